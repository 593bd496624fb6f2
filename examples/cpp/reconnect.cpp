// Keeps a connection through losses: with reconnect set, the client reopens
// by itself, sends its data set and request again, and hands out a
// Reconnected item; the program goes on reading.
//
//     reconnect [RECONNECTS]      (default 1: stop after the first)
#include <simwire/simwire.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    const int wanted = argc > 1 ? std::atoi(argv[1]) : 1;
    try {
        simwire::ConnectOptions options;
        options.reconnect = true;
        options.timeout = std::chrono::seconds(10);
        simwire::Client client = simwire::connect("reconnect", options);
        simwire::DataSet set = client.data_set({{"ALTITUDE", "feet"}});
        client.request(set, {0, simwire::Period::SimFrame, false});

        int reconnects = 0;
        bool data_since = false;
        while (reconnects < wanted || !data_since) {
            auto item = client.receive(std::chrono::seconds(30));
            if (!item) {
                std::fprintf(stderr, "nothing within 30 s\n");
                return 1;
            }
            if (const auto* again = std::get_if<simwire::Reconnected>(&*item)) {
                std::printf("reconnected after %u attempt(s)\n", again->attempts);
                ++reconnects;
                data_since = false;
            } else if (const auto* data = std::get_if<simwire::Data>(&*item)) {
                if (!data_since)
                    std::printf("altitude %.1f ft\n", data->values.get<double>(0));
                data_since = true;
            } else if (std::holds_alternative<simwire::Quit>(*item)) {
                std::printf("the simulator quit; waiting for it to come back\n");
            }
        }
        return 0;
    } catch (const simwire::Error& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}
