// The front-end node: open, release and poll, the legacy ioctls, the
// property interface over the cache, delivery-system rules, and the
// validation of a tuning request before the thread takes it.
#include <asm/delay.h>
#include <asm/uaccess.h>
#include <ulvek/delay.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/jiffies.h>
#include <ulvek/math64.h>
#include <ulvek/poll.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/timekeeping.h>
#include <uapi/ulvek/fcntl.h>

#include "dvb_frontend_priv.h"

// Only the sub-second parts are compared: the result lies in 0..999,999.
extern "C" s32 timeval_usec_diff(const timeval* last, const timeval* cur) {
    return cur->tv_usec >= last->tv_usec ? s32(cur->tv_usec - last->tv_usec)
                                         : s32(1000000 - last->tv_usec + cur->tv_usec);
}
EXPORT_SYMBOL(timeval_usec_diff);

// Moves `waketime` on by add_usec and waits for it: a sleep for all but the
// last 1.5 ms, then a busy wait for the rest, so switch bits keep their timing.
extern "C" void dvb_frontend_sleep_until(timeval* waketime, u32 add_usec) {
    waketime->tv_usec += add_usec;
    if (waketime->tv_usec >= 1000000) {
        waketime->tv_usec -= 1000000;
        waketime->tv_sec++;
    }
    timeval now;
    do_gettimeofday(&now);
    s32 delta = timeval_usec_diff(&now, waketime);
    if (delta > 2500) {
        msleep(unsigned((delta - 1500) / 1000));
        do_gettimeofday(&now);
        const s32 newdelta = timeval_usec_diff(&now, waketime);
        delta = newdelta > delta ? 0 : newdelta;  // passed the target: the difference wrapped
    }
    if (delta > 0) udelay(unsigned(delta));
}
EXPORT_SYMBOL(dvb_frontend_sleep_until);

