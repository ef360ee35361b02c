import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Controls.Material.impl
import Rolvane

// The role assignment screen: a pure view of its state, which also asks for the dialogs.
Page {
    id: page
    required property MyHomePageState state

    Component.onCompleted: {
        state.build()
        // Typing right after the window opens goes into the ID.
        userIdField.input.forceActiveFocus()
    }

    header: ToolBar {
        objectName: "appBar"
        background: ElevatedRectangle {
            implicitHeight: 56
            color: page.Material.toolBarColor
            elevation: 4
            fullWidth: true
        }
        Label {
            objectName: "appBarTitle"
            anchors.verticalCenter: parent.verticalCenter
            x: 16
            text: page.state.title
            textFormat: Text.PlainText
            font.pixelSize: 20
            font.weight: Font.Medium
        }
    }

    Column {
        anchors.fill: parent
        anchors.margins: 16
        spacing: 16

        OutlinedTextField {
            id: userIdField
            objectName: "userIdField"
            width: parent.width
            label: "UserID"
            text: page.state.userIdController.text
            errorText: page.state.userIdInvalid ? page.state.errorText : ""
            input.onTextChanged: page.state.userIdController.text = input.text
            // Return or Enter submits the form, as Apply does.
            input.onAccepted: page.state.applyChanges()
        }

        ComboBox {
            id: roleDropdown
            objectName: "roleDropdown"
            anchors.horizontalCenter: parent.horizontalCenter
            width: Math.min(implicitWidth, parent.width)
            model: page.state.roles
            font.capitalization: Font.MixedCase
            // As wide as the widest name; only the longest few are measured (see widestRoles).
            implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                                    widthProbe.childrenRect.width + contentItem.leftPadding
                                    + contentItem.rightPadding + leftPadding + rightPadding)
            Item {
                id: widthProbe
                opacity: 0
                Repeater {
                    model: page.state.widestRoles
                    Text {
                        required property string modelData
                        text: modelData
                        textFormat: Text.PlainText
                        font: roleDropdown.font
                    }
                }
            }
            onActivated: (index) => page.state.selectRole(textAt(index))

            // Named for what it is for; its value stays the current role.
            Accessible.name: "Role"
            // Space opens the list too; arrows, Return and Escape work in it already.
            Keys.onPressed: (event) => {
                if (event.key === Qt.Key_Down && (event.modifiers & Qt.AltModifier) && !popup.visible) {
                    popup.open()
                    event.accepted = true
                }
            }

            // Role names come from the server: shown as plain text, a long one elided.
            delegate: MenuItem {
                id: roleItem
                required property int index
                required property string modelData
                width: ListView.view.width
                text: modelData
                highlighted: roleDropdown.highlightedIndex === index
                hoverEnabled: roleDropdown.hoverEnabled
                Material.foreground: roleDropdown.currentIndex === index
                                     ? ListView.view.contentItem.Material.accent
                                     : ListView.view.contentItem.Material.foreground
                contentItem: Text {
                    text: roleItem.text
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    verticalAlignment: Text.AlignVCenter
                    font: roleItem.font
                    color: roleItem.Material.foreground
                }
            }

            background: ElevatedRectangle {
                implicitWidth: 120
                implicitHeight: roleDropdown.Material.buttonHeight
                radius: 2
                color: roleDropdown.Material.dialogColor
                elevation: roleDropdown.Material.elevation
                outlineWhenFlat: true

                // Material's focus and hover state, which the style's own background carries.
                Ripple {
                    width: parent.width
                    height: parent.height
                    clipRadius: 2
                    pressed: roleDropdown.pressed
                    anchor: roleDropdown
                    active: roleDropdown.enabled
                            && (roleDropdown.pressed || roleDropdown.visualFocus || roleDropdown.hovered)
                    color: roleDropdown.Material.rippleColor
                }
            }
            FocusRing {
                surface: roleDropdown.background
                visible: roleDropdown.visualFocus
            }

            // Bound through a Binding so that it is set again after the user's own pick.
            Binding on currentIndex {
                value: page.state.roles.indexOf(page.state.selectedRole)
            }
        }
    }

    ExtendedFab {
        objectName: "applyButton"
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 16
        text: "Apply"
        tooltip: "Apply changes"
        onClicked: page.state.applyChanges()
    }

    Component {
        id: popupDialog
        PopupDialog {}
    }
    Component {
        id: updatePopup
        UpdatePopup {}
    }

    function openDialog(component, properties) {
        component.createObject(Overlay.overlay, properties).open()
    }

    Connections {
        target: page.state
        function onSuccessDialogRequested() {
            page.openDialog(popupDialog, { title: "Success", message: "Roles updated" })
        }
        function onErrorDialogRequested(text) {
            page.openDialog(popupDialog, { title: "Error", message: text })
        }
        function onUpdateFailedDialogRequested(text) {
            page.openDialog(popupDialog, { title: "Update failed", message: text })
        }
        function onUpdatePromptRequested() {
            page.openDialog(updatePopup, { state: page.state })
        }
    }
}
