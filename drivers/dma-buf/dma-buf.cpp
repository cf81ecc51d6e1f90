// Shared DMA buffers: export as an anonymous file, attachments, kernel and
// user mappings, polling on the reservation object's fences and the
// debugfs listing of every buffer.
#include <ulvek/anon_inodes.h>
#include <ulvek/bug.h>
#include <ulvek/debugfs.h>
#include <ulvek/device.h>
#include <ulvek/dma-buf.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <uapi/ulvek/fcntl.h>
#include <ulvek/fdtable.h>
#include <ulvek/fs.h>
#include <ulvek/init.h>
#include <ulvek/mm.h>
#include <ulvek/mm_types.h>
#include <ulvek/poll.h>
#include <ulvek/seq_file.h>
#include <ulvek/slab.h>
#include <ulvek/workqueue.h>

namespace {

struct buffer_list {
    list_link head;
    mutex lock;  // guards: head
};
constinit buffer_list db_list = {LIST_HEAD_INIT(db_list.head), MUTEX_INIT(db_list.lock)};

// The record, followed by the embedded reservation object when the
// exporter gives none, or one spare byte so that the address after the
// record never equals the exporter's object.
struct dma_buf_alloc {
    dma_buf buf;
    work_item put_work;  // drops a poll callback's file reference outside the fence's lock
    file* put_file;
};

bool bad(const void* p, const char* what) {
    return WARN(!p, "drivers/dma-buf/dma-buf: null %s\n", what);
}

void* poll_key(unsigned bits) { return reinterpret_cast<void*>(static_cast<unsigned long>(bits)); }

// Under the poll queue's lock: wake whoever waits for the callback's events.
void wake_locked(dma_buf_poll_cb_t* dcb) {
    __wake_up_locked_key(dcb->poll, TASK_NORMAL, poll_key(dcb->active));
    dcb->active = 0;
}

void wake_now(dma_buf_poll_cb_t* dcb) {
    unsigned long flags;
    spin_lock_irqsave(&dcb->poll->lock, flags);
    wake_locked(dcb);
    spin_unlock_irqrestore(&dcb->poll->lock, flags);
}

dma_buf* buf_of_cb(dma_buf_poll_cb_t* dcb) {
    return container_of(dcb->poll, dma_buf, poll);
}

void put_file_work(work_item* w) {
    auto* a = container_of(w, dma_buf_alloc, put_work);
    fput(a->put_file);
}

// A queued callback holds a reference on the buffer's file, so that the
// buffer outlives it even when the poller closed the descriptor. It runs
// with the fence's lock held, possibly in an interrupt: the last
// reference is dropped from a work item instead.
void dma_buf_poll_cb(fence*, fence_cb* cb) {
    auto* dcb = container_of(cb, dma_buf_poll_cb_t, cb);
    dma_buf* buf = buf_of_cb(dcb);
    wake_now(dcb);
    file* f = buf->file;
    if (atomic_add_unless(&f->f_count, -1, 1)) return;
    auto* a = container_of(buf, dma_buf_alloc, buf);
    a->put_file = f;
    schedule_work(&a->put_work);
}

// Queues dcb on f; true when queued (then the callback owns a file reference).
bool queue_on(dma_buf* buf, dma_buf_poll_cb_t* dcb, fence* f) {
    get_file(buf->file);
    if (fence_add_callback(f, &dcb->cb, dma_buf_poll_cb) == 0) return true;
    fput(buf->file);  // not the last: the caller's file holds one
    return false;
}

unsigned dma_buf_poll(file* f, poll_wait_table* wait) {
    auto* buf = static_cast<dma_buf*>(f->private_data);
    if (!buf || !buf->resv) return POLLERR;
    reservation_object* resv = buf->resv;
    poll_wait(f, &buf->poll, wait);
    unsigned events = (wait ? static_cast<unsigned>(wait->key) : ~0u) & (POLLIN | POLLOUT);
    if (!events) return 0;

    for (;;) {
        unsigned seq = read_seqcount_begin(&resv->seq);
        rcu_read_lock();
        reservation_object_list* list = rcu_dereference(resv->fence);
        u32 shared_count = list ? read_once(list->shared_count) : 0;
        fence* excl = rcu_dereference(resv->fence_excl);
        if (read_seqcount_retry(&resv->seq, seq)) {
            rcu_read_unlock();
            continue;
        }

        if (excl && (!(events & POLLOUT) || !shared_count)) {
            dma_buf_poll_cb_t* dcb = &buf->cb_excl;
            unsigned pevents = POLLIN | (shared_count ? 0 : POLLOUT);
            spin_lock_irq(&buf->poll.lock);
            if (dcb->active) {
                dcb->active |= pevents;
                events &= ~pevents;
            } else {
                dcb->active = pevents;
            }
            spin_unlock_irq(&buf->poll.lock);
            if (events & pevents) {
                if (!fence_get_rcu(excl)) {
                    events &= ~pevents;
                    wake_now(dcb);
                } else if (queue_on(buf, dcb, excl)) {
                    events &= ~pevents;
                    fence_put(excl);
                } else {
                    fence_put(excl);
                    wake_now(dcb);
                }
            }
        }

        if ((events & POLLOUT) && shared_count) {
            dma_buf_poll_cb_t* dcb = &buf->cb_shared;
            spin_lock_irq(&buf->poll.lock);
            if (dcb->active)
                events &= ~POLLOUT;
            else
                dcb->active = POLLOUT;
            spin_unlock_irq(&buf->poll.lock);
            if (events & POLLOUT) {
                bool queued = false;
                for (u32 i = 0; i < shared_count; i++) {
                    fence* sf = fence_get_rcu(rcu_dereference(list->shared[i]));
                    if (!sf) {
                        events &= ~POLLOUT;
                        queued = true;  // gone: wake instead of waiting on it
                        wake_now(dcb);
                        break;
                    }
                    if (queue_on(buf, dcb, sf)) {
                        fence_put(sf);
                        events &= ~POLLOUT;
                        queued = true;
                        break;
                    }
                    fence_put(sf);
                }
                if (!queued) wake_now(dcb);
            }
        }
        rcu_read_unlock();
        return events;
    }
}

loff_t dma_buf_llseek(file* f, loff_t offset, int whence);
int dma_buf_mmap_internal(file* f, void* vma);
int dma_buf_release(inode*, file* f);

const file_operations dma_buf_fops = {
    .llseek = dma_buf_llseek,
    .poll = dma_buf_poll,
    .mmap = dma_buf_mmap_internal,
    .release = dma_buf_release,
};

bool is_dma_buf_file(file* f) { return f->f_op == &dma_buf_fops; }

loff_t dma_buf_llseek(file* f, loff_t offset, int whence) {
    if (!is_dma_buf_file(f)) return -EBADF;
    auto* buf = static_cast<dma_buf*>(f->private_data);
    if (offset != 0) return -EINVAL;
    if (whence == SEEK_END) return static_cast<loff_t>(buf->size);
    if (whence == SEEK_SET) return 0;
    return -EINVAL;
}

unsigned long pages_of(size_t size) { return (size + PAGE_SIZE - 1) >> PAGE_SHIFT; }
unsigned long area_pages(vm_area_struct* area) { return (area->area_end - area->area_start) >> PAGE_SHIFT; }

int dma_buf_mmap_internal(file* f, void* vma) {
    auto* area = static_cast<vm_area_struct*>(vma);
    if (!is_dma_buf_file(f)) return -EINVAL;
    auto* buf = static_cast<dma_buf*>(f->private_data);
    if (area->file_page + area_pages(area) > pages_of(buf->size)) return -EINVAL;
    return buf->ops->mmap(buf, area);
}

int dma_buf_release(inode*, file* f) {
    if (!is_dma_buf_file(f)) return -EINVAL;
    auto* buf = static_cast<dma_buf*>(f->private_data);
    BUG_ON(buf->vmapping_counter);
    // A queued poll callback holds a file reference: none can be left.
    BUG_ON(buf->cb_excl.active || buf->cb_shared.active);
    buf->ops->release(buf);
    {
        mutex_guard g(&db_list.lock);
        list_del(&buf->list_node);
    }
    auto* a = container_of(buf, dma_buf_alloc, buf);
    if (buf->resv == reinterpret_cast<reservation_object*>(a + 1)) reservation_object_fini(buf->resv);
    kfree(a);
    return 0;
}

// --- debugfs ------------------------------------------------------------

int dma_buf_describe(seq_file* s) {
    if (int ret = mutex_lock_interruptible(&db_list.lock)) return ret;
    seq_puts(s, "\nDma-buf Objects:\n");
    seq_puts(s, "size\tflags\tmode\tcount\texp_name\n");
    int count = 0;
    size_t size = 0;
    list_link* pos;
    list_for_each(pos, &db_list.head) {
        dma_buf* buf = list_entry(pos, dma_buf, list_node);
        if (mutex_lock_interruptible(&buf->lock)) {
            seq_puts(s, "\tERROR locking buffer object: skipping\n");
            continue;
        }
        seq_printf(s, "%08zu\t%08x\t%08x\t%08ld\t%s\n", buf->size, buf->file->f_flags, buf->file->f_mode,
                   static_cast<long>(atomic_read(&buf->file->f_count)), buf->exp_name);
        seq_puts(s, "\tAttached Devices:\n");
        int attached = 0;
        list_link* ap;
        list_for_each(ap, &buf->attachments) {
            dma_buf_attachment* at = list_entry(ap, dma_buf_attachment, node);
            seq_puts(s, "\t");
            seq_printf(s, "%s\n", dev_name(at->dev));
            attached++;
        }
        seq_printf(s, "Total %d devices attached\n\n", attached);
        mutex_unlock(&buf->lock);
        count++;
        size += buf->size;
    }
    seq_printf(s, "\nTotal %d objects, %zu bytes\n", count, size);
    mutex_unlock(&db_list.lock);
    return 0;
}

int debug_show(seq_file* s, void*) {
    auto fn = reinterpret_cast<int (*)(seq_file*)>(s->private_data);
    return fn(s);
}
int debug_open(inode* i, file* f) { return single_open(f, debug_show, i->i_private); }

const file_operations dma_buf_debug_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = debug_open,
    .release = single_release,
};

