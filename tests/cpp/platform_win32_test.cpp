// The Windows backend of the platform layer against real system objects, in
// what only Windows has: message-mode pipes, pipe names at the length limit,
// the registry, profile files, handle values and the host queries. What both
// backends keep is tested once for both: the I/O contract in
// platform_io_contract_test, events and locks in platform_sync_test, the
// case-blind comparison in profile_test. Every wait is bounded, so a fault
// fails a test instead of hanging the run.
#include <gtest/gtest.h>

#ifdef _WIN32

#include "support/windows_system.h"

#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "status/status_codes.h"
#include "support/peer.h"
#include "support/recorded_io.h"

// Looked up by main_program_export in this program's own export table.
extern "C" __declspec(dllexport) int SimWirePlatformTestExport() { return 42; }

namespace simwire::platform {
namespace {

// Every wait for something that should happen soon.
constexpr DWORD kWaitMs = 5000;

using test::Operation;
using test::record_completion;

// ---------------------------------------------------------------------------
// The server end of test pipes. Overlapped, so that no server step can block
// a test for good.

std::string unique_pipe_path(const char* tag) {
    // The process id keeps two runs at the same time apart, and the counter keeps the pipes of one
    // run apart, so a test never meets an instance left by another. The tag only makes a name
    // readable.
    static std::atomic<int> counter{0};
    return "\\\\.\\pipe\\simwire-platform-" + std::to_string(GetCurrentProcessId()) + "-" + tag +
           "-" + std::to_string(counter++);
}

// Each instance carries a pending connect that the system completes on its own, so the class owns
// the pipe, the event and the OVERLAPPED block together and gives them up in one place, close.
// Callers get the bare pipe handle and must not close it themselves.
class PipeServer {
public:
    explicit PipeServer(std::string path, DWORD type = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE,
                        DWORD max_instances = 1)
        : path_(std::move(path)), type_(type), max_instances_(max_instances) {}

    ~PipeServer() {
        for (auto& instance : instances_)
            close(instance.get());
    }

    const std::string& path() const { return path_; }

    // A new instance, listening for a client; null when it cannot be made.
    HANDLE add_instance() {
        // The instance lives on the heap because the system keeps the address of its connect block
        // while the connect is pending. Held by value in the vector, the block would move when the
        // vector grows.
        auto instance = std::make_unique<Instance>();
        instance->pipe = CreateNamedPipeA(path_.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                          type_, max_instances_, 4096, 4096, 0, nullptr);
        // The event does not exist yet at this point, so dropping the instance leaves nothing
        // open. It has not entered instances_ either, and the destructor never sees it.
        if (instance->pipe == INVALID_HANDLE_VALUE)
            return nullptr;
        instance->connect.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        // An overlapped connect reports FALSE in the normal cases too. Pending means the system
        // will signal the event later. ERROR_PIPE_CONNECTED means a client came in between the
        // create and this call, and no completion follows; the event is then set by hand, or close
        // would wait out its full second.
        if (!ConnectNamedPipe(instance->pipe, &instance->connect)) {
            const DWORD error = GetLastError();
            if (error == ERROR_PIPE_CONNECTED)
                SetEvent(instance->connect.hEvent);
        }
        instances_.push_back(std::move(instance));
        return instances_.back()->pipe;
    }

    // True only when the whole buffer went out within the time limit; a shorter transfer counts as
    // a failure.
    static bool write(HANDLE pipe, const void* data, DWORD length) {
        DWORD moved = 0;
        return transfer(
                   pipe, &moved,
                   [&](OVERLAPPED* ov) { return WriteFile(pipe, data, length, nullptr, ov); }) &&
               moved == length;
    }

    static bool read(HANDLE pipe, void* data, DWORD length, DWORD* moved) {
        return transfer(pipe, moved,
                        [&](OVERLAPPED* ov) { return ReadFile(pipe, data, length, nullptr, ov); });
    }

    // Closes the instance that `pipe` is; its client sees a broken pipe.
    void close_instance(HANDLE pipe) {
        for (auto& instance : instances_)
            if (instance->pipe == pipe)
                close(instance.get());
    }

private:
    // The connect block must stay valid and in place until its event is signalled, which is why
    // close waits before the instance may go.
    struct Instance {
        HANDLE pipe = INVALID_HANDLE_VALUE;
        OVERLAPPED connect{};
    };