namespace {

enum { CLASS_UNKNOWN = 0, CLASS_QPSK = 1, CLASS_QAM = 2, CLASS_OFDM = 3, CLASS_ATSC = 4 };

constexpr u8 delsys_class[19] = {
    CLASS_UNKNOWN, CLASS_QAM,  CLASS_ATSC,    CLASS_OFDM, CLASS_QPSK,    CLASS_QPSK,    CLASS_QPSK,
    CLASS_UNKNOWN, CLASS_OFDM, CLASS_QPSK,    CLASS_UNKNOWN, CLASS_ATSC, CLASS_ATSC,    CLASS_OFDM,
    CLASS_UNKNOWN, CLASS_UNKNOWN, CLASS_OFDM, CLASS_QPSK, CLASS_QAM,
};

int class_of(u32 d) { return d < sizeof delsys_class ? int(delsys_class[d]) : int(CLASS_UNKNOWN); }
bool legacy_system(u32 d) { return d == 1 || d == 3 || d == 5 || d == 11; }

dvb_frontend* fe_of(file* f) { return static_cast<dvb_frontend*>(static_cast<dvb_device*>(f->private_data)->priv); }

int ndelsys(dvb_frontend* fe) {
    int n = 0;
    while (n < 8 && fe->ops.delsys[n]) n++;
    return n;
}

void set_diseqc_state(frontend_private* fp) {
    fp->state = TUNE_STATE_DISEQC;
    fp->status = 0;
}

// Satellite equipment was commanded: no search until the next tune.
int diseqc_done(frontend_private* fp, int result) {
    set_diseqc_state(fp);
    return result;
}

void freq_limits(dvb_frontend* fe, u32* fmin, u32* fmax) {
    const u32 tmin = fe->ops.tuner_ops.info.frequency_min, tmax = fe->ops.tuner_ops.info.frequency_max;
    *fmin = max(fe->ops.info.frequency_min, tmin);
    *fmax = !tmax ? fe->ops.info.frequency_max : !fe->ops.info.frequency_max ? tmax : min(fe->ops.info.frequency_max, tmax);
    if (!*fmin || !*fmax)
        pr_warn("DVB: adapter %i frontend %u frequency limits undefined - fix the driver\n", fe->adapter->num,
                unsigned(fe->id));
}

constexpr struct {
    u32 hz;
    u32 code;
} bandwidths[] = {{10000000, 5}, {8000000, 0}, {7000000, 1}, {6000000, 2}, {5000000, 4}, {1712000, 6}};

// The legacy record to the cache (dtv_property_cache_sync).
int legacy_to_cache(dvb_frontend* fe, const legacy_parameters* p) {
    property_cache* c = &fe->dtv_property_cache;
    c->frequency = p->frequency;
    c->inversion = p->inversion;
    switch (class_of(c->delivery_system)) {
    case CLASS_QPSK:
        c->symbol_rate = p->u[0];
        c->fec_inner = p->u[1];
        break;
    case CLASS_QAM:
        c->symbol_rate = p->u[0];
        c->fec_inner = p->u[1];
        c->modulation = p->u[2];
        break;
    case CLASS_OFDM:
        if (p->u[0] == 3) c->bandwidth_hz = 0;
        for (const auto& b : bandwidths)
            if (b.code == p->u[0]) c->bandwidth_hz = b.hz;
        c->code_rate_hp = p->u[1];
        c->code_rate_lp = p->u[2];
        c->modulation = p->u[3];
        c->transmission_mode = p->u[4];
        c->guard_interval = p->u[5];
        c->hierarchy = p->u[6];
        break;
    case CLASS_ATSC:
        c->modulation = p->u[0];
        if (c->delivery_system != 12) c->delivery_system = (c->modulation == 7 || c->modulation == 8) ? 11 : 2;
        break;
    default:
        pr_err("%s: doesn't know how to handle a DVBv3 call to delivery system %i\n", "dtv_property_cache_sync",
               int(c->delivery_system));
        return -EINVAL;
    }
    return 0;
}

int dtv_set_frontend(dvb_frontend* fe) {
    frontend_private* fp = fepriv_of(fe);
    property_cache* c = &fe->dtv_property_cache;
    u32 fmin, fmax;
    freq_limits(fe, &fmin, &fmax);
    if ((fmin && c->frequency < fmin) || (fmax && c->frequency > fmax)) {
        pr_warn("DVB: adapter %i frontend %i frequency %u out of range (%u..%u)\n", fe->adapter->num, fe->id,
                c->frequency, fmin, fmax);
        return -EINVAL;
    }
    const u32 ds = c->delivery_system;
    if (ds == 1 || ds == 5 || ds == 6 || ds == 17 || ds == 18) {
        const u32 smin = fe->ops.info.symbol_rate_min, smax = fe->ops.info.symbol_rate_max;
        if ((smin && c->symbol_rate < smin) || (smax && c->symbol_rate > smax)) {
            pr_warn("DVB: adapter %i frontend %i symbol rate %u out of range (%u..%u)\n", fe->adapter->num, fe->id,
                    c->symbol_rate, smin, smax);
            return -EINVAL;
        }
    }
    dtv_property_legacy_params_sync(fe, &fp->parameters_out);
    u32 factor = 0;
    if (ds == 2 || ds == 11) {
        c->bandwidth_hz = 6000000;
    } else {
        switch (ds) {
        case 1: factor = 115; break;
        case 18: factor = 113; break;
        case 5:
        case 9:
        case 17: factor = 135; break;
        case 6: factor = c->rolloff == 1 ? 120 : c->rolloff == 2 ? 125 : 135; break;
        default: break;
        }
        if (factor) c->bandwidth_hz = u32(div_u64(u64(c->symbol_rate) * factor, 100));
    }
    if (dvb_force_auto_inversion) c->inversion = 2;
    if (c->hierarchy == 0 && c->code_rate_lp == 0) c->code_rate_lp = 9;
    tune_settings ts = {};
    if (fe->ops.get_tune_settings && fe->ops.get_tune_settings(fe, &ts) == 0) {
        fp->min_delay = ts.min_delay_ms;
        fp->max_drift = unsigned(ts.max_drift);
        fp->step_size = ts.step_size;
    } else {
        fp->min_delay = 50;
        if (ds == 1 || ds == 5 || ds == 6 || ds == 9 || ds == 17 || ds == 18) {
            fp->step_size = int(c->symbol_rate / 16000);
            fp->max_drift = c->symbol_rate / 2000;
        } else if (ds == 3 || ds == 8 || ds == 13 || ds == 16) {
            fp->step_size = int(fe->ops.info.frequency_stepsize * 2);
            fp->max_drift = fe->ops.info.frequency_stepsize * 2 + 1;
        } else {
            fp->step_size = 0;
            fp->max_drift = 0;
        }
    }
    if (dvb_override_tune_delay > 0) fp->min_delay = dvb_override_tune_delay;
    fp->state = TUNE_STATE_RETUNE;
    fp->algo_status |= SEARCH_RESULT_AGAIN;
    {
        mutex_guard guard(&fp->events.mtx);
        fp->events.eventr = fp->events.eventw;
    }
    dvb_frontend_add_event(fe, 0);
    dvb_frontend_wakeup(fe);
    fp->status = 0;
    return 0;
}

int legacy_set_frontend(dvb_frontend* fe, const legacy_parameters* p) {
    property_cache* c = &fe->dtv_property_cache;
    if (c->delivery_system == 0) c->delivery_system = fe->ops.delsys[0];
    if (!legacy_system(c->delivery_system)) {
        u32 d = 0;
        for (int i = 0; i < ndelsys(fe); i++)
            if (class_of(fe->ops.delsys[i]) != CLASS_UNKNOWN) {
                d = fe->ops.delsys[i];
                break;
            }
        if (!d) return -EINVAL;
        c->delivery_system = d;
        if (d == 8) {
            if (!c->bandwidth_hz) c->bandwidth_hz = 6000000;
            c->isdbt_partial_reception = c->isdbt_sb_mode = c->isdbt_sb_subchannel = 0;
            c->isdbt_sb_segment_idx = c->isdbt_sb_segment_count = 0;
            c->isdbt_layer_enabled = 7;
            for (auto& l : c->layer) l = {0, 9, 6, 0};
        }
    }
    if (int r = legacy_to_cache(fe, p)) return r;
    return dtv_set_frontend(fe);
}

int get_event(dvb_frontend* fe, frontend_event* event, bool nonblock) {
    frontend_private* fp = fepriv_of(fe);
    frontend_events* ev = &fp->events;
    if (ev->overflow) {
        ev->overflow = 0;
        return -EOVERFLOW;
    }
    if (ev->eventw == ev->eventr) {
        if (nonblock) return -EWOULDBLOCK;
        up(&fp->busy_sem);
        const int r = wait_event_interruptible(ev->wait_queue, read_once(ev->eventw) != read_once(ev->eventr));
        if (down_interruptible(&fp->busy_sem)) return -ERESTARTSYS;
        if (r) return r;
    }
    mutex_guard guard(&ev->mtx);
    *event = ev->events[ev->eventr];
    ev->eventr = (ev->eventr + 1) % MAX_EVENT;
    return 0;
}

int legacy_switch_cmd(dvb_frontend* fe, unsigned long value) {
    frontend_private* fp = fepriv_of(fe);
    if (fe->ops.send_legacy_switch_cmd) {
        const int r = fe->ops.send_legacy_switch_cmd(fe, value);
        set_diseqc_state(fp);
        return r;
    }
    if (!fe->ops.set_voltage) return -EOPNOTSUPP;
    unsigned long w = value << 1;
    if (dvb_frontend_debug) printk("%s switch command: 0x%04lx\n", "dvb_frontend_ioctl_legacy", w);
    timeval t, stamps[10];
    do_gettimeofday(&t);
    stamps[0] = t;
    fe->ops.set_voltage(fe, 1);
    dvb_frontend_sleep_until(&t, 32000);
    int last = 1;
    for (int i = 0; i < 9; i++) {
        do_gettimeofday(&stamps[i + 1]);
        const int bit = int(w & 1);
        if (bit != last) {
            fe->ops.set_voltage(fe, bit);
            last = bit;
        }
        w >>= 1;
        if (i != 8) dvb_frontend_sleep_until(&t, 8000);
    }
    if (dvb_frontend_debug) {
        printk("%s(%d): switch delay (should be 32k followed by all 8k\n", "dvb_frontend_ioctl_legacy",
               fe->adapter->num);
        for (int i = 1; i < 10; i++) printk("%d: %d\n", i, int(timeval_usec_diff(&stamps[i - 1], &stamps[i])));
    }
    set_diseqc_state(fp);
    return 0;
}

// A statistic read: only while the thread runs (it keeps the hardware up).
template <typename T>
int statistic(dvb_frontend* fe, int (*op)(dvb_frontend*, T*), void* parg) {
    if (!op) return -EOPNOTSUPP;
    return fepriv_of(fe)->thread ? op(fe, static_cast<T*>(parg)) : -EAGAIN;
}

int ioctl_legacy(file* f, dvb_frontend* fe, unsigned cmd, void* parg) {
    frontend_private* fp = fepriv_of(fe);
    const long value = long(reinterpret_cast<unsigned long>(parg));
    switch (cmd) {
    case FEIOC_GET_INFO: {
        auto* info = static_cast<frontend_info*>(parg);
        *info = fe->ops.info;
        freq_limits(fe, &info->frequency_min, &info->frequency_max);
        switch (class_of(fe->dtv_property_cache.delivery_system)) {
        case CLASS_QPSK: info->type = 0; break;
        case CLASS_QAM: info->type = 1; break;
        case CLASS_OFDM: info->type = 2; break;
        case CLASS_ATSC: info->type = 3; break;
        default:
            pr_err("%s: doesn't know how to handle a DVBv3 call to delivery system %i\n", "dvb_frontend_ioctl_legacy",
                   int(fe->dtv_property_cache.delivery_system));
            info->type = 2;
        }
        info->caps |= CAP_INVERSION_AUTO;
        return 0;
    }
    case FEIOC_DISEQC_RESET_OVERLOAD:
        if (!fe->ops.diseqc_reset_overload) return -EOPNOTSUPP;
        return diseqc_done(fp, fe->ops.diseqc_reset_overload(fe));
    case FEIOC_DISEQC_SEND_MASTER_CMD:
        if (!fe->ops.diseqc_send_master_cmd) return -EOPNOTSUPP;
        return diseqc_done(fp, fe->ops.diseqc_send_master_cmd(fe, static_cast<diseqc_master_cmd*>(parg)));
    case FEIOC_DISEQC_RECV_SLAVE_REPLY:
        if (!fe->ops.diseqc_recv_slave_reply) return -EOPNOTSUPP;
        return fe->ops.diseqc_recv_slave_reply(fe, static_cast<diseqc_slave_reply*>(parg));
    case FEIOC_DISEQC_SEND_BURST:
        if (!fe->ops.diseqc_send_burst) return -EOPNOTSUPP;
        return diseqc_done(fp, fe->ops.diseqc_send_burst(fe, int(value)));
    case FEIOC_SET_TONE:
        if (!fe->ops.set_tone) return -EOPNOTSUPP;
        fp->tone = int(value);
        return diseqc_done(fp, fe->ops.set_tone(fe, int(value)));
    case FEIOC_SET_VOLTAGE:
        if (!fe->ops.set_voltage) return -EOPNOTSUPP;
        fp->voltage = int(value);
        return diseqc_done(fp, fe->ops.set_voltage(fe, int(value)));
    case FEIOC_ENABLE_HIGH_LNB_VOLTAGE:
        return fe->ops.enable_high_lnb_voltage ? fe->ops.enable_high_lnb_voltage(fe, value) : -EOPNOTSUPP;
    case FEIOC_READ_STATUS: {
        auto* s = static_cast<u32*>(parg);
        if (fp->state == TUNE_STATE_RETUNE || fp->state == TUNE_STATE_ERROR) {
            *s = 0;
            return 0;
        }
        return fe->ops.read_status ? fe->ops.read_status(fe, s) : -EOPNOTSUPP;
    }
    case FEIOC_READ_BER: return statistic(fe, fe->ops.read_ber, parg);
    case FEIOC_READ_SIGNAL_STRENGTH: return statistic(fe, fe->ops.read_signal_strength, parg);
    case FEIOC_READ_SNR: return statistic(fe, fe->ops.read_snr, parg);
    case FEIOC_READ_UNCORRECTED_BLOCKS: return statistic(fe, fe->ops.read_ucblocks, parg);
    case FEIOC_SET_FRONTEND: return legacy_set_frontend(fe, static_cast<legacy_parameters*>(parg));
    case FEIOC_GET_FRONTEND:
        if (!fe->ops.get_frontend) return 0;
        if (int r = fe->ops.get_frontend(fe); r < 0) return r;
        dtv_property_legacy_params_sync(fe, static_cast<legacy_parameters*>(parg));
        return 0;
    case FEIOC_GET_EVENT: return get_event(fe, static_cast<frontend_event*>(parg), f->f_flags & O_NONBLOCK);
    case FEIOC_SEND_LEGACY_SWITCH_CMD: return legacy_switch_cmd(fe, static_cast<unsigned long>(value));
    case FEIOC_SET_TUNE_MODE: fp->tune_mode_flags = static_cast<unsigned long>(value); return 0;
    default: return -EOPNOTSUPP;
    }
}

int set_delsys(dvb_frontend* fe, u32 d) {
    property_cache* c = &fe->dtv_property_cache;
    if (d == 0) d = fe->ops.delsys[0];
    const int n = ndelsys(fe);
    for (int i = 0; i < n; i++)
        if (fe->ops.delsys[i] == d) {
            c->delivery_system = d;
            return 0;
        }
    if (!legacy_system(d)) return -EINVAL;
    bool compatible = false;
    for (int i = 0; i < n; i++)
        if (class_of(fe->ops.delsys[i]) == class_of(d)) compatible = true;
    if (!compatible) return -EINVAL;
    c->delivery_system = d;
    return 0;
}

int property_set(file* f, dvb_frontend* fe, frontend_property* tvp) {
    property_cache* c = &fe->dtv_property_cache;
    const u32 v = tvp->u.data;
    switch (tvp->cmd) {
    case 1:
        c->state = 1;
        return dtv_set_frontend(fe);
    case 2:
        dvb_frontend_clear_cache(fe);
        return 0;
    case 3: c->frequency = v; return 0;
    case 4: c->modulation = v; return 0;
    case 5: c->bandwidth_hz = v; return 0;
    case 6: c->inversion = v; return 0;
    case 8: c->symbol_rate = v; return 0;
    case 9: c->fec_inner = v; return 0;
    case 10: c->voltage = v; return ioctl_legacy(f, fe, FEIOC_SET_VOLTAGE, reinterpret_cast<void*>(v));
    case 11: c->sectone = v; return ioctl_legacy(f, fe, FEIOC_SET_TONE, reinterpret_cast<void*>(v));
    case 12: c->pilot = v; return 0;
    case 13: c->rolloff = v; return 0;
    case 17: return set_delsys(fe, v);
    case 18: c->isdbt_partial_reception = u8(v); return 0;
    case 19: c->isdbt_sb_mode = u8(v); return 0;
    case 20: c->isdbt_sb_subchannel = u8(v); return 0;
    case 21: c->isdbt_sb_segment_idx = v; return 0;
    case 22: c->isdbt_sb_segment_count = v; return 0;
    case 23: case 27: case 31: c->layer[(tvp->cmd - 23) / 4].fec = v; return 0;
    case 24: case 28: case 32: c->layer[(tvp->cmd - 24) / 4].modulation = v; return 0;
    case 25: case 29: case 33: c->layer[(tvp->cmd - 25) / 4].segment_count = u8(v); return 0;
    case 26: case 30: case 34: c->layer[(tvp->cmd - 26) / 4].interleaving = u8(v); return 0;
    case 36: c->code_rate_hp = v; return 0;
    case 37: c->code_rate_lp = v; return 0;
    case 38: c->guard_interval = v; return 0;
    case 39: c->transmission_mode = v; return 0;
    case 40: c->hierarchy = v; return 0;
    case 41: c->isdbt_layer_enabled = u8(v); return 0;
    case 42: case 43: c->stream_id = v; return 0;
    case 46: c->atscmh_param[1] = u8(v); return 0;
    case 52: c->atscmh_param[7] = u8(v); return 0;
    case 60: c->interleaving = v; return 0;
    case 61:
        c->lna = v;
        if (fe->ops.set_lna) {
            if (int r = fe->ops.set_lna(fe); r < 0) {
                c->lna = ~0u;
                return r;
            }
        }
        return 0;
    default: return -EINVAL;
    }
}

int property_get(dvb_frontend* fe, frontend_property* tvp) {
    const property_cache* c = &fe->dtv_property_cache;
    u32 v = tvp->u.data;
    switch (tvp->cmd) {
    case 3: v = c->frequency; break;
    case 4: v = c->modulation; break;
    case 5: v = c->bandwidth_hz; break;
    case 6: v = c->inversion; break;
    case 8: v = c->symbol_rate; break;
    case 9: v = c->fec_inner; break;
    case 10: v = c->voltage; break;
    case 11: v = c->sectone; break;
    case 12: v = c->pilot; break;
    case 13: v = c->rolloff; break;
    case 17: v = c->delivery_system; break;
    case 18: v = c->isdbt_partial_reception; break;
    case 19: v = c->isdbt_sb_mode; break;
    case 20: v = c->isdbt_sb_subchannel; break;
    case 21: v = c->isdbt_sb_segment_idx; break;
    case 22: v = c->isdbt_sb_segment_count; break;
    case 23: case 27: case 31: v = c->layer[(tvp->cmd - 23) / 4].fec; break;
    case 24: case 28: case 32: v = c->layer[(tvp->cmd - 24) / 4].modulation; break;
    case 25: case 29: case 33: v = c->layer[(tvp->cmd - 25) / 4].segment_count; break;
    case 26: case 30: case 34: v = c->layer[(tvp->cmd - 26) / 4].interleaving; break;
    case 35: v = 0x050A; break;
    case 36: v = c->code_rate_hp; break;
    case 37: v = c->code_rate_lp; break;
    case 38: v = c->guard_interval; break;
    case 39: v = c->transmission_mode; break;
    case 40: v = c->hierarchy; break;
    case 41: v = c->isdbt_layer_enabled; break;
    case 42: case 43: v = c->stream_id; break;
    case 44: {
        const int n = ndelsys(fe);
        memcpy(tvp->u.buffer.data, fe->ops.delsys, size_t(n));
        tvp->u.buffer.len = u32(n);
        return 0;
    }
    case 60: v = c->interleaving; break;
    case 61: v = c->lna; break;
    default:
        if (tvp->cmd >= 45 && tvp->cmd <= 59) {
            v = c->atscmh_param[tvp->cmd - 45];
            break;
        }
        if (tvp->cmd >= 62 && tvp->cmd <= 69) {
            tvp->u.st = c->stats[tvp->cmd - 62];
            return 0;
        }
        return -EINVAL;
    }
    tvp->u.data = v;
    return 0;
}

int property_ioctl(file* f, dvb_frontend* fe, unsigned cmd, const property_list* list) {
    frontend_private* fp = fepriv_of(fe);
    if (list->num < 1 || list->num > 64) return -EINVAL;
    const size_t size = list->num * sizeof(frontend_property);
    auto* tvp = static_cast<frontend_property*>(kmalloc(size, GFP_KERNEL));
    if (!tvp) return -ENOMEM;
    auto* user = reinterpret_cast<frontend_property*>(static_cast<unsigned long>(list->props));
    int err = 0;
    if (copy_from_user(tvp, user, size)) {
        err = -EFAULT;
    } else if (cmd == FEIOC_SET_PROPERTY) {
        // Only a failure ends the list; a driver's positive answer is that
        // record's result and the next record is applied all the same.
        for (u32 i = 0; i < list->num && err >= 0; i++) {
            if (fe->ops.set_property && (err = fe->ops.set_property(fe, &tvp[i])) < 0) break;
            err = property_set(f, fe, &tvp[i]);
            if (err < 0) break;
            tvp[i].result = err;
        }
    } else {
        if (fp->state != TUNE_STATE_IDLE && fe->ops.get_frontend) err = fe->ops.get_frontend(fe);
        for (u32 i = 0; i < list->num && err >= 0; i++) {
            if ((err = property_get(fe, &tvp[i])) < 0) break;
            if (fe->ops.get_property && (err = fe->ops.get_property(fe, &tvp[i])) < 0) break;
            if (tvp[i].cmd < 1 || tvp[i].cmd > 69)
                pr_warn("%s: tvp.cmd = 0x%08x undefined\n", "dtv_property_dump", tvp[i].cmd);
            tvp[i].result = 0;
        }
        if (err > 0) err = 0;
        if (!err && copy_to_user(user, tvp, size)) err = -EFAULT;
    }
    kfree(tvp);
    return err;
}

int dvb_frontend_open(inode* i, file* f) {
    auto* dvbdev = static_cast<dvb_device*>(f->private_data);
    auto* fe = static_cast<dvb_frontend*>(dvbdev->priv);
    frontend_private* fp = fepriv_of(fe);
    dvb_adapter* adap = fe->adapter;
    if (fe->exit == EXIT_CODE_REMOVED) return -ENODEV;
    bool mfe_locked = false;
    if (adap->mfe_shared) {
        mutex_lock(&adap->mfe_lock);
        mfe_locked = true;
        if (!adap->mfe_dvbdev) {
            adap->mfe_dvbdev = dvbdev;
        } else if (adap->mfe_dvbdev != dvbdev) {
            dvb_device* other = adap->mfe_dvbdev;
            auto busy = [&]() {
                auto* ofe = static_cast<dvb_frontend*>(other->priv);
                return other->users != -1 || fepriv_of(ofe)->thread;
            };
            mutex_unlock(&adap->mfe_lock);
            for (int k = 0; k < dvb_mfe_wait_time * 2 && busy(); k++)
                if (msleep_interruptible(500)) return -EINTR;
            mutex_lock(&adap->mfe_lock);
            // Another front end may have taken the path while we slept.
            other = adap->mfe_dvbdev;
            if (other && other != dvbdev && busy()) {
                mutex_unlock(&adap->mfe_lock);
                return -EBUSY;
            }
            adap->mfe_dvbdev = dvbdev;
        }
    }
    int ret = 0;
    bool bus_taken = false;
    if (dvbdev->users == -1 && fe->ops.ts_bus_ctrl) {
        if ((ret = fe->ops.ts_bus_ctrl(fe, 1)) < 0) goto out;
        bus_taken = true;
        fp->reinitialise = 1;
    }
    if ((ret = dvb_generic_open(i, f)) < 0) {
        if (bus_taken) fe->ops.ts_bus_ctrl(fe, 0);
        goto out;
    }
    if (dvb_accmode(f) != 0) {
        fp->tune_mode_flags &= ~TUNE_MODE_ONESHOT;
        fp->tone = -1;
        fp->voltage = -1;
        if ((ret = dvb_frontend_start(fe)) < 0) {
            dvb_generic_release(i, f);
            if (bus_taken) fe->ops.ts_bus_ctrl(fe, 0);
            goto out;
        }
        fp->events.eventr = fp->events.eventw = 0;
    }
out:
    if (mfe_locked) mutex_unlock(&adap->mfe_lock);
    return ret;
}

int dvb_frontend_release(inode* i, file* f) {
    auto* dvbdev = static_cast<dvb_device*>(f->private_data);
    auto* fe = static_cast<dvb_frontend*>(dvbdev->priv);
    frontend_private* fp = fepriv_of(fe);
    if (dvb_accmode(f) != 0) {
        fp->release_time = jiffies;
        smp_mb();
    }
    const int ret = dvb_generic_release(i, f);
    if (dvbdev->users == -1) {
        wake_up_interruptible(&fp->wait_queue);
        if (fe->exit != EXIT_CODE_NONE) wake_up(&dvbdev->wait_queue);
        if (fe->ops.ts_bus_ctrl) fe->ops.ts_bus_ctrl(fe, 0);
    }
    return ret;
}

unsigned dvb_frontend_poll(file* f, poll_wait_table* wait) {
    frontend_private* fp = fepriv_of(fe_of(f));
    poll_wait(f, &fp->events.wait_queue, wait);
    return fp->events.eventw != fp->events.eventr ? POLLIN | POLLRDNORM | POLLPRI : 0;
}

}  // namespace

