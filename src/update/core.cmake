# Qt-free parts of the self-update: reading the manifest and forming the updater's launch.
target_sources(rolvane_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/manifest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/updater_launch.cpp
)
