// The congestion-control registry: algorithms by name and key, the default
// (the list's head), the set unprivileged sockets may choose, per-socket
// assignment and change, and Reno, the built-in that is always there.
#include <net/tcp.h>
#include <net/tcp_cong.h>
#include <ulvek/cred.h>
#include <ulvek/errno.h>
#include <ulvek/init.h>
#include <ulvek/kernel.h>
#include <ulvek/kmod.h>
#include <ulvek/module.h>
#include <ulvek/printk.h>
#include <ulvek/rcupdate.h>
#include <ulvek/spinlock.h>
#include <ulvek/string.h>
#include <ulvek/export.h>

namespace {

// guards: tcp_cong_list and the flags of the algorithms on it. Readers
// take it too: the walks are short and algorithms leave the list only
// after their sockets let go of them (the module reference).
constinit spinlock tcp_cong_list_lock = SPINLOCK_UNLOCKED;
LIST_HEAD(tcp_cong_list);

inline u32 get_le32(const u8* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<u32>(p[3]) << 24; }

// lookup3 over the 16 zero-padded name bytes, seeded with the name's length.
u32 tcp_ca_key(const char name[TCP_CA_NAME_MAX]) {
    const u8* k = reinterpret_cast<const u8*>(name);
    u32 a, b, c;
    a = b = c = 0xdeadbeef + TCP_CA_NAME_MAX + static_cast<u32>(strnlen(name, TCP_CA_NAME_MAX));
    a += get_le32(k);
    b += get_le32(k + 4);
    c += get_le32(k + 8);
    jhash_mix(a, b, c);
    a += get_le32(k + 12);
    return jhash_final(a, b, c);
}

// Caller holds tcp_cong_list_lock.
tcp_cong_ops* find_locked(const char* name) {
    tcp_cong_ops* e;
    list_for_each_entry(e, &tcp_cong_list, list) {
        if (strncmp(e->name, name, TCP_CA_NAME_MAX) == 0) return e;
    }
    return nullptr;
}

tcp_cong_ops* find_key_locked(u32 key) {
    tcp_cong_ops* e;
    list_for_each_entry(e, &tcp_cong_list, list) {
        if (e->key == key) return e;
    }
    return nullptr;
}

// A name not registered yet may come as the module "tcp_NAME"; only an
// administrator makes the kernel load one.
tcp_cong_ops* find_autoload(const char* name, bool may_load) {
    tcp_cong_ops* ca = tcp_ca_find(name);
    if (!ca && may_load) {
        (void)request_module("tcp_%s", name);
        ca = tcp_ca_find(name);
    }
    return ca;
}

// Lists the names in list order, one space apart; `all` or only those
// anyone may choose.
void list_names(char* buf, size_t maxlen, bool all) {
    size_t offs = 0;
    buf[0] = '\0';
    spin_bh_guard g(&tcp_cong_list_lock);
    tcp_cong_ops* ca;
    list_for_each_entry(ca, &tcp_cong_list, list) {
        if (!all && !(ca->flags & TCP_CONG_NON_RESTRICTED)) continue;
        if (offs + 1 >= maxlen) break;
        offs += static_cast<size_t>(snprintf(buf + offs, maxlen - offs, "%s%s", offs ? " " : "", ca->name));
        if (offs >= maxlen) offs = maxlen - 1;
    }
}

// The next space-separated name of `*text` into `name`; false at the end
// or at an empty name. A name too long for any algorithm comes back cut
// to the empty string, which no algorithm has.
bool next_name(const char** text, char name[TCP_CA_NAME_MAX]) {
    const char* p = *text;
    size_t n = 0;
    while (p[n] && p[n] != ' ' && p[n] != '\n') n++;
    if (!n) return false;
    if (n < TCP_CA_NAME_MAX) {
        memcpy(name, p, n);
        name[n] = '\0';
    } else {
        name[0] = '\0';
    }
    *text = p[n] ? p + n + 1 : p + n;
    return true;
}

}  // namespace

tcp_cong_ops tcp_reno = {
    .list = {nullptr, nullptr},
    .key = 0,
    .flags = TCP_CONG_NON_RESTRICTED,
    .init = nullptr,
    .release = nullptr,
    .recalc_ssthresh = tcp_reno_ssthresh,
    .cong_avoid = tcp_reno_cong_avoid,
    .set_state = nullptr,
    .cwnd_event = nullptr,
    .in_ack_event = nullptr,
    .undo_cwnd = nullptr,
    .pkts_acked = nullptr,
    .get_info = nullptr,
    .name = "reno",
    .owner = nullptr,
};

