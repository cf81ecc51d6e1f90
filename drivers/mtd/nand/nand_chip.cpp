// NAND commands on a raw bus, the waits for the chip, erase, the factory
// bad-block marker, and the serialisation of every operation of one
// controller through the chips' states.
#include <asm/io.h>
#include <ulvek/bug.h>
#include <ulvek/delay.h>
#include <ulvek/jiffies.h>
#include <ulvek/kernel.h>
#include <ulvek/leds.h>
#include <ulvek/mtd/rawnand.h>
#include <ulvek/preempt.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/wait.h>

#include "nand.h"

// Drives NAND chips through the hooks in nand_device: erase, bad-block marking and range locking
// become command and address cycles, followed by a wait and a status check. An operation takes the
// controller with nand_get_device, selects a chip, issues commands through cmdfunc, collects the
// status through waitfunc, then deselects and releases. The controller's active chip and each
// chip's state decide who may run; they change under the controller lock, except in the panic
// write. The lock is not recursive, so helpers called with the chip held must not take it again.
constinit led_trigger* nand_led_trigger;

namespace {

// True where sleeping is forbidden; the waits below then spin with mdelay and count iterations
// instead of calling cond_resched and trusting jiffies to advance.
bool atomic_context() { return in_interrupt() || oops_in_progress; }

// Poll `ready` (or status bit 6) up to `ms` times, 1 ms apart.
void panic_wait(mtd_device* mtd, nand_device* chip, unsigned long ms) {
    for (unsigned long i = 0; i < ms; i++) {
        if (chip->ready ? chip->ready(mtd) : (chip->read_byte(mtd) & NAND_STATUS_READY)) break;
        mdelay(1);
    }
}

void ready_or_delay(mtd_device* mtd, nand_device* chip) {
    if (!chip->ready) {
        __udelay(static_cast<unsigned long>(chip->command_delay_us));
        return;
    }
    // The ready line needs a moment to drop after a command. Polled at once, it could still show
    // ready from before, and the wait would end too early.
    __ndelay(100);
    nand_wait_ready(mtd);
}

// RESET without a ready line: poll the status until the chip reports ready
// (bounded: a chip that never does gives up after a second).
void reset_wait(mtd_device* mtd, nand_device* chip) {
    if (chip->ready) {
        nand_wait_ready(mtd);
        return;
    }
    __udelay(static_cast<unsigned long>(chip->command_delay_us));
    chip->cmd_ctrl(mtd, NAND_CMD_STATUS, NAND_CTRL_CHANGE | NAND_NCE | NAND_CLE);
    chip->cmd_ctrl(mtd, static_cast<int>(NAND_CMD_NONE), NAND_NCE | NAND_CTRL_CHANGE);
    for (int i = 0; i < 100000 && !(chip->read_byte(mtd) & NAND_STATUS_READY); i++) __udelay(10);
}

}  // namespace

