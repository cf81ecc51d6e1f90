// The FIB front end: the namespace's tables, the standard lookup, address
// classification, route requests by message and by ioctl, the routes kept
// for every interface address, and the reaction to address and device
// events.
#include <asm/uaccess.h>
#include <net/arp.h>
#include <net/inet_device.h>
#include <net/ip_fib.h>
#include <ulvek/bug.h>
#include <net/route.h>
#include <net/ip.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <uapi/ulvek/in.h>
#include <uapi/ulvek/in_route.h>
#include <ulvek/cred.h>
#include <ulvek/errno.h>
#include <ulvek/netdevice.h>
#include <ulvek/printk.h>
#include <ulvek/rtnetlink.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "devinet_internal.h"
#include "fib_internal.h"

// Keeps a namespace's routing tables in a hash by id, creating a table when a route or address
// first needs it, and turns outside events into inserts, deletes and lookups on them. Netlink and
// ioctl requests are converted to a fib_config that goes to fib_table_insert or fib_table_delete;
// address changes build the same structure in fib_magic. Notifiers drive fib_add_ifaddr and
// fib_del_ifaddr, then flush the route cache so that old decisions are not reused. Lookups take no
// reference on what they find, so results hold only inside the RCU read section, while changes
// rely on RTNL. ip_fib_init has to run first, because it builds the hash that the rest indexes.
fib_table* fib_get_table(net* ns, u32 id) {
    if (!id) id = RT_TABLE_MAIN;
    hash_list_head* head = &ns->ipv4.fib_table_hash[id & (FIB_TABLE_HASHSZ - 1)];
    for (hash_list_link* n = rcu_dereference(head->first); n; n = rcu_dereference(n->next)) {
        fib_table* tb = hlist_entry(n, fib_table, tb_hlist);
        if (tb->tb_id == id) return tb;
    }
    return nullptr;
}

// Returns the existing table or makes one, with id 0 meaning main as in fib_get_table. The search
// and the later insert are separate steps, so callers must be serialised or two tables with one id
// could be linked.
fib_table* fib_new_table(net* ns, u32 id) {
    if (!id) id = RT_TABLE_MAIN;
    fib_table* tb = fib_get_table(ns, id);
    if (tb) return tb;
    tb = fib_trie_table(id);
    if (!tb) return nullptr;
    // The three standard tables also get direct pointers, which fib_lookup and the address
    // classification use without walking the hash.
    switch (id) {
    case RT_TABLE_LOCAL:
        ns->ipv4.fib_local = tb;
        break;
    case RT_TABLE_MAIN:
        ns->ipv4.fib_main = tb;
        break;
    case RT_TABLE_DEFAULT:
        ns->ipv4.fib_default = tb;
        break;
    default:
        break;
    }
    // Linked last, with the RCU variant, so that a concurrent reader of the chain meets only a
    // finished table. Masking the id picks the same bucket as fib_get_table and needs
    // FIB_TABLE_HASHSZ to be a power of two.
    hlist_add_head_rcu(&tb->tb_hlist, &ns->ipv4.fib_table_hash[id & (FIB_TABLE_HASHSZ - 1)]);
    return tb;
}

// Removes the dead routes from all tables of the namespace. The cached routes are dropped only if
// something was removed, so a caller that needs the cache emptied regardless must flush it itself,
// as fib_disable_ip does.
void fib_flush(net* ns) {
    int flushed = 0;
    for (int h = 0; h < FIB_TABLE_HASHSZ; h++) {
        for (hash_list_link* n = ns->ipv4.fib_table_hash[h].first; n; n = n->next)
            flushed += fib_table_flush(hlist_entry(n, fib_table, tb_hlist));
    }
    if (flushed) rt_cache_flush(ns);
}

// The caller must be in an RCU read section for as long as it uses res, since the lookup is made
// with FIB_LOOKUP_NOREF. With custom rules active, the rules decide which tables are asked.
int fib_lookup(net* ns, const ipv4_flow_key* flp, fib_lookup_result* res) {
    if (read_once(ns->ipv4.custom_rules_active)) return __fib_lookup(ns, flp, res);
    // The default rules unchanged: local, main, then default.
    fib_table* const order[] = {ns->ipv4.fib_local, ns->ipv4.fib_main, ns->ipv4.fib_default};
    for (fib_table* tb : order) {
        // A missing table is skipped, and a nonzero result from one table just moves on to the
        // next. The first match wins, so an address in the local table hides a route for it in
        // main.
        if (tb && !fib_table_lookup(tb, flp, res, FIB_LOOKUP_NOREF)) return 0;
    }
    return -ENETUNREACH;
}

namespace {

// Classifies an address by its bits first, then by the local table. The answer stays RTN_UNICAST
// when the table has no match, or when dev is given and the match belongs to another device: an
// address of eth1 asked about with eth0 is unicast.
unsigned __inet_dev_addr_type(net* ns, const net_device* dev, u32 addr) {
    u32 haddr = __builtin_bswap32(addr);
    if ((haddr >> 24) == 0 || haddr == 0xFFFFFFFF) return RTN_BROADCAST;
    if ((haddr & 0xF0000000) == 0xE0000000) return RTN_MULTICAST;
    fib_table* local = ns->ipv4.fib_local;
    if (!local) return RTN_BROADCAST;
    unsigned ret = RTN_UNICAST;
    ipv4_flow_key fl = {};
    fl.daddr = addr;
    fib_lookup_result res;
    rcu_read_lock();
    if (!fib_table_lookup(local, &fl, &res, FIB_LOOKUP_NOREF)) {
        // The next hop is read before rcu_read_unlock because no reference was taken on it.
        if (!dev || dev == fib_res_nh(res)->nh_dev) ret = res.type;
    }
    rcu_read_unlock();
    return ret;
}

}  // namespace

