// What the packet socket files share inside net/packet.
#pragma once

#include <asm/barrier.h>
#include <net/sock.h>
#include <uapi/ulvek/if_packet.h>
#include <ulvek/mutex.h>
#include <ulvek/netdevice.h>
#include <ulvek/if_vlan.h>
#include <ulvek/ktime.h>
#include <ulvek/timer.h>

// Flag bits of pkt_sock::flags.
enum : unsigned long {
    PKT_HOOK_RUNNING = 0,  // the receive hook is registered
    PKT_AUXDATA = 1,       // deliver a tpacket_auxdata with each frame
    PKT_ORIGDEV = 2,       // report the device the frame first arrived on
    PKT_VNET_HDR = 3,      // frames carry the virtual-net header
};

// One distinct membership of a socket (PACKET_ADD_MEMBERSHIP), counted by
// how often it was joined. guards: RTNL
struct packet_mclist {
    packet_mclist* next;
    int ifindex;
    int count;
    u16 type;  // PACKET_MR_*
    u16 alen;
    u8 addr[32];
};

struct fanout_group;

// One block of a ring: physically contiguous pages, or a vmalloc area when
// those could not be had.
struct pkt_ring_block {
    void* addr;
    bool vmalloced;
};

// The version-3 block machinery of a receive ring.
// guards: the socket's receive-queue lock (all but the fill count)
struct v3_core {
    u32 feature_req_word;
    u8 frozen;         // the next block was still the process's
    u8 timer_deleted;  // the ring is going: the retire timer stays off
    u16 active_blk;
    u16 sizeof_priv;
    u16 last_seen_blk;  // the active block at the last timer refresh
    u8* blk_start;
    u8* blk_end;
    u32 blk_size;
    u32 max_frame_len;  // the most one packet (with its header) may take
    u32 nr_blocks;
    u64 next_seq;
    u8* prev;      // the last packet's header in the active block
    u8* next_pos;  // where the next packet's header goes
    atomic_t fill_in_progress;  // copies into the active block still running
    u16 retire_tov_ms;
    unsigned long retire_tov_jiffies;
    timer_list retire_timer;
};

// A receive or transmit ring. The kernel reaches the ring through `view`,
// one virtually contiguous mapping of all its blocks whose data-cache
// colour page by page is the one processes map the ring under (mappings
// are colour-aligned to their offset), so the two never alias.
struct ring_state {
    pkt_ring_block* blocks;  // null: no ring
    u32 nr_blocks;
    u32 pages_per_block;
    u32 order;
    u32 frames_per_block;
    u32 frame_size;
    u32 frame_max;  // the last frame number
    u32 block_size;
    u32 head;       // the current frame
    u8* view;
    void* view_area;  // what vmap returned (view is one page past it for odd colours)
    u32 view_colour;  // 0 or 1: the colour of the ring's first page
    u32* pending;     // transmit: frames in flight, per CPU
    v3_core prb;     // receive, version 3
};

struct pkt_sock {
    struct sock sk;  // first
    fanout_group* fanout;  // guards: fanout_mutex (membership); read by the receive path
    // Ring-receive counters, read and cleared by PACKET_STATISTICS.
    // guards: sk.sk_receive_queue.lock
    u32 stat_packets;
    u32 stat_drops;
    u32 stat_freezes;  // version-3 queue freezes
    ring_state rx_ring;  // guards: pg_vec_lock and the receive-queue lock
    ring_state tx_ring;  // guards: pg_vec_lock and the write-queue lock
    int oversize_copy;
    spinlock hook_lock;  // guards: the hook's registration, device and protocol, bound_ifindex, bound_proto
    mutex pg_vec_lock;   // guards: ring set-up, mapping and ring transmit
    unsigned long flags;
    int bound_ifindex;  // 0: every device; -1: the bound device went away
    u16 bound_proto;    // network byte order; 0: nothing is received
    packet_mclist* memberships;  // guards: RTNL
    atomic_t map_count;  // live user mappings of the rings
    // Ring settings: changed only under the owner lock while no ring
    // exists, which ring set-up (under the same lock) relies on.
    u32 ring_version;
    u32 ring_hdr_len;
    u32 ring_reserve;
    bool tx_loss;
    bool tx_has_offset;
    u32 ts_source;
    net_device* cached_device;  // read by senders without a lock
    int (*xmit_fn)(skbuff* skb);
    list_link list;  // in the namespace's packet sockets
    alignas(64) packet_type hook;
};

static inline pkt_sock* pkt_sk(struct sock* sk) { return reinterpret_cast<pkt_sock*>(sk); }

// A frame's out-of-band VLAN tag as every shared format gives it: the
// control information without the present bit and the tag protocol in host
// byte order (capture libraries write both back into the frame), with the
// status bits that say they are valid; all zero for an untagged frame.
struct pkt_vlan_fields {
    u16 tci, tpid;
    u32 status;
};
static inline pkt_vlan_fields pkt_vlan_of(const skbuff* skb) {
    if (!skb_vlan_tag_present(skb)) return {};
    return {skb_vlan_tag_get(skb), ntohs(skb->vlan_tpid), TP_STATUS_VLAN_VALID | TP_STATUS_VLAN_TPID_VALID};
}

// The address a received frame came from, in the buffer's control area:
// the full length before any cut, then the link-level address (whose
// hardware address may run on into the rest of the area).
struct pkt_rx_cb {
    u32 orig_len;
    union {
        sockaddr_ll ll;
        sockaddr_pkt pkt;
        u8 room[44];
    };
};
static_assert(sizeof(pkt_rx_cb) <= sizeof(skbuff::ctl_buf));
static inline pkt_rx_cb* PKT_CB(skbuff* skb) { return reinterpret_cast<pkt_rx_cb*>(skb->ctl_buf); }

