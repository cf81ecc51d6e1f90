// UDP-Lite over IPv4 (IP protocol 136): datagrams whose checksum may
// cover only their leading part. The UDP path carries it; this file gives
// its table, protocol, socket-switch entry and /proc file.
#include <net/inet_common.h>
#include <net/ip.h>
#include <net/udp.h>
#include <ulvek/slab.h>
#include <ulvek/errno.h>
#include <ulvek/printk.h>

namespace {

int udplite_rcv(skbuff* skb) { return __udp4_lib_rcv(skb, &udplite_table, IPPROTO_UDPLITE); }
void udplite_err(skbuff* skb, u32 info) { __udp4_lib_err(skb, info, &udplite_table); }

int udplite_sk_init(struct sock* sk) {
    udp_sk(sk)->lite_flags = UDPLITE_BIT;
    return 0;
}

const ip_proto_handler udplite_protocol = {
    .early_demux = nullptr,
    .handler = udplite_rcv,
    .err_handler = udplite_err,
    .flags = INET_PROTO_NOPOLICY | INET_PROTO_NETNS_OK,
};

inet_socktype udplite4_protosw = {
    .list = {},
    .type = SOCK_DGRAM,
    .protocol = IPPROTO_UDPLITE,
    .prot = &udplite_prot,
    .ops = &inet_dgram_ops,
    .flags = INET_PROTOSW_PERMANENT,
};

}  // namespace

// No rehash: a connect that changes the local address leaves the socket
// in its old secondary slot, as UDP-Lite always did. Datagrams taken from
// the backlog run the whole per-socket test again.
proto udplite_prot = {
    .close = udp_lib_close,
    .connect = ip4_datagram_connect,
    .disconnect = udp_disconnect,
    .accept = nullptr,
    .ioctl = udp_ioctl,
    .init = udplite_sk_init,
    .destroy = udp_destroy_sock,
    .shutdown = nullptr,
    .setsockopt = udp_setsockopt,
    .getsockopt = udp_getsockopt,
    .sendmsg = udp_sendmsg,
    .recvmsg = udp_recvmsg,
    .sendpage = udp_sendpage,
    .bind = nullptr,
    .backlog_rcv = udp_queue_rcv_skb,
    .release_cb = nullptr,
    .hash = udp_lib_hash,
    .unhash = udp_lib_unhash,
    .rehash = nullptr,
    .get_port = udp_v4_get_port,
    .obj_size = sizeof(udp_sock),
    .slab_flags = SLAB_RCU_FREE,
    .clear_sk = sk_prot_clear_portaddr_nulls,
    .name = "UDP-Lite",
};

// A failure leaves IPv4 without UDP-Lite (or without its /proc file),
// never without the rest.
void udplite4_register() {
    udp_table_init(&udplite_table, "UDP-Lite");
    if (proto_register(&udplite_prot, 1)) {
        pr_crit("UDPLite: %s: Cannot add UDP-Lite protocol\n", __func__);
        return;
    }
    if (inet_add_protocol(&udplite_protocol, IPPROTO_UDPLITE) < 0) {
        proto_unregister(&udplite_prot);
        pr_crit("UDPLite: %s: Cannot add UDP-Lite protocol\n", __func__);
        return;
    }
    inet_register_protosw(&udplite4_protosw);
    if (udplite4_proc_init()) pr_err("UDPLite: %s: Cannot register /proc!\n", __func__);
}
