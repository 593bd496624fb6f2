// The sandbox on Windows: the client reads the real places, so the sandbox
// writes there. A configuration file that stood in the shared or the user's
// documents folder is moved aside under another name while the sandbox
// lives, so that it survives even a test program that dies; the next sandbox
// puts such a leftover back first. The published ports of the current user
// are saved and written back in memory.
#ifdef _WIN32

#include "support/config_sandbox.h"

#include "support/windows_system.h"
#include <shlobj.h>

#include <atomic>
#include <string>

#include "simwire/peer_names.h"

namespace fs = std::filesystem;

namespace simwire::test {

namespace {

constexpr char kSavedSuffix[] = ".saved-by-simwire-tests";

fs::path known_folder(int csidl) {
    char path[MAX_PATH];
    if (FAILED(SHGetFolderPathA(nullptr, csidl | CSIDL_FLAG_CREATE, nullptr, 0, path)))
        return {};
    return fs::path(path);
}

fs::path saved_name(const fs::path& file) {
    fs::path saved = file;
    saved += kSavedSuffix;
    return saved;
}

// Moves `from` to `to`, replacing `to`.
bool move_over(const fs::path& from, const fs::path& to) {
    return MoveFileExA(from.string().c_str(), to.string().c_str(), MOVEFILE_REPLACE_EXISTING) !=
           FALSE;
}

bool save_aside(const fs::path& file) {
    std::error_code error;
    const fs::path saved = saved_name(file);
    // A copy left by a run that died is the user's file: it goes back first.
    if (fs::exists(saved, error) && !move_over(saved, file))
        return false;
    if (fs::exists(file, error) && !move_over(file, saved))
        return false;
    return true;
}

void put_back(const fs::path& file) {
    std::error_code error;
    fs::remove(file, error);
    const fs::path saved = saved_name(file);
    if (fs::exists(saved, error))
        move_over(saved, file);
}

HKEY open_port_key(REGSAM access, bool create) {
    HKEY key = nullptr;
    const LONG result = create
                            ? RegCreateKeyExA(HKEY_CURRENT_USER, peer::kRegistryKey, 0, nullptr, 0,
                                              access, nullptr, &key, nullptr)
                            : RegOpenKeyExA(HKEY_CURRENT_USER, peer::kRegistryKey, 0, access, &key);
    return result == ERROR_SUCCESS ? key : nullptr;
}

std::string unique_folder_name() {
    static std::atomic<unsigned> counter{0};
    return "simwire-config-" + std::to_string(GetCurrentProcessId()) + "-" +
           std::to_string(counter++);
}

} // namespace

ConfigSandbox::ConfigSandbox() {
    const fs::path shared = known_folder(CSIDL_COMMON_DOCUMENTS);
    const fs::path user = known_folder(CSIDL_PERSONAL);
    if (shared.empty() || user.empty())
        return;
    shared_path_ = shared / peer::kConfigFile;
    user_path_ = user / peer::kConfigFile;
    if (!save_aside(shared_path_) || !save_aside(user_path_))
        return;

    // The ports, saved and then removed: every sandbox starts with none.
    if (HKEY key = open_port_key(KEY_READ | KEY_SET_VALUE, false)) {
        key_existed_ = true;
        for (auto [name, saved] : {std::pair{peer::kPortValueIPv4, &saved_ipv4_},
                                   std::pair{peer::kPortValueIPv6, &saved_ipv6_}}) {
            DWORD type = 0;
            DWORD size = 0;
            if (RegQueryValueExA(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
                continue;
            saved->data.resize(size);
            if (RegQueryValueExA(key, name, nullptr, &type, saved->data.data(), &size) ==
                ERROR_SUCCESS) {
                saved->present = true;
                saved->type = type;
                saved->data.resize(size);
                RegDeleteValueA(key, name);
            }
        }
        RegCloseKey(key);
    }

    std::error_code error;
    const fs::path root = fs::temp_directory_path(error) / unique_folder_name();
    if (error || !fs::create_directories(root, error))
        return;
    root_ = root;
    previous_cwd_ = fs::current_path(error);
    fs::current_path(root_, error);
    ready_ = !error;
}

ConfigSandbox::~ConfigSandbox() {
    std::error_code ignored;
    if (!previous_cwd_.empty())
        fs::current_path(previous_cwd_, ignored);
    if (!root_.empty())
        fs::remove_all(root_, ignored);
    if (!shared_path_.empty()) {
        put_back(shared_path_);
        put_back(user_path_);
    }

    if (HKEY key = open_port_key(KEY_SET_VALUE, false)) {
        for (auto [name, saved] : {std::pair{peer::kPortValueIPv4, &saved_ipv4_},
                                   std::pair{peer::kPortValueIPv6, &saved_ipv6_}}) {
            if (saved->present)
                RegSetValueExA(key, name, 0, saved->type, saved->data.data(),
                               static_cast<DWORD>(saved->data.size()));
            else
                RegDeleteValueA(key, name);
        }
        RegCloseKey(key);
        if (!key_existed_)
            RegDeleteKeyA(HKEY_CURRENT_USER, peer::kRegistryKey);
    }
}

fs::path ConfigSandbox::config_path(Location where) const {
    switch (where) {
    case kShared:
        return shared_path_;
    case kUser:
        return user_path_;
    case kCwd:
        return root_ / peer::kConfigFile;
    }
    return {};
}

void ConfigSandbox::write_registry(const Body& ipv4, const Body& ipv6) {
    HKEY key = open_port_key(KEY_SET_VALUE, ipv4 || ipv6);
    if (!key)
        return;
    for (auto [name, value] :
         {std::pair{peer::kPortValueIPv4, &ipv4}, std::pair{peer::kPortValueIPv6, &ipv6}}) {
        if (*value)
            RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>((*value)->c_str()),
                           static_cast<DWORD>((*value)->size() + 1));
        else
            RegDeleteValueA(key, name);
    }
    RegCloseKey(key);
}

} // namespace simwire::test

#endif // _WIN32
