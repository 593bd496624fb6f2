// The handles: ids into a table of shared I/O objects. Ids are never reused,
// and whoever looks a handle up holds the object alive, so a close on another
// thread can never free an object under its user.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/platform.h"
#include "platform/posix/io_operations.h"

namespace simwire::platform::posix {

class IoTable {
public:
    // Takes the descriptor; closes it when there is no memory for it.
    IoHandle add(int fd, IoKind kind);
    std::shared_ptr<IoObject> find(IoHandle handle);
    // Takes the object out of the table: its handle is unknown from now on.
    std::shared_ptr<IoObject> remove(IoHandle handle);

private:
    // Handles start at 1: the poller uses 0 for its own wake-up.
    std::atomic<uint64_t> next_id_{1};
    std::mutex mutex_;
    std::unordered_map<uint64_t, std::shared_ptr<IoObject>> table_;
};

} // namespace simwire::platform::posix
