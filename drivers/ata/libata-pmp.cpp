// Port multipliers: one host link fanned out to up to fifteen device links.
// The multiplier is device 0 of the host link; its registers (and the
// fan-out links' SATA registers) are reached by READ/WRITE PORT MULTIPLIER
// commands. Its error handler recovers the multiplier first, then the
// fan-out links, and follows PHY events the multiplier reports per port.
#include <ulvek/libata.h>

#include <ulvek/bug.h>
#include <ulvek/dma-mapping.h>
#include <ulvek/errno.h>
#include <ulvek/jiffies.h>
#include <ulvek/kernel.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "libata.h"

namespace {

// General status and control registers.
enum : int {
    SATA_PMP_GSCR_PROD_ID = 0, SATA_PMP_GSCR_REV = 1, SATA_PMP_GSCR_PORT_INFO = 2, SATA_PMP_GSCR_ERROR = 32,
    SATA_PMP_GSCR_ERROR_EN = 33, SATA_PMP_GSCR_FEAT = 64, SATA_PMP_GSCR_FEAT_EN = 96,
    SATA_PMP_GSCR_SII_POL = 129,
};
constexpr int sata_pmp_gscr_regs[] = {SATA_PMP_GSCR_PROD_ID, SATA_PMP_GSCR_REV, SATA_PMP_GSCR_PORT_INFO,
                                      SATA_PMP_GSCR_ERROR,   SATA_PMP_GSCR_ERROR_EN, SATA_PMP_GSCR_FEAT,
                                      SATA_PMP_GSCR_FEAT_EN};
constexpr u32 SATA_PMP_FEAT_NOTIFY = 1u << 3;
constexpr unsigned SATA_PMP_RW_TIMEOUT = 3000;
constexpr int SATA_PMP_LINK_TRIES = 3;
constexpr int SATA_PMP_TRIES = 5;

u32 vendor_of(const u32* gscr) { return gscr[SATA_PMP_GSCR_PROD_ID] & 0xffff; }
u32 devid_of(const u32* gscr) { return gscr[SATA_PMP_GSCR_PROD_ID] >> 16; }
u32 rev_of(const u32* gscr) { return (gscr[SATA_PMP_GSCR_REV] >> 8) & 0xff; }
int nr_ports_of(const u32* gscr) { return int(gscr[SATA_PMP_GSCR_PORT_INFO] & 0xf); }

// One register of the multiplier (port 15) or of a fan-out port's link;
// the answer is an error mask.
u32 sata_pmp_rw(ata_link* link, int reg, u8 command, u32* val) {
    ata_port* ap = link->ap;
    ata_device* pmp_dev = &ap->link.device[0];
    ata_tf tf;
    ata_tf_init(pmp_dev, &tf);
    tf.command = command;
    tf.protocol = prot_nodata;
    tf.flags |= ATA_TFLAG_ISADDR | ATA_TFLAG_DEVICE | ATA_TFLAG_LBA48;
    tf.feature = u8(reg);
    tf.device = u8(link->pmp);
    if (command == ATA_CMD_PMP_WRITE) {
        tf.nsect = u8(*val);
        tf.lbal = u8(*val >> 8);
        tf.lbam = u8(*val >> 16);
        tf.lbah = u8(*val >> 24);
    }
    u32 err_mask = ata_exec_internal(pmp_dev, &tf, nullptr, DMA_NONE, nullptr, 0, SATA_PMP_RW_TIMEOUT);
    if (err_mask || command == ATA_CMD_PMP_WRITE) return err_mask;
    *val = tf.nsect | u32(tf.lbal) << 8 | u32(tf.lbam) << 16 | u32(tf.lbah) << 24;
    return 0;
}

u32 sata_pmp_read(ata_link* link, int reg, u32* val) { return sata_pmp_rw(link, reg, ATA_CMD_PMP_READ, val); }
u32 sata_pmp_write(ata_link* link, int reg, u32 val) { return sata_pmp_rw(link, reg, ATA_CMD_PMP_WRITE, &val); }

int sata_pmp_read_gscr(ata_device* dev, u32* gscr) {
    for (int reg : sata_pmp_gscr_regs) {
        u32 err_mask = sata_pmp_read(dev->link, reg, &gscr[reg]);
        if (err_mask) {
            ata_dev_err(dev, "failed to read PMP GSCR[%d] (Emask=0x%x)\n", reg, err_mask);
            return -EIO;
        }
    }
    return 0;
}

const char* sata_pmp_spec_rev_str(const u32* gscr) {
    u32 rev = gscr[SATA_PMP_GSCR_REV];
    if (rev & (1u << 3)) return "1.2";
    if (rev & (1u << 2)) return "1.1";
    if (rev & (1u << 1)) return "1.0";
    return "<unknown>";
}

int sata_pmp_configure(ata_device* dev, bool print_info) {
    ata_port* ap = dev->link->ap;
    u32* gscr = dev->gscr;
    u32 vendor = vendor_of(gscr), devid = devid_of(gscr);
    int nr_ports = nr_ports_of(gscr);
    const char* reason;
    u32 err_mask = 0;
    int rc;
    if (!nr_ports) {
        rc = -EINVAL;
        reason = "invalid nr_ports";
        goto fail;
    }
    if ((ap->flags & ATA_FLAG_AN) && (gscr[SATA_PMP_GSCR_FEAT] & SATA_PMP_FEAT_NOTIFY)) dev->flags |= ATA_DFLAG_AN;
    // Report PHY changes of the fan-out ports.
    err_mask = sata_pmp_write(dev->link, SATA_PMP_GSCR_ERROR_EN, SERR_PHYRDY_CHG);
    if (err_mask) {
        rc = -EIO;
        reason = "failed to write GSCR_ERROR_EN";
        goto fail;
    }
    if (vendor == 0x1095 && (devid == 0x3726 || devid == 0x3826)) {
        // This family answers R_OK before the FIS has arrived: turn that off.
        u32 reg;
        err_mask = sata_pmp_read(&ap->link, SATA_PMP_GSCR_SII_POL, &reg);
        if (err_mask) {
            rc = -EIO;
            reason = "failed to read Sil3x26 Private Register";
            goto fail;
        }
        err_mask = sata_pmp_write(&ap->link, SATA_PMP_GSCR_SII_POL, reg & ~1u);
        if (err_mask) {
            rc = -EIO;
            reason = "failed to write Sil3x26 Private Register";
            goto fail;
        }
    }
    if (print_info) {
        ata_dev_info(dev, "Port Multiplier %s, 0x%04x:0x%04x r%d, %d ports, feat 0x%x/0x%x\n",
                     sata_pmp_spec_rev_str(gscr), vendor, devid, int(rev_of(gscr)), nr_ports,
                     gscr[SATA_PMP_GSCR_FEAT_EN], gscr[SATA_PMP_GSCR_FEAT]);
        if (!(dev->flags & ATA_DFLAG_AN))
            ata_dev_info(dev, "Asynchronous notification not supported, hotplug won't work on fan-out ports. "
                              "Use warm-plug instead.\n");
    }
    return 0;
fail:
    ata_dev_err(dev, "failed to configure Port Multiplier (%s, Emask=0x%x)\n", reason, err_mask);
    return rc;
}

int sata_pmp_init_links(ata_port* ap, int nr_ports) {
    if (!ap->pmp_link) {
        auto* links = static_cast<ata_link*>(kzalloc(sizeof(ata_link) * SATA_PMP_MAX_PORTS, GFP_NOIO));
        if (!links) return -ENOMEM;
        for (int i = 0; i < SATA_PMP_MAX_PORTS; i++) {
            ata_link_init(ap, &links[i], i);
            int rc = ata_tlink_add(&links[i]);
            if (rc) {
                while (i-- > 0) ata_tlink_delete(&links[i]);
                kfree(links);
                return rc;
            }
        }
        ap->pmp_link = links;
    }
    for (int i = 0; i < nr_ports; i++) {
        ata_link* link = &ap->pmp_link[i];
        ata_eh_ctx* ehc = &link->eh_context;
        link->flags = 0;
        ehc->i.probe_mask |= (1u << ATA_MAX_DEVICES) - 1;
        ehc->i.action |= act_reset;
    }
    return 0;
}

// Links of some multipliers misbehave under soft resets or power
// management, or carry a known device class.
void sata_pmp_quirks(ata_port* ap) {
    const u32* gscr = ap->link.device[0].gscr;
    u32 vendor = vendor_of(gscr), devid = devid_of(gscr);
    for (int i = 0; i < ap->nr_pmp_links; i++) {
        ata_link* link = &ap->pmp_link[i];
        if (vendor == 0x1095 && (devid == 0x3726 || devid == 0x3826)) {
            link->flags |= ATA_LFLAG_NO_LPM;
            if (link->pmp < 5) link->flags |= ATA_LFLAG_NO_SRST | ATA_LFLAG_ASSUME_ATA;
            if (link->pmp == 5) link->flags |= ATA_LFLAG_NO_SRST | ATA_LFLAG_ASSUME_SEMB;
        } else if (vendor == 0x1095 && devid == 0x4723) {
            link->flags |= ATA_LFLAG_NO_LPM | ATA_LFLAG_NO_SRST | ATA_LFLAG_ASSUME_ATA;
        } else if (vendor == 0x1095 && devid == 0x4726) {
            link->flags |= ATA_LFLAG_NO_LPM;
            if (link->pmp <= 5) link->flags |= ATA_LFLAG_NO_SRST | ATA_LFLAG_ASSUME_ATA;
            if (link->pmp == 6) link->flags |= ATA_LFLAG_NO_SRST | ATA_LFLAG_ASSUME_SEMB;
        } else if (vendor == 0x1095 && (devid == 0x5723 || devid == 0x5733 || devid == 0x5734 || devid == 0x5744)) {
            if (i == ap->nr_pmp_links - 1) link->flags |= ATA_LFLAG_NO_RETRY;
        } else if (vendor == 0x197b && (devid == 0x2352 || devid == 0x0325)) {
            link->flags |= ATA_LFLAG_NO_LPM | ATA_LFLAG_NO_SRST | ATA_LFLAG_ASSUME_ATA;
        }
    }
}

void sata_pmp_detach(ata_device* dev) {
    ata_link* link = dev->link;
    ata_port* ap = link->ap;
    ata_dev_info(dev, "Port Multiplier detaching\n");
    WARN_ON(!ata_is_host_link(link) || dev->devno || link->pmp != SATA_PMP_CTRL_PORT);
    if (ap->ops->pmp_detach) ap->ops->pmp_detach(ap);
    // Disabled devices too: one given up on a failing link still has its
    // SCSI device, which must not outlive the multiplier.
    for (int i = 0; i < ap->nr_pmp_links; i++) ata_eh_detach_dev(&ap->pmp_link[i].device[0]);
    spin_irqsave_guard g(ap->lock);
    ap->nr_pmp_links = 0;
    link->pmp = 0;
}

int sata_pmp_same_pmp(ata_device* dev, const u32* new_gscr) {
    const u32* old_gscr = dev->gscr;
    if (vendor_of(old_gscr) != vendor_of(new_gscr)) {
        ata_dev_info(dev, "Port Multiplier vendor mismatch '0x%x' != '0x%x'\n", vendor_of(old_gscr),
                     vendor_of(new_gscr));
        return 0;
    }
    if (devid_of(old_gscr) != devid_of(new_gscr)) {
        ata_dev_info(dev, "Port Multiplier device ID mismatch '0x%x' != '0x%x'\n", devid_of(old_gscr),
                     devid_of(new_gscr));
        return 0;
    }
    if (nr_ports_of(old_gscr) != nr_ports_of(new_gscr)) {
        ata_dev_info(dev, "Port Multiplier nr_ports mismatch '0x%x' != '0x%x'\n", nr_ports_of(old_gscr),
                     nr_ports_of(new_gscr));
        return 0;
    }
    return 1;
}

int sata_pmp_revalidate(ata_device* dev, u32 new_class) {
    ata_link* link = dev->link;
    ata_port* ap = link->ap;
    u32* gscr = reinterpret_cast<u32*>(ap->sector_buf);
    int rc;
    link->eh_info.action &= ~act_revalidate;
    if (!ata_dev_enabled(dev) || (ata_dev_enabled_class(new_class) && new_class != class_pmp)) {
        rc = -ENODEV;
        goto fail;
    }
    memset(gscr, 0, ATA_SECT_SIZE);
    rc = sata_pmp_read_gscr(dev, gscr);
    if (rc) goto fail;
    if (!sata_pmp_same_pmp(dev, gscr)) {
        rc = -ENODEV;
        goto fail;
    }
    memcpy(dev->gscr, gscr, ATA_SECT_SIZE);
    rc = sata_pmp_configure(dev, false);
    if (rc) goto fail;
    link->eh_context.i.action &= ~act_revalidate;
    return 0;
fail:
    ata_dev_err(dev, "PMP revalidation failed (errno=%d)\n", rc);
    return rc;
}

int sata_pmp_revalidate_quick(ata_device* dev) {
    u32 prod_id;
    u32 err_mask = sata_pmp_read(dev->link, SATA_PMP_GSCR_PROD_ID, &prod_id);
    if (err_mask) {
        ata_dev_err(dev, "failed to read PMP product ID (Emask=0x%x)\n", err_mask);
        return -EIO;
    }
    if (prod_id != dev->gscr[SATA_PMP_GSCR_PROD_ID]) {
        ata_dev_err(dev, "PMP product ID mismatch\n");
        return -EIO;
    }
    return 0;
}

// Resets (when asked) and revalidates the multiplier itself.
int sata_pmp_eh_recover_pmp(ata_port* ap, ata_prereset_fn_t prereset, ata_reset_fn_t softreset,
                            ata_reset_fn_t hardreset, ata_postreset_fn_t postreset) {
    ata_link* link = &ap->link;
    ata_eh_ctx* ehc = &link->eh_context;
    ata_device* dev = &link->device[0];
    int tries = SATA_PMP_TRIES;
    bool detach = false, reval_failed = false;
    int rc;
retry:
    ehc->classes[0] = class_unknown;
    if (ehc->i.action & act_reset) {
        rc = ata_eh_reset(link, 0, prereset, softreset, hardreset, postreset);
        ata_eh_thaw_port(ap);
        if (rc) {
            ata_link_err(link, "failed to reset PMP, giving up\n");
            goto fail;
        }
        // The multiplier was reset: what its fan-out links reported
        // before cannot be trusted, so probe them all.
        for (int i = 0; i < ap->nr_pmp_links; i++) {
            ata_eh_ctx* lehc = &ap->pmp_link[i].eh_context;
            lehc->i.probe_mask |= (1u << ATA_MAX_DEVICES) - 1;
            lehc->i.action |= act_reset;
        }
    }
    if (ehc->i.action & act_revalidate) rc = sata_pmp_revalidate(dev, ehc->classes[0]);
    else rc = sata_pmp_revalidate_quick(dev);
    if (rc) {
        tries--;
        if (rc == -ENODEV) {
            ehc->i.probe_mask |= (1u << ATA_MAX_DEVICES) - 1;
            detach = true;
            tries = min(tries, 2);
        }
        if (tries) {
            // Twice in a row: the link itself may be the trouble.
            if (reval_failed) sata_down_spd_limit(link, 0);
            else reval_failed = true;
            ehc->i.action |= act_reset;
            goto retry;
        }
        ata_dev_err(dev, "failed to recover PMP after %d tries, giving up\n", SATA_PMP_TRIES);
        goto fail;
    }
    ehc->i.flags = 0;
    return 0;
fail:
    sata_pmp_detach(dev);
    if (detach) ata_eh_detach_dev(dev);
    else ata_dev_disable(dev);
    return rc;
}

// A failure of fan-out link `link`: true while the link has tries left,
// else the link is disabled (until a hot plug or scan enables it).
bool sata_pmp_handle_link_fail(ata_link* link, int* link_tries) {
    ata_port* ap = link->ap;
    if (link_tries[link->pmp] && --link_tries[link->pmp]) return true;
    if (!(link->flags & ATA_LFLAG_DISABLED)) {
        ata_link_warn(link, "failed to recover link after %d tries, disabling\n", SATA_PMP_LINK_TRIES);
        spin_irqsave_guard g(ap->lock);
        link->flags |= ATA_LFLAG_DISABLED;
    }
    ata_dev_disable(&link->device[0]);
    link->eh_context.i.action = 0;
    return false;
}

int sata_pmp_eh_recover(ata_port* ap) {
    const ata_port_ops* ops = ap->ops;
    ata_link* pmp_link = &ap->link;
    ata_device* pmp_dev = &pmp_link->device[0];
    ata_eh_ctx* pmp_ehc = &pmp_link->eh_context;
    u32* gscr = pmp_dev->gscr;
    int pmp_tries = SATA_PMP_TRIES;
    int link_tries[SATA_PMP_MAX_PORTS];
    ata_link* link = nullptr;
    u32 err_mask;
    int rc;
    for (int& t : link_tries) t = SATA_PMP_LINK_TRIES;
retry:
    if (!sata_pmp_attached(ap)) {
        rc = ata_eh_recover(ap, ops->prereset, ops->softreset, ops->hardreset, ops->postreset, nullptr);
        if (rc) {
            for (ata_device& d : pmp_link->device) ata_dev_disable(&d);
            return rc;
        }
        if (pmp_dev->class_ != class_pmp) return 0;
        for (int& t : link_tries) t = SATA_PMP_LINK_TRIES;
    }
    rc = sata_pmp_eh_recover_pmp(ap, ops->prereset, ops->softreset, ops->hardreset, ops->postreset);
    if (rc) goto pmp_fail;
    // PHY event notifications would disturb the resets below.
    if (gscr[SATA_PMP_GSCR_FEAT_EN] & SATA_PMP_FEAT_NOTIFY) {
        gscr[SATA_PMP_GSCR_FEAT_EN] &= ~SATA_PMP_FEAT_NOTIFY;
        err_mask = sata_pmp_write(pmp_link, SATA_PMP_GSCR_FEAT_EN, gscr[SATA_PMP_GSCR_FEAT_EN]);
        if (err_mask) {
            ata_link_warn(pmp_link, "failed to disable NOTIFY (err_mask=0x%x)\n", err_mask);
            rc = -EIO;
            goto pmp_fail;
        }
    }
    // Some multipliers report SError.N of a disabled link only after a
    // hard reset of it.
    for (int i = 0; i < ap->nr_pmp_links; i++) {
        link = &ap->pmp_link[i];
        if (!(link->flags & ATA_LFLAG_DISABLED)) continue;
        sata_link_hardreset(link, sata_deb_timing_normal, jiffies + msecs_to_jiffies(5000), nullptr, nullptr);
        rc = sata_scr_write(link, SCR_ERROR, SERR_PHYRDY_CHG);
        if (rc) {
            ata_link_err(link, "failed to clear SError.N (errno=%d)\n", rc);
            goto pmp_fail;
        }
    }
    link = nullptr;
    rc = ata_eh_recover(ap, ops->pmp_prereset, ops->pmp_softreset, ops->pmp_hardreset, ops->pmp_postreset, &link);
    if (rc) goto link_fail;
    {
        u32 sntf;
        if (!sata_scr_read(pmp_link, SCR_NOTIFICATION, &sntf)) sata_scr_write(pmp_link, SCR_NOTIFICATION, sntf);
    }
    // Hot plug cannot work while fan-out links may sleep.
    for (int i = 0; i < ap->nr_pmp_links; i++)
        if (ap->pmp_link[i].lpm_policy > ATA_LPM_MAX_POWER) return 0;
    if (pmp_dev->flags & ATA_DFLAG_AN) {
        gscr[SATA_PMP_GSCR_FEAT_EN] |= SATA_PMP_FEAT_NOTIFY;
        err_mask = sata_pmp_write(pmp_link, SATA_PMP_GSCR_FEAT_EN, gscr[SATA_PMP_GSCR_FEAT_EN]);
        if (err_mask) {
            ata_dev_err(pmp_dev, "failed to write PMP_FEAT_EN (Emask=0x%x)\n", err_mask);
            rc = -EIO;
            goto pmp_fail;
        }
    }
    {
        u32 gscr_error;
        err_mask = sata_pmp_read(pmp_link, SATA_PMP_GSCR_ERROR, &gscr_error);
        if (err_mask) {
            ata_dev_err(pmp_dev, "failed to read PMP_GSCR_ERROR (Emask=0x%x)\n", err_mask);
            rc = -EIO;
            goto pmp_fail;
        }
        int cnt = 0;
        for (int i = 0; i < ap->nr_pmp_links; i++) {
            link = &ap->pmp_link[i];
            if (!(gscr_error & (1u << link->pmp))) continue;
            if (sata_pmp_handle_link_fail(link, link_tries)) {
                ata_ehi_hotplugged(&link->eh_context.i);
                cnt++;
            } else {
                ata_link_warn(link, "PHY status changed but maxed out on retries, giving up\n");
                ata_link_warn(link, "Manually issue scan to resume this link\n");
            }
        }
        if (cnt) {
            ata_port_info(ap, "PMP SError.N set for some ports, repeating recovery\n");
            goto retry;
        }
    }
    return 0;
link_fail:
    if (link && sata_pmp_handle_link_fail(link, link_tries)) {
        pmp_ehc->i.action |= act_reset;
        goto retry;
    }
pmp_fail:
    // The port is going: leave it be.
    if (ap->pflags & ATA_PFLAG_UNLOADING) return rc;
    if (!sata_pmp_attached(ap)) goto retry;
    if (--pmp_tries) {
        pmp_ehc->i.action |= act_reset;
        goto retry;
    }
    ata_port_err(ap, "failed to recover PMP after %d tries, giving up\n", SATA_PMP_TRIES);
    sata_pmp_detach(pmp_dev);
    ata_dev_disable(pmp_dev);
    return rc;
}

}  // namespace

