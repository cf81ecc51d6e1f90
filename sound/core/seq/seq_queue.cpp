// Sequencer queues with their priority queues, the queue timers on the
// sound timers, and the system client (the Timer and Announce ports).
#include <ulvek/errno.h>
#include <ulvek/kernel.h>
#include <ulvek/moduleparam.h>
#include <ulvek/printk.h>
#include <ulvek/seq_file.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/timekeeping.h>

#include "seq.h"

// Module parameters of the sequencer's default queue timer.
int seq_default_timer_class = SNDRV_TIMER_CLASS_GLOBAL;
int seq_default_timer_sclass = SNDRV_TIMER_SCLASS_NONE;
int seq_default_timer_card = -1;
int seq_default_timer_device = SNDRV_TIMER_GLOBAL_SYSTEM;
int seq_default_timer_subdevice = 0;
int seq_default_timer_resolution = 0;
module_param_prefixed(snd_seq, seq_default_timer_class, seq_default_timer_class, int, 0644);
module_param_prefixed(snd_seq, seq_default_timer_sclass, seq_default_timer_sclass, int, 0644);
module_param_prefixed(snd_seq, seq_default_timer_card, seq_default_timer_card, int, 0644);
module_param_prefixed(snd_seq, seq_default_timer_device, seq_default_timer_device, int, 0644);
module_param_prefixed(snd_seq, seq_default_timer_subdevice, seq_default_timer_subdevice, int, 0644);
module_param_prefixed(snd_seq, seq_default_timer_resolution, seq_default_timer_resolution, int, 0644);

namespace {

constinit snd_seq_queue* queue_list[SEQ_MAX_QUEUES];
DEFINE_SPINLOCK(queue_list_lock);
int num_queues;

u64 now_ns() { return u64(ktime_get()); }

void normalize(seq_real_time* t) {
    while (t->tv_nsec >= 1000000000) {
        t->tv_nsec -= 1000000000;
        t->tv_sec++;
    }
}

void snd_seq_timer_set_tick_resolution(snd_seq_timer* t) {
    if (t->tempo < 1000000) t->tick_ns = t->tempo * 1000 / u32(t->ppq);
    else t->tick_ns = t->tempo / u32(t->ppq) * 1000 + t->tempo % u32(t->ppq) * 1000 / u32(t->ppq);
    if (!t->tick_ns) t->tick_ns = 1;
    t->tick_now += t->tick_frac / t->tick_ns;
    t->tick_frac %= t->tick_ns;
}

}  // namespace

// ---- queue timers ----

void snd_seq_timer_defaults(snd_seq_timer* t) {
    unsigned long flags;
    spin_lock_irqsave(&t->lock, flags);
    t->ppq = 96;
    t->tempo = 500000;
    snd_seq_timer_set_tick_resolution(t);
    t->running = false;
    t->kind = 0;
    t->ident = {seq_default_timer_class, seq_default_timer_sclass, seq_default_timer_card,
                  seq_default_timer_device, seq_default_timer_subdevice};
    t->wanted_rate = u32(seq_default_timer_resolution);
    t->skew = t->skew_base = 0x10000;
    spin_unlock_irqrestore(&t->lock, flags);
}

void snd_seq_timer_reset(snd_seq_timer* t) {
    unsigned long flags;
    spin_lock_irqsave(&t->lock, flags);
    t->time_now = {0, 0};
    t->tick_now = 0;
    t->tick_frac = 0;
    spin_unlock_irqrestore(&t->lock, flags);
}

snd_seq_timer* snd_seq_timer_new() {
    auto* t = static_cast<snd_seq_timer*>(kzalloc(sizeof(snd_seq_timer), GFP_KERNEL));
    if (!t) return nullptr;
    spin_lock_init(&t->lock);
    snd_seq_timer_defaults(t);
    snd_seq_timer_reset(t);
    return t;
}

