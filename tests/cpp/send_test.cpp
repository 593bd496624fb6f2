// The send path over a real connection: commit order, one write in flight,
// blocks carried whole past back-pressure, and writes that cannot start.
#include <gtest/gtest.h>

#include <vector>

#include "client/client_api.h"
#include "support/bytes.h"
#include "support/client_fixture.h"

namespace simwire {
namespace {

using test::Bytes;
using test::Transport;
using test::u32_at;

class Send : public ::testing::TestWithParam<Transport> {};

// Many requests committed back to back while earlier writes are still in
// flight, to a peer that reads slowly through a small socket buffer: every
// byte arrives, each request whole and in commit order.
TEST_P(Send, CommitsWhileAWriteIsInFlightGoOutWholeAndInOrder) {
    auto c = test::connect_client_to_peer(GetParam(), 41088, true, 4096);
    ASSERT_NE(c.client, nullptr);
    constexpr uint32_t kRequests = 600;
    for (uint32_t i = 0; i < kRequests; ++i) {
        const std::string name = "datum " + std::to_string(i);
        ASSERT_EQ(
            client_add_to_data_definition(c.client, i, name.c_str(), "", SIM_DATATYPE_INT32, 0, 0),
            kOk);
    }
    const Bytes all = c.peer.receive_slowly(544 * kRequests, 8192, 1, 30000);
    ASSERT_EQ(all.size(), 544u * kRequests);
    for (uint32_t i = 0; i < kRequests; ++i) {
        const size_t at = 544 * i;
        ASSERT_EQ(u32_at(all, at), 544u) << "request " << i;
        EXPECT_EQ(u32_at(all, at + 12), i + 1) << "request " << i;
        EXPECT_EQ(u32_at(all, at + 16), i) << "request " << i;
    }
    EXPECT_FALSE(is_failed(c.client));
}

TEST_P(Send, ACommitAfterAnOrderlyCloseReportsSuccessAndSendsNothing) {
    // No read outstanding, so no late completion records a failure.
    auto c = test::connect_client_to_peer(GetParam(), 41088, false);
    c.client->disconnect(FailureReason::kNone, 0);
    EXPECT_EQ(client_unsubscribe_from_system_event(c.client, 1), kOk);
    EXPECT_FALSE(is_failed(c.client));
    EXPECT_TRUE(c.peer.receive(20, 200).empty());
}

// A peer that does not read: the queue takes requests up to its bound, then
// refuses them, checked and unchecked alike, each refused one lost whole. Once
// the peer reads, exactly the accepted ones arrive, in order, and the queue
// takes requests again.
TEST_P(Send, AFullQueueRefusesRequestsAndLosesOnlyThose) {
    auto c = test::connect_client_to_peer(GetParam(), 41088, true, 4096);
    ASSERT_NE(c.client, nullptr);
    c.client->max_send_queue_size = 64 * 1024;
    std::vector<uint32_t> accepted; // send ids
    std::vector<uint32_t> refused;
    const auto request = [&](uint32_t i) {
        // Every third one is a data request, which callers do not check.
        const HRESULT hr =
            i % 3 == 2
                ? client_request_data_on_sim_object(c.client, i, 1, 0, SIM_PERIOD_ONCE, 0, 0, 0, 0)
                : client_subscribe_to_system_event(c.client, i, "Pause");
        uint32_t send_id = 0;
        client_get_last_sent_packet_id(c.client, &send_id);
        (hr == kOk ? accepted : refused).push_back(send_id);
        return hr;
    };
    uint32_t i = 0;
    for (; i < 200000 && refused.size() < 10; ++i) {
        const HRESULT hr = request(i);
        ASSERT_TRUE(hr == kOk || hr == kSendQueueFull) << hr;
    }
    ASSERT_EQ(refused.size(), 10u) << "the queue took " << i << " requests without a bound";
    EXPECT_FALSE(is_failed(c.client));
    {
        platform::LockGuard guard(*c.client->send_queue.lock);
        EXPECT_LE(c.client->send_queue.total, 64u * 1024);
    }

    // The peer drains the connection; after that the queue has room again.
    Bytes all;
    for (;;) {
        const Bytes more = c.peer.receive(1 << 22, 300);
        if (more.empty())
            break;
        all.insert(all.end(), more.begin(), more.end());
    }
    EXPECT_EQ(request(i), kOk);
    const Bytes last = c.peer.receive(276, 5000);
    all.insert(all.end(), last.begin(), last.end());

    std::vector<uint32_t> arrived;
    for (size_t at = 0; at + 16 <= all.size();) {
        const uint32_t size = u32_at(all, at);
        ASSERT_TRUE(size == 276 || size == 48) << "a cut or mixed packet at " << at;
        arrived.push_back(u32_at(all, at + 12));
        at += size;
    }
    EXPECT_EQ(arrived, accepted);
}

INSTANTIATE_TEST_SUITE_P(Transports, Send, ::testing::Values(Transport::kPipe, Transport::kTcp4),
                         [](const auto& info) {
                             return std::string(test::transport_name(info.param));
                         });

// Without this, the write-in-progress flag would stay set and every later
// request would queue up behind a write that never completes.
TEST(SendStart, AWriteThatCannotStartFailsTheConnectionAndWakesTheCaller) {
    auto c = test::connect_client_to_peer(Transport::kPipe, 41088, false);
    ASSERT_NE(c.client, nullptr);
    platform::close_pipe(c.client->handle);
    EXPECT_EQ(client_unsubscribe_from_system_event(c.client, 1), kOk);
    EXPECT_TRUE(is_failed(c.client));
    EXPECT_EQ(c.client->failure_reason.load(), FailureReason::kOther);
    EXPECT_FALSE(c.client->write_in_progress);
    EXPECT_TRUE(c.wait_event(1000));
    const HRESULT code = c.take(nullptr);
    EXPECT_LT(code, 0);
    EXPECT_NE(code, kFail);
    EXPECT_EQ(client_unsubscribe_from_system_event(c.client, 2), code);
    c.client->handle = platform::kInvalidIoHandle;
}

TEST(SendNoClient, CommitAndCloseOnNull) {
    EXPECT_EQ(commit_packet(nullptr), CommitResult::kNothing);
    EXPECT_EQ(client_close(nullptr), kFail);
    uint8_t* packet = reinterpret_cast<uint8_t*>(1);
    EXPECT_EQ(reserve_packet(nullptr, &packet, 20), ReserveResult::kNoRoom);
    EXPECT_EQ(packet, nullptr);
}

} // namespace
} // namespace simwire
