// The PCM device files: opening a substream with its runtime, the state
// actions (prepare, start, stop, drain, drop, pause, reset, xrun), the
// installation of hardware and software parameters, and the requests.
#include <asm/dma-mapping.h>
#include <asm/page.h>
#include <ulvek/dma-mapping.h>
#include <asm/uaccess.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/fasync.h>
#include <ulvek/fcntl.h>
#include <ulvek/gfp.h>
#include <ulvek/jiffies.h>
#include <ulvek/kernel.h>
#include <ulvek/mm.h>
#include <ulvek/module.h>
#include <ulvek/poll.h>
#include <ulvek/sched.h>
#include <ulvek/signal.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "core.h"
#include "timer.h"

// Connects the file operations of PCM device nodes to substreams and their runtimes. An open
// attaches a substream, lets the driver open it and stores a small record in the file's private
// data, from which the later operations find the substream. Requests pass through one dispatcher
// that checks runtime and direction before handing on to the handlers. The state lives in the
// runtime's status record and is changed under the stream lock, while the buffer mutex serialises
// set-up, release and mapping of the ring. Hardware parameters must be installed before transfers,
// software parameters or mappings are accepted, since these refuse the OPEN state.
const char* const snd_pcm_state_names[9] = {"OPEN",  "SETUP",  "PREPARED",  "RUNNING",     "XRUN",
                                            "DRAINING", "PAUSED", "SUSPENDED", "DISCONNECTED"};
// Like the state names, this table is indexed by the numeric constant, so the order of the strings
// must follow the SNDRV_PCM_ACCESS values.
const char* const snd_pcm_access_names[5] = {"MMAP_INTERLEAVED", "MMAP_NONINTERLEAVED", "MMAP_COMPLEX",
                                             "RW_INTERLEAVED", "RW_NONINTERLEAVED"};

namespace {

// The private data of an open file. Several files can point at one substream when later openers
// use O_APPEND, but each has its own record, freed in snd_pcm_release.
struct pcm_file {
    snd_pcm_substream* substream;
};

// Reads through the runtime without a test, so the caller must have made sure that the substream
// is attached.
int state(const snd_pcm_substream* s) { return s->runtime->status->state; }
void set_state(snd_pcm_substream* s, int st) { s->runtime->status->state = st; }

// ---- attach and detach ----

int snd_pcm_attach_substream(snd_pcm* pcm, int stream, file* f, snd_pcm_substream** rsub) {
    // Picks a substream for an opener and gives it a fresh runtime in state OPEN. Callers tell a
    // new attachment from a shared one by open_count: 1 means the runtime was just made and still
    // needs its constraints and the driver's open, more than 1 means it is already in use.
    if (!pcm || !rsub) return -ENXIO;
    *rsub = nullptr;
    if (stream != SNDRV_PCM_STREAM_PLAYBACK && stream != SNDRV_PCM_STREAM_CAPTURE) return -EINVAL;
    pcm_stream* pstr = &pcm->streams[stream];
    if (!pstr->substream || !pstr->substream_count) return -ENODEV;
    snd_card* card = pcm->card;
    int prefer = snd_ctl_get_preferred_subdevice(card, 0);
    // A half-duplex device runs one direction at a time. With the two streams numbered 0 and 1,
    // stream ^ 1 is the opposite one. The result is -EAGAIN, the same as for no free substream, so
    // pcm_open waits for the other direction to close.
    if (pcm->info_flags & SNDRV_PCM_INFO_HALF_DUPLEX) {
        for (snd_pcm_substream* s = pcm->streams[stream ^ 1].substream; s; s = s->next)
            if (s->open_count > 0) return -EAGAIN;
    }
    if (f && (f->f_flags & O_APPEND)) {
        // An appending opener shares a substream already open: the only
        // one of the stream, or the preferred one.
        snd_pcm_substream* s = pstr->substream;
        if (prefer < 0) {
            // With several substreams and no preference there is no telling which one to share.
            if (pstr->substream_count > 1) return -EINVAL;
        } else {
            while (s && s->number != prefer) s = s->next;
            if (!s) return -ENODEV;
        }
        // Sharing needs a runtime that exists already, so a closed substream cannot be joined this
        // way.
        if (!s->open_count) return -EBADFD;
        // A sharing opener adds to open_count but not to substream_opened, which counts substreams
        // in use and not files.
        s->open_count++;
        *rsub = s;
        return 0;
    }
    // The preferred substream when it is free, else the first free one.
    snd_pcm_substream* sub = nullptr;
    if (prefer >= 0)
        for (snd_pcm_substream* s = pstr->substream; s && !sub; s = s->next)
            if (s->number == prefer && !s->open_count) sub = s;
    // The !sub in the loop condition makes this pass do nothing when the preferred substream was
    // found above.
    for (snd_pcm_substream* s = pstr->substream; s && !sub; s = s->next)
        if (!s->open_count) sub = s;
    // pcm_open treats this code as "busy, try again later" and sleeps until a release wakes it.
    if (!sub) return -EAGAIN;
    auto* r = static_cast<pcm_runtime*>(kzalloc(sizeof(pcm_runtime), GFP_KERNEL));
    if (!r) return -ENOMEM;
    r->status = static_cast<pcm_mmap_status*>(kzalloc(PAGE_SIZE, GFP_KERNEL));
    r->control = static_cast<pcm_mmap_control*>(kzalloc(PAGE_SIZE, GFP_KERNEL));
    // kfree accepts null, so one branch covers the failure of either allocation or of both.
    if (!r->status || !r->control) {
        kfree(r->status);
        kfree(r->control);
        kfree(r);
        return -ENOMEM;
    }
    init_waitqueue_head(&r->sleep);
    init_waitqueue_head(&r->tsleep);
    mutex_init(&r->buffer_mutex);
    r->status->state = SNDRV_PCM_STATE_OPEN;
    sub->runtime = r;
    // Nothing on the substream is touched until the allocations have succeeded, so the failure
    // returns above leave it free for the next opener.
    sub->private_data = pcm->private_data;
    sub->open_count = 1;
    // Kept for callers without a file: a prepare request from inside the kernel takes its flags
    // from here.
    sub->f_flags = f ? f->f_flags : 0;
    // Takes a reference on the pid, which snd_pcm_detach_substream gives back.
    sub->owner_pid = get_pid(task_pid(current));
    pstr->substream_opened++;
    *rsub = sub;
    return 0;
}

// Undoes snd_pcm_attach_substream for the last opener. open_count is not changed here because
// release_substream has already brought it to zero.
void snd_pcm_detach_substream(snd_pcm_substream* s) {
    pcm_runtime* r = s->runtime;
    if (!r) return;
    // Runs while the runtime is still attached and whole, so the callback can use its fields.
    if (r->private_free) r->private_free(r);
    // A buffer the driver left allocated goes with the runtime.
    if (r->dma_area) ignore_result(snd_pcm_lib_free_pages(s));
    unsigned long flags;
    snd_pcm_stream_lock_irqsave(s, flags);
    // The pointer is cleared under the stream lock and the memory freed afterwards, so code that
    // looks at the runtime under that lock finds either a complete one or null.
    s->runtime = nullptr;
    snd_pcm_stream_unlock_irqrestore(s, flags);
    kfree(r->hw_constraints.rules);
    kfree(r->status);
    kfree(r->control);
    kfree(r);
    put_pid(s->owner_pid);
    s->owner_pid = nullptr;
    s->pstr->substream_opened--;
}

}  // namespace

