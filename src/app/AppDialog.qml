import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// What every dialog of the tool shares: modal, centred, closed by a click outside or Escape,
// gone once closed, and a surface that shows in both renderers. Material's own title bar paints
// an opaque strip over the surface's edge, so the title here leaves the surface to the background;
// footers take `background: null` for the same reason.
Dialog {
    id: dialog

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

    header: Label {
        text: dialog.title
        textFormat: Text.PlainText
        visible: dialog.title.length > 0
        elide: Label.ElideRight
        padding: 24
        bottomPadding: 0
        font.bold: true
        font.pixelSize: 16
    }
}
