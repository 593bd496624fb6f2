#pragma once

#include <string>

namespace simwire {

// "\\SERVER\pipe\NAME": the default pipe name when `port` is empty (never
// cut), else `port` as the name, the whole path cut to 255 characters.
std::string pipe_path(const char* address, const char* port);

// Whether `text` is a TCP port: decimal digits only, of a value from 1 to
// 65535. Anything else is no port, and the TCP attempt that has it is skipped.
bool is_tcp_port(const char* text);

} // namespace simwire
