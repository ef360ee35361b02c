# The Qt side of the self-update: the check over HTTPS.

include(${CMAKE_CURRENT_LIST_DIR}/manifest_url.cmake)
rolvane_check_manifest_url("${ROLVANE_UPDATE_MANIFEST_URL}" "${ROLVANE_PACKAGE}")

# Writes a source defining rolvane::extraCaPem() with the contents of the PEM file (none when the
# path is empty). The CA is embedded: the build machine's path means nothing on the user's machine.
function(rolvane_embed_extra_ca pem_file output)
  set(bytes "")
  set(size 0)
  if(pem_file)
    if(NOT EXISTS "${pem_file}")
      message(FATAL_ERROR "ROLVANE_EXTRA_CA_FILE: no such file: ${pem_file}")
    endif()
    file(READ "${pem_file}" text)
    if(NOT text MATCHES "-----BEGIN CERTIFICATE-----")
      message(FATAL_ERROR "ROLVANE_EXTRA_CA_FILE holds no PEM certificate: ${pem_file}")
    endif()
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${pem_file}")
    file(READ "${pem_file}" hex HEX)
    string(LENGTH "${hex}" size)
    math(EXPR size "${size} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  endif()
  file(CONFIGURE OUTPUT "${output}" CONTENT [[
// Generated from ROLVANE_EXTRA_CA_FILE.
#include "update/extra_ca.h"

namespace rolvane {
namespace {
const unsigned char kPem[] = {@bytes@ 0};
} // namespace

QByteArray extraCaPem()
{
    return QByteArray(reinterpret_cast<const char *>(kPem), @size@);
}

} // namespace rolvane
]] @ONLY)
endfunction()

rolvane_embed_extra_ca("${ROLVANE_EXTRA_CA_FILE}" ${CMAKE_CURRENT_BINARY_DIR}/generated/update/extra_ca_pem.cpp)

target_sources(rolvane_qt PRIVATE
  ${CMAKE_CURRENT_BINARY_DIR}/generated/update/extra_ca_pem.cpp
  ${CMAKE_CURRENT_LIST_DIR}/extra_ca.h
  ${CMAKE_CURRENT_LIST_DIR}/update_check.cpp
  ${CMAKE_CURRENT_LIST_DIR}/update_check.h
)
