// PCM stream states and actions: the stream locks, the four-step action
// run on one substream or on every member of a linked group, the actions
// themselves (start, stop, pause, suspend, resume, reset, prepare, drain),
// the requests built on them, linking, and the trigger timestamps.
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/fcntl.h>
#include <ulvek/fdtable.h>
#include <ulvek/file.h>
#include <ulvek/fs.h>
#include <ulvek/gfp.h>
#include <ulvek/jiffies.h>
#include <ulvek/kernel.h>
#include <ulvek/rwlock.h>
#include <ulvek/sched.h>
#include <ulvek/signal.h>
#include <ulvek/slab.h>
#include <ulvek/timekeeping.h>

#include "core.h"

// Every stream lock holds it for reading; linking holds it for writing, so
// a group never changes under a holder of any stream lock.
constinit rwlock snd_pcm_link_rwlock = RWLOCK_UNLOCKED;
// Taken for reading by the actions that may sleep (prepare, reset, drain).
rw_semaphore snd_pcm_link_rwsem;

void snd_pcm_actions_init() { init_rwsem(&snd_pcm_link_rwsem); }

namespace {

bool nonatomic(const snd_pcm_substream* s) { return s->pcm->nonatomic_ops; }

// A member's own lock, the link lock being held already.
void member_lock(snd_pcm_substream* s) {
    if (nonatomic(s)) mutex_lock(&s->lock_mutex);
    else spin_lock(&s->lock);
}
void member_unlock(snd_pcm_substream* s) {
    if (nonatomic(s)) mutex_unlock(&s->lock_mutex);
    else spin_unlock(&s->lock);
}

void nonatomic_lock(snd_pcm_substream* s) {
    down_read(&snd_pcm_link_rwsem);
    mutex_lock(&s->lock_mutex);
}
void nonatomic_unlock(snd_pcm_substream* s) {
    mutex_unlock(&s->lock_mutex);
    up_read(&snd_pcm_link_rwsem);
}

}  // namespace

// For callers that already run with interrupts off (or a device whose
// operations sleep).
void snd_pcm_stream_lock(snd_pcm_substream* s) {
    if (nonatomic(s)) return nonatomic_lock(s);
    read_lock(&snd_pcm_link_rwlock);
    spin_lock(&s->lock);
}
EXPORT_SYMBOL(snd_pcm_stream_lock);

void snd_pcm_stream_unlock(snd_pcm_substream* s) {
    if (nonatomic(s)) return nonatomic_unlock(s);
    spin_unlock(&s->lock);
    read_unlock(&snd_pcm_link_rwlock);
}
EXPORT_SYMBOL(snd_pcm_stream_unlock);

void snd_pcm_stream_lock_irq(snd_pcm_substream* s) {
    if (!nonatomic(s)) local_irq_disable();
    snd_pcm_stream_lock(s);
}
EXPORT_SYMBOL(snd_pcm_stream_lock_irq);

void snd_pcm_stream_unlock_irq(snd_pcm_substream* s) {
    snd_pcm_stream_unlock(s);
    if (!nonatomic(s)) local_irq_enable();
}
EXPORT_SYMBOL(snd_pcm_stream_unlock_irq);

unsigned long _snd_pcm_stream_lock_irqsave(snd_pcm_substream* s) {
    unsigned long flags = 0;
    if (!nonatomic(s)) local_irq_save(flags);
    snd_pcm_stream_lock(s);
    return flags;
}
EXPORT_SYMBOL(_snd_pcm_stream_lock_irqsave);

void snd_pcm_stream_unlock_irqrestore(snd_pcm_substream* s, unsigned long flags) {
    snd_pcm_stream_unlock(s);
    if (!nonatomic(s)) local_irq_restore(flags);
}
EXPORT_SYMBOL(snd_pcm_stream_unlock_irqrestore);

// A holder of snd_pcm_link_rwsem (read) already excludes link changes: a
// non-atomic device's stream lock is then its mutex alone. Reading the
// semaphore a second time would wait behind a link or unlink queued since
// the first read, which itself waits for the first reader: both for ever.
unsigned long snd_pcm_stream_lock_linked(snd_pcm_substream* s) {
    if (!nonatomic(s)) return _snd_pcm_stream_lock_irqsave(s);
    mutex_lock(&s->lock_mutex);
    return 0;
}

