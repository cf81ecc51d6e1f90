// The IPv4 packet layer on a capturing device: receive checks and their
// counters, the protocol table, reassembly's edge cases, input and output
// routes, ICMP's rules for errors and its rate limits, options, redirects
// and path MTU, forwarding, and ARP's answers and learning.
#include <net/arp.h>
#include <net/icmp.h>
#include <net/inet_device.h>
#include <net/inet_frag.h>
#include <net/inetpeer.h>
#include <net/ip.h>
#include <net/ip_fib.h>
#include <net/net_namespace.h>
#include <net/netfilter.h>
#include <net/netlink.h>
#include <net/route.h>
#include <ulvek/cred.h>
#include <ulvek/delay.h>
#include <ulvek/gfp.h>
#include <ulvek/mm.h>
#include <ulvek/errno.h>
#include <ulvek/jiffies.h>
#include <ulvek/ktest.h>
#include <ulvek/rtnetlink.h>
#include <ulvek/string.h>
#include <ulvek/workqueue.h>

#include "../fib_internal.h"
#include "packet_fixture.h"
#include "proc_read_fixture.h"

extern int sysctl_ipfrag_max_dist;
extern int ip_rt_redirect_load;

namespace {

using namespace packet_fixture;

net_device* dev_with_peers(u32 a = 0, u32 b = 0, u32 c = 0) {
    const u32 all[3] = {a, b, c};
    u32 peers[3];
    int n = 0;
    for (u32 p : all) {
        if (p) peers[n++] = p;
    }
    return up_with("pkt%d", peers, n);
}

// An echo request of `len` data bytes from 10.9.0.2 (or `src`).
skbuff* echo_request(u32 len, u16 id = 1, u32 src = 0) {
    u8 buf[2048];
    u8 data[2000];
    memset(data, 0x61, sizeof(data));
    u32 n = icmp_msg(buf, ICMP_ECHO, 0, htonl(static_cast<u32>(id) << 16 | 1), data, len);
    ip_spec s;
    if (src) s.saddr = src;
    return make(s, buf, n);
}

const icmphdr* icmp_of(const skbuff* skb) { return reinterpret_cast<const icmphdr*>(skb->data + ip_hdrlen(skb)); }

// Pops sent IPv4 frames until an ICMP message of `type`; null if none.
skbuff* pop_icmp(u8 type) {
    while (skbuff* skb = pop()) {
        if (ip_hdr(skb)->protocol == 1 && icmp_of(skb)->type == type) return skb;
        kfree_skb(skb);
    }
    return nullptr;
}

int calls_252, calls_253;
int handler_253(skbuff*) {
    calls_253++;
    return -252;  // deliver again as protocol 252
}
int handler_252(skbuff* skb) {
    calls_252++;
    kfree_skb(skb);
    return 0;
}
constexpr ip_proto_handler proto_253 = {nullptr, handler_253, nullptr, INET_PROTO_NETNS_OK};
constexpr ip_proto_handler proto_252 = {nullptr, handler_252, nullptr, INET_PROTO_NETNS_OK};
constexpr ip_proto_handler proto_unaware = {nullptr, handler_252, nullptr, 0};

// What the quoting protocol's error handler last got.
int errors_249;
u32 info_249;
u8 quoted_proto_249;  // the quoted header's protocol, read where a handler reads it
void err_249(skbuff* skb, u32 info) {
    errors_249++;
    info_249 = info;
    quoted_proto_249 = skb_headlen(skb) >= sizeof(iphdr) ? skb->data[9] : 0;
}
constexpr ip_proto_handler proto_249 = {nullptr, handler_252, err_249, INET_PROTO_NETNS_OK};

}  // namespace

KTEST_SUITE(receive_checks_and_counters) {
    net_device* dev = dev_with_peers(net9(2));
    KT_ASSERT(t, dev);
    struct {
        const char* what;
        void (*spoil)(skbuff*);
        int counter;
    } const bad[] = {
        {"header length 4", [](skbuff* s) { ip_hdr(s)->ihl = 4; }, IPSTATS_MIB_INHDRERRORS},
        {"version 6", [](skbuff* s) { ip_hdr(s)->version = 6; }, IPSTATS_MIB_INHDRERRORS},
        {"checksum", [](skbuff* s) { ip_hdr(s)->check ^= 0x0101; }, IPSTATS_MIB_CSUMERRORS},
        {"longer than the frame",
         [](skbuff* s) {
             ip_hdr(s)->tot_len = htons(ntohs(ip_hdr(s)->tot_len) + 4);
             ip_send_check(ip_hdr(s));
         },
         IPSTATS_MIB_INTRUNCATEDPKTS},
        {"shorter than its header",
         [](skbuff* s) {
             ip_hdr(s)->tot_len = htons(16);
             ip_send_check(ip_hdr(s));
         },
         IPSTATS_MIB_INHDRERRORS},
    };
    for (const auto& c : bad) {
        u64 before = ipstat(c.counter), hdr = ipstat(IPSTATS_MIB_INHDRERRORS), rx = ipstat(IPSTATS_MIB_INPKTS);
        u64 noect = ipstat(IPSTATS_MIB_NOECTPKTS);
        skbuff* skb = echo_request(16);
        c.spoil(skb);
        KT_EXPECT_EQ(t, feed(dev, skb), NET_RX_DROP);
        KT_EXPECT_EQ(t, ipstat(c.counter), before + 1);
        KT_EXPECT_EQ(t, ipstat(IPSTATS_MIB_INPKTS), rx + 1);
        if (c.counter == IPSTATS_MIB_CSUMERRORS) KT_EXPECT_EQ(t, ipstat(IPSTATS_MIB_INHDRERRORS), hdr + 1);
        if (c.spoil == bad[0].spoil || c.spoil == bad[1].spoil) KT_EXPECT_EQ(t, ipstat(IPSTATS_MIB_NOECTPKTS), noect);
        KT_EXPECT(t, !pop());
    }

    // Link-layer padding is trimmed: the reply carries exactly the data.
    skbuff* skb = echo_request(32);
    memset(skb_put(skb, 10), 0xee, 10);
    KT_EXPECT_EQ(t, feed(dev, skb), 0);
    skbuff* reply = pop_icmp(ICMP_ECHOREPLY);
    KT_ASSERT(t, reply);
    KT_EXPECT_EQ(t, ntohs(ip_hdr(reply)->tot_len), 20 + 8 + 32);
    KT_EXPECT_EQ(t, ip_fast_csum(ip_hdr(reply), 5), 0);
    KT_EXPECT_EQ(t, csum_fold(csum_partial(icmp_of(reply), 40, 0)), 0);
    KT_EXPECT_EQ(t, ip_hdr(reply)->daddr, net9(2));
    kfree_skb(reply);
    // Padding in the packet's pages is trimmed too.
    skb = echo_request(32);
    page* pad = alloc_page(GFP_KERNEL);
    KT_ASSERT(t, pad);
    memset(page_address(pad), 0xee, 10);
    skb_add_rx_frag(skb, 0, pad, 0, 10, PAGE_SIZE);
    KT_EXPECT_EQ(t, feed(dev, skb), 0);
    reply = pop_icmp(ICMP_ECHOREPLY);
    KT_ASSERT(t, reply);
    KT_EXPECT_EQ(t, ntohs(ip_hdr(reply)->tot_len), 20 + 8 + 32);
    KT_EXPECT_EQ(t, csum_fold(csum_partial(icmp_of(reply), 40, 0)), 0);
    kfree_skb(reply);

    // A scatter-gather receiver may leave part of the header in a page:
    // the header is pulled in, not counted as an error. The datagram's
    // first `linear` bytes stay in the buffer, the rest goes to a page.
    auto split = [](skbuff* lin, u32 linear) -> skbuff* {
        skbuff* paged = alloc_skb(128, GFP_KERNEL);
        page* pg = alloc_page(GFP_KERNEL);
        if (paged && pg) {
            skb_reserve(paged, 64);
            memcpy(skb_put(paged, linear), lin->data, linear);
            memcpy(page_address(pg), lin->data + linear, lin->len - linear);
            skb_add_rx_frag(paged, 0, pg, 0, lin->len - linear, PAGE_SIZE);
        } else {
            kfree_skb(paged);
            paged = nullptr;
        }
        kfree_skb(lin);
        return paged;
    };
    {
        ip_spec us;
        us.protocol = 250;
        skbuff* paged = split(make(us, nullptr, 24), 12);
        KT_ASSERT(t, paged);
        u64 hdr = ipstat(IPSTATS_MIB_INHDRERRORS), unknown = ipstat(IPSTATS_MIB_INUNKNOWNPROTOS);
        KT_EXPECT_EQ(t, feed(dev, paged), 0);
        KT_EXPECT_EQ(t, ipstat(IPSTATS_MIB_INHDRERRORS), hdr);
        KT_EXPECT_EQ(t, ipstat(IPSTATS_MIB_INUNKNOWNPROTOS), unknown + 1);
        skbuff* r = pop_icmp(ICMP_DEST_UNREACH);
        KT_EXPECT(t, r);
        kfree_skb(r);
        // So may an echo request: the reply carries its whole data.
        paged = split(echo_request(32), 24);
        KT_ASSERT(t, paged);
        KT_EXPECT_EQ(t, feed(dev, paged), 0);
        r = pop_icmp(ICMP_ECHOREPLY);
        KT_EXPECT(t, r && ntohs(ip_hdr(r)->tot_len) == 20 + 8 + 32);
        if (r) KT_EXPECT_EQ(t, csum_fold(csum_partial(icmp_of(r), 40, 0)), 0);
        kfree_skb(r);
    }

    // An unknown protocol is answered with protocol unreachable quoting it.
    u64 unknown = ipstat(IPSTATS_MIB_INUNKNOWNPROTOS);
    ip_spec s;
    s.protocol = 250;
    KT_EXPECT_EQ(t, feed(dev, make(s, nullptr, 24)), 0);
    KT_EXPECT_EQ(t, ipstat(IPSTATS_MIB_INUNKNOWNPROTOS), unknown + 1);
    reply = pop_icmp(ICMP_DEST_UNREACH);
    KT_ASSERT(t, reply);
    KT_EXPECT_EQ(t, icmp_of(reply)->code, ICMP_PROT_UNREACH);
    const iphdr* quoted = reinterpret_cast<const iphdr*>(reinterpret_cast<const u8*>(icmp_of(reply)) + 8);
    KT_EXPECT_EQ(t, quoted->protocol, 250);
    KT_EXPECT_EQ(t, ip_hdr(reply)->tos, IPTOS_PREC_INTERNETCONTROL);
    kfree_skb(reply);

    // The protocol table: registration rules and resubmission.
    KT_EXPECT_EQ(t, inet_add_protocol(&proto_unaware, 251), -EINVAL);
    KT_EXPECT_EQ(t, inet_add_protocol(&proto_253, 253), 0);
    KT_EXPECT_EQ(t, inet_add_protocol(&proto_252, 253), -1);
    KT_EXPECT_EQ(t, inet_add_protocol(&proto_252, 252), 0);
    u64 delivered = ipstat(IPSTATS_MIB_INDELIVERS);
    s.protocol = 253;
    feed(dev, make(s, nullptr, 8));
    KT_EXPECT_EQ(t, calls_253, 1);
    KT_EXPECT_EQ(t, calls_252, 1);
    KT_EXPECT_EQ(t, ipstat(IPSTATS_MIB_INDELIVERS), delivered + 1);
    KT_EXPECT_EQ(t, inet_del_protocol(&proto_252, 253), -1);
    KT_EXPECT_EQ(t, inet_del_protocol(&proto_253, 253), 0);
    KT_EXPECT_EQ(t, inet_del_protocol(&proto_252, 252), 0);
    down(dev);
}

