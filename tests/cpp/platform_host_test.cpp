// The host process queries of the host link: windows that the host program
// supplies, its exports, and pinning the module that holds the library.
#include <gtest/gtest.h>

#include <vector>

#include "platform/platform.h"

#ifndef _WIN32
#include <unistd.h>

namespace simwire {
namespace {

struct PostedMessage {
    uint32_t message;
    uintptr_t wparam;
    intptr_t lparam;
};

// A host window that keeps what is posted to it.
struct RecordingWindow {
    platform::HostWindow window{};
    std::vector<PostedMessage> posted;

    RecordingWindow() {
        window.process_id = 4242;
        window.post = [](platform::HostWindow* self, uint32_t message, uintptr_t wparam,
                         intptr_t lparam) {
            reinterpret_cast<RecordingWindow*>(self)->posted.push_back({message, wparam, lparam});
        };
    }
};

TEST(HostTest, MessagesGoToTheHostWindow) {
    RecordingWindow host;
    EXPECT_TRUE(platform::post_message(&host.window, 0x111, 0xF0, -7));
    ASSERT_EQ(host.posted.size(), 1u);
    EXPECT_EQ(host.posted[0].message, 0x111u);
    EXPECT_EQ(host.posted[0].wparam, 0xF0u);
    EXPECT_EQ(host.posted[0].lparam, -7);
    EXPECT_FALSE(platform::post_message(nullptr, 0x111, 0, 0));
}

TEST(HostTest, AWindowBelongsToTheProcessItNames) {
    RecordingWindow host;
    EXPECT_EQ(platform::window_process_id(&host.window), 4242u);
    EXPECT_EQ(platform::window_process_id(nullptr), 0u);
    EXPECT_EQ(platform::current_process_id(), static_cast<uint32_t>(getpid()));
}

TEST(HostTest, AMissingExportIsNull) {
    EXPECT_EQ(platform::main_program_export("NoSuchExportInThisProgram"), nullptr);
}

TEST(HostTest, TheLibrarysModuleCanBePinned) {
    void* module = nullptr;
    ASSERT_TRUE(platform::pin_own_module(&module));
    EXPECT_NE(module, nullptr);
}

} // namespace
} // namespace simwire

#else // _WIN32

TEST(HostTest, PosixStandInOnly) {
    GTEST_SKIP() << "POSIX only: host windows are objects of the host program there; "
                    "platform_win32_test and host_link_test use real windows on Windows";
}

#endif // _WIN32