namespace {

// ---- parameters ----

void drop_latency_request(snd_pcm_substream* s) {
    // The test makes repeated calls harmless: set-up, release of the set-up and close all come
    // here whether or not a request was added.
    if (pm_qos_request_active(&s->latency_request)) pm_qos_remove_request(&s->latency_request);
}

// The ring's claim by a set-up or its release: taken in a state of
// allowed (a bit per state) and when no transfer copies to or from the
// ring; transfers that start meanwhile are refused.
struct buffer_claim {
    snd_pcm_substream* s;
    // 0 when the claim was taken, else the negative error the caller returns. The destructor also
    // reads it to know whether there is anything to give back.
    int err;
    // buffer_users is positive while transfers run and -1 while a set-up holds the ring. The state
    // and the count are tested under one hold of the stream lock, so neither can change between
    // the test and the claim. Two claims at once are excluded by buffer_mutex, which both users
    // lock first.
    buffer_claim(snd_pcm_substream* sub, unsigned allowed) : s(sub) {
        unsigned long flags;
        snd_pcm_stream_lock_irqsave(s, flags);
        if (!(allowed & (1u << state(s)))) err = -EBADFD;
        else if (s->runtime->buffer_users > 0) err = -EBUSY;
        else err = 0, s->runtime->buffer_users = -1;
        snd_pcm_stream_unlock_irqrestore(s, flags);
    }
    ~buffer_claim() {
        // A refused claim must leave the count alone; writing 0 here would wipe out the count of
        // the transfers that caused the refusal.
        if (err) return;
        unsigned long flags;
        snd_pcm_stream_lock_irqsave(s, flags);
        s->runtime->buffer_users = 0;
        snd_pcm_stream_unlock_irqrestore(s, flags);
    }
};
// The states in which a configured stream is idle, as bits: with SETUP as 1 and PREPARED as 2 the
// mask is 2 | 4 = 6. hw_params adds the OPEN bit, hw_free does not, as there is nothing to free
// then.
constexpr unsigned kSetUpStates = 1u << SNDRV_PCM_STATE_SETUP | 1u << SNDRV_PCM_STATE_PREPARED;

// Narrows the caller's parameter ranges to one configuration, lets the driver accept it, copies
// the result to the runtime and moves the stream to SETUP. It may be repeated from SETUP or
// PREPARED. The guard is declared before the claim, so on return the claim is given up first and
// the mutex last.
int hw_params(snd_pcm_substream* s, snd_pcm_hw_params* p) {
    pcm_runtime* r = s->runtime;
    if (!r) return -ENXIO;
    mutex_guard g(&r->buffer_mutex);
    buffer_claim claim(s, 1u << SNDRV_PCM_STATE_OPEN | kSetUpStates);
    if (claim.err) return claim.err;
    // The OSS emulation sets its stream up again with the ring mapped.
    if (!s->oss_opened && atomic_read(&s->mapping_count)) return -EBADFD;
    unsigned long flags;
    // Marks every parameter as requested, so the refinement looks at them all whatever mask the
    // caller passed.
    p->rmask = ~0u;
    // The order matters: refining cuts the ranges to what the constraints allow, choosing reduces
    // them to single values, and then the driver is given a settled configuration.
    int err = snd_pcm_hw_refine(s, p);
    if (err >= 0) err = snd_pcm_hw_params_choose(s, p);
    if (err >= 0 && s->ops->hw_params) err = s->ops->hw_params(s, p);
    if (err < 0) {
        snd_pcm_stream_lock_irqsave(s, flags);
        // A failure leaves the stream unconfigured, even if it had an earlier set-up. DISCONNECTED
        // is kept, because overwriting it would make a removed device look usable; test and store
        // share one hold of the lock.
        if (state(s) != SNDRV_PCM_STATE_DISCONNECTED) set_state(s, SNDRV_PCM_STATE_OPEN);
        snd_pcm_stream_unlock_irqrestore(s, flags);
        // The driver may have taken resources before it failed, or hold some from an earlier
        // set-up, so they are released here.
        if (s->ops->hw_free) ignore_result(s->ops->hw_free(s));
        return err;
    }
    // Gives the lowest bit set in a 64-bit mask, that is the chosen value: a first word of 0x4
    // with a second word of 0 gives 2. The mask must not be empty, since __builtin_ctzll has no
    // defined result for 0; the choice above has to leave a bit set.
    auto low = [&](int var) { u64 m = p->masks[var].bits[0] | u64(p->masks[var].bits[1]) << 32; return __builtin_ctzll(m); };
    // Reads the lower end of an interval as its value, which holds because the choice has already
    // reduced the intervals. Interval parameters are numbered after the masks, hence the
    // subtraction.
    auto imin = [&](int var) { return p->intervals[var - SNDRV_PCM_HW_PARAM_FIRST_INTERVAL].min; };
    r->access = low(SNDRV_PCM_HW_PARAM_ACCESS);
    r->format = low(SNDRV_PCM_HW_PARAM_FORMAT);
    r->subformat = low(SNDRV_PCM_HW_PARAM_SUBFORMAT);
    r->channels = imin(SNDRV_PCM_HW_PARAM_CHANNELS);
    r->rate = imin(SNDRV_PCM_HW_PARAM_RATE);
    r->period_size = imin(SNDRV_PCM_HW_PARAM_PERIOD_SIZE);
    r->periods = imin(SNDRV_PCM_HW_PARAM_PERIODS);
    r->buffer_size = imin(SNDRV_PCM_HW_PARAM_BUFFER_SIZE);
    r->info = p->info;
    r->rate_num = p->rate_num;
    r->rate_den = p->rate_den;
    // Period wakeups are left out only when the hardware parameters offer it and the caller's
    // flags ask for it.
    r->no_period_wakeup = (p->info & SNDRV_PCM_INFO_NO_PERIOD_WAKEUP) && (p->flags & 0x4);
    r->sample_bits = unsigned(snd_pcm_format_physical_width(r->format));
    r->frame_bits = r->sample_bits * r->channels;
    // Finds the smallest run of frames that fills whole bytes. A 4-bit frame doubles once to 8
    // bits, giving align_bytes 1 and align_frames 2; a 32-bit frame needs no doubling and gives 4
    // and 1. At most three doublings are needed. pcm_rw refuses byte counts that are not a
    // multiple of align_bytes.
    unsigned bits = r->frame_bits, frames = 1;
    while (bits % 8) {
        bits *= 2;
        frames *= 2;
    }
    r->align_bytes = bits / 8;
    r->align_frames = frames;
    // From here the software parameters go back to defaults that fit the new sizes. Values a
    // program installed earlier are lost, so it has to send its software parameters again after
    // each hardware set-up.
    r->tstamp_mode = 0;
    r->period_step = 1;
    r->control->avail_min = u32(r->period_size);
    r->start_threshold = 1;
    r->stop_threshold = r->buffer_size;
    r->silence_threshold = 0;
    r->silence_size = 0;
    // The pointers count up to the boundary, not to the buffer size, and wrap there. It is the
    // buffer size doubled as long as the result plus one buffer stays within 0x7FFFFFFF, so it
    // remains a multiple of the buffer size. For 4096 frames it ends at 1073741824, since the next
    // doubling would exceed the limit.
    r->boundary = r->buffer_size;
    while (r->boundary * 2 <= 0x7FFFFFFFUL - r->buffer_size) r->boundary *= 2;
    snd_pcm_timer_resolution_change(s);
    snd_pcm_stream_lock_irqsave(s, flags);
    // The state leaves OPEN only after the runtime fields are filled, as other paths take a state
    // other than OPEN to mean that sizes and formats are valid.
    if (state(s) != SNDRV_PCM_STATE_DISCONNECTED) set_state(s, SNDRV_PCM_STATE_SETUP);
    snd_pcm_stream_unlock_irqrestore(s, flags);
    // Three quarters of a period: the longest the CPU may leave DMA waiting.
    drop_latency_request(s);
    if (r->rate) {
        // Dividing before multiplying keeps the intermediate values smaller, and the second term
        // restores what the first division cut off. For 48000 Hz and a period of 1024 frames: 15 *
        // 1024 = 15360, plus 30000 * 1024 / 48000 = 640, gives 16000 microseconds.
        long usecs = long(750000 / r->rate * r->period_size + (750000 % r->rate) * r->period_size / r->rate);
        if (usecs >= 0) pm_qos_add_request(&s->latency_request, PM_QOS_CPU_DMA_LATENCY, s32(usecs));
    }
    return 0;
}

// Takes a configured stream back to OPEN. The driver's error is returned, but the state changes
// and the latency request goes even then, so a failed release still needs a new set-up.
int hw_free(snd_pcm_substream* s) {
    pcm_runtime* r = s->runtime;
    if (!r) return -ENXIO;
    mutex_guard g(&r->buffer_mutex);
    buffer_claim claim(s, kSetUpStates);
    if (claim.err) return claim.err;
    // A program with the ring mapped would keep using pages that the driver is about to free.
    // There is no exception for the OSS emulation here, unlike in hw_params.
    if (atomic_read(&s->mapping_count)) return -EBADFD;
    int result = s->ops->hw_free ? s->ops->hw_free(s) : 0;
    unsigned long flags;
    snd_pcm_stream_lock_irqsave(s, flags);
    if (state(s) != SNDRV_PCM_STATE_DISCONNECTED) set_state(s, SNDRV_PCM_STATE_OPEN);
    snd_pcm_stream_unlock_irqrestore(s, flags);
    drop_latency_request(s);
    return result;
}

// Checks the whole record before storing any of it, so a refused request leaves the runtime
// unchanged.
int snd_pcm_sw_params_user(snd_pcm_substream* s, void* arg) {
    snd_pcm_sw_params p;
    if (copy_from_user(&p, arg, sizeof p)) return -EFAULT;
    pcm_runtime* r = s->runtime;
    // The chain stops at the first failure, and the runtime test comes first because later ones
    // read it. For silence there are two modes: a size of at least the boundary requires a
    // threshold of 0; otherwise size <= threshold <= buffer size must hold. With a buffer of 4096,
    // size 1024 and threshold 2048 pass, while size 3000 and threshold 2048 fail.
    int err = 0;
    if (!r) err = -ENXIO;
    else if (state(s) == SNDRV_PCM_STATE_OPEN) err = -EBADFD;
    else if (p.tstamp_mode < 0 || p.tstamp_mode > 1) err = -EINVAL;
    else if (p.proto >= 0x2000C && p.tstamp_type > 2) err = -EINVAL;
    else if (!p.avail_min) err = -EINVAL;
    else if (p.silence_size >= r->boundary ? p.silence_threshold != 0
                                           : (p.silence_size > p.silence_threshold || p.silence_threshold > r->buffer_size))
        err = -EINVAL;
    if (!err) {
        unsigned long flags;
        snd_pcm_stream_lock_irqsave(s, flags);
        r->tstamp_mode = p.tstamp_mode;
        // Callers that state a lower protocol number keep the current clock type; the value in
        // their record is neither checked nor used.
        if (p.proto >= 0x2000C) r->tstamp_type = int(p.tstamp_type);
        r->period_step = p.period_step;
        r->control->avail_min = p.avail_min;
        r->start_threshold = p.start_threshold;
        r->stop_threshold = p.stop_threshold;
        r->silence_threshold = p.silence_threshold;
        r->silence_size = p.silence_size;
        // Hands the wrap point back to the program, which needs it for its own pointer arithmetic.
        p.boundary = u32(r->boundary);
        // A running stream is evaluated again at once with the new thresholds, still under the
        // lock, instead of going on under the old ones until the next pointer update. Silence is
        // filled first because its settings may just have changed.
        if (snd_pcm_running(s)) {
            if (s->stream == SNDRV_PCM_STREAM_PLAYBACK && r->silence_size > 0) snd_pcm_playback_silence(s, 0xFFFFFFFFUL);
            err = snd_pcm_update_state(s, r);
        }
        snd_pcm_stream_unlock_irqrestore(s, flags);
    }
    // The record goes back on errors too; a failed copy then takes precedence over the earlier
    // error.
    if (copy_to_user(arg, &p, sizeof p)) return -EFAULT;
    return err;
}

// ---- records ----

struct pcm_sync_ptr_record {
    u32 flags;
    union {
        pcm_mmap_status status;
        u8 pad[64];
    } s;
    union {
        pcm_mmap_control control;
        u8 pad[64];
    } c;
};
// The size is also part of the request number: 132 is the 0x84 in 0xC0844123. A change of layout
// would therefore break the match with user programs.
static_assert(sizeof(pcm_sync_ptr_record) == 132);

// The argument of the interleaved transfers. result must stay the first member, as xfer_user
// writes it through the bare argument pointer.
struct pcm_xferi {
    s32 result;
    u32 buf;
    u32 frames;
};
// bufs: a user array of one user buffer address per channel.
struct pcm_xfern {
    s32 result;
    u32 bufs;
    u32 frames;
};
static_assert(sizeof(pcm_xferi) == 12 && sizeof(pcm_xfern) == 12);

}  // namespace

