// Checks the port reader against two others: one written straight from the
// grammar (white space, one sign, decimal digits, a signed 32-bit value, then
// 1..65535), and std::stoi itself with the same range check, whose checks
// the tool's reader makes without raising. Any disagreement aborts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "port.hpp"

namespace {

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool reference_port(const std::string& text, std::uint16_t& port)
{
    std::size_t at = 0;
    while (at < text.size() && is_blank(text[at]))
        ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        negative = text[at] == '-';
        ++at;
    }
    const std::size_t digits_start = at;
    std::int64_t magnitude = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        // Saturate well past the 32-bit range; leading zeros add nothing.
        magnitude = magnitude * 10 + (text[at] - '0');
        if (magnitude > 10000000000)
            magnitude = 10000000000;
    }
    if (at == digits_start)
        return false;
    const std::int64_t value = negative ? -magnitude : magnitude;
    if (value > 2147483647 || value < -2147483648LL)
        return false;
    if (value < 1 || value > 65535)
        return false;
    port = static_cast<std::uint16_t>(value);
    return true;
}

// Only the two exceptions std::stoi documents count as a rejection; any
// other escapes and stops the fuzzer.
bool stoi_port(const std::string& text, std::uint16_t& port)
{
    int value = 0;
    try {
        value = std::stoi(text);
    } catch (const std::invalid_argument&) {
        return false;
    } catch (const std::out_of_range&) {
        return false;
    }
    if (value < 1 || value > 65535)
        return false;
    port = static_cast<std::uint16_t>(value);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Command-line arguments end at the first NUL, so every reader sees that.
    const std::string text(reinterpret_cast<const char*>(data), size);
    const char* argument = text.c_str();
    std::uint16_t expected = 0;
    std::uint16_t standard = 0;
    std::uint16_t actual = 0;
    const bool expected_ok = reference_port(argument, expected);
    const bool standard_ok = stoi_port(argument, standard);
    const bool actual_ok = parse_port(argument, actual);
    if (expected_ok != actual_ok || (expected_ok && expected != actual))
        std::abort();
    if (standard_ok != actual_ok || (standard_ok && standard != actual))
        std::abort();
    return 0;
}
