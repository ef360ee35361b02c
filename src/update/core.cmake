# Qt-free parts of the self-update: reading the manifest and forming the updater's launch.
add_library(rolvane_update_core STATIC
  ${CMAKE_CURRENT_LIST_DIR}/manifest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/updater_launch.cpp
)
target_link_libraries(rolvane_update_core PUBLIC rolvane_wire)
target_compile_options(rolvane_update_core PRIVATE ${ROLVANE_WARNINGS})
