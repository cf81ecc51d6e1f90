// The running side of a PCM substream: the hardware pointer kept up from
// the driver's position, under- and overruns, the period event drivers
// report, the default driver ioctl and the read/write loops.
#include <asm/uaccess.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/fasync.h>
#include <ulvek/jiffies.h>
#include <ulvek/kernel.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/signal.h>
#include <ulvek/string.h>

#include "core.h"

namespace {

// Ends the stream in the XRUN state; both callers then return -EPIPE. With timestamps on, the time
// is stored before the stop, close to the moment the overrun or underrun was noticed.
void xrun(snd_pcm_substream* s) {
    pcm_runtime* r = s->runtime;
    if (r->tstamp_mode == 1) snd_pcm_gettime(r, r->status->tstamp);
    ignore_result(snd_pcm_stop(s, SNDRV_PCM_STATE_XRUN));
}

// Caller holds the stream lock.
int snd_pcm_update_hw_ptr0(snd_pcm_substream* s, bool from_irq) {
    pcm_runtime* r = s->runtime;
    // hw_ptr counts up to boundary, not just to the buffer size. It is rebuilt as hw_base, the
    // start of the current lap through the ring, plus the position the driver reports. The steps
    // below decide how many laps have passed since the last update.
    snd_pcm_uframes_t old = r->status->hw_ptr;
    snd_pcm_uframes_t pos = s->ops->pointer(s);
    unsigned long now = jiffies;
    s32 ts[2] = {0, 0}, audio_ts[2] = {0, 0};
    bool own_clock = r->hw.info & SNDRV_PCM_INFO_HAS_WALL_CLOCK;
    if (r->tstamp_mode == 1) {
        // Read right after the driver's position so that both describe the same moment; the values
        // stay local until the update is accepted.
        snd_pcm_gettime(r, ts);
        if (own_clock && s->ops->wall_clock) ignore_result(s->ops->wall_clock(s, audio_ts));
    }
    if (pos == SNDRV_PCM_POS_XRUN) {
        xrun(s);
        return -EPIPE;
    }
    // A position outside the ring cannot be used, so it is logged at a limited rate and counted as
    // 0.
    if (pos >= r->buffer_size) {
        if (__printk_ratelimit(__func__))
            dev_err(&s->pcm->card->card_device, "BUG: %s, pos = %ld, buffer size = %ld, period size = %ld\n", "",
                    long(pos), long(r->buffer_size), long(r->period_size));
        pos = 0;
    }
    // Rounds down to the alignment: with align_frames 16, position 1003 becomes 992.
    pos -= pos % r->align_frames;
    snd_pcm_uframes_t base = r->hw_base;
    snd_pcm_uframes_t nw = base + pos;
    bool crossed = false;
    // Moves on by one buffer. At boundary the base starts again from 0, and crossed records this
    // so that wrap_frames can keep the total.
    auto lap = [&] {
        base += r->buffer_size;
        if (base >= r->boundary) {
            base = 0;
            crossed = true;
        }
        nw = base + pos;
    };
    // A period event means a further period should be done. With a buffer of 4096, a period of
    // 1024, hw_period_pos 0 and old 100, position 200 falls short of 1024; if over half a buffer's
    // time has passed, the ring has gone round and the new pointer is 4296. Comparing with old
    // alone would count just 100 frames.
    if (from_irq && nw < r->hw_period_pos + r->period_size && now - r->hw_update_jiffies > r->buffer_jiffies / 2)
        lap();
    else if (nw < old)
        lap();
    // Negative once the pointer has wrapped at boundary: with a boundary of 65536, old 65000 and
    // new 200 give -64800, corrected to 736 frames.
    snd_pcm_sframes_t delta = snd_pcm_sframes_t(nw - old);
    if (delta < 0) delta += snd_pcm_sframes_t(r->boundary);
    if (r->no_period_wakeup) {
        // No interrupt marks the laps: count the whole buffers that the
        // time since the last update holds beyond the frames seen.
        unsigned long elapsed_jiffies = now - r->hw_update_jiffies;
        if (elapsed_jiffies >= r->buffer_jiffies / 2) {
            long unexplained = long(elapsed_jiffies) - long(u64(delta) * 1000 / r->rate);
            // With buffer_jiffies 100 the limit is 51, so 230 unexplained jiffies add two laps and
            // stop at 30. The half-buffer margin keeps small timing differences from counting as a
            // lap.
            while (unexplained > long(r->buffer_jiffies / 2) + 1) {
                lap();
                unexplained -= long(r->buffer_jiffies);
            }
        }
    } else if (snd_pcm_uframes_t(delta) >= r->buffer_size + r->period_size) {
        // A jump of a buffer plus a period is not believed. The update is dropped with nothing
        // stored, and 0 tells the caller that the stream was not stopped.
        return 0;
    }
    // Without movement nothing is stored, hw_update_jiffies included, so elapsed time keeps
    // growing from the last real move.
    if (nw == r->status->hw_ptr) return 0;
    if (from_irq) {
        // hw_period_pos moves by whole periods only: with a period of 1024, going from 2048 to a
        // pointer of 4106 gives 2058, cut to 2048, so it lands on 4096.
        snd_pcm_sframes_t d = snd_pcm_sframes_t(nw - r->hw_period_pos);
        if (d < 0) d += snd_pcm_sframes_t(r->boundary);
        d -= d % snd_pcm_sframes_t(r->period_size);
        r->hw_period_pos += snd_pcm_uframes_t(d);
        if (r->hw_period_pos >= r->boundary) r->hw_period_pos -= r->boundary;
    }
    // Has to run before hw_ptr is stored: whole-buffer silencing takes the distance from the old
    // hw_ptr to nw as the frames just played.
    if (s->stream == SNDRV_PCM_STREAM_PLAYBACK && r->silence_size > 0) snd_pcm_playback_silence(s, nw);
    r->hw_base = base;
    r->status->hw_ptr = u32(nw);
    r->hw_update_jiffies = now;
    if (crossed) r->wrap_frames += r->boundary;
    if (r->tstamp_mode == 1) {
        r->status->tstamp[0] = ts[0];
        r->status->tstamp[1] = ts[1];
        if (!own_clock) {
            // The audio time: the frames the device has moved since the start.
            s64 delay = s->stream == SNDRV_PCM_STREAM_PLAYBACK ? -s64(r->hw_delay) : s64(r->hw_delay);
            // wrap_frames plus hw_ptr is the running frame count. A negative delay still
            // subtracts, because the unsigned sum wraps. 72000 frames at 48000 Hz give 1 s and
            // 500000000 ns.
            u64 frames = r->wrap_frames + r->status->hw_ptr + u64(delay);
            u64 ns = frames * 1000000000ULL / r->rate;
            audio_ts[0] = s32(ns / 1000000000ULL);
            audio_ts[1] = s32(ns % 1000000000ULL);
        }
        r->status->audio_tstamp[0] = audio_ts[0];
        r->status->audio_tstamp[1] = audio_ts[1];
    }
    return snd_pcm_update_state(s, r);
}

}  // namespace


