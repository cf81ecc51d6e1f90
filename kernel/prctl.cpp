// prctl: per-process settings (parent-death signal, dumpable, the task's
// name, timer slack, machine-check kill policy, child subreaper, no new
// privileges, huge-page refusal, the FP register mode); the capability
// options go to the capability rules first.
#include <asm/processor.h>
#include <asm/uaccess.h>
#include <ulvek/binfmts.h>
#include <ulvek/errno.h>
#include <ulvek/mm_types.h>
#include <ulvek/rwsem.h>
#include <ulvek/sched.h>
#include <ulvek/security.h>
#include <ulvek/signal_group.h>
#include <ulvek/string.h>

extern "C" {
long sys_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5);
}

namespace {

enum prctl_option : int {
    PR_SET_PDEATHSIG = 1,
    PR_GET_PDEATHSIG = 2,
    PR_GET_DUMPABLE = 3,
    PR_SET_DUMPABLE = 4,
    PR_GET_TIMING = 13,
    PR_SET_TIMING = 14,
    PR_SET_NAME = 15,
    PR_GET_NAME = 16,
    PR_GET_SECCOMP = 21,
    PR_SET_SECCOMP = 22,
    PR_SET_TIMERSLACK = 29,
    PR_GET_TIMERSLACK = 30,
    PR_SET_CHILD_SUBREAPER = 36,
    PR_GET_CHILD_SUBREAPER = 37,
    PR_MCE_KILL = 33,
    PR_MCE_KILL_GET = 34,
    PR_SET_NO_NEW_PRIVS = 38,
    PR_GET_NO_NEW_PRIVS = 39,
    PR_SET_THP_DISABLE = 41,
    PR_GET_THP_DISABLE = 42,
    PR_SET_FP_MODE = 45,
    PR_GET_FP_MODE = 46,
};
// PR_MCE_KILL's second and third arguments.
constexpr unsigned long PR_MCE_KILL_CLEAR = 0;
constexpr unsigned long PR_MCE_KILL_SET = 1;
constexpr unsigned long PR_MCE_KILL_LATE = 0;
constexpr unsigned long PR_MCE_KILL_EARLY = 1;
constexpr unsigned long PR_MCE_KILL_DEFAULT = 2;
// Task flags: the process chose its machine-check policy, and chose early kill.
constexpr unsigned PF_MCE_PROCESS = 0x00000080;
constexpr unsigned PF_MCE_EARLY = 0x08000000;

long mce_kill(task_struct* me, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5) {
    if (arg4 || arg5) return -EINVAL;
    switch (arg2) {
    case PR_MCE_KILL_CLEAR:
        if (arg3) return -EINVAL;
        me->flags &= ~PF_MCE_PROCESS;
        return 0;
    case PR_MCE_KILL_SET:
        me->flags |= PF_MCE_PROCESS;
        if (arg3 == PR_MCE_KILL_EARLY) me->flags |= PF_MCE_EARLY;
        else if (arg3 == PR_MCE_KILL_LATE) me->flags &= ~PF_MCE_EARLY;
        else if (arg3 == PR_MCE_KILL_DEFAULT) me->flags &= ~(PF_MCE_EARLY | PF_MCE_PROCESS);
        else return -EINVAL;
        return 0;
    default:
        return -EINVAL;
    }
}
constexpr int TASK_COMM_LEN = 16;

}  // namespace

long sys_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5) {
    task_struct* me = current;
    int cap_result = cap_task_prctl(option, arg2, arg3, arg4, arg5);
    if (cap_result != -ENOSYS) return cap_result;
    switch (option) {
    case PR_SET_PDEATHSIG:
        if (!valid_signal(arg2)) return -EINVAL;
        me->pdeath_signal = static_cast<int>(arg2);
        return 0;
    case PR_GET_PDEATHSIG:
        return put_user(me->pdeath_signal, reinterpret_cast<int*>(arg2));
    case PR_GET_DUMPABLE:
        return me->mm ? get_dumpable(me->mm) : 0;
    case PR_SET_DUMPABLE:
        if (arg2 != 0 && arg2 != 1) return -EINVAL;
        if (me->mm) set_dumpable(me->mm, static_cast<int>(arg2));
        return 0;
    case PR_GET_TIMING:
        return 0;
    case PR_SET_TIMING:
        return arg2 ? -EINVAL : 0;
    case PR_SET_NAME: {
        char comm[TASK_COMM_LEN] = {};
        if (strncpy_from_user(comm, reinterpret_cast<const char*>(arg2), TASK_COMM_LEN - 1) < 0) return -EFAULT;
        task_lock(me);
        memcpy(me->comm, comm, TASK_COMM_LEN);
        task_unlock(me);
        return 0;
    }
    case PR_GET_NAME: {
        char comm[TASK_COMM_LEN];
        task_lock(me);
        memcpy(comm, me->comm, TASK_COMM_LEN);
        task_unlock(me);
        return copy_to_user(reinterpret_cast<char*>(arg2), comm, TASK_COMM_LEN) ? -EFAULT : 0;
    }
    case PR_GET_SECCOMP:
        return prctl_get_seccomp();
    case PR_SET_SECCOMP:
        return prctl_set_seccomp(arg2, reinterpret_cast<char*>(arg3));
    case PR_SET_TIMERSLACK:
        me->timer_slack_ns = arg2 ? arg2 : me->default_timer_slack_ns;
        return 0;
    case PR_GET_TIMERSLACK:
        return static_cast<long>(me->timer_slack_ns);
    case PR_MCE_KILL:
        return mce_kill(me, arg2, arg3, arg4, arg5);
    case PR_MCE_KILL_GET:
        if (arg2 || arg3 || arg4 || arg5) return -EINVAL;
        if (!(me->flags & PF_MCE_PROCESS)) return static_cast<long>(PR_MCE_KILL_DEFAULT);
        return static_cast<long>((me->flags & PF_MCE_EARLY) ? PR_MCE_KILL_EARLY : PR_MCE_KILL_LATE);
    case PR_SET_THP_DISABLE:
        if (arg3 || arg4 || arg5) return -EINVAL;
        if (!me->mm) return -EINVAL;
        down_write(&me->mm->mmap_sem);
        if (arg2) me->mm->default_flags |= AREA_NO_HUGE_ADVICE;
        else me->mm->default_flags &= ~AREA_NO_HUGE_ADVICE;
        up_write(&me->mm->mmap_sem);
        return 0;
    case PR_GET_THP_DISABLE:
        if (arg2 || arg3 || arg4 || arg5) return -EINVAL;
        return me->mm && (me->mm->default_flags & AREA_NO_HUGE_ADVICE) ? 1 : 0;
    case PR_SET_CHILD_SUBREAPER:
        me->signal->is_child_subreaper = arg2 != 0;
        return 0;
    case PR_GET_CHILD_SUBREAPER:
        return put_user(static_cast<int>(me->signal->is_child_subreaper), reinterpret_cast<int*>(arg2));
    case PR_SET_NO_NEW_PRIVS:
        if (arg2 != 1 || arg3 || arg4 || arg5) return -EINVAL;
        task_set_no_new_privs(me);
        return 0;
    case PR_GET_NO_NEW_PRIVS:
        if (arg2 || arg3 || arg4 || arg5) return -EINVAL;
        return task_no_new_privs(me) ? 1 : 0;
    case PR_SET_FP_MODE:
        return mips_set_process_fp_mode(me, static_cast<unsigned>(arg2));
    case PR_GET_FP_MODE:
        return mips_get_process_fp_mode(me);
    default:
        return -EINVAL;
    }
}
