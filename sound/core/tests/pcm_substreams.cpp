// Which substream an opener of a PCM stream gets: the preferred one when
// free, else the first free one; appending openers share an open one;
// a half-duplex device opens one direction at a time.
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/jiffies.h>
#include <ulvek/kthread.h>
#include <ulvek/ktest.h>
#include <ulvek/sched.h>
#include <ulvek/string.h>

#include "sound/core/core.h"

namespace {

int sub_open(snd_pcm_substream* s) {
    s->runtime->hw = {SNDRV_PCM_INFO_INTERLEAVED | SNDRV_PCM_INFO_MMAP,
                      1ull << SNDRV_PCM_FORMAT_S16_LE,
                      SNDRV_PCM_RATE_48000,
                      48000,
                      48000,
                      2,
                      2,
                      65536,
                      64,
                      65536,
                      2,
                      1024,
                      0};
    return 0;
}
int sub_close(snd_pcm_substream*) { return 0; }
snd_pcm_uframes_t sub_pointer(snd_pcm_substream*) { return 0; }
constexpr pcm_ops sub_ops = {.open = sub_open, .close = sub_close, .pointer = sub_pointer};

// The number of the substream an open gets, or its error.
int open_number(snd_pcm* pcm, int stream, unsigned flags, snd_pcm_substream** out) {
    static file f;
    f = {};
    f.f_flags = flags;
    snd_pcm_substream* s = nullptr;
    int err = snd_pcm_open_substream(pcm, stream, &f, &s);
    if (err < 0) return err;
    *out = s;
    return s->number;
}

}  // namespace

KTEST_SUITE(pcm_substream_choice) {
    snd_card* card = nullptr;
    snd_pcm* pcm = nullptr;
    KT_ASSERT(t, snd_card_new(nullptr, -1, "ktsub", nullptr, 0, &card) == 0);
    KT_ASSERT(t, snd_pcm_new(card, "ktsub", 0, 2, 1, &pcm) == 0);
    snd_pcm_set_ops(pcm, SNDRV_PCM_STREAM_PLAYBACK, &sub_ops);
    snd_pcm_set_ops(pcm, SNDRV_PCM_STREAM_CAPTURE, &sub_ops);
    constexpr int P = SNDRV_PCM_STREAM_PLAYBACK, C = SNDRV_PCM_STREAM_CAPTURE;
    snd_pcm_substream *a = nullptr, *b = nullptr, *x = nullptr;
    KT_EXPECT_EQ(t, open_number(pcm, 2, 0, &x), -EINVAL);
    KT_EXPECT_EQ(t, open_number(pcm, P, 0, &a), 0);
    KT_EXPECT_EQ(t, open_number(pcm, P, 0, &b), 1);
    KT_EXPECT_EQ(t, open_number(pcm, P, 0, &x), -EAGAIN);
    // Two substreams and no preference: which one to join is unknown.
    KT_EXPECT_EQ(t, open_number(pcm, P, O_APPEND, &x), -EINVAL);
    // A free substream cannot be joined.
    KT_EXPECT_EQ(t, open_number(pcm, C, O_APPEND, &x), -EBADFD);
    // The kernel's requests go through the direction's own handler: a
    // playback transfer is refused for want of parameters, a capture one
    // is no playback request at all.
    if (a) {
        static u32 xfer[3];
        static constexpr struct {
            unsigned cmd;
            int result;
        } kernel_requests[] = {{0x800C4150, -EBADFD}, {0x800C4152, -EBADFD}, {0x400C4151, -ENOTTY}, {0x40044100, 0}};
        for (const auto& k : kernel_requests) KT_EXPECT_EQ(t, snd_pcm_kernel_ioctl(a, k.cmd, xfer), k.result);
    }
    if (a) snd_pcm_release_substream(a);
    if (b) snd_pcm_release_substream(b);
    a = b = nullptr;

    // This task's control file prefers substream 1.
    static snd_ctl_file cf;
    cf = {};
    cf.card = card;
    cf.pid = current->tgid;
    cf.preferred_subdevice[0] = 1;
    cf.preferred_subdevice[1] = -1;
    unsigned long flags;
    spin_lock_irqsave(&card->control_files_lock, flags);
    list_add_tail(&cf.link, &card->control_files);
    spin_unlock_irqrestore(&card->control_files_lock, flags);
    KT_EXPECT_EQ(t, open_number(pcm, P, 0, &a), 1);
    // The preferred one is busy: the first free one instead.
    KT_EXPECT_EQ(t, open_number(pcm, P, 0, &b), 0);
    KT_EXPECT_EQ(t, open_number(pcm, P, O_APPEND, &x), 1);
    KT_EXPECT(t, x == a && a && a->open_count == 2);
    if (x == a && a) snd_pcm_release_substream(x);
    if (b) snd_pcm_release_substream(b);
    b = nullptr;
    spin_lock_irqsave(&card->control_files_lock, flags);
    list_del(&cf.link);
    spin_unlock_irqrestore(&card->control_files_lock, flags);

    // Half duplex: capture waits while playback is open.
    pcm->info_flags |= SNDRV_PCM_INFO_HALF_DUPLEX;
    KT_EXPECT_EQ(t, open_number(pcm, C, 0, &x), -EAGAIN);
    if (a) snd_pcm_release_substream(a);
    KT_EXPECT_EQ(t, open_number(pcm, C, 0, &x), 0);
    if (x) snd_pcm_release_substream(x);
    KT_EXPECT_EQ(t, snd_card_free(card), 0);
}