namespace {

// A channel's samples in a non-interleaved ring: the ring is one equal
// block per channel.
u8* channel_area(const pcm_runtime* r, unsigned c, snd_pcm_uframes_t ring) {
    // With 65536 bytes, 2 channels and 16-bit samples, frame 10 of channel 1 lies at 32768 + 20 =
    // 32788. Multiplying by sample_bits before dividing keeps widths below 8 bits from rounding to
    // zero.
    return r->dma_area + c * (r->dma_bytes / r->channels) + ring * r->sample_bits / 8;
}

}  // namespace

// Silence ahead of the hardware pointer: up to the threshold of frames
// still to play, or (whole-buffer mode) everything played is silenced
// again. new_pos 0xFFFFFFFF is the initial fill. The stream lock is held.
void snd_pcm_playback_silence(snd_pcm_substream* s, snd_pcm_uframes_t new_pos) {
    pcm_runtime* r = s->runtime;
    snd_pcm_uframes_t frames;
    // A silence_size below boundary selects threshold mode, anything else whole-buffer mode. Both
    // keep their progress between calls in silence_filled and silence_pos.
    if (r->silence_size < r->boundary) {
        if (r->silence_pos != r->control->appl_ptr) {
            // The writer has moved n frames since the last call and replaced that much silence
            // with data: 500 filled frames less 200 written leave 300.
            snd_pcm_sframes_t n = snd_pcm_sframes_t(r->control->appl_ptr) - snd_pcm_sframes_t(r->silence_pos);
            if (n < 0) n += snd_pcm_sframes_t(r->boundary);
            r->silence_filled = snd_pcm_uframes_t(n) < r->silence_filled ? r->silence_filled - snd_pcm_uframes_t(n) : 0;
            r->silence_pos = r->control->appl_ptr;
        }
        if (r->silence_filled >= r->buffer_size) return;
        // Queued data plus silence already laid down. With a threshold of 1024, 300 frames queued
        // and 200 silent, noise is 500 and 524 frames are missing; silence_size caps what one call
        // adds.
        snd_pcm_sframes_t noise = snd_pcm_hw_avail(s) + snd_pcm_sframes_t(r->silence_filled);
        if (noise >= snd_pcm_sframes_t(r->silence_threshold)) return;
        frames = min(snd_pcm_uframes_t(snd_pcm_sframes_t(r->silence_threshold) - noise), r->silence_size);
    } else {
        if (new_pos == 0xFFFFFFFFUL) {
            // The initial fill counts queued data as already done, so just the rest of the buffer,
            // from the end of that data on, is silenced.
            snd_pcm_sframes_t avail = snd_pcm_hw_avail(s);
            r->silence_filled = avail < 0 ? 0 : min(snd_pcm_uframes_t(avail), r->buffer_size);
            r->silence_pos = (r->status->hw_ptr + r->silence_filled) % r->boundary;
        } else {
            snd_pcm_uframes_t old = r->status->hw_ptr;
            snd_pcm_sframes_t played = snd_pcm_sframes_t(new_pos) - snd_pcm_sframes_t(old);
            if (played < 0) played += snd_pcm_sframes_t(r->boundary);
            // Playback went past everything known to be filled, so silencing starts over at the
            // new position with a whole buffer.
            if (snd_pcm_uframes_t(played) > r->silence_filled) {
                r->silence_filled = 0;
                r->silence_pos = new_pos;
            } else {
                // Played frames need silence again: from a full 4096, playing 256 leaves 3840, and
                // the 256 frames from old on are rewritten.
                r->silence_filled -= snd_pcm_uframes_t(played);
                r->silence_pos = old;
            }
        }
        frames = r->buffer_size - r->silence_filled;
    }
    if (!frames || frames > r->buffer_size) return;
    snd_pcm_uframes_t ring = r->silence_pos % r->buffer_size;
    bool interleaved = r->access == SNDRV_PCM_ACCESS_MMAP_INTERLEAVED || r->access == SNDRV_PCM_ACCESS_RW_INTERLEAVED;
    while (frames > 0) {
        // A run never crosses the end of the ring; the remainder goes on at position 0 in the next
        // pass.
        snd_pcm_uframes_t n = min(frames, r->buffer_size - ring);
        if (interleaved) {
            // Channel -1 stands for all channels at once. The fallback takes a count of samples,
            // hence n * channels here and plain n for each channel in the other branch.
            if (s->ops->silence) ignore_result(s->ops->silence(s, -1, ring, n));
            else ignore_result(snd_pcm_format_set_silence(r->format, r->dma_area + frames_to_bytes(r, snd_pcm_sframes_t(ring)),
                                                          unsigned(n * r->channels)));
        } else {
            for (unsigned c = 0; c < r->channels; ++c) {
                if (s->ops->silence) ignore_result(s->ops->silence(s, int(c), ring, n));
                else ignore_result(snd_pcm_format_set_silence(r->format, channel_area(r, c, ring), unsigned(n)));
            }
        }
        r->silence_filled += n;
        frames -= n;
        ring = 0;
    }
}

