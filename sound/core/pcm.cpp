// PCM devices: creation with their substreams, registration of the two
// stream device files, the /proc files of devices and substreams, and
// the control-file commands that enumerate them.
#include <asm/uaccess.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/init.h>
#include <ulvek/kernel.h>
#include <ulvek/proc_fs.h>
#include <ulvek/sched.h>
#include <ulvek/seq_file.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "core.h"
#include "pcm_oss.h"
#include "timer.h"

LIST_HEAD(snd_pcm_devices);
DEFINE_MUTEX(snd_pcm_register_mutex);  // guards: snd_pcm_devices, snd_pcm_notify_list

namespace {
LIST_HEAD(snd_pcm_notify_list);

// Tells every client of one change to pcm, in the order they came.
template <typename Call>
void notify_all(Call call) {
    for (list_link* l = snd_pcm_notify_list.next; l != &snd_pcm_notify_list; l = l->next)
        ignore_result(call(container_of(l, pcm_notify, link)));
}
}  // namespace

namespace {

long show_pcm_class(device* dev, device_attr*, char* buf) {
    static constexpr const char* names[] = {"generic", "multi", "modem", "digitizer"};
    const snd_pcm* pcm = container_of(dev, pcm_stream, dev)->pcm;
    unsigned c = pcm ? pcm->dev_class : ARRAY_SIZE(names);
    return snprintf(buf, 4096, "%s\n", c < ARRAY_SIZE(names) ? names[c] : "none");
}
device_attr pcm_class_attr = {{"pcm_class", 0444}, show_pcm_class, nullptr};
attribute* pcm_dev_attrs[] = {&pcm_class_attr.attr, nullptr};
const attribute_group pcm_dev_attr_group = {.name = nullptr, .attrs = pcm_dev_attrs};
const attribute_group* pcm_dev_groups[] = {&pcm_dev_attr_group, nullptr};

}  // namespace

int snd_pcm_new_stream(snd_pcm* pcm, int stream, int count) {
    pcm_stream* pstr = &pcm->streams[stream];
    pstr->stream = stream;
    pstr->pcm = pcm;
    pstr->substream_count = unsigned(count);
    mutex_init(&pstr->oss_setup_mutex);
    if (!count) return 0;
    snd_device_initialize(&pstr->dev, pcm->card);
    pstr->dev.groups = pcm_dev_groups;
    int err = dev_set_name(&pstr->dev, "pcmC%iD%i%c", pcm->card->number, pcm->device,
                           stream == SNDRV_PCM_STREAM_PLAYBACK ? 'p' : 'c');
    if (err < 0) return err;
    snd_pcm_substream* prev = nullptr;
    for (int i = 0; i < count; ++i) {
        auto* s = static_cast<snd_pcm_substream*>(kzalloc(sizeof(snd_pcm_substream), GFP_KERNEL));
        if (!s) {
            dev_err(pcm->card->parent, "Cannot allocate PCM substream\n");
            return -ENOMEM;
        }
        s->pcm = pcm;
        s->pstr = pstr;
        s->number = i;
        s->stream = stream;
        snprintf(s->name, sizeof s->name, "subdevice #%i", i);
        s->max_buffer_bytes = size_t(-1);
        spin_lock_init(&s->lock);
        mutex_init(&s->lock_mutex);
        spin_lock_init(&s->self_group.lock);
        mutex_init(&s->self_group.mutex);
        INIT_LIST_HEAD(&s->self_group.substreams);
        list_add_tail(&s->link_list, &s->self_group.substreams);
        s->self_group.count = 1;
        s->group = &s->self_group;
        if (prev) prev->next = s;
        else pstr->substream = s;
        prev = s;
    }
    return 0;
}
EXPORT_SYMBOL(snd_pcm_new_stream);

