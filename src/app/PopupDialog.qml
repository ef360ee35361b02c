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

    // Material's own title and button bar paint opaque surfaces over the background's edge;
    // these leave the surface to the background so its outline shows all round.
    header: Label {
        text: dialog.title
        visible: dialog.title.length > 0
        elide: Label.ElideRight
        padding: 24
        bottomPadding: 0
        font.bold: true
        font.pixelSize: 16
    }

    Label {
        objectName: "dialogMessage"
        text: dialog.message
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
