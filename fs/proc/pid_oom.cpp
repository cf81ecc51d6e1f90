// /proc/<pid>/oom_score, oom_adj and oom_score_adj: the out-of-memory
// killer's view of a process and the two knobs that bias it.
#include <asm/uaccess.h>
#include <ulvek/cred.h>
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/kstrtox.h>
#include <ulvek/mm.h>
#include <ulvek/oom.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/seq_file.h>
#include <ulvek/signal_group.h>
#include <ulvek/string.h>
#include <ulvek/swap.h>
#include <ulvek/task_list.h>

#include "../libfs.h"
#include "internal.h"
#include "pid_internal.h"

namespace {

constexpr int OOM_SCORE_ADJ_MIN = -1000;
constexpr int OOM_SCORE_ADJ_MAX = 1000;
// The legacy scale of oom_adj.
constexpr int OOM_DISABLE = -17;
constexpr int OOM_ADJUST_MIN = -16;
constexpr int OOM_ADJUST_MAX = 15;

// Reads a small integer the way both knobs take it; -EFAULT or the parse error.
int parse_adj(const char* buf, size_t count, int* out) {
    char buffer[13] = {};
    if (count > sizeof buffer - 1) count = sizeof buffer - 1;
    if (copy_from_user(buffer, buf, count)) return -EFAULT;
    return kstrtoint(strim(buffer), 0, out);
}

ssize_t read_number(char* buf, size_t count, loff_t* ppos, const char* text) {
    return simple_read_from_buffer(buf, count, ppos, text, strlen(text));
}

// Stores a new adjustment; `legacy` writes leave the floor alone.
int set_oom_adj(file* f, int value, bool legacy) {
    task_struct* task = get_proc_task(file_inode(f));
    if (!task) return -ESRCH;
    int err = 0;
    task_lock(task);
    unsigned long flags;
    if (!task->mm) {
        err = -EINVAL;
    } else if (!lock_task_sighand(task, &flags)) {
        err = -ESRCH;
    } else {
        short floor = legacy ? task->signal->oom_score_adj : task->signal->oom_score_adj_min;
        if (value < floor && !capable(CAP_SYS_RESOURCE)) {
            err = -EACCES;
        } else {
            if (legacy) {
                static constinit bool warned = false;
                if (!warned) {
                    warned = true;
                    pr_warn("%s (%d): /proc/%d/oom_adj is deprecated, please use /proc/%d/oom_score_adj instead.\n",
                            current->comm, current->pid, task->pid, task->pid);
                }
            }
            task->signal->oom_score_adj = static_cast<short>(value);
            if (!legacy && has_capability_noaudit(current, CAP_SYS_RESOURCE))
                task->signal->oom_score_adj_min = static_cast<short>(value);
        }
        unlock_task_sighand(task, &flags);
    }
    task_unlock(task);
    put_task_struct(task);
    return err;
}

// The adjustment; *present is false when the task has no signal state any more.
int read_adj(file* f, int* out, bool* present) {
    task_struct* task = get_proc_task(file_inode(f));
    if (!task) return -ESRCH;
    unsigned long flags;
    *present = lock_task_sighand(task, &flags);
    if (*present) {
        *out = task->signal->oom_score_adj;
        unlock_task_sighand(task, &flags);
    }
    put_task_struct(task);
    return 0;
}

ssize_t oom_adj_read(file* f, char* buf, size_t count, loff_t* ppos) {
    int adj = 0;
    bool present;
    if (int err = read_adj(f, &adj, &present)) return err;
    if (!present)
        adj = OOM_ADJUST_MIN;
    else
        adj = adj == OOM_SCORE_ADJ_MAX ? OOM_ADJUST_MAX : adj * -OOM_DISABLE / OOM_SCORE_ADJ_MAX;
    char text[16];
    snprintf(text, sizeof text, "%d\n", adj);
    return read_number(buf, count, ppos, text);
}

ssize_t oom_adj_write(file* f, const char* buf, size_t count, loff_t*) {
    int adj;
    if (int err = parse_adj(buf, count, &adj)) return err;
    if ((adj < OOM_ADJUST_MIN || adj > OOM_ADJUST_MAX) && adj != OOM_DISABLE) return -EINVAL;
    // The old scale maps onto the new one; its top stands for the new top.
    adj = adj == OOM_ADJUST_MAX ? OOM_SCORE_ADJ_MAX : adj * OOM_SCORE_ADJ_MAX / -OOM_DISABLE;
    if (int err = set_oom_adj(f, adj, true)) return err;
    return count > 12 ? 12 : static_cast<ssize_t>(count);
}

ssize_t oom_score_adj_read(file* f, char* buf, size_t count, loff_t* ppos) {
    int adj = 0;
    bool present;
    if (int err = read_adj(f, &adj, &present)) return err;
    if (!present) adj = OOM_SCORE_ADJ_MIN;
    char text[16];
    snprintf(text, sizeof text, "%hd\n", static_cast<short>(adj));
    return read_number(buf, count, ppos, text);
}

ssize_t oom_score_adj_write(file* f, const char* buf, size_t count, loff_t*) {
    int adj;
    if (int err = parse_adj(buf, count, &adj)) return err;
    if (adj < OOM_SCORE_ADJ_MIN || adj > OOM_SCORE_ADJ_MAX) return -EINVAL;
    if (int err = set_oom_adj(f, adj, false)) return err;
    return count > 12 ? 12 : static_cast<ssize_t>(count);
}

}  // namespace

int proc_oom_score(seq_file* m, void*, pid*, void* t) {
    auto* task = static_cast<task_struct*>(t);
    unsigned long totalpages = totalram_pages + static_cast<unsigned long>(total_swap_pages);
    unsigned long points = 0;
    read_lock(&tasklist_lock);
    if (pid_alive(task) && totalpages) points = oom_badness(task, nullptr, nullptr, totalpages) * 1000 / totalpages;
    read_unlock(&tasklist_lock);
    seq_printf(m, "%lu\n", points);
    return 0;
}

const file_operations proc_oom_adj_operations = {
    .llseek = generic_file_llseek,
    .read = oom_adj_read,
    .write = oom_adj_write,
};

const file_operations proc_oom_score_adj_operations = {
    .llseek = default_llseek,
    .read = oom_score_adj_read,
    .write = oom_score_adj_write,
};
