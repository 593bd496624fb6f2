// Every request's bytes at their offsets, as the peer receives them, and the
// send-id rules.
#include <gtest/gtest.h>

#include <string>

#include "client/client_api.h"
#include "protocol/requests.h"
#include "support/bytes.h"
#include "support/client_fixture.h"

namespace simwire {
namespace {

using test::all_zero;
using test::Bytes;
using test::u32_at;

// Each test gets its own connected client and peer, so the first request of a test carries send id
// 1 and no bytes are left over from another test.
class Requests : public ::testing::Test {
protected:
    void SetUp() override {
        c = std::make_unique<test::ConnectedClient>(
            test::connect_client_to_peer(test::Transport::kPipe));
        // A fatal failure in SetUp keeps the test body from running, so the bodies use the client
        // without checking it for null.
        ASSERT_NE(c->client, nullptr);
    }
    // Takes just one packet's worth of bytes, so the next call starts at the header of the packet
    // that follows.
    Bytes next_packet(uint32_t size) { return c->peer.receive(size, 5000); }
    // Four 32-bit words open every request, so what is particular to a request starts at offset
    // 16.
    void expect_header(const Bytes& p, uint32_t size, uint32_t packet_id, uint32_t send_id) {
        // ASSERT leaves only this helper, not the test that called it; it is here so that the
        // reads below do not go past the end of a short packet.
        ASSERT_EQ(p.size(), size);
        EXPECT_EQ(u32_at(p, 0), size);
        EXPECT_EQ(u32_at(p, 4), 5u);
        EXPECT_EQ(u32_at(p, 8), packet_id);
        EXPECT_EQ(u32_at(p, 12), send_id);
    }
    std::unique_ptr<test::ConnectedClient> c;
};

TEST_F(Requests, AddToDataDefinition) {
    // The longest name that fits: 255 characters from offset 20 end at 274, and the terminator
    // takes 275, the last byte of the 256-byte field.
    const std::string name255(255, 'n');
    ASSERT_EQ(client_add_to_data_definition(c->client, 7, name255.c_str(), "", SIM_DATATYPE_FLOAT64,
                                            0.0f, 0xFFFFFFFF),
              kOk);
    Bytes p = next_packet(544);
    expect_header(p, 544, 0xF000000C, 1);
    EXPECT_EQ(u32_at(p, 16), 7u);
    EXPECT_EQ(std::string(p.begin() + 20, p.begin() + 275), name255);
    EXPECT_EQ(p[275], 0);
    // The second name has its own 256-byte field, from 276 up to 532, and an empty string leaves
    // it zero.
    EXPECT_TRUE(all_zero(p, 276, 532));
    EXPECT_EQ(u32_at(p, 532), 4u);
    // The last two arguments close the packet: four bytes for 0.0f, four for 0xFFFFFFFF, which
    // ends it at 544.
    EXPECT_EQ(test::hex(p, 536, 544), "00 00 00 00 FF FF FF FF");

    ASSERT_EQ(
        client_add_to_data_definition(c->client, 1, nullptr, "units", SIM_DATATYPE_INT32, 1.5f, 3),
        kOk);
    p = next_packet(544);
    expect_header(p, 544, 0xF000000C, 2);
    EXPECT_TRUE(all_zero(p, 20, 276)); // a null name leaves the field zero
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&p[276])), "units");
    // The float travels as its bit pattern, not rounded to an integer.
    EXPECT_EQ(u32_at(p, 536), 0x3FC00000u); // 1.5f
    EXPECT_EQ(u32_at(p, 540), 3u);
}