int snd_pcm_info(snd_pcm_substream* s, pcm_info_record* info) {
    // The record is copied whole to user space, so clearing it keeps stale kernel memory out of
    // the fields and string tails not filled below.
    memset(info, 0, sizeof *info);
    snd_pcm* pcm = s->pcm;
    info->card = pcm->card->number;
    info->device = u32(pcm->device);
    info->stream = s->stream;
    info->subdevice = u32(s->number);
    strlcpy(info->id, pcm->id, sizeof info->id);
    strlcpy(info->name, pcm->name, sizeof info->name);
    info->dev_class = pcm->dev_class;
    info->dev_subclass = pcm->dev_subclass;
    info->subdevices_count = s->pstr->substream_count;
    // With 4 substreams of which 1 is open this gives 3. Shared openers do not lower it, since
    // they are not counted in substream_opened.
    info->subdevices_avail = s->pstr->substream_count - s->pstr->substream_opened;
    strlcpy(info->subname, s->name, sizeof info->subname);
    // The sync id and the driver's additions exist only for an open substream; for a closed one
    // they stay zero.
    if (s->runtime) {
        memcpy(info->sync, s->runtime->sync_id, sizeof info->sync);
        ignore_result(s->ops->ioctl(s, SNDRV_PCM_IOCTL1_INFO, info));
    }
    return 0;
}
EXPORT_SYMBOL(snd_pcm_info);

int snd_pcm_info_user(snd_pcm_substream* s, void* user) {
    // The record is built in kernel memory and copied out in one step, and the buffer is freed
    // whether or not the copy succeeds.
    auto* info = static_cast<pcm_info_record*>(kmalloc(sizeof(pcm_info_record), GFP_KERNEL));
    if (!info) return -ENOMEM;
    snd_pcm_info(s, info);
    int err = copy_to_user(user, info, sizeof *info) ? -EFAULT : 0;
    kfree(info);
    return err;
}

// Takes a snapshot under one hold of the stream lock, so that pointers, state and timestamps
// belong together. In state OPEN only the state and the suspended state are filled and the rest
// stays zero. The call is not a pure read: it resets two counters.
int snd_pcm_status(snd_pcm_substream* s, pcm_status_record* status) {
    pcm_runtime* r = s->runtime;
    pcm_status_record& st = *status;
    st = {};
    unsigned long flags;
    snd_pcm_stream_lock_irqsave(s, flags);
    st.state = state(s);
    st.suspended_state = r->status->suspended_state;
    if (st.state != SNDRV_PCM_STATE_OPEN) {
        st.trigger_tstamp[0] = r->trigger_time[0];
        st.trigger_tstamp[1] = r->trigger_time[1];
        if (snd_pcm_running(s)) {
            // Brings the hardware pointer up to date before it is reported. The result is ignored
            // because an xrun found here shows in the state, which is read again below.
            ignore_result(snd_pcm_update_hw_ptr(s));
            if (r->tstamp_mode == 1) {
                memcpy(st.tstamp, r->status->tstamp, sizeof st.tstamp);
                memcpy(st.audio_tstamp, r->status->audio_tstamp, sizeof st.audio_tstamp);
            }
        } else if (r->tstamp_mode == 1) {
            // A stream that is not running gets no pointer updates to stamp, so the clock is read
            // now.
            snd_pcm_gettime(r, st.tstamp);
        }
        // The pointer update may have changed the state since the first read.
        st.state = state(s);
        st.appl_ptr = r->control->appl_ptr;
        st.hw_ptr = r->status->hw_ptr;
        if (s->stream == SNDRV_PCM_STREAM_PLAYBACK) {
            st.avail = u32(snd_pcm_playback_avail(r));
            // The delay is what is queued plus what the hardware still holds: with a buffer of
            // 4096, 1024 frames free and a hw_delay of 48 it is 4096 - 1024 + 48 = 3120. In other
            // states it stays 0.
            if (st.state == SNDRV_PCM_STATE_RUNNING || st.state == SNDRV_PCM_STATE_DRAINING)
                st.delay = s32(r->buffer_size - st.avail + snd_pcm_uframes_t(r->hw_delay));
        } else {
            st.avail = u32(snd_pcm_capture_avail(r));
            if (st.state == SNDRV_PCM_STATE_RUNNING) st.delay = s32(st.avail + r->hw_delay);
        }
        st.avail_max = u32(r->avail_max);
        st.overrange = u32(r->overrange_count);
        // Both values cover the time since the previous status call, so two readers of one stream
        // take them away from each other.
        r->avail_max = 0;
        r->overrange_count = 0;
    }
    snd_pcm_stream_unlock_irqrestore(s, flags);
    return 0;
}
EXPORT_SYMBOL(snd_pcm_status);

