// The Intel/Sharp extended command set's operations: reads and direct
// mapping, word and write-buffer programs (of gathered vectors too), block
// erase with retries, block locking and its status, firmware-hub lock
// registers, sync, system suspend and resume with the lock bits restored,
// and the reset before a restart.
#include <ulvek/jiffies.h>
#include <ulvek/kernel.h>
#include <ulvek/printk.h>
#include <ulvek/reboot.h>
#include <ulvek/slab.h>
#include <ulvek/uio.h>

#include "cmdset_0001.h"

namespace {

// In both of these states the chip returns array data, so callers can skip the 0xFF read-array
// command.
bool is_read_mode(int state) { return state == FLASH_POINT || state == FLASH_READY; }

// Copies straight from the memory mapping while holding the chip's mutex, so no other operation
// can take the chip out of read mode halfway through. retlen is only added to, piece by piece, and
// on an error it still tells how much reached buf.
int cfi_intelext_read(mtd_device* mtd, loff_t from, size_t len, size_t* retlen, u8* buf) {
    flash_map* map = mtd_map(mtd);
    cfi_probe_info* cfi = map_cfi(map);
    return cfi_for_each_piece(cfi, from, len, [&](flash_chip* chip, unsigned long cofs, size_t n) {
        unsigned long adr = chip->start + cofs;
        // Commands go to a whole bus word, so the address is rounded down: with a bankwidth of 4,
        // adr 0x1003 gives 0x1000. The copy itself still starts at the unrounded adr.
        unsigned long cmd_addr = adr & ~static_cast<unsigned long>(map->bankwidth - 1);
        mutex_lock(&chip->mutex);
        if (intel_get_chip(map, chip, cmd_addr, FLASH_READY)) {
            mutex_unlock(&chip->mutex);
            return -EIO;
        }
        if (!is_read_mode(chip->state)) {
            bus_write(map, build_command_word(0xFF, map, cfi), cmd_addr);
            chip->state = FLASH_READY;
        }
        // The cached mapping is preferred when there is one. This is why programs and erases pass
        // the range they change to inval_cache_and_wait_for_operation.
        memcpy(buf, static_cast<const u8*>(map->cached ? map->cached : map->virt) + adr, n);
        intel_put_chip(map, chip, cmd_addr);
        mutex_unlock(&chip->mutex);
        *retlen += n;
        buf += n;
        return 0;
    });
}

// Status errors of a program: EROFS for a locked block, EIO for a low
// programming voltage, EINVAL otherwise.
int program_status(flash_map* map, cfi_probe_info* cfi, unsigned long adr, const char* what) {
    // The chip must already be returning status here, and the caller must hold its mutex. Mask
    // 0x1a picks bits 1, 3 and 4; with none of them set in any lane the program succeeded and no
    // command is sent.
    bus_word status = bus_read(map, adr);
    if (!status_any(map, cfi, status, 0x1a)) return 0;
    unsigned long v = merged_status(map, cfi, status);
    // Error bits stay set until 0x50 clears them, and would otherwise be taken for a failure of
    // the next operation. 0x70 then puts the chip back to returning status. v was merged
    // beforehand, so the checks below still see the errors.
    bus_write(map, build_command_word(0x50, map, cfi), adr);
    bus_write(map, build_command_word(0x70, map, cfi), adr);
    if (v & 0x02) return -EROFS;
    if (v & 0x08) {
        pr_err("%s: %s error (bad VPP)\n", map->name, what);
        return -EIO;
    }
    pr_err("%s: %s error (status 0x%lx)\n", map->name, what, v);
    return -EINVAL;
}

// Programs one full bus word at a chip-relative, bus-aligned address. Bytes that must not change
// have to be 0xFF in datum, because programming can only turn 1 bits into 0. The mutex is held
// from the command to the status check, so the status read belongs to this word.
int do_write_oneword(flash_map* map, flash_chip* chip, unsigned long adr, bus_word datum) {
    cfi_probe_info* cfi = map_cfi(map);
    adr += chip->start;
    mutex_lock(&chip->mutex);
    if (intel_get_chip(map, chip, adr, FLASH_WRITING)) {
        mutex_unlock(&chip->mutex);
        return -EIO;
    }
    map_set_vpp(map, 1);
    // Chips whose primary command set id is 0x0200 take 0x41 as the word program command, the
    // others 0x40.
    u32 cmd = cfi_q_u16(cfi->query, CFI_Q_PRI_ID) == 0x0200 ? 0x41 : 0x40;
    // The command and the datum form one sequence: the chip takes the next bus write as the data,
    // so nothing may be written to it in between.
    bus_write(map, build_command_word(cmd, map, cfi), adr);
    bus_write(map, datum, adr);
    chip->state = FLASH_WRITING;
    int ret = inval_cache_and_wait_for_operation(map, chip, adr, adr, map->bankwidth,
                                                 static_cast<unsigned>(chip->word_write_time),
                                                 static_cast<unsigned>(chip->word_write_time_max));
    if (ret) pr_err("%s: word write error (status timeout)\n", map->name);
    else ret = program_status(map, cfi, adr, "word write");
    map_set_vpp(map, 0);
    intel_put_chip(map, chip, adr);
    mutex_unlock(&chip->mutex);
    return ret;
}

// Splits the range into bus words and pads partial ones with 0xFF. With a bankwidth of 4, ofs 6
// and n 5, the first pass has bus_ofs 4, gap 2 and k 2; the second has bus_ofs 8, gap 0 and k 3,
// leaving the last byte 0xFF. retlen grows after each successful word, so it excludes the one that
// failed.
int cfi_intelext_write_words(mtd_device* mtd, loff_t to, size_t len, size_t* retlen, const u8* buf) {
    flash_map* map = mtd_map(mtd);
    cfi_probe_info* cfi = map_cfi(map);
    unsigned long bw = static_cast<unsigned long>(map->bankwidth);
    return cfi_for_each_piece(cfi, to, len, [&](flash_chip* chip, unsigned long ofs, size_t n) {
        while (n) {
            unsigned long bus_ofs = ofs & ~(bw - 1);
            int gap = static_cast<int>(ofs - bus_ofs);
            int k = static_cast<int>(min<size_t>(n, bw - static_cast<unsigned long>(gap)));
            bus_word datum = bus_word_merge(map, bus_word_all_ones(map), buf, gap, k);
            int ret = do_write_oneword(map, chip, bus_ofs, datum);
            if (ret) return ret;
            ofs += static_cast<unsigned long>(k);
            buf += k;
            *retlen += static_cast<size_t>(k);
            n -= static_cast<size_t>(k);
        }
        return 0;
    });
}

// The read position in a list of vectors: vec is the current one and ofs the bytes already used in
// it. It lives across calls of write_one_buffer, so one vector may feed several buffers and one
// buffer may draw on several vectors.
struct vec_cursor {
    const kvec* vec;
    unsigned long count;
    size_t ofs;
};

// Programs up to one write buffer in three steps: request the buffer, load a word count and the
// data, then confirm. The range must not cross a wbufsize boundary, which cfi_intelext_writev
// ensures, and the cursor must still hold at least len bytes. The cursor moves on as data is
// loaded, even if the program later fails.
int write_one_buffer(flash_map* map, flash_chip* chip, unsigned long adr, vec_cursor* cur, int len) {
    cfi_probe_info* cfi = map_cfi(map);
    unsigned long bw = static_cast<unsigned long>(map->bankwidth);
    unsigned long wbufsize = static_cast<unsigned long>(cfi->interleave) << cfi_q_u16(cfi->query, CFI_Q_BUF_SIZE);
    adr += chip->start;
    unsigned long initial_adr = adr;
    int initial_len = len;
    // The command address is the start of the aligned buffer, except for the ids tested next,
    // which get the address of the first data byte.
    unsigned long cmd_adr = adr & ~(wbufsize - 1);
    if (cfi->manufacturer_id == 0x00B0 && cfi->device_id >= 0x00B0 && cfi->device_id <= 0x00B3) cmd_adr = adr;
    u32 write_cmd = cfi_q_u16(cfi->query, CFI_Q_PRI_ID) == 0x0200 ? 0xE9 : 0xE8;

    mutex_lock(&chip->mutex);
    if (intel_get_chip(map, chip, cmd_adr, FLASH_WRITING)) {
        mutex_unlock(&chip->mutex);
        return -EIO;
    }
    map_set_vpp(map, 1);
    int ret = 0;
    // The error check below reads status, so the chip is switched to status mode unless it is
    // there already.
    if (chip->state != FLASH_STATUS) {
        bus_write(map, build_command_word(0x70, map, cfi), cmd_adr);
        chip->state = FLASH_STATUS;
    }
    bus_word status = bus_read(map, cmd_adr);
    // Bits 4 and 5 left from an earlier operation are cleared before the buffer is requested, so
    // they cannot be blamed on this write.
    if (status_any(map, cfi, status, 0x30)) {
        pr_warn("SR.4 or SR.5 bits set in buffer write (status %lx). Clearing.\n", static_cast<unsigned long>(status));
        bus_write(map, build_command_word(0x50, map, cfi), cmd_adr);
        bus_write(map, build_command_word(0x70, map, cfi), cmd_adr);
    }
    chip->state = FLASH_WRITING_TO_BUFFER;
    bus_write(map, build_command_word(write_cmd, map, cfi), cmd_adr);
    // Waits for the buffer to become available. No array data has changed yet, so the invalidation
    // length is zero.
    ret = inval_cache_and_wait_for_operation(map, chip, cmd_adr, 0, 0, 0, 0);
    if (ret) {
        // The first read is what the chip returned after the buffer command; the second, after
        // 0x70, is its plain status register. Both are logged, and the errors are cleared before
        // leaving.
        bus_word xstatus = bus_read(map, cmd_adr);
        bus_write(map, build_command_word(0x70, map, cfi), cmd_adr);
        chip->state = FLASH_STATUS;
        status = bus_read(map, cmd_adr);
        bus_write(map, build_command_word(0x50, map, cfi), cmd_adr);
        bus_write(map, build_command_word(0x70, map, cfi), cmd_adr);
        pr_err("%s: Chip not ready for buffer write. Xstatus = %lx, status = %lx\n", map->name,
               static_cast<unsigned long>(xstatus), static_cast<unsigned long>(status));
        goto out;
    }
    {
        // The first bus word may start before the data: its leading bytes
        // are 0xFF, as are those after the data in the last word.
        unsigned long gap = (-adr) & (bw - 1);
        // The chip expects the number of bus words less one. With bw 4 and an aligned adr, 10
        // bytes give (10 + 3) / 4 = 3, then 2 after the decrement. With adr one past a boundary,
        // gap is 3 and (10 - 3 + 3) / 4 = 2, which already leaves out the partial leading word. If
        // len is below gap, the unsigned subtraction wraps and adding bw - 1 brings it back to a
        // small value.
        unsigned long words = (static_cast<unsigned long>(len) - gap + bw - 1) / bw;
        if (!gap) {
            words--;
        } else {
            // From here gap is the number of padding bytes before the data, and adr steps back to
            // the word boundary: in the example above, 4 - 3 = 1.
            gap = bw - gap;
            adr -= gap;
        }
        bus_write(map, build_value_word(static_cast<u32>(words), map, cfi), cmd_adr);
        bus_word datum = bus_word_all_ones(map);
        unsigned long filled = gap;
        int left = len;
        while (left > 0) {
            // A loop rather than a single test, so that empty vectors are skipped too. It cannot
            // run past the list while left is above zero, because the lengths passed in add up to
            // no more than the vectors hold.
            while (cur->ofs >= cur->vec->iov_len) {
                cur->vec++;
                cur->ofs = 0;
            }
            // Takes the least of the room in the bus word, the bytes left for this buffer and the
            // bytes left in this vector. With bw 4 and vectors of 3 and 5 bytes, n is 3, then 1,
            // which completes the first word, then 4.
            int n = static_cast<int>(min<size_t>(bw - filled, min<size_t>(static_cast<size_t>(left), cur->vec->iov_len - cur->ofs)));
            datum = bus_word_merge(map, datum, static_cast<const u8*>(cur->vec->iov_base) + cur->ofs,
                                   static_cast<int>(filled), n);
            cur->ofs += static_cast<size_t>(n);
            filled += static_cast<unsigned long>(n);
            left -= n;
            // A word goes out when it is full or when the data ends. In the second case its
            // unfilled tail is still 0xFF and leaves the flash there unchanged.
            if (filled == bw || left == 0) {
                bus_write(map, datum, adr);
                adr += bw;
                filled = 0;
                datum = bus_word_all_ones(map);
            }
        }
    }
    // Until this confirm the data sits only in the chip's buffer; 0xD0 starts programming it into
    // the array.
    bus_write(map, build_command_word(0xD0, map, cfi), cmd_adr);
    chip->state = FLASH_WRITING;
    // adr has moved during loading, so the saved start and length name the range to invalidate.
    ret = inval_cache_and_wait_for_operation(map, chip, cmd_adr, initial_adr, initial_len,
                                             static_cast<unsigned>(chip->buffer_write_time),
                                             static_cast<unsigned>(chip->buffer_write_time_max));
    if (ret) {
        bus_write(map, build_command_word(0x70, map, cfi), cmd_adr);
        chip->state = FLASH_STATUS;
        pr_err("%s: buffer write error (status timeout)\n", map->name);
        goto out;
    }
    ret = program_status(map, cfi, cmd_adr, "buffer write");
out:
    map_set_vpp(map, 0);
    intel_put_chip(map, chip, cmd_adr);
    mutex_unlock(&chip->mutex);
    return ret;
}

// Erases one block, starting over if only the erase itself failed. Each attempt takes and releases
// the chip by itself, so other users can get in between attempts.
int do_erase_oneblock(flash_map* map, flash_chip* chip, unsigned long adr, int len, void*) {
    cfi_probe_info* cfi = map_cfi(map);
    adr += chip->start;
    // The counter outlives each attempt: retries-- tests 3, 2 and 1 as true and then 0 as false,
    // so a block is tried at most four times before -EIO.
    for (int retries = 3;;) {
        mutex_lock(&chip->mutex);
        if (intel_get_chip(map, chip, adr, FLASH_ERASING)) {
            mutex_unlock(&chip->mutex);
            return -EIO;
        }
        map_set_vpp(map, 1);
        // Old error bits are cleared first, so that the status read afterwards describes this
        // erase alone.
        bus_write(map, build_command_word(0x50, map, cfi), adr);
        bus_write(map, build_command_word(0x20, map, cfi), adr);
        bus_write(map, build_command_word(0xD0, map, cfi), adr);
        chip->state = FLASH_ERASING;
        chip->erase_suspended = 0;
        int ret = inval_cache_and_wait_for_operation(map, chip, adr, adr, len, static_cast<unsigned>(chip->erase_time),
                                                     static_cast<unsigned>(chip->erase_time_max));
        if (ret) {
            bus_write(map, build_command_word(0x70, map, cfi), adr);
            chip->state = FLASH_STATUS;
            pr_err("%s: block erase error: (status timeout)\n", map->name);
        } else {
            bus_write(map, build_command_word(0x70, map, cfi), adr);
            chip->state = FLASH_STATUS;
            bus_word status = bus_read(map, adr);
            if (status_any(map, cfi, status, 0x3a)) {
                unsigned long v = merged_status(map, cfi, status);
                bus_write(map, build_command_word(0x50, map, cfi), adr);
                bus_write(map, build_command_word(0x70, map, cfi), adr);
                // Bits 4 and 5 together mean the chip rejected the command sequence. This has to
                // be tested first, since bit 5 alone counts as an erase failure and would lead to
                // a retry.
                if ((v & 0x30) == 0x30) {
                    pr_err("%s: block erase error: (bad command sequence, status 0x%lx)\n", map->name, v);
                    ret = -EINVAL;
                } else if (v & 0x02) {
                    ret = -EROFS;
                } else if (v & 0x08) {
                    pr_err("%s: block erase error: (bad VPP)\n", map->name);
                    ret = -EIO;
                } else if ((v & 0x20) && retries--) {
                    pr_debug("block erase failed at 0x%08lx: status 0x%lx. Retrying...\n", adr, v);
                    // The next pass locks the mutex and gets the chip again, so everything held
                    // must be given back here; continuing with the mutex held would deadlock.
                    map_set_vpp(map, 0);
                    intel_put_chip(map, chip, adr);
                    mutex_unlock(&chip->mutex);
                    continue;
                } else {
                    pr_err("%s: block erase failed at 0x%08lx (status 0x%lx)\n", map->name, adr, v);
                    ret = -EIO;
                }
            }
        }
        map_set_vpp(map, 0);
        intel_put_chip(map, chip, adr);
        mutex_unlock(&chip->mutex);
        return ret;
    }
}

// The request is marked done and its callback run only on success. On failure the caller learns of
// it from the return value alone, and instr->state is left as it was.
int cfi_intelext_erase_varsize(mtd_device* mtd, erase_request* instr) {
    int ret = cfi_varsize_frob(mtd, do_erase_oneblock, static_cast<loff_t>(instr->address),
                               static_cast<size_t>(instr->length), nullptr);
    if (ret) return ret;
    instr->state = ERASE_DONE;
    mtd_erase_callback(instr);
    return 0;
}

// Passed through cfi_varsize_frob as an integer cast to a pointer, never dereferenced.
enum : int { DO_XXLOCK_LOCK = 1, DO_XXLOCK_UNLOCK = 2 };

int do_xxlock_oneblock(flash_map* map, flash_chip* chip, unsigned long adr, int, void* thunk) {
    cfi_probe_info* cfi = map_cfi(map);
    int how = static_cast<int>(reinterpret_cast<long>(thunk));
    adr += chip->start;
    mutex_lock(&chip->mutex);
    if (intel_get_chip(map, chip, adr, FLASH_LOCKING)) {
        mutex_unlock(&chip->mutex);
        return -EIO;
    }
    map_set_vpp(map, 1);
    // 0x60 opens the lock sequence and the second write picks the action: 0x01 locks the block,
    // 0xD0 unlocks it. Any thunk other than DO_XXLOCK_LOCK unlocks.
    bus_write(map, build_command_word(0x60, map, cfi), adr);
    if (how == DO_XXLOCK_LOCK) {
        bus_write(map, build_command_word(0x01, map, cfi), adr);
        chip->state = FLASH_LOCKING;
    } else {
        bus_write(map, build_command_word(0xD0, map, cfi), adr);
        chip->state = FLASH_UNLOCKING;
    }
    u8* ext = intelext(cfi);
    // Chips with instant locking are given zero times for the wait. A chip without an extended
    // table is treated as lacking the feature and gets the long limits.
    bool instant = ext && (intelext_features(ext) & FEATURE_INSTANT_LOCK);
    int ret = inval_cache_and_wait_for_operation(map, chip, adr, 0, 0, instant ? 0 : 1500, instant ? 0 : 1500000);
    if (ret) {
        bus_write(map, build_command_word(0x70, map, cfi), adr);
        chip->state = FLASH_STATUS;
        pr_err("%s: block unlock error: (status timeout)\n", map->name);
    }
    map_set_vpp(map, 0);
    intel_put_chip(map, chip, adr);
    mutex_unlock(&chip->mutex);
    return ret;
}

int cfi_intelext_lock(mtd_device* mtd, loff_t ofs, u64 len) {
    return cfi_varsize_frob(mtd, do_xxlock_oneblock, ofs, static_cast<size_t>(len),
                            reinterpret_cast<void*>(static_cast<long>(DO_XXLOCK_LOCK)));
}
int cfi_intelext_unlock(mtd_device* mtd, loff_t ofs, u64 len) {
    return cfi_varsize_frob(mtd, do_xxlock_oneblock, ofs, static_cast<size_t>(len),
                            reinterpret_cast<void*>(static_cast<long>(DO_XXLOCK_UNLOCK)));
}

// The lock configuration of one block. The identifier command changes the
// chip's mode, so it runs like any other command sequence: under the chip's
// mutex, once the chip is ready for it.
int do_getlockstatus_oneblock(flash_map* map, flash_chip* chip, unsigned long adr, int, void*) {
    cfi_probe_info* cfi = map_cfi(map);
    // The lock configuration is at offset 2 in device units, scaled to bus addresses. An
    // interleave of 2 and a device_width of 2 give f = 4, so it is read at adr + 8 within the
    // block.
    unsigned long f = static_cast<unsigned long>(cfi->interleave * cfi->device_width);
    adr += chip->start;
    mutex_lock(&chip->mutex);
    if (intel_get_chip(map, chip, adr, FLASH_JEDEC_QUERY)) {
        mutex_unlock(&chip->mutex);
        return -EIO;
    }
    bus_write(map, build_command_word(0x90, map, cfi), adr + 2 * f);
    // The chip now returns identifier data instead of the array. Recording this makes the next
    // read send 0xFF first, rather than copy identifier codes as file data.
    chip->state = FLASH_JEDEC_QUERY;
    int status = read_query_byte(adr + 2 * f, map);
    intel_put_chip(map, chip, adr);
    mutex_unlock(&chip->mutex);
    return status;
}

// Any nonzero result becomes 1, an error code included, so a range whose lock state cannot be read
// is reported as locked.
int cfi_intelext_is_locked(mtd_device* mtd, loff_t ofs, u64 len) {
    return cfi_varsize_frob(mtd, do_getlockstatus_oneblock, ofs, static_cast<size_t>(len), nullptr) ? 1 : 0;
}

// Works in two passes: the first gets each chip in turn and parks it in FLASH_SYNCING, the second
// restores the parked chips and wakes their waiters. A chip that cannot be had ends the first
// pass, and those parked before it are still released.
void cfi_intelext_sync(mtd_device* mtd) {
    cfi_probe_info* cfi = map_cfi(mtd_map(mtd));
    int i;
    for (i = 0; i < cfi->chip_count; i++) {
        flash_chip* chip = &cfi->chips[i];
        mutex_lock(&chip->mutex);
        int ret = intel_get_chip(mtd_map(mtd), chip, chip->start, FLASH_SYNCING);
        if (!ret) {
            chip->old_state = chip->state;
            chip->state = FLASH_SYNCING;
        }
        mutex_unlock(&chip->mutex);
        if (ret) break;
    }
    // After a full first pass i is one past the last chip. After a break it is the failed chip,
    // which the state test below skips.
    if (i == cfi->chip_count) i--;
    for (; i >= 0; i--) {
        flash_chip* chip = &cfi->chips[i];
        mutex_lock(&chip->mutex);
        if (chip->state == FLASH_SYNCING) {
            chip->state = chip->old_state;
            chip->old_state = FLASH_READY;
            wake_up_all(&chip->wq);
        }
        mutex_unlock(&chip->mutex);
    }
}

// Lock bits are worth saving only where blocks come up locked at power-on and can be unlocked
// instantly. Suspend and resume share this test, so resume never uses a lockmap that suspend did
// not fill.
bool saves_lock_bits(mtd_device* mtd) {
    u8* ext = intelext(map_cfi(mtd_map(mtd)));
    return (mtd->flags & FLAG_POWERUP_LOCK) && ext && (intelext_features(ext) & FEATURE_INSTANT_LOCK);
}

// Records the lock bits first, while the chips can still take commands, then parks each chip in
// FLASH_PM_SUSPENDED. Either all chips end up suspended or the call returns -EAGAIN and undoes the
// ones it parked.
int cfi_intelext_suspend(mtd_device* mtd) {
    flash_map* map = mtd_map(mtd);
    cfi_probe_info* cfi = map_cfi(map);
    if (saves_lock_bits(mtd)) {
        for (int r = 0; r < mtd->numeraseregions; r++) {
            erase_region* reg = &mtd->erase_regions[r];
            if (!reg->lockmap) continue;
            for (u32 b = 0; b < reg->numblocks; b++) {
                loff_t ofs = static_cast<loff_t>(reg->offset + static_cast<u64>(b) * reg->erasesize);
                // A failed query is nonzero as well, so such a block is recorded as locked and
                // resume will not unlock it.
                if (cfi_varsize_frob(mtd, do_getlockstatus_oneblock, ofs, reg->erasesize, nullptr))
                    set_bit(b, reg->lockmap);
                else
                    clear_bit(b, reg->lockmap);
            }
        }
    }
    int i, ret = 0;
    for (i = 0; !ret && i < cfi->chip_count; i++) {
        flash_chip* chip = &cfi->chips[i];
        mutex_lock(&chip->mutex);
        switch (chip->state) {
        case FLASH_READY:
        case FLASH_STATUS:
        case FLASH_CFI_QUERY:
        case FLASH_JEDEC_QUERY:
            // An old_state other than FLASH_READY means another operation is still waiting beneath
            // the current state, so losing power now would break it.
            if (chip->old_state == FLASH_READY) {
                bus_write(map, build_command_word(0xFF, map, cfi), chip->start);
                chip->old_state = chip->state;
                chip->state = FLASH_PM_SUSPENDED;
            } else {
                pr_notice("Flash device refused suspend due to pending operation (oldstate %d)\n", chip->old_state);
                ret = -EAGAIN;
            }
            break;
        case FLASH_PM_SUSPENDED: break;
        default:
            pr_notice("Flash device refused suspend due to active operation (state %d)\n", chip->state);
            ret = -EAGAIN;
        }
        mutex_unlock(&chip->mutex);
    }
    if (ret) {
        // The loop's i++ ran after the refusal, so if chip 2 refused, i is 3 here and the walk
        // starts at chip 2. That chip is not in FLASH_PM_SUSPENDED and is passed over.
        for (i--; i >= 0; i--) {
            flash_chip* chip = &cfi->chips[i];
            mutex_lock(&chip->mutex);
            if (chip->state == FLASH_PM_SUSPENDED) {
                chip->state = chip->old_state;
                chip->old_state = FLASH_READY;
                wake_up_all(&chip->wq);
            }
            mutex_unlock(&chip->mutex);
        }
    }
    return ret;
}

// Brings back every parked chip before touching any lock, because unlocking has to get the chip
// like a normal operation. Chips that are not in FLASH_PM_SUSPENDED are left alone.
void cfi_intelext_resume(mtd_device* mtd) {
    flash_map* map = mtd_map(mtd);
    cfi_probe_info* cfi = map_cfi(map);
    for (int i = 0; i < cfi->chip_count; i++) {
        flash_chip* chip = &cfi->chips[i];
        mutex_lock(&chip->mutex);
        if (chip->state == FLASH_PM_SUSPENDED) {
            fixup_LH28F640BF(mtd);
            // After a power cycle the recorded state says nothing about the chip, so it is put in
            // read mode to match the FLASH_READY set next.
            bus_write(map, build_command_word(0xFF, map, cfi), chip->start);
            chip->state = chip->old_state = FLASH_READY;
            wake_up_all(&chip->wq);
        }
        mutex_unlock(&chip->mutex);
    }
    if (!saves_lock_bits(mtd)) return;
    for (int r = 0; r < mtd->numeraseregions; r++) {
        erase_region* reg = &mtd->erase_regions[r];
        if (!reg->lockmap) continue;
        // Only blocks recorded as unlocked need work, as the others are already locked from
        // power-up. Results are ignored so that one failure does not keep the remaining blocks
        // from being unlocked.
        for (u32 b = 0; b < reg->numblocks; b++)
            if (!test_bit(b, reg->lockmap))
                ignore_result(cfi_varsize_frob(mtd, do_xxlock_oneblock,
                                               static_cast<loff_t>(reg->offset + static_cast<u64>(b) * reg->erasesize),
                                               reg->erasesize,
                                               reinterpret_cast<void*>(static_cast<long>(DO_XXLOCK_UNLOCK))));
    }
}

}  // namespace

