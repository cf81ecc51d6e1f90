// SYN cookies: when a listener's SYN table is full, the SYN-ACK's initial
// sequence number carries a keyed hash of the connection, a minute counter
// and the MSS class (and its timestamp the other options), so that no state
// is kept until the final ACK proves the peer saw it.
#include <net/net_namespace.h>
#include <net/tcp.h>
#include <ulvek/cryptohash.h>
#include <ulvek/math64.h>
#include <ulvek/random.h>
#include <ulvek/spinlock.h>
#include <ulvek/string.h>

namespace {

constexpr u16 msstab[] = {536, 1300, 1440, 1460};
constexpr u32 COOKIE_BITS = 24;
constexpr u32 COOKIE_MASK = (1u << COOKIE_BITS) - 1;
constexpr u32 COOKIE_MAX_AGE = 2;  // minutes: the one it was made in and the next
constexpr u32 TSBITS = 6;
constexpr u32 TSMASK = (1u << TSBITS) - 1;
constexpr u32 TS_OPT_WSCALE_NONE = 0xf;
constexpr u32 TS_OPT_SACK = 0x10;
constexpr u32 TS_OPT_ECN = 0x20;
constexpr unsigned long COOKIE_ACK_WINDOW = 3 * HZ;  // after the last cookie sent

constexpr int SECRET_WORDS = 17;
u32 syncookie_secret[2][SECRET_WORDS];
bool secrets_ready;
constinit spinlock secret_lock = SPINLOCK_UNLOCKED;

// The secrets come from the generator at first use, never from the image.
void cookie_secrets_init() {
    if (__atomic_load_n(&secrets_ready, __ATOMIC_ACQUIRE)) return;
    spin_bh_guard g(&secret_lock);
    if (secrets_ready) return;
    get_random_bytes(syncookie_secret, sizeof(syncookie_secret));
    __atomic_store_n(&secrets_ready, true, __ATOMIC_RELEASE);
}

u32 cookie_hash(u32 saddr, u32 daddr, u16 sport, u16 dport, u32 count, int c) {
    cookie_secrets_init();
    u32 block[16];
    u32 digest[SHA_DIGEST_WORDS];
    u32 workspace[SHA_WORKSPACE_WORDS];
    block[0] = saddr;
    block[1] = daddr;
    block[2] = (static_cast<u32>(sport) << 16) + dport;
    block[3] = count;
    memcpy(block + 4, syncookie_secret[c], 12 * sizeof(u32));
    memcpy(digest, syncookie_secret[c] + 12, sizeof(digest));
    sha_transform(digest, reinterpret_cast<const char*>(block), workspace);
    u32 h = digest[1];
    // Nothing derived from the secret stays on the stack.
    memzero_explicit(block, sizeof(block));
    memzero_explicit(workspace, sizeof(workspace));
    memzero_explicit(digest, sizeof(digest));
    return h;
}

u32 tcp_cookie_time() { return static_cast<u32>(div_u64(jiffies_64, 60 * HZ)); }

}  // namespace

u32 __cookie_v4_init_sequence(const iphdr* iph, const tcphdr* th, u16* mssp) {
    u32 idx = 0;
    while (idx + 1 < sizeof(msstab) / sizeof(msstab[0]) && *mssp >= msstab[idx + 1]) idx++;
    *mssp = msstab[idx];
    u32 count = tcp_cookie_time();
    return cookie_hash(iph->saddr, iph->daddr, th->source, th->dest, 0, 0) + ntohl(th->seq) + (count << COOKIE_BITS) +
           ((cookie_hash(iph->saddr, iph->daddr, th->source, th->dest, count, 1) + idx) & COOKIE_MASK);
}

u32 cookie_v4_init_sequence(struct sock* sk, const skbuff* skb, u16* mssp) {
    tcp_sk(sk)->peer_opts.ts_recent_sec = static_cast<u32>(jiffies);  // the listener's last overflow
    NET_INC_STATS(NET_MIB_SYNCOOKIESSENT);
    return __cookie_v4_init_sequence(ip_hdr(skb), tcp_hdr(skb), mssp);
}

int __cookie_v4_check(const iphdr* iph, const tcphdr* th, u32 cookie) {
    u32 seq = ntohl(th->seq) - 1;
    u32 count = tcp_cookie_time();
    u32 v = cookie - cookie_hash(iph->saddr, iph->daddr, th->source, th->dest, 0, 0) - seq;
    u32 diff = (count - (v >> COOKIE_BITS)) & 0xff;
    if (diff >= COOKIE_MAX_AGE) return 0;
    u32 data = (v - cookie_hash(iph->saddr, iph->daddr, th->source, th->dest, count - diff, 1)) & COOKIE_MASK;
    return data < sizeof(msstab) / sizeof(msstab[0]) ? msstab[data] : 0;
}

u32 cookie_init_timestamp(const request_sock* req) {
    u32 now = tcp_time_stamp();
    u32 options = req->req_wscale_on ? req->peer_wscale : TS_OPT_WSCALE_NONE;
    if (req->req_sack_on) options |= TS_OPT_SACK;
    if (req->req_ecn_on) options |= TS_OPT_ECN;
    u32 ts = (now & ~TSMASK) | options;
    // Never ahead of the clock: the peer's PAWS would see it run backwards.
    if (after(ts, now)) ts = (((ts >> TSBITS) - 1) << TSBITS) | options;
    return ts;
}