KTEST_SUITE(pcm_chmap_leaves_with_its_device) {
    snd_card* card = nullptr;
    snd_pcm* pcm = nullptr;
    KT_ASSERT(t, snd_card_new(nullptr, -1, "ktmap", nullptr, 0, &card) == 0);
    KT_ASSERT(t, snd_pcm_new(card, "ktmap", 0, 3, 0, &pcm) == 0);
    KT_ASSERT(t, snd_pcm_add_chmap_ctls(pcm, SNDRV_PCM_STREAM_PLAYBACK, snd_pcm_std_chmaps, 6, 0, nullptr) == 0);
    KT_ASSERT(t, snd_card_register(card) == 0);
    snd_ctl_elem_id id = {};
    id.iface = SNDRV_CTL_ELEM_IFACE_PCM;
    strlcpy(id.name, "Playback Channel Map", sizeof id.name);
    down_read(&card->controls_rwsem);
    snd_control* ctl = snd_ctl_find_id(card, &id);
    KT_EXPECT(t, ctl && ctl->count == 3);
    up_read(&card->controls_rwsem);
    // Disconnection takes the element away with the device's files.
    KT_EXPECT_EQ(t, snd_card_disconnect(card), 0);
    down_read(&card->controls_rwsem);
    KT_EXPECT(t, !snd_ctl_find_id(card, &id));
    up_read(&card->controls_rwsem);
    KT_EXPECT(t, !pcm->streams[SNDRV_PCM_STREAM_PLAYBACK].chmap_control);
    KT_EXPECT_EQ(t, snd_card_free(card), 0);
}

namespace {

// What a notify client has heard, per device, in order.
struct heard_log {
    char text[128];
    size_t len;
} heard;
snd_pcm* watched[2];
void hear(snd_pcm* pcm, char what) {
    for (int i = 0; i < 2; ++i)
        if (pcm == watched[i] && heard.len + 2 < sizeof heard.text) {
            heard.text[heard.len++] = what;
            heard.text[heard.len++] = char('0' + i);
            heard.text[heard.len] = 0;
        }
}
int on_reg(snd_pcm* pcm) { return hear(pcm, 'r'), 0; }
int on_disc(snd_pcm* pcm) { return hear(pcm, 'd'), 0; }
int on_unreg(snd_pcm* pcm) { return hear(pcm, 'u'), 0; }

}  // namespace

