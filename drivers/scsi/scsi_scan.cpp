// Bus scanning: targets and logical units behind a host are found with
// INQUIRY on LUN 0, then REPORT LUNS or a sequential probe, and each unit
// that answers becomes a scsi_device under its scsi_target.
#include <ulvek/delay.h>
#include <ulvek/bug.h>
#include <ulvek/cred.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/module.h>
#include <ulvek/jiffies.h>
#include <ulvek/moduleparam.h>
#include <ulvek/params.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/transport_class.h>

#include "scsi_devinfo.h"
#include "scsi_priv.h"

namespace {

// "async", "sync" or "none"; host scans run in the caller either way.
constinit char scsi_scan_type[6] = "async";
// The size covers the terminator, so the longest value that fits is five characters, such as
// "async".
constinit param_string scsi_scan_kps = {sizeof(scsi_scan_type), scsi_scan_type};
module_param_prefixed(scsi_mod, scan, scsi_scan_kps, string, 0444);
// An exclusive bound for the sequential scan: 512 allows LUNs up to 511. It does not limit targets
// flagged BLIST_SPARSE_LUNS or BLIST_ALL_LUNS, which go by the host's max_lun.
constinit unsigned long long max_scsi_luns = 512;
module_param_prefixed(scsi_mod, max_luns, max_scsi_luns, ullong, 0644);
// In seconds; scsi_probe_lun adds half a second, so 20 gives each INQUIRY 20.5 seconds.
constinit unsigned scsi_inq_timeout = 20;
module_param_prefixed(scsi_mod, inq_timeout, scsi_inq_timeout, uint, 0644);

// Stands in for vendor, model and rev until scsi_add_lun points them at real data. It has 16
// characters, the width of the longest of the three, so fixed-width readers stay inside it.
const char null_inquiry[] = "nullnullnullnull";

// The parent is read first because kfree takes dev away with the target around it. The put returns
// the reference that scsi_alloc_target took on the parent.
void scsi_target_dev_release(device* dev) {
    device* parent = dev->parent;
    kfree(to_scsi_target(dev));
    put_device(parent);
}

}  // namespace

constinit const device_type scsi_target_type = {.name = "scsi_target", .release = scsi_target_dev_release};

int scsi_scan_type_none() { return strncmp(scsi_scan_type, "none", 4) == 0; }
bool scsi_scan_is_async() { return strncmp(scsi_scan_type, "async", 5) == 0; }

bool scsi_is_target_device(const device* dev) { return dev->type == &scsi_target_type; }