namespace {

skbuff* frag(net_device* dev, u16 id, u32 off, u32 len, bool more, u8 fill, u8 tos = 0,
             u8 proto = ip_spec::IPPROTO_ICMP_NUM) {
    ip_spec s;
    s.id = id;
    s.protocol = proto;
    s.tos = tos;
    s.frag_off = static_cast<u16>((off / 8) | (more ? IP_MF : 0));
    skbuff* skb = make(s, nullptr, len, fill);
    skb->dev = dev;
    return skb;
}

int defrag(skbuff*& skb) {
    local_bh_disable();
    int r = ip_defrag(skb, IP_DEFRAG_LOCAL_DELIVER);
    local_bh_enable();
    return r;
}

// The payload of a reassembled datagram as fill bytes per 8-byte block.
bool payload_is(const skbuff* skb, const char* blocks) {
    const u8* p = skb_network_header(skb) + ip_hdrlen(skb);
    u32 n = ntohs(ip_hdr(skb)->tot_len) - ip_hdrlen(skb);
    if (n != strlen(blocks) * 8) return false;
    for (u32 i = 0; i < n; i++) {
        if (p[i] != static_cast<u8>(blocks[i / 8])) return false;
    }
    return true;
}

// The second half ("b") of a datagram whose first half ("a") waits:
// whether it completes it as "ab".
bool second_half_completes(net_device* dev, u16 id, u8 proto = ip_spec::IPPROTO_ICMP_NUM) {
    skbuff* b = frag(dev, id, 8, 8, false, 'b', 0, proto);
    if (defrag(b) != 0) return false;
    const bool ok = payload_is(b, "ab");
    kfree_skb(b);
    return ok;
}

}  // namespace

// A new hash seed moves every waiting queue to its new bucket: each
// datagram still finds its queue and completes, and none is left over.
KTEST_SUITE(reassembly_queues_survive_a_new_seed) {
    net_device* dev = dev_with_peers(net9(2));
    KT_ASSERT(t, dev);
    const int queues = ip_frag_queues();
    // Hundreds of datagrams from one source at once: no distance check.
    const int max_dist = sysctl_ipfrag_max_dist;
    sysctl_ipfrag_max_dist = 0;
    constexpr u16 kFirst = 3000, kCount = 300;
    for (u16 id = kFirst; id < kFirst + kCount; id++) {
        skbuff* a = frag(dev, id, 0, 8, true, 'a');
        KT_EXPECT_EQ(t, defrag(a), -EINPROGRESS);
    }
    KT_EXPECT_EQ(t, ip_frag_queues(), queues + kCount);
    ip_frag_rehash_now();
    int done = 0;
    for (u16 id = kFirst; id < kFirst + kCount; id++) done += second_half_completes(dev, id);
    sysctl_ipfrag_max_dist = max_dist;
    KT_EXPECT_EQ(t, done, kCount);
    KT_EXPECT_EQ(t, ip_frag_queues(), queues);
    down(dev);
}

// /proc/net/sockstat's FRAG line follows the reassembly charge: a waiting
// fragment makes it "inuse 1" with the bytes held, and both figures are
// one reading.
KTEST_SUITE(sockstat_frag_line) {
    constexpr const char* kProc = "/pfrag";
    proc_read_fixture::mounted_proc proc(kProc);
    KT_ASSERT(t, proc.ok);
    net_device* dev = dev_with_peers(net9(2));
    KT_ASSERT(t, dev);
    auto frag_line = [&](unsigned& inuse, unsigned& memory) {
        const char* text = proc_read_fixture::read_text(kProc, "sockstat");
        const char* line = text ? strstr(text, "\nFRAG: inuse ") : nullptr;
        if (!line) return false;
        char* p = nullptr;
        inuse = static_cast<unsigned>(simple_strtoul(line + 13, &p, 10));
        if (strncmp(p, " memory ", 8) != 0) return false;
        memory = static_cast<unsigned>(simple_strtoul(p + 8, &p, 10));
        return *p == '\n';
    };
    skbuff* a = frag(dev, 4000, 0, 8, true, 'a');
    KT_EXPECT_EQ(t, defrag(a), -EINPROGRESS);
    unsigned inuse = 0, memory = 0;
    KT_EXPECT(t, frag_line(inuse, memory));
    KT_EXPECT_EQ(t, inuse, 1u);
    KT_EXPECT(t, memory > 0);
    KT_EXPECT(t, second_half_completes(dev, 4000));
    KT_EXPECT(t, frag_line(inuse, memory));
    KT_EXPECT_EQ(t, inuse, memory ? 1u : 0u);
    down(dev);
}

// One bucket holds 128 queues and still takes a new one; past that a
// new datagram's fragment is refused until a new seed spreads the chain.
KTEST_SUITE(reassembly_bucket_depth) {
    net_device* dev = dev_with_peers(net9(2));
    KT_ASSERT(t, dev);
    const int queues = ip_frag_queues();
    const int max_dist = sysctl_ipfrag_max_dist;
    sysctl_ipfrag_max_dist = 0;
    const ip_spec s;  // the addresses frag() uses
    // Keys (protocol, id) of one bucket: some 64 ids per protocol fall in it.
    constexpr u8 kProtos[] = {1, 6, 17, 47, 132};
    struct key {
        u8 proto;
        u16 id;
    };
    static key keys[160];
    int n = 0;
    iphdr h = {};
    h.saddr = s.saddr;
    h.daddr = s.daddr;
    h.id = htons(0);
    h.protocol = kProtos[0];
    const unsigned bucket = ip_frag_bucket(&h);
    for (u8 proto : kProtos) {
        for (u32 id = 0; id <= 0xffff && n < 160; id++) {
            h.protocol = proto;
            h.id = htons(static_cast<u16>(id));
            if (ip_frag_bucket(&h) == bucket) keys[n++] = {proto, static_cast<u16>(id)};
        }
    }
    KT_ASSERT(t, n == 160);
    int taken = 0;
    for (int i = 0; i < n; i++) {
        skbuff* a = frag(dev, keys[i].id, 0, 8, true, 'a', 0, keys[i].proto);
        int r = defrag(a);
        if (r != -EINPROGRESS) {
            KT_EXPECT_EQ(t, r, -ENOMEM);
            break;
        }
        taken++;
    }
    KT_EXPECT_EQ(t, taken, 129);
    // Every queue still completes (whatever seed the refusal brought).
    int done = 0;
    for (int i = 0; i < taken; i++) done += second_half_completes(dev, keys[i].id, keys[i].proto);
    sysctl_ipfrag_max_dist = max_dist;
    KT_EXPECT_EQ(t, done, taken);
    KT_EXPECT_EQ(t, ip_frag_queues(), queues);
    down(dev);
}

namespace {

// `skb` (an IP header and payload) with the payload moved into a page, as
// a page-based receive ring hands frames over.
skbuff* paged(skbuff* skb) { return payload_in_page(skb, ip_hdrlen(skb), 100); }

}  // namespace

// Fragments whose payload lies in a page: cut, trimmed and overlapped like
// linear ones, and their bytes glued in.
KTEST_SUITE(reassembly_paged_fragments) {
    net_device* dev = dev_with_peers(net9(2));
    KT_ASSERT(t, dev);
    const int max_dist = sysctl_ipfrag_max_dist;
    sysctl_ipfrag_max_dist = 0;
    struct piece {
        u32 off, len;
        bool more, in_page;
        char fill;
    };
    struct row {
        const char* what;
        piece first, second;
        const char* payload;
    } rows[] = {
        {"second half in a page", {0, 8, true, false, 'a'}, {8, 8, false, true, 'b'}, "ab"},
        {"front overlap pulled from the page", {0, 16, true, false, 'a'}, {8, 16, false, true, 'b'}, "aab"},
        {"13 page bytes cut to 8", {0, 13, true, true, 'a'}, {8, 8, false, false, 'b'}, "ab"},
        {"end overlap pulled from the page", {8, 16, false, true, 'b'}, {0, 16, true, false, 'a'}, "aab"},
    };
    u16 id = 4000;
    for (const row& r : rows) {
        int ret = 0;
        skbuff* last = nullptr;
        const piece* pieces[] = {&r.first, &r.second};
        for (const piece* p : pieces) {
            skbuff* f = frag(dev, id, p->off, p->len, p->more, static_cast<u8>(p->fill));
            if (p->in_page) f = paged(f);
            ret = defrag(f);
            if (ret == 0) last = f;
        }
        const bool ok = ret == 0 && last && payload_is(last, r.payload);
        if (!KT_EXPECT(t, ok)) printk("ktest: paged reassembly \"%s\": %d\n", r.what, ret);
        if (last) kfree_skb(last);
        id++;
    }
    sysctl_ipfrag_max_dist = max_dist;
    down(dev);
}