void snd_seq_timer_delete(snd_seq_timer** ref) {
    snd_seq_timer* t = *ref;
    *ref = nullptr;
    if (!t) return;
    t->running = false;
    snd_seq_timer_reset(t);
    kfree(t);
}

int snd_seq_timer_set_tempo(snd_seq_timer* t, int tempo) {
    if (!t || tempo <= 0) return -EINVAL;
    unsigned long flags;
    spin_lock_irqsave(&t->lock, flags);
    if (u32(tempo) != t->tempo) {
        t->tempo = u32(tempo);
        snd_seq_timer_set_tick_resolution(t);
    }
    spin_unlock_irqrestore(&t->lock, flags);
    return 0;
}

int snd_seq_timer_set_ppq(snd_seq_timer* t, int ppq) {
    if (!t || ppq <= 0) return -EINVAL;
    unsigned long flags;
    spin_lock_irqsave(&t->lock, flags);
    if (t->running && ppq != t->ppq) {
        spin_unlock_irqrestore(&t->lock, flags);
        return -EBUSY;
    }
    t->ppq = ppq;
    snd_seq_timer_set_tick_resolution(t);
    spin_unlock_irqrestore(&t->lock, flags);
    return 0;
}

int snd_seq_timer_set_position_tick(snd_seq_timer* t, u32 tick) {
    unsigned long flags;
    spin_lock_irqsave(&t->lock, flags);
    t->tick_now = tick;
    t->tick_frac = 0;
    spin_unlock_irqrestore(&t->lock, flags);
    return 0;
}

int snd_seq_timer_set_position_time(snd_seq_timer* t, seq_real_time tm) {
    normalize(&tm);
    unsigned long flags;
    spin_lock_irqsave(&t->lock, flags);
    t->time_now = tm;
    spin_unlock_irqrestore(&t->lock, flags);
    return 0;
}

int snd_seq_timer_set_skew(snd_seq_timer* t, u32 value, u32 base) {
    if (base != 0x10000) return -EINVAL;
    unsigned long flags;
    spin_lock_irqsave(&t->lock, flags);
    t->skew = value;
    spin_unlock_irqrestore(&t->lock, flags);
    return 0;
}

namespace {

void snd_seq_timer_interrupt(snd_timer_instance* ti, unsigned long resolution, unsigned long ticks) {
    auto* q = static_cast<snd_seq_queue*>(ti->callback_data);
    if (!q || !q->timer) return;
    snd_seq_timer* t = q->timer;
    if (!t->running) return;
    u32 elapsed = u32(resolution * ticks);
    if (t->skew != t->skew_base) elapsed = (elapsed >> 16) * t->skew + (((elapsed & 0xFFFF) * t->skew) >> 16);
    unsigned long flags;
    spin_lock_irqsave(&t->lock, flags);
    t->time_now.tv_nsec += elapsed;
    normalize(&t->time_now);
    t->tick_frac += elapsed;
    t->tick_now += t->tick_frac / t->tick_ns;
    t->tick_frac %= t->tick_ns;
    t->last_advance = now_ns();
    spin_unlock_irqrestore(&t->lock, flags);
    snd_seq_check_queue(q, 1, 0);
}

int initialize_timer(snd_seq_timer* t) {
    snd_timer* st = t->instance ? t->instance->timer : nullptr;
    if (!st) return -EINVAL;
    u32 freq = t->wanted_rate;
    if (!freq) freq = 1000;
    else if (freq < 10) freq = 10;
    else if (freq > 6250) freq = 6250;
    t->period_ticks = 1;
    if (!(st->hw.flags & SNDRV_TIMER_HW_SLAVE)) {
        unsigned long r = st->hw.resolution;
        if (!r && st->hw.cur_resolution) r = st->hw.cur_resolution(st);
        if (r) {
            u64 prod = u64(r) * freq;
            u64 ticks = prod ? 1000000000ULL / prod : 1;
            t->period_ticks = ticks ? u32(ticks) : 1;
        }
    }
    t->initialized = true;
    return 0;
}

}  // namespace

