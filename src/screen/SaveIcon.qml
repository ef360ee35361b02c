import QtQuick

// The Material "save" icon, white, for the blue Apply button (see src/screen/ICONS.md).
Image {
    source: "icons/save.png"
    sourceSize: Qt.size(24, 24)
    width: 24
    height: 24
    smooth: true
}
