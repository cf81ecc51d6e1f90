// What the packet socket files share inside net/packet.
#pragma once

#include <net/sock.h>
#include <uapi/ulvek/if_packet.h>
#include <ulvek/mutex.h>
#include <ulvek/netdevice.h>

// Flag bits of pkt_sock::flags.
enum : unsigned long {
    PKT_HOOK_RUNNING = 0,  // the receive hook is registered
    PKT_AUXDATA = 1,       // deliver a tpacket_auxdata with each frame
    PKT_ORIGDEV = 2,       // report the device the frame first arrived on
};

struct pkt_sock {
    struct sock sk;  // first
    // Ring-receive counters, read and cleared by PACKET_STATISTICS.
    // guards: sk.sk_receive_queue.lock
    u32 stat_packets;
    u32 stat_drops;
    int oversize_copy;
    spinlock hook_lock;  // guards: the hook's registration, device and protocol, bound_ifindex, bound_proto
    mutex pg_vec_lock;   // guards: ring settings (version, reserve, loss, offset)
    unsigned long flags;
    int bound_ifindex;  // 0: every device; -1: the bound device went away
    u16 bound_proto;    // network byte order; 0: nothing is received
    u32 ring_version;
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

// The hook's life (hook_lock held).
void register_prot_hook(struct sock* sk);
void unregister_prot_hook(struct sock* sk, bool wait);

net_device* packet_cached_dev_get(pkt_sock* po);

// Receive and send.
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
