// IPv4 multicast membership and the host side of IGMP (versions 1, 2 and
// 3): the groups joined per interface, reported when joined (state-change
// reports in version 3, unsolicited reports in 1 and 2), answered when a
// router queries, left with a leave (version 2) or a change-to-include
// record (version 3); the fall-back to an older version when an older
// querier is heard; the device's link-layer filter kept in step; the
// groups a socket joined, and the receive decisions made from both.
// Sockets join whole groups: per-source filters are not kept.
#include <asm/uaccess.h>
#include <net/arp.h>
#include <net/igmp.h>
#include <net/inet_common.h>
#include <net/inet_device.h>
#include <net/inet_sock.h>
#include <net/ip.h>
#include <net/net_namespace.h>
#include <net/route.h>
#include <uapi/ulvek/in.h>
#include <ulvek/errno.h>
#include <ulvek/jiffies.h>
#include <ulvek/netdevice.h>
#include <ulvek/printk.h>
#include <ulvek/proc_fs.h>
#include <ulvek/random.h>
#include <ulvek/rtnetlink.h>
#include <ulvek/seq_file.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

extern int sysctl_igmp_max_memberships;
extern int sysctl_igmp_qrv;

namespace {

constexpr u32 IGMP_ALL_HOSTS = 0x010000e0;     // 224.0.0.1, network order
constexpr u32 IGMP_ALL_ROUTER = 0x020000e0;    // 224.0.0.2
constexpr u32 IGMPV3_ALL_MCR = 0x160000e0;     // 224.0.0.22
constexpr unsigned long IGMP_V1_ROUTER_PRESENT_TIMEOUT = 400 * HZ;
constexpr unsigned long IGMP_V2_ROUTER_PRESENT_TIMEOUT = 400 * HZ;
constexpr unsigned long IGMP_QUERY_RESPONSE_INTERVAL = 10 * HZ;
constexpr u8 IGMPV3_MODE_IS_EXCLUDE = 2;
constexpr u8 IGMPV3_CHANGE_TO_INCLUDE = 3;
constexpr u8 IGMPV3_CHANGE_TO_EXCLUDE = 4;

struct igmphdr {
    u8 type;
    u8 code;
    u16 csum;
    u32 group;
};
struct igmpv3_query {
    u8 type;
    u8 code;
    u16 csum;
    u32 group;
    u8 qrv : 3, suppress : 1, resv : 4;
    u8 qqic;
    u16 nsrcs;
};
static_assert(sizeof(igmpv3_query) == 12);
struct igmpv3_grec {
    u8 grec_type;
    u8 grec_auxwords;
    u16 grec_nsrcs;
    u32 grec_mca;
};

bool forced(const in_device* in_dev, int v) {
    return ipv4_devconf_all.data[IPV4_DEVCONF_FORCE_IGMP_VERSION - 1] == v ||
           ipv4_devconf_get(in_dev, IPV4_DEVCONF_FORCE_IGMP_VERSION) == v;
}
bool v1_seen(const in_device* in_dev) {
    return forced(in_dev, 1) || (in_dev->mr_v1_seen && time_before(jiffies, in_dev->mr_v1_seen));
}
bool v2_seen(const in_device* in_dev) {
    return forced(in_dev, 2) || (in_dev->mr_v2_seen && time_before(jiffies, in_dev->mr_v2_seen));
}

unsigned long unsolicited_report_interval(const in_device* in_dev) {
    int ms = (v1_seen(in_dev) || v2_seen(in_dev))
                 ? ipv4_devconf_get(in_dev, IPV4_DEVCONF_IGMPV2_UNSOLICITED_REPORT_INTERVAL)
                 : ipv4_devconf_get(in_dev, IPV4_DEVCONF_IGMPV3_UNSOLICITED_REPORT_INTERVAL);
    unsigned long t = msecs_to_jiffies(static_cast<unsigned>(ms));
    return t ? t : 1;
}

u8 robustness(const in_device* in_dev) {
    return in_dev->mr_qrv ? in_dev->mr_qrv : static_cast<u8>(sysctl_igmp_qrv);
}

// Fires 2 + (random mod max_delay) ticks from now.
void start_timer(timer_list* t, unsigned long max_delay) {
    unsigned long delay = max_delay ? prandom_u32() % max_delay : 0;
    mod_timer(t, jiffies + 2 + delay);
}

// ---- Building and sending reports ----

// A packet to `dst` out of the interface, behind an IP header with the
// router-alert option, with `len` bytes of room for the IGMP message.
skbuff* igmp_alloc(in_device* in_dev, u32 dst, unsigned len, u8** msg) {
    net_device* dev = in_dev->dev;
    ipv4_flow_key fl = {};
    fl.oif = dev->ifindex;
    fl.daddr = dst;
    fl.proto = IPPROTO_IGMP;
    rtable* rt = ip_route_output_key(dev_net(dev), &fl);
    if (IS_ERR(rt)) return nullptr;
    unsigned hh = ip_ll_reserved_space(dev);
    skbuff* skb = alloc_skb(hh + 24 + len + dev->needed_tailroom, GFP_ATOMIC);
    if (!skb) {
        ip_rt_put(rt);
        return nullptr;
    }
    skb->tx_priority = 7;
    skb_dst_set(skb, &rt->d);
    skb_reserve(skb, hh);
    skb_reset_network_header(skb);
    u8* p = skb_put(skb, 24 + len);
    auto* iph = reinterpret_cast<iphdr*>(p);
    iph->version = 4;
    iph->ihl = 6;
    iph->tos = 0xc0;
    iph->frag_off = htons(IP_DF);
    iph->ttl = 1;
    iph->daddr = dst;
    iph->saddr = fl.saddr;
    iph->protocol = IPPROTO_IGMP;
    iph->id = 0;
    p[20] = IPOPT_RA;
    p[21] = 4;
    p[22] = p[23] = 0;
    skb->l4_hdr = static_cast<u16>(skb->l3_hdr + 24);
    memset(IPCB(skb), 0, sizeof(ip_control_block));
    memset(p + 24, 0, len);
    *msg = p + 24;
    return skb;
}

void igmp_finish(skbuff* skb, u8* msg, unsigned len) {
    u16 c = csum_fold(csum_partial(msg, static_cast<int>(len), 0));
    memcpy(msg + 2, &c, 2);
    ip_local_out(skb);
}

// A version 1 or 2 report, or a leave, for one group.
void igmp_send_report(in_device* in_dev, u32 group, u8 type) {
    u32 dst = type == IGMP_HOST_LEAVE_MESSAGE ? IGMP_ALL_ROUTER : group;
    u8* msg;
    skbuff* skb = igmp_alloc(in_dev, dst, sizeof(igmphdr), &msg);
    if (!skb) return;
    auto* ih = reinterpret_cast<igmphdr*>(msg);
    ih->type = type;
    ih->code = 0;
    ih->group = group;
    igmp_finish(skb, msg, sizeof(igmphdr));
}

// A version 3 report with one empty record of `type` for each group given.
void igmpv3_send(in_device* in_dev, const u32* groups, const u8* types, int n) {
    while (n > 0) {
        int now = n < 64 ? n : 64;
        u8* msg;
        skbuff* skb = igmp_alloc(in_dev, IGMPV3_ALL_MCR, 8 + 8 * static_cast<unsigned>(now), &msg);
        if (!skb) return;
        msg[0] = IGMPV3_HOST_MEMBERSHIP_REPORT;
        u16 nrec = htons(static_cast<u16>(now));
        memcpy(msg + 6, &nrec, 2);
        for (int i = 0; i < now; i++) {
            auto* g = reinterpret_cast<igmpv3_grec*>(msg + 8 + 8 * i);
            g->grec_type = types[i];
            g->grec_auxwords = 0;
            g->grec_nsrcs = 0;
            g->grec_mca = groups[i];
        }
        igmp_finish(skb, msg, 8 + 8 * static_cast<unsigned>(now));
        groups += now;
        types += now;
        n -= now;
    }
}

// The current-state report of one group in the version in force.
void igmp_report_group(in_device* in_dev, u32 group) {
    if (v1_seen(in_dev)) {
        igmp_send_report(in_dev, group, IGMP_HOST_MEMBERSHIP_REPORT);
    } else if (v2_seen(in_dev)) {
        igmp_send_report(in_dev, group, IGMPV2_HOST_MEMBERSHIP_REPORT);
    } else {
        u8 type = IGMPV3_MODE_IS_EXCLUDE;
        igmpv3_send(in_dev, &group, &type, 1);
    }
}

// ---- Timers ----

void igmp_timer_expire(unsigned long data) {
    auto* im = reinterpret_cast<mc_group_entry*>(data);
    in_device* in_dev = im->interface;
    spin_lock_bh(&in_dev->mc_lock);
    im->tm_running = 0;
    if (im->unsolicit_count) {
        im->unsolicit_count--;
        im->tm_running = 1;
        start_timer(&im->timer, unsolicited_report_interval(in_dev));
    }
    im->reporter = 1;
    u32 group = im->multiaddr;
    spin_unlock_bh(&in_dev->mc_lock);
    igmp_report_group(in_dev, group);
}

// A version 3 report of every group, answering a general query.
void igmp_gq_timer_expire(unsigned long data) {
    auto* in_dev = reinterpret_cast<in_device*>(data);
    u32 groups[64];
    u8 types[64];
    int n = 0;
    spin_lock_bh(&in_dev->mc_lock);
    in_dev->mr_gq_running = 0;
    for (mc_group_entry* im = in_dev->mc_list; im && n < 64; im = im->next) {
        if (im->multiaddr == IGMP_ALL_HOSTS) continue;
        groups[n] = im->multiaddr;
        types[n++] = IGMPV3_MODE_IS_EXCLUDE;
    }
    spin_unlock_bh(&in_dev->mc_lock);
    if (n) igmpv3_send(in_dev, groups, types, n);
}

// The state-change report: groups joined (change to exclude) and left
// (change to include) since, each sent robustness-variable times.
void igmp_ifc_timer_expire(unsigned long data) {
    auto* in_dev = reinterpret_cast<in_device*>(data);
    u32 groups[64];
    u8 types[64];
    int n = 0;
    spin_lock_bh(&in_dev->mc_lock);
    for (mc_group_entry **pp = &in_dev->mc_tomb, *pmc; (pmc = *pp);) {
        if (pmc->crcount && n < 64) {
            groups[n] = pmc->multiaddr;
            types[n++] = IGMPV3_CHANGE_TO_INCLUDE;
            pmc->crcount--;
        }
        if (!pmc->crcount) {
            *pp = pmc->next;
            kfree(pmc);
        } else {
            pp = &pmc->next;
        }
    }
    for (mc_group_entry* im = in_dev->mc_list; im && n < 64; im = im->next) {
        if (im->crcount && im->multiaddr != IGMP_ALL_HOSTS) {
            groups[n] = im->multiaddr;
            types[n++] = IGMPV3_CHANGE_TO_EXCLUDE;
            im->crcount--;
        }
    }
    if (in_dev->mr_ifc_count) {
        in_dev->mr_ifc_count--;
        start_timer(&in_dev->mr_ifc_timer, unsolicited_report_interval(in_dev));
    }
    spin_unlock_bh(&in_dev->mc_lock);
    if (n) igmpv3_send(in_dev, groups, types, n);
}

// Caller holds mc_lock.
void igmp_ifc_event(in_device* in_dev) {
    if (v1_seen(in_dev) || v2_seen(in_dev)) return;
    in_dev->mr_ifc_count = robustness(in_dev);
    start_timer(&in_dev->mr_ifc_timer, 1);
}

void igmp_stop_timer(mc_group_entry* im) {
    del_timer(&im->timer);
    im->tm_running = 0;
    im->reporter = 0;
    im->unsolicit_count = 0;
}

// ---- Groups of an interface ----

void ip_mc_filter(in_device* in_dev, u32 addr, bool add) {
    u8 buf[MAX_ADDR_LEN];
    if (arp_mc_map(addr, buf, in_dev->dev, 0)) return;
    // A filter the device could not take leaves the group unheard there,
    // as with any device without room for it.
    int err = add ? dev_mc_add(in_dev->dev, buf) : dev_mc_del(in_dev->dev, buf);
    (void)err;
}

void igmp_group_added(mc_group_entry* im) {
    in_device* in_dev = im->interface;
    if (!im->loaded) {
        im->loaded = 1;
        ip_mc_filter(in_dev, im->multiaddr, true);
    }
    if (im->multiaddr == IGMP_ALL_HOSTS || in_dev->dead) return;
    spin_lock_bh(&in_dev->mc_lock);
    if (v1_seen(in_dev) || v2_seen(in_dev)) {
        im->tm_running = 1;
        start_timer(&im->timer, 1);
    } else {
        im->crcount = robustness(in_dev);
        igmp_ifc_event(in_dev);
    }
    spin_unlock_bh(&in_dev->mc_lock);
}

void igmp_group_dropped(mc_group_entry* im) {
    in_device* in_dev = im->interface;
    if (im->loaded) {
        im->loaded = 0;
        ip_mc_filter(in_dev, im->multiaddr, false);
    }
    if (im->multiaddr == IGMP_ALL_HOSTS) return;
    spin_lock_bh(&in_dev->mc_lock);
    bool reporter = im->reporter;
    igmp_stop_timer(im);
    bool leave_v2 = false;
    if (!in_dev->dead && !v1_seen(in_dev)) {
        if (v2_seen(in_dev)) {
            leave_v2 = reporter;
        } else {
            // Kept in the tomb until its change-to-include went out.
            auto* pmc = static_cast<mc_group_entry*>(kzalloc(sizeof(mc_group_entry), GFP_ATOMIC));
            if (pmc) {
                pmc->interface = in_dev;
                pmc->multiaddr = im->multiaddr;
                pmc->crcount = robustness(in_dev);
                pmc->next = in_dev->mc_tomb;
                in_dev->mc_tomb = pmc;
            }
            igmp_ifc_event(in_dev);
        }
    }
    spin_unlock_bh(&in_dev->mc_lock);
    if (leave_v2) igmp_send_report(in_dev, im->multiaddr, IGMP_HOST_LEAVE_MESSAGE);
}

void igmpv3_clear_delrec(in_device* in_dev) {
    mc_group_entry* pmc = in_dev->mc_tomb;
    in_dev->mc_tomb = nullptr;
    while (pmc) {
        mc_group_entry* next = pmc->next;
        kfree(pmc);
        pmc = next;
    }
}

mc_group_entry* find_group(in_device* in_dev, u32 addr) {
    for (mc_group_entry* im = in_dev->mc_list; im; im = im->next)
        if (im->multiaddr == addr) return im;
    return nullptr;
}

}  // namespace

