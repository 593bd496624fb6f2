/*
 * Turns datum names into field names and checks and prints the text that goes to the simulator.
 * field_name goes over the bytes once, folding case and joining runs of other characters, and then
 * patches a result that is empty, starts with a digit or is a keyword. check_text reports through
 * throw_invalid and uses quoted to make a NUL visible in the message. Nothing here keeps state
 * between calls.
 */
#include "sdk/field_names.h"

#include <cstdint>
#include <cstring>

#include "protocol/request_layouts.h"
#include "sdk/core.h"

namespace simwire::detail {
namespace {

// The lower-case keywords of Python: a derived name is the same in both
// languages, so a program ported from one to the other reads the same fields.
constexpr const char* kKeywords[] = {
    "and",    "as",   "assert", "async",  "await",  "break",   "class",    "continue",
    "def",    "del",  "elif",   "else",   "except", "finally", "for",      "from",
    "global", "if",   "import", "in",     "is",     "lambda",  "nonlocal", "not",
    "or",     "pass", "raise",  "return", "try",    "while",   "with",     "yield",
};

// A text field holds the text and its NUL.
constexpr size_t kMaxTextBytes = kStringFieldSize - 1;

bool is_name_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

} // namespace

std::string field_name(std::string_view datum_name) {
    std::string name;
    bool gap = false;
    for (char c : datum_name) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (is_name_char(c)) {
            // The underscore is written only once another name character follows, so "(A) B:"
            // gives "a_b" with none at either end.
            if (gap && !name.empty())
                name += '_';
            gap = false;
            name += c;
        } else {
            gap = true;
        }
    }
    if (name.empty())
        return "value";
    if (name[0] >= '0' && name[0] <= '9')
        name = "v_" + name;
    for (const char* keyword : kKeywords)
        if (name == keyword)
            return name + "_";
    return name;
}

void check_text(std::string_view text, const std::string& what) {
    // Callers pass such text on as C strings, which would end at the NUL.
    if (text.find('\0') != std::string_view::npos)
        throw_invalid(what + " " + quoted(text) + " holds a NUL character");
    if (text.size() > kMaxTextBytes)
        throw_invalid(what + " is " + std::to_string(text.size()) + " bytes in UTF-8; at most " +
                      std::to_string(kMaxTextBytes) + " fit");
}

std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        // Written as a backslash and a zero, since what() returns a C string that a raw NUL would
        // cut off.
        if (c == '\0') {
            out += "\\0";
            continue;
        }
        out += c;
    }
    return out + "\"";
}

} // namespace simwire::detail
