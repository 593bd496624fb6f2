// The connection configuration: defaults, the file in its three locations, the
// registry ports, the section check. A sandbox provides every location and
// the registry for the length of a test: private folders on POSIX, the real
// places on Windows.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/client_api.h"
#include "client/config.h"
#include "platform/locations.h"
#include "platform/platform.h"
#include "simwire/peer_names.h"
#include "support/config_sandbox.h"

namespace fs = std::filesystem;
using simwire::ConnectionConfig;
using simwire::kDefaultMaxReceiveSize;
using simwire::kProtocolIPv4;
using simwire::kProtocolIPv6;
using simwire::kProtocolPipe;
namespace peer = simwire::peer;

namespace {

using simwire::test::Body;
using simwire::test::kCwd;
using simwire::test::kShared;
using simwire::test::kUser;
using simwire::test::section_header;

// The default section ("SimWire") holding `entries`.
std::string default_section(const std::string& entries) { return section_header(0) + entries; }

// Fixture that gives each test its own sandbox, so files and registry values written by one test
// cannot reach the next. Tests write through the helpers below and then read back through the
// library's own functions.
class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Built here and not in a constructor, because the fatal assertion on the next line
        // belongs in SetUp: when it fails, the test body is not run, and no test works on
        // locations that were not prepared.
        sandbox_.emplace();
        ASSERT_TRUE(sandbox_->ready());
    }
    // Runs after a failed assertion too, so the sandbox is taken down whatever the test did.
    void TearDown() override { sandbox_.reset(); }

    fs::path config_path(simwire::test::Location where) const {
        return sandbox_->config_path(where);
    }
    static void write_file(const fs::path& path, const Body& body) {
        simwire::test::ConfigSandbox::write_file(path, body);
    }
    // The arguments stand in the order in which the locations are read, so a later one overrides
    // an earlier one. std::nullopt means no file there, which is not the same as an empty file.
    // The loops over cases rely on it also clearing what the previous case wrote: the "no files"
    // case of SectionCheck follows cases that left entries behind.
    void write_configs(const Body& shared, const Body& user, const Body& cwd) {
        sandbox_->write_configs(shared, user, cwd);
    }
    // std::nullopt means that the value is not published; an empty string is a published value
    // that is empty.
    void write_registry(const Body& ipv4, const Body& ipv6) {
        sandbox_->write_registry(ipv4, ipv6);
    }

    // Optional so that its life runs from SetUp to TearDown; the helpers dereference it and may be
    // called only between the two.
    std::optional<simwire::test::ConfigSandbox> sandbox_;
};

// Non-fatal checks, so one run lists every field that differs. The two queue limits are not
// compared here; MaxSendQueueSize and the receive queue's test compare them with their defaults.
void expect_defaults(const ConnectionConfig& config) {
    EXPECT_EQ(config.protocol, kProtocolPipe);
    EXPECT_STREQ(config.address, "");
    EXPECT_STREQ(config.port, "");
    EXPECT_EQ(config.max_receive_size, kDefaultMaxReceiveSize);
    EXPECT_FALSE(config.disable_nagle);
}

} // namespace

// ---------------------------------------------------------------------------

TEST_F(ConfigTest, NoFileAnywhereGivesTheDefaults) {
    write_registry("5001", "5002"); // published ports are not used without a TCP protocol
    expect_defaults(simwire::read_connection_config(0));
    // An index that no file has a section for is not an error: the caller gets the same defaults
    // as for index 0.
    expect_defaults(simwire::read_connection_config(7));
}

TEST_F(ConfigTest, DefaultIndexIgnoresEveryFile) {
    // Every value differs from its default (100000 lies above the 41088 that the receive size
    // starts from), so a single key that leaked through would fail the comparison.
    const std::string everything = "Protocol=IPv4\nAddress=host\nPort=1\nMaxReceiveSize=100000\n"
                                   "DisableNagle=1\n";
    // Two sections, for the two ways a file could get in: the plain one of index 0, and the one
    // whose name is formed from 0xFFFFFFFF as for an ordinary index.
    const std::string text = default_section(everything) + section_header(0xFFFFFFFF) + everything;
    write_configs(text, text, text);
    write_registry("5001", "5002");
    expect_defaults(simwire::read_connection_config(simwire::kDefaultConfiguration));
    // The same files do apply to index 0, so the files themselves are readable.
    EXPECT_EQ(simwire::read_connection_config(0).protocol, kProtocolIPv4);
}

