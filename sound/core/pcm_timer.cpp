// The timer of each PCM substream: one tick a period, its resolution the
// period's length in nanoseconds.
#include <ulvek/errno.h>
#include <ulvek/gcd.h>
#include <ulvek/kernel.h>
#include <ulvek/printk.h>
#include <ulvek/string.h>

#include "core.h"
#include "timer.h"

namespace {

// Exposes a PCM substream as a sound timer. snd_pcm_timer_init registers the timer with the
// substream as private_data, through which the callbacks reach it: start and stop merely flip
// timer_running. snd_pcm_timer_resolution_change stores the period's length in the runtime, where
// the resolution callback reads it, or gives 0 while there is no runtime.
unsigned long snd_pcm_timer_resolution(snd_timer* t) {
    auto* s = static_cast<snd_pcm_substream*>(t->private_data);
    return s->runtime ? s->runtime->timer_resolution : 0;
}

int snd_pcm_timer_start(snd_timer* t) {
    static_cast<snd_pcm_substream*>(t->private_data)->timer_running = true;
    return 0;
}

int snd_pcm_timer_stop(snd_timer* t) {
    static_cast<snd_pcm_substream*>(t->private_data)->timer_running = false;
    return 0;
}

void snd_pcm_timer_free(snd_timer* t) { static_cast<snd_pcm_substream*>(t->private_data)->timer = nullptr; }

constexpr snd_timer_hw_desc snd_pcm_timer = {
    .flags = SNDRV_TIMER_HW_AUTO | SNDRV_TIMER_HW_SLAVE, .resolution = 0, .resolution_min = 0, .resolution_max = 0,
    .ticks = 1, .open = nullptr, .close = nullptr, .cur_resolution = snd_pcm_timer_resolution,
    .start = snd_pcm_timer_start, .stop = snd_pcm_timer_stop,
    .set_period = nullptr, .precise_resolution = nullptr,
};

}  // namespace

void snd_pcm_timer_resolution_change(snd_pcm_substream* s) {
    pcm_runtime* r = s->runtime;
    if (!r->rate || !r->period_size) return;
    // Computes 10^9 * period_size / rate in 32 bits by cancelling common factors first. 48000 Hz
    // with 1024 frames: g is 16000, so mult is 62500 and rate 3; 62500 * 1024 / 3 gives 21333333
    // ns.
    u32 g = u32(gcd(1000000000, r->rate));
    u32 mult = 1000000000 / g, rate = r->rate / g;
    u32 g2 = u32(gcd(rate, u32(r->period_size)));
    rate /= g2;
    u32 fsize = u32(r->period_size) / g2;
    u32 post = 1;
    // A wrapped product fails the division test. Each halving of mult is made up by post, at the
    // cost of mult's low bits.
    while ((mult * fsize) / fsize != mult) {
        mult /= 2;
        post *= 2;
    }
    if (!rate) {
        dev_err(&s->pcm->card->card_device, "pcm timer resolution out of range (rate = %u, period_size = %lu)\n", r->rate,
                r->period_size);
        r->timer_resolution = ~0u;
        return;
    }
    r->timer_resolution = (mult * fsize / rate) * post;
}

void snd_pcm_timer_init(snd_pcm_substream* s) {
    snd_pcm* pcm = s->pcm;
    // Both directions share one number space: substream 3 gives subdevice 6 or 7.
    snd_timer_ident tid = {SNDRV_TIMER_CLASS_PCM, SNDRV_TIMER_SCLASS_NONE, pcm->card->number, pcm->device,
                        (s->number << 1) | (s->stream & 1)};
    snd_timer* t;
    if (snd_timer_new(pcm->card, "PCM", &tid, &t) < 0) return;
    snprintf(t->name, sizeof t->name, "PCM %s %i-%i-%i", s->stream == SNDRV_PCM_STREAM_CAPTURE ? "capture" : "playback",
             tid.card, tid.device, tid.subdevice);
    t->hw = snd_pcm_timer;
    // Registered, the timer can be opened and asked its resolution at once.
    t->private_data = s;
    if (snd_device_register(t->card, t) < 0) {
        snd_device_free(t->card, t);
        return;
    }
    // Set only after registration, so a failed one leaves no callback behind.
    t->private_free = snd_pcm_timer_free;
    s->timer = t;
}

void snd_pcm_timer_done(snd_pcm_substream* s) {
    if (!s->timer) return;
    snd_device_free(s->pcm->card, s->timer);
    s->timer = nullptr;
}
