// The profile functions over our own INI reader (ini_file.h holds its rules).
#include <cstring>

#include "platform/platform.h"
#include "platform/posix/ini_file.h"
#include "platform/posix/text.h"

namespace simwire::platform {

uint32_t profile_string(const char* section, const char* key, const char* fallback, char* out,
                        uint32_t capacity, const char* path) {
    if (!out || capacity == 0)
        return 0;
    if (section && key) {
        const ini::ValueResult value = ini::read_value(path, section, key, out, capacity);
        if (value.found)
            return value.length;
    }
    // No file, section or key: the fallback, cut like a value.
    const char* text = fallback ? fallback : "";
    size_t length = std::strlen(text);
    if (length > capacity - 1)
        length = capacity - 1;
    std::memcpy(out, text, length);
    out[length] = '\0';
    return static_cast<uint32_t>(length);
}

uint32_t profile_section(const char* section, char* out, uint32_t capacity, const char* path) {
    if (!section) {
        if (out && capacity > 0)
            out[0] = '\0';
        return 0;
    }
    return ini::read_section(path, section, out, capacity);
}

int compare_no_case(const char* a, const char* b) { return posix::compare_ascii_no_case(a, b); }

} // namespace simwire::platform