constinit dentry* dma_buf_debugfs_dir;

int __init dma_buf_init() {
    dentry* d = debugfs_create_dir("dma_buf", nullptr);
    if (IS_ERR_OR_NULL(d)) return 0;
    dma_buf_debugfs_dir = d;
    debugfs_create_file("bufinfo", 0444, d, reinterpret_cast<void*>(dma_buf_describe), &dma_buf_debug_fops);
    return 0;
}
subsys_initcall(dma_buf_init);

}  // namespace

// --- Interface ----------------------------------------------------------

dma_buf* dma_buf_export_named(void* priv, const dma_buf_ops* ops, size_t size, int flags, const char* exp_name,
                              reservation_object* resv) {
    if (WARN_ON(!priv || !ops || !ops->map_dma_buf || !ops->unmap_dma_buf || !ops->release || !ops->kmap_atomic ||
                !ops->kmap || !ops->mmap))
        return static_cast<dma_buf*>(ERR_PTR(-EINVAL));
    size_t alloc = sizeof(dma_buf_alloc) + (resv ? 1 : sizeof(reservation_object));
    auto* a = static_cast<dma_buf_alloc*>(kzalloc(alloc, GFP_KERNEL));
    if (!a) return static_cast<dma_buf*>(ERR_PTR(-ENOMEM));
    dma_buf* buf = &a->buf;
    buf->priv = priv;
    buf->ops = ops;
    buf->size = size;
    buf->exp_name = exp_name;
    init_waitqueue_head(&buf->poll);
    buf->cb_excl.poll = buf->cb_shared.poll = &buf->poll;
    buf->cb_excl.active = buf->cb_shared.active = 0;
    INIT_WORK(&a->put_work, put_file_work);
    if (!resv) {
        resv = reinterpret_cast<reservation_object*>(a + 1);
        reservation_object_init(resv);
    }
    buf->resv = resv;
    file* f = anon_inode_getfile("dmabuf", &dma_buf_fops, buf, flags);
    if (IS_ERR(f)) {
        kfree(a);
        return static_cast<dma_buf*>(static_cast<void*>(f));
    }
    f->f_mode |= FMODE_LSEEK;
    buf->file = f;
    mutex_init(&buf->lock);
    INIT_LIST_HEAD(&buf->attachments);
    mutex_guard g(&db_list.lock);
    list_add(&buf->list_node, &db_list.head);
    return buf;
}
EXPORT_SYMBOL(dma_buf_export_named);

