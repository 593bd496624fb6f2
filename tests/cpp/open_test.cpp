// Opening and closing: the handshake, the fallback chain observed from real
// listeners, the results of client_open, and repeated open and close.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include "support/windows_system.h"

#include "platform/win32/test_hooks.h"
#else
#include <sys/stat.h>

#include "platform/posix/test_hooks.h"
#include "support/posix_system.h"
#endif

#include "client/client.h"
#include "client/client_api.h"
#include "simwire/peer_names.h"
#include "support/bytes.h"
#include "support/config_sandbox.h"
#include "support/peer.h"

namespace simwire {
namespace {

using test::Bytes;
using test::u32_at;

class Open : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(sandbox.ready());
        ASSERT_FALSE(pipes.path().empty());
    }
    void TearDown() override {
        if (handle) {
            EXPECT_EQ(client_close(handle), kOk);
        }
    }
    HRESULT open(const char* name = "app", uint32_t index = kDefaultConfiguration) {
        return client_open(&handle, name, nullptr, 0, nullptr, index);
    }
    static std::string port_text(const test::TestPeer& p) { return std::to_string(p.port()); }

    test::ConfigSandbox sandbox;
    test::ScopedPipeDir pipes;
    ClientObject* handle = nullptr;
};

TEST_F(Open, HandshakeOverTheDefaultPipe) {
    test::TestPeer sim;
    ASSERT_TRUE(sim.listen_pipe(peer::kPipeName));
    const std::string name(255, 'a');
    ASSERT_EQ(open(name.c_str()), kOk);
    ASSERT_NE(handle, nullptr);
    ASSERT_TRUE(sim.accept(2000));
    Bytes p = sim.receive(296, 5000);
    ASSERT_EQ(p.size(), 296u);
    EXPECT_EQ(u32_at(p, 0), 296u);
    EXPECT_EQ(u32_at(p, 4), 5u);
    EXPECT_EQ(u32_at(p, 8), 0xF0000001u);
    EXPECT_EQ(u32_at(p, 12), 1u);
    EXPECT_EQ(std::string(p.begin() + 16, p.begin() + 271), name);
    EXPECT_EQ(p[271], 0);
    EXPECT_EQ(test::hex(p, 272, 296),
              "00 00 00 00 00 48 4B 00 0B 00 00 00 00 00 00 00 BB F4 00 00 03 00 00 00");
    uint32_t id = 0;
    EXPECT_EQ(client_get_last_sent_packet_id(handle, &id), kOk);
    EXPECT_EQ(id, 1u);
    EXPECT_EQ(client_subscribe_to_system_event(handle, 1, "Sim"), kOk);
    EXPECT_EQ(u32_at(sim.receive(276, 5000), 12), 2u);
}

TEST_F(Open, EmptyNameGivesAZeroField) {
    test::TestPeer sim;
    ASSERT_TRUE(sim.listen_pipe(peer::kPipeName));
    ASSERT_EQ(open(""), kOk);
    ASSERT_TRUE(sim.accept(2000));
    Bytes p = sim.receive(296, 5000);
    ASSERT_EQ(p.size(), 296u);
    EXPECT_TRUE(test::all_zero(p, 16, 272));
}

TEST_F(Open, ANameOf256CharactersFailsAndLeavesNoConnection) {
    test::TestPeer sim;
    ASSERT_TRUE(sim.listen_pipe(peer::kPipeName));
    const int32_t before = live_client_count();
    const std::string name(256, 'a');
    handle = reinterpret_cast<ClientObject*>(1);
    EXPECT_EQ(open(name.c_str()), kInsufficientBuffer);
    EXPECT_EQ(handle, nullptr);
    // The torn-down object goes with its last completion, just after.
    for (int i = 0; i < 200 && live_client_count() != before; ++i)
        platform::sleep_ms(5);
    EXPECT_EQ(live_client_count(), before);
    ASSERT_TRUE(sim.accept(2000));
    EXPECT_TRUE(sim.wait_for_close(2000));
}

