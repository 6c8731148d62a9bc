# Cross build with a router vendor's toolchain (uClibc, uClibc-ng, musl or
# glibc; MIPS32 big-endian unless CELLD_CROSS_PROCESSOR says otherwise):
#
#   cmake -S . -B build-router -DCMAKE_TOOLCHAIN_FILE=cmake/vendor-toolchain.cmake \
#         -DCELLD_CROSS=/opt/vendor/bin/mips-linux-uclibc- \
#         [-DCELLD_SYSROOT=/opt/vendor/mips-linux-uclibc/sysroot] -DCELLD_TESTS=OFF
#   cmake --build build-router --target celld
#
# CELLD_CROSS is the common prefix of the toolchain's programs (it may also be
# given in the environment); its g++ must know C++17 (gcc 7 or later).
set(CMAKE_SYSTEM_NAME Linux)
if(NOT CELLD_CROSS AND DEFINED ENV{CELLD_CROSS})
  set(CELLD_CROSS "$ENV{CELLD_CROSS}")
endif()
if(NOT CELLD_CROSS)
  message(FATAL_ERROR "vendor-toolchain.cmake: set CELLD_CROSS to the toolchain's prefix, "
                      "for example -DCELLD_CROSS=/opt/vendor/bin/mips-linux-uclibc-")
endif()
if(NOT CELLD_CROSS_PROCESSOR)
  set(CELLD_CROSS_PROCESSOR mips)
endif()
set(CMAKE_SYSTEM_PROCESSOR ${CELLD_CROSS_PROCESSOR})
set(CMAKE_C_COMPILER ${CELLD_CROSS}gcc)
set(CMAKE_CXX_COMPILER ${CELLD_CROSS}g++)
if(CELLD_SYSROOT)
  set(CMAKE_SYSROOT ${CELLD_SYSROOT})
  set(CMAKE_FIND_ROOT_PATH ${CELLD_SYSROOT})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# try_compile projects see the same settings.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES CELLD_CROSS CELLD_SYSROOT CELLD_CROSS_PROCESSOR)
