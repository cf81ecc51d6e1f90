// The interface requests every socket answers: reading an interface's
// flags, MTU, addresses, map, queue length, name and index without RTNL,
// changing them under RTNL, the interface listing, and handing ethtool,
// PHY and device-private requests to the driver.
#include <asm/uaccess.h>
#include <net/dev_ioctl.h>
#include <net/net_namespace.h>
#include <net/wext.h>
#include <uapi/ulvek/sockios.h>
#include <ulvek/bug.h>
#include <ulvek/cred.h>
#include <ulvek/errno.h>
#include <ulvek/kmod.h>
#include <ulvek/mii.h>
#include <ulvek/netdevice.h>
#include <ulvek/rcupdate.h>
#include <ulvek/rtnetlink.h>
#include <ulvek/string.h>

namespace {

constexpr int NPROTO_GIFCONF = 41;
constinit gifconf_func_t* gifconf_list[NPROTO_GIFCONF] = {};

bool wireless_request(unsigned cmd) { return cmd >= SIOCIWFIRST && cmd <= SIOCIWLAST; }
bool private_request(unsigned cmd) { return cmd >= SIOCDEVPRIVATE && cmd <= SIOCDEVPRIVATE + 15; }

int dev_ifname(net* ns, void* arg) {
    interface_request ifr;
    if (copy_from_user(&ifr, arg, sizeof(ifr))) return -EFAULT;
    int err = netdev_get_name(ns, ifr.name, ifr.ivalue);
    if (err) return err;
    return copy_to_user(arg, &ifr, sizeof(ifr)) ? -EFAULT : 0;
}

// RTNL held.
int dev_ifconf(net* ns, void* arg) {
    interface_list_request ifc;
    if (copy_from_user(&ifc, arg, sizeof(ifc))) return -EFAULT;
    char* pos = reinterpret_cast<char*>(static_cast<uintptr_t>(ifc.buf));
    int total = 0;
    net_device* dev;
    list_for_each_entry(dev, &ns->dev_base_head, dev_list) {
        for (gifconf_func_t* fn : gifconf_list) {
            if (!fn) continue;
            int done = pos ? fn(dev, pos + total, ifc.len - total) : fn(dev, nullptr, 0);
            if (done < 0) return -EFAULT;
            total += done;
        }
    }
    ifc.len = total;
    return copy_to_user(arg, &ifc, sizeof(ifc)) ? -EFAULT : 0;
}

// The reading requests, inside an RCU read section.
int dev_ifsioc_locked(net* ns, interface_request* ifr, unsigned cmd) {
    net_device* dev = dev_get_by_name_rcu(ns, ifr->name);
    if (!dev) return -ENODEV;
    switch (cmd) {
    case SIOCGIFFLAGS:
        ifr->flags = static_cast<s16>(dev_get_flags(dev));
        return 0;
    case SIOCGIFMETRIC:
        ifr->ivalue = 0;
        return 0;
    case SIOCGIFMTU:
        ifr->ivalue = static_cast<s32>(dev->mtu);
        return 0;
    case SIOCGIFHWADDR:
        memset(ifr->hwaddr.data, 0, sizeof(ifr->hwaddr.data));
        if (dev->addr_len)
            memcpy(ifr->hwaddr.data, dev->dev_addr, dev->addr_len < 14 ? dev->addr_len : 14);
        ifr->hwaddr.family = dev->type;
        return 0;
    case SIOCGIFSLAVE:
        return -EINVAL;
    case SIOCGIFMAP:
        ifr->map.mem_start = static_cast<u32>(dev->mem_start);
        ifr->map.mem_end = static_cast<u32>(dev->mem_end);
        ifr->map.base_addr = static_cast<u16>(dev->base_addr);
        ifr->map.irq = static_cast<u8>(dev->irq);
        ifr->map.dma = dev->dma;
        ifr->map.port = dev->if_port;
        return 0;
    case SIOCGIFINDEX:
        ifr->ivalue = dev->ifindex;
        return 0;
    case SIOCGIFTXQLEN:
        ifr->ivalue = static_cast<s32>(dev->tx_queue_len);
        return 0;
    default:
        WARN_ON_AT(1, "net/core/dev_ioctl", __LINE__);
        return -ENOTTY;
    }
}

int set_hw_broadcast(net_device* dev, const interface_request* ifr) {
    if (ifr->hwaddr.family != dev->type) return -EINVAL;
    memcpy(dev->broadcast, ifr->hwaddr.data, dev->addr_len < 14 ? dev->addr_len : 14);
    call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
    return 0;
}

int check_hwtstamp(const interface_request* ifr) {
    hwtstamp_config cfg;
    if (copy_from_user(&cfg, reinterpret_cast<void*>(static_cast<uintptr_t>(ifr->data)), sizeof(cfg))) return -EFAULT;
    if (cfg.flags) return -EINVAL;
    if (cfg.tx_type < 0 || cfg.tx_type > 2 || cfg.rx_filter < 0 || cfg.rx_filter > 14) return -ERANGE;
    return 0;
}

bool driver_request(unsigned cmd) {
    switch (cmd) {
    case SIOCGMIIPHY:
    case SIOCGMIIREG:
    case SIOCSMIIREG:
    case SIOCWANDEV:
    case SIOCBONDENSLAVE:
    case SIOCBONDRELEASE:
    case SIOCBONDSETHWADDR:
    case SIOCBONDSLAVEINFOQUERY:
    case SIOCBONDINFOQUERY:
    case SIOCBONDCHANGEACTIVE:
    case SIOCBRADDIF:
    case SIOCBRDELIF:
    case SIOCSHWTSTAMP:
    case SIOCGHWTSTAMP:
        return true;
    default:
        return private_request(cmd);
    }
}

// The changing requests and the driver's, RTNL held.
int dev_ifsioc(net* ns, interface_request* ifr, unsigned cmd) {
    net_device* dev = __dev_get_by_name(ns, ifr->name);
    if (!dev) return -ENODEV;
    const net_device_ops* ops = dev->netdev_ops;
    switch (cmd) {
    case SIOCSIFFLAGS:
        return dev_change_flags(dev, static_cast<u16>(ifr->flags));
    case SIOCSIFMETRIC:
        return -EOPNOTSUPP;
    case SIOCSIFMTU:
        return dev_set_mtu(dev, ifr->ivalue);
    case SIOCSIFHWADDR: {
        sockaddr_hw sa = {};
        sa.sa_family = ifr->hwaddr.family;
        memcpy(sa.sa_data, ifr->hwaddr.data, sizeof(ifr->hwaddr.data));
        return dev_set_mac_address(dev, &sa);
    }
    case SIOCSIFHWBROADCAST:
        return set_hw_broadcast(dev, ifr);
    case SIOCSIFMAP:
        if (!ops->ndo_set_config) return -EOPNOTSUPP;
        if (!netif_device_present(dev)) return -ENODEV;
        return ops->ndo_set_config(dev, &ifr->map);
    case SIOCADDMULTI:
    case SIOCDELMULTI:
        if (!ops->ndo_set_rx_mode || ifr->hwaddr.family != 0) return -EINVAL;
        if (!netif_device_present(dev)) return -ENODEV;
        // The request carries at most 14 address bytes: a longer device
        // address would be read past its end.
        if (dev->addr_len > static_cast<int>(sizeof(ifr->hwaddr.data))) return -EINVAL;
        return cmd == SIOCADDMULTI ? dev_mc_add_global(dev, ifr->hwaddr.data) : dev_mc_del_global(dev, ifr->hwaddr.data);
    case SIOCSIFTXQLEN:
        if (ifr->ivalue < 0) return -EINVAL;
        dev->tx_queue_len = static_cast<unsigned long>(ifr->ivalue);
        return 0;
    case SIOCSIFNAME:
        ifr->newname[IFNAMSIZ - 1] = '\0';
        return dev_change_name(dev, ifr->newname);
    case SIOCSIFSLAVE:
        return -EINVAL;
    default:
        break;
    }
    if (!driver_request(cmd)) return -EINVAL;
    if (cmd == SIOCSHWTSTAMP) {
        if (int err = check_hwtstamp(ifr)) return err;
    }
    if (!ops->ndo_do_ioctl) return -EOPNOTSUPP;
    if (!netif_device_present(dev)) return -ENODEV;
    return ops->ndo_do_ioctl(dev, ifr, static_cast<int>(cmd));
}

enum class access { anyone, admin, admin_global };
enum class lock { rcu, rtnl };
enum class reply { none, with_colon, without_colon };

struct request_row {
    unsigned cmd;
    access who;
    lock how;
    reply back;
};

constexpr request_row request_rows[] = {
    {SIOCGIFFLAGS, access::anyone, lock::rcu, reply::with_colon},
    {SIOCSIFFLAGS, access::admin, lock::rtnl, reply::none},
    {SIOCGIFMETRIC, access::anyone, lock::rcu, reply::with_colon},
    {SIOCSIFMETRIC, access::admin, lock::rtnl, reply::none},
    {SIOCGIFMTU, access::anyone, lock::rcu, reply::with_colon},
    {SIOCSIFMTU, access::admin, lock::rtnl, reply::none},
    {SIOCSIFNAME, access::admin, lock::rtnl, reply::with_colon},
    {SIOCSIFHWADDR, access::admin, lock::rtnl, reply::none},
    {SIOCGIFHWADDR, access::anyone, lock::rcu, reply::with_colon},
    {SIOCGIFSLAVE, access::anyone, lock::rcu, reply::none},
    {SIOCSIFSLAVE, access::admin, lock::rtnl, reply::none},
    {SIOCADDMULTI, access::admin, lock::rtnl, reply::none},
    {SIOCDELMULTI, access::admin, lock::rtnl, reply::none},
    {SIOCGIFINDEX, access::anyone, lock::rcu, reply::with_colon},
    {SIOCSIFHWBROADCAST, access::admin, lock::rtnl, reply::none},
    {SIOCGIFTXQLEN, access::anyone, lock::rcu, reply::with_colon},
    {SIOCSIFTXQLEN, access::admin_global, lock::rtnl, reply::none},
    {SIOCETHTOOL, access::anyone, lock::rtnl, reply::with_colon},  // ethtool checks per command
    {SIOCGMIIPHY, access::admin, lock::rtnl, reply::with_colon},
    {SIOCGMIIREG, access::admin, lock::rtnl, reply::with_colon},
    {SIOCSMIIREG, access::admin, lock::rtnl, reply::none},
    {SIOCWANDEV, access::anyone, lock::rtnl, reply::without_colon},
    {SIOCGIFMAP, access::anyone, lock::rcu, reply::with_colon},
    {SIOCSIFMAP, access::admin_global, lock::rtnl, reply::none},
    {SIOCBONDENSLAVE, access::admin, lock::rtnl, reply::none},
    {SIOCBONDRELEASE, access::admin, lock::rtnl, reply::none},
    {SIOCBONDSETHWADDR, access::admin, lock::rtnl, reply::none},
    {SIOCBONDCHANGEACTIVE, access::admin, lock::rtnl, reply::none},
    {SIOCBONDSLAVEINFOQUERY, access::anyone, lock::rtnl, reply::none},
    {SIOCBONDINFOQUERY, access::anyone, lock::rtnl, reply::none},
    {SIOCBRADDIF, access::admin, lock::rtnl, reply::none},
    {SIOCBRDELIF, access::admin, lock::rtnl, reply::none},
    {SIOCSHWTSTAMP, access::admin, lock::rtnl, reply::none},
    {SIOCGHWTSTAMP, access::anyone, lock::rtnl, reply::without_colon},
};

// The device-private range goes to the driver without a check of the
// core's: each driver checks the rights its own requests need.
constexpr request_row private_row = {SIOCDEVPRIVATE, access::anyone, lock::rtnl, reply::without_colon};

const request_row* row_of(unsigned cmd) {
    if (private_request(cmd)) return &private_row;
    for (const request_row& r : request_rows)
        if (r.cmd == cmd) return &r;
    return nullptr;
}

}  // namespace

