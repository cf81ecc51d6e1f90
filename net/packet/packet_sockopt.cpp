// Packet socket options of level SOL_PACKET, the statistics they report and
// the socket's ioctls.
#include <uapi/asm/ioctls.h>
#include <ulvek/errno.h>
#include <ulvek/interrupt.h>
#include <net/inet_common.h>
#include <net/sock.h>
#include <uapi/ulvek/socket.h>
#include <asm/uaccess.h>

#include "packet_internal.h"

namespace {

// Ring frame header sizes by version (1, 2, 3).
constexpr int packet_hdrlen[] = {24, 32, 48};

// The 4-byte integer of an option that takes exactly that much.
int get_exact_int(const char* optval, unsigned optlen, int* val) {
    if (optlen != sizeof(int)) return -EINVAL;
    return copy_from_user(val, optval, sizeof(int)) ? -EFAULT : 0;
}

// The integer of an option that takes at least 4 bytes.
int get_least_int(const char* optval, unsigned optlen, int* val) {
    if (optlen < sizeof(int)) return -EINVAL;
    return copy_from_user(val, optval, sizeof(int)) ? -EFAULT : 0;
}

void set_flag(pkt_sock* po, unsigned long bit, int on) {
    if (on)
        set_bit(bit, &po->flags);
    else
        clear_bit(bit, &po->flags);
}

}  // namespace

int packet_setsockopt(socket* sock, int level, int optname, char* optval, unsigned optlen) {
    struct sock* sk = sock->sk;
    pkt_sock* po = pkt_sk(sk);
    if (level != SOL_PACKET) return -ENOPROTOOPT;
    int val;
    int err;
    switch (optname) {
    case PACKET_ADD_MEMBERSHIP:
    case PACKET_DROP_MEMBERSHIP:
        return packet_mc_join(sk, optval, optlen, optname == PACKET_ADD_MEMBERSHIP);
    case PACKET_COPY_THRESH:
        if ((err = get_exact_int(optval, optlen, &val))) return err;
        po->oversize_copy = val;
        return 0;
    case PACKET_AUXDATA:
        if ((err = get_least_int(optval, optlen, &val))) return err;
        set_flag(po, PKT_AUXDATA, val);
        return 0;
    case PACKET_ORIGDEV:
        if ((err = get_least_int(optval, optlen, &val))) return err;
        set_flag(po, PKT_ORIGDEV, val);
        return 0;
    case PACKET_TIMESTAMP:
        if ((err = get_exact_int(optval, optlen, &val))) return err;
        po->ts_source = static_cast<u32>(val);
        return 0;
    case PACKET_QDISC_BYPASS:
        if ((err = get_exact_int(optval, optlen, &val))) return err;
        po->xmit_fn = val ? packet_direct_xmit : dev_queue_xmit;
        return 0;
    case PACKET_VERSION:
    case PACKET_RESERVE:
    case PACKET_LOSS:
    case PACKET_TX_HAS_OFF: {
        if ((err = get_exact_int(optval, optlen, &val))) return err;
        if (optname == PACKET_VERSION && (val < 0 || val > 2)) return -EINVAL;
        // Ring set-up reads these under the owner lock: a ring's version
        // and geometry never change while it exists or is being made.
        lock_sock(sk);
        if (po->rx_ring.blocks || po->tx_ring.blocks) {
            release_sock(sk);
            return -EBUSY;
        }
        if (optname == PACKET_VERSION) po->ring_version = static_cast<u32>(val);
        if (optname == PACKET_RESERVE) po->ring_reserve = static_cast<u32>(val);
        if (optname == PACKET_LOSS) po->tx_loss = val != 0;
        if (optname == PACKET_TX_HAS_OFF) po->tx_has_offset = val != 0;
        release_sock(sk);
        return 0;
    }
    case PACKET_VNET_HDR:
        if (sock->type != SOCK_RAW) return -EINVAL;
        if ((err = get_least_int(optval, optlen, &val))) return err;
        // Rings carry no such header: never both.
        lock_sock(sk);
        if (po->rx_ring.blocks || po->tx_ring.blocks) {
            release_sock(sk);
            return -EBUSY;
        }
        set_flag(po, PKT_VNET_HDR, val);
        release_sock(sk);
        return 0;
    case PACKET_RX_RING:
    case PACKET_TX_RING: {
        tpacket_req3 req = {};
        lock_sock(sk);
        const unsigned want = po->ring_version == TPACKET_V3 ? sizeof(tpacket_req3) : sizeof(tpacket_req);
        if (test_bit(PKT_VNET_HDR, &po->flags))
            err = -EINVAL;
        else if (optlen < want)
            err = -EINVAL;
        else if (copy_from_user(&req, optval, want))
            err = -EFAULT;
        else
            err = packet_set_ring(sk, &req, false, optname == PACKET_TX_RING);
        release_sock(sk);
        return err;
    }
    case PACKET_FANOUT:
        if ((err = get_exact_int(optval, optlen, &val))) return err;
        return fanout_add(sk, static_cast<u16>(val), static_cast<u16>(static_cast<u32>(val) >> 16));
    default:
        return -ENOPROTOOPT;
    }
}