// The socket's ring of a direction.
static inline ring_state* pkt_ring_of(pkt_sock* po, bool tx) { return tx ? &po->tx_ring : &po->rx_ring; }

// Frame n of a version 1 or 2 ring, in the kernel's view.
static inline u8* pkt_frame_at(const ring_state* r, u32 n) {
    const u32 b = n / r->frames_per_block;
    return r->view + b * r->block_size + (n % r->frames_per_block) * r->frame_size;
}

// The status word that opens every version 1 and 2 frame. The kernel's
// view and the process's mapping share cache lines, so barriers around
// it order what it hands over.
static inline u32 __packet_get_status(const u8* f) { return __atomic_load_n(reinterpret_cast<const u32*>(f), __ATOMIC_RELAXED); }
static inline void __packet_set_status(u8* f, u32 status) {
    smp_wmb();
    __atomic_store_n(reinterpret_cast<u32*>(f), status, __ATOMIC_RELAXED);
    smp_wmb();
}

// The hook's life (hook_lock held).
void register_prot_hook(struct sock* sk);
void __unregister_prot_hook(struct sock* sk, bool wait);
// The family is built in: nothing calls this today.
void packet_exit();

net_device* packet_cached_dev_get(pkt_sock* po);

// Receive and send.
// The socket's filter verdict on the frame without touching it (the frame
// may be shared with other receivers): 0 drops, otherwise the most bytes
// to keep; `len` without a filter.
u32 run_filter(struct sock* sk, const skbuff* skb, u32 len);
int packet_rcv(skbuff* skb, net_device* dev, packet_type* pt, net_device* orig_dev);
int packet_rcv_spkt(skbuff* skb, net_device* dev, packet_type* pt, net_device* orig_dev);
int packet_recvmsg(kiocb* iocb, socket* sock, msghdr* m, size_t len, int flags);
int packet_sendmsg(kiocb* iocb, socket* sock, msghdr* m, size_t len);
int packet_sendmsg_spkt(kiocb* iocb, socket* sock, msghdr* m, size_t len);
int packet_direct_xmit(skbuff* skb);

// Options and ioctls.
int packet_setsockopt(socket* sock, int level, int optname, char* optval, unsigned optlen);
int packet_getsockopt(socket* sock, int level, int optname, char* optval, int* optlen);
int packet_ioctl(socket* sock, unsigned cmd, unsigned long arg);

// Rings.
int packet_set_ring(struct sock* sk, const tpacket_req3* req, bool closing, bool tx);
int packet_mmap(file* f, socket* sock, void* vma);
unsigned packet_poll(file* f, socket* sock, poll_wait_table* wait);
int tpacket_rcv(skbuff* skb, net_device* dev, packet_type* pt, net_device* orig_dev);
bool packet_rcv_has_room(pkt_sock* po, const skbuff* skb);
bool packet_ring_pending(const ring_state* ring);
// Sends the frames the process marked in the transmit ring; the ring
// having gone meanwhile gives TPACKET_SND_NO_RING (the single-frame send
// then runs).
constexpr int TPACKET_SND_NO_RING = 1;
int tpacket_snd(pkt_sock* po, msghdr* m);
bool packet_is_vlan(const skbuff* skb);
// Moves a received frame's data start to where the socket's type reads
// from (the link header for raw sockets).
void packet_rx_data_start(struct sock* sk, skbuff* skb);
// The device (with a reference), protocol and destination of a send: from
// the address given, else the binding. 0 or an error (no reference then).
int packet_send_target(pkt_sock* po, const msghdr* m, net_device** dev, u16* proto, const u8** daddr);
// The time stamp of a ring frame (raw hardware when asked for and there,
// else the buffer's) and the status bits that say which; none: 0.
u32 packet_frame_stamp(const pkt_sock* po, const skbuff* skb, timespec64* ts);
void packet_pick_tx_queue(net_device* dev, skbuff* skb);
u16 __packet_pick_tx_queue(net_device* dev, skbuff* skb);
// Marks where a frame to send has its transport header, for the queueing
// discipline's classifiers: by walking its headers, else `fallback` bytes
// past its data start. A header already placed is kept.
void packet_probe_transport_header(skbuff* skb, u32 fallback);

// Memberships (PACKET_ADD_MEMBERSHIP / PACKET_DROP_MEMBERSHIP with the
// request as the user gave it; the rest with RTNL held).
int packet_mc_join(struct sock* sk, const char* optval, unsigned optlen, bool join);
void packet_flush_mclist(struct sock* sk);
void packet_dev_mclist_delete(net_device* dev, packet_mclist** list);

// The virtual-net header: built for a frame read (EINVAL for an aggregate
// it cannot describe); taken off the data of a send (which loses its 10
// bytes from `len`) and checked; applied to the frame built for it (EINVAL
// when its checksum field lies past the frame).
int packet_vnet_hdr_of(const skbuff* skb, packet_vnet_hdr* h);
int packet_vnet_hdr_take(msghdr* m, size_t* len, packet_vnet_hdr* h);
int packet_vnet_hdr_apply(skbuff* skb, const packet_vnet_hdr* h);

// Fanout groups.
int fanout_add(struct sock* sk, u16 id, u16 type_flags);
void fanout_release(struct sock* sk);
void __fanout_link(struct sock* sk);
void __fanout_unlink(struct sock* sk);
u32 fanout_value(pkt_sock* po);
