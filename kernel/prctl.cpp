// prctl: per-process settings (parent-death signal, dumpable, the task's
// name, timer slack, machine-check kill policy, child subreaper, no new
// privileges, huge-page refusal, the FP register mode, the address space's
// recorded boundaries and executable for a restorer); the capability
// options go to the capability rules first.
#include <asm/processor.h>
#include <asm/uaccess.h>
#include <ulvek/binfmts.h>
#include <asm/page.h>
#include <ulvek/capability.h>
#include <ulvek/errno.h>
#include <ulvek/fdtable.h>
#include <ulvek/fs.h>
#include <ulvek/mm.h>
#include <ulvek/mount.h>
#include <ulvek/namei.h>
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

// These numbers are what user space passes as the first argument, so an existing value must not
// change. They are grouped by topic and not sorted: 36 and 37 stand before 33.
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
    PR_SET_MM = 35,
    PR_SET_NO_NEW_PRIVS = 38,
    PR_GET_NO_NEW_PRIVS = 39,
    PR_SET_THP_DISABLE = 41,
    PR_GET_THP_DISABLE = 42,
    PR_SET_FP_MODE = 45,
    PR_GET_FP_MODE = 46,
};
// PR_MCE_KILL's second and third arguments.
constexpr unsigned long PR_MCE_KILL_CLEAR = 0;
// CLEAR and SET are values of arg2, while LATE, EARLY and DEFAULT are values of arg3, so the
// repeated 0 and 1 do not clash.
constexpr unsigned long PR_MCE_KILL_SET = 1;
constexpr unsigned long PR_MCE_KILL_LATE = 0;
constexpr unsigned long PR_MCE_KILL_EARLY = 1;
constexpr unsigned long PR_MCE_KILL_DEFAULT = 2;
// Task flags: the process chose its machine-check policy, and chose early kill.
constexpr unsigned PF_MCE_PROCESS = 0x00000080;
constexpr unsigned PF_MCE_EARLY = 0x08000000;