    // Runs one overlapped read or write to its end and turns it into a plain yes or no. The start
    // callable gets the OVERLAPPED block and returns what ReadFile or WriteFile returned; the
    // caller's buffer has to live as long as this call.
    template <typename Start>
    static bool transfer(HANDLE pipe, DWORD* moved, Start start) {
        OVERLAPPED ov{};
        ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        // GetLastError is asked only after the start reported FALSE, where it tells a pending
        // operation from a failed one. An operation that finished at once signals the event as
        // well, so both good cases can take the same wait.
        bool done = start(&ov) || GetLastError() == ERROR_IO_PENDING;
        if (done) {
            if (WaitForSingleObject(ov.hEvent, kWaitMs) != WAIT_OBJECT_0) {
                // The block is on this stack frame and the system writes to it when the operation
                // ends. The operation is therefore cancelled and waited for once more before the
                // frame goes away, and the result stays a failure even if it finished in the
                // meantime.
                CancelIoEx(pipe, &ov);
                WaitForSingleObject(ov.hEvent, kWaitMs);
                done = false;
            } else {
                // The event is already signalled, so the call need not wait. It fills in the byte
                // count and reports an operation that ended in an error, such as one on a broken
                // pipe, as false.
                done = GetOverlappedResult(pipe, &ov, moved, FALSE) != FALSE;
            }
        }
        CloseHandle(ov.hEvent);
        return done;
    }

    static void close(Instance* instance) {
        // An instance that was closed before is skipped, so the destructor can run over the whole
        // list without closing a handle twice.
        if (instance->pipe == INVALID_HANDLE_VALUE)
            return;
        // The order matters: the cancel needs the pipe handle still open, and the event must
        // outlast the wait below, since the ending connect signals it.
        CancelIoEx(instance->pipe, &instance->connect);
        CloseHandle(instance->pipe);
        instance->pipe = INVALID_HANDLE_VALUE;
        // The cancelled connect may still write its block; let it finish.
        WaitForSingleObject(instance->connect.hEvent, 1000);
        CloseHandle(instance->connect.hEvent);
        instance->connect.hEvent = nullptr;
    }

