// The Intel/Sharp extended command set: set-up from the extended query
// table with its fix-ups and operation times, the split of a chip into its
// hardware partitions (which share one program/erase engine), chip
// arbitration with erase suspend, and the status wait.
#include <ulvek/export.h>
#include <ulvek/init.h>
#include <ulvek/jiffies.h>
#include <ulvek/kernel.h>
#include <ulvek/printk.h>
#include <ulvek/reboot.h>
#include <ulvek/slab.h>

#include "cmdset_0001.h"

namespace {

// ---- fix-ups

void fixup_convert_atmel_pri(mtd_device* mtd) {
    cfi_probe_info* cfi = map_cfi(mtd_map(mtd));
    u8* ext = intelext(cfi);
    u8 features = ext[5];
    memset(ext + 5, 0, INTELEXT_FIXED - 5);
    pr_err("atmel Features: %02x\n", features);
    u32 f = 0;
    if (features & 0x01) f |= 1u << 0;
    if (features & 0x02) f |= 1u << 1;
    if (features & 0x04) f |= 1u << 2;
    if (features & 0x08) f |= 1u << 9;
    if (features & 0x20) f |= 1u << 7;
    if (features & 0x40) f |= 1u << 4;
    if (features & 0x80) f |= 1u << 6;
    intelext_set_features(ext, f);
    cfi->query[CFI_Q_BUF_TYP] = 0;
    cfi->query[CFI_Q_BUF_MAX] = 0;
}

void fixup_at49bv640dx_lock(mtd_device* mtd) {
    u8* ext = intelext(map_cfi(mtd_map(mtd)));
    intelext_set_features(ext, intelext_features(ext) | FEATURE_INSTANT_LOCK);
    mtd->flags |= FLAG_POWERUP_LOCK;
}

void fixup_use_write_buffers(mtd_device* mtd) {
    if (map_cfi(mtd_map(mtd))->query[CFI_Q_BUF_TYP]) {
        pr_info("Using buffer write method\n");
        mtd->write = cfi_intelext_write_buffers;
        mtd->writev = cfi_intelext_writev;
    }
}

void fixup_st_m28w320ct(mtd_device* mtd) {
    u8* q = map_cfi(mtd_map(mtd))->query;
    q[CFI_Q_BUF_TYP] = 0;
    q[CFI_Q_BUF_MAX] = 0;
}

void fixup_st_m28w320cb(mtd_device* mtd) {
    u8* q = map_cfi(mtd_map(mtd))->query;
    cfi_q_set_region(q, 1, (cfi_q_region(q, 1) & 0xffff0000u) | 0x3e);
}

void fixup_unlock_powerup_lock(mtd_device* mtd) {
    u8* ext = intelext(map_cfi(mtd_map(mtd)));
    if (intelext_features(ext) & FEATURE_INSTANT_LOCK) {
        pr_info("Using auto-unlock on power-up/resume\n");
        mtd->flags |= FLAG_POWERUP_LOCK;
    }
}

void fixup_use_point(mtd_device* mtd) {
    if (!mtd->point) {
        mtd->point = cfi_intelext_point;
        mtd->unpoint = cfi_intelext_unpoint;
    }
}

void fixup_use_fwh_lock(mtd_device* mtd) {
    pr_notice("using fwh lock/unlock method\n");
    mtd->lock = fwh_intel_lock_varsize;
    mtd->unlock = fwh_intel_unlock_varsize;
}

constexpr cfi_fixup_entry cfi_fixup_table[] = {
    {0x001F, CFI_ID_ANY, fixup_convert_atmel_pri},
    {0x001F, 0x02DE, fixup_at49bv640dx_lock},
    {0x001F, 0x02DB, fixup_at49bv640dx_lock},
    {CFI_ID_ANY, CFI_ID_ANY, fixup_use_write_buffers},
    {0x0020, 0x00BA, fixup_st_m28w320ct},
    {0x0020, 0x00BB, fixup_st_m28w320cb},
    {0x0089, CFI_ID_ANY, fixup_unlock_powerup_lock},
    {0x00B0, CFI_ID_ANY, fixup_unlock_powerup_lock},
    {0x00B0, CFI_ID_ANY, fixup_LH28F640BF},
    {0, 0, nullptr},
};
constexpr cfi_fixup_entry jedec_fixup_table[] = {
    {0x0089, 0x00AD, fixup_use_fwh_lock}, {0x0089, 0x00AC, fixup_use_fwh_lock},
    {0x0020, 0x002F, fixup_use_fwh_lock}, {0x0020, 0x0080, fixup_use_fwh_lock},
    {0x0020, 0x0081, fixup_use_fwh_lock}, {0, 0, nullptr},
};
constexpr cfi_fixup_entry fixup_table[] = {
    {CFI_ID_ANY, CFI_ID_ANY, fixup_use_point},
    {0, 0, nullptr},
};

// Walks the table's variable part: the bytes it needs so far, the sum of
// its partitions and where its programming-region information starts.
struct intelext_layout {
    size_t needed;
    int partitions;
    size_t prog_region;  // 0: none
};

bool walk_intelext(const u8* ext, size_t have, intelext_layout* l) {
    char minor = static_cast<char>(ext[INTELEXT_MINOR]);
    l->partitions = 0;
    l->prog_region = 0;
    l->needed = INTELEXT_FIXED;
    if (minor == '0') return true;
    size_t n_prot = ext[INTELEXT_NUM_PROT];
    size_t p = INTELEXT_FIXED + (n_prot ? 10 * (n_prot - 1) : 0);
    l->needed = p + 2;
    if (have < l->needed) return false;
    if (minor < '3') return true;
    size_t burst = ext[p + 1];
    p += 2 + burst;
    l->needed = p + 1;
    if (have < l->needed) return false;
    int regions = ext[p++];
    if (minor >= '4') p += 2;
    for (int r = 0; r < regions; r++) {
        l->needed = p + 14;
        if (have < l->needed) return false;
        l->partitions += ext[p] | ext[p + 1] << 8;
        int types = ext[p + 5];
        p += 6 + 8 * static_cast<size_t>(types);
    }
    if (minor >= '4') {
        l->prog_region = p;
        p += 6;
    }
    l->needed = p;
    return have >= l->needed;
}

u8* read_pri_intelext(flash_map* map, u16 adr) {
    cfi_probe_info* cfi = map_cfi(map);
    size_t size = INTELEXT_FIXED;
    for (;;) {
        u8* ext = static_cast<u8*>(cfi_read_pri(map, adr, static_cast<u16>(size), "Intel/Sharp"));
        if (!ext) return nullptr;
        if (cfi->manufacturer_id == 0x0089 && cfi->device_id == 0x881C && ext[INTELEXT_MINOR] == '3')
            ext[INTELEXT_MINOR] = '1';
        if (ext[INTELEXT_MAJOR] != '1' || ext[INTELEXT_MINOR] < '0' || ext[INTELEXT_MINOR] > '5') {
            pr_err("  Unknown Intel/Sharp Extended Query version %c.%c.\n", ext[INTELEXT_MAJOR], ext[INTELEXT_MINOR]);
            kfree(ext);
            return nullptr;
        }
        intelext_layout l;
        if (walk_intelext(ext, size, &l)) return ext;
        kfree(ext);
        if (l.needed > 4096) {
            pr_err("%s: cfi_pri_intelext is too fat\n", "read_pri_intelext");
            return nullptr;
        }
        size = l.needed;
    }
}

int cfi_intelext_partition_fixup(mtd_device* mtd, cfi_probe_info** pcfi) {
    flash_map* map = mtd_map(mtd);
    cfi_probe_info* cfi = *pcfi;
    u8* ext = intelext(cfi);
    if (!ext || ext[INTELEXT_MAJOR] != '1' || ext[INTELEXT_MINOR] < '3' ||
        !(intelext_features(ext) & FEATURE_SIMULT_OPS))
        return 0;
    intelext_layout l;
    // The table was read whole; this cannot come short.
    if (!walk_intelext(ext, 4096, &l)) return -EINVAL;
    int parts = l.partitions ? l.partitions : 1;
    if (l.prog_region) {
        const u8* pr = ext + l.prog_region;
        mtd->writesize = static_cast<u32>(cfi->interleave) << pr[0];
        mtd->flags &= ~FLAG_BIT_WRITEABLE;
        pr_debug("%s: program region size/ctrl_valid/ctrl_inval = %d/%d/%d\n", map->name, mtd->writesize,
                 cfi->interleave * pr[2], cfi->interleave * pr[4]);
    }
    unsigned partshift = cfi->chip_shift - static_cast<unsigned>(__builtin_ctz(static_cast<unsigned>(parts)));
    if ((1ul << partshift) < mtd->erasesize) {
        pr_err("%s: bad number of hw partitions (%d)\n", "cfi_intelext_partition_fixup", parts);
        return -EINVAL;
    }
    int numvirtchips = cfi->chip_count * parts;
    auto* newcfi = static_cast<cfi_probe_info*>(
        kmalloc(sizeof(cfi_probe_info) + static_cast<size_t>(numvirtchips) * sizeof(flash_chip), GFP_KERNEL));
    auto* shared = static_cast<flash_chip_shared*>(
        kmalloc(sizeof(flash_chip_shared) * static_cast<size_t>(cfi->chip_count), GFP_KERNEL));
    if (!newcfi || !shared) {
        kfree(newcfi);
        kfree(shared);
        return -ENOMEM;
    }
    memcpy(newcfi, cfi, sizeof(cfi_probe_info));
    newcfi->chip_count = numvirtchips;
    newcfi->chip_shift = partshift;
    flash_chip* chip = newcfi->chips;
    for (int i = 0; i < cfi->chip_count; i++) {
        shared[i].write_owner = nullptr;
        shared[i].erase_owner = nullptr;
        mutex_init(&shared[i].lock);
        for (int j = 0; j < parts; j++, chip++) {
            memcpy(chip, &cfi->chips[i], sizeof(flash_chip));
            chip->start += static_cast<unsigned long>(j) << partshift;
            chip->shared = &shared[i];
            init_waitqueue_head(&chip->wq);
            mutex_init(&chip->mutex);
        }
    }
    pr_debug("%s: %d set(s) of %d interleaved chips --> %d partitions of %d KiB\n", map->name, cfi->chip_count,
             cfi->interleave, newcfi->chip_count, 1 << (partshift - 10));
    map->chip_data = newcfi;
    kfree(cfi);
    *pcfi = newcfi;
    return 0;
}

constinit mtd_chip_driver cfi_intelext_chipdrv = {nullptr, cfi_intelext_destroy, nullptr, "cfi_cmdset_0001", {}};

}  // namespace

