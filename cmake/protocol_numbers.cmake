# The protocol's sizes and offsets for the Python package, read from the C++
# records (their one home) rather than written a second time: the numbers are
# compiled into an object file as text (cmake/protocol_numbers.cpp), read back
# here and compared with python/simwire/_protocol_numbers.py, which
# python/simwire/protocol_tables.py imports. That copy is kept in the tree so
# that the pure-Python parts (the stand-in above all) run from a clone with no
# compiler; every build checks it against the records and stops when they part.
set(SIMWIRE_NUMBERS_DIR ${PROJECT_BINARY_DIR}/protocol_numbers)
# A static library: nothing is linked, so no runtime is needed.
set(SIMWIRE_SAVED_TRY_TYPE "${CMAKE_TRY_COMPILE_TARGET_TYPE}")
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
try_compile(SIMWIRE_NUMBERS_COMPILED ${SIMWIRE_NUMBERS_DIR}
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/protocol_numbers.cpp
  CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${PROJECT_SOURCE_DIR}/src"
  CXX_STANDARD 17
  OUTPUT_VARIABLE SIMWIRE_NUMBERS_OUTPUT
  COPY_FILE ${SIMWIRE_NUMBERS_DIR}/numbers.bin)
set(CMAKE_TRY_COMPILE_TARGET_TYPE "${SIMWIRE_SAVED_TRY_TYPE}")
if(NOT SIMWIRE_NUMBERS_COMPILED)
  message(FATAL_ERROR "cmake/protocol_numbers.cpp does not compile:\n${SIMWIRE_NUMBERS_OUTPUT}")
endif()
file(STRINGS ${SIMWIRE_NUMBERS_DIR}/numbers.bin SIMWIRE_NUMBER_LINES
     REGEX "SIMWIRE_NUMBER:[A-Z0-9_]+=[0-9]+")
set(SIMWIRE_PROTOCOL_NUMBERS "")
foreach(line ${SIMWIRE_NUMBER_LINES})
  string(REGEX MATCH "SIMWIRE_NUMBER:([A-Z0-9_]+)=([0-9]+)" matched "${line}")
  math(EXPR value "${CMAKE_MATCH_2}")
  string(APPEND SIMWIRE_PROTOCOL_NUMBERS "${CMAKE_MATCH_1} = ${value}\n")
endforeach()
# configure_file ends the template's last line itself.
string(REGEX REPLACE "\n$" "" SIMWIRE_PROTOCOL_NUMBERS "${SIMWIRE_PROTOCOL_NUMBERS}")
if(NOT SIMWIRE_PROTOCOL_NUMBERS MATCHES "MAX_MESSAGE_SIZE = [0-9]+")
  message(FATAL_ERROR "no protocol numbers were found in the compiled table")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/protocol_numbers.py.in
               ${SIMWIRE_GENERATED_DIR}/simwire/_protocol_numbers.py @ONLY)
file(READ ${SIMWIRE_GENERATED_DIR}/simwire/_protocol_numbers.py SIMWIRE_NUMBERS_BUILT)
file(READ ${PROJECT_SOURCE_DIR}/python/simwire/_protocol_numbers.py SIMWIRE_NUMBERS_KEPT)
if(NOT SIMWIRE_NUMBERS_BUILT STREQUAL SIMWIRE_NUMBERS_KEPT)
  message(FATAL_ERROR "python/simwire/_protocol_numbers.py no longer matches the C++ records; "
                      "copy ${SIMWIRE_GENERATED_DIR}/simwire/_protocol_numbers.py over it")
endif()
