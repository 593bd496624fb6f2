# The simwire library that programs link (simwire::simwire): the public C++
# API (SIMWIRE_SDK_SOURCES, listed in CMakeLists.txt), the C ABI over it
# (src/capi) and the objects of every layer below them, as one static or
# shared library (SIMWIRE_SHARED). The library carries the layers' objects
# itself, so an installed libsimwire.a or libsimwire.so is all a program
# needs; only what the public headers mark SIMWIRE_API is exported.
#
# Its public headers are include/simwire/ and the generated simwire/version.h;
# nothing of src/ is reachable from them.

set(SIMWIRE_PUBLIC_INCLUDE_DIR ${PROJECT_SOURCE_DIR}/include)
set(SIMWIRE_PUBLIC_GENERATED_DIR ${PROJECT_BINARY_DIR}/include)
configure_file(${CMAKE_CURRENT_LIST_DIR}/version.h.in
               ${SIMWIRE_PUBLIC_GENERATED_DIR}/simwire/version.h @ONLY)

# The operating-system libraries under the platform layer, which a static
# library hands on to the programs that link it.
if(WIN32)
  set(SIMWIRE_SYSTEM_LIBRARIES ws2_32 shlwapi shell32 advapi32 user32)
else()
  set(SIMWIRE_SYSTEM_LIBRARIES ${CMAKE_DL_LIBS})
endif()

# The C ABI is written over the public C++ API alone: its include path holds
# the public headers and nothing of src/.
set(SIMWIRE_CAPI_SOURCES
  ${PROJECT_SOURCE_DIR}/src/capi/client.cpp
  ${PROJECT_SOURCE_DIR}/src/capi/errors.cpp
  ${PROJECT_SOURCE_DIR}/src/capi/handles.cpp
  ${PROJECT_SOURCE_DIR}/src/capi/items.cpp
  ${PROJECT_SOURCE_DIR}/src/capi/library.cpp)
add_library(simwire_capi OBJECT ${SIMWIRE_CAPI_SOURCES})
target_include_directories(simwire_capi PRIVATE ${SIMWIRE_PUBLIC_INCLUDE_DIR}
                                                ${SIMWIRE_PUBLIC_GENERATED_DIR})
target_compile_definitions(simwire_capi PRIVATE SIMWIRE_BUILDING)

if(SIMWIRE_SHARED)
  set(SIMWIRE_LIBRARY_TYPE SHARED)
else()
  set(SIMWIRE_LIBRARY_TYPE STATIC)
endif()
# The layers' objects go into the library itself: a static library that only
# named the layer libraries would install without them.
add_library(simwire ${SIMWIRE_LIBRARY_TYPE}
  ${SIMWIRE_SDK_SOURCES}
  $<TARGET_OBJECTS:simwire_capi>
  $<TARGET_OBJECTS:simwire_client>
  $<TARGET_OBJECTS:simwire_protocol>
  $<TARGET_OBJECTS:simwire_platform>)
add_library(simwire::simwire ALIAS simwire)
target_compile_definitions(simwire PRIVATE SIMWIRE_BUILDING)
# The layers' include folders, for the API's own sources only.
target_link_libraries(simwire PRIVATE $<BUILD_INTERFACE:simwire_sdk_layers>)
target_include_directories(simwire PUBLIC
  $<BUILD_INTERFACE:${SIMWIRE_PUBLIC_INCLUDE_DIR}>
  $<BUILD_INTERFACE:${SIMWIRE_PUBLIC_GENERATED_DIR}>
  $<INSTALL_INTERFACE:include>)
if(NOT SIMWIRE_SHARED)
  # Static: SIMWIRE_API marks nothing, in the library and in its users.
  target_compile_definitions(simwire PUBLIC SIMWIRE_STATIC)
  target_compile_definitions(simwire_capi PRIVATE SIMWIRE_STATIC)
endif()
target_link_libraries(simwire PUBLIC Threads::Threads PRIVATE ${SIMWIRE_SYSTEM_LIBRARIES})
# A static library needs the C++ runtime that it was built with (libstdc++ or
# libc++), which only a C++ link adds by itself: the installed target names it,
# so that a C project (LANGUAGES C) links the library as it is. simwire.pc
# names the same libraries for `cc $(pkg-config --libs simwire)`.
set(SIMWIRE_RUNTIME_LIBRARIES "")
if(NOT SIMWIRE_SHARED)
  foreach(library ${CMAKE_CXX_IMPLICIT_LINK_LIBRARIES})
    if(library MATCHES "^(stdc\\+\\+|c\\+\\+|c\\+\\+abi|m)$")
      list(APPEND SIMWIRE_RUNTIME_LIBRARIES ${library})
    endif()
  endforeach()
  # A compiler that brings its runtime along without naming it (Zig's, which
  # the cross builds use) lists none: the system's own C++ runtime is libc++
  # on macOS and FreeBSD, libstdc++ elsewhere.
  if(NOT SIMWIRE_RUNTIME_LIBRARIES AND NOT MSVC)
    if(APPLE OR CMAKE_SYSTEM_NAME STREQUAL "FreeBSD")
      set(SIMWIRE_RUNTIME_LIBRARIES c++)
    else()
      set(SIMWIRE_RUNTIME_LIBRARIES stdc++ m)
    endif()
  endif()
  foreach(library ${SIMWIRE_RUNTIME_LIBRARIES})
    target_link_libraries(simwire INTERFACE $<INSTALL_INTERFACE:${library}>)
  endforeach()
endif()
target_compile_features(simwire PUBLIC cxx_std_17)

# Linux: libsimwire.so.0.1 while the major version is 0 (every minor version
# may change the binary interface), libsimwire.so.N from 1 on. Windows: a DLL
# with its import library.
if(PROJECT_VERSION_MAJOR EQUAL 0)
  set(SIMWIRE_SOVERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
else()
  set(SIMWIRE_SOVERSION ${PROJECT_VERSION_MAJOR})
endif()
# A shared library with a name left unresolved would fail only when a program
# loads it: on Linux the link refuses it at once. (The sanitizers' runtimes
# resolve their names in the program, so their builds leave this out.)
if(SIMWIRE_SHARED AND CMAKE_SYSTEM_NAME STREQUAL "Linux" AND NOT SIMWIRE_SANITIZER_FLAGS)
  target_link_options(simwire PRIVATE -Wl,--no-undefined)
endif()

set_target_properties(simwire PROPERTIES
  VERSION ${PROJECT_VERSION}
  SOVERSION ${SIMWIRE_SOVERSION}
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON)

# A wheel's build makes only what the Python modules link: the library is
# built there only when a module needs it.
if(SKBUILD)
  set_target_properties(simwire simwire_capi PROPERTIES EXCLUDE_FROM_ALL ON)
endif()
