#include "port.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>

// std::stoi is this very call with these checks around it, raising where
// this returns false. Reading without it keeps exceptions out of the tool,
// and with them the unwinder, whose glibc symbol would raise the floor to
// 2.35.
bool parse_port(const char* text, std::uint16_t& port)
{
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (end == text)
        return false;
    if (errno == ERANGE || value < INT_MIN || value > INT_MAX)
        return false;
    if (value < 1 || value > 65535)
        return false;
    port = static_cast<std::uint16_t>(value);
    return true;
}