void ip_mc_inc_group(in_device* in_dev, u32 addr) {
    ASSERT_RTNL();
    spin_lock_bh(&in_dev->mc_lock);
    mc_group_entry* im = find_group(in_dev, addr);
    if (im) {
        im->users++;
        spin_unlock_bh(&in_dev->mc_lock);
        return;
    }
    spin_unlock_bh(&in_dev->mc_lock);
    im = static_cast<mc_group_entry*>(kzalloc(sizeof(mc_group_entry), GFP_KERNEL));
    if (!im) return;
    im->users = 1;
    im->interface = in_dev;
    in_dev_hold(in_dev);
    im->multiaddr = addr;
    im->unsolicit_count = static_cast<u8>(sysctl_igmp_qrv);
    setup_timer(&im->timer, igmp_timer_expire, reinterpret_cast<unsigned long>(im));
    spin_lock_bh(&in_dev->mc_lock);
    im->next = in_dev->mc_list;
    in_dev->mc_list = im;
    in_dev->mc_count++;
    // A rejoin replaces the pending report of its leave.
    for (mc_group_entry** pp = &in_dev->mc_tomb; *pp; pp = &(*pp)->next) {
        if ((*pp)->multiaddr == addr) {
            mc_group_entry* dead = *pp;
            *pp = dead->next;
            kfree(dead);
            break;
        }
    }
    spin_unlock_bh(&in_dev->mc_lock);
    igmp_group_added(im);
    if (!in_dev->dead) rt_cache_flush(dev_net(in_dev->dev));
}

