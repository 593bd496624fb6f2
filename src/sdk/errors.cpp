// The error category of the library's status codes and the exceptions of the
// C++ API.
#include <new>
#include <string>
#include <system_error>

#include "sdk/core.h"
#include "status/status_codes.h"
#include "status/status_text.h"

namespace simwire {
namespace {

// The public enumeration repeats the codes for users; here it is held to
// their one home.
static_assert(static_cast<HRESULT>(Status::Fail) == kFail);
// If either side's number changes, the build stops here instead of users comparing against a stale
// code.
static_assert(static_cast<HRESULT>(Status::InvalidArgument) == kInvalidArg);
static_assert(static_cast<HRESULT>(Status::InsufficientBuffer) == kInsufficientBuffer);
static_assert(static_cast<HRESULT>(Status::Abort) == kAbort);
static_assert(static_cast<HRESULT>(Status::OutOfMemory) == kOutOfMemory);
static_assert(static_cast<HRESULT>(Status::SendQueueFull) == kSendQueueFull);
static_assert(static_cast<HRESULT>(Status::ClientClosed) == kClientClosed);
static_assert(static_cast<HRESULT>(Status::TimedOut) == kTimedOut);
// From here on the codes are compared as unsigned, the type find_code and describe_status look
// them up by; the ones above are compared as signed HRESULT values.
static_assert(static_cast<uint32_t>(Status::LinkFailed) == kStatusLinkFailed);
static_assert(static_cast<uint32_t>(Status::PipeBroken) == kStatusPipeBroken);
static_assert(static_cast<uint32_t>(Status::ConnectionReset) == kStatusConnectionReset);
static_assert(static_cast<uint32_t>(Status::Cancelled) == kStatusCancelled);
static_assert(static_cast<uint32_t>(Status::RemoteDisconnect) == kStatusRemoteDisconnect);
static_assert(static_cast<uint32_t>(Status::ConnectionAborted) == kStatusConnectionAborted);
static_assert(static_cast<uint32_t>(Status::BufferOverflow) == kStatusBufferOverflow);

// Searches the first table and then the API's own, so a code in both takes its name from the
// first. Null means that neither knows it, and describe_status hands that on to status_text.
const NamedCode* find_code(uint32_t code) {
    const NamedCode* known = find_named_code(kNamedCodes, code);
    return known ? known : find_named_code(kApiNamedCodes, code);
}

// Lets the status codes travel in std::error_code. The int it is given is the signed form of the
// status, and describe_status turns it back into the unsigned code.
class Category : public std::error_category {
public:
    const char* name() const noexcept override { return "simwire"; }
    std::string message(int value) const override {
        return detail::describe_status(static_cast<std::int32_t>(value));
    }
};

} // namespace

const std::error_category& error_category() noexcept {
    // Error codes compare their categories by address, so there must be a single instance. A local
    // static is built on first use, even when that happens during another file's static
    // initialization.
    static const Category category;
    return category;
}

// The message is also kept apart from the base class, since std::system_error puts the code's text
// into its own what(). The shared pointer lets the exception be copied without allocating.
Error::Error(std::error_code code, const std::string& message)
    : std::system_error(code, message), message_(std::make_shared<const std::string>(message)) {}

// Gives the message alone. The pointer stays valid as long as one copy of the exception exists.
const char* Error::what() const noexcept { return message_->c_str(); }

// The report is shared between copies of the exception, so its lists of attempts and paths are not
// copied along.
NoSimulator::NoSimulator(std::error_code code, const std::string& message, ConnectReport report)
    : Error(code, message), report_(std::make_shared<const ConnectReport>(std::move(report))) {}

ConnectionLost::ConnectionLost(Status status)
    : Error(make_error_code(status),
            "the connection to the simulator was lost: " +
                detail::describe_status(static_cast<std::int32_t>(status))) {}

ClientClosed::ClientClosed()
    : Error(make_error_code(Status::ClientClosed), "the client is closed: connect again to go on") {
}

// Builds a text of several lines without a newline at its end. An attempt over "pipe" to "x" with
// no reason and the result Ok reads "  pipe x: connected"; with another result and no reason it
// reads "nothing answered".
std::string ConnectReport::describe() const {
    std::string lines;
    for (const Attempt& attempt : attempts) {
        const std::string reason =
            !attempt.reason.empty()
                ? attempt.reason
                : (attempt.result == Status::Ok ? "connected" : "nothing answered");
        lines += "  " + attempt.transport + " " + attempt.target + ": " + reason + "\n";
    }
    if (attempts.empty())
        lines += "  nothing: the configuration names no transport\n";
    // One missing file is enough to get here, so the list of files read can be empty and is then
    // given as "none".
    if (!config_read.empty() || !config_missing.empty()) {
        std::string read;
        for (const std::string& path : config_read)
            read += (read.empty() ? "" : ", ") + path;
        lines += "configuration files read: " + (read.empty() ? std::string("none") : read);
        if (!config_missing.empty()) {
            std::string missing;
            for (const std::string& path : config_missing)
                missing += (missing.empty() ? "" : ", ") + path;
            lines += "; not found: " + missing;
        }
    } else {
        lines += "configuration: the built-in settings (no file read)";
    }
    // Starts with the newline, because the configuration line above ends without one.
    if (!registry.empty())
        lines += "\npublished ports read from " + registry + ": " +
                 (registry_found ? "found" : "none there");
    return lines;
}

namespace detail {

std::string describe_status(std::int32_t status) {
    // The code tables are searched by unsigned value, so a negative status is reinterpreted first:
    // -1 is looked up as 0xFFFFFFFF.
    const auto code = static_cast<uint32_t>(status);
    return status_text(code, find_code(code));
}

std::error_code current_error_code() noexcept {
    try {
        // Rethrows the exception being handled so that its type can be sorted out below. Outside a
        // catch block there is none, and the program would be terminated.
        throw;
    } catch (const std::system_error& failure) {
        // Covers Error and the classes derived from it, which keep the code they were thrown with.
        return failure.code();
    } catch (const std::bad_alloc&) {
        return make_error_code(Status::OutOfMemory);
    } catch (...) {
        return make_error_code(Status::Fail);
    }
}

void throw_invalid(const std::string& message) {
    throw Error(make_error_code(Status::InvalidArgument), message);
}

} // namespace detail
} // namespace simwire
