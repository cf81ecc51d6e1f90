// Socket diagnostics for inet sockets: requests of families 2 and 10 (and
// the legacy TCP/DCCP types) are handed to the handler of their transport
// protocol, which walks its connection tables; one reply record per
// listener, pending request, connection and time-wait sock that passes
// the request's states, ports and filter program.
#include <net/inet_common.h>
#include <net/inet6_hashtables.h>
#include <net/inet_connection_sock.h>
#include <net/inet_diag.h>
#include <net/net_namespace.h>
#include <net/sock_diag.h>
#include <net/tcp.h>
#include <net/tcp_cong.h>
#include <uapi/ulvek/in.h>
#include <uapi/ulvek/in6.h>
#include <ulvek/bug.h>
#include <ulvek/byteorder.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/init.h>
#include <ulvek/jiffies.h>
#include <ulvek/kmod.h>
#include <ulvek/mutex.h>
#include <ulvek/slab.h>
#include <ulvek/export.h>

namespace {

constexpr u8 PROTO_DCCP = 33;  // the legacy DCCP type's protocol; no handler here
constexpr u32 TCPF_SYN_RECV = 1u << TCP_SYN_RECV;
constexpr u32 TCPF_LISTEN = 1u << TCP_LISTEN;

constinit DEFINE_MUTEX(inet_diag_table_mutex);  // guards: inet_diag_table and each handler call
const diag_proto_handler** inet_diag_table;      // one slot per IP protocol number

// Returns the protocol's handler (loading its module once if the slot is
// empty) or ENOENT; the table mutex is held on return either way.
const diag_proto_handler* inet_diag_lock_handler(int proto) {
    if (!inet_diag_table[proto]) ignore_result(request_module("net-pf-%d-proto-%d-type-%d-%d", 16, 4, 2, proto));
    mutex_lock(&inet_diag_table_mutex);
    if (!inet_diag_table[proto]) return ERR_PTR<const diag_proto_handler>(-ENOENT);
    return inet_diag_table[proto];
}

void inet_diag_unlock_handler() { mutex_unlock(&inet_diag_table_mutex); }

bool wants(const diag_request* r, int attr) { return r->ext & (1u << (attr - 1)); }

u32 ms_until(unsigned long when) {
    long d = static_cast<long>(when - jiffies);
    return d > 0 ? jiffies_to_msecs(static_cast<unsigned long>(d)) : 0;
}

// The sockid of a sock whose record shares the sock's address fields.
void fill_sockid(struct sock* sk, diag_sockid* id) {
    *id = {};
    id->sport = htons(sk->sk_num);
    id->dport = sk->sk_dport;
    if (sk->sk_family == AF_INET6) {
        memcpy(id->src, sk->sk_v6_rcv_saddr, 16);
        memcpy(id->dst, sk->sk_v6_daddr, 16);
    } else {
        id->src[0] = sk->sk_rcv_saddr;
        id->dst[0] = sk->sk_daddr;
    }
    id->ifindex = static_cast<u32>(sk->sk_bound_dev_if);
    sock_diag_save_cookie(sk, id->cookie);
}

void entry_of(struct sock* sk, diag_bc_entry* e) {
    e->family = sk->sk_family;
    if (sk->sk_family == AF_INET6) {
        e->saddr = reinterpret_cast<const u32*>(sk->sk_v6_rcv_saddr);
        e->daddr = reinterpret_cast<const u32*>(sk->sk_v6_daddr);
    } else {
        e->saddr = &sk->sk_rcv_saddr;
        e->daddr = &sk->sk_daddr;
    }
    e->sport = sk->sk_num;
    e->dport = ntohs(sk->sk_dport);
    e->userlocks = sk->sk_state == TCP_TIME_WAIT ? 0 : sk->sk_userlocks;
}

bool bc_accepts(const nlattr* bc, diag_bc_entry* e) { return !bc || inet_diag_bc_run(nla_data(bc), nla_len(bc), e); }

nlmsghdr* put_reply(skbuff* skb, u32 portid, u32 seq, const nlmsghdr* unlh, u16 flags) {
    return nlmsg_put(skb, portid, seq, unlh->nlmsg_type, sizeof(diag_reply), flags);
}

// A time-wait sock: its addresses, the time left and nothing else.
int inet_twsk_diag_fill(struct sock* sk, skbuff* skb, u32 portid, u32 seq, u16 flags, const nlmsghdr* unlh) {
    nlmsghdr* nlh = put_reply(skb, portid, seq, unlh, flags);
    if (!nlh) return -EMSGSIZE;
    auto* r = static_cast<diag_reply*>(nlmsg_data(nlh));
    *r = {};
    const inet_timewait_sock* tw = inet_twsk(sk);
    r->family = static_cast<u8>(sk->sk_family);
    r->state = tw->final_state;
    r->timer = DIAG_TIMER_TIMEWAIT;
    fill_sockid(sk, &r->id);
    r->expires = ms_until(tw->death_stamp);
    nlmsg_end(skb, nlh);
    return 0;
}

// A listener's pending connection (no sock of its own, so no cookie).
int inet_diag_fill_req(skbuff* skb, struct sock* sk, const request_sock* req, u32 portid, u32 seq,
                       const nlmsghdr* unlh) {
    nlmsghdr* nlh = put_reply(skb, portid, seq, unlh, NLM_F_MULTI);
    if (!nlh) return -EMSGSIZE;
    auto* r = static_cast<diag_reply*>(nlmsg_data(nlh));
    *r = {};
    r->family = static_cast<u8>(sk->sk_family);
    r->state = TCP_SYN_RECV;
    r->timer = DIAG_TIMER_RETRANS;
    r->retrans = req->req_retrans;
    r->id.sport = htons(sk->sk_num);
    r->id.dport = req->ir_rmt_port;
    r->id.src[0] = req->ir_loc_addr;
    r->id.dst[0] = req->ir_rmt_addr;
    r->id.ifindex = static_cast<u32>(sk->sk_bound_dev_if);
    r->expires = ms_until(req->req_expires);
    r->uid = sock_i_uid(sk);
    nlmsg_end(skb, nlh);
    return 0;
}

int sk_diag_dump(struct sock* sk, skbuff* skb, netlink_callback* cb, const diag_request* r, const nlattr* bc) {
    if (!inet_diag_bc_sk(bc, sk)) return 0;
    return inet_sk_diag_fill(sk, inet_csk(sk), skb, r, NETLINK_CB(cb->skb)->portid, cb->nlh->nlmsg_seq,
                             NLM_F_MULTI, cb->nlh);
}

int twsk_diag_dump(struct sock* sk, skbuff* skb, netlink_callback* cb, const nlattr* bc) {
    diag_bc_entry e;
    entry_of(sk, &e);
    if (!bc_accepts(bc, &e)) return 0;
    return inet_twsk_diag_fill(sk, skb, NETLINK_CB(cb->skb)->portid, cb->nlh->nlmsg_seq, NLM_F_MULTI, cb->nlh);
}

// The listener's SYN table (a single chain) from the saved request on;
// args[3] (chain + 1) and args[4] (request number) hold the place of a
// record that did not fit.
int dump_reqs(skbuff* skb, struct sock* sk, netlink_callback* cb, const diag_request* r, const nlattr* bc) {
    inet_connection_sock* icsk = inet_csk(sk);
    int err = 0;
    const u32 s_chain = cb->args[3] ? static_cast<u32>(cb->args[3] - 1) : 0;
    long s_req = cb->args[3] ? cb->args[4] : 0;
    read_lock_bh(&icsk->accept_queue.syn_lock);
    const listen_table* lt = icsk->accept_queue.listen_table;
    for (u32 chain = s_chain; lt && chain < lt->table_size && err >= 0; chain++, s_req = 0) {
        long n = 0;
        for (request_sock* req = lt->syn_table[chain]; req; req = req->req_next, n++) {
            if (n < s_req) continue;
            if (r->id.dport && r->id.dport != req->ir_rmt_port) continue;
            if (bc) {
                diag_bc_entry e = {static_cast<u16>(sk->sk_family), &req->ir_loc_addr, &req->ir_rmt_addr, sk->sk_num,
                                   ntohs(req->ir_rmt_port), sk->sk_userlocks};
                if (!bc_accepts(bc, &e)) continue;
            }
            err = inet_diag_fill_req(skb, sk, req, NETLINK_CB(cb->skb)->portid, cb->nlh->nlmsg_seq, cb->nlh);
            if (err < 0) {
                cb->args[3] = static_cast<long>(chain) + 1;
                cb->args[4] = n;
                break;
            }
        }
    }
    read_unlock_bh(&icsk->accept_queue.syn_lock);
    return err;
}

const nlattr* request_bytecode(const nlmsghdr* nlh, int hdrlen) {
    int len = nlmsg_attrlen(nlh, hdrlen);
    return len > 0 ? nla_find(nlmsg_attrdata(nlh, hdrlen), len, DIAG_REQ_BYTECODE) : nullptr;
}

int __inet_diag_dump(skbuff* skb, netlink_callback* cb, const diag_request* r, const nlattr* bc) {
    const diag_proto_handler* h = inet_diag_lock_handler(r->protocol);
    int err = 0;
    if (IS_ERR(h))
        err = static_cast<int>(PTR_ERR(h));
    else
        h->dump(skb, cb, r, bc);
    inet_diag_unlock_handler();
    return err ? err : static_cast<int>(skb->len);
}

int inet_diag_dump(skbuff* skb, netlink_callback* cb) {
    return __inet_diag_dump(skb, cb, static_cast<const diag_request*>(nlmsg_data(cb->nlh)),
                            request_bytecode(cb->nlh, sizeof(diag_request)));
}

void convert_legacy(const nlmsghdr* nlh, diag_request* r) {
    const auto* old = static_cast<const diag_legacy_request*>(nlmsg_data(nlh));
    *r = {};
    r->family = old->family;
    r->protocol = nlh->nlmsg_type == DIAG_MSG_LEGACY_TCP ? IPPROTO_TCP : PROTO_DCCP;
    r->ext = old->ext;
    r->states = old->states;
    r->id = old->id;
}

int inet_diag_dump_compat(skbuff* skb, netlink_callback* cb) {
    diag_request r;
    convert_legacy(cb->nlh, &r);
    return __inet_diag_dump(skb, cb, &r, request_bytecode(cb->nlh, sizeof(diag_legacy_request)));
}

int dump_one(skbuff* in_skb, const nlmsghdr* nlh, const diag_request* r) {
    const diag_proto_handler* h = inet_diag_lock_handler(r->protocol);
    int err = IS_ERR(h) ? static_cast<int>(PTR_ERR(h)) : h->dump_one(in_skb, nlh, r);
    inet_diag_unlock_handler();
    return err;
}

// Attributes after the request record, when any, must carry a program
// that passes the audit.
int check_bytecode(const nlmsghdr* nlh, int hdrlen) {
    if (nlmsg_attrlen(nlh, hdrlen) <= 0) return 0;
    const nlattr* bc = request_bytecode(nlh, hdrlen);
    if (!bc || nla_len(bc) < static_cast<int>(sizeof(diag_bc_op))) return -EINVAL;
    return inet_diag_bc_audit(nla_data(bc), nla_len(bc));
}

int start_dump(skbuff* skb, const nlmsghdr* nlh, int hdrlen, int (*fn)(skbuff*, netlink_callback*)) {
    int err = check_bytecode(nlh, hdrlen);
    if (err) return err;
    netlink_dump_control c = {.dump = fn, .done = nullptr, .data = nullptr, .module = nullptr, .min_dump_alloc = 0};
    return netlink_dump_start(init_net.diag_nlsk, skb, nlh, &c);
}

int inet_diag_handler_dump(skbuff* skb, nlmsghdr* nlh) {
    if (nlmsg_len(nlh) < static_cast<int>(sizeof(diag_request))) return -EINVAL;
    if (nlh->nlmsg_flags & NLM_F_DUMP) return start_dump(skb, nlh, sizeof(diag_request), inet_diag_dump);
    return dump_one(skb, nlh, static_cast<const diag_request*>(nlmsg_data(nlh)));
}

int inet_diag_rcv_msg_compat(skbuff* skb, nlmsghdr* nlh) {
    if (nlh->nlmsg_type >= DIAG_MSG_LEGACY_LIMIT) return -EINVAL;
    if (nlmsg_len(nlh) < static_cast<int>(sizeof(diag_legacy_request))) return -EINVAL;
    if (nlh->nlmsg_flags & NLM_F_DUMP) return start_dump(skb, nlh, sizeof(diag_legacy_request), inet_diag_dump_compat);
    diag_request r;
    convert_legacy(nlh, &r);
    return dump_one(skb, nlh, &r);
}

const sock_diag_handler inet_diag_handler = {.family = AF_INET, .dump = inet_diag_handler_dump};
const sock_diag_handler inet6_diag_handler = {.family = AF_INET6, .dump = inet_diag_handler_dump};

}  // namespace