int sata_pmp_attach(ata_device* dev) {
    ata_link* link = dev->link;
    ata_port* ap = link->ap;
    if (!(ap->flags & ATA_FLAG_PMP)) {
        ata_dev_err(dev, "host does not support Port Multiplier\n");
        return -EINVAL;
    }
    if (!ata_is_host_link(link)) {
        ata_dev_err(dev, "Port Multipliers cannot be nested\n");
        return -EINVAL;
    }
    if (dev->devno) {
        ata_dev_err(dev, "Port Multiplier must be the first device\n");
        return -EINVAL;
    }
    WARN_ON(link->pmp != 0);
    link->pmp = SATA_PMP_CTRL_PORT;
    int rc = sata_pmp_read_gscr(dev, dev->gscr);
    if (!rc) rc = sata_pmp_configure(dev, true);
    if (rc) goto fail;
    rc = sata_pmp_init_links(ap, nr_ports_of(dev->gscr));
    if (rc) {
        ata_dev_info(dev, "failed to initialize PMP links\n");
        goto fail;
    }
    {
        spin_irqsave_guard g(ap->lock);
        WARN_ON(ap->nr_pmp_links);
        ap->nr_pmp_links = nr_ports_of(dev->gscr);
    }
    sata_pmp_quirks(ap);
    if (ap->ops->pmp_attach) ap->ops->pmp_attach(ap);
    for (int i = 0; i < ap->nr_pmp_links; i++) sata_link_init_spd(&ap->pmp_link[i]);
    return 0;
fail:
    link->pmp = 0;
    return rc;
}

