// The front-end core: registration, detach, suspend and resume, and the
// per-front-end thread that tunes, tracks the lock, reports status events
// and searches around the wanted frequency in a software zigzag.
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/freezer.h>
#include <ulvek/jiffies.h>
#include <ulvek/kthread.h>
#include <ulvek/module.h>
#include <ulvek/moduleparam.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "dvb_frontend_priv.h"

int dvb_shutdown_timeout;
int dvb_mfe_wait_time = 5;
int dvb_override_tune_delay;
int dvb_force_auto_inversion;
int dvb_frontend_debug;

namespace {

constinit int dvb_powerdown_on_sleep = 1;
constinit DEFINE_MUTEX(frontend_mutex);

void gate(dvb_frontend* fe, int on) {
    if (fe->ops.i2c_gate_ctrl) fe->ops.i2c_gate_ctrl(fe, on);
}

void dvb_frontend_init(dvb_frontend* fe) {
    if (fe->ops.init) fe->ops.init(fe);
    if (fe->ops.tuner_ops.init) {
        gate(fe, 1);
        fe->ops.tuner_ops.init(fe);
        gate(fe, 0);
    }
}

bool is_exiting(dvb_frontend* fe) {
    frontend_private* fp = fepriv_of(fe);
    if (fe->exit != EXIT_CODE_NONE) return true;
    return fp->dvbdev->writers == 1 &&
           time_after_eq(jiffies, fp->release_time + static_cast<unsigned long>(dvb_shutdown_timeout) * 1000);
}

bool should_wakeup(dvb_frontend* fe) {
    frontend_private* fp = fepriv_of(fe);
    if (fp->wakeup) {
        fp->wakeup = 0;
        return true;
    }
    return is_exiting(fe);
}

void update_delay(frontend_private* fp, bool locked) {
    fp->quality = (fp->quality * 220 + (locked ? 9216 : 0)) / 256;
    const int q2 = (fp->quality - 128) * (fp->quality - 128);
    fp->delay = unsigned(fp->min_delay + q2 * 1000 / 16384);
}

// Sets the driver to the cache's parameters, keeping the cache as it was
// (drivers may write into it).
int set_frontend_keep_cache(dvb_frontend* fe) {
    if (!fe->ops.set_frontend) return 0;
    static_assert(sizeof(property_cache) < 1024, "the copy lives on the stack");
    property_cache saved = fe->dtv_property_cache;
    const int r = fe->ops.set_frontend(fe);
    fe->dtv_property_cache = saved;
    return r;
}

int dvb_frontend_swzigzag_autotune(dvb_frontend* fe, bool check_wrapped) {
    frontend_private* fp = fepriv_of(fe);
    property_cache* c = &fe->dtv_property_cache;
    const bool autoinversion = !(fe->ops.info.caps & CAP_INVERSION_AUTO) && c->inversion == 2;
    const u32 frequency = c->frequency, inversion = c->inversion;
    for (bool ready = false; !ready;) {
        fp->drift = fp->auto_step * fp->step_size;
        if (unsigned(fp->drift) > fp->max_drift) {
            fp->auto_step = 0;
            fp->auto_sub_step = 0;
            fp->drift = 0;
        }
        switch (fp->auto_sub_step) {
        case 0: ready = true; break;
        case 1:
            if (autoinversion) {
                fp->trial_inversion = fp->trial_inversion == 0 ? 1 : 0;
                ready = true;
            }
            break;
        case 2:
            if (fp->drift) {
                fp->drift = -fp->drift;
                ready = true;
            }
            break;
        case 3:
            if (fp->drift && autoinversion) {
                fp->trial_inversion = fp->trial_inversion == 0 ? 1 : 0;
                fp->drift = -fp->drift;
                ready = true;
            }
            break;
        default:
            fp->auto_step++;
            fp->auto_sub_step = -1;  // the increment below makes it 0
            break;
        }
        if (!ready) fp->auto_sub_step++;
    }
    if (fp->auto_step == fp->started_auto_step && fp->auto_sub_step == 0 && check_wrapped) return 1;
    c->frequency += u32(fp->drift);
    if (autoinversion) c->inversion = u32(fp->trial_inversion);
    const int r = set_frontend_keep_cache(fe);
    if (r < 0) {
        fp->state = TUNE_STATE_ERROR;
        return r;
    }
    c->frequency = frequency;
    c->inversion = inversion;
    fp->auto_sub_step++;
    return 0;
}

void dvb_frontend_swzigzag(dvb_frontend* fe) {
    frontend_private* fp = fepriv_of(fe);
    property_cache* c = &fe->dtv_property_cache;
    u32 s = 0;
    if (fp->state & TUNE_STATE_IDLE) {
        fp->delay = 3000;
        fp->quality = 0;
        return;
    }
    if (fp->tune_mode_flags & TUNE_MODE_ONESHOT) {
        if (fp->state & TUNE_STATE_RETUNE)
            fp->state = set_frontend_keep_cache(fe) < 0 ? TUNE_STATE_ERROR : TUNE_STATE_TUNED;
        fp->delay = 3000;
        fp->quality = 0;
        return;
    }
    if (!(fp->state & TUNE_STATE_RETUNE)) {
        if (fe->ops.read_status) fe->ops.read_status(fe, &s);
        if (s != fp->status) {
            dvb_frontend_add_event(fe, s);
            fp->status = s;
        }
    }
    const bool locked = s & STATUS_HAS_LOCK;
    if ((fp->state & TUNE_STATE_WAITFORLOCK) && locked) {
        update_delay(fp, true);
        fp->state = TUNE_STATE_TUNED;
        if (!(fe->ops.info.caps & CAP_INVERSION_AUTO) && c->inversion == 2) c->inversion = u32(fp->trial_inversion);
        return;
    }
    if (fp->state & TUNE_STATE_TUNED) {
        update_delay(fp, locked);
        if (locked) return;
        fp->state = TUNE_STATE_ZIGZAG_FAST;
        fp->started_auto_step = fp->auto_step;
        fp->check_wrapped = 0;
    }
    if ((fp->state & TUNE_STATE_LOSTLOCK) && (fe->ops.info.caps & CAP_RECOVER) && fp->max_drift == 0) {
        update_delay(fp, locked);
        return;
    }
    if (fp->state & TUNE_STATE_DISEQC) {
        update_delay(fp, locked);
        return;
    }
    if (fp->state & TUNE_STATE_RETUNE) {
        fp->drift = fp->auto_step = fp->auto_sub_step = fp->started_auto_step = 0;
        fp->check_wrapped = 0;
    }
    if ((fp->state & TUNE_STATE_SEARCHING_FAST) || (fp->state & TUNE_STATE_RETUNE)) {
        fp->delay = unsigned(fp->min_delay);
        const int r = dvb_frontend_swzigzag_autotune(fe, fp->check_wrapped);
        if (r < 0) return;
        if (r == 1) {
            fp->state = TUNE_STATE_SEARCHING_SLOW;
            fp->started_auto_step = fp->auto_step;
            return;
        }
        fp->check_wrapped = 1;
        if (fp->state & TUNE_STATE_RETUNE) fp->state = TUNE_STATE_TUNING_FAST;
    }
    if (fp->state & TUNE_STATE_SEARCHING_SLOW) {
        update_delay(fp, locked);
        dvb_frontend_swzigzag_autotune(fe, false);
    }
}

void hw_round(dvb_frontend* fe) {
    frontend_private* fp = fepriv_of(fe);
    bool re_tune = false;
    if (fp->state & TUNE_STATE_RETUNE) {
        re_tune = true;
        fp->state = TUNE_STATE_TUNED;
    }
    u32 s = 0;
    if (fe->ops.tune) fe->ops.tune(fe, re_tune, unsigned(fp->tune_mode_flags), &fp->delay, &s);
    if (s != fp->status && !(fp->tune_mode_flags & TUNE_MODE_ONESHOT)) {
        dvb_frontend_add_event(fe, s);
        fp->status = s;
    }
}

void custom_round(dvb_frontend* fe) {
    frontend_private* fp = fepriv_of(fe);
    if (fp->state & TUNE_STATE_RETUNE) fp->state = TUNE_STATE_TUNED;
    if (fp->algo_status & SEARCH_RESULT_AGAIN) {
        if (fe->ops.search)
            fp->algo_status = u32(fe->ops.search(fe));
        else
            fp->algo_status &= ~SEARCH_RESULT_AGAIN;
    }
    if (fp->algo_status != SEARCH_RESULT_SUCCESS) {
        fp->algo_status |= SEARCH_RESULT_AGAIN;
        fp->delay = 500;
    }
    dtv_property_legacy_params_sync(fe, &fp->parameters_out);
    u32 s = 0;
    if (fe->ops.read_status) fe->ops.read_status(fe, &s);
    if (s != fp->status) {
        dvb_frontend_add_event(fe, s);
        fp->status = s;
        if (s & STATUS_HAS_LOCK) {
            fp->delay = 60000;
        } else {
            fp->delay = 100;
            fp->algo_status |= SEARCH_RESULT_AGAIN;
        }
    }
}

int dvb_frontend_thread(void* data) {
    auto* fe = static_cast<dvb_frontend*>(data);
    frontend_private* fp = fepriv_of(fe);
    fp->check_wrapped = 0;
    fp->quality = 0;
    fp->delay = 3000;
    fp->status = 0;
    fp->wakeup = 0;
    fp->reinitialise = 0;
    dvb_frontend_init(fe);
    set_freezable();
    bool sem_taken = false;
    for (;;) {
        up(&fp->busy_sem);
        // Sleep for at most delay ticks unless woken, stopping or exiting.
        long left = long(fp->delay);
        for (;;) {
            DEFINE_WAIT(w);
            prepare_to_wait_event(&fp->wait_queue, &w, TASK_INTERRUPTIBLE);
            if (should_wakeup(fe) || kthread_should_stop() || freezing(current) || left <= 0) {
                finish_wait(&fp->wait_queue, &w);
                break;
            }
            left = schedule_timeout(left);
            finish_wait(&fp->wait_queue, &w);
        }
        if (kthread_should_stop() || is_exiting(fe)) {
            sem_taken = down_interruptible(&fp->busy_sem) == 0;
            fe->exit = EXIT_CODE_NORMAL;
            break;
        }
        if (try_to_freeze()) {
            // Thawed: sleep again without giving the semaphore back twice.
            if (down_interruptible(&fp->busy_sem)) break;
            continue;
        }
        if (down_interruptible(&fp->busy_sem)) break;
        if (fp->reinitialise) {
            dvb_frontend_init(fe);
            if (fe->ops.set_tone && fp->tone != -1) fe->ops.set_tone(fe, fp->tone);
            if (fe->ops.set_voltage && fp->voltage != -1) fe->ops.set_voltage(fe, fp->voltage);
            fp->reinitialise = 0;
        }
        const int algo = fe->ops.get_frontend_algo ? fe->ops.get_frontend_algo(fe) : TUNE_ALGO_SW;
        if (algo == TUNE_ALGO_HW)
            hw_round(fe);
        else if (algo == TUNE_ALGO_SW)
            dvb_frontend_swzigzag(fe);
        else if (algo == TUNE_ALGO_CUSTOM)
            custom_round(fe);
    }
    if (dvb_powerdown_on_sleep) {
        if (fe->ops.set_voltage) fe->ops.set_voltage(fe, 2);
        if (fe->ops.tuner_ops.sleep) {
            gate(fe, 1);
            fe->ops.tuner_ops.sleep(fe);
            gate(fe, 0);
        }
        if (fe->ops.sleep) fe->ops.sleep(fe);
    }
    const bool stopped = kthread_should_stop();
    fp->thread = nullptr;
    fe->exit = stopped ? EXIT_CODE_REMOVED : EXIT_CODE_NONE;
    smp_mb();
    if (sem_taken) up(&fp->busy_sem);
    dvb_frontend_wakeup(fe);
    return 0;
}

}  // namespace

