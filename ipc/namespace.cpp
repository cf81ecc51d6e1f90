// The one IPC namespace and the start-up of System V IPC.
#include <ulvek/init.h>
#include <ulvek/ipc.h>
#include <ulvek/ktime.h>
#include <ulvek/timekeeping.h>

#include "util.h"

ipc_ns init_ipc_ns;

u32 ipc_now() { return static_cast<u32>(get_seconds()); }

namespace {

int ipc_ns_init() {
    atomic_set(&init_ipc_ns.count, 1);
    shm_init_ns();
    return 0;
}

int ipc_init() {
    sem_init();
    msg_init();
    shm_init();
    return 0;
}

}  // namespace

pure_initcall(ipc_ns_init);
device_initcall(ipc_init);
