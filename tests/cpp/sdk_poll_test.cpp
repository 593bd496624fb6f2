// Client::poll against the in-process simulator: items lent to the visitor
// in order and in batches, data read in place and copied out, every kind of
// item, how a wait ends (time-out, interrupt, close), what the visitor may
// do meanwhile, and reconnecting.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "protocol/request_layouts.h"
#include "protocol/requests.h"
#include "protocol/wire.h"
#include "simwire/simwire.hpp"
#include "support/sim_peer.h"

namespace {

using namespace std::chrono_literals;
using simwire::test::SimPeer;

// Inherits from several lambdas and joins their call operators into one overload set. A lambda
// that names its item type is preferred to a generic one taking const auto&, so a generic lambda
// catches the items that have no lambda of their own.
template <typename... F>
struct Overloaded : F... {
    using F::operator()...;
};
// Lets Overloaded{a, b} deduce its base types from the lambdas, whose types cannot be written out.
// C++17 needs this guide for an aggregate.
template <typename... F>
Overloaded(F...) -> Overloaded<F...>;

// A record of one double and one 8-byte text, as the simulator lays it out.
std::vector<uint8_t> record(double value, const char* text) {
    // Zero-filled, so a text shorter than 8 bytes ends in NULs. One of exactly 8, such as
    // "eightchr", fills its field with no terminator, and a longer one is cut.
    std::vector<uint8_t> bytes(16, 0);
    std::memcpy(bytes.data(), &value, sizeof value);
    std::memcpy(bytes.data() + 8, text, std::min<std::size_t>(std::strlen(text), 8));
    return bytes;
}

// Every item as a line of text, what poll lent as it lent it.
struct Log {
    std::vector<std::string> lines;
    std::vector<simwire::Data> copies;
    void operator()(const simwire::DataView& data) {
        // std::to_string prints a double with six decimals, so 1.5 is logged as "1.500000"; the
        // expected lines below rely on that. "name" is the name that SetUp gives the TITLE value.
        lines.push_back("data " + std::to_string(data.request_id()) + " " +
                        std::to_string(data.values().get<double>(0)) + " " +
                        data.values().get<std::string>("name"));
        // The view is only lent for the call, so whatever a test looks at later has to be copied
        // here.
        copies.push_back(data.copy());
    }
    void operator()(const simwire::Opened&) { lines.push_back("opened"); }
    void operator()(const simwire::Event& e) { lines.push_back("event " + std::to_string(e.data)); }
    void operator()(const simwire::Refused& r) {
        lines.push_back("refused " + std::to_string(r.send_id));
    }
    void operator()(const simwire::Quit&) { lines.push_back("quit"); }
    void operator()(const simwire::Raw& r) { lines.push_back("raw " + std::to_string(r.kind)); }
    void operator()(const simwire::Reconnected&) { lines.push_back("reconnected"); }
};

// Polls until `count` lines are logged or 5 s pass; the largest batch.
std::size_t poll_until(simwire::Client& client, Log& log, std::size_t count) {
    std::size_t largest = 0;
    const auto until = std::chrono::steady_clock::now() + 5s;
    // Short polls let the deadline be checked between them. A batch is logged whole, so there may
    // be more than count lines at the end, and after 5 s there may be fewer: callers have to check
    // the lines themselves.
    while (log.lines.size() < count && std::chrono::steady_clock::now() < until)
        largest = std::max<std::size_t>(largest, client.poll(log, 100ms));
    return largest;
}

// Starts each test with a connected client, its Opened item already taken, and one active request
// that the simulator has seen. Tests then push messages from the simulator's side and look at what
// the client hands out.
class SdkPoll : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(sim.start());
        // options() is virtual and is called from SetUp, when the object is fully built, so a
        // derived fixture's override takes effect here. In a constructor it would not.
        client = simwire::connect("poll test", options());
        Log opened;
        // Takes the Opened item out of the queue, so that a test's log begins with the items it
        // sent itself.
        ASSERT_EQ(client.poll(opened, 5s), 1u);
        ASSERT_EQ(opened.lines, std::vector<std::string>{"opened"});
        // Two values that match the 16 bytes of record(): a double, and an 8-byte text that can be
        // read as "TITLE" or as "name".
        set = client.data_set(
            {{"A", "feet"}, {"TITLE", std::nullopt, simwire::DataType::String8, "name"}});
        request = client.request(set);
        // Waits until the request has arrived, so that later counts of this packet start from one
        // already seen.
        ASSERT_TRUE(sim.wait_requests(simwire::kPacketRequestDataOnSimObject, 1, sim.accepted()));
    }
    virtual simwire::ConnectOptions options() { return {}; }
    void send_data(double value, const char* text, uint32_t object = 1) {
        sim.send(simwire::test::data_message(request.id(), set.id(), record(value, text), object));
    }

    // Members are destroyed in reverse order, so the request, the data set and the client go
    // before the simulator they talk to.
    SimPeer sim;
    simwire::Client client;
    simwire::DataSet set;
    simwire::Request request;
};

