// Seams between rpc_pipefs and the RPC client and scheduler.
#pragma once

#include <ulvek/workqueue.h>

// The work queue that runs RPC's deferred work (upcall time-outs).
static inline workqueue* rpciod_queue() { return system_wq; }

// The RPC client's handler of mount and unmount (its clients' directories).
static inline int rpc_clients_notifier_register() { return 0; }
static inline void rpc_clients_notifier_unregister() {}
