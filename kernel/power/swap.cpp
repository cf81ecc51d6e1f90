// The hibernation image on a swap area: its pages go to free slots, map
// pages list where each went, and the area's header carries a signature
// pointing at the first map page until the image is found at boot.
#include <ulvek/bio.h>
#include <ulvek/blkdev.h>
#include <ulvek/crc32.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/gfp.h>
#include <ulvek/init.h>
#include <ulvek/kthread.h>
#include <ulvek/list.h>
#include <ulvek/lzo.h>
#include <ulvek/mm.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/swap.h>
#include <ulvek/timekeeping.h>
#include <ulvek/vmalloc.h>
#include <ulvek/vmstat.h>
#include <ulvek/wait.h>

#include "power.h"

namespace {

constexpr char HIBERNATE_SIG[10] = "S1SUSPEND";
constexpr unsigned MAP_PAGE_ENTRIES = PAGE_SIZE / sizeof(u64) - 1;
// Pages gathered into one request when their slots follow each other.
constexpr unsigned BATCH_PAGES = 64;

struct swsusp_header {
    char reserved[PAGE_SIZE - 20 - sizeof(u64) - 2 * sizeof(u32)];
    u32 crc32;
    u64 image;
    u32 flags;
    char orig_sig[10];
    char sig[10];
} __attribute__((packed));
static_assert(sizeof(swsusp_header) == PAGE_SIZE && __builtin_offsetof(swsusp_header, crc32) == 4060 &&
              __builtin_offsetof(swsusp_header, sig) == 4086);

struct swap_map_page {
    u64 entries[MAP_PAGE_ENTRIES];
    u64 next_swap;
};
static_assert(sizeof(swap_map_page) == PAGE_SIZE);

// The slots the image holds, as runs.
struct swsusp_extent {
    list_link link;
    unsigned long start, end;
};
constinit LIST_HEAD(swsusp_extents);

constinit swsusp_header* header;
constinit bdev* resume_bdev;

// Requests in flight, waited for together. The writer's pages are copies
// of their own, freed as each request completes; the reader's belong to
// its read-ahead ring. Only the image writer and reader use them, under
// pm_mutex.
struct hib_chain {
    atomic_t pending;
    int error;
    bool owns_pages;
};
constinit hib_chain write_chain = {{0}, 0, true};
constinit hib_chain ring_chain = {{0}, 0, false};
constinit DECLARE_WAIT_QUEUE_HEAD(chain_wait);

void hib_end_io(bio* b, int err) {
    auto* c = static_cast<hib_chain*>(b->owner_data);
    if (err) c->error = err;
    if (c->owns_pages)
        for (unsigned i = 0; i < b->seg_count; i++) __free_page(b->segments[i].page);
    bio_put(b);
    if (atomic_dec_and_test(&c->pending)) wake_up(&chain_wait);
}

// Consecutive pages of one direction in one request; with a chain the
// request is sent without waiting and owns its pages.
struct hib_batch {
    bdev* b;
    u32 rw;
    bio* pending;
    u64 next_off;
    int error;
    hib_chain* chain;
};

int batch_flush(hib_batch* hb) {
    if (hb->pending && hb->chain) {
        atomic_inc(&hb->chain->pending);
        hb->pending->on_complete = hib_end_io;
        hb->pending->owner_data = hb->chain;
        submit_bio(hb->rw, hb->pending);
        hb->pending = nullptr;
    } else if (hb->pending) {
        int err = submit_bio_wait(hb->rw, hb->pending);
        bio_put(hb->pending);
        hb->pending = nullptr;
        if (err && !hb->error) hb->error = err;
    }
    return hb->error;
}

// Sends what is gathered and waits until the chain has completed.
int hib_wait_on_bio_chain(hib_batch* hb) {
    int error = batch_flush(hb);
    if (hb->chain) {
        wait_event(chain_wait, atomic_read(&hb->chain->pending) == 0);
        smp_mb();
        if (hb->chain->error && !error) error = hb->error = hb->chain->error;
    }
    return error;
}

int batch_page(hib_batch* hb, u64 off, void* addr) {
    if (hb->pending && (off != hb->next_off || hb->pending->seg_count == BATCH_PAGES)) batch_flush(hb);
    if (hb->error) return hb->error;
    if (!hb->pending) {
        hb->pending = bio_alloc(GFP_NOIO | gfp_high, BATCH_PAGES);
        if (!hb->pending) return hb->error = -ENOMEM;
        hb->pending->target_bdev = hb->b;
        hb->pending->cursor.sector = off * (PAGE_SIZE >> 9);
    }
    if (bio_add_page(hb->pending, virt_to_page(addr), PAGE_SIZE, 0) != PAGE_SIZE) {
        printk(KERN_ERR "PM: Adding page to bio failed at %llu\n", off * (PAGE_SIZE >> 9));
        return hb->error = -EFAULT;
    }
    hb->next_off = off + 1;
    return 0;
}

// Compressed images: blocks of up to 32 stream pages, each stored as its
// compressed length in 4 bytes followed by the LZO1X-1 output, over as
// many slots as that takes.
constexpr unsigned LZO_UNC_PAGES = 32;
constexpr unsigned long LZO_UNC_SIZE = LZO_UNC_PAGES * PAGE_SIZE;
constexpr unsigned long LZO_HEADER = sizeof(u32);
constexpr unsigned long LZO_CMP_MAX = lzo1x_worst_compress(LZO_UNC_SIZE);
constexpr unsigned LZO_CMP_PAGES = (LZO_HEADER + LZO_CMP_MAX + PAGE_SIZE - 1) / PAGE_SIZE;
static_assert(LZO_CMP_MAX == 139331 && LZO_CMP_PAGES == 35);

unsigned lzo_block_pages(u32 cmp_len) { return static_cast<unsigned>((LZO_HEADER + cmp_len + PAGE_SIZE - 1) / PAGE_SIZE); }

// Compressed images are packed or unpacked by worker threads, one for each
// processor beside the one feeding them (at least one, at most three),
// while another thread takes the CRC of the uncompressed blocks.
constexpr unsigned LZO_THREADS_MAX = 3;

// A worker sleeps until it is given work or told to stop; "done" is set
// when its result is ready.
struct hib_worker {
    task_struct* thread;
    atomic_t ready, done;
    waitqueue_head go_wait, done_wait;
    int ret;
};

void worker_init(hib_worker* w) {
    init_waitqueue_head(&w->go_wait);
    init_waitqueue_head(&w->done_wait);
}

void worker_kick(hib_worker* w) {
    smp_mb();  // the work's inputs before the flag
    atomic_set(&w->ready, 1);
    wake_up(&w->go_wait);
}

int worker_wait(hib_worker* w) {
    wait_event(w->done_wait, atomic_read(&w->done));
    atomic_set(&w->done, 0);
    smp_mb();  // the flag before the results
    return w->ret;
}

// The thread's loop: false when it must end.
bool worker_next(hib_worker* w) {
    wait_event(w->go_wait, atomic_read(&w->ready) || kthread_should_stop());
    if (kthread_should_stop()) return false;
    atomic_set(&w->ready, 0);
    smp_mb();
    return true;
}

void worker_finish(hib_worker* w, int ret) {
    w->ret = ret;
    smp_mb();
    atomic_set(&w->done, 1);
    wake_up(&w->done_wait);
}

struct lzo_thread {
    hib_worker w;
    unsigned long unc_len, cmp_len;
    u8* unc;    // up to 32 stream pages
    u8* cmp;    // the compressed length in 4 bytes, then the LZO output
    void* wrk;  // the compressor's work memory
};

struct crc_thread {
    hib_worker w;
    unsigned blocks;  // how many of the workers' blocks to fold in next
    u32* crc;
    lzo_thread* data;
};

struct lzo_pool {
    unsigned nr;
    lzo_thread t[LZO_THREADS_MAX];
    crc_thread crc;
};

int lzo_compress_threadfn(void* data) {
    auto* d = static_cast<lzo_thread*>(data);
    while (worker_next(&d->w)) {
        d->cmp_len = 0;
        worker_finish(&d->w, lzo1x_1_compress(d->unc, d->unc_len, d->cmp + LZO_HEADER, &d->cmp_len, d->wrk));
    }
    return 0;
}

int lzo_decompress_threadfn(void* data) {
    auto* d = static_cast<lzo_thread*>(data);
    while (worker_next(&d->w)) {
        d->unc_len = LZO_UNC_SIZE;
        worker_finish(&d->w, lzo1x_decompress_safe(d->cmp + LZO_HEADER, d->cmp_len, d->unc, &d->unc_len));
    }
    return 0;
}

int crc32_threadfn(void* data) {
    auto* d = static_cast<crc_thread*>(data);
    while (worker_next(&d->w)) {
        for (unsigned i = 0; i < d->blocks; i++) *d->crc = crc32(*d->crc, d->data[i].unc, d->data[i].unc_len);
        worker_finish(&d->w, 0);
    }
    return 0;
}

void lzo_pool_destroy(lzo_pool* p) {
    if (!p) return;
    // Stopping waits for a thread still at work before its buffers go.
    if (p->crc.w.thread) kthread_stop(p->crc.w.thread);
    for (lzo_thread& d : p->t) {
        if (d.w.thread) kthread_stop(d.w.thread);
        vfree(d.unc);
        vfree(d.cmp);
        vfree(d.wrk);
    }
    vfree(p);
}

lzo_pool* lzo_pool_create(bool compressing, u32* crc) {
    auto* p = static_cast<lzo_pool*>(vzalloc(sizeof(lzo_pool)));
    if (!p) {
        printk(KERN_ERR "PM: Failed to allocate LZO data\n");
        return nullptr;
    }
    unsigned cpus = num_online_cpus();
    p->nr = cpus > 1 ? min(cpus - 1, LZO_THREADS_MAX) : 1;
    for (unsigned i = 0; i < p->nr; i++) {
        lzo_thread& d = p->t[i];
        worker_init(&d.w);
        d.unc = static_cast<u8*>(vmalloc(LZO_UNC_SIZE));
        d.cmp = static_cast<u8*>(vmalloc(LZO_CMP_PAGES * PAGE_SIZE));
        if (compressing) d.wrk = vmalloc(LZO1X_1_MEM_COMPRESS);
        if (!d.unc || !d.cmp || (compressing && !d.wrk)) {
            printk(KERN_ERR "PM: Failed to allocate LZO data\n");
            lzo_pool_destroy(p);
            return nullptr;
        }
    }
    for (unsigned i = 0; i < p->nr; i++) {
        task_struct* k = compressing ? kthread_run(lzo_compress_threadfn, &p->t[i], "image_compress/%u", i)
                                     : kthread_run(lzo_decompress_threadfn, &p->t[i], "image_decompress/%u", i);
        if (IS_ERR(k)) {
            printk(KERN_ERR "PM: Cannot start %scompression threads\n", compressing ? "" : "de");
            lzo_pool_destroy(p);
            return nullptr;
        }
        p->t[i].w.thread = k;
    }
    worker_init(&p->crc.w);
    p->crc.crc = crc;
    p->crc.data = p->t;
    task_struct* k = kthread_run(crc32_threadfn, &p->crc, "image_crc32");
    if (IS_ERR(k)) {
        printk(KERN_ERR "PM: Cannot start CRC32 thread\n");
        lzo_pool_destroy(p);
        return nullptr;
    }
    p->crc.w.thread = k;
    return p;
}

int hib_page_io(bdev* b, u32 rw, u64 off, void* addr) {
    hib_batch hb = {b, rw, nullptr, 0, 0, nullptr};
    batch_page(&hb, off, addr);
    return batch_flush(&hb);
}

bool sig_is(const char* sig, const char* want) { return !memcmp(sig, want, 10); }

}  // namespace

