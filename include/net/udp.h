// UDP and UDP-Lite over IPv4: the header, the UDP socket, the socket
// tables (a primary hash by local port and a secondary one by local address
// and port), the per-packet control block and the counters.
#pragma once

#include <net/inet_sock.h>
#include <net/ip.h>
#include <ulvek/list.h>
#include <ulvek/netdevice.h>
#include <ulvek/spinlock.h>
#include <ulvek/types.h>

struct seq_file;

struct udphdr {
    u16 source;
    u16 dest;
    u16 len;  // UDP-Lite: the checksum coverage
    u16 check;
};

// The pseudo-header sum of a datagram of `len` bytes.
static inline __wsum udp_pseudo_sum(u32 saddr, u32 daddr, u32 len, u8 proto) {
    u32 s[3] = {saddr, daddr, htonl((static_cast<u32>(proto) << 16) | len)};
    return csum_partial(s, sizeof(s), 0);
}

// A tunnel carried in UDP to `port` (network order): its receive merging
// sees the datagrams' payload, whose protocol is `ipproto`.
struct udp_offload {
    u16 port;
    u8 ipproto;
    skbuff** (*gro_receive)(skbuff** head, skbuff* skb, udp_offload* uo);
    int (*gro_complete)(skbuff* skb, int nhoff, udp_offload* uo);
};
int udpv4_offload_init();
// For tunnel modules and the other IP version's UDP layer.
extern "C" {
__must_check int udp_add_offload(udp_offload* uo);
void udp_del_offload(udp_offload* uo);
// Receive merging of a tunnel's datagrams, past the UDP header (for each
// IP version's own UDP layer).
skbuff** udp_gro_receive(skbuff** head, skbuff* skb, udphdr* uh);
// A received datagram's checksum for merging, over the family's pseudo
// header: false (and the frame marked to flush) when it is bad.
bool udp_gro_checksum_ok(skbuff* skb, __wsum pseudo);
int udp_gro_complete(skbuff* skb, int nhoff);
// Segmentation of an aggregate carried in a UDP tunnel (skb->encap, the
// inner headers and inner_proto set, the data at the outer UDP header):
// the inner packet's segmenter cuts it, and every segment gets the outer
// headers again with its own UDP length and, for a tunnel that sums its
// datagrams, checksum.
skbuff* skb_udp_tunnel_segment(skbuff* skb, netdev_features_t features, bool is_ipv6);
}
static_assert(sizeof(udphdr) == 8);

constexpr int IPPROTO_UDPLITE = 136;
constexpr int UDP_CSUM_EARLY_MAX = 76;  // shorter datagrams are summed on arrival
constexpr int SOL_UDP = 17;
constexpr int SOL_UDPLITE = 136;

// UDP socket options.
constexpr int UDP_CORK = 1;
constexpr int UDP_ENCAP = 100;
constexpr int UDP_NO_CHECK6_TX = 101;
constexpr int UDP_NO_CHECK6_RX = 102;
constexpr int UDPLITE_SEND_CSCOV = 10;
constexpr int UDPLITE_RECV_CSCOV = 11;

// Encapsulation kinds.
constexpr u8 UDP_ENCAP_ESPINUDP_NON_IKE = 1;
constexpr u8 UDP_ENCAP_ESPINUDP = 2;
constexpr u8 UDP_ENCAP_L2TPINUDP = 3;

// lite_flags bits.
constexpr u8 UDPLITE_BIT = 0x1;
constexpr u8 UDPLITE_SEND_CC = 0x2;
constexpr u8 UDPLITE_RECV_CC = 0x4;

struct udp_sock {
    inet_sock inet;
    int pending;    // 0, or AF_INET while a corked datagram is built
    int cork_flag;  // UDP_CORK is on
    u8 encap_type;
    u8 no_check6_tx : 1, no_check6_rx : 1;
    u16 pending_len;  // bytes of the corked datagram, header included
    u16 send_coverage;
    u16 recv_coverage;
    u8 lite_flags;
    int (*encap_rcv)(struct sock* sk, skbuff* skb);
    void (*encap_destroy)(struct sock* sk);
};