void ip_mc_dec_group(in_device* in_dev, u32 addr) {
    ASSERT_RTNL();
    spin_lock_bh(&in_dev->mc_lock);
    mc_group_entry** pp = &in_dev->mc_list;
    for (; *pp; pp = &(*pp)->next)
        if ((*pp)->multiaddr == addr) break;
    mc_group_entry* im = *pp;
    if (!im || --im->users) {
        spin_unlock_bh(&in_dev->mc_lock);
        return;
    }
    *pp = im->next;
    in_dev->mc_count--;
    spin_unlock_bh(&in_dev->mc_lock);
    igmp_group_dropped(im);
    del_timer_sync(&im->timer);
    if (!in_dev->dead) rt_cache_flush(dev_net(in_dev->dev));
    in_dev_put(in_dev);
    kfree(im);
}

void ip_mc_init_dev(in_device* in_dev) {
    in_dev->mc_lock = SPINLOCK_UNLOCKED;
    setup_timer(&in_dev->mr_gq_timer, igmp_gq_timer_expire, reinterpret_cast<unsigned long>(in_dev));
    setup_timer(&in_dev->mr_ifc_timer, igmp_ifc_timer_expire, reinterpret_cast<unsigned long>(in_dev));
    in_dev->mr_qrv = static_cast<u8>(sysctl_igmp_qrv);
}