extern "C" {

unsigned long alloc_swapdev_block(int swap) {
    swap_entry e = get_swap_page_of_type(swap);
    if (!e.val) return 0;
    unsigned long off = swp_offset(e);
    swsusp_extent* x;
    list_for_each_entry(x, &swsusp_extents, link) {
        if (off >= x->start && off <= x->end) goto refuse;
        if (x->end + 1 == off) {
            x->end = off;
            return static_cast<unsigned long>(swapdev_block(swap, off));
        }
        if (x->start == off + 1) {
            x->start = off;
            return static_cast<unsigned long>(swapdev_block(swap, off));
        }
    }
    x = static_cast<swsusp_extent*>(kmalloc(sizeof(*x), GFP_KERNEL));
    if (!x) goto refuse;
    x->start = x->end = off;
    list_add_tail(&x->link, &swsusp_extents);
    return static_cast<unsigned long>(swapdev_block(swap, off));
refuse:
    swap_free(e);
    return 0;
}

void free_all_swap_pages(int swap) {
    while (!list_empty(&swsusp_extents)) {
        auto* x = list_first_entry(&swsusp_extents, swsusp_extent, link);
        for (unsigned long off = x->start; off <= x->end; off++) swap_free(swp_entry(static_cast<unsigned>(swap), off));
        list_del(&x->link);
        kfree(x);
    }
}

bool swsusp_swap_in_use() { return !list_empty(&swsusp_extents); }

}  // extern "C"