namespace {

// Returns a unit in SDEV_CREATED that has not yet been probed, or null. Until
// scsi_sysfs_device_initialize has run, a failure is undone by hand; from then on it goes through
// __scsi_remove_device.
scsi_device* scsi_alloc_sdev(scsi_target* t, u64 lun, void* hostdata) {
    scsi_host* h = dev_to_shost(t->dev.parent);
    // The extra device_size bytes behind the structure are room for the transport's own data about
    // the unit.
    auto* s = static_cast<scsi_device*>(kzalloc(sizeof(scsi_device) + h->transportt->device_size, GFP_ATOMIC));
    if (!s) goto oom;
    s->vendor = s->model = s->rev = null_inquiry;
    s->host = h;
    s->queue_ramp_up_period = 120 * HZ;
    // The ramp-up clock starts with the unit (tick counts start below zero,
    // so a zero stamp would hold off ramp-up for the first minutes of boot).
    s->last_queue_ramp_up = jiffies;
    s->id = t->id;
    s->lun = lun;
    s->channel = t->channel;
    s->sdev_state = SDEV_CREATED;
    INIT_LIST_HEAD(&s->siblings);
    INIT_LIST_HEAD(&s->same_target_siblings);
    INIT_LIST_HEAD(&s->cmd_list);
    INIT_LIST_HEAD(&s->starved_entry);
    INIT_LIST_HEAD(&s->event_list);
    spin_lock_init(&s->list_lock);
    INIT_WORK(&s->event_work, scsi_evt_thread);
    INIT_WORK(&s->requeue_work, scsi_requeue_run_queue);
    s->sdev_gendev.parent = get_device(&t->dev);
    s->sdev_target = t;
    // Cleared by scsi_add_lun once the flags are known, unless BLIST_SLOW is set.
    s->borken = 1;
    s->max_device_blocked = 3;
    // No INQUIRY answer can give this value, as scsi_add_lun masks the type to five bits; it marks
    // a unit whose type is not known yet.
    s->type = 0xff;
    s->hostdata = hostdata;
    s->eh_timeout = 10 * HZ;
    s->request_queue = scsi_alloc_queue(s);
    if (!s->request_queue) {
        // The unit's device is not initialized at this point, so the target reference taken above
        // has to be returned directly.
        put_device(&t->dev);
        kfree(s);
        goto oom;
    }
    WARN_ON_ONCE(!blk_get_queue(s->request_queue));
    s->request_queue->driver_data = s;
    // At least 1, or a host without a cmd_per_lun would leave the unit unable to take a command.
    s->queue_depth = static_cast<u16>(h->cmd_per_lun > 0 ? h->cmd_per_lun : 1);
    scsi_sysfs_device_initialize(s);
    if (h->hostt->slave_alloc) {
        int r = h->hostt->slave_alloc(s);
        if (r) {
            // With -ENXIO the driver says there is nothing at this address, which is normal during
            // a scan, so it passes without a message.
            if (r == -ENXIO) goto out_device_destroy;
            goto out_device_destroy_oom;
        }
    }
    return s;
out_device_destroy_oom:
    sdev_printk(KERN_ERR, s, "%s: Allocation failure during SCSI scanning, some SCSI devices might not be configured\n",
                "scsi_alloc_sdev");
out_device_destroy:
    __scsi_remove_device(s);
    return nullptr;
oom:
    pr_err("%s: Allocation failure during SCSI scanning, some SCSI devices might not be configured\n",
           "scsi_alloc_sdev");
    return nullptr;
}

// Finds or creates the target for channel and id. The new one is built before the lock is taken,
// since its allocation may sleep, and is dropped again if the host's list already has a live
// match. On success the caller owns one reap reference and one device reference, to be given back
// with scsi_target_reap and then put_device.
scsi_target* scsi_alloc_target(device* parent, u32 channel, u32 id) {
    scsi_host* h = dev_to_shost(parent);
    auto* t = static_cast<scsi_target*>(kzalloc(sizeof(scsi_target) + h->transportt->target_size, GFP_KERNEL));
    if (!t) {
        pr_err("%s: allocation failure\n", "scsi_alloc_target");
        return nullptr;
    }
    device_initialize(&t->dev);
    // Two counts run side by side: reap_ref says how long the target stays in use on its host and
    // ends in scsi_target_destroy, while the device's count says how long the memory lives.
    t->reap_ref = 1;
    t->dev.parent = get_device(parent);
    ignore_result(dev_set_name(&t->dev, "target%u:%u:%u", h->host_no, channel, id));
    t->dev.bus = &scsi_bus_type;
    t->dev.type = &scsi_target_type;
    t->id = id;
    t->channel = channel;
    t->can_queue = 0;
    INIT_LIST_HEAD(&t->siblings);
    INIT_LIST_HEAD(&t->devices);
    t->state = STARGET_CREATED;
    // A provisional level; scsi_probe_lun replaces it with what the unit reports.
    t->scsi_level = SCSI_2;
    t->max_target_blocked = 3;
    for (;;) {
        unsigned long flags;
        spin_lock_irqsave(h->host_lock, flags);
        scsi_target* found = nullptr;
        scsi_target* x;
        list_for_each_entry(x, &h->targets, siblings) {
            if (x->id == id && x->channel == channel) {
                found = x;
                break;
            }
        }
        if (!found) {
            // The search and the insertion share one hold of the lock, so two scans cannot both
            // add the same channel and id.
            list_add_tail(&t->siblings, &h->targets);
            spin_unlock_irqrestore(h->host_lock, flags);
            transport_setup_device(&t->dev);
            if (h->hostt->target_alloc) {
                int err = h->hostt->target_alloc(t);
                if (err) {
                    dev_err(&t->dev, "target allocation failed, error %d\n", err);
                    t->reap_ref = 1;
                    scsi_target_reap(t);
                    put_device(&t->dev);
                    return nullptr;
                }
            }
            // This reference is the caller's; the one from device_initialize belongs to the
            // target's life on the host and is dropped by scsi_target_destroy.
            get_device(&t->dev);
            return t;
        }
        // A count of 0 means the target is already on its way through scsi_target_reap and must
        // not be revived. The loop sleeps and searches again until the old target has left the
        // list, then adds the new one.
        bool alive = found->reap_ref > 0;
        if (alive) found->reap_ref++;
        get_device(&found->dev);
        spin_unlock_irqrestore(h->host_lock, flags);
        if (alive) {
            // Drops the unused new target; its release function frees it and returns the parent
            // reference.
            put_device(&t->dev);
            return found;
        }
        put_device(&found->dev);
        msleep(1);
    }
}

void scsi_target_destroy(scsi_target* t) {
    scsi_host* h = dev_to_shost(t->dev.parent);
    t->state = STARGET_DEL;
    transport_destroy_device(&t->dev);
    unsigned long flags;
    spin_lock_irqsave(h->host_lock, flags);
    // The target leaves the list only after the driver has let go of it, so scsi_alloc_target
    // cannot set up a successor for the same id too early. The host lock is held, so
    // target_destroy must not sleep.
    if (h->hostt->target_destroy) h->hostt->target_destroy(t);
    list_del_init(&t->siblings);
    spin_unlock_irqrestore(h->host_lock, flags);
    put_device(&t->dev);
}

// Makes a fixed-width field printable in place. From the first zero byte on everything becomes a
// space, so "AB", a zero and "CDEFG" end up as "AB" and six spaces.
void scsi_inq_str(char* field, unsigned len) {
    bool blank = false;
    for (unsigned i = 0; i < len; i++) {
        if (!field[i]) blank = true;
        if (blank || field[i] < 0x20 || field[i] > 0x7e) field[i] = ' ';
    }
}

// Asks for a short INQUIRY first, since some units fail on long ones. Pass 2 repeats it with the
// larger length that the flags, an earlier probe or the answer itself suggest; if that fails, pass
// 3 returns to the short length. inq must hold 256 bytes. On success the unit's inquiry_len and
// the level of both unit and target are set.
int scsi_probe_lun(scsi_device* s, u8* inq, unsigned first_len, u32* bflags) {
    unsigned try_len = first_len, last_len = first_len;
    int result = 0;
    int pass = 1;
next_pass:
    for (int tries = 0; tries < 3; tries++) {
        u8 cmd[6] = {INQUIRY, 0, 0, 0, static_cast<u8>(try_len), 0};
        memset(inq, 0, try_len);
        scsi_sense_hdr sshdr;
        int resid = 0;
        result = scsi_execute_req(s, cmd, DMA_FROM_DEVICE, inq, try_len, &sshdr,
                                  static_cast<int>(HZ / 2 + HZ * scsi_inq_timeout), 3, &resid);
        if (result) {
            // Only a unit attention with one of these two codes is worth another try, up to three
            // in all; any other error ends the loop at once.
            if ((driver_byte(static_cast<u32>(result)) & DRIVER_SENSE) && scsi_sense_valid(&sshdr) &&
                sshdr.sense_key == UNIT_ATTENTION && (sshdr.asc == 0x28 || sshdr.asc == 0x29) && sshdr.ascq == 0)
                continue;
        } else if (resid == static_cast<int>(try_len)) {
            continue;  // nothing transferred
        }
        break;
    }
    if (result == 0) {
        // The strings are cleaned before the flag lookup, which compares vendor and model.
        scsi_inq_str(reinterpret_cast<char*>(&inq[8]), 8);
        scsi_inq_str(reinterpret_cast<char*>(&inq[16]), 16);
        scsi_inq_str(reinterpret_cast<char*>(&inq[32]), 4);
        // Byte 4 counts what follows the first five bytes: 31 means 36 in all and needs no second
        // pass, 91 means 96 and does. The length has to fit the one byte used in the command, so a
        // sum above 255 falls back to first_len.
        unsigned response_len = inq[4] + 5u;
        if (response_len > 255) response_len = first_len;
        *bflags = scsi_get_device_flags(s, reinterpret_cast<char*>(&inq[8]), reinterpret_cast<char*>(&inq[16]));
        if (pass == 1) {
            unsigned next;
            if (*bflags & BLIST_INQUIRY_36)
                next = 36;
            else if (*bflags & BLIST_INQUIRY_58)
                next = 58;
            else if (s->inquiry_len)
                next = s->inquiry_len;
            else
                next = response_len;
            if (next > try_len) {
                pass = 2;
                last_len = try_len;
                try_len = next;
                goto next_pass;
            }
        }
        // Counts only bytes that were both asked for and announced by the unit.
        last_len = try_len < response_len ? try_len : response_len;
    } else if (pass == 2) {
        sdev_printk(KERN_INFO, s, "scsi scan: %d byte inquiry failed.  Consider BLIST_INQUIRY_36 for this device\n",
                    try_len);
        pass = 3;
        try_len = last_len;
        goto next_pass;
    }
    if (result) return -EIO;
    s->inquiry_len = static_cast<u8>(last_len);
    if (s->inquiry_len < 36) {
        sdev_printk(KERN_INFO, s, "scsi scan: INQUIRY result too short (%d), using 36\n", s->inquiry_len);
        // scsi_add_lun uses the strings up to byte 35, so a shorter answer is still treated as 36
        // bytes; the rest was zeroed before the command.
        s->inquiry_len = 36;
    }
    s->scsi_level = inq[2] & 7;
    // Levels are stored one above the reported version from 2 on, which frees the value 2 for a
    // version 1 unit with response format 1 (CCS). Reported 1 stays 1 or becomes 2, reported 2
    // becomes 3, and 5 becomes 6.
    if (s->scsi_level >= 2 || (s->scsi_level == 1 && (inq[3] & 0xf) == 1)) s->scsi_level++;
    starget_of(s)->scsi_level = s->scsi_level;
    s->lun_in_cdb = s->scsi_level <= SCSI_2 && s->scsi_level != SCSI_UNKNOWN && !s->host->no_scsi2_lun_in_cdb;
    return 0;
}

// Turns the INQUIRY data and flags into the unit's settings and makes it usable. Any result other
// than SCSI_SCAN_LUN_PRESENT leaves the unit half set up, and scsi_probe_and_add_lun then removes
// it.
int scsi_add_lun(scsi_device* s, const u8* inq, u32* bflags, int async) {
    s->inquiry = static_cast<u8*>(kmemdup(inq, s->inquiry_len > 36 ? s->inquiry_len : 36, GFP_ATOMIC));
    if (!s->inquiry) return SCSI_SCAN_NO_RESPONSE;
    // These point into the copy and have no terminators, hence the widths in the message below.
    s->vendor = reinterpret_cast<const char*>(s->inquiry + 8);
    s->model = reinterpret_cast<const char*>(s->inquiry + 16);
    s->rev = reinterpret_cast<const char*>(s->inquiry + 32);
    if (!strncmp(s->vendor, "ATA     ", 8)) s->allow_restart = 1;
    if (*bflags & BLIST_IS_CDROM) {
        s->type = TYPE_ROM;
        s->removable = 1;
    } else {
        s->type = inq[0] & 0x1f;
        s->removable = (inq[1] & 0x80) >> 7;
        if (scsi_is_wlun(s->lun) && s->type != TYPE_WLUN) {
            sdev_printk(KERN_WARNING, s, "%s: correcting incorrect peripheral device type 0x%x for W-LUN 0x%16xhN\n",
                        "scsi_add_lun", s->type, static_cast<unsigned>(s->lun));
            s->type = TYPE_WLUN;
        }
    }
    if ((s->type == TYPE_ROM || s->type == TYPE_RBC) && !(*bflags & BLIST_REPORT_LUNS_SCSI2)) *bflags |= BLIST_NO_REPORT_LUNS;
    s->inq_periph_qual = (inq[0] >> 5) & 7;
    s->lockable = s->removable;
    s->soft_reset = (inq[7] & 1) && ((inq[3] & 7) == 2);
    // Byte 56 is looked at only if the unit sent that many bytes; with 36 it lies outside the
    // copy.
    s->ppr = s->scsi_level >= SCSI_3 || (s->inquiry_len > 56 && (inq[56] & 0x04));
    s->wdtr = (inq[7] & 0x60) != 0;
    s->sdtr = (inq[7] & 0x10) != 0;
    sdev_printk(KERN_NOTICE, s, "%s %.8s %.16s %.4s PQ: %d ANSI: %d%s\n", scsi_device_type(s->type), s->vendor,
                s->model, s->rev, s->inq_periph_qual, inq[2] & 7, (inq[3] & 0xf) == 1 ? " CCS" : "");
    if (s->scsi_level >= SCSI_2 && (inq[7] & 2) && !(*bflags & BLIST_NO_TAGS)) {
        s->tagged_supported = 1;
        s->simple_tags = 1;
    }
    if (!(*bflags & BLIST_SLOW)) s->borken = 0;
    if (*bflags & BLIST_NO_UPPER_DRIVER) s->no_uld_attach = 1;
    if (*bflags & BLIST_SELECT_WITHOUT_ATN) s->select_no_atn = 1;
    if (*bflags & BLIST_MAX_512_SECTORS) blk_queue_max_hw_sectors(s->request_queue, 512);
    if (*bflags & BLIST_NO_START_ON_ADD) s->no_start_on_add = 1;
    if (*bflags & BLIST_ONE_LUN_AT_A_TIME) starget_of(s)->single_lun = 1;
    s->use_10_for_rw = 1;
    if (*bflags & BLIST_SKIP_MODE_PAGE_08) s->skip_mode_page_8 = 1;
    if (*bflags & BLIST_SKIP_MODE_PAGE_3F) s->skip_mode_page_3f = 1;
    if (*bflags & BLIST_MODE_SENSE_10) s->use_10_for_ms = 1;
    if (*bflags & BLIST_NO_OPCODE_REPORT) s->no_report_opcodes = 1;
    // A unit that may not go to SDEV_RUNNING is tried with SDEV_BLOCK, so that one blocked while
    // being created can still be completed.
    if (scsi_device_set_state(s, SDEV_RUNNING) && scsi_device_set_state(s, SDEV_BLOCK)) {
        sdev_printk(KERN_ERR, s, "in wrong state %s to complete scan\n", scsi_device_state_name(s->sdev_state));
        return SCSI_SCAN_NO_RESPONSE;
    }
    if (*bflags & BLIST_MODE_PAGE_3F_192) s->mode_page_3f_192 = 1;
    if (*bflags & BLIST_NO_LOCK) s->lockable = 0;
    if (*bflags & BLIST_RETRY_HW_ERROR) s->retry_hw_error = 1;
    if (*bflags & BLIST_NO_PROTECTION) s->no_protection = 1;
    s->eh_timeout = 10 * HZ;
    // If both flags are set, the one that asks for the pages wins.
    if (*bflags & BLIST_READ_VPD_PAGES)
        s->try_vpd_pages = 1;
    else if (*bflags & BLIST_NO_VPD_PAGES)
        s->skip_vpd_pages = 1;
    transport_configure_device(&s->sdev_gendev);
    if (s->host->hostt->slave_configure) {
        int r = s->host->hostt->slave_configure(s);
        if (r) {
            // As with slave_alloc, -ENXIO is a quiet refusal and other errors are logged; either
            // way the unit is dropped.
            if (r != -ENXIO) sdev_printk(KERN_ERR, s, "failed to configure device\n");
            return SCSI_SCAN_NO_RESPONSE;
        }
    }
    if (s->scsi_level >= SCSI_3) scsi_attach_vpd(s);
    // Taken after slave_configure, which may have changed the depth.
    s->max_queue_depth = s->queue_depth;
    s->sdev_bflags = *bflags;
    // With async set the unit is not registered in sysfs here, yet it still counts as present.
    if (!async && scsi_sysfs_add_sdev(s)) return SCSI_SCAN_NO_RESPONSE;
    return SCSI_SCAN_LUN_PRESENT;
}

// Probes one LUN and attaches it if a unit answers. Where sdevp is given and the result is
// SCSI_SCAN_LUN_PRESENT, the caller gets a reference to put. bflagsp receives the unit's flags. A
// unit that cannot be attached is removed before returning.
int scsi_probe_and_add_lun(scsi_target* t, u64 lun, u32* bflagsp, scsi_device** sdevp, int rescan, void* hostdata) {
    scsi_host* h = dev_to_shost(t->dev.parent);
    scsi_device* s = scsi_device_lookup_by_target(t, lun);
    u32 bflags = 0;
    int res = SCSI_SCAN_NO_RESPONSE;
    if (s) {
        // A unit past its creation, or any known unit on a rescan, is reported as it is without a
        // new INQUIRY. The lookup's reference passes to the caller or is dropped.
        if (rescan || (s->sdev_state != SDEV_CREATED && s->sdev_state != SDEV_CREATED_BLOCK)) {
            if (sdevp)
                *sdevp = s;
            else
                scsi_device_put(s);
            if (bflagsp) *bflagsp = scsi_get_device_flags(s, s->vendor, s->model);
            return SCSI_SCAN_LUN_PRESENT;
        }
        scsi_device_put(s);
    } else {
        s = scsi_alloc_sdev(t, lun, hostdata);
    }
    if (!s) return SCSI_SCAN_NO_RESPONSE;
    u8* inq = static_cast<u8*>(kmalloc(256, GFP_ATOMIC));
    if (!inq) goto out_free_sdev;
    if (scsi_probe_lun(s, inq, s->inquiry_len ? s->inquiry_len : 36, &bflags)) goto out_free_result;
    if (bflagsp) *bflagsp = bflags;
    // The top three bits say whether a unit is there: 0x7f gives 3, so something answered but not
    // at this LUN. SCSI_SCAN_TARGET_PRESENT lets __scsi_scan_target go on to look for other LUNs.
    if (((inq[0] >> 5) == 3) && !(bflags & BLIST_ATTACH_PQ3)) {
        res = SCSI_SCAN_TARGET_PRESENT;
        goto out_free_result;
    }
    // Qualifier 1 with type 0x1f, a first byte of 0x3f, also means no unit here. Well-known LUNs
    // are exempt and go on to scsi_add_lun.
    if (((inq[0] >> 5) == 1 || t->pdt_1f_for_no_lun) && (inq[0] & 0x1f) == 0x1f && !scsi_is_wlun(lun)) {
        res = SCSI_SCAN_TARGET_PRESENT;
        goto out_free_result;
    }
    res = scsi_add_lun(s, inq, &bflags, h->async_scan);
    if (res == SCSI_SCAN_LUN_PRESENT && (bflags & BLIST_UNLOCK_KEY)) {
        // These drives hold their medium until told the key page; whether
        // the unlock took is not ours to judge.
        s->lockable = 0;
        sdev_printk(KERN_NOTICE, s, "unlocking floptical drive\n");
        const u8 cmd[6] = {MODE_SENSE, 0, 0x2e, 0, 0x2a, 0};
        ignore_result(scsi_execute_req(s, cmd, DMA_FROM_DEVICE, inq, 0x2a, nullptr, 2 * HZ, 3, nullptr));
    }
out_free_result:
    kfree(inq);
out_free_sdev:
    if (res == SCSI_SCAN_LUN_PRESENT) {
        if (sdevp) {
            // If the reference cannot be had, the unit is already unusable for the caller, so it
            // is removed and reported as no response.
            if (scsi_device_get(s) == 0) {
                *sdevp = s;
            } else {
                __scsi_remove_device(s);
                res = SCSI_SCAN_NO_RESPONSE;
            }
        }
    } else {
        __scsi_remove_device(s);
    }
    return res;
}

// Probes upward from LUN 1, LUN 0 having been done by the caller, and stops at the first gap
// unless the target is flagged as sparse.
void scsi_sequential_lun_scan(scsi_target* t, u32 bflags, int scsi_level, int rescan) {
    scsi_host* h = dev_to_shost(t->dev.parent);
    u64 max_dev_lun;
    bool sparse = false;
    if (bflags & BLIST_SPARSE_LUNS) {
        max_dev_lun = static_cast<u32>(h->max_lun);
        sparse = true;
    } else {
        max_dev_lun = max_scsi_luns < h->max_lun ? max_scsi_luns : h->max_lun;
    }
    if (bflags & BLIST_ALL_LUNS) max_dev_lun = static_cast<u32>(h->max_lun);
    if ((bflags & BLIST_MAX_5_LUNS) && max_dev_lun > 5) max_dev_lun = 5;
    // The bound is exclusive and each cap only lowers it. A target below SCSI_3 without special
    // flags on a host with max_lun 512 ends at 8, so LUNs 1 to 7 are tried; a newer one ends at
    // 256.
    if (scsi_level < SCSI_3 && !(bflags & BLIST_LUNS_ABOVE_7) && max_dev_lun > 8) max_dev_lun = 8;
    if (!(bflags & BLIST_LUNS_ABOVE_255) && max_dev_lun > 256) max_dev_lun = 256;
    for (u64 lun = 1; lun < max_dev_lun; lun++)
        if (scsi_probe_and_add_lun(t, lun, nullptr, nullptr, rescan, nullptr) != SCSI_SCAN_LUN_PRESENT && !sparse)
            return;
}

// 0 when the target was dealt with, 1 when the sequential scan must run.
int scsi_report_lun_scan(scsi_target* t, u32 bflags, int rescan) {
    scsi_host* h = dev_to_shost(t->dev.parent);
    if (bflags & BLIST_NO_REPORT_LUNS) return 1;
    if (t->scsi_level < SCSI_2 && t->scsi_level != SCSI_UNKNOWN) return 1;
    if (t->scsi_level < SCSI_3 && (!(bflags & BLIST_REPORT_LUNS_SCSI2) || h->max_lun <= 8)) return 1;
    // For a target that passed the tests above, 0 keeps the sequential scan from running as well,
    // which leaves LUN 0 alone.
    if (bflags & BLIST_LUN0_ONLY) return 0;
    if (t->no_report_luns) return 1;
    scsi_device* s = scsi_device_lookup_by_target(t, 0);
    if (!s) {
        // The command needs a unit to be sent through. If LUN 0 is not attached, one is made for
        // the purpose and removed at the end unless the scan attaches it.
        s = scsi_alloc_sdev(t, 0, nullptr);
        if (!s) return 0;
        if (scsi_device_get(s)) {
            __scsi_remove_device(s);
            return 0;
        }
    }
    int ret = 0;
    // The first buffer holds an 8-byte header and 511 entries of 8 bytes.
    u64 length = 4096;
    u8* buf = nullptr;
    bool done = false;
    while (!done) {
        // The command has a 32-bit length field, so a longer list cannot be requested and is
        // handled like a failed allocation.
        if (length > 0xffffffffull) {
            buf = nullptr;
        } else {
            buf = static_cast<u8*>(kmalloc(static_cast<size_t>(length), GFP_KERNEL));
        }
        if (!buf) {
            sdev_printk(KERN_ERR, s,
                        "%s: Allocation failure during SCSI scanning, some SCSI devices might not be configured\n",
                        "scsi_report_lun_scan");
            goto out;
        }
        u8 cmd[12] = {REPORT_LUNS};
        put_be32(static_cast<u32>(length), &cmd[6]);
        int result = -1;
        for (int retries = 0; retries < 3; retries++) {
            scsi_sense_hdr sshdr;
            memset(buf, 0, static_cast<size_t>(length));
            result = scsi_execute_req(s, cmd, DMA_FROM_DEVICE, buf, static_cast<unsigned>(length), &sshdr,
                                      6 * HZ, 3, nullptr);
            if (result == 0) break;
            // Valid sense other than a unit attention is a firm refusal. Everything else is tried
            // again, up to three times.
            if (scsi_sense_valid(&sshdr) && sshdr.sense_key != UNIT_ATTENTION) break;
        }
        if (result) {
            // The target would not list its LUNs, so the caller falls back to the sequential scan.
            ret = 1;
            goto out_free;
        }
        u64 list_len = get_be32(buf);
        // The target has more LUNs than fit. A list of 8000 bytes needs 8008, so the buffer is
        // replaced by one of that size and the command sent again.
        if (list_len + 8 > length) {
            kfree(buf);
            buf = nullptr;
            length = list_len + 8;
            continue;
        }
        done = true;
        u32 num = static_cast<u32>(list_len / 8);
        const auto* luns = reinterpret_cast<const scsi_lun*>(buf + 8);
        for (u32 i = 0; i < num; i++) {
            u64 lun = scsilun_to_int(&luns[i]);
            if (lun > h->max_lun) {
                sdev_printk(KERN_WARNING, s, "lun%llu has a LUN larger than allowed by the host adapter\n",
                            static_cast<unsigned long long>(lun));
                continue;
            }
            // Only silence ends the walk; an answer without a unit at that LUN lets it go on.
            if (scsi_probe_and_add_lun(t, lun, nullptr, nullptr, rescan, nullptr) == SCSI_SCAN_NO_RESPONSE) {
                sdev_printk(KERN_ERR, s, "Unexpected response from lun %llu while scanning, scan aborted\n",
                            static_cast<unsigned long long>(lun));
                break;
            }
        }
    }
out_free:
    kfree(buf);
out:
    // If the list named LUN 0 and the probe attached it, its state has moved on and the unit
    // stays.
    if (s->sdev_state == SDEV_CREATED || s->sdev_state == SDEV_CREATED_BLOCK) {
        // Made only for this command.
        scsi_device_put(s);
        __scsi_remove_device(s);
    } else {
        scsi_device_put(s);
    }
    return ret;
}

void __scsi_scan_target(device* parent, u32 channel, u32 id, u64 lun, int rescan) {
    scsi_host* h = dev_to_shost(parent);
    // The host adapter occupies this id on the bus itself, so it is not probed.
    if (h->this_id == static_cast<int>(id)) return;
    scsi_target* t = scsi_alloc_target(parent, channel, id);
    if (!t) return;
    scsi_autopm_get_target(t);
    if (lun != SCAN_WILD_CARD_LUN) {
        scsi_probe_and_add_lun(t, lun, nullptr, nullptr, rescan, nullptr);
    } else {
        u32 bflags = 0;
        // LUN 0 goes first: its answer shows that the target exists, and supplies the flags and
        // level that choose between the two ways of finding the rest.
        int res = scsi_probe_and_add_lun(t, 0, &bflags, nullptr, rescan, nullptr);
        if (res == SCSI_SCAN_LUN_PRESENT || res == SCSI_SCAN_TARGET_PRESENT) {
            if (scsi_report_lun_scan(t, bflags, rescan)) scsi_sequential_lun_scan(t, bflags, t->scsi_level, rescan);
        }
    }
    scsi_autopm_put_target(t);
    // Gives back both references from scsi_alloc_target. The reap comes first because it still
    // uses the target; if no unit or other user holds it, the target is destroyed here.
    scsi_target_reap(t);
    put_device(&t->dev);
}

// Scans of one host run one at a time, after any earlier host's unfinished
// scan, with the host awake and only while it can take commands.
template <typename Scan>
void scsi_scan_guarded(scsi_host* h, Scan scan) {
    mutex_guard g(&h->scan_mutex);
    if (!h->async_scan) ignore_result(scsi_complete_async_scans());
    // A failed scsi_autopm_get_host has already dropped its count, so leaving without a put is
    // balanced.
    if (!scsi_host_scan_allowed(h) || scsi_autopm_get_host(h)) return;
    scan();
    scsi_autopm_put_host(h);
}

void scsi_scan_channel(scsi_host* h, u32 channel, u32 id, u64 lun, int rescan) {
    if (id == SCAN_WILD_CARD) {
        for (u32 i = 0; i < h->max_id; i++) {
            // With max_id 16 and reverse ordering, i = 0 gives id 15 and i = 15 gives id 0.
            u32 order_id = h->reverse_ordering ? h->max_id - i - 1 : i;
            __scsi_scan_target(&h->shost_gendev, channel, order_id, lun, rescan);
        }
    } else {
        __scsi_scan_target(&h->shost_gendev, channel, id, lun, rescan);
    }
}

}  // namespace

