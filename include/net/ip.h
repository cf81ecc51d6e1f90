// The IPv4 packet layer: the header, the per-packet control block, the
// transport protocol table, the counters of /proc/net/snmp and the entry
// points of receive, local delivery, output and reassembly.
#pragma once

#include <asm/atomic.h>
#include <asm/checksum.h>
#include <net/dst.h>
#include <net/flow.h>
#include <ulvek/byteorder.h>
#include <ulvek/compiler.h>
#include <ulvek/percpu.h>
#include <ulvek/seqlock.h>
#include <ulvek/skbuff.h>
#include <ulvek/types.h>

struct net;
struct net_device;
struct packet_type;
struct sock;

struct iphdr {
    u8 ihl : 4, version : 4;
    u8 tos;
    u16 tot_len;
    u16 id;
    u16 frag_off;
    u8 ttl;
    u8 protocol;
    u16 check;
    u32 saddr;
    u32 daddr;
};
static_assert(sizeof(iphdr) == 20);

// Fragment field bits (host order).
constexpr u16 IP_CE = 0x8000;
constexpr u16 IP_DF = 0x4000;
constexpr u16 IP_MF = 0x2000;
constexpr u16 IP_OFFSET = 0x1FFF;

constexpr u8 IPTOS_TOS_MASK = 0x1E;
constexpr u8 IPTOS_RT_MASK = IPTOS_TOS_MASK & ~3;  // the TOS bits output routes are keyed by
constexpr u8 IPTOS_ECN_MASK = 0x03;
constexpr u8 IPTOS_PREC_INTERNETCONTROL = 0xC0;
constexpr int IPDEFTTL = 64;
constexpr u32 IP_MAX_MTU = 0xFFFF;

// Option types.
constexpr u8 IPOPT_END = 0;
constexpr u8 IPOPT_NOOP = 1;
constexpr u8 IPOPT_SEC = 130;
constexpr u8 IPOPT_LSRR = 131;
constexpr u8 IPOPT_TIMESTAMP = 68;
constexpr u8 IPOPT_CIPSO = 134;
constexpr u8 IPOPT_RR = 7;
constexpr u8 IPOPT_SID = 136;
constexpr u8 IPOPT_SSRR = 137;
constexpr u8 IPOPT_RA = 148;
constexpr u8 IPOPT_TS_TSONLY = 0;
constexpr u8 IPOPT_TS_TSANDADDR = 1;
constexpr u8 IPOPT_TS_PRESPEC = 3;
constexpr int MAX_IPOPTLEN = 40;

// Parsed options: offsets are from the start of the IP header.
struct ip_options {
    u32 faddr;    // first hop of a source route (network order)
    u32 nexthop;  // next address of a strict route being forwarded
    u8 optlen;
    u8 srr;
    u8 rr;
    u8 ts;
    u8 is_strictroute : 1, srr_is_hit : 1, is_changed : 1, rr_needaddr : 1, ts_needtime : 1, ts_needaddr : 1;
    u8 router_alert;
    u8 cipso;
    u8 pad;
};

// Options with their bytes, for replies and sockets.
struct ip_options_data {
    ip_options opt;
    u8 data[MAX_IPOPTLEN];
};

// The IPv4 view of a packet's control area.
struct ip_control_block {
    ip_options opt;
    u16 flags;
    u16 frag_max_size;  // largest fragment with don't-fragment seen by reassembly
};
constexpr u16 IPSKB_FORWARDED = 0x01;
constexpr u16 IPSKB_XFRM_TRANSFORMED = 0x04;  // went through an IPsec transformation
constexpr u16 IPSKB_FRAG_COMPLETE = 0x08;
constexpr u16 IPSKB_REROUTED = 0x10;
constexpr u16 IPSKB_DOREDIRECT = 0x20;
constexpr u16 IPSKB_FRAG_PMTU = 0x40;  // the sender asked for don't-fragment semantics

static inline ip_control_block* IPCB(const skbuff* skb) {
    return reinterpret_cast<ip_control_block*>(const_cast<char*>(skb->ctl_buf));
}
static_assert(sizeof(ip_control_block) <= 24);  // the fragment offset follows it

static inline iphdr* ip_hdr(const skbuff* skb) { return reinterpret_cast<iphdr*>(skb_network_header(skb)); }
static inline unsigned ip_hdrlen(const skbuff* skb) { return ip_hdr(skb)->ihl * 4u; }
static inline bool ip_is_fragment(const iphdr* iph) { return (iph->frag_off & htons(IP_MF | IP_OFFSET)) != 0; }
static inline u8* skb_transport_header(const skbuff* skb) { return skb->head + skb->l4_hdr; }
static inline void skb_reset_transport_header(skbuff* skb) { skb->l4_hdr = static_cast<u16>(skb->data - skb->head); }
static inline void skb_set_transport_header(skbuff* skb, int off) {
    skb->l4_hdr = static_cast<u16>(skb->data + off - skb->head);
}

