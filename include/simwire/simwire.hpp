// simwire: a C++17 client for the simulator's connection protocol.
//
//     simwire::Client client = simwire::connect("my gauge");
//     simwire::DataSet set = client.data_set({{"ALTITUDE", "feet"}});
//     client.request(set);
//     while (auto item = client.receive(std::chrono::seconds(5)))
//         if (const simwire::Data* data = item.data())
//             std::printf("%.0f ft\n", data->values.get<double>("altitude"));
//
// Threads. A Client is used by one thread at a time, with these exceptions,
// which are safe from any thread at any moment: Client::interrupt,
// Client::close, Client::closed, Client::connected, and cancel() on a Request
// or Subscription (also after their client has gone). A receive waiting in one
// thread returns std::nullopt when another thread calls interrupt() or
// close(). Items, Values and the handles (DataSet, Request, Subscription) are
// values: copies may be read in any thread.
//
// Errors. Every error is a simwire::Error (a std::system_error) whose code()
// is in simwire::error_category(), its value the library's status code
// (simwire::Status); message() leads with what happened, the code and its
// name follow in parentheses. Calls on a closed or moved-from client throw
// ClientClosed. Every call that can fail has a form that throws nothing: the
// same arguments, then a std::error_code& that is cleared on success or set
// to the code the throwing form would throw (a program built without
// exceptions uses these alone).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "simwire/export.h"

// Tells the compiler that what a function returns points into the object it
// is called on, so that keeping it past a temporary is flagged (Clang).
#if defined(__clang__) && defined(__has_cpp_attribute)
#if __has_cpp_attribute(clang::lifetimebound)
#define SIMWIRE_LIFETIMEBOUND [[clang::lifetimebound]]
#endif
#endif
#ifndef SIMWIRE_LIFETIMEBOUND
#define SIMWIRE_LIFETIMEBOUND
#endif
#define SIMWIRE_VALUE_TYPES                                                                        \
    "get<T>: T is double, float, std::int32_t, std::int64_t, std::string or std::string_view"

namespace simwire {

// ---------------------------------------------------------------------------
// Status codes and errors

// The library's status codes: results of its operations (HRESULTs, 0x8...)
// and the status a failed connection records (0xC...). They are the values of
// the error codes in error_category().
enum class Status : std::int32_t {
    Ok = 0,
    Fail = static_cast<std::int32_t>(0x80004005u),            // E_FAIL
    InvalidArgument = static_cast<std::int32_t>(0x80070057u), // E_INVALIDARG
    InsufficientBuffer = static_cast<std::int32_t>(0x8007007Au),
    Abort = static_cast<std::int32_t>(0x80004004u),       // a message of invalid size
    OutOfMemory = static_cast<std::int32_t>(0x8007000Eu), // E_OUTOFMEMORY
    SendQueueFull = static_cast<std::int32_t>(0x80070718u),
    ClientClosed = static_cast<std::int32_t>(0x80070006u), // the handle is closed
    TimedOut = static_cast<std::int32_t>(0x800705B4u),     // a time-out passed
    LinkFailed = static_cast<std::int32_t>(0xC000013Eu),
    PipeBroken = static_cast<std::int32_t>(0xC000014Bu),
    ConnectionReset = static_cast<std::int32_t>(0xC000020Du),
    Cancelled = static_cast<std::int32_t>(0xC0000120u),
    RemoteDisconnect = static_cast<std::int32_t>(0xC000013Cu),
    ConnectionAborted = static_cast<std::int32_t>(0xC0000241u),
    BufferOverflow = static_cast<std::int32_t>(0x80000005u),
};

// The category of the library's status codes: message() gives the meaning,
// then the code in hex and its name ("the simulator closed the pipe
// (0xC000014B STATUS_PIPE_BROKEN)"); name() is "simwire".
SIMWIRE_API const std::error_category& error_category() noexcept;

inline std::error_code make_error_code(Status status) noexcept {
    return {static_cast<int>(status), error_category()};
}

// Every error thrown by the library. what() is a complete sentence.
class SIMWIRE_API Error : public std::system_error {
public:
    Error(std::error_code code, const std::string& message);
    const char* what() const noexcept override;

private:
    std::shared_ptr<const std::string> message_;
};

// One step of the fallback chain that connect walks.
struct Attempt {
    std::string transport;      // "pipe", "TCP IPv6" or "TCP IPv4"
    std::string target;         // the pipe path, or "ADDRESS port PORT"
    Status result = Status::Ok; // Ok when it connected, else why not
    std::string reason;         // why it failed, when known; else empty
};

// What an open tried: the configuration files, the published ports and every
// attempt in order.
struct ConnectReport {
    std::vector<std::string> config_read;    // files that were read
    std::vector<std::string> config_missing; // looked for, not there
    std::string registry;                    // where published ports were read
    bool registry_found = false;             // a published port was there
    std::vector<Attempt> attempts;

