// IPv4 socket addresses as user space lays them out.
#pragma once

#include <stdint.h>

#define AF_INET 2

struct in_addr {
    uint32_t s_addr;  // network order
};

struct sockaddr_in {
    uint16_t sin_family;
    uint16_t sin_port;  // network order
    in_addr sin_addr;
    unsigned char sin_zero[8];
};
static_assert(sizeof(sockaddr_in) == 16);
