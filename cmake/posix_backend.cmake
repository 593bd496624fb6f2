# The POSIX backend's system pieces, chosen once here from what the system
# has: `linux` (epoll, eventfd, the close-on-exec and no-signal flags of
# socket and send) or `portable` (poll, a self-pipe, fcntl, SO_NOSIGPIPE or a
# blocked SIGPIPE), which builds on any POSIX system. SIMWIRE_PORTABLE_BACKEND
# forces the portable one, so that it is built and tested on Linux too.
# SIMWIRE_ALSO_PORTABLE builds the portable one beside the Linux one, with the
# C++ tests and the benchmark linked against each (NAME_portable): the test
# programs are compiled once for both, which costs a fraction of a second
# build tree.
# Sets SIMWIRE_POSIX_BACKEND, SIMWIRE_POSIX_BACKEND_SOURCES and
# SIMWIRE_PORTABLE_BACKEND_SOURCES; clears SIMWIRE_ALSO_PORTABLE where the
# chosen backend is the portable one already.
option(SIMWIRE_PORTABLE_BACKEND
       "Use the portable POSIX backend (poll, a self-pipe) even where epoll and eventfd exist" OFF)
option(SIMWIRE_ALSO_PORTABLE
       "Also build the portable POSIX backend beside the Linux one, with the C++ tests against each"
       OFF)
option(SIMWIRE_FORCE_BSD_BRANCHES
       "Take every branch that macOS and FreeBSD take where their system headers differ from Linux's (with the portable backend), so that those branches run here"
       OFF)
if(SIMWIRE_FORCE_BSD_BRANCHES)
  set(SIMWIRE_PORTABLE_BACKEND ON)
endif()

include(CheckCXXSymbolExists)
include(cmake/posix_features.cmake)
if(SIMWIRE_PORTABLE_BACKEND)
  set(SIMWIRE_POSIX_BACKEND portable)
else()
  check_cxx_symbol_exists(epoll_create1 sys/epoll.h SIMWIRE_HAVE_EPOLL_CREATE1)
  check_cxx_symbol_exists(eventfd sys/eventfd.h SIMWIRE_HAVE_EVENTFD)
  check_cxx_symbol_exists(SOCK_CLOEXEC sys/socket.h SIMWIRE_HAVE_SOCK_CLOEXEC)
  check_cxx_symbol_exists(MSG_NOSIGNAL sys/socket.h SIMWIRE_HAVE_MSG_NOSIGNAL)
  check_cxx_symbol_exists(dladdr1 "dlfcn.h;link.h" SIMWIRE_HAVE_DLADDR1)
  if(SIMWIRE_HAVE_EPOLL_CREATE1 AND SIMWIRE_HAVE_EVENTFD AND SIMWIRE_HAVE_SOCK_CLOEXEC
     AND SIMWIRE_HAVE_MSG_NOSIGNAL AND SIMWIRE_HAVE_DLADDR1)
    set(SIMWIRE_POSIX_BACKEND linux)
  else()
    set(SIMWIRE_POSIX_BACKEND portable)
  endif()
endif()
message(STATUS "simwire: POSIX backend: ${SIMWIRE_POSIX_BACKEND}")

set(SIMWIRE_PORTABLE_BACKEND_SOURCES
    src/platform/posix/portable/module_pin.cpp
    src/platform/posix/portable/poll_set.cpp
    src/platform/posix/portable/socket_setup.cpp
    src/platform/posix/portable/wake_channel.cpp)
if(SIMWIRE_POSIX_BACKEND STREQUAL "linux")
  set(SIMWIRE_POSIX_BACKEND_SOURCES
      src/platform/posix/linux/epoll_set.cpp
      src/platform/posix/linux/module_pin.cpp
      src/platform/posix/linux/socket_setup.cpp
      src/platform/posix/linux/wake_channel.cpp)
else()
  set(SIMWIRE_POSIX_BACKEND_SOURCES ${SIMWIRE_PORTABLE_BACKEND_SOURCES})
  set(SIMWIRE_ALSO_PORTABLE OFF)
endif()