// Hands out direct pointers into the mapping and holds each chip in read mode by FLASH_POINT and a
// count. It returns 0 even when only part of the range could be pointed, so the caller must
// compare retlen with len and later unpoint what was granted.
int cfi_intelext_point(mtd_device* mtd, loff_t from, size_t len, size_t* retlen, void** virt, phys_addr_t* phys) {
    flash_map* map = mtd_map(mtd);
    cfi_probe_info* cfi = map_cfi(map);
    if (!map->virt) return -EINVAL;
    int chipnum = static_cast<int>(from >> cfi->chip_shift);
    // With a chip_shift of 24, from 0x1800010 gives chipnum 1 and ofs 0x800010.
    unsigned long ofs = static_cast<unsigned long>(from - (static_cast<loff_t>(chipnum) << cfi->chip_shift));
    *virt = static_cast<u8*>(map->virt) + cfi->chips[chipnum].start + ofs;
    if (phys) *phys = map->phys + cfi->chips[chipnum].start + ofs;
    unsigned long last_end = cfi->chips[chipnum].start;
    ignore_result(cfi_for_each_piece(cfi, from, len, [&](flash_chip* chip, unsigned long cofs, size_t n) {
        // A single pointer can cover several chips only if they are adjacent in the map, so
        // pointing stops at the first chip that does not start where the previous one ended.
        if (chip->start != last_end) return 1;
        unsigned long cmd_addr = (chip->start + cofs) & ~static_cast<unsigned long>(map->bankwidth - 1);
        mutex_lock(&chip->mutex);
        int ret = intel_get_chip(map, chip, cmd_addr, FLASH_POINT);
        if (!ret) {
            if (!is_read_mode(chip->state)) bus_write(map, build_command_word(0xFF, map, cfi), cmd_addr);
            chip->state = FLASH_POINT;
            // Counts overlapping users of the same chip; cfi_intelext_unpoint returns it to
            // FLASH_READY when the last one leaves.
            chip->point_count++;
        }
        mutex_unlock(&chip->mutex);
        if (ret) return ret;
        *retlen += n;
        last_end += 1ul << cfi->chip_shift;
        return 0;
    }));
    return 0;
}

