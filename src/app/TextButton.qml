import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Rolvane

// A flat dialog action whose text shows as written (Material would upper-case it). Return and
// Enter press it as Space does.
Button {
    id: button
    flat: true
    font.capitalization: Font.MixedCase
    // Named by what it does, as shown.
    Accessible.name: text
    Keys.onReturnPressed: if (!keysHeld) clicked()
    Keys.onEnterPressed: if (!keysHeld) clicked()
    Keys.onSpacePressed: (event) => { event.accepted = button.keysHeld }
    // Set by the dialog just after it opens: a key meant for what opened it must not press this.
    property bool keysHeld: false

    FocusRing {
        surface: button.background
        visible: button.visualFocus
    }
}
