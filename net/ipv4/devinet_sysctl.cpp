// The per-interface IPv4 settings as files: net/ipv4/conf/{all,default,<dev>}
// and net/ipv4/ip_forward, with the propagation of "default" values and of
// forwarding.
#include <net/inet_device.h>
#include <net/ip_fib.h>
#include <net/net_namespace.h>
#include <ulvek/errno.h>
#include <ulvek/netdevice.h>
#include <ulvek/printk.h>
#include <ulvek/rtnetlink.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/sysctl.h>

#include "devinet_internal.h"

namespace {

int ipv4_doint_and_flush(ctl_table* ctl, int write, void* buffer, size_t* lenp, loff_t* ppos);
int devinet_conf_proc(ctl_table* ctl, int write, void* buffer, size_t* lenp, loff_t* ppos);
int devinet_sysctl_forward(ctl_table* ctl, int write, void* buffer, size_t* lenp, loff_t* ppos);

struct conf_row {
    const char* name;
    int attr;
    u16 mode;
    proc_handler_t* handler;
};

// File order of every settings directory.
constexpr conf_row devinet_sysctl[IPV4_DEVCONF_MAX] = {
    {"forwarding", IPV4_DEVCONF_FORWARDING, 0644, devinet_sysctl_forward},
    {"mc_forwarding", IPV4_DEVCONF_MC_FORWARDING, 0444, devinet_conf_proc},
    {"accept_redirects", IPV4_DEVCONF_ACCEPT_REDIRECTS, 0644, devinet_conf_proc},
    {"secure_redirects", IPV4_DEVCONF_SECURE_REDIRECTS, 0644, devinet_conf_proc},
    {"shared_media", IPV4_DEVCONF_SHARED_MEDIA, 0644, devinet_conf_proc},
    {"rp_filter", IPV4_DEVCONF_RP_FILTER, 0644, devinet_conf_proc},
    {"send_redirects", IPV4_DEVCONF_SEND_REDIRECTS, 0644, devinet_conf_proc},
    {"accept_source_route", IPV4_DEVCONF_ACCEPT_SOURCE_ROUTE, 0644, devinet_conf_proc},
    {"accept_local", IPV4_DEVCONF_ACCEPT_LOCAL, 0644, devinet_conf_proc},
    {"src_valid_mark", IPV4_DEVCONF_SRC_VMARK, 0644, devinet_conf_proc},
    {"proxy_arp", IPV4_DEVCONF_PROXY_ARP, 0644, devinet_conf_proc},
    {"medium_id", IPV4_DEVCONF_MEDIUM_ID, 0644, devinet_conf_proc},
    {"bootp_relay", IPV4_DEVCONF_BOOTP_RELAY, 0644, devinet_conf_proc},
    {"log_martians", IPV4_DEVCONF_LOG_MARTIANS, 0644, devinet_conf_proc},
    {"tag", IPV4_DEVCONF_TAG, 0644, devinet_conf_proc},
    {"arp_filter", IPV4_DEVCONF_ARPFILTER, 0644, devinet_conf_proc},
    {"arp_announce", IPV4_DEVCONF_ARP_ANNOUNCE, 0644, devinet_conf_proc},
    {"arp_ignore", IPV4_DEVCONF_ARP_IGNORE, 0644, devinet_conf_proc},
    {"arp_accept", IPV4_DEVCONF_ARP_ACCEPT, 0644, devinet_conf_proc},
    {"arp_notify", IPV4_DEVCONF_ARP_NOTIFY, 0644, devinet_conf_proc},
    {"proxy_arp_pvlan", IPV4_DEVCONF_PROXY_ARP_PVLAN, 0644, devinet_conf_proc},
    {"force_igmp_version", IPV4_DEVCONF_FORCE_IGMP_VERSION, 0644, devinet_conf_proc},
    {"igmpv2_unsolicited_report_interval", IPV4_DEVCONF_IGMPV2_UNSOLICITED_REPORT_INTERVAL, 0644, devinet_conf_proc},
    {"igmpv3_unsolicited_report_interval", IPV4_DEVCONF_IGMPV3_UNSOLICITED_REPORT_INTERVAL, 0644, devinet_conf_proc},
    {"disable_xfrm", IPV4_DEVCONF_NOXFRM, 0644, ipv4_doint_and_flush},
    {"disable_policy", IPV4_DEVCONF_NOPOLICY, 0644, ipv4_doint_and_flush},
    {"promote_secondaries", IPV4_DEVCONF_PROMOTE_SECONDARIES, 0644, ipv4_doint_and_flush},
    {"route_localnet", IPV4_DEVCONF_ROUTE_LOCALNET, 0644, ipv4_doint_and_flush},
};

// One directory's rows, pointing into its record; extra1 is the record,
// extra2 the namespace.
struct conf_table {
    ctl_table rows[IPV4_DEVCONF_MAX + 1];
};

// The netconf index of a settings record.
int netconf_index(net* ns, const ipv4_devconf* cnf) {
    if (cnf == ns->ipv4.devconf_dflt) return NETCONFA_IFINDEX_DEFAULT;
    if (cnf == ns->ipv4.devconf_all) return NETCONFA_IFINDEX_ALL;
    return container_of(cnf, in_device, cnf)->dev->ifindex;
}

int setting_of(const ctl_table* ctl) {
    auto* cnf = static_cast<ipv4_devconf*>(ctl->extra1);
    return static_cast<int>(static_cast<int*>(ctl->data) - cnf->data) + 1;
}

int devinet_conf_proc(ctl_table* ctl, int write, void* buffer, size_t* lenp, loff_t* ppos) {
    int old = *static_cast<int*>(ctl->data);
    int ret = proc_dointvec(ctl, write, buffer, lenp, ppos);
    if (!write || ret) return ret;
    auto* cnf = static_cast<ipv4_devconf*>(ctl->extra1);
    auto* ns = static_cast<net*>(ctl->extra2);
    int i = setting_of(ctl);
    int v = *static_cast<int*>(ctl->data);
    set_bit(i - 1, &cnf->state);
    if (cnf == ns->ipv4.devconf_dflt) {
        // Interfaces that never set this setting themselves follow.
        rcu_read_lock();
        net_device* dev;
        list_for_each_entry_rcu(dev, &ns->dev_base_head, dev_list) {
            in_device* in_dev = __in_dev_get_rcu(dev);
            if (in_dev && !test_bit(i - 1, &in_dev->cnf.state)) in_dev->cnf.data[i - 1] = v;
        }
        rcu_read_unlock();
    }
    if ((i == IPV4_DEVCONF_ACCEPT_LOCAL || i == IPV4_DEVCONF_ROUTE_LOCALNET) && old && !v) rt_cache_flush(ns);
    if (i == IPV4_DEVCONF_RP_FILTER && old != v)
        inet_netconf_notify_devconf(ns, NETCONFA_RP_FILTER, netconf_index(ns, cnf), cnf);
    if (i == IPV4_DEVCONF_PROXY_ARP && old != v)
        inet_netconf_notify_devconf(ns, NETCONFA_PROXY_NEIGH, netconf_index(ns, cnf), cnf);
    return 0;
}

int ipv4_doint_and_flush(ctl_table* ctl, int write, void* buffer, size_t* lenp, loff_t* ppos) {
    int old = *static_cast<int*>(ctl->data);
    int ret = proc_dointvec(ctl, write, buffer, lenp, ppos);
    if (write && !ret && *static_cast<int*>(ctl->data) != old) rt_cache_flush(static_cast<net*>(ctl->extra2));
    return ret;
}

void inet_forward_change(net* ns) {
    int on = ipv4_devconf_all.data[IPV4_DEVCONF_FORWARDING - 1];
    ns->ipv4.devconf_all->data[IPV4_DEVCONF_ACCEPT_REDIRECTS - 1] = !on;
    ns->ipv4.devconf_dflt->data[IPV4_DEVCONF_FORWARDING - 1] = on;
    inet_netconf_notify_devconf(ns, NETCONFA_FORWARDING, NETCONFA_IFINDEX_ALL, ns->ipv4.devconf_all);
    inet_netconf_notify_devconf(ns, NETCONFA_FORWARDING, NETCONFA_IFINDEX_DEFAULT, ns->ipv4.devconf_dflt);
    net_device* dev;
    list_for_each_entry(dev, &ns->dev_base_head, dev_list) {
        in_device* in_dev = __in_dev_get_rtnl(dev);
        if (!in_dev) continue;
        ipv4_devconf_set(in_dev, IPV4_DEVCONF_FORWARDING, on);
        inet_netconf_notify_devconf(ns, NETCONFA_FORWARDING, dev->ifindex, &in_dev->cnf);
    }
}

int devinet_sysctl_forward(ctl_table* ctl, int write, void* buffer, size_t* lenp, loff_t* ppos) {
    int* valp = static_cast<int*>(ctl->data);
    int val = *valp;
    loff_t pos = *ppos;
    int ret = proc_dointvec(ctl, write, buffer, lenp, ppos);
    if (!write || *valp == val) return ret;
    auto* ns = static_cast<net*>(ctl->extra2);
    auto* cnf = static_cast<ipv4_devconf*>(ctl->extra1);
    if (cnf == ns->ipv4.devconf_dflt) {
        inet_netconf_notify_devconf(ns, NETCONFA_FORWARDING, NETCONFA_IFINDEX_DEFAULT, cnf);
        return ret;
    }
    // A writer must not sleep on RTNL here: the holder may be waiting for
    // this very file's operations to end before unregistering it.
    if (!rtnl_trylock()) {
        *valp = val;
        *ppos = pos;
        return -ERESTARTNOINTR;
    }
    if (cnf == ns->ipv4.devconf_all)
        inet_forward_change(ns);
    else
        inet_netconf_notify_devconf(ns, NETCONFA_FORWARDING, netconf_index(ns, cnf), cnf);
    rtnl_unlock();
    rt_cache_flush(ns);
    return ret;
}

conf_table* conf_table_for(net* ns, ipv4_devconf* cnf) {
    auto* t = static_cast<conf_table*>(kzalloc(sizeof(conf_table), GFP_KERNEL));
    if (!t) return nullptr;
    for (int i = 0; i < IPV4_DEVCONF_MAX; i++) {
        ctl_table& r = t->rows[i];
        r.procname = devinet_sysctl[i].name;
        r.data = &cnf->data[devinet_sysctl[i].attr - 1];
        r.maxlen = sizeof(int);
        r.mode = devinet_sysctl[i].mode;
        r.proc_handler = devinet_sysctl[i].handler;
        r.extra1 = cnf;
        r.extra2 = ns;
    }
    return t;
}

// What each registration keeps so it can be taken back.
struct conf_registration {
    sysctl_header* header;
    conf_table* table;
};

int __devinet_sysctl_register(net* ns, const char* name, ipv4_devconf* cnf) {
    char path[sizeof("net/ipv4/conf/") + IFNAMSIZ];
    snprintf(path, sizeof(path), "net/ipv4/conf/%s", name);
    conf_table* t = conf_table_for(ns, cnf);
    if (!t) return -ENOBUFS;
    sysctl_header* h = register_net_sysctl(ns, path, t->rows);
    if (!h) {
        kfree(t);
        return -ENOBUFS;
    }
    cnf->sysctl = h;
    return 0;
}

void __devinet_sysctl_unregister(ipv4_devconf* cnf) {
    sysctl_header* h = cnf->sysctl;
    if (!h) return;
    cnf->sysctl = nullptr;
    ctl_table* rows = h->table_arg;
    unregister_net_sysctl_table(h);
    kfree(rows);
}

ctl_table ctl_forward_entry[] = {
    {.procname = "ip_forward",
     .data = &ipv4_devconf_all.data[IPV4_DEVCONF_FORWARDING - 1],
     .maxlen = sizeof(int),
     .mode = 0644,
     .child = nullptr,
     .proc_handler = devinet_sysctl_forward,
     .poll = nullptr,
     .extra1 = &ipv4_devconf_all,
     .extra2 = &init_net},
    {},
};

}  // namespace

