import QtQuick
import QtQuick.Controls

// The field's Cut/Copy/Paste/Select All menu.
Menu {
    id: menu
    // The field the menu edits.
    required property var input
    objectName: "fieldMenu"
    title: "Edit"
    // The field keeps the focus it had before the menu.
    onClosed: menu.input.forceActiveFocus()
    MenuItem {
        text: "Cut"
        enabled: !menu.input.readOnly && menu.input.selectedText.length > 0
        onTriggered: menu.input.cut()
    }
    MenuItem {
        text: "Copy"
        enabled: menu.input.selectedText.length > 0
        onTriggered: menu.input.copy()
    }
    MenuItem {
        text: "Paste"
        enabled: menu.input.canPaste
        onTriggered: menu.input.paste()
    }
    MenuSeparator {}
    MenuItem {
        text: "Select All"
        enabled: menu.input.length > 0
        onTriggered: menu.input.selectAll()
    }
}

