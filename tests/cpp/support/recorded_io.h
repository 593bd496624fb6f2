// Overlapped I/O as the platform tests drive it: operations whose completions
// are recorded (status, bytes, the thread that ran the routine), started the
// way the client starts them for the handle's kind.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "support/peer.h"

namespace simwire::test {

struct Completed {
    uint32_t status;
    uint32_t bytes;
    std::thread::id thread;
    uintptr_t internal;
    uintptr_t internal_high;
};

// Opens once; whoever waits on it is let through from then on.
class Latch {
public:
    void open() {
        std::lock_guard<std::mutex> guard(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    bool wait(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [this] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

// One operation's block. The Overlapped comes first, as in the client: the
// routine finds the rest through it.
struct Operation {
    platform::Overlapped overlapped{};
    // The words a socket call fills, kept as long as the operation.
    platform::IoBuffer socket_buffer{};
    uint32_t transferred = 0;
    uint32_t flags = 0;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Completed> completions;
    Latch* opens = nullptr;      // opened by this operation's completion
    Latch* waits_for = nullptr;  // its completion routine blocks until this opens
    bool waited_through = false; // what that wait gave

    bool wait_for_completions(size_t count, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return completions.size() >= count; });
    }
    std::vector<Completed> taken() {
        std::lock_guard<std::mutex> guard(mutex);
        return completions;
    }
    Completed only() {
        EXPECT_TRUE(wait_for_completions(1, std::chrono::seconds(10)));
        std::vector<Completed> all = taken();
        EXPECT_EQ(all.size(), 1u);
        return all.empty() ? Completed{} : all.front();
    }
};

// The completion routine that the tests bind: it records into the Operation
// whose Overlapped completed.
void record_completion(uint32_t status, uint32_t bytes, platform::Overlapped* overlapped);

// Reads into `buffer` or writes `data` on `handle`, by the pipe or socket call
// as `transport` has it; 0 when started, else the error.
uint32_t start_read(Transport transport, platform::IoHandle handle, Operation& op, void* buffer,
                    uint32_t length);
uint32_t start_write(Transport transport, platform::IoHandle handle, Operation& op,
                     const void* data, uint32_t length);
void close_handle(Transport transport, platform::IoHandle handle);

// `size` bytes of a pattern that does not repeat within a short distance.
std::vector<uint8_t> pattern(size_t size);

} // namespace simwire::test
