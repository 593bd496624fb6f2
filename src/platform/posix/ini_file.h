// The INI reader behind the profile functions and the registry stand-in.
//
// Files are streamed through a fixed-size read buffer, byte by byte through a
// small line state machine: no line, section or key is ever held in memory, so
// a hostile file (binary bytes, NULs, a line of a gigabyte, thousands of
// sections) costs time in proportion to its size and nothing more.
//
// Rules: a line whose first non-blank character is ';' is a comment; a line
// whose first non-blank character is '[' starts a section whose name runs to
// ']' (or to the end of the line); any other non-blank line inside a section is
// an entry "key=value" (a line without '=' is an entry with no value). Blanks
// (space, tab, carriage return) around names and values are dropped; names
// match without regard to ASCII case; the first section of a name and the
// first key of a name in it win. Values are bytes: a NUL inside a value is
// copied like any other byte.
#pragma once

#include <cstdint>
#include <string>

namespace simwire::platform::ini {

// The largest file read: a larger one, or anything but a regular file (a
// FIFO, a device, a folder), reads as no file.
constexpr uint64_t kMaxFileSize = 1u << 20;

// Why `path` is not read, in words ("it is a FIFO, not a regular file", "it is
// larger than ..."); "" when it is read or nothing is there. `*present` tells
// the two apart.
std::string file_problem(const char* path, bool* present);

struct ValueResult {
    bool found = false;  // the key exists in the section (its value may be empty)
    bool cut = false;    // the value did not fit and was cut to capacity - 1
    uint32_t length = 0; // characters copied, terminator not counted
};

// Copies the value of `key` in the first section named `section` into `out`,
// cut to `capacity` - 1 characters and terminated. When the key is not found
// `out` is left untouched. A path that is not a readable regular file reads as
// an empty file.
ValueResult read_value(const char* path, const char* section, const char* key, char* out,
                       uint32_t capacity);

// Copies the entries of the first section named `section` into `out` as
// "key=value\0key=value\0\0" (blanks around keys and values dropped). An entry
// that does not fit is cut, and the ones after it are left out; the list is
// always closed by its two terminators when `capacity` >= 2. Returns the count
// of characters copied without the final terminator; 0 for no file, no such
// section or a section without entries.
uint32_t read_section(const char* path, const char* section, char* out, uint32_t capacity);

} // namespace simwire::platform::ini