module_param_prefixed(dvb_core, dvb_shutdown_timeout, dvb_shutdown_timeout, int, 0644);
module_param_prefixed(dvb_core, dvb_powerdown_on_sleep, dvb_powerdown_on_sleep, int, 0644);
module_param_prefixed(dvb_core, dvb_override_tune_delay, dvb_override_tune_delay, int, 0644);
module_param_prefixed(dvb_core, dvb_force_auto_inversion, dvb_force_auto_inversion, int, 0644);
module_param_prefixed(dvb_core, dvb_mfe_wait_time, dvb_mfe_wait_time, int, 0644);
module_param_prefixed(dvb_core, frontend_debug, dvb_frontend_debug, int, 0644);

void dvb_frontend_wakeup(dvb_frontend* fe) {
    frontend_private* fp = fepriv_of(fe);
    fp->wakeup = 1;
    wake_up_interruptible(&fp->wait_queue);
}

void dvb_frontend_add_event(dvb_frontend* fe, u32 status) {
    frontend_private* fp = fepriv_of(fe);
    frontend_events* ev = &fp->events;
    if ((status & STATUS_HAS_LOCK) && fe->ops.get_frontend && fe->ops.get_frontend(fe) >= 0)
        dtv_property_legacy_params_sync(fe, &fp->parameters_out);
    {
        mutex_guard guard(&ev->mtx);
        const int next = (ev->eventw + 1) % MAX_EVENT;
        if (next == ev->eventr) {
            ev->overflow = 1;
            ev->eventr = (ev->eventr + 1) % MAX_EVENT;
        }
        ev->events[ev->eventw].status = status;
        ev->events[ev->eventw].parameters = fp->parameters_out;
        ev->eventw = next;
    }
    wake_up_interruptible(&ev->wait_queue);
}

