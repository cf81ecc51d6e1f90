// The last IPv6 output step for locally made packets and the hop limit of
// a route: what the IPv6 module's senders and built-in tunnels share.
#include <net/if_inet6.h>
#include <net/ip6_route.h>
#include <net/ip_fib.h>
#include <net/ipv6.h>
#include <net/net_namespace.h>
#include <net/netfilter.h>
#include <ulvek/byteorder.h>
#include <ulvek/export.h>

int __ip6_local_out(skbuff* skb) {
    // A payload over 64 KiB travels as a jumbogram, whose length is in
    // its hop-by-hop option instead.
    const u32 len = skb->len - sizeof(ipv6hdr);
    reinterpret_cast<ipv6hdr*>(skb_network_header(skb))->payload_len = htons(len > 0xffff ? 0 : static_cast<u16>(len));
    IP6CB(skb)->nhoff = offsetof(ipv6hdr, nexthdr);
    return nf_hook_thresh(NFPROTO_IPV6, NF_INET_LOCAL_OUT, skb, nullptr, skb_dst(skb)->dev, dst_output, NF_IP_PRI_FIRST);
}

int ip6_local_out(skbuff* skb) {
    int err = __ip6_local_out(skb);
    if (likely(err == 1)) err = dst_output(skb);
    return err;
}

int ip6_dst_hoplimit(const dst* entry) {
    if (const u32 hop = dst_metric_raw(entry, RTAX_HOPLIMIT)) return static_cast<int>(hop);
    rcu_read_lock();
    const inet6_dev* idev = __in6_dev_get(entry->dev);
    int hop;
    if (idev) {
        hop = idev->cnf.hop_limit;
    } else {
        const ipv6_devconf* all = dev_net(entry->dev)->ipv6.devconf_all;
        hop = all ? all->hop_limit : IPV6_DEFAULT_HOPLIMIT;
    }
    rcu_read_unlock();
    return hop;
}

EXPORT_SYMBOL(__ip6_local_out);
EXPORT_SYMBOL(ip6_local_out);
EXPORT_SYMBOL(ip6_dst_hoplimit);