    // One line per attempt, then the configuration and the published ports.
    SIMWIRE_API std::string describe() const;
};

// No simulator could be reached. what() lists every attempt with its target
// and reason; report() holds the same.
class SIMWIRE_API NoSimulator : public Error {
public:
    NoSimulator(std::error_code code, const std::string& message, ConnectReport report);
    const ConnectReport& report() const noexcept { return *report_; }

private:
    std::shared_ptr<const ConnectReport> report_;
};

// The connect time-out passed before a simulator answered the handshake
// (code: Status::TimedOut).
class SIMWIRE_API ConnectTimeout : public NoSimulator {
public:
    using NoSimulator::NoSimulator;
};

// The connection failed. status() is what the library recorded (for example
// Status::PipeBroken); it is also the code's value.
class SIMWIRE_API ConnectionLost : public Error {
public:
    explicit ConnectionLost(Status status);
    Status status() const noexcept { return static_cast<Status>(code().value()); }
};

// A call on a closed or moved-from client, or on a handle whose client is
// closed (code: Status::ClientClosed).
class SIMWIRE_API ClientClosed : public Error {
public:
    ClientClosed();
};

// ---------------------------------------------------------------------------
// The protocol's enumerations

// The type of a datum's value in a data message.
enum class DataType : std::int32_t {
    Invalid,
    Int32,
    Int64,
    Float32,
    Float64,
    String8,
    String32,
    String64,
    String128,
    String256,
    String260,
    StringV, // no fixed width: refused by data_set
    InitPosition,
    MarkerState,
    Waypoint,
    LatLonAlt,
    Xyz, // the structure types are refused by data_set
};

// How often a request's values are sent.
enum class Period : std::int32_t {
    Never,
    Once,
    VisualFrame,
    SimFrame,
    Second,
};

// Why the simulator refused a call (Refused::code).
enum class ExceptionCode : std::uint32_t {
    None,
    Error,
    SizeMismatch,
    UnrecognizedId,
    Unopened,
    VersionMismatch,
    TooManyGroups,
    NameUnrecognized,
    TooManyEventNames,
    EventIdDuplicate,
    TooManyMaps,
    TooManyObjects,
    TooManyRequests,
    WeatherInvalidPort,
    WeatherInvalidMetar,
    WeatherUnableToGetObservation,
    WeatherUnableToCreateStation,
    WeatherUnableToRemoveStation,
    InvalidDataType,
    InvalidDataSize,
    DataError,
    InvalidArray,
    CreateObjectFailed,
    LoadFlightplanFailed,
    OperationInvalidForObjectType,
    IllegalOperation,
    AlreadySubscribed,
    InvalidEnum,
    DefinitionError,
    DuplicateId,
    DatumId,
    OutOfBounds,
    AlreadyCreated,
    ObjectOutsideRealityBubble,
    ObjectContainer,
    ObjectAi,
    ObjectAtc,
    ObjectSchedule,
};

// The wire names: "FLOAT64", "SECOND", "NAME_UNRECOGNIZED"; "UNKNOWN" for a
// number outside the enumeration.
SIMWIRE_API const char* to_string(DataType type) noexcept;
SIMWIRE_API const char* to_string(Period period) noexcept;
SIMWIRE_API const char* to_string(ExceptionCode code) noexcept;

// ---------------------------------------------------------------------------
// Data sets, requests, subscriptions

// One datum of a data set: the simulator's name, its unit (none for text and
// unitless values), its type, and the field name it is read by. An empty
// `field` takes the name derived from the datum name as the Python client
// derives it: lower case, each run of other characters one underscore, no
// underscore at either end ("FUEL TANK:2" -> "fuel_tank_2").
// The most datums a data set takes; a count past it is refused before anything
// is allocated for it.
constexpr std::size_t kMaxDatums = 65536;

struct Datum {
    Datum() = default;
    Datum(std::string name_, std::optional<std::string> unit_, DataType type_ = DataType::Float64,
          std::string field_ = {})
        : name(std::move(name_)), unit(std::move(unit_)), type(type_), field(std::move(field_)) {}

