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
        uint32_t error, status, reason;
    } cases[] = {
        {109, kStatusPipeBroken, 5},   // broken pipe
        {232, kStatusPipeBroken, 5},   // pipe being closed
        {10054, kStatusConnectionReset, 5}, // connection reset
        {64, kStatusConnectionReset, 5},
        {1226, kStatusRemoteDisconnect, 5},  // remote disconnect
        {995, kStatusCancelled, 8},   // aborted
        {6, kStatusWrappedErrorBase | 6, 9},     // bad handle: any other error
        {kStatusPipeBroken, kStatusPipeBroken, 5}, // already a status
    };
    for (const Case& c : cases) {
        const uint32_t status = platform::status_for_error(c.error);
        EXPECT_EQ(status, c.status) << "error " << c.error;
        EXPECT_EQ(failure_reason_for_status(status), c.reason) << "error " << c.error;
    }
}

} // namespace
} // namespace simwire
