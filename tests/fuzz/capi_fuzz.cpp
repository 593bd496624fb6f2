// Fuzz target for the C interface's argument checks: each input is a program
// of calls with arguments taken from its bytes (handles live, freed, of the
// wrong kind or made up; NULL out-pointers; counts up to 2^64 - 1; names that
// run past what fits; time-outs of any size) against a client connected to an
// in-process simulator. Whatever the call, the library must answer with a
// result, never with SIMWIRE_ERROR_INTERNAL or out-of-memory, and a count or
// a name past its limit must be refused as the caller's mistake.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "simwire/simwire.h"
#include "support/sim_peer.h"

using simwire::fuzz::check;
using simwire::fuzz::InputReader;

namespace {

// Bounds the steps, not the library calls: one step may make several (receive can interrupt and
// then receive), and the frees in release come on top.
constexpr size_t kMaxCalls = 64;
// An inclusive bound: the default case of count takes a byte modulo 9, so it gives 0 to 8.
constexpr size_t kMaxDatumsMade = 8;  // datums actually laid out per call
constexpr size_t kLongText = 256;     // a name one byte too long, no NUL in it
// milliseconds gives 0 to this value in its default case, and receive treats anything negative or
// larger as a long wait. Both must use the same bound, or a receive could block for real.
constexpr int64_t kShortWaitMs = 2;   // receives that may really wait
// Used as a divisor, so the capacities drawn from the input always stay below it.
constexpr size_t kMaxOutBuffer = 300; // buffers the calls may write to
// Above the 255 bytes that names may have, so input text can also be a name that is too long yet
// properly terminated, unlike the buffer of kLongText bytes.
constexpr size_t kMaxTextArgument = 300;

// The simulator is made on the first call and shared by every input after that. It is held through
// a pointer that nothing deletes, so its destructor does not run when the process ends.
simwire::test::SimPeer& peer() {
    static simwire::test::SimPeer* const made = [] {
        // Its sandbox moves to a folder of its own; libFuzzer's corpus and
        // findings are named relative to where it started.
        const std::filesystem::path here = std::filesystem::current_path();
        auto* started = new simwire::test::SimPeer();
        check(started->start(), "the in-process simulator cannot listen");
        // The old directory must be read before the constructor runs and put back only after it,
        // since the constructor is what changes it.
        std::filesystem::current_path(here);
        return started;
    }();
    return *made;
}

// Turns a number into a handle pointer without reading through it. Handles are kept as integers so
// that freed and invented values can be stored, compared and passed on like live ones.
template <typename T>
T* token(uintptr_t value) {
    return reinterpret_cast<T*>(value);
}

// The handles an input has made, by kind, and those it freed: every call
// picks its handle among them, NULL and made-up values.
struct Pool {
    // The first five lists hold live handles, one kind each. The freed list mixes all kinds, so a
    // stale handle may also be passed to a call that expects another kind.
    std::vector<uintptr_t> clients, data_sets, requests, subscriptions, items, freed;

    // Moves a handle from its live list to the freed one. The last entry fills the gap, so order
    // is not kept: forgetting a in {a, b, c} leaves {c, b}. A value that is not in the list, such
    // as 0, changes nothing.
    void forget(std::vector<uintptr_t>& list, uintptr_t value) {
        for (auto& entry : list)
            if (entry == value) {
                entry = list.back();
                list.pop_back();
                freed.push_back(value);
                // The loop must end here, because pop_back has invalidated the end that the
                // range-for compares with.
                return;
            }
    }
};

// Runs one input. Each step reads an operation byte, then draws handles, counts, texts and
// out-pointers from the same reader, so the order of reads decides what an input means. New
// handles go into the pool, where later steps pick them up, and release frees what is left.
class Program {
public:
    Program(const uint8_t* data, size_t size) : in_(data, size) {}

    void run() {
        // The remaining size is looked at only between steps, so a step may start on the last byte
        // and ask the reader for more than is left.
        for (size_t call = 0; call < kMaxCalls && in_.rest_size() > 0; ++call)
            step(in_.byte());
        // Runs even when input is left over after the last permitted step, because the handles are
        // still live then.
        release();
    }

private:
    uint64_t number() {
        // Eight bytes, the most significant first: seven zero bytes followed by 5 give 5, and a 1
        // in the next to last place adds 256. Callers that cast to 32 bits keep the last four
        // bytes.
        uint64_t value = 0;
        for (int i = 0; i < 8; ++i)
            value = value << 8 | in_.byte();
        return value;
    }

