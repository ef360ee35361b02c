import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// A role-list status line's whole text, on hover when the line shows it cut. The line holds peer
// text (a server's reasons, role names): shown plain, never as markup, which the attached
// tooltip's own text would render. Loaded once the window has shown its first frame: neither this
// file nor Material's tooltip is then loaded before it.
Item {
    // The line it belongs to and the line's hover handler; given by the Loader that makes it.
    property Text line: null
    property HoverHandler hover: null

    ToolTip {
        id: statusTip
        parent: line
        text: line ? line.text : ""
        visible: line !== null && hover !== null && line.truncated && hover.hovered
        delay: 500
        contentItem: Text {
            text: statusTip.text
            textFormat: Text.PlainText
            font: statusTip.font
            wrapMode: Text.Wrap
            color: statusTip.Material.foreground
        }
    }
}
