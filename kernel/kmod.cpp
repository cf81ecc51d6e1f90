// The user-mode helper: programs the kernel starts in user space, as
// children of a "khelper" worker with the kernel's credentials less what
// the administrator took away; and module requests through modprobe.
#include <asm/atomic.h>
#include <asm/uaccess.h>
#include <ulvek/async.h>
#include <ulvek/binfmts.h>
#include <ulvek/bug.h>
#include <ulvek/completion.h>
#include <ulvek/cpumask.h>
#include <ulvek/cred.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/freezer.h>
#include <ulvek/fs.h>
#include <ulvek/kmod.h>
#include <ulvek/rwsem.h>
#include <ulvek/sched.h>
#include <ulvek/signal.h>
#include <ulvek/signal_group.h>
#include <ulvek/slab.h>
#include <ulvek/syscalls.h>
#include <ulvek/sysctl.h>
#include <ulvek/task_list.h>
#include <ulvek/wait.h>
#include <ulvek/workqueue.h>

extern "C" {
constinit char modprobe_path[KMOD_PATH_LEN] = "/sbin/modprobe";
}

namespace {

constinit workqueue* khelper_wq;

// guards: umh_disable_depth
constinit DECLARE_RWSEM(umhelper_sem);
// Start-up refuses helpers until the initcalls are through.
constinit int umh_disable_depth = UMH_DISABLED;
constinit DECLARE_WAIT_QUEUE_HEAD(usermodehelper_disabled_waitq);

constinit atomic_t running_helpers = ATOMIC_INIT(0);
constinit DECLARE_WAIT_QUEUE_HEAD(running_helpers_waitq);

// guards: usermodehelper_bset, usermodehelper_inheritable
constinit spinlock umh_sysctl_lock = SPINLOCK_UNLOCKED;
constinit kernel_cap_t usermodehelper_bset = {{0xFFFFFFFF, 0x3F}};
constinit kernel_cap_t usermodehelper_inheritable = {{0xFFFFFFFF, 0x3F}};

constexpr unsigned long RUNNING_HELPERS_TIMEOUT = 5 * HZ;
constexpr int MAX_KMOD_CONCURRENT = 50;
constexpr int MODULE_NAME_MAX = 60;
constexpr int CAP_SYS_MODULE = 16;  // loading modules (with CAP_SETPCAP: narrowing the helper masks)

void umh_free(umh_request* info) {
    if (info->cleanup) info->cleanup(info);
    kfree(info);
}

// Hands the result to the waiter, or frees the request when nobody waits.
void umh_complete(umh_request* info) {
    completion* comp = __atomic_exchange_n(&info->complete, nullptr, __ATOMIC_ACQ_REL);
    if (comp)
        complete(comp);
    else
        umh_free(info);
}

kernel_cap_t cap_and(kernel_cap_t a, kernel_cap_t b) { return {{a.cap[0] & b.cap[0], a.cap[1] & b.cap[1]}}; }

// The new child: default signal handling, any CPU, the kernel's
// credentials within the two masks, the request's set-up hook, then the
// program.
int ____call_usermodehelper(void* arg) {
    auto* info = static_cast<umh_request*>(arg);
    spin_lock_irq(&current->sighand->siglock);
    flush_signal_handlers(current, 1);
    spin_unlock_irq(&current->sighand->siglock);
    ignore_result(set_cpus_allowed_ptr(current, cpu_possible_mask));
    set_user_nice(current, 0);

    int retval = -ENOMEM;
    if (cred* nc = prepare_kernel_cred(current)) {
        spin_lock(&umh_sysctl_lock);
        nc->cap_bset = cap_and(usermodehelper_bset, nc->cap_bset);
        nc->cap_inheritable = cap_and(usermodehelper_inheritable, nc->cap_inheritable);
        spin_unlock(&umh_sysctl_lock);
        retval = info->init ? info->init(info, nc) : 0;
        if (retval) {
            abort_creds(nc);
        } else {
            commit_creds(nc);
            filename* fn = getname_kernel(info->path);
            retval = IS_ERR(fn) ? static_cast<int>(PTR_ERR(fn)) : do_execve(fn, info->argv, info->envp);
        }
    }
    info->retval = retval;
    if (!(info->wait & UMH_WAIT_PROC)) umh_complete(info);  // info is gone after this
    if (!retval) return 0;  // to user mode, as the program
    do_exit(0);
}

// Waits for the program to exit and reports its status.
int wait_for_helper(void* arg) {
    auto* info = static_cast<umh_request*>(arg);
    spin_lock_irq(&current->sighand->siglock);
    current->sighand->action[SIGCHLD - 1].sa_handler = SIG_DFL;
    spin_unlock_irq(&current->sighand->siglock);
    int pid = kernel_thread(____call_usermodehelper, info, SIGCHLD);
    if (pid < 0) {
        info->retval = pid;
    } else {
        int status = -ECHILD;
        mm_segment_t old = get_fs();
        set_fs(KERNEL_DS);
        // A status that cannot be collected leaves -ECHILD: the waiter
        // must not take the exec step's 0 for the program's success.
        ignore_result(sys_wait4(pid, &status, 0, nullptr));
        set_fs(old);
        if (status) info->retval = status;
    }
    umh_complete(info);
    do_exit(0);
}

// In a khelper worker: the program's parent is the worker, so it starts
// with the kernel's descriptors and file-system context, not the caller's.
void __call_usermodehelper(work_item* work) {
    auto* info = container_of(work, umh_request, work);
    int pid = info->wait & UMH_WAIT_PROC
                  ? kernel_thread(wait_for_helper, info, CLONE_FS | CLONE_FILES | SIGCHLD)
                  : kernel_thread(____call_usermodehelper, info, SIGCHLD);
    if (pid < 0) {
        info->retval = pid;
        umh_complete(info);
    }
}

void helper_lock() { atomic_inc(&running_helpers); }

void helper_unlock() {
    if (atomic_dec_and_test(&running_helpers)) wake_up(&running_helpers_waitq);
}

// Bounding and inheritable masks: a write can only take capabilities away.
int proc_cap_handler(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos) {
    if (write && (!capable(CAP_SETPCAP) || !capable(CAP_SYS_MODULE))) return -EPERM;
    auto* cap = static_cast<kernel_cap_t*>(table->data);
    BUG_ON(cap != &usermodehelper_bset && cap != &usermodehelper_inheritable);
    unsigned long words[2];
    spin_lock(&umh_sysctl_lock);
    words[0] = cap->cap[0];
    words[1] = cap->cap[1];
    spin_unlock(&umh_sysctl_lock);
    ctl_table t = *table;
    t.data = words;
    t.maxlen = sizeof(words);
    int err = proc_doulongvec_minmax(&t, write, buffer, lenp, ppos);
    if (err < 0) return err;
    if (write) {
        spin_lock(&umh_sysctl_lock);
        cap->cap[0] &= static_cast<u32>(words[0]);
        cap->cap[1] &= static_cast<u32>(words[1]);
        spin_unlock(&umh_sysctl_lock);
    }
    return 0;
}

constinit atomic_t kmod_concurrent = ATOMIC_INIT(0);
constinit int kmod_loop_msg;

void free_modprobe_argv(umh_request* info) {
    kfree(info->argv[3]);
    kfree(info->argv);
}

char* modprobe_envp[] = {const_cast<char*>("HOME=/"), const_cast<char*>("TERM=ulvek"),
                         const_cast<char*>("PATH=/sbin:/usr/sbin:/bin:/usr/bin"), nullptr};

int call_modprobe(const char* module_name, int wait) {
    auto** argv = static_cast<char**>(kmalloc(sizeof(char*) * 5, gfp_kernel));
    if (!argv) return -ENOMEM;
    char* name = kstrdup(module_name, gfp_kernel);
    if (!name) {
        kfree(argv);
        return -ENOMEM;
    }
    argv[0] = modprobe_path;
    argv[1] = const_cast<char*>("-q");
    argv[2] = const_cast<char*>("--");
    argv[3] = name;
    argv[4] = nullptr;
    umh_request* info = call_usermodehelper_setup(modprobe_path, argv, modprobe_envp, gfp_kernel, nullptr,
                                                  free_modprobe_argv, nullptr);
    if (!info) {
        kfree(name);
        kfree(argv);
        return -ENOMEM;
    }
    return call_usermodehelper_exec(info, wait | UMH_KILLABLE);
}

}  // namespace