// Memory above the high threshold refuses new datagrams (a waiting one
// still completes); the worker then evicts queues, without ICMP or a
// time-out, only until memory is below the low threshold, and new
// datagrams are taken again.
KTEST_SUITE(reassembly_memory_thresholds) {
    net_device* dev = dev_with_peers(net9(2));
    KT_ASSERT(t, dev);
    frags_net_state* nf = &init_net.ipv4.frags;
    const int high = nf->high_thresh, low = nf->low_thresh, max_dist = sysctl_ipfrag_max_dist;
    sysctl_ipfrag_max_dist = 0;
    nf->high_thresh = nf->low_thresh = 64 << 20;
    const int queues = ip_frag_queues();
    // Large fragments, so that the counter's per-CPU batches are small
    // beside the memory held.
    constexpr u16 kFirst = 21000, kCount = 100;
    constexpr u32 kLen = 16000;
    for (u16 id = kFirst; id < kFirst + kCount; id++) {
        skbuff* a = frag(dev, id, 0, kLen, true, 'a');
        KT_EXPECT_EQ(t, defrag(a), -EINPROGRESS);
    }
    const int held = ip_frag_mem(&init_net);
    KT_ASSERT(t, held > 8 * INET_FRAG_MEM_BATCH);
    nf->high_thresh = held / 2;
    nf->low_thresh = held / 4;
    const u64 fails = ipstat(IPSTATS_MIB_REASMFAILS), timeouts = ipstat(IPSTATS_MIB_REASMTIMEOUT);
    skbuff* n = frag(dev, kFirst + kCount, 0, 8, true, 'n');
    KT_EXPECT_EQ(t, defrag(n), -ENOMEM);
    KT_EXPECT_EQ(t, ip_frag_queues(), queues + kCount);
    KT_EXPECT_EQ(t, ipstat(IPSTATS_MIB_REASMFAILS), fails + 1);
    // Each run scans 128 of the 1024 buckets.
    for (int run = 0; run < 16 && frag_mem_limit(nf) >= nf->low_thresh; run++) {
        schedule_work(ip_frag_work());
        flush_work(ip_frag_work());
    }
    const int left = ip_frag_queues() - queues;
    KT_EXPECT(t, frag_mem_limit(nf) < nf->low_thresh);
    KT_EXPECT(t, left > 0 && left < kCount / 2);
    // Eviction stopped once under the low threshold: what is left is
    // within the counter's two unfolded batches and a queue of it.
    const int after = ip_frag_mem(&init_net);
    KT_EXPECT(t, after < nf->high_thresh && after >= nf->low_thresh - 2 * INET_FRAG_MEM_BATCH - held / kCount);
    KT_EXPECT_EQ(t, ipstat(IPSTATS_MIB_REASMFAILS), fails + 1 + static_cast<u64>(kCount - left));
    KT_EXPECT_EQ(t, ipstat(IPSTATS_MIB_REASMTIMEOUT), timeouts);
    skbuff* te = pop_icmp(ICMP_TIME_EXCEEDED);
    KT_EXPECT(t, !te);
    if (te) kfree_skb(te);
    n = frag(dev, kFirst + kCount, 0, 8, true, 'a');
    KT_EXPECT_EQ(t, defrag(n), -EINPROGRESS);
    KT_EXPECT(t, second_half_completes(dev, kFirst + kCount));
    // A low threshold of 0 evicts everything, as a namespace's end does.
    nf->low_thresh = 0;
    for (int run = 0; run < 8; run++) {
        schedule_work(ip_frag_work());
        flush_work(ip_frag_work());
    }
    KT_EXPECT_EQ(t, ip_frag_queues(), 0);
    nf->high_thresh = high;
    nf->low_thresh = low;
    sysctl_ipfrag_max_dist = max_dist;
    down(dev);
}

KTEST_SUITE(reassembly_edge_cases) {
    net_device* dev = dev_with_peers(net9(2));
    KT_ASSERT(t, dev);
    int mem = ip_frag_mem(&init_net);
    int queues = ip_frag_queues();

    // Each case: fragments in arrival order with ip_defrag's answer, and
    // the datagram's payload (fill byte per 8-byte block) when it completes.
    struct step {
        u32 off, len;
        bool more;
        char fill;
        int ret;
        u8 tos;
    };
    struct reasm_case {
        const char* what;
        step steps[4];
        const char* payload;  // null: no datagram
        int ecn;              // the datagram's ECN bits, or -1
    };
    constexpr int INPROG = -EINPROGRESS;
    const reasm_case cases[] = {
        // The second arrival becomes the datagram.
        {"last fragment first", {{8, 8, false, 'b', INPROG}, {0, 8, true, 'a', 0}}, "ab", -1},
        // New data wins where it covers old data to its end; a fragment
        // inside what is held is refused.
        {"repeated fragment",
         {{0, 16, true, 'a', INPROG}, {0, 16, true, 'x', INPROG}, {8, 8, true, 'y', -EINVAL}, {16, 8, false, 'c', 0}},
         "xxc", -1},
        {"13 bytes cut to 8", {{0, 13, true, 'a', INPROG}, {8, 8, false, 'b', 0}}, "ab", -1},
        {"second last fragment, another end",
         {{16, 8, false, 'c', INPROG}, {24, 8, false, 'd', -EINVAL}, {0, 16, true, 'a', 0}}, "aac", -1},
        {"overlaps: old wins at the front, new at the end",
         {{8, 16, true, 'b', INPROG}, {0, 16, true, 'a', INPROG}, {16, 16, false, 'c', 0}}, "aacc", -1},
        {"past 65535 bytes",
         {{65528, 16, false, 'z', INPROG}, {0, 65527, true, 'a', INPROG}, {65520, 8, true, 'y', -E2BIG}}, nullptr, -1},
        {"ECT(0) with CE", {{0, 8, true, 'a', INPROG, 2}, {8, 8, false, 'b', 0, 3}}, "ab", 3},
        {"not-ECT with ECT(0)", {{0, 8, true, 'a', INPROG, 0}, {8, 8, false, 'b', -EINVAL, 2}}, nullptr, -1},
        {"empty fragment", {{8, 0, true, 'a', -EINVAL}}, nullptr, -1},
    };
    u16 id = 100;
    u64 fails = ipstat(IPSTATS_MIB_REASMFAILS);
    for (const auto& c : cases) {
        skbuff* last = nullptr;
        for (const step& st : c.steps) {
            if (!st.fill) break;
            skbuff* a = frag(dev, id, st.off, st.len, st.more, static_cast<u8>(st.fill), st.tos);
            int r = defrag(a);
            if (r != st.ret) printk("ktest: reassembly case \"%s\": %d\n", c.what, r);
            KT_EXPECT_EQ(t, r, st.ret);
            if (r == 0) last = a;
        }
        if (c.payload) {
            KT_EXPECT(t, last && payload_is(last, c.payload));
            KT_EXPECT(t, last && ip_hdr(last)->frag_off == 0 && ip_fast_csum(ip_hdr(last), ip_hdr(last)->ihl) == 0);
            if (c.ecn >= 0) KT_EXPECT(t, last && (ip_hdr(last)->tos & 3) == c.ecn);
        }
        if (last) kfree_skb(last);
        id++;
    }
    // Gluing failed twice (oversize, ECN); the others are no failures.
    KT_EXPECT_EQ(t, ipstat(IPSTATS_MIB_REASMFAILS), fails + 2);
    // Only the empty fragment's queue is left (it waits for its time-out);
    // every completed or failed datagram gave its memory back.
    KT_EXPECT_EQ(t, ip_frag_queues(), queues + 1);
    KT_EXPECT(t, ip_frag_mem(&init_net) > mem && ip_frag_mem(&init_net) < mem + 512);

    // More than ipfrag_max_dist (64) fragments of other datagrams from the
    // same host between two of one datagram: what it held is dropped as
    // stale and it starts over; with the check off it completes.
    constexpr int max_dists[] = {64, 0};
    for (int max_dist : max_dists) {
        sysctl_ipfrag_max_dist = max_dist;
        u64 fails_before = ipstat(IPSTATS_MIB_REASMFAILS);
        skbuff* a = frag(dev, 200, 0, 8, true, 'a');
        KT_EXPECT_EQ(t, defrag(a), INPROG);
        for (u16 other = 300; other < 333; other++) {
            skbuff* o = frag(dev, other, 0, 8, true, 'o');
            KT_EXPECT_EQ(t, defrag(o), INPROG);
            o = frag(dev, other, 8, 8, false, 'p');
            KT_EXPECT_EQ(t, defrag(o), 0);
            if (o) kfree_skb(o);
        }
        skbuff* b = frag(dev, 200, 8, 8, false, 'b');
        int r = defrag(b);
        if (max_dist) {
            KT_EXPECT_EQ(t, r, INPROG);
            KT_EXPECT_EQ(t, ipstat(IPSTATS_MIB_REASMFAILS), fails_before + 1);
            b = frag(dev, 200, 0, 8, true, 'c');
            r = defrag(b);
        }
        KT_EXPECT_EQ(t, r, 0);
        KT_EXPECT(t, r == 0 && payload_is(b, max_dist ? "cb" : "ab"));
        if (r == 0) kfree_skb(b);
    }
    sysctl_ipfrag_max_dist = 64;
    KT_EXPECT_EQ(t, ip_frag_queues(), queues + 1);

    // A first fragment alone: time exceeded once its time is up.
    int saved = init_net.ipv4.frags.timeout;
    init_net.ipv4.frags.timeout = HZ / 5;
    u64 timeouts = ipstat(IPSTATS_MIB_REASMTIMEOUT);
    ip_spec s;
    s.id = 109;
    s.protocol = 17;
    s.frag_off = IP_MF;
    feed(dev, make(s, nullptr, 64));
    msleep(400);
    init_net.ipv4.frags.timeout = saved;
    KT_EXPECT_EQ(t, ipstat(IPSTATS_MIB_REASMTIMEOUT), timeouts + 1);
    skbuff* te = pop_icmp(ICMP_TIME_EXCEEDED);
    KT_EXPECT(t, te && icmp_of(te)->code == ICMP_EXC_FRAGTIME);
    if (te) kfree_skb(te);
    down(dev);
}

namespace {

// Routes a received datagram on `dev`; 0 or the error.
int route_in(skbuff* skb, net_device* dev) {
    skb->dev = dev;
    const iphdr* iph = ip_hdr(skb);
    return ip_route_input_noref(skb, iph->daddr, iph->saddr, iph->tos, dev);
}

// The route of a datagram from src to dst received on dev; null when
// routing refused it (the error in *err).
rtable* input_route(net_device* dev, u32 src, u32 dst, int* err, skbuff** keep = nullptr) {
    ip_spec s;
    s.saddr = src;
    s.daddr = dst;
    skbuff* skb = make(s, nullptr, 8);
    rcu_read_lock();
    *err = route_in(skb, dev);
    rtable* rt = skb_rtable(skb);
    if (rt) dst_hold(&rt->d);
    rcu_read_unlock();
    if (keep)
        *keep = skb;
    else
        kfree_skb(skb);
    return rt;
}

void set_conf(net_device* dev, int setting, int value) {
    rtnl_lock();
    ipv4_devconf_set(__in_dev_get_rtnl(dev), setting, value);
    rtnl_unlock();
    rt_cache_flush(&init_net);
}

}  // namespace