void scsi_target_reap(scsi_target* t) {
    scsi_host* h = dev_to_shost(t->dev.parent);
    bool last;
    int state;
    {
        // scsi_alloc_target and scsi_remove_target take their reap references under the same lock,
        // so a target found there cannot reach 0 between their test and their increment.
        spin_irqsave_guard g(h->host_lock);
        BUG_ON(t->state == STARGET_DEL);
        last = --t->reap_ref == 0;
        state = t->state;
    }
    if (!last) return;
    // A target still in STARGET_CREATED was not made visible, so there is nothing to take out of
    // the device tree.
    if (state != STARGET_CREATED) {
        transport_remove_device(&t->dev);
        device_del(&t->dev);
    }
    scsi_target_destroy(t);
}

int scsi_scan_host_selected(scsi_host* h, u32 channel, u32 id, u64 lun, int rescan) {
    // max_channel is itself a valid channel, while max_id and max_lun are one past the last: with
    // max_channel 0 and max_id 16, channel 0 and ids 0 to 15 pass. The wild cards skip their
    // checks.
    if ((channel != SCAN_WILD_CARD && channel > h->max_channel) || (id != SCAN_WILD_CARD && id >= h->max_id) ||
        (lun != SCAN_WILD_CARD_LUN && lun >= h->max_lun))
        return -EINVAL;
    scsi_scan_guarded(h, [&] {
        if (channel == SCAN_WILD_CARD) {
            for (u32 c = 0; c <= h->max_channel; c++) scsi_scan_channel(h, c, id, lun, rescan);
        } else {
            scsi_scan_channel(h, channel, id, lun, rescan);
        }
    });
    // Says only that the address was valid; the scan may have found nothing or been skipped
    // because the host could not take commands.
    return 0;
}

