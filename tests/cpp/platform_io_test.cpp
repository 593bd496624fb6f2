// The POSIX stand-in's own rules for its I/O: I/O objects that take I/O only
// once bound, descriptors a failed connect leaves, a connect that gets no
// answer, where a named pipe's socket is and whom it trusts. The contract
// that both backends keep (completions, statuses, cancellation, missing and
// busy pipes, the TCP connect) is platform_io_contract_test.
#include <gtest/gtest.h>

#ifndef _WIN32

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/failure_reason.h"
#include "platform/platform.h"
#include "support/peer.h"
#include "support/posix_system.h"
#include "support/recorded_io.h"
#include "support/scoped_env.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/posix/last_error.h"
#include "platform/posix/pipe_path.h"

namespace simwire {
namespace {

using namespace std::chrono_literals;
using platform::IoHandle;
using platform::kInvalidIoHandle;
using test::Completed;
using test::ConnectedPair;
using test::Operation;
using test::record_completion;
using test::TestPeer;
using test::Transport;

// ---------------------------------------------------------------------------
// Overlapped I/O. The contract that both backends keep is in
// platform_io_contract_test; these are the stand-in's own rules.

// On Windows any handle can be read without a completion routine, its
// completion going to the event alone; the stand-in's I/O objects take I/O
// only once they are bound.
TEST(IoObjectTest, AnUnboundHandleTakesNoIo) {
    for (const Transport transport : {Transport::kPipe, Transport::kTcp4}) {
        SCOPED_TRACE(test::transport_name(transport));
        ConnectedPair unbound = test::make_connected_pair(transport);
        ASSERT_NE(unbound.handle, kInvalidIoHandle);
        Operation op;
        char buffer[16];
        EXPECT_EQ(test::start_read(transport, unbound.handle, op, buffer, sizeof buffer),
                  platform::kErrorInvalidHandle);
        EXPECT_TRUE(platform::bind_io_completion(unbound.handle, record_completion));
        EXPECT_FALSE(platform::bind_io_completion(unbound.handle, record_completion))
            << "bound twice";
        test::close_handle(transport, unbound.handle);
    }
}

// ---------------------------------------------------------------------------
// TCP connections.

// What a thread starts and finishes at once inside a CompletionsOnThisThread
// scope completes on that thread when the scope ends: never inside the call
// that started it, and before the scope's end returns.
TEST(CompletionsOnThisThreadTest, AWriteTakenAtOnceCompletesHereWhenTheScopeEnds) {
    ConnectedPair pair = test::make_connected_pair(Transport::kPipe);
    ASSERT_NE(pair.handle, kInvalidIoHandle);
    ASSERT_TRUE(platform::bind_io_completion(pair.handle, record_completion));
    Operation op;
    {
        platform::CompletionsOnThisThread here;
        ASSERT_EQ(test::start_write(Transport::kPipe, pair.handle, op, "ping", 4), 0u);
        std::this_thread::sleep_for(20ms); // a pool thread would have run it by now
        EXPECT_TRUE(op.taken().empty());
    }
    const std::vector<Completed> done = op.taken();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].status, 0u);
    EXPECT_EQ(done[0].bytes, 4u);
    EXPECT_EQ(done[0].thread, std::this_thread::get_id());
    const std::vector<uint8_t> arrived = pair.peer.receive(4, 5000);
    EXPECT_EQ(std::string(arrived.begin(), arrived.end()), "ping");
    test::close_handle(Transport::kPipe, pair.handle);
}

// A routine that starts the next write in a scope of its own, as the client's
// write completion does: the chain runs in a loop, its stack never deeper.
struct WriteChain {
    IoHandle handle = kInvalidIoHandle;
    platform::Overlapped overlapped{};
    int left = 0;
    uintptr_t lowest_frame = UINTPTR_MAX;
    uintptr_t highest_frame = 0;
    std::thread::id last_thread;
};
WriteChain g_chain;

void chain_next_write(uint32_t status, uint32_t, platform::Overlapped*) {
    // The frame itself: a sanitizer may keep locals elsewhere.
    const auto at = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    g_chain.lowest_frame = std::min(g_chain.lowest_frame, at);
    g_chain.highest_frame = std::max(g_chain.highest_frame, at);
    g_chain.last_thread = std::this_thread::get_id();
    if (status != 0 || --g_chain.left == 0)
        return;
    platform::CompletionsOnThisThread here;
    static const char byte = 'x';
    g_chain.overlapped = {};
    ASSERT_EQ(platform::pipe_write(g_chain.handle, &byte, 1, &g_chain.overlapped), 0u);
}

