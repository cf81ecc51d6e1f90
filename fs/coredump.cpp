// Core dumps: stopping the other users of the address space, naming the
// target from the core pattern, opening it safely, and the output
// primitives that the executable format's writer uses.
#include "coredump_name.h"

#include <asm/processor.h>
#include <asm/uaccess.h>
#include <ulvek/binfmts.h>
#include <ulvek/coredump.h>
#include <ulvek/cred.h>
#include <ulvek/dcache.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/fasync.h>
#include <ulvek/fdtable.h>
#include <ulvek/fs.h>
#include <ulvek/kmod.h>
#include <ulvek/mm.h>
#include <ulvek/mm_types.h>
#include <ulvek/pipe_fs_i.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/signal.h>
#include <ulvek/signal_group.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/task_list.h>
#include <ulvek/timekeeping.h>
#include <ulvek/utsname.h>
#include <uapi/ulvek/fcntl.h>

extern "C" void task_clear_jobctl_pending(task_struct* task, u32 mask);

constinit char core_pattern[CORENAME_MAX_SIZE] = "core";
constinit int core_uses_pid = 0;
constinit unsigned core_pipe_limit = 0;

namespace {

// The largest name ever needed: later dumps start with that much room.
constinit int core_name_size = CORENAME_MAX_SIZE;
// Pipe dumps running now.
constinit atomic_t core_dump_count = ATOMIC_INIT(0);

// ---- The core name ----

int cn_grow(core_name* cn, int need) {
    int size = cn->used + need + 1;
    char* n = static_cast<char*>(krealloc(cn->corename, size, gfp_kernel));
    if (!n) return -ENOMEM;
    cn->corename = n;
    cn->size = size;
    if (size > core_name_size) core_name_size = size;
    return 0;
}

// Appends formatted text; '/' becomes '!' in it when `escape` is set, so an
// expansion never adds a directory level.
__printf(3, 4) int cn_printf(core_name* cn, bool escape, const char* fmt, ...) {
    va_list ap;
    for (;;) {
        int free = cn->size - cn->used;
        va_start(ap, fmt);
        int n = vsnprintf(cn->corename + cn->used, free, fmt, ap);
        va_end(ap);
        if (n < free) {
            if (escape)
                for (char* p = cn->corename + cn->used; *p; p++)
                    if (*p == '/') *p = '!';
            cn->used += n;
            return 0;
        }
        if (cn_grow(cn, n)) return -ENOMEM;
    }
}

int cn_putc(core_name* cn, char c) {
    if (cn->used + 1 >= cn->size && cn_grow(cn, 1)) return -ENOMEM;
    cn->corename[cn->used++] = c;
    cn->corename[cn->used] = '\0';
    return 0;
}

int cn_print_exe_file(core_name* cn) {
    file* exe = current->mm ? get_mm_exe_file(current->mm) : nullptr;
    if (!exe) return cn_printf(cn, true, "%s (path unknown)", current->comm);
    int ret = -ENOMEM;
    if (char* buf = static_cast<char*>(kmalloc(PATH_MAX, gfp_kernel))) {
        char* p = d_path(&exe->f_path, buf, PATH_MAX);
        ret = IS_ERR(p) ? static_cast<int>(PTR_ERR(p)) : cn_printf(cn, true, "%s", p);
        kfree(buf);
    }
    fput(exe);
    return ret;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

int format_corename(core_name* cn, const coredump_request* cprm, bool* ispipe) {
    const cred* c = current_cred();
    const char* pat = core_pattern;
    *ispipe = *pat == '|';
    bool pid_in_pattern = false;
    cn->used = 0;
    cn->nwords = 0;
    cn->size = core_name_size;
    cn->corename = static_cast<char*>(kmalloc(cn->size, gfp_kernel));
    if (!cn->corename) return -ENOMEM;
    cn->corename[0] = '\0';
    if (*ispipe) ++pat;

    // A helper's command line is split where the pattern has blanks, before
    // anything is expanded: the command name and the executable's path are
    // the user's to choose and must not add arguments to a privileged helper.
    bool in_word = false;
    int err = 0;
    for (; *pat && !err; pat++) {
        if (*ispipe && is_blank(*pat)) {
            if (in_word) err = cn_putc(cn, '\0');
            in_word = false;
            continue;
        }
        if (!in_word) cn->nwords++;
        in_word = true;
        if (*pat != '%') {
            err = cn_putc(cn, *pat);
            continue;
        }
        switch (*++pat) {
        case '\0':
            --pat;  // a lone '%' ends the pattern
            break;
        case '%': err = cn_putc(cn, '%'); break;
        case 'p':
            pid_in_pattern = true;
            err = cn_printf(cn, false, "%d", task_tgid_vnr(current));
            break;
        case 'P': err = cn_printf(cn, false, "%d", current->tgid); break;
        case 'i': err = cn_printf(cn, false, "%d", task_pid_vnr(current)); break;
        case 'I': err = cn_printf(cn, false, "%d", current->pid); break;
        case 'u': err = cn_printf(cn, false, "%u", c->uid); break;
        case 'g': err = cn_printf(cn, false, "%u", c->gid); break;
        case 'd': err = cn_printf(cn, false, "%d", static_cast<int>(cprm->mm_flags & MMF_DUMPABLE_MASK)); break;
        case 's': err = cn_printf(cn, false, "%d", cprm->info->si_signo); break;
        case 't': err = cn_printf(cn, false, "%lu", get_seconds()); break;
        case 'h': {
            uts_fields u;
            uts_read_fields(&u);
            err = cn_printf(cn, true, "%s", u.nodename);
            break;
        }
        case 'e': err = cn_printf(cn, true, "%s", current->comm); break;
        case 'E': err = cn_print_exe_file(cn); break;
        case 'c': err = cn_printf(cn, false, "%lu", cprm->limit); break;
        default: break;
        }
    }
    if (err) return err;
    if (*ispipe && in_word) err = cn_putc(cn, '\0');
    // Dumps to files of the same name from several processes stay apart.
    if (!*ispipe && !pid_in_pattern && core_uses_pid)
        err = cn_printf(cn, false, ".%d", task_tgid_vnr(current));
    return err;
}

namespace {

// ---- Stopping the other users of the address space ----

// Queues SIGKILL to every other thread of start's group that still has an
// address space; returns how many were sent away.
int zap_process(task_struct* start, int exit_code, u32 flags) {
    start->signal->flags = SIGNAL_GROUP_EXIT | flags;
    start->signal->group_exit_code = exit_code;
    start->signal->group_stop_count = 0;
    int nr = 0;
    task_struct* t;
    for_each_thread(start, t) {
        task_clear_jobctl_pending(t, JOBCTL_PENDING_MASK);
        if (t != current && t->mm) {
            sigaddset(&t->pending.signal, SIGKILL);
            signal_wake_up(t, true);
            nr++;
        }
    }
    return nr;
}

// Called with the address space's write lock held.
int zap_threads(task_struct* tsk, mm_struct* mm, core_state* cs, int exit_code) {
    int nr = -EAGAIN;
    spin_lock_irq(&tsk->sighand->siglock);
    if (!(tsk->signal->flags & SIGNAL_GROUP_EXIT) && !tsk->signal->group_exit_task) {
        mm->core_state = cs;
        tsk->signal->group_exit_task = tsk;
        nr = zap_process(tsk, exit_code, SIGNAL_GROUP_COREDUMP);
        clear_tsk_thread_flag(tsk, TF_SIGNAL_PENDING);
    }
    spin_unlock_irq(&tsk->sighand->siglock);
    if (nr < 0) return nr;

    tsk->flags |= PF_DUMPCORE;
    if (atomic_read(&mm->user_count) == nr + 1) {
        atomic_set(&cs->nr_threads, nr);
        return nr;
    }
    // Processes that share the address space without sharing the thread
    // group (clone with CLONE_VM) stop as well.
    rcu_read_lock();
    task_struct* g;
    for_each_process(g) {
        if (g == tsk->group_leader || (g->flags & PF_KTHREAD)) continue;
        task_struct* p;
        for_each_thread(g, p) {
            if (!p->mm) continue;
            if (p->mm == mm) {
                spin_lock_irq(&p->sighand->siglock);
                if (!(p->signal->flags & SIGNAL_GROUP_EXIT)) nr += zap_process(p, exit_code, SIGNAL_GROUP_EXIT);
                spin_unlock_irq(&p->sighand->siglock);
            }
            break;
        }
    }
    rcu_read_unlock();
    atomic_set(&cs->nr_threads, nr);
    return nr;
}

int coredump_wait(int exit_code, core_state* cs) {
    task_struct* tsk = current;
    mm_struct* mm = tsk->mm;
    init_completion(&cs->startup);
    cs->dumper.task = tsk;
    cs->dumper.next = nullptr;

    int waiters = -EBUSY;
    down_write(&mm->mmap_sem);
    if (!mm->core_state) waiters = zap_threads(tsk, mm, cs, exit_code);
    up_write(&mm->mmap_sem);

    if (waiters > 0) {
        wait_for_completion(&cs->startup);
        // Their user registers are read from their stacks: let them get off
        // their processors first.
        for (core_thread* t = cs->dumper.next; t; t = t->next) wait_task_inactive(t->task, 0);
    }
    return waiters;
}

void coredump_finish(mm_struct* mm, bool core_dumped) {
    spin_lock_irq(&current->sighand->siglock);
    if (core_dumped && !__fatal_signal_pending(current)) current->signal->group_exit_code |= 0x80;
    current->signal->group_exit_task = nullptr;
    current->signal->flags = SIGNAL_GROUP_EXIT;
    spin_unlock_irq(&current->sighand->siglock);

    core_thread* next = mm->core_state->dumper.next;
    while (core_thread* t = next) {
        next = t->next;
        task_struct* task = t->task;
        smp_mb();  // the sleeper reads the list entry until it sees task cleared
        __atomic_store_n(&t->task, nullptr, __ATOMIC_RELEASE);
        wake_up_process(task);
    }
    mm->core_state = nullptr;
}

// ---- The target ----

// In the new helper: a pipe whose read end is its standard input and whose
// write end the dump goes to. Its core limit of 1 marks it as the helper,
// so that it is never dumped through itself.
int umh_pipe_setup(umh_request* info, cred*) {
    auto* cprm = static_cast<coredump_request*>(info->data);
    file* files[2];
    int err = create_pipe_files(files, 0);
    if (err) return err;
    cprm->target = files[1];
    err = replace_fd(0, files[0], 0);
    fput(files[0]);
    current->signal->rlim[RLIMIT_CORE] = {1, 1};
    return err;
}

// With core_pipe_limit set the dumper stays until the helper has read
// everything: it counts as a reader and waits to be the only one left.
void wait_for_dump_helpers(file* f) {
    pipe_info* pipe = get_pipe_info(f);
    if (!pipe) return;
    pipe_lock(pipe);
    pipe->readers++;
    pipe->writers--;
    wake_up_interruptible_sync(&pipe->wait);
    kill_fasync(&pipe->async_readers, SIGIO, POLL_IN);
    pipe_unlock(pipe);
    ignore_result(wait_event_interruptible(pipe->wait, __atomic_load_n(&pipe->readers, __ATOMIC_ACQUIRE) == 1));
    pipe_lock(pipe);
    pipe->readers--;
    pipe->writers++;
    pipe_unlock(pipe);
}

// A file the dump may write: a fresh or owned, singly linked regular file.
bool core_file_acceptable(file* f) {
    inode* i = file_inode(f);
    if (i->i_nlink > 1) return false;
    if (d_unhashed(f->f_path.dentry)) return false;
    if (!S_ISREG(i->i_mode)) return false;
    if (i->i_uid != current_cred()->fsuid) return false;
    if (!(f->f_mode & FMODE_CAN_WRITE)) return false;
    // A frozen file system is not changed: the dump waits for the thaw.
    file_start_write(f);
    int err = do_truncate(f->f_path.dentry, 0, 0, f);
    file_end_write(f);
    return err == 0;
}

file* open_core_file(const char* name, bool need_suid_safe) {
    int flags = O_CREAT | O_RDWR | O_NOFOLLOW | O_LARGEFILE;
    if (need_suid_safe) flags |= O_EXCL;
    file* f = filp_open(name, flags, 0600);
    if (IS_ERR(f)) return nullptr;
    if (!core_file_acceptable(f)) {
        ignore_result(filp_close(f, nullptr));
        return nullptr;
    }
    return f;
}

// A sparse tail (skipped pages) leaves the file short: give it its full length.
void core_extend_to_written(coredump_request* cprm) {
    file* f = cprm->target;
    if (!S_ISREG(file_inode(f)->i_mode) || file_inode(f)->i_size >= cprm->written) return;
    ignore_result(do_truncate(f->f_path.dentry, cprm->written, 0, f));
}

}  // namespace

void do_coredump(const siginfo* info) {
    mm_struct* mm = current->mm;
    if (!mm) return;
    exec_format* binfmt = mm->binfmt;
    coredump_request cprm = {
        .info = info,
        .regs = task_entry_regs(current),
        .target = nullptr,
        .limit = current->signal->rlim[RLIMIT_CORE].rlim_cur,
        .mm_flags = __atomic_load_n(&mm->flags, __ATOMIC_RELAXED),
        .written = 0,
    };
    if (!binfmt || !binfmt->core_dump) return;
    if (!(cprm.mm_flags & MMF_DUMPABLE_MASK)) return;

    cred* dump_cred = prepare_creds();
    if (!dump_cred) return;
    // A dump of a set-id program that dumps only by the suid_dumpable=2
    // rule is written as root, to a new file named by an absolute path.
    bool need_suid_safe = false;
    if ((cprm.mm_flags & MMF_DUMPABLE_MASK) == SUID_DUMP_ROOT) {
        dump_cred->fsuid = 0;
        need_suid_safe = true;
    }

    core_state cs;
    if (coredump_wait(info->si_signo, &cs) < 0) {
        put_cred(dump_cred);
        return;
    }

    const cred* old_cred = override_creds(dump_cred);
    core_name cn;
    bool ispipe = false;
    bool core_dumped = false;
    bool counted_pipe = false;
    files_struct* displaced = nullptr;
    char** helper_argv = nullptr;
    if (format_corename(&cn, &cprm, &ispipe)) {
        pr_warn("format_corename failed\n");
        pr_warn("Aborting core\n");
        goto fail_unlock;
    }

    if (ispipe) {
        if (cprm.limit == 1) {
            // The helper itself crashed: its limit of 1 says so.
            printk(KERN_WARNING "Process %d(%s) has RLIMIT_CORE set to 1\n", task_tgid_vnr(current), current->comm);
            printk(KERN_WARNING "Aborting core\n");
            goto fail_unlock;
        }
        cprm.limit = CORE_LIMIT_MAX;
        counted_pipe = true;
        int dump_count = atomic_inc_return(&core_dump_count);
        if (core_pipe_limit && static_cast<unsigned>(dump_count) > core_pipe_limit) {
            printk(KERN_WARNING "Pid %d(%s) over core_pipe_limit\n", task_tgid_vnr(current), current->comm);
            printk(KERN_WARNING "Skipping core dump\n");
            goto fail_dropcount;
        }
        helper_argv = static_cast<char**>(kmalloc_array(cn.nwords + 1, sizeof(char*), gfp_kernel));
        if (!helper_argv || !cn.nwords) {
            printk(KERN_WARNING "%s failed to allocate memory\n", "do_coredump");
            goto fail_dropcount;
        }
        char* w = cn.corename;
        for (int i = 0; i < cn.nwords; i++, w += strlen(w) + 1) helper_argv[i] = w;
        helper_argv[cn.nwords] = nullptr;
        umh_request* sub = call_usermodehelper_setup(helper_argv[0], helper_argv, nullptr, gfp_kernel,
                                                     umh_pipe_setup, nullptr, &cprm);
        int r = sub ? call_usermodehelper_exec(sub, UMH_WAIT_EXEC) : -ENOMEM;
        if (r || !cprm.target) {
            // The words were split in place: the log shows the whole line.
            for (int i = 0; i < cn.used - 1; i++)
                if (!cn.corename[i]) cn.corename[i] = ' ';
            printk(KERN_INFO "Core dump to |%s pipe failed\n", cn.corename);
            goto fail_dropcount;
        }
    } else {
        if (cprm.limit < binfmt->min_coredump) goto fail_unlock;
        if (need_suid_safe && cn.corename[0] != '/') {
            printk(KERN_WARNING "Pid %d(%s) can only dump core to fully qualified path!\n",
                   task_tgid_vnr(current), current->comm);
            printk(KERN_WARNING "Skipping core dump\n");
            goto fail_unlock;
        }
        cprm.target = open_core_file(cn.corename, need_suid_safe);
        if (!cprm.target) goto fail_unlock;
    }

    if (unshare_files(&displaced)) goto close_fail;
    if (!signal_pending(current)) {
        // One freeze-protected section for the whole image: a freeze waits
        // for the dump instead of cutting it between two writes.
        file_start_write(cprm.target);
        core_dumped = binfmt->core_dump(&cprm) != 0;
        if (core_dumped && !ispipe) core_extend_to_written(&cprm);
        file_end_write(cprm.target);
    }
    if (ispipe && core_pipe_limit) wait_for_dump_helpers(cprm.target);

close_fail:
    if (cprm.target) ignore_result(filp_close(cprm.target, nullptr));
fail_dropcount:
    if (counted_pipe) atomic_dec(&core_dump_count);
fail_unlock:
    kfree(helper_argv);
    kfree(cn.corename);
    coredump_finish(mm, core_dumped);
    revert_creds(old_cred);
    if (displaced) put_files_struct(displaced);
    put_cred(dump_cred);
}

void coredump_exit_wait(mm_struct* mm) {
    core_state* cs = mm->core_state;
    if (!cs) return;
    up_read(&mm->mmap_sem);
    core_thread self = {current, nullptr};
    self.next = __atomic_exchange_n(&cs->dumper.next, &self, __ATOMIC_ACQ_REL);
    if (atomic_dec_and_test(&cs->nr_threads)) complete(&cs->startup);
    for (;;) {
        set_current_state(TASK_UNINTERRUPTIBLE);
        if (!__atomic_load_n(&self.task, __ATOMIC_ACQUIRE)) break;
        schedule();
    }
    __set_current_state(TASK_RUNNING);
    down_read(&mm->mmap_sem);
}

// ---- Output ----

bool dump_emit(coredump_request* cprm, const void* addr, size_t nr) {
    file* f = cprm->target;
    if (cprm->written + static_cast<loff_t>(nr) > static_cast<loff_t>(cprm->limit)) return false;
    const char* p = static_cast<const char*>(addr);
    while (nr) {
        if (signal_pending(current)) return false;
        // do_coredump holds the freeze protection for the whole dump.
        ssize_t n = __kernel_write(f, p, nr, &f->f_pos);
        if (n <= 0) return false;
        cprm->written += n;
        p += n;
        nr -= n;
    }
    return true;
}

bool dump_skip(coredump_request* cprm, size_t nr) {
    static constinit const char zeroes[PAGE_SIZE] = {};
    file* f = cprm->target;
    if (cprm->written + static_cast<loff_t>(nr) > static_cast<loff_t>(cprm->limit)) return false;
    if ((f->f_mode & FMODE_LSEEK) && f->f_op->llseek && f->f_op->llseek != no_llseek) {
        if (signal_pending(current) || vfs_llseek(f, nr, SEEK_CUR) < 0) return false;
        cprm->written += nr;
        return true;
    }
    while (nr > PAGE_SIZE) {
        if (!dump_emit(cprm, zeroes, PAGE_SIZE)) return false;
        nr -= PAGE_SIZE;
    }
    return dump_emit(cprm, zeroes, nr);
}

bool dump_align(coredump_request* cprm, size_t align) {
    if (align & (align - 1)) return false;
    size_t mod = static_cast<size_t>(cprm->written) & (align - 1);
    return mod ? dump_skip(cprm, align - mod) : true;
}
