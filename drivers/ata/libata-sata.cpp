// SATA link control: the SATA status and control registers, link speed
// limits, debouncing the PHY after a reset, resuming the link, COMRESET and
// the readiness wait that follows, and the standard pre- and post-reset.
#include <ulvek/libata.h>

#include <ulvek/bug.h>
#include <ulvek/delay.h>
#include <ulvek/errno.h>
#include <ulvek/jiffies.h>
#include <ulvek/kernel.h>
#include <ulvek/printk.h>

#include "libata.h"

// Reads and writes the SATA link registers and builds on them the speed limits, power policy and
// reset sequence of a link. Register access passes through sata_scr_read and sata_scr_write, which
// choose between the port multiplier and the controller's hooks. A standard hard reset picks a
// debounce timing, programs the speed, signals COMRESET, then resumes and debounces the link.
// Speed limits are masks in which bit n-1 allows speed n; lowering one changes only the link's
// fields, and the next hard reset carries it to SControl. The post-reset step records the
// negotiated speed, which later limit decisions read.
const unsigned long sata_deb_timing_normal[] = {5, 100, 2000};
const unsigned long sata_deb_timing_hotplug[] = {25, 500, 2000};
const unsigned long sata_deb_timing_long[] = {100, 2000, 5000};

// Takes the speed number as the registers hold it, counted from 1; testing 0 first keeps spd - 1
// from wrapping.
const char* sata_spd_string(unsigned spd) {
    static const char* const names[] = {"1.5 Gbps", "3.0 Gbps", "6.0 Gbps"};
    if (spd == 0 || spd > ARRAY_SIZE(names)) return "<unknown>";
    return names[spd - 1];
}

bool sata_scr_valid(ata_link* link) {
    ata_port* ap = link->ap;
    return !ata_is_host_link(link) || ((ap->flags & ATA_FLAG_SATA) && ap->ops->scr_read);
}

namespace {

unsigned long ata_deadline(unsigned long from, unsigned long ms) { return from + msecs_to_jiffies(unsigned(ms)); }

// Whether SControl's speed field must change for the link's limit; `scontrol`
// receives the new value.
bool __sata_set_spd_needed(ata_link* link, u32* scontrol) {
    // With the host link at speed 2 the mask is (1 << 2) - 1 = 3, so a fan-out limit of 7 becomes
    // 3.
    u32 limit = link->sata_spd_limit;
    // A fan-out link never runs faster than the link to its multiplier.
    if (!ata_is_host_link(link) && link->ap->link.sata_spd) limit &= (1u << link->ap->link.sata_spd) - 1;
    u32 target = 0;
    // The highest allowed speed is the position of the top set bit: limit 3 has 30 leading zeros,
    // giving 2. Target 0 means no restriction; the zero test also matters because __builtin_clz(0)
    // is undefined.
    if (limit != ~0u && limit) target = 32 - u32(__builtin_clz(limit));
    u32 spd = (*scontrol >> 4) & 0xf;
    *scontrol = (*scontrol & ~0xf0u) | ((target & 0xf) << 4);
    return spd != target;
}

bool sata_set_spd_needed_or_unreadable(ata_link* link) {
    u32 scontrol;
    // An unreadable SControl counts as a needed change, so the hard reset enters its speed branch,
    // where a second failing read ends the reset with the error.
    if (sata_scr_read(link, SCR_CONTROL, &scontrol)) return true;
    return __sata_set_spd_needed(link, &scontrol);
}

}  // namespace

// A fan-out link's registers live in the port multiplier.
int sata_scr_read(ata_link* link, unsigned reg, u32* val) {
    if (!ata_is_host_link(link)) return sata_pmp_scr_read(link, reg, val);
    if (!sata_scr_valid(link)) return -EOPNOTSUPP;
    return link->ap->ops->scr_read(link, reg, val);
}

