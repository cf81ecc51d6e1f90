// Sequencer clients: the client table, the device file /dev/snd/seq, the
// delivery of events to ports and subscribers, and kernel clients.
#include <asm/uaccess.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/fcntl.h>
#include <ulvek/fs.h>
#include <ulvek/kernel.h>
#include <ulvek/kmod.h>
#include <ulvek/moduleparam.h>
#include <ulvek/poll.h>
#include <ulvek/preempt.h>
#include <ulvek/printk.h>
#include <ulvek/seq_device.h>
#include <ulvek/seq_file.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "seq.h"

// Keeps the table of sequencer clients and moves events between them. Opening the device or a
// driver's call makes a client; events from write or the kernel enqueue calls pass through
// snd_seq_client_enqueue_event, which delivers direct ones at once and copies queued ones into a
// cell, delivered later by snd_seq_dispatch_event. Delivery resolves client and port by number,
// holds both by their use counts, and ends in a user client's FIFO, emptied by read, or in a
// kernel port's callback. clients_lock guards the table, register_mutex the making and freeing of
// clients; freeing first hides the client, then waits for its users.
seq_client_usage client_usage;

namespace {

constinit snd_seq_client* clienttab[SEQ_MAX_CLIENTS];
// Nonzero while a number is being torn down: the client is no longer found, yet the number can't
// be given out again until its queues and pool are gone.
constinit u8 clienttablock[SEQ_MAX_CLIENTS];
DEFINE_SPINLOCK(clients_lock);
DEFINE_MUTEX(register_mutex);

constexpr int USER_POOL = 500, USER_FIFO = 200;

// A negative number takes the first free one from 128 to 191; a fixed number must be free. Null
// means no memory or no number. The client becomes visible in the table with type still
// SEQ_NO_CLIENT, which the callers change under register_mutex.
snd_seq_client* seq_create_client1(int number, int pool_size) {
    auto* c = static_cast<snd_seq_client*>(kzalloc(sizeof(snd_seq_client), GFP_KERNEL));
    if (!c) return nullptr;
    c->pool = snd_seq_pool_new(pool_size);
    if (!c->pool) {
        kfree(c);
        return nullptr;
    }
    INIT_LIST_HEAD(&c->ports_list_head);
    rwlock_init(&c->ports_lock);
    mutex_init(&c->ports_mutex);
    mutex_init(&c->pool_mutex);
    // Zeroed memory would read as client 0, so -1 marks that no slot was won.
    c->number = -1;
    unsigned long flags;
    spin_lock_irqsave(&clients_lock, flags);
    if (number < 0) {
        for (int i = SEQ_DYNAMIC_CLIENTS_BEGIN; i < SEQ_MAX_CLIENTS; i++)
            if (!clienttab[i] && !clienttablock[i]) {
                number = i;
                break;
            }
    }
    if (number >= 0 && number < SEQ_MAX_CLIENTS && !clienttab[number] && !clienttablock[number]) {
        clienttab[number] = c;
        c->number = number;
    }
    spin_unlock_irqrestore(&clients_lock, flags);
    if (c->number < 0) {
        snd_seq_pool_delete(&c->pool);
        kfree(c);
        return nullptr;
    }
    return c;
}

// Leaves the memory and the FIFO to the caller, which must hold register_mutex.
void seq_free_client1(snd_seq_client* c) {
    snd_seq_delete_all_ports(c);
    snd_seq_queue_client_leave(c->number);
    unsigned long flags;
    spin_lock_irqsave(&clients_lock, flags);
    // Both change under one lock, so a lookup finds either the client or the mark and never tries
    // to load a module for a client that is leaving.
    clienttablock[c->number] = 1;
    clienttab[c->number] = nullptr;
    spin_unlock_irqrestore(&clients_lock, flags);
    // With the table entry gone, no lookup can raise the count any more. The queues' last
    // references and the pool go after this, since a delivery in progress may still use them.
    seq_use_lock_sync(&c->use_lock);
    snd_seq_queue_client_termination(c->number);
    snd_seq_pool_delete(&c->pool);
    spin_lock_irqsave(&clients_lock, flags);
    clienttablock[c->number] = 0;
    spin_unlock_irqrestore(&clients_lock, flags);
}

// Doesn't kfree c: its number is still needed for the exit event, so the callers free it
// afterwards. The event goes out once the mutex is dropped.
void seq_free_client(snd_seq_client* c) {
    mutex_lock(&register_mutex);
    switch (c->type) {
    case SEQ_NO_CLIENT: pr_warn("MAVO: seq: Trying to free unused client %d\n", c->number); break;
    case SEQ_USER_CLIENT:
    case SEQ_KERNEL_CLIENT:
        seq_free_client1(c);
        client_usage.cur--;
        break;
    default: pr_err("MAVO: seq: Trying to free client %d with undefined type = %d\n", c->number, c->type);
    }
    mutex_unlock(&register_mutex);
    snd_seq_system_broadcast(c->number, 0, SEQ_EVENT_CLIENT_EXIT);
}

}  // namespace

