// What the tests ask of a POSIX system beyond the platform layer (their own
// sockets, the process's descriptors and threads), written once over the
// branches that the configure checks chose (simwire/posix_features.h), so
// that the same test programs build and run on Linux, macOS and FreeBSD.
#pragma once

#ifndef _WIN32

#include <vector>

namespace simwire::test::posix_system {

// The sockets below are blocking, unlike the platform's, and ready for its
// send_without_signal (platform/posix/socket_setup.h), which a test peer
// sends with so that it outlives the client it talks to.

// A socket that is closed on exec; -1 with errno on failure.
int open_socket(int family, int type, int protocol);
// The next connection of `listener`, closed on exec; -1 with errno on failure.
int accept_connection(int listener);
// Two connected Unix-domain stream sockets, closed on exec.
bool socket_pair(int ends[2]);

// The descriptors this process holds open: their numbers, and how many.
std::vector<int> open_descriptor_numbers();
int open_descriptors();
// The threads this process runs; -1 where the system does not tell.
int thread_count();

} // namespace simwire::test::posix_system

#endif // _WIN32
