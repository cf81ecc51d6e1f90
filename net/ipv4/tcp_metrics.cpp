// The TCP metrics cache: what closed connections learned about a peer
// (RTT and its variance, ssthresh, cwnd, reordering), keyed by the local
// and the peer address, seeds new connections to that peer; user space
// reads and clears it through the generic-netlink family "tcp_metrics".
#include <net/genetlink.h>
#include <net/inet_timewait_sock.h>
#include <net/ip_fib.h>
#include <net/net_namespace.h>
#include <net/route.h>
#include <net/tcp.h>
#include <net/tcp_metrics.h>
#include <uapi/ulvek/in.h>
#include <uapi/ulvek/in6.h>
#include <ulvek/errno.h>
#include <ulvek/init.h>
#include <ulvek/jiffies.h>
#include <ulvek/kstrtox.h>
#include <ulvek/mm.h>
#include <ulvek/panic.h>
#include <ulvek/rcupdate.h>
#include <ulvek/seqlock.h>
#include <ulvek/slab.h>
#include <ulvek/spinlock.h>
#include <ulvek/string.h>
#include <ulvek/timekeeping.h>
#include <ulvek/vmalloc.h>

namespace {

// Metrics of an entry, by index; the route's metric numbers and the
// netlink attribute numbers beside them.
enum : int { TCP_METRIC_RTT, TCP_METRIC_RTTVAR, TCP_METRIC_SSTHRESH, TCP_METRIC_CWND, TCP_METRIC_REORDERING, TCP_METRIC_MAX };
constexpr int route_metric[TCP_METRIC_MAX] = {4, 5, 6, 7, 9};  // RTT, RTTVAR, SSTHRESH, CWND, REORDERING

constexpr unsigned long TCP_METRICS_TIMEOUT = 60 * 60 * HZ;  // an entry older than this is refilled from its route
constexpr int TCP_METRICS_RECLAIM_DEPTH = 5;

struct tcpm_entry {
    tcpm_entry* next;
    tcpm_addr local_addr;
    tcpm_addr peer_addr;
    unsigned long stamp;
    u32 tw_tsval;
    u32 tw_ts_stamp;
    u32 lock_bits;
    u32 values[TCP_METRIC_MAX];
    // Fast Open, under fastopen_seqlock: the peer's MSS and cookie, our
    // SYNs to it lost in a row and when the last was.
    u16 fo_mss;
    u16 fo_syn_losses;
    unsigned long fo_last_loss;
    fastopen_cookie fo_cookie;
    rcu_callback rcu;
};

struct tcpm_bucket {
    tcpm_entry* chain;
};

unsigned tcpmhash_entries;             // the boot option; 0: sized to memory
tcpm_bucket* tcp_metrics_hash;         // 2^log buckets
unsigned tcp_metrics_hash_log;
constinit DEFINE_SPINLOCK(tcp_metrics_lock);  // guards: insertion, reuse and removal of entries
constinit seqlock fastopen_seqlock = SEQLOCK_UNLOCKED;  // guards: the entries' fo_* fields

tcpm_entry* const TCPM_RECLAIM = reinterpret_cast<tcpm_entry*>(1);

bool addr_eq(const tcpm_addr& a, const tcpm_addr& b) {
    if (a.family != b.family) return false;
    return a.family == AF_INET ? a.addr[0] == b.addr[0] : memcmp(a.addr, b.addr, 16) == 0;
}

unsigned tcpm_hash(const tcpm_addr& peer) {
    u32 h = peer.addr[0];
    if (peer.family != AF_INET) h ^= peer.addr[1] ^ peer.addr[2] ^ peer.addr[3];
    return (h * 0x9E370001u) >> (32 - tcp_metrics_hash_log);
}

bool tcp_metric_locked(const tcpm_entry* m, int idx) { return m->lock_bits & (1u << idx); }

// Fills an entry from its route: the values the route fixes, and which of
// them it locks.
void tcpm_suck_dst(tcpm_entry* m, const dst* d, bool fastopen_clear) {
    m->stamp = jiffies;
    u32 locks = d ? dst_metric_raw(d, RTAX_LOCK) : 0;
    m->lock_bits = 0;
    for (int i = 0; i < TCP_METRIC_MAX; i++) {
        if (locks & (1u << route_metric[i])) m->lock_bits |= 1u << i;
        u32 v = d ? dst_metric_raw(d, route_metric[i]) : 0;
        m->values[i] = i <= TCP_METRIC_RTTVAR ? v * 1000 : v;
    }
    m->tw_tsval = 0;
    m->tw_ts_stamp = 0;
    if (fastopen_clear) {
        m->fo_mss = 0;
        m->fo_syn_losses = 0;
        m->fo_last_loss = 0;
        m->fo_cookie.len = 0;
    }
}

// The entry of (local, peer) in its bucket; null, or TCPM_RECLAIM when the
// chain is long enough that a new entry should reuse its oldest.
tcpm_entry* __tcp_get_metrics(const tcpm_addr& local, const tcpm_addr& peer, unsigned hash) {
    int depth = 0;
    for (tcpm_entry* m = rcu_dereference(tcp_metrics_hash[hash].chain); m; m = rcu_dereference(m->next)) {
        if (addr_eq(m->peer_addr, peer) && addr_eq(m->local_addr, local)) return m;
        depth++;
    }
    return depth > TCP_METRICS_RECLAIM_DEPTH ? TCPM_RECLAIM : nullptr;
}

void tcpm_check_stamp(tcpm_entry* m, const dst* d) {
    if (m && time_after(jiffies, m->stamp + TCP_METRICS_TIMEOUT)) tcpm_suck_dst(m, d, false);
}

tcpm_entry* tcpm_new(const dst* d, const tcpm_addr& local, const tcpm_addr& peer, unsigned hash) {
    spin_bh_guard guard(&tcp_metrics_lock);
    tcpm_entry* m = __tcp_get_metrics(local, peer, hash);
    if (m && m != TCPM_RECLAIM) {
        tcpm_check_stamp(m, d);
        return m;
    }
    bool reclaim = m == TCPM_RECLAIM;
    if (reclaim) {
        m = tcp_metrics_hash[hash].chain;
        for (tcpm_entry* o = m->next; o; o = o->next)
            if (time_before(o->stamp, m->stamp)) m = o;
    } else {
        m = static_cast<tcpm_entry*>(kmalloc(sizeof(*m), GFP_ATOMIC));
        if (!m) return nullptr;
    }
    m->local_addr = local;
    m->peer_addr = peer;
    tcpm_suck_dst(m, d, true);
    if (!reclaim) {
        m->next = tcp_metrics_hash[hash].chain;
        rcu_assign_pointer(tcp_metrics_hash[hash].chain, m);
    }
    return m;
}

tcpm_addr v4_addr(u32 a) {
    tcpm_addr r = {};
    r.addr[0] = a;
    r.family = AF_INET;
    return r;
}

// The connection's entry (made when `create` and none exists); null
// when there is none to be had. Caller holds the RCU read lock.
tcpm_entry* tcp_get_metrics(struct sock* sk, const dst* d, bool create) {
    if (sk->sk_family != AF_INET) return nullptr;
    tcpm_addr local = v4_addr(sk->sk_rcv_saddr);
    tcpm_addr peer = v4_addr(sk->sk_daddr);
    unsigned hash = tcpm_hash(peer);
    tcpm_entry* m = __tcp_get_metrics(local, peer, hash);
    if (m == TCPM_RECLAIM) m = nullptr;
    if (!m && create) return tcpm_new(d, local, peer, hash);
    tcpm_check_stamp(m, d);
    return m;
}

// The entry of a connection request's addresses, without making one.
// Caller holds the RCU read lock.
tcpm_entry* tcp_get_metrics_req(const request_sock* req, const dst* d) {
    const tcpm_addr peer = v4_addr(req->ir_rmt_addr);
    tcpm_entry* m = __tcp_get_metrics(v4_addr(req->ir_loc_addr), peer, tcpm_hash(peer));
    if (m == TCPM_RECLAIM) return nullptr;
    tcpm_check_stamp(m, d);
    return m;
}

void tcpm_free_rcu(rcu_callback* head) { kfree(container_of(head, tcpm_entry, rcu)); }

}  // namespace