namespace {

int snd_pcm_status_user(snd_pcm_substream* s, void* arg) {
    pcm_status_record st;
    snd_pcm_status(s, &st);
    return copy_to_user(arg, &st, sizeof st) ? -EFAULT : 0;
}

// Updates the hardware pointer where the state allows it and turns the other states into error
// codes. The caller must hold the stream lock, as both callers here do.
int snd_pcm_hwsync(snd_pcm_substream* s) {
    switch (state(s)) {
    case SNDRV_PCM_STATE_DRAINING:
        if (s->stream == SNDRV_PCM_STREAM_CAPTURE) return -EBADFD;
        [[fallthrough]];
    case SNDRV_PCM_STATE_RUNNING: return snd_pcm_update_hw_ptr(s);
    case SNDRV_PCM_STATE_PREPARED:
    case SNDRV_PCM_STATE_SUSPENDED: return 0;
    case SNDRV_PCM_STATE_XRUN: return -EPIPE;
    default: return -EBADFD;
    }
}

// Reports the frames between the program and the hardware's end of the stream: queued frames for
// playback, unread ones for capture, each with hw_delay added. PREPARED and SUSPENDED skip the
// pointer update, since nothing is moving.
int delay_user(snd_pcm_substream* s, void* arg) {
    unsigned long flags;
    snd_pcm_stream_lock_irqsave(s, flags);
    int err = 0;
    snd_pcm_sframes_t n = 0;
    int st = state(s);
    bool playback = s->stream == SNDRV_PCM_STREAM_PLAYBACK;
    if (st == SNDRV_PCM_STATE_DRAINING && !playback) {
        err = -EBADFD;
    } else if (st == SNDRV_PCM_STATE_RUNNING || st == SNDRV_PCM_STATE_DRAINING || st == SNDRV_PCM_STATE_PREPARED ||
               st == SNDRV_PCM_STATE_SUSPENDED) {
        if (st == SNDRV_PCM_STATE_RUNNING || st == SNDRV_PCM_STATE_DRAINING) err = snd_pcm_update_hw_ptr(s);
        if (err >= 0) n = (playback ? snd_pcm_hw_avail(s) : snd_pcm_sframes_t(snd_pcm_capture_avail(s->runtime))) +
                          s->runtime->hw_delay;
    } else {
        err = st == SNDRV_PCM_STATE_XRUN ? -EPIPE : -EBADFD;
    }
    snd_pcm_stream_unlock_irqrestore(s, flags);
    // The user access comes after the unlock, because it can fault and sleep, which is not allowed
    // with the lock held and interrupts off.
    if (err < 0) return err;
    return put_user(s32(n), static_cast<s32*>(arg)) ? -EFAULT : 0;
}

// Exchanges the pointer records with a program in one call, taking the place of shared mappings.
// Both user copies lie outside the stream lock.
int snd_pcm_sync_ptr(snd_pcm_substream* s, void* arg) {
    pcm_sync_ptr_record sp = {};
    pcm_runtime* r = s->runtime;
    if (get_user(sp.flags, static_cast<u32*>(arg))) return -EFAULT;
    if (copy_from_user(&sp.c.control, static_cast<u8*>(arg) + 68, sizeof sp.c.control)) return -EFAULT;
    unsigned long flags;
    snd_pcm_stream_lock_irqsave(s, flags);
    // The hardware pointer is synchronised before anything is exchanged, so on an error the
    // program's values are not taken over and its record is not rewritten.
    if (sp.flags & 0x1) {
        int err = snd_pcm_hwsync(s);
        if (err < 0) {
            snd_pcm_stream_unlock_irqrestore(s, flags);
            return err;
        }
    }
    // For each control field a clear flag stores the program's value in the runtime, and a set
    // flag returns the runtime's value instead: 0x2 governs appl_ptr and 0x4 avail_min. A request
    // with flags 0x6 therefore reads both and changes neither.
    if (!(sp.flags & 0x2)) r->control->appl_ptr = sp.c.control.appl_ptr;
    else sp.c.control.appl_ptr = r->control->appl_ptr;
    if (!(sp.flags & 0x4)) r->control->avail_min = sp.c.control.avail_min;
    else sp.c.control.avail_min = r->control->avail_min;
    // Copied member by member into the zeroed record, so padding goes out as zeros.
    sp.s.status.state = r->status->state;
    sp.s.status.hw_ptr = r->status->hw_ptr;
    sp.s.status.tstamp[0] = r->status->tstamp[0];
    sp.s.status.tstamp[1] = r->status->tstamp[1];
    sp.s.status.suspended_state = r->status->suspended_state;
    snd_pcm_stream_unlock_irqrestore(s, flags);
    return copy_to_user(arg, &sp, sizeof sp) ? -EFAULT : 0;
}

// Moves the application pointer back or ahead without copying samples. The one argument word
// carries the requested frames in and the moved frames or the negative error out.
int rewind_forward(snd_pcm_substream* s, void* arg, bool forward) {
    u32 frames;
    if (get_user(frames, static_cast<u32*>(arg))) return -EFAULT;
    // Shows that the word can be written before the pointer is moved, and leaves 0 there for a
    // request of no frames.
    if (put_user(0u, static_cast<u32*>(arg))) return -EFAULT;
    if (!frames) return 0;
    pcm_runtime* r = s->runtime;
    bool playback = s->stream == SNDRV_PCM_STREAM_PLAYBACK;
    unsigned long flags;
    snd_pcm_stream_lock_irqsave(s, flags);
    int err = 0;
    switch (state(s)) {
    case SNDRV_PCM_STATE_PREPARED: break;
    case SNDRV_PCM_STATE_PAUSED:
        // While paused the pointer may be advanced but not taken back.
        if (!forward) err = -EBADFD;
        break;
    case SNDRV_PCM_STATE_DRAINING:
        if (playback && snd_pcm_update_hw_ptr(s) < 0) err = -EPIPE;
        break;
    case SNDRV_PCM_STATE_RUNNING:
        if (snd_pcm_update_hw_ptr(s) < 0) err = -EPIPE;
        break;
    case SNDRV_PCM_STATE_XRUN: err = -EPIPE; break;
    case SNDRV_PCM_STATE_SUSPENDED: err = -ESTRPIPE; break;
    default: err = -EBADFD; break;
    }
    snd_pcm_sframes_t moved = 0;
    if (!err) {
        // Moving ahead is limited by the frames available to the program, moving back by those the
        // hardware has not reached. A larger request is shortened, not refused: 500 frames with
        // room for 300 moves 300. Without room it moves 0 and still succeeds.
        snd_pcm_sframes_t room = forward ? snd_pcm_sframes_t(snd_pcm_avail(s)) : snd_pcm_hw_avail(s);
        if (room > 0) {
            moved = min(snd_pcm_sframes_t(frames), room);
            // Signed arithmetic lets a rewind pass below zero before the wrap. With a boundary of
            // 1073741824, a pointer at 100 moved back by 300 gives -200 and then 1073741624.
            snd_pcm_sframes_t appl = snd_pcm_sframes_t(r->control->appl_ptr) + (forward ? moved : -moved);
            if (appl < 0) appl += snd_pcm_sframes_t(r->boundary);
            else if (snd_pcm_uframes_t(appl) >= r->boundary) appl -= snd_pcm_sframes_t(r->boundary);
            r->control->appl_ptr = u32(appl);
        }
    }
    snd_pcm_stream_unlock_irqrestore(s, flags);
    if (put_user(err ? u32(err) : u32(moved), static_cast<u32*>(arg))) return -EFAULT;
    return err;
}

// Runs an interleaved transfer. The frame count goes into the record and the return value is 0 or
// an error, so a program learns of a short transfer from the result member.
int xfer_user(snd_pcm_substream* s, void* arg, bool playback) {
    if (state(s) == SNDRV_PCM_STATE_OPEN) return -EBADFD;
    pcm_xferi x;
    // Clears the result before any transfer; if the record cannot be written, no samples are
    // moved.
    if (put_user(0, static_cast<s32*>(arg))) return -EFAULT;
    if (copy_from_user(&x, arg, sizeof x)) return -EFAULT;
    void* buf = reinterpret_cast<void*>(uintptr_t(x.buf));
    snd_pcm_sframes_t result = playback ? snd_pcm_lib_write(s, buf, x.frames) : snd_pcm_lib_read(s, buf, x.frames);
    if (put_user(s32(result), static_cast<s32*>(arg))) return -EFAULT;
    return result < 0 ? int(result) : 0;
}

int xfern_user(snd_pcm_substream* s, void* arg, bool playback) {
    pcm_runtime* r = s->runtime;
    if (state(s) == SNDRV_PCM_STATE_OPEN) return -EBADFD;
    // Bounds the size of the pointer array copied below, which depends on the channel count.
    if (r->channels > 128) return -EINVAL;
    pcm_xfern x;
    if (put_user(0, static_cast<s32*>(arg))) return -EFAULT;
    if (copy_from_user(&x, arg, sizeof x)) return -EFAULT;
    void* uarray = reinterpret_cast<void*>(uintptr_t(x.bufs));
    // The addresses are 32 bits wide on both sides of this interface.
    static_assert(sizeof(void*) == sizeof(u32));
    // Copies the array of addresses, not the samples, so the program cannot change the addresses
    // during the transfer. The sample buffers stay in user space.
    void* bufs = memdup_user(uarray, r->channels * sizeof(void*));
    if (IS_ERR(bufs)) return int(PTR_ERR(bufs));
    snd_pcm_sframes_t result = playback ? snd_pcm_lib_writev(s, static_cast<void**>(bufs), x.frames)
                                        : snd_pcm_lib_readv(s, static_cast<void**>(bufs), x.frames);
    kfree(bufs);
    if (put_user(s32(result), static_cast<s32*>(arg))) return -EFAULT;
    return result < 0 ? int(result) : 0;
}

// The low byte is the request, the next byte 0x41 is the 'A' that pcm_ioctl tests, and the upper
// half includes the argument size. The old and new parameter requests differ only in that size:
// 0xFC = 252 bytes, as pcm_hw_params_old, against 0x25C = 604. The switch compares whole numbers,
// so a wrong size is an unknown request.
enum : unsigned {
    PCM_IOC_VERSION = 0x40044100, PCM_IOC_INFO = 0x41204101, PCM_IOC_TSTAMP = 0x80044102,
    PCM_IOC_TTSTAMP = 0x80044103, PCM_IOC_HW_REFINE = 0xC25C4110, PCM_IOC_HW_PARAMS = 0xC25C4111,
    PCM_IOC_HW_FREE = 0x20004112, PCM_IOC_SW_PARAMS = 0xC0684113, PCM_IOC_STATUS = 0x406C4120,
    PCM_IOC_DELAY = 0x40044121, PCM_IOC_HWSYNC = 0x20004122, PCM_IOC_SYNC_PTR = 0xC0844123,
    PCM_IOC_CHANNEL_INFO = 0x40104132, PCM_IOC_PREPARE = 0x20004140, PCM_IOC_RESET = 0x20004141,
    PCM_IOC_START = 0x20004142, PCM_IOC_DROP = 0x20004143, PCM_IOC_DRAIN = 0x20004144, PCM_IOC_PAUSE = 0x80044145,
    PCM_IOC_RESUME = 0x20004147, PCM_IOC_LINK = 0x80044160, PCM_IOC_UNLINK = 0x20004161,
    PCM_IOC_REWIND = 0x80044146, PCM_IOC_XRUN = 0x20004148, PCM_IOC_FORWARD = 0x80044149,
    PCM_IOC_WRITEI_FRAMES = 0x800C4150, PCM_IOC_READI_FRAMES = 0x400C4151, PCM_IOC_WRITEN_FRAMES = 0x800C4152,
    PCM_IOC_READN_FRAMES = 0x400C4153, PCM_IOC_HW_REFINE_OLD = 0xC0FC4110,
    PCM_IOC_HW_PARAMS_OLD = 0xC0FC4111,
};

int params_user(snd_pcm_substream* s, void* arg, bool install) {
    auto* p = static_cast<snd_pcm_hw_params*>(kmalloc(sizeof(snd_pcm_hw_params), GFP_KERNEL));
    if (!p) return -ENOMEM;
    int err;
    if (copy_from_user(p, arg, sizeof *p)) {
        err = -EFAULT;
    } else {
        err = install ? hw_params(s, p) : snd_pcm_hw_refine(s, p);
        // The record is returned even after an error, so the caller sees how far the ranges were
        // narrowed. A copy failure is reported only if nothing failed before it.
        if (copy_to_user(arg, p, sizeof *p) && !err) err = -EFAULT;
    }
    kfree(p);
    return err;
}

// The older parameter record: one word per mask, and interval k (8 to 19)
// at bit k - 5 of rmask and cmask.
struct pcm_hw_params_old {
    u32 flags;
    u32 masks[3];
    snd_interval intervals[12];
    u32 rmask, cmask, info, msbits, rate_num, rate_den, fifo_size;
    u8 reserved[64];
};
// 252 is the 0xFC inside both old request numbers.
static_assert(sizeof(pcm_hw_params_old) == 252);

// Widens an old record. The old masks hold 32 bits, so the upper words stay zero and values from
// 32 up cannot be requested.
void from_old(snd_pcm_hw_params* p, const pcm_hw_params_old* o) {
    memset(p, 0, sizeof *p);
    p->flags = o->flags;
    for (int m = 0; m < 3; ++m) p->masks[m].bits[0] = o->masks[m];
    memcpy(p->intervals, o->intervals, sizeof o->intervals);
    // Bits 0 to 2 are the masks and keep their place; the others move up by 5, so old bit 3 (0x8)
    // becomes bit 8 (0x100).
    p->rmask = (o->rmask & 7) | ((o->rmask & ~7u) << 5);
    p->cmask = (o->cmask & 7) | ((o->cmask & ~7u) << 5);
    p->info = o->info;
    p->msbits = o->msbits;
    p->rate_num = o->rate_num;
    p->rate_den = o->rate_den;
    p->fifo_size = o->fifo_size;
}

// The inverse of from_old. Mask bits beyond the first word have no place in the old record and are
// dropped.
void to_old(pcm_hw_params_old* o, const snd_pcm_hw_params* p) {
    memset(o, 0, sizeof *o);
    o->flags = p->flags;
    for (int m = 0; m < 3; ++m) o->masks[m] = p->masks[m].bits[0];
    memcpy(o->intervals, p->intervals, sizeof o->intervals);
    // Bits 3 to 7 have no old counterpart and are cut off before the shift; bit 8 (0x100) returns
    // to bit 3 (0x8).
    o->rmask = (p->rmask & 7) | ((p->rmask & 0xFFFFFF00u) >> 5);
    o->cmask = (p->cmask & 7) | ((p->cmask & 0xFFFFFF00u) >> 5);
    o->info = p->info;
    o->msbits = p->msbits;
    o->rate_num = p->rate_num;
    o->rate_den = p->rate_den;
    o->fifo_size = p->fifo_size;
}

int old_params_user(snd_pcm_substream* s, void* arg, bool install) {
    auto* p = static_cast<snd_pcm_hw_params*>(kmalloc(sizeof(snd_pcm_hw_params), GFP_KERNEL));
    auto* o = static_cast<pcm_hw_params_old*>(kmalloc(sizeof(pcm_hw_params_old), GFP_KERNEL));
    int err;
    // Both allocations are tested together; the shared cleanup can free either pointer because
    // kfree accepts null.
    if (!p || !o) {
        err = -ENOMEM;
    } else if (copy_from_user(o, arg, sizeof *o)) {
        err = -EFAULT;
    } else {
        from_old(p, o);
        err = install ? hw_params(s, p) : snd_pcm_hw_refine(s, p);
        to_old(o, p);
        if (copy_to_user(arg, o, sizeof *o) && !err) err = -EFAULT;
    }
    kfree(p);
    kfree(o);
    return err;
}

// Handles the requests that both directions share. The runtime is used without a test, relying on
// direction_ioctl, and f is null for requests from the kernel.
int snd_pcm_common_ioctl1(file* f, snd_pcm_substream* s, unsigned cmd, void* arg) {
    pcm_runtime* r = s->runtime;
    unsigned long flags;
    int err;
    switch (cmd) {
    case PCM_IOC_VERSION: return put_user(0x2000C, static_cast<int*>(arg)) ? -EFAULT : 0;
    case PCM_IOC_INFO: return snd_pcm_info_user(s, arg);
    // Accepted without effect, so programs that send it do not fail.
    case PCM_IOC_TSTAMP: return 0;
    case PCM_IOC_TTSTAMP: {
        int v;
        if (get_user(v, static_cast<int*>(arg))) return -EFAULT;
        if (v < 0 || v > 2) return -EINVAL;
        r->tstamp_type = v;
        return 0;
    }
    case PCM_IOC_HW_REFINE: return params_user(s, arg, false);
    case PCM_IOC_HW_PARAMS: return params_user(s, arg, true);
    case PCM_IOC_HW_REFINE_OLD: return old_params_user(s, arg, false);
    case PCM_IOC_HW_PARAMS_OLD: return old_params_user(s, arg, true);
    case PCM_IOC_HW_FREE: return hw_free(s);
    case PCM_IOC_SW_PARAMS: return snd_pcm_sw_params_user(s, arg);
    case PCM_IOC_STATUS: return snd_pcm_status_user(s, arg);
    case PCM_IOC_DELAY: return delay_user(s, arg);
    // The lock is taken here because snd_pcm_hwsync expects it to be held.
    case PCM_IOC_HWSYNC:
        snd_pcm_stream_lock_irqsave(s, flags);
        err = snd_pcm_hwsync(s);
        snd_pcm_stream_unlock_irqrestore(s, flags);
        return err;
    case PCM_IOC_SYNC_PTR: return snd_pcm_sync_ptr(s, arg);
    case PCM_IOC_CHANNEL_INFO: {
        u32 ch;
        // Only the first word, the channel number, is read; the driver fills the rest of the
        // four-word record that goes back.
        if (get_user(ch, static_cast<u32*>(arg))) return -EFAULT;
        if (state(s) == SNDRV_PCM_STATE_OPEN) return -EBADFD;
        if (ch >= r->channels) return -EINVAL;
        u32 info[4] = {ch, 0, 0, 0};
        err = s->ops->ioctl(s, SNDRV_PCM_IOCTL1_CHANNEL_INFO, info);
        if (err < 0) return err;
        return copy_to_user(arg, info, sizeof info) ? -EFAULT : 0;
    }
    case PCM_IOC_PREPARE: return snd_pcm_prepare(s, f ? f->f_flags : s->f_flags);
    case PCM_IOC_RESET: return snd_pcm_reset(s);
    case PCM_IOC_START: return snd_pcm_start_request(s);
    case PCM_IOC_DROP: return snd_pcm_drop(s);
    case PCM_IOC_DRAIN: return snd_pcm_drain(s, f);
    // The argument is itself the value here, not an address: nonzero asks for one direction of the
    // switch and zero for the other.
    case PCM_IOC_PAUSE: return snd_pcm_pause_request(s, arg != nullptr);
    case PCM_IOC_RESUME: return snd_pcm_resume(s);
    case PCM_IOC_XRUN: return snd_pcm_xrun(s);
    // Another argument passed by value, an integer instead of a pointer.
    case PCM_IOC_LINK: return snd_pcm_link(s, int(reinterpret_cast<intptr_t>(arg)));
    case PCM_IOC_UNLINK: return snd_pcm_unlink(s);
    default: return -ENOTTY;
    }
}

// A direction's requests, from a file or (without one) from the kernel.
int direction_ioctl(file* f, snd_pcm_substream* s, unsigned cmd, void* argp, int direction) {
    // The handlers below dereference the runtime without testing it, so this check has to come
    // before the dispatch.
    if (!s || !s->runtime) return -ENXIO;
    if (s->stream != direction) return -EINVAL;
    // Pointer moves and transfers are handled here and the remaining requests go to the common
    // handler. A transfer against the stream's direction gives -ENOTTY, the same answer as an
    // unknown request.
    switch (cmd) {
    case PCM_IOC_REWIND: return rewind_forward(s, argp, false);
    case PCM_IOC_FORWARD: return rewind_forward(s, argp, true);
    case PCM_IOC_WRITEI_FRAMES:
        if (direction != SNDRV_PCM_STREAM_PLAYBACK) return -ENOTTY;
        return xfer_user(s, argp, true);
    case PCM_IOC_READI_FRAMES:
        if (direction != SNDRV_PCM_STREAM_CAPTURE) return -ENOTTY;
        return xfer_user(s, argp, false);
    case PCM_IOC_WRITEN_FRAMES:
        if (direction != SNDRV_PCM_STREAM_PLAYBACK) return -ENOTTY;
        return xfern_user(s, argp, true);
    case PCM_IOC_READN_FRAMES:
        if (direction != SNDRV_PCM_STREAM_CAPTURE) return -ENOTTY;
        return xfern_user(s, argp, false);
    default: return snd_pcm_common_ioctl1(f, s, cmd, argp);
    }
}

long pcm_ioctl(file* f, unsigned cmd, unsigned long arg, int direction) {
    auto* pf = static_cast<pcm_file*>(f->private_data);
    if (((cmd >> 8) & 0xff) != 'A') return -ENOTTY;
    // A file without a record passes a null substream, which direction_ioctl turns into -ENXIO.
    return direction_ioctl(f, pf ? pf->substream : nullptr, cmd, reinterpret_cast<void*>(arg), direction);
}

long snd_pcm_playback_ioctl(file* f, unsigned cmd, unsigned long arg) {
    return pcm_ioctl(f, cmd, arg, SNDRV_PCM_STREAM_PLAYBACK);
}
long snd_pcm_capture_ioctl(file* f, unsigned cmd, unsigned long arg) {
    return pcm_ioctl(f, cmd, arg, SNDRV_PCM_STREAM_CAPTURE);
}

// ---- file operations ----

void release_substream(snd_pcm_substream* s) {
    if (--s->open_count > 0) return;
    // The stream is stopped before its buffer is freed and the driver closed, so the hardware is
    // no longer working on memory that goes away.
    ignore_result(snd_pcm_drop(s));
    // False when the driver's open failed or was not reached; close must not be called then.
    if (s->driver_opened) {
        if (s->ops->hw_free) ignore_result(s->ops->hw_free(s));
        s->ops->close(s);
        s->driver_opened = false;
    }
    drop_latency_request(s);
    if (auto hook = s->release_hook) {
        // Cleared before the call, so the hook runs once and does not carry over to the next
        // opener of this substream.
        s->release_hook = nullptr;
        hook(s);
    }
    // Last, because the steps above still work with the runtime that this frees.
    snd_pcm_detach_substream(s);
}

// A device file's substream leaves its group when the last opener goes.
void pcm_release_private(snd_pcm_substream* s) {
    // An unlinked substream points at its own self_group, so any other group means that it is
    // linked.
    if (s->group != &s->self_group) ignore_result(snd_pcm_unlink(s));
}

// Attaches a substream and, for its first opener, sets up constraints and opens the driver. It
// does not wait: -EAGAIN goes back to the caller.
int open_substream(snd_pcm* pcm, int stream, file* f, snd_pcm_substream** rsub) {
    snd_pcm_substream* s;
    int err = snd_pcm_attach_substream(pcm, stream, f, &s);
    if (err < 0) return err;
    // A sharing opener finds the driver open and the constraints complete, and running those steps
    // again would disturb a stream in use.
    if (s->open_count > 1) {
        *rsub = s;
        return 0;
    }
    // The constraints need their base before the driver's open can add its own rules, and they are
    // completed only after those have been added.
    err = snd_pcm_hw_constraints_init(s);
    if (err >= 0) err = s->ops->open(s);
    if (err >= 0) {
        // Set before the constraints are completed, so that a failure there makes
        // release_substream close the driver.
        s->driver_opened = true;
        err = snd_pcm_hw_constraints_complete(s);
    }
    if (err < 0) {
        release_substream(s);
        return err;
    }
    *rsub = s;
    return 0;
}

// Opens a device file, sleeping while the stream is busy unless O_NONBLOCK is set. What it
// acquires is undone in reverse order through the labels. The card reference that comes with the
// minor lookup is dropped on success and failure alike.
int pcm_open(inode* ino, file* f, int stream) {
    int err = nonseekable_open(ino, f);
    if (err < 0) return err;
    int type = stream == SNDRV_PCM_STREAM_PLAYBACK ? SNDRV_DEVICE_TYPE_PCM_PLAYBACK : SNDRV_DEVICE_TYPE_PCM_CAPTURE;
    auto* pcm = static_cast<snd_pcm*>(snd_lookup_minor_data(MINOR(ino->i_rdev), type));
    if (!pcm) return -ENODEV;
    snd_card* card = pcm->card;
    err = snd_card_file_add(card, f);
    if (err < 0) goto out;
    // Keeps the driver's module loaded while the file is open; snd_pcm_release gives this
    // reference back.
    if (card->owner && !try_module_get(card->owner)) {
        err = -EFAULT;
        goto out_file;
    }
    {
        // The inner block keeps the wait entry out of the scope of the gotos above, as C++ does
        // not allow a jump past an initialised variable into its scope.
        DEFINE_WAIT(w);
        mutex_lock(&pcm->open_mutex);
        for (;;) {
            snd_pcm_substream* s = nullptr;
            err = open_substream(pcm, stream, f, &s);
            if (err >= 0) {
                auto* pf = static_cast<pcm_file*>(kzalloc(sizeof(pcm_file), GFP_KERNEL));
                if (!pf) {
                    // Undoes the attachment just made; without a record no later release could
                    // find the substream.
                    release_substream(s);
                    err = -ENOMEM;
                    break;
                }
                pf->substream = s;
                // Set by the first opener only; files that join with O_APPEND share its hook and
                // file record.
                if (s->open_count == 1) {
                    s->file_rec = pf;
                    s->release_hook = pcm_release_private;
                }
                f->private_data = pf;
                break;
            }
            // A nonblocking opener is told -EBUSY in place of the internal -EAGAIN.
            if (err == -EAGAIN && (f->f_flags & O_NONBLOCK)) {
                err = -EBUSY;
                break;
            }
            if (err != -EAGAIN) break;
            // The task joins the wait queue before it lets go of the mutex. A release that happens
            // between the unlock and schedule() then makes it runnable again, and the wakeup is
            // not lost.
            prepare_to_wait(&pcm->open_wait, &w, TASK_INTERRUPTIBLE);
            mutex_unlock(&pcm->open_mutex);
            schedule();
            mutex_lock(&pcm->open_mutex);
            finish_wait(&pcm->open_wait, &w);
            // After the sleep the card may be going away or a signal may have arrived, so both are
            // checked before the next attempt.
            if (card->shutting_down) {
                err = -ENODEV;
                break;
            }
            if (signal_pending(current)) {
                err = -ERESTARTSYS;
                break;
            }
        }
        mutex_unlock(&pcm->open_mutex);
    }
    if (err < 0) {
        // On success the module reference is kept; only a failed open returns it here.
        if (card->owner) module_put(card->owner);
        goto out_file;
    }
    put_device(&card->card_device);
    return 0;
out_file:
    ignore_result(snd_card_file_remove(card, f));
out:
    put_device(&card->card_device);
    return err;
}

int snd_pcm_playback_open(inode* ino, file* f) { return pcm_open(ino, f, SNDRV_PCM_STREAM_PLAYBACK); }
int snd_pcm_capture_open(inode* ino, file* f) { return pcm_open(ino, f, SNDRV_PCM_STREAM_CAPTURE); }

// Closes one file. The mutex covers the teardown against concurrent opens, and waiting openers are
// woken after the unlock so that they can take it and try again.
int snd_pcm_release(inode*, file* f) {
    auto* pf = static_cast<pcm_file*>(f->private_data);
    snd_pcm_substream* s = pf ? pf->substream : nullptr;
    if (!s) return -ENXIO;
    snd_pcm* pcm = s->pcm;
    snd_card* card = pcm->card;
    mutex_lock(&pcm->open_mutex);
    // Takes the file off the signal queue while the runtime that holds the queue still exists; the
    // next call may free it.
    if (s->runtime) ignore_result(fasync_helper(-1, f, 0, &s->runtime->async_queue));
    release_substream(s);
    kfree(pf);
    mutex_unlock(&pcm->open_mutex);
    wake_up(&pcm->open_wait);
    if (card->owner) module_put(card->owner);
    ignore_result(snd_card_file_remove(card, f));
    return 0;
}

// Plain read and write on an interleaved stream: converts bytes to frames and the result back to
// bytes. Zero and negative results pass through unchanged.
ssize_t pcm_rw(file* f, char* buf, size_t count, bool playback) {
    auto* pf = static_cast<pcm_file*>(f->private_data);
    snd_pcm_substream* s = pf ? pf->substream : nullptr;
    if (!s || !s->runtime) return -ENXIO;
    pcm_runtime* r = s->runtime;
    if (state(s) == SNDRV_PCM_STATE_OPEN) return -EBADFD;
    if (count % r->align_bytes) return -EINVAL;
    // With 16-bit stereo a frame has 32 bits, so 4096 bytes make 1024 frames. The test before it
    // keeps this division from cutting off part of a frame.
    snd_pcm_uframes_t frames = count * 8 / r->frame_bits;
    snd_pcm_sframes_t result = playback ? snd_pcm_lib_write(s, buf, frames) : snd_pcm_lib_read(s, buf, frames);
    return result > 0 ? ssize_t(frames_to_bytes(r, result)) : ssize_t(result);
}

// readv and writev: one segment a channel, of equal lengths (the first
// segment's length gives the frames) on a non-interleaved stream.
ssize_t pcm_rw_vector(kiocb* iocb, const iovec* iov, unsigned long nr_segs, bool playback) {
    auto* pf = static_cast<pcm_file*>(iocb->ki_filp->private_data);
    snd_pcm_substream* s = pf ? pf->substream : nullptr;
    if (!s || !s->runtime) return -ENXIO;
    pcm_runtime* r = s->runtime;
    if (state(s) == SNDRV_PCM_STATE_OPEN) return -EBADFD;
    // The segment count must equal the channel count, and it is compared before the first segment
    // is looked at. The constants also bound the allocation below.
    if (nr_segs > (playback ? 128u : 1024u) || nr_segs != r->channels || iov[0].iov_len % r->align_bytes)
        return -EINVAL;
    // Uses the width of a sample, not of a frame, since a segment holds one channel: 2048 bytes of
    // 16-bit samples are 1024 frames. For two channels the return value is then 4096, the bytes of
    // both segments together.
    snd_pcm_uframes_t frames = iov[0].iov_len * 8 / r->sample_bits;
    void** bufs = static_cast<void**>(kmalloc_array(nr_segs, sizeof(void*), GFP_KERNEL));
    if (!bufs) return -ENOMEM;
    for (unsigned long i = 0; i < nr_segs; i++) bufs[i] = iov[i].iov_base;
    snd_pcm_sframes_t result = playback ? snd_pcm_lib_writev(s, bufs, frames) : snd_pcm_lib_readv(s, bufs, frames);
    kfree(bufs);
    return result > 0 ? ssize_t(frames_to_bytes(r, result)) : ssize_t(result);
}

ssize_t snd_pcm_aio_write(kiocb* iocb, const iovec* iov, unsigned long nr_segs, loff_t) {
    return pcm_rw_vector(iocb, iov, nr_segs, true);
}
ssize_t snd_pcm_aio_read(kiocb* iocb, const iovec* iov, unsigned long nr_segs, loff_t) {
    return pcm_rw_vector(iocb, iov, nr_segs, false);
}

ssize_t snd_pcm_write(file* f, const char* buf, size_t count, loff_t*) {
    return pcm_rw(f, const_cast<char*>(buf), count, true);
}
ssize_t snd_pcm_read(file* f, char* buf, size_t count, loff_t*) { return pcm_rw(f, buf, count, false); }

// Reports readiness from the state and the available frames, read together under the stream lock.
unsigned pcm_poll(file* f, poll_wait_table* wait, bool playback) {
    auto* pf = static_cast<pcm_file*>(f->private_data);
    snd_pcm_substream* s = pf ? pf->substream : nullptr;
    if (!s || !s->runtime) return POLLOUT | POLLWRNORM | POLLERR;
    pcm_runtime* r = s->runtime;
    // Registers on the wait queue before looking at the state, so a wakeup that falls in between
    // is not missed.
    poll_wait(f, &r->sleep, wait);
    unsigned long flags;
    snd_pcm_stream_lock_irqsave(s, flags);
    snd_pcm_uframes_t avail = snd_pcm_avail(s);
    unsigned mask;
    unsigned ready = playback ? POLLOUT | POLLWRNORM : POLLIN | POLLRDNORM;
    switch (state(s)) {
    case SNDRV_PCM_STATE_PREPARED:
    case SNDRV_PCM_STATE_RUNNING:
    case SNDRV_PCM_STATE_PAUSED: mask = avail >= r->control->avail_min ? ready : 0; break;
    // Draining playback takes no more samples, so it is not ready. Draining capture stays readable
    // while frames are left and adds the error bit once they are used up.
    case SNDRV_PCM_STATE_DRAINING: mask = playback ? 0 : avail ? ready : ready | POLLERR; break;
    // Reports ready together with an error, so that a waiting program wakes up and finds the cause
    // with its next call.
    default: mask = ready | POLLERR; break;
    }
    snd_pcm_stream_unlock_irqrestore(s, flags);
    return mask;
}
unsigned snd_pcm_playback_poll(file* f, poll_wait_table* w) { return pcm_poll(f, w, true); }
unsigned snd_pcm_capture_poll(file* f, poll_wait_table* w) { return pcm_poll(f, w, false); }

// ---- mappings of the data area ----

void snd_pcm_mmap_data_open(vm_area_struct* area) {
    atomic_inc(&static_cast<snd_pcm_substream*>(area->owner_data)->mapping_count);
}
void snd_pcm_mmap_data_close(vm_area_struct* area) {
    atomic_dec(&static_cast<snd_pcm_substream*>(area->owner_data)->mapping_count);
}

int snd_pcm_mmap_data_fault(vm_area_struct* area, fault_request* req) {
    auto* s = static_cast<snd_pcm_substream*>(area->owner_data);
    if (!s || !s->runtime) return FAULT_RES_SIGBUS;
    pcm_runtime* r = s->runtime;
    // Past the last page of the buffer; a mapping that outlived its buffer
    // (a set-up that failed while mapped frees it) has no page at all.
    unsigned long offset = req->file_page << PAGE_SHIFT;
    // dma_bytes is rounded up to whole pages: 10000 bytes with 4096-byte pages allow offsets below
    // 12288. With no buffer the limit is 0 and any offset is refused.
    if (offset >= PAGE_ALIGN(r->dma_bytes)) return FAULT_RES_SIGBUS;
    // A driver with its own page lookup decides; otherwise the buffer is taken as directly mapped
    // kernel memory, where the page follows from the address.
    page* p = s->ops->page ? s->ops->page(s, offset) : virt_to_page(r->dma_area + offset);
    if (!p) return FAULT_RES_SIGBUS;
    // The reference goes with the page to the fault handling code, and it is dropped again when
    // the page is unmapped.
    get_page(p);
    req->result_page = p;
    return 0;
}

// Counts mappings but has no fault handler, for buffers that are mapped completely during mmap.
// The table after it also supplies pages one at a time on access.
constexpr vm_operations_struct snd_pcm_vm_ops_data = {
    .open = snd_pcm_mmap_data_open, .close = snd_pcm_mmap_data_close, .fault = nullptr, .map_pages = nullptr,
    .page_mkwrite = nullptr, .access = nullptr, .name = nullptr, .lookup_special_page = nullptr,
};
constexpr vm_operations_struct snd_pcm_vm_ops_data_fault = {
    .open = snd_pcm_mmap_data_open, .close = snd_pcm_mmap_data_close, .fault = snd_pcm_mmap_data_fault,
    .map_pages = nullptr,
    .page_mkwrite = nullptr, .access = nullptr, .name = nullptr, .lookup_special_page = nullptr,
};

}  // namespace