int snd_seq_timer_open(snd_seq_queue* q) {
    snd_seq_timer* t = q->timer;
    if (!t) return -EINVAL;
    if (t->instance) return -EBUSY;
    char owner[32];
    snprintf(owner, sizeof owner, "sequencer queue %i", q->queue);
    if (t->kind != 0) return -EINVAL;
    snd_timer_ident tid = t->ident;
    if (tid.dev_class != SNDRV_TIMER_CLASS_SLAVE) tid.dev_sclass = SNDRV_TIMER_SCLASS_SEQUENCER;
    snd_timer_instance* ti = nullptr;
    int err = snd_timer_open(&ti, owner, &tid, unsigned(q->queue));
    if (err < 0 && tid.dev_class != SNDRV_TIMER_CLASS_SLAVE &&
        !(tid.dev_class == SNDRV_TIMER_CLASS_GLOBAL && tid.device == SNDRV_TIMER_GLOBAL_SYSTEM)) {
        snd_timer_ident sys = {SNDRV_TIMER_CLASS_GLOBAL, SNDRV_TIMER_SCLASS_SEQUENCER, -1,
                               SNDRV_TIMER_GLOBAL_SYSTEM, 0};
        err = snd_timer_open(&ti, owner, &sys, unsigned(q->queue));
    }
    if (err < 0) {
        pr_err("MAVO: seq fatal error: cannot create timer (%i)\n", err);
        return err;
    }
    ti->callback = snd_seq_timer_interrupt;
    ti->callback_data = q;
    ti->flags |= SNDRV_TIMER_IFLG_AUTO;
    t->instance = ti;
    return 0;
}

int snd_seq_timer_close(snd_seq_queue* q) {
    snd_seq_timer* t = q->timer;
    if (!t) return -EINVAL;
    if (snd_timer_instance* ti = t->instance) {
        t->instance = nullptr;
        snd_timer_stop(ti);
        snd_timer_close(ti);
    }
    return 0;
}

int snd_seq_timer_stop(snd_seq_timer* t) {
    if (!t->instance) return -EINVAL;
    if (!t->running) return 0;
    t->running = false;
    snd_timer_pause(t->instance);
    return 0;
}

int snd_seq_timer_start(snd_seq_timer* t) {
    if (!t->instance) return -EINVAL;
    if (t->running) snd_seq_timer_stop(t);
    snd_seq_timer_reset(t);
    if (initialize_timer(t) < 0) return -EINVAL;
    snd_timer_start(t->instance, t->period_ticks);
    t->running = true;
    t->last_advance = now_ns();
    return 0;
}

int snd_seq_timer_continue(snd_seq_timer* t) {
    if (!t->instance) return -EINVAL;
    if (t->running) return -EBUSY;
    if (!t->initialized) {
        snd_seq_timer_reset(t);
        if (initialize_timer(t) < 0) return -EINVAL;
    }
    snd_timer_start(t->instance, t->period_ticks);
    t->running = true;
    t->last_advance = now_ns();
    return 0;
}

seq_real_time snd_seq_timer_get_cur_time(snd_seq_timer* t) {
    seq_real_time cur = t->time_now;
    if (t->running) {
        // Interpolated at microsecond resolution since the last advance.
        u64 since = now_ns() - t->last_advance;
        u64 us = since / 1000;
        cur.tv_sec += u32(us / 1000000);
        cur.tv_nsec += u32(us % 1000000) * 1000;
        normalize(&cur);
    }
    return cur;
}

u32 snd_seq_timer_get_cur_tick(snd_seq_timer* t) { return t->tick_now; }

// ---- queues ----

snd_seq_queue* queueptr(int n) {
    if (n < 0 || n >= SEQ_MAX_QUEUES) return nullptr;
    unsigned long flags;
    spin_lock_irqsave(&queue_list_lock, flags);
    snd_seq_queue* q = queue_list[n];
    if (q) seq_use_lock(&q->use_lock);
    spin_unlock_irqrestore(&queue_list_lock, flags);
    return q;
}