// For host drivers that find their targets themselves; parent is the
// host's device.
void scsi_scan_target(device* parent, u32 channel, u32 id, u64 lun, int rescan) {
    if (scsi_scan_type_none()) return;
    scsi_scan_guarded(dev_to_shost(parent), [&] { __scsi_scan_target(parent, channel, id, lun, rescan); });
}
EXPORT_SYMBOL(scsi_scan_target);

void scsi_scan_host(scsi_host* h) {
    if (scsi_scan_type_none() || scsi_autopm_get_host(h)) return;
    // A driver with scan_finished discovers its units itself. It is polled about every 10 ms with
    // the jiffies elapsed since the start, and there is no limit here, so the driver has to report
    // completion at some point.
    if (h->hostt->scan_finished) {
        unsigned long start = jiffies;
        if (h->hostt->scan_start) h->hostt->scan_start(h);
        while (!h->hostt->scan_finished(h, jiffies - start)) msleep(10);
    } else {
        ignore_result(scsi_scan_host_selected(h, SCAN_WILD_CARD, SCAN_WILD_CARD, SCAN_WILD_CARD_LUN, 0));
    }
    scsi_autopm_put_host(h);
}

scsi_device* __scsi_add_device(scsi_host* h, u32 channel, u32 id, u64 lun, void* hostdata) {
    if (scsi_scan_type_none()) return static_cast<scsi_device*>(ERR_PTR(-ENODEV));
    // Stays in place if the guarded scan is skipped or finds no unit, so the caller gets an error
    // pointer and not null. On success it is replaced by a unit whose reference the caller must
    // put.
    scsi_device* s = static_cast<scsi_device*>(ERR_PTR(-ENODEV));
    scsi_target* t = scsi_alloc_target(&h->shost_gendev, channel, id);
    if (!t) return static_cast<scsi_device*>(ERR_PTR(-ENOMEM));
    scsi_scan_guarded(h, [&] { scsi_probe_and_add_lun(t, lun, nullptr, &s, 1, hostdata); });
    scsi_target_reap(t);
    put_device(&t->dev);
    return s;
}