// Judges the stream by its available frames and wakes sleepers. A finished drain ends through
// snd_pcm_drain_done, an overrun or underrun through xrun; both return -EPIPE, which makes the
// transfer loop stop.
int snd_pcm_update_state(snd_pcm_substream* s, pcm_runtime* r) {
    snd_pcm_uframes_t avail = snd_pcm_avail(s);
    if (avail > r->avail_max) r->avail_max = avail;
    if (r->status->state == SNDRV_PCM_STATE_DRAINING) {
        if (avail >= r->buffer_size) {
            ignore_result(snd_pcm_drain_done(s));
            return -EPIPE;
        }
    } else if (avail >= r->stop_threshold) {
        xrun(s);
        return -EPIPE;
    }
    // A non-zero wake_threshold means a read or write call is in its loop. Its sleeper on tsleep
    // is woken then, and waiters on sleep are left alone until transfer clears the threshold.
    if (r->wake_threshold) {
        if (avail >= r->wake_threshold) wake_up(&r->tsleep);
    } else if (avail >= r->control->avail_min) {
        wake_up(&r->sleep);
    }
    return 0;
}

// Update outside a period event: hw_period_pos stays as it is, and a lap is seen from a backward
// step or, without period wakeups, from elapsed time.
int snd_pcm_update_hw_ptr(snd_pcm_substream* s) { return snd_pcm_update_hw_ptr0(s, false); }

