// The few operating-system calls the probe needs, behind one interface so that
// the probe reads the same on Winsock and on POSIX sockets. Every call reports
// failure through its result and never raises.
#pragma once

#include <cstdint>

// Wide enough for a Winsock SOCKET and for a POSIX descriptor.
using net_socket = std::uintptr_t;

// An IPv4 socket address (sockaddr_in), kept as its raw 16 bytes.
struct net_address {
    unsigned char bytes[16];
};

// Process-wide settings the front end needs before it writes anything.
void prepare_process();

bool net_startup();
void net_cleanup();

// Resolves host to its first IPv4 address and stores it with port in network
// byte order. Later addresses are never looked at.
bool net_resolve_ipv4(const char* host, std::uint16_t port, net_address& target);

bool net_open_stream(net_socket& sock);
void net_close(net_socket sock);

bool net_set_nonblocking(net_socket sock);

// True when the attempt completed at once or is under way.
bool net_start_connect(net_socket sock, const net_address& target);

// True when the attempt has settled, either way, within timeout_seconds.
bool net_wait_settled(net_socket sock, std::int32_t timeout_seconds);

// True only when the pending-error query succeeds and reports no error.
bool net_connect_succeeded(net_socket sock);
