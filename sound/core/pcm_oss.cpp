// The OSS digital-audio devices (dsp, audio) of each card's first PCM
// device: the OSS stream description turned into the PCM device's
// parameters before the first transfer, fragments passed whole or through
// a one-fragment bounce buffer, draining, triggers and the OSS requests.
#include <asm/uaccess.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/fcntl.h>
#include <ulvek/gfp.h>
#include <ulvek/init.h>
#include <ulvek/jiffies.h>
#include <ulvek/kernel.h>
#include <ulvek/log2.h>
#include <ulvek/mm.h>
#include <ulvek/module.h>
#include <ulvek/moduleparam.h>
#include <ulvek/poll.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/signal.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/vmalloc.h>

#include "core.h"
#include "pcm_oss.h"

namespace {

// A busy device fails an open without O_NONBLOCK at once, unless cleared.
constinit bool nonblock_open = true;
// The 0644 mode leaves the parameter writable while the module runs, so snd_pcm_oss_open fetches
// it once per open with read_once; a later change affects new opens and leaves those already
// waiting as they are.
module_param_prefixed(snd_pcm_oss, nonblock_open, nonblock_open, bool, 0644);

// Bits 8 to 15 of a request hold its group letter, which snd_pcm_oss_ioctl tests before its
// switch. The IOC_ values carry 0x50, 'P'. The last two carry 0x4d, 'M', the letter of the mixer
// requests, and so need a test of their own ahead of the mixer branch.
enum : unsigned {
    IOC_RESET = 0x20005000, IOC_SYNC = 0x20005001, IOC_SPEED = 0xc0045002, IOC_READ_RATE = 0x40045002,
    IOC_STEREO = 0xc0045003, IOC_GETBLKSIZE = 0xc0045004, IOC_SETFMT = 0xc0045005, IOC_READ_BITS = 0x40045005,
    IOC_CHANNELS = 0xc0045006, IOC_READ_CHANNELS = 0x40045006, IOC_WRITE_FILTER = 0xc0045007,
    IOC_READ_FILTER = 0x40045007, IOC_POST = 0x20005008, IOC_SUBDIVIDE = 0xc0045009, IOC_SETFRAGMENT = 0xc004500a,
    IOC_GETFMTS = 0x4004500b, IOC_GETOSPACE = 0x4010500c, IOC_GETISPACE = 0x4010500d, IOC_NONBLOCK = 0x2000500e,
    IOC_GETCAPS = 0x4004500f, IOC_GETTRIGGER = 0x40045010, IOC_SETTRIGGER = 0x80045010, IOC_GETIPTR = 0x400c5011,
    IOC_GETOPTR = 0x400c5012, IOC_SETSYNCRO = 0x20005015, IOC_SETDUPLEX = 0x20005016, IOC_GETODELAY = 0x40045017,
    IOC_PROFILE = 0x80045017, OSS_GETVERSION = 0x40044d76, OSS_EMULVER = 0x40044df9,
};
enum : unsigned {
    PCM_HW_PARAMS = 0xC25C4111, PCM_SW_PARAMS = 0xC0684113, PCM_DELAY = 0x40044121, PCM_PREPARE = 0x20004140,
    PCM_START = 0x20004142, PCM_DROP = 0x20004143, PCM_DRAIN = 0x20004144, PCM_FORWARD = 0x80044149,
};
enum : int { AFMT_MU_LAW = 0x1, AFMT_U8 = 0x8 };

// OSS format bit and the native format.
constexpr struct {
    // Each OSS value is a single bit and each native value a format number, and neither repeats in
    // the table, so the two lookups below undo each other for the formats listed.
    int oss, native;
} format_map[] = {
    {0x1, 20},    {0x2, 21},    {0x4, 22},     {0x8, 1},       {0x10, 2},      {0x20, 3},
    {0x40, 0},    {0x80, 4},    {0x100, 5},    {0x200, 23},    {0x1000, 10},   {0x2000, 11},
    {0x4000, 14}, {0x8000, 6},  {0x10000, 7},  {0x20000, 18},  {0x40000, 32},
};
// An OSS value without an entry becomes unsigned 8-bit, so the caller gets a usable format number
// and has no error to test.
int snd_pcm_oss_format_from(int oss) {
    for (auto& m : format_map)
        if (m.oss == oss) return m.native;
    return SNDRV_PCM_FORMAT_U8;
}
// The negative result marks a native format that no OSS program could name. Callers test for it
// before they offer such a format or fall back to it.
int oss_of(int native) {
    for (auto& m : format_map)
        if (m.native == native) return m.oss;
    return -EINVAL;
}

struct oss_pcm_file {
    // Index 0 is playback and index 1 capture, the same order as pcm->streams. An entry is null
    // when the file has no such direction, but a successful open leaves at least one set, which is
    // why the ioctl code can use one as the fallback for the other.
    snd_pcm_substream* sub[2];
};

bool playback(const snd_pcm_substream* s) { return s->stream == SNDRV_PCM_STREAM_PLAYBACK; }
int state(const snd_pcm_substream* s) { return s->runtime->status->state; }

// ---- parameter records ----

snd_interval* iv(snd_pcm_hw_params* p, int var) { return &p->intervals[var - SNDRV_PCM_HW_PARAM_FIRST_INTERVAL]; }
// Starts a record that allows everything: full masks, intervals from 0 to the largest unsigned
// value, and every parameter requested. Refining it then leaves what the device can do.
void any(snd_pcm_hw_params* p) {
    memset(p, 0, sizeof *p);
    for (auto& m : p->masks) memset(m.bits, 0xff, sizeof m.bits);
    for (auto& i : p->intervals) i = {0, ~0u, 0, 0, 0, 0};
    p->rmask = ~0u;
    p->info = ~0u;
}
// Leaves one choice in a mask parameter. Bit 32, for example, lands in word 1 as bit 0, which is
// where the last format of the table lies. Unlike iv, it indexes by var directly, so var must be
// one of the mask parameters.
void set_mask(snd_pcm_hw_params* p, int var, unsigned bit) {
    memset(p->masks[var].bits, 0, sizeof p->masks[var].bits);
    p->masks[var].bits[bit / 32] = 1u << (bit % 32);
}
// All parameters are requested anew on each call, because the callers edit masks and intervals by
// hand and a change to one can narrow any other.
int refine(snd_pcm_substream* s, snd_pcm_hw_params* p) {
    p->rmask = ~0u;
    return snd_pcm_hw_refine(s, p);
}
// Largest whole number inside the interval: an open end is excluded, so a range up to but without
// 100 gives 99. bottom does the same at the lower end.
unsigned top(const snd_interval* i) { return i->openmax ? i->max - 1 : i->max; }
unsigned bottom(const snd_interval* i) { return i->openmin ? i->min + 1 : i->min; }
// Narrows var to the single whole value v and lets the device judge it. p stays narrowed even when
// the refinement fails, so a caller that wants to try another value must restore a copy first.
int fix(snd_pcm_substream* s, snd_pcm_hw_params* p, int var, unsigned v) {
    *iv(p, var) = {v, v, 0, 0, 1, 0};
    return refine(s, p);
}

// The value of var nearest to target (a tie goes up), fixed in p.
int snd_pcm_hw_param_near(snd_pcm_substream* s, snd_pcm_hw_params* p, int var, unsigned target) {
    // Keeps the target within the positive signed range before it becomes an interval bound.
    if (target > 0x7fffffff) target = 0x7fffffff;
    // One allocation holds both trial records, so freeing up frees down as well. The picks have to
    // be read from them before that.
    auto* up = static_cast<snd_pcm_hw_params*>(kmalloc(2 * sizeof(snd_pcm_hw_params), GFP_KERNEL));
    if (!up) return -ENOMEM;
    snd_pcm_hw_params* down = up + 1;
    *up = *p;
    *down = *p;
    snd_interval* ui = iv(up, var);
    // The upper trial keeps only values from target on. If the range already starts at or above
    // target, it is left whole and its lowest value is the nearest one.
    if (ui->min < target) *ui = {target, ui->max, 0, ui->openmax, ui->integer, 0};
    int err = refine(s, up);
    snd_interval* di = iv(down, var);
    // The lower trial covers the values strictly below target. It is pointless when target is 0 or
    // the range has nothing below it, and the error then stands for "no candidate on this side".
    int below = target > 0 && di->min < target ? 0 : -EINVAL;
    if (!below) {
        *di = {di->min, target, di->openmin, 1, di->integer, 0};
        below = refine(s, down);
    }
    bool below_ok = below >= 0;
    unsigned pick;
    // With nothing at or above target, the largest value below it wins. If the lower side failed
    // too, its error is what the caller gets.
    if (err < 0) {
        if (!below_ok) {
            kfree(up);
            return below;
        }
        pick = top(iv(down, var));
    } else if (bottom(iv(up, var)) == target || !below_ok) {
        pick = bottom(iv(up, var));
    } else {
        unsigned hi = bottom(iv(up, var)), lo = top(iv(down, var));
        // With 8000 and 44100 as the neighbours of 11025, the distances are 3025 and 33075, so
        // 8000 is picked. The strict comparison is what sends equal distances upwards.
        pick = target - lo < hi - target ? lo : hi;
    }
    kfree(up);
    return fix(s, p, var, pick);
}

int kioctl(snd_pcm_substream* s, unsigned cmd, void* arg = nullptr) { return snd_pcm_kernel_ioctl(s, cmd, arg); }

// ---- the parameter computation ----

// The caller holds params_lock.
int change_params_locked(snd_pcm_substream* s) {
    // Works in four steps: narrow access, rate, channels and format; derive fragment size and
    // count in bytes; install them in the device; then record the outcome in s->oss. The request
    // in s->oss is overwritten only near the end, so a failure before that leaves it in place with
    // params_pending still set, and the next use computes again.
    pcm_runtime* r = s->runtime;
    oss_runtime* o = &s->oss;
    auto* d = static_cast<snd_pcm_hw_params*>(kmalloc(2 * sizeof(snd_pcm_hw_params), GFP_KERNEL));
    snd_pcm_sw_params sw = {};
    int err = d ? 0 : -ENOMEM;
    snd_pcm_hw_params* copy = d + 1;
    unsigned frame_bytes = 0, bytes, period, periods;
    // The stream as the program sees it: its own values, or in direct
    // mode (no conversion) the device's.
    int oss_rate = o->rate, oss_format = o->format;
    unsigned oss_channels = o->channels;
    // A program that mapped the ring sees it whole, as the device has it.
    bool mapped = atomic_read(&s->mapping_count) != 0;
    // A mapped stream is treated as direct even if its set-up does not say so, since the program
    // touches the device's own samples.
    bool direct = mapped || s->oss_setup.direct;
    if (err) goto out;
    any(d);
    iv(d, SNDRV_PCM_HW_PARAM_PERIODS)->integer = 1;
    // At least two fragments, and a whole number of them: one side fills a fragment while the
    // device works on another.
    iv(d, SNDRV_PCM_HW_PARAM_PERIODS)->min = 2;
    if (mapped) {
        set_mask(d, SNDRV_PCM_HW_PARAM_ACCESS, SNDRV_PCM_ACCESS_MMAP_INTERLEAVED);
    } else {
        set_mask(d, SNDRV_PCM_HW_PARAM_ACCESS, SNDRV_PCM_ACCESS_RW_INTERLEAVED);
        // Outside direct mode the device may also take separate channel buffers. flush_playback
        // therefore has a branch for each of the two transfer accesses.
        if (!direct) d->masks[SNDRV_PCM_HW_PARAM_ACCESS].bits[0] |= 1u << SNDRV_PCM_ACCESS_RW_NONINTERLEAVED;
    }
    if ((err = refine(s, d)) < 0) goto out;
    // The rate itself or its first multiple the device has, else the
    // nearest one.
    {
        *copy = *d;
        snd_interval* ri = iv(copy, SNDRV_PCM_HW_PARAM_RATE);
        bool found = false;
        // Tries the rate, then twice, three times and so on. For 11025 on a device that runs from
        // 44100 to 48000, the candidates 11025, 22050 and 33075 are skipped as too low and 44100
        // is tried. The step cannot be zero, as the rate starts at 8000 and IOC_SPEED keeps it at
        // 1000 or more.
        for (unsigned cand = unsigned(o->rate); cand && cand <= top(ri) && !found; cand += unsigned(o->rate)) {
            if (cand < bottom(ri)) continue;
            *d = *copy;
            // Each try starts from the untouched copy, because fix narrows d even for a rate that
            // is refused. The minimum is compared as well, so a refinement that settles on another
            // rate does not count as a hit.
            found = fix(s, d, SNDRV_PCM_HW_PARAM_RATE, cand) >= 0 && iv(d, SNDRV_PCM_HW_PARAM_RATE)->min == cand;
            // Stops before the next addition would pass the signed maximum, so cand cannot wrap
            // round to a small value and repeat the search.
            if (cand > 0x7fffffff - unsigned(o->rate)) break;
        }
        if (!found) {
            *d = *copy;
            if ((err = snd_pcm_hw_param_near(s, d, SNDRV_PCM_HW_PARAM_RATE, unsigned(o->rate))) < 0) goto out;
        }
    }
    if ((err = snd_pcm_hw_param_near(s, d, SNDRV_PCM_HW_PARAM_CHANNELS, o->channels)) < 0) goto out;
    {
        int f = snd_pcm_oss_format_from(o->format);
        // Formats are numbered up to 63 across two 32-bit words. They are joined here so that one
        // shift tests any of them, including number 32.
        u64 mask = d->masks[SNDRV_PCM_HW_PARAM_FORMAT].bits[0] | u64(d->masks[SNDRV_PCM_HW_PARAM_FORMAT].bits[1]) << 32;
        if (!(mask & (1ULL << f))) {
            // The device lacks the wanted format, so the lowest-numbered one that it has and that
            // OSS can name is taken. With none, the stream cannot be described to the program and
            // the set-up fails.
            f = -1;
            for (int k = 0; k < 64 && f < 0; ++k)
                if ((mask & (1ULL << k)) && oss_of(k) >= 0) f = k;
            if (f < 0) {
                err = -EINVAL;
                goto out;
            }
        }
        set_mask(d, SNDRV_PCM_HW_PARAM_FORMAT, unsigned(f));
        if ((err = refine(s, d)) < 0) goto out;
        // In direct mode the program must learn what the device really uses, so these three values
        // replace its request and are what the later questions are answered with.
        if (direct) {
            oss_rate = int(bottom(iv(d, SNDRV_PCM_HW_PARAM_RATE)));
            oss_channels = bottom(iv(d, SNDRV_PCM_HW_PARAM_CHANNELS));
            oss_format = oss_of(f);
        }
        frame_bytes = unsigned(snd_pcm_format_physical_width(snd_pcm_oss_format_from(oss_format))) * oss_channels / 8;
        // The period is divided by this size further down, so zero has to be refused. A 4-bit
        // format with one channel gives it: 4 * 1 / 8 is 0. A 16-bit stereo frame gives 4.
        if (!frame_bytes) {
            err = -EINVAL;
            goto out;
        }
    }
    // Fragments: a power of two no larger than the OSS byte rate.
    {
        unsigned buffer = rounddown_pow_of_two(top(iv(d, SNDRV_PCM_HW_PARAM_BUFFER_SIZE)) * frame_bytes);
        // A program sees no more of the ring than it mapped, so the fragments have to fit in that
        // length. mmap_bytes is recorded by snd_pcm_oss_mmap.
        if (mapped && buffer > o->mmap_bytes) buffer = o->mmap_bytes;
        unsigned p;
        // The fragment size comes from the first source that has one: the administrator's set-up,
        // then the program's own SETFRAGMENT wish, then a default derived from the buffer and the
        // byte rate.
        if (s->oss_setup.period_size > 16) {
            p = s->oss_setup.period_size;
        } else if (o->frag_shift) {
            // The wish is 16 bits wide: a shift past the word means "as large as it gets".
            p = o->frag_shift < 31 ? min(1u << o->frag_shift, buffer / 2) : buffer / 2;
        } else {
            unsigned rate_bytes = unsigned(oss_rate) * frame_bytes;
            // Starts at half the buffer and halves until a fragment lasts no more than a second.
            // At 8000 bytes a second with a 65536-byte buffer, 32768 goes to 16384, 8192 and then
            // 4096, where it stops.
            p = buffer / 2;
            while (p > rate_bytes) p /= 2;
            if (!o->subdivision) {
                // Large defaults are cut further, but not below 4096 bytes. From 32768 the divisor
                // is 8, as 8192 exceeds 4096, and the result is 4096. From 4096 the divisor is 4,
                // and since 1024 would be too small the size stays. A subdivision chosen by the
                // program replaces this rule.
                unsigned div = p / 4 > 4096 ? 8 : 4;
                if (p / div >= 4096) p /= div;
            } else {
                p /= o->subdivision;
            }
            if (p < 16) p = 16;
        }
        // The device's limits are rounded inwards, the lower one up and the upper one down, so
        // that clamping to them keeps a power of two. If the two cross, the upper limit wins, as
        // min is applied last.
        unsigned pmin = roundup_pow_of_two(bottom(iv(d, SNDRV_PCM_HW_PARAM_PERIOD_SIZE)) * frame_bytes);
        unsigned pmax = rounddown_pow_of_two(top(iv(d, SNDRV_PCM_HW_PARAM_PERIOD_SIZE)) * frame_bytes);
        p = min(max(p, pmin), pmax);
        // The count starts as what fills the buffer. The set-up may replace it, the device and the
        // program's max_frags may lower it, and the floor of two is applied last, so it holds
        // against every earlier limit.
        unsigned n = buffer / p;
        if (s->oss_setup.periods > 1) n = s->oss_setup.periods;
        n = min(n, top(iv(d, SNDRV_PCM_HW_PARAM_PERIODS)));
        if (o->max_frags) n = min(n, o->max_frags);
        n = max(max(n, bottom(iv(d, SNDRV_PCM_HW_PARAM_PERIODS))), 2u);
        while (p * n > buffer) p /= 2;
        // The halving above makes the count fit by shrinking the fragments: four fragments of 8192
        // in a 16384-byte buffer become 4096 each. A size that falls under 16 bytes is refused.
        if (p < 16) {
            err = -EINVAL;
            goto out;
        }
        period = p;
        periods = n;
    }
    // Sizes were reckoned in bytes up to here, while the device counts frames. The period is fixed
    // before the count, so where both cannot be met it is the count that gives way.
    if ((err = snd_pcm_hw_param_near(s, d, SNDRV_PCM_HW_PARAM_PERIOD_SIZE, period / frame_bytes)) < 0) goto out;
    if ((err = snd_pcm_hw_param_near(s, d, SNDRV_PCM_HW_PARAM_PERIODS, periods)) < 0) goto out;
    // A running stream has to stop before its parameters are replaced. The result does not matter:
    // a stream that had nothing to stop goes on to the next request just the same.
    ignore_result(kioctl(s, PCM_DROP));
    if ((err = kioctl(s, PCM_HW_PARAMS, d)) < 0) goto out;
    // A triggered stream starts with the first frame. Otherwise the threshold is the boundary,
    // more than the buffer can hold, so only an explicit start moves it.
    sw.start_threshold = o->triggered ? 1 : u32(r->boundary);
    // Transferred playback stops once the whole buffer is free, that is, on an underrun. Capture
    // and mapped streams get the boundary and run on; capture_position_fixup and the pointer
    // updates for mapped rings deal with what was missed.
    sw.stop_threshold = playback(s) && !mapped ? u32(r->buffer_size) : u32(r->boundary);
    sw.period_step = 1;
    sw.avail_min = playback(s) ? 1 : u32(r->period_size);
    if (!mapped && !s->oss_setup.no_silence)
        sw.silence_threshold = sw.silence_size = u32(min(r->period_size + 16, r->buffer_size));
    if ((err = kioctl(s, PCM_SW_PARAMS, &sw)) < 0) goto out;
    // The figures are read back from the runtime and not taken from period and periods above,
    // since the nearest values the device accepted may differ from the wish.
    o->periods = r->periods;
    o->period_bytes = unsigned(frames_to_bytes(r, snd_pcm_sframes_t(r->period_size)));
    o->buffer_bytes = o->period_bytes * o->periods;
    bytes = o->period_bytes;
    // The old bounce buffer goes first, as its size follows the period. If the new allocation
    // fails, the pointer is null but params_pending is still set, so snd_pcm_oss_make_ready comes
    // back here before any transfer uses it.
    vfree(o->bounce);
    o->bounce = static_cast<u8*>(vmalloc(bytes));
    if (!o->bounce) {
        err = -ENOMEM;
        goto out;
    }
    o->rate = oss_rate;
    o->format = oss_format;
    o->channels = oss_channels;
    o->params_pending = false;
    o->prepare_pending = true;
    o->bounce_used = 0;
    o->period_frames = r->period_size;
    // The count is in samples, not bytes: 65536 bytes of 16-bit samples are 32768. Without this,
    // the ring would still hold whatever was in it before the program's first data.
    if (r->dma_area) ignore_result(snd_pcm_format_set_silence(r->format, r->dma_area, unsigned(r->dma_bytes * 8 / r->sample_bits)));
out:
    kfree(d);
    return err;
}

// Takes params_lock itself, so it must not be called with the lock held. snd_pcm_oss_mmap, which
// must not wait for the lock, uses change_params_locked directly.
int snd_pcm_oss_change_params(snd_pcm_substream* s) {
    oss_runtime* o = &s->oss;
    if (mutex_lock_interruptible(&o->params_lock)) return -EINTR;
    int err = change_params_locked(s);
    mutex_unlock(&o->params_lock);
    return err;
}

// Brings a stream to the point where data can move. The order matters: a new computation sets
// prepare_pending, so it has to come before the test for it. Call it without params_lock, which
// the computation takes. When neither flag is set it costs nothing, so transfers and most requests
// call it first.
int snd_pcm_oss_make_ready(snd_pcm_substream* s) {
    oss_runtime* o = &s->oss;
    if (o->params_pending) {
        int err = snd_pcm_oss_change_params(s);
        if (err < 0) return err;
    }
    if (o->prepare_pending) {
        int err = kioctl(s, PCM_PREPARE);
        if (err < 0) return err;
        o->prepare_pending = false;
        // The device counts from zero again after a prepare, so the marks kept here must do the
        // same. Bytes still in the bounce buffer belong to the stopped stream and are dropped.
        o->prev_period_pos = 0;
        o->period_pos = 0;
        o->bounce_used = 0;
    }
    return 0;
}

// Settles both directions before choosing one, so the values an ioctl reports are computed ones
// and not the raw request. Playback is preferred when the file has both.
int snd_pcm_oss_get_active_substream(oss_pcm_file* of, snd_pcm_substream** out) {
    for (snd_pcm_substream* s : of->sub)
        if (s && s->oss.params_pending) {
            int err = snd_pcm_oss_change_params(s);
            if (err < 0) return err;
        }
    *out = of->sub[0] ? of->sub[0] : of->sub[1];
    return *out ? 0 : -EIO;
}

// ---- transfers ----

// A capture stream never stops on an overrun: when more than its buffer
// waits, the oldest whole periods were overwritten and are skipped. The
// delay left is given back.
int capture_position_fixup(snd_pcm_substream* s, s32* delay) {
    pcm_runtime* r = s->runtime;
    // Loops because the device keeps recording while frames are skipped, so the delay has to be
    // asked for again after each skip.
    for (;;) {
        int err = kioctl(s, PCM_DELAY, delay);
        if (err < 0) return err;
        if (*delay <= s32(r->buffer_size)) return 0;
        // Rounds the excess up to whole periods. With a 4096-frame buffer, periods of 1024 and a
        // delay of 5000, the excess of 904 becomes a skip of 1024, which leaves 3976 frames, all
        // within the buffer.
        u32 skip = u32((snd_pcm_uframes_t(*delay) - r->buffer_size + r->period_size - 1) / r->period_size *
                       r->period_size);
        err = kioctl(s, PCM_FORWARD, &skip);
        if (err < 0) return err;
        if (!skip) return 0;  // nothing more to skip (a driver delay past the buffer)
    }
}

// Bytes to or from the device: a kernel buffer (the bounce buffer) or the caller's.
ssize_t device_xfer(snd_pcm_substream* s, u8* buf, size_t bytes, bool kernel) {
    pcm_runtime* r = s->runtime;
    // The result may cover fewer frames than asked for. It is given in bytes again, and the
    // callers advance by it. The function assumes that the stream went through
    // snd_pcm_oss_make_ready.
    snd_pcm_uframes_t frames = bytes * 8 / r->frame_bits;
    for (;;) {
        // Recovers a stopped stream before the transfer. A suspended stream and an underrun of
        // playback are prepared afresh. A capture overrun goes through a drain instead, and if
        // that leaves the set-up state, the next test prepares it.
        if (state(s) == SNDRV_PCM_STATE_XRUN || state(s) == SNDRV_PCM_STATE_SUSPENDED) {
            if (playback(s) || state(s) == SNDRV_PCM_STATE_SUSPENDED) {
                int err = kioctl(s, PCM_PREPARE);
                if (err < 0) return err;
            } else {
                int err = kioctl(s, PCM_DRAIN);
                if (err < 0) return err;
            }
        }
        if (!playback(s) && state(s) == SNDRV_PCM_STATE_SETUP) {
            int err = kioctl(s, PCM_PREPARE);
            if (err < 0) return err;
        }
        if (!playback(s)) {
            s32 delay;
            int err = capture_position_fixup(s, &delay);
            if (err < 0) return err;
        }
        // The library call copies through the user-access routines, which refuse kernel addresses
        // unless the limit is widened. It is put back right after the call, before any return, so
        // the caller's limit is never left open.
        mm_segment_t fs = get_fs();
        if (kernel) set_fs(KERNEL_DS);
        snd_pcm_sframes_t n = playback(s) ? snd_pcm_lib_write(s, buf, frames) : snd_pcm_lib_read(s, buf, frames);
        set_fs(fs);
        if (n == -EPIPE || n == -ESTRPIPE) {
            // The stream is prepared but was not started, so no room will appear by itself and
            // another pass would spin. The caller is told to try again later.
            if (playback(s) && state(s) == SNDRV_PCM_STATE_PREPARED) return -EAGAIN;
            // A capture stream that has run dry while draining is dropped, so that the next pass
            // finds the set-up state and prepares it for new data.
            if (!playback(s) && state(s) == SNDRV_PCM_STATE_DRAINING) {
                int err = kioctl(s, PCM_DROP);
                if (err < 0) return err;
            }
            continue;
        }
        return n < 0 ? n : ssize_t(frames_to_bytes(r, n));
    }
}

ssize_t snd_pcm_oss_write(file* f, const char* ubuf, size_t count, loff_t*) {
    auto* of = static_cast<oss_pcm_file*>(f->private_data);
    snd_pcm_substream* s = of->sub[0];
    if (!s) return -ENXIO;
    // The file's flag can change between calls, through fcntl or IOC_NONBLOCK, so it is copied to
    // the substream on each write.
    if (f->f_flags & O_NONBLOCK) s->f_flags |= O_NONBLOCK;
    else s->f_flags &= ~unsigned(O_NONBLOCK);
    if (atomic_read(&s->mapping_count)) return -ENXIO;
    int err = snd_pcm_oss_make_ready(s);
    if (err < 0) return err;
    oss_runtime* o = &s->oss;
    auto* buf = reinterpret_cast<const u8*>(ubuf);
    ssize_t done = 0, res = 0;
    // Held across the whole transfer, so that no other thread can recompute the parameters and
    // free the bounce buffer while it is in use. snd_pcm_oss_make_ready takes the same lock and
    // therefore comes before it.
    mutex_guard g(&o->params_lock);
    while (count > 0) {
        // Less than a fragment goes through the bounce buffer, and once that holds anything, later
        // bytes must follow through it to stay in order. With 4096-byte fragments and writes of
        // 1000, four writes only fill it. The fifth adds 96 bytes, sends the fragment and stores
        // its other 904.
        if (count < o->period_bytes || o->bounce_used) {
            // If an earlier call left the buffer full but only partly sent, this is 0 and the pass
            // just sends the rest.
            size_t n = min(count, size_t(o->period_bytes - o->bounce_used));
            if (copy_from_user(o->bounce + o->bounce_used, buf, n)) {
                res = -EFAULT;
                break;
            }
            o->bounce_used += unsigned(n);
            buf += n;
            count -= n;
            // Bytes count as written once they are in the bounce buffer. If the device then
            // refuses them, they stay there for a later call, and the program must not send them
            // again.
            done += ssize_t(n);
            if (s->oss_setup.partial_frag || o->bounce_used == o->period_bytes) {
                // period_pos is how much of the buffer the device has taken already, so only the
                // part after it is sent. With partial-frag set, each piece goes out at once
                // without waiting for a full fragment.
                res = device_xfer(s, o->bounce + o->period_pos, o->bounce_used - o->period_pos, true);
                if (res <= 0) break;
                o->total_bytes += unsigned(res);
                // The modulo turns a position at the end of the fragment into 0, which the next
                // test reads as "all sent".
                o->period_pos = (o->period_pos + unsigned(res)) % o->period_bytes;
                if (!o->period_pos || o->period_pos == o->bounce_used) {
                    o->bounce_used = o->period_pos = 0;
                } else if (s->f_flags & O_NONBLOCK) {
                    res = -EAGAIN;
                    break;
                }
            }
        } else {
            res = device_xfer(s, const_cast<u8*>(buf), o->period_bytes, false);
            if (res <= 0) break;
            o->total_bytes += unsigned(res);
            buf += res;
            count -= size_t(res);
            done += res;
            if ((s->f_flags & O_NONBLOCK) && unsigned(res) < o->period_bytes) break;
        }
    }
    // Progress wins over an error: the caller learns of the bytes accepted, and the error shows up
    // on a later call if it persists.
    return done > 0 ? done : res;
}

ssize_t snd_pcm_oss_read(file* f, char* ubuf, size_t count, loff_t*) {
    auto* of = static_cast<oss_pcm_file*>(f->private_data);
    snd_pcm_substream* s = of->sub[1];
    if (!s) return -ENXIO;
    if (f->f_flags & O_NONBLOCK) s->f_flags |= O_NONBLOCK;
    else s->f_flags &= ~unsigned(O_NONBLOCK);
    if (atomic_read(&s->mapping_count)) return -ENXIO;
    int err = snd_pcm_oss_make_ready(s);
    if (err < 0) return err;
    oss_runtime* o = &s->oss;
    auto* buf = reinterpret_cast<u8*>(ubuf);
    ssize_t done = 0, res = 0;
    mutex_guard g(&o->params_lock);
    while (count > 0) {
        // Here bounce_used counts the bytes not yet handed to the program, and period_pos marks
        // the end of the recorded data, so their difference is where the next copy starts. A read
        // of 100 from a 4096-byte fragment leaves 3996, and the next begins at 4096 - 3996 = 100.
        if (count < o->period_bytes || o->bounce_used) {
            if (!o->bounce_used) {
                // Even a short read fetches a whole fragment. What the program did not ask for
                // waits in the buffer for later reads.
                res = device_xfer(s, o->bounce, o->period_bytes, true);
                if (res <= 0) break;
                o->period_pos = o->bounce_used = unsigned(res);
                o->total_bytes += unsigned(res);
            }
            size_t n = min(count, size_t(o->bounce_used));
            if (copy_to_user(buf, o->bounce + (o->period_pos - o->bounce_used), n)) {
                res = -EFAULT;
                break;
            }
            o->bounce_used -= unsigned(n);
            buf += n;
            count -= n;
            done += ssize_t(n);
        } else {
            res = device_xfer(s, buf, o->period_bytes, false);
            if (res <= 0) break;
            o->total_bytes += unsigned(res);
            buf += res;
            count -= size_t(res);
            done += res;
        }
    }
    return done > 0 ? done : res;
}

// Passes `size` bytes of the bounce buffer from `from` to a playback device,
// waiting for room while the stream runs.
int sync_write(snd_pcm_substream* s, unsigned from, size_t size) {
    oss_runtime* o = &s->oss;
    pcm_runtime* r = s->runtime;
    DEFINE_WAIT(w);
    for (;;) {
        ssize_t n = device_xfer(s, o->bounce + from, size, true);
        if (n > 0) {
            o->bounce_used = 0;
            return 0;
        }
        if (n < 0 && n != -EAGAIN) return int(n);
        // A stream that is not running makes no room, so waiting would serve nothing. The 0 means
        // "no error" and not "written", which is why flush_playback checks appl_ptr itself.
        if (state(s) != SNDRV_PCM_STATE_RUNNING) return 0;
        prepare_to_wait(&r->sleep, &w, TASK_INTERRUPTIBLE);
        long left = schedule_timeout(10000);
        finish_wait(&r->sleep, &w);
        if (signal_pending(current)) return -ERESTARTSYS;
        // No wake-up in 10000 ticks means that the device has stopped making progress; the error
        // keeps a close or sync from hanging on it.
        if (!left) {
            dev_err(&s->pcm->card->card_device, "OSS sync error - DMA timeout\n");
            return -EIO;
        }
    }
}

// Flushes the bounce buffer, padded with silence, then completes the device
// period that the last write left open, so that a drain plays no stale samples.
int flush_playback(snd_pcm_substream* s) {
    oss_runtime* o = &s->oss;
    pcm_runtime* r = s->runtime;
    unsigned width = unsigned(snd_pcm_format_physical_width(r->format));
    auto silence = [&](unsigned from, unsigned bytes) {
        ignore_result(snd_pcm_format_set_silence(r->format, o->bounce + from, (bytes * 8 + 7) / width));
    };
    if (o->bounce_used) {
        // The bytes before period_pos reached the device already.
        silence(o->bounce_used, o->period_bytes - o->bounce_used);
        int err = sync_write(s, o->period_pos, o->period_bytes - o->period_pos);
        if (err < 0) return err;
        o->bounce_used = o->period_pos = 0;
    }
    if (r->access == SNDRV_PCM_ACCESS_RW_INTERLEAVED) {
        silence(0, o->period_bytes);
        // Fills up to the next period boundary. With periods of 1024 and appl_ptr at 2500, 452
        // frames lie in the open period, so 572 are written and the pointer reaches 3072. A short
        // transfer leaves a remainder, which the next pass handles.
        while (snd_pcm_uframes_t part = r->control->appl_ptr % r->period_size) {
            snd_pcm_uframes_t before = r->control->appl_ptr;
            int err = sync_write(s, 0, min(size_t(frames_to_bytes(r, r->period_size - part)), size_t(o->period_bytes)));
            if (err < 0) return err;
            // sync_write also returns 0 when it wrote nothing because the stream was not running.
            // Without this test the loop would then never end.
            if (r->control->appl_ptr == before) break;  // the stream stopped
        }
    } else if (r->access == SNDRV_PCM_ACCESS_RW_NONINTERLEAVED) {
        if (snd_pcm_uframes_t part = r->control->appl_ptr % r->period_size) {
            // Empty channel buffers: the device's silence.
            auto** bufs = static_cast<void**>(kcalloc(r->channels, sizeof(void*), GFP_KERNEL));
            if (!bufs) return -ENOMEM;
            snd_pcm_sframes_t n = snd_pcm_lib_writev(s, bufs, r->period_size - part);
            kfree(bufs);
            // A full buffer or an underrun is no reason to give up here: the drain that follows
            // still has to take place.
            if (n < 0 && n != -EAGAIN && n != -EPIPE) return int(n);
        }
    }
    return 0;
}

// Plays what the bounce buffer holds (padded with silence to a whole
// fragment) and drains; drops a capture stream.
int snd_pcm_oss_sync(oss_pcm_file* of) {
    if (snd_pcm_substream* s = of->sub[0]) {
        int err = snd_pcm_oss_make_ready(s);
        if (err < 0) return err;
        oss_runtime* o = &s->oss;
        // A mapped program writes straight to the ring, so the bounce buffer has nothing to flush.
        // The guard ends with this block, so params_lock is free again during the drain, which can
        // take as long as the queued sound.
        if (!atomic_read(&s->mapping_count)) {
            mutex_guard g(&o->params_lock);
            err = flush_playback(s);
            if (err < 0) return err;
        }
        // The drain must wait for the last sample even on a non-blocking file, so the flag is
        // cleared for this one request and then restored.
        unsigned saved = s->f_flags;
        s->f_flags &= ~unsigned(O_NONBLOCK);
        err = kioctl(s, PCM_DRAIN);
        s->f_flags = saved;
        if (err < 0) return err;
        // A drained stream takes no data until it is prepared again, so the next
        // snd_pcm_oss_make_ready is told to do it.
        o->prepare_pending = true;
    }
    if (snd_pcm_substream* s = of->sub[1]) {
        int err = snd_pcm_oss_make_ready(s);
        if (err < 0) return err;
        err = kioctl(s, PCM_DROP);
        if (err < 0) return err;
        // Recorded bytes that the program has not read yet are discarded along with the device's
        // own.
        s->oss.bounce_used = 0;
        s->oss.prepare_pending = true;
    }
    return 0;
}

// ---- requests ----

// The OSS formats a program may choose: a fixed set, or in direct mode (or
// mapped, without conversion) what the device itself has.
int snd_pcm_oss_get_formats(oss_pcm_file* of) {
    snd_pcm_substream* s = of->sub[0] ? of->sub[0] : of->sub[1];
    if (!s || !(s->oss_setup.direct || atomic_read(&s->mapping_count))) return kOfferedFormats;
    auto* p = static_cast<snd_pcm_hw_params*>(kmalloc(sizeof(snd_pcm_hw_params), GFP_KERNEL));
    if (!p) return -ENOMEM;
    any(p);
    int err = refine(s, p);
    int formats = 0;
    // Only the first word of the mask is walked, which keeps the shift in range. Formats that OSS
    // cannot name are left out of the answer.
    for (int f = 0; f < 32 && err >= 0; ++f)
        if ((p->masks[SNDRV_PCM_HW_PARAM_FORMAT].bits[0] & (1u << f)) && oss_of(f) >= 0) formats |= oss_of(f);
    kfree(p);
    return err < 0 ? err : formats;
}

int answer(unsigned long arg, int v) { return put_user(v, reinterpret_cast<int*>(arg)) ? -EFAULT : 0; }

// Sets an OSS value on each substream (capture first), marking it for a
// new computation when it changes; answers from the active substream.
template <typename Set>
int set_each(oss_pcm_file* of, Set set) {
    for (int i = 1; i >= 0; --i)
        if (snd_pcm_substream* s = of->sub[i]) set(s);
    return 0;
}

int space_info(oss_pcm_file* of, bool pb, unsigned long arg) {
    if (!arg) return -EFAULT;
    snd_pcm_substream* s = of->sub[pb ? 0 : 1];
    if (!s) return -EINVAL;
    oss_runtime* o = &s->oss;
    // Computes the parameters if needed but does not prepare the stream, so asking for space has
    // no effect on the device's state. The case of a stream still to be prepared is answered from
    // the figures alone.
    if (o->params_pending) {
        int err = snd_pcm_oss_change_params(s);
        if (err < 0) return err;
    }
    s32 info[4] = {0, s32(s->runtime->periods), s32(o->period_bytes), 0};
    if (o->prepare_pending) {
        if (pb) {
            // Nothing is queued yet, so the whole buffer is free: 16 fragments of 4096 give 65536
            // bytes. A capture stream in this state keeps the zeros, as it has recorded nothing.
            info[3] = s32(o->period_bytes * o->periods);
            info[0] = s32(o->periods);
        }
    } else {
        s32 delay = 0;
        int err = pb ? kioctl(s, PCM_DELAY, &delay) : capture_position_fixup(s, &delay);
        snd_pcm_sframes_t avail;
        s32 corr;
        if (pb) {
            // After an underrun, or with a negative delay, nothing is waiting and the whole buffer
            // counts as free. Otherwise the queued frames are taken off, and so are the bytes in
            // the bounce buffer, which still need room in the device.
            if (err == -EPIPE || err == -ESTRPIPE || (!err && delay < 0)) avail = snd_pcm_sframes_t(s->runtime->buffer_size), corr = 0;
            else if (err < 0) return err;
            else avail = snd_pcm_sframes_t(s->runtime->buffer_size) - delay, corr = -s32(o->bounce_used);
        } else {
            if (err < 0) return err;
            avail = delay;
            corr = s32(o->bounce_used);
        }
        info[3] = s32(frames_to_bytes(s->runtime, avail)) + corr;
        // Only whole fragments count. With a 4096-frame buffer of 4-byte frames, a delay of 1000
        // and 100 bytes in the bounce buffer, 12384 - 100 = 12284 bytes are free, which is 2
        // fragments of 4096.
        info[0] = info[3] / s32(o->period_bytes);
    }
    return copy_to_user(reinterpret_cast<void*>(arg), info, sizeof info) ? -EFAULT : 0;
}

// Where the device is in the ring, and the fragments done since the last
// question (mapped rings) or held (transfers).
int position_info(oss_pcm_file* of, bool pb, unsigned long arg) {
    if (!arg) return -EFAULT;
    snd_pcm_substream* s = of->sub[pb ? 0 : 1];
    if (!s) return -EINVAL;
    int err = snd_pcm_oss_make_ready(s);
    if (err < 0) return err;
    oss_runtime* o = &s->oss;
    pcm_runtime* r = s->runtime;
    s32 info[3] = {};  // bytes, blocks, ptr
    if (!o->params_pending && !o->prepare_pending) {
        s32 delay = 0, corr = 0;
        err = pb ? kioctl(s, PCM_DELAY, &delay) : capture_position_fixup(s, &delay);
        if (pb) {
            if (err == -EPIPE || err == -ESTRPIPE || (!err && delay < 0)) delay = 0;
            else if (err < 0) return err;
            else corr = s32(o->bounce_used);
        } else {
            if (err < 0) return err;
            corr = -s32(o->bounce_used);
        }
        info[2] = s32(frames_to_bytes(r, snd_pcm_sframes_t(r->status->hw_ptr % r->buffer_size)));
        if (atomic_read(&s->mapping_count)) {
            snd_pcm_sframes_t n = snd_pcm_sframes_t(r->hw_period_pos) - snd_pcm_sframes_t(o->prev_period_pos);
            // The period position wraps at the boundary, so a negative difference means it went
            // round once. From 1024 to 4096 with periods of 1024, the result is 3 fragments.
            if (n < 0) n += snd_pcm_sframes_t(r->boundary);
            info[1] = s32(n / snd_pcm_sframes_t(r->period_size));
            // Marks the fragments as reported. The poll code compares against the same mark, so a
            // question also makes the stream "not ready" until another period has gone by.
            o->prev_period_pos = r->hw_period_pos;
            // A mapped program does not say how much it wrote, so the ring is declared full as
            // seen from the current period. Otherwise the device would seem to run out of data.
            if (pb) r->control->appl_ptr = u32((r->hw_period_pos + r->buffer_size) % r->boundary);
            info[0] = s32(u32(frames_to_bytes(r, snd_pcm_sframes_t(r->status->hw_ptr))) & 0x7fffffffu);
        } else {
            s32 d = s32(frames_to_bytes(r, delay));
            if (pb) {
                // With 65536 bytes of buffer, 8192 waiting and 4096 to a fragment, the usual
                // answer is the 2 fragments held, while the buggy-ptr set-up gets the 14 that are
                // free.
                info[1] = s->oss_setup.buggy_ptr ? (s32(o->buffer_bytes) - d - corr) / s32(o->period_bytes)
                                                 : (d + corr) / s32(o->period_bytes);
                // Bytes handed to the device less those still waiting are the bytes played. The
                // mask keeps the count from turning negative for the program when it passes 31
                // bits.
                info[0] = s32((o->total_bytes - u32(d)) & 0x7fffffffu);
            } else {
                d += corr;
                info[1] = d / s32(o->period_bytes);
                info[0] = s32((o->total_bytes + u32(d)) & 0x7fffffffu);
            }
        }
    }
    return copy_to_user(reinterpret_cast<void*>(arg), info, sizeof info) ? -EFAULT : 0;
}

// Starts or stops one ready substream by its trigger bit.
int trigger_one(snd_pcm_substream* s, bool want) {
    oss_runtime* o = &s->oss;
    pcm_runtime* r = s->runtime;
    // Acts only on a change. Since an open leaves triggered set, a program that wants to choose
    // the moment of the start has to clear the bit first and then set it.
    if (want && !o->triggered) {
        // A mapped ring counts as full: the program filled it before.
        if (playback(s) && atomic_read(&s->mapping_count))
            r->control->appl_ptr = u32((r->hw_period_pos + r->buffer_size) % r->boundary);
        o->triggered = true;
        r->start_threshold = 1;
        return kioctl(s, PCM_START);
    }
    if (!want && o->triggered) {
        o->triggered = false;
        // The boundary as threshold keeps later writes from starting the stream, so a program can
        // fill the buffer and start it by trigger.
        r->start_threshold = r->boundary;
        o->prepare_pending = true;
        return kioctl(s, PCM_DROP);
    }
    return 0;
}

// Both substreams are made ready before either moves.
int set_trigger(oss_pcm_file* of, int bits) {
    for (snd_pcm_substream* s : of->sub)
        if (s) {
            int err = snd_pcm_oss_make_ready(s);
            if (err < 0) return err;
        }
    for (int i = 0; i < 2; ++i)
        if (of->sub[i]) {
            // Bit 2 of the request belongs to playback and bit 1 to capture. Getting both ready
            // beforehand keeps the slow work, and its errors, out of the gap between the two
            // starts.
            int err = trigger_one(of->sub[i], bits & (i == 0 ? 2 : 1));
            if (err < 0) return err;
        }
    return 0;
}

long snd_pcm_oss_ioctl(file* f, unsigned cmd, unsigned long arg) {
    auto* of = static_cast<oss_pcm_file*>(f->private_data);
    // Both requests carry the mixer's group letter, so they have to be answered before the branch
    // that passes that group on.
    if (cmd == OSS_GETVERSION) return answer(arg, 0x030810);
    if (cmd == OSS_EMULVER) return answer(arg, 1);
    if (((cmd >> 8) & 0xff) == 'M') {
        snd_pcm_substream* s = of->sub[0] ? of->sub[0] : of->sub[1];
        return snd_mixer_oss_ioctl_card(s->pcm->card, cmd, arg);
    }
    if (((cmd >> 8) & 0xff) != 'P') return -EINVAL;
    snd_pcm_substream* a = nullptr;
    int v, err;
    auto get = [&](int* out) { return get_user(*out, reinterpret_cast<int*>(arg)) ? -EFAULT : 0; };
    // A value that stays the same leaves params_pending alone. This matters because a new
    // computation drops the stream, so a program repeating its settings would otherwise cut its
    // own sound.
    auto mark = [](snd_pcm_substream* s, auto& field, auto value) {
        if (field != value) {
            field = value;
            s->oss.params_pending = true;
        }
    };
    switch (cmd) {
    case IOC_RESET:
        // Stops both directions and forgets buffered bytes, but keeps the parameters: only a
        // prepare is due before the next transfer.
        for (snd_pcm_substream* s : of->sub)
            if (s) {
                ignore_result(kioctl(s, PCM_DROP));
                s->oss.bounce_used = s->oss.period_pos = 0;
                s->oss.prev_period_pos = 0;
                s->oss.prepare_pending = true;
            }
        return 0;
    case IOC_SYNC: return snd_pcm_oss_sync(of);
    case IOC_SPEED:
        if ((err = get(&v))) return err;
        // 0 is no question but the lowest rate.
        v = min(max(v, 1000), 192000);
        set_each(of, [&](snd_pcm_substream* s) { mark(s, s->oss.rate, v); });
        // Continues into the read request, so the program gets back the rate in force after the
        // computation, which in direct mode can differ from the one it asked for.
        [[fallthrough]];
    case IOC_READ_RATE:
        if ((err = snd_pcm_oss_get_active_substream(of, &a)) < 0) return err;
        return answer(arg, a->oss.rate);
    case IOC_STEREO:
        if ((err = get(&v))) return err;
        set_each(of, [&](snd_pcm_substream* s) { mark(s, s->oss.channels, v > 0 ? 2u : 1u); });
        if ((err = snd_pcm_oss_get_active_substream(of, &a)) < 0) return err;
        return answer(arg, int(a->oss.channels) - 1);
    case IOC_GETBLKSIZE:
        if ((err = snd_pcm_oss_get_active_substream(of, &a)) < 0) return err;
        return answer(arg, int(a->oss.period_bytes));
    case IOC_SETFMT:
        if ((err = get(&v))) return err;
        if (v) {
            int offered = snd_pcm_oss_get_formats(of);
            if (offered < 0) return offered;
            // A choice must be one offered bit. 0x18 names two formats, and 0x18 & 0x17 leaves
            // 0x10, so it becomes AFMT_U8 like an unknown one. The value 0 does not get here and
            // only asks.
            if (!(v & offered) || (unsigned(v) & (unsigned(v) - 1))) v = AFMT_U8;
            set_each(of, [&](snd_pcm_substream* s) { mark(s, s->oss.format, v); });
        }
        [[fallthrough]];
    case IOC_READ_BITS:
        if ((err = snd_pcm_oss_get_active_substream(of, &a)) < 0) return err;
        return answer(arg, a->oss.format);
    case IOC_CHANNELS:
        if ((err = get(&v))) return err;
        // Negative counts are huge ones: the frame size computed from them must not wrap.
        if (unsigned(v) > 128) return -EINVAL;
        if (!v) v = 1;
        set_each(of, [&](snd_pcm_substream* s) { mark(s, s->oss.channels, unsigned(v)); });
        [[fallthrough]];
    case IOC_READ_CHANNELS:
        if ((err = snd_pcm_oss_get_active_substream(of, &a)) < 0) return err;
        return answer(arg, int(a->oss.channels));
    case IOC_WRITE_FILTER:
    case IOC_READ_FILTER: return -EIO;
    case IOC_POST:
        if (of->sub[0]) {
            if ((err = snd_pcm_oss_make_ready(of->sub[0])) < 0) return err;
            ignore_result(kioctl(of->sub[0], PCM_START));
        }
        return 0;
    case IOC_SUBDIVIDE: {
        if ((err = get(&v))) return err;
        if (!of->sub[0] && !of->sub[1]) return -EINVAL;
        // 0 only asks: it must not count as a subdivision already chosen.
        int result = v;
        // Capture comes first, so with both directions open the answer to a question is the
        // playback value, which is written last.
        for (int i = 1; i >= 0; --i) {
            snd_pcm_substream* s = of->sub[i];
            if (!s) continue;
            if (!v) {
                result = s->oss.subdivision ? int(s->oss.subdivision) : 1;
                continue;
            }
            // Subdivision and fragment wish exclude each other, and either can be made once per
            // open: the fields go back to zero only when a substream is opened.
            if (s->oss.subdivision || s->oss.frag_shift) return -EINVAL;
            if (v != 1 && v != 2 && v != 4 && v != 8 && v != 16) return -EINVAL;
            s->oss.subdivision = unsigned(v);
            s->oss.params_pending = true;
        }
        return answer(arg, result);
    }
    case IOC_SETFRAGMENT:
        if ((err = get(&v))) return err;
        if (!of->sub[0] && !of->sub[1]) return -EINVAL;
        for (int i = 1; i >= 0; --i) {
            snd_pcm_substream* s = of->sub[i];
            if (!s) continue;
            if (s->oss.subdivision || s->oss.frag_shift) return -EINVAL;
            // The low 16 bits are the power of two and the high 16 the largest count: 0x0004000c
            // asks for at most 4 fragments of 4096 bytes. The floor of 4 means 16 bytes, the least
            // that the computation accepts, and also keeps the field nonzero, which marks the wish
            // as made.
            s->oss.frag_shift = max(unsigned(v) & 0xffff, 4u);
            s->oss.max_frags = max(unsigned(v) >> 16, 2u);
            s->oss.params_pending = true;
        }
        return 0;
    case IOC_GETFMTS: {
        int formats = snd_pcm_oss_get_formats(of);
        return formats < 0 ? formats : answer(arg, formats);
    }
    case IOC_GETOSPACE: return space_info(of, true, arg);
    case IOC_GETISPACE: return space_info(of, false, arg);
    case IOC_NONBLOCK:
        // Other paths change f_flags too, so the update is made under the file's lock. The
        // substreams pick the flag up at the next read or write.
        spin_lock(&f->f_lock);
        f->f_flags |= O_NONBLOCK;
        spin_unlock(&f->f_lock);
        return 0;
    case IOC_GETCAPS: {
        int caps = 0x3300 | 1;
        // The bits depend on the open file as well as the device: one with playback alone, on a
        // device with a single playback substream, gets 0x3201.
        if (!of->sub[0] || !of->sub[1]) caps &= ~0x100;
        if (of->sub[0] && of->sub[0]->pstr->substream_count > 1) caps |= 0x4000;
        return answer(arg, caps);
    }
    case IOC_GETTRIGGER:
        return answer(arg, (of->sub[0] && of->sub[0]->oss.triggered ? 2 : 0) |
                               (of->sub[1] && of->sub[1]->oss.triggered ? 1 : 0));
    case IOC_SETTRIGGER:
        if ((err = get(&v))) return err;
        return set_trigger(of, v);
    case IOC_GETIPTR: return position_info(of, false, arg);
    case IOC_GETOPTR: return position_info(of, true, arg);
    case IOC_SETSYNCRO:
    case IOC_PROFILE: return 0;
    case IOC_SETDUPLEX: return of->sub[0] && of->sub[1] ? 0 : -EIO;
    case IOC_GETODELAY: {
        snd_pcm_substream* s = of->sub[0];
        int result = 0;
        err = 0;
        if (!s) err = -EINVAL;
        else if ((err = snd_pcm_oss_make_ready(s)) >= 0 && !s->oss.params_pending && !s->oss.prepare_pending) {
            s32 delay = 0;
            err = kioctl(s, PCM_DELAY, &delay);
            // After an underrun nothing is left to play, so the delay is 0 and not an error.
            if (err == -EPIPE) err = 0, delay = 0;
            if (err >= 0) result = s32(frames_to_bytes(s->runtime, delay));
        }
        // The value is stored even when the request fails, as 0, so the program's variable is set
        // in either case.
        if (answer(arg, err < 0 ? 0 : result)) return -EFAULT;
        return err < 0 ? err : 0;
    }
    default: return -EINVAL;
    }
}

// Under the stream lock: a fragment's worth to move (mapped: a period went
// by since the last position question).
bool ready(snd_pcm_substream* s, bool pb) {
    pcm_runtime* r = s->runtime;
    if (atomic_read(&s->mapping_count)) return r->hw_period_pos != s->oss.prev_period_pos;
    return (pb ? snd_pcm_playback_avail(r) : snd_pcm_capture_avail(r)) >= s->oss.period_frames;
}

unsigned snd_pcm_oss_poll(file* f, poll_wait_table* wait) {
    auto* of = static_cast<oss_pcm_file*>(f->private_data);
    unsigned mask = 0;
    if (snd_pcm_substream* s = of->sub[0]) {
        pcm_runtime* r = s->runtime;
        poll_wait(f, &r->sleep, wait);
        unsigned long flags;
        snd_pcm_stream_lock_irqsave(s, flags);
        // A stream that is not running counts as writable, because the next write prepares or
        // starts it. While it drains, new data is not wanted and the program has to wait.
        if (state(s) != SNDRV_PCM_STATE_DRAINING && (state(s) != SNDRV_PCM_STATE_RUNNING || ready(s, true)))
            mask |= POLLOUT | POLLWRNORM;
        snd_pcm_stream_unlock_irqrestore(s, flags);
    }
    if (snd_pcm_substream* s = of->sub[1]) {
        pcm_runtime* r = s->runtime;
        poll_wait(f, &r->sleep, wait);
        unsigned long flags;
        snd_pcm_stream_lock_irqsave(s, flags);
        int st = state(s);
        if (st != SNDRV_PCM_STATE_RUNNING || ready(s, false)) mask |= POLLIN | POLLRDNORM;
        snd_pcm_stream_unlock_irqrestore(s, flags);
        // A poll of a capture stream that was never started starts it.
        if (st != SNDRV_PCM_STATE_RUNNING && s->oss.triggered) {
            // trigger_one does nothing for a stream already marked as triggered, so the mark is
            // cleared to make it issue the start. This happens after the stream lock is released,
            // since getting the stream ready can sleep.
            s->oss.triggered = false;
            if (snd_pcm_oss_make_ready(s) >= 0) ignore_result(trigger_one(s, true));
        }
    }
    return mask;
}

// ---- per-program set-ups ----

// The program's set-up of a stream: by its name, then by what follows each
// '/' of it in turn.
oss_pcm_setup snd_pcm_oss_look_for_setup(pcm_stream* pstr, const char* name) {
    mutex_guard g(&pstr->oss_setup_mutex);
    for (const char* n = name;;) {
        for (oss_pcm_setup* e = pstr->oss_setups; e; e = e->next) {
            if (!strcmp(e->task_name, n)) {
                // The caller gets a copy with its link cut, so a later "clear" can free the entry
                // without affecting streams that were opened with it.
                oss_pcm_setup found = *e;
                found.next = nullptr;
                return found;
            }
        }
        // strrchr goes straight to the last slash, so at most two names are looked up: for
        // "a/b/player" that whole string, then "player".
        const char* slash = strrchr(n, '/');
        if (!slash) return {};
        n = slash + 1;
    }
}

int setups_show(seq_file* m, void*) {
    auto* pstr = static_cast<pcm_stream*>(m->private_data);
    mutex_guard g(&pstr->oss_setup_mutex);
    for (oss_pcm_setup* e = pstr->oss_setups; e; e = e->next)
        seq_printf(m, "%s %u %u%s%s%s%s%s%s\n", e->task_name, e->periods, e->period_size, e->disable ? " disable" : "",
                   e->direct ? " direct" : "", e->block ? " block" : "", e->non_block ? " non-block" : "",
                   e->partial_frag ? " partial-frag" : "", e->no_silence ? " no-silence" : "");
    return 0;
}

void free_setups(pcm_stream* pstr) {
    // Takes no lock: setup_line calls it with oss_setup_mutex held. Resetting the head makes a
    // second call find an empty list.
    for (oss_pcm_setup* e = pstr->oss_setups; e;) {
        oss_pcm_setup* next = e->next;
        kfree(e);
        e = next;
    }
    pstr->oss_setups = nullptr;
}

// The next blank-separated word of *p (at most size - 1 characters kept).
void next_word(const char** p, char* out, size_t size) {
    // An overlong word is cut, but its remainder is still consumed, so it cannot be taken for the
    // next field. An empty result tells the caller that the line is at its end.
    const char* q = *p;
    while (*q == ' ' || *q == '\t') q++;
    size_t n = 0;
    for (; *q && *q != ' ' && *q != '\t'; ++q)
        if (n + 1 < size) out[n++] = *q;
    out[n] = '\0';
    *p = q;
}

// "NAME PERIODS PERIOD_SIZE [FLAG...]", or "clear" / "erase".
int setup_line(pcm_stream* pstr, const char* line) {
    char word[32];
    next_word(&line, word, sizeof word);
    if (!word[0]) return 0;
    mutex_guard g(&pstr->oss_setup_mutex);
    if (!strcmp(word, "clear") || !strcmp(word, "erase")) {
        free_setups(pstr);
        return 0;
    }
    oss_pcm_setup* e = pstr->oss_setups;
    while (e && strcmp(e->task_name, word)) e = e->next;
    // Edits a copy, so a failed allocation below leaves the list as it was. For a known name the
    // copy keeps the flags already set; a line can add flags, and only clearing the list removes
    // them.
    oss_pcm_setup v = e ? *e : oss_pcm_setup{};
    char num[16];
    next_word(&line, num, sizeof num);
    v.periods = unsigned(simple_strtoul(num, nullptr, 10));
    next_word(&line, num, sizeof num);
    unsigned size = unsigned(simple_strtoul(num, nullptr, 10));
    // Rounds down to a power of two: 5000 has 19 leading zero bits, so the shift is 12 and the
    // result 4096. Zero is split off because __builtin_clz is undefined for it; it means that the
    // set-up leaves the size open.
    v.period_size = size ? 1u << (31 - __builtin_clz(size)) : 0;
    for (char flag[16];;) {
        next_word(&line, flag, sizeof flag);
        if (!flag[0]) break;
        if (!strcmp(flag, "disable")) v.disable = true;
        else if (!strcmp(flag, "direct")) v.direct = true;
        else if (!strcmp(flag, "block")) v.block = true;
        else if (!strcmp(flag, "non-block")) v.non_block = true;
        else if (!strcmp(flag, "partial-frag")) v.partial_frag = true;
        else if (!strcmp(flag, "no-silence")) v.no_silence = true;
        else if (!strcmp(flag, "buggy-ptr")) v.buggy_ptr = true;
    }
    if (!e) {
        e = static_cast<oss_pcm_setup*>(kzalloc(sizeof(oss_pcm_setup), GFP_KERNEL));
        if (!e) return -ENOMEM;
        strlcpy(v.task_name, word, sizeof v.task_name);
        v.next = nullptr;
        oss_pcm_setup** tail = &pstr->oss_setups;
        while (*tail) tail = &(*tail)->next;
        *tail = e;
    }
    // The link is saved around the assignment, so overwriting an entry in the middle keeps those
    // behind it.
    oss_pcm_setup* keep = e->next;
    *e = v;
    e->next = keep;
    return 0;
}

ssize_t setups_write(file* f, const char* ubuf, size_t count, loff_t*) {
    auto* pstr = static_cast<pcm_stream*>(static_cast<seq_file*>(f->private_data)->private_data);
    char line[128];
    size_t done = 0;
    // Splits the written text into lines, each carried out at once, so an error in a later line
    // leaves the earlier ones in effect. The last line needs no newline.
    while (done < count) {
        size_t n = 0;
        char c = 0;
        while (done < count) {
            if (get_user(c, ubuf + done)) return -EFAULT;
            done++;
            if (c == '\n') break;
            // Characters beyond 127 are read and dropped up to the newline, so the tail of a long
            // line is not run as a line of its own.
            if (n + 1 < sizeof line) line[n++] = c;
        }
        line[n] = '\0';
        int err = setup_line(pstr, line);
        if (err < 0) return err;
    }
    return ssize_t(count);
}

int setups_open(inode* ino, file* f) { return single_open(f, setups_show, PDE_DATA(ino)); }

constexpr file_operations setups_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .write = setups_write,
    .open = setups_open,
    .release = single_release,
};

