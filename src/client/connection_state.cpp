// The connection's state, for callers that watch it from outside.
#include "client/client.h"
#include "client/client_api.h"

namespace simwire {

HRESULT client_connection_state(ClientHandle client, bool* connected, HRESULT* failure) {
    if (!client || !connected || !failure)
        return kInvalidArg;
    platform::LockGuard guard(client->state_lock);
    const bool has_failed = is_failed(client);
    *connected = !has_failed && client->state.load() == ConnectionState::kConnected;
    // A failure always reads as a failing result, even one recorded without a code.
    *failure = !has_failed ? kOk : (client->failure_code < 0 ? client->failure_code : kFail);
    return kOk;
}

} // namespace simwire