namespace {

// Global clients whose module is asked for on their first lookup
// (snd_seq.seq_client_load, up to the first negative entry).
constinit int seq_client_load[15] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
constexpr param_array seq_client_load_array = {15, sizeof(int), nullptr, &param_ops_int, seq_client_load};
// Nothing here refers to this object by name, so used keeps it; the section is where the kernel
// looks for parameters. Mode 0444 makes it readable but not writable.
[[gnu::used, gnu::section("__param"), gnu::aligned(sizeof(void*))]] const kernel_param param_seq_client_load = {
    "snd_seq.seq_client_load", &param_array_ops, 0444, -1, 0, const_cast<param_array*>(&seq_client_load_array)};

snd_seq_client* client_use_ptr_locked(int number) {
    unsigned long flags;
    spin_lock_irqsave(&clients_lock, flags);
    snd_seq_client* c = clienttab[number];
    if (c) seq_use_lock(&c->use_lock);
    spin_unlock_irqrestore(&clients_lock, flags);
    return c;
}

// Which numbers were asked for already: a global client's module once,
// a card's driver once (its sequencer drivers every time).
constinit DEFINE_SPINLOCK(requested_lock);
constinit u16 client_requested;  // guards: requested_lock
constinit u8 card_requested;     // guards: requested_lock

// Tests and sets the bit under one lock, so of several callers racing for the same bit just one
// gets true.
bool first_request(u32 bit, bool card) {
    unsigned long flags;
    spin_lock_irqsave(&requested_lock, flags);
    bool first = !((card ? card_requested : client_requested) & bit);
    if (card) card_requested |= u8(bit);
    else client_requested |= u16(bit);
    spin_unlock_irqrestore(&requested_lock, flags);
    return first;
}

}  // namespace

snd_seq_client* snd_seq_client_use_ptr(int number) {
    if (number < 0 || number >= SEQ_MAX_CLIENTS) return nullptr;
    unsigned long flags;
    spin_lock_irqsave(&clients_lock, flags);
    snd_seq_client* c = clienttab[number];
    if (c) seq_use_lock(&c->use_lock);
    bool closing = clienttablock[number];
    spin_unlock_irqrestore(&clients_lock, flags);
    if (c || closing) return c;
    // Loading sleeps: only from a context that may.
    if (in_interrupt() || irqs_disabled() || preempt_count()) return nullptr;
    if (number < 16) {
        if (first_request(1u << number, false)) {
            for (int want : seq_client_load) {
                if (want < 0) break;
                if (want == number) {
                    ignore_result(request_module("snd-seq-client-%i", number));
                    break;
                }
            }
        }
    } else if (number < SEQ_DYNAMIC_CLIENTS_BEGIN) {
        // Each card has four numbers from 16 on: 21 / 4 - 4 is card 1.
        int card = number / 4 - 4;
        if (card < snd_ecards_limit) {
            if (first_request(1u << card, true)) snd_request_card(card);
            snd_seq_device_load_drivers();
        }
    }
    // Looks again, as a driver loaded just now may have registered the number. Null if not.
    return client_use_ptr_locked(number);
}

// ---- delivery ----

