// The error ring of each ATA device and the speed-down decision it feeds:
// errors that point at the link or the transfer mode are recorded with
// their time, and enough of them within five or ten minutes turn NCQ off,
// lower the link speed or the transfer mode, or fall back to PIO.
#include <ulvek/libata.h>

#include <ulvek/jiffies.h>
#include <ulvek/printk.h>

#include "libata.h"

int ata_ering_map(ata_ering* ering, int (*map_fn)(ata_ering_slot*, void*), void* arg) {
    int idx = ering->cursor;
    do {
        ata_ering_slot* ent = &ering->ring[idx];
        if (!ent->err_mask || (ent->eflags & eflag_old)) break;
        if (int rc = map_fn(ent, arg)) return rc;
        idx = (idx - 1 + ATA_ERING_SIZE) % ATA_ERING_SIZE;
    } while (idx != ering->cursor);
    return 0;
}

// Records stay; marking them stale ends every later walk at them.
void ata_ering_clear(ata_ering* ering) {
    ata_ering_map(
        ering,
        [](ata_ering_slot* ent, void*) {
            ent->eflags |= eflag_old;
            return 0;
        },
        nullptr);
}

void ata_ering_record(ata_ering* ering, u32 eflags, u32 err_mask) {
    ering->cursor = (ering->cursor + 1) % ATA_ERING_SIZE;
    ata_ering_slot* ent = &ering->ring[ering->cursor];
    ent->eflags = eflags;
    ent->err_mask = err_mask;
    ent->timestamp = get_jiffies_64();
}

namespace {

// Error categories; errors of a device whose transfers were never proven
// count apart (the same three, four further on).
enum : int {
    ecat_none, ecat_ata_bus, ecat_tout_hsm, ecat_unk_dev,
    ecat_dubious_none, ecat_dubious_ata_bus, ecat_dubious_tout_hsm, ecat_dubious_unk_dev, ecat_nr,
};

// `verified` is shared along a walk: once a newer record proved the
// transfers, older ones count as proven too.
int ata_eh_categorize_error(u32 eflags, u32 err_mask, bool* verified) {
    if (!(eflags & eflag_dubious_xfer)) *verified = true;
    int base = *verified ? 0 : ecat_dubious_none;
    if (err_mask & AC_ERR_ATA_BUS) return base + ecat_ata_bus;
    if (err_mask & AC_ERR_TIMEOUT) return base + ecat_tout_hsm;
    if (eflags & eflag_is_io) {
        if (err_mask & AC_ERR_HSM) return base + ecat_tout_hsm;
        if ((err_mask & (AC_ERR_DEV | AC_ERR_MEDIA | AC_ERR_INVALID)) == AC_ERR_DEV) return base + ecat_unk_dev;
    }
    return ecat_none;
}

struct speed_down_walk {
    u64 since;
    bool verified;
    int nr_errors[ecat_nr];
};

int speed_down_verdict_cb(ata_ering_slot* ent, void* void_arg) {
    auto* arg = static_cast<speed_down_walk*>(void_arg);
    if (ent->timestamp < arg->since) return -1;
    arg->nr_errors[ata_eh_categorize_error(ent->eflags, ent->err_mask, &arg->verified)]++;
    return 0;
}

enum : u32 {
    spdn_ncq_off = 1u << 0, spdn_speed_down = 1u << 1, spdn_fallback_to_pio = 1u << 2,
    spdn_keep_errors = 1u << 3,
};

void count_errors_since(ata_device* dev, u64 window, speed_down_walk* walk) {
    u64 now = get_jiffies_64();
    *walk = {};
    walk->since = now - min(now, window);
    ata_ering_map(&dev->ering, speed_down_verdict_cb, walk);
}

// Errors of unproven transfers are judged over five minutes, the rest
// over ten as well.
u32 ata_eh_speed_down_verdict(ata_device* dev) {
    constexpr u64 j5mins = 5 * 60 * HZ, j10mins = 10 * 60 * HZ;
    speed_down_walk w;
    u32 verdict = 0;
    count_errors_since(dev, j5mins, &w);
    const int* n = w.nr_errors;
    if (n[ecat_dubious_ata_bus] + n[ecat_dubious_tout_hsm] > 1)
        verdict |= spdn_speed_down | spdn_fallback_to_pio | spdn_keep_errors;
    if (n[ecat_dubious_tout_hsm] + n[ecat_dubious_unk_dev] > 1) verdict |= spdn_ncq_off | spdn_keep_errors;
    if (n[ecat_ata_bus] + n[ecat_tout_hsm] + n[ecat_unk_dev] > 6) verdict |= spdn_fallback_to_pio;
    count_errors_since(dev, j10mins, &w);
    if (n[ecat_tout_hsm] + n[ecat_unk_dev] > 3) verdict |= spdn_ncq_off;
    if (n[ecat_ata_bus] + n[ecat_tout_hsm] > 3 || n[ecat_unk_dev] > 6) verdict |= spdn_speed_down;
    return verdict;
}

u32 ata_eh_speed_down_act(ata_device* dev, u32 verdict) {
    ata_link* link = dev->link;
    if ((verdict & spdn_ncq_off) && (dev->flags & (ATA_DFLAG_NCQ | ATA_DFLAG_NCQ_OFF | ATA_DFLAG_PIO)) == ATA_DFLAG_NCQ) {
        dev->flags |= ATA_DFLAG_NCQ_OFF;
        ata_dev_warn(dev, "NCQ disabled due to excessive errors\n");
        return 0;
    }
    if (verdict & spdn_speed_down) {
        if (sata_down_spd_limit(link, 0) == 0) return act_reset;
        // A multiplier has no transfer mode of its own.
        if (dev->spdn_cnt < 2 && dev->class_ != class_pmp) {
            static constexpr unsigned dma_dnxfer_sel[] = {ATA_DNXFER_DMA, ATA_DNXFER_40C};
            static constexpr unsigned pio_dnxfer_sel[] = {ATA_DNXFER_PIO, ATA_DNXFER_FORCE_PIO0};
            unsigned sel = dev->xfer_shift != ATA_SHIFT_PIO ? dma_dnxfer_sel[dev->spdn_cnt]
                                                             : pio_dnxfer_sel[dev->spdn_cnt];
            dev->spdn_cnt++;
            if (ata_down_xfermask_limit(dev, sel) == 0) return act_reset;
        }
    }
    if ((verdict & spdn_fallback_to_pio) && dev->spdn_cnt >= 2 &&
        (link->ap->cbl != ATA_CBL_SATA || dev->class_ == class_atapi) && dev->xfer_shift != ATA_SHIFT_PIO) {
        if (ata_down_xfermask_limit(dev, ATA_DNXFER_FORCE_PIO) == 0) {
            dev->spdn_cnt = 0;
            return act_reset;
        }
    }
    return ~0u;  // nothing done: the ring stays
}

}  // namespace

u32 ata_eh_speed_down(ata_device* dev, u32 eflags, u32 err_mask) {
    bool verified = false;
    if (ata_eh_categorize_error(eflags, err_mask, &verified) == ecat_none) return 0;
    ata_ering_record(&dev->ering, eflags, err_mask);
    u32 verdict = ata_eh_speed_down_verdict(dev);
    u32 action = ata_eh_speed_down_act(dev, verdict);
    if (action == ~0u) return 0;
    if (!(verdict & spdn_keep_errors)) ata_ering_clear(&dev->ering);
    return action;
}