const file_operations dvb_frontend_fops = {
    .llseek = noop_llseek,
    .poll = dvb_frontend_poll,
    .unlocked_ioctl = dvb_generic_ioctl,
    .open = dvb_frontend_open,
    .release = dvb_frontend_release,
};

int dvb_frontend_ioctl(file* f, unsigned cmd, void* parg) {
    dvb_frontend* fe = fe_of(f);
    frontend_private* fp = fepriv_of(fe);
    if (down_interruptible(&fp->busy_sem)) return -ERESTARTSYS;
    int ret;
    if (fe->exit != EXIT_CODE_NONE) {
        ret = -ENODEV;
    } else if (dvb_accmode(f) == 0 && (dvb_ioc_dir(cmd) != DVB_IOC_READ || cmd == FEIOC_GET_EVENT ||
                                       cmd == FEIOC_DISEQC_RECV_SLAVE_REPLY)) {
        ret = -EPERM;
    } else if (cmd == FEIOC_SET_PROPERTY || cmd == FEIOC_GET_PROPERTY) {
        ret = property_ioctl(f, fe, cmd, static_cast<property_list*>(parg));
    } else {
        fe->dtv_property_cache.state = 0;
        ret = ioctl_legacy(f, fe, cmd, parg);
    }
    up(&fp->busy_sem);
    return ret;
}

