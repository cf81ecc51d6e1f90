// IPv6 socket addresses as user space lays them out.
#pragma once

#include <stdint.h>

#define AF_INET6 10

struct in6_addr {
    uint8_t s6_addr[16];
};

struct sockaddr_in6 {
    uint16_t sin6_family;
    uint16_t sin6_port;      // network order
    uint32_t sin6_flowinfo;  // network order
    in6_addr sin6_addr;
    uint32_t sin6_scope_id;
};
static_assert(sizeof(sockaddr_in6) == 28);
static_assert(__builtin_offsetof(sockaddr_in6, sin6_addr) == 8);
