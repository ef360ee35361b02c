import QtQuick
import QtQuick.Controls
import Rolvane

// The role list's refresh: a small button beside the dropdown. Out of the Tab chain: F5 is its
// keyboard path. Loaded once the window has shown its first frame, which it is not needed for:
// neither this file nor Material's tool button is then loaded before it, and its focus policy is
// Qt's enumeration, whose first lookup at run time builds a table of all of Qt's names.
ToolButton {
    // The screen's state, which it asks for the list; given by the Loader that makes it.
    property MyHomePageState state: null

    objectName: "refreshButton"
    width: 40
    height: 40
    padding: 8
    activeFocusOnTab: false
    focusPolicy: Qt.NoFocus
    hoverEnabled: true
    contentItem: RefreshIcon {}
    onClicked: if (state) state.refreshRoles()
    ToolTip.text: "Refresh the role list (F5)"
    ToolTip.visible: hovered
    ToolTip.delay: 500
    Accessible.role: Accessible.Button
    Accessible.name: "Refresh the role list"
    Accessible.description: "Asks the role server for its role list again (F5)"
}