    std::string path_;
    DWORD type_;
    DWORD max_instances_;
    std::vector<std::unique_ptr<Instance>> instances_;
};

// A client end opened through the platform layer, closed at the end.
struct PipeClient {
    IoHandle handle = kInvalidIoHandle;
    // The handle keeps its invalid value when the open failed, so a test that stops at that
    // assertion closes nothing.
    ~PipeClient() {
        if (handle != kInvalidIoHandle)
            close_pipe(handle);
    }
};

// ---------------------------------------------------------------------------
// TCP: Winsock started for the test, as the client starts it.

class Winsock : public ::testing::Test {
protected:
    // A failed assertion here makes the framework skip the test body, so no socket call runs
    // without Winsock.
    void SetUp() override { ASSERT_TRUE(winsock_startup()); }
    void TearDown() override { winsock_cleanup(); }
};

// ---------------------------------------------------------------------------
// Completions.

TEST(Win32Completion, MessagePipeReadsAreCutWithBufferOverflow) {
    // The client end starts in byte mode whatever the server's type; only a
    // message-mode reader sees a message cut by a short buffer.
    PipeServer server(unique_pipe_path("message"), PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE);
    // The instance has to exist before the client opens the path, since opening a pipe name that
    // has no instance fails.
    const HANDLE instance = server.add_instance();
    ASSERT_NE(instance, nullptr);
    // Declared after the server, so it is destroyed first: the client end closes while the server
    // end is still there.
    PipeClient client;
    ASSERT_EQ(open_pipe(server.path().c_str(), &client.handle), 0u);
    DWORD mode = PIPE_READMODE_MESSAGE;
    ASSERT_TRUE(
        SetNamedPipeHandleState(reinterpret_cast<HANDLE>(client.handle), &mode, nullptr, nullptr));
    // Binding comes before the first read, so that the end of each read can be reported to
    // record_completion.
    ASSERT_TRUE(bind_io_completion(client.handle, record_completion));
    // One write makes one message of ten bytes. The pieces below are the remains of this single
    // message, not three messages.
    ASSERT_TRUE(PipeServer::write(instance, "0123456789", 10));

    struct Piece {
        uint32_t status;
        uint32_t bytes;
        const char* text;
    };
    // With a four-byte buffer the ten bytes come as 4 + 4 + 2. The first two reads leave a rest
    // behind and end with the overflow status; the third takes the last two bytes, reaches the end
    // of the message and ends with 0.
    const Piece pieces[] = {
        {kStatusBufferOverflow, 4, "0123"},
        {kStatusBufferOverflow, 4, "4567"},
        {0, 2, "89"},
    };
    for (const Piece& piece : pieces) {
        SCOPED_TRACE(piece.text);
        Operation read;
        char data[4] = {};
        ASSERT_EQ(pipe_read(client.handle, data, sizeof data, &read.overlapped), 0u)
            << "a cut read still counts as started";
        // The status and the byte count are taken from the recorded completion, because the return
        // value of pipe_read only says that the read was started.
        const test::Completed done = read.only();
        EXPECT_EQ(done.status, piece.status);
        EXPECT_EQ(done.bytes, piece.bytes);
        EXPECT_EQ(std::string(data, done.bytes), piece.text);
    }
}

// A null handle is no handle to the system either; kInvalidIoHandle is
// refused on both backends (the contract suite).
TEST(Win32Completion, BindingRejectsANullHandle) {
    EXPECT_FALSE(bind_io_completion(0, record_completion));
}

// ---------------------------------------------------------------------------
// Pipe names at the system's length limit.

TEST(Win32Pipe, PathLongerThanTheSystemAllowsFailsCleanly) {
    // The system takes pipe paths of up to 256 characters; a longer one is
    // refused (the client cuts configured names to 255, so it never asks).
    const std::string path = unique_pipe_path("long") + "-" + std::string(300, 'x');
    // Guards the premise: a shorter path would make the failures below say nothing about the
    // limit.
    ASSERT_GT(path.size(), 255u);
    IoHandle handle = kInvalidIoHandle;
    // Any error code will do, but the output handle must keep its invalid value, so that a caller
    // can test it or pass it to cleanup after a failed open.
    EXPECT_NE(open_pipe(path.c_str(), &handle), 0u);
    EXPECT_EQ(handle, kInvalidIoHandle);
    EXPECT_FALSE(wait_named_pipe(path.c_str(), 100));
}

TEST(Win32Pipe, PathOf255CharactersOpens) {
    std::string path = unique_pipe_path("edge") + "-";
    // The padding is worked out from the length so far because the process id has no fixed number
    // of digits. A prefix of 40 characters gets 215 more, one of 42 gets 213, and both end at 255.
    path += std::string(255 - path.size(), 'y');
    ASSERT_EQ(path.size(), 255u);
    PipeServer server(path);
    ASSERT_NE(server.add_instance(), nullptr);
    PipeClient client;
    EXPECT_EQ(open_pipe(path.c_str(), &client.handle), 0u);
}

// ---------------------------------------------------------------------------
// TCP connect.

TEST_F(Winsock, TcpNodelayIsTurnedOn) {
    test::TestPeer peer;
    // The peer listens first, since its port number is needed for the connect.
    ASSERT_TRUE(peer.listen_tcp(false));
    IoHandle socket = kInvalidIoHandle;
    uint32_t family = 0;
    ASSERT_TRUE(tcp_connect("127.0.0.1", std::to_string(peer.port()).c_str(), kFamilyInet, kWaitMs,
                            &socket, &family));
    // The call gives the test no result to check, so the option is read back from the socket
    // itself below.
    set_tcp_nodelay(socket);
    int value = 0;
    int length = sizeof value;
    EXPECT_EQ(getsockopt(static_cast<SOCKET>(socket), IPPROTO_TCP, TCP_NODELAY,
                         reinterpret_cast<char*>(&value), &length),
              0);
    // Winsock treats the option as a boolean, so the test asks for non-zero rather than exactly 1.
    EXPECT_NE(value, 0);
    close_socket(socket);
}

// ---------------------------------------------------------------------------
// Registry values under the current user, written and removed by the test.

class Win32Registry : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id in the name keeps two runs at the same time from deleting each other's
        // key.
        key_ = "SOFTWARE\\SimWirePlatformTest-" + std::to_string(GetCurrentProcessId());
        // Write access is enough: the handle serves only to store values, while registry_string is
        // given the path and opens the key itself.
        ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, key_.c_str(), 0, nullptr, 0, KEY_WRITE,
                                  nullptr, &handle_, nullptr),
                  ERROR_SUCCESS);
    }
    void TearDown() override {
        // The framework calls TearDown after a failed SetUp too, and the handle is still null
        // then. Deleting the key also removes its values; the tests add no subkeys, which
        // RegDeleteKeyA would refuse to delete.
        if (handle_)
            RegCloseKey(handle_);
        RegDeleteKeyA(HKEY_CURRENT_USER, key_.c_str());
    }
    // Stores exactly the given bytes, with no terminator added, so that a test can also write
    // string data that is not terminated.
    void put(const char* name, DWORD type, const void* data, DWORD size) {
        ASSERT_EQ(RegSetValueExA(handle_, name, 0, type, static_cast<const BYTE*>(data), size),
                  ERROR_SUCCESS);
    }
    void put_string(const char* name, const std::string& value) {
        // The size of a REG_SZ value counts its terminator: "500" is stored as four bytes.
        put(name, REG_SZ, value.c_str(), static_cast<DWORD>(value.size() + 1));
    }

    std::string key_;
    HKEY handle_ = nullptr;
};