void sata_pmp_error_handler(ata_port* ap) {
    ata_eh_autopsy(ap);
    ata_eh_report(ap);
    sata_pmp_eh_recover(ap);
    ata_eh_finish(ap);
}

int sata_pmp_qc_defer_cmd_switch(ata_qc* qc) {
    ata_link* link = qc->dev->link;
    ata_port* ap = link->ap;
    if (ap->excl_link == nullptr || ap->excl_link == link) {
        if (ap->nr_active_links == 0 || link->active_tag != ATA_TAG_POISON || link->sactive) {
            qc->flags |= ATA_QCFLAG_CLEAR_EXCL;
            return ata_std_qc_defer(qc);
        }
        ap->excl_link = link;
    }
    return 2;  // another link has the port
}

namespace {
// A fan-out link's SStatus, SError or SControl, kept by the multiplier.
int sata_pmp_scr_rw(ata_link* link, unsigned reg, u8 command, u32* val) {
    if (reg > SCR_CONTROL) return -EINVAL;
    u32 err_mask = sata_pmp_rw(link, int(reg), command, val);
    if (err_mask) {
        ata_link_warn(link, "failed to %s SCR %d (Emask=0x%x)\n", command == ATA_CMD_PMP_READ ? "read" : "write",
                      int(reg), err_mask);
        return -EIO;
    }
    return 0;
}
}  // namespace