bool cookie_timestamp_decode(tcp_options_received* opt) {
    if (!opt->saw_ts) {
        // The peer runs without options: none can be recovered.
        opt->ts_on = 0;
        opt->wscale_on = 0;
        opt->sack_mode = 0;
        opt->send_wscale = 0;
        return true;
    }
    if (!sysctl_tcp_timestamps) return false;
    u32 options = opt->last_tsecr & TSMASK;
    opt->ts_on = 1;
    opt->sack_mode = (options & TS_OPT_SACK) ? TCP_SACK_ON : 0;
    if (opt->sack_mode && !sysctl_tcp_sack) return false;
    if ((options & TS_OPT_WSCALE_NONE) == TS_OPT_WSCALE_NONE) {
        opt->wscale_on = 0;
        return true;
    }
    // A shift beyond the largest is no cookie of ours.
    if ((options & 0xf) > TCP_MAX_WSCALE) return false;
    opt->wscale_on = 1;
    opt->send_wscale = options & 0xf;
    return sysctl_tcp_window_scaling != 0;
}

bool cookie_ecn_ok(const tcp_options_received* opt, const dst* d) {
    if (!opt->saw_ts || !(opt->last_tsecr & TS_OPT_ECN)) return false;
    return init_net.ipv4.sysctl_tcp_ecn || dst_feature(d, RTAX_FEATURE_ECN);
}

struct sock* cookie_v4_check(struct sock* sk, skbuff* skb) {
    const tcp_seg_cb* tcb = TCP_SKB_CB(skb);
    if (!sysctl_tcp_syncookies || (tcb->hdr_flags & (TCPHDR_ACK | TCPHDR_RST | TCPHDR_SYN)) != TCPHDR_ACK) return sk;
    u32 last = tcp_sk(sk)->peer_opts.ts_recent_sec;
    if (!last || time_after(static_cast<u32>(jiffies), last + COOKIE_ACK_WINDOW)) return sk;
    const iphdr* iph = ip_hdr(skb);
    const tcphdr* th = tcp_hdr(skb);
    u32 cookie = ntohl(th->ack_seq) - 1;
    int mss = __cookie_v4_check(iph, th, cookie);
    if (!mss) {
        NET_INC_STATS(NET_MIB_SYNCOOKIESFAILED);
        return sk;
    }
    NET_INC_STATS(NET_MIB_SYNCOOKIESRECV);
    tcp_options_received opt = {};
    u16 peer_mss = 0;
    tcp_parse_options(skb, &opt, &peer_mss);
    if (!cookie_timestamp_decode(&opt)) return sk;
    request_sock* req = reqsk_alloc(&tcp_request_sock_ops);
    if (!req) return nullptr;
    req->req_af_ops = &tcp_request_sock_ipv4_ops;
    req->ir_loc_addr = iph->daddr;
    req->ir_rmt_addr = iph->saddr;
    req->req_no_srccheck = inet_sk(sk)->transparent;
    req->ir_num = sk->sk_num;
    req->ir_rmt_port = th->source;
    req->ir_iif = skb->in_ifindex;
    req->peer_isn = ntohl(th->seq) - 1;
    req->req_recv_next = req->peer_isn + 1;
    req->req_ip_opts = tcp_v4_save_options(skb);
    req->own_isn = cookie;
    req->req_mss = static_cast<u16>(mss);
    req->req_mark = sk->sk_mark ? sk->sk_mark : (init_net.ipv4.sysctl_tcp_fwmark_accept ? skb->fwmark : 0);
    req->req_wscale_on = opt.wscale_on;
    req->peer_wscale = opt.send_wscale;
    req->req_sack_on = opt.sack_mode ? 1 : 0;
    req->req_ts_on = opt.ts_on;
    req->req_ts_echo = opt.saw_ts ? opt.last_tsval : 0;
    req->ts_cookie = opt.ts_on;
    // The SYN-ACK's send time comes back only in the timestamp echo.
    req->synack_stamp = opt.saw_ts ? opt.last_tsecr : 0;
    req->synack_stamp_us = 0;  // not known; such a child takes no handshake sample
    // The child's route, its flow kept as the child's own once it is made.
    ipv4_flow_key fl;
    dst* d = inet_csk_route_req(sk, &fl, req);
    if (!d) {
        reqsk_free(req);
        return nullptr;
    }
    // The window the SYN-ACK offered cannot be known: choose it again as
    // for the SYN, from the whole receive space and the route's metrics,
    // with the clamp the SYN-ACK's window scale came from.
    u32 clamp = tcp_initial_window_clamp(sk, d);
    u32 rcv_wnd = 0;
    u8 ws = 0;
    tcp_select_initial_window(tcp_full_space(sk), req->req_mss, &rcv_wnd, &clamp, req->req_wscale_on, &ws,
                              dst_metric_raw(d, RTAX_INITRWND));
    req->own_wscale = ws;
    req->req_recv_window = rcv_wnd;
    req->req_window_clamp = clamp;
    req->req_ecn_on = cookie_ecn_ok(&opt, d);
    struct sock* child = inet_csk(sk)->af_ops->syn_recv_sock(sk, skb, req, d);
    if (!child) {
        reqsk_free(req);
        return nullptr;
    }
    inet_csk_reqsk_queue_add(sk, req, child);
    inet_sk(child)->cork.fl = fl;
    return child;
}