// Only the path below the root is handed over, so the value is found only if the reader looks
// under the current user, where SetUp wrote it.
TEST_F(Win32Registry, ReadsAStringValue) {
    put_string("Port", "500");
    char out[20];
    ASSERT_TRUE(registry_string(key_.c_str(), "Port", out, sizeof out));
    EXPECT_STREQ(out, "500");
}

TEST_F(Win32Registry, MissingKeyOrValueReadsAsNoValue) {
    put_string("Port", "500");
    // The old content must be gone after a failed lookup. A reader that merely returned false
    // would leave "stale" behind, and a caller that ignores the result would use it.
    char out[20] = "stale";
    EXPECT_FALSE(registry_string(key_.c_str(), "Other", out, sizeof out));
    EXPECT_STREQ(out, "");
    const std::string missing = key_ + "\\Missing";
    EXPECT_FALSE(registry_string(missing.c_str(), "Port", out, sizeof out));
}

TEST_F(Win32Registry, ValueMustFitTheBufferWithItsTerminator) {
    // With 20 places, 19 digits and the terminator fit exactly, while 20 digits would need 21.
    put_string("Fits", std::string(19, '7'));
    put_string("TooLong", std::string(20, '7'));
    char out[20];
    ASSERT_TRUE(registry_string(key_.c_str(), "Fits", out, sizeof out));
    EXPECT_EQ(std::string(out), std::string(19, '7'));
    // The value is refused rather than cut, since a shortened number would look like a valid one.
    // The buffer still holds the 19 digits from the read before, so the next check proves that the
    // refusal empties it.
    EXPECT_FALSE(registry_string(key_.c_str(), "TooLong", out, sizeof out));
    EXPECT_STREQ(out, "");
}

TEST_F(Win32Registry, ValueStoredWithoutATerminatorIsTerminatedOrRefused) {
    // Data written without its terminator: the reader must not run past it.
    put("Short", REG_SZ, "1234", 4);
    // These 20 bytes fill the buffer to its last place and leave none for a terminator, so the
    // only correct answer is a refusal. The four bytes of "Short" leave room to add one.
    put("Full", REG_SZ, "01234567890123456789", 20);
    char out[20];
    // Filled with a letter, so that the terminator after "1234" must come from the reader and not
    // from a zero that happened to be there.
    std::memset(out, 'z', sizeof out);
    ASSERT_TRUE(registry_string(key_.c_str(), "Short", out, sizeof out));
    EXPECT_STREQ(out, "1234");
    std::memset(out, 'z', sizeof out);
    EXPECT_FALSE(registry_string(key_.c_str(), "Full", out, sizeof out));
    EXPECT_STREQ(out, "");
}

// ---------------------------------------------------------------------------
// Profile files and folders.

class Win32Profile : public ::testing::Test {
protected:
    void SetUp() override {
        char directory[MAX_PATH];
        ASSERT_NE(GetTempPathA(MAX_PATH, directory), 0u);
        // GetTempPathA returns the folder with its closing backslash, so the file name is joined
        // without another.
        path_ = std::string(directory) + "simwire-profile-" +
                std::to_string(GetCurrentProcessId()) + ".cfg";
        // Binary mode keeps the line ends as written below; text mode would turn each CR LF into
        // CR CR LF. The stream closes at the end of SetUp, so the tests read a complete file.
        std::ofstream file(path_, std::ios::binary);
        file << "; comment line\r\n"
                "[SimWire]\r\n"
                "Protocol=IPv4\r\n"
                "Port = 500 \r\n"
                "Address=0123456789\r\n"
                "[SimWire.7]\r\n"
                "[SimWire.2]\r\n"
                "Protocol=Pipe\r\n";
    }
    void TearDown() override { DeleteFileA(path_.c_str()); }

