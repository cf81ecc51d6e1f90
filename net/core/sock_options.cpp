// Socket-level options (SOL_SOCKET) of every family, user time-outs, receive
// time stamps and the control messages that carry them.
#include <asm/uaccess.h>
#include <net/dst.h>
#include <net/net_namespace.h>
#include <net/inet_common.h>
#include <net/sock.h>
#include <net/tcp.h>
#include <ulvek/cred.h>
#include <ulvek/errno.h>
#include <ulvek/filter.h>
#include <ulvek/kernel.h>
#include <ulvek/netdevice.h>
#include <ulvek/pid.h>
#include <ulvek/printk.h>
#include <ulvek/rcupdate.h>
#include <ulvek/sched.h>
#include <ulvek/string.h>
#include <ulvek/timekeeping.h>

#include <net/scm.h>
#include "sock_internal.h"

namespace {

constexpr int INT_MAX = 0x7fffffff;

struct user_timeval {
    s32 tv_sec;
    s32 tv_usec;
};

[[nodiscard]] int sock_set_timeout(long* timeo_p, const char* optval, unsigned optlen) {
    user_timeval tv;
    if (optlen < sizeof(tv)) return -EINVAL;
    if (copy_from_user(&tv, optval, sizeof(tv))) return -EFAULT;
    if (static_cast<u32>(tv.tv_usec) >= USEC_PER_SEC) return -EDOM;
    if (tv.tv_sec < 0) {
        static int warned;
        *timeo_p = 0;
        if (warned < 10 && net_ratelimit()) {
            warned++;
            pr_info("sock: %s: `%s' (pid %d) tries to set negative timeout\n", "sock_set_timeout", current->comm,
                    task_pid_vnr(current));
        }
        return 0;
    }
    *timeo_p = MAX_SCHEDULE_TIMEOUT;
    if (tv.tv_sec == 0 && tv.tv_usec == 0) return 0;
    if (tv.tv_sec < MAX_SCHEDULE_TIMEOUT / HZ - 1)
        *timeo_p = tv.tv_sec * HZ + (tv.tv_usec + (1000000 / HZ - 1)) / (1000000 / HZ);
    return 0;
}

void sock_warn_obsolete_bsdism(const char* name) {
    static int warned;
    static char warncomm[16];
    if (strcmp(warncomm, current->comm) && warned < 5) {
        strcpy(warncomm, current->comm);
        pr_warn("sock: process `%s' is using obsolete %s SO_BSDCOMPAT\n", warncomm, name);
        warned++;
    }
}

void set_sndbuf(struct sock* sk, int val) {
    sk->sk_userlocks |= SOCK_SNDBUF_LOCK;
    sk->sk_sndbuf = max(val * 2, SOCK_MIN_SNDBUF);
    // Writers may go on under the new limit.
    sk->sk_write_space(sk);
}

void set_rcvbuf(struct sock* sk, int val) {
    sk->sk_userlocks |= SOCK_RCVBUF_LOCK;
    sk->sk_rcvbuf = max(val * 2, SOCK_MIN_RCVBUF);
}

}  // namespace

// Either flag makes the socket one of the device layer's users of receive
// stamps, counted once.
void sock_disable_timestamp(struct sock* sk, unsigned long flags) {
    if (!(sk->sk_flags & flags)) return;
    sk->sk_flags &= ~flags;
    if (!(sk->sk_flags & SK_FLAGS_TIMESTAMP)) net_disable_timestamp();
}

void sock_enable_timestamp(struct sock* sk, int flag) {
    if (sock_flag(sk, static_cast<sock_flags>(flag))) return;
    const bool counted = sk->sk_flags & SK_FLAGS_TIMESTAMP;
    sock_set_flag(sk, static_cast<sock_flags>(flag));
    if (!counted) net_enable_timestamp();
}

