import QtQuick
import QtQuick.Controls
import Rolvane

// The update prompt: "Later" only closes it; "Update Now" closes it and hands over to the updater.
AppDialog {
    id: dialog
    required property MyHomePageState state

    title: "Update available"

    Label {
        objectName: "dialogMessage"
        text: "An update is available. Do you want to update?"
        horizontalAlignment: Text.AlignLeft
    }

    footer: DialogButtonBox {
        background: null
        TextButton {
            text: "Later"
            onClicked: dialog.close()
        }
        TextButton {
            text: "Update Now"
            onClicked: {
                dialog.close()
                dialog.state.updateNow()
            }
        }
    }
}