// Six messages go in and six lines must come out in the same order. Data for an unknown request is
// not dropped: it keeps its place in the order as a raw item.
TEST_F(SdkPoll, LendsEveryKindOfItemInOrderInBatches) {
    const simwire::Subscription event = client.subscribe("Tick");
    send_data(1.5, "one");
    sim.send(simwire::test::event_message(event.id(), 7));
    sim.send(simwire::test::exception_message(1, 99, 0));
    send_data(2.5, "two");
    sim.send(simwire::test::data_message(12345, set.id(), record(0, ""))); // no such request
    sim.send(simwire::test::quit_message());
    std::this_thread::sleep_for(100ms); // all of them queued: one take hands them out
    Log log;
    const std::size_t largest = poll_until(client, log, 6);
    const std::string id = std::to_string(request.id());
    EXPECT_EQ(log.lines,
              (std::vector<std::string>{"data " + id + " 1.500000 one", "event 7", "refused 99",
                                        "data " + id + " 2.500000 two", "raw 8", "quit"}));
    // More than one item from a single poll shows that they come in batches, which the order of
    // the lines alone would not.
    EXPECT_GT(largest, 1u);
    // The copies own their record: they outlive the messages they came from.
    ASSERT_EQ(log.copies.size(), 2u);
    // The raw record was not copied, so index 1 is the second record of this request, the one with
    // 2.5.
    EXPECT_EQ(log.copies[1].request, request);
    EXPECT_EQ(log.copies[1].values.get<double>("A"), 2.5);
    EXPECT_EQ(log.copies[0].values.get<std::string_view>(1), "one");
}

TEST_F(SdkPoll, ADataViewReadsAsValuesDo) {
    send_data(-3.25, "eightchr", 42);
#pragma pack(push, 1)
    // Laid out like the record, 8 bytes and 8 bytes, so its size equals the 16 bytes of the values
    // and as<Record>() can read them in place.
    struct Record {
        double a;
        char name[8];
    };
#pragma pack(pop)
    // The checks run inside the visitor and would pass unnoticed if it were never called with
    // data; this flag proves that it was.
    bool seen = false;
    const std::size_t handled =
        client.poll(Overloaded{[&](const simwire::DataView& data) {
                                   seen = true;
                                   EXPECT_EQ(data.request(), request);
                                   EXPECT_EQ(data.object_id(), 42u);
                                   const simwire::ValuesView& values = data.values();
                                   EXPECT_EQ(values.size(), 2u);
                                   EXPECT_EQ(values.byte_size(), 16u);
                                   EXPECT_EQ(values.get<double>("A"), -3.25);
                                   EXPECT_EQ(values.get<std::string_view>("TITLE"), "eightchr");
                                   // The name fills its 8 bytes without a NUL, so the string is
                                   // built with an explicit length. Reading it as a C string would
                                   // run past the field.
                                   EXPECT_EQ(std::string(values.as<Record>().name, 8), "eightchr");
                                   // Refusals read as on Values; the error-code form gives T().
                                   EXPECT_THROW(values.get<std::int32_t>(0), simwire::Error);
                                   // There are two values, at indexes 0 and 1, so 2 is just past
                                   // the end.
                                   EXPECT_THROW(values.get<double>(2), simwire::Error);
                                   // A double covers only 8 of the record's 16 bytes.
                                   EXPECT_THROW(values.as<double>(), simwire::Error);
                                   std::error_code code;
                                   EXPECT_EQ(values.get<float>("name", code), 0.0f);
                                   EXPECT_EQ(code, simwire::Status::InvalidArgument);
                               },
                               [](const auto&) { ADD_FAILURE() << "another item"; }},
                    5s);
    EXPECT_EQ(handled, 1u);
    EXPECT_TRUE(seen);
}

