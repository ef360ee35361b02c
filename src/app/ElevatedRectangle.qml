import QtQuick
import QtQuick.Controls.Material
import QtQuick.Controls.Material.impl

// A Material surface. The software renderer cannot draw the elevation layer and would drop the
// whole surface with it, so there the layer is off and a flat outline marks the edge instead.
Rectangle {
    id: surface
    property int elevation: 0
    property bool fullWidth: false
    property bool outlineWhenFlat: false
    readonly property bool software: GraphicsInfo.api === GraphicsInfo.Software

    border.width: software && outlineWhenFlat ? 1 : 0
    border.color: Material.dividerColor
    layer.enabled: elevation > 0 && !software
    layer.effect: ElevationEffect {
        elevation: surface.elevation
        fullWidth: surface.fullWidth
    }
}
