// sordvane: prints how long one TCP connection set-up to host:port takes.
#include <cstdint>
#include <iostream>
#include <string>

#include "platform.hpp"
#include "port.hpp"
#include "probe.hpp"

namespace {

constexpr std::int32_t connect_timeout_seconds = 5;

}  // namespace

// Callers tell a failed probe from bad input by the exit status alone: both
// print 0, but only bad input exits 1.
int main(int argc, char* argv[])
{
    prepare_process();
    if (argc < 3) {
        std::cout << "Usage: sordvane <host/ip> <port>\n";
        return 1;
    }
    const std::string host(argv[1]);
    std::uint16_t port = 0;
    if (!parse_port(argv[2], port)) {
        std::cout << "0\n";
        return 1;
    }
    std::cout << measure_connect_time(host, port, connect_timeout_seconds) << '\n';
    return 0;
}