namespace {

// The last read packet's stamp for SIOCGSTAMP(NS), in units of ns_per_unit
// below the second. A socket that has read nothing yet has no stamp; one
// whose packet came unstamped gets the present time.
int sock_get_stamp(struct sock* sk, void* userstamp, s64 ns_per_unit) {
    sock_enable_timestamp(sk, SOCK_TIMESTAMP);
    if (sk->sk_stamp / static_cast<s64>(NSEC_PER_SEC) == -1) return -ENOENT;
    if (sk->sk_stamp / static_cast<s64>(NSEC_PER_SEC) == 0) sk->sk_stamp = ktime_get_real();
    const s64 ns = sk->sk_stamp;
    const s32 v[2] = {static_cast<s32>(ns / NSEC_PER_SEC), static_cast<s32>(ns % NSEC_PER_SEC / ns_per_unit)};
    return copy_to_user(userstamp, v, sizeof(v)) ? -EFAULT : 0;
}

}  // namespace

int sock_get_timestamp(struct sock* sk, void* userstamp) { return sock_get_stamp(sk, userstamp, NSEC_PER_USEC); }

int sock_get_timestampns(struct sock* sk, void* userstamp) { return sock_get_stamp(sk, userstamp, 1); }

int sock_setsockopt(socket* sock, int, int optname, char* optval, unsigned optlen) {
    struct sock* sk = sock->sk;
    if (optname == SO_BINDTODEVICE) {
        if (!capable(CAP_NET_RAW)) return -EPERM;
        if (static_cast<int>(optlen) < 0) return -EINVAL;
        char devname[IFNAMSIZ] = {};
        unsigned len = min(optlen, static_cast<unsigned>(IFNAMSIZ - 1));
        if (len && copy_from_user(devname, optval, len)) return -EFAULT;
        int index = 0;
        if (devname[0]) {
            rcu_read_guard rcu;
            net_device* dev = dev_get_by_name_rcu(&init_net, devname);
            if (!dev) return -ENODEV;
            index = dev->ifindex;
        }
        sock_owner_guard owner(sk);
        sk->sk_bound_dev_if = index;
        // The cached route may lead out of another device: the next send
        // looks it up again, and the queue choice starts over.
        sk->sk_tx_queue_mapping = -1;
        spin_lock_bh(&sk->sk_dst_lock);
        auto* old = static_cast<dst*>(sk->sk_dst_cache);
        sk->sk_dst_cache = nullptr;
        spin_unlock_bh(&sk->sk_dst_lock);
        if (old) dst_release(old);
        return 0;
    }
    if (optname == SO_ATTACH_FILTER) {
        if (optlen != sizeof(cbpf_fprog)) return -EINVAL;
        return sk_attach_filter(reinterpret_cast<const cbpf_fprog*>(optval), sk);
    }
    if (optname == SO_ATTACH_BPF) {
        u32 ufd;
        if (optlen != sizeof(ufd)) return -EINVAL;
        if (copy_from_user(&ufd, optval, sizeof(ufd))) return -EFAULT;
        return sk_attach_bpf(ufd, sk);
    }
    if (optlen < sizeof(int)) return -EINVAL;
    int val;
    if (get_user(val, reinterpret_cast<int*>(optval))) return -EFAULT;
    int valbool = val ? 1 : 0;
    int ret = 0;
    sock_owner_guard owner(sk);
    switch (optname) {
    case SO_DEBUG:
        if (val && !capable(CAP_NET_ADMIN))
            ret = -EACCES;
        else
            sock_valbool_flag(sk, SOCK_DBG, valbool);
        break;
    case SO_REUSEADDR: sk_set_reuse_mode(sk, valbool ? SK_CAN_REUSE : SK_NO_REUSE); break;
    case SO_KEEPALIVE:
        // A stream socket's keepalive timer starts or stops with the switch.
        if (sk->sk_protocol == IPPROTO_TCP && sk->sk_type == SOCK_STREAM) tcp_set_keepalive(sk, valbool);
        sock_valbool_flag(sk, SOCK_KEEPOPEN, valbool);
        break;
    case SO_NO_CHECK: sk->sk_no_check_tx = valbool; break;
    case SO_PRIORITY:
        if ((val >= 0 && val <= 6) || capable(CAP_NET_ADMIN))
            sk->sk_priority = static_cast<u32>(val);
        else
            ret = -EPERM;
        break;
    case SO_BSDCOMPAT: sock_warn_obsolete_bsdism("setsockopt"); break;
    case SO_DONTROUTE: sock_valbool_flag(sk, SOCK_LOCALROUTE, valbool); break;
    case SO_PASSCRED:
        if (valbool)
            set_bit(SOCK_PASSCRED, &sock->flags);
        else
            clear_bit(SOCK_PASSCRED, &sock->flags);
        break;
    case SO_SNDBUF:
        // Unsigned: a negative value becomes the ceiling.
        set_sndbuf(sk, static_cast<int>(min(static_cast<u32>(val), static_cast<u32>(sysctl_wmem_max))));
        break;
    case SO_SNDBUFFORCE:
        if (!capable(CAP_NET_ADMIN)) {
            ret = -EPERM;
            break;
        }
        set_sndbuf(sk, max(val, 0) > INT_MAX / 2 ? INT_MAX / 2 : max(val, 0));
        break;
    case SO_RCVBUF:
        set_rcvbuf(sk, static_cast<int>(min(static_cast<u32>(val), static_cast<u32>(sysctl_rmem_max))));
        break;
    case SO_RCVBUFFORCE:
        if (!capable(CAP_NET_ADMIN)) {
            ret = -EPERM;
            break;
        }
        set_rcvbuf(sk, max(val, 0) > INT_MAX / 2 ? INT_MAX / 2 : max(val, 0));
        break;
    case SO_BROADCAST: sock_valbool_flag(sk, SOCK_BROADCAST, valbool); break;
    case SO_PASSSEC:
        if (valbool)
            set_bit(SOCK_PASSSEC, &sock->flags);
        else
            clear_bit(SOCK_PASSSEC, &sock->flags);
        break;
    case SO_LINGER: {
        linger ling;
        if (optlen < sizeof(ling)) {
            ret = -EINVAL;
            break;
        }
        if (copy_from_user(&ling, optval, sizeof(ling))) {
            ret = -EFAULT;
            break;
        }
        if (!ling.l_onoff) {
            sock_reset_flag(sk, SOCK_LINGER);
        } else {
            if (static_cast<u32>(ling.l_linger) >= MAX_SCHEDULE_TIMEOUT / HZ)
                sk->sk_lingertime = MAX_SCHEDULE_TIMEOUT;
            else
                sk->sk_lingertime = static_cast<unsigned long>(ling.l_linger) * HZ;
            sock_set_flag(sk, SOCK_LINGER);
        }
        break;
    }
    case SO_OOBINLINE: sock_valbool_flag(sk, SOCK_URGINLINE, valbool); break;
    case SO_REUSEPORT: sk->sk_reuse = static_cast<u8>((sk->sk_reuse & 0xf) | (valbool << 4)); break;
    case SO_TIMESTAMP:
    case SO_TIMESTAMPNS:
        if (valbool) {
            sock_valbool_flag(sk, SOCK_RCVTSTAMPNS, optname == SO_TIMESTAMPNS);
            sock_set_flag(sk, SOCK_RCVTSTAMP);
            sock_enable_timestamp(sk, SOCK_TIMESTAMP);
        } else {
            sock_reset_flag(sk, SOCK_RCVTSTAMP);
            sock_reset_flag(sk, SOCK_RCVTSTAMPNS);
        }
        break;
    case SO_TIMESTAMPING:
        if (val & ~0xfff) {
            ret = -EINVAL;
            break;
        }
        if ((val & 0x80) && !(sk->sk_tsflags & 0x80)) {
            if (sk->sk_protocol == 6 && sk->sk_state != TCP_ESTABLISHED) {
                ret = -EINVAL;
                break;
            }
            // A stream's keys count bytes from here on.
            sk->sk_tskey = sk->sk_protocol == 6 ? tcp_sk(sk)->send_unacked : 0;
        }
        sk->sk_tsflags = static_cast<u16>(val);
        if (val & 0x8)
            sock_enable_timestamp(sk, SOCK_TIMESTAMPING_RX_SOFTWARE);
        else
            sock_disable_timestamp(sk, 1ul << SOCK_TIMESTAMPING_RX_SOFTWARE);
        break;
    case SO_RCVLOWAT:
        if (val < 0) val = INT_MAX;
        sk->sk_rcvlowat = val ? val : 1;
        break;
    case SO_RCVTIMEO: ret = sock_set_timeout(&sk->sk_rcvtimeo, optval, optlen); break;
    case SO_SNDTIMEO: ret = sock_set_timeout(&sk->sk_sndtimeo, optval, optlen); break;
    case SO_MARK:
        if (!capable(CAP_NET_ADMIN))
            ret = -EPERM;
        else
            sk->sk_mark = static_cast<u32>(val);
        break;
    case SO_RXQ_OVFL: sock_valbool_flag(sk, SOCK_RXQ_OVFL, valbool); break;
    case SO_WIFI_STATUS: sock_valbool_flag(sk, SOCK_WIFI_STATUS, valbool); break;
    case SO_PEEK_OFF:
        if (sock->ops->set_peek_off)
            ret = sock->ops->set_peek_off(sk, val);
        else
            ret = -EOPNOTSUPP;
        break;
    case SO_NOFCS: sock_valbool_flag(sk, SOCK_NOFCS, valbool); break;
    case SO_DETACH_FILTER: ret = sk_detach_filter(sk); break;
    case SO_LOCK_FILTER:
        if (sock_flag(sk, SOCK_FILTER_LOCKED) && !valbool)
            ret = -EPERM;
        else
            sock_valbool_flag(sk, SOCK_FILTER_LOCKED, valbool);
        break;
    case SO_SELECT_ERR_QUEUE: sock_valbool_flag(sk, SOCK_SELECT_ERR_QUEUE, valbool); break;
    case SO_BUSY_POLL:
        if (static_cast<u32>(val) > sk->sk_ll_usec && !capable(CAP_NET_ADMIN)) {
            ret = -EPERM;
        } else if (val < 0) {
            ret = -EINVAL;
        } else {
            sk->sk_ll_usec = static_cast<unsigned>(val);
        }
        break;
    case SO_MAX_PACING_RATE:
        sk->sk_max_pacing_rate = static_cast<u32>(val);
        sk->sk_pacing_rate = min(sk->sk_pacing_rate, sk->sk_max_pacing_rate);
        break;
    default: ret = -ENOPROTOOPT; break;
    }
    return ret;
}