TEST_F(Open, NothingListeningFailsAfterTheFourStepsOfTheChain) {
    for (bool published : {false, true}) {
        if (published)
            sandbox.write_registry("1", "1"); // ports nobody listens on
        const uint64_t before = clients_created();
        EXPECT_EQ(open(), kFail);
        EXPECT_EQ(handle, nullptr);
        // Pipe, IPv6, IPv4, and the last pipe attempt.
        EXPECT_EQ(clients_created() - before, 4u) << "published " << published;
    }
}

TEST_F(Open, FallsBackToIPv4WhenOnlyItsPortIsPublished) {
    test::TestPeer sim;
    ASSERT_TRUE(sim.listen_tcp(false));
    sandbox.write_registry(port_text(sim), std::nullopt);
    ASSERT_EQ(open(), kOk);
    ASSERT_TRUE(sim.accept(2000));
    EXPECT_EQ(sim.receive(296, 5000).size(), 296u);
}

// The network layer is started by the first socket attempt and cleaned up
// with the last client; pipe connections never start it.
TEST_F(Open, TheNetworkLayerLivesWithTheSocketClients) {
    test::TestPeer pipe_sim;
    ASSERT_TRUE(pipe_sim.listen_pipe(peer::kPipeName));
    ASSERT_EQ(open(), kOk);
    EXPECT_FALSE(winsock_started());
    ASSERT_EQ(client_close(handle), kOk);
    handle = nullptr;
    pipe_sim.stop_listening();

    test::TestPeer sim;
    ASSERT_TRUE(sim.listen_tcp(false));
    sandbox.write_registry(port_text(sim), std::nullopt);
    ASSERT_EQ(open(), kOk);
    EXPECT_TRUE(winsock_started());
    ASSERT_TRUE(sim.accept(2000));
    ASSERT_EQ(client_close(handle), kOk);
    handle = nullptr;
    EXPECT_FALSE(winsock_started());
}

TEST_F(Open, IPv6ComesFirstWhenItIsPublished) {
    test::TestPeer v4, v6;
    ASSERT_TRUE(v4.listen_tcp(false));
    if (!v6.listen_tcp(true))
        GTEST_SKIP() << "no IPv6 loopback on this machine";
    sandbox.write_registry(port_text(v4), port_text(v6));
    ASSERT_EQ(open(), kOk);
    ASSERT_TRUE(v6.accept(2000));
    EXPECT_EQ(v6.receive(296, 5000).size(), 296u);
    EXPECT_FALSE(v4.accept(200));
}

// A resolver wraps a number above 65535 around onto another port, here the
// simulator's own: a value that is no port is skipped, whether the registry
// publishes it or a configuration file gives it.
TEST_F(Open, APortValueThatIsNoPortIsSkippedFromTheRegistryAndTheFile) {
    test::TestPeer sim;
    ASSERT_TRUE(sim.listen_tcp(false));
    const std::string good = port_text(sim);
    const std::string wrapped = std::to_string(sim.port() + 65536u);
    for (const bool from_registry : {true, false}) {
        for (const std::string& port : {wrapped, std::string("0"), good}) {
            const bool usable = port == good;
            SCOPED_TRACE((from_registry ? "registry " : "file ") + port);
            if (from_registry) {
                sandbox.write_configs(std::nullopt, std::nullopt, std::nullopt);
                sandbox.write_registry(port, std::nullopt);
            } else {
                sandbox.write_registry(std::nullopt, std::nullopt);
                sandbox.write_configs(std::nullopt, std::nullopt,
                                      test::section_header(0) +
                                          "Protocol=IPv4\nAddress=127.0.0.1\nPort=" + port + "\n");
            }
            EXPECT_EQ(open("app", 0), usable ? kOk : kFail);
            EXPECT_EQ(sim.accept(usable ? 2000 : 200), usable);
            if (handle) {
                EXPECT_EQ(client_close(handle), kOk);
                handle = nullptr;
            }
        }
    }
}

TEST_F(Open, ARemoteAddressMakesOneAttempt) {
    sandbox.write_configs(std::nullopt, std::nullopt,
                          test::section_header(0) + "Protocol=IPv4\nAddress=127.0.0.2\nPort=1\n");
    const uint64_t before = clients_created();
    EXPECT_EQ(open("app", 0), kFail);
    EXPECT_EQ(clients_created() - before, 1u);
}