// The local address to answer a received packet from.
u32 fib_compute_spec_dst(skbuff* skb) {
    net_device* dev = skb->dev;
    rtable* rt = skb_rtable(skb);
    const iphdr* iph = ip_hdr(skb);
    // A packet that was sent to one of our own unicast addresses is answered from that same
    // address. Broadcast and multicast destinations cannot serve as a source, so they go on to the
    // search below.
    if (rt && !(rt->rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST)) && (rt->rt_flags & RTCF_LOCAL)) return iph->daddr;
    in_device* in_dev = __in_dev_get_rcu(dev);
    BUG_ON(!in_dev);
    net* ns = dev_net(dev);
    int scope = RT_SCOPE_UNIVERSE;
    if (!ipv4_is_zeronet(iph->saddr)) {
        ipv4_flow_key fl = {};
        // Looks up the way back to the sender; the preferred source of that route is the address
        // to answer from.
        fl.daddr = iph->saddr;
        fl.iif = 1;
        fl.tos = iph->tos & IPTOS_TOS_MASK;
        fl.scope = scope;
        // The packet's mark takes part only if the device asks for it, so that marks used for
        // other purposes do not change the reverse route.
        fl.mark = ipv4_devconf_any(in_dev, IPV4_DEVCONF_SRC_VMARK) ? skb->fwmark : 0;
        fib_lookup_result res;
        if (!fib_lookup(ns, &fl, &res)) return fib_res_prefsrc(ns, res);
    } else {
        // A sender without an address yet, such as a host asking for one by broadcast, cannot be
        // looked up. Link scope then lets inet_select_addr consider addresses that are valid only
        // on this link.
        scope = RT_SCOPE_LINK;
    }
    return inet_select_addr(dev, iph->saddr, scope);
}

// Reverse-path check of a received packet's source: negative to drop it
// as a martian, 1 when the sender is directly reachable on this device.
int fib_validate_source(skbuff* skb, u32 src, u32 dst, u8 tos, int oif, net_device* dev, in_device* idev) {
    // r is the filter mode: 0 is off, 1 is strict and other values are loose. Packets that carry a
    // security path skip the filter.
    int r = skb->secpath ? 0 : ipv4_devconf_max(idev, IPV4_DEVCONF_RP_FILTER);
    bool accept_local = ipv4_devconf_any(idev, IPV4_DEVCONF_ACCEPT_LOCAL);
    bool send_redirects = ipv4_devconf_any(idev, IPV4_DEVCONF_SEND_REDIRECTS);
    // With no filter and local sources accepted, the lookup matters only for the redirect hint.
    // That hint is of use only if the packet would leave by the device it came in on and redirects
    // are enabled.
    if (!r && accept_local && (oif != dev->ifindex || !send_redirects)) return 0;
    net* ns = dev_net(dev);
    ipv4_flow_key fl = {};
    // Source and destination are swapped, because the question is how a packet back to the sender
    // would travel.
    fl.daddr = src;
    fl.saddr = dst;
    fl.tos = tos;
    fl.scope = RT_SCOPE_UNIVERSE;
    fl.iif = oif ? oif : 1;
    fl.mark = ipv4_devconf_any(idev, IPV4_DEVCONF_SRC_VMARK) ? skb->fwmark : 0;
    fib_lookup_result res;
    if (fib_lookup(ns, &fl, &res)) return r ? -EXDEV : 0;
    // The sender must be a unicast host. A source that is one of our own addresses passes only
    // with accept_local; broadcast and other route types are refused in any filter mode.
    if (res.type != RTN_UNICAST && !(res.type == RTN_LOCAL && accept_local)) return -EINVAL;
    if (!r && (oif != dev->ifindex || !send_redirects)) return 0;
    // The reverse route uses the arrival device, so the path is symmetric. A next hop scope of at
    // least RT_SCOPE_HOST marks a destination on the link itself, with no gateway between, and
    // gives 1.
    if (fib_res_nh(res)->nh_dev == dev) return fib_res_nh(res)->nh_scope >= RT_SCOPE_HOST ? 1 : 0;
    if (!idev->ifa_list) return r ? -EXDEV : 0;
    if (r == 1) return -EXDEV;
    // In loose mode a second lookup, bound to the arrival device, only finds out whether the
    // sender is on this link. If it fails the packet is still accepted, with 0.
    fl.oif = dev->ifindex;
    int ret = 0;
    if (!fib_lookup(ns, &fl, &res) && res.type == RTN_UNICAST) ret = fib_res_nh(res)->nh_scope >= RT_SCOPE_HOST;
    return ret;
}

unsigned inet_addr_type(net* ns, u32 addr) { return __inet_dev_addr_type(ns, nullptr, addr); }
unsigned inet_dev_addr_type(net* ns, const net_device* dev, u32 addr) { return __inet_dev_addr_type(ns, dev, addr); }

// ---- Route requests ----

