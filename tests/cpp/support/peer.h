// A small in-process stand-in for the simulator's end of a connection: it
// listens on a named pipe or on TCP loopback, takes one connection at a time
// and moves bytes with time-outs, so that tests can drive the client's
// transport from the other side. Each platform implements it with its own
// kind of pipe (peer_posix.cpp: Unix-domain sockets, peer_win32.cpp: named
// pipes); what they do with sockets is written once in peer_socket.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace simwire::test {

enum class Transport { kPipe, kTcp4, kTcp6 };

const char* transport_name(Transport transport);

// What one receive by the peer gave: bytes (perhaps none yet), nothing within
// the time, or the end of the connection (the client closed or reset it).
enum class Received { kBytes, kTimedOut, kEnded };

// Gives the test a private folder for its named pipes (mode 0700, removed
// again with everything in it) and points the platform at it for as long as
// the object lives. The previous setting comes back afterwards.
class ScopedPipeDir {
public:
    ScopedPipeDir();
    ~ScopedPipeDir();
    ScopedPipeDir(const ScopedPipeDir&) = delete;
    ScopedPipeDir& operator=(const ScopedPipeDir&) = delete;

    // Empty when the folder could not be made.
    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::string previous_;
    bool had_previous_ = false;
};

class TestPeer {
public:
    TestPeer();
    ~TestPeer();
    TestPeer(TestPeer&&) noexcept;
    TestPeer& operator=(TestPeer&&) noexcept;

    // Listening. `name` is what follows \pipe\ (it may hold \); the pipe is
    // made where the platform looks for it now. A backlog of 0 lets a single
    // connection wait, so the next one finds the pipe busy.
    bool listen_pipe(const std::string& name, int backlog = 8);
    // On 127.0.0.1 or ::1, on a port that the system picks.
    bool listen_tcp(bool ipv6, int backlog = 8);
    uint16_t port() const;
    // The path a client opens: \\.\pipe\NAME.
    std::string pipe_path() const;
    void stop_listening();

    // Takes the next waiting connection; a connection taken before is closed.
    bool accept(uint32_t timeout_ms);
    bool connected() const;

    bool send(const void* data, size_t size);
    bool send(const std::vector<uint8_t>& bytes) { return send(bytes.data(), bytes.size()); }
    // In pieces of at most `piece` bytes with a pause after each, so that the
    // client sees them in separate reads.
    bool send_in_pieces(const void* data, size_t size, size_t piece, uint32_t pause_ms);

    // Up to `size` bytes: returns once that many arrived, the client closed or
    // the time ran out, with whatever came.
    std::vector<uint8_t> receive(size_t size, uint32_t timeout_ms);
    // Like receive, but reads at most `chunk` bytes at a time and pauses
    // between reads, so that the client's writes meet back-pressure.
    std::vector<uint8_t> receive_slowly(size_t size, size_t chunk, uint32_t pause_ms,
                                        uint32_t timeout_ms);
    // Waits for the client to close its end, dropping what it still sends;
    // true when it did within the time.
    bool wait_for_close(uint32_t timeout_ms);

    // An orderly close: the client's read sees the end of the stream.
    void close();
    // An abortive close: the client sees its connection reset. A Unix-domain
    // socket has no reset of its own: it resets only when bytes from the
    // client are still unread, so on a pipe let the client write first.
    void reset();

private:
    // The one step each system's peer provides for its connection; receive,
    // receive_slowly and wait_for_close are built on it once (peer.cpp).
    Received receive_some(void* data, size_t size, uint32_t timeout_ms, size_t* got);

    struct Impl;
    friend struct PairMaker;
    std::unique_ptr<Impl> impl_;
};

// A client handle and the peer on the other end of its connection, made
// without the connectors: the handle is connected but not bound yet.
struct ConnectedPair {
    platform::IoHandle handle = platform::kInvalidIoHandle;
    TestPeer peer;
};

// `send_buffer_bytes` shrinks the client's send buffer (0 keeps the system's),
// so that a large write has to be carried on in parts. On failure the handle
// is kInvalidIoHandle.
ConnectedPair make_connected_pair(Transport transport, int send_buffer_bytes = 0);

} // namespace simwire::test