void dvb_frontend_stop(dvb_frontend* fe) {
    frontend_private* fp = fepriv_of(fe);
    if (fe->exit != EXIT_CODE_REMOVED) fe->exit = EXIT_CODE_NORMAL;
    smp_mb();
    if (!fp->thread) return;
    kthread_stop(fp->thread);
    sema_init(&fp->busy_sem, 1);
    fp->state = TUNE_STATE_IDLE;
    if (fp->thread) pr_warn("dvb_frontend_stop: warning: thread %p won't exit\n", fp->thread);
}

int dvb_frontend_start(dvb_frontend* fe) {
    frontend_private* fp = fepriv_of(fe);
    if (fp->thread) {
        if (fe->exit == EXIT_CODE_NONE) return 0;
        dvb_frontend_stop(fe);
    }
    if (signal_pending(current)) return -EINTR;
    if (down_interruptible(&fp->busy_sem)) return -EINTR;
    fp->state = TUNE_STATE_IDLE;
    fe->exit = EXIT_CODE_NONE;
    fp->thread = nullptr;
    smp_mb();
    task_struct* t = kthread_run(dvb_frontend_thread, fe, "kdvb-ad-%i-fe-%i", fe->adapter->num, fe->id);
    if (IS_ERR(t)) {
        const int err = int(PTR_ERR(t));
        pr_warn("dvb_frontend_start: failed to start kthread (%d)\n", err);
        up(&fp->busy_sem);
        return err;
    }
    fp->thread = t;
    return 0;
}