void snd_pcm_stream_unlock_linked(snd_pcm_substream* s, unsigned long flags) {
    if (!nonatomic(s)) return snd_pcm_stream_unlock_irqrestore(s, flags);
    mutex_unlock(&s->lock_mutex);
}

namespace {

int state(const snd_pcm_substream* s) { return s->runtime->status->state; }
void set_state(snd_pcm_substream* s, int st) { s->runtime->status->state = st; }
bool playback(const snd_pcm_substream* s) { return s->stream == SNDRV_PCM_STREAM_PLAYBACK; }
bool linked(const snd_pcm_substream* s) { return s->group != &s->self_group; }

snd_pcm_substream* member_of(list_link* l) { return container_of(l, snd_pcm_substream, link_list); }
#define for_each_member(m, s)                                                                           \
    for (snd_pcm_substream* m = member_of((s)->group->substreams.next); &m->link_list != &(s)->group->substreams; \
         m = member_of(m->link_list.next))

void timer_event(snd_pcm_substream* s, int event) {
    if (s->timer) snd_timer_notify(s->timer, event, s->runtime->trigger_time);
}

}  // namespace

void snd_pcm_gettime(const pcm_runtime* r, s32 ts[2]) {
    timespec64 t;
    if (r->tstamp_type == 1) ktime_get_ts64(&t);
    else if (r->tstamp_type == 2) getrawmonotonic64(&t);
    else getnstimeofday64(&t);
    ts[0] = s32(t.tv_sec);
    ts[1] = t.tv_nsec;
}

void snd_pcm_trigger_tstamp(snd_pcm_substream* s) {
    pcm_runtime* r = s->runtime;
    if (!r->trigger_leader) return;
    if (r->trigger_leader == s) {
        if (!r->trigger_time_latched) snd_pcm_gettime(r, r->trigger_time);
    } else {
        snd_pcm_trigger_tstamp(r->trigger_leader);
        r->trigger_time[0] = r->trigger_leader->runtime->trigger_time[0];
        r->trigger_time[1] = r->trigger_leader->runtime->trigger_time[1];
    }
    r->trigger_leader = nullptr;
}

