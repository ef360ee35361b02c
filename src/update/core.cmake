# Qt-free parts of the self-update: reading the manifest, forming the updater's launch and
# starting it.
add_library(rolvane_update_core STATIC
  ${CMAKE_CURRENT_LIST_DIR}/manifest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/updater_launch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/updater_start.cpp
  ${CMAKE_CURRENT_LIST_DIR}/update_policy.cpp
  ${CMAKE_CURRENT_LIST_DIR}/health_marker.cpp
)
if(WIN32)
  target_sources(rolvane_update_core PRIVATE ${CMAKE_CURRENT_LIST_DIR}/updater_start_windows.cpp)
  target_link_libraries(rolvane_update_core PRIVATE kernel32)
else()
  target_sources(rolvane_update_core PRIVATE ${CMAKE_CURRENT_LIST_DIR}/updater_start_posix.cpp)
endif()
target_link_libraries(rolvane_update_core PUBLIC rolvane_wire)
target_compile_options(rolvane_update_core PRIVATE ${ROLVANE_WARNINGS})
