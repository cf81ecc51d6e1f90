// The SCSI CD-ROM driver: CD and DVD units become sr block devices (major
// 11, one minor each) registered with the CD-ROM layer. Probe with the
// drive's capabilities page, READ(10) from block requests, medium changes
// from GET EVENT STATUS NOTIFICATION and TEST UNIT READY, revalidation of
// the disc's capacity and sessions, and the block-device operations.
#include "sr.h"

#include <asm/bitops.h>
#include <ulvek/blkdev.h>
#include <ulvek/blkqueue.h>
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/genhd.h>
#include <ulvek/init.h>
#include <ulvek/interrupt.h>
#include <ulvek/kernel.h>
#include <ulvek/moduleparam.h>
#include <ulvek/mutex.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "scsi_priv.h"

#include <uapi/scsi/sg.h>

// Binds CD-ROM and WORM units to block devices: sr_probe builds a scsi_cd record, claims a minor,
// reads the drive's capabilities and adds the disk. Block requests then pass through
// sr_init_command, which turns them into ten-byte reads or writes, and sr_done, which works out
// how much of a failed one was good. The binding and the opens hold counted references to the
// record, and the last one dropped frees it in sr_kref_release. The SCSI device's changed flag
// links the paths: a disc change sets it, requests fail while it is set, and sr_check_events
// clears it.
int sr_xa_test = 0;
// At the default of 0 sr_is_xa returns without reading the disc, so no disc gets the XA flag until
// this is set.
module_param_prefixed(sr_mod, xa_test, sr_xa_test, int, 0644);

