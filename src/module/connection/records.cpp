/*
 * Builds the named records that the extension hands to Python, each an instance of a structure
 * sequence type described by one row of a table. register_records turns the rows into Python types
 * and puts them on the module, and make_record then allocates an instance of one of them and fills
 * it by position. The table, the type objects and the ready flags are parallel arrays under one
 * index, the numeric value of Record. register_records has to run before make_record, since an
 * instance can only be allocated from an initialised type.
 */
#include "module/connection/records.h"

#include <array>
#include <cstddef>
#include <stdexcept>
#include <string>

namespace py = pybind11;

namespace simwire::module {
namespace {

struct RecordShape {
    // Repeats the row's own position, so that shape_of can tell when the table and the enum have
    // drifted apart.
    Record kind;
    const char* name; // the qualified name, which the type keeps a pointer to
    // The attribute under which register_records puts the type on the module.
    const char* short_name;
    const char* doc;
    // Null-terminated, as the interpreter reads it; at most six fields.
    PyStructSequence_Field fields[7];
};

// The interpreter keeps pointers into these for the life of the types.
RecordShape shapes[] = {
    {Record::kOpenReply,
     "simwire._connection.OpenReply",
     "OpenReply",
     "The simulator answered the handshake.",
     {{"application_name", "the simulator's name, its bytes up to the first NUL"},
      {"application_version", "(major, minor, build major, build minor)"},
      {"server_version", "(major, minor, build major, build minor)"},
      {nullptr, nullptr}}},
    {Record::kRefusal,
     "simwire._connection.Refusal",
     "Refusal",
     "The simulator refused a request.",
     {{"code", "the refusal's code, an EXCEPTION number"},
      {"send_id", "the send id of the refused request"},
      {"index", "the simulator's number of the argument at fault"},
      {nullptr, nullptr}}},
    {Record::kEventFired,
     "simwire._connection.EventFired",
     "EventFired",
     "An event of a tracked subscription fired.",
     {{"event_id", "the client's event id"},
      {"data", "the value that came with the event"},
      {"group_id", "the event's group"},
      {nullptr, nullptr}}},
    {Record::kQuitNotice,
     "simwire._connection.QuitNotice",
     "QuitNotice",
     "The simulator quit.",
     {{nullptr, nullptr}}},
    {Record::kUnmatched,
     "simwire._connection.Unmatched",
     "Unmatched",
     "A message handed out whole: it matches nothing tracked, or is malformed.",
     {{"message", "the message as a simwire.Message"},
      {"fault", "what is wrong with it; empty when it only matches nothing"},
      {nullptr, nullptr}}},
    {Record::kDataValues,
     "simwire._connection.DataValues",
     "DataValues",
     "Decoded data for a request that has no object to name it.",
     {{"request_id", "the request's id"},
      {"object_id", "the object the values belong to"},
      {"define_id", "the data definition's id"},
      {"entry", "this message's number among the answer's messages, from 1"},
      {"count", "the answer's number of messages"},
      {"values", "the values, as the data definition's record"},
      {nullptr, nullptr}}},
    {Record::kTaken,
     "simwire._connection.Taken",
     "Taken",
     "What a take gives.",
     {{"items", "the items taken, in order"},
      {"end", "why the take ended without items: one of the TAKE_ numbers"},
      {"finished", "True when every item is a finished data item"},
      {nullptr, nullptr}}},
    {Record::kOpened,
     "simwire._connection.Opened",
     "Opened",
     "What an open gives.",
     {{"connection", "the Connection, or None when the open failed"},
      {"result", "the open's result code"},
      {"report", "what the open tried, an OpenReport"},
      {nullptr, nullptr}}},
    {Record::kLinkState,
     "simwire._connection.LinkState",
     "LinkState",
     "The state of a connection.",
     {{"connected", "True while the connection is up"},
      {"failure", "the failure status recorded, or 0"},
      {nullptr, nullptr}}},
    {Record::kOpenReport,
     "simwire._connection.OpenReport",
     "OpenReport",
     "What an open tried.",
     {{"config_read", "the configuration files read, as bytes"},
      {"config_missing", "the configuration files looked for and not found"},
      {"registry", "where the published ports were read"},
      {"registry_found", "True when a published port was there"},
      {"attempts", "the attempts, in order"},
      {nullptr, nullptr}}},
    {Record::kAttempt,
     "simwire._connection.Attempt",
     "Attempt",
     "One step of the open's fallback chain.",
     {{"transport", "the transport's name, one of transport_names"},
      {"target", "the pipe path (and its socket), or ADDRESS port PORT, as bytes"},
      {"result", "0 when it connected, else a failing code"},
      {"reason", "why it failed, when known, as bytes"},
      {nullptr, nullptr}}},
};

// Taken from the table, so a new row also enlarges the two arrays below.
constexpr size_t kRecordCount = sizeof shapes / sizeof shapes[0];

// Static types, filled once: the interpreter keeps them for the life of the
// process, as it does its own structure sequences.
std::array<PyTypeObject, kRecordCount> types{};
// Set once a type is initialised, so that a later registration in the same process does not
// initialise it again under its live instances.
std::array<bool, kRecordCount> ready{};

// Counts up to the null name that ends the row: 0 for QuitNotice, 6 for DataValues, whose seventh
// slot is the terminator.
size_t field_count(const RecordShape& shape) {
    size_t count = 0;
    while (shape.fields[count].name)
        ++count;
    return count;
}

const RecordShape& shape_of(Record kind) {
    const auto at = static_cast<size_t>(kind);
    // The range test comes first because it guards the index in the second one; a negative kind
    // becomes a huge size_t and fails here too.
    if (at >= kRecordCount || shapes[at].kind != kind)
        throw std::logic_error("record table out of order");
    return shapes[at];
}

} // namespace

// Takes the values in the order of the row's fields: kLinkState needs exactly two, connected and
// then failure. The caller holds the interpreter lock.
py::object make_record(Record kind, std::initializer_list<py::object> fields) {
    const auto at = static_cast<size_t>(kind);
    // The count must match exactly, as the fill below checks no bounds: too few would leave null
    // slots, too many would write past the record. The shape_of call also validates the index used
    // from here on.
    if (fields.size() != field_count(shape_of(kind)))
        throw std::logic_error(std::string("wrong number of fields for ") + shapes[at].name);
    PyObject* record = PyStructSequence_New(&types[at]);
    if (!record)
        throw py::error_already_set();
    // Takes over the new reference without adding one.
    auto owned = py::reinterpret_steal<py::object>(record);
    Py_ssize_t position = 0;
    // SetItem steals a reference while the list's objects keep theirs, so each value gains one for
    // the record to own.
    for (const py::object& field : fields)
        PyStructSequence_SetItem(record, position++, field.inc_ref().ptr());
    return owned;
}

void register_records(py::module_& module) {
    for (size_t at = 0; at < kRecordCount; ++at) {
        RecordShape& shape = shapes[at];
        if (!ready[at]) {
            // The last member is the number of fields visible as a tuple; passing the full count
            // lets Python unpack them all.
            PyStructSequence_Desc desc{shape.name, shape.doc, shape.fields,
                                       static_cast<int>(field_count(shape))};
            if (PyStructSequence_InitType2(&types[at], &desc) != 0)
                throw py::error_already_set();
            // Reached only on success, so a type that failed is tried again at the next
            // registration.
            ready[at] = true;
        }
        // Runs for types that were already initialised too, so a module object created later gets
        // the same types. The attribute takes its own reference.
        module.attr(shape.short_name) =
            py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&types[at]));
    }
}

} // namespace simwire::module
