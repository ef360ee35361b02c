import QtQuick

// The Material "refresh" icon in the light theme's secondary text colour (see src/screen/ICONS.md).
Image {
    source: "icons/refresh.png"
    sourceSize: Qt.size(24, 24)
    fillMode: Image.PreserveAspectFit
    smooth: true
}