int sata_scr_write(ata_link* link, unsigned reg, u32 val) {
    if (!ata_is_host_link(link)) return sata_pmp_scr_write(link, reg, val);
    if (!sata_scr_valid(link)) return -EOPNOTSUPP;
    return link->ap->ops->scr_write(link, reg, val);
}

int sata_scr_write_flush(ata_link* link, unsigned reg, u32 val) {
    int rc = sata_scr_write(link, reg, val);
    // A multiplier's write is a command that completed: nothing to flush.
    if (rc || !ata_is_host_link(link)) return rc;
    u32 dummy;
    // Reading the register back pushes a posted write out to the controller, so a delay the caller
    // starts next is not cut short. The value is dropped, but a failed read is returned.
    return sata_scr_read(link, reg, &dummy);
}

bool ata_link_online(ata_link* link) {
    u32 sstatus;
    return sata_scr_read(link, SCR_STATUS, &sstatus) == 0 && (sstatus & 0xf) == 0x3;
}

// Not the negation of ata_link_online: both return false when SStatus cannot be read. Callers that
// act on a missing device test this one, so an unknown state is not taken for an empty link.
bool ata_link_offline(ata_link* link) {
    u32 sstatus;
    return sata_scr_read(link, SCR_STATUS, &sstatus) == 0 && (sstatus & 0xf) != 0x3;
}

int ata_link_nr_enabled(ata_link* link) {
    int n = 0;
    for (ata_device& d : link->device) n += ata_dev_enabled(&d);
    return n;
}

// SControl's IPM field names the low-power states the host refuses to
// enter (bit 8 Partial, 9 Slumber, 10 DevSleep); a wake-up also sets SPM so
// a sleeping link comes back to active before the policy takes hold.
int sata_link_scr_lpm(ata_link* link, int policy, bool spm_wakeup) {
    u32 scontrol;
    int rc = sata_scr_read(link, SCR_CONTROL, &scontrol);
    if (rc) return rc;
    switch (policy) {
    case ATA_LPM_MAX_POWER:
        scontrol |= 7u << 8;
        if (spm_wakeup) scontrol |= 4u << 12;
        break;
    case ATA_LPM_MED_POWER:
        scontrol &= ~(1u << 8);
        scontrol |= 3u << 9;
        break;
    case ATA_LPM_MIN_POWER:
        // An empty link has nothing to wake it: take its PHY offline.
        if (ata_link_nr_enabled(link) > 0) scontrol &= ~(7u << 8);
        else scontrol = (scontrol & ~0xfu) | 4;
        break;
    default:
        WARN_ON(1);
    }
    rc = sata_scr_write(link, SCR_CONTROL, scontrol);
    if (rc) return rc;
    if (spm_wakeup) ata_msleep(link->ap, 10);
    // The PHY comes and goes as the link sleeps and wakes: that is no error.
    link->eh_info.serror &= ~SERR_PHYRDY_CHG;
    // SError bits clear when written as 1, so this drops the PHY change alone and leaves other
    // recorded errors standing.
    return sata_scr_write(link, SCR_ERROR, SERR_PHYRDY_CHG);
}

// The controller's own limit first; a forced limit replaces it. A link
// without SControl still takes its forced flags.
void sata_link_init_spd(ata_link* link) {
    u32 scontrol;
    if (!sata_scr_read(link, SCR_CONTROL, &scontrol)) {
        link->saved_scontrol = scontrol;
        u32 spd = (scontrol >> 4) & 0xf;
        // A field of 2 keeps speeds 1 and 2 (mask 3). Zero means no restriction and must be
        // skipped, since its mask would be 0 and forbid every speed.
        if (spd) link->hw_sata_spd_limit &= (1u << spd) - 1;
    }
    ata_force_link_limits(link);
    link->sata_spd_limit = link->hw_sata_spd_limit;
}