KTEST_SUITE(pcm_notify_clients) {
    static pcm_notify bad = {on_reg, nullptr, on_unreg, {}};
    KT_EXPECT_EQ(t, snd_pcm_notify(&bad, 0), -EINVAL);
    KT_EXPECT_EQ(t, snd_pcm_notify(nullptr, 0), -EINVAL);
    heard = {};
    snd_card *card = nullptr, *card2 = nullptr;
    KT_ASSERT(t, snd_card_new(nullptr, -1, "ktnote", nullptr, 0, &card) == 0);
    KT_ASSERT(t, snd_pcm_new(card, "ktnote", 0, 1, 0, &watched[0]) == 0);
    KT_ASSERT(t, snd_card_register(card) == 0);
    // A client that comes late hears of the devices already there.
    static pcm_notify client = {on_reg, on_disc, on_unreg, {}};
    KT_EXPECT_EQ(t, snd_pcm_notify(&client, 0), 0);
    KT_EXPECT_EQ(t, strcmp(heard.text, "r0"), 0);
    // A device registered later is announced, an internal one too.
    KT_ASSERT(t, snd_card_new(nullptr, -1, "ktnote2", nullptr, 0, &card2) == 0);
    KT_ASSERT(t, snd_pcm_new_internal(card2, "ktnote", 0, 1, 0, &watched[1]) == 0);
    KT_ASSERT(t, snd_card_register(card2) == 0);
    KT_EXPECT_EQ(t, strcmp(heard.text, "r0r1"), 0);
    // Only a device with device files gets its substreams' timers.
    KT_EXPECT(t, watched[0]->streams[0].substream->timer != nullptr);
    KT_EXPECT(t, watched[1]->streams[0].substream->timer == nullptr);
    KT_EXPECT_EQ(t, snd_card_disconnect(card), 0);
    KT_EXPECT_EQ(t, strcmp(heard.text, "r0r1d0"), 0);
    KT_EXPECT_EQ(t, snd_card_free(card), 0);
    KT_EXPECT_EQ(t, strcmp(heard.text, "r0r1d0u0"), 0);
    // A leaving client sees each registered device go.
    KT_EXPECT_EQ(t, snd_pcm_notify(&client, 1), 0);
    KT_EXPECT_EQ(t, strcmp(heard.text, "r0r1d0u0u1"), 0);
    KT_EXPECT_EQ(t, snd_card_free(card2), 0);
    KT_EXPECT_EQ(t, strcmp(heard.text, "r0r1d0u0u1"), 0);
    watched[0] = watched[1] = nullptr;
}

namespace {

// A capture ring whose hardware position and audio clock the test sets.
snd_pcm_uframes_t ring_pos;
snd_pcm_uframes_t ring_pointer(snd_pcm_substream*) { return ring_pos; }
int ring_wall_clock(snd_pcm_substream*, s32 ts[2]) {
    ts[0] = 5;
    ts[1] = 123;
    return 0;
}
constexpr pcm_ops ring_ops = {
    .open = sub_open, .close = sub_close, .pointer = ring_pointer, .wall_clock = ring_wall_clock};

// A running set-up of 4800 frames in periods of 1200 at 48 kHz.
void run_ring(snd_pcm_substream* s) {
    pcm_runtime* r = s->runtime;
    r->access = SNDRV_PCM_ACCESS_RW_INTERLEAVED;
    r->channels = 2;
    r->frame_bits = 32;
    r->sample_bits = 16;
    r->rate = 48000;
    r->buffer_size = 4800;
    r->period_size = 1200;
    r->align_frames = 1;
    r->boundary = r->buffer_size * 64;
    r->stop_threshold = r->boundary;
    r->start_threshold = 1;
    r->buffer_jiffies = r->buffer_size * 1000 / r->rate;
    r->status->state = SNDRV_PCM_STATE_RUNNING;
}

// The hardware pointer after one update that comes `ago` jiffies after
// the last, with the ring at the same place as then.
snd_pcm_uframes_t hw_ptr_after(snd_pcm_substream* s, unsigned long ago) {
    pcm_runtime* r = s->runtime;
    snd_pcm_stream_lock_irq(s);
    r->hw_update_jiffies = jiffies - ago;
    ignore_result(snd_pcm_update_hw_ptr(s));
    snd_pcm_uframes_t hw = r->status->hw_ptr;
    snd_pcm_stream_unlock_irq(s);
    return hw;
}

}  // namespace

KTEST_SUITE(pcm_pointer_without_period_interrupts) {
    snd_card* card = nullptr;
    snd_pcm* pcm = nullptr;
    KT_ASSERT(t, snd_card_new(nullptr, -1, "ktptr", nullptr, 0, &card) == 0);
    KT_ASSERT(t, snd_pcm_new(card, "ktptr", 0, 0, 1, &pcm) == 0);
    snd_pcm_set_ops(pcm, SNDRV_PCM_STREAM_CAPTURE, &ring_ops);
    snd_pcm_substream* s = nullptr;
    KT_ASSERT(t, open_number(pcm, SNDRV_PCM_STREAM_CAPTURE, 0, &s) == 0);
    pcm_runtime* r = s->runtime;
    run_ring(s);
    r->no_period_wakeup = 1;
    r->status->hw_ptr = 100;
    ring_pos = 100;
    // Half a buffer of silence from the hardware is no lap; three buffer
    // times at the same place are three.
    KT_EXPECT_EQ(t, hw_ptr_after(s, r->buffer_jiffies / 2), 100u);
    KT_EXPECT_EQ(t, hw_ptr_after(s, 3 * r->buffer_jiffies), 3 * 4800u + 100);
    KT_EXPECT_EQ(t, r->hw_base, 3 * 4800u);

    // A device with its own audio clock gives the audio time.
    r->no_period_wakeup = 0;
    r->tstamp_mode = 1;
    r->hw.info |= SNDRV_PCM_INFO_HAS_WALL_CLOCK;
    ring_pos = 200;
    KT_EXPECT_EQ(t, hw_ptr_after(s, 1), 3 * 4800u + 200);
    KT_EXPECT_EQ(t, r->status->audio_tstamp[0], 5);
    KT_EXPECT_EQ(t, r->status->audio_tstamp[1], 123);
    r->status->state = SNDRV_PCM_STATE_SETUP;
    snd_pcm_release_substream(s);
    KT_EXPECT_EQ(t, snd_card_free(card), 0);
}

