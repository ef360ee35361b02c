import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Controls.Material.impl
import QtQuick.Templates as T
import Rolvane

// The extended floating action button: icon and label on a pill in the theme's accent colour.
// Space or Return presses it; a screen reader reads its tooltip as its description.
// Built on the button's template: Material's own button draws nothing that shows here (the pill,
// its content and its padding are ours), and its file would be loaded before the first frame.
T.Button {
    id: fab
    property string tooltip
    // Waiting for the answer to the last press: the icon gives way to an indeterminate progress
    // ring, and screen readers are told why presses do nothing.
    property bool busy: false
    property string busyDescription

    Accessible.role: Accessible.Button
    Accessible.description: busy ? busyDescription : tooltip
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()

    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            implicitContentWidth + leftPadding + rightPadding)
    hoverEnabled: true
    font.capitalization: Font.MixedCase
    font.weight: Font.Medium
    leftPadding: 16
    rightPadding: 20
    topPadding: 0
    bottomPadding: 0
    // The pill is the whole button, 48 high, not inset like Material's text buttons.
    topInset: 0
    bottomInset: 0
    implicitHeight: 48

    contentItem: Row {
        spacing: 12
        // The Material "save" icon, white (see ICONS.md).
        Image {
            anchors.verticalCenter: parent.verticalCenter
            visible: !fab.busy
            source: "icons/save.png"
            sourceSize: Qt.size(24, 24)
            width: 24
            height: 24
            smooth: true
        }
        Loader {
            objectName: "busyIndicator"
            anchors.verticalCenter: parent.verticalCenter
            active: fab.busy
            visible: fab.busy
            // Material's indeterminate ring on the template: Material's own file adds only its
            // sizing, set here, and would be loaded before the first frame.
            sourceComponent: T.BusyIndicator {
                id: ring
                width: 24
                height: 24
                padding: 0
                running: true
                contentItem: BusyIndicatorImpl {
                    color: fab.Material.primaryHighlightedTextColor
                    running: ring.running
                }
                Accessible.role: Accessible.ProgressBar
                Accessible.name: fab.busyDescription
            }
        }
        T.Label {
            anchors.verticalCenter: parent.verticalCenter
            text: fab.text
            font: fab.font
            color: fab.Material.primaryHighlightedTextColor
        }
    }

    background: ElevatedRectangle {
        implicitHeight: 48
        radius: height / 2
        color: fab.Material.accentColor
        elevation: fab.pressed ? 12 : 6

        Ripple {
            width: parent.width
            height: parent.height
            clip: true
            clipRadius: parent.radius
            pressed: fab.pressed
            anchor: fab
            active: fab.enabled && (fab.pressed || fab.visualFocus || fab.hovered)
            color: fab.Material.rippleColor
        }
    }

    FocusRing {
        surface: fab.background
        visible: fab.visualFocus
    }

    // The template's attached tooltip is the style's own, made when first shown.
    T.ToolTip.text: tooltip
    T.ToolTip.visible: hovered && tooltip.length > 0
    T.ToolTip.delay: 500
}
