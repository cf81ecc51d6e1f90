// Asynchronous I/O: contexts whose completion ring is mapped into the
// process, requests submitted to the files' iterator operations, and the
// limits on events in flight (per context, by the ring's free slots, and
// system-wide by aio-max-nr).
#include <asm/cacheflush.h>
#include <asm/mman.h>
#include <asm/uaccess.h>
#include <ulvek/aio.h>
#include <ulvek/anon_inodes.h>
#include <ulvek/bio.h>
#include <ulvek/bug.h>
#include <ulvek/compiler.h>
#include <ulvek/completion.h>
#include <ulvek/cpumask.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/eventfd.h>
#include <ulvek/export.h>
#include <ulvek/fs.h>
#include <ulvek/hrtimer.h>
#include <ulvek/init.h>
#include <ulvek/ktime.h>
#include <ulvek/mm.h>
#include <ulvek/mm_types.h>
#include <ulvek/mutex.h>
#include <ulvek/percpu.h>
#include <ulvek/printk.h>
#include <ulvek/rcupdate.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/spinlock.h>
#include <ulvek/string.h>
#include <ulvek/timekeeping.h>
#include <ulvek/uio.h>
#include <ulvek/wait.h>
#include <ulvek/workqueue.h>

// A space's contexts by id; replaced (never grown in place) under the
// space's ioctx_lock, read under RCU.
struct aio_context_table {
    rcu_callback rcu;
    unsigned nr;
    struct kioctx* table[];
};

unsigned long aio_nr;
unsigned long aio_max_nr = 0x10000;

namespace {

// The user's request record.
struct aio_request {
    u64 aio_data;
    u32 aio_key;
    u32 aio_reserved1;
    u16 aio_lio_opcode;
    s16 aio_reqprio;
    u32 aio_fildes;
    u64 aio_buf;
    u64 aio_nbytes;
    s64 aio_offset;
    u64 aio_reserved2;
    u32 aio_flags;
    u32 aio_resfd;
};
static_assert(sizeof(aio_request) == 64);

// One completion as the ring and io_getevents carry it.
struct aio_completion {
    u64 data;
    u64 obj;
    s64 res;
    s64 res2;
};
static_assert(sizeof(aio_completion) == 32);

struct aio_ring {
    u32 id;
    u32 nr;
    u32 head;
    u32 tail;
    u32 magic;
    u32 compat_features;
    u32 incompat_features;
    u32 header_length;
};
static_assert(sizeof(aio_ring) == 32);

enum : u16 {
    IOCB_CMD_PREAD = 0,
    IOCB_CMD_PWRITE = 1,
    IOCB_CMD_FSYNC = 2,
    IOCB_CMD_FDSYNC = 3,
    IOCB_CMD_PREADV = 7,
    IOCB_CMD_PWRITEV = 8,
};
constexpr u32 IOCB_FLAG_RESFD = 1;
constexpr u32 KIOCB_KEY = 0;
constexpr u32 AIO_RING_MAGIC = 0xa10a10a1;
constexpr u32 AIO_RING_COMPAT_FEATURES = 1;
constexpr u32 AIO_RING_INCOMPAT_FEATURES = 0;
constexpr unsigned AIO_RING_PAGES = 8;
constexpr unsigned AIO_EVENTS_PER_PAGE = PAGE_SIZE / sizeof(aio_completion);
constexpr unsigned AIO_EVENTS_FIRST_PAGE = (PAGE_SIZE - sizeof(aio_ring)) / sizeof(aio_completion);
constexpr unsigned AIO_EVENTS_OFFSET = AIO_EVENTS_PER_PAGE - AIO_EVENTS_FIRST_PAGE;
constexpr unsigned long AIO_MAX_REQS = 0x492492;  // doubled limits above this are refused
constexpr long AIO_MAX_SUBMIT = 0x1fffffff;
constexpr int IOCB_AIO = 0x10000;  // ki_flags: the request came through io_submit
constexpr unsigned TABLE_FIRST_SLOTS = 4, TABLE_GROWTH = 4;

}  // namespace

struct kioctx;

// The ring's pages belong to its file: a mapping keeps the file and so the
// pages, even after the context is gone. They are one physically
// contiguous block aligned to the cache's alias span, and the mapping is
// coloured by file offset, so the kernel's and the user's views of every
// slot share cache lines.
struct aio_ring_file {
    page** pages;
    unsigned nr_pages;
    page* internal_pages[AIO_RING_PAGES];
};

struct kioctx {
    atomic_t users;  // lookups, plus one until killed; zero starts teardown
    atomic_t dead;
    atomic_t reqs;  // requests in flight, plus one until the users are gone; zero frees
    unsigned long user_id;  // the ring's user address
    unsigned* cpu_reqs_available;  // per CPU
    unsigned req_batch;
    unsigned max_reqs;
    unsigned nr_events;
    unsigned long mmap_base, mmap_size;
    page** ring_pages;
    unsigned nr_pages;
    work_item free_work;
    completion* rq_wait;  // signalled when the last request is gone
    atomic_t reqs_available;
    spinlock ctx_lock;  // guards: active_reqs
    list_link active_reqs;
    mutex ring_lock;  // guards: reading the ring
    waitqueue_head wait;
    spinlock completion_lock;  // guards: tail, completed_events
    unsigned tail;
    unsigned completed_events;
    file* ring_file;
    unsigned id;
};

