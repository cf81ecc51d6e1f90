// The AMD/Fujitsu command set's one-time-programmable areas (the SecSi
// area and the extended memory block with its lock register), block locking
// of Atmel and firmware-hub chips, sync, system suspend and resume, the
// reset before a reboot, and the panic-time write.
#include <ulvek/jiffies.h>
#include <ulvek/kernel.h>
#include <ulvek/printk.h>
#include <ulvek/reboot.h>
#include <ulvek/slab.h>

#include "cmdset_0002.h"

namespace {

// quirk_area_info puts this byte count into either the factory size or the user size and leaves
// the other at the zero set by the walk, so a chip offers one kind of area at most.
constexpr size_t kOtpAreaSize = 256;

// After the unlock cycles, 0x88 makes the one-time area appear at the chip's base in place of
// array data. Until secsi_exit has run, array reads return area bytes, so the two belong under one
// hold of the chip's mutex.
void secsi_enter(flash_map* map, cfi_probe_info* cfi, flash_chip* chip) {
    amd_unlock_cycles(map, cfi, chip->start);
    send_command(0x88, static_cast<u32>(cfi->unlock_addr1), chip->start, map, cfi);
}
// The exit needs its own unlock cycles before 0x90; the 0x00 that follows completes it and brings
// the array back.
void secsi_exit(flash_map* map, cfi_probe_info* cfi, flash_chip* chip) {
    amd_unlock_cycles(map, cfi, chip->start);
    send_command(0x90, static_cast<u32>(cfi->unlock_addr1), chip->start, map, cfi);
    send_command(0x00, static_cast<u32>(cfi->unlock_addr1), chip->start, map, cfi);
}

using otp_op_t = int (*)(flash_map* map, flash_chip* chip, loff_t adr, size_t len, u8* buf, size_t grouplen);

// Both the otp walk and cfi_amdstd_secsi_read come through here, so adr is an offset inside the
// area and the group length goes unused. It sleeps until the chip is FLASH_READY and does not ask
// amd_get_chip for it, so a running erase delays the read.
int do_read_secsi_onechip(flash_map* map, flash_chip* chip, loff_t adr, size_t len, u8* buf, size_t) {
    cfi_probe_info* cfi = map_cfi(map);
    mutex_lock(&chip->mutex);
    while (chip->state != FLASH_READY) chip_sleep(chip);
    unsigned long a = static_cast<unsigned long>(adr) + chip->start;
    chip->state = FLASH_READY;
    secsi_enter(map, cfi, chip);
    // The same addresses hold array data outside the window. Cached lines are dropped before the
    // copy, or it could return stale array bytes, and again after the exit, or a later array read
    // could get area bytes.
    map_inval_cache(map, a, static_cast<ssize_t>(len));
    memcpy(buf, static_cast<const u8*>(map->cached ? map->cached : map->virt) + a, len);
    secsi_exit(map, cfi, chip);
    map_inval_cache(map, a, static_cast<ssize_t>(len));
    wake_up_all(&chip->wq);
    mutex_unlock(&chip->mutex);
    return 0;
}

// Programs one bus word per pass. With a bank width of 2, adr 3 and len 4 it writes the words at 2
// (gap 1, one byte), 4 (two bytes) and 6 (one byte). The first word that fails ends the loop, and
// the words before it stay programmed.
int do_otp_write(flash_map* map, flash_chip* chip, loff_t adr, size_t len, u8* buf, size_t) {
    cfi_probe_info* cfi = map_cfi(map);
    unsigned long bw = static_cast<unsigned long>(map->bankwidth);
    while (len) {
        // The mask rounds down correctly because the bank width is a power of two.
        unsigned long bus_ofs = static_cast<unsigned long>(adr) & ~(bw - 1);
        int gap = static_cast<int>(static_cast<unsigned long>(adr) - bus_ofs);
        int n = static_cast<int>(min<size_t>(len, bw - static_cast<unsigned long>(gap)));
        bus_word datum = bus_word_all_ones(map);
        // A partial word is read back first, so the merge hands its neighbouring bytes to the chip
        // with the values they already hold.
        if (n != static_cast<int>(bw)) {
            unsigned long a = chip->start + bus_ofs;
            mutex_lock(&chip->mutex);
            secsi_enter(map, cfi, chip);
            map_inval_cache(map, a, map->bankwidth);
            datum = bus_read(map, a);
            secsi_exit(map, cfi, chip);
            map_inval_cache(map, a, map->bankwidth);
            mutex_unlock(&chip->mutex);
        }
        datum = bus_word_merge(map, datum, buf, gap, n);
        // Called with the chip's mutex released and with an offset relative to the chip;
        // chip->start was added for the read above alone.
        int ret = amd_do_write_oneword(map, chip, bus_ofs, datum, FLASH_OTP_WRITE);
        if (ret) return ret;
        adr += n;
        buf += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}

// Locking means clearing bit 0 of the lock register, the bit quirk_area_info tests. The walk
// passes the area's size as grouplen: a request for bytes 0 to 255 is accepted, while one for 100
// bytes ends in -EINVAL before the chip is touched.
int do_otp_lock(flash_map* map, flash_chip* chip, loff_t adr, size_t len, u8*, size_t grouplen) {
    cfi_probe_info* cfi = map_cfi(map);
    // Only the whole area can be locked.
    if (adr != 0 || len != grouplen) return -EINVAL;
    mutex_lock(&chip->mutex);
    int ret = amd_get_chip(map, chip, chip->start, FLASH_LOCKING);
    if (ret) {
        mutex_unlock(&chip->mutex);
        return ret;
    }
    chip->state = FLASH_LOCKING;
    amd_unlock_cycles(map, cfi, chip->start);
    send_command(0x40, static_cast<u32>(cfi->unlock_addr1), chip->start, map, cfi);
    // The other register bits go back as they were read, so 0xFF becomes 0xFE and nothing but bit
    // 0 changes.
    u8 lockreg = read_query_byte(chip->start, map) & ~1u;
    bus_write(map, build_command_word(0xA0, map, cfi), chip->start);
    bus_write(map, build_value_word(lockreg, map, cfi), chip->start);
    unsigned long timeo = jiffies + msecs_to_jiffies(2);
    for (;;) {
        // Readiness is tested before the deadline, so a chip that finished while this thread was
        // off the CPU does not count as timed out.
        if (amd_chip_ready(map, chip->start)) break;
        if (time_after(jiffies, timeo)) {
            pr_err("Waiting for chip to be ready timed out.\n");
            ret = -EIO;
            break;
        }
        pause_unlocked(chip, 1);
    }
    // The exit pair is sent after a timeout as well. Without it the chip would stay in lock
    // register mode and array reads would not return array data; ret still carries -EIO.
    bus_write(map, build_command_word(0x90, map, cfi), chip->start);
    bus_write(map, build_command_word(0x00, map, cfi), chip->start);
    chip->state = FLASH_READY;
    amd_put_chip(map, chip, chip->start);
    mutex_unlock(&chip->mutex);
    return ret;
}

// Reads a quirk chip's area type and lock state; false on a chip that
// cannot be taken.
int quirk_area_info(flash_map* map, flash_chip* chip, size_t* user_size, size_t* factory_size, bool* user_locked) {
    cfi_probe_info* cfi = map_cfi(map);
    // Query bytes are spaced by the full bus width of the interleaved devices. Byte 3 is therefore
    // at offset 6 both for two 8-bit devices (2 * 1 * 3) and for one 16-bit device (1 * 2 * 3).
    unsigned long f = static_cast<unsigned long>(cfi->interleave * cfi->device_width);
    mutex_lock(&chip->mutex);
    int ret = amd_get_chip(map, chip, chip->start, FLASH_CFI_QUERY);
    if (ret) {
        mutex_unlock(&chip->mutex);
        return ret;
    }
    // Query mode replaces array data as well, so it is switched off again before the chip is given
    // back.
    ignore_result(cfi_qry_mode_on(static_cast<u32>(chip->start), map, cfi));
    u8 features = read_query_byte(chip->start + 3 * f, map);
    cfi_qry_mode_off(static_cast<u32>(chip->start), map, cfi);
    amd_put_chip(map, chip, chip->start);
    mutex_unlock(&chip->mutex);
    // With bit 7 set the area is the factory's. The early return leaves user_size at zero, and the
    // walk then skips this chip for user requests.
    if (features & 0x80) {
        *factory_size = kOtpAreaSize;
        return 0;
    }
    *user_size = kOtpAreaSize;
    mutex_lock(&chip->mutex);
    ret = amd_get_chip(map, chip, chip->start, FLASH_LOCKING);
    if (ret) {
        mutex_unlock(&chip->mutex);
        return ret;
    }
    amd_unlock_cycles(map, cfi, chip->start);
    // Enters the lock register as do_otp_lock does but sends no 0xA0, so the register is read and
    // left unchanged.
    send_command(0x40, static_cast<u32>(cfi->unlock_addr1), chip->start, map, cfi);
    u8 lockreg = read_query_byte(chip->start, map);
    bus_write(map, build_command_word(0x90, map, cfi), chip->start);
    bus_write(map, build_command_word(0x00, map, cfi), chip->start);
    amd_put_chip(map, chip, chip->start);
    mutex_unlock(&chip->mutex);
    *user_locked = !(lockreg & 1);
    return 0;
}

// Joins the areas of the chips into one address range. With two 256-byte areas, from 300 and len
// 20 pass over the first chip, leave from at 44, and read 20 bytes at offset 44 of the second. A
// null action asks for one description record per area. If no chip has a fitting area, the result
// is 0 with *retlen at 0.
int cfi_amdstd_otp_walk(mtd_device* mtd, loff_t from, size_t len, size_t* retlen, u8* buf, otp_op_t action,
                        bool user_regs) {
    flash_map* map = mtd_map(mtd);
    cfi_probe_info* cfi = map_cfi(map);
    *retlen = 0;
    for (int i = 0; i < cfi->chip_count; i++) {
        flash_chip* chip = &cfi->chips[i];
        // Declared inside the loop, so a chip without the quirk has both sizes at zero and is
        // skipped.
        size_t user_size = 0, factory_size = 0;
        bool user_locked = false;
        if (amd_erase_resume_quirk(cfi)) {
            int ret = quirk_area_info(map, chip, &user_size, &factory_size, &user_locked);
            if (ret) return ret;
        }
        size_t size = user_regs ? user_size : factory_size;
        if (!size) continue;
        if (!action) {
            if (len <= sizeof(otp_region_info)) return -ENOSPC;
            len -= sizeof(otp_region_info);
            // In this mode from starts at 0 and counts up the sizes, so two areas are reported as
            // starting at 0 and 256. A factory area is reported as locked.
            otp_region_info info = {static_cast<u32>(from), static_cast<u32>(size), user_regs ? user_locked : 1u};
            memcpy(buf, &info, sizeof(info));
            buf += sizeof(info);
            *retlen += sizeof(info);
            from += static_cast<loff_t>(size);
        } else if (from < static_cast<loff_t>(size) && len > 0) {
            // Clips the request to this chip's area. From 200 with len 100 takes 56 bytes here,
            // and the next area supplies the other 44 from its offset 0.
            size_t n = min<size_t>(len, size - static_cast<size_t>(from));
            int ret = action(map, chip, from, n, buf, size);
            if (ret < 0) return ret;
            // The lock request comes with a null buffer, which must not be advanced.
            if (buf) buf += n;
            len -= n;
            *retlen += n;
            from = 0;
        } else {
            from -= static_cast<loff_t>(size);
        }
    }
    return 0;
}

int cfi_amdstd_get_fact_prot_info(mtd_device* mtd, size_t len, size_t* retlen, otp_region_info* buf) {
    return cfi_amdstd_otp_walk(mtd, 0, len, retlen, reinterpret_cast<u8*>(buf), nullptr, false);
}
int cfi_amdstd_get_user_prot_info(mtd_device* mtd, size_t len, size_t* retlen, otp_region_info* buf) {
    return cfi_amdstd_otp_walk(mtd, 0, len, retlen, reinterpret_cast<u8*>(buf), nullptr, true);
}
int cfi_amdstd_read_fact_prot_reg(mtd_device* mtd, loff_t from, size_t len, size_t* retlen, u8* buf) {
    return cfi_amdstd_otp_walk(mtd, from, len, retlen, buf, do_read_secsi_onechip, false);
}
int cfi_amdstd_read_user_prot_reg(mtd_device* mtd, loff_t from, size_t len, size_t* retlen, u8* buf) {
    return cfi_amdstd_otp_walk(mtd, from, len, retlen, buf, do_read_secsi_onechip, true);
}
int cfi_amdstd_write_user_prot_reg(mtd_device* mtd, loff_t from, size_t len, size_t* retlen, const u8* buf) {
    // The cast fits the shared otp_op_t signature; do_otp_write uses buf as a source.
    return cfi_amdstd_otp_walk(mtd, from, len, retlen, const_cast<u8*>(buf), do_otp_write, true);
}
int cfi_amdstd_lock_user_prot_reg(mtd_device* mtd, loff_t from, size_t len) {
    // The lock hook has no way to report a count, but the walk writes through retlen, so it gets a
    // local.
    size_t retlen;
    return cfi_amdstd_otp_walk(mtd, from, len, &retlen, nullptr, do_otp_lock, true);
}

// ---- block locking

int do_atmel_xxlock(flash_map* map, flash_chip* chip, unsigned long adr, bool lock) {
    cfi_probe_info* cfi = map_cfi(map);
    mutex_lock(&chip->mutex);
    int ret = amd_get_chip(map, chip, chip->start + adr, lock ? FLASH_LOCKING : FLASH_UNLOCKING);
    if (ret) {
        mutex_unlock(&chip->mutex);
        return ret;
    }
    chip->state = lock ? FLASH_LOCKING : FLASH_UNLOCKING;
    // The two directions differ in form: locking takes unlock cycles, 0x80, unlock cycles again
    // and then 0x40, while unlocking takes a single 0xAA and then 0x70. The last write goes to
    // chip->start + adr and so selects the block.
    if (lock) {
        amd_unlock_cycles(map, cfi, chip->start);
        send_command(0x80, static_cast<u32>(cfi->unlock_addr1), chip->start, map, cfi);
        amd_unlock_cycles(map, cfi, chip->start);
        bus_write(map, build_command_word(0x40, map, cfi), chip->start + adr);
    } else {
        send_command(0xAA, static_cast<u32>(cfi->unlock_addr1), chip->start, map, cfi);
        bus_write(map, build_command_word(0x70, map, cfi), chip->start + adr);
    }
    chip->state = FLASH_READY;
    amd_put_chip(map, chip, chip->start + adr);
    mutex_unlock(&chip->mutex);
    return 0;
}
// Fits do_atmel_xxlock to the callback form of cfi_varsize_frob; the length and the context
// pointer are unused.
int do_atmel_lock(flash_map* map, flash_chip* chip, unsigned long adr, int, void*) {
    return do_atmel_xxlock(map, chip, adr, true);
}
int do_atmel_unlock(flash_map* map, flash_chip* chip, unsigned long adr, int, void*) {
    return do_atmel_xxlock(map, chip, adr, false);
}

// ---- power management

void cfi_amdstd_sync(mtd_device* mtd) { cfi_sync_chips(map_cfi(mtd_map(mtd))); }
int cfi_amdstd_suspend(mtd_device* mtd) { return cfi_suspend_chips(map_cfi(mtd_map(mtd))); }

void cfi_amdstd_resume(mtd_device* mtd) {
    flash_map* map = mtd_map(mtd);
    cfi_probe_info* cfi = map_cfi(map);
    for (int i = 0; i < cfi->chip_count; i++) {
        flash_chip* chip = &cfi->chips[i];
        mutex_lock(&chip->mutex);
        // A suspended chip is reset with 0xF0, and threads that slept through the suspend are
        // woken. A chip in another state is reported and left as it is, since a reset could cut
        // off its operation.
        if (chip->state == FLASH_PM_SUSPENDED) {
            chip->state = FLASH_READY;
            bus_write(map, build_command_word(0xF0, map, cfi), chip->start);
            wake_up_all(&chip->wq);
        } else {
            pr_err("Argh. Chip not in PM_SUSPENDED state upon resume()\n");
        }
        mutex_unlock(&chip->mutex);
    }
}

// ---- panic writes: no locks, no sleeping

int cfi_amdstd_panic_wait(flash_map* map, flash_chip* chip, unsigned long adr) {
    cfi_probe_info* cfi = map_cfi(map);
    // Both tests are needed. The panic may have stopped a thread in the middle of a command
    // sequence, so a chip that looks ready but is not marked FLASH_READY still gets a reset first.
    if (chip->state == FLASH_READY && amd_chip_ready(map, adr)) return 0;
    // Ten resets with up to 2000 polls of 1 us each bound the wait to about 20 ms plus bus time.
    for (int retries = 10; retries; retries--) {
        bus_write(map, build_command_word(0xF0, map, cfi), chip->start);
        for (int i = 0; i < 2000; i++) {
            if (amd_chip_ready(map, adr)) return 0;
            udelay(1);
        }
    }
    return -EBUSY;
}

int do_panic_write_oneword(flash_map* map, flash_chip* chip, unsigned long adr, bus_word datum) {
    cfi_probe_info* cfi = map_cfi(map);
    adr += chip->start;
    int ret = cfi_amdstd_panic_wait(map, chip, adr);
    if (ret) return ret;
    // A word that already holds the data needs no program cycle.
    if (bus_word_equal(map, bus_read(map, adr), datum)) return 0;
    map_set_vpp(map, 1);
    for (int attempt = 0;; attempt++) {
        amd_unlock_cycles(map, cfi, chip->start);
        send_command(0xA0, static_cast<u32>(cfi->unlock_addr1), chip->start, map, cfi);
        bus_write(map, datum, adr);
        // Running out of polls is no verdict by itself; chip_good decides from what the chip
        // returns.
        for (int i = 0; i < 2000 && !amd_chip_ready(map, adr); i++) udelay(1);
        if (chip_good(map, adr, datum)) break;
        // The reset follows the last failure too, so the chip is not left in its error state.
        bus_write(map, build_command_word(0xF0, map, cfi), chip->start);
        // Attempts count from 0, so the word is programmed up to four times before -EIO.
        if (attempt == 3) {
            ret = -EIO;
            break;
        }
    }
    map_set_vpp(map, 0);
    return ret;
}

int cfi_amdstd_panic_write(mtd_device* mtd, loff_t to, size_t len, size_t* retlen, const u8* buf) {
    flash_map* map = mtd_map(mtd);
    cfi_probe_info* cfi = map_cfi(map);
    unsigned long bw = static_cast<unsigned long>(map->bankwidth);
    // With a chip_shift of 20, address 0x120004 gives chip 1 and offset 0x20004.
    int chipnum = static_cast<int>(to >> cfi->chip_shift);
    unsigned long ofs = static_cast<unsigned long>(to - (static_cast<loff_t>(chipnum) << cfi->chip_shift));
    // Running past the last chip ends the loop with 0, and the shortfall shows in *retlen alone.
    while (len && chipnum < cfi->chip_count) {
        flash_chip* chip = &cfi->chips[chipnum];
        unsigned long bus_ofs = ofs & ~(bw - 1);
        int gap = static_cast<int>(ofs - bus_ofs);
        int n = static_cast<int>(min<size_t>(len, bw - static_cast<unsigned long>(gap)));
        bus_word datum;
        if (n == static_cast<int>(bw)) {
            datum = bus_word_load(map, buf);
        } else {
            // The old contents are read before do_panic_write_oneword does its own wait, so the
            // chip must be brought to rest here first.
            int ret = cfi_amdstd_panic_wait(map, chip, chip->start + bus_ofs);
            if (ret) return ret;
            datum = bus_word_merge(map, bus_read(map, chip->start + bus_ofs), buf, gap, n);
        }
        int ret = do_panic_write_oneword(map, chip, bus_ofs, datum);
        if (ret) return ret;
        ofs += static_cast<unsigned long>(n);
        buf += n;
        *retlen += static_cast<size_t>(n);
        len -= static_cast<size_t>(n);
        // A step stops at a bus word boundary, so ofs can reach the chip's end but not pass it,
        // and the next chip starts at 0.
        if (ofs >> cfi->chip_shift) {
            chipnum++;
            ofs = 0;
        }
    }
    return 0;
}

}  // namespace

// Treats the areas as 8 bytes per chip laid end to end. From 13 with len 6 starts at chip 1,
// offset 5; (5 + 6 - 1) >> 3 is 1, so 3 bytes come from there and 3 from the start of chip 2. Past
// the last chip it stops with a short *retlen.
int cfi_amdstd_secsi_read(mtd_device* mtd, loff_t from, size_t len, size_t* retlen, u8* buf) {
    flash_map* map = mtd_map(mtd);
    cfi_probe_info* cfi = map_cfi(map);
    int chipnum = static_cast<int>(from >> 3);
    loff_t ofs = from & 7;
    while (len && chipnum < cfi->chip_count) {
        size_t thislen = len;
        if ((static_cast<size_t>(ofs) + len - 1) >> 3) thislen = 8 - static_cast<size_t>(ofs);
        ignore_result(do_read_secsi_onechip(map, &cfi->chips[chipnum], ofs, thislen, buf, 0));
        *retlen += thislen;
        len -= thislen;
        buf += thislen;
        ofs = 0;
        chipnum++;
    }
    return 0;
}

int cfi_atmel_lock(mtd_device* mtd, loff_t ofs, u64 len) {
    return cfi_varsize_frob(mtd, do_atmel_lock, ofs, static_cast<size_t>(len), nullptr);
}
int cfi_atmel_unlock(mtd_device* mtd, loff_t ofs, u64 len) {
    return cfi_varsize_frob(mtd, do_atmel_unlock, ofs, static_cast<size_t>(len), nullptr);
}
int fwh_lock_varsize(mtd_device* mtd, loff_t ofs, u64 len) {
    return cfi_varsize_frob(mtd, fwh_xxlock_oneblock<amd_get_chip, amd_put_chip>, ofs, static_cast<size_t>(len),
                            const_cast<fwh_lock_request*>(&fwh_lock_req));
}
int fwh_unlock_varsize(mtd_device* mtd, loff_t ofs, u64 len) {
    return cfi_varsize_frob(mtd, fwh_xxlock_oneblock<amd_get_chip, amd_put_chip>, ofs, static_cast<size_t>(len),
                            const_cast<fwh_lock_request*>(&fwh_unlock_req));
}

// The one-time area hooks are installed for every chip type; on chips without the quirk the walk
// finds no area and reports nothing.
void amd_setup_protection(mtd_device* mtd) {
    mtd->panic_write = cfi_amdstd_panic_write;
    mtd->sync = cfi_amdstd_sync;
    mtd->suspend = cfi_amdstd_suspend;
    mtd->resume = cfi_amdstd_resume;
    mtd->get_fact_prot_info = cfi_amdstd_get_fact_prot_info;
    mtd->get_user_prot_info = cfi_amdstd_get_user_prot_info;
    mtd->read_fact_prot_reg = cfi_amdstd_read_fact_prot_reg;
    mtd->read_user_prot_reg = cfi_amdstd_read_user_prot_reg;
    mtd->write_user_prot_reg = cfi_amdstd_write_user_prot_reg;
    mtd->lock_user_prot_reg = cfi_amdstd_lock_user_prot_reg;
}

void cfi_amdstd_reset(mtd_device* mtd) { cfi_shutdown_chips<amd_get_chip, amd_put_chip>(mtd, 0xF0); }

int cfi_amdstd_reboot(notifier* nb, unsigned long, void*) {
    // Works because the notifier is embedded in the mtd_device as reboot_hook, which leads back to
    // the device.
    cfi_amdstd_reset(container_of(nb, mtd_device, reboot_hook));
    return NOTIFY_DONE;
}

void cfi_amdstd_destroy(mtd_device* mtd) {
    flash_map* map = mtd_map(mtd);
    cfi_amdstd_reset(mtd);
    // The hook goes before the probe data is freed, because a reboot callback arriving later would
    // reset chips through freed memory. The mtd_device itself is not freed here.
    ignore_result(unregister_reboot_notifier(&mtd->reboot_hook));
    cfi_free_probe_info(map);
    kfree(mtd->erase_regions);
    mtd->erase_regions = nullptr;
}