    std::string name;
    std::optional<std::string> unit;
    DataType type = DataType::Float64;
    std::string field;
};

namespace detail {
struct ClientCore;
struct DataSetState;
struct RequestState;
struct SubscriptionState;
struct Access;
} // namespace detail

// A data definition made by Client::data_set. A handle: copies name the same
// data set, which stays valid across reconnects and after its client is gone.
//
// An empty handle (default-constructed or moved from) is false; its accessors
// give neutral values (id() 0, no datums, size() 0) and the client refuses it
// with Status::InvalidArgument. The same holds for Request and Subscription,
// whose cancel() refuses an empty handle.
class SIMWIRE_API DataSet {
public:
    DataSet() = default;                               // names no data set
    std::uint32_t id() const noexcept;                 // 0 when empty
    const std::vector<Datum>& datums() const noexcept; // fields filled in
    std::size_t size() const noexcept;                 // the record's bytes in a data message
    // The index of a field or datum name; size of datums() when there is none.
    std::size_t find(std::string_view field_or_datum_name) const noexcept;
    explicit operator bool() const noexcept { return state_ != nullptr; }
    friend bool operator==(const DataSet& a, const DataSet& b) noexcept {
        return a.state_ == b.state_;
    }
    friend bool operator!=(const DataSet& a, const DataSet& b) noexcept { return !(a == b); }

private:
    friend struct detail::Access;
    std::shared_ptr<const detail::DataSetState> state_;
};

// What Client::request asks for: the object (0: the user's own), how often,
// and whether only changed values are sent.
struct RequestOptions {
    std::uint32_t object_id = 0;
    Period period = Period::Second;
    bool changed = false;
};

// A data request made by Client::request or Client::request_by_type. A
// handle, as DataSet is.
class SIMWIRE_API Request {
public:
    Request() = default;
    std::uint32_t id() const noexcept;        // 0 when empty
    const DataSet& data_set() const noexcept; // an empty DataSet when empty
    std::uint32_t object_id() const noexcept;
    Period period() const noexcept;
    bool changed() const noexcept;
    bool by_type() const noexcept;
    bool active() const noexcept; // false once cancelled, and when empty
    // Stops the request (a by-type request, answered once, only stops taking
    // its answers). Safe from any thread; a second call does nothing. Throws
    // ClientClosed when its client is closed.
    void cancel() const;
    void cancel(std::error_code& error) const noexcept;
    explicit operator bool() const noexcept { return state_ != nullptr; }
    friend bool operator==(const Request& a, const Request& b) noexcept {
        return a.state_ == b.state_;
    }
    friend bool operator!=(const Request& a, const Request& b) noexcept { return !(a == b); }

private:
    friend struct detail::Access;
    std::shared_ptr<detail::RequestState> state_;
};

// A subscription to a system event, made by Client::subscribe. A handle, as
// DataSet is.
class SIMWIRE_API Subscription {
public:
    Subscription() = default;
    std::uint32_t id() const noexcept;        // 0 when empty
    const std::string& name() const noexcept; // "" when empty
    bool active() const noexcept;             // false once cancelled, and when empty
    // Unsubscribes. Safe from any thread; a second call does nothing. Throws
    // ClientClosed when its client is closed.
    void cancel() const;
    void cancel(std::error_code& error) const noexcept;
    explicit operator bool() const noexcept { return state_ != nullptr; }
    friend bool operator==(const Subscription& a, const Subscription& b) noexcept {
        return a.state_ == b.state_;
    }
    friend bool operator!=(const Subscription& a, const Subscription& b) noexcept {
        return !(a == b);
    }

private:
    friend struct detail::Access;
    std::shared_ptr<detail::SubscriptionState> state_;
};

// ---------------------------------------------------------------------------
// Values of a data message

namespace detail {

// What a get<T> asks for.
enum class ValueKind : std::int32_t { Int32, Int64, Float32, Float64, Text, OwnedText };

template <typename T>
struct ValueKindOf;
template <>
struct ValueKindOf<std::int32_t> {
    static constexpr ValueKind value = ValueKind::Int32;
};
template <>
struct ValueKindOf<std::int64_t> {
    static constexpr ValueKind value = ValueKind::Int64;
};
template <>
struct ValueKindOf<float> {
    static constexpr ValueKind value = ValueKind::Float32;
};
template <>
struct ValueKindOf<double> {
    static constexpr ValueKind value = ValueKind::Float64;
};
template <>
struct ValueKindOf<std::string_view> {
    static constexpr ValueKind value = ValueKind::Text;
};
template <>
struct ValueKindOf<std::string> {
    static constexpr ValueKind value = ValueKind::OwnedText;
};

template <typename T, typename = void>
struct IsValueType : std::false_type {};
template <typename T>
struct IsValueType<T, std::void_t<decltype(ValueKindOf<T>::value)>> : std::true_type {};

// The wire is little-endian: values are assembled byte by byte, which the
// compiler turns into one load on a little-endian host.
inline std::uint64_t load_le(const std::uint8_t* bytes, std::size_t width) noexcept {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i)
        value |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
    return value;
}

// The value bytes of one data message, kept inline when they are few.
class ValueBytes {
public:
    ValueBytes() noexcept = default;
    ValueBytes(const std::uint8_t* data, std::size_t size) : size_(size) {
        if (size > kInline) {
            heap_.reset(new std::uint8_t[size]);
            std::memcpy(heap_.get(), data, size);
        } else if (size != 0) {
            std::memcpy(inline_, data, size);
        }
    }
    ValueBytes(const ValueBytes& other) : ValueBytes(other.data(), other.size_) {}
    ValueBytes(ValueBytes&& other) noexcept : size_(other.size_), heap_(std::move(other.heap_)) {
        if (!heap_ && size_ != 0)
            std::memcpy(inline_, other.inline_, size_);
        other.size_ = 0;
    }
    ValueBytes& operator=(const ValueBytes& other) {
        if (this != &other)
            *this = ValueBytes(other);
        return *this;
    }
    ValueBytes& operator=(ValueBytes&& other) noexcept {
        if (this != &other) {
            size_ = other.size_;
            heap_ = std::move(other.heap_);
            if (!heap_ && size_ != 0)
                std::memcpy(inline_, other.inline_, size_);
            other.size_ = 0;
        }
        return *this;
    }
    ~ValueBytes() = default;

