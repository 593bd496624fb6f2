// The shortest useful program: the altitude of the user's aircraft, three times.
#include <simwire/simwire.hpp>

#include <chrono>
#include <cstdio>

// Requests one datum and reads items until three records are printed; silence or a simwire::Error
// gives exit status 1.
int main() {
    try {
        simwire::Client client = simwire::connect("altitude");
        simwire::DataSet set = client.data_set({{"ALTITUDE", "feet"}});
        client.request(set); // every second
        // Only Data items advance the count; others, such as Opened, are passed over.
        for (int printed = 0; printed < 3;) {
            auto item = client.receive(std::chrono::seconds(10));
            // The comma operator drops fprintf's result, so main returns 1.
            if (!item)
                return std::fprintf(stderr, "no data within 10 s\n"), 1;
            if (auto* data = std::get_if<simwire::Data>(&*item)) {
                std::printf("altitude %.0f ft\n", data->values.get<double>("altitude"));
                ++printed;
            }
        }
        return 0;
    } catch (const simwire::Error& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}
