// The netfilter core: the hook runner's order and verdicts (on a family no
// traffic uses), queueing and reinjection through a test queue handler,
// hooks on the IPv4 paths with UDP over the loopback, hooks registered and
// removed while the other CPU sends, the logger registry with its /proc
// listing and sysctl files, socket-option ranges through a UDP socket, and
// the IPv4 helpers (writable heads, checksums, rerouting). Prints the hook
// runner's cost with 0, 1 and 3 records.
#include <net/inet_common.h>
#include <net/netfilter.h>
#include <net/netfilter_ipv4.h>
#include <net/udp.h>
#include <uapi/ulvek/in.h>
#include <ulvek/cred.h>
#include <ulvek/gfp.h>
#include <ulvek/mm.h>
#include <ulvek/kthread.h>
#include <ulvek/ktest.h>
#include <ulvek/module.h>
#include <ulvek/slab.h>
#include <ulvek/syscalls.h>

#include "packet_fixture.h"
#include "tests/kernel/cpu-pin.h"
#include "tests/kernel/instruction-count.h"
#include "tests/kernel/sysfs-files.h"

namespace {

// ---- The runner, on family 12's hook 7 ----

constexpr u8 kPf = NFPROTO_DECNET;
constexpr unsigned kHook = 7;

struct rec_state {
    char trace[32];
    unsigned len;
    unsigned verdict[3];  // what records A, B and C return
    int repeats;          // NF_REPEAT answers still to give (record A)
};
rec_state st;

unsigned record_hook(const nf_hook_record* rec, skbuff*, const net_device*, const net_device*, nf_okfn) {
    unsigned i = static_cast<unsigned>(reinterpret_cast<unsigned long>(rec->priv));
    if (st.len < sizeof(st.trace) - 1) st.trace[st.len++] = static_cast<char>('A' + i);
    st.trace[st.len] = 0;
    if (i == 0 && st.repeats > 0) {
        st.repeats--;
        return NF_REPEAT;
    }
    return st.verdict[i];
}

nf_hook_record make_record(unsigned id, int priority, u8 pf = kPf, unsigned hook = kHook) {
    return {.link = {}, .hook = record_hook, .owner = nullptr, .priv = reinterpret_cast<void*>(id), .pf = pf,
            .hooknum = hook, .priority = priority};
}

int okfn_calls;
int count_okfn(skbuff* skb) {
    okfn_calls++;
    kfree_skb(skb);
    return 0;
}

// The test queue handler keeps the last entry.
nf_queue_entry* queued;
unsigned queued_nr;
int queue_out(nf_queue_entry* e, unsigned nr) {
    queued = e;
    queued_nr = nr;
    return 0;
}
constexpr queue_handler_ops test_qh = {.outfn = queue_out};
void no_saveroute(const skbuff*, nf_queue_entry*) {}
int reroute_ret;
int test_reroute(skbuff*, const nf_queue_entry*) { return reroute_ret; }
constexpr nf_family_info test_afinfo = {.family = kPf, .checksum = nullptr, .checksum_partial = nullptr,
                                        .route = nullptr, .saveroute = no_saveroute, .reroute = test_reroute,
                                        .route_key_size = 8};

struct verdict_case {
    unsigned a, b, c;
    int repeats;
    int thresh;
    int ret;
    const char* trace;
    bool freed;  // the runner freed the packet
};

// Records run C (priority -10), then A and B (priority 0, in registration order).
constexpr verdict_case kVerdicts[] = {
    {NF_ACCEPT, NF_ACCEPT, NF_ACCEPT, 0, NF_IP_PRI_FIRST, 1, "CAB", false},
    {NF_ACCEPT, NF_DROP, NF_ACCEPT, 0, NF_IP_PRI_FIRST, -EPERM, "CAB", true},
    {NF_DROP_ERR(-EINVAL), NF_ACCEPT, NF_ACCEPT, 0, NF_IP_PRI_FIRST, -EINVAL, "CA", true},
    {NF_ACCEPT, NF_ACCEPT, NF_ACCEPT, 2, NF_IP_PRI_FIRST, 1, "CAAAB", false},
    {NF_ACCEPT, NF_ACCEPT, NF_STOP, 0, NF_IP_PRI_FIRST, 1, "C", false},
    {NF_STOLEN, NF_ACCEPT, NF_ACCEPT, 0, NF_IP_PRI_FIRST, 0, "CA", false},
    {NF_QUEUE, NF_ACCEPT, NF_ACCEPT, 0, NF_IP_PRI_FIRST, 0, "CA", true},
    {NF_QUEUE_NR(3) | NF_VERDICT_FLAG_QUEUE_BYPASS, NF_ACCEPT, NF_ACCEPT, 0, NF_IP_PRI_FIRST, 1, "CAB", false},
    {0x77, NF_ACCEPT, NF_ACCEPT, 0, NF_IP_PRI_FIRST, 0, "CA", false},
    {NF_ACCEPT, NF_ACCEPT, NF_DROP, 0, 0, 1, "AB", false},
};

void reset(unsigned a, unsigned b, unsigned c, int repeats) {
    st = {};
    st.verdict[0] = a;
    st.verdict[1] = b;
    st.verdict[2] = c;
    st.repeats = repeats;
}

}  // namespace

KTEST_SUITE(nf_hook_verdicts) {
    nf_hook_record recs[] = {make_record(0, 0), make_record(1, 0), make_record(2, -10)};
    KT_ASSERT(t, nf_register_hooks(recs, 3) == 0);
    for (const verdict_case& c : kVerdicts) {
        reset(c.a, c.b, c.c, c.repeats);
        skbuff* skb = alloc_skb(64, GFP_KERNEL);
        KT_ASSERT(t, skb);
        skb_get(skb);  // ours: shows whether the runner freed its reference
        int ret = nf_hook_slow(kPf, kHook, skb, nullptr, nullptr, count_okfn, c.thresh);
        KT_EXPECT_EQ(t, ret, c.ret);
        KT_EXPECT_STREQ(t, st.trace, c.trace);
        KT_EXPECT_EQ(t, atomic_read(&skb->ref_count), c.freed ? 1 : 2);
        kfree_skb(skb);
        if (!c.freed) kfree_skb(skb);
    }
    // A record outside the table is refused, not linked.
    nf_hook_record bad = make_record(0, 0, NFPROTO_NUMPROTO);
    KT_EXPECT_EQ(t, nf_register_hook(&bad), -EINVAL);
    nf_unregister_hooks(recs, 3);
    KT_EXPECT(t, list_empty(&nf_hooks[kPf][kHook]));
}

