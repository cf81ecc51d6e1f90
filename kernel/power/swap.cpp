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
#include <ulvek/list.h>
#include <ulvek/lzo.h>
#include <ulvek/mm.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/swap.h>
#include <ulvek/timekeeping.h>
#include <ulvek/vmalloc.h>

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

// Consecutive pages of one direction in one request.
struct hib_batch {
    bdev* b;
    u32 rw;
    bio* pending;
    u64 next_off;
    int error;
};

int batch_flush(hib_batch* hb) {
    if (hb->pending) {
        int err = submit_bio_wait(hb->rw, hb->pending);
        bio_put(hb->pending);
        hb->pending = nullptr;
        if (err && !hb->error) hb->error = err;
    }
    return hb->error;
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

// One block's buffers: the stream pages, the compressed form, the
// compressor's work memory and the page-sized pieces that go to the disk.
struct lzo_block {
    u8* unc;
    u8* cmp;
    void* wrk;
    void* io[LZO_CMP_PAGES];
};

void lzo_block_free(lzo_block* z) {
    vfree(z->unc);
    vfree(z->cmp);
    vfree(z->wrk);
    for (void* p : z->io)
        if (p) free_page(reinterpret_cast<unsigned long>(p));
}

int lzo_block_alloc(lzo_block* z, bool compressing) {
    *z = {};
    z->unc = static_cast<u8*>(vmalloc(LZO_UNC_SIZE));
    z->cmp = static_cast<u8*>(vmalloc(LZO_CMP_PAGES * PAGE_SIZE));
    if (compressing) z->wrk = vmalloc(LZO1X_1_MEM_COMPRESS);
    bool ok = z->unc && z->cmp && (!compressing || z->wrk);
    for (void*& p : z->io) {
        p = reinterpret_cast<void*>(__get_free_page(GFP_NOIO | gfp_high));
        ok = ok && p;
    }
    if (!ok) {
        printk(KERN_ERR "PM: Failed to allocate LZO data\n");
        lzo_block_free(z);
        return -ENOMEM;
    }
    return 0;
}

unsigned lzo_block_pages(u32 cmp_len) { return static_cast<unsigned>((LZO_HEADER + cmp_len + PAGE_SIZE - 1) / PAGE_SIZE); }

int hib_page_io(bdev* b, u32 rw, u64 off, void* addr) {
    hib_batch hb = {b, rw, nullptr, 0, 0};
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
};

int write_map_page(swap_writer* w) { return hib_page_io(w->b, WRITE_SYNC, w->cur_swap, w->cur); }

int swap_write_page(swap_writer* w, void* buf) {
    u64 off = alloc_swapdev_block(w->type);
    if (!off) return -ENOSPC;
    int error = batch_page(&w->io, off, buf);
    if (error) return error;
    w->cur->entries[w->k++] = off;
    if (w->k == MAP_PAGE_ENTRIES) {
        u64 next = alloc_swapdev_block(w->type);
        if (!next) return -ENOSPC;
        w->cur->next_swap = next;
        error = write_map_page(w);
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

int save_image(swap_writer* w, snapshot_handle* h, unsigned nr_to_write, const void* shared) {
    printk(KERN_INFO "PM: Saving image data pages (%u pages)...\n", nr_to_write);
    unsigned m = nr_to_write / 10 ? nr_to_write / 10 : 1;
    u64 start = ktime_get_mono_fast_ns();
    int ret = 0;
    unsigned nr = 0;
    while ((ret = snapshot_read_next(h)) > 0) {
        w->crc = crc32(w->crc, h->buffer, PAGE_SIZE);
        ret = swap_write_page(w, h->buffer);
        // Metadata pages share one buffer: each is out before the next.
        if (!ret && h->buffer == shared) ret = batch_flush(&w->io);
        if (ret) break;
        if (!(++nr % m)) printk(KERN_INFO "PM: Image saving progress: %3d%%\n", nr / m * 10);
    }
    int err = batch_flush(&w->io);
    if (!ret) ret = err;
    if (!ret) printk(KERN_INFO "PM: Image saving done.\n");
    swsusp_show_speed(start, ktime_get_mono_fast_ns(), nr_to_write, "Wrote");
    return ret;
}

int save_image_lzo(swap_writer* w, snapshot_handle* h, unsigned nr_to_write) {
    lzo_block z;
    int ret = lzo_block_alloc(&z, true);
    if (ret) return ret;
    printk(KERN_INFO "PM: Using 1 thread(s) for compression.\nPM: Compressing and saving image data (%u pages)...\n",
           nr_to_write);
    unsigned m = nr_to_write / 10 ? nr_to_write / 10 : 1;
    u64 start = ktime_get_mono_fast_ns();
    unsigned nr = 0;
    for (;;) {
        unsigned n = 0;
        while (n < LZO_UNC_PAGES && (ret = snapshot_read_next(h)) > 0) {
            memcpy(z.unc + n++ * PAGE_SIZE, h->buffer, PAGE_SIZE);
            if (!(++nr % m)) printk(KERN_INFO "PM: Image saving progress: %3d%%\n", nr / m * 10);
        }
        if (ret < 0 || !n) break;
        ret = 0;
        const unsigned long unc_len = n * PAGE_SIZE;
        unsigned long cmp_len = 0;
        if (lzo1x_1_compress(z.unc, unc_len, z.cmp + LZO_HEADER, &cmp_len, z.wrk) != LZO_E_OK) {
            printk(KERN_ERR "PM: LZO compression failed\n");
            ret = -EIO;
            break;
        }
        if (!cmp_len || cmp_len > lzo1x_worst_compress(unc_len)) {
            printk(KERN_ERR "PM: Invalid LZO compressed length\n");
            ret = -EINVAL;
            break;
        }
        const u32 len32 = static_cast<u32>(cmp_len);
        memcpy(z.cmp, &len32, sizeof(len32));
        w->crc = crc32(w->crc, z.unc, unc_len);
        // The pieces are reused by the next block: all out before it.
        for (unsigned i = 0; i < lzo_block_pages(len32) && !ret; i++) {
            memcpy(z.io[i], z.cmp + i * PAGE_SIZE, PAGE_SIZE);
            ret = swap_write_page(w, z.io[i]);
        }
        if (!ret) ret = batch_flush(&w->io);
        if (ret) break;
    }
    int err = batch_flush(&w->io);
    if (!ret) ret = err;
    if (!ret) printk(KERN_INFO "PM: Image saving done.\n");
    swsusp_show_speed(start, ktime_get_mono_fast_ns(), nr_to_write, "Wrote");
    lzo_block_free(&z);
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
    w.io = {w.b, WRITE_SYNC, nullptr, 0, 0};
    int error = -ENOMEM;
    snapshot_handle h = {};
    unsigned pages = static_cast<unsigned>(snapshot_get_image_size());
    w.cur = static_cast<swap_map_page*>(reinterpret_cast<void*>(get_zeroed_page(GFP_NOIO | gfp_high)));
    if (!w.cur) goto out;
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
    if (!error) error = batch_flush(&w.io);
    if (!error)
        error = (flags & SF_NOCOMPRESS_MODE) ? save_image(&w, &h, pages - 1, h.buffer) : save_image_lzo(&w, &h, pages - 1);
    if (!error) error = write_map_page(&w);
    if (!error) {
        printk(KERN_INFO "PM: S");
        error = mark_swapfiles(&w, flags);
        printk(KERN_CONT "|\n");
    }
out:
    if (error) free_all_swap_pages(w.type);
    if (w.cur) free_page(reinterpret_cast<unsigned long>(w.cur));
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
// bounded by what memory could hold, so a looping chain cannot run on.
struct map_chain {
    swap_map_page* pages[64];
    unsigned n, cur, k;
};

void free_chain(map_chain* c) {
    for (unsigned i = 0; i < c->n; i++) free_page(reinterpret_cast<unsigned long>(c->pages[i]));
    c->n = 0;
}

int read_chain(map_chain* c, u64 off) {
    c->n = c->cur = c->k = 0;
    const unsigned max_pages = static_cast<unsigned>(totalram_pages / MAP_PAGE_ENTRIES + 2);
    while (off) {
        if (c->n == max_pages || c->n == sizeof(c->pages) / sizeof(c->pages[0])) {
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

// Reads one compressed block through the chain and unpacks it into z->unc;
// its length in bytes, or an error. Lengths come from the disk: each is
// checked before it sizes a read or a copy.
long load_lzo_block(lzo_block* z, map_chain* c) {
    u64 off = chain_next(c);
    if (!off) return -EFAULT;
    int error = hib_page_io(resume_bdev, 0, off, z->io[0]);
    if (error) return error;
    u32 cmp_len;
    memcpy(&cmp_len, z->io[0], sizeof(cmp_len));
    if (!cmp_len || cmp_len > LZO_CMP_MAX) {
        printk(KERN_ERR "PM: Invalid LZO compressed length\n");
        return -EINVAL;
    }
    const unsigned pages = lzo_block_pages(cmp_len);
    hib_batch io = {resume_bdev, 0, nullptr, 0, 0};
    for (unsigned i = 1; i < pages && !error; i++) {
        off = chain_next(c);
        error = off ? batch_page(&io, off, z->io[i]) : -EFAULT;
    }
    int err = batch_flush(&io);
    if (error || err) return error ? error : err;
    for (unsigned i = 0; i < pages; i++) memcpy(z->cmp + i * PAGE_SIZE, z->io[i], PAGE_SIZE);
    unsigned long unc_len = LZO_UNC_SIZE;
    if (lzo1x_decompress_safe(z->cmp + LZO_HEADER, cmp_len, z->unc, &unc_len) != LZO_E_OK) {
        printk(KERN_ERR "PM: LZO decompression failed\n");
        return -EIO;
    }
    if (!unc_len || unc_len > LZO_UNC_SIZE || unc_len % PAGE_SIZE) {
        printk(KERN_ERR "PM: Invalid LZO uncompressed length\n");
        return -EINVAL;
    }
    return static_cast<long>(unc_len);
}

// The stream after its header page, block by block, until it has all it
// asked for.
int load_image_lzo(snapshot_handle* h, map_chain* c, unsigned pages, u32* crc, unsigned* nr) {
    lzo_block z;
    int error = lzo_block_alloc(&z, false);
    if (error) return error;
    printk(KERN_INFO "PM: Using 1 thread(s) for decompression.\nPM: Loading and decompressing image data (%u pages)...\n",
           pages);
    unsigned m = pages / 10 ? pages / 10 : 1;
    for (bool more = true; more;) {
        error = snapshot_write_next(h);
        if (error <= 0) break;  // 0: the stream has all its pages
        const long unc_len = load_lzo_block(&z, c);
        if (unc_len < 0) {
            error = static_cast<int>(unc_len);
            break;
        }
        *crc = crc32(*crc, z.unc, static_cast<unsigned long>(unc_len));
        for (long done = 0; done < unc_len; done += PAGE_SIZE) {
            if (done && (error = snapshot_write_next(h)) <= 0) {
                // The stream ending inside a block leaves the rest unused.
                more = false;
                break;
            }
            memcpy(h->buffer, z.unc + done, PAGE_SIZE);
            if (!(++*nr % m)) printk(KERN_INFO "PM: Image loading progress: %3d%%\n", *nr / m * 10);
        }
    }
    lzo_block_free(&z);
    return error < 0 ? error : 0;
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
    // Pages read so far whose crc is still to be taken (they land in
    // their frames once the batch completes).
    void* unchecked[BATCH_PAGES];
    unsigned nr_unchecked = 0;
    auto settle = [&]() {
        int err = batch_flush(&io);
        for (unsigned i = 0; i < nr_unchecked; i++) crc = crc32(crc, unchecked[i], PAGE_SIZE);
        nr_unchecked = 0;
        return err;
    };
    if (!error && !(*flags & SF_NOCOMPRESS_MODE)) {
        error = load_image_lzo(&h, c, static_cast<const u32*>(h.buffer)[408 / 4] - 1, &crc, &nr);
    } else if (!error) {
        // The stream's page count, from its header (checked by the first step below).
        const unsigned pages = static_cast<const u32*>(h.buffer)[408 / 4];
        printk(KERN_INFO "PM: Loading image data pages (%u pages)...\n", pages - 1);
        while ((error = snapshot_write_next(&h)) > 0) {
            error = 0;
            off = chain_next(c);
            if (!off) {
                error = -EFAULT;
                break;
            }
            if (nr_unchecked == BATCH_PAGES) error = settle();
            if (!error) error = batch_page(&io, off, h.buffer);
            if (error) break;
            unchecked[nr_unchecked++] = h.buffer;
            nr++;
            if (h.sync_read) error = settle();
            if (error) break;
        }
        int err = settle();
        if (!error) error = err;
    }
    free_chain(c);
    kfree(c);
    if (!error) {
        printk(KERN_INFO "PM: Image loading done.\n");
        snapshot_write_finalize(&h);
        if (!snapshot_image_loaded(&h)) error = -ENODATA;
        else if ((*flags & SF_CRC32_MODE) && crc != header->crc32) {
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