// The buffers of this core are coherent DMA memory: the device's DMA
// operations map them whole, uncached.
int snd_pcm_lib_default_mmap(snd_pcm_substream* s, vm_area_struct* area) {
    area->vm_flags |= AREA_NO_EXPAND | AREA_NO_DUMP;
    pcm_runtime* r = s->runtime;
    if (!s->ops->page && r->dma_buffer_ref && r->dma_buffer_ref->dev_type == DMA_KIND_DEVICE) {
        auto* dev = static_cast<device*>(r->dma_buffer_ref->dev);
        dma_map_ops* ops = get_dma_ops(dev);
        // The whole buffer, of which the mapping's offset and length pick
        // their part (a mapping's own length would refuse any offset).
        size_t len = PAGE_ALIGN(r->dma_bytes);
        if (ops->mmap) return ops->mmap(dev, area, r->dma_area, r->dma_addr, len, 0);
        return dma_common_mmap(dev, area, r->dma_area, r->dma_addr, len);
    }
    // Replaces the operations that the caller installed, since here no page is mapped yet and the
    // fault handler must provide them.
    area->vm_ops = &snd_pcm_vm_ops_data_fault;
    return 0;
}
EXPORT_SYMBOL(snd_pcm_lib_default_mmap);

// Maps the ring into a program. A negative access keeps the configured access type, which must
// then be an mmap one; otherwise the given type is installed for the runtime and put back if the
// mapping fails.
int snd_pcm_mmap_data_access(snd_pcm_substream* s, vm_area_struct* area, int access) {
    bool pb = s->stream == SNDRV_PCM_STREAM_PLAYBACK;
    if (pb ? !(area->vm_flags & (AREA_READ | AREA_WRITE)) : !(area->vm_flags & AREA_READ)) return -EINVAL;
    pcm_runtime* r = s->runtime;
    // A set-up or a release of it on another thread waits until the
    // mapping is counted, and then refuses.
    mutex_guard g(&r->buffer_mutex);
    if (state(s) == SNDRV_PCM_STATE_OPEN) return -EBADFD;
    if (!(r->info & SNDRV_PCM_INFO_MMAP)) return -ENXIO;
    int saved = r->access;
    if (access >= 0) r->access = access;
    else if (r->access == SNDRV_PCM_ACCESS_RW_INTERLEAVED || r->access == SNDRV_PCM_ACCESS_RW_NONINTERLEAVED)
        return -EINVAL;
    unsigned long size = area->area_end - area->area_start;
    unsigned long offset = area->file_page << PAGE_SHIFT;
    size_t limit = PAGE_ALIGN(r->dma_bytes);
    int err = -EINVAL;
    // The size is tested first so that limit - size cannot wrap below zero. With a limit of 12288
    // and a size of 8192, an offset of 4096 fits and 8192 does not.
    if (size <= limit && offset <= limit - size) {
        // Set before the driver's mmap runs, so that it or the default mapping can put other
        // operations in their place.
        area->vm_ops = &snd_pcm_vm_ops_data;
        area->owner_data = s;
        err = s->ops->mmap ? s->ops->mmap(s, area) : snd_pcm_lib_default_mmap(s, area);
    }
    // Only a successful mapping is counted, and the count rises before buffer_mutex is released,
    // so a waiting set-up sees it.
    if (err) r->access = saved;
    else atomic_inc(&s->mapping_count);
    return err;
}

