// The network's own log rate limit, tuned through net.core.message_cost
// and message_burst, so that a flood of bad packets cannot flood the log
// and the rest of the kernel's messages keep their own budget.
#include <net/sock.h>
#include <ulvek/export.h>
#include <ulvek/jiffies.h>
#include <ulvek/ratelimit.h>

constinit rate_limit_state net_ratelimit_state = RATELIMIT_STATE_INIT(5 * HZ, 10);

// net.core.warnings: kept for programs that set it; nothing reads it.
constinit int net_msg_warn = 0;

int net_ratelimit_fn(const char* func) { return ___ratelimit(&net_ratelimit_state, func); }
EXPORT_SYMBOL(net_ratelimit_fn);
