import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// A flat dialog action whose text shows as written (Material would upper-case it).
Button {
    flat: true
    font.capitalization: Font.MixedCase
}
