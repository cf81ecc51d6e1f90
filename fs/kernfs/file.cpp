// kernfs files: open with the hierarchy's permission rule, reads through the
// record file or a bounded buffer, writes of at most one page, poll with
// change notification, and release. Every call into the owner's operations
// holds the open file's mutex and an active reference on the node.
#include <asm/page.h>
#include <asm/uaccess.h>
#include <ulvek/bug.h>
#include <ulvek/dcache.h>
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/fsnotify.h>
#include <ulvek/guard.h>
#include <ulvek/mm_types.h>
#include <ulvek/pagemap.h>
#include <ulvek/poll.h>
#include <ulvek/seq_file.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/workqueue.h>

#include "kernfs-internal.h"

// One per node while it has open files.
struct kernfs_open_node {
    // Counts open files plus the short hold of kernfs_unmap_bin_file; at zero the record is
    // detached from the node and freed.
    atomic_t refcnt;
    // Starts at 1 while a new open file's own event is 0, so poll reports a change until the first
    // read.
    atomic_t event;
    waitqueue_head poll;
    list_link files;  // guards: kernfs_open_file_mutex
};

namespace {

// Taken with interrupts disabled, and inside kernfs_open_file_mutex where both are held.
constinit DEFINE_SPINLOCK(kernfs_open_node_lock);  // guards: kn->attr.open and the record's count
constinit DEFINE_MUTEX(kernfs_open_file_mutex);    // guards: the records' file lists
constinit DEFINE_SPINLOCK(kernfs_notify_lock);     // guards: kernfs_notify_list, attr.notify_next
// The end marker is the list head's own address: a node is listed exactly
// when its link is non-null.
#define KERNFS_NOTIFY_EOL (reinterpret_cast<kernfs_node*>(&kernfs_notify_list))
constinit kernfs_node* kernfs_notify_list = KERNFS_NOTIFY_EOL;
constinit work_item kernfs_notify_work;

constexpr size_t KERNFS_PAGE = PAGE_SIZE;

// Two hops: the file's private data is the seq_file, whose own private data is the record stored
// by kernfs_fop_open.
kernfs_open_file* kernfs_of(file* f) { return static_cast<kernfs_open_file*>(static_cast<seq_file*>(f->private_data)->private_data); }

const kernfs_file_ops* kernfs_ops(kernfs_node* kn) { return kn->attr.ops; }

// Takes the mutex and an active reference and keeps them until kernfs_seq_stop. seq_file calls
// stop after a failed start too, so the mutex stays locked on the error returns as well.
void* kernfs_seq_start(seq_file* sf, loff_t* ppos) {
    kernfs_open_file* of = static_cast<kernfs_open_file*>(sf->private_data);
    mutex_lock(&of->mutex);
    if (!kernfs_get_active(of->kn)) return ERR_PTR<void>(-ENODEV);
    const kernfs_file_ops* ops = kernfs_ops(of->kn);
    if (ops->seq_start) {
        void* next = ops->seq_start(sf, ppos);
        // -ENODEV doubles as the mark for "no active reference held", so when the owner returns it
        // the reference is put here and kernfs_seq_stop skips that part.
        if (next == ERR_PTR<void>(-ENODEV)) {
            if (ops->seq_stop) ops->seq_stop(sf, next);
            kernfs_put_active(of->kn);
        }
        return next;
    }
    // Without seq_start the file is one record at position 0.
    return *ppos ? nullptr : SEQ_HEAD_TOKEN;
}

void* kernfs_seq_next(seq_file* sf, void* v, loff_t* ppos) {
    kernfs_open_file* of = static_cast<kernfs_open_file*>(sf->private_data);
    const kernfs_file_ops* ops = kernfs_ops(of->kn);
    if (ops->seq_next) {
        void* next = ops->seq_next(sf, v, ppos);
        // Same rule as in kernfs_seq_start: the reference must be put before -ENODEV is returned,
        // or it would leak and block removal.
        if (next == ERR_PTR<void>(-ENODEV)) {
            if (ops->seq_stop) ops->seq_stop(sf, next);
            kernfs_put_active(of->kn);
        }
        return next;
    }
    // Single-record file: a position past 0 makes a later start return null, which ends the read.
    ++*ppos;
    return nullptr;
}

void kernfs_seq_stop(seq_file* sf, void* v) {
    kernfs_open_file* of = static_cast<kernfs_open_file*>(sf->private_data);
    // With -ENODEV the reference was not obtained or is already put, and a second put would
    // unbalance the count. The mutex is released either way.
    if (v != ERR_PTR<void>(-ENODEV)) {
        const kernfs_file_ops* ops = kernfs_ops(of->kn);
        if (ops->seq_stop) ops->seq_stop(sf, v);
        kernfs_put_active(of->kn);
    }
    mutex_unlock(&of->mutex);
}

int kernfs_seq_show(seq_file* sf, void* v) {
    kernfs_open_file* of = static_cast<kernfs_open_file*>(sf->private_data);
    // Recorded before the content is produced, so a notification that arrives during the show
    // still makes poll report a change.
    of->event = atomic_read(&of->kn->attr.open->event);
    return of->kn->attr.ops->seq_show(sf, v);
}

const seq_operations kernfs_seq_ops = {
    .start = kernfs_seq_start,
    .stop = kernfs_seq_stop,
    .next = kernfs_seq_next,
    .show = kernfs_seq_show,
};

// Direct reads never use the record walk; the record file only carries the
// open-file record for them.
const seq_operations kernfs_no_seq_ops = {};

// Serves a read with one owner call of at most a page: with 4096-byte pages, a request for 10000
// bytes is passed on as 4096. The position moves after a successful copy.
ssize_t kernfs_file_direct_read(kernfs_open_file* of, char* user_buf, size_t count, loff_t* ppos) {
    size_t len = min(count, KERNFS_PAGE);
    char* buf = of->prealloc_buf;
    if (!buf) {
        buf = static_cast<char*>(kmalloc(len, GFP_KERNEL));
        if (!buf) return -ENOMEM;
    }
    ssize_t len_read;
    mutex_lock(&of->mutex);
    if (!kernfs_get_active(of->kn)) {
        len_read = -ENODEV;
        mutex_unlock(&of->mutex);
        goto out_free;
    }
    of->event = atomic_read(&of->kn->attr.open->event);
    if (kernfs_ops(of->kn)->read)
        len_read = kernfs_ops(of->kn)->read(of, buf, len, *ppos);
    else
        len_read = -EINVAL;
    kernfs_put_active(of->kn);
    // The open file's one buffer stays held until its bytes are out, so a
    // second reader of the same open file cannot refill it first. A buffer
    // of this call's own is copied without the lock (a fault in the copy
    // may need the map lock, which mapping takes before this mutex).
    if (buf != of->prealloc_buf) mutex_unlock(&of->mutex);
    if (len_read >= 0) {
        if (copy_to_user(user_buf, buf, static_cast<size_t>(len_read)))
            len_read = -EFAULT;
        else
            *ppos += len_read;
    }
    if (buf == of->prealloc_buf) mutex_unlock(&of->mutex);
out_free:
    if (buf != of->prealloc_buf) kfree(buf);
    return len_read;
}

ssize_t kernfs_fop_read(file* f, char* user_buf, size_t count, loff_t* ppos) {
    kernfs_open_file* of = kernfs_of(f);
    if (of->kn->flags & KERNFS_HAS_SEQ_SHOW) return seq_read(f, user_buf, count, ppos);
    return kernfs_file_direct_read(of, user_buf, count, ppos);
}

// Hands the owner one NUL-terminated chunk. Without atomic_write_len a long write is cut to a
// page; with it, a write above the limit is refused whole.
ssize_t kernfs_fop_write(file* f, const char* user_buf, size_t count, loff_t* ppos) {
    kernfs_open_file* of = kernfs_of(f);
    size_t len;
    if (of->atomic_write_len) {
        if (count > of->atomic_write_len) return -E2BIG;
        len = count;
    } else {
        len = min(count, KERNFS_PAGE);
    }
    char* buf = of->prealloc_buf;
    if (!buf) {
        // The extra byte is for the terminator stored below; the preallocated buffer has one as
        // well.
        buf = static_cast<char*>(kmalloc(len + 1, GFP_KERNEL));
        if (!buf) return -ENOMEM;
    }
    ssize_t ret;
    mutex_lock(&of->mutex);
    if (!kernfs_get_active(of->kn)) {
        mutex_unlock(&of->mutex);
        ret = -ENODEV;
        goto out_free;
    }
    if (copy_from_user(buf, user_buf, len)) {
        ret = -EFAULT;
        goto out_unlock;
    }
    buf[len] = '\0';
    if (kernfs_ops(of->kn)->write)
        ret = kernfs_ops(of->kn)->write(of, buf, len, *ppos);
    else
        ret = -EINVAL;
    // Advances by what the owner reports as consumed, not by len; errors and 0 leave the position
    // alone.
    if (ret > 0) *ppos += ret;
out_unlock:
    kernfs_put_active(of->kn);
    mutex_unlock(&of->mutex);
out_free:
    if (buf != of->prealloc_buf) kfree(buf);
    return ret;
}

// Attaches of to the node's record, creating it on first use. The allocation may sleep, so it runs
// without the locks and the loop looks again; if another opener installed a record meanwhile, that
// one is used and the spare freed.
int kernfs_get_open_node(kernfs_node* kn, kernfs_open_file* of) {
    kernfs_open_node* new_on = nullptr;
    for (;;) {
        mutex_lock(&kernfs_open_file_mutex);
        spin_lock_irq(&kernfs_open_node_lock);
        if (!kn->attr.open && new_on) {
            kn->attr.open = new_on;
            new_on = nullptr;
        }
        kernfs_open_node* on = kn->attr.open;
        if (on) {
            atomic_inc(&on->refcnt);
            list_add_tail(&of->list, &on->files);
        }
        spin_unlock_irq(&kernfs_open_node_lock);
        mutex_unlock(&kernfs_open_file_mutex);
        if (on) {
            kfree(new_on);
            return 0;
        }
        new_on = static_cast<kernfs_open_node*>(kmalloc(sizeof(kernfs_open_node), GFP_KERNEL));
        if (!new_on) return -ENOMEM;
        // Starts at 0 because the next pass counts this opener when it installs the record.
        atomic_set(&new_on->refcnt, 0);
        atomic_set(&new_on->event, 1);
        init_waitqueue_head(&new_on->poll);
        INIT_LIST_HEAD(&new_on->files);
    }
}

// Undoes kernfs_get_open_node. A null of drops just the count, for kernfs_unmap_bin_file. The
// caller's own count keeps the record valid until the decrement.
void kernfs_put_open_node(kernfs_node* kn, kernfs_open_file* of) {
    kernfs_open_node* on = kn->attr.open;
    kernfs_open_node* to_free = nullptr;
    mutex_lock(&kernfs_open_file_mutex);
    {
        spin_irqsave_guard lock(&kernfs_open_node_lock);
        if (of) list_del(&of->list);
        if (atomic_dec_and_test(&on->refcnt)) {
            // Cleared under the spinlock as the count reaches zero, so a new opener cannot pick up
            // a record about to be freed.
            kn->attr.open = nullptr;
            to_free = on;
        }
    }
    mutex_unlock(&kernfs_open_file_mutex);
    kfree(to_free);
}

// The active reference covers just the open itself. Later operations take their own, so a file
// left open does not hold up removal of its node.
int kernfs_fop_open(inode* i, file* f) {
    kernfs_node* kn = static_cast<kernfs_node*>(i->i_private);
    kernfs_root* root = kernfs_root_of(kn);
    if (!kernfs_get_active(kn)) return -ENODEV;
    const kernfs_file_ops* ops = kernfs_ops(kn);
    bool has_read = ops->seq_show || ops->read || ops->mmap;
    bool has_write = ops->write || ops->mmap;
    int error = -EACCES;
    kernfs_open_file* of = nullptr;
    // With this root flag some mode bit must grant the access and the owner must have a matching
    // operation, whatever the caller's privileges.
    if (root->flags & KERNFS_ROOT_EXTRA_OPEN_PERM_CHECK) {
        if ((f->f_mode & FMODE_WRITE) && (!(i->i_mode & S_IWUGO) || !has_write)) goto err_out;
        if ((f->f_mode & FMODE_READ) && (!(i->i_mode & S_IRUGO) || !has_read)) goto err_out;
    }
    error = -ENOMEM;
    of = static_cast<kernfs_open_file*>(kzalloc(sizeof(kernfs_open_file), GFP_KERNEL));
    if (!of) goto err_out;
    mutex_init(&of->mutex);
    of->kn = kn;
    of->file = f;
    of->atomic_write_len = ops->atomic_write_len;
    INIT_LIST_HEAD(&of->list);
    if (ops->prealloc) {
        error = -EINVAL;
        if (ops->seq_show) goto err_free;
        // Room for the largest write plus its terminator: 4097 bytes with 4096-byte pages and no
        // atomic_write_len.
        size_t len = (of->atomic_write_len ? of->atomic_write_len : KERNFS_PAGE) + 1;
        error = -ENOMEM;
        of->prealloc_buf = static_cast<char*>(kmalloc(len, GFP_KERNEL));
        if (!of->prealloc_buf) goto err_free;
    }
    error = seq_open(f, ops->seq_show ? &kernfs_seq_ops : &kernfs_no_seq_ops);
    if (error) goto err_free;
    static_cast<seq_file*>(f->private_data)->private_data = of;
    // The record-file open turned positional writes off; attributes take them.
    if (f->f_mode & FMODE_WRITE) f->f_mode |= FMODE_PWRITE;
    // Last step that can fail. From here on kernfs_unmap_bin_file can find this open file through
    // the node's record.
    error = kernfs_get_open_node(kn, of);
    if (error) goto err_close;
    kernfs_put_active(kn);
    return 0;
// The labels unwind in reverse order of set-up. prealloc_buf is null if none was made, and kfree
// accepts that.
err_close:
    seq_release(i, f);
err_free:
    kfree(of->prealloc_buf);
    kfree(of);
err_out:
    kernfs_put_active(kn);
    return error;
}

int kernfs_fop_release(inode* i, file* f) {
    kernfs_node* kn = static_cast<kernfs_node*>(i->i_private);
    kernfs_open_file* of = kernfs_of(f);
    // Off the list first, since kernfs_unmap_bin_file follows the list and must not meet a freed
    // record.
    kernfs_put_open_node(kn, of);
    seq_release(i, f);
    kfree(of->prealloc_buf);
    kfree(of);
    return 0;
}

// Reports a change if the node is inactive or was notified since this file's last read. With event
// 1 already read the default mask is returned; a notification makes it 2, and POLLERR and POLLPRI
// stay set until the next read.
unsigned int kernfs_fop_poll(file* f, poll_wait_table* wait) {
    kernfs_open_file* of = kernfs_of(f);
    kernfs_node* kn = of->kn;
    kernfs_open_node* on = kn->attr.open;
    if (!kernfs_get_active(kn)) return DEFAULT_POLLMASK | POLLERR | POLLPRI;
    // Registered before the counters are compared, so a notification in between still wakes the
    // poller.
    poll_wait(f, &on->poll, wait);
    kernfs_put_active(kn);
    if (of->event != atomic_read(&on->event)) return DEFAULT_POLLMASK | POLLERR | POLLPRI;
    return DEFAULT_POLLMASK;
}

// Takes nodes off the list one at a time until the end marker. Delivery takes a mutex and may
// sleep, which is why it runs in a worker and not in kernfs_notify.
void kernfs_notify_workfn(work_item*) {
    for (;;) {
        kernfs_node* kn;
        {
            spin_irqsave_guard lock(&kernfs_notify_lock);
            kn = kernfs_notify_list;
            if (kn == KERNFS_NOTIFY_EOL) return;
            kernfs_notify_list = kn->attr.notify_next;
            // A null link lets the node be queued again while this event is still being delivered,
            // so a later change is not lost.
            kn->attr.notify_next = nullptr;
        }
        {
            spin_irqsave_guard lock(&kernfs_open_node_lock);
            if (kernfs_open_node* on = kn->attr.open) {
                atomic_inc(&on->event);
                wake_up_interruptible(&on->poll);
            }
        }
        // Watchers of the file and of its directory hear of the change in
        // every mount of the hierarchy where the file has an inode.
        {
            mutex_guard guard(&kernfs_mutex);
            kernfs_mount_info* info;
            list_for_each_entry(info, &kernfs_root_of(kn)->supers, node) {
                // Looks in the inode cache without creating an inode; iput drops the reference it
                // returns.
                inode* i = ilookup(info->sb, kn->ino);
                if (!i) continue;
                if (dentry* d = d_find_any_alias(i)) {
                    ignore_result(fsnotify_parent(nullptr, d, FS_MODIFY));
                    ignore_result(fsnotify(i, FS_MODIFY, i, FSNOTIFY_EVENT_INODE, nullptr, 0));
                    dput(d);
                }
                iput(i);
            }
        }
        // Gives back the reference that kernfs_notify took when it queued the node.
        kernfs_put(kn);
    }
}

// ---- mappings ----

const vm_operations_struct* saved_vm_ops(kernfs_open_file* of) {
    return static_cast<const vm_operations_struct*>(of->vm_ops);
}

// Has no way to report an error, so for an inactive node the owner's open is simply not called.
void kernfs_vma_open(vm_area_struct* area) {
    kernfs_open_file* of = kernfs_of(area->vm_file);
    if (!saved_vm_ops(of) || !kernfs_get_active(of->kn)) return;
    if (saved_vm_ops(of)->open) saved_vm_ops(of)->open(area);
    kernfs_put_active(of->kn);
}

int kernfs_vma_fault(vm_area_struct* area, fault_request* req) {
    kernfs_open_file* of = kernfs_of(area->vm_file);
    // An inactive node ends in a bus error and not in a call to the owner. The reference makes
    // removal wait for a fault in progress.
    if (!saved_vm_ops(of) || !kernfs_get_active(of->kn)) return FAULT_RES_SIGBUS;
    int ret = saved_vm_ops(of)->fault ? saved_vm_ops(of)->fault(area, req) : FAULT_RES_SIGBUS;
    kernfs_put_active(of->kn);
    return ret;
}

int kernfs_vma_page_mkwrite(vm_area_struct* area, fault_request* req) {
    kernfs_open_file* of = kernfs_of(area->vm_file);
    if (!saved_vm_ops(of) || !kernfs_get_active(of->kn)) return FAULT_RES_SIGBUS;
    int ret = 0;
    // Without an owner handler the write is allowed and the file's times are updated.
    if (saved_vm_ops(of)->page_mkwrite)
        ret = saved_vm_ops(of)->page_mkwrite(area, req);
    else
        ignore_result(file_update_time(area->vm_file));
    kernfs_put_active(of->kn);
    return ret;
}

int kernfs_vma_access(vm_area_struct* area, unsigned long addr, void* buf, int len, int write) {
    kernfs_open_file* of = kernfs_of(area->vm_file);
    if (!saved_vm_ops(of) || !kernfs_get_active(of->kn)) return -EINVAL;
    int ret = saved_vm_ops(of)->access ? saved_vm_ops(of)->access(area, addr, buf, len, write) : -EINVAL;
    kernfs_put_active(of->kn);
    return ret;
}

// No close: the owner may not have one of its own (it could not be wrapped).
constexpr vm_operations_struct kernfs_vm_ops = {
    .open = kernfs_vma_open,
    .fault = kernfs_vma_fault,
    .page_mkwrite = kernfs_vma_page_mkwrite,
    .access = kernfs_vma_access,
};

// Lets the owner set up the area, then puts kernfs_vm_ops in front of its operations, so that
// later faults first check whether the node is still active.
int kernfs_fop_mmap(file* f, void* vma) {
    auto* area = static_cast<vm_area_struct*>(vma);
    kernfs_open_file* of = kernfs_of(f);
    if (!(of->kn->flags & KERNFS_HAS_MMAP)) return -ENODEV;
    mutex_lock(&of->mutex);
    int rc = -ENODEV;
    if (!kernfs_get_active(of->kn)) goto out_unlock;
    rc = kernfs_ops(of->kn)->mmap(of, area);
    if (rc) goto out_put;
    // The owner handed the area to another file: nothing of ours to wrap.
    if (area->vm_file != f) goto out_put;
    rc = -EINVAL;
    // One open file saves one table, so a further mapping with different operations is refused;
    // the wrappers would otherwise call the wrong ones.
    if (of->mmapped && of->vm_ops != area->vm_ops) goto out_put;
    if (area->vm_ops && area->vm_ops->close) goto out_put;
    rc = 0;
    of->mmapped = true;
    of->vm_ops = area->vm_ops;
    area->vm_ops = &kernfs_vm_ops;
out_put:
    kernfs_put_active(of->kn);
out_unlock:
    mutex_unlock(&of->mutex);
    return rc;
}

}  // namespace

