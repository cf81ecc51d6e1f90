// The AMD/Fujitsu standard command set: set-up from the vendor extended
// table with the known chip-data repairs, chip arbitration with erase
// suspend on behalf of reads (and programs where the chip allows it), and
// reads, word and write-buffer programs and sector or whole-chip erases,
// all judged by the toggle rule of the status reads.
#include <ulvek/export.h>
#include <ulvek/init.h>
#include <ulvek/jiffies.h>
#include <ulvek/kernel.h>
#include <ulvek/printk.h>
#include <ulvek/reboot.h>
#include <ulvek/slab.h>

#include "cmdset_0002.h"

namespace {

amd_extended_table* amd_table(cfi_probe_info* cfi) { return static_cast<amd_extended_table*>(cfi->vendor_table); }

// ---- fix-ups

void fixup_amd_bootblock(mtd_device* mtd) {
    flash_map* map = mtd_map(mtd);
    cfi_probe_info* cfi = map_cfi(map);
    amd_extended_table* ext = amd_table(cfi);
    if (((ext->major << 8) | ext->minor) >= 0x3131) return;
    if (cfi->manufacturer_id == 0x00C2 && (cfi->device_id == 0x00BA || cfi->device_id == 0x22BA)) {
        ext->top_bottom = 2;
    } else if (cfi->device_id & 0x80) {
        pr_warn("%s: JEDEC Device ID is 0x%02X. Assuming broken CFI table.\n", map->name, cfi->device_id);
        ext->top_bottom = 3;
    } else {
        ext->top_bottom = 2;
    }
}

void fixup_convert_atmel_pri(mtd_device* mtd) {
    cfi_probe_info* cfi = map_cfi(mtd_map(mtd));
    auto* ext = static_cast<u8*>(cfi->vendor_table);
    atmel_extended_table atmel;
    memcpy(&atmel, ext, sizeof(atmel));
    memset(ext + 5, 0, 11);
    auto* amd = amd_table(cfi);
    if (atmel.features & 0x02) amd->erase_suspend = 2;
    bool bottom = atmel.bottom_boot != 0;
    if (cfi->device_id == 0x00D6) amd->top_bottom = bottom ? 3 : 2;
    else amd->top_bottom = bottom ? 2 : 3;
    cfi->query[CFI_Q_BUF_TYP] = 0;
    cfi->query[CFI_Q_BUF_MAX] = 0;
}

void fixup_use_secsi(mtd_device* mtd) {
    mtd->read_user_prot_reg = cfi_amdstd_secsi_read;
    mtd->read_fact_prot_reg = cfi_amdstd_secsi_read;
}

void fixup_s29gl064n_sectors(mtd_device* mtd) {
    flash_map* map = mtd_map(mtd);
    u8* q = map_cfi(map)->query;
    u32 r = cfi_q_region(q, 0);
    if ((r & 0xffff) == 0x003f) {
        cfi_q_set_region(q, 0, r | 0x40);
        pr_warn("%s: Bad S29GL064N CFI data; adjust from 64 to 128 sectors\n", map->name);
    }
}

void fixup_s29gl032n_sectors(mtd_device* mtd) {
    flash_map* map = mtd_map(mtd);
    u8* q = map_cfi(map)->query;
    u32 r = cfi_q_region(q, 1);
    if ((r & 0xffff) == 0x007e) {
        cfi_q_set_region(q, 1, r & ~0x40u);
        pr_warn("%s: Bad S29GL032N CFI data; adjust from 127 to 63 sectors\n", map->name);
    }
}

void fixup_s29ns512p_sectors(mtd_device* mtd) {
    flash_map* map = mtd_map(mtd);
    cfi_q_set_region(map_cfi(map)->query, 0, 0x020001ff);
    pr_warn("%s: Bad S29NS512P CFI data; adjust to 512 sectors\n", map->name);
}

void fixup_sst39vf(mtd_device* mtd) {
    cfi_probe_info* cfi = map_cfi(mtd_map(mtd));
    cfi->query[CFI_Q_NUM_REGIONS] = 1;
    cfi->unlock_addr1 = 0x5555;
    cfi->unlock_addr2 = 0x2AAA;
}

void fixup_sst39vf_rev_b(mtd_device* mtd) {
    flash_map* map = mtd_map(mtd);
    cfi_probe_info* cfi = map_cfi(map);
    cfi->query[CFI_Q_NUM_REGIONS] = 1;
    cfi->unlock_addr1 = 0x555;
    cfi->unlock_addr2 = 0x2AA;
    cfi->sector_erase_command = build_command_word(0x50, map, cfi);
}

void fixup_sst38vf640x_sectorsize(mtd_device* mtd) {
    flash_map* map = mtd_map(mtd);
    fixup_sst39vf_rev_b(mtd);
    cfi_q_set_region(map_cfi(map)->query, 0, 0x002003ff);
    pr_warn("%s: Bad 38VF640x CFI data; adjusting sector size from 64 to 8KiB\n", map->name);
}

int cfi_amdstd_write_buffers(mtd_device* mtd, loff_t to, size_t len, size_t* retlen, const u8* buf);
int cfi_amdstd_erase_chip(mtd_device* mtd, erase_request* instr);

void fixup_use_write_buffers(mtd_device* mtd) {
    if (map_cfi(mtd_map(mtd))->query[CFI_Q_BUF_TYP]) mtd->write = cfi_amdstd_write_buffers;
}

void fixup_use_fwh_lock(mtd_device* mtd) {
    pr_notice("using fwh lock/unlock method\n");
    mtd->lock = fwh_lock_varsize;
    mtd->unlock = fwh_unlock_varsize;
}

void fixup_use_erase_chip(mtd_device* mtd) {
    u8* q = map_cfi(mtd_map(mtd))->query;
    if (q[CFI_Q_NUM_REGIONS] == 1 && (cfi_q_region(q, 0) & 0xffff) == 0) mtd->erase = cfi_amdstd_erase_chip;
}

void fixup_use_atmel_lock(mtd_device* mtd) {
    mtd->lock = cfi_atmel_lock;
    mtd->unlock = cfi_atmel_unlock;
    mtd->flags |= FLAG_POWERUP_LOCK;
}

constexpr cfi_fixup_entry cfi_fixup_table[] = {
    {0x001F, CFI_ID_ANY, fixup_convert_atmel_pri},
    {0x0001, CFI_ID_ANY, fixup_amd_bootblock},
    {0x0037, CFI_ID_ANY, fixup_amd_bootblock},
    {0x00C2, CFI_ID_ANY, fixup_amd_bootblock},
    {0x0001, 0x0050, fixup_use_secsi},
    {0x0001, 0x0053, fixup_use_secsi},
    {0x0001, 0x0055, fixup_use_secsi},
    {0x0001, 0x0056, fixup_use_secsi},
    {0x0001, 0x005C, fixup_use_secsi},
    {0x0001, 0x005F, fixup_use_secsi},
    {0x0001, 0x0C01, fixup_s29gl064n_sectors},
    {0x0001, 0x1301, fixup_s29gl064n_sectors},
    {0x0001, 0x1A00, fixup_s29gl032n_sectors},
    {0x0001, 0x1A01, fixup_s29gl032n_sectors},
    {0x0001, 0x3F00, fixup_s29ns512p_sectors},
    {0x00BF, 0x536A, fixup_sst38vf640x_sectorsize},
    {0x00BF, 0x536B, fixup_sst38vf640x_sectorsize},
    {0x00BF, 0x536C, fixup_sst38vf640x_sectorsize},
    {0x00BF, 0x536D, fixup_sst38vf640x_sectorsize},
    {CFI_ID_ANY, CFI_ID_ANY, fixup_use_write_buffers},
    {0, 0, nullptr},
};
constexpr cfi_fixup_entry cfi_nopri_fixup_table[] = {
    {0x00BF, 0x234A, fixup_sst39vf},       {0x00BF, 0x234B, fixup_sst39vf},
    {0x00BF, 0x235A, fixup_sst39vf},       {0x00BF, 0x235B, fixup_sst39vf},
    {0x00BF, 0x235C, fixup_sst39vf_rev_b}, {0x00BF, 0x235D, fixup_sst39vf_rev_b},
    {0x00BF, 0x236C, fixup_sst39vf_rev_b}, {0x00BF, 0x236D, fixup_sst39vf_rev_b},
    {0, 0, nullptr},
};
constexpr cfi_fixup_entry jedec_fixup_table[] = {
    {0x00BF, 0x0060, fixup_use_fwh_lock},
    {0x00BF, 0x0050, fixup_use_fwh_lock},
    {0x00BF, 0x005A, fixup_use_fwh_lock},
    {0, 0, nullptr},
};
constexpr cfi_fixup_entry fixup_table[] = {
    {CFI_ID_ANY, CFI_ID_ANY, fixup_use_erase_chip},
    {0x001F, 0x00D6, fixup_use_atmel_lock},
    {0, 0, nullptr},
};

int cfi_amdstd_read(mtd_device* mtd, loff_t from, size_t len, size_t* retlen, u8* buf);
int cfi_amdstd_erase_varsize(mtd_device* mtd, erase_request* instr);

constinit mtd_chip_driver cfi_amdstd_chipdrv = {nullptr, cfi_amdstd_destroy, nullptr, "cfi_cmdset_0002", {}};

}  // namespace

