// PCM buffers: preallocation halving down to what the page allocator can
// give (its largest block is 4 MiB), the runtime buffer that reuses the
// preallocated one, and the fallback allocation's sizes; a device buffer
// mapped to user space stays the stream's while the mapping lives, also
// against set-ups and their release on the other CPU, and a ring stays
// while a transfer copies to or from it.
#include <ulvek/anon_inodes.h>
#include <ulvek/device.h>
#include <ulvek/dma-mapping.h>
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/ktest.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>

#include "kernel/sched/tests/kthread_fixture.h"
#include "mm/tests/vm_fixture.h"
#include "sound/core/core.h"

KTEST_SUITE(pcm_preallocation_and_runtime_buffers) {
    snd_card* card = nullptr;
    snd_pcm* pcm = nullptr;
    KT_ASSERT(t, snd_card_new(nullptr, -1, "ktmem", nullptr, 0, &card) == 0);
    KT_ASSERT(t, snd_pcm_new(card, "ktmem", 0, 1, 0, &pcm) == 0);
    snd_pcm_substream* s = pcm->streams[SNDRV_PCM_STREAM_PLAYBACK].substream;
    // Quiet: the failing orders are expected.
    void* flags = snd_dma_pages_flags(GFP_KERNEL | __GFP_NOWARN);
    // 32 MiB, 16 and 8 cannot be had in one block: 4 MiB after three halvings.
    KT_EXPECT_EQ(t, snd_pcm_lib_preallocate_pages(s, DMA_KIND_PAGES, flags, 32u << 20, 32u << 20), 0);
    KT_EXPECT_EQ(t, s->dma_buffer.bytes, 4u << 20);
    KT_EXPECT_EQ(t, s->max_buffer_bytes, 4u << 20);
    KT_EXPECT_EQ(t, s->dma_limit, 32u << 20);
    KT_EXPECT_EQ(t, snd_pcm_lib_preallocate_free(s), 0);
    KT_EXPECT(t, !s->dma_buffer.area);

    KT_EXPECT_EQ(t, snd_pcm_lib_preallocate_pages(s, DMA_KIND_PAGES, flags, 65536, 65536), 0);
    u8* pre = s->dma_buffer.area;
    KT_ASSERT(t, pre);
    pcm_runtime r = {};
    s->runtime = &r;
    // Within the preallocated buffer: that one, installed (1), then kept (0).
    KT_EXPECT_EQ(t, snd_pcm_lib_malloc_pages(s, 8192), 1);
    KT_EXPECT(t, r.dma_area == pre && r.dma_bytes == 8192);
    KT_EXPECT_EQ(t, snd_pcm_lib_malloc_pages(s, 4096), 0);
    KT_EXPECT(t, r.dma_area == pre && r.dma_bytes == 4096);
    // Larger: a buffer of its own; freeing it leaves the preallocated one.
    KT_EXPECT_EQ(t, snd_pcm_lib_malloc_pages(s, 131072), 1);
    KT_EXPECT(t, r.dma_area && r.dma_area != pre && r.dma_bytes == 131072);
    KT_EXPECT_EQ(t, snd_pcm_lib_free_pages(s), 0);
    KT_EXPECT(t, !r.dma_area && s->dma_buffer.area == pre);
    s->runtime = nullptr;

    // An unknown kind is refused; the fallback goes down to a block the
    // allocator has (12 MiB: 16, 8, then 4 MiB).
    dma_buffer_desc d = {};
    KT_EXPECT_EQ(t, snd_dma_alloc_pages(7, nullptr, 4096, &d), -ENXIO);
    KT_EXPECT_EQ(t, snd_dma_alloc_pages_fallback(DMA_KIND_PAGES, flags, 12u << 20, &d), 0);
    KT_EXPECT_EQ(t, d.bytes, 4u << 20);
    snd_dma_free_pages(&d);
    KT_EXPECT_EQ(t, snd_card_free(card), 0);
}