KTEST_SUITE(input_and_output_routes) {
    net_device* dev = dev_with_peers(net9(2));
    KT_ASSERT(t, dev);
    int err;
    // 0.0.0.0 to 255.255.255.255: local broadcast, no source check.
    rtable* rt = input_route(dev, 0, be(0xFFFFFFFF), &err);
    KT_ASSERT(t, rt && !err);
    KT_EXPECT_EQ(t, rt->rt_type, RTN_BROADCAST);
    KT_EXPECT(t, (rt->rt_flags & (RTCF_BROADCAST | RTCF_LOCAL)) == (RTCF_BROADCAST | RTCF_LOCAL));
    ip_rt_put(rt);
    // 0.0.0.0 to a unicast address: martian source.
    KT_EXPECT(t, !input_route(dev, 0, net9(1), &err));
    KT_EXPECT_EQ(t, err, -EINVAL);
    // To 127.0.0.1 from the wire: martian, unless route_localnet.
    KT_EXPECT(t, !input_route(dev, net9(2), be(0x7F000001), &err));
    KT_EXPECT_EQ(t, err, -EINVAL);
    set_conf(dev, IPV4_DEVCONF_ROUTE_LOCALNET, 1);
    rt = input_route(dev, net9(2), be(0x7F000001), &err);
    KT_EXPECT(t, rt && !err);
    if (rt) ip_rt_put(rt);
    set_conf(dev, IPV4_DEVCONF_ROUTE_LOCALNET, 0);
    // Remote destinations: unreachable, EHOSTUNREACH without forwarding,
    // ENETUNREACH with it and no route.
    rt = input_route(dev, net9(2), be(0xC6336401), &err);
    KT_ASSERT(t, rt && !err);
    KT_EXPECT_EQ(t, rt->d.error, EHOSTUNREACH);
    KT_EXPECT(t, rt->d.input == ip_error);
    ip_rt_put(rt);
    set_conf(dev, IPV4_DEVCONF_FORWARDING, 1);
    rt = input_route(dev, net9(2), be(0xC6336401), &err);
    KT_ASSERT(t, rt && !err);
    KT_EXPECT_EQ(t, rt->d.error, ENETUNREACH);
    ip_rt_put(rt);
    set_conf(dev, IPV4_DEVCONF_FORWARDING, 0);
    // Such a datagram, received with forwarding off, is an address error
    // and gets no answer.
    {
        const u64 addr_errors = ipstat(IPSTATS_MIB_INADDRERRORS);
        ip_spec s;
        s.daddr = be(0xC6336401);
        s.protocol = 17;
        drain();
        KT_EXPECT_EQ(t, feed(dev, make(s, nullptr, 8)), 0);
        KT_EXPECT_EQ(t, ipstat(IPSTATS_MIB_INADDRERRORS), addr_errors + 1);
        skbuff* answer = pop_icmp(ICMP_DEST_UNREACH);
        KT_EXPECT(t, !answer);
        kfree_skb(answer);
    }

    // Output: no addresses at all is 127.0.0.1 on the loopback device.
    // The key keeps only the TOS bits routes are keyed by; bit 0 asked
    // for the link scope.
    ipv4_flow_key fl = {};
    fl.tos = 0x1F;
    rt = __ip_route_output_key(&init_net, &fl);
    KT_ASSERT(t, !IS_ERR(rt));
    KT_EXPECT_EQ(t, fl.tos, 0x1C);
    KT_EXPECT_EQ(t, fl.scope, RT_SCOPE_LINK);
    KT_EXPECT_EQ(t, fl.saddr, be(0x7F000001));
    KT_EXPECT_EQ(t, fl.daddr, be(0x7F000001));
    KT_EXPECT(t, rt->d.dev == init_net.loopback_dev && (rt->rt_flags & RTCF_LOCAL));
    ip_rt_put(rt);
    // An interface and no route: as if the destination were on its link.
    fl = {};
    fl.oif = dev->ifindex;
    fl.daddr = be(0xC6336409);
    rt = __ip_route_output_key(&init_net, &fl);
    KT_ASSERT(t, !IS_ERR(rt));
    KT_EXPECT(t, rt->d.dev == dev && rt->rt_type == RTN_UNICAST && fl.saddr == net9(1));
    KT_EXPECT_EQ(t, rt_nexthop(rt, fl.daddr), be(0xC6336409));
    ip_rt_put(rt);
    fl = {};
    fl.daddr = be(0xC6336409);
    KT_EXPECT_EQ(t, PTR_ERR(__ip_route_output_key(&init_net, &fl)), -ENETUNREACH);

    // Routes are cached on the next hop (per CPU: both lookups on one)
    // until the generation moves on.
    local_bh_disable();
    fl = {};
    fl.daddr = net9(2);
    rtable* r1 = __ip_route_output_key(&init_net, &fl);
    fl = {};
    fl.daddr = net9(2);
    rtable* r2 = __ip_route_output_key(&init_net, &fl);
    local_bh_enable();
    KT_ASSERT(t, !IS_ERR(r1) && !IS_ERR(r2));
    KT_EXPECT(t, r1 == r2);
    KT_EXPECT(t, r1->d.ops->check(&r1->d, 0) == &r1->d);
    rt_cache_flush(&init_net);
    KT_EXPECT(t, !r1->d.ops->check(&r1->d, 0));
    fl = {};
    fl.daddr = net9(2);
    rtable* r3 = __ip_route_output_key(&init_net, &fl);
    KT_EXPECT(t, !IS_ERR(r3) && r3 != r1);
    ip_rt_put(r1);
    ip_rt_put(r2);
    if (!IS_ERR(r3)) ip_rt_put(r3);
    down(dev);
}

namespace {

// Sends an error about a datagram received on dev; the error frame, if
// any was sent.
skbuff* error_about(net_device* dev, skbuff* skb, int type, int code, u8 rx_kind = PACKET_HOST) {
    drain();
    int err;
    rcu_read_lock();
    err = route_in(skb, dev);
    skb->rx_kind = rx_kind;
    if (!err) {
        local_bh_disable();
        icmp_send(skb, type, code, 0);
        local_bh_enable();
    }
    rcu_read_unlock();
    kfree_skb(skb);
    return pop_icmp(static_cast<u8>(type));
}

}  // namespace

namespace {

const void* quoted_entry;
int errors_attached;
void count_error_attach(skbuff* nskb, const skbuff* skb) {
    errors_attached += ip_hdr(nskb)->protocol == 1 && skb->conntrack == quoted_entry;
}

}  // namespace

// An ICMP error joins the tracking entry of the packet it quotes, so that
// address translation rewrites it with that connection.
KTEST_SUITE(icmp_errors_join_the_quoted_connection) {
    net_device* dev = dev_with_peers(net9(6));
    KT_ASSERT(t, dev);
    atomic_t entry;  // a tracking entry counts its references in its first word
    atomic_set(&entry, 2);
    quoted_entry = &entry;
    ip_spec s;
    s.saddr = net9(6);
    s.protocol = 17;
    skbuff* skb = make(s, nullptr, 16);
    KT_ASSERT(t, skb);
    skb->conntrack = &entry;
    auto* saved = ip_ct_attach;
    ip_ct_attach = count_error_attach;
    skbuff* e = error_about(dev, skb, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH);
    ip_ct_attach = saved;
    KT_EXPECT(t, e);
    kfree_skb(e);
    KT_EXPECT_EQ(t, errors_attached, 1);
    KT_EXPECT_EQ(t, atomic_read(&entry), 1);
    down(dev);
}

KTEST_SUITE(icmp_error_rules_and_limits) {
    net_device* dev = dev_with_peers(net9(2), net9(3), net9(4));
    KT_ASSERT(t, dev);
    u8 buf[1600];
    // Never about an ICMP error, a non-first fragment, a link-layer
    // broadcast, an unknown ICMP type flagged as error or beyond the table.
    u32 n = icmp_msg(buf, ICMP_DEST_UNREACH, 3, 0, nullptr, 0);
    ip_spec s;
    KT_EXPECT(t, !error_about(dev, make(s, buf, n), ICMP_DEST_UNREACH, ICMP_PORT_UNREACH));
    n = icmp_msg(buf, 9, 0, 0, nullptr, 0);
    KT_EXPECT(t, !error_about(dev, make(s, buf, n), ICMP_DEST_UNREACH, ICMP_PORT_UNREACH));
    n = icmp_msg(buf, 40, 0, 0, nullptr, 0);
    KT_EXPECT(t, !error_about(dev, make(s, buf, n), ICMP_DEST_UNREACH, ICMP_PORT_UNREACH));
    ip_spec frag_s;
    frag_s.frag_off = 8;
    KT_EXPECT(t, !error_about(dev, make(frag_s, nullptr, 16), ICMP_DEST_UNREACH, ICMP_PORT_UNREACH));
    KT_EXPECT(t, !error_about(dev, echo_request(8), ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, PACKET_BROADCAST));
    // About an echo request: sent. The error never exceeds 576 bytes.
    skbuff* e = error_about(dev, echo_request(1400), ICMP_DEST_UNREACH, ICMP_PORT_UNREACH);
    KT_ASSERT(t, e);
    KT_EXPECT_EQ(t, ntohs(ip_hdr(e)->tot_len), 576);
    kfree_skb(e);

    // Per destination: a burst of six, then one per second; echo replies
    // and fragmentation-needed messages are never limited.
    // (All sent back to back, counted afterwards: no time passes to refill.)
    auto burst = [&](u32 src, int code, u32 info) {
        drain();
        for (int i = 0; i < 12; i++) {
            ip_spec s3;
            s3.protocol = 17;
            s3.saddr = src;
            skbuff* f = make(s3, nullptr, 8);
            rcu_read_lock();
            if (!route_in(f, dev)) {
                local_bh_disable();
                icmp_send(f, ICMP_DEST_UNREACH, code, info);
                local_bh_enable();
            }
            rcu_read_unlock();
            kfree_skb(f);
        }
        int n = 0;
        while (skbuff* r = pop_icmp(ICMP_DEST_UNREACH)) {
            n++;
            kfree_skb(r);
        }
        return n;
    };
    int sent_unreach = burst(net9(3), ICMP_PORT_UNREACH, 0);
    int sent_fragneeded = burst(net9(4), ICMP_FRAG_NEEDED, htonl(1400));
    KT_EXPECT_EQ(t, sent_unreach, 6);
    KT_EXPECT_EQ(t, sent_fragneeded, 12);
    int replies = 0;
    for (int i = 0; i < 12; i++) {
        feed(dev, echo_request(8, static_cast<u16>(i), net9(3)));
        if (skbuff* r = pop_icmp(ICMP_ECHOREPLY)) {
            replies++;
            kfree_skb(r);
        }
    }
    KT_EXPECT_EQ(t, replies, 12);

    // A broadcast echo is ignored by default and counts InErrors.
    unsigned long in_errors = icmp_stats_read(ICMP_MIB_INERRORS);
    skbuff* bc = echo_request(8);
    ip_hdr(bc)->daddr = net9(255);
    ip_send_check(ip_hdr(bc));
    feed(dev, bc);
    KT_EXPECT(t, !pop_icmp(ICMP_ECHOREPLY));
    KT_EXPECT_EQ(t, icmp_stats_read(ICMP_MIB_INERRORS), in_errors + 1);
    // A timestamp request with 3 data bytes: InErrors, no reply.
    n = icmp_msg(buf, ICMP_TIMESTAMP, 0, 0, "abc", 3);
    feed(dev, make(s, buf, n));
    KT_EXPECT(t, !pop_icmp(ICMP_TIMESTAMPREPLY));
    KT_EXPECT_EQ(t, icmp_stats_read(ICMP_MIB_INERRORS), in_errors + 2);

    // The info an error hands to the protocol of the datagram it quotes.
    KT_ASSERT(t, inet_add_protocol(&proto_249, 249) == 0);
    struct info_case {
        u8 type, code;
        u32 rest;  // as on the wire
        u32 info;
    };
    const info_case infos[] = {
        {ICMP_PARAMETERPROB, 0, 20, 20},  // the pointer byte
        {ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, htonl(1200), 1200},
        {ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, htonl(1200), 0},
        {ICMP_TIME_EXCEEDED, 0, htonl(7), 0},
    };
    // Also with the quoted datagram in a page, as a page-based receive
    // ring hands it over: what a handler reads is pulled in first.
    for (int in_page = 0; in_page < 2; in_page++)
    for (const auto& c : infos) {
        u8 quoted[28];
        ip_spec q;
        q.protocol = 249;
        q.saddr = net9(1);
        q.daddr = net9(2);
        skbuff* orig = make(q, nullptr, 8);
        memcpy(quoted, orig->data, sizeof quoted);
        kfree_skb(orig);
        n = icmp_msg(buf, c.type, c.code, c.rest, quoted, sizeof quoted);
        errors_249 = 0;
        info_249 = 0xdead;
        quoted_proto_249 = 0;
        skbuff* e = make(s, buf, n);
        feed(dev, in_page ? payload_in_page(e, sizeof(iphdr) + sizeof(icmphdr), 100) : e);
        bool ok = KT_EXPECT_EQ(t, errors_249, 1);
        ok &= KT_EXPECT_EQ(t, info_249, c.info);
        ok &= KT_EXPECT_EQ(t, quoted_proto_249, 249);
        if (!ok) printk("ktest: icmp error type %u code %u, quoted datagram in a page: %d\n", c.type, c.code, in_page);
    }
    KT_EXPECT_EQ(t, inet_del_protocol(&proto_249, 249), 0);
    down(dev);
}

