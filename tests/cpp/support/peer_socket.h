// The socket half of the test peer, written once for both systems: TCP on
// the loopback everywhere, and on POSIX the pipe too (a Unix-domain socket).
// Every step that could block has a time-out, so a client that misbehaves
// fails a test instead of hanging it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#ifdef _WIN32
#include "support/windows_system.h"
#else
#include <sys/socket.h>
#endif

#include "support/peer.h"

namespace simwire::test::peer_socket {

#ifdef _WIN32
using Socket = SOCKET;
using AddressLength = int;
constexpr Socket kNoSocket = INVALID_SOCKET;
#else
using Socket = int;
using AddressLength = socklen_t;
constexpr Socket kNoSocket = -1;
#endif

// 127.0.0.1 or ::1 at `port` (0: the system picks one when it is bound).
AddressLength loopback_address(bool ipv6, uint16_t port, sockaddr_storage* address);

// A TCP listener on the loopback; kNoSocket when it cannot be made, else
// `*port` is the port the system picked.
Socket listen_loopback(bool ipv6, int backlog, uint16_t* port);

// A TCP client connected to the loopback `port`; `send_buffer_bytes` above 0
// shrinks its send buffer. kNoSocket on failure.
Socket connect_loopback(bool ipv6, uint16_t port, int send_buffer_bytes);

// Milliseconds left until `deadline`; 0 once it has passed.
uint32_t remaining_ms(std::chrono::steady_clock::time_point deadline);

// Readable (or, with `write`, writable) within the time.
bool wait_ready(Socket socket, bool write, uint32_t timeout_ms);

void set_non_blocking(Socket socket);
void close(Socket& socket);

// Sends all of `data` within the time, waiting while the socket is full.
bool send_all(Socket socket, const void* data, size_t size, uint32_t timeout_ms);
// One receive of at most `size` bytes into `data`, waiting up to the time for
// the first of them; `*got` is how many came.
Received receive_some(Socket socket, void* data, size_t size, uint32_t timeout_ms, size_t* got);
// An orderly close: no more sending, then whatever the client sent is read
// and dropped (unread bytes would turn the close into a reset), then closed.
void close_orderly(Socket& socket);
// An abortive close: a linger of 0 makes the close a reset.
void close_abortive(Socket& socket);

} // namespace simwire::test::peer_socket

namespace simwire::test {

// Provided by each system's peer file for make_connected_pair: a pipe pair,
// and the platform's handle for a connected client socket.
ConnectedPair make_connected_pipe_pair(int send_buffer_bytes);
platform::IoHandle adopt_client_socket(peer_socket::Socket socket);

} // namespace simwire::test
