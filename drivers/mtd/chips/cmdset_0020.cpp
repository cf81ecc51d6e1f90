// The ST advanced command set: the Intel-style commands and status
// register without shared arbitration. Each operation waits for its chip by
// itself with tick deadlines and fixed sleeps, programs go only through the
// write buffer (with an adaptive expected time), and a read suspends a
// running erase for the length of its copy.
#include <ulvek/export.h>
#include <ulvek/jiffies.h>
#include <ulvek/kernel.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/uio.h>

#include "cfi.h"

namespace {

// Ready means bit 7 is set in each interleaved device. With two 8-bit devices the mask is 0x8080,
// so a status of 0x8000 is not ready: one device is still busy.
bool st_ready(const flash_map* map, const cfi_probe_info* cfi, bus_word status) {
    bus_word r = build_command_word(0x80, map, cfi);
    return (status & r) == r;
}
void cmd(flash_map* map, cfi_probe_info* cfi, u32 c, unsigned long adr) {
    bus_write(map, build_command_word(c, map, cfi), adr);
}
// Without a vendor table the answer is no, and reads then wait for an erase to end. Byte 5 is
// tested after cfi_cmdset_0020 has put the feature bytes in order.
bool has_erase_suspend(cfi_probe_info* cfi) {
    const u8* ext = static_cast<const u8*>(cfi->vendor_table);
    return ext && (ext[5] & 0x02);
}

// Waits, with the chip's mutex held on return, until it is ready for a
// command in status mode. On failure the mutex is released and the message
// printed.
int wait_ready(flash_map* map, flash_chip* chip, unsigned long cmd_adr, const char* op, bool ready_ok) {
    cfi_probe_info* cfi = map_cfi(map);
    unsigned long timeo = jiffies + HZ;
    mutex_lock(&chip->mutex);
    for (;;) {
        switch (chip->state) {
        case FLASH_READY:
            // The buffer write accepts a chip in array mode as it is. Erase and lock pass false,
            // so for them the chip is first switched to the status register and polled.
            if (ready_ok) return 0;
            [[fallthrough]];
        case FLASH_CFI_QUERY:
        case FLASH_JEDEC_QUERY:
            // Without 0x70 the poll below would take array or query data for a status.
            cmd(map, cfi, 0x70, cmd_adr);
            chip->state = FLASH_STATUS;
            [[fallthrough]];
        case FLASH_STATUS: {
            bus_word status = bus_read(map, cmd_adr);
            if (st_ready(map, cfi, status)) return 0;
            if (time_after(jiffies, timeo)) {
                mutex_unlock(&chip->mutex);
                if (ready_ok)
                    pr_err("waiting for chip to be ready timed out in %s Xstatus = %lx, status = %lx\n", op,
                           static_cast<unsigned long>(status), static_cast<unsigned long>(bus_read(map, cmd_adr)));
                else
                    pr_err("waiting for chip to be ready timed out in %s\n", op);
                return -EIO;
            }
            // The mutex is dropped during the pause, so another thread may change the state; the
            // loop therefore goes back to the switch and does not just read the status again.
            pause_unlocked(chip, 1);
            continue;
        }
        default:
            chip_sleep(chip);
            // In other states the chip is busy for another thread. The deadline starts afresh
            // after each sleep, so the one second covers this thread's own polling and not the
            // time spent behind an erase.
            timeo = jiffies + HZ;
            continue;
        }
    }
}

int cfi_staa_read(mtd_device* mtd, loff_t from, size_t len, size_t* retlen, u8* buf) {
    flash_map* map = mtd_map(mtd);
    cfi_probe_info* cfi = map_cfi(map);
    // Runs once per piece that lies within one chip. buf and *retlen move on after the copy, so on
    // an error *retlen counts the pieces already delivered.
    return cfi_for_each_piece(cfi, from, len, [&](flash_chip* chip, unsigned long cofs, size_t n) {
        unsigned long adr = chip->start + cofs;
        unsigned long cmd_addr = adr & ~static_cast<unsigned long>(map->bankwidth - 1);
        unsigned long timeo = jiffies + HZ;
        bool suspended = false;
        mutex_lock(&chip->mutex);
        for (bool go = false; !go;) {
            switch (chip->state) {
            case FLASH_ERASING:
                // A chip that cannot suspend its erase makes the reader sleep until the state
                // changes.
                if (!has_erase_suspend(cfi)) {
                    chip_sleep(chip);
                    timeo = jiffies + HZ;
                    continue;
                }
                cmd(map, cfi, 0xB0, cmd_addr);
                // If the erase ended just before 0xB0 arrived, the chip may have left status mode;
                // 0x70 makes sure the poll below reads a status.
                cmd(map, cfi, 0x70, cmd_addr);
                chip->old_state = FLASH_ERASING;
                // The pauses below release the mutex. This state makes other threads sleep,
                // including the one in do_erase_oneblock, which polls only while it sees
                // FLASH_ERASING.
                chip->state = FLASH_ERASE_SUSPENDING;
                for (;;) {
                    bus_word status = bus_read(map, cmd_addr);
                    if (st_ready(map, cfi, status)) break;
                    if (time_after(jiffies, timeo)) {
                        // Giving up must undo the suspend: 0xD0 lets the erase go on, and the
                        // restored state with the wakeup lets the erasing thread poll again.
                        cmd(map, cfi, 0xD0, cmd_addr);
                        cmd(map, cfi, 0x70, cmd_addr);
                        chip->state = FLASH_ERASING;
                        wake_up_all(&chip->wq);
                        mutex_unlock(&chip->mutex);
                        pr_err("Chip not ready after erase suspended: status = 0x%lx\n",
                               static_cast<unsigned long>(status));
                        return -EIO;
                    }
                    pause_unlocked(chip, 1);
                }
                suspended = true;
                // The chip still answers with its status here; 0xFF brings array data back for the
                // copy.
                cmd(map, cfi, 0xFF, cmd_addr);
                chip->state = FLASH_READY;
                go = true;
                break;
            case FLASH_READY: go = true; break;
            case FLASH_CFI_QUERY:
            case FLASH_JEDEC_QUERY:
                cmd(map, cfi, 0x70, cmd_addr);
                chip->state = FLASH_STATUS;
                [[fallthrough]];
            case FLASH_STATUS: {
                bus_word status = bus_read(map, cmd_addr);
                // A ready chip in status mode also needs 0xFF before the copy, or the buffer would
                // be filled with status values.
                if (st_ready(map, cfi, status)) {
                    cmd(map, cfi, 0xFF, cmd_addr);
                    chip->state = FLASH_READY;
                    go = true;
                    break;
                }
                if (time_after(jiffies, timeo)) {
                    mutex_unlock(&chip->mutex);
                    pr_err("waiting for chip to be ready timed out in read. WSM status = %lx\n",
                           static_cast<unsigned long>(status));
                    return -EIO;
                }
                pause_unlocked(chip, 1);
                continue;
            }
            default:
                chip_sleep(chip);
                timeo = jiffies + HZ;
                continue;
            }
        }
        // The mutex stays held from the end of the suspend until the erase resumes. The state says
        // FLASH_READY meanwhile, and another thread let in here could start an operation on top of
        // the suspended erase.
        memcpy(buf, static_cast<const u8*>(map->cached ? map->cached : map->virt) + adr, n);
        if (suspended) {
            chip->state = chip->old_state;
            cmd(map, cfi, 0xD0, cmd_addr);
            // An interleaved device whose erase had already finished would stay in array mode
            // after 0xD0, and the erasing thread would read its data as error bits. 0x70 puts all
            // of them back into status mode.
            cmd(map, cfi, 0x70, cmd_addr);
        }
        // Wakes the erasing thread, which sleeps while the state is not FLASH_ERASING, along with
        // others waiting for the chip.
        wake_up_all(&chip->wq);
        mutex_unlock(&chip->mutex);
        *retlen += n;
        buf += n;
        return 0;
    });
}

// A length that is not a multiple of the bank width is padded with 0xFF to
// whole bus words, and the count given to the chip says so.
int do_write_buffer(flash_map* map, flash_chip* chip, unsigned long adr, const u8* buf, int len) {
    cfi_probe_info* cfi = map_cfi(map);
    unsigned long bw = static_cast<unsigned long>(map->bankwidth);
    // The query table holds the buffer size as a power of two per device: an exponent of 5 with
    // two devices gives 64 bytes.
    unsigned long wbufsize = static_cast<unsigned long>(cfi->interleave) << cfi_q_u16(cfi->query, CFI_Q_BUF_SIZE);
    // The start must lie on a bus word; the length need not, as the tail is padded.
    if (adr & (bw - 1)) return -EINVAL;
    adr += chip->start;
    // Commands and status reads use the base of the buffer-sized block that holds adr. The data
    // must not run past that block, which cfi_staa_write_buffers ensures by the way it cuts its
    // pieces.
    unsigned long cmd_adr = adr & ~(wbufsize - 1);
    int ret = wait_ready(map, chip, cmd_adr, "buffer write", true);
    if (ret) return ret;
    map_set_vpp(map, 1);
    cmd(map, cfi, 0xE8, cmd_adr);
    chip->state = FLASH_WRITING_TO_BUFFER;
    bus_word status = 0;
    int z;
    // After 0xE8 the chip shows through bit 7 that a buffer is free. Up to 101 status reads are
    // made, and none of them ready means nothing has been loaded, so the chip just goes back to
    // status mode.
    for (z = 0; z < 101; z++) {
        status = bus_read(map, cmd_adr);
        if (st_ready(map, cfi, status)) break;
        pause_unlocked(chip, 1);
    }
    if (z == 101) {
        map_set_vpp(map, 0);
        cmd(map, cfi, 0x70, cmd_adr);
        chip->state = FLASH_STATUS;
        mutex_unlock(&chip->mutex);
        pr_err("Chip not ready for buffer write. Xstatus = %lx\n", static_cast<unsigned long>(status));
        return -EIO;
    }
    unsigned long words = (static_cast<unsigned long>(len) + bw - 1) / bw;
    // The chip expects the number of words less one. For 10 bytes on a 4-byte bus, words is (10 +
    // 3) / 4 = 3 and the count sent is 2; the third word carries two data bytes and two of 0xFF,
    // which program nothing.
    bus_write(map, build_value_word(static_cast<u32>(words - 1), map, cfi), cmd_adr);
    for (unsigned long k = 0; k < words; k++) {
        int n = static_cast<int>(min<unsigned long>(bw, static_cast<unsigned long>(len) - k * bw));
        bus_write(map, bus_word_merge(map, bus_word_all_ones(map), buf + k * bw, 0, n), adr + k * bw);
    }
    cmd(map, cfi, 0xD0, cmd_adr);
    chip->state = FLASH_WRITING;
    mutex_unlock(&chip->mutex);
    // The expected time is spent without the mutex. Threads that arrive meanwhile see
    // FLASH_WRITING and go to sleep.
    flash_udelay(static_cast<unsigned>(chip->buffer_write_time));
    mutex_lock(&chip->mutex);
    unsigned long timeo = jiffies + HZ / 2;
    for (z = 0;;) {
        if (chip->state != FLASH_WRITING) {
            chip_sleep(chip);
            timeo = jiffies + HZ / 2;
            continue;
        }
        status = bus_read(map, cmd_adr);
        if (st_ready(map, cfi, status)) break;
        if (time_after(jiffies, timeo)) {
            // 0x50 clears the status bits and 0x70 selects the status register, which is what
            // FLASH_STATUS promises the next thread.
            cmd(map, cfi, 0x50, cmd_adr);
            cmd(map, cfi, 0x70, adr);
            chip->state = FLASH_STATUS;
            map_set_vpp(map, 0);
            mutex_unlock(&chip->mutex);
            pr_err("waiting for chip to be ready timed out in bufwrite\n");
            return -EIO;
        }
        pause_unlocked(chip, 1);
        z++;
    }
    // Tunes the delay by how many polls found the chip busy: none shortens it by one, down to 1,
    // exactly one keeps it, and more lengthen it by one. The starting value of 128 comes from
    // cfi_cmdset_0020.
    if (!z) {
        if (chip->buffer_write_time > 1) chip->buffer_write_time--;
    } else if (z > 1) {
        chip->buffer_write_time++;
    }
    map_set_vpp(map, 0);
    chip->state = FLASH_STATUS;
    ret = 0;
    // 0x3a covers bits 1, 3, 4 and 5, and a bit set in one device is enough. Bit 1 reports a
    // locked block and becomes -EROFS, the others -EIO. The bits stay set until 0x50, so they
    // would otherwise be blamed on the next operation.
    if (status & build_command_word(0x3a, map, cfi)) {
        cmd(map, cfi, 0x50, cmd_adr);
        cmd(map, cfi, 0x70, adr);
        ret = (status & build_command_word(0x02, map, cfi)) ? -EROFS : -EIO;
    }
    wake_up_all(&chip->wq);
    mutex_unlock(&chip->mutex);
    return ret;
}

int cfi_staa_write_buffers(mtd_device* mtd, loff_t to, size_t len, size_t* retlen, const u8* buf) {
    flash_map* map = mtd_map(mtd);
    cfi_probe_info* cfi = map_cfi(map);
    unsigned long wbufsize = static_cast<unsigned long>(cfi->interleave) << cfi_q_u16(cfi->query, CFI_Q_BUF_SIZE);
    return cfi_for_each_piece(cfi, to, len, [&](flash_chip* chip, unsigned long ofs, size_t n) {
        while (n) {
            // Cuts at buffer boundaries. With a 32-byte buffer, offset 24 and 50 bytes the pieces
            // are 8, 32 and 10. A start that is not on a bus word fails in do_write_buffer with
            // -EINVAL on the first piece.
            size_t size = min<size_t>(wbufsize - (ofs & (wbufsize - 1)), n);
            int ret = do_write_buffer(map, chip, ofs, buf, static_cast<int>(size));
            if (ret) return ret;
            ofs += size;
            buf += size;
            *retlen += size;
            n -= size;
        }
        return 0;
    });
}

// Gathers the vectors so that the writes before the tail are whole multiples of writesize. With a
// unit of 8 and vectors of 5, 10 and 3 bytes, 5 are staged, 3 more complete a write of 8, 7 are
// staged, 1 completes the second write, and the last 2 go out at the end.
int cfi_staa_writev(mtd_device* mtd, const kvec* vecs, unsigned long count, loff_t to, size_t* retlen) {
    const size_t unit = mtd->writesize;
    // The unit is a divisor below, so zero is refused.
    if (!unit) return -EIO;
    u8* staging = static_cast<u8*>(kmalloc(unit, GFP_KERNEL));
    if (!staging) return -ENOMEM;
    size_t buffered = 0, total = 0, done = 0;
    int ret = 0;
    for (unsigned long i = 0; i < count && !ret; i++) {
        const u8* pos = static_cast<const u8*>(vecs[i].iov_base);
        size_t remaining = vecs[i].iov_len;
        if (!remaining) continue;
        if (buffered) {
            // Still short of a unit: the bytes join the staged ones, and nothing is written for
            // this vector.
            if (buffered + remaining < unit) {
                memcpy(staging + buffered, pos, remaining);
                buffered += remaining;
                continue;
            }
            size_t take = unit - buffered;
            memcpy(staging + buffered, pos, take);
            done = 0;
            ret = mtd_write(mtd, to, unit, &done, staging);
            total += done;
            if (ret || done != unit) break;
            pos += take;
            remaining -= take;
            to += static_cast<loff_t>(unit);
            buffered = 0;
        }
        // Whole units are written straight from the caller's memory; the remainder alone is copied
        // to staging.
        size_t aligned = remaining / unit * unit;
        if (aligned) {
            done = 0;
            ret = mtd_write(mtd, to, aligned, &done, pos);
            total += done;
            if (ret || done != aligned) break;
            to += static_cast<loff_t>(done);
        }
        buffered = remaining % unit;
        if (buffered) {
            memset(staging, 0xff, unit);
            memcpy(staging, pos + aligned, buffered);
        }
    }
    if (!ret && buffered) {
        done = 0;
        // The tail goes out with its real length, so *retlen counts no padding; do_write_buffer
        // fills up the last bus word.
        ret = mtd_write(mtd, to, buffered, &done, staging);
        total += done;
    }
    if (retlen) *retlen = total;
    kfree(staging);
    return ret;
}

// Erases one block and judges the result from the status register. Each pass takes the mutex anew
// through wait_ready, so a path that goes round again must release it first.
int do_erase_oneblock(flash_map* map, flash_chip* chip, unsigned long adr) {
    cfi_probe_info* cfi = map_cfi(map);
    adr += chip->start;
    for (int retries = 3;;) {
        int ret = wait_ready(map, chip, adr, "erase", false);
        if (ret) return ret;
        map_set_vpp(map, 1);
        // Clears error bits left by an earlier operation, so those read at the end belong to this
        // erase.
        cmd(map, cfi, 0x50, adr);
        cmd(map, cfi, 0x20, adr);
        cmd(map, cfi, 0xD0, adr);
        chip->state = FLASH_ERASING;
        mutex_unlock(&chip->mutex);
        // The mutex is free during this second, which lets cfi_staa_read suspend the erase for a
        // copy.
        msleep(1000);
        mutex_lock(&chip->mutex);
        unsigned long timeo = jiffies + HZ * 20;
        bus_word status;
        for (;;) {
            // A reader has suspended the erase. Polling now would read array data, so the thread
            // sleeps until the state is back, and then gets a full 20 seconds again.
            if (chip->state != FLASH_ERASING) {
                chip_sleep(chip);
                timeo = jiffies + HZ * 20;
                continue;
            }
            status = bus_read(map, adr);
            if (st_ready(map, cfi, status)) break;
            if (time_after(jiffies, timeo)) {
                cmd(map, cfi, 0x70, adr);
                chip->state = FLASH_STATUS;
                pr_err("waiting for erase to complete timed out. Xstatus = %lx, status = %lx.\n",
                       static_cast<unsigned long>(status), static_cast<unsigned long>(bus_read(map, adr)));
                map_set_vpp(map, 0);
                mutex_unlock(&chip->mutex);
                return -EIO;
            }
            pause_unlocked(chip, 1);
        }
        map_set_vpp(map, 0);
        cmd(map, cfi, 0x70, adr);
        chip->state = FLASH_STATUS;
        // The status is read once more after 0x70, so the error bits are taken with the chip
        // surely in status mode.
        status = bus_read(map, adr);
        ret = 0;
        if (status & build_command_word(0x3a, map, cfi)) {
            u32 s = status & 0xff;
            // The devices disagree, so their bits are combined. For two 8-bit devices and a status
            // of 0xA080, s starts as 0x80, differs from the expected 0x8080, and becomes 0xA0; the
            // erase failure of the second device is then seen below.
            if (!bus_word_equal(map, status, build_command_word(s, map, cfi))) {
                s |= (status >> (8 * cfi->device_width)) & 0xff;
                pr_warn("Status is not identical for all chips: 0x%lx. Merging to give 0x%02x\n",
                        static_cast<unsigned long>(status), s);
            }
            cmd(map, cfi, 0x50, adr);
            cmd(map, cfi, 0x70, adr);
            // Bits 4 and 5 together mean a bad command sequence. This test must come before the
            // one for bit 5 alone, or such an error would be retried as a failed erase.
            if ((s & 0x30) == 0x30) {
                pr_notice("Chip reports improper command sequence: status 0x%x\n", s);
                ret = -EIO;
            } else if (s & 0x02) {
                ret = -EROFS;
            } else if (s & 0x08) {
                pr_warn("Chip reports voltage low on erase: status 0x%x\n", s);
                ret = -EIO;
            } else if ((s & 0x20) && retries--) {
                pr_debug("Chip erase failed at 0x%08lx: status 0x%x. Retrying...\n", adr, s);
                chip->state = FLASH_STATUS;
                mutex_unlock(&chip->mutex);
                continue;
            } else if (s & 0x20) {
                pr_debug("Chip erase failed at 0x%08lx: status 0x%x\n", adr, s);
                ret = -EIO;
            }
        }
        wake_up_all(&chip->wq);
        mutex_unlock(&chip->mutex);
        return ret;
    }
}

int cfi_staa_erase_varsize(mtd_device* mtd, erase_request* instr) {
    flash_map* map = mtd_map(mtd);
    cfi_probe_info* cfi = map_cfi(map);
    const erase_region* regions = mtd->erase_regions;
    u64 start = instr->address;
    int i;
    // Besides rejecting a range that does not fit the regions, this sets i to the region holding
    // the start, whose block size the loop steps by.
    if (cfi_find_regions(mtd, start, instr->length, &i)) return -EINVAL;
    int chipnum = static_cast<int>(start >> cfi->chip_shift);
    unsigned long adr = static_cast<unsigned long>(start - (static_cast<u64>(chipnum) << cfi->chip_shift));
    u64 len = instr->length;
    u64 chipmask = (1ull << cfi->chip_shift) - 1;
    while (len) {
        int ret = do_erase_oneblock(map, &cfi->chips[chipnum], adr);
        if (ret) return ret;
        adr += regions[i].erasesize;
        len -= regions[i].erasesize;
        // Moves to the next region when adr reaches the end of this one. With 15 blocks of 0x10000
        // from offset 0, the step to 0xF0000 matches, and the next block is erased with the
        // following region's size. The mask makes the comparison work on offsets within a chip.
        if ((adr & chipmask) == ((regions[i].offset + static_cast<u64>(regions[i].erasesize) * regions[i].numblocks) &
                                 chipmask))
            i++;
        if (adr >> cfi->chip_shift) {
            adr = 0;
            if (++chipnum >= cfi->chip_count) break;
        }
    }
    // An error return in the loop skips these two lines, so the callback runs for a finished
    // request and not for a failed one.
    instr->state = ERASE_DONE;
    mtd_erase_callback(instr);
    return 0;
}

int do_xxlock_oneblock(flash_map* map, flash_chip* chip, unsigned long adr, bool lock) {
    cfi_probe_info* cfi = map_cfi(map);
    adr += chip->start;
    int ret = wait_ready(map, chip, adr, lock ? "lock" : "unlock", false);
    if (ret) return ret;
    map_set_vpp(map, 1);
    // 0x60 opens the lock sequence and the second command picks the direction: 0x01 locks, 0xD0
    // unlocks.
    cmd(map, cfi, 0x60, adr);
    cmd(map, cfi, lock ? 0x01 : 0xD0, adr);
    chip->state = lock ? FLASH_LOCKING : FLASH_UNLOCKING;
    mutex_unlock(&chip->mutex);
    // The state set above keeps other threads asleep while the mutex is free.
    msleep(1000);
    mutex_lock(&chip->mutex);
    // The two seconds start after the fixed sleep, so the operation has about three in all.
    unsigned long timeo = jiffies + HZ * 2;
    for (;;) {
        bus_word status = bus_read(map, adr);
        if (st_ready(map, cfi, status)) break;
        if (time_after(jiffies, timeo)) {
            cmd(map, cfi, 0x70, adr);
            chip->state = FLASH_STATUS;
            pr_err("waiting for %s to complete timed out. Xstatus = %lx, status = %lx.\n", lock ? "lock" : "unlock",
                   static_cast<unsigned long>(status), static_cast<unsigned long>(bus_read(map, adr)));
            map_set_vpp(map, 0);
            mutex_unlock(&chip->mutex);
            return -EIO;
        }
        pause_unlocked(chip, 1);
    }
    chip->state = FLASH_STATUS;
    map_set_vpp(map, 0);
    wake_up_all(&chip->wq);
    mutex_unlock(&chip->mutex);
    return 0;
}

int cfi_staa_lock(mtd_device* mtd, loff_t ofs, u64 len) {
    cfi_probe_info* cfi = map_cfi(mtd_map(mtd));
    // Both ends must lie on multiples of mtd->erasesize, because the loop advances by that size
    // and subtracts it from len; a remainder would make the unsigned len wrap instead of reaching
    // zero.
    if (static_cast<u64>(ofs) % mtd->erasesize || len % mtd->erasesize) return -EINVAL;
    int chipnum = static_cast<int>(ofs >> cfi->chip_shift);
    unsigned long adr = static_cast<unsigned long>(ofs - (static_cast<loff_t>(chipnum) << cfi->chip_shift));
    while (len) {
        int ret = do_xxlock_oneblock(mtd_map(mtd), &cfi->chips[chipnum], adr, true);
        if (ret) return ret;
        adr += mtd->erasesize;
        len -= mtd->erasesize;
        if (adr >> cfi->chip_shift) {
            adr = 0;
            if (++chipnum >= cfi->chip_count) break;
        }
    }
    return 0;
}

// The length is not used: one unlock sequence is sent, to the chip and offset that ofs falls on.
int cfi_staa_unlock(mtd_device* mtd, loff_t ofs, u64) {
    cfi_probe_info* cfi = map_cfi(mtd_map(mtd));
    int chipnum = static_cast<int>(ofs >> cfi->chip_shift);
    unsigned long adr = static_cast<unsigned long>(ofs - (static_cast<loff_t>(chipnum) << cfi->chip_shift));
    return do_xxlock_oneblock(mtd_map(mtd), &cfi->chips[chipnum], adr, false);
}

void cfi_staa_sync(mtd_device* mtd) { cfi_sync_chips(map_cfi(mtd_map(mtd))); }
int cfi_staa_suspend(mtd_device* mtd) { return cfi_suspend_chips(map_cfi(mtd_map(mtd))); }

void cfi_staa_resume(mtd_device* mtd) {
    flash_map* map = mtd_map(mtd);
    cfi_probe_info* cfi = map_cfi(map);
    for (int i = 0; i < cfi->chip_count; i++) {
        flash_chip* chip = &cfi->chips[i];
        mutex_lock(&chip->mutex);
        // A chip that is not in the suspended state is passed over without a message.
        if (chip->state == FLASH_PM_SUSPENDED) {
            cmd(map, cfi, 0xFF, 0);
            chip->state = FLASH_READY;
            wake_up_all(&chip->wq);
        }
        mutex_unlock(&chip->mutex);
    }
}

void cfi_staa_destroy(mtd_device* mtd) {
    cfi_free_probe_info(mtd_map(mtd));
    cfi_free_erase_regions(mtd);
}

constinit mtd_chip_driver cfi_staa_chipdrv = {nullptr, cfi_staa_destroy, nullptr, "cfi_cmdset_0020", {}};

}  // namespace