int sata_pmp_scr_read(ata_link* link, unsigned reg, u32* val) {
    return sata_pmp_scr_rw(link, reg, ATA_CMD_PMP_READ, val);
}

int sata_pmp_scr_write(ata_link* link, unsigned reg, u32 val) {
    return sata_pmp_scr_rw(link, reg, ATA_CMD_PMP_WRITE, &val);
}

int sata_pmp_set_lpm(ata_link* link, int policy, unsigned) { return sata_link_scr_lpm(link, policy, true); }

int sata_async_notification(ata_port* ap) {
    if (!(ap->flags & ATA_FLAG_AN)) return 0;
    u32 sntf;
    int rc = sata_scr_read(&ap->link, SCR_NOTIFICATION, &sntf);
    if (!rc) sata_scr_write(&ap->link, SCR_NOTIFICATION, sntf);
    auto notify_media = [](ata_device* dev) {
        if (dev->class_ == class_atapi && (dev->flags & ATA_DFLAG_AN)) ata_scsi_media_change_notify(dev);
    };
    if (!sata_pmp_attached(ap)) {
        notify_media(&ap->link.device[0]);
        return 0;
    }
    // Without the register the multiplier must be reporting a PHY change.
    if (rc) {
        ata_port_schedule_eh(ap);
        return 1;
    }
    for (int i = 0; i < ap->nr_pmp_links; i++)
        if (sntf & (1u << ap->pmp_link[i].pmp)) notify_media(&ap->pmp_link[i].device[0]);
    if (sntf & (1u << SATA_PMP_CTRL_PORT)) {
        ata_port_schedule_eh(ap);
        return 1;
    }
    return 0;
}

