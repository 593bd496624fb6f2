// I/O that fails as it starts is recorded with the status its completion
// would have carried, so callers see the same failure codes either way.
#include <gtest/gtest.h>

#include "client/client.h"
#include "platform/platform.h"
#include "status/status_codes.h"

namespace simwire {
namespace {

TEST(StatusForError, StartErrorsBecomeCompletionStatuses) {
    struct Case {
        uint32_t error, status;
        FailureReason reason;
    } cases[] = {
        {109, kStatusPipeBroken, FailureReason::kDisconnected},        // broken pipe
        {232, kStatusPipeBroken, FailureReason::kDisconnected},        // pipe being closed
        {10054, kStatusConnectionReset, FailureReason::kDisconnected}, // connection reset
        {64, kStatusConnectionReset, FailureReason::kDisconnected},
        {1226, kStatusRemoteDisconnect, FailureReason::kDisconnected}, // remote disconnect
        {995, kStatusCancelled, FailureReason::kCancelled},            // aborted
        {6, kStatusWrappedErrorBase | 6, FailureReason::kOther}, // bad handle: any other error
        {kStatusPipeBroken, kStatusPipeBroken, FailureReason::kDisconnected}, // already a status
    };
    for (const Case& c : cases) {
        const uint32_t status = platform::status_for_error(c.error);
        EXPECT_EQ(status, c.status) << "error " << c.error;
        EXPECT_EQ(failure_reason_for_status(status), c.reason) << "error " << c.error;
    }
}

} // namespace
} // namespace simwire
