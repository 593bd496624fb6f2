// The in-process host link, with this test program as the host: it exports
// the host function, its window takes the client's two posts, it answers the
// registration with a function table, hands out and takes back request
// blocks, and delivers messages directly. On Windows the window is a real
// message-only window of the test's thread, which pumps its messages.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "client/client.h"
#include "client/client_api.h"
#include "protocol/records.h"
#include "protocol/requests.h"
#include "protocol/wire.h"
#include "simwire/peer_names.h"
#include "support/bytes.h"
#include "support/config_sandbox.h"
#include "support/host_window.h"
#include "support/peer.h"

using simwire::test::Bytes;
namespace platform = simwire::platform;

namespace {

struct Post {
    uint32_t message;
    uintptr_t wparam;
    intptr_t lparam;
    Bytes record; // the registration record as it stood when posted
};

// What the host saw, in order.
struct HostLog {
    std::mutex lock;
    std::vector<Post> posts;
    std::vector<std::pair<uint32_t, void*>> allocated; // length, block
    std::vector<Bytes> submitted;
    std::vector<void*> discarded;
    std::vector<void*> released;
    bool refuse_allocation = false;
};

HostLog* g_log = nullptr;

// The host window's sink: every post, with the registration record copied
// when the post is handled.
void record_post(uint32_t message, uintptr_t wparam, intptr_t lparam) {
    std::lock_guard<std::mutex> guard(g_log->lock);
    Post post{message, wparam, lparam, {}};
    if (wparam == 0x0002002A && g_log->posts.size() >= 1) {
        const auto* r = reinterpret_cast<const uint8_t*>(lparam);
        post.record.assign(r, r + 32);
    }
    g_log->posts.push_back(post);
}

platform::WindowHandle g_exported_window = nullptr;

void* host_allocate(uint32_t, uint32_t, uint32_t length) {
    std::lock_guard<std::mutex> guard(g_log->lock);
    if (g_log->refuse_allocation)
        return nullptr;
    void* block = std::malloc(length);
    std::memset(block, 0xCD, length); // the client must zero it
    g_log->allocated.emplace_back(length, block);
    return block;
}
void host_discard(uint32_t, uint32_t, void* block) {
    std::lock_guard<std::mutex> guard(g_log->lock);
    g_log->discarded.push_back(block);
    std::free(block);
}
void host_submit(uint32_t, uint32_t, uint32_t length, void* block) {
    std::lock_guard<std::mutex> guard(g_log->lock);
    const auto* b = static_cast<const uint8_t*>(block);
    g_log->submitted.emplace_back(b, b + length);
    std::free(block);
}
void host_release(uint32_t, uint32_t, void* data) {
    std::lock_guard<std::mutex> guard(g_log->lock);
    g_log->released.push_back(data);
}

Bytes function_table(uint32_t host_id, uint32_t serial, uint32_t size = 48, uint32_t kind = 2) {
    Bytes t(48);
    simwire::wire::put_u32(&t[0], size);
    simwire::wire::put_u32(&t[4], kind);
    simwire::wire::put_u32(&t[8], host_id);
    simwire::wire::put_u32(&t[12], serial);
    simwire::wire::put_u64(&t[16], reinterpret_cast<uint64_t>(&host_allocate));
    simwire::wire::put_u64(&t[24], reinterpret_cast<uint64_t>(&host_discard));
    simwire::wire::put_u64(&t[32], reinterpret_cast<uint64_t>(&host_submit));
    simwire::wire::put_u64(&t[40], reinterpret_cast<uint64_t>(&host_release));
    return t;
}

Bytes open_reply(uint32_t host_id, uint32_t size = 308) {
    Bytes m = simwire::test::make_message(size, simwire::SIM_RECV_ID_OPEN);
    if (size >= 304)
        simwire::wire::put_u32(&m[300], host_id);
    return m;
}

} // namespace

