// Data sets, requests and subscriptions: making them, sending them (again
// after a reconnect), cancelling them, and naming them in refusals.
#include <algorithm>
#include <set>
#include <string>
#include <type_traits>

#include "protocol/messages.h"
#include "sdk/core.h"
#include "sdk/field_names.h"

namespace simwire {

using detail::Access;
using detail::ClientCore;

namespace detail {
namespace {

// What every datum is declared with: no epsilon, no datum id of its own.
constexpr float kDatumEpsilon = 0.0f;
constexpr std::uint32_t kUntaggedDatum = 0xFFFFFFFF;
// Send ids remembered for naming refused calls.
constexpr std::size_t kSentMemory = 4096;

// Spells a datum the way a caller would write it in C++, for instance Datum{"A", std::nullopt,
// DataType::..., "a"}. The field name is there even when the caller left it blank, because
// make_data_set has filled it in by the time a data set is sent.
std::string datum_text(const Datum& datum) {
    return "Datum{" + quoted(datum.name) + ", " +
           (datum.unit ? quoted(*datum.unit) : std::string("std::nullopt")) +
           ", DataType::" + to_string(datum.type) + ", " + quoted(datum.field) + "}";
}

// Words a request for refusal messages. The options are left out for a request by type, since
// make_request gets fixed ones from request_by_type and none of them is sent.
std::string request_call(const Request& request) {
    const RequestState& state = Access::state(request);
    const std::string set = "data set " + std::to_string(state.data_set.id());
    if (state.by_type)
        return "request_by_type(" + set + ")";
    return "request(" + set + ", {object_id " + std::to_string(state.object_id) +
           ", Period::" + to_string(state.period) + ", changed " +
           (state.changed ? "true" : "false") + "})";
}

// The throwing check that a data set is usable with this client.
void check_owner(const ClientCore& core, const DataSet& data_set) {
    // This test has to come first: the owner is read from the handle's state, which an empty
    // handle does not have.
    if (!data_set)
        throw_invalid("the data set is empty: make one with Client::data_set");
    // Definition ids are counted per client, so a foreign set's id could name a different set
    // here. The owner is compared by address.
    if (Access::state(data_set).owner != &core)
        throw_invalid("data set " + std::to_string(data_set.id()) + " belongs to another client");
}

// Checks and lays out the datums without touching the core's lists or counters, so a refusal
// leaves the client as it was and no lock is needed. The id stays unset; Client::data_set assigns
// it under the mutex.
std::shared_ptr<DataSetState> make_data_set(const ClientCore& core,
                                            const std::vector<Datum>& given) {
    if (given.empty())
        throw_invalid("a data set needs at least one datum");
    if (given.size() > kMaxDatums)
        throw_invalid("a data set takes at most " + std::to_string(kMaxDatums) + " datums, not " +
                      std::to_string(given.size()));
    auto state = std::make_shared<DataSetState>();
    state->owner = &core;
    std::set<std::string> fields;
    for (std::size_t i = 0; i < given.size(); ++i) {
        // A copy, because the field name may be filled in below and the caller's vector is const.
        Datum datum = given[i];
        const std::string where = "datum " + std::to_string(i) + " (" + quoted(datum.name) + ")";
        if (datum.name.empty())
            throw_invalid("datum " + std::to_string(i) + ": the datum name is empty");
        check_text(datum.name, where + ": the datum name");
        if (datum.unit)
            check_text(*datum.unit, where + ": the unit");
        // A width of 0 marks a type whose size is not fixed. Such a datum is refused, since no
        // offset could be given to whatever follows it.
        const std::uint32_t width = datum_width(static_cast<std::uint32_t>(datum.type));
        if (width == 0)
            throw_invalid(where + ": DataType::" + to_string(datum.type) +
                          " has no fixed layout; use Int32, Int64, Float32, Float64 or "
                          "String8 to String260");
        if (datum.field.empty())
            datum.field = field_name(datum.name);
        // Compares derived and given field names alike. "FUEL TANK:1" and "FUEL TANK 1" both
        // derive "fuel_tank_1", so the second is refused unless one of them sets its own field.
        if (!fields.insert(datum.field).second)
            throw_invalid("two datums have the field name " + quoted(datum.field) +
                          "; give one a field of its own (Datum::field)");
        // The offset is the size before this datum is added, with no padding: widths of 8, 4 and 8
        // give offsets 0, 8 and 12 and a total size of 20.
        state->offsets.push_back(static_cast<std::uint32_t>(state->size));
        state->size += width;
        state->datums.push_back(std::move(datum));
    }
    return state;
}

} // namespace

// Settles the result of a send. A success is remembered under its send id, so that a later refusal
// can be traced to the call; a failure is either left to the reconnect or thrown. It must directly
// follow the send on the same handle, because it asks for the id of the last packet sent, and
// another send in between would file the call under the wrong id.
void note_sent(ClientCore& core, HRESULT result, SentCall sent) {
    if (!failed(result)) {
        std::uint32_t send_id = 0;
        client_get_last_sent_packet_id(core.handle, &send_id);
        // Makes room before inserting: with 4096 calls remembered, the oldest is dropped from both
        // containers, which have to stay in step.
        if (core.sent.size() >= kSentMemory && !core.sent_order.empty()) {
            core.sent.erase(core.sent_order.front());
            core.sent_order.pop_front();
        }
        // The id is queued only if the map took it. An id already present keeps its first entry,
        // and queueing it twice would make a later eviction spend its turn on an entry that is
        // already gone.
        if (core.sent.emplace(send_id, std::move(sent)).second)
            core.sent_order.push_back(send_id);
        return;
    }
    // The result alone does not tell a lost connection from a refused call, so the connection
    // state is asked for the reason of a loss.
    bool connected = false;
    HRESULT loss = kOk;
    client_connection_state(core.handle, &connected, &loss);
    if (failed(loss)) {
        if (core.reconnect)
            return; // sent again after the reconnect
        // Carries the code of the loss itself, not the result of the send that ran into it.
        throw ConnectionLost(static_cast<Status>(loss));
    }
    // No loss was recorded, so the failure belongs to this call and is reported under its name and
    // its own result.
    throw Error(std::error_code(result, error_category()),
                sent.call + " could not be sent: " + describe_status(result));
}

// Defines the set with one call per datum, all under the same id. They go out in the order of the
// vector, which is the order make_data_set computed the offsets in; changing it here would make
// the offsets point at the wrong values.
void send_data_set(ClientCore& core, const DataSet& data_set) {
    const std::vector<Datum>& datums = data_set.datums();
    for (std::size_t i = 0; i < datums.size(); ++i) {
        const Datum& datum = datums[i];
        const HRESULT result = client_add_to_data_definition(
            core.handle, data_set.id(), datum.name.c_str(),
            datum.unit ? datum.unit->c_str() : nullptr, static_cast<SIM_DATATYPE>(datum.type),
            kDatumEpsilon, kUntaggedDatum);
        // The index lets a refusal be pinned to one datum of the set. The closing false sets this
        // call apart from the cancels, which pass true.
        note_sent(core, result,
                  SentCall{data_set, "data_set(" + datum_text(datum) + ")", i, false});
    }
}

void send_request(ClientCore& core, const Request& request) {
    const RequestState& state = Access::state(request);
    // make_request has filled this slot already on a first send. Assigning under the same id
    // replaces the entry, so sending a request again does not add a second one.
    core.requests[state.id] = request;
    ++core.requests_changed;
    // A request by type passes neither object id, period nor changed flag. The cast of the period
    // relies on Period sharing the wire's numbering and on make_request having refused values
    // outside the enumeration.
    const HRESULT result =
        state.by_type
            ? client_request_data_on_sim_object_type(core.handle, state.id, state.data_set.id(), 0,
                                                     0)
            : client_request_data_on_sim_object(
                  core.handle, state.id, state.data_set.id(), state.object_id,
                  static_cast<SIM_PERIOD>(state.period),
                  state.changed ? DATA_REQUEST_FLAG_CHANGED : DATA_REQUEST_FLAG_DEFAULT, 0, 0, 0);
    note_sent(core, result, SentCall{request, request_call(request), std::nullopt, false});
}

// The name goes out as a C string. Client::subscribe has refused names holding a NUL, so it is not
// cut short here.
void send_subscription(ClientCore& core, const Subscription& subscription) {
    const SubscriptionState& state = Access::state(subscription);
    core.subscriptions[state.id] = subscription;
    const HRESULT result =
        client_subscribe_to_system_event(core.handle, state.id, state.name.c_str());
    note_sent(core, result,
              SentCall{subscription, "subscribe(" + quoted(state.name) + ")", std::nullopt, false});
}

} // namespace detail

// --- handles ---------------------------------------------------------------

namespace {

// What the accessors of an empty handle give.
const std::vector<Datum> kNoDatums;
// The accessors return references, so an empty handle needs objects that outlive the call; a
// temporary would leave the caller with a dangling reference.
const DataSet kNoDataSet;
const std::string kNoName;

// Runs a throwing call, handing out its result, or T() and the code of what
// it threw.
template <typename T, typename Call>
T without_exceptions(std::error_code& error, Call&& call) noexcept {
    // The error is cleared only after the call has returned, so a code left from an earlier call
    // survives neither outcome: success clears it, failure overwrites it.
    try {
        if constexpr (std::is_void_v<T>) {
            call();
            error.clear();
        } else {
            T made = call();
            error.clear();
            return made;
        }
    } catch (...) {
        // Has to stay inside the handler, because current_error_code rethrows the exception being
        // handled.
        error = detail::current_error_code();
    }
    return T();
}

} // namespace

std::uint32_t DataSet::id() const noexcept { return state_ ? state_->id : 0; }
const std::vector<Datum>& DataSet::datums() const noexcept {
    return state_ ? state_->datums : kNoDatums;
}
std::size_t DataSet::size() const noexcept { return state_ ? state_->size : 0; }

// Looks through all field names before trying datum names, so a field wins even when it comes
// later: if datum 0 is named "b" with field "x" and datum 1 has field "b", find("b") gives 1.
// Datum names may repeat, and then the first match counts. No match gives datums().size(), which
// is 0 for an empty handle, so compare before indexing.
std::size_t DataSet::find(std::string_view name) const noexcept {
    const std::vector<Datum>& datums = this->datums();
    for (std::size_t i = 0; i < datums.size(); ++i)
        if (datums[i].field == name)
            return i;
    for (std::size_t i = 0; i < datums.size(); ++i)
        if (datums[i].name == name)
            return i;
    return datums.size();
}

namespace {

// Takes a cancelled request or subscription out of the replay list, so that a
// reconnect does not send it again. Under core.mutex.
template <typename Handle>
void forget_replay(ClientCore& core, const Handle& handle) {
    auto& replay = core.replay;
    // The remaining entries keep their order, which matters for a replay: a data set stands ahead
    // of the requests made from it.
    replay.erase(std::remove_if(replay.begin(), replay.end(),
                                [&](const detail::Replayable& thing) {
                                    // The list mixes data sets, requests and subscriptions. get_if
                                    // gives null for an entry of another kind, which is then kept.
                                    const auto* same = std::get_if<Handle>(&thing);
                                    return same && *same == handle;
                                }),
                 replay.end());
}

// Cancels a request or subscription: forgotten at once, so that a reconnect
// does not send it again and its messages are no longer its own; the
// simulator is told only on a connection that knows of it. `forget` takes it
// out of the core's lists, `tell` sends the cancel; both under core.mutex,
// `tell` with core.handle set.
template <typename Handle, typename Forget, typename Tell>
void cancel_handle(const Handle& handle, const char* empty, Forget&& forget, Tell&& tell) {
    if (!handle)
        detail::throw_invalid(empty);
    auto& state = Access::state(handle);
    // The handle refers to its client weakly and does not keep it alive. This shared pointer does
    // until the function ends, and as it is declared before the guard, the mutex is unlocked
    // before the core can go away.
    const std::shared_ptr<ClientCore> core = state.client.lock();
    ClientCore& open = detail::open_core(core);
    std::lock_guard<std::mutex> guard(open.mutex);
    // Only the first cancel finds the flag set; repeated ones, from other handles to the same
    // state too, return without sending anything.
    if (!state.active.exchange(false))
        return;
    // The local lists are cleared before the simulator is told, because `tell` can throw by way of
    // note_sent. The handle is then already inactive and will not be replayed.
    forget_replay(open, handle);
    forget(open);
    if (open.handle && !open.lost)
        tell(open);
}

} // namespace

std::uint32_t Request::id() const noexcept { return state_ ? state_->id : 0; }
const DataSet& Request::data_set() const noexcept { return state_ ? state_->data_set : kNoDataSet; }
std::uint32_t Request::object_id() const noexcept { return state_ ? state_->object_id : 0; }
Period Request::period() const noexcept { return state_ ? state_->period : Period::Never; }
bool Request::changed() const noexcept { return state_ && state_->changed; }
bool Request::by_type() const noexcept { return state_ && state_->by_type; }
bool Request::active() const noexcept { return state_ && state_->active.load(); }

void Request::cancel(std::error_code& error) const noexcept {
    // The inner call takes no argument and so picks the throwing overload, which does the work.
    without_exceptions<void>(error, [&] { cancel(); });
}

void Request::cancel() const {
    cancel_handle(
        *this, "the request is empty: make one with Client::request",
        [&](ClientCore& core) {
            core.requests.erase(state_->id);
            // The counter moves with each change this code makes to core.requests, here as in
            // make_request and send_request.
            ++core.requests_changed;
        },
        [&](ClientCore& core) {
            if (state_->by_type)
                return; // answered once: the simulator has nothing to stop
            // Stopping is the same request sent once more, with the same id, data set and object
            // but a period of never.
            const HRESULT result = client_request_data_on_sim_object(
                core.handle, state_->id, state_->data_set.id(), state_->object_id, SIM_PERIOD_NEVER,
                DATA_REQUEST_FLAG_DEFAULT, 0, 0, 0);
            // The remembered call holds a handle of its own, so the request's state can still be
            // named after the core's lists have dropped it.
            detail::note_sent(core, result,
                              detail::SentCall{*this,
                                               "cancel() of request " + std::to_string(state_->id),
                                               std::nullopt, true});
        });
}

std::uint32_t Subscription::id() const noexcept { return state_ ? state_->id : 0; }
const std::string& Subscription::name() const noexcept { return state_ ? state_->name : kNoName; }
bool Subscription::active() const noexcept { return state_ && state_->active.load(); }

void Subscription::cancel(std::error_code& error) const noexcept {
    without_exceptions<void>(error, [&] { cancel(); });
}

void Subscription::cancel() const {
    cancel_handle(
        *this, "the subscription is empty: make one with Client::subscribe",
        [&](ClientCore& core) { core.subscriptions.erase(state_->id); },
        [&](ClientCore& core) {
            // The id alone identifies the subscription; the name only serves the message for a
            // failed or refused cancel.
            const HRESULT result = client_unsubscribe_from_system_event(core.handle, state_->id);
            detail::note_sent(core, result,
                              detail::SentCall{*this,
                                               "cancel() of subscription " +
                                                   std::to_string(state_->id) + " " +
                                                   detail::quoted(state_->name),
                                               std::nullopt, true});
        });
}

// --- making them -------------------------------------------------------------

DataSet Client::data_set(std::initializer_list<Datum> datums) {
    return data_set(std::vector<Datum>(datums));
}

DataSet Client::data_set(const std::vector<Datum>& datums) {
    ClientCore& core = detail::open_core(core_);
    // Checked before the lock is taken and an id is used up, so a refused set costs neither.
    auto state = detail::make_data_set(core, datums);
    std::lock_guard<std::mutex> guard(core.mutex);
    state->id = core.next_define_id++;
    const DataSet data_set = Access::make(std::move(state));
    // Recorded whether or not there is a connection. Without one the set is not sent now, and this
    // entry is what a later replay sends it from.
    core.replay.emplace_back(data_set);
    if (core.handle && !core.lost)
        detail::send_data_set(core, data_set);
    return data_set;
}

namespace {

Request make_request(ClientCore& core, const std::shared_ptr<ClientCore>& shared,
                     const DataSet& data_set, RequestOptions options, bool by_type) {
    detail::check_owner(core, data_set);
    // Compared as unsigned, so that negative values are caught by the same test: -1 becomes
    // 4294967295, far above Period::Second.
    if (static_cast<std::uint32_t>(options.period) > static_cast<std::uint32_t>(Period::Second))
        detail::throw_invalid("the period " +
                              std::to_string(static_cast<std::int32_t>(options.period)) +
                              " is none of Period's members");
    auto state = std::make_shared<detail::RequestState>();
    state->client = shared;
    // The request keeps its own handle to the data set, so the caller may drop theirs while the
    // request lives.
    state->data_set = data_set;
    state->object_id = options.object_id;
    state->period = options.period;
    state->changed = options.changed;
    state->by_type = by_type;
    std::lock_guard<std::mutex> guard(core.mutex);
    state->id = core.next_request_id++;
    const Request request = Access::make(std::move(state));
    // A request that never sends asks for nothing to come back after a reconnect.
    if (options.period != Period::Never)
        core.replay.emplace_back(request);
    // Unlike the replay list, this one takes requests with Period::Never too. The entry is made
    // even when nothing can be sent yet.
    core.requests[request.id()] = request;
    ++core.requests_changed;
    if (core.handle && !core.lost)
        detail::send_request(core, request);
    return request;
}

} // namespace

Request Client::request(const DataSet& data_set, RequestOptions options) {
    ClientCore& core = detail::open_core(core_);
    return make_request(core, core_, data_set, options, false);
}

Request Client::request_by_type(const DataSet& data_set) {
    ClientCore& core = detail::open_core(core_);
    // Only the period matters beyond this point: Once is not Never, so make_request puts the
    // request on the replay list.
    return make_request(core, core_, data_set, RequestOptions{0, Period::Once, false}, true);
}

Subscription Client::subscribe(std::string_view event_name) {
    ClientCore& core = detail::open_core(core_);
    // Refuses a name that cannot be sent before an id is taken or a list is changed.
    detail::check_text(event_name, "the event name");
    auto state = std::make_shared<detail::SubscriptionState>();
    state->client = core_;
    state->name = std::string(event_name);
    std::lock_guard<std::mutex> guard(core.mutex);
    state->id = core.next_event_id++;
    // The handle takes over the state, so `state` is null from here on and the id is read through
    // the subscription.
    const Subscription subscription = Access::make(std::move(state));
    core.replay.emplace_back(subscription);
    core.subscriptions[subscription.id()] = subscription;
    if (core.handle && !core.lost)
        detail::send_subscription(core, subscription);
    return subscription;
}

// --- the same without exceptions ---------------------------------------------

DataSet Client::data_set(std::initializer_list<Datum> datums, std::error_code& error) noexcept {
    return without_exceptions<DataSet>(error, [&] { return data_set(datums); });
}

DataSet Client::data_set(const std::vector<Datum>& datums, std::error_code& error) noexcept {
    return without_exceptions<DataSet>(error, [&] { return data_set(datums); });
}

Request Client::request(const DataSet& data_set, Period period) {
    // The options not named here keep the defaults of RequestOptions.
    RequestOptions options;
    options.period = period;
    return request(data_set, options);
}

Request Client::request(const DataSet& data_set, RequestOptions options,
                        std::error_code& error) noexcept {
    return without_exceptions<Request>(error, [&] { return request(data_set, options); });
}

Request Client::request(const DataSet& data_set, Period period, std::error_code& error) noexcept {
    return without_exceptions<Request>(error, [&] { return request(data_set, period); });
}

Request Client::request_by_type(const DataSet& data_set, std::error_code& error) noexcept {
    return without_exceptions<Request>(error, [&] { return request_by_type(data_set); });
}

Subscription Client::subscribe(std::string_view event_name, std::error_code& error) noexcept {
    return without_exceptions<Subscription>(error, [&] { return subscribe(event_name); });
}

} // namespace simwire