    const std::uint8_t* data() const noexcept { return heap_ ? heap_.get() : inline_; }
    std::size_t size() const noexcept { return size_; }

private:
    static constexpr std::size_t kInline = 48;
    std::size_t size_ = 0;
    std::unique_ptr<std::uint8_t[]> heap_;
    std::uint8_t inline_[kInline] = {};
};

} // namespace detail

// The decoded record of a data message: one field per datum of its data set,
// read by index or by name (the field name or the datum name).
//
//   get<T> takes the type of the field or one that holds every value of it:
//     double        Float64, Float32, Int32
//     float         Float32
//     std::int64_t  Int64, Int32
//     std::int32_t  Int32
//     std::string   String8..String260: the text up to its first NUL, a copy
//     std::string_view  the same text, in place: it ends with this Values
//                   (and with the item that holds it, and when either is
//                   moved from or assigned to). Clang flags a view kept past a
//                   temporary item; keep a std::string for longer.
//   as<T>() copies the whole record into a trivially copyable struct whose
//   size equals the record's (lay it out with #pragma pack(push, 1); the wire
//   is little-endian).
//
// A wrong type, name or index, or a struct of the wrong size, throws Error
// (Status::InvalidArgument) naming the field, its type and the types it can
// give, and what the data set holds. The error-code forms of get return T()
// instead.
//
// ValuesView reads the same way without owning anything: it points at a data
// set and a record that someone else keeps (Values::view(), or the record
// that Client::poll lends to its visitor), and ends with them. copy() makes
// the owning Values.
class Values;

class SIMWIRE_API ValuesView {
public:
    ValuesView(const DataSet& data_set SIMWIRE_LIFETIMEBOUND, const std::uint8_t* record) noexcept
        : data_set_(&data_set), bytes_(record) {}

    template <typename T>
    T get(std::size_t index) const {
        static_assert(detail::IsValueType<T>::value, SIMWIRE_VALUE_TYPES);
        return read<T>(field(index, detail::ValueKindOf<T>::value));
    }
    template <typename T>
    T get(std::string_view field_or_datum_name) const {
        static_assert(detail::IsValueType<T>::value, SIMWIRE_VALUE_TYPES);
        return read<T>(field(field_or_datum_name, detail::ValueKindOf<T>::value));
    }
    template <typename T>
    T get(std::size_t index, std::error_code& error) const noexcept {
        static_assert(detail::IsValueType<T>::value, SIMWIRE_VALUE_TYPES);
        Field f{};
        error = locate(index, detail::ValueKindOf<T>::value, f);
        return error ? T() : read<T>(f);
    }
    template <typename T>
    T get(std::string_view field_or_datum_name, std::error_code& error) const noexcept {
        static_assert(detail::IsValueType<T>::value, SIMWIRE_VALUE_TYPES);
        Field f{};
        error = locate(field_or_datum_name, detail::ValueKindOf<T>::value, f);
        return error ? T() : read<T>(f);
    }
    template <typename T>
    T as() const {
        static_assert(std::is_trivially_copyable<T>::value,
                      "as<T>: T must be trivially copyable (a packed struct of plain fields)");
        check_record_size(sizeof(T));
        T record;
        std::memcpy(static_cast<void*>(&record), bytes_, sizeof(T));
        return record;
    }