int packet_getsockopt(socket* sock, int level, int optname, char* optval, int* optlen) {
    struct sock* sk = sock->sk;
    pkt_sock* po = pkt_sk(sk);
    if (level != SOL_PACKET) return -ENOPROTOOPT;
    int len;
    if (get_user(len, optlen)) return -EFAULT;
    if (len < 0) return -EINVAL;
    int val = 0;
    tpacket_stats_v3 st = {};
    const void* data = &val;
    int size = sizeof val;
    switch (optname) {
    case PACKET_STATISTICS:
        spin_lock_bh(&sk->sk_receive_queue.lock);
        st.tp_packets = po->stat_packets + po->stat_drops;
        st.tp_drops = po->stat_drops;
        st.tp_freeze_q_cnt = po->stat_freezes;
        po->stat_packets = po->stat_drops = po->stat_freezes = 0;
        spin_unlock_bh(&sk->sk_receive_queue.lock);
        data = &st;
        size = po->ring_version == 2 ? sizeof(tpacket_stats_v3) : sizeof(tpacket_stats);
        break;
    case PACKET_AUXDATA: val = test_bit(PKT_AUXDATA, &po->flags); break;
    case PACKET_ORIGDEV: val = test_bit(PKT_ORIGDEV, &po->flags); break;
    case PACKET_VNET_HDR: val = test_bit(PKT_VNET_HDR, &po->flags); break;
    case PACKET_VERSION: val = static_cast<int>(po->ring_version); break;
    case PACKET_HDRLEN:
        if (len > static_cast<int>(sizeof(int))) len = sizeof(int);
        if (copy_from_user(&val, optval, static_cast<unsigned long>(len))) return -EFAULT;
        if (val < 0 || val > 2) return -EINVAL;
        val = packet_hdrlen[val];
        break;
    case PACKET_RESERVE: val = static_cast<int>(po->ring_reserve); break;
    case PACKET_LOSS: val = po->tx_loss; break;
    case PACKET_TIMESTAMP: val = static_cast<int>(po->ts_source); break;
    case PACKET_FANOUT: val = static_cast<int>(fanout_value(po)); break;
    case PACKET_TX_HAS_OFF: val = po->tx_has_offset; break;
    case PACKET_QDISC_BYPASS: val = po->xmit_fn == packet_direct_xmit; break;
    default: return -ENOPROTOOPT;
    }
    if (len > size) len = size;
    if (put_user(len, optlen)) return -EFAULT;
    if (copy_to_user(optval, data, static_cast<unsigned long>(len))) return -EFAULT;
    return 0;
}

int packet_ioctl(socket* sock, unsigned cmd, unsigned long arg) {
    struct sock* sk = sock->sk;
    auto* argp = reinterpret_cast<int*>(arg);
    switch (cmd) {
    case TIOCOUTQ:
        return put_user(sk_wmem_alloc_get(sk), argp);
    case FIONREAD: {
        int amount = 0;
        spin_lock_bh(&sk->sk_receive_queue.lock);
        if (sk->sk_receive_queue.q_next != reinterpret_cast<skbuff*>(&sk->sk_receive_queue))
            amount = static_cast<int>(sk->sk_receive_queue.q_next->len);
        spin_unlock_bh(&sk->sk_receive_queue.lock);
        return put_user(amount, argp);
    }
    case SIOCGSTAMP: return sock_get_timestamp(sk, argp);
    case SIOCGSTAMPNS: return sock_get_timestampns(sk, argp);
    default:
        // IPv4's datagram sockets answer the route, interface and ARP
        // requests for every family.
        return inet_ioctl_shared(cmd) ? inet_ioctl(sock, cmd, arg) : -ENOIOCTLCMD;
    }
}
