// IPv4 multicast membership and the host side of IGMP (versions 1, 2 and
// 3): the groups joined per interface, reported when joined (state-change
// reports in version 3, unsolicited reports in 1 and 2), answered when a
// router queries, left with a leave (version 2) or a change-to-include
// record (version 3); the fall-back to an older version when an older
// querier is heard; the device's link-layer filter kept in step; the
// groups a socket joined with their source filters, and the receive
// decisions made from both.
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

// Keeps the multicast groups of each interface and the filters of each socket, and speaks IGMP for
// them. Socket calls run under RTNL, turn a request into an interface, change the socket's
// membership and pass the filter on to the interface's group, where per-source counts add up the
// filters of its users. Changes set repeat counters and start a timer; the timers build the
// reports under mc_lock and send them after dropping it. Received queries start those same timers,
// and received reports stop the per-group ones. The receive path asks twice: first the interface's
// group, then the socket's own filter.
extern int sysctl_igmp_max_memberships;
extern int sysctl_igmp_qrv;

namespace {

// These addresses are kept in network order as a little-endian machine stores them, so they
// compare directly with multiaddr and header fields without a byte swap.
constexpr u32 IGMP_ALL_HOSTS = 0x010000e0;     // 224.0.0.1, network order
constexpr u32 IGMP_ALL_ROUTER = 0x020000e0;    // 224.0.0.2
constexpr u32 IGMPV3_ALL_MCR = 0x160000e0;     // 224.0.0.22
// Ticks during which an older querier, once heard, holds the interface in its version. Each
// further query of that version moves the deadline on.
constexpr unsigned long IGMP_V1_ROUTER_PRESENT_TIMEOUT = 400 * HZ;
constexpr unsigned long IGMP_V2_ROUTER_PRESENT_TIMEOUT = 400 * HZ;
// The longest reply delay used when the query gives none of its own, or when a version 1 querier
// is in force.
constexpr unsigned long IGMP_QUERY_RESPONSE_INTERVAL = 10 * HZ;
// Record types come in pairs: 1 and 2 state the present filter in answer to a query, 3 and 4
// announce a change of filter mode, 5 and 6 announce single sources gained or lost. The first two
// are treated as query types below, the last two as source changes that use up a source's crcount.
constexpr u8 IGMPV3_MODE_IS_INCLUDE = 1;
constexpr u8 IGMPV3_MODE_IS_EXCLUDE = 2;
constexpr u8 IGMPV3_CHANGE_TO_INCLUDE = 3;
constexpr u8 IGMPV3_CHANGE_TO_EXCLUDE = 4;
constexpr u8 IGMPV3_ALLOW_NEW_SOURCES = 5;
constexpr u8 IGMPV3_BLOCK_OLD_SOURCES = 6;

// The eight bytes shared by version 1 and 2 messages and by the start of a version 3 query. The
// group stays in network order.
struct igmphdr {
    u8 type;
    u8 code;
    u16 csum;
    u32 group;
};
// Fixed part of a version 3 query; nsrcs four-byte addresses follow it. The receive code tells the
// versions apart by length, 8 bytes against 12 or more, so the layout must not grow padding.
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
// Eight-byte head of a group record, followed by grec_nsrcs addresses of four bytes. The record
// builder and the sender both step through buffers with these sizes.
struct igmpv3_grec {
    u8 grec_type;
    u8 grec_auxwords;
    u16 grec_nsrcs;
    u32 grec_mca;
};

// A version can be forced for all interfaces or for one, and either setting is enough. The setting
// ids count from one and the array from zero, hence the minus one.
bool forced(const in_device* in_dev, int v) {
    return ipv4_devconf_all.data[IPV4_DEVCONF_FORCE_IGMP_VERSION - 1] == v ||
           ipv4_devconf_get(in_dev, IPV4_DEVCONF_FORCE_IGMP_VERSION) == v;
}
// mr_v1_seen is a deadline in jiffies and zero means no such querier was heard. Version 1 and 2
// can both hold at once, so callers that need one version test this one first.
bool v1_seen(const in_device* in_dev) {
    return forced(in_dev, 1) || (in_dev->mr_v1_seen && time_before(jiffies, in_dev->mr_v1_seen));
}
bool v2_seen(const in_device* in_dev) {
    return forced(in_dev, 2) || (in_dev->mr_v2_seen && time_before(jiffies, in_dev->mr_v2_seen));
}

// The delay bound for repeated unsolicited reports, chosen by the version in force. A setting that
// converts to no ticks is raised to one.
unsigned long unsolicited_report_interval(const in_device* in_dev) {
    int ms = (v1_seen(in_dev) || v2_seen(in_dev))
                 ? ipv4_devconf_get(in_dev, IPV4_DEVCONF_IGMPV2_UNSOLICITED_REPORT_INTERVAL)
                 : ipv4_devconf_get(in_dev, IPV4_DEVCONF_IGMPV3_UNSOLICITED_REPORT_INTERVAL);
    unsigned long t = msecs_to_jiffies(static_cast<unsigned>(ms));
    return t ? t : 1;
}

// How often a change is reported: the value taken from the last version 3 query that carried one,
// otherwise the system setting.
u8 robustness(const in_device* in_dev) {
    return in_dev->mr_qrv ? in_dev->mr_qrv : static_cast<u8>(sysctl_igmp_qrv);
}

// Fires 2 + (random mod max_delay) ticks from now.
void start_timer(timer_list* t, unsigned long max_delay) {
    // The random part spreads the answers of many hosts to one query. With max_delay 100 it is 0
    // to 99, so the timer fires 2 to 101 ticks from now; a max_delay of 1 always gives 2 ticks. A
    // pending timer is moved, not doubled.
    unsigned long delay = max_delay ? prandom_u32() % max_delay : 0;
    mod_timer(t, jiffies + 2 + delay);
}

// ---- Building and sending reports ----

// A packet to `dst` out of the interface, behind an IP header with the
// router-alert option, with `len` bytes of room for the IGMP message.
skbuff* igmp_alloc(in_device* in_dev, u32 dst, unsigned len, u8** msg) {
    // Returns null when no route or no memory is found, and callers then skip the message.
    // Allocation is atomic because reports are sent from timer handlers.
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
        // Until the buffer takes over the route reference further down, this function owns it and
        // has to drop it on failure.
        ip_rt_put(rt);
        return nullptr;
    }
    skb->tx_priority = 7;
    skb_dst_set(skb, &rt->d);
    // The link-layer space is reserved first and the network header marked at that point, so that
    // l3_hdr + 24 later gives the start of the IGMP message.
    skb_reserve(skb, hh);
    skb_reset_network_header(skb);
    u8* p = skb_put(skb, 24 + len);
    auto* iph = reinterpret_cast<iphdr*>(p);
    iph->version = 4;
    // Six 32-bit words: the 20-byte header plus the four-byte router-alert option at offset 20.
    // That is the 24 used in every size here.
    iph->ihl = 6;
    iph->tos = 0xc0;
    iph->frag_off = htons(IP_DF);
    // One hop only: group membership concerns the local link and must not be forwarded.
    iph->ttl = 1;
    iph->daddr = dst;
    // The source address is read back from the flow key that the route lookup was given.
    iph->saddr = fl.saddr;
    iph->protocol = IPPROTO_IGMP;
    iph->id = 0;
    p[20] = IPOPT_RA;
    p[21] = 4;
    p[22] = p[23] = 0;
    skb->l4_hdr = static_cast<u16>(skb->l3_hdr + 24);
    memset(IPCB(skb), 0, sizeof(ip_control_block));
    // The message starts as zeros, so fields the callers do not set are zero, and so is the
    // checksum field that igmp_finish sums over.
    memset(p + 24, 0, len);
    *msg = p + 24;
    return skb;
}

// The checksum covers the whole message with its own field still zero, and is then stored at
// offset 2. Everything else in the message must be final before this call, and the buffer belongs
// to the output path afterwards.
void igmp_finish(skbuff* skb, u8* msg, unsigned len) {
    u16 c = csum_fold(csum_partial(msg, static_cast<int>(len), 0));
    memcpy(msg + 2, &c, 2);
    ip_local_out_sk(skb->owner, skb);
}

