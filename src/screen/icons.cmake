# The screen's two icons (Material "save" and "refresh", see screen/ICONS.md), drawn from their SVG
# files at build time into PNGs at 1x, 2x and 3x (Qt picks "@2x" and "@3x" by the screen's pixel
# ratio). Drawing the paths at run time needed the QtQuick.Shapes module and its plugin before the
# first frame, about a tenth of the time to it.
include(RenderSvg)
set(_icons_dir ${CMAKE_CURRENT_BINARY_DIR}/screen-icons)
set(_icon_files "")
foreach(name save refresh)
  foreach(scale 1 2 3)
    math(EXPR px "24 * ${scale}")
    if(scale EQUAL 1)
      set(png ${_icons_dir}/${name}.png)
    else()
      set(png ${_icons_dir}/${name}@${scale}x.png)
    endif()
    rolvane_svg_to_png(${CMAKE_CURRENT_SOURCE_DIR}/screen/icons/${name}.svg ${png} ${px})
    list(APPEND _icon_files ${png})
  endforeach()
endforeach()
qt_add_resources(rolvane_ui "screen_icons" PREFIX "/qt/qml/Rolvane/screen/icons" BASE ${_icons_dir}
  FILES ${_icon_files})
