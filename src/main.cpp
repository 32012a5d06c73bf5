// sordvane: prints how long one TCP connection set-up to host:port takes.
#include <cinttypes>
#include <cstdint>
#include <cstdio>

#include "platform.hpp"
#include "port.hpp"
#include "probe.hpp"

namespace {

constexpr std::int32_t connect_timeout_seconds = 5;

}  // namespace

// Callers tell a failed probe from bad input by the exit status alone: both
// print 0, but only bad input exits 1. The line goes through C's buffered
// stdout: iostreams would cost more to start than the probe itself on a
// loopback listener, and the exit that follows main writes the buffer out.
int main(int argc, char* argv[])
{
    prepare_process();
    if (argc < 3) {
        std::fputs("Usage: sordvane <host/ip> <port>\n", stdout);
        return 1;
    }
    std::uint16_t port = 0;
    if (!parse_port(argv[2], port)) {
        std::fputs("0\n", stdout);
        return 1;
    }
    // The host is read in place: argv outlives the probe and nothing writes to it.
    std::printf("%" PRId32 "\n", measure_connect_time(argv[1], port, connect_timeout_seconds));
    return 0;
}