// A version 1 or 2 report, or a leave, for one group.
void igmp_send_report(in_device* in_dev, u32 group, u8 type) {
    // A report goes to the group itself, so other members on the link hear it and can cancel
    // theirs. A leave goes to the routers instead.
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

// ---- Version 3 reports with source records ----

// Group records collected under the interface's lock, sent after it.
struct grec_buf {
    u8* data;
    unsigned len, cap;
};

// Makes room for n more bytes, doubling from 256. With cap 256 and len 252, a request for 8 bytes
// needs 260 and grows the buffer to 512. Growing moves the data, so pointers into it are stale
// after this call; on failure the old contents and capacity stay as they were.
bool grec_reserve(grec_buf* b, unsigned n) {
    if (b->len + n <= b->cap) return true;
    unsigned cap = b->cap ? b->cap * 2 : 256;
    while (cap < b->len + n) cap *= 2;
    auto* d = static_cast<u8*>(kmalloc(cap, GFP_ATOMIC));
    if (!d) return false;  // the report loses the rest
    if (b->len) memcpy(d, b->data, b->len);
    kfree(b->data);
    b->data = d;
    b->cap = cap;
    return true;
}

bool is_query_type(u8 type) { return type == IGMPV3_MODE_IS_INCLUDE || type == IGMPV3_MODE_IS_EXCLUDE; }
bool is_truncating_type(u8 type) { return type == IGMPV3_MODE_IS_EXCLUDE || type == IGMPV3_CHANGE_TO_EXCLUDE; }

// Whether a source goes into a record of `type`.
bool is_in(const mc_group_entry* pmc, const mc_source_entry* psf, u8 type, bool gdeleted, bool sdeleted) {
    switch (type) {
    // Current state lists live sources only. In include mode each one counts. In exclude mode a
    // source some include filter wants is kept out of an exclude record, and the others are listed
    // only when every exclude filter names them.
    case IGMPV3_MODE_IS_INCLUDE:
    case IGMPV3_MODE_IS_EXCLUDE:
        if (gdeleted || sdeleted) return false;
        // A group-and-source query is answered with the sources it named.
        if (pmc->gsquery && !psf->gsmark) return false;
        if (pmc->sfmode == MCAST_INCLUDE) return true;
        if (psf->count[MCAST_INCLUDE]) return type == IGMPV3_MODE_IS_INCLUDE;
        return pmc->sfcount[MCAST_EXCLUDE] == psf->count[MCAST_EXCLUDE];
    case IGMPV3_CHANGE_TO_INCLUDE:
        if (gdeleted || sdeleted) return false;
        // A source goes into the new include list as soon as one include filter names it.
        return psf->count[MCAST_INCLUDE] != 0;
    case IGMPV3_CHANGE_TO_EXCLUDE:
        if (gdeleted || sdeleted) return false;
        // The exclude list holds what all exclude filters agree on and no include filter wants.
        // Two exclude filters of which one names the source give 2 against 1, so it is not listed.
        if (pmc->sfcount[MCAST_EXCLUDE] == 0 || psf->count[MCAST_INCLUDE]) return false;
        return pmc->sfcount[MCAST_EXCLUDE] == psf->count[MCAST_EXCLUDE];
    case IGMPV3_ALLOW_NEW_SOURCES:
        if (gdeleted || !psf->crcount) return false;
        // In include mode a live source with reports left is newly allowed. In exclude mode it is
        // the reverse: a source on the deleted list is no longer excluded and so becomes allowed.
        // The exclusive or picks those two cases.
        return (pmc->sfmode == MCAST_INCLUDE) ^ sdeleted;
    case IGMPV3_BLOCK_OLD_SOURCES:
        // Mirror of the allow case. In include mode the deleted sources are blocked, and for a
        // deleted group all of its sources are; in exclude mode it is the live sources that were
        // newly excluded.
        if (pmc->sfmode == MCAST_INCLUDE) return gdeleted || (psf->crcount && sdeleted);
        return psf->crcount && !gdeleted && !sdeleted;
    }
    return false;
}

// Appends the group's record of `type` with the sources that belong in
// it. Allow and block records spend one of each source's change reports;
// a deleted source with none left goes.
void add_grec(grec_buf* b, mc_group_entry* pmc, u8 type, bool gdeleted, bool sdeleted) {
    // The all-hosts group is never reported, in any version.
    if (pmc->multiaddr == IGMP_ALL_HOSTS) return;
    // The record's start is remembered as an offset, because reserving room for sources below may
    // move the buffer and leave g pointing at freed memory.
    unsigned rec = b->len;
    if (!grec_reserve(b, 8)) return;
    auto* g = reinterpret_cast<igmpv3_grec*>(b->data + rec);
    g->grec_type = type;
    g->grec_auxwords = 0;
    g->grec_nsrcs = 0;
    g->grec_mca = pmc->multiaddr;
    b->len += 8;
    unsigned n = 0;
    bool change = type == IGMPV3_ALLOW_NEW_SOURCES || type == IGMPV3_BLOCK_OLD_SOURCES;
    bool query = is_query_type(type);
    // The walk keeps the address of the link that led to the entry, so an entry can be taken out
    // without looking for its predecessor.
    mc_source_entry** pp = sdeleted ? &pmc->tomb : &pmc->sources;
    while (mc_source_entry* psf = *pp) {
        if (!is_in(pmc, psf, type, gdeleted, sdeleted)) {
            pp = &psf->next;
            continue;
        }
        // The mark answers one query only; cleared here, the next group-and-source query starts
        // from its own sources.
        if (query) psf->gsmark = 0;
        // Room is claimed before crcount is lowered, so a source that did not get into the report
        // keeps its remaining repeats.
        if (!grec_reserve(b, 4)) break;
        memcpy(b->data + b->len, &psf->addr, 4);
        b->len += 4;
        n++;
        // Only entries of a deleted group or of the deleted list are freed when their repeats run
        // out. A live source stays, since its counts are still part of the filter.
        if (change && psf->crcount && !--psf->crcount && (gdeleted || sdeleted)) {
            *pp = psf->next;
            kfree(psf);
            continue;
        }
        pp = &psf->next;
    }
    if (query) pmc->gsquery = 0;
    // An empty record is withdrawn when it says nothing: an allow or block without sources, or a
    // mode change with no repeats left. An empty current-state record stays, and so does an empty
    // mode change, as exclude with no sources means everything and include with none means a
    // leave.
    if (!n && (change || (!pmc->crcount && !query))) {
        b->len = rec;
        return;
    }
    u16 ns = htons(static_cast<u16>(n));
    memcpy(b->data + rec + 2, &ns, 2);
}

// Sends the collected records in as few reports as the device's MTU
// allows; a record too long for one report continues in the next, except
// the exclude-mode current-state and change-to-exclude ones, which are cut
// short when even a report of their own cannot hold them.
void igmpv3_send_records(in_device* in_dev, grec_buf* b) {
    // Room for records in one report: the MTU less 24 bytes of IP header and 8 of report header.
    // An MTU of 1500 gives 1468. The floor of 12 is one record with one source, without which the
    // loop below could make no progress.
    unsigned room = in_dev->dev->mtu > 24 + 8 + 12 ? in_dev->dev->mtu - 24 - 8 : 12;
    auto* pkt = static_cast<u8*>(kmalloc(8 + room, GFP_ATOMIC));
    if (!pkt) {
        // The records are lost here, but the buffer was handed over and must still be freed.
        kfree(b->data);
        return;
    }
    unsigned used = 0, nrec = 0;
    auto flush = [&]() {
        if (!nrec) return;
        u8* msg;
        // When no buffer can be had, this batch is dropped and the counters are reset all the
        // same, so that the following records start in an empty report.
        skbuff* skb = igmp_alloc(in_dev, IGMPV3_ALL_MCR, 8 + used, &msg);
        if (skb) {
            msg[0] = IGMPV3_HOST_MEMBERSHIP_REPORT;
            u16 n = htons(static_cast<u16>(nrec));
            memcpy(msg + 6, &n, 2);
            memcpy(msg + 8, pkt + 8, used);
            igmp_finish(skb, msg, 8 + used);
        }
        used = 0;
        nrec = 0;
    };
    // Each record is copied out before use because its head is patched with the number of sources
    // that fit. The offset moves past all of its sources at once, whatever the inner loop does
    // with them.
    for (unsigned off = 0; off + 8 <= b->len;) {
        igmpv3_grec g;
        memcpy(&g, b->data + off, 8);
        unsigned total = ntohs(g.grec_nsrcs);
        const u8* src = b->data + off + 8;
        off += 8 + 4 * total;
        unsigned left = total;
        // A record that is cut short rather than continued starts a report
        // of its own when it does not fit behind the others.
        if (is_truncating_type(g.grec_type) && nrec && used + 8 + 4 * total > room) flush();
        // The body runs at least once, so a record without sources is sent too.
        do {
            // A record is started only if its head and at least one source fit; a head alone would
            // be a false empty filter.
            if (used + 8 + (left ? 4 : 0) > room) flush();
            // With 1468 bytes free, (1468 - 8) / 4 gives 365 sources. An allow record of 500
            // sources becomes one of 365 and one of 135 in the next report; an exclude record of
            // 500 ends after the first 365.
            unsigned fit = (room - used - 8) / 4;
            unsigned k = left < fit ? left : fit;
            igmpv3_grec out = g;
            out.grec_nsrcs = htons(static_cast<u16>(k));
            memcpy(pkt + 8 + used, &out, 8);
            memcpy(pkt + 8 + used + 8, src, 4 * k);
            used += 8 + 4 * k;
            nrec++;
            src += 4 * k;
            left -= k;
            if (is_truncating_type(g.grec_type)) break;
        } while (left);
    }
    flush();
    kfree(pkt);
    kfree(b->data);
}

// One exclude filter is enough to make the whole group exclude mode, however many include filters
// there are.
u8 current_state_type(const mc_group_entry* im) {
    return im->sfcount[MCAST_EXCLUDE] ? IGMPV3_MODE_IS_EXCLUDE : IGMPV3_MODE_IS_INCLUDE;
}

// The current-state report of one group in the version in force; the
// caller holds mc_lock, which is released.
void igmp_report_group_unlock(in_device* in_dev, mc_group_entry* im) {
    // The group address is read before the lock is dropped, so the older-version path does not
    // touch the entry afterwards.
    u32 group = im->multiaddr;
    if (v1_seen(in_dev) || v2_seen(in_dev)) {
        u8 type = v1_seen(in_dev) ? IGMP_HOST_MEMBERSHIP_REPORT : IGMPV2_HOST_MEMBERSHIP_REPORT;
        spin_unlock_bh(&in_dev->mc_lock);
        igmp_send_report(in_dev, group, type);
        return;
    }
    // Records are collected under the lock, since that reads and changes the source lists, and
    // sent without it.
    grec_buf b = {};
    add_grec(&b, im, current_state_type(im), false, false);
    spin_unlock_bh(&in_dev->mc_lock);
    igmpv3_send_records(in_dev, &b);
}

// ---- Timers ----

void igmp_timer_expire(unsigned long data) {
    auto* im = reinterpret_cast<mc_group_entry*>(data);
    in_device* in_dev = im->interface;
    spin_lock_bh(&in_dev->mc_lock);
    // Cleared first and set again only if a repeat is due, so tm_running agrees with the timer at
    // the time the lock is dropped.
    im->tm_running = 0;
    if (im->unsolicit_count) {
        im->unsolicit_count--;
        im->tm_running = 1;
        start_timer(&im->timer, unsolicited_report_interval(in_dev));
    }
    // Remembers that this host reported last. A version 2 leave is sent only by a host in that
    // position; hearing another report clears it.
    im->reporter = 1;
    igmp_report_group_unlock(in_dev, im);
}

// A version 3 report of every group, answering a general query.
void igmp_gq_timer_expire(unsigned long data) {
    auto* in_dev = reinterpret_cast<in_device*>(data);
    grec_buf b = {};
    spin_lock_bh(&in_dev->mc_lock);
    // Cleared under the lock, so that a general query arriving from here on starts a new answer.
    in_dev->mr_gq_running = 0;
    for (mc_group_entry* im = in_dev->mc_list; im; im = im->next) add_grec(&b, im, current_state_type(im), false, false);
    spin_unlock_bh(&in_dev->mc_lock);
    igmpv3_send_records(in_dev, &b);
}

void free_sources(mc_source_entry* psf) {
    while (psf) {
        mc_source_entry* next = psf->next;
        kfree(psf);
        psf = next;
    }
}

// The state-change report: groups and sources joined and left since,
// each sent robustness-variable times.
void igmp_ifc_timer_expire(unsigned long data) {
    auto* in_dev = reinterpret_cast<in_device*>(data);
    grec_buf b = {};
    spin_lock_bh(&in_dev->mc_lock);
    // Left groups come first. The link pointer is advanced only when the entry stays.
    for (mc_group_entry **pp = &in_dev->mc_tomb, *pmc; (pmc = *pp);) {
        if (pmc->sfmode == MCAST_INCLUDE) {
            // A group left in include mode has its live and its deleted sources blocked, which
            // together withdraw everything it had asked for.
            add_grec(&b, pmc, IGMPV3_BLOCK_OLD_SOURCES, true, false);
            add_grec(&b, pmc, IGMPV3_BLOCK_OLD_SOURCES, true, true);
        }
        if (pmc->crcount) {
            // The record has no sources because the group is gone, and a change to include nothing
            // is the version 3 leave. It has to be added before crcount is lowered: at zero,
            // add_grec would withdraw the empty record.
            if (pmc->sfmode == MCAST_EXCLUDE) add_grec(&b, pmc, IGMPV3_CHANGE_TO_INCLUDE, true, false);
            // After the last repeat, sources without reports of their own are freed. One that
            // still has some stays and keeps the tomb entry alive for another round.
            if (!--pmc->crcount) {
                mc_source_entry** lists[] = {&pmc->sources, &pmc->tomb};
                for (mc_source_entry** list : lists) {
                    for (mc_source_entry** sp = list; *sp;) {
                        mc_source_entry* psf = *sp;
                        if (psf->crcount) {
                            sp = &psf->next;
                            continue;
                        }
                        *sp = psf->next;
                        kfree(psf);
                    }
                }
            }
        }
        if (!pmc->crcount && !pmc->sources && !pmc->tomb) {
            *pp = pmc->next;
            kfree(pmc);
        } else {
            pp = &pmc->next;
        }
    }
    for (mc_group_entry* im = in_dev->mc_list; im; im = im->next) {
        // In exclude mode live sources are the blocked ones and deleted sources are allowed again;
        // in include mode the two roles swap.
        if (im->sfcount[MCAST_EXCLUDE]) {
            add_grec(&b, im, IGMPV3_BLOCK_OLD_SOURCES, false, false);
            add_grec(&b, im, IGMPV3_ALLOW_NEW_SOURCES, false, true);
        } else {
            add_grec(&b, im, IGMPV3_ALLOW_NEW_SOURCES, false, false);
            add_grec(&b, im, IGMPV3_BLOCK_OLD_SOURCES, false, true);
        }
        // Lowered after the record is built, as above, so the last permitted repeat still goes out
        // even with an empty source list.
        if (im->crcount) {
            add_grec(&b, im, im->sfmode == MCAST_EXCLUDE ? IGMPV3_CHANGE_TO_EXCLUDE : IGMPV3_CHANGE_TO_INCLUDE, false,
                     false);
            im->crcount--;
        }
    }
    if (in_dev->mr_ifc_count) {
        in_dev->mr_ifc_count--;
        start_timer(&in_dev->mr_ifc_timer, unsolicited_report_interval(in_dev));
    }
    spin_unlock_bh(&in_dev->mc_lock);
    igmpv3_send_records(in_dev, &b);
}

// Caller holds mc_lock.
void igmp_ifc_event(in_device* in_dev) {
    if (v1_seen(in_dev) || v2_seen(in_dev)) return;
    in_dev->mr_ifc_count = robustness(in_dev);
    start_timer(&in_dev->mr_ifc_timer, 1);
}

// Runs with mc_lock held, which the timer handler also takes, so it must not wait for a running
// handler. Callers that free the group wait with del_timer_sync after dropping the lock. A cleared
// unsolicit_count keeps such a handler from starting the timer again.
void igmp_stop_timer(mc_group_entry* im) {
    del_timer(&im->timer);
    im->tm_running = 0;
    im->reporter = 0;
    im->unsolicit_count = 0;
}

// ---- Groups of an interface ----

void ip_mc_filter(in_device* in_dev, u32 addr, bool add) {
    // Some groups and devices have no link-layer multicast address to filter on; there is then
    // nothing to add or remove.
    u8 buf[MAX_ADDR_LEN];
    if (arp_mc_map(addr, buf, in_dev->dev, 0)) return;
    // A filter the device could not take leaves the group unheard there,
    // as with any device without room for it.
    int err = add ? dev_mc_add(in_dev->dev, buf) : dev_mc_del(in_dev->dev, buf);
    (void)err;
}

// Called for a new group and again for each known group when the interface comes up. It programs
// the device filter once and announces the membership in the version in force.
void igmp_group_added(mc_group_entry* im) {
    in_device* in_dev = im->interface;
    // The loaded flag makes repeated calls harmless: the device counts one address for this group,
    // and igmp_group_dropped takes out exactly that one.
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
        // The group's change record is sent this many times by the state-change timer; the older
        // versions use the group's own timer instead.
        im->crcount = robustness(in_dev);
        igmp_ifc_event(in_dev);
    }
    spin_unlock_bh(&in_dev->mc_lock);
}

