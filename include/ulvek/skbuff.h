// Packet buffers: a head record describing one packet and pointing into a
// data area that may be shared by clones; the shared record at the data
// area's end; counted packet queues.
#pragma once

#include <asm/atomic.h>
#include <ulvek/compiler.h>
#include <ulvek/gfp.h>
#include <ulvek/ktime.h>
#include <ulvek/spinlock.h>
#include <ulvek/types.h>

struct sock;
struct net_device;
struct page;
struct page_frag;
struct iov_iter;
struct kmem_cache;
struct pipe_info;

// Data alignment and the fixed overheads the accounting uses.
constexpr u32 SMP_CACHE_BYTES_NET = 64;
constexpr u32 SKB_DATA_ALIGN(u32 x) { return (x + SMP_CACHE_BYTES_NET - 1) & ~(SMP_CACHE_BYTES_NET - 1); }
constexpr u32 SKB_HEAD_OVERHEAD = 192;
constexpr u32 SKB_SHARED_OVERHEAD = 192;
constexpr u32 SKB_TRUESIZE(u32 x) { return x + SKB_HEAD_OVERHEAD + SKB_SHARED_OVERHEAD; }
constexpr unsigned MAX_SKB_FRAGS = 17;
constexpr u16 SKB_HDR_UNSET = 0xffff;

// __alloc_skb flags.
constexpr int SKB_ALLOC_FCLONE = 1;
constexpr int SKB_ALLOC_RX = 2;
constexpr int SKB_ALLOC_NAPI = 4;

// ip_summed states.
constexpr u8 CHECKSUM_NONE = 0;
constexpr u8 CHECKSUM_UNNECESSARY = 1;
constexpr u8 CHECKSUM_COMPLETE = 2;
constexpr u8 CHECKSUM_PARTIAL = 3;

// fclone_role values.
constexpr u8 SKB_FCLONE_UNAVAILABLE = 0;
constexpr u8 SKB_FCLONE_ORIG = 1;
constexpr u8 SKB_FCLONE_CLONE = 2;

struct skbuff_frag {
    page* frag_page;
    u16 frag_off;
    u16 frag_len;
};

struct skbuff;

struct zerocopy_notice {
    void (*callback)(zerocopy_notice* notice, bool success);
};

// At `end` of every data area.
struct skbuff_shared {
    u8 frag_count;
    u8 tx_bits;
    u16 gso_size;
    u16 gso_count;
    u16 gso_type;
    skbuff* frag_chain;
    ktime_t hw_stamp;
    u32 stamp_key;
    u32 v6_frag_id;
    atomic_t data_ref;  // low 16 bits all references, high 16 payload-only ones
    union {
        zerocopy_notice* zc_notice;  // with SKBTX_DEV_ZEROCOPY
        // Otherwise the argument of a release function its maker set (a
        // transmit ring's frame). The control area is not the place: it
        // belongs to whichever layer holds the buffer.
        void* release_arg;
    };
    skbuff_frag page_frags[MAX_SKB_FRAGS];
};
static_assert(SKB_DATA_ALIGN(sizeof(skbuff_shared)) <= SKB_SHARED_OVERHEAD);

// gso_type bits: what a frame of several segments is made of.
constexpr u16 SKB_GSO_TCPV4 = 0x1;
constexpr u16 SKB_GSO_UDP = 0x2;    // one datagram, sent as IP fragments
constexpr u16 SKB_GSO_DODGY = 0x4;  // from an untrusted writer: recount the segments
constexpr u16 SKB_GSO_TCP_ECN = 0x8;
constexpr u16 SKB_GSO_TCPV6 = 0x10;
constexpr u16 SKB_GSO_GRE = 0x40;
constexpr u16 SKB_GSO_GRE_CSUM = 0x80;
constexpr u16 SKB_GSO_IPIP = 0x100;
constexpr u16 SKB_GSO_SIT = 0x200;
constexpr u16 SKB_GSO_UDP_TUNNEL = 0x400;
constexpr u16 SKB_GSO_UDP_TUNNEL_CSUM = 0x800;
constexpr u16 SKB_GSO_MPLS = 0x1000;
constexpr u16 SKB_GSO_TUNNEL_REMCSUM = 0x2000;  // the tunnel's receiver finishes the inner checksum