bool amd_erase_resume_quirk(const cfi_probe_info* cfi) {
    return cfi->manufacturer_id == 0x0089 && ((cfi->device_width == 1 && (cfi->device_id & 0xff) == 0x7E) ||
                                              (cfi->device_width == 2 && cfi->device_id == 0x227E));
}

void amd_unlock_cycles(flash_map* map, cfi_probe_info* cfi, unsigned long base) {
    send_command(0xAA, static_cast<u32>(cfi->unlock_addr1), base, map, cfi);
    send_command(0x55, static_cast<u32>(cfi->unlock_addr2), base, map, cfi);
}

extern "C" mtd_device* cfi_cmdset_0002(flash_map* map, int primary) {
    cfi_probe_info* cfi = map_cfi(map);
    auto* mtd = static_cast<mtd_device*>(kzalloc(sizeof(mtd_device), GFP_KERNEL));
    if (!mtd) return nullptr;
    mtd->driver_data = map;
    mtd->type = MTD_TYPE_NOR;
    mtd->flags = FLAG_WRITEABLE | FLAG_BIT_WRITEABLE;
    mtd->name = map->name;
    mtd->writesize = 1;
    mtd->write_buffer_size = static_cast<u32>(cfi->interleave) << cfi_q_u16(cfi->query, CFI_Q_BUF_SIZE);
    mtd->erase = cfi_amdstd_erase_varsize;
    mtd->write = cfi_amdstd_write_words;
    mtd->read = cfi_amdstd_read;
    amd_setup_protection(mtd);
    mtd->reboot_hook.notifier_call = cfi_amdstd_reboot;

    if (cfi->probe_mode == 1) {
        u16 adr = cfi_q_u16(cfi->query, primary ? CFI_Q_PRI_ADR : CFI_Q_ALT_ADR);
        auto* ext = static_cast<amd_extended_table*>(cfi_read_pri(map, adr, sizeof(amd_extended_table), "Amd/Fujitsu"));
        if (ext) {
            if (cfi->manufacturer_id == 0x00EC &&
                ((ext->major == '0' && ext->minor == '0') || (ext->major == '3' && ext->minor == '3'))) {
                pr_notice("  Fixing Samsung's Amd/Fujitsu Extended Query version to 1.%c\n", ext->minor);
                ext->major = '1';
            }
            if (cfi->manufacturer_id == 0x00BF && (cfi->device_id >> 4) == 0x536) {
                ext->major = '1';
                ext->minor = '0';
            }
            if (ext->major != '1' || ext->minor < '0' || ext->minor > '5') {
                pr_err("  Unknown Amd/Fujitsu Extended Query version %c.%c (%#02x/%#02x).\n", ext->major, ext->minor,
                       ext->major, ext->minor);
                kfree(ext);
                kfree(mtd);
                return nullptr;
            }
            pr_info("  Amd/Fujitsu Extended Query version %c.%c.\n", ext->major, ext->minor);
            cfi->vendor_table = ext;
            cfi_fixup(mtd, cfi_fixup_table);
            int boot = ext->top_bottom;
            if (boot < 2 || boot > 5) {
                pr_warn("%s: CFI contains unrecognised boot bank location (%d). Assuming bottom.\n", map->name, boot);
                boot = 2;
            }
            int n = cfi->query[CFI_Q_NUM_REGIONS];
            if (boot == 3 && n > 1) {
                pr_warn("%s: Swapping erase regions for top-boot CFI table.\n", map->name);
                for (int i = 0; i < n / 2; i++) {
                    u32 a = cfi_q_region(cfi->query, i), b = cfi_q_region(cfi->query, n - 1 - i);
                    cfi_q_set_region(cfi->query, i, b);
                    cfi_q_set_region(cfi->query, n - 1 - i, a);
                }
            }
            cfi->unlock_addr1 = 0x555;
            cfi->unlock_addr2 = 0x2AA;
        }
        cfi_fixup(mtd, cfi_nopri_fixup_table);
        if (!cfi->unlock_addr1 || !cfi->unlock_addr2) {
            kfree(cfi->vendor_table);
            cfi->vendor_table = nullptr;
            kfree(mtd);
            return nullptr;
        }
    } else {
        cfi_fixup(mtd, jedec_fixup_table);
    }
    cfi_fixup(mtd, fixup_table);

    const u8* q = cfi->query;
    for (int i = 0; i < cfi->chip_count; i++) {
        flash_chip* c = &cfi->chips[i];
        c->word_write_time = 1 << q[CFI_Q_WORD_TYP];
        c->buffer_write_time = 1 << q[CFI_Q_BUF_TYP];
        c->erase_time = 1 << q[CFI_Q_ERASE_TYP];
        int bmax = 2000;
        if (q[CFI_Q_BUF_TYP] && q[CFI_Q_BUF_MAX]) bmax = max(2000, 1 << (q[CFI_Q_BUF_TYP] + q[CFI_Q_BUF_MAX]));
        c->buffer_write_time_max = bmax;
        c->point_count = 0;
        init_waitqueue_head(&c->wq);
    }
    map->chip_driver = &cfi_amdstd_chipdrv;

    pr_notice("number of %s chips: %d\n", cfi->probe_mode ? "CFI" : "JEDEC", cfi->chip_count);
    if (cfi_build_erase_regions(mtd, cfi, false)) {
        cfi_free_erase_regions(mtd);
        kfree(mtd);
        kfree(cfi->vendor_table);
        cfi->vendor_table = nullptr;
        return nullptr;
    }
    register_reboot_notifier(&mtd->reboot_hook);
    return mtd;
}
EXPORT_SYMBOL(cfi_cmdset_0002);
// The command-set ids 0x0006 and 0x0701 name the same set.
extern "C" mtd_device* cfi_cmdset_0006(flash_map* map, int primary) __attribute__((alias("cfi_cmdset_0002")));
extern "C" mtd_device* cfi_cmdset_0701(flash_map* map, int primary) __attribute__((alias("cfi_cmdset_0002")));
EXPORT_SYMBOL(cfi_cmdset_0006);
EXPORT_SYMBOL(cfi_cmdset_0701);

