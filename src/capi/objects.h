// What the C handles stand for.
#pragma once

#include <atomic>

#include "errors.h"
#include "handles.h"
#include "simwire/simwire.h"
#include "simwire/simwire.hpp"

namespace simwire::capi {

// Wraps the C++ client for the handle table. It is not the simwire::ClientObject of the client
// code, which lives one namespace up.
struct ClientObject {
    explicit ClientObject(simwire::Client c) : client(std::move(c)) {}
    simwire::Client client;
};

// The item can be replaced in place: simwire_client_poll passes a whole batch through one
// ItemObject.
struct ItemObject {
    explicit ItemObject(simwire::Item i) : item(std::move(i)) {}
    simwire::Item item;
};

// Each specialisation needs a kind of its own. The table stores void pointers and the cast back
// relies on the kind alone, so two handle types sharing one would reach the wrong Object.
template <>
struct HandleOf<simwire_client> {
    using Object = ClientObject;
    static constexpr HandleKind kind = HandleKind::Client;
    // The word for this handle that live() puts into BadHandle.
    static constexpr const char* name = "client";
};
template <>
struct HandleOf<simwire_data_set> {
    using Object = simwire::DataSet;
    static constexpr HandleKind kind = HandleKind::DataSet;
    static constexpr const char* name = "data set";
};
template <>
struct HandleOf<simwire_request> {
    using Object = simwire::Request;
    static constexpr HandleKind kind = HandleKind::Request;
    static constexpr const char* name = "request";
};
template <>
struct HandleOf<simwire_subscription> {
    using Object = simwire::Subscription;
    static constexpr HandleKind kind = HandleKind::Subscription;
    static constexpr const char* name = "subscription";
};
template <>
struct HandleOf<simwire_item> {
    using Object = ItemObject;
    static constexpr HandleKind kind = HandleKind::Item;
    static constexpr const char* name = "item";
};

// The live object behind `handle`; BadHandle, naming `function` and the
// handle's kind, when it is NULL, freed or of another kind.
template <typename Handle>
std::shared_ptr<typename HandleOf<Handle>::Object> live(const Handle* handle,
                                                        const char* function) {
    auto object = find_handle(handle);
    if (!object)
        throw BadHandle{function, HandleOf<Handle>::name};
    // Keep this reference for the whole call: it holds the object alive if another thread frees
    // the handle.
    return object;
}

} // namespace simwire::capi