// ---- open and release ----

// Frees what the emulation kept for a substream, at its final release.
void snd_pcm_oss_release_substream(snd_pcm_substream* s) {
    vfree(s->oss.bounce);
    s->oss.bounce = nullptr;
    s->oss_opened = false;
}

// Opens the file's substreams (playback, then capture), or none: EAGAIN when
// one is busy.
int open_substreams(snd_pcm* pcm, file* f, oss_pcm_file* of, const bool want[2], const oss_pcm_setup setup[2],
                    unsigned minor) {
    for (int i = 0; i < 2; ++i) {
        // A direction that is disabled or absent is passed over without an error. A file opened
        // for both can so end up with one, and only when nothing is left does the open fail.
        if (!want[i] || setup[i].disable || !pcm->streams[i].substream_count) continue;
        snd_pcm_substream* s;
        int err = snd_pcm_open_substream(pcm, i, f, &s);
        if (err < 0) {
            // Undoes the direction opened before this one, so a caller that waits for a busy
            // device does not sit on half of it and can simply try again.
            for (snd_pcm_substream*& o : of->sub)
                if (o) {
                    snd_pcm_release_substream(o);
                    o = nullptr;
                }
            return err;
        }
        // Substreams are used again by later opens, so the previous program's settings are wiped.
        // The lock lies inside this record and has to be initialised after the wipe.
        s->oss = {};
        // Nothing is computed at open. The program can first set rate, format and channels, and
        // the first use settles them together.
        s->oss.params_pending = true;
        s->oss.triggered = true;
        s->oss.rate = 8000;
        s->oss.format = (minor & 15) == 3 ? AFMT_U8 : AFMT_MU_LAW;
        s->oss.channels = 1;
        mutex_init(&s->oss.params_lock);
        s->oss_opened = true;
        s->oss_setup = setup[i];
        s->release_hook = snd_pcm_oss_release_substream;
        if (setup[i].non_block) s->f_flags |= O_NONBLOCK;
        else if (setup[i].block) s->f_flags &= ~unsigned(O_NONBLOCK);
        of->sub[i] = s;
    }
    return of->sub[0] || of->sub[1] ? 0 : -EINVAL;
}