int dtv_property_legacy_params_sync(dvb_frontend* fe, legacy_parameters* p) {
    const property_cache* c = &fe->dtv_property_cache;
    p->frequency = c->frequency;
    p->inversion = c->inversion;
    switch (class_of(c->delivery_system)) {
    case CLASS_QPSK:
        p->u[0] = c->symbol_rate;
        p->u[1] = c->fec_inner;
        break;
    case CLASS_QAM:
        p->u[0] = c->symbol_rate;
        p->u[1] = c->fec_inner;
        p->u[2] = c->modulation;
        break;
    case CLASS_OFDM: {
        u32 code = 3;
        for (const auto& b : bandwidths)
            if (b.hz == c->bandwidth_hz) code = b.code;
        p->u[0] = code;
        p->u[1] = c->code_rate_hp;
        p->u[2] = c->code_rate_lp;
        p->u[3] = c->modulation;
        p->u[4] = c->transmission_mode;
        p->u[5] = c->guard_interval;
        p->u[6] = c->hierarchy;
        break;
    }
    case CLASS_ATSC: p->u[0] = c->modulation; break;
    default:
        pr_err("%s: doesn't know how to handle a DVBv3 call to delivery system %i\n",
               "dtv_property_legacy_params_sync", int(c->delivery_system));
        return -EINVAL;
    }
    return 0;
}

void dvb_frontend_clear_cache(dvb_frontend* fe) {
    property_cache* c = &fe->dtv_property_cache;
    const u32 ds = c->delivery_system;
    memset(c, 0, offsetof(property_cache, stats));
    c->delivery_system = ds;
    c->state = 2;
    c->transmission_mode = 2;
    c->bandwidth_hz = 0;
    c->guard_interval = 4;
    c->hierarchy = 4;
    c->symbol_rate = 0;
    c->code_rate_hp = c->code_rate_lp = 9;
    c->fec_inner = 9;
    c->rolloff = 3;
    c->voltage = 2;
    c->sectone = 1;
    c->pilot = 2;
    for (auto& l : c->layer) l = {0, 9, 6, 0};
    c->stream_id = ~0u;
    switch (ds) {
    case 5:
    case 6:
    case 17:
        c->modulation = 0;
        c->rolloff = 0;
        break;
    case 11: c->modulation = 7; break;
    case 9:
        c->symbol_rate = 28860000;
        c->rolloff = 0;
        c->bandwidth_hz = 38961000;
        break;
    default: c->modulation = 6; break;
    }
    c->lna = ~0u;
}