// tx_bits: what the sender asked to hear about the packet's transmission.
constexpr u8 SKBTX_HW_TSTAMP = 1;
constexpr u8 SKBTX_SW_TSTAMP = 2;
constexpr u8 SKBTX_DEV_ZEROCOPY = 8;
constexpr u8 SKBTX_WIFI_STATUS = 0x10;
constexpr u8 SKBTX_SHARED_FRAG = 32;
constexpr u8 SKBTX_SCHED_TSTAMP = 0x40;
constexpr u8 SKBTX_ACK_TSTAMP = 0x80;
constexpr u8 SKBTX_ANY_SW_TSTAMP = SKBTX_SW_TSTAMP | SKBTX_SCHED_TSTAMP | SKBTX_ACK_TSTAMP;

struct skbuff {
    skbuff* q_next;
    skbuff* q_prev;
    ktime_t stamp;
    sock* owner;
    net_device* dev;
    alignas(8) char ctl_buf[48];
    unsigned long route;  // dst pointer; bit 0: borrowed, no reference held
    void (*release_fn)(skbuff*);
    void* secpath;
    void* conntrack;
    u32 len;
    u32 data_len;
    u16 l2_len;
    u16 writable_hdr;
    u16 tx_queue;
    u8 shared_data : 1, payload_ref : 1, fclone_role : 2, peek_seen : 1, head_in_page : 1, more_coming : 1;
    // The block copied whole by header copies, from here to l2_hdr.
    u8 rx_kind : 3, reserve_mem : 1, allow_frag : 1, mod_bits0 : 3;
    u8 mod_bits1 : 1, ip_summed : 2, reorder_ok : 1, hash_l4 : 1, hash_sw : 1, wifi_ack_known : 1, wifi_ack_ok : 1;
    u8 fcs_absent : 1, encap : 1, encap_sum_hdr : 1, sum_ok : 1, sum_sw_done : 1, sum_depth : 2, sum_failed : 1;
    // inner_ip: inner_proto is an IP protocol number (what follows the
    // tunnel header is a network packet), else an Ethernet type (network
    // order) of an inner frame.
    u8 mod_bits2 : 4, remote_sum : 1, inner_ip : 1;
    union {
        u32 csum;
        struct {
            u16 sum_start;
            u16 sum_offset;
        };
    };
    u32 tx_priority;
    s32 in_ifindex;
    u32 flow_hash;
    u16 vlan_tpid;
    u16 vlan_tag;
    u32 tx_cpu;
    u32 fwmark;
    u32 drops_seen;  // the owner's drop count when the packet was queued
    u32 napi_id;     // the busy-poll id of the receive context it came from
    u16 inner_proto;
    u16 inner_l4, inner_l3, inner_l2;
    u16 l3_proto;
    u16 l4_hdr, l3_hdr, l2_hdr;
    // A software segment's csum covers its bytes from here (an offset from
    // head) to its end.
    u16 seg_sum_start;
    // A queued TCP segment: csum holds the sum of its first tx_sum_len
    // payload bytes, summed as the send loop copied them (not copied by
    // clones or header copies: it describes this buffer's own front).
    u16 tx_sum_len;
    // Set explicitly by every allocator from here on.
    u8* tail;
    u8* end;
    u8* head;
    u8* data;
    u32 mem_charge;
    atomic_t ref_count;
};
static_assert(SKB_DATA_ALIGN(sizeof(skbuff)) <= SKB_HEAD_OVERHEAD);