// Removal: every user mapping of a mappable file goes; later touches of
// the areas fault with a bus error (the node is inactive).
void kernfs_unmap_bin_file(kernfs_node* kn) {
    // kernfs_drain calls this for any kind of node; the flag screens out those without mmap before
    // attr is read.
    if (!(kn->flags & KERNFS_HAS_MMAP)) return;
    kernfs_open_node* on;
    {
        spin_irqsave_guard lock(&kernfs_open_node_lock);
        on = kn->attr.open;
        // Keeps the record alive after the spinlock is dropped, even if the last open file is
        // released before the list is walked.
        if (on) atomic_inc(&on->refcnt);
    }
    if (!on) return;
    mutex_lock(&kernfs_open_file_mutex);
    kernfs_open_file* of;
    // Start 0 with length 0 covers the mapping to its end, and the final 1 includes private copied
    // pages.
    list_for_each_entry(of, &on->files, list) unmap_mapping_range(of->file->f_mapping, 0, 0, 1);
    mutex_unlock(&kernfs_open_file_mutex);
    kernfs_put_open_node(kn, nullptr);
}

// Queues kn for the worker. A node already listed is skipped, so several quick calls can merge
// into one event.
void kernfs_notify(kernfs_node* kn) {
    if (WARN_ON(kernfs_type(kn) != KERNFS_FILE)) return;
    spin_irqsave_guard lock(&kernfs_notify_lock);
    if (kn->attr.notify_next) return;
    // Set up on first use, under the lock so that two first callers cannot both do it.
    if (!kernfs_notify_work.func) INIT_WORK(&kernfs_notify_work, kernfs_notify_workfn);
    // Keeps the node in memory until the worker has dealt with it, even if it is removed
    // meanwhile.
    kernfs_get(kn);
    kn->attr.notify_next = kernfs_notify_list;
    kernfs_notify_list = kn;
    schedule_work(&kernfs_notify_work);
}

