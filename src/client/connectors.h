#pragma once

#include <string>

namespace simwire {

// "\\SERVER\pipe\NAME": the default pipe name when `port` is empty (never
// cut), else `port` as the name, the whole path cut to 255 characters.
std::string pipe_path(const char* address, const char* port);

} // namespace simwire