void ip_mc_up(in_device* in_dev) {
    ASSERT_RTNL();
    in_dev->mr_qrv = static_cast<u8>(sysctl_igmp_qrv);
    ip_mc_inc_group(in_dev, IGMP_ALL_HOSTS);
    for (mc_group_entry* im = in_dev->mc_list; im; im = im->next) igmp_group_added(im);
}

void ip_mc_down(in_device* in_dev) {
    ASSERT_RTNL();
    for (mc_group_entry* im = in_dev->mc_list; im; im = im->next) igmp_group_dropped(im);
    spin_lock_bh(&in_dev->mc_lock);
    in_dev->mr_ifc_count = 0;
    in_dev->mr_gq_running = 0;
    spin_unlock_bh(&in_dev->mc_lock);
    del_timer_sync(&in_dev->mr_ifc_timer);
    del_timer_sync(&in_dev->mr_gq_timer);
    for (mc_group_entry* im = in_dev->mc_list; im; im = im->next) del_timer_sync(&im->timer);
    spin_lock_bh(&in_dev->mc_lock);
    igmpv3_clear_delrec(in_dev);
    spin_unlock_bh(&in_dev->mc_lock);
    ip_mc_dec_group(in_dev, IGMP_ALL_HOSTS);
}

void ip_mc_destroy_dev(in_device* in_dev) {
    ASSERT_RTNL();
    ip_mc_down(in_dev);
    // Sockets' memberships of a dying interface lose their group here; the
    // sockets drop their records when they leave or close.
    while (mc_group_entry* im = in_dev->mc_list) {
        in_dev->mc_list = im->next;
        in_dev->mc_count--;
        del_timer_sync(&im->timer);
        in_dev_put(in_dev);
        kfree(im);
    }
}