// Undoes the device filter and announces the leave as the version in force requires: nothing in
// version 1, a leave message in version 2, and a tomb entry in version 3. The group itself stays
// valid and is freed, if at all, by the caller.
void igmp_group_dropped(mc_group_entry* im) {
    in_device* in_dev = im->interface;
    if (im->loaded) {
        im->loaded = 0;
        ip_mc_filter(in_dev, im->multiaddr, false);
    }
    if (im->multiaddr == IGMP_ALL_HOSTS) return;
    spin_lock_bh(&in_dev->mc_lock);
    // Read before igmp_stop_timer, which clears it.
    bool reporter = im->reporter;
    igmp_stop_timer(im);
    bool leave_v2 = false;
    if (!in_dev->dead && !v1_seen(in_dev)) {
        if (v2_seen(in_dev)) {
            // If another host reported last, at least one other member was present, so this host
            // stays silent.
            leave_v2 = reporter;
        } else {
            // Kept in the tomb until its change-to-include went out.
            auto* pmc = static_cast<mc_group_entry*>(kzalloc(sizeof(mc_group_entry), GFP_ATOMIC));
            if (pmc) {
                pmc->interface = in_dev;
                pmc->multiaddr = im->multiaddr;
                pmc->crcount = robustness(in_dev);
                pmc->sfmode = im->sfmode;
                if (pmc->sfmode == MCAST_INCLUDE) {
                    // Its sources are blocked in the reports to come.
                    pmc->sources = im->sources;
                    pmc->tomb = im->tomb;
                    // The lists now belong to the tomb entry. The group must let go of them, or
                    // both would free the same sources.
                    im->sources = im->tomb = nullptr;
                    for (mc_source_entry* psf = pmc->sources; psf; psf = psf->next) psf->crcount = pmc->crcount;
                }
                pmc->next = in_dev->mc_tomb;
                in_dev->mc_tomb = pmc;
            }
            igmp_ifc_event(in_dev);
        }
    }
    spin_unlock_bh(&in_dev->mc_lock);
    // Sent after the lock is dropped; the caller still holds the group, so its address can be
    // read.
    if (leave_v2) igmp_send_report(in_dev, im->multiaddr, IGMP_HOST_LEAVE_MESSAGE);
}

