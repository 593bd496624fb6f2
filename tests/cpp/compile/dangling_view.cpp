// Compiled on its own, never linked: the lines marked WARNS keep a text view
// past the temporary item it points into, and the compiler must flag each;
// the lines marked FINE keep what outlives the item, and must pass unflagged.
#include <simwire/simwire.hpp>

#include <string>
#include <string_view>

simwire::Data next_data();
simwire::Values next_values();
simwire::Received next_received();

std::size_t kept_past_the_item() {
    std::string_view by_name = next_data().values.get<std::string_view>("title"); // WARNS
    std::string_view by_index = next_values().get<std::string_view>(0);           // WARNS
    const simwire::Data* data = next_received().data();                           // WARNS
    return by_name.size() + by_index.size() + (data ? 1 : 0);
}

std::size_t kept_as_it_should_be() {
    const std::string owned = next_data().values.get<std::string>("title"); // FINE
    const double number = next_values().get<double>(0);                     // FINE
    const simwire::Data data = next_data();
    const std::string_view view = data.values.get<std::string_view>(0); // FINE
    const simwire::Received received = next_received();
    const simwire::Data* kept = received.data(); // FINE
    return owned.size() + view.size() + static_cast<std::size_t>(number) + (kept ? 1 : 0);
}