namespace {

struct aio_kiocb {
    kiocb common;
    kioctx* ki_ctx;
    kiocb_cancel_fn ki_cancel;
    aio_request* ki_user_iocb;
    u64 ki_user_data;
    list_link ki_list;  // on active_reqs while cancellable
    eventfd_ctx* ki_eventfd;
};

const kiocb_cancel_fn KIOCB_CANCELLED = reinterpret_cast<kiocb_cancel_fn>(~0ul);

spinlock aio_nr_lock;  // guards: aio_nr
kmem_cache* kiocb_cachep;
kmem_cache* kioctx_cachep;

aio_ring* ring_header(kioctx* ctx) { return static_cast<aio_ring*>(page_address(ctx->ring_pages[0])); }

// ---- the ring file ----

int aio_ring_fault(vm_area_struct* area, fault_request* req) {
    auto* ring = static_cast<aio_ring_file*>(area->vm_file->private_data);
    if (req->file_page >= ring->nr_pages) return FAULT_RES_SIGBUS;
    page* p = ring->pages[req->file_page];
    get_page(p);  // the reference the fault code keeps for the entry
    req->result_page = p;
    return 0;
}

constexpr vm_operations_struct aio_ring_vm_ops = {
    .fault = aio_ring_fault,
};

int aio_ring_mmap(file*, void* v) {
    auto* area = static_cast<vm_area_struct*>(v);
    area->vm_flags |= AREA_NO_EXPAND;
    area->vm_ops = &aio_ring_vm_ops;
    return 0;
}

// A moved ring keeps its context: the new address is its identifier. Only
// a live context of the space the ring moves in counts; a fork's copy of
// the mapping names none of the child's.
int aio_ring_remap(file* f, vm_area_struct* area) {
    mm_struct* mm = area->owner_space;
    int ret = -EINVAL;
    spin_lock(&mm->ioctx_lock);
    if (aio_context_table* table = mm->ioctx_table) {
        for (unsigned i = 0; i < table->nr; i++) {
            kioctx* ctx = table->table[i];
            if (ctx && ctx->ring_file == f) {
                ctx->user_id = ctx->mmap_base = area->area_start;
                ret = 0;
                break;
            }
        }
    }
    spin_unlock(&mm->ioctx_lock);
    return ret;
}

void ring_file_free(aio_ring_file* ring) {
    for (unsigned i = 0; i < ring->nr_pages; i++) put_page(ring->pages[i]);
    if (ring->pages != ring->internal_pages) kfree(ring->pages);
    kfree(ring);
}

int aio_ring_release(inode*, file* f) {
    ring_file_free(static_cast<aio_ring_file*>(f->private_data));
    return 0;
}

const file_operations aio_ring_fops = {
    .mmap = aio_ring_mmap,
    .release = aio_ring_release,
    .mremap = aio_ring_remap,
};

// ---- free slots ----

bool get_reqs_available(kioctx* ctx) {
    bool ok = false;
    unsigned long flags = arch_local_irq_save();
    unsigned* avail = per_cpu_ptr(ctx->cpu_reqs_available, smp_processor_id());
    if (!*avail) {
        int shared = atomic_read(&ctx->reqs_available);
        for (;;) {
            if (shared < static_cast<int>(ctx->req_batch)) goto out;
            int old = atomic_cmpxchg(&ctx->reqs_available, shared, shared - ctx->req_batch);
            if (old == shared) break;
            shared = old;
        }
        *avail += ctx->req_batch;
    }
    (*avail)--;
    ok = true;
out:
    arch_local_irq_restore(flags);
    return ok;
}

void put_reqs_available(kioctx* ctx, unsigned nr) {
    unsigned long flags = arch_local_irq_save();
    unsigned* avail = per_cpu_ptr(ctx->cpu_reqs_available, smp_processor_id());
    *avail += nr;
    while (*avail >= ctx->req_batch * 2) {
        *avail -= ctx->req_batch;
        atomic_add(ctx->req_batch, &ctx->reqs_available);
    }
    arch_local_irq_restore(flags);
}

// Completed events the user has consumed go back to the free slots. The
// caller holds the completion lock.
void refill_reqs_available(kioctx* ctx, unsigned head, unsigned tail) {
    head %= ctx->nr_events;
    unsigned in_ring = head <= tail ? tail - head : ctx->nr_events - (head - tail);
    if (ctx->completed_events <= in_ring) return;
    unsigned done = ctx->completed_events - in_ring;
    ctx->completed_events -= done;
    put_reqs_available(ctx, done);
}

void user_refill_reqs_available(kioctx* ctx) {
    unsigned long flags;
    spin_lock_irqsave(&ctx->completion_lock, flags);
    if (ctx->completed_events) refill_reqs_available(ctx, read_once(ring_header(ctx)->head), ctx->tail);
    spin_unlock_irqrestore(&ctx->completion_lock, flags);
}

// ---- contexts ----

void aio_nr_sub(unsigned nr) {
    spin_lock(&aio_nr_lock);
    if (aio_nr < nr) {
        WARN(true, "fs/aio.c: aio_nr would go negative\n");
        aio_nr = 0;
    } else {
        aio_nr -= nr;
    }
    spin_unlock(&aio_nr_lock);
}

void free_ioctx(work_item* w) {
    kioctx* ctx = container_of(w, kioctx, free_work);
    // A lookup that read the table before the slot was cleared may still
    // look at the record.
    synchronize_rcu();
    fput(ctx->ring_file);
    free_percpu(ctx->cpu_reqs_available);
    kmem_cache_free(kioctx_cachep, ctx);
}

// The last request is gone: teardown's waiter is told, and the context
// goes from a work item.
void free_ioctx_reqs(kioctx* ctx) {
    if (ctx->rq_wait) complete(ctx->rq_wait);
    INIT_WORK(&ctx->free_work, free_ioctx);
    schedule_work(&ctx->free_work);
}

void put_ioctx_reqs(kioctx* ctx) {
    if (atomic_dec_and_test(&ctx->reqs)) free_ioctx_reqs(ctx);
}

int kiocb_cancel(aio_kiocb* req) {
    kiocb_cancel_fn cancel = read_once(req->ki_cancel);
    for (;;) {
        if (!cancel || cancel == KIOCB_CANCELLED) return -EINVAL;
        kiocb_cancel_fn old = cancel;
        cancel = cmpxchg(&req->ki_cancel, old, KIOCB_CANCELLED);
        if (cancel == old) return old(&req->common);
    }
}

// The last user is gone: what is still cancellable is cancelled, and the
// context goes once every request completed.
void free_ioctx_users(kioctx* ctx) {
    spin_lock_irq(&ctx->ctx_lock);
    while (!list_empty(&ctx->active_reqs)) {
        aio_kiocb* req = list_first_entry(&ctx->active_reqs, aio_kiocb, ki_list);
        list_del_init(&req->ki_list);
        ignore_result(kiocb_cancel(req));
    }
    spin_unlock_irq(&ctx->ctx_lock);
    put_ioctx_reqs(ctx);  // the initial reference
    put_ioctx_reqs(ctx);  // the one set-up kept for teardown
}

void put_ioctx(kioctx* ctx) {
    if (atomic_dec_and_test(&ctx->users)) free_ioctx_users(ctx);
}

void free_ring_table(rcu_callback* head) { kfree(container_of(head, aio_context_table, rcu)); }

int ioctx_add_table(kioctx* ctx, mm_struct* mm) {
    spin_lock(&mm->ioctx_lock);
    aio_context_table* table = mm->ioctx_table;
    for (;;) {
        if (table) {
            for (unsigned i = 0; i < table->nr; i++) {
                if (!table->table[i]) {
                    ctx->id = i;
                    rcu_assign_pointer(table->table[i], ctx);
                    spin_unlock(&mm->ioctx_lock);
                    ring_header(ctx)->id = i;
                    flush_dcache_page(ctx->ring_pages[0]);
                    return 0;
                }
            }
        }
        unsigned new_nr = table ? table->nr * TABLE_GROWTH : TABLE_FIRST_SLOTS;
        spin_unlock(&mm->ioctx_lock);
        table = static_cast<aio_context_table*>(kzalloc(sizeof(aio_context_table) + new_nr * sizeof(kioctx*), GFP_KERNEL));
        if (!table) return -ENOMEM;
        table->nr = new_nr;
        spin_lock(&mm->ioctx_lock);
        aio_context_table* old = mm->ioctx_table;
        if (!old) {
            rcu_assign_pointer(mm->ioctx_table, table);
        } else if (table->nr > old->nr) {
            memcpy(table->table, old->table, old->nr * sizeof(kioctx*));
            rcu_assign_pointer(mm->ioctx_table, table);
            call_rcu(&old->rcu, free_ring_table);
        } else {
            kfree(table);
            table = old;
        }
    }
}

void aio_free_ring(kioctx* ctx) {
    if (ctx->mmap_size) ignore_result(vm_munmap(ctx->mmap_base, ctx->mmap_size));
    if (ctx->ring_file) fput(ctx->ring_file);
}

int aio_setup_ring(kioctx* ctx) {
    unsigned nr_events = ctx->max_reqs;
    size_t size = sizeof(aio_ring) + sizeof(aio_completion) * (nr_events + 2);
    unsigned nr_pages = static_cast<unsigned>((size + PAGE_SIZE - 1) >> PAGE_SHIFT);
    auto* ring = static_cast<aio_ring_file*>(kzalloc(sizeof(aio_ring_file), GFP_KERNEL));
    if (!ring) return -ENOMEM;
    ring->pages = ring->internal_pages;
    if (nr_pages > AIO_RING_PAGES) {
        ring->pages = static_cast<page**>(kcalloc(nr_pages, sizeof(page*), GFP_KERNEL));
        if (!ring->pages) {
            kfree(ring);
            return -ENOMEM;
        }
    }
    // At least one alias span, so the block starts on a colour boundary.
    size_t span = shm_align_mask + 1;
    size_t block = nr_pages * PAGE_SIZE > span ? nr_pages * PAGE_SIZE : span;
    auto* base = static_cast<char*>(alloc_pages_exact(block, GFP_KERNEL | gfp_zero));
    if (!base) {
        ring_file_free(ring);
        return -ENOMEM;
    }
    for (size_t off = nr_pages * PAGE_SIZE; off < block; off += PAGE_SIZE) free_page(reinterpret_cast<unsigned long>(base + off));
    for (unsigned i = 0; i < nr_pages; i++) ring->pages[i] = virt_to_page(base + i * PAGE_SIZE);
    ring->nr_pages = nr_pages;
    file* f = anon_inode_getfile("[aio]", &aio_ring_fops, ring, O_RDWR);
    if (IS_ERR(f)) {
        ring_file_free(ring);
        return -ENOMEM;
    }
    ctx->ring_file = f;
    ctx->ring_pages = ring->pages;
    ctx->nr_pages = nr_pages;
    ctx->mmap_size = nr_pages * PAGE_SIZE;
    unsigned long addr = vm_mmap(f, 0, ctx->mmap_size, PROT_READ | PROT_WRITE, MAP_SHARED, 0);
    if (IS_ERR_VALUE(addr)) {
        ctx->mmap_size = 0;
        fput(f);
        ctx->ring_file = nullptr;
        return -ENOMEM;
    }
    ctx->mmap_base = ctx->user_id = addr;
    ctx->nr_events = static_cast<unsigned>((nr_pages * PAGE_SIZE - sizeof(aio_ring)) / sizeof(aio_completion));
    aio_ring* r = ring_header(ctx);
    r->id = ~0u;
    r->nr = ctx->nr_events;
    r->head = r->tail = 0;
    r->magic = AIO_RING_MAGIC;
    r->compat_features = AIO_RING_COMPAT_FEATURES;
    r->incompat_features = AIO_RING_INCOMPAT_FEATURES;
    r->header_length = sizeof(aio_ring);
    flush_dcache_page(ctx->ring_pages[0]);
    return 0;
}

kioctx* ioctx_alloc(unsigned nr_events) {
    mm_struct* mm = current->mm;
    unsigned cpus4 = num_possible_cpus() * 4;
    unsigned long nr = (nr_events > cpus4 ? nr_events : cpus4);
    nr *= 2;
    if (nr > AIO_MAX_REQS) return static_cast<kioctx*>(ERR_PTR(-EINVAL));
    if (!nr || nr > 2 * aio_max_nr) return static_cast<kioctx*>(ERR_PTR(-EAGAIN));
    auto* ctx = static_cast<kioctx*>(kmem_cache_zalloc(kioctx_cachep, GFP_KERNEL));
    if (!ctx) return static_cast<kioctx*>(ERR_PTR(-ENOMEM));
    ctx->max_reqs = static_cast<unsigned>(nr);
    spin_lock_init(&ctx->ctx_lock);
    spin_lock_init(&ctx->completion_lock);
    mutex_init(&ctx->ring_lock);
    mutex_lock(&ctx->ring_lock);  // until set-up is over
    init_waitqueue_head(&ctx->wait);
    INIT_LIST_HEAD(&ctx->active_reqs);
    atomic_set(&ctx->users, 1);
    atomic_set(&ctx->reqs, 1);
    long err = -ENOMEM;
    ctx->cpu_reqs_available = alloc_percpu<unsigned>();
    if (!ctx->cpu_reqs_available) goto err_free;
    for (unsigned cpu = 0; cpu < nr_cpu_ids; cpu++) *per_cpu_ptr(ctx->cpu_reqs_available, cpu) = 0;
    err = aio_setup_ring(ctx);
    if (err) goto err_free;
    atomic_set(&ctx->reqs_available, static_cast<int>(ctx->nr_events - 1));
    ctx->req_batch = (ctx->nr_events - 1) / cpus4;
    if (ctx->req_batch < 1) ctx->req_batch = 1;
    spin_lock(&aio_nr_lock);
    if (aio_nr + ctx->max_reqs > 2 * aio_max_nr || aio_nr + ctx->max_reqs < aio_nr) {
        spin_unlock(&aio_nr_lock);
        err = -EAGAIN;
        goto err_ring;
    }
    aio_nr += ctx->max_reqs;
    spin_unlock(&aio_nr_lock);
    atomic_inc(&ctx->users);  // io_setup drops it
    atomic_inc(&ctx->reqs);   // teardown drops it
    err = ioctx_add_table(ctx, mm);
    if (err) {
        aio_nr_sub(ctx->max_reqs);
        goto err_ring;
    }
    mutex_unlock(&ctx->ring_lock);
    return ctx;
err_ring:
    aio_free_ring(ctx);
err_free:
    mutex_unlock(&ctx->ring_lock);
    if (ctx->cpu_reqs_available) free_percpu(ctx->cpu_reqs_available);
    kmem_cache_free(kioctx_cachep, ctx);
    return static_cast<kioctx*>(ERR_PTR(err));
}

// Takes the context out of its space's table and starts its teardown; the
// completion (if any) is signalled once every request is gone.
int kill_ioctx(mm_struct* mm, kioctx* ctx, completion* wait) {
    spin_lock(&mm->ioctx_lock);
    if (atomic_xchg(&ctx->dead, 1)) {
        spin_unlock(&mm->ioctx_lock);
        return -EINVAL;
    }
    aio_context_table* table = mm->ioctx_table;
    WARN(!table || ctx->id >= table->nr || table->table[ctx->id] != ctx, "fs/aio.c: context not in its table\n");
    if (table && ctx->id < table->nr && table->table[ctx->id] == ctx) RCU_INIT_POINTER(table->table[ctx->id], nullptr);
    spin_unlock(&mm->ioctx_lock);
    wake_up_all(&ctx->wait);
    aio_nr_sub(ctx->max_reqs);
    if (ctx->mmap_size) ignore_result(vm_munmap(ctx->mmap_base, ctx->mmap_size));
    ctx->rq_wait = wait;
    put_ioctx(ctx);  // the users reference held since set-up
    return 0;
}

// The context named by a user identifier, with a users reference.
kioctx* lookup_ioctx(unsigned long ctx_id) {
    auto* ring = reinterpret_cast<aio_ring*>(ctx_id);
    mm_struct* mm = current->mm;
    u32 id;
    if (!mm || get_user(id, &ring->id)) return nullptr;
    kioctx* ret = nullptr;
    rcu_read_lock();
    aio_context_table* table = rcu_dereference(mm->ioctx_table);
    if (table && id < table->nr) {
        kioctx* ctx = rcu_dereference(table->table[id]);
        if (ctx && ctx->user_id == ctx_id && atomic_inc_not_zero(&ctx->users)) ret = ctx;
    }
    rcu_read_unlock();
    return ret;
}

// ---- requests ----

aio_kiocb* aio_get_req(kioctx* ctx) {
    if (!get_reqs_available(ctx)) {
        user_refill_reqs_available(ctx);
        if (!get_reqs_available(ctx)) return nullptr;
    }
    auto* req = static_cast<aio_kiocb*>(kmem_cache_zalloc(kiocb_cachep, GFP_KERNEL));
    if (!req) {
        put_reqs_available(ctx, 1);
        return nullptr;
    }
    atomic_inc(&ctx->reqs);
    req->ki_ctx = ctx;
    INIT_LIST_HEAD(&req->ki_list);
    return req;
}

void kiocb_free(aio_kiocb* req) {
    if (req->common.ki_filp) fput(req->common.ki_filp);
    if (req->ki_eventfd) eventfd_ctx_put(req->ki_eventfd);
    kmem_cache_free(kiocb_cachep, req);
}

long to_completion_result(long ret) {
    switch (ret) {
    case -ERESTARTSYS:
    case -ERESTARTNOINTR:
    case -ERESTARTNOHAND:
    case -ERESTART_RESTARTBLOCK: return -EINTR;
    default: return ret;
    }
}

// Runs one read or write, vectored or not. Errors in the request itself
// are returned; the operation's own result completes the request.
long aio_run_iocb(aio_kiocb* req, u16 opcode, char* buf, size_t len) {
    file* f = req->common.ki_filp;
    bool vectored = opcode == IOCB_CMD_PREADV || opcode == IOCB_CMD_PWRITEV;
    int rw;
    u32 mode;
    ssize_t (*iter_op)(kiocb*, iov_iter*);
    // A file without an iterator may still take the segments whole.
    ssize_t (*vec_op)(kiocb*, const iovec*, unsigned long, loff_t);
    switch (opcode) {
    case IOCB_CMD_PREAD:
    case IOCB_CMD_PREADV:
        rw = 0;
        mode = FMODE_READ;
        iter_op = f->f_op->read_iter;
        vec_op = f->f_op->aio_read;
        break;
    case IOCB_CMD_PWRITE:
    case IOCB_CMD_PWRITEV:
        rw = 1;
        mode = FMODE_WRITE;
        iter_op = f->f_op->write_iter;
        vec_op = f->f_op->aio_write;
        break;
    default:
        // No file here has an asynchronous sync operation, so the sync
        // opcodes fail like unknown ones.
        return -EINVAL;
    }
    if (!(f->f_mode & mode)) return -EBADF;
    if (!iter_op && !vec_op) return -EINVAL;
    iovec inline_vecs[UIO_FASTIOV];
    iovec* iov = inline_vecs;
    unsigned long nr_segs = 1;
    ssize_t ret;
    if (vectored) {
        nr_segs = len;
        ret = rw_copy_check_uvector(reinterpret_cast<const iovec*>(buf), nr_segs, UIO_FASTIOV, inline_vecs, &iov);
        if (ret < 0) goto out;
        len = ret;
    } else {
        if (!access_ok(buf, len)) return -EFAULT;
        inline_vecs[0] = {buf, len};
    }
    if (req->common.ki_pos < 0) {
        ret = -EINVAL;  // completes the request
    } else {
        ret = rw_verify_area(rw, f, &req->common.ki_pos, len);
        if (ret < 0) goto out;
        iov_iter iter;
        iov_iter_init(&iter, static_cast<u32>(rw), iov, static_cast<u32>(nr_segs), static_cast<u32>(ret));
        // The write methods leave freeze protection to their callers.
        if (rw) file_start_write(f);
        if (iter_op)
            ret = iter_op(&req->common, &iter);
        else
            ret = vec_op(&req->common, iov, nr_segs, req->common.ki_pos);
        if (rw) file_end_write(f);
    }
    if (ret != -EIOCBQUEUED) aio_complete(&req->common, to_completion_result(ret), 0);
    ret = 0;
out:
    if (iov != inline_vecs) kfree(iov);
    return ret;
}

long io_submit_one(kioctx* ctx, aio_request* user_iocb, const aio_request* iocb) {
    if (iocb->aio_reserved1 || iocb->aio_reserved2) return -EINVAL;
    if (iocb->aio_buf != static_cast<unsigned long>(iocb->aio_buf) ||
        iocb->aio_nbytes != static_cast<size_t>(iocb->aio_nbytes) || static_cast<ssize_t>(iocb->aio_nbytes) < 0)
        return -EINVAL;
    aio_kiocb* req = aio_get_req(ctx);
    if (!req) return -EAGAIN;
    long ret = -EBADF;
    req->common.ki_filp = fget(iocb->aio_fildes);
    if (!req->common.ki_filp) goto out_put_req;
    req->common.ki_pos = iocb->aio_offset;
    req->common.ki_flags = IOCB_AIO | ((req->common.ki_filp->f_flags & O_APPEND) ? IOCB_APPEND : 0);
    if (iocb->aio_flags & IOCB_FLAG_RESFD) {
        eventfd_ctx* ev = eventfd_ctx_fdget(static_cast<int>(iocb->aio_resfd));
        if (IS_ERR(ev)) {
            ret = PTR_ERR(ev);
            goto out_put_req;
        }
        req->ki_eventfd = ev;
    }
    ret = -EFAULT;
    if (put_user(KIOCB_KEY, &user_iocb->aio_key)) goto out_put_req;
    req->ki_user_iocb = user_iocb;
    req->ki_user_data = iocb->aio_data;
    ret = aio_run_iocb(req, iocb->aio_lio_opcode, reinterpret_cast<char*>(static_cast<unsigned long>(iocb->aio_buf)),
                       static_cast<size_t>(iocb->aio_nbytes));
    if (!ret) return 0;
out_put_req:
    put_reqs_available(ctx, 1);
    kiocb_free(req);
    put_ioctx_reqs(ctx);
    return ret;
}

// Copies what the ring holds (at most nr events) to the user; the number
// copied or EFAULT.
long aio_read_events_ring(kioctx* ctx, aio_completion* event, long nr) {
    long ret = 0;
    mutex_lock(&ctx->ring_lock);
    aio_ring* ring = ring_header(ctx);
    unsigned head = read_once(ring->head);
    unsigned tail = read_once(ring->tail);
    smp_rmb();
    if (head == tail) goto out;
    // The user may have written anything into head.
    head %= ctx->nr_events;
    tail %= ctx->nr_events;
    while (ret < nr && head != tail) {
        long avail = (head <= tail ? tail : ctx->nr_events) - head;
        if (avail > nr - ret) avail = nr - ret;
        long to_page_end = AIO_EVENTS_PER_PAGE - ((head + AIO_EVENTS_OFFSET) % AIO_EVENTS_PER_PAGE);
        if (avail > to_page_end) avail = to_page_end;
        unsigned pos = head + AIO_EVENTS_OFFSET;
        auto* ev = static_cast<aio_completion*>(page_address(ctx->ring_pages[pos / AIO_EVENTS_PER_PAGE]));
        if (copy_to_user(event + ret, ev + pos % AIO_EVENTS_PER_PAGE, sizeof(aio_completion) * avail)) {
            ret = -EFAULT;
            goto out;
        }
        ret += avail;
        head = (head + avail) % ctx->nr_events;
    }
    ring->head = head;
    flush_dcache_page(ctx->ring_pages[0]);
out:
    mutex_unlock(&ctx->ring_lock);
    return ret;
}

// One attempt; true when the caller may stop (enough read, an error, or
// the context died). *got accumulates the events read (or the error).
bool aio_read_events(kioctx* ctx, long min_nr, long nr, aio_completion* event, long* got) {
    long ret = aio_read_events_ring(ctx, event + *got, nr - *got);
    if (ret > 0) *got += ret;
    if (atomic_read(&ctx->dead)) ret = -EINVAL;
    if (!*got) *got = ret;
    return ret < 0 || *got >= min_nr;
}

bool ring_has_events(kioctx* ctx) {
    return atomic_read(&ctx->dead) || read_once(ring_header(ctx)->head) != read_once(ctx->tail);
}

long read_events(kioctx* ctx, long min_nr, long nr, aio_completion* event, timespec* timeout) {
    ktime_t until = KTIME_MAX;
    if (timeout) {
        timespec ts;
        if (copy_from_user(&ts, timeout, sizeof(ts))) return -EFAULT;
        until = timespec_to_ktime(ts);
    }
    long got = 0;
    if (!until) {
        aio_read_events(ctx, min_nr, nr, event, &got);
    } else {
        ktime_t expires = until == KTIME_MAX ? KTIME_MAX : ktime_add_safe(ktime_get(), until);
        bool timed_out = false;
        for (;;) {
            if (aio_read_events(ctx, min_nr, nr, event, &got) || timed_out || signal_pending(current)) break;
            DEFINE_WAIT(w);
            prepare_to_wait(&ctx->wait, &w, TASK_INTERRUPTIBLE);
            if (!ring_has_events(ctx) && !signal_pending(current)) {
                if (expires == KTIME_MAX)
                    schedule();
                else if (!schedule_hrtimeout(&expires, MODE_ABSOLUTE))
                    timed_out = true;
            }
            finish_wait(&ctx->wait, &w);
        }
    }
    if (!got && signal_pending(current)) got = -EINTR;
    return got;
}

int aio_setup() {
    spin_lock_init(&aio_nr_lock);
    kiocb_cachep = kmem_cache_create("kiocb", sizeof(aio_kiocb), alignof(aio_kiocb), SLAB_PANIC, nullptr);
    kioctx_cachep =
        kmem_cache_create("kioctx", sizeof(kioctx), alignof(kioctx), SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
    return 0;
}

}  // namespace

device_initcall(aio_setup);

bool is_aio_kiocb(const kiocb* req) { return req->ki_flags & IOCB_AIO; }

void kiocb_set_cancel_fn(kiocb* k, kiocb_cancel_fn cancel) {
    auto* req = container_of(k, aio_kiocb, common);
    kioctx* ctx = req->ki_ctx;
    unsigned long flags;
    spin_lock_irqsave(&ctx->ctx_lock, flags);
    if (list_empty(&req->ki_list)) list_add(&req->ki_list, &ctx->active_reqs);
    req->ki_cancel = cancel;
    spin_unlock_irqrestore(&ctx->ctx_lock, flags);
}
EXPORT_SYMBOL(kiocb_set_cancel_fn);

namespace {
// Orders a synchronous completion against its waiter: once the waiter sees
// the mark it may return and take the request off its stack, so the
// completer must be done with the request before the waiter can look.
constinit spinlock sync_kiocb_lock = SPINLOCK_UNLOCKED;  // guards: ki_waiter, ki_result, ki_done
}  // namespace

long wait_on_sync_kiocb(kiocb* k) {
    unsigned long flags;
    spin_lock_irqsave(&sync_kiocb_lock, flags);
    k->ki_waiter = current;
    spin_unlock_irqrestore(&sync_kiocb_lock, flags);
    for (;;) {
        set_current_state(TASK_UNINTERRUPTIBLE);
        spin_lock_irqsave(&sync_kiocb_lock, flags);
        bool done = k->ki_done;
        spin_unlock_irqrestore(&sync_kiocb_lock, flags);
        if (done) break;
        ignore_result(io_schedule_timeout(MAX_SCHEDULE_TIMEOUT));
    }
    __set_current_state(TASK_RUNNING);
    return k->ki_result;
}
EXPORT_SYMBOL(wait_on_sync_kiocb);

void aio_complete(kiocb* k, long res, long res2) {
    if (!is_aio_kiocb(k)) {
        unsigned long flags;
        spin_lock_irqsave(&sync_kiocb_lock, flags);
        k->ki_result = res;
        k->ki_done = true;
        if (k->ki_waiter) wake_up_process(k->ki_waiter);
        spin_unlock_irqrestore(&sync_kiocb_lock, flags);
        return;
    }
    auto* req = container_of(k, aio_kiocb, common);
    kioctx* ctx = req->ki_ctx;
    unsigned long flags;
    if (!list_empty(&req->ki_list)) {
        spin_lock_irqsave(&ctx->ctx_lock, flags);
        list_del_init(&req->ki_list);
        spin_unlock_irqrestore(&ctx->ctx_lock, flags);
    }
    spin_lock_irqsave(&ctx->completion_lock, flags);
    unsigned tail = ctx->tail;
    unsigned pos = tail + AIO_EVENTS_OFFSET;
    if (++tail >= ctx->nr_events) tail = 0;
    page* ev_page = ctx->ring_pages[pos / AIO_EVENTS_PER_PAGE];
    aio_completion* ev = static_cast<aio_completion*>(page_address(ev_page)) + pos % AIO_EVENTS_PER_PAGE;
    ev->obj = reinterpret_cast<unsigned long>(req->ki_user_iocb);
    ev->data = req->ki_user_data;
    ev->res = res;
    ev->res2 = res2;
    flush_dcache_page(ev_page);
    smp_wmb();  // the event is in place before the tail says so
    ctx->tail = tail;
    aio_ring* ring = ring_header(ctx);
    unsigned head = ring->head;
    ring->tail = tail;
    flush_dcache_page(ctx->ring_pages[0]);
    ctx->completed_events++;
    if (ctx->completed_events > 1) refill_reqs_available(ctx, head, tail);
    spin_unlock_irqrestore(&ctx->completion_lock, flags);
    if (req->ki_eventfd) ignore_result(eventfd_signal(req->ki_eventfd, 1));
    kiocb_free(req);
    smp_mb();
    if (waitqueue_active(&ctx->wait)) wake_up(&ctx->wait);
    put_ioctx_reqs(ctx);
}
EXPORT_SYMBOL(aio_complete);

void exit_aio(mm_struct* mm) {
    aio_context_table* table = mm->ioctx_table;
    if (!table) return;
    for (unsigned i = 0; i < table->nr; i++) {
        kioctx* ctx = table->table[i];
        if (!ctx) continue;
        // The mapping goes with the space itself.
        ctx->mmap_size = 0;
        completion done;
        init_completion(&done);
        if (!kill_ioctx(mm, ctx, &done)) wait_for_completion(&done);
    }
    RCU_INIT_POINTER(mm->ioctx_table, nullptr);
    kfree(table);
}
EXPORT_SYMBOL(exit_aio);

extern "C" long sys_io_setup(unsigned nr_events, unsigned long* ctxp) {
    unsigned long ctx;
    if (get_user(ctx, ctxp)) return -EFAULT;
    if (ctx || !nr_events) return -EINVAL;
    kioctx* ioctx = ioctx_alloc(nr_events);
    if (IS_ERR(ioctx)) return PTR_ERR(ioctx);
    long ret = 0;
    if (put_user(ioctx->user_id, ctxp)) {
        ignore_result(kill_ioctx(current->mm, ioctx, nullptr));
        ret = -EFAULT;
    }
    put_ioctx(ioctx);
    return ret;
}

extern "C" long sys_io_destroy(unsigned long ctx_id) {
    kioctx* ctx = lookup_ioctx(ctx_id);
    if (!ctx) return -EINVAL;
    completion done;
    init_completion(&done);
    int ret = kill_ioctx(current->mm, ctx, &done);
    put_ioctx(ctx);
    // Every request in flight completes (into the dead ring) first.
    if (!ret) wait_for_completion(&done);
    return ret;
}

extern "C" long sys_io_submit(unsigned long ctx_id, long nr, aio_request** iocbpp) {
    if (nr < 0) return -EINVAL;
    if (nr > AIO_MAX_SUBMIT) nr = AIO_MAX_SUBMIT;
    if (!access_ok(iocbpp, nr * sizeof(*iocbpp))) return -EFAULT;
    kioctx* ctx = lookup_ioctx(ctx_id);
    if (!ctx) return -EINVAL;
    long i = 0, ret = 0;
    // Requests of one call reach the devices together.
    blk_plug plug;
    blk_start_plug(&plug);
    for (; i < nr; i++) {
        aio_request* user_iocb;
        aio_request tmp;
        if (get_user(user_iocb, iocbpp + i) || copy_from_user(&tmp, user_iocb, sizeof(tmp))) {
            ret = -EFAULT;
            break;
        }
        ret = io_submit_one(ctx, user_iocb, &tmp);
        if (ret) break;
    }
    blk_finish_plug(&plug);
    put_ioctx(ctx);
    return i ? i : ret;
}

extern "C" long sys_io_cancel(unsigned long ctx_id, aio_request* iocb, aio_completion*) {
    u32 key;
    if (get_user(key, &iocb->aio_key)) return -EFAULT;
    if (key != KIOCB_KEY) return -EINVAL;
    kioctx* ctx = lookup_ioctx(ctx_id);
    if (!ctx) return -EINVAL;
    long ret = -EINVAL;
    spin_lock_irq(&ctx->ctx_lock);
    aio_kiocb* req;
    list_for_each_entry(req, &ctx->active_reqs, ki_list) {
        if (req->ki_user_iocb == iocb) {
            ret = kiocb_cancel(req);
            break;
        }
    }
    spin_unlock_irq(&ctx->ctx_lock);
    // The event itself arrives through the ring.
    if (!ret) ret = -EINPROGRESS;
    put_ioctx(ctx);
    return ret;
}

extern "C" long sys_io_getevents(unsigned long ctx_id, long min_nr, long nr, aio_completion* events, timespec* timeout) {
    kioctx* ctx = lookup_ioctx(ctx_id);
    if (!ctx) return -EINVAL;
    long ret = -EINVAL;
    if (min_nr >= 0 && min_nr <= nr) ret = read_events(ctx, min_nr, nr, events, timeout);
    put_ioctx(ctx);
    return ret;
}