int sock_getsockopt(socket* sock, int, int optname, char* optval, int* optlen) {
    struct sock* sk = sock->sk;
    union {
        int val;
        linger ling;
        user_timeval tm;
        ucred cred;
        char buf[24];
    } v;
    int len;
    if (get_user(len, optlen)) return -EFAULT;
    if (len < 0) return -EINVAL;
    memset(&v, 0, sizeof(v));
    int lv = sizeof(int);
    switch (optname) {
    case SO_DEBUG: v.val = sock_flag(sk, SOCK_DBG); break;
    case SO_DONTROUTE: v.val = sock_flag(sk, SOCK_LOCALROUTE); break;
    case SO_BROADCAST: v.val = sock_flag(sk, SOCK_BROADCAST); break;
    case SO_SNDBUF: v.val = sk->sk_sndbuf; break;
    case SO_RCVBUF: v.val = sk->sk_rcvbuf; break;
    case SO_REUSEADDR: v.val = sk->sk_reuse & 0xf; break;
    case SO_REUSEPORT: v.val = sk->sk_reuse >> 4; break;
    case SO_KEEPALIVE: v.val = sock_flag(sk, SOCK_KEEPOPEN); break;
    case SO_TYPE: v.val = sk->sk_type; break;
    case SO_PROTOCOL: v.val = sk->sk_protocol; break;
    case SO_DOMAIN: v.val = sk->sk_family; break;
    case SO_ERROR:
        v.val = -sock_error(sk);
        if (v.val == 0) v.val = xchg(&sk->sk_err_soft, 0);
        break;
    case SO_OOBINLINE: v.val = sock_flag(sk, SOCK_URGINLINE); break;
    case SO_NO_CHECK: v.val = sk->sk_no_check_tx; break;
    case SO_PRIORITY: v.val = static_cast<int>(sk->sk_priority); break;
    case SO_LINGER:
        lv = sizeof(v.ling);
        v.ling.l_onoff = sock_flag(sk, SOCK_LINGER);
        v.ling.l_linger = static_cast<s32>(sk->sk_lingertime / HZ);
        break;
    case SO_BSDCOMPAT: sock_warn_obsolete_bsdism("getsockopt"); break;
    case SO_TIMESTAMP: v.val = sock_flag(sk, SOCK_RCVTSTAMP) && !sock_flag(sk, SOCK_RCVTSTAMPNS); break;
    case SO_TIMESTAMPNS: v.val = sock_flag(sk, SOCK_RCVTSTAMPNS); break;
    case SO_TIMESTAMPING: v.val = sk->sk_tsflags; break;
    case SO_RCVTIMEO:
    case SO_SNDTIMEO: {
        long t = optname == SO_RCVTIMEO ? sk->sk_rcvtimeo : sk->sk_sndtimeo;
        lv = sizeof(v.tm);
        if (t != MAX_SCHEDULE_TIMEOUT) {
            v.tm.tv_sec = static_cast<s32>(t / HZ);
            v.tm.tv_usec = static_cast<s32>((t % HZ) * 1000000 / HZ);
        }
        break;
    }
    case SO_RCVLOWAT: v.val = sk->sk_rcvlowat; break;
    case SO_SNDLOWAT: v.val = 1; break;
    case SO_PASSCRED: v.val = test_bit(SOCK_PASSCRED, &sock->flags); break;
    case SO_PEERCRED: {
        ucred peercred;
        if (len > static_cast<int>(sizeof(peercred))) len = sizeof(peercred);
        cred_to_ucred(sk->sk_peer_pid, sk->sk_peer_cred, &peercred);
        if (copy_to_user(optval, &peercred, static_cast<unsigned>(len))) return -EFAULT;
        return put_user(len, optlen);
    }
    case SO_PEERNAME: {
        alignas(8) char address[MAX_SOCK_ADDR];
        if (sock->ops->getname(sock, reinterpret_cast<sockaddr*>(address), &lv, GETNAME_PEER_ACCEPT)) return -ENOTCONN;
        if (lv < len) return -EINVAL;
        if (copy_to_user(optval, address, static_cast<unsigned>(len))) return -EFAULT;
        return put_user(len, optlen);
    }
    case SO_BINDTODEVICE: {
        if (!sk->sk_bound_dev_if) {
            len = 0;
            return put_user(len, optlen);
        }
        if (len < IFNAMSIZ) return -EINVAL;
        char devname[IFNAMSIZ];
        int err = netdev_get_name(&init_net, devname, sk->sk_bound_dev_if);
        if (err) return err;
        len = static_cast<int>(strlen(devname)) + 1;
        if (copy_to_user(optval, devname, static_cast<unsigned>(len))) return -EFAULT;
        return put_user(len, optlen);
    }
    case SO_GET_FILTER: {
        sock_owner_guard owner(sk);
        int count = sk_get_filter(sk, reinterpret_cast<cbpf_insn*>(optval), static_cast<unsigned>(len));
        if (count < 0) return count;
        return put_user(count, optlen);
    }
    case SO_ACCEPTCONN: v.val = sk->sk_state == TCP_LISTEN; break;
    case SO_PASSSEC: v.val = test_bit(SOCK_PASSSEC, &sock->flags); break;
    case SO_MARK: v.val = static_cast<int>(sk->sk_mark); break;
    case SO_RXQ_OVFL: v.val = sock_flag(sk, SOCK_RXQ_OVFL); break;
    case SO_WIFI_STATUS: v.val = sock_flag(sk, SOCK_WIFI_STATUS); break;
    case SO_PEEK_OFF:
        if (!sock->ops->set_peek_off) return -EOPNOTSUPP;
        v.val = sk->sk_peek_off;
        break;
    case SO_NOFCS: v.val = sock_flag(sk, SOCK_NOFCS); break;
    case SO_LOCK_FILTER: v.val = sock_flag(sk, SOCK_FILTER_LOCKED); break;
    case SO_BPF_EXTENSIONS: v.val = 60; break;
    case SO_SELECT_ERR_QUEUE: v.val = sock_flag(sk, SOCK_SELECT_ERR_QUEUE); break;
    case SO_BUSY_POLL: v.val = static_cast<int>(sk->sk_ll_usec); break;
    case SO_MAX_PACING_RATE: v.val = static_cast<int>(sk->sk_max_pacing_rate); break;
    case SO_INCOMING_CPU: v.val = sk->sk_incoming_cpu; break;
    default: return -ENOPROTOOPT;
    }
    if (len > lv) len = lv;
    if (copy_to_user(optval, &v, static_cast<unsigned>(len))) return -EFAULT;
    return put_user(len, optlen);
}

