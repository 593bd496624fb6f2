// The poller: the readiness set of every bound descriptor, which the
// completion pool's threads wait on. Each descriptor is watched one-shot, and
// only for the directions that have an operation pending: an idle or
// half-dead socket can never make a thread spin, and one readiness goes to
// one thread.
#pragma once

#include <cstdint>

#include "platform/posix/completion.h"
#include "platform/posix/io_operations.h"
#include "platform/posix/io_table.h"
#include "platform/posix/readiness_set.h"

namespace simwire::platform::posix {

class Poller {
public:
    // The most operations that one wait can finish: a read and a write.
    static constexpr int kMostCompletions = 2;

    explicit Poller(IoTable& table) : table_(table) {}

    // 0 when the readiness set was made, else the errno that stopped it.
    uint32_t start_error() const { return set_.start_error(); }

    // The object joins the set, disarmed: its first operation arms it. Under
    // the object's lock. 0 or the errno.
    int add(IoObject& object);
    // Arms the descriptor for the directions that have an operation pending;
    // with none it stays disarmed. Under the object's lock. 0 or the errno.
    int arm(IoObject& object);
    // The object leaves the set. Under the object's lock, before its
    // descriptor is closed.
    void remove(IoObject& object);

    // Waits until one descriptor is ready, or a wake-up comes, and carries on
    // what the readiness allows. Gives the number of operations that
    // finished, written to `out`; 0 after a wake-up.
    int wait(Completion out[kMostCompletions]);
    // Ends one wait (of any thread), present or next.
    void wake() { set_.wake(); }
    // True when readiness or a wake-up is there for a wait to take.
    bool has_ready() { return set_.has_ready(); }

private:
    int service(IoObject& object, const Readiness& readiness, Completion out[kMostCompletions]);

    IoTable& table_;
    ReadinessSet set_;
};

} // namespace simwire::platform::posix
