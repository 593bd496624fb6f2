// What the C handles stand for.
#pragma once

#include <atomic>

#include "handles.h"
#include "simwire/simwire.h"
#include "simwire/simwire.hpp"

namespace simwire::capi {

struct ClientObject {
    explicit ClientObject(simwire::Client c) : client(std::move(c)) {}
    simwire::Client client;
    // Set by simwire_client_interrupt, so that a receive which comes back
    // empty can tell an interrupt from a time-out.
    std::atomic<bool> interrupted{false};
};

struct ItemObject {
    explicit ItemObject(simwire::Item i) : item(std::move(i)) {}
    simwire::Item item;
};

template <>
struct HandleOf<simwire_client> {
    using Object = ClientObject;
    static constexpr HandleKind kind = HandleKind::Client;
};
template <>
struct HandleOf<simwire_data_set> {
    using Object = simwire::DataSet;
    static constexpr HandleKind kind = HandleKind::DataSet;
};
template <>
struct HandleOf<simwire_request> {
    using Object = simwire::Request;
    static constexpr HandleKind kind = HandleKind::Request;
};
template <>
struct HandleOf<simwire_subscription> {
    using Object = simwire::Subscription;
    static constexpr HandleKind kind = HandleKind::Subscription;
};
template <>
struct HandleOf<simwire_item> {
    using Object = ItemObject;
    static constexpr HandleKind kind = HandleKind::Item;
};

} // namespace simwire::capi