    std::size_t size() const noexcept; // the number of fields
    const DataSet& data_set() const noexcept { return *data_set_; }
    const std::uint8_t* data() const noexcept { return bytes_; } // the record's bytes
    std::size_t byte_size() const noexcept;
    Values copy() const; // an owning copy of the record

private:
    struct Field {
        const std::uint8_t* bytes;
        std::size_t width;
        DataType type;
    };
    Field field(std::size_t index, detail::ValueKind asked) const;
    Field field(std::string_view name, detail::ValueKind asked) const;
    std::error_code locate(std::size_t index, detail::ValueKind asked, Field& out) const noexcept;
    std::error_code locate(std::string_view name, detail::ValueKind asked,
                           Field& out) const noexcept;
    void check_record_size(std::size_t size) const;

    // The field's value as T; field() and locate() have checked that T holds it.
    template <typename T>
    static T read(Field f) {
        if constexpr (std::is_same<T, std::string_view>::value ||
                      std::is_same<T, std::string>::value) {
            const void* nul = std::memchr(f.bytes, 0, f.width);
            const std::size_t length =
                nul ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - f.bytes)
                    : f.width;
            return T(reinterpret_cast<const char*>(f.bytes), length);
        } else if constexpr (std::is_same<T, double>::value) {
            if (f.type == DataType::Float32)
                return static_cast<double>(word<float>(f.bytes));
            if (f.type == DataType::Int32)
                return static_cast<double>(word<std::int32_t>(f.bytes));
            return word<double>(f.bytes);
        } else if constexpr (std::is_same<T, std::int64_t>::value) {
            if (f.type == DataType::Int32)
                return static_cast<std::int64_t>(word<std::int32_t>(f.bytes));
            return word<std::int64_t>(f.bytes);
        } else {
            return word<T>(f.bytes);
        }
    }
    template <typename T>
    static T word(const std::uint8_t* bytes) noexcept {
        const std::uint64_t bits = detail::load_le(bytes, sizeof(T));
        if constexpr (std::is_floating_point<T>::value) {
            using Word = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
            const Word w = static_cast<Word>(bits);
            T value;
            std::memcpy(&value, &w, sizeof value);
            return value;
        } else {
            using Word = std::make_unsigned_t<T>;
            return static_cast<T>(static_cast<Word>(bits));
        }
    }

    const DataSet* data_set_;
    const std::uint8_t* bytes_;
};

class SIMWIRE_API Values {
public:
    Values() = default;

    // Reads this record in place; ends with it.
    ValuesView view() const noexcept SIMWIRE_LIFETIMEBOUND {
        return ValuesView(data_set_, bytes_.data());
    }

    template <typename T>
    T get(std::size_t index) const {
        return view().get<T>(index);
    }
    template <typename T>
    T get(std::string_view field_or_datum_name) const {
        return view().get<T>(field_or_datum_name);
    }
    template <typename T>
    T get(std::size_t index, std::error_code& error) const noexcept {
        return view().get<T>(index, error);
    }
    template <typename T>
    T get(std::string_view field_or_datum_name, std::error_code& error) const noexcept {
        return view().get<T>(field_or_datum_name, error);
    }
    template <typename T>
    T as() const {
        return view().as<T>();
    }

    std::size_t size() const noexcept { return view().size(); } // the number of fields
    const DataSet& data_set() const noexcept { return data_set_; }
    const std::uint8_t* data() const noexcept { return bytes_.data(); } // the record's bytes
    std::size_t byte_size() const noexcept { return bytes_.size(); }

private:
    friend struct detail::Access;
    DataSet data_set_;
    detail::ValueBytes bytes_;
};

// A view points into the Values: the compiler is told so (see
// SIMWIRE_LIFETIMEBOUND), for every form of get that hands one out.
template <>
inline std::string_view
Values::get<std::string_view>(std::size_t index) const SIMWIRE_LIFETIMEBOUND {
    return view().get<std::string_view>(index);
}
template <>
inline std::string_view
Values::get<std::string_view>(std::string_view field_or_datum_name) const SIMWIRE_LIFETIMEBOUND {
    return view().get<std::string_view>(field_or_datum_name);
}

// ---------------------------------------------------------------------------
// Items that receive hands out (the same fields as the Python client's)

using Version = std::array<std::uint32_t, 4>; // major, minor, build major, build minor

// The simulator answered the handshake; always the first item.
struct Opened {
    std::string application_name;
    Version application_version{};
    Version server_version{};
};

// The values of a data set for one object, answering `request`.
struct Data {
    Request request;
    std::uint32_t object_id = 0;
    std::uint32_t entry = 0; // this object's number among `count` (by-type requests)
    std::uint32_t count = 0;
    Values values;
};

