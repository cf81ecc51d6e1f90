// RPC clients: creation, cloning and release, running calls as tasks, and
// the queries callers make of a client's transport.
#include <ulvek/bug.h>
#include <ulvek/dcache.h>
#include <ulvek/delay.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/idr.h>
#include <ulvek/kernel.h>
#include <ulvek/net.h>
#include <ulvek/printk.h>
#include <ulvek/rcupdate.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/sunrpc/clnt.h>
#include <ulvek/sunrpc/netns.h>
#include <ulvek/un.h>
#include <ulvek/utsname.h>
#include <ulvek/wait.h>
#include <ulvek/in.h>
#include <ulvek/in6.h>
#include <net/inet_common.h>

namespace {

// Builds RPC clients on transports and runs calls through them as tasks. rpc_create makes a
// transport and a root client and normally pings the server; a clone shares the transport and
// holds a reference on its parent. Each task set on a client holds a reference too and sits on its
// task list under clnt->lock, so a client goes only after its calls and clones. Clients are also
// listed per network namespace, where pipefs mount and unmount events find them.
DEFINE_IDA(rpc_clids);
// Shared by all clients, so a waiter in rpc_shutdown_client may be woken for another client and
// tests its own task list again.
DECLARE_WAIT_QUEUE_HEAD(destroy_wait);

void rpcproc_encode_null(rpc_rqst*, xdr_stream*, const void*) {}
// Does nothing but has to exist: call_transmit takes a procedure without a decoder as one that
// expects no reply, and a ping would then end without waiting for the server.
int rpcproc_decode_null(rpc_rqst*, xdr_stream*, void*) { return 0; }

void rpc_default_callback(rpc_task*, void*) {}

rpc_transport* clnt_xprt(rpc_clnt* clnt) {
    rcu_read_lock();
    rpc_transport* x = rcu_dereference(clnt->transport);
    rcu_read_unlock();
    return x;
}

rpc_transport* rpc_clnt_set_transport(rpc_clnt* clnt, rpc_transport* xprt, const rpc_retrans_policy* timeout) {
    spin_guard g(&clnt->lock);
    // An unbound transport needs a port lookup. The flag is only ever set here, so a client that
    // already uses rpcbind goes on doing so.
    if (!xprt_bound(xprt)) clnt->use_rpcbind = 1;
    clnt->timeout = timeout;
    rpc_transport* old = clnt->transport;
    rcu_assign_pointer(clnt->transport, xprt);
    // The old transport's reference passes to the caller, who puts it back or drops it.
    return old;
}

void client_unlist(rpc_clnt* clnt) {
    // The list is found through the transport's namespace, so the client must still have the
    // transport it was listed under.
    sunrpc_net* sn = sunrpc_net_of(clnt_xprt(clnt)->net_ns);
    spin_guard g(&sn->client_list_lock);
    list_del_init(&clnt->net_link);
}

// A client of a program with a pipe directory gets "clnt<n>" in it while
// rpc_pipefs is mounted, for its info file and the pipes of its flavours.
// The numbers come from one counter for all clients and are not reused, so
// a daemon never mistakes a new client for one it knew; a name still taken
// is passed over. Returns none when the program's directory is missing.
dentry* rpc_setup_pipedir_sb(super_block* sb, rpc_clnt* clnt) {
    static constinit atomic_t clntid = ATOMIC_INIT(0);
    const char* dir = clnt->program->pipe_dir_name;
    dentry* parent = rpc_d_lookup_sb(sb, dir);
    if (!parent) {
        pr_info("RPC: pipefs directory doesn't exist: %s\n", dir);
        return nullptr;
    }
    char name[15];
    dentry* d;
    for (;;) {
        // The counter is raised first and 1 taken off, so the first name is clnt0. The number is
        // in hex: the 26th client gets clnt19.
        snprintf(name, sizeof(name), "clnt%x", static_cast<unsigned>(atomic_inc_return(&clntid) - 1));
        d = rpc_create_client_dir(parent, name, clnt);
        // Only a name already taken goes round again, with the next number. Success and other
        // errors leave the loop.
        if (!IS_ERR(d) || PTR_ERR(d) != -EEXIST) break;
    }
    dput(parent);
    if (IS_ERR(d)) pr_info("RPC: Couldn't create pipefs entry %s/%s, error %ld\n", dir, name, PTR_ERR(d));
    return d;
}

int setup_pipedir(rpc_clnt* clnt) {
    if (!clnt->program->pipe_dir_name) return 0;
    net* ns = clnt_xprt(clnt)->net_ns;
    super_block* sb = rpc_get_sb_net(ns);
    // An unmounted pipefs is no failure, because the mount event makes the directory later. A
    // missing program directory comes back as null and counts as success as well.
    if (!sb) return 0;
    dentry* d = rpc_setup_pipedir_sb(sb, clnt);
    rpc_put_sb_net(ns);
    return IS_ERR(d) ? static_cast<int>(PTR_ERR(d)) : 0;
}

void remove_pipedir(rpc_clnt* clnt) {
    net* ns = clnt_xprt(clnt)->net_ns;
    // The put pairs with a successful get only, so nothing is put when pipefs isn't mounted.
    if (!rpc_get_sb_net(ns)) return;
    ignore_result(rpc_remove_client_dir(clnt));
    rpc_put_sb_net(ns);
}

int rpc_client_register(rpc_clnt* clnt, u32 flavor, const char* client_name) {
    sunrpc_net* sn = sunrpc_net_of(clnt_xprt(clnt)->net_ns);
    // The directory is made before the flavour, whose pipes belong in it.
    const int err = setup_pipedir(clnt);
    if (err) return err;
    {
        spin_guard g(&sn->client_list_lock);
        list_add(&clnt->net_link, &sn->clients);
    }
    auth_create_args args = {flavor, client_name};
    rpc_auth* auth = rpcauth_create(&args, clnt);
    if (IS_ERR(auth)) {
        // Undoes the listing and the directory here, so on an error the caller finds the client
        // unregistered and frees only what it set up itself.
        client_unlist(clnt);
        remove_pipedir(clnt);
        return static_cast<int>(PTR_ERR(auth));
    }
    return 0;
}

// Frees a client whose last reference went; returns its parent (none for
// a root client).
rpc_clnt* rpc_free_client(rpc_clnt* clnt) {
    // A root client is its own parent. It gives null, which stops the loop in rpc_release_client;
    // otherwise that loop would drop a reference on freed memory.
    rpc_clnt* parent = clnt->parent == clnt ? nullptr : clnt->parent;
    // Both calls look up the namespace through the transport, so they come before its reference is
    // dropped.
    client_unlist(clnt);
    remove_pipedir(clnt);
    rpc_free_iostats(clnt->metrics);
    xprt_put(rcu_dereference(clnt->transport));
    ida_simple_remove(&rpc_clids, clnt->client_id);
    kfree(clnt);
    return parent;
}

rpc_clnt* rpc_new_client(const rpc_create_params* args, rpc_transport* xprt, rpc_clnt* parent) {
    const rpc_program* program = args->program;
    int err = -EINVAL;
    const rpc_version* version;
    rpc_clnt* clnt = nullptr;
    // The version is an index into the program's table, which may have empty entries. A number
    // past the end and an empty entry both give -EINVAL.
    if (args->version >= program->version_count) goto out_put;
    version = program->versions[args->version];
    if (!version) goto out_put;
    err = -ENOMEM;
    clnt = static_cast<rpc_clnt*>(kzalloc(sizeof(*clnt), GFP_KERNEL));
    if (!clnt) goto out_put;
    clnt->parent = parent ? parent : clnt;
    // Gives the id itself, 0 or more, in err, which is why err is set to -ENOMEM again before the
    // next check.
    err = ida_simple_get(&rpc_clids, 0, 0, GFP_KERNEL);
    if (err < 0) goto out_free;
    clnt->client_id = static_cast<u32>(err);
    clnt->procedures = version->procs;
    clnt->proc_count = version->proc_count;
    clnt->version_number = version->number;
    // The override lets a client use another program number with the same procedures. Clones pass
    // on the number of the client they come from.
    clnt->program_number = args->program_override ? args->program_override : program->number;
    clnt->program = program;
    clnt->stats = program->stats;
    clnt->metrics = rpc_alloc_iostats(clnt);
    err = -ENOMEM;
    if (!clnt->metrics) goto out_id;
    rpc_init_pipe_dir_head(&clnt->pipe_objects);
    INIT_LIST_HEAD(&clnt->tasks);
    INIT_LIST_HEAD(&clnt->net_link);
    spin_lock_init(&clnt->lock);
    {
        const rpc_retrans_policy* timeout = xprt->default_timeout;
        // The caller's policy is copied into the client, so the caller's own need not outlive this
        // call. Without one, the transport's default is used in place.
        if (args->retrans) {
            clnt->timeout_default = *args->retrans;
            timeout = &clnt->timeout_default;
        }
        rpc_clnt_set_transport(clnt, xprt, timeout);
        clnt->rtt = &clnt->rtt_default;
        rpc_init_rtt(&clnt->rtt_default, timeout->initial_timeout);
    }
    atomic_set(&clnt->ref_count, 1);
    {
        const char* node = args->node_name ? args->node_name : init_uts_ns.nodename;
        // Names longer than UNX_MAXNODENAME are cut to that length.
        clnt->nodename_len = static_cast<int>(min(strlen(node), static_cast<size_t>(UNX_MAXNODENAME)));
        memcpy(clnt->nodename, node, static_cast<size_t>(clnt->nodename_len));
    }
    err = rpc_client_register(clnt, args->auth_flavor, args->client_name);
    if (err) goto out_metrics;
    // Taken only after everything has succeeded, so the error paths leave the parent's count
    // alone.
    if (parent) atomic_inc(&parent->ref_count);
    return clnt;
out_metrics:
    rpc_free_iostats(clnt->metrics);
out_id:
    ida_simple_remove(&rpc_clids, clnt->client_id);
out_free:
    kfree(clnt);
out_put:
    // The function takes over the caller's reference on xprt: the client owns it on success, and
    // here it is dropped on failure.
    xprt_put(xprt);
    return static_cast<rpc_clnt*>(ERR_PTR(err));
}

int rpc_ping(rpc_clnt* clnt) {
    rpc_cred* cred = null_auth.ops->lookup_cred(&null_auth, nullptr, 0);
    rpc_message msg = {&rpcproc_null, nullptr, nullptr, cred};
    // The two flags make an unreachable server fail the ping: connection errors end it at once and
    // a major time-out gives -ETIMEDOUT.
    int err = rpc_call_sync(clnt, &msg, TF_SOFT | TF_SOFT_CONNECT);
    put_rpccred(cred);
    return err;
}

rpc_clnt* rpc_create_xprt(rpc_create_params* args, rpc_transport* xprt) {
    rpc_clnt* clnt = rpc_new_client(args, xprt, nullptr);
    if (IS_ERR(clnt)) return clnt;
    // The ping runs before the options below are set. log_failures is still 0 from the zeroed
    // allocation, so a failed ping adds none of the messages that flag controls.
    if (!(args->create_flags & CREATE_NO_PING)) {
        const int err = rpc_ping(clnt);
        if (err) {
            rpc_shutdown_client(clnt);
            return static_cast<rpc_clnt*>(ERR_PTR(err));
        }
    }
    clnt->soft_timeouts = !(args->create_flags & CREATE_HARD);
    // ORed in, since the flag may already have been set for an unbound transport and must survive.
    clnt->use_rpcbind |= !!(args->create_flags & CREATE_AUTOBIND);
    clnt->disconnect_retry = !!(args->create_flags & CREATE_DISCONNECT_RETRY);
    clnt->no_retrans_timeout = !!(args->create_flags & CREATE_NO_RETRANS_TIMEOUT);
    clnt->log_failures = !(args->create_flags & CREATE_QUIET);
    return clnt;
}

rpc_clnt* __rpc_clone_client(rpc_create_params* args, rpc_clnt* clnt) {
    rcu_read_lock();
    // The clone needs a reference of its own. It is taken inside the read section, where a
    // transport being replaced can't yet have been put by rpc_switch_client_transport.
    rpc_transport* xprt = xprt_get(rcu_dereference(clnt->transport));
    rcu_read_unlock();
    if (!xprt) return static_cast<rpc_clnt*>(ERR_PTR(-ENOMEM));
    args->server_name = xprt->server_name;
    args->node_name = clnt->nodename;
    rpc_clnt* child = rpc_new_client(args, xprt, clnt);
    if (IS_ERR(child)) return child;
    // Makes rpc_force_rebind do nothing for clones, so a clone in trouble doesn't clear the port
    // binding of the shared transport.
    child->use_rpcbind = 0;
    child->soft_timeouts = clnt->soft_timeouts;
    child->no_retrans_timeout = clnt->no_retrans_timeout;
    child->disconnect_retry = clnt->disconnect_retry;
    child->log_failures = clnt->log_failures;
    return child;
}

// rpc_pipefs mounted or unmounted: every client made before gets its
// directory, or loses it. One client at a time is picked under the list
// lock and held while its directory is made or removed.
bool pipefs_event_applies(rpc_clnt* clnt, unsigned long event) {
    if (!clnt->program->pipe_dir_name) return false;
    if (event == RPC_PIPEFS_MOUNT) return !clnt->pipe_objects.dir_dentry;
    return clnt->pipe_objects.dir_dentry != nullptr;
}

int rpc_pipefs_event(notifier*, unsigned long event, void* ptr) {
    if (event != RPC_PIPEFS_MOUNT && event != RPC_PIPEFS_UMOUNT) {
        pr_err("%s: unknown event: %ld\n", "__rpc_clnt_handle_event", static_cast<long>(event));
        return -ENOTSUPP;
    }
    auto* sb = static_cast<super_block*>(ptr);
    sunrpc_net* sn = sunrpc_net_of(static_cast<net*>(sb->s_fs_info));
    // Each round searches from the head, since the lock was dropped in between. To come to an end
    // it needs the calls below to change dir_dentry, so that a client already handled no longer
    // matches.
    for (;;) {
        rpc_clnt* found = nullptr;
        {
            spin_guard g(&sn->client_list_lock);
            rpc_clnt* clnt;
            list_for_each_entry(clnt, &sn->clients, net_link) {
                // A client on its way out (no reference left) is skipped.
                if (pipefs_event_applies(clnt, event) && atomic_add_unless(&clnt->ref_count, 1, 0)) {
                    found = clnt;
                    break;
                }
            }
        }
        if (!found) return 0;
        int err;
        if (event == RPC_PIPEFS_MOUNT) {
            dentry* d = rpc_setup_pipedir_sb(sb, found);
            // Stricter than at client creation: during a mount, a missing program directory is
            // reported as -ENOENT and stops the walk.
            err = !d ? -ENOENT : IS_ERR(d) ? static_cast<int>(PTR_ERR(d)) : 0;
        } else {
            err = rpc_remove_client_dir(found);
        }
        // Done with the list lock released, because dropping the last reference frees the client,
        // and client_unlist takes that same lock.
        rpc_release_client(found);
        if (err) return err;
    }
}

constinit notifier rpc_clients_block = {rpc_pipefs_event, nullptr, 1};

}  // namespace

