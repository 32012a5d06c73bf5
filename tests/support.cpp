#include "support.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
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

bool wait_readable(int fd, int timeout_ms)
{
    pollfd entry{fd, POLLIN, 0};
    return poll(&entry, 1, timeout_ms) > 0;
}

}  // namespace

owned_fd listen_loopback(std::uint16_t& port)
{
    owned_fd sock = bound_loopback_socket(port);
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
    if (!wait_readable(listener.fd, timeout_ms))
        return owned_fd();
    return owned_fd(accept(listener.fd, nullptr, nullptr));
}

peer_report read_until_closed(const owned_fd& conn, int timeout_ms)
{
    peer_report report;
    char buffer[512];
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
        close(out_pipe[1]);
        close(err_pipe[0]);
        close(err_pipe[1]);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0)
            _exit(127);
        std::vector<char*> args;
        for (const std::string& arg : argv)
            args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);

    run_result result;
    pollfd streams[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_streams = out_pipe[0] >= 0 ? 2 : 1;
    while (open_streams > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            kill(-child, SIGKILL);
            result.timed_out = true;
            break;
        }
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
    result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    return result;
}