void __sock_recv_wifi_status(msghdr* m, struct sock* sk, skbuff* skb) {
    if (!sock_flag(sk, SOCK_WIFI_STATUS) || !skb->wifi_ack_known) return;
    int acked = skb->wifi_ack_ok;
    put_cmsg(m, SOL_SOCKET, SCM_WIFI_STATUS, sizeof(acked), &acked);
}

void __sock_recv_timestamp(msghdr* m, struct sock* sk, skbuff* skb) {
    // Frames are stamped when they reach a socket that asked for stamps
    // (received-time switches, SIOCGSTAMP, or software receive stamping).
    constexpr unsigned long stamping =
        (1ul << SOCK_TIMESTAMP) | (1ul << SOCK_RCVTSTAMP) | (1ul << SOCK_TIMESTAMPING_RX_SOFTWARE);
    if (!skb->stamp && (sk->sk_flags & stamping)) skb->stamp = ktime_get_real();
    if (sock_flag(sk, SOCK_RCVTSTAMP)) {
        s64 ns = skb->stamp;
        if (sock_flag(sk, SOCK_RCVTSTAMPNS)) {
            s32 ts[2] = {static_cast<s32>(ns / NSEC_PER_SEC), static_cast<s32>(ns % NSEC_PER_SEC)};
            put_cmsg(m, SOL_SOCKET, SCM_TIMESTAMPNS, sizeof(ts), ts);
        } else {
            s32 tv[2] = {static_cast<s32>(ns / NSEC_PER_SEC), static_cast<s32>(ns % NSEC_PER_SEC / 1000)};
            put_cmsg(m, SOL_SOCKET, SCM_TIMESTAMP, sizeof(tv), tv);
        }
    }
    // SO_TIMESTAMPING's report: software stamp first, raw hardware third.
    const u16 ts = sk->sk_tsflags;
    const ktime_t hw = skb_shinfo(skb)->hw_stamp;
    if (((ts & SOF_TIMESTAMPING_SOFTWARE) && skb->stamp) || ((ts & SOF_TIMESTAMPING_RAW_HARDWARE_REPORT) && hw)) {
        s32 rec[6] = {};
        if ((ts & SOF_TIMESTAMPING_SOFTWARE) && skb->stamp) {
            rec[0] = static_cast<s32>(skb->stamp / NSEC_PER_SEC);
            rec[1] = static_cast<s32>(skb->stamp % NSEC_PER_SEC);
        }
        if ((ts & SOF_TIMESTAMPING_RAW_HARDWARE_REPORT) && hw) {
            rec[4] = static_cast<s32>(hw / NSEC_PER_SEC);
            rec[5] = static_cast<s32>(hw % NSEC_PER_SEC);
        }
        put_cmsg(m, SOL_SOCKET, SCM_TIMESTAMPING, sizeof(rec), rec);
    }
    sk->sk_stamp = skb->stamp;
}

void __sock_recv_ts_and_drops(msghdr* m, struct sock* sk, skbuff* skb) {
    __sock_recv_timestamp(m, sk, skb);
    __sock_recv_wifi_status(m, sk, skb);
    if (sock_flag(sk, SOCK_RXQ_OVFL) && skb->drops_seen) {
        u32 drops = skb->drops_seen;
        put_cmsg(m, SOL_SOCKET, SO_RXQ_OVFL, sizeof(drops), &drops);
    }
}