    // A count: small ones for real arrays, the limits, and huge ones.
    uint64_t count() {
        // Two of the eight selector values, 6 and 7, lead to the small counts. 65536 and 65537 are
        // the two sides of the limit that data_set checks.
        switch (in_.byte() % 8) {
        case 0:
            return 65536;
        case 1:
            return 65537;
        case 2:
            // Multiplied by an element size that is a multiple of 8, this wraps to 0 in 64 bits
            // (2^61 * 8 = 2^64), so a size computed without an overflow check would look tiny.
            // 2^40 below gives a huge product that does not wrap at such small factors.
            return uint64_t(1) << 61;
        case 3:
            return uint64_t(1) << 40;
        case 4:
            // Adding one to this count wraps it to 0.
            return SIZE_MAX;
        case 5:
            return number();
        default:
            return in_.byte() % (kMaxDatumsMade + 1);
        }
    }

    int64_t milliseconds() {
        // Selector values 4 and 5 give the short waits of 0 to 2 ms. The two extremes try deadline
        // arithmetic, where adding a time-out to the current time can overflow.
        switch (in_.byte() % 6) {
        case 0:
            return INT64_MAX;
        case 1:
            return INT64_MIN;
        case 2:
            return -1;
        case 3:
            return static_cast<int64_t>(number());
        default:
            return in_.byte() % (kShortWaitMs + 1);
        }
    }

    // A text argument: NULL, input text, or (where the library takes names
    // of at most 255 bytes) one byte longer with no NUL in its buffer: a
    // reader that looked further would be caught.
    const char* text(bool name = false) {
        // The returned pointer stays valid until the Program is destroyed, since texts_ and
        // long_texts_ own the memory. Callers may therefore collect several texts before they make
        // their call.
        switch (in_.byte() % 6) {
        case 0:
            return nullptr;
        case 1:
            if (!name)
                return "";
            // The allocation is exactly as long as its contents, so reading a 257th byte leaves
            // the heap block, where a memory checker can see it.
            long_texts_.emplace_back(new char[kLongText]);
            std::memset(long_texts_.back().get(), 'A', kLongText);
            return long_texts_.back().get();
        default: {
            std::string taken = in_.text();
            if (taken.size() > kMaxTextArgument)
                taken.resize(kMaxTextArgument);
            // Each string gets a heap object of its own. Held directly in the vector, a short
            // string could keep its characters inside itself and would move when the vector grows,
            // leaving dangling pointers; data_set may gather 24 texts before its call.
            texts_.push_back(std::make_unique<std::string>(std::move(taken)));
            return texts_.back()->c_str();
        }
        }
    }

    // Chooses a handle for a call that wants the kind in own. Selector values 4 and 5 take a live
    // one of that kind, so about a third of the picks are valid when such handles exist. An index
    // byte is read only if the chosen list has entries, so the bytes consumed depend on what the
    // input has made so far.
    uintptr_t pick(const std::vector<uintptr_t>& own) {
        const uint8_t choice = in_.byte();
        switch (choice % 6) {
        case 0:
            return 0;
        case 1: { // a handle of any kind
            std::vector<uintptr_t> every;
            // Gathers the live handles of all kinds, so the call may get one of the wrong kind, or
            // by chance the right one.
            for (auto* list : {&pool_.clients, &pool_.data_sets, &pool_.requests,
                               &pool_.subscriptions, &pool_.items})
                every.insert(every.end(), list->begin(), list->end());
            return every.empty() ? 0 : every[in_.byte() % every.size()];
        }
        case 2:
            // Until something has been freed, the made-up value 1 stands in: neither NULL nor a
            // handle from the pool.
            return pool_.freed.empty() ? 1 : pool_.freed[in_.byte() % pool_.freed.size()];
        case 3:
            return static_cast<uintptr_t>(number());
        default:
            // With three handles in the list, an index byte of 7 picks entry 1.
            return own.empty() ? 0 : own[in_.byte() % own.size()];
        }
    }

