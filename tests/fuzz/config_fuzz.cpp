// Fuzz target for the INI reader and what reads values through it: the
// profile functions, the registry file and the connection configuration.
// Input: a byte of capacities, a byte of configuration index, a section name
// and a key (each ended by a NUL), then the file's bytes. The file stands at
// the same path for every source, so the registry and each configuration
// location read it too.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "client/config.h"
#include "fuzz_input.h"
#include "platform/platform.h"
#include "platform/posix/ini_file.h"

using namespace simwire;
using fuzz::check;

namespace {

constexpr char kUntouched = '\x7f';

// The file under test, written anew for each input. The registry is the same
// file, named by its environment variable.
const std::string& file_path() {
    static const std::string path = [] {
        const char* folder = std::getenv("TMPDIR");
        std::string pattern = std::string(folder && *folder ? folder : "/tmp") + "/ini-fuzz-XXXXXX";
        const int fd = ::mkstemp(&pattern[0]);
        check(fd >= 0, "cannot create the file under test");
        ::close(fd);
        ::setenv("SIMWIRE_REGISTRY", pattern.c_str(), 1);
        std::atexit([] { ::unlink(file_path().c_str()); });
        return pattern;
    }();
    return path;
}

// Rewritten in place and cut to size, never truncated to nothing first: some
// file systems flush a file to disk when it is truncated to empty and closed,
// which would make every input cost a disk write.
void write_file(const uint8_t* data, size_t size) {
    static const int fd = ::open(file_path().c_str(), O_WRONLY | O_CLOEXEC);
    check(fd >= 0, "cannot open the file under test");
    for (size_t at = 0; at < size;) {
        const ssize_t n = ::pwrite(fd, data + at, size - at, static_cast<off_t>(at));
        check(n > 0, "cannot write the file under test");
        at += static_cast<size_t>(n);
    }
    check(::ftruncate(fd, static_cast<off_t>(size)) == 0, "cannot cut the file under test");
}

// An output buffer of exactly `capacity` bytes on the heap (a write past it
// is caught), filled with a marker so that untouched bytes can be told.
struct Output {
    explicit Output(uint32_t capacity)
        : bytes(new char[capacity == 0 ? 1 : capacity]), capacity(capacity) {
        std::memset(bytes.get(), kUntouched, capacity == 0 ? 1 : capacity);
    }
    std::unique_ptr<char[]> bytes;
    uint32_t capacity;
};

bool terminated_within(const char* text, uint32_t capacity) {
    return std::memchr(text, '\0', capacity) != nullptr;
}

void read_one_value(const char* path, const std::string& section, const std::string& key,
                    uint32_t capacity) {
    Output out(capacity);
    const platform::ini::ValueResult value =
        platform::ini::read_value(path, section.c_str(), key.c_str(), out.bytes.get(), capacity);
    if (!value.found) {
        check(!value.cut && value.length == 0, "a missing key reports a value");
        check(out.bytes[0] == kUntouched, "a missing key wrote the output");
        return;
    }
    check(value.length < capacity, "a value longer than its buffer");
    check(out.bytes[value.length] == '\0', "a value without its terminator");
    check(!value.cut || value.length == capacity - 1, "a cut value that does not fill its buffer");

    // The profile function reports the same value, and the fallback otherwise.
    Output profile(capacity);
    const uint32_t length = platform::profile_string(section.c_str(), key.c_str(), "fallback",
                                                     profile.bytes.get(), capacity, path);
    check(length == value.length &&
              std::memcmp(profile.bytes.get(), out.bytes.get(), length + 1) == 0,
          "the profile value differs from the reader's");

    // The registry refuses a value that does not fit rather than cutting it.
    Output registry(capacity);
    const bool found =
        platform::registry_string(section.c_str(), key.c_str(), registry.bytes.get(), capacity);
    check(found == !value.cut, "the registry took a cut value or lost a whole one");
    if (found)
        check(std::memcmp(registry.bytes.get(), out.bytes.get(), value.length + 1) == 0,
              "the registry value differs from the reader's");
    else
        check(registry.bytes[0] == '\0', "a refused registry value left text behind");
}

void read_one_section(const char* path, const std::string& section, uint32_t capacity) {
    Output out(capacity);
    const uint32_t length =
        platform::ini::read_section(path, section.c_str(), out.bytes.get(), capacity);
    if (capacity >= 2) {
        check(length < capacity, "a section list beyond its buffer");
        check(out.bytes[length] == '\0', "a section list without its final terminator");
        check(length == 0 || out.bytes[length - 1] == '\0',
              "a section list not closed by two NULs");
    }
}

// atoi's reading of a value, computed apart: wide arithmetic, then the wrap.
int32_t reference_int(const char* text) {
    while (*text == ' ' || (*text >= '\t' && *text <= '\r'))
        ++text;
    const bool negative = *text == '-';
    if (*text == '+' || *text == '-')
        ++text;
    uint64_t value = 0;
    for (; *text >= '0' && *text <= '9'; ++text)
        value = (value * 10 + static_cast<uint64_t>(*text - '0')) & 0xFFFFFFFFu;
    const uint32_t wrapped = static_cast<uint32_t>(negative ? (0x100000000ull - value) : value);
    return static_cast<int32_t>(wrapped);
}

void read_configuration(const char* path, uint32_t index) {
    ConnectionConfig config;
    read_config_file(path, index, config);
    check(config.protocol == kProtocolPipe || config.protocol == kProtocolIPv4 ||
              config.protocol == kProtocolIPv6,
          "an unknown protocol code");
    check(terminated_within(config.address, sizeof config.address), "an unterminated address");
    check(terminated_within(config.port, sizeof config.port), "an unterminated port");
    check(config.max_receive_size >= kDefaultMaxReceiveSize, "the receive limit was lowered");
    config_section_exists(path, index);

    char port[kConfigValueCapacity];
    if (read_registry_port(index % 2 == 1, port))
        check(terminated_within(port, sizeof port), "an unterminated registry port");
    else
        check(port[0] == '\0', "a missing registry port left text behind");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::InputReader input(data, size);
    const uint8_t capacity_seed = input.byte();
    const uint8_t index_seed = input.byte();
    const std::string section = input.text();
    const std::string key = input.text();
    write_file(input.rest(), input.rest_size());
    const char* path = file_path().c_str();

    // Small buffers find the cutting edges; the configuration's own size is
    // what the client uses.
    const uint32_t capacities[] = {1u + capacity_seed % 16u, 1u + capacity_seed,
                                   kConfigValueCapacity};
    for (uint32_t capacity : capacities) {
        read_one_value(path, section, key, capacity);
        read_one_section(path, section, capacity);
    }

    // The configuration's own keys in the section that the index names.
    read_configuration(path, index_seed % 4 == 3 ? 0xFFFFFFFEu : index_seed % 4);

    // Value parsing over the text of the key, which the input picks freely.
    check(config_value_to_int(key.c_str()) == reference_int(key.c_str()),
          "a number read differently from atoi");
    return 0;
}
