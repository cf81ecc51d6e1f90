// A request from a kernel netlink socket to the kernel's unit.
#pragma once

#include <net/netlink.h>
#include <uapi/ulvek/socket.h>
#include <ulvek/net.h>

inline int netlink_send_request(socket* so, void* req, size_t len) {
    sockaddr_nl to = {};
    to.nl_family = AF_NETLINK;
    kvec v = {req, len};
    msghdr m = {};
    m.msg_name = &to;
    m.msg_namelen = sizeof to;
    return kernel_sendmsg(so, &m, &v, 1, len);
}
