// The second test sound card: no hardware, its streams paced by the clock.
// One playback and one capture PCM of S16 in 1 or 2 channels at 44.1 or
// 48 kHz, in a power of two of periods of a multiple of 64 frames; the position follows the time since the start, and a work item
// reports each period. Its operations may sleep, so the core gives its
// streams mutexes for stream locks. What it plays goes nowhere; it
// records silence. Its one mixer control picks what it would record from
// (a stereo "Capture Source" of three inputs).
#include <ulvek/delay.h>
#include <ulvek/errno.h>
#include <ulvek/jiffies.h>
#include <ulvek/kernel.h>
#include <ulvek/module.h>
#include <ulvek/printk.h>
#include <ulvek/mutex.h>
#include <ulvek/platform_device.h>
#include <ulvek/sound.h>
#include <ulvek/string.h>
#include <ulvek/workqueue.h>

namespace {

constinit int index = -1;
module_param(index, int, 0444);
MODULE_PARM_DESC(index, "card index (-1: the first free one)");
constinit bool half_duplex = false;
module_param(half_duplex, bool, 0444);
MODULE_PARM_DESC(half_duplex, "one direction at a time");

struct clock_stream {
    snd_pcm_substream* sub;
    delayed_work period_work;
    unsigned long started;  // jiffies
    u32 periods;            // reported since the start
    bool running;
};

struct timer_card {
    snd_card* card;
    clock_stream streams[2];
    u32 source[2];  // the capture source's choice per channel
    bool line;      // the "Line" input's on/off
};
// As for a device behind a bus that sleeps: every start and stop goes
// through it, and a start waits for the clock to settle.
constinit DEFINE_MUTEX(bus);
timer_card* the_card;

constexpr pcm_hardware hw_desc = {
    .info = SNDRV_PCM_INFO_MMAP | SNDRV_PCM_INFO_MMAP_VALID | SNDRV_PCM_INFO_INTERLEAVED,
    .formats = SNDRV_PCM_FMTBIT(SNDRV_PCM_FORMAT_S16_LE),
    .rates = SNDRV_PCM_RATE_44100 | SNDRV_PCM_RATE_48000,  // the limits follow from these at open
    .rate_min = 0,
    .rate_max = 0,
    .channels_min = 1,
    .channels_max = 2,
    .buffer_bytes_max = 64 * 1024,
    .period_bytes_min = 256,
    .period_bytes_max = 16 * 1024,
    .periods_min = 2,
    .periods_max = 64,
    .fifo_size = 0,
};

clock_stream* stream_of(snd_pcm_substream* s) { return &the_card->streams[s->stream]; }

// Frames and milliseconds (jiffies at 1000 Hz), in 32 bits for hours.
u32 frames_to_ms(u32 frames, u32 rate) { return frames / rate * 1000 + ((frames % rate) * 1000 + rate - 1) / rate; }
u32 ms_to_frames(u32 ms, u32 rate) { return ms / 1000 * rate + ms % 1000 * rate / 1000; }
static_assert(HZ == 1000);

// The next period ends at a whole number of periods from the start, so the
// pace does not drift with the work's delays.
void arm(clock_stream* st) {
    pcm_runtime* r = st->sub->runtime;
    unsigned long due = st->started + frames_to_ms((st->periods + 1) * u32(r->period_size), r->rate);
    long delay = long(due - jiffies);
    ignore_result(queue_delayed_work(system_wq, &st->period_work, delay > 1 ? unsigned(delay) : 1));
}

void period_tick(work_item* w) {
    clock_stream* st = container_of(to_delayed_work(w), clock_stream, period_work);
    if (!read_once(st->running)) return;
    st->periods++;
    snd_pcm_period_elapsed(st->sub);
    if (read_once(st->running)) arm(st);
}

// The clock's divider counts periods in powers of two and period lengths
// in blocks of 64 frames.
constexpr unsigned kPeriodStep = 64;

int pcm_open(snd_pcm_substream* s) {
    pcm_runtime* r = s->runtime;
    r->hw = hw_desc;
    ignore_result(snd_pcm_limit_hw_rates(r));
    int err = snd_pcm_hw_constraint_pow2(r, 0, SNDRV_PCM_HW_PARAM_PERIODS);
    if (err >= 0) err = snd_pcm_hw_constraint_step(r, 0, SNDRV_PCM_HW_PARAM_PERIOD_SIZE, kPeriodStep);
    if (err < 0) return err;
    stream_of(s)->sub = s;
    return 0;
}

int pcm_close(snd_pcm_substream* s) {
    cancel_delayed_work_sync(&stream_of(s)->period_work);
    return 0;
}

int pcm_hw_params(snd_pcm_substream* s, snd_pcm_hw_params* p) {
    size_t bytes = size_t(p->intervals[SNDRV_PCM_HW_PARAM_BUFFER_BYTES - SNDRV_PCM_HW_PARAM_FIRST_INTERVAL].min);
    int err = snd_pcm_lib_malloc_pages(s, bytes);
    return err < 0 ? err : 0;
}

int pcm_hw_free(snd_pcm_substream* s) {
    cancel_delayed_work_sync(&stream_of(s)->period_work);
    return snd_pcm_lib_free_pages(s);
}

int pcm_prepare(snd_pcm_substream* s) {
    if (s->stream == SNDRV_PCM_STREAM_CAPTURE && s->runtime->dma_area)
        memset(s->runtime->dma_area, 0, s->runtime->dma_bytes);
    return 0;
}

// Called with the stream's mutex held: the work is never waited for here
// (it takes that mutex); a tick that finds the stream stopped does nothing.
// Linked streams start one after the other, each through the bus.
int pcm_trigger(snd_pcm_substream* s, int cmd) {
    clock_stream* st = stream_of(s);
    mutex_guard on_bus(&bus);
    switch (cmd) {
    case SNDRV_PCM_TRIGGER_START:
        msleep(1);
        st->started = jiffies;
        st->periods = 0;
        write_once(st->running, true);
        arm(st);
        return 0;
    case SNDRV_PCM_TRIGGER_STOP:
    case SNDRV_PCM_TRIGGER_SUSPEND:
        write_once(st->running, false);
        cancel_delayed_work(&st->period_work);
        return 0;
    default: return -EINVAL;
    }
}

snd_pcm_uframes_t pcm_pointer(snd_pcm_substream* s) {
    clock_stream* st = stream_of(s);
    pcm_runtime* r = s->runtime;
    if (!st->running) return 0;
    u32 frames = ms_to_frames(u32(jiffies - st->started), r->rate);
    // At most the period in flight past the last one reported.
    u32 reported = st->periods * u32(r->period_size);
    if (frames > reported + r->period_size - 1) frames = reported + u32(r->period_size) - 1;
    return frames % r->buffer_size;
}

constexpr pcm_ops ops = {
    .open = pcm_open,
    .close = pcm_close,
    .ioctl = snd_pcm_lib_ioctl,
    .hw_params = pcm_hw_params,
    .hw_free = pcm_hw_free,
    .prepare = pcm_prepare,
    .trigger = pcm_trigger,
    .pointer = pcm_pointer,
};

constexpr const char* source_names[] = {"Mic", "CD", "Mix"};
constexpr unsigned kSources = sizeof source_names / sizeof source_names[0];

int source_info(snd_control*, snd_ctl_elem_info* info) { return snd_ctl_enum_info(info, 2, kSources, source_names); }

int source_get(snd_control* ctl, snd_ctl_elem_value* v) {
    auto* c = static_cast<timer_card*>(ctl->private_data);
    for (int ch = 0; ch < 2; ++ch) v->value.enumerated[ch] = c->source[ch];
    return 0;
}

int source_put(snd_control* ctl, snd_ctl_elem_value* v) {
    auto* c = static_cast<timer_card*>(ctl->private_data);
    bool changed = false;
    for (int ch = 0; ch < 2; ++ch) {
        if (v->value.enumerated[ch] >= kSources) return -EINVAL;
        changed |= c->source[ch] != v->value.enumerated[ch];
        c->source[ch] = v->value.enumerated[ch];
    }
    return changed;
}

const snd_control_template source_tmpl = {
    .iface = SNDRV_CTL_ELEM_IFACE_MIXER, .device = 0, .subdevice = 0, .name = "Capture Source", .index = 0,
    .access = 0, .count = 1, .info = source_info, .get = source_get, .put = source_put, .tlv = nullptr,
    .private_value = 0, .tlv_callback = nullptr,
};

// An input with no level, only on and off: the OSS mixer's LINE channel
// binds to it but must not read or write it as a volume.
int line_get(snd_control* ctl, snd_ctl_elem_value* v) {
    v->value.integer[0] = static_cast<timer_card*>(ctl->private_data)->line;
    return 0;
}

int line_put(snd_control* ctl, snd_ctl_elem_value* v) {
    auto* c = static_cast<timer_card*>(ctl->private_data);
    bool on = v->value.integer[0] != 0;
    bool changed = on != c->line;
    c->line = on;
    return changed;
}

const snd_control_template line_tmpl = {
    .iface = SNDRV_CTL_ELEM_IFACE_MIXER, .device = 0, .subdevice = 0, .name = "Line", .index = 0,
    .access = 0, .count = 1, .info = snd_ctl_boolean_mono_info, .get = line_get, .put = line_put, .tlv = nullptr,
    .private_value = 0, .tlv_callback = nullptr,
};

int timer_card_probe(platform_device* pdev) {
    snd_card* card;
    int err = snd_card_new(&pdev->dev, index, nullptr, THIS_MODULE, sizeof(timer_card), &card);
    if (err < 0) return err;
    auto* c = static_cast<timer_card*>(card->private_data);
    c->card = card;
    c->line = true;
    for (clock_stream& st : c->streams) INIT_DELAYED_WORK(&st.period_work, period_tick);
    the_card = c;
    // No id: the core makes one from the last word of the name ("audio").
    strlcpy(card->driver, "SimTimer", sizeof card->driver);
    strlcpy(card->short_name, "Simulated timer-paced audio", sizeof card->short_name);
    strlcpy(card->long_name, "Simulated timer-paced audio, no hardware", sizeof card->long_name);
    snd_pcm* pcm;
    err = snd_pcm_new(card, "SimTimer PCM", 0, 1, 1, &pcm);
    if (err >= 0) {
        strlcpy(pcm->name, "Timer-paced PCM", sizeof pcm->name);
        pcm->nonatomic_ops = true;
        if (half_duplex) pcm->info_flags |= SNDRV_PCM_INFO_HALF_DUPLEX;
        snd_pcm_set_ops(pcm, SNDRV_PCM_STREAM_PLAYBACK, &ops);
        snd_pcm_set_ops(pcm, SNDRV_PCM_STREAM_CAPTURE, &ops);
        // Plain pages, allocated at each set-up.
        ignore_result(snd_pcm_lib_preallocate_pages_for_all(pcm, DMA_KIND_PAGES, snd_dma_pages_flags(GFP_KERNEL), 0,
                                                            hw_desc.buffer_bytes_max));
        err = snd_ctl_add(card, snd_ctl_new1(&source_tmpl, c));
        if (err >= 0) err = snd_ctl_add(card, snd_ctl_new1(&line_tmpl, c));
        if (err >= 0) err = snd_card_register(card);
    }
    if (err < 0) {
        ignore_result(snd_card_free(card));
        the_card = nullptr;
        return err;
    }
    pr_info("sndtest_timer: card %d: %s\n", card->number, card->long_name);
    return 0;
}

int timer_card_remove(platform_device*) {
    ignore_result(snd_card_free(the_card->card));
    the_card = nullptr;
    return 0;
}

platform_driver timer_card_driver = {
    .probe = timer_card_probe,
    .remove = timer_card_remove,
    .shutdown = nullptr,
    .suspend = nullptr,
    .resume = nullptr,
    .driver = {.name = "sndtest_timer", .pm = nullptr},
    .id_table = nullptr,
    .prevent_deferred_probe = false,
};
platform_device* timer_card_device;

int __init timer_card_init() {
    const platform_device_info info = {.parent = nullptr, .name = "sndtest_timer", .id = -1, .res = nullptr,
                                       .num_res = 0, .data = nullptr, .size_data = 0, .dma_mask = 0};
    timer_card_device = platform_device_register_full(&info);
    if (IS_ERR(timer_card_device)) return int(PTR_ERR(timer_card_device));
    int err = platform_driver_register(&timer_card_driver);
    if (err >= 0 && !the_card) {
        platform_driver_unregister(&timer_card_driver);
        err = -ENODEV;
    }
    if (err < 0) platform_device_unregister(timer_card_device);
    return err;
}

void timer_card_exit() {
    platform_driver_unregister(&timer_card_driver);
    platform_device_unregister(timer_card_device);
}

}  // namespace

MODULE_LICENSE("GPL");
module_init(timer_card_init);
module_exit(timer_card_exit);
