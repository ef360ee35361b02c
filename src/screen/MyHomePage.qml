import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Controls.Material.impl
import Rolvane

// The role assignment screen: a pure view of its state, which also asks for the dialogs.
Page {
    id: page
    required property MyHomePageState state

    // The smallest size at which nothing overlaps: the column above the Apply button, the
    // dropdown with its refresh button, the button's pill.
    readonly property real neededWidth: 2 * 16 + Math.max(applyButton.implicitWidth, 120 + 2 * (40 + 4))
    readonly property real neededHeight: (header ? header.height : 0) + 16 + userIdField.height + 16
                                         + roleDropdown.height + statusRepeater.count * (16 + statusLineHeight)
                                         + 16 + applyButton.implicitHeight + 16
    readonly property real statusLineHeight: 16
    // When Apply was last clicked, so that the dialog answering it can tell the second click of
    // a double-click from a press meant for it.
    property double applyClickedAt: 0

    Component.onCompleted: {
        state.build()
        // Typing right after the window opens goes into the ID.
        userIdField.input.forceActiveFocus()
    }
    // The field took the focus before the window was shown, and a screen reader hears of a focus
    // only as it moves: once the window is first active, the focus moves into the field again.
    property bool focusSaid: false
    Connections {
        target: page.Window.window
        function onActiveChanged() {
            if (page.focusSaid || !page.Window.window.active)
                return
            page.focusSaid = true
            if (userIdField.input.activeFocus) {
                userIdField.input.focus = false
                userIdField.input.forceActiveFocus()
            }
        }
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
        id: content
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
            input.onAccepted: page.apply()
        }

        ComboBox {
            id: roleDropdown
            objectName: "roleDropdown"
            anchors.horizontalCenter: parent.horizontalCenter
            // Room on each side for the refresh button, so the pair stays centred.
            width: Math.min(implicitWidth, parent.width - 2 * (40 + 4))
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
            // The open list's keys move its highlight, not the focus, and Qt 6.4's bridge says
            // neither: the highlighted role is said as the highlight moves.
            onHighlightedIndexChanged: if (popup.opened && highlightedIndex >= 0)
                page.announce(textAt(highlightedIndex))
            Connections {
                target: roleDropdown.popup
                function onOpened() { page.announce(roleDropdown.textAt(roleDropdown.highlightedIndex)) }
            }
            onActivated: (index) => {
                page.state.selectRole(textAt(index))
                // Picked with the arrows in the closed dropdown, or in the list: Qt 6.4's bridge
                // does not say it.
                page.announce(textAt(index))
            }

            // Named for what it is for; its value stays the current role.
            Accessible.name: "Role"
            // Not editable, so its value is not an editable text inside it (Orca would call it an
            // editable combo box) and reaches screen readers as its description.
            Accessible.description: displayText
            contentItem: Text {
                leftPadding: roleDropdown.mirrored ? 0 : 12
                rightPadding: roleDropdown.mirrored ? 12 : 0
                text: roleDropdown.displayText
                textFormat: Text.PlainText
                elide: Text.ElideRight
                verticalAlignment: Text.AlignVCenter
                font: roleDropdown.font
                color: roleDropdown.enabled ? roleDropdown.Material.foreground : roleDropdown.Material.hintTextColor
                Accessible.ignored: true
            }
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
                Accessible.name: modelData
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

        // ---- The role list's status: why no list has come and when the next try is, a refresh
        // that failed, roles left out. Supporting text: plain, one line each, elided; the whole
        // line shows on hover and reaches screen readers.
        // Counted, not listed: the countdown renews a line's text every second, which must change
        // the text in place, not make a new line (a screen reader would see a new object each time).
        Repeater {
            id: statusRepeater
            model: page.state.statusLines.length
            Label {
                id: statusLine
                required property int index
                readonly property string modelData: page.state.statusLines[index] ?? ""
                objectName: "roleStatus"
                width: parent.width
                height: page.statusLineHeight
                verticalAlignment: Text.AlignVCenter
                text: modelData
                textFormat: Text.PlainText
                elide: Text.ElideRight
                maximumLineCount: 1
                horizontalAlignment: Text.AlignHCenter
                font.pixelSize: 12
                font.letterSpacing: 0.4
                color: page.Material.secondaryTextColor
                // The text is the name, so that a screen reader's review of the window reads it.
                Accessible.role: Accessible.StaticText
                Accessible.name: modelData
                Accessible.description: "Role list status"
                HoverHandler { id: statusHover }
                ToolTip.text: modelData
                ToolTip.visible: statusLine.truncated && statusHover.hovered
                ToolTip.delay: 500
            }
        }
    }

    // ---- Refresh: a small button beside the dropdown, and F5. Out of the Tab chain: F5 is its
    // keyboard path. Made after the first frame, which it is not needed for.
    Loader {
        objectName: "refreshLoader"
        asynchronous: true
        x: content.x + roleDropdown.x + roleDropdown.width + 4
        y: content.y + roleDropdown.y + (roleDropdown.height - height) / 2
        sourceComponent: ToolButton {
            objectName: "refreshButton"
            width: 40
            height: 40
            padding: 8
            activeFocusOnTab: false
            focusPolicy: Qt.NoFocus
            hoverEnabled: true
            contentItem: RefreshIcon {}
            onClicked: page.state.refreshRoles()
            ToolTip.text: "Refresh the role list (F5)"
            ToolTip.visible: hovered
            ToolTip.delay: 500
            Accessible.role: Accessible.Button
            Accessible.name: "Refresh the role list"
            Accessible.description: "Asks the role server for its role list again (F5)"
        }
    }
    Shortcut {
        sequence: "F5"
        onActivated: page.state.refreshRoles()
    }

    ExtendedFab {
        id: applyButton
        objectName: "applyButton"
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 16
        text: "Apply"
        tooltip: "Apply changes"
        onClicked: page.apply()
        // ---- One assignment at a time: the pill shows the wait, presses are ignored meanwhile.
        busy: page.state.applyBusy
        busyDescription: "Waiting for the role server's answer to the assignment"
    }
    Connections {
        target: applyButton
        function onClicked() { page.applyClickedAt = Date.now() }
    }

    // Apply, from the button or Return in the field. An invalid ID's reason is said at once: the
    // field's description holds it too, but only for a screen reader that comes back to the field.
    function apply() {
        page.state.applyChanges()
        if (page.state.userIdInvalid)
            page.announce("Invalid UserID: " + page.state.errorText)
    }

    // ---- What a screen reader is told as it happens. Qt 6.4 has no announcement API, and its
    // bridge sends a changed name or description as an object instead of the text (Orca drops
    // it), but Orca speaks a notification that appears: each message shows this one anew.
    Item {
        id: announcer
        objectName: "announcer"
        property string message
        visible: false
        width: 1
        height: 1
        Accessible.role: Accessible.Notification
        Accessible.name: message
    }
    function announce(text) {
        announcer.visible = false
        announcer.message = text
        announcer.visible = true
    }
    // The role list's status lines as said: a line is said when it first shows, not again as its
    // countdown runs; the list's arrival after a failure is said too.
    property var announcedStatus: []
    function withoutCountdown(line) {
        return line.replace(/ — trying again (in \d+ s|now)$/, "")
    }
    Connections {
        target: page.state
        function onStatusLinesChanged() {
            const lines = page.state.statusLines.map(page.withoutCountdown)
            for (const line of lines)
                if (page.announcedStatus.indexOf(line) < 0)
                    page.announce(line)
            if (lines.length === 0 && page.announcedStatus.length > 0 && page.state.roles.length > 1)
                page.announce("Role list received")
            page.announcedStatus = lines
        }
        function onApplyBusyChanged() {
            if (page.state.applyBusy)
                page.announce(applyButton.busyDescription)
        }
    }

    // A dialog that answers Apply ignores presses until a double-click on Apply would be over.
    function answerGuardEnd() {
        return page.applyClickedAt + Qt.styleHints.mouseDoubleClickInterval
    }

    // Dialogs are made from their files when first needed: what only they use (Dialog, its button
    // box, their Material files) is then not loaded before the window's first frame.
    function openDialog(file, properties) {
        const component = Qt.createComponent(file)
        if (component.status !== Component.Ready) {
            console.error(component.errorString())
            return
        }
        component.createObject(Overlay.overlay, properties).open()
    }

    Connections {
        target: page.state
        function onSuccessDialogRequested() {
            page.openDialog("../app/PopupDialog.qml", { title: "Success", message: "Roles updated",
                                                        ignorePressesUntil: page.answerGuardEnd() })
        }
        function onErrorDialogRequested(text) {
            page.openDialog("../app/PopupDialog.qml", { title: "Error", message: text,
                                                        ignorePressesUntil: page.answerGuardEnd() })
        }
        function onUpdateFailedDialogRequested(text) {
            page.openDialog("../app/PopupDialog.qml", { title: "Update failed", message: text })
        }
        function onUpdatePromptRequested() {
            page.openDialog("../update/UpdatePopup.qml", { state: page.state })
        }
    }
}