int dvb_register_frontend(dvb_adapter* dvb, dvb_frontend* fe) {
    static const dvb_device dvbdev_template = {
        .fops = &dvb_frontend_fops,
        .readers = -2,
        .writers = 1,
        .users = -1,
        .kernel_ioctl = dvb_frontend_ioctl,
    };
    if (mutex_lock_interruptible(&frontend_mutex)) return -ERESTARTSYS;
    auto* fp = static_cast<frontend_private*>(kzalloc(sizeof(frontend_private), GFP_KERNEL));
    if (!fp) {
        mutex_unlock(&frontend_mutex);
        return -ENOMEM;
    }
    fe->frontend_priv = fp;
    sema_init(&fp->busy_sem, 1);
    init_waitqueue_head(&fp->wait_queue);
    init_waitqueue_head(&fp->events.wait_queue);
    mutex_init(&fp->events.mtx);
    fe->adapter = dvb;
    fp->trial_inversion = 0;
    pr_info("DVB: registering adapter %i frontend %i (%s)...\n", dvb->num, fe->id, fe->ops.info.name);
    // A node that could not be registered leaves nothing an open could
    // reach: the front end is not registered either.
    const int err = dvb_register_device(dvb, &fp->dvbdev, &dvbdev_template, fe, DVB_DEVICE_FRONTEND);
    if (err) {
        fe->frontend_priv = nullptr;
        kfree(fp);
        mutex_unlock(&frontend_mutex);
        return err;
    }
    fe->dtv_property_cache.delivery_system = fe->ops.delsys[0];
    dvb_frontend_clear_cache(fe);
    mutex_unlock(&frontend_mutex);
    return 0;
}
EXPORT_SYMBOL(dvb_register_frontend);