extern "C" {

// Outside atomic context chip->ready is called without a null test, so callers must check that the
// hook exists, as ready_or_delay and reset_wait do. Nothing is returned: running out of time looks
// the same as ready, and only a later status read can tell them apart.
void nand_wait_ready(mtd_device* mtd) {
    nand_device* chip = mtd_to_nand(mtd);
    if (atomic_context()) return panic_wait(mtd, chip, 400);
    led_trigger_event(nand_led_trigger, LED_FULL);
    unsigned long deadline = jiffies + msecs_to_jiffies(20);
    do {
        if (chip->ready(mtd)) break;
        cond_resched();
    } while (time_before(jiffies, deadline));
    led_trigger_event(nand_led_trigger, LED_OFF);
}

// Sleeps uninterruptibly until the chip is free, then records new_state and returns 0. A caller
// that already holds the chip would wait for itself forever.
int nand_get_device(mtd_device* mtd, int new_state) {
    nand_device* chip = mtd_to_nand(mtd);
    nand_controller* ctrl = chip->controller;
    for (;;) {
        spin_lock(&ctrl->lock);
        if (!ctrl->active) ctrl->active = chip;
        // Normally the controller must belong to this chip and the chip must be idle. The second
        // case lets a further chip on the same controller suspend while the active one is already
        // suspended; it sets its own state without becoming active.
        if ((ctrl->active == chip && chip->state == FLASH_READY) ||
            (new_state == FLASH_PM_SUSPENDED && ctrl->active->state == FLASH_PM_SUSPENDED)) {
            chip->state = new_state;
            spin_unlock(&ctrl->lock);
            return 0;
        }
        DEFINE_WAIT(wait);
        // Queued before the lock is dropped: nand_release_device wakes the queue under the same
        // lock, so a release between the unlock and schedule() is not missed. After waking, the
        // loop tests everything again, since another waiter may have won.
        prepare_to_wait(&ctrl->wq, &wait, TASK_UNINTERRUPTIBLE);
        spin_unlock(&ctrl->lock);
        schedule();
        finish_wait(&ctrl->wq, &wait);
    }
}

void nand_release_device(mtd_device* mtd) {
    nand_device* chip = mtd_to_nand(mtd);
    spin_lock(&chip->controller->lock);
    // Clearing active, not just the state, lets a different chip on the controller claim it next.
    chip->controller->active = nullptr;
    chip->state = FLASH_READY;
    wake_up(&chip->controller->wq);
    spin_unlock(&chip->controller->lock);
}

// Returns 1 when the chip is write-protected. The status bit has the opposite sense: set means
// writable. Chips flagged NAND_OPT_NO_WP_STATUS count as writable without being asked. The chip
// must already be selected.
int nand_check_wp(mtd_device* mtd) {
    nand_device* chip = mtd_to_nand(mtd);
    if (chip->options & NAND_OPT_NO_WP_STATUS) return 0;
    chip->cmdfunc(mtd, NAND_CMD_STATUS, -1, -1);
    return (chip->read_byte(mtd) & NAND_STATUS_WP) ? 0 : 1;
}

int nand_erase_nand(mtd_device* mtd, erase_request* instr, int allowbbt) {
    nand_device* chip = mtd_to_nand(mtd);
    u64 block_mask = (1ull << chip->block_shift) - 1;
    // Both start and length must be whole blocks. With a block_shift of 17 the mask is 0x1ffff, so
    // a length of 0x30000 is refused. The loop relies on this: len drops by one block per pass and
    // has to land exactly on zero.
    if ((instr->address & block_mask) || (instr->length & block_mask)) return -EINVAL;

    nand_get_device(mtd, FLASH_ERASING);
    int page = static_cast<int>(instr->address >> chip->page_shift);
    int chipnr = static_cast<int>(instr->address >> chip->chip_shift);
    int pages_per_block = 1 << (chip->block_shift - chip->page_shift);
    chip->select_chip(mtd, chipnr);
    int ret = -EIO;
    if (nand_check_wp(mtd)) {
        instr->state = ERASE_FAILED;
        goto out;
    }
    {
        u64 len = instr->length;
        instr->state = ERASE_ERASING;
        while (len) {
            loff_t at = static_cast<loff_t>(page) << chip->page_shift;
            // The chip is already held, so the check must go through nand_block_checkbad and not
            // nand_block_isbad. A bad block ends the request; blocks before it stay erased.
            if (nand_block_checkbad(mtd, at, allowbbt)) {
                pr_warn("nand: %s: attempt to erase a bad block at page 0x%08x\n", "nand_erase_nand",
                        static_cast<unsigned>(page));
                instr->state = ERASE_FAILED;
                goto out;
            }
            // A cached page inside the block is gone with it.
            if (page <= chip->cached_page && chip->cached_page < page + pages_per_block) chip->cached_page = -1;
            // page counts across the whole device, while the chip wants a number within itself,
            // hence the mask. The cached page and fail_address use the unmasked value.
            int status = chip->erase(mtd, page & chip->page_mask);
            if ((status & NAND_STATUS_FAIL) && chip->extra_status)
                status = chip->extra_status(mtd, chip, FLASH_ERASING, status, page);
            if (status & NAND_STATUS_FAIL) {
                instr->state = ERASE_FAILED;
                instr->fail_address = static_cast<u64>(page) << chip->page_shift;
                goto out;
            }
            len -= 1ull << chip->block_shift;
            page += pages_per_block;
            // A masked page of zero means the next block lies on the following chip. The test of
            // len keeps a request that ends exactly at a chip boundary from selecting a chip
            // beyond it.
            if (len && !(page & chip->page_mask)) {
                chip->select_chip(mtd, -1);
                chip->select_chip(mtd, ++chipnr);
            }
        }
        instr->state = ERASE_DONE;
        ret = 0;
    }
out:
    chip->select_chip(mtd, -1);
    nand_release_device(mtd);
    // Called only on success and after the release, so the callback may start another operation on
    // this chip without deadlocking.
    if (!ret) mtd_erase_callback(instr);
    return ret;
}

}  // extern "C"

