// Packet socket memberships: promiscuous and all-multicast users and the
// multicast and unicast addresses a socket asks its devices to receive,
// counted per socket, undone when the socket closes or the device goes.
#include <net/net_namespace.h>
#include <ulvek/errno.h>
#include <ulvek/netdevice.h>
#include <ulvek/rtnetlink.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <asm/uaccess.h>

#include "packet_internal.h"

namespace {

// The request as it travels: the short record's head with room for the
// longest address.
struct packet_mreq_max {
    int32_t mr_ifindex;
    u16 mr_type;
    u16 mr_alen;
    u8 mr_address[32];
};
static_assert(sizeof(packet_mreq_max) == 40 && offsetof(packet_mreq_max, mr_address) == 8);

// Applies (+1) or undoes (-1) one membership on its device (RTNL held).
int packet_dev_mc(net_device* dev, const packet_mclist* i, int change) {
    ASSERT_RTNL();
    switch (i->type) {
    case PACKET_MR_MULTICAST:
    case PACKET_MR_UNICAST:
        if (i->alen != dev->addr_len) return -EINVAL;
        if (i->type == PACKET_MR_MULTICAST) return change > 0 ? dev_mc_add(dev, i->addr) : dev_mc_del(dev, i->addr);
        return change > 0 ? dev_uc_add(dev, i->addr) : dev_uc_del(dev, i->addr);
    case PACKET_MR_PROMISC:
        return dev_set_promiscuity(dev, change);
    case PACKET_MR_ALLMULTI:
        return dev_set_allmulti(dev, change);
    default:
        return 0;
    }
}

bool same_membership(const packet_mclist* ml, const packet_mreq_max* mreq) {
    return ml->ifindex == mreq->mr_ifindex && ml->type == mreq->mr_type && ml->alen == mreq->mr_alen &&
           !memcmp(ml->addr, mreq->mr_address, ml->alen);
}

int packet_mc_add(struct sock* sk, const packet_mreq_max* mreq) {
    pkt_sock* po = pkt_sk(sk);
    rtnl_lock();
    int err = -ENODEV;
    net_device* dev = __dev_get_by_index(&init_net, mreq->mr_ifindex);
    if (!dev) goto done;
    err = -EINVAL;
    if (mreq->mr_alen > dev->addr_len) goto done;
    for (packet_mclist* ml = po->memberships; ml; ml = ml->next) {
        if (same_membership(ml, mreq)) {
            ml->count++;
            err = 0;
            goto done;
        }
    }
    {
        auto* i = static_cast<packet_mclist*>(kzalloc(sizeof(packet_mclist), GFP_KERNEL));
        err = -ENOBUFS;
        if (!i) goto done;
        i->type = mreq->mr_type;
        i->ifindex = mreq->mr_ifindex;
        i->alen = mreq->mr_alen;
        memcpy(i->addr, mreq->mr_address, i->alen);
        i->count = 1;
        i->next = po->memberships;
        po->memberships = i;
        err = packet_dev_mc(dev, i, 1);
        if (err) {
            po->memberships = i->next;
            kfree(i);
        }
    }
done:
    rtnl_unlock();
    return err;
}

int packet_mc_drop(struct sock* sk, const packet_mreq_max* mreq) {
    pkt_sock* po = pkt_sk(sk);
    rtnl_lock();
    for (packet_mclist** mlp = &po->memberships; *mlp; mlp = &(*mlp)->next) {
        packet_mclist* ml = *mlp;
        if (!same_membership(ml, mreq)) continue;
        if (--ml->count == 0) {
            *mlp = ml->next;
            if (net_device* dev = __dev_get_by_index(&init_net, ml->ifindex))
                (void)packet_dev_mc(dev, ml, -1);  // the device's own count keeps it consistent
            kfree(ml);
        }
        break;
    }
    rtnl_unlock();
    return 0;  // leaving a membership the socket does not have succeeds
}

}  // namespace

int packet_mc_join(struct sock* sk, const char* optval, unsigned optlen, bool join) {
    if (optlen < sizeof(packet_mreq)) return -EINVAL;
    packet_mreq_max mreq = {};
    if (optlen > sizeof mreq) optlen = sizeof mreq;
    if (copy_from_user(&mreq, optval, optlen)) return -EFAULT;
    // The request must hold the whole address it names (which also keeps
    // the length within the record).
    if (optlen < offsetof(packet_mreq_max, mr_address) + mreq.mr_alen) return -EINVAL;
    return join ? packet_mc_add(sk, &mreq) : packet_mc_drop(sk, &mreq);
}

void packet_flush_mclist(struct sock* sk) {
    pkt_sock* po = pkt_sk(sk);
    if (!__atomic_load_n(&po->memberships, __ATOMIC_RELAXED)) return;
    rtnl_lock();
    while (packet_mclist* ml = po->memberships) {
        po->memberships = ml->next;
        if (net_device* dev = __dev_get_by_index(&init_net, ml->ifindex)) (void)packet_dev_mc(dev, ml, -1);
        kfree(ml);
    }
    rtnl_unlock();
}

void packet_dev_mclist_delete(net_device* dev, packet_mclist** list) {
    ASSERT_RTNL();
    for (packet_mclist** mlp = list; *mlp;) {
        packet_mclist* ml = *mlp;
        if (ml->ifindex != dev->ifindex) {
            mlp = &ml->next;
            continue;
        }
        (void)packet_dev_mc(dev, ml, -1);
        *mlp = ml->next;
        kfree(ml);
    }
}
