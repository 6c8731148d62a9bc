# Carrier provisioning: the file named by CELLD_PROVIDERS is embedded byte for
# byte into generated/param/providers_gen.h; param/param_provider.cpp parses
# and checks it at compile time (a malformed line fails the build).
set(CELLD_PROVIDERS ${CMAKE_SOURCE_DIR}/param/providers.conf CACHE FILEPATH
    "Carrier provisioning file (operator code|apn|user name|password per line)")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CELLD_PROVIDERS})

file(READ ${CELLD_PROVIDERS} _hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" _bytes "${_hex}")
set(_gen ${CMAKE_BINARY_DIR}/generated/param/providers_gen.h)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/generated/param)
file(WRITE ${_gen}.tmp
  "// Generated from ${CELLD_PROVIDERS}; do not edit.\n#pragma once\n"
  "static constexpr char celld_provisions[] = \"${_bytes}\";\n")
file(COPY_FILE ${_gen}.tmp ${_gen} ONLY_IF_DIFFERENT)
file(REMOVE ${_gen}.tmp)
file(CHMOD ${_gen} PERMISSIONS OWNER_READ OWNER_WRITE)
