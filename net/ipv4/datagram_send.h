// The send set-up shared by raw and echo sockets.
#pragma once

#include <net/flow.h>
#include <net/inet_sock.h>
#include <net/ip.h>

// What a raw or echo send routes with: its parameters, a private copy of
// the options, the flow and the route (the sender's until the cork takes
// it).
struct ip_dgram_send {
    ipcm_cookie ipc;
    ip_options_data opt_copy;
    ipv4_flow_key fl;
    ip_route_entry* rt;
};

// The socket's send settings, then the call's control messages; the options
// are the call's or a copy of the socket's, and a source route is routed to
// its first hop. An ICMP sender names the message's type and code, which
// IPsec selectors see. On success the caller owns out->rt.
[[nodiscard]] int ip_dgram_prepare(struct sock* sk, msghdr* m, u32 daddr, u8 proto, u8 flow_flags,
                                   ip_dgram_send* out, u8 icmp_type = 0, u8 icmp_code = 0);

// The transmit stamps the socket asks for, on any kind of send.
static inline void ip_dgram_tx_flags(const struct sock* sk, u8* tx_flags) {
    __sock_tx_timestamp(sk, tx_flags);
    if (sock_flag(sk, SOCK_WIFI_STATUS)) *tx_flags |= SKBTX_WIFI_STATUS;
}