int snd_pcm_mmap_data(snd_pcm_substream* s, file*, vm_area_struct* area) {
    return snd_pcm_mmap_data_access(s, area, -1);
}
EXPORT_SYMBOL(snd_pcm_mmap_data);

namespace {

int snd_pcm_mmap(file* f, void* vma) {
    auto* pf = static_cast<pcm_file*>(f->private_data);
    snd_pcm_substream* s = pf ? pf->substream : nullptr;
    if (!s || !s->runtime) return -ENXIO;
    auto* area = static_cast<vm_area_struct*>(vma);
    // The status and control records are not mapped on this platform:
    // programs use the sync-pointer request.
    u32 offset = u32(area->file_page << PAGE_SHIFT);
    if (offset == 0x80000000u || offset == 0x81000000u) return -ENXIO;
    return snd_pcm_mmap_data(s, f, area);
}

}  // namespace

// For code outside the device files. Unlike pcm_open it neither waits on -EAGAIN nor takes
// open_mutex, and it sets no release hook.
int snd_pcm_open_substream(snd_pcm* pcm, int stream, file* f, snd_pcm_substream** rsub) {
    return open_substream(pcm, stream, f, rsub);
}
EXPORT_SYMBOL(snd_pcm_open_substream);

void snd_pcm_release_substream(snd_pcm_substream* s) { release_substream(s); }
EXPORT_SYMBOL(snd_pcm_release_substream);