void fixup_LH28F640BF(mtd_device* mtd) {
    flash_map* map = mtd_map(mtd);
    cfi_probe_info* cfi = map_cfi(map);
    if (cfi->manufacturer_id != 0x00B0 || cfi->device_id < 0x00B0 || cfi->device_id > 0x00B3) return;
    pr_info("Reset Partition Config. Register: 1 Partition of 4 planes\n");
    bus_write(map, build_command_word(0x60, map, cfi), 0);
    bus_write(map, build_command_word(0x04, map, cfi), 0);
    pr_info("cfi_cmdset_0001: Simultaneous Operations disabled\n");
    if (u8* ext = intelext(cfi)) intelext_set_features(ext, intelext_features(ext) & ~FEATURE_SIMULT_OPS);
}

extern "C" mtd_device* cfi_cmdset_0001(flash_map* map, int primary) {
    cfi_probe_info* cfi = map_cfi(map);
    auto* mtd = static_cast<mtd_device*>(kzalloc(sizeof(mtd_device), GFP_KERNEL));
    if (!mtd) return nullptr;
    mtd->driver_data = map;
    mtd->type = MTD_TYPE_NOR;
    intel_install_ops(mtd);
    mtd->flags = FLAG_WRITEABLE | FLAG_BIT_WRITEABLE;
    mtd->name = map->name;
    mtd->writesize = 1;
    mtd->write_buffer_size = static_cast<u32>(cfi->interleave) << cfi_q_u16(cfi->query, CFI_Q_BUF_SIZE);
    mtd->reboot_hook.notifier_call = cfi_intelext_reboot;

    if (cfi->probe_mode == 1) {
        u8* ext = read_pri_intelext(map, cfi_q_u16(cfi->query, primary ? CFI_Q_PRI_ADR : CFI_Q_ALT_ADR));
        if (!ext) {
            kfree(mtd);
            return nullptr;
        }
        cfi->vendor_table = ext;
        cfi_fixup(mtd, cfi_fixup_table);
        if (ext[INTELEXT_SUSPEND_CMD] & 1) pr_notice("cfi_cmdset_0001: Erase suspend on write enabled\n");
    } else {
        cfi_fixup(mtd, jedec_fixup_table);
    }
    cfi_fixup(mtd, fixup_table);

    const u8* q = cfi->query;
    for (int i = 0; i < cfi->chip_count; i++) {
        flash_chip* c = &cfi->chips[i];
        c->word_write_time = q[CFI_Q_WORD_TYP] ? 1 << q[CFI_Q_WORD_TYP] : 50000;
        if (q[CFI_Q_BUF_TYP]) c->buffer_write_time = 1 << q[CFI_Q_BUF_TYP];
        c->erase_time = q[CFI_Q_ERASE_TYP] ? 1000 << q[CFI_Q_ERASE_TYP] : 2000000;
        c->word_write_time_max =
            q[CFI_Q_WORD_TYP] && q[CFI_Q_WORD_MAX] ? 1 << (q[CFI_Q_WORD_TYP] + q[CFI_Q_WORD_MAX]) : 400000;
        if (q[CFI_Q_BUF_TYP] && q[CFI_Q_BUF_MAX]) c->buffer_write_time_max = 1 << (q[CFI_Q_BUF_TYP] + q[CFI_Q_BUF_MAX]);
        c->erase_time_max =
            q[CFI_Q_ERASE_TYP] && q[CFI_Q_ERASE_MAX] ? 1000 << (q[CFI_Q_ERASE_TYP] + q[CFI_Q_ERASE_MAX]) : 16000000;
        c->point_count = 0;
        init_waitqueue_head(&c->wq);
    }
    map->chip_driver = &cfi_intelext_chipdrv;

    if (cfi_build_erase_regions(mtd, cfi, true)) goto fail;
    for (int i = 0; i < mtd->numeraseregions; i++)
        pr_debug("erase region %d: offset=0x%llx,size=0x%x,blocks=%d\n", i,
                 static_cast<unsigned long long>(mtd->erase_regions[i].offset), mtd->erase_regions[i].erasesize,
                 mtd->erase_regions[i].numblocks);
    if (cfi_intelext_partition_fixup(mtd, &cfi)) goto fail;
    register_reboot_notifier(&mtd->reboot_hook);
    return mtd;
fail:
    cfi_free_erase_regions(mtd);
    kfree(mtd);
    kfree(cfi->vendor_table);
    cfi->vendor_table = nullptr;
    return nullptr;
}
// The command-set ids 0x0003 and 0x0200 name the same set.
extern "C" mtd_device* cfi_cmdset_0003(flash_map* map, int primary) __attribute__((alias("cfi_cmdset_0001")));
extern "C" mtd_device* cfi_cmdset_0200(flash_map* map, int primary) __attribute__((alias("cfi_cmdset_0001")));
EXPORT_SYMBOL(cfi_cmdset_0001);
EXPORT_SYMBOL(cfi_cmdset_0003);
EXPORT_SYMBOL(cfi_cmdset_0200);