// Returns 0 when SControl already asks for the right speed, 1 when a new value was written, or a
// negative error.
int sata_set_spd(ata_link* link) {
    u32 scontrol;
    int rc = sata_scr_read(link, SCR_CONTROL, &scontrol);
    if (rc) return rc;
    if (!__sata_set_spd_needed(link, &scontrol)) return 0;
    rc = sata_scr_write(link, SCR_CONTROL, scontrol);
    return rc ? rc : 1;
}

int sata_down_spd_limit(ata_link* link, u32 spd_limit) {
    if (!sata_scr_valid(link)) return -EOPNOTSUPP;
    u32 sstatus, spd;
    // The live speed counts only while the link is up; otherwise the speed recorded after an
    // earlier reset stands in.
    if (!sata_scr_read(link, SCR_STATUS, &sstatus) && (sstatus & 0xf) == 3) spd = (sstatus >> 4) & 0xf;
    else spd = link->sata_spd;
    u32 mask = link->sata_spd_limit;
    if (mask <= 1) return -EINVAL;
    // The top speed always goes, then everything at or above the current speed. Mask 7 at speed 3
    // becomes 3; mask 7 at speed 2 becomes 3 and then 1. Nothing left means the link was already
    // at its lowest.
    mask &= ~(1u << (31 - __builtin_clz(mask)));
    if (spd > 1) mask &= (1u << (spd - 1)) - 1;
    else mask &= 1;
    if (!mask) return -EINVAL;
    if (spd_limit) {
        // Keeps the speeds up to the caller's limit; if none remain there, the slowest one still
        // allowed is taken instead of an empty mask.
        if (mask & ((1u << spd_limit) - 1)) mask &= (1u << spd_limit) - 1;
        else mask = 1u << __builtin_ctz(mask);
    }
    link->sata_spd_limit = mask;
    ata_link_warn(link, "limiting SATA link speed to %s\n", sata_spd_string(32 - u32(__builtin_clz(mask))));
    return 0;
}

// Returns 0 once the detection field has held one value long enough, whatever that value is: a
// steadily empty link succeeds too, so callers must check for a device themselves.
int sata_link_debounce(ata_link* link, const unsigned long* params, unsigned long deadline) {
    // The three timings are milliseconds: poll interval, time the value must hold, and overall
    // limit. The normal set polls every 5 ms, wants 100 ms of quiet and allows 2000 ms, or less if
    // the caller's deadline comes first.
    unsigned long interval = params[0], duration = params[1];
    unsigned long t = ata_deadline(jiffies, params[2]);
    if (time_before(t, deadline)) deadline = t;
    u32 cur;
    int rc = sata_scr_read(link, SCR_STATUS, &cur);
    if (rc) return rc;
    cur &= 0xf;
    u32 last = cur;
    unsigned long last_jiffies = jiffies;
    for (;;) {
        ata_msleep(link->ap, unsigned(interval));
        rc = sata_scr_read(link, SCR_STATUS, &cur);
        if (rc) return rc;
        cur &= 0xf;
        if (cur == last) {
            // Value 1 means a device is seen but communication is not established yet, so it is
            // not accepted as stable before the deadline.
            if (cur == 1 && time_before(jiffies, deadline)) continue;
            if (time_after(jiffies, ata_deadline(last_jiffies, duration))) return 0;
            continue;
        }
        last = cur;
        last_jiffies = jiffies;
        // The deadline is tested only after a change, so a link that has just settled may still
        // finish its quiet period past it.
        if (time_after(jiffies, deadline)) return -EPIPE;
    }
}

