// Open files: allocation, references and the final release.
#include <ulvek/bug.h>
#include <ulvek/fsnotify.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/filelock.h>
#include <ulvek/eventpoll.h>
#include <ulvek/mount.h>
#include <ulvek/percpu_counter.h>
#include <ulvek/preempt.h>
#include <ulvek/printk.h>
#include <ulvek/capability.h>
#include <ulvek/cred.h>
#include <ulvek/sched.h>
#include <ulvek/sysctl.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/workqueue.h>

#include "internal.h"

namespace {

kmem_cache* filp_cachep;
// Opening and closing touch only this CPU's delta; the exact sum is taken
// only near the limit.
percpu_counter nr_files;
// The count at the last "file-max limit reached" report.
unsigned long nr_files_reported;

// Files whose last reference went where the release cannot run.
constinit spinlock delayed_fput_lock = SPINLOCK_UNLOCKED;  // guards: delayed_fput_list
LIST_HEAD(delayed_fput_list);

void file_free_rcu(rcu_callback* head) {
    file* f = container_of(head, file, f_u.fu_rcuhead);
    put_cred(f->f_cred);
    kmem_cache_free(filp_cachep, f);
}

// The last reference: give the provider its release, drop write access,
// the path and the record.
void __fput(file* f) {
    dentry* d = f->f_path.dentry;
    vfsmount* m = f->f_path.mnt;
    inode* i = f->f_inode;
    if (i && !(f->f_mode & FMODE_PATH)) fsnotify_close(f);
    if (!list_empty(&f->f_ep_links)) eventpoll_release_file(f);
    if (i && !(f->f_mode & FMODE_PATH)) locks_remove_file(f);
    if (f->f_op && f->f_op->fasync && (f->f_flags & FASYNC)) f->f_op->fasync(-1, f, 0);
    if (f->f_op && f->f_op->release) f->f_op->release(i, f);
    // A location-only open never reached the device's open, so it holds no
    // device reference even when an earlier open left one on the inode.
    if (i && S_ISCHR(i->i_mode) && i->i_cdev && !(f->f_mode & FMODE_PATH)) cdev_put(i->i_cdev);
    if (!(f->f_mode & FMODE_PATH)) fops_put(f->f_op);
    put_pid(f->f_owner.pid);
    if (f->f_mode & FMODE_WRITER) {
        put_write_access(i);
        __mnt_drop_write(m);
    }
    f->f_path.dentry = nullptr;
    f->f_path.mnt = nullptr;
    f->f_inode = nullptr;
    file_free(f);
    dput(d);
    mntput(m);
}

void delayed_fput(work_item*) {
    LIST_HEAD(head);
    spin_lock(&delayed_fput_lock);
    list_splice_init(&delayed_fput_list, &head);
    spin_unlock(&delayed_fput_lock);
    while (!list_empty(&head)) {
        file* f = list_first_entry(&head, file, f_u.fu_list);
        list_del(&f->f_u.fu_list);
        __fput(f);
    }
}

work_item delayed_fput_work;

}  // namespace

files_stat_struct files_stat = {.nr_files = 0, .nr_free_files = 0, .max_files = 8192};

// One file per KiB of a tenth of memory, at least 8192.
void files_init(unsigned long mempages) {
    filp_cachep = kmem_cache_create("filp", sizeof(file), alignof(file), SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
    INIT_WORK(&delayed_fput_work, delayed_fput);
    unsigned long n = mempages * 4 / 10;
    files_stat.max_files = n > 8192 ? n : 8192;
    if (percpu_counter_init(&nr_files, 0, GFP_KERNEL)) panic("file table: no memory for the file count");
}

void file_free(file* f) {
    percpu_counter_dec(&nr_files);
    call_rcu(&f->f_u.fu_rcuhead, file_free_rcu);
}

unsigned long get_nr_files() { return static_cast<unsigned long>(percpu_counter_read_positive(&nr_files)); }
unsigned long get_max_files() { return files_stat.max_files; }

int proc_nr_files(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos) {
    files_stat.nr_files = get_nr_files();
    return proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
}

file* get_empty_filp() {
    // The approximate count decides unless it is at the limit; the
    // administrator may always open.
    if (get_nr_files() >= files_stat.max_files && !capable(CAP_SYS_ADMIN)) {
        s64 exact = percpu_counter_sum(&nr_files);
        if (exact >= 0 && static_cast<unsigned long>(exact) >= files_stat.max_files) {
            unsigned long approx = get_nr_files();
            if (approx > nr_files_reported) {
                pr_info("VFS: file-max limit %lu reached\n", get_max_files());
                nr_files_reported = approx;
            }
            return static_cast<file*>(ERR_PTR(-ENFILE));
        }
    }
    auto* f = static_cast<file*>(kmem_cache_zalloc(filp_cachep, GFP_KERNEL));
    if (!f) return static_cast<file*>(ERR_PTR(-ENOMEM));
    percpu_counter_inc(&nr_files);
    // Checks made later on the file's behalf (a socket's privileges) are
    // those of whoever opened it, not of whoever uses it then.
    f->f_cred = get_cred(current_cred());
    atomic_set(&f->f_count, 1);
    spin_lock_init(&f->f_lock);
    spin_lock_init(&f->f_owner.lock);
    mutex_init(&f->f_pos_lock);
    INIT_LIST_HEAD(&f->f_ep_links);
    INIT_LIST_HEAD(&f->f_tfile_llink);
    return f;
}

file* alloc_file(const path* p, u32 mode, const file_operations* fop) {
    file* f = get_empty_filp();
    if (IS_ERR(f)) return f;
    f->f_path = *p;
    f->f_inode = p->dentry->d_inode;
    f->f_mapping = p->dentry->d_inode->i_mapping;
    f->f_wb_err = f->f_mapping->wb_err_seq;
    f->f_mode = mode;
    // The caller's operations; the last fput drops the reference taken here.
    f->f_op = fops_get(fop);
    if (!f->f_op) {
        file_free(f);
        return static_cast<file*>(ERR_PTR(-ENOENT));
    }
    file_set_can_rw(f);
    return f;
}

// An interrupt cannot run the release, so the file is queued for the
// workqueue; tasks and kernel threads release at once (no caller of fput
// holds a lock the release needs, and callers that close and then unmount
// rely on the release having run).
void fput(file* f) {
    if (!atomic_dec_and_test(&f->f_count)) return;
    if (in_interrupt()) {
        spin_lock(&delayed_fput_lock);
        list_add(&f->f_u.fu_list, &delayed_fput_list);
        spin_unlock(&delayed_fput_lock);
        schedule_work(&delayed_fput_work);
        return;
    }
    __fput(f);
}

// Only a kernel thread may release in the call itself: a task would run
// the provider's release with whatever its caller holds.
void __fput_sync(file* f) {
    if (!atomic_dec_and_test(&f->f_count)) return;
    BUG_ON(!(current->flags & PF_KTHREAD));
    __fput(f);
}

void flush_delayed_fput() { delayed_fput(nullptr); }
