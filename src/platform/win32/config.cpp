// Configuration sources: known folders, paths, the INI "profile" functions
// and the current user's registry.
#include "platform/win32/system.h"

#include <shlobj.h>
#include <shlwapi.h>

namespace simwire::platform {

static_assert(kMaxPath == MAX_PATH, "path buffers are MAX_PATH characters");

namespace {

bool known_folder(int csidl, char* out) {
    // No window, no token, flag 0: the folder's current path.
    return SUCCEEDED(SHGetFolderPathA(nullptr, csidl, nullptr, 0, out));
}

} // namespace

bool shared_documents_folder(char* out) { return known_folder(CSIDL_COMMON_DOCUMENTS, out); }

bool user_documents_folder(char* out) { return known_folder(CSIDL_PERSONAL, out); }

bool current_directory(char* out) {
    // A directory too long for the buffer leaves it unwritten and returns the
    // size it would need; that counts as no directory.
    const DWORD length = GetCurrentDirectoryA(static_cast<DWORD>(kMaxPath), out);
    return length != 0 && length < kMaxPath;
}

bool path_combine(char* out, const char* directory, const char* file) {
    return PathCombineA(out, directory, file) != nullptr;
}

uint32_t profile_string(const char* section, const char* key, const char* fallback, char* out,
                        uint32_t capacity, const char* path) {
    return GetPrivateProfileStringA(section, key, fallback, out, capacity, path);
}

uint32_t profile_section(const char* section, char* out, uint32_t capacity, const char* path) {
    return GetPrivateProfileSectionA(section, out, capacity, path);
}

bool registry_string(const char* key, const char* name, char* out, uint32_t capacity) {
    if (capacity == 0)
        return false;
    out[0] = '\0';
    HKEY opened = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, key, 0, KEY_READ, &opened) != ERROR_SUCCESS)
        return false;
    DWORD size = capacity;
    const LONG result =
        RegQueryValueExA(opened, name, nullptr, nullptr, reinterpret_cast<BYTE*>(out), &size);
    RegCloseKey(opened);
    if (result != ERROR_SUCCESS) {
        out[0] = '\0';
        return false;
    }
    // The system does not promise a terminator: a value stored without one
    // that fills the whole buffer does not fit.
    if (size < capacity) {
        out[size] = '\0';
    } else if (out[capacity - 1] != '\0') {
        out[0] = '\0';
        return false;
    }
    return true;
}

int compare_no_case(const char* a, const char* b) { return lstrcmpiA(a, b); }

} // namespace simwire::platform