// ---- arbitration

bool amd_chip_ready(flash_map* map, unsigned long addr) {
    bus_word d = bus_read(map, addr), t = bus_read(map, addr);
    return bus_word_equal(map, d, t);
}

bool chip_good(flash_map* map, unsigned long addr, bus_word expected) {
    bus_word d = bus_read(map, addr), t = bus_read(map, addr);
    return bus_word_equal(map, d, t) && bus_word_equal(map, d, expected);
}

int amd_get_chip(flash_map* map, flash_chip* chip, unsigned long adr, int mode) {
    cfi_probe_info* cfi = map_cfi(map);
    amd_extended_table* ext = amd_table(cfi);
    unsigned long timeo = jiffies + HZ;
    for (;;) {
        switch (chip->state) {
        case FLASH_STATUS:
            for (;;) {
                if (amd_chip_ready(map, adr)) return 0;
                if (time_after(jiffies, timeo)) {
                    pr_err("Waiting for chip to be ready timed out.\n");
                    return -EIO;
                }
                pause_unlocked(chip, 1);
                if (chip->state != FLASH_STATUS) break;
            }
            continue;
        case FLASH_READY:
        case FLASH_CFI_QUERY:
        case FLASH_JEDEC_QUERY: return 0;
        case FLASH_ERASING:
            if (!ext || !(ext->erase_suspend & 3) ||
                !(mode == FLASH_READY || (mode == FLASH_WRITING && (ext->erase_suspend & 2))))
                break;
            bus_write(map, build_command_word(0xB0, map, cfi), chip->erase_block_addr);
            chip->old_state = FLASH_ERASING;
            chip->state = FLASH_ERASE_SUSPENDING;
            chip->erase_suspended = 1;
            for (;;) {
                if (amd_chip_ready(map, adr)) break;
                if (time_after(jiffies, timeo)) {
                    amd_put_chip(map, chip, adr);
                    pr_err("MTD %s(): chip not ready after erase suspend\n", "get_chip");
                    return -EIO;
                }
                pause_unlocked(chip, 1);
            }
            chip->state = FLASH_READY;
            return 0;
        case FLASH_XIP_WHILE_ERASING:
            if (mode != FLASH_READY && (!ext || !(ext->erase_suspend & 2))) break;
            chip->old_state = chip->state;
            chip->state = FLASH_READY;
            return 0;
        case FLASH_SHUTDOWN: return -EIO;
        case FLASH_POINT:
            if (mode == FLASH_READY && chip->old_state == FLASH_READY) return 0;
            break;
        default: break;
        }
        chip_sleep(chip);
        timeo = jiffies + HZ;
    }
}