KTEST_SUITE(nf_queue_reinject) {
    nf_hook_record recs[] = {make_record(0, 0), make_record(1, 0), make_record(2, -10)};
    KT_ASSERT(t, nf_register_hooks(recs, 3) == 0);
    skbuff* skb = alloc_skb(64, GFP_KERNEL);
    KT_ASSERT(t, skb);
    // No handler: -ESRCH, the packet stays the caller's.
    KT_EXPECT_EQ(t, nf_queue(skb, &recs[0], kPf, kHook, nullptr, nullptr, count_okfn, 0), -ESRCH);
    nf_register_queue_handler(&test_qh);
    // A handler but no family table: -ENOENT.
    KT_EXPECT_EQ(t, nf_queue(skb, &recs[0], kPf, kHook, nullptr, nullptr, count_okfn, 0), -ENOENT);
    KT_ASSERT(t, nf_register_afinfo(&test_afinfo) == 0);

    // Queued at A with queue number 7; accepted: B runs, then the continuation.
    reset(NF_QUEUE_NR(7), NF_ACCEPT, NF_ACCEPT, 0);
    okfn_calls = 0;
    queued = nullptr;
    KT_EXPECT_EQ(t, nf_hook_slow(kPf, kHook, skb, nullptr, nullptr, count_okfn, NF_IP_PRI_FIRST), 0);
    KT_ASSERT(t, queued && queued->skb == skb);
    KT_EXPECT_EQ(t, queued_nr, 7u);
    KT_EXPECT(t, queued->elem == &recs[0] && queued->size == sizeof(nf_queue_entry) + 8);
    st.verdict[0] = NF_ACCEPT;
    nf_reinject(queued, NF_ACCEPT);
    KT_EXPECT_STREQ(t, st.trace, "CAB");
    KT_EXPECT_EQ(t, okfn_calls, 1);

    // Repeat: A decides again first (and queues again); then a drop frees it.
    skb = alloc_skb(64, GFP_KERNEL);
    KT_ASSERT(t, skb);
    reset(NF_QUEUE, NF_ACCEPT, NF_ACCEPT, 0);
    queued = nullptr;
    KT_EXPECT_EQ(t, nf_hook_slow(kPf, kHook, skb, nullptr, nullptr, count_okfn, NF_IP_PRI_FIRST), 0);
    nf_queue_entry* first = queued;
    KT_ASSERT(t, first);
    nf_reinject(first, NF_REPEAT);
    KT_EXPECT_STREQ(t, st.trace, "CAA");
    KT_ASSERT(t, queued && queued != first);
    skb_get(skb);
    nf_reinject(queued, NF_DROP);
    KT_EXPECT_EQ(t, atomic_read(&skb->ref_count), 1);
    kfree_skb(skb);
    KT_EXPECT_EQ(t, okfn_calls, 1);

    // Accepted, but the packet cannot be routed again: dropped, no hook runs.
    skb = alloc_skb(64, GFP_KERNEL);
    KT_ASSERT(t, skb);
    reset(NF_QUEUE, NF_ACCEPT, NF_ACCEPT, 0);
    queued = nullptr;
    KT_EXPECT_EQ(t, nf_hook_slow(kPf, kHook, skb, nullptr, nullptr, count_okfn, NF_IP_PRI_FIRST), 0);
    KT_ASSERT(t, queued);
    skb_get(skb);
    reroute_ret = -EHOSTUNREACH;
    nf_reinject(queued, NF_ACCEPT);
    reroute_ret = 0;
    KT_EXPECT_STREQ(t, st.trace, "CA");
    KT_EXPECT_EQ(t, atomic_read(&skb->ref_count), 1);
    KT_EXPECT_EQ(t, okfn_calls, 1);

    // B queues too, but its module is going away: the traversal goes on
    // past it to the continuation, and no module reference is left behind.
    static module going;
    atomic_set(&going.ref_count, 1);
    going.load_state = MODULE_STATE_GOING;
    recs[1].owner = &going;
    reset(NF_QUEUE, NF_QUEUE_NR(5), NF_ACCEPT, 0);
    queued = nullptr;
    KT_EXPECT_EQ(t, nf_hook_slow(kPf, kHook, skb, nullptr, nullptr, count_okfn, NF_IP_PRI_FIRST), 0);
    KT_ASSERT(t, queued);
    nf_queue_entry* at_a = queued;
    nf_reinject(at_a, NF_ACCEPT);
    KT_EXPECT_STREQ(t, st.trace, "CAB");
    KT_EXPECT(t, queued == at_a);
    KT_EXPECT_EQ(t, okfn_calls, 2);
    KT_EXPECT_EQ(t, module_refcount(&going), 0ul);
    recs[1].owner = nullptr;
    going.load_state = MODULE_STATE_LIVE;

    nf_unregister_queue_handler();
    nf_unregister_afinfo(&test_afinfo);
    nf_unregister_hooks(recs, 3);
}

