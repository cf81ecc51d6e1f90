// The UDP transport's socket record. Datagram send and receive come with
// the UDP transport itself; until then an IPv4 datagram socket carries the
// family's ioctls (interface addresses, routes) and nothing else.
#include <net/inet_common.h>
#include <net/inet_sock.h>
#include <net/sock.h>
#include <ulvek/errno.h>

namespace {

void udp_close(struct sock* sk, long) { sk_common_release(sk); }

}  // namespace

proto udp_prot = {
    .close = udp_close,
    .obj_size = sizeof(inet_sock),
    .name = "UDP",
};
