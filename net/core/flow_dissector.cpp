// The header walker: which flow a packet belongs to and where its payload
// starts, read from the linear data in place and copied out of the packet
// only when a header lies beyond it.
#include <net/flow_keys.h>
#include <net/ip.h>
#include <net/sock.h>
#include <ulvek/byteorder.h>
#include <ulvek/export.h>
#include <ulvek/netdevice.h>
#include <ulvek/printk.h>
#include <ulvek/random.h>
#include <ulvek/skbuff.h>
#include <ulvek/smp.h>
#include <ulvek/spinlock.h>
#include <ulvek/string.h>

#include "dev_internal.h"

namespace {

constexpr u16 ETH_IP = 0x0800, ETH_IPV6 = 0x86DD, ETH_VLAN = 0x8100, ETH_QINQ = 0x88A8,
              ETH_PPPOE = 0x8864, ETH_TIPC = 0x88CA, ETH_FCOE = 0x8906, ETH_BRIDGED = 0x6558;
constexpr u8 IPPROTO_ICMP_ = 1, IPPROTO_IGMP_ = 2, IPPROTO_IPIP_ = 4, IPPROTO_TCP_ = 6,
             IPPROTO_UDP_ = 17, IPPROTO_DCCP_ = 33, IPPROTO_IPV6_ = 41, IPPROTO_GRE_ = 47,
             IPPROTO_ESP_ = 50, IPPROTO_AH_ = 51, IPPROTO_ICMPV6_ = 58, IPPROTO_SCTP_ = 132,
             IPPROTO_UDPLITE_ = 136;

// len bytes at offset: in place when they lie in data[0, hlen), else
// copied into buf from the packet; null when they are not there.
const u8* header_at(const skbuff* skb, int offset, int len, const void* data, int hlen, void* buf) {
    if (offset < 0) return nullptr;
    if (offset + len <= hlen) return static_cast<const u8*>(data) + offset;
    if (!skb || skb_copy_bits(skb, offset, buf, len) < 0) return nullptr;
    return static_cast<const u8*>(buf);
}

u16 be16_at(const u8* p) { return static_cast<u16>(p[0] << 8 | p[1]); }

u32 word_at(const u8* p) {
    u32 w;
    memcpy(&w, p, 4);
    return w;
}

// The flow seed: drawn once, on first use, so that hashes cannot be
// predicted from outside; after that only the flag is tested.
u32 flow_seed_value;
bool flow_seed_ready;
DEFINE_SPINLOCK(flow_seed_lock);

u32 flow_seed() {
    if (likely(read_once(flow_seed_ready))) {
        barrier();
        return read_once(flow_seed_value);
    }
    unsigned long flags;
    spin_lock_irqsave(&flow_seed_lock, flags);
    if (!flow_seed_ready) {
        get_random_bytes(&flow_seed_value, sizeof(flow_seed_value));
        smp_mb();  // the seed is visible before the flag
        write_once(flow_seed_ready, true);
    }
    spin_unlock_irqrestore(&flow_seed_lock, flags);
    return flow_seed_value;
}

}  // namespace

u32 __skb_flow_get_ports(const skbuff* skb, int thoff, u8 ip_proto, const void* data, int hlen) {
    switch (ip_proto) {
        case IPPROTO_AH_:
            thoff += 4;
            break;
        case IPPROTO_TCP_:
        case IPPROTO_UDP_:
        case IPPROTO_DCCP_:
        case IPPROTO_ESP_:
        case IPPROTO_SCTP_:
        case IPPROTO_UDPLITE_:
            break;
        default:
            return 0;
    }
    if (!data && skb) {
        data = skb->data;
        hlen = static_cast<int>(skb_headlen(skb));
    }
    u8 buf[4];
    const u8* p = header_at(skb, thoff, 4, data, hlen, buf);
    return p ? word_at(p) : 0;
}
EXPORT_SYMBOL(__skb_flow_get_ports);