int tcp_metrics_set_hash_entries(const char* str) {
    unsigned long v;
    if (!str || kstrtoul(str, 0, &v)) return 0;
    tcpmhash_entries = static_cast<unsigned>(v);
    return 1;
}

namespace {

int set_tcpmhash_entries(char* str) { return tcp_metrics_set_hash_entries(str); }
__setup("tcpmhash_entries=", set_tcpmhash_entries);

}  // namespace

unsigned tcp_metrics_hash_log_for(unsigned entries, unsigned long ram_pages) {
    if (!entries) entries = ram_pages >= 128 * 1024 ? 16 * 1024 : 8 * 1024;
    // One bucket would shift the hash by 32 bits: two at least.
    if (entries < 2) entries = 2;
    unsigned log = 0;
    while ((1u << log) < entries && log < 31) log++;
    return log;
}

namespace {

// The last timestamp of a connection going into TIME-WAIT and when it
// came (seconds of uptime) replace the entry's unless a newer one is there.
void tcpm_store_stamp(tcpm_entry* m, u32 ts_echo, u32 ts_sec) {
    // The entry keeps wall-clock seconds; the socket, seconds of uptime.
    const u32 now = static_cast<u32>(get_seconds());
    const u32 stamp = now - (tcp_seconds() - ts_sec);
    if (static_cast<s32>(m->tw_tsval - ts_echo) <= 0 ||
        (now - m->tw_ts_stamp > TCP_PAWS_MSL && static_cast<s32>(m->tw_ts_stamp - stamp) <= 0)) {
        m->tw_ts_stamp = stamp;
        m->tw_tsval = ts_echo;
    }
}

}  // namespace

