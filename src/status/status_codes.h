// Every result and status code of the library, and only here: the HRESULTs
// that entry operations return, and the NTSTATUS values that I/O completions
// carry and a failed connection records. The lowest layer of the build: the
// protocol, the platform and everything above may include it; it includes
// nothing of ours.
#pragma once

#include <cstdint>

namespace simwire {

using HRESULT = int32_t;

constexpr HRESULT kOk = 0;
constexpr HRESULT kFail = static_cast<HRESULT>(0x80004005);       // E_FAIL
constexpr HRESULT kInvalidArg = static_cast<HRESULT>(0x80070057); // E_INVALIDARG
constexpr HRESULT kInsufficientBuffer = static_cast<HRESULT>(0x8007007A);
constexpr HRESULT kAbort = static_cast<HRESULT>(0x80004004);       // E_ABORT
constexpr HRESULT kOutOfMemory = static_cast<HRESULT>(0x8007000E); // E_OUTOFMEMORY
// The queue of requests not yet written holds its most: the peer is not
// reading. A quota of the client's own, not a shortage of memory, so it has
// its own code (the system's "not enough quota").
constexpr HRESULT kSendQueueFull = static_cast<HRESULT>(0x80070718);

// A call on a closed client (the system's "the handle is invalid"), and a
// time-out that passed (the system's "the time-out period expired"): given
// by the C++ API only.
constexpr HRESULT kClientClosed = static_cast<HRESULT>(0x80070006);
constexpr HRESULT kTimedOut = static_cast<HRESULT>(0x800705B4);

constexpr uint32_t kStatusSuccess = 0;
constexpr uint32_t kStatusBufferOverflow = 0x80000005;
constexpr uint32_t kStatusCancelled = 0xC0000120;
constexpr uint32_t kStatusRemoteDisconnect = 0xC000013C;
constexpr uint32_t kStatusLinkFailed = 0xC000013E;
constexpr uint32_t kStatusPipeBroken = 0xC000014B;
constexpr uint32_t kStatusConnectionReset = 0xC000020D;
constexpr uint32_t kStatusConnectionAborted = 0xC0000241;
// A system error with no status of its own becomes this base with the error
// in the low 16 bits, as the system wraps its error codes (facility 7, in the
// failure range).
constexpr uint32_t kStatusWrappedErrorBase = 0xC0070000;

inline bool failed(HRESULT hr) { return hr < 0; }

// A code with its name, what it means to a caller and what the caller can do
// about it (the documentation's table of codes is made from these). Every
// interface shows the two as "meaning: advice", so neither holds a colon of
// its own, and the advice names nothing that only one language has.
struct NamedCode {
    uint32_t code;
    const char* name;    // "STATUS_PIPE_BROKEN"
    const char* meaning; // "the simulator closed the pipe"
    const char* advice;  // "reconnect when the simulator is back, or ..."
};

// The codes above that reach a caller (a result, or the status a failed
// connection records), for whoever shows or exports them.
constexpr NamedCode kNamedCodes[] = {
    {static_cast<uint32_t>(kFail), "E_FAIL", "unspecified failure",
     "run `simwire doctor` to see every place a simulator was looked for and why each failed"},
    {static_cast<uint32_t>(kInvalidArg), "E_INVALIDARG", "an argument is invalid",
     "check the call's arguments, as an id, a type or a flag is out of range"},
    {static_cast<uint32_t>(kInsufficientBuffer), "ERROR_INSUFFICIENT_BUFFER",
     "a string does not fit its 256-byte field",
     "shorten the name, unit or event name to at most 255 bytes"},
    {static_cast<uint32_t>(kAbort), "E_ABORT", "the simulator sent a message of invalid size",
     "reconnect, and report it if it repeats (the peer broke the protocol, so the connection is "
     "closed)"},
    {static_cast<uint32_t>(kOutOfMemory), "E_OUTOFMEMORY", "out of memory",
     "free memory in the process and send the request again (it was not sent)"},
    {static_cast<uint32_t>(kSendQueueFull), "ERROR_NOT_ENOUGH_QUOTA",
     "too many requests wait to be sent, as the simulator is not reading them",
     "receive what the simulator sent, wait, and send the request again (it was not sent)"},
    {kStatusLinkFailed, "STATUS_LINK_FAILED", "the connection to the simulator was closed",
     "reconnect when the simulator is back, or let the `reconnect` option do it"},
    {kStatusPipeBroken, "STATUS_PIPE_BROKEN", "the simulator closed the pipe",
     "reconnect when the simulator is back, or let the `reconnect` option do it"},
    {kStatusConnectionReset, "STATUS_CONNECTION_RESET", "the simulator reset the connection",
     "reconnect, and if it repeats, check the network between the two machines"},
    {kStatusCancelled, "STATUS_CANCELLED", "the connection's I/O was cancelled",
     "reconnect, unless this program closed the connection itself"},
    {kStatusRemoteDisconnect, "STATUS_REMOTE_DISCONNECT", "the simulator disconnected",
     "reconnect when the simulator is back, or let the `reconnect` option do it"},
    {kStatusConnectionAborted, "STATUS_CONNECTION_ABORTED", "the connection was aborted",
     "check the network (a firewall or a dropped link), then reconnect"},
    {kStatusBufferOverflow, "STATUS_BUFFER_OVERFLOW", "a read did not take all of a message",
     "raise `MaxReceiveSize` in the configuration file above the simulator's largest message"},
};

// The codes that only the C++ API gives. Apart from kNamedCodes, whose list
// the Python package shows as it is.
constexpr NamedCode kApiNamedCodes[] = {
    {static_cast<uint32_t>(kClientClosed), "ERROR_INVALID_HANDLE", "the client is closed",
     "connect again, as a closed client and its handles take no more calls"},
    {static_cast<uint32_t>(kTimedOut), "ERROR_TIMEOUT", "the time-out passed",
     "start the simulator or raise the time-out (`simwire doctor` shows what connecting tried)"},
};

} // namespace simwire
