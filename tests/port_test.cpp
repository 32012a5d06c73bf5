// Port text too large for a command line, read through the same function the
// front end uses.
#include <gtest/gtest.h>

#include <string>

#include "port.hpp"

namespace {

const std::size_t megabyte = 1 << 20;

TEST(port, a_megabyte_of_digits_is_out_of_range)
{
    std::uint16_t port = 0;
    EXPECT_FALSE(parse_port(std::string(megabyte, '9').c_str(), port));
}

TEST(port, a_megabyte_of_leading_zeros_does_not_count)
{
    std::uint16_t port = 0;
    EXPECT_TRUE(parse_port((std::string(megabyte, '0') + "80").c_str(), port));
    EXPECT_EQ(port, 80);
}

TEST(port, a_megabyte_of_white_space_is_skipped)
{
    std::uint16_t port = 0;
    EXPECT_TRUE(parse_port((std::string(megabyte, ' ') + "443").c_str(), port));
    EXPECT_EQ(port, 443);
}

}  // namespace