TEST(CompletionsOnThisThreadTest, AChainOfWritesRunsInALoopNotDeeperAndDeeper) {
    // Few enough one-byte writes for the socket to take each at once.
    constexpr int kWrites = 200;
    ConnectedPair pair = test::make_connected_pair(Transport::kPipe);
    ASSERT_NE(pair.handle, kInvalidIoHandle);
    ASSERT_TRUE(platform::bind_io_completion(pair.handle, chain_next_write));
    g_chain = WriteChain{};
    g_chain.handle = pair.handle;
    g_chain.left = kWrites;
    {
        platform::CompletionsOnThisThread here;
        static const char byte = 'x';
        ASSERT_EQ(platform::pipe_write(pair.handle, &byte, 1, &g_chain.overlapped), 0u);
    }
    EXPECT_EQ(g_chain.left, 0);
    EXPECT_EQ(g_chain.last_thread, std::this_thread::get_id());
    // One routine frame and the loop's: a few hundred bytes, where a
    // recursion would have taken kWrites of them.
    EXPECT_LT(g_chain.highest_frame - g_chain.lowest_frame, 1024u);
    EXPECT_EQ(pair.peer.receive(kWrites, 5000).size(), static_cast<size_t>(kWrites));
    test::close_handle(Transport::kPipe, pair.handle);
}

// The failures of the contract suite, and a family the stand-in does not
// know, leave no descriptor open.
TEST(TcpConnectFailureTest, FailuresLeaveNoDescriptorBehind) {
    uint16_t free_port;
    {
        TestPeer peer;
        ASSERT_TRUE(peer.listen_tcp(false));
        free_port = peer.port();
    } // nobody listens there any more
    const std::string refused_port = std::to_string(free_port);
    struct Case {
        const char* what;
        const char* node;
        const char* service;
        uint32_t family_hint;
        const char* reason; // a part of the reason noted
    } cases[] = {
        {"refused", "127.0.0.1", refused_port.c_str(), platform::kFamilyInet,
         "the connection was refused"},
        {"address of the other family", "127.0.0.1", "80", platform::kFamilyInet6,
         "the address 127.0.0.1 could not be resolved"},
        {"unknown family", "127.0.0.1", "80", 99, "the address family 99 is not supported"},
        {"bad service", "127.0.0.1", "no-such-service-name", platform::kFamilyInet,
         "could not be resolved"},
    };
    const int before = test::posix_system::open_descriptors();
    for (const Case& c : cases) {
        IoHandle socket = 12345;
        uint32_t family = 0;
        platform::take_failure_reason();
        EXPECT_FALSE(
            platform::tcp_connect(c.node, c.service, c.family_hint, 5000, &socket, &family))
            << c.what;
        EXPECT_EQ(socket, kInvalidIoHandle) << c.what;
        EXPECT_NE(platform::last_socket_error(), 0u) << c.what;
        EXPECT_NE(platform::take_failure_reason().find(c.reason), std::string::npos) << c.what;
    }
    EXPECT_EQ(test::posix_system::open_descriptors(), before);
}

// A connect to a listener whose accept queue is full gets no answer at all:
// the attempt gives up at its own time-out, and says so.
TEST(TcpConnectFailureTest, AConnectThatGetsNoAnswerGivesUpAtItsTimeOut) {
    TestPeer peer;
    ASSERT_TRUE(peer.listen_tcp(false, 0));
    const std::string port = std::to_string(peer.port());
    std::vector<IoHandle> queued; // fill the accept queue, never accepted
    std::string reason;
    bool gave_up = false;
    for (int i = 0; i < 8 && !gave_up; ++i) {
        IoHandle socket = kInvalidIoHandle;
        uint32_t family = 0;
        platform::take_failure_reason();
        const auto start = std::chrono::steady_clock::now();
        if (platform::tcp_connect("127.0.0.1", port.c_str(), platform::kFamilyInet, 300, &socket,
                                  &family)) {
            queued.push_back(socket);
            continue;
        }
        gave_up = true;
        EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
        EXPECT_EQ(socket, kInvalidIoHandle);
        EXPECT_EQ(platform::last_socket_error(), static_cast<uint32_t>(ETIMEDOUT));
        reason = platform::take_failure_reason();
    }
    ASSERT_TRUE(gave_up) << "the accept queue never filled up";
    EXPECT_EQ(reason, "the connection timed out after 300 ms");
    for (IoHandle socket : queued)
        platform::close_socket(socket);
}

