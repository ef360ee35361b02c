import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// What every dialog of the tool shares: modal, centred, closed by a click outside or Escape,
// gone once closed, and a surface that shows in both renderers. Material's own title bar paints
// an opaque strip over the surface's edge, so the title here leaves the surface to the background;
// footers take `background: null` for the same reason.
//
// From the keyboard: the default button has the focus when the dialog opens (Return presses it,
// Tab reaches the others), Escape closes, and the control that had the focus gets it back. Screen
// readers find the dialog by its title, with its message as description.
Dialog {
    id: dialog

    property string message
    // The button Return presses: the safe one.
    property Item defaultButton
    // Where the focus goes back to, and how it had got there (a keyboard reason shows it again).
    property Item returnFocusTo
    property int returnFocusReason: Qt.OtherFocusReason
    property bool closing: false
    // Just after opening, keys are taken but do nothing: the second of two quick presses (a
    // Return that both applied and would close the answer unread) is held off, as the second
    // click of a double-click is.
    property bool keysHeld: false
    Timer {
        id: keyHold
        interval: Qt.styleHints.mouseDoubleClickInterval
        onTriggered: dialog.keysHeld = false
    }

    modal: true
    focus: true
    closePolicy: keysHeld ? Popup.CloseOnPressOutside : (Popup.CloseOnPressOutside | Popup.CloseOnEscape)
    // Centred on whole pixels: the OpenGL renderer draws the elevation layer of a surface at a
    // half pixel with slivers of it outside the edge.
    x: parent ? Math.round((parent.width - width) / 2) : 0
    y: parent ? Math.round((parent.height - height) / 2) : 0

    // The dialog a focused item lies in, if any: popups draw into an item of the overlay.
    function dialogHolding(item) {
        for (let i = item; i && i.parent; i = i.parent) {
            if (i.parent === Overlay.overlay) {
                for (let c = 0; c < i.children.length; ++c)
                    if (i.children[c].appDialog !== undefined)
                        return i.children[c].appDialog
                return null
            }
        }
        return null
    }

    Component.onCompleted: {
        // Made before it takes the focus: what has it now gets it back. A dialog that opens as
        // another closes (the update prompt's "Update Now" failing) takes over what that one owed.
        const focused = parent ? parent.Window.activeFocusItem : null
        const below = dialogHolding(focused)
        if (below && below.closing) {
            returnFocusTo = below.returnFocusTo
            returnFocusReason = below.returnFocusReason
        } else if (focused) {
            returnFocusTo = focused
            if (focused.focusReason !== undefined)
                returnFocusReason = focused.focusReason
        }
    }
    // A keyboard reason, so that the default button shows the focus as after a Tab.
    onAboutToShow: {
        keysHeld = true
        keyHold.restart()
        const buttons = footer ? footer.contentChildren : []
        for (let i = 0; i < buttons.length; ++i)
            if (buttons[i].keysHeld !== undefined)
                buttons[i].keysHeld = Qt.binding(() => dialog.keysHeld)
        if (defaultButton)
            defaultButton.forceActiveFocus(Qt.TabFocusReason)
    }
    function giveFocusBack() {
        const now = parent ? parent.Window.activeFocusItem : null
        const holder = dialogHolding(now)
        // A dialog that opened while this one closed keeps the focus.
        if (holder && holder !== dialog && !holder.closing)
            return
        if (!returnFocusTo || !returnFocusTo.visible || !returnFocusTo.enabled)
            return
        const owner = dialogHolding(returnFocusTo)
        if (owner && owner.closing)
            return
        if (returnFocusTo.activeFocus)
            return
        returnFocusTo.forceActiveFocus(returnFocusReason)
        // Given back by Qt already, it still has the reason Qt gave.
        if (returnFocusTo.focusReason !== undefined)
            returnFocusTo.focusReason = returnFocusReason
    }
    // Given back as the dialog starts to close, not after its animation: keys typed meanwhile
    // reach the control they are meant for.
    onAboutToHide: {
        closing = true
        giveFocusBack()
    }
    onClosed: {
        // Qt may have moved the focus again at the end of the animation.
        giveFocusBack()
        destroy()
    }

    // Names and describes the popup's own item, which is what the accessibility tree shows (Qt
    // names it after the title, but has no description for it).
    Binding {
        target: dialog.background ? dialog.background.parent : null
        property: "Accessible.description"
        value: dialog.message
    }

    background: ElevatedRectangle {
        radius: 4
        color: dialog.Material.dialogColor
        elevation: 24
        outlineWhenFlat: true
    }

    header: Label {
        // How dialogHolding() finds the dialog from its item.
        readonly property Dialog appDialog: dialog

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