// The host function, exported from this program under its configured name.
#ifdef _WIN32
#define SIMWIRE_TEST_EXPORT __declspec(dllexport)
#else
#define SIMWIRE_TEST_EXPORT __attribute__((visibility("default")))
#endif
#define SIMWIRE_EXPORT_NAME(name) name
extern "C" SIMWIRE_TEST_EXPORT void* SIMWIRE_EXPORT_NAME(SIMWIRE_HOST_EXPORT_SYMBOL)() {
    return g_exported_window;
}

namespace simwire {
namespace {

class HostLink : public ::testing::Test {
protected:
    void SetUp() override {
        g_log = &log;
        window.emplace(record_post);
        ASSERT_NE(window->handle(), nullptr);
        g_exported_window = window->handle();
        ASSERT_TRUE(sandbox.ready());
        ASSERT_TRUE(sim.listen_pipe(peer::kPipeName));
    }
    void TearDown() override {
        for (ClientObject* c : clients)
            client_close(c);
        // A closed client goes with its last completion, which gives the host
        // its messages back: the host (this fixture) must still be there.
        for (int i = 0; i < 400 && live_connection_count() != 0; ++i)
            platform::sleep_ms(5);
        EXPECT_EQ(live_connection_count(), 0);
        g_exported_window = nullptr;
        window.reset();
        platform::event_close(event);
    }
    ClientObject* open() { return open_with(sim); }
    ClientObject* open_with(test::TestPeer& peer) {
        ClientObject* c = nullptr;
        EXPECT_EQ(client_open(&c, "host test", nullptr, 0, event, kDefaultConfiguration), kOk);
        EXPECT_TRUE(peer.accept(2000));
        EXPECT_EQ(peer.receive(296, 5000).size(), 296u);
        if (c)
            clients.push_back(c);
        return c;
    }
    // Sends a message and takes it, as the caller would.
    HRESULT deliver_and_take(ClientObject* c, const Bytes& m, Bytes* got = nullptr) {
        EXPECT_TRUE(sim.send(m));
        const uint8_t* data = nullptr;
        uint32_t size = 0;
        HRESULT hr = kFail;
        for (int i = 0; i < 200 && hr != kOk; ++i) {
            hr = client_get_next_dispatch(c, &data, &size);
            if (hr != kOk)
                platform::event_wait_for(event, 20);
        }
        if (got && hr == kOk)
            got->assign(data, data + size);
        return hr;
    }
    size_t post_count() {
        std::lock_guard<std::mutex> guard(log.lock);
        return log.posts.size();
    }
    // The number of posts once at least `want` have been handled, or the
    // time is up.
    size_t wait_posts(size_t want) {
        window->pump(std::chrono::seconds(5), [&] { return post_count() >= want; });
        return post_count();
    }
    // The number of posts once whatever was on its way has been handled.
    size_t settled_posts() {
        window->pump(std::chrono::milliseconds(100), [] { return false; });
        return post_count();
    }
    void register_link(ClientObject* c, uint32_t host_id) {
        ASSERT_EQ(deliver_and_take(c, open_reply(host_id)), kOk);
        ASSERT_EQ(c->host_link_state.load(), HostLinkState::kRegistered);
        Bytes table = function_table(host_id, c->connection_serial);
        ASSERT_EQ(receive_host_table(table.data()), 1);
    }