bool ip_check_mc_rcu(in_device* in_dev, u32 mc_addr, u32, u8) {
    spin_lock_bh(&in_dev->mc_lock);
    bool found = find_group(in_dev, mc_addr) != nullptr;
    spin_unlock_bh(&in_dev->mc_lock);
    return found;
}

// ---- Receiving ----

namespace {

// Another host's report makes ours unnecessary.
void igmp_heard_report(in_device* in_dev, u32 group) {
    if (group == IGMP_ALL_HOSTS) return;
    spin_lock_bh(&in_dev->mc_lock);
    mc_group_entry* im = find_group(in_dev, group);
    if (im) igmp_stop_timer(im);
    spin_unlock_bh(&in_dev->mc_lock);
}

void igmp_heard_query(in_device* in_dev, skbuff* skb, unsigned len) {
    auto* ih = reinterpret_cast<const igmphdr*>(skb_transport_header(skb));
    u32 group = ih->group;
    unsigned long max_delay;
    spin_lock_bh(&in_dev->mc_lock);
    if (len == 8) {
        if (ih->code == 0) {
            max_delay = IGMP_QUERY_RESPONSE_INTERVAL;
            in_dev->mr_v1_seen = jiffies + IGMP_V1_ROUTER_PRESENT_TIMEOUT;
            group = 0;
        } else {
            max_delay = ih->code * (HZ / 10);
            in_dev->mr_v2_seen = jiffies + IGMP_V2_ROUTER_PRESENT_TIMEOUT;
        }
        // An older querier: no more state-change reports.
        in_dev->mr_ifc_count = 0;
        del_timer(&in_dev->mr_ifc_timer);
        igmpv3_clear_delrec(in_dev);
    } else if (len < 12) {
        spin_unlock_bh(&in_dev->mc_lock);
        return;
    } else {
        auto* q = reinterpret_cast<const igmpv3_query*>(ih);
        u8 code = q->code;
        unsigned long mrt = code < 128 ? code : static_cast<unsigned long>((code & 0x0f) | 0x10)
                                                     << (((code >> 4) & 7) + 3);
        if (v1_seen(in_dev)) {
            max_delay = IGMP_QUERY_RESPONSE_INTERVAL;
            group = 0;
        } else {
            max_delay = mrt * (HZ / 10);
            if (!max_delay) max_delay = 1;
            if (!v2_seen(in_dev)) {
                if (len < 12 + 4u * ntohs(q->nsrcs)) {
                    spin_unlock_bh(&in_dev->mc_lock);
                    return;
                }
                in_dev->mr_maxdelay = max_delay;
                if (q->qrv) in_dev->mr_qrv = q->qrv;
                if (!group) {
                    // A general query answers every group in one report.
                    if (!q->nsrcs && !in_dev->mr_gq_running) {
                        in_dev->mr_gq_running = 1;
                        start_timer(&in_dev->mr_gq_timer, max_delay);
                    }
                    spin_unlock_bh(&in_dev->mc_lock);
                    return;
                }
            }
        }
    }
    for (mc_group_entry* im = in_dev->mc_list; im; im = im->next) {
        if (group && group != im->multiaddr) continue;
        if (im->multiaddr == IGMP_ALL_HOSTS) continue;
        im->unsolicit_count = 0;
        // A pending report due sooner is kept.
        if (im->tm_running && time_before(im->timer.expiry, jiffies + max_delay)) continue;
        im->tm_running = 1;
        start_timer(&im->timer, max_delay);
    }
    spin_unlock_bh(&in_dev->mc_lock);
}

}  // namespace