// The 16-bit ones' complement checksum of a header of `ihl` words.
// The sum of a block that starts `offset` bytes into what `csum` covers:
// an odd start counts its words' bytes the other way round.
static inline __wsum csum_block_add(__wsum csum, __wsum csum2, unsigned offset) {
    if (offset & 1) csum2 = (csum2 >> 8) | (csum2 << 24);
    return csum_add(csum, csum2);
}
extern "C" {
// A transport checksum brought up to date after a field of the packet
// changed from `from` to `to` (RFC 1624). `pseudohdr`: the field is part of
// the pseudo header, which a partial checksum (finished by the device)
// holds alone; a complete packet sum follows such a change too.
void inet_proto_csum_replace4(u16* sum, skbuff* skb, u32 from, u32 to, bool pseudohdr);
void inet_proto_csum_replace16(u16* sum, skbuff* skb, const u32* from, const u32* to, bool pseudohdr);
}
static inline u16 ip_fast_csum(const void* iph, unsigned ihl) { return csum_fold(csum_partial(iph, static_cast<int>(ihl * 4), 0)); }
static inline void ip_send_check(iphdr* iph) {
    iph->check = 0;
    iph->check = ip_fast_csum(iph, iph->ihl);
}
// The TTL goes down by one; the checksum follows without a full sum.
static inline void ip_decrease_ttl(iphdr* iph) {
    u32 check = iph->check;
    check += htons(0x0100);
    iph->check = static_cast<u16>(check + (check >= 0xFFFF));
    iph->ttl--;
}

static inline bool ipv4_is_multicast(u32 addr) { return (addr & htonl(0xf0000000)) == htonl(0xe0000000); }
static inline bool ipv4_is_local_multicast(u32 addr) { return (addr & htonl(0xffffff00)) == htonl(0xe0000000); }
static inline bool ipv4_is_lbcast(u32 addr) { return addr == htonl(0xffffffff); }
static inline bool ipv4_is_zeronet(u32 addr) { return (addr & htonl(0xff000000)) == 0; }
static inline bool ipv4_is_loopback(u32 addr) { return (addr & htonl(0xff000000)) == htonl(0x7f000000); }

// The word hash of three values (lookup3's final mix).
static inline u32 jhash_rol(u32 w, unsigned s) { return (w << s) | (w >> (32 - s)); }
// The final mix of lookup3.
static inline u32 jhash_final(u32 a, u32 b, u32 c) {
    c ^= b; c -= jhash_rol(b, 14);
    a ^= c; a -= jhash_rol(c, 11);
    b ^= a; b -= jhash_rol(a, 25);
    c ^= b; c -= jhash_rol(b, 16);
    a ^= c; a -= jhash_rol(c, 4);
    b ^= a; b -= jhash_rol(a, 14);
    c ^= b; c -= jhash_rol(b, 24);
    return c;
}
static inline u32 jhash_3words(u32 a, u32 b, u32 c, u32 initval) {
    return jhash_final(a + 0xdeadbeef + initval, b + 0xdeadbeef + initval, c + 0xdeadbeef + initval);
}
// The mix of one 12-byte block of lookup3.
static inline void jhash_mix(u32& a, u32& b, u32& c) {
    a -= c; a ^= jhash_rol(c, 4);  c += b;
    b -= a; b ^= jhash_rol(a, 6);  a += c;
    c -= b; c ^= jhash_rol(b, 8);  b += a;
    a -= c; a ^= jhash_rol(c, 16); c += b;
    b -= a; b ^= jhash_rol(a, 19); a += c;
    c -= b; c ^= jhash_rol(b, 4);  b += a;
}
// lookup3's hash of an array of words with an initial value.
static inline u32 jhash2(const u32* k, unsigned length, u32 initval) {
    u32 a, b, c;
    a = b = c = 0xdeadbeef + (length << 2) + initval;
    for (; length > 3; length -= 3, k += 3) {
        a += k[0]; b += k[1]; c += k[2];
        jhash_mix(a, b, c);
    }
    if (!length) return c;
    if (length == 3) c += k[2];
    if (length >= 2) b += k[1];
    a += k[0];
    return jhash_final(a, b, c);
}

// ---- Transport protocols ----