namespace {

enum : unsigned { HW_PARAMS = 0xC25C4111, HW_FREE = 0x20004112 };

// A driver whose ring is coherent memory of its device, mapped whole, and
// whose hardware can refuse a set-up. It counts the mappings whose pages
// may be in a page table, from its mapping call to the mapping's close,
// and the buffers it freed while one was.
constinit bool refuse_set_up;
constinit snd_pcm_substream* mapped_stream;
constinit atomic_t live_mappings;
constinit atomic_t freed_while_mapped;
constinit const vm_operations_struct* core_data_ops;

int mb_open(snd_pcm_substream* s) {
    s->runtime->hw = {SNDRV_PCM_INFO_MMAP | SNDRV_PCM_INFO_MMAP_VALID | SNDRV_PCM_INFO_INTERLEAVED,
                      1ull << SNDRV_PCM_FORMAT_S16_LE, SNDRV_PCM_RATE_48000, 48000, 48000, 2, 2, 8192, 1024, 4096, 2,
                      8, 0};
    return 0;
}
int mb_close(snd_pcm_substream*) { return 0; }
int mb_hw_params(snd_pcm_substream* s, snd_pcm_hw_params* p) {
    if (refuse_set_up) return -EIO;
    const snd_interval& bytes = p->intervals[SNDRV_PCM_HW_PARAM_BUFFER_BYTES - SNDRV_PCM_HW_PARAM_FIRST_INTERVAL];
    int err = snd_pcm_lib_malloc_pages(s, bytes.min);
    return err < 0 ? err : 0;
}
int mb_hw_free(snd_pcm_substream* s) {
    bool had = s->runtime->dma_area, mapped = atomic_read(&live_mappings);
    int err = snd_pcm_lib_free_pages(s);
    if (!err && had && (mapped || atomic_read(&live_mappings))) atomic_inc(&freed_while_mapped);
    return err;
}
snd_pcm_uframes_t mb_pointer(snd_pcm_substream*) { return 0; }

void mb_area_open(vm_area_struct* a) {
    atomic_inc(&live_mappings);
    core_data_ops->open(a);
}
void mb_area_close(vm_area_struct* a) {
    atomic_dec(&live_mappings);
    core_data_ops->close(a);
}
constexpr vm_operations_struct mb_area_ops = {
    .open = mb_area_open, .close = mb_area_close, .fault = nullptr, .map_pages = nullptr,
    .page_mkwrite = nullptr, .access = nullptr, .name = nullptr, .lookup_special_page = nullptr,
};
int mb_data_mmap(snd_pcm_substream* s, vm_area_struct* a) {
    atomic_inc(&live_mappings);
    int err = snd_pcm_lib_default_mmap(s, a);
    if (err) {
        atomic_dec(&live_mappings);
        return err;
    }
    core_data_ops = a->vm_ops;
    a->vm_ops = &mb_area_ops;
    return 0;
}
constexpr pcm_ops mb_ops = {.open = mb_open, .close = mb_close, .ioctl = snd_pcm_lib_ioctl,
                            .hw_params = mb_hw_params, .hw_free = mb_hw_free, .pointer = mb_pointer,
                            .mmap = mb_data_mmap};

int mb_mmap(file* f, void* area) { return snd_pcm_mmap_data(mapped_stream, f, static_cast<vm_area_struct*>(area)); }
constexpr file_operations mb_fops = {.mmap = mb_mmap};

int set_up(snd_pcm_substream* s) {
    static snd_pcm_hw_params p;
    _snd_pcm_hw_params_any(&p);
    p.masks[SNDRV_PCM_HW_PARAM_ACCESS] = {{1u << SNDRV_PCM_ACCESS_MMAP_INTERLEAVED}};
    p.intervals[SNDRV_PCM_HW_PARAM_BUFFER_BYTES - SNDRV_PCM_HW_PARAM_FIRST_INTERVAL] = {8192, 8192, 0, 0, 1, 0};
    return snd_pcm_kernel_ioctl(s, HW_PARAMS, &p);
}

// Whether the device's whole pool (two pages) is free again.
bool pool_free(device* dev) {
    dma_addr_t h;
    void* a = dma_alloc_coherent(dev, 8192, &h, GFP_KERNEL);
    if (a) dma_free_coherent(dev, 8192, a, h);
    return a;
}

#define KT_ASSERT_RET(t, cond)                 \
    do {                                       \
        if (!KT_EXPECT(t, cond)) return false; \
    } while (0)

// A card on a device with an exclusive two-page coherent pool, and a file
// whose mappings are the card's playback data area.
struct mapped_card {
    device* dev = nullptr;
    page* mem = nullptr;
    snd_card* card = nullptr;
    snd_pcm* pcm = nullptr;
    file* mf = nullptr;

