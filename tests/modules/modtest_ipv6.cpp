// Test module: the IPv6 helpers the image keeps for the IPv6 module, used
// from a module as that one uses them. Its start-up runs the checks on
// packets it builds and prints "modtest_ipv6: N checks, M failed".
#include <net/if_inet6.h>
#include <net/ip6_route.h>
#include <net/ip_fib.h>
#include <net/ipv6.h>
#include <net/net_namespace.h>
#include <net/netfilter.h>
#include <ulvek/byteorder.h>
#include <ulvek/errno.h>
#include <ulvek/module.h>
#include <ulvek/printk.h>
#include <ulvek/skbuff.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

namespace {

// Both counters are written only by check() and printed once at the end of modtest_ipv6_init. A
// function that leaves early after a failed allocation skips its remaining checks, so the total
// can differ between runs.
int checks, failed;

// Returns void so that a void caller can write `return check(false, "allocation")`, which records
// the failure and leaves in one statement.
void check(bool ok, const char* what) {
    checks++;
    if (ok) return;
    failed++;
    pr_err("modtest_ipv6: FAILED %s\n", what);
}

// Takes words 0, 5, 6 and 7 of the address in host order and stores each high byte first; words 1
// to 4 stay zero. addr(0, 0xffff, 0x0a00, 1) sets bytes 10 to 15 to ff ff 0a 00 00 01, which is
// ::ffff:10.0.0.1.
in6_addr addr(u16 w0, u16 w5, u16 w6, u16 w7) {
    in6_addr a = {};
    a.s6_addr[0] = static_cast<u8>(w0 >> 8);
    a.s6_addr[1] = static_cast<u8>(w0);
    a.s6_addr[10] = static_cast<u8>(w5 >> 8);
    a.s6_addr[11] = static_cast<u8>(w5);
    a.s6_addr[12] = static_cast<u8>(w6 >> 8);
    a.s6_addr[13] = static_cast<u8>(w6);
    a.s6_addr[14] = static_cast<u8>(w7 >> 8);
    a.s6_addr[15] = static_cast<u8>(w7);
    return a;
}

void address_types() {
    // In the multicast rows the upper half of the expected value is the address's scope digit:
    // ff05::2 has 5 in 0x50042 and ff0e::1 has E in 0xE0002. The comparison is for equality, so a
    // wrong scope fails as well as a wrong kind.
    const struct {
        in6_addr a;
        int type;
        const char* what;
    } cases[] = {
        {addr(0xff02, 0, 0, 1), 0x20022, "ff02::1"},
        {addr(0xff01, 0, 0, 1), 0x10012, "ff01::1"},
        {addr(0xff05, 0, 0, 2), 0x50042, "ff05::2"},
        {addr(0xff0e, 0, 0, 1), 0xE0002, "ff0e::1"},
        {addr(0xfe80, 0, 0, 1), 0x20021, "fe80::1"},
        {addr(0xfec0, 0, 0, 1), 0x50041, "fec0::1"},
        {addr(0, 0, 0, 1), 0x20011, "::1"},
        {addr(0, 0, 0, 0), 0, "::"},
        {addr(0, 0xffff, 0x0a00, 1), 0xE1000, "::ffff:10.0.0.1"},
        {addr(0, 0, 0x0a00, 1), 0xE0081, "::10.0.0.1"},
        {addr(0x2000, 0, 0, 1), 0xE0001, "2000::1"},
        {addr(0xfc00, 0, 0, 1), 0xE0001, "fc00::1"},
    };
    for (const auto& c : cases) check(__ipv6_addr_type(&c.a) == c.type, c.what);
    check(__ipv6_addr_type(&in6addr_linklocal_allnodes) == 0x20022, "the all-nodes constant");
}

// An IPv6 packet: the fixed header, then `ext` (extension headers), then
// 8 bytes of transport header; the network header at the data.
skbuff* packet(u8 first, const u8* ext, u32 ext_len) {
    // The caller owns the returned buffer and must free it; null means the allocation failed.
    // Extension headers begin at offset 40 from the network header and the transport header at 40
    // + ext_len, and the offsets expected by the checks rest on this layout.
    skbuff* skb = alloc_skb(256, GFP_KERNEL);
    if (!skb) return nullptr;
    // Headroom can be reserved only while the buffer is empty, so this comes before the first
    // skb_put.
    skb_reserve(skb, 32);
    auto* ip6 = reinterpret_cast<ipv6hdr*>(skb_put(skb, sizeof(ipv6hdr)));
    memset(ip6, 0, sizeof(*ip6));
    ip6->version_prio = 0x60;
    ip6->nexthdr = first;
    ip6->saddr = addr(0x2001, 0, 0, 1);
    ip6->daddr = addr(0x2001, 0, 0, 2);
    memcpy(skb_put(skb, ext_len), ext, ext_len);
    memset(skb_put(skb, 8), 0, 8);
    skb_reset_network_header(skb);
    return skb;
}

void extension_headers() {
    check(ipv6_ext_hdr(NEXTHDR_HOP) && ipv6_ext_hdr(NEXTHDR_DEST) && ipv6_ext_hdr(NEXTHDR_NONE) &&
              !ipv6_ext_hdr(NEXTHDR_ESP) && !ipv6_ext_hdr(NEXTHDR_UDP),
          "extension header kinds");
    // Hop-by-hop, then a later fragment (offset 8 units).
    const u8 hop_frag[] = {NEXTHDR_FRAGMENT, 0, 1, 4, 0, 0, 0, 0, NEXTHDR_UDP, 0, 0x00, 0x40, 0, 0, 0, 7};
    skbuff* skb = packet(NEXTHDR_HOP, hop_frag, sizeof hop_frag);
    if (!skb) return check(false, "allocation");
    // `next` goes in as the type of the header at the starting offset and comes out as the type of
    // the header where the walk stopped.
    u8 next = NEXTHDR_HOP;
    u16 frag = 0;
    int off = ipv6_skip_exthdr(skb, sizeof(ipv6hdr), &next, &frag);
    // The hop-by-hop header has length field 0, so it takes 8 bytes and the fragment header is at
    // 40 + 8 = 48. The offset field is in network order and its low three bits are not part of the
    // offset, hence ntohs and the mask: 0x0040 is 8 units, or 64 bytes.
    check(off == 48 && next == NEXTHDR_FRAGMENT && (ntohs(frag) & ~7) == 0x40, "skip stops at a later fragment");
    unsigned where = 0;
    u16 fragoff = 0;
    int flags = 0;
    // A later fragment holds no transport header, so the type has to come from the fragment
    // header's own next-header byte. Unlike `frag` above, `fragoff` is compared without a byte
    // swap.
    check(ipv6_find_hdr(skb, &where, -1, &fragoff, &flags) == NEXTHDR_UDP && fragoff == 0x40 &&
              (flags & IP6_FH_F_FRAG),
          "a later fragment's transport type");
    kfree_skb(skb);

    // Destination options holding option 0x1e, then UDP.
    const u8 dest[] = {NEXTHDR_UDP, 0, 0x1e, 2, 0xaa, 0xbb, 0, 0};
    skb = packet(NEXTHDR_DEST, dest, sizeof dest);
    if (!skb) return check(false, "allocation");
    next = NEXTHDR_DEST;
    // `frag` still holds the non-zero value from the fragment packet, so expecting 0 also proves
    // that the call resets it.
    check(ipv6_skip_exthdr(skb, sizeof(ipv6hdr), &next, &frag) == 48 && next == NEXTHDR_UDP && frag == 0,
          "skip to UDP");
    where = 0;
    check(ipv6_find_hdr(skb, &where, NEXTHDR_TCP, nullptr, nullptr) == -ENOENT, "no TCP header");
    where = 0;
    // `where` receives the offset of the header found (48 here, 40 in the next search), so it is
    // put back to 0 before each search.
    check(ipv6_find_hdr(skb, &where, -1, nullptr, nullptr) == NEXTHDR_UDP && where == 48, "the transport header");
    where = 0;
    check(ipv6_find_hdr(skb, &where, NEXTHDR_DEST, nullptr, nullptr) == NEXTHDR_DEST && where == 40,
          "the destination options");
    // The options follow the header's next-header and length bytes, so the first one is at 40 + 2
    // = 42.
    check(ipv6_find_tlv(skb, 40, 0x1e) == 42, "an option found");
    check(ipv6_find_tlv(skb, 40, 201) == -1, "an option absent");
    kfree_skb(skb);

    // Hop-by-hop, routing, destination options without a home address:
    // the fragmentable part starts at the destination options.
    const u8 chain[] = {NEXTHDR_ROUTING, 0, 0, 0, 0, 0, 0, 0, NEXTHDR_DEST, 0, 0, 0, 0, 0, 0, 0,
                        NEXTHDR_UDP,     0, 1, 4, 0, 0, 0, 0};
    skb = packet(NEXTHDR_HOP, chain, sizeof chain);
    if (!skb) return check(false, "allocation");
    u8* nexthdr = nullptr;
    const int unfrag = ip6_find_1stfragopt(skb, &nexthdr);
    // Hop-by-hop is at 40, routing at 48 and destination options at 56. The returned pointer is to
    // the routing header's next-header byte, the one that would have to change if a fragment
    // header were inserted at 56.
    check(unfrag == 56 && nexthdr == skb_network_header(skb) + 48, "the unfragmentable part");
    kfree_skb(skb);
}

// Starts at -1, a value no u8 type can produce, so "nothing sent" can't be confused with a type of
// 0.
int sent_type = -1;
void test_sender(skbuff*, u8 type, u8, u32) { sent_type = type; }
// Never meant to run: it supplies a second function address for the refused registration and the
// refused removal.
void other_sender(skbuff*, u8, u8, u32) {}

void icmp_sender() {
    // The null packet is enough because test_sender ignores everything but the type.
    icmpv6_send(nullptr, 1, 0, 0);
    check(sent_type == -1, "nothing sent before a sender is registered");
    check(inet6_register_icmp_sender(test_sender) == 0, "sender registered");
    check(inet6_register_icmp_sender(other_sender) == -EBUSY, "a second sender refused");
    icmpv6_send(nullptr, 3, 0, 0);
    check(sent_type == 3, "the sender sends");
    check(inet6_unregister_icmp_sender(other_sender) == -EINVAL, "only the registered one is removed");
    // The sender must be gone before the module is unloaded, or the kernel would keep a pointer
    // into freed module code.
    check(inet6_unregister_icmp_sender(test_sender) == 0, "sender removed");
}

void tables_and_idents() {
    static const int handler = 0;
    // Only the address counts: the checks compare pointers, and an int has none of a protocol
    // record's fields, so nothing may read through `prot`.
    const auto* prot = reinterpret_cast<const inet6_protocol*>(&handler);
    static const ip_proto_offload offload = {.gso_segment = nullptr, .gro_receive = nullptr, .gro_complete = nullptr,
                                        .flags = INET6_PROTO_GSO_EXTHDR};
    check(inet6_add_protocol(prot, 253) == 0 && inet6_add_protocol(prot, 253) == -1 && inet6_protos[253] == prot,
          "a protocol slot taken once");
    check(inet6_del_protocol(prot, 253) == 0 && inet6_del_protocol(prot, 253) == -1, "a protocol slot freed once");
    check(inet6_add_offload(&offload, 253) == 0 && inet6_offloads[253] == &offload && inet6_del_offload(&offload, 253) == 0,
          "an offload slot");
    skbuff* skb = packet(NEXTHDR_UDP, nullptr, 0);
    if (!skb) return check(false, "allocation");
    bool nonzero = true;
    for (int i = 0; i < 20; i++) {
        // Cleared before each round, so an identifier left from the previous round can't hide a
        // call that sets nothing. The 20 rounds are gathered into one check.
        skb_shinfo(skb)->v6_frag_id = 0;
        ipv6_proxy_select_ident(skb);
        nonzero &= skb_shinfo(skb)->v6_frag_id != 0;
    }
    check(nonzero, "fragment identifiers are never 0");
    kfree_skb(skb);
}

// The ones'-complement sum of `len` bytes as a receiver adds them, with
// `acc` already in it; folded.
u16 fold_sum(u32 acc, const u8* p, u32 len) {
    for (u32 i = 0; i + 1 < len; i += 2) acc += static_cast<u32>(p[i]) << 8 | p[i + 1];
    // An odd last byte counts as the high half of a word padded with zero: the bytes 1, 2, 3 add
    // up to 0x0102 + 0x0300 = 0x0402.
    if (len & 1) acc += static_cast<u32>(p[len - 1]) << 8;
    while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
    return static_cast<u16>(acc);
}

// The IPv6 pseudo header as a receiver adds it (big-endian words).
u32 pseudo_words(const ipv6hdr* ip6, u32 len, u8 proto) {
    // The result is not folded; callers do that. For the addresses packet() writes, a length of 28
    // and UDP (17), it is 0x2002 + 0x2003 + 0x1c + 0x11 = 0x4032.
    u32 acc = fold_sum(0, ip6->saddr.s6_addr, 16);
    acc += fold_sum(0, ip6->daddr.s6_addr, 16);
    return acc + (len >> 16) + (len & 0xffff) + proto;
}

void udp_checksums() {
    const u8 body[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
    u8 dgram[8 + sizeof body] = {0x13, 0x88, 0x00, 0x35, 0, 8 + sizeof body, 0, 0};
    memcpy(dgram + 8, body, sizeof body);
    skbuff* skb = packet(NEXTHDR_UDP, nullptr, 0);
    if (!skb) return check(false, "allocation");
    // Drops the 8 zero bytes packet() adds as a transport header, so that the datagram directly
    // follows the fixed header.
    skb_trim(skb, sizeof(ipv6hdr));
    memcpy(skb_put(skb, sizeof dgram), dgram, sizeof dgram);
    skb->l4_hdr = static_cast<u16>(skb->l3_hdr + sizeof(ipv6hdr));
    auto* ip6 = reinterpret_cast<ipv6hdr*>(skb_network_header(skb));
    // Computed from the buffer's head, not its data pointer, so `uh` stays valid across the
    // skb_pull and skb_push below.
    u8* uh = skb->head + skb->l4_hdr;
    const u32 ulen = sizeof dgram;
    udp6_set_csum(false, skb, &ip6->saddr, &ip6->daddr, static_cast<int>(ulen));
    // The checksum field holds the complement of the sum of everything else, so adding all words
    // with the field included gives 0xffff.
    check(fold_sum(pseudo_words(ip6, ulen, NEXTHDR_UDP), uh, ulen) == 0xffff && skb->ip_summed == CHECKSUM_UNNECESSARY,
          "checksum computed in software");
    // Received as it was sent: checked at once (a short datagram).
    skb_pull(skb, sizeof(ipv6hdr));
    // Sending left the packet marked as verified. Both fields are cleared before a receive check
    // so that an earlier verdict can't stand in for adding up the bytes.
    skb->ip_summed = CHECKSUM_NONE;
    skb->sum_ok = 0;
    check(udp6_csum_init(skb, reinterpret_cast<udphdr*>(uh), NEXTHDR_UDP) == 0, "a good datagram accepted");
    // Flips one bit in the third body byte; the same operation below restores it.
    uh[10] ^= 0x40;
    skb->ip_summed = CHECKSUM_NONE;
    skb->sum_ok = 0;
    check(udp6_csum_init(skb, reinterpret_cast<udphdr*>(uh), NEXTHDR_UDP) != 0, "a damaged datagram refused");
    uh[10] ^= 0x40;
    const u8 saved_check[2] = {uh[6], uh[7]};
    uh[6] = uh[7] = 0;
    skb->ip_summed = CHECKSUM_NONE;
    check(udp6_csum_init(skb, reinterpret_cast<udphdr*>(uh), NEXTHDR_UDP) == 0, "no checksum: left to the socket");
    check(udp6_csum_init(skb, reinterpret_cast<udphdr*>(uh), 136) != 0, "UDP-Lite must carry one");
    // The real checksum goes back first, so that the next refusal is due to the coverage and not
    // to a zero checksum.
    uh[6] = saved_check[0];
    uh[7] = saved_check[1];
    uh[5] = 4;  // UDP-Lite coverage below the header
    check(udp6_csum_init(skb, reinterpret_cast<udphdr*>(uh), 136) != 0, "UDP-Lite coverage below 8");
    skb_push(skb, sizeof(ipv6hdr));
    skb->ip_summed = CHECKSUM_NONE;
    udp6_set_csum(true, skb, &ip6->saddr, &ip6->daddr, static_cast<int>(ulen));
    check(uh[6] == 0 && uh[7] == 0, "no checksum asked: none");
    // A non-zero gso_size marks the packet as one to be segmented. The field then holds the folded
    // pseudo-header sum alone, neither complemented nor including the data: 0x4032 here.
    skb_shinfo(skb)->gso_size = 4;
    udp6_set_csum(false, skb, &ip6->saddr, &ip6->daddr, static_cast<int>(ulen));
    const u16 field = static_cast<u16>(uh[6] << 8 | uh[7]);
    u32 p = pseudo_words(ip6, ulen, NEXTHDR_UDP);
    while (p >> 16) p = (p & 0xffff) + (p >> 16);
    check(field == p, "a segmented datagram carries the pseudo-header sum");
    skb_shinfo(skb)->gso_size = 0;
    kfree_skb(skb);
}

int events_seen;
int on_event(notifier*, unsigned long event, void* data) {
    // The address of the counter serves as a marker, so genuine address events that arrive while
    // the notifier is registered are not counted.
    if (event == 1 && data == &events_seen) events_seen++;
    return NOTIFY_DONE;
}
notifier nb = {.notifier_call = on_event};

void address_chain() {
    check(register_inet6addr_notifier(&nb) == 0, "notifier registered");
    inet6addr_notifier_call_chain(1, &events_seen);
    check(events_seen == 1, "address events reach the chain");
    check(unregister_inet6addr_notifier(&nb) == 0, "notifier removed");
    inet6addr_notifier_call_chain(1, &events_seen);
    check(events_seen == 1, "and no longer after");
}

// A route of the test's own through the loopback device: its output
// counts what reaches it.
int outputs;
// Consumes the packet, so a caller must not touch it after a successful ip6_local_out.
int count_output(sock*, skbuff* skb) {
    outputs++;
    kfree_skb(skb);
    return 0;
}

unsigned drop_all(const nf_hook_record*, skbuff*, const net_device*, const net_device*, nf_okfn) { return NF_DROP; }

void routes_and_local_out() {
    static u32 metrics[RTAX_MAX];
    static rt6_info rt;
    rt.dst.dev = init_net.loopback_dev;
    rt.dst.output = count_output;
    dst_init_metrics(&rt.dst, metrics, false);
    // The test's own reference, never dropped. The packets below borrow the route with
    // skb_dst_set_noref and take none.
    atomic_set(&rt.dst.__refcnt, 1);
    rt.rt6i_dst.addr = addr(0x2001, 0, 0, 2);
    rt.rt6i_src.addr = addr(0x2001, 0, 0, 1);

    frag_hdr fh = {};
    bool nonzero = true;
    for (int i = 0; i < 20; i++) {
        fh.identification = 0;
        ipv6_select_ident(&fh, &rt);
        nonzero &= fh.identification != 0;
    }
    check(nonzero, "a route's fragment identifiers are never 0");

    // The hop limit: the route's metric, else the device's setting, else
    // the namespace's, else the default.
    net_device* lo = init_net.loopback_dev;
    // The loopback device and the namespace are altered for the whole system until both pointers
    // are restored. No return may come in between: `all` is on the stack and would be left
    // dangling. The sources are added from weakest to strongest with the earlier ones still in
    // place, so 64, 17, 33 and 5 each prove that one overrides the last.
    void* saved_ip6 = lo->ip6_ptr;
    ipv6_devconf* saved_all = init_net.ipv6.devconf_all;
    lo->ip6_ptr = nullptr;
    init_net.ipv6.devconf_all = nullptr;
    check(ip6_dst_hoplimit(&rt.dst) == 64, "no IPv6 anywhere: the default hop limit");
    ipv6_devconf all = {.hop_limit = 17};
    init_net.ipv6.devconf_all = &all;
    check(ip6_dst_hoplimit(&rt.dst) == 17, "the namespace's hop limit");
    static inet6_dev idev;
    idev.cnf.hop_limit = 33;
    lo->ip6_ptr = &idev;
    check(ip6_dst_hoplimit(&rt.dst) == 33, "the device's hop limit");
    dst_metric_set(&rt.dst, RTAX_HOPLIMIT, 5);
    check(ip6_dst_hoplimit(&rt.dst) == 5, "the route's hop limit");
    lo->ip6_ptr = saved_ip6;
    init_net.ipv6.devconf_all = saved_all;

    // Local output: the length written, then the route's output unless a
    // hook takes the packet.
    static const u32 payloads[] = {100, 70000};
    for (u32 payload : payloads) {
        skbuff* skb = alloc_skb(payload + 64, GFP_KERNEL);
        if (!skb) return check(false, "allocation");
        auto* ip6 = reinterpret_cast<ipv6hdr*>(skb_put(skb, sizeof(ipv6hdr) + payload));
        memset(ip6, 0, sizeof(*ip6));
        ip6->version_prio = 0x60;
        skb_reset_network_header(skb);
        skb_dst_set_noref(skb, &rt.dst);
        outputs = 0;
        // A result of 1 means the packet was not consumed, so the same buffer can go through
        // ip6_local_out next. Offset 6 is the place of the next-header byte in the fixed header.
        check(__ip6_local_out(skb) == 1 && IP6CB(skb)->nhoff == 6, "the local-out step accepts");
        // 70000 does not fit the 16-bit field, so 0 is written. This must be read before the next
        // call, whose output frees the packet.
        check(ntohs(ip6->payload_len) == (payload > 0xffff ? 0 : payload), payload > 0xffff ? "a jumbo payload's length is 0" : "the payload length");
        check(ip6_local_out(skb) == 0 && outputs == 1, "sent along the route");
    }
    // The hook record is on the stack and drops all local IPv6 output while registered, so it must
    // be unregistered before the function returns. That is why a failed allocation below skips the
    // check instead of returning.
    nf_hook_record drop = {.link = {}, .hook = drop_all, .owner = THIS_MODULE, .priv = nullptr,
                           .pf = NFPROTO_IPV6, .hooknum = NF_INET_LOCAL_OUT, .priority = 0};
    if (nf_register_hook(&drop)) return check(false, "hook registered");
    skbuff* skb = alloc_skb(128, GFP_KERNEL);
    if (skb) {
        memset(skb_put(skb, sizeof(ipv6hdr)), 0, sizeof(ipv6hdr));
        skb_reset_network_header(skb);
        skb_dst_set_noref(skb, &rt.dst);
        outputs = 0;
        // The packet is not freed here, because the hook core frees what a hook drops.
        ip6_local_out(skb);
        check(outputs == 0, "a local-out hook's drop is not sent");
    }
    nf_unregister_hook(&drop);
}

// The last release of a device's IPv6 record: the device's reference
// goes either way; a record still alive is kept.
void device_records() {
    net_device* lo = init_net.loopback_dev;
    const int refs = netdev_refcnt_read(lo);
    auto* idev = static_cast<inet6_dev*>(kzalloc(sizeof(inet6_dev), GFP_KERNEL));
    if (!idev) return check(false, "allocation");
    // Zeroed memory is not an empty list; the head has to point to itself.
    INIT_LIST_HEAD(&idev->addr_list);
    idev->dev = lo;
    // Pairs with the reference that in6_dev_finish_destroy gives back, so the count should return
    // to `refs` after each of the two calls.
    dev_hold(lo);
    in6_dev_finish_destroy(idev);  // alive: kept, with a warning
    check(netdev_refcnt_read(lo) == refs, "the device's reference dropped for an alive record");
    // The first call kept the record, so it can be used again; marked dead, it is released by the
    // second call and must not be touched after that.
    idev->dead = 1;
    idev->stats.icmpv6dev = kzalloc(64, GFP_KERNEL);
    dev_hold(lo);
    in6_dev_finish_destroy(idev);  // freed after a grace period
    check(netdev_refcnt_read(lo) == refs, "and for a dead one");
}

// Returns 0 even when checks fail, so the module loads either way and the outcome is only in the
// log.
int __init modtest_ipv6_init() {
    address_types();
    extension_headers();
    icmp_sender();
    tables_and_idents();
    address_chain();
    udp_checksums();
    routes_and_local_out();
    device_records();
    pr_info("modtest_ipv6: %d checks, %d failed\n", checks, failed);
    return 0;
}

// Nothing is left to undo, as the check functions remove their own registrations, but a module
// with an init and no exit function could not be unloaded.
void modtest_ipv6_exit() {}

}  // namespace

MODULE_LICENSE("GPL");

module_init(modtest_ipv6_init);
module_exit(modtest_ipv6_exit);