// ---------------------------------------------------------------------------
// Named pipes on POSIX: where the socket is, whom we trust, busy pipes.

// Sets (or with null removes) an environment variable for the scope.
using test::ScopedEnv;

using platform::posix::PipePath;

struct PathCase {
    const char* path;
    PipePath result;
    const char* socket; // under /pipes when the result is kLocal
};

TEST(PipePathTest, MapsPipeNamesToSocketsInThePipeFolder) {
    ScopedEnv pipe_dir("SIMWIRE_PIPE_DIR", "/pipes");
    const std::string long_name(200, 'n');
    const size_t limit = platform::posix::kSocketPathLimit;
    const std::string longest = std::string(limit - std::strlen("/pipes/"), 'x');
    const std::string one_more = longest + "x";
    const PathCase cases[] = {
        {R"(\\.\pipe\Simulator\SimWire)", PipePath::kLocal, "/pipes/Simulator/SimWire"},
        {R"(\\\pipe\Simulator\SimWire)", PipePath::kLocal, "/pipes/Simulator/SimWire"},
        {R"(\\.\PIPE\MyPipe)", PipePath::kLocal, "/pipes/MyPipe"},
        {R"(\\.\pipe\a b\c.d)", PipePath::kLocal, "/pipes/a b/c.d"},
        {R"(\\Machine\pipe\Simulator\SimWire)", PipePath::kRemote, nullptr},
        {R"(\\127.0.0.1\pipe\SimWire)", PipePath::kRemote, nullptr},
        {R"(C:\pipe\x)", PipePath::kMalformed, nullptr},
        {R"(\\.\file\x)", PipePath::kMalformed, nullptr},
        {R"(\\.)", PipePath::kMalformed, nullptr},
        {"", PipePath::kMalformed, nullptr},
        {R"(\\.\pipe\)", PipePath::kBadName, nullptr},
        {R"(\\.\pipe\a\\b)", PipePath::kBadName, nullptr},
        {R"(\\.\pipe\a\..\..\etc)", PipePath::kBadName, nullptr},
        {R"(\\.\pipe\.\a)", PipePath::kBadName, nullptr},
        {R"(\\.\pipe\a/../../b)", PipePath::kBadName, nullptr},
    };
    for (const PathCase& c : cases) {
        std::string socket;
        EXPECT_EQ(platform::posix::pipe_socket_path(c.path, &socket), c.result) << c.path;
        if (c.socket) {
            EXPECT_EQ(socket, c.socket) << c.path;
        }
    }
    std::string socket;
    EXPECT_EQ(platform::posix::pipe_socket_path(("\\\\.\\pipe\\" + long_name).c_str(), &socket),
              PipePath::kTooLong);
    EXPECT_EQ(platform::posix::pipe_socket_path(("\\\\.\\pipe\\" + longest).c_str(), &socket),
              PipePath::kLocal);
    EXPECT_EQ(platform::posix::pipe_socket_path(("\\\\.\\pipe\\" + one_more).c_str(), &socket),
              PipePath::kTooLong);
    EXPECT_EQ(platform::posix::pipe_socket_path(nullptr, &socket), PipePath::kMalformed);
}

TEST(PipePathTest, ThePipeFolderComesFromTheEnvironmentInOrder) {
    const std::string fallback = "/tmp/simwire-" + std::to_string(geteuid());
    struct Case {
        const char* pipe_dir;
        const char* runtime_dir;
        std::string folder;
    } cases[] = {
        {"/mine", "/run/user/5", "/mine"},
        {nullptr, "/run/user/5", "/run/user/5/simwire"},
        {"", "/run/user/5", "/run/user/5/simwire"},
        {nullptr, nullptr, fallback},
        {nullptr, "", fallback},
    };
    for (const Case& c : cases) {
        ScopedEnv pipe_dir("SIMWIRE_PIPE_DIR", c.pipe_dir);
        ScopedEnv runtime_dir("XDG_RUNTIME_DIR", c.runtime_dir);
        EXPECT_EQ(platform::posix::pipe_directory(), c.folder);
        std::string socket;
        EXPECT_EQ(platform::posix::pipe_socket_path(R"(\\.\pipe\A\B)", &socket), PipePath::kLocal);
        EXPECT_EQ(socket, c.folder + "/A/B");
    }
}

class PipeOpenTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(folder_.path().empty());
        ASSERT_TRUE(peer_.listen_pipe("Simulator\\SimWire"));
    }

    std::string socket_path(const std::string& name) const { return folder_.path() + "/" + name; }

    uint32_t open(const std::string& path, IoHandle* handle) {
        *handle = kInvalidIoHandle;
        return platform::open_pipe(path.c_str(), handle);
    }

    // Opens `path`, checks that the peer gets the connection, closes it.
    void expect_opens(const std::string& path) {
        IoHandle handle;
        ASSERT_EQ(open(path, &handle), 0u) << path;
        EXPECT_TRUE(peer_.accept(5000)) << path;
        platform::close_pipe(handle);
    }

    test::ScopedPipeDir folder_;
    TestPeer peer_;
};

TEST_F(PipeOpenTest, OpensTheLocalPipeUnderEitherServerSpelling) {
    expect_opens(R"(\\.\pipe\Simulator\SimWire)");
    expect_opens(R"(\\\pipe\Simulator\SimWire)");
}

// A program that the client's process starts must not inherit its
// connections (they would stay open after the client closed them): every
// descriptor the platform opens is closed on exec from the start, whether the
// system's calls take a flag for it or fcntl sets it afterwards.
TEST_F(PipeOpenTest, EveryDescriptorThePlatformOpensIsClosedOnExec) {
    const std::vector<int> before = test::posix_system::open_descriptor_numbers();
    IoHandle pipe;
    ASSERT_EQ(open(peer_.pipe_path(), &pipe), 0u);
    ASSERT_TRUE(peer_.accept(5000));
    ASSERT_TRUE(platform::bind_io_completion(pipe, record_completion));
    TestPeer tcp_peer;
    ASSERT_TRUE(tcp_peer.listen_tcp(false));
    IoHandle socket = kInvalidIoHandle;
    uint32_t family = 0;
    ASSERT_TRUE(platform::tcp_connect("127.0.0.1", std::to_string(tcp_peer.port()).c_str(),
                                      platform::kFamilyInet, 5000, &socket, &family));
    ASSERT_TRUE(tcp_peer.accept(5000));
    ASSERT_TRUE(platform::bind_io_completion(socket, record_completion));
    int opened = 0;
    for (const int fd : test::posix_system::open_descriptor_numbers()) {
        if (std::find(before.begin(), before.end(), fd) != before.end())
            continue;
        ++opened;
        EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "descriptor " << fd;
    }
    EXPECT_GE(opened, 4) << "two connections, each with the peer's end";
    platform::close_socket(socket);
    platform::close_pipe(pipe);
}

TEST_F(PipeOpenTest, BytesFlowBothWays) {
    IoHandle handle;
    ASSERT_EQ(open(peer_.pipe_path(), &handle), 0u);
    ASSERT_TRUE(peer_.accept(5000));
    ASSERT_TRUE(platform::bind_io_completion(handle, record_completion));
    Operation write_op;
    ASSERT_EQ(platform::pipe_write(handle, "to peer", 7, &write_op.overlapped), 0u);
    EXPECT_EQ(write_op.only().bytes, 7u);
    const std::vector<uint8_t> arrived = peer_.receive(7, 5000);
    EXPECT_EQ(std::string(arrived.begin(), arrived.end()), "to peer");

    Operation read_op;
    char buffer[16] = {};
    ASSERT_EQ(platform::pipe_read(handle, buffer, sizeof buffer, &read_op.overlapped), 0u);
    ASSERT_TRUE(peer_.send("to client", 9));
    EXPECT_EQ(read_op.only().bytes, 9u);
    EXPECT_EQ(std::string(buffer, 9), "to client");
    platform::close_pipe(handle);
}