int dma_buf_fd(dma_buf* buf, int flags) {
    if (bad(buf, "buffer") || bad(buf->file, "file")) return -EINVAL;
    int fd = get_unused_fd_flags(static_cast<unsigned>(flags));
    if (fd < 0) return fd;
    fd_install(static_cast<unsigned>(fd), buf->file);
    return fd;
}
EXPORT_SYMBOL(dma_buf_fd);

dma_buf* dma_buf_get(int fd) {
    file* f = fget(static_cast<unsigned>(fd));
    if (!f) return static_cast<dma_buf*>(ERR_PTR(-EBADF));
    if (!is_dma_buf_file(f)) {
        fput(f);
        return static_cast<dma_buf*>(ERR_PTR(-EINVAL));
    }
    return static_cast<dma_buf*>(f->private_data);
}
EXPORT_SYMBOL(dma_buf_get);

void dma_buf_put(dma_buf* buf) {
    if (bad(buf, "buffer") || bad(buf->file, "file")) return;
    fput(buf->file);
}
EXPORT_SYMBOL(dma_buf_put);

dma_buf_attachment* dma_buf_attach(dma_buf* buf, device* dev) {
    if (bad(buf, "buffer") || bad(dev, "device")) return static_cast<dma_buf_attachment*>(ERR_PTR(-EINVAL));
    auto* at = static_cast<dma_buf_attachment*>(kzalloc(sizeof(dma_buf_attachment), GFP_KERNEL));
    if (!at) return static_cast<dma_buf_attachment*>(ERR_PTR(-ENOMEM));
    at->dev = dev;
    at->dmabuf = buf;
    mutex_guard g(&buf->lock);
    if (buf->ops->attach) {
        if (int ret = buf->ops->attach(buf, dev, at)) {
            kfree(at);
            return static_cast<dma_buf_attachment*>(ERR_PTR(ret));
        }
    }
    list_add(&at->node, &buf->attachments);
    return at;
}
EXPORT_SYMBOL(dma_buf_attach);

