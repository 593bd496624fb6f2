// The set of descriptors that the completion pool's threads wait on, over
// whatever the system offers for it: epoll where it exists (linux/), poll(2)
// everywhere else (portable/). Each descriptor is watched one-shot: once a
// wait reports it, it is watched for nothing until it is watched again, so
// one readiness goes to one thread and an idle socket never wakes anybody.
//
// Several threads may wait at once; the set hands each readiness to exactly
// one of them.
#pragma once

#include <cstdint>
#include <memory>

namespace simwire::platform::posix {

// What a descriptor is to be watched for.
struct Interest {
    bool read = false;
    bool write = false;

    bool any() const { return read || write; }
};

// What a wait found on one descriptor.
struct Readiness {
    uint64_t id = 0;
    bool readable = false;
    bool writable = false;
    bool broken = false; // an error or hang-up: whatever is pending will fail or end
};

class ReadinessSet {
public:
    ReadinessSet();
    ~ReadinessSet();
    ReadinessSet(const ReadinessSet&) = delete;
    ReadinessSet& operator=(const ReadinessSet&) = delete;

    // 0 when the set was made, else the errno that stopped it.
    uint32_t start_error() const;

    // `fd` joins the set under `id` (never 0), watched for nothing yet.
    // 0 or the errno.
    int add(int fd, uint64_t id);
    // Watches `fd` once for `interest`; with none it stops watching it.
    // 0 or the errno.
    int watch(int fd, uint64_t id, Interest interest);
    // `fd` leaves the set. Called before it is closed: no wait holds on to it
    // afterwards, so the close takes effect at once.
    void remove(int fd, uint64_t id);

    // Waits until a watched descriptor is ready (true, with what it is ready
    // for) or a wake-up comes (false).
    bool wait(Readiness* out);
    // Ends one wait, present or next: wake-ups count, each ends one wait.
    void wake();
    // True when readiness or a wake-up is there for a wait to take.
    bool has_ready();

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace simwire::platform::posix
