import QtQuick
import QtQuick.Controls.Material

// Material's focus indicator for the keyboard: a ring in the accent colour around a control's
// surface, a small gap away. The style's own focus overlay is faint (on the blue Apply button all
// but invisible) and the software renderer does not draw it, so the ring is what keyboard users
// see. It is a sibling of the surface, not its child, because an elevation layer would clip it.
Rectangle {
    id: ring
    required property Item surface
    property real gap: 2

    x: surface.x - gap - border.width
    y: surface.y - gap - border.width
    width: surface.width + 2 * (gap + border.width)
    height: surface.height + 2 * (gap + border.width)
    radius: surface.radius !== undefined && surface.radius > 0 ? surface.radius + gap + border.width : 2
    color: "transparent"
    border.width: 2
    border.color: Material.accentColor
    Accessible.ignored: true
}