extern const nla_policy rtm_ipv4_policy[RTA_MAX + 1] = {
    [RTA_UNSPEC] = {},
    [RTA_DST] = {NLA_U32, 0},
    [RTA_SRC] = {NLA_U32, 0},
    [RTA_IIF] = {NLA_U32, 0},
    [RTA_OIF] = {NLA_U32, 0},
    [RTA_GATEWAY] = {NLA_U32, 0},
    [RTA_PRIORITY] = {NLA_U32, 0},
    [RTA_PREFSRC] = {NLA_U32, 0},
    [RTA_METRICS] = {NLA_NESTED, 0},
    [RTA_MULTIPATH] = {NLA_UNSPEC, 8},
    [RTA_PROTOINFO] = {},
    [RTA_FLOW] = {NLA_U32, 0},
    [RTA_CACHEINFO] = {},
    [RTA_SESSION] = {},
    [RTA_MP_ALGO] = {},
    [RTA_TABLE] = {NLA_U32, 0},
    [RTA_MARK] = {},
    [RTA_MFC_STATS] = {},
};

namespace {

// Fills cfg from a netlink message. The metrics and multipath pointers lead into the message
// itself, so cfg must not outlive nlh and fc_mx must not be freed here, unlike the one built for
// the ioctl.
int rtm_to_fib_config(net* ns, skbuff* skb, nlmsghdr* nlh, fib_config* cfg) {
    nlattr* tb[RTA_MAX + 1];
    int err = nlmsg_parse(nlh, sizeof(rtmsg), tb, RTA_MAX, rtm_ipv4_policy);
    if (err < 0) return err;
    memset(cfg, 0, sizeof(*cfg));
    auto* rtm = static_cast<rtmsg*>(nlmsg_data(nlh));
    cfg->fc_dst_len = rtm->rtm_dst_len;
    cfg->fc_tos = rtm->rtm_tos;
    cfg->fc_table = rtm->rtm_table;
    cfg->fc_protocol = rtm->rtm_protocol;
    cfg->fc_scope = rtm->rtm_scope;
    cfg->fc_type = rtm->rtm_type;
    cfg->fc_flags = rtm->rtm_flags;
    cfg->fc_nlflags = nlh->nlmsg_flags;
    cfg->fc_portid = NETLINK_CB(skb)->portid;
    cfg->fc_nlh = nlh;
    cfg->fc_nlnet = ns;
    // The type comes straight from the sender, so it is bounded before the table code can use it.
    if (cfg->fc_type > RTN_MAX) return -EINVAL;
    if (tb[RTA_DST]) cfg->fc_dst = nla_get_u32(tb[RTA_DST]);
    if (tb[RTA_OIF]) cfg->fc_oif = static_cast<int>(nla_get_u32(tb[RTA_OIF]));
    if (tb[RTA_GATEWAY]) cfg->fc_gw = nla_get_u32(tb[RTA_GATEWAY]);
    if (tb[RTA_PRIORITY]) cfg->fc_priority = nla_get_u32(tb[RTA_PRIORITY]);
    if (tb[RTA_PREFSRC]) cfg->fc_prefsrc = nla_get_u32(tb[RTA_PREFSRC]);
    if (tb[RTA_METRICS]) {
        cfg->fc_mx = static_cast<nlattr*>(nla_data(tb[RTA_METRICS]));
        cfg->fc_mx_len = nla_len(tb[RTA_METRICS]);
    }
    if (tb[RTA_MULTIPATH]) {
        cfg->fc_mp = static_cast<nlattr*>(nla_data(tb[RTA_MULTIPATH]));
        cfg->fc_mp_len = nla_len(tb[RTA_MULTIPATH]);
    }
    if (tb[RTA_FLOW]) cfg->fc_flow = nla_get_u32(tb[RTA_FLOW]);
    // Comes after the header's table field because it overrides it. The header field has 8 bits,
    // so table 1000 can be named only by this attribute.
    if (tb[RTA_TABLE]) cfg->fc_table = nla_get_u32(tb[RTA_TABLE]);
    return 0;
}

// Uses fib_get_table rather than fib_new_table: deleting from a table that does not exist is
// -ESRCH and should not create it.
int inet_rtm_delroute(skbuff* skb, nlmsghdr* nlh) {
    net* ns = sock_net_of_skb(skb);
    fib_config cfg;
    int err = rtm_to_fib_config(ns, skb, nlh, &cfg);
    if (err < 0) return err;
    fib_table* tb = fib_get_table(ns, cfg.fc_table);
    if (!tb) return -ESRCH;
    return fib_table_delete(tb, &cfg);
}

// The table is created on demand, so adding the first route to an unused id is enough to bring
// that table into being.
int inet_rtm_newroute(skbuff* skb, nlmsghdr* nlh) {
    net* ns = sock_net_of_skb(skb);
    fib_config cfg;
    int err = rtm_to_fib_config(ns, skb, nlh, &cfg);
    if (err < 0) return err;
    fib_table* tb = fib_new_table(ns, cfg.fc_table);
    if (!tb) return -ENOBUFS;
    return fib_table_insert(tb, &cfg);
}

// Writes as many routes as fit into skb and is called again until done. The position is kept in
// cb->args: the hash chain in 0, the table's place in that chain in 1, and the table's own cursor
// in the rest.
int inet_dump_fib(skbuff* skb, netlink_callback* cb) {
    net* ns = sock_net_of_skb(skb);
    // A request for cached routes gets nothing from here, since the tables hold only configured
    // ones.
    if (nlmsg_len(cb->nlh) >= static_cast<int>(sizeof(rtmsg)) &&
        (static_cast<rtmsg*>(nlmsg_data(cb->nlh))->rtm_flags & RTM_F_CLONED))
        return static_cast<int>(skb->len);
    long s_h = cb->args[0], s_e = cb->args[1];
    long h, e = 0;
    rcu_read_lock();
    // s_e applies only to the chain where the last call stopped, so it is cleared on moving to the
    // next.
    for (h = s_h; h < FIB_TABLE_HASHSZ; h++, s_e = 0) {
        e = 0;
        for (hash_list_link* n = rcu_dereference(ns->ipv4.fib_table_hash[h].first); n;
             n = rcu_dereference(n->next), e++) {
            fib_table* tb = hlist_entry(n, fib_table, tb_hlist);
            if (e < s_e) continue;
            // The inner cursor belongs to the table the last call stopped in. Resuming at chain 3,
            // table 1 skips table 0, continues table 1 with its cursor kept, and clears the cursor
            // for table 2 and for the chains after 3.
            if (e > s_e || h > s_h) memset(&cb->args[2], 0, sizeof(cb->args) - 2 * sizeof(cb->args[0]));
            if (fib_table_dump(tb, skb, cb) < 0) goto out;
        }
    }
out:
    rcu_read_unlock();
    // After a full buffer, h and e name the table to resume. After a complete walk, h is
    // FIB_TABLE_HASHSZ and the next call finds nothing left.
    cb->args[1] = e;
    cb->args[0] = h;
    return static_cast<int>(skb->len);
}


// Converts the old ioctl form of a route. It must run under RTNL, because it looks up devices and
// walks an address list without taking references. fc_table stays 0, which the table functions
// read as main.
int rtentry_to_fib_config(net* ns, unsigned cmd, rtentry* rt, fib_config* cfg) {
    memset(cfg, 0, sizeof(*cfg));
    cfg->fc_nlnet = ns;
    if (rt->rt_dst.sin_family != AF_INET) return -EAFNOSUPPORT;
    u32 addr = rt->rt_dst.sin_addr.s_addr;
    int plen = 32;
    if (!(rt->rt_flags & RTF_HOST)) {
        u32 mask = rt->rt_genmask.sin_addr.s_addr;
        // A mask with its family left at 0 is accepted only if the mask is 0 as well, which gives
        // prefix length 0, a default route.
        if (rt->rt_genmask.sin_family != AF_INET) {
            if (mask || rt->rt_genmask.sin_family) return -EAFNOSUPPORT;
        }
        if (bad_mask(mask, addr)) return -EINVAL;
        plen = inet_mask_len(mask);
    }
    cfg->fc_dst_len = static_cast<u8>(plen);
    cfg->fc_dst = addr;
    if (cmd != SIOCDELRT) {
        cfg->fc_nlflags = NLM_F_CREATE;
        cfg->fc_protocol = RTPROT_BOOT;
    }
    // The ioctl's metric is one higher than the stored priority, so that 0 can mean not given: 1
    // becomes priority 0 and 5 becomes 4.
    if (rt->rt_metric) cfg->fc_priority = static_cast<u32>(rt->rt_metric - 1);
    // A reject route needs neither device nor gateway, so the rest of the request is not looked
    // at.
    if (rt->rt_flags & RTF_REJECT) {
        cfg->fc_scope = RT_SCOPE_HOST;
        cfg->fc_type = RTN_UNREACHABLE;
        return 0;
    }
    // RT_SCOPE_NOWHERE stands for not yet decided. An add replaces it further down, while a delete
    // may return with it still in place.
    cfg->fc_scope = RT_SCOPE_NOWHERE;
    cfg->fc_type = RTN_UNICAST;
    if (rt->rt_dev) {
        char devname[IFNAMSIZ];
        // rt_dev is a user-space pointer, so the name is copied in. One byte is held back for the
        // terminator, as the user's string may have none.
        if (copy_from_user(devname, reinterpret_cast<void*>(static_cast<uintptr_t>(rt->rt_dev)), IFNAMSIZ - 1))
            return -EFAULT;
        devname[IFNAMSIZ - 1] = 0;
        // A name such as eth0:1 is an address label. It is cut to eth0 to find the device, then
        // restored to find the address with that label, which becomes the route's preferred
        // source.
        char* colon = strchr(devname, ':');
        if (colon) *colon = 0;
        net_device* dev = __dev_get_by_name(ns, devname);
        if (!dev) return -ENODEV;
        cfg->fc_oif = dev->ifindex;
        if (colon) {
            *colon = ':';
            in_device* in_dev = __in_dev_get_rtnl(dev);
            if (!in_dev) return -ENODEV;
            ifaddr* ifa = in_dev->ifa_list;
            for (; ifa; ifa = ifa->ifa_next)
                if (!strcmp(ifa->ifa_label, devname)) break;
            if (!ifa) return -ENODEV;
            cfg->fc_prefsrc = ifa->ifa_local;
        }
    }
    addr = rt->rt_gateway.sin_addr.s_addr;
    if (rt->rt_gateway.sin_family == AF_INET && addr) {
        cfg->fc_gw = addr;
        // A gateway that is a plain unicast address leads beyond the link, so the route gets
        // universe scope. If the address is one of our own or a broadcast, the scope stays
        // undecided and becomes link scope below.
        if ((rt->rt_flags & RTF_GATEWAY) && inet_addr_type(ns, addr) == RTN_UNICAST) cfg->fc_scope = RT_SCOPE_UNIVERSE;
    }
    if (cmd == SIOCDELRT) return 0;
    if ((rt->rt_flags & RTF_GATEWAY) && !cfg->fc_gw) return -EINVAL;
    if (cfg->fc_scope == RT_SCOPE_NOWHERE) cfg->fc_scope = RT_SCOPE_LINK;
    if (rt->rt_flags & (RTF_MTU | RTF_WINDOW | RTF_IRTT)) {
        // Sized for all three metrics: with a 4-byte attribute header, each takes 8 bytes, 24 in
        // total. fc_mx_len counts only those written. The caller frees the buffer.
        auto* mx = static_cast<u8*>(kzalloc(3 * NLA_HDRLEN + 3 * 4, GFP_KERNEL));
        if (!mx) return -ENOMEM;
        int len = 0;
        auto put = [&](int type, u32 v) {
            auto* a = reinterpret_cast<nlattr*>(mx + len);
            a->attr_type = static_cast<u16>(type);
            a->attr_len = NLA_HDRLEN + 4;
            memcpy(mx + len + NLA_HDRLEN, &v, 4);
            len += NLA_HDRLEN + 4;
        };
        // The MTU is turned into the segment size to advertise, less 40 bytes for the IPv4 and TCP
        // headers: 1500 gives 1460.
        if (rt->rt_flags & RTF_MTU) put(RTAX_ADVMSS, rt->rt_mtu - 40);
        if (rt->rt_flags & RTF_WINDOW) put(RTAX_WINDOW, rt->rt_window);
        // The metric holds the round-trip time scaled by eight, so 100 is stored as 800.
        if (rt->rt_flags & RTF_IRTT) put(RTAX_RTT, static_cast<u32>(rt->rt_irtt) << 3);
        cfg->fc_mx = reinterpret_cast<nlattr*>(mx);
        cfg->fc_mx_len = len;
    }
    return 0;
}

}  // namespace

