// The user-mode helper: programs the kernel starts in user space, as
// children of a kernel thread with the kernel's credentials.
#include <asm/atomic.h>
#include <asm/uaccess.h>
#include <ulvek/binfmts.h>
#include <ulvek/completion.h>
#include <ulvek/cred.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/kmod.h>
#include <ulvek/kthread.h>
#include <ulvek/sched.h>
#include <ulvek/signal.h>
#include <ulvek/signal_group.h>
#include <ulvek/slab.h>
#include <ulvek/syscalls.h>

namespace {
// Requests are refused while this is non-zero (start-up, shutdown).
constinit int disable_depth = 1;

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

// The new child: default signal handling, fresh credentials, the request's
// set-up hook, then the program.
int umh_exec_child(void* arg) {
    auto* info = static_cast<umh_request*>(arg);
    spin_lock_irq(&current->sighand->siglock);
    flush_signal_handlers(current, 1);
    spin_unlock_irq(&current->sighand->siglock);
    set_user_nice(current, 0);

    int retval = -ENOMEM;
    if (cred* nc = prepare_creds()) {
        retval = info->init ? info->init(info, nc) : 0;
        if (retval) {
            abort_creds(nc);
        } else {
            commit_creds(nc);
            filename* fn = getname_kernel(info->path);
            retval = IS_ERR(fn) ? static_cast<int>(PTR_ERR(fn))
                                : do_execve(fn, info->argv, info->envp);
        }
    }
    info->retval = retval;
    if (!(info->wait & UMH_WAIT_PROC)) umh_complete(info);  // info is gone after this
    if (!retval) return 0;  // to user mode, as the program
    do_exit(0);
}

// Waits for the program to exit and reports its status.
int umh_wait_child(void* arg) {
    auto* info = static_cast<umh_request*>(arg);
    spin_lock_irq(&current->sighand->siglock);
    current->sighand->action[SIGCHLD - 1].sa_handler = SIG_DFL;
    spin_unlock_irq(&current->sighand->siglock);
    int pid = kernel_thread(umh_exec_child, info, SIGCHLD);
    if (pid < 0) {
        info->retval = pid;
    } else {
        int status = -ECHILD;
        mm_segment_t old = get_fs();
        set_fs(KERNEL_DS);
        long r = sys_wait4(pid, &status, 0, nullptr);
        set_fs(old);
        if (r >= 0 && status) info->retval = status;
    }
    umh_complete(info);
    do_exit(0);
}

// The helper's parent: a kernel thread of its own, so the program starts
// with the kernel's descriptors and file-system context, not the caller's.
int umh_start(void* arg) {
    auto* info = static_cast<umh_request*>(arg);
    int pid = info->wait & UMH_WAIT_PROC ? kernel_thread(umh_wait_child, info, CLONE_FS | CLONE_FILES | SIGCHLD)
                                         : kernel_thread(umh_exec_child, info, SIGCHLD);
    if (pid < 0) {
        info->retval = pid;
        umh_complete(info);
    }
    return 0;
}

}  // namespace

void usermodehelper_init() {}
void __usermodehelper_set_disable_depth(int depth) { disable_depth = depth; }
void usermodehelper_disable() { disable_depth = 1; }
bool usermodehelper_disabled() { return disable_depth != 0; }

umh_request* call_usermodehelper_setup(const char* path, char** argv, char** envp, gfp_t gfp,
                                       int (*init)(umh_request*, cred*), void (*cleanup)(umh_request*),
                                       void* data) {
    auto* info = static_cast<umh_request*>(kzalloc(sizeof(umh_request), gfp));
    if (!info) return nullptr;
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
    if (disable_depth) {
        umh_free(info);
        return -EBUSY;
    }
    completion done;
    init_completion(&done);
    info->complete = wait == UMH_NO_WAIT ? nullptr : &done;
    info->wait = wait;
    task_struct* k = kthread_run(umh_start, info, "khelper");
    if (IS_ERR(k)) {
        umh_free(info);
        return static_cast<int>(PTR_ERR(k));
    }
    if (wait == UMH_NO_WAIT) return 0;
    if (wait & UMH_KILLABLE) {
        int r = wait_for_completion_killable(&done);
        // Given up: the helper frees the request unless it is completing now.
        if (r && __atomic_exchange_n(&info->complete, nullptr, __ATOMIC_ACQ_REL)) return r;
        if (r) wait_for_completion(&done);
    } else {
        wait_for_completion(&done);
    }
    int retval = info->retval;
    umh_free(info);
    return retval;
}

int call_usermodehelper(const char* path, char** argv, char** envp, int wait) {
    umh_request* info = call_usermodehelper_setup(path, argv, envp, wait == UMH_NO_WAIT ? gfp_atomic : gfp_kernel,
                                                  nullptr, nullptr, nullptr);
    if (!info) return -ENOMEM;
    return call_usermodehelper_exec(info, wait);
}
