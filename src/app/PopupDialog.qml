import QtQuick
import QtQuick.Controls
import Rolvane

// A message with one "Close" button.
AppDialog {
    id: dialog
    required property string message

    width: Math.min(implicitWidth, parent ? parent.width - 48 : implicitWidth)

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
            text: "Close"
            onClicked: dialog.close()
        }
    }
}