// The command, the capability and the copy of the request are dealt with before RTNL is taken, so
// a refused caller does not hold up other configuration work.
int ip_rt_ioctl(net* ns, unsigned cmd, void* arg) {
    if (cmd != SIOCADDRT && cmd != SIOCDELRT) return -EINVAL;
    if (!capable(CAP_NET_ADMIN)) return -EPERM;
    rtentry rt;
    if (copy_from_user(&rt, arg, sizeof(rt))) return -EFAULT;
    fib_config cfg;
    rtnl_lock();
    int err = rtentry_to_fib_config(ns, cmd, &rt, &cfg);
    if (err == 0) {
        if (cmd == SIOCDELRT) {
            fib_table* tb = fib_get_table(ns, cfg.fc_table);
            err = tb ? fib_table_delete(tb, &cfg) : -ESRCH;
        } else {
            fib_table* tb = fib_new_table(ns, cfg.fc_table);
            err = tb ? fib_table_insert(tb, &cfg) : -ENOBUFS;
        }
        // Frees the metrics buffer after the table call has used it. A failed conversion leaves no
        // buffer behind, because the allocation is the last step that can fail; after a delete
        // fc_mx is null, which kfree accepts.
        kfree(cfg.fc_mx);
    }
    rtnl_unlock();
    return err;
}