namespace {

constexpr int SR_DISKS = 256;
constexpr int SCSI_CDROM_MAJOR = 11;

DEFINE_MUTEX(sr_mutex);      // guards: open, release and ioctl of every drive
// sr_block_open and sr_block_release take this lock while holding sr_mutex, so the two must not be
// nested the other way round.
DEFINE_MUTEX(sr_ref_mutex);  // guards: taking and dropping references against removal
constinit spinlock sr_index_lock = SPINLOCK_UNLOCKED;  // guards: sr_index_bits
constinit unsigned long sr_index_bits[SR_DISKS / BITS_PER_LONG] = {};

extern scsi_driver sr_template;

// owner_data holds the address of the record's driver field, and container_of steps back from it
// to the record. The caller must know that owner_data is not null: sr_probe_awake sets it and
// sr_kref_release clears it.
scsi_cd* scsi_cd_of(gendisk* d) { return container_of(static_cast<scsi_driver**>(d->owner_data), scsi_cd, driver); }

#define sr_printk(level, cd, fmt, ...) sdev_prefix_printk(level, (cd)->device, (cd)->cdi.name, fmt, ##__VA_ARGS__)

// Indexed by the top three bits of a capabilities byte, 0 to 7, so the table must keep eight
// entries.
const char* const loadmech[] = {"caddy", "tray", "pop-up", "", "changer", "cartridge changer", "", ""};

// ---- references ----

void sr_kref_release(kref* k) {
    // Runs when the last reference goes. The callers here hold sr_ref_mutex, so scsi_cd_get sees
    // either a live record or the null stored below.
    scsi_cd* cd = container_of(k, scsi_cd, refcount);
    gendisk* disk = cd->disk;
    {
        spin_guard g(&sr_index_lock);
        clear_bit(unsigned(disk->minor_base), sr_index_bits);
    }
    unregister_cdrom(&cd->cdi);
    // Must come before the record is freed: somebody may still hold the disk, and scsi_cd_get then
    // finds null instead of a dangling pointer.
    disk->owner_data = nullptr;
    put_disk(disk);
    kfree(cd);
}

scsi_cd* scsi_cd_get(gendisk* disk) {
    mutex_guard g(&sr_ref_mutex);
    if (!disk->owner_data) return nullptr;
    scsi_cd* cd = scsi_cd_of(disk);
    kref_get(&cd->refcount);
    // A user needs two references, one on the record and one on the SCSI device. If the device
    // refuses, the first is given back, with the mutex already held.
    if (scsi_device_get(cd->device)) {
        kref_put(&cd->refcount, sr_kref_release);
        return nullptr;
    }
    return cd;
}

void scsi_cd_put(scsi_cd* cd) {
    // Read before kref_put, which may free cd.
    scsi_device* s = cd->device;
    mutex_guard g(&sr_ref_mutex);
    kref_put(&cd->refcount, sr_kref_release);
    scsi_device_put(s);
}

// ---- commands from block requests ----

int sr_init_command(scsi_command* c) {
    request* rq = c->request;
    scsi_cd* cd = scsi_cd_of(rq->disk);
    scsi_device* s = c->device;
    // Maps the data first, because the checks below rely on the scatter table and the buffer
    // length.
    int ret = scsi_init_io(c);
    if (ret != BLKPREP_OK) return ret;
    if (!scsi_device_online(s) || s->changed) {
        // A medium change nobody acknowledged yet, or a drive gone.
        rq->flags |= RQ_QUIET;
        return BLKPREP_KILL;
    }
    unsigned ssize = s->sector_size;
    if (ssize > 2048) {
        // Left by a raw read: back to data blocks, and this request fails.
        if (!in_interrupt()) ignore_result(sr_set_blocklength(cd, 2048));
        else scmd_printk(KERN_INFO, c, "can't switch blocksize: in interrupt\n");
        scmd_printk(KERN_ERR, c, "bad sector size %d\n", int(ssize));
        return BLKPREP_KILL;
    }
    if (ssize != 512 && ssize != 1024 && ssize != 2048) {
        scmd_printk(KERN_ERR, c, "bad sector size %d\n", int(ssize));
        return BLKPREP_KILL;
    }
    bool write = rq_data_dir(rq);
    if (write) {
        if (!cd->writeable) return BLKPREP_KILL;
        c->cmnd[0] = WRITE_10;
        cd->cdi.media_dirty = 1;
    } else {
        c->cmnd[0] = READ_10;
    }
    // The table must hold what the request says it moves.
    unsigned mapped = 0;
    scatterlist* sg = c->sdb.table.first;
    for (unsigned i = 0; i < c->sdb.table.used && sg; i++, sg = sg_next(sg)) mapped += sg->data_len;
    if (mapped != scsi_bufflen(c)) {
        scmd_printk(KERN_ERR, c, "mismatch count %d, bytes %d\n", int(mapped), int(scsi_bufflen(c)));
        // A request that claims more than is mapped is cut to the mapped size; the opposite
        // mismatch is just logged.
        if (scsi_bufflen(c) > mapped) c->sdb.length = mapped;
    }
    // Request positions count 512-byte units. With 2048-byte sectors per is 4, so a request at 64
    // for 8192 bytes becomes block 16 with count 4, while one at 66 leaves a remainder and is
    // refused.
    unsigned per = ssize / 512;
    u64 start = blk_rq_pos(rq);
    if (start % per || scsi_bufflen(c) % ssize) {
        scmd_printk(KERN_NOTICE, c, "unaligned transfer\n");
        return BLKPREP_KILL;
    }
    u32 count = scsi_bufflen(c) / ssize;
    u32 block = u32(start / per);
    // The count field of a ten-byte command has 16 bits. A larger transfer is cut to 65535
    // sectors, and sdb.length shrinks with it so that command and buffer agree.
    if (count > 0xffff) {
        count = 0xffff;
        c->sdb.length = count * ssize;
    }
    c->cmnd[1] = 0;
    put_be32(block, &c->cmnd[2]);
    c->cmnd[6] = 0;
    put_be16(u16(count), &c->cmnd[7]);
    c->cmnd[9] = 0;
    c->cmd_len = 10;
    c->transfersize = ssize;
    c->underflow = count << 9;
    c->allowed = SR_RETRIES;
    return BLKPREP_OK;
}

// Returns the number of bytes that succeeded. A zero result counts the whole buffer and an error
// counts nothing, unless the sense data shows a recovered error or names the failing sector.
int sr_done(scsi_command* c) {
    int result = int(c->result);
    unsigned good = result ? 0 : scsi_bufflen(c);
    const u8* sense = c->sense_buffer;
    if (!driver_byte(u32(result)) || (sense[0] & 0x7f) != 0x70) return int(good);
    scsi_cd* cd = scsi_cd_of(c->request->disk);
    u8 key = sense[2] & 0x0f;
    if (key == RECOVERED_ERROR) return int(scsi_bufflen(c));
    // The top bit of byte 0 says that the address in bytes 3 to 6 is valid. Without it the count
    // stays 0.
    if ((key == MEDIUM_ERROR || key == VOLUME_OVERFLOW || key == ILLEGAL_REQUEST) && sense[0] & 0x80) {
        // In 64 bits: the unit's address must not wrap into a small sector.
        u64 error_sector = get_be32(&sense[3]);
        if (c->device->sector_size == 2048) error_sector <<= 2;
        request* rq = c->request;
        u64 block_sectors = rq->bio ? bio_sectors(rq->bio) : 4;
        if (block_sectors < 4) block_sectors = 4;
        // Rounds down to the start of the bio's block, so that a partly read block does not count.
        // Example: 2048-byte sectors, a request at 64 for 16384 bytes, and drive sector 18 bad.
        // That is 72 in 512-byte units, an 8-sector bio leaves it at 72, and (72 - 64) << 9 gives
        // 4096 good bytes.
        error_sector &= ~(block_sectors - 1);
        u64 start = blk_rq_pos(rq);
        good = error_sector < start || error_sector - start >= scsi_bufflen(c) / 512u
                   ? 0
                   : unsigned(error_sector - start) << 9;
        // A bad block at the end of the disc: the disc ends there.
        sector_t cap = get_capacity(cd->disk);
        // With a capacity of 1000000, an error at 999800 is 200 sectors from the end and the
        // capacity becomes 999800. An error at 999700 is 300 away and changes nothing.
        if (error_sector < cap && cap - error_sector < 300) set_capacity(cd->disk, error_sector);
    }
    return int(good);
}

// ---- probe: capabilities ----

void get_capabilities(scsi_cd* cd) {
    u8* buf = static_cast<u8*>(kmalloc(512, GFP_KERNEL));
    if (!buf) {
        sr_printk(KERN_ERR, cd, "out of memory.\n");
        return;
    }
    scsi_sense_hdr sshdr;
    // The result is ignored, so a drive without a disc still goes on to the mode sense.
    ignore_result(scsi_test_unit_ready(cd->device, SR_TIMEOUT, SR_RETRIES, &sshdr));
    scsi_mode_data data;
    int rc = scsi_mode_sense(cd->device, 0, 0x2a, buf, 128, SR_TIMEOUT, SR_RETRIES, &data, nullptr);
    // The headers may take up to 25 bytes and the highest page offset read below is 15, so those
    // reads stay within the first 41 bytes. A failed or implausible reply falls back to speed 1
    // with the listed features disabled; readcd_known stays 0, which sends sr_is_xa to its
    // READ(10) method.
    if (rc || data.length > 128 || data.header_length + data.block_descriptor_length > 25) {
        cd->cdi.speed = 1;
        cd->cdi.disabled |= CDC_CD_R | CDC_CD_RW | CDC_DVD_R | CDC_DVD | CDC_DVD_RAM | CDC_SELECT_DISC |
                            CDC_SELECT_SPEED | CDC_MRW | CDC_MRW_W | CDC_RAM;
        kfree(buf);
        sr_printk(KERN_INFO, cd, "scsi-1 drive");
        return;
    }
    const u8* p = buf + data.header_length + data.block_descriptor_length;
    // A reported rate of 7056 gives 40, as the division rounds down.
    cd->cdi.speed = (p[8] << 8 | p[9]) / 176;
    cd->readcd_known = 1;
    cd->readcd_cdda = p[5] & 1;
    sr_printk(KERN_INFO, cd, "scsi3-mmc drive: %dx/%dx %s%s%s%s%s%s\n", (p[14] << 8 | p[15]) / 176,
              cd->cdi.speed, p[3] & 0x01 ? "writer " : "", p[3] & 0x20 ? "dvd-ram " : "",
              p[2] & 0x02 ? "cd/rw " : "", p[4] & 0x20 ? "xa/form2 " : "", p[5] & 0x01 ? "cdda " : "",
              loadmech[p[6] >> 5]);
    // The bits in this mask mean "disabled", so each is set when the drive's own bit for the
    // feature is clear.
    u32& dis = cd->cdi.disabled;
    if ((p[6] >> 5) == 0) dis |= CDC_CLOSE_TRAY;
    if (!(p[2] & 0x08)) dis |= CDC_DVD;
    if (!(p[3] & 0x20)) dis |= CDC_DVD_RAM;
    if (!(p[3] & 0x10)) dis |= CDC_DVD_R;
    if (!(p[3] & 0x02)) dis |= CDC_CD_RW;
    if (!(p[3] & 0x01)) dis |= CDC_CD_R;
    if (!(p[6] & 0x08)) dis |= CDC_OPEN_TRAY;
    u8 mechanism = p[6] >> 5;
    if (mechanism == 4 || mechanism == 5) cd->cdi.slot_count = cdrom_number_of_slots(&cd->cdi);
    if (cd->cdi.slot_count <= 1) dis |= CDC_SELECT_DISC;
    constexpr u32 all_ram = CDC_DVD_RAM | CDC_MRW_W | CDC_RAM | CDC_CD_RW;
    // One of these four features left enabled is enough to let sr_init_command accept writes. The
    // fallback above disables all four and leaves writeable at 0.
    if ((dis & all_ram) != all_ram) cd->writeable = 1;
    kfree(buf);
}

// ---- block-device operations ----

int sr_block_open(bdev* b, u32 mode) {
    mutex_guard g(&sr_mutex);
    scsi_cd* cd = scsi_cd_get(b->bd_disk);
    if (!cd) return -ENXIO;
    int ret = cdrom_open(&cd->cdi, b, mode);
    // After a successful open the references are kept until sr_block_release. A failed open must
    // drop them here.
    if (ret) scsi_cd_put(cd);
    return ret;
}

void sr_block_release(gendisk* disk, u32 mode) {
    mutex_guard g(&sr_mutex);
    // The reference taken at open still holds the record, so owner_data cannot be null here.
    scsi_cd* cd = scsi_cd_of(disk);
    cdrom_release(&cd->cdi, mode);
    scsi_cd_put(cd);
}

int sr_block_ioctl(bdev* b, u32 mode, unsigned cmd, unsigned long arg) {
    mutex_guard g(&sr_mutex);
    scsi_cd* cd = scsi_cd_of(b->bd_disk);
    scsi_device* s = cd->device;
    int ret = scsi_ioctl_block_when_processing_errors(s, int(cmd), mode & FMODE_NDELAY);
    if (ret) return ret;
    if (cmd == SCSI_IOCTL_GET_IDLUN || cmd == SCSI_IOCTL_GET_BUS_NUMBER)
        return scsi_ioctl(s, int(cmd), reinterpret_cast<void*>(arg));
    ret = cdrom_ioctl(&cd->cdi, b, mode, cmd, arg);
    // -ENOSYS means that the CD-ROM layer does not know the command, and the SCSI layer gets its
    // turn. Other results are final.
    if (ret != -ENOSYS) return ret;
    return scsi_ioctl(s, int(cmd), reinterpret_cast<void*>(arg));
}

unsigned sr_block_check_events(gendisk* disk, unsigned clearing) {
    scsi_cd* cd = scsi_cd_of(disk);
    if (atomic_read(&cd->device->disk_events_disable_depth)) return 0;
    return cdrom_check_events(&cd->cdi, clearing);
}

int sr_block_revalidate_disk(gendisk* disk) {
    scsi_cd* cd = scsi_cd_of(disk);
    scsi_sense_hdr sshdr;
    // Without a ready disc the old capacity stays in place and the call still succeeds.
    if (scsi_test_unit_ready(cd->device, SR_TIMEOUT, SR_RETRIES, &sshdr)) return 0;
    ignore_result(sr_cd_check(&cd->cdi));
    u8* buf = static_cast<u8*>(kmalloc(8, GFP_KERNEL));
    // Set before the reads so that a failed allocation takes the same path as three failed
    // commands: unknown capacity and 2048-byte sectors.
    int rc = -ENOMEM;
    if (buf) {
        static constexpr u8 cmd[10] = {READ_CAPACITY};
        for (int tries = 3; tries-- > 0 && rc;) {
            memset(buf, 0, 8);
            rc = scsi_execute_req(cd->device, cmd, DMA_FROM_DEVICE, buf, 8, nullptr, SR_TIMEOUT, SR_RETRIES, nullptr);
        }
    }
    if (rc) {
        kfree(buf);
        cd->capacity = SR_CAPACITY_UNKNOWN;
        cd->device->sector_size = 2048;
        blk_queue_logical_block_size(cd->device->request_queue, 2048);
        set_capacity(disk, cd->capacity);
        return 0;
    }
    long last_written = 0;
    // READ CAPACITY gives the address of the last block, hence the 1. A last block of 329999 means
    // 330000 blocks, which the scaling below turns into 1320000 units of 512 bytes. The last
    // written address replaces the block count if it is larger.
    cd->capacity = get_be32(buf) + 1;
    if (!cdrom_get_last_written(&cd->cdi, &last_written) && long(cd->capacity) < last_written)
        cd->capacity = u32(last_written);
    u32 ssize = get_be32(buf + 4);
    kfree(buf);
    if (ssize == 0 || ssize == 2340 || ssize == 2352) ssize = 2048;
    if (ssize == 2048) {
        // Above 1073741823 blocks the product would not fit in 32 bits, so the capacity becomes 0
        // instead of a wrapped value.
        cd->capacity = cd->capacity > 0xffffffffu / 4 ? 0 : cd->capacity * 4;
    } else if (ssize != 512) {
        sr_printk(KERN_INFO, cd, "unsupported sector size %d.", int(ssize));
        cd->capacity = 0;
    }
    cd->device->sector_size = ssize;
    set_capacity(disk, cd->capacity);
    // The cast to u16 would mangle a large size reported by the drive, so anything above 4096 is
    // replaced by 2048.
    blk_queue_logical_block_size(cd->device->request_queue, u16(ssize <= 4096 ? ssize : 2048));
    return 0;
}

constinit bdev_ops sr_bdops = {
    .open = sr_block_open,
    .release = sr_block_release,
    .rw_page = nullptr,
    .revalidate_disk = sr_block_revalidate_disk,
    .check_events = sr_block_check_events,
    .direct_access = nullptr,
    .ioctl = sr_block_ioctl,
    .unlock_native_capacity = nullptr,
    .getgeo = nullptr,
};

// ---- probe and removal ----

int sr_probe_awake(device* dev, scsi_device* s);

int sr_probe(device* dev) {
    scsi_device* s = to_scsi_device(dev);
    if (s->type != TYPE_ROM && s->type != TYPE_WORM) return -ENODEV;
    // The drive stays awake while it is probed.
    ignore_result(scsi_autopm_get_device(s));
    // Kept as a separate function so that its early returns all pass through the one put below.
    const int err = sr_probe_awake(dev, s);
    scsi_autopm_put_device(s);
    return err;
}

int sr_probe_awake(device* dev, scsi_device* s) {
    auto* cd = static_cast<scsi_cd*>(kzalloc(sizeof(scsi_cd), GFP_KERNEL));
    if (!cd) return -ENOMEM;
    kref_init(&cd->refcount);
    gendisk* disk = alloc_disk(1);
    if (!disk) {
        kfree(cd);
        return -ENOMEM;
    }
    int minor;
    {
        spin_guard g(&sr_index_lock);
        // Search and set share one hold of the lock, or two probes could pick the same minor. A
        // result of SR_DISKS means that all 256 are taken.
        minor = int(find_first_zero_bit(sr_index_bits, SR_DISKS));
        if (minor >= SR_DISKS) {
            put_disk(disk);
            kfree(cd);
            return -EBUSY;
        }
        set_bit(unsigned(minor), sr_index_bits);
    }
    disk->major_number = SCSI_CDROM_MAJOR;
    disk->minor_base = minor;
    snprintf(disk->name, sizeof(disk->name), "sr%d", minor);
    disk->ops = &sr_bdops;
    disk->disk_flags = DISK_REMOVABLE | DISK_CD | DISK_BLOCK_EVENTS_ON_EXCL_WRITE;
    disk->supported_events = DISK_EVENT_MEDIA_CHANGE | DISK_EVENT_EJECT_REQUEST;
    blk_queue_rq_timeout(s->request_queue, SR_TIMEOUT);
    cd->device = s;
    cd->disk = disk;
    cd->driver = &sr_template;
    cd->capacity = SR_CAPACITY_UNKNOWN;
    s->changed = 1;  // the first media check looks at the disc
    cd->in_use = 1;
    cd->media_present = 1;
    cd->cdi.ops = &sr_dops;
    cd->cdi.driver_data = cd;
    cd->cdi.slot_count = 1;
    snprintf(cd->cdi.name, sizeof(cd->cdi.name), "sr%d", minor);
    s->sector_size = 2048;
    // Needs the ops table, driver_data and name set above. It also relies on slot_count being 1
    // already, since it asks for the number of slots just for changers.
    get_capabilities(cd);
    cd->vendor = 1;
    disk->owner_data = &cd->driver;
    disk->io_queue = s->request_queue;
    disk->parent_device = &s->sdev_gendev;
    set_capacity(disk, cd->capacity);
    cd->cdi.disk = disk;
    if (register_cdrom(&cd->cdi)) {
        spin_guard g(&sr_index_lock);
        clear_bit(unsigned(minor), sr_index_bits);
        put_disk(disk);
        kfree(cd);
        return -ENOMEM;
    }
    // Held while the drive is bound; sr_remove or the failure path below gives it back.
    get_device(dev);
    // Idle drives may sleep (once user space sets a delay) while no disc is in.
    blk_pm_runtime_init(s->request_queue, dev);
    dev_set_drvdata(dev, cd);
    int err = add_disk(disk);
    if (err) {
        sr_printk(KERN_ERR, cd, "failed to register the disk\n");
        dev_set_drvdata(dev, nullptr);
        put_device(dev);
        mutex_guard g(&sr_ref_mutex);
        // The record is complete by now, so dropping the binding's reference lets sr_kref_release
        // undo the minor, the CD-ROM registration, the disk and the record.
        kref_put(&cd->refcount, sr_kref_release);
        return err;
    }
    sdev_printk(KERN_DEBUG, s, "Attached scsi CD-ROM %s\n", cd->cdi.name);
    return 0;
}

int sr_remove(device* dev) {
    auto* cd = static_cast<scsi_cd*>(dev_get_drvdata(dev));
    // Awake from here on: nothing wakes a drive that is going away.
    ignore_result(scsi_autopm_get_device(cd->device));
    del_gendisk(cd->disk);
    dev_set_drvdata(dev, nullptr);
    put_device(dev);
    mutex_guard g(&sr_ref_mutex);
    // If the drive is still open, the record lives on until the last sr_block_release.
    kref_put(&cd->refcount, sr_kref_release);
    return 0;
}

int init_sr() {
    int err = register_blkdev(SCSI_CDROM_MAJOR, "sr");
    if (err) return err;
    err = scsi_register_driver(&sr_template.gendrv);
    if (err) unregister_blkdev(SCSI_CDROM_MAJOR, "sr");
    return err;
}
device_initcall(init_sr);

// A drive with a disc in must answer media checks at once: it stays awake.
int sr_runtime_suspend(device* dev) {
    auto* cd = static_cast<scsi_cd*>(dev_get_drvdata(dev));
    // cd is null before probe stores it and after removal clears it. media_present starts at 1, so
    // the drive stays awake until sr_check_events finds it empty.
    return cd && cd->media_present ? -EBUSY : 0;
}

constinit const dev_pm_ops sr_pm_ops = {.runtime_suspend = sr_runtime_suspend};

constinit scsi_driver sr_template = {
    .gendrv = {.name = "sr", .probe = sr_probe, .remove = sr_remove, .pm = &sr_pm_ops},
    .rescan = nullptr,
    .init_command = sr_init_command,
    .uninit_command = nullptr,
    .done = sr_done,
    .eh_action = nullptr,
};

}  // namespace

