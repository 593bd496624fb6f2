# The layers of the C++ library and what each may include. Every layer is a
# folder of src/; a target sees a staged include folder of its own in the build
# tree, which holds only its layer's folder and those below, so an include
# that reaches upward names a file the compiler cannot find.
#
#   status                  the result and status codes (below everything)
#   protocol, platform      the wire records and encoders; the system services
#                           (neither sees the other)
#   client                  the client object and its operations
#   sdk                     the public C++ API's implementation (include/simwire/)
#   module                  the Python bindings
#
# The staged folder links to the source folders (a copy of their headers where
# the host cannot make links, refreshed at each configure).

# simwire_stage_layers(TARGET SCOPE STAGE folder...): makes
# build/layers/STAGE/ with the named folders of src/ and adds it to TARGET's
# include path with SCOPE (PRIVATE, PUBLIC or INTERFACE).
function(simwire_stage_layers target scope stage)
  set(stage_dir ${PROJECT_BINARY_DIR}/layers/${stage})
  file(MAKE_DIRECTORY ${stage_dir})
  foreach(folder ${ARGN})
    set(source ${PROJECT_SOURCE_DIR}/src/${folder})
    set(staged ${stage_dir}/${folder})
    if(NOT IS_SYMLINK ${staged})
      file(REMOVE_RECURSE ${staged})
      file(CREATE_LINK ${source} ${staged} RESULT linked SYMBOLIC)
      if(NOT linked EQUAL 0)
        file(GLOB_RECURSE headers RELATIVE ${source} CONFIGURE_DEPENDS ${source}/*.h)
        foreach(header ${headers})
          configure_file(${source}/${header} ${staged}/${header} COPYONLY)
        endforeach()
      endif()
    endif()
  endforeach()
  target_include_directories(${target} ${scope} ${stage_dir})
endfunction()

# simwire_check_headers(TARGET FOLDER [EXCLUDE subfolder...]): compiles every
# header of src/FOLDER on its own with TARGET's include path, so that a header
# which reaches upward fails the build even when no source of its layer
# includes it (in builds with the tests).
function(simwire_check_headers target folder)
  # A check for the library's developers: built with the tests, left out of
  # a build that only packages the library or a Python wheel.
  if(NOT SIMWIRE_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(CHECK "" "" "EXCLUDE" ${ARGN})
  file(GLOB_RECURSE headers RELATIVE ${PROJECT_SOURCE_DIR}/src CONFIGURE_DEPENDS
       ${PROJECT_SOURCE_DIR}/src/${folder}/*.h)
  set(sources)
  foreach(header ${headers})
    set(skip OFF)
    foreach(excluded ${CHECK_EXCLUDE})
      if(header MATCHES "^${folder}/${excluded}/")
        set(skip ON)
      endif()
    endforeach()
    if(skip)
      continue()
    endif()
    string(MAKE_C_IDENTIFIER ${header} name)
    set(source ${PROJECT_BINARY_DIR}/layers/header_checks/${name}.cpp)
    if(NOT EXISTS ${source})
      file(WRITE ${source} "#include \"${header}\"\n")
    endif()
    list(APPEND sources ${source})
  endforeach()
  add_library(${target}_header_check OBJECT ${sources})
  target_link_libraries(${target}_header_check PRIVATE ${target})
endfunction()
