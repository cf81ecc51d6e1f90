// The SCSI disk driver: direct-access units become sd block devices. Probe
// and naming, revalidation (spin-up, capacity, write protection, cache,
// logical block provisioning), the read, write, flush, discard and WRITE
// SAME commands, and the block-device operations.
#include <ulvek/blkdev.h>
#include <ulvek/cred.h>
#include <ulvek/delay.h>
#include <ulvek/bug.h>
#include <ulvek/cred.h>
#include <ulvek/errno.h>
#include <ulvek/module.h>
#include <ulvek/genhd.h>
#include <ulvek/idr.h>
#include <ulvek/init.h>
#include <ulvek/jiffies.h>
#include <ulvek/kernel.h>
#include <ulvek/pm_runtime.h>
#include <ulvek/kstrtox.h>
#include <ulvek/log2.h>
#include <ulvek/mm.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/string_helpers.h>

#include "scsi_priv.h"
#include "sd.h"

#include <uapi/scsi/sg.h>

namespace {

// Turns a SCSI unit into a block disk and keeps the queue limits in step with what the unit
// reports. sd_probe sets up the name and references, then sd_probe_async fills in the gendisk,
// revalidates and registers it; sd_revalidate_disk stores its findings in scsi_disk.
// sd_init_command builds commands from those findings, and sd_done reads the sense data and can
// withdraw a feature the unit refused. Opens, event checks and power callbacks take their
// references under sd_ref_mutex, which sd_remove also holds while it clears the driver data.
constexpr int SD_TIMEOUT = 30 * HZ;
constexpr int SD_MOD_TIMEOUT = 75 * HZ;
constexpr int SD_MAX_RETRIES = 5;
constexpr int SD_MINORS = 16;
constexpr unsigned SD_BUF_SIZE = 512;

DEFINE_MUTEX(sd_ref_mutex);  // guards: taking and dropping disk references against unbinding
constinit spinlock sd_index_lock = SPINLOCK_UNLOCKED;  // guards: sd_index_ida
DEFINE_IDA(sd_index_ida);

// How discards reach the unit (provisioning_mode).
enum : u8 { SD_LBP_FULL, SD_LBP_UNMAP, SD_LBP_WS16, SD_LBP_WS10, SD_LBP_ZERO, SD_LBP_DISABLE };
constexpr const char* lbp_mode[] = {"full", "unmap", "writesame_16", "writesame_10", "writesame_zero", "disabled"};
// The 10-byte limit is the largest count a 16-bit length field holds. The 16-byte limit keeps a
// range of 512-byte blocks just under 4 GiB: 0x7fffff * 512 = 4294966784 bytes.
constexpr u32 SD_MAX_WS16_BLOCKS = 0x7fffff, SD_MAX_WS10_BLOCKS = 0xffff;
constexpr int SD_WRITE_SAME_TIMEOUT = 120 * HZ;

// The index is rcd + 2 * wce, which cache_type_show computes and cache_type_store takes apart
// again, so the order of the strings is part of the encoding.
constexpr const char* sd_cache_types[] = {"write through", "none", "write back", "write back, no read (daft)"};

// Maps the sixteen major slots to numbers: 0 gives 8, 1 to 7 give 65 to 71, and 8 to 15 give 128
// to 135. init_sd registers the same set that sd_probe_async draws from.
int sd_major(int major_idx) {
    if (major_idx == 0) return 8;
    if (major_idx <= 7) return 64 + major_idx;
    return 120 + major_idx;
}

// owner_data points at the driver member inside scsi_disk, not at its start, so container_of steps
// back. The pointer must be set: sd_probe_async fills it in and scsi_disk_release clears it.
scsi_disk* scsi_disk_of(gendisk* d) {
    return container_of(static_cast<scsi_driver**>(d->owner_data), scsi_disk, driver);
}

#define sd_printk(level, sdkp, fmt, ...)                                                                     \
    do {                                                                                                     \
        if ((sdkp)->disk)                                                                                    \
            sdev_prefix_printk(level, (sdkp)->device, (sdkp)->disk->name, fmt, ##__VA_ARGS__);          \
        else                                                                                                 \
            sdev_printk(level, (sdkp)->device, fmt, ##__VA_ARGS__);                                          \
    } while (0)

#define sd_first_printk(level, sdkp, fmt, ...)                     \
    do {                                                           \
        if ((sdkp)->first_scan) sd_printk(level, sdkp, fmt, ##__VA_ARGS__); \
    } while (0)

// Looks only at the SCSI status byte, with its lowest bit dropped. The host and driver bytes are
// ignored, so a true result does not by itself show that the command reached the unit.
bool status_good(int result) {
    int st = result & 0xfe;
    return st == 0x00 || st == 0x10 || st == 0x14 || st == 0x22;
}

bool media_not_present_sense(const scsi_sense_hdr* h) {
    return scsi_sense_valid(h) && (h->sense_key == NOT_READY || h->sense_key == UNIT_ATTENTION) && h->asc == 0x3a;
}

// Marks the loss of a medium once: changed is set only while media_present still holds. A
// removable unit then drops to capacity 0 and media_present 0, whereas a fixed disk keeps both and
// only has changed set.
void set_media_not_present(scsi_disk* sdkp) {
    if (sdkp->media_present) sdkp->device->changed = 1;
    if (sdkp->device->removable) {
        sdkp->media_present = 0;
        sdkp->capacity = 0;
    }
}

void sd_print_result(scsi_disk* sdkp, const char* msg, int result) {
    sd_printk(KERN_INFO, sdkp, "%s: Result: hostbyte=0x%02x driverbyte=0x%02x\n", msg,
              host_byte(static_cast<u32>(result)), driver_byte(static_cast<u32>(result)));
}

void sd_print_sense_hdr(scsi_disk* sdkp, const scsi_sense_hdr* h) {
    scsi_print_sense_hdr(sdkp->device, sdkp->disk ? sdkp->disk->name : nullptr, h);
}

bool sd_has_protection(scsi_device* s) {
    return !s->no_protection && s->scsi_level > SCSI_2 && s->inquiry && (s->inquiry[5] & 1);
}

bool sd_supports_vpd(scsi_device* s) { return s->try_vpd_pages || (s->scsi_level > SCSI_SPC_2 && !s->skip_vpd_pages); }

// ---- provisioning ----

u32 min_not_zero(u32 a, u32 b) { return !a ? b : !b ? a : min(a, b); }

// Records how discards are sent and publishes the matching queue limits. sd_setup_discard_cmnd
// switches on the same mode, so a new mode needs a case in both places.
void sd_config_discard(scsi_disk* sdkp, unsigned mode) {
    blkdev_queue* q = sdkp->device->request_queue;
    unsigned L = sdkp->device->sector_size ? sdkp->device->sector_size : 512;
    q->dev_limits.discard_zeroes_data = 0;
    q->dev_limits.discard_alignment = sdkp->unmap_alignment * L;
    // The granularity is in bytes and not below a physical block: a 4096-byte physical block with
    // an unmap granularity of 1 on 512-byte blocks gives max(4096, 512) = 4096.
    q->dev_limits.discard_granularity = max(sdkp->physical_block_size, sdkp->unmap_granularity * L);
    sdkp->provisioning_mode = static_cast<u8>(mode);
    u32 max_blocks;
    switch (mode) {
    case SD_LBP_DISABLE:
        blk_queue_max_discard_sectors(q, 0);
        queue_flag_clear_unlocked(QF_DISCARD, q);
        return;
    case SD_LBP_WS16:
        max_blocks = min_not_zero(sdkp->max_ws_blocks, SD_MAX_WS16_BLOCKS);
        // Reads after WRITE SAME with UNMAP return zeros only if the unit said so through lbprz;
        // SD_LBP_ZERO writes the zeros outright, hence the fixed 1 there.
        q->dev_limits.discard_zeroes_data = sdkp->lbprz;
        break;
    case SD_LBP_WS10:
        max_blocks = min_not_zero(sdkp->max_ws_blocks, SD_MAX_WS10_BLOCKS);
        q->dev_limits.discard_zeroes_data = sdkp->lbprz;
        break;
    case SD_LBP_ZERO:
        max_blocks = min_not_zero(sdkp->max_ws_blocks, SD_MAX_WS10_BLOCKS);
        q->dev_limits.discard_zeroes_data = 1;
        break;
    default:
        max_blocks = min_not_zero(sdkp->max_unmap_blocks, SD_MAX_WS16_BLOCKS);
        break;
    }
    // Converts logical blocks to 512-byte sectors: 0xffff blocks of 4096 bytes become 524280
    // sectors. The product is taken in 64 bits because 0x7fffff * 4096 does not fit in 32.
    blk_queue_max_discard_sectors(q, static_cast<unsigned>(static_cast<u64>(max_blocks) * L / 512));
    queue_flag_set_unlocked(QF_DISCARD, q);
}

// Settles max_ws_blocks from three sources: the quirk flag, the limit the unit reported, and the
// opcodes found by sd_read_write_same. It has to run after those have been read, and again
// whenever no_write_same changes, so that the queue limit follows.
void sd_config_write_same(scsi_disk* sdkp) {
    scsi_device* s = sdkp->device;
    unsigned L = s->sector_size ? s->sector_size : 512;
    if (s->no_write_same) {
        sdkp->max_ws_blocks = 0;
    } else if (sdkp->max_ws_blocks > SD_MAX_WS10_BLOCKS) {
        sdkp->max_ws_blocks = min(sdkp->max_ws_blocks, SD_MAX_WS16_BLOCKS);
    } else if (sdkp->ws16 || sdkp->ws10 || s->no_report_opcodes) {
        // No limit was reported but the command is known, or the unit cannot say: assume the
        // largest count the 10-byte command can carry. A smaller reported limit stays.
        if (!sdkp->max_ws_blocks) sdkp->max_ws_blocks = SD_MAX_WS10_BLOCKS;
    } else {
        s->no_write_same = 1;
        sdkp->max_ws_blocks = 0;
    }
    blk_queue_max_write_same_sectors(s->request_queue,
                                     static_cast<unsigned>(static_cast<u64>(sdkp->max_ws_blocks) * L / 512));
}

// ---- revalidation ----

void sd_spinup_disk(scsi_disk* sdkp) {
    // The inner loop sends TEST UNIT READY up to three times to get past a unit attention; the
    // outer one decides from the sense data whether to give up, start the motor or wait. spintime
    // records that a deadline is set, and without one the outer loop ends after a single pass.
    unsigned long spintime_expire = 0;
    bool spintime = false;
    int the_result = 0;
    scsi_sense_hdr sshdr;
    do {
        int retries = 0;
        bool sense_valid = false;
        do {
            const u8 cmd[6] = {TEST_UNIT_READY};
            memset(&sshdr, 0, sizeof(sshdr));
            the_result = scsi_execute_req(sdkp->device, cmd, DMA_NONE, nullptr, 0, &sshdr, SD_TIMEOUT,
                                          SD_MAX_RETRIES, nullptr);
            // An empty drive needs no spin-up. On a removable unit this also clears media_present,
            // which makes sd_revalidate_disk skip the remaining queries.
            if (media_not_present_sense(&sshdr)) {
                set_media_not_present(sdkp);
                return;
            }
            if (the_result) sense_valid = scsi_sense_valid(&sshdr);
            retries++;
        } while (retries < 3 && (!status_good(the_result) ||
                                 ((driver_byte(static_cast<u32>(the_result)) & DRIVER_SENSE) && sense_valid &&
                                  sshdr.sense_key == UNIT_ATTENTION)));
        if (!(driver_byte(static_cast<u32>(the_result)) & DRIVER_SENSE)) {
            if (!spintime && !status_good(the_result)) sd_print_result(sdkp, "Test Unit Ready failed", the_result);
            break;
        }
        if (sdkp->device->no_start_on_add) break;
        if (sense_valid && sshdr.sense_key == NOT_READY) {
            // ASC 4 with these qualifiers means manual intervention required, or a target port in
            // standby or unavailable; a START command or waiting would not change that.
            if (sshdr.asc == 4 && (sshdr.ascq == 3 || sshdr.ascq == 0x0b || sshdr.ascq == 0x0c)) break;
            if (!spintime) {
                sd_printk(KERN_NOTICE, sdkp, "Spinning up disk...");
                const u8 cmd[6] = {START_STOP, 1, 0, 0,
                                   static_cast<u8>(sdkp->device->start_stop_power_condition ? 0x11 : 0x01), 0};
                scsi_execute_req(sdkp->device, cmd, DMA_NONE, nullptr, 0, &sshdr, SD_TIMEOUT, SD_MAX_RETRIES,
                                 nullptr);
                // Allow 100 seconds, polled about once a second. START STOP UNIT goes out just
                // once, because spintime is set from here on.
                spintime_expire = jiffies + 100 * HZ;
                spintime = true;
            }
            msleep(1000);
            pr_cont("%s", ".");
        } else if (sense_valid && sshdr.sense_key == UNIT_ATTENTION && sshdr.asc == 0x28) {
            // ASC 0x28 reports a change from not ready to ready. No start command is needed, only
            // a few seconds, and the deadline is set once so that repeated attentions cannot
            // extend it.
            if (!spintime) {
                spintime_expire = jiffies + 5 * HZ;
                spintime = true;
            }
            msleep(1000);
        } else {
            if (!spintime) {
                sd_printk(KERN_NOTICE, sdkp, "Unit Not Ready\n");
                sd_print_sense_hdr(sdkp, &sshdr);
            }
            break;
        }
    } while (spintime && time_before_eq(jiffies, spintime_expire));
    if (spintime) pr_cont("%s", status_good(the_result) ? "ready\n" : "not responding...\n");
}

void read_capacity_error(scsi_disk* sdkp, scsi_device* s, const scsi_sense_hdr* h, bool sense_valid, int result) {
    if (driver_byte(static_cast<u32>(result)) & DRIVER_SENSE)
        sd_print_sense_hdr(sdkp, h);
    else
        sd_printk(KERN_NOTICE, sdkp, "Sense not available.\n");
    if (s->removable && sense_valid && h->sense_key == NOT_READY) set_media_not_present(sdkp);
    sdkp->capacity = 0;
}

// Retries a capacity command; a power-on unit attention does not count.
int read_capacity_cmd(scsi_disk* sdkp, const u8* cmd, u8* buf, unsigned len, scsi_sense_hdr* h, bool* sense_valid,
                      bool rc16, bool* refused) {
    // Only a power-on or reset attention (ASC 0x29) uses reset_retries. The first nine of them
    // skip the retries decrement, the tenth does not, so the command is sent at most 9 + 3 = 12
    // times.
    int retries = 3, reset_retries = 10, result;
    *refused = false;
    do {
        // Cleared on every attempt, so bytes the unit does not send read as 0 instead of keeping
        // data from an earlier command.
        memset(buf, 0, len);
        result = scsi_execute_req(sdkp->device, cmd, DMA_FROM_DEVICE, buf, len, h, SD_TIMEOUT, SD_MAX_RETRIES,
                                  nullptr);
        if (media_not_present_sense(h)) return -ENODEV;
        *sense_valid = false;
        if (result) {
            *sense_valid = scsi_sense_valid(h);
            // ASC 0x20 and 0x24 mean unknown opcode and invalid field. Retrying is pointless, so
            // this is passed back through refused, and read_capacity_16 returns without logging a
            // failure, leaving its caller to fall back.
            if (rc16 && *sense_valid && h->sense_key == ILLEGAL_REQUEST && (h->asc == 0x20 || h->asc == 0x24) &&
                h->ascq == 0) {
                *refused = true;
                return -EINVAL;
            }
            if (*sense_valid && h->sense_key == UNIT_ATTENTION && h->asc == 0x29 && h->ascq == 0 &&
                --reset_retries > 0)
                continue;
        }
        retries--;
    } while (result && retries);
    return result;
}

int read_capacity_10(scsi_disk* sdkp, scsi_device* s, u8* buf) {
    const u8 cmd[10] = {READ_CAPACITY};
    scsi_sense_hdr h;
    bool sv, refused;
    int r = read_capacity_cmd(sdkp, cmd, buf, 8, &h, &sv, false, &refused);
    if (r == -ENODEV) return -ENODEV;
    if (r) {
        sd_print_result(sdkp, "Read Capacity(10) failed", r);
        read_capacity_error(sdkp, s, &h, sv, r);
        return -EINVAL;
    }
    unsigned sector_size = get_be32(&buf[4]);
    u32 lba = get_be32(&buf[0]);
    // The answer is the last block's address, so the size is one more. 0xffffffff means the size
    // does not fit in 32 bits; it becomes 2^32, which makes sd_read_capacity try the 16-byte
    // command, except on units barred from that command, where it becomes 0.
    if (s->no_rc16 && lba == 0xffffffff)
        sdkp->capacity = 0;
    else
        sdkp->capacity = static_cast<u64>(lba) + 1;
    sdkp->physical_block_size = sector_size;
    return static_cast<int>(sector_size);
}

int read_capacity_16(scsi_disk* sdkp, scsi_device* s, u8* buf) {
    if (s->no_rc16) return -EINVAL;
    u8 cmd[16] = {SERVICE_ACTION_IN_16, SAI_READ_CAPACITY_16};
    cmd[13] = 32;
    scsi_sense_hdr h;
    bool sv, refused;
    int r = read_capacity_cmd(sdkp, cmd, buf, 32, &h, &sv, true, &refused);
    if (r == -ENODEV) return -ENODEV;
    if (refused) return -EINVAL;
    if (r) {
        sd_print_result(sdkp, "Read Capacity(16) failed", r);
        read_capacity_error(sdkp, s, &h, sv, r);
        return -EINVAL;
    }
    unsigned sector_size = get_be32(&buf[8]);
    u64 lba = get_be64(&buf[0]);
    if (sd_has_protection(s) && (buf[12] & 1)) {
        // The field holds 0 for type 1, so one is added. A type above 3 leaves capacity 0 and
        // returns -ENODEV, which also stops the caller from falling back to the 10-byte command.
        unsigned type = ((buf[12] >> 1) & 7) + 1;
        if (type > 3) {
            if (sdkp->first_scan || type != sdkp->protection_type)
                sd_printk(KERN_ERR, sdkp, "formatted with unsupported protection type %u. Disabling disk!\n", type);
            sdkp->protection_type = static_cast<u8>(type);
            sdkp->capacity = 0;
            return -ENODEV;
        }
        if (sdkp->first_scan || type != sdkp->protection_type) {
            bool capable = s->host->prot_capabilities & (1u << (type - 1));
            sd_printk(KERN_NOTICE, sdkp, "%s DIF Type %u protection\n", capable ? "Enabling" : "Disabling", type);
        }
        sdkp->protection_type = static_cast<u8>(type);
    }
    // The low four bits are an exponent: 512-byte blocks with a 3 there give 512 << 3 = 4096-byte
    // physical blocks.
    sdkp->physical_block_size = sector_size << (buf[13] & 0xf);
    unsigned alignment = (((buf[14] & 0x3f) << 8) | buf[15]) * sector_size;
    blk_queue_alignment_offset(s->request_queue, alignment);
    if (alignment && sdkp->first_scan)
        sd_printk(KERN_NOTICE, sdkp, "physical block alignment offset: %u\n", alignment);
    // The unit says it supports provisioning. WRITE SAME(16) is a provisional choice;
    // sd_read_block_limits replaces it when the unit describes its limits in full.
    if (buf[14] & 0x80) {
        sdkp->lbpme = 1;
        if (buf[14] & 0x40) sdkp->lbprz = 1;
        sd_config_discard(sdkp, SD_LBP_WS16);
    }
    sdkp->capacity = lba + 1;
    return static_cast<int>(sector_size);
}

// The 16-byte command needs a host that can carry it. It goes first for units above SCSI_SPC_2 or
// with protection, since only its answer has the protection fields read in read_capacity_16.
bool sd_try_rc16_first(scsi_device* s) {
    if (s->host->max_cmd_len < 16) return false;
    if (s->try_rc10_first) return false;
    return s->scsi_level > SCSI_SPC_2 || sd_has_protection(s);
}

// Leaves s->sector_size in bytes and sdkp->capacity in 512-byte sectors. Until the shifts near the
// end the capacity counts the unit's own blocks, so code that adjusts it in blocks belongs above
// them. An early return on failure leaves sector_size as it was.
void sd_read_capacity(scsi_disk* sdkp, u8* buf) {
    scsi_device* s = sdkp->device;
    u64 old_capacity = sdkp->capacity;
    int sector_size;
    if (sd_try_rc16_first(s)) {
        sector_size = read_capacity_16(sdkp, s, buf);
        if (sector_size == -ENODEV) return;
        if (sector_size < 0) sector_size = read_capacity_10(sdkp, s, buf);
        if (sector_size < 0) return;
    } else {
        sector_size = read_capacity_10(sdkp, s, buf);
        if (sector_size < 0) return;
        if (sdkp->capacity > 0xffffffffull) {
            int old = sector_size;
            sd_printk(KERN_NOTICE, sdkp, "Very big device. Trying to use READ CAPACITY(16).\n");
            sector_size = read_capacity_16(sdkp, s, buf);
            if (sector_size < 0) {
                sd_printk(KERN_NOTICE, sdkp, "Using 0xffffffff as device size\n");
                // The 16-byte command failed, so the 10-byte result is kept. The capacity is set
                // again because a failing read_capacity_16 can have zeroed it, and the sector size
                // comes from old because the variable now holds an error code.
                sdkp->capacity = 1ull << 32;
                sector_size = old;
                goto got_data;
            }
        }
    }
    // Some units report their block count where the last block belongs.
    if (s->fix_capacity || (s->guess_capacity && (sdkp->capacity & 1))) {
        sd_printk(KERN_INFO, sdkp, "Adjusting the sector count from its reported value: %llu\n",
                  static_cast<unsigned long long>(sdkp->capacity));
        sdkp->capacity--;
    }
got_data:
    if (sector_size == 0) {
        sector_size = 512;
        sd_printk(KERN_NOTICE, sdkp, "Sector size 0 reported, assuming 512.\n");
    }
    if (sector_size != 512 && sector_size != 1024 && sector_size != 2048 && sector_size != 4096 &&
        sector_size != 256) {
        sd_printk(KERN_NOTICE, sdkp, "Unsupported sector size %d.\n", sector_size);
        sdkp->capacity = 0;
        sector_size = 512;
    }
    blk_queue_logical_block_size(s->request_queue, static_cast<unsigned short>(sector_size));
    {
        char cap_str_2[10], cap_str_10[10];
        u64 sz = sdkp->capacity << ilog2(static_cast<u32>(sector_size));
        string_get_size(sz, STRING_UNITS_2, cap_str_2, sizeof(cap_str_2));
        string_get_size(sz, STRING_UNITS_10, cap_str_10, sizeof(cap_str_10));
        if (sdkp->first_scan || old_capacity != sdkp->capacity) {
            sd_printk(KERN_NOTICE, sdkp, "%llu %d-byte logical blocks: (%s/%s)\n",
                      static_cast<unsigned long long>(sdkp->capacity), sector_size, cap_str_10, cap_str_2);
            if (sdkp->physical_block_size != static_cast<u32>(sector_size))
                sd_printk(KERN_NOTICE, sdkp, "%u-byte physical blocks\n", sdkp->physical_block_size);
        }
    }
    // At this size the 16-byte read and write commands are used, with a 32-bit count; below it a
    // transfer is limited to the 0xffff blocks of the 10-byte forms. sd_read_block_limits may
    // replace either figure.
    if (sdkp->capacity > 0xffffffffull) {
        s->use_16_for_rw = 1;
        sdkp->max_xfer_blocks = 0xffffffff;
    } else {
        sdkp->max_xfer_blocks = 0xffff;
    }
    // From blocks to 512-byte sectors: 1000 blocks of 4096 bytes become 8000.
    if (sector_size == 4096)
        sdkp->capacity <<= 3;
    else if (sector_size == 2048)
        sdkp->capacity <<= 2;
    else if (sector_size == 1024)
        sdkp->capacity <<= 1;
    else if (sector_size == 256)
        sdkp->capacity >>= 1;
    blk_queue_physical_block_size(s->request_queue, sdkp->physical_block_size);
    s->sector_size = static_cast<u32>(sector_size);
}

int sd_do_mode_sense(scsi_device* s, int dbd, int page, u8* buf, int len, scsi_mode_data* data,
                     scsi_sense_hdr* h) {
    return scsi_mode_sense(s, dbd, page, buf, len, SD_TIMEOUT, SD_MAX_RETRIES, data, h);
}

// The answer is the write-protect bit, 0x80 of the device-specific byte in the mode header, so
// only the header matters here and not the pages behind it. It must run before sd_read_cache_type,
// which turns the write cache off for a protected unit.
void sd_read_write_protect_flag(scsi_disk* sdkp, u8* buf) {
    scsi_device* s = sdkp->device;
    u8 old_wp = sdkp->write_prot;
    set_disk_ro(sdkp->disk, 0);
    if (s->skip_mode_page_3f) {
        sd_first_printk(KERN_NOTICE, sdkp, "Assuming Write Enabled\n");
        return;
    }
    scsi_mode_data data;
    int res;
    if (s->mode_page_3f_192) {
        res = sd_do_mode_sense(s, 0, 0x3f, buf, 192, &data, nullptr);
    } else {
        // Only four header bytes are wanted, but units differ in what they accept: all pages, then
        // page 0, then all pages again with a 255-byte length. Each further try runs only if the
        // one before it failed.
        res = sd_do_mode_sense(s, 0, 0x3f, buf, 4, &data, nullptr);
        if (!status_good(res)) res = sd_do_mode_sense(s, 0, 0, buf, 4, &data, nullptr);
        if (!status_good(res)) res = sd_do_mode_sense(s, 0, 0x3f, buf, 255, &data, nullptr);
    }
    if (!status_good(res)) {
        sd_first_printk(KERN_WARNING, sdkp, "Test WP failed, assume Write Enabled\n");
        return;
    }
    sdkp->write_prot = (data.device_specific & 0x80) != 0;
    set_disk_ro(sdkp->disk, sdkp->write_prot);
    if (sdkp->first_scan || old_wp != sdkp->write_prot) {
        sd_printk(KERN_NOTICE, sdkp, "Write Protect is %s\n", sdkp->write_prot ? "on" : "off");
        sd_printk(KERN_DEBUG, sdkp, "Mode Sense: %02x %02x %02x %02x\n", buf[0], buf[1], buf[2], buf[3]);
    }
}

// Whether the application client owns the application tag (the control
// page's ATO bit); only protected disks have one.
void sd_read_app_tag_own(scsi_disk* sdkp, u8* buf) {
    scsi_device* s = sdkp->device;
    if (s->type != TYPE_DISK || !sdkp->protection_type) return;
    scsi_mode_data data;
    scsi_sense_hdr h;
    constexpr int len = 36;
    int res = sd_do_mode_sense(s, 8, 0x0a, buf, len, &data, &h);
    // The page's byte 5 must lie within the answer the header describes.
    int offset = data.header_length + data.block_descriptor_length;
    if (!status_good(res) || !data.header_length || data.length < 6 ||
        offset + 6 > min(static_cast<int>(data.length), len)) {
        sd_first_printk(KERN_WARNING, sdkp, "getting Control mode page failed, assume no ATO\n");
        if (scsi_sense_valid(&h)) sd_print_sense_hdr(sdkp, &h);
        return;
    }
    const u8* page = buf + offset;
    if ((page[0] & 0x3f) != 0x0a) {
        sd_first_printk(KERN_ERR, sdkp, "ATO Got wrong page\n");
        return;
    }
    if ((page[5] & 0x80) == 0) return;
    sdkp->ato = 1;
}

// Fills wce, rcd and dpofua from the caching mode page, usually in two requests: a short one for
// the header that gives the length, then one for the whole answer. Failures end at the defaults
// label. While a temporary setting from cache_type_store is in force it changes nothing.
void sd_read_cache_type(scsi_disk* sdkp, u8* buf) {
    scsi_device* s = sdkp->device;
    if (sdkp->cache_override) return;
    int dbd, modepage, first_len = 4, len;
    bool page3f192 = false;
    u8 old_wce = sdkp->wce, old_rcd = sdkp->rcd, old_dpofua = sdkp->dpofua;
    scsi_mode_data data;
    scsi_sense_hdr sshdr;
    int res;
    if (s->skip_mode_page_8) {
        if (s->type == TYPE_RBC) goto defaults;
        if (s->skip_mode_page_3f) goto defaults;
        modepage = 0x3f;
        if (s->mode_page_3f_192) {
            first_len = 192;
            page3f192 = true;
        }
        dbd = 0;
    } else if (s->type == TYPE_RBC) {
        modepage = 6;
        dbd = 8;
    } else {
        modepage = 8;
        dbd = 0;
    }
    res = sd_do_mode_sense(s, dbd, modepage, buf, first_len, &data, &sshdr);
    if (!status_good(res)) goto bad_sense;
    // Without a header length, page 6 is asked for instead, and first_len 0 makes that second
    // request go out for any length that passes the checks below.
    if (!data.header_length) {
        modepage = 6;
        first_len = 0;
        sd_first_printk(KERN_ERR, sdkp, "Missing header in MODE_SENSE response\n");
    }
    len = static_cast<int>(data.length);
    if (len < 3) goto bad_sense;
    if (len > static_cast<int>(SD_BUF_SIZE)) {
        sd_first_printk(KERN_NOTICE, sdkp, "Truncating mode parameter data from %d to %d bytes\n", len, SD_BUF_SIZE);
        len = SD_BUF_SIZE;
    }
    if (modepage == 0x3f && page3f192) len = 192;
    if (len > first_len) res = sd_do_mode_sense(s, dbd, modepage, buf, len, &data, &sshdr);
    if (status_good(res)) {
        int offset = data.header_length + data.block_descriptor_length;
        // Steps from page to page. A plain page has a 2-byte header, a subpage (bit 0x40) a 4-byte
        // header with a 16-bit length. A plain page at 12 with length byte 10 puts the next at 12
        // + 2 + 10 = 24. The checks keep the header bytes that are read inside len.
        while (offset < len) {
            u8 page_code = buf[offset] & 0x3f;
            bool spf = buf[offset] & 0x40;
            if (page_code == 8 || page_code == 6) {
                if (len - offset <= 2) {
                    sd_first_printk(KERN_ERR, sdkp, "Incomplete mode parameter data\n");
                    goto defaults;
                }
                modepage = page_code;
                goto page_found;
            }
            if (spf && len - offset > 3)
                offset += 4 + (buf[offset + 2] << 8) + buf[offset + 3];
            else if (!spf && len - offset > 1)
                offset += 2 + buf[offset + 1];
            else {
                sd_first_printk(KERN_ERR, sdkp, "Incomplete mode parameter data\n");
                goto defaults;
            }
        }
        sd_first_printk(KERN_ERR, sdkp, "No Caching mode page found\n");
        goto defaults;
    page_found:
        if (modepage == 8) {
            sdkp->wce = (buf[offset + 2] & 0x04) != 0;
            sdkp->rcd = (buf[offset + 2] & 0x01) != 0;
        } else {
            // Page 6 has the opposite sense: bit 0 set means the write cache is disabled.
            sdkp->wce = (buf[offset + 2] & 0x01) == 0;
            sdkp->rcd = 0;
        }
        sdkp->dpofua = (data.device_specific & 0x10) != 0;
        if (s->broken_fua) {
            sd_first_printk(KERN_NOTICE, sdkp, "Disabling FUA\n");
            sdkp->dpofua = 0;
        } else if (sdkp->dpofua && !s->use_10_for_rw) {
            // FUA has no place in the 6-byte commands, so it is offered only where 10-byte
            // commands are in use; sd_setup_read_write_cmnd rejects a FUA request that ends up in
            // the 6-byte form.
            sd_first_printk(KERN_NOTICE, sdkp, "Uses READ/WRITE(6), disabling FUA\n");
            sdkp->dpofua = 0;
        }
        if (sdkp->write_prot) sdkp->wce = 0;
        if (sdkp->first_scan || old_wce != sdkp->wce || old_rcd != sdkp->rcd || old_dpofua != sdkp->dpofua)
            sd_printk(KERN_NOTICE, sdkp, "Write cache: %s, read cache: %s, %s\n", sdkp->wce ? "enabled" : "disabled",
                      sdkp->rcd ? "disabled" : "enabled",
                      sdkp->dpofua ? "supports DPO and FUA" : "doesn't support DPO or FUA");
        return;
    }
bad_sense:
    if (scsi_sense_valid(&sshdr) && sshdr.sense_key == ILLEGAL_REQUEST && sshdr.asc == 0x24 && sshdr.ascq == 0)
        sd_first_printk(KERN_NOTICE, sdkp, "Cache data unavailable\n");
    else
        sd_first_printk(KERN_ERR, sdkp, "Asking for cache data failed\n");
defaults:
    if (s->write_cache_default_on) {
        sd_first_printk(KERN_NOTICE, sdkp, "Assuming drive cache: write back\n");
        sdkp->wce = 1;
    } else {
        sd_first_printk(KERN_ERR, sdkp, "Assuming drive cache: write through\n");
        sdkp->wce = 0;
    }
    sdkp->rcd = 0;
    sdkp->dpofua = 0;
}

// Reads the Block Limits page (0xb0). It depends on earlier steps: sd_read_capacity supplies
// sector_size and lbpme, and sd_read_block_provisioning the flags that choose the discard mode
// below. If the page is missing, the limits set so far stay.
void sd_read_block_limits(scsi_disk* sdkp) {
    u8 buf[64];
    if (scsi_get_vpd_page(sdkp->device, 0xb0, buf, sizeof(buf))) return;
    u32 max = get_be32(&buf[8]);
    if (max) sdkp->max_xfer_blocks = max;
    unsigned sz = sdkp->device->sector_size;
    blk_queue_io_min(sdkp->disk->io_queue, get_be16(&buf[6]) * sz);
    blk_queue_io_opt(sdkp->disk->io_queue, get_be32(&buf[12]) * sz);
    // Page length 0x3c is the long form of the page, 4 + 60 = 64 bytes; the WRITE SAME and unmap
    // fields below are read only from that form.
    if (buf[3] != 0x3c) return;
    sdkp->max_ws_blocks = static_cast<u32>(get_be64(&buf[36]));
    if (!sdkp->lbpme) return;
    u32 lba_count = get_be32(&buf[20]), desc_count = get_be32(&buf[24]);
    if (lba_count && desc_count) sdkp->max_unmap_blocks = lba_count;
    sdkp->unmap_granularity = get_be32(&buf[28]);
    if (buf[32] & 0x80) sdkp->unmap_alignment = get_be32(&buf[32]) & ~(1u << 31);
    // Without the provisioning page the choice rests on the unmap limit alone. With it, UNMAP
    // needs both the flag and a limit, yet a supported WRITE SAME form is preferred when lbprz is
    // set, since sd_config_discard can then announce zeroed data.
    unsigned mode;
    if (!sdkp->lbpvpd)
        mode = sdkp->max_unmap_blocks ? SD_LBP_UNMAP : SD_LBP_WS16;
    else if (sdkp->lbpu && sdkp->max_unmap_blocks)
        mode = sdkp->lbprz && sdkp->lbpws ? SD_LBP_WS16 : sdkp->lbprz && sdkp->lbpws10 ? SD_LBP_WS10 : SD_LBP_UNMAP;
    else
        mode = sdkp->lbpws ? SD_LBP_WS16 : sdkp->lbpws10 ? SD_LBP_WS10 : SD_LBP_DISABLE;
    sd_config_discard(sdkp, mode);
}

// Takes three support bits from byte 5 of page 0xb2: 0x80 for UNMAP, 0x40 for WRITE SAME(16), 0x20
// for WRITE SAME(10). lbpvpd records that the page was there, so sd_read_block_limits knows the
// bits mean something.
void sd_read_block_provisioning(scsi_disk* sdkp) {
    u8 buf[8];
    if (!sdkp->lbpme || scsi_get_vpd_page(sdkp->device, 0xb2, buf, sizeof(buf))) return;
    sdkp->lbpvpd = 1;
    sdkp->lbpu = (buf[5] >> 7) & 1;
    sdkp->lbpws = (buf[5] >> 6) & 1;
    sdkp->lbpws10 = (buf[5] >> 5) & 1;
}

void sd_read_write_same(scsi_disk* sdkp, u8* buf) {
    scsi_device* s = sdkp->device;
    if (s->host->no_write_same) {
        s->no_write_same = 1;
        return;
    }
    // INQUIRY is a command every unit has, so a failed query about it shows that the unit cannot
    // report opcodes at all, not that the opcode is missing.
    if (scsi_report_opcode(s, buf, SD_BUF_SIZE, INQUIRY) < 0) {
        s->no_report_opcodes = 1;
        // An ATA disk behind a translating layer: its WRITE SAME is no use.
        u8 ata[64];
        if (!scsi_get_vpd_page(s, 0x89, ata, sizeof(ata))) s->no_write_same = 1;
    }
    if (scsi_report_opcode(s, buf, SD_BUF_SIZE, WRITE_SAME_16) == 1) sdkp->ws16 = 1;
    if (scsi_report_opcode(s, buf, SD_BUF_SIZE, WRITE_SAME) == 1) sdkp->ws10 = 1;
}

void sd_read_block_characteristics(scsi_disk* sdkp) {
    u8 buf[64];
    if (scsi_get_vpd_page(sdkp->device, 0xb1, buf, sizeof(buf))) return;
    if (get_be16(&buf[4]) == 1) {
        queue_flag_set_unlocked(QF_NONROT, sdkp->disk->io_queue);
        queue_flag_clear_unlocked(QF_ADD_RANDOM, sdkp->disk->io_queue);
    }
}

// Asks the unit about what can change and publishes the result to the queue and the gendisk. The
// order matters: capacity before the VPD pages, provisioning before block limits, write protection
// before cache type. It returns 0 on every path, so a failure shows only in the disk's state.
int sd_revalidate_disk(gendisk* disk) {
    scsi_disk* sdkp = scsi_disk_of(disk);
    scsi_device* s = sdkp->device;
    if (!scsi_device_online(s)) return 0;
    auto* buf = static_cast<u8*>(kmalloc(SD_BUF_SIZE, GFP_KERNEL));
    if (!buf) {
        sd_printk(KERN_WARNING, sdkp, "sd_revalidate_disk: Memory allocation failure.\n");
        return 0;
    }
    sd_spinup_disk(sdkp);
    if (sdkp->media_present) {
        sd_read_capacity(sdkp, buf);
        if (sd_supports_vpd(s)) {
            sd_read_block_provisioning(sdkp);
            sd_read_block_limits(sdkp);
            sd_read_block_characteristics(sdkp);
        }
        sd_read_write_protect_flag(sdkp, buf);
        sd_read_cache_type(sdkp, buf);
        sd_read_app_tag_own(sdkp, buf);
        sd_read_write_same(sdkp, buf);
    }
    // From here on the readers log changes rather than everything; the second call in
    // sd_probe_async already runs with this cleared.
    sdkp->first_scan = 0;
    unsigned flush = 0;
    if (sdkp->wce) {
        flush |= OP_FLUSH;
        if (sdkp->dpofua) flush |= OP_FUA;
    }
    blkdev_queue* q = s->request_queue;
    blk_queue_flush(q, flush);
    // Blocks to sectors: 0xffff blocks of 4096 bytes shift left by 12 - 9 = 3 and give 524280. The
    // queue limit is only lowered here, not raised, and 0 is ignored.
    u64 max_sectors = static_cast<u64>(sdkp->max_xfer_blocks) << (ilog2(s->sector_size ? s->sector_size : 512) - 9);
    if (max_sectors && max_sectors < queue_max_hw_sectors(q)) blk_queue_max_hw_sectors(q, static_cast<unsigned>(max_sectors));
    set_capacity(disk, sdkp->capacity);
    sd_config_write_same(sdkp);
    kfree(buf);
    return 0;
}

// ---- commands ----

int sd_setup_flush_cmnd(scsi_command* c) {
    request* rq = c->request;
    memset(&c->sdb, 0, sizeof(c->sdb));
    c->cmnd[0] = SYNCHRONIZE_CACHE;
    c->cmd_len = 10;
    c->transfersize = 0;
    c->allowed = SD_MAX_RETRIES;
    rq->time_limit = rq->owner_queue->default_timeout * 2;
    return BLKPREP_OK;
}

// Picks 16 bytes for big units or counts above 0xffff, 10 bytes for what the short form cannot
// express, and 6 bytes for the rest. block and this_count begin as 512-byte sectors and are
// divided down for units with 1024, 2048 or 4096-byte blocks.
int sd_setup_read_write_cmnd(scsi_command* c) {
    request* rq = c->request;
    scsi_device* s = c->device;
    gendisk* disk = rq->disk;
    scsi_disk* sdkp = scsi_disk_of(disk);
    u64 block = blk_rq_pos(rq);
    u32 this_count = blk_rq_sectors(rq);
    int ret = scsi_init_io(c);
    if (ret != BLKPREP_OK) return ret;
    if (!scsi_device_online(s) || block + blk_rq_sectors(rq) > get_capacity(disk)) return BLKPREP_KILL;
    if (s->changed) {
        // A medium change nobody acknowledged yet.
        rq->flags |= RQ_QUIET;
        return BLKPREP_KILL;
    }
    unsigned ssize = s->sector_size;
    // With this quirk the last 8 blocks are accessed one at a time, and a request reaching into
    // them is cut short. At a capacity of 1000 sectors of 512 bytes the threshold is 992: a
    // request for 20 sectors at 980 is trimmed to 12, and one at 992 to a single block.
    if (s->last_sector_quirk) {
        u64 threshold = get_capacity(disk) - 8 * (ssize / 512);
        if (block + this_count > threshold) {
            if (block < threshold)
                this_count = static_cast<u32>(threshold - block);
            else
                this_count = ssize / 512;
        }
    }
    if (ssize == 1024 || ssize == 2048 || ssize == 4096) {
        unsigned per = ssize / 512;
        if ((block % per) || (this_count % per)) {
            scmd_printk(KERN_ERR, c, "Bad block number requested\n");
            return BLKPREP_KILL;
        }
        block /= per;
        this_count /= per;
    }
    bool write = rq_data_dir(rq);
    u8 fua = (rq->flags & OP_FUA) ? 0x8 : 0;
    u8* cmd = c->cmnd;
    if (s->use_16_for_rw || this_count > 0xffff) {
        cmd[0] = write ? WRITE_16 : READ_16;
        cmd[1] = fua;
        put_be64(block, &cmd[2]);
        put_be32(this_count, &cmd[10]);
        cmd[14] = cmd[15] = 0;
        c->cmd_len = 16;
    } else if (this_count > 0xff || block > 0x1fffff || sd_has_protection(s) || s->use_10_for_rw) {
        cmd[0] = write ? WRITE_10 : READ_10;
        cmd[1] = fua;
        put_be32(static_cast<u32>(block), &cmd[2]);
        cmd[6] = 0;
        put_be16(static_cast<u16>(this_count), &cmd[7]);
        cmd[9] = 0;
        c->cmd_len = 10;
    } else {
        if (fua) {
            scmd_printk(KERN_ERR, c, "FUA write on READ/WRITE(6) drive\n");
            return BLKPREP_KILL;
        }
        cmd[0] = write ? WRITE_6 : READ_6;
        // The 6-byte form has 21 address bits, 5 here and 8 in each of the next two bytes, which
        // is why blocks above 0x1fffff take a longer form.
        cmd[1] = static_cast<u8>((block >> 16) & 0x1f);
        cmd[2] = static_cast<u8>(block >> 8);
        cmd[3] = static_cast<u8>(block);
        cmd[4] = static_cast<u8>(this_count);
        cmd[5] = 0;
        c->cmd_len = 6;
    }
    c->sdb.length = this_count * ssize;
    c->transfersize = ssize;
    c->underflow = this_count << 9;
    c->allowed = SD_MAX_RETRIES;
    (void)sdkp;
    return BLKPREP_OK;
}

// Maps the one block a discard or WRITE SAME carries, with the request's
// byte count standing for that block while it is mapped.
int sd_map_one_block(scsi_command* c, unsigned len) {
    request* rq = c->request;
    u32 full = rq->total_bytes;
    rq->total_bytes = len;
    int ret = scsi_init_io(c);
    rq->total_bytes = full;
    return ret;
}

// Sends a discard in the form provisioning_mode names, with one zeroed page as its data. Ownership
// of that page passes to the request through done_data, and sd_uninit_command frees it; on a
// failure in here it is freed on the spot.
int sd_setup_discard_cmnd(scsi_command* c) {
    request* rq = c->request;
    scsi_device* s = c->device;
    scsi_disk* sdkp = scsi_disk_of(rq->disk);
    // Blocks smaller than the request's sectors cannot be addressed here.
    if (s->sector_size < 512) return BLKPREP_KILL;
    unsigned shift = ilog2(s->sector_size) - 9;
    u64 block = blk_rq_pos(rq) >> shift;
    u32 nr = blk_rq_sectors(rq) >> shift;
    bio* b = rq->bio;
    if (!b->seg_capacity) return BLKPREP_KILL;
    page* p = alloc_page(GFP_ATOMIC | __GFP_ZERO);
    if (!p) return BLKPREP_DEFER;
    auto* buf = static_cast<u8*>(page_address(p));
    u8* cmd = c->cmnd;
    unsigned len;
    switch (sdkp->provisioning_mode) {
    case SD_LBP_UNMAP:
        c->cmd_len = 10;
        cmd[0] = UNMAP;
        cmd[8] = 24;
        // One parameter list: an 8-byte header and one 16-byte descriptor, 24 in all. The first
        // length leaves out its own two bytes, hence 22; the second counts descriptors only.
        put_be16(22, &buf[0]);
        put_be16(16, &buf[2]);
        put_be64(block, &buf[8]);
        put_be32(nr, &buf[16]);
        len = 24;
        break;
    case SD_LBP_WS16:
        c->cmd_len = 16;
        cmd[0] = WRITE_SAME_16;
        cmd[1] = 0x8;  // UNMAP
        put_be64(block, &cmd[2]);
        put_be32(nr, &cmd[10]);
        len = s->sector_size;
        break;
    case SD_LBP_WS10:
    case SD_LBP_ZERO:
        c->cmd_len = 10;
        cmd[0] = WRITE_SAME;
        // SD_LBP_ZERO shares this command without the UNMAP bit, so it is a plain write of zeros.
        if (sdkp->provisioning_mode == SD_LBP_WS10) cmd[1] = 0x8;
        put_be32(static_cast<u32>(block), &cmd[2]);
        put_be16(static_cast<u16>(nr), &cmd[7]);
        len = s->sector_size;
        break;
    default:
        __free_page(p);
        return BLKPREP_KILL;
    }
    rq->done_data = p;
    rq->time_limit = SD_TIMEOUT;
    c->transfersize = len;
    c->allowed = SD_MAX_RETRIES;
    b->segments[0] = {p, len, 0};
    b->seg_count = 1;
    rq->phys_segments = 1;
    int ret = sd_map_one_block(c, len);
    if (ret != BLKPREP_OK) {
        // Cleared before returning so that sd_uninit_command does not free the page a second time.
        rq->done_data = nullptr;
        __free_page(p);
    }
    return ret;
}

int sd_setup_write_same_cmnd(scsi_command* c) {
    request* rq = c->request;
    scsi_device* s = c->device;
    scsi_disk* sdkp = scsi_disk_of(rq->disk);
    if (s->no_write_same || s->sector_size < 512) return BLKPREP_KILL;
    // The block layer builds WRITE SAME as one block of data at offset 0.
    BUG_ON(rq->bio->seg_count != 1 || rq->bio->segments[0].offset || rq->bio->segments[0].len != s->sector_size);
    unsigned shift = ilog2(s->sector_size) - 9;
    u64 block = blk_rq_pos(rq) >> shift;
    u32 nr = blk_rq_sectors(rq) >> shift;
    rq->time_limit = SD_WRITE_SAME_TIMEOUT;
    u8* cmd = c->cmnd;
    if (sdkp->ws16 || block > 0xffffffffull || nr > 0xffff) {
        c->cmd_len = 16;
        cmd[0] = WRITE_SAME_16;
        put_be64(block, &cmd[2]);
        put_be32(nr, &cmd[10]);
    } else {
        c->cmd_len = 10;
        cmd[0] = WRITE_SAME;
        put_be32(static_cast<u32>(block), &cmd[2]);
        put_be16(static_cast<u16>(nr), &cmd[7]);
    }
    c->transfersize = s->sector_size;
    c->allowed = SD_MAX_RETRIES;
    return sd_map_one_block(c, s->sector_size);
}

int sd_init_command(scsi_command* c) {
    request* rq = c->request;
    if (rq->flags & OP_DISCARD) return sd_setup_discard_cmnd(c);
    if (rq->flags & OP_WRITE_SAME) return sd_setup_write_same_cmnd(c);
    if (rq->flags & OP_FLUSH) return sd_setup_flush_cmnd(c);
    return sd_setup_read_write_cmnd(c);
}

void sd_uninit_command(scsi_command* c) {
    request* rq = c->request;
    if ((rq->flags & OP_DISCARD) && rq->done_data) {
        __free_page(static_cast<page*>(rq->done_data));
        rq->done_data = nullptr;
    }
}

// Works out how many bytes in front of the failing block are good, from the address in the sense
// data. On a 4096-byte unit, a 64 KiB request at sector 800 covers blocks 100 to 115; bad block
// 105 gives (105 - 100) * 4096 = 20480. Without an address inside the request it claims nothing.
unsigned sd_completed_bytes(scsi_command* c) {
    request* rq = c->request;
    if (rq->type != REQ_TYPE_FS) return 0;
    u64 bad_lba;
    if (!scsi_get_sense_info_fld(c->sense_buffer, SCSI_SENSE_BUFFERSIZE, &bad_lba)) return 0;
    unsigned ssize = c->device->sector_size;
    if (scsi_bufflen(c) <= ssize) return 0;
    u64 start = blk_rq_pos(rq), end = start + scsi_bufflen(c) / 512;
    if (ssize >= 512) {
        start /= ssize / 512;
        end /= ssize / 512;
    } else {
        start <<= 1;
        end <<= 1;
    }
    if (bad_lba < start || bad_lba >= end) return 0;
    u64 good = (bad_lba - start) * ssize;
    u64 transferred = scsi_bufflen(c) - static_cast<u32>(scsi_get_resid(c));
    return static_cast<unsigned>(good < transferred ? good : transferred);
}

// Returns how many bytes of the request count as done, judged by the result and the sense key. It
// also sets medium_access_timeouts back to 0, so a command that completes here ends the run that
// sd_eh_action counts.
int sd_done(scsi_command* c) {
    int result = static_cast<int>(c->result);
    unsigned good = result ? 0 : scsi_bufflen(c);
    request* rq = c->request;
    scsi_disk* sdkp = scsi_disk_of(rq->disk);
    // The one block sent stands for the whole range.
    if (rq->flags & (OP_DISCARD | OP_WRITE_SAME)) {
        if (!result) {
            good = blk_rq_bytes(rq);
            scsi_set_resid(c, 0);
        } else {
            scsi_set_resid(c, static_cast<int>(blk_rq_bytes(rq)));
        }
    }
    sdkp->medium_access_timeouts = 0;
    if (!result) return static_cast<int>(good);
    scsi_sense_hdr h;
    bool valid = scsi_command_normalize_sense(c, &h);
    if ((!valid || scsi_sense_is_deferred(&h)) && driver_byte(static_cast<u32>(result)) != DRIVER_SENSE)
        return static_cast<int>(good);
    switch (valid ? h.sense_key : 0) {
    case NO_SENSE:
        c->result = 0;
        memset(c->sense_buffer, 0, SCSI_SENSE_BUFFERSIZE);
        return 0;
    case RECOVERED_ERROR:
        return static_cast<int>(scsi_bufflen(c));
    case MEDIUM_ERROR:
    case HARDWARE_ERROR:
        return static_cast<int>(sd_completed_bytes(c));
    case ILLEGAL_REQUEST:
        // ASC 0x10 marks a failed protection check. The sense data can then name the block, so the
        // blocks in front of it still count; ABORTED COMMAND below is handled likewise.
        if (h.asc == 0x10) good = sd_completed_bytes(c);
        if (h.asc == 0x20 || h.asc == 0x24) {
            // The unit does not take this way of unmapping, or WRITE SAME
            // at all: stop sending it.
            switch (c->cmnd[0]) {
            case UNMAP: sd_config_discard(sdkp, SD_LBP_DISABLE); break;
            case WRITE_SAME:
            case WRITE_SAME_16:
                // The UNMAP bit tells which feature to withdraw: with it set, the command was a
                // discard and discards go off; without it, WRITE SAME goes off and the request is
                // marked quiet.
                if (c->cmnd[1] & 0x8) {
                    sd_config_discard(sdkp, SD_LBP_DISABLE);
                } else {
                    c->device->no_write_same = 1;
                    sd_config_write_same(sdkp);
                    rq->flags |= RQ_QUIET;
                    return 0;
                }
                break;
            default: break;
            }
        }
        return static_cast<int>(good);
    case ABORTED_COMMAND:
        return h.asc == 0x10 ? static_cast<int>(sd_completed_bytes(c)) : 0;
    default:
        return 0;
    }
}

bool medium_access_command(const u8* cmd) {
    switch (cmd[0]) {
    case READ_6: case WRITE_6: case READ_10: case WRITE_10: case VERIFY: case SYNCHRONIZE_CACHE: case WRITE_SAME:
    case UNMAP: case READ_16: case WRITE_16: case 0x8f: case WRITE_SAME_16: case READ_12: case WRITE_12: case 0xaf:
        return true;
    case VARIABLE_LENGTH_CMD:
        return cmd[9] == 0x09 || cmd[9] == 0x0a || cmd[9] == 0x0b || cmd[9] == 0x0d;
    default:
        return false;
    }
}

// Catches a unit that recovers in error handling yet keeps timing out on medium access. Each such
// timeout adds one, and at the limit the device goes offline; with the limit of 2 set in
// sd_probe_async, the second one does it. Other outcomes pass through unchanged.
int sd_eh_action(scsi_command* c, int disposition) {
    scsi_device* s = c->device;
    if (!scsi_device_online(s) || !medium_access_command(c->cmnd) || host_byte(c->result) != DID_TIME_OUT ||
        disposition != SUCCESS)
        return disposition;
    scsi_disk* sdkp = scsi_disk_of(c->request->disk);
    sdkp->medium_access_timeouts++;
    if (sdkp->medium_access_timeouts >= sdkp->max_medium_access_timeouts) {
        scmd_printk(KERN_ERR, c, "Medium access timeout failure. Offlining disk!\n");
        ignore_result(scsi_device_set_state(s, SDEV_OFFLINE));
        return FAILED;
    }
    return disposition;
}

// ---- references ----

scsi_disk* scsi_disk_get(gendisk* disk) {
    // Takes two references, one on the SCSI device and one on sdkp->dev, undone together by
    // scsi_disk_put. The mutex keeps the put in sd_remove from freeing sdkp between the test of
    // owner_data and the second reference.
    mutex_guard g(&sd_ref_mutex);
    if (!disk->owner_data) return nullptr;
    scsi_disk* sdkp = scsi_disk_of(disk);
    if (scsi_device_get(sdkp->device)) return nullptr;
    get_device(&sdkp->dev);
    return sdkp;
}

scsi_disk* scsi_disk_get_from_dev(device* dev) {
    // The same pair of references, found through the driver data. sd_remove clears that under this
    // mutex, so the power and rescan callbacks see null after removal and do nothing.
    mutex_guard g(&sd_ref_mutex);
    auto* sdkp = static_cast<scsi_disk*>(dev_get_drvdata(dev));
    if (!sdkp || scsi_device_get(sdkp->device)) return nullptr;
    get_device(&sdkp->dev);
    return sdkp;
}

void scsi_disk_put(scsi_disk* sdkp) {
    // Read first, because put_device may free sdkp.
    scsi_device* s = sdkp->device;
    mutex_guard g(&sd_ref_mutex);
    put_device(&sdkp->dev);
    scsi_device_put(s);
}

// ---- block-device operations ----

int sd_open(bdev* b, u32 mode) {
    scsi_disk* sdkp = scsi_disk_get(b->bd_disk);
    if (!sdkp) return -ENXIO;
    scsi_device* s = sdkp->device;
    int ret = -ENXIO;
    if (!scsi_block_when_processing_errors(s)) goto put;
    // check_disk_change can run sd_revalidate_disk, which is why media_present and write_prot are
    // tested only afterwards.
    if (s->removable || sdkp->write_prot) check_disk_change(b);
    ret = -ENOMEDIUM;
    if (s->removable && !sdkp->media_present && !(mode & FMODE_NDELAY)) goto put;
    ret = -EROFS;
    if (sdkp->write_prot && (mode & FMODE_WRITE)) goto put;
    ret = -ENXIO;
    if (!scsi_device_online(s)) goto put;
    // The increment stands first so that it happens for fixed disks too, matching the decrement in
    // sd_release. The first opener of a removable unit locks the medium in, and the last close
    // unlocks it.
    if (atomic_inc_return(&sdkp->openers) == 1 && s->removable && scsi_block_when_processing_errors(s))
        ignore_result(scsi_set_medium_removal(s, 1));
    return 0;
put:
    scsi_disk_put(sdkp);
    return ret;
}

void sd_release(gendisk* disk, u32) {
    scsi_disk* sdkp = scsi_disk_of(disk);
    scsi_device* s = sdkp->device;
    if (atomic_dec_return(&sdkp->openers) == 0 && s->removable && scsi_block_when_processing_errors(s))
        ignore_result(scsi_set_medium_removal(s, 0));
    scsi_disk_put(sdkp);
}

int sd_getgeo(bdev* b, hd_geometry* geo) {
    scsi_disk* sdkp = scsi_disk_of(b->bd_disk);
    scsi_device* s = sdkp->device;
    u64 capacity = get_capacity(b->bd_disk);
    int diskinfo[3] = {64, 32, static_cast<int>(capacity >> 11)};
    if (s->host->hostt->bios_param)
        s->host->hostt->bios_param(s, b, capacity, diskinfo);
    else
        ignore_result(scsicam_bios_param(b, capacity, diskinfo));
    geo->heads = static_cast<u8>(diskinfo[0]);
    geo->sectors = static_cast<u8>(diskinfo[1]);
    geo->cylinders = static_cast<u16>(diskinfo[2]);
    return 0;
}

int sd_ioctl(bdev* b, u32 mode, unsigned cmd, unsigned long arg) {
    scsi_device* s = scsi_disk_of(b->bd_disk)->device;
    // Partitions may not send SCSI commands to the whole disk.
    int err = scsi_verify_blk_ioctl(b, cmd);
    if (err < 0) return err;
    err = scsi_ioctl_block_when_processing_errors(s, static_cast<int>(cmd), mode & FMODE_NDELAY);
    if (err) return err;
    void* p = reinterpret_cast<void*>(arg);
    // These two go straight to scsi_ioctl. For others the block layer's handler comes first, and
    // only -ENOTTY, meaning it does not know the command, lets scsi_ioctl have a turn.
    if (cmd != SCSI_IOCTL_GET_IDLUN && cmd != SCSI_IOCTL_GET_BUS_NUMBER) {
        err = scsi_cmd_blk_ioctl(b, mode, cmd, p);
        if (err != -ENOTTY) return err;
    }
    return scsi_ioctl(s, static_cast<int>(cmd), p);
}

// Tests whether a medium is there and reports a change once: changed is set by a loss or an
// arrival and cleared on the way out. While it is set, sd_setup_read_write_cmnd kills reads and
// writes, so this clearing also lets them through again.
unsigned sd_check_events(gendisk* disk, unsigned) {
    scsi_disk* sdkp = scsi_disk_get(disk);
    if (!sdkp) return 0;
    scsi_device* s = sdkp->device;
    unsigned ret = 0;
    if (!scsi_device_online(s)) {
        set_media_not_present(sdkp);
    } else {
        scsi_sense_hdr h;
        memset(&h, 0, sizeof(h));
        int r = -1;
        if (scsi_block_when_processing_errors(s)) r = scsi_test_unit_ready(s, SD_TIMEOUT, SD_MAX_RETRIES, &h);
        if (r < 0 || host_byte(static_cast<u32>(r))) {
            set_media_not_present(sdkp);
        } else if (media_not_present_sense(&h)) {
            set_media_not_present(sdkp);
        } else {
            if (!sdkp->media_present) s->changed = 1;
            sdkp->media_present = 1;
        }
    }
    ret = s->changed ? DISK_EVENT_MEDIA_CHANGE : 0;
    s->changed = 0;
    scsi_disk_put(sdkp);
    return ret;
}

void sd_unlock_native_capacity(gendisk* disk) {
    scsi_device* s = scsi_disk_of(disk)->device;
    if (s->host->hostt->unlock_native_capacity) s->host->hostt->unlock_native_capacity(s);
}

constinit const bdev_ops sd_fops = {
    .open = sd_open,
    .release = sd_release,
    .revalidate_disk = sd_revalidate_disk,
    .check_events = sd_check_events,
    .ioctl = sd_ioctl,
    .unlock_native_capacity = sd_unlock_native_capacity,
    .getgeo = sd_getgeo,
};

// Returns 0 when the cache was flushed and also when nothing more can be done: no medium (0x3a),
// no such command (0x20), or a target that cannot be reached. Passing host states give -EBUSY and
// the rest -EIO, on which sd_suspend_common gives up the suspend.
int sd_sync_cache(scsi_disk* sdkp) {
    scsi_device* s = sdkp->device;
    if (!scsi_device_online(s)) return -ENODEV;
    scsi_sense_hdr h;
    int res = 0;
    for (int retries = 3; retries; retries--) {
        const u8 cmd[10] = {SYNCHRONIZE_CACHE};
        res = scsi_execute_req_flags(s, cmd, DMA_NONE, nullptr, 0, &h,
                                     static_cast<int>(2 * s->request_queue->default_timeout), SD_MAX_RETRIES,
                                     nullptr, RQ_PM);
        if (res == 0) break;
    }
    if (!res) return 0;
    sd_print_result(sdkp, "Synchronize Cache(10) failed", res);
    if (driver_byte(static_cast<u32>(res)) & DRIVER_SENSE) sd_print_sense_hdr(sdkp, &h);
    if (scsi_sense_valid(&h) && (h.asc == 0x3a || h.asc == 0x20)) return 0;
    switch (host_byte(static_cast<u32>(res))) {
    case DID_NO_CONNECT:
    case DID_BAD_TARGET:
        return 0;
    case DID_BUS_BUSY:
    case DID_SOFT_ERROR:
    case DID_IMM_RETRY:
    case DID_REQUEUE:
        return -EBUSY;
    default:
        return -EIO;
    }
}

int sd_start_stop_device(scsi_disk* sdkp, bool start) {
    scsi_device* s = sdkp->device;
    u8 cmd[6] = {START_STOP, 0, 0, 0, static_cast<u8>(start ? 1 : 0), 0};
    // With power conditions the high half of byte 4 selects the state: 1 is active, 3 is standby.
    // Without them only the START bit counts.
    if (s->start_stop_power_condition) cmd[4] = start ? 0x11 : 0x30;
    if (!scsi_device_online(s)) return -ENODEV;
    scsi_sense_hdr h;
    int res = scsi_execute_req_flags(s, cmd, DMA_NONE, nullptr, 0, &h, SD_TIMEOUT, SD_MAX_RETRIES, nullptr, RQ_PM);
    if (!res) return 0;
    sd_print_result(sdkp, "Start/Stop Unit failed", res);
    if (driver_byte(static_cast<u32>(res)) & DRIVER_SENSE) sd_print_sense_hdr(sdkp, &h);
    if (scsi_sense_valid(&h) && h.asc == 0x3a) return 0;
    return -EIO;
}

// Runs at system shutdown and from sd_remove. The cache is flushed before the disk is stopped, and
// a restart leaves the disk spinning.
void sd_shutdown(device* dev) {
    scsi_disk* sdkp = scsi_disk_get_from_dev(dev);
    if (!sdkp) return;
    // Its runtime suspend already flushed and stopped it.
    if (pm_runtime_suspended(dev)) {
        scsi_disk_put(sdkp);
        return;
    }
    if (sdkp->wce && sdkp->media_present) {
        sd_printk(KERN_NOTICE, sdkp, "Synchronizing SCSI cache\n");
        ignore_result(sd_sync_cache(sdkp));
    }
    if (system_state != SYSTEM_RESTART && sdkp->device->manage_start_stop) {
        sd_printk(KERN_NOTICE, sdkp, "Stopping disk\n");
        ignore_result(sd_start_stop_device(sdkp, false));
    }
    scsi_disk_put(sdkp);
}

// A failed flush skips the stop in both cases, since stopping the disk could lose the cached data.
// A failed stop matters only for runtime suspend; the system path ignores it.
int sd_suspend_common(device* dev, bool ignore_stop_errors) {
    scsi_disk* sdkp = scsi_disk_get_from_dev(dev);
    if (!sdkp) return 0;
    int ret = 0;
    if (sdkp->wce && sdkp->media_present) {
        sd_printk(KERN_NOTICE, sdkp, "Synchronizing SCSI cache\n");
        ret = sd_sync_cache(sdkp);
        if (ret) {
            // A unit that is gone has nothing left to lose.
            if (ret == -ENODEV) ret = 0;
            goto done;
        }
    }
    if (sdkp->device->manage_start_stop) {
        sd_printk(KERN_NOTICE, sdkp, "Stopping disk\n");
        ret = sd_start_stop_device(sdkp, false);
        if (ignore_stop_errors) ret = 0;
    }
done:
    scsi_disk_put(sdkp);
    return ret;
}

int sd_suspend_system(device* dev) { return sd_suspend_common(dev, true); }
int sd_suspend_runtime(device* dev) { return sd_suspend_common(dev, false); }

int sd_resume(device* dev) {
    scsi_disk* sdkp = scsi_disk_get_from_dev(dev);
    if (!sdkp) return 0;
    int ret = 0;
    if (sdkp->device->manage_start_stop) {
        sd_printk(KERN_NOTICE, sdkp, "Starting disk\n");
        ret = sd_start_stop_device(sdkp, true);
    }
    scsi_disk_put(sdkp);
    return ret;
}

constinit const dev_pm_ops sd_pm_ops = {
    .suspend = sd_suspend_system,
    .resume = sd_resume,
    .poweroff = sd_suspend_system,
    .restore = sd_resume,
    .runtime_suspend = sd_suspend_runtime,
    .runtime_resume = sd_resume,
};

void sd_rescan(device* dev) {
    scsi_disk* sdkp = scsi_disk_get_from_dev(dev);
    if (!sdkp) return;
    ignore_result(revalidate_disk(sdkp->disk));
    scsi_disk_put(sdkp);
}

// ---- probe and removal ----

void scsi_disk_release(device* dev) {
    // Runs when the last reference on sdkp->dev goes, and undoes sd_probe_awake. Everything is
    // reached through sdkp, so its kfree comes last; owner_data is cleared so that scsi_disk_get
    // fails on a gendisk still held elsewhere.
    scsi_disk* sdkp = container_of(dev, scsi_disk, dev);
    gendisk* disk = sdkp->disk;
    {
        spin_guard g(&sd_index_lock);
        ida_remove(&sd_index_ida, static_cast<int>(sdkp->index));
    }
    disk->owner_data = nullptr;
    put_disk(disk);
    put_device(&sdkp->device->sdev_gendev);
    kfree(sdkp);
}

long cache_type_show(device* dev, device_attr*, char* buf) {
    scsi_disk* sdkp = container_of(dev, scsi_disk, dev);
    return snprintf(buf, 40, "%s\n", sd_cache_types[sdkp->rcd + 2 * sdkp->wce]);
}

// With "temporary " in front, only the driver's own view changes and sd_read_cache_type is kept
// from undoing it. Without it the new bits go to the unit by MODE SELECT, and revalidation reads
// them back.
long cache_type_store(device* dev, device_attr*, const char* buf, size_t count) {
    scsi_disk* sdkp = container_of(dev, scsi_disk, dev);
    scsi_device* s = sdkp->device;
    if (s->type != TYPE_DISK) return -EINVAL;
    const char* p = buf;
    if (!strncmp(p, "temporary ", 10)) {
        p += 10;
        sdkp->cache_override = 1;
    } else {
        sdkp->cache_override = 0;
    }
    int ct = -1;
    for (int i = 0; i < 4; i++) {
        size_t len = strlen(sd_cache_types[i]);
        // The newline test tells "write back" from the longer name that starts the same way.
        if (!strncmp(sd_cache_types[i], p, len) && p[len] == '\n') {
            ct = i;
            break;
        }
    }
    if (ct < 0) return -EINVAL;
    // Undoes the index: 3 is write cache on with read cache off. A write-protected disk does not
    // get the write cache.
    u8 rcd = ct & 1, wce = (ct & 2) && !sdkp->write_prot;
    if (sdkp->cache_override) {
        sdkp->wce = wce;
        sdkp->rcd = rcd;
        blk_queue_flush(s->request_queue, wce ? (OP_FLUSH | (sdkp->dpofua ? OP_FUA : 0)) : 0);
        return static_cast<long>(count);
    }
    u8 buffer[64];
    scsi_mode_data data;
    scsi_sense_hdr h;
    if (scsi_mode_sense(s, 0x08, 8, buffer, sizeof(buffer), SD_TIMEOUT, SD_MAX_RETRIES, &data, nullptr))
        return -EINVAL;
    // The lengths come from the unit: the page must lie within what was read.
    int offset = data.header_length + data.block_descriptor_length;
    int len = min(static_cast<int>(data.length), static_cast<int>(sizeof(buffer))) - offset;
    if (len < 3) return -EINVAL;
    u8* page = buffer + offset;
    // Bits 0x04 and 0x01 are replaced and the rest of the page goes back as it was read. Choosing
    // "none", index 1, clears 0x04 and sets 0x01.
    page[2] = static_cast<u8>((page[2] & ~0x05) | (wce << 2) | rcd);
    int sp = page[0] >> 7;
    if (scsi_mode_select(s, 1, sp, 8, page, len, SD_TIMEOUT, SD_MAX_RETRIES, &data, &h)) {
        if (scsi_sense_valid(&h)) sd_print_sense_hdr(sdkp, &h);
        return -EINVAL;
    }
    ignore_result(revalidate_disk(sdkp->disk));
    return static_cast<long>(count);
}
constinit device_attr dev_attr_cache_type = {{"cache_type", 0644}, cache_type_show, cache_type_store};

long fua_show(device* dev, device_attr*, char* buf) {
    return snprintf(buf, 20, "%u\n", container_of(dev, scsi_disk, dev)->dpofua);
}
constinit device_attr dev_attr_FUA = {{"FUA", 0444}, fua_show, nullptr};

long allow_restart_show(device* dev, device_attr*, char* buf) {
    return snprintf(buf, 40, "%d\n", container_of(dev, scsi_disk, dev)->device->allow_restart);
}
long allow_restart_store(device* dev, device_attr*, const char* buf, size_t count) {
    if (!capable(CAP_SYS_ADMIN)) return -EACCES;
    scsi_device* s = container_of(dev, scsi_disk, dev)->device;
    if (s->type != TYPE_DISK) return -EINVAL;
    // Only the lowest bit counts, so 2 stores 0; text that is not a number also gives 0.
    s->allow_restart = simple_strtoul(buf, nullptr, 10) & 1;
    return static_cast<long>(count);
}
constinit device_attr dev_attr_allow_restart = {{"allow_restart", 0644}, allow_restart_show, allow_restart_store};

long manage_start_stop_show(device* dev, device_attr*, char* buf) {
    return snprintf(buf, 20, "%u\n", container_of(dev, scsi_disk, dev)->device->manage_start_stop);
}
long manage_start_stop_store(device* dev, device_attr*, const char* buf, size_t count) {
    if (!capable(CAP_SYS_ADMIN)) return -EACCES;
    container_of(dev, scsi_disk, dev)->device->manage_start_stop = simple_strtoul(buf, nullptr, 10) & 1;
    return static_cast<long>(count);
}
constinit device_attr dev_attr_manage_start_stop = {
    {"manage_start_stop", 0644}, manage_start_stop_show, manage_start_stop_store};

long protection_type_show(device* dev, device_attr*, char* buf) {
    return snprintf(buf, 20, "%u\n", container_of(dev, scsi_disk, dev)->protection_type);
}
// Types above 3 are taken without complaint and ignored.
long protection_type_store(device* dev, device_attr*, const char* buf, size_t count) {
    if (!capable(CAP_SYS_ADMIN)) return -EACCES;
    unsigned v;
    int err = kstrtouint(buf, 10, &v);
    if (err) return err;
    if (v <= 3) container_of(dev, scsi_disk, dev)->protection_type = static_cast<u8>(v);
    return static_cast<long>(count);
}
constinit device_attr dev_attr_protection_type = {{"protection_type", 0644}, protection_type_show,
                                                  protection_type_store};

long protection_mode_show(device* dev, device_attr*, char* buf) {
    scsi_disk* sdkp = container_of(dev, scsi_disk, dev);
    unsigned type = sdkp->protection_type;
    // Reports a mode only if the host can handle the disk's type: type 2 needs bit 1 of
    // prot_capabilities.
    if (type >= 1 && type <= 3 && (sdkp->device->host->prot_capabilities & (1u << (type - 1))))
        return snprintf(buf, 20, "%s%u\n", "dif", type);
    return snprintf(buf, 20, "none\n");
}
constinit device_attr dev_attr_protection_mode = {{"protection_mode", 0444}, protection_mode_show, nullptr};

long app_tag_own_show(device* dev, device_attr*, char* buf) {
    return snprintf(buf, 20, "%u\n", container_of(dev, scsi_disk, dev)->ato);
}
constinit device_attr dev_attr_app_tag_own = {{"app_tag_own", 0444}, app_tag_own_show, nullptr};

long thin_provisioning_show(device* dev, device_attr*, char* buf) {
    return snprintf(buf, 20, "%u\n", container_of(dev, scsi_disk, dev)->lbpme);
}
constinit device_attr dev_attr_thin_provisioning = {{"thin_provisioning", 0444}, thin_provisioning_show, nullptr};

long provisioning_mode_show(device* dev, device_attr*, char* buf) {
    return snprintf(buf, 20, "%s\n", lbp_mode[container_of(dev, scsi_disk, dev)->provisioning_mode]);
}
long provisioning_mode_store(device* dev, device_attr*, const char* buf, size_t count) {
    if (!capable(CAP_SYS_ADMIN)) return -EACCES;
    scsi_disk* sdkp = container_of(dev, scsi_disk, dev);
    if (sdkp->device->type != TYPE_DISK) return -EINVAL;
    // The names are taken exactly, without a newline; "full" is never chosen.
    for (unsigned mode = SD_LBP_UNMAP; mode <= SD_LBP_DISABLE; mode++)
        if (!strncmp(buf, lbp_mode[mode], 20)) {
            sd_config_discard(sdkp, mode);
            return static_cast<long>(count);
        }
    return -EINVAL;
}
constinit device_attr dev_attr_provisioning_mode = {
    {"provisioning_mode", 0644}, provisioning_mode_show, provisioning_mode_store};

long max_write_same_blocks_show(device* dev, device_attr*, char* buf) {
    return snprintf(buf, 20, "%u\n", container_of(dev, scsi_disk, dev)->max_ws_blocks);
}
// 0 turns WRITE SAME off, and values above SD_MAX_WS16_BLOCKS are ignored. A value in between
// clears no_write_same, but sd_config_write_same sets it again if the value is at most 0xffff and
// the unit can report opcodes yet listed neither form.
long max_write_same_blocks_store(device* dev, device_attr*, const char* buf, size_t count) {
    if (!capable(CAP_SYS_ADMIN)) return -EACCES;
    scsi_disk* sdkp = container_of(dev, scsi_disk, dev);
    scsi_device* s = sdkp->device;
    if (s->type != TYPE_DISK) return -EINVAL;
    unsigned long v;
    int err = kstrtoul(buf, 10, &v);
    if (err) return err;
    if (v == 0) {
        s->no_write_same = 1;
    } else if (v <= SD_MAX_WS16_BLOCKS) {
        s->no_write_same = 0;
        sdkp->max_ws_blocks = static_cast<u32>(v);
    }
    sd_config_write_same(sdkp);
    return static_cast<long>(count);
}
constinit device_attr dev_attr_max_write_same_blocks = {
    {"max_write_same_blocks", 0644}, max_write_same_blocks_show, max_write_same_blocks_store};

long max_medium_access_timeouts_show(device* dev, device_attr*, char* buf) {
    return snprintf(buf, 20, "%u\n", container_of(dev, scsi_disk, dev)->max_medium_access_timeouts);
}
long max_medium_access_timeouts_store(device* dev, device_attr*, const char* buf, size_t count) {
    if (!capable(CAP_SYS_ADMIN)) return -EACCES;
    unsigned v;
    int err = kstrtouint(buf, 10, &v);
    if (err) return err;
    // The count is raised before it is compared, so 0 and 1 both take the disk offline at the
    // first timeout.
    container_of(dev, scsi_disk, dev)->max_medium_access_timeouts = v;
    return static_cast<long>(count);
}
constinit device_attr dev_attr_max_medium_access_timeouts = {
    {"max_medium_access_timeouts", 0644}, max_medium_access_timeouts_show, max_medium_access_timeouts_store};

attribute* sd_disk_attrs[] = {
    &dev_attr_cache_type.attr,       &dev_attr_FUA.attr,
    &dev_attr_allow_restart.attr,    &dev_attr_manage_start_stop.attr,
    &dev_attr_protection_type.attr,  &dev_attr_protection_mode.attr,
    &dev_attr_app_tag_own.attr,      &dev_attr_thin_provisioning.attr,
    &dev_attr_provisioning_mode.attr, &dev_attr_max_write_same_blocks.attr,
    &dev_attr_max_medium_access_timeouts.attr, nullptr,
};
constinit attribute_group sd_disk_group = {.attrs = sd_disk_attrs};
const attribute_group* sd_disk_groups[] = {&sd_disk_group, nullptr};

// dev_release ties the life of scsi_disk to its embedded device: once that is initialized, the
// structure is given up with put_device, not kfree.
constinit class_ sd_disk_class = {.name = "scsi_disk", .dev_groups = sd_disk_groups, .dev_release = scsi_disk_release};

// Second stage of the probe, run from the async domain. It owns one reference on sdkp->dev and the
// power hold taken in sd_probe, and both exits give them back.
void sd_probe_async(void* data, async_seq) {
    auto* sdkp = static_cast<scsi_disk*>(data);
    scsi_device* s = sdkp->device;
    gendisk* gd = sdkp->disk;
    u32 index = sdkp->index;
    // Each disk has sixteen minors. Bits 4 to 7 of the index pick the major, the low four bits the
    // minor block, and higher bits stay in place: index 17 gives major 65 and minor 16, index 256
    // gives major 8 and minor 256.
    gd->major_number = sd_major(static_cast<int>((index & 0xf0) >> 4));
    gd->minor_base = static_cast<int>(((index & 0xf) << 4) | (index & 0xfff00));
    gd->minor_count = SD_MINORS;
    gd->ops = &sd_fops;
    gd->parent_device = &s->sdev_gendev;
    gd->owner_data = &sdkp->driver;
    gd->io_queue = s->request_queue;
    // Starting values for the first revalidation. sector_size must hold something usable even if
    // the capacity cannot be read, and media_present must be 1 or sd_revalidate_disk would skip
    // the queries.
    s->sector_size = 512;
    sdkp->capacity = 0;
    sdkp->media_present = 1;
    sdkp->write_prot = 0;
    sdkp->cache_override = 0;
    sdkp->wce = 0;
    sdkp->rcd = 0;
    sdkp->ato = 0;
    sdkp->first_scan = 1;
    sdkp->max_medium_access_timeouts = 2;
    // Fills in the capacity and limits before add_disk makes the disk visible.
    ignore_result(sd_revalidate_disk(gd));
    gd->disk_flags = DISK_EXT_NUMBERS;
    if (s->removable) {
        gd->disk_flags |= DISK_REMOVABLE;
        gd->supported_events |= DISK_EVENT_MEDIA_CHANGE;
    }
    blk_pm_runtime_init(s->request_queue, &s->sdev_gendev);
    if (add_disk(gd)) {
        sd_printk(KERN_ERR, sdkp, "failed to register the disk\n");
        scsi_autopm_put_device(s);
        put_device(&sdkp->dev);
        return;
    }
    // Tells sd_remove that del_gendisk is needed; after a failed add_disk it stays 0.
    sdkp->disk_added = 1;
    ignore_result(sd_revalidate_disk(gd));
    sd_printk(KERN_NOTICE, sdkp, "Attached SCSI %sdisk\n", s->removable ? "removable " : "");
    scsi_autopm_put_device(s);
    put_device(&sdkp->dev);
}

// The disk name: "sd" and the index in bijective base 26.
int sd_format_disk_name(const char* prefix, int index, char* buf, int buflen) {
    // Letters are written backwards from the end of the buffer, then moved up behind the prefix.
    // Index 27 gives 27 % 26 = 1, 'b', then 27 / 26 - 1 = 0, 'a', so the name ends in "ab"; 25
    // gives "z" and 26 "aa".
    const int base = 'z' - 'a' + 1;
    char* begin = buf + strlen(prefix);
    char* end = buf + buflen;
    char* p = end - 1;
    *p = '\0';
    int unit = base;
    do {
        if (p == begin) return -EINVAL;
        *--p = static_cast<char>('a' + (index % unit));
        index = (index / unit) - 1;
    } while (index >= 0);
    memmove(begin, p, static_cast<size_t>(end - p));
    memcpy(buf, prefix, strlen(prefix));
    return 0;
}

// The unit is held awake from here to the end of the second stage.
int sd_probe_awake(device* dev);

// An error undoes the power hold here; on success sd_probe_async drops it.
int sd_probe(device* dev) {
    scsi_device* s = to_scsi_device(dev);
    ignore_result(scsi_autopm_get_device(s));
    int err = sd_probe_awake(dev);
    if (err) scsi_autopm_put_device(s);
    return err;
}

int sd_probe_awake(device* dev) {
    scsi_device* s = to_scsi_device(dev);
    if (s->type != TYPE_DISK && s->type != TYPE_MOD && s->type != TYPE_RBC) return -ENODEV;
    auto* sdkp = static_cast<scsi_disk*>(kzalloc(sizeof(scsi_disk), GFP_KERNEL));
    if (!sdkp) return -ENOMEM;
    gendisk* gd = alloc_disk(SD_MINORS);
    if (!gd) {
        kfree(sdkp);
        return -ENOMEM;
    }
    int index, error;
    do {
        // Memory is set aside outside the spinlock, where sleeping is allowed. Another probe may
        // use it up before the lock is taken, which shows as -EAGAIN and starts another round.
        if (!ida_pre_get(&sd_index_ida, GFP_KERNEL)) {
            put_disk(gd);
            kfree(sdkp);
            return -ENOMEM;
        }
        spin_lock(&sd_index_lock);
        error = ida_get_new_above(&sd_index_ida, 0, &index);
        spin_unlock(&sd_index_lock);
    } while (error == -EAGAIN);
    if (error) {
        sdev_printk(KERN_WARNING, s, "sd_probe: memory exhausted.\n");
        put_disk(gd);
        kfree(sdkp);
        return error;
    }
    if (sd_format_disk_name("sd", index, gd->name, sizeof(gd->name))) {
        sdev_printk(KERN_WARNING, s, "SCSI disk (sd) name length exceeded.\n");
        spin_lock(&sd_index_lock);
        ida_remove(&sd_index_ida, index);
        spin_unlock(&sd_index_lock);
        put_disk(gd);
        kfree(sdkp);
        return -EINVAL;
    }
    sdkp->device = s;
    sdkp->driver = &sd_template;
    sdkp->disk = gd;
    sdkp->index = static_cast<u32>(index);
    atomic_set(&sdkp->openers, 0);
    atomic_set(&s->ioerr_cnt, 0);
    if (!s->request_queue->default_timeout)
        blk_queue_rq_timeout(s->request_queue, s->type != TYPE_MOD ? SD_TIMEOUT : SD_MOD_TIMEOUT);
    // From here on sdkp is reference counted: errors before this line free things by hand, errors
    // after it go through put_device and scsi_disk_release.
    device_initialize(&sdkp->dev);
    sdkp->dev.parent = dev;
    sdkp->dev.class_ = &sd_disk_class;
    ignore_result(dev_set_name(&sdkp->dev, "%s", dev_name(dev)));
    error = device_add(&sdkp->dev);
    if (error) {
        // The class release gives back the index and the disk.
        get_device(dev);
        // The reference just taken on dev pays for the put_device on the SCSI device in
        // scsi_disk_release, which expects one.
        put_device(&sdkp->dev);
        return error;
    }
    get_device(dev);
    dev_set_drvdata(dev, sdkp);
    get_device(&sdkp->dev);
    async_schedule_domain(sd_probe_async, sdkp, &scsi_sd_probe_domain);
    return 0;
}

int sd_remove(device* dev) {
    auto* sdkp = static_cast<scsi_disk*>(dev_get_drvdata(dev));
    // Awake for the flush and stop below; the unit goes with this reference.
    ignore_result(scsi_autopm_get_device(sdkp->device));
    // Waiting for pending power and probe work first makes disk_added final and keeps
    // sd_probe_async from registering the disk while it is taken down.
    async_synchronize_full_domain(&scsi_sd_pm_domain);
    async_synchronize_full_domain(&scsi_sd_probe_domain);
    device_del(&sdkp->dev);
    if (sdkp->disk_added) del_gendisk(sdkp->disk);
    // Has to come before the driver data is cleared, since sd_shutdown finds sdkp through it.
    sd_shutdown(dev);
    mutex_guard g(&sd_ref_mutex);
    // Once this is null, scsi_disk_get_from_dev fails; the put then drops the probe's reference,
    // and sdkp lives on only while someone still holds it.
    dev_set_drvdata(dev, nullptr);
    put_device(&sdkp->dev);
    return 0;
}

int init_sd() {
    int majors = 0;
    for (int i = 0; i < 16; i++)
        if (register_blkdev(static_cast<unsigned>(sd_major(i)), "sd") == 0) majors++;
    if (!majors) return -ENODEV;
    int err = class_register(&sd_disk_class);
    if (!err) err = scsi_register_driver(&sd_template.gendrv);
    if (err) {
        class_unregister(&sd_disk_class);
        for (int i = 0; i < 16; i++) unregister_blkdev(static_cast<unsigned>(sd_major(i)), "sd");
    }
    return err;
}
device_initcall(init_sd);

}  // namespace

constinit scsi_driver sd_template = {
    .gendrv = {.name = "sd", .probe = sd_probe, .remove = sd_remove, .shutdown = sd_shutdown, .pm = &sd_pm_ops},
    .rescan = sd_rescan,
    .init_command = sd_init_command,
    .uninit_command = sd_uninit_command,
    .done = sd_done,
    .eh_action = sd_eh_action,
};