namespace {

struct swap_writer {
    int type;
    bdev* b;
    swap_map_page* cur;
    u64 cur_swap;
    unsigned k;
    u64 first;
    u32 crc;
    hib_batch io;
    unsigned long reqd_free_pages;
    void* bounce;  // a page in the direct map for synchronous writes
};

int write_map_page(swap_writer* w) { return hib_page_io(w->b, WRITE_SYNC, w->cur_swap, w->cur); }

// A page for the chain: a copy that its request owns, so that the caller
// may reuse the buffer at once. Short of memory, the chain is waited for
// and one more try made; after that the page goes out synchronously.
int chain_write_page(hib_batch* io, u64 off, const void* buf, void* bounce) {
    constexpr gfp_t gfp = GFP_NOIO | __GFP_NOWARN | __GFP_NORETRY;
    unsigned long copy = __get_free_page(gfp);
    if (!copy) {
        int error = hib_wait_on_bio_chain(io);
        if (error) return error;
        copy = __get_free_page(gfp);
    }
    if (!copy) {
        static constinit bool warned = false;
        if (!warned) printk(KERN_WARNING "PM: No memory to copy image pages: writing synchronously\n");
        warned = true;
        // The buffer may be a compression thread's, outside the direct map.
        int error = batch_flush(io);
        memcpy(bounce, buf, PAGE_SIZE);
        return error ? error : hib_page_io(io->b, WRITE_SYNC, off, bounce);
    }
    memcpy(reinterpret_cast<void*>(copy), buf, PAGE_SIZE);
    int error = batch_page(io, off, reinterpret_cast<void*>(copy));
    if (error) free_page(copy);
    return error;
}

unsigned long free_pages_now() { return static_cast<unsigned long>(global_page_state(NR_FREE_PAGES)); }

int swap_write_page(swap_writer* w, void* buf) {
    u64 off = alloc_swapdev_block(w->type);
    if (!off) return -ENOSPC;
    int error = w->io.chain ? chain_write_page(&w->io, off, buf, w->bounce) : batch_page(&w->io, off, buf);
    if (error) return error;
    // Copies in flight must not eat the memory up: past half of what was
    // free, wait for them.
    if (w->io.chain && free_pages_now() <= w->reqd_free_pages) {
        error = hib_wait_on_bio_chain(&w->io);
        if (error) return error;
        w->reqd_free_pages = free_pages_now() / 2;
    }
    w->cur->entries[w->k++] = off;
    if (w->k == MAP_PAGE_ENTRIES) {
        u64 next = alloc_swapdev_block(w->type);
        if (!next) return -ENOSPC;
        w->cur->next_swap = next;
        // Like the pages it lists: a copy through the chain when there is one.
        error = w->io.chain ? chain_write_page(&w->io, w->cur_swap, w->cur, w->bounce) : write_map_page(w);
        if (error) return error;
        memset(w->cur, 0, PAGE_SIZE);
        w->cur_swap = next;
        w->k = 0;
    }
    return 0;
}

int mark_swapfiles(swap_writer* w, unsigned flags) {
    int error = hib_page_io(w->b, 0, swsusp_resume_block, header);
    if (error) return error;
    if (!sig_is(header->sig, "SWAP-SPACE") && !sig_is(header->sig, "SWAPSPACE2")) {
        printk(KERN_ERR "PM: Swap header not found!\n");
        return -ENODEV;
    }
    memcpy(header->orig_sig, header->sig, 10);
    memcpy(header->sig, HIBERNATE_SIG, 10);
    header->image = w->first;
    header->flags = flags;
    if (flags & SF_CRC32_MODE) header->crc32 = w->crc;
    return hib_page_io(w->b, WRITE_SYNC, swsusp_resume_block, header);
}

int save_image(swap_writer* w, snapshot_handle* h, unsigned nr_to_write) {
    printk(KERN_INFO "PM: Saving image data pages (%u pages)...\n", nr_to_write);
    unsigned m = nr_to_write / 10 ? nr_to_write / 10 : 1;
    u64 start = ktime_get_mono_fast_ns();
    int ret = 0;
    unsigned nr = 0;
    while ((ret = snapshot_read_next(h)) > 0) {
        ret = swap_write_page(w, h->buffer);
        if (ret) break;
        if (!(++nr % m)) printk(KERN_INFO "PM: Image saving progress: %3d%%\n", nr / m * 10);
    }
    int err = hib_wait_on_bio_chain(&w->io);
    if (!ret) ret = err;
    if (!ret) printk(KERN_INFO "PM: Image saving done.\n");
    swsusp_show_speed(start, ktime_get_mono_fast_ns(), nr_to_write, "Wrote");
    return ret;
}

// Each round fills every compression thread with up to 32 stream pages and
// sets them off; the CRC thread folds the same blocks in meanwhile, and
// each thread's output goes to the chain in thread order.
int save_image_lzo(swap_writer* w, snapshot_handle* h, unsigned nr_to_write) {
    lzo_pool* p = lzo_pool_create(true, &w->crc);
    if (!p) return -ENOMEM;
    w->reqd_free_pages = free_pages_now() / 2;
    printk(KERN_INFO "PM: Using %u thread(s) for compression.\nPM: Compressing and saving image data (%u pages)...\n",
           p->nr, nr_to_write);
    unsigned m = nr_to_write / 10 ? nr_to_write / 10 : 1;
    u64 start = ktime_get_mono_fast_ns();
    unsigned nr = 0;
    int ret = 0;
    for (;;) {
        unsigned filled = 0;
        for (; filled < p->nr; filled++) {
            lzo_thread& d = p->t[filled];
            unsigned n = 0;
            while (n < LZO_UNC_PAGES && (ret = snapshot_read_next(h)) > 0) {
                memcpy(d.unc + n++ * PAGE_SIZE, h->buffer, PAGE_SIZE);
                if (!(++nr % m)) printk(KERN_INFO "PM: Image saving progress: %3d%%\n", nr / m * 10);
            }
            if (ret < 0 || !n) break;
            d.unc_len = n * PAGE_SIZE;
            worker_kick(&d.w);
        }
        if (!filled) break;
        p->crc.blocks = filled;
        worker_kick(&p->crc.w);
        for (unsigned i = 0; i < filled; i++) {
            lzo_thread& d = p->t[i];
            int r = worker_wait(&d.w);
            if (ret < 0) continue;  // every thread is waited for before the buffers are reused
            if (r != LZO_E_OK) {
                printk(KERN_ERR "PM: LZO compression failed\n");
                ret = -EIO;
                continue;
            }
            if (!d.cmp_len || d.cmp_len > lzo1x_worst_compress(d.unc_len)) {
                printk(KERN_ERR "PM: Invalid LZO compressed length\n");
                ret = -EINVAL;
                continue;
            }
            const u32 len32 = static_cast<u32>(d.cmp_len);
            memcpy(d.cmp, &len32, sizeof(len32));
            for (unsigned k = 0; k < lzo_block_pages(len32) && ret >= 0; k++)
                ret = swap_write_page(w, d.cmp + k * PAGE_SIZE);
        }
        worker_wait(&p->crc.w);
        if (ret < 0) break;
    }
    int err = hib_wait_on_bio_chain(&w->io);
    if (ret > 0) ret = 0;
    if (!ret) ret = err;
    if (!ret) printk(KERN_INFO "PM: Image saving done.\n");
    swsusp_show_speed(start, ktime_get_mono_fast_ns(), nr_to_write, "Wrote");
    lzo_pool_destroy(p);
    return ret;
}

}  // namespace

