/*
 * Sets up loopback sockets, runs commands with their output captured, and turns a GoogleTest run
 * into an exit status ctest can read. Every socket is held in an owned_fd, whose move and
 * destructor decide who closes it, so the fixtures can throw or return early without leaking. The
 * listening and the refusing fixture share one bound socket helper, and waits for input go through
 * poll so that a silent peer cannot stall a test. The loopback check builds on the same listener
 * and keeps its answer for the whole process, while run_all_tests gathers the skip reasons the
 * tests left behind.
 */
#include "support.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <stdexcept>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

owned_fd& owned_fd::operator=(owned_fd&& other) noexcept
{
    // Without this test a self-move would close the descriptor and leave the object empty.
    if (this != &other) {
        if (fd >= 0)
            close(fd);
        fd = other.fd;
        other.fd = -1;
    }
    return *this;
}

owned_fd::~owned_fd()
{
    if (fd >= 0)
        close(fd);
}

namespace {

// The zeroed address asks for port 0, so the kernel picks a free one, and getsockname reads back
// which. On a throw, sock closes itself during unwinding.
owned_fd bound_loopback_socket(std::uint16_t& port)
{
    owned_fd sock(socket(AF_INET, SOCK_STREAM, 0));
    if (sock.fd < 0)
        throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(sock.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("bind failed");
    socklen_t length = sizeof address;
    getsockname(sock.fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return sock;
}

// A timeout (0) and a poll error (-1) both give false. On a listening socket, readable means a
// connection is waiting to be accepted.
bool wait_readable(int fd, int timeout_ms)
{
    pollfd entry{fd, POLLIN, 0};
    return poll(&entry, 1, timeout_ms) > 0;
}

}  // namespace

owned_fd listen_loopback(std::uint16_t& port)
{
    owned_fd sock = bound_loopback_socket(port);
    // The kernel completes connections into this backlog before accept is called, so a test can
    // connect first and accept later from the same thread.
    if (listen(sock.fd, 16) != 0)
        throw std::runtime_error("listen failed");
    return sock;
}

owned_fd hold_refusing_port(std::uint16_t& port)
{
    return bound_loopback_socket(port);
}

owned_fd accept_within(const owned_fd& listener, int timeout_ms)
{
    // Polling first keeps accept from blocking when nobody connects. If accept itself fails, its
    // -1 makes the same empty owned_fd as a timeout.
    if (!wait_readable(listener.fd, timeout_ms))
        return owned_fd();
    return owned_fd(accept(listener.fd, nullptr, nullptr));
}

peer_report read_until_closed(const owned_fd& conn, int timeout_ms)
{
    peer_report report;
    char buffer[512];
    // The timeout applies to each wait, not to the whole read, so a peer that keeps sending
    // extends it. After a timeout or a recv error closed stays false; only a recv of 0 sets it.
    while (wait_readable(conn.fd, timeout_ms)) {
        const ssize_t got = recv(conn.fd, buffer, sizeof buffer, 0);
        if (got <= 0) {
            report.closed = got == 0;
            break;
        }
        report.bytes += static_cast<std::size_t>(got);
    }
    return report;
}

run_result run_process(const std::vector<std::string>& argv, const std::string& cwd,
                       stdout_reader reader, double limit_s)
{
    int out_pipe[2];
    int err_pipe[2];
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0)
        throw std::runtime_error("pipe failed");
    if (reader == stdout_reader::gone) {
        // Closed before the fork, so no process holds a reading end.
        close(out_pipe[0]);
        out_pipe[0] = -1;
    }
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                      std::chrono::duration<double>(limit_s));
    const pid_t child = fork();
    if (child == 0) {
        // A group of its own, so that a kill at the limit reaches whatever
        // the command started (Wine's loader, say).
        setpgid(0, 0);
        dup2(out_pipe[1], STDOUT_FILENO);
        dup2(err_pipe[1], STDERR_FILENO);
        if (out_pipe[0] >= 0)
            close(out_pipe[0]);
        // The command keeps only the copies made by dup2, so closing its standard streams really
        // ends the pipes.
        close(out_pipe[1]);
        close(err_pipe[0]);
        close(err_pipe[1]);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0)
            _exit(127);
        std::vector<char*> args;
        for (const std::string& arg : argv)
            args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        // execv searches no PATH, and a relative argv[0] is resolved after the chdir, hence
        // against cwd.
        execv(args[0], args.data());
        // Reached only if execv fails. _exit skips the exit handlers and buffered output that the
        // child inherited from the test program.
        _exit(127);
    }
    // While the parent held a writing end, read would never report end of file.
    close(out_pipe[1]);
    close(err_pipe[1]);

    run_result result;
    pollfd streams[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    // poll ignores negative descriptors, so with the reader gone only standard error is counted
    // and waited for.
    int open_streams = out_pipe[0] >= 0 ? 2 : 1;
    while (open_streams > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            // The negative number addresses the process group the child made with setpgid.
            kill(-child, SIGKILL);
            result.timed_out = true;
            break;
        }
        // The count is truncated to whole milliseconds: 5.7 ms left becomes 5, and the added one
        // makes the wait 6, ending past the deadline instead of just short of it.
        if (poll(streams, 2, static_cast<int>(left.count()) + 1) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            if (streams[i].fd < 0 || streams[i].revents == 0)
                continue;
            char buffer[4096];
            const ssize_t got = read(streams[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(got));
                continue;
            }
            // End of file or a read error retires the stream; -1 makes poll pass over it and keeps
            // the loop below from closing it twice.
            close(streams[i].fd);
            streams[i].fd = -1;
            --open_streams;
        }
    }
    for (const pollfd& stream : streams) {
        if (stream.fd >= 0)
            close(stream.fd);
    }
    int wait_status = 0;
    waitpid(child, &wait_status, 0);
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A command killed at the limit died by a signal, so it reports -1 along with timed_out.
    result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    return result;
}