static inline udp_sock* udp_sk(const struct sock* sk) {
    return reinterpret_cast<udp_sock*>(const_cast<struct sock*>(sk));
}
static inline bool udp_is_lite(const struct sock* sk) { return udp_sk(sk)->lite_flags != 0; }

// The UDP view of a packet's control area, behind the IPv4 part.
struct udp_skb_cb {
    char ipcb[24];
    u16 cscov;       // bytes the checksum covers
    u8 partial_cov;  // 1: a UDP-Lite datagram covered only in part
};
static inline udp_skb_cb* UDP_SKB_CB(const skbuff* skb) {
    return reinterpret_cast<udp_skb_cb*>(const_cast<char*>(skb->ctl_buf));
}
static_assert(sizeof(udp_skb_cb) <= PKTINFO_CB_OFFSET);

// One slot of a table: its chain, the socks on it and its lock.
// Chains end in a marker naming their slot: lookups walk them under RCU
// without the lock and start over when they end on another slot's marker.
struct udp_slot {
    hlist_nulls_head chain;  // by sk_nulls_node (primary) or addr_port_link (secondary)
    int count;
    spinlock lock;  // guards: chain and count; secondary slot locks nest inside primary ones
};

struct udp_table {
    udp_slot* port_slots;
    udp_slot* addr_port_slots;
    u32 slot_mask;
    u32 slot_log;
};

static inline udp_slot* udp_primary_slot(const udp_table* t, unsigned port) {
    return &t->port_slots[port & t->slot_mask];
}
static inline udp_slot* udp_secondary_slot(const udp_table* t, unsigned hash) {
    return &t->addr_port_slots[hash & t->slot_mask];
}

// The address part of the secondary hash (the port is mixed in by xor).
u32 udp4_addr_hash(u32 addr);

// Counters, by the order /proc/net/snmp prints them.
enum : int {
    UDP_MIB_INDATAGRAMS = 0,
    UDP_MIB_NOPORTS,
    UDP_MIB_INERRORS,
    UDP_MIB_OUTDATAGRAMS,
    UDP_MIB_RCVBUFERRORS,
    UDP_MIB_SNDBUFERRORS,
    UDP_MIB_CSUMERRORS,
    UDP_MIB_IGNOREDMULTI,
    UDP_MIB_MAX,
};
void udp_stats_inc(bool lite, int field);
unsigned long udp_stats_read(bool lite, int field);
static inline void UDP_INC_STATS(bool lite, int field) { udp_stats_inc(lite, field); }

