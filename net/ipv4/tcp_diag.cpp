// TCP's socket-diagnostics handler: the connection tables of tcp_hashinfo
// and the queue lengths and connection information of a TCP socket.
#include <net/inet_common.h>
#include <net/inet_diag.h>
#include <net/tcp.h>
#include <ulvek/init.h>

namespace {

void tcp_diag_get_info(struct sock* sk, diag_reply* r, void* info) {
    const tcp_sock* tp = tcp_sk(sk);
    if (sk->sk_state == TCP_LISTEN) {
        r->rqueue = sk->sk_ack_backlog;
        r->wqueue = sk->sk_max_ack_backlog;
    } else {
        int rx = static_cast<int>(tp->recv_next - tp->read_seq);
        r->rqueue = rx > 0 ? static_cast<u32>(rx) : 0;
        r->wqueue = tp->queued_end_seq - tp->send_unacked;
    }
    if (info) tcp_get_info(sk, static_cast<conn_info*>(info));
}

void tcp_diag_dump(skbuff* skb, netlink_callback* cb, const diag_request* r, const nlattr* bc) {
    inet_diag_dump_icsk(&tcp_hashinfo, skb, cb, r, bc);
}

int tcp_diag_dump_one(skbuff* in_skb, const nlmsghdr* nlh, const diag_request* r) {
    return inet_diag_dump_one_icsk(&tcp_hashinfo, in_skb, nlh, r);
}

constexpr diag_proto_handler tcp_diag_handler = {
    .dump = tcp_diag_dump,
    .dump_one = tcp_diag_dump_one,
    .get_info = tcp_diag_get_info,
    .protocol = IPPROTO_TCP,
};

int tcp_diag_init() { return inet_diag_register(&tcp_diag_handler); }

}  // namespace

// Links after inet_diag.cpp, whose start-up at this level makes the table.
device_initcall(tcp_diag_init);