// For callers that already hold the chip: getchip is 0, so the marker read neither takes nor
// releases it. allowbbt matters only when a table exists.
int nand_block_checkbad(mtd_device* mtd, loff_t ofs, int allowbbt) {
    nand_device* chip = mtd_to_nand(mtd);
    if (!chip->bbt) return chip->block_bad(mtd, ofs, 0);
    return nand_isbad_bbt(mtd, ofs, allowbbt);
}

// The first command carries the row address, the second starts the erase. The wait gets its 400 ms
// limit only if the chip's state is FLASH_ERASING, which nand_erase_nand sets when it takes the
// chip.
int single_erase(mtd_device* mtd, int page) {
    nand_device* chip = mtd_to_nand(mtd);
    chip->cmdfunc(mtd, NAND_CMD_ERASE1, -1, page);
    chip->cmdfunc(mtd, NAND_CMD_ERASE2, -1, -1);
    return chip->waitfunc(mtd, chip);
}

void nand_command(mtd_device* mtd, unsigned command, int column, int page_addr) {
    nand_device* chip = mtd_to_nand(mtd);
    unsigned ctrl = NAND_CTRL_CHANGE | NAND_NCE | NAND_CLE;
    // Small-page chips choose the program area by a preceding read opcode. With a writesize of
    // 512, column 300 becomes READ1 at column 44, and column 520 becomes READOOB at column 8.
    if (command == NAND_CMD_SEQIN) {
        int readcmd;
        if (column >= static_cast<int>(mtd->writesize)) {
            column -= static_cast<int>(mtd->writesize);
            readcmd = NAND_CMD_READOOB;
        } else if (column < 256) {
            readcmd = NAND_CMD_READ0;
        } else {
            column -= 256;
            readcmd = NAND_CMD_READ1;
        }
        chip->cmd_ctrl(mtd, readcmd, ctrl);
        ctrl &= ~NAND_CTRL_CHANGE;
    }
    chip->cmd_ctrl(mtd, static_cast<int>(command), ctrl);
    ctrl = NAND_CTRL_CHANGE | NAND_NCE | NAND_ALE;
    if (column != -1) {
        if ((chip->options & NAND_OPT_BUS16) && !nand_opcode_8bits(command)) column >>= 1;
        chip->cmd_ctrl(mtd, column, ctrl);
        ctrl &= ~NAND_CTRL_CHANGE;
    }
    if (page_addr != -1) {
        chip->cmd_ctrl(mtd, page_addr & 0xff, ctrl);
        ctrl &= ~NAND_CTRL_CHANGE;
        chip->cmd_ctrl(mtd, (page_addr >> 8) & 0xff, ctrl);
        // Two row cycles address 65536 pages, which is 32 MiB at 512 bytes a page; larger chips
        // need a third.
        if (chip->chip_size > (32u << 20)) chip->cmd_ctrl(mtd, (page_addr >> 16) & 0xff, ctrl);
    }
    chip->cmd_ctrl(mtd, static_cast<int>(NAND_CMD_NONE), NAND_NCE | NAND_CTRL_CHANGE);
    // These return without waiting: ERASE1 and SEQIN expect more cycles, PAGEPROG and ERASE2 are
    // followed by waitfunc, and STATUS has to be readable while the chip is busy, since nand_wait
    // polls with it.
    switch (command) {
    case NAND_CMD_PAGEPROG:
    case NAND_CMD_ERASE1:
    case NAND_CMD_ERASE2:
    case NAND_CMD_SEQIN:
    case NAND_CMD_STATUS: return;
    case NAND_CMD_RESET: return reset_wait(mtd, chip);
    default: return ready_or_delay(mtd, chip);
    }
}

