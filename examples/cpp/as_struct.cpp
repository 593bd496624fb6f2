// Decodes whole records into a struct with as<T>(): the struct lists the
// fields in the data set's order, packed (no padding) as on the wire.
#include <simwire/simwire.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>

#pragma pack(push, 1)
struct Position {
    double latitude;        // LATITUDE, degrees (Float64: 8 bytes)
    double longitude;       // LONGITUDE, degrees
    double altitude;        // ALTITUDE, feet
    std::int32_t on_ground; // ON GROUND (Int32: 4 bytes)
    char callsign[32];      // CALLSIGN (String32: 32 bytes, NUL-padded)
};
#pragma pack(pop)
static_assert(sizeof(Position) == 3 * 8 + 4 + 32, "packed as on the wire");

int main() {
    try {
        simwire::Client client = simwire::connect("as struct");
        simwire::DataSet set = client.data_set({
            {"LATITUDE", "degrees"},
            {"LONGITUDE", "degrees"},
            {"ALTITUDE", "feet"},
            {"ON GROUND", std::nullopt, simwire::DataType::Int32},
            {"CALLSIGN", std::nullopt, simwire::DataType::String32},
        });
        if (set.size() != sizeof(Position)) {
            std::fprintf(stderr, "the record has %zu bytes, Position %zu\n", set.size(),
                         sizeof(Position));
            return 1;
        }
        client.request(set, {0, simwire::Period::SimFrame, false});

        for (int printed = 0; printed < 3;) {
            auto item = client.receive(std::chrono::seconds(10));
            if (!item) {
                std::fprintf(stderr, "no data within 10 s\n");
                return 1;
            }
            if (const auto* data = std::get_if<simwire::Data>(&*item)) {
                const Position p = data->values.as<Position>();
                std::printf("%.32s at %.5f, %.5f, %.0f ft%s\n", p.callsign, p.latitude, p.longitude,
                            p.altitude, p.on_ground ? " (on the ground)" : "");
                ++printed;
            }
        }
        return 0;
    } catch (const simwire::Error& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}
