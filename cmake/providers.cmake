# Carrier provisioning: the file named by CELLD_PROVIDERS is embedded byte for
# byte into generated/param/providers_gen.h; param/param_provider.cpp parses
# and checks it at compile time (a malformed line fails the build).
set(CELLD_PROVIDERS ${CMAKE_SOURCE_DIR}/param/providers.conf CACHE FILEPATH
    "Carrier provisioning file (operator code|apn|user name|password per line)")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CELLD_PROVIDERS})

file(READ ${CELLD_PROVIDERS} _hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" _bytes "${_hex}")
set(_gen ${CMAKE_BINARY_DIR}/generated/param/providers_gen.h)
set(_text "// Generated from ${CELLD_PROVIDERS}; do not edit.\n#pragma once\nstatic constexpr char celld_provisions[] = \"${_bytes}\";\n")
set(_old "")
if(EXISTS ${_gen})
  file(READ ${_gen} _old)
endif()
# Rewritten only when it changed (no rebuild otherwise), readable by its
# owner only (it may hold passwords). Written with file(COPY), the way that
# sets a mode in cmake 3.16.
if(NOT _old STREQUAL _text)
  set(_new ${CMAKE_BINARY_DIR}/generated/.providers)
  file(WRITE ${_new}/providers_gen.h "${_text}")
  file(COPY ${_new}/providers_gen.h DESTINATION ${CMAKE_BINARY_DIR}/generated/param
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE)
  file(REMOVE_RECURSE ${_new})
endif()