// A counted circular queue whose sentinel is the queue itself.
struct skbuff_queue {
    skbuff* q_next;
    skbuff* q_prev;
    u32 qlen;
    spinlock lock;  // guards: the links and qlen for the locked operations
};

// The cache of packet heads; exported so that others allocate heads from it.
extern "C" kmem_cache* skbuff_head_cache;

static inline skbuff_shared* skb_shinfo(const skbuff* skb) { return reinterpret_cast<skbuff_shared*>(skb->end); }

// Transmit time stamps: the kinds reported, and the report of a sent
// packet's stamp (hardware, or now when null) on its socket's error queue.
enum : int { SCM_TSTAMP_SND = 0, SCM_TSTAMP_SCHED = 1, SCM_TSTAMP_ACK = 2 };
extern int sysctl_tstamp_allow_data;
extern "C" {
void __nf_reset(skbuff* skb);
void __skb_tstamp_tx(skbuff* orig, const ktime_t* hwstamp, sock* sk, int kind);
void skb_tstamp_tx(skbuff* orig, const ktime_t* hwstamp);
// A clone a driver kept for hardware stamping, handed back with its stamp.
void skb_complete_tx_timestamp(skbuff* skb, ktime_t* hwstamp);
// A frame's 802.11 acknowledgement status reported to its socket.
void skb_complete_wifi_ack(skbuff* skb, bool acked);
}
// Drops the packet's connection-tracking reference (a delivered packet
// keeps no tracking entry alive).
static inline void nf_reset(skbuff* skb) {
    if (unlikely(skb->conntrack)) __nf_reset(skb);
}
// A packet made from another (a copy, a fragment) joins its tracking entry.
static inline void nf_copy_conntrack(skbuff* to, const skbuff* from) {
    nf_reset(to);
    to->conntrack = from->conntrack;
    if (to->conntrack) atomic_inc(static_cast<atomic_t*>(to->conntrack));  // its first word counts references
}
// Where a driver hands the packet to its hardware: the software stamp.
static inline void skb_tx_timestamp(skbuff* skb) {
    if (skb_shinfo(skb)->tx_bits & SKBTX_SW_TSTAMP) skb_tstamp_tx(skb, nullptr);
}
static inline u32 skb_headlen(const skbuff* skb) { return skb->len - skb->data_len; }
static inline bool skb_is_nonlinear(const skbuff* skb) { return skb->data_len != 0; }
static inline u32 skb_headroom(const skbuff* skb) { return static_cast<u32>(skb->data - skb->head); }
static inline u32 skb_tailroom(const skbuff* skb) {
    return skb_is_nonlinear(skb) ? 0 : static_cast<u32>(skb->end - skb->tail);
}
static inline void skb_reserve(skbuff* skb, u32 len) {
    skb->data += len;
    skb->tail += len;
}
static inline bool skb_cloned(const skbuff* skb) {
    return skb->shared_data && (atomic_read(&skb_shinfo(skb)->data_ref) & 0xffff) != 1;
}
static inline bool skb_shared(const skbuff* skb) { return atomic_read(&skb->ref_count) != 1; }
// Whether another head that may write them shares the bytes in front of
// the data: holders of the payload alone (payload_ref) do not count.
static inline bool skb_header_cloned(const skbuff* skb) {
    if (!skb->shared_data) return false;
    const int ref = atomic_read(&skb_shinfo(skb)->data_ref);
    return (ref & 0xffff) - (ref >> 16) != 1;
}
// The head gives up its header room to its clones, which then write their
// headers there without a copy; its reference counts as payload only. For
// a head that holds its data alone, before any clone is made of it (so
// nobody else changes the count meanwhile and a plain store does).
static inline void __skb_header_release(skbuff* skb) {
    skb->payload_ref = 1;
    atomic_set(&skb_shinfo(skb)->data_ref, atomic_read(&skb_shinfo(skb)->data_ref) + (1 << 16));
}
// The checksum needs no further check: the device verified it, or a check
// in software did (sum_ok, which outlives a later change of ip_summed).
static inline bool skb_csum_unnecessary(const skbuff* skb) {
    return skb->ip_summed == CHECKSUM_UNNECESSARY || skb->sum_ok;
}
static inline skbuff* skb_get(skbuff* skb) {
    atomic_inc(&skb->ref_count);
    return skb;
}

