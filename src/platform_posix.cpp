// POSIX sockets side of the platform layer.
#include "platform.hpp"

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstring>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

static_assert(sizeof(sockaddr_in) == sizeof(net_address), "an IPv4 address is 16 bytes");

namespace {

int as_fd(net_socket sock)
{
    return static_cast<int>(sock);
}

}  // namespace

void prepare_process()
{
    // A reader that went away must not turn a finished probe into a death by
    // signal: the exit status stays the caller's way to read the outcome.
    std::signal(SIGPIPE, SIG_IGN);
}

bool net_startup()
{
    return true;
}

void net_cleanup()
{
}

bool net_resolve_ipv4(const char* host, std::uint16_t port, net_address& target)
{
    // A dotted quad is its own address: getaddrinfo would give the same one
    // for it without asking any source, but only after allocating its
    // answer, which in the static build's musl sets up the heap and costs
    // more than the rest of the start-up. Other numeric forms (127.1,
    // 0x7f.1) and names still go to the resolver.
    sockaddr_in literal{};
    if (inet_pton(AF_INET, host, &literal.sin_addr) == 1) {
        literal.sin_family = AF_INET;
        literal.sin_port = htons(port);
        std::memcpy(target.bytes, &literal, sizeof literal);
        return true;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &list) != 0)
        return false;
    const bool usable = list != nullptr && list->ai_family == AF_INET &&
                        list->ai_addrlen >= sizeof(sockaddr_in);
    if (usable) {
        sockaddr_in address;
        std::memcpy(&address, list->ai_addr, sizeof address);
        address.sin_port = htons(port);
        std::memcpy(target.bytes, &address, sizeof address);
    }
    freeaddrinfo(list);
    return usable;
}

bool net_open_stream(net_socket& sock)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    sock = static_cast<net_socket>(fd);
    return true;
}

void net_close(net_socket sock)
{
    close(as_fd(sock));
}

bool net_set_nonblocking(net_socket sock)
{
    const int flags = fcntl(as_fd(sock), F_GETFL);
    if (flags < 0)
        return false;
    return fcntl(as_fd(sock), F_SETFL, flags | O_NONBLOCK) == 0;
}

bool net_start_connect(net_socket sock, const net_address& target)
{
    sockaddr_in address;
    std::memcpy(&address, target.bytes, sizeof address);
    if (connect(as_fd(sock), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
        return true;
    return errno == EINPROGRESS;
}

bool net_wait_settled(net_socket sock, std::int32_t timeout_seconds)
{
    // poll rather than select: a descriptor number past FD_SETSIZE, as in a
    // process started with many files open, would overrun an fd_set.
    pollfd entry{};
    entry.fd = as_fd(sock);
    entry.events = POLLOUT;
    // A negative limit would make poll wait for ever.
    const std::int64_t timeout_ms = std::clamp<std::int64_t>(std::int64_t{timeout_seconds} * 1000, 0, INT_MAX);
    return poll(&entry, 1, static_cast<int>(timeout_ms)) > 0;
}

bool net_connect_succeeded(net_socket sock)
{
    int pending = 0;
    socklen_t length = sizeof pending;
    if (getsockopt(as_fd(sock), SOL_SOCKET, SO_ERROR, &pending, &length) != 0)
        return false;
    return pending == 0;
}