namespace {

// ---- IPv4 over the loopback ----

constexpr u16 kPort = 9417;

struct ip_counts {
    int seen[5];
    unsigned verdict[5];
};
ip_counts ipc;

bool ours(const skbuff* skb) {
    const iphdr* iph = ip_hdr(skb);
    if (iph->protocol != IPPROTO_UDP) return false;
    const auto* uh = reinterpret_cast<const udphdr*>(reinterpret_cast<const u8*>(iph) + iph->ihl * 4);
    return uh->dest == htons(kPort);
}

unsigned ip_hook(const nf_hook_record* rec, skbuff* skb, const net_device*, const net_device*, nf_okfn) {
    if (!ours(skb)) return NF_ACCEPT;
    ipc.seen[rec->hooknum]++;
    return ipc.verdict[rec->hooknum];
}

nf_hook_record ip_record(unsigned hook) {
    return {.link = {}, .hook = ip_hook, .owner = nullptr, .priv = nullptr, .pf = NFPROTO_IPV4, .hooknum = hook,
            .priority = 0};
}

sockaddr_in lo_addr(u16 port) {
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(0x7f000001);
    return a;
}

int send_lo(socket* s, const char* text) {
    sockaddr_in to = lo_addr(kPort);
    msghdr m = {};
    m.msg_name = &to;
    m.msg_namelen = sizeof(to);
    kvec v = {const_cast<char*>(text), strlen(text)};
    return kernel_sendmsg(s, &m, &v, 1, v.iov_len);
}

int recv_now(socket* s) {
    char buf[64];
    msghdr m = {};
    kvec v = {buf, sizeof(buf)};
    return kernel_recvmsg(s, &m, &v, 1, sizeof(buf), MSG_DONTWAIT);
}

struct lo_pair {
    socket* rx = nullptr;
    socket* tx = nullptr;
    bool was_up = true;
    lo_pair() {
        net_device* lo = init_net.loopback_dev;
        rtnl_lock();
        was_up = lo->flags & IFF_UP;
        if (!was_up) ignore_result(dev_change_flags(lo, lo->flags | IFF_UP));
        rtnl_unlock();
        sockaddr_in a = lo_addr(kPort);
        if (sock_create_kern(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &rx) ||
            kernel_bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof(a)) ||
            sock_create_kern(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &tx))
            tx = nullptr;
    }
    ~lo_pair() {
        if (rx) sock_release(rx);
        if (tx) sock_release(tx);
        if (!was_up) {
            net_device* lo = init_net.loopback_dev;
            rtnl_lock();
            ignore_result(dev_change_flags(lo, lo->flags & ~IFF_UP));
            rtnl_unlock();
        }
    }
    bool ok() const { return rx && tx; }
};

}  // namespace

KTEST_SUITE(nf_ipv4_paths) {
    lo_pair p;
    KT_ASSERT(t, p.ok());
    nf_hook_record recs[] = {ip_record(NF_INET_PRE_ROUTING), ip_record(NF_INET_LOCAL_IN),
                             ip_record(NF_INET_LOCAL_OUT), ip_record(NF_INET_POST_ROUTING)};
    KT_ASSERT(t, nf_register_hooks(recs, 4) == 0);
    ipc = {};
    for (unsigned& v : ipc.verdict) v = NF_ACCEPT;
    // Out through local output and post-routing, in through pre-routing and local input.
    KT_EXPECT_EQ(t, send_lo(p.tx, "hello"), 5);
    KT_EXPECT_EQ(t, recv_now(p.rx), 5);
    const int once[5] = {1, 1, 0, 1, 1};
    for (int h = 0; h < 5; h++) KT_EXPECT_EQ(t, ipc.seen[h], once[h]);
    // Dropped at local output: the sender hears EPERM.
    ipc = {};
    for (unsigned& v : ipc.verdict) v = NF_ACCEPT;
    ipc.verdict[NF_INET_LOCAL_OUT] = NF_DROP;
    KT_EXPECT_EQ(t, send_lo(p.tx, "x"), -EPERM);
    KT_EXPECT_EQ(t, ipc.seen[NF_INET_POST_ROUTING], 0);
    // With an error of its own.
    ipc.verdict[NF_INET_LOCAL_OUT] = NF_DROP_ERR(-ENETUNREACH);
    KT_EXPECT_EQ(t, send_lo(p.tx, "x"), -ENETUNREACH);
    // Dropped at local input: sent, never delivered.
    ipc.verdict[NF_INET_LOCAL_OUT] = NF_ACCEPT;
    ipc.verdict[NF_INET_LOCAL_IN] = NF_DROP;
    KT_EXPECT_EQ(t, send_lo(p.tx, "y"), 1);
    KT_EXPECT_EQ(t, ipc.seen[NF_INET_LOCAL_IN], 1);
    KT_EXPECT_EQ(t, recv_now(p.rx), -EAGAIN);
    // A queue verdict with nobody queueing drops it at pre-routing.
    ipc.verdict[NF_INET_LOCAL_IN] = NF_ACCEPT;
    ipc.verdict[NF_INET_PRE_ROUTING] = NF_QUEUE;
    KT_EXPECT_EQ(t, send_lo(p.tx, "z"), 1);
    KT_EXPECT_EQ(t, recv_now(p.rx), -EAGAIN);
    nf_unregister_hooks(recs, 4);
    KT_EXPECT_EQ(t, send_lo(p.tx, "again"), 5);
    KT_EXPECT_EQ(t, recv_now(p.rx), 5);
}

namespace {

// ---- Forwarding and ARP on a capturing device ----

struct path_counts {
    int fwd, pre, post, arp_in, arp_out;
    unsigned fwd_verdict, arp_in_verdict, arp_out_verdict;
};
path_counts pc;

bool to_remote(const skbuff* skb) { return ip_hdr(skb)->daddr == htonl(0xC6336609); }

unsigned path_hook(const nf_hook_record* rec, skbuff* skb, const net_device* in, const net_device* out, nf_okfn) {
    if (rec->pf == NFPROTO_ARP) {
        if (rec->hooknum == NF_ARP_IN) {
            pc.arp_in += in != nullptr && out == nullptr;
            return pc.arp_in_verdict;
        }
        pc.arp_out += in == nullptr && out != nullptr;
        return pc.arp_out_verdict;
    }
    if (!to_remote(skb)) return NF_ACCEPT;
    switch (rec->hooknum) {
    case NF_INET_PRE_ROUTING: pc.pre++; break;
    case NF_INET_FORWARD: pc.fwd += in && out; return pc.fwd_verdict;
    case NF_INET_POST_ROUTING: pc.post++; break;
    default: break;
    }
    return NF_ACCEPT;
}

nf_hook_record path_record(u8 pf, unsigned hook) {
    return {.link = {}, .hook = path_hook, .owner = nullptr, .priv = nullptr, .pf = pf, .hooknum = hook,
            .priority = 0};
}

// An ARP request from 10.9.0.5 for the device's own address, received.
void arp_request_in(net_device* dev) {
    skbuff* req = alloc_skb(128, GFP_KERNEL);
    if (!req) return;
    skb_reserve(req, 32);
    u8* f = skb_put(req, ETH_HLEN + 28);
    const u8 peer_mac[ETH_ALEN] = {0x02, 0, 0, 0, 0x09, 5};
    const u32 spa = packet_fixture::net9(5), tpa = packet_fixture::net9(1);
    memset(f, 0xff, ETH_ALEN);
    memcpy(f + 6, peer_mac, ETH_ALEN);
    const u8 head[] = {0x08, 0x06, 0, 1, 0x08, 0, 6, 4, 0, ARPOP_REQUEST};
    memcpy(f + 12, head, sizeof(head));
    memcpy(f + 22, peer_mac, ETH_ALEN);
    memcpy(f + 28, &spa, 4);
    memset(f + 32, 0, ETH_ALEN);
    memcpy(f + 38, &tpa, 4);
    req->dev = dev;
    req->l3_proto = eth_type_trans(req, dev);
    local_bh_disable();
    ignore_result(netif_receive_skb(req));
    local_bh_enable();
}

}  // namespace