TEST_F(ConfigTest, ProtocolWords) {
    struct Case {
        const char* value;
        std::optional<uint32_t> code; // nullopt: the earlier code stays
    };
    // Words match in either case and with blanks around them, but only as a whole: "IPv6x" and "IP
    // v6" are unknown. Auto gives the same code as Pipe. An unknown or empty word does not fall
    // back to the pipe; it leaves what the earlier file set.
    const Case cases[] = {
        {"Auto", kProtocolPipe}, {"AUTO", kProtocolPipe}, {"Pipe", kProtocolPipe},
        {"PIPE", kProtocolPipe}, {"IPv4", kProtocolIPv4}, {"ipv4", kProtocolIPv4},
        {"IPv6", kProtocolIPv6}, {"ipv6", kProtocolIPv6}, {"  IPv6  ", kProtocolIPv6},
        {"TCP", std::nullopt},   {"", std::nullopt},      {"IPv6x", std::nullopt},
        {"IP v6", std::nullopt}, {"Auto;", std::nullopt}, {"1", std::nullopt},
    };
    // The earlier file sets a TCP code so that every word visibly changes it.
    for (const char* earlier : {"IPv4", "IPv6"}) {
        // The fourth character tells the two words apart. Both rounds are needed: "ipv4" after an
        // IPv4 file would pass even if the word were ignored, and only the round that starts from
        // IPv6 shows that it was applied.
        const uint32_t earlier_code = earlier[3] == '4' ? kProtocolIPv4 : kProtocolIPv6;
        for (const Case& c : cases) {
            // The shared file is read before the current directory's, so the word under test comes
            // second.
            write_configs(default_section(std::string("Protocol=") + earlier + "\n"), std::nullopt,
                          default_section(std::string("Protocol=") + c.value + "\n"));
            EXPECT_EQ(simwire::read_connection_config(0).protocol, c.code.value_or(earlier_code))
                << "earlier " << earlier << ", then '" << c.value << "'";
        }
    }
}

