# The manifest URL's check at configure time, so that a mistyped release setting fails the build.
# Empty (no update check) is the Debian packages' setting and theirs only: they ship no updater, so
# an offered update could only fail, and any other build without a check would have been mistyped.
# Also a script, for its test: cmake -DURL=... -DPACKAGE=ON|OFF -P manifest_url.cmake
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  cmake_minimum_required(VERSION 3.25)
endif()

function(rolvane_check_manifest_url url package)
  if(package)
    if(NOT url STREQUAL "")
      message(FATAL_ERROR "ROLVANE_UPDATE_MANIFEST_URL must be empty when ROLVANE_PACKAGE is on: the Debian "
                          "packages are updated through apt and ship no updater, not \"${url}\" "
                          "(configure with -DROLVANE_PACKAGE=OFF for a build that offers updates)")
    endif()
  elseif(NOT url MATCHES "^https://[^/?#]+/([^?#]*/)?latest\\.json([?#].*)?$")
    message(FATAL_ERROR "ROLVANE_UPDATE_MANIFEST_URL must be an https URL whose last segment is latest.json, "
                        "not \"${url}\"")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  rolvane_check_manifest_url("${URL}" "${PACKAGE}")
endif()