extern "C" {
void skb_init();
__must_check skbuff* __alloc_skb(u32 size, gfp_t gfp, int flags, int node);
static inline skbuff* alloc_skb(u32 size, gfp_t gfp) { return __alloc_skb(size, gfp, 0, -1); }
// Wraps a data area the caller allocated: frag_size 0 for a kmalloc'd one,
// else the size of the page fragment it is. Null without memory.
skbuff* build_skb(void* data, unsigned frag_size);
// The transport header and payload bytes of each segment of a GSO packet
// (the inner transport header too for an encapsulated one).
unsigned skb_gso_transport_seglen(const skbuff* skb);
void __skb_warn_lro_forwarding(const skbuff* skb);
// A receive-offload aggregate (merged by the device, with a segment size but
// no segmentation type) cannot be cut up again: it must not be forwarded.
static inline bool skb_warn_if_lro(const skbuff* skb) {
    const skbuff_shared* sh = skb_shinfo(skb);
    if (skb_is_nonlinear(skb) && sh->gso_size && !sh->gso_type) {
        __skb_warn_lro_forwarding(skb);
        return true;
    }
    return false;
}
// A fragment of size bytes from this CPU's receive page cache; the page
// goes when every fragment of it is put. Null without memory.
void* netdev_alloc_frag(unsigned size);
void* napi_alloc_frag(unsigned size);  // from the receive soft interrupt only
// Receive headroom: room for the headers a packet may gain on the way.
constexpr unsigned NET_SKB_PAD = 64;
constexpr unsigned NET_IP_ALIGN = 2;
struct napi_struct;
// A receive packet for dev of length bytes, NET_SKB_PAD of headroom
// reserved (and NET_IP_ALIGN more from the NAPI context).
skbuff* __netdev_alloc_skb(net_device* dev, unsigned length, gfp_t gfp);
skbuff* __napi_alloc_skb(napi_struct* napi, unsigned length, gfp_t gfp);
static inline skbuff* alloc_skb_fclone(u32 size, gfp_t gfp) { return __alloc_skb(size, gfp, SKB_ALLOC_FCLONE, -1); }
__must_check skbuff* alloc_skb_with_frags(u32 header_len, u32 data_len, int max_page_order, int* errcode,
                                          gfp_t gfp);
__must_check skbuff* __alloc_skb_head(gfp_t gfp, int node);
__must_check skbuff* skb_clone(skbuff* skb, gfp_t gfp);
// Releases all that dst held and makes it a clone of src; dst.
skbuff* skb_morph(skbuff* dst, skbuff* src);
__must_check skbuff* skb_clone_sk(skbuff* skb);
// Whether skb is the first of a fast-clone pair whose companion is still
// in flight for sk (a retransmission of something not yet sent out).
bool skb_fclone_busy(const sock* sk, const skbuff* skb);
__must_check skbuff* skb_copy(const skbuff* skb, gfp_t gfp);
// A private data area grown by nhead bytes of headroom and ntail of
// tailroom; 0 or -ENOMEM (the packet unchanged).
__must_check int pskb_expand_head(skbuff* skb, u32 nhead, u32 ntail, gfp_t gfp);
// Software completion of a received packet's checksum (over its first len
// bytes): 0 when it holds.
u16 __skb_checksum_complete_head(skbuff* skb, u32 len);
u16 __skb_checksum_complete(skbuff* skb);
// A private copy with the given room before and after the data; header
// offsets follow the data.
__must_check skbuff* skb_copy_expand(const skbuff* skb, u32 newheadroom, u32 newtailroom, gfp_t gfp);
// Cuts the payload (from the data on) into pieces of the segment size, each
// a new frame behind a copy of the headers from the MAC header to the data,
// chained through q_next, each with its payload's sum in csum (from
// seg_sum_start) and the same headroom; the frame itself is left as it was. An error pointer when memory ran out.
__must_check skbuff* skb_segment(skbuff* skb);
void kfree_skb(skbuff* skb);
void consume_skb(skbuff* skb);
void __kfree_skb(skbuff* skb);
void kfree_skb_list(skbuff* segs);
void skb_tx_error(skbuff* skb);
// Replaces zero-copy user fragments by kernel copies: 0 or -ENOMEM (the packet unchanged).
__must_check int skb_copy_ubufs(skbuff* skb, gfp_t gfp);
[[noreturn]] void skb_panic(skbuff* skb, u32 sz, void* addr, const char msg[]);

// Header fields a clone or copy takes over from old.
void __copy_skb_header(skbuff* n, const skbuff* old);
// A private copy of the linear part behind `headroom` bytes, sharing the
// page fragments; null when memory ran out.
__must_check skbuff* __pskb_copy_fclone(skbuff* skb, int headroom, gfp_t gfp, bool fclone);
// Frees a packet whose data were merged elsewhere (its head kept when
// head_stolen).
void kfree_skb_partial(skbuff* skb, bool head_stolen);

// Data operations.
u8* skb_put(skbuff* skb, u32 len);
u8* skb_push(skbuff* skb, u32 len);
u8* skb_pull(skbuff* skb, u32 len);
void skb_trim(skbuff* skb, u32 len);
// Moves the first `len` bytes of `from` to the end of `to`; the bytes
// moved, 0 when they cannot be.
int skb_shift(skbuff* to, skbuff* from, int len);
// Bytes past len (linear tail and fragments) move to the empty skb1.
void skb_split(skbuff* skb, skbuff* skb1, u32 len);
// Appends from's data to `to` (copying a small linear part, else moving
// page fragments); *delta_truesize is the memory charge that moved.
bool skb_try_coalesce(skbuff* to, skbuff* from, bool* fragstolen, int* delta_truesize);
// Makes delta more bytes linear; the new tail, or null (too short, or no
// memory: the packet may then be only partly pulled and is to be dropped).
u8* __pskb_pull_tail(skbuff* skb, int delta);
__must_check int __skb_linearize(skbuff* skb);
// Drops len bytes off the front, page fragments included (the shared
// record must be the caller's own).
void __pskb_trim_head(skbuff* skb, u32 len);
__must_check int ___pskb_trim(skbuff* skb, u32 len);
__must_check int skb_copy_bits(const skbuff* skb, int offset, void* to, int len);
// Sums over the packet's bytes wherever they lie (a range outside the
// packet leaves csum as it was).
u32 skb_checksum(const skbuff* skb, int offset, int len, u32 csum);
u32 skb_copy_and_csum_bits(const skbuff* skb, int offset, u8* to, int len, u32 csum);
// The fragment has `size` bytes of room at least: a 32 KiB compound page
// when one comes without waiting, else a single page; false when neither.
bool skb_page_frag_refill(unsigned size, page_frag* pfrag, gfp_t gfp);
// The socket's page fragment has 32 bytes of room at least; false when no
// page could be had (the protocol enters memory pressure).
bool sk_page_frag_refill(sock* sk, page_frag* pfrag);
__must_check int skb_store_bits(skbuff* skb, int offset, const void* from, int len);
// A short copy is a fault only while the iterator still has room: 0 when
// it simply filled up.
__must_check int skb_copy_datagram_iter(const skbuff* skb, int offset, iov_iter* to, int len);
// The same, adding the copied bytes' sum to *csum, which holds the sum of
// the packet's bytes before offset: 0 or -EFAULT.
__must_check int skb_copy_and_csum_datagram(const skbuff* skb, int offset, iov_iter* to, int len, u32* csum);
// Up to len bytes from offset into the pipe, releasing sk's owner lock
// meanwhile; bytes moved or the pipe's error.
__must_check ssize_t skb_splice_bits(skbuff* skb, sock* sk, unsigned offset, pipe_info* pipe, unsigned len,
                                     unsigned flags);
__must_check int skb_copy_datagram_from_iter(skbuff* skb, int offset, iov_iter* from, int len);

// Room and privacy.
// Moves every header offset (and a partial checksum's start) by delta.
void skb_headers_offset_update(skbuff* skb, int delta);
// skb_put on `tail`, the last buffer of skb's chain, counted in skb too.
u8* pskb_put(skbuff* skb, skbuff* tail, u32 len);
// A packet with at least `headroom` bytes in front of the data (skb is
// left as it is); null when memory ran out.
__must_check skbuff* skb_realloc_headroom(skbuff* skb, u32 headroom);
// pad zeroed bytes behind the data (len unchanged); -ENOMEM after freeing
// the packet.
__must_check int skb_pad(skbuff* skb, int pad);
// The first write_len bytes linear and the caller's own; 0 or -ENOMEM.
__must_check int skb_ensure_writable(skbuff* skb, int write_len);
// Every byte writable, the last buffer with tailbits of tailroom; the
// number of buffers holding the data (the last in *trailer), or -ENOMEM.
__must_check int skb_cow_data(skbuff* skb, int tailbits, skbuff** trailer);
// Driver receive: fragment i set to (pg, off, size), or grown by size.
void skb_add_rx_frag(skbuff* skb, int i, page* pg, int off, int size, unsigned truesize);
void skb_coalesce_rx_frag(skbuff* skb, int i, int size, unsigned truesize);
// Copies `count` bytes of the source at `offset` to `to`; negative on a fault.
using skb_getfrag_fn = int (*)(void* from, u8* to, int offset, int count, int odd, skbuff* skb);
// length bytes appended in new fragments from sk's page fragment, through
// getfrag; 0, -EMSGSIZE, -ENOMEM or -EFAULT.
__must_check int skb_append_datato_frags(sock* sk, skbuff* skb, skb_getfrag_fn getfrag, void* from, int length);

// Queues (the locked forms take the queue's lock with interrupts off).
void skb_queue_head_init(skbuff_queue* list);
void skb_queue_tail(skbuff_queue* list, skbuff* newsk);
void skb_queue_head(skbuff_queue* list, skbuff* newsk);
skbuff* skb_dequeue(skbuff_queue* list);
void skb_unlink(skbuff* skb, skbuff_queue* list);
void skb_queue_purge(skbuff_queue* list);
}


