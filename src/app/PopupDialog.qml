import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// A modal message with one "Close" button; a click outside closes it too.
Dialog {
    id: dialog
    required property string message

    modal: true
    closePolicy: Popup.CloseOnPressOutside | Popup.CloseOnEscape
    anchors.centerIn: parent
    width: Math.min(implicitWidth, parent ? parent.width - 48 : implicitWidth)
    onClosed: destroy()

    background: ElevatedRectangle {
        radius: 4
        color: dialog.Material.dialogColor
        elevation: 24
        outlineWhenFlat: true
    }

    Label {
        objectName: "dialogMessage"
        text: dialog.message
        width: Math.min(implicitWidth, 480)
        wrapMode: Text.Wrap
        horizontalAlignment: Text.AlignLeft
    }

    footer: DialogButtonBox {
        TextButton {
            text: "Close"
            onClicked: dialog.close()
        }
    }
}