namespace {

bool test_user(const snd_seq_queue* q, int client) { return q->clients_bitmap[client / 32] & (1u << (client % 32)); }

void queue_delete(snd_seq_queue* q) {
    if (q->timer) {
        snd_seq_timer_stop(q->timer);
        snd_seq_timer_close(q);
    }
    seq_use_lock_sync(&q->use_lock);
    snd_seq_prioq_drain(&q->tickq);
    snd_seq_prioq_drain(&q->timeq);
    snd_seq_timer_delete(&q->timer);
    kfree(q);
}

snd_seq_queue* queue_list_remove(int n, int client) {
    unsigned long flags;
    spin_lock_irqsave(&queue_list_lock, flags);
    snd_seq_queue* q = queue_list[n];
    if (q) {
        spin_lock(&q->owner_lock);
        bool mine = q->owner == client;
        if (mine) {
            // Busy for good: no control operation starts on it any more.
            q->klocked = true;
            queue_list[n] = nullptr;
            num_queues--;
        }
        spin_unlock(&q->owner_lock);
        if (!mine) q = nullptr;
    }
    spin_unlock_irqrestore(&queue_list_lock, flags);
    return q;
}

bool queue_access_lock(snd_seq_queue* q, int client) {
    unsigned long flags;
    spin_lock_irqsave(&q->owner_lock, flags);
    bool ok = q->owner == client || (!q->locked && !q->klocked);
    if (ok) q->klocked = true;
    spin_unlock_irqrestore(&q->owner_lock, flags);
    return ok;
}

void queue_access_unlock(snd_seq_queue* q) {
    unsigned long flags;
    spin_lock_irqsave(&q->owner_lock, flags);
    q->klocked = false;
    spin_unlock_irqrestore(&q->owner_lock, flags);
}

}  // namespace

int snd_seq_queue_alloc(int client, int locked, unsigned flags) {
    auto* q = static_cast<snd_seq_queue*>(kzalloc(sizeof(snd_seq_queue), GFP_KERNEL));
    if (!q) return -ENOMEM;
    spin_lock_init(&q->owner_lock);
    spin_lock_init(&q->check_lock);
    spin_lock_init(&q->tickq.lock);
    spin_lock_init(&q->timeq.lock);
    mutex_init(&q->timer_mutex);
    q->queue = -1;
    q->timer = snd_seq_timer_new();
    if (!q->timer) {
        kfree(q);
        return -ENOMEM;
    }
    q->locked = locked;
    q->owner = client;
    q->info_flags = flags;
    unsigned long irq;
    spin_lock_irqsave(&queue_list_lock, irq);
    for (int i = 0; i < SEQ_MAX_QUEUES; i++) {
        if (!queue_list[i]) {
            queue_list[i] = q;
            q->queue = i;
            num_queues++;
            break;
        }
    }
    spin_unlock_irqrestore(&queue_list_lock, irq);
    if (q->queue < 0) {
        queue_delete(q);
        return -ENOMEM;
    }
    snd_seq_queue_use(q->queue, client, 1);
    return q->queue;
}

int snd_seq_queue_delete(int client, int n) {
    if (n < 0 || n >= SEQ_MAX_QUEUES) return -EINVAL;
    snd_seq_queue* q = queue_list_remove(n, client);
    if (!q) return -EINVAL;
    queue_delete(q);
    return 0;
}

snd_seq_queue* snd_seq_queue_find_name(const char* name) {
    for (int i = 0; i < SEQ_MAX_QUEUES; i++) {
        snd_seq_queue* q = queueptr(i);
        if (!q) continue;
        if (!strncmp(q->name, name, sizeof q->name)) return q;
        queuefree(q);
    }
    return nullptr;
}