static inline void __skb_queue_head_init(skbuff_queue* list) {
    list->q_prev = list->q_next = reinterpret_cast<skbuff*>(list);
    list->qlen = 0;
}
static inline u32 skb_queue_len(const skbuff_queue* list) { return list->qlen; }
static inline bool skb_queue_empty(const skbuff_queue* list) {
    return list->q_next == reinterpret_cast<const skbuff*>(list);
}
static inline skbuff* skb_peek(const skbuff_queue* list) {
    skbuff* skb = list->q_next;
    return skb == reinterpret_cast<const skbuff*>(list) ? nullptr : skb;
}
static inline skbuff* skb_peek_tail(const skbuff_queue* list) {
    skbuff* skb = list->q_prev;
    return skb == reinterpret_cast<const skbuff*>(list) ? nullptr : skb;
}
static inline skbuff* skb_peek_next(skbuff* skb, const skbuff_queue* list) {
    skbuff* next = skb->q_next;
    return next == reinterpret_cast<const skbuff*>(list) ? nullptr : next;
}
static inline void __skb_insert(skbuff* newsk, skbuff* prev, skbuff* next, skbuff_queue* list) {
    newsk->q_next = next;
    newsk->q_prev = prev;
    next->q_prev = prev->q_next = newsk;
    list->qlen++;
}
static inline void __skb_queue_tail(skbuff_queue* list, skbuff* newsk) {
    __skb_insert(newsk, list->q_prev, reinterpret_cast<skbuff*>(list), list);
}
static inline void __skb_queue_head(skbuff_queue* list, skbuff* newsk) {
    __skb_insert(newsk, reinterpret_cast<skbuff*>(list), list->q_next, list);
}
static inline void __skb_unlink(skbuff* skb, skbuff_queue* list) {
    list->qlen--;
    skbuff* next = skb->q_next;
    skbuff* prev = skb->q_prev;
    skb->q_next = skb->q_prev = nullptr;
    next->q_prev = prev;
    prev->q_next = next;
}
static inline skbuff* __skb_dequeue(skbuff_queue* list) {
    skbuff* skb = skb_peek(list);
    if (skb) __skb_unlink(skb, list);
    return skb;
}
// Walks a queue whose lock the caller holds.
#define skb_queue_walk(queue, skb) \
    for (skb = (queue)->q_next; skb != reinterpret_cast<skbuff*>(queue); skb = skb->q_next)