bool __skb_flow_dissect(const skbuff* skb, flow_keys* keys, const void* data, u16 proto, int nhoff,
                        int hlen) {
    if (!data) {
        data = skb->data;
        proto = skb->l3_proto;
        nhoff = skb_network_offset(skb);
        hlen = static_cast<int>(skb_headlen(skb));
    }
    memset(keys, 0, sizeof(*keys));
    u8 buf[40];
    u8 ip_proto = 0;
    for (;;) {
        const u16 p = be16_to_cpu(proto);
        const u8* h;
        switch (p) {
            case ETH_IP:
                h = header_at(skb, nhoff, 20, data, hlen, buf);
                if (!h || (h[0] & 0xf) < 5) return false;
                nhoff += (h[0] & 0xf) * 4;
                // A fragment has no transport header to read.
                ip_proto = (be16_at(h + 6) & 0x3fff) ? 0 : h[9];
                if (skb) {
                    keys->src = word_at(h + 12);
                    keys->dst = word_at(h + 16);
                }
                break;
            case ETH_IPV6: {
                h = header_at(skb, nhoff, 40, data, hlen, buf);
                if (!h) return false;
                ip_proto = h[6];
                nhoff += 40;
                if (skb) {
                    keys->src =
                        word_at(h + 8) ^ word_at(h + 12) ^ word_at(h + 16) ^ word_at(h + 20);
                    keys->dst =
                        word_at(h + 24) ^ word_at(h + 28) ^ word_at(h + 32) ^ word_at(h + 36);
                }
                u32 flow_label = (static_cast<u32>(h[1] & 0xf) << 16) | be16_at(h + 2);
                if (flow_label) {
                    keys->n_proto = proto;
                    keys->ip_proto = ip_proto;
                    keys->ports = cpu_to_be32(flow_label);
                    keys->thoff = static_cast<u16>(nhoff);
                    return true;
                }
                break;
            }
            case ETH_VLAN:
            case ETH_QINQ:
                h = header_at(skb, nhoff, 4, data, hlen, buf);
                if (!h) return false;
                proto = cpu_to_be16(be16_at(h + 2));
                nhoff += 4;
                continue;
            case ETH_PPPOE:
                h = header_at(skb, nhoff, 8, data, hlen, buf);
                if (!h) return false;
                nhoff += 8;
                switch (be16_at(h + 6)) {
                    case 0x0021:
                        proto = cpu_to_be16(ETH_IP);
                        continue;
                    case 0x0057:
                        proto = cpu_to_be16(ETH_IPV6);
                        continue;
                    default:
                        return false;
                }
            case ETH_TIPC:
                h = header_at(skb, nhoff, 16, data, hlen, buf);
                if (!h) return false;
                keys->src = word_at(h + 12);
                keys->dst = 0;
                keys->n_proto = proto;
                keys->thoff = static_cast<u16>(nhoff);
                return true;
            case ETH_FCOE:
                keys->thoff = static_cast<u16>(nhoff + 38);
                return false;
            default:
                return false;
        }
        // Tunnels: the walk goes on with the inner headers.
        if (ip_proto == IPPROTO_GRE_) {
            h = header_at(skb, nhoff, 4, data, hlen, buf);
            if (!h) return false;
            u16 flags = be16_at(h);
            if (!(flags & 0x4007)) {
                u16 inner = be16_at(h + 2);
                nhoff += 4 + 4 * (!!(flags & 0x8000) + !!(flags & 0x2000) + !!(flags & 0x1000));
                if (inner == ETH_BRIDGED) {
                    const u8* eth = header_at(skb, nhoff, 14, data, hlen, buf);
                    if (!eth) return false;
                    inner = be16_at(eth + 12);
                    nhoff += 14;
                }
                proto = cpu_to_be16(inner);
                continue;
            }
        } else if (ip_proto == IPPROTO_IPIP_) {
            proto = cpu_to_be16(ETH_IP);
            continue;
        } else if (ip_proto == IPPROTO_IPV6_) {
            proto = cpu_to_be16(ETH_IPV6);
            continue;
        }
        break;
    }
    keys->n_proto = proto;
    keys->ip_proto = ip_proto;
    keys->thoff = static_cast<u16>(nhoff);
    if (skb) keys->ports = __skb_flow_get_ports(skb, nhoff, ip_proto, data, hlen);
    return true;
}
EXPORT_SYMBOL(__skb_flow_dissect);

u32 __skb_get_poff(const skbuff* skb, const void* data, const flow_keys* keys, int hlen) {
    u32 poff = keys->thoff;
    switch (keys->ip_proto) {
        case IPPROTO_TCP_: {
            u8 buf[1];
            const u8* doff = header_at(skb, static_cast<int>(poff) + 12, 1, data, hlen, buf);
            if (!doff) return poff;
            u32 len = (doff[0] >> 4) * 4u;
            return poff + (len < 20 ? 20 : len);
        }
        case IPPROTO_UDP_:
        case IPPROTO_UDPLITE_:
        case IPPROTO_ICMP_:
        case IPPROTO_IGMP_:
        case IPPROTO_ICMPV6_:
            return poff + 8;
        case IPPROTO_DCCP_:
        case IPPROTO_SCTP_:
            return poff + 12;
        default:
            return poff;
    }
}
EXPORT_SYMBOL(__skb_get_poff);