// ---- The routes of addresses ----

namespace {

unsigned long fib_add_route_failures;  // guards: RTNL

// Adds or deletes a route the system keeps for an address. A failure to
// add one (memory) leaves the address without that route: it is logged
// and counted rather than passed over in silence.
void fib_magic(int cmd, u8 type, u32 dst, int dst_len, ifaddr* ifa) {
    net* ns = dev_net(ifa->ifa_dev->dev);
    fib_config cfg = {};
    cfg.fc_protocol = RTPROT_KERNEL;
    cfg.fc_type = type;
    cfg.fc_dst = dst;
    cfg.fc_dst_len = static_cast<u8>(dst_len);
    cfg.fc_prefsrc = ifa->ifa_local;
    cfg.fc_oif = ifa->ifa_dev->dev->ifindex;
    cfg.fc_nlflags = NLM_F_CREATE | NLM_F_APPEND;
    cfg.fc_nlnet = ns;
    // Subnet routes go to main, where an administrator sees and may change them; local and
    // broadcast routes go to the local table, which is searched first.
    fib_table* tb = type == RTN_UNICAST ? fib_new_table(ns, RT_TABLE_MAIN) : fib_new_table(ns, RT_TABLE_LOCAL);
    if (!tb) {
        if (cmd == RTM_NEWROUTE) {
            fib_add_route_failures++;
            pr_warn("IPv4: %s: no table for the route of %pI4\n", ifa->ifa_label, &ifa->ifa_local);
        }
        return;
    }
    cfg.fc_table = tb->tb_id;
    // A local address is valid only inside this host; subnets and broadcasts are reached directly
    // on the link.
    cfg.fc_scope = type != RTN_LOCAL ? RT_SCOPE_LINK : RT_SCOPE_HOST;
    if (cmd == RTM_NEWROUTE) {
        int err = fib_table_insert(tb, &cfg);
        // Only memory failures count. An error such as -EEXIST is normal here, since addresses can
        // share a broadcast route and a device coming up adds its routes again.
        if (err == -ENOBUFS || err == -ENOMEM) {
            fib_add_route_failures++;
            pr_warn("IPv4: %s: route %pI4/%d of %pI4 not added (%d)\n", ifa->ifa_label, &dst, dst_len,
                    &ifa->ifa_local, err);
        }
    } else {
        int err = fib_table_delete(tb, &cfg);
        (void)err;  // gone already: nothing to do
    }
}

}  // namespace

