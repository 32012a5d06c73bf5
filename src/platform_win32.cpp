// Winsock 2 side of the platform layer.
#include "platform.hpp"

#include <cstring>

#include <winsock2.h>
#include <ws2tcpip.h>

static_assert(sizeof(sockaddr_in) == sizeof(net_address), "an IPv4 address is 16 bytes");

// The C runtime would otherwise be free to expand wildcards in the command
// line; a host argument must reach the probe exactly as typed.
extern "C" {
int _dowildcard = 0;
}

namespace {

SOCKET as_socket(net_socket sock)
{
    return static_cast<SOCKET>(sock);
}

}  // namespace

void prepare_process()
{
}

bool net_startup()
{
    WSADATA data{};
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

void net_cleanup()
{
    WSACleanup();
}

bool net_resolve_ipv4(const char* host, std::uint16_t port, net_address& target)
{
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
    const SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    if (s == INVALID_SOCKET)
        return false;
    sock = static_cast<net_socket>(s);
    return true;
}

void net_close(net_socket sock)
{
    closesocket(as_socket(sock));
}

bool net_set_nonblocking(net_socket sock)
{
    u_long nonblocking = 1;
    return ioctlsocket(as_socket(sock), FIONBIO, &nonblocking) == 0;
}

bool net_start_connect(net_socket sock, const net_address& target)
{
    sockaddr_in address;
    std::memcpy(&address, target.bytes, sizeof address);
    if (connect(as_socket(sock), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
        return true;
    return WSAGetLastError() == WSAEWOULDBLOCK;
}

bool net_wait_settled(net_socket sock, std::int32_t timeout_seconds)
{
    // Winsock signals a refused non-blocking connect only in the exception
    // set; watching the write set alone would sit out the whole limit.
    fd_set writable;
    fd_set failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(as_socket(sock), &writable);
    FD_SET(as_socket(sock), &failed);
    timeval limit{};
    limit.tv_sec = timeout_seconds;
    return select(0, nullptr, &writable, &failed, &limit) > 0;
}

bool net_connect_succeeded(net_socket sock)
{
    int pending = 0;
    int length = sizeof pending;
    if (getsockopt(as_socket(sock), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&pending), &length) != 0)
        return false;
    return pending == 0;
}
