// The text of a code, one shape for every interface (the C++ API, the C
// interface and the Python bindings), so that a user who meets a code in one
// reads it the same way in the others.
#pragma once

#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "status/status_codes.h"

namespace simwire {

// The entry of `code` in `table`, or nullptr.
template <std::size_t N>
const NamedCode* find_named_code(const NamedCode (&table)[N], uint32_t code) {
    for (const NamedCode& known : table)
        if (known.code == code)
            return &known;
    return nullptr;
}

// "the simulator closed the pipe: reconnect when ... (0xC000014B
// STATUS_PIPE_BROKEN)": what happened and what to do lead, as that is what a
// reader acts on; the number and its name close, for searching and reports.
// `known` is the code's entry, or nullptr for a code that has none.
inline std::string status_text(uint32_t code, const NamedCode* known) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08" PRIX32, code);
    if (!known)
        return "an unknown result code (" + std::string(hex) + ")";
    return std::string(known->meaning) + ": " + known->advice + " (" + hex + " " + known->name +
           ")";
}

} // namespace simwire