bool inet_diag_bc_sk(const nlattr* bc, struct sock* sk) {
    if (!bc) return true;
    diag_bc_entry e;
    entry_of(sk, &e);
    return bc_accepts(bc, &e);
}
EXPORT_SYMBOL(inet_diag_bc_sk);

int inet_sk_diag_fill(struct sock* sk, inet_connection_sock* icsk, skbuff* skb, const diag_request* r, u32 portid,
                      u32 seq, u16 nlmsg_flags, const nlmsghdr* unlh) {
    const diag_proto_handler* handler = inet_diag_table[r->protocol];
    if (!handler) return -ENOENT;
    nlmsghdr* nlh = put_reply(skb, portid, seq, unlh, nlmsg_flags);
    if (!nlh) return -EMSGSIZE;
    auto* rep = static_cast<diag_reply*>(nlmsg_data(nlh));
    *rep = {};
    rep->family = static_cast<u8>(sk->sk_family);
    rep->state = sk->sk_state;
    fill_sockid(sk, &rep->id);
    if (nla_put_u8(skb, DIAG_ATTR_SHUTDOWN, sk->sk_shutdown)) goto fail;
    if (wants(r, DIAG_ATTR_TOS) && nla_put_u8(skb, DIAG_ATTR_TOS, inet_sk(sk)->tos)) goto fail;
    if (wants(r, DIAG_ATTR_MEMINFO)) {
        diag_meminfo m = {static_cast<u32>(sk_rmem_alloc_get(sk)), static_cast<u32>(sk->sk_wmem_queued),
                          static_cast<u32>(sk->sk_forward_alloc), static_cast<u32>(sk_wmem_alloc_get(sk))};
        if (nla_put(skb, DIAG_ATTR_MEMINFO, sizeof(m), &m)) goto fail;
    }
    if (wants(r, DIAG_ATTR_SKMEMINFO) && sock_diag_put_meminfo(sk, skb, DIAG_ATTR_SKMEMINFO)) goto fail;
    rep->uid = sock_i_uid(sk);
    rep->inode = static_cast<u32>(sock_i_ino(sk));
    if (!icsk) {
        handler->get_info(sk, rep, nullptr);
        nlmsg_end(skb, nlh);
        return 0;
    }
    switch (icsk->pending_event) {
    case ICSK_TIME_RETRANS:
    case ICSK_TIME_EARLY_RETRANS:
    case ICSK_TIME_LOSS_PROBE:
        rep->timer = DIAG_TIMER_RETRANS;
        rep->retrans = icsk->retransmits;
        rep->expires = ms_until(icsk->event_time);
        break;
    case ICSK_TIME_PROBE0:
        rep->timer = DIAG_TIMER_PROBE0;
        rep->retrans = icsk->probes_out;
        rep->expires = ms_until(icsk->event_time);
        break;
    default:
        if (timer_pending(&sk->sk_timer)) {
            rep->timer = DIAG_TIMER_KEEPALIVE;
            rep->retrans = icsk->probes_out;
            rep->expires = ms_until(sk->sk_timer.expiry);
        }
        break;
    }
    {
        // Room for the information record is made sure of before the
        // handler fills it, so a short buffer costs no work.
        bool info = wants(r, DIAG_ATTR_INFO);
        if (info && skb_tailroom(skb) < NLA_ALIGN(NLA_HDRLEN + sizeof(conn_info))) goto fail;
        if (wants(r, DIAG_ATTR_CONG) && icsk->ca_ops &&
            nla_put_string(skb, DIAG_ATTR_CONG, icsk->ca_ops->name))
            goto fail;
        conn_info ci;
        handler->get_info(sk, rep, info ? &ci : nullptr);
        if (info && nla_put(skb, DIAG_ATTR_INFO, sizeof(ci), &ci)) goto fail;
        if (sk->sk_state < TCP_TIME_WAIT && icsk->ca_ops && icsk->ca_ops->get_info) {
            u64 ca_info[8];
            int attr = 0;
            unsigned size = icsk->ca_ops->get_info(sk, r->ext, &attr, ca_info);
            if (size && size <= sizeof(ca_info) && nla_put(skb, attr, static_cast<int>(size), ca_info)) goto fail;
        }
    }
    nlmsg_end(skb, nlh);
    return 0;
fail:
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}
EXPORT_SYMBOL(inet_sk_diag_fill);