// A forwarded datagram passes pre-routing, forward (with both devices) and
// post-routing; ARP requests and replies pass ARP input and output. A drop
// at forward or ARP output keeps the frame off the wire; a drop at ARP input
// leaves the request unanswered.
KTEST_SUITE(nf_forward_arp_paths) {
    using namespace packet_fixture;
    // The forwarded datagrams come from 10.9.0.6 and leave the way they
    // came: the redirects go there, not to the peer other suites count
    // ICMP errors for.
    u32 peers[] = {net9(6), net9(254)};
    net_device* dev = up_with("nff%d", peers, 2);
    KT_ASSERT(t, dev);
    KT_ASSERT(t, add_route(be(0xC6336600), 24, net9(254), dev, true) == 0);
    rtnl_lock();
    ipv4_devconf_set(__in_dev_get_rtnl(dev), IPV4_DEVCONF_FORWARDING, 1);
    rtnl_unlock();
    int all_was = ipv4_devconf_all.data[IPV4_DEVCONF_FORWARDING - 1];
    ipv4_devconf_all.data[IPV4_DEVCONF_FORWARDING - 1] = 1;
    rt_cache_flush(&init_net);
    nf_hook_record recs[] = {path_record(NFPROTO_IPV4, NF_INET_PRE_ROUTING),
                             path_record(NFPROTO_IPV4, NF_INET_FORWARD),
                             path_record(NFPROTO_IPV4, NF_INET_POST_ROUTING), path_record(NFPROTO_ARP, NF_ARP_IN),
                             path_record(NFPROTO_ARP, NF_ARP_OUT)};
    KT_ASSERT(t, nf_register_hooks(recs, 5) == 0);
    pc = {};
    pc.fwd_verdict = pc.arp_in_verdict = pc.arp_out_verdict = NF_ACCEPT;
    auto forward_one = [&]() {
        ip_spec spec;
        spec.saddr = net9(6);
        spec.daddr = be(0xC6336609);
        spec.protocol = 17;
        drain();
        ignore_result(feed(dev, make(spec, nullptr, 32)));
        // Only the datagram counts (a redirect to its source may go first).
        bool sent = false;
        while (skbuff* out = pop()) {
            sent |= ip_hdr(out)->protocol == 17;
            kfree_skb(out);
        }
        return sent;
    };
    KT_EXPECT(t, forward_one());
    KT_EXPECT(t, pc.pre == 1 && pc.fwd == 1 && pc.post == 1);
    pc.fwd_verdict = NF_DROP;
    KT_EXPECT(t, !forward_one());
    KT_EXPECT(t, pc.pre == 2 && pc.fwd == 2 && pc.post == 1);

    // ARP: answered, then not answered, then a request that never leaves.
    drain();
    arp_request_in(dev);
    skbuff* reply = pop(ETH_P_ARP);
    KT_EXPECT(t, reply && pc.arp_in == 1 && pc.arp_out == 1);
    if (reply) kfree_skb(reply);
    pc.arp_in_verdict = NF_DROP;
    arp_request_in(dev);
    KT_EXPECT(t, !pop(ETH_P_ARP));
    KT_EXPECT(t, pc.arp_in == 2 && pc.arp_out == 1);
    pc.arp_out_verdict = NF_DROP;
    arp_send(ARPOP_REQUEST, ETH_P_ARP, net9(77), dev, net9(1), nullptr, dev->dev_addr, nullptr);
    KT_EXPECT(t, !pop(ETH_P_ARP));
    KT_EXPECT_EQ(t, pc.arp_out, 2);

    nf_unregister_hooks(recs, 5);
    ipv4_devconf_all.data[IPV4_DEVCONF_FORWARDING - 1] = all_was;
    KT_EXPECT_EQ(t, add_route(be(0xC6336600), 24, net9(254), dev, false), 0);
    down(dev);
}

extern "C" {
long sys_finit_module(int fdnum, const char* uargs, int flags);
long sys_delete_module(const char* name_user, unsigned int flags);
}

namespace {

struct module_case {
    unsigned verdict[3];  // of the hooks at priorities -100, 0 and 100
    int sent;
    bool delivered;
    unsigned trace;
};

constexpr module_case kModuleCases[] = {
    {{NF_ACCEPT, NF_ACCEPT, NF_ACCEPT}, 5, true, 123},
    {{NF_ACCEPT, NF_DROP, NF_ACCEPT}, -EPERM, false, 12},
    {{NF_QUEUE, NF_ACCEPT, NF_ACCEPT}, 5, false, 1},
    {{NF_QUEUE_NR(2) | NF_VERDICT_FLAG_QUEUE_BYPASS, NF_ACCEPT, NF_ACCEPT}, 5, true, 123},
    {{NF_STOLEN, NF_ACCEPT, NF_ACCEPT}, 5, false, 1},
    {{NF_STOP, NF_DROP, NF_DROP}, 5, true, 1},
};

}  // namespace