const file_operations kernfs_file_fops = {
    .llseek = generic_file_llseek,
    .read = kernfs_fop_read,
    .write = kernfs_fop_write,
    .poll = kernfs_fop_poll,
    .mmap = kernfs_fop_mmap,
    .open = kernfs_fop_open,
    .release = kernfs_fop_release,
};

kernfs_node* __kernfs_create_file(kernfs_node* parent, const char* name, u16 mode, loff_t size,
                                  const kernfs_file_ops* ops, void* priv, const void* ns) {
    kernfs_node* kn = kernfs_new_node(parent, name, static_cast<u16>((mode & S_IALLUGO) | S_IFREG), KERNFS_FILE);
    if (!kn) return ERR_PTR<kernfs_node>(-ENOMEM);
    kn->attr.ops = ops;
    kn->attr.size = size;
    kn->ns = ns;
    kn->priv = priv;
    // Lets reads and removal test for these operations by flag. Both flags must be set before
    // kernfs_add_one makes the node visible.
    if (ops->seq_show) kn->flags |= KERNFS_HAS_SEQ_SHOW;
    if (ops->mmap) kn->flags |= KERNFS_HAS_MMAP;
    int rc = kernfs_add_one(kn);
    if (rc) {
        // The node was not linked, so dropping the creation reference frees it and gives back its
        // hold on the parent.
        kernfs_put(kn);
        return ERR_PTR<kernfs_node>(rc);
    }
    return kn;
}