namespace {

// A connection that lived on a host route showed its peer reachable: the
// route's neighbour is confirmed with its next packet.
void tcp_metrics_confirm_route(dst* d) {
    if (d && (d->flags & DST_HOST)) d->pending_confirm = 1;
}

}  // namespace

bool tcp_remember_stamp(struct sock* sk) {
    const dst* d = static_cast<const dst*>(sk->sk_dst_cache);
    if (!d || !tcp_metrics_hash) return false;
    const tcp_options_received& o = tcp_sk(sk)->peer_opts;
    rcu_read_lock();
    tcpm_entry* m = tcp_get_metrics(sk, d, true);
    if (m) tcpm_store_stamp(m, o.ts_echo_value, o.ts_recent_sec);
    rcu_read_unlock();
    return m != nullptr;
}

bool tcp_tw_remember_stamp(inet_timewait_sock* tw) {
    if (!tcp_metrics_hash) return false;
    const tcpm_addr peer = v4_addr(tw->sk_daddr);
    rcu_read_lock();
    tcpm_entry* m = __tcp_get_metrics(v4_addr(tw->sk_rcv_saddr), peer, tcpm_hash(peer));
    if (m == TCPM_RECLAIM) m = nullptr;
    if (m) tcpm_store_stamp(m, tw->tw_ts_echo, tw->tw_ts_sec);
    rcu_read_unlock();
    return m != nullptr;
}

bool tcp_peer_is_proven(const request_sock* req, const dst* d, bool paws_check) {
    if (!d || !tcp_metrics_hash) return false;
    rcu_read_lock();
    const tcpm_entry* m = tcp_get_metrics_req(req, d);
    bool proven;
    if (paws_check) {
        const bool recent = m && m->tw_ts_stamp && static_cast<u32>(get_seconds()) - m->tw_ts_stamp < TCP_PAWS_MSL;
        proven = !recent || (req->req_ts_on && static_cast<s32>(m->tw_tsval - req->req_ts_echo) <= 1);
    } else {
        proven = m && m->values[TCP_METRIC_RTT] && m->tw_ts_stamp;
    }
    rcu_read_unlock();
    return proven;
}

void tcp_fetch_timewait_stamp(struct sock* sk, const dst* d) {
    if (!d || !tcp_metrics_hash) return;
    rcu_read_lock();
    if (const tcpm_entry* m = tcp_get_metrics(sk, d, true)) {
        // The entry keeps wall-clock seconds; the socket, seconds of uptime.
        const u32 age = static_cast<u32>(get_seconds()) - m->tw_ts_stamp;
        if (m->tw_ts_stamp && age <= TCP_PAWS_MSL) {
            tcp_options_received& o = tcp_sk(sk)->peer_opts;
            o.ts_recent_sec = tcp_seconds() - age;
            o.ts_echo_value = m->tw_tsval;
        }
    }
    rcu_read_unlock();
}