extern "C" {
constinit ctl_table usermodehelper_table[] = {
    {.procname = "bset", .data = &usermodehelper_bset, .maxlen = 2 * sizeof(unsigned long), .mode = 0600,
     .proc_handler = proc_cap_handler},
    {.procname = "inheritable", .data = &usermodehelper_inheritable, .maxlen = 2 * sizeof(unsigned long),
     .mode = 0600, .proc_handler = proc_cap_handler},
    {},
};
}

void usermodehelper_init() {
    khelper_wq = alloc_ordered_workqueue("khelper", WQ_MEM_RECLAIM);
    BUG_ON(!khelper_wq);
}

int usermodehelper_read_trylock() {
    DEFINE_WAIT(wait);
    int ret = 0;
    down_read(&umhelper_sem);
    for (;;) {
        prepare_to_wait(&usermodehelper_disabled_waitq, &wait, TASK_INTERRUPTIBLE);
        if (!umh_disable_depth) break;
        if (umh_disable_depth == UMH_DISABLED) ret = -EAGAIN;
        up_read(&umhelper_sem);
        if (ret) break;
        schedule();
        // Helpers wait while the system freezes: so does a reader, frozen with it.
        try_to_freeze();
        down_read(&umhelper_sem);
    }
    finish_wait(&usermodehelper_disabled_waitq, &wait);
    return ret;
}

