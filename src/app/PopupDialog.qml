import QtQuick
import QtQuick.Controls
import Rolvane

// A message with one "Close" button, which Return presses.
AppDialog {
    id: dialog
    required message

    width: Math.min(implicitWidth, parent ? parent.width - 48 : implicitWidth)
    defaultButton: closeButton

    Label {
        objectName: "dialogMessage"
        text: dialog.message
        // Whatever a server sends shows as text; markup from it must never be rendered.
        textFormat: Text.PlainText
        width: Math.min(implicitWidth, 480)
        wrapMode: Text.Wrap
        horizontalAlignment: Text.AlignLeft
    }

    footer: DialogButtonBox {
        background: null
        TextButton {
            id: closeButton
            text: "Close"
            onClicked: dialog.close()
        }
    }
}
