// Port text too large for a command line, read through the same function the
// front end uses.
#include <gtest/gtest.h>

#include <string>

#include "port.hpp"

namespace {

const std::size_t megabyte = 1 << 20;

TEST(port, a_megabyte_of_text_is_read_to_its_end)
{
    // Digits past the int range are rejected however many there are; leading
    // zeros and white space count for nothing, however many there are.
    const struct {
        const char* what;
        std::string text;
        bool accepted;
        std::uint16_t port;
    } cases[] = {
        {"digits", std::string(megabyte, '9'), false, 0},
        {"leading zeros", std::string(megabyte, '0') + "80", true, 80},
        {"leading white space", std::string(megabyte, ' ') + "443", true, 443},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::uint16_t port = 0;
        EXPECT_EQ(parse_port(c.text.c_str(), port), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(port, c.port);
        }
    }
}

}  // namespace