KTEST_SUITE(options_checked_and_echoed) {
    net_device* dev = dev_with_peers(net9(2));
    KT_ASSERT(t, dev);
    struct {
        u8 opt[8];
        int len;
        int pointer;  // of the parameter problem, or 0: answered
    } const cases[] = {
        {{7, 3, 4, 0}, 4, 0},              // record route with room for nothing
        {{7, 3, 3, 0}, 4, 22},             // pointer below 4
        {{7, 7, 4, 0, 0, 0, 0, 0}, 8, 0},  // room for one address
        {{68, 4, 5, 0xF0}, 4, 23},         // full timestamp, overflow count 15
        {{68, 4, 5, 0x30}, 4, 0},          // full timestamp, overflow count 3
        {{148, 4, 0, 0}, 4, 0},            // router alert
        {{148, 2, 0, 0}, 4, 21},           // router alert too short
        {{131, 2, 4, 0}, 4, 21},           // source route without pointer
        {{0, 5, 5, 5}, 4, 0},              // bytes after the end are zeroed
        {{1, 1, 1, 44}, 4, 23},            // an option longer than what is left
    };
    for (const auto& c : cases) {
        u8 buf[64];
        u32 n = icmp_msg(buf, ICMP_ECHO, 0, htonl(0x10001), "data", 4);
        ip_spec s;
        s.options = c.opt;
        s.optlen = c.len;
        u64 hdr = ipstat(IPSTATS_MIB_INHDRERRORS);
        drain();
        feed(dev, make(s, buf, n));
        if (c.pointer) {
            skbuff* pp = pop_icmp(ICMP_PARAMETERPROB);
            KT_EXPECT(t, pp && reinterpret_cast<const u8*>(icmp_of(pp))[4] == c.pointer);
            if (pp) kfree_skb(pp);
            KT_EXPECT_EQ(t, ipstat(IPSTATS_MIB_INHDRERRORS), hdr + 1);
        } else {
            skbuff* r = pop_icmp(ICMP_ECHOREPLY);
            KT_EXPECT(t, r);
            if (r && c.opt[0] == 7 && c.len == 8) {
                // The reply records the box: the echoed pointer moved on.
                const u8* o = skb_network_header(r) + 20;
                KT_EXPECT(t, o[0] == 7 && o[2] == 8);
            }
            if (r) kfree_skb(r);
        }
    }

    // Echoing a source route reads the received packet only: a clone
    // sharing its buffer sees the same bytes afterwards.
    const u8 lsrr[12] = {131, 11, 12, 0x0A, 0x09, 0x00, 0x07, 0x0A, 0x09, 0x00, 0x08, 0};
    u8 buf[32];
    u32 n = icmp_msg(buf, ICMP_ECHO, 0, 0, nullptr, 0);
    ip_spec s;
    s.options = lsrr;
    s.optlen = 12;
    skbuff* skb = make(s, buf, n);
    rcu_read_lock();
    int err = route_in(skb, dev);
    KT_EXPECT_EQ(t, err, 0);
    IPCB(skb)->opt.optlen = 12;
    KT_EXPECT_EQ(t, ip_options_compile(&init_net, &IPCB(skb)->opt, skb), 0);
    skbuff* clone = skb_clone(skb, GFP_ATOMIC);
    u8 before[32];
    memcpy(before, skb_network_header(skb), 32);
    ip_options_data reply;
    KT_EXPECT_EQ(t, ip_options_echo(&reply.opt, skb), 0);
    KT_EXPECT_EQ(t, memcmp(before, skb_network_header(clone), 32), 0);
    KT_EXPECT(t, reply.opt.srr && reply.opt.faddr == be(0x0A090008));
    rcu_read_unlock();
    kfree_skb(clone);
    kfree_skb(skb);
    down(dev);
}

// Options a user set are handed back as given: the pointers the check
// advanced go back, and the slots the output fills read zero again.
KTEST_SUITE(user_options_undone) {
    struct {
        u8 in[12];
        int len;
        u8 out[12];
    } const cases[] = {
        {{7, 7, 4, 1, 2, 3, 4, 1}, 8, {7, 7, 4, 0, 0, 0, 0, 1}},
        {{68, 12, 5, 0x01, 1, 2, 3, 4, 5, 6, 7, 8}, 12, {68, 12, 5, 0x01}},
        {{68, 8, 5, 0x00, 9, 9, 9, 9}, 8, {68, 8, 5, 0x00}},
    };
    for (const auto& c : cases) {
        ip_options_data* od = nullptr;
        KT_ASSERT(t, ip_options_get(&init_net, &od, c.in, c.len) == 0 && od);
        ip_options_undo(od);
        KT_EXPECT_EQ(t, memcmp(od->data, c.out, static_cast<size_t>(c.len)), 0);
        kfree(od);
    }
}

// Options from a user: padded with end-of-list bytes, a source route
// must start at its first address (which moves to the first hop), and
// what the network may send unchecked needs the raw-network capability.
KTEST_SUITE(user_options_checked) {
    struct {
        u8 in[8];
        int len;
        bool raw_capable;
        int err;
    } const cases[] = {
        {{7, 3, 4, 1, 1}, 5, false, 0},
        {{131, 7, 4, 10, 9, 0, 2}, 7, false, 0},
        {{131, 7, 5, 10, 9, 0, 2}, 7, false, -EINVAL},
        {{130, 4, 0, 0}, 4, false, -EINVAL},
        {{130, 4, 0, 0}, 4, true, 0},
        {{134, 8, 0, 0, 0, 1, 1, 2}, 8, false, -EINVAL},
        {{134, 8, 0, 0, 0, 1, 1, 2}, 8, true, 0},
        {{68, 8, 5, 0x02, 0, 0, 0, 0}, 8, false, -EINVAL},  // timestamp kind 2
    };
    for (const auto& c : cases) {
        const cred* saved = nullptr;
        if (!c.raw_capable) {
            cred* nc = prepare_creds();
            KT_ASSERT(t, nc);
            nc->cap_effective = {};
            saved = override_creds(nc);
            put_cred(nc);
        }
        ip_options_data* od = nullptr;
        int err = ip_options_get(&init_net, &od, c.in, c.len);
        if (saved) revert_creds(saved);
        KT_EXPECT_EQ(t, err, c.err);
        if (!err && KT_EXPECT(t, od)) {
            KT_EXPECT_EQ(t, od->opt.optlen, (c.len + 3) & ~3);
            for (int i = c.len; i < od->opt.optlen; i++) KT_EXPECT_EQ(t, od->data[i], IPOPT_END);
            if (c.in[0] == 131) KT_EXPECT_EQ(t, od->opt.faddr, net9(2));
        }
        kfree(od);
    }
}

namespace {

// A redirect from `router` about a datagram 10.9.0.1 -> dst, naming gw.
skbuff* redirect_from(u32 router, u32 dst, u32 gw) {
    u8 quoted[28] = {};
    auto* q = reinterpret_cast<iphdr*>(quoted);
    q->version = 4;
    q->ihl = 5;
    q->ttl = 64;
    q->protocol = 1;
    q->tot_len = htons(28);
    q->saddr = net9(1);
    q->daddr = dst;
    ip_send_check(q);
    quoted[20] = ICMP_ECHOREPLY;  // a quoted echo reply is ICMP's own
    return redirect_quoting(quoted, router, gw);
}

}  // namespace

