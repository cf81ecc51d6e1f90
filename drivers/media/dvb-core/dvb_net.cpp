// DVB network interfaces: the net node through which a privileged program
// creates receive-only Ethernet-like interfaces on a PID of the demux,
// their feeds and section filters, receive modes and address changes.
#include <ulvek/cred.h>
#include <ulvek/errno.h>
#include <ulvek/etherdevice.h>
#include <ulvek/export.h>
#include <ulvek/module.h>
#include <ulvek/netdevice.h>
#include <ulvek/printk.h>
#include <ulvek/skbuff.h>
#include <ulvek/string.h>

#include "dvb_net_priv.h"

namespace {

constexpr u8 mask_normal[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
constexpr u8 mask_allmulti[6] = {0xff, 0xff, 0xff, 0x00, 0x00, 0x00};
constexpr u8 mac_allmulti[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x00};
constexpr u8 mask_promisc[6] = {};

dvb_net_iface* iface(net_device* dev) { return static_cast<dvb_net_iface*>(netdev_priv(dev)); }

void dvb_net_filter_sec_set(net_device* dev, dmx_section_filter** secfilter, const u8* mac, const u8* mac_mask) {
    dvb_net_iface* p = iface(dev);
    *secfilter = nullptr;
    if (p->section_feed->allocate_filter(p->section_feed, secfilter) < 0) {
        printk(KERN_DEFAULT "%s: could not get filter\n", dev->name);
        return;
    }
    dmx_section_filter* f = *secfilter;
    f->priv = dev;
    memset(f->filter_value, 0x00, DMX_MAX_FILTER_SIZE);
    memset(f->filter_mask, 0x00, DMX_MAX_FILTER_SIZE);
    memset(f->filter_mode, 0xff, DMX_MAX_FILTER_SIZE);
    f->filter_value[0] = 0x3e;
    f->filter_mask[0] = 0xff;
    // Section bytes 3, 4 and 8 to 11 carry the destination MAC.
    static constexpr int at[6] = {11, 10, 9, 8, 4, 3};
    for (int i = 0; i < 6; i++) {
        f->filter_value[at[i]] = mac[i];
        f->filter_mask[at[i]] = mac_mask[i];
    }
}

int feed_start(net_device* dev) {
    dvb_net_iface* p = iface(dev);
    demux_iface* dmx = p->demux_if;
    mutex_guard guard(&p->mutex);
    // A feed only while the interface is up (the stack marks it running
    // before it opens it and clears the mark before it stops it): the
    // receive-mode and address work may run after the interface went
    // down, or while it is being removed, and must not leave a feed whose
    // callbacks reach a device that is gone.
    if (!netif_running(dev)) return 0;
    if (p->ts_feed || p->section_feed || p->own_filter || p->mc_filters[0])
        printk(KERN_DEFAULT "%s: BUG %d\n", "dvb_net_feed_start", 948);
    p->section_feed = nullptr;
    p->own_filter = nullptr;
    p->ts_feed = nullptr;
    int ret;
    if (p->encapsulation == DVB_NET_ENCAP_MPE) {
        if ((ret = dmx->allocate_section_feed(dmx, &p->section_feed, dvb_net_sec_callback)) < 0) {
            printk(KERN_DEFAULT "%s: could not allocate section feed\n", dev->name);
            p->section_feed = nullptr;
            return ret;
        }
        if ((ret = p->section_feed->set(p->section_feed, p->pid, 32768, 1)) < 0) {
            printk(KERN_DEFAULT "%s: could not set section feed\n", dev->name);
            dmx->release_section_feed(dmx, p->section_feed);
            p->section_feed = nullptr;
            return ret;
        }
        if (p->recv_mode != RX_MODE_PROMISC) dvb_net_filter_sec_set(dev, &p->own_filter, dev->dev_addr, mask_normal);
        switch (p->recv_mode) {
        case RX_MODE_MULTI:
            for (int i = 0; i < p->mc_count; i++)
                dvb_net_filter_sec_set(dev, &p->mc_filters[i], p->mc_addrs[i], mask_normal);
            break;
        case RX_MODE_ALL_MULTI:
            p->mc_count = 1;
            dvb_net_filter_sec_set(dev, &p->mc_filters[0], mac_allmulti, mask_allmulti);
            break;
        case RX_MODE_PROMISC:
            p->mc_count = 0;
            dvb_net_filter_sec_set(dev, &p->own_filter, dev->dev_addr, mask_promisc);
            break;
        default: break;
        }
        return p->section_feed->start_filtering(p->section_feed);
    }
    if (p->encapsulation == DVB_NET_ENCAP_ULE) {
        if ((ret = dmx->allocate_ts_feed(dmx, &p->ts_feed, dvb_net_ts_callback)) < 0) {
            printk(KERN_DEFAULT "%s: could not allocate ts feed\n", dev->name);
            p->ts_feed = nullptr;
            return ret;
        }
        p->ts_feed->priv = dev;
        if ((ret = p->ts_feed->set(p->ts_feed, p->pid, TSF_PACKET, DMX_PES_OTHER, 32768, {0, 10000000})) < 0) {
            printk(KERN_DEFAULT "%s: could not set ts feed\n", dev->name);
            dmx->release_ts_feed(dmx, p->ts_feed);
            p->ts_feed = nullptr;
            return ret;
        }
        reset_ule(p);
        p->await_pusi = 1;
        return p->ts_feed->start_filtering(p->ts_feed);
    }
    return -EINVAL;
}

int dvb_net_feed_stop(net_device* dev) {
    dvb_net_iface* p = iface(dev);
    demux_iface* dmx = p->demux_if;
    mutex_guard guard(&p->mutex);
    if (p->encapsulation == DVB_NET_ENCAP_MPE) {
        if (!p->section_feed) {
            printk(KERN_DEFAULT "%s: no feed to stop\n", dev->name);
            return 0;
        }
        if (p->section_feed->is_filtering) p->section_feed->stop_filtering(p->section_feed);
        if (p->own_filter) p->section_feed->release_filter(p->section_feed, p->own_filter);
        p->own_filter = nullptr;
        for (int i = 0; i < p->mc_count; i++) {
            if (p->mc_filters[i]) p->section_feed->release_filter(p->section_feed, p->mc_filters[i]);
            p->mc_filters[i] = nullptr;
        }
        dmx->release_section_feed(dmx, p->section_feed);
        p->section_feed = nullptr;
        return 0;
    }
    if (p->encapsulation == DVB_NET_ENCAP_ULE) {
        if (!p->ts_feed) {
            printk(KERN_DEFAULT "%s: no ts feed to stop\n", dev->name);
            return 0;
        }
        if (p->ts_feed->is_filtering) p->ts_feed->stop_filtering(p->ts_feed);
        dmx->release_ts_feed(dmx, p->ts_feed);
        p->ts_feed = nullptr;
        // The feed is gone, so is the SNDU it was filling: the next start
        // waits for a new one.
        kfree_skb(p->sndu_buf);
        reset_ule(p);
        return 0;
    }
    return -EINVAL;
}

void set_multicast_work(work_item* w) {
    dvb_net_iface* p = container_of(w, dvb_net_iface, mc_work);
    net_device* dev = p->netdev;
    dvb_net_feed_stop(dev);
    p->recv_mode = RX_MODE_UNI;
    spin_lock_bh(&dev->addr_list_lock);
    if (dev->flags & IFF_PROMISC) {
        p->recv_mode = RX_MODE_PROMISC;
    } else if (dev->flags & IFF_ALLMULTI) {
        p->recv_mode = RX_MODE_ALL_MULTI;
    } else if (!list_empty(&dev->mc.list)) {
        p->recv_mode = RX_MODE_MULTI;
        p->mc_count = 0;
        netdev_hw_addr* ha;
        netdev_for_each_mc_addr(ha, dev) {
            if (p->mc_count >= DVB_NET_MULTICAST_MAX) break;
            memcpy(p->mc_addrs[p->mc_count++], ha->addr, 6);
        }
    }
    spin_unlock_bh(&dev->addr_list_lock);
    feed_start(dev);
}

void restart_work(work_item* w) {
    dvb_net_iface* p = container_of(w, dvb_net_iface, restart_work);
    if (netif_running(p->netdev)) {
        dvb_net_feed_stop(p->netdev);
        feed_start(p->netdev);
    }
}

int dvb_net_open(net_device* dev) {
    iface(dev)->open_count++;
    feed_start(dev);
    return 0;
}

int dvb_net_stop(net_device* dev) {
    iface(dev)->open_count--;
    return dvb_net_feed_stop(dev);
}

netdev_tx_t dvb_net_tx(skbuff* skb, net_device*) {
    kfree_skb(skb);
    return NETDEV_TX_OK;
}

void dvb_net_set_multicast_list(net_device* dev) { schedule_work(&iface(dev)->mc_work); }

int dvb_net_set_mac(net_device* dev, void* p) {
    auto* addr = static_cast<sockaddr_hw*>(p);
    memcpy(dev->dev_addr, addr->sa_data, 6);
    if (netif_running(dev)) schedule_work(&iface(dev)->restart_work);
    return 0;
}

constinit const header_ops dvb_header_ops = {
    .create = eth_header,
    .parse = eth_header_parse,
    .rebuild = eth_rebuild_header,
};

constinit const net_device_ops dvb_netdev_ops = {
    .ndo_open = dvb_net_open,
    .ndo_stop = dvb_net_stop,
    .ndo_start_xmit = dvb_net_tx,
    .ndo_set_rx_mode = dvb_net_set_multicast_list,
    .ndo_set_mac_address = dvb_net_set_mac,
    .ndo_validate_addr = eth_validate_addr,
    .ndo_change_mtu = eth_change_mtu,
};

void net_setup(net_device* dev) {
    ether_setup(dev);
    dev->header_ops_ = &dvb_header_ops;
    dev->netdev_ops = &dvb_netdev_ops;
    dev->mtu = 4096;
    dev->flags |= IFF_NOARP;
}

int dvb_net_add_if(dvb_net* dvbnet, u16 pid, u8 encapsulation) {
    if (encapsulation != DVB_NET_ENCAP_MPE && encapsulation != DVB_NET_ENCAP_ULE) return -EINVAL;
    int n = 0;
    while (n < DVB_NET_DEVICES_MAX && dvbnet->iface_used[n]) n++;
    if (n == DVB_NET_DEVICES_MAX) return -EINVAL;
    dvbnet->iface_used[n] = 1;
    net_device* dev = alloc_netdev(sizeof(dvb_net_iface), "dvb", NET_NAME_UNKNOWN, net_setup);
    if (!dev) {
        dvbnet->iface_used[n] = 0;
        return -ENOMEM;
    }
    const int adapter = dvbnet->net_node->adapter->num;
    if (dvbnet->net_node->id)
        snprintf(dev->name, IFNAMSIZ, "dvb%d%u%d", adapter, dvbnet->net_node->id, n);
    else
        snprintf(dev->name, IFNAMSIZ, "dvb%d_%d", adapter, n);
    dev->addr_len = 6;
    memcpy(dev->dev_addr, dvbnet->net_node->adapter->proposed_mac, 6);
    dvbnet->ifaces[n] = dev;
    dvb_net_iface* p = iface(dev);
    p->netdev = dev;
    p->demux_if = dvbnet->demux_if;
    p->pid = pid;
    p->recv_mode = RX_MODE_UNI;
    p->encapsulation = encapsulation;
    reset_ule(p);
    p->await_pusi = 1;
    p->expected_cc = 0;
    INIT_WORK(&p->mc_work, set_multicast_work);
    INIT_WORK(&p->restart_work, restart_work);
    mutex_init(&p->mutex);
    dev->base_addr = pid;
    if (int err = register_netdev(dev)) {
        dvbnet->ifaces[n] = nullptr;
        dvbnet->iface_used[n] = 0;
        free_netdev(dev);
        return err;
    }
    printk(KERN_DEFAULT "dvb_net: created network interface %s\n", dev->name);
    return n;
}

int dvb_net_remove_if(dvb_net* dvbnet, unsigned long num) {
    if (!dvbnet->iface_used[num]) return -EINVAL;
    net_device* dev = dvbnet->ifaces[num];
    dvb_net_iface* p = iface(dev);
    if (p->open_count) return -EBUSY;
    dvb_net_feed_stop(dev);
    flush_work(&p->mc_work);
    flush_work(&p->restart_work);
    printk(KERN_DEFAULT "dvb_net: removed network interface %s\n", dev->name);
    unregister_netdev(dev);
    dvbnet->iface_used[num] = 0;
    dvbnet->ifaces[num] = nullptr;
    free_netdev(dev);
    return 0;
}

int dvb_net_do_ioctl(file* f, unsigned cmd, void* parg) {
    auto* dvbdev = static_cast<dvb_device*>(f->private_data);
    auto* dvbnet = static_cast<dvb_net*>(dvbdev->priv);
    if (dvb_accmode(f) == 0) return -EPERM;
    if (mutex_lock_interruptible(&dvbnet->ioctl_mutex)) return -ERESTARTSYS;
    int ret = 0;
    ::module* owner = dvbdev->adapter->module;
    switch (cmd) {
    case DVBNET_IF_ADD:
    case DVBNET_IF_ADD_V0: {
        if (!capable(CAP_SYS_ADMIN) || !try_module_get(owner)) {
            ret = -EPERM;
            break;
        }
        auto* a = static_cast<dvbnet_if_arg*>(parg);
        const u8 encap = cmd == DVBNET_IF_ADD ? a->encapsulation : u8(DVB_NET_ENCAP_MPE);
        ret = dvb_net_add_if(dvbnet, a->pid, encap);
        if (ret < 0) {
            module_put(owner);
            break;
        }
        a->if_index = u16(ret);
        ret = 0;
        break;
    }
    case DVBNET_IF_QUERY:
    case DVBNET_IF_QUERY_V0: {
        auto* a = static_cast<dvbnet_if_arg*>(parg);
        if (a->if_index >= DVB_NET_DEVICES_MAX || !dvbnet->iface_used[a->if_index]) {
            ret = -EINVAL;
            break;
        }
        dvb_net_iface* p = iface(dvbnet->ifaces[a->if_index]);
        a->pid = p->pid;
        if (cmd == DVBNET_IF_QUERY) a->encapsulation = p->encapsulation;
        break;
    }
    case DVBNET_IF_REMOVE: {
        const unsigned long num = reinterpret_cast<unsigned long>(parg);
        if (!capable(CAP_SYS_ADMIN)) {
            ret = -EPERM;
            break;
        }
        if (num >= DVB_NET_DEVICES_MAX) {
            ret = -EINVAL;
            break;
        }
        ret = dvb_net_remove_if(dvbnet, num);
        if (!ret) module_put(owner);
        break;
    }
    default: ret = -ENOTTY; break;
    }
    mutex_unlock(&dvbnet->ioctl_mutex);
    return ret;
}

long dvb_net_ioctl(file* f, unsigned cmd, unsigned long arg) { return dvb_usercopy(f, cmd, arg, dvb_net_do_ioctl); }

int dvb_net_close(inode* i, file* f) {
    auto* dvbdev = static_cast<dvb_device*>(f->private_data);
    auto* dvbnet = static_cast<dvb_net*>(dvbdev->priv);
    dvb_generic_release(i, f);
    if (dvbdev->users == 1 && dvbnet->closing) wake_up(&dvbdev->wait_queue);
    return 0;
}

const file_operations dvb_net_fops = {
    .llseek = noop_llseek,
    .unlocked_ioctl = dvb_net_ioctl,
    .open = dvb_generic_open,
    .release = dvb_net_close,
};

constinit const dvb_device dvbdev_net = {
    .fops = &dvb_net_fops, .readers = 0, .writers = 1, .users = 1,
};

}  // namespace

int dvb_net_init(dvb_adapter* adap, dvb_net* dvbnet, demux_iface* dmx) {
    mutex_init(&dvbnet->ioctl_mutex);
    dvbnet->demux_if = dmx;
    for (u32& used : dvbnet->iface_used) used = 0;
    return dvb_register_device(adap, &dvbnet->net_node, &dvbdev_net, dvbnet, DVB_DEVICE_NET);
}
EXPORT_SYMBOL(dvb_net_init);

void dvb_net_release(dvb_net* dvbnet) {
    dvbnet->closing = 1;
    dvb_device* d = dvbnet->net_node;
    if (d) wait_event(d->wait_queue, read_once(d->users) == 1);
    dvb_unregister_device(d);
    for (int i = 0; i < DVB_NET_DEVICES_MAX; i++)
        if (dvbnet->iface_used[i]) dvb_net_remove_if(dvbnet, unsigned(i));
}
EXPORT_SYMBOL(dvb_net_release);
