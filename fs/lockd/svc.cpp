// The lock manager's service: program 100021 (versions 1, 3 and 4) on one
// "lockd" thread that the NFS server starts and stops, the grace period
// after each start in which only reclaims are granted, and
// /proc/fs/lockd/nlm_end_grace.
#include <asm/uaccess.h>
#include <net/net_namespace.h>
#include <uapi/ulvek/in.h>
#include <uapi/ulvek/in6.h>
#include <ulvek/bug.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/freezer.h>
#include <ulvek/init.h>
#include <ulvek/kernel.h>
#include <ulvek/kthread.h>
#include <ulvek/moduleparam.h>
#include <ulvek/printk.h>
#include <ulvek/proc_fs.h>
#include <ulvek/sched.h>
#include <ulvek/signal.h>
#include <ulvek/sunrpc/svcauth.h>
#include <ulvek/sysctl.h>

#include "lockd.h"
#include <ulvek/export.h>

extern "C" {
// Runs the service's life cycle behind lockd_up and lockd_down, which nest by count. The first
// lockd_up_impl creates the service, opens the UDP and TCP listeners, starts the grace period and
// then creates the thread; the last lockd_down_impl closes the listeners before it stops the
// thread. In between, the thread alternates between nlmsvc_retry_blocked, which also tells it how
// long it may sleep, and svc_recv with svc_process. Grace lasts while lockd_grace is linked on its
// list; the delayed work, a write to the proc file, a restart or the shutdown ends it.
constinit const nlmsvc_binding* nlmsvc_ops;
EXPORT_SYMBOL(nlmsvc_ops);
}