int snd_seq_queue_get_cur_queues() { return num_queues; }

bool snd_seq_queue_check_access(int n, int client) {
    snd_seq_queue* q = queueptr(n);
    if (!q) return false;
    unsigned long flags;
    spin_lock_irqsave(&q->owner_lock, flags);
    bool ok = q->owner == client || (!q->locked && !q->klocked);
    spin_unlock_irqrestore(&q->owner_lock, flags);
    queuefree(q);
    return ok;
}

int snd_seq_queue_set_owner(int n, int client, int locked) {
    snd_seq_queue* q = queueptr(n);
    if (!q) return -EINVAL;
    if (!queue_access_lock(q, client)) {
        queuefree(q);
        return -EPERM;
    }
    q->locked = locked;
    q->owner = client;
    queue_access_unlock(q);
    queuefree(q);
    return 0;
}

int snd_seq_queue_timer_open(int n) {
    snd_seq_queue* q = queueptr(n);
    if (!q) return -EINVAL;
    int err = snd_seq_timer_open(q);
    if (err < 0) {
        snd_seq_timer_defaults(q->timer);
        err = snd_seq_timer_open(q);
    }
    queuefree(q);
    return err;
}

int snd_seq_queue_timer_close(int n) {
    snd_seq_queue* q = queueptr(n);
    if (!q) return -EINVAL;
    int err = snd_seq_timer_close(q);
    queuefree(q);
    return err;
}

int snd_seq_queue_timer_set_tempo(int n, int client, u32 tempo, int ppq, u32 skew_value, u32 skew_base) {
    snd_seq_queue* q = queueptr(n);
    if (!q) return -EINVAL;
    if (!queue_access_lock(q, client)) {
        queuefree(q);
        return -EPERM;
    }
    int err = snd_seq_timer_set_tempo(q->timer, int(tempo));
    if (err >= 0) err = snd_seq_timer_set_ppq(q->timer, ppq);
    if (err >= 0 && skew_base) err = snd_seq_timer_set_skew(q->timer, skew_value, skew_base);
    queue_access_unlock(q);
    queuefree(q);
    return err;
}

int snd_seq_queue_use(int n, int client, int use) {
    snd_seq_queue* q = queueptr(n);
    if (!q) return -EINVAL;
    mutex_lock(&q->timer_mutex);
    u32 bit = 1u << (client % 32);
    u32& word = q->clients_bitmap[client / 32];
    if (use) {
        if (!(word & bit)) q->clients++;
        word |= bit;
    } else {
        if (word & bit) q->clients--;
        word &= ~bit;
    }
    if (q->clients) {
        if (use && q->clients == 1) snd_seq_timer_defaults(q->timer);
        if (!q->timer->instance) {
            int err = snd_seq_timer_open(q);
            if (err < 0) {
                snd_seq_timer_defaults(q->timer);
                ignore_result(snd_seq_timer_open(q));
            }
        }
    } else {
        snd_seq_timer_close(q);
    }
    mutex_unlock(&q->timer_mutex);
    queuefree(q);
    return 0;
}

int snd_seq_queue_is_used(int n, int client) {
    // The client number comes from user space: it indexes the bitmap.
    if (client < 0 || client >= SEQ_MAX_CLIENTS) return -EINVAL;
    snd_seq_queue* q = queueptr(n);
    if (!q) return -EINVAL;
    int used = test_user(q, client) ? 1 : 0;
    queuefree(q);
    return used;
}

void snd_seq_queue_client_termination(int client) {
    for (int i = 0; i < SEQ_MAX_QUEUES; i++) {
        snd_seq_queue* q = queueptr(i);
        if (!q) continue;
        unsigned long flags;
        spin_lock_irqsave(&q->owner_lock, flags);
        bool mine = q->owner == client;
        if (mine) q->klocked = true;
        spin_unlock_irqrestore(&q->owner_lock, flags);
        if (mine) {
            if (q->timer->running) snd_seq_timer_stop(q->timer);
            snd_seq_timer_reset(q->timer);
        }
        queuefree(q);
    }
}