// Throws away pending state-change history: left groups with their sources, and the deleted
// sources of groups still joined. The caller holds mc_lock. Used when an older querier takes over
// and when the interface goes down.
void igmpv3_clear_delrec(in_device* in_dev) {
    mc_group_entry* pmc = in_dev->mc_tomb;
    in_dev->mc_tomb = nullptr;
    while (pmc) {
        mc_group_entry* next = pmc->next;
        free_sources(pmc->sources);
        free_sources(pmc->tomb);
        kfree(pmc);
        pmc = next;
    }
    for (mc_group_entry* im = in_dev->mc_list; im; im = im->next) {
        free_sources(im->tomb);
        im->tomb = nullptr;
    }
}

mc_group_entry* find_group(in_device* in_dev, u32 addr) {
    for (mc_group_entry* im = in_dev->mc_list; im; im = im->next)
        if (im->multiaddr == addr) return im;
    return nullptr;
}

// Returns the link that points at the source, or the null link at the end of the list. Callers can
// thus test, unlink or append through the same pointer.
mc_source_entry** find_source(mc_source_entry** pp, u32 addr) {
    for (; *pp; pp = &(*pp)->next)
        if ((*pp)->addr == addr) break;
    return pp;
}

// ---- Source filters of an interface's group (caller holds mc_lock) ----

// Whether a source is in the group's filter: excluded by every exclude
// filter and included by none, or, without exclude filters, included.
bool source_in(const mc_group_entry* pmc, const mc_source_entry* psf) {
    if (pmc->sfcount[MCAST_EXCLUDE])
        return psf->count[MCAST_EXCLUDE] == pmc->sfcount[MCAST_EXCLUDE] && !psf->count[MCAST_INCLUDE];
    return psf->count[MCAST_INCLUDE] != 0;
}

// Takes a snapshot before the counts change. sf_setstate compares with it afterwards, so each
// change of counts has to lie between the two calls under one hold of mc_lock.
void sf_markstate(mc_group_entry* pmc) {
    for (mc_source_entry* psf = pmc->sources; psf; psf = psf->next) psf->was_in = source_in(pmc, psf);
}

// Records the sources whose state changed for the reports: sources that
// came in lose their deleted copy, sources that went out gain one. The
// number changed.
int sf_setstate(mc_group_entry* pmc) {
    u8 qrv = robustness(pmc->interface);
    int rv = 0;
    for (mc_source_entry* psf = pmc->sources; psf; psf = psf->next) {
        bool now_in = source_in(pmc, psf);
        mc_source_entry** dp = find_source(&pmc->tomb, psf->addr);
        if (now_in && !psf->was_in) {
            // The source came back before its removal was fully reported. The old copy goes,
            // otherwise the reports would both allow and block it.
            if (mc_source_entry* dpsf = *dp) {
                *dp = dpsf->next;
                kfree(dpsf);
            }
            psf->crcount = qrv;
            rv++;
        } else if (!now_in && psf->was_in) {
            psf->crcount = 0;
            mc_source_entry* dpsf = *dp;
            // A copy left from an earlier change is used again with a full count rather than added
            // twice. The live entry stays because some filter still names it.
            if (!dpsf) {
                dpsf = static_cast<mc_source_entry*>(kzalloc(sizeof(mc_source_entry), GFP_ATOMIC));
                if (!dpsf) continue;
                dpsf->addr = psf->addr;
                dpsf->next = pmc->tomb;
                pmc->tomb = dpsf;
            }
            dpsf->crcount = qrv;
            rv++;
        }
    }
    return rv;
}

// A change of the group's filter mode: reported as a change record.
void sf_mode_changed(in_device* in_dev, mc_group_entry* pmc) {
    pmc->sfmode = pmc->sfcount[MCAST_EXCLUDE] ? MCAST_EXCLUDE : MCAST_INCLUDE;
    pmc->crcount = robustness(in_dev);
    in_dev->mr_ifc_count = pmc->crcount;
    // The change-of-mode record carries the complete source list, so separate allow or block
    // records for these sources are not needed.
    for (mc_source_entry* psf = pmc->sources; psf; psf = psf->next) psf->crcount = 0;
    igmp_ifc_event(in_dev);
}

// One source less for a filter of mode sfmode: 1 when it left the filter
// for the deleted list, 0, or -ESRCH when no filter of the mode names it.
int ip_mc_del1_src(mc_group_entry* pmc, u32 sfmode, u32 addr, bool* route_changed) {
    mc_source_entry** pp = find_source(&pmc->sources, addr);
    mc_source_entry* psf = *pp;
    if (!psf || !psf->count[sfmode]) return -ESRCH;
    // Counts are kept per mode. The flag tells the caller that the last filter of this mode let go
    // of the source, so cached routes have to be looked at again.
    if (!--psf->count[sfmode]) *route_changed = true;
    if (psf->count[MCAST_EXCLUDE] || psf->count[MCAST_INCLUDE]) return 0;
    *pp = psf->next;
    in_device* in_dev = pmc->interface;
    // A source that was in the filter moves to the deleted list so its removal can be reported.
    // One that never took effect, or a change under an older querier, needs no report and is
    // freed.
    if (psf->was_in && !v1_seen(in_dev) && !v2_seen(in_dev)) {
        psf->crcount = robustness(in_dev);
        psf->next = pmc->tomb;
        pmc->tomb = psf;
        return 1;
    }
    kfree(psf);
    return 0;
}

// Takes sources out of an interface's group. With delta set, one existing filter loses some
// sources; without it a whole filter goes, so the number of filters of that mode drops too.
// Unknown sources do not stop the loop, and the first error is returned.
int ip_mc_del_src(in_device* in_dev, u32 group, u32 sfmode, unsigned count, const u32* sources, bool delta) {
    if (!in_dev) return -ENODEV;
    bool route_changed = false;
    spin_lock_bh(&in_dev->mc_lock);
    mc_group_entry* pmc = find_group(in_dev, group);
    if (!pmc) {
        spin_unlock_bh(&in_dev->mc_lock);
        return -ESRCH;
    }
    // Must precede any change of sfcount as well, since whether a source is in the filter depends
    // on that number too.
    sf_markstate(pmc);
    if (!delta) {
        if (!pmc->sfcount[sfmode]) {
            spin_unlock_bh(&in_dev->mc_lock);
            return -EINVAL;
        }
        pmc->sfcount[sfmode]--;
    }
    int err = 0, changerec = 0;
    for (unsigned i = 0; i < count; i++) {
        int rv = ip_mc_del1_src(pmc, sfmode, sources[i], &route_changed);
        if (rv < 0 && !err) err = rv;
        if (rv > 0) changerec++;
    }
    // The mode turns to include only if include filters remain. When the last filter of all goes,
    // the group is about to be left, and it keeps exclude mode so that the leave is reported as a
    // change to include.
    if (pmc->sfmode == MCAST_EXCLUDE && !pmc->sfcount[MCAST_EXCLUDE] && pmc->sfcount[MCAST_INCLUDE])
        sf_mode_changed(in_dev, pmc);
    else if (sf_setstate(pmc) || changerec)
        igmp_ifc_event(in_dev);
    spin_unlock_bh(&in_dev->mc_lock);
    // Called after the spin lock is released, and only when a source gained its first or lost its
    // last filter of a mode.
    if (route_changed) ip_rt_multicast_event(in_dev);
    return err;
}

