// mtdblock: every flash device as a disk of 512-byte sectors (major 31,
// "mtdblock<n>"). Sector writes go through a cache of one erase block: the
// block is read, changed in memory, and erased and written back whole when
// another block is written, on a flush or at the last close.
#include <ulvek/blkdev.h>
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/init.h>
#include <ulvek/mtd/blktrans.h>
#include <ulvek/mtd/mtd.h>
#include <ulvek/mutex.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/vmalloc.h>

#include "mtdcore.h"

namespace {

// Serves 512-byte sector requests from the block translation layer by rewriting flash one erase
// block at a time. Requests arrive through the callbacks in mtdblock_tr, take cache_mutex and
// enter the cached read or write loop, which splits a range at erase-block borders. The one cached
// block goes from empty to clean when read in, to dirty when changed in memory, and back to empty
// after a successful write-back. Open has to come before sector requests, because it initialises
// the mutex and chooses the cache size; with size 0 both loops go directly to the device.
enum cache_state_t { CACHE_EMPTY, CACHE_CLEAN, CACHE_DIRTY };

struct mtdblock_device {
    mtd_blktrans_dev mbd;  // first: the core frees the record through it
    int count;
    mutex cache_mutex;     // guards: the cache
    // Null until the first sector write after an open, so a device that is just read costs no
    // buffer; the last release frees it.
    u8* cache_data;
    // Byte address of the cached erase block, a multiple of cache_size. It has no meaning while
    // cache_state is CACHE_EMPTY.
    u64 cache_offset;
    u32 cache_size;        // 0: no cache
    cache_state_t cache_state;
};

mtdblock_device* to_mtdblk(mtd_blktrans_dev* dev) { return container_of(dev, mtdblock_device, mbd); }

int write_all(mtd_device* mtd, u64 pos, u32 len, const u8* buf) {
    size_t retlen;
    int ret = mtd_write(mtd, static_cast<loff_t>(pos), len, &retlen, buf);
    if (ret) return ret;
    // A short count counts as failure even when the call itself reported success, so callers do
    // not take a partly programmed range for a complete one.
    return retlen == len ? 0 : -EIO;
}

// Erases the region and writes it whole. A failed erase leaves the
// region unwritten: programming over it would store data that reads back
// wrong.
int erase_write(mtd_device* mtd, u64 pos, u32 len, const u8* buf) {
    erase_request erase = {};
    erase.device = mtd;
    erase.address = pos;
    erase.length = len;
    int ret = mtd_erase_wait(mtd, &erase);
    if (ret) {
        printk(KERN_WARNING "mtdblock: erase of region [0x%lx, 0x%x] on \"%s\" failed\n",
               static_cast<unsigned long>(pos), len, mtd->name);
        return ret;
    }
    return write_all(mtd, pos, len, buf);
}

int write_cached_data(mtdblock_device* mtdblk) {
    if (mtdblk->cache_state != CACHE_DIRTY) return 0;
    // On failure the state stays dirty: the changes remain in memory, and while the device stays
    // open the next flush, release or write to another block tries again.
    int ret = erase_write(mtdblk->mbd.device, mtdblk->cache_offset, mtdblk->cache_size,
                          mtdblk->cache_data);
    if (ret) return ret;
    // Empty rather than clean: the flash may hold something else after a
    // later write of the same block through another path.
    mtdblk->cache_state = CACHE_EMPTY;
    return 0;
}

int read_all(mtd_device* mtd, u64 pos, u32 len, u8* buf) {
    size_t retlen;
    int ret = mtd_read(mtd, static_cast<loff_t>(pos), len, &retlen, buf);
    if (ret) return ret;
    return retlen == len ? 0 : -EIO;
}

int do_cached_write(mtdblock_device* mtdblk, u64 pos, u32 len, const u8* buf) {
    mtd_device* mtd = mtdblk->mbd.device;
    u32 sect_size = mtdblk->cache_size;
    if (!sect_size) return write_all(mtd, pos, len, buf);
    while (len > 0) {
        // Rounds down to the erase block. With 128 KiB blocks, pos 0x21200 gives sect_start
        // 0x20000 and offset 0x1200, so a 512-byte write changes bytes 0x1200 to 0x13ff of the
        // cache.
        u64 sect_start = pos / sect_size * sect_size;
        u32 offset = static_cast<u32>(pos - sect_start);
        u32 size = min(sect_size - offset, len);
        if (size == sect_size) {
            // A piece that covers a whole erase block needs none of the old contents, so it is
            // programmed straight from the caller's buffer.
            if (int ret = erase_write(mtd, pos, size, buf)) return ret;
        } else {
            // There is one buffer, so unsaved changes to another block must reach the flash before
            // it is reused. If that fails, the new write is refused and the old changes are kept.
            if (mtdblk->cache_state == CACHE_DIRTY && mtdblk->cache_offset != sect_start)
                if (int ret = write_cached_data(mtdblk)) return ret;
            if (mtdblk->cache_state == CACHE_EMPTY || mtdblk->cache_offset != sect_start) {
                // Marked empty before the buffer is overwritten: if the read fails halfway, a
                // later request must not find a mix of two blocks under the old offset.
                mtdblk->cache_state = CACHE_EMPTY;
                if (int ret = read_all(mtd, sect_start, sect_size, mtdblk->cache_data)) return ret;
                mtdblk->cache_offset = sect_start;
                mtdblk->cache_size = sect_size;
                mtdblk->cache_state = CACHE_CLEAN;
            }
            memcpy(mtdblk->cache_data + offset, buf, size);
            mtdblk->cache_state = CACHE_DIRTY;
        }
        buf += size;
        pos += size;
        len -= size;
    }
    return 0;
}

int do_cached_read(mtdblock_device* mtdblk, u64 pos, u32 len, u8* buf) {
    mtd_device* mtd = mtdblk->mbd.device;
    u32 sect_size = mtdblk->cache_size;
    if (!sect_size) return read_all(mtd, pos, len, buf);
    while (len > 0) {
        u64 sect_start = pos / sect_size * sect_size;
        u32 offset = static_cast<u32>(pos - sect_start);
        u32 size = min(sect_size - offset, len);
        // A dirty block has to be served from memory, since the flash still holds the old bytes. A
        // miss reads just the wanted piece and leaves the cache as it is.
        if (mtdblk->cache_state != CACHE_EMPTY && mtdblk->cache_offset == sect_start)
            memcpy(buf, mtdblk->cache_data + offset, size);
        else if (int ret = read_all(mtd, pos, size, buf))
            return ret;
        buf += size;
        pos += size;
        len -= size;
    }
    return 0;
}

int mtdblock_readsect(mtd_blktrans_dev* dev, unsigned long block, char* buf) {
    mtdblock_device* mtdblk = to_mtdblk(dev);
    mutex_guard g(&mtdblk->cache_mutex);
    // The cast comes before the shift so that the address does not overflow where unsigned long
    // has 32 bits: sector 0x800000 is byte address 0x100000000.
    return do_cached_read(mtdblk, static_cast<u64>(block) << 9, 512, reinterpret_cast<u8*>(buf));
}

int mtdblock_writesect(mtd_blktrans_dev* dev, unsigned long block, char* buf) {
    mtdblock_device* mtdblk = to_mtdblk(dev);
    mutex_guard g(&mtdblk->cache_mutex);
    if (mtdblk->cache_size && !mtdblk->cache_data) {
        mtdblk->cache_data = static_cast<u8*>(vmalloc(mtdblk->mbd.device->erasesize));
        if (!mtdblk->cache_data) return -EINTR;
    }
    return do_cached_write(mtdblk, static_cast<u64>(block) << 9, 512, reinterpret_cast<u8*>(buf));
}

int mtdblock_open(mtd_blktrans_dev* mbd) {
    mtdblock_device* mtdblk = to_mtdblk(mbd);
    // Later opens just raise the count. Setting up the mutex and the cache state again would
    // disturb current users and drop unsaved changes.
    if (mtdblk->count) {
        mtdblk->count++;
        return 0;
    }
    mtdblk->count = 1;
    mutex_init(&mtdblk->cache_mutex);
    mtdblk->cache_state = CACHE_EMPTY;
    // When this is skipped, cache_size keeps the zero from kzalloc and the device is used without
    // a cache.
    if (!(mbd->device->flags & FLAG_NO_ERASE) && mbd->device->erasesize) {
        mtdblk->cache_size = mbd->device->erasesize;
        mtdblk->cache_data = nullptr;
    }
    return 0;
}

void mtdblock_release(mtd_blktrans_dev* mbd) {
    mtdblock_device* mtdblk = to_mtdblk(mbd);
    {
        mutex_guard g(&mtdblk->cache_mutex);
        // Runs at each release, not just the last one. The function returns nothing, so an error
        // can only be logged.
        if (int ret = write_cached_data(mtdblk))
            printk(KERN_ERR "%s: write-back at close failed (%d)\n", mbd->disk->name, ret);
    }
    if (!--mtdblk->count) {
        if (mbd->open_mode & FMODE_WRITE) mtd_sync(mbd->device);
        vfree(mtdblk->cache_data);
        mtdblk->cache_data = nullptr;
    }
}

// The write-back's error reaches the caller (a flush request or the
// buffer-flush command).
int mtdblock_flush(mtd_blktrans_dev* dev) {
    mtdblock_device* mtdblk = to_mtdblk(dev);
    int ret;
    {
        mutex_guard g(&mtdblk->cache_mutex);
        ret = write_cached_data(mtdblk);
    }
    mtd_sync(dev->device);
    return ret;
}

void mtdblock_add_mtd(mtd_blktrans_ops* tr, mtd_device* mtd) {
    auto* dev = static_cast<mtdblock_device*>(kzalloc(sizeof(mtdblock_device), GFP_KERNEL));
    if (!dev) return;
    dev->mbd.device = mtd;
    dev->mbd.number = mtd->index;
    // In 512-byte sectors: a 16 MiB device gives 32768.
    dev->mbd.size = mtd->size >> 9;
    dev->mbd.layer = tr;
    if (!(mtd->flags & FLAG_WRITEABLE)) dev->mbd.read_only = 1;
    // If registration fails the record still belongs to this function and has to be freed here.
    if (add_mtd_blktrans_dev(&dev->mbd)) kfree(dev);
}

void mtdblock_remove_dev(mtd_blktrans_dev* dev) { ignore_result(del_mtd_blktrans_dev(dev)); }

mtd_blktrans_ops mtdblock_tr = {
    .name = "mtdblock",
    .major = MTD_BLOCK_MAJOR,
    .partition_bits = 0,
    .block_size = 512,
    .readsect = mtdblock_readsect,
    .writesect = mtdblock_writesect,
    .flush = mtdblock_flush,
    .open = mtdblock_open,
    .release = mtdblock_release,
    .add_mtd = mtdblock_add_mtd,
    .remove_dev = mtdblock_remove_dev,
};

int init_mtdblock() { return register_mtd_blktrans(&mtdblock_tr); }
device_initcall(init_mtdblock);

}  // namespace