void amd_put_chip(flash_map* map, flash_chip* chip, unsigned long) {
    cfi_probe_info* cfi = map_cfi(map);
    switch (chip->old_state) {
    case FLASH_ERASING: {
        bool quirk = amd_erase_resume_quirk(cfi);
        if (quirk) bus_write(map, build_command_word(0xF0, map, cfi), chip->erase_block_addr);
        bus_write(map, cfi->sector_erase_command, chip->erase_block_addr);
        if (quirk) flash_udelay(500);
        chip->old_state = FLASH_READY;
        chip->state = FLASH_ERASING;
        break;
    }
    case FLASH_XIP_WHILE_ERASING:
        chip->state = chip->old_state;
        chip->old_state = FLASH_READY;
        break;
    case FLASH_READY:
    case FLASH_STATUS: break;
    default: pr_err("MTD: put_chip() called with oldstate %d!!\n", chip->old_state);
    }
    wake_up_all(&chip->wq);
}

// ---- reads

namespace {

int cfi_amdstd_read(mtd_device* mtd, loff_t from, size_t len, size_t* retlen, u8* buf) {
    flash_map* map = mtd_map(mtd);
    cfi_probe_info* cfi = map_cfi(map);
    int chipnum = static_cast<int>(from >> cfi->chip_shift);
    unsigned long ofs = static_cast<unsigned long>(from - (static_cast<loff_t>(chipnum) << cfi->chip_shift));
    while (len && chipnum < cfi->chip_count) {
        size_t thislen = len;
        if ((len + ofs - 1) >> cfi->chip_shift) thislen = (1ul << cfi->chip_shift) - ofs;
        flash_chip* chip = &cfi->chips[chipnum];
        unsigned long adr = chip->start + ofs;
        unsigned long cmd_addr = adr & ~static_cast<unsigned long>(map->bankwidth - 1);
        mutex_lock(&chip->mutex);
        int ret = amd_get_chip(map, chip, cmd_addr, FLASH_READY);
        if (ret) {
            mutex_unlock(&chip->mutex);
            return ret;
        }
        if (chip->state != FLASH_POINT && chip->state != FLASH_READY) {
            bus_write(map, build_command_word(0xF0, map, cfi), cmd_addr);
            chip->state = FLASH_READY;
        }
        memcpy(buf, static_cast<const u8*>(map->cached ? map->cached : map->virt) + adr, thislen);
        amd_put_chip(map, chip, cmd_addr);
        mutex_unlock(&chip->mutex);
        *retlen += thislen;
        len -= thislen;
        buf += thislen;
        ofs = 0;
        chipnum++;
    }
    return 0;
}

}  // namespace

