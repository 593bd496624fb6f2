#include "handles.h"

namespace simwire::capi {

namespace {
// Tokens step by this much from a start that no allocator hands out, so a
// token looks like no object's address and a small integer is never one.
constexpr std::uintptr_t kFirstToken = 0x51A0000;
constexpr std::uintptr_t kTokenStep = 16;
} // namespace

std::uintptr_t HandleTable::add(HandleKind kind, std::shared_ptr<void> object) {
    std::lock_guard<std::mutex> lock(mutex_);
    next_ = next_ == 0 ? kFirstToken : next_ + kTokenStep;
    entries_.emplace(next_, Entry{kind, std::move(object)});
    return next_;
}

std::shared_ptr<void> HandleTable::find(std::uintptr_t token, HandleKind kind) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = entries_.find(token);
    if (found == entries_.end() || found->second.kind != kind)
        return nullptr;
    return found->second.object;
}

std::shared_ptr<void> HandleTable::remove(std::uintptr_t token, HandleKind kind) {
    std::shared_ptr<void> object;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = entries_.find(token);
        if (found == entries_.end() || found->second.kind != kind)
            return nullptr;
        object = std::move(found->second.object);
        entries_.erase(found);
    }
    // The caller drops the last reference outside the lock: a client's
    // destructor closes its connection, which may take a moment.
    return object;
}

HandleTable& handles() {
    // Never destroyed: a thread that frees a handle while the process exits
    // finds the table still there.
    static HandleTable* table = new HandleTable();
    return *table;
}

} // namespace simwire::capi