#define skb_queue_walk_safe(queue, skb, tmp)                                                            \
    for (skb = (queue)->q_next, tmp = skb->q_next; skb != reinterpret_cast<skbuff*>(queue); skb = tmp, \
        tmp = skb->q_next)

// Ownership: the packet is charged to no socket afterwards.
static inline void skb_orphan(skbuff* skb) {
    if (skb->release_fn) {
        skb->release_fn(skb);
        skb->release_fn = nullptr;
        skb->owner = nullptr;
    }
}

// Header positions are offsets from the head of the data area.
static inline u8* skb_network_header(const skbuff* skb) { return skb->head + skb->l3_hdr; }
static inline void skb_reset_network_header(skbuff* skb) { skb->l3_hdr = static_cast<u16>(skb->data - skb->head); }
static inline int skb_network_offset(const skbuff* skb) { return static_cast<int>(skb_network_header(skb) - skb->data); }
static inline u8* skb_mac_header(const skbuff* skb) { return skb->head + skb->l2_hdr; }
static inline void skb_reset_mac_header(skbuff* skb) { skb->l2_hdr = static_cast<u16>(skb->data - skb->head); }

// Page fragments.
static inline void __skb_fill_page_desc(skbuff* skb, unsigned i, page* p, u32 off, u32 size) {
    skbuff_frag* f = &skb_shinfo(skb)->page_frags[i];
    f->frag_page = p;
    f->frag_off = static_cast<u16>(off);
    f->frag_len = static_cast<u16>(size);
}
static inline void skb_fill_page_desc(skbuff* skb, unsigned i, page* p, u32 off, u32 size) {
    __skb_fill_page_desc(skb, i, p, off, size);
    skb_shinfo(skb)->frag_count = static_cast<u8>(i + 1);
}
// A page the allocator gave from the emergency reserves (and that no file
// owns): a packet holding it must not outlive the shortage on an ordinary
// socket.
bool skb_page_from_reserves(const page* pg);
static inline bool skb_has_frag_chain(const skbuff* skb) { return skb_shinfo(skb)->frag_chain != nullptr; }
// Whether the first len bytes are (or could be made) linear; false when
// the packet is shorter or memory ran out.
static inline bool pskb_may_pull(skbuff* skb, u32 len) {
    if (likely(len <= skb_headlen(skb))) return true;
    if (unlikely(len > skb->len)) return false;
    return __pskb_pull_tail(skb, static_cast<int>(len - skb_headlen(skb))) != nullptr;
}
// skb_pull for bytes that may reach into the fragments (those pulled over
// are made linear first); null when the packet is shorter or memory ran out.
static inline u8* pskb_pull(skbuff* skb, u32 len) {
    if (len > skb_headlen(skb) && !pskb_may_pull(skb, len)) return nullptr;
    return skb_pull(skb, len);
}
static inline int skb_linearize(skbuff* skb) { return skb_is_nonlinear(skb) ? __skb_linearize(skb) : 0; }
// Shortens to len bytes, fragments included; 0 or -ENOMEM.
static inline int pskb_trim(skbuff* skb, u32 len) {
    if (len >= skb->len) return 0;
    if (skb_is_nonlinear(skb)) return ___pskb_trim(skb, len);
    skb_trim(skb, len);
    return 0;
}
// The len bytes at offset: in place when linear there, else copied to
// buffer; null when the packet is shorter.
static inline void* skb_header_pointer(const skbuff* skb, int offset, int len, void* buffer) {
    if (offset >= 0 && len >= 0 && static_cast<u32>(offset + len) <= skb_headlen(skb)) return skb->data + offset;
    return skb_copy_bits(skb, offset, buffer, len) ? nullptr : buffer;
}

