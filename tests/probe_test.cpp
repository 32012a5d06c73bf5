// measure_connect_time called directly, against loopback fixtures and with
// chosen system calls made to fail.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include "probe.hpp"
#include "support.hpp"

// Linked with --wrap, so the probe's calls land here first.
namespace {
bool fail_set_flags = false;
bool fail_pending_error_query = false;
std::chrono::milliseconds resolution_delay{0};
}  // namespace

extern "C" int __real_fcntl(int fd, int cmd, ...);
extern "C" int __real_getsockopt(int fd, int level, int name, void* value, socklen_t* length);
extern "C" int __real_getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                                  addrinfo** list);

// A name only the resolver below knows, as 127.0.0.1: a dotted quad never
// reaches the resolver.
constexpr char slow_name[] = "slow.sordvane.test";

// A resolver as slow as a distant name server.
extern "C" int __wrap_getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                                  addrinfo** list)
{
    std::this_thread::sleep_for(resolution_delay);
    if (node != nullptr && std::strcmp(node, slow_name) == 0)
        node = "127.0.0.1";
    return __real_getaddrinfo(node, service, hints, list);
}

extern "C" int __wrap_fcntl(int fd, int cmd, ...)
{
    va_list args;
    va_start(args, cmd);
    const long arg = va_arg(args, long);
    va_end(args);
    if (cmd == F_SETFL && fail_set_flags) {
        errno = EINVAL;
        return -1;
    }
    return __real_fcntl(fd, cmd, arg);
}

extern "C" int __wrap_getsockopt(int fd, int level, int name, void* value, socklen_t* length)
{
    if (name == SO_ERROR && fail_pending_error_query) {
        // Slow enough that a probe wrongly counting this as success would
        // report at least 5 ms instead of 0.
        std::this_thread::sleep_for(std::chrono::milliseconds(6));
        errno = ENOBUFS;
        return -1;
    }
    return __real_getsockopt(fd, level, name, value, length);
}