void snd_seq_queue_client_leave(int client) {
    for (int i = 0; i < SEQ_MAX_QUEUES; i++)
        if (snd_seq_queue* q = queue_list_remove(i, client)) queue_delete(q);
    for (int i = 0; i < SEQ_MAX_QUEUES; i++) {
        snd_seq_queue* q = queueptr(i);
        if (!q) continue;
        if (test_user(q, client)) {
            snd_seq_prioq_leave(&q->tickq, client, false);
            snd_seq_prioq_leave(&q->timeq, client, false);
            snd_seq_queue_use(q->queue, client, 0);
        }
        queuefree(q);
    }
}

void snd_seq_queue_client_leave_cells(int client) {
    for (int i = 0; i < SEQ_MAX_QUEUES; i++) {
        snd_seq_queue* q = queueptr(i);
        if (!q) continue;
        snd_seq_prioq_leave(&q->tickq, client, false);
        snd_seq_prioq_leave(&q->timeq, client, false);
        queuefree(q);
    }
}

void snd_seq_queue_remove_cells(int client, const seq_remove_events* info) {
    for (int i = 0; i < SEQ_MAX_QUEUES; i++) {
        snd_seq_queue* q = queueptr(i);
        if (!q) continue;
        if (test_user(q, client) && (!(info->remove_mode & SEQ_REMOVE_DEST) || q->queue == info->queue)) {
            snd_seq_prioq_remove_events(&q->tickq, client, info);
            snd_seq_prioq_remove_events(&q->timeq, client, info);
        }
        queuefree(q);
    }
}

void snd_seq_check_queue(snd_seq_queue* q, int atomic, int hop) {
    if (!q) return;
    unsigned long flags;
    spin_lock_irqsave(&q->check_lock, flags);
    if (q->check_blocked) {
        q->check_again = true;
        spin_unlock_irqrestore(&q->check_lock, flags);
        return;
    }
    q->check_blocked = true;
    spin_unlock_irqrestore(&q->check_lock, flags);
    for (;;) {
        for (;;) {
            u32 tick = snd_seq_timer_get_cur_tick(q->timer);
            snd_seq_cell* c = snd_seq_prioq_cell_out(&q->tickq, &tick);
            if (!c) break;
            snd_seq_dispatch_event(c, atomic, hop);
        }
        for (;;) {
            seq_real_time now = q->timer->time_now;
            snd_seq_cell* c = snd_seq_prioq_cell_out(&q->timeq, &now);
            if (!c) break;
            snd_seq_dispatch_event(c, atomic, hop);
        }
        spin_lock_irqsave(&q->check_lock, flags);
        if (!q->check_again) {
            q->check_blocked = false;
            spin_unlock_irqrestore(&q->check_lock, flags);
            return;
        }
        q->check_again = false;
        spin_unlock_irqrestore(&q->check_lock, flags);
    }
}

int snd_seq_enqueue_event(snd_seq_cell* cell, int atomic, int hop) {
    if (!cell) return -EINVAL;
    snd_seq_queue* q = queueptr(cell->event.queue);
    if (!q) return -EINVAL;
    snd_seq_event* ev = &cell->event;
    if (ev->flags & SEQ_TIME_MODE_REL) {
        if (seq_ev_is_real(ev)) {
            seq_real_time now = snd_seq_timer_get_cur_time(q->timer);
            ev->time.time.tv_sec += now.tv_sec;
            ev->time.time.tv_nsec += now.tv_nsec;
            normalize(&ev->time.time);
        } else {
            ev->time.tick += snd_seq_timer_get_cur_tick(q->timer);
        }
        ev->flags &= u8(~SEQ_TIME_MODE_REL);
    }
    int err = snd_seq_prioq_cell_in(seq_ev_is_real(ev) ? &q->timeq : &q->tickq, cell);
    if (err < 0) {
        queuefree(q);
        return err;
    }
    snd_seq_check_queue(q, atomic, hop);
    queuefree(q);
    return 0;
}

