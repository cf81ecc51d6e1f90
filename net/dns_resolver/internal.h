// What the DNS resolver's key type and query share.
#pragma once

#include <ulvek/key.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>

// An answer: what the user key type's revoke and destroy free (the RCU
// record first), then the result and a terminating zero.
struct dns_payload {
    rcu_callback rcu;
    u16 datalen;
    char data[];
};

extern key_type key_type_dns_resolver;
extern const cred* dns_resolver_cache;
extern unsigned dns_resolver_debug;

#define dns_kdebug(FMT, ...)                                                                    \
    do {                                                                                        \
        if (unlikely(dns_resolver_debug))                                                       \
            printk(KERN_DEBUG "[%-6.6s] " FMT "\n", current->comm, ##__VA_ARGS__);              \
    } while (0)
#define dns_kenter(FMT, ...) dns_kdebug("==> %s(" FMT ")", __func__, ##__VA_ARGS__)
#define dns_kleave(FMT, ...) dns_kdebug("<== %s()" FMT, __func__, ##__VA_ARGS__)
