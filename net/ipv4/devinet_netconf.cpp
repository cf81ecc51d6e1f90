// Netconf messages of routing netlink for IPv4: the forwarding, reverse-
// path filter, multicast forwarding and proxy-ARP settings of "all",
// "default" and each interface, as answers, dumps and change
// notifications.
#include <net/inet_device.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <uapi/ulvek/in.h>
#include <ulvek/errno.h>
#include <ulvek/netdevice.h>
#include <ulvek/printk.h>
#include <ulvek/rtnetlink.h>

#include "devinet_internal.h"

namespace {

constexpr int RTM_NEWNETCONF = 80;
constexpr int RTM_GETNETCONF = 82;

struct netconfmsg {
    u8 ncm_family;
};

constexpr nla_policy devconf_ipv4_policy[NETCONFA_MAX + 1] = {
    [NETCONFA_UNSPEC] = {},
    [NETCONFA_IFINDEX] = {NLA_S32, 0},
    [NETCONFA_FORWARDING] = {NLA_S32, 0},
    [NETCONFA_RP_FILTER] = {NLA_S32, 0},
    [NETCONFA_MC_FORWARDING] = {},
    [NETCONFA_PROXY_NEIGH] = {NLA_S32, 0},
};

constexpr size_t inet_netconf_msgsize(int type) {
    size_t size = NLMSG_ALIGN(sizeof(netconfmsg)) + NLA_ALIGN(NLA_HDRLEN + 4);
    return size + (type == -1 ? 4 : 1) * NLA_ALIGN(NLA_HDRLEN + 4);
}

// type -1 fills every setting, else only the named one.
int inet_netconf_fill(skbuff* skb, int ifindex, const ipv4_devconf* cnf, u32 portid, u32 seq, int event,
                      unsigned flags, int type) {
    nlmsghdr* nlh = nlmsg_put(skb, portid, seq, event, sizeof(netconfmsg), static_cast<int>(flags));
    if (!nlh) return -EMSGSIZE;
    static_cast<netconfmsg*>(nlmsg_data(nlh))->ncm_family = AF_INET;
    struct row {
        int attr, setting;
    };
    constexpr row rows[] = {{NETCONFA_FORWARDING, IPV4_DEVCONF_FORWARDING},
                            {NETCONFA_RP_FILTER, IPV4_DEVCONF_RP_FILTER},
                            {NETCONFA_MC_FORWARDING, IPV4_DEVCONF_MC_FORWARDING},
                            {NETCONFA_PROXY_NEIGH, IPV4_DEVCONF_PROXY_ARP}};
    if (nla_put_s32(skb, NETCONFA_IFINDEX, ifindex)) goto failure;
    for (const row& r : rows) {
        if ((type == -1 || type == r.attr) && nla_put_s32(skb, r.attr, cnf->data[r.setting - 1])) goto failure;
    }
    nlmsg_end(skb, nlh);
    return 0;
failure:
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

int inet_netconf_get_devconf(skbuff* in_skb, nlmsghdr* nlh) {
    net* ns = sock_net_of_skb(in_skb);
    nlattr* tb[NETCONFA_MAX + 1];
    int err = nlmsg_parse(nlh, sizeof(netconfmsg), tb, NETCONFA_MAX, devconf_ipv4_policy);
    if (err < 0) return err;
    if (!tb[NETCONFA_IFINDEX]) return -EINVAL;
    int ifindex = nla_get_s32(tb[NETCONFA_IFINDEX]);
    const ipv4_devconf* cnf;
    if (ifindex == NETCONFA_IFINDEX_ALL) {
        cnf = ns->ipv4.devconf_all;
    } else if (ifindex == NETCONFA_IFINDEX_DEFAULT) {
        cnf = ns->ipv4.devconf_dflt;
    } else {
        net_device* dev = __dev_get_by_index(ns, ifindex);
        in_device* in_dev = dev ? __in_dev_get_rtnl(dev) : nullptr;
        if (!in_dev) return -EINVAL;
        cnf = &in_dev->cnf;
    }
    skbuff* skb = nlmsg_new(inet_netconf_msgsize(-1), GFP_KERNEL);
    if (!skb) return -ENOBUFS;
    err = inet_netconf_fill(skb, ifindex, cnf, NETLINK_CB(in_skb)->portid, nlh->nlmsg_seq, RTM_NEWNETCONF, 0, -1);
    if (err < 0) {
        pr_warn("IPv4: netconf message did not fit (%d)\n", err);
        kfree_skb(skb);
        return err;
    }
    return rtnl_unicast(skb, ns, NETLINK_CB(in_skb)->portid);
}

int inet_netconf_dump_devconf(skbuff* skb, netlink_callback* cb) {
    net* ns = sock_net_of_skb(skb);
    long s_h = cb->args[0], s_idx = cb->args[1];
    long h, idx = 0;
    u32 portid = NETLINK_CB(cb->skb)->portid, seq = cb->nlh->nlmsg_seq;
    for (h = s_h; h < NETDEV_HASHENTRIES; h++, s_idx = 0) {
        idx = 0;
        rcu_read_lock();
        cb->seq = static_cast<u32>(atomic_read(&ns->ipv4.dev_addr_genid)) ^ ns->dev_base_seq;
        for (hash_list_link* n = rcu_dereference(ns->dev_index_head[h].first); n; n = rcu_dereference(n->next)) {
            net_device* dev = hlist_entry(n, net_device, index_hlist);
            if (idx < s_idx) goto cont;
            {
                in_device* in_dev = __in_dev_get_rcu(dev);
                if (!in_dev) goto cont;
                unsigned flags = NLM_F_MULTI;
                if (cb->prev_seq && cb->seq != cb->prev_seq) flags |= NLM_F_DUMP_INTR;
                if (inet_netconf_fill(skb, dev->ifindex, &in_dev->cnf, portid, seq, RTM_NEWNETCONF, flags, -1) < 0) {
                    rcu_read_unlock();
                    goto done;
                }
                cb->prev_seq = cb->seq;
            }
        cont:
            idx++;
        }
        rcu_read_unlock();
    }
    if (h == NETDEV_HASHENTRIES) {
        if (inet_netconf_fill(skb, NETCONFA_IFINDEX_ALL, ns->ipv4.devconf_all, portid, seq, RTM_NEWNETCONF,
                              NLM_F_MULTI, -1) < 0)
            goto done;
        h++;
    }
    if (h == NETDEV_HASHENTRIES + 1) {
        if (inet_netconf_fill(skb, NETCONFA_IFINDEX_DEFAULT, ns->ipv4.devconf_dflt, portid, seq, RTM_NEWNETCONF,
                              NLM_F_MULTI, -1) < 0)
            goto done;
        h++;
    }
done:
    cb->args[0] = h;
    cb->args[1] = idx;
    return static_cast<int>(skb->len);
}

}  // namespace

void inet_netconf_notify_devconf(net* ns, int type, int ifindex, const ipv4_devconf* cnf) {
    skbuff* skb = nlmsg_new(inet_netconf_msgsize(type), GFP_ATOMIC);
    if (!skb) {
        rtnl_set_sk_err(ns, RTNLGRP_IPV4_NETCONF, -ENOBUFS);
        return;
    }
    int err = inet_netconf_fill(skb, ifindex, cnf, 0, 0, RTM_NEWNETCONF, 0, type);
    if (err < 0) {
        pr_warn("IPv4: netconf notification did not fit (%d)\n", err);
        kfree_skb(skb);
        rtnl_set_sk_err(ns, RTNLGRP_IPV4_NETCONF, err);
        return;
    }
    rtnl_notify(skb, ns, 0, RTNLGRP_IPV4_NETCONF, nullptr, GFP_ATOMIC);
}

void devinet_netconf_init() {
    rtnl_register(AF_INET, RTM_GETNETCONF, inet_netconf_get_devconf, inet_netconf_dump_devconf, nullptr);
}
