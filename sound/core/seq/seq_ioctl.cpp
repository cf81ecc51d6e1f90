// The sequencer's control commands (ioctls of /dev/snd/seq, and the same
// commands of kernel clients), its /proc files and its start-up.
#include <asm/uaccess.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/init.h>
#include <ulvek/kernel.h>
#include <ulvek/printk.h>
#include <ulvek/proc_fs.h>
#include <ulvek/sched.h>
#include <ulvek/seq_device.h>
#include <ulvek/seq_file.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "../core.h"
#include "seq.h"

namespace {

struct system_info_rec {
    s32 queues, clients, ports, channels, cur_clients, cur_queues;
    u8 reserved[24];
};
static_assert(sizeof(system_info_rec) == 48);
struct running_info_rec {
    u8 client, big_endian, cpu_mode, pad;
    u8 reserved[12];
};
static_assert(sizeof(running_info_rec) == 16);
struct client_info_rec {
    s32 client, type;
    char name[64];
    u32 filter;
    u8 multicast_filter[8];
    u8 event_filter[32];
    s32 num_ports, event_lost;
    u8 reserved[64];
};
static_assert(sizeof(client_info_rec) == 188);
struct queue_timer_rec {
    s32 queue, type;
    snd_timer_ident id;
    u32 resolution;
    u8 reserved[64];
};
static_assert(sizeof(queue_timer_rec) == 96);
struct queue_client_rec {
    s32 queue, client, used;
    u8 reserved[64];
};
static_assert(sizeof(queue_client_rec) == 76);

// A client looked up by number, released at scope end.
struct client_ref {
    snd_seq_client* c;
    explicit client_ref(int n) : c(snd_seq_client_use_ptr(n)) {}
    ~client_ref() {
        if (c) snd_seq_client_unlock(c);
    }
};
struct port_ref {
    snd_seq_port* p;
    port_ref(snd_seq_client* c, int n) : p(snd_seq_port_use_ptr(c, n)) {}
    ~port_ref() {
        if (p) snd_seq_port_unlock(p);
    }
};
struct queue_ref {
    snd_seq_queue* q;
    explicit queue_ref(int n) : q(queueptr(n)) {}
    ~queue_ref() {
        if (q) queuefree(q);
    }
};

int snd_seq_ioctl_system_info(snd_seq_client*, void* arg) {
    auto* r = static_cast<system_info_rec*>(arg);
    memset(r, 0, sizeof *r);
    r->queues = SEQ_MAX_QUEUES;
    r->clients = SEQ_MAX_CLIENTS;
    r->ports = SEQ_MAX_PORTS;
    r->channels = 256;
    r->cur_clients = client_usage.cur;
    r->cur_queues = snd_seq_queue_get_cur_queues();
    return 0;
}

int snd_seq_ioctl_running_mode(snd_seq_client*, void* arg) {
    auto* r = static_cast<running_info_rec*>(arg);
    client_ref cl(r->client);
    if (!cl.c) return -ENOENT;
    if (r->big_endian || r->cpu_mode > 4) return -EINVAL;
    return 0;
}

void get_client_info(snd_seq_client* c, client_info_rec* r) {
    r->client = c->number;
    r->type = c->type;
    strlcpy(r->name, c->name, sizeof r->name);
    r->filter = c->filter;
    memcpy(r->event_filter, c->event_filter, sizeof r->event_filter);
    r->num_ports = c->num_ports;
    r->event_lost = c->event_lost;
    memset(r->reserved, 0, sizeof r->reserved);
}

int snd_seq_ioctl_get_client_info(snd_seq_client*, void* arg) {
    auto* r = static_cast<client_info_rec*>(arg);
    client_ref cl(r->client);
    if (!cl.c) return -ENOENT;
    get_client_info(cl.c, r);
    return 0;
}

int snd_seq_ioctl_set_client_info(snd_seq_client* c, void* arg) {
    auto* r = static_cast<client_info_rec*>(arg);
    if (r->client != c->number) return -EPERM;
    if (r->type != c->type) return -EINVAL;
    if (r->name[0]) {
        r->name[sizeof r->name - 1] = 0;
        strlcpy(c->name, r->name, sizeof c->name);
    }
    c->filter = r->filter;
    memcpy(c->event_filter, r->event_filter, sizeof c->event_filter);
    c->event_lost = r->event_lost;
    return 0;
}

void snd_seq_set_port_info(snd_seq_port* p, snd_seq_port_info* r) {
    if (r->name[0]) {
        r->name[sizeof r->name - 1] = 0;
        strlcpy(p->name, r->name, sizeof p->name);
    }
    p->capability = r->capability;
    p->type = r->type;
    p->midi_channels = r->midi_channels;
    p->midi_voices = r->midi_voices;
    p->synth_voices = r->synth_voices;
    p->timestamping = r->flags & 2;
    p->time_real = r->flags & 4;
    p->time_queue = r->time_queue;
}

void snd_seq_get_port_info(snd_seq_port* p, snd_seq_port_info* r) {
    strlcpy(r->name, p->name, sizeof r->name);
    r->capability = p->capability;
    r->type = p->type;
    r->midi_channels = p->midi_channels;
    r->midi_voices = p->midi_voices;
    r->synth_voices = p->synth_voices;
    r->read_use = int(p->c_src.count);
    r->write_use = int(p->c_dest.count);
    r->flags = 0;
    if (p->timestamping) {
        r->flags |= 2;
        if (p->time_real) r->flags |= 4;
        r->time_queue = u8(p->time_queue);
    }
}

int create_port_k(snd_seq_client* c, void* arg, bool kernel) {
    auto* r = static_cast<snd_seq_port_info*>(arg);
    if (r->addr.client != c->number) return -EPERM;
    snd_seq_port* p = snd_seq_create_port(c, (r->flags & 1) ? r->addr.port : -1);
    if (!p) return -ENOMEM;
    if (c->type == SEQ_USER_CLIENT && r->kernel) {
        snd_seq_delete_port(c, p->addr.port);
        return -EINVAL;
    }
    if (kernel && r->kernel) {
        auto* cb = reinterpret_cast<const port_callbacks*>(uintptr_t(r->kernel));
        if (cb->owner) p->owner = static_cast<module*>(cb->owner);
        p->private_data = cb->private_data;
        p->c_src.open = cb->subscribe;
        p->c_src.close = cb->unsubscribe;
        p->c_dest.open = cb->use;
        p->c_dest.close = cb->unuse;
        p->event_input = cb->event_input;
        p->private_free = cb->private_free;
    }
    r->addr = p->addr;
    snd_seq_set_port_info(p, r);
    snd_seq_system_broadcast(p->addr.client, p->addr.port, SEQ_EVENT_PORT_START);
    return 0;
}

int snd_seq_ioctl_delete_port(snd_seq_client* c, void* arg) {
    auto* r = static_cast<snd_seq_port_info*>(arg);
    if (r->addr.client != c->number) return -EPERM;
    int err = snd_seq_delete_port(c, r->addr.port);
    if (!err) snd_seq_system_broadcast(c->number, r->addr.port, SEQ_EVENT_PORT_EXIT);
    return err;
}

int snd_seq_ioctl_get_port_info(snd_seq_client*, void* arg) {
    auto* r = static_cast<snd_seq_port_info*>(arg);
    client_ref cl(r->addr.client);
    if (!cl.c) return -ENXIO;
    port_ref pr(cl.c, r->addr.port);
    if (!pr.p) return -ENOENT;
    snd_seq_get_port_info(pr.p, r);
    return 0;
}

int snd_seq_ioctl_set_port_info(snd_seq_client* c, void* arg) {
    auto* r = static_cast<snd_seq_port_info*>(arg);
    if (r->addr.client != c->number) return -EPERM;
    port_ref pr(c, r->addr.port);
    if (pr.p) snd_seq_set_port_info(pr.p, r);
    return 0;
}

int check_subscription_permission(snd_seq_client* c, snd_seq_port* sp, snd_seq_port* dp, subs_info* s) {
    if (c->number != s->sender.client && c->number != s->dest.client &&
        ((sp->capability | dp->capability) & SEQ_PORT_CAP_NO_EXPORT))
        return -EPERM;
    u32 rd = SEQ_PORT_CAP_READ | SEQ_PORT_CAP_SUBS_READ, wr = SEQ_PORT_CAP_WRITE | SEQ_PORT_CAP_SUBS_WRITE;
    if (c->number != s->sender.client && (sp->capability & rd) != rd) return -EPERM;
    if (c->number != s->dest.client && (dp->capability & wr) != wr) return -EPERM;
    return 0;
}

template <bool subscribe>
int ioctl_subscription(snd_seq_client* c, void* arg) {
    auto* s = static_cast<subs_info*>(arg);
    constexpr int missing = subscribe ? -EINVAL : -ENXIO;
    client_ref rc(s->dest.client);
    if (!rc.c) return missing;
    client_ref sc(s->sender.client);
    if (!sc.c) return missing;
    port_ref sp(sc.c, s->sender.port);
    if (!sp.p) return missing;
    port_ref dp(rc.c, s->dest.port);
    if (!dp.p) return missing;
    if (check_subscription_permission(c, sp.p, dp.p, s)) return -EPERM;
    int err = subscribe ? snd_seq_port_connect(c, sc.c, sp.p, rc.c, dp.p, s)
                        : snd_seq_port_disconnect(c, sc.c, sp.p, rc.c, dp.p, s);
    if (!err) {
        snd_seq_event ev = {};
        ev.type = subscribe ? SEQ_EVENT_PORT_SUBSCRIBED : SEQ_EVENT_PORT_UNSUBSCRIBED;
        ev.data.connect = {s->sender, s->dest};
        snd_seq_system_notify(SEQ_ADDRESS_SUBSCRIBERS, 0, &ev);
    }
    return err;
}

int snd_seq_ioctl_subscribe_port(snd_seq_client* c, void* arg) { return ioctl_subscription<true>(c, arg); }
int snd_seq_ioctl_unsubscribe_port(snd_seq_client* c, void* arg) { return ioctl_subscription<false>(c, arg); }

void fill_queue_info(snd_seq_queue* q, queue_info_rec* r) {
    r->queue = q->queue;
    r->owner = q->owner;
    r->locked = q->locked;
}

int snd_seq_ioctl_create_queue(snd_seq_client* c, void* arg) {
    auto* r = static_cast<queue_info_rec*>(arg);
    int n = snd_seq_queue_alloc(c->number, r->locked, r->flags);
    if (n < 0) return n;
    queue_ref qr(n);
    if (!qr.q) return -EINVAL;
    fill_queue_info(qr.q, r);
    if (!r->name[0]) snprintf(r->name, sizeof r->name, "Queue-%d", n);
    strlcpy(qr.q->name, r->name, sizeof qr.q->name);
    return 0;
}

int snd_seq_ioctl_delete_queue(snd_seq_client* c, void* arg) {
    return snd_seq_queue_delete(c->number, static_cast<queue_info_rec*>(arg)->queue);
}

int snd_seq_ioctl_get_queue_info(snd_seq_client*, void* arg) {
    auto* r = static_cast<queue_info_rec*>(arg);
    queue_ref qr(r->queue);
    if (!qr.q) return -EINVAL;
    memset(r, 0, sizeof *r);
    fill_queue_info(qr.q, r);
    strlcpy(r->name, qr.q->name, sizeof r->name);
    return 0;
}

int snd_seq_ioctl_set_queue_info(snd_seq_client* c, void* arg) {
    auto* r = static_cast<queue_info_rec*>(arg);
    if (r->owner != c->number) return -EINVAL;
    if (!snd_seq_queue_check_access(r->queue, c->number)) return -EPERM;
    if (snd_seq_queue_set_owner(r->queue, c->number, r->locked) < 0) return -EPERM;
    if (r->locked) snd_seq_queue_use(r->queue, c->number, 1);
    queue_ref qr(r->queue);
    if (!qr.q) return -EINVAL;
    if (qr.q->owner != c->number) return -EPERM;
    r->name[sizeof r->name - 1] = 0;
    strlcpy(qr.q->name, r->name, sizeof qr.q->name);
    return 0;
}

int snd_seq_ioctl_get_named_queue(snd_seq_client*, void* arg) {
    auto* r = static_cast<queue_info_rec*>(arg);
    snd_seq_queue* q = snd_seq_queue_find_name(r->name);
    if (!q) return -EINVAL;
    fill_queue_info(q, r);
    queuefree(q);
    return 0;
}

int snd_seq_ioctl_get_queue_status(snd_seq_client*, void* arg) {
    auto* r = static_cast<queue_status_rec*>(arg);
    queue_ref qr(r->queue);
    if (!qr.q) return -EINVAL;
    memset(r, 0, sizeof *r);
    r->queue = qr.q->queue;
    r->events = qr.q->tickq.cells + qr.q->timeq.cells;
    r->tick = snd_seq_timer_get_cur_tick(qr.q->timer);
    r->time = snd_seq_timer_get_cur_time(qr.q->timer);
    r->running = qr.q->timer->running;
    return 0;
}

int snd_seq_ioctl_get_queue_tempo(snd_seq_client*, void* arg) {
    auto* r = static_cast<snd_seq_queue_tempo*>(arg);
    queue_ref qr(r->queue);
    if (!qr.q) return -EINVAL;
    memset(r, 0, sizeof *r);
    r->queue = qr.q->queue;
    r->tempo = qr.q->timer->tempo;
    r->ppq = qr.q->timer->ppq;
    r->skew_value = qr.q->timer->skew;
    r->skew_base = qr.q->timer->skew_base;
    return 0;
}

int snd_seq_ioctl_set_queue_tempo(snd_seq_client* c, void* arg) {
    return snd_seq_set_queue_tempo(c->number, static_cast<snd_seq_queue_tempo*>(arg));
}

int snd_seq_ioctl_get_queue_timer(snd_seq_client*, void* arg) {
    auto* r = static_cast<queue_timer_rec*>(arg);
    queue_ref qr(r->queue);
    if (!qr.q) return -EINVAL;
    if (mutex_lock_interruptible(&qr.q->timer_mutex)) return -ERESTARTSYS;
    memset(r, 0, sizeof *r);
    r->queue = qr.q->queue;
    r->type = qr.q->timer->kind;
    if (r->type == 0) {
        r->id = qr.q->timer->ident;
        r->resolution = qr.q->timer->wanted_rate;
    }
    mutex_unlock(&qr.q->timer_mutex);
    return 0;
}

int snd_seq_ioctl_set_queue_timer(snd_seq_client* c, void* arg) {
    auto* r = static_cast<queue_timer_rec*>(arg);
    if (r->type != 0) return -EINVAL;
    if (!snd_seq_queue_check_access(r->queue, c->number)) return -EPERM;
    queue_ref qr(r->queue);
    if (!qr.q) return -ENXIO;
    if (mutex_lock_interruptible(&qr.q->timer_mutex)) return -ERESTARTSYS;
    snd_seq_timer* t = qr.q->timer;
    snd_seq_timer_close(qr.q);
    t->kind = r->type;
    t->ident = r->id;
    t->wanted_rate = r->resolution;
    int err = snd_seq_timer_open(qr.q);
    if (err < 0) {
        // The caller hears of the failure; the queue runs on on the
        // default timer rather than on none.
        snd_seq_timer_defaults(t);
        ignore_result(snd_seq_timer_open(qr.q));
    }
    mutex_unlock(&qr.q->timer_mutex);
    return err;
}

// Whether the caller uses the queue: the record's client is not asked.
int snd_seq_ioctl_get_queue_client(snd_seq_client* c, void* arg) {
    auto* r = static_cast<queue_client_rec*>(arg);
    int used = snd_seq_queue_is_used(r->queue, c->number);
    if (used < 0) return -EINVAL;
    r->used = used;
    r->client = c->number;
    return 0;
}

int snd_seq_ioctl_set_queue_client(snd_seq_client* c, void* arg) {
    auto* r = static_cast<queue_client_rec*>(arg);
    if (r->used >= 0) {
        int err = snd_seq_queue_use(r->queue, c->number, r->used);
        if (err < 0) return err;
    }
    return snd_seq_ioctl_get_queue_client(c, arg);
}

int snd_seq_ioctl_get_client_pool(snd_seq_client*, void* arg) {
    auto* r = static_cast<client_pool_rec*>(arg);
    client_ref cl(r->client);
    if (!cl.c) return -ENOENT;
    mutex_guard g(&cl.c->pool_mutex);
    // The answer's client field stays cleared.
    memset(r, 0, sizeof *r);
    r->output_pool = cl.c->pool->size;
    r->output_room = cl.c->pool->room;
    r->output_free = r->output_pool;
    if (cl.c->pool->total_cells) r->output_free = seq_unused_cells(cl.c->pool);
    if (cl.c->type == SEQ_USER_CLIENT) {
        r->input_pool = cl.c->fifo_pool_size;
        r->input_free = r->input_pool;
        if (cl.c->fifo) r->input_free = seq_unused_cells(cl.c->fifo->pool);
    }
    return 0;
}

// Empties the client's output pool for a new size. The size goes in first,
// so that a write of another thread that sets the pool up meanwhile makes it
// of the new size. While the pool closes, no cell is handed out; events the
// client's other threads were sending when it began reach the queues after
// any single sweep, so the sweep is repeated until every cell is back.
void resize_output_pool(snd_seq_client* c, int size) {
    snd_seq_pool* pool = c->pool;
    unsigned long flags;
    spin_lock_irqsave(&pool->lock, flags);
    pool->size = size;
    bool was_set_up = pool->cells;
    if (was_set_up) pool->closing = 1;
    spin_unlock_irqrestore(&pool->lock, flags);
    if (!was_set_up) return;
    wake_up_all(&pool->output_sleep);
    for (;;) {
        snd_seq_queue_client_leave_cells(c->number);
        if (!atomic_read(&pool->in_use)) break;
        schedule_timeout_uninterruptible(1);
    }
    snd_seq_pool_done(pool);
}

int snd_seq_ioctl_set_client_pool(snd_seq_client* c, void* arg) {
    auto* r = static_cast<client_pool_rec*>(arg);
    if (r->client != c->number) return -EINVAL;
    {
        mutex_guard g(&c->pool_mutex);
        if (r->output_pool >= 1 && r->output_pool <= 2000 && (r->output_pool != c->pool->size || !c->pool->cells)) {
            resize_output_pool(c, r->output_pool);
            int err = snd_seq_pool_init(c->pool);
            if (err < 0) return err;
        }
        if (c->type == SEQ_USER_CLIENT && c->fifo && r->input_pool >= 1 && r->input_pool <= 2000 &&
            r->input_pool != c->fifo_pool_size) {
            int err = snd_seq_fifo_resize(c->fifo, r->input_pool);
            if (err < 0) return err;
            c->fifo_pool_size = r->input_pool;
        }
        if (r->output_room >= 1 && r->output_room <= c->pool->size) c->pool->room = r->output_room;
    }
    return snd_seq_ioctl_get_client_pool(c, arg);
}

int snd_seq_ioctl_remove_events(snd_seq_client* c, void* arg) {
    auto* r = static_cast<seq_remove_events*>(arg);
    // Input removal applies to the whole FIFO.
    if ((r->remove_mode & SEQ_REMOVE_INPUT) && c->type == SEQ_USER_CLIENT && c->fifo) snd_seq_fifo_clear(c->fifo);
    if (r->remove_mode & SEQ_REMOVE_OUTPUT) snd_seq_queue_remove_cells(c->number, r);
    return 0;
}

int snd_seq_ioctl_get_subscription(snd_seq_client*, void* arg) {
    auto* s = static_cast<subs_info*>(arg);
    client_ref sc(s->sender.client);
    if (!sc.c) return -EINVAL;
    port_ref sp(sc.c, s->sender.port);
    if (!sp.p) return -EINVAL;
    return snd_seq_port_get_subscription(&sp.p->c_src, s->dest, s);
}

int snd_seq_ioctl_query_subs(snd_seq_client*, void* arg) {
    auto* r = static_cast<query_subs_rec*>(arg);
    client_ref cl(r->root.client);
    if (!cl.c) return -ENXIO;
    port_ref pr(cl.c, r->root.port);
    if (!pr.p) return -ENXIO;
    subs_group* g;
    if (r->type == 0) g = &pr.p->c_src;
    else if (r->type == 1) g = &pr.p->c_dest;
    else return -ENXIO;
    int err = -ENOENT;
    mutex_lock(&g->list_mutex);
    r->num_subs = int(g->count);
    int i = 0;
    list_link* l;
    list_for_each(l, &g->list) {
        if (i++ == r->index) {
            snd_seq_subscription* s = r->type == 0 ? container_of(l, snd_seq_subscription, src_list)
                                               : container_of(l, snd_seq_subscription, dest_list);
            r->addr = r->type == 0 ? s->info.dest : s->info.sender;
            r->flags = s->info.flags;
            r->queue = s->info.queue;
            err = 0;
            break;
        }
    }
    mutex_unlock(&g->list_mutex);
    return err;
}

int snd_seq_ioctl_query_next_client(snd_seq_client*, void* arg) {
    auto* r = static_cast<client_info_rec*>(arg);
    // Past the last number there is none; a huge number must not wrap
    // round to a walk over every int.
    if (r->client >= SEQ_MAX_CLIENTS) return -ENOENT;
    for (int n = r->client < 0 ? 0 : r->client + 1; n < SEQ_MAX_CLIENTS; n++) {
        client_ref cl(n);
        if (cl.c) {
            get_client_info(cl.c, r);
            return 0;
        }
    }
    return -ENOENT;
}

int snd_seq_ioctl_query_next_port(snd_seq_client*, void* arg) {
    auto* r = static_cast<snd_seq_port_info*>(arg);
    client_ref cl(r->addr.client);
    if (!cl.c) return -ENXIO;
    snd_seq_port* p = snd_seq_port_query_nearest(cl.c, u8(r->addr.port + 1));
    if (!p) return -ENOENT;
    r->addr = p->addr;
    snd_seq_get_port_info(p, r);
    snd_seq_port_unlock(p);
    return 0;
}

int snd_seq_ioctl_create_port(snd_seq_client* c, void* arg) { return create_port_k(c, arg, false); }
int create_port_kernel(snd_seq_client* c, void* arg) { return create_port_k(c, arg, true); }

struct ioctl_entry {
    unsigned cmd;
    int (*fn)(snd_seq_client* c, void* arg);
};
constexpr ioctl_entry ioctl_tables[] = {
    {0xC0305302, snd_seq_ioctl_system_info},
    {0xC0105303, snd_seq_ioctl_running_mode},
    {0xC0BC5310, snd_seq_ioctl_get_client_info},
    {0x80BC5311, snd_seq_ioctl_set_client_info},
    {0xC0A45320, snd_seq_ioctl_create_port},
    {0x80A45321, snd_seq_ioctl_delete_port},
    {0xC0A45322, snd_seq_ioctl_get_port_info},
    {0x80A45323, snd_seq_ioctl_set_port_info},
    {0x80505330, snd_seq_ioctl_subscribe_port},
    {0x80505331, snd_seq_ioctl_unsubscribe_port},
    {0xC08C5332, snd_seq_ioctl_create_queue},
    {0x808C5333, snd_seq_ioctl_delete_queue},
    {0xC08C5334, snd_seq_ioctl_get_queue_info},
    {0xC08C5335, snd_seq_ioctl_set_queue_info},
    {0xC08C5336, snd_seq_ioctl_get_named_queue},
    {0xC05C5340, snd_seq_ioctl_get_queue_status},
    {0xC02C5341, snd_seq_ioctl_get_queue_tempo},
    {0x802C5342, snd_seq_ioctl_set_queue_tempo},
    {0xC0605345, snd_seq_ioctl_get_queue_timer},
    {0x80605346, snd_seq_ioctl_set_queue_timer},
    {0xC04C5349, snd_seq_ioctl_get_queue_client},
    {0x804C534A, snd_seq_ioctl_set_queue_client},
    {0xC058534B, snd_seq_ioctl_get_client_pool},
    {0x8058534C, snd_seq_ioctl_set_client_pool},
    {0xC0505350, snd_seq_ioctl_get_subscription},
    {0xC0BC5351, snd_seq_ioctl_query_next_client},
    {0xC0A45352, snd_seq_ioctl_query_next_port},
    {0x8040534E, snd_seq_ioctl_remove_events},
    {0xC058534F, snd_seq_ioctl_query_subs},
};

}  // namespace

