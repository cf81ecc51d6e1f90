// Socket filters: the program attached to a socket decides which packets it
// keeps.
#pragma once

#include <net/sock.h>

// The attached filter's verdict on a packet: 0 to keep it, or an error.
// Attaching programs is not built yet, so no socket has one and every
// packet is kept.
static inline int sk_filter(struct sock* sk, skbuff*) { return sk->sk_filter ? -EPERM : 0; }
static inline void sk_filter_release_on_free(struct sock* sk) { sk->sk_filter = nullptr; }