int devinet_sysctl_register(in_device* in_dev) {
    const char* name = in_dev->dev->name;
    if (!strcmp(name, "default") || !strcmp(name, "all")) return -EINVAL;
    return __devinet_sysctl_register(dev_net(in_dev->dev), name, &in_dev->cnf);
}

void devinet_sysctl_unregister(in_device* in_dev) { __devinet_sysctl_unregister(&in_dev->cnf); }

int devinet_net_init(net* ns) {
    ns->ipv4.devconf_all = &ipv4_devconf_all;
    ns->ipv4.devconf_dflt = &ipv4_devconf_dflt;
    int err = __devinet_sysctl_register(ns, "all", &ipv4_devconf_all);
    if (err) return err;
    err = __devinet_sysctl_register(ns, "default", &ipv4_devconf_dflt);
    if (err) {
        __devinet_sysctl_unregister(&ipv4_devconf_all);
        return err;
    }
    ns->ipv4.forw_hdr = register_net_sysctl(ns, "net/ipv4", ctl_forward_entry);
    if (!ns->ipv4.forw_hdr) {
        __devinet_sysctl_unregister(&ipv4_devconf_dflt);
        __devinet_sysctl_unregister(&ipv4_devconf_all);
        return -ENOMEM;
    }
    return 0;
}
