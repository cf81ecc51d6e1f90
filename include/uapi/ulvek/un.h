// Unix-domain socket addresses: a path, or an abstract name whose first
// byte is zero.
#pragma once

#include <stdint.h>

#define UNIX_PATH_MAX 108

struct sockaddr_un {
    uint16_t sun_family;  // AF_UNIX
    char sun_path[UNIX_PATH_MAX];
};
static_assert(sizeof(sockaddr_un) == 110);