bool require_all()
{
    const char* value = std::getenv("SORDVANE_REQUIRE_ALL");
    if (value == nullptr)
        return false;
    std::string upper;
    // Upper-casing makes the match ignore case: "Yes" becomes "YES" and counts, while "0" or "2"
    // does not.
    for (const char* c = value; *c != '\0'; ++c)
        upper += static_cast<char>(*c >= 'a' && *c <= 'z' ? *c - 'a' + 'A' : *c);
    return upper == "1" || upper == "ON" || upper == "TRUE" || upper == "YES";
}

namespace {

std::string ask_loopback()
{
    std::uint16_t port = 0;
    owned_fd listener;
    try {
        listener = listen_loopback(port);
    } catch (const std::runtime_error& error) {
        return std::string("no listener on 127.0.0.1: ") + error.what();
    }
    owned_fd client(socket(AF_INET, SOCK_STREAM, 0));
    if (client.fd < 0)
        return std::string("no socket: ") + std::strerror(errno);
    // Non-blocking, so that connect returns at once and the poll below bounds the wait to 5
    // seconds.
    const int flags = fcntl(client.fd, F_GETFL);
    fcntl(client.fd, F_SETFL, flags | O_NONBLOCK);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int error = 0;
    if (connect(client.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        error = errno;
        pollfd entry{client.fd, POLLOUT, 0};
        if (error == EINPROGRESS) {
            // The timeout stands unless poll reports the socket; then SO_ERROR replaces it with
            // the connection's outcome, 0 on success.
            error = ETIMEDOUT;
            socklen_t length = sizeof error;
            if (poll(&entry, 1, 5000) > 0)
                getsockopt(client.fd, SOL_SOCKET, SO_ERROR, &error, &length);
        }
    }
    if (error != 0)
        return std::string("127.0.0.1 cannot connect to itself, loopback is down (") +
               std::strerror(error) + ")";
    return "";
}

}  // namespace

const std::string& loopback_unusable()
{
    // Initialised on the first call only, so later tests get the same answer without connecting
    // again.
    static const std::string reason = ask_loopback();
    return reason;
}

int run_all_tests()
{
    const int status = RUN_ALL_TESTS();
    const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
    if (status != 0 || unit.skipped_test_count() == 0)
        return status;
    // A set, so a reason shared by many tests is printed once.
    std::set<std::string> reasons;
    for (int i = 0; i < unit.total_test_suite_count(); ++i) {
        const testing::TestSuite& suite = *unit.GetTestSuite(i);
        for (int j = 0; j < suite.total_test_count(); ++j) {
            const testing::TestResult& result = *suite.GetTestInfo(j)->result();
            for (int k = 0; k < result.total_part_count(); ++k) {
                if (result.GetTestPartResult(k).skipped())
                    reasons.insert(result.GetTestPartResult(k).message());
            }
        }
    }
    std::string joined;
    for (const std::string& reason : reasons)
        joined += (joined.empty() ? "" : "; ") + reason;
    if (require_all()) {
        std::printf("FAIL: %s\n", joined.c_str());
        return 1;
    }
    // With no failures and no passes, everything that ran was skipped. Three passes and two skips
    // go on to print "RAN: 3 tests; left out: " and the reasons.
    if (unit.successful_test_count() == 0) {
        std::printf("SKIPPED: %s\n", joined.c_str());
        return 77;
    }
    std::printf("RAN: %d test%s; left out: %s\n", unit.successful_test_count(),
                unit.successful_test_count() > 1 ? "s" : "", joined.c_str());
    return 0;
}
