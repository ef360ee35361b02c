import QtQuick
import QtQuick.Controls
import Rolvane

// The update prompt: "Later" only closes it; "Update Now" closes it and hands over to the updater.
// Return presses "Later", so that a keystroke meant for the screen never quits the tool; "Update
// Now" is reached with Tab.
AppDialog {
    id: dialog
    required property MyHomePageState state

    title: "Update available"
    message: "An update is available. Do you want to update?"
    defaultButton: laterButton

    Label {
        objectName: "dialogMessage"
        text: dialog.message
        textFormat: Text.PlainText
        horizontalAlignment: Text.AlignLeft
    }

    footer: DialogButtonBox {
        background: null
        TextButton {
            id: laterButton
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