extern "C" {
extern proto udp_prot;
extern proto udplite_prot;

int udp_lib_get_port(struct sock* sk, unsigned short snum, bool (*saddr_comp)(const struct sock*, const struct sock*),
                     unsigned hash2_nulladdr);
int udp_v4_get_port(struct sock* sk, unsigned short snum);
bool ipv4_rcv_saddr_equal(const struct sock* sk1, const struct sock* sk2);
void udp_lib_unhash(struct sock* sk);
void udp_lib_rehash(struct sock* sk, u16 newhash);
void udp_v4_rehash(struct sock* sk);
void udp_lib_hash(struct sock* sk);
struct sock* __udp4_lib_lookup(u32 saddr, u16 sport, u32 daddr, u16 dport, int dif, udp_table* table);
struct sock* udp4_lib_lookup(u32 saddr, u16 sport, u32 daddr, u16 dport, int dif);
// True when the socket takes a broadcast or multicast datagram of this
// four-tuple arriving on dif.
bool __udp_is_mcast_sock(const struct sock* sk, u16 loc_port, u32 loc_addr, u16 rmt_port, u32 rmt_addr, int dif);
// Before the route lookup: the one socket a datagram can go to, with its
// cached input route, attached to the packet (nothing when that is not
// cheap to tell).
void udp_v4_early_demux(skbuff* skb);
void udp_table_init(udp_table* table, const char* name);
// A /proc/net record file of a UDP table: its name and how it opens.
struct file_operations;
struct udp_seq_afinfo {
    const char* name;
    const file_operations* fops;
};
int udp_proc_register(net* ns, const udp_seq_afinfo* afinfo);
void udp_proc_unregister(net* ns, const udp_seq_afinfo* afinfo);
// /proc/net/udp and /proc/net/udplite, made with each namespace.
int udp4_proc_init();
void udp4_proc_exit();
int udplite4_proc_init();
void udp_init();

// Datagrams.
int udp_sendmsg(kiocb* iocb, struct sock* sk, msghdr* m, size_t len);
int udp_recvmsg(kiocb* iocb, struct sock* sk, msghdr* m, size_t len, int noblock, int flags, int* addr_len);
// Appends a page to the socket's corked datagram (opening one on a
// connected socket); pushes it unless more is to come.
int udp_sendpage(struct sock* sk, page* pg, int offset, size_t size, int flags);
int udp_push_pending_frames(struct sock* sk);
// The checksum of a datagram prepared for the device's summing (its header
// at the transport header): left to the device, or finished here when the
// payload continues in a chain of fragment buffers.
void udp4_hwcsum(skbuff* skb, u32 src, u32 dst);
// The checksum of a tunnel's outgoing datagram of `len` bytes (its header
// at the transport header): none, left to the segmenter or the route's
// device, or computed here.
void udp_set_csum(bool nocheck, skbuff* skb, u32 saddr, u32 daddr, int len);
// Shared with the IPv6 helpers: a finished sum (0 sent as 0xffff), the sum
// of a datagram's first `len` bytes, the rest of a receive check (0 when it
// holds), and UDP-Lite's coverage from its length field (0 when valid).
u16 udp_csum_finish(__wsum sum);
__wsum udp_bytes_sum(const skbuff* skb, u32 len);
// An outgoing datagram's checksum once its pseudo-header sums to `pseudo`:
// left to the device when it can (`device`), else computed over its `len`
// bytes.
void udp_finish_csum(skbuff* skb, udphdr* uh, __wsum pseudo, u32 len, bool device);
int udp_lib_checksum_complete(skbuff* skb);
int udplite_checksum_init(skbuff* skb, const udphdr* uh);
void udp_flush_pending_frames(struct sock* sk);
int __udp4_lib_rcv(skbuff* skb, udp_table* table, int proto);
void __udp4_lib_err(skbuff* skb, u32 info, udp_table* table);
int udp_queue_rcv_skb(struct sock* sk, skbuff* skb);
int __udp_queue_rcv_skb(struct sock* sk, skbuff* skb);
int udp_ioctl(struct sock* sk, int cmd, unsigned long arg);
int udp_disconnect(struct sock* sk, int flags);
int udp_setsockopt(struct sock* sk, int level, int optname, char* optval, unsigned optlen);
int udp_getsockopt(struct sock* sk, int level, int optname, char* optval, int* optlen);
int udp_lib_setsockopt(struct sock* sk, int level, int optname, char* optval, unsigned optlen,
                       int (*push_pending_frames)(struct sock*));
int udp_lib_getsockopt(struct sock* sk, int level, int optname, char* optval, int* optlen);
void udp_destroy_sock(struct sock* sk);
void udp_lib_close(struct sock* sk, long timeout);
unsigned udp_poll(file* f, socket* sock, poll_wait_table* wait);
void udp_encap_enable();
void udplite4_register();
}

// UDP's memory pool (UDP-Lite keeps none): pages charged by receive
// queues, its three page limits, and the bytes a socket may always have
// queued each way whatever the pool holds.
extern atomic_t udp_memory_allocated;
extern long sysctl_udp_mem[3];
extern int sysctl_udp_rmem_min;
extern int sysctl_udp_wmem_min;

// The tables (the UDP one shares its type's name).
extern struct udp_table udp_table;
extern struct udp_table udplite_table;