void tcp_update_metrics(struct sock* sk) {
    tcp_sock* tp = tcp_sk(sk);
    dst* d = static_cast<dst*>(sk->sk_dst_cache);
    if (sysctl_tcp_no_metrics_save || !d || !tcp_metrics_hash) return;
    tcp_metrics_confirm_route(d);
    rcu_read_lock();
    if (inet_csk(sk)->backoff || !tp->srtt_us8) {
        // A connection that timed out leaves no RTT for the next one.
        tcpm_entry* m = tcp_get_metrics(sk, d, false);
        if (m && !tcp_metric_locked(m, TCP_METRIC_RTT)) m->values[TCP_METRIC_RTT] = 0;
        rcu_read_unlock();
        return;
    }
    tcpm_entry* m = tcp_get_metrics(sk, d, true);
    if (!m) {
        rcu_read_unlock();
        return;
    }
    u32* v = m->values;
    s32 delta = static_cast<s32>(v[TCP_METRIC_RTT] - tp->srtt_us8);
    // A longer round trip is taken at once, a shorter one an eighth.
    if (!tcp_metric_locked(m, TCP_METRIC_RTT))
        v[TCP_METRIC_RTT] = delta <= 0 ? tp->srtt_us8 : v[TCP_METRIC_RTT] - delta / 8;
    if (!tcp_metric_locked(m, TCP_METRIC_RTTVAR)) {
        u32 half = static_cast<u32>(delta < 0 ? -delta : delta) / 2;
        u32 dev = half > tp->rtt_dev_us4 ? half : tp->rtt_dev_us4;
        u32 var = v[TCP_METRIC_RTTVAR];
        v[TCP_METRIC_RTTVAR] = dev >= var ? dev : var - (var - dev) / 4;
    }
    u32 ssthresh = v[TCP_METRIC_SSTHRESH];
    bool ss_locked = tcp_metric_locked(m, TCP_METRIC_SSTHRESH);
    bool cwnd_locked = tcp_metric_locked(m, TCP_METRIC_CWND);
    if (tp->ssthresh >= TCP_INFINITE_SSTHRESH) {
        // Still in the first slow start: the window reached is no ceiling.
        if (!ss_locked && ssthresh && ssthresh < tp->cwnd / 2) v[TCP_METRIC_SSTHRESH] = tp->cwnd / 2;
        if (!cwnd_locked && tp->cwnd > v[TCP_METRIC_CWND]) v[TCP_METRIC_CWND] = tp->cwnd;
    } else if (tp->cwnd > tp->ssthresh && inet_csk(sk)->ca_state == TCP_CA_OPEN) {
        if (!ss_locked) v[TCP_METRIC_SSTHRESH] = tp->cwnd / 2 > tp->ssthresh ? tp->cwnd / 2 : tp->ssthresh;
        if (!cwnd_locked) v[TCP_METRIC_CWND] = (v[TCP_METRIC_CWND] + tp->cwnd) / 2;
    } else {
        if (!cwnd_locked) v[TCP_METRIC_CWND] = (v[TCP_METRIC_CWND] + tp->ssthresh) / 2;
        if (!ss_locked && ssthresh && ssthresh < tp->ssthresh) v[TCP_METRIC_SSTHRESH] = tp->ssthresh;
        if (!tcp_metric_locked(m, TCP_METRIC_REORDERING) && tp->reorder_metric > v[TCP_METRIC_REORDERING] &&
            tp->reorder_metric != static_cast<u32>(sysctl_tcp_reordering))
            v[TCP_METRIC_REORDERING] = tp->reorder_metric;
    }
    m->stamp = jiffies;
    rcu_read_unlock();
}

