// Flip buffers: received characters wait in their port's ring until the
// flush work hands them to the line discipline, as much as it can take.
#include <ulvek/kernel.h>
#include <ulvek/string.h>
#include <ulvek/tty.h>

#include "tty_internal.h"

namespace {

// Hands what the discipline can take; the rest waits for the next kick
// (a reader that made room restarts the work).
void flush_to_ldisc(work_item* work) {
    tty_port* port = container_of(work, tty_port, buf.work);
    flip_queue* q = &port->buf;
    mutex_guard flush(&q->flush_lock);
    tty_struct* tty = port->itty;
    if (!tty) return;
    tty_ldisc* ld = tty_ldisc_ref(tty);
    if (!ld) return;
    for (;;) {
        u8 chars[128];
        char flags[128];
        unsigned n = 0;
        {
            spin_irqsave_guard guard(&q->lock);
            for (unsigned at = q->tail; n < sizeof(chars) && at != q->head; ++at, ++n) {
                chars[n] = q->chars[at % FLIP_SIZE];
                flags[n] = q->flags[at % FLIP_SIZE];
            }
        }
        if (!n) break;
        int taken;
        if (ld->ops->receive_buf2) {
            taken = ld->ops->receive_buf2(tty, chars, flags, static_cast<int>(n));
        } else {
            if (ld->ops->receive_buf) ld->ops->receive_buf(tty, chars, flags, static_cast<int>(n));
            taken = static_cast<int>(n);
        }
        {
            spin_irqsave_guard guard(&q->lock);
            q->tail += static_cast<unsigned>(taken);
        }
        // The other side of a pair may write again.
        if (tty->peer && taken > 0) tty_wakeup(tty->peer);
        if (taken < static_cast<int>(n)) break;
    }
    tty_ldisc_deref(ld);
}

}  // namespace

void tty_buffer_init(tty_port* port) {
    flip_queue* q = &port->buf;
    spin_lock_init(&q->lock);
    q->head = q->tail = 0;
    mutex_init(&q->flush_lock);
    INIT_WORK(&q->work, flush_to_ldisc);
}

int tty_insert_flip_char(tty_port* port, u8 ch, char flag) {
    flip_queue* q = &port->buf;
    spin_irqsave_guard guard(&q->lock);
    if (q->head - q->tail >= FLIP_SIZE) return 0;
    unsigned at = q->head++ % FLIP_SIZE;
    q->chars[at] = ch;
    q->flags[at] = flag;
    return 1;
}

int tty_insert_flip_string(tty_port* port, const u8* chars, size_t size) {
    flip_queue* q = &port->buf;
    spin_irqsave_guard guard(&q->lock);
    size_t n = 0;
    for (; n < size && q->head - q->tail < FLIP_SIZE; ++n) {
        unsigned at = q->head++ % FLIP_SIZE;
        q->chars[at] = chars[n];
        q->flags[at] = TTY_NORMAL;
    }
    return static_cast<int>(n);
}

unsigned tty_buffer_space_avail(tty_port* port) {
    flip_queue* q = &port->buf;
    spin_irqsave_guard guard(&q->lock);
    return FLIP_SIZE - (q->head - q->tail);
}

void tty_flip_buffer_push(tty_port* port) { schedule_work(&port->buf.work); }
void tty_schedule_flip(tty_port* port) { schedule_work(&port->buf.work); }
void tty_buffer_restart_work(tty_port* port) { schedule_work(&port->buf.work); }
void tty_buffer_cancel_work(tty_port* port) { cancel_work_sync(&port->buf.work); }

void tty_buffer_flush(tty_struct* tty, tty_ldisc* ld) {
    tty_port* port = tty->port;
    if (port) {
        mutex_guard flush(&port->buf.flush_lock);
        spin_irqsave_guard guard(&port->buf.lock);
        port->buf.tail = port->buf.head;
    }
    if (ld && ld->ops->flush_buffer) ld->ops->flush_buffer(tty);
}