namespace {

// Stamps the event in place with the queue's present position. If the queue is gone the event
// keeps its old time and queue.
void update_timestamp_of_queue(snd_seq_event* ev, int queue, bool real) {
    snd_seq_queue* q = queueptr(queue);
    if (!q) return;
    ev->queue = u8(queue);
    ev->flags &= u8(~SEQ_TIME_STAMP_REAL);
    if (real) {
        ev->time.time = snd_seq_timer_get_cur_time(q->timer);
        ev->flags |= SEQ_TIME_STAMP_REAL;
    } else {
        ev->time.tick = snd_seq_timer_get_cur_tick(q->timer);
    }
    queuefree(q);
}

int bounce_error_event(snd_seq_client* c, snd_seq_event* ev, int err, int atomic, int hop);

// Delivers to one port. The receiving client and port are held for the duration, even across
// event_input, and released before an error is bounced.
int deliver_single(snd_seq_client* c, snd_seq_event* ev, int atomic, int hop) {
    // Read before stamping, which overwrites ev->queue and would make a direct event look queued.
    bool direct = ev->queue == SEQ_QUEUE_DIRECT;
    int result = -ENOENT;
    snd_seq_client* dest = snd_seq_client_use_ptr(ev->dest.client);
    snd_seq_port* port = nullptr;
    if (!dest || !dest->accept_input) goto out;
    if ((dest->filter & SEQ_FILTER_USE_EVENT) && !(dest->event_filter[ev->type / 8] & (1u << (ev->type % 8))))
        goto out;
    port = snd_seq_port_use_ptr(dest, ev->dest.port);
    if (!port) goto out;
    if (!(port->capability & SEQ_PORT_CAP_WRITE)) {
        result = -EPERM;
        goto out;
    }
    if (port->timestamping) update_timestamp_of_queue(ev, port->time_queue, port->time_real);
    if (dest->type == SEQ_USER_CLIENT) {
        result = dest->fifo ? snd_seq_fifo_event_in(dest->fifo, ev) : -ENOENT;
    } else if (port->event_input) {
        result = port->event_input(ev, direct, port->private_data, atomic, hop);
    }
out:
    if (port) snd_seq_port_unlock(port);
    if (dest) snd_seq_client_unlock(dest);
    // Whoever sent a direct event gets the error as a return value. For a queued one the sender
    // has moved on, so it's told by an event instead.
    if (result < 0 && !direct) return bounce_error_event(c, ev, result, atomic, hop);
    return result;
}

int bounce_error_event(snd_seq_client* c, snd_seq_event* ev, int err, int atomic, int hop) {
    // Without the filter the failure is dropped and reads as success.
    if (!c || !(c->filter & SEQ_FILTER_BOUNCE) || !c->accept_input) return 0;
    snd_seq_event bounce = {};
    bounce.type = SEQ_EVENT_KERNEL_ERROR;
    // Direct, so a bounce that fails is never bounced in turn.
    bounce.queue = SEQ_QUEUE_DIRECT;
    bounce.source = {SEQ_CLIENT_SYSTEM, 1};
    bounce.dest = {u8(c->number), ev->source.port};
    bounce.data.quote.origin = ev->dest;
    bounce.data.quote.value = u16(-err);
    // Errors are negative inside; the event carries the positive number, so -ENOENT travels as 2.
    bounce.data.quote.event = u32(uintptr_t(ev));
    int result = deliver_single(nullptr, &bounce, atomic, hop + 1);
    if (result < 0) c->event_lost++;
    return result;
}

// Returns the number of subscribers reached, or the first error even if others got the event. One
// failure doesn't stop the walk.
int deliver_to_subscribers(snd_seq_client* c, snd_seq_event* ev, int atomic, int hop) {
    snd_seq_port* src = snd_seq_port_use_ptr(c, ev->source.port);
    if (!src) return -EINVAL;
    // Each receiver's address, and perhaps its time stamp, is written into the caller's event, so
    // it's put back before returning.
    snd_seq_event saved = *ev;
    subs_group* g = &src->c_src;
    int err = 0, num = 0;
    // A walker that may sleep leaves interrupts on: the receivers' input
    // callbacks are told they may sleep too.
    unsigned long flags = 0;
    if (atomic) read_lock_irqsave(&g->list_lock, flags);
    else down_read(&g->list_sem);
    list_link* l;
    list_for_each(l, &g->list) {
        snd_seq_subscription* s = container_of(l, snd_seq_subscription, src_list);
        ev->dest = s->info.dest;
        if (s->info.flags & SEQ_SUB_TIMESTAMP)
            update_timestamp_of_queue(ev, s->info.queue, s->info.flags & SEQ_SUB_TIME_REAL);
        int r = deliver_single(c, ev, atomic, hop);
        if (r < 0) {
            if (!err) err = r;
        } else {
            num++;
            *ev = saved;
        }
    }
    if (atomic) read_unlock_irqrestore(&g->list_lock, flags);
    else up_read(&g->list_sem);
    *ev = saved;
    snd_seq_port_unlock(src);
    return err ? err : num;
}

}  // namespace

