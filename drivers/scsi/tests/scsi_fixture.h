// Shared helpers of the SCSI suites: the disk bound to a RAM unit, and
// block I/O on it through bios (no page cache in between), so that every
// read and write reaches the target.
#pragma once

#include <ulvek/slab.h>

#include <ulvek/bio.h>
#include <ulvek/blkdev.h>
#include <ulvek/err.h>
#include <ulvek/genhd.h>
#include <ulvek/string.h>

#include <scsi/scsi_device.h>

#include "drivers/scsi/sd.h"
#include "scsi_ram.h"

inline scsi_device* ram_sdev(scsi_ram_host* rh, u32 id, u64 lun) {
    scsi_device* s = scsi_device_lookup(rh->shost, 0, id, lun);
    if (s) scsi_device_put(s);  // the host holds it while the suite runs
    return s;
}

inline gendisk* ram_disk_of(scsi_ram_host* rh, u32 id, u64 lun) {
    scsi_device* s = ram_sdev(rh, id, lun);
    if (!s) return nullptr;
    auto* sdkp = static_cast<scsi_disk*>(dev_get_drvdata(&s->sdev_gendev));
    return sdkp ? sdkp->disk : nullptr;
}

// Reads or writes len bytes at a 512-byte sector; 0 or the bio's error.
inline int disk_rw(gendisk* d, u64 sector, void* buf, unsigned len, bool write) {
    bdev* b = bdget_disk(d, 0);
    if (!b) return -ENODEV;
    u32 mode = FMODE_READ | (write ? FMODE_WRITE : 0);
    int err = blkdev_get(b, mode, nullptr);
    if (err) return err;
    bio* io = bio_map_kern(d->io_queue, buf, len, GFP_KERNEL);
    if (IS_ERR(io)) {
        blkdev_put(b, mode);
        return static_cast<int>(PTR_ERR(io));
    }
    io->target_bdev = b;
    io->cursor.sector = sector;
    err = submit_bio_wait(write ? OP_WRITE : 0, io);
    bio_put(io);
    blkdev_put(b, mode);
    return err;
}

// Placement construction (the kernel has no standard library).
inline void* operator new(size_t, void* where) noexcept { return where; }

// Suite fixtures are large (each unit keeps counters per opcode): they live
// in the heap, not on the runner's stack.
template <typename T>
struct heap_fixture {
    T* p;
    heap_fixture() : p(static_cast<T*>(kzalloc(sizeof(T), GFP_KERNEL))) {
        if (p) new (p) T;
    }
    ~heap_fixture() {
        if (p) {
            p->~T();
            kfree(p);
        }
    }
    T* operator->() { return p; }
    explicit operator bool() const { return p != nullptr; }
};

// One RAM disk on a host of its own.
struct one_disk_state {
    scsi_ram_lun lun;
    scsi_ram_host* rh = nullptr;
    gendisk* disk = nullptr;
    bool start(u64 blocks, u32 backed, bool removable = false) {
        lun.blocks = blocks;
        lun.removable = removable;
        if (!scsi_ram_back(&lun, backed)) return false;
        scsi_ram_lun* luns[] = {&lun};
        rh = scsi_ram_create(luns, 1);
        if (rh) disk = ram_disk_of(rh, 0, 0);
        return disk != nullptr;
    }
    ~one_disk_state() {
        if (rh) scsi_ram_destroy(rh);
        scsi_ram_free(&lun);
    }
    void inject(u8 opcode, int count, u8 key, u8 asc, u8 ascq, u64 info = 0) {
        spin_irqsave_guard g(&rh->lock);
        lun.inject_opcode = opcode;
        lun.inject_sense_count = count;
        lun.inject_key = key;
        lun.inject_asc = asc;
        lun.inject_ascq = ascq;
        lun.inject_info = info;
    }
    void lose(u8 opcode, int count) {
        spin_irqsave_guard g(&rh->lock);
        lun.inject_opcode = opcode;
        lun.inject_timeout_count = count;
    }
    scsi_device* sdev() { return ram_sdev(rh, 0, 0); }
};
