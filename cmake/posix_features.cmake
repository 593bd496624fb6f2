# What the system headers offer where macOS and FreeBSD differ from Linux,
# checked once here into simwire/posix_features.h (in the generated folder),
# which the portable backend and the tests' system helper include:
#
#   SIMWIRE_HAVE_SOCK_CLOEXEC   socket type flags SOCK_CLOEXEC, SOCK_NONBLOCK
#                               (Linux, FreeBSD; macOS: fcntl afterwards)
#   SIMWIRE_HAVE_ACCEPT4        accept4 (Linux, FreeBSD; macOS: accept, fcntl)
#   SIMWIRE_HAVE_PIPE2          pipe2 (Linux, FreeBSD; macOS: pipe, fcntl)
#   SIMWIRE_HAVE_MSG_NOSIGNAL   send flag MSG_NOSIGNAL (Linux, FreeBSD)
#   SIMWIRE_HAVE_SO_NOSIGPIPE   socket option SO_NOSIGPIPE (macOS, FreeBSD)
#   SIMWIRE_SUN_PATH_SIZE       bytes of sockaddr_un's sun_path (108 on
#                               Linux, 104 on macOS and FreeBSD)
#
# SIMWIRE_FORCE_BSD_BRANCHES sets each as macOS has it (SO_NOSIGPIPE as this
# system has it: Linux has no such option, so the send then takes the branch
# that holds SIGPIPE blocked), so that the code those systems run is run on
# Linux too.
include(CheckCXXSymbolExists)
include(CheckTypeSize)

check_cxx_symbol_exists(SOCK_CLOEXEC sys/socket.h SIMWIRE_CHECK_SOCK_CLOEXEC)
check_cxx_symbol_exists(SOCK_NONBLOCK sys/socket.h SIMWIRE_CHECK_SOCK_NONBLOCK)
check_cxx_symbol_exists(accept4 sys/socket.h SIMWIRE_CHECK_ACCEPT4)
check_cxx_symbol_exists(pipe2 "fcntl.h;unistd.h" SIMWIRE_CHECK_PIPE2)
check_cxx_symbol_exists(MSG_NOSIGNAL sys/socket.h SIMWIRE_CHECK_MSG_NOSIGNAL)
check_cxx_symbol_exists(SO_NOSIGPIPE sys/socket.h SIMWIRE_CHECK_SO_NOSIGPIPE)
set(CMAKE_EXTRA_INCLUDE_FILES sys/un.h)
set(CMAKE_REQUIRED_QUIET ON)
check_type_size("((struct sockaddr_un*)0)->sun_path" SIMWIRE_CHECK_SUN_PATH LANGUAGE CXX)
unset(CMAKE_EXTRA_INCLUDE_FILES)
unset(CMAKE_REQUIRED_QUIET)
if(NOT SIMWIRE_CHECK_SUN_PATH)
  message(FATAL_ERROR "the size of sockaddr_un's sun_path could not be found")
endif()

foreach(feature SOCK_CLOEXEC ACCEPT4 PIPE2 MSG_NOSIGNAL SO_NOSIGPIPE)
  if(SIMWIRE_CHECK_${feature})
    set(SIMWIRE_HAVE_${feature} 1)
  else()
    set(SIMWIRE_HAVE_${feature} 0)
  endif()
endforeach()
if(NOT SIMWIRE_CHECK_SOCK_NONBLOCK)
  set(SIMWIRE_HAVE_SOCK_CLOEXEC 0)
endif()
set(SIMWIRE_SUN_PATH_SIZE ${SIMWIRE_CHECK_SUN_PATH})

if(SIMWIRE_FORCE_BSD_BRANCHES)
  foreach(feature SOCK_CLOEXEC ACCEPT4 PIPE2 MSG_NOSIGNAL)
    set(SIMWIRE_HAVE_${feature} 0)
  endforeach()
  # A shorter path than the system takes is still one it takes.
  if(SIMWIRE_SUN_PATH_SIZE GREATER 104)
    set(SIMWIRE_SUN_PATH_SIZE 104)
  endif()
  set(SIMWIRE_FORCED_BSD_BRANCHES 1)
  set(forced " (forced to macOS's)")
else()
  set(SIMWIRE_FORCED_BSD_BRANCHES 0)
  set(forced "")
endif()
message(STATUS "simwire: system branches: SOCK_CLOEXEC=${SIMWIRE_HAVE_SOCK_CLOEXEC} "
               "accept4=${SIMWIRE_HAVE_ACCEPT4} pipe2=${SIMWIRE_HAVE_PIPE2} "
               "MSG_NOSIGNAL=${SIMWIRE_HAVE_MSG_NOSIGNAL} SO_NOSIGPIPE=${SIMWIRE_HAVE_SO_NOSIGPIPE} "
               "sun_path=${SIMWIRE_SUN_PATH_SIZE}${forced}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/posix_features.h.in
               ${SIMWIRE_GENERATED_DIR}/simwire/posix_features.h @ONLY)