TEST_F(SdkPoll, AnEmptyPollSaysWhetherTimeOrAnInterruptEndedIt) {
    Log log;
    // With 0 ms the poll only looks at the queue and returns, yet an empty result must still be
    // reported as a time-out.
    for (const auto timeout : {30ms, 0ms}) {
        const auto start = std::chrono::steady_clock::now();
        const simwire::Polled polled = client.poll(log, timeout);
        EXPECT_EQ(polled.handled(), 0u);
        EXPECT_TRUE(polled.timed_out());
        EXPECT_FALSE(polled.interrupted());
        // The clock is read before the call, so this fails if poll gives up before its time-out
        // has passed.
        EXPECT_GE(std::chrono::steady_clock::now() - start, timeout);
    }
    // Without a time-out the poll has no end of its own, so only the interrupt can make the future
    // ready.
    auto waiting = std::async(std::launch::async, [&] { return client.poll(log); });
    std::this_thread::sleep_for(50ms);
    client.interrupt();
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    // get() also waits for the other thread to finish, after which the log can be read here
    // without a race.
    const simwire::Polled ended = waiting.get();
    EXPECT_TRUE(ended.interrupted());
    EXPECT_FALSE(ended.timed_out());
    EXPECT_TRUE(log.lines.empty());
}

TEST_F(SdkPoll, ACloseEndsAWaitingPollAndTheNextThrows) {
    for (const bool coded : {false, true}) {
        SCOPED_TRACE(coded ? "error-code form" : "throwing form");
        Log log;
        if (coded) {
            // The first round closed the fixture's client, so the second needs a new one. Its
            // Opened item is taken too, or the waiting poll would return with that item instead of
            // waiting for the close.
            client = simwire::connect("poll test again");
            ASSERT_EQ(client.poll(log, 5s), 1u); // its Opened
        }
        // Written by the polling thread through the reference, and read here only after get() has
        // returned.
        std::error_code code;
        // The stated return type turns the result of both forms into a plain count, so that the
        // two branches share one future.
        auto waiting = std::async(std::launch::async, [&]() -> std::size_t {
            return coded ? client.poll(log, std::nullopt, code) : client.poll(log);
        });
        std::this_thread::sleep_for(50ms);
        // Closing from this thread while the other is inside poll is the point of the test: the
        // waiting call must end and report the close in its own form.
        client.close();
        ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
        if (coded) {
            EXPECT_EQ(waiting.get(), 0u);
            EXPECT_EQ(code, simwire::Status::ClientClosed);
        } else {
            EXPECT_THROW(waiting.get(), simwire::ClientClosed);
        }
        EXPECT_THROW(client.poll(log, 0ms), simwire::ClientClosed);
    }
}

TEST_F(SdkPoll, ALongQueueComesInBoundedBatchesAndALossAfterAllOfIt) {
    // More than one take holds: a poll that read on while messages came
    // would never return under a steady stream.
    constexpr int kCount = 600;
    for (int i = 0; i < kCount; ++i)
        send_data(i, "n");
    // The connection is lost with the records still queued. The loss may be reported only after
    // the last of them has been handed out.
    sim.drop();
    std::this_thread::sleep_for(200ms);
    std::vector<double> seen;
    std::size_t largest = 0;
    auto keep = Overloaded{
        [&](const simwire::DataView& data) { seen.push_back(data.values().get<double>(0)); },
        [](const auto&) { ADD_FAILURE() << "another item"; }};
    while (seen.size() < static_cast<std::size_t>(kCount)) {
        const std::size_t handled = client.poll(keep, 5s);
        // An empty poll before the 600th item would mean that records were lost, and this check
        // also keeps the loop from running on forever.
        ASSERT_GT(handled, 0u) << "after " << seen.size() << " items";
        largest = std::max(largest, handled);
    }
    // A single batch of 600 would fail here, so the queue must have taken at least two polls.
    EXPECT_LT(largest, static_cast<std::size_t>(kCount));
    for (int i = 0; i < kCount; ++i)
        ASSERT_EQ(seen[i], i) << "item " << i;
    // These options do not ask for reconnecting, so once the queue is empty the loss comes out as
    // an exception.
    EXPECT_THROW(client.poll(keep, 5s), simwire::ConnectionLost);
}