int scsi_add_device(scsi_host* h, u32 channel, u32 id, u64 lun) {
    scsi_device* s = __scsi_add_device(h, channel, id, lun, nullptr);
    if (IS_ERR(s)) return static_cast<int>(PTR_ERR(s));
    // The caller receives no pointer, so the reference goes back at once; the unit stays attached.
    scsi_device_put(s);
    return 0;
}

void scsi_rescan_device(device* dev) {
    // The device lock keeps the driver from being unbound between the test and the call.
    device_lock(dev);
    if (dev->driver) {
        scsi_driver* drv = to_scsi_driver(dev->driver);
        // The module reference keeps the driver's code loaded while rescan runs.
        if (drv->rescan && try_module_get(drv->gendrv.owner)) {
            drv->rescan(dev);
            module_put(drv->gendrv.owner);
        }
    }
    device_unlock(dev);
}

void scsi_forget_host(scsi_host* h) {
    // Removal cannot run under the spinlock, and the list may change once it is released, so each
    // round starts again from the head. Units in SDEV_DEL may still be linked and are passed over,
    // or the loop would pick them forever.
    for (;;) {
        scsi_device* victim = nullptr;
        {
            spin_irqsave_guard g(h->host_lock);
            scsi_device* s;
            list_for_each_entry(s, &h->devices, siblings) {
                if (s->sdev_state != SDEV_DEL) {
                    victim = s;
                    break;
                }
            }
        }
        if (!victim) return;
        __scsi_remove_device(victim);
    }
}

