import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// The open role list's highlighted row's whole name, when the row shows it cut (the highlight
// follows the mouse too). Loaded once the window has shown its first frame, which shows no list:
// neither this file nor Material's tooltip is then loaded before it.
Item {
    // The dropdown whose list it reads; given by the Loader that makes it.
    property ComboBox dropdown: null

    ToolTip {
        id: roleTip
        objectName: "roleToolTip"
        readonly property Item row: dropdown && dropdown.popup.opened ? dropdown.popup.contentItem.currentItem : null
        parent: row
        text: row ? row.text : ""
        visible: row !== null && row.elided
        // Peer text: never rendered as markup.
        contentItem: Text {
            text: roleTip.text
            textFormat: Text.PlainText
            font: roleTip.font
            wrapMode: Text.Wrap
            color: roleTip.Material.foreground
        }
    }
}