    bool make(ktest* t) {
        dev = static_cast<device*>(kzalloc(sizeof(device), GFP_KERNEL));
        KT_ASSERT_RET(t, dev);
        device_initialize(dev);
        dev->release = [](device* x) { kfree(x); };
        KT_ASSERT_RET(t, !dev_set_name(dev, "kt-sndmap") && !device_add(dev));
        // Two pages of RAM stand in for the device's memory, set aside as such.
        mem = alloc_pages(GFP_KERNEL, 1);
        KT_ASSERT_RET(t, mem);
        for (int i = 0; i < 2; i++) SetPageFlag(mem + i, PG_reserved);
        KT_ASSERT_RET(t, dma_declare_coherent_memory(dev, phys_addr_t(page_to_pfn(mem)) << PAGE_SHIFT, 0x40000000,
                                                     8192, DMA_MEMORY_MAP | DMA_MEMORY_EXCLUSIVE) == DMA_MEMORY_MAP);
        KT_ASSERT_RET(t, snd_card_new(nullptr, -1, "ktmap", nullptr, 0, &card) == 0);
        KT_ASSERT_RET(t, snd_pcm_new(card, "ktmap", 0, 1, 0, &pcm) == 0);
        snd_pcm_set_ops(pcm, SNDRV_PCM_STREAM_PLAYBACK, &mb_ops);
        KT_EXPECT_EQ(t, snd_pcm_lib_preallocate_pages_for_all(pcm, DMA_KIND_DEVICE, dev, 0, 8192), 0);
        mf = anon_inode_getfile("ktsndmap", &mb_fops, nullptr, O_RDWR);
        KT_ASSERT_RET(t, !IS_ERR(mf));
        return true;
    }
    // The card's free result (0 when it is gone cleanly).
    int release() {
        int err = 0;
        if (mf && !IS_ERR(mf)) ignore_result(filp_close(mf, nullptr));
        if (card) err = snd_card_free(card);
        if (dev) dma_release_declared_memory(dev);
        if (mem) {
            for (int i = 0; i < 2; i++) ClearPageFlag(mem + i, PG_reserved);
            __free_pages(mem, 1);
        }
        if (dev) device_unregister(dev);
        *this = {};
        return err;
    }
    ~mapped_card() { ignore_result(release()); }
};

}  // namespace

