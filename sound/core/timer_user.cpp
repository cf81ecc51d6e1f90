// The timer device file (/dev/snd/timer): enumeration and queries of the
// timers, one selected instance per file with its queue of tick or event
// records; the system timer on the jiffies clock; /proc/asound/timers and
// the start-up of the timer core.
#include <asm/uaccess.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/fasync.h>
#include <ulvek/fcntl.h>
#include <ulvek/gfp.h>
#include <ulvek/init.h>
#include <ulvek/jiffies.h>
#include <ulvek/kernel.h>
#include <ulvek/poll.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/signal.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/timer.h>

#include "core.h"
#include "timer.h"

namespace {

// A record of tick mode: ticks that arrived at one resolution are summed here, so the reader sees
// counts per resolution and not one record per interrupt.
struct snd_timer_tick_rec {
    u32 resolution, ticks;
};
// A record of event mode. val holds a tick count for a TICK event and the resolution for
// RESOLUTION events and for those queued by snd_timer_user_ccallback.
struct snd_timer_event_rec {
    s32 event;
    s32 tstamp[2];
    u32 val;
};
// User space reads these records straight from the device, so their sizes are part of the
// interface and a read consumes the queue in steps of 8 or 16 bytes.
static_assert(sizeof(snd_timer_tick_rec) == 8 && sizeof(snd_timer_event_rec) == 16);

struct snd_timer_user {
    snd_timer_instance* instance;
    // Chooses the record type, the array realloc_queue allocates and the tick callback select
    // installs. It can change only while no instance is selected.
    int tread;
    // ticks is the count handed to snd_timer_start on START. overrun counts records dropped on a
    // full queue, and START and PARAMS leave it standing.
    unsigned long ticks, overrun;
    // A ring: queue_head is the oldest record, queue_tail the next free slot. The two are equal
    // both when the ring is empty and when it is full, so queue_used is what tells those cases
    // apart.
    int queue_head, queue_tail, queue_used, queue_size;
    // One of the two arrays is set and the other is null. Open starts with this one, and
    // realloc_queue later picks by tread.
    snd_timer_tick_rec* queue;
    snd_timer_event_rec* event_queue;
    spinlock queue_lock;  // guards: the queue, its indices and size, the array pointers
    // The resolution last announced as an event. START sets it to zero so that the next interrupt
    // with a nonzero resolution counts as a change.
    unsigned long last_resolution;
    unsigned event_filter;
    // The time of the latest event in the range START to PAUSE, kept in both modes because STATUS
    // reports it.
    s32 trigger_tstamp[2];
    waitqueue_head qchange_sleep;
    fasync_struct* fasync_list;
    mutex tread_sem;  // the tread semaphore: SELECT against TREAD
};

struct ginfo_rec {
    snd_timer_ident tid;
    u32 flags;
    s32 card;
    char id[64];
    char name[80];
    u32 reserved0, resolution, resolution_min, resolution_max, clients;
    u8 reserved[32];
};
static_assert(sizeof(ginfo_rec) == 224);
struct gparams_rec {
    snd_timer_ident tid;
    u32 period_num, period_den;
    u8 reserved[32];
};
static_assert(sizeof(gparams_rec) == 60);
struct gstatus_rec {
    snd_timer_ident tid;
    u32 resolution, resolution_num, resolution_den;
    u8 reserved[32];
};
static_assert(sizeof(gstatus_rec) == 64);
struct select_rec {
    snd_timer_ident id;
    u8 reserved[32];
};
static_assert(sizeof(select_rec) == 52);
struct info_rec {
    u32 flags;
    s32 card;
    char id[64];
    char name[80];
    u32 reserved0, resolution;
    u8 reserved[64];
};
static_assert(sizeof(info_rec) == 224);
struct params_rec {
    u32 flags, ticks, queue_size, reserved0, filter;
    u8 reserved[60];
};
static_assert(sizeof(params_rec) == 80);
struct status_rec {
    s32 tstamp[2];
    u32 resolution, lost, overrun, queue;
    u8 reserved[64];
};
static_assert(sizeof(status_rec) == 88);

// The bits from 16 upwards carry the argument's size, so a record and its command number must
// change together. For example 0xc0e05403 holds 0xe0, which is 224, the size asserted for
// ginfo_rec; 0x80505412 holds 0x50, which is 80, the size of params_rec.
enum : unsigned {
    TIMER_IOC_VERSION = 0x40045400, TIMER_IOC_NEXT_DEVICE = 0xc0145401, TIMER_IOC_TREAD = 0x80045402,
    TIMER_IOC_GINFO = 0xc0e05403, TIMER_IOC_GPARAMS = 0x803c5404, TIMER_IOC_GSTATUS = 0xc0405405,
    TIMER_IOC_SELECT = 0x80345410, TIMER_IOC_INFO = 0x40e05411, TIMER_IOC_PARAMS = 0x80505412,
    TIMER_IOC_STATUS = 0x40585414, TIMER_IOC_START = 0x20005420, TIMER_IOC_STOP = 0x20005421,
    TIMER_IOC_CONTINUE = 0x20005422, TIMER_IOC_PAUSE = 0x20005423,
    TIMER_IOC_START_OLD = 0x200054a0, TIMER_IOC_STOP_OLD = 0x200054a1, TIMER_IOC_CONTINUE_OLD = 0x200054a2,
    TIMER_IOC_PAUSE_OLD = 0x200054a3,
};
enum : u32 { TIMER_PARAM_AUTO = 1, TIMER_PARAM_EXCLUSIVE = 2, TIMER_PARAM_EARLY_EVENT = 4 };
// The event bits a caller may ask for; params answers -EINVAL if the filter has a bit outside this
// mask.
constexpr u32 kFilterMask = 0x0006f1bf;

// Reaches both kinds of waiter: processes that asked for SIGIO through fasync, and those asleep in
// read or poll. The callbacks call it after they drop queue_lock.
void wake_readers(snd_timer_user* tu) {
    kill_fasync(&tu->fasync_list, SIGIO, POLL_IN);
    wake_up(&tu->qchange_sleep);
}

// queue_lock is held; false when the queue was full.
bool snd_timer_user_append_to_tqueue(snd_timer_user* tu, const snd_timer_event_rec* r) {
    if (tu->queue_used >= tu->queue_size) {
        tu->overrun++;
        return false;
    }
    tu->event_queue[tu->queue_tail++] = *r;
    tu->queue_tail %= tu->queue_size;
    tu->queue_used++;
    return true;
}

// The tick-mode callback. Ticks with the resolution of the newest record are added to it, so a
// slow reader gets larger counts instead of a full queue. Three interrupts of one tick at 1000000
// with no read between them leave a single record with ticks 3.
void snd_timer_user_interrupt(snd_timer_instance* ti, unsigned long resolution, unsigned long ticks) {
    auto* tu = static_cast<snd_timer_user*>(ti->callback_data);
    spin_lock(&tu->queue_lock);
    if (tu->queue_used > 0) {
        // The newest record sits just before the tail, and the tail wraps: with 128 slots and a
        // tail of 0 it is slot 127. The check on queue_used comes first because with an empty ring
        // that slot holds a record already read, or nothing yet.
        int prev = tu->queue_tail == 0 ? tu->queue_size - 1 : tu->queue_tail - 1;
        if (tu->queue[prev].resolution == resolution) {
            tu->queue[prev].ticks += u32(ticks);
            goto out;
        }
    }
    // Reached when the ring is empty or the resolution has changed, so a full ring loses ticks
    // only if they come with a new resolution.
    if (tu->queue_used >= tu->queue_size) {
        tu->overrun++;
    } else {
        tu->queue[tu->queue_tail++] = {u32(resolution), u32(ticks)};
        tu->queue_tail %= tu->queue_size;
        tu->queue_used++;
    }
out:
    spin_unlock(&tu->queue_lock);
    wake_readers(tu);
}

// The event-mode callback. One interrupt can queue two records, first the changed resolution and
// then the ticks, so the reader knows the new resolution before it meets ticks counted in it. Both
// share one time stamp.
void snd_timer_user_tinterrupt(snd_timer_instance* ti, unsigned long resolution, unsigned long ticks) {
    auto* tu = static_cast<snd_timer_user*>(ti->callback_data);
    constexpr u32 res_bit = 1u << SNDRV_TIMER_EVENT_RESOLUTION, tick_bit = 1u << SNDRV_TIMER_EVENT_TICK;
    if (!(tu->event_filter & (res_bit | tick_bit))) return;
    s32 ts[2] = {0, 0};
    // The clock is read before the lock is taken, and not at all when there is neither a change
    // nor a tick to report.
    if (tu->last_resolution != resolution || ticks) snd_timer_tstamp(ts);
    bool changed = false;
    spin_lock(&tu->queue_lock);
    if ((tu->event_filter & res_bit) && tu->last_resolution != resolution) {
        snd_timer_event_rec r = {SNDRV_TIMER_EVENT_RESOLUTION, {ts[0], ts[1]}, u32(resolution)};
        changed = snd_timer_user_append_to_tqueue(tu, &r);
        tu->last_resolution = resolution;
    }
    if ((tu->event_filter & tick_bit) && ticks) {
        if (tu->queue_used > 0) {
            int prev = tu->queue_tail == 0 ? tu->queue_size - 1 : tu->queue_tail - 1;
            snd_timer_event_rec* r = &tu->event_queue[prev];
            // Ticks merge only if the newest record is itself a TICK. With TICK 5, then STOP, then
            // 2 more ticks, the last two get their own record, which keeps the order of events
            // visible. A merged record carries the time of its latest tick.
            if (r->event == SNDRV_TIMER_EVENT_TICK) {
                r->tstamp[0] = ts[0];
                r->tstamp[1] = ts[1];
                r->val += u32(ticks);
                changed = true;
                goto out;
            }
        }
        snd_timer_event_rec r = {SNDRV_TIMER_EVENT_TICK, {ts[0], ts[1]}, u32(ticks)};
        if (snd_timer_user_append_to_tqueue(tu, &r)) changed = true;
    }
out:
    spin_unlock(&tu->queue_lock);
    // A wake-up is sent only if a record was added or enlarged; otherwise readers would wake to an
    // unchanged queue.
    if (changed) wake_readers(tu);
}

// Receives the instance's state changes. The time stamp is saved before the mode and filter are
// looked at, because STATUS needs it in tick mode too, where no event record is queued.
void snd_timer_user_ccallback(snd_timer_instance* ti, int event, const s32 tstamp[2], unsigned long resolution) {
    auto* tu = static_cast<snd_timer_user*>(ti->callback_data);
    if (event >= SNDRV_TIMER_EVENT_START && event <= SNDRV_TIMER_EVENT_PAUSE) {
        tu->trigger_tstamp[0] = tstamp[0];
        tu->trigger_tstamp[1] = tstamp[1];
    }
    if (!tu->tread || !(tu->event_filter & (1u << (event % 32)))) return;
    snd_timer_event_rec r = {event, {tstamp[0], tstamp[1]}, u32(resolution)};
    unsigned long flags;
    // The interrupt state is saved and restored rather than simply enabled again, so the callback
    // also works when its caller already has interrupts off.
    spin_lock_irqsave(&tu->queue_lock, flags);
    ignore_result(snd_timer_user_append_to_tqueue(tu, &r));
    spin_unlock_irqrestore(&tu->queue_lock, flags);
    wake_readers(tu);
}

// Replaces the queue by one of `size` records of the current mode.
int realloc_queue(snd_timer_user* tu, int size) {
    snd_timer_tick_rec* q = nullptr;
    snd_timer_event_rec* tq = nullptr;
    // Allocated before the lock is taken, since GFP_KERNEL may sleep and a spinlock holder must
    // not.
    if (tu->tread) tq = static_cast<snd_timer_event_rec*>(kmalloc(size_t(size) * sizeof(snd_timer_event_rec), GFP_KERNEL));
    else q = static_cast<snd_timer_tick_rec*>(kmalloc(size_t(size) * sizeof(snd_timer_tick_rec), GFP_KERNEL));
    if (!q && !tq) return -ENOMEM;
    spin_lock_irq(&tu->queue_lock);
    kfree(tu->queue);
    kfree(tu->event_queue);
    tu->queue = q;
    tu->event_queue = tq;
    tu->queue_size = size;
    tu->queue_head = tu->queue_tail = tu->queue_used = 0;
    spin_unlock_irq(&tu->queue_lock);
    return 0;
}

// A new file starts in tick mode with no instance, a ring of 128 records and a start count of 1.
// The zeroed allocation supplies the other starting values, such as an empty ring and an event
// filter that lets nothing through.
int snd_timer_user_open(inode* ino, file* f) {
    int err = nonseekable_open(ino, f);
    if (err < 0) return err;
    auto* tu = static_cast<snd_timer_user*>(kzalloc(sizeof(snd_timer_user), GFP_KERNEL));
    if (!tu) return -ENOMEM;
    spin_lock_init(&tu->queue_lock);
    init_waitqueue_head(&tu->qchange_sleep);
    mutex_init(&tu->tread_sem);
    tu->ticks = 1;
    tu->queue_size = 128;
    tu->queue = static_cast<snd_timer_tick_rec*>(kmalloc(128 * sizeof(snd_timer_tick_rec), GFP_KERNEL));
    if (!tu->queue) {
        kfree(tu);
        return -ENOMEM;
    }
    f->private_data = tu;
    return 0;
}

// The instance is closed before the queues are freed, because its callbacks reach them through
// callback_data. The file is taken off the fasync list before tu, which holds the head of that
// list, is freed.
int snd_timer_user_release(inode*, file* f) {
    auto* tu = static_cast<snd_timer_user*>(f->private_data);
    if (!tu) return 0;
    f->private_data = nullptr;
    mutex_lock(&tu->tread_sem);
    if (tu->instance) ignore_result(snd_timer_close(tu->instance));
    mutex_unlock(&tu->tread_sem);
    ignore_result(fasync_helper(-1, f, 0, &tu->fasync_list));
    kfree(tu->queue);
    kfree(tu->event_queue);
    kfree(tu);
    return 0;
}

// Fills in the id that next_device returns. A null timer gives class NONE with -1 in the number
// fields, which is how an enumerating caller sees the end of the list. A timer without a card has
// card number -1.
void put_id(snd_timer_ident* id, const snd_timer* t) {
    if (!t) {
        *id = {SNDRV_TIMER_CLASS_NONE, SNDRV_TIMER_SCLASS_NONE, -1, -1, -1};
        return;
    }
    *id = {t->timer_class, SNDRV_TIMER_SCLASS_NONE, t->card ? t->card->number : -1, t->device, t->subdevice};
}

// Returns the first timer after the id passed in, so a caller walks the list by feeding each
// answer back. It relies on the list being sorted by class, card, device and subdevice, since the
// first match is taken as the next one. A negative class asks for the first timer.
int next_device(void* arg) {
    snd_timer_ident id;
    if (copy_from_user(&id, arg, sizeof id)) return -EFAULT;
    snd_timer* found = nullptr;
    mutex_lock(&snd_timer_register_mutex);
    auto each = [&](auto pick) {
        for (list_link* l = snd_timer_list.next; l != &snd_timer_list; l = l->next) {
            snd_timer* t = container_of(l, snd_timer, device_link);
            if (pick(t)) return t;
        }
        return static_cast<snd_timer*>(nullptr);
    };
    if (id.dev_class < 0) {
        found = each([](snd_timer*) { return true; });
    } else if (id.dev_class == SNDRV_TIMER_CLASS_GLOBAL) {
        // The search starts one past the given device: after device 1 it looks for 2 or higher. If
        // no global timer is left, the first timer of a higher class matches.
        int dev = id.device < 0 ? 0 : id.device + 1;
        found = each([&](snd_timer* t) { return t->timer_class > SNDRV_TIMER_CLASS_GLOBAL || t->device >= dev; });
    } else if (id.dev_class == SNDRV_TIMER_CLASS_CARD || id.dev_class == SNDRV_TIMER_CLASS_PCM) {
        // Just one field moves per call: the first negative one becomes 0, and a complete id has
        // its subdevice raised. After card 0, device 2, subdevice 0 the search key is 0, 2, 1,
        // which finds that subdevice or, failing that, a later device, card or class.
        if (id.card < 0) id.card = 0;
        else if (id.device < 0) id.device = 0;
        else if (id.subdevice < 0) id.subdevice = 0;
        else id.subdevice++;
        found = each([&](snd_timer* t) {
            int card = t->card ? t->card->number : -1;
            if (t->timer_class != id.dev_class) return t->timer_class > id.dev_class;
            if (card != id.card) return card > id.card;
            if (t->device != id.device) return t->device > id.device;
            return t->subdevice >= id.subdevice;
        });
    }
    put_id(&id, found);
    mutex_unlock(&snd_timer_register_mutex);
    return copy_to_user(arg, &id, sizeof id) ? -EFAULT : 0;
}

int ginfo(void* arg) {
    auto* g = static_cast<ginfo_rec*>(memdup_user(arg, sizeof(ginfo_rec)));
    if (IS_ERR(g)) return int(PTR_ERR(g));
    snd_timer_ident tid = g->tid;
    // Everything but the id is cleared, so the reply carries none of the caller's other bytes and
    // unset fields read as zero.
    memset(g, 0, sizeof *g);
    g->tid = tid;
    int err = 0;
    mutex_lock(&snd_timer_register_mutex);
    snd_timer* t = nullptr;
    // The same match as in lookup_locked: for the global class the card number is ignored.
    for (list_link* l = snd_timer_list.next; l != &snd_timer_list && !t; l = l->next) {
        snd_timer* c = container_of(l, snd_timer, device_link);
        int card = c->card ? c->card->number : -1;
        if (c->timer_class == tid.dev_class && (c->timer_class == SNDRV_TIMER_CLASS_GLOBAL || card == tid.card) &&
            c->device == tid.device && c->subdevice == tid.subdevice)
            t = c;
    }
    if (t) {
        g->card = t->card ? t->card->number : -1;
        if (t->hw.flags & SNDRV_TIMER_HW_SLAVE) g->flags |= 1;
        strlcpy(g->id, t->id, sizeof g->id);
        strlcpy(g->name, t->name, sizeof g->name);
        g->resolution = u32(t->hw.resolution);
        if (t->hw.resolution_min) {
            g->resolution_min = u32(t->hw.resolution_min);
            g->resolution_max = u32(t->hw.resolution_max);
        }
        // The clients are counted by walking the timer's open list while the register mutex is
        // held.
        for (list_link* l = t->open_list.next; l != &t->open_list; l = l->next) g->clients++;
    } else {
        err = -ENODEV;
    }
    mutex_unlock(&snd_timer_register_mutex);
    if (!err && copy_to_user(arg, g, sizeof *g)) err = -EFAULT;
    kfree(g);
    return err;
}

// The caller holds snd_timer_register_mutex and keeps it for as long as it uses the result.
// Returns null if no timer matches; for the global class the card number is not compared.
snd_timer* lookup_locked(const snd_timer_ident* tid) {
    for (list_link* l = snd_timer_list.next; l != &snd_timer_list; l = l->next) {
        snd_timer* c = container_of(l, snd_timer, device_link);
        int card = c->card ? c->card->number : -1;
        if (c->timer_class == tid->dev_class && (c->timer_class == SNDRV_TIMER_CLASS_GLOBAL || card == tid->card) &&
            c->device == tid->device && c->subdevice == tid->subdevice)
            return c;
    }
    return nullptr;
}

int gparams(void* arg) {
    gparams_rec g;
    if (copy_from_user(&g, arg, sizeof g)) return -EFAULT;
    mutex_guard guard(&snd_timer_register_mutex);
    snd_timer* t = lookup_locked(&g.tid);
    if (!t) return -ENODEV;
    // The period belongs to the timer and not to one client, so it may be changed only while
    // nobody has the timer open. The mutex stays held across set_period.
    if (!list_empty(&t->open_list)) return -EBUSY;
    if (!t->hw.set_period) return -ENOSYS;
    return t->hw.set_period(t, g.period_num, g.period_den);
}

int gstatus(void* arg) {
    gstatus_rec g;
    if (copy_from_user(&g, arg, sizeof g)) return -EFAULT;
    snd_timer_ident tid = g.tid;
    memset(&g, 0, sizeof g);
    g.tid = tid;
    {
        // The block ends the guard before the copy to user space, so a page fault there does not
        // hold up others waiting for the register mutex.
        mutex_guard guard(&snd_timer_register_mutex);
        snd_timer* t = lookup_locked(&tid);
        if (!t) return -ENODEV;
        unsigned long res = t->hw.cur_resolution ? t->hw.cur_resolution(t) : t->hw.resolution;
        g.resolution = u32(res);
        // The exact resolution is a fraction of a second. Without a precise_resolution hook it is
        // the nanosecond value over 1000000000, so 1000000 stands for one millisecond.
        unsigned long num = res, den = 1000000000;
        if (t->hw.precise_resolution) t->hw.precise_resolution(t, &num, &den);
        g.resolution_num = u32(num);
        g.resolution_den = u32(den);
    }
    return copy_to_user(arg, &g, sizeof g) ? -EFAULT : 0;
}

// Replaces the file's instance. The old one is closed before the request is even read, so any
// failure leaves the file with no instance and later commands such as START return -EBADFD until a
// SELECT succeeds.
int select(file*, snd_timer_user* tu, void* arg) {
    mutex_guard guard(&tu->tread_sem);
    if (tu->instance) {
        ignore_result(snd_timer_close(tu->instance));
        tu->instance = nullptr;
    }
    select_rec sel;
    if (copy_from_user(&sel, arg, sizeof sel)) return -EFAULT;
    // Outside the slave class the caller's subclass is overwritten, so what it put there has no
    // effect.
    if (sel.id.dev_class != SNDRV_TIMER_CLASS_SLAVE) sel.id.dev_sclass = SNDRV_TIMER_SCLASS_APPLICATION;
    char owner[32];
    snprintf(owner, sizeof owner, "application %i", current->pid);
    snd_timer_instance* ti;
    int err = snd_timer_open(&ti, owner, &sel.id, unsigned(current->pid));
    if (err < 0) return err;
    // The size stays the same, but the array is rebuilt because tread may have changed since it
    // was allocated, and records of the former instance must not be read as the new one's.
    if (realloc_queue(tu, tu->queue_size) < 0) {
        ignore_result(snd_timer_close(ti));
        return -ENOMEM;
    }
    ti->flags |= SNDRV_TIMER_IFLG_FAST;
    ti->callback = tu->tread ? snd_timer_user_tinterrupt : snd_timer_user_interrupt;
    ti->event_callback = snd_timer_user_ccallback;
    // The callbacks and their data are set while the instance is not yet started; START is a
    // separate command.
    ti->callback_data = tu;
    tu->instance = ti;
    return 0;
}

int info(snd_timer_user* tu, void* arg) {
    snd_timer_instance* ti = tu->instance;
    // An instance can exist without a timer behind it, so both are tested before the timer is
    // used.
    if (!ti || !ti->timer) return -EBADFD;
    snd_timer* t = ti->timer;
    auto* r = static_cast<info_rec*>(kzalloc(sizeof(info_rec), GFP_KERNEL));
    if (!r) return -ENOMEM;
    if (t->hw.flags & SNDRV_TIMER_HW_SLAVE) r->flags |= 1;
    r->card = t->card ? t->card->number : -1;
    strlcpy(r->id, t->id, sizeof r->id);
    strlcpy(r->name, t->name, sizeof r->name);
    r->resolution = u32(t->hw.resolution);
    int err = copy_to_user(arg, r, sizeof *r) ? -EFAULT : 0;
    kfree(r);
    return err;
}

int params(snd_timer_user* tu, void* arg) {
    snd_timer_instance* ti = tu->instance;
    if (!ti || !ti->timer) return -EBADFD;
    snd_timer* t = ti->timer;
    params_rec p;
    if (copy_from_user(&p, arg, sizeof p)) return -EFAULT;
    int err = 0;
    // A zero tick count is allowed only for slave timers. A queue size of 0 means keep the present
    // one; otherwise 32 to 1024 is accepted, so 16 gives -EINVAL.
    if ((!(t->hw.flags & SNDRV_TIMER_HW_SLAVE) && !p.ticks) ||
        (p.queue_size && (p.queue_size < 32 || p.queue_size > 1024)) || (p.filter & ~kFilterMask)) {
        err = -EINVAL;
    } else {
        // The instance is stopped before its flags change, so the new settings take effect with
        // the next START or CONTINUE.
        ignore_result(snd_timer_stop(ti));
        spin_lock_irq(&t->lock);
        ti->flags &= ~(SNDRV_TIMER_IFLG_AUTO | SNDRV_TIMER_IFLG_EXCLUSIVE | SNDRV_TIMER_IFLG_EARLY_EVENT);
        if (p.flags & TIMER_PARAM_AUTO) ti->flags |= SNDRV_TIMER_IFLG_AUTO;
        if (p.flags & TIMER_PARAM_EXCLUSIVE) ti->flags |= SNDRV_TIMER_IFLG_EXCLUSIVE;
        if (p.flags & TIMER_PARAM_EARLY_EVENT) ti->flags |= SNDRV_TIMER_IFLG_EARLY_EVENT;
        spin_unlock_irq(&t->lock);
        if (p.queue_size && int(p.queue_size) != tu->queue_size) ignore_result(realloc_queue(tu, int(p.queue_size)));
        spin_lock_irq(&tu->queue_lock);
        tu->queue_head = tu->queue_tail = tu->queue_used = 0;
        // The early event puts one record in the emptied queue, so poll reports data at once,
        // before the timer has run. Event mode gets an EARLY record whatever the filter says; tick
        // mode gets one with resolution 0 and 0 ticks.
        if (ti->flags & SNDRV_TIMER_IFLG_EARLY_EVENT) {
            if (tu->tread) {
                snd_timer_event_rec r = {SNDRV_TIMER_EVENT_EARLY, {0, 0}, 0};
                ignore_result(snd_timer_user_append_to_tqueue(tu, &r));
            } else {
                tu->queue[0] = {0, 0};
                tu->queue_tail = 1;
                tu->queue_used = 1;
            }
        }
        tu->event_filter = p.filter;
        tu->ticks = p.ticks;
        spin_unlock_irq(&tu->queue_lock);
    }
    // The record goes back to the caller on -EINVAL as well; a failed copy takes precedence over
    // that error.
    if (copy_to_user(arg, &p, sizeof p)) return -EFAULT;
    return err;
}

int status(snd_timer_user* tu, void* arg) {
    if (!tu->instance) return -EBADFD;
    // Zeroed as a whole so that the reserved bytes copied out are zero.
    status_rec st = {};
    st.tstamp[0] = tu->trigger_tstamp[0];
    st.tstamp[1] = tu->trigger_tstamp[1];
    st.resolution = u32(snd_timer_resolution(tu->instance));
    st.lost = u32(tu->instance->lost);
    st.overrun = u32(tu->overrun);
    spin_lock_irq(&tu->queue_lock);
    st.queue = u32(tu->queue_used);
    spin_unlock_irq(&tu->queue_lock);
    return copy_to_user(arg, &st, sizeof st) ? -EFAULT : 0;
}

long snd_timer_user_ioctl(file* f, unsigned cmd, unsigned long arg) {
    auto* tu = static_cast<snd_timer_user*>(f->private_data);
    void* argp = reinterpret_cast<void*>(arg);
    switch (cmd) {
    case TIMER_IOC_VERSION: return put_user(0x20006, static_cast<int*>(argp)) ? -EFAULT : 0;
    case TIMER_IOC_NEXT_DEVICE: return next_device(argp);
    case TIMER_IOC_TREAD: {
        int v;
        if (get_user(v, static_cast<int*>(argp))) return -EFAULT;
        mutex_guard guard(&tu->tread_sem);
        // select chose the callback and the array type by tread, so the mode is refused a change
        // while an instance is held. A caller sets it before SELECT.
        if (tu->instance) return -EBUSY;
        tu->tread = v ? 1 : 0;
        return 0;
    }
    case TIMER_IOC_GINFO: return ginfo(argp);
    case TIMER_IOC_GPARAMS: return gparams(argp);
    case TIMER_IOC_GSTATUS: return gstatus(argp);
    case TIMER_IOC_SELECT: return select(f, tu, argp);
    case TIMER_IOC_INFO: return info(tu, argp);
    case TIMER_IOC_PARAMS: return params(tu, argp);
    case TIMER_IOC_STATUS: return status(tu, argp);
    case TIMER_IOC_START:
    case TIMER_IOC_START_OLD: {
        if (!tu->instance) return -EBADFD;
        // START always begins afresh: a running instance is stopped, the lost count is cleared and
        // the resolution will be announced again. CONTINUE clears only the lost count. Both turn
        // any failure into -EINVAL, while STOP and PAUSE pass the result on.
        ignore_result(snd_timer_stop(tu->instance));
        tu->instance->lost = 0;
        tu->last_resolution = 0;
        int err = snd_timer_start(tu->instance, unsigned(tu->ticks));
        return err < 0 ? -EINVAL : 0;
    }
    case TIMER_IOC_STOP:
    case TIMER_IOC_STOP_OLD:
        if (!tu->instance) return -EBADFD;
        return snd_timer_stop(tu->instance);
    case TIMER_IOC_CONTINUE:
    case TIMER_IOC_CONTINUE_OLD: {
        if (!tu->instance) return -EBADFD;
        tu->instance->lost = 0;
        int err = snd_timer_continue(tu->instance);
        return err < 0 ? -EINVAL : 0;
    }
    case TIMER_IOC_PAUSE:
    case TIMER_IOC_PAUSE_OLD:
        if (!tu->instance) return -EBADFD;
        return snd_timer_pause(tu->instance);
    default: return -ENOTTY;
    }
}

ssize_t snd_timer_user_read(file* f, char* buf, size_t count, loff_t*) {
    auto* tu = static_cast<snd_timer_user*>(f->private_data);
    size_t unit = tu->tread ? sizeof(snd_timer_event_rec) : sizeof(snd_timer_tick_rec);
    ssize_t result = 0;
    int err = 0;
    // Reads of one file do not overlap a replacement of its queue.
    mutex_guard guard(&tu->tread_sem);
    spin_lock_irq(&tu->queue_lock);
    // Only whole records are returned. In tick mode a count of 40 has room for five records of 8
    // bytes; with three queued the call returns 24. A count below one record returns 0 without
    // waiting.
    while (count - size_t(result) >= unit) {
        while (!tu->queue_used) {
            // The call sleeps only if it has nothing to return yet. Once a record has been copied,
            // an empty queue ends the read.
            if ((f->f_flags & O_NONBLOCK) || result > 0) {
                err = -EAGAIN;
                goto out;
            }
            DEFINE_WAIT(w);
            // The reader joins the wait queue while queue_lock is still held. A record queued
            // right after the unlock therefore finds it there and wakes it, and schedule does not
            // sleep through the event.
            prepare_to_wait(&tu->qchange_sleep, &w, TASK_INTERRUPTIBLE);
            spin_unlock_irq(&tu->queue_lock);
            // Given up while asleep, so that SELECT and TREAD are not blocked by a reader waiting
            // for data. The order on return is the mutex first, then the spinlock, since taking
            // the mutex may sleep.
            mutex_unlock(&tu->tread_sem);
            schedule();
            mutex_lock(&tu->tread_sem);
            spin_lock_irq(&tu->queue_lock);
            finish_wait(&tu->qchange_sleep, &w);
            if (signal_pending(current)) {
                err = -ERESTARTSYS;
                goto out;
            }
        }
        int at = tu->queue_head++;
        tu->queue_head %= tu->queue_size;
        tu->queue_used--;
        union {
            snd_timer_tick_rec t;
            snd_timer_event_rec e;
        } rec;
        if (tu->tread) rec.e = tu->event_queue[at];
        else rec.t = tu->queue[at];
        // copy_to_user may fault and sleep, so it runs without the spinlock. The record was copied
        // to the stack first, as callbacks may reuse its slot once the lock is dropped.
        spin_unlock_irq(&tu->queue_lock);
        bool fault = copy_to_user(buf + result, &rec, unit);
        spin_lock_irq(&tu->queue_lock);
        if (fault) {
            err = -EFAULT;
            goto out;
        }
        result += ssize_t(unit);
    }
out:
    spin_unlock_irq(&tu->queue_lock);
    // Records already delivered outweigh an error: -EAGAIN, -EFAULT or -ERESTARTSYS is returned
    // only if nothing was copied.
    return result > 0 ? result : err;
}

unsigned snd_timer_user_poll(file* f, poll_wait_table* wait) {
    auto* tu = static_cast<snd_timer_user*>(f->private_data);
    // Registers on the wait queue before the queue is examined, so a record that arrives in
    // between still wakes the poller.
    poll_wait(f, &tu->qchange_sleep, wait);
    spin_lock_irq(&tu->queue_lock);
    unsigned mask = tu->queue_used ? POLLIN | POLLRDNORM : 0;
    spin_unlock_irq(&tu->queue_lock);
    return mask;
}

int snd_timer_user_fasync(int fd, file* f, int on) {
    auto* tu = static_cast<snd_timer_user*>(f->private_data);
    return fasync_helper(fd, f, on, &tu->fasync_list);
}

// ---- the system timer ----

struct system_timer {
    timer_list tlist;
    // last_jiffies is the time of the last start, from which elapsed ticks are counted.
    // last_expires is the expiry planned then. correction holds the jiffies by which earlier
    // expiries ran late and that later starts have still to make up.
    unsigned long last_expires, last_jiffies, correction;
};

// Shortens the next wait by the accumulated lateness, so that delays do not add up to drift. With
// sched_ticks 10 and correction 3 the expiry is 7 jiffies away and the correction is used up.
int snd_timer_s_start(snd_timer* t) {
    auto* p = static_cast<system_timer*>(t->private_data);
    unsigned long now = jiffies;
    p->last_jiffies = now;
    unsigned long njiff = now;
    // The lateness covers the whole period, yet the expiry must lie at least one jiffy ahead. With
    // sched_ticks 10 and correction 12, nine are taken off, the timer fires at the next jiffy and
    // 3 remain for later.
    if (p->correction > t->sched_ticks - 1) {
        p->correction -= t->sched_ticks - 1;
        njiff++;
    } else {
        njiff += t->sched_ticks - p->correction;
        p->correction = 0;
    }
    p->last_expires = njiff;
    p->tlist.expiry = njiff;
    add_timer(&p->tlist);
    return 0;
}

int snd_timer_s_stop(snd_timer* t) {
    auto* p = static_cast<system_timer*>(t->private_data);
    ignore_result(del_timer(&p->tlist));
    unsigned long now = jiffies;
    // Leaves the rest of the interrupted period for the next start: stopped at 1004 with an expiry
    // at 1010, 6 ticks remain. If the expiry has passed, 1 is used, so the count is not zero.
    t->sched_ticks = time_before(now, p->last_expires) ? p->last_expires - now : 1;
    p->correction = 0;
    return 0;
}

// Reports the jiffies really elapsed since the start, not the number planned. Started at 1000, due
// at 1010 and run at 1013, it passes 13 ticks on and adds 3 to the correction. This happens before
// snd_timer_interrupt, so a restart from there already sees the lateness.
void snd_timer_s_function(unsigned long data) {
    auto* t = reinterpret_cast<snd_timer*>(data);
    auto* p = static_cast<system_timer*>(t->private_data);
    unsigned long now = jiffies;
    if (time_after(now, p->last_expires)) p->correction += now - p->last_expires;
    snd_timer_interrupt(t, now - p->last_jiffies);
}

void snd_timer_free_system(snd_timer* t) { kfree(t->private_data); }

// The null hooks decide what the queries answer: gparams gives -ENOSYS, and gstatus reports the
// fixed resolution as 1000000 over 1000000000. The zero resolution_min makes ginfo leave its range
// fields at zero.
constexpr snd_timer_hw_desc snd_timer_system = {
    .flags = SNDRV_TIMER_HW_FIRST | SNDRV_TIMER_HW_TASKLET, .resolution = 1000000, .resolution_min = 0,
    .resolution_max = 0, .ticks = 10000000, .open = nullptr, .close = nullptr, .cur_resolution = nullptr,
    .start = snd_timer_s_start, .stop = snd_timer_s_stop, .set_period = nullptr, .precise_resolution = nullptr,
};

int register_system() {
    snd_timer* t;
    int err = snd_timer_global_new("system", SNDRV_TIMER_GLOBAL_SYSTEM, &t);
    if (err < 0) return err;
    strlcpy(t->name, "system timer", sizeof t->name);
    t->hw = snd_timer_system;
    auto* p = static_cast<system_timer*>(kzalloc(sizeof(system_timer), GFP_KERNEL));
    if (!p) {
        ignore_result(snd_timer_free(t));
        return -ENOMEM;
    }
    setup_timer(&p->tlist, snd_timer_s_function, reinterpret_cast<unsigned long>(t));
    // The private data and its free function are in place before registration, because the timer
    // can be found and started as soon as it is on the list. If registration fails, p is left to
    // the timer's own teardown.
    t->private_data = p;
    t->private_free = snd_timer_free_system;
    err = snd_timer_global_register(t);
    if (err < 0) ignore_result(snd_timer_free(t));
    return err;
}

// ---- /proc/asound/timers ----

int snd_timer_proc_read(seq_file* m, void*) {
    mutex_guard guard(&snd_timer_register_mutex);
    for (list_link* l = snd_timer_list.next; l != &snd_timer_list; l = l->next) {
        snd_timer* t = container_of(l, snd_timer, device_link);
        int card = t->card ? t->card->number : -1;
        switch (t->timer_class) {
        case SNDRV_TIMER_CLASS_GLOBAL: seq_printf(m, "G%i: ", t->device); break;
        case SNDRV_TIMER_CLASS_CARD: seq_printf(m, "C%i-%i: ", card, t->device); break;
        case SNDRV_TIMER_CLASS_PCM: seq_printf(m, "P%i-%i-%i: ", card, t->device, t->subdevice); break;
        default: seq_printf(m, "?%i-%i-%i-%i: ", t->timer_class, card, t->device, t->subdevice); break;
        }
        seq_printf(m, "%s :", t->name);
        if (t->hw.resolution)
            seq_printf(m, " %lu.%03luus (%lu ticks)", t->hw.resolution / 1000, t->hw.resolution % 1000, t->hw.ticks);
        if (t->hw.flags & SNDRV_TIMER_HW_SLAVE) seq_puts(m, " SLAVE");
        seq_puts(m, "\n");
        for (list_link* o = t->open_list.next; o != &t->open_list; o = o->next) {
            snd_timer_instance* ti = container_of(o, snd_timer_instance, open_link);
            // An instance counts as running from the moment its start is requested, hence the test
            // for either flag.
            seq_printf(m, "  Client %s : %s\n", ti->owner ? ti->owner : "unknown",
                       ti->flags & (SNDRV_TIMER_IFLG_START | SNDRV_TIMER_IFLG_RUNNING) ? "running" : "stopped");
        }
    }
    return 0;
}

device timer_dev;

// The system timer is registered before the device node, so a program that opens the node finds it
// in the list. If the node cannot be registered, the timers are freed again. The proc entry is
// made last, and a failure there does not fail the start-up.
int __init mavo_timer_init() {
    snd_device_initialize(&timer_dev, nullptr);
    ignore_result(dev_set_name(&timer_dev, "timer"));
    int err = register_system();
    if (err < 0) {
        pr_err("MAVO: unable to register system timer (%i)\n", err);
        put_device(&timer_dev);
        return err;
    }
    // The OSS status list shows the system timer under the last card number.
    ignore_result(snd_oss_info_register(4, SNDRV_CARDS - 1, "system timer"));
    err = snd_register_device(SNDRV_DEVICE_TYPE_TIMER, nullptr, 0, &snd_timer_f_ops, nullptr, &timer_dev);
    if (err < 0) {
        pr_err("MAVO: unable to register timer device (%i)\n", err);
        snd_timer_free_all();
        put_device(&timer_dev);
        return err;
    }
    if (snd_proc_root) proc_create("timers", 0444, snd_proc_root, &single_show_fops<snd_timer_proc_read>);
    return 0;
}
device_initcall(mavo_timer_init);

}  // namespace

// no_llseek goes with nonseekable_open in the open handler: the file is a stream of records and
// has no position.
const file_operations snd_timer_f_ops = {
    .owner = nullptr,
    .llseek = no_llseek,
    .read = snd_timer_user_read,
    .poll = snd_timer_user_poll,
    .unlocked_ioctl = snd_timer_user_ioctl,
    .open = snd_timer_user_open,
    .release = snd_timer_user_release,
    .fasync = snd_timer_user_fasync,
};