    std::string path_;
};

TEST_F(Win32Profile, ProfileStringFindsKeysWithoutRegardToCase) {
    char out[64];
    // The count is that of the copied characters without the terminator: four for "IPv4".
    EXPECT_EQ(profile_string("simwire", "PROTOCOL", "", out, sizeof out, path_.c_str()), 4u);
    EXPECT_STREQ(out, "IPv4");
    // The line in the file is "Port = 500 " with blanks around the name and the value, and none of
    // them may reach the result.
    profile_string("SimWire", "Port", "", out, sizeof out, path_.c_str());
    EXPECT_STREQ(out, "500");
    profile_string("SimWire.2", "Protocol", "", out, sizeof out, path_.c_str());
    EXPECT_STREQ(out, "Pipe");
}

TEST_F(Win32Profile, ProfileStringFallsBackAndCutsToTheBuffer) {
    char out[64];
    // A fallback is copied and counted like a value found in the file, so the count alone does not
    // tell whether the key was there.
    EXPECT_EQ(profile_string("SimWire", "Missing", "dflt", out, sizeof out, path_.c_str()), 4u);
    EXPECT_STREQ(out, "dflt");
    EXPECT_EQ(profile_string("NoSection", "Port", "", out, sizeof out, path_.c_str()), 0u);
    EXPECT_STREQ(out, "");
    const std::string absent = path_ + ".absent";
    EXPECT_EQ(profile_string("SimWire", "Port", "", out, sizeof out, absent.c_str()), 0u);
    EXPECT_STREQ(out, "");

    // Five places hold four of the ten digits and the terminator. Unlike registry_string, the
    // profile reader cuts a long value and reports the cut length.
    char small[5];
    std::memset(small, 'z', sizeof small);
    EXPECT_EQ(profile_string("SimWire", "Address", "", small, sizeof small, path_.c_str()), 4u);
    EXPECT_STREQ(small, "0123");
}

TEST_F(Win32Profile, ProfileSectionCountsEntries) {
    char out[30];
    // The section's entries take at least 14 + 9 + 19 = 42 bytes with their terminators, more than
    // the 30 offered. The test asks only for a count above zero, which a cut list gives as well.
    EXPECT_GT(profile_section("SimWire", out, sizeof out, path_.c_str()), 0u);
    EXPECT_GT(profile_section("simwire.2", out, sizeof out, path_.c_str()), 0u);
    EXPECT_EQ(profile_section("SimWire.7", out, sizeof out, path_.c_str()), 0u) << "empty section";
    EXPECT_EQ(profile_section("SimWire.9", out, sizeof out, path_.c_str()), 0u) << "no section";
    const std::string absent = path_ + ".absent";
    EXPECT_EQ(profile_section("SimWire", out, sizeof out, absent.c_str()), 0u) << "no file";
}

TEST(Win32Folders, KnownFoldersAndCurrentDirectoryAreAbsolutePaths) {
    char shared[kMaxPath] = {};
    char user[kMaxPath] = {};
    char current[kMaxPath] = {};
    ASSERT_TRUE(shared_documents_folder(shared));
    ASSERT_TRUE(user_documents_folder(user));
    ASSERT_TRUE(current_directory(current));
    for (const char* path : {shared, user, current}) {
        SCOPED_TRACE(path);
        EXPECT_GT(std::strlen(path), 2u);
        // A colon in second place means a path that starts with a drive letter, which a relative
        // path would not have.
        EXPECT_EQ(path[1], ':');
    }
    // Two different folders are wanted; a mix-up that looked up the same one twice would pass all
    // the checks above.
    EXPECT_STRNE(shared, user);
    char expected[kMaxPath];
    GetCurrentDirectoryA(kMaxPath, expected);
    EXPECT_STREQ(current, expected);
}

TEST(Win32Folders, PathCombineJoinsWithOneBackslash) {
    struct Case {
        const char* directory;
        const char* file;
        const char* joined;
    };
    // The last two directories already end in a backslash, and a second one must not be added. For
    // the root the backslash must also stay, since "C:" without it means the current folder of
    // that drive.
    const Case cases[] = {
        {"C:\\dir", "SimWire.cfg", "C:\\dir\\SimWire.cfg"},
        {"C:\\dir\\", "SimWire.cfg", "C:\\dir\\SimWire.cfg"},
        {"C:\\", "SimWire.cfg", "C:\\SimWire.cfg"},
    };
    for (const Case& c : cases) {
        char out[kMaxPath];
        ASSERT_TRUE(path_combine(out, c.directory, c.file));
        EXPECT_STREQ(out, c.joined);
    }
    char out[kMaxPath];
    // The directory alone has 303 characters, too many before the file name is even added, and the
    // join must fail instead of cutting.
    const std::string too_long = "C:\\" + std::string(300, 'd');
    EXPECT_FALSE(path_combine(out, too_long.c_str(), "SimWire.cfg"));
}