int snd_seq_deliver_event(snd_seq_client* c, snd_seq_event* ev, int atomic, int hop) {
    // Counted on entry: hop 8 still passes as 9, hop 9 gets EMLINK. This ends events going round a
    // ring of subscriptions.
    if (++hop >= SEQ_MAX_HOPS) return -EMLINK;
    if (ev->queue == SEQ_ADDRESS_SUBSCRIBERS || ev->dest.client == SEQ_ADDRESS_SUBSCRIBERS)
        return deliver_to_subscribers(c, ev, atomic, hop);
    return deliver_single(c, ev, atomic, hop);
}

int snd_seq_dispatch_event(snd_seq_cell* cell, int atomic, int hop) {
    snd_seq_client* c = snd_seq_client_use_ptr(cell->event.source.client);
    if (!c) {
        snd_seq_cell_free(cell);
        return -EINVAL;
    }
    int result;
    snd_seq_event* ev = &cell->event;
    if (ev->type == SEQ_EVENT_NOTE) {
        // The note on goes out from a stack copy because the cell itself is reused for the off,
        // rewritten and queued again at its later time.
        snd_seq_event on = *ev;
        on.type = SEQ_EVENT_NOTEON;
        result = snd_seq_deliver_event(c, &on, atomic, hop);
        ev->type = SEQ_EVENT_NOTEOFF;
        ev->flags |= SEQ_PRIORITY_HIGH;
        if (seq_ev_is_real(ev)) {
            // duration is in milliseconds here. With tv_nsec at 900000000, 2300 adds 2 s and
            // 300000000 ns; the loop carries 1200000000 into another second, leaving 200000000.
            ev->time.time.tv_nsec += ev->data.note.duration % 1000 * 1000000;
            ev->time.time.tv_sec += ev->data.note.duration / 1000;
            while (ev->time.time.tv_nsec >= 1000000000) {
                ev->time.time.tv_nsec -= 1000000000;
                ev->time.time.tv_sec++;
            }
        } else {
            ev->time.tick += ev->data.note.duration;
        }
        ev->data.note.velocity = ev->data.note.off_velocity;
        // A successful enqueue hands the cell over, so only a failure frees it. The result
        // returned is that of the note on.
        if (snd_seq_enqueue_event(cell, atomic, hop) < 0) snd_seq_cell_free(cell);
    } else {
        result = snd_seq_deliver_event(c, ev, atomic, hop);
        snd_seq_cell_free(cell);
    }
    snd_seq_client_unlock(c);
    return result;
}

// Subscribers can be named by queue or by dest.client; the first form is always direct and is
// rewritten to the second.
int snd_seq_client_enqueue_event(snd_seq_client* c, snd_seq_event* ev, file*, bool blocking, int atomic, int hop) {
    if (ev->queue == SEQ_ADDRESS_SUBSCRIBERS) {
        ev->queue = SEQ_QUEUE_DIRECT;
        ev->dest.client = SEQ_ADDRESS_SUBSCRIBERS;
    } else if (ev->dest.client == SEQ_ADDRESS_SUBSCRIBERS) {
        // Just a check that the source port exists: a queued event would otherwise fail only at
        // dispatch.
        snd_seq_port* p = snd_seq_port_use_ptr(c, ev->source.port);
        if (!p) return -EINVAL;
        snd_seq_port_unlock(p);
    }
    if (ev->queue == SEQ_QUEUE_DIRECT) {
        // The off half needs a queue to wait in.
        if (ev->type == SEQ_EVENT_NOTE) return -EINVAL;
        return snd_seq_deliver_event(c, ev, atomic, hop);
    }
    if (snd_seq_queue_is_used(ev->queue, c->number) <= 0) return -EINVAL;
    if (!c->pool || !c->pool->total_cells) return -ENXIO;
    snd_seq_cell* cell;
    // Waits for a free cell only if the caller asked to block and may sleep.
    int err = snd_seq_event_dup(c->pool, ev, &cell, !blocking || atomic, true);
    if (err < 0) return err;
    err = snd_seq_enqueue_event(cell, atomic, hop);
    if (err < 0) snd_seq_cell_free(cell);
    return err;
}

void snd_seq_client_notify_subscription(int client, int port, const subs_info* info, int type) {
    snd_seq_event ev = {};
    ev.type = u8(type);
    ev.data.connect.sender = info->sender;
    ev.data.connect.dest = info->dest;
    snd_seq_system_notify(client, port, &ev);
}

