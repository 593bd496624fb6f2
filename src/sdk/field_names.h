// The names a data set's fields are read by, and the checks on the text the
// client sends (datum names, units, event and application names).
#pragma once

#include <string>
#include <string_view>

namespace simwire::detail {

// The field name derived from a datum name, as the Python client derives it:
// lower case, each run of other characters one underscore, none at either
// end; "value" when nothing is left, "v_" before a leading digit, and "_"
// after a Python keyword ("FUEL TANK:2" -> "fuel_tank_2").
std::string field_name(std::string_view datum_name);

// Throws Error (Status::InvalidArgument) naming `what` when `text` cannot be
// sent: a NUL in it, or more bytes than fit its field with its NUL.
void check_text(std::string_view text, const std::string& what);

// "\"text\"", with quotes and backslashes escaped, as refusals name calls.
std::string quoted(std::string_view text);

} // namespace simwire::detail
