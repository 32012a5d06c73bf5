#pragma once

#include <chrono>
#include <cstdint>

// Times one TCP connection set-up to the first IPv4 address of host, waiting
// at most timeout_seconds, and closes it without sending anything. Returns the
// whole milliseconds elapsed, fraction dropped; 0 when no connection was
// established (and for a set-up under one millisecond).
std::int32_t measure_connect_time(const char* host, std::uint16_t port,
                                  std::int32_t timeout_seconds);

// A measured interval in whole milliseconds, the fraction dropped (37.9 ms is
// 37), the way measure_connect_time reports it.
std::int32_t whole_milliseconds(std::chrono::nanoseconds elapsed);
