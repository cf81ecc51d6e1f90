// Start-up of rpc_pipefs and the server side's per-namespace state.
#include <net/net_namespace.h>
#include <ulvek/init.h>
#include <ulvek/printk.h>
#include <ulvek/sunrpc/rpc_pipe_fs.h>

namespace {

int init_sunrpc_svc() {
    int err = rpc_pipefs_init_net(&init_net);
    if (err) goto fail;
    err = register_rpc_pipefs();
    if (err) {
        rpc_pipefs_exit_net(&init_net);
        goto fail;
    }
    return 0;
fail:
    pr_err("RPC: server start-up failed (%d)\n", err);
    return err;
}

}  // namespace

fs_initcall(init_sunrpc_svc);