int sata_link_resume(ata_link* link, const unsigned long* params, unsigned long deadline) {
    int tries = 5;
    u32 scontrol, serror;
    int rc = sata_scr_read(link, SCR_CONTROL, &scontrol);
    if (rc) return rc;
    do {
        // Keeps the speed field, clears the detection field to release any reset, and bars Partial
        // and Slumber: 0x321 becomes 0x320. The value is read back because the write may not
        // stick, and is tried up to five times.
        scontrol = (scontrol & 0x0f0) | 0x300;
        rc = sata_scr_write(link, SCR_CONTROL, scontrol);
        if (rc) return rc;
        ata_msleep(link->ap, 200);
        rc = sata_scr_read(link, SCR_CONTROL, &scontrol);
        if (rc) return rc;
    } while ((scontrol & 0xf0f) != 0x300 && --tries);
    if ((scontrol & 0xf0f) != 0x300) {
        ata_link_warn(link, "failed to resume link (SControl %X)\n", scontrol);
        // Giving up is reported as success without debouncing, so the caller goes on and judges
        // the link by its status.
        return 0;
    }
    if (tries < 5) ata_link_warn(link, "link resume succeeded after %d retries\n", 5 - tries);
    rc = sata_link_debounce(link, params, deadline);
    if (rc) return rc;
    rc = sata_scr_read(link, SCR_ERROR, &serror);
    // Writing back the value just read clears exactly the errors that were seen.
    if (!rc) rc = sata_scr_write(link, SCR_ERROR, serror);
    return rc != -EINVAL ? rc : 0;
}

int ata_check_ready(u8 status) {
    if (!(status & ATA_BUSY)) return 1;
    // All ones is what a bus with no device reads as, but a device still starting can show it too;
    // ata_wait_ready decides how long to doubt it.
    if (status == 0xff) return -ENODEV;
    return 0;
}

int ata_wait_ready(ata_link* link, unsigned long deadline, int (*check_ready)(ata_link*)) {
    unsigned long start = jiffies;
    unsigned long nodev_deadline =
        ata_deadline(start, (link->ap->host->flags & ATA_HOST_PARALLEL_SCAN) ? 2000 : 800);
    if (time_after(nodev_deadline, deadline)) nodev_deadline = deadline;
    bool warned = false;
    for (;;) {
        unsigned long now = jiffies;
        int ready = check_ready(link);
        int tmp = ready;
        if (ready > 0) return 0;
        if (ready == -ENODEV) {
            // "No device" is overruled while the link is online. On a SATA port whose link is not
            // known to be offline, it is overruled only until the shorter no-device deadline.
            if (ata_link_online(link)) ready = 0;
            else if ((link->ap->flags & ATA_FLAG_SATA) && !ata_link_offline(link) &&
                     time_before(now, nodev_deadline))
                ready = 0;
        }
        if (ready) return ready;
        if (time_after(now, deadline)) return -EBUSY;
        // The subtraction cannot wrap, as the deadline test above has already returned if now were
        // past it.
        if (!warned && time_after(now, start + 5 * HZ) && (deadline - now > 3 * HZ)) {
            ata_link_warn(link, "link is slow to respond, please be patient (ready=%d)\n", tmp);
            warned = true;
        }
        ata_msleep(link->ap, 50);
    }
}

int ata_wait_after_reset(ata_link* link, unsigned long deadline, int (*check_ready)(ata_link*)) {
    ata_msleep(link->ap, 150);
    return ata_wait_ready(link, deadline, check_ready);
}