struct ip_proto_handler {
    void (*early_demux)(skbuff* skb);
    int (*handler)(skbuff* skb);  // -P: deliver again as protocol P
    void (*err_handler)(skbuff* skb, u32 info);
    unsigned flags;
};
constexpr unsigned INET_PROTO_NOPOLICY = 0x1;
constexpr unsigned INET_PROTO_NETNS_OK = 0x2;
constexpr unsigned INET_PROTO_ICMP_STRICT = 0x4;
constexpr int MAX_INET_PROTOS = 256;

// ---- Counters ----

// IP counters, by the index /proc/net/snmp and netstat print them at.
enum : int {
    IPSTATS_MIB_INPKTS = 1,
    IPSTATS_MIB_INOCTETS,
    IPSTATS_MIB_INDELIVERS,
    IPSTATS_MIB_OUTFORWDATAGRAMS,
    IPSTATS_MIB_OUTPKTS,
    IPSTATS_MIB_OUTOCTETS,
    IPSTATS_MIB_INHDRERRORS,
    IPSTATS_MIB_INTOOBIGERRORS,
    IPSTATS_MIB_INNOROUTES,
    IPSTATS_MIB_INADDRERRORS,
    IPSTATS_MIB_INUNKNOWNPROTOS,
    IPSTATS_MIB_INTRUNCATEDPKTS,
    IPSTATS_MIB_INDISCARDS,
    IPSTATS_MIB_OUTDISCARDS,
    IPSTATS_MIB_OUTNOROUTES,
    IPSTATS_MIB_REASMTIMEOUT,
    IPSTATS_MIB_REASMREQDS,
    IPSTATS_MIB_REASMOKS,
    IPSTATS_MIB_REASMFAILS,
    IPSTATS_MIB_FRAGOKS,
    IPSTATS_MIB_FRAGFAILS,
    IPSTATS_MIB_FRAGCREATES,
    IPSTATS_MIB_INMCASTPKTS,
    IPSTATS_MIB_OUTMCASTPKTS,
    IPSTATS_MIB_INBCASTPKTS,
    IPSTATS_MIB_OUTBCASTPKTS,
    IPSTATS_MIB_INMCASTOCTETS,
    IPSTATS_MIB_OUTMCASTOCTETS,
    IPSTATS_MIB_INBCASTOCTETS,
    IPSTATS_MIB_OUTBCASTOCTETS,
    IPSTATS_MIB_CSUMERRORS,
    IPSTATS_MIB_NOECTPKTS,
    IPSTATS_MIB_ECT1PKTS,
    IPSTATS_MIB_ECT0PKTS,
    IPSTATS_MIB_CEPKTS,
    IPSTATS_MIB_MAX,
};

enum : int {
    ICMP_MIB_INMSGS = 1,
    ICMP_MIB_INERRORS = 2,
    ICMP_MIB_OUTMSGS = 14,
    ICMP_MIB_OUTERRORS = 15,
    ICMP_MIB_CSUMERRORS = 27,
    ICMP_MIB_MAX = 28,
};

// The extended counters IPv4 itself counts (TCP brings the rest).
enum : int {
    NET_MIB_ARPFILTER = 10,
    NET_MIB_IPRPFILTER = 78,
    NET_MIB_MAX = 113,
};

struct ipstats_mib {
    u64 mibs[IPSTATS_MIB_MAX];
    seqcount syncp;
};
struct icmp_mib {
    unsigned long mibs[ICMP_MIB_MAX];
};
struct net_mib {
    unsigned long mibs[NET_MIB_MAX];
};

extern per_cpu_var<ipstats_mib> ip_statistics;
extern per_cpu_var<icmp_mib> icmp_statistics;
extern per_cpu_var<net_mib> net_statistics;
extern atomic_t icmpmsg_statistics[512];

void ip_stats_add(int field, u64 val);
static inline void IP_INC_STATS(int field) { ip_stats_add(field, 1); }
static inline void IP_ADD_STATS(int field, u64 val) { ip_stats_add(field, val); }
u64 ip_stats_read(int field);
void icmp_stats_inc(int field);
unsigned long icmp_stats_read(int field);
void net_stats_inc(int field);
void net_stats_add(int field, unsigned long val);
unsigned long net_stats_read(int field);

// ---- Entry points ----

// The packet itself when its data is its own and has `headroom` bytes in
// front, else a private copy (the original is released). Null when memory
// ran out; the packet is gone then.
skbuff* ip_skb_private(skbuff* skb, unsigned headroom);

