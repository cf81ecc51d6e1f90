// Small per-process files: personality, the sleeping point (wchan) and the
// core-dump filter.
#include <asm/uaccess.h>
#include <asm/unwind.h>
#include <ulvek/coredump.h>
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/kallsyms.h>
#include <ulvek/mm.h>
#include <ulvek/mm_types.h>
#include <ulvek/sched.h>
#include <ulvek/seq_file.h>
#include <ulvek/signal_group.h>

#include <ulvek/task_syscall.h>

#include "../libfs.h"
#include "internal.h"
#include "pid_internal.h"

namespace {

// Checks that hold the credential-guard mutex so the task cannot exec
// meanwhile; a refusal is EPERM.
int lock_trace(task_struct* task) {
    int err = mutex_lock_killable(&task->signal->cred_guard_mutex);
    if (err) return err;
    if (!ptrace_may_access(task, PTRACE_MODE_ATTACH)) {
        mutex_unlock(&task->signal->cred_guard_mutex);
        return -EPERM;
    }
    return 0;
}

void unlock_trace(task_struct* task) { mutex_unlock(&task->signal->cred_guard_mutex); }

constexpr unsigned MMF_DUMP_FILTER_BITS = 7;

ssize_t proc_coredump_filter_read(file* f, char* buf, size_t count, loff_t* ppos) {
    task_struct* task = get_proc_task(file_inode(f));
    if (!task) return -ESRCH;
    ssize_t ret = 0;
    if (mm_struct* mm = get_task_mm(task)) {
        char text[16];
        unsigned long bits = (__atomic_load_n(&mm->flags, __ATOMIC_RELAXED) & MMF_DUMP_FILTER_MASK) >>
                             MMF_DUMP_FILTER_SHIFT;
        int len = snprintf(text, sizeof text, "%08lx\n", bits);
        mmput(mm);
        ret = simple_read_from_buffer(buf, count, ppos, text, static_cast<size_t>(len));
    }
    put_task_struct(task);
    return ret;
}

ssize_t proc_coredump_filter_write(file* f, const char* buf, size_t count, loff_t*) {
    char buffer[13] = {};
    if (count > sizeof buffer - 1) count = sizeof buffer - 1;
    if (copy_from_user(buffer, buf, count)) return -EFAULT;
    char* end;
    unsigned long val = simple_strtoul(buffer, &end, 0);
    if (*end == '\n') end++;
    if (end == buffer) return -EINVAL;
    task_struct* task = get_proc_task(file_inode(f));
    if (!task) return -ESRCH;
    if (mm_struct* mm = get_task_mm(task)) {
        // Bit by bit: a reader may see a mix, never a torn word.
        for (unsigned i = 0; i < MMF_DUMP_FILTER_BITS; i++) {
            unsigned long bit = 1UL << (i + MMF_DUMP_FILTER_SHIFT);
            if (val & (1UL << i))
                __atomic_fetch_or(&mm->flags, bit, __ATOMIC_RELAXED);
            else
                __atomic_fetch_and(&mm->flags, ~bit, __ATOMIC_RELAXED);
        }
        mmput(mm);
    }
    put_task_struct(task);
    return end - buffer;
}

}  // namespace

// The system call the task waits in; "running" when it is not held still.
int proc_pid_syscall(seq_file* m, void*, pid*, void* t) {
    auto* task = static_cast<task_struct*>(t);
    int err = lock_trace(task);
    if (err) return err;
    long nr;
    unsigned long args[TASK_SYSCALL_MAX_ARGS], sp, pc;
    if (task_current_syscall(task, &nr, args, TASK_SYSCALL_MAX_ARGS, &sp, &pc))
        seq_puts(m, "running\n");
    else if (nr < 0)
        seq_printf(m, "%ld 0x%lx 0x%lx\n", nr, sp, pc);
    else
        seq_printf(m, "%ld 0x%lx 0x%lx 0x%lx 0x%lx 0x%lx 0x%lx 0x%lx 0x%lx\n", nr, args[0], args[1], args[2], args[3],
                   args[4], args[5], sp, pc);
    unlock_trace(task);
    return 0;
}

int proc_pid_personality(seq_file* m, void*, pid*, void* t) {
    auto* task = static_cast<task_struct*>(t);
    int err = lock_trace(task);
    if (err) return err;
    seq_printf(m, "%08x\n", task->personality);
    unlock_trace(task);
    return 0;
}

// The function the task sleeps in; a bare address only for those who may
// read the task, and nothing at all without a newline for the others.
int proc_pid_wchan(seq_file* m, void*, pid*, void* t) {
    auto* task = static_cast<task_struct*>(t);
    unsigned long wchan = get_wchan(task);
    char symname[KSYM_NAME_LEN];
    unsigned long size, offset;
    if (wchan && kallsyms_lookup(wchan, &size, &offset, nullptr, symname))
        seq_printf(m, "%s", symname);
    else if (ptrace_may_access(task, PTRACE_MODE_READ))
        seq_printf(m, "%lu", wchan);
    return 0;
}

const file_operations proc_coredump_filter_operations = {
    .llseek = generic_file_llseek,
    .read = proc_coredump_filter_read,
    .write = proc_coredump_filter_write,
};