TEST_F(ConfigTest, RegistryFillsOnlyAnEmptyPort) {
    struct Case {
        const char* what;
        Body shared, cwd;
        Body registry_ipv4, registry_ipv6;
        uint32_t protocol;
        const char* port;
    };
    // The registry is consulted for each file in turn, not once at the end. With IPv4 in the
    // shared file and IPv6 in the current directory's, the first file fills the empty port with
    // 5001; the second changes the protocol but finds a port and keeps it, so the result is IPv6
    // with 5001. A single lookup at the end would give 5002. Within one section the order of Port
    // and Protocol makes no difference.
    const Case cases[] = {
        {"IPv4 without Port takes the IPv4 port", std::nullopt, default_section("Protocol=IPv4\n"),
         "5001", "5002", kProtocolIPv4, "5001"},
        {"IPv6 without Port takes the IPv6 port", std::nullopt, default_section("Protocol=ipv6\n"),
         "5001", "5002", kProtocolIPv6, "5002"},
        {"Port of the same section wins", std::nullopt,
         default_section("Protocol=IPv4\nPort=600\n"), "5001", "5002", kProtocolIPv4, "600"},
        {"Port wins wherever it stands in the section", std::nullopt,
         default_section("Port=600\nProtocol=IPv4\n"), "5001", "5002", kProtocolIPv4, "600"},
        {"a later IPv6 keeps the port an earlier IPv4 filled", default_section("Protocol=IPv4\n"),
         default_section("Protocol=IPv6\n"), "5001", "5002", kProtocolIPv6, "5001"},
        {"a later IPv4 keeps the port an earlier IPv6 filled", default_section("Protocol=IPv6\n"),
         default_section("Protocol=IPv4\n"), "5001", "5002", kProtocolIPv4, "5002"},
        {"an earlier file's Port is kept by IPv6", default_section("Port=700\n"),
         default_section("Protocol=IPv6\n"), "5001", "5002", kProtocolIPv6, "700"},
        {"an earlier file's Port is kept by IPv4", default_section("Port=700\n"),
         default_section("Protocol=IPv4\n"), "5001", "5002", kProtocolIPv4, "700"},
        {"nothing published leaves an IPv6 port empty; a later IPv4 then fills it",
         default_section("Protocol=IPv6\n"), default_section("Protocol=IPv4\n"), "5001",
         std::nullopt, kProtocolIPv4, "5001"},
        {"no registry at all", std::nullopt, default_section("Protocol=IPv4\n"), std::nullopt,
         std::nullopt, kProtocolIPv4, ""},
        {"a published port of 20 characters is not taken", std::nullopt,
         default_section("Protocol=IPv4\n"), "12345678901234567890", "5002", kProtocolIPv4, ""},
        {"Auto does not look at the registry", std::nullopt, default_section("Protocol=Auto\n"),
         "5001", "5002", kProtocolPipe, ""},
        {"Pipe does not look at the registry", std::nullopt, default_section("Protocol=Pipe\n"),
         "5001", "5002", kProtocolPipe, ""},
        {"an unknown word does not look at the registry", std::nullopt,
         default_section("Protocol=TCP\n"), "5001", "5002", kProtocolPipe, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_configs(c.shared, std::nullopt, c.cwd);
        // Rewritten for each case, as some of them need one or both ports to be unpublished.
        write_registry(c.registry_ipv4, c.registry_ipv6);
        const ConnectionConfig config = simwire::read_connection_config(0);
        EXPECT_EQ(config.protocol, c.protocol);
        EXPECT_STREQ(config.port, c.port);
    }
}

TEST_F(ConfigTest, ReadRegistryPort) {
    struct Case {
        const char* what;
        Body ipv4, ipv6;
        bool ipv6_flag;
        bool found;
        const char* port;
    };
    // A value of 19 characters and its terminator is the longest taken. A longer one is refused
    // whole, not cut, since a shortened port would be a different port. A missing IPv6 value is
    // not replaced by the IPv4 one, and an empty value counts as found although the port it gives
    // is empty.
    const Case cases[] = {
        {"IPv4 value", "5001", "5002", false, true, "5001"},
        {"IPv6 value", "5001", "5002", true, true, "5002"},
        {"19 characters fit", "1234567890123456789", std::nullopt, false, true,
         "1234567890123456789"},
        {"20 characters do not", "12345678901234567890", std::nullopt, false, false, ""},
        {"a 1 kB value does not", std::string(1024, '7'), std::nullopt, false, false, ""},
        {"missing value", "5001", std::nullopt, true, false, ""},
        {"no registry file", std::nullopt, std::nullopt, false, false, ""},
        {"an empty value is a value", "", std::nullopt, false, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_registry(c.ipv4, c.ipv6);
        char port[simwire::kConfigValueCapacity];
        // Old text in the buffer shows that a failed lookup also writes to it: the caller must
        // find an empty string there, not what was left from before.
        std::strcpy(port, "stale");
        EXPECT_EQ(simwire::read_registry_port(c.ipv6_flag, port), c.found);
        EXPECT_STREQ(port, c.port);
    }
}

// A value counts only when it is above the size already held, so neither a file nor a later
// location can lower it.
TEST_F(ConfigTest, MaxReceiveSizeOnlyRises) {
    struct Case {
        Body earlier; // the shared file's value
        const char* value;
        uint32_t expected;
    };
    // The text is read as a signed integer and then compared as unsigned. "-1" becomes 4294967295,
    // and "-41089" becomes 4294967296 - 41089 = 4294926207; both are above 41088 and are taken.
    // "abc" reads as 0, which is never above the current size, so it changes nothing. After 50000,
    // 45000 is ignored and 60000 is taken.
    const Case cases[] = {
        {std::nullopt, "1000", 41088},
        {std::nullopt, "100000", 100000},
        {std::nullopt, "-1", 4294967295u},
        {std::nullopt, "abc", 41088},
        {std::nullopt, "", 41088},
        {std::nullopt, "  +70000xyz", 70000},
        {std::nullopt, "-41089", 4294926207u}, // negative numbers are huge as unsigned
        {std::nullopt, "41089", 41089},
        {"50000", "abc", 50000},
        {"50000", "45000", 50000},
        {"50000", "60000", 60000},
        {"50000", "", 50000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.earlier.value_or("-")) + " then '" + c.value + "'");
        // Body is spelled out in the first branch because a string and std::nullopt have no common
        // type for the conditional operator.
        write_configs(
            c.earlier ? Body(default_section("MaxReceiveSize=" + *c.earlier + "\n")) : std::nullopt,
            std::nullopt, default_section(std::string("MaxReceiveSize=") + c.value + "\n"));
        EXPECT_EQ(simwire::read_connection_config(0).max_receive_size, c.expected);
    }
}

// Decimal digits only: a value that is no size leaves the earlier one; one
// below the largest commit is raised to it, so that a request always fits an
// empty queue.
TEST_F(ConfigTest, MaxSendQueueSize) {
    struct Case {
        Body earlier; // the shared file's value
        const char* value;
        uint32_t expected;
    };
    // Unlike the receive size, a later value may be lower: 50000 replaces 100000. "0" is a number
    // and is raised to 41088, while "-1" and "+100000" hold a sign and are ignored. 4294967296
    // does not fit in 32 bits and is ignored too; had it wrapped to 0, the result would be 41088
    // and not the default.
    const Case cases[] = {
        {std::nullopt, "", simwire::kDefaultMaxSendQueueSize},
        {std::nullopt, "8388608", 8388608},
        {std::nullopt, "4294967295", 4294967295u},
        {std::nullopt, "41088", 41088},
        {std::nullopt, "1000", 41088},
        {std::nullopt, "0", 41088},
        {std::nullopt, "4294967296", simwire::kDefaultMaxSendQueueSize},
        {std::nullopt, "99999999999999999999999", simwire::kDefaultMaxSendQueueSize},
        {std::nullopt, "-1", simwire::kDefaultMaxSendQueueSize},
        {std::nullopt, "+100000", simwire::kDefaultMaxSendQueueSize},
        {std::nullopt, "1M", simwire::kDefaultMaxSendQueueSize},
        {std::nullopt, "abc", simwire::kDefaultMaxSendQueueSize},
        {"100000", "abc", 100000},
        {"100000", "", 100000},
        {"100000", "50000", 50000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.earlier.value_or("-")) + " then '" + c.value + "'");
        write_configs(c.earlier ? Body(default_section("MaxSendQueueSize=" + *c.earlier + "\n"))
                                : std::nullopt,
                      std::nullopt,
                      default_section(std::string("MaxSendQueueSize=") + c.value + "\n"));
        EXPECT_EQ(simwire::read_connection_config(0).max_send_queue_size, c.expected);
    }
    // The built-in defaults read no file.
    EXPECT_EQ(simwire::read_connection_config(simwire::kDefaultConfiguration).max_send_queue_size,
              simwire::kDefaultMaxSendQueueSize);
}