namespace {

// ---- the framework ----

struct pcm_action_ops {
    int (*pre)(snd_pcm_substream* s, int st);
    int (*act)(snd_pcm_substream* s, int st);
    void (*undo)(snd_pcm_substream* s, int st);
    void (*post)(snd_pcm_substream* s, int st);
};

int snd_pcm_action_single(const pcm_action_ops* ops, snd_pcm_substream* s, int st) {
    int res = ops->pre(s, st);
    if (res < 0) return res;
    res = ops->act(s, st);
    if (res == 0) ops->post(s, st);
    else if (ops->undo) ops->undo(s, st);
    return res;
}

// Members in list order; with do_lock the other members' own locks are
// taken in that order (the group lock is held, so no other action crosses).
int snd_pcm_action_group(const pcm_action_ops* ops, snd_pcm_substream* s, int st, bool do_lock) {
    snd_pcm_substream* last = nullptr;  // the member whose pre failed
    int res = 0;
    for_each_member(m, s) {
        if (do_lock && m != s) member_lock(m);
        res = ops->pre(m, st);
        if (res < 0) {
            last = m;
            goto unlock;
        }
    }
    for_each_member(m, s) {
        res = ops->act(m, st);
        if (res < 0) {
            if (ops->undo)
                for_each_member(u, s) {
                    if (u == m) break;
                    ops->undo(u, st);
                }
            goto unlock;
        }
    }
    for_each_member(m, s) ops->post(m, st);
unlock:
    if (do_lock)
        for_each_member(m, s) {
            if (m != s) member_unlock(m);
            if (m == last) break;
        }
    return res;
}

// The caller holds the substream's stream lock.
int snd_pcm_action(const pcm_action_ops* ops, snd_pcm_substream* s, int st) {
    if (!linked(s)) return snd_pcm_action_single(ops, s, st);
    pcm_group* g = s->group;
    if (nonatomic(s)) {
        if (!mutex_trylock(&g->mutex)) {
            mutex_unlock(&s->lock_mutex);
            mutex_lock(&g->mutex);
            mutex_lock(&s->lock_mutex);
        }
    } else if (!spin_trylock(&g->lock)) {
        spin_unlock(&s->lock);
        spin_lock(&g->lock);
        spin_lock(&s->lock);
    }
    int res = snd_pcm_action_group(ops, s, st, true);
    if (nonatomic(s)) mutex_unlock(&g->mutex);
    else spin_unlock(&g->lock);
    return res;
}

int snd_pcm_action_lock_irq(const pcm_action_ops* ops, snd_pcm_substream* s, int st) {
    snd_pcm_stream_lock_irq(s);
    int res = snd_pcm_action(ops, s, st);
    snd_pcm_stream_unlock_irq(s);
    return res;
}

// A member's ring is in use for the length of a prepare or reset, which
// may sleep: hw_params and hw_free refuse meanwhile, and so does a start
// (the action ends in PREPARED, which would hide a stream started in
// between); a set-up or its release under way refuses the action instead.
bool use_ring(snd_pcm_substream* m) {
    unsigned long flags = snd_pcm_stream_lock_linked(m);
    pcm_runtime* r = m->runtime;
    bool ok = r->buffer_users >= 0;
    if (ok) r->buffer_users++, r->resets_running++;
    snd_pcm_stream_unlock_linked(m, flags);
    return ok;
}
void put_ring(snd_pcm_substream* m) {
    unsigned long flags = snd_pcm_stream_lock_linked(m);
    m->runtime->buffer_users--;
    m->runtime->resets_running--;
    snd_pcm_stream_unlock_linked(m, flags);
}

// The actions that may sleep: no stream lock, the members one by one.
int snd_pcm_action_nonatomic(const pcm_action_ops* ops, snd_pcm_substream* s, int st) {
    down_read(&snd_pcm_link_rwsem);
    snd_pcm_substream* refused = nullptr;
    for_each_member(m, s) {
        if (!use_ring(m)) {
            refused = m;
            break;
        }
    }
    int res = refused                 ? -EBADFD
              : linked(s)             ? snd_pcm_action_group(ops, s, st, false)
                                      : snd_pcm_action_single(ops, s, st);
    for_each_member(m, s) {
        if (m == refused) break;
        put_ring(m);
    }
    up_read(&snd_pcm_link_rwsem);
    return res;
}

// A set-up, its release, a prepare or a reset under way on another thread
// is about to leave the state that allowed a start.
bool set_up_changing(const snd_pcm_substream* s) { return s->runtime->buffer_users < 0 || s->runtime->resets_running; }

void claim(snd_pcm_substream* s) { s->runtime->trigger_leader = s; }
bool leader(snd_pcm_substream* s) { return s->runtime->trigger_leader == s; }
void wake(pcm_runtime* r) {
    wake_up(&r->sleep);
    wake_up(&r->tsleep);
}

// ---- start ----

int snd_pcm_pre_start(snd_pcm_substream* s, int) {
    pcm_runtime* r = s->runtime;
    if (state(s) != SNDRV_PCM_STATE_PREPARED || set_up_changing(s)) return -EBADFD;
    if (playback(s) && r->stop_threshold < r->boundary && snd_pcm_playback_avail(r) >= r->buffer_size) return -EPIPE;
    r->trigger_time_latched = false;
    claim(s);
    return 0;
}
int snd_pcm_do_start(snd_pcm_substream* s, int) { return leader(s) ? s->ops->trigger(s, SNDRV_PCM_TRIGGER_START) : 0; }
void snd_pcm_undo_start(snd_pcm_substream* s, int) {
    if (leader(s)) ignore_result(s->ops->trigger(s, SNDRV_PCM_TRIGGER_STOP));
}
void snd_pcm_post_start(snd_pcm_substream* s, int st) {
    pcm_runtime* r = s->runtime;
    snd_pcm_trigger_tstamp(s);
    r->hw_update_jiffies = jiffies;
    r->buffer_jiffies = r->buffer_size * 1000 / r->rate;
    set_state(s, st);
    if (playback(s) && r->silence_size > 0) snd_pcm_playback_silence(s, 0xFFFFFFFFUL);
    timer_event(s, SNDRV_TIMER_EVENT_MSTART);
}
constexpr pcm_action_ops snd_pcm_action_start = {
    snd_pcm_pre_start, snd_pcm_do_start, snd_pcm_undo_start, snd_pcm_post_start};

// ---- stop ----

int snd_pcm_pre_stop(snd_pcm_substream* s, int) {
    if (state(s) == SNDRV_PCM_STATE_OPEN) return -EBADFD;
    claim(s);
    return 0;
}
int snd_pcm_do_stop(snd_pcm_substream* s, int) {
    if (leader(s) && snd_pcm_running(s)) ignore_result(s->ops->trigger(s, SNDRV_PCM_TRIGGER_STOP));
    return 0;
}
void snd_pcm_post_stop(snd_pcm_substream* s, int st) {
    if (state(s) != st) {
        snd_pcm_trigger_tstamp(s);
        set_state(s, st);
        timer_event(s, SNDRV_TIMER_EVENT_MSTOP);
    }
    s->runtime->trigger_leader = nullptr;
    wake(s->runtime);
}
constexpr pcm_action_ops snd_pcm_action_stop = {
    snd_pcm_pre_stop, snd_pcm_do_stop, nullptr, snd_pcm_post_stop};

// ---- pause (st: push non-zero) ----

int snd_pcm_pre_pause(snd_pcm_substream* s, int push) {
    if (!(s->runtime->info & SNDRV_PCM_INFO_PAUSE)) return -ENOSYS;
    if (push ? state(s) != SNDRV_PCM_STATE_RUNNING : state(s) != SNDRV_PCM_STATE_PAUSED) return -EBADFD;
    claim(s);
    return 0;
}
int snd_pcm_do_pause(snd_pcm_substream* s, int push) {
    pcm_runtime* r = s->runtime;
    if (!leader(s)) return 0;
    if (push) ignore_result(snd_pcm_update_hw_ptr(s));
    // A pointer read just after the release must not look like a lap.
    r->hw_update_jiffies = jiffies - 1000000;
    return s->ops->trigger(s, push ? SNDRV_PCM_TRIGGER_PAUSE_PUSH : SNDRV_PCM_TRIGGER_PAUSE_RELEASE);
}
void snd_pcm_undo_pause(snd_pcm_substream* s, int push) {
    if (leader(s)) ignore_result(s->ops->trigger(s, push ? SNDRV_PCM_TRIGGER_PAUSE_RELEASE : SNDRV_PCM_TRIGGER_PAUSE_PUSH));
}
void snd_pcm_post_pause(snd_pcm_substream* s, int push) {
    snd_pcm_trigger_tstamp(s);
    if (push) {
        set_state(s, SNDRV_PCM_STATE_PAUSED);
    timer_event(s, SNDRV_TIMER_EVENT_MPAUSE);
        wake(s->runtime);
    } else {
        set_state(s, SNDRV_PCM_STATE_RUNNING);
    timer_event(s, SNDRV_TIMER_EVENT_MCONTINUE);
    }
}
constexpr pcm_action_ops snd_pcm_action_pause = {
    snd_pcm_pre_pause, snd_pcm_do_pause, snd_pcm_undo_pause, snd_pcm_post_pause};

// ---- suspend and resume ----

int snd_pcm_pre_suspend(snd_pcm_substream* s, int) {
    if (state(s) == SNDRV_PCM_STATE_SUSPENDED) return -EBUSY;
    claim(s);
    return 0;
}
int snd_pcm_do_suspend(snd_pcm_substream* s, int) {
    if (leader(s) && snd_pcm_running(s)) ignore_result(s->ops->trigger(s, SNDRV_PCM_TRIGGER_SUSPEND));
    return 0;
}
void snd_pcm_post_suspend(snd_pcm_substream* s, int) {
    snd_pcm_trigger_tstamp(s);
    s->runtime->status->suspended_state = state(s);
    set_state(s, SNDRV_PCM_STATE_SUSPENDED);
    timer_event(s, SNDRV_TIMER_EVENT_MSUSPEND);
    wake(s->runtime);
}
constexpr pcm_action_ops snd_pcm_action_suspend = {
    snd_pcm_pre_suspend, snd_pcm_do_suspend, nullptr, snd_pcm_post_suspend};

int snd_pcm_pre_resume(snd_pcm_substream* s, int) {
    if (!(s->runtime->info & SNDRV_PCM_INFO_RESUME)) return -ENOSYS;
    if (set_up_changing(s)) return -EBADFD;
    claim(s);
    return 0;
}
int snd_pcm_do_resume(snd_pcm_substream* s, int) {
    if (!leader(s)) return 0;
    int saved = s->runtime->status->suspended_state;
    if (saved == SNDRV_PCM_STATE_RUNNING || (saved == SNDRV_PCM_STATE_DRAINING && playback(s)))
        return s->ops->trigger(s, SNDRV_PCM_TRIGGER_RESUME);
    return 0;
}
void snd_pcm_undo_resume(snd_pcm_substream* s, int) {
    if (leader(s) && snd_pcm_running(s)) ignore_result(s->ops->trigger(s, SNDRV_PCM_TRIGGER_SUSPEND));
}
void snd_pcm_post_resume(snd_pcm_substream* s, int) {
    snd_pcm_trigger_tstamp(s);
    set_state(s, s->runtime->status->suspended_state);
    timer_event(s, SNDRV_TIMER_EVENT_MRESUME);
}
constexpr pcm_action_ops snd_pcm_action_resume = {
    snd_pcm_pre_resume, snd_pcm_do_resume, snd_pcm_undo_resume, snd_pcm_post_resume};

// ---- reset and prepare ----

int snd_pcm_pre_reset(snd_pcm_substream* s, int) {
    switch (state(s)) {
    case SNDRV_PCM_STATE_PREPARED:
    case SNDRV_PCM_STATE_RUNNING:
    case SNDRV_PCM_STATE_PAUSED:
    case SNDRV_PCM_STATE_SUSPENDED: return 0;
    default: return -EBADFD;
    }
}
int snd_pcm_do_reset(snd_pcm_substream* s, int) {
    pcm_runtime* r = s->runtime;
    int err = s->ops->ioctl(s, SNDRV_PCM_IOCTL1_RESET, nullptr);
    if (err < 0) return err;
    r->hw_base = 0;
    r->hw_period_pos = r->status->hw_ptr - r->status->hw_ptr % r->period_size;
    r->silence_pos = r->status->hw_ptr;
    r->silence_filled = 0;
    return 0;
}
void snd_pcm_post_reset(snd_pcm_substream* s, int) {
    pcm_runtime* r = s->runtime;
    r->control->appl_ptr = r->status->hw_ptr;
    if (playback(s) && r->silence_size > 0) snd_pcm_playback_silence(s, 0xFFFFFFFFUL);
}
constexpr pcm_action_ops snd_pcm_action_reset = {
    snd_pcm_pre_reset, snd_pcm_do_reset, nullptr, snd_pcm_post_reset};

int snd_pcm_pre_prepare(snd_pcm_substream* s, int f_flags) {
    int st = state(s);
    if (st == SNDRV_PCM_STATE_OPEN || st == SNDRV_PCM_STATE_DISCONNECTED) return -EBADFD;
    if (snd_pcm_running(s)) return -EBUSY;
    s->f_flags = unsigned(f_flags);
    return 0;
}
int snd_pcm_do_prepare(snd_pcm_substream* s, int st) {
    int err = s->ops->prepare(s);
    return err < 0 ? err : snd_pcm_do_reset(s, st);
}
void snd_pcm_post_prepare(snd_pcm_substream* s, int) {
    s->runtime->control->appl_ptr = s->runtime->status->hw_ptr;
    unsigned long flags = snd_pcm_stream_lock_linked(s);
    if (state(s) != SNDRV_PCM_STATE_DISCONNECTED) set_state(s, SNDRV_PCM_STATE_PREPARED);
    snd_pcm_stream_unlock_linked(s, flags);
}
constexpr pcm_action_ops snd_pcm_action_prepare = {
    snd_pcm_pre_prepare, snd_pcm_do_prepare, nullptr, snd_pcm_post_prepare};

// ---- drain ----

int snd_pcm_pre_drain_init(snd_pcm_substream* s, int) {
    int st = state(s);
    if (st == SNDRV_PCM_STATE_OPEN || st == SNDRV_PCM_STATE_SUSPENDED || st == SNDRV_PCM_STATE_DISCONNECTED ||
        set_up_changing(s))
        return -EBADFD;
    claim(s);
    return 0;
}
int snd_pcm_do_drain_init(snd_pcm_substream* s, int) {
    pcm_runtime* r = s->runtime;
    if (playback(s)) {
        switch (state(s)) {
        case SNDRV_PCM_STATE_PREPARED:
            if (snd_pcm_playback_avail(r) < r->buffer_size) {
                if (leader(s)) ignore_result(s->ops->trigger(s, SNDRV_PCM_TRIGGER_START));
                snd_pcm_post_start(s, SNDRV_PCM_STATE_DRAINING);
            } else {
                set_state(s, SNDRV_PCM_STATE_SETUP);
            }
            break;
        case SNDRV_PCM_STATE_RUNNING: set_state(s, SNDRV_PCM_STATE_DRAINING); break;
        case SNDRV_PCM_STATE_XRUN: set_state(s, SNDRV_PCM_STATE_SETUP); break;
        default: break;
        }
    } else if (state(s) == SNDRV_PCM_STATE_RUNNING) {
        int nst = snd_pcm_capture_avail(r) > 0 ? SNDRV_PCM_STATE_DRAINING : SNDRV_PCM_STATE_SETUP;
        snd_pcm_do_stop(s, nst);
        snd_pcm_post_stop(s, nst);
    }
    if (state(s) == SNDRV_PCM_STATE_DRAINING && leader(s) && (r->hw.info & SNDRV_PCM_INFO_DRAIN_TRIGGER))
        return s->ops->trigger(s, SNDRV_PCM_TRIGGER_DRAIN);
    return 0;
}
void snd_pcm_post_drain_init(snd_pcm_substream*, int) {}
constexpr pcm_action_ops snd_pcm_action_drain_init = {
    snd_pcm_pre_drain_init, snd_pcm_do_drain_init, nullptr, snd_pcm_post_drain_init};

}  // namespace