// A data message as Client::poll lends it to the visitor: read in place, no
// copy made. It and everything read from it by reference (values(), a
// get<std::string_view>) end when the visitor returns; copy() keeps it.
class SIMWIRE_API DataView {
public:
    const Request& request() const noexcept { return *request_; }
    std::uint32_t request_id() const noexcept { return request_id_; }
    std::uint32_t object_id() const noexcept { return object_id_; }
    std::uint32_t entry() const noexcept { return entry_; } // as Data::entry
    std::uint32_t count() const noexcept { return count_; }
    const ValuesView& values() const noexcept { return values_; }
    Data copy() const; // the owning item that receive would have handed out

    DataView(const DataView&) = delete;
    DataView& operator=(const DataView&) = delete;

private:
    friend struct detail::Access;
    DataView(const Request& request, std::uint32_t request_id, std::uint32_t object_id,
             std::uint32_t entry, std::uint32_t count, ValuesView values) noexcept
        : request_(&request), request_id_(request_id), object_id_(object_id), entry_(entry),
          count_(count), values_(values) {}
    const Request* request_;
    std::uint32_t request_id_;
    std::uint32_t object_id_;
    std::uint32_t entry_;
    std::uint32_t count_;
    ValuesView values_;
};

// A subscribed event fired; `data` is the number that came with it.
struct Event {
    Subscription subscription;
    std::string name;
    std::uint32_t data = 0;
};

// The simulator refused a call. `call` names it as it was made
// ("subscribe(\"Bogus\")"; empty when unknown), `source` is the handle it
// made (std::monostate when unknown), `index` the simulator's number of the
// argument at fault. `reason` says it in words, as the Python client does:
// the argument at fault by its meaning and value, with a hint where the cause
// is certain ("the unit \"furlongs\" of datum \"ALTITUDE\" is not recognised
// (NAME_UNRECOGNIZED)").
struct Refused {
    ExceptionCode code = ExceptionCode::None;
    std::uint32_t send_id = 0;
    std::variant<std::monostate, DataSet, Request, Subscription> source;
    std::string call;
    std::uint32_t index = 0;
    std::string reason;
};

// The simulator quit.
struct Quit {};

// A message that matches none of this client's requests or subscriptions,
// whole as it came; `kind` is its message id.
struct Raw {
    std::uint32_t kind = 0;
    std::vector<std::uint8_t> message;
};

// The client reopened its connection after `attempts` tries and sent its data
// sets, requests and subscriptions again, in the order they were made.
struct Reconnected {
    std::uint32_t attempts = 0;
};

using Item = std::variant<Opened, Data, Event, Refused, Quit, Raw, Reconnected>;

// What receive hands out: an Item, or why the wait ended without one. Reads
// as the std::optional<Item> it replaces: true when it holds an item, *r and
// r-> the item, so `while (auto item = client.receive(timeout))` and
// `std::get_if<Data>(&*item)` work. When empty, exactly one of timed_out()
// (the time-out passed) and interrupted() (Client::interrupt) is true; a
// close ends a wait with ClientClosed instead.
//
// data(), event() and refused() are the item as that kind, or nullptr; for
// every kind at once use std::visit on *r.
class Received {
public:
    Received() noexcept = default;                  // the time-out passed
    Received(Item item) : item_(std::move(item)) {} // NOLINT: converts

    explicit operator bool() const noexcept { return item_.has_value(); }
    bool has_value() const noexcept { return item_.has_value(); }
    bool timed_out() const noexcept { return !item_ && !interrupted_; }
    bool interrupted() const noexcept { return !item_ && interrupted_; }

    // The item; only when there is one, as with std::optional.
    Item& operator*() & noexcept { return *item_; }
    const Item& operator*() const& noexcept { return *item_; }
    Item&& operator*() && noexcept { return std::move(*item_); }
    Item* operator->() noexcept { return &*item_; }
    const Item* operator->() const noexcept { return &*item_; }

    // Point into this Received: keep it while they are used.
    const Data* data() const noexcept SIMWIRE_LIFETIMEBOUND {
        return item_ ? std::get_if<Data>(&*item_) : nullptr;
    }
    const Event* event() const noexcept SIMWIRE_LIFETIMEBOUND {
        return item_ ? std::get_if<Event>(&*item_) : nullptr;
    }
    const Refused* refused() const noexcept SIMWIRE_LIFETIMEBOUND {
        return item_ ? std::get_if<Refused>(&*item_) : nullptr;
    }