    // Gives NULL instead of the slot for one byte value in eight. Since it reads the input, a call
    // with two out-pointers must draw at least one of them in an earlier statement, or the same
    // input could mean different things under different compilers.
    template <typename T>
    T* out(T* slot) {
        return in_.byte() % 8 == 0 ? nullptr : slot;
    }

    // Holds for every ordinary call, whatever its arguments: errors are welcome, as long as they
    // are known ones and not internal or out-of-memory.
    static void checked(simwire_result result) {
        check(result != SIMWIRE_ERROR_INTERNAL, "a call failed inside the library");
        check(result != SIMWIRE_ERROR_OUT_OF_MEMORY, "a call ran out of memory");
        // The codes are taken as one numeric range between these two names. A code added outside
        // it would fail here until the bounds are moved.
        check(result >= SIMWIRE_ERROR_INTERNAL && result <= SIMWIRE_INTERRUPTED,
              "a call returned no result code");
        check(std::strcmp(simwire_result_name(result), "SIMWIRE_UNKNOWN") != 0,
              "a result has no name");
    }

    void step(uint8_t op) {
        // Receiving and reading items get two values each, the rest one: byte 42 gives 10, a
        // receive. Renumbering the cases changes what every saved input does.
        switch (op % 16) {
        case 0:
            connect();
            break;
        case 1: {
            // A closed client stays in the pool. Closing does not free the handle, so later steps
            // can still use it and it must still be freed.
            const uintptr_t client = pick(pool_.clients);
            checked(in_.byte() % 2 ? simwire_client_close(token<simwire_client>(client))
                                   : simwire_client_interrupt(token<simwire_client>(client)));
            break;
        }
        case 2: {
            const uintptr_t client = pick(pool_.clients);
            const simwire_result result = simwire_client_free(token<simwire_client>(client));
            checked(result);
            // Only a successful free moves the handle. Otherwise a live handle would be dropped
            // from the pool and never released. Requests, data sets and items stay in their own
            // lists, so later calls may use them after their client has gone.
            if (result == SIMWIRE_OK)
                pool_.forget(pool_.clients, client);
            break;
        }
        case 3: {
            int32_t flag = 0;
            const uintptr_t client = pick(pool_.clients);
            checked(in_.byte() % 2
                        ? simwire_client_closed(token<simwire_client>(client), out(&flag))
                        : simwire_client_connected(token<simwire_client>(client), out(&flag)));
            break;
        }
        case 4:
            data_set();
            break;
        case 5:
            data_set_calls();
            break;
        case 6:
            request();
            break;
        case 7:
            request_calls();
            break;
        case 8:
            subscribe();
            break;
        case 9:
            subscription_calls();
            break;
        case 10:
        case 11:
            receive();
            break;
        case 12:
        case 13:
            item_calls();
            break;
        case 14:
            item_text();
            break;
        default:
            error_calls();
            break;
        }
    }

    void connect() {
        // The counter goes up on each attempt, whether or not it connects. The third and later
        // attempts return before reading any more input.
        if (connects_++ >= 2)
            return; // each one is a handshake: a few per input are enough
        simwire_connect_options options;
        simwire_connect_options_init(&options);
        // Each bit switches one choice. For example, 20 (16 + 4) asks for reconnecting and a drawn
        // time-out, and leaves the size and back-off times as the init call set them.
        const uint8_t how = in_.byte();
        if (how & 1)
            options.size = static_cast<uint32_t>(number());
        options.use_config_index = how & 2;
        options.config_index = in_.byte() % 4;
        options.reconnect = how & 4;
        options.wait = how & 8;
        options.timeout_ms = (how & 16) ? milliseconds() : 3000;
        if (how & 32) {
            options.backoff_first_ms = milliseconds();
            options.backoff_longest_ms = milliseconds();
        }
        simwire_client* client = nullptr;
        // Each read of the input its own statement: the order in which a
        // call's arguments are evaluated is the compiler's.
        const char* name = text(true);
        simwire_client** slot = out(&client);
        // With bit 64 set the options are passed as NULL, though the bytes for them have already
        // been read.
        const simwire_result result = simwire_connect(name, (how & 64) ? nullptr : &options, slot);
        checked(result);
        // The handle is tested rather than the result: it stays null when the slot was NULL or
        // nothing was made, so only real handles enter the pool.
        if (client)
            pool_.clients.push_back(reinterpret_cast<uintptr_t>(client));
    }

