# Cross build with Zig's C and C++ compilers for macOS or FreeBSD, against
# those systems' own headers and libraries as Zig ships them (its libc++ is
# built for the target and linked in). scripts/cross-tests.sh writes the
# compiler wrappers and passes:
#   SIMWIRE_ZIG_TARGET    x86_64-macos, aarch64-macos or x86_64-freebsd
#   SIMWIRE_ZIG_WRAPPERS  the folder of its cc, c++, ar and ranlib wrappers
# The programs are built, not run: nothing here can run them.
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES SIMWIRE_ZIG_TARGET SIMWIRE_ZIG_WRAPPERS)
if(NOT SIMWIRE_ZIG_TARGET OR NOT SIMWIRE_ZIG_WRAPPERS)
  message(FATAL_ERROR "toolchain-zig.cmake needs SIMWIRE_ZIG_TARGET and SIMWIRE_ZIG_WRAPPERS")
endif()

string(REGEX MATCH "^[^-]+" SIMWIRE_ZIG_ARCH "${SIMWIRE_ZIG_TARGET}")
if(SIMWIRE_ZIG_TARGET MATCHES "-macos")
  set(CMAKE_SYSTEM_NAME Darwin)
  # CMake calls the 64-bit Arm arm64 on macOS.
  if(SIMWIRE_ZIG_ARCH STREQUAL "aarch64")
    set(CMAKE_SYSTEM_PROCESSOR arm64)
  else()
    set(CMAKE_SYSTEM_PROCESSOR ${SIMWIRE_ZIG_ARCH})
  endif()
  # No SDK folder to look for: Zig brings the system's headers and stubs.
  set(CMAKE_OSX_SYSROOT "" CACHE PATH "" FORCE)
  set(CMAKE_OSX_ARCHITECTURES "" CACHE STRING "" FORCE)
elseif(SIMWIRE_ZIG_TARGET MATCHES "-freebsd")
  set(CMAKE_SYSTEM_NAME FreeBSD)
  set(CMAKE_SYSTEM_PROCESSOR ${SIMWIRE_ZIG_ARCH})
else()
  message(FATAL_ERROR "toolchain-zig.cmake: no system known for ${SIMWIRE_ZIG_TARGET}")
endif()

set(CMAKE_C_COMPILER ${SIMWIRE_ZIG_WRAPPERS}/cc)
set(CMAKE_CXX_COMPILER ${SIMWIRE_ZIG_WRAPPERS}/c++)
set(CMAKE_AR ${SIMWIRE_ZIG_WRAPPERS}/ar CACHE FILEPATH "" FORCE)
set(CMAKE_RANLIB ${SIMWIRE_ZIG_WRAPPERS}/ranlib CACHE FILEPATH "" FORCE)

# Nothing of this machine's own libraries or headers may be found.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