void dma_buf_detach(dma_buf* buf, dma_buf_attachment* at) {
    if (bad(buf, "buffer") || bad(at, "attachment")) return;
    {
        mutex_guard g(&buf->lock);
        list_del(&at->node);
        if (buf->ops->detach) buf->ops->detach(buf, at);
    }
    kfree(at);
}
EXPORT_SYMBOL(dma_buf_detach);

sg_table* dma_buf_map_attachment(dma_buf_attachment* at, dma_data_direction dir) {
    if (bad(at, "attachment") || bad(at->dmabuf, "buffer")) return static_cast<sg_table*>(ERR_PTR(-EINVAL));
    sg_table* t = at->dmabuf->ops->map_dma_buf(at, dir);
    return t ? t : static_cast<sg_table*>(ERR_PTR(-ENOMEM));
}
EXPORT_SYMBOL(dma_buf_map_attachment);

void dma_buf_unmap_attachment(dma_buf_attachment* at, sg_table* table, dma_data_direction dir) {
    if (bad(at, "attachment") || bad(at->dmabuf, "buffer") || bad(table, "table")) return;
    at->dmabuf->ops->unmap_dma_buf(at, table, dir);
}
EXPORT_SYMBOL(dma_buf_unmap_attachment);

int dma_buf_begin_cpu_access(dma_buf* buf, size_t start, size_t len, dma_data_direction dir) {
    if (bad(buf, "buffer")) return -EINVAL;
    return buf->ops->begin_cpu_access ? buf->ops->begin_cpu_access(buf, start, len, dir) : 0;
}
EXPORT_SYMBOL(dma_buf_begin_cpu_access);

