// The configuration folders on POSIX. Every result goes into a buffer of
// kMaxPath characters; a path that would not fit fails instead of being cut.
#include <unistd.h>

#include <cstring>

#include "platform/platform.h"
#include "platform/posix/text.h"

namespace simwire::platform {
namespace {

using posix::nonempty_env;

// Concatenates up to three pieces into `out`; false (and `out` empty) when the
// result and its terminator need more than kMaxPath characters.
bool join_into(char* out, const char* a, const char* b = "", const char* c = "") {
    const size_t la = std::strlen(a), lb = std::strlen(b), lc = std::strlen(c);
    if (la + lb + lc >= kMaxPath) {
        out[0] = '\0';
        return false;
    }
    // Built in a local buffer first: `out` may be one of the pieces.
    char joined[kMaxPath];
    std::memcpy(joined, a, la);
    std::memcpy(joined + la, b, lb);
    std::memcpy(joined + la + lb, c, lc);
    joined[la + lb + lc] = '\0';
    std::memcpy(out, joined, la + lb + lc + 1);
    return true;
}

} // namespace

bool shared_documents_folder(char* out) {
    if (!out)
        return false;
    const char* folder = nonempty_env("SIMWIRE_SHARED_DOCUMENTS");
    return join_into(out, folder ? folder : "/etc/simwire");
}

bool user_documents_folder(char* out) {
    if (!out)
        return false;
    if (const char* folder = nonempty_env("XDG_DOCUMENTS_DIR"))
        return join_into(out, folder);
    const char* home = nonempty_env("HOME");
    if (!home) {
        out[0] = '\0';
        return false;
    }
    return join_into(out, home, "/Documents");
}

bool current_directory(char* out) {
    if (!out)
        return false;
    if (::getcwd(out, kMaxPath) == nullptr) {
        out[0] = '\0';
        return false;
    }
    return true;
}

bool path_combine(char* out, const char* directory, const char* file) {
    if (!out)
        return false;
    if (!directory && !file) {
        out[0] = '\0';
        return false;
    }
    const char* dir = directory ? directory : "";
    const char* name = file ? file : "";
    // An absolute file name stands on its own; an empty side adds no separator.
    if (name[0] == '/' || dir[0] == '\0')
        return join_into(out, name[0] ? name : dir);
    if (name[0] == '\0')
        return join_into(out, dir);
    const size_t dir_length = std::strlen(dir);
    return join_into(out, dir, dir[dir_length - 1] == '/' ? "" : "/", name);
}

} // namespace simwire::platform
