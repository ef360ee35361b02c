import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// Asked before the window closes while an assignment waits for its answer.
AppDialog {
    id: question
    required property var window
    objectName: "closeQuestion"
    title: "Close Rolvane?"
    message: "An assignment is still waiting for the role server's answer. Close anyway?"
    // The safe answer has the focus: Return keeps the window open.
    defaultButton: cancelButton
    width: Math.min(implicitWidth, parent ? parent.width - 48 : implicitWidth)
    onClosed: question.window.closeQuestion = null

    Label {
        objectName: "dialogMessage"
        text: question.message
        width: Math.min(implicitWidth, 480)
        wrapMode: Text.Wrap
        horizontalAlignment: Text.AlignLeft
    }
    footer: DialogButtonBox {
        background: null
        TextButton {
            id: cancelButton
            text: "Cancel"
            onClicked: question.close()
        }
        TextButton {
            text: "Close"
            onClicked: {
                question.window.closeConfirmed = true
                question.close()
                question.window.close()
            }
        }
    }
}

