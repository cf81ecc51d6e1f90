// The test sound card: one card driving the simulated audio block, with a
// playback and a capture PCM (U8, S16, S24 in 32 bits and S32; 1-8
// channels, interleaved or one block per channel; 8-96 kHz), a mixer of
// one volume and one switch that set the block's playback gain, and the
// playback channel map (up to 6 channels), and a MIDI device on the
// sequencer device bus (its driver: sndtest_seq.cpp).
// Streams may be mapped and paused (the block's hold bit); the block loses
// its state in a suspend of the system, so a suspended stream is prepared
// again rather than resumed.
#include <asm/io.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/interrupt.h>
#include <ulvek/kernel.h>
#include <ulvek/module.h>
#include <ulvek/platform_device.h>
#include <ulvek/pm.h>
#include <ulvek/printk.h>
#include <ulvek/seq_device.h>
#include <ulvek/sound.h>
#include <ulvek/string.h>

namespace {

// The audio block's registers, through the kernel's fixed window (the chip
// never caches its register space).
constexpr uintptr_t kRegs = 0x90FC0000u;
constexpr unsigned kIrq = 44;
enum : unsigned { REG_IRQ = 0x04, REG_IRQ_EN = 0x08, REG_VOLUME = 0x0C, REG_CHAN = 0x20 };
constexpr u32 kPlanar = 1u << 14;
enum : unsigned { CH_CTRL = 0x00, CH_FORMAT = 0x04, CH_RATE = 0x08, CH_BASE = 0x0C, CH_SIZE = 0x10, CH_PERIOD = 0x14, CH_POS = 0x18 };
constexpr unsigned kMaxVolume = 256, kMute = 1u << 16;

u32 rd(unsigned off) { return readl(reinterpret_cast<volatile void*>(kRegs + off)); }
void wr(unsigned off, u32 v) { writel(v, reinterpret_cast<volatile void*>(kRegs + off)); }
unsigned chan(const snd_pcm_substream* s, unsigned reg) { return REG_CHAN + 0x20 * unsigned(s->stream) + reg; }

struct chip {
    snd_card* card;
    snd_pcm* pcm;
    snd_pcm_substream* sub[2];
    unsigned volume;  // 0..256
    bool enabled;
    bool irq_requested;
};
chip* the_chip;

constexpr pcm_hardware hw_desc = {
    .info = SNDRV_PCM_INFO_MMAP | SNDRV_PCM_INFO_MMAP_VALID | SNDRV_PCM_INFO_INTERLEAVED |
            SNDRV_PCM_INFO_NONINTERLEAVED | SNDRV_PCM_INFO_BLOCK_TRANSFER | SNDRV_PCM_INFO_PAUSE,
    .formats = SNDRV_PCM_FMTBIT(SNDRV_PCM_FORMAT_U8) | SNDRV_PCM_FMTBIT(SNDRV_PCM_FORMAT_S16_LE) |
               SNDRV_PCM_FMTBIT(SNDRV_PCM_FORMAT_S24_LE) | SNDRV_PCM_FMTBIT(SNDRV_PCM_FORMAT_S32_LE),
    .rates = SNDRV_PCM_RATE_8000 | SNDRV_PCM_RATE_16000 | SNDRV_PCM_RATE_22050 | SNDRV_PCM_RATE_32000 |
             SNDRV_PCM_RATE_44100 | SNDRV_PCM_RATE_48000 | SNDRV_PCM_RATE_96000,
    .rate_min = 8000,
    .rate_max = 96000,
    .channels_min = 1,
    .channels_max = 8,
    .buffer_bytes_max = 128 * 1024,
    .period_bytes_min = 64,
    .period_bytes_max = 32 * 1024,
    .periods_min = 2,
    .periods_max = 1024,
    .fifo_size = 0,
};

int pcm_open(snd_pcm_substream* s) {
    s->runtime->hw = hw_desc;
    the_chip->sub[s->stream] = s;
    // The block moves whole periods: the ring must hold a whole number.
    return snd_pcm_hw_constraint_integer(s->runtime, SNDRV_PCM_HW_PARAM_PERIODS) < 0 ? -EINVAL : 0;
}

int pcm_close(snd_pcm_substream* s) {
    the_chip->sub[s->stream] = nullptr;
    return 0;
}

int pcm_hw_params(snd_pcm_substream* s, snd_pcm_hw_params* p) {
    size_t bytes = size_t(p->intervals[SNDRV_PCM_HW_PARAM_BUFFER_BYTES - SNDRV_PCM_HW_PARAM_FIRST_INTERVAL].min);
    int err = snd_pcm_lib_malloc_pages(s, bytes);
    return err < 0 ? err : 0;
}

int pcm_hw_free(snd_pcm_substream* s) { return snd_pcm_lib_free_pages(s); }

int pcm_prepare(snd_pcm_substream* s) {
    pcm_runtime* r = s->runtime;
    unsigned bytes = r->sample_bits / 8, enc = 0;
    if (r->format == SNDRV_PCM_FORMAT_U8) enc = 1;
    else if (r->format == SNDRV_PCM_FORMAT_S24_LE) enc = 2;
    wr(chan(s, CH_CTRL), 0);
    // Non-interleaved rings are one block per channel, as the block's
    // planar layout reads them.
    bool planar = r->access == SNDRV_PCM_ACCESS_RW_NONINTERLEAVED || r->access == SNDRV_PCM_ACCESS_MMAP_NONINTERLEAVED;
    wr(chan(s, CH_FORMAT), (r->channels - 1) | bytes << 8 | enc << 12 | (planar ? kPlanar : 0));
    wr(chan(s, CH_RATE), r->rate);
    wr(chan(s, CH_BASE), u32(r->dma_addr));
    wr(chan(s, CH_SIZE), u32(snd_pcm_lib_buffer_bytes(s)));
    wr(chan(s, CH_PERIOD), u32(snd_pcm_lib_period_bytes(s)));
    return 0;
}

int pcm_trigger(snd_pcm_substream* s, int cmd) {
    u32 bit = 1u << s->stream;
    switch (cmd) {
    case SNDRV_PCM_TRIGGER_START:
        wr(REG_IRQ, bit);
        wr(REG_IRQ_EN, rd(REG_IRQ_EN) | bit);
        wr(chan(s, CH_CTRL), 1);
        return 0;
    case SNDRV_PCM_TRIGGER_STOP:
        wr(chan(s, CH_CTRL), 0);
        wr(REG_IRQ_EN, rd(REG_IRQ_EN) & ~bit);
        wr(REG_IRQ, bit);
        return 0;
    // Held, the channel keeps its place in the ring and its period.
    case SNDRV_PCM_TRIGGER_PAUSE_PUSH: wr(chan(s, CH_CTRL), 3); return 0;
    case SNDRV_PCM_TRIGGER_PAUSE_RELEASE: wr(chan(s, CH_CTRL), 1); return 0;
    case SNDRV_PCM_TRIGGER_SUSPEND:
        wr(chan(s, CH_CTRL), 0);
        wr(REG_IRQ_EN, rd(REG_IRQ_EN) & ~bit);
        return 0;
    default: return -EINVAL;
    }
}

snd_pcm_uframes_t pcm_pointer(snd_pcm_substream* s) {
    return snd_pcm_uframes_t(bytes_to_frames(s->runtime, rd(chan(s, CH_POS))));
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

irqreturn_t audio_irq(int, void* cookie) {
    auto* c = static_cast<chip*>(cookie);
    u32 pending = rd(REG_IRQ) & rd(REG_IRQ_EN);
    if (!pending) return IRQ_RET_NONE;
    wr(REG_IRQ, pending);
    for (int st = 0; st < 2; ++st)
        if (pending & (1u << st)) snd_pcm_period_elapsed(c->sub[st]);
    return IRQ_RET_HANDLED;
}

// ---- the mixer ----

void apply_volume(const chip* c) { wr(REG_VOLUME, c->volume | (c->enabled ? 0 : kMute)); }

int volume_info(snd_control*, snd_ctl_elem_info* info) {
    info->type = SNDRV_CTL_ELEM_TYPE_INTEGER;
    info->count = 1;
    info->value.integer.min = 0;
    info->value.integer.max = int(kMaxVolume);
    info->value.integer.step = 1;
    return 0;
}
int volume_get(snd_control* ctl, snd_ctl_elem_value* v) {
    v->value.integer[0] = int(static_cast<chip*>(ctl->private_data)->volume);
    return 0;
}
int volume_put(snd_control* ctl, snd_ctl_elem_value* v) {
    auto* c = static_cast<chip*>(ctl->private_data);
    int want = v->value.integer[0];
    if (want < 0 || want > int(kMaxVolume)) return -EINVAL;
    if (unsigned(want) == c->volume) return 0;
    c->volume = unsigned(want);
    apply_volume(c);
    return 1;
}
int switch_get(snd_control* ctl, snd_ctl_elem_value* v) {
    v->value.integer[0] = static_cast<chip*>(ctl->private_data)->enabled;
    return 0;
}
int switch_put(snd_control* ctl, snd_ctl_elem_value* v) {
    auto* c = static_cast<chip*>(ctl->private_data);
    bool want = v->value.integer[0] != 0;
    if (want == c->enabled) return 0;
    c->enabled = want;
    apply_volume(c);
    return 1;
}

const snd_control_template volume_tmpl = {
    .iface = SNDRV_CTL_ELEM_IFACE_MIXER, .device = 0, .subdevice = 0, .name = "Master Playback Volume", .index = 0,
    .access = 0, .count = 1, .info = volume_info, .get = volume_get, .put = volume_put, .tlv = nullptr,
    .private_value = 0,
};
const snd_control_template switch_tmpl = {
    .iface = SNDRV_CTL_ELEM_IFACE_MIXER, .device = 0, .subdevice = 0, .name = "Master Playback Switch", .index = 0,
    .access = 0, .count = 1, .info = snd_ctl_boolean_mono_info, .get = switch_get, .put = switch_put, .tlv = nullptr,
    .private_value = 0,
};

int sndtest_probe(platform_device* pdev) {
    snd_card* card;
    int err = snd_card_new(&pdev->dev, -1, "SimAudio", THIS_MODULE, sizeof(chip), &card);
    if (err < 0) return err;
    auto* c = static_cast<chip*>(card->private_data);
    c->card = card;
    c->volume = kMaxVolume;
    c->enabled = true;
    the_chip = c;
    strlcpy(card->driver, "SimAudio", sizeof card->driver);
    strlcpy(card->short_name, "Simulated audio", sizeof card->short_name);
    strlcpy(card->long_name, "Simulated audio block at 0x10fc0000, irq 44", sizeof card->long_name);
    strlcpy(card->mixer_name, "Simulated mixer", sizeof card->mixer_name);
    wr(REG_IRQ_EN, 0);
    wr(REG_IRQ, 3);
    apply_volume(c);
    err = snd_pcm_new(card, "SimAudio PCM", 0, 1, 1, &c->pcm);
    if (err >= 0) {
        strlcpy(c->pcm->name, "Simulated PCM", sizeof c->pcm->name);
        snd_pcm_set_ops(c->pcm, SNDRV_PCM_STREAM_PLAYBACK, &ops);
        snd_pcm_set_ops(c->pcm, SNDRV_PCM_STREAM_CAPTURE, &ops);
        // The block reads the ring by DMA: coherent memory, 64 KiB ready.
        ignore_result(snd_pcm_lib_preallocate_pages_for_all(c->pcm, DMA_KIND_DEVICE, nullptr, 64 * 1024,
                                                            hw_desc.buffer_bytes_max));
        err = snd_ctl_add(card, snd_ctl_new1(&volume_tmpl, c));
    }
    if (err >= 0) err = snd_pcm_add_chmap_ctls(c->pcm, SNDRV_PCM_STREAM_PLAYBACK, snd_pcm_std_chmaps, 6, 0, nullptr);
    if (err >= 0) err = snd_ctl_add(card, snd_ctl_new1(&switch_tmpl, c));
    // The card's MIDI device for the sequencer, whose driver the bus loads.
    snd_seq_device* midi = nullptr;
    if (err >= 0) err = snd_seq_device_new(card, 0, "simmidi", 0, &midi);
    if (err >= 0) strlcpy(midi->name, "Simulated MIDI", sizeof midi->name);
    if (err >= 0) {
        err = request_irq(kIrq, audio_irq, 0, "sndtest", c);
        c->irq_requested = err >= 0;
    }
    if (err >= 0) err = snd_card_register(card);
    if (err < 0) {
        if (c->irq_requested) free_irq(kIrq, c);
        ignore_result(snd_card_free(card));
        the_chip = nullptr;
        return err;
    }
    // The boot's card list has passed by the time a module brings a card.
    pr_info("sndtest: card %d: %s\n", card->number, card->long_name);
    return 0;
}

int sndtest_remove(platform_device*) {
    chip* c = the_chip;
    wr(REG_IRQ_EN, 0);
    // Waits for the last open file of the card to close.
    ignore_result(snd_card_free(c->card));
    free_irq(kIrq, c);
    the_chip = nullptr;
    return 0;
}

// With the system: running streams are stopped and marked SUSPENDED; the
// programs prepare them again after.
int sndtest_suspend(device*) {
    chip* c = the_chip;
    ignore_result(snd_pcm_suspend_all(c->pcm));
    snd_power_change_state(c->card, 3);
    return 0;
}

int sndtest_resume(device*) {
    chip* c = the_chip;
    apply_volume(c);
    snd_power_change_state(c->card, 0);
    return 0;
}

const dev_pm_ops sndtest_pm = {.suspend = sndtest_suspend, .resume = sndtest_resume};

platform_driver sndtest_driver = {
    .probe = sndtest_probe,
    .remove = sndtest_remove,
    .shutdown = nullptr,
    .suspend = nullptr,
    .resume = nullptr,
    .driver = {.name = "sndtest", .pm = &sndtest_pm},
    .id_table = nullptr,
    .prevent_deferred_probe = false,
};
platform_device* sndtest_device;

int __init sndtest_init() {
    const platform_device_info info = {.parent = nullptr, .name = "sndtest", .id = -1, .res = nullptr, .num_res = 0,
                                       .data = nullptr, .size_data = 0, .dma_mask = 0};
    sndtest_device = platform_device_register_full(&info);
    if (IS_ERR(sndtest_device)) return int(PTR_ERR(sndtest_device));
    int err = platform_driver_register(&sndtest_driver);
    // The card is made at the bind: no card, no module.
    if (err >= 0 && !the_chip) {
        platform_driver_unregister(&sndtest_driver);
        err = -ENODEV;
    }
    if (err < 0) platform_device_unregister(sndtest_device);
    return err;
}

void sndtest_exit() {
    platform_driver_unregister(&sndtest_driver);
    platform_device_unregister(sndtest_device);
}

}  // namespace

MODULE_LICENSE("GPL");
module_init(sndtest_init);
module_exit(sndtest_exit);
