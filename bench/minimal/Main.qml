import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// The smallest Material window: the anchor for the tool's start and memory.
ApplicationWindow {
    title: "Minimal"
    width: 640
    height: 480
    visible: true

    Material.theme: Material.Light
    Material.primary: Material.Blue
    Material.accent: Material.Blue

    Column {
        anchors.centerIn: parent
        spacing: 16

        Label {
            text: "Hello"
        }
        Button {
            text: "OK"
        }
    }
}