    void data_set() {
        const uintptr_t client = pick(pool_.clients);
        const uint64_t wanted = count();
        // Small counts get an array of that very length. For larger ones only 0 to 2 datums are
        // laid out, as the array is not meant to be read.
        const size_t made = static_cast<size_t>(wanted <= kMaxDatumsMade ? wanted : in_.byte() % 3);
        std::vector<simwire_datum> datums(made);
        for (simwire_datum& datum : datums) {
            datum.name = text(true);
            datum.unit = text(true);
            datum.field = in_.byte() % 2 ? nullptr : text(true);
            // Covers -1 to 11: byte 0 gives -1 and byte 12 gives 11.
            datum.type = static_cast<int32_t>(in_.byte() % 13) - 1;
            datum.reserved = 0;
        }
        simwire_data_set* data_set = nullptr;
        const bool null_datums = in_.byte() % 8 == 0;
        simwire_data_set** slot = out(&data_set);
        // A count past the limit is refused before the array is read, so it
        // may be larger than the array; a count the library takes is the
        // array's own (C has no way to tell a longer one: the caller's fault).
        const size_t passed = wanted > 65536 ? static_cast<size_t>(wanted) : datums.size();
        const simwire_result result = simwire_client_data_set(
            token<simwire_client>(client), null_datums ? nullptr : datums.data(), passed, slot);
        checked(result);
        // The result is pinned down only when the out-pointer was given and the client handle was
        // not refused, as those faults may be reported first.
        if (wanted > 65536 && slot && result != SIMWIRE_ERROR_BAD_HANDLE)
            check(result == SIMWIRE_ERROR_INVALID_ARGUMENT, "a count past the limit was taken");
        if (data_set)
            pool_.data_sets.push_back(reinterpret_cast<uintptr_t>(data_set));
    }

    void data_set_calls() {
        const auto* set = token<simwire_data_set>(pick(pool_.data_sets));
        uint32_t id = 0;
        size_t size = 0, other = 0;
        const char* field = nullptr;
        int32_t type = 0;
        switch (in_.byte() % 5) {
        case 0:
            checked(simwire_data_set_id(set, out(&id)));
            break;
        case 1: {
            size_t* fields = out(&size);
            size_t* bytes = out(&other);
            checked(simwire_data_set_layout(set, fields, bytes));
        } break;
        case 2: {
            // The counts double as field indexes, so most selector values ask for a field far
            // beyond any data set made here.
            const auto index = static_cast<size_t>(count());
            const char** name = out(&field);
            size_t* length = out(&size);
            int32_t* kind = out(&type);
            checked(simwire_data_set_field(set, index, name, length, kind));
        } break;
        case 3: {
            const char* name = text();
            checked(simwire_data_set_find(set, name, out(&size)));
        } break;
        default: {
            // The set was picked as a pointer to const, but freeing needs a non-const one and the
            // pool needs the number, so both are derived from the integer value.
            const uintptr_t value = reinterpret_cast<uintptr_t>(set);
            const simwire_result result = simwire_data_set_free(token<simwire_data_set>(value));
            checked(result);
            if (result == SIMWIRE_OK)
                pool_.forget(pool_.data_sets, value);
        }
        }
    }

    void request() {
        const auto client = token<simwire_client>(pick(pool_.clients));
        // Picked independently of the client, so the set may have been made by another client or
        // be stale.
        const auto set = token<simwire_data_set>(pick(pool_.data_sets));
        simwire_request* made = nullptr;
        if (in_.byte() % 4 == 0) {
            checked(simwire_client_request_by_type(client, set, out(&made)));
        } else {
            const auto object_id = static_cast<uint32_t>(number());
            const auto period = static_cast<int32_t>(number());
            // Shifts a byte into -128 to 127, so negative values are tried as well.
            const auto changed = static_cast<int32_t>(in_.byte()) - 128;
            checked(simwire_client_request(client, set, object_id, period, changed, out(&made)));
        }
        if (made)
            pool_.requests.push_back(reinterpret_cast<uintptr_t>(made));
    }

