// Program execution: the execve road every executable format shares.
//
// The argument and environment strings are gathered in kernel pages while
// the caller's image is still intact; once a format has passed the point of
// no return and the new address space is current, setup_arg_pages maps the
// stack and writes the strings to it. So no failure before that point ever
// touches the caller's memory, and nothing reaches into an address space
// that is not loaded.
#include <asm/cacheflush.h>
#include <asm/elf.h>
#include <asm/mmu_context.h>
#include <asm/processor.h>
#include <asm/uaccess.h>
#include <ulvek/binfmts.h>
#include <ulvek/bug.h>
#include <ulvek/cred.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/ptrace.h>
#include <ulvek/fcntl.h>
#include <ulvek/fdtable.h>
#include <ulvek/fs.h>
#include <ulvek/fs_struct.h>
#include <ulvek/fsnotify.h>
#include <ulvek/guard.h>
#include <ulvek/kernel.h>
#include <ulvek/kmod.h>
#include <ulvek/mm.h>
#include <ulvek/module.h>
#include <ulvek/mount.h>
#include <ulvek/namei.h>
#include <ulvek/personality.h>
#include <ulvek/pid.h>
#include <ulvek/posix-timers.h>
#include <asm/mman.h>
#include <ulvek/printk.h>
#include <ulvek/rwlock.h>
#include <ulvek/sched.h>
#include <ulvek/security.h>
#include <ulvek/signal.h>
#include <ulvek/signal_group.h>
#include <ulvek/slab.h>
#include <ulvek/stat.h>
#include <ulvek/string.h>
#include <ulvek/syscalls.h>
#include <ulvek/task_list.h>

#include "internal.h"