void dma_buf_end_cpu_access(dma_buf* buf, size_t start, size_t len, dma_data_direction dir) {
    if (bad(buf, "buffer")) return;
    if (buf->ops->end_cpu_access) buf->ops->end_cpu_access(buf, start, len, dir);
}
EXPORT_SYMBOL(dma_buf_end_cpu_access);

void* dma_buf_kmap_atomic(dma_buf* buf, unsigned long page) {
    if (bad(buf, "buffer")) return nullptr;
    return buf->ops->kmap_atomic(buf, page);
}
EXPORT_SYMBOL(dma_buf_kmap_atomic);

void dma_buf_kunmap_atomic(dma_buf* buf, unsigned long page, void* addr) {
    if (bad(buf, "buffer")) return;
    if (buf->ops->kunmap_atomic) buf->ops->kunmap_atomic(buf, page, addr);
}
EXPORT_SYMBOL(dma_buf_kunmap_atomic);

void* dma_buf_kmap(dma_buf* buf, unsigned long page) {
    if (bad(buf, "buffer")) return nullptr;
    return buf->ops->kmap(buf, page);
}
EXPORT_SYMBOL(dma_buf_kmap);

void dma_buf_kunmap(dma_buf* buf, unsigned long page, void* addr) {
    if (bad(buf, "buffer")) return;
    if (buf->ops->kunmap) buf->ops->kunmap(buf, page, addr);
}
EXPORT_SYMBOL(dma_buf_kunmap);

int dma_buf_mmap(dma_buf* buf, vm_area_struct* area, unsigned long pgoff) {
    if (bad(buf, "buffer") || bad(area, "area")) return -EINVAL;
    unsigned long n = area_pages(area);
    if (pgoff + n < pgoff) return -EOVERFLOW;
    if (pgoff + n > pages_of(buf->size)) return -EINVAL;
    file* old = area->vm_file;
    area->vm_file = get_file(buf->file);
    area->file_page = pgoff;
    int ret = buf->ops->mmap(buf, area);
    if (ret) {
        area->vm_file = old;
        fput(buf->file);
    } else if (old) {
        fput(old);
    }
    return ret;
}
EXPORT_SYMBOL(dma_buf_mmap);

void* dma_buf_vmap(dma_buf* buf) {
    if (bad(buf, "buffer") || !buf->ops->vmap) return nullptr;
    mutex_guard g(&buf->lock);
    if (buf->vmapping_counter) {
        buf->vmapping_counter++;
        return buf->vmap_ptr;
    }
    void* p = buf->ops->vmap(buf);
    if (WARN_ON_ONCE(IS_ERR(p))) p = nullptr;
    if (!p) return nullptr;
    buf->vmap_ptr = p;
    buf->vmapping_counter = 1;
    return p;
}
EXPORT_SYMBOL(dma_buf_vmap);

void dma_buf_vunmap(dma_buf* buf, void* vaddr) {
    if (bad(buf, "buffer")) return;
    BUG_ON(!buf->vmap_ptr || buf->vmap_ptr != vaddr);
    mutex_guard g(&buf->lock);
    if (--buf->vmapping_counter == 0) {
        if (buf->ops->vunmap) buf->ops->vunmap(buf, vaddr);
        buf->vmap_ptr = nullptr;
    }
}
EXPORT_SYMBOL(dma_buf_vunmap);