// ---- kernel clients ----

int snd_seq_create_kernel_client(snd_card* card, int index, const char* name_fmt, ...) {
    if (in_interrupt()) return -EBUSY;
    if (!card && index >= 16) return -EINVAL;
    if (card && index >= 4) return -EINVAL;
    if (card && index >= 0) {
        index = 16 + 4 * card->number + index;
        if (index >= SEQ_DYNAMIC_CLIENTS_BEGIN) index = -1;
    }
    if (mutex_lock_interruptible(&register_mutex)) return -ERESTARTSYS;
    // A pool of size 0: queued sends fail with ENXIO until it is given cells.
    snd_seq_client* c = seq_create_client1(index, 0);
    if (!c) {
        mutex_unlock(&register_mutex);
        return -EBUSY;
    }
    client_usage.cur++;
    if (client_usage.cur > client_usage.peak) client_usage.peak = client_usage.cur;
    c->accept_input = c->accept_output = true;
    va_list args;
    va_start(args, name_fmt);
    vsnprintf(c->name, sizeof c->name, name_fmt, args);
    va_end(args);
    // Set last, so the listing skips the client until its name is complete.
    c->type = SEQ_KERNEL_CLIENT;
    mutex_unlock(&register_mutex);
    snd_seq_system_broadcast(c->number, 0, SEQ_EVENT_CLIENT_START);
    return c->number;
}

int snd_seq_delete_kernel_client(int number) {
    if (in_interrupt()) return -EBUSY;
    if (number < 0 || number >= SEQ_MAX_CLIENTS || !clienttab[number]) return -EINVAL;
    snd_seq_client* c = clienttab[number];
    seq_free_client(c);
    kfree(c);
    return 0;
}

int snd_seq_kernel_client_dispatch(int number, snd_seq_event* ev, int atomic, int hop) {
    if (!ev) return -EINVAL;
    ev->source.client = u8(number);
    // Overwrites any queue given, so subscribers can be addressed only through dest.client, and
    // errors come back directly and aren't bounced.
    ev->queue = SEQ_QUEUE_DIRECT;
    if (check_event_type_and_length(ev)) return -EINVAL;
    snd_seq_client* c = snd_seq_client_use_ptr(number);
    if (!c) return -EINVAL;
    int r = c->accept_output ? snd_seq_deliver_event(c, ev, atomic, hop) : -EPERM;
    snd_seq_client_unlock(c);
    return r;
}

namespace {

int kernel_client_enqueue(int number, snd_seq_event* ev, file* f, bool blocking, int atomic, int hop) {
    if (!ev) return -EINVAL;
    if (ev->type == SEQ_EVENT_NONE) return 0;
    if (ev->type == SEQ_EVENT_KERNEL_ERROR) return -EINVAL;
    ev->source.client = u8(number);
    if (check_event_type_and_length(ev)) return -EINVAL;
    snd_seq_client* c = snd_seq_client_use_ptr(number);
    if (!c) return -EINVAL;
    int r = c->accept_output ? snd_seq_client_enqueue_event(c, ev, f, blocking, atomic, hop) : -EPERM;
    snd_seq_client_unlock(c);
    return r;
}

}  // namespace

int snd_seq_kernel_client_enqueue(int number, snd_seq_event* ev, int atomic, int hop) {
    return kernel_client_enqueue(number, ev, nullptr, false, atomic, hop);
}

int snd_seq_kernel_client_enqueue_blocking(int number, snd_seq_event* ev, file* f, int atomic, int hop) {
    return kernel_client_enqueue(number, ev, f, true, atomic, hop);
}

int snd_seq_kernel_client_write_poll(int number, file* f, poll_wait_table* wait) {
    if (number < 0 || number >= SEQ_MAX_CLIENTS || !clienttab[number]) return -ENXIO;
    snd_seq_pool* pool = clienttab[number]->pool;
    if (pool && pool->total_cells) return snd_seq_pool_poll_wait(pool, f, wait) ? 1 : 0;
    return 1;
}

