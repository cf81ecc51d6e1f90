// eventfd: reads take the counter (or one in semaphore mode) and block at
// zero; writes add to it and block before it would reach all ones.
#include <asm/uaccess.h>
#include <ulvek/anon_inodes.h>
#include <ulvek/bug.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/eventfd.h>
#include <ulvek/fdtable.h>
#include <ulvek/fs.h>
#include <ulvek/kref.h>
#include <ulvek/poll.h>
#include <ulvek/sched.h>
#include <ulvek/seq_file.h>
#include <ulvek/slab.h>
#include <ulvek/wait.h>
#include <ulvek/export.h>

// Keeps a 64-bit counter behind a file descriptor, which user space reads, writes and polls and
// kernel code raises through eventfd_signal. Readers waiting for a nonzero count and writers
// waiting for room sleep on the same queue, so each sleeper rechecks its own condition after
// waking. The queue's lock also covers the counter, so a change and its wake-up form one step. The
// context is reference counted and can outlive its file while a kernel user still holds it.
struct eventfd_ctx {
    kref refs;            // the file's and one per kernel user
    waitqueue_head wqh;   // its lock guards: count
    u64 count;
    unsigned int flags;
};

namespace {

constexpr u64 ULLONG_MAX_ = ~0ULL;
constexpr int EFD_FLAGS_SET = EFD_SEMAPHORE | EFD_NONBLOCK | EFD_CLOEXEC;

// The poll bits travel as the wake-up key, which lets a callback such as epoll's skip events its
// item did not ask for.
void* poll_key(unsigned bits) { return reinterpret_cast<void*>(static_cast<unsigned long>(bits)); }

void eventfd_free(kref* k) { kfree(container_of(k, eventfd_ctx, refs)); }

// What a read takes: one in semaphore mode, else all; nothing at zero.
u64 take_value(eventfd_ctx* ctx) {
    // The caller holds wqh.lock. From a count of 5, semaphore mode takes 1 and leaves 4; otherwise
    // all 5 go and 0 is left.
    u64 v = (ctx->flags & EFD_SEMAPHORE) ? (ctx->count ? 1 : 0) : ctx->count;
    ctx->count -= v;
    return v;
}

int eventfd_release(inode*, file* f) {
    auto* ctx = static_cast<eventfd_ctx*>(f->private_data);
    // Has to come before the put, which may free the context and the queue in it.
    __wake_up(&ctx->wqh, TASK_NORMAL, 0, poll_key(POLLHUP));
    eventfd_ctx_put(ctx);
    return 0;
}

unsigned int eventfd_poll(file* f, poll_wait_table* wait) {
    auto* ctx = static_cast<eventfd_ctx*>(f->private_data);
    // Queued before the count is read: a change after the read then still wakes the poller.
    poll_wait(f, &ctx->wqh, wait);
    // A 64-bit load is two words here: read it whole under the lock.
    unsigned long flags;
    spin_lock_irqsave(&ctx->wqh.lock, flags);
    u64 count = ctx->count;
    spin_unlock_irqrestore(&ctx->wqh.lock, flags);
    if (count == 0) return POLLOUT;
    // Writes stop one short of all ones, so only a saturating eventfd_signal gets here.
    if (count == ULLONG_MAX_) return POLLIN | POLLERR;
    // Even a write of 1 would block at this count, hence no POLLOUT.
    if (count == ULLONG_MAX_ - 1) return POLLIN;
    return POLLIN | POLLOUT;
}

ssize_t eventfd_read(file* f, char* buf, size_t count, loff_t*) {
    auto* ctx = static_cast<eventfd_ctx*>(f->private_data);
    if (count < sizeof(u64)) return -EINVAL;
    u64 v;
    ssize_t res = eventfd_ctx_read(ctx, f->f_flags & O_NONBLOCK, &v);
    if (res < 0) return res;
    return copy_to_user(buf, &v, sizeof(v)) ? -EFAULT : static_cast<ssize_t>(sizeof(v));
}

ssize_t eventfd_write(file* f, const char* buf, size_t count, loff_t*) {
    auto* ctx = static_cast<eventfd_ctx*>(f->private_data);
    if (count < sizeof(u64)) return -EINVAL;
    u64 v;
    if (copy_from_user(&v, buf, sizeof(v))) return -EFAULT;
    // Could never fit: the room test below fails for it even at a count of zero.
    if (v == ULLONG_MAX_) return -EINVAL;
    spin_lock_irq(&ctx->wqh.lock);
    ssize_t res = -EAGAIN;
    // Subtracting avoids overflow, and the strict comparison keeps the sum below all ones. With 3
    // left to all ones, adding 2 passes and adding 3 waits.
    if (ULLONG_MAX_ - ctx->count > v) {
        res = sizeof(v);
    } else if (!(f->f_flags & O_NONBLOCK)) {
        DEFINE_WAIT_FUNC(wait, default_wake_function);
        __add_wait_queue(&ctx->wqh, &wait);
        for (res = 0;;) {
            // Set before the lock is dropped, so a wake-up between the unlock and schedule() makes
            // the task runnable again instead of being lost.
            set_current_state(TASK_INTERRUPTIBLE);
            if (ULLONG_MAX_ - ctx->count > v) {
                res = sizeof(v);
                break;
            }
            if (signal_pending(current)) {
                res = -ERESTARTSYS;
                break;
            }
            spin_unlock_irq(&ctx->wqh.lock);
            schedule();
            spin_lock_irq(&ctx->wqh.lock);
        }
        __remove_wait_queue(&ctx->wqh, &wait);
        __set_current_state(TASK_RUNNING);
    }
    if (res > 0) {
        ctx->count += v;
        // The lock is already held, so the locked variant is needed here.
        if (waitqueue_active(&ctx->wqh)) __wake_up_locked_key(&ctx->wqh, TASK_NORMAL, poll_key(POLLIN));
    }
    spin_unlock_irq(&ctx->wqh.lock);
    return res;
}

void eventfd_show_fdinfo(seq_file* m, file* f) {
    auto* ctx = static_cast<eventfd_ctx*>(f->private_data);
    spin_lock_irq(&ctx->wqh.lock);
    seq_printf(m, "eventfd-count: %16llx\n", static_cast<unsigned long long>(ctx->count));
    spin_unlock_irq(&ctx->wqh.lock);
}

const file_operations eventfd_fops = {
    .llseek = noop_llseek,
    .read = eventfd_read,
    .write = eventfd_write,
    .poll = eventfd_poll,
    .release = eventfd_release,
    .show_fdinfo = eventfd_show_fdinfo,
};

eventfd_ctx* alloc_ctx(unsigned int count, int flags) {
    auto* ctx = static_cast<eventfd_ctx*>(kmalloc(sizeof(eventfd_ctx), GFP_KERNEL));
    if (!ctx) return nullptr;
    // This first reference belongs to the file; eventfd_release drops it.
    kref_init(&ctx->refs);
    init_waitqueue_head(&ctx->wqh);
    ctx->count = count;
    ctx->flags = flags;
    return ctx;
}

}  // namespace