// Procedure 0, with no arguments or results, used for pings and rpc_call_null.
const rpc_proc_entry rpcproc_null = {0, rpcproc_encode_null, rpcproc_decode_null, 0, 0, 0, 0, 0, nullptr};
const rpc_call_ops rpc_default_ops = {nullptr, rpc_default_callback, nullptr, nullptr};

extern "C" {

int rpc_clients_notifier_register() { return rpc_pipefs_notifier_register(&rpc_clients_block); }
void rpc_clients_notifier_unregister() { rpc_pipefs_notifier_unregister(&rpc_clients_block); }

rpc_clnt* rpc_create(rpc_create_params* args) {
    char servername[48];
    xprt_create_args xargs = {};
    xargs.ident = args->protocol;
    xargs.net_ns = args->net_ns;
    xargs.dstaddr = args->address;
    xargs.addrlen = args->address_len;
    xargs.srcaddr = args->source_address;
    xargs.server_name = args->server_name;
    xargs.bc_xprt = args->backchannel;
    if (args->create_flags & CREATE_UNLIMITED_SLOTS) xargs.flags |= XC_INFINITE_SLOTS;
    if (args->create_flags & CREATE_NO_IDLE_TIMEOUT) xargs.flags |= XC_NO_IDLE_TIMEOUT;
    // Without a given name, the address in text form stands in for it. A socket path of more than
    // 47 characters is cut to fit the buffer.
    if (!xargs.server_name) {
        servername[0] = 0;
        switch (args->address->sa_family) {
        case AF_UNIX:
            snprintf(servername, sizeof(servername), "%s",
                     reinterpret_cast<const sockaddr_un*>(args->address)->sun_path);
            break;
        case AF_INET:
            snprintf(servername, sizeof(servername), "%pI4",
                     &reinterpret_cast<const sockaddr_in*>(args->address)->sin_addr.s_addr);
            break;
        case AF_INET6:
            snprintf(servername, sizeof(servername), "%pI6",
                     &reinterpret_cast<const sockaddr_in6*>(args->address)->sin6_addr);
            break;
        default:
            // An unknown address family is refused before a transport exists, so there is nothing
            // to release.
            return static_cast<rpc_clnt*>(ERR_PTR(-EINVAL));
        }
        xargs.server_name = servername;
    }
    rpc_transport* xprt = xprt_create_transport(&xargs);
    if (IS_ERR(xprt)) return reinterpret_cast<rpc_clnt*>(xprt);
    // Set before the client is made, because its ping may already open the connection and the
    // choice of port has to be known by then.
    xprt->reserved_port = !(args->create_flags & CREATE_NONPRIV_PORT);
    return rpc_create_xprt(args, xprt);
}
EXPORT_SYMBOL(rpc_create);

rpc_clnt* rpc_clone_client(rpc_clnt* clnt) {
    rpc_create_params args = {};
    args.program = clnt->program;
    // Keeps the number the client really uses, which may differ from the program's own.
    args.program_override = clnt->program_number;
    args.version = clnt->version_number;
    args.auth_flavor = clnt->auth->pseudoflavor;
    return __rpc_clone_client(&args, clnt);
}
EXPORT_SYMBOL(rpc_clone_client);

rpc_clnt* rpc_clone_client_set_auth(rpc_clnt* clnt, u32 flavor) {
    rpc_create_params args = {};
    args.program = clnt->program;
    args.program_override = clnt->program_number;
    args.version = clnt->version_number;
    args.auth_flavor = flavor;
    return __rpc_clone_client(&args, clnt);
}
EXPORT_SYMBOL(rpc_clone_client_set_auth);

rpc_clnt* rpc_bind_new_program(rpc_clnt* old, const rpc_program* program, u32 vers) {
    rpc_create_params args = {};
    args.program = program;
    args.program_override = program->number;
    args.version = vers;
    args.auth_flavor = old->auth->pseudoflavor;
    rpc_clnt* clnt = __rpc_clone_client(&args, old);
    if (IS_ERR(clnt)) return clnt;
    // The transport is known to work, but the server may not offer this program or version. The
    // ping finds out: an unknown program gives -EPFNOSUPPORT and an unknown version
    // -EPROTONOSUPPORT.
    int err = rpc_ping(clnt);
    if (err) {
        rpc_shutdown_client(clnt);
        return static_cast<rpc_clnt*>(ERR_PTR(err));
    }
    return clnt;
}
EXPORT_SYMBOL(rpc_bind_new_program);

int rpc_switch_client_transport(rpc_clnt* clnt, xprt_create_args* args, const rpc_retrans_policy* timeout) {
    rpc_transport* xprt = xprt_create_transport(args);
    if (IS_ERR(xprt)) return static_cast<int>(PTR_ERR(xprt));
    const rpc_retrans_policy* old_timeo = clnt->timeout;
    // The old policy may be the client's own copy: keep it for a failure.
    const rpc_retrans_policy old_default = clnt->timeout_default;
    rpc_clnt* parent = clnt->parent;
    clnt->timeout_default = *timeout;
    // Leaving the list and removing the directory both go through the client's transport, so they
    // come before the switch, while the old namespace can still be reached.
    client_unlist(clnt);
    remove_pipedir(clnt);
    rpc_transport* old = rpc_clnt_set_transport(clnt, xprt, &clnt->timeout_default);
    // With a transport of its own the client no longer depends on its parent and becomes a root.
    // The parent's reference is kept until registration has succeeded.
    clnt->parent = clnt;
    const u32 flavor = clnt->auth->pseudoflavor;
    int err = rpc_client_register(clnt, flavor, nullptr);
    if (err) {
        // Puts back the policy, transport and parent and registers the client again, then drops
        // the new transport. The policy's contents go first, as old_timeo may point at
        // timeout_default.
        clnt->timeout_default = old_default;
        rpc_clnt_set_transport(clnt, old, old_timeo);
        clnt->parent = parent;
        rpc_client_register(clnt, flavor, nullptr);
        xprt_put(xprt);
        return err;
    }
    // Waits for readers inside an RCU read section that may have loaded the old pointer. Only then
    // may its reference go.
    synchronize_rcu();
    if (parent != clnt) rpc_release_client(parent);
    xprt_put(old);
    return 0;
}
EXPORT_SYMBOL(rpc_switch_client_transport);

void rpc_release_client(rpc_clnt* clnt) {
    do {
        // Comes before the count is dropped, since afterwards another holder may free the client
        // at any time.
        if (list_empty(&clnt->tasks)) wake_up(&destroy_wait);
        if (!atomic_dec_and_test(&clnt->ref_count)) return;
        if (clnt->auth) {
            // Releasing the flavour may itself send calls on this client. The extra reference
            // keeps it alive for them; if one is still running, the function returns and the last
            // task's release frees the client, now with auth null.
            atomic_inc(&clnt->ref_count);
            rpcauth_release(clnt->auth);
            clnt->auth = nullptr;
            if (!atomic_dec_and_test(&clnt->ref_count)) return;
        }
        // Freeing a clone gives up its reference on the parent. The loop goes up the chain and
        // doesn't recurse, however deep the clones are nested.
        clnt = rpc_free_client(clnt);
    } while (clnt);
}
EXPORT_SYMBOL(rpc_release_client);

void rpc_killall_tasks(rpc_clnt* clnt) {
    if (list_empty(&clnt->tasks)) return;
    spin_guard g(&clnt->lock);
    rpc_task* task;
    list_for_each_entry(task, &clnt->tasks, client_link) {
        if (!rpc_is_activated(task) || (task->flags & TF_KILLED)) continue;
        // The flag makes rpc_restart_call and rpc_restart_call_prepare refuse, so a callback can't
        // bring a killed call back. It also keeps a second sweep from ending the task twice.
        task->flags |= TF_KILLED;
        rpc_exit(task, -EIO);
    }
}
EXPORT_SYMBOL(rpc_killall_tasks);

void rpc_shutdown_client(rpc_clnt* clnt) {
    // One sweep may not be enough: tasks not yet activated are passed over and new ones may be
    // added. So the kill is repeated after each wake-up or time-out until the list is empty.
    while (!list_empty(&clnt->tasks)) {
        rpc_killall_tasks(clnt);
        wait_event_timeout(destroy_wait, list_empty(&clnt->tasks), 1000);
    }
    rpc_release_client(clnt);
}
EXPORT_SYMBOL(rpc_shutdown_client);

void rpc_task_release_client(rpc_task* task) {
    rpc_clnt* clnt = task->client;
    if (!clnt) return;
    {
        spin_guard g(&clnt->lock);
        // Unlinked before the client is released, so that rpc_release_client sees the list empty
        // and wakes a waiting shutdown.
        list_del_init(&task->client_link);
    }
    task->client = nullptr;
    rpc_release_client(clnt);
}

void rpc_task_set_client(rpc_task* task, rpc_clnt* clnt) {
    if (!clnt) return;
    rpc_task_release_client(task);
    task->client = clnt;
    atomic_inc(&clnt->ref_count);
    // The client's settings are only added to the task's flags. They clear nothing the caller
    // asked for, and they stay if the task later moves to another client.
    if (clnt->soft_timeouts) task->flags |= TF_SOFT;
    if (clnt->no_retrans_timeout) task->flags |= TF_NO_RETRANS_TIMEOUT;
    // Every call over a swap transport may be what frees memory, so its
    // buffers may come from the reserves its socket already draws on.
    if (clnt_xprt(clnt)->swap_users) task->flags |= TF_SWAPPER;
    spin_guard g(&clnt->lock);
    list_add_tail(&task->client_link, &clnt->tasks);
}

void rpc_task_reset_client(rpc_task* task, rpc_clnt* clnt) {
    // Released here as well, so that a null clnt leaves the task without a client;
    // rpc_task_set_client alone would do nothing for null.
    rpc_task_release_client(task);
    rpc_task_set_client(task, clnt);
}
EXPORT_SYMBOL(rpc_task_reset_client);

rpc_task* rpc_run_task(const rpc_task_params* params) {
    rpc_task* task = rpc_new_task(params);
    if (IS_ERR(task)) return task;
    rpc_task_set_client(task, params->client);
    if (params->message) {
        // The fields are copied, so the caller's message may live on its stack even for an async
        // call. The credential gets a reference of its own.
        task->msg.procedure = params->message->procedure;
        task->msg.argument = params->message->argument;
        task->msg.result = params->message->result;
        task->msg.credential = get_rpccred(params->message->credential);
    }
    // A first step already chosen by rpc_new_task is kept.
    if (!task->next_action) task->next_action = call_start;
    // A second reference, for the caller: the task may finish inside rpc_execute, and its status
    // must still be readable afterwards. The caller drops it with rpc_put_task.
    atomic_inc(&task->ref_count);
    rpc_execute(task);
    return task;
}
EXPORT_SYMBOL(rpc_run_task);

int rpc_call_sync(rpc_clnt* clnt, const rpc_message* msg, int flags) {
    // An async task may still be running when rpc_run_task returns, and the status read below
    // would mean nothing.
    if (flags & TF_ASYNC) {
        WARN_ON_ONCE(1);
        return -EINVAL;
    }
    rpc_task_params p = {};
    p.client = clnt;
    p.message = msg;
    p.call_ops = &rpc_default_ops;
    p.flags = static_cast<u16>(flags);
    rpc_task* task = rpc_run_task(&p);
    if (IS_ERR(task)) return static_cast<int>(PTR_ERR(task));
    const int status = task->status;
    rpc_put_task(task);
    return status;
}
EXPORT_SYMBOL(rpc_call_sync);

int rpc_call_async(rpc_clnt* clnt, const rpc_message* msg, int flags, const rpc_call_ops* ops, void* data) {
    rpc_task_params p = {};
    p.client = clnt;
    p.message = msg;
    p.call_ops = ops;
    p.call_data = data;
    p.flags = static_cast<u16>(flags | TF_ASYNC);
    rpc_task* task = rpc_run_task(&p);
    if (IS_ERR(task)) return static_cast<int>(PTR_ERR(task));
    rpc_put_task(task);
    // Zero only says that the call was started. Its own result reaches the caller through ops.
    return 0;
}
EXPORT_SYMBOL(rpc_call_async);

rpc_task* rpc_call_null(rpc_clnt* clnt, rpc_cred* cred, int flags) {
    rpc_message msg = {&rpcproc_null, nullptr, nullptr, cred};
    rpc_task_params p = {};
    p.client = clnt;
    p.message = &msg;
    p.call_ops = &rpc_default_ops;
    p.flags = static_cast<u16>(flags);
    // The task comes back with the caller's reference on it, which the caller must put.
    return rpc_run_task(&p);
}
EXPORT_SYMBOL(rpc_call_null);

void rpc_call_start(rpc_task* task) { task->next_action = call_start; }
EXPORT_SYMBOL(rpc_call_start);

int rpc_restart_call(rpc_task* task) {
    if (task->flags & TF_KILLED) return 0;
    task->status = 0;
    task->next_action = call_start;
    return 1;
}
EXPORT_SYMBOL(rpc_restart_call);

int rpc_restart_call_prepare(rpc_task* task) {
    if (task->flags & TF_KILLED) return 0;
    task->status = 0;
    // Runs the prepare callback again if there is one, where rpc_restart_call goes straight to
    // call_start.
    task->next_action = task->call_ops->prepare ? rpc_prepare_task : call_start;
    return 1;
}
EXPORT_SYMBOL(rpc_restart_call_prepare);

rpc_task* rpc_run_bc_task(rpc_rqst* req, const rpc_call_ops* ops) {
    rpc_task_params p = {};
    p.call_ops = ops;
    rpc_task* task = rpc_new_task(&p);
    if (IS_ERR(task)) {
        // The request is taken over even on failure, so the caller must not free it again.
        xprt_free_bc_request(req);
        return task;
    }
    task->rqst = req;
    req->task = task;
    // call_bc_transmit encodes nothing. The reply is already in the buffer, and its total length
    // has to be set before sending.
    req->send_buf.msg_len = xdr_buf_len(&req->send_buf);
    // The task has no client, which is why it starts here and not at call_start, which reads one.
    task->next_action = call_bc_transmit;
    atomic_inc(&task->ref_count);
    WARN_ON_ONCE(atomic_read(&task->ref_count) != 2);
    rpc_execute(task);
    return task;
}

size_t rpc_peeraddr(rpc_clnt* clnt, sockaddr* buf, size_t bufsize) {
    rpc_transport* xprt = clnt_xprt(clnt);
    // A smaller buffer gets a cut address without an error; the return value is the number of
    // bytes copied.
    const size_t n = min(static_cast<size_t>(xprt->peer_addrlen), bufsize);
    memcpy(buf, xprt->peer_addr, n);
    return n;
}
EXPORT_SYMBOL(rpc_peeraddr);

const char* rpc_peeraddr2str(rpc_clnt* clnt, rpc_display_format format) {
    rpc_transport* xprt = clnt_xprt(clnt);
    // A format out of range or a string the transport doesn't have gives a fixed text, so callers
    // can print the result without a null test.
    const char* s = format < DS_MAX ? xprt->display_strings[format] : nullptr;
    return s ? s : "unprintable";
}
EXPORT_SYMBOL(rpc_peeraddr2str);

int rpc_localaddr(rpc_clnt* clnt, sockaddr* buf, size_t buflen) {
    u8 peer[128];
    const size_t len = rpc_peeraddr(clnt, reinterpret_cast<sockaddr*>(peer), sizeof(peer));
    auto* sap = reinterpret_cast<sockaddr*>(peer);
    const int family = sap->sa_family;
    const size_t need = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (family != AF_INET && family != AF_INET6) return -EAFNOSUPPORT;
    if (buflen < need) return -EINVAL;
    // The port isn't wanted, only the route to the peer's address.
    if (family == AF_INET)
        reinterpret_cast<sockaddr_in*>(peer)->sin_port = 0;
    else
        reinterpret_cast<sockaddr_in6*>(peer)->sin6_port = 0;
    socket* sock = nullptr;
    u8 any[sizeof(sockaddr_in6)] = {};
    reinterpret_cast<sockaddr*>(any)->sa_family = static_cast<u16>(family);
    int addrlen = static_cast<int>(buflen);
    // Connecting a UDP socket sends nothing but makes the kernel choose a route and with it a
    // source address, which getsockname then reads. The chain stops at the first failure, and the
    // socket is released either way if it was created.
    bool ok = !__sock_create(clnt_xprt(clnt)->net_ns, family, SOCK_DGRAM, IPPROTO_UDP, &sock, 1) &&
              !kernel_bind(sock, reinterpret_cast<sockaddr*>(any), static_cast<int>(need)) &&
              !kernel_connect(sock, sap, static_cast<int>(len), 0) &&
              !kernel_getsockname(sock, buf, &addrlen);
    if (sock) sock_release(sock);
    if (ok) {
        if (family == AF_INET6) reinterpret_cast<sockaddr_in6*>(buf)->sin6_scope_id = 0;
        return 0;
    }
    // If no local address could be found, the caller still gets success, with the wildcard address
    // of the same family and port 0.
    memcpy(buf, any, need);
    return 0;
}
EXPORT_SYMBOL(rpc_localaddr);

void rpc_setbufsize(rpc_clnt* clnt, unsigned sndsize, unsigned rcvsize) {
    rpc_transport* xprt = clnt_xprt(clnt);
    // The operation is optional; on a transport without it the request is quietly ignored.
    if (xprt->ops->set_buffer_size) xprt->ops->set_buffer_size(xprt, sndsize, rcvsize);
}
EXPORT_SYMBOL(rpc_setbufsize);

int rpc_protocol(rpc_clnt* clnt) { return clnt_xprt(clnt)->protocol; }
EXPORT_SYMBOL(rpc_protocol);

net* rpc_net_ns(rpc_clnt* clnt) { return clnt_xprt(clnt)->net_ns; }
EXPORT_SYMBOL(rpc_net_ns);

size_t rpc_max_payload(rpc_clnt* clnt) { return clnt_xprt(clnt)->payload_limit; }
EXPORT_SYMBOL(rpc_max_payload);

// Reads the transport's default policy, not clnt->timeout, so a policy given when the client was
// created doesn't show here.
unsigned long rpc_get_timeout(rpc_clnt* clnt) { return clnt_xprt(clnt)->default_timeout->initial_timeout; }
EXPORT_SYMBOL(rpc_get_timeout);

void rpc_force_rebind(rpc_clnt* clnt) {
    // Clearing the bit makes the next call_bind look up the port again. It affects every client on
    // this transport, and one without use_rpcbind has a fixed port that must stay.
    if (clnt->use_rpcbind) clear_bit(TS_BOUND, &clnt_xprt(clnt)->state_bits);
}
EXPORT_SYMBOL(rpc_force_rebind);

}  // extern "C"