int dvb_unregister_frontend(dvb_frontend* fe) {
    frontend_private* fp = fepriv_of(fe);
    {
        mutex_guard guard(&frontend_mutex);
        dvb_frontend_stop(fe);
    }
    wait_event(fp->dvbdev->wait_queue, read_once(fp->dvbdev->users) == -1);
    mutex_guard guard(&frontend_mutex);
    dvb_unregister_device(fp->dvbdev);
    fe->frontend_priv = nullptr;
    kfree(fp);
    return 0;
}
EXPORT_SYMBOL(dvb_unregister_frontend);

void dvb_frontend_detach(dvb_frontend* fe) {
    if (auto f = fe->ops.release_sec) {
        f(fe);
        symbol_put_addr(reinterpret_cast<void*>(f));
    }
    if (auto f = fe->ops.tuner_ops.release) {
        f(fe);
        symbol_put_addr(reinterpret_cast<void*>(f));
    }
    if (auto f = fe->ops.analog_ops.release) {
        f(fe);
        symbol_put_addr(reinterpret_cast<void*>(f));
    }
    // Read before the call: it frees the record that holds it.
    if (auto f = fe->ops.release) {
        f(fe);
        symbol_put_addr(reinterpret_cast<void*>(f));
    }
}
EXPORT_SYMBOL(dvb_frontend_detach);

void dvb_frontend_reinitialise(dvb_frontend* fe) {
    fepriv_of(fe)->reinitialise = 1;
    dvb_frontend_wakeup(fe);
}
EXPORT_SYMBOL(dvb_frontend_reinitialise);

int dvb_frontend_suspend(dvb_frontend* fe) {
    int ret = 0;
    if (fe->ops.tuner_ops.suspend)
        ret = fe->ops.tuner_ops.suspend(fe);
    else if (fe->ops.tuner_ops.sleep)
        ret = fe->ops.tuner_ops.sleep(fe);
    if (fe->ops.sleep) ret = fe->ops.sleep(fe);
    return ret;
}
EXPORT_SYMBOL(dvb_frontend_suspend);

int dvb_frontend_resume(dvb_frontend* fe) {
    int ret = 0;
    fe->exit = EXIT_CODE_RESUMING;
    smp_mb();  // the thread reads the exit code without a lock
    if (fe->ops.init) ret = fe->ops.init(fe);
    if (fe->ops.tuner_ops.resume)
        ret = fe->ops.tuner_ops.resume(fe);
    else if (fe->ops.tuner_ops.init)
        ret = fe->ops.tuner_ops.init(fe);
    fe->exit = EXIT_CODE_NONE;
    smp_mb();
    fepriv_of(fe)->state = TUNE_STATE_RETUNE;
    dvb_frontend_wakeup(fe);
    return ret;
}
EXPORT_SYMBOL(dvb_frontend_resume);