namespace lockd {

// In seconds; 0 makes get_lockd_grace_period use five times nlm_timeout.
constinit unsigned long nlm_grace_period;
constinit unsigned long nlm_timeout = 10;
// nlm_timeout in jiffies, worked out when lockd_up_impl creates the service, so a later change of
// nlm_timeout reaches it only at the next creation.
constinit unsigned long nlmsvc_timeout;
constinit int nsm_local_state;
constinit int nlm_udpport, nlm_tcpport;
constinit int nsm_use_hostnames;
constinit unsigned nlm_max_connections = 1024;
constinit grace_registration lockd_grace;
constinit svc_serv* nlmsvc_serv;

namespace {

constexpr unsigned LOCKD_BUFSIZE = 1024 + NLMSVC_XDRSIZE;

constinit DEFINE_MUTEX(nlmsvc_mutex);  // guards: the users, the service and its thread
constinit unsigned nlmsvc_users;
constinit unsigned net_users;
// Also the sign that the service is running: lockd_up_impl joins the service if this is set and
// creates one if it is null.
constinit svc_rqst* nlmsvc_rqst;
constinit task_struct* nlmsvc_task;
constinit delayed_work grace_end;
// Limits a run of failed starts to one message; the next successful start resets it.
constinit int warned;

// The tunables' limits, as the module parameters and sysctl files hold them.
constinit unsigned long nlm_grace_period_min = 0, nlm_grace_period_max = 240;
// These are unsigned long and the port limits int because the sysctl handlers read extra1 and
// extra2 in the type of the value they check.
constinit unsigned long nlm_timeout_min = 3, nlm_timeout_max = 20;
constinit int nlm_port_min = 0, nlm_port_max = 65535;

// A whole number in any base and nothing after it (a newline is refused too).
int strict_ulong_in(const char* val, unsigned long lo, unsigned long hi, unsigned long* out) {
    if (!val || !*val) return -EINVAL;
    char* end;
    const unsigned long n = simple_strtoul(val, &end, 0);
    // No digits leave end at val, and trailing text leaves *end nonzero. For nlm_timeout, "10"
    // passes while "10s" and "21" are refused, and a refused value leaves the old one in place.
    if (end == val || *end || n < lo || n > hi) return -EINVAL;
    *out = n;
    return 0;
}

int param_set_grace_period(const char* val, const kernel_param* kp) {
    return strict_ulong_in(val, nlm_grace_period_min, nlm_grace_period_max, static_cast<unsigned long*>(kp->arg));
}

int param_set_timeout(const char* val, const kernel_param* kp) {
    return strict_ulong_in(val, nlm_timeout_min, nlm_timeout_max, static_cast<unsigned long*>(kp->arg));
}

// Read signed, so that "-1" is a number, and refused above 65535 as unsigned.
int param_set_port(const char* val, const kernel_param* kp) {
    if (!val || !*val) return -EINVAL;
    char* end;
    const long n = simple_strtol(val, &end, 0);
    if (end == val || *end || static_cast<unsigned long>(n) > 65535) return -EINVAL;
    *static_cast<int*>(kp->arg) = static_cast<int>(n);
    return 0;
}

// The module_param_prefixed lines pick these by the part of the name after param_ops_, so the two
// must be renamed together.
constexpr param_ops param_ops_lockd_grace = {0, param_set_grace_period, param_get_ulong, nullptr};
constexpr param_ops param_ops_lockd_timeout = {0, param_set_timeout, param_get_ulong, nullptr};
constexpr param_ops param_ops_lockd_port = {0, param_set_port, param_get_int, nullptr};

// The ranges are the ones the module parameters enforce, so both ways of setting a value agree.
// The empty last entry ends the table.
ctl_table nlm_sysctls[] = {
    {.procname = "nlm_grace_period", .data = &nlm_grace_period, .maxlen = sizeof(unsigned long), .mode = 0644,
     .proc_handler = proc_doulongvec_minmax, .extra1 = &nlm_grace_period_min, .extra2 = &nlm_grace_period_max},
    {.procname = "nlm_timeout", .data = &nlm_timeout, .maxlen = sizeof(unsigned long), .mode = 0644,
     .proc_handler = proc_doulongvec_minmax, .extra1 = &nlm_timeout_min, .extra2 = &nlm_timeout_max},
    {.procname = "nlm_udpport", .data = &nlm_udpport, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &nlm_port_min, .extra2 = &nlm_port_max},
    {.procname = "nlm_tcpport", .data = &nlm_tcpport, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &nlm_port_min, .extra2 = &nlm_port_max},
    {.procname = "nsm_use_hostnames", .data = &nsm_use_hostnames, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "nsm_local_state", .data = &nsm_local_state, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {},
};

// Rounds up to whole nlm_timeout periods and returns jiffies. A grace period of 45 with a timeout
// of 10 gives (45 + 9) / 10 = 5 periods, or 50 seconds; the default of 0 gives 5 * 10 = 50 as
// well. nlm_timeout is a divisor and must not be 0.
unsigned long get_lockd_grace_period() {
    if (nlm_grace_period) return ((nlm_grace_period + nlm_timeout - 1) / nlm_timeout) * nlm_timeout * HZ;
    return nlm_timeout * 5 * HZ;
}

void grace_ender(work_item*) { locks_end_grace(&lockd_grace); }

void set_grace_period() {
    // An entry that is already linked must not be added a second time, or the list would be
    // corrupted.
    if (list_empty(&lockd_grace.list)) locks_start_grace(&init_net, &lockd_grace);
    // Queueing work that is still pending would leave its old expiry in force, so it is cancelled
    // first and the period runs in full from now.
    cancel_delayed_work_sync(&grace_end);
    ignore_result(queue_delayed_work_on(0, system_wq, &grace_end, get_lockd_grace_period()));
}

// Drops the locks held for clients and opens a new grace period in which they can reclaim them.
// The old timer is cancelled first so that it cannot cut the new period short. Without nlmsvc_ops
// there is nothing to do.
void restart_grace() {
    if (!nlmsvc_ops) return;
    cancel_delayed_work_sync(&grace_end);
    locks_end_grace(&lockd_grace);
    nlmsvc_invalidate_all();
    set_grace_period();
}

int lockd(void* vrqstp) {
    auto* rqstp = static_cast<svc_rqst*>(vrqstp);
    ignore_result(set_freezable());
    // Kernel threads ignore signals unless they allow them. SIGKILL here asks for the locks to be
    // dropped, not for the thread to exit; that is kthread_stop's part.
    allow_signal(SIGKILL);
    while (!kthread_should_stop()) {
        // Copied on each round so that a changed module parameter reaches the running service.
        rqstp->server->max_connections = nlm_max_connections;
        if (signal_pending(current)) {
            flush_signals(current);
            restart_grace();
            continue;
        }
        // The time until the next parked request falls due, so that svc_recv returns early enough
        // to serve it even if no call arrives.
        long timeout = static_cast<long>(nlmsvc_retry_blocked());
        int err = svc_recv(rqstp, timeout);
        if (err == -EAGAIN || err == -EINTR) continue;
        ignore_result(svc_process(rqstp));
    }
    // A signal left pending would cut short interruptible sleeps in the cleanup that follows.
    flush_signals(current);
    if (nlmsvc_ops) nlmsvc_invalidate_all();
    nlm_shutdown_hosts();
    return 0;
}

// Any result from 0 up is success, so callers test only for a negative one. An existing listener
// is kept, and the reference svc_find_xprt took on it is dropped.
int create_listener(svc_serv* serv, const char* name, int family, unsigned short port) {
    if (svc_xprt* x = svc_find_xprt(serv, name, &init_net, family, 0)) {
        svc_xprt_put(x);
        return 0;
    }
    return svc_create_xprt(serv, name, &init_net, family, port, 0);
}

int lockd_up_net(svc_serv* serv) {
    // Only the first user opens the listeners and starts the grace period. Each failure below
    // takes the count back, so a failed call leaves net_users as it was.
    if (net_users++) return 0;
    int err = svc_bind(serv, &init_net);
    if (err < 0) {
        net_users--;
        return err;
    }
    err = create_listener(serv, "udp", AF_INET, static_cast<unsigned short>(nlm_udpport));
    if (err >= 0) err = create_listener(serv, "tcp", AF_INET, static_cast<unsigned short>(nlm_tcpport));
    if (err < 0) {
        if (!warned++) pr_warn("lockd_up: makesock failed, error=%d\n", err);
        svc_shutdown_net(serv, &init_net);
        net_users--;
        return err;
    }
    warned = 0;
    set_grace_period();
    return 0;
}

// Undoes one successful lockd_up_net, and also serves lockd_up_impl when the thread cannot be
// made. Only the last user closes anything.
void lockd_down_net(svc_serv* serv) {
    if (!net_users) {
        pr_err("lockd_down_net: no users! task=%p, net=%p\n", nlmsvc_task, &init_net);
        BUG();
    }
    if (--net_users) return;
    nlm_shutdown_hosts();
    // Stopped before the grace period is ended by hand, so that grace_ender cannot run after the
    // service has gone.
    cancel_delayed_work_sync(&grace_end);
    locks_end_grace(&lockd_grace);
    svc_shutdown_net(serv, &init_net);
}

// Accepts only flavours 0 and 1, no credentials and Unix ones. The procedures listed below skip
// svc_set_client, so their handlers run with a null rqstp->client and must find the peer in some
// other way.
int lockd_authenticate(svc_rqst* rqstp) {
    rqstp->client = nullptr;
    switch (rqstp->cred.flavour) {
    case 0:
    case 1: break;
    default: return VERDICT_DENIED;
    }
    switch (rqstp->proc_number) {
    case 0:
    case 5:
    case 10:
    case 11:
    case 12:
    case 13:
    case 14:
    case 16: return VERDICT_OK;
    default: return svc_set_client(rqstp);
    }
}

// Indexed by version number, hence five slots for a highest version of 4; the null slots are
// versions not served.
constinit const svc_version* const nlmsvc_versions[5] = {nullptr, &nlmsvc_version1, nullptr, &nlmsvc_version3,
                                                         &nlmsvc_version4};
constinit svc_program_stats nlmsvc_stats;
constinit svc_program nlmsvc_program = {
    .next = nullptr,
    .number = NLM_PROGRAM,
    .low_version = 1,
    .high_version = 4,
    .version_count = 5,
    .versions = nlmsvc_versions,
    .name = "lockd",
    .class_name = "nfsd",
    .stats = &nlmsvc_stats,
    .authenticate = lockd_authenticate,
};

// Only the first byte counts, so "Y", "yes" and "1" with a newline each end the grace period. The
// full size is returned so that the writer does not send the rest again.
ssize_t nlm_end_grace_write(file*, const char* ubuf, size_t size, loff_t*) {
    if (size < 1) return -EINVAL;
    char c;
    if (copy_from_user(&c, ubuf, 1)) return -EFAULT;
    if (c != 'Y' && c != 'y' && c != '1') return -EINVAL;
    locks_end_grace(&lockd_grace);
    return static_cast<ssize_t>(size);
}

ssize_t nlm_end_grace_read(file*, char* ubuf, size_t size, loff_t* pos) {
    // Answers 'Y' when no grace period is running, which includes the time before the first start.
    char resp[3] = {list_empty(&lockd_grace.list) ? 'Y' : 'N', '\n', '\0'};
    return simple_read_from_buffer(ubuf, size, pos, resp, sizeof resp);
}

constinit const file_operations lockd_end_grace_operations = {
    .llseek = default_llseek,
    .read = nlm_end_grace_read,
    .write = nlm_end_grace_write,
};

}  // namespace

int lockd_up_impl() {
    mutex_lock(&nlmsvc_mutex);
    svc_serv* serv;
    int error = 0;
    if (nlmsvc_rqst) {
        serv = nlmsvc_rqst->server;
        // Matches the svc_destroy at err_put, which runs on this path too.
        serv->thread_count++;
    } else {
        if (nlmsvc_users) pr_warn("lockd_up: no pid, %d users??\n", nlmsvc_users);
        if (!nlm_timeout) nlm_timeout = 10;
        nlmsvc_timeout = nlm_timeout * HZ;
        serv = svc_create(&nlmsvc_program, LOCKD_BUFSIZE, svc_rpcb_cleanup);
        if (!serv) {
            pr_warn("lockd_up: create service failed\n");
            mutex_unlock(&nlmsvc_mutex);
            return -ENOMEM;
        }
    }
    error = lockd_up_net(serv);
    if (error < 0) goto err_put;
    if (!nlmsvc_rqst) {
        nlmsvc_rqst = svc_prepare_thread(serv, &serv->pools[0], 0);
        if (IS_ERR(nlmsvc_rqst)) {
            error = static_cast<int>(PTR_ERR(nlmsvc_rqst));
            nlmsvc_rqst = nullptr;
            pr_warn("lockd_up: svc_rqst allocation failed, error=%d\n", error);
            lockd_down_net(serv);
            goto err_put;
        }
        svc_sock_update_bufs(serv);
        serv->max_connections = nlm_max_connections;
        // The thread is created stopped, so that its request's task and nlmsvc_serv are set before
        // it first runs.
        nlmsvc_task = kthread_create(lockd, nlmsvc_rqst, "%s", serv->name);
        if (IS_ERR(nlmsvc_task)) {
            error = static_cast<int>(PTR_ERR(nlmsvc_task));
            pr_warn("lockd_up: kthread_run failed, error=%d\n", error);
            // Frees the request, while serv itself stays valid for lockd_down_net through the
            // count that err_put drops.
            svc_exit_thread(nlmsvc_rqst);
            nlmsvc_task = nullptr;
            nlmsvc_rqst = nullptr;
            lockd_down_net(serv);
            goto err_put;
        }
        nlmsvc_rqst->task = nlmsvc_task;
        nlmsvc_serv = serv;
        wake_up_process(nlmsvc_task);
    }
    nlmsvc_users++;
err_put:
    // Reached on success as well: it drops only the count this call held, and a running service
    // lives on through its thread's count.
    svc_destroy(serv);
    mutex_unlock(&nlmsvc_mutex);
    return error;
}

// Must be called once for each successful lockd_up; one call too many ends in BUG.
void lockd_down_impl() {
    mutex_lock(&nlmsvc_mutex);
    if (nlmsvc_rqst) lockd_down_net(nlmsvc_rqst->server);
    if (!nlmsvc_users) {
        pr_err("lockd_down: no users! task=%p\n", nlmsvc_task);
        BUG();
    }
    if (--nlmsvc_users) {
        mutex_unlock(&nlmsvc_mutex);
        return;
    }
    if (!nlmsvc_task) {
        pr_err("lockd_down: no lockd running.\n");
        BUG();
    }
    // Returns only when lockd() has finished, so the request it was using can be freed next.
    ignore_result(kthread_stop(nlmsvc_task));
    svc_exit_thread(nlmsvc_rqst);
    nlmsvc_task = nullptr;
    nlmsvc_rqst = nullptr;
    nlmsvc_serv = nullptr;
    mutex_unlock(&nlmsvc_mutex);
}

namespace {

int __init init_nlm() {
    if (!register_sysctl("fs/nfs", nlm_sysctls)) return -ENOMEM;
    // Must come before the proc file exists and before the first set_grace_period: both ask
    // list_empty, and a zeroed list head does not count as empty.
    INIT_LIST_HEAD(&lockd_grace.list);
    INIT_DELAYED_WORK(&grace_end, grace_ender);
    proc_dir_entry* dir = proc_mkdir("fs/lockd", nullptr);
    if (!dir) return -ENOMEM;
    if (!proc_create("nlm_end_grace", 0644, dir, &lockd_end_grace_operations)) {
        remove_proc_entry("fs/lockd", nullptr);
        return -ENOMEM;
    }
    return 0;
}

}  // namespace

module_param_prefixed(lockd, nlm_grace_period, nlm_grace_period, lockd_grace, 0644);
module_param_prefixed(lockd, nlm_timeout, nlm_timeout, lockd_timeout, 0644);
module_param_prefixed(lockd, nlm_udpport, nlm_udpport, lockd_port, 0644);
module_param_prefixed(lockd, nlm_tcpport, nlm_tcpport, lockd_port, 0644);
module_param_prefixed(lockd, nsm_use_hostnames, nsm_use_hostnames, bint, 0644);
module_param_prefixed(lockd, nlm_max_connections, nlm_max_connections, uint, 0644);

}  // namespace lockd

// The argument is not used; the service works in init_net only.
extern "C" int lockd_up(net*) { return lockd::lockd_up_impl(); }
EXPORT_SYMBOL(lockd_up);
extern "C" void lockd_down(net*) { lockd::lockd_down_impl(); }
EXPORT_SYMBOL(lockd_down);

namespace {
// device_initcall builds identifiers from the name it is given, so it needs a plain one without
// lockd:: in front.
int __init init_nlm() { return lockd::init_nlm(); }
}  // namespace
device_initcall(init_nlm);
