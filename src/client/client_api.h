// The client library's entry operations. Each returns an HRESULT: negative on
// failure. The handle is an opaque pointer to the connection's client object.
#pragma once

#include <cstdint>

#include "platform/platform.h"
#include "protocol/records.h"
#include "status/status_codes.h"

namespace simwire {

class ClientObject;
using ClientHandle = ClientObject*;

// The configuration index that selects the built-in defaults and reads no file.
constexpr uint32_t kDefaultConfiguration = 0xFFFFFFFF;

// Opens a connection and sends the handshake. `window`/`message_id` (may be
// null/0) and `event` (may be null) are notified for every queued message and
// when the connection fails. The client keeps its own handle on `event` until
// its last completion has run, so the caller may close its handle at any time
// after client_close.
HRESULT client_open(ClientHandle* handle, const char* application_name,
                    platform::WindowHandle window, uint32_t message_id, platform::EventHandle event,
                    uint32_t configuration_index);
// Sends what is still buffered and tears the connection down. The handle is
// invalid afterwards.
HRESULT client_close(ClientHandle handle);

// Lends the oldest queued message until the next call or client_close.
HRESULT client_get_next_dispatch(ClientHandle handle, const uint8_t** message, uint32_t* size);
// Waits at most `timeout_ms` (platform::kWaitForever: no limit) for `event`, the event
// given at open: true when it was signalled. Meanwhile the waiting thread may
// take the connection's next bytes itself and queue their messages, which
// spares it the wake-up by a completion thread. Safe from any thread while
// the handle is open.
bool client_wait_for_dispatch(ClientHandle handle, platform::EventHandle event,
                              uint32_t timeout_ms);
HRESULT client_get_last_sent_packet_id(ClientHandle handle, uint32_t* send_id);

HRESULT client_add_to_data_definition(ClientHandle handle, uint32_t define_id,
                                      const char* datum_name, const char* second_name,
                                      SIM_DATATYPE datum_type, float float_parameter,
                                      uint32_t word_parameter);
HRESULT client_request_data_on_sim_object(ClientHandle handle, uint32_t request_id,
                                          uint32_t define_id, uint32_t object_id, SIM_PERIOD period,
                                          uint32_t flags, uint32_t extra_word_1,
                                          uint32_t extra_word_2, uint32_t extra_word_3);
HRESULT client_request_data_on_sim_object_type(ClientHandle handle, uint32_t request_id,
                                               uint32_t define_id, uint32_t extra_word_1,
                                               uint32_t extra_word_2);
HRESULT client_subscribe_to_system_event(ClientHandle handle, uint32_t event_id,
                                         const char* event_name);
HRESULT client_unsubscribe_from_system_event(ClientHandle handle, uint32_t event_id);

// The connection's state: `connected` true while its transport is up and has
// not failed; `failure` the status recorded when it failed (0 while none was).
// Safe from any thread while the handle is open.
HRESULT client_connection_state(ClientHandle handle, bool* connected, HRESULT* failure);

} // namespace simwire
