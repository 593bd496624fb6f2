// The entry points of connecting and of the client: data sets, requests and
// subscriptions.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "errors.h"
#include "objects.h"

using simwire::capi::add_handle;
using simwire::capi::bad_handle;
using simwire::capi::ClientObject;
using simwire::capi::fail;
using simwire::capi::guarded;
using simwire::capi::live;
using simwire::capi::null_argument;
using simwire::capi::remove_handle;
using simwire::capi::required;

namespace {

// Waits in milliseconds that simwire_connect_options_init writes into the two backoff fields.
// read_connect_options copies those fields unchanged, so a caller who fills the struct by hand
// must set them too.
constexpr std::int64_t kDefaultBackoffFirstMs = 500;
constexpr std::int64_t kDefaultBackoffLongestMs = 10000;

// The most bytes of an application, datum or event name, a unit or a field.
constexpr std::size_t kMaxNameBytes = 255;

// Looks at no more of `text` than a name may have (its end may lie further
// than the caller meant, or nowhere).
bool longer_than_a_name(const char* text) {
    // Asking strnlen for one byte more than the limit tells a full name from a too long one: 255
    // bytes give 255 and pass, while 256 or more give 256 and are refused. NULL counts as not too
    // long, so callers that need a text must check for NULL themselves.
    return text && ::strnlen(text, kMaxNameBytes + 1) > kMaxNameBytes;
}

// The library status, as a plain number, that is recorded beside the result code when an argument
// is refused in these functions.
std::int32_t invalid_argument_status() {
    return static_cast<std::int32_t>(simwire::Status::InvalidArgument);
}

// Copies the C options over the defaults that `out` already holds. NULL options leave every
// default in place. The result must be checked before connecting, as a refusal leaves `out`
// without the caller's values.
simwire_result read_connect_options(const simwire_connect_options* in,
                                    simwire::ConnectOptions& out) {
    if (!in)
        return SIMWIRE_OK;
    // Tested before any other field is read, since a shorter struct may not contain them. A zeroed
    // struct that never went through simwire_connect_options_init has size 0 and is refused here;
    // a larger size is accepted and the extra bytes are ignored.
    if (in->size < sizeof(simwire_connect_options))
        return fail(SIMWIRE_ERROR_INVALID_ARGUMENT,
                    "simwire_connect: options.size is " + std::to_string(in->size) +
                        "; this library reads " + std::to_string(sizeof(simwire_connect_options)) +
                        " bytes (fill the options with simwire_connect_options_init)",
                    invalid_argument_status());
    // The index has its own switch, so that every value, 0 included, can be a real index. With the
    // switch off the default of ConnectOptions stays.
    if (in->use_config_index)
        out.config_index = in->config_index;
    out.reconnect = in->reconnect != 0;
    out.wait = in->wait != 0;
    // A negative timeout, such as the -1 set by simwire_connect_options_init, keeps the library's
    // default. Zero is taken as a real timeout of 0 ms.
    if (in->timeout_ms >= 0)
        out.timeout = std::chrono::milliseconds(in->timeout_ms);
    out.backoff.first = std::chrono::milliseconds(in->backoff_first_ms);
    out.backoff.longest = std::chrono::milliseconds(in->backoff_longest_ms);
    return SIMWIRE_OK;
}

} // namespace

