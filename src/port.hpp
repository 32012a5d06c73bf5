#pragma once

#include <cstdint>

// Reads a port the way std::stoi reads an int (leading white space, one
// optional sign, decimal digits, anything after them ignored) and accepts it
// only within 1..65535. False for everything else, including any exception
// the conversion raises.
bool parse_port(const char* text, std::uint16_t& port);