struct scatterlist;
struct ts_config;

// Summing a packet's bytes with any pair of block routines: sum_block sums
// one block onto a running sum, merge_block merges a block's sum that
// starts at `offset` into the running one.
struct checksum_pair {
    u32 (*sum_block)(const void* mem, int len, u32 wsum);
    u32 (*merge_block)(u32 csum, u32 csum2, int offset, int len);
};
// A sequential read of [lower_offset, upper_offset); one fragment page may
// stay mapped between reads, so finish or abort before sleeping.
struct seq_read_state {
    u32 lower_offset;
    u32 upper_offset;
    u32 frag_idx;
    u32 stepped_offset;
    skbuff* root_skb;
    skbuff* cur_skb;
    u8* frag_data;
};

extern "C" {
u32 csum_partial_ext(const void* buff, int len, u32 sum);
u32 csum_block_add_ext(u32 csum, u32 csum2, int offset, int len);
u32 __skb_checksum(const skbuff* skb, int offset, int len, u32 csum, const checksum_pair* ops);
// Copies the whole packet to `to`, finishing a partial checksum there.
void skb_copy_and_csum_dev(const skbuff* skb, u8* to);
// skb_pull that keeps a complete checksum (csum) covering what is left.
u8* skb_pull_rcsum(skbuff* skb, u32 len);
// Marks the checksum partial: summing from data + start, stored at
// start + off; false (and a warning) when that lies outside the linear part.
bool skb_partial_csum_set(skbuff* skb, u16 start, u16 off);
// Partial checksum state from the IPv4/IPv6 and TCP/UDP headers at data;
// with recalculate the checksum field is seeded with the pseudo-header
// sum. 0, -ENOMEM or -EPROTO.
__must_check int skb_checksum_setup(skbuff* skb, bool recalculate);
// Scatterlist entries describing [offset, offset + len); their number.
int skb_to_sgvec(const skbuff* skb, scatterlist* sg, int offset, int len);
int skb_to_sgvec_nomark(const skbuff* skb, scatterlist* sg, int offset, int len);
int __skb_to_sgvec(const skbuff* skb, scatterlist* sg, int offset, int len);
void skb_prepare_seq_read(skbuff* skb, u32 from, u32 to, seq_read_state* st);
// Bytes available at *data after `consumed` bytes; 0 at the end.
u32 skb_seq_read(u32 consumed, const u8** data, seq_read_state* st);
void skb_abort_seq_read(seq_read_state* st);
// Offset of the first match in [from, to) counted from `from`, or ~0u.
u32 skb_find_text(skbuff* skb, u32 from, u32 to, ts_config* config);

skbuff* skb_dequeue_tail(skbuff_queue* list);
// Inserts newsk right after / right before old on the list.
void skb_append(skbuff* old, skbuff* newsk, skbuff_queue* list);
void skb_insert(skbuff* old, skbuff* newsk, skbuff_queue* list);
}
