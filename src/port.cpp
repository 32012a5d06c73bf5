#include "port.hpp"

#include <string>

bool parse_port(const char* text, std::uint16_t& port)
{
    try {
        const int value = std::stoi(std::string(text));
        if (value < 1 || value > 65535)
            return false;
        port = static_cast<std::uint16_t>(value);
        return true;
    } catch (...) {
        return false;
    }
}