int swsusp_write(unsigned flags) {
    swap_writer w = {};
    w.type = swap_type_of(swsusp_resume_device, swsusp_resume_block, &w.b);
    if (w.type < 0) {
        printk(KERN_ERR "PM: Cannot find swap device, try swapon -a.\n");
        printk(KERN_ERR "PM: Cannot get swap writer\n");
        return w.type;
    }
    write_chain.error = 0;
    w.io = {w.b, WRITE_SYNC, nullptr, 0, 0, &write_chain};
    int error = -ENOMEM;
    snapshot_handle h = {};
    unsigned pages = static_cast<unsigned>(snapshot_get_image_size());
    w.cur = static_cast<swap_map_page*>(reinterpret_cast<void*>(get_zeroed_page(GFP_NOIO | gfp_high)));
    w.bounce = reinterpret_cast<void*>(__get_free_page(GFP_NOIO | gfp_high));
    if (!w.cur || !w.bounce) {
        printk(KERN_ERR "PM: Cannot get swap writer\n");
        goto out;
    }
    w.reqd_free_pages = free_pages_now() / 2;
    w.cur_swap = w.first = alloc_swapdev_block(w.type);
    if (!w.cur_swap) {
        error = -ENOSPC;
        printk(KERN_ERR "PM: Cannot get swap writer\n");
        goto out;
    }
    if ((flags & SF_NOCOMPRESS_MODE) && count_swap_pages(w.type, 1) <= pages + 1024UL) {
        printk(KERN_ERR "PM: Not enough free swap\n");
        error = -ENOSPC;
        goto out;
    }
    // The header page goes out on its own; the crc covers what follows it.
    error = snapshot_read_next(&h);
    if (error < static_cast<int>(PAGE_SIZE)) {
        if (error >= 0) error = -EFAULT;
        goto out;
    }
    error = swap_write_page(&w, h.buffer);
    if (!error) error = hib_wait_on_bio_chain(&w.io);
    if (!error)
        error = (flags & SF_NOCOMPRESS_MODE) ? save_image(&w, &h, pages - 1) : save_image_lzo(&w, &h, pages - 1);
    if (!error) error = write_map_page(&w);
    if (!error) {
        printk(KERN_INFO "PM: S");
        error = mark_swapfiles(&w, flags);
        printk(KERN_CONT "|\n");
    }
out:
    if (error) {
        // Nothing may still be on its way to slots given back.
        ignore_result(hib_wait_on_bio_chain(&w.io));
        free_all_swap_pages(w.type);
    }
    if (w.cur) free_page(reinterpret_cast<unsigned long>(w.cur));
    if (w.bounce) free_page(reinterpret_cast<unsigned long>(w.bounce));
    bdput(w.b);
    return error;
}