int register_gifconf(unsigned family, gifconf_func_t* gifconf) {
    if (family >= NPROTO_GIFCONF) return -EINVAL;
    gifconf_list[family] = gifconf;
    return 0;
}

void dev_load(net* ns, const char* name) {
    rcu_read_lock();
    bool exists = dev_get_by_name_rcu(ns, name) != nullptr;
    rcu_read_unlock();
    if (exists) return;
    int no_module = 1;
    if (capable(CAP_NET_ADMIN)) no_module = request_module("netdev-%s", name);
    if (no_module && capable(CAP_SYS_MODULE)) ignore_result(request_module("%s", name));
}

int dev_ioctl(net* ns, unsigned cmd, void* arg) {
    if (cmd == SIOCGIFCONF) {
        rtnl_lock();
        int ret = dev_ifconf(ns, arg);
        rtnl_unlock();
        return ret;
    }
    if (cmd == SIOCGIFNAME) return dev_ifname(ns, arg);

    const request_row* row = row_of(cmd);
    if (!row && !wireless_request(cmd)) return -ENOTTY;
    interface_request ifr;
    if (copy_from_user(&ifr, arg, sizeof(ifr))) return -EFAULT;
    ifr.name[IFNAMSIZ - 1] = '\0';
    char* colon = strchr(ifr.name, ':');
    if (colon) *colon = '\0';
    if (wireless_request(cmd)) return wext_handle_ioctl(ns, &ifr, cmd, arg);

    if (row->who == access::admin_global && !capable(CAP_NET_ADMIN)) return -EPERM;
    if (row->who != access::anyone && !capable(CAP_NET_ADMIN)) return -EPERM;
    dev_load(ns, ifr.name);

    int ret;
    if (row->how == lock::rcu) {
        rcu_read_lock();
        ret = dev_ifsioc_locked(ns, &ifr, cmd);
        rcu_read_unlock();
    } else {
        rtnl_lock();
        ret = cmd == SIOCETHTOOL ? dev_ethtool(ns, &ifr) : dev_ifsioc(ns, &ifr, cmd);
        rtnl_unlock();
    }
    if (ret || row->back == reply::none) return ret;
    if (colon && row->back == reply::with_colon) *colon = ':';
    return copy_to_user(arg, &ifr, sizeof(ifr)) ? -EFAULT : 0;
}