namespace {

int xfer_trigger(snd_pcm_substream*, int) { return 0; }
// The ring lies with the driver: nothing of the caller's buffer is read.
int xfer_copy(snd_pcm_substream*, int, snd_pcm_uframes_t, void*, snd_pcm_uframes_t) { return 0; }
constexpr pcm_ops xfer_ops = {
    .open = sub_open, .close = sub_close, .trigger = xfer_trigger, .pointer = ring_pointer, .copy = xfer_copy};

struct reader {
    snd_pcm_substream* s;
    snd_pcm_sframes_t got;
    int done;
};
int read_in_thread(void* arg) {
    auto* rd = static_cast<reader*>(arg);
    rd->got = snd_pcm_lib_read(rd->s, reinterpret_cast<void*>(0x1000), 1000);
    write_once(rd->done, 1);
    return 0;
}

}  // namespace

KTEST_SUITE(pcm_transfer_loop_ends) {
    snd_card* card = nullptr;
    snd_pcm* pcm = nullptr;
    KT_ASSERT(t, snd_card_new(nullptr, -1, "ktxfer", nullptr, 0, &card) == 0);
    KT_ASSERT(t, snd_pcm_new(card, "ktxfer", 0, 1, 1, &pcm) == 0);
    snd_pcm_set_ops(pcm, SNDRV_PCM_STREAM_PLAYBACK, &xfer_ops);
    snd_pcm_set_ops(pcm, SNDRV_PCM_STREAM_CAPTURE, &xfer_ops);
    snd_pcm_substream *c = nullptr, *p = nullptr;
    KT_ASSERT(t, open_number(pcm, SNDRV_PCM_STREAM_CAPTURE, 0, &c) == 0);
    KT_ASSERT(t, open_number(pcm, SNDRV_PCM_STREAM_PLAYBACK, 0, &p) == 0);

    // A reader waiting for more when the capture is drained takes what
    // is left, and the stream is then set up again.
    run_ring(c);
    c->runtime->control->avail_min = 1000;
    ring_pos = 100;
    static reader rd;
    rd = {c, 0, 0};
    task_struct* k = kthread_create(read_in_thread, &rd, "kt-pcmread");
    KT_ASSERT(t, !IS_ERR(k));
    kthread_bind(k, 1);
    wake_up_process(k);
    schedule_timeout_uninterruptible(5);
    KT_EXPECT(t, !read_once(rd.done));
    snd_pcm_stream_lock_irq(c);
    ring_pos = 300;
    ignore_result(snd_pcm_update_hw_ptr(c));
    snd_pcm_stream_unlock_irq(c);
    KT_EXPECT_EQ(t, snd_pcm_drain(c, nullptr), 0);
    while (!read_once(rd.done)) schedule_timeout_uninterruptible(1);
    KT_EXPECT_EQ(t, rd.got, 300);
    KT_EXPECT_EQ(t, c->runtime->status->state, SNDRV_PCM_STATE_SETUP);

    // The write ends with the state check: room at the stop threshold
    // is an underrun even before the stream starts.
    run_ring(p);
    p->runtime->status->state = SNDRV_PCM_STATE_PREPARED;
    p->runtime->start_threshold = p->runtime->boundary;
    p->runtime->stop_threshold = 100;
    ring_pos = 0;
    KT_EXPECT_EQ(t, snd_pcm_lib_write(p, reinterpret_cast<void*>(0x1000), 10), 10);
    KT_EXPECT_EQ(t, p->runtime->status->state, SNDRV_PCM_STATE_XRUN);
    c->runtime->status->state = p->runtime->status->state = SNDRV_PCM_STATE_SETUP;
    snd_pcm_release_substream(c);
    snd_pcm_release_substream(p);
    KT_EXPECT_EQ(t, snd_card_free(card), 0);
}