// Returns the new device, or null after freeing what it had allocated. The operations rely on the
// values set here: the feature bytes, the initial delays and the wait queues.
extern "C" mtd_device* cfi_cmdset_0020(flash_map* map, int primary) {
    cfi_probe_info* cfi = map_cfi(map);
    u8* ext = nullptr;
    // Outside probe mode ext stays null, so vendor_table is null too and reads do not suspend an
    // erase.
    if (cfi->probe_mode) {
        ext = static_cast<u8*>(cfi_read_pri(map, cfi_q_u16(cfi->query, primary ? CFI_Q_PRI_ADR : CFI_Q_ALT_ADR), 19,
                                            "ST Microelectronics"));
        if (!ext) return nullptr;
        // The version is stored as two ASCII digits; 1.0 to 1.3 are accepted.
        if (ext[3] != '1' || ext[4] < '0' || ext[4] > '3') {
            pr_err("  Unknown ST Microelectronics Extended Query version %c.%c.\n", ext[3], ext[4]);
            kfree(ext);
            return nullptr;
        }
        // Reverses the four feature bytes, so 11 22 33 44 becomes 44 33 22 11, and
        // has_erase_suspend can test byte 5 on either kind of map.
        if (map->swap == MAP_SWAP_BIG) {
            u8 t0 = ext[5], t1 = ext[6];
            ext[5] = ext[8];
            ext[6] = ext[7];
            ext[7] = t1;
            ext[8] = t0;
        }
    }
    for (int i = 0; i < cfi->chip_count; i++) {
        cfi->chips[i].word_write_time = 128;
        cfi->chips[i].buffer_write_time = 128;
        cfi->chips[i].erase_time = 1024;
        cfi->chips[i].point_count = 0;
        init_waitqueue_head(&cfi->chips[i].wq);
    }
    auto* mtd = static_cast<mtd_device*>(kzalloc(sizeof(mtd_device), GFP_KERNEL));
    if (!mtd) {
        kfree(ext);
        return nullptr;
    }
    mtd->driver_data = map;
    mtd->type = MTD_TYPE_NOR;
    if (cfi_build_erase_regions(mtd, cfi, false)) {
        // Called on failure as well, to release regions that may already have been set up.
        cfi_free_erase_regions(mtd);
        kfree(ext);
        kfree(mtd);
        return nullptr;
    }
    for (int i = 0; i < mtd->numeraseregions; i++)
        pr_debug("%d: offset=0x%llx,size=0x%x,blocks=%d\n", i,
                 static_cast<unsigned long long>(mtd->erase_regions[i].offset), mtd->erase_regions[i].erasesize,
                 mtd->erase_regions[i].numblocks);
    // Stored after the last failure return, so cfi is not left pointing at a freed table.
    cfi->vendor_table = ext;
    mtd->erase = cfi_staa_erase_varsize;
    mtd->read = cfi_staa_read;
    mtd->write = cfi_staa_write_buffers;
    mtd->writev = cfi_staa_writev;
    mtd->sync = cfi_staa_sync;
    mtd->lock = cfi_staa_lock;
    mtd->unlock = cfi_staa_unlock;
    mtd->suspend = cfi_staa_suspend;
    mtd->resume = cfi_staa_resume;
    mtd->flags = FLAG_WRITEABLE;
    // This is the unit in which cfi_staa_writev gathers its vectors.
    mtd->writesize = 8;
    mtd->write_buffer_size = static_cast<u32>(cfi->interleave) << cfi_q_u16(cfi->query, CFI_Q_BUF_SIZE);
    map->chip_driver = &cfi_staa_chipdrv;
    mtd->name = map->name;
    return mtd;
}
EXPORT_SYMBOL(cfi_cmdset_0020);
