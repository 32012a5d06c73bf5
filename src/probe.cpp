#include "probe.hpp"

#include <chrono>

#include "platform.hpp"

std::int32_t whole_milliseconds(std::chrono::nanoseconds elapsed)
{
    const std::int64_t ns = elapsed.count();
    return static_cast<std::int32_t>(ns / 1000000);
}

namespace {

// The measured interval: from just before connect to just after the pending
// error is known, so resolution, socket creation and the close stay outside.
std::int32_t timed_connect(net_socket sock, const net_address& target,
                           std::int32_t timeout_seconds)
{
    // Without non-blocking mode the wait below would not bound connect.
    if (!net_set_nonblocking(sock))
        return 0;
    const auto start = std::chrono::steady_clock::now();
    if (!net_start_connect(sock, target))
        return 0;
    if (!net_wait_settled(sock, timeout_seconds))
        return 0;
    if (!net_connect_succeeded(sock))
        return 0;
    const auto end = std::chrono::steady_clock::now();
    return whole_milliseconds(end - start);
}

std::int32_t probe_address(const net_address& target, std::int32_t timeout_seconds)
{
    net_socket sock;
    if (!net_open_stream(sock))
        return 0;
    const std::int32_t elapsed_ms = timed_connect(sock, target, timeout_seconds);
    net_close(sock);
    return elapsed_ms;
}

}  // namespace

std::int32_t measure_connect_time(const char* host, std::uint16_t port,
                                  std::int32_t timeout_seconds)
{
    if (!net_startup())
        return 0;
    std::int32_t elapsed_ms = 0;
    net_address target;
    if (net_resolve_ipv4(host, port, target))
        elapsed_ms = probe_address(target, timeout_seconds);
    net_cleanup();
    return elapsed_ms;
}
