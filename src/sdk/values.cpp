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
        return "std::int32_t (Int32)";
    case detail::ValueKind::Int64:
        return "std::int64_t (Int64)";
    case detail::ValueKind::Float32:
        return "float (Float32)";
    case detail::ValueKind::Float64:
        return "double (Float64)";
    case detail::ValueKind::Text:
        return "std::string_view (String8 to String260)";
    }
    return "an unknown type";
}

bool holds(DataType type, detail::ValueKind kind) {
    switch (type) {
    case DataType::Int32:
        return kind == detail::ValueKind::Int32;
    case DataType::Int64:
        return kind == detail::ValueKind::Int64;
    case DataType::Float32:
        return kind == detail::ValueKind::Float32;
    case DataType::Float64:
        return kind == detail::ValueKind::Float64;
    case DataType::String8:
    case DataType::String32:
    case DataType::String64:
    case DataType::String128:
    case DataType::String256:
    case DataType::String260:
        return kind == detail::ValueKind::Text;
    default:
        return false;
    }
}

// "data set 2 holds altitude (\"PLANE ALTITUDE\", Float64), title (\"TITLE\", String256)".
std::string contents(const DataSet& data_set) {
    std::string text = "data set " + std::to_string(data_set.id()) + " holds ";
    const std::vector<Datum>& datums = data_set.datums();
    for (std::size_t i = 0; i < datums.size(); ++i) {
        text += (i ? ", " : "") + std::to_string(i) + ": " + datums[i].field + " (" +
                detail::quoted(datums[i].name) + ", " + to_string(datums[i].type) + ")";
    }
    return text;
}

void check_filled(const DataSet& data_set) {
    if (!data_set)
        detail::throw_invalid("these values are empty: they come with a Data item");
}

} // namespace

std::size_t Values::size() const noexcept { return data_set_ ? data_set_.datums().size() : 0; }

Values::Field Values::field(std::size_t index, detail::ValueKind asked) const {
    check_filled(data_set_);
    const std::vector<Datum>& datums = data_set_.datums();
    if (index >= datums.size())
        detail::throw_invalid("get<" + std::string(kind_text(asked)) + ">(" +
                              std::to_string(index) + "): no field " + std::to_string(index) +
                              "; " + contents(data_set_));
    const Datum& datum = datums[index];
    if (!holds(datum.type, asked))
        detail::throw_invalid("get<" + std::string(kind_text(asked)) + ">(" +
                              std::to_string(index) + "): field " + std::to_string(index) + " (" +
                              datum.field + ") is " + to_string(datum.type) + "; " +
                              contents(data_set_));
    const detail::DataSetState& state = detail::Access::state(data_set_);
    const std::size_t width = datum_width(static_cast<std::uint32_t>(datum.type));
    return Field{bytes_.data() + state.offsets[index], width};
}

Values::Field Values::field(std::string_view name, detail::ValueKind asked) const {
    check_filled(data_set_);
    const std::size_t index = data_set_.find(name);
    if (index >= data_set_.datums().size())
        detail::throw_invalid("get<" + std::string(kind_text(asked)) + ">(" + detail::quoted(name) +
                              "): no field or datum of that name; " + contents(data_set_));
    const Datum& datum = data_set_.datums()[index];
    if (!holds(datum.type, asked))
        detail::throw_invalid("get<" + std::string(kind_text(asked)) + ">(" + detail::quoted(name) +
                              "): field " + std::to_string(index) + " (" + datum.field + ") is " +
                              to_string(datum.type) + "; " + contents(data_set_));
    return field(index, asked);
}

void Values::check_record_size(std::size_t size) const {
    check_filled(data_set_);
    if (size != data_set_.size())
        detail::throw_invalid("as<T>() with a struct of " + std::to_string(size) +
                              " bytes: the record of data set " + std::to_string(data_set_.id()) +
                              " is " + std::to_string(data_set_.size()) + " bytes; " +
                              contents(data_set_));
}

} // namespace simwire