// Undoes one cfi_intelext_point over the same range. A chip that is not in FLASH_POINT gives
// -EINVAL and its count is not touched, which keeps it from dropping below zero.
int cfi_intelext_unpoint(mtd_device* mtd, loff_t from, size_t len) {
    flash_map* map = mtd_map(mtd);
    cfi_probe_info* cfi = map_cfi(map);
    int err = 0;
    ignore_result(cfi_for_each_piece(cfi, from, len, [&](flash_chip* chip, unsigned long, size_t) {
        mutex_lock(&chip->mutex);
        if (chip->state == FLASH_POINT) {
            if (!--chip->point_count) chip->state = FLASH_READY;
        } else {
            pr_err("%s: Error: unpoint called on non pointed region\n", map->name);
            err = -EINVAL;
        }
        intel_put_chip(map, chip, chip->start);
        mutex_unlock(&chip->mutex);
        return err;
    }));
    return err;
}

// Programs the gathered vectors as one continuous range, one write buffer at a time. retlen grows
// after each buffer, so on an error it gives the length of the part written before.
int cfi_intelext_writev(mtd_device* mtd, const kvec* vecs, unsigned long count, loff_t to, size_t* retlen) {
    flash_map* map = mtd_map(mtd);
    cfi_probe_info* cfi = map_cfi(map);
    size_t len = 0;
    for (unsigned long i = 0; i < count; i++) len += vecs[i].iov_len;
    if (!len) return 0;
    unsigned long wbufsize = static_cast<unsigned long>(cfi->interleave) << cfi_q_u16(cfi->query, CFI_Q_BUF_SIZE);
    // One cursor serves the whole call and is passed by address, so each buffer carries on where
    // the last one stopped, also across a chip boundary.
    vec_cursor cur = {vecs, count, 0};
    return cfi_for_each_piece(cfi, to, len, [&](flash_chip* chip, unsigned long ofs, size_t n) {
        while (n) {
            // The first piece only runs up to the next buffer boundary. An interleave of 2 and a
            // size exponent of 5 make wbufsize 64; ofs 80 with n 100 then gives 48 bytes, and the
            // remaining 52 start aligned at 128.
            size_t size = wbufsize - (ofs & (wbufsize - 1));
            if (size > n) size = n;
            int ret = write_one_buffer(map, chip, ofs, &cur, static_cast<int>(size));
            if (ret) return ret;
            ofs += size;
            *retlen += size;
            n -= size;
            // The chip's mutex is free between buffers, so a long write can yield the processor
            // here.
            cond_resched();
        }
        return 0;
    });
}

