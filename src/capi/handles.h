// The handles of the C interface. A handle is a token, never an address:
// the library looks every one up in this table before it touches anything,
// so a NULL, freed or foreign handle is refused instead of followed, and no
// token is ever given out twice.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace simwire::capi {

enum class HandleKind : std::uint8_t { Client, DataSet, Request, Subscription, Item };

class HandleTable {
public:
    // Keeps `object` under a new token and returns it.
    std::uintptr_t add(HandleKind kind, std::shared_ptr<void> object);
    // The object under `token` when it is of `kind`; null otherwise. The
    // caller's reference keeps it alive after a concurrent remove.
    std::shared_ptr<void> find(std::uintptr_t token, HandleKind kind) const;
    // Takes the object out of the table; null when there was none of `kind`.
    std::shared_ptr<void> remove(std::uintptr_t token, HandleKind kind);

private:
    struct Entry {
        HandleKind kind;
        std::shared_ptr<void> object;
    };
    mutable std::mutex mutex_;
    std::unordered_map<std::uintptr_t, Entry> entries_;
    std::uintptr_t next_ = 0;
};

// The one table of the process.
HandleTable& handles();

// Typed access: HandleOf<simwire_client> names the C++ object behind a
// simwire_client* and its kind.
template <typename Handle>
struct HandleOf;

template <typename Handle>
std::shared_ptr<typename HandleOf<Handle>::Object> find_handle(const Handle* handle) {
    return std::static_pointer_cast<typename HandleOf<Handle>::Object>(
        handles().find(reinterpret_cast<std::uintptr_t>(handle), HandleOf<Handle>::kind));
}

template <typename Handle>
std::shared_ptr<typename HandleOf<Handle>::Object> remove_handle(Handle* handle) {
    return std::static_pointer_cast<typename HandleOf<Handle>::Object>(
        handles().remove(reinterpret_cast<std::uintptr_t>(handle), HandleOf<Handle>::kind));
}

template <typename Handle>
Handle* add_handle(std::shared_ptr<typename HandleOf<Handle>::Object> object) {
    return reinterpret_cast<Handle*>(handles().add(HandleOf<Handle>::kind, std::move(object)));
}

} // namespace simwire::capi