    void request_calls() {
        const uintptr_t value = pick(pool_.requests);
        auto* request = token<simwire_request>(value);
        uint32_t id = 0;
        switch (in_.byte() % 3) {
        case 0:
            checked(simwire_request_id(request, out(&id)));
            break;
        case 1:
            // Cancelling leaves the handle in the pool: it may be cancelled again or queried, and
            // it still has to be freed.
            checked(simwire_request_cancel(request));
            break;
        default: {
            const simwire_result result = simwire_request_free(request);
            checked(result);
            if (result == SIMWIRE_OK)
                pool_.forget(pool_.requests, value);
        }
        }
    }

    void subscribe() {
        const auto client = token<simwire_client>(pick(pool_.clients));
        simwire_subscription* made = nullptr;
        // The text is drawn before the call because out also reads the input.
        const char* name = text(true);
        checked(simwire_client_subscribe(client, name, out(&made)));
        if (made)
            pool_.subscriptions.push_back(reinterpret_cast<uintptr_t>(made));
    }

    void subscription_calls() {
        const uintptr_t value = pick(pool_.subscriptions);
        auto* subscription = token<simwire_subscription>(value);
        uint32_t id = 0;
        switch (in_.byte() % 3) {
        case 0:
            checked(simwire_subscription_id(subscription, out(&id)));
            break;
        case 1:
            checked(simwire_subscription_cancel(subscription));
            break;
        // As with requests, only a successful free takes the subscription out of the pool; a
        // cancelled one stays.
        default: {
            const simwire_result result = simwire_subscription_free(subscription);
            checked(result);
            if (result == SIMWIRE_OK)
                pool_.forget(pool_.subscriptions, value);
        }
        }
    }

    void receive() {
        const uintptr_t value = pick(pool_.clients);
        auto* client = token<simwire_client>(value);
        // The interrupt comes from this same thread before the receive starts, so a long wait ends
        // early only because the library keeps the interrupt for the next receive.
        const int64_t timeout = milliseconds();
        // A wait longer than a moment is cut short by an interrupt first, so
        // that its time-out's arithmetic is tried without waiting for it.
        if (timeout < 0 || timeout > kShortWaitMs)
            checked(simwire_client_interrupt(client));
        simwire_item* item = nullptr;
        checked(simwire_client_receive(client, timeout, out(&item)));
        // A receive that times out or is interrupted leaves the pointer null. An item that did
        // arrive belongs to the input and is freed by item_calls or release.
        if (item)
            pool_.items.push_back(reinterpret_cast<uintptr_t>(item));
    }

    void item_calls() {
        const uintptr_t value = pick(pool_.items);
        const auto* item = token<simwire_item>(value);
        // Drawn before the call is chosen, so these bytes are consumed even by the calls that take
        // no index.
        const auto index = static_cast<size_t>(count());
        int32_t kind = 0;
        uint32_t attempts = 0;
        double real = 0;
        float single = 0;
        int32_t small = 0;
        int64_t large = 0;
        size_t found = 0;
        const uint8_t* bytes = nullptr;
        // These structures are left uninitialised on purpose of output only: the library may fill
        // them, and nothing here reads them back.
        simwire_opened opened;
        simwire_data data;
        simwire_event event;
        simwire_refused refused;
        simwire_raw raw;
        // The item's kind is not consulted, so each reader is also tried on items of other kinds
        // and must refuse them with an ordinary result.
        switch (in_.byte() % 14) {
        case 0:
            checked(simwire_item_kind(item, out(&kind)));
            break;
        case 1:
            checked(simwire_item_opened(item, out(&opened)));
            break;
        case 2:
            checked(simwire_item_data(item, out(&data)));
            break;
        case 3:
            checked(simwire_item_event(item, out(&event)));
            break;
        case 4:
            checked(simwire_item_refused(item, out(&refused)));
            break;
        case 5:
            checked(simwire_item_raw(item, out(&raw)));
            break;
        case 6:
            checked(simwire_item_reconnected(item, out(&attempts)));
            break;
        case 7:
            checked(simwire_item_double(item, index, out(&real)));
            break;
        case 8:
            checked(simwire_item_float(item, index, out(&single)));
            break;
        case 9:
            checked(simwire_item_int32(item, index, out(&small)));
            break;
        case 10:
            checked(simwire_item_int64(item, index, out(&large)));
            break;
        case 11: {
            const char* name = text();
            checked(simwire_item_find(item, name, out(&found)));
        } break;
        case 12: {
            const uint8_t** record = out(&bytes);
            checked(simwire_item_record(item, record, out(&found)));
        } break;
        default: {
            const simwire_result result = simwire_item_free(token<simwire_item>(value));
            checked(result);
            if (result == SIMWIRE_OK)
                pool_.forget(pool_.items, value);
        }
        }
    }

