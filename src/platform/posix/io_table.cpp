/*
 * Handle numbers map to shared objects under the table's own mutex, which each method releases
 * before returning, so callers lock an object without holding up the table.
 */
#include "platform/posix/io_table.h"

#include <errno.h>
#include <unistd.h>

#include <new>

#include "platform/posix/last_error.h"

namespace simwire::platform::posix {

IoHandle IoTable::add(int fd, IoKind kind) {
    const uint64_t id = next_id_.fetch_add(1);
    try {
        // Destroying an IoObject does not close its descriptor, so the catch block has to.
        auto object = std::make_shared<IoObject>(id, fd, kind);
        std::lock_guard<std::mutex> guard(mutex_);
        table_.emplace(id, std::move(object));
    } catch (const std::bad_alloc&) {
        ::close(fd);
        fail(ENOMEM);
        return kInvalidIoHandle;
    }
    return id;
}

std::shared_ptr<IoObject> IoTable::find(IoHandle handle) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto found = table_.find(handle);
    return found == table_.end() ? nullptr : found->second;
}

std::shared_ptr<IoObject> IoTable::remove(IoHandle handle) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto found = table_.find(handle);
    if (found == table_.end())
        return nullptr;
    // The table's reference moves to the caller, who still has to close the descriptor.
    std::shared_ptr<IoObject> object = std::move(found->second);
    table_.erase(found);
    return object;
}

} // namespace simwire::platform::posix
