// Round-trip estimator: smoothed round-trip time and mean deviation per
// timer class, from which datagram transports derive retransmission
// time-outs.
#pragma once

#include <ulvek/types.h>

constexpr unsigned RPC_RTT_CLASSES = 5;

struct rpc_rtt {
    unsigned long rto_default;
    s32 smoothed_rtt[RPC_RTT_CLASSES];  // jiffies x 8
    s32 smoothed_dev[RPC_RTT_CLASSES];
    s32 timeout_count[RPC_RTT_CLASSES];
};

extern "C" {
void rpc_init_rtt(rpc_rtt* rt, unsigned long timeo);
void rpc_update_rtt(rpc_rtt* rt, unsigned timer, long m);
unsigned long rpc_calc_rto(rpc_rtt* rt, unsigned timer);
}

static inline int rpc_ntimeo(const rpc_rtt* rt, unsigned timer) {
    return timer ? rt->timeout_count[timer - 1] : 0;
}

// Follows the number of retransmissions before a reply (n): down by one
// after a clean reply, else n, at most 8.
static inline void rpc_set_timeo(rpc_rtt* rt, unsigned timer, int n) {
    if (!timer) return;
    s32* t = &rt->timeout_count[timer - 1];
    if (n < *t) {
        if (*t > 0) (*t)--;
        return;
    }
    *t = n > 8 ? 8 : n;
}
