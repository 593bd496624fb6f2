// The same client without exceptions (this example is built with
// -fno-exceptions): every call takes a std::error_code& last and says there
// what went wrong.
#include <simwire/simwire.hpp>

#include <chrono>
#include <cstdio>
#include <system_error>

namespace {

bool failed(const char* what, const std::error_code& error) {
    if (!error)
        return false;
    // The message leads with what happened; the code and its name follow.
    std::fprintf(stderr, "%s: %s\n", what, error.message().c_str());
    return true;
}

} // namespace

int main() {
    std::error_code error;
    simwire::ConnectOptions options;
    options.timeout = std::chrono::seconds(5);
    simwire::ConnectReport tried;
    simwire::Client client = simwire::connect("no exceptions", options, tried, error);
    if (failed("connect", error)) {
        // Each attempt and why it failed, as the throwing form would list them.
        std::fprintf(stderr, "tried:\n%s\n", tried.describe().c_str());
        return 1;
    }
    const simwire::DataSet set = client.data_set({{"HEADING", "degrees"}}, error);
    if (failed("data_set", error))
        return 1;
    const simwire::Request request = client.request(set, simwire::Period::SimFrame, error);
    if (failed("request", error))
        return 1;

    for (int printed = 0; printed < 3;) {
        const simwire::Received item = client.receive(std::chrono::seconds(10), error);
        if (failed("receive", error))
            return 1;
        if (item.timed_out()) {
            std::fprintf(stderr, "no data within 10 s\n");
            return 1;
        }
        if (const simwire::Data* data = item.data()) {
            const double heading = data->values.get<double>("heading", error);
            if (failed("get", error))
                return 1;
            std::printf("heading %.1f degrees\n", heading);
            ++printed;
        }
    }
    request.cancel(error);
    if (failed("cancel", error))
        return 1;
    client.close(error);
    return failed("close", error) ? 1 : 0;
}