int snd_seq_set_queue_tempo(int client, snd_seq_queue_tempo* tempo) {
    if (!snd_seq_queue_check_access(tempo->queue, client)) return -EPERM;
    return snd_seq_queue_timer_set_tempo(tempo->queue, client, tempo->tempo, tempo->ppq, tempo->skew_value,
                                         tempo->skew_base);
}
EXPORT_SYMBOL(snd_seq_set_queue_tempo);

long snd_seq_do_ioctl(snd_seq_client* c, unsigned cmd, void* arg, bool kernel) {
    if (cmd == 0x40045300 || cmd == 0x40045301) {
        int v = cmd == 0x40045300 ? 0x00010001 : c->number;
        if (kernel) {
            *static_cast<int*>(arg) = v;
            return 0;
        }
        return put_user(v, static_cast<int*>(arg)) ? -EFAULT : 0;
    }
    if (!arg) return -EFAULT;
    for (const ioctl_entry& e : ioctl_tables) {
        if (e.cmd != cmd) continue;
        auto fn = e.fn;
        if (kernel && fn == snd_seq_ioctl_create_port) fn = create_port_kernel;
        if (kernel) return fn(c, arg);
        // Records are at most 188 bytes: copied whole in and, for read
        // commands, whole out again.
        unsigned size = (cmd >> 16) & 0x1FFF;
        union {
            u8 bytes[192];
            u32 align;
        } rec;
        if (size > sizeof rec.bytes) return -EINVAL;
        if (copy_from_user(rec.bytes, arg, size)) return -EFAULT;
        int err = fn(c, rec.bytes);
        if (err >= 0 && (cmd & 0x40000000) && copy_to_user(arg, rec.bytes, size)) return -EFAULT;
        return err;
    }
    return -ENOTTY;
}

