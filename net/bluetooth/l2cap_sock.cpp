// L2CAP sockets: each socket owns one channel and is its owner, so that
// the core can create children for incoming connections, deliver SDUs,
// report state and ask for send buffers. Connection-oriented (stream and
// sequenced-packet), connectionless and raw sockets.
//
// Lock order: the connection's channel list, the channel, the socket. A
// socket call never takes a channel lock while holding its socket lock.
#include <net/bluetooth/amp.h>
#include <net/bluetooth/l2cap.h>
#include <ulvek/cred.h>
#include <ulvek/errno.h>
#include <ulvek/jiffies.h>
#include <ulvek/kernel.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <asm/uaccess.h>
#include <ulvek/fcntl.h>
#include <uapi/ulvek/socket.h>

namespace {

// Per-socket state, laid over the generic socket. bt must stay the first member, since l2cap_pi()
// casts the struct sock pointer straight to this type. chan holds the reference taken at creation
// and is dropped in the destructor. rx_busy_skb is a single slot for an acknowledged SDU that did
// not fit in the receive queue, and it is null when nothing is parked.
struct l2cap_pinfo {
    bt_sock bt;
    l2cap_chan* chan;
    skbuff* rx_busy_skb;
};
l2cap_pinfo* l2cap_pi(struct sock* sk) { return reinterpret_cast<l2cap_pinfo*>(sk); }

constexpr int SOL_L2CAP = 6;
constexpr int SOL_BLUETOOTH = 274;
constexpr int L2CAP_OPTIONS = 1;
constexpr int L2CAP_CONNINFO = 2;
constexpr int L2CAP_LM = 3;
constexpr int BT_SECURITY = 4;
constexpr int BT_DEFER_SETUP = 7;
constexpr int BT_FLUSHABLE = 8;
constexpr int BT_POWER = 9;
constexpr int BT_CHANNEL_POLICY = 10;
constexpr int BT_SNDMTU = 12;
constexpr int BT_RCVMTU = 13;
constexpr u32 L2CAP_LM_MASTER = 0x01, L2CAP_LM_AUTH = 0x02, L2CAP_LM_ENCRYPT = 0x04, L2CAP_LM_RELIABLE = 0x10,
              L2CAP_LM_SECURE = 0x20, L2CAP_LM_FIPS = 0x40;

// Layout exchanged with user space by the L2CAP_OPTIONS calls. The byte offsets are omtu 0, imtu
// 2, flush_to 4, mode 6, fcs 7, max_tx 8, pad 9 and txwin_size 10. A shorter buffer therefore
// carries a prefix of these fields, so reordering them would change what callers read and write.
struct __attribute__((packed)) l2cap_options {
    u16 omtu, imtu, flush_to;
    u8 mode, fcs, max_tx, pad;
    u16 txwin_size;
};
static_assert(sizeof(l2cap_options) == 12);

// Sockets enter this list at the end of initialisation and leave it on release, or in kill_sk()
// for children nobody accepted. The proc file registered at start-up is given the same list.
bt_sock_list l2cap_sk_list = {LIST_HEAD_INIT(l2cap_sk_list.head), RWLOCK_UNLOCKED};

// obj_size makes sk_alloc() reserve room for the whole l2cap_pinfo, which the cast in l2cap_pi()
// depends on.
proto l2cap_proto = {
    .obj_size = sizeof(l2cap_pinfo),
    .name = "L2CAP",
};

// Both tables are declared ahead because socket creation stores their addresses, while the tables
// themselves name functions defined further down.
extern const socket_ops l2cap_sock_ops;
extern const l2cap_owner_ops l2cap_chan_ops;

struct sock* l2cap_sock_alloc(net* ns, socket* sock, int proto, gfp_t prio);
void l2cap_sock_init(struct sock* sk, struct sock* parent);

// Judges by the local address type, so the answer can change when bind or connect sets src_type.
bool is_le(const l2cap_chan* c) { return c->src_type == BDADDR_LE_PUBLIC || c->src_type == BDADDR_LE_RANDOM; }

// ---- Owner operations ----

l2cap_chan* new_connection_cb(l2cap_chan* chan) {
    // Runs for a listening channel, whose owner is the listening socket. Returns the channel of a
    // freshly made child, or null when the backlog is full or allocation fails. The child socket
    // keeps its own reference to the channel that is returned.
    struct sock* parent = static_cast<struct sock*>(chan->owner_data);
    lock_sock(parent);
    l2cap_chan* child = nullptr;
    // The comparison is strict, so a child is still admitted while the count equals the limit:
    // with a listen backlog of 0 a count of 0 passes, and a count of 1 is refused.
    if (parent->sk_ack_backlog > parent->sk_max_ack_backlog) {
        // The backlog is full: the core refuses the connection.
    } else if (struct sock* sk = l2cap_sock_alloc(nullptr, nullptr, BTPROTO_L2CAP, GFP_ATOMIC)) {
        // The child copies its settings from the listener before it is queued, so an accepting
        // thread does not find a half-configured socket.
        l2cap_sock_init(sk, parent);
        bt_accept_enqueue(parent, sk);
        child = l2cap_pi(sk)->chan;
    }
    release_sock(parent);
    return child;
}

// Zero means the socket has kept the buffer, either queued or parked. A negative result means it
// has not, and the buffer remains the caller's.
int recv_cb(l2cap_chan* chan, skbuff* skb) {
    struct sock* sk = static_cast<struct sock*>(chan->owner_data);
    l2cap_pinfo* pi = l2cap_pi(sk);
    lock_sock(sk);
    int err = 0;
    // There is one parking slot. Accepting another SDU while it is occupied would either overwrite
    // the parked buffer or queue newer data ahead of it, so the new one is refused until recvmsg
    // has emptied the slot.
    if (pi->rx_busy_skb) {
        err = -ENOMEM;
    } else if ((err = sock_queue_rcv_skb(sk, skb)) < 0 && chan->mode == MODE_ERTM) {
        // Already acknowledged: the SDU waits aside and the peer is told
        // to hold on.
        pi->rx_busy_skb = skb;
        // Marks the local side busy. l2cap_sock_recvmsg() lifts this again once the parked SDU is
        // queued and enough of the buffer has been read.
        l2cap_chan_busy(chan, 1);
        err = 0;
    }
    release_sock(sk);
    return err;
}

// The channel's end and the socket's release race to free the socket:
// whichever comes second does, once.
void kill_sk(struct sock* sk) {
    // Both halves must be over: the channel has ended (zapped) and no user socket is attached.
    // Whichever path arrives while one half is still alive returns here and leaves the job to the
    // other.
    if (!sock_flag(sk, SOCK_ZAPPED) || sk->sk_socket) return;
    // Both paths can pass the test above at the same moment. The atomic bit lets one of them
    // through, so the final reference is dropped once.
    if (test_and_set_bit(BT_SK_KILLED, &bt_sk(sk)->flags)) return;
    // A child never accepted had no release to take it off the list.
    bt_sock_unlink(&l2cap_sk_list, sk);
    sock_set_flag(sk, SOCK_DEAD);
    // Drops the reference the socket has had since allocation, which may free it and, through the
    // destructor, its channel reference. A caller that needs either afterwards must hold its own
    // reference.
    sock_put(sk);
}

void close_cb(l2cap_chan* chan) { kill_sk(static_cast<struct sock*>(chan->owner_data)); }

// Called when the channel ends. It marks the socket zapped, which is what lets kill_sk() proceed
// later, then moves it to closed and wakes whoever is waiting. A channel that was open, bound or
// already closed has nobody to notify, so for those the mark is enough.
void teardown_cb(l2cap_chan* chan, int err) {
    struct sock* sk = static_cast<struct sock*>(chan->owner_data);
    lock_sock(sk);
    sock_set_flag(sk, SOCK_ZAPPED);
    switch (chan->state) {
    case STATE_OPEN:
    case STATE_BOUND:
    case STATE_CLOSED: break;
    case STATE_LISTEN:
        // Children never accepted go with their listener.
        release_sock(sk);
        // The listener's lock is dropped for this loop because each child's channel lock is taken
        // inside it, and a channel lock must not be acquired under a socket lock. Passing a null
        // new socket dequeues children without attaching them to a user socket.
        while (struct sock* child = bt_accept_dequeue(sk, nullptr)) {
            l2cap_chan* cc = l2cap_pi(child)->chan;
            // Killing the child can drop the socket's channel reference, so this extra one keeps
            // cc valid until the last line of the loop.
            l2cap_chan_hold(cc);
            l2cap_chan_lock(cc);
            l2cap_clear_timer(cc, &cc->chan_timer);
            l2cap_chan_close(cc, ECONNRESET);
            l2cap_chan_unlock(cc);
            bt_accept_unlink(child);
            kill_sk(child);
            l2cap_chan_put(cc);
        }
        lock_sock(sk);
        chan->state = STATE_CLOSED;
        sk->sk_state = BT_CLOSED;
        break;
    default:
        chan->state = STATE_CLOSED;
        sk->sk_state = BT_CLOSED;
        sk->sk_err = err;
        // A child that was never accepted has no user of its own: it leaves the accept queue and
        // the listener is woken instead. A socket with no parent wakes its own waiters, such as a
        // blocked connect or a lingering close.
        if (struct sock* parent = bt_sk(sk)->parent) {
            bt_accept_unlink(sk);
            parent->sk_data_ready(parent);
        } else {
            sk->sk_state_change(sk);
        }
        break;
    }
    release_sock(sk);
}

void state_change_cb(l2cap_chan* chan, int state, int err) {
    struct sock* sk = static_cast<struct sock*>(chan->owner_data);
    sk->sk_state = static_cast<u8>(state);
    // A zero err leaves an earlier error in place, so a later plain state change does not hide it
    // from the next socket call.
    if (err) sk->sk_err = err;
    sk->sk_state_change(sk);
}

// The channel is fully set up. Waiters on the socket itself, such as a connect call, are woken
// first, then the listener if this is a child still waiting to be accepted.
void ready_cb(l2cap_chan* chan) {
    struct sock* sk = static_cast<struct sock*>(chan->owner_data);
    sk->sk_state = BT_CONNECTED;
    sk->sk_state_change(sk);
    if (struct sock* parent = bt_sk(sk)->parent) parent->sk_data_ready(parent);
}

// The child's setup is held back until user space decides, so its state is left alone. The
// listener is woken all the same, because accept has to hand the child out before anyone can read
// from it and so approve it.
void defer_cb(l2cap_chan* chan) {
    struct sock* sk = static_cast<struct sock*>(chan->owner_data);
    if (struct sock* parent = bt_sk(sk)->parent) parent->sk_data_ready(parent);
}

// Ends both waits that the BT_SECURITY option can start. The pending bit means the attribute
// channel was put back to configuring, so it returns to connected; the suspend bit held back
// senders. The wake-up comes last so that waiters see the new state.
void resume_cb(l2cap_chan* chan) {
    struct sock* sk = static_cast<struct sock*>(chan->owner_data);
    if (test_and_clear_bit(CHF_PENDING_SECURITY, &chan->chan_flags)) {
        sk->sk_state = BT_CONNECTED;
        chan->state = STATE_CONNECTED;
    }
    clear_bit(BT_SK_SUSPEND, &bt_sk(sk)->flags);
    sk->sk_state_change(sk);
}

void suspend_cb(l2cap_chan* chan) {
    struct sock* sk = static_cast<struct sock*>(chan->owner_data);
    set_bit(BT_SK_SUSPEND, &bt_sk(sk)->flags);
    sk->sk_state_change(sk);
}

void set_shutdown_cb(l2cap_chan* chan) {
    struct sock* sk = static_cast<struct sock*>(chan->owner_data);
    // The bits set here are what alloc_skb_cb() tests, so a sender that asks for a buffer
    // afterwards gets -ECONNRESET.
    sk->sk_shutdown = SHUTDOWN_MASK;
}

long get_sndtimeo_cb(l2cap_chan* chan) { return static_cast<struct sock*>(chan->owner_data)->sk_sndtimeo; }

// Entered and left with the channel locked, but the lock is released in between because the
// allocation can sleep until send space is free. The caller must expect the channel to have
// changed. On a null return err holds the reason.
skbuff* alloc_skb_cb(l2cap_chan* chan, unsigned hdr_len, unsigned len, int nb, int* err) {
    struct sock* sk = static_cast<struct sock*>(chan->owner_data);
    l2cap_chan_unlock(chan);
    // The extra 8 bytes become headroom through the reserve below, so lower layers can prepend
    // their headers without reallocating. With hdr_len 4 and len 100 the request is for 112 bytes,
    // of which 104 remain for the packet.
    skbuff* skb = sock_alloc_send_skb(sk, hdr_len + len + 8, nb, err);
    l2cap_chan_lock(chan);
    if (!skb) return nullptr;
    skb_reserve(skb, 8);
    memset(bt_cb(skb), 0, sizeof(bt_skb_cb));
    skb->tx_priority = sk->sk_priority;
    bt_cb(skb)->chan = chan;
    // Checked after the wait rather than before it, since the connection may have failed or been
    // shut down while the lock was released. The new buffer is freed so that nothing is sent on a
    // dead channel.
    if (int e = sock_error(sk)) {
        kfree_skb(skb);
        *err = e;
        return nullptr;
    }
    if (sk->sk_shutdown) {
        kfree_skb(skb);
        *err = -ECONNRESET;
        return nullptr;
    }
    return skb;
}

const l2cap_owner_ops l2cap_chan_ops = {
    .name = "L2CAP Socket Interface",
    .new_connection = new_connection_cb,
    .recv = recv_cb,
    .teardown = teardown_cb,
    .close = close_cb,
    .state_change = state_change_cb,
    .ready = ready_cb,
    .defer = defer_cb,
    .resume = resume_cb,
    .suspend = suspend_cb,
    .set_shutdown = set_shutdown_cb,
    .get_sndtimeo = get_sndtimeo_cb,
    .alloc_skb = alloc_skb_cb,
};

// ---- Sockets ----

void l2cap_sock_destruct(struct sock* sk) {
    // Runs when the last socket reference goes. It gives back the channel reference and frees
    // buffers nobody read, including a parked SDU, which is in neither queue. It must cope with a
    // null channel, because a failed allocation also ends here.
    l2cap_pinfo* pi = l2cap_pi(sk);

    if (pi->chan) l2cap_chan_put(pi->chan);
    pi->chan = nullptr;
    kfree_skb(pi->rx_busy_skb);
    pi->rx_busy_skb = nullptr;
    skb_queue_purge(&sk->sk_receive_queue);
    skb_queue_purge(&sk->sk_error_queue);
}

struct sock* l2cap_sock_alloc(net* ns, socket* sock, int proto, gfp_t prio) {
    struct sock* sk = sk_alloc(ns, PF_BLUETOOTH, prio, &l2cap_proto);
    if (!sk) return nullptr;
    sock_init_data(sock, sk);
    // Zapped means the channel is gone: not yet.
    sock_reset_flag(sk, SOCK_ZAPPED);
    INIT_LIST_HEAD(&bt_sk(sk)->accept_q);
    INIT_LIST_HEAD(&bt_sk(sk)->node);
    sk->sk_destruct = l2cap_sock_destruct;
    // 40 seconds. Connecting waits with this same timeout unless the caller changes it or asks not
    // to block.
    sk->sk_sndtimeo = static_cast<long>(msecs_to_jiffies(40000));
    sk->sk_protocol = static_cast<u8>(proto);
    sk->sk_state = BT_OPEN;
    l2cap_chan* chan = l2cap_chan_create();
    if (!chan) {
        // The destructor is already installed at this point and finds a null channel, which it
        // skips.
        sk_free(sk);
        return nullptr;
    }
    l2cap_pi(sk)->chan = chan;
    return sk;
}

// Fills in the channel of a socket that has just been allocated. With a parent it copies the
// listener's settings; without one it derives them from the socket type. Either way it then ties
// channel and socket together and publishes the socket on the list.
void l2cap_sock_init(struct sock* sk, struct sock* parent) {
    l2cap_chan* chan = l2cap_pi(sk)->chan;
    if (parent) {
        l2cap_chan* pchan = l2cap_pi(parent)->chan;
        sk->sk_type = parent->sk_type;
        // Carries over deferred setup among others, so a child of a deferring listener also waits
        // for its first read.
        bt_sk(sk)->flags = bt_sk(parent)->flags;
        chan->channel_kind = pchan->channel_kind;
        chan->in_mtu = pchan->in_mtu;
        chan->out_mtu = pchan->out_mtu;
        chan->cfg_flags = pchan->cfg_flags;
        chan->mode = pchan->mode;
        chan->fcs_type = pchan->fcs_type;
        chan->max_transmit = pchan->max_transmit;
        chan->tx_window = pchan->tx_window;
        chan->tx_window_max = pchan->tx_window_max;
        chan->sec_level = pchan->sec_level;
        // Includes the deferral, role switch and reliability choices made on the listener, which
        // must hold for the child from its first exchange.
        chan->chan_flags = pchan->chan_flags;
        chan->send_credits = pchan->send_credits;
        chan->recv_credits = pchan->recv_credits;
        // The remaining defaults a fresh socket would have.
        chan->peer_max_transmit = pchan->peer_max_transmit;
        chan->peer_tx_window = pchan->peer_tx_window;
        chan->ack_window = pchan->ack_window;
        chan->retrans_timeout_ms = pchan->retrans_timeout_ms;
        chan->monitor_timeout_ms = pchan->monitor_timeout_ms;
        // A fixed channel has the same identifier at both ends, so both are known without
        // negotiation.
        if (chan->channel_kind == CHAN_FIXED) chan->local_cid = chan->peer_cid = pchan->local_cid;
    } else {
        switch (sk->sk_type) {
        case SOCK_RAW: chan->channel_kind = CHAN_RAW; break;
        case SOCK_DGRAM: chan->channel_kind = CHAN_CONNLESS; break;
        default: chan->channel_kind = CHAN_CONN_ORIENTED; break;
        }
        chan->in_mtu = L2CAP_DEFAULT_MTU;
        chan->out_mtu = 0;
        // Stream sockets promise a reliable byte stream, so they start in the retransmitting mode
        // with the mode locked. If that mode is disabled they start in basic mode, unlocked, like
        // the other types.
        if (!disable_ertm && sk->sk_type == SOCK_STREAM) {
            chan->mode = MODE_ERTM;
            set_bit(CFG_MODE_LOCKED, &chan->cfg_flags);
        } else {
            chan->mode = MODE_BASIC;
        }
        // The lock bit is remembered and set again so that it survives whatever the defaults call
        // does to the configuration flags.
        const bool locked = test_bit(CFG_MODE_LOCKED, &chan->cfg_flags);
        l2cap_chan_set_defaults(chan);
        if (locked) set_bit(CFG_MODE_LOCKED, &chan->cfg_flags);
    }
    // Not inherited: a child starts with the default even if the listener's flush timeout was
    // changed.
    chan->flush_timeout = L2CAP_DEFAULT_FLUSH_TO;
    // The callbacks cast owner_data back to the socket without checking it, so it has to be in
    // place before the core can call through ops.
    chan->owner_data = sk;
    chan->ops = &l2cap_chan_ops;
    bt_sock_link(&l2cap_sk_list, sk);
}

int l2cap_sock_create(net* ns, socket* sock, int protocol, int kern) {
    sock->state = SS_UNCONNECTED;
    if (sock->type != SOCK_SEQPACKET && sock->type != SOCK_STREAM && sock->type != SOCK_DGRAM &&
        sock->type != SOCK_RAW)
        return -ESOCKTNOSUPPORT;
    // Raw sockets need the network-raw capability, except when the kernel itself creates them.
    if (sock->type == SOCK_RAW && !kern && !capable(CAP_NET_RAW)) return -EPERM;
    sock->ops = &l2cap_sock_ops;
    struct sock* sk = l2cap_sock_alloc(ns, sock, protocol, GFP_ATOMIC);
    if (!sk) return -ENOMEM;
    l2cap_sock_init(sk, nullptr);
    return 0;
}

// Copies a caller's address of any length from 2 bytes up. Missing fields read as zero and surplus
// bytes are ignored: a length of 2 supplies just the family, leaving PSM, CID and device address
// zero. The family must be Bluetooth.
int copy_addr(sockaddr* addr, int len, sockaddr_l2* la) {
    if (!addr || len < 2 || addr->sa_family != AF_BLUETOOTH) return -EINVAL;
    memset(la, 0, sizeof *la);
    memcpy(la, addr, min(static_cast<size_t>(len), sizeof *la));
    return 0;
}

// Claims a PSM or a fixed channel identifier, then records the source address and moves to bound.
// State changes come after the claim succeeds, so a failed bind leaves the socket open and it can
// be tried again.
int l2cap_sock_bind(socket* sock, sockaddr* addr, int len) {
    struct sock* sk = sock->sk;
    l2cap_chan* chan = l2cap_pi(sk)->chan;
    sockaddr_l2 la;
    if (int err = copy_addr(addr, len, &la)) return err;
    const u16 psm = la.l2_psm, cid = la.l2_cid;
    // A PSM and a CID are two different ways to name the endpoint, so at most one may be given.
    if (psm && cid) return -EINVAL;
    if (la.l2_bdaddr_type > BDADDR_LE_RANDOM) return -EINVAL;
    // On LE the one fixed channel open to sockets is the attribute channel.
    if (la.l2_bdaddr_type != BDADDR_BREDR && cid && cid != L2CAP_CID_ATT) return -EINVAL;
    lock_sock(sk);
    int err = 0;
    if (sk->sk_state != BT_OPEN) {
        err = -EBADFD;
        goto done;
    }
    if (psm) {
        if (la.l2_bdaddr_type == BDADDR_BREDR) {
            // A classic PSM has an odd low byte and an even high byte. 0x1001 masks to 0x0001 and
            // passes; 0x0101 masks to 0x0101 and 0x0002 to 0, so both are refused.
            if ((psm & 0x0101) != 0x0001) {
                err = -EINVAL;
                goto done;
            }
            // The range below 0x1001 is reserved for privileged services: 0x0019 needs the
            // capability, 0x1001 does not.
            if (psm < 0x1001 && !capable(CAP_NET_BIND_SERVICE)) {
                err = -EACCES;
                goto done;
            }
        } else {
            // LE PSMs fit in one byte, and those below 0x0080 are the privileged part. So 0x0080
            // to 0x00ff is open to any caller.
            if (psm > 0x00ff) {
                err = -EINVAL;
                goto done;
            }
            if (psm < 0x0080 && !capable(CAP_NET_BIND_SERVICE)) {
                err = -EACCES;
                goto done;
            }
        }
    }
    // With neither a PSM nor a CID the range checks above are skipped and the core is passed a PSM
    // of zero. The channel kind is examined after this call, because claiming a fixed identifier
    // may have changed it.
    err = cid ? l2cap_add_scid(chan, cid) : l2cap_add_psm(chan, &la.l2_bdaddr, psm);
    if (err) goto done;
    switch (chan->channel_kind) {
    case CHAN_CONNLESS:
        if (chan->chan_psm == L2CAP_PSM_3DSP) chan->sec_level = SECURITY_SDP;
        break;
    case CHAN_CONN_ORIENTED:
        // Service discovery must be reachable before any pairing, and RFCOMM listens here on
        // behalf of services that set their own requirement, so neither asks for security at this
        // level.
        if (chan->chan_psm == L2CAP_PSM_SDP || chan->chan_psm == L2CAP_PSM_RFCOMM) chan->sec_level = SECURITY_SDP;
        break;
    case CHAN_RAW: chan->sec_level = SECURITY_SDP; break;
    // Makes the core hold the link for as long as this socket uses the fixed channel.
    case CHAN_FIXED: set_bit(CHF_HOLD_HCI_CONN, &chan->chan_flags); break;
    default: break;
    }
    bacpy(&chan->src, &la.l2_bdaddr);
    chan->src_type = la.l2_bdaddr_type;
    // Connection-oriented LE channels run on credits, so the mode chosen from the socket type is
    // replaced.
    if (chan->chan_psm && is_le(chan)) chan->mode = MODE_LE_CREDIT;
    chan->state = STATE_BOUND;
    sk->sk_state = BT_BOUND;
done:
    release_sock(sk);
    return err;
}

// Starts the connection and then waits for it. The core call is made before the socket lock is
// taken, in keeping with the lock order, and the callbacks move the socket to connected or record
// an error while this thread sleeps.
int l2cap_sock_connect(socket* sock, sockaddr* addr, int len, int flags) {
    struct sock* sk = sock->sk;
    l2cap_chan* chan = l2cap_pi(sk)->chan;
    sockaddr_l2 la;
    if (int err = copy_addr(addr, len, &la)) return err;
    if ((la.l2_psm && la.l2_cid) || la.l2_bdaddr_type > BDADDR_LE_RANDOM) return -EINVAL;
    const bool dst_le = la.l2_bdaddr_type != BDADDR_BREDR;
    // The source was bound as classic but the target is LE. This is accepted when both ends name
    // the attribute channel, and the source is then treated as an LE public address. Any other mix
    // of the two transports is refused.
    if (!bdaddr_is_any(&chan->src) && chan->src_type == BDADDR_BREDR && dst_le) {
        if (chan->local_cid != L2CAP_CID_ATT || la.l2_cid != L2CAP_CID_ATT) return -EINVAL;
        chan->src_type = BDADDR_LE_PUBLIC;
    }
    // The opposite mismatch: an LE source cannot reach a classic device.
    if (is_le(chan) && !dst_le) return -EINVAL;
    if (dst_le && la.l2_cid && la.l2_cid != L2CAP_CID_ATT) return -EINVAL;
    // Connection-oriented channels to an LE device are credit-based.
    if (dst_le && la.l2_psm && chan->channel_kind == CHAN_CONN_ORIENTED) chan->mode = MODE_LE_CREDIT;
    int err = l2cap_chan_connect(chan, la.l2_psm, la.l2_cid, &la.l2_bdaddr, la.l2_bdaddr_type);
    if (err) return err;
    lock_sock(sk);
    err = bt_sock_wait_state(sk, BT_CONNECTED, sock_sndtimeo(sk, flags & O_NONBLOCK));
    release_sock(sk);
    return err;
}

// Needs a bound stream or sequenced-packet socket in a mode that can be negotiated. A
// retransmission or streaming mode chosen earlier is refused if the module setting has disabled
// them since.
int l2cap_sock_listen(socket* sock, int backlog) {
    struct sock* sk = sock->sk;
    l2cap_chan* chan = l2cap_pi(sk)->chan;
    lock_sock(sk);
    int err = 0;
    if (sk->sk_state != BT_BOUND) {
        err = -EBADFD;
    } else if (sk->sk_type != SOCK_SEQPACKET && sk->sk_type != SOCK_STREAM) {
        err = -EINVAL;
    } else {
        switch (chan->mode) {
        case MODE_BASIC:
        case MODE_LE_CREDIT: break;
        case MODE_ERTM:
        case MODE_STREAMING:
            if (!disable_ertm) break;
            [[fallthrough]];
        default: err = -EOPNOTSUPP; break;
        }
    }
    if (!err) {
        // The limit and the count are set before the state becomes listening, since
        // new_connection_cb() compares the two for the first incoming connection.
        sk->sk_max_ack_backlog = static_cast<u16>(backlog);
        sk->sk_ack_backlog = 0;
        chan->lock_nesting = 2;
        chan->state = STATE_LISTEN;
        sk->sk_state = BT_LISTEN;
    }
    release_sock(sk);
    return err;
}

// Waits until the accept queue yields a child, the listener stops listening, the timeout runs out
// or a signal arrives. The socket lock is held throughout except during the sleep.
int l2cap_sock_accept(socket* sock, socket* newsock, int flags) {
    struct sock* sk = sock->sk;
    lock_sock(sk);
    long timeo = sock_rcvtimeo(sk, flags & O_NONBLOCK);
    DEFINE_WAIT_FUNC(w, default_wake_function);
    // Exclusive, so that one new connection does not wake a whole crowd of threads blocked on the
    // same listener.
    add_wait_queue_exclusive(sk_sleep(sk), &w);
    int err = 0;
    for (;;) {
        // Tested on each pass because the listener may have been shut down while its lock was
        // released for the sleep.
        if (sk->sk_state != BT_LISTEN) {
            err = -EBADFD;
            break;
        }
        // Passing newsock attaches the child to the caller's socket as part of taking it off the
        // queue.
        if (struct sock* nsk = bt_accept_dequeue(sk, newsock)) {
            (void)nsk;
            newsock->state = SS_CONNECTED;
            break;
        }
        // Zero covers both a non-blocking call and a timeout that has been used up by earlier
        // passes.
        if (!timeo) {
            err = -EAGAIN;
            break;
        }
        if (signal_pending(current)) {
            err = sock_intr_errno(timeo);
            break;
        }
        set_current_state(TASK_INTERRUPTIBLE);
        release_sock(sk);
        timeo = schedule_timeout(timeo);
        lock_sock(sk);
        set_current_state(TASK_RUNNING);
    }
    set_current_state(TASK_RUNNING);
    remove_wait_queue(sk_sleep(sk), &w);
    release_sock(sk);
    return err;
}

int l2cap_sock_getname(socket* sock, sockaddr* addr, int* len, int peer) {
    struct sock* sk = sock->sk;
    l2cap_chan* chan = l2cap_pi(sk)->chan;
    // A peer address exists from the moment connecting starts, so the states still under way are
    // accepted as well as connected.
    if (peer && sk->sk_state != BT_CONNECTED && sk->sk_state != BT_CONNECT && sk->sk_state != BT_CONNECT2 &&
        sk->sk_state != BT_CONFIG)
        return -ENOTCONN;
    sockaddr_l2 la = {};
    la.l2_family = AF_BLUETOOTH;
    la.l2_psm = chan->chan_psm;
    if (peer) {
        bacpy(&la.l2_bdaddr, &chan->dst);
        la.l2_cid = chan->peer_cid;
        la.l2_bdaddr_type = chan->dst_type;
    } else {
        bacpy(&la.l2_bdaddr, &chan->src);
        la.l2_cid = chan->local_cid;
        la.l2_bdaddr_type = chan->src_type;
    }
    // The whole structure is copied; it was zeroed first, so fields not set here reach the caller
    // as zero.
    memcpy(addr, &la, sizeof la);
    *len = sizeof la;
    return 0;
}

// Reports a pending error first, then waits out any suspension for security before sending. The
// socket lock is released before the channel lock is taken; holding both in that order could
// deadlock against receive callbacks, which take them the other way round.
int l2cap_sock_sendmsg(kiocb*, socket* sock, msghdr* msg, size_t len) {
    struct sock* sk = sock->sk;
    l2cap_chan* chan = l2cap_pi(sk)->chan;
    if (int err = sock_error(sk)) return err;
    if (msg->msg_flags & MSG_OOB) return -EOPNOTSUPP;
    if (sk->sk_state != BT_CONNECTED) return -ENOTCONN;
    lock_sock(sk);
    int err = bt_sock_wait_ready(sk, msg->msg_flags);
    release_sock(sk);
    if (err) return err;
    l2cap_chan_lock(chan);
    err = l2cap_chan_send(chan, msg, len);
    l2cap_chan_unlock(chan);
    return err;
}

// Fills in the sender of a datagram. A connectionless socket can hear from many devices, so the
// address comes from the buffer and not from the channel.
void msg_name(struct sock*, skbuff* skb, msghdr* msg) {
    sockaddr_l2 la = {};
    la.l2_family = AF_BLUETOOTH;
    la.l2_psm = bt_cb(skb)->psm;
    bacpy(&la.l2_bdaddr, &bt_cb(skb)->bdaddr);
    memcpy(msg->msg_name, &la, sizeof la);
    msg->msg_namelen = sizeof la;
}

// Besides reading data this does two more jobs: the first read on a deferred child approves the
// connection, and a read that frees space in a retransmitting channel lets the peer send again.
int l2cap_sock_recvmsg(kiocb*, socket* sock, msghdr* msg, size_t len, int flags) {
    struct sock* sk = sock->sk;
    l2cap_pinfo* pi = l2cap_pi(sk);
    l2cap_chan* chan = pi->chan;
    lock_sock(sk);
    if (sk->sk_state == BT_CONNECT2 && test_bit(BT_SK_DEFER_SETUP, &bt_sk(sk)->flags)) {
        release_sock(sk);
        // The first read accepts a deferred connection.
        l2cap_chan_lock(chan);
        // An LE channel has no configuration phase, so approval connects it at once. A classic one
        // moves on to configuration and becomes connected later.
        if (is_le(chan)) {
            sk->sk_state = BT_CONNECTED;
            chan->state = STATE_CONNECTED;
            __l2cap_le_connect_rsp_defer(chan);
        } else {
            sk->sk_state = BT_CONFIG;
            chan->state = STATE_CONFIG;
            __l2cap_connect_rsp_defer(chan);
        }
        l2cap_chan_unlock(chan);
        // Approval transfers no data, so this first read returns zero although the connection is
        // not at its end.
        return 0;
    }
    release_sock(sk);
    const int err = sock->type == SOCK_STREAM ? bt_sock_stream_recvmsg(sk, msg, len, flags)
                                              : bt_sock_recvmsg(sk, msg, len, flags,
                                                                sock->type == SOCK_DGRAM ? msg_name : nullptr);
    // A cheap test without locks, as most reads have no busy condition to lift. The bit is tested
    // again below under the channel lock before it is acted upon.
    if (chan->mode != MODE_ERTM || !test_bit(ERTM_LOCAL_BUSY, &chan->ertm_flags)) return err;
    l2cap_chan_lock(chan);
    lock_sock(sk);
    bool clear = true;
    // The parked SDU goes into the queue before the peer may resume, which keeps the data in
    // order. If it still does not fit, the channel stays busy and a later read tries again.
    if (pi->rx_busy_skb) {
        if (sock_queue_rcv_skb(sk, pi->rx_busy_skb) < 0)
            clear = false;
        else
            pi->rx_busy_skb = nullptr;
    }
    // Resuming waits until at most half the buffer is in use, so the channel does not flip in and
    // out of busy with each read. With a 100000-byte buffer, 60000 bytes queued keeps it busy and
    // 50000 clears it.
    if (clear && atomic_read(&sk->sk_rmem_alloc) > sk->sk_rcvbuf / 2) clear = false;
    release_sock(sk);
    if (clear && test_bit(ERTM_LOCAL_BUSY, &chan->ertm_flags)) l2cap_chan_busy(chan, 0);
    l2cap_chan_unlock(chan);
    return err;
}

// Closes both directions whatever direction was asked for. The extra channel reference keeps the
// channel valid to the end of the call even if closing drops others.
int l2cap_sock_shutdown(socket* sock, int) {
    struct sock* sk = sock->sk;
    if (!sk) return 0;
    l2cap_chan* chan = l2cap_pi(sk)->chan;
    l2cap_chan_hold(chan);
    l2cap_chan_lock(chan);
    int err = 0;
    // A repeated shutdown skips the work and just reports any recorded error. This is also what
    // happens when release follows an explicit shutdown.
    if (!sk->sk_shutdown) {
        // Reliable channels first see their sent frames acknowledged.
        while (chan->mode == MODE_ERTM && chan->conn && chan->state == STATE_CONNECTED &&
               (chan->count_unacked || chan->tx_unsent_head) && !sk->sk_err) {
            // The lock must be free during the sleep, or the incoming acknowledgements this loop
            // waits for could not be processed. The condition is evaluated afresh every 200 ms,
            // and a signal ends the wait but not the closing.
            l2cap_chan_unlock(chan);
            schedule_timeout_interruptible(static_cast<long>(msecs_to_jiffies(200)));
            l2cap_chan_lock(chan);
            if (signal_pending(current)) {
                err = -EINTR;
                break;
            }
        }
        // Set before the channel is closed, so a sender waiting for buffer space finds it on
        // waking and gives up.
        sk->sk_shutdown = SHUTDOWN_MASK;
        l2cap_chan_unlock(chan);
        // Closing deletes through the connection's list: take it first.
        l2cap_conn* conn = chan->conn;
        if (conn) {
            l2cap_conn_get(conn);
            mutex_lock(&conn->chan_lock);
        }
        l2cap_chan_lock(chan);
        l2cap_chan_close(chan, 0);
        l2cap_chan_unlock(chan);
        if (conn) {
            mutex_unlock(&conn->chan_lock);
            l2cap_conn_put(conn);
        }
        lock_sock(sk);
        // Lingering waits for the teardown callback to report closed. An exiting process does not
        // wait.
        if (sock_flag(sk, SOCK_LINGER) && sk->sk_lingertime && !(current->flags & PF_EXITING))
            err = bt_sock_wait_state(sk, BT_CLOSED, sk->sk_lingertime);
        release_sock(sk);
        l2cap_chan_lock(chan);
    }
    l2cap_chan_unlock(chan);
    l2cap_chan_put(chan);
    // The recorded error is positive and is returned negated, and an error from the waits above
    // takes precedence.
    if (!err && sk->sk_err) err = -sk->sk_err;
    return err;
}

// Detaches the user's socket and ends it. The socket is freed here if the channel is already gone;
// otherwise close_cb() frees it when the channel ends.
int l2cap_sock_release(socket* sock) {
    struct sock* sk = sock->sk;
    if (!sk) return 0;
    // Taken off the list first, so lookups no longer find a socket that is being closed.
    bt_sock_unlink(&l2cap_sk_list, sk);
    int err = l2cap_sock_shutdown(sock, 2);
    // The channel may end meanwhile and kill the orphan: it stays until
    // this call is done with it.
    sock_hold(sk);
    sock_orphan(sk);
    sock->sk = nullptr;
    // Listeners' and unconnected sockets' channels go at once.
    l2cap_chan* chan = l2cap_pi(sk)->chan;
    // The channel pointer remains valid here because the socket, held above, still owns a
    // reference to it.
    l2cap_chan_lock(chan);
    // With no connection there is no later channel event to wait for, so the socket is marked
    // finished here and kill_sk() can drop it straight away.
    if (!chan->conn) sock_set_flag(sk, SOCK_ZAPPED);
    l2cap_chan_unlock(chan);
    kill_sk(sk);
    // Balances the hold above, and may be what finally frees the socket.
    sock_put(sk);
    return err;
}

// ---- Options ----

int setsockopt_l2cap(struct sock* sk, l2cap_chan* chan, int opt, char* optval, unsigned optlen) {
    switch (opt) {
    case L2CAP_OPTIONS: {
        // These options feed the classic configuration exchange, so they are refused on LE
        // channels and once that exchange is over.
        if (is_le(chan) || sk->sk_state == BT_CONNECTED) return -EINVAL;
        // Starts from the current values so that a short buffer changes just the fields it covers:
        // with optlen 4, the two MTUs are replaced and the rest is written back as it was.
        l2cap_options o = {chan->out_mtu,   chan->in_mtu,       chan->flush_timeout, chan->mode,
                           chan->fcs_type,  chan->max_transmit, 0,                   chan->tx_window};
        if (copy_from_user(&o, optval, min(static_cast<size_t>(optlen), sizeof o))) return -EFAULT;
        if (o.txwin_size > L2CAP_DEFAULT_EXT_WINDOW) return -EINVAL;
        // The attribute channel has its own, LE minimum for the incoming MTU.
        if (o.imtu < (chan->local_cid == L2CAP_CID_ATT ? L2CAP_LE_MIN_MTU : L2CAP_DEFAULT_MIN_MTU)) return -EINVAL;
        switch (o.mode) {
        // Asking for basic mode lifts the mode lock. All checks that can fail on the size fields
        // come before this, so a refused call does not leave the lock cleared.
        case MODE_BASIC: clear_bit(CFG_MODE_LOCKED, &chan->cfg_flags); break;
        case MODE_ERTM:
        case MODE_STREAMING:
            if (!disable_ertm) break;
            return -EINVAL;
        case MODE_LE_CREDIT: break;
        default: return -EINVAL;
        }
        chan->mode = o.mode;
        chan->in_mtu = o.imtu;
        chan->out_mtu = o.omtu;
        chan->fcs_type = o.fcs;
        chan->max_transmit = o.max_tx;
        chan->tx_window = o.txwin_size;
        chan->flush_timeout = o.flush_to;
        return 0;
    }
    case L2CAP_LM: {
        u32 v;
        if (optlen < sizeof v) return -EINVAL;
        if (copy_from_user(&v, optval, sizeof v)) return -EFAULT;
        // That level cannot be requested through this option, although getsockopt may report it.
        if (v & L2CAP_LM_FIPS) return -EINVAL;
        // Each test may override the one before, so the strongest requested level wins: 0x06 first
        // selects low, then medium. With none of the three bits set the level stays as it was.
        if (v & L2CAP_LM_AUTH) chan->sec_level = SECURITY_LOW;
        if (v & L2CAP_LM_ENCRYPT) chan->sec_level = SECURITY_MEDIUM;
        if (v & L2CAP_LM_SECURE) chan->sec_level = SECURITY_HIGH;
        if (v & L2CAP_LM_MASTER)
            set_bit(CHF_ROLE_SWITCH, &chan->chan_flags);
        else
            clear_bit(CHF_ROLE_SWITCH, &chan->chan_flags);
        if (v & L2CAP_LM_RELIABLE)
            set_bit(CHF_FORCE_RELIABLE, &chan->chan_flags);
        else
            clear_bit(CHF_FORCE_RELIABLE, &chan->chan_flags);
        return 0;
    }
    default: return -ENOPROTOOPT;
    }
}

// Reads a four-byte option value. Longer buffers are accepted and the surplus ignored; shorter
// ones are refused before user memory is touched.
int get_u32(char* optval, unsigned optlen, u32* v) {
    if (optlen < sizeof *v) return -EINVAL;
    return copy_from_user(v, optval, sizeof *v) ? -EFAULT : 0;
}

// `move` is set when the new policy asks for a channel move, which is
// started once the locks are released.
int setsockopt_bt(struct sock* sk, l2cap_chan* chan, int opt, char* optval, unsigned optlen, bool* move) {
    u32 v = 0;
    switch (opt) {
    case BT_SECURITY: {
        if (chan->channel_kind != CHAN_CONN_ORIENTED && chan->channel_kind != CHAN_FIXED &&
            chan->channel_kind != CHAN_RAW)
            return -EINVAL;
        // The defaults cover a short or empty buffer: with optlen 0 the level is low. The second
        // byte, the key size in the reply of getsockopt, is accepted here but has no effect.
        u8 sec[2] = {SECURITY_LOW, 0};
        if (copy_from_user(sec, optval, min(static_cast<size_t>(optlen), sizeof sec))) return -EFAULT;
        if (sec[0] < SECURITY_LOW || sec[0] > SECURITY_HIGH) return -EINVAL;
        chan->sec_level = sec[0];
        // Without a connection the level is simply stored, to be applied when one is made.
        if (!chan->conn) return 0;
        hci_conn* link = chan->conn->link;
        // The attribute channel waits, configuring, while the link is
        // secured; the resume callback opens it again.
        if (chan->local_cid == L2CAP_CID_ATT && link && !smp_conn_security(link, chan->sec_level)) {
            set_bit(CHF_PENDING_SECURITY, &chan->chan_flags);
            sk->sk_state = BT_CONFIG;
            chan->state = STATE_CONFIG;
            return 0;
        }
        if (sk->sk_state == BT_CONNECTED ||
            (sk->sk_state == BT_CONNECT2 && test_bit(BT_SK_DEFER_SETUP, &bt_sk(sk)->flags))) {
            // Sends wait (suspended) until the link's security is raised.
            if (l2cap_chan_check_security(chan, true))
                sk->sk_state_change(sk);
            else
                set_bit(BT_SK_SUSPEND, &bt_sk(sk)->flags);
            return 0;
        }
        return -EINVAL;
    }
    case BT_DEFER_SETUP:
        // Deferral concerns incoming connections, so it can be changed just before or during
        // listening. It is kept twice, for the socket calls and for the core, and the two bits
        // must agree.
        if (sk->sk_state != BT_BOUND && sk->sk_state != BT_LISTEN) return -EINVAL;
        if (int err = get_u32(optval, optlen, &v)) return err;
        if (v) {
            set_bit(BT_SK_DEFER_SETUP, &bt_sk(sk)->flags);
            set_bit(CHF_DEFER_SETUP, &chan->chan_flags);
        } else {
            clear_bit(BT_SK_DEFER_SETUP, &bt_sk(sk)->flags);
            clear_bit(CHF_DEFER_SETUP, &chan->chan_flags);
        }
        return 0;
    case BT_FLUSHABLE:
        if (int err = get_u32(optval, optlen, &v)) return err;
        if (v > 1) return -EINVAL;
        if (v) {
            set_bit(CHF_FLUSHABLE, &chan->chan_flags);
            return 0;
        }
        // Turning the flag off needs a controller that can mark packets as non-flushable, which
        // cannot be known before there is a connection.
        if (!chan->conn || !lmp_no_flush_capable(l2cap_hdev(chan->conn))) return -EINVAL;
        clear_bit(CHF_FLUSHABLE, &chan->chan_flags);
        return 0;
    case BT_POWER: {
        if (chan->channel_kind != CHAN_CONN_ORIENTED && chan->channel_kind != CHAN_RAW) return -EINVAL;
        u8 force = 1;
        // An empty buffer keeps the default of 1 and so forces the link active.
        if (optlen && copy_from_user(&force, optval, 1)) return -EFAULT;
        if (force)
            set_bit(CHF_FORCE_ACTIVE, &chan->chan_flags);
        else
            clear_bit(CHF_FORCE_ACTIVE, &chan->chan_flags);
        return 0;
    }
    case BT_CHANNEL_POLICY:
        if (int err = get_u32(optval, optlen, &v)) return err;
        if (v > POLICY_AMP_PREFERRED) return -EINVAL;
        if (chan->mode != MODE_ERTM && chan->mode != MODE_STREAMING) return -EOPNOTSUPP;
        chan->amp_policy = static_cast<u8>(v);
        *move = chan->state == STATE_CONNECTED && chan->amp_move_role == MOVE_ROLE_NONE;
        return 0;
    // The peer decides how much it will accept, so the outgoing MTU cannot be set on either
    // transport. The two error codes tell an LE caller that the option exists but is read-only.
    case BT_SNDMTU: return is_le(chan) ? -EPERM : -EINVAL;
    case BT_RCVMTU:
        if (!is_le(chan)) return -EINVAL;
        // The peer learns the incoming MTU during setup, so it is fixed once connected.
        if (sk->sk_state == BT_CONNECTED) return -EISCONN;
        if (int err = get_u32(optval, optlen, &v)) return err;
        chan->in_mtu = static_cast<u16>(v);
        return 0;
    default: return -ENOPROTOOPT;
    }
}

// Takes both locks in order, picks the handler by level and, after releasing them, starts a
// channel move if the new policy asked for one.
int l2cap_sock_setsockopt(socket* sock, int level, int opt, char* optval, unsigned optlen) {
    struct sock* sk = sock->sk;
    l2cap_chan* chan = l2cap_pi(sk)->chan;
    if (level != SOL_L2CAP && level != SOL_BLUETOOTH) return -ENOPROTOOPT;
    // The channel's fields are the receive path's too: they change under
    // the channel lock, taken before the socket's.
    bool move = false;
    l2cap_chan_lock(chan);
    lock_sock(sk);
    const int err = level == SOL_L2CAP ? setsockopt_l2cap(sk, chan, opt, optval, optlen)
                                       : setsockopt_bt(sk, chan, opt, optval, optlen, &move);
    release_sock(sk);
    l2cap_chan_unlock(chan);
    // A move takes the link's channel list before the channel lock.
    if (move) l2cap_move_start(chan);
    return err;
}

// Writes up to len bytes and then stores the number actually written, so a short buffer gets a
// truncated value and not an error. len must not be negative; the caller has checked that.
int put_opt(char* optval, int* optlen, int len, const void* v, size_t size) {
    const size_t n = min(static_cast<size_t>(len), size);
    if (copy_to_user(optval, v, n) || put_user(static_cast<int>(n), optlen)) return -EFAULT;
    return 0;
}

int l2cap_sock_getsockopt(socket* sock, int level, int opt, char* optval, int* optlen) {
    struct sock* sk = sock->sk;
    l2cap_chan* chan = l2cap_pi(sk)->chan;
    int len;
    if (get_user(len, optlen)) return -EFAULT;
    if (len < 0) return -EINVAL;
    if (level != SOL_L2CAP && level != SOL_BLUETOOTH) return -ENOPROTOOPT;
    lock_sock(sk);
    int err = 0;
    const bool defer = test_bit(BT_SK_DEFER_SETUP, &bt_sk(sk)->flags);
    if (level == SOL_L2CAP) {
        switch (opt) {
        case L2CAP_OPTIONS: {
            // LE channels report their MTUs through BT_SNDMTU and BT_RCVMTU. The attribute channel
            // is let through here as well.
            if (is_le(chan) && chan->local_cid != L2CAP_CID_ATT) {
                err = -EINVAL;
                break;
            }
            l2cap_options o = {};
            o.omtu = chan->out_mtu;
            o.imtu = chan->in_mtu;
            o.flush_to = chan->flush_timeout;
            o.mode = chan->mode;
            o.fcs = chan->fcs_type;
            o.max_tx = chan->max_transmit;
            o.txwin_size = chan->tx_window;
            err = put_opt(optval, optlen, len, &o, sizeof o);
            break;
        }
        case L2CAP_CONNINFO: {
            if (sk->sk_state != BT_CONNECTED && !(sk->sk_state == BT_CONNECT2 && defer)) {
                err = -ENOTCONN;
                break;
            }
            // Two bytes of link handle in little-endian order, three of device class and one of
            // padding. All six are zero if the link is absent.
            u8 ci[6] = {};
            if (chan->conn && chan->conn->link) {
                put_le16(chan->conn->link->handle, ci);
                memcpy(ci + 2, chan->conn->link->peer_class, 3);
            }
            err = put_opt(optval, optlen, len, ci, sizeof ci);
            break;
        }
        case L2CAP_LM: {
            static constexpr u32 by_level[] = {0, 0x02, 0x06, 0x26, 0x66};
            // Each level includes the bits of the weaker ones: entry 2 is 0x06, authentication
            // plus encryption, and entry 3 adds 0x20. With role switching on, 0x06 becomes 0x07. A
            // level beyond the table is read as entry 0 to stay in bounds.
            u32 v = by_level[chan->sec_level <= SECURITY_FIPS ? chan->sec_level : 0];
            if (test_bit(CHF_ROLE_SWITCH, &chan->chan_flags)) v |= L2CAP_LM_MASTER;
            if (test_bit(CHF_FORCE_RELIABLE, &chan->chan_flags)) v |= L2CAP_LM_RELIABLE;
            err = put_opt(optval, optlen, len, &v, sizeof v);
            break;
        }
        default: err = -ENOPROTOOPT; break;
        }
    } else {
        u32 v = 0;
        switch (opt) {
        case BT_SECURITY: {
            if (chan->channel_kind != CHAN_CONN_ORIENTED && chan->channel_kind != CHAN_FIXED &&
                chan->channel_kind != CHAN_RAW) {
                err = -EINVAL;
                break;
            }
            // What the link has reached, once there is one.
            const hci_conn* link = chan->conn ? chan->conn->link : nullptr;
            // Before there is a link this is the requested level. The key length is reported once
            // connected and is zero until then.
            const u8 sec[2] = {link ? link->security_level : chan->sec_level,
                               link && sk->sk_state == BT_CONNECTED ? link->enc_key_len : u8(0)};
            err = put_opt(optval, optlen, len, sec, sizeof sec);
            break;
        }
        case BT_DEFER_SETUP:
            if (sk->sk_state != BT_BOUND && sk->sk_state != BT_LISTEN) {
                err = -EINVAL;
                break;
            }
            v = defer;
            err = put_opt(optval, optlen, len, &v, sizeof v);
            break;
        case BT_FLUSHABLE:
            v = test_bit(CHF_FLUSHABLE, &chan->chan_flags);
            err = put_opt(optval, optlen, len, &v, sizeof v);
            break;
        case BT_POWER: {
            if (sk->sk_type != SOCK_SEQPACKET && sk->sk_type != SOCK_STREAM && sk->sk_type != SOCK_RAW) {
                err = -EINVAL;
                break;
            }
            const u8 f = test_bit(CHF_FORCE_ACTIVE, &chan->chan_flags);
            err = put_opt(optval, optlen, len, &f, 1);
            break;
        }
        case BT_CHANNEL_POLICY:
            v = chan->amp_policy;
            err = put_opt(optval, optlen, len, &v, sizeof v);
            break;
        case BT_SNDMTU:
        case BT_RCVMTU: {
            if (!is_le(chan)) {
                err = -EINVAL;
                break;
            }
            // The outgoing MTU comes from the peer, so it has no meaning before the connection is
            // up. The incoming one can be read at any time.
            if (opt == BT_SNDMTU && sk->sk_state != BT_CONNECTED) {
                err = -ENOTCONN;
                break;
            }
            const u16 mtu = opt == BT_SNDMTU ? chan->out_mtu : chan->in_mtu;
            err = put_opt(optval, optlen, len, &mtu, sizeof mtu);
            break;
        }
        default: err = -ENOPROTOOPT; break;
        }
    }
    release_sock(sk);
    return err;
}

const socket_ops l2cap_sock_ops = {
    .family = PF_BLUETOOTH,
    .owner = nullptr,
    .release = l2cap_sock_release,
    .bind = l2cap_sock_bind,
    .connect = l2cap_sock_connect,
    .socketpair = sock_no_socketpair,
    .accept = l2cap_sock_accept,
    .getname = l2cap_sock_getname,
    .poll = bt_sock_poll,
    .ioctl = bt_sock_ioctl,
    .listen = l2cap_sock_listen,
    .shutdown = l2cap_sock_shutdown,
    .setsockopt = l2cap_sock_setsockopt,
    .getsockopt = l2cap_sock_getsockopt,
    .sendmsg = l2cap_sock_sendmsg,
    .recvmsg = l2cap_sock_recvmsg,
    .mmap = sock_no_mmap,
    .sendpage = sock_no_sendpage,
    .splice_read = nullptr,
    .set_peek_off = nullptr,
};

const family_ops l2cap_family_ops = {
    .family = PF_BLUETOOTH,
    .create = l2cap_sock_create,
    .owner = nullptr,
};

}  // namespace