// Hooks a loadable module registers (tests/modules/modtest_nf.cpp) on the
// output path of UDP over the loopback, with each verdict; unloading the
// module takes them away.
KTEST_SUITE(nf_module_verdicts) {
    kernel_ds_scope ds;
    lo_pair p;
    KT_ASSERT(t, p.ok());
    long fd = sys_openat(AT_FDCWD, "/lib/modules/4.0.1/modtest_nf.ko", O_RDONLY, 0);
    KT_ASSERT(t, fd >= 0);
    long err = sys_finit_module(static_cast<int>(fd), "port=9417", 0);
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    KT_ASSERT(t, err == 0);
    auto* verdicts = static_cast<unsigned*>(__symbol_get("modtest_nf_verdicts"));
    auto* trace = static_cast<unsigned*>(__symbol_get("modtest_nf_trace"));
    KT_EXPECT(t, verdicts && trace);
    for (const module_case& c : kModuleCases) {
        if (!verdicts || !trace) break;
        memcpy(verdicts, c.verdict, sizeof(c.verdict));
        *trace = 0;
        KT_EXPECT_EQ(t, send_lo(p.tx, "hello"), c.sent);
        KT_EXPECT_EQ(t, recv_now(p.rx), c.delivered ? 5 : -EAGAIN);
        KT_EXPECT_EQ(t, *trace, c.trace);
    }
    if (verdicts) __symbol_put("modtest_nf_verdicts");
    if (trace) __symbol_put("modtest_nf_trace");
    KT_EXPECT_EQ(t, sys_delete_module("modtest_nf", O_NONBLOCK), 0);
    KT_EXPECT(t, list_empty(&nf_hooks[NFPROTO_IPV4][NF_INET_LOCAL_OUT]));
    KT_EXPECT_EQ(t, send_lo(p.tx, "hello"), 5);
    KT_EXPECT_EQ(t, recv_now(p.rx), 5);
}

namespace {

struct sender_job {
    lo_pair* p;
    volatile bool stop;
    int sent;
    int received;
    completion done;
};

// Sends and reads back on its own CPU, so the receive queue never overflows.
int sender(void* arg) {
    auto* j = static_cast<sender_job*>(arg);
    // Bounded: the registrations finish well within this many packets.
    while (!read_once(j->stop) && j->sent < 400) {
        if (send_lo(j->p->tx, "race") == 4) j->sent++;
        if (recv_now(j->p->rx) == 4) j->received++;
        if ((j->sent & 7) == 0) cond_resched();
    }
    complete(&j->done);
    return 0;
}

}  // namespace

// One CPU sends without pause while the other registers and removes
// accepting hooks on every path: no packet is lost, nothing crashes.
KTEST_SUITE(nf_hooks_change_under_traffic) {
    cpu_pin pin(0);
    lo_pair p;
    KT_ASSERT(t, p.ok());
    ipc = {};
    for (unsigned& v : ipc.verdict) v = NF_ACCEPT;
    static sender_job job;
    job = {&p, false, 0, 0, {}};
    init_completion(&job.done);
    task_struct* k = kthread_create(sender, &job, "nf-send");
    KT_ASSERT(t, !IS_ERR(k));
    kthread_bind(k, 1);
    wake_up_process(k);
    for (int round = 0; round < 4; round++) {
        nf_hook_record recs[] = {ip_record(NF_INET_PRE_ROUTING), ip_record(NF_INET_LOCAL_IN),
                                 ip_record(NF_INET_LOCAL_OUT), ip_record(NF_INET_POST_ROUTING)};
        recs[round % 4].priority = -round;
        KT_EXPECT_EQ(t, nf_register_hooks(recs, 4), 0);
        udelay(200);
        nf_unregister_hooks(recs, 4);
    }
    job.stop = true;
    wait_for_completion(&job.done);
    KT_EXPECT(t, job.sent > 0 && ipc.seen[NF_INET_LOCAL_OUT] > 0 && ipc.seen[NF_INET_LOCAL_IN] > 0);
    KT_EXPECT_EQ(t, job.received, job.sent);
    for (auto& family : nf_hooks[NFPROTO_IPV4]) KT_EXPECT(t, list_empty(&family));
}

namespace {

// ---- Logging ----

struct logged {
    int calls;
    char prefix[NF_LOG_PREFIXLEN + 8];
};
logged log_seen;

void test_logfn(net*, u8, unsigned, const skbuff*, const net_device*, const net_device*, const log_params*,
                const char* prefix) {
    log_seen.calls++;
    strlcpy(log_seen.prefix, prefix, sizeof(log_seen.prefix));
}

packet_logger test_log = {.name = "testlog", .type = NF_LOG_TYPE_LOG, .logfn = test_logfn, .me = nullptr};
packet_logger test_ulog = {.name = "ulogtest", .type = NF_LOG_TYPE_ULOG, .logfn = test_logfn, .me = nullptr};
packet_logger test_all = {.name = "everywhere", .type = NF_LOG_TYPE_LOG, .logfn = test_logfn, .me = nullptr};

struct sysctl_write_case {
    const char* text;
    long ret;
    const char* bound;  // read back after the write
};

// A name in any case, compared over its own length (so echo's newline, or
// anything else behind it, is not looked at); "NONE" exactly, so echo's
// "NONE\n" is taken for a name.
constexpr sysctl_write_case kWrites[] = {
    {"testlog\n", 8, "testlog\n"},  {"NONE\n", -ENOENT, "testlog\n"}, {"NONE", 4, "NONE\n"},
    {"TestLog", 7, "testlog\n"},     {"testlo", -ENOENT, "testlog\n"}, {"NONE", 4, "NONE\n"},
    {"testlogX\n", 9, "testlog\n"}, {"none", -ENOENT, "testlog\n"},   {"NONE", 4, "NONE\n"},
    {"ulogtest", 8, "ulogtest\n"},
};

}  // namespace