namespace {

void free_stream(pcm_stream* pstr) {
    for (snd_pcm_substream* s = pstr->substream; s;) {
        snd_pcm_substream* next = s->next;
        snd_pcm_timer_done(s);
        kfree(s);
        s = next;
    }
    pstr->substream = nullptr;
    if (pstr->substream_count) put_device(&pstr->dev);
}

// The channel map points into this device, which is freed before the
// card's controls: it leaves with the device's files, or at the latest
// with the device.
void remove_chmap(snd_pcm* pcm, int st) {
    snd_control* ctl = pcm->streams[st].chmap_control;
    if (!ctl) return;
    down_write(&pcm->card->controls_rwsem);
    ignore_result(snd_ctl_remove(pcm->card, ctl));
    up_write(&pcm->card->controls_rwsem);
    pcm->streams[st].chmap_control = nullptr;
}

int snd_pcm_dev_free(snd_device* dev) {
    auto* pcm = static_cast<snd_pcm*>(dev->device_data);
    // Runs without the register mutex: a client may be leaving meanwhile
    // only through snd_pcm_notify, which the card's release never races.
    notify_all([pcm](pcm_notify* n) { return n->on_unregister(pcm); });
    remove_chmap(pcm, 0);
    remove_chmap(pcm, 1);
    if (pcm->private_free) pcm->private_free(pcm);
    ignore_result(snd_pcm_lib_preallocate_free_for_all(pcm));
    snd_pcm_oss_free_setups(pcm);
    free_stream(&pcm->streams[0]);
    free_stream(&pcm->streams[1]);
    kfree(pcm);
    return 0;
}

int snd_pcm_dev_register(snd_device* dev) {
    auto* pcm = static_cast<snd_pcm*>(dev->device_data);
    mutex_lock(&snd_pcm_register_mutex);
    // Sorted by card, then device number; a taken number is refused.
    list_link* at = &snd_pcm_devices;
    for (list_link* l = snd_pcm_devices.next; l != &snd_pcm_devices; l = l->next) {
        snd_pcm* p = container_of(l, snd_pcm, list);
        if (p->card == pcm->card && p->device == pcm->device) {
            mutex_unlock(&snd_pcm_register_mutex);
            return -EBUSY;
        }
        if (p->card->number > pcm->card->number ||
            (p->card == pcm->card && p->device > pcm->device)) {
            at = l;
            break;
        }
    }
    list_add_tail(&pcm->list, at);
    int err = 0;
    for (int st = 0; st < 2 && !pcm->internal; ++st) {
        if (!pcm->streams[st].substream_count) continue;
        int type = st == SNDRV_PCM_STREAM_PLAYBACK ? SNDRV_DEVICE_TYPE_PCM_PLAYBACK : SNDRV_DEVICE_TYPE_PCM_CAPTURE;
        err = snd_register_device(type, pcm->card, pcm->device, &snd_pcm_f_ops[st], pcm, &pcm->streams[st].dev);
        if (err < 0) {
            // A device off the list is never disconnected: the playback
            // file and its timers must not outlive it.
            if (st == SNDRV_PCM_STREAM_CAPTURE && pcm->streams[0].substream_count) {
                ignore_result(snd_unregister_device(&pcm->streams[0].dev));
                for (snd_pcm_substream* s = pcm->streams[0].substream; s; s = s->next) snd_pcm_timer_done(s);
            }
            list_del_init(&pcm->list);
            break;
        }
        // A stream without a device file (an internal device) has no timers either.
        for (snd_pcm_substream* s = pcm->streams[st].substream; s; s = s->next) snd_pcm_timer_init(s);
    }
    if (err < 0) {
        mutex_unlock(&snd_pcm_register_mutex);
        return err;
    }
    if (!pcm->internal) snd_pcm_proc_register(pcm);
    notify_all([pcm](pcm_notify* n) { return n->on_register(pcm); });
    mutex_unlock(&snd_pcm_register_mutex);
    return 0;
}

int snd_pcm_dev_disconnect(snd_device* dev) {
    auto* pcm = static_cast<snd_pcm*>(dev->device_data);
    mutex_lock(&snd_pcm_register_mutex);
    if (list_empty(&pcm->list)) {
        mutex_unlock(&snd_pcm_register_mutex);
        return 0;
    }
    mutex_lock(&pcm->open_mutex);
    wake_up_all(&pcm->open_wait);
    list_del_init(&pcm->list);
    for (int st = 0; st < 2; ++st)
        for (snd_pcm_substream* s = pcm->streams[st].substream; s; s = s->next) {
            if (!s->runtime) continue;
            unsigned long flags;
            snd_pcm_stream_lock_irqsave(s, flags);
            s->runtime->status->state = SNDRV_PCM_STATE_DISCONNECTED;
            wake_up_all(&s->runtime->sleep);
            wake_up_all(&s->runtime->tsleep);
            snd_pcm_stream_unlock_irqrestore(s, flags);
        }
    notify_all([pcm](pcm_notify* n) { return n->on_disconnect(pcm); });
    for (int st = 0; st < 2; ++st) {
        if (pcm->streams[st].substream_count && !pcm->internal) ignore_result(snd_unregister_device(&pcm->streams[st].dev));
        remove_chmap(pcm, st);
    }
    mutex_unlock(&pcm->open_mutex);
    mutex_unlock(&snd_pcm_register_mutex);
    snd_pcm_proc_unregister(pcm);
    return 0;
}

constexpr snd_device_ops pcm_ops_table = {snd_pcm_dev_free, snd_pcm_dev_register, snd_pcm_dev_disconnect};

// ---- /proc files ----

const char* const stream_names[2] = {"PLAYBACK", "CAPTURE"};

int sub_info_show(seq_file* m, void*) {
    auto* s = static_cast<snd_pcm_substream*>(m->private_data);
    snd_pcm* pcm = s->pcm;
    seq_printf(m, "card: %d\ndevice: %d\nsubdevice: %d\nstream: %s\nid: %s\nname: %s\nsubname: %s\n",
               pcm->card->number, pcm->device, s->number, stream_names[s->stream], pcm->id, pcm->name, s->name);
    seq_printf(m, "class: %d\nsubclass: %d\nsubdevices_count: %d\nsubdevices_avail: %d\n", pcm->dev_class,
               pcm->dev_subclass, int(s->pstr->substream_count),
               int(s->pstr->substream_count - s->pstr->substream_opened));
    return 0;
}

// The OSS emulation's format bits by name.
const char* oss_format_name(int format) {
    static constexpr const char* names[] = {"MU_LAW", "A_LAW", "IMA_ADPCM", "U8",     "S16_LE",
                                            "S16_BE", "S8",    "U16_LE",    "U16_BE", "MPEG"};
    for (unsigned bit = 0; bit < ARRAY_SIZE(names); ++bit)
        if (format == 1 << bit) return names[bit];
    return "unknown";
}

// A substream's set-up file: "closed", "no setup" before hw_params, else
// what `show` prints of its runtime.
template <typename Show>
int show_setup(seq_file* m, Show show) {
    auto* s = static_cast<snd_pcm_substream*>(m->private_data);
    mutex_lock(&s->pcm->open_mutex);
    pcm_runtime* r = s->runtime;
    if (!r) seq_printf(m, "closed\n");
    else if (r->status->state == SNDRV_PCM_STATE_OPEN) seq_printf(m, "no setup\n");
    else show(r);
    mutex_unlock(&s->pcm->open_mutex);
    return 0;
}

int sub_hw_params_show(seq_file* m, void*) {
    return show_setup(m, [m](pcm_runtime* r) {
        seq_printf(m,
                   "access: %s\nformat: %s\nsubformat: STD\nchannels: %u\nrate: %u (%u/%u)\nperiod_size: %lu\n"
                   "buffer_size: %lu\n",
                   snd_pcm_access_names[r->access], snd_pcm_format_name(r->format), r->channels, r->rate,
                   r->rate_num, r->rate_den, r->period_size, r->buffer_size);
        const auto* s = static_cast<snd_pcm_substream*>(m->private_data);
        if (!s->oss_opened) return;
        const oss_runtime& o = s->oss;
        seq_printf(m,
                   "OSS format: %s\nOSS channels: %u\nOSS rate: %u\nOSS period bytes: %lu\nOSS periods: %u\n"
                   "OSS period frames: %lu\n",
                   oss_format_name(o.format), o.channels, unsigned(o.rate), static_cast<unsigned long>(o.period_bytes),
                   o.periods, o.period_frames);
    });
}

int sub_sw_params_show(seq_file* m, void*) {
    return show_setup(m, [m](pcm_runtime* r) {
        seq_printf(m,
                   "tstamp_mode: %s\nperiod_step: %u\navail_min: %lu\nstart_threshold: %lu\nstop_threshold: %lu\n"
                   "silence_threshold: %lu\nsilence_size: %lu\nboundary: %lu\n",
                   r->tstamp_mode ? "ENABLE" : "NONE", r->period_step, snd_pcm_uframes_t(r->control->avail_min),
                   r->start_threshold, r->stop_threshold, r->silence_threshold, r->silence_size, r->boundary);
    });
}

int sub_status_show(seq_file* m, void*) {
    auto* s = static_cast<snd_pcm_substream*>(m->private_data);
    mutex_lock(&s->pcm->open_mutex);
    pcm_runtime* r = s->runtime;
    pcm_status_record st;
    if (!r) {
        seq_printf(m, "closed\n");
    } else if (int err = snd_pcm_status(s, &st); err < 0) {
        seq_printf(m, "error %d\n", err);
    } else {
        seq_printf(m, "state: %s\nowner_pid   : %d\ntrigger_time: %ld.%09ld\ntstamp      : %ld.%09ld\n",
                   snd_pcm_state_names[st.state], pid_vnr(s->owner_pid), long(st.trigger_tstamp[0]),
                   long(st.trigger_tstamp[1]), long(st.tstamp[0]), long(st.tstamp[1]));
        seq_printf(m, "delay       : %ld\navail       : %ld\navail_max   : %ld\n-----\nhw_ptr      : %ld\nappl_ptr    : %ld\n",
                   long(st.delay), long(st.avail), long(st.avail_max), long(st.hw_ptr), long(st.appl_ptr));
    }
    mutex_unlock(&s->pcm->open_mutex);
    return 0;
}

// ---- control-file commands ----

enum : unsigned { CTL_PCM_NEXT_DEVICE = 0x40045530, CTL_PCM_INFO = 0xC1205531, CTL_PCM_PREFER_SUBDEVICE = 0x80045532 };

int snd_pcm_control_ioctl(snd_card* card, snd_ctl_file* cf, unsigned cmd, unsigned long arg);

}  // namespace

