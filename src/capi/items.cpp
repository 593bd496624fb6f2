// Receiving, and reading the items: their fields and the decoded values of
// data items, by field index.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "errors.h"
#include "objects.h"

using simwire::capi::add_handle;
using simwire::capi::bad_handle;
using simwire::capi::ClientObject;
using simwire::capi::fail;
using simwire::capi::guarded;
using simwire::capi::ItemObject;
using simwire::capi::live;
using simwire::capi::null_argument;
using simwire::capi::Refusal;
using simwire::capi::remove_handle;
using simwire::capi::required;

namespace {

// The status recorded beside the refusals made here, where no simwire::Error is at hand to supply
// one.
std::int32_t invalid_argument_status() {
    return static_cast<std::int32_t>(simwire::Status::InvalidArgument);
}

const char* item_kind_name(const simwire::Item& item) {
    // Indexed by item.index(), so the names must stand in the order of the alternatives of
    // simwire::Item: index 1 gives "a data item". A new alternative needs its name at the same
    // position.
    static const char* const names[] = {"an opened item",    "a data item", "an event item",
                                        "a refused item",    "a quit item", "a raw item",
                                        "a reconnected item"};
    return names[item.index()];
}

// The item's alternative T; a Refusal naming what was asked for otherwise.
template <typename T>
const T& item_as(const ItemObject& object, const char* function, const char* wanted) {
    // get_if gives null on a mismatch instead of throwing, which leaves room for a message that
    // names both sides, such as "simwire_item_event: the item is a data item, not an event item".
    const T* alternative = std::get_if<T>(&object.item);
    if (!alternative)
        throw Refusal{SIMWIRE_ERROR_WRONG_TYPE,
                      std::string(function) + ": the item is " + item_kind_name(object.item) +
                          ", not " + wanted,
                      invalid_argument_status()};
    // The reference points into `object`, so the caller must hold the shared_ptr from live() for
    // as long as it uses the result.
    return *alternative;
}

// Reads field `index` as T, the library's message on failure: an index past
// the last field is NOT_FOUND, a field of another type WRONG_TYPE.
template <typename T>
simwire_result read_value(const simwire_item* item, size_t index, T* value, const char* function) {
    // Also called from inside another guarded(), by the two text functions. That nests well: a
    // failure is recorded here, and the outer guarded() leaves the record alone when it passes the
    // negative result on.
    return guarded([&]() -> simwire_result {
        // The out-pointer is checked before the handle, so a call with both wrong reports the null
        // argument.
        required(value, function, "value");
        const auto object = live(item, function);
        const simwire::Data& data = item_as<simwire::Data>(*object, function, "a data item");
        try {
            *value = data.values.get<T>(index);
        } catch (const simwire::Error& error) {
            // The cause is worked out only after get() has thrown. With 3 values, index 3 gives
            // NOT_FOUND, while an error at index 1 gives WRONG_TYPE. `*value` keeps what it held,
            // since the assignment never ran.
            const simwire_result which =
                index >= data.values.size() ? SIMWIRE_ERROR_NOT_FOUND : SIMWIRE_ERROR_WRONG_TYPE;
            // Caught here and not left to guarded(), so that the result is one of these two and
            // the message begins with the name of the C function; the library's own code is kept
            // as the status.
            return fail(which, std::string(function) + ": " + error.what(), error.code().value());
        }
        return SIMWIRE_OK;
    });
}

// Thrown through the C++ poll when the C visitor asks to stop: the items
// after it stay queued.
struct StopPolling {};

} // namespace

