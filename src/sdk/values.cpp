// Reading the fields of a data message's record, with refusals that name what
// was asked and what the data set holds.
#include <string>

#include "protocol/messages.h"
#include "sdk/core.h"
#include "sdk/field_names.h"

namespace simwire {
namespace {

const char* kind_text(detail::ValueKind kind) {
    switch (kind) {
    case detail::ValueKind::Int32:
        return "std::int32_t";
    case detail::ValueKind::Int64:
        return "std::int64_t";
    case detail::ValueKind::Float32:
        return "float";
    case detail::ValueKind::Float64:
        return "double";
    case detail::ValueKind::Text:
        return "std::string_view";
    case detail::ValueKind::OwnedText:
        return "std::string";
    }
    return "an unknown type";
}

// The types get<T> gives for a field of `type`: its own, and those that hold
// every value of it.
const char* types_given(DataType type) {
    // refuse_field prints this text when holds() has said no, so the two switches must change
    // together.
    switch (type) {
    case DataType::Int32:
        return "std::int32_t, std::int64_t or double";
    case DataType::Int64:
        return "std::int64_t";
    case DataType::Float32:
        return "float or double";
    case DataType::Float64:
        return "double";
    case DataType::String8:
    case DataType::String32:
    case DataType::String64:
    case DataType::String128:
    case DataType::String256:
    case DataType::String260:
        return "std::string or std::string_view";
    default:
        return "nothing (read it with as<T>() or data())";
    }
}

// Only conversions that keep every value are allowed. A double has 53 bits of precision, enough
// for any Int32 but not for an Int64 such as 2^53 + 1, which would be rounded.
bool holds(DataType type, detail::ValueKind kind) {
    using detail::ValueKind;
    switch (type) {
    case DataType::Int32:
        return kind == ValueKind::Int32 || kind == ValueKind::Int64 || kind == ValueKind::Float64;
    case DataType::Int64:
        return kind == ValueKind::Int64;
    case DataType::Float32:
        return kind == ValueKind::Float32 || kind == ValueKind::Float64;
    case DataType::Float64:
        return kind == ValueKind::Float64;
    case DataType::String8:
    case DataType::String32:
    case DataType::String64:
    case DataType::String128:
    case DataType::String256:
    case DataType::String260:
        return kind == ValueKind::Text || kind == ValueKind::OwnedText;
    default:
        return false;
    }
}

// "data set 2 holds altitude (\"PLANE ALTITUDE\", Float64), title (\"TITLE\", String256)".
std::string contents(const DataSet& data_set) {
    std::string text = "data set " + std::to_string(data_set.id()) + " holds ";
    const std::vector<Datum>& datums = data_set.datums();
    for (std::size_t i = 0; i < datums.size(); ++i) {
        // The index comes first because get takes it as well as a name, as in 0: altitude ("PLANE
        // ALTITUDE", Float64).
        text += (i ? ", " : "") + std::to_string(i) + ": " + datums[i].field + " (" +
                detail::quoted(datums[i].name) + ", " + to_string(datums[i].type) + ")";
    }
    return text;
}

constexpr const char* kEmpty = "these values are empty: they come with a Data item";

// Why get<T>, asked for the field at `index` of `data_set` (`missing` when
// there is none), found no value of its type.
[[noreturn]] void refuse_field(const DataSet& data_set, detail::ValueKind asked,
                               const std::string& argument, std::size_t index,
                               const std::string& missing) {
    // Rebuilds the call as the caller wrote it, such as get<double>(3); a name arrives here
    // already quoted.
    const std::string call = "get<" + std::string(kind_text(asked)) + ">(" + argument + ")";
    // Goes through the checks of locate again, in the same order, to tell which one failed: no
    // data set, no such field, or a field of another type. The data set must be tested before its
    // datums are read.
    if (!data_set)
        detail::throw_invalid(call + ": " + kEmpty);
    const std::vector<Datum>& datums = data_set.datums();
    if (index >= datums.size())
        detail::throw_invalid(call + ": " + missing + "; " + contents(data_set));
    const Datum& datum = datums[index];
    detail::throw_invalid(call + ": field " + std::to_string(index) + " (" + datum.field + ") is " +
                          to_string(datum.type) + ", which gives " + types_given(datum.type) +
                          "; " + contents(data_set));
}

} // namespace

// Two levels: data_set_ must point to a DataSet, and that DataSet may itself be empty, which is
// what the test asks. Empty values have size 0.
std::size_t ValuesView::size() const noexcept {
    return *data_set_ ? data_set_->datums().size() : 0;
}

std::size_t ValuesView::byte_size() const noexcept { return *data_set_ ? data_set_->size() : 0; }

Values ValuesView::copy() const {
    return *data_set_ ? detail::Access::make_values(*data_set_, bytes_) : Values();
}

// Reports failure by code alone, so that it can stay noexcept; field() builds the message. out is
// written only on success.
std::error_code ValuesView::locate(std::size_t index, detail::ValueKind asked,
                                   Field& out) const noexcept {
    // The overload by name also relies on this bound: what find returns for an unknown name has to
    // be past the last datum to be refused here.
    if (!(*data_set_) || index >= (*data_set_).datums().size())
        return make_error_code(Status::InvalidArgument);
    const Datum& datum = (*data_set_).datums()[index];
    if (!holds(datum.type, asked))
        return make_error_code(Status::InvalidArgument);
    const detail::DataSetState& state = detail::Access::state((*data_set_));
    // offsets runs parallel to datums: with offsets 0 and 8, index 1 starts at bytes_ + 8. The
    // field points into the record without copying, so it is valid only while those bytes are. The
    // width is that of the type, not the length of a text in it.
    out = Field{bytes_ + state.offsets[index], datum_width(static_cast<std::uint32_t>(datum.type)),
                datum.type};
    return {};
}

std::error_code ValuesView::locate(std::string_view name, detail::ValueKind asked,
                                   Field& out) const noexcept {
    if (!(*data_set_))
        return make_error_code(Status::InvalidArgument);
    return locate((*data_set_).find(name), asked, out);
}

// An error code that tests false means success. The path after it needs no return, since
// refuse_field always throws.
ValuesView::Field ValuesView::field(std::size_t index, detail::ValueKind asked) const {
    Field out{};
    if (!locate(index, asked, out))
        return out;
    refuse_field(*data_set_, asked, std::to_string(index), index,
                 "no field " + std::to_string(index));
}

ValuesView::Field ValuesView::field(std::string_view name, detail::ValueKind asked) const {
    Field out{};
    if (!locate(name, asked, out))
        return out;
    // The name is looked up a second time, on the failing path only, so that refuse_field can tell
    // an unknown name from a field of the wrong type.
    refuse_field(*data_set_, asked, detail::quoted(name), (*data_set_).find(name),
                 "no field or datum of that name");
}

// The sizes must be equal, so padding counts: a struct of a double and a std::int32_t usually
// takes 16 bytes and is refused for a record of 12.
void ValuesView::check_record_size(std::size_t size) const {
    if (!(*data_set_))
        detail::throw_invalid(std::string("as<T>(): ") + kEmpty);
    if (size != (*data_set_).size())
        detail::throw_invalid(
            "as<T>() with a struct of " + std::to_string(size) + " bytes: the record of data set " +
            std::to_string((*data_set_).id()) + " is " + std::to_string((*data_set_).size()) +
            " bytes; " + contents((*data_set_)));
}

} // namespace simwire
