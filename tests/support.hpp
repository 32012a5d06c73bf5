// Loopback fixtures and a process runner shared by the test programs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct owned_fd {
    int fd = -1;
    owned_fd() = default;
    explicit owned_fd(int f) : fd(f) {}
    owned_fd(const owned_fd&) = delete;
    owned_fd& operator=(const owned_fd&) = delete;
    owned_fd(owned_fd&& other) noexcept : fd(other.fd) { other.fd = -1; }
    owned_fd& operator=(owned_fd&& other) noexcept;
    ~owned_fd();
};

// A listener on 127.0.0.1 at a port the kernel picked.
owned_fd listen_loopback(std::uint16_t& port);

// A socket bound to a 127.0.0.1 port but not listening: a connection to that
// port is refused, and nothing else can take the port while it is held.
owned_fd hold_refusing_port(std::uint16_t& port);

// Accepts one connection, or returns an empty fd when none arrives in time.
owned_fd accept_within(const owned_fd& listener, int timeout_ms);

struct peer_report {
    bool closed = false;       // the peer's FIN arrived
    std::size_t bytes = 0;     // what it sent before that
};

// Reads an accepted connection until the peer closes it or the time is up.
peer_report read_until_closed(const owned_fd& conn, int timeout_ms);

struct run_result {
    std::string out;
    std::string err;
    int status = -1;            // exit code, or -1 when killed by a signal
    double seconds = 0;         // wall time of the whole process
    bool timed_out = false;     // killed for running past its limit
};

enum class stdout_reader { present, gone };

// Runs argv[0] with the given arguments and collects both output streams.
// With stdout_reader::gone, standard output is a pipe nobody reads from, so
// the child's write fails with EPIPE. A run still going after limit_s is
// killed, with everything it started, so that a hang fails its test instead
// of stalling the suite.
run_result run_process(const std::vector<std::string>& argv, const std::string& cwd = "",
                       stdout_reader reader = stdout_reader::present, double limit_s = 30);