// The total covers all namespaces and is not reset.
unsigned long fib_route_add_failures() { return fib_add_route_failures; }

void fib_add_ifaddr(ifaddr* ifa) {
    in_device* in_dev = ifa->ifa_dev;
    net_device* dev = in_dev->dev;
    ifaddr* prim = ifa;
    u32 mask = ifa->ifa_mask;
    u32 addr = ifa->ifa_local;
    u32 prefix = ifa->ifa_address & mask;
    if (ifa->ifa_flags & IFA_F_SECONDARY) {
        prim = inet_ifa_byprefix(in_dev, prefix, mask);
        if (!prim) {
            pr_warn("%s: bug: prim == NULL\n", __func__);
            return;
        }
    }
    fib_magic(RTM_NEWROUTE, RTN_LOCAL, addr, 32, prim);
    // On a device that is down only the local route is made. fib_netdev_event calls this again for
    // each address when the device comes up.
    if (!(dev->flags & IFF_UP)) return;
    if (ifa->ifa_broadcast && ifa->ifa_broadcast != 0xFFFFFFFF)
        fib_magic(RTM_NEWROUTE, RTN_BROADCAST, ifa->ifa_broadcast, 32, prim);
    if (!ipv4_is_zeronet(prefix) && !(ifa->ifa_flags & IFA_F_SECONDARY) && (prefix != addr || ifa->ifa_prefixlen < 32)) {
        fib_magic(RTM_NEWROUTE, dev->flags & IFF_LOOPBACK ? RTN_LOCAL : RTN_UNICAST, prefix, ifa->ifa_prefixlen, prim);
        // A /31 or /32 has no spare addresses for network and broadcast, so these two routes are
        // left out.
        if (ifa->ifa_prefixlen < 31) {
            fib_magic(RTM_NEWROUTE, RTN_BROADCAST, prefix, 32, prim);
            fib_magic(RTM_NEWROUTE, RTN_BROADCAST, prefix | ~mask, 32, prim);
        }
    }
}

// Undoes fib_add_ifaddr, but keeps routes that another address on the device still needs. The
// subnet route goes first, then the list is scanned to set the ok bits, and then the routes whose
// bit is missing are deleted. iprim is the primary that takes over in a promotion, or null.
void fib_del_ifaddr(ifaddr* ifa, ifaddr* iprim) {
    in_device* in_dev = ifa->ifa_dev;
    net_device* dev = in_dev->dev;
    ifaddr* prim = ifa;
    u32 brd = ifa->ifa_address | ~ifa->ifa_mask;
    u32 any = ifa->ifa_address & ifa->ifa_mask;
    // Each bit means that a route is still needed: the address itself, its configured broadcast,
    // the all-zeros subnet address and the all-ones one.
    constexpr unsigned LOCAL_OK = 1, BRD_OK = 2, BRD0_OK = 4, BRD1_OK = 8;
    unsigned ok = 0;
    int subnet = 0;
    int same_prefsrc = 0;
    bool gone = true;

    if (ifa->ifa_flags & IFA_F_SECONDARY) {
        prim = inet_ifa_byprefix(in_dev, any, ifa->ifa_mask);
        if (!prim) {
            pr_warn("%s: bug: prim == NULL\n", __func__);
            return;
        }
        if (iprim && iprim != prim) {
            pr_warn("%s: bug: iprim != prim\n", __func__);
            return;
        }
    } else if (!ipv4_is_zeronet(any) && (any != ifa->ifa_local || ifa->ifa_prefixlen < 32)) {
        fib_magic(RTM_DELROUTE, dev->flags & IFF_LOOPBACK ? RTN_LOCAL : RTN_UNICAST, any, ifa->ifa_prefixlen, prim);
        // Remembers that this address owned the subnet, so the two derived broadcasts are
        // candidates for removal as well.
        subnet = 1;
    }

    // What other addresses still need.
    ifaddr* ifa1;
    for (ifa1 = in_dev->ifa_list; ifa1; ifa1 = ifa1->ifa_next) {
        if (ifa1 == ifa) {
            // A promotion: this record stays listed, its address lives on.
            gone = false;
            continue;
        }
        // Addresses of the promoted primary's subnet are handled by it.
        if (iprim && ifa1->ifa_mask == iprim->ifa_mask && inet_ifa_match(ifa1->ifa_address, iprim)) continue;
        if (ifa1->ifa_flags & IFA_F_SECONDARY) {
            if (ifa1->ifa_mask == prim->ifa_mask && inet_ifa_match(ifa1->ifa_address, prim)) {
                // A secondary of the same subnet: prim is its primary.
            } else {
                // A secondary of another subnet matters only if its primary has the same local
                // address as prim, as both then share the preferred source. The flag avoids the
                // search until such a primary has been met, so primaries need to come before these
                // secondaries in the list.
                if (!same_prefsrc) continue;
                ifaddr* p1 = inet_ifa_byprefix(in_dev, ifa1->ifa_address & ifa1->ifa_mask, ifa1->ifa_mask);
                if (!p1 || p1->ifa_local != prim->ifa_local) continue;
            }
        } else {
            if (prim->ifa_local != ifa1->ifa_local) continue;
            same_prefsrc = 1;
        }
        if (ifa->ifa_local == ifa1->ifa_local) ok |= LOCAL_OK;
        if (ifa->ifa_broadcast == ifa1->ifa_broadcast) ok |= BRD_OK;
        if (brd == ifa1->ifa_broadcast) ok |= BRD1_OK;
        if (any == ifa1->ifa_broadcast) ok |= BRD0_OK;
        // These are the conditions under which fib_add_ifaddr makes the derived broadcasts for a
        // primary, so the bits match routes ifa1 really has.
        if (!(ifa1->ifa_flags & IFA_F_SECONDARY) && ifa1->ifa_prefixlen < 31 &&
            !ipv4_is_zeronet(ifa1->ifa_address & ifa1->ifa_mask)) {
            u32 brd1 = ifa1->ifa_address | ~ifa1->ifa_mask;
            u32 any1 = ifa1->ifa_address & ifa1->ifa_mask;
            if (ifa->ifa_broadcast == brd1 || ifa->ifa_broadcast == any1) ok |= BRD_OK;
            if (brd == brd1 || brd == any1) ok |= BRD1_OK;
            if (any == brd1 || any == any1) ok |= BRD0_OK;
        }
    }

    if (!(ok & BRD_OK)) fib_magic(RTM_DELROUTE, RTN_BROADCAST, ifa->ifa_broadcast, 32, prim);
    if (subnet && ifa->ifa_prefixlen < 31) {
        if (!(ok & BRD1_OK)) fib_magic(RTM_DELROUTE, RTN_BROADCAST, brd, 32, prim);
        if (!(ok & BRD0_OK)) fib_magic(RTM_DELROUTE, RTN_BROADCAST, any, 32, prim);
    }
    if (!(ok & LOCAL_OK)) {
        fib_magic(RTM_DELROUTE, RTN_LOCAL, ifa->ifa_local, 32, prim);
        // Routes that chose this address as source die with it.
        if (gone && inet_addr_type(dev_net(dev), ifa->ifa_local) != RTN_LOCAL) {
            if (fib_sync_down_addr(dev_net(dev), ifa->ifa_local)) fib_flush(dev_net(dev));
        }
    }
}