KTEST_SUITE(nf_log_registry) {
    sysfs_files proc("/ktnf_proc", "proc");
    KT_ASSERT(t, proc.mounted());
    KT_ASSERT(t, nf_log_register(NFPROTO_IPV4, &test_log) == 0);
    KT_EXPECT_EQ(t, nf_log_register(NFPROTO_IPV4, &test_log), -EEXIST);
    KT_ASSERT(t, nf_log_register(NFPROTO_IPV4, &test_ulog) == 0);
    // Family 0 stands for all: refused while family 2 has a logger of that type.
    KT_EXPECT_EQ(t, nf_log_register(NFPROTO_UNSPEC, &test_all), -EEXIST);
    KT_EXPECT_EQ(t, nf_log_register(NFPROTO_NUMPROTO, &test_all), -EINVAL);
    KT_EXPECT_EQ(t, nf_log_register(NFPROTO_ARP, &test_all), 0);

    static char text[1024];
    KT_ASSERT(t, proc.read("net/netfilter/nf_log", text, sizeof(text)) > 0);
    int lines = 0;
    for (const char* c = text; *c; c++) lines += *c == '\n';
    KT_EXPECT_EQ(t, lines, 13);
    KT_EXPECT(t, strstr(text, " 0 NONE ()\n 1 NONE ()\n 2 NONE (testlog,ulogtest)\n 3 NONE (everywhere)\n"));
    KT_EXPECT(t, strstr(text, "\n12 NONE ()\n"));

    char buf[80];
    for (const sysctl_write_case& w : kWrites) {
        KT_EXPECT_EQ(t, proc.write("sys/net/netfilter/nf_log/2", w.text), w.ret);
        KT_EXPECT(t, proc.read("sys/net/netfilter/nf_log/2", buf, sizeof(buf)) > 0);
        KT_EXPECT_STREQ(t, buf, w.bound);
    }
    // A logger of another family cannot be bound here.
    KT_EXPECT_EQ(t, proc.write("sys/net/netfilter/nf_log/2", "everywhere"), -ENOENT);
    KT_EXPECT(t, proc.read("net/netfilter/nf_log", text, sizeof(text)) > 0);
    KT_EXPECT(t, strstr(text, " 2 ulogtest (testlog,ulogtest)\n"));

    // Nobody but root writes the binding.
    {
        cred* c = prepare_creds();
        KT_ASSERT(t, c);
        c->uid = c->euid = c->fsuid = c->suid = 1000;
        c->gid = c->egid = c->fsgid = c->sgid = 1000;
        c->cap_effective = c->cap_permitted = {};
        const cred* old = override_creds(c);
        long r = proc.write("sys/net/netfilter/nf_log/2", "NONE");
        revert_creds(old);
        put_cred(c);
        KT_EXPECT_EQ(t, r, -EACCES);
    }

    // A rule without parameters logs through the binding, with its prefix.
    log_seen = {};
    nf_log_packet(&init_net, NFPROTO_IPV4, 0, nullptr, nullptr, nullptr, nullptr, "rule %d: ", 7);
    KT_EXPECT_EQ(t, log_seen.calls, 1);
    KT_EXPECT_STREQ(t, log_seen.prefix, "rule 7: ");
    // With parameters: the logger of their type; none bound for family 5: nothing.
    log_params lp = {.type = NF_LOG_TYPE_LOG, .level = 4, .logflags = 0, .group = 0, .copy_len = 0};
    nf_log_packet(&init_net, NFPROTO_IPV4, 0, nullptr, nullptr, nullptr, &lp, "%s", "p");
    nf_log_packet(&init_net, 5, 0, nullptr, nullptr, nullptr, nullptr, "none");
    KT_EXPECT_EQ(t, log_seen.calls, 2);
    // The prefix is cut at 127 characters.
    char long_prefix[200];
    memset(long_prefix, 'p', sizeof(long_prefix) - 1);
    long_prefix[sizeof(long_prefix) - 1] = 0;
    nf_log_packet(&init_net, NFPROTO_IPV4, 0, nullptr, nullptr, nullptr, &lp, "%s", long_prefix);
    KT_EXPECT_EQ(t, strlen(log_seen.prefix), NF_LOG_PREFIXLEN - 1);

    // Unregistering one logger leaves the other back ends of its type.
    nf_log_unset(&init_net, &test_ulog);
    nf_log_unregister(&test_log);
    nf_log_unregister(&test_ulog);
    KT_EXPECT(t, proc.read("net/netfilter/nf_log", text, sizeof(text)) > 0);
    KT_EXPECT(t, strstr(text, " 2 NONE ()\n 3 NONE (everywhere)\n"));
    nf_log_unregister(&test_all);

    // Line buffers: 2000 characters keep 1019.
    nf_log_buf* m = nf_log_buf_open();
    KT_ASSERT(t, m);
    KT_EXPECT_EQ(t, nf_log_buf_add(m, "%s", "IN=lo "), 0);
    KT_EXPECT_EQ(t, m->count, 6u);
    static char big[2001];
    memset(big, 'x', 2000);
    KT_EXPECT_EQ(t, nf_log_buf_add(m, "%s", big), -1);
    KT_EXPECT_EQ(t, m->count, NF_LOG_S_SIZE);
    KT_EXPECT_EQ(t, nf_log_buf_add(m, "y"), -1);
    m->count = 0;  // the test's line: not worth printing 1019 x
    nf_log_buf_close(m);
}

namespace {

// ---- Socket-option ranges ----

int set_seen_opt;
unsigned set_seen_len;
int range_set(sock*, int optval, void*, unsigned len) {
    set_seen_opt = optval;
    set_seen_len = len;
    return len > 16 ? -EINVAL : 0;
}
int range_get(sock*, int optval, void*, int* len) {
    *len = *len < 4 ? *len : 4;
    return optval;
}

nf_sockopt_range make_range(int lo, int hi) {
    return {.link = {}, .pf = NFPROTO_IPV4, .set_optmin = lo, .set_optmax = hi, .set = range_set,
            .get_optmin = lo, .get_optmax = hi, .get = range_get, .owner = nullptr};
}

}  // namespace