void tcp_init_metrics(struct sock* sk) {
    tcp_sock* tp = tcp_sk(sk);
    dst* d = static_cast<dst*>(sk->sk_dst_cache);
    u32 crtt = 0;
    tcp_metrics_confirm_route(d);
    rcu_read_lock();
    tcpm_entry* m = d && tcp_metrics_hash ? tcp_get_metrics(sk, d, true) : nullptr;
    if (m) {
        if (tcp_metric_locked(m, TCP_METRIC_CWND)) tp->cwnd_clamp = m->values[TCP_METRIC_CWND];
        u32 ss = m->values[TCP_METRIC_SSTHRESH];
        tp->ssthresh = ss ? (ss < tp->cwnd_clamp ? ss : tp->cwnd_clamp) : TCP_INFINITE_SSTHRESH;
        u32 reord = m->values[TCP_METRIC_REORDERING];
        if (reord && reord != tp->reorder_metric) {
            tcp_disable_fack(tp);
            tp->early_retrans_on = 0;
            tp->reorder_metric = reord;
        }
        crtt = m->values[TCP_METRIC_RTT];
    }
    rcu_read_unlock();
    if (crtt > tp->srtt_us8) {
        // The cached round trip is longer than the handshake's: start
        // from it, so the first segments are not sent again too early.
        u32 rtt = crtt / (8 * 1000);
        const u32 rto_min = tcp_rto_min_us(sk) / 1000;  // the route's locked floor, or 200 ms
        u32 twice = 2 * rtt;
        inet_csk(sk)->rto = static_cast<u32>(msecs_to_jiffies(rtt + (twice > rto_min ? twice : rto_min)));
    } else if (!tp->srtt_us8 && tp->retrans_total) {
        // The handshake was resent and gave no sample: a timeout of
        // 3 s, not the 1 s that already proved too short.
        tp->rtt_dev_us4 = 3000000;
        inet_csk(sk)->rto = 3 * HZ;
    }
    tp->cwnd = tp->retrans_total > 1 ? 1 : tcp_init_cwnd(tp, d);
    if (tp->cwnd > tp->cwnd_clamp) tp->cwnd = tp->cwnd_clamp;
    tp->cwnd_stamp = tcp_time_stamp();
}

void tcp_fastopen_cache_get(struct sock* sk, u16* mss, fastopen_cookie* cookie, int* syn_loss,
                            unsigned long* last_syn_loss) {
    // Without an entry the caller's cookie stays as it was.
    *syn_loss = 0;
    *last_syn_loss = 0;
    if (!tcp_metrics_hash) return;
    rcu_read_lock();
    if (tcpm_entry* m = tcp_get_metrics(sk, static_cast<dst*>(sk->sk_dst_cache), false)) {
        unsigned seq;
        do {
            seq = read_seqbegin(&fastopen_seqlock);
            if (m->fo_mss) *mss = m->fo_mss;
            *cookie = m->fo_cookie;
            *syn_loss = m->fo_syn_losses;
            *last_syn_loss = *syn_loss ? m->fo_last_loss : 0;
        } while (read_seqretry(&fastopen_seqlock, seq));
    }
    rcu_read_unlock();
}

void tcp_fastopen_cache_set(struct sock* sk, u16 mss, const fastopen_cookie* cookie, bool syn_lost) {
    dst* d = static_cast<dst*>(sk->sk_dst_cache);
    if (!d || !tcp_metrics_hash) return;
    rcu_read_lock();
    if (tcpm_entry* m = tcp_get_metrics(sk, d, true)) {
        local_bh_disable();
        write_seqlock(&fastopen_seqlock);
        if (mss) m->fo_mss = mss;
        if (cookie && cookie->len > 0) m->fo_cookie = *cookie;
        if (syn_lost) {
            m->fo_syn_losses = static_cast<u16>((m->fo_syn_losses + 1) % 1024);
            m->fo_last_loss = jiffies;
        } else {
            m->fo_syn_losses = 0;
        }
        write_sequnlock(&fastopen_seqlock);
        local_bh_enable();
    }
    rcu_read_unlock();
}

// ---- The generic-netlink family ----

namespace {

enum : int {
    TCP_METRICS_ATTR_UNSPEC,
    TCP_METRICS_ATTR_ADDR_IPV4,
    TCP_METRICS_ATTR_ADDR_IPV6,
    TCP_METRICS_ATTR_AGE,
    TCP_METRICS_ATTR_TW_TSVAL,
    TCP_METRICS_ATTR_TW_TS_STAMP,
    TCP_METRICS_ATTR_VALS,
    TCP_METRICS_ATTR_FOPEN_MSS,
    TCP_METRICS_ATTR_FOPEN_SYN_DROPS,
    TCP_METRICS_ATTR_FOPEN_SYN_DROP_TS,
    TCP_METRICS_ATTR_FOPEN_COOKIE,
    TCP_METRICS_ATTR_SADDR_IPV4,
    TCP_METRICS_ATTR_SADDR_IPV6,
    TCP_METRICS_ATTR_MAX = TCP_METRICS_ATTR_SADDR_IPV6,
};
enum : u8 { TCP_METRICS_CMD_GET = 1, TCP_METRICS_CMD_DEL = 2 };
enum : int { TCP_METRIC_ATTR_RTT = 1, TCP_METRIC_ATTR_RTTVAR = 2, TCP_METRIC_ATTR_SSTHRESH, TCP_METRIC_ATTR_CWND,
             TCP_METRIC_ATTR_REORDERING, TCP_METRIC_ATTR_RTT_US, TCP_METRIC_ATTR_RTTVAR_US };

}  // namespace

