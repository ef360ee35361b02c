# The Windows tool's runnable folder and its installer. The `deploy` target lays the folder out with
# scripts/deploy-windows (Debian has no windeployqt); cpack then makes Rolvane-<version>-win64.exe
# with NSIS (Debian's `nsis`), which installs the folder, a Start-menu entry and an uninstaller:
#
#   cmake --build --preset windows-qt --target deploy
#   cpack --config build/windows-qt/CPackConfig.cmake -B build/windows-qt/installer

set(ROLVANE_QT_WINDOWS "${Qt6_DIR}/../../.." CACHE PATH "the Qt for Windows whose DLLs, plugins and QML modules are shipped")
# Empty: the project's own updater built here (linked statically, see updater/); a path ships that
# program instead.
set(ROLVANE_WINDOWS_UPDATER "" CACHE FILEPATH "the program shipped as updater\\updater.exe (the project's updater when empty)")
set(ROLVANE_WINDOWS_DEPLOY_DIR "${CMAKE_BINARY_DIR}/deploy")

set(_deploy_args --qt ${ROLVANE_QT_WINDOWS} --build-number ${ROLVANE_APP_BUILD_NUMBER})
if(ROLVANE_WINDOWS_UPDATER)
  list(APPEND _deploy_args --updater ${ROLVANE_WINDOWS_UPDATER})
else()
  list(APPEND _deploy_args --updater $<TARGET_FILE:updater>)
endif()
add_custom_target(deploy
  COMMAND ${PROJECT_SOURCE_DIR}/scripts/deploy-windows ${_deploy_args} ${CMAKE_BINARY_DIR} ${ROLVANE_WINDOWS_DEPLOY_DIR}
  DEPENDS rolvane updater
  COMMENT "Laying out the runnable folder in ${ROLVANE_WINDOWS_DEPLOY_DIR}"
  VERBATIM)

# The installer takes the deployed folder as it is; the trailing slash copies its contents.
install(DIRECTORY ${ROLVANE_WINDOWS_DEPLOY_DIR}/ DESTINATION . USE_SOURCE_PERMISSIONS)

set(CPACK_GENERATOR NSIS)
set(CPACK_PACKAGE_NAME Rolvane)
set(CPACK_PACKAGE_VENDOR Rolvane)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Assigns roles to users through the role server")
set(CPACK_PACKAGE_FILE_NAME "Rolvane-${PROJECT_VERSION}-win64")
set(CPACK_PACKAGE_INSTALL_DIRECTORY Rolvane)
set(CPACK_PACKAGE_INSTALL_REGISTRY_KEY Rolvane)
set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64")
set(CPACK_NSIS_PACKAGE_NAME Rolvane)
set(CPACK_NSIS_DISPLAY_NAME Rolvane)
# One Start-menu entry for rolvane.exe, which lies at the folder's top rather than in bin\.
set(CPACK_PACKAGE_EXECUTABLES rolvane Rolvane)
set(CPACK_NSIS_EXECUTABLES_DIRECTORY .)
set(CPACK_NSIS_INSTALLED_ICON_NAME rolvane.exe)
set(CPACK_NSIS_MUI_ICON ${CMAKE_BINARY_DIR}/src/window-icon/rolvane.ico)
set(CPACK_NSIS_MUI_UNIICON ${CMAKE_BINARY_DIR}/src/window-icon/rolvane.ico)
# A second installation replaces the first instead of leaving two uninstallers behind.
set(CPACK_NSIS_ENABLE_UNINSTALL_BEFORE_INSTALL ON)
set(CPACK_NSIS_MODIFY_PATH OFF)
set(CPACK_NSIS_MANIFEST_DPI_AWARE ON)
# A 64-bit installer for a 64-bit tool: it sees the 64-bit Program Files and registry as they are,
# and runs where no 32-bit subsystem is (wine64 alone, Windows without WOW64).
set(CPACK_NSIS_DEFINES "Target amd64-unicode")
include(${CMAKE_CURRENT_LIST_DIR}/windows-uninstall.cmake)
include(CPack)