// The policy lives in two task flags. PF_MCE_PROCESS says the process made a choice, and
// PF_MCE_EARLY says which one and counts only while the first is set. SET with EARLY sets both,
// SET with LATE leaves only PF_MCE_PROCESS, and SET with DEFAULT clears both.
long mce_kill(task_struct* me, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5) {
    if (arg4 || arg5) return -EINVAL;
    switch (arg2) {
    case PR_MCE_KILL_CLEAR:
        if (arg3) return -EINVAL;
        // PF_MCE_EARLY may stay set here. PR_MCE_KILL_GET tests PF_MCE_PROCESS first and so still
        // reports the default.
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
// The size counts the terminating zero, so a name holds at most 15 characters.
constexpr int TASK_COMM_LEN = 16;

// PR_SET_MM's values, and the address-space flag that a changed executable
// file sets (it may change once).
enum set_mm_option : unsigned long {
    // The rest count up from here, to 15 for PR_SET_MM_MAP_SIZE. User space passes these values,
    // so an entry put in the middle would renumber those after it.
    PR_SET_MM_START_CODE = 1,
    PR_SET_MM_END_CODE,
    PR_SET_MM_START_DATA,
    PR_SET_MM_END_DATA,
    PR_SET_MM_START_STACK,
    PR_SET_MM_START_BRK,
    PR_SET_MM_BRK,
    PR_SET_MM_ARG_START,
    PR_SET_MM_ARG_END,
    PR_SET_MM_ENV_START,
    PR_SET_MM_ENV_END,
    PR_SET_MM_AUXV,
    PR_SET_MM_EXE_FILE,
    PR_SET_MM_MAP,
    PR_SET_MM_MAP_SIZE,
};
// A bit number, not a mask: users shift it, giving 1UL << 18 = 0x40000.
constexpr unsigned MMF_EXE_FILE_CHANGED = 18;

// Whether data of (heap, data) sizes stays within RLIMIT_DATA.
bool data_within_limit(unsigned long heap, unsigned long data) {
    // The limit is read once so that both comparisons below see the same value even if it is
    // changed meanwhile. With a limit of 0x4000, a heap of 0x3000 and data of 0x1000 just fit, and
    // one byte more does not.
    unsigned long lim = read_once(current->signal->rlim[RLIMIT_DATA].rlim_cur);
    return lim == RLIM_INFINITY || heap + data <= lim;
}

// Replaces the file recorded as the program's executable. The file must be a regular one, on a
// mount that allows execution, and executable by the caller; other files get -EACCES or the error
// of the permission check. Once fdget has succeeded, each path reaches the fdput at the end.
long set_mm_exe_file_fd(mm_struct* mm, unsigned int fdnum) {
    fd exe = fdget(fdnum);
    if (!exe.f) return -EBADF;
    inode* ino = file_inode(exe.f);
    long err = -EACCES;
    if (S_ISREG(ino->i_mode) && !(exe.f->f_path.mnt->mnt_flags & MNT_NOEXEC)) err = inode_permission(ino, PERM_EXEC);
    if (!err) {
        // Held for writing across the walk, the flag test and the replacement, so no mapping of
        // the old file can appear between them and two callers cannot both find the flag clear.
        down_write(&mm->mmap_sem);
        // The running image must be unmapped first: its file is what /proc
        // shows as the program, and a mapped one could not be told apart.
        if (mm->exe_file) {
            for (vm_area_struct* v = mm->area_list; v; v = v->next_area) {
                // Mount and dentry are compared rather than file pointers, since two opens of one
                // file give two different file objects.
                if (v->vm_file && v->vm_file->f_path.mnt == mm->exe_file->f_path.mnt &&
                    v->vm_file->f_path.dentry == mm->exe_file->f_path.dentry) {
                    err = -EBUSY;
                    break;
                }
            }
        }
        if (!err) {
            if (mm->flags & (1UL << MMF_EXE_FILE_CHANGED)) err = -EPERM;
            else {
                // The flag is set only once the other checks have passed, so an attempt that
                // failed with -EBUSY does not use up the single change.
                mm->flags |= 1UL << MMF_EXE_FILE_CHANGED;
                set_mm_exe_file(mm, exe.f);
            }
        }
        up_write(&mm->mmap_sem);
    }
    fdput(exe);
    return err;
}

// The length is in bytes. The user's data goes to a stack buffer first, so a faulting copy leaves
// the recorded vector as it was, and the task lock is not held while user memory is touched.
long set_mm_auxv(mm_struct* mm, unsigned long addr, unsigned long len) {
    unsigned long user_auxv[AUX_VECTOR_WORDS];
    if (len > sizeof(user_auxv)) return -EINVAL;
    if (copy_from_user(user_auxv, reinterpret_cast<const void*>(addr), len)) return -EFAULT;
    // The vector always ends in a null entry.
    user_auxv[AUX_VECTOR_WORDS - 2] = 0;
    user_auxv[AUX_VECTOR_WORDS - 1] = 0;
    task_lock(current);
    memcpy(mm->aux_vector, user_auxv, len);
    task_unlock(current);
    return 0;
}

// Checkpoint-restore sets the boundaries a restored program's space had.
long prctl_set_mm(unsigned long opt, unsigned long addr, unsigned long arg4, unsigned long arg5) {
    mm_struct* mm = current->mm;
    // arg4 matters only to the options named here; for the others it must be zero. PR_SET_MM_BRK
    // with arg4 = 1 fails here, before the capability is looked at.
    if (arg5 || (arg4 && opt != PR_SET_MM_AUXV && opt != PR_SET_MM_MAP && opt != PR_SET_MM_MAP_SIZE)) return -EINVAL;
    if (!capable(CAP_SYS_RESOURCE)) return -EPERM;
    if (!mm) return -EINVAL;
    // Here addr is a descriptor such as 3, which the address range check below would refuse. The
    // call must also come before mmap_sem is taken, because the callee takes it for writing.
    if (opt == PR_SET_MM_EXE_FILE) return set_mm_exe_file_fd(mm, static_cast<unsigned>(addr));
    if (addr >= TASK_SIZE || addr < mmap_min_addr) return -EINVAL;
    // Leaves before mmap_sem is taken, as the callee copies from user memory and a page fault
    // there may need that lock.
    if (opt == PR_SET_MM_AUXV) return set_mm_auxv(mm, addr, arg4);
    long err = 0;
    down_read(&mm->mmap_sem);
    // find_vma gives the first area that ends above addr, which may also begin above it. A null
    // result means nothing is mapped at or beyond addr; only the stack, argument and environment
    // options look at it.
    vm_area_struct* area = find_vma(mm, addr);
    switch (opt) {
    case PR_SET_MM_START_CODE: mm->code_start = addr; break;
    case PR_SET_MM_END_CODE: mm->code_end = addr; break;
    case PR_SET_MM_START_DATA: mm->data_start = addr; break;
    case PR_SET_MM_END_DATA: mm->data_end = addr; break;
    case PR_SET_MM_START_BRK:
        // The heap must begin strictly above the data, and its size is measured up to the current
        // break. With data 0x410000 to 0x420000, a break of 0x430000 and addr 0x421000, the limit
        // must allow 0xf000 + 0x10000 = 0x1f000 bytes.
        if (addr <= mm->data_end || !data_within_limit(mm->heap_break - addr, mm->data_end - mm->data_start))
            err = -EINVAL;
        else mm->heap_start = addr;
        break;
    case PR_SET_MM_BRK:
        // The mirror of the case above, measured from the current heap start. Each of the two
        // checks uses the other boundary as it stands, so the order in which a restorer sets them
        // can matter.
        if (addr <= mm->data_end || !data_within_limit(addr - mm->heap_start, mm->data_end - mm->data_start))
            err = -EINVAL;
        else mm->heap_break = addr;
        break;
    case PR_SET_MM_START_STACK:
    case PR_SET_MM_ARG_START:
    case PR_SET_MM_ARG_END:
    case PR_SET_MM_ENV_START:
    case PR_SET_MM_ENV_END: {
        if (!area) {
            err = -EFAULT;
            break;
        }
        // The case labels admit just five options, so the last arm can only be PR_SET_MM_ENV_END.
        unsigned long* field = opt == PR_SET_MM_START_STACK ? &mm->stack_start
                               : opt == PR_SET_MM_ARG_START ? &mm->args_start
                               : opt == PR_SET_MM_ARG_END   ? &mm->args_end
                               : opt == PR_SET_MM_ENV_START ? &mm->environ_start
                                                            : &mm->environ_end;
        *field = addr;
        break;
    }
    default:
        err = -EINVAL;
    }
    up_read(&mm->mmap_sem);
    return err;
}

}  // namespace

long sys_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5) {
    task_struct* me = current;
    int cap_result = cap_task_prctl(option, arg2, arg3, arg4, arg5);
    // -ENOSYS from the capability rules means the option is not theirs; any other result, zero
    // included, is the final answer.
    if (cap_result != -ENOSYS) return cap_result;
    switch (option) {
    case PR_SET_PDEATHSIG:
        if (!valid_signal(arg2)) return -EINVAL;
        me->pdeath_signal = static_cast<int>(arg2);
        return 0;
    case PR_GET_PDEATHSIG:
        return put_user(me->pdeath_signal, reinterpret_cast<int*>(arg2));
    case PR_GET_DUMPABLE:
        // A task without an address space reports 0, and setting the value on one succeeds without
        // effect.
        return me->mm ? get_dumpable(me->mm) : 0;
    case PR_SET_DUMPABLE:
        if (arg2 != 0 && arg2 != 1) return -EINVAL;
        if (me->mm) set_dumpable(me->mm, static_cast<int>(arg2));
        return 0;
    case PR_GET_TIMING:
        return 0;
    case PR_SET_TIMING:
        // Mode 0 is the only timing mode accepted, matching the constant answer of PR_GET_TIMING.
        return arg2 ? -EINVAL : 0;
    case PR_SET_NAME: {
        char comm[TASK_COMM_LEN] = {};
        // Copies at most 15 bytes into a zeroed buffer, so the last byte stays zero: a name of 20
        // characters is cut to its first 15 without an error.
        if (strncpy_from_user(comm, reinterpret_cast<const char*>(arg2), TASK_COMM_LEN - 1) < 0) return -EFAULT;
        task_lock(me);
        memcpy(me->comm, comm, TASK_COMM_LEN);
        task_unlock(me);
        return 0;
    }
    case PR_GET_NAME: {
        char comm[TASK_COMM_LEN];
        task_lock(me);
        // The name is copied out under the lock so that a concurrent rename cannot mix two names;
        // the user copy, which may fault, follows after the unlock.
        memcpy(comm, me->comm, TASK_COMM_LEN);
        task_unlock(me);
        return copy_to_user(reinterpret_cast<char*>(arg2), comm, TASK_COMM_LEN) ? -EFAULT : 0;
    }
    case PR_GET_SECCOMP:
        return prctl_get_seccomp();
    case PR_SET_SECCOMP:
        return prctl_set_seccomp(arg2, reinterpret_cast<char*>(arg3));
    case PR_SET_TIMERSLACK:
        // Zero puts the task's default slack back, so a slack of zero cannot be asked for.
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
    case PR_SET_MM:
        return prctl_set_mm(arg2, arg3, arg4, arg5);
    case PR_SET_THP_DISABLE:
        if (arg3 || arg4 || arg5) return -EINVAL;
        if (!me->mm) return -EINVAL;
        // The flags belong to the address space, so the setting reaches every task sharing it; the
        // write lock keeps the read-modify-write whole.
        down_write(&me->mm->mmap_sem);
        if (arg2) me->mm->default_flags |= AREA_NO_HUGE_ADVICE;
        else me->mm->default_flags &= ~AREA_NO_HUGE_ADVICE;
        up_write(&me->mm->mmap_sem);
        return 0;
    case PR_GET_THP_DISABLE:
        if (arg2 || arg3 || arg4 || arg5) return -EINVAL;
        return me->mm && (me->mm->default_flags & AREA_NO_HUGE_ADVICE) ? 1 : 0;
    case PR_SET_CHILD_SUBREAPER:
        // Kept in the signal structure, which the threads of a process share, so one thread sets
        // it for them all.
        me->signal->is_child_subreaper = arg2 != 0;
        return 0;
    case PR_GET_CHILD_SUBREAPER:
        return put_user(static_cast<int>(me->signal->is_child_subreaper), reinterpret_cast<int*>(arg2));
    case PR_SET_NO_NEW_PRIVS:
        // Only 1 is accepted, so the setting cannot be switched off again through this call.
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