extern "C" {

// Takes one item and gives the caller a new handle that owns it, to be released with
// simwire_item_free.
simwire_result simwire_client_receive(simwire_client* client, int64_t timeout_ms,
                                      simwire_item** item) {
    return guarded([&]() -> simwire_result {
        required(item, "simwire_client_receive", "item");
        *item = nullptr;
        // `*item` is already null here, so a bad handle, a timeout or an exception leaves the
        // caller with null and not with an old token. The reference held in `object` keeps the
        // client alive through the wait, even if another thread frees its handle meanwhile.
        const auto object = live(client, "simwire_client_receive");
        std::optional<std::chrono::milliseconds> timeout;
        // A negative timeout leaves the optional empty, so no duration is passed on; 0 is passed
        // on as zero milliseconds.
        if (timeout_ms >= 0)
            timeout = std::chrono::milliseconds(timeout_ms);
        simwire::Received received = object->client.receive(timeout);
        // Coming back without an item is returned as a result of its own, not thrown, and creates
        // no handle.
        if (!received)
            return received.interrupted() ? SIMWIRE_INTERRUPTED : SIMWIRE_TIMEOUT;
        *item = add_handle<simwire_item>(std::make_shared<ItemObject>(std::move(*received)));
        return SIMWIRE_OK;
    });
}

// Calls `visit` for each item under one token that is valid only during this call. The visitor
// must not free it: later items of the batch come under the same token, and reading them would
// then be refused as a bad handle.
simwire_result simwire_client_poll(simwire_client* client, simwire_visit visit, void* context,
                                   int64_t timeout_ms, size_t* handled) {
    return guarded([&]() -> simwire_result {
        required(handled, "simwire_client_poll", "handled");
        *handled = 0;
        if (!visit)
            return null_argument("simwire_client_poll", "visit");
        const auto object = live(client, "simwire_client_poll");
        std::optional<std::chrono::milliseconds> timeout;
        if (timeout_ms >= 0)
            timeout = std::chrono::milliseconds(timeout_ms);
        // One handle for the whole batch, each item moved into it in turn.
        const auto lent = std::make_shared<ItemObject>(simwire::Item{});
        // The table and `lent` share the object, so what the lambda stores in `lent->item` is what
        // the visitor's simwire_item_ calls find under the token.
        simwire_item* const token = add_handle<simwire_item>(lent);
        // Takes the token out of the table on each way out, be it a return or an exception from
        // poll(). A visitor that kept the token gets a bad handle afterwards.
        struct Unlend {
            simwire_item* token;
            ~Unlend() { remove_handle(token); }
        } unlend{token};
        // Counted here as well because `polled` is never assigned when StopPolling unwinds through
        // poll().
        std::size_t count = 0;
        // Each item replaces the one before it in `lent`, so pointers that the visitor got from an
        // item, such as a name or a text, end with its visit. A DataView is copied into an item of
        // its own; the other alternatives are moved.
        auto lend = [&](auto& item) {
            if constexpr (std::is_same<std::decay_t<decltype(item)>, simwire::DataView>::value)
                lent->item = item.copy();
            else
                lent->item = std::move(item);
            // Counted before the visit, so the item whose visitor asks to stop is included: a stop
            // at the third item reports 3.
            ++count;
            if (visit(context, token) != 0)
                throw StopPolling{};
        };
        simwire::Polled polled;
        // Only the stop request is caught here. Another exception goes on to guarded(), and
        // `*handled` then stays 0.
        try {
            polled = object->client.poll(lend, timeout);
        } catch (const StopPolling&) {
            *handled = count;
            return SIMWIRE_OK;
        }
        *handled = polled.handled();
        // Timeout and interruption are reported only when nothing was handled. A poll that was
        // interrupted after 2 items returns SIMWIRE_OK with 2.
        if (polled.handled() == 0)
            return polled.interrupted() ? SIMWIRE_INTERRUPTED : SIMWIRE_TIMEOUT;
        return SIMWIRE_OK;
    });
}

// NULL is accepted and does nothing. A second free of the same token is refused, since tokens are
// not given out again. Pointers read from the item end here, unless a call still running on
// another thread holds it a little longer.
simwire_result simwire_item_free(simwire_item* item) {
    return guarded([&]() -> simwire_result {
        if (item && !remove_handle(item))
            return bad_handle("simwire_item_free", "item");
        return SIMWIRE_OK;
    });
}

// Works on an item of any kind, so a caller can ask this first and then choose the matching
// reader. A data item has index 1 and gives 2. The assertion pins only the position of
// Reconnected; two earlier alternatives that changed places would pass it.
simwire_result simwire_item_kind(const simwire_item* item, int32_t* kind) {
    return guarded([&]() -> simwire_result {
        required(kind, "simwire_item_kind", "kind");
        const auto object = live(item, "simwire_item_kind");
        // The kinds follow the alternatives of simwire::Item, from 1.
        static_assert(
            std::is_same<std::variant_alternative_t<SIMWIRE_ITEM_RECONNECTED - 1, simwire::Item>,
                         simwire::Reconnected>::value,
            "simwire_item_kind follows the order of simwire::Item");
        *kind = static_cast<int32_t>(object->item.index()) + SIMWIRE_ITEM_OPENED;
        return SIMWIRE_OK;
    });
}

// The name is lent, not copied: it points into the item and must not be used after the item is
// freed or, inside a poll, after the visit.
simwire_result simwire_item_opened(const simwire_item* item, simwire_opened* opened) {
    return guarded([&]() -> simwire_result {
        required(opened, "simwire_item_opened", "opened");
        const auto object = live(item, "simwire_item_opened");
        const simwire::Opened& in =
            item_as<simwire::Opened>(*object, "simwire_item_opened", "an opened item");
        opened->application_name = in.application_name.c_str();
        opened->application_name_length = in.application_name.size();
        // The version numbers are copied, so they outlive the item.
        for (int i = 0; i < 4; ++i) {
            opened->application_version[i] = in.application_version[i];
            opened->server_version[i] = in.server_version[i];
        }
        return SIMWIRE_OK;
    });
}

simwire_result simwire_item_data(const simwire_item* item, simwire_data* data) {
    return guarded([&]() -> simwire_result {
        required(data, "simwire_item_data", "data");
        const auto object = live(item, "simwire_item_data");
        // The kind is checked before `*data` is written, so a refused call leaves the caller's
        // struct as it was.
        const simwire::Data& in =
            item_as<simwire::Data>(*object, "simwire_item_data", "a data item");
        *data = simwire_data{};
        // An empty request or data set is reported as id 0, and id() is called only on one that is
        // there.
        data->request_id = in.request ? in.request.id() : 0;
        data->data_set_id = in.values.data_set() ? in.values.data_set().id() : 0;
        data->object_id = in.object_id;
        data->entry = in.entry;
        data->count = in.count;
        // The limit for the `index` of the value readers: with 3 fields, 0 to 2 can be read.
        data->field_count = in.values.size();
        data->record_size = in.values.byte_size();
        return SIMWIRE_OK;
    });
}

simwire_result simwire_item_event(const simwire_item* item, simwire_event* event) {
    return guarded([&]() -> simwire_result {
        required(event, "simwire_item_event", "event");
        const auto object = live(item, "simwire_item_event");
        const simwire::Event& in =
            item_as<simwire::Event>(*object, "simwire_item_event", "an event item");
        // 0 when the event carries no subscription.
        event->subscription_id = in.subscription ? in.subscription.id() : 0;
        event->data = in.data;
        // Lent from the item, like the name of an opened item.
        event->name = in.name.c_str();
        event->name_length = in.name.size();
        return SIMWIRE_OK;
    });
}

// Fills in everything but the reason text, which simwire_item_refused_reason gives.
simwire_result simwire_item_refused(const simwire_item* item, simwire_refused* refused) {
    return guarded([&]() -> simwire_result {
        required(refused, "simwire_item_refused", "refused");
        const auto object = live(item, "simwire_item_refused");
        const simwire::Refused& in =
            item_as<simwire::Refused>(*object, "simwire_item_refused", "a refused item");
        *refused = simwire_refused{};
        refused->code = static_cast<uint32_t>(in.code);
        refused->send_id = in.send_id;
        refused->index = in.index;
        // The kind tells which alternative the source holds, even when that object is empty; only
        // the id is then 0. So a caller has to look at source_kind before it reads anything into
        // source_id.
        if (const auto* set = std::get_if<simwire::DataSet>(&in.source)) {
            refused->source_kind = SIMWIRE_SOURCE_DATA_SET;
            refused->source_id = *set ? set->id() : 0;
        } else if (const auto* request = std::get_if<simwire::Request>(&in.source)) {
            refused->source_kind = SIMWIRE_SOURCE_REQUEST;
            refused->source_id = *request ? request->id() : 0;
        } else if (const auto* subscription = std::get_if<simwire::Subscription>(&in.source)) {
            refused->source_kind = SIMWIRE_SOURCE_SUBSCRIPTION;
            refused->source_id = *subscription ? subscription->id() : 0;
        } else {
            // source_id stays 0 from the clearing above.
            refused->source_kind = SIMWIRE_SOURCE_NONE;
        }
        refused->call = in.call.c_str();
        refused->call_length = in.call.size();
        return SIMWIRE_OK;
    });
}

// `length` may be NULL here; `reason` may not. The text belongs to the item.
simwire_result simwire_item_refused_reason(const simwire_item* item, const char** reason,
                                           size_t* length) {
    return guarded([&]() -> simwire_result {
        required(reason, "simwire_item_refused_reason", "reason");
        const auto object = live(item, "simwire_item_refused_reason");
        const simwire::Refused& in =
            item_as<simwire::Refused>(*object, "simwire_item_refused_reason", "a refused item");
        *reason = in.reason.c_str();
        if (length)
            *length = in.reason.size();
        return SIMWIRE_OK;
    });
}

simwire_result simwire_item_raw(const simwire_item* item, simwire_raw* raw) {
    return guarded([&]() -> simwire_result {
        required(raw, "simwire_item_raw", "raw");
        const auto object = live(item, "simwire_item_raw");
        const simwire::Raw& in = item_as<simwire::Raw>(*object, "simwire_item_raw", "a raw item");
        *raw = simwire_raw{};
        raw->kind = in.kind;
        // The bytes stay in the item; `size` tells where they end.
        raw->message = in.message.data();
        raw->size = in.message.size();
        return SIMWIRE_OK;
    });
}

simwire_result simwire_item_reconnected(const simwire_item* item, uint32_t* attempts) {
    return guarded([&]() -> simwire_result {
        required(attempts, "simwire_item_reconnected", "attempts");
        const auto object = live(item, "simwire_item_reconnected");
        const simwire::Reconnected& in = item_as<simwire::Reconnected>(
            *object, "simwire_item_reconnected", "a reconnected item");
        *attempts = in.attempts;
        return SIMWIRE_OK;
    });
}

// The type of `value` selects the T of read_value, so this and the three readers below differ only
// in that type and in the name used in messages.
simwire_result simwire_item_double(const simwire_item* item, size_t index, double* value) {
    return read_value(item, index, value, "simwire_item_double");
}

simwire_result simwire_item_float(const simwire_item* item, size_t index, float* value) {
    return read_value(item, index, value, "simwire_item_float");
}

simwire_result simwire_item_int32(const simwire_item* item, size_t index, int32_t* value) {
    return read_value(item, index, value, "simwire_item_int32");
}

simwire_result simwire_item_int64(const simwire_item* item, size_t index, int64_t* value) {
    return read_value(item, index, value, "simwire_item_int64");
}

// Lends the text without copying it, so it lasts only as long as the item. simwire_item_copy_text
// makes a copy that the caller owns.
simwire_result simwire_item_text(const simwire_item* item, size_t index, const char** text,
                                 size_t* length) {
    return guarded([&]() -> simwire_result {
        required(text, "simwire_item_text", "text");
        std::string_view value;
        // On failure the inner call has already recorded the error under this function's name, so
        // the result is passed on as it is and `*text` is not touched.
        const simwire_result result = read_value(item, index, &value, "simwire_item_text");
        if (result != SIMWIRE_OK)
            return result;
        *text = value.data();
        if (length)
            *length = value.size();
        return SIMWIRE_OK;
    });
}

// A NULL buffer with capacity 0 is allowed and asks for the size: the call returns
// BUFFER_TOO_SMALL with `*length` set, and the caller then needs `*length` + 1 bytes.
simwire_result simwire_item_copy_text(const simwire_item* item, size_t index, char* buffer,
                                      size_t capacity, size_t* length) {
    return guarded([&]() -> simwire_result {
        if (!buffer && capacity != 0)
            return null_argument("simwire_item_copy_text", "buffer");
        std::string_view value;
        const simwire_result result = read_value(item, index, &value, "simwire_item_copy_text");
        if (result != SIMWIRE_OK)
            return result;
        // Set before the capacity is checked, so that a caller whose buffer is too small learns
        // the size it needs.
        if (length)
            *length = value.size();
        // Equal is too small as well, because the NUL needs a byte: 5 bytes of text need a
        // capacity of 6. Capacity 0 always ends here, so a NULL buffer never reaches the copy.
        // Nothing is written to the buffer.
        if (capacity <= value.size())
            return fail(SIMWIRE_ERROR_BUFFER_TOO_SMALL,
                        "simwire_item_copy_text: field " + std::to_string(index) + " holds " +
                            std::to_string(value.size()) +
                            " bytes of text; the buffer has room for " + std::to_string(capacity) +
                            " with its NUL",
                        static_cast<std::int32_t>(simwire::Status::InsufficientBuffer));
        std::memcpy(buffer, value.data(), value.size());
        // The view's length decides what was copied, so the NUL is added by hand; an empty text
        // writes just this byte.
        buffer[value.size()] = '\0';
        return SIMWIRE_OK;
    });
}

// Turns a field name into the index that the value readers take. The index depends only on the
// item's data set.
simwire_result simwire_item_find(const simwire_item* item, const char* name, size_t* index) {
    return guarded([&]() -> simwire_result {
        required(name, "simwire_item_find", "name");
        required(index, "simwire_item_find", "index");
        const auto object = live(item, "simwire_item_find");
        const simwire::Data& data =
            item_as<simwire::Data>(*object, "simwire_item_find", "a data item");
        const simwire::DataSet& set = data.values.data_set();
        // The 0 for a missing set is only a filler. The test below looks at `set` again, so it is
        // not taken for the first field.
        const size_t found = set ? set.find(name) : 0;
        // The index is held against this item's own values, so one that is handed out is within
        // the range of the value readers.
        if (!set || found >= data.values.size())
            return fail(SIMWIRE_ERROR_NOT_FOUND,
                        std::string("simwire_item_find: the data set has no field or datum \"") +
                            name + "\"",
                        invalid_argument_status());
        *index = found;
        return SIMWIRE_OK;
    });
}

// Lends the item's undecoded bytes, as many as record_size in simwire_item_data. Unlike the length
// of the text functions, `size` is required.
simwire_result simwire_item_record(const simwire_item* item, const uint8_t** bytes, size_t* size) {
    return guarded([&]() -> simwire_result {
        required(bytes, "simwire_item_record", "bytes");
        required(size, "simwire_item_record", "size");
        const auto object = live(item, "simwire_item_record");
        const simwire::Data& data =
            item_as<simwire::Data>(*object, "simwire_item_record", "a data item");
        *bytes = data.values.data();
        *size = data.values.byte_size();
        return SIMWIRE_OK;
    });
}

} // extern "C"
