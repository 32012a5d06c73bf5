/*
 * The floor for start-up cost: the least a C program can do to time one
 * connect to an IPv4 literal (no name resolution, no C++ runtime).
 *   floor ADDRESS PORT
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc != 3)
        return 1;
    struct sockaddr_in address = {0};
    address.sin_family = AF_INET;
    address.sin_port = htons((unsigned short)atoi(argv[2]));
    if (inet_pton(AF_INET, argv[1], &address.sin_addr) != 1)
        return 1;
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0)
        return 1;
    fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK);
    struct timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    connect(s, (struct sockaddr *)&address, sizeof address);
    struct pollfd entry = {s, POLLOUT, 0};
    int pending = 1;
    socklen_t length = sizeof pending;
    if (poll(&entry, 1, 5000) > 0)
        getsockopt(s, SOL_SOCKET, SO_ERROR, &pending, &length);
    clock_gettime(CLOCK_MONOTONIC, &end);
    close(s);
    long ms = (end.tv_sec - start.tv_sec) * 1000 + (end.tv_nsec - start.tv_nsec) / 1000000;
    printf("%ld\n", pending ? 0 : ms);
    return 0;
}