void nand_command_lp(mtd_device* mtd, unsigned command, int column, int page_addr) {
    nand_device* chip = mtd_to_nand(mtd);
    // Large-page chips have no separate spare-area read; the spare bytes follow the data in the
    // same page. Spare column 0 with a writesize of 2048 becomes READ0 at column 2048.
    if (command == NAND_CMD_READOOB) {
        column += static_cast<int>(mtd->writesize);
        command = NAND_CMD_READ0;
    }
    chip->cmd_ctrl(mtd, static_cast<int>(command), NAND_NCE | NAND_CLE | NAND_CTRL_CHANGE);
    if (column != -1 || page_addr != -1) {
        unsigned ctrl = NAND_CTRL_CHANGE | NAND_NCE | NAND_ALE;
        if (column != -1) {
            // A 16-bit chip counts columns in words, so byte column 2048 goes out as 1024. Opcodes
            // with 8-bit addresses keep theirs unchanged.
            if ((chip->options & NAND_OPT_BUS16) && !nand_opcode_8bits(command)) column >>= 1;
            chip->cmd_ctrl(mtd, column, ctrl);
            ctrl &= ~NAND_CTRL_CHANGE;
            chip->cmd_ctrl(mtd, column >> 8, ctrl);
        }
        if (page_addr != -1) {
            chip->cmd_ctrl(mtd, page_addr, ctrl);
            chip->cmd_ctrl(mtd, page_addr >> 8, NAND_NCE | NAND_ALE);
            // 65536 pages of 2048 bytes make 128 MiB; beyond that the row address needs a third
            // cycle.
            if (chip->chip_size > (128u << 20)) chip->cmd_ctrl(mtd, page_addr >> 16, NAND_NCE | NAND_ALE);
        }
    }
    chip->cmd_ctrl(mtd, static_cast<int>(NAND_CMD_NONE), NAND_NCE | NAND_CTRL_CHANGE);
    switch (command) {
    case NAND_CMD_CACHEDPROG:
    case NAND_CMD_PAGEPROG:
    case NAND_CMD_ERASE1:
    case NAND_CMD_ERASE2:
    case NAND_CMD_SEQIN:
    case NAND_CMD_RNDIN:
    case NAND_CMD_STATUS: return;
    case NAND_CMD_RESET: return reset_wait(mtd, chip);
    // Only moves the column within the page already in the chip's register, so after the second
    // opcode there is no array read to wait for.
    case NAND_CMD_RNDOUT:
        chip->cmd_ctrl(mtd, NAND_CMD_RNDOUTSTART, NAND_NCE | NAND_CLE | NAND_CTRL_CHANGE);
        chip->cmd_ctrl(mtd, static_cast<int>(NAND_CMD_NONE), NAND_NCE | NAND_CTRL_CHANGE);
        return;
    case NAND_CMD_READ0:
        chip->cmd_ctrl(mtd, NAND_CMD_READSTART, NAND_NCE | NAND_CLE | NAND_CTRL_CHANGE);
        chip->cmd_ctrl(mtd, static_cast<int>(NAND_CMD_NONE), NAND_NCE | NAND_CTRL_CHANGE);
        return ready_or_delay(mtd, chip);
    default: return ready_or_delay(mtd, chip);
    }
}