// The OSS emulation sets a mapped ring up again; when the driver refuses,
// the mapped pages stay the stream's (nobody else is given them) until the
// mapping is gone and the stream is freed or released.  A mapped ring too
// small for a new set-up is not moved either.
KTEST_SUITE(pcm_mapped_buffer_outlives_a_failed_set_up) {
    using namespace vm_test;
    mapped_card c;
    KT_ASSERT(t, c.make(t));
    atomic_set(&freed_while_mapped, 0);
    static file f;
    // The stream ends by a later hw_free, then by its release.
    for (int by_hw_free = 1; by_hw_free >= 0; by_hw_free--) {
        f = {};
        snd_pcm_substream* s = nullptr;
        KT_ASSERT(t, snd_pcm_open_substream(c.pcm, SNDRV_PCM_STREAM_PLAYBACK, &f, &s) == 0);
        mapped_stream = s;
        pcm_runtime* r = s->runtime;
        refuse_set_up = false;
        KT_ASSERT(t, set_up(s) == 0 && r->dma_area && r->dma_bytes == 8192);
        u8* ring = r->dma_area;
        {
            user_space us;
            KT_ASSERT(t, us.mm);
            unsigned long a = vm_mmap(c.mf, 0, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, 0);
            KT_ASSERT(t, !IS_ERR_VALUE(a));
            KT_EXPECT_EQ(t, atomic_read(&s->mapping_count), 1);
            s->oss_opened = true;
            refuse_set_up = true;
            KT_EXPECT_EQ(t, set_up(s), -EIO);
            KT_EXPECT_EQ(t, r->status->state, SNDRV_PCM_STATE_OPEN);
            KT_EXPECT(t, r->dma_area == ring && r->dma_bytes == 8192);
            KT_EXPECT(t, !pool_free(c.dev));
            KT_EXPECT(t, put_u32(a + 4100, 0x5eed));
            KT_EXPECT_EQ(t, *reinterpret_cast<volatile u32*>(ring + 4100), 0x5eedu);
            KT_EXPECT_EQ(t, snd_pcm_lib_malloc_pages(s, 16384), -EBUSY);
            KT_EXPECT(t, r->dma_area == ring);
            KT_EXPECT_EQ(t, vm_munmap(a, 8192), 0);
        }
        s->oss_opened = false;
        KT_EXPECT_EQ(t, atomic_read(&s->mapping_count), 0);
        // Not set up: hw_free is refused, the buffer waits for the next
        // set-up (which takes it again) or the release.
        KT_EXPECT_EQ(t, snd_pcm_kernel_ioctl(s, HW_FREE, nullptr), -EBADFD);
        if (by_hw_free) {
            refuse_set_up = false;
            KT_EXPECT_EQ(t, set_up(s), 0);
            KT_EXPECT(t, r->dma_area == ring);
            KT_EXPECT_EQ(t, snd_pcm_kernel_ioctl(s, HW_FREE, nullptr), 0);
            KT_EXPECT(t, !r->dma_area && pool_free(c.dev));
        }
        snd_pcm_release_substream(s);
        KT_EXPECT(t, pool_free(c.dev));
    }
    KT_EXPECT_EQ(t, atomic_read(&freed_while_mapped), 0);
    KT_EXPECT_EQ(t, c.release(), 0);
}

namespace {

// One thread maps and unmaps the data area, another frees and sets the
// stream up again, each on its own CPU.
struct map_race {
    snd_pcm_substream* s;
    file* mf;
    unsigned long until;  // jiffies
    int mapped, refused, stale, other_errors, frees, set_ups;
};

int race_mapper(void* arg) {
    using namespace vm_test;
    auto* x = static_cast<map_race*>(arg);
    user_space us;
    if (!us.mm) return -ENOMEM;
    for (u32 token = 1; time_before(jiffies, x->until); token++) {
        unsigned long a = vm_mmap(x->mf, 0, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, 0);
        if (IS_ERR_VALUE(a)) {
            if (long(a) == -EBADFD) x->refused++;
            else x->other_errors++;
            continue;
        }
        x->mapped++;
        // While it is mapped the ring stays the stream's: what user space
        // writes is what the stream has.
        u8* ring = *reinterpret_cast<u8* volatile*>(&x->s->runtime->dma_area);
        if (!put_u32(a + 4100, token) || !ring || *reinterpret_cast<volatile u32*>(ring + 4100) != token)
            x->stale++;
        if (vm_munmap(a, 8192)) x->other_errors++;
    }
    return 0;
}

int race_set_upper(void* arg) {
    auto* x = static_cast<map_race*>(arg);
    while (time_before(jiffies, x->until)) {
        int err = snd_pcm_kernel_ioctl(x->s, HW_FREE, nullptr);
        if (!err) x->frees++;
        else if (err != -EBADFD) x->other_errors++;
        err = set_up(x->s);
        if (!err) x->set_ups++;
        else if (err != -EBADFD) x->other_errors++;
    }
    return 0;
}

}  // namespace