int snd_pcm_info_user(snd_pcm_substream* s, void* user);

namespace {

int snd_pcm_control_ioctl(snd_card* card, snd_ctl_file* cf, unsigned cmd, unsigned long arg) {
    void* argp = reinterpret_cast<void*>(arg);
    switch (cmd) {
    case CTL_PCM_NEXT_DEVICE: {
        int device;
        if (get_user(device, static_cast<int*>(argp))) return -EFAULT;
        int next = -1;
        mutex_lock(&snd_pcm_register_mutex);
        for (list_link* l = snd_pcm_devices.next; l != &snd_pcm_devices; l = l->next) {
            snd_pcm* p = container_of(l, snd_pcm, list);
            if (p->card->number > card->number) break;
            if (p->card == card && !p->internal && p->device > device) {
                next = p->device;
                break;
            }
        }
        mutex_unlock(&snd_pcm_register_mutex);
        return put_user(next, static_cast<int*>(argp)) ? -EFAULT : 0;
    }
    case CTL_PCM_INFO: {
        u32 head[3];
        if (copy_from_user(head, argp, sizeof head)) return -EFAULT;
        if (head[2] > 1) return -EINVAL;
        mutex_lock(&snd_pcm_register_mutex);
        snd_pcm* pcm = nullptr;
        for (list_link* l = snd_pcm_devices.next; l != &snd_pcm_devices; l = l->next) {
            snd_pcm* p = container_of(l, snd_pcm, list);
            if (p->card == card && !p->internal && p->device == int(head[0])) pcm = p;
        }
        int err;
        if (!pcm) {
            err = -ENXIO;
        } else if (!pcm->streams[head[2]].substream_count) {
            err = -ENOENT;
        } else {
            snd_pcm_substream* s = pcm->streams[head[2]].substream;
            while (s && s->number != int(head[1])) s = s->next;
            err = s ? snd_pcm_info_user(s, argp) : -ENXIO;
        }
        mutex_unlock(&snd_pcm_register_mutex);
        return err;
    }
    case CTL_PCM_PREFER_SUBDEVICE: {
        // Read by this task's next choice of a substream on the card.
        int sub;
        if (get_user(sub, static_cast<int*>(argp))) return -EFAULT;
        cf->preferred_subdevice[0] = sub;
        return 0;
    }
    default: return -ENOIOCTLCMD;
    }
}

}  // namespace

