#pragma once

#include <cstdint>

// Reads a port the way std::stoi reads an int (leading white space, one
// optional sign, decimal digits, anything after them ignored) and accepts it
// only within 1..65535: no digit, a value outside the int range and a port
// outside 1..65535 all give false.
bool parse_port(const char* text, std::uint16_t& port);