    // The std::optional that receive handed out before it said why it ended.
    operator std::optional<Item>() && { return std::move(item_); } // NOLINT: converts

private:
    friend struct detail::Access;
    std::optional<Item> item_;
    bool interrupted_ = false;
};

// What Client::poll hands back: how many items its visitor was given, and,
// when none, why the wait ended, as Received says it. Converts to that
// count, so `std::size_t n = client.poll(visitor)` reads as a plain count.
class Polled {
public:
    Polled() noexcept = default; // nothing came before the time-out passed
    explicit Polled(std::size_t handled) noexcept : handled_(handled) {}

    std::size_t handled() const noexcept { return handled_; }
    operator std::size_t() const noexcept { return handled_; } // NOLINT: converts
    bool timed_out() const noexcept { return handled_ == 0 && !interrupted_; }
    bool interrupted() const noexcept { return handled_ == 0 && interrupted_; }

private:
    friend struct detail::Access;
    std::size_t handled_ = 0;
    bool interrupted_ = false;
};

namespace detail {

// Client::poll's visitor behind one plain function pointer, so that the
// library's loop is compiled once: `data` set for a data message, `item`
// (never a Data) for the rest.
using PollSink = void (*)(void* visitor, const DataView* data, Item* item);

template <typename Visitor>
void visit_item(void* context, const DataView* data, Item* item) {
    Visitor& visitor = *static_cast<Visitor*>(context);
    if (data) {
        visitor(*data);
        return;
    }
    if (auto* opened = std::get_if<Opened>(item))
        visitor(*opened);
    else if (auto* event = std::get_if<Event>(item))
        visitor(*event);
    else if (auto* refused = std::get_if<Refused>(item))
        visitor(*refused);
    else if (auto* quit = std::get_if<Quit>(item))
        visitor(*quit);
    else if (auto* raw = std::get_if<Raw>(item))
        visitor(*raw);
    else if (auto* reconnected = std::get_if<Reconnected>(item))
        visitor(*reconnected);
}

} // namespace detail

// ---------------------------------------------------------------------------
// Connecting

// Back-off between attempts, for reconnecting and for connect's `wait`: the
// first pause, doubling up to the longest.
struct Backoff {
    std::chrono::milliseconds first{500};
    std::chrono::milliseconds longest{10000};
};

struct ConnectOptions {
    // A section of the configuration file; none: the built-in settings, no
    // file read.
    std::optional<std::uint32_t> config_index;
    // Reopen after a loss or a quit, sending every data set, request and
    // subscription again, then hand out Reconnected.
    bool reconnect = false;
    // Bounds connecting and the simulator's answer together (ConnectTimeout).
    // None: the answer is awaited at most 10 s. At most ten years
    // (315360000000 ms).
    std::optional<std::chrono::milliseconds> timeout;
    // Keep trying, with the back-off, until a simulator answers (or `timeout`
    // passes: ConnectTimeout).
    bool wait = false;
    // first > 0 and longest >= first, longest at most ten years, else connect
    // throws Error (Status::InvalidArgument).
    Backoff backoff{};
};

// One connection to the simulator. Move-only; the destructor closes it.
class SIMWIRE_API Client {
public:
    Client() noexcept; // a closed client
    ~Client();
    Client(Client&& other) noexcept;
    Client& operator=(Client&& other) noexcept; // closes what it held before
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Sends what is still buffered and closes. A receive waiting in another
    // thread ends with ClientClosed. Any thread; later calls do nothing. The
    // error-code form, for code written with error codes throughout, always
    // clears `error`: closing cannot fail.
    void close() noexcept;
    void close(std::error_code& error) noexcept;
    bool closed() const noexcept;    // close() was called, or moved from
    bool connected() const noexcept; // up: not closed, lost or reconnecting

    // What the latest open tried. Throws ClientClosed.
    ConnectReport report() const;
    ConnectReport report(std::error_code& error) const;

    // Declares a data definition; the client assigns its id. At least one
    // datum and at most kMaxDatums; names, units and field names unique, at most 255 bytes of UTF-8
    // without NUL; StringV and the structure types are refused. Throws Error
    // (Status::InvalidArgument) naming the datum at fault, ClientClosed, or
    // ConnectionLost.
    DataSet data_set(std::initializer_list<Datum> datums);
    DataSet data_set(const std::vector<Datum>& datums);
    DataSet data_set(std::initializer_list<Datum> datums, std::error_code& error) noexcept;
    DataSet data_set(const std::vector<Datum>& datums, std::error_code& error) noexcept;

