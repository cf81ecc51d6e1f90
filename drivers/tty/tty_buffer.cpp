// Flip buffers: received characters wait in their port's queue of chunks
// until the flush work hands them to the line discipline, as much as it can
// take. The driver fills the tail without locks or sleeping; the flush reads
// from the head under the queue's mutex.
#include <asm/barrier.h>
#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/gfp.h>
#include <ulvek/kernel.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/tty.h>

#include "tty_internal.h"

namespace {

// Chunks of this size are recycled through the free list.
constexpr int MIN_TTYB_SIZE = 256;

void tty_buffer_reset(tty_buffer* b, int size) {
    b->used = 0;
    b->size = size;
    b->next = nullptr;
    b->commit = 0;
    b->read = 0;
    b->flags = 0;
}

// A chunk for size characters with their flags, or none when the queue is
// over its limit or memory is short. Never sleeps.
tty_buffer* tty_buffer_alloc(tty_port* port, size_t size) {
    flip_queue* buf = &port->buf;
    // A request for nothing still gets the smallest chunk: a chunk of size 0
    // would look like the sentinel and never be freed.
    int rounded = static_cast<int>(max<size_t>((size + MIN_TTYB_SIZE - 1) & ~size_t(MIN_TTYB_SIZE - 1), MIN_TTYB_SIZE));
    tty_buffer* p = nullptr;
    if (rounded == MIN_TTYB_SIZE) {
        lockless_list_node* free = llist_del_first(&buf->free);
        if (free) p = container_of(free, tty_buffer, free);
    }
    if (!p) {
        if (atomic_read(&buf->mem_used) > buf->mem_limit) return nullptr;
        p = static_cast<tty_buffer*>(kmalloc(sizeof(tty_buffer) + 2 * rounded, GFP_ATOMIC | __GFP_NOWARN));
        if (!p) return nullptr;
    }
    tty_buffer_reset(p, rounded);
    atomic_add(rounded, &buf->mem_used);
    return p;
}

void tty_buffer_free(tty_port* port, tty_buffer* b) {
    flip_queue* buf = &port->buf;
    WARN_ON(atomic_sub_return(b->size, &buf->mem_used) < 0);
    if (b->size > MIN_TTYB_SIZE)
        kfree(b);
    else if (b->size > 0)
        llist_add(&b->free, &buf->free);
}

// Room for size characters at the tail; flags is TTYB_NORMAL when none of
// them carries a flag. A new chunk commits the old one before it is linked.
int __tty_buffer_request_room(tty_port* port, size_t size, int flags) {
    flip_queue* buf = &port->buf;
    tty_buffer* b = buf->tail;
    int left = (b->flags & TTYB_NORMAL) ? 2 * b->size - b->used : b->size - b->used;
    bool change = (b->flags & TTYB_NORMAL) && !(flags & TTYB_NORMAL);
    if (!change && left >= static_cast<int>(size)) return static_cast<int>(size);
    tty_buffer* n = tty_buffer_alloc(port, size);
    if (!n) return change ? 0 : left;
    n->flags = flags;
    buf->tail = n;
    write_once(b->commit, b->used);
    // A flush that sees the new chunk also sees the old one's final commit.
    smp_wmb();
    write_once(b->next, n);
    return static_cast<int>(size);
}

int tty_ldisc_receive(tty_struct* tty, tty_ldisc* ld, tty_buffer* head, int count) {
    const u8* p = head->char_ptr(head->read);
    const char* f = (head->flags & TTYB_NORMAL) ? nullptr : head->flag_ptr(head->read);
    if (ld->ops->receive_buf2) return ld->ops->receive_buf2(tty, p, f, count);
    count = min(count, static_cast<int>(tty->receive_space));
    if (count && ld->ops->receive_buf) ld->ops->receive_buf(tty, p, f, count);
    return count;
}

// The flush item's work: committed characters go to the line discipline in
// order until it takes no more, the queue is empty, or an exclusive user
// asks for the queue.
void flush_to_ldisc(work_item* work) {
    tty_port* port = container_of(work, tty_port, buf.work);
    flip_queue* buf = &port->buf;
    tty_struct* tty = read_once(port->itty);
    if (!tty) return;
    // A halted discipline queues the flush again when it restarts.
    tty_ldisc* ld = tty_ldisc_ref(tty);
    if (!ld) return;
    {
        mutex_guard guard(&buf->lock);
        for (;;) {
            if (atomic_read(&buf->priority)) break;
            tty_buffer* head = buf->head;
            tty_buffer* next = read_once(head->next);
            // Pairs with the barrier before a chunk is linked.
            smp_rmb();
            int count = read_once(head->commit) - head->read;
            if (!count) {
                if (!next) break;
                buf->head = next;
                tty_buffer_free(port, head);
                continue;
            }
            int taken = tty_ldisc_receive(tty, ld, head, count);
            if (taken <= 0) break;
            head->read += taken;
        }
    }
    tty_ldisc_deref(ld);
}

template <typename FillFlags>
int insert_flip(tty_port* port, const u8* chars, size_t size, int kind, FillFlags fill_flags) {
    size_t copied = 0;
    while (copied < size) {
        size_t goal = min<size_t>(size - copied, TTY_BUFFER_PAGE);
        int space = __tty_buffer_request_room(port, goal, kind);
        if (space <= 0) break;
        tty_buffer* tb = port->buf.tail;
        memcpy(tb->char_ptr(tb->used), chars + copied, static_cast<size_t>(space));
        if (!(tb->flags & TTYB_NORMAL)) fill_flags(tb->flag_ptr(tb->used), copied, space);
        tb->used += space;
        copied += static_cast<size_t>(space);
    }
    return static_cast<int>(copied);
}

}  // namespace