extern "C" {

// Gives the caller a struct that read_connect_options accepts. Everything not set below is zero,
// so reconnect, wait and use_config_index are off until the caller turns them on.
void simwire_connect_options_init(simwire_connect_options* options) {
    if (!options)
        return;
    *options = simwire_connect_options{};
    // Must follow the clearing above, which would otherwise set the size back to 0 and make
    // simwire_connect refuse the struct.
    options->size = sizeof(simwire_connect_options);
    options->timeout_ms = -1;
    options->backoff_first_ms = kDefaultBackoffFirstMs;
    options->backoff_longest_ms = kDefaultBackoffLongestMs;
}

// Checks the arguments, translates the options and registers the new client under a handle. The
// caller owns that handle and gives it back with simwire_client_free.
simwire_result simwire_connect(const char* name, const simwire_connect_options* options,
                               simwire_client** client) {
    return guarded([&]() -> simwire_result {
        // The out pointer is checked before it is written, then set to NULL ahead of the other
        // checks. Whatever fails later, the caller finds NULL there and not a stale handle.
        required(client, "simwire_connect", "client");
        *client = nullptr;
        required(name, "simwire_connect", "name");
        // Comes after the NULL check, because longer_than_a_name lets NULL through.
        if (longer_than_a_name(name))
            return fail(SIMWIRE_ERROR_INVALID_ARGUMENT,
                        "simwire_connect: the name is longer than the " +
                            std::to_string(kMaxNameBytes) + " bytes that fit",
                        invalid_argument_status());
        simwire::ConnectOptions connect_options;
        const simwire_result read = read_connect_options(options, connect_options);
        // The message was already recorded by read_connect_options, so the result is passed on as
        // it is.
        if (read != SIMWIRE_OK)
            return read;
        // The object has an owner from the start: if registering it throws, the shared pointer
        // destroys it and no client is left behind without a handle.
        auto object = std::make_shared<ClientObject>(simwire::connect(name, connect_options));
        *client = add_handle<simwire_client>(std::move(object));
        return SIMWIRE_OK;
    });
}

// Closes the connection but keeps the handle registered. The handle can still be passed to
// functions such as simwire_client_closed and still has to be freed.
simwire_result simwire_client_close(simwire_client* client) {
    return guarded([&]() -> simwire_result {
        // The reference is held until the call ends, so a simwire_client_free on another thread
        // cannot destroy the object in the middle of it. The other functions here rely on live()
        // in the same way.
        const auto object = live(client, "simwire_client_close");
        object->client.close();
        return SIMWIRE_OK;
    });
}

// Takes the handle out of the registry first and closes the client afterwards, so new calls with
// this handle no longer find the object while it is closing.
simwire_result simwire_client_free(simwire_client* client) {
    return guarded([&]() -> simwire_result {
        // Freeing NULL does nothing and succeeds, as with free() in C.
        if (!client)
            return SIMWIRE_OK;
        // An empty pointer means the handle was not registered, for example because it was freed
        // before.
        const std::shared_ptr<ClientObject> object = remove_handle(client);
        if (!object)
            return bad_handle("simwire_client_free", "client");
        // Closed before the reference goes: a receive that another thread runs
        // on the same object holds it alive and returns at once.
        object->client.close();
        return SIMWIRE_OK;
    });
}

// Writes 1 or 0. The answer is stored after the handle was found, so a bad handle leaves *closed
// as it was.
simwire_result simwire_client_closed(const simwire_client* client, int32_t* closed) {
    return guarded([&]() -> simwire_result {
        required(closed, "simwire_client_closed", "closed");
        const auto object = live(client, "simwire_client_closed");
        *closed = object->client.closed() ? 1 : 0;
        return SIMWIRE_OK;
    });
}

// Works like simwire_client_closed: 1 or 0 on success, and *connected untouched when the handle is
// bad.
simwire_result simwire_client_connected(const simwire_client* client, int32_t* connected) {
    return guarded([&]() -> simwire_result {
        required(connected, "simwire_client_connected", "connected");
        const auto object = live(client, "simwire_client_connected");
        *connected = object->client.connected() ? 1 : 0;
        return SIMWIRE_OK;
    });
}

simwire_result simwire_client_interrupt(simwire_client* client) {
    return guarded([&]() -> simwire_result {
        const auto object = live(client, "simwire_client_interrupt");
        object->client.interrupt();
        return SIMWIRE_OK;
    });
}

// Builds a data set in stages: the count, then the lengths of all texts, then names and types
// while the C datums are copied into library ones. The first refusal ends the call with *data_set
// still NULL, so no half-built set reaches the caller.
simwire_result simwire_client_data_set(simwire_client* client, const simwire_datum* datums,
                                       size_t count, simwire_data_set** data_set) {
    return guarded([&]() -> simwire_result {
        required(data_set, "simwire_client_data_set", "data_set");
        *data_set = nullptr;
        // A NULL array is accepted together with a count of 0. Both loops are then skipped and the
        // empty list goes to the library, which decides about it.
        if (!datums && count != 0)
            return null_argument("simwire_client_data_set", "datums");
        const auto object = live(client, "simwire_client_data_set");
        // Checked before anything is allocated: a wrong count is the
        // caller's mistake, not the library's lack of memory.
        if (count > simwire::kMaxDatums)
            return fail(SIMWIRE_ERROR_INVALID_ARGUMENT,
                        "simwire_client_data_set: count is " + std::to_string(count) +
                            "; a data set takes 1 to " + std::to_string(simwire::kMaxDatums) +
                            " datums",
                        invalid_argument_status());
        // This pass covers every datum before the next loop starts. If datum 0 has a NULL name and
        // datum 3 a unit that is too long, the error reported is the one of datum 3.
        for (size_t i = 0; i < count; ++i) {
            const simwire_datum& in = datums[i];
            // Picks the first text that is too long, in the order name, unit, field. NULL texts
            // pass; a missing name is refused in the next loop.
            const char* too_long = longer_than_a_name(in.name)    ? "name"
                                   : longer_than_a_name(in.unit)  ? "unit"
                                   : longer_than_a_name(in.field) ? "field"
                                                                  : nullptr;
            if (too_long)
                return fail(SIMWIRE_ERROR_INVALID_ARGUMENT,
                            "simwire_client_data_set: the " + std::string(too_long) + " of datum " +
                                std::to_string(i) + " is longer than the " +
                                std::to_string(kMaxNameBytes) + " bytes that fit",
                            invalid_argument_status());
        }
        std::vector<simwire::Datum> list;
        // The count was limited to kMaxDatums above, so a wild number from the caller cannot ask
        // for a huge block here.
        list.reserve(count);
        for (size_t i = 0; i < count; ++i) {
            const simwire_datum& in = datums[i];
            // The name is the one text a datum must have. This check also has to come before the
            // type check, whose message appends the name.
            if (!in.name)
                return fail(SIMWIRE_ERROR_INVALID_ARGUMENT,
                            "simwire_client_data_set: datum " + std::to_string(i) +
                                " has no name (NULL)",
                            invalid_argument_status());
            // Types past the last one are refused here; the library names its
            // own reason for the types it knows but cannot lay out.
            if (in.type < SIMWIRE_DATA_TYPE_DEFAULT ||
                in.type > static_cast<int32_t>(simwire::DataType::Xyz))
                return fail(SIMWIRE_ERROR_INVALID_ARGUMENT,
                            "simwire_client_data_set: datum " + std::to_string(i) + " (\"" +
                                in.name + "\") has type " + std::to_string(in.type) +
                                ", which is no simwire_data_type",
                            invalid_argument_status());
            simwire::Datum datum;
            datum.name = in.name;
            // A NULL unit or field keeps what a new Datum holds.
            if (in.unit)
                datum.unit = std::string(in.unit);
            if (in.field)
                datum.field = in.field;
            // The default type becomes Float64. Other values are converted by number, so the
            // simwire_data_type constants must keep the same numbers as simwire::DataType; the
            // range check above keeps out values past Xyz.
            datum.type = in.type == SIMWIRE_DATA_TYPE_DEFAULT ? simwire::DataType::Float64
                                                              : simwire::DataType(in.type);
            list.push_back(std::move(datum));
        }
        // The new set gets an owner before it is registered, so it is destroyed if add_handle
        // throws.
        auto made = std::make_shared<simwire::DataSet>(object->client.data_set(list));
        *data_set = add_handle<simwire_data_set>(std::move(made));
        return SIMWIRE_OK;
    });
}

simwire_result simwire_data_set_id(const simwire_data_set* data_set, uint32_t* id) {
    return guarded([&]() -> simwire_result {
        required(id, "simwire_data_set_id", "id");
        const auto object = live(data_set, "simwire_data_set_id");
        *id = object->id();
        return SIMWIRE_OK;
    });
}

// Both outputs are optional: a caller who needs just one passes NULL for the other. With two NULLs
// the call merely tests whether the handle is live.
simwire_result simwire_data_set_layout(const simwire_data_set* data_set, size_t* field_count,
                                       size_t* record_size) {
    return guarded([&]() -> simwire_result {
        const auto object = live(data_set, "simwire_data_set_layout");
        if (field_count)
            *field_count = object->datums().size();
        if (record_size)
            *record_size = object->size();
        return SIMWIRE_OK;
    });
}

// Describes one field by its position, counted from 0. Each of the three outputs may be NULL when
// it is not wanted.
simwire_result simwire_data_set_field(const simwire_data_set* data_set, size_t index,
                                      const char** field, size_t* field_length, int32_t* type) {
    return guarded([&]() -> simwire_result {
        const auto object = live(data_set, "simwire_data_set_field");
        const std::vector<simwire::Datum>& datums = object->datums();
        // With three datums the indexes 0 to 2 are valid and 3 is refused. The test also refuses
        // every index when the list is empty.
        if (index >= datums.size())
            return fail(SIMWIRE_ERROR_NOT_FOUND,
                        "simwire_data_set_field: no field " + std::to_string(index) +
                            "; the data set has " + std::to_string(datums.size()),
                        invalid_argument_status());
        const simwire::Datum& datum = datums[index];
        // Hands out a pointer to the text inside the data set, not a copy. The caller must not
        // free it, nor use it once the data set is gone.
        if (field)
            *field = datum.field.c_str();
        if (field_length)
            *field_length = datum.field.size();
        if (type)
            *type = static_cast<int32_t>(datum.type);
        return SIMWIRE_OK;
    });
}

// The position found here can be passed as the index of simwire_data_set_field.
simwire_result simwire_data_set_find(const simwire_data_set* data_set, const char* name,
                                     size_t* index) {
    return guarded([&]() -> simwire_result {
        required(name, "simwire_data_set_find", "name");
        required(index, "simwire_data_set_find", "index");
        const auto object = live(data_set, "simwire_data_set_find");
        const size_t found = object->find(name);
        // A result at or past the number of datums means nothing matched, so it must not reach the
        // caller as an index. *index stays unchanged in that case.
        if (found >= object->datums().size())
            return fail(
                SIMWIRE_ERROR_NOT_FOUND,
                std::string("simwire_data_set_find: the data set has no field or datum \"") + name +
                    "\"",
                invalid_argument_status());
        *index = found;
        return SIMWIRE_OK;
    });
}

// NULL succeeds without doing anything; a handle that is not registered gives a bad handle error.
// A call still running on another thread keeps its own reference, so the set lives until that call
// returns.
simwire_result simwire_data_set_free(simwire_data_set* data_set) {
    return guarded([&]() -> simwire_result {
        if (data_set && !remove_handle(data_set))
            return bad_handle("simwire_data_set_free", "data set");
        return SIMWIRE_OK;
    });
}

// Starts a request for the data of one object, using a set made by simwire_client_data_set. Both
// handles are looked up before the period is checked, so a dead handle is reported ahead of a
// wrong period.
simwire_result simwire_client_request(simwire_client* client, const simwire_data_set* data_set,
                                      uint32_t object_id, int32_t period, int32_t changed,
                                      simwire_request** request) {
    return guarded([&]() -> simwire_result {
        required(request, "simwire_client_request", "request");
        *request = nullptr;
        const auto object = live(client, "simwire_client_request");
        const auto set = live(data_set, "simwire_client_request");
        // Guards the conversion below, which turns the number straight into a simwire::Period: 0
        // to 4 pass, -1 and 5 are refused. The C constants and the enum must therefore keep the
        // same numbers.
        if (period < SIMWIRE_PERIOD_NEVER || period > SIMWIRE_PERIOD_SECOND)
            return fail(SIMWIRE_ERROR_INVALID_ARGUMENT,
                        "simwire_client_request: period " + std::to_string(period) +
                            " is none of SIMWIRE_PERIOD_NEVER (0) .. SIMWIRE_PERIOD_SECOND (4)",
                        invalid_argument_status());
        simwire::RequestOptions options;
        options.object_id = object_id;
        options.period = simwire::Period(period);
        options.changed = changed != 0;
        auto made = std::make_shared<simwire::Request>(object->client.request(*set, options));
        *request = add_handle<simwire_request>(std::move(made));
        return SIMWIRE_OK;
    });
}

// Takes no object id, period or change flag, and so passes no RequestOptions to the library.
// Otherwise it goes the same way as simwire_client_request.
simwire_result simwire_client_request_by_type(simwire_client* client,
                                              const simwire_data_set* data_set,
                                              simwire_request** request) {
    return guarded([&]() -> simwire_result {
        required(request, "simwire_client_request_by_type", "request");
        *request = nullptr;
        const auto object = live(client, "simwire_client_request_by_type");
        const auto set = live(data_set, "simwire_client_request_by_type");
        auto made = std::make_shared<simwire::Request>(object->client.request_by_type(*set));
        *request = add_handle<simwire_request>(std::move(made));
        return SIMWIRE_OK;
    });
}

simwire_result simwire_request_id(const simwire_request* request, uint32_t* id) {
    return guarded([&]() -> simwire_result {
        required(id, "simwire_request_id", "id");
        const auto object = live(request, "simwire_request_id");
        *id = object->id();
        return SIMWIRE_OK;
    });
}

// Cancels the request but leaves its handle registered, so simwire_request_free is still needed.
simwire_result simwire_request_cancel(simwire_request* request) {
    return guarded([&]() -> simwire_result {
        const auto object = live(request, "simwire_request_cancel");
        object->cancel();
        return SIMWIRE_OK;
    });
}

// Gives up the handle's reference. Unlike simwire_client_free, it calls nothing on the object
// first.
simwire_result simwire_request_free(simwire_request* request) {
    return guarded([&]() -> simwire_result {
        if (request && !remove_handle(request))
            return bad_handle("simwire_request_free", "request");
        return SIMWIRE_OK;
    });
}

// Subscribes to an event by name and returns a handle that the caller frees with
// simwire_subscription_free.
simwire_result simwire_client_subscribe(simwire_client* client, const char* event_name,
                                        simwire_subscription** subscription) {
    return guarded([&]() -> simwire_result {
        required(subscription, "simwire_client_subscribe", "subscription");
        *subscription = nullptr;
        required(event_name, "simwire_client_subscribe", "event_name");
        // The name is checked before the client handle, so a call with both wrong reports the
        // name.
        if (longer_than_a_name(event_name))
            return fail(SIMWIRE_ERROR_INVALID_ARGUMENT,
                        "simwire_client_subscribe: the event name is longer than the " +
                            std::to_string(kMaxNameBytes) + " bytes that fit",
                        invalid_argument_status());
        const auto object = live(client, "simwire_client_subscribe");
        auto made = std::make_shared<simwire::Subscription>(object->client.subscribe(event_name));
        *subscription = add_handle<simwire_subscription>(std::move(made));
        return SIMWIRE_OK;
    });
}

simwire_result simwire_subscription_id(const simwire_subscription* subscription, uint32_t* id) {
    return guarded([&]() -> simwire_result {
        required(id, "simwire_subscription_id", "id");
        const auto object = live(subscription, "simwire_subscription_id");
        *id = object->id();
        return SIMWIRE_OK;
    });
}

// As with requests, cancelling does not free: the handle stays registered until
// simwire_subscription_free.
simwire_result simwire_subscription_cancel(simwire_subscription* subscription) {
    return guarded([&]() -> simwire_result {
        const auto object = live(subscription, "simwire_subscription_cancel");
        object->cancel();
        return SIMWIRE_OK;
    });
}

// Accepts NULL, and reports a handle that is not registered, such as one already freed.
simwire_result simwire_subscription_free(simwire_subscription* subscription) {
    return guarded([&]() -> simwire_result {
        if (subscription && !remove_handle(subscription))
            return bad_handle("simwire_subscription_free", "subscription");
        return SIMWIRE_OK;
    });
}

} // extern "C"
