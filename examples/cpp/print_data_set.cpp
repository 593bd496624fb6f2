// Connects, asks for three values of the user's aircraft every simulation
// frame and prints the first few records.
//
//     print_data_set [COUNT]      (default 5)
#include <simwire/simwire.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 5;
    try {
        simwire::Client client = simwire::connect("print data set");
        simwire::DataSet position = client.data_set({
            {"TITLE", std::nullopt, simwire::DataType::String256},
            {"ALTITUDE", "feet"},
            {"INDICATED AIRSPEED", "knots", simwire::DataType::Float32},
        });
        client.request(position, simwire::Period::SimFrame);

        int printed = 0;
        while (printed < count) {
            const simwire::Received item = client.receive(std::chrono::seconds(10));
            if (!item) {
                std::fprintf(stderr, item.timed_out() ? "no data within 10 s\n" : "interrupted\n");
                return 1;
            }
            if (const simwire::Data* data = item.data()) {
                // By field name (derived from the datum name) or by index; the
                // FLOAT32 airspeed reads as a double too, as no value is lost.
                const std::string title = data->values.get<std::string>("title");
                std::printf("%s: altitude %.1f ft, airspeed %.1f kn\n", title.c_str(),
                            data->values.get<double>("altitude"), data->values.get<double>(2));
                ++printed;
            } else if (const auto* opened = std::get_if<simwire::Opened>(&*item)) {
                std::printf("connected to %s\n", opened->application_name.c_str());
            } else if (const simwire::Refused* refused = item.refused()) {
                std::fprintf(stderr, "refused: %s (%s)\n", refused->call.c_str(),
                             simwire::to_string(refused->code));
                return 1;
            }
        }
        return 0;
    } catch (const simwire::Error& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}