KTEST_SUITE(nf_sockopt_ranges) {
    nf_sockopt_range a = make_range(64, 68), b = make_range(68, 70), c = make_range(67, 69);
    KT_ASSERT(t, nf_register_sockopt(&a) == 0);
    KT_ASSERT(t, nf_register_sockopt(&b) == 0);
    KT_EXPECT_EQ(t, nf_register_sockopt(&c), -EBUSY);
    socket* s = nullptr;
    KT_ASSERT(t, sock_create_kern(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &s) == 0);
    char val[32] = {};
    // Through the IP option calls: inside a range, at its upper bound, outside all.
    struct {
        int opt;
        unsigned len;
        int ret;
    } sets[] = {{64, 4, 0}, {69, 16, 0}, {70, 4, -ENOPROTOOPT}, {63, 4, -ENOPROTOOPT},
                {65, 0x7fffffff, -EINVAL}, {65, 0xffffffff, -EINVAL}};
    for (auto& x : sets) {
        set_seen_opt = -1;
        KT_EXPECT_EQ(t, kernel_setsockopt(s, SOL_IP, x.opt, val, x.len), x.ret);
        if (x.ret != -ENOPROTOOPT) KT_EXPECT(t, set_seen_opt == x.opt && set_seen_len == x.len);
    }
    int len = 16;
    KT_EXPECT_EQ(t, kernel_getsockopt(s, SOL_IP, 66, val, &len), 66);
    KT_EXPECT_EQ(t, len, 4);
    len = 16;
    KT_EXPECT_EQ(t, kernel_getsockopt(s, SOL_IP, 70, val, &len), -ENOPROTOOPT);
    len = -1;
    KT_EXPECT_EQ(t, kernel_getsockopt(s, SOL_IP, 66, val, &len), -EINVAL);
    // The socket's own options are not taken over.
    int ttl = 9;
    KT_EXPECT_EQ(t, kernel_setsockopt(s, SOL_IP, IP_TTL, reinterpret_cast<char*>(&ttl), sizeof(ttl)), 0);
    nf_unregister_sockopt(&a);
    KT_EXPECT_EQ(t, kernel_setsockopt(s, SOL_IP, 64, val, 4), -ENOPROTOOPT);
    KT_EXPECT_EQ(t, nf_register_sockopt(&c), -EBUSY);  // still overlaps [68, 70)
    nf_unregister_sockopt(&b);
    KT_EXPECT_EQ(t, nf_register_sockopt(&c), 0);
    nf_unregister_sockopt(&c);
    sock_release(s);
}

namespace {

// A received UDP datagram 10.9.0.2 -> 10.9.0.1 with its checksum right.
skbuff* udp_datagram() {
    u8 buf[8 + 12];
    auto* uh = reinterpret_cast<udphdr*>(buf);
    uh->source = htons(4000);
    uh->dest = htons(kPort);
    uh->len = htons(sizeof(buf));
    uh->check = 0;
    memset(buf + 8, 0x33, 12);
    u32 pseudo[3] = {packet_fixture::net9(2), packet_fixture::net9(1), htonl((17u << 16) | sizeof(buf))};
    uh->check = csum_fold(csum_partial(buf, sizeof(buf), csum_partial(pseudo, sizeof(pseudo), 0)));
    packet_fixture::ip_spec spec;
    spec.protocol = 17;
    return packet_fixture::make(spec, buf, sizeof(buf));
}

}  // namespace

KTEST_SUITE(nf_ipv4_helpers) {
    lo_pair lo_up;
    KT_EXPECT(t, nf_get_afinfo(NFPROTO_IPV4) != nullptr);
    skbuff* skb = udp_datagram();
    KT_ASSERT(t, skb);
    skb_reset_network_header(skb);
    // Writable heads.
    KT_EXPECT_EQ(t, skb_make_writable(skb, skb->len + 1), 0);
    KT_EXPECT_EQ(t, skb_make_writable(skb, skb->len), 1);
    skbuff* clone = skb_clone(skb, GFP_KERNEL);
    KT_ASSERT(t, clone);
    u8* shared = skb->data;
    KT_EXPECT_EQ(t, skb_make_writable(skb, 20), 1);
    KT_EXPECT(t, skb->data != shared && !skb_cloned(skb) && !skb_cloned(clone));
    KT_EXPECT_EQ(t, memcmp(skb->data, clone->data, skb->len), 0);
    KT_EXPECT(t, ip_hdr(skb) == reinterpret_cast<iphdr*>(skb->data));
    kfree_skb(clone);
    // A paged packet: the bytes asked for are pulled out of its fragment.
    {
        skbuff* paged = alloc_skb(128, GFP_KERNEL);
        page* pg = alloc_page(GFP_KERNEL);
        KT_ASSERT(t, paged && pg);
        skb_reserve(paged, 64);
        memset(skb_put(paged, 8), 0x11, 8);
        memset(page_address(pg), 0x22, 40);
        skb_add_rx_frag(paged, 0, pg, 0, 40, PAGE_SIZE);
        KT_EXPECT_EQ(t, skb_make_writable(paged, 49), 0);
        KT_EXPECT_EQ(t, skb_make_writable(paged, 28), 1);
        KT_EXPECT(t, skb_headlen(paged) >= 28 && paged->len == 48 && paged->data[27] == 0x22);
        kfree_skb(paged);
    }

    // Checksums: good and bad datagrams, with no sum, and with a complete sum
    // that only the receiving hooks trust.
    KT_EXPECT_EQ(t, nf_ip_checksum(skb, NF_INET_PRE_ROUTING, 20, IPPROTO_UDP), 0);
    skb->ip_summed = CHECKSUM_NONE;
    KT_EXPECT_EQ(t, nf_ip_checksum_partial(skb, NF_INET_LOCAL_IN, 20, 8, IPPROTO_UDP) != 0, true);
    skb->ip_summed = CHECKSUM_COMPLETE;
    skb->csum = csum_partial(skb->data, static_cast<int>(skb->len), 0);
    KT_EXPECT_EQ(t, nf_ip_checksum(skb, NF_INET_FORWARD, 20, IPPROTO_UDP), 0);
    KT_EXPECT_EQ(t, skb->ip_summed, CHECKSUM_COMPLETE);
    KT_EXPECT_EQ(t, nf_ip_checksum(skb, NF_INET_PRE_ROUTING, 20, IPPROTO_UDP), 0);
    KT_EXPECT_EQ(t, skb->ip_summed, CHECKSUM_UNNECESSARY);
    skb->data[30] ^= 0x40;
    skb->ip_summed = CHECKSUM_NONE;
    KT_EXPECT(t, nf_ip_checksum(skb, NF_INET_LOCAL_IN, 20, IPPROTO_UDP) != 0);
    kfree_skb(skb);

    // Rerouting a local packet to 127.0.0.1: the loopback's route, and a
    // head 2 bytes short of its link header grows by 16.
    net_device* lo = init_net.loopback_dev;
    skb = alloc_skb(64 + lo->hard_header_len, GFP_KERNEL);
    KT_ASSERT(t, skb);
    skb_reserve(skb, lo->hard_header_len - 2);
    auto* iph = reinterpret_cast<iphdr*>(skb_put(skb, 28));
    memset(iph, 0, 28);
    iph->version = 4;
    iph->ihl = 5;
    iph->ttl = 64;
    iph->protocol = IPPROTO_UDP;
    iph->tot_len = htons(28);
    iph->saddr = htonl(0x7f000001);
    iph->daddr = htonl(0x7f000001);
    skb_reset_network_header(skb);
    KT_EXPECT_EQ(t, ip_route_me_harder(skb, RTN_UNSPEC), 0);
    KT_EXPECT(t, skb_dst(skb) && skb_dst(skb)->dev == lo);
    KT_EXPECT_EQ(t, skb_headroom(skb), lo->hard_header_len - 2u + 16u);
    KT_EXPECT_EQ(t, ip_hdr(skb)->daddr, htonl(0x7f000001));

    // A queued local packet is routed again only when what chose its route
    // changed: here the mark.
    const nf_family_info* afinfo = nf_get_afinfo(NFPROTO_IPV4);
    KT_ASSERT(t, afinfo && afinfo->route_key_size == 16);
    auto* entry = static_cast<nf_queue_entry*>(kzalloc(sizeof(nf_queue_entry) + 16, GFP_KERNEL));
    KT_ASSERT(t, entry);
    entry->hook = NF_INET_LOCAL_OUT;
    afinfo->saveroute(skb, entry);
    skb_dst_drop(skb);
    KT_EXPECT_EQ(t, afinfo->reroute(skb, entry), 0);
    KT_EXPECT(t, !skb_dst(skb));
    skb->fwmark = 5;
    KT_EXPECT_EQ(t, afinfo->reroute(skb, entry), 0);
    KT_EXPECT(t, skb_dst(skb) && skb_dst(skb)->dev == lo);
    kfree(entry);

    // A source that cannot be this host's (multicast) is routed from
    // source 0; one the caller calls unicast is kept, and refused.
    ip_hdr(skb)->saddr = htonl(0xe0000001);
    KT_EXPECT_EQ(t, ip_route_me_harder(skb, RTN_UNSPEC), 0);
    KT_EXPECT_EQ(t, ip_route_me_harder(skb, RTN_UNICAST), -EINVAL);
    kfree_skb(skb);
}