KTEST_SUITE(redirects_from_the_router_in_use) {
    // 198.51.100.0/24 via 10.9.0.254; 10.9.0.253 is another router.
    net_device* dev = dev_with_peers(net9(254), net9(253), net9(77));
    KT_ASSERT(t, dev);
    const u32 remote = be(0xC6336407);
    KT_ASSERT(t, add_route(be(0xC6336400), 24, net9(254), dev, true) == 0);
    KT_EXPECT_EQ(t, gateway_to(remote), net9(254));
    // Forged: from a host that is not our router.
    feed(dev, redirect_from(net9(77), remote, net9(253)));
    KT_EXPECT_EQ(t, gateway_to(remote), net9(254));
    // A multicast gateway is refused.
    feed(dev, redirect_from(net9(254), remote, be(0xE0000005)));
    KT_EXPECT_EQ(t, gateway_to(remote), net9(254));
    // From the router in use: the destination moves to the new gateway,
    // others behind the same route stay.
    feed(dev, redirect_from(net9(254), remote, net9(253)));
    KT_EXPECT_EQ(t, gateway_to(remote), net9(253));
    KT_EXPECT_EQ(t, gateway_to(be(0xC6336408)), net9(254));
    // A new router whose address is not resolved yet (10.9.0.252, no
    // entry): the first redirect only asks for its address; once it
    // answers, the same redirect moves the destination.
    const u32 other = be(0xC6336409), fresh = net9(252);
    drain();
    feed(dev, redirect_from(net9(254), other, net9(252)));
    KT_EXPECT_EQ(t, gateway_to(other), net9(254));
    skbuff* req = pop(ETH_P_ARP);
    KT_EXPECT(t, req && !memcmp(req->data + 24, &fresh, 4));  // the request's target address
    if (req) kfree_skb(req);
    neighbour* n = neigh_lookup(&arp_tbl, &fresh, dev);
    KT_ASSERT(t, n);
    const u8 mac[ETH_ALEN] = {0x02, 0, 0, 0, 0x09, 252};
    KT_EXPECT_EQ(t, neigh_update(n, mac, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE), 0);
    neigh_release(n);
    feed(dev, redirect_from(net9(254), other, net9(252)));
    KT_EXPECT_EQ(t, gateway_to(other), net9(252));
    KT_EXPECT_EQ(t, add_route(be(0xC6336400), 24, net9(254), dev, false), 0);
    down(dev);
}

KTEST_SUITE(path_mtu_learning) {
    net_device* dev = dev_with_peers(net9(254));
    KT_ASSERT(t, dev);
    const u32 remote = be(0xC6336507);
    KT_ASSERT(t, add_route(be(0xC6336500), 24, net9(254), dev, true) == 0);
    auto mtu_to = [](u32 dst, unsigned long* expires = nullptr) {
        ipv4_flow_key fl = {};
        fl.daddr = dst;
        rtable* rt = __ip_route_output_key(&init_net, &fl);
        if (IS_ERR(rt)) return 0u;
        unsigned m = dst_mtu(&rt->d);
        if (expires) *expires = rt->d.expires;
        ip_rt_put(rt);
        return m;
    };
    auto learn = [&](u32 mtu, u32 dst = 0) {
        u8 quoted[28] = {};
        auto* q = reinterpret_cast<iphdr*>(quoted);
        q->version = 4;
        q->ihl = 5;
        q->protocol = 1;
        q->saddr = net9(1);
        q->daddr = dst ? dst : remote;
        skbuff* skb = alloc_skb(64, GFP_KERNEL);
        memcpy(skb_put(skb, 28), quoted, 28);
        skb->dev = dev;
        rcu_read_lock();
        ipv4_update_pmtu(skb, &init_net, mtu, 0, 0, 1);
        rcu_read_unlock();
        kfree_skb(skb);
    };
    KT_EXPECT_EQ(t, mtu_to(remote), 1500u);
    learn(2000);  // above the device's MTU: ignored
    KT_EXPECT_EQ(t, mtu_to(remote), 1500u);
    learn(300);  // raised to the 552 floor
    unsigned long e1 = 0, e2 = 0;
    KT_EXPECT_EQ(t, mtu_to(remote, &e1), 552u);
    KT_EXPECT(t, time_after(e1, jiffies + 590 * HZ));
    KT_EXPECT_EQ(t, mtu_to(be(0xC6336508)), 1500u);  // only that destination
    learn(300);  // again, in the first half of its life: unchanged
    KT_EXPECT_EQ(t, mtu_to(remote, &e2), 552u);
    KT_EXPECT_EQ(t, e2, e1);
    learn(1000);  // larger than what is known: ignored
    KT_EXPECT_EQ(t, mtu_to(remote), 552u);
    KT_EXPECT_EQ(t, add_route(be(0xC6336500), 24, net9(254), dev, false), 0);

    // A chain of the next hop's exceptions holds six: a seventh destination
    // of the same chain takes the place of the one learnt longest ago.
    KT_ASSERT(t, add_route(be(0x0A400000), 10, net9(254), dev, true) == 0);
    u32 same[7];
    int found = 0;
    const unsigned bucket = ip_fnhe_bucket(be(0x0A400001));
    for (u32 h = 1; h < (1u << 22) && found < 7; h++) {
        if (ip_fnhe_bucket(be(0x0A400000 | h)) == bucket) same[found++] = be(0x0A400000 | h);
    }
    KT_ASSERT(t, found == 7);
    for (int i = 0; i < 7; i++) {
        learn(1000 + i, same[i]);
        msleep(2);  // stamps apart
    }
    KT_EXPECT_EQ(t, mtu_to(same[0]), 1500u);
    for (int i = 1; i < 7; i++) KT_EXPECT_EQ(t, mtu_to(same[i]), 1000u + i);
    KT_EXPECT_EQ(t, add_route(be(0x0A400000), 10, net9(254), dev, false), 0);
    down(dev);
}

KTEST_SUITE(forwarding) {
    net_device* dev = dev_with_peers(net9(2), net9(254));
    KT_ASSERT(t, dev);
    KT_ASSERT(t, add_route(be(0xC6336600), 24, net9(254), dev, true) == 0);
    set_conf(dev, IPV4_DEVCONF_FORWARDING, 1);
    ipv4_devconf_all.data[IPV4_DEVCONF_FORWARDING - 1] = 1;
    auto through = [&](u8 ttl, u32 len, bool df) {
        ip_spec s;
        s.daddr = be(0xC6336609);
        s.ttl = ttl;
        s.protocol = 17;
        s.frag_off = df ? IP_DF : 0;
        drain();
        return feed(dev, make(s, nullptr, len));
    };
    // TTL 1: time exceeded, InHdrErrors.
    u64 hdr = ipstat(IPSTATS_MIB_INHDRERRORS);
    through(1, 32, false);
    skbuff* te = pop_icmp(ICMP_TIME_EXCEEDED);
    KT_EXPECT(t, te && icmp_of(te)->code == ICMP_EXC_TTL);
    if (te) kfree_skb(te);
    KT_EXPECT_EQ(t, ipstat(IPSTATS_MIB_INHDRERRORS), hdr + 1);
    // TTL 2: leaves with TTL 1 and a checksum that verifies.
    u64 fwd = ipstat(IPSTATS_MIB_OUTFORWDATAGRAMS);
    through(2, 32, false);
    skbuff* out = nullptr;
    while (skbuff* f = pop()) {
        if (ip_hdr(f)->protocol == 17) {
            out = f;
            break;
        }
        kfree_skb(f);
    }
    KT_ASSERT(t, out);
    KT_EXPECT_EQ(t, ip_hdr(out)->ttl, 1);
    KT_EXPECT_EQ(t, ip_fast_csum(ip_hdr(out), 5), 0);
    KT_EXPECT_EQ(t, ipstat(IPSTATS_MIB_OUTFORWDATAGRAMS), fwd + 1);
    kfree_skb(out);
    // Don't-fragment above the device MTU: fragmentation needed with it.
    rtnl_lock();
    KT_EXPECT_EQ(t, dev_set_mtu(dev, 1400), 0);
    rtnl_unlock();
    u64 ffails = ipstat(IPSTATS_MIB_FRAGFAILS);
    through(64, 1480, true);
    skbuff* fn = pop_icmp(ICMP_DEST_UNREACH);
    KT_EXPECT(t, fn && icmp_of(fn)->code == ICMP_FRAG_NEEDED && ntohs(icmp_of(fn)->un.frag.mtu) == 1400);
    if (fn) kfree_skb(fn);
    KT_EXPECT_EQ(t, ipstat(IPSTATS_MIB_FRAGFAILS), ffails + 1);
    // Without it: forwarded in two fragments.
    u64 creates = ipstat(IPSTATS_MIB_FRAGCREATES);
    through(64, 1480, false);
    KT_EXPECT_EQ(t, ipstat(IPSTATS_MIB_FRAGCREATES), creates + 2);
    // A merged TCP aggregate with don't-fragment, larger than the MTU but
    // of segments within it: forwarded as its four segments.
    static u8 tcp[20 + 4 * 1000];
    memset(tcp, 0, 20);
    tcp[12] = 5 << 4;
    tcp[13] = 0x10;  // ACK
    auto aggregate = [&](u16 seg, u16 count, bool df) {
        ip_spec s;
        s.daddr = be(0xC6336609);
        s.protocol = 6;
        s.frag_off = df ? IP_DF : 0;
        skbuff* agg = make(s, tcp, 20 + seg * count);
        skb_shinfo(agg)->gso_size = seg;
        skb_shinfo(agg)->gso_count = count;
        skb_shinfo(agg)->gso_type = SKB_GSO_TCPV4;
        agg->ip_summed = CHECKSUM_PARTIAL;
        agg->sum_start = static_cast<u16>(agg->data + 20 - agg->head);
        agg->sum_offset = 16;
        drain();
        feed(dev, agg);
    };
    {
        aggregate(1000, 4, true);
        int segs = 0;
        while (skbuff* f = pop()) {
            const iphdr* iph = ip_hdr(f);
            segs += iph->protocol == 6 && ntohs(iph->tot_len) == 1040 && !ip_fast_csum(iph, 5);
            KT_EXPECT(t, iph->protocol != 1);  // no fragmentation-needed
            kfree_skb(f);
        }
        KT_EXPECT_EQ(t, segs, 4);
    }
    // Without don't-fragment and with segments longer than the MTU: cut
    // into its segments, each fragmented to the MTU.
    {
        aggregate(1390, 2, false);
        int frags = 0, over = 0;
        while (skbuff* f = pop()) {
            const iphdr* iph = ip_hdr(f);
            frags += iph->protocol == 6 && !ip_fast_csum(iph, 5);
            over += ntohs(iph->tot_len) > 1400;
            kfree_skb(f);
        }
        KT_EXPECT_EQ(t, frags, 4);
        KT_EXPECT_EQ(t, over, 0);
    }
    // A device's receive-offload aggregate (paged, a segment size, no
    // segmentation type) is dropped before anything else looks at it: not
    // even its expired TTL is answered.
    {
        ip_spec s;
        s.daddr = be(0xC6336609);
        s.ttl = 1;
        s.protocol = 17;
        skbuff* lro = make(s, nullptr, 32);
        page* pg = alloc_page(GFP_KERNEL);
        KT_ASSERT(t, pg);
        skb_add_rx_frag(lro, 0, pg, 0, 2000, PAGE_SIZE);
        ip_hdr(lro)->tot_len = htons(20 + 32 + 2000);  // the aggregate's whole length
        ip_send_check(ip_hdr(lro));
        skb_shinfo(lro)->gso_size = 1000;
        u64 hdr_errors = ipstat(IPSTATS_MIB_INHDRERRORS);
        drain();
        feed(dev, lro);
        int out = 0;
        while (skbuff* f = pop()) {
            out++;
            kfree_skb(f);
        }
        KT_EXPECT_EQ(t, out, 0);
        KT_EXPECT_EQ(t, ipstat(IPSTATS_MIB_INHDRERRORS), hdr_errors);
    }
    ipv4_devconf_all.data[IPV4_DEVCONF_FORWARDING - 1] = 0;
    KT_EXPECT_EQ(t, add_route(be(0xC6336600), 24, net9(254), dev, false), 0);
    down(dev);
}