namespace {

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(probe, connects_sends_nothing_and_closes)
{
    REQUIRE_LOOPBACK();
    std::uint16_t port = 0;
    const owned_fd listener = listen_loopback(port);
    // On loopback the time printed may well be 0, as for a failure: only
    // the listener can tell that the connection was made.
    measure_connect_time("127.0.0.1", port, 5);
    const owned_fd conn = accept_within(listener, 2000);
    ASSERT_GE(conn.fd, 0) << "no connection reached the listener";
    const peer_report peer = read_until_closed(conn, 2000);
    EXPECT_TRUE(peer.closed);
    EXPECT_EQ(peer.bytes, 0u);
}

TEST(probe, milliseconds_are_truncated)
{
    using std::chrono::nanoseconds;
    const struct {
        std::int64_t ns;
        std::int32_t ms;
    } cases[] = {
        {0, 0},
        {999'999, 0},
        {1'000'000, 1},
        {1'999'999, 1},
        {37'900'000, 37},
        {999'999'999, 999},
        // The wait gives up after 5 s; connect and the pending-error query
        // add a little on either side of it.
        {4'999'999'999, 4999},
        {5'000'000'000, 5000},
        {5'999'999'999, 5999},
    };
    for (const auto& c : cases)
        EXPECT_EQ(whole_milliseconds(nanoseconds(c.ns)), c.ms) << c.ns << " ns";
}

TEST(probe, name_resolution_is_outside_the_measured_time)
{
    REQUIRE_LOOPBACK();
    // 1.5 s is well inside the limit; 6 s is past it, and the probe must
    // still be made, since the limit bounds only the connection's wait.
    for (const int delay_ms : {1500, 6000}) {
        SCOPED_TRACE(delay_ms);
        std::uint16_t port = 0;
        const owned_fd listener = listen_loopback(port);
        resolution_delay = std::chrono::milliseconds(delay_ms);
        const auto start = std::chrono::steady_clock::now();
        const std::int32_t elapsed_ms = measure_connect_time(slow_name, port, 5);
        const double call_s = seconds_since(start);
        resolution_delay = std::chrono::milliseconds(0);
        EXPECT_GE(call_s, delay_ms / 1000.0) << "the resolver was not asked";
        EXPECT_LT(elapsed_ms, 500) << "the resolution was timed";
        EXPECT_GE(accept_within(listener, 2000).fd, 0) << "no connection was made";
    }
}

TEST(probe, refused_port_gives_zero_at_once)
{
    REQUIRE_LOOPBACK();
    std::uint16_t port = 0;
    const owned_fd refusing = hold_refusing_port(port);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(measure_connect_time("127.0.0.1", port, 5), 0);
    EXPECT_LT(seconds_since(start), 1.0);
}

TEST(probe, names_without_an_ipv4_address_give_zero)
{
    // None of these is a name the resolver would send a query for.
    const std::string megabyte_name(1 << 20, 'a');
    for (const std::string host : {"", "::1", "[127.0.0.1]", "127.0.0.1 ", "256.1.1.1", megabyte_name.c_str()}) {
        SCOPED_TRACE(host.substr(0, 20));
        EXPECT_EQ(measure_connect_time(host.c_str(), 9, 5), 0);
    }
}

// A loopback listener whose accept queue is full: the kernel drops the
// first SYN sent to it, and the one sent again a second later finds room,
// since a thread empties the queue 300 ms after the start. A probe of it
// takes a second or more.
class late_listener {
public:
    explicit late_listener(std::uint16_t& port)
    {
        listener_ = owned_fd(socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        const bool ready =
            bind(listener_.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            listen(listener_.fd, 0) == 0 &&
            getsockname(listener_.fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
        if (!ready)
            throw std::runtime_error("no loopback listener");
        port = ntohs(address.sin_port);
        // With a backlog of 0 one connection fills the queue.
        filler_ = owned_fd(socket(AF_INET, SOCK_STREAM, 0));
        if (connect(filler_.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("could not fill the accept queue");
        drainer_ = std::thread([this] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            filled_ = accept_within(listener_, 2000);
            late_ = accept_within(listener_, 5000);
        });
    }
    late_listener(const late_listener&) = delete;
    late_listener& operator=(const late_listener&) = delete;
    ~late_listener()
    {
        if (drainer_.joinable())
            drainer_.join();
    }

    // The connection that came late, once the thread is done.
    owned_fd drain()
    {
        drainer_.join();
        return std::move(late_);
    }

private:
    owned_fd listener_;
    owned_fd filler_;
    owned_fd filled_;
    owned_fd late_;
    std::thread drainer_;
};

TEST(probe, works_with_descriptor_numbers_past_fd_setsize)
{
    REQUIRE_LOOPBACK();
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_max < FD_SETSIZE + 64)
        GTEST_SKIP() << "descriptor limit too low to open past FD_SETSIZE";
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &raised);

    std::vector<owned_fd> filler;
    while (filler.empty() || filler.back().fd < FD_SETSIZE + 8)
        filler.emplace_back(dup(STDERR_FILENO));

    std::uint16_t port = 0;
    late_listener listener(port);
    // A wait that cannot watch so high a descriptor fails at once, with 0;
    // against this listener only a wait that worked sees the connection,
    // after the SYN sent again a second later.
    const std::int32_t elapsed_ms = measure_connect_time("127.0.0.1", port, 5);
    EXPECT_GE(elapsed_ms, 1000) << "the probe did not wait for the connection";
    EXPECT_LT(elapsed_ms, 5000);
    EXPECT_GE(listener.drain().fd, 0) << "no connection reached the listener";
    filler.clear();
    setrlimit(RLIMIT_NOFILE, &limit);
}

TEST(probe, failed_switch_to_non_blocking_gives_zero_without_connecting)
{
    REQUIRE_LOOPBACK();
    std::uint16_t port = 0;
    const owned_fd listener = listen_loopback(port);
    fail_set_flags = true;
    const std::int32_t elapsed_ms = measure_connect_time("127.0.0.1", port, 5);
    fail_set_flags = false;
    EXPECT_EQ(elapsed_ms, 0);
    EXPECT_LT(accept_within(listener, 200).fd, 0) << "a blocking connect was attempted";
}

TEST(probe, failed_pending_error_query_counts_as_failure)
{
    REQUIRE_LOOPBACK();
    std::uint16_t port = 0;
    const owned_fd listener = listen_loopback(port);
    fail_pending_error_query = true;
    const std::int32_t elapsed_ms = measure_connect_time("127.0.0.1", port, 5);
    fail_pending_error_query = false;
    EXPECT_EQ(elapsed_ms, 0);
}

}  // namespace

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    return run_all_tests();
}
