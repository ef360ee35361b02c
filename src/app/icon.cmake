# The window's icon, drawn from the project's one SVG (packaging/tool) with rsvg-convert at build
# time: PNGs compiled into the tool, which sets them on its window, and on Windows an .ico in the
# executable's resources.
include(RenderSvg)
find_package(Python3 COMPONENTS Interpreter)
set(_icon_svg ${PROJECT_SOURCE_DIR}/packaging/tool/io.github.rolvane.Rolvane.svg)
set(_icon_dir ${CMAKE_CURRENT_BINARY_DIR}/window-icon)
set(_icon_pngs "")
foreach(size 16 24 32 48 64 128 256)
  set(png ${_icon_dir}/${size}.png)
  rolvane_svg_to_png(${_icon_svg} ${png} ${size})
  list(APPEND _icon_pngs ${png})
endforeach()
qt_add_resources(rolvane_ui "window_icon" PREFIX "/qt/window-icon" BASE ${_icon_dir} FILES ${_icon_pngs})

if(WIN32)
  if(NOT Python3_Interpreter_FOUND)
    message(FATAL_ERROR "the Windows executable's icon is packed with python3: install it (scripts/bootstrap)")
  endif()
  add_custom_command(OUTPUT ${_icon_dir}/rolvane.ico
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/app/make_ico.py ${_icon_dir}/rolvane.ico ${_icon_pngs}
    DEPENDS ${_icon_pngs} ${CMAKE_CURRENT_SOURCE_DIR}/app/make_ico.py VERBATIM)
  # The .ico by its full path, wherever windres runs.
  set(ROLVANE_ICO ${_icon_dir}/rolvane.ico)
  configure_file(app/rolvane.rc.in ${_icon_dir}/rolvane.rc @ONLY)
  set_source_files_properties(${_icon_dir}/rolvane.rc PROPERTIES OBJECT_DEPENDS ${_icon_dir}/rolvane.ico)
  target_sources(rolvane PRIVATE ${_icon_dir}/rolvane.rc)
endif()
