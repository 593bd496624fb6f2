// The C++ API's client against the in-process simulator: connecting and its
// failures, refusals mapped to their calls, time-out and interrupt, loss
// during a wait and between calls, quit, reconnect with replay, and the life
// of a client and its handles (close, move, use after close).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "protocol/requests.h"
#include "simwire/simwire.hpp"
#include "status/status_codes.h"
#include "support/sim_peer.h"

namespace {

using namespace std::chrono_literals;
using simwire::test::SimPeer;

// Takes a single item and throws when none comes or it is of another kind. It does not skip items,
// so calls in a row also check their order. It throws because ASSERT cannot be used in a function
// that returns a value.
template <typename T>
T expect_item(simwire::Client& client, std::chrono::milliseconds wait = 5s) {
    auto item = client.receive(wait);
    if (!item)
        throw std::runtime_error("no item came");
    // The index printed is the position of the item's type in the variant, which tells what came
    // instead.
    if (!std::holds_alternative<T>(*item))
        throw std::runtime_error("another item came: index " + std::to_string(item->index()));
    return std::get<T>(*item);
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

class SdkClient : public ::testing::Test {
protected:
    // A peer that does not start fails the test here, before its body tries to connect.
    void SetUp() override { ASSERT_TRUE(sim.start()); }

    // Connects and takes the Opened item off the queue, so the next item a test receives is one it
    // caused itself.
    simwire::Client connected(simwire::ConnectOptions options = {}) {
        simwire::Client client = simwire::connect("client test", options);
        const auto opened = expect_item<simwire::Opened>(client);
        EXPECT_EQ(opened.application_name, "SimPeer");
        EXPECT_EQ(opened.application_version, (simwire::Version{11, 0, 62651, 3}));
        return client;
    }

    // A member of the fixture, so it outlives the clients that are local to a test body.
    SimPeer sim;
};

// --- connecting --------------------------------------------------------------

TEST_F(SdkClient, ConnectReturnsAnsweredWithOpenedFirst) {
    simwire::Client client = connected();
    EXPECT_TRUE(client.connected());
    EXPECT_FALSE(client.closed());
    const simwire::ConnectReport report = client.report();
    // Checked first because back() on an empty vector is undefined.
    ASSERT_FALSE(report.attempts.empty());
    // The list is in the order tried, so the attempt that succeeded is the last.
    EXPECT_EQ(report.attempts.back().transport, "pipe");
    EXPECT_EQ(report.attempts.back().result, simwire::Status::Ok);
    EXPECT_EQ(sim.requests().front().packet_id, simwire::kPacketOpen);
}

TEST_F(SdkClient, NothingListeningThrowsNoSimulatorListingTheAttempts) {
    sim.stop_listening();
    ASSERT_TRUE(sim.wait_for([](auto&) { return true; }));
    std::this_thread::sleep_for(50ms); // the command runs on the simulator's thread
    try {
        simwire::connect("nobody");
        FAIL() << "connected";
    } catch (const simwire::ConnectTimeout&) {
        // Handlers are tried in order, and this one stands ahead of NoSimulator so that a time-out
        // is told apart even if it is a kind of NoSimulator.
        FAIL() << "a time-out without a timeout";
    } catch (const simwire::NoSimulator& error) {
        EXPECT_EQ(error.code(), simwire::Status::Fail);
        EXPECT_TRUE(contains(error.what(), "no simulator could be reached")) << error.what();
        EXPECT_TRUE(contains(error.what(), "pipe")) << error.what();
        EXPECT_TRUE(contains(error.what(), "TCP IPv4")) << error.what();
        // The message names the transports; the report carried by the error gives the same
        // attempts as data.
        EXPECT_GE(error.report().attempts.size(), 3u);
    }
    std::error_code code;
    // This form throws nothing for the same failure: it sets the code and returns a client that is
    // already closed.
    simwire::Client client = simwire::connect("nobody", {}, code);
    EXPECT_EQ(code, simwire::Status::Fail);
    EXPECT_TRUE(client.closed());
}

TEST_F(SdkClient, ASimulatorThatNeverAnswersTimesOut) {
    // The peer still accepts the connection but leaves the open unanswered, so only the time-out
    // can end the connect.
    sim.answer_handshake(false);
    simwire::ConnectOptions options;
    options.timeout = 300ms;
    const auto started = std::chrono::steady_clock::now();
    try {
        simwire::connect("patient", options);
        FAIL() << "connected";
    } catch (const simwire::ConnectTimeout& error) {
        EXPECT_EQ(error.code(), simwire::Status::TimedOut);
        EXPECT_TRUE(contains(error.what(), "accepted the connection but did not answer"))
            << error.what();
    }
    // Ten times the time-out, which allows for a slow machine but still shows that the 300 ms were
    // what ended it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

// With a time-out the open runs on a worker thread, which starts the first
// read; a system that cancels a thread's reads when it ends (Wine does) would
// fail an answer that comes after the open has returned.
TEST_F(SdkClient, AnAnswerThatComesWellAfterTheOpenStillConnects) {
    // With the automatic answer off, the reply sent by the thread below is the one the client
    // gets.
    sim.answer_handshake(false);
    std::thread late([&] {
        // The reply needs a connection to go out on, so the thread waits for one first; the sleep
        // then puts the answer well after the open.
        if (sim.wait_connections(1))
            std::this_thread::sleep_for(300ms);
        sim.send(simwire::test::open_reply("late answer"));
    });
    simwire::ConnectOptions options;
    options.timeout = 5s;
    simwire::Client client = simwire::connect("patient", options);
    // Joined ahead of the first ASSERT, because a fatal failure returns from the test and
    // destroying a thread not yet joined ends the whole process.
    late.join();
    const auto first = client.receive(2s);
    ASSERT_TRUE(first);
    ASSERT_TRUE(std::holds_alternative<simwire::Opened>(*first));
    // The name differs from the peer's usual "SimPeer", which proves that this is the late reply.
    EXPECT_EQ(std::get<simwire::Opened>(*first).application_name, "late answer");
}

TEST_F(SdkClient, WaitKeepsTryingUntilASimulatorAnswers) {
    sim.stop_listening();
    std::this_thread::sleep_for(50ms);
    // Listening resumes only 300 ms later, so the connect below starts while nothing is there to
    // accept it.
    std::thread later([&] {
        std::this_thread::sleep_for(300ms);
        sim.resume_listening();
    });
    simwire::ConnectOptions options;
    options.wait = true;
    options.timeout = 10s;
    // Pauses of 50 to 100 ms are short against the 300 ms without a simulator, so the connect has
    // time for more than one attempt.
    options.backoff = {50ms, 100ms};
    simwire::Client client = connected(options);
    later.join();
    EXPECT_TRUE(client.connected());

    // With nothing coming, wait ends at the time-out.
    sim.stop_listening();
    std::this_thread::sleep_for(50ms);
    options.timeout = 300ms;
    // With wait set, running out of time is a ConnectTimeout, even though nothing was listening.
    EXPECT_THROW(simwire::connect("again", options), simwire::ConnectTimeout);
}

TEST_F(SdkClient, BadOptionsAreRefusedBeforeAnyAttempt) {
    // Starts from the default options and applies one change, so each row below shows only what is
    // wrong with it.
    const auto with = [](std::function<void(simwire::ConnectOptions&)> change) {
        simwire::ConnectOptions options;
        change(options);
        return options;
    };
    struct Case {
        const char* what;
        std::string name;
        simwire::ConnectOptions options;
        // A part of the message that must be there, so the refusal is known to be for this fault
        // and not for another.
        const char* says;
    };
    // Each row breaks one rule. The limit of 315360000000 ms is 3650 days of 86400000 ms. The name
    // with a NUL is built with its length, 3, since a string made from the literal alone would end
    // at the NUL.
    const std::vector<Case> cases = {
        {"backoff first 0", "a", with([](auto& o) { o.backoff.first = 0ms; }), "backoff"},
        {"backoff longest < first", "a", with([](auto& o) {
             // Here first is 2 s and longest 1 s, the wrong way round.
             o.backoff = {2s, 1s};
         }),
         "longest >= first"},
        {"negative timeout", "a", with([](auto& o) { o.timeout = -1ms; }), "timeout"},
        // The clock's arithmetic would overflow past these.
        {"timeout of 2^63 - 1 ms", "a",
         with([](auto& o) { o.timeout = std::chrono::milliseconds::max(); }),
         "timeout must be from 0 to 315360000000 ms"},
        {"backoff longest of 2^63 - 1 ms", "a",
         with([](auto& o) { o.backoff.longest = std::chrono::milliseconds::max(); }),
         "backoff.longest must be at most"},
        {"config index of the defaults", "a", with([](auto& o) { o.config_index = 0xFFFFFFFFu; }),
         "config_index"},
        {"name with NUL", std::string("a\0b", 3), {}, "NUL"},
        {"name of 256 bytes", std::string(256, 'n'), {}, "256 bytes"},
        {"section no file has", "a", with([](auto& o) { o.config_index = 7; }),
         "configuration index 7"},
    };
    for (const Case& c : cases) {
        try {
            simwire::connect(c.name, c.options);
            ADD_FAILURE() << c.what << ": connected";
        } catch (const simwire::NoSimulator& error) {
            // NoSimulator would mean that the options were accepted and a connection was tried, so
            // it is caught ahead of the general Error and counts as a failure.
            ADD_FAILURE() << c.what << ": " << error.what();
        } catch (const simwire::Error& error) {
            EXPECT_EQ(error.code(), simwire::Status::InvalidArgument) << c.what;
            EXPECT_TRUE(contains(error.what(), c.says)) << c.what << ": " << error.what();
        }
        // No attempt, as the open's own report says: the peer's count of
        // connections would not tell, as under Wine a connection of the test
        // before may still reach it on the same global pipe name.
        simwire::ConnectReport report;
        std::error_code error;
        // The same call in its error-code form, which also hands back the report to look at.
        simwire::connect(c.name, c.options, report, error);
        EXPECT_EQ(error, simwire::Status::InvalidArgument) << c.what;
        EXPECT_TRUE(report.attempts.empty()) << c.what << ": " << report.describe();
    }
}

TEST_F(SdkClient, CountsPastTheLimitAreRefusedAndHugeWaitsHaveNoDeadline) {
    simwire::Client client = connected();
    // One past the limit: with the 65536 that the message states, this is 65537 datums.
    const std::vector<simwire::Datum> many(simwire::kMaxDatums + 1, {"PLANE ALTITUDE", "feet"});
    try {
        client.data_set(many);
        ADD_FAILURE() << "a data set of " << many.size() << " datums was made";
    } catch (const simwire::Error& error) {
        EXPECT_EQ(error.code(), simwire::Status::InvalidArgument);
        EXPECT_TRUE(contains(error.what(), "at most 65536 datums")) << error.what();
    }
    // A wait of 2^63 - 1 ms: no deadline, ended by the interrupt.
    client.interrupt();
    // The interrupt came while no receive was waiting. It is kept for this one, which therefore
    // returns at once in spite of its endless wait.
    EXPECT_FALSE(client.receive(std::chrono::milliseconds::max()));
}

// --- items -------------------------------------------------------------------

TEST_F(SdkClient, RefusalsNameTheCallThatMadeThem) {
    // The names are set before the client connects, so the peer already knows them when the
    // requests arrive.
    sim.refuse_name("BOGUS DATUM");
    sim.refuse_name("BogusEvent");
    simwire::Client client = connected();
    const simwire::DataSet set =
        client.data_set({{"PLANE ALTITUDE", "feet"}, {"BOGUS DATUM", "feet"}});
    const simwire::Subscription bogus = client.subscribe("BogusEvent");

    // The two calls above returned handles as usual. A refusal comes later, as an item of its own,
    // in the order in which the requests were sent.
    const auto datum = expect_item<simwire::Refused>(client);
    EXPECT_EQ(datum.code, simwire::ExceptionCode::NameUnrecognized);
    EXPECT_EQ(datum.index, 1u);
    ASSERT_TRUE(std::holds_alternative<simwire::DataSet>(datum.source));
    // The source is the very handle that the call returned, so a program can find which of its
    // data sets was refused.
    EXPECT_EQ(std::get<simwire::DataSet>(datum.source), set);
    // Each datum goes out as its own request with its own send id, so the refusal can name the one
    // at fault and leave out its neighbour.
    EXPECT_TRUE(contains(datum.call, "\"BOGUS DATUM\"")) << datum.call;
    EXPECT_FALSE(contains(datum.call, "PLANE ALTITUDE")) << datum.call;

    const auto event = expect_item<simwire::Refused>(client);
    ASSERT_TRUE(std::holds_alternative<simwire::Subscription>(event.source));
    EXPECT_EQ(std::get<simwire::Subscription>(event.source), bogus);
    EXPECT_EQ(event.call, "subscribe(\"BogusEvent\")");

    // A send id the client never used names no call.
    sim.send(simwire::test::exception_message(3, 9999, 0));
    // Exception code 3 with send id 9999 matches no call, so the item still comes, but with an
    // empty source and call and a general reason.
    const auto unknown = expect_item<simwire::Refused>(client);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(unknown.source));
    EXPECT_TRUE(unknown.call.empty());
    EXPECT_STREQ(simwire::to_string(unknown.code), "UNRECOGNIZED_ID");
    EXPECT_EQ(unknown.reason, "the simulator refused a request it was sent (send id 9999): "
                              "UNRECOGNIZED_ID, argument 0");

    // In words, as the Python client says them: the argument at fault by its
    // meaning, for each argument of the calls above.
    struct Case {
        std::uint32_t send_id;
        simwire::ExceptionCode code;
        std::uint32_t index;
        std::string reason;
    };
    // The send id of a refusal already handed out. The client must still know the call behind it,
    // since the rows below have the peer refuse the same request again.
    const std::uint32_t define = datum.send_id;
    const std::string set_id = std::to_string(set.id());
    // The index is the place of the argument in the request. For a datum 2 is the name, 3 the
    // unit, 4 the type, and 0 stands for the request as a whole. For a subscription 2 is the event
    // name; the last row, argument 1, falls back to a general sentence with the code's name and
    // the number.
    const std::vector<Case> cases = {
        {define, simwire::ExceptionCode::NameUnrecognized, 2,
         "the datum \"BOGUS DATUM\" is not recognised (NAME_UNRECOGNIZED)"},
        {define, simwire::ExceptionCode::NameUnrecognized, 3,
         "the unit \"feet\" of datum \"BOGUS DATUM\" is not recognised (NAME_UNRECOGNIZED)"},
        {define, simwire::ExceptionCode::InvalidDataType, 4,
         "the type FLOAT64 does not suit datum \"BOGUS DATUM\"; a text variable needs a string "
         "type, STRING8 to STRING260 (INVALID_DATA_TYPE)"},
        {define, simwire::ExceptionCode::Error, 0,
         "the simulator refused datum \"BOGUS DATUM\" of data set " + set_id +
             " as a whole (ERROR)"},
        {event.send_id, simwire::ExceptionCode::NameUnrecognized, 2,
         "the event name \"BogusEvent\" is not recognised (NAME_UNRECOGNIZED)"},
        {event.send_id, simwire::ExceptionCode::TooManyEventNames, 1,
         "the simulator refused the subscription to event \"BogusEvent\": "
         "TOO_MANY_EVENT_NAMES, argument 1"},
    };
    for (const Case& c : cases) {
        sim.send(simwire::test::exception_message(static_cast<std::uint32_t>(c.code), c.send_id,
                                                  c.index));
        // Each refusal is read before the next is sent, so a wrong sentence is reported against
        // its own row.
        EXPECT_EQ(expect_item<simwire::Refused>(client).reason, c.reason);
    }
}

TEST_F(SdkClient, EventsGoToTheirSubscriptionUntilCancelled) {
    simwire::Client client = connected();
    const simwire::Subscription sim_start = client.subscribe("SimStart");
    // The event below is sent only once the peer has the subscription, as it would be with a real
    // simulator.
    ASSERT_TRUE(sim.wait_requests(simwire::kPacketSubscribeToSystemEvent, 1));
    sim.send(simwire::test::event_message(sim_start.id(), 5));
    const auto event = expect_item<simwire::Event>(client);
    // The item carries the handle as well as the name, so a program can compare it with the
    // subscription it kept.
    EXPECT_EQ(event.subscription, sim_start);
    EXPECT_EQ(event.name, "SimStart");
    EXPECT_EQ(event.data, 5u);

    sim_start.cancel();
    sim_start.cancel(); // a second cancel does nothing
    EXPECT_FALSE(sim_start.active());
    ASSERT_TRUE(sim.wait_requests(simwire::kPacketUnsubscribeFromSystemEvent, 1));
    // Waits for a second unsubscribe that must not come, which shows that the repeated cancel sent
    // nothing.
    EXPECT_FALSE(sim.wait_requests(simwire::kPacketUnsubscribeFromSystemEvent, 2, 0, 100));
    sim.send(simwire::test::event_message(sim_start.id(), 6));
    // An event whose subscription is cancelled is not dropped. It no longer has a handle to go to,
    // so it comes out as a Raw item with its kind.
    EXPECT_EQ(expect_item<simwire::Raw>(client).kind, simwire::SIM_RECV_ID_EVENT);
}

TEST_F(SdkClient, TimeOutAndInterruptReturnNothingAndSayWhich) {
    simwire::Client client = connected();
    // A time-out of 0 only looks for an item and returns. It must still count as timed out, like
    // the 30 ms wait.
    for (const auto timeout : {30ms, 0ms}) {
        const auto start = std::chrono::steady_clock::now();
        const simwire::Received received = client.receive(timeout);
        EXPECT_FALSE(received.has_value());
        EXPECT_TRUE(received.timed_out());
        EXPECT_FALSE(received.interrupted());
        // The wait may last longer than asked for but never end early.
        EXPECT_GE(std::chrono::steady_clock::now() - start, timeout);
    }

    // From another thread while a receive waits with no limit.
    auto waiting = std::async(std::launch::async, [&] { return client.receive(); });
    // Gives the other thread time to be inside receive. Should it be late, the interrupt is kept
    // for it and the outcome is the same.
    std::this_thread::sleep_for(50ms);
    client.interrupt();
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    const simwire::Received ended = waiting.get();
    EXPECT_FALSE(ended.has_value());
    // Of the two flags only this one is set, so the caller can tell why it got no item.
    EXPECT_TRUE(ended.interrupted());
    EXPECT_FALSE(ended.timed_out());

    // With none waiting, the next receive that finds nothing returns at once.
    client.interrupt();
    EXPECT_TRUE(client.receive().interrupted());
    // ...but an item that waits is handed out first.
    const simwire::Subscription s = client.subscribe("X");
    sim.send(simwire::test::event_message(s.id(), 1));
    EXPECT_EQ(expect_item<simwire::Event>(client).data, 1u);
}

TEST_F(SdkClient, ALossIsThrownAfterEveryMessageThatCameBeforeIt) {
    // Both rounds use the same peer, each with a new client, so the second round is the peer's
    // second connection.
    for (bool waiting : {true, false}) {
        SCOPED_TRACE(waiting ? "loss during a wait" : "loss between calls");
        simwire::Client client = connected();
        const simwire::Subscription s = client.subscribe("Tick");
        // accepted() gives the number of the newest connection. Without it the subscription of the
        // first round would satisfy the wait in the second.
        ASSERT_TRUE(sim.wait_requests(simwire::kPacketSubscribeToSystemEvent, 1, sim.accepted()));
        std::future<simwire::Received> pending;
        if (waiting) {
            pending = std::async(std::launch::async, [&] { return client.receive(); });
            std::this_thread::sleep_for(50ms);
            sim.drop();
            ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
            // The exception is thrown in the other thread; the future keeps it, and get throws it
            // here.
            EXPECT_THROW(pending.get(), simwire::ConnectionLost);
        } else {
            for (uint32_t i = 0; i < 3; ++i)
                sim.send(simwire::test::event_message(s.id(), i));
            // The connection goes down with three events still unread. The client must hand out 0,
            // 1 and 2 and report the loss only on the receive after them.
            sim.drop();
            // Lets the loss reach the client before the first receive, so the test covers messages
            // and loss waiting together.
            std::this_thread::sleep_for(100ms);
            for (uint32_t i = 0; i < 3; ++i)
                EXPECT_EQ(expect_item<simwire::Event>(client).data, i);
            try {
                client.receive(5s);
                ADD_FAILURE() << "no loss";
            } catch (const simwire::ConnectionLost& lost) {
                // Failure codes have their top bit set, so they are negative as signed numbers:
                // 0xC000014B, a broken pipe, is one.
                EXPECT_LT(static_cast<std::int32_t>(lost.status()), 0);
                EXPECT_EQ(lost.code(), lost.status());
                EXPECT_EQ(lost.code().category(), simwire::error_category());
                EXPECT_TRUE(contains(lost.what(), "lost")) << lost.what();
            }
        }
        // Every later call reports the loss; the non-throwing form gives its code.
        EXPECT_FALSE(client.connected());
        // A new request fails at the call itself and is not kept for later, as this client was not
        // asked to reconnect.
        EXPECT_THROW(client.subscribe("Again"), simwire::ConnectionLost);
        std::error_code code;
        // The loss is not used up by being reported once: after the exceptions above, this call
        // still gets its code.
        EXPECT_FALSE(client.receive(10ms, code).has_value());
        EXPECT_NE(code.value(), 0);
        EXPECT_EQ(code.category(), simwire::error_category());
    }
}

TEST_F(SdkClient, QuitIsHandedOut) {
    simwire::Client client = connected();
    sim.send(simwire::test::quit_message());
    // The returned value is not needed: the call throws if anything but a Quit comes, and the test
    // fails.
    expect_item<simwire::Quit>(client);
}

TEST_F(SdkClient, ReconnectSendsEverythingAgainInOrder) {
    simwire::ConnectOptions options;
    options.reconnect = true;
    // Short pauses, so that the two reconnects below take little time.
    options.backoff = {20ms, 40ms};
    simwire::Client client = connected(options);
    // The two datums become two requests on the wire. The second has no unit and takes 4 bytes,
    // where the first takes 8.
    const simwire::DataSet set =
        client.data_set({{"A", "feet"}, {"B", std::nullopt, simwire::DataType::Int32}});
    const simwire::Request kept = client.request(set);
    const simwire::Request cancelled = client.request(set, {0, simwire::Period::SimFrame, true});
    const simwire::Subscription event = client.subscribe("Pause");
    cancelled.cancel();
    // Three packets of this kind for two requests: the third is what the cancel sends. Waiting for
    // it makes sure that the cancel was out before the connection is dropped.
    ASSERT_TRUE(sim.wait_requests(simwire::kPacketRequestDataOnSimObject, 3, 1));

    // A loss, then a quit: each reconnects.
    for (uint32_t round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "after a loss" : "after a quit");
        if (round == 0) {
            sim.drop();
        } else {
            // The peer only says that it quits and does not drop the connection here; the client
            // must reconnect on the message alone.
            sim.send(simwire::test::quit_message());
            // The Quit is still handed out, ahead of the items that tell of the new connection.
            expect_item<simwire::Quit>(client);
        }
        // Reconnected comes first and the Opened of the new connection after it. A program that
        // waits for Opened alone would meet another item before it.
        const auto reconnected = expect_item<simwire::Reconnected>(client);
        EXPECT_GE(reconnected.attempts, 1u);
        expect_item<simwire::Opened>(client);
        EXPECT_TRUE(client.connected());
        const uint32_t connection = sim.accepted();
        // The subscription is the last thing sent again, so once it has arrived, so has everything
        // before it.
        ASSERT_TRUE(sim.wait_requests(simwire::kPacketSubscribeToSystemEvent, 1, connection));
        std::vector<uint32_t> replayed;
        // The peer's record covers all connections so far, so only the requests of the newest one
        // are picked out.
        for (const auto& seen : sim.requests())
            if (seen.connection == connection)
                replayed.push_back(seen.packet_id);
        // The open, the two datums, one request and the subscription. The cancelled request is
        // missing: only what is still active is sent again.
        EXPECT_EQ(replayed,
                  (std::vector<uint32_t>{simwire::kPacketOpen, simwire::kPacketAddToDataDefinition,
                                         simwire::kPacketAddToDataDefinition,
                                         simwire::kPacketRequestDataOnSimObject,
                                         simwire::kPacketSubscribeToSystemEvent}));
        // The handles made before work on the new connection.
        sim.send(simwire::test::data_message(kept.id(), set.id(), std::vector<uint8_t>(12, 0)));
        // The ids stay the same across connections, so data sent with the old request id finds the
        // old handle. Its 12 bytes are 8 for the first datum and 4 for the Int32.
        EXPECT_EQ(expect_item<simwire::Data>(client).request, kept);
        sim.send(simwire::test::event_message(event.id(), 3));
        EXPECT_EQ(expect_item<simwire::Event>(client).subscription, event);
    }
}

TEST_F(SdkClient, AReconnectAttemptWaitsForTheBackOffAndCanBeInterrupted) {
    simwire::ConnectOptions options;
    options.reconnect = true;
    // Ten seconds for both the first and the longest pause, far beyond the waits of this test, so
    // the client stays in the back-off throughout.
    options.backoff = {10s, 10s};
    simwire::Client client = connected(options);
    sim.stop_listening();
    sim.drop();
    // The first attempt fails at once; the next is 10 s away.
    EXPECT_TRUE(client.receive(200ms).timed_out());
    // The receive above timed out without throwing: while the client is set to reconnect, a loss
    // does not end it, and connected() is how a program sees the gap.
    EXPECT_FALSE(client.connected());
    auto waiting = std::async(std::launch::async, [&] { return client.receive(); });
    std::this_thread::sleep_for(50ms);
    client.interrupt();
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    // An interrupt ends only the wait; the client goes on trying to reconnect, as the next receive
    // shows by waiting again.
    EXPECT_TRUE(waiting.get().interrupted());
    // Close during the back-off ends it too.
    waiting = std::async(std::launch::async, [&] { return client.receive(); });
    std::this_thread::sleep_for(50ms);
    client.close();
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    // Unlike an interrupt, which returns an empty result, a close ends the waiting receive with an
    // exception.
    EXPECT_THROW(waiting.get(), simwire::ClientClosed);
}

// --- life of a client ----------------------------------------------------------

TEST_F(SdkClient, EveryCallOnAClosedClientThrowsClientClosed) {
    simwire::Client client = connected();
    // The handles are made while the client is open, so the cancels below fail because of the
    // close and not because the handles are empty.
    const simwire::DataSet set = client.data_set({{"A", "feet"}});
    const simwire::Request request = client.request(set);
    const simwire::Subscription subscription = client.subscribe("E");
    client.close();
    client.close(); // twice is fine
    EXPECT_TRUE(client.closed());
    EXPECT_FALSE(client.connected());
    client.interrupt(); // does nothing, throws nothing

    // Every entry must throw the same type, whether it is a call on the client or a cancel through
    // a handle.
    const std::vector<std::pair<const char*, std::function<void()>>> calls = {
        {"receive", [&] { client.receive(10ms); }},
        {"data_set",
         [&] {
             client.data_set({{"A", "feet"}});
         }},
        {"request", [&] { client.request(set); }},
        {"request_by_type", [&] { client.request_by_type(set); }},
        {"subscribe", [&] { client.subscribe("E"); }},
        {"report", [&] { client.report(); }},
        {"Request::cancel", [&] { request.cancel(); }},
        {"Subscription::cancel", [&] { subscription.cancel(); }},
    };
    for (const auto& [what, call] : calls) {
        try {
            call();
            ADD_FAILURE() << what << ": nothing thrown";
        } catch (const simwire::ClientClosed& error) {
            EXPECT_EQ(error.code(), simwire::Status::ClientClosed) << what;
        }
    }
    // The error-code forms set the code the throwing forms throw.
    const std::vector<std::pair<const char*, std::function<void(std::error_code&)>>> coded = {
        {"receive", [&](std::error_code& e) { EXPECT_FALSE(client.receive(e)); }},
        {"receive(timeout)", [&](std::error_code& e) { EXPECT_FALSE(client.receive(10ms, e)); }},
        {"data_set",
         [&](std::error_code& e) {
             EXPECT_FALSE(client.data_set({{"A", "feet"}}, e));
         }},
        {"request", [&](std::error_code& e) { EXPECT_FALSE(client.request(set, {}, e)); }},
        {"request(period)",
         [&](std::error_code& e) { EXPECT_FALSE(client.request(set, simwire::Period::Once, e)); }},
        {"request_by_type",
         [&](std::error_code& e) { EXPECT_FALSE(client.request_by_type(set, e)); }},
        {"subscribe", [&](std::error_code& e) { EXPECT_FALSE(client.subscribe("E", e)); }},
        {"report", [&](std::error_code& e) { client.report(e); }},
        {"Request::cancel", [&](std::error_code& e) { request.cancel(e); }},
        {"Subscription::cancel", [&](std::error_code& e) { subscription.cancel(e); }},
    };
    for (const auto& [what, call] : coded) {
        std::error_code code = simwire::Status::Fail; // cleared or set, never left
        call(code);
        EXPECT_EQ(code, simwire::Status::ClientClosed) << what;
    }
    // Starts as a failure, so the check below shows that a close of a closed client succeeds and
    // clears the code.
    std::error_code code = simwire::Status::Fail;
    client.close(code);
    EXPECT_FALSE(code);
}

TEST_F(SdkClient, TheErrorCodeFormsWorkAsTheThrowingOnes) {
    simwire::ConnectReport report;
    // Starts as a failure: a successful connect must clear it, not just leave it alone.
    std::error_code code = simwire::Status::Fail;
    simwire::Client client = simwire::connect("coded", {}, report, code);
    ASSERT_FALSE(code) << code.message();
    ASSERT_FALSE(report.attempts.empty());
    EXPECT_EQ(report.attempts.back().result, simwire::Status::Ok);
    expect_item<simwire::Opened>(client);

    const simwire::DataSet set = client.data_set({{"A", "feet"}}, code);
    ASSERT_FALSE(code);
    const simwire::Request request = client.request(set, simwire::Period::SimFrame, code);
    ASSERT_FALSE(code);
    EXPECT_EQ(request.period(), simwire::Period::SimFrame);
    // Only a period was given, so the object id takes its default of 0.
    EXPECT_EQ(request.object_id(), 0u);
    const simwire::Request by_type = client.request_by_type(set, code);
    ASSERT_FALSE(code);
    EXPECT_TRUE(by_type.by_type());
    const simwire::Subscription subscription = client.subscribe("Pause", code);
    ASSERT_FALSE(code);
    // The subscription was sent last, so when it has arrived, the requests before it have too.
    ASSERT_TRUE(sim.wait_requests(simwire::kPacketSubscribeToSystemEvent, 1, sim.accepted()));

    // Eight zero bytes are the value 0.0 of the one datum, which has the default type FLOAT64.
    sim.send(simwire::test::data_message(request.id(), set.id(), std::vector<uint8_t>(8, 0)));
    simwire::Received item = client.receive(5s, code);
    ASSERT_FALSE(code);
    // data() gives a pointer that is null when the item is of another kind, as event() shows
    // below; it is checked here because the next lines go through it.
    ASSERT_NE(item.data(), nullptr);
    EXPECT_EQ(item.data()->request, request);
    EXPECT_EQ(item.event(), nullptr);
    // The datum "A" is read by its field name, which is in lower case.
    EXPECT_EQ(item.data()->values.get<double>("a", code), 0.0);
    EXPECT_FALSE(code);

    // Argument faults set InvalidArgument; nothing is thrown.
    EXPECT_FALSE(client.data_set({}, code));
    EXPECT_EQ(code, simwire::Status::InvalidArgument);
    EXPECT_FALSE(client.request(simwire::DataSet(), simwire::Period::Once, code));
    EXPECT_EQ(code, simwire::Status::InvalidArgument);
    EXPECT_FALSE(client.subscribe(std::string("a\0b", 3), code));
    EXPECT_EQ(code, simwire::Status::InvalidArgument);
    // The field holds a FLOAT64, and reading it as an Int32 is refused, not converted: the result
    // is 0 and the code is set. The 0 alone would look like a value.
    EXPECT_EQ(item.data()->values.get<std::int32_t>("a", code), 0);
    EXPECT_EQ(code, simwire::Status::InvalidArgument);

    request.cancel(code);
    EXPECT_FALSE(code);
    subscription.cancel(code);
    EXPECT_FALSE(code);
    // A default-constructed request was made by no client, so there is nothing to cancel and the
    // argument is at fault.
    simwire::Request().cancel(code);
    EXPECT_EQ(code, simwire::Status::InvalidArgument);
    client.close(code);
    EXPECT_FALSE(code);
}

TEST_F(SdkClient, TheErrorCodeConnectKeepsEveryAttempt) {
    sim.stop_listening();
    sim.drop();
    simwire::ConnectOptions options;
    options.timeout = 2s;
    simwire::ConnectReport report;
    std::error_code code;
    simwire::Client client;
    // The peer stops listening in its own thread: until then a connect may
    // still find it.
    for (int tries = 0; tries < 100 && !code; ++tries) {
        // Each turn replaces the client of the turn before, which closes its connection. The loop
        // ends at the first failure, or after 100 tries with 20 ms between them, some 2 s in all.
        client = simwire::connect("nobody", options, report, code);
        if (!code)
            std::this_thread::sleep_for(20ms);
    }
    // If the peer was still found on the last try, the checks below would have no failed attempts
    // to look at.
    ASSERT_TRUE(code);
    EXPECT_TRUE(client.closed());
    ASSERT_FALSE(report.attempts.empty());
    for (const simwire::Attempt& attempt : report.attempts)
        EXPECT_NE(attempt.result, simwire::Status::Ok) << attempt.target;
    // The same list that the throwing form's message gives.
    try {
        simwire::connect("nobody", options);
        ADD_FAILURE() << "connected";
    } catch (const simwire::NoSimulator& error) {
        // The report is from the last connect of the loop and the message from this new one. They
        // agree because both met the same peer that no longer listens.
        for (const simwire::Attempt& attempt : report.attempts) {
            EXPECT_TRUE(contains(error.what(), attempt.target)) << error.what();
            EXPECT_TRUE(contains(error.what(), attempt.reason)) << error.what();
        }
        EXPECT_EQ(error.code(), code);
    }
}

TEST_F(SdkClient, AnEmptyHandleGivesNeutralValuesAndIsRefused) {
    simwire::Client client = connected();
    simwire::DataSet made = client.data_set({{"A", "feet"}});
    simwire::Request request = client.request(made);
    simwire::Subscription subscription = client.subscribe("E");
    // Moved from, as default-constructed: both empty.
    const simwire::DataSet moved_set = std::move(made);
    // The move takes the request out of the old handle, which stays usable but empty; the new
    // handle is now the valid one.
    const simwire::Request moved_request = std::move(request);
    const simwire::Subscription moved_subscription = std::move(subscription);
    // The list holds a moved-from handle and a default-constructed one, so each check below runs
    // on both kinds of empty.
    for (const simwire::DataSet& set : {made, simwire::DataSet()}) { // NOLINT: moved from
        EXPECT_FALSE(set);
        EXPECT_EQ(set.id(), 0u);
        EXPECT_TRUE(set.datums().empty());
        EXPECT_EQ(set.size(), 0u);
        EXPECT_EQ(set.find("a"), 0u);
        // Reading an empty set is harmless, but using it in a request is refused with an error,
        // though the client itself is connected.
        EXPECT_THROW(client.request(set), simwire::Error);
    }
    // NOLINTNEXTLINE(bugprone-use-after-move): a moved-from handle is what is tested
    for (const simwire::Request& r : {request, simwire::Request()}) {
        EXPECT_FALSE(r);
        EXPECT_EQ(r.id(), 0u);
        EXPECT_FALSE(r.data_set());
        EXPECT_FALSE(r.active());
        EXPECT_FALSE(r.by_type());
        // Never is the neutral period, as an empty request asks for no data.
        EXPECT_EQ(r.period(), simwire::Period::Never);
        try {
            r.cancel();
            ADD_FAILURE() << "cancelled an empty request";
        } catch (const simwire::Error& error) {
            EXPECT_EQ(error.code(), simwire::Status::InvalidArgument);
            EXPECT_TRUE(contains(error.what(), "empty")) << error.what();
        }
    }
    // NOLINTNEXTLINE(bugprone-use-after-move): a moved-from handle is what is tested
    for (const simwire::Subscription& s : {subscription, simwire::Subscription()}) {
        EXPECT_FALSE(s);
        EXPECT_EQ(s.id(), 0u);
        EXPECT_EQ(s.name(), "");
        EXPECT_FALSE(s.active());
        EXPECT_THROW(s.cancel(), simwire::Error);
    }
    // The handles moved to are still valid, so the emptiness above comes from the move and not
    // from a failed request.
    EXPECT_TRUE(moved_set && moved_request && moved_subscription);
}

TEST_F(SdkClient, CloseFromAnotherThreadEndsAWaitingReceive) {
    // The throwing and the error-code form of receive must both wake up on a close, each reporting
    // it in its own way.
    for (const bool coded : {false, true}) {
        SCOPED_TRACE(coded ? "error-code form" : "throwing form");
        simwire::Client client = connected();
        std::error_code code;
        auto waiting = std::async(std::launch::async,
                                  [&] { return coded ? client.receive(code) : client.receive(); });
        // Time for the other thread to start waiting, so that the close meets a receive in
        // progress.
        std::this_thread::sleep_for(50ms);
        client.close();
        ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
        if (coded) {
            // The other thread writes the code, so it is read only after the future has delivered
            // the result.
            EXPECT_FALSE(waiting.get());
            EXPECT_EQ(code, simwire::Status::ClientClosed);
        } else {
            EXPECT_THROW(waiting.get(), simwire::ClientClosed);
        }
        EXPECT_TRUE(client.closed());
    }
}

// Three threads interrupt while a fourth receives with a long time-out: every
// wait that says it timed out must have lasted its time; the rest were
// interrupts.
TEST_F(SdkClient, UnderAnInterruptStormATimeOutMeansTheTimePassed) {
    simwire::Client client = connected();
    // Read by three threads while this one sets it, so it must be atomic.
    std::atomic<bool> stop{false};
    std::vector<std::thread> interrupters;
    for (int i = 0; i < 3; ++i)
        interrupters.emplace_back([&] {
            while (!stop.load()) {
                client.interrupt();
                std::this_thread::yield();
            }
        });
    int interrupted = 0;
    int timed_out = 0;
    const auto until = std::chrono::steady_clock::now() + 1500ms;
    while (std::chrono::steady_clock::now() < until) {
        // Alternately long (only an interrupt may end it) and 1 ms.
        const auto timeout = (interrupted + timed_out) % 2 ? 1ms : 2000ms;
        const auto start = std::chrono::steady_clock::now();
        const simwire::Received received = client.receive(timeout);
        const auto took = std::chrono::steady_clock::now() - start;
        // The peer sends nothing after the open, so an item here would be an error.
        ASSERT_FALSE(received.has_value());
        // The flags must differ: one of them is set, never both and never neither.
        ASSERT_NE(received.timed_out(), received.interrupted());
        if (received.timed_out()) {
            ++timed_out;
            // This catches a wait that was woken by an interrupt but calls itself timed out.
            ASSERT_GE(took, timeout) << "timed out early";
        } else {
            ++interrupted;
        }
    }
    // Set ahead of the joins, since the threads loop until they see it and a join would otherwise
    // not return.
    stop = true;
    for (std::thread& t : interrupters)
        t.join();
    // Only the interrupts are required. The threads may interrupt so often that no wait lasts its
    // full time, so the count of time-outs may be 0.
    EXPECT_GT(interrupted, 0);
}

TEST_F(SdkClient, HandlesOutliveTheirClient) {
    // Declared outside the block, so they are still there when the client inside it is destroyed.
    simwire::DataSet set;
    simwire::Request request;
    simwire::Subscription subscription;
    {
        simwire::Client client = connected();
        set = client.data_set({{"PLANE ALTITUDE", "feet"}});
        request = client.request(set, {0, simwire::Period::Once, false});
        subscription = client.subscribe("Crashed");
    } // the destructor closes
    // The field name comes from the datum's name, in lower case and with an underscore for the
    // space.
    EXPECT_EQ(set.datums()[0].field, "plane_altitude");
    EXPECT_EQ(request.data_set(), set);
    EXPECT_EQ(request.period(), simwire::Period::Once);
    EXPECT_EQ(subscription.name(), "Crashed");
    // What a handle knows can be read without the client, but a cancel needs a connection to send
    // on, so it is refused as on a closed client.
    EXPECT_THROW(request.cancel(), simwire::ClientClosed);
    EXPECT_THROW(subscription.cancel(), simwire::ClientClosed);

    // A data set of another client is refused by name.
    simwire::Client other = connected();
    try {
        // This client is open, so the refusal is about whose data set it is and not about a closed
        // connection.
        other.request(set);
        ADD_FAILURE() << "accepted";
    } catch (const simwire::Error& error) {
        EXPECT_TRUE(contains(error.what(), "another client")) << error.what();
    }
}

TEST_F(SdkClient, AMovedClientCarriesItsConnection) {
    simwire::Client first = connected();
    // Made through the first client; the event sent after the move must reach it through the
    // second.
    const simwire::Subscription s = first.subscribe("Moved");
    simwire::Client second = std::move(first);
    // A moved-from client is a closed one, and says so: that is the case here.
    EXPECT_TRUE(first.closed()); // NOLINT(bugprone-use-after-move)
    // The move leaves no share in the connection behind: the old client behaves like one that was
    // closed.
    EXPECT_THROW(first.receive(10ms), simwire::ClientClosed);
    EXPECT_TRUE(second.connected());
    sim.send(simwire::test::event_message(s.id(), 8));
    EXPECT_EQ(expect_item<simwire::Event>(second).data, 8u);

    // Moved again into a closed client, then assigned over: the connection
    // it held is closed, and its handles know it.
    simwire::Client third;
    third = std::move(second);
    EXPECT_TRUE(third.connected());
    // The assignment drops the connection that the client held, which closes it; the subscription
    // made on it then refuses to be cancelled.
    third = simwire::Client();
    EXPECT_TRUE(third.closed());
    EXPECT_THROW(s.cancel(), simwire::ClientClosed);
}

TEST_F(SdkClient, StatusCodesLeadWithTheSentenceAndKeepTheirNames) {
    EXPECT_STREQ(simwire::error_category().name(), "simwire");
    // What happened and what to do first; the code and its name after them,
    // in parentheses. A code of no table keeps the same close.
    const std::vector<std::pair<simwire::Status, const char*>> cases = {
        {simwire::Status::PipeBroken,
         "the simulator closed the pipe: reconnect when the simulator is back, or let the "
         "`reconnect` option do it (0xC000014B STATUS_PIPE_BROKEN)"},
        {simwire::Status::TimedOut,
         "the time-out passed: start the simulator or raise the time-out (`simwire doctor` "
         "shows what connecting tried) (0x800705B4 ERROR_TIMEOUT)"},
        {static_cast<simwire::Status>(0x12345678), "an unknown result code (0x12345678)"},
    };
    // A Status converts to a std::error_code, whose message comes from the library's own category.
    for (const auto& [status, text] : cases)
        EXPECT_EQ(std::error_code(status).message(), text);

    // The advice belongs to the status part of a longer message.
    const simwire::ConnectionLost lost(simwire::Status::PipeBroken);
    // The exception puts its own words in front and then repeats the status text unchanged, so the
    // advice and the code at the end stay together.
    EXPECT_EQ(std::string(lost.what()),
              "the connection to the simulator was lost: the simulator closed the pipe: "
              "reconnect when the simulator is back, or let the `reconnect` option do it "
              "(0xC000014B STATUS_PIPE_BROKEN)");
}

TEST_F(SdkClient, EveryNamedCodeSaysWhatHappenedAndWhatToDo) {
    // The two tables are joined, so every code that has a name goes through the same checks.
    std::vector<simwire::NamedCode> codes(std::begin(simwire::kNamedCodes),
                                          std::end(simwire::kNamedCodes));
    codes.insert(codes.end(), std::begin(simwire::kApiNamedCodes),
                 std::end(simwire::kApiNamedCodes));
    for (const simwire::NamedCode& known : codes) {
        SCOPED_TRACE(known.name);
        const std::string meaning = known.meaning, advice = known.advice;
        // "meaning: advice" splits at its one colon, and the advice is the
        // same for every language: no Python keyword, no C++ member.
        EXPECT_EQ(meaning.find(':'), std::string::npos);
        EXPECT_EQ(advice.find(':'), std::string::npos);
        EXPECT_FALSE(meaning.empty() || advice.empty());
        EXPECT_EQ(advice.find('='), std::string::npos);

        const std::string message =
            std::error_code(static_cast<int>(known.code), simwire::error_category()).message();
        const std::string lead = meaning + ": " + advice + " (";
        // Beside the name the text has 14 characters and a terminator, so names of up to 49
        // characters fit. snprintf would cut a longer one, and the comparison below would fail.
        char close[64];
        std::snprintf(close, sizeof close, " (0x%08X %s)", static_cast<unsigned>(known.code),
                      known.name);
        // A search backwards from position 0 can match only there, so this tests that the message
        // starts with the text.
        EXPECT_EQ(message.rfind(lead, 0), 0u) << message;
        // Guards the subtraction below: with a message shorter than the ending, the unsigned
        // result would wrap round and substr would throw.
        ASSERT_GE(message.size(), std::strlen(close)) << message;
        EXPECT_EQ(message.substr(message.size() - std::strlen(close)), close) << message;
    }
}

} // namespace
