// The receive path over a real connection: messages queued in order and
// handed out one at a time, the caller woken, and transport failures turned
// into the recorded failure code.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "client/client.h"
#include "client/client_api.h"
#include "support/bytes.h"
#include "support/client_fixture.h"

namespace simwire {
namespace {

using test::Bytes;
using test::make_message;
using test::Transport;

class Receive : public ::testing::TestWithParam<Transport> {
protected:
    test::ConnectedClient connect(uint32_t max = 41088) {
        return test::connect_client_to_peer(GetParam(), max);
    }
    // Takes the next message, waiting for the event while the queue is empty.
    HRESULT take_waiting(test::ConnectedClient& c, Bytes* message) {
        for (int i = 0; i < 100; ++i) {
            HRESULT hr = c.take(message);
            if (hr == kOk || is_failed(c.client))
                return hr;
            c.wait_event(50);
        }
        return c.take(message);
    }
};

TEST_P(Receive, MessagesArriveInOrderWholeAndWakeTheCaller) {
    auto c = connect();
    ASSERT_NE(c.client, nullptr);
    std::vector<Bytes> sent = {make_message(308, 2), make_message(24, 4), make_message(3000, 8)};
    Bytes all;
    for (auto& m : sent)
        all.insert(all.end(), m.begin(), m.end());
    ASSERT_TRUE(c.peer.send_in_pieces(all.data(), all.size(), 517, 2));
    for (auto& expected : sent) {
        Bytes got;
        ASSERT_EQ(take_waiting(c, &got), kOk);
        EXPECT_EQ(got, expected);
    }
    Bytes none;
    EXPECT_EQ(c.take(&none), kFail); // empty queue, no failure
    EXPECT_TRUE(none.empty());
}

// A 4 to 11-byte message is dropped by the take that meets it, which goes on
// to the next queued message: a take never comes back empty-handed while a
// message waits, since the caller's signal for it may already be spent.
TEST_P(Receive, ShortMessagesAreDroppedAndTheTakeGoesOnToTheNextOne) {
    for (uint32_t junk_size : {4u, 8u, 11u}) {
        auto c = connect();
        Bytes junk = test::size_field(junk_size);
        junk.resize(junk_size, 0xEE);
        const Bytes first = make_message(24, 4), second = make_message(40, 8);
        Bytes all;
        for (const Bytes* part :
             std::initializer_list<const Bytes*>{&junk, &first, &junk, &second, &junk})
            all.insert(all.end(), part->begin(), part->end());
        ASSERT_TRUE(c.peer.send(all));
        for (int i = 0; i < 500 && c.queued() < 5; ++i)
            platform::sleep_ms(10);
        ASSERT_EQ(c.queued(), 5u) << "junk " << junk_size;
        Bytes got;
        EXPECT_EQ(c.take(&got), kOk) << "junk " << junk_size;
        EXPECT_EQ(got, first);
        EXPECT_EQ(c.take(&got), kOk) << "junk " << junk_size;
        EXPECT_EQ(got, second);
        // A short message last in the queue: dropped, and nothing is left.
        EXPECT_EQ(c.take(&got), kFail) << "junk " << junk_size;
        EXPECT_TRUE(got.empty());
        EXPECT_EQ(c.queued(), 0u);
    }
}

TEST_P(Receive, OversizeMessageFailsWithAbortAfterTheQueuedOnes) {
    auto c = connect(1000);
    Bytes all = make_message(1000, 8); // equal to the maximum: accepted
    Bytes bad = make_message(1001, 8);
    all.insert(all.end(), bad.begin(), bad.end());
    ASSERT_TRUE(c.peer.send(all));
    ASSERT_TRUE(c.wait_failed());
    Bytes got;
    EXPECT_EQ(c.take(&got), kOk);
    EXPECT_EQ(got.size(), 1000u);
    EXPECT_EQ(c.take(&got), kAbort);
    EXPECT_EQ(client_unsubscribe_from_system_event(c.client, 1), kAbort);
}

TEST_P(Receive, SizeBelow4FailsWithAbort) {
    for (uint32_t size : {0u, 3u}) {
        auto c = connect();
        ASSERT_TRUE(c.peer.send(test::size_field(size)));
        ASSERT_TRUE(c.wait_failed()) << "size " << size;
        EXPECT_EQ(c.take(nullptr), kAbort) << "size " << size;
    }
}

TEST_P(Receive, PeerClosingRecordsTheTransportsCodeAndWakesTheCaller) {
    auto c = connect();
    ASSERT_TRUE(c.peer.send(make_message(24, 4)));
    Bytes got;
    ASSERT_EQ(take_waiting(c, &got), kOk);
    c.peer.close();
    ASSERT_TRUE(c.wait_failed());
    EXPECT_TRUE(c.wait_event(1000));
    const HRESULT expected = static_cast<HRESULT>(
        GetParam() == Transport::kPipe ? kStatusPipeBroken : kStatusLinkFailed);
    EXPECT_EQ(c.take(&got), expected);
    const uint32_t id_before = c.client->last_send_id;
    EXPECT_EQ(client_subscribe_to_system_event(c.client, 1, "x"), expected);
    EXPECT_EQ(client_request_data_on_sim_object_type(c.client, 1, 1, 0, 0), expected);
    EXPECT_EQ(c.client->last_send_id, id_before); // a failed client spends no id
}

// Messages on both sides of a block's size, split across reads and across
// blocks, come whole and in order; the connection then goes quiet on a small
// block, with the large ones back in the pool.
TEST_P(Receive, MessagesAroundTheBlockSizesComeWholeAndTheQuietConnectionKeepsASmallBlock) {
    auto c = connect(kReceiveBufferLimit);
    std::vector<Bytes> sent;
    for (uint32_t size : {kSmallBlockBytes - 1, kSmallBlockBytes + 1, 700u, kLargeBlockBytes,
                          kLargeBlockBytes + 12345, 24u, 3 * kLargeBlockBytes, 48u})
        sent.push_back(make_message(size, 8));
    Bytes all;
    for (auto& m : sent)
        all.insert(all.end(), m.begin(), m.end());
    ASSERT_TRUE(c.peer.send_in_pieces(all.data(), all.size(), 7001, 0));
    for (size_t i = 0; i < sent.size(); ++i) {
        Bytes got;
        ASSERT_EQ(take_waiting(c, &got), kOk) << "message " << i;
        EXPECT_EQ(got, sent[i]) << "message " << i;
    }
    // Quiet now: a short message moves the reader to a small block.
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(c.peer.send(make_message(24, 4)));
        Bytes got;
        ASSERT_EQ(take_waiting(c, &got), kOk);
    }
    platform::LockGuard guard(c.client->state_lock);
    ASSERT_NE(c.client->reader.block, nullptr);
    EXPECT_EQ(c.client->reader.block->kind, BlockKind::kSmall);
}

// A peer floods a client whose application takes nothing: the queue stops at
// its limit (plus at most what one read brings), the transport holds the peer
// back, and once the application takes, every message comes, whole and in order.
TEST_P(Receive, AFloodIsHeldBackAtTheQueueLimitAndThenDeliveredWholeInOrder) {
    auto c = test::connect_client_to_peer(GetParam(), 41088, false);
    ASSERT_NE(c.client, nullptr);
    constexpr uint32_t kLimit = 256 * 1024;
    constexpr uint32_t kMessageSize = 1000;
    constexpr uint32_t kMessages = 32 * 1024; // 32 MB: more than the transport buffers
    c.client->receive_queue_limit = kLimit;
    issue_read(c.client);
    auto message = [](uint32_t n) {
        Bytes m = make_message(kMessageSize, 8);
        std::memcpy(m.data() + 12, &n, sizeof n);
        return m;
    };
    std::atomic<bool> all_sent{false};
    std::thread flood([&] {
        Bytes batch;
        for (uint32_t n = 0; n < kMessages; ++n) {
            Bytes m = message(n);
            batch.insert(batch.end(), m.begin(), m.end());
            if (batch.size() >= 1 << 20 || n + 1 == kMessages) {
                if (!c.peer.send(batch))
                    return;
                batch.clear();
            }
        }
        all_sent = true;
    });
    uint64_t most_queued = 0;
    for (int i = 0; i < 40; ++i) { // while the application takes nothing
        platform::sleep_ms(10);
        platform::LockGuard guard(*c.client->dispatch_queue.lock);
        most_queued = std::max(most_queued, c.client->queued_bytes);
    }
    EXPECT_GE(most_queued, kLimit);
    EXPECT_LE(most_queued, kLimit + kLargeBlockBytes); // at most one read more
    EXPECT_FALSE(all_sent.load()) << "the peer was not held back";
    Bytes got;
    uint32_t taken = 0;
    for (; taken < kMessages; ++taken) {
        HRESULT hr = take_waiting(c, &got);
        ASSERT_EQ(hr, kOk) << "message " << taken;
        ASSERT_EQ(got, message(taken)) << "message " << taken;
    }
    flood.join();
    EXPECT_TRUE(all_sent.load());
    EXPECT_EQ(c.take(&got), kFail);
}

INSTANTIATE_TEST_SUITE_P(Transports, Receive, ::testing::Values(Transport::kPipe, Transport::kTcp4),
                         [](const auto& info) {
                             return std::string(test::transport_name(info.param));
                         });

TEST(ReceiveReset, ConnectionResetIsRecorded) {
    auto c = test::connect_client_to_peer(Transport::kTcp4);
    ASSERT_NE(c.client, nullptr);
    c.peer.reset();
    ASSERT_TRUE(c.wait_failed());
    EXPECT_EQ(c.take(nullptr), static_cast<HRESULT>(kStatusConnectionReset));
}

TEST(ReceiveStart, AReadThatCannotStartFailsTheConnectionAndWakesTheCaller) {
    auto c = test::connect_client_to_peer(Transport::kPipe, 41088, false);
    ASSERT_NE(c.client, nullptr);
    platform::close_pipe(c.client->handle); // the handle dies under the client
    issue_read(c.client);
    EXPECT_TRUE(is_failed(c.client));
    EXPECT_EQ(c.client->failure_reason.load(), FailureReason::kOther);
    EXPECT_TRUE(c.wait_event(1000));
    EXPECT_LT(c.take(nullptr), 0);
    EXPECT_NE(c.take(nullptr), kFail); // the failure, not "no message"
    c.client->handle = platform::kInvalidIoHandle;
}

// A read completion with the buffer-overflow status, driven directly as the
// system would deliver it: on a pipe it is the warning of a message-mode read
// cut by a short buffer, so its bytes count and the rest comes with the next
// read; a socket has no such warning, and the same status fails it.
class BufferOverflowStatus : public ::testing::TestWithParam<Transport> {};

TEST_P(BufferOverflowStatus, IsAPartialReadOnAPipeAndAFailureOnASocket) {
    auto c = test::connect_client_to_peer(GetParam(), 41088, false);
    ASSERT_NE(c.client, nullptr);
    const Bytes message = make_message(300, 4);
    const uint32_t first_part = 100;
    ReceiveBlock* retired = nullptr;
    ASSERT_EQ(block_prepare_read(c.client->reader, &retired), ExtractResult::kNeedMore);
    ASSERT_GE(block_read_room(c.client->reader), first_part);
    // What the read would have put into the block, and the reference that
    // the read in flight would hold.
    std::copy(message.begin(), message.begin() + first_part, block_read_at(c.client->reader));
    add_reference(c.client);
    on_io_completed(kStatusBufferOverflow, first_part, &c.client->read_block.overlapped);

    if (GetParam() == Transport::kPipe) {
        EXPECT_FALSE(is_failed(c.client));
        EXPECT_EQ(c.take(nullptr), kFail); // nothing whole yet
        ASSERT_TRUE(c.peer.send(message.data() + first_part, message.size() - first_part));
        Bytes got;
        for (int i = 0; i < 100 && c.take(&got) != kOk; ++i)
            c.wait_event(50);
        EXPECT_EQ(got, message);
        EXPECT_FALSE(is_failed(c.client));
    } else {
        ASSERT_TRUE(is_failed(c.client));
        EXPECT_EQ(c.client->failure_reason.load(), FailureReason::kOther);
        EXPECT_EQ(c.client->failure_code, static_cast<int32_t>(kStatusBufferOverflow));
        EXPECT_TRUE(c.wait_event(1000));
        EXPECT_EQ(c.take(nullptr), static_cast<HRESULT>(kStatusBufferOverflow));
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, BufferOverflowStatus,
                         ::testing::Values(Transport::kPipe, Transport::kTcp4),
                         [](const auto& info) {
                             return std::string(test::transport_name(info.param));
                         });

} // namespace
} // namespace simwire
