// Declarations shared by the IPsec core's own files.
#pragma once

#include <net/ip.h>
#include <net/netfilter.h>
#include <net/net_namespace.h>
#include <ulvek/bug.h>
#include <ulvek/byteorder.h>
#include <ulvek/jiffies.h>
#include <ulvek/xfrm.h>

hash_list_head* xfrm_hash_alloc(unsigned sz);
void xfrm_hash_free(hash_list_head* n, unsigned sz);
// Whether every bucket of a table of hmask + 1 buckets is empty.
static inline bool xfrm_hash_empty(const hash_list_head* t, unsigned hmask) {
    for (unsigned i = 0; i <= hmask; i++)
        if (!hlist_empty(&t[i])) return false;
    return true;
}

int xfrm_state_init(net* ns);
void xfrm_state_fini(net* ns);
int xfrm_policy_init(net* ns);
void xfrm_policy_fini(net* ns);
void xfrm_input_init();

// The family's bundle operations as the namespace holds them.
dst_ops* xfrm_net_dst_ops(net* ns, unsigned family);

// Looks a state up by SPI; caller holds the state lock.
xfrm_state* __xfrm_state_lookup(net_xfrm* nx, u32 mark, const xfrm_address* daddr, u32 spi, u8 proto,
                                unsigned short family);
void xfrm_policy_requeue(xfrm_policy* old, xfrm_policy* n);
void xfrm_queue_purge(skbuff_queue* list);
void xfrm_policy_queue_process(unsigned long arg);
int xfrm_dev_event(notifier* nb, unsigned long event, void* ptr);
// The flow cache's resolver of inbound policies.
flow_result_object* xfrm_policy_lookup(net* ns, const flow_desc* fl, u16 family, u8 dir, flow_result_object* old,
                                      void* ctx);

// Hash of a selector's addresses under a direction's thresholds.
static inline u32 xfrm_jhash_2words(u32 a, u32 b) {
    return jhash_final(a + 0xdeadbeef, b + 0xdeadbeef, 0);
}

// Seconds to a timer delay, bounded to what a timer holds.
static inline unsigned long xfrm_secs_to_jiffies(long secs) {
    if (secs >= 2147483) return 0x7FFFFFFE;
    return static_cast<unsigned long>(secs) * HZ;
}
