// A request that cannot be queued for lack of memory: the caller is told, and
// the request is dropped rather than sent later with the next one.
#include <gtest/gtest.h>

#include <new>

#include "client/client_api.h"
#include "support/bytes.h"
#include "support/client_fixture.h"

namespace {

// This program's no-throw allocation fails once when asked to, on the thread
// that asked: the queue node of a commit is the first such allocation.
thread_local bool fail_next_nothrow_new = false;

} // namespace

// The rest goes to the throwing form, so that the usual operator delete
// (the sanitizers' too) frees what it gives.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    if (fail_next_nothrow_new) {
        fail_next_nothrow_new = false;
        return nullptr;
    }
    try {
        return ::operator new(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

namespace simwire {
namespace {

using test::Bytes;
using test::u32_at;

constexpr uint32_t kRequestSize = 48;
constexpr size_t kRequestIdOffset = 16;

TEST(CommitWithoutMemory, TheRequestIsRefusedAndNeverSentLater) {
    auto c = test::connect_client_to_peer(test::Transport::kPipe);
    ASSERT_NE(c.client, nullptr);

    fail_next_nothrow_new = true;
    EXPECT_EQ(client_request_data_on_sim_object(c.client, 7, 1, 0, SIM_PERIOD_SECOND, 0, 0, 0, 0),
              kOutOfMemory);
    EXPECT_FALSE(fail_next_nothrow_new) << "the commit made no no-throw allocation";
    EXPECT_EQ(client_request_data_on_sim_object(c.client, 8, 1, 0, SIM_PERIOD_SECOND, 0, 0, 0, 0),
              kOk);

    const Bytes sent = c.peer.receive(kRequestSize, 5000);
    ASSERT_EQ(sent.size(), kRequestSize);
    EXPECT_EQ(u32_at(sent, kRequestIdOffset), 8u);
    EXPECT_TRUE(c.peer.receive(1, 300).empty()) << "the refused request went out after all";
}

} // namespace
} // namespace simwire