// A request from inside the kernel: the argument is a kernel address.
int snd_pcm_kernel_ioctl(snd_pcm_substream* s, unsigned cmd, void* arg) {
    if (s->stream != SNDRV_PCM_STREAM_PLAYBACK && s->stream != SNDRV_PCM_STREAM_CAPTURE) return -EINVAL;
    mm_segment_t fs = get_fs();
    // Widens the address limit so that the user copy functions in the handlers accept kernel
    // addresses. The old limit must be restored before returning, hence the single path through
    // the call.
    set_fs(KERNEL_DS);
    int err = direction_ioctl(nullptr, s, cmd, arg, s->stream);
    set_fs(fs);
    return err;
}
EXPORT_SYMBOL(snd_pcm_kernel_ioctl);

// The period events signal the owners of these files.
int snd_pcm_fasync(int fd, file* f, int on) {
    auto* pf = static_cast<pcm_file*>(f->private_data);
    snd_pcm_substream* s = pf ? pf->substream : nullptr;
    if (!s || !s->runtime) return -ENXIO;
    return fasync_helper(fd, f, on, &s->runtime->async_queue);
}

// Indexed by stream direction, playback first. The addresses also serve as a mark:
// snd_pcm_file_substream recognises PCM files by comparing f_op with these two entries.
const file_operations snd_pcm_f_ops[2] = {
    {
        .owner = nullptr,
        .llseek = no_llseek,
        .write = snd_pcm_write,
        .poll = snd_pcm_playback_poll,
        .unlocked_ioctl = snd_pcm_playback_ioctl,
        .mmap = snd_pcm_mmap,
        .open = snd_pcm_playback_open,
        .release = snd_pcm_release,
        .fasync = snd_pcm_fasync,
        .aio_write = snd_pcm_aio_write,
    },
    {
        .owner = nullptr,
        .llseek = no_llseek,
        .read = snd_pcm_read,
        .poll = snd_pcm_capture_poll,
        .unlocked_ioctl = snd_pcm_capture_ioctl,
        .mmap = snd_pcm_mmap,
        .open = snd_pcm_capture_open,
        .release = snd_pcm_release,
        .fasync = snd_pcm_fasync,
        .aio_read = snd_pcm_aio_read,
    },
};