    HostLog log;
    std::optional<test::TestHostWindow> window;
    test::ConfigSandbox sandbox;
    test::ScopedPipeDir pipes;
    test::TestPeer sim;
    platform::EventHandle event = platform::event_create(false, false);
    std::vector<ClientObject*> clients;
};

TEST_F(HostLink, NothingHappensOutsideAHost) {
    const platform::WindowHandle other = test::foreign_window(record_post);
    ASSERT_NE(other, nullptr);
    ASSERT_NE(platform::window_process_id(other), platform::current_process_id());
    for (platform::WindowHandle exported : {static_cast<platform::WindowHandle>(nullptr), other}) {
        g_exported_window = exported;
        ClientObject* c = open();
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(settled_posts(), 0u);
        EXPECT_EQ(c->host_link_state.load(), HostLinkState::kNone);
        EXPECT_EQ(deliver_and_take(c, open_reply(5)), kOk);
        EXPECT_EQ(settled_posts(), 0u); // an open reply registers nothing either
        EXPECT_EQ(c->host_id.load(), 0u);
    }
}

TEST_F(HostLink, TheModulePostComesFirstAndTheWindowIsKeptOnlyOnConnect) {
    sim.stop_listening();
    ClientObject* c = nullptr;
    EXPECT_EQ(client_open(&c, "x", nullptr, 0, nullptr, kDefaultConfiguration), kFail);
    ASSERT_EQ(wait_posts(1), 1u); // announced although every attempt failed
    EXPECT_EQ(log.posts[0].message, 0x0111u);
    EXPECT_EQ(log.posts[0].wparam, 0x0002002Au);
    void* module = nullptr; // the module that holds the library: this program
    ASSERT_TRUE(platform::pin_own_module(&module));
    EXPECT_EQ(log.posts[0].lparam, reinterpret_cast<intptr_t>(module));

    ASSERT_TRUE(sim.listen_pipe(peer::kPipeName));
    c = open();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(wait_posts(2), 2u);
    EXPECT_EQ(c->host_link_state.load(), HostLinkState::kWindowKnown);
    EXPECT_EQ(c->host_window, window->handle());
}

TEST_F(HostLink, OnlyAQualifyingOpenReplyRegistersAndOnlyOnce) {
    ClientObject* c = open();
    ASSERT_NE(c, nullptr);
    const size_t announced = wait_posts(1);
    struct Case {
        Bytes reply;
        bool registers;
    } cases[] = {
        {open_reply(0), false},       // no host id offered
        {open_reply(77, 312), false}, // another size
        {open_reply(77), true},
        {open_reply(78), false}, // already registered
    };
    for (const Case& k : cases) {
        Bytes got;
        ASSERT_EQ(deliver_and_take(c, k.reply, &got), kOk);
        EXPECT_EQ(got, k.reply); // handed to the caller unchanged
    }
    ASSERT_EQ(wait_posts(announced + 1), announced + 1);
    ASSERT_EQ(settled_posts(), announced + 1);
    const Post& p = log.posts.back();
    EXPECT_EQ(p.wparam, 0x0002002Au);
    EXPECT_EQ(test::u32_at(p.record, 0), 32u);
    EXPECT_EQ(test::u32_at(p.record, 4), 1u);
    EXPECT_EQ(test::u32_at(p.record, 8), 77u);
    EXPECT_EQ(test::u32_at(p.record, 12), c->connection_serial.load());
    EXPECT_EQ(wire::get_u64(&p.record[16]), reinterpret_cast<uint64_t>(&receive_host_table));
    EXPECT_EQ(wire::get_u64(&p.record[24]), reinterpret_cast<uint64_t>(&receive_host_message));
    EXPECT_EQ(c->host_id.load(), 77u);
    EXPECT_EQ(c->host_link_state.load(), HostLinkState::kRegistered);
}

TEST_F(HostLink, TablesAreCheckedAndTheFirstOneStays) {
    ClientObject* c = open();
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(deliver_and_take(c, open_reply(9)), kOk);
    const uint32_t serial = c->connection_serial;
    EXPECT_EQ(receive_host_table(nullptr), 0);
    EXPECT_EQ(receive_host_table(function_table(9, serial, 47).data()), 0);
    EXPECT_EQ(receive_host_table(function_table(9, serial, 48, 3).data()), 0);
    EXPECT_EQ(receive_host_table(function_table(10, serial).data()), 0); // unknown host id
    EXPECT_EQ(receive_host_table(function_table(9, serial + 1000).data()), 0);
    EXPECT_FALSE(c->host_table_received.load());
    EXPECT_EQ(receive_host_table(function_table(9, serial).data()), 1);
    Bytes second = function_table(9, serial);
    wire::put_u64(&second[16], 0x1234); // would crash if taken
    EXPECT_EQ(receive_host_table(second.data()), 0);
    EXPECT_EQ(c->host_functions.host_allocate, &host_allocate);
}

TEST_F(HostLink, RequestsGoThroughHostBlocksAndFallBackToTheSendBuffer) {
    ClientObject* c = open();
    ASSERT_NE(c, nullptr);
    register_link(c, 4);
    ASSERT_EQ(client_unsubscribe_from_system_event(c, 11), kOk);
    ASSERT_EQ(client_request_data_on_sim_object_type(c, 1, 2, 0, 0), kOk);
    {
        std::lock_guard<std::mutex> guard(log.lock);
        ASSERT_EQ(log.submitted.size(), 2u);
        EXPECT_EQ(test::u32_at(log.submitted[0], 0), 20u);
        EXPECT_EQ(test::u32_at(log.submitted[0], 12), 2u); // the handshake spent 1
        EXPECT_EQ(test::u32_at(log.submitted[0], 16), 11u);
        EXPECT_EQ(test::u32_at(log.submitted[1], 0), 32u);
        EXPECT_EQ(test::u32_at(log.submitted[1], 12), 3u);
        EXPECT_TRUE(test::all_zero(log.submitted[1], 24, 32)); // zeroed, not the host's fill
    }
    // A name that does not fit: the host's block goes back through host_discard.
    const std::string long_name(256, 'e');
    EXPECT_EQ(client_subscribe_to_system_event(c, 1, long_name.c_str()), kInsufficientBuffer);
    EXPECT_EQ(log.discarded.size(), 1u);
    EXPECT_TRUE(c->host_send_blocks.empty());

    // One packet in a host block, the next refused by the host: the host's goes
    // out through host_submit, the other through the pipe.
    uint8_t* first = nullptr;
    uint8_t* second = nullptr;
    ASSERT_EQ(reserve_packet(c, &first, 20), ReserveResult::kReserved);
    write_request_header(first, 20, 0xF0000018);
    log.refuse_allocation = true;
    ASSERT_EQ(reserve_packet(c, &second, 20), ReserveResult::kReserved);
    write_request_header(second, 20, 0xF0000018);
    EXPECT_GE(second, c->send_start);
    EXPECT_LT(second, c->send_start + ClientObject::kSendBufferCapacity);
    ASSERT_EQ(commit_packet(c), CommitResult::kCommitted);
    EXPECT_EQ(log.submitted.size(), 3u);
    Bytes piped = sim.receive(20, 5000);
    ASSERT_EQ(piped.size(), 20u);
    EXPECT_EQ(test::u32_at(piped, 12), test::u32_at(log.submitted[2], 12) + 1);
}

TEST_F(HostLink, DirectMessagesAreQueuedAndGoBackExactlyOnce) {
    ClientObject* c = open();
    ASSERT_NE(c, nullptr);
    register_link(c, 6);
    const uint32_t serial = c->connection_serial;
    Bytes m1 = test::make_message(24, SIM_RECV_ID_EVENT), m2 = test::make_message(40, 8),
          m3 = test::make_message(12, 3), shortm = test::make_message(8, 1);
    receive_host_message(6, serial, 24, m1.data());
    receive_host_message(6, serial + 1, 24, m2.data()); // no such link: ignored
    receive_host_message(6, serial, 8, shortm.data());  // too short: dropped by the take
    receive_host_message(6, serial, 40, m2.data());
    receive_host_message(6, serial, 12, m3.data());
    const uint8_t* data = nullptr;
    uint32_t size = 0;
    ASSERT_EQ(client_get_next_dispatch(c, &data, &size), kOk);
    EXPECT_EQ(data, m1.data());                                // lent as delivered, no copy
    ASSERT_EQ(client_get_next_dispatch(c, &data, &size), kOk); // over the short one
    EXPECT_EQ(data, m2.data());
    {
        std::lock_guard<std::mutex> guard(log.lock);
        EXPECT_EQ(log.released, (std::vector<void*>{m1.data(), shortm.data()}));
    }
    // m2 is lent and m3 queued at close: both go back, once each.
    client_close(c);
    clients.clear();
    auto released = [this] {
        std::lock_guard<std::mutex> guard(log.lock);
        return log.released.size();
    };
    for (int i = 0; i < 200 && released() < 4; ++i)
        platform::sleep_ms(5);
    std::lock_guard<std::mutex> guard(log.lock);
    EXPECT_EQ(log.released, (std::vector<void*>{m1.data(), shortm.data(), m2.data(), m3.data()}));
}

// A host message queued after messages that a read handed on, and before
// the next read's: the three come in the order they arrived, and the host's
// goes back once.
TEST_F(HostLink, AHostMessageBetweenReadsKeepsItsPlace) {
    ClientObject* c = open();
    ASSERT_NE(c, nullptr);
    register_link(c, 7);
    const uint32_t serial = c->connection_serial;
    const Bytes before = test::make_message(30, 8), after = test::make_message(31, 8);
    Bytes hosted = test::make_message(32, 8);
    const auto queued = [c] {
        platform::LockGuard guard(*c->dispatch_queue.lock);
        return c->dispatch_queue.count;
    };
    ASSERT_TRUE(sim.send(before));
    for (int i = 0; i < 200 && queued() == 0; ++i)
        platform::sleep_ms(5);
    receive_host_message(7, serial, 32, hosted.data());
    ASSERT_TRUE(sim.send(after));
    for (int i = 0; i < 200 && queued() < 3; ++i)
        platform::sleep_ms(5);
    std::vector<Bytes> got;
    const uint8_t* data = nullptr;
    uint32_t size = 0;
    while (client_get_next_dispatch(c, &data, &size) == kOk)
        got.emplace_back(data, data + size);
    EXPECT_EQ(got, (std::vector<Bytes>{before, hosted, after}));
    std::lock_guard<std::mutex> guard(log.lock);
    EXPECT_EQ(log.released, (std::vector<void*>{hosted.data()}));
}

TEST_F(HostLink, TwoClientsAreToldApartBySerialAndHostId) {
    ClientObject* a = open();
    sim.stop_listening(); // a's connection stays with `sim`
    test::TestPeer other;
    ASSERT_TRUE(other.listen_pipe(peer::kPipeName));
    ClientObject* b = open_with(other);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a->connection_serial.load(), b->connection_serial.load());
    ASSERT_EQ(deliver_and_take(a, open_reply(1)), kOk);
    EXPECT_EQ(receive_host_table(function_table(1, b->connection_serial).data()), 0);
    EXPECT_EQ(receive_host_table(function_table(1, a->connection_serial).data()), 1);
    EXPECT_TRUE(a->host_table_received.load());
    EXPECT_FALSE(b->host_table_received.load());
    Bytes m = test::make_message(24, 4);
    receive_host_message(1, b->connection_serial, 24, m.data());
    EXPECT_EQ(b->dispatch_queue.count, 0u);
    receive_host_message(1, a->connection_serial, 24, m.data());
    EXPECT_EQ(a->dispatch_queue.count, 1u);
}

// Host threads keep delivering and offering tables while the caller closes:
// a callback never touches a client that is being freed.
TEST_F(HostLink, CallbacksRacingWithClose) {
    for (int round = 0; round < 5; ++round) {
        ClientObject* c = open();
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(deliver_and_take(c, open_reply(3)), kOk);
        const uint32_t serial = c->connection_serial;
        std::atomic<bool> stop{false};
        static uint8_t message[24] = {24, 0, 0, 0, 1, 0, 0, 0, 4};
        std::vector<std::thread> host_threads;
        for (int t = 0; t < 2; ++t)
            host_threads.emplace_back([&, t] {
                Bytes table = function_table(3, serial);
                while (!stop.load()) {
                    if (t == 0)
                        receive_host_message(3, serial, 24, message);
                    else
                        receive_host_table(table.data());
                }
            });
        platform::sleep_ms(20);
        client_close(c);
        clients.clear();
        stop = true;
        for (auto& t : host_threads)
            t.join();
        if (round + 1 < 5) {
            ASSERT_TRUE(sim.listen_pipe(peer::kPipeName));
        }
    }
}

} // namespace
} // namespace simwire