// Recognises the socket by its operations table, which no other protocol shares. A null socket
// gives false.
bool l2cap_is_socket(socket* sock) { return sock && sock->ops == &l2cap_sock_ops; }

// The socket must be an L2CAP one that has not been released, since neither is checked. No
// reference is taken, so the result is valid as long as the socket is.
l2cap_chan* l2cap_sock_chan(socket* sock) { return l2cap_pi(sock->sk)->chan; }

// Registers the protocol, then the socket family, then the proc file. The order matters: the
// family can be used to create sockets as soon as it is registered, and those need the protocol. A
// failure undoes the earlier steps in reverse, so nothing stays registered.
int l2cap_sock_init() {
    int err = proto_register(&l2cap_proto, 0);
    if (err) return err;
    err = bt_sock_register(BTPROTO_L2CAP, &l2cap_family_ops);
    if (err) {
        bt_err("L2CAP socket registration failed\n");
        proto_unregister(&l2cap_proto);
        return err;
    }
    err = bt_procfs_init("l2cap", &l2cap_sk_list, nullptr);
    if (err) {
        bt_err("Failed to create L2CAP proc file\n");
        bt_sock_unregister(BTPROTO_L2CAP);
        proto_unregister(&l2cap_proto);
        return err;
    }
    bt_info("L2CAP socket layer initialized\n");
    return 0;
}
