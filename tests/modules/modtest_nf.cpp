// Test module: three netfilter hooks on IPv4 local output (priorities -100,
// 0 and 100) that act on UDP datagrams to one port. Each returns the
// verdict its slot in modtest_nf_verdicts holds and appends its number to
// modtest_nf_trace; a hook that steals a packet frees it.
#include <net/ip.h>
#include <net/netfilter.h>
#include <net/udp.h>
#include <net/inet_common.h>
#include <ulvek/module.h>

namespace {

int port = 9;

unsigned hook_fn(const nf_hook_record* rec, skbuff* skb, const net_device*, const net_device*, nf_okfn);

nf_hook_record hooks[] = {
    {.link = {}, .hook = hook_fn, .owner = THIS_MODULE, .priv = reinterpret_cast<void*>(1), .pf = NFPROTO_IPV4,
     .hooknum = NF_INET_LOCAL_OUT, .priority = 0},
    {.link = {}, .hook = hook_fn, .owner = THIS_MODULE, .priv = reinterpret_cast<void*>(2), .pf = NFPROTO_IPV4,
     .hooknum = NF_INET_LOCAL_OUT, .priority = 100},
    {.link = {}, .hook = hook_fn, .owner = THIS_MODULE, .priv = reinterpret_cast<void*>(0), .pf = NFPROTO_IPV4,
     .hooknum = NF_INET_LOCAL_OUT, .priority = -100},
};

}  // namespace

extern "C" {
unsigned modtest_nf_verdicts[3] = {NF_ACCEPT, NF_ACCEPT, NF_ACCEPT};
unsigned modtest_nf_trace;  // hook numbers in the order they ran, one decimal digit each
}

namespace {

unsigned hook_fn(const nf_hook_record* rec, skbuff* skb, const net_device*, const net_device*, nf_okfn) {
    const iphdr* iph = ip_hdr(skb);
    if (iph->protocol != IPPROTO_UDP) return NF_ACCEPT;
    const auto* uh = reinterpret_cast<const udphdr*>(reinterpret_cast<const u8*>(iph) + iph->ihl * 4);
    if (uh->dest != htons(static_cast<u16>(port))) return NF_ACCEPT;
    unsigned id = static_cast<unsigned>(reinterpret_cast<unsigned long>(rec->priv));
    modtest_nf_trace = modtest_nf_trace * 10 + id + 1;
    unsigned verdict = modtest_nf_verdicts[id];
    if ((verdict & NF_VERDICT_MASK) == NF_STOLEN) kfree_skb(skb);
    return verdict;
}

int __init modtest_nf_init() { return nf_register_hooks(hooks, 3); }

void modtest_nf_exit() { nf_unregister_hooks(hooks, 3); }

}  // namespace

module_param(port, int, 0444);
MODULE_LICENSE("GPL");
EXPORT_SYMBOL(modtest_nf_verdicts);
EXPORT_SYMBOL(modtest_nf_trace);

module_init(modtest_nf_init);
module_exit(modtest_nf_exit);
