/*
 * Reads environment settings and compares strings byte by byte, both comparisons going through one
 * ASCII fold that never consults the locale.
 */
#include "platform/posix/text.h"

#include <cstdlib>

namespace simwire::platform::posix {

const char* nonempty_env(const char* name) {
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
}

unsigned char fold_ascii(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

bool equal_ascii_no_case(const char* a, const char* b, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const unsigned char x = fold_ascii(static_cast<unsigned char>(a[i]));
        if (x != fold_ascii(static_cast<unsigned char>(b[i])))
            return false;
        // The bytes matched, so both strings end here; going on would read past their terminators.
        if (x == '\0')
            break;
    }
    return true;
}

int compare_ascii_no_case(const char* a, const char* b) {
    const unsigned char* x = reinterpret_cast<const unsigned char*>(a ? a : "");
    const unsigned char* y = reinterpret_cast<const unsigned char*>(b ? b : "");
    for (;; ++x, ++y) {
        // With equal bytes, a NUL in x means both have ended. "ab" against "ABC" differs at the
        // third byte: 0 - 99 = -99.
        const int diff = static_cast<int>(fold_ascii(*x)) - static_cast<int>(fold_ascii(*y));
        if (diff != 0 || *x == '\0')
            return diff;
    }
}

} // namespace simwire::platform::posix
