# The Qt side of the self-update: the check over HTTPS and the hand-off to the updater.

# The manifest URL is checked here, so that a mistyped release setting fails the build.
if(NOT ROLVANE_UPDATE_MANIFEST_URL MATCHES "^https://[^/?#]+/([^?#]*/)?latest\\.json([?#].*)?$")
  message(FATAL_ERROR "ROLVANE_UPDATE_MANIFEST_URL must be an https URL whose last segment is latest.json, "
                      "not \"${ROLVANE_UPDATE_MANIFEST_URL}\"")
endif()

# The extra CA is embedded: the build machine's path means nothing on the user's machine.
set(_rolvane_ca_bytes "")
set(_rolvane_ca_size 0)
if(ROLVANE_EXTRA_CA_FILE)
  if(NOT EXISTS "${ROLVANE_EXTRA_CA_FILE}")
    message(FATAL_ERROR "ROLVANE_EXTRA_CA_FILE: no such file: ${ROLVANE_EXTRA_CA_FILE}")
  endif()
  file(READ "${ROLVANE_EXTRA_CA_FILE}" _rolvane_ca_text)
  if(NOT _rolvane_ca_text MATCHES "-----BEGIN CERTIFICATE-----")
    message(FATAL_ERROR "ROLVANE_EXTRA_CA_FILE holds no PEM certificate: ${ROLVANE_EXTRA_CA_FILE}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${ROLVANE_EXTRA_CA_FILE}")
  file(READ "${ROLVANE_EXTRA_CA_FILE}" _rolvane_ca_hex HEX)
  string(LENGTH "${_rolvane_ca_hex}" _rolvane_ca_size)
  math(EXPR _rolvane_ca_size "${_rolvane_ca_size} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _rolvane_ca_bytes "${_rolvane_ca_hex}")
endif()
file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/generated/update/extra_ca_pem.h CONTENT [[
#pragma once
// Generated from ROLVANE_EXTRA_CA_FILE: the PEM certificates the update check trusts besides the
// platform's roots.

#include <cstddef>

namespace rolvane::settings {

inline constexpr unsigned char kExtraCaPem[] = {@_rolvane_ca_bytes@ 0};
inline constexpr std::size_t kExtraCaPemSize = @_rolvane_ca_size@;

} // namespace rolvane::settings
]] @ONLY)

target_sources(rolvane_qt PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/update_check.cpp
  ${CMAKE_CURRENT_LIST_DIR}/update_check.h
  ${CMAKE_CURRENT_LIST_DIR}/updater_handoff.cpp
  ${CMAKE_CURRENT_LIST_DIR}/updater_handoff.h
)