int igmp_rcv(skbuff* skb) {
    in_device* in_dev = skb->dev ? __in_dev_get_rcu(skb->dev) : nullptr;
    unsigned len = skb->len;
    if (!in_dev || len < sizeof(igmphdr) || csum_fold(csum_partial(skb->data, static_cast<int>(len), 0))) {
        kfree_skb(skb);
        return 0;
    }
    auto* ih = reinterpret_cast<const igmphdr*>(skb->data);
    switch (ih->type) {
    case IGMP_HOST_MEMBERSHIP_QUERY: igmp_heard_query(in_dev, skb, len); break;
    case IGMP_HOST_MEMBERSHIP_REPORT:
    case IGMPV2_HOST_MEMBERSHIP_REPORT:
        // Our own report looped back, or one not sent to a group: ignored.
        if (skb_rtable(skb)->rt_is_input && (skb->rx_kind == PACKET_MULTICAST || skb->rx_kind == PACKET_BROADCAST))
            igmp_heard_report(in_dev, ih->group);
        break;
    default: kfree_skb(skb); return 0;
    }
    consume_skb(skb);
    return 0;
}

// ---- Sockets ----

namespace {

// The interface a request names, by index, by address or by the route to
// the group; the request's index is filled in.
in_device* ip_mc_find_dev(net* ns, ip_mreqn* imr) {
    if (imr->imr_ifindex) return inetdev_by_index(ns, imr->imr_ifindex);
    net_device* dev = nullptr;
    if (imr->imr_address) {
        dev = __ip_dev_find(ns, imr->imr_address, false);
        if (!dev) return nullptr;
    } else {
        ipv4_flow_key fl = {};
        fl.daddr = imr->imr_multiaddr;
        rtable* rt = ip_route_output_key(ns, &fl);
        if (IS_ERR(rt)) return nullptr;
        dev = rt->d.dev;
        ip_rt_put(rt);
    }
    imr->imr_ifindex = dev->ifindex;
    return __in_dev_get_rtnl(dev);
}

}  // namespace

int ip_mc_join_group(sock* sk, ip_mreqn* imr) {
    u32 addr = imr->imr_multiaddr;
    if (!ipv4_is_multicast(addr)) return -EINVAL;
    inet_sock* inet = inet_sk(sk);
    rtnl_lock();
    int err = -ENODEV;
    in_device* in_dev = ip_mc_find_dev(&init_net, imr);
    if (!in_dev) goto done;
    {
        int count = 0;
        err = -EADDRINUSE;
        for (ip_mc_socklist* i = inet->mc_list; i; i = i->next, count++)
            if (i->multi.imr_multiaddr == addr && i->multi.imr_ifindex == imr->imr_ifindex) goto done;
        err = -ENOBUFS;
        if (count >= sysctl_igmp_max_memberships) goto done;
        auto* iml = static_cast<ip_mc_socklist*>(sock_kmalloc(sk, sizeof(ip_mc_socklist), GFP_KERNEL));
        if (!iml) goto done;
        iml->multi = *imr;
        lock_sock(sk);
        iml->next = inet->mc_list;
        inet->mc_list = iml;
        release_sock(sk);
        ip_mc_inc_group(in_dev, addr);
        err = 0;
    }
done:
    rtnl_unlock();
    return err;
}