void snd_pcm_period_elapsed(snd_pcm_substream* s) {
    if (!s || !s->runtime) return;
    pcm_runtime* r = s->runtime;
    // The two hooks bracket the event outside the lock and are called even when the stream is not
    // running.
    if (r->period_hook_begin) r->period_hook_begin(s);
    unsigned long flags;
    // snd_pcm_update_hw_ptr0 needs this lock. timer_running is tested after that call, so the
    // pointer moves on whether or not a timer runs.
    snd_pcm_stream_lock_irqsave(s, flags);
    // Only a period the pointer accepted ticks the timer: none for a stream
    // that is not running or that this update overran. The tick runs after
    // the lock, so the timer's clients are never called under the stream's.
    bool tick = snd_pcm_running(s) && snd_pcm_update_hw_ptr0(s, true) == 0 && s->timer_running;
    snd_pcm_stream_unlock_irqrestore(s, flags);
    if (tick) snd_timer_interrupt(s->timer, 1);
    if (r->period_hook_end) r->period_hook_end(s);
    kill_fasync(&r->async_queue, SIGIO, POLL_IN);
}
EXPORT_SYMBOL(snd_pcm_period_elapsed);

// Argument of SNDRV_PCM_IOCTL1_CHANNEL_INFO. The caller fills in channel; the answer is first and
// step in bits, or an offset of -1 when the stream does not offer mmap.
struct pcm_channel_info {
    u32 channel;
    s32 offset;
    u32 first, step;
};

// The card number, then three words of ones.
void snd_pcm_set_sync(snd_pcm_substream* s) {
    pcm_runtime* r = s->runtime;
    u32 id[4] = {u32(s->pcm->card->number), 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};
    memcpy(r->sync_id, id, sizeof id);
}
EXPORT_SYMBOL(snd_pcm_set_sync);

int snd_pcm_lib_ioctl(snd_pcm_substream* s, unsigned cmd, void* arg) {
    pcm_runtime* r = s->runtime;
    switch (cmd) {
    case SNDRV_PCM_IOCTL1_RESET: {
        // The reset step of prepare and reset, which hold the link
        // semaphore; only this stream's pointers change.
        unsigned long flags = snd_pcm_stream_lock_linked(s);
        // A running stream keeps its place in the ring: with a buffer of 4096, hw_ptr 10000
        // becomes 1808. Otherwise the count starts again from 0.
        if (snd_pcm_running(s) && snd_pcm_update_hw_ptr(s) >= 0) {
            r->status->hw_ptr %= u32(r->buffer_size);
        } else {
            r->status->hw_ptr = 0;
            r->wrap_frames = 0;
        }
        snd_pcm_stream_unlock_linked(s, flags);
        return 0;
    }
    case SNDRV_PCM_IOCTL1_INFO: return 0;
    case SNDRV_PCM_IOCTL1_CHANNEL_INFO: {
        auto* info = static_cast<pcm_channel_info*>(arg);
        if (!(r->info & SNDRV_PCM_INFO_MMAP)) {
            info->offset = -1;
            return 0;
        }
        int width = snd_pcm_format_physical_width(r->format);
        if (width < 0) return width;
        info->offset = 0;
        // In 16-bit interleaved stereo, channel 1 starts at bit 16 with a step of 32.
        // Non-interleaved in 65536 bytes, it starts at bit 262144 with a step of 16.
        if (r->access == SNDRV_PCM_ACCESS_MMAP_INTERLEAVED || r->access == SNDRV_PCM_ACCESS_RW_INTERLEAVED) {
            info->first = info->channel * unsigned(width);
            info->step = r->channels * unsigned(width);
        } else {
            info->first = info->channel * unsigned(r->dma_bytes / r->channels) * 8;
            info->step = unsigned(width);
        }
        return 0;
    }
    case SNDRV_PCM_IOCTL1_FIFO_SIZE: {
        auto* p = static_cast<snd_pcm_hw_params*>(arg);
        p->fifo_size = u32(r->hw.fifo_size);
        if (!(r->hw.info & SNDRV_PCM_INFO_FIFO_IN_FRAMES)) {
            // The format mask spans two 32-bit words and its lowest set bit picks the format; an
            // empty mask leaves fifo_size undivided. 16-bit stereo frames take 4 bytes, so 64
            // bytes become 16 frames.
            u64 fm = p->masks[SNDRV_PCM_HW_PARAM_FORMAT].bits[0] |
                     u64(p->masks[SNDRV_PCM_HW_PARAM_FORMAT].bits[1]) << 32;
            int width = fm ? snd_pcm_format_physical_width(__builtin_ctzll(fm)) : -1;
            unsigned frame = width > 0 ? unsigned(width) * p->intervals[SNDRV_PCM_HW_PARAM_CHANNELS - 8].min / 8 : 0;
            if (frame) p->fifo_size /= frame;
        }
        return 0;
    }
    default: return -ENXIO;
    }
}
EXPORT_SYMBOL(snd_pcm_lib_ioctl);