TEST_F(Open, AConfiguredPipeNameIsNotRetried) {
    test::TestPeer sim;
    ASSERT_TRUE(sim.listen_pipe(peer::kPipeName));
    sandbox.write_configs(std::nullopt, std::nullopt, test::section_header(0) + "Port=MyPipe\n");
    const uint64_t before = clients_created();
    ASSERT_EQ(open("app", 0), kOk);
    // MyPipe, IPv6 and IPv4 without ports, then the default pipe.
    EXPECT_EQ(clients_created() - before, 4u);
    ASSERT_TRUE(sim.accept(2000));
}

TEST_F(Open, AMissingNumberedSectionIsInvalidBeforeAnyAttempt) {
    sandbox.write_configs(test::section_header(7), std::nullopt, std::nullopt); // empty section
    const uint64_t before = clients_created();
    EXPECT_EQ(open("app", 7), kInvalidArg);
    EXPECT_EQ(clients_created(), before);
    EXPECT_EQ(handle, nullptr);
}

TEST_F(Open, APipeInADirectoryOthersCanWriteIsRefused) {
#ifdef _WIN32
    GTEST_SKIP()
        << "POSIX only: the stand-in's pipe is a socket in a folder whose owner and mode it "
           "checks; a Windows pipe has no folder";
#else
    test::TestPeer sim;
    ASSERT_TRUE(sim.listen_pipe(peer::kPipeName));
    ASSERT_EQ(chmod(pipes.path().c_str(), 0777), 0);
    EXPECT_EQ(open(), kFail);
    ASSERT_EQ(chmod(pipes.path().c_str(), 0700), 0);
    EXPECT_FALSE(sim.accept(100));
#endif
}

TEST_F(Open, NagleIsTurnedOffOnlyWhenConfigured) {
    for (const char* setting : {"", "DisableNagle=1\n"}) {
        test::TestPeer sim;
        ASSERT_TRUE(sim.listen_tcp(false));
        sandbox.write_configs(std::nullopt, std::nullopt,
                              test::section_header(0) + "Protocol=IPv4\nAddress=127.0.0.1\nPort=" +
                                  port_text(sim) + "\n" + setting);
        ASSERT_EQ(open("app", 0), kOk);
        EXPECT_EQ(platform::test_hooks::tcp_nodelay(handle->handle), *setting ? 1 : 0) << setting;
        ASSERT_TRUE(sim.accept(2000));
        EXPECT_EQ(client_close(handle), kOk);
        handle = nullptr;
    }
}

#ifdef _WIN32