namespace {

constinit list_head_of<&exec_format::lh> formats = LIST_HEAD_OF_INIT(formats);
constinit rwlock binfmt_lock = RWLOCK_UNLOCKED;  // guards: formats

constexpr unsigned long kMmapMinAddr = PAGE_SIZE;
// Stack room added below the strings when the stack is set up.
constexpr unsigned long kStackExpand = 131072;

// ---- The string area ----

// The kernel page holding user address pos of the (not yet mapped) string
// area, allocated on first use; E2BIG past the caller's allowance.
int arg_page(exec_params* bprm, unsigned long pos, char** kaddr) {
    u32 index = (STACK_TOP_MAX - 1 - pos) / PAGE_SIZE;
    if (index >= bprm->max_arg_pages) return -E2BIG;
    if (!bprm->arg_pages[index]) {
        page* pg = alloc_page(gfp_kernel | gfp_zero);
        if (!pg) return -E2BIG;
        bprm->arg_pages[index] = pg;
        // Until the old image goes, the strings count as its memory: the
        // OOM killer then sees who holds them.
        if (current->mm) {
            atomic_inc(&current->mm->resident_counts[RSS_ANON]);
            bprm->charged++;
        }
        if (index >= bprm->arg_pages_end) bprm->arg_pages_end = index + 1;
        bprm->vma_pages = index + 1 > bprm->vma_pages ? index + 1 : bprm->vma_pages;
    }
    *kaddr = static_cast<char*>(page_address(bprm->arg_pages[index])) + (pos & ~PAGE_MASK);
    return 0;
}

// Pages the strings may fill: 32, or a quarter of the stack limit if that is more.
u32 allowed_arg_pages(unsigned long stack_limit) {
    unsigned long quarter = stack_limit / 4 / PAGE_SIZE;
    // Never more than the space below the stack top can hold.
    constexpr unsigned long kCap = (STACK_TOP_MAX - kMmapMinAddr) / PAGE_SIZE / 4;
    if (quarter > kCap) quarter = kCap;
    return quarter > MAX_ARG_PAGES ? static_cast<u32>(quarter) : MAX_ARG_PAGES;
}

void uncharge_arg_pages(exec_params* bprm) {
    if (bprm->charged && current->mm)
        atomic_sub(static_cast<int>(bprm->charged), &current->mm->resident_counts[RSS_ANON]);
    bprm->charged = 0;
}

void free_arg_pages(exec_params* bprm) {
    if (!bprm->arg_pages) return;
    for (u32 i = 0; i < bprm->arg_pages_end; i++)
        if (bprm->arg_pages[i]) __free_page(bprm->arg_pages[i]);
    kfree(bprm->arg_pages);
    bprm->arg_pages = nullptr;
}

// Copies n bytes from src (user or kernel, by from_user) to the string area
// just below the current position, last page first as the position moves down.
int copy_down(exec_params* bprm, const char* src, u32 n, bool from_user) {
    unsigned long pos = bprm->p - n;
    if (pos > bprm->p || pos < STACK_TOP_MAX - static_cast<unsigned long>(bprm->max_arg_pages) * PAGE_SIZE)
        return -E2BIG;
    u32 done = 0;
    while (done < n) {
        unsigned long at = pos + done;
        u32 chunk = PAGE_SIZE - (at & ~PAGE_MASK);
        if (chunk > n - done) chunk = n - done;
        if (fatal_signal_pending(current)) return -ERESTARTNOHAND;
        cond_resched();
        char* k;
        int err = arg_page(bprm, at, &k);
        if (err) return err;
        if (from_user) {
            if (copy_from_user(k, src + done, chunk)) return -EFAULT;
        } else {
            memcpy(k, src + done, chunk);
        }
        done += chunk;
    }
    bprm->p = pos;
    return 0;
}

// Number of strings in a user array; a null array counts 0.
int count_strings(const char* const* argv, int max) {
    int i = 0;
    if (!argv) return 0;
    for (;;) {
        const char* s;
        if (get_user(s, argv + i)) return -EFAULT;
        if (!s) break;
        if (i >= max) return -E2BIG;
        ++i;
        if (fatal_signal_pending(current)) return -ERESTARTNOHAND;
        cond_resched();
    }
    return i;
}

// Copies strings last first, so that they end up in array order upward.
int copy_strings(int argc, const char* const* argv, exec_params* bprm, bool from_user) {
    while (argc-- > 0) {
        const char* s;
        if (from_user) {
            if (get_user(s, argv + argc) || IS_ERR(s)) return -EFAULT;
        } else {
            s = argv[argc];
        }
        long len;
        if (from_user) {
            len = strnlen_user(s, MAX_ARG_STRLEN + 1);
            if (!len) return -EFAULT;
        } else {
            len = strnlen(s, MAX_ARG_STRLEN) + 1;
        }
        if (len > static_cast<long>(MAX_ARG_STRLEN)) return -E2BIG;
        int err = copy_down(bprm, s, static_cast<u32>(len), from_user);
        if (err) return err;
    }
    return 0;
}

// ---- Formats ----

int try_formats(exec_params* bprm) {
    int retval = -ENOENT;
    read_lock(&binfmt_lock);
    for (exec_format* fmt : formats) {
        // A module's format is pinned while it runs unlocked; one whose
        // module is going away is passed over.
        if (!try_module_get(fmt->owner)) continue;
        read_unlock(&binfmt_lock);
        bprm->recursion_depth++;
        retval = fmt->load_binary(bprm);
        read_lock(&binfmt_lock);
        module_put(fmt->owner);
        bprm->recursion_depth--;
        if (retval < 0 && !bprm->mm) {
            // Failed after the point of no return: the old image is gone.
            read_unlock(&binfmt_lock);
            force_sig(SIGSEGV, current);
            return retval;
        }
        if (retval != -ENOEXEC || !bprm->file) {
            read_unlock(&binfmt_lock);
            return retval;
        }
    }
    read_unlock(&binfmt_lock);
    return retval;
}

bool printable(u8 c) { return c == '\t' || c == '\n' || (c >= 0x20 && c <= 0x7e); }

// ---- Opening ----

bool path_noexec(const path* p) { return p->mnt->mnt_flags & MNT_NOEXEC; }
bool path_nosuid(const path* p) { return p->mnt->mnt_flags & MNT_NOSUID; }

const char* kbasename(const char* path) {
    const char* tail = strrchr(path, '/');
    return tail ? tail + 1 : path;
}

file* do_open_execat(int fd, filename* name, int flags) {
    if (flags & ~(AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH)) return static_cast<file*>(ERR_PTR(-EINVAL));
    open_flags op = {};
    op.open_flag = O_LARGEFILE | O_RDONLY | __FMODE_EXEC;
    op.acc_mode = PERM_EXEC | PERM_OPEN;
    op.intent = WALK_OPEN;
    op.lookup_flags = (flags & AT_SYMLINK_NOFOLLOW) ? 0 : WALK_FOLLOW;
    if (flags & AT_EMPTY_PATH) op.lookup_flags |= WALK_EMPTY;
    file* f = do_filp_open(fd, name, &op);
    if (IS_ERR(f)) return f;
    int err = -EACCES;
    if (!S_ISREG(file_inode(f)->i_mode) || path_noexec(&f->f_path)) goto out;
    err = deny_write_access(f);
    if (err) goto out;
    // An exec through a descriptor alone (empty name) opened nothing new.
    if (name->name[0] != '\0') fsnotify_open(f);
    return f;
out:
    fput(f);
    return static_cast<file*>(ERR_PTR(err));
}

// ---- The point of no return ----

namespace {

// Whether the killed threads are gone: a leader waits for an empty group; any
// other thread until only the old leader (a zombie once it has exited) and
// itself are left.
bool others_gone(task_struct* tsk) {
    spinlock* lock = &tsk->sighand->siglock;
    spin_lock_irq(lock);
    bool gone = thread_group_leader(tsk) ? thread_group_empty(tsk)
                                         : next_thread(next_thread(tsk)) == tsk &&
                                               next_thread(tsk) == tsk->group_leader;
    spin_unlock_irq(lock);
    return gone;
}

// A thread that is not the leader becomes the leader: once the old leader is
// a zombie, it takes over the leader's process ID, process group, session,
// start time and places on the process and sibling lists; the old leader is
// then released as an ordinary thread, unseen by the parent.
int take_over_leader(task_struct* tsk) {
    task_struct* leader = tsk->group_leader;
    for (;;) {
        write_lock_irq(&tasklist_lock);  // guards: the task lists, pid links, leadership
        if (leader->exit_state) break;
        write_unlock_irq(&tasklist_lock);
        if (fatal_signal_pending(tsk)) return -EAGAIN;
        set_current_state(TASK_KILLABLE);
        schedule_timeout(1);
    }
    BUG_ON(leader->exit_state != EXIT_ZOMBIE);
    tsk->start_time = leader->start_time;
    tsk->real_start_time = leader->real_start_time;
    // Both tasks hold the leader's ID until the old leader is released.
    tsk->pid = leader->pid;
    change_pid(tsk, PIDTYPE_PID, task_pid(leader));
    transfer_pid(leader, tsk, PIDTYPE_PGID);
    transfer_pid(leader, tsk, PIDTYPE_SID);
    list_replace_rcu(&leader->tasks, &tsk->tasks);
    list_replace(&leader->sibling, &tsk->sibling);
    INIT_LIST_HEAD(&leader->sibling);
    tsk->group_leader = tsk;
    leader->group_leader = tsk;
    tsk->exit_signal = SIGCHLD;
    leader->exit_signal = -1;
    leader->exit_state = EXIT_DEAD;
    if (unlikely(leader->ptrace)) __wake_up_parent(leader, leader->parent);
    write_unlock_irq(&tasklist_lock);
    release_task(leader);
    return 0;
}

}  // namespace

// Leaves the task the only thread of its process: the others are killed and
// waited for; a thread that is not the leader then takes the leader's place.
int de_thread(task_struct* tsk) {
    if (thread_group_empty(tsk)) return 0;
    signal_group* sig = tsk->signal;
    spinlock* lock = &tsk->sighand->siglock;
    spin_lock_irq(lock);  // guards: the group-exit state
    if ((sig->flags & SIGNAL_GROUP_EXIT) || sig->group_exit_task) {
        spin_unlock_irq(lock);
        return -EAGAIN;
    }
    sig->group_exit_task = tsk;
    zap_other_threads(tsk);
    spin_unlock_irq(lock);
    int err = 0;
    while (!others_gone(tsk)) {
        if (fatal_signal_pending(tsk)) {
            err = -EAGAIN;
            break;
        }
        set_current_state(TASK_KILLABLE);
        schedule_timeout(1);
    }
    if (!err && !thread_group_leader(tsk)) err = take_over_leader(tsk);
    spin_lock_irq(lock);
    sig->group_exit_task = nullptr;
    sig->notify_count = 0;
    spin_unlock_irq(lock);
    return err;
}

int exec_mmap(mm_struct* mm) {
    task_struct* tsk = current;
    mm_struct* old_mm = tsk->mm;
    if (old_mm) {
        mm_release(tsk, old_mm);
        // A core dump of the old image waits for this task: let it finish.
        down_read(&old_mm->mmap_sem);
        bool dumping = old_mm->core_state;
        up_read(&old_mm->mmap_sem);
        if (dumping) return -EINTR;
        setmax_mm_hiwater_rss(&tsk->signal->maxrss, old_mm);
    }
    task_lock(tsk);
    mm_struct* active_mm = tsk->active_mm;
    tsk->mm = mm;
    tsk->active_mm = mm;
    activate_mm(active_mm, mm);
    // The area cache holds the old image's areas; the new space may share
    // its sequence number, so emptying it is the only safe way.
    vmacache_flush(tsk);
    task_unlock(tsk);
    if (old_mm) {
        mm_update_next_owner(old_mm);
        mmput(old_mm);
    }
    // A kernel thread held its borrowed space by a reference.
    else if (active_mm) mmdrop(active_mm);
    return 0;
}

void free_bprm(exec_params* bprm) {
    uncharge_arg_pages(bprm);
    free_arg_pages(bprm);
    if (bprm->cred) {
        mutex_unlock(&current->signal->cred_guard_mutex);
        abort_creds(bprm->cred);
    }
    if (bprm->file) {
        allow_write_access(bprm->file);
        fput(bprm->file);
    }
    if (bprm->interp != bprm->filename) kfree(bprm->interp);
    kfree(bprm);
}

int bprm_mm_init(exec_params* bprm) {
    mm_struct* mm = mm_alloc();
    if (!mm) return -ENOMEM;
    bprm->mm = mm;
    bprm->stack_limit = current->signal->rlim[RLIMIT_STACK].rlim_cur;
    bprm->max_arg_pages = allowed_arg_pages(bprm->stack_limit);
    bprm->arg_pages = static_cast<page**>(kcalloc(bprm->max_arg_pages, sizeof(page*), gfp_kernel));
    if (!bprm->arg_pages) return -ENOMEM;
    bprm->p = STACK_TOP_MAX - sizeof(void*);
    return 0;
}

int prepare_bprm_creds(exec_params* bprm) {
    if (mutex_lock_interruptible(&current->signal->cred_guard_mutex)) return -ERESTARTNOINTR;
    bprm->cred = prepare_exec_creds();
    if (bprm->cred) return 0;
    mutex_unlock(&current->signal->cred_guard_mutex);
    return -ENOMEM;
}

// Why this exec may not raise privileges: a tracer (one without the tracing
// capability lets nothing through), no_new_privs, or a file-system context
// shared with another process, which could change what the privileged image
// opens. An unshared context is marked so that no clone can share it until
// the exec ends.
void check_unsafe_exec(exec_params* bprm) {
    task_struct* p = current;
    if (p->ptrace) bprm->unsafe |= (p->ptrace & PT_PTRACE_CAP) ? LSM_UNSAFE_PTRACE_CAP : LSM_UNSAFE_PTRACE;
    if (task_no_new_privs(p)) bprm->unsafe |= LSM_UNSAFE_NO_NEW_PRIVS;

    fs_struct* fs = p->fs;
    spin_lock(&fs->lock);
    int n_fs = 1;
    {
        rcu_read_guard rcu;
        for (task_struct* t = next_thread(p); t != p; t = next_thread(t))
            if (t->fs == fs) n_fs++;
    }
    if (fs->users > n_fs) bprm->unsafe |= LSM_UNSAFE_SHARE;
    else fs->in_exec = 1;
    spin_unlock(&fs->lock);
}

void end_exec_marks() {
    fs_struct* fs = current->fs;
    spin_lock(&fs->lock);
    fs->in_exec = 0;
    spin_unlock(&fs->lock);
}

int do_execveat_common(int fd, filename* name, const char* const* argv, const char* const* envp,
                       int flags) {
    if (IS_ERR(name)) return static_cast<int>(PTR_ERR(name));

    // A uid change that found its user at the process limit is checked
    // again here: set-uid helpers do not check setuid's result.
    if ((current->flags & PF_NPROC_EXCEEDED) &&
        processes_at_limit(current_user(), current->signal->rlim[RLIMIT_NPROC].rlim_cur)) {
        putname(name);
        return -EAGAIN;
    }
    current->flags &= ~PF_NPROC_EXCEEDED;

    // The new program gets a table of its own: closing the close-on-exec
    // descriptors must not close them for a process that shares the table.
    files_struct* displaced;
    int retval = unshare_files(&displaced);
    if (retval) {
        putname(name);
        return retval;
    }

    exec_params* bprm = static_cast<exec_params*>(kzalloc(sizeof(exec_params), gfp_kernel));
    char* pathbuf = nullptr;
    file* f;
    retval = -ENOMEM;
    if (!bprm) goto out_files;

    retval = prepare_bprm_creds(bprm);
    if (retval) goto out_free;
    check_unsafe_exec(bprm);

    f = do_open_execat(fd, name, flags);
    retval = static_cast<int>(PTR_ERR(f));
    if (IS_ERR(f)) goto out_unmark;
    bprm->file = f;
    sched_exec();

    if (fd == AT_FDCWD || name->name[0] == '/') {
        bprm->filename = name->name;
    } else {
        // Sized to fit: the prefix may take a name near the path limit past it.
        pathbuf = name->name[0] == '\0' ? kasprintf(gfp_kernel, "/dev/fd/%d", fd)
                                        : kasprintf(gfp_kernel, "/dev/fd/%d/%s", fd, name->name);
        retval = -ENOMEM;
        if (!pathbuf) goto out_unmark;
        if (get_close_on_exec(fd)) bprm->interp_flags |= BINPRM_FLAGS_PATH_INACCESSIBLE;
        bprm->filename = pathbuf;
    }
    bprm->interp = bprm->filename;

    retval = bprm_mm_init(bprm);
    if (retval) goto out_unmark;

    bprm->argc = count_strings(argv, MAX_ARG_STRINGS);
    if ((retval = bprm->argc) < 0) goto out;
    bprm->envc = count_strings(envp, MAX_ARG_STRINGS);
    if ((retval = bprm->envc) < 0) goto out;

    retval = prepare_binprm(bprm);
    if (retval < 0) goto out;

    retval = copy_strings_kernel(1, &bprm->filename, bprm);
    if (retval < 0) goto out;
    bprm->exec = bprm->p;
    retval = copy_strings(bprm->envc, envp, bprm, true);
    if (retval < 0) goto out;
    retval = copy_strings(bprm->argc, argv, bprm, true);
    if (retval < 0) goto out;

    {
        // The number the tracer knew the caller by (a thread's exec takes
        // the leader's).
        int old_vpid = task_pid_vnr(current);
        retval = search_binary_handler(bprm);
        if (retval < 0) goto out;
        ptrace_event(PTRACE_EVENT_EXEC, static_cast<unsigned long>(old_vpid));
    }

    end_exec_marks();
    free_bprm(bprm);
    kfree(pathbuf);
    putname(name);
    if (displaced) put_files_struct(displaced);
    return retval;

out:
    if (bprm->mm) mmput(bprm->mm);
out_unmark:
    end_exec_marks();
out_free:
    free_bprm(bprm);
    kfree(pathbuf);
out_files:
    if (displaced) reset_files_struct(displaced);
    putname(name);
    return retval;
}

}  // namespace

