import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// A plain Material window with the tool's kinds of control, Qt's own: an outlined field, a combo
// box and a round button. The anchor for the tool's start and memory.
ApplicationWindow {
    title: "Same controls"
    width: 640
    height: 480
    visible: true

    Material.theme: Material.Light
    Material.primary: Material.Blue
    Material.accent: Material.Blue

    Column {
        anchors.centerIn: parent
        spacing: 16

        TextField {
            width: 280
            placeholderText: "User ID"
            Accessible.name: "User ID"
            // Outlined: a 1-pixel border with a 4-pixel radius in place of Material's underline.
            background: Rectangle {
                implicitHeight: 56
                radius: 4
                color: "transparent"
                border.width: parent.activeFocus ? 2 : 1
                border.color: parent.activeFocus ? parent.Material.accentColor : "black"
            }
        }
        ComboBox {
            anchors.horizontalCenter: parent.horizontalCenter
            model: ["Owner", "Admin", "Mod"]
            Accessible.name: "Role"
        }
        RoundButton {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "Apply"
            radius: 28
            highlighted: true
            Accessible.name: "Apply"
        }
    }
}