// The system's table of every open handle, as NtQuerySystemInformation gives
// it (SystemExtendedHandleInformation), counted for this process.
static int handles_in_system_table() {
    struct Entry {
        void* object;
        ULONG_PTR process_id;
        ULONG_PTR handle;
        ULONG access;
        USHORT creator_back_trace_index;
        USHORT object_type;
        ULONG attributes;
        ULONG reserved;
    };
    struct Table {
        ULONG_PTR count;
        ULONG_PTR reserved;
        Entry entries[1];
    };
    using Query = LONG(NTAPI*)(ULONG, void*, ULONG, ULONG*);
    constexpr ULONG kExtendedHandleInformation = 64;
    constexpr LONG kInfoLengthMismatch = static_cast<LONG>(0xC0000004);
    const auto query = reinterpret_cast<Query>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQuerySystemInformation")));
    if (!query)
        return -1;
    std::vector<unsigned char> buffer(1 << 16);
    for (;;) {
        ULONG needed = 0;
        const LONG status = query(kExtendedHandleInformation, buffer.data(),
                                  static_cast<ULONG>(buffer.size()), &needed);
        if (status == kInfoLengthMismatch && buffer.size() < (256u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (status != 0)
            return -1;
        break;
    }
    const auto* table = reinterpret_cast<const Table*>(buffer.data());
    int count = 0;
    for (ULONG_PTR i = 0; i < table->count; ++i)
        count += table->entries[i].process_id == GetCurrentProcessId();
    return count;
}

// The handles this process holds.
static int open_descriptors() {
    DWORD count = 0;
    if (GetProcessHandleCount(GetCurrentProcess(), &count) && count != 0)
        return static_cast<int>(count);
    // A process always holds some handles; a count of none means the system
    // does not keep it (Wine), and its handle table still tells.
    return handles_in_system_table();
}

#else

using test::posix_system::open_descriptors;
using test::posix_system::thread_count;

#endif

TEST_F(Open, OpenAndClose200TimesLeavesNothingBehind) {
    test::TestPeer sim;
    ASSERT_TRUE(sim.listen_pipe(peer::kPipeName, 256));
    // Warm up: the completion threads start on first use and stay.
    ASSERT_EQ(open(), kOk);
    ASSERT_EQ(client_close(handle), kOk);
    handle = nullptr;
    ASSERT_TRUE(sim.accept(2000));
    sim.close();
    const int fds = open_descriptors();
    ASSERT_GT(fds, 0);
#ifndef _WIN32
    const int threads = thread_count();
#endif
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(open(), kOk) << "round " << i;
        ASSERT_TRUE(sim.accept(2000)) << "round " << i;
        ASSERT_EQ(client_close(handle), kOk);
        handle = nullptr;
        sim.close();
    }
    for (int i = 0; i < 200 && live_connection_count() != 0; ++i)
        platform::sleep_ms(10);
    EXPECT_EQ(live_connection_count(), 0);
    EXPECT_EQ(live_client_count(), 0);
    EXPECT_EQ(open_descriptors(), fds);
#ifndef _WIN32
    // Our own completion threads stay as they were. (On Windows the
    // completions run on the system's pool, which grows and shrinks by rules
    // of its own.)
    EXPECT_EQ(thread_count(), threads);
#endif
}

TEST(Close, NullHandle) { EXPECT_EQ(client_close(nullptr), kFail); }

#ifdef _WIN32
// ---------------------------------------------------------------------------
// Real named pipes: every instance taken, and the system's limit on a path.

TEST_F(Open, ABusyPipeIsWaitedForUntilAnInstanceFreesUp) {
    test::TestPeer sim;
    ASSERT_TRUE(sim.listen_pipe(peer::kPipeName, 0)); // a single instance
    const std::string path = sim.pipe_path();
    // Another client takes it, so every instance is taken.
    const HANDLE other = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                     OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    const HANDLE probe = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                     OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(probe, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY));
    if (probe != INVALID_HANDLE_VALUE)
        CloseHandle(probe);

    // A second later the simulator takes the other client, which makes a
    // fresh instance: well within the client's wait.
    bool freed = false;
    std::thread simulator([&] {
        Sleep(1000);
        freed = sim.accept(5000);
    });
    const uint64_t before = clients_created();
    const HRESULT opened = open();
    simulator.join();
    CloseHandle(other);
    ASSERT_TRUE(freed);
    ASSERT_EQ(opened, kOk);
    EXPECT_EQ(clients_created() - before, 1u); // the first attempt, no fallback
    ASSERT_TRUE(sim.accept(2000));
    EXPECT_EQ(sim.receive(296, 5000).size(), 296u);
}

TEST_F(Open, AConfiguredPipePathIsCutAt255Characters) {
    const std::string prefix = "\\\\.\\pipe\\";
    std::string name;
    for (int i = 0; name.size() < 300; ++i)
        name += static_cast<char>('a' + i % 26); // every cut ends differently
    // The system takes a path of at most 256 characters, so the uncut one
    // would not open; the simulator listens where the cut one leads.
    test::TestPeer sim;
    ASSERT_TRUE(sim.listen_pipe(name.substr(0, 255 - prefix.size())));
    ASSERT_EQ(sim.pipe_path().size(), 255u);
    sandbox.write_configs(std::nullopt, std::nullopt,
                          test::section_header(0) + "Port=" + name + "\n");
    const uint64_t before = clients_created();
    ASSERT_EQ(open("app", 0), kOk);
    EXPECT_EQ(clients_created() - before, 1u); // the configured pipe, at once
    ASSERT_TRUE(sim.accept(2000));
    EXPECT_EQ(sim.receive(296, 5000).size(), 296u);
}
#endif // _WIN32

} // namespace
} // namespace simwire
