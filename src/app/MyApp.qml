import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Rolvane

// The root: the window, its title and the blue theme around the one screen.
ApplicationWindow {
    id: root
    required property MyHomePageState state

    title: state.title
    width: 640
    height: 480
    visible: true

    Material.theme: Material.Light
    Material.primary: Material.Blue
    Material.accent: Material.Blue

    MyHomePage {
        anchors.fill: parent
        state: root.state
    }
}