// Never sleeps for room: it clamps instead, and a result below n tells the caller so. With 2 left
// to all ones, n = 5 adds and returns 2, and poll then reports POLLERR.
u64 eventfd_signal(eventfd_ctx* ctx, u64 n) {
    unsigned long flags;
    spin_lock_irqsave(&ctx->wqh.lock, flags);
    if (ULLONG_MAX_ - ctx->count < n) n = ULLONG_MAX_ - ctx->count;
    ctx->count += n;
    if (waitqueue_active(&ctx->wqh)) __wake_up_locked_key(&ctx->wqh, TASK_NORMAL, poll_key(POLLIN));
    spin_unlock_irqrestore(&ctx->wqh.lock, flags);
    return n;
}
EXPORT_SYMBOL(eventfd_signal);

eventfd_ctx* eventfd_ctx_get(eventfd_ctx* ctx) {
    // The reference is taken inside the warning's condition, so this line does more than check.
    WARN_ONCE(!kref_get_unless_zero(&ctx->refs), "eventfd context taken at a zero count");
    return ctx;
}
EXPORT_SYMBOL(eventfd_ctx_get);

void eventfd_ctx_put(eventfd_ctx* ctx) { kref_put(&ctx->refs, eventfd_free); }
EXPORT_SYMBOL(eventfd_ctx_put);

eventfd_ctx* eventfd_ctx_fileget(file* f) {
    // The operations table is what proves that private_data is an eventfd_ctx.
    if (f->f_op != &eventfd_fops) return static_cast<eventfd_ctx*>(ERR_PTR(-EINVAL));
    return eventfd_ctx_get(static_cast<eventfd_ctx*>(f->private_data));
}
EXPORT_SYMBOL(eventfd_ctx_fileget);

