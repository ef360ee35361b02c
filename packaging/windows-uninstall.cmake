# The uninstaller removes the release that is in the install folder by the folder's own
# release-files.txt (packaging/release-files.nsh), not only the files this installer put there: the
# updater may have swapped in a later build since. Included before CPack by every NSIS package.
# CPackConfig.cmake gets the value as written, inside quotes: the quotes of the include are escaped
# once more for it.
string(APPEND CPACK_NSIS_DEFINES "\n!include \\\"${CMAKE_CURRENT_LIST_DIR}/release-files.nsh\\\"")
set(CPACK_NSIS_EXTRA_UNINSTALL_COMMANDS "Call un.RolvaneRemoveReleaseFiles")