TEST_F(Requests, NamesThatDoNotFitAreRefusedAndSpendTheirId) {
    // One character too many: 256 would fill the field and leave no place for the terminator.
    const std::string name256(256, 'x');
    // The lambdas capture nothing, so they convert to plain function pointers and one table can
    // hold different requests.
    struct Case {
        const char* what;
        HRESULT (*call)(ClientHandle, const char*);
        size_t packet_size;
    } cases[] = {
        {"first name",
         [](ClientHandle h, const char* s) {
             return client_add_to_data_definition(h, 1, s, "", SIM_DATATYPE_INT32, 0, 0);
         },
         544},
        {"second name",
         [](ClientHandle h, const char* s) {
             return client_add_to_data_definition(h, 1, "ok", s, SIM_DATATYPE_INT32, 0, 0);
         },
         544},
        {"event name",
         [](ClientHandle h, const char* s) { return client_subscribe_to_system_event(h, 1, s); },
         276},
    };
    uint32_t expected_id = 0;
    for (const Case& k : cases) {
        EXPECT_EQ(k.call(c->client, name256.c_str()), kInsufficientBuffer) << k.what;
        ++expected_id; // spent by the discarded packet
        uint32_t last = 0;
        ASSERT_EQ(client_get_last_sent_packet_id(c->client, &last), kOk);
        EXPECT_EQ(last, expected_id) << k.what;
        // The write position is back at the start, so the refused packet leaves nothing waiting to
        // be sent.
        EXPECT_EQ(c->client->send_write, c->client->send_start) << k.what;
        // What the refused packet had written is wiped (the buffer beyond what
        // was ever reserved is zeroed only when it is reserved).
        EXPECT_TRUE(all_zero(Bytes(c->client->send_buffer, c->client->send_buffer + k.packet_size),
                             0, k.packet_size))
            << k.what;
    }
    // Nothing of the refused requests went out: the next packet is the first the peer sees.
    ASSERT_EQ(client_unsubscribe_from_system_event(c->client, 9), kOk);
    Bytes p = next_packet(20);
    // Three refusals spent ids 1 to 3, so this packet carries 4: the peer sees a gap in the ids
    // but no bytes of the refused requests.
    expect_header(p, 20, 0xF0000018, expected_id + 1);
    EXPECT_EQ(u32_at(p, 16), 9u);
}

TEST_F(Requests, RequestDataOnSimObjectAndType) {
    ASSERT_EQ(client_request_data_on_sim_object(c->client, 1, 2, 3, SIM_PERIOD_SECOND, 3, 4, 5, 6),
              kOk);
    Bytes p = next_packet(48);
    expect_header(p, 48, 0xF000000E, 1);
    // The arguments in order as 32-bit words; the fourth, SIM_PERIOD_SECOND, goes out as 4. Eight
    // words from offset 16 end at 48.
    const uint32_t words[] = {1, 2, 3, 4, 3, 4, 5, 6};
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(u32_at(p, 16 + 4 * i), words[i]) << "word " << i;

    ASSERT_EQ(client_request_data_on_sim_object_type(c->client, 10, 20, 0, 0), kOk);
    p = next_packet(32);
    expect_header(p, 32, 0xF000000F, 2);
    EXPECT_EQ(u32_at(p, 16), 10u);
    EXPECT_EQ(u32_at(p, 20), 20u);
    EXPECT_TRUE(all_zero(p, 24, 32));
}

TEST_F(Requests, SubscribeAndUnsubscribe) {
    const std::string name255(255, 'e');
    ASSERT_EQ(client_subscribe_to_system_event(c->client, 42, name255.c_str()), kOk);
    Bytes p = next_packet(276);
    expect_header(p, 276, 0xF0000017, 1);
    EXPECT_EQ(u32_at(p, 16), 42u);
    EXPECT_EQ(std::string(p.begin() + 20, p.begin() + 275), name255);
    EXPECT_EQ(p[275], 0);

    ASSERT_EQ(client_subscribe_to_system_event(c->client, 1, ""), kOk);
    p = next_packet(276);
    // An empty name and the null one below give the same zero field; neither is an error.
    EXPECT_TRUE(all_zero(p, 20, 276));
    ASSERT_EQ(client_subscribe_to_system_event(c->client, 1, nullptr), kOk);
    p = next_packet(276);
    expect_header(p, 276, 0xF0000017, 3);
    EXPECT_TRUE(all_zero(p, 20, 276));
}

