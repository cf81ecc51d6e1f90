// The IPv4 route cache's generation: cached routes made before a flush are
// no longer valid once the generation moves on.
#include <net/ip_fib.h>
#include <net/net_namespace.h>

void rt_cache_flush(net* ns) { atomic_inc(&ns->ipv4.rt_genid); }
