import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Rolvane

// The update prompt: "Later" only closes it; "Update Now" closes it and hands over to the updater.
Dialog {
    id: dialog
    required property MyHomePageState state

    title: "Update available"
    modal: true
    closePolicy: Popup.CloseOnPressOutside | Popup.CloseOnEscape
    anchors.centerIn: parent
    onClosed: destroy()

    background: ElevatedRectangle {
        radius: 4
        color: dialog.Material.dialogColor
        elevation: 24
        outlineWhenFlat: true
    }

    Label {
        objectName: "dialogMessage"
        text: "An update is available. Do you want to update?"
        horizontalAlignment: Text.AlignLeft
    }

    footer: DialogButtonBox {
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
