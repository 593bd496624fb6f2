// The wire names of the protocol's enumerations, from their one table.
#include <cstddef>

#include "protocol/records.h"
#include "simwire/simwire.hpp"

namespace simwire {
namespace {

template <size_t Count>
const char* name_in(const char* const (&names)[Count], size_t value) {
    return value < Count ? names[value] : "UNKNOWN";
}

// The public enumerations follow the wire's numbering.
static_assert(static_cast<int>(DataType::Xyz) == SIM_DATATYPE_XYZ);
static_assert(static_cast<int>(DataType::StringV) == SIM_DATATYPE_STRINGV);
static_assert(static_cast<int>(Period::Second) == SIM_PERIOD_SECOND);
static_assert(static_cast<int>(ExceptionCode::ObjectSchedule) == SIM_EXCEPTION_OBJECT_SCHEDULE);
static_assert(static_cast<int>(ExceptionCode::InvalidDataType) == SIM_EXCEPTION_INVALID_DATA_TYPE);

} // namespace

const char* to_string(DataType type) noexcept {
    return name_in(kDatatypeNames, static_cast<size_t>(type));
}

const char* to_string(Period period) noexcept {
    return name_in(kPeriodNames, static_cast<size_t>(period));
}

const char* to_string(ExceptionCode code) noexcept {
    return name_in(kExceptionNames, static_cast<size_t>(code));
}

} // namespace simwire