int nand_wait(mtd_device* mtd, nand_device* chip) {
    unsigned long ms = chip->state == FLASH_ERASING ? 400 : 20;
    led_trigger_event(nand_led_trigger, LED_FULL);
    __ndelay(100);
    // STATUS is sent before polling so that read_byte yields the status, both in the loop for
    // chips without a ready hook and in the final read below.
    chip->cmdfunc(mtd, NAND_CMD_STATUS, -1, -1);
    if (atomic_context()) {
        panic_wait(mtd, chip, ms);
    } else {
        unsigned long deadline = jiffies + msecs_to_jiffies(ms);
        while (time_before(jiffies, deadline)) {
            if (chip->ready ? chip->ready(mtd) : (chip->read_byte(mtd) & NAND_STATUS_READY)) break;
            cond_resched();
        }
    }
    led_trigger_event(nand_led_trigger, LED_OFF);
    int status = chip->read_byte(mtd);
    // After a timeout the status is still returned, with a warning. Callers here test only the
    // fail bit.
    WARN_ON(!(status & NAND_STATUS_READY));
    return status;
}

// The factory marker of a block: 1 bad, 0 good.
int nand_block_bad(mtd_device* mtd, loff_t ofs, int getchip) {
    nand_device* chip = mtd_to_nand(mtd);
    // Moves to the block's last page: with 128 KiB blocks and 2 KiB pages, 126 KiB further on,
    // page 63.
    if (chip->bad_block_options & BBT_SCAN_LAST_PAGE) ofs += mtd->erasesize - mtd->writesize;
    int page = static_cast<int>(ofs >> chip->page_shift) & chip->page_mask;
    if (getchip) {
        nand_get_device(mtd, FLASH_READING);
        chip->select_chip(mtd, static_cast<int>(ofs >> chip->chip_shift));
    }
    int res = 0;
    for (int i = 0; i < 2; i++) {
        u8 bad;
        if (chip->options & NAND_OPT_BUS16) {
            // The bus delivers words, so the read starts at the even offset and the marker's byte
            // is picked out. For offset 5 the word at 4 is read and its high byte used.
            chip->cmdfunc(mtd, NAND_CMD_READOOB, chip->bad_marker_offset & ~0x01, page + i);
            u16 w = chip->read_word(mtd);
            bad = static_cast<u8>((chip->bad_marker_offset & 1) ? w >> 8 : w);
        } else {
            chip->cmdfunc(mtd, NAND_CMD_READOOB, chip->bad_marker_offset, page + i);
            bad = chip->read_byte(mtd);
        }
        // With a minimum of 8, anything but 0xff is bad. A lower minimum tolerates flipped bits:
        // at 7, 0xfe with seven ones is good and 0xfc with six is bad.
        if (chip->bad_marker_min_bits == 8) res = bad != 0xff;
        else res = __builtin_popcount(bad) < chip->bad_marker_min_bits;
        if (res || !(chip->bad_block_options & BBT_SCAN_2ND_PAGE)) break;
    }
    if (getchip) {
        chip->select_chip(mtd, -1);
        nand_release_device(mtd);
    }
    return res;
}

// Writes the bad-block marker: zero bytes at the marker's place in the spare
// area of the first (and second, or last) page of the block.
int nand_default_block_markbad(mtd_device* mtd, loff_t ofs) {
    nand_device* chip = mtd_to_nand(mtd);
    u8 buf[2] = {0, 0};
    mtd_oob_request ops = {};
    ops.oob_buffer = buf;
    ops.oob_offset = static_cast<u32>(chip->bad_marker_offset);
    if (chip->options & NAND_OPT_BUS16) {
        ops.oob_offset &= ~1u;
        ops.oob_length = 2;
    } else {
        ops.oob_length = 1;
    }
    ops.mode = OOB_PLACE;
    if (chip->bad_block_options & BBT_SCAN_LAST_PAGE) ofs += mtd->erasesize - mtd->writesize;
    int res = 0;
    for (int i = 0; i < 2; i++) {
        int ret = nand_do_write_oob(mtd, ofs, &ops);
        // The first error is kept, yet the second page is still attempted, so one failed write
        // does not prevent the other marker.
        if (!res) res = ret;
        if (!(chip->bad_block_options & BBT_SCAN_2ND_PAGE)) break;
        ofs += mtd->writesize;
    }
    return res;
}