// ---- entry points ----

int snd_pcm_start(snd_pcm_substream* s) { return snd_pcm_action(&snd_pcm_action_start, s, SNDRV_PCM_STATE_RUNNING); }

int snd_pcm_stop(snd_pcm_substream* s, int new_state) { return snd_pcm_action(&snd_pcm_action_stop, s, new_state); }
EXPORT_SYMBOL(snd_pcm_stop);

int snd_pcm_drain_done(snd_pcm_substream* s) {
    return snd_pcm_action_single(&snd_pcm_action_stop, s, SNDRV_PCM_STATE_SETUP);
}

int snd_pcm_stop_xrun(snd_pcm_substream* s) {
    unsigned long flags;
    snd_pcm_stream_lock_irqsave(s, flags);
    int res = s->runtime && snd_pcm_running(s) ? snd_pcm_stop(s, SNDRV_PCM_STATE_XRUN) : 0;
    snd_pcm_stream_unlock_irqrestore(s, flags);
    return res;
}
EXPORT_SYMBOL(snd_pcm_stop_xrun);

int snd_pcm_suspend(snd_pcm_substream* s) {
    if (!s) return 0;
    unsigned long flags;
    snd_pcm_stream_lock_irqsave(s, flags);
    int res = snd_pcm_action(&snd_pcm_action_suspend, s, 0);
    snd_pcm_stream_unlock_irqrestore(s, flags);
    return res;
}
EXPORT_SYMBOL(snd_pcm_suspend);

