// The requests of a PCM device file, through the kernel's own entry, on a
// driver without hardware whose pointer never moves: the set-up and what
// it derives (boundary, latency request, software defaults), the software
// parameter checks, and the pointer, state and status requests.
#include <ulvek/completion.h>
#include <ulvek/delay.h>
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/jiffies.h>
#include <ulvek/kthread.h>
#include <ulvek/ktest.h>
#include <ulvek/mm.h>
#include <ulvek/pm_qos.h>
#include <ulvek/printk.h>
#include <ulvek/rwsem.h>
#include <ulvek/slab.h>

#include "sound/core/core.h"

namespace {

enum : unsigned {
    HW_PARAMS = 0xC25C4111, HW_FREE = 0x20004112, SW_PARAMS = 0xC0684113, DELAY = 0x40044121, HWSYNC = 0x20004122,
    SYNC_PTR = 0xC0844123, PREPARE = 0x20004140, START = 0x20004142, DROP = 0x20004143, DRAIN = 0x20004144,
    PAUSE = 0x80044145, REWIND = 0x80044146, RESUME = 0x20004147, XRUN = 0x20004148, FORWARD = 0x80044149,
};

// What the driver was asked to do, last first.
struct trigger_log {
    int cmds[8];
    unsigned n;
    int last(unsigned back = 0) const { return back < n ? cmds[(n - 1 - back) % 8] : -1; }
};
constinit trigger_log triggers;

int rq_open(snd_pcm_substream* s) {
    s->runtime->hw = {SNDRV_PCM_INFO_INTERLEAVED | SNDRV_PCM_INFO_PAUSE | SNDRV_PCM_INFO_RESUME,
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
int rq_close(snd_pcm_substream*) { return 0; }
int rq_prepare(snd_pcm_substream*) { return 0; }
int rq_trigger(snd_pcm_substream*, int cmd) {
    triggers.cmds[triggers.n++ % 8] = cmd;
    return 0;
}
snd_pcm_uframes_t rq_pointer(snd_pcm_substream*) { return 0; }
constexpr pcm_ops rq_ops = {.open = rq_open,
                            .close = rq_close,
                            .ioctl = snd_pcm_lib_ioctl,
                            .prepare = rq_prepare,
                            .trigger = rq_trigger,
                            .pointer = rq_pointer};

// A request whose argument is a frame count in and the result out.
int frames_request(snd_pcm_substream* s, unsigned cmd, u32* frames) { return snd_pcm_kernel_ioctl(s, cmd, frames); }

int set_up(snd_pcm_substream* s, snd_pcm_hw_params* p, u32 period, u32 buffer) {
    _snd_pcm_hw_params_any(p);
    p->intervals[SNDRV_PCM_HW_PARAM_PERIOD_SIZE - SNDRV_PCM_HW_PARAM_FIRST_INTERVAL] = {period, period, 0, 0, 1, 0};
    p->intervals[SNDRV_PCM_HW_PARAM_BUFFER_SIZE - SNDRV_PCM_HW_PARAM_FIRST_INTERVAL] = {buffer, buffer, 0, 0, 1, 0};
    return snd_pcm_kernel_ioctl(s, HW_PARAMS, p);
}

// The sync-pointer record: flags, then the status and control areas.
struct sync_ptr {
    u32 words[33];
    u32& flags() { return words[0]; }
    u32& appl_ptr() { return words[17]; }
    u32& avail_min() { return words[18]; }
};

int state_of(const snd_pcm_substream* s) { return s->runtime->status->state; }

}  // namespace

KTEST_SUITE(pcm_set_up_and_software_parameters) {
    snd_card* card = nullptr;
    snd_pcm* pcm = nullptr;
    KT_ASSERT(t, snd_card_new(nullptr, -1, "ktreq", nullptr, 0, &card) == 0);
    KT_ASSERT(t, snd_pcm_new(card, "ktreq", 0, 1, 0, &pcm) == 0);
    snd_pcm_set_ops(pcm, SNDRV_PCM_STREAM_PLAYBACK, &rq_ops);
    static file f;
    f = {};
    snd_pcm_substream* s = nullptr;
    KT_ASSERT(t, snd_pcm_open_substream(pcm, SNDRV_PCM_STREAM_PLAYBACK, &f, &s) == 0);
    pcm_runtime* r = s->runtime;
    auto* p = static_cast<snd_pcm_hw_params*>(kmalloc(sizeof(snd_pcm_hw_params), GFP_KERNEL));
    KT_ASSERT(t, p);

    // The boundary is the largest buffer multiple by a power of two that
    // leaves room for one more buffer below 2^31; the CPU may leave DMA
    // waiting for three quarters of a period.
    static constexpr struct {
        u32 period, buffer;
        snd_pcm_uframes_t boundary;
        s32 latency_us;
    } set_ups[] = {{1024, 2048, 0x40000000, 16000}, {500, 1000, 0x7D000000, 7812}, {1500, 6000, 0x5DC00000, 23437}};
    for (const auto& c : set_ups) {
        KT_EXPECT_EQ(t, set_up(s, p, c.period, c.buffer), 0);
        KT_EXPECT_EQ(t, state_of(s), SNDRV_PCM_STATE_SETUP);
        KT_EXPECT_EQ(t, r->boundary, c.boundary);
        KT_EXPECT_EQ(t, r->control->avail_min, c.period);
        KT_EXPECT(t, r->start_threshold == 1 && r->stop_threshold == c.buffer && r->silence_size == 0);
        KT_EXPECT(t, pm_qos_request_active(&s->latency_request));
        KT_EXPECT_EQ(t, s->latency_request.node.prio, c.latency_us);
    }

    // A bad record is written back, its boundary filled only when the
    // checks passed.
    static constexpr struct {
        s32 tstamp_mode;
        u32 avail_min, silence_threshold, silence_size;
        int result;
    } sws[] = {
        {2, 1, 0, 0, -EINVAL},
        {-1, 1, 0, 0, -EINVAL},
        {0, 0, 0, 0, -EINVAL},
        {0, 1, 7000, 0, -EINVAL},
        {0, 1, 0, 0x5DC00000, 0},
        {1, 1, 0, 0, 0},
    };
    for (const auto& c : sws) {
        snd_pcm_sw_params sw = {};
        sw.tstamp_mode = c.tstamp_mode;
        sw.avail_min = c.avail_min;
        sw.silence_threshold = c.silence_threshold;
        sw.silence_size = c.silence_size;
        sw.stop_threshold = 6000;
        KT_EXPECT_EQ(t, snd_pcm_kernel_ioctl(s, SW_PARAMS, &sw), c.result);
        KT_EXPECT_EQ(t, sw.boundary, c.result ? 0u : 0x5DC00000u);
    }

    // Set-up and its release are refused while the ring is mapped.
    atomic_set(&s->mapping_count, 1);
    KT_EXPECT_EQ(t, set_up(s, p, 1024, 2048), -EBADFD);
    KT_EXPECT_EQ(t, snd_pcm_kernel_ioctl(s, HW_FREE, nullptr), -EBADFD);
    atomic_set(&s->mapping_count, 0);
    KT_EXPECT_EQ(t, snd_pcm_kernel_ioctl(s, HW_FREE, nullptr), 0);
    KT_EXPECT_EQ(t, state_of(s), SNDRV_PCM_STATE_OPEN);
    KT_EXPECT(t, !pm_qos_request_active(&s->latency_request));
    KT_EXPECT_EQ(t, snd_pcm_kernel_ioctl(s, HW_FREE, nullptr), -EBADFD);
    kfree(p);
    snd_pcm_release_substream(s);
    KT_EXPECT_EQ(t, snd_card_free(card), 0);
}

KTEST_SUITE(pcm_pointer_and_state_requests) {
    snd_card* card = nullptr;
    snd_pcm* pcm = nullptr;
    KT_ASSERT(t, snd_card_new(nullptr, -1, "ktreq", nullptr, 0, &card) == 0);
    KT_ASSERT(t, snd_pcm_new(card, "ktreq", 0, 1, 0, &pcm) == 0);
    snd_pcm_set_ops(pcm, SNDRV_PCM_STREAM_PLAYBACK, &rq_ops);
    static file f;
    f = {};
    snd_pcm_substream* s = nullptr;
    KT_ASSERT(t, snd_pcm_open_substream(pcm, SNDRV_PCM_STREAM_PLAYBACK, &f, &s) == 0);
    pcm_runtime* r = s->runtime;
    auto* p = static_cast<snd_pcm_hw_params*>(kmalloc(sizeof(snd_pcm_hw_params), GFP_KERNEL));
    KT_ASSERT(t, p);
    KT_ASSERT(t, set_up(s, p, 1024, 2048) == 0);
    kfree(p);
    triggers = {};

    // Nothing queued: a start is an underrun at once, unless the stream
    // never stops for one.
    KT_EXPECT_EQ(t, snd_pcm_kernel_ioctl(s, PREPARE, nullptr), 0);
    KT_EXPECT_EQ(t, snd_pcm_kernel_ioctl(s, START, nullptr), -EPIPE);
    KT_EXPECT_EQ(t, triggers.n, 0u);

    // The sync pointer writes the application's pointer and wake level
    // unless asked to read them.
    sync_ptr sp = {};
    sp.appl_ptr() = 1000;
    sp.avail_min() = 7;
    KT_EXPECT_EQ(t, snd_pcm_kernel_ioctl(s, SYNC_PTR, &sp), 0);
    KT_EXPECT(t, r->control->appl_ptr == 1000 && r->control->avail_min == 7);
    sp.flags() = 0x6;
    sp.appl_ptr() = 5;
    sp.avail_min() = 5;
    KT_EXPECT_EQ(t, snd_pcm_kernel_ioctl(s, SYNC_PTR, &sp), 0);
    KT_EXPECT(t, sp.appl_ptr() == 1000 && sp.avail_min() == 7 && r->control->appl_ptr == 1000);

    // 1000 frames queued: that is the delay and all a rewind can take back.
    s32 delay = 0;
    KT_EXPECT_EQ(t, snd_pcm_kernel_ioctl(s, DELAY, &delay), 0);
    KT_EXPECT_EQ(t, delay, 1000);
    KT_EXPECT_EQ(t, snd_pcm_kernel_ioctl(s, HWSYNC, nullptr), 0);
    KT_EXPECT_EQ(t, snd_pcm_kernel_ioctl(s, XRUN, nullptr), -EBADFD);
    u32 frames = 5000;
    KT_EXPECT_EQ(t, frames_request(s, REWIND, &frames), 0);
    KT_EXPECT_EQ(t, frames, 1000u);
    KT_EXPECT_EQ(t, r->control->appl_ptr, 0u);
    frames = 100;
    KT_EXPECT_EQ(t, frames_request(s, FORWARD, &frames), 0);
    KT_EXPECT(t, frames == 100 && r->control->appl_ptr == 100);

    // Running and paused: a paused stream moves forward but not back, and
    // a drop releases the pause before it stops.
    snd_pcm_sw_params sw = {};
    sw.avail_min = 1;
    sw.stop_threshold = u32(r->boundary);
    KT_ASSERT(t, snd_pcm_kernel_ioctl(s, SW_PARAMS, &sw) == 0);
    KT_EXPECT_EQ(t, snd_pcm_kernel_ioctl(s, START, nullptr), 0);
    KT_EXPECT(t, state_of(s) == SNDRV_PCM_STATE_RUNNING && triggers.last() == SNDRV_PCM_TRIGGER_START);
    KT_EXPECT_EQ(t, snd_pcm_kernel_ioctl(s, PAUSE, reinterpret_cast<void*>(1)), 0);
    KT_EXPECT(t, state_of(s) == SNDRV_PCM_STATE_PAUSED && triggers.last() == SNDRV_PCM_TRIGGER_PAUSE_PUSH);
    KT_EXPECT_EQ(t, snd_pcm_kernel_ioctl(s, PAUSE, reinterpret_cast<void*>(1)), -EBADFD);
    frames = 10;
    KT_EXPECT_EQ(t, frames_request(s, FORWARD, &frames), 0);
    KT_EXPECT(t, frames == 10 && r->control->appl_ptr == 110);
    frames = 10;
    KT_EXPECT_EQ(t, frames_request(s, REWIND, &frames), -EBADFD);
    KT_EXPECT_EQ(t, s32(frames), -EBADFD);
    KT_EXPECT_EQ(t, snd_pcm_kernel_ioctl(s, DROP, nullptr), 0);
    KT_EXPECT_EQ(t, state_of(s), SNDRV_PCM_STATE_SETUP);
    KT_EXPECT(t, triggers.last(1) == SNDRV_PCM_TRIGGER_PAUSE_RELEASE && triggers.last() == SNDRV_PCM_TRIGGER_STOP);
    KT_EXPECT_EQ(t, r->control->appl_ptr, 110u);

    // Suspend saves the state once; a second suspend is no error for the
    // device-wide call; a suspended stream cannot be dropped, and resumes
    // where it was.
    KT_ASSERT(t, snd_pcm_kernel_ioctl(s, PREPARE, nullptr) == 0);
    KT_ASSERT(t, snd_pcm_kernel_ioctl(s, START, nullptr) == 0);
    KT_EXPECT_EQ(t, snd_pcm_suspend(s), 0);
    KT_EXPECT(t, state_of(s) == SNDRV_PCM_STATE_SUSPENDED && triggers.last() == SNDRV_PCM_TRIGGER_SUSPEND);
    KT_EXPECT_EQ(t, r->status->suspended_state, SNDRV_PCM_STATE_RUNNING);
    KT_EXPECT_EQ(t, snd_pcm_suspend(s), -EBUSY);
    KT_EXPECT_EQ(t, snd_pcm_suspend_all(pcm), 0);
    KT_EXPECT_EQ(t, snd_pcm_kernel_ioctl(s, DROP, nullptr), -EBADFD);
    frames = 1;
    KT_EXPECT_EQ(t, frames_request(s, FORWARD, &frames), -ESTRPIPE);
    KT_EXPECT_EQ(t, snd_pcm_kernel_ioctl(s, RESUME, nullptr), 0);
    KT_EXPECT(t, state_of(s) == SNDRV_PCM_STATE_RUNNING && triggers.last() == SNDRV_PCM_TRIGGER_RESUME);

    // A status request hands over the largest avail and the overrange
    // count, and starts both again.
    // (more than a buffer: no pointer update can have seen it).
    r->avail_max = 5000;
    r->overrange_count = 3;
    pcm_status_record st;
    KT_EXPECT_EQ(t, snd_pcm_status(s, &st), 0);
    KT_EXPECT(t, st.avail_max == 5000 && st.overrange == 3 && st.state == SNDRV_PCM_STATE_RUNNING);
    KT_EXPECT_EQ(t, snd_pcm_status(s, &st), 0);
    KT_EXPECT(t, st.avail_max <= 2048 && st.overrange == 0);

    // A non-blocking drain of a running stream leaves it draining; an
    // empty prepared one is set up again at once.
    s->f_flags = O_NONBLOCK;
    KT_EXPECT_EQ(t, snd_pcm_kernel_ioctl(s, DRAIN, nullptr), -EAGAIN);
    KT_EXPECT_EQ(t, state_of(s), SNDRV_PCM_STATE_DRAINING);
    KT_EXPECT_EQ(t, snd_pcm_kernel_ioctl(s, DROP, nullptr), 0);
    s->f_flags = 0;
    KT_ASSERT(t, snd_pcm_kernel_ioctl(s, PREPARE, nullptr) == 0);
    KT_EXPECT_EQ(t, snd_pcm_kernel_ioctl(s, DRAIN, nullptr), 0);
    KT_EXPECT_EQ(t, state_of(s), SNDRV_PCM_STATE_SETUP);

    snd_pcm_release_substream(s);
    KT_EXPECT_EQ(t, snd_card_free(card), 0);
}

KTEST_SUITE(pcm_data_area_faults) {
    snd_card* card = nullptr;
    snd_pcm* pcm = nullptr;
    KT_ASSERT(t, snd_card_new(nullptr, -1, "ktmap", nullptr, 0, &card) == 0);
    KT_ASSERT(t, snd_pcm_new(card, "ktmap", 0, 1, 0, &pcm) == 0);
    snd_pcm_set_ops(pcm, SNDRV_PCM_STREAM_PLAYBACK, &rq_ops);
    static file f;
    f = {};
    snd_pcm_substream* s = nullptr;
    KT_ASSERT(t, snd_pcm_open_substream(pcm, SNDRV_PCM_STREAM_PLAYBACK, &f, &s) == 0);
    pcm_runtime* r = s->runtime;
    // A buffer without pages of its own is mapped page by page.
    static vm_area_struct area;
    area = {};
    area.owner_data = s;
    KT_ASSERT(t, snd_pcm_lib_default_mmap(s, &area) == 0 && area.vm_ops && area.vm_ops->fault);
    static fault_request req;
    // A mapping that outlived its buffer (a set-up that failed while the
    // ring was mapped frees it) reaches no page at all.
    req = {};
    KT_EXPECT_EQ(t, area.vm_ops->fault(&area, &req), FAULT_RES_SIGBUS);
    KT_EXPECT(t, !req.result_page);
    // 5000 bytes: two pages, the second one partly used.
    unsigned long pages = __get_free_pages(GFP_KERNEL, 1);
    KT_ASSERT(t, pages);
    r->dma_area = reinterpret_cast<unsigned char*>(pages);
    r->dma_bytes = 5000;
    static constexpr struct {
        unsigned long file_page;
        int result;
    } faults[] = {{0, 0}, {1, 0}, {2, FAULT_RES_SIGBUS}};
    for (const auto& c : faults) {
        req = {};
        req.file_page = c.file_page;
        KT_EXPECT_EQ(t, area.vm_ops->fault(&area, &req), c.result);
        if (c.result) continue;
        KT_EXPECT(t, req.result_page == virt_to_page(r->dma_area + c.file_page * PAGE_SIZE));
        if (req.result_page) put_page(req.result_page);
    }
    r->dma_area = nullptr;
    r->dma_bytes = 0;
    free_pages(pages, 1);
    snd_pcm_release_substream(s);
    KT_EXPECT_EQ(t, snd_card_free(card), 0);
}

namespace {

struct drainer {
    snd_pcm_substream* s;
    int result;
    completion done;
};

int drain_in_thread(void* arg) {
    auto* d = static_cast<drainer*>(arg);
    d->result = snd_pcm_drain(d->s, nullptr);
    complete(&d->done);
    return 0;
}

}  // namespace

// A drain of a linked capture stream sleeps on the draining playback
// member's queue; when that member leaves the group it may be freed
// before the drainer runs again, so the unlink must take the drainer off
// its queue.
KTEST_SUITE(pcm_drainer_leaves_an_unlinked_queue) {
    snd_card* card = nullptr;
    snd_pcm* pcm = nullptr;
    KT_ASSERT(t, snd_card_new(nullptr, -1, "ktdrain", nullptr, 0, &card) == 0);
    KT_ASSERT(t, snd_pcm_new(card, "ktdrain", 0, 1, 1, &pcm) == 0);
    snd_pcm_set_ops(pcm, SNDRV_PCM_STREAM_PLAYBACK, &rq_ops);
    snd_pcm_set_ops(pcm, SNDRV_PCM_STREAM_CAPTURE, &rq_ops);
    static file fp, fc;
    fp = {};
    fc = {};
    snd_pcm_substream *p = nullptr, *c = nullptr;
    KT_ASSERT(t, snd_pcm_open_substream(pcm, SNDRV_PCM_STREAM_PLAYBACK, &fp, &p) == 0);
    KT_ASSERT(t, snd_pcm_open_substream(pcm, SNDRV_PCM_STREAM_CAPTURE, &fc, &c) == 0);
    auto* hp = static_cast<snd_pcm_hw_params*>(kmalloc(sizeof(snd_pcm_hw_params), GFP_KERNEL));
    KT_ASSERT(t, hp);
    KT_EXPECT_EQ(t, set_up(p, hp, 1024, 2048), 0);
    KT_EXPECT_EQ(t, set_up(c, hp, 1024, 2048), 0);
    kfree(hp);
    snd_pcm_sw_params sw = {};
    sw.avail_min = 1;
    sw.stop_threshold = u32(p->runtime->boundary);
    KT_EXPECT_EQ(t, snd_pcm_kernel_ioctl(p, SW_PARAMS, &sw), 0);
    snd_pcm_substream* const both[] = {c, p};
    for (snd_pcm_substream* s : both) {
        KT_EXPECT_EQ(t, snd_pcm_kernel_ioctl(s, PREPARE, nullptr), 0);
        KT_EXPECT_EQ(t, snd_pcm_kernel_ioctl(s, START, nullptr), 0);
    }
    // Linked as the link request links them: capture first.
    auto* g = static_cast<pcm_group*>(kzalloc(sizeof(pcm_group), GFP_KERNEL));
    KT_ASSERT(t, g);
    spin_lock_init(&g->lock);
    mutex_init(&g->mutex);
    INIT_LIST_HEAD(&g->substreams);
    for (snd_pcm_substream* s : both) {
        list_del(&s->link_list);
        list_add_tail(&s->link_list, &g->substreams);
        s->group = g;
    }
    g->count = 2;

    static drainer d;
    d = {c, 1, {}};
    init_completion(&d.done);
    task_struct* k = kthread_run(drain_in_thread, &d, "kt-pcmdrain");
    KT_ASSERT(t, !IS_ERR(k));
    for (int i = 0; i < 200 && !waitqueue_active(&p->runtime->sleep); ++i) msleep(1);
    KT_EXPECT(t, waitqueue_active(&p->runtime->sleep));
    KT_EXPECT(t, state_of(p) == SNDRV_PCM_STATE_DRAINING && state_of(c) == SNDRV_PCM_STATE_SETUP);
    // Woken without the queue (as a signal wakes it), the drainer waits
    // for the power lock while the playback member leaves the group.
    mutex_lock(&card->power_lock);
    wake_up_process(k);
    KT_EXPECT_EQ(t, snd_pcm_unlink(c), 0);
    KT_EXPECT(t, !waitqueue_active(&p->runtime->sleep));
    mutex_unlock(&card->power_lock);
    KT_ASSERT(t, wait_for_completion_timeout(&d.done, msecs_to_jiffies(2000)) != 0);
    KT_EXPECT_EQ(t, d.result, 0);

    KT_EXPECT_EQ(t, snd_pcm_kernel_ioctl(p, DROP, nullptr), 0);
    snd_pcm_release_substream(c);
    snd_pcm_release_substream(p);
    KT_EXPECT_EQ(t, snd_card_free(card), 0);
}

namespace {

enum : unsigned { RESET = 0x20004141 };

// A driver whose operations sleep (stream locks are mutexes): its reset
// step waits, with the link semaphore held for reading by the prepare or
// reset that called it, until a link change waits for the semaphore.
constinit bool na_uses_lib_reset, na_waits;
int na_ioctl(snd_pcm_substream* s, unsigned cmd, void* arg) {
    if (cmd == SNDRV_PCM_IOCTL1_RESET) {
        for (int i = 0; na_waits && i < 2000 && list_empty(&snd_pcm_link_rwsem.wait_list); ++i) msleep(1);
        if (!na_uses_lib_reset) return 0;
    }
    return snd_pcm_lib_ioctl(s, cmd, arg);
}
constexpr pcm_ops na_ops = {.open = rq_open,
                            .close = rq_close,
                            .ioctl = na_ioctl,
                            .prepare = rq_prepare,
                            .trigger = rq_trigger,
                            .pointer = rq_pointer};

struct request_thread {
    snd_pcm_substream* s;
    unsigned cmd;
    int result;
    completion done;
};

int request_in_thread(void* arg) {
    auto* x = static_cast<request_thread*>(arg);
    x->result = snd_pcm_kernel_ioctl(x->s, x->cmd, nullptr);
    complete(&x->done);
    return 0;
}

int unlink_in_thread(void* arg) {
    auto* x = static_cast<request_thread*>(arg);
    x->result = snd_pcm_unlink(x->s);
    complete(&x->done);
    return 0;
}

// Prepares and drains (an empty ring: at once), or unlinks, until the
// deadline; the result is the first unexpected error.
struct loop_thread {
    snd_pcm_substream* s;
    unsigned long until;
    bool drainer;
    int result, rounds;
    completion done;
};

int loop_in_thread(void* arg) {
    auto* x = static_cast<loop_thread*>(arg);
    while (!x->result && time_before(jiffies, x->until)) {
        if (x->drainer) {
            int err = snd_pcm_kernel_ioctl(x->s, PREPARE, nullptr);
            if (!err) err = snd_pcm_kernel_ioctl(x->s, DRAIN, nullptr);
            x->result = err;
        } else if (int err = snd_pcm_unlink(x->s); err != -EALREADY) {
            x->result = err ? err : -EINVAL;
        }
        x->rounds++;
    }
    complete(&x->done);
    return 0;
}

}  // namespace

// On a device whose operations sleep, a prepare, reset or drain holds the
// link semaphore for reading, then takes the stream lock; a link change
// that waits for the semaphore meanwhile (new readers queue behind it)
// must not leave both waiting for ever.
KTEST_SUITE(pcm_sleeping_actions_against_link_changes) {
    KT_ASSERT(t, num_online_cpus() > 1);
    snd_card* card = nullptr;
    snd_pcm* pcm = nullptr;
    KT_ASSERT(t, snd_card_new(nullptr, -1, "ktnonat", nullptr, 0, &card) == 0);
    KT_ASSERT(t, snd_pcm_new(card, "ktnonat", 0, 1, 0, &pcm) == 0);
    pcm->nonatomic_ops = true;
    snd_pcm_set_ops(pcm, SNDRV_PCM_STREAM_PLAYBACK, &na_ops);
    static file f;
    f = {};
    snd_pcm_substream* s = nullptr;
    KT_ASSERT(t, snd_pcm_open_substream(pcm, SNDRV_PCM_STREAM_PLAYBACK, &f, &s) == 0);
    auto* hp = static_cast<snd_pcm_hw_params*>(kmalloc(sizeof(snd_pcm_hw_params), GFP_KERNEL));
    KT_ASSERT(t, hp);
    KT_EXPECT_EQ(t, set_up(s, hp, 1024, 2048), 0);
    kfree(hp);
    // The library's reset step and the prepare's last step each take the
    // stream lock; a driver without the former shows the latter alone.
    static const struct {
        unsigned cmd;
        bool lib_reset;
    } cases[] = {{PREPARE, true}, {PREPARE, false}, {RESET, true}};
    na_waits = true;
    for (const auto& c : cases) {
        na_uses_lib_reset = c.lib_reset;
        static request_thread rq, ul;
        rq = {s, c.cmd, 1, {}};
        ul = {s, 0, 1, {}};
        init_completion(&rq.done);
        init_completion(&ul.done);
        task_struct* a = kthread_create(request_in_thread, &rq, "kt-pcmreq");
        KT_ASSERT(t, !IS_ERR(a));
        kthread_bind(a, 1);
        wake_up_process(a);
        // The request is in the driver: it holds the semaphore.
        for (int i = 0; i < 200 && !rwsem_is_locked(&snd_pcm_link_rwsem); ++i) msleep(1);
        KT_EXPECT(t, rwsem_is_locked(&snd_pcm_link_rwsem));
        task_struct* b = kthread_create(unlink_in_thread, &ul, "kt-pcmunlink");
        KT_ASSERT(t, !IS_ERR(b));
        kthread_bind(b, 0);
        wake_up_process(b);
        bool req_done = wait_for_completion_timeout(&rq.done, msecs_to_jiffies(3000));
        bool unlink_done = wait_for_completion_timeout(&ul.done, msecs_to_jiffies(3000));
        KT_EXPECT(t, req_done && unlink_done);
        if (!req_done || !unlink_done) {
            pr_err("pcm_sleeping_actions_against_link_changes: request %x (library reset %d) and unlink stuck\n",
                   c.cmd, c.lib_reset);
            return;  // both threads hold what the rest would need
        }
        KT_EXPECT_EQ(t, rq.result, 0);
        KT_EXPECT_EQ(t, ul.result, -EALREADY);
        KT_EXPECT_EQ(t, state_of(s), SNDRV_PCM_STATE_PREPARED);
    }
    // Drain reads the semaphore, then takes the stream lock: nothing of the
    // driver runs between, so unlinks on the other CPU race it instead.
    na_uses_lib_reset = true;
    na_waits = false;
    static loop_thread lt[2];
    for (int i = 0; i < 2; i++) {
        lt[i] = {s, jiffies + HZ / 4, i == 0, 0, 0, {}};
        init_completion(&lt[i].done);
        task_struct* k = kthread_create(loop_in_thread, &lt[i], "kt-pcmloop");
        KT_ASSERT(t, !IS_ERR(k));
        kthread_bind(k, i);
        wake_up_process(k);
    }
    bool loops_done = true;
    for (auto& l : lt) loops_done &= wait_for_completion_timeout(&l.done, msecs_to_jiffies(3000)) != 0;
    if (!KT_EXPECT(t, loops_done)) return;
    pr_info("pcm_sleeping_actions_against_link_changes: %d drains, %d unlinks\n", lt[0].rounds, lt[1].rounds);
    KT_EXPECT_EQ(t, lt[0].result, 0);
    KT_EXPECT_EQ(t, lt[1].result, 0);
    KT_EXPECT(t, lt[0].rounds > 0 && lt[1].rounds > 0);
    snd_pcm_release_substream(s);
    KT_EXPECT_EQ(t, snd_card_free(card), 0);
}