ata_link* ata_edge_link_next(ata_port* ap, ata_link* link) {
    // A multiplier attached during a walk of the host link ends it.
    if (link == &ap->link) return nullptr;
    if (!sata_pmp_attached(ap)) return link ? nullptr : &ap->link;
    if (!link) return &ap->pmp_link[0];
    int next = int(link - ap->pmp_link) + 1;
    return next < ap->nr_pmp_links ? &ap->pmp_link[next] : nullptr;
}

const ata_port_ops sata_pmp_port_ops = {
    .qc_defer = nullptr, .check_atapi_dma = nullptr, .qc_prep = nullptr, .qc_issue = nullptr,
    .qc_fill_rtf = nullptr, .dev_config = nullptr, .freeze = nullptr, .thaw = nullptr, .prereset = nullptr,
    .softreset = nullptr, .hardreset = nullptr, .postreset = nullptr, .error_handler = sata_pmp_error_handler,
    .lost_interrupt = nullptr, .post_internal_cmd = nullptr, .scr_read = nullptr, .scr_write = nullptr,
    .port_start = nullptr, .port_stop = nullptr, .host_stop = nullptr, .set_lpm = nullptr,
    .pmp_prereset = ata_std_prereset, .pmp_softreset = nullptr, .pmp_hardreset = sata_std_hardreset,
    .pmp_postreset = ata_std_postreset, .pmp_attach = nullptr, .pmp_detach = nullptr, .inherits = &sata_port_ops,
};
