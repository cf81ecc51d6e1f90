// Stand-ins for the rpcbind client until the RPC client is linked in:
// there is no local rpcbind to talk to, so registration reports that.
#include <ulvek/errno.h>

#include "rpcb_seam.h"

[[gnu::weak]] int rpcb_create_local(net*) { return 0; }
[[gnu::weak]] void rpcb_put_local(net*) {}
[[gnu::weak]] int rpcb_register(net*, u32, u32, int, unsigned short) { return -ECONNREFUSED; }
[[gnu::weak]] int rpcb_v4_register(net*, u32, u32, const sockaddr*, const char*) { return -EPROTONOSUPPORT; }
