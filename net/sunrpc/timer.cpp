// Round-trip estimator: mean and mean deviation with gains 1/8 and 1/4,
// per timer class, for datagram retransmission time-outs.
#include <ulvek/export.h>
#include <ulvek/sunrpc/timer.h>

namespace {
constexpr long RTT_INITDEV = 200;     // jiffies
constexpr long RTT_MINDEV = 100;
constexpr unsigned long RTT_MAXTIMEOUT = 60000;
}  // namespace

extern "C" {

void rpc_init_rtt(rpc_rtt* rt, unsigned long timeo) {
    rt->rto_default = timeo;
    const s32 init = timeo > static_cast<unsigned long>(RTT_INITDEV)
                         ? static_cast<s32>((timeo - RTT_INITDEV) << 3)
                         : 0;
    for (unsigned i = 0; i < RPC_RTT_CLASSES; i++) {
        rt->smoothed_rtt[i] = init;
        rt->smoothed_dev[i] = RTT_INITDEV;
        rt->timeout_count[i] = 0;
    }
}
EXPORT_SYMBOL(rpc_init_rtt);

void rpc_update_rtt(rpc_rtt* rt, unsigned timer, long m) {
    if (!timer-- || timer >= RPC_RTT_CLASSES) return;
    if (m < 0) return;  // the clock wrapped
    if (m == 0) m = 1;
    s32* srtt = &rt->smoothed_rtt[timer];
    m -= *srtt >> 3;
    *srtt += static_cast<s32>(m);
    if (m < 0) m = -m;
    s32* sdrtt = &rt->smoothed_dev[timer];
    m -= *sdrtt >> 2;
    *sdrtt += static_cast<s32>(m);
    if (*sdrtt < RTT_MINDEV) *sdrtt = RTT_MINDEV;
}
EXPORT_SYMBOL(rpc_update_rtt);

unsigned long rpc_calc_rto(rpc_rtt* rt, unsigned timer) {
    if (!timer-- || timer >= RPC_RTT_CLASSES) return rt->rto_default;
    unsigned long res = (static_cast<unsigned long>(rt->smoothed_rtt[timer]) + 7) >> 3;
    res += static_cast<unsigned long>(rt->smoothed_dev[timer]);
    return res > RTT_MAXTIMEOUT ? RTT_MAXTIMEOUT : res;
}
EXPORT_SYMBOL(rpc_calc_rto);

}  // extern "C"