namespace {

void queue_broadcast_event(snd_seq_queue* q, const snd_seq_event* ev, int atomic, int hop) {
    snd_seq_event sev = *ev;
    sev.flags = 0;
    sev.time.tick = q->timer->tick_now;
    sev.queue = u8(q->queue);
    sev.data.queue.queue = u8(q->queue);
    sev.source = {SEQ_CLIENT_SYSTEM, 0};
    sev.dest.client = SEQ_ADDRESS_SUBSCRIBERS;
    snd_seq_kernel_client_dispatch(SEQ_CLIENT_SYSTEM, &sev, atomic, hop);
}

}  // namespace

int snd_seq_control_queue(snd_seq_event* ev, int atomic, int hop) {
    snd_seq_queue* q = queueptr(ev->data.queue.queue);
    if (!q) return -EINVAL;
    if (!queue_access_lock(q, ev->source.client)) {
        queuefree(q);
        return -EPERM;
    }
    snd_seq_timer* t = q->timer;
    bool announce = false;
    switch (ev->type) {
    case SEQ_EVENT_START:
        snd_seq_prioq_leave(&q->tickq, ev->source.client, true);
        snd_seq_prioq_leave(&q->timeq, ev->source.client, true);
        announce = snd_seq_timer_start(t) >= 0;
        break;
    case SEQ_EVENT_CONTINUE: announce = snd_seq_timer_continue(t) >= 0; break;
    case SEQ_EVENT_STOP:
        snd_seq_timer_stop(t);
        announce = true;
        break;
    case SEQ_EVENT_TEMPO:
        snd_seq_timer_set_tempo(t, ev->data.queue.param.value);
        announce = true;
        break;
    case SEQ_EVENT_SETPOS_TICK:
        announce = snd_seq_timer_set_position_tick(t, ev->data.queue.param.time.tick) >= 0;
        break;
    case SEQ_EVENT_SETPOS_TIME:
        announce = snd_seq_timer_set_position_time(t, ev->data.queue.param.time.time) >= 0;
        break;
    case SEQ_EVENT_QUEUE_SKEW:
        announce = snd_seq_timer_set_skew(t, ev->data.queue.param.skew.value, ev->data.queue.param.skew.base) >= 0;
        break;
    default: break;
    }
    if (announce) queue_broadcast_event(q, ev, atomic, hop);
    queue_access_unlock(q);
    queuefree(q);
    return 0;
}

void seq_queues_delete() {
    for (int i = 0; i < SEQ_MAX_QUEUES; i++) {
        unsigned long flags;
        spin_lock_irqsave(&queue_list_lock, flags);
        snd_seq_queue* q = queue_list[i];
        queue_list[i] = nullptr;
        if (q) num_queues--;
        spin_unlock_irqrestore(&queue_list_lock, flags);
        if (q) queue_delete(q);
    }
}

void snd_seq_info_queues_read(seq_file* m) {
    for (int i = 0; i < SEQ_MAX_QUEUES; i++) {
        snd_seq_queue* q = queueptr(i);
        if (!q) continue;
        snd_seq_timer* t = q->timer;
        seq_real_time now = t->time_now;  // as of the last tick, not brought up to now
        seq_printf(m, "queue %d: [%s]\n", q->queue, q->name);
        seq_printf(m, "owned by client    : %d\n", q->owner);
        seq_printf(m, "lock status        : %s\n", q->locked ? "Locked" : "Free");
        seq_printf(m, "queued time events : %d\n", q->timeq.cells);
        seq_printf(m, "queued tick events : %d\n", q->tickq.cells);
        seq_printf(m, "timer state        : %s\n", t->running ? "Running" : "Stopped");
        seq_printf(m, "timer PPQ          : %d\n", t->ppq);
        seq_printf(m, "current tempo      : %d\n", t->tempo);
        seq_printf(m, "current BPM        : %d\n", t->tempo ? 60000000 / int(t->tempo) : 0);
        seq_printf(m, "current time       : %d.%09d s\n", now.tv_sec, now.tv_nsec);
        seq_printf(m, "current tick       : %d\n", t->tick_now);
        seq_printf(m, "\n");
        queuefree(q);
    }
}

