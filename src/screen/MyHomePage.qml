import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Controls.Material.impl
import QtQuick.Templates as T
import Rolvane

// The role assignment screen: a pure view of its state, which also asks for the dialogs.
// Where Material's own file for a control adds nothing the screen shows (the page's background is
// the window's colour, the bar's is ours, a text's colour is set), the control's template is used:
// each of those files is loaded and compiled before the first frame. What shows only later (the
// tooltips, the refresh button) is in files of its own, loaded when first needed.
T.Page {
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

    header: T.ToolBar {
        id: appBar
        objectName: "appBar"
        implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                                 contentHeight + topPadding + bottomPadding)
        Material.foreground: Material.toolTextColor
        background: ElevatedRectangle {
            implicitHeight: 56
            color: page.Material.toolBarColor
            elevation: 4
            fullWidth: true
        }
        T.Label {
            objectName: "appBarTitle"
            color: appBar.Material.foreground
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
            windowShown: page.state.shown
            text: page.state.userIdController.text
            errorText: page.state.userIdInvalid ? page.state.errorText : ""
            // While an assignment waits, the ID shown is the ID sent.
            readOnly: page.state.applyBusy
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
                // What shows when nothing is chosen.
                Text {
                    text: "Pick a role"
                    font: roleDropdown.font
                }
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
            onHighlightedIndexChanged: if (popup.opened && highlightedIndex >= 0 && !jumping)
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
            // While an assignment waits, the role shown is the role sent: the list neither opens
            // nor moves, yet the dropdown keeps the focus and is read as before.
            readonly property bool readOnly: page.state.applyBusy
            onReadOnlyChanged: if (readOnly) popup.close()
            // Nothing is chosen once the chosen role has left the list.
            displayText: currentIndex < 0 ? "Pick a role" : currentText
            // Made only while an assignment waits: its buttons are Qt's enumeration, whose first
            // lookup at run time builds a table of all of Qt's names, a few percent of the start.
            Loader {
                anchors.fill: parent
                z: 10
                active: roleDropdown.readOnly
                sourceComponent: MouseArea {
                    acceptedButtons: Qt.AllButtons
                    onPressed: (mouse) => { roleDropdown.forceActiveFocus(Qt.MouseFocusReason); mouse.accepted = true }
                    onWheel: (wheel) => { wheel.accepted = true }
                }
            }

            // Named for what it is for; its value stays the current role.
            Accessible.name: "Role"
            // Not editable, so its value is no editable text inside it (Orca would call it an
            // editable combo box): it reaches screen readers as its description.
            Accessible.description: displayText
            Keys.onReleased: (event) => {
                if (roleDropdown.readOnly && event.key !== Qt.Key_Tab && event.key !== Qt.Key_Backtab)
                    event.accepted = true
                // A space typed into a name must not open the list as it is let go.
                if (event.key === Qt.Key_Space && spaceTyped) {
                    spaceTyped = false
                    event.accepted = true
                }
            }
            // Space opens the list too; arrows, Return and Escape work in it already.
            Keys.onPressed: (event) => {
                if (roleDropdown.readOnly) {
                    // Tab still moves on; nothing else changes or opens the list.
                    if (event.key !== Qt.Key_Tab && event.key !== Qt.Key_Backtab)
                        event.accepted = true
                    return
                }
                if (event.key === Qt.Key_Down && (event.modifiers & Qt.AltModifier) && !popup.visible) {
                    popup.open()
                    event.accepted = true
                    return
                }
                if (event.key === Qt.Key_PageDown || event.key === Qt.Key_PageUp) {
                    const from = popup.visible ? highlightedIndex : currentIndex
                    const rows = roleDropdown.pageRows()
                    roleDropdown.moveTo(Math.max(from, 0) + (event.key === Qt.Key_PageDown ? rows : -rows))
                    event.accepted = true
                    return
                }
                if (event.key === Qt.Key_Home || event.key === Qt.Key_End) {
                    roleDropdown.moveTo(event.key === Qt.Key_Home ? 0 : count - 1)
                    event.accepted = true
                    return
                }
                // A space continues a name being typed; otherwise it opens the list.
                const typing = event.text.length > 0 && event.text.charCodeAt(0) >= 32
                               && !(event.modifiers & (Qt.ControlModifier | Qt.AltModifier | Qt.MetaModifier))
                               && (event.key !== Qt.Key_Space || typedPrefix.length > 0)
                if (typing) {
                    spaceTyped = event.key === Qt.Key_Space
                    roleDropdown.typeAhead(event.text)
                    event.accepted = true
                }
            }

            // ---- A long list by keys: the typed prefix as a whole (not only its first letter),
            // Page Up/Down by a page of the open list, Home and End.
            property string typedPrefix: ""
            property bool spaceTyped: false
            // The rows the open list shows whole, less one kept in view (as in a desktop list).
            function pageRows() {
                const list = popup.contentItem
                const row = list.count > 0 ? list.contentHeight / list.count : Material.menuItemHeight
                return Math.max(1, Math.floor(list.height / Math.max(row, 1)) - 1)
            }
            Timer {
                id: typeAheadEnd
                interval: Math.max(Qt.styleHints.keyboardInputInterval, 1000)
                onTriggered: roleDropdown.typedPrefix = ""
            }
            function startsWithAt(prefix, from) {
                const roles = page.state.roles
                const n = roles.length
                for (let k = 0; k < n; ++k) {
                    const i = (from + k) % n
                    if (roles[i].toLowerCase().startsWith(prefix))
                        return i
                }
                return -1
            }
            function typeAhead(text) {
                const at = Math.max(popup.visible ? highlightedIndex : currentIndex, 0)
                let prefix = (typedPrefix + text).toLowerCase()
                // One letter again and again steps through the names it starts; more letters
                // narrow down from where the list is.
                let index = prefix.length === 1 ? startsWithAt(prefix, at + 1) : startsWithAt(prefix, at)
                if (index < 0 && /^(.)\1+$/.test(prefix)) {
                    prefix = prefix.charAt(0)
                    index = startsWithAt(prefix, at + 1)
                }
                typedPrefix = prefix
                typeAheadEnd.restart()
                if (index >= 0)
                    moveTo(index)
            }
            // Moves the open list's highlight there, or picks that role in the closed dropdown.
            function moveTo(index) {
                index = Math.max(0, Math.min(count - 1, index))
                if (popup.visible) {
                    // Stepped, as the arrows do: the open list has no other way to set its highlight.
                    // While it steps, the list has no current row and nothing is said: each step would
                    // otherwise make its row (End on a thousand roles made a thousand) and say it.
                    jumping = true
                    for (let n = count; highlightedIndex < index && n > 0; --n)
                        incrementCurrentIndex()
                    for (let n = count; highlightedIndex > index && n > 0; --n)
                        decrementCurrentIndex()
                    jumping = false
                    page.announce(textAt(highlightedIndex))
                } else if (index !== currentIndex || !page.state.roleChosen) {
                    page.state.selectRole(textAt(index))
                    page.announce(textAt(index))
                }
            }

            property bool jumping: false
            // Material's list, with its rows reused as it scrolls rather than made anew: a long list
            // scrolled end to end made and dropped a row for each name, and their garbage.
            popup.contentItem: ListView {
                clip: true
                implicitHeight: contentHeight
                model: roleDropdown.delegateModel
                currentIndex: roleDropdown.jumping ? -1 : roleDropdown.highlightedIndex
                highlightMoveDuration: 0
                reuseItems: true
                ScrollIndicator.vertical: ScrollIndicator {}
            }

            // The open list's surface: Material's own is drawn only by its elevation layer, which
            // the software renderer drops, leaving the list over the screen without a background.
            popup.background: ElevatedRectangle {
                radius: 2
                color: roleDropdown.Material.dialogColor
                elevation: 8
                outlineWhenFlat: true
            }

            // The closed value: plain text, a name too long for the box cut with "…" (Material's
            // own is a text field, which cuts without a mark).
            contentItem: Text {
                padding: 6
                leftPadding: roleDropdown.mirrored ? 0 : 12
                rightPadding: roleDropdown.mirrored ? 12 : 0
                text: roleDropdown.displayText
                textFormat: Text.PlainText
                elide: Text.ElideRight
                maximumLineCount: 1
                verticalAlignment: Text.AlignVCenter
                font: roleDropdown.font
                color: roleDropdown.enabled ? roleDropdown.Material.foreground : roleDropdown.Material.hintTextColor
                // The whole value, also when it shows cut, is the combo box's description: a text
                // inside it would be read as an empty value.
                Accessible.ignored: true
            }

            // Role names come from the server: shown as plain text, a long one elided.
            delegate: MenuItem {
                id: roleItem
                required property int index
                required property string modelData
                width: ListView.view.width
                text: modelData
                // Only the list's current row reads the highlight, and while a jump steps there is
                // none, so the thousand steps of End touch none of the rows shown. (The list makes
                // its first row current by itself when nothing is highlighted: hence both.)
                highlighted: ListView.isCurrentItem && roleDropdown.highlightedIndex === index
                hoverEnabled: roleDropdown.hoverEnabled
                Material.foreground: roleDropdown.currentIndex === index
                                     ? ListView.view.contentItem.Material.accent
                                     : ListView.view.contentItem.Material.foreground
                // Cut in the middle: names that differ only at their end still look different.
                // The whole name is the tooltip and what screen readers read.
                Accessible.name: modelData
                contentItem: Text {
                    id: roleText
                    text: roleItem.text
                    textFormat: Text.PlainText
                    elide: Text.ElideMiddle
                    verticalAlignment: Text.AlignVCenter
                    font: roleItem.font
                    color: roleItem.Material.foreground
                }
                readonly property bool elided: roleText.truncated
                // A plain fill for the highlight: the software renderer leaves Material's ripple
                // unclipped, a circle as wide as the row spread over the screen.
                background: Rectangle {
                    implicitHeight: roleItem.Material.menuItemHeight
                    color: roleItem.highlighted ? roleItem.Material.listHighlightColor : "transparent"
                }
            }
            // The highlighted row's whole name, when it is cut (the highlight follows the mouse too).
            // Made once the window is shown: its first frame shows no list.
            Loader {
                active: page.state.shown
                source: "RoleToolTip.qml"
                onLoaded: item.dropdown = roleDropdown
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
                value: page.state.roleChosen ? page.state.roles.indexOf(page.state.selectedRole) : -1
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
            T.Label {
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
                // The whole line on hover, when it shows cut.
                Loader {
                    active: page.state.shown
                    source: "StatusToolTip.qml"
                    onLoaded: {
                        item.line = statusLine
                        item.hover = statusHover
                    }
                }
            }
        }
    }

    // ---- Refresh: a small button beside the dropdown, and F5 (RefreshButton.qml). Made after the
    // first frame, which it is not needed for (asynchronous alone was incubated before it).
    Loader {
        objectName: "refreshLoader"
        active: page.state.shown
        asynchronous: true
        x: content.x + roleDropdown.x + roleDropdown.width + 4
        y: content.y + roleDropdown.y + (roleDropdown.height - height) / 2
        source: "RefreshButton.qml"
        onLoaded: item.state = page.state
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
    // The field's content as the focus comes to it: Orca 43 speaks a Qt 6.4 field's name but not
    // its text, though its braille line shows the text. Other platforms' readers read it themselves.
    // Said once the focus has settled: a dialog that opens as another closes takes it back at once.
    Connections {
        target: userIdField.input
        function onActiveFocusChanged() {
            if (userIdField.input.activeFocus && Qt.platform.os === "linux")
                Qt.callLater(page.sayFieldContent)
        }
    }
    function sayFieldContent() {
        if (userIdField.input.activeFocus && userIdField.input.text.length > 0)
            page.announce(userIdField.input.text)
    }

    // The status lines as said: a line is said when it first shows, not again as its countdown
    // runs; the list's arrival after it had failed is said too. What one change brings is said at
    // once (Orca reads a notification's text when it gets to it: a second would hide the first).
    property var announcedStatus: []
    property bool listTroubleSaid: false
    function withoutCountdown(line) {
        return line.replace(/ — trying again (in \d+ s|now)$/, "")
    }
    Connections {
        target: page.state
        function onStatusLinesChanged() {
            const lines = page.state.statusLines.map(page.withoutCountdown)
            const loaded = page.state.roles.length > 0 && page.state.roles[0] !== "Loading"
            const troubled = lines.length > 0
                             && (!loaded || lines.some((l) => l.startsWith("Could not refresh the role list: ")))
            let said = lines.filter((l) => page.announcedStatus.indexOf(l) < 0)
            if (page.listTroubleSaid && !troubled && loaded)
                said.unshift("Role list received")
            if (said.length > 0)
                page.announce(said.join(". "))
            page.listTroubleSaid = troubled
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