void inet_diag_dump_icsk(inet_hashinfo* h, skbuff* skb, netlink_callback* cb, const diag_request* r,
                         const nlattr* bc) {
    long s_i = cb->args[1];
    long s_num = cb->args[2];
    long i = s_i;
    long num = 0;
    if (cb->args[0] == 0) {
        if (r->states & (TCPF_LISTEN | TCPF_SYN_RECV)) {
            for (i = s_i; i < static_cast<long>(INET_LHTABLE_SIZE); i++) {
                inet_listen_hashbucket* ilb = &h->listening_hash[i];
                num = 0;
                spin_lock_bh(&ilb->lock);
                for (hlist_nulls_node* p = ilb->head.first; !is_a_nulls(p); p = p->next, num++) {
                    struct sock* sk = hlist_nulls_entry(p, struct sock, sk_nulls_node);
                    if (num < s_num) continue;
                    if (r->family != AF_UNSPEC && sk->sk_family != r->family) continue;
                    if (r->id.sport && r->id.sport != htons(sk->sk_num)) continue;
                    if ((r->states & TCPF_LISTEN) && !r->id.dport && !cb->args[3] &&
                        sk_diag_dump(sk, skb, cb, r, bc) < 0) {
                        spin_unlock_bh(&ilb->lock);
                        goto done;
                    }
                    if ((r->states & TCPF_SYN_RECV) && dump_reqs(skb, sk, cb, r, bc) < 0) {
                        spin_unlock_bh(&ilb->lock);
                        goto done;
                    }
                    cb->args[3] = 0;
                    cb->args[4] = 0;
                }
                spin_unlock_bh(&ilb->lock);
                s_num = 0;
                cb->args[3] = 0;
                cb->args[4] = 0;
            }
        }
        cb->args[0] = 1;
        s_i = s_num = 0;
    }
    if (!(r->states & ~(TCPF_LISTEN | TCPF_SYN_RECV))) return;
    for (i = s_i; i <= static_cast<long>(h->established_mask); i++) {
        inet_ehash_bucket* head = &h->established_hash[i];
        num = 0;
        if (hlist_nulls_empty(&head->chain)) continue;
        if (i > s_i) s_num = 0;
        spinlock* lock = inet_ehash_lockp(h, static_cast<u32>(i));
        spin_lock_bh(lock);
        for (hlist_nulls_node* p = head->chain.first; !is_a_nulls(p); p = p->next, num++) {
            struct sock* sk = hlist_nulls_entry(p, struct sock, sk_nulls_node);
            if (num < s_num) continue;
            const int state = sk->sk_state == TCP_TIME_WAIT ? inet_twsk(sk)->final_state : sk->sk_state;
            if (!(r->states & (1u << state))) continue;
            if (r->family != AF_UNSPEC && sk->sk_family != r->family) continue;
            if (r->id.sport && r->id.sport != htons(sk->sk_num)) continue;
            if (r->id.dport && r->id.dport != sk->sk_dport) continue;
            int res = sk->sk_state == TCP_TIME_WAIT ? twsk_diag_dump(sk, skb, cb, bc) : sk_diag_dump(sk, skb, cb, r, bc);
            if (res < 0) {
                spin_unlock_bh(lock);
                goto done;
            }
        }
        spin_unlock_bh(lock);
    }
done:
    cb->args[1] = i;
    cb->args[2] = num;
}
EXPORT_SYMBOL(inet_diag_dump_icsk);