unsigned long merged_status(const flash_map* map, const cfi_probe_info* cfi, bus_word status) {
    int mode = map->bankwidth / cfi->interleave;
    unsigned long v = status;
    if (cfi->interleave == 2) v |= v >> (8 * mode);
    if ((mode == 2 || mode == 4) && map->swap == MAP_SWAP_BIG) v = bus_value(map, static_cast<bus_word>(v));
    return v & 0xff;
}

// ---- arbitration

namespace {

bool partitioned_ready(const flash_map* map, const cfi_probe_info* cfi, const flash_chip* chip, bus_word status) {
    bus_word p = build_command_word(0x01, map, cfi);
    return chip->shared && (status & p) == p;
}

bool suspend_allowed(cfi_probe_info* cfi, int mode) {
    u8* ext = intelext(cfi);
    if (!ext || !(intelext_features(ext) & FEATURE_ERASE_SUSPEND)) return false;
    return mode == FLASH_READY || mode == FLASH_POINT || (mode == FLASH_WRITING && (ext[INTELEXT_SUSPEND_CMD] & 1));
}

int chip_ready(flash_map* map, flash_chip* chip, unsigned long adr, int mode) {
    cfi_probe_info* cfi = map_cfi(map);
    unsigned long timeo = jiffies + HZ;
    if (mode == FLASH_SYNCING && chip->old_state != FLASH_READY) goto sleep;
    switch (chip->state) {
    case FLASH_STATUS: {
        bus_word status = bus_read(map, adr);
        if (status_ready(map, cfi, status) || partitioned_ready(map, cfi, chip, status)) return 0;
        mutex_unlock(&chip->mutex);
        udelay(1);
        cond_resched();
        mutex_lock(&chip->mutex);
        return -EAGAIN;
    }
    case FLASH_READY:
    case FLASH_CFI_QUERY:
    case FLASH_JEDEC_QUERY: return 0;
    case FLASH_ERASING: {
        if (!suspend_allowed(cfi, mode)) goto sleep;
        bus_write(map, build_command_word(0xB0, map, cfi), adr);
        bus_write(map, build_command_word(0x70, map, cfi), adr);
        chip->old_state = FLASH_ERASING;
        chip->state = FLASH_ERASE_SUSPENDING;
        chip->erase_suspended = 1;
        for (;;) {
            bus_word status = bus_read(map, adr);
            if (status_ready(map, cfi, status)) break;
            if (time_after(jiffies, timeo)) {
                intel_put_chip(map, chip, adr);
                pr_err("%s: Chip not ready after erase suspended: status = 0x%lx\n", map->name,
                       static_cast<unsigned long>(status));
                return -EIO;
            }
            mutex_unlock(&chip->mutex);
            udelay(1);
            cond_resched();
            mutex_lock(&chip->mutex);
        }
        chip->state = FLASH_STATUS;
        return 0;
    }
    case FLASH_XIP_WHILE_ERASING:
        if (!suspend_allowed(cfi, mode)) goto sleep;
        chip->old_state = chip->state;
        chip->state = FLASH_READY;
        return 0;
    case FLASH_SHUTDOWN: return -EIO;
    case FLASH_POINT:
        if (mode == FLASH_READY && chip->old_state == FLASH_READY) return 0;
        goto sleep;
    default: goto sleep;
    }
sleep:
    chip_sleep(chip);
    return -EAGAIN;
}

}  // namespace

