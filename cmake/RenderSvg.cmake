# PNGs drawn from the project's SVG files with rsvg-convert at build time: one source, nothing
# generated in the repository. A configure step without rsvg-convert still works (benchmarks use
# such a build); building a PNG then fails with a hint.
include_guard(GLOBAL)
find_program(ROLVANE_RSVG_CONVERT rsvg-convert)

# Adds the rule that draws SVG into PNG at SIZE by SIZE pixels.
function(rolvane_svg_to_png svg png size)
  if(ROLVANE_RSVG_CONVERT)
    set(convert ${ROLVANE_RSVG_CONVERT} -w ${size} -h ${size} -o ${png} ${svg})
  else()
    set(convert ${CMAKE_COMMAND} -E echo "rsvg-convert is missing: install librsvg2-bin (scripts/bootstrap)"
        COMMAND ${CMAKE_COMMAND} -E false)
  endif()
  get_filename_component(dir ${png} DIRECTORY)
  add_custom_command(OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${convert}
    DEPENDS ${svg} VERBATIM)
endfunction()