u32 skb_get_poff(const skbuff* skb) {
    flow_keys keys;
    if (!__skb_flow_dissect(skb, &keys, nullptr, 0, 0, 0)) return 0;
    return __skb_get_poff(skb, skb->data, &keys, static_cast<int>(skb_headlen(skb)));
}
EXPORT_SYMBOL(skb_get_poff);

u32 flow_hash_from_keys(flow_keys* keys) {
    // Both directions of a flow put their keys in the same order.
    if (keys->dst < keys->src || (keys->dst == keys->src && keys->port16[1] < keys->port16[0])) {
        u32 a = keys->src;
        keys->src = keys->dst;
        keys->dst = a;
        u16 p = keys->port16[0];
        keys->port16[0] = keys->port16[1];
        keys->port16[1] = p;
    }
    u32 h = jhash_3words(keys->dst, keys->src, keys->ports, flow_seed() + 12);
    return h ? h : 1;
}
EXPORT_SYMBOL(flow_hash_from_keys);

void __skb_get_hash(skbuff* skb) {
    flow_keys keys;
    if (!__skb_flow_dissect(skb, &keys, nullptr, 0, 0, 0)) return;
    if (keys.ports) skb->hash_l4 = 1;
    skb->hash_sw = 1;
    skb->flow_hash = flow_hash_from_keys(&keys);
}
EXPORT_SYMBOL(__skb_get_hash);

u32 skb_get_hash(skbuff* skb) {
    if (!skb->hash_l4 && !skb->hash_sw) __skb_get_hash(skb);
    return skb->flow_hash;
}
EXPORT_SYMBOL(skb_get_hash);

// ---- Transmit queue choice ----

u16 __skb_tx_hash(const net_device*, skbuff* skb, unsigned num) {
    // A forwarded frame keeps to the queue it came in on, folded into range.
    if (skb->tx_queue) {
        unsigned h = skb->tx_queue - 1u;
        while (h >= num) h -= num;
        return static_cast<u16>(h);
    }
    return static_cast<u16>((static_cast<u64>(skb_get_hash(skb)) * num) >> 32);
}
EXPORT_SYMBOL(__skb_tx_hash);

u16 __netdev_pick_tx(net_device* dev, skbuff* skb) {
    const unsigned real = read_once(dev->real_num_tx_queues);
    sock* sk = skb->owner;
    const int cached = sk ? read_once(sk->sk_tx_queue_mapping) : -1;
    if (cached >= 0 && static_cast<unsigned>(cached) < real && !skb->reorder_ok)
        return static_cast<u16>(cached);
    rcu_read_lock();
    const int xps = get_xps_queue(dev, skb, real);
    rcu_read_unlock();
    u16 index = xps >= 0 ? static_cast<u16>(xps) : __skb_tx_hash(dev, skb, real);
    if (sk && cached != index && read_once(sk->sk_dst_cache)) write_once(sk->sk_tx_queue_mapping, int{index});
    return index;
}
EXPORT_SYMBOL(__netdev_pick_tx);

netdev_queue* netdev_pick_tx(net_device* dev, skbuff* skb, void* accel_priv) {
    if (!skb->tx_cpu) skb->tx_cpu = smp_processor_id() + 1u;
    // One read of the count: a queue chosen against it stays in range even
    // while the count shrinks on another CPU.
    const unsigned real = read_once(dev->real_num_tx_queues);
    unsigned index = 0;
    if (real > 1) {
        const net_device_ops* ops = dev->netdev_ops;
        index = ops->ndo_select_queue ? ops->ndo_select_queue(dev, skb, accel_priv, __netdev_pick_tx)
                                      : __netdev_pick_tx(dev, skb);
        if (!accel_priv && index >= real) {
            if (net_ratelimit())
                pr_warn("%s selects TX queue %d, but real number of TX queues is %d\n", dev->name, index,
                        real);
            index = 0;
        }
    }
    skb->tx_queue = static_cast<u16>(index);
    return netdev_get_tx_queue(dev, index);
}
EXPORT_SYMBOL(netdev_pick_tx);