genl_family tcp_metrics_nl_family;

namespace {

const nla_policy tcp_metrics_nl_policy[TCP_METRICS_ATTR_MAX + 1] = {
    {}, {NLA_U32, 0}, {NLA_BINARY, 16}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {},
};

int tcp_metrics_fill_info(skbuff* msg, const tcpm_entry* m) {
    if (m->peer_addr.family == AF_INET) {
        if (nla_put(msg, TCP_METRICS_ATTR_ADDR_IPV4, 4, &m->peer_addr.addr[0]) ||
            nla_put(msg, TCP_METRICS_ATTR_SADDR_IPV4, 4, &m->local_addr.addr[0]))
            return -EMSGSIZE;
    } else if (m->peer_addr.family == AF_INET6) {
        if (nla_put(msg, TCP_METRICS_ATTR_ADDR_IPV6, 16, m->peer_addr.addr) ||
            nla_put(msg, TCP_METRICS_ATTR_SADDR_IPV6, 16, m->local_addr.addr))
            return -EMSGSIZE;
    } else {
        return -EAFNOSUPPORT;
    }
    if (nla_put_u64(msg, TCP_METRICS_ATTR_AGE, jiffies_to_msecs(jiffies - m->stamp))) return -EMSGSIZE;
    if (m->tw_ts_stamp) {
        if (nla_put_s32(msg, TCP_METRICS_ATTR_TW_TS_STAMP, static_cast<s32>(get_seconds() - m->tw_ts_stamp)) ||
            nla_put_u32(msg, TCP_METRICS_ATTR_TW_TSVAL, m->tw_tsval))
            return -EMSGSIZE;
    }
    // A nest without the nested flag in its type, as the family's users
    // parse it.
    auto* nest = reinterpret_cast<nlattr*>(msg->tail);
    if (nla_put(msg, TCP_METRICS_ATTR_VALS, 0, nullptr)) return -EMSGSIZE;
    int n = 0;
    for (int i = 0; i < TCP_METRIC_MAX; i++) {
        u32 v = m->values[i];
        if (!v) continue;
        int err;
        if (i == TCP_METRIC_RTT || i == TCP_METRIC_RTTVAR) {
            u32 ms = v / 1000 ? v / 1000 : 1;
            err = nla_put_u32(msg, i == TCP_METRIC_RTT ? TCP_METRIC_ATTR_RTT_US : TCP_METRIC_ATTR_RTTVAR_US, v) ||
                  nla_put_u32(msg, i == TCP_METRIC_RTT ? TCP_METRIC_ATTR_RTT : TCP_METRIC_ATTR_RTTVAR, ms);
        } else {
            err = nla_put_u32(msg, i + 1, v);
        }
        if (err) return -EMSGSIZE;
        n++;
    }
    if (n)
        nla_nest_end(msg, nest);
    else
        nla_nest_cancel(msg, nest);
    u16 mss, losses;
    unsigned long last;
    fastopen_cookie cookie;
    unsigned seq;
    do {
        seq = read_seqbegin(&fastopen_seqlock);
        mss = m->fo_mss;
        losses = m->fo_syn_losses;
        last = m->fo_last_loss;
        cookie = m->fo_cookie;
    } while (read_seqretry(&fastopen_seqlock, seq));
    if (mss && nla_put_u16(msg, TCP_METRICS_ATTR_FOPEN_MSS, mss)) return -EMSGSIZE;
    if (losses && (nla_put_u16(msg, TCP_METRICS_ATTR_FOPEN_SYN_DROPS, losses) ||
                   nla_put_u64(msg, TCP_METRICS_ATTR_FOPEN_SYN_DROP_TS, jiffies_to_msecs(jiffies - last))))
        return -EMSGSIZE;
    if (cookie.len > 0 && nla_put(msg, TCP_METRICS_ATTR_FOPEN_COOKIE, cookie.len, cookie.val)) return -EMSGSIZE;
    return 0;
}

int tcp_metrics_dump_info(skbuff* skb, netlink_callback* cb, const tcpm_entry* m) {
    void* hdr = genlmsg_put(skb, NETLINK_CB(cb->skb)->portid, cb->nlh->nlmsg_seq, &tcp_metrics_nl_family, NLM_F_MULTI,
                            TCP_METRICS_CMD_GET);
    if (!hdr) return -EMSGSIZE;
    auto* nlh = reinterpret_cast<nlmsghdr*>(static_cast<u8*>(hdr) - GENL_HDRLEN - NLMSG_HDRLEN);
    if (tcp_metrics_fill_info(skb, m) < 0) {
        nlmsg_cancel(skb, nlh);
        return -EMSGSIZE;
    }
    nlmsg_end(skb, nlh);
    return 0;
}

int tcp_metrics_nl_dump(skbuff* skb, netlink_callback* cb) {
    unsigned max_rows = 1u << tcp_metrics_hash_log;
    unsigned row = static_cast<unsigned>(cb->args[0]);
    long s_col = cb->args[1], col = 0;
    for (; row < max_rows; row++, s_col = 0) {
        rcu_read_lock();
        col = 0;
        for (tcpm_entry* m = rcu_dereference(tcp_metrics_hash[row].chain); m; m = rcu_dereference(m->next), col++) {
            if (col < s_col) continue;
            if (tcp_metrics_dump_info(skb, cb, m) < 0) {
                rcu_read_unlock();
                goto done;
            }
        }
        rcu_read_unlock();
    }
done:
    cb->args[0] = row;
    cb->args[1] = col;
    return static_cast<int>(skb->len);
}

// The address of attribute `v4` (4 bytes) or `v6` (16 bytes). -EAFNOSUPPORT
// when neither is present (or, for `optional`, 0 with `*present` false);
// -EINVAL for a value of the wrong length.
int parse_nl_addr(genl_info* info, tcpm_addr* addr, int v4, int v6, bool optional, bool* present) {
    *present = false;
    if (nlattr* a = info->attrs[v4]) {
        // The local address has no length in the policy: only 4 bytes are
        // an IPv4 address.
        if (nla_len(a) != 4) return -EINVAL;
        *addr = v4_addr(nla_get_u32(a));
        *present = true;
        return 0;
    }
    if (nlattr* a = info->attrs[v6]) {
        if (nla_len(a) != 16) return -EINVAL;
        *addr = {};
        memcpy(addr->addr, nla_data(a), 16);
        addr->family = AF_INET6;
        *present = true;
        return 0;
    }
    return optional ? 0 : -EAFNOSUPPORT;
}

int parse_nl_addrs(genl_info* info, tcpm_addr* peer, tcpm_addr* local, bool* has_local) {
    bool has_peer;
    int err = parse_nl_addr(info, peer, TCP_METRICS_ATTR_ADDR_IPV4, TCP_METRICS_ATTR_ADDR_IPV6, false, &has_peer);
    if (err) return err;
    return parse_nl_addr(info, local, TCP_METRICS_ATTR_SADDR_IPV4, TCP_METRICS_ATTR_SADDR_IPV6, true, has_local);
}

bool entry_matches(const tcpm_entry* m, const tcpm_addr& peer, const tcpm_addr& local, bool has_local) {
    return addr_eq(m->peer_addr, peer) && (!has_local || addr_eq(m->local_addr, local));
}

int tcp_metrics_nl_cmd_get(skbuff*, genl_info* info) {
    tcpm_addr peer, local;
    bool has_local;
    int err = parse_nl_addrs(info, &peer, &local, &has_local);
    if (err < 0) return err;
    skbuff* msg = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
    if (!msg) return -ENOMEM;
    void* reply = genlmsg_put(msg, info->snd_portid, info->snd_seq, &tcp_metrics_nl_family, 0, info->genlhdr->cmd);
    if (!reply) {
        kfree_skb(msg);
        return -EMSGSIZE;
    }
    auto* nlh = reinterpret_cast<nlmsghdr*>(static_cast<u8*>(reply) - GENL_HDRLEN - NLMSG_HDRLEN);
    err = -ESRCH;
    rcu_read_lock();
    for (tcpm_entry* m = rcu_dereference(tcp_metrics_hash[tcpm_hash(peer)].chain); m; m = rcu_dereference(m->next)) {
        if (entry_matches(m, peer, local, has_local)) {
            err = tcp_metrics_fill_info(msg, m);
            break;
        }
    }
    rcu_read_unlock();
    if (err < 0) {
        kfree_skb(msg);
        return err;
    }
    nlmsg_end(msg, nlh);
    err = netlink_unicast(info->dst_sk, msg, info->snd_portid, MSG_DONTWAIT);
    return err > 0 ? 0 : err;
}

// Unlinks the entries of `bucket` that `keep` says no to; they are freed
// after a grace period. The number unlinked.
template <typename F>
int tcp_metrics_unlink(tcpm_bucket* bucket, F drop) {
    int n = 0;
    spin_bh_guard guard(&tcp_metrics_lock);
    for (tcpm_entry** pp = &bucket->chain; *pp;) {
        tcpm_entry* m = *pp;
        if (!drop(m)) {
            pp = &m->next;
            continue;
        }
        rcu_assign_pointer(*pp, m->next);
        call_rcu(&m->rcu, tcpm_free_rcu);
        n++;
    }
    return n;
}

int tcp_metrics_nl_cmd_del(skbuff*, genl_info* info) {
    tcpm_addr peer, local;
    bool has_local;
    int err = parse_nl_addrs(info, &peer, &local, &has_local);
    if (err == -EAFNOSUPPORT) {
        // No peer: everything goes.
        tcp_metrics_flush_all();
        return 0;
    }
    if (err < 0) return err;
    int n = tcp_metrics_unlink(&tcp_metrics_hash[tcpm_hash(peer)],
                               [&](const tcpm_entry* m) { return entry_matches(m, peer, local, has_local); });
    return n ? 0 : -ESRCH;
}

}  // namespace

