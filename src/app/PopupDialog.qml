import QtQuick
import QtQuick.Controls
import Rolvane

// A message with one "Close" button, which Return presses.
AppDialog {
    id: dialog
    required message
    // Until this time (ms since the epoch) a press outside does not close the dialog: the second
    // click of the double-click that pressed Apply lands there and must not close the dialog that
    // answers it unread.
    property double ignorePressesUntil: 0
    property bool guarded: false

    closePolicy: (guarded ? 0 : Popup.CloseOnPressOutside) | (keysHeld ? 0 : Popup.CloseOnEscape)
    onAboutToShow: {
        const left = ignorePressesUntil - Date.now()
        if (left > 0) {
            guarded = true
            guardTimer.interval = left
            guardTimer.start()
        }
    }
    Timer {
        id: guardTimer
        onTriggered: dialog.guarded = false
    }

    width: Math.min(implicitWidth, parent ? parent.width - 48 : implicitWidth)
    defaultButton: closeButton

    Label {
        objectName: "dialogMessage"
        text: dialog.message
        // Whatever a server sends shows as text; markup from it must never be rendered.
        textFormat: Text.PlainText
        width: Math.min(implicitWidth, 480)
        wrapMode: Text.Wrap
        horizontalAlignment: Text.AlignLeft
    }

    footer: DialogButtonBox {
        background: null
        TextButton {
            id: closeButton
            text: "Close"
            onClicked: dialog.close()
        }
    }
}