// ---- media events ----

int sr_open(cdrom_drive* cdi, int) {
    scsi_device* s = cd_of(cdi)->device;
    if (!scsi_block_when_processing_errors(s)) return -ENXIO;
    return 0;
}

void sr_release(cdrom_drive* cdi) {
    scsi_cd* cd = cd_of(cdi);
    // sr_init_command fails requests while the length is above 2048, so it is put back before the
    // next open.
    if (cd->device->sector_size > 2048) ignore_result(sr_set_blocklength(cd, 2048));
}

namespace {

// The media event GET EVENT STATUS NOTIFICATION reports (DISK_EVENT_*).
unsigned sr_get_events(scsi_device* s) {
    u8* buf = static_cast<u8*>(kmalloc(8, GFP_KERNEL));
    if (!buf) return 0;
    static constexpr u8 cmd[10] = {0x4a, 1, 0, 0, 1 << 4, 0, 0, 0, 8, 0};
    scsi_sense_hdr sshdr;
    memset(&sshdr, 0, sizeof(sshdr));
    int result = scsi_execute_req(s, cmd, DMA_FROM_DEVICE, buf, 8, &sshdr, SR_TIMEOUT, SR_RETRIES, nullptr);
    unsigned events = 0;
    // A unit attention counts as a medium change by itself, whatever the reply buffer holds.
    if (scsi_sense_valid(&sshdr) && sshdr.sense_key == UNIT_ATTENTION) {
        events = DISK_EVENT_MEDIA_CHANGE;
    } else if (!result && (buf[0] << 8 | buf[1]) >= 4 && !(buf[2] & 0x80) && (buf[2] & 7) == 4) {
        u8 code = buf[4] & 0x0f;
        if (code == 1) events = DISK_EVENT_EJECT_REQUEST;
        else if (code == 2) events = DISK_EVENT_MEDIA_CHANGE;
    }
    kfree(buf);
    return events;
}

}  // namespace