int inet_diag_dump_one_icsk(inet_hashinfo* h, skbuff* in_skb, const nlmsghdr* nlh, const diag_request* r) {
    struct sock* sk = nullptr;
    if (r->family == AF_INET) {
        sk = __inet_lookup_established(h, r->id.dst[0], r->id.dport, r->id.src[0], ntohs(r->id.sport),
                                       static_cast<int>(r->id.ifindex));
        if (!sk)
            sk = __inet_lookup_listener(h, r->id.dst[0], r->id.dport, r->id.src[0], ntohs(r->id.sport),
                                        static_cast<int>(r->id.ifindex));
    } else if (r->family == AF_INET6) {
        // The IPv6 module's connections share the table (the ports as
        // they stand in the request, network order).
        in6_addr remote, local;
        memcpy(remote.s6_addr, r->id.dst, 16);
        memcpy(local.s6_addr, r->id.src, 16);
        sk = inet6_lookup(&init_net, h, &remote, r->id.dport, &local, r->id.sport, static_cast<int>(r->id.ifindex));
    } else {
        return -EINVAL;
    }
    if (!sk) return -ENOENT;
    int err = sock_diag_check_cookie(sk, r->id.cookie);
    if (!err) {
        skbuff* rep = nlmsg_new(400, GFP_KERNEL);
        if (!rep) {
            err = -ENOMEM;
        } else {
            u32 portid = NETLINK_CB(in_skb)->portid;
            err = sk->sk_state == TCP_TIME_WAIT
                      ? inet_twsk_diag_fill(sk, rep, portid, nlh->nlmsg_seq, 0, nlh)
                      : inet_sk_diag_fill(sk, inet_csk(sk), rep, r, portid, nlh->nlmsg_seq, 0, nlh);
            if (err < 0) {
                WARN_ON(err == -EMSGSIZE);
                kfree_skb(rep);
            } else {
                err = netlink_unicast(init_net.diag_nlsk, rep, portid, MSG_DONTWAIT);
                if (err > 0) err = 0;
            }
        }
    }
    sock_gen_put(sk);
    return err;
}
EXPORT_SYMBOL(inet_diag_dump_one_icsk);

