import QtQuick
import QtQuick.Shapes

// The Material "save" icon, drawn from its path so it needs no icon theme or image plugin.
// Path from Google's Material Design Icons, Apache License 2.0 (see src/screen/ICONS.md).
Item {
    id: icon
    property color color
    implicitWidth: 24
    implicitHeight: 24

    Shape {
        anchors.fill: parent
        scale: Math.min(icon.width, icon.height) / 24
        transformOrigin: Item.TopLeft
        ShapePath {
            fillColor: icon.color
            strokeColor: "transparent"
            PathSvg {
                path: "M17 3H5c-1.11 0-2 .9-2 2v14c0 1.1.89 2 2 2h14c1.1 0 2-.9 2-2V7l-4-4zm-5 16c-1.66 0-3-1.34-3-3s1.34-3 3-3 3 1.34 3 3-1.34 3-3 3zm3-10H5V5h10v4z"
            }
        }
    }
}