int intel_get_chip(flash_map* map, flash_chip* chip, unsigned long adr, int mode) {
    for (;;) {
        if (chip->shared && (mode == FLASH_WRITING || mode == FLASH_ERASING || mode == FLASH_OTP_WRITE ||
                             mode == FLASH_SHUTDOWN) &&
            chip->state != FLASH_SYNCING) {
            flash_chip_shared* shared = chip->shared;
            mutex_lock(&shared->lock);
            flash_chip* contender = shared->write_owner;
            if (contender && contender != chip) {
                // Only try the contender's mutex under the shared lock: its
                // holder may be waiting for the shared lock.
                int got = mutex_trylock(&contender->mutex);
                mutex_unlock(&shared->lock);
                if (!got) {
                    cond_resched();
                    continue;
                }
                mutex_unlock(&chip->mutex);
                int ret = chip_ready(map, contender, contender->start, mode);
                mutex_lock(&chip->mutex);
                if (ret == -EAGAIN) {
                    mutex_unlock(&contender->mutex);
                    continue;
                }
                if (ret) {
                    mutex_unlock(&contender->mutex);
                    return ret;
                }
                mutex_lock(&shared->lock);
                if (chip->state == FLASH_SYNCING) {
                    // A sync took this partition meanwhile: let the contender
                    // go (resuming what we suspended) and start over. Its
                    // put_chip takes the shared lock itself.
                    mutex_unlock(&shared->lock);
                    intel_put_chip(map, contender, contender->start);
                    mutex_unlock(&contender->mutex);
                    continue;
                }
                mutex_unlock(&contender->mutex);
            }
            if (mode == FLASH_ERASING && shared->erase_owner && shared->erase_owner->old_state == FLASH_ERASING) {
                mutex_unlock(&shared->lock);
                chip_sleep(chip);
                continue;
            }
            shared->write_owner = chip;
            if (mode == FLASH_ERASING) shared->erase_owner = chip;
            mutex_unlock(&shared->lock);
        }
        int ret = chip_ready(map, chip, adr, mode);
        if (ret == -EAGAIN) continue;
        return ret;
    }
}

