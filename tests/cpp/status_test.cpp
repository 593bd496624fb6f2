// I/O that fails as it starts is recorded with the status its completion
// would have carried, so callers see the same failure codes either way.
#include <gtest/gtest.h>

#include "client/client.h"
#include "platform/platform.h"

namespace simwire {
namespace {

TEST(StatusForError, StartErrorsBecomeCompletionStatuses) {
    struct Case {
        uint32_t error, status, reason;
    } cases[] = {
        {109, 0xC000014B, 5},   // broken pipe
        {232, 0xC000014B, 5},   // pipe being closed
        {10054, 0xC000020D, 5}, // connection reset
        {64, 0xC000020D, 5},
        {1226, 0xC000013C, 5},  // remote disconnect
        {995, 0xC0000120, 8},   // aborted
        {6, 0xC0070006, 9},     // bad handle: any other error
        {0xC000014B, 0xC000014B, 5}, // already a status
    };
    for (const Case& c : cases) {
        const uint32_t status = platform::status_for_error(c.error);
        EXPECT_EQ(status, c.status) << "error " << c.error;
        EXPECT_EQ(failure_reason_for_status(status), c.reason) << "error " << c.error;
    }
}

} // namespace
} // namespace simwire
