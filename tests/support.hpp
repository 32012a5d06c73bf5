// Loopback fixtures and a process runner shared by the test programs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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

// Whether a test that this machine cannot run must fail rather than be
// skipped: the project's own CI sets SORDVANE_REQUIRE_ALL, a distribution's
// build does not.
bool require_all();

// Why no TCP connection from 127.0.0.1 to itself can be made here (a package
// builder's network namespace may leave loopback down), or "" when one can.
// Asked once, of the machine, before any test relies on it.
const std::string& loopback_unusable();

// In a test that needs connections over loopback: skips it, or under
// require_all() fails it, when loopback_unusable() gives a reason.
#define REQUIRE_LOOPBACK()                                 \
    do {                                                   \
        const std::string& why_ = loopback_unusable();     \
        if (!why_.empty() && require_all())                \
            FAIL() << why_;                                \
        if (!why_.empty())                                 \
            GTEST_SKIP() << why_;                          \
    } while (false)

// RUN_ALL_TESTS, reported for ctest: a run whose tests were all skipped
// exits 77 (skipped) with "SKIPPED: " and the reasons; one that skipped
// some and passed the rest exits 0 with "RAN: " and what was left out; under
// require_all() any skip fails the run.
int run_all_tests();
