import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Rolvane

// The root: the window, its title and the blue theme around the one screen.
ApplicationWindow {
    id: root
    required property MyHomePageState state

    title: state.title
    // The first size fits the screen's available area, whatever the scale factor (a 1280x900
    // screen at 2x has 640x450 to give), with room for the window's frame.
    width: Math.min(640, Screen.desktopAvailableWidth - 32)
    height: Math.min(480, Screen.desktopAvailableHeight - 48)
    visible: true

    Material.theme: Material.Light
    Material.primary: Material.Blue
    Material.accent: Material.Blue

    MyHomePage {
        id: homePage
        anchors.fill: parent
        state: root.state
    }

    // ---- A desktop window: never so small that the screen's parts overlap, and no close that
    // would silently drop an assignment still waiting for its answer.
    minimumWidth: homePage.neededWidth
    minimumHeight: homePage.neededHeight

    property bool closeConfirmed: false
    property var closeQuestion: null
    // The answer has come: the question is no longer true, and the answer's dialog shows alone.
    Connections {
        target: root.state
        function onApplyBusyChanged() {
            if (!root.state.applyBusy && root.closeQuestion)
                root.closeQuestion.close()
        }
    }
    onClosing: (close) => {
        if (root.closeConfirmed || !root.state.applyBusy)
            return
        close.accepted = false
        if (!root.closeQuestion) {
            // Made from its file when first asked, so that it costs nothing before the first frame.
            const component = Qt.createComponent("CloseQuestion.qml")
            if (component.status !== Component.Ready) {
                console.error(component.errorString())
                return
            }
            root.closeQuestion = component.createObject(Overlay.overlay, { window: root })
            root.closeQuestion.open()
        }
    }
}