int snd_pcm_suspend_all(snd_pcm* pcm) {
    if (!pcm) return 0;
    for (auto& str : pcm->streams)
        for (snd_pcm_substream* s = str.substream; s; s = s->next) {
            if (!s->runtime) continue;
            int err = snd_pcm_suspend(s);
            if (err < 0 && err != -EBUSY) return err;
        }
    return 0;
}
EXPORT_SYMBOL(snd_pcm_suspend_all);

int snd_pcm_start_request(snd_pcm_substream* s) {
    return snd_pcm_action_lock_irq(&snd_pcm_action_start, s, SNDRV_PCM_STATE_RUNNING);
}

int snd_pcm_pause_request(snd_pcm_substream* s, int push) {
    return snd_pcm_action_lock_irq(&snd_pcm_action_pause, s, push);
}

int snd_pcm_drop(snd_pcm_substream* s) {
    if (!s->runtime) return -ENXIO;
    int st = state(s);
    if (st == SNDRV_PCM_STATE_OPEN || st == SNDRV_PCM_STATE_DISCONNECTED || st == SNDRV_PCM_STATE_SUSPENDED)
        return -EBADFD;
    snd_pcm_stream_lock_irq(s);
    if (state(s) == SNDRV_PCM_STATE_PAUSED) ignore_result(snd_pcm_action(&snd_pcm_action_pause, s, 0));
    ignore_result(snd_pcm_stop(s, SNDRV_PCM_STATE_SETUP));
    snd_pcm_stream_unlock_irq(s);
    return 0;
}