// Cancels one periodic and one by-type request, checks what each cancel sends, then sends data
// under their ids. Late data still reaches the client, but no longer as the request's own.
TEST_F(SdkPoll, ACancelledRequestStopsAndItsDataComesRaw) {
    const simwire::Request by_type = client.request_by_type(set);
    ASSERT_TRUE(sim.wait_requests(simwire::kPacketRequestDataOnSimObjectType, 1, sim.accepted()));
    // A poll before the cancel, so that poll knows the request to lend its data.
    send_data(0.5, "live");
    Log before;
    poll_until(client, before, 1);
    EXPECT_EQ(before.lines,
              std::vector<std::string>{"data " + std::to_string(request.id()) + " 0.500000 live"});
    request.cancel();
    by_type.cancel();
    EXPECT_FALSE(request.active());
    EXPECT_FALSE(by_type.active());
    // A periodic request is stopped with a period of never; a by-type one was
    // answered once and is not.
    ASSERT_TRUE(sim.wait_requests(simwire::kPacketRequestDataOnSimObject, 2, sim.accepted()));
    // SetUp's request and the stop make two packets; a third must not turn up. The by-type count
    // must likewise stay at the one sent above.
    EXPECT_FALSE(sim.wait_requests(simwire::kPacketRequestDataOnSimObject, 3, 0, 100));
    EXPECT_FALSE(sim.wait_requests(simwire::kPacketRequestDataOnSimObjectType, 2, 0, 100));
    // The by-type cancel sends nothing, so the stop is still the last packet even though that
    // cancel came after it.
    const simwire::test::SeenRequest stop = sim.requests().back();
    ASSERT_EQ(stop.packet_id, simwire::kPacketRequestDataOnSimObject);
    using Layout = simwire::RequestDataOnSimObjectRequest;
    // Checks that the packet holds the whole layout before fields are read at their offsets.
    ASSERT_GE(stop.bytes.size(), sizeof(Layout));
    EXPECT_EQ(simwire::wire::get_u32(stop.bytes.data() + offsetof(Layout, request_id)),
              request.id());
    EXPECT_EQ(simwire::wire::get_u32(stop.bytes.data() + offsetof(Layout, period)),
              static_cast<uint32_t>(simwire::SIM_PERIOD_NEVER));

    // Neither poll, which lends data of the requests it knows in place, nor
    // receive hands out the data as the request's.
    const std::string raw_data = "raw " + std::to_string(simwire::SIM_RECV_ID_SIMOBJECT_DATA);
    send_data(1, "gone");
    Log log;
    poll_until(client, log, 1);
    EXPECT_EQ(log.lines, std::vector<std::string>{raw_data});
    // The by-type request takes the other path: its late data is read with receive, where the
    // request above used poll.
    sim.send(simwire::test::data_message(by_type.id(), set.id(), record(2, "gone")));
    const simwire::Received received = client.receive(5s);
    ASSERT_TRUE(received);
    ASSERT_TRUE(std::holds_alternative<simwire::Raw>(*received));
    EXPECT_EQ(std::get<simwire::Raw>(*received).kind, simwire::SIM_RECV_ID_SIMOBJECT_DATA);
}