// On success the caller owns a file reference and must fput it.
file* eventfd_fget(int fdn) {
    file* f = fget(fdn);
    if (!f) return static_cast<file*>(ERR_PTR(-EBADF));
    if (f->f_op != &eventfd_fops) {
        fput(f);
        return static_cast<file*>(ERR_PTR(-EINVAL));
    }
    return f;
}
EXPORT_SYMBOL(eventfd_fget);

eventfd_ctx* eventfd_ctx_fdget(int fdn) {
    fd f = fdget(fdn);
    if (!f.f) return static_cast<eventfd_ctx*>(ERR_PTR(-EBADF));
    eventfd_ctx* ctx = eventfd_ctx_fileget(f.f);
    // The context carries its own reference by now, so the file's can go.
    fdput(f);
    return ctx;
}
EXPORT_SYMBOL(eventfd_ctx_fdget);

// Returns 0 with the value taken in *cnt; otherwise *cnt is 0 and the result is -EAGAIN (empty,
// no_wait set) or -ERESTARTSYS (signal).
ssize_t eventfd_ctx_read(eventfd_ctx* ctx, int no_wait, u64* cnt) {
    spin_lock_irq(&ctx->wqh.lock);
    *cnt = 0;
    ssize_t res = -EAGAIN;
    if (ctx->count > 0) {
        res = 0;
    } else if (!no_wait) {
        DEFINE_WAIT_FUNC(wait, default_wake_function);
        __add_wait_queue(&ctx->wqh, &wait);
        for (;;) {
            set_current_state(TASK_INTERRUPTIBLE);
            if (ctx->count > 0) {
                res = 0;
                break;
            }
            if (signal_pending(current)) {
                res = -ERESTARTSYS;
                break;
            }
            spin_unlock_irq(&ctx->wqh.lock);
            schedule();
            spin_lock_irq(&ctx->wqh.lock);
        }
        __remove_wait_queue(&ctx->wqh, &wait);
        __set_current_state(TASK_RUNNING);
    }
    if (res == 0) {
        *cnt = take_value(ctx);
        if (waitqueue_active(&ctx->wqh)) __wake_up_locked_key(&ctx->wqh, TASK_NORMAL, poll_key(POLLOUT));
    }
    spin_unlock_irq(&ctx->wqh.lock);
    return res;
}
EXPORT_SYMBOL(eventfd_ctx_read);

// Takes the value and unhooks the entry under one lock hold, so no signal can slip in between. The
// entry is removed even when the result is -EAGAIN for a zero count.
int eventfd_ctx_remove_wait_queue(eventfd_ctx* ctx, waitqueue_entry* wait, u64* cnt) {
    unsigned long flags;
    spin_lock_irqsave(&ctx->wqh.lock, flags);
    *cnt = take_value(ctx);
    __remove_wait_queue(&ctx->wqh, wait);
    if (*cnt != 0 && waitqueue_active(&ctx->wqh)) __wake_up_locked_key(&ctx->wqh, TASK_NORMAL, poll_key(POLLOUT));
    spin_unlock_irqrestore(&ctx->wqh.lock, flags);
    return *cnt != 0 ? 0 : -EAGAIN;
}
EXPORT_SYMBOL(eventfd_ctx_remove_wait_queue);

file* eventfd_file_create(unsigned int count, int flags) {
    if (flags & ~EFD_FLAGS_SET) return static_cast<file*>(ERR_PTR(-EINVAL));
    eventfd_ctx* ctx = alloc_ctx(count, flags);
    if (!ctx) return static_cast<file*>(ERR_PTR(-ENOMEM));
    // Relies on the EFD_ and O_ names sharing bits; EFD_SEMAPHORE is masked out and stays in
    // ctx->flags alone.
    file* f = anon_inode_getfile("[eventfd]", &eventfd_fops, ctx, O_RDWR | (flags & (O_NONBLOCK | O_CLOEXEC)));
    // No file exists to release the context and nobody else has seen it, so it is freed directly.
    if (IS_ERR(f)) kfree(ctx);
    return f;
}

extern "C" long sys_eventfd2(unsigned int count, int flags) {
    if (flags & ~EFD_FLAGS_SET) return -EINVAL;
    int fdn = get_unused_fd_flags(flags & EFD_CLOEXEC);
    if (fdn < 0) return fdn;
    file* f = eventfd_file_create(count, flags);
    if (IS_ERR(f)) {
        put_unused_fd(fdn);
        return PTR_ERR(f);
    }
    // Comes last: once installed, other threads can use the descriptor, and it can no longer be
    // quietly taken back.
    fd_install(fdn, f);
    return fdn;
}

extern "C" long sys_eventfd(unsigned int count) { return sys_eventfd2(count, 0); }