// Without a table the marker is read from the chip, which must be taken
// first (erase asks with the chip already held, through checkbad).
int nand_block_isbad(mtd_device* mtd, loff_t offs) {
    nand_device* chip = mtd_to_nand(mtd);
    if (!chip->bbt) return chip->block_bad(mtd, offs, 1);
    return nand_isbad_bbt(mtd, offs, 0);
}

// Reservation is known only from the table; without one no block counts as reserved.
int nand_block_isreserved(mtd_device* mtd, loff_t ofs) {
    nand_device* chip = mtd_to_nand(mtd);
    if (!chip->bbt) return 0;
    return nand_isreserved_bbt(mtd, ofs);
}

int nand_block_markbad(mtd_device* mtd, loff_t ofs) {
    nand_device* chip = mtd_to_nand(mtd);
    int ret = nand_block_isbad(mtd, ofs);
    // A block already bad is success and is not counted again; a negative error is passed on.
    if (ret) return ret > 0 ? 0 : ret;
    ret = 0;
    if (!(chip->bad_block_options & BBT_NO_OOB_BBM)) {
        erase_request einfo = {};
        einfo.device = mtd;
        einfo.address = static_cast<u64>(ofs);
        einfo.length = 1ull << chip->block_shift;
        // Erased first so that the marker goes into a fresh block. The result is ignored because a
        // failing block must be marked anyway. The erase takes and releases the chip itself, so it
        // must come before nand_get_device.
        ignore_result(nand_erase_nand(mtd, &einfo, 0));
        nand_get_device(mtd, FLASH_WRITING);
        ret = chip->block_markbad(mtd, ofs);
        nand_release_device(mtd);
    }
    if (chip->bbt) {
        int res = nand_markbad_bbt(mtd, ofs);
        // The table is updated even if writing the marker failed, but the marker's error takes
        // precedence, and the block is counted only when neither step failed.
        if (!ret) ret = res;
    }
    if (!ret) mtd->ecc_stats.bad_blocks++;
    return ret;
}

int nand_erase(mtd_device* mtd, erase_request* instr) { return nand_erase_nand(mtd, instr, 0); }

// Taking the chip waits for the operation in progress to finish; nothing else needs to be done.
void nand_sync(mtd_device* mtd) {
    nand_get_device(mtd, FLASH_SYNCING);
    nand_release_device(mtd);
}

// Returns with the chip still held, which keeps later operations asleep until nand_resume releases
// it.
int nand_suspend(mtd_device* mtd) { return nand_get_device(mtd, FLASH_PM_SUSPENDED); }

void nand_resume(mtd_device* mtd) {
    nand_device* chip = mtd_to_nand(mtd);
    if (chip->state == FLASH_PM_SUSPENDED) nand_release_device(mtd);
    else pr_err("nand: %s called for a chip which is not in suspended state\n", "nand_resume");
}

// Reboot: the chip is held for good, so that no operation starts while the
// box resets.
void nand_shutdown(mtd_device* mtd) { nand_get_device(mtd, FLASH_SHUTDOWN); }

int panic_nand_write(mtd_device* mtd, loff_t to, size_t len, size_t* retlen, const u8* buf) {
    nand_device* chip = mtd_to_nand(mtd);
    // Gives an operation interrupted by the panic up to 400 polls to finish before its chip is
    // taken over.
    panic_wait(mtd, chip, 400);
    chip->controller->active = chip;  // no lock: the panic owns the controller
    chip->state = FLASH_WRITING;
    mtd_oob_request ops = {};
    ops.length = static_cast<u32>(len);
    ops.data_buffer = const_cast<u8*>(buf);
    ops.mode = OOB_PLACE;
    int ret = nand_do_write_ops(mtd, to, &ops);
    *retlen = ops.returned_length;
    return ret;
}