void snd_seq_info_timer_read(seq_file* m) {
    for (int i = 0; i < SEQ_MAX_QUEUES; i++) {
        snd_seq_queue* q = queueptr(i);
        if (!q) continue;
        mutex_lock(&q->timer_mutex);
        snd_seq_timer* t = q->timer;
        if (t->instance && t->instance->timer) {
            seq_printf(m, "Timer for queue %i : %s\n", q->queue, t->instance->timer->name);
            unsigned long ns = snd_timer_resolution(t->instance) * t->period_ticks;
            seq_printf(m, "  Period time : %lu.%09lu\n", ns / 1000000000, ns % 1000000000);
            seq_printf(m, "  Skew : %u / %u\n", t->skew, t->skew_base);
        }
        mutex_unlock(&q->timer_mutex);
        queuefree(q);
    }
}

// ---- the system client ----

int sysclient = -1, announce_port = -1;

namespace {

int event_input_timer(snd_seq_event* ev, int, void*, int atomic, int hop) {
    return snd_seq_control_queue(ev, atomic, hop);
}

}  // namespace

int snd_seq_system_client_init() {
    auto* port = static_cast<snd_seq_port_info*>(kzalloc(sizeof(snd_seq_port_info), GFP_KERNEL));
    if (!port) return -ENOMEM;
    static constinit port_callbacks timer_cb = {};
    timer_cb.event_input = event_input_timer;
    sysclient = snd_seq_create_kernel_client(nullptr, 0, "System");
    if (sysclient < 0) {
        kfree(port);
        return sysclient;
    }
    strcpy(port->name, "Timer");
    port->addr = {u8(sysclient), 0};
    port->capability = SEQ_PORT_CAP_READ | SEQ_PORT_CAP_WRITE | SEQ_PORT_CAP_SUBS_READ;
    port->kernel = u32(uintptr_t(&timer_cb));
    port->flags = 1;
    enum : unsigned { CREATE_PORT = 0xC0A45320 };
    snd_seq_kernel_client_ctl(sysclient, CREATE_PORT, port);
    memset(port, 0, sizeof *port);
    strcpy(port->name, "Announce");
    port->addr = {u8(sysclient), 1};
    port->capability = SEQ_PORT_CAP_READ | SEQ_PORT_CAP_SUBS_READ;
    port->flags = 1;
    snd_seq_kernel_client_ctl(sysclient, CREATE_PORT, port);
    announce_port = port->addr.port;
    kfree(port);
    return 0;
}

void snd_seq_system_client_done() {
    int old = sysclient;
    if (old < 0) return;
    sysclient = announce_port = -1;
    snd_seq_delete_kernel_client(old);
}

void snd_seq_system_broadcast(int client, int port, int type) {
    if (announce_port < 0) return;
    snd_seq_event ev = {};
    ev.type = u8(type);
    ev.source = {u8(sysclient), u8(announce_port)};
    ev.dest = {SEQ_ADDRESS_SUBSCRIBERS, 0};
    ev.data.addr = {u8(client), u8(port)};
    snd_seq_kernel_client_dispatch(sysclient, &ev, 0, 0);
}

int snd_seq_system_notify(int client, int port, snd_seq_event* ev) {
    if (announce_port < 0) return -ENODEV;
    ev->flags = 0;
    ev->source = {u8(sysclient), u8(announce_port)};
    ev->dest = {u8(client), u8(port)};
    return snd_seq_kernel_client_dispatch(sysclient, ev, 0, 0);
}