int snd_pcm_info_show(seq_file* m, void*) {
    mutex_lock(&snd_pcm_register_mutex);
    for (list_link* l = snd_pcm_devices.next; l != &snd_pcm_devices; l = l->next) {
        snd_pcm* p = container_of(l, snd_pcm, list);
        seq_printf(m, "%02i-%02i: %s : %s", p->card->number, p->device, p->id, p->name);
        if (p->streams[0].substream_count) seq_printf(m, " : playback %i", int(p->streams[0].substream_count));
        if (p->streams[1].substream_count) seq_printf(m, " : capture %i", int(p->streams[1].substream_count));
        seq_printf(m, "\n");
    }
    mutex_unlock(&snd_pcm_register_mutex);
    return 0;
}

void snd_pcm_proc_register(snd_pcm* pcm) {
    for (int st = 0; st < 2; ++st) {
        pcm_stream* pstr = &pcm->streams[st];
        if (!pstr->substream_count) continue;
        char name[16];
        snprintf(name, sizeof name, "pcm%i%c", pcm->device, st == 0 ? 'p' : 'c');
        pstr->proc_dir = proc_mkdir_mode(name, 0555, pcm->card->info_dir);
        if (!pstr->proc_dir) continue;
        proc_create_data("info", 0444, pstr->proc_dir, &data_fops<sub_info_show>, pstr->substream);
        for (snd_pcm_substream* s = pstr->substream; s; s = s->next) {
            snprintf(name, sizeof name, "sub%i", s->number);
            s->proc_dir = proc_mkdir_mode(name, 0555, pstr->proc_dir);
            if (!s->proc_dir) continue;
            proc_create_data("info", 0444, s->proc_dir, &data_fops<sub_info_show>, s);
            proc_create_data("hw_params", 0444, s->proc_dir, &data_fops<sub_hw_params_show>, s);
            proc_create_data("sw_params", 0444, s->proc_dir, &data_fops<sub_sw_params_show>, s);
            proc_create_data("status", 0444, s->proc_dir, &data_fops<sub_status_show>, s);
            snd_pcm_prealloc_proc(s);
        }
    }
}

