// Result codes: the HRESULTs that entry operations return and the NTSTATUS
// values that a failed connection records.
#pragma once

#include <cstdint>

namespace simwire {

using HRESULT = int32_t;

constexpr HRESULT kOk = 0;
constexpr HRESULT kFail = static_cast<HRESULT>(0x80004005);          // E_FAIL
constexpr HRESULT kInvalidArg = static_cast<HRESULT>(0x80070057);    // E_INVALIDARG
constexpr HRESULT kInsufficientBuffer = static_cast<HRESULT>(0x8007007A);
constexpr HRESULT kAbort = static_cast<HRESULT>(0x80004004);         // E_ABORT
constexpr HRESULT kOutOfMemory = static_cast<HRESULT>(0x8007000E);   // E_OUTOFMEMORY
// The queue of requests not yet written holds its most: the peer is not
// reading. A quota of the client's own, not a shortage of memory, so it has
// its own code (the system's "not enough quota").
constexpr HRESULT kSendQueueFull = static_cast<HRESULT>(0x80070718);

constexpr uint32_t kStatusSuccess = 0;
constexpr uint32_t kStatusBufferOverflow = 0x80000005;
constexpr uint32_t kStatusCancelled = 0xC0000120;
constexpr uint32_t kStatusRemoteDisconnect = 0xC000013C;
constexpr uint32_t kStatusLinkFailed = 0xC000013E;
constexpr uint32_t kStatusPipeBroken = 0xC000014B;
constexpr uint32_t kStatusConnectionReset = 0xC000020D;

inline bool failed(HRESULT hr) { return hr < 0; }

} // namespace simwire