// Counterpart of ip_mc_del_src with the same meaning of delta. Either all sources are counted or
// none: a failed allocation takes back those already added.
int ip_mc_add_src(in_device* in_dev, u32 group, u32 sfmode, unsigned count, const u32* sources, bool delta) {
    if (!in_dev) return -ENODEV;
    bool route_changed = false;
    spin_lock_bh(&in_dev->mc_lock);
    mc_group_entry* pmc = find_group(in_dev, group);
    if (!pmc) {
        spin_unlock_bh(&in_dev->mc_lock);
        return -ESRCH;
    }
    sf_markstate(pmc);
    bool was_exclude = pmc->sfmode == MCAST_EXCLUDE;
    if (!delta) pmc->sfcount[sfmode]++;
    int err = 0;
    unsigned i = 0;
    for (; i < count; i++) {
        mc_source_entry** pp = find_source(&pmc->sources, sources[i]);
        if (!*pp) {
            // Appended: the reports list sources in the order they came.
            *pp = static_cast<mc_source_entry*>(kzalloc(sizeof(mc_source_entry), GFP_ATOMIC));
            if (!*pp) {
                err = -ENOBUFS;
                break;
            }
            (*pp)->addr = sources[i];
        }
        // The source may exist already, through another socket's filter or this one's, in which
        // case only its count rises.
        if (++(*pp)->count[sfmode] == 1) route_changed = true;
    }
    if (err) {
        if (!delta) pmc->sfcount[sfmode]--;
        // Only the first i sources were counted, so only these are taken back. Entries created in
        // this call were not in the filter before and are freed without leaving a deleted copy.
        for (unsigned j = 0; j < i; j++) (void)ip_mc_del1_src(pmc, sfmode, sources[j], &route_changed);
    } else if (was_exclude != (pmc->sfcount[MCAST_EXCLUDE] != 0)) {
        sf_mode_changed(in_dev, pmc);
    } else if (sf_setstate(pmc)) {
        igmp_ifc_event(in_dev);
    }
    spin_unlock_bh(&in_dev->mc_lock);
    if (route_changed) ip_rt_multicast_event(in_dev);
    return err;
}

}  // namespace

// One more user of the group on this interface. Each user starts as an exclude filter without
// sources, that is, one that takes everything; source filters are applied later through
// ip_mc_add_src and ip_mc_del_src. Needs RTNL. An allocation failure is silent and leaves the
// group absent.
void ip_mc_inc_group(in_device* in_dev, u32 addr) {
    ASSERT_RTNL();
    spin_lock_bh(&in_dev->mc_lock);
    mc_group_entry* im = find_group(in_dev, addr);
    if (im) {
        im->users++;
        spin_unlock_bh(&in_dev->mc_lock);
        // One more exclude-mode filter with no sources: everything.
        (void)ip_mc_add_src(in_dev, addr, MCAST_EXCLUDE, 0, nullptr, false);
        return;
    }
    // The lock is dropped because the allocation below may sleep. RTNL keeps the same group from
    // being added in the meantime.
    spin_unlock_bh(&in_dev->mc_lock);
    im = static_cast<mc_group_entry*>(kzalloc(sizeof(mc_group_entry), GFP_KERNEL));
    if (!im) return;
    im->users = 1;
    im->interface = in_dev;
    // Each group holds a reference on its interface, returned when the group is freed.
    in_dev_hold(in_dev);
    im->multiaddr = addr;
    im->unsolicit_count = static_cast<u8>(sysctl_igmp_qrv);
    im->sfmode = MCAST_EXCLUDE;
    // The first user's filter is counted here directly, which matches the ip_mc_add_src call made
    // for later users.
    im->sfcount[MCAST_EXCLUDE] = 1;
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
            free_sources(dead->sources);
            free_sources(dead->tomb);
            kfree(dead);
            break;
        }
    }
    spin_unlock_bh(&in_dev->mc_lock);
    igmp_group_added(im);
    if (!in_dev->dead) ip_rt_multicast_event(in_dev);
}

// One user less; the last one unlinks the group, reports the leave and frees it. An unknown group
// is ignored. The caller takes its source filter out beforehand, since only the user count is
// lowered here.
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
    // Waits for a handler that may still be running with this group, which is why it comes after
    // the lock is released and before the memory is freed.
    del_timer_sync(&im->timer);
    free_sources(im->sources);
    free_sources(im->tomb);
    if (!in_dev->dead) ip_rt_multicast_event(in_dev);
    // The group's reference is dropped after the last use of in_dev in this function.
    in_dev_put(in_dev);
    kfree(im);
}

// Has to run before any group is added, as the lock and both interface timers are used from then
// on.
void ip_mc_init_dev(in_device* in_dev) {
    in_dev->mc_lock = SPINLOCK_UNLOCKED;
    setup_timer(&in_dev->mr_gq_timer, igmp_gq_timer_expire, reinterpret_cast<unsigned long>(in_dev));
    setup_timer(&in_dev->mr_ifc_timer, igmp_ifc_timer_expire, reinterpret_cast<unsigned long>(in_dev));
    in_dev->mr_qrv = static_cast<u8>(sysctl_igmp_qrv);
}

// Groups joined while the interface was down are filtered and reported now. The all-hosts group is
// joined first and is met again in the loop, where its loaded flag prevents a second filter entry.
void ip_mc_up(in_device* in_dev) {
    ASSERT_RTNL();
    in_dev->mr_qrv = static_cast<u8>(sysctl_igmp_qrv);
    ip_mc_inc_group(in_dev, IGMP_ALL_HOSTS);
    for (mc_group_entry* im = in_dev->mc_list; im; im = im->next) igmp_group_added(im);
}

// Memberships stay on the list for the next ip_mc_up; only the device filters, timers and pending
// reports go, along with the all-hosts user that ip_mc_up added.
void ip_mc_down(in_device* in_dev) {
    ASSERT_RTNL();
    for (mc_group_entry* im = in_dev->mc_list; im; im = im->next) igmp_group_dropped(im);
    spin_lock_bh(&in_dev->mc_lock);
    // Dropping the groups may have started the state-change timer again. With the count at zero, a
    // handler already running does not restart it, so the waits below end with both timers
    // stopped.
    in_dev->mr_ifc_count = 0;
    in_dev->mr_gq_running = 0;
    spin_unlock_bh(&in_dev->mc_lock);
    del_timer_sync(&in_dev->mr_ifc_timer);
    del_timer_sync(&in_dev->mr_gq_timer);
    for (mc_group_entry* im = in_dev->mc_list; im; im = im->next) del_timer_sync(&im->timer);
    // The history is cleared after the timers have stopped. The leaves queued above therefore do
    // not go out in version 3 once the interface is down.
    spin_lock_bh(&in_dev->mc_lock);
    igmpv3_clear_delrec(in_dev);
    spin_unlock_bh(&in_dev->mc_lock);
    ip_mc_dec_group(in_dev, IGMP_ALL_HOSTS);
}

// Frees the groups whatever their user count. The loop reads in_dev after giving up each group's
// reference, so the caller needs one of its own.
void ip_mc_destroy_dev(in_device* in_dev) {
    ASSERT_RTNL();
    ip_mc_down(in_dev);
    // Sockets' memberships of a dying interface lose their group here; the
    // sockets drop their records when they leave or close.
    while (mc_group_entry* im = in_dev->mc_list) {
        in_dev->mc_list = im->next;
        in_dev->mc_count--;
        del_timer_sync(&im->timer);
        free_sources(im->sources);
        free_sources(im->tomb);
        in_dev_put(in_dev);
        kfree(im);
    }
}

// Whether any user on the interface wants this packet; each socket's own filter is checked later.
// IGMP packets and packets without a source address need only the group to be joined.
bool ip_check_mc_rcu(in_device* in_dev, u32 mc_addr, u32 src_addr, u8 proto) {
    spin_lock_bh(&in_dev->mc_lock);
    bool wanted = false;
    if (mc_group_entry* im = find_group(in_dev, mc_addr)) {
        if (proto == IPPROTO_IGMP || !src_addr) {
            wanted = true;
        } else if (mc_source_entry* psf = *find_source(&im->sources, src_addr)) {
            // Wanted if an include filter names the source, or if some exclude filter does not.
            // With three exclude filters of which two name it, 2 differs from 3 and the third user
            // still gets the packet.
            wanted = psf->count[MCAST_INCLUDE] || psf->count[MCAST_EXCLUDE] != im->sfcount[MCAST_EXCLUDE];
        } else {
            // A source no filter names is wanted exactly when there is an exclude filter.
            wanted = im->sfcount[MCAST_EXCLUDE] != 0;
        }
    }
    spin_unlock_bh(&in_dev->mc_lock);
    return wanted;
}

// ---- Receiving ----

