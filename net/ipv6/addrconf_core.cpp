// IPv6 address services the image keeps for the IPv6 module and built-in
// users: the well-known addresses, address classification and the
// address-event chain, and the final release of a device's IPv6 record.
#include <net/if_inet6.h>
#include <net/ipv6.h>
#include <ulvek/bug.h>
#include <ulvek/percpu.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/byteorder.h>
#include <ulvek/export.h>

constinit const in6_addr in6addr_any = {};
constinit const in6_addr in6addr_loopback = {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
constinit const in6_addr in6addr_linklocal_allnodes = {{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
constinit const in6_addr in6addr_linklocal_allrouters = {{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}};
constinit const in6_addr in6addr_interfacelocal_allnodes = {{0xff, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
constinit const in6_addr in6addr_interfacelocal_allrouters = {{0xff, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}};
constinit const in6_addr in6addr_sitelocal_allrouters = {{0xff, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}};

namespace {

constexpr int scope(int s) { return s << 16; }

u32 word(const in6_addr* a, int i) {
    return static_cast<u32>(a->s6_addr[4 * i]) << 24 | static_cast<u32>(a->s6_addr[4 * i + 1]) << 16 |
           static_cast<u32>(a->s6_addr[4 * i + 2]) << 8 | a->s6_addr[4 * i + 3];
}

constinit atomic_notifier_chain inet6addr_chain = ATOMIC_NOTIFIER_INIT;

}  // namespace

int __ipv6_addr_type(const in6_addr* addr) {
    const u32 st = word(addr, 0);
    // Global unicast and anycast: everything but 000/3 and 111/3.
    if ((st & 0xE0000000) != 0x00000000 && (st & 0xE0000000) != 0xE0000000)
        return IPV6_ADDR_UNICAST | scope(IPV6_ADDR_SCOPE_GLOBAL);
    if ((st & 0xFF000000) == 0xFF000000) {
        const int s = static_cast<int>((st >> 16) & 0x0f);
        int type = IPV6_ADDR_MULTICAST;
        if (s == IPV6_ADDR_SCOPE_NODELOCAL) type |= IPV6_ADDR_LOOPBACK;
        if (s == IPV6_ADDR_SCOPE_LINKLOCAL) type |= IPV6_ADDR_LINKLOCAL;
        if (s == IPV6_ADDR_SCOPE_SITELOCAL) type |= IPV6_ADDR_SITELOCAL;
        return type | scope(s);
    }
    if ((st & 0xFFC00000) == 0xFE800000) return IPV6_ADDR_LINKLOCAL | IPV6_ADDR_UNICAST | scope(IPV6_ADDR_SCOPE_LINKLOCAL);
    if ((st & 0xFFC00000) == 0xFEC00000) return IPV6_ADDR_SITELOCAL | IPV6_ADDR_UNICAST | scope(IPV6_ADDR_SCOPE_SITELOCAL);
    if ((st | word(addr, 1)) == 0) {
        const u32 w2 = word(addr, 2), w3 = word(addr, 3);
        if (w2 == 0) {
            if (w3 == 0) return IPV6_ADDR_ANY;
            if (w3 == 1) return IPV6_ADDR_LOOPBACK | IPV6_ADDR_UNICAST | scope(IPV6_ADDR_SCOPE_LINKLOCAL);
            return IPV6_ADDR_COMPATv4 | IPV6_ADDR_UNICAST | scope(IPV6_ADDR_SCOPE_GLOBAL);
        }
        if (w2 == 0x0000ffff) return IPV6_ADDR_MAPPED | scope(IPV6_ADDR_SCOPE_GLOBAL);
    }
    return IPV6_ADDR_UNICAST | scope(IPV6_ADDR_SCOPE_GLOBAL);
}

int register_inet6addr_notifier(notifier* nb) { return atomic_notifier_chain_register(&inet6addr_chain, nb); }

int unregister_inet6addr_notifier(notifier* nb) {
    return atomic_notifier_chain_unregister(&inet6addr_chain, nb);
}

int inet6addr_notifier_call_chain(unsigned long val, void* v) {
    return atomic_notifier_call_chain(&inet6addr_chain, val, v);
}

void in6_dev_finish_destroy(inet6_dev* idev) {
    net_device* dev = idev->dev;
    WARN_ON(!list_empty(&idev->addr_list));
    WARN_ON(idev->mc_list);
    WARN_ON(timer_pending(&idev->rs_timer));
    dev_put(dev);
    if (!idev->dead) {
        // Still the device's: freeing it would leave the device pointing
        // at freed memory. A leak is the lesser harm.
        pr_warn("Freeing alive inet6 device %p\n", idev);
        return;
    }
    kfree(idev->stats.icmpv6dev);
    kfree(idev->stats.icmpv6msgdev);
    free_percpu(idev->stats.ipv6);
    // Readers that found it through the device may still hold it.
    kfree_rcu(idev, rcu);
}

void (*__fib6_flush_trees)(net*) = nullptr;
EXPORT_SYMBOL(__fib6_flush_trees);

EXPORT_SYMBOL(in6addr_any);
EXPORT_SYMBOL(in6addr_loopback);
EXPORT_SYMBOL(in6addr_linklocal_allnodes);
EXPORT_SYMBOL(in6addr_linklocal_allrouters);
EXPORT_SYMBOL(in6addr_interfacelocal_allnodes);
EXPORT_SYMBOL(in6addr_interfacelocal_allrouters);
EXPORT_SYMBOL(in6addr_sitelocal_allrouters);
EXPORT_SYMBOL(__ipv6_addr_type);
EXPORT_SYMBOL(register_inet6addr_notifier);
EXPORT_SYMBOL(unregister_inet6addr_notifier);
EXPORT_SYMBOL(inet6addr_notifier_call_chain);
EXPORT_SYMBOL(in6_dev_finish_destroy);
