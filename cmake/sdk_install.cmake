# What `cmake --install` puts under the prefix, all in the component "sdk":
#   include/simwire/*.h, *.hpp      the public headers (nothing of src/)
#   lib/libsimwire.{a,so*}          the library (bin/libsimwire.dll with
#                                   lib/libsimwire.dll.a on Windows)
#   lib/cmake/simwire/              simwireConfig.cmake, its version file and
#                                   the imported target simwire::simwire
#   lib/pkgconfig/simwire.pc
# The Python wheel installs only the component "python" (pyproject.toml).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(SIMWIRE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/simwire)

install(TARGETS simwire EXPORT simwireTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT sdk
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT sdk NAMELINK_COMPONENT sdk
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT sdk)
install(DIRECTORY ${SIMWIRE_PUBLIC_INCLUDE_DIR}/simwire ${SIMWIRE_PUBLIC_GENERATED_DIR}/simwire
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT sdk
  FILES_MATCHING PATTERN "*.h" PATTERN "*.hpp")

install(EXPORT simwireTargets NAMESPACE simwire:: DESTINATION ${SIMWIRE_CMAKE_DIR} COMPONENT sdk)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/simwireConfig.cmake.in
  ${PROJECT_BINARY_DIR}/package/simwireConfig.cmake
  INSTALL_DESTINATION ${SIMWIRE_CMAKE_DIR})
# While the major version is 0 every minor version may break the interface.
if(PROJECT_VERSION_MAJOR EQUAL 0)
  set(SIMWIRE_COMPATIBILITY SameMinorVersion)
else()
  set(SIMWIRE_COMPATIBILITY SameMajorVersion)
endif()
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/simwireConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY ${SIMWIRE_COMPATIBILITY})
install(FILES ${PROJECT_BINARY_DIR}/package/simwireConfig.cmake
              ${PROJECT_BINARY_DIR}/package/simwireConfigVersion.cmake
  DESTINATION ${SIMWIRE_CMAKE_DIR} COMPONENT sdk)

# simwire.pc finds the prefix from its own place (${pcfiledir}), so an install
# that is moved elsewhere still works. A static library lists what it needs
# from the system and the C++ runtime in Libs itself, not in Libs.private: the
# install holds no shared library that would carry them, and a C program's
# link (`cc prog.c $(pkg-config --libs simwire)`) fails without them.
set(SIMWIRE_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH SIMWIRE_PC_TO_PREFIX /prefix/${SIMWIRE_PC_DIR} /prefix)
string(REGEX REPLACE "/$" "" SIMWIRE_PC_TO_PREFIX "${SIMWIRE_PC_TO_PREFIX}")
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(SIMWIRE_PC_LIBDIR ${CMAKE_INSTALL_LIBDIR})
else()
  set(SIMWIRE_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(SIMWIRE_PC_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR})
else()
  set(SIMWIRE_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
set(SIMWIRE_PC_CFLAGS "")
set(SIMWIRE_PC_LIBS "")
set(SIMWIRE_PC_LIBS_PRIVATE "")
if(NOT SIMWIRE_SHARED)
  set(SIMWIRE_PC_CFLAGS " -DSIMWIRE_STATIC")
  foreach(library ${SIMWIRE_SYSTEM_LIBRARIES} ${SIMWIRE_RUNTIME_LIBRARIES})
    string(APPEND SIMWIRE_PC_LIBS " -l${library}")
  endforeach()
  if(NOT WIN32)
    string(APPEND SIMWIRE_PC_LIBS " -pthread")
  endif()
elseif(NOT WIN32)
  set(SIMWIRE_PC_LIBS_PRIVATE "-pthread")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/simwire.pc.in ${PROJECT_BINARY_DIR}/package/simwire.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/package/simwire.pc DESTINATION ${SIMWIRE_PC_DIR} COMPONENT sdk)