// A mapping made on one CPU while the other frees or sets the stream up
// either fails or keeps the ring it mapped: no buffer is freed while its
// pages are mapped. A fork's copy of a mapping counts as one too.
KTEST_SUITE(pcm_mappings_against_set_ups) {
    using namespace vm_test;
    KT_ASSERT(t, num_online_cpus() > 1);
    mapped_card c;
    KT_ASSERT(t, c.make(t));
    static file f;
    f = {};
    snd_pcm_substream* s = nullptr;
    KT_ASSERT(t, snd_pcm_open_substream(c.pcm, SNDRV_PCM_STREAM_PLAYBACK, &f, &s) == 0);
    mapped_stream = s;
    refuse_set_up = false;
    atomic_set(&freed_while_mapped, 0);
    KT_ASSERT(t, set_up(s) == 0);

    static map_race x;
    x = {s, c.mf, jiffies + HZ, 0, 0, 0, 0, 0, 0};
    task_struct* m = ktest_threads::start(race_mapper, &x, "kt-snd-mapper", 1);
    task_struct* h = ktest_threads::start(race_set_upper, &x, "kt-snd-setup", 0);
    KT_ASSERT(t, m && h);
    KT_EXPECT_EQ(t, ktest_threads::finish(m), 0);
    KT_EXPECT_EQ(t, ktest_threads::finish(h), 0);
    pr_info("pcm_mappings_against_set_ups: %d mapped, %d refused, %d freed, %d set up\n", x.mapped, x.refused,
            x.frees, x.set_ups);
    KT_EXPECT(t, x.mapped > 0 && x.refused > 0 && x.frees > 0);
    KT_EXPECT_EQ(t, x.stale, 0);
    KT_EXPECT_EQ(t, x.other_errors, 0);
    KT_EXPECT_EQ(t, atomic_read(&freed_while_mapped), 0);
    KT_EXPECT_EQ(t, atomic_read(&s->mapping_count), 0);

    // The half of a mapping left after unmapping the other, and a fork's
    // copy of it, hold the ring after the parent unmapped it.
    if (s->runtime->status->state == SNDRV_PCM_STATE_OPEN) KT_EXPECT_EQ(t, set_up(s), 0);
    {
        user_space us;
        KT_ASSERT(t, us.mm);
        unsigned long a = vm_mmap(c.mf, 0, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, 0);
        KT_ASSERT(t, !IS_ERR_VALUE(a));
        KT_EXPECT_EQ(t, vm_munmap(a, 4096), 0);
        KT_EXPECT_EQ(t, atomic_read(&s->mapping_count), 1);
        mm_struct* child = dup_mm(current);
        KT_ASSERT(t, child);
        KT_EXPECT_EQ(t, atomic_read(&s->mapping_count), 2);
        KT_EXPECT_EQ(t, vm_munmap(a + 4096, 4096), 0);
        KT_EXPECT_EQ(t, atomic_read(&s->mapping_count), 1);
        KT_EXPECT_EQ(t, snd_pcm_kernel_ioctl(s, HW_FREE, nullptr), -EBADFD);
        KT_EXPECT_EQ(t, set_up(s), -EBADFD);
        user_space::enter(child);
        u32 v = 0;
        KT_EXPECT(t, put_u32(a + 4100, 0xf0e1) && get_u32(a + 4100, &v) && v == 0xf0e1);
        KT_EXPECT_EQ(t, *reinterpret_cast<volatile u32*>(s->runtime->dma_area + 4100), 0xf0e1u);
        user_space::enter(us.mm);
        mmput(child);
        KT_EXPECT_EQ(t, atomic_read(&s->mapping_count), 0);
    }
    KT_EXPECT_EQ(t, snd_pcm_kernel_ioctl(s, HW_FREE, nullptr), 0);
    KT_EXPECT_EQ(t, atomic_read(&freed_while_mapped), 0);
    snd_pcm_release_substream(s);
    KT_EXPECT(t, pool_free(c.dev));
    KT_EXPECT_EQ(t, c.release(), 0);
}