extern "C" int tcp_register_congestion_control(tcp_cong_ops* ca) {
    if (!ca->recalc_ssthresh || !ca->cong_avoid) {
        pr_err("TCP: %s does not implement required ops\n", ca->name);
        return -EINVAL;
    }
    ca->key = tcp_ca_key(ca->name);
    spin_bh_guard g(&tcp_cong_list_lock);
    if (!ca->key || find_key_locked(ca->key)) {
        pr_notice("TCP: %s already registered or non-unique key\n", ca->name);
        return -EEXIST;
    }
    list_add_tail(&ca->list, &tcp_cong_list);
    g.unlock();
    pr_info("TCP: %s registered\n", ca->name);
    return 0;
}
EXPORT_SYMBOL(tcp_register_congestion_control);

void tcp_unregister_congestion_control(tcp_cong_ops* ca) {
    {
        spin_bh_guard g(&tcp_cong_list_lock);
        list_del(&ca->list);
    }
    synchronize_rcu();
}
EXPORT_SYMBOL(tcp_unregister_congestion_control);

tcp_cong_ops* tcp_ca_find(const char* name) {
    spin_bh_guard g(&tcp_cong_list_lock);
    return find_locked(name);
}

tcp_cong_ops* tcp_ca_find_key(u32 key) {
    spin_bh_guard g(&tcp_cong_list_lock);
    return find_key_locked(key);
}

u32 tcp_ca_get_key_by_name(const char* name) {
    tcp_cong_ops* ca = find_autoload(name, capable(CAP_NET_ADMIN));
    return ca ? ca->key : 0;
}

char* tcp_ca_get_name_by_key(u32 key, char* buffer) {
    tcp_cong_ops* ca = tcp_ca_find_key(key);
    if (!ca) return nullptr;
    memcpy(buffer, ca->name, TCP_CA_NAME_MAX);  // no terminator when the name fills it
    return buffer;
}

int tcp_set_default_congestion_control(const char* name) {
    tcp_cong_ops* ca = find_autoload(name, capable(CAP_NET_ADMIN));
    if (!ca) return -ENOENT;
    spin_bh_guard g(&tcp_cong_list_lock);
    if (find_locked(name) != ca) return -ENOENT;  // it went while we looked
    ca->flags |= TCP_CONG_NON_RESTRICTED;  // the default is always allowed
    list_move(&ca->list, &tcp_cong_list);
    return 0;
}

void tcp_get_default_congestion_control(char* name) {
    spin_bh_guard g(&tcp_cong_list_lock);
    const tcp_cong_ops* ca = list_first_entry(&tcp_cong_list, tcp_cong_ops, list);
    memcpy(name, ca->name, TCP_CA_NAME_MAX);
}

void tcp_get_available_congestion_control(char* buf, size_t maxlen) { list_names(buf, maxlen, true); }

void tcp_get_allowed_congestion_control(char* buf, size_t maxlen) { list_names(buf, maxlen, false); }

int tcp_set_allowed_congestion_control(const char* val) {
    spin_bh_guard g(&tcp_cong_list_lock);
    // Every name must be known before anything changes.
    char name[TCP_CA_NAME_MAX];
    for (const char* p = val; next_name(&p, name);) {
        if (!find_locked(name)) return -ENOENT;
    }
    tcp_cong_ops* ca;
    list_for_each_entry(ca, &tcp_cong_list, list) ca->flags &= ~TCP_CONG_NON_RESTRICTED;
    for (const char* p = val; next_name(&p, name);) find_locked(name)->flags |= TCP_CONG_NON_RESTRICTED;
    return 0;
}

void tcp_assign_congestion_control(struct sock* sk) {
    inet_connection_sock* icsk = inet_csk(sk);
    const tcp_cong_ops* chosen = &tcp_reno;
    {
        spin_bh_guard g(&tcp_cong_list_lock);
        tcp_cong_ops* ca;
        list_for_each_entry(ca, &tcp_cong_list, list) {
            if (try_module_get(ca->owner)) {
                chosen = ca;
                break;
            }
        }
    }
    icsk->ca_ops = chosen;
    if (chosen->get_info) memset(icsk->ca_priv, 0, sizeof(icsk->ca_priv));
}

void tcp_copy_congestion_control(struct sock* child, const struct sock* parent) {
    const tcp_cong_ops* ca = inet_csk(parent)->ca_ops;
    if (!ca || ca == inet_csk(child)->ca_ops || !try_module_get(ca->owner)) return;
    tcp_cleanup_congestion_control(child);
    inet_csk(child)->ca_ops = ca;
    memset(inet_csk(child)->ca_priv, 0, sizeof(inet_csk(child)->ca_priv));
}

void tcp_init_congestion_control(struct sock* sk) {
    const tcp_cong_ops* ca = inet_csk(sk)->ca_ops;
    if (ca && ca->init) ca->init(sk);
}