namespace {

atomic_t* tracked_entry;
int fragments_out, fragments_tracked;
int count_fragment(sock*, skbuff* skb) {
    fragments_out++;
    fragments_tracked += skb->conntrack == tracked_entry;
    kfree_skb(skb);
    return 0;
}

}  // namespace

// The fragments of a tracked datagram stay on its tracking entry, each
// with a reference of its own.
KTEST_SUITE(fragments_keep_tracking) {
    net_device* dev = dev_with_peers(net9(2));
    KT_ASSERT(t, dev);
    ip_spec s;
    s.saddr = net9(1);
    s.daddr = net9(2);
    s.protocol = 17;
    skbuff* skb = make(s, nullptr, 3000);
    KT_ASSERT(t, skb);
    ipv4_flow_key fl = {};
    fl.daddr = net9(2);
    rtable* rt = __ip_route_output_key(&init_net, &fl);
    KT_ASSERT(t, !IS_ERR(rt));
    skb_dst_set(skb, &rt->d);
    atomic_t entry;  // a tracking entry counts its references in its first word
    atomic_set(&entry, 2);
    tracked_entry = &entry;
    skb->conntrack = &entry;
    local_bh_disable();
    KT_EXPECT_EQ(t, ip_fragment(nullptr, skb, count_fragment), 0);
    local_bh_enable();
    KT_EXPECT_EQ(t, fragments_out, 3);
    KT_EXPECT_EQ(t, fragments_tracked, 3);
    KT_EXPECT_EQ(t, atomic_read(&entry), 1);
    down(dev);
}

// Received source routes: a strict one through a router is refused with
// a parameter problem at byte 16; a loose one naming a remote hop leaves
// for that hop with the box's address recorded in its slot; without
// accept_source_route the datagram is dropped unanswered.
KTEST_SUITE(source_routes_received) {
    // From a sender of its own: the other suites' errors to 10.9.0.2 have
    // used up that destination's ICMP burst.
    net_device* dev = dev_with_peers(net9(5), net9(254));
    KT_ASSERT(t, dev);
    KT_ASSERT(t, add_route(be(0xC6336600), 24, net9(254), dev, true) == 0);
    int* all = ipv4_devconf_all.data;
    const int fwd = all[IPV4_DEVCONF_FORWARDING - 1], asr = all[IPV4_DEVCONF_ACCEPT_SOURCE_ROUTE - 1];
    set_conf(dev, IPV4_DEVCONF_FORWARDING, 1);
    set_conf(dev, IPV4_DEVCONF_ACCEPT_SOURCE_ROUTE, 1);
    all[IPV4_DEVCONF_FORWARDING - 1] = all[IPV4_DEVCONF_ACCEPT_SOURCE_ROUTE - 1] = 1;
    const u32 hop = be(0xC6336609);
    auto routed = [&](u8 type, u32 daddr) {
        u8 opt[8] = {type, 7, 4, 0, 0, 0, 0, IPOPT_END};
        memcpy(opt + 3, &hop, 4);
        ip_spec s;
        s.saddr = net9(5);
        s.daddr = daddr;
        s.protocol = 17;
        s.options = opt;
        s.optlen = 8;
        drain();
        feed(dev, make(s, nullptr, 16));
        // The datagram that left, or the parameter problem sent back.
        skbuff* out = nullptr;
        while (skbuff* f = pop()) {
            const u8 proto = ip_hdr(f)->protocol;
            if (!out && (proto == 17 || (proto == 1 && icmp_of(f)->type == ICMP_PARAMETERPROB)))
                out = f;
            else
                kfree_skb(f);
        }
        return out;
    };
    skbuff* pp = routed(IPOPT_SSRR, be(0xC6336614));
    KT_EXPECT(t, pp && ip_hdr(pp)->protocol == 1 && icmp_of(pp)->type == ICMP_PARAMETERPROB &&
                     reinterpret_cast<const u8*>(icmp_of(pp))[4] == 16);
    kfree_skb(pp);
    skbuff* out = routed(IPOPT_LSRR, net9(1));
    KT_ASSERT(t, out && ip_hdr(out)->protocol == 17);
    KT_EXPECT_EQ(t, ip_hdr(out)->daddr, hop);
    KT_EXPECT_EQ(t, ip_fast_csum(ip_hdr(out), ip_hdr(out)->ihl), 0);
    const u8* o = skb_network_header(out) + 20;
    const u32 box = net9(1);
    KT_EXPECT(t, o[0] == IPOPT_LSRR && o[2] == 8 && memcmp(o + 3, &box, 4) == 0);
    kfree_skb(out);
    set_conf(dev, IPV4_DEVCONF_ACCEPT_SOURCE_ROUTE, 0);
    KT_EXPECT(t, !routed(IPOPT_LSRR, net9(1)));
    all[IPV4_DEVCONF_FORWARDING - 1] = fwd;
    all[IPV4_DEVCONF_ACCEPT_SOURCE_ROUTE - 1] = asr;
    KT_EXPECT_EQ(t, add_route(be(0xC6336600), 24, net9(254), dev, false), 0);
    down(dev);
}

namespace {

// An ARP packet from (sha, sip) about tip on dev, as received.
// An ARP packet received on dev; with paged, all but its fixed header
// arrives in a page fragment, as a scatter-gather receiver hands it over.
void arp_in(net_device* dev, u16 op, const u8* sha, u32 sip, u32 tip, u8 rx_kind = PACKET_BROADCAST,
            bool paged = false) {
    u8 p[28];
    const u8 head[8] = {0, 1, 8, 0, 6, 4, 0, static_cast<u8>(op)};
    memcpy(p, head, 8);
    memcpy(p + 8, sha, 6);
    memcpy(p + 14, &sip, 4);
    memset(p + 18, 0, 6);
    memcpy(p + 24, &tip, 4);
    skbuff* skb = alloc_skb(128, GFP_KERNEL);
    skb_reserve(skb, 64);
    if (paged) {
        memcpy(skb_put(skb, 8), p, 8);
        page* pg = alloc_page(GFP_KERNEL);
        memcpy(page_address(pg), p + 8, 20);
        skb_add_rx_frag(skb, 0, pg, 0, 20, PAGE_SIZE);
    } else {
        memcpy(skb_put(skb, 28), p, 28);
    }
    skb->dev = dev;
    skb->rx_kind = rx_kind;
    skb->l3_proto = htons(ETH_P_ARP);
    local_bh_disable();
    netif_receive_skb(skb);
    local_bh_enable();
}

// The next ARP reply sent: its target IP, or 0 when none.
u32 arp_reply_to(u8* target_hw = nullptr) {
    skbuff* skb = pop(ETH_P_ARP);
    if (!skb) return 0;
    u32 tip = 0;
    if (skb->data[7] == ARPOP_REPLY) {
        memcpy(&tip, skb->data + 24, 4);
        if (target_hw) memcpy(target_hw, skb->data + 18, 6);
        if (!tip) tip = 0xFFFFFFFF;  // a reply to 0.0.0.0
    }
    kfree_skb(skb);
    return tip;
}

u8 state_of(net_device* dev, u32 ip) {
    neighbour* n = neigh_lookup(&arp_tbl, &ip, dev);
    if (!n) return 0xFF;
    u8 s = n->nud_state;
    neigh_release(n);
    return s;
}

}  // namespace

// Forwarding from one interface to another: the datagram leaves through
// the other with its TTL one less and no redirect to its sender; TTL 1 is
// answered with time exceeded through the first; the second's smaller MTU
// answers don't-fragment with fragmentation needed naming it, and cuts the
// rest into fragments that fit.
KTEST_SUITE(forwarding_between_two_interfaces) {
    // The sender 10.9.0.7 keeps the ICMP answers' rate limit to itself.
    const u32 near[] = {net9(7)}, far[] = {net_at(10, 2)};
    net_device* a = up_with("fwa%d", near, 1);
    net_device* b = up_with("fwb%d", far, 1, 10);
    KT_ASSERT(t, a && b);
    set_conf(a, IPV4_DEVCONF_FORWARDING, 1);
    set_conf(b, IPV4_DEVCONF_FORWARDING, 1);
    ipv4_devconf_all.data[IPV4_DEVCONF_FORWARDING - 1] = 1;
    rtnl_lock();
    KT_EXPECT_EQ(t, dev_set_mtu(b, 1000), 0);
    rtnl_unlock();
    struct seen {
        int through_a, through_b, redirects, time_exceeded, frag_needed_1000, largest_on_b;
        u8 ttl_on_b;
        bool sums_ok;
    };
    auto through = [&](u8 ttl, u32 len, bool df) {
        ip_spec s;
        s.saddr = net9(7);
        s.daddr = net_at(10, 2);
        s.ttl = ttl;
        s.protocol = 17;
        s.frag_off = df ? IP_DF : 0;
        drain();
        feed(a, make(s, nullptr, len));
        seen w = {};
        w.sums_ok = true;
        while (skbuff* f = pop()) {
            const iphdr* iph = ip_hdr(f);
            w.sums_ok &= ip_fast_csum(iph, iph->ihl) == 0;
            if (f->dev == b) {
                w.through_b++;
                w.ttl_on_b = iph->ttl;
                if (ntohs(iph->tot_len) > w.largest_on_b) w.largest_on_b = ntohs(iph->tot_len);
            } else if (f->dev == a && iph->protocol == 1 && iph->daddr == net9(7)) {
                w.through_a++;
                const icmphdr* ic = icmp_of(f);
                w.redirects += ic->type == ICMP_REDIRECT;
                w.time_exceeded += ic->type == ICMP_TIME_EXCEEDED;
                w.frag_needed_1000 += ic->type == ICMP_DEST_UNREACH && ic->code == ICMP_FRAG_NEEDED &&
                                      ntohs(ic->un.frag.mtu) == 1000;
            }
            kfree_skb(f);
        }
        return w;
    };
    seen w = through(5, 32, false);
    KT_EXPECT(t, w.through_b == 1 && w.ttl_on_b == 4 && w.sums_ok && w.through_a == 0 && w.redirects == 0);
    w = through(1, 32, false);
    KT_EXPECT(t, w.through_b == 0 && w.time_exceeded == 1);
    w = through(5, 1400, true);
    KT_EXPECT(t, w.through_b == 0 && w.frag_needed_1000 == 1);
    w = through(5, 1400, false);
    KT_EXPECT(t, w.through_b == 2 && w.largest_on_b <= 1000 && w.sums_ok && w.through_a == 0);
    ipv4_devconf_all.data[IPV4_DEVCONF_FORWARDING - 1] = 0;
    down(b);
    down(a);
}