namespace {

enum : unsigned { SW_PARAMS = 0xC0684113, PREPARE = 0x20004140, RESET = 0x20004141, START = 0x20004142,
                  DROP = 0x20004143 };

// A driver that copies the samples itself (its ring is kernel pages, not
// mappable), counting the buffers freed while a copy was under way.
constinit atomic_t copies_running;
constinit atomic_t freed_in_use;
constinit atomic_t ring_moved_under_copy;

int cp_open(snd_pcm_substream* s) {
    s->runtime->hw = {SNDRV_PCM_INFO_INTERLEAVED, 1ull << SNDRV_PCM_FORMAT_S16_LE, SNDRV_PCM_RATE_48000, 48000, 48000, 2,
                      2, 8192, 1024, 4096, 2, 8, 0};
    return 0;
}
int cp_free_ring(snd_pcm_substream* s) {
    bool had = s->runtime->dma_area, copying = atomic_read(&copies_running);
    int err = snd_pcm_lib_free_pages(s);
    if (!err && had && (copying || atomic_read(&copies_running))) atomic_inc(&freed_in_use);
    return err;
}
int cp_copy(snd_pcm_substream* s, int, snd_pcm_uframes_t, void*, snd_pcm_uframes_t) {
    atomic_inc(&copies_running);
    auto* area = reinterpret_cast<u8* volatile*>(&s->runtime->dma_area);
    u8* ring = *area;
    for (int i = 0; i < 200; i++) cpu_relax();
    if (!ring || *area != ring) atomic_inc(&ring_moved_under_copy);
    atomic_dec(&copies_running);
    return 0;
}
// The hardware runs between a start and a stop; it is started or
// prepared only with a ring, and the ring is freed only while it stands.
constinit bool cp_running;
constinit atomic_t cp_without_ring;
int cp_prepare(snd_pcm_substream* s) {
    if (!s->runtime->dma_area) atomic_inc(&cp_without_ring);
    return 0;
}
int cp_trigger(snd_pcm_substream* s, int cmd) {
    if (cmd == SNDRV_PCM_TRIGGER_START && !s->runtime->dma_area) atomic_inc(&cp_without_ring);
    cp_running = cmd == SNDRV_PCM_TRIGGER_START;
    return 0;
}
int cp_hw_free(snd_pcm_substream* s) {
    if (cp_running) atomic_inc(&freed_in_use);
    return cp_free_ring(s);
}
constexpr pcm_ops cp_ops = {.open = cp_open, .close = mb_close, .ioctl = snd_pcm_lib_ioctl,
                            .hw_params = mb_hw_params, .hw_free = cp_hw_free, .prepare = cp_prepare,
                            .trigger = cp_trigger, .pointer = mb_pointer, .copy = cp_copy};

int rw_set_up(snd_pcm_substream* s) {
    static snd_pcm_hw_params p;
    _snd_pcm_hw_params_any(&p);
    p.masks[SNDRV_PCM_HW_PARAM_ACCESS] = {{1u << SNDRV_PCM_ACCESS_RW_INTERLEAVED}};
    p.intervals[SNDRV_PCM_HW_PARAM_BUFFER_BYTES - SNDRV_PCM_HW_PARAM_FIRST_INTERVAL] = {8192, 8192, 0, 0, 1, 0};
    int err = snd_pcm_kernel_ioctl(s, HW_PARAMS, &p);
    if (err) return err;
    // Writes fill the ring without starting the stream.
    static snd_pcm_sw_params sw;
    sw = {};
    sw.avail_min = 1;
    sw.start_threshold = sw.stop_threshold = u32(s->runtime->boundary);
    if ((err = snd_pcm_kernel_ioctl(s, SW_PARAMS, &sw))) return err;
    return snd_pcm_kernel_ioctl(s, PREPARE, nullptr);
}

// A thread that writes, or starts and stops the stream, on one CPU while
// another frees its set-up and makes it again.
struct stream_race {
    snd_pcm_substream* s;
    unsigned long until;
    int done, refused, other_errors, frees, busy;
};

int race_writer(void* arg) {
    auto* x = static_cast<stream_race*>(arg);
    static u8 frames[2048];
    while (time_before(jiffies, x->until)) {
        snd_pcm_sframes_t n = snd_pcm_lib_write(x->s, frames, 512);
        if (n > 0) x->done++;
        else if (n == -EAGAIN) ignore_result(snd_pcm_kernel_ioctl(x->s, RESET, nullptr));
        else if (n == -EBADFD) x->refused++;
        else x->other_errors++;
    }
    return 0;
}

int race_starter(void* arg) {
    auto* x = static_cast<stream_race*>(arg);
    while (time_before(jiffies, x->until)) {
        int err = snd_pcm_kernel_ioctl(x->s, PREPARE, nullptr);
        if (!err) err = snd_pcm_kernel_ioctl(x->s, START, nullptr);
        if (!err) x->done++;
        else if (err == -EBADFD || err == -EBUSY || err == -EPIPE) x->refused++;
        else x->other_errors++;
        ignore_result(snd_pcm_kernel_ioctl(x->s, DROP, nullptr));
    }
    return 0;
}

int race_freer(void* arg) {
    auto* x = static_cast<stream_race*>(arg);
    while (time_before(jiffies, x->until)) {
        int err = snd_pcm_kernel_ioctl(x->s, HW_FREE, nullptr);
        if (!err) x->frees++;
        else if (err == -EBUSY) x->busy++;
        else if (err != -EBADFD) x->other_errors++;
        err = rw_set_up(x->s);
        if (err && err != -EBADFD && err != -EBUSY) x->other_errors++;
    }
    return 0;
}

// Runs fn on CPU 1 for a second of box time against set-ups freed and
// made again on CPU 0, on a stream of the copying driver.
void race_set_ups(ktest* t, int (*fn)(void*), const char* what) {
    KT_ASSERT(t, num_online_cpus() > 1);
    snd_card* card = nullptr;
    snd_pcm* pcm = nullptr;
    KT_ASSERT(t, snd_card_new(nullptr, -1, "ktcopy", nullptr, 0, &card) == 0);
    KT_ASSERT(t, snd_pcm_new(card, "ktcopy", 0, 1, 0, &pcm) == 0);
    snd_pcm_set_ops(pcm, SNDRV_PCM_STREAM_PLAYBACK, &cp_ops);
    KT_EXPECT_EQ(t, snd_pcm_lib_preallocate_pages_for_all(pcm, DMA_KIND_PAGES, snd_dma_pages_flags(GFP_KERNEL), 0,
                                                          8192),
                 0);
    static file f;
    f = {};
    f.f_flags = O_NONBLOCK;
    snd_pcm_substream* s = nullptr;
    KT_ASSERT(t, snd_pcm_open_substream(pcm, SNDRV_PCM_STREAM_PLAYBACK, &f, &s) == 0);
    refuse_set_up = false;
    cp_running = false;
    atomic_set(&freed_in_use, 0);
    atomic_set(&ring_moved_under_copy, 0);
    atomic_set(&cp_without_ring, 0);
    KT_ASSERT(t, rw_set_up(s) == 0);
    static stream_race x;
    x = {s, jiffies + HZ, 0, 0, 0, 0, 0};
    task_struct* w = ktest_threads::start(fn, &x, "kt-snd-user", 1);
    task_struct* h = ktest_threads::start(race_freer, &x, "kt-snd-freer", 0);
    KT_ASSERT(t, w && h);
    KT_EXPECT_EQ(t, ktest_threads::finish(w), 0);
    KT_EXPECT_EQ(t, ktest_threads::finish(h), 0);
    pr_info("%s: %d done, %d refused, %d freed, %d refused while in use\n", what, x.done, x.refused, x.frees, x.busy);
    KT_EXPECT(t, x.done > 0 && x.refused > 0 && x.frees > 0);
    KT_EXPECT_EQ(t, x.other_errors, 0);
    KT_EXPECT_EQ(t, atomic_read(&freed_in_use), 0);
    KT_EXPECT_EQ(t, atomic_read(&ring_moved_under_copy), 0);
    KT_EXPECT_EQ(t, atomic_read(&cp_without_ring), 0);
    snd_pcm_release_substream(s);
    KT_EXPECT(t, !cp_running);
    KT_EXPECT_EQ(t, snd_card_free(card), 0);
}

}  // namespace

// A write on one CPU while the other frees the stream's set-up and makes
// it again: no ring is freed or replaced while a copy into it runs (the
// set-up waits its turn: refused while a write runs).
KTEST_SUITE(pcm_transfers_against_set_ups) { race_set_ups(t, race_writer, "pcm_transfers_against_set_ups"); }

// Prepares, starts and stops on one CPU against the same: the hardware is
// prepared and started only with a ring, and no ring goes while it runs.
KTEST_SUITE(pcm_actions_against_set_ups) { race_set_ups(t, race_starter, "pcm_actions_against_set_ups"); }
