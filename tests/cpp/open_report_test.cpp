// The open report (what an open tried) and the connection state that the
// high-level Python client reads.
#include <gtest/gtest.h>

#include <string>

#include "client/client.h"
#include "client/client_api.h"
#include "client/open_report.h"
#include "platform/failure_reason.h"
#include "simwire/peer_names.h"
#include "support/config_sandbox.h"
#include "support/peer.h"

namespace simwire {
namespace {

// Each test prepares a sandboxed configuration or a listening peer, opens through
// client_open_reported, and compares the filled report with the chain of attempts it expects. The
// fixture owns the handle that open() stores, and TearDown closes it while the sandbox and pipe
// directory still exist, so a test must not close it without also setting it to null.
class OpenReportTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(sandbox.ready()); }
    void TearDown() override {
        if (handle) {
            EXPECT_EQ(client_close(handle), kOk);
        }
    }
    HRESULT open(uint32_t index = kDefaultConfiguration) {
        return client_open_reported(&handle, "app", nullptr, 0, nullptr, index, &report);
    }

    test::ConfigSandbox sandbox;
    test::ScopedPipeDir pipes;
    ClientObject* handle = nullptr;
    OpenReport report;
};

TEST_F(OpenReportTest, ListsEveryStepOfAChainThatReachesNothing) {
    // Only the IPv4 port is given; the second argument leaves IPv6 unpublished, which is why
    // attempt 1 reads "(none)" and attempt 2 reads port 1.
    sandbox.write_registry(std::string("1"), std::nullopt); // a port nobody listens on
    // Planted before the open so that an attempt which fails to record its own reason would show
    // this text in the loop below.
    platform::note_failure_reason("left over from an earlier open");
    EXPECT_EQ(open(), kFail);
    ASSERT_EQ(report.attempts.size(), 4u);
    const OpenTransport expected[] = {OpenTransport::kPipe, OpenTransport::kTcpIPv6,
                                      OpenTransport::kTcpIPv4, OpenTransport::kPipe};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(report.attempts[i].transport, expected[i]) << i;
        EXPECT_EQ(report.attempts[i].result, kFail) << i;
        EXPECT_NE(report.attempts[i].reason, "left over from an earlier open") << i;
    }
    EXPECT_NE(report.attempts[0].target.find(peer::kPipeName), std::string::npos);
    EXPECT_EQ(report.attempts[1].target, "::1 port (none)");
    EXPECT_EQ(report.attempts[1].reason, "no port is published");
    EXPECT_EQ(report.attempts[2].target, "127.0.0.1 port 1");
    EXPECT_TRUE(report.registry_ports_found);
    EXPECT_FALSE(report.registry_source.empty());
    // The default index takes its ports from the registry, so no configuration file is either read
    // or missed.
    EXPECT_TRUE(report.config_files_read.empty() && report.config_files_missing.empty());
}

TEST_F(OpenReportTest, NamesTheConfigurationFilesOfAnIndex) {
    // One of the three files exists, giving one read and two missing.
    sandbox.write_configs(std::nullopt,
                          std::string("[SimWire.2]\nProtocol=IPv4\nAddress=127.0.0.1\nPort=1\n"),
                          std::nullopt);
    EXPECT_EQ(open(2), kFail);
    ASSERT_EQ(report.config_files_read.size(), 1u);
    EXPECT_EQ(report.config_files_missing.size(), 2u);
    ASSERT_FALSE(report.attempts.empty());
    EXPECT_EQ(report.attempts[0].target, "127.0.0.1 port 1");
}

TEST_F(OpenReportTest, TheConnectedStepAndTheStateOfTheConnection) {
    test::TestPeer sim;
    ASSERT_TRUE(sim.listen_pipe(peer::kPipeName));
    ASSERT_EQ(open(), kOk);
    ASSERT_EQ(report.attempts.size(), 1u);
    EXPECT_EQ(report.attempts[0].result, kOk);
    ASSERT_TRUE(sim.accept(2000));

    bool connected = false;
    // Starts as a failure so that kOk below proves the call wrote it.
    HRESULT failure = kFail;
    ASSERT_EQ(client_connection_state(handle, &connected, &failure), kOk);
    EXPECT_TRUE(connected);
    EXPECT_EQ(failure, kOk);

    sim.close();
    // The client notices the close asynchronously, so this polls for up to 400 × 5 ms, about 2
    // seconds, and keeps the failure from the last call.
    for (int i = 0; i < 400 && connected; ++i) {
        platform::sleep_ms(5);
        client_connection_state(handle, &connected, &failure);
    }
    EXPECT_FALSE(connected);
    EXPECT_EQ(failure, static_cast<HRESULT>(kStatusPipeBroken));
    EXPECT_EQ(client_connection_state(nullptr, &connected, &failure), kInvalidArg);
}

} // namespace
} // namespace simwire