// ---- /proc/asound/seq and start-up ----


namespace {

int clients_show(seq_file* m, void*) {
    snd_seq_info_clients_read(m);
    return 0;
}
int queues_show(seq_file* m, void*) {
    snd_seq_info_queues_read(m);
    return 0;
}
int timer_show(seq_file* m, void*) {
    snd_seq_info_timer_read(m);
    return 0;
}

device seq_dev;

int __init mavo_seq_init() {
    int err = snd_seq_system_client_init();
    if (err < 0) return err;
    snd_device_initialize(&seq_dev, nullptr);
    ignore_result(dev_set_name(&seq_dev, "seq"));
    err = snd_register_device(SNDRV_DEVICE_TYPE_SEQUENCER, nullptr, 0, &snd_seq_f_ops, nullptr, &seq_dev);
    if (err < 0) {
        pr_err("MAVO: seq: unable to register device (%i)\n", err);
        put_device(&seq_dev);
        snd_seq_system_client_done();
        return err;
    }
    if (proc_dir_entry* dir = snd_proc_seq_root) {
        proc_create("clients", 0444, dir, &single_show_fops<clients_show>);
        proc_create("queues", 0444, dir, &single_show_fops<queues_show>);
        proc_create("timer", 0444, dir, &single_show_fops<timer_show>);
    }
    // Sequencer drivers may be asked for from now on.
    snd_seq_autoload_init();
    return 0;
}
late_initcall(mavo_seq_init);

}  // namespace
