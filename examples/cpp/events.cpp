// Subscribes to system events and prints them as they fire; a subscription
// to a name the simulator does not know comes back as a Refused item.
#include <simwire/simwire.hpp>

#include <chrono>
#include <cstdio>

int main() {
    try {
        simwire::Client client = simwire::connect("events");
        simwire::Subscription frames = client.subscribe("Frame");
        client.subscribe("No Such Event");

        int events = 0;
        bool refused = false;
        while (events < 3 || !refused) {
            auto item = client.receive(std::chrono::seconds(10));
            if (!item) {
                std::fprintf(stderr, "nothing within 10 s\n");
                return 1;
            }
            if (const auto* event = std::get_if<simwire::Event>(&*item)) {
                std::printf("event %s (%u)\n", event->name.c_str(), event->data);
                if (++events == 3)
                    frames.cancel(); // later frames come out as Raw items, if any
            } else if (const auto* refusal = std::get_if<simwire::Refused>(&*item)) {
                std::printf("refused: %s: %s\n", refusal->call.c_str(),
                            simwire::to_string(refusal->code));
                refused = true;
            } else if (std::holds_alternative<simwire::Quit>(*item)) {
                std::printf("the simulator quit\n");
                return 0;
            }
        }
        return 0;
    } catch (const simwire::Error& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}