extern "C" {
extern const ip_proto_handler* inet_protos[MAX_INET_PROTOS];
int inet_add_protocol(const ip_proto_handler* prot, unsigned char protocol);
int inet_del_protocol(const ip_proto_handler* prot, unsigned char protocol);

int ip_rcv(skbuff* skb, net_device* dev, packet_type* pt, net_device* orig_dev);
int ip_local_deliver(skbuff* skb);
int ip_forward(skbuff* skb);

int ip_output(sock* sk, skbuff* skb);
int ip_mc_output(sock* sk, skbuff* skb);
int __ip_local_out(skbuff* skb);
int ip_local_out_sk(sock* sk, skbuff* skb);
// Sends a segment of a connected socket behind an IP header on the socket's
// cached route.
int ip_queue_xmit(sock* sk, skbuff* skb);
// Sends a reply on behalf of `sk` (a listener's SYN-ACK) from `saddr` to
// `daddr` with the IP options `opt` (none: null), behind an IP header
// built here; the packet carries its route already.
int ip_build_and_send_pkt(skbuff* skb, const sock* sk, u32 saddr, u32 daddr, const ip_options_data* opt);
void ip_sk_dst_reset(sock* sk);
int ip_fragment(sock* sk, skbuff* skb, int (*output)(sock*, skbuff*));
void ip_copy_metadata(skbuff* to, const skbuff* from);
// The headroom a device wants in front of the IP header.
unsigned ip_ll_reserved_space(const net_device* dev);

// The bytes reassembly holds, for /proc/net/sockstat.
int ip_frag_mem(net* ns);
int ip_frag_queues();
// The bucket a fragment's queue hashes to under the current seed.
unsigned ip_frag_bucket(const iphdr* iph);
// A new hash seed at once (as a long chain asks for), moving every queue.
void ip_frag_rehash_now();
// Reassembly's eviction and re-keying work.
struct work_item* ip_frag_work();
void ipfrag_init();

u32 ip_idents_reserve(u32 hash, int segs);
// A hash seed drawn from the random source on first use, never 0.
u32 ip_seed_once(u32* seed);
void __ip_select_ident(iphdr* iph, int segs);
// The identification of the datagram in `skb` (its header written), sent
// from `sk` (or none) as `segs` segments.
void ip_select_ident_segs(skbuff* skb, sock* sk, int segs);

// Options.
int ip_options_compile(net* ns, ip_options* opt, skbuff* skb);
int ip_options_echo(ip_options* dopt, skbuff* skb);
// Options a socket sends, from bytes in kernel or user memory: padded to
// words with end-of-list bytes and checked; an empty list gives none.
// The new record goes to *optp, the caller frees the old one.
int ip_options_get(net* ns, ip_options_data** optp, const u8* data, int optlen);
// The same into a record the caller owns (one datagram's options).
int ip_options_parse(net* ns, ip_options_data* opt, const u8* data, int optlen);
int ip_options_get_from_user(net* ns, ip_options_data** optp, const char* data, int optlen);
// A socket's options back in the form they were given.
void ip_options_undo(ip_options_data* opt);
void ip_options_build(skbuff* skb, const ip_options* opt, u32 daddr, u32 src, bool is_frag);
void ip_options_fragment(skbuff* skb);
int ip_options_rcv_srr(skbuff* skb);
void ip_forward_options(skbuff* skb);

int ip_call_ra_chain(skbuff* skb);
// Raw sockets that want router-alert packets passing through: on adds the
// socket (-EADDRINUSE when it is there), off removes it (-ENOBUFS when it
// is not); the removal callback runs once the socket is off the chain.
int ip_ra_control(struct sock* sk, bool on, void (*destructor)(struct sock*));
struct ip_ra_entry {
    ip_ra_entry* next;
    struct sock* sk;  // null once unlinked
    union {
        void (*destructor)(struct sock*);
        struct sock* saved_sk;  // after unlinking: released after the grace period
    };
    rcu_callback rcu;
};
extern ip_ra_entry* ip_ra_chain;
}

// Adds a fragment to its datagram's queue. 0: `skb` is now the whole
// datagram; otherwise the fragment was kept or dropped and is gone.
int ip_defrag(skbuff*& skb, u32 user);

// Defrag users.
constexpr u32 IP_DEFRAG_LOCAL_DELIVER = 0;
constexpr u32 IP_DEFRAG_CALL_RA_CHAIN = 1;
constexpr u32 IP_DEFRAG_AF_PACKET = 196613;  // packet-socket fanout: never answered with ICMP

// Reassembly for a frame seen below IPv4 (packet-socket fanout): the frame
// itself when it is no sound IPv4 fragment, else the whole datagram, or
// none when the fragment was kept (or dropped).
skbuff* ip_check_defrag(skbuff* skb, u32 user);

extern int sysctl_ip_default_ttl;
extern int sysctl_ip_dynaddr;
extern int sysctl_ip_early_demux;