namespace {

int destroyed;
void count_destroy(void*) { destroyed++; }
int attached;
void count_attach(skbuff* nskb, const skbuff* skb) { attached += nskb != skb && skb->conntrack != nullptr; }

}  // namespace

// A packet's connection-tracking entry: clones and copies hold their own
// reference, and the last packet to go destroys it through the hook. (The
// packet is empty: copying one used to stop the kernel.)
KTEST_SUITE(nf_conntrack_refs) {
    atomic_t entry;  // an entry's count is its first word
    atomic_set(&entry, 1);
    auto* saved_destroy = nf_ct_destroy;
    auto* saved_attach = ip_ct_attach;
    nf_ct_destroy = count_destroy;
    ip_ct_attach = count_attach;
    destroyed = attached = 0;
    skbuff* skb = alloc_skb(64, GFP_KERNEL);
    KT_ASSERT(t, skb);
    skb->conntrack = &entry;
    skbuff* clone = skb_clone(skb, GFP_KERNEL);
    skbuff* copy = skb_copy(skb, GFP_KERNEL);
    KT_ASSERT(t, clone && copy);
    KT_EXPECT(t, clone->conntrack == &entry && copy->conntrack == &entry);
    KT_EXPECT_EQ(t, atomic_read(&entry), 3);
    nf_ct_attach(clone, skb);
    KT_EXPECT_EQ(t, attached, 1);
    kfree_skb(clone);
    kfree_skb(copy);
    KT_EXPECT_EQ(t, atomic_read(&entry), 1);
    KT_EXPECT_EQ(t, destroyed, 0);
    kfree_skb(skb);
    KT_EXPECT_EQ(t, destroyed, 1);
    nf_ct_destroy = saved_destroy;
    ip_ct_attach = saved_attach;
}

namespace {

unsigned accept_hook(const nf_hook_record*, skbuff*, const net_device*, const net_device*, nf_okfn) {
    return NF_ACCEPT;
}
int done_okfn(skbuff*) { return 0; }

}  // namespace

// The cost of a hook point per packet, in simulator instructions.
KTEST_SUITE(nf_hook_bench) {
    skbuff* skb = alloc_skb(64, GFP_KERNEL);
    KT_ASSERT(t, skb);
    nf_hook_record recs[3];
    for (int i = 0; i < 3; i++)
        recs[i] = {.link = {}, .hook = accept_hook, .owner = nullptr, .priv = nullptr, .pf = kPf, .hooknum = kHook,
                   .priority = i};
    unsigned empty = instructions([] {}, 16);
    unsigned cost[4];
    for (int n = 0; n <= 3; n++) {
        if (n > 0) KT_ASSERT(t, nf_register_hook(&recs[n - 1]) == 0);
        cost[n] = instructions([&] { (void)NF_HOOK(kPf, kHook, skb, nullptr, nullptr, done_okfn); }, 16) - empty;
    }
    nf_unregister_hooks(recs, 3);
    kfree_skb(skb);
    KT_EXPECT(t, cost[0] < cost[1] && cost[1] < cost[3]);
    pr_info("bench: netfilter hook point: %u instructions with no hooks, %u with 1, %u with 3\n", cost[0], cost[1],
            cost[3]);
}
