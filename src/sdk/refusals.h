// A refusal in words: which argument of which call the simulator refused,
// named by its meaning and value, in the words the Python client uses (one
// file holds them for both).
#pragma once

#include <cstdint>
#include <string>

#include "sdk/core.h"

namespace simwire::detail {

// The reason of a refusal of `code` at argument `index` of the send `sent`
// (null: a send this client does not know). Under core.mutex: a data set's
// refusal is remembered, and a request of it refused later says it follows.
std::string refusal_reason(ClientCore& core, ExceptionCode code, std::uint32_t send_id,
                           std::uint32_t index, const SentCall* sent);

} // namespace simwire::detail
