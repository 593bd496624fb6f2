// The connectors on their own, one attempt at a time as the fallback chain
// makes them: every refusal leaves one reason in plain words for the open
// report, a port value that is no port is never tried, and a TCP connect that
// gets no answer gives up after 5 s.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "client/client.h"
#include "platform/failure_reason.h"
#include "simwire/peer_names.h"
#include "support/peer.h"

namespace simwire {
namespace {

using namespace std::chrono_literals;

struct Outcome {
    bool connected;
    std::string reason;
};

class Connector : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(pipes.path().empty()); }

    // One attempt on a new object, torn down afterwards, as the chain does.
    static Outcome attempt(TransportKind kind, uint32_t family, const char* address,
                           const char* port) {
        EXPECT_TRUE(ensure_winsock());
        platform::note_failure_reason("a reason left from an earlier attempt");
        auto* client = new ClientObject(kind);
        const bool connected = client->connect_transport(family, address, port, 41088, false) == 0;
        Outcome outcome{connected, platform::take_failure_reason()};
        tear_down_client(client);
        return outcome;
    }
    static Outcome pipe_attempt(const char* address, const char* port) {
        return attempt(TransportKind::kPipe, 0, address, port);
    }
    static Outcome tcp4_attempt(const std::string& port) {
        return attempt(TransportKind::kSocket, platform::kFamilyInet, "127.0.0.1", port.c_str());
    }

    test::ScopedPipeDir pipes;
};

// The reason must name the fault; a stale one from before must not stand in.
#define EXPECT_REASON(outcome, part)                                                               \
    EXPECT_NE((outcome).reason.find(part), std::string::npos)                                      \
        << "reason: \"" << (outcome).reason << "\""

// The pipes here have names of their own: on Windows the default pipe's name
// is the whole machine's, and other test programs listen on it.
constexpr char kPipeName[] = "SimWireConnectorTest";

TEST_F(Connector, ASuccessfulAttemptLeavesNoReason) {
    test::TestPeer pipe_peer, tcp_peer;
    ASSERT_TRUE(pipe_peer.listen_pipe(kPipeName));
    ASSERT_TRUE(tcp_peer.listen_tcp(false));
    const Outcome pipe = pipe_attempt(".", kPipeName);
    EXPECT_TRUE(pipe.connected);
    EXPECT_EQ(pipe.reason, "");
    const Outcome tcp = tcp4_attempt(std::to_string(tcp_peer.port()));
    EXPECT_TRUE(tcp.connected);
    EXPECT_EQ(tcp.reason, "");
}

TEST_F(Connector, PortValuesThatAreNoPortAreNeverTried) {
    test::TestPeer peer;
    ASSERT_TRUE(peer.listen_tcp(false));
    // A resolver takes a number above the largest port modulo 65536: this
    // one would reach the peer.
    const std::string wrapped = std::to_string(peer.port() + 65536u);
    const char* const bad_ports[] = {
        wrapped.c_str(),
        "0",
        "65536",
        "70000",
        "-1",
        "+80",
        " 80",
        "80 ",
        "8O",
        "http",
        "0x50",
        "1e3",
        "99999999999999999999",
    };
    for (const char* port : bad_ports) {
        const Outcome outcome = tcp4_attempt(port);
        EXPECT_FALSE(outcome.connected) << port;
        EXPECT_EQ(outcome.reason,
                  "the port value \"" + std::string(port) + "\" is not a number from 1 to 65535")
            << port;
    }
    EXPECT_FALSE(peer.accept(200)) << "a port value that is no port reached the peer";
    // The bounds themselves are ports; leading zeros are still decimal.
    const Outcome padded = tcp4_attempt("0" + std::to_string(peer.port()));
    EXPECT_TRUE(padded.connected) << padded.reason;
    EXPECT_TRUE(peer.accept(2000));
}

