// Small text rules that several parts of the POSIX backend share: how an
// environment variable counts as set, and ASCII case folding (names of pipes,
// sections and keys match without regard to case, whatever the locale).
#pragma once

#include <cstddef>

namespace simwire::platform::posix {

// The value of the environment variable `name`; null when it is unset or
// empty, so an empty setting falls through to the next choice.
const char* nonempty_env(const char* name);

// 'A' to 'Z' become 'a' to 'z'; every other byte stays as it is.
unsigned char fold_ascii(unsigned char c);

// Whether the first `n` characters of `a` and `b` are the same but for ASCII
// case. A string that ends before `n` matches only one that ends there too.
bool equal_ascii_no_case(const char* a, const char* b, size_t n);

// Case-insensitive ASCII comparison of two NUL-terminated strings (null reads
// as the empty string): negative, 0 or positive.
int compare_ascii_no_case(const char* a, const char* b);

} // namespace simwire::platform::posix