int sata_link_hardreset(ata_link* link, const unsigned long* timing, unsigned long deadline, bool* online,
                        int (*check_ready)(ata_link*)) {
    u32 scontrol;
    int rc;
    if (online) *online = false;
    if (sata_set_spd_needed_or_unreadable(link)) {
        rc = sata_scr_read(link, SCR_CONTROL, &scontrol);
        if (!rc) {
            // Detection value 4 takes the PHY offline while the speed changes; sata_set_spd then
            // rewrites only the speed field, so the PHY stays off until COMRESET.
            scontrol = (scontrol & 0x0f0) | 0x304;
            rc = sata_scr_write(link, SCR_CONTROL, scontrol);
        }
        if (!rc) sata_set_spd(link);
        if (rc) goto out;
    }
    rc = sata_scr_read(link, SCR_CONTROL, &scontrol);
    if (rc) goto out;
    scontrol = (scontrol & 0x0f0) | 0x301;
    // Detection value 1 starts COMRESET. The flush makes the following 1 ms count from when the
    // controller has the write; sata_link_resume then ends the reset.
    rc = sata_scr_write_flush(link, SCR_CONTROL, scontrol);
    if (rc) goto out;
    ata_msleep(link->ap, 1);
    rc = sata_link_resume(link, timing, deadline);
    if (rc) goto out;
    // An empty link is no error: rc is 0 here and *online stays false.
    if (ata_link_offline(link)) goto out;
    if (online) *online = true;
    if ((link->ap->flags & ATA_FLAG_PMP) && link == &link->ap->link) {
        if (check_ready) {
            unsigned long pmp_deadline = ata_deadline(jiffies, 5000);
            if (time_after(pmp_deadline, deadline)) pmp_deadline = deadline;
            // The result is ignored because a multiplier may not report ready before a soft reset;
            // -EAGAIN asks the caller for that follow-up.
            ata_wait_ready(link, pmp_deadline, check_ready);
        }
        rc = -EAGAIN;
        goto out;
    }
    rc = 0;
    if (check_ready) rc = ata_wait_ready(link, deadline, check_ready);
out:
    if (rc && rc != -EAGAIN) {
        if (online) *online = false;
        ata_link_err(link, "COMRESET failed (errno=%d)\n", rc);
    }
    return rc;
}

int sata_std_hardreset(ata_link* link, u32*, unsigned long deadline) {
    const unsigned long* timing = (link->eh_context.i.flags & ehi_hotplugged) ? sata_deb_timing_hotplug
                                                                                  : sata_deb_timing_normal;
    bool online;
    int rc = sata_link_hardreset(link, timing, deadline, &online, nullptr);
    // No readiness check was passed, so a link that came up still needs a follow-up reset. On
    // failure online is false and the error itself is returned.
    return online ? -EAGAIN : rc;
}

int ata_std_prereset(ata_link* link, unsigned long deadline) {
    ata_eh_ctx* ehc = &link->eh_context;
    const unsigned long* timing = (ehc->i.flags & ehi_hotplugged) ? sata_deb_timing_hotplug
                                                                      : sata_deb_timing_normal;
    // A pending hard reset resumes the link itself, so doing it here would only add delay.
    if (ehc->i.action & act_hardreset) return 0;
    if (link->ap->flags & ATA_FLAG_SATA) {
        int rc = sata_link_resume(link, timing, deadline);
        if (rc && rc != -EOPNOTSUPP) ata_link_warn(link, "failed to resume link for reset (errno=%d)\n", rc);
    }
    // A soft reset needs a device to answer it, so it is dropped when the link is known to be down
    // and kept when SStatus is unreadable.
    if (ata_link_offline(link)) ehc->i.action &= ~act_softreset;
    return 0;
}

void ata_std_postreset(ata_link* link, u32*) {
    u32 serror, sstatus, scontrol;
    if (!sata_scr_read(link, SCR_ERROR, &serror)) sata_scr_write(link, SCR_ERROR, serror);
    if (sata_scr_read(link, SCR_STATUS, &sstatus)) return;
    sata_scr_read(link, SCR_CONTROL, &scontrol);
    if ((sstatus & 0xf) == 3) {
        // Fan-out links are capped by this speed, and sata_down_spd_limit falls back on it when
        // the link is not up.
        link->sata_spd = (sstatus >> 4) & 0xf;
        ata_link_info(link, "SATA link up %s (SStatus %X SControl %X)\n", sata_spd_string((sstatus >> 4) & 0xf),
                      sstatus, scontrol);
    } else {
        ata_link_info(link, "SATA link down (SStatus %X SControl %X)\n", sstatus, scontrol);
    }
}
