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
    onClosing: (close) => {
        if (root.closeConfirmed || !root.state.applyBusy)
            return
        close.accepted = false
        if (!root.closeQuestion) {
            root.closeQuestion = closeQuestionComponent.createObject(Overlay.overlay)
            root.closeQuestion.open()
        }
    }
    Component {
        id: closeQuestionComponent
        AppDialog {
            id: question
            objectName: "closeQuestion"
            title: "Close Rolvane?"
            width: Math.min(implicitWidth, parent ? parent.width - 48 : implicitWidth)
            onClosed: root.closeQuestion = null

            Label {
                objectName: "dialogMessage"
                text: "An assignment is still waiting for the role server's answer. Close anyway?"
                width: Math.min(implicitWidth, 480)
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignLeft
            }
            footer: DialogButtonBox {
                background: null
                TextButton {
                    text: "Cancel"
                    onClicked: question.close()
                }
                TextButton {
                    text: "Close"
                    onClicked: {
                        root.closeConfirmed = true
                        question.close()
                        root.close()
                    }
                }
            }
        }
    }
}