int swsusp_check() {
    resume_bdev = blkdev_get_by_dev(swsusp_resume_device, FMODE_READ | FMODE_WRITE, nullptr);
    if (IS_ERR(resume_bdev)) {
        int error = static_cast<int>(PTR_ERR(resume_bdev));
        resume_bdev = nullptr;
        return error;
    }
    memset(header, 0, PAGE_SIZE);
    int error = hib_page_io(resume_bdev, 0, swsusp_resume_block, header);
    if (!error) {
        if (sig_is(header->sig, HIBERNATE_SIG)) {
            // The area is ordinary swap again before any of the image is
            // loaded: a resume that fails is not tried at the next boot.
            memcpy(header->sig, header->orig_sig, 10);
            error = hib_page_io(resume_bdev, WRITE_SYNC, swsusp_resume_block, header);
            memcpy(header->sig, HIBERNATE_SIG, 10);
        } else {
            error = -EINVAL;
        }
    }
    if (error) swsusp_close(FMODE_READ | FMODE_WRITE);
    return error;
}

void swsusp_close(u32 mode) {
    if (!resume_bdev) return;
    blkdev_put(resume_bdev, mode);
    resume_bdev = nullptr;
}

namespace {

// The chain of map pages, read whole before the image: its length is
// bounded by what memory could hold (an image of every page this box has),
// so a looping chain cannot run on.
struct map_chain {
    swap_map_page** pages;
    unsigned n, cur, k;
};

void free_chain(map_chain* c) {
    for (unsigned i = 0; i < c->n; i++) free_page(reinterpret_cast<unsigned long>(c->pages[i]));
    c->n = 0;
    kfree(c->pages);
    c->pages = nullptr;
}

int read_chain(map_chain* c, u64 off) {
    c->n = c->cur = c->k = 0;
    const unsigned max_pages = static_cast<unsigned>(totalram_pages / MAP_PAGE_ENTRIES + 2);
    c->pages = static_cast<swap_map_page**>(kmalloc(max_pages * sizeof(*c->pages), GFP_KERNEL | gfp_high));
    if (!c->pages) return -ENOMEM;
    while (off) {
        if (c->n == max_pages) {
            free_chain(c);
            return -EINVAL;
        }
        auto* p = reinterpret_cast<swap_map_page*>(get_zeroed_page(GFP_KERNEL | gfp_high));
        if (!p) {
            free_chain(c);
            return -ENOMEM;
        }
        c->pages[c->n++] = p;
        int error = hib_page_io(resume_bdev, 0, off, p);
        if (error) {
            free_chain(c);
            return error;
        }
        off = p->next_swap;
    }
    return 0;
}

u64 chain_next(map_chain* c) {
    if (c->cur >= c->n) return 0;
    u64 off = c->pages[c->cur]->entries[c->k];
    if (++c->k == MAP_PAGE_ENTRIES) {
        c->k = 0;
        c->cur++;
    }
    return off;
}

// Compressed blocks are read ahead into a ring of pages while the threads
// decompress: as large as half the memory the image leaves free, within
// these bounds. One block's pages must fit, so those are obligatory.
constexpr unsigned LZO_MIN_RD_PAGES = 1024, LZO_MAX_RD_PAGES = 8192;

struct read_ring {
    void** page;
    unsigned size;
    unsigned rd, wr;  // next page to hand out, next slot to read into
    unsigned have;    // read and waited for
    unsigned asked;   // read, not yet waited for
    unsigned want;    // free slots
    int eof;          // 1: the map has ended; 2: and every read is in
    hib_batch io;
};

unsigned ring_pages_for(unsigned image_pages) {
    unsigned long free = free_pages_now();
    unsigned long n = free > image_pages ? (free - image_pages) / 2 : LZO_MIN_RD_PAGES;
    return static_cast<unsigned>(min(max(n, static_cast<unsigned long>(LZO_MIN_RD_PAGES)),
                                     static_cast<unsigned long>(LZO_MAX_RD_PAGES)));
}

int ring_alloc(read_ring* r, unsigned image_pages) {
    r->size = ring_pages_for(image_pages);
    r->page = static_cast<void**>(vzalloc(r->size * sizeof(void*)));
    if (!r->page) {
        printk(KERN_ERR "PM: Failed to allocate LZO page\n");
        return -ENOMEM;
    }
    for (unsigned i = 0; i < r->size; i++) {
        gfp_t gfp = i < LZO_CMP_PAGES ? GFP_KERNEL | gfp_high : GFP_NOIO | __GFP_NOWARN | __GFP_NORETRY;
        r->page[i] = reinterpret_cast<void*>(__get_free_page(gfp));
        if (r->page[i]) continue;
        if (i < LZO_CMP_PAGES) {
            printk(KERN_ERR "PM: Failed to allocate LZO pages\n");
            return -ENOMEM;
        }
        r->size = i;  // the ring ends at the first page memory cannot spare
        break;
    }
    r->want = r->size;
    ring_chain.error = 0;
    r->io = {resume_bdev, 0, nullptr, 0, 0, &ring_chain};
    return 0;
}

void ring_free(read_ring* r) {
    if (!r->page) return;
    ignore_result(hib_wait_on_bio_chain(&r->io));  // nothing may land in a freed page
    for (unsigned i = 0; i < r->size && r->page[i]; i++) free_page(reinterpret_cast<unsigned long>(r->page[i]));
    vfree(r->page);
}

// Reads into every free slot until the map ends; the requests go out at once.
int ring_fill(read_ring* r, map_chain* c) {
    int error = 0;
    while (r->want && !r->eof) {
        u64 off = chain_next(c);
        if (!off) {
            r->eof = 1;
            break;
        }
        error = batch_page(&r->io, off, r->page[r->wr]);
        if (error) break;
        r->wr = (r->wr + 1) % r->size;
        r->want--;
        r->asked++;
    }
    if (r->eof && !r->asked) r->eof = 2;
    int err = batch_flush(&r->io);
    return error ? error : err;
}

// Waits for the reads in flight: they become pages ready to hand out.
int ring_settle(read_ring* r) {
    int error = hib_wait_on_bio_chain(&r->io);
    if (error) return error;
    r->have += r->asked;
    r->asked = 0;
    if (r->eof) r->eof = 2;
    return 0;
}

u32 ring_block_len(const read_ring* r) {
    u32 cmp_len;
    memcpy(&cmp_len, r->page[r->rd], sizeof(cmp_len));
    return cmp_len;
}

// The stream after its header page. Reads run ahead into the ring; each
// round hands every decompression thread a block out of it, tops the ring
// up while they work, and puts their output into the stream in thread
// order, the CRC thread folding it in while the next round is handed out.
// Lengths come from the disk: each is checked before it sizes a copy.
int load_image_lzo(snapshot_handle* h, map_chain* c, unsigned pages, u32* crc, unsigned* nr) {
    lzo_pool* p = lzo_pool_create(false, crc);
    if (!p) return -ENOMEM;
    read_ring r = {};
    int error = ring_alloc(&r, pages + 1);
    if (!error)
        printk(KERN_INFO "PM: Using %u thread(s) for decompression.\nPM: Loading and decompressing image data (%u pages)...\n",
               p->nr, pages);
    const unsigned m = pages / 10 ? pages / 10 : 1;
    bool crc_busy = false;
    for (bool more = true; !error && more;) {
        error = ring_fill(&r, c);
        if (error) break;
        if (!r.have) {
            if (!r.asked) break;
            error = ring_settle(&r);
            if (error) break;
        }
        // The CRC thread may still read the output the threads will overwrite.
        if (crc_busy) worker_wait(&p->crc.w);
        crc_busy = false;
        unsigned started = 0;
        for (; started < p->nr && r.have; started++) {
            u32 cmp_len = ring_block_len(&r);
            if (!cmp_len || cmp_len > LZO_CMP_MAX) {
                printk(KERN_ERR "PM: Invalid LZO compressed length\n");
                error = -EINVAL;
                break;
            }
            unsigned n = lzo_block_pages(cmp_len);
            if (n > r.have) {
                if (r.eof == 2) error = -EFAULT;  // the map ended inside a block
                break;
            }
            lzo_thread& d = p->t[started];
            d.cmp_len = cmp_len;
            for (unsigned i = 0; i < n; i++) {
                memcpy(d.cmp + i * PAGE_SIZE, r.page[r.rd], PAGE_SIZE);
                r.rd = (r.rd + 1) % r.size;
            }
            r.have -= n;
            r.want += n;
            worker_kick(&d.w);
        }
        // Short of a block's worth: collect the reads while the threads work.
        if (!error && r.have < LZO_CMP_PAGES && r.asked) error = ring_settle(&r);
        unsigned finished = 0;
        for (unsigned t = 0; t < started; t++) {
            lzo_thread& d = p->t[t];
            int ret = worker_wait(&d.w);
            if (error || !more) continue;  // every thread is waited for before the buffers go
            if (ret != LZO_E_OK) {
                printk(KERN_ERR "PM: LZO decompression failed\n");
                error = -EIO;
                continue;
            }
            if (!d.unc_len || d.unc_len > LZO_UNC_SIZE || d.unc_len % PAGE_SIZE) {
                printk(KERN_ERR "PM: Invalid LZO uncompressed length\n");
                error = -EINVAL;
                continue;
            }
            finished++;
            for (unsigned long done = 0; done < d.unc_len; done += PAGE_SIZE) {
                int res = snapshot_write_next(h);
                if (res <= 0) {
                    // The stream ending inside a block leaves the rest unused.
                    if (res < 0) error = res;
                    more = false;
                    break;
                }
                memcpy(h->buffer, d.unc + done, PAGE_SIZE);
                if (!(++*nr % m)) printk(KERN_INFO "PM: Image loading progress: %3d%%\n", *nr / m * 10);
            }
        }
        if (error) break;
        if (!started) continue;  // the next block is still being read
        p->crc.blocks = finished;
        worker_kick(&p->crc.w);
        crc_busy = true;
    }
    if (crc_busy) worker_wait(&p->crc.w);
    ring_free(&r);
    lzo_pool_destroy(p);
    return error;
}

}  // namespace