// ---- programs

int amd_do_write_oneword(flash_map* map, flash_chip* chip, unsigned long adr, bus_word datum, int mode) {
    cfi_probe_info* cfi = map_cfi(map);
    int ret = 0, retry_cnt = 0;
    bool vpp = false;
    adr += chip->start;
    mutex_lock(&chip->mutex);
    ret = amd_get_chip(map, chip, adr, mode);
    if (ret) {
        mutex_unlock(&chip->mutex);
        return ret;
    }
    if (mode == FLASH_OTP_WRITE) {
        amd_unlock_cycles(map, cfi, chip->start);
        send_command(0x88, static_cast<u32>(cfi->unlock_addr1), chip->start, map, cfi);
        map_inval_cache(map, adr, map->bankwidth);
    }
    if (bus_word_equal(map, bus_read(map, adr), datum)) goto op_done;

    map_set_vpp(map, 1);
    vpp = true;
    for (;;) {
        amd_unlock_cycles(map, cfi, chip->start);
        send_command(0xA0, static_cast<u32>(cfi->unlock_addr1), chip->start, map, cfi);
        bus_write(map, datum, adr);
        chip->state = mode;
        map_inval_cache(map, adr, map->bankwidth);
        pause_unlocked(chip, static_cast<unsigned>(chip->word_write_time));
        unsigned long timeo = jiffies + 2;
        for (;;) {
            if (chip->state != mode) {
                chip_sleep(chip);
                timeo = jiffies + HZ / 2;
                continue;
            }
            if (time_after(jiffies, timeo) && !amd_chip_ready(map, adr)) {
                pr_warn("MTD %s(): software timeout\n", "do_write_oneword");
                break;
            }
            if (amd_chip_ready(map, adr)) break;
            pause_unlocked(chip, 1);
        }
        if (chip_good(map, adr, datum)) break;
        bus_write(map, build_command_word(0xF0, map, cfi), chip->start);
        if (++retry_cnt >= 4) {
            ret = -EIO;
            break;
        }
    }
op_done:
    if (mode == FLASH_OTP_WRITE) {
        amd_unlock_cycles(map, cfi, chip->start);
        send_command(0x90, static_cast<u32>(cfi->unlock_addr1), chip->start, map, cfi);
        send_command(0x00, static_cast<u32>(cfi->unlock_addr1), chip->start, map, cfi);
        map_inval_cache(map, adr, map->bankwidth);
    }
    chip->state = FLASH_READY;
    if (vpp) map_set_vpp(map, 0);
    amd_put_chip(map, chip, adr);
    mutex_unlock(&chip->mutex);
    return ret;
}