int snd_pcm_resume(snd_pcm_substream* s) {
    snd_card* card = s->pcm->card;
    mutex_lock(&card->power_lock);
    int res = snd_power_wait(card, 0);
    if (res >= 0) res = snd_pcm_action_lock_irq(&snd_pcm_action_resume, s, 0);
    mutex_unlock(&card->power_lock);
    return res;
}

int snd_pcm_xrun(snd_pcm_substream* s) {
    snd_card* card = s->pcm->card;
    mutex_lock(&card->power_lock);
    int res = 0;
    if (state(s) == SNDRV_PCM_STATE_SUSPENDED) res = snd_power_wait(card, 0);
    if (res >= 0) {
        snd_pcm_stream_lock_irq(s);
        res = state(s) == SNDRV_PCM_STATE_RUNNING ? snd_pcm_stop(s, SNDRV_PCM_STATE_XRUN)
              : state(s) == SNDRV_PCM_STATE_XRUN  ? 0
                                                  : -EBADFD;
        snd_pcm_stream_unlock_irq(s);
    }
    mutex_unlock(&card->power_lock);
    return res;
}

int snd_pcm_reset(snd_pcm_substream* s) { return snd_pcm_action_nonatomic(&snd_pcm_action_reset, s, 0); }

int snd_pcm_prepare(snd_pcm_substream* s, unsigned f_flags) {
    snd_card* card = s->pcm->card;
    mutex_lock(&card->power_lock);
    int res = snd_power_wait(card, 0);
    if (res >= 0) res = snd_pcm_action_nonatomic(&snd_pcm_action_prepare, s, int(f_flags));
    mutex_unlock(&card->power_lock);
    return res;
}

