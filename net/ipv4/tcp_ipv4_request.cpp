// The IPv4 half of TCP's passive open: a request's addresses, route,
// initial sequence number, SYN-ACK and stray-segment ACK, and the tables
// through which the family-independent request code reaches them.
#include <net/secure_seq.h>
#include <net/inet_connection_sock.h>
#include <net/route.h>
#include <net/sch_generic.h>
#include <net/tcp.h>
#include <net/inet_common.h>
#include <uapi/ulvek/in.h>
#include <ulvek/slab.h>

namespace {

void tcp_v4_init_req(request_sock* req, const struct sock* sk, skbuff* skb) {
    req->ir_loc_addr = ip_hdr(skb)->daddr;
    req->ir_rmt_addr = ip_hdr(skb)->saddr;
    req->req_no_srccheck = inet_sk(sk)->transparent;
    req->req_ip_opts = tcp_v4_save_options(skb);
}

// With `strict`: whether the route goes to the peer itself rather than
// to the first hop of a source route.
dst* tcp_v4_route_req(struct sock* sk, ipv4_flow_key* fl, const request_sock* req, bool* strict) {
    dst* d = inet_csk_route_req(sk, fl, req);
    if (d && strict) *strict = fl->daddr == req->ir_rmt_addr;
    return d;
}

u32 tcp_v4_init_seq(const skbuff* skb) { return tcp_v4_init_sequence(skb); }

int tcp_v4_send_synack(struct sock* sk, dst* d, ipv4_flow_key* fl, request_sock* req, const fastopen_cookie* foc) {
    ipv4_flow_key own;
    if (!d && !(d = tcp_v4_route_req(sk, fl ? fl : &own, req, nullptr))) return -1;
    skbuff* skb = tcp_make_synack(sk, d, req, foc);
    if (!skb) return -1;
    __tcp_v4_send_check(skb, req->ir_loc_addr, req->ir_rmt_addr);
    const int err = ip_build_and_send_pkt(skb, sk, req->ir_loc_addr, req->ir_rmt_addr, req->req_ip_opts);
    // A congestion notice still sent it.
    return err == NET_XMIT_CN ? 0 : err;
}

void tcp_v4_reqsk_destructor(request_sock* req) { kfree(req->req_ip_opts); }

// Every SYN-ACK time-out counts as a TCP time-out.
void tcp_syn_ack_timeout(const request_sock*) { NET_INC_STATS(NET_MIB_TCPTIMEOUTS); }

}  // namespace

u32 tcp_v4_init_sequence(const skbuff* skb) {
    const iphdr* iph = ip_hdr(skb);
    const tcphdr* th = tcp_hdr(skb);
    return secure_tcp_sequence_number(iph->daddr, iph->saddr, th->dest, th->source);
}

int tcp_v4_conn_request(struct sock* sk, skbuff* skb) {
    // Nobody is to answer a SYN sent to many.
    if (skb_rtable(skb) && (skb_rtable(skb)->rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST))) {
        NET_INC_STATS(NET_MIB_LISTENDROPS);
        return 0;
    }
    return tcp_conn_request(&tcp_request_sock_ops, &tcp_request_sock_ipv4_ops, sk, skb);
}

constinit request_sock_ops tcp_request_sock_ops = {
    .family = AF_INET,
    .obj_size = sizeof(request_sock),
    .slab = nullptr,
    .slab_name = {},
    .rtx_syn_ack = tcp_rtx_synack,
    .send_ack = tcp_v4_reqsk_send_ack,
    .send_reset = tcp_v4_send_reset,
    .destructor = tcp_v4_reqsk_destructor,
    .syn_ack_timeout = tcp_syn_ack_timeout,
};

constexpr tcp_request_sock_af_ops tcp_request_sock_ipv4_ops = {
    .mss_clamp = TCP_MSS_DEFAULT,
    .init_req = tcp_v4_init_req,
    .cookie_init_seq = cookie_v4_init_sequence,
    .route_req = tcp_v4_route_req,
    .init_seq = tcp_v4_init_seq,
    .send_synack = tcp_v4_send_synack,
    .queue_hash_add = inet_csk_reqsk_queue_hash_add,
};
