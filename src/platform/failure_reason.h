// Why the latest connection attempt on this thread failed, in plain words
// ("the pipe folder is writable by other users", "timed out after 5 s"). The
// connectors and the platform layer note it where they give up; the open path
// takes it after each attempt and puts it into the report that the caller gets
// back. Thread-local: each opening thread sees only its own attempts.
#pragma once

#include <string>

namespace simwire::platform {

// Keeps `reason` as the latest failure reason of this thread, replacing any
// earlier one that was not taken yet.
void note_failure_reason(std::string reason);

// Hands out the latest failure reason of this thread and forgets it; empty
// when none was noted since the last take.
std::string take_failure_reason();

} // namespace simwire::platform