// A host that sends through us to a router on its own link is told of
// that router: one redirect for a burst, the next only after 2 x the load,
// then 4 x, 8 x ... after the one before, and none after the ninth.
// The peer store's default threshold by the RAM of the box (pages).
KTEST_SUITE(peer_threshold_by_ram) {
    const struct {
        unsigned long pages;
        int want;
    } cases[] = {{8193, 65664}, {8192, 32832}, {4097, 32832}, {4096, 16416}, {2049, 16416}, {2048, 4104}, {1, 4104}};
    for (const auto& c : cases) KT_EXPECT_EQ(t, inet_peer_threshold_for(c.pages, 65664), c.want);
}

KTEST_SUITE(redirects_sent_with_backoff) {
    // The sender 10.9.0.31 has an inet_peer of its own, untouched by other
    // suites' traffic.
    net_device* dev = dev_with_peers(net9(31), net9(254));
    KT_ASSERT(t, dev);
    KT_ASSERT(t, add_route(be(0xC6336700), 24, net9(254), dev, true) == 0);
    set_conf(dev, IPV4_DEVCONF_FORWARDING, 1);
    ipv4_devconf_all.data[IPV4_DEVCONF_FORWARDING - 1] = 1;
    const int saved_load = ip_rt_redirect_load;
    // Redirects sent for `n` forwarded datagrams from the sender, each
    // checked to name the router for the datagram's destination. The
    // frames are taken as they are, without waiting: the clock is the test.
    auto redirects_for = [&](int n) {
        int got = 0, forwarded = 0;
        drain();
        for (int i = 0; i < n; i++) {
            ip_spec s;
            s.saddr = net9(31);
            s.daddr = be(0xC6336709);
            s.protocol = 17;
            feed(dev, make(s, nullptr, 32));
        }
        while (skbuff* f = pop(ETH_P_IP, false)) {
            const iphdr* iph = ip_hdr(f);
            forwarded += iph->protocol == 17;
            if (iph->protocol == 1 && icmp_of(f)->type == ICMP_REDIRECT) {
                got++;
                KT_EXPECT(t, iph->daddr == net9(31) && icmp_of(f)->code == ICMP_REDIR_HOST &&
                                 icmp_of(f)->un.gateway == net9(254));
            }
            kfree_skb(f);
        }
        KT_EXPECT_EQ(t, forwarded, n);
        return got;
    };
    KT_EXPECT_EQ(t, redirects_for(10), 1);
    msleep(30);  // before 2 x 20 jiffies
    KT_EXPECT_EQ(t, redirects_for(1), 0);
    msleep(15);
    KT_EXPECT_EQ(t, redirects_for(3), 1);
    // The rest of the nine with a shorter load: 4, 8, ... 512 jiffies apart.
    ip_rt_redirect_load = 2;
    for (int k = 2; k < 9; k++) {
        msleep((2u << k) + 2);
        KT_EXPECT_EQ(t, redirects_for(1), 1);
    }
    msleep((2u << 9) + 2);
    KT_EXPECT_EQ(t, redirects_for(1), 0);
    ip_rt_redirect_load = saved_load;
    ipv4_devconf_all.data[IPV4_DEVCONF_FORWARDING - 1] = 0;
    KT_EXPECT_EQ(t, add_route(be(0xC6336700), 24, net9(254), dev, false), 0);
    down(dev);
}

KTEST_SUITE(arp_answers_and_learning) {
    net_device* dev = dev_with_peers();
    KT_ASSERT(t, dev);
    const u8 mac1[6] = {2, 0, 0, 0, 0x33, 1}, mac2[6] = {2, 0, 0, 0, 0x33, 2};
    // A probe from 0.0.0.0 is answered to 0.0.0.0 and the prober's
    // address; nothing is learned.
    u8 thw[6];
    arp_in(dev, ARPOP_REQUEST, mac1, 0, net9(1));
    KT_EXPECT_EQ(t, arp_reply_to(thw), 0xFFFFFFFFu);
    KT_EXPECT_EQ(t, memcmp(thw, mac1, 6), 0);
    KT_EXPECT_EQ(t, state_of(dev, 0), 0xFF);
    // Loopback and multicast targets are never answered.
    arp_in(dev, ARPOP_REQUEST, mac1, net9(50), be(0x7F000001));
    arp_in(dev, ARPOP_REQUEST, mac1, net9(50), be(0xE0000001));
    KT_EXPECT_EQ(t, arp_reply_to(), 0u);
    // A request for our address: answered, the sender learned as STALE.
    arp_in(dev, ARPOP_REQUEST, mac1, net9(50), net9(1));
    KT_EXPECT_EQ(t, arp_reply_to(), net9(50));
    KT_EXPECT_EQ(t, state_of(dev, net9(50)), NUD_STALE);
    // The same request with its addresses in a page fragment is answered too.
    arp_in(dev, ARPOP_REQUEST, mac1, net9(52), net9(1), PACKET_BROADCAST, true);
    KT_EXPECT_EQ(t, arp_reply_to(), net9(52));
    // arp_ignore 2: only senders from the address's subnet; 8: nobody.
    set_conf(dev, IPV4_DEVCONF_ARP_IGNORE, 2);
    arp_in(dev, ARPOP_REQUEST, mac1, be(0x0A080005), net9(1));
    KT_EXPECT_EQ(t, arp_reply_to(), 0u);
    arp_in(dev, ARPOP_REQUEST, mac1, net9(51), net9(1));
    KT_EXPECT_EQ(t, arp_reply_to(), net9(51));
    set_conf(dev, IPV4_DEVCONF_ARP_IGNORE, 8);
    arp_in(dev, ARPOP_REQUEST, mac1, net9(51), net9(1));
    KT_EXPECT_EQ(t, arp_reply_to(), 0u);
    set_conf(dev, IPV4_DEVCONF_ARP_IGNORE, 0);
    // Unsolicited replies create nothing without arp_accept; with it a
    // unicast one makes a REACHABLE entry.
    arp_in(dev, ARPOP_REPLY, mac1, net9(60), net9(1), PACKET_HOST);
    KT_EXPECT_EQ(t, state_of(dev, net9(60)), 0xFF);
    set_conf(dev, IPV4_DEVCONF_ARP_ACCEPT, 1);
    arp_in(dev, ARPOP_REPLY, mac1, net9(60), net9(1), PACKET_HOST);
    KT_EXPECT_EQ(t, state_of(dev, net9(60)), NUD_REACHABLE);
    // Within locktime the first answer's address stays, unless gratuitous.
    arp_in(dev, ARPOP_REPLY, mac2, net9(60), net9(1), PACKET_HOST);
    u32 ip60 = net9(60);
    neighbour* n = neigh_lookup(&arp_tbl, &ip60, dev);
    KT_ASSERT(t, n);
    KT_EXPECT_EQ(t, memcmp(n->ha, mac1, 6), 0);
    arp_in(dev, ARPOP_REQUEST, mac2, net9(60), net9(60));
    KT_EXPECT_EQ(t, memcmp(n->ha, mac2, 6), 0);
    neigh_release(n);
    set_conf(dev, IPV4_DEVCONF_ARP_ACCEPT, 0);
    drain();
    down(dev);
}

// 1,100 distinct senders asking for our address are each learned (STALE,
// held by nobody): forced collection keeps ARP's table at gc_thresh3
// (1,024) entries at the most, and the newest sender is still learned.
// Entries made while a device does no ARP carry the device's own address;
// turning ARP on again (or off) drops them, so that resolution starts over.
KTEST_SUITE(arp_entries_go_when_the_arp_flag_changes) {
    net_device* dev = dev_with_peers();
    KT_ASSERT(t, dev);
    for (int round = 0; round < 2; round++) {
        const bool turn_on = round == 0;
        rtnl_lock();
        KT_EXPECT_EQ(t, dev_change_flags(dev, turn_on ? dev->flags | IFF_NOARP : dev->flags & ~IFF_NOARP), 0);
        rtnl_unlock();
        const u32 peer = net9(turn_on ? 7 : 8);
        neighbour* n = neigh_create(&arp_tbl, &peer, dev);
        KT_ASSERT(t, !IS_ERR(n));
        KT_EXPECT_EQ(t, n->nud_state, turn_on ? NUD_NOARP : NUD_NONE);
        neigh_release(n);
        rtnl_lock();
        KT_EXPECT_EQ(t, dev_change_flags(dev, dev->flags ^ IFF_NOARP), 0);
        rtnl_unlock();
        KT_EXPECT_EQ(t, state_of(dev, peer), 0xFF);
    }
    down(dev);
}

KTEST_SUITE(arp_table_bounded_under_many_senders) {
    net_device* dev = dev_with_peers();
    KT_ASSERT(t, dev);
    KT_EXPECT_EQ(t, arp_tbl.gc_thresh3, 1024);
    auto forced_runs = [] {
        unsigned long sum = 0;
        for (unsigned cpu = 0; cpu < NR_CPUS; cpu++)
            if (cpu_possible(cpu)) sum += per_cpu_ptr(arp_tbl.stats, cpu)->forced_gc_runs;
        return sum;
    };
    const unsigned long forced = forced_runs();
    int most = 0;
    u32 sip = 0;
    for (u32 i = 0; i < 1100; i++) {
        const u8 mac[6] = {2, 0, 0, 0x44, static_cast<u8>(i >> 8), static_cast<u8>(i)};
        sip = be(0x0A100000 | (i + 1));  // 10.16.x.y, one sender each
        arp_in(dev, ARPOP_REQUEST, mac, sip, net9(1));
        most = max(most, atomic_read(&arp_tbl.entries));
        if (i % 64 == 63) drain();
    }
    KT_EXPECT(t, most <= 1024);
    KT_EXPECT(t, most > 512);  // the senders did fill it
    KT_EXPECT(t, forced_runs() > forced);
    KT_EXPECT_EQ(t, state_of(dev, sip), NUD_STALE);
    drain();
    down(dev);
}