namespace {

unsigned long pcm_ticks;
void count_pcm_ticks(snd_timer_instance*, unsigned long, unsigned long ticks) { pcm_ticks += ticks; }

// A period interrupt at ring position `pos`, one period after the last.
void period_at(snd_pcm_substream* s, snd_pcm_uframes_t pos) {
    ring_pos = pos;
    s->runtime->hw_update_jiffies = jiffies;
    snd_pcm_period_elapsed(s);
}

}  // namespace

KTEST_SUITE(pcm_period_ticks_its_timer) {
    snd_card* card = nullptr;
    snd_pcm* pcm = nullptr;
    KT_ASSERT(t, snd_card_new(nullptr, -1, "kttick", nullptr, 0, &card) == 0);
    KT_ASSERT(t, snd_pcm_new(card, "kttick", 0, 1, 0, &pcm) == 0);
    snd_pcm_set_ops(pcm, SNDRV_PCM_STREAM_PLAYBACK, &xfer_ops);
    KT_ASSERT(t, snd_card_register(card) == 0);
    snd_pcm_substream* p = nullptr;
    KT_ASSERT(t, open_number(pcm, SNDRV_PCM_STREAM_PLAYBACK, 0, &p) == 0);
    snd_timer_ident id = {SNDRV_TIMER_CLASS_PCM, SNDRV_TIMER_SCLASS_NONE, card->number, 0, 0};
    snd_timer_instance* ti = nullptr;
    KT_ASSERT(t, snd_timer_open(&ti, "kt", &id, 0) == 0);
    ti->flags |= SNDRV_TIMER_IFLG_FAST | SNDRV_TIMER_IFLG_AUTO;
    ti->callback = count_pcm_ticks;
    KT_EXPECT_EQ(t, snd_timer_start(ti, 1), 0);
    pcm_ticks = 0;
    run_ring(p);
    p->runtime->control->appl_ptr = 4800;
    // A period the pointer takes ticks the timer once.
    period_at(p, 1200);
    KT_EXPECT_EQ(t, pcm_ticks, 1u);
    // A period whose update overruns stops the stream and ticks nothing;
    // neither does a late interrupt on the stopped stream.
    period_at(p, SNDRV_PCM_POS_XRUN);
    KT_EXPECT_EQ(t, p->runtime->status->state, SNDRV_PCM_STATE_XRUN);
    period_at(p, 2400);
    KT_EXPECT_EQ(t, pcm_ticks, 1u);

    // A blocked writer on a prepared stream that nobody starts gives up
    // after two periods, and at least 10 s.
    run_ring(p);
    p->runtime->status->state = SNDRV_PCM_STATE_PREPARED;
    p->runtime->status->hw_ptr = 0;
    p->runtime->control->appl_ptr = 4800;
    p->runtime->start_threshold = p->runtime->boundary;
    unsigned long t0 = jiffies;
    KT_EXPECT_EQ(t, snd_pcm_lib_write(p, reinterpret_cast<void*>(0x1000), 10), -EIO);
    KT_EXPECT(t, jiffies - t0 >= msecs_to_jiffies(10000));
    KT_EXPECT_EQ(t, snd_timer_close(ti), 0);
    p->runtime->status->state = SNDRV_PCM_STATE_SETUP;
    snd_pcm_release_substream(p);
    KT_EXPECT_EQ(t, snd_card_free(card), 0);
}

// Device 8's playback file takes the minor of device 0's capture file; a
// device whose second file cannot be had leaves no first file behind.
KTEST_SUITE(pcm_registration_refused_midway) {
    snd_card* card = nullptr;
    snd_pcm *eight = nullptr, *zero = nullptr;
    KT_ASSERT(t, snd_card_new(nullptr, -1, "ktclash", nullptr, 0, &card) == 0);
    KT_ASSERT(t, snd_pcm_new(card, "ktclash", 8, 1, 0, &eight) == 0);
    KT_ASSERT(t, snd_pcm_new(card, "ktclash", 0, 1, 1, &zero) == 0);
    KT_EXPECT_EQ(t, snd_card_register(card), -EBUSY);
    const unsigned base = unsigned(card->number) * 32;
    KT_EXPECT(t, snd_lookup_minor_data(base + 24, SNDRV_DEVICE_TYPE_PCM_PLAYBACK) == eight);
    put_device(&card->card_device);
    void* left = snd_lookup_minor_data(base + 16, SNDRV_DEVICE_TYPE_PCM_PLAYBACK);
    KT_EXPECT(t, !left);
    if (left) put_device(&card->card_device);
    KT_EXPECT(t, !zero->streams[SNDRV_PCM_STREAM_PLAYBACK].substream->timer);
    KT_EXPECT_EQ(t, snd_card_free(card), 0);
}