int ip_mc_leave_group(sock* sk, ip_mreqn* imr) {
    inet_sock* inet = inet_sk(sk);
    rtnl_lock();
    int err = -ENODEV;
    in_device* in_dev = ip_mc_find_dev(&init_net, imr);
    if (!in_dev && !imr->imr_ifindex) goto done;
    err = -EADDRNOTAVAIL;
    for (ip_mc_socklist** pp = &inet->mc_list; *pp; pp = &(*pp)->next) {
        ip_mc_socklist* iml = *pp;
        if (iml->multi.imr_multiaddr != imr->imr_multiaddr || iml->multi.imr_ifindex != imr->imr_ifindex) continue;
        lock_sock(sk);
        *pp = iml->next;
        release_sock(sk);
        if (in_dev) ip_mc_dec_group(in_dev, imr->imr_multiaddr);
        sock_kfree_s(sk, iml, sizeof(*iml));
        err = 0;
        break;
    }
done:
    rtnl_unlock();
    return err;
}

void ip_mc_drop_socket(sock* sk) {
    inet_sock* inet = inet_sk(sk);
    if (!inet->mc_list) return;
    rtnl_lock();
    while (ip_mc_socklist* iml = inet->mc_list) {
        lock_sock(sk);
        inet->mc_list = iml->next;
        release_sock(sk);
        in_device* in_dev = inetdev_by_index(&init_net, iml->multi.imr_ifindex);
        if (in_dev) ip_mc_dec_group(in_dev, iml->multi.imr_multiaddr);
        sock_kfree_s(sk, iml, sizeof(*iml));
    }
    rtnl_unlock();
}

bool ip_mc_sf_allow(const sock* sk, u32 loc_addr, u32, int dif) {
    if (!ipv4_is_multicast(loc_addr)) return true;
    const inet_sock* inet = inet_sk(sk);
    for (ip_mc_socklist* iml = read_once(inet->mc_list); iml; iml = read_once(iml->next))
        if (iml->multi.imr_multiaddr == loc_addr && iml->multi.imr_ifindex == dif) return true;
    return inet->mc_all;
}

// ---- /proc/net/igmp ----

namespace {

int igmp_seq_show(seq_file* seq, void*) {
    seq_puts(seq, "Idx\tDevice    : Count Querier\tGroup    Users Timer\tReporter\n");
    rtnl_lock();
    net_device* dev;
    list_for_each_entry(dev, &init_net.dev_base_head, dev_list) {
        in_device* in_dev = __in_dev_get_rtnl(dev);
        if (!in_dev || !in_dev->mc_list) continue;
        spin_lock_bh(&in_dev->mc_lock);
        const char* querier = v1_seen(in_dev) ? "V1" : v2_seen(in_dev) ? "V2" : "V3";
        seq_printf(seq, "%d\t%-10s: %5d %7s\n", dev->ifindex, dev->name, in_dev->mc_count, querier);
        for (mc_group_entry* im = in_dev->mc_list; im; im = im->next) {
            long delta = im->tm_running ? static_cast<long>(im->timer.expiry - jiffies) : 0;
            if (delta < 0) delta = 0;
            seq_printf(seq, "\t\t\t\t%08X %5d %d:%08lX\t\t%d\n", im->multiaddr, im->users, im->tm_running ? 1 : 0,
                       static_cast<unsigned long>(delta) * 100 / HZ, im->reporter ? 1 : 0);
        }
        spin_unlock_bh(&in_dev->mc_lock);
    }
    rtnl_unlock();
    return 0;
}

int igmp_seq_open(inode*, file* f) { return single_open_size(f, igmp_seq_show, nullptr, 8192); }

constexpr file_operations igmp_seq_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = igmp_seq_open,
    .release = single_release,
};

const ip_proto_handler igmp_protocol = {
    .early_demux = nullptr,
    .handler = igmp_rcv,
    .err_handler = nullptr,
    .flags = INET_PROTO_NETNS_OK,
};

}  // namespace

void igmp_init() {
    if (inet_add_protocol(&igmp_protocol, IPPROTO_IGMP) < 0) pr_crit("%s: Cannot add IGMP protocol\n", __func__);
    if (!proc_create("net/igmp", 0444, nullptr, &igmp_seq_fops)) pr_err("IPv4: /proc/net/igmp not created\n");
}