unsigned sr_check_events(cdrom_drive* cdi, unsigned clearing, int slot) {
    scsi_cd* cd = cd_of(cdi);
    scsi_device* s = cd->device;
    if (slot != CDSL_CURRENT) return 0;
    unsigned events = sr_get_events(s);
    // Remembered across calls, like tur_changed, until a call gets as far as the comparison at the
    // end.
    cd->event_changed |= (events & DISK_EVENT_MEDIA_CHANGE) ? 1 : 0;
    if (cd->ignore_get_event) {
        // Once GET EVENT is suppressed its changes are dropped, and TEST UNIT READY runs whether
        // or not the caller is clearing the event.
        events &= ~DISK_EVENT_MEDIA_CHANGE;
    } else {
        if (s->changed) {
            events |= DISK_EVENT_MEDIA_CHANGE;
            s->changed = 0;
            cd->tur_changed = 1;
        }
        if (!(clearing & DISK_EVENT_MEDIA_CHANGE)) return events;
    }
    // TEST UNIT READY tells whether a disc is there; a change of that
    // answer is a medium change.
    bool last_present = cd->media_present;
    scsi_sense_hdr sshdr;
    memset(&sshdr, 0, sizeof(sshdr));
    int ret = scsi_test_unit_ready(s, SR_TIMEOUT, SR_RETRIES, &sshdr);
    // Valid sense other than 0x3a still counts as a disc being there. A failure without valid
    // sense counts as empty.
    cd->media_present = ret == 0 || (scsi_sense_valid(&sshdr) && sshdr.asc != 0x3a);
    if (last_present != bool(cd->media_present)) s->changed = 1;
    if (s->changed) {
        events |= DISK_EVENT_MEDIA_CHANGE;
        s->changed = 0;
        cd->tur_changed = 1;
    }
    if (cd->ignore_get_event) return events;
    if (!cd->tur_changed) {
        if (cd->event_changed) {
            // The test uses the count before the increment: 0 to 8 pass, and the tenth
            // disagreement suppresses GET EVENT. A comparison in which neither source saw a change
            // resets the count.
            if (cd->tur_mismatch++ > 8) {
                sr_printk(KERN_WARNING, cd, "GET_EVENT and TUR disagree continuously, suppress GET_EVENT events\n");
                cd->ignore_get_event = 1;
            }
        } else {
            cd->tur_mismatch = 0;
        }
    }
    cd->tur_changed = 0;
    cd->event_changed = 0;
    return events;
}

int sr_packet(cdrom_drive* cdi, cdrom_packet* p) {
    scsi_cd* cd = cd_of(cdi);
    if (p->cmd[0] == 0x51 && cd->device->no_read_disc_info) return -EOPNOTSUPP;
    if (!p->timeout) p->timeout = SR_TIMEOUT;
    return sr_do_ioctl(cd, p);
}
