// The client object's life: connection serials, disconnect on an idle object,
// and an object that outlives its owner until its last completion.
#include <gtest/gtest.h>

#include "client/client_api.h"
#include "support/bytes.h"
#include "support/client_fixture.h"

namespace simwire {
namespace {

using test::Transport;

TEST(Serials, ConsecutiveAndNeverZero) {
    ClientObject a(TransportKind::kPipe), b(TransportKind::kSocket);
    a.reset_connection();
    const uint32_t first = a.connection_serial;
    b.reset_connection();
    EXPECT_EQ(b.connection_serial, first + 1);
    a.reset_connection();
    EXPECT_EQ(a.connection_serial, first + 2);

    set_connection_serial_counter(0xFFFFFFFE);
    a.reset_connection();
    EXPECT_EQ(a.connection_serial, 0xFFFFFFFFu);
    b.reset_connection();
    EXPECT_EQ(b.connection_serial, 1u);
    a.disconnect(FailureReason::kNone, 0);
    b.disconnect(FailureReason::kNone, 0);
    EXPECT_EQ(a.connection_serial, 0u);
    unlink_open_client(&a);
    unlink_open_client(&b);
}

TEST(Disconnect, OnAnIdleObjectRecordsTheReasonAndStillNotifies) {
    ClientObject client(TransportKind::kSocket);
    platform::EventHandle event = platform::event_create(false, false);
    set_notification_target(&client, nullptr, 0, event);
    client.disconnect(FailureReason::kZeroBytes, static_cast<int32_t>(kStatusLinkFailed));
    EXPECT_TRUE(is_failed(&client));
    EXPECT_EQ(client.failure_reason.load(), FailureReason::kZeroBytes);
    EXPECT_TRUE(platform::event_wait_for(event, 0));
    client.disconnect(FailureReason::kNone, 0);
    EXPECT_FALSE(is_failed(&client)); // reason 0 clears it
    EXPECT_FALSE(platform::event_wait_for(event, 0));
    unlink_open_client(&client);
    platform::event_close(event);
}

TEST(Lifetime, OwnerReferenceDroppedWithAReadOutstanding) {
    const int32_t connections_before = live_connection_count();
    auto c = test::connect_client_to_peer(Transport::kPipe);
    ASSERT_NE(c.client, nullptr);
    ClientObject* client = c.client;
    EXPECT_EQ(client->reference_count.load(), 2); // owner + the read
    // The owner lets go while the read is still outstanding: the object lives on.
    EXPECT_FALSE(release_reference(client));
    c.client = nullptr;
    EXPECT_EQ(live_connection_count(), connections_before + 1);
    // The peer's close completes the read; that completion frees the object.
    c.peer.close();
    for (int i = 0; i < 500 && live_connection_count() != connections_before; ++i)
        platform::sleep_ms(5);
    EXPECT_EQ(live_connection_count(), connections_before);
}

TEST(Lifetime, TeardownWithAReadOutstandingFreesOnTheLateCompletion) {
    const int32_t connections_before = live_connection_count();
    for (Transport t : {Transport::kPipe, Transport::kTcp4}) {
        auto c = test::connect_client_to_peer(t);
        ASSERT_NE(c.client, nullptr);
        ASSERT_TRUE(c.peer.send(test::make_message(24, 4)));
        ASSERT_TRUE(c.wait_event());
        ASSERT_EQ(c.take(nullptr), kOk); // a lent message at close
        c.close();
    }
    for (int i = 0; i < 500 && live_connection_count() != connections_before; ++i)
        platform::sleep_ms(5);
    EXPECT_EQ(live_connection_count(), connections_before);
}

// The caller may close its event as soon as close returns; a late completion
// still signals the client's own handle on it, never a freed one.
TEST(Lifetime, CallerClosesItsEventRightAfterClose) {
    for (int i = 0; i < 20; ++i) {
        auto c = test::connect_client_to_peer(Transport::kPipe);
        ASSERT_NE(c.client, nullptr);
        c.close();
        platform::event_close(c.event);
        c.event = nullptr;
    }
}

} // namespace
} // namespace simwire