EXPORT_SYMBOL(snd_seq_create_kernel_client);
EXPORT_SYMBOL(snd_seq_delete_kernel_client);
EXPORT_SYMBOL(snd_seq_kernel_client_enqueue);
EXPORT_SYMBOL(snd_seq_kernel_client_enqueue_blocking);
EXPORT_SYMBOL(snd_seq_kernel_client_dispatch);
EXPORT_SYMBOL(snd_seq_kernel_client_ctl);
EXPORT_SYMBOL(snd_seq_kernel_client_write_poll);

// ---- the device file ----

namespace {

int snd_seq_open(inode*, file* f) {
    f->f_mode &= ~FMODE_LSEEK;
    if (mutex_lock_interruptible(&register_mutex)) return -ERESTARTSYS;
    snd_seq_client* c = seq_create_client1(-1, USER_POOL);
    if (!c) {
        mutex_unlock(&register_mutex);
        return -ENOMEM;
    }
    unsigned mode = f->f_flags & O_ACCMODE;
    // Directions are seen from the process: a file opened for writing only accepts no input events
    // and gets no FIFO.
    c->accept_input = mode != O_WRONLY;
    c->accept_output = mode != O_RDONLY;
    if (c->accept_input) {
        c->fifo_pool_size = USER_FIFO;
        c->fifo = snd_seq_fifo_new(USER_FIFO);
        if (!c->fifo) {
            // seq_free_client would take register_mutex again and lower a count not yet raised.
            seq_free_client1(c);
            kfree(c);
            mutex_unlock(&register_mutex);
            return -ENOMEM;
        }
    }
    client_usage.cur++;
    if (client_usage.cur > client_usage.peak) client_usage.peak = client_usage.cur;
    c->type = SEQ_USER_CLIENT;
    mutex_unlock(&register_mutex);
    c->user_file = f;
    f->private_data = c;
    snprintf(c->name, sizeof c->name, "Client-%d", c->number);
    snd_seq_system_broadcast(c->number, 0, SEQ_EVENT_CLIENT_START);
    return 0;
}

int snd_seq_release(inode*, file* f) {
    auto* c = static_cast<snd_seq_client*>(f->private_data);
    if (c) {
        seq_free_client(c);
        // Comes after seq_free_client, which waits until no delivery holds the client and could
        // still add to the FIFO.
        snd_seq_fifo_delete(&c->fifo);
        kfree(c);
    }
    return 0;
}

ssize_t snd_seq_read(file* f, char* buf, size_t count, loff_t*) {
    auto* c = static_cast<snd_seq_client*>(f->private_data);
    if ((f->f_flags & O_ACCMODE) == O_WRONLY) return -ENXIO;
    if (!access_ok(buf, count)) return -EFAULT;
    if (!c || !c->accept_input || !c->fifo) return -ENXIO;
    snd_seq_fifo* fifo = c->fifo;
    // Events were lost, so the backlog is cleared and the reader told so before it gets any more.
    if (atomic_read(&fifo->overflow) > 0) {
        snd_seq_fifo_clear(fifo);
        return -ENOSPC;
    }
    seq_use_lock(&fifo->use_lock);
    ssize_t result = 0;
    int err = 0;
    while (count >= sizeof(snd_seq_event)) {
        snd_seq_cell* cell;
        // Sleeps for the first event only; once something has been copied it returns what there
        // is.
        err = snd_seq_fifo_cell_out(fifo, &cell, (f->f_flags & O_NONBLOCK) || result > 0);
        if (err < 0) break;
        snd_seq_event* ev = &cell->event;
        if (seq_ev_is_variable(ev)) {
            // The copy goes to the user with the flag bits cut from len; the cell keeps them for
            // snd_seq_expand_var_event.
            snd_seq_event tmp = *ev;
            tmp.data.ext.len &= SEQ_EXT_MASK;
            int len = int(tmp.data.ext.len);
            // Rounds up to whole events: 30 bytes of data need 56, so 84 with the event itself; no
            // data needs none.
            int need = (len + 27) / 28 * 28;
            if (count < sizeof(snd_seq_event) + unsigned(need)) {
                // Reported as EAGAIN; the event returns to the FIFO for a read with more room.
                err = -EAGAIN;
                snd_seq_fifo_cell_putback(fifo, cell);
                cell = nullptr;
                break;
            }
            if (copy_to_user(buf, &tmp, sizeof tmp)) {
                err = -EFAULT;
            } else {
                err = snd_seq_expand_var_event(ev, int(count - sizeof tmp), buf + sizeof tmp, false, 28);
                if (err >= 0) {
                    buf += sizeof tmp + unsigned(err);
                    count -= sizeof tmp + unsigned(err);
                    result += ssize_t(sizeof tmp) + err;
                    err = 0;
                }
            }
        } else if (copy_to_user(buf, ev, sizeof *ev)) {
            err = -EFAULT;
        } else {
            buf += sizeof *ev;
            count -= sizeof *ev;
            result += ssize_t(sizeof *ev);
        }
        if (err < 0) {
            // A failed copy to the user doesn't use up the event.
            snd_seq_fifo_cell_putback(fifo, cell);
            break;
        }
        snd_seq_cell_free(cell);
    }
    seq_use_unlock(&fifo->use_lock);
    if (err == -EAGAIN && result > 0) err = 0;
    // Bytes already copied win over an error; those events have left the FIFO and must be
    // reported.
    return result > 0 ? result : err;
}

ssize_t snd_seq_write(file* f, const char* buf, size_t count, loff_t*) {
    auto* c = static_cast<snd_seq_client*>(f->private_data);
    if ((f->f_flags & O_ACCMODE) == O_RDONLY || !c || !c->accept_output || !c->pool) return -ENXIO;
    // The cells are allocated by the first write, not at open.
    if (c->pool->size > 0 && !c->pool->total_cells && snd_seq_pool_init(c->pool) < 0) return -ENOMEM;
    ssize_t written = 0;
    int err = -EINVAL;
    while (count >= sizeof(snd_seq_event)) {
        snd_seq_event ev;
        if (copy_from_user(&ev, buf, sizeof ev)) {
            err = -EFAULT;
            break;
        }
        // The sender can't be chosen by the process: whatever it wrote here is replaced.
        ev.source.client = u8(c->number);
        if (check_event_type_and_length(&ev)) {
            err = -EINVAL;
            break;
        }
        size_t len = sizeof ev;
        // Skips just the 28-byte record, before any variable length is looked at.
        if (ev.type == SEQ_EVENT_NONE) goto next;
        if (ev.type >= SEQ_EVENT_KERNEL_ERROR) {
            err = -EINVAL;
            break;
        }
        if (seq_ev_is_variable(&ev)) {
            size_t extlen = ev.data.ext.len & SEQ_EXT_MASK;
            // count is at least 28 here, so the subtraction can't wrap.
            if (extlen > count - sizeof ev) {
                err = -EINVAL;
                break;
            }
            // Keeps only the length bits of what the process wrote, so SEQ_EXT_CHAINED can't come
            // in from user space, and marks ptr as a user address.
            ev.data.ext.len = u32(extlen) | SEQ_EXT_USRPTR;
            ev.data.ext.ptr = u32(uintptr_t(buf + sizeof ev));
            // Unlike read there is no padding: 30 bytes of data move the position by 58.
            len += extlen;
        }
        err = snd_seq_client_enqueue_event(c, &ev, f, !(f->f_flags & O_NONBLOCK), 0, 0);
        if (err < 0) break;
    next:
        count -= len;
        buf += len;
        written += ssize_t(len);
    }
    // Events accepted before an error count as a short write; the error shows if the next write
    // starts with the same event.
    return written ? written : err;
}

unsigned snd_seq_poll(file* f, poll_wait_table* wait) {
    auto* c = static_cast<snd_seq_client*>(f->private_data);
    if (!c) return unsigned(-ENXIO);
    unsigned mode = f->f_flags & O_ACCMODE, mask = 0;
    if (mode != O_WRONLY && c->fifo && snd_seq_fifo_poll_wait(c->fifo, f, wait)) mask |= POLLIN | POLLRDNORM;
    // Cells not yet allocated count as writable, since the first write makes them.
    if (mode != O_RDONLY && (!c->pool || !c->pool->total_cells || snd_seq_pool_poll_wait(c->pool, f, wait)))
        mask |= POLLOUT | POLLWRNORM;
    return mask;
}

}  // namespace