namespace {

// A drain sleeps on the queue of the first draining playback member of its
// group, which may leave the group and then be freed before the drainer
// runs again; unlinking therefore takes the drainers off the old group's
// queues (see release_drainers).
int drain_wake(waitqueue_entry* e, unsigned mode, int flags, void* key) {
    return autoremove_wake_function(e, mode, flags, key);
}

// Under the link locks for writing, interrupts off: every drainer asleep
// on a member's queue leaves it and looks at its group again.
void release_drainers(pcm_group* g) {
    for (list_link* l = g->substreams.next; l != &g->substreams; l = l->next) {
        pcm_runtime* r = member_of(l)->runtime;
        if (!r) continue;
        spin_lock(&r->sleep.lock);
        for (list_link* e = r->sleep.entries.next; e != &r->sleep.entries;) {
            waitqueue_entry* w = container_of(e, waitqueue_entry, link);
            e = e->next;
            if (w->wake_fn != drain_wake) continue;
            list_del_init(&w->link);
            wake_up_process(static_cast<task_struct*>(w->task));
        }
        spin_unlock(&r->sleep.lock);
    }
}

}  // namespace

int snd_pcm_drain(snd_pcm_substream* s, file* f) {
    if (state(s) == SNDRV_PCM_STATE_OPEN) return -EBADFD;
    snd_card* card = s->pcm->card;
    mutex_lock(&card->power_lock);
    int result = 0;
    if (state(s) == SNDRV_PCM_STATE_SUSPENDED) result = snd_power_wait(card, 0);
    if (result < 0) {
        mutex_unlock(&card->power_lock);
        return result;
    }
    bool nonblock = f ? (f->f_flags & O_NONBLOCK) : (s->f_flags & O_NONBLOCK);
    down_read(&snd_pcm_link_rwsem);
    unsigned long flags = snd_pcm_stream_lock_linked(s);
    if (state(s) == SNDRV_PCM_STATE_PAUSED) ignore_result(snd_pcm_action(&snd_pcm_action_pause, s, 0));
    result = snd_pcm_action(&snd_pcm_action_drain_init, s, 0);
    if (result >= 0 && nonblock) result = -EAGAIN;
    while (result >= 0) {
        if (signal_pending(current)) {
            result = -ERESTARTSYS;
            break;
        }
        snd_pcm_substream* wait_on = nullptr;
        for_each_member(m, s) {
            if (playback(m) && state(m) == SNDRV_PCM_STATE_DRAINING) {
                wait_on = m;
                break;
            }
        }
        if (!wait_on) break;
        pcm_runtime* wr = wait_on->runtime;
        long tout = MAX_SCHEDULE_TIMEOUT;
        if (!wr->no_period_wakeup) {
            unsigned secs = wr->rate ? unsigned(wr->period_size * 2 / wr->rate) : 10;
            tout = long(msecs_to_jiffies(max(10u, secs) * 1000));
        }
        DEFINE_WAIT_FUNC(w, drain_wake);
        prepare_to_wait(&wr->sleep, &w, TASK_INTERRUPTIBLE);
        snd_pcm_stream_unlock_linked(s, flags);
        up_read(&snd_pcm_link_rwsem);
        mutex_unlock(&card->power_lock);
        tout = schedule_timeout(tout);
        mutex_lock(&card->power_lock);
        down_read(&snd_pcm_link_rwsem);
        flags = snd_pcm_stream_lock_linked(s);
        finish_wait(&wr->sleep, &w);
        if (card->shutting_down) {
            result = -ENODEV;
            break;
        }
        if (!tout) {
            if (state(s) == SNDRV_PCM_STATE_SUSPENDED) {
                result = -ESTRPIPE;
            } else {
                ignore_result(snd_pcm_stop(s, SNDRV_PCM_STATE_SETUP));
                result = -EIO;
            }
            break;
        }
    }
    snd_pcm_stream_unlock_linked(s, flags);
    up_read(&snd_pcm_link_rwsem);
    mutex_unlock(&card->power_lock);
    return result;
}