namespace {

// Takes IP routing off a device. Here force is 0 when it goes down, 1 when its last address is
// gone and 2 when it is unregistered. The cache is flushed even if no route was dead, as cached
// entries may still point at the device.
void fib_disable_ip(net_device* dev, int force) {
    if (fib_sync_down_dev(dev, force)) fib_flush(dev_net(dev));
    rt_cache_flush(dev_net(dev));
    arp_ifdown(dev);
}

int fib_inetaddr_event(notifier*, unsigned long event, void* ptr) {
    auto* ifa = static_cast<ifaddr*>(ptr);
    net_device* dev = ifa->ifa_dev->dev;
    net* ns = dev_net(dev);
    switch (event) {
    case NETDEV_UP:
        fib_add_ifaddr(ifa);
        // The generation is raised after the routes have changed, so that anything revalidated
        // against the new number sees the new tables.
        atomic_inc(&ns->ipv4.dev_addr_genid);
        rt_cache_flush(ns);
        break;
    case NETDEV_DOWN:
        fib_del_ifaddr(ifa, nullptr);
        atomic_inc(&ns->ipv4.dev_addr_genid);
        // The address is expected to be off the list by now, so an empty list means it was the
        // last one. fib_disable_ip flushes the cache itself, hence the else.
        if (!ifa->ifa_dev->ifa_list)
            fib_disable_ip(dev, 1);
        else
            rt_cache_flush(ns);
        break;
    default:
        break;
    }
    return NOTIFY_DONE;
}

int fib_netdev_event(notifier*, unsigned long event, void* ptr) {
    net_device* dev = netdev_notifier_info_to_dev(ptr);
    in_device* in_dev = __in_dev_get_rtnl(dev);
    net* ns = dev_net(dev);
    // Handled before the in_dev test, because cleanup is needed even if the device no longer has
    // IPv4 state.
    if (event == NETDEV_UNREGISTER) {
        fib_disable_ip(dev, 2);
        rt_flush_dev(dev);
        return NOTIFY_DONE;
    }
    if (!in_dev) return NOTIFY_DONE;
    switch (event) {
    case NETDEV_UP:
        // Addresses stay listed while a device is down, so their routes can be rebuilt from the
        // list.
        for (ifaddr* ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next) fib_add_ifaddr(ifa);
        atomic_inc(&ns->ipv4.dev_addr_genid);
        rt_cache_flush(ns);
        break;
    case NETDEV_DOWN:
        fib_disable_ip(dev, 0);
        break;
    case NETDEV_CHANGEMTU:
    case NETDEV_CHANGE:
        // Cached routes may carry values derived from the old MTU or link state; the tables
        // themselves do not change.
        rt_cache_flush(ns);
        break;
    default:
        break;
    }
    return NOTIFY_DONE;
}

constinit notifier fib_inetaddr_notifier = {.notifier_call = fib_inetaddr_event, .next = nullptr, .priority = 0};
constinit notifier fib_netdev_notifier = {.notifier_call = fib_netdev_event, .next = nullptr, .priority = 0};

// A lookup request of the FIB-lookup netlink unit, answered in place.
struct fib_result_nl {
    u32 fl_addr;
    u32 fl_mark;
    u8 fl_tos;
    u8 fl_scope;
    // The table to ask, with 0 meaning main. Being 8 bits wide, it cannot name a table above 255.
    u8 tb_id_in;
    // From here on the fields are answers. When the lookup fails, those after this one keep the
    // bytes the sender put in them.
    u8 tb_id;
    u8 prefixlen;
    u8 nh_sel;
    u8 type;
    u8 scope;
    s32 err;
};
// Two 32-bit fields, eight bytes and the error give 4 + 4 + 8 + 4 = 20 with no padding. User
// programs exchange this layout as raw bytes, so it must not change.
static_assert(sizeof(fib_result_nl) == 20);

// Asks one table directly, without the rules or the table order of fib_lookup. err stays -ENOENT
// if the table does not exist.
void nl_fib_lookup(net* ns, fib_result_nl* frn) {
    frn->err = -ENOENT;
    rcu_read_lock();
    fib_table* tb = fib_get_table(ns, frn->tb_id_in);
    if (tb) {
        ipv4_flow_key fl = {};
        fl.daddr = frn->fl_addr;
        fl.mark = frn->fl_mark;
        fl.tos = frn->fl_tos;
        fl.scope = frn->fl_scope;
        frn->tb_id = static_cast<u8>(tb->tb_id);
        fib_lookup_result res;
        local_bh_disable();
        frn->err = fib_table_lookup(tb, &fl, &res, FIB_LOOKUP_NOREF);
        if (!frn->err) {
            // Copied out by value while the read section is still held.
            frn->prefixlen = res.prefixlen;
            frn->nh_sel = res.nh_sel;
            frn->type = res.type;
            frn->scope = res.scope;
        }
        local_bh_enable();
    }
    rcu_read_unlock();
}

void nl_fib_input(skbuff* skb) {
    net* ns = &init_net;
    const nlmsghdr* nlh = nlmsg_hdr(skb);
    // The order matters: nlmsg_len may be read only once the buffer is known to hold a header. It
    // is then checked against the real length and against the space the request structure needs.
    if (skb->len < NLMSG_HDRLEN || skb->len < nlh->nlmsg_len ||
        nlh->nlmsg_len < NLMSG_HDRLEN + sizeof(fib_result_nl))
        return;
    // The answer is the request with its answer fields filled, in a buffer
    // of its own (the request's may be shared with taps).
    skbuff* reply = nlmsg_new(nlh->nlmsg_len - NLMSG_HDRLEN, GFP_KERNEL);
    if (!reply) return;
    memcpy(skb_put(reply, nlh->nlmsg_len), nlh, nlh->nlmsg_len);
    auto* frn = static_cast<fib_result_nl*>(nlmsg_data(nlmsg_hdr(reply)));
    nl_fib_lookup(ns, frn);
    u32 portid = NETLINK_CB(skb)->portid;
    // Port 0 names the kernel as the sender.
    NETLINK_CB(reply)->portid = 0;
    NETLINK_CB(reply)->dst_group = 0;
    // The reply is handed over here whether or not it can be delivered, so it is not freed
    // afterwards. MSG_DONTWAIT keeps a full receiver from blocking this path.
    netlink_unicast(ns->ipv4.fibnl, reply, portid, MSG_DONTWAIT);
}

int fib_net_init(net* ns) {
    // The hash comes first because fib_new_table can link a table only once it exists. Zeroed
    // memory makes each chain an empty list.
    ns->ipv4.fib_table_hash = static_cast<hash_list_head*>(kzalloc(FIB_TABLE_HASHSZ * sizeof(hash_list_head), GFP_KERNEL));
    if (!ns->ipv4.fib_table_hash) return -ENOMEM;
    int err = fib4_rules_init(ns);
    if (err) {
        kfree(ns->ipv4.fib_table_hash);
        ns->ipv4.fib_table_hash = nullptr;
        return err;
    }
    netlink_unit_config cfg = {.groups = 0, .flags = 0, .input = nl_fib_input, .cb_mutex = nullptr, .bind = nullptr,
                               .unbind = nullptr};
    ns->ipv4.fibnl = netlink_kernel_create(ns, NETLINK_FIB_LOOKUP, &cfg);
    if (!ns->ipv4.fibnl) return -EAFNOSUPPORT;
    err = fib_proc_init(ns);
    if (err) {
        netlink_kernel_release(ns->ipv4.fibnl);
        ns->ipv4.fibnl = nullptr;
    }
    return err;
}

}  // namespace

// fib_trie_init precedes anything that could create a table, and the notifiers come last so that
// events find the tables ready. Failures are logged and startup goes on.
void ip_fib_init() {
    fib_trie_init();
    rtnl_register(AF_INET, RTM_NEWROUTE, inet_rtm_newroute, nullptr, nullptr);
    rtnl_register(AF_INET, RTM_DELROUTE, inet_rtm_delroute, nullptr, nullptr);
    // Only the dump handler is registered here for reading routes.
    rtnl_register(AF_INET, RTM_GETROUTE, nullptr, inet_dump_fib, nullptr);
    if (fib_net_init(&init_net)) pr_err("IPv4: the routing tables could not be made\n");
    if (register_netdevice_notifier(&fib_netdev_notifier)) pr_err("IPv4: FIB device notifier not registered\n");
    if (register_inetaddr_notifier(&fib_inetaddr_notifier)) pr_err("IPv4: FIB address notifier not registered\n");
}