TEST_F(SdkPoll, TheVisitorMayCloseThrowOrCallTheClientButNotTakeItself) {
    // Throwing: what it threw passes through; the items after it stay queued.
    for (int i = 0; i < 3; ++i)
        send_data(i, "x");
    std::this_thread::sleep_for(100ms);
    // Counts visits so that the throw comes while the second of three queued items is being
    // handled.
    int seen = 0;
    auto throw_at_second = [&](const auto&) {
        if (++seen == 2)
            throw std::runtime_error("visitor");
    };
    EXPECT_THROW(client.poll(throw_at_second, 5s), std::runtime_error);
    Log log;
    poll_until(client, log, 1);
    ASSERT_FALSE(log.lines.empty());
    // The item being visited when the exception was thrown counts as taken: 0 and 1 are gone, and
    // the next poll starts with 2.
    EXPECT_EQ(log.lines.front(), "data " + std::to_string(request.id()) + " 2.000000 x");

    // Taking from inside the visitor is refused; requests are fine.
    send_data(5, "y");
    // Declared outside the visitor so that the request made inside it is still held after the poll
    // returns.
    simwire::Request made;
    client.poll(
        [&](const auto&) {
            EXPECT_THROW(client.receive(0ms), simwire::Error);
            EXPECT_THROW(client.poll([](const auto&) {}, 0ms), simwire::Error);
            made = client.request(set, simwire::Period::SimFrame);
        },
        5s);
    ASSERT_TRUE(made);
    // The second packet of this kind, after SetUp's, shows that a request made inside a visitor
    // really is sent.
    ASSERT_TRUE(sim.wait_requests(simwire::kPacketRequestDataOnSimObject, 2, sim.accepted()));

    // Closing ends the batch; the next call throws.
    for (int i = 0; i < 3; ++i)
        send_data(i, "z");
    // Gives the three records time to queue together, so that a count of 1 below comes from the
    // close and not from a short queue.
    std::this_thread::sleep_for(100ms);
    std::size_t visits = 0;
    EXPECT_EQ(client.poll(
                  [&](const auto&) {
                      ++visits;
                      client.close();
                  },
                  5s),
              1u);
    EXPECT_EQ(visits, 1u);
    EXPECT_TRUE(client.closed());
    std::error_code code;
    // Two records had not been visited when the client closed. They are not handed out afterwards:
    // the error-code form returns 0 and sets the code.
    EXPECT_EQ(client.poll(log, 0ms, code), 0u);
    EXPECT_EQ(code, simwire::Status::ClientClosed);
}

TEST_F(SdkPoll, ReceiveAndPollShareOneQueue) {
    for (int i = 0; i < 4; ++i)
        send_data(i, "q");
    std::this_thread::sleep_for(100ms);
    // receive takes the record with value 0 off the queue, so poll must go on with 1, neither
    // repeating nor skipping one.
    const simwire::Received first = client.receive(5s);
    ASSERT_TRUE(first.data());
    EXPECT_EQ(first.data()->values.get<double>(0), 0.0);
    Log log;
    poll_until(client, log, 3);
    const std::string id = std::to_string(request.id());
    EXPECT_EQ(log.lines,
              (std::vector<std::string>{"data " + id + " 1.000000 q", "data " + id + " 2.000000 q",
                                        "data " + id + " 3.000000 q"}));
}

// The same fixture with reconnecting switched on. The short backoff leaves plenty of room within
// the 5 s that poll_until allows.
class SdkPollReconnecting : public SdkPoll {
protected:
    simwire::ConnectOptions options() override {
        simwire::ConnectOptions o;
        o.reconnect = true;
        o.backoff = {20ms, 40ms};
        return o;
    }
};

TEST_F(SdkPollReconnecting, ALossOrAQuitReconnectsAndTheRequestsComeBack) {
    // Both rounds use the same client, so the quit reaches a connection that has already been
    // replaced once.
    for (const bool quit : {false, true}) {
        SCOPED_TRACE(quit ? "after a quit" : "after a loss");
        Log log;
        if (quit) {
            sim.send(simwire::test::quit_message());
            poll_until(client, log, 1);
        } else {
            sim.drop();
        }
        // The quit is an item of its own and is logged first, so before is 1 in that round; a loss
        // adds no line and leaves it at 0. The checks below count from here.
        const std::size_t before = log.lines.size();
        poll_until(client, log, before + 2);
        // Stops the test before the two lines are indexed if they did not arrive in time.
        ASSERT_GE(log.lines.size(), before + 2);
        EXPECT_EQ(log.lines[before], "reconnected");
        EXPECT_EQ(log.lines[before + 1], "opened");
        // The test makes no new request after the loss: the client itself has to send the old one
        // again on the new connection.
        ASSERT_TRUE(sim.wait_requests(simwire::kPacketRequestDataOnSimObject, 1, sim.accepted()));
        send_data(9, "back");
        poll_until(client, log, before + 3);
        ASSERT_EQ(log.lines.size(), before + 3);
        // The request handle keeps its id across the reconnect, so data sent under that id is lent
        // as the request's and not as a raw item.
        EXPECT_EQ(log.lines.back(), "data " + std::to_string(request.id()) + " 9.000000 back");
    }
}

} // namespace