void tcp_metrics_flush_all() {
    for (unsigned row = 0; row < (1u << tcp_metrics_hash_log); row++)
        tcp_metrics_unlink(&tcp_metrics_hash[row], [](const tcpm_entry*) { return true; });
}

namespace {

const genl_ops tcp_metrics_nl_ops[] = {
    {tcp_metrics_nl_policy, tcp_metrics_nl_cmd_get, tcp_metrics_nl_dump, nullptr, TCP_METRICS_CMD_GET, 0, 0},
    {tcp_metrics_nl_policy, tcp_metrics_nl_cmd_del, nullptr, nullptr, TCP_METRICS_CMD_DEL, 0, GENL_ADMIN_PERM},
};

}  // namespace

namespace {

int tcp_net_metrics_init(net*) {
    tcp_metrics_hash_log = tcp_metrics_hash_log_for(tcpmhash_entries, totalram_pages);
    const size_t size = sizeof(tcpm_bucket) << tcp_metrics_hash_log;
    tcp_metrics_hash = static_cast<tcpm_bucket*>(kzalloc(size, GFP_KERNEL | __GFP_NOWARN));
    if (!tcp_metrics_hash) tcp_metrics_hash = static_cast<tcpm_bucket*>(vzalloc(size));
    return tcp_metrics_hash ? 0 : -ENOMEM;
}

// The namespace is gone: nobody reads the table any more.
void tcp_net_metrics_exit(net*) {
    for (unsigned row = 0; row < (1u << tcp_metrics_hash_log); row++) {
        for (tcpm_entry* m = tcp_metrics_hash[row].chain; m;) {
            tcpm_entry* next = m->next;
            kfree(m);
            m = next;
        }
    }
    kvfree(tcp_metrics_hash);
    tcp_metrics_hash = nullptr;
}

pernet_operations tcp_net_metrics_ops = {.list = {}, .init = tcp_net_metrics_init, .exit = tcp_net_metrics_exit,
                                         .exit_batch = nullptr, .id = nullptr, .size = 0};

}  // namespace

void tcp_metrics_init() {
    if (register_pernet_subsys(&tcp_net_metrics_ops)) panic("Failed to allocate the TCP metrics hash table\n");
    genl_family* f = &tcp_metrics_nl_family;
    f->id = GENL_ID_GENERATE;
    f->hdrsize = 0;
    strlcpy(f->name, "tcp_metrics", GENL_NAMSIZ);
    f->version = 1;
    f->maxattr = TCP_METRICS_ATTR_MAX;
    f->netnsok = true;
    f->ops = tcp_metrics_nl_ops;
    f->n_ops = sizeof(tcp_metrics_nl_ops) / sizeof(tcp_metrics_nl_ops[0]);
    // Without its family the cache still serves TCP, only unseen from
    // user space: connections read the table, so it stays.
    if (const int err = __genl_register_family(f); err < 0)
        pr_err("TCP: the tcp_metrics netlink family was not registered (%d)\n", err);
}