// The chip must already be held and selected. Without ONFI or the optional-command bit it returns
// -EINVAL before touching the bus. param must hold four bytes.
int nand_onfi_set_features(mtd_device* mtd, nand_device* chip, int addr, u8* param) {
    if (!chip->onfi_version || !(nand_onfi_opt_cmd(chip) & 0x4)) return -EINVAL;
    chip->cmdfunc(mtd, NAND_CMD_SET_FEATURES, addr, -1);
    chip->write_buf(mtd, param, 4);
    int status = chip->waitfunc(mtd, chip);
    return (status & NAND_STATUS_FAIL) ? -EIO : 0;
}

int nand_onfi_get_features(mtd_device* mtd, nand_device* chip, int addr, u8* param) {
    if (!chip->onfi_version || !(nand_onfi_opt_cmd(chip) & 0x4)) return -EINVAL;
    param[0] = param[1] = param[2] = param[3] = 0;
    chip->cmdfunc(mtd, NAND_CMD_GET_FEATURES, addr, -1);
    chip->read_buf(mtd, param, 4);
    // No status is read here, so 0 means the four bytes were transferred, not that the chip
    // accepted the address.
    return 0;
}

int nand_setup_read_retry_micron(mtd_device* mtd, int retry_mode) {
    nand_device* chip = mtd_to_nand(mtd);
    u8 feature[4] = {static_cast<u8>(retry_mode), 0, 0, 0};
    return chip->onfi_set_features(mtd, chip, 0x89, feature);
}

namespace {

// The unlock sequence: first and last page of the range, then the status.
int do_unlock(mtd_device* mtd, loff_t ofs, u64 len, int invert) {
    nand_device* chip = mtd_to_nand(mtd);
    int page = static_cast<int>(ofs >> chip->page_shift);
    chip->cmdfunc(mtd, NAND_CMD_UNLOCK1, -1, page & chip->page_mask);
    page = static_cast<int>((static_cast<u64>(ofs) + len) >> chip->page_shift);
    chip->cmdfunc(mtd, NAND_CMD_UNLOCK2, -1, (page | invert) & chip->page_mask);
    int status = chip->waitfunc(mtd, chip);
    return (status & NAND_STATUS_FAIL) ? -EIO : 0;
}

// Locking sends LOCK and then the unlock sequence with the invert bit set in the end page. Only
// the chip containing ofs is selected, so a range must not run into the next one.
int lock_common(mtd_device* mtd, loff_t ofs, u64 len, bool lock) {
    nand_device* chip = mtd_to_nand(mtd);
    nand_get_device(mtd, lock ? FLASH_LOCKING : FLASH_UNLOCKING);
    chip->select_chip(mtd, static_cast<int>(ofs >> chip->chip_shift));
    // An earlier program or erase refused by a locked block can leave the write-protect status
    // misleading; the reset restores it before nand_check_wp reads it.
    chip->cmdfunc(mtd, NAND_CMD_RESET, -1, -1);
    int ret = -EIO;
    if (!nand_check_wp(mtd)) {
        ret = 0;
        if (lock) {
            chip->cmdfunc(mtd, NAND_CMD_LOCK, -1, static_cast<int>(ofs >> chip->page_shift) & chip->page_mask);
            if (chip->waitfunc(mtd, chip) & NAND_STATUS_FAIL) ret = -EIO;
        }
        if (!ret) ret = do_unlock(mtd, ofs, len, lock ? 1 : 0);
    }
    chip->select_chip(mtd, -1);
    nand_release_device(mtd);
    return ret;
}

}  // namespace

extern "C" int nand_lock(mtd_device* mtd, loff_t ofs, u64 len) { return lock_common(mtd, ofs, len, true); }

extern "C" int nand_unlock(mtd_device* mtd, loff_t ofs, u64 len) {
    // An end equal to the device size would be masked to page 0: with 65536 pages, 65536 & 0xffff
    // is 0. One block less, at 64 pages a block, gives 65472, the first page of the last block.
    if (static_cast<u64>(ofs) + len == mtd->size) len -= mtd->erasesize;
    return lock_common(mtd, ofs, len, false);
}
