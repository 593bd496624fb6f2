/*
 * Turns a pipe path and a registry key into display text, and checks a configuration file in two
 * stages: by its attributes, then through an open handle for its type and size. An empty result
 * means no problem was found.
 */
#include "platform/locations.h"

#include "platform/win32/system.h"
#include "simwire/peer_names.h"

namespace simwire::platform {

std::string pipe_location(const char* path) { return path; }

std::string registry_location() { return std::string("HKEY_CURRENT_USER\\") + peer::kRegistryKey; }

std::string config_file_problem(const char* path, bool* present) {
    *present = false;
    // Asked before opening, because CreateFileA without FILE_FLAG_BACKUP_SEMANTICS fails on a
    // folder and would hide the clearer answer.
    const DWORD attributes = GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        // Absence is no problem: the result is empty too, so only `*present` tells a missing file
        // from a usable one.
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
            return std::string();
        *present = true;
        return "it cannot be opened (error " + std::to_string(error) + ")";
    }
    *present = true;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY)
        return "it is a folder, not a regular file";
    // Opened without waiting for anyone and shared with writers: only to
    // learn what it is and its size.
    const HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return "it cannot be opened (error " + std::to_string(GetLastError()) + ")";
    std::string problem;
    LARGE_INTEGER size{};
    // Type before size, since a name such as NUL opens as a device. A file of exactly
    // kMaxConfigFileSize bytes still passes.
    if (GetFileType(file) != FILE_TYPE_DISK)
        problem = "it is no regular file";
    else if (!GetFileSizeEx(file, &size))
        problem = "its size cannot be read (error " + std::to_string(GetLastError()) + ")";
    else if (static_cast<unsigned long long>(size.QuadPart) > kMaxConfigFileSize)
        problem = "it is larger than the 1 MiB that such a file may have (" +
                  std::to_string(size.QuadPart) + " bytes)";
    CloseHandle(file);
    return problem;
}

} // namespace simwire::platform