namespace {

// Reads the current bus word of a chip for a partial program, once the chip
// is idle.
bus_word read_word_for_merge(flash_map* map, flash_chip* chip, unsigned long bus_ofs) {
    mutex_lock(&chip->mutex);
    while (chip->state != FLASH_READY) chip_sleep(chip);
    bus_word w = bus_read(map, chip->start + bus_ofs);
    mutex_unlock(&chip->mutex);
    return w;
}

}  // namespace

int cfi_amdstd_write_words(mtd_device* mtd, loff_t to, size_t len, size_t* retlen, const u8* buf) {
    flash_map* map = mtd_map(mtd);
    cfi_probe_info* cfi = map_cfi(map);
    unsigned long bw = static_cast<unsigned long>(map->bankwidth);
    int chipnum = static_cast<int>(to >> cfi->chip_shift);
    unsigned long ofs = static_cast<unsigned long>(to - (static_cast<loff_t>(chipnum) << cfi->chip_shift));
    auto next_chip = [&] {
        if (ofs >> cfi->chip_shift) {
            chipnum++;
            ofs = 0;
            return chipnum < cfi->chip_count;
        }
        return true;
    };
    if (ofs & (bw - 1)) {
        unsigned long bus_ofs = ofs & ~(bw - 1);
        int i = static_cast<int>(ofs - bus_ofs);
        bus_word w = read_word_for_merge(map, &cfi->chips[chipnum], bus_ofs);
        int n = static_cast<int>(min<size_t>(len, bw - static_cast<unsigned long>(i)));
        w = bus_word_merge(map, w, buf, i, n);
        if (amd_do_write_oneword(map, &cfi->chips[chipnum], bus_ofs, w, FLASH_WRITING)) return -EIO;
        ofs += static_cast<unsigned long>(n);
        buf += n;
        *retlen += static_cast<size_t>(n);
        len -= static_cast<size_t>(n);
        if (!next_chip()) return 0;
    }
    while (len >= bw) {
        if (amd_do_write_oneword(map, &cfi->chips[chipnum], ofs, bus_word_load(map, buf), FLASH_WRITING)) return -EIO;
        ofs += bw;
        buf += bw;
        *retlen += bw;
        len -= bw;
        if (!next_chip()) return 0;
    }
    if (len) {
        bus_word w = read_word_for_merge(map, &cfi->chips[chipnum], ofs);
        w = bus_word_merge(map, w, buf, 0, static_cast<int>(len));
        if (amd_do_write_oneword(map, &cfi->chips[chipnum], ofs, w, FLASH_WRITING)) return -EIO;
        *retlen += len;
    }
    return 0;
}