TEST_F(Requests, SendIdsWrapTo1AndNeverGive0) {
    // Two below the wrap: the first request takes 0xFFFFFFFF, and the second would overflow to 0
    // but takes 1.
    c->client->last_send_id = 0xFFFFFFFE;
    ASSERT_EQ(client_unsubscribe_from_system_event(c->client, 1), kOk);
    ASSERT_EQ(client_unsubscribe_from_system_event(c->client, 2), kOk);
    expect_header(next_packet(20), 20, 0xF0000018, 0xFFFFFFFF);
    expect_header(next_packet(20), 20, 0xF0000018, 1);
}

TEST_F(Requests, SendBufferRoom) {
    uint8_t* packet = nullptr;
    // One byte more than the buffer can hold; the reservation of 41088 below fits exactly.
    EXPECT_EQ(reserve_packet(c->client, &packet, 41089), ReserveResult::kNoRoom);
    EXPECT_EQ(packet, nullptr);
    EXPECT_EQ(c->client->last_send_id, 0u);                      // not spent
    EXPECT_EQ(commit_packet(c->client), CommitResult::kNothing); // nothing to send
    ASSERT_EQ(reserve_packet(c->client, &packet, 41088), ReserveResult::kReserved);
    EXPECT_EQ(c->client->last_send_id, 1u);
    // The buffer is now full, so even one byte is refused.
    EXPECT_EQ(reserve_packet(c->client, &packet, 1), ReserveResult::kNoRoom);
    // Giving back the whole reservation moves the write position to the start again.
    EXPECT_EQ(discard_packet(c->client, c->client->send_start, 41088), 0);
    EXPECT_EQ(c->client->send_write, c->client->send_start);
}

TEST_F(Requests, TwoRequestsAreTwoUnitsEachWithItsHeader) {
    ASSERT_EQ(client_unsubscribe_from_system_event(c->client, 1), kOk);
    ASSERT_EQ(client_request_data_on_sim_object_type(c->client, 1, 1, 0, 0), kOk);
    // The two packets are read as one run of 20 + 32 = 52 bytes. The second header starts at 20,
    // so its send id is at 20 + 12 = 32.
    Bytes both = c->peer.receive(52, 5000);
    ASSERT_EQ(both.size(), 52u);
    EXPECT_EQ(u32_at(both, 0), 20u);
    EXPECT_EQ(u32_at(both, 20), 32u);
    EXPECT_EQ(u32_at(both, 32), 2u);
}

TEST(RequestsWithoutClient, NullHandleFailsWithoutTouchingAnything) {
    EXPECT_EQ(client_unsubscribe_from_system_event(nullptr, 1), kFail);
    EXPECT_EQ(client_subscribe_to_system_event(nullptr, 1, "x"), kFail);
    EXPECT_EQ(client_request_data_on_sim_object(nullptr, 1, 1, 1, SIM_PERIOD_ONCE, 0, 0, 0, 0),
              kFail);
    uint32_t id = 77;
    EXPECT_EQ(client_get_last_sent_packet_id(nullptr, &id), kFail);
    // The output keeps its old value when the call fails.
    EXPECT_EQ(id, 77u);
}

TEST(CopyBoundedString, CutsAndTerminates) {
    // Filled with nonzero bytes, so a terminator found later was written by the copy.
    uint8_t field[4] = {9, 9, 9, 9};
    EXPECT_EQ(copy_bounded_string(field, 4, "abc"), kOk);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(field)), "abc");
    // Four characters need five bytes. The copy reports the error but still leaves the first three
    // and a terminator in the field.
    EXPECT_EQ(copy_bounded_string(field, 4, "abcd"), kInsufficientBuffer);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(field)), "abc");
    // A one-byte field has room for the terminator alone, which is enough for an empty string.
    EXPECT_EQ(copy_bounded_string(field, 1, ""), kOk);
    EXPECT_EQ(field[0], 0);
}

} // namespace
} // namespace simwire