// Every target that is dev or a child of it goes, with all its units. A
// reap reference keeps the target in the host's list while the lock is
// let go; new targets are appended, so the walk goes on from there.
void scsi_remove_target(device* dev) {
    // Climbs from dev to the host above it; without one there is nothing to do.
    device* hd = dev;
    while (hd && !scsi_is_host_device(hd)) hd = hd->parent;
    if (!hd) return;
    scsi_host* h = dev_to_shost(hd);
    scsi_target* last = nullptr;
    unsigned long flags;
    spin_lock_irqsave(h->host_lock, flags);
    scsi_target* t;
    list_for_each_entry(t, &h->targets, siblings) {
        if (t->state == STARGET_DEL || (&t->dev != dev && t->dev.parent != dev)) continue;
        WARN_ONCE(t->reap_ref == 0, "scsi_remove_target: a target without references\n");
        t->reap_ref++;
        spin_unlock_irqrestore(h->host_lock, flags);
        // The previous target is let go only after the current one has its own reference, and
        // outside the lock, which scsi_target_reap takes itself.
        if (last) scsi_target_reap(last);
        last = t;
        for (;;) {
            scsi_device* victim = nullptr;
            {
                spin_irqsave_guard g(h->host_lock);
                scsi_device* s;
                list_for_each_entry(s, &h->devices, siblings) {
                    // A unit whose reference cannot be taken is passed over. The reference keeps
                    // the chosen one alive after the lock is dropped, until its removal is done.
                    if (s->channel == t->channel && s->id == t->id && s->sdev_state != SDEV_DEL &&
                        scsi_device_get(s) == 0) {
                        victim = s;
                        break;
                    }
                }
            }
            if (!victim) break;
            scsi_remove_device(victim);
            scsi_device_put(victim);
        }
        spin_lock_irqsave(h->host_lock, flags);
    }
    spin_unlock_irqrestore(h->host_lock, flags);
    if (last) scsi_target_reap(last);
}
EXPORT_SYMBOL(scsi_remove_target);

// Host scans finish in their caller, so there is never one left to wait for.
int scsi_complete_async_scans() { return 0; }