namespace {

// Waits, with the stream lock held on entry and exit, until the wake
// threshold of frames is available or the stream's state changes; a
// paused stream waits for whoever continues it, any other at most two
// periods (10 s at least), so that a stream nobody starts ends in EIO.
int wait_for_avail(snd_pcm_substream* s, snd_pcm_uframes_t* availp, unsigned long* flags) {
    pcm_runtime* r = s->runtime;
    bool playback = s->stream == SNDRV_PCM_STREAM_PLAYBACK;
    // Periods of 480000 frames at 48000 Hz allow 20 s; a result under 10 s is raised to 10.
    // Without period wakeups there is no limit.
    unsigned secs = r->rate ? unsigned(r->period_size * 2 / r->rate) : 10;
    long timeout = r->no_period_wakeup ? MAX_SCHEDULE_TIMEOUT : long(msecs_to_jiffies(max(secs, 10u) * 1000));
    for (;;) {
        if (signal_pending(current)) return -ERESTARTSYS;
        snd_pcm_uframes_t avail = snd_pcm_avail(s);
        if (avail >= r->wake_threshold) {
            *availp = avail;
            return 0;
        }
        // Noted before the lock is released, so a state change during the sleep ends the inner
        // wait and the next round picks its timeout anew.
        int before = r->status->state;
        snd_pcm_stream_unlock_irqrestore(s, *flags);
        long left = before == SNDRV_PCM_STATE_PAUSED ? MAX_SCHEDULE_TIMEOUT : timeout;
        DEFINE_WAIT(w);
        for (;;) {
            // Queued before the condition is tested, so a wake_up arriving between the test and
            // schedule_timeout is not lost.
            prepare_to_wait(&r->tsleep, &w, TASK_INTERRUPTIBLE);
            if (snd_pcm_avail(s) >= r->wake_threshold || r->status->state != before) break;
            if (signal_pending(current) || !left) break;
            left = schedule_timeout(left);
        }
        finish_wait(&r->tsleep, &w);
        snd_pcm_stream_lock_irqsave(s, *flags);
        // The tests above ran without the lock, so the state is judged again with it held. States
        // that can still make frames available go round again.
        switch (r->status->state) {
        case SNDRV_PCM_STATE_SUSPENDED: return -ESTRPIPE;
        case SNDRV_PCM_STATE_XRUN: return -EPIPE;
        // Dropped, or no longer set up, under the waiter.
        case SNDRV_PCM_STATE_OPEN:
        case SNDRV_PCM_STATE_SETUP:
        case SNDRV_PCM_STATE_DISCONNECTED: return -EBADFD;
        // A draining capture stream still holds what is left to read.
        case SNDRV_PCM_STATE_DRAINING:
            if (playback) return -EPIPE;
            *availp = 0;
            // Success with zero frames sends transfer back to the top of its loop, which reads the
            // rest or ends the stream.
            return 0;
        default: break;
        }
        // left at 0 means the timeout ran out, yet frames that came in at the last moment still
        // count.
        if (!left && snd_pcm_avail(s) < r->wake_threshold) {
            pr_debug("PCM %s: I/O timed out\n", playback ? "playback" : "capture");
            return -EIO;
        }
    }
}

// One step of a transfer loop: frames at ring position ring, from or to
// the caller's data at frame offset off. data is a user buffer of
// interleaved frames, or a kernel array of one user buffer per channel.
using transfer_step = int (*)(snd_pcm_substream* s, snd_pcm_uframes_t ring, void* data, snd_pcm_uframes_t off,
                              snd_pcm_uframes_t frames);

// Folds a positive result to 0, so that a step returns 0 or a negative error.
int copy_result(int err) { return err < 0 ? err : 0; }

// Fills the ring through the driver's copy op, or directly in dma_area without one. copy_from_user
// returns the number of bytes it could not copy, so any remainder becomes -EFAULT.
int write_interleaved(snd_pcm_substream* s, snd_pcm_uframes_t ring, void* data, snd_pcm_uframes_t off,
                      snd_pcm_uframes_t frames) {
    pcm_runtime* r = s->runtime;
    u8* buf = static_cast<u8*>(data) + frames_to_bytes(r, snd_pcm_sframes_t(off));
    if (s->ops->copy) return copy_result(s->ops->copy(s, -1, ring, buf, frames));
    u8* hw = r->dma_area + frames_to_bytes(r, snd_pcm_sframes_t(ring));
    return copy_from_user(hw, buf, frames_to_bytes(r, snd_pcm_sframes_t(frames))) ? -EFAULT : 0;
}

// The reverse of write_interleaved. transfer has already cut frames at the ring's end, so one
// linear copy is enough.
int read_interleaved(snd_pcm_substream* s, snd_pcm_uframes_t ring, void* data, snd_pcm_uframes_t off,
                     snd_pcm_uframes_t frames) {
    pcm_runtime* r = s->runtime;
    u8* buf = static_cast<u8*>(data) + frames_to_bytes(r, snd_pcm_sframes_t(off));
    if (s->ops->copy) return copy_result(s->ops->copy(s, -1, ring, buf, frames));
    const u8* hw = r->dma_area + frames_to_bytes(r, snd_pcm_sframes_t(ring));
    return copy_to_user(buf, hw, frames_to_bytes(r, snd_pcm_sframes_t(frames))) ? -EFAULT : 0;
}

int write_channels(snd_pcm_substream* s, snd_pcm_uframes_t ring, void* data, snd_pcm_uframes_t off,
                   snd_pcm_uframes_t frames) {
    pcm_runtime* r = s->runtime;
    auto** bufs = static_cast<u8**>(data);
    // The same offset applies to each channel's buffer: 100 frames of 16-bit samples skip 200
    // bytes.
    size_t skip = off * r->sample_bits / 8, bytes = frames * r->sample_bits / 8;
    // A null channel buffer stands for silence, so a driver with its own copy op must also be able
    // to write silence.
    if (s->ops->copy && !s->ops->silence) return -EINVAL;
    for (unsigned c = 0; c < r->channels; ++c) {
        int err;
        if (s->ops->copy) {
            err = bufs[c] ? s->ops->copy(s, int(c), ring, bufs[c] + skip, frames) : s->ops->silence(s, int(c), ring, frames);
        } else if (!bufs[c]) {
            err = snd_pcm_format_set_silence(r->format, channel_area(r, c, ring), unsigned(frames));
        } else {
            err = copy_from_user(channel_area(r, c, ring), bufs[c] + skip, bytes) ? -EFAULT : 0;
        }
        if (err < 0) return err;
    }
    return 0;
}

int read_channels(snd_pcm_substream* s, snd_pcm_uframes_t ring, void* data, snd_pcm_uframes_t off,
                  snd_pcm_uframes_t frames) {
    pcm_runtime* r = s->runtime;
    auto** bufs = static_cast<u8**>(data);
    size_t skip = off * r->sample_bits / 8, bytes = frames * r->sample_bits / 8;
    for (unsigned c = 0; c < r->channels; ++c) {
        // A null buffer means the caller does not want this channel; its frames are still passed
        // over along with the others.
        if (!bufs[c]) continue;
        int err = s->ops->copy ? s->ops->copy(s, int(c), ring, bufs[c] + skip, frames)
                               : copy_to_user(bufs[c] + skip, channel_area(r, c, ring), bytes) ? -EFAULT : 0;
        if (err < 0) return err;
    }
    return 0;
}

// Repeats four steps until size frames are moved: update the pointer, wait for room or data, copy
// without the lock, advance appl_ptr. Once some frames were moved their count is returned, even if
// an error ended the loop; the error comes back only when none were.
snd_pcm_sframes_t transfer(snd_pcm_substream* s, void* data, snd_pcm_uframes_t size, bool playback,
                           transfer_step step) {
    pcm_runtime* r = s->runtime;
    if (!size) return 0;
    unsigned long flags;
    snd_pcm_stream_lock_irqsave(s, flags);
    int err = 0;
    switch (r->status->state) {
    case SNDRV_PCM_STATE_PREPARED:
    case SNDRV_PCM_STATE_RUNNING:
    case SNDRV_PCM_STATE_PAUSED: break;
    case SNDRV_PCM_STATE_DRAINING:
        if (playback) err = -EBADFD;
        break;
    case SNDRV_PCM_STATE_XRUN: err = -EPIPE; break;
    case SNDRV_PCM_STATE_SUSPENDED: err = -ESTRPIPE; break;
    default: err = -EBADFD; break;
    }
    // A set-up being changed on another thread is about to leave this
    // state; otherwise the ring stays while this copies (hw_params and
    // hw_free refuse meanwhile).
    if (!err && r->buffer_users < 0) err = -EBADFD;
    if (err) {
        snd_pcm_stream_unlock_irqrestore(s, flags);
        return err;
    }
    // Keeps the ring in place while the lock is dropped for copying, so each way out below has to
    // take the count back.
    r->buffer_users++;
    // A read of at least start_threshold frames starts a prepared capture stream itself; a smaller
    // one depends on someone else starting it. Playback is started further down, once data is
    // queued.
    if (!playback && r->status->state == SNDRV_PCM_STATE_PREPARED && size >= r->start_threshold) {
        err = snd_pcm_start(s);
        if (err < 0) {
            r->buffer_users--;
            snd_pcm_stream_unlock_irqrestore(s, flags);
            return err;
        }
    }
    bool nonblock = s->f_flags & O_NONBLOCK;
    // Never 0 inside the loop, which directs wakeups to tsleep. The cap by size avoids waiting for
    // more than is needed: with avail_min 1024 and 100 frames left, 100 are enough.
    r->wake_threshold = min(size, r->control->avail_min ? snd_pcm_uframes_t(r->control->avail_min) : 1UL);
    snd_pcm_uframes_t done = 0;
    while (size > 0) {
        if (snd_pcm_running(s)) {
            err = snd_pcm_update_hw_ptr(s);
            if (err < 0) break;
        }
        snd_pcm_uframes_t avail = snd_pcm_avail(s);
        if (!playback && r->status->state == SNDRV_PCM_STATE_DRAINING && !avail) {
            // The captured rest has been read, so the stream ends in SETUP. err is not negative
            // here, and the caller gets the frames moved so far, or 0.
            ignore_result(snd_pcm_stop(s, SNDRV_PCM_STATE_SETUP));
            break;
        }
        if (!avail) {
            if (nonblock) {
                err = -EAGAIN;
                break;
            }
            r->wake_threshold = min(size, r->control->avail_min ? snd_pcm_uframes_t(r->control->avail_min) : 1UL);
            err = wait_for_avail(s, &avail, &flags);
            if (err < 0) break;
            if (!avail) continue;
        }
        snd_pcm_uframes_t frames = min(size, avail);
        snd_pcm_uframes_t appl = r->control->appl_ptr;
        snd_pcm_uframes_t ofs = appl % r->buffer_size;
        // A step never crosses the ring's end: with a buffer of 4096 and appl 4000, 500 frames go
        // as 96 and then 404.
        frames = min(frames, r->buffer_size - ofs);
        // The copy may fault and sleep: no lock across it.
        snd_pcm_stream_unlock_irqrestore(s, flags);
        err = step(s, ofs, data, done, frames);
        snd_pcm_stream_lock_irqsave(s, flags);
        if (err < 0) break;
        // The stream may have stopped while the lock was free. In XRUN or SUSPENDED the frames
        // just copied are not counted and appl_ptr stays put.
        int st = r->status->state;
        if (st == SNDRV_PCM_STATE_XRUN) {
            err = -EPIPE;
            break;
        }
        if (st == SNDRV_PCM_STATE_SUSPENDED) {
            err = -ESTRPIPE;
            break;
        }
        appl += frames;
        // One subtraction is enough, as a step is at most one buffer long. appl_ptr is stored only
        // after the copy, so frames are not announced before they are written, nor released before
        // they are read.
        if (appl >= r->boundary) appl -= r->boundary;
        r->control->appl_ptr = u32(appl);
        // Called after appl_ptr is stored, so the driver can see the new value.
        if (s->ops->ack) ignore_result(s->ops->ack(s));
        done += frames;
        size -= frames;
        // Playback starts once start_threshold frames are queued; a shorter write leaves the
        // stream PREPARED for a later write or an explicit start.
        if (playback && st == SNDRV_PCM_STATE_PREPARED &&
            snd_pcm_uframes_t(snd_pcm_hw_avail(s)) >= r->start_threshold) {
            err = snd_pcm_start(s);
            if (err < 0) break;
        }
    }
    // Cleared before the state update below, which then wakes waiters on sleep again instead of
    // tsleep.
    r->wake_threshold = 0;
    if (done > 0 && err >= 0) err = snd_pcm_update_state(s, r);
    r->buffer_users--;
    snd_pcm_stream_unlock_irqrestore(s, flags);
    return done > 0 ? snd_pcm_sframes_t(done) : err;
}

// The checks every entry makes before its loop; interleaved transfers
// accept any access for a single channel, whose layouts are all the same.
int transfer_check(snd_pcm_substream* s, bool interleaved, bool mono_any) {
    if (!s || !s->runtime) return -ENXIO;
    pcm_runtime* r = s->runtime;
    // Without a copy op the steps work on dma_area directly, so one of the two has to exist.
    if (!s->ops->copy && !r->dma_area) return -EINVAL;
    if (r->status->state == SNDRV_PCM_STATE_OPEN) return -EBADFD;
    int want = interleaved ? SNDRV_PCM_ACCESS_RW_INTERLEAVED : SNDRV_PCM_ACCESS_RW_NONINTERLEAVED;
    if (r->access != want && !(mono_any && r->channels <= 1)) return -EINVAL;
    return 0;
}

}  // namespace