extern "C" {

void __register_binfmt(exec_format* fmt, int insert) {
    BUG_ON(!fmt);
    if (WARN_ON(!fmt->load_binary)) return;
    write_lock(&binfmt_lock);
    if (insert)
        formats.add(fmt);
    else
        formats.add_tail(fmt);
    write_unlock(&binfmt_lock);
}

void unregister_binfmt(exec_format* fmt) {
    write_lock(&binfmt_lock);
    formats.del(fmt);
    write_unlock(&binfmt_lock);
}

int search_binary_handler(exec_params* bprm) {
    if (bprm->recursion_depth > BINPRM_MAX_RECURSION) return -ELOOP;
    bool need_retry = true;
    for (;;) {
        int retval = try_formats(bprm);
        if (retval != -ENOEXEC || !bprm->file || !need_retry) return retval;
        need_retry = false;
        // An unknown binary format may come as a module named for it.
        const u8* b = reinterpret_cast<const u8*>(bprm->buf);
        if (printable(b[0]) && printable(b[1]) && printable(b[2]) && printable(b[3])) return retval;
        if (request_module("binfmt-%04x", b[2] | (b[3] << 8)) != 0) return retval;
    }
}

int copy_strings_kernel(int argc, const char* const* argv, exec_params* bprm) {
    mm_segment_t oldfs = get_fs();
    set_fs(KERNEL_DS);
    int r = copy_strings(argc, argv, bprm, false);
    set_fs(oldfs);
    return r;
}

int remove_arg_zero(exec_params* bprm) {
    if (!bprm->argc) return 0;
    for (;;) {
        char* k;
        if (arg_page(bprm, bprm->p, &k)) return -EFAULT;
        // Walk to the end of the page or the NUL, whichever comes first.
        u32 room = PAGE_SIZE - (bprm->p & ~PAGE_MASK);
        u32 i = 0;
        while (i < room && k[i]) i++;
        bprm->p += i;
        if (i < room) {
            bprm->p++;
            break;
        }
    }
    bprm->argc--;
    return 0;
}

int bprm_change_interp(const char* interp, exec_params* bprm) {
    if (bprm->interp != bprm->filename) kfree(bprm->interp);
    bprm->interp = kstrdup(interp, gfp_kernel);
    if (!bprm->interp) return -ENOMEM;
    return 0;
}

int prepare_binprm(exec_params* bprm) {
    inode* ino = file_inode(bprm->file);
    cred* nc = bprm->cred;
    nc->euid = current_euid();
    nc->egid = current_cred()->egid;

    // A set-id bit is honoured on a mount that allows it and for a task
    // that has not given up new privileges. Only a set-id file needs the
    // inode's mutex: the common exec takes no lock shared by every caller.
    if (!path_nosuid(&bprm->file->f_path) && !task_no_new_privs(current) &&
        (ino->i_mode & (S_ISUID | S_ISGID))) {
        mutex_lock(&ino->i_mutex);
        u16 mode = ino->i_mode;
        kuid_t uid = ino->i_uid;
        kgid_t gid = ino->i_gid;
        mutex_unlock(&ino->i_mutex);
        if (mode & S_ISUID) {
            bprm->per_clear |= PER_CLEAR_ON_SETID;
            nc->euid = uid;
        }
        // Set-group-ID without group execute marks mandatory locking instead.
        if ((mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP)) {
            bprm->per_clear |= PER_CLEAR_ON_SETID;
            nc->egid = gid;
        }
    }
    // The capability sets, and what the unsafe reasons leave of the ids.
    int retval = cap_bprm_set_creds(bprm);
    if (retval) return retval;
    bprm->flags |= BINPRM_CRED_PREPARED;
    memset(bprm->buf, 0, BINPRM_BUF_SIZE);
    return kernel_read(bprm->file, 0, bprm->buf, BINPRM_BUF_SIZE);
}

int flush_old_exec(exec_params* bprm) {
    int retval = de_thread(current);
    if (retval) return retval;
    current->exit_signal = SIGCHLD;
    // The old program's timers and their queued signals end with it.
    exit_itimers(current->signal);
    flush_itimer_signals();
    retval = unshare_sighand(current);
    if (retval) return retval;

    // The new space alone knows it yet: no lock needed.
    set_mm_exe_file(bprm->mm, bprm->file);
    uncharge_arg_pages(bprm);
    bprm->vma_pages = 0;

    retval = exec_mmap(bprm->mm);
    if (retval) return retval;
    bprm->mm = nullptr;  // the point of no return

    set_fs(USER_DS);
    // What a kernel thread's child inherited (a user-mode helper forked from
    // a worker) is not the new program's: it may be frozen and moved.
    current->flags &= ~(PF_RANDOMIZE | PF_FORKNOEXEC | PF_KTHREAD | PF_NOFREEZE | PF_NO_SETAFFINITY);
    current->personality &= ~bprm->per_clear;
    return 0;
}

void setup_new_exec(exec_params* bprm) {
    arch_pick_mmap_layout(current->mm);
    current->sas_ss_sp = 0;
    current->sas_ss_size = 0;

    const cred* c = current_cred();
    if (c->euid == c->uid && c->egid == c->gid)
        set_dumpable(current->mm, SUID_DUMP_USER);
    else
        set_dumpable(current->mm, suid_dumpable);

    __set_task_comm(current, kbasename(bprm->filename), true);
    current->mm->user_space_size = STACK_TOP_MAX;

    if (bprm->cred->euid != current_euid() || bprm->cred->egid != current_cred()->egid) {
        current->pdeath_signal = 0;
    } else {
        would_dump(bprm, bprm->file);
        if (bprm->interp_flags & BINPRM_FLAGS_ENFORCE_NONDUMP) set_dumpable(current->mm, suid_dumpable);
    }

    current->self_exec_id++;
    flush_signal_handlers(current, 0);
    do_close_on_exec(current->files);
}

int setup_arg_pages(exec_params* bprm, unsigned long stack_top, int executable_stack) {
    mm_struct* mm = current->mm;
    stack_top = PAGE_ALIGN(arch_align_stack(stack_top));

    unsigned long used = STACK_TOP_MAX - bprm->p;
    if (stack_top < kMmapMinAddr || used >= stack_top - kMmapMinAddr) return -ENOMEM;

    unsigned long shift = STACK_TOP_MAX - stack_top;
    bprm->p -= shift;
    if (bprm->loader) bprm->loader -= shift;
    bprm->exec -= shift;
    mm->args_start = bprm->p;

    // The area covers whole pages of strings, then grows by the room below.
    unsigned long area_start = stack_top - bprm->vma_pages * PAGE_SIZE;
    unsigned long rlim = bprm->stack_limit & PAGE_MASK;
    unsigned long base = stack_top - area_start + kStackExpand > rlim ? stack_top - rlim
                                                                       : area_start - kStackExpand;
    if (base < kMmapMinAddr) base = kMmapMinAddr;

    unsigned long prot = PROT_READ | PROT_WRITE;
    if (executable_stack != EXSTACK_DISABLE_X) prot |= PROT_EXEC;
    unsigned long r = vm_mmap(nullptr, base, stack_top - base, prot,
                              MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_STACK_DOWN, 0);
    if (IS_ERR_VALUE(r)) return -EFAULT;

    // The string pages become the stack's own: they are zero below the
    // lowest string, as a fresh stack page would be. Where that fails the
    // strings are copied to their final place, from the lowest string up.
    vm_area_struct* area = find_vma(mm, stack_top - 1);
    for (u32 i = 0; i < bprm->arg_pages_end; i++) {
        if (!bprm->arg_pages[i]) continue;
        unsigned long ua = stack_top - (i + 1) * PAGE_SIZE;
        unsigned long from = bprm->p > ua ? bprm->p - ua : 0;
        if (from >= PAGE_SIZE) continue;
        if (area && area->area_start <= ua && !install_anon_page(area, ua, bprm->arg_pages[i])) {
            bprm->arg_pages[i] = nullptr;
            continue;
        }
        if (copy_to_user(reinterpret_cast<void*>(ua + from),
                         static_cast<char*>(page_address(bprm->arg_pages[i])) + from, PAGE_SIZE - from))
            return -EFAULT;
    }
    mm->stack_start = bprm->p;
    return 0;
}

void install_exec_creds(exec_params* bprm) {
    commit_creds(bprm->cred);
    bprm->cred = nullptr;
    mutex_unlock(&current->signal->cred_guard_mutex);
}

void would_dump(exec_params* bprm, file* f) {
    if (inode_permission(file_inode(f), PERM_READ) < 0) bprm->interp_flags |= BINPRM_FLAGS_ENFORCE_NONDUMP;
}

// The space holds a reference on its format's module, for a core dump.
void set_binfmt(exec_format* fmt) {
    mm_struct* mm = current->mm;
    if (mm->binfmt) module_put(mm->binfmt->owner);
    mm->binfmt = fmt;
    if (fmt) __module_get(fmt->owner);
}

file* open_exec(const char* name) {
    filename* fn = getname_kernel(name);
    if (IS_ERR(fn)) return reinterpret_cast<file*>(fn);
    file* f = do_open_execat(AT_FDCWD, fn, 0);
    putname(fn);
    return f;
}


long read_code(file* f, unsigned long addr, unsigned long long pos, unsigned long len) {
    loff_t p = static_cast<loff_t>(pos);
    long r = vfs_read(f, reinterpret_cast<char*>(addr), len, &p);
    if (r > 0) flush_icache_range(addr, addr + len);
    return r;
}

void set_dumpable(mm_struct* mm, int value) {
    if (WARN_ON(static_cast<unsigned>(value) > SUID_DUMP_ROOT)) return;
    unsigned long old, nw;
    do {
        old = __atomic_load_n(&mm->flags, __ATOMIC_RELAXED);
        nw = (old & ~MMF_DUMPABLE_MASK) | static_cast<unsigned long>(value);
    } while (!__atomic_compare_exchange_n(&mm->flags, &old, nw, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED));
}

int get_dumpable(mm_struct* mm) { return static_cast<int>(__atomic_load_n(&mm->flags, __ATOMIC_RELAXED) & MMF_DUMPABLE_MASK); }

void __set_task_comm(task_struct* tsk, const char* buf, bool) {
    task_lock(tsk);
    strlcpy(tsk->comm, buf, sizeof(tsk->comm));
    task_unlock(tsk);
}

char* get_task_comm(char* buf, task_struct* tsk) {
    task_lock(tsk);
    strncpy(buf, tsk->comm, sizeof(tsk->comm));
    task_unlock(tsk);
    return buf;
}

int do_execve(filename* name, const char* const* argv, const char* const* envp) {
    return do_execveat_common(AT_FDCWD, name, argv, envp, 0);
}

int do_execveat(int fd, filename* name, const char* const* argv, const char* const* envp, int flags) {
    return do_execveat_common(fd, name, argv, envp, flags);
}

long sys_uselib(const char* library) {
    filename* name = getname(library);
    if (IS_ERR(name)) return PTR_ERR(name);
    open_flags op = {};
    op.open_flag = O_LARGEFILE | O_RDONLY | __FMODE_EXEC;
    op.acc_mode = PERM_READ | PERM_EXEC | PERM_OPEN;
    op.intent = WALK_OPEN;
    op.lookup_flags = WALK_FOLLOW;
    file* f = do_filp_open(AT_FDCWD, name, &op);
    putname(name);
    if (IS_ERR(f)) return PTR_ERR(f);
    long error = -EINVAL;
    if (S_ISREG(file_inode(f)->i_mode)) {
        error = -EACCES;
        if (!path_noexec(&f->f_path)) {
            fsnotify_open(f);
            error = -ENOEXEC;
            read_lock(&binfmt_lock);
            for (exec_format* fmt : formats) {
                if (!fmt->load_shlib || !try_module_get(fmt->owner)) continue;
                read_unlock(&binfmt_lock);
                error = fmt->load_shlib(f);
                read_lock(&binfmt_lock);
                module_put(fmt->owner);
                if (error != -ENOEXEC) break;
            }
            read_unlock(&binfmt_lock);
        }
    }
    fput(f);
    return error;
}

long sys_execve(const char* name, const char* const* argv, const char* const* envp) {
    return do_execve(getname(name), argv, envp);
}

long sys_execveat(int fd, const char* name, const char* const* argv, const char* const* envp, int flags) {
    int lookup = (flags & AT_EMPTY_PATH) ? WALK_EMPTY : 0;
    return do_execveat(fd, getname_flags(name, lookup, nullptr), argv, envp, flags);
}

}  // extern "C"