TEST_F(ConfigTest, DisableNagle) {
    struct Case {
        Body earlier;
        const char* value;
        bool expected;
    };
    // The value is read as an integer and any number but 0 turns the option on, so " -3" does and
    // "yes", which reads as 0, does not. An empty value keeps the earlier setting, but a word is
    // applied as 0: after "1", the value "true" switches the option off.
    const Case cases[] = {
        {std::nullopt, "0", false},
        {std::nullopt, "yes", false},
        {std::nullopt, "1", true},
        {std::nullopt, "2", true},
        {std::nullopt, " -3", true},
        {std::nullopt, "", false},
        {"1", "", true},
        {"1", "0", false},
        {"1", "yes", false},
        {"1", "true", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.earlier.value_or("-")) + " then '" + c.value + "'");
        write_configs(c.earlier ? Body(default_section("DisableNagle=" + *c.earlier + "\n"))
                                : std::nullopt,
                      std::nullopt, default_section(std::string("DisableNagle=") + c.value + "\n"));
        EXPECT_EQ(simwire::read_connection_config(0).disable_nagle, c.expected);
    }
}

TEST_F(ConfigTest, MaxReceiveQueueSizeTakesAByteCountAndIgnoresAnythingElse) {
    struct Case {
        Body earlier; // the shared file's value
        const char* value;
        uint32_t expected;
    };
    // What is expected when no file gave a usable value; with an earlier file, that file's value
    // is expected instead.
    const uint32_t fallback = simwire::kDefaultReceiveQueueLimit;
    // Digits with optional blanks around them, from 1 to 4294967295. There is no lower bound as
    // for the send queue: "1" stays 1. "0" is treated as no value and not as a limit of nothing.
    const Case cases[] = {
        {std::nullopt, "", fallback},
        {std::nullopt, "1048576", 1048576},
        {std::nullopt, " 4096 ", 4096},
        {std::nullopt, "1", 1},
        {std::nullopt, "4294967295", 4294967295u},
        {std::nullopt, "4294967296", fallback}, // beyond 32 bits: not wrapped
        {std::nullopt, "0", fallback},
        {std::nullopt, "-1", fallback},
        {std::nullopt, "+5", fallback},
        {std::nullopt, "64k", fallback},
        {std::nullopt, "abc", fallback},
        {"5000", "junk", 5000},
        {"5000", "", 5000},
        {"5000", "7000", 7000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.earlier.value_or("-")) + " then '" + c.value + "'");
        write_configs(c.earlier ? Body(default_section("MaxReceiveQueueSize=" + *c.earlier + "\n"))
                                : std::nullopt,
                      std::nullopt,
                      default_section(std::string("MaxReceiveQueueSize=") + c.value + "\n"));
        EXPECT_EQ(simwire::read_connection_config(0).receive_queue_limit, c.expected);
    }
}