namespace {

// Compared bytewise because the list lies in the packet, where its alignment is not assumed.
bool srcs_hold(const u8* srcs, unsigned nsrcs, u32 addr) {
    for (unsigned i = 0; i < nsrcs; i++)
        if (!memcmp(srcs + 4 * i, &addr, 4)) return true;
    return false;
}

// Whether a group-and-source query needs an answer from this group: in
// include mode when it names a source the group takes (marked for the
// answer), in exclude mode unless every source it names is blocked by all
// exclude filters and wanted by no include filter. The answer in exclude
// mode is the whole state. Caller holds mc_lock.
bool igmp_marksources(mc_group_entry* im, unsigned nsrcs, const u8* srcs) {
    // Counts the sources on the list that match the query, each at most once. In exclude mode a
    // query for three sources of which two are blocked gives 2 against 3, so an answer is due.
    unsigned hits = 0;
    if (im->sfmode == MCAST_EXCLUDE) {
        for (mc_source_entry* psf = im->sources; psf; psf = psf->next) {
            bool blocked = !psf->count[MCAST_INCLUDE] && psf->count[MCAST_EXCLUDE] == im->sfcount[MCAST_EXCLUDE];
            if (blocked && srcs_hold(srcs, nsrcs, psf->addr)) hits++;
        }
        // Turns the answer into the full exclude record; with gsquery set, is_in would leave out
        // sources that carry no mark.
        im->gsquery = 0;
        return hits != nsrcs;
    }
    for (mc_source_entry* psf = im->sources; psf; psf = psf->next) {
        if (!srcs_hold(srcs, nsrcs, psf->addr)) continue;
        psf->gsmark = 1;
        hits++;
    }
    // No named source is ours, so no answer is owed and the query leaves no restriction behind.
    if (!hits) im->gsquery = 0;
    return hits != 0;
}

// Another host's report makes ours unnecessary.
void igmp_heard_report(in_device* in_dev, u32 group) {
    if (group == IGMP_ALL_HOSTS) return;
    spin_lock_bh(&in_dev->mc_lock);
    mc_group_entry* im = find_group(in_dev, group);
    // Stopping also clears the reporter flag, so a later version 2 leave is left to the host that
    // was heard.
    if (im) igmp_stop_timer(im);
    spin_unlock_bh(&in_dev->mc_lock);
}

// Finds the version of the query from its length and code, sets the matching querier deadline, and
// starts the timers that will answer. An eight-byte query is version 1 when its code is zero and
// version 2 otherwise; one of 12 bytes or more is version 3; lengths between are ignored.
void igmp_heard_query(in_device* in_dev, skbuff* skb, unsigned len) {
    auto* ih = reinterpret_cast<const igmphdr*>(skb_transport_header(skb));
    u32 group = ih->group;
    unsigned long max_delay;
    unsigned nsrcs = 0;  // sources a version 3 group query names
    const u8* srcs = nullptr;
    spin_lock_bh(&in_dev->mc_lock);
    if (len == 8) {
        if (ih->code == 0) {
            max_delay = IGMP_QUERY_RESPONSE_INTERVAL;
            in_dev->mr_v1_seen = jiffies + IGMP_V1_ROUTER_PRESENT_TIMEOUT;
            // Version 1 knows only general queries, so the group field is disregarded.
            group = 0;
        } else {
            // The code counts tenths of a second: 100 gives 10 * HZ ticks.
            max_delay = ih->code * (HZ / 10);
            in_dev->mr_v2_seen = jiffies + IGMP_V2_ROUTER_PRESENT_TIMEOUT;
        }
        // An older querier: no more state-change reports.
        in_dev->mr_ifc_count = 0;
        // Only del_timer is possible here, as the handler takes the mc_lock held by this function.
        // The count set to zero above keeps a running handler from starting it again.
        del_timer(&in_dev->mr_ifc_timer);
        igmpv3_clear_delrec(in_dev);
    } else if (len < 12) {
        spin_unlock_bh(&in_dev->mc_lock);
        return;
    } else {
        auto* q = reinterpret_cast<const igmpv3_query*>(ih);
        u8 code = q->code;
        // Codes from 128 on are a small floating-point number: a 4-bit mantissa with an implied
        // leading one, shifted by the 3-bit exponent plus 3. 128 gives 16 << 3 = 128, so the scale
        // continues without a gap, and 255 gives 31 << 10 = 31744 tenths of a second.
        unsigned long mrt = code < 128 ? code : static_cast<unsigned long>((code & 0x0f) | 0x10)
                                                     << (((code >> 4) & 7) + 3);
        // While an older querier is in force, a version 3 query is answered as that version would:
        // for version 1 as a general query with the fixed delay, for version 2 by group with the
        // sources disregarded.
        if (v1_seen(in_dev)) {
            max_delay = IGMP_QUERY_RESPONSE_INTERVAL;
            group = 0;
        } else {
            max_delay = mrt * (HZ / 10);
            if (!max_delay) max_delay = 1;
            if (!v2_seen(in_dev)) {
                // The source count comes from the packet, so it is checked against the length
                // before the list is read. Three sources need 24 bytes.
                if (len < 12 + 4u * ntohs(q->nsrcs)) {
                    spin_unlock_bh(&in_dev->mc_lock);
                    return;
                }
                in_dev->mr_maxdelay = max_delay;
                // A zero means the querier states no value, and the previous one is kept.
                if (q->qrv) in_dev->mr_qrv = q->qrv;
                if (!group) {
                    // A general query answers every group in one report.
                    if (!q->nsrcs && !in_dev->mr_gq_running) {
                        // One answer covers all groups, so a timer already running is not
                        // restarted by a repeated query.
                        in_dev->mr_gq_running = 1;
                        start_timer(&in_dev->mr_gq_timer, max_delay);
                    }
                    spin_unlock_bh(&in_dev->mc_lock);
                    return;
                }
                nsrcs = ntohs(q->nsrcs);
                srcs = reinterpret_cast<const u8*>(q + 1);
            }
        }
    }
    for (mc_group_entry* im = in_dev->mc_list; im; im = im->next) {
        // A zero group is a general query and passes for each group on the list.
        if (group && group != im->multiaddr) continue;
        if (im->multiaddr == IGMP_ALL_HOSTS) continue;
        // A report already due for the whole group stays one.
        im->gsquery = im->tm_running ? (im->gsquery && nsrcs) : nsrcs != 0;
        if (im->gsquery && !igmp_marksources(im, nsrcs, srcs)) continue;
        // The answer to the query takes the place of the remaining unsolicited repeats.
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
    // A device without IPv4 state has no memberships, and the packet is dropped below.
    in_device* in_dev = skb->dev ? __in_dev_get_rcu(skb->dev) : nullptr;
    unsigned len = skb->len;
    // The message is read whole from the linear part: a page-based receive
    // may have left it in a page.
    if (!in_dev || len < sizeof(igmphdr) || !pskb_may_pull(skb, len) ||
        csum_fold(csum_partial(skb->data, static_cast<int>(len), 0))) {
        kfree_skb(skb);
        return 0;
    }
    // Taken after the pull, which may have moved the data.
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
    // An index wins over an address and an address over the route. With an index given the result
    // may be null, and the request still holds the index, which ip_mc_leave_group depends on.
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

// A membership is the pair of group and interface, so one socket can join the same group on
// several interfaces.
mc_membership* find_membership(inet_sock* inet, u32 group, int ifindex) {
    for (mc_membership* iml = inet->mc_list; iml; iml = iml->next)
        if (iml->multi.imr_multiaddr == group && iml->multi.imr_ifindex == ifindex) return iml;
    return nullptr;
}

// Source lists are read without locks on receive: one replaced or dropped
// is freed only after those readers are done with it.
void free_sflist(sock* sk, mc_source_filter* psl) {
    if (!psl) return;
    // This may sleep, so the list must be unreachable for new readers beforehand and no spin lock
    // may be held. RTNL may be.
    synchronize_net();
    sock_kfree_s(sk, psl, IP_SFLSIZE(psl->sl_max));
}

// Takes the membership's filter out of the interface's group.
int ip_mc_leave_src(sock* sk, mc_membership* iml, in_device* in_dev) {
    mc_source_filter* psl = iml->sflist;
    int err = -ENODEV;
    if (in_dev)
        err = ip_mc_del_src(in_dev, iml->multi.imr_multiaddr, iml->sfmode, psl ? psl->sl_count : 0,
                            psl ? psl->sl_addr : nullptr, false);
    iml->sflist = nullptr;
    free_sflist(sk, psl);
    return err;
}

}  // namespace

// Joins for everything: the new membership has exclude mode and no list. Source filters come later
// through ip_mc_source or ip_mc_msfilter, both of which need a membership made first.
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
        // The error is set before each test, so that a jump to done returns the right one.
        err = -EADDRINUSE;
        for (mc_membership* i = inet->mc_list; i; i = i->next, count++)
            if (i->multi.imr_multiaddr == addr && i->multi.imr_ifindex == imr->imr_ifindex) goto done;
        err = -ENOBUFS;
        if (count >= sysctl_igmp_max_memberships) goto done;
        auto* iml = static_cast<mc_membership*>(sock_kmalloc(sk, sizeof(mc_membership), GFP_KERNEL));
        if (!iml) goto done;
        iml->multi = *imr;
        iml->sfmode = MCAST_EXCLUDE;
        iml->sflist = nullptr;
        // The socket lock is taken inside RTNL, the same order as in leaving and closing. The
        // entry's next link is set before it becomes the head, as readers walk the list without
        // the lock.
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
    // When the interface is gone but its index was given, the search goes on so the socket can
    // still get rid of its record.
    if (!in_dev && !imr->imr_ifindex) goto done;
    err = -EADDRNOTAVAIL;
    for (mc_membership** pp = &inet->mc_list; *pp; pp = &(*pp)->next) {
        mc_membership* iml = *pp;
        if (iml->multi.imr_multiaddr != imr->imr_multiaddr || iml->multi.imr_ifindex != imr->imr_ifindex) continue;
        (void)ip_mc_leave_src(sk, iml, in_dev);
        lock_sock(sk);
        *pp = iml->next;
        release_sock(sk);
        if (in_dev) ip_mc_dec_group(in_dev, imr->imr_multiaddr);
        // The entry is unlinked, but a receive walk may still stand on it; it is freed only after
        // such readers are done.
        synchronize_net();
        sock_kfree_s(sk, iml, sizeof(*iml));
        err = 0;
        break;
    }
done:
    rtnl_unlock();
    return err;
}

// Leaves every group of a closing socket. The list is detached as a whole, so new readers find
// none, and one grace period at the end serves all the entries.
void ip_mc_drop_socket(sock* sk) {
    inet_sock* inet = inet_sk(sk);
    if (!inet->mc_list) return;
    rtnl_lock();
    // The socket still receives while it closes: readers walking the list
    // (ip_mc_sf_allow) keep their records until a grace period has passed.
    lock_sock(sk);
    mc_membership* list = inet->mc_list;
    write_once(inet->mc_list, static_cast<mc_membership*>(nullptr));
    release_sock(sk);
    for (mc_membership* iml = list; iml; iml = iml->next) {
        in_device* in_dev = inetdev_by_index(&init_net, iml->multi.imr_ifindex);
        (void)ip_mc_leave_src(sk, iml, in_dev);
        if (in_dev) ip_mc_dec_group(in_dev, iml->multi.imr_multiaddr);
    }
    rtnl_unlock();
    synchronize_net();
    while (mc_membership* iml = list) {
        list = iml->next;
        sock_kfree_s(sk, iml, sizeof(*iml));
    }
}

// The first membership matching group and interface decides. Without a list, exclude mode lets
// everything through and include mode nothing. A group this socket did not join on that interface
// is governed by its mc_all setting.
bool ip_mc_sf_allow(const sock* sk, u32 loc_addr, u32 rmt_addr, int dif) {
    if (!ipv4_is_multicast(loc_addr)) return true;
    const inet_sock* inet = inet_sk(sk);
    for (mc_membership* iml = read_once(inet->mc_list); iml; iml = read_once(iml->next)) {
        if (iml->multi.imr_multiaddr != loc_addr || iml->multi.imr_ifindex != dif) continue;
        const mc_source_filter* psl = read_once(iml->sflist);
        u32 mode = read_once(iml->sfmode);
        if (!psl) return mode == MCAST_EXCLUDE;
        bool listed = false;
        for (unsigned i = 0; i < psl->sl_count && !listed; i++) listed = psl->sl_addr[i] == rmt_addr;
        return mode == MCAST_INCLUDE ? listed : !listed;
    }
    return inet->mc_all;
}

// Adds or removes one source in a filter of mode omode. An existing list fixes the mode: a request
// for the other mode gets -EINVAL. The socket's list and the interface's counts are changed
// together under RTNL.
int ip_mc_source(int add, u32 omode, sock* sk, const ip_mreq_source* mreqs, int ifindex) {
    u32 group = mreqs->imr_multiaddr;
    if (!ipv4_is_multicast(group)) return -EINVAL;
    inet_sock* inet = inet_sk(sk);
    ip_mreqn imr = {group, mreqs->imr_interface, ifindex};
    u32 source = mreqs->imr_sourceaddr;
    bool leave = false;
    int err;
    rtnl_lock();
    in_device* in_dev = ip_mc_find_dev(&init_net, &imr);
    mc_membership* pmc = in_dev ? find_membership(inet, group, imr.imr_ifindex) : nullptr;
    mc_source_filter* psl;
    if (!in_dev) {
        err = -ENODEV;
        goto done;
    }
    err = -EINVAL;
    if (!pmc) goto done;
    if (pmc->sflist) {
        if (pmc->sfmode != omode) goto done;
    } else if (pmc->sfmode != omode) {
        // No sources yet: the filter switches mode whole.
        (void)ip_mc_add_src(in_dev, group, omode, 0, nullptr, false);
        (void)ip_mc_del_src(in_dev, group, pmc->sfmode, 0, nullptr, false);
        // The new filter was added before the old one was taken out. ip_mc_del_src switches the
        // group to include mode only if it already finds an include filter, so the order cannot be
        // turned round.
        write_once(pmc->sfmode, omode);
    }
    psl = pmc->sflist;
    if (!add) {
        err = -EADDRNOTAVAIL;
        if (!psl) goto done;
        unsigned i = 0;
        while (i < psl->sl_count && psl->sl_addr[i] != source) i++;
        // i is now the position of the source; reaching the end means it was not listed.
        if (i == psl->sl_count) goto done;
        // Only include mode ends in a leave. An exclude filter that loses its last source goes
        // back to taking everything.
        if (psl->sl_count == 1 && omode == MCAST_INCLUDE) {
            // Nothing left to include: the group itself is left.
            leave = true;
            err = 0;
            goto done;
        }
        (void)ip_mc_del_src(in_dev, group, omode, 1, &source, true);
        // Closes the gap and keeps the order of the rest: removing B from A, B, C moves C to the
        // second place before the count drops to 2.
        for (unsigned j = i; j + 1 < psl->sl_count; j++) psl->sl_addr[j] = psl->sl_addr[j + 1];
        psl->sl_count--;
        err = 0;
        goto done;
    }
    err = -ENOBUFS;
    if (psl && psl->sl_count >= static_cast<unsigned>(sysctl_igmp_max_msf)) goto done;
    if (!psl || psl->sl_count == psl->sl_max) {
        // The list grows by IP_SFBLOCK places at a time. A full list is copied rather than
        // extended in place, so readers see either the old one or the new one.
        unsigned count = (psl ? psl->sl_max : 0) + IP_SFBLOCK;
        auto* newpsl = static_cast<mc_source_filter*>(sock_kmalloc(sk, IP_SFLSIZE(count), GFP_KERNEL));
        if (!newpsl) goto done;
        newpsl->sl_max = count;
        newpsl->sl_count = psl ? psl->sl_count : 0;
        if (psl) memcpy(newpsl->sl_addr, psl->sl_addr, 4 * psl->sl_count);
        write_once(pmc->sflist, newpsl);
        free_sflist(sk, psl);
        psl = newpsl;
    }
    err = -EADDRNOTAVAIL;
    for (unsigned i = 0; i < psl->sl_count; i++)
        if (psl->sl_addr[i] == source) goto done;
    // The address goes in first, then the count that makes it part of the list. If the interface's
    // group cannot take the source, the count steps back and the slot is free again.
    psl->sl_addr[psl->sl_count] = source;
    write_once(psl->sl_count, psl->sl_count + 1);
    err = ip_mc_add_src(in_dev, group, omode, 1, &source, true);
    if (err) psl->sl_count--;
done:
    rtnl_unlock();
    // Done after RTNL is released because ip_mc_leave_group takes it itself. imr carries the
    // interface index found above, so the same membership is meant.
    if (leave) return ip_mc_leave_group(sk, &imr);
    return err;
}

// Replaces a membership's whole filter in one call. An empty include filter is a leave; an empty
// exclude filter means everything and needs no list. If the new sources cannot be counted, the old
// filter remains in force.
int ip_mc_msfilter(sock* sk, const ip_msfilter* msf, const u32* sources, int ifindex) {
    u32 group = msf->imsf_multiaddr;
    if (!ipv4_is_multicast(group) || (msf->imsf_fmode != MCAST_INCLUDE && msf->imsf_fmode != MCAST_EXCLUDE))
        return -EINVAL;
    inet_sock* inet = inet_sk(sk);
    ip_mreqn imr = {group, msf->imsf_interface, ifindex};
    bool leave = false;
    int err = -ENODEV;
    rtnl_lock();
    in_device* in_dev = ip_mc_find_dev(&init_net, &imr);
    mc_membership* pmc = nullptr;
    mc_source_filter* newpsl = nullptr;
    if (!in_dev) goto done;
    if (msf->imsf_fmode == MCAST_INCLUDE && msf->imsf_numsrc == 0) {
        leave = true;
        err = 0;
        goto done;
    }
    err = -EINVAL;
    pmc = find_membership(inet, group, imr.imr_ifindex);
    if (!pmc) goto done;
    if (msf->imsf_numsrc) {
        err = -ENOBUFS;
        newpsl = static_cast<mc_source_filter*>(sock_kmalloc(sk, IP_SFLSIZE(msf->imsf_numsrc), GFP_KERNEL));
        if (!newpsl) goto done;
        newpsl->sl_max = newpsl->sl_count = msf->imsf_numsrc;
        memcpy(newpsl->sl_addr, sources, 4 * msf->imsf_numsrc);
        // The new filter goes in before the old one is taken out. A failure here leaves nothing to
        // restore, and a change from exclude to include finds its include filter counted when the
        // exclude one goes.
        err = ip_mc_add_src(in_dev, group, msf->imsf_fmode, newpsl->sl_count, newpsl->sl_addr, false);
        if (err) {
            sock_kfree_s(sk, newpsl, IP_SFLSIZE(newpsl->sl_max));
            goto done;
        }
    } else {
        (void)ip_mc_add_src(in_dev, group, msf->imsf_fmode, 0, nullptr, false);
    }
    {
        // The old list is needed to take out its counts, and is freed only after the membership
        // points to the new one.
        mc_source_filter* psl = pmc->sflist;
        (void)ip_mc_del_src(in_dev, group, pmc->sfmode, psl ? psl->sl_count : 0, psl ? psl->sl_addr : nullptr,
                            false);
        write_once(pmc->sflist, newpsl);
        write_once(pmc->sfmode, msf->imsf_fmode);
        free_sflist(sk, psl);
    }
    err = 0;
done:
    rtnl_unlock();
    if (leave) return ip_mc_leave_group(sk, &imr);
    return err;
}

// Reports the filter's mode and sources to user space. On entry imsf_numsrc is the room the caller
// has; on return it is the full number. With room for 3 and 5 sources set, three are copied and
// the count says 5, so the caller can ask again with more room.
int ip_mc_msfget(sock* sk, ip_msfilter* msf, char* optval, int* optlen) {
    u32 group = msf->imsf_multiaddr;
    if (!ipv4_is_multicast(group)) return -EINVAL;
    ip_mreqn imr = {group, msf->imsf_interface, 0};
    rtnl_lock();
    int err = -ENODEV;
    in_device* in_dev = ip_mc_find_dev(&init_net, &imr);
    mc_membership* pmc = in_dev ? find_membership(inet_sk(sk), group, imr.imr_ifindex) : nullptr;
    if (in_dev) err = -EADDRNOTAVAIL;
    if (pmc) {
        const mc_source_filter* psl = pmc->sflist;
        unsigned count = psl ? psl->sl_count : 0;
        unsigned copycount = count < msf->imsf_numsrc ? count : msf->imsf_numsrc;
        int len = static_cast<int>(IP_MSFILTER_SIZE(copycount));
        msf->imsf_fmode = pmc->sfmode;
        msf->imsf_numsrc = count;
        err = 0;
        if (copy_to_user(optlen, &len, sizeof(len)) || copy_to_user(optval, msf, sizeof(*msf)) ||
            (copycount && copy_to_user(optval + sizeof(*msf), psl->sl_addr, 4 * copycount)))
            err = -EFAULT;
    }
    rtnl_unlock();
    return err;
}

// The same answer in the protocol-independent layout, with each source as a full socket address.
// The interface is given by index only, so an unknown one shows up as a missing membership.
int ip_mc_gsfget(sock* sk, u32 ifindex, u32 group, u32 numsrc, char* optval, int* optlen) {
    if (!ipv4_is_multicast(group)) return -EINVAL;
    rtnl_lock();
    int err = -EADDRNOTAVAIL;
    if (mc_membership* pmc = find_membership(inet_sk(sk), group, static_cast<int>(ifindex))) {
        const mc_source_filter* psl = pmc->sflist;
        unsigned count = psl ? psl->sl_count : 0;
        unsigned copycount = count < numsrc ? count : numsrc;
        int len = static_cast<int>(GROUP_FILTER_SIZE(copycount));
        u32 head[2] = {pmc->sfmode, count};  // the mode and count words at byte 132
        err = 0;
        if (copy_to_user(optlen, &len, sizeof(len)) || copy_to_user(optval + 132, head, sizeof(head))) err = -EFAULT;
        // The size of a filter with i entries is also the offset at which entry i starts. The
        // first failed copy ends the loop.
        for (unsigned i = 0; !err && i < copycount; i++) {
            // Zeroed in full, so that the unused part of the address storage does not carry stack
            // contents to user space.
            u8 ss[SOCKADDR_STORAGE_SIZE] = {};
            sockaddr_in sin = {};
            sin.sin_family = AF_INET;
            sin.sin_addr.s_addr = psl->sl_addr[i];
            memcpy(ss, &sin, sizeof(sin));
            if (copy_to_user(optval + GROUP_FILTER_SIZE(i), ss, sizeof(ss))) err = -EFAULT;
        }
    }
    rtnl_unlock();
    return err;
}

// ---- /proc/net/igmp ----

namespace {

int igmp_seq_show(seq_file* seq, void*) {
    seq_puts(seq, "Idx\tDevice    : Count Querier\tGroup    Users Timer\tReporter\n");
    // RTNL holds the device list still during the walk, and mc_lock each interface's groups;
    // mc_lock is taken second, as elsewhere.
    rtnl_lock();
    net_device* dev;
    list_for_each_entry(dev, &init_net.dev_base_head, dev_list) {
        in_device* in_dev = __in_dev_get_rtnl(dev);
        if (!in_dev || !in_dev->mc_list) continue;
        spin_lock_bh(&in_dev->mc_lock);
        const char* querier = v1_seen(in_dev) ? "V1" : v2_seen(in_dev) ? "V2" : "V3";
        seq_printf(seq, "%d\t%-10s: %5d %7s\n", dev->ifindex, dev->name, in_dev->mc_count, querier);
        for (mc_group_entry* im = in_dev->mc_list; im; im = im->next) {
            // Time left until the group's report, shown in hundredths of a second. A timer already
            // due but not yet run would give a negative value and is shown as zero.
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

// One line per source with the number of include and exclude filters naming it. Groups without
// source filters do not appear.
int mcfilter_seq_show(seq_file* seq, void*) {
    seq_puts(seq, "Idx Device        MCA        SRC    INC    EXC\n");
    rtnl_lock();
    net_device* dev;
    list_for_each_entry(dev, &init_net.dev_base_head, dev_list) {
        in_device* in_dev = __in_dev_get_rtnl(dev);
        if (!in_dev) continue;
        spin_lock_bh(&in_dev->mc_lock);
        for (mc_group_entry* im = in_dev->mc_list; im; im = im->next)
            for (mc_source_entry* psf = im->sources; psf; psf = psf->next)
                seq_printf(seq, "%3d %6.6s 0x%08x 0x%08x %6lu %6lu\n", dev->ifindex, dev->name, ntohl(im->multiaddr),
                           ntohl(psf->addr), psf->count[MCAST_INCLUDE], psf->count[MCAST_EXCLUDE]);
        spin_unlock_bh(&in_dev->mc_lock);
    }
    rtnl_unlock();
    return 0;
}

int mcfilter_seq_open(inode*, file* f) { return single_open_size(f, mcfilter_seq_show, nullptr, 16384); }

constexpr file_operations mcfilter_seq_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = mcfilter_seq_open,
    .release = single_release,
};

// Reports sent again at once when asked (after a failover moved the
// interface to other hardware, whose upstream switches have not heard them).
int igmp_netdev_event(notifier*, unsigned long event, void* ptr) {
    if (event != NETDEV_RESEND_IGMP) return NOTIFY_DONE;
    in_device* in_dev = __in_dev_get_rtnl(netdev_notifier_info_to_dev(ptr));
    if (!in_dev) return NOTIFY_DONE;
    // Memberships change only under RTNL, which the caller holds, so the
    // list stays as it is while the lock is dropped to send.
    for (mc_group_entry* im = in_dev->mc_list; im; im = im->next) {
        if (im->multiaddr == IGMP_ALL_HOSTS) continue;
        // igmp_report_group_unlock releases the lock, so it is taken anew for each group.
        spin_lock_bh(&in_dev->mc_lock);
        igmp_report_group_unlock(in_dev, im);
    }
    return NOTIFY_DONE;
}

constinit notifier igmp_notifier = {.notifier_call = igmp_netdev_event, .next = nullptr, .priority = 0};

const ip_proto_handler igmp_protocol = {
    .early_demux = nullptr,
    .handler = igmp_rcv,
    .err_handler = nullptr,
    .flags = INET_PROTO_NETNS_OK,
};

}  // namespace

// Each registration stands alone: a failure is logged and the rest goes on, so a missing proc
// entry does not stop the protocol.
void igmp_init() {
    if (inet_add_protocol(&igmp_protocol, IPPROTO_IGMP) < 0) pr_crit("IPv4: %s: Cannot add IGMP protocol\n", "inet_init");
    if (!proc_create("net/igmp", 0444, nullptr, &igmp_seq_fops)) pr_err("IPv4: /proc/net/igmp not created\n");
    if (!proc_create("net/mcfilter", 0444, nullptr, &mcfilter_seq_fops)) pr_err("IPv4: /proc/net/mcfilter not created\n");
    if (register_netdevice_notifier(&igmp_notifier)) pr_err("IPv4: IGMP device notifier not registered\n");
}