void snd_pcm_proc_unregister(snd_pcm* pcm) {
    for (int st = 0; st < 2; ++st) {
        pcm_stream* pstr = &pcm->streams[st];
        if (pstr->proc_dir) proc_remove(pstr->proc_dir);
        pstr->proc_dir = nullptr;
        pstr->oss_info_entry = nullptr;
        for (snd_pcm_substream* s = pstr->substream; s; s = s->next) {
            s->proc_dir = nullptr;
            s->proc_prealloc = s->proc_prealloc_max = nullptr;
        }
    }
}

namespace {

int pcm_new(snd_card* card, const char* id, int device, int playback_count, int capture_count, bool internal,
            snd_pcm** rpcm) {
    if (rpcm) *rpcm = nullptr;
    if (!card) return -ENXIO;
    auto* pcm = static_cast<snd_pcm*>(kzalloc(sizeof(snd_pcm), GFP_KERNEL));
    if (!pcm) {
        dev_err(card->parent, "Cannot allocate PCM\n");
        return -ENOMEM;
    }
    pcm->card = card;
    pcm->device = device;
    pcm->internal = internal;
    INIT_LIST_HEAD(&pcm->list);
    if (id) strlcpy(pcm->id, id, sizeof pcm->id);
    mutex_init(&pcm->open_mutex);
    init_waitqueue_head(&pcm->open_wait);
    int err = snd_pcm_new_stream(pcm, SNDRV_PCM_STREAM_PLAYBACK, playback_count);
    if (err >= 0) err = snd_pcm_new_stream(pcm, SNDRV_PCM_STREAM_CAPTURE, capture_count);
    if (err < 0) err = -ENOMEM;
    if (err >= 0) err = snd_device_new(card, SNDRV_DEV_PCM, pcm, &pcm_ops_table);
    if (err < 0) {
        free_stream(&pcm->streams[0]);
        free_stream(&pcm->streams[1]);
        kfree(pcm);
        return err;
    }
    if (rpcm) *rpcm = pcm;
    return 0;
}

}  // namespace

int snd_pcm_new(snd_card* card, const char* id, int device, int playback_count, int capture_count, snd_pcm** rpcm) {
    return pcm_new(card, id, device, playback_count, capture_count, false, rpcm);
}
EXPORT_SYMBOL(snd_pcm_new);

// A device for the card's own use: no device file, no /proc entries.
int snd_pcm_new_internal(snd_card* card, const char* id, int device, int playback_count, int capture_count,
                         snd_pcm** rpcm) {
    return pcm_new(card, id, device, playback_count, capture_count, true, rpcm);
}
EXPORT_SYMBOL(snd_pcm_new_internal);

int snd_pcm_notify(pcm_notify* notify, int unregister) {
    if (!notify || !notify->on_register || !notify->on_disconnect || !notify->on_unregister) return -EINVAL;
    mutex_guard g(&snd_pcm_register_mutex);
    if (unregister) list_del(&notify->link);
    else list_add_tail(&notify->link, &snd_pcm_notify_list);
    for (list_link* l = snd_pcm_devices.next; l != &snd_pcm_devices; l = l->next) {
        snd_pcm* pcm = container_of(l, snd_pcm, list);
        ignore_result(unregister ? notify->on_unregister(pcm) : notify->on_register(pcm));
    }
    return 0;
}
EXPORT_SYMBOL(snd_pcm_notify);

void snd_pcm_set_ops(snd_pcm* pcm, int direction, const pcm_ops* ops) {
    for (snd_pcm_substream* s = pcm->streams[direction].substream; s; s = s->next) s->ops = ops;
}
EXPORT_SYMBOL(snd_pcm_set_ops);

namespace {

int __init mavo_pcm_init() {
    snd_pcm_actions_init();
    return snd_ctl_register_ioctl(snd_pcm_control_ioctl);
}
fs_initcall(mavo_pcm_init);

}  // namespace
