// Runs measure_connect_time once with a chosen limit and prints its result,
// so the probe's own bound can be checked without waiting out five seconds.
//   probe_once HOST PORT TIMEOUT_SECONDS
#include <cstdlib>
#include <iostream>

#include "probe.hpp"

int main(int argc, char* argv[])
{
    if (argc != 4) {
        std::cerr << "usage: probe_once HOST PORT TIMEOUT_SECONDS\n";
        return 2;
    }
    const auto port = static_cast<std::uint16_t>(std::atoi(argv[2]));
    std::cout << measure_connect_time(argv[1], port, std::atoi(argv[3])) << '\n';
    return 0;
}