long snd_seq_do_ioctl(snd_seq_client* c, unsigned cmd, void* arg, bool kernel);

namespace {

long snd_seq_ioctl(file* f, unsigned cmd, unsigned long arg) {
    auto* c = static_cast<snd_seq_client*>(f->private_data);
    if (!c) return -ENXIO;
    return snd_seq_do_ioctl(c, cmd, reinterpret_cast<void*>(arg), false);
}

}  // namespace

int snd_seq_kernel_client_ctl(int number, unsigned cmd, void* arg) {
    if (number < 0 || number >= SEQ_MAX_CLIENTS || !clienttab[number]) return -ENXIO;
    return int(snd_seq_do_ioctl(clienttab[number], cmd, arg, true));
}

const file_operations snd_seq_f_ops = {
    .owner = nullptr,
    .llseek = no_llseek,
    .read = snd_seq_read,
    .write = snd_seq_write,
    .poll = snd_seq_poll,
    .unlocked_ioctl = snd_seq_ioctl,
    .open = snd_seq_open,
    .release = snd_seq_release,
};

void snd_seq_info_clients_read(seq_file* m) {
    seq_printf(m, "Client info\n");
    seq_printf(m, "  cur  clients : %d\n", client_usage.cur);
    seq_printf(m, "  peak clients : %d\n", client_usage.peak);
    seq_printf(m, "  max  clients : %d\n", SEQ_MAX_CLIENTS);
    seq_printf(m, "\n");
    for (int n = 0; n < SEQ_MAX_CLIENTS; n++) {
        // Looking a client up may load drivers for unused numbers, so reading the listing can have
        // that effect; it also pins the client until the unlock below.
        snd_seq_client* c = snd_seq_client_use_ptr(n);
        if (!c) continue;
        if (c->type == SEQ_NO_CLIENT) {
            snd_seq_client_unlock(c);
            continue;
        }
        seq_printf(m, "Client %3d : \"%s\" [%s]\n", n, c->name, c->type == SEQ_USER_CLIENT ? "User" : "Kernel");
        mutex_lock(&c->ports_mutex);
        list_link* l;
        list_for_each(l, &c->ports_list_head) {
            snd_seq_port* p = container_of(l, snd_seq_port, list);
            u32 cap = p->capability;
            // Upper case needs both bits, lower case is plain access, and a subscription bit
            // without its access bit still shows a dash.
            auto flag = [&](u32 rw, u32 subs, char up, char low) {
                return (cap & rw) ? ((cap & subs) ? up : low) : '-';
            };
            seq_printf(m, "  Port %3d : \"%s\" (%c%c%c%c)\n", p->addr.port, p->name,
                       flag(SEQ_PORT_CAP_READ, SEQ_PORT_CAP_SUBS_READ, 'R', 'r'),
                       flag(SEQ_PORT_CAP_WRITE, SEQ_PORT_CAP_SUBS_WRITE, 'W', 'w'),
                       (cap & SEQ_PORT_CAP_NO_EXPORT) ? '-' : 'e', (cap & SEQ_PORT_CAP_DUPLEX) ? 'X' : '-');
            for (int dir = 0; dir < 2; dir++) {
                subs_group* g = dir ? &p->c_dest : &p->c_src;
                mutex_lock(&g->list_mutex);
                if (!list_empty(&g->list)) {
                    seq_puts(m, dir ? "    Connected From: " : "    Connecting To: ");
                    bool first = true;
                    list_link* s;
                    list_for_each(s, &g->list) {
                        snd_seq_subscription* sub = dir ? container_of(s, snd_seq_subscription, dest_list)
                                                    : container_of(s, snd_seq_subscription, src_list);
                        seq_addr a = dir ? sub->info.sender : sub->info.dest;
                        seq_printf(m, "%s%d:%d", first ? "" : ", ", a.client, a.port);
                        if (sub->info.flags & SEQ_SUB_TIMESTAMP)
                            seq_printf(m, "[%c:%d]", (sub->info.flags & SEQ_SUB_TIME_REAL) ? 'r' : 't',
                                       sub->info.queue);
                        if (g->exclusive) seq_puts(m, "[ex]");
                        first = false;
                    }
                    seq_puts(m, "\n");
                }
                mutex_unlock(&g->list_mutex);
            }
        }
        mutex_unlock(&c->ports_mutex);
        // A resize waits for this, so the pools stay in place while their records are printed.
        mutex_lock(&c->pool_mutex);
        if (c->pool && c->pool->total_cells) {
            seq_puts(m, "  Output pool :\n");
            snd_seq_info_pool(m, c->pool, "    ");
        }
        if (c->type == SEQ_USER_CLIENT && c->fifo && c->fifo->pool) {
            seq_puts(m, "  Input pool :\n");
            snd_seq_info_pool(m, c->fifo->pool, "    ");
        }
        mutex_unlock(&c->pool_mutex);
        snd_seq_client_unlock(c);
    }
}
