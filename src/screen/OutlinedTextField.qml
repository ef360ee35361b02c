import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Templates as T

// A single-line field with an outlined border: a black 1.0 line with a 4.0 radius, the label
// floating in a gap of the top border, and the error text under the box. With the keyboard focus
// the border is Material's: 2.0 in the accent colour, so a keyboard user sees where typing goes.
// Screen readers get the label as the field's name and the error text as its description.
Item {
    id: root
    property string label
    property string errorText
    // The right-click menu's handler is made once the window has shown its first frame.
    property bool windowShown: true
    property alias text: input.text
    // Still focusable, selectable and read by screen readers; only editing stops.
    property alias readOnly: input.readOnly
    readonly property alias input: input
    readonly property bool floating: input.activeFocus || input.text.length > 0
    readonly property color errorColor: Material.color(Material.Red, Material.Shade700)
    readonly property int gapPadding: 4

    implicitWidth: 280
    implicitHeight: box.height + (errorLabel.visible ? errorLabel.implicitHeight + 6 : 0)

    Rectangle {
        id: box
        objectName: "outline"
        width: root.width
        height: 56
        radius: 4
        color: "transparent"
        border.width: input.activeFocus ? 2 : 1
        border.color: input.activeFocus ? root.Material.accentColor : "black"
    }

    // Hides the border behind the floating label, 4.0 past each end of it.
    Rectangle {
        visible: root.floating && root.label.length > 0
        x: labelText.x - root.gapPadding
        y: -2
        width: labelText.width + 2 * root.gapPadding
        height: 4
        color: root.Material.background
    }

    // The texts are labels' templates: Material's label only sets the colour, set here too, and
    // its file would be loaded before the first frame.
    T.Label {
        id: labelText
        text: root.label
        // The field carries it as its name.
        Accessible.ignored: true
        x: 12
        font.pixelSize: root.floating ? 12 : 16
        y: root.floating ? -height / 2 : (box.height - height) / 2
        color: root.errorText.length > 0 ? root.errorColor
             : input.activeFocus ? root.Material.accentColor : root.Material.hintTextColor
        Behavior on y { NumberAnimation { duration: 150; easing.type: Easing.OutCubic } }
        Behavior on font.pixelSize { NumberAnimation { duration: 150; easing.type: Easing.OutCubic } }
    }

    TextField {
        id: input
        objectName: "input"
        anchors.fill: box
        leftPadding: 12
        rightPadding: 12
        topPadding: 0
        bottomPadding: 0
        verticalAlignment: TextInput.AlignVCenter
        background: null
        selectByMouse: true

        Accessible.name: root.label
        Accessible.description: root.errorText
        // ---- Cut, Copy, Paste and Select All: on a right-click and on the Menu key (or
        // Shift+F10). The menu is made when first asked for.
        property var contextMenu: null
        property int keptSelectionStart: 0
        property int keptSelectionEnd: 0
        function openContextMenu(x, y) {
            // Made from its file when first opened: Menu and its items are not loaded before the
            // window's first frame.
            if (!contextMenu) {
                const component = Qt.createComponent("FieldMenu.qml")
                if (component.status !== Component.Ready) {
                    console.error(component.errorString())
                    return
                }
                contextMenu = component.createObject(input, { input: input })
            }
            contextMenu.popup(input, x, y)
        }
        // Made after the first frame: its button is Qt's enumeration, whose first lookup at run
        // time builds a table of all of Qt's names, a few percent of the start.
        Loader {
            anchors.fill: parent
            active: root.windowShown
            sourceComponent: Item {
                TapHandler {
                    acceptedButtons: Qt.RightButton
                    // A right-click inside a selection keeps it, as on every desktop.
                    onPressedChanged: if (pressed) {
                        input.keptSelectionStart = input.selectionStart
                        input.keptSelectionEnd = input.selectionEnd
                    }
                    onTapped: (eventPoint) => {
                        input.forceActiveFocus()
                        if (input.keptSelectionEnd > input.keptSelectionStart)
                            input.select(input.keptSelectionStart, input.keptSelectionEnd)
                        input.openContextMenu(eventPoint.position.x, eventPoint.position.y)
                    }
                }
            }
        }
        Keys.onPressed: (event) => {
            if (event.key === Qt.Key_Menu
                    || (event.key === Qt.Key_F10 && (event.modifiers & Qt.ShiftModifier))) {
                input.openContextMenu(input.cursorRectangle.x, input.cursorRectangle.y + input.cursorRectangle.height)
                event.accepted = true
            }
        }
    }

    T.Label {
        id: errorLabel
        objectName: "errorText"
        visible: root.errorText.length > 0
        text: root.errorText
        textFormat: Text.PlainText
        x: 12
        y: box.height + 6
        width: root.width - 24
        wrapMode: Text.Wrap
        // Hidden, it takes the label's size: an empty text still measures its font, and a size of
        // its own would load a font before the first frame for a line that shows none.
        font.pixelSize: visible ? 12 : labelText.font.pixelSize
        color: root.errorColor
    }
}