int snd_pcm_oss_open(inode* ino, file* f) {
    int err = nonseekable_open(ino, f);
    if (err < 0) return err;
    unsigned minor = MINOR(ino->i_rdev);
    auto* pcm = static_cast<snd_pcm*>(snd_lookup_oss_minor_data(minor, SNDRV_OSS_DEVICE_TYPE_PCM));
    if (!pcm) return -ENODEV;
    snd_card* card = pcm->card;
    err = snd_card_file_add(card, f);
    if (err < 0) {
        put_device(&card->card_device);
        return err;
    }
    if (card->owner && !try_module_get(card->owner)) {
        // From here on, each failure gives back what was taken before it: the entry in the card's
        // file list, the module reference and the card's device reference. The device reference is
        // dropped on success too, as the file entry and the module reference remain until release.
        ignore_result(snd_card_file_remove(card, f));
        put_device(&card->card_device);
        return -EFAULT;
    }
    auto* of = static_cast<oss_pcm_file*>(kzalloc(sizeof(oss_pcm_file), GFP_KERNEL));
    unsigned mode = f->f_flags & O_ACCMODE;
    bool want[2] = {mode == O_WRONLY || mode == O_RDWR, mode == O_RDONLY || mode == O_RDWR};
    // A device of one direction at a time plays for a file opened both ways.
    if (want[0] && want[1] && (pcm->info_flags & SNDRV_PCM_INFO_HALF_DUPLEX)) want[1] = false;
    char task[sizeof current->comm];
    strlcpy(task, current->comm, sizeof task);
    oss_pcm_setup setup[2] = {};
    for (int i = 0; i < 2; ++i)
        if (want[i]) setup[i] = snd_pcm_oss_look_for_setup(&pcm->streams[i], task);
    f->f_flags &= ~unsigned(O_APPEND);
    bool nonblock = (f->f_flags & O_NONBLOCK) || read_once(nonblock_open);
    err = of ? 0 : -ENOMEM;
    DEFINE_WAIT(w);
    mutex_lock(&pcm->open_mutex);
    // A failed allocation skips the loop with -ENOMEM already in err, so the clean-up below serves
    // that case as well.
    while (of) {
        err = open_substreams(pcm, f, of, want, setup, minor);
        if (err != -EAGAIN) break;
        if (nonblock) {
            err = -EBUSY;
            break;
        }
        // The task joins the queue before the mutex is given up. A release frees the substream
        // under this mutex and wakes the queue afterwards, so its wake-up cannot fall between the
        // failed try and the sleep.
        prepare_to_wait(&pcm->open_wait, &w, TASK_INTERRUPTIBLE);
        mutex_unlock(&pcm->open_mutex);
        schedule();
        mutex_lock(&pcm->open_mutex);
        finish_wait(&pcm->open_wait, &w);
        // The card can go away during the sleep, so this is tested before another attempt uses it.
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
    if (err < 0) {
        kfree(of);
        if (card->owner) module_put(card->owner);
        ignore_result(snd_card_file_remove(card, f));
    } else {
        f->private_data = of;
    }
    put_device(&card->card_device);
    return err;
}

int snd_pcm_oss_release(inode*, file* f) {
    auto* of = static_cast<oss_pcm_file*>(f->private_data);
    snd_pcm_substream* first = of->sub[0] ? of->sub[0] : of->sub[1];
    if (!first) return -ENXIO;
    snd_pcm* pcm = first->pcm;
    snd_card* card = pcm->card;
    // Closing plays out what is queued, unless the card is being removed. An error does not stop
    // the release, since the file goes away in any case.
    if (!card->shutting_down) ignore_result(snd_pcm_oss_sync(of));
    mutex_lock(&pcm->open_mutex);
    for (snd_pcm_substream* s : of->sub)
        if (s) snd_pcm_release_substream(s);
    kfree(of);
    mutex_unlock(&pcm->open_mutex);
    // The wake-up comes after the substreams are free and the mutex is released, so a waiting open
    // can retry at once.
    wake_up(&pcm->open_wait);
    if (card->owner) module_put(card->owner);
    ignore_result(snd_card_file_remove(card, f));
    return 0;
}

// The ring of the stream the mapping's access names (read and write:
// playback first); the stream then neither stops on an under- or overrun
// nor fills silence.
int snd_pcm_oss_mmap(file* f, void* vma) {
    auto* of = static_cast<oss_pcm_file*>(f->private_data);
    auto* area = static_cast<vm_area_struct*>(vma);
    bool rd = area->vm_flags & AREA_READ, wr = area->vm_flags & AREA_WRITE;
    snd_pcm_substream* s;
    if (wr && !rd) s = of->sub[0];
    else if (rd && !wr) s = of->sub[1];
    else if (rd && wr) s = of->sub[0] ? of->sub[0] : of->sub[1];
    else return -EINVAL;
    area->vm_flags |= AREA_READ;
    if (!s) return -ENXIO;
    pcm_runtime* r = s->runtime;
    if ((r->info & (SNDRV_PCM_INFO_MMAP_VALID | SNDRV_PCM_INFO_INTERLEAVED)) !=
        (SNDRV_PCM_INFO_MMAP_VALID | SNDRV_PCM_INFO_INTERLEAVED))
        return -EIO;
    oss_runtime* o = &s->oss;
    if (o->params_pending) {
        // The address space is locked for writing here, and a transfer
        // holds params_lock while its copy to or from the caller may fault
        // (which takes the address space's lock): waiting for params_lock
        // could wait for ever. A set-up under way elsewhere refuses.
        if (!mutex_trylock(&o->params_lock)) return -EBUSY;
        // Another thread may have finished the computation between the first test and the lock, so
        // the flag is read again to avoid dropping its stream for nothing.
        int err = o->params_pending ? change_params_locked(s) : 0;
        mutex_unlock(&o->params_lock);
        if (err < 0) return err;
    }
    // Only a mapping from the start of the ring is accepted.
    if (area->file_page) return -EINVAL;
    // The set-up made for transfers maps as is, its access made mapped.
    int err = snd_pcm_mmap_data_access(s, area, SNDRV_PCM_ACCESS_MMAP_INTERLEAVED);
    if (err < 0) return err;
    s->oss.mmap_bytes = unsigned(area->area_end - area->area_start);
    // The parameters may have been computed before the mapping existed, so the thresholds a mapped
    // stream needs are set in the runtime directly: no silence fill, and no stop on an under- or
    // overrun.
    r->silence_threshold = r->silence_size = 0;
    r->stop_threshold = r->boundary;
    return 0;
}

constexpr file_operations snd_pcm_oss_f_reg = {
    .owner = nullptr,
    .llseek = no_llseek,
    .read = snd_pcm_oss_read,
    .write = snd_pcm_oss_write,
    .poll = snd_pcm_oss_poll,
    .unlocked_ioctl = snd_pcm_oss_ioctl,
    .mmap = snd_pcm_oss_mmap,
    .open = snd_pcm_oss_open,
    .release = snd_pcm_oss_release,
};

// The PCM device behind each card's OSS devices 0 (dsp, audio) and 1 (adsp).
constinit int dsp_map[SNDRV_CARDS] = {};
constinit int adsp_map[SNDRV_CARDS] = {1, 1, 1, 1, 1, 1, 1, 1};
constexpr param_array dsp_map_array = {SNDRV_CARDS, sizeof(int), nullptr, &param_ops_int, dsp_map};
constexpr param_array adsp_map_array = {SNDRV_CARDS, sizeof(int), nullptr, &param_ops_int, adsp_map};
// Nothing refers to this object by name, so the used attribute keeps it in the image, and its
// section is where the kernel looks for parameters. Mode 0444 makes the map read-only at run time,
// so the checks made at init stay valid.
[[gnu::used, gnu::section("__param"), gnu::aligned(sizeof(void*))]] const kernel_param param_dsp_map = {
    "snd_pcm_oss.dsp_map", &param_array_ops, 0444, -1, 0, const_cast<param_array*>(&dsp_map_array)};
[[gnu::used, gnu::section("__param"), gnu::aligned(sizeof(void*))]] const kernel_param param_adsp_map = {
    "snd_pcm_oss.adsp_map", &param_array_ops, 0444, -1, 0, const_cast<param_array*>(&adsp_map_array)};

int snd_pcm_oss_register_minor(snd_pcm* pcm);
int snd_pcm_oss_disconnect_minor(snd_pcm* pcm);
// The OSS devices follow the PCM devices: registered with them, gone at
// their disconnection (or their release, if that comes first).
constinit pcm_notify snd_pcm_oss_notify = {
    snd_pcm_oss_register_minor, snd_pcm_oss_disconnect_minor, snd_pcm_oss_disconnect_minor, {}};

int __init mavo_pcm_oss_init() {
    // The maps are corrected before the notifier is registered, because its callbacks compare PCM
    // devices with them. An entry of 9, for instance, is reported and replaced by the default.
    for (int i = 0; i < SNDRV_CARDS; ++i) {
        if (dsp_map[i] < 0 || dsp_map[i] > 7) {
            pr_err("MAVO: pcm_oss: invalid dsp_map[%d] = %d\n", i, dsp_map[i]);
            dsp_map[i] = 0;
        }
        if (adsp_map[i] < 0 || adsp_map[i] > 7) {
            pr_err("MAVO: pcm_oss: invalid adsp_map[%d] = %d\n", i, adsp_map[i]);
            adsp_map[i] = 1;
        }
    }
    return snd_pcm_notify(&snd_pcm_oss_notify, 0);
}
device_initcall(mavo_pcm_oss_init);

int snd_pcm_oss_register_minor(snd_pcm* pcm) {
    pcm->oss_registered = 0;
    if (pcm->internal) return 0;
    int card = pcm->card->number;
    // One PCM device can serve both OSS devices if the two maps name it. A failure for one is
    // logged and does not hold back the other; oss_registered remembers which succeeded.
    for (int dev = 0; dev < 2; ++dev) {
        if (pcm->device != (dev ? adsp_map : dsp_map)[card]) continue;
        if (snd_register_oss_device(SNDRV_OSS_DEVICE_TYPE_PCM, pcm->card, dev, &snd_pcm_oss_f_reg, pcm) < 0) {
            dev_err(&pcm->card->card_device, "unable to register OSS PCM device %i:%i\n", card, pcm->device);
            continue;
        }
        pcm->oss_registered |= 1u << dev;
        char text[96];
        bool duplex = pcm->streams[0].substream_count && pcm->streams[1].substream_count &&
                      !(pcm->info_flags & SNDRV_PCM_INFO_HALF_DUPLEX);
        snprintf(text, sizeof text, "%s%s", pcm->name, duplex ? " (DUPLEX)" : "");
        if (!dev) ignore_result(snd_oss_info_register(0, card, text));
    }
    if (!pcm->oss_registered) return 0;
    // The set-up entry appears only for PCM devices reachable through OSS, and only for directions
    // that have substreams. An entry that exists already is kept.
    for (pcm_stream& pstr : pcm->streams)
        if (pstr.substream_count && pstr.proc_dir && !pstr.oss_info_entry)
            pstr.oss_info_entry = proc_create_data("oss", 0644, pstr.proc_dir, &setups_fops, &pstr);
    return 0;
}

int snd_pcm_oss_disconnect_minor(snd_pcm* pcm) {
    // The notifier lists this function twice, so it can run a second time for the same device. The
    // cleared bits make that call return here.
    if (!pcm->oss_registered) return 0;
    for (int dev = 0; dev < 2; ++dev)
        if (pcm->oss_registered & (1u << dev))
            ignore_result(snd_unregister_oss_device(SNDRV_OSS_DEVICE_TYPE_PCM, pcm->card, dev));
    if (pcm->device == dsp_map[pcm->card->number]) ignore_result(snd_oss_info_register(0, pcm->card->number, nullptr));
    pcm->oss_registered = 0;
    return 0;
}

}  // namespace

void snd_pcm_oss_free_setups(snd_pcm* pcm) {
    // Frees the set-ups of both directions without taking oss_setup_mutex, so it must run when
    // nothing else can reach the lists.
    for (pcm_stream& pstr : pcm->streams) free_setups(&pstr);
}