TEST_F(PipeOpenTest, WhatCannotBeReachedFailsLikeAMissingPipeAndSaysWhy) {
    const std::string too_long = "\\\\.\\pipe\\" + std::string(200, 'n');
    const struct {
        const char* path;
        const char* reason; // a part of the reason noted
    } missing[] = {
        {R"(\\Machine\pipe\Simulator\SimWire)", "a pipe on another machine cannot be reached"},
        {R"(\\.\pipe\Simulator\Other)", "nothing is listening: no pipe at "},
        {R"(\\.\pipe\Simulator)", "something other than a pipe stands where the pipe should be"},
        {R"(\\.\pipe\Simulator\..\Simulator\SimWire)", "the pipe name has an empty"},
        {R"(\\.\pipe\Nobody\SimWire)", "nothing is listening: the folder "},
        {too_long.c_str(), "the pipe path is too long for a socket address"},
    };
    for (const auto& c : missing) {
        IoHandle handle;
        platform::take_failure_reason();
        EXPECT_EQ(open(c.path, &handle), platform::kErrorFileNotFound) << c.path;
        EXPECT_EQ(platform::last_system_error(), platform::kErrorFileNotFound) << c.path;
        EXPECT_EQ(handle, kInvalidIoHandle) << c.path;
        const std::string opened_reason = platform::take_failure_reason();
        EXPECT_NE(opened_reason.find(c.reason), std::string::npos)
            << c.path << ": " << opened_reason;
        EXPECT_FALSE(platform::wait_named_pipe(c.path, 1000)) << c.path;
        EXPECT_EQ(platform::take_failure_reason(), opened_reason) << c.path;
    }
    // A malformed name is no pipe path at all.
    IoHandle handle;
    EXPECT_EQ(open(R"(C:\pipe\x)", &handle), platform::posix::kErrorBadPathname);
    EXPECT_NE(platform::take_failure_reason().find("is not of the form"), std::string::npos);
}

// A socket path one byte past what this system's socket address holds fails
// like a missing pipe, and the reason gives both lengths; at the limit the
// open goes as far as looking for the socket.
TEST_F(PipeOpenTest, APathTooLongForThisSystemsSocketAddressSaysItsLengthAndTheLimit) {
    const size_t limit = platform::posix::kSocketPathLimit;
    const std::string folder = platform::posix::pipe_directory() + "/";
    ASSERT_LT(folder.size(), limit);
    const struct {
        size_t length;
        const char* reason;
    } cases[] = {
        {limit, "nothing is listening: no pipe at "},
        {limit + 1, "the pipe path is too long for a socket address on this system ("},
        {limit + 40, "the pipe path is too long for a socket address on this system ("},
    };
    for (const auto& c : cases) {
        const std::string name(c.length - folder.size(), 'n');
        const std::string path = R"(\\.\pipe\)" + name;
        IoHandle handle;
        platform::take_failure_reason();
        EXPECT_EQ(open(path.c_str(), &handle), platform::kErrorFileNotFound) << c.length;
        const std::string reason = platform::take_failure_reason();
        EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
        if (c.length > limit) {
            const std::string figures = "(" + std::to_string(c.length) + " bytes, at most " +
                                        std::to_string(limit) + "): " + folder + name;
            EXPECT_NE(reason.find(figures), std::string::npos) << reason;
        }
    }
}

// What stands at the socket's place when it is not the socket of a listener.
TEST_F(PipeOpenTest, ALinkFileOrDeadSocketAtThePipesPlaceIsRefusedWithItsReason) {
    const std::string target = socket_path("Simulator/SimWire");
    const struct {
        const char* what;
        const char* reason;
    } cases[] = {
        {"symlink", "a symbolic link stands where the pipe should be: "},
        {"file", "a plain file stands where the pipe should be: "},
        {"dead socket", "nothing is listening at "},
    };
    for (const auto& c : cases) {
        const std::string place = socket_path(std::string("Simulator/") + c.what);
        if (std::string(c.what) == "symlink") {
            ASSERT_EQ(symlink(target.c_str(), place.c_str()), 0);
        } else if (std::string(c.what) == "file") {
            FILE* file = std::fopen(place.c_str(), "w");
            ASSERT_NE(file, nullptr);
            std::fclose(file);
        } else {
            const int fd = test::posix_system::open_socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strcpy(address.sun_path, place.c_str());
            ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
            ::close(fd);
        }
        IoHandle handle;
        platform::take_failure_reason();
        EXPECT_EQ(open(std::string("\\\\.\\pipe\\Simulator\\") + c.what, &handle),
                  platform::kErrorFileNotFound)
            << c.what;
        EXPECT_EQ(platform::take_failure_reason(), c.reason + place) << c.what;
        EXPECT_FALSE(peer_.accept(50)) << c.what; // a link to the real pipe is not followed
        ::unlink(place.c_str());
    }
}