int swsusp_read(unsigned* flags) {
    snapshot_handle h = {};
    int error = snapshot_write_next(&h);
    if (error < static_cast<int>(PAGE_SIZE)) return error < 0 ? error : -EFAULT;
    *flags = header->flags;
    if (!header->image) return -EINVAL;
    map_chain* c = static_cast<map_chain*>(kmalloc(sizeof(map_chain), GFP_KERNEL));
    if (!c) return -ENOMEM;
    error = read_chain(c, header->image);
    if (error) {
        kfree(c);
        return error;
    }
    hib_batch io = {resume_bdev, 0, nullptr, 0, 0};
    u64 off = chain_next(c);
    error = off ? hib_page_io(resume_bdev, 0, off, h.buffer) : -EFAULT;
    u32 crc = 0;
    unsigned nr = 0;
    u64 start = ktime_get_mono_fast_ns();
    const bool compressed = !(*flags & SF_NOCOMPRESS_MODE);
    if (!error && compressed) {
        error = load_image_lzo(&h, c, static_cast<const u32*>(h.buffer)[408 / 4] - 1, &crc, &nr);
    } else if (!error) {
        // The stream's page count, from its header (checked by the first step below).
        const unsigned pages = static_cast<const u32*>(h.buffer)[408 / 4];
        printk(KERN_INFO "PM: Loading image data pages (%u pages)...\n", pages - 1);
        const unsigned m = (pages - 1) / 10 ? (pages - 1) / 10 : 1;
        while ((error = snapshot_write_next(&h)) > 0) {
            error = 0;
            off = chain_next(c);
            if (!off) {
                error = -EFAULT;
                break;
            }
            error = batch_page(&io, off, h.buffer);
            if (error) break;
            if (!(++nr % m)) printk(KERN_INFO "PM: Image loading progress: %3d%%\n", nr / m * 10);
            // The stream looks at this page before it hands out the next.
            if (h.sync_read) error = batch_flush(&io);
            if (error) break;
        }
        int err = batch_flush(&io);
        if (!error) error = err;
    }
    free_chain(c);
    kfree(c);
    if (!error) {
        printk(KERN_INFO "PM: Image loading done.\n");
        snapshot_write_finalize(&h);
        if (!snapshot_image_loaded(&h)) error = -ENODATA;
        else if (compressed && (*flags & SF_CRC32_MODE) && crc != header->crc32) {
            printk(KERN_ERR "PM: Invalid image CRC32!\n");
            error = -ENODATA;
        }
        swsusp_show_speed(start, ktime_get_mono_fast_ns(), nr, "Read");
    }
    return error;
}

int swsusp_unmark() {
    int type = swap_type_of(swsusp_resume_device, swsusp_resume_block, nullptr);
    bdev* b = nullptr;
    int error = type < 0 ? type : 0;
    if (!error) {
        swap_type_of(swsusp_resume_device, swsusp_resume_block, &b);
        error = hib_page_io(b, 0, swsusp_resume_block, header);
    }
    if (!error) {
        if (sig_is(header->sig, HIBERNATE_SIG)) {
            memcpy(header->sig, header->orig_sig, 10);
            error = hib_page_io(b, WRITE_SYNC, swsusp_resume_block, header);
        } else {
            printk(KERN_ERR "PM: Cannot find swsusp signature!\n");
            error = -ENODEV;
        }
    }
    if (b) bdput(b);
    if (type >= 0) free_all_swap_pages(type);
    return error;
}

namespace {

int __init swsusp_header_init() {
    header = reinterpret_cast<swsusp_header*>(get_zeroed_page(GFP_KERNEL));
    if (!header) panic("Could not allocate memory for swsusp_header\n");
    return 0;
}
core_initcall(swsusp_header_init);

}  // namespace
