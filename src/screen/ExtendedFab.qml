import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Controls.Material.impl
import Rolvane

// The extended floating action button: icon and label on a pill in the theme's accent colour.
// Space or Return presses it; a screen reader reads its tooltip as its description.
Button {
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
        SaveIcon {
            anchors.verticalCenter: parent.verticalCenter
            visible: !fab.busy
        }
        Loader {
            objectName: "busyIndicator"
            anchors.verticalCenter: parent.verticalCenter
            active: fab.busy
            visible: fab.busy
            sourceComponent: BusyIndicator {
                width: 24
                height: 24
                padding: 0
                running: true
                Material.accent: fab.Material.primaryHighlightedTextColor
                Accessible.role: Accessible.ProgressBar
                Accessible.name: fab.busyDescription
            }
        }
        Label {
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

    ToolTip.text: tooltip
    ToolTip.visible: hovered && tooltip.length > 0
    ToolTip.delay: 500
}