TEST_F(PipeOpenTest, ASocketLeftBehindWithoutAListenerIsMissing) {
    // Bind a socket file and close it without removing it.
    const std::string path = socket_path("Leftover");
    const int fd = test::posix_system::open_socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    IoHandle handle;
    EXPECT_EQ(open(R"(\\.\pipe\Leftover)", &handle), platform::kErrorFileNotFound);
    EXPECT_EQ(platform::take_failure_reason(), "nothing is listening at " + path);
    EXPECT_FALSE(platform::wait_named_pipe(R"(\\.\pipe\Leftover)", 1000));
}

// Folders or a socket that another user could have put there or could change.
TEST_F(PipeOpenTest, RefusesAPipeInAFolderThatOthersCanWrite) {
    struct Case {
        const char* what;
        std::string folder;
        mode_t mode;
        bool opens;
    } cases[] = {
        {"pipe folder writable by its group", folder_.path(), 0770, false},
        {"pipe folder writable by anyone", folder_.path(), 0703, false},
        {"pipe folder writable by anyone, sticky", folder_.path(), 01777, false},
        {"subfolder writable by its group", socket_path("Simulator"), 0770, false},
        {"pipe folder readable by all", folder_.path(), 0755, true},
    };
    for (const Case& c : cases) {
        struct stat before;
        ASSERT_EQ(stat(c.folder.c_str(), &before), 0);
        ASSERT_EQ(chmod(c.folder.c_str(), c.mode), 0);
        IoHandle handle;
        platform::take_failure_reason();
        const uint32_t error = open(peer_.pipe_path(), &handle);
        EXPECT_EQ(error, c.opens ? 0u : platform::kErrorFileNotFound) << c.what;
        if (error == 0) {
            EXPECT_TRUE(peer_.accept(5000));
            platform::close_pipe(handle);
            EXPECT_EQ(platform::take_failure_reason(), "") << c.what;
        } else {
            const char* which = c.folder == folder_.path() ? "the pipe folder " : "the folder ";
            EXPECT_EQ(platform::take_failure_reason(),
                      which + c.folder + " is writable by other users")
                << c.what;
        }
        chmod(c.folder.c_str(), before.st_mode & 07777);
    }
}

TEST_F(PipeOpenTest, RefusesAPipeThatAnotherUserOwns) {
    if (geteuid() != 0)
        GTEST_SKIP() << "handing files to another user needs root";
    const uid_t other = 65534;
    struct Case {
        const char* what;
        std::string path;
        std::string reason;
    } cases[] = {
        {"pipe folder", folder_.path(),
         "the pipe folder " + folder_.path() + " is owned by another user"},
        {"subfolder", socket_path("Simulator"),
         "the folder " + socket_path("Simulator") + " is owned by another user"},
        {"socket", socket_path("Simulator/SimWire"),
         "the pipe " + socket_path("Simulator/SimWire") + " is owned by another user"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(lchown(c.path.c_str(), other, static_cast<gid_t>(-1)), 0) << c.what;
        IoHandle handle;
        EXPECT_EQ(open(peer_.pipe_path(), &handle), platform::kErrorFileNotFound) << c.what;
        EXPECT_EQ(platform::take_failure_reason(), c.reason);
        ASSERT_EQ(lchown(c.path.c_str(), 0, static_cast<gid_t>(-1)), 0) << c.what;
    }
    expect_opens(peer_.pipe_path());
}

} // namespace
} // namespace simwire

#else // _WIN32

TEST(PlatformIo, PosixStandInOnly) {
    GTEST_SKIP() << "POSIX only: these cases hold the POSIX stand-in to its own contract; "
                    "platform_win32_test covers the Windows backend";
}

#endif // _WIN32