// Wraps the flat buffer in a single vector. The cast only satisfies the type of iov_base, as the
// data is read and never written.
int cfi_intelext_write_buffers(mtd_device* mtd, loff_t to, size_t len, size_t* retlen, const u8* buf) {
    kvec vec = {const_cast<u8*>(buf), len};
    return cfi_intelext_writev(mtd, &vec, 1, to, retlen);
}

// Uses the shared firmware-hub routine, instantiated with this command set's get and put functions
// so that it follows the same chip arbitration. The request passed along selects lock or unlock.
int fwh_intel_lock_varsize(mtd_device* mtd, loff_t ofs, u64 len) {
    return cfi_varsize_frob(mtd, fwh_xxlock_oneblock<intel_get_chip, intel_put_chip>, ofs,
                            static_cast<size_t>(len), const_cast<fwh_lock_request*>(&fwh_lock_req));
}
int fwh_intel_unlock_varsize(mtd_device* mtd, loff_t ofs, u64 len) {
    return cfi_varsize_frob(mtd, fwh_xxlock_oneblock<intel_get_chip, intel_put_chip>, ofs,
                            static_cast<size_t>(len), const_cast<fwh_lock_request*>(&fwh_unlock_req));
}

void cfi_intelext_reset(mtd_device* mtd) { cfi_shutdown_chips<intel_get_chip, intel_put_chip>(mtd, 0xFF); }

// The notifier is embedded in the device, so container_of recovers the device from it. NOTIFY_DONE
// lets the other reboot notifiers run.
int cfi_intelext_reboot(notifier* nb, unsigned long, void*) {
    cfi_intelext_reset(container_of(nb, mtd_device, reboot_hook));
    return NOTIFY_DONE;
}

// Installs word programming as the write method. The buffered writes and the point functions are
// not set here, so a device that should use them needs them assigned separately.
void intel_install_ops(mtd_device* mtd) {
    mtd->erase = cfi_intelext_erase_varsize;
    mtd->read = cfi_intelext_read;
    mtd->write = cfi_intelext_write_words;
    mtd->sync = cfi_intelext_sync;
    mtd->lock = cfi_intelext_lock;
    mtd->unlock = cfi_intelext_unlock;
    mtd->is_locked = cfi_intelext_is_locked;
    mtd->suspend = cfi_intelext_suspend;
    mtd->resume = cfi_intelext_resume;
}