void tty_buffer_init(tty_port* port) {
    flip_queue* buf = &port->buf;
    mutex_init(&buf->lock);
    tty_buffer_reset(&buf->sentinel, 0);
    buf->head = buf->tail = &buf->sentinel;
    init_llist_head(&buf->free);
    atomic_set(&buf->mem_used, 0);
    atomic_set(&buf->priority, 0);
    INIT_WORK(&buf->work, flush_to_ldisc);
    buf->mem_limit = TTYB_DEFAULT_MEM_LIMIT;
}

void tty_buffer_free_all(tty_port* port) {
    flip_queue* buf = &port->buf;
    while (tty_buffer* p = buf->head) {
        buf->head = p->next;
        if (p != &buf->sentinel) kfree(p);
    }
    lockless_list_node* free = llist_del_all(&buf->free);
    while (free) {
        lockless_list_node* next = free->next;
        kfree(container_of(free, tty_buffer, free));
        free = next;
    }
    tty_buffer_reset(&buf->sentinel, 0);
    buf->head = buf->tail = &buf->sentinel;
    atomic_set(&buf->mem_used, 0);
}

int tty_buffer_request_room(tty_port* port, size_t size) { return __tty_buffer_request_room(port, size, 0); }
EXPORT_SYMBOL(tty_buffer_request_room);

int tty_insert_flip_string_fixed_flag(tty_port* port, const u8* chars, char flag, size_t size) {
    return insert_flip(port, chars, size, flag == TTY_NORMAL ? TTYB_NORMAL : 0,
                       [flag](char* f, size_t, int n) { memset(f, flag, static_cast<size_t>(n)); });
}
EXPORT_SYMBOL(tty_insert_flip_string_fixed_flag);

int tty_insert_flip_string_flags(tty_port* port, const u8* chars, const char* flags, size_t size) {
    return insert_flip(port, chars, size, 0,
                       [flags](char* f, size_t at, int n) { memcpy(f, flags + at, static_cast<size_t>(n)); });
}
EXPORT_SYMBOL(tty_insert_flip_string_flags);

int tty_prepare_flip_string(tty_port* port, u8** chars, size_t size) {
    int space = __tty_buffer_request_room(port, size, TTYB_NORMAL);
    if (space > 0) {
        tty_buffer* tb = port->buf.tail;
        *chars = tb->char_ptr(tb->used);
        if (!(tb->flags & TTYB_NORMAL)) memset(tb->flag_ptr(tb->used), TTY_NORMAL, static_cast<size_t>(space));
        tb->used += space;
    }
    return space;
}
EXPORT_SYMBOL(tty_prepare_flip_string);

unsigned tty_buffer_space_avail(tty_port* port) {
    int space = port->buf.mem_limit - atomic_read(&port->buf.mem_used);
    return space > 0 ? static_cast<unsigned>(space) : 0;
}
EXPORT_SYMBOL(tty_buffer_space_avail);

int tty_buffer_set_limit(tty_port* port, int limit) {
    if (limit < MIN_TTYB_SIZE) return -EINVAL;
    port->buf.mem_limit = limit;
    return 0;
}
EXPORT_SYMBOL(tty_buffer_set_limit);

// Queues share no lock class with each other in this image.
void tty_buffer_set_lock_subclass(tty_port*) {}

void tty_flip_buffer_push(tty_port* port) {
    tty_buffer* tail = port->buf.tail;
    write_once(tail->commit, tail->used);
    schedule_work(&port->buf.work);
}
EXPORT_SYMBOL(tty_flip_buffer_push);

void tty_schedule_flip(tty_port* port) { tty_flip_buffer_push(port); }
EXPORT_SYMBOL(tty_schedule_flip);

void tty_buffer_restart_work(tty_port* port) { schedule_work(&port->buf.work); }
void tty_buffer_cancel_work(tty_port* port) { cancel_work_sync(&port->buf.work); }

void tty_buffer_lock_exclusive(tty_port* port) {
    flip_queue* buf = &port->buf;
    atomic_inc(&buf->priority);
    mutex_lock(&buf->lock);
}
EXPORT_SYMBOL(tty_buffer_lock_exclusive);

void tty_buffer_unlock_exclusive(tty_port* port) {
    flip_queue* buf = &port->buf;
    bool restart = read_once(buf->head->commit) != buf->head->read;
    atomic_dec(&buf->priority);
    mutex_unlock(&buf->lock);
    if (restart) queue_work(system_unbound_wq, &buf->work);
}
EXPORT_SYMBOL(tty_buffer_unlock_exclusive);

void tty_flush_to_ldisc(tty_struct* tty) {
    if (tty->port) flush_work(&tty->port->buf.work);
}
EXPORT_SYMBOL(tty_flush_to_ldisc);

// Discards input up to the last push; what the driver wrote after it stays.
void tty_buffer_flush(tty_struct* tty, tty_ldisc* ld) {
    tty_port* port = tty->port;
    if (!port) {
        if (ld && ld->ops->flush_buffer) ld->ops->flush_buffer(tty);
        return;
    }
    flip_queue* buf = &port->buf;
    atomic_inc(&buf->priority);
    mutex_lock(&buf->lock);
    while (tty_buffer* next = read_once(buf->head->next)) {
        tty_buffer_free(port, buf->head);
        buf->head = next;
    }
    buf->head->read = read_once(buf->head->commit);
    if (ld && ld->ops->flush_buffer) ld->ops->flush_buffer(tty);
    atomic_dec(&buf->priority);
    mutex_unlock(&buf->lock);
}
EXPORT_SYMBOL(tty_buffer_flush);
