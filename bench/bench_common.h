// What the benchmarks share: the clock, resident memory, and the reference
// loop that every receive figure is set beside.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "protocol/wire.h"

namespace simwire::bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Resident memory of this process in KiB.
inline long resident_kib() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// The reference: a plain blocking read loop that cuts whole messages of at
// least `smallest` bytes out of the stream socket `fd` and hands each one's
// start to `visit`, until `messages` were cut or the stream ends. Returns how
// many were cut.
template <typename Visit>
std::uint64_t read_and_cut(int fd, std::uint64_t messages, std::uint32_t smallest, Visit&& visit) {
    std::vector<std::uint8_t> buffer(256 * 1024);
    std::size_t have = 0, at = 0;
    std::uint64_t taken = 0;
    while (taken < messages) {
        if (at > 0) {
            std::memmove(buffer.data(), buffer.data() + at, have - at);
            have -= at;
            at = 0;
        }
        const ssize_t n = recv(fd, buffer.data() + have, buffer.size() - have, 0);
        if (n <= 0)
            break;
        have += static_cast<std::size_t>(n);
        while (have - at >= 4) {
            const std::uint32_t length = wire::get_u32(buffer.data() + at);
            if (length < smallest || length > have - at)
                break;
            visit(buffer.data() + at);
            at += length;
            ++taken;
        }
    }
    return taken;
}

} // namespace simwire::bench