void intel_put_chip(flash_map* map, flash_chip* chip, unsigned long adr) {
    cfi_probe_info* cfi = map_cfi(map);
    if (flash_chip_shared* shared = chip->shared) {
        mutex_lock(&shared->lock);
        if (shared->write_owner == chip && chip->old_state == FLASH_READY) {
            flash_chip* loaner = shared->erase_owner;
            shared->write_owner = loaner;
            if (loaner && loaner != chip) {
                // The engine goes back to the partition whose erase we
                // suspended. Its mutex is taken with neither the shared lock
                // nor ours held: a thread of that partition may hold its
                // mutex while it waits for the shared lock.
                mutex_unlock(&shared->lock);
                mutex_unlock(&chip->mutex);
                mutex_lock(&loaner->mutex);
                if (loaner->old_state == FLASH_ERASING) intel_put_chip(map, loaner, loaner->start);
                mutex_unlock(&loaner->mutex);
                mutex_lock(&chip->mutex);
                wake_up_all(&chip->wq);
                return;
            }
            shared->erase_owner = nullptr;
            shared->write_owner = nullptr;
        } else if (shared->erase_owner == chip && shared->write_owner != chip) {
            mutex_unlock(&shared->lock);
            wake_up_all(&chip->wq);
            return;
        }
        mutex_unlock(&shared->lock);
    }
    switch (chip->old_state) {
    case FLASH_ERASING:
        bus_write(map, build_command_word(0xD0, map, cfi), adr);
        bus_write(map, build_command_word(0x70, map, cfi), adr);
        chip->old_state = FLASH_READY;
        chip->state = FLASH_ERASING;
        break;
    case FLASH_XIP_WHILE_ERASING:
        chip->state = chip->old_state;
        chip->old_state = FLASH_READY;
        break;
    case FLASH_READY:
    case FLASH_STATUS:
    case FLASH_JEDEC_QUERY: break;
    default: pr_err("%s: put_chip() called with oldstate %d!!\n", map->name, chip->old_state);
    }
    wake_up_all(&chip->wq);
}