namespace {

int do_write_buffer(flash_map* map, flash_chip* chip, unsigned long adr, const u8* buf, int len) {
    cfi_probe_info* cfi = map_cfi(map);
    unsigned long bw = static_cast<unsigned long>(map->bankwidth);
    unsigned long span = usecs_to_jiffies(static_cast<unsigned>(chip->buffer_write_time_max));
    if (!span) span = 1;
    adr += chip->start;
    unsigned long cmd_adr = adr;
    mutex_lock(&chip->mutex);
    int ret = amd_get_chip(map, chip, adr, FLASH_WRITING);
    if (ret) {
        mutex_unlock(&chip->mutex);
        return ret;
    }
    map_set_vpp(map, 1);
    amd_unlock_cycles(map, cfi, chip->start);
    bus_write(map, build_command_word(0x25, map, cfi), cmd_adr);
    chip->state = FLASH_WRITING_TO_BUFFER;
    int words = len / static_cast<int>(bw);
    bus_write(map, build_value_word(static_cast<u32>(words - 1), map, cfi), cmd_adr);
    for (int k = 0; k < words; k++) bus_write(map, bus_word_load(map, buf + k * bw), adr + k * bw);
    bus_write(map, build_command_word(0x29, map, cfi), cmd_adr);
    chip->state = FLASH_WRITING;

    unsigned long status_adr = adr + static_cast<unsigned long>(words - 1) * bw;
    map_inval_cache(map, status_adr, map->bankwidth);
    pause_unlocked(chip, static_cast<unsigned>(chip->word_write_time));
    unsigned long timeo = jiffies + span;
    for (;;) {
        if (chip->state != FLASH_WRITING) {
            chip_sleep(chip);
            timeo = jiffies + HZ / 2;
            continue;
        }
        if (time_after(jiffies, timeo) && !amd_chip_ready(map, status_adr)) {
            amd_unlock_cycles(map, cfi, chip->start);
            send_command(0xF0, static_cast<u32>(cfi->unlock_addr1), chip->start, map, cfi);
            pr_warn("MTD %s(): software timeout, address:0x%.8lx.\n", "do_write_buffer", status_adr);
            ret = -EIO;
            break;
        }
        if (amd_chip_ready(map, status_adr)) break;
        pause_unlocked(chip, 1);
    }
    chip->state = FLASH_READY;
    map_set_vpp(map, 0);
    amd_put_chip(map, chip, adr);
    mutex_unlock(&chip->mutex);
    return ret;
}

int cfi_amdstd_write_buffers(mtd_device* mtd, loff_t to, size_t len, size_t* retlen, const u8* buf) {
    flash_map* map = mtd_map(mtd);
    cfi_probe_info* cfi = map_cfi(map);
    unsigned long bw = static_cast<unsigned long>(map->bankwidth);
    unsigned long wbufsize = static_cast<unsigned long>(cfi->interleave) << cfi_q_u16(cfi->query, CFI_Q_BUF_SIZE);
    int chipnum = static_cast<int>(to >> cfi->chip_shift);
    unsigned long ofs = static_cast<unsigned long>(to - (static_cast<loff_t>(chipnum) << cfi->chip_shift));
    if (ofs & (bw - 1)) {
        size_t local_len = min<size_t>(len, bw - (ofs & (bw - 1)));
        int ret = cfi_amdstd_write_words(mtd, to, local_len, retlen, buf);
        if (ret) return ret;
        ofs += local_len;
        buf += local_len;
        len -= local_len;
        if (ofs >> cfi->chip_shift) {
            chipnum++;
            ofs = 0;
            if (chipnum >= cfi->chip_count) return 0;
        }
    }
    while (len >= 2 * bw) {
        unsigned long size = wbufsize - (ofs & (wbufsize - 1));
        if (size > len) size = len;
        size &= ~(bw - 1);
        int ret = do_write_buffer(map, &cfi->chips[chipnum], ofs, buf, static_cast<int>(size));
        if (ret) return ret;
        ofs += size;
        buf += size;
        *retlen += size;
        len -= size;
        if (ofs >> cfi->chip_shift) {
            chipnum++;
            ofs = 0;
            if (chipnum >= cfi->chip_count) return 0;
        }
    }
    if (len) {
        size_t retlen_dregs = 0;
        int ret = cfi_amdstd_write_words(mtd, (static_cast<loff_t>(chipnum) << cfi->chip_shift) + ofs, len,
                                         &retlen_dregs, buf);
        *retlen += retlen_dregs;
        return ret;
    }
    return 0;
}

// ---- erases

int erase_and_wait(flash_map* map, flash_chip* chip, unsigned long adr, unsigned long len, bool whole_chip,
                   const char* who) {
    cfi_probe_info* cfi = map_cfi(map);
    map_set_vpp(map, 1);
    amd_unlock_cycles(map, cfi, chip->start);
    send_command(0x80, static_cast<u32>(cfi->unlock_addr1), chip->start, map, cfi);
    amd_unlock_cycles(map, cfi, chip->start);
    if (whole_chip) send_command(0x10, static_cast<u32>(cfi->unlock_addr1), chip->start, map, cfi);
    else bus_write(map, cfi->sector_erase_command, adr);
    chip->state = FLASH_ERASING;
    chip->erase_suspended = 0;
    chip->erase_block_addr = adr;
    map_inval_cache(map, adr, static_cast<ssize_t>(len));
    pause_unlocked(chip, static_cast<unsigned>(chip->erase_time) * 500);
    unsigned long timeo = jiffies + HZ * 20;
    int ret = 0;
    for (;;) {
        if (chip->state != FLASH_ERASING) {
            chip_sleep(chip);
            continue;
        }
        if (chip->erase_suspended) {
            timeo = jiffies + HZ * 20;
            chip->erase_suspended = 0;
        }
        if (amd_chip_ready(map, adr)) break;
        if (time_after(jiffies, timeo)) {
            pr_warn("MTD %s(): software timeout\n", who);
            break;
        }
        pause_unlocked(chip, 1000);
    }
    if (!chip_good(map, adr, bus_word_all_ones(map))) {
        bus_write(map, build_command_word(0xF0, map, cfi), chip->start);
        ret = -EIO;
    }
    chip->state = FLASH_READY;
    map_set_vpp(map, 0);
    amd_put_chip(map, chip, adr);
    return ret;
}

int do_erase_oneblock(flash_map* map, flash_chip* chip, unsigned long adr, int len, void*) {
    adr += chip->start;
    mutex_lock(&chip->mutex);
    int ret = amd_get_chip(map, chip, adr, FLASH_ERASING);
    if (!ret) ret = erase_and_wait(map, chip, adr, static_cast<unsigned long>(len), false, "do_erase_oneblock");
    mutex_unlock(&chip->mutex);
    return ret;
}

int cfi_amdstd_erase_varsize(mtd_device* mtd, erase_request* instr) {
    int ret = cfi_varsize_frob(mtd, do_erase_oneblock, static_cast<u32>(instr->address),
                               static_cast<u32>(instr->length), nullptr);
    if (ret) return ret;
    instr->state = ERASE_DONE;
    mtd_erase_callback(instr);
    return 0;
}

// A whole-chip erase serves only a device of single-block chips; it erases
// each chip in turn, so that a whole-device request leaves no chip unerased.
int cfi_amdstd_erase_chip(mtd_device* mtd, erase_request* instr) {
    flash_map* map = mtd_map(mtd);
    cfi_probe_info* cfi = map_cfi(map);
    if (instr->address != 0 || instr->length != mtd->size) return -EINVAL;
    for (int i = 0; i < cfi->chip_count; i++) {
        flash_chip* chip = &cfi->chips[i];
        unsigned long adr = chip->start;  // bank-aligned, inside the chip
        mutex_lock(&chip->mutex);
        int ret = amd_get_chip(map, chip, adr, FLASH_WRITING);
        if (!ret) ret = erase_and_wait(map, chip, adr, map->size, true, "do_erase_chip");
        mutex_unlock(&chip->mutex);
        if (ret) return ret;
    }
    instr->state = ERASE_DONE;
    mtd_erase_callback(instr);
    return 0;
}

}  // namespace