void tcp_ca_dst_init(struct sock* sk, const dst* d) {
    inet_connection_sock* icsk = inet_csk(sk);
    const u32 key = d ? dst_metric_raw(d, RTAX_CC_ALGO) : 0;
    tcp_cong_ops* ca = key ? tcp_ca_find_key(key) : nullptr;
    if (ca && ca != icsk->ca_ops && try_module_get(ca->owner)) {
        tcp_cleanup_congestion_control(sk);
        icsk->ca_ops = ca;
        memset(icsk->ca_priv, 0, sizeof(icsk->ca_priv));
    }
    // A route that names one and locks it keeps it from TCP_CONGESTION.
    icsk->icsk_ca_dst_locked = ca && icsk->ca_ops == ca && dst_metric_locked(d, RTAX_CC_ALGO);
}

bool tcp_ca_needs_ecn(const struct sock* sk) {
    const tcp_cong_ops* ca = inet_csk(sk)->ca_ops;
    return ca && (ca->flags & TCP_CONG_NEEDS_ECN);
}

void tcp_cleanup_congestion_control(struct sock* sk) {
    inet_connection_sock* icsk = inet_csk(sk);
    const tcp_cong_ops* ca = icsk->ca_ops;
    if (!ca || ca == &tcp_reno) return;
    if (ca->release) ca->release(sk);
    module_put(ca->owner);
    // Built-in Reno needs no reference: a late caller finds an algorithm.
    icsk->ca_ops = &tcp_reno;
}

int tcp_set_congestion_control(struct sock* sk, const char* name) {
    inet_connection_sock* icsk = inet_csk(sk);
    // The route's administrator chose it for the connection.
    if (icsk->icsk_ca_dst_locked) return -EPERM;
    bool admin = capable(CAP_NET_ADMIN);
    tcp_cong_ops* ca = find_autoload(name, admin);
    if (ca && ca == icsk->ca_ops) return 0;
    if (!ca) return -ENOENT;
    {
        spin_bh_guard g(&tcp_cong_list_lock);
        if (!(ca->flags & TCP_CONG_NON_RESTRICTED) && !admin) return -EPERM;
        if (!try_module_get(ca->owner)) return -EBUSY;
    }
    tcp_cleanup_congestion_control(sk);
    icsk->ca_ops = ca;
    memset(icsk->ca_priv, 0, sizeof(icsk->ca_priv));
    if (sk->sk_state != TCP_CLOSE && ca->init) ca->init(sk);
    return 0;
}

// ---- Shared steps and Reno ----

u32 tcp_slow_start(tcp_sock* tp, u32 acked) {
    u32 c = tp->cwnd + acked;
    if (c > tp->ssthresh) c = tp->ssthresh + 1;
    u32 used = c - tp->cwnd;
    tp->cwnd = c < tp->cwnd_clamp ? c : tp->cwnd_clamp;
    return acked - used;
}
EXPORT_SYMBOL(tcp_slow_start);

void tcp_cong_avoid_ai(tcp_sock* tp, u32 w, u32 acked) {
    if (!w) w = 1;
    if (tp->cwnd_count >= w) {
        // Credit gathered under a larger w.
        tp->cwnd_count = 0;
        tp->cwnd++;
    }
    tp->cwnd_count += acked;
    if (tp->cwnd_count >= w) {
        u32 delta = tp->cwnd_count / w;
        tp->cwnd_count -= delta * w;
        tp->cwnd += delta;
    }
    if (tp->cwnd > tp->cwnd_clamp) tp->cwnd = tp->cwnd_clamp;
}
EXPORT_SYMBOL(tcp_cong_avoid_ai);

u32 tcp_reno_ssthresh(struct sock* sk) {
    u32 half = tcp_sk(sk)->cwnd >> 1;
    return half > 2 ? half : 2;
}
EXPORT_SYMBOL(tcp_reno_ssthresh);

void tcp_reno_cong_avoid(struct sock* sk, u32, u32 acked) {
    tcp_sock* tp = tcp_sk(sk);
    if (tp->cwnd <= tp->ssthresh) {
        acked = tcp_slow_start(tp, acked);
        if (!acked) return;
    }
    tcp_cong_avoid_ai(tp, tp->cwnd, acked);
}
EXPORT_SYMBOL(tcp_reno_cong_avoid);

void tcp_cong_init() {
    if (tcp_register_congestion_control(&tcp_reno)) pr_err("TCP: reno not registered\n");
}

namespace {

// CUBIC, registered at device start-up, becomes the default late.
int tcp_congestion_default() { return tcp_set_default_congestion_control("cubic"); }

}  // namespace

late_initcall(tcp_congestion_default);