TEST_F(Connector, ALongPortValueIsCutInTheReason) {
    const std::string port(300, '9');
    const Outcome outcome = tcp4_attempt(port);
    EXPECT_FALSE(outcome.connected);
    EXPECT_EQ(outcome.reason,
              "the port value \"" + port.substr(0, 24) + "...\" is not a number from 1 to 65535");
}

TEST_F(Connector, TcpRefusalsSayWhy) {
    uint16_t free_port;
    {
        test::TestPeer peer;
        ASSERT_TRUE(peer.listen_tcp(false));
        free_port = peer.port();
    } // nobody listens there any more
    EXPECT_REASON(tcp4_attempt(std::to_string(free_port)), "the connection was refused");
    const Outcome unresolved =
        attempt(TransportKind::kSocket, platform::kFamilyInet, "no-such-host.invalid", "500");
    EXPECT_FALSE(unresolved.connected);
    EXPECT_REASON(unresolved, "the address no-such-host.invalid could not be resolved");
}

// A listener whose accept queue is full drops further connection requests
// without an answer; before the time-out, the attempt waited for the system's
// own, over two minutes.
TEST_F(Connector, ATcpConnectWithNoAnswerGivesUpAfterFiveSeconds) {
#ifdef _WIN32
    GTEST_SKIP() << "POSIX only: Windows answers a full accept queue with a reset, not silence";
#else
    test::TestPeer peer;
    ASSERT_TRUE(peer.listen_tcp(false, 0));
    const std::string port = std::to_string(peer.port());
    std::vector<platform::IoHandle> queued; // fill the accept queue
    for (int i = 0; i < 8; ++i) {
        platform::IoHandle socket = platform::kInvalidIoHandle;
        uint32_t family = 0;
        if (!platform::tcp_connect("127.0.0.1", port.c_str(), platform::kFamilyInet, 300, &socket,
                                   &family))
            break;
        queued.push_back(socket);
    }
    const auto start = std::chrono::steady_clock::now();
    const Outcome outcome = tcp4_attempt(port);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(outcome.connected);
    EXPECT_EQ(outcome.reason, "the connection timed out after 5 s");
    EXPECT_GE(waited, 4500ms);
    EXPECT_LT(waited, 60s);
    for (platform::IoHandle socket : queued)
        platform::close_socket(socket);
#endif
}

TEST_F(Connector, PipeRefusalsSayWhy) {
    EXPECT_REASON(pipe_attempt(".", "SimWireConnectorTestNoSuchPipe"), "nothing is listening");
}

TEST_F(Connector, APipeThatStaysBusySaysSo) {
    test::TestPeer peer;
    ASSERT_TRUE(peer.listen_pipe(kPipeName, 0)); // one waiting connection at most
    platform::IoHandle taken = platform::kInvalidIoHandle;
    ASSERT_EQ(platform::open_pipe(peer.pipe_path().c_str(), &taken), 0u);
    const Outcome outcome = pipe_attempt(".", kPipeName);
    EXPECT_FALSE(outcome.connected);
    EXPECT_EQ(outcome.reason, "the pipe stayed busy for 5 s");
    platform::close_pipe(taken);
}

// The trust checks below the connector know more than its error code: their
// reason is the one that stays.
TEST_F(Connector, APipeRefusedForTrustKeepsTheCheckersReason) {
#ifdef _WIN32
    GTEST_SKIP() << "POSIX only: the pipe stands in a folder whose mode is checked";
#else
    test::TestPeer peer;
    ASSERT_TRUE(peer.listen_pipe(peer::kPipeName));
    ASSERT_EQ(chmod(pipes.path().c_str(), 0777), 0);
    const Outcome outcome = pipe_attempt(".", "");
    ASSERT_EQ(chmod(pipes.path().c_str(), 0700), 0);
    EXPECT_FALSE(outcome.connected);
    EXPECT_EQ(outcome.reason, "the pipe folder " + pipes.path() + " is writable by other users");
    const Outcome remote = pipe_attempt("Machine", "");
    EXPECT_REASON(remote, "a pipe on another machine cannot be reached from here");
#endif
}

} // namespace
} // namespace simwire