long usermodehelper_read_lock_wait(long timeout) {
    if (timeout < 0) return -EINVAL;
    DEFINE_WAIT(wait);
    down_read(&umhelper_sem);
    for (;;) {
        prepare_to_wait(&usermodehelper_disabled_waitq, &wait, TASK_UNINTERRUPTIBLE);
        if (!umh_disable_depth) break;
        up_read(&umhelper_sem);
        timeout = schedule_timeout(timeout);
        if (!timeout) break;
        down_read(&umhelper_sem);
    }
    finish_wait(&usermodehelper_disabled_waitq, &wait);
    return timeout;
}

void usermodehelper_read_unlock() { up_read(&umhelper_sem); }

void __usermodehelper_set_disable_depth(int depth) {
    down_write(&umhelper_sem);
    umh_disable_depth = depth;
    wake_up(&usermodehelper_disabled_waitq);
    up_write(&umhelper_sem);
}

int __usermodehelper_disable(int depth) {
    if (!depth) return -EINVAL;
    down_write(&umhelper_sem);
    umh_disable_depth = depth;
    up_write(&umhelper_sem);
    // Helpers already starting finish first; one that hangs gives the
    // helpers back rather than stopping the caller for good.
    long left = wait_event_timeout(running_helpers_waitq, atomic_read(&running_helpers) == 0,
                                   RUNNING_HELPERS_TIMEOUT);
    if (left) return 0;
    __usermodehelper_set_disable_depth(UMH_ENABLED);
    return -EAGAIN;
}

void usermodehelper_disable() { ignore_result(__usermodehelper_disable(UMH_DISABLED)); }
bool usermodehelper_disabled() { return umh_disable_depth != UMH_ENABLED; }

umh_request* call_usermodehelper_setup(const char* path, char** argv, char** envp, gfp_t gfp,
                                       int (*init)(umh_request*, cred*), void (*cleanup)(umh_request*),
                                       void* data) {
    auto* info = static_cast<umh_request*>(kzalloc(sizeof(umh_request), gfp));
    if (!info) return nullptr;
    INIT_WORK(&info->work, __call_usermodehelper);
    info->path = path;
    info->argv = argv;
    info->envp = envp;
    info->init = init;
    info->cleanup = cleanup;
    info->data = data;
    return info;
}

int call_usermodehelper_exec(umh_request* info, int wait) {
    if (!info->path) {
        umh_free(info);
        return -EINVAL;
    }
    helper_lock();
    int retval = 0;
    if (!khelper_wq || umh_disable_depth) {
        umh_free(info);
        retval = -EBUSY;
    } else if (wait == UMH_NO_WAIT) {
        info->complete = nullptr;
        info->wait = UMH_NO_WAIT;
        queue_work(khelper_wq, &info->work);
    } else {
        completion done;
        init_completion(&done);
        info->complete = &done;
        info->wait = wait;
        queue_work(khelper_wq, &info->work);
        bool gave_up = false;
        if (wait & UMH_KILLABLE) {
            retval = wait_for_completion_killable(&done);
            // Given up: the helper frees the request unless it is completing now.
            if (retval && __atomic_exchange_n(&info->complete, nullptr, __ATOMIC_ACQ_REL))
                gave_up = true;
            else if (retval)
                wait_for_completion(&done);
        } else {
            wait_for_completion(&done);
        }
        if (!gave_up) {
            retval = info->retval;
            umh_free(info);
        }
    }
    helper_unlock();
    return retval;
}

int call_usermodehelper(const char* path, char** argv, char** envp, int wait) {
    umh_request* info = call_usermodehelper_setup(path, argv, envp, wait == UMH_NO_WAIT ? gfp_atomic : gfp_kernel,
                                                  nullptr, nullptr, nullptr);
    if (!info) return -ENOMEM;
    return call_usermodehelper_exec(info, wait);
}

int __request_module(bool wait, const char* fmt, ...) {
    // Waiting in an asynchronous call can deadlock with a module's own
    // start-up, which waits for the asynchronous calls.
    WARN_ON_ONCE(wait && current_is_async());
    if (!modprobe_path[0]) return 0;
    char module_name[MODULE_NAME_MAX];
    va_list args;
    va_start(args, fmt);
    int len = vsnprintf(module_name, sizeof(module_name), fmt, args);
    va_end(args);
    if (len >= MODULE_NAME_MAX) return -ENAMETOOLONG;

    int max_modprobes = min(max_threads / 2, MAX_KMOD_CONCURRENT);
    if (atomic_inc_return(&kmod_concurrent) > max_modprobes) {
        if (kmod_loop_msg < 5) {
            kmod_loop_msg++;
            pr_err("request_module: runaway loop modprobe %s\n", module_name);
        }
        atomic_dec(&kmod_concurrent);
        return -ENOMEM;
    }
    int ret = call_modprobe(module_name, wait ? UMH_WAIT_PROC : UMH_WAIT_EXEC);
    atomic_dec(&kmod_concurrent);
    return ret;
}