int inet_diag_register(const diag_proto_handler* h) {
    if (h->protocol > 255) return -EINVAL;
    mutex_lock(&inet_diag_table_mutex);
    int err = -EEXIST;
    if (!inet_diag_table[h->protocol]) {
        inet_diag_table[h->protocol] = h;
        err = 0;
    }
    mutex_unlock(&inet_diag_table_mutex);
    return err;
}

void inet_diag_unregister(const diag_proto_handler* h) {
    if (h->protocol > 255) return;
    mutex_lock(&inet_diag_table_mutex);
    inet_diag_table[h->protocol] = nullptr;
    mutex_unlock(&inet_diag_table_mutex);
}

namespace {

int inet_diag_init() {
    inet_diag_table = static_cast<const diag_proto_handler**>(kcalloc(256, sizeof(*inet_diag_table), GFP_KERNEL));
    if (!inet_diag_table) return -ENOMEM;
    int err = sock_diag_register(&inet_diag_handler);
    if (!err) {
        err = sock_diag_register(&inet6_diag_handler);
        if (err) sock_diag_unregister(&inet_diag_handler);
    }
    if (err) {
        kfree(inet_diag_table);
        inet_diag_table = nullptr;
        return err;
    }
    sock_diag_register_inet_compat(inet_diag_rcv_msg_compat);
    return 0;
}

}  // namespace

device_initcall(inet_diag_init);
