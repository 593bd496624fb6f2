// The same client without exceptions: connect and receive take a
// std::error_code& and say what went wrong there.
#include <simwire/simwire.hpp>

#include <chrono>
#include <cstdio>
#include <system_error>

int main() {
    std::error_code error;
    simwire::ConnectOptions options;
    options.timeout = std::chrono::seconds(5);
    simwire::Client client = simwire::connect("no exceptions", options, error);
    if (error) {
        // The code is in simwire::error_category(): its value is the status.
        std::fprintf(stderr, "connect: %s (0x%08X)\n", error.message().c_str(),
                     static_cast<unsigned>(error.value()));
        return 1;
    }
    // Making a data set or a request still throws on failure: a program
    // without exceptions checks their arguments up front.
    simwire::DataSet set = client.data_set({{"HEADING", "degrees"}});
    client.request(set, {0, simwire::Period::SimFrame, false});

    for (int printed = 0; printed < 3;) {
        std::optional<simwire::Item> item = client.receive(std::chrono::seconds(10), error);
        if (error) {
            std::fprintf(stderr, "receive: %s\n", error.message().c_str());
            return 1;
        }
        if (!item) {
            std::fprintf(stderr, "no data within 10 s\n");
            return 1;
        }
        if (const auto* data = std::get_if<simwire::Data>(&*item)) {
            std::printf("heading %.1f degrees\n", data->values.get<double>("heading"));
            ++printed;
        }
    }
    return 0;
}