// Needs no fixture, as the conversion touches neither files nor the registry.
TEST(ConfigValueToInt, ReadsLikeAtoi) {
    struct Case {
        const char* text;
        int32_t value;
    };
    // Reading stops at the first character that is no digit, and a blank or second sign after the
    // first sign leaves no number at all, which gives 0. Where atoi leaves overflow undefined,
    // this conversion must keep the low 32 bits: 4294967295 gives -1 and 4294967296 gives 0.
    const Case cases[] = {
        {"0", 0},
        {"42", 42},
        {"  \t\n42", 42},
        {"+42", 42},
        {"-42", -42},
        {"42abc", 42},
        {"abc", 0},
        {"", 0},
        {"- 42", 0},
        {"+-1", 0},
        {"2147483647", 2147483647},
        {"-2147483648", INT32_MIN},
        {"4294967295", -1},
        {"4294967296", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(simwire::config_value_to_int(c.text), c.value) << "'" << c.text << "'";
    // A null pointer reads as 0, which atoi itself does not promise.
    EXPECT_EQ(simwire::config_value_to_int(nullptr), 0);
}

// ---------------------------------------------------------------------------

TEST_F(ConfigTest, LaterLocationsOverrideEarlierOnes) {
    struct Case {
        const char* what;
        Body shared, user, cwd;
        const char* address;
        const char* port;
    };
    // Files are merged key by key, not file by file. In the third case the address comes from the
    // user's file and the port from the current directory's, although the shared file has both. An
    // empty or blank value cannot clear an earlier one.
    const Case cases[] = {
        {"same key in shared and current directory", default_section("Address=shared\n"),
         std::nullopt, default_section("Address=cwd\n"), "cwd", ""},
        {"user documents over shared", default_section("Address=shared\nPort=1\n"),
         default_section("Address=user\n"), std::nullopt, "user", "1"},
        {"each key from the last file that has it", default_section("Address=shared\nPort=1\n"),
         default_section("Address=user\n"), default_section("Port=3\n"), "user", "3"},
        {"an empty value leaves the earlier one", default_section("Address=shared\nPort=1\n"),
         std::nullopt, default_section("Address=\nPort=  \n"), "shared", "1"},
        {"a later file without the section changes nothing", default_section("Address=shared\n"),
         std::nullopt, section_header(2) + "Address=other\n", "shared", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_configs(c.shared, c.user, c.cwd);
        const ConnectionConfig config = simwire::read_connection_config(0);
        EXPECT_STREQ(config.address, c.address);
        EXPECT_STREQ(config.port, c.port);
    }
}

TEST(ConfigSectionName, PrefixAndIndex) {
    const std::string prefix = peer::kConfigSection;
    struct Case {
        uint32_t index;
        std::string name;
    };
    // Index 0 is the bare prefix, without ".0". The largest 32-bit index is formatted like any
    // other here; its special treatment belongs to the reading of the configuration.
    const Case cases[] = {
        {0, prefix},
        {1, prefix + ".1"},
        {3, prefix + ".3"},
        {4294967294u, prefix + ".4294967294"},
        {0xFFFFFFFF, prefix + ".4294967295"},
    };
    for (const Case& c : cases) {
        // The longest suffix is a dot and ten digits; with the terminator it takes 12 of the 26
        // bytes and leaves 14 for the prefix.
        char name[26];
        simwire::config_section_name(c.index, name);
        EXPECT_EQ(name, c.name);
    }
}

TEST_F(ConfigTest, TheIndexSelectsTheSection) {
    // Section names must match as a whole. The default name is the beginning of both others and
    // stands after section 3, and the name of section 3 is the beginning of that of section 30, so
    // a comparison by prefix would pick a wrong address.
    write_configs(std::nullopt, std::nullopt,
                  section_header(3) + "Address=three\n" + default_section("Address=zero\n") +
                      section_header(30) + "Address=thirty\n");
    EXPECT_STREQ(simwire::read_connection_config(0).address, "zero");
    EXPECT_STREQ(simwire::read_connection_config(3).address, "three");
    EXPECT_STREQ(simwire::read_connection_config(30).address, "thirty");
    // A missing section does not borrow from the default one: the address is empty, not "zero".
    EXPECT_STREQ(simwire::read_connection_config(4).address, "");
}

TEST_F(ConfigTest, SectionCheck) {
    const std::string five = section_header(5);
    std::string five_lower = five;
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF, and char may be signed.
    for (char& ch : five_lower)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    struct Case {
        const char* what;
        Body shared, cwd;
        bool exists;
    };
    // A section exists for the check only when it holds an entry; a bare header, blank lines and
    // comments do not count. "Port" without an equals sign is enough. Section 50 is there because
    // its name begins with that of section 5. The 5000-character entry must count although it
    // cannot be read whole.
    const Case cases[] = {
        {"only in the current directory's file", std::nullopt, five + "Port=1\n", true},
        {"empty section", std::nullopt, five, false},
        {"section of blank lines and comments", std::nullopt, five + "\n  \n; Port=1\n", false},
        {"an entry without a value counts", std::nullopt, five + "Port\n", true},
        {"other sections only", default_section("Port=1\n"), section_header(50) + "Port=1\n",
         false},
        {"empty in one file, filled in another", five, five + "Port=1\n", true},
        {"name case does not matter", std::nullopt, five_lower + "Port=1\n", true},
        {"an entry longer than the check's buffer", std::nullopt,
         five + "Address=" + std::string(5000, 'a') + "\n", true},
        {"no files", std::nullopt, std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_configs(c.shared, std::nullopt, c.cwd);
        // Looks in every location, whereas the check below is given a single file; both must agree
        // in these cases.
        EXPECT_EQ(simwire::any_config_section_exists(5), c.exists);
        // Every case that passes does so through the current directory's file.
        EXPECT_EQ(simwire::config_section_exists(config_path(kCwd).string().c_str(), 5), c.exists);
    }
    // The folder exists and only the file does not, which must read as no section.
    const fs::path missing = config_path(kCwd).parent_path() / "missing.cfg";
    EXPECT_FALSE(simwire::config_section_exists(missing.string().c_str(), 5));
}

TEST_F(ConfigTest, ConfigFilePathsInOrder) {
    char path[simwire::platform::kMaxPath];
    for (simwire::test::Location where : {kShared, kUser, kCwd}) {
        // Fatal, because the comparison below would otherwise read a path that was never filled
        // in.
        ASSERT_TRUE(simwire::config_file_path(where, path));
        // The current directory comes back resolved; compare resolved paths.
        EXPECT_EQ(fs::weakly_canonical(path), fs::weakly_canonical(config_path(where)));
    }
    // Numbers outside the locations are refused, so a caller that counts past the last one gets a
    // failure and no path.
    EXPECT_FALSE(simwire::config_file_path(3, path));
    EXPECT_FALSE(simwire::config_file_path(-1, path));
}

TEST_F(ConfigTest, LocationsThatCannotBeFormedAreSkipped) {
#ifdef _WIN32
    GTEST_SKIP() << "POSIX only: the test moves the shared documents folder through the stand-in's "
                    "environment variable; the system's folder cannot be moved";
#else
    const std::string body = default_section("Address=shared\n");
    // Each file sets a different key, so the result shows which of them were read.
    write_configs(body, default_section("Port=2\n"), default_section("DisableNagle=1\n"));
    // A folder whose path with the file name would not fit in 260 characters.
    sandbox_->set_env("SIMWIRE_SHARED_DOCUMENTS",
                      "/" + std::string(simwire::platform::kMaxPath - 5, 'x'));
    char path[simwire::platform::kMaxPath];
    // The folder's path has kMaxPath - 4 characters with its slash, so it fits by itself; only the
    // file name added to it goes over the limit. The function must report that and not return a
    // cut path, which could name another file.
    EXPECT_FALSE(simwire::config_file_path(kShared, path));
    const ConnectionConfig config = simwire::read_connection_config(0);
    // Only the shared file's key is absent. The two locations after it are still read, so a path
    // that cannot be formed must end the work on that location and not the whole loop.
    EXPECT_STREQ(config.address, "");
    EXPECT_STREQ(config.port, "2");
    EXPECT_TRUE(config.disable_nagle);
#endif
}

// Within the size cap a file of any bytes is read in constant memory.
TEST_F(ConfigTest, HostileFileStillYieldsItsValues) {
    std::string noise(256 * 1024, '\0');
    // A fixed seed gives the same bytes in each run, so a failure can be repeated. The arithmetic
    // is unsigned, where overflow wraps by definition.
    unsigned seed = 11;
    for (char& ch : noise) {
        seed = seed * 1103515245u + 12345u;
        // Takes bits 16 to 23, as the low bits of such a generator repeat after a short period.
        ch = static_cast<char>(seed >> 16);
        // No opening bracket may stay in the noise, or chance bytes could form a section header
        // and change what the test expects.
        if (ch == '[')
            ch = '(';
    }
    std::string many;
    for (int i = 1; i <= 3000; ++i)
        many += section_header(static_cast<uint32_t>(i)) + "Port=" + std::to_string(i) + "\n";
    // The default section stands last, so the reader must get through the noise, a comment line of
    // 262144 characters and 3000 other sections to find it. Its final value is followed by 262144
    // blanks and no line end.
    const std::string text =
        noise + "\n" + ";" + std::string(1 << 18, 'c') + "\n" + many +
        default_section("Address=" + std::string(3000, 'a') + "\n" + "Port=\t 4242 \r\n" +
                        "Protocol=IPv6\r\n" + "MaxReceiveSize=123456" + std::string(1 << 18, ' '));
    // Above the cap the file would be left out whole, and the checks below would fail for a reason
    // that has nothing to do with its contents. The three long runs take 786432 bytes, which
    // leaves 262144 of the 1 MiB for the sections.
    ASSERT_LE(text.size(), simwire::platform::kMaxConfigFileSize);
    write_configs(std::nullopt, std::nullopt, text);
    const ConnectionConfig config = simwire::read_connection_config(0);
    // A long value from a file is cut to the capacity less the terminator, unlike a published
    // port, which is refused when it is too long.
    EXPECT_EQ(config.address, std::string(simwire::kConfigValueCapacity - 1, 'a'));
    EXPECT_STREQ(config.port, "4242");
    EXPECT_EQ(config.protocol, kProtocolIPv6);
    EXPECT_EQ(config.max_receive_size, 123456u);
    EXPECT_TRUE(simwire::any_config_section_exists(2999));
    EXPECT_STREQ(simwire::read_connection_config(2999).port, "2999");
}

#ifndef _WIN32
// What stands where a configuration file goes but is no regular file within
// the cap is not read at all (a FIFO would block the open, a device never end)
// and its reason is given for doctor.
TEST_F(ConfigTest, FilesThatAreNotReadAreLeftOutWithTheirReason) {
    const fs::path path = config_path(kCwd);
    const std::string shared = default_section("Port=7\n");
    // Asks afresh at each call, as what stands at the path changes from case to case.
    const auto problem = [&](bool* present) {
        return simwire::platform::config_file_problem(path.string().c_str(), present);
    };
    struct Case {
        const char* what;
        // A fatal assertion in here returns from the function only, not from the test; the checks
        // after the call still run.
        std::function<void()> make;
        // Only the beginning of the reason, as more text may follow it.
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"fifo", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
         "it is a FIFO, not a regular file"},
        {"device", [&] { fs::create_symlink("/dev/zero", path); },
         "it is a character device, not a regular file"},
        {"folder", [&] { fs::create_directory(path); }, "it is a folder, not a regular file"},
        {"too large",
         [&] {
             // The entries come first and the filler takes the file just over the cap. A reader
             // that stopped at the cap instead of refusing the file would return "far" and 9, and
             // the checks below would notice.
             write_file(path, default_section("Address=far\nPort=9\n") +
                                  std::string(simwire::platform::kMaxConfigFileSize, ';'));
         },
         "it is larger than the 1 MiB that such a file may have"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_configs(shared, std::nullopt, std::nullopt);
        // The path must be free before the case creates its own kind of object there, since mkfifo
        // and create_symlink fail on an existing name.
        fs::remove_all(path);
        c.make();
        bool present = false;
        // rfind with position 0 gives 0 only when the text starts with the reason.
        EXPECT_EQ(problem(&present).rfind(c.reason, 0), 0u) << problem(&present);
        // Present although not read: this is how such an object is told apart from a file that is
        // simply missing.
        EXPECT_TRUE(present);
        const ConnectionConfig config = simwire::read_connection_config(0);
        EXPECT_STREQ(config.address, "");
        EXPECT_STREQ(config.port, "7"); // the shared file still counts
        // The reader under the profile functions and the registry keeps the
        // same rule on its own.
        char value[16];
        // Goes past the configuration reader to the function below it; "none" is the fallback, so
        // getting it back means that nothing was read from the path.
        simwire::platform::profile_string("SimWire", "Address", "none", value, sizeof value,
                                          path.string().c_str());
        EXPECT_STREQ(value, "none");
        // Clears the last case as well, which the checks after the loop need.
        fs::remove_all(path);
    }
    // Starts as true so that the check shows it being set to false. A missing file is no problem
    // and gives no reason.
    bool present = true;
    EXPECT_EQ(problem(&present), "");
    EXPECT_FALSE(present);
    write_file(path, default_section("Port=8\n"));
    EXPECT_EQ(problem(&present), "");
    EXPECT_TRUE(present);
    // The shared file of the last case is still there with port 7, so 8 shows that the regular
    // file is read again and overrides it.
    EXPECT_STREQ(simwire::read_connection_config(0).port, "8");
}
#endif
