// The library's result and status codes by name, for the Python package: it
// reads them from here rather than writing the numbers a second time.
#include "module/connection/status_table.h"

#include <cstring>
#include <string>

#include "status/status_codes.h"
#include "status/status_text.h"

namespace py = pybind11;

namespace simwire::module {
namespace {

// "STATUS_PIPE_BROKEN" -> "PIPE_BROKEN", "ERROR_NOT_ENOUGH_QUOTA" ->
// "NOT_ENOUGH_QUOTA"; the E_ names stay as they are.
std::string short_name(const char* name) {
    for (const char* prefix : {"STATUS_", "ERROR_"}) {
        const size_t length = std::strlen(prefix);
        if (std::strncmp(name, prefix, length) == 0)
            return name + length;
    }
    return name;
}

} // namespace

void register_status_table(py::module_& module) {
    py::dict codes;
    py::dict texts;
    for (const NamedCode& known : kNamedCodes) {
        const std::string name = short_name(known.name);
        // Signed, as OSError.winerror holds them.
        codes[py::str(name)] = py::int_(static_cast<int32_t>(known.code));
        texts[py::str(name)] = py::make_tuple(known.name, known.meaning, known.advice);
    }
    module.attr("status_codes") = codes;
    module.attr("status_texts") = texts;
    // The text of a code, from the one function that C++ and C use too.
    module.def(
        "describe_status",
        [](uint32_t code) { return status_text(code, find_named_code(kNamedCodes, code)); },
        py::arg("code"));
}

} // namespace simwire::module