int inval_cache_and_wait_for_operation(flash_map* map, flash_chip* chip, unsigned long cmd_adr,
                                       unsigned long inval_adr, int inval_len, unsigned chip_op_time,
                                       unsigned chip_op_time_max) {
    cfi_probe_info* cfi = map_cfi(map);
    int chip_state = chip->state;
    mutex_unlock(&chip->mutex);
    if (inval_len) map_inval_cache(map, inval_adr, inval_len);
    mutex_lock(&chip->mutex);
    long reset_timeo = chip_op_time_max ? static_cast<long>(chip_op_time_max) : 500000;
    long timeo = reset_timeo;
    unsigned sleep_time = chip_op_time / 2;
    for (;;) {
        if (chip->state != chip_state) {
            chip_sleep(chip);
            continue;
        }
        bus_word status = bus_read(map, cmd_adr);
        if (status_ready(map, cfi, status)) break;
        if (chip->erase_suspended && chip_state == FLASH_ERASING) {
            chip->erase_suspended = 0;
            timeo = reset_timeo;
        } else if (chip->write_suspended && chip_state == FLASH_WRITING) {
            chip->write_suspended = 0;
            timeo = reset_timeo;
        } else if (timeo <= 0) {
            bus_write(map, build_command_word(0x70, map, cfi), cmd_adr);
            chip->state = FLASH_STATUS;
            return -ETIME;
        }
        mutex_unlock(&chip->mutex);
        if (sleep_time >= 1000) {
            msleep(sleep_time / 1000);
            timeo -= sleep_time;
            sleep_time = 1000;
        } else {
            udelay(1);
            cond_resched();
            timeo--;
        }
        mutex_lock(&chip->mutex);
    }
    chip->state = FLASH_STATUS;
    return 0;
}

void cfi_intelext_destroy(mtd_device* mtd) {
    flash_map* map = mtd_map(mtd);
    cfi_probe_info* cfi = map_cfi(map);
    cfi_intelext_reset(mtd);
    ignore_result(unregister_reboot_notifier(&mtd->reboot_hook));
    kfree(cfi->chips[0].shared);
    cfi_free_probe_info(map);
    cfi_free_erase_regions(mtd);
}