// Finds the substream behind an arbitrary file, or null if it is not an open PCM device. The
// device number is checked first, because private_data may be read as a pcm_file only when the
// file is known to be one.
snd_pcm_substream* snd_pcm_file_substream(file* f) {
    inode* ino = file_inode(f);
    if (!S_ISCHR(ino->i_mode) || MAJOR(ino->i_rdev) != unsigned(snd_major)) return nullptr;
    unsigned minor = MINOR(ino->i_rdev);
    // A minor belongs to one direction, so the second lookup is tried only when the first finds
    // nothing.
    auto* pcm = static_cast<snd_pcm*>(snd_lookup_minor_data(minor, SNDRV_DEVICE_TYPE_PCM_PLAYBACK));
    if (!pcm) pcm = static_cast<snd_pcm*>(snd_lookup_minor_data(minor, SNDRV_DEVICE_TYPE_PCM_CAPTURE));
    if (!pcm) return nullptr;
    // A file of a disconnected card has other operations and no record.
    auto* pf = f->f_op == &snd_pcm_f_ops[0] || f->f_op == &snd_pcm_f_ops[1] ? static_cast<pcm_file*>(f->private_data)
                                                                              : nullptr;
    if (!pf || !pf->substream || !pf->substream->runtime) {
        // Gives back the card reference from the lookup, as the caller gets nothing to release in
        // this case.
        put_device(&pcm->card->card_device);
        return nullptr;
    }
    // The card reference is still held here; the caller has to drop it when it is done with the
    // substream.
    return pf->substream;
}