// ---------------------------------------------------------------------------
// Handle values: the system's "no handle" as well as null.

TEST(Win32Event, BadHandlesFailAtOnce) {
    // INVALID_HANDLE_VALUE has the same value as the pseudo handle of the current process. Passed
    // on to the system, a wait would wait for this very process to end and a duplicate would
    // succeed with a process handle, so the platform layer has to refuse the value itself.
    for (EventHandle bad :
         {static_cast<EventHandle>(nullptr), static_cast<EventHandle>(INVALID_HANDLE_VALUE)}) {
        EXPECT_FALSE(event_wait(bad));
        EXPECT_FALSE(event_wait_for(bad, 1000));
        EXPECT_FALSE(event_set(bad));
        EXPECT_FALSE(event_reset(bad));
        EXPECT_EQ(event_duplicate(bad), nullptr);
        // The error is read right after the refused duplicate, before the close below can change
        // it.
        EXPECT_EQ(last_system_error(), kErrorInvalidHandle);
        // Closing a bad handle has no result to check; the call only has to return without harm.
        event_close(bad);
    }
}

// ---------------------------------------------------------------------------
// Window messages and the host queries.

TEST(Win32Host, ProcessAndModuleQueries) {
    EXPECT_EQ(current_process_id(), GetCurrentProcessId());
    // A null window belongs to no process and gives 0, which is no id of a normal process.
    EXPECT_EQ(window_process_id(nullptr), 0u);

    void* found = main_program_export("SimWirePlatformTestExport");
    ASSERT_NE(found, nullptr);
    // Calling the address proves that it is the function exported above and not just some non-null
    // pointer.
    EXPECT_EQ(reinterpret_cast<int (*)()>(found)(), 42);
    EXPECT_EQ(main_program_export("SimWireNoSuchExport"), nullptr);

    // The library is linked into this program, so the module that holds it
    // is the program itself.
    void* module = nullptr;
    ASSERT_TRUE(pin_own_module(&module));
    EXPECT_EQ(module, GetModuleHandleA(nullptr));
}

TEST(Win32Host, PostMessageReachesTheWindowOfThisProcess) {
    // A message-only window of a system class needs no class registration and never shows on the
    // screen. Its messages go to the queue of the thread that creates it, so the loop below must
    // run on this same thread.
    const HWND window = CreateWindowExA(0, "STATIC", "simwire", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                        nullptr, GetModuleHandleA(nullptr), nullptr);
    ASSERT_NE(window, nullptr) << GetLastError();
    EXPECT_EQ(window_process_id(window), GetCurrentProcessId());

    // Values from WM_APP up are left to applications, so a message of the system cannot be taken
    // for this one.
    constexpr UINT kMessage = WM_APP + 7;
    // The first parameter has bits in both of its 16-bit halves and the second is negative, so a
    // value that was cut or lost its sign on the way would show.
    ASSERT_TRUE(post_message(window, kMessage, 0x0002002A, -5));
    MSG message{};
    const DWORD start = GetTickCount();
    bool got = false;
    // Peeking returns at once when the queue is empty, where GetMessage would block for good. The
    // unsigned subtraction stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10 it gives
    // 0x20, or 32 ms.
    while (!got && GetTickCount() - start < kWaitMs)
        got = PeekMessageA(&message, window, kMessage, kMessage, PM_REMOVE) != FALSE;
    ASSERT_TRUE(got);
    EXPECT_EQ(message.wParam, 0x0002002Au);
    EXPECT_EQ(message.lParam, -5);
    // Destroyed before the end on purpose: the last check needs a handle whose window no longer
    // exists.
    DestroyWindow(window);

    EXPECT_FALSE(post_message(window, kMessage, 0, 0)) << "the window is gone";
}

} // namespace
} // namespace simwire::platform

#else // !_WIN32

// One skipped test stands for the whole suite on other systems, so its absence is visible in the
// report.
TEST(PlatformWin32, OnlyOnWindows) {
    GTEST_SKIP() << "the Windows backend is tested on Windows only";
}

#endif