    void item_text() {
        const auto* item = token<simwire_item>(pick(pool_.items));
        const auto index = static_cast<size_t>(count());
        const char* text = nullptr;
        size_t length = 0;
        // An odd byte asks for a pointer to the item's text, an even one for a copy into a buffer
        // of the caller's.
        if (in_.byte() % 2) {
            const char** where = out(&text);
            checked(simwire_item_text(item, index, where, out(&length)));
            return;
        }
        // The capacity named is the buffer's own: a call may write all of it.
        const size_t capacity = in_.byte() % kMaxOutBuffer;
        // Allocated at exactly the stated capacity, so a write one byte too far leaves the block.
        // Capacity 0 goes with a NULL buffer.
        std::unique_ptr<char[]> buffer(capacity ? new char[capacity] : nullptr);
        checked(simwire_item_copy_text(item, index, buffer.get(), capacity, out(&length)));
    }

    void error_calls() {
        const size_t capacity = in_.byte() % kMaxOutBuffer;
        std::unique_ptr<char[]> buffer(capacity ? new char[capacity] : nullptr);
        size_t length = 0;
        // Does not go through checked, since fewer results are allowed here: success, a buffer
        // that is too small, or a bad argument such as the NULL length that out may give.
        const simwire_result result =
            simwire_last_error_message(buffer.get(), capacity, out(&length));
        check(result == SIMWIRE_OK || result == SIMWIRE_ERROR_BUFFER_TOO_SMALL ||
                  result == SIMWIRE_ERROR_INVALID_ARGUMENT,
              "the latest error's message could not be read");
        check(simwire_last_error_text() != nullptr, "no text for the latest error");
        // Any number at all must give some name. Unlike in checked, the name for unknown results
        // is acceptable here.
        check(simwire_result_name(static_cast<simwire_result>(number())) != nullptr,
              "a result number has no name");
    }

    // Everything the input made goes again, so that the next input starts
    // from the same state and memory stays flat.
    void release() {
        // Clients go last, after everything that was made through them. The lists hold only live
        // handles because forget removed the freed ones; otherwise this would free them twice.
        // They are not cleared, as the Program ends right after.
        for (uintptr_t item : pool_.items)
            checked(simwire_item_free(token<simwire_item>(item)));
        for (uintptr_t request : pool_.requests)
            checked(simwire_request_free(token<simwire_request>(request)));
        for (uintptr_t subscription : pool_.subscriptions)
            checked(simwire_subscription_free(token<simwire_subscription>(subscription)));
        for (uintptr_t set : pool_.data_sets)
            checked(simwire_data_set_free(token<simwire_data_set>(set)));
        for (uintptr_t client : pool_.clients)
            checked(simwire_client_free(token<simwire_client>(client)));
    }

    InputReader in_;
    Pool pool_;
    int connects_ = 0;
    // Own every text handed to the library during the input. They must outlive the calls,
    // including a whole array of datums whose names point into them.
    std::vector<std::unique_ptr<std::string>> texts_;
    std::vector<std::unique_ptr<char[]>> long_texts_;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Makes sure the simulator is listening before the first connect. After the first input this
    // costs nothing.
    peer();
    // The temporary lives until the end of this statement, so the texts are destroyed only after
    // run has released every handle.
    Program(data, size).run();
    return 0;
}