// ---- linking ----

namespace {

void relink_self(snd_pcm_substream* s) {
    s->group = &s->self_group;
    INIT_LIST_HEAD(&s->self_group.substreams);
    list_add_tail(&s->link_list, &s->self_group.substreams);
    s->self_group.count = 1;
}

}  // namespace

int snd_pcm_link(snd_pcm_substream* s, int fd) {
    struct fd f = fdget(unsigned(fd));
    if (!f.f) return -EBADFD;
    snd_pcm_substream* other = snd_pcm_file_substream(f.f);
    if (!other) {
        fdput(f);
        return -EBADFD;
    }
    auto* g = static_cast<pcm_group*>(kzalloc(sizeof(pcm_group), GFP_KERNEL));
    int res = g ? 0 : -ENOMEM;
    if (g) {
        down_write(&snd_pcm_link_rwsem);
        write_lock_irq(&snd_pcm_link_rwlock);
        if (state(s) == SNDRV_PCM_STATE_OPEN || !other->runtime || state(s) != state(other) ||
            nonatomic(s) != nonatomic(other)) {
            res = -EBADFD;
        } else if (linked(other) || other == s) {
            res = -EALREADY;
        } else {
            if (!linked(s)) {
                spin_lock_init(&g->lock);
                mutex_init(&g->mutex);
                INIT_LIST_HEAD(&g->substreams);
                list_del(&s->link_list);
                list_add_tail(&s->link_list, &g->substreams);
                g->count = 1;
                s->group = g;
                g = nullptr;
            }
            list_del(&other->link_list);
            list_add_tail(&other->link_list, &s->group->substreams);
            s->group->count++;
            other->group = s->group;
        }
        write_unlock_irq(&snd_pcm_link_rwlock);
        up_write(&snd_pcm_link_rwsem);
    }
    put_device(&other->pcm->card->card_device);
    kfree(g);
    fdput(f);
    return res;
}

int snd_pcm_unlink(snd_pcm_substream* s) {
    down_write(&snd_pcm_link_rwsem);
    write_lock_irq(&snd_pcm_link_rwlock);
    int res = 0;
    if (!linked(s)) {
        res = -EALREADY;
    } else {
        pcm_group* g = s->group;
        release_drainers(g);
        list_del(&s->link_list);
        if (--g->count == 1) {
            snd_pcm_substream* last = member_of(g->substreams.next);
            list_del(&last->link_list);
            relink_self(last);
            kfree(g);
        }
        relink_self(s);
    }
    write_unlock_irq(&snd_pcm_link_rwlock);
    up_write(&snd_pcm_link_rwsem);
    return res;
}