// const is cast away because transfer_step serves both directions with a single data pointer.
snd_pcm_sframes_t snd_pcm_lib_write(snd_pcm_substream* s, const void* buf, snd_pcm_uframes_t frames) {
    int err = transfer_check(s, true, true);
    return err < 0 ? err : transfer(s, const_cast<void*>(buf), frames, true, write_interleaved);
}
EXPORT_SYMBOL(snd_pcm_lib_write);

snd_pcm_sframes_t snd_pcm_lib_read(snd_pcm_substream* s, void* buf, snd_pcm_uframes_t frames) {
    int err = transfer_check(s, true, false);
    return err < 0 ? err : transfer(s, buf, frames, false, read_interleaved);
}
EXPORT_SYMBOL(snd_pcm_lib_read);

// bufs needs an entry for each channel of the stream; a null entry plays silence on that channel.
snd_pcm_sframes_t snd_pcm_lib_writev(snd_pcm_substream* s, void** bufs, snd_pcm_uframes_t frames) {
    int err = transfer_check(s, false, false);
    return err < 0 ? err : transfer(s, bufs, frames, true, write_channels);
}
EXPORT_SYMBOL(snd_pcm_lib_writev);

// bufs needs an entry for each channel here too; a null entry discards that channel's samples.
snd_pcm_sframes_t snd_pcm_lib_readv(snd_pcm_substream* s, void** bufs, snd_pcm_uframes_t frames) {
    int err = transfer_check(s, false, false);
    return err < 0 ? err : transfer(s, bufs, frames, false, read_channels);
}
EXPORT_SYMBOL(snd_pcm_lib_readv);