    // Asks for the values of `data_set` for one object every `options.period`
    // (or every `period`, for the user's own object, all values). Throws
    // Error (an empty data set, or one of another client), ClientClosed or
    // ConnectionLost.
    Request request(const DataSet& data_set, RequestOptions options = {});
    Request request(const DataSet& data_set, Period period);
    Request request(const DataSet& data_set, RequestOptions options,
                    std::error_code& error) noexcept;
    Request request(const DataSet& data_set, Period period, std::error_code& error) noexcept;
    // Asks once for the values of `data_set` for every object.
    Request request_by_type(const DataSet& data_set);
    Request request_by_type(const DataSet& data_set, std::error_code& error) noexcept;
    // Subscribes to a system event by name.
    Subscription subscribe(std::string_view event_name);
    Subscription subscribe(std::string_view event_name, std::error_code& error) noexcept;

    // The next item; empty and timed_out() when `timeout` passes with nothing
    // (none, or more than ten years: no
    // limit), empty and interrupted() when interrupt() ended the
    // wait. A lost connection throws ConnectionLost once every message that
    // came before the loss was handed out (with `reconnect` it reconnects
    // instead and hands out Reconnected). Throws ClientClosed when called on
    // a closed client or when another thread closes it meanwhile.
    Received receive(std::optional<std::chrono::milliseconds> timeout = std::nullopt);
    // The same without exceptions: `error` is cleared, or set to the code the
    // throwing form would throw (and an empty Received returned).
    Received receive(std::optional<std::chrono::milliseconds> timeout,
                     std::error_code& error) noexcept;
    Received receive(std::error_code& error) noexcept;

    // The fast loop: waits up to `timeout` (as receive does) for the first
    // item, then calls `visitor` once for each item that is ready, oldest
    // first, and returns how many it handled; 0 with timed_out() or
    // interrupted() when the wait ended with none. Data comes as a
    // `const DataView&` lent for the call (no copy, allocation or lock per
    // message: copy() keeps one); the rest as the items receive hands out
    // (Opened&, Event&, Refused&, Quit&, Raw&, Reconnected&), so a generic
    // lambda or an overload set works. Losses, reconnects and a close are
    // reported as by receive. The visitor may call the client (request,
    // cancel, interrupt, close: a close ends the batch and the next call
    // throws ClientClosed) but not receive or poll (Error,
    // Status::InvalidArgument). What the visitor throws passes through; the
    // items after it stay queued.
    template <typename Visitor>
    Polled poll(Visitor&& visitor,
                std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
        return poll_with(&detail::visit_item<std::remove_reference_t<Visitor>>, address_of(visitor),
                         timeout, nullptr);
    }
    // The same, the library's errors in `error` (cleared, or set with 0
    // returned) rather than thrown.
    template <typename Visitor>
    Polled poll(Visitor&& visitor, std::optional<std::chrono::milliseconds> timeout,
                std::error_code& error) {
        return poll_with(&detail::visit_item<std::remove_reference_t<Visitor>>, address_of(visitor),
                         timeout, &error);
    }
    template <typename Visitor>
    Polled poll(Visitor&& visitor, std::error_code& error) {
        return poll(std::forward<Visitor>(visitor), std::nullopt, error);
    }

    // Makes a waiting receive come back empty and interrupted(); when none
    // waits, the next receive that finds nothing queued does. Any thread.
    void interrupt() noexcept;

private:
    friend struct detail::Access;
    template <typename T>
    static void* address_of(T& visitor) noexcept {
        return const_cast<void*>(static_cast<const void*>(std::addressof(visitor)));
    }
    Polled poll_with(detail::PollSink sink, void* visitor,
                     std::optional<std::chrono::milliseconds> timeout, std::error_code* error);
    std::shared_ptr<detail::ClientCore> core_;
};

// Opens a connection and returns once the simulator answered the handshake
// (its Opened item is the first that receive hands out). `name` is the
// application's name (at most 255 bytes of UTF-8, no NUL). Throws NoSimulator
// listing every attempt when nothing answers, ConnectTimeout when
// `options.timeout` passes first, Error (Status::InvalidArgument) for bad
// options or a configuration index that no configuration file has.
SIMWIRE_API Client connect(std::string_view name, const ConnectOptions& options = {});
// The same without exceptions: on failure `error` is set and the client is
// closed. `report` receives what the open tried, each attempt and why it
// failed (report.describe() is the list that NoSimulator's what() gives),
// whether it succeeded or not.
SIMWIRE_API Client connect(std::string_view name, const ConnectOptions& options,
                           std::error_code& error) noexcept;
SIMWIRE_API Client connect(std::string_view name, const ConnectOptions& options,
                           ConnectReport& report, std::error_code& error) noexcept;

} // namespace simwire

namespace std {
template <>
struct is_error_code_enum<simwire::Status> : true_type {};
} // namespace std
