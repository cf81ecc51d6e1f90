// Taskfile ports: commands driven through the classic register block, the
// host state machine that moves PIO blocks and ATAPI packets (under the
// port interrupt or from the polling task on "ata_sff"), lost interrupts,
// device detection by signature, and the resets and error handler of such
// ports.
#include <ulvek/libata-sff.h>

#include <asm/cacheflush.h>
#include <asm/dma-mapping.h>
#include <asm/io.h>
#include <ulvek/bug.h>
#include <ulvek/delay.h>
#include <ulvek/errno.h>
#include <ulvek/init.h>
#include <ulvek/jiffies.h>
#include <ulvek/kernel.h>
#include <ulvek/mm.h>
#include <ulvek/mmzone.h>
#include <ulvek/printk.h>
#include <ulvek/string.h>

#include "libata.h"

namespace {

// Drives one command at a time per port. ata_sff_qc_issue selects the device, loads the registers,
// writes the command and sets ap->hsm_task_state; ata_sff_hsm_move then advances that state from
// status bytes until the command ends. Either the port interrupt or the polling task feeds it, and
// ata_hsm_ok_in_wq tells whose turn a step is. Both sides share the data cursor in the command
// (cursg, cursg_ofs, curbytes) and collect failures in qc->err_mask, where AC_ERR_HSM freezes the
// port instead of completing the command. Resets and the error handler bring the port back and
// classify its devices.
workqueue* ata_sff_wq;

// In bytes, not words: ata_sff_drain_fifo counts 2 per 16-bit read, so a device that never drops
// DRQ costs at most 32768 reads.
constexpr unsigned DRAIN_LIMIT = 65536;

bool has_altstatus(const ata_port* ap) { return ap->ops->sff_check_altstatus || ap->ioaddr.altstatus_addr; }

// The hook wins over the mapped register. Without a hook altstatus_addr must be set, which is what
// has_altstatus tests.
u8 ata_sff_altstatus(ata_port* ap) {
    if (ap->ops->sff_check_altstatus) return ap->ops->sff_check_altstatus(ap);
    return readb(ap->ioaddr.altstatus_addr);
}

// Flushes posted writes: any read of the port does, the alternate status
// has no side effects.
void ata_sff_sync(ata_port* ap) {
    if (has_altstatus(ap)) ata_sff_altstatus(ap);
}

// Busy-waits up to `max` steps of 10 us for `bits` to clear; the last
// status read (0xFF: nothing answers).
u8 ata_sff_busy_wait(ata_port* ap, u8 bits, unsigned max) {
    // `max` must be at least 1, because it is decremented before it is tested. One step is a 10 us
    // delay plus a read, so 300 steps wait about 3 ms. A timeout is not reported as such: the
    // caller has to test `bits` in the returned status again.
    u8 status;
    do {
        udelay(10);
        status = ap->ops->sff_check_status(ap);
        max--;
    } while (status != 0xff && (status & bits) && max > 0);
    return status;
}

// Waits up to about 10 ms for BUSY and DRQ to clear, and returns the last status even if they did
// not.
u8 ata_wait_idle(ata_port* ap) { return ata_sff_busy_wait(ap, ATA_BUSY | ATA_DRQ, 1000); }

// Returns false when the port has neither a hook nor a control register, so that a caller can
// avoid recording in last_ctl a value that was not written.
bool ata_sff_set_devctl(ata_port* ap, u8 ctl) {
    if (ap->ops->sff_set_devctl) {
        ap->ops->sff_set_devctl(ap, ctl);
        return true;
    }
    if (ap->ioaddr.ctl_addr) {
        writeb(ctl, ap->ioaddr.ctl_addr);
        return true;
    }
    return false;
}

}  // namespace

// Selecting a device for a command: settle, select, settle.
void ata_sff_select_for_command(ata_port* ap, unsigned device) {
    // Bit 2 of msg_enable turns on this trace.
    if (ap->msg_enable & (1u << 2))
        ata_port_info(ap, "ata_dev_select: ENTER, device %u, wait %u\n", device, 1u);
    // The first wait lets the device selected so far finish before the selection changes under it;
    // the second covers the newly selected one. Neither result is checked, so a device that stays
    // busy only delays the command.
    ata_wait_idle(ap);
    ap->ops->sff_dev_select(ap, device);
    ata_wait_idle(ap);
}

namespace {

// True when the link can be queried through the SATA registers. Where it is false, the error
// handler drops the built-in hardresets and ata_sff_softreset accepts -ENODEV as an empty port.
bool sff_scr_valid(ata_link* link) {
    ata_port* ap = link->ap;
    return (ap->flags & ATA_FLAG_SATA) && ap->ops->scr_read;
}

}  // namespace

// ---------------------------------------------------------------- registers

u8 ata_sff_check_status(ata_port* ap) { return readb(ap->ioaddr.status_addr); }

void ata_sff_pause(ata_port* ap) {
    // The flush comes first: a posted write still on its way would reach the device after the
    // delay had begun, and the 400 ns would be cut short.
    ata_sff_sync(ap);
    ndelay(400);
}

// Stopping the DMA engine needs one PIO cycle before its state may be
// read; ports without an alternate status are refused when they start.
void ata_sff_dma_pause(ata_port* ap) {
    if (WARN_ON_ONCE(!has_altstatus(ap))) return;
    ata_sff_altstatus(ap);
}

void ata_sff_dev_select(ata_port* ap, unsigned device) {
    // Any nonzero `device` selects device 1 through bit 4. The pause gives the device time to put
    // a valid status on the bus before the next read.
    writeb(device ? ATA_DEVICE_OBS | 0x10 : ATA_DEVICE_OBS, ap->ioaddr.device_addr);
    ata_sff_pause(ap);
}

void ata_sff_tf_load(ata_port* ap, const ata_tf* tf) {
    ata_sff_regs* io = &ap->ioaddr;
    bool is_addr = tf->flags & ATA_TFLAG_ISADDR;
    // last_ctl remembers what the control register holds, so that it is written only on a change.
    // A polled command, whose tf->ctl carries ATA_NIEN, differs from the usual value here, and
    // that is how its interrupt gets masked.
    if (tf->ctl != ap->last_ctl) {
        if (io->ctl_addr) writeb(tf->ctl, io->ctl_addr);
        ap->last_ctl = tf->ctl;
        ata_wait_idle(ap);
    }
    // Each of these registers is two bytes deep, and a second write pushes the first into the
    // high-order position, so the hob bytes must go first. For LBA 0x01234567, hob_lbal 0x01 is
    // written to lbal_addr here, and lbal 0x67, lbam 0x45 and lbah 0x23 follow below.
    if (is_addr && (tf->flags & ATA_TFLAG_LBA48)) {
        WARN_ON_ONCE(!io->ctl_addr);
        writeb(tf->hob_feature, io->feature_addr);
        writeb(tf->hob_nsect, io->nsect_addr);
        writeb(tf->hob_lbal, io->lbal_addr);
        writeb(tf->hob_lbam, io->lbam_addr);
        writeb(tf->hob_lbah, io->lbah_addr);
    }
    if (is_addr) {
        writeb(tf->feature, io->feature_addr);
        writeb(tf->nsect, io->nsect_addr);
        writeb(tf->lbal, io->lbal_addr);
        writeb(tf->lbam, io->lbam_addr);
        writeb(tf->lbah, io->lbah_addr);
    }
    if (tf->flags & ATA_TFLAG_DEVICE) writeb(tf->device, io->device_addr);
    ata_wait_idle(ap);
}

void ata_sff_tf_read(ata_port* ap, ata_tf* tf) {
    ata_sff_regs* io = &ap->ioaddr;
    // The command field receives the status and the feature field the error register, since each
    // pair shares one address. ata_sff_dev_classify relies on this when it takes the diagnostic
    // code from tf.feature.
    tf->command = ap->ops->sff_check_status(ap);
    tf->feature = readb(io->error_addr);
    tf->nsect = readb(io->nsect_addr);
    tf->lbal = readb(io->lbal_addr);
    tf->lbam = readb(io->lbam_addr);
    tf->lbah = readb(io->lbah_addr);
    tf->device = readb(io->device_addr);
    if (tf->flags & ATA_TFLAG_LBA48) {
        if (io->ctl_addr) {
            // Bit 7 of the control register makes the same addresses return the high-order bytes.
            // It has to be cleared again afterwards, or later reads would go on returning the old
            // bytes; last_ctl then records the value just restored.
            writeb(tf->ctl | 0x80, io->ctl_addr);
            tf->hob_feature = readb(io->error_addr);
            tf->hob_nsect = readb(io->nsect_addr);
            tf->hob_lbal = readb(io->lbal_addr);
            tf->hob_lbam = readb(io->lbam_addr);
            tf->hob_lbah = readb(io->lbah_addr);
            writeb(tf->ctl, io->ctl_addr);
            ap->last_ctl = tf->ctl;
        } else {
            WARN_ON_ONCE(1);
        }
    }
}

void ata_sff_exec_command(ata_port* ap, const ata_tf* tf) {
    // Writing this register starts the command, so the other registers must be loaded by now. The
    // pause keeps the next status read from seeing the state before the device raised BUSY.
    writeb(tf->command, ap->ioaddr.command_addr);
    ata_sff_pause(ap);
}

bool ata_sff_qc_fill_rtf(ata_qc* qc) {
    qc->ap->ops->sff_tf_read(qc->ap, &qc->result_tf);
    return true;
}

void ata_sff_irq_on(ata_port* ap) {
    if (ap->ops->sff_irq_on) {
        ap->ops->sff_irq_on(ap);
        return;
    }
    // Changes ap->ctl itself and not just the register, so that resets and later writes of ap->ctl
    // keep interrupts enabled. The latch is cleared last, dropping an interrupt that was raised
    // while the device was masked.
    ap->ctl &= ~ATA_NIEN;
    ap->last_ctl = ap->ctl;
    ata_sff_set_devctl(ap, ap->ctl);
    ata_wait_idle(ap);
    if (ap->ops->sff_irq_clear) ap->ops->sff_irq_clear(ap);
}

// Derives the eight-register block from cmd_addr, which must be set before. Error and feature
// share offset 1, status and command share offset 7; which one is meant depends on the direction
// of the access. The control and alternate status addresses lie outside the block and are left as
// they are.
void ata_sff_std_ports(ata_sff_regs* r) {
    u8* base = static_cast<u8*>(r->cmd_addr);
    r->data_addr = base;
    r->error_addr = r->feature_addr = base + 1;
    r->nsect_addr = base + 2;
    r->lbal_addr = base + 3;
    r->lbam_addr = base + 4;
    r->lbah_addr = base + 5;
    r->device_addr = base + 6;
    r->status_addr = r->command_addr = base + 7;
}

void ata_sff_freeze(ata_port* ap) {
    // Masks the device first, then reads the status and clears the latch, which acknowledges an
    // interrupt that was already pending. In the reverse order one could still arrive between the
    // acknowledgement and the mask.
    ap->ctl |= ATA_NIEN;
    ap->last_ctl = ap->ctl;
    ata_sff_set_devctl(ap, ap->ctl);
    ap->ops->sff_check_status(ap);
    if (ap->ops->sff_irq_clear) ap->ops->sff_irq_clear(ap);
}

void ata_sff_thaw(ata_port* ap) {
    // Stale interrupts are acknowledged before the device is unmasked, otherwise the port would
    // wake up to one left over from before the freeze.
    ap->ops->sff_check_status(ap);
    if (ap->ops->sff_irq_clear) ap->ops->sff_irq_clear(ap);
    ata_sff_irq_on(ap);
}

// ---------------------------------------------------------------- readiness

int ata_sff_check_ready(ata_link* link) { return ata_check_ready(link->ap->ops->sff_check_status(link->ap)); }

int ata_sff_wait_ready(ata_link* link, unsigned long deadline) {
    return ata_wait_ready(link, deadline, ata_sff_check_ready);
}

// Waits for BUSY to clear in two stages, both measured from the same start: after patience_ms it
// only warns, after timeout_ms it gives up. 0xFF ends both loops at once and yields -ENODEV, since
// it has the BUSY bit set and would otherwise be waited on to the end.
int ata_sff_busy_sleep(ata_port* ap, unsigned long patience_ms, unsigned long timeout_ms) {
    unsigned long start = jiffies;
    u8 status = ata_sff_busy_wait(ap, ATA_BUSY, 300);
    unsigned long until = start + msecs_to_jiffies(unsigned(patience_ms));
    while (status != 0xff && (status & ATA_BUSY) && time_before(jiffies, until)) {
        ata_msleep(ap, 50);
        status = ata_sff_busy_wait(ap, ATA_BUSY, 3);
    }
    if (status != 0xff && (status & ATA_BUSY))
        ata_port_warn(ap, "port is slow to respond, please be patient (Status 0x%x)\n", status);
    until = start + msecs_to_jiffies(unsigned(timeout_ms));
    while (status != 0xff && (status & ATA_BUSY) && time_before(jiffies, until)) {
        ata_msleep(ap, 50);
        status = ap->ops->sff_check_status(ap);
    }
    if (status == 0xff) return -ENODEV;
    if (status & ATA_BUSY) {
        // Rounds up to whole seconds: 1500 ms is reported as 2.
        ata_port_err(ap, "port failed to respond (%lu secs, Status 0x%x)\n", (timeout_ms + 999) / 1000, status);
        return -EBUSY;
    }
    return 0;
}

int ata_sff_wait_after_reset(ata_link* link, unsigned present_mask, unsigned long deadline) {
    ata_port* ap = link->ap;
    ata_sff_regs* io = &ap->ioaddr;
    bool dev1 = present_mask & (1u << 1);
    int ret = 0;
    // The device needs time after the reset before its status means anything; a read made too
    // early could show BUSY still clear and pass for ready.
    ata_msleep(ap, 150);
    int rc = ata_sff_wait_ready(link, deadline);
    if (rc) return rc;
    if (dev1) {
        ap->ops->sff_dev_select(ap, 1);
        // Device 1 shows the reset signature, 1 in both registers, once its registers can be
        // reached. This waits for that for at most about 100 ms and does not fail without it; the
        // readiness check that follows decides.
        for (int i = 0; i < 2; i++) {
            if (readb(io->nsect_addr) == 1 && readb(io->lbal_addr) == 1) break;
            ata_msleep(ap, 50);
        }
        rc = ata_sff_wait_ready(link, deadline);
        if (rc) {
            // -ENODEV from device 1 is remembered but does not stop the function, so device 0 is
            // still selected again below and can be classified.
            if (rc != -ENODEV) return rc;
            ret = rc;
        }
    }
    // Leaves device 0 selected, unless only device 1 was found. With present_mask 3 the order is
    // 0, 1, 0.
    ap->ops->sff_dev_select(ap, 0);
    if (dev1) ap->ops->sff_dev_select(ap, 1);
    if (present_mask & 1) ap->ops->sff_dev_select(ap, 0);
    return ret;
}

// ---------------------------------------------------------------- detection

namespace {

bool ata_devchk(ata_port* ap, unsigned device) {
    ata_sff_regs* io = &ap->ioaddr;
    // Writes alternating patterns and checks that the last pair stuck. The final byte on the bus
    // is 0xAA, so reading 0x55 back from nsect cannot be a mere echo of it. The probed device
    // stays selected, so the caller has to select again.
    ap->ops->sff_dev_select(ap, device);
    writeb(0x55, io->nsect_addr);
    writeb(0xaa, io->lbal_addr);
    writeb(0xaa, io->nsect_addr);
    writeb(0x55, io->lbal_addr);
    writeb(0x55, io->nsect_addr);
    writeb(0xaa, io->lbal_addr);
    u8 nsect = readb(io->nsect_addr);
    u8 lbal = readb(io->lbal_addr);
    return nsect == 0x55 && lbal == 0xaa;
}

}  // namespace

u32 ata_sff_dev_classify(ata_device* dev, int present, u8* r_err) {
    ata_port* ap = dev->link->ap;
    ata_tf tf;
    ap->ops->sff_dev_select(ap, dev->devno);
    memset(&tf, 0, sizeof(tf));
    ap->ops->sff_tf_read(ap, &tf);
    u8 err = tf.feature;
    // Stored before the first return, so the caller can use the code even when the result is
    // class_none.
    if (r_err) *r_err = err;
    // The code left by the device's self-test: 0 is remembered as a quirk and goes on, 1 is a
    // pass, and 0x81 counts as a pass only for device 0, where it reports trouble with device 1.
    // Any other code means that there is no usable device.
    if (err == 0) dev->quirks |= quirk_diagnostic;
    else if (err == 1) ;
    else if (dev->devno == 0 && err == 0x81) ;
    else return class_none;
    u32 cls = ata_dev_classify(&tf);
    // An unknown signature is taken for a disk only if the device answered the register test and
    // its diagnostic code was 0. Conversely, a disk signature with a status of 0 is dropped, since
    // a disk that is there shows at least some status bit.
    if (cls == class_unknown) {
        if (present && (dev->quirks & quirk_diagnostic)) cls = class_ata;
        else cls = class_none;
    } else if (cls == class_ata && ap->ops->sff_check_status(ap) == 0) {
        cls = class_none;
    }
    return cls;
}

// ---------------------------------------------------------------- resets

int ata_sff_prereset(ata_link* link, unsigned long deadline) {
    ata_eh_ctx* ehc = &link->eh_context;
    int rc = ata_std_prereset(link, deadline);
    if (rc) return rc;
    // A hardreset is already planned, so waiting for the device would only use up the deadline.
    if (ehc->i.action & act_hardreset) return 0;
    if (!ata_link_offline(link)) {
        rc = ata_sff_wait_ready(link, deadline);
        // A device that stays busy cannot be relied on to take a softreset, so the request is
        // raised to a hardreset. The function still returns 0, because an error would end the
        // reset attempt. -ENODEV is let through: an empty port needs no force.
        if (rc && rc != -ENODEV) {
            ata_link_warn(link, "device not ready (errno=%d), forcing hardreset\n", rc);
            ehc->i.action |= act_hardreset;
        }
    }
    return 0;
}

int ata_sff_softreset(ata_link* link, u32* classes, unsigned long deadline) {
    ata_port* ap = link->ap;
    unsigned slave_possible = ap->flags & ATA_FLAG_SLAVE_POSS;
    unsigned devmask = 0;
    // The devices are probed before the reset, because the wait afterwards needs to know whether
    // there is a device 1 to wait for.
    if (ata_devchk(ap, 0)) devmask |= 1u << 0;
    if (slave_possible && ata_devchk(ap, 1)) devmask |= 1u << 1;
    ap->ops->sff_dev_select(ap, 0);
    if (ap->ioaddr.ctl_addr) {
        // Pulses SRST: the bit is low, high for 20 us, and low again. Both devices on the cable
        // see it, whichever is selected. last_ctl must follow, as these writes bypass
        // ata_sff_tf_load.
        writeb(ap->ctl, ap->ioaddr.ctl_addr);
        udelay(20);
        writeb(ap->ctl | ATA_SRST, ap->ioaddr.ctl_addr);
        udelay(20);
        writeb(ap->ctl, ap->ioaddr.ctl_addr);
        ap->last_ctl = ap->ctl;
    }
    int rc = ata_sff_wait_after_reset(link, devmask, deadline);
    // Without readable SATA registers -ENODEV just means that nothing is attached, and
    // classification goes on to report class_none. With them it counts as a failure.
    if (rc && (rc != -ENODEV || sff_scr_valid(link))) {
        ata_link_err(link, "SRST failed (errno=%d)\n", rc);
        return rc;
    }
    u8 err;
    classes[0] = ata_sff_dev_classify(&link->device[0], devmask & (1u << 0), &err);
    // Code 0x81 from device 0 says that device 1 failed its diagnostics, so device 1 is not asked
    // and classes[1] keeps the value the caller gave it.
    if (slave_possible && err != 0x81) classes[1] = ata_sff_dev_classify(&link->device[1], devmask & (1u << 1), &err);
    return 0;
}

int sata_sff_hardreset(ata_link* link, u32* classes, unsigned long deadline) {
    // A link that was just hotplugged gets the hotplug debounce timing instead of the normal one.
    const unsigned long* timing = (link->eh_context.i.flags & ehi_hotplugged) ? sata_deb_timing_hotplug
                                                                                  : sata_deb_timing_normal;
    bool online;
    int rc = sata_link_hardreset(link, timing, deadline, &online, ata_sff_check_ready);
    // Classifies whenever the link came up, even if rc reports an error. Only device 0 is looked
    // at, as a SATA link reset here has no second device.
    if (online) classes[0] = ata_sff_dev_classify(&link->device[0], 1, nullptr);
    return rc;
}

void ata_sff_postreset(ata_link* link, u32* classes) {
    ata_port* ap = link->ap;
    ata_std_postreset(link, classes);
    // Selects the opposite device first and then device 0, so that with both present the order is
    // 1, 0 and device 0 ends up selected.
    if (classes[0] != class_none) ap->ops->sff_dev_select(ap, 1);
    if (classes[1] != class_none) ap->ops->sff_dev_select(ap, 0);
    if (classes[0] == class_none && classes[1] == class_none) return;
    // Restores the device control register after the reset; last_ctl is updated only if the value
    // really went out.
    if (ata_sff_set_devctl(ap, ap->ctl)) ap->last_ctl = ap->ctl;
}

// ---------------------------------------------------------------- error handling

// Some devices lock up when the data port is touched after a reset: what
// a failed read left behind is read out first, and no more than a
// command could have asked for.
void ata_sff_drain_fifo(ata_qc* qc) {
    // A command that sends data to the device leaves nothing to read. A null qc, which the error
    // handler passes when the active command did not fail, is left alone too.
    if (!qc || qc->dma_dir == DMA_TO_DEVICE) return;
    ata_port* ap = qc->ap;
    unsigned count = 0;
    while ((ap->ops->sff_check_status(ap) & ATA_DRQ) && count < DRAIN_LIMIT) {
        readw(ap->ioaddr.data_addr);
        count += 2;
    }
    if (count) ata_port_printk(ap, KERN_DEBUG, "drained %d bytes to clear DRQ\n", int(count));
}

void ata_sff_error_handler(ata_port* ap) {
    ata_reset_fn_t softreset = ap->ops->softreset;
    ata_reset_fn_t hardreset = ap->ops->hardreset;
    ata_qc* qc = __ata_qc_from_tag(ap, ap->link.active_tag);
    if (qc && !(qc->flags & ATA_QCFLAG_FAILED)) qc = nullptr;
    {
        // The lock keeps the interrupt handler away from the data port while it is being drained.
        // This has to come before ata_do_eh, which runs the resets.
        spin_irqsave_guard g(ap->lock);
        if (ap->ops->sff_drain_fifo) ap->ops->sff_drain_fifo(qc);
    }
    // The built-in hardresets work through the SATA registers and cannot run without them. A
    // hardreset supplied by a driver is kept, since it may need no such access.
    if ((hardreset == sata_std_hardreset || hardreset == sata_sff_hardreset) && !sff_scr_valid(&ap->link))
        hardreset = nullptr;
    ata_do_eh(ap, ap->ops->prereset, softreset, hardreset, ap->ops->postreset);
}

// ---------------------------------------------------------------- PIO data

unsigned ata_sff_data_xfer(ata_device* dev, unsigned char* buf, unsigned buflen, int rw) {
    void* data = dev->link->ap->ioaddr.data_addr;
    unsigned words = buflen >> 1;
    if (rw == 1) {
        for (unsigned i = 0; i < words; i++) writew(u16(buf[2 * i] | buf[2 * i + 1] << 8), data);
    } else {
        for (unsigned i = 0; i < words; i++) {
            u16 w = readw(data);
            buf[2 * i] = u8(w);
            buf[2 * i + 1] = u8(w >> 8);
        }
    }
    // The port moves 16 bits at a time, so an odd last byte travels with a zero pad byte on a
    // write, and on a read the upper byte is discarded. With buflen 5, three words are moved and 6
    // is returned, one more than the buffer holds.
    if (buflen & 1) {
        unsigned char pad[2] = {0, 0};
        buf += buflen - 1;
        if (rw == 1) {
            pad[0] = *buf;
            writew(u16(pad[0] | pad[1] << 8), data);
        } else {
            u16 w = readw(data);
            *buf = u8(w);
        }
        words++;
    }
    return words << 1;
}

unsigned ata_sff_data_xfer32(ata_device* dev, unsigned char* buf, unsigned buflen, int rw) {
    ata_port* ap = dev->link->ap;
    // Ports without the flag fall back to 16-bit transfers, so this can be installed even where
    // 32-bit access is not certain.
    if (!(ap->pflags & ATA_PFLAG_PIO32)) return ata_sff_data_xfer(dev, buf, buflen, rw);
    void* data = ap->ioaddr.data_addr;
    unsigned words = buflen >> 2;
    unsigned slop = buflen & 3;
    if (rw == 1) {
        for (unsigned i = 0; i < words; i++) {
            const unsigned char* p = buf + 4 * i;
            writel(u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24, data);
        }
    } else {
        for (unsigned i = 0; i < words; i++) {
            u32 v = readl(data);
            unsigned char* p = buf + 4 * i;
            p[0] = u8(v);
            p[1] = u8(v >> 8);
            p[2] = u8(v >> 16);
            p[3] = u8(v >> 24);
        }
    }
    // The tail is moved with the narrowest access that covers it: 1 or 2 bytes take a 16-bit
    // access, 3 take a 32-bit one. With buflen 7, one word plus a padded word are moved and 8 is
    // returned; with buflen 5 it is 4 + 2 bytes and 6. The pad buffer keeps a read from writing
    // past the end of buf.
    if (slop) {
        unsigned char pad[4] = {0, 0, 0, 0};
        buf += buflen - slop;
        if (rw == 1) {
            memcpy(pad, buf, slop);
            if (slop < 3) writew(u16(pad[0] | pad[1] << 8), data);
            else writel(u32(pad[0]) | u32(pad[1]) << 8 | u32(pad[2]) << 16 | u32(pad[3]) << 24, data);
        } else {
            u32 v = slop < 3 ? readw(data) : readl(data);
            for (unsigned i = 0; i < 4; i++) pad[i] = u8(v >> (8 * i));
            memcpy(buf, pad, slop);
        }
    }
    return (buflen + 1) & ~1u;
}

unsigned ata_sff_data_xfer_noirq(ata_device* dev, unsigned char* buf, unsigned buflen, int rw) {
    unsigned long flags;
    // Interrupts on this processor stay off for the whole transfer, so nothing local can interrupt
    // the sequence of port accesses; the cost is latency that grows with buflen.
    local_irq_save(flags);
    unsigned consumed = ata_sff_data_xfer32(dev, buf, buflen, rw);
    local_irq_restore(flags);
    return consumed;
}

namespace {

// `offset` counts from the start of the entry's first page and may exceed a page, which works
// because the pages of an entry are contiguous.
void* qc_cur_buf(ata_qc* qc, u32 offset) { return static_cast<u8*>(page_address(sg_page(qc->cursg))) + offset; }

// Data the CPU wrote into a page user space may map under another colour.
void qc_flush_read(ata_qc* qc, u32 offset) {
    // Picks the page that `offset` falls into: with 4 KiB pages, offset 5000 lies in the second
    // one. Slab pages are skipped, as they are not mapped into user space.
    page* pg = sg_page(qc->cursg) + (offset >> PAGE_SHIFT);
    if (!PageSlab(pg)) flush_dcache_page(pg);
}

// Moves the cursor on by `n` bytes of the current entry.
void qc_advance(ata_qc* qc, unsigned n) {
    qc->cursg_ofs += n;
    // `n` must not go beyond the current entry, because only an exact match moves on to the next
    // one. After the last entry cursg becomes null, which the transfer functions take as the end
    // of the buffer.
    if (qc->cursg_ofs == qc->cursg->data_len) {
        qc->cursg = sg_next(qc->cursg);
        qc->cursg_ofs = 0;
    }
}

// Moves `len` bytes between the command's buffer at its cursor and `bounce`
// (to_buf: into the bounce buffer), advancing the cursor. False when the
// buffer ends first.
bool qc_copy(ata_qc* qc, u8* bounce, unsigned len, bool to_buf) {
    while (len) {
        if (!qc->cursg) return false;
        u32 offset = qc->cursg->data_offset + qc->cursg_ofs;
        // Stops at the end of the entry. Copying 512 bytes with 200 left in it takes 200 here and
        // 312 from the next one, or more rounds if that is shorter.
        unsigned n = min(len, qc->cursg->data_len - qc->cursg_ofs);
        auto* p = static_cast<u8*>(qc_cur_buf(qc, offset));
        if (to_buf) {
            memcpy(bounce, p, n);
        } else {
            memcpy(p, bounce, n);
            // The piece may cross into another page, so both its first and its last byte are
            // flushed.
            qc_flush_read(qc, offset);
            qc_flush_read(qc, offset + n - 1);
        }
        bounce += n;
        len -= n;
        qc_advance(qc, n);
    }
    return true;
}

// One block at the cursor. A block that straddles entries (a user buffer
// mapped in place need not be sector-aligned) goes through a bounce buffer
// rather than past the end of its entry. False when the buffer ran out.
bool ata_pio_sector(ata_qc* qc) {
    ata_port* ap = qc->ap;
    int do_write = (qc->tf.flags & ATA_TFLAG_WRITE) ? 1 : 0;
    if (!qc->cursg) return false;
    // The state moves to HSM_ST_LAST before the data does, so that the status following the final
    // block is judged as the end of the command. With nbytes 1024 and 512-byte blocks this happens
    // when curbytes is 512.
    if (qc->curbytes == qc->nbytes - qc->sect_size) ap->hsm_task_state = HSM_ST_LAST;
    u32 offset = qc->cursg->data_offset + qc->cursg_ofs;
    if (qc->cursg->data_len - qc->cursg_ofs >= qc->sect_size) {
        // The pages of one entry are contiguous in the direct map.
        auto* buf = static_cast<unsigned char*>(qc_cur_buf(qc, offset));
        ap->ops->sff_data_xfer(qc->dev, buf, qc->sect_size, do_write);
        if (!do_write) {
            qc_flush_read(qc, offset);
            qc_flush_read(qc, offset + qc->sect_size - 1);
        }
        qc_advance(qc, qc->sect_size);
    } else {
        // A sector at a time: a pass-through block (READ/WRITE LONG) may
        // be as long as the user's buffer.
        u8 bounce[ATA_SECT_SIZE];
        for (u32 done = 0; done < qc->sect_size;) {
            u32 n = min(qc->sect_size - done, ATA_SECT_SIZE);
            // For a write the bounce buffer is filled before the device gets it, for a read
            // emptied after. Running out of entries returns false without counting the block in
            // curbytes, and the caller turns that into AC_ERR_HSM.
            if (do_write && !qc_copy(qc, bounce, n, true)) return false;
            ap->ops->sff_data_xfer(qc->dev, bounce, n, do_write);
            if (!do_write && !qc_copy(qc, bounce, n, false)) return false;
            done += n;
        }
    }
    qc->curbytes += qc->sect_size;
    return true;
}

bool is_multi_cmd(u8 cmd) {
    return cmd == ATA_CMD_READ_MULTI || cmd == ATA_CMD_WRITE_MULTI || cmd == ATA_CMD_READ_MULTI_EXT ||
           cmd == ATA_CMD_WRITE_MULTI_EXT || cmd == ATA_CMD_WRITE_MULTI_FUA_EXT;
}

// The blocks of one DRQ phase. A device offering more data than the
// command has room for broke the protocol.
void ata_pio_sectors(ata_qc* qc) {
    ata_port* ap = qc->ap;
    unsigned nsect = 1;
    if (is_multi_cmd(qc->tf.command)) {
        WARN_ON_ONCE(qc->dev->multi_count == 0);
        // Multi commands move up to multi_count blocks for each DRQ, and the last group may be
        // shorter: 10 blocks with multi_count 8 go as 8 and then 2. With no room left the result
        // is 0 and is raised to 1, so that the loop runs, finds the buffer full and reports the
        // error.
        nsect = min((qc->nbytes - qc->curbytes) / qc->sect_size, qc->dev->multi_count);
        if (!nsect) nsect = 1;
    }
    while (nsect--) {
        if (qc->curbytes >= qc->nbytes || !ata_pio_sector(qc)) {
            ata_ehi_push_desc(&qc->dev->link->eh_info, "unexpected or too much trailing data buf=%u cur=%u",
                              qc->nbytes, qc->curbytes);
            qc->err_mask |= AC_ERR_HSM;
            ap->hsm_task_state = HSM_ST_ERR;
            break;
        }
    }
    ata_sff_sync(ap);
}

void atapi_send_cdb(ata_port* ap, ata_qc* qc) {
    WARN_ON_ONCE(qc->dev->cdb_len < 12);
    // The packet goes out through the data port as a write, whatever the direction of the
    // command's own data.
    ap->ops->sff_data_xfer(qc->dev, qc->cdb, qc->dev->cdb_len, 1);
    ata_sff_sync(ap);
    switch (qc->tf.protocol) {
    case prot_atapi_pio:
        ap->hsm_task_state = HSM_ST;
        break;
    case prot_atapi_nodata:
        ap->hsm_task_state = HSM_ST_LAST;
        break;
    case prot_atapi_dma:
        // The engine is started only after the packet has been sent, as the device moves data only
        // once it knows the command. The state is set first, so that an interrupt from the
        // finished transfer finds HSM_ST_LAST.
        ap->hsm_task_state = HSM_ST_LAST;
        ap->ops->bmdma_start(qc);
        break;
    }
}

// One piece of an ATAPI transfer; -1 when the command's buffer ran out.
int __atapi_pio_bytes(ata_qc* qc, unsigned bytes) {
    int rw = (qc->tf.flags & ATA_TFLAG_WRITE) ? 1 : 0;
    ata_port* ap = qc->ap;
    ata_device* dev = qc->dev;
    ata_ehi* ehi = &dev->link->eh_info;
    while (bytes) {
        if (!qc->cursg) {
            ata_ehi_push_desc(ehi, "unexpected or too much trailing data buf=%u cur=%u bytes=%u", qc->nbytes,
                              qc->curbytes, bytes);
            return -1;
        }
        u32 offset = qc->cursg->data_offset + qc->cursg_ofs;
        unsigned count = min(qc->cursg->data_len - qc->cursg_ofs, bytes);
        // Ends the piece at a page boundary, so it touches a single page and one flush is enough.
        // At offset 4000 with 4 KiB pages, at most 96 bytes are moved.
        count = min(count, unsigned(PAGE_SIZE - (offset & (PAGE_SIZE - 1))));
        auto* buf = static_cast<unsigned char*>(qc_cur_buf(qc, offset));
        unsigned consumed = ap->ops->sff_data_xfer(dev, buf, count, rw);
        if (!rw) qc_flush_read(qc, offset);
        // The transfer function rounds odd lengths up, so it may report more than was asked: 5
        // bytes left and 6 consumed. Without the min the unsigned count would wrap and the loop
        // would go on. The cursor moves by `count`, the bytes that really belong to the buffer.
        bytes -= min(bytes, consumed);
        qc->curbytes += count;
        qc_advance(qc, count);
    }
    return 0;
}

void atapi_pio_bytes(ata_qc* qc) {
    ata_port* ap = qc->ap;
    ata_device* dev = qc->dev;
    ata_ehi* ehi = &dev->link->eh_info;
    int i_write = (qc->tf.flags & ATA_TFLAG_WRITE) ? 1 : 0;
    // result_tf serves as scratch space for the phase registers. The device puts the reason in
    // nsect and the size of this phase in lbam and lbah: lbah 0x08 with lbam 0x00 means 2048
    // bytes.
    ap->ops->sff_tf_read(ap, &qc->result_tf);
    unsigned ireason = qc->result_tf.nsect;
    unsigned bytes = unsigned(qc->result_tf.lbah) << 8 | qc->result_tf.lbam;
    // The device says which way the data goes; it must be the command's.
    if ((ireason & 0x01) || (((ireason & 0x02) ? 0 : 1) != i_write) || bytes == 0) {
        ata_ehi_push_desc(ehi, "ATAPI check failed (ireason=0x%x bytes=%u)", ireason, bytes);
        qc->err_mask |= AC_ERR_HSM;
        ap->hsm_task_state = HSM_ST_ERR;
        return;
    }
    if (__atapi_pio_bytes(qc, bytes)) {
        qc->err_mask |= AC_ERR_HSM;
        ap->hsm_task_state = HSM_ST_ERR;
        return;
    }
    ata_sff_sync(ap);
}

// Whether the state machine is to run from the task for this state.
bool ata_hsm_ok_in_wq(ata_port* ap, ata_qc* qc) {
    if (qc->tf.flags & ATA_TFLAG_POLLING) return true;
    if (ap->hsm_task_state == HSM_ST_FIRST) {
        // A device raises no interrupt for the first block of a PIO write, nor, unless it has
        // ATA_DFLAG_CDB_INTR, when it is ready for the packet. The task has to wait for DRQ in
        // both cases; later steps belong to the interrupt unless the command is polled.
        if (qc->tf.protocol == prot_pio && (qc->tf.flags & ATA_TFLAG_WRITE)) return true;
        if (ata_is_atapi(qc->tf.protocol) && !(qc->dev->flags & ATA_DFLAG_CDB_INTR)) return true;
    }
    return false;
}

void ata_hsm_qc_complete(ata_qc* qc, int in_wq) {
    ata_port* ap = qc->ap;
    // The task comes in without the lock and takes it here. On the interrupt path
    // __ata_sff_interrupt already holds host->lock, so nothing is taken.
    if (in_wq) {
        spin_irqsave_guard g(ap->lock);
        // The error handler may have taken the command meanwhile.
        qc = ata_qc_from_tag(ap, qc->tag);
        if (!qc) return;
        // After a protocol error the device's state is unknown, so the port is frozen and the
        // command is left to error handling instead of being completed here.
        if (qc->err_mask & AC_ERR_HSM) {
            ata_port_freeze(ap);
        } else {
            // A polled command ran with ATA_NIEN set. Interrupts are enabled again before
            // completion, so that a command following it can be signalled.
            ata_sff_irq_on(ap);
            ata_qc_complete(qc);
        }
    } else {
        if (qc->err_mask & AC_ERR_HSM) ata_port_freeze(ap);
        else ata_qc_complete(qc);
    }
}

// A good end has DRDY set and BUSY, DF, DRQ and ERR clear; other bits are ignored. 0x50 passes,
// 0x51 fails on ERR, and 0 fails for lack of DRDY.
bool bad_status(u8 status) { return (status & (ATA_BUSY | ATA_DRDY | ATA_DF | ATA_DRQ | ATA_ERR)) != ATA_DRDY; }

}  // namespace

int ata_sff_hsm_move(ata_port* ap, ata_qc* qc, u8 status, int in_wq) {
    ata_link* link = qc->dev->link;
    ata_ehi* ehi = &link->eh_info;
    int poll_next = 0;
    WARN_ON_ONCE(!(qc->flags & ATA_QCFLAG_ACTIVE));
    WARN_ON_ONCE(in_wq != int(ata_hsm_ok_in_wq(ap, qc)));
    // `continue` runs the new state at once with the status at hand; `return` waits for the next
    // event. A result of 1 asks the task to poll again, 0 tells it to stop; the interrupt path
    // ignores the result.
    for (;;) {
        switch (ap->hsm_task_state) {
        case HSM_ST_FIRST:
            // A command that is not polled uses the task only for this first step. Returning 0
            // then ends the task, and the interrupt takes over the rest.
            poll_next = (qc->tf.flags & ATA_TFLAG_POLLING) ? 1 : 0;
            if (!(status & ATA_DRQ)) {
                if (status & (ATA_ERR | ATA_DF)) {
                    qc->err_mask |= AC_ERR_DEV;
                } else {
                    ata_ehi_push_desc(ehi, "ST_FIRST: !(DRQ|ERR|DF)");
                    qc->err_mask |= AC_ERR_HSM;
                }
                ap->hsm_task_state = HSM_ST_ERR;
                continue;
            }
            // DRQ together with an error breaks the protocol, except for devices marked
            // quirk_stuck_err, which leave the error bit standing from an earlier command.
            if ((status & (ATA_ERR | ATA_DF)) && !(qc->dev->quirks & quirk_stuck_err)) {
                ata_ehi_push_desc(ehi, "ST_FIRST: DRQ=1 with device error, dev_stat 0x%X", status);
                qc->err_mask |= AC_ERR_HSM;
                ap->hsm_task_state = HSM_ST_ERR;
                continue;
            }
            {
                // The interrupt handler must not run between the data and
                // the state change.
                unsigned long flags = 0;
                if (in_wq) spin_lock_irqsave(ap->lock, flags);
                if (qc->tf.protocol == prot_pio) {
                    // Set before the transfer, because ata_pio_sectors may move it on to
                    // HSM_ST_LAST for a single-block command or to HSM_ST_ERR; setting it
                    // afterwards would overwrite that.
                    ap->hsm_task_state = HSM_ST;
                    ata_pio_sectors(qc);
                } else {
                    atapi_send_cdb(ap, qc);
                }
                if (in_wq) spin_unlock_irqrestore(ap->lock, flags);
            }
            if (ap->hsm_task_state == HSM_ST_ERR) continue;
            return poll_next;

        case HSM_ST:
            if (qc->tf.protocol == prot_atapi_pio) {
                // For a packet command, DRQ clear means that the device has no more data, whatever
                // the amount moved so far. HSM_ST_LAST judges the same status, including any error
                // in it.
                if (!(status & ATA_DRQ)) {
                    ap->hsm_task_state = HSM_ST_LAST;
                    continue;
                }
                if (status & (ATA_ERR | ATA_DF)) {
                    ata_ehi_push_desc(ehi, "ST-ATAPI: DRQ=1 with device error, dev_stat 0x%X", status);
                    qc->err_mask |= AC_ERR_HSM;
                    ap->hsm_task_state = HSM_ST_ERR;
                    continue;
                }
                atapi_pio_bytes(qc);
                if (ap->hsm_task_state == HSM_ST_ERR) continue;
                return 1;
            }
            // A plain PIO command still has blocks to move here, so a missing DRQ is an error in
            // any case: the device's own if it says so, a broken protocol if not.
            if (!(status & ATA_DRQ)) {
                if (status & (ATA_ERR | ATA_DF)) {
                    qc->err_mask |= AC_ERR_DEV;
                    if (qc->dev->quirks & quirk_diagnostic) qc->err_mask |= AC_ERR_NODEV_HINT;
                } else {
                    ata_ehi_push_desc(ehi, "ST-ATA: DRQ=0 without device error, dev_stat 0x%X", status);
                    qc->err_mask |= AC_ERR_HSM | AC_ERR_NODEV_HINT;
                }
                ap->hsm_task_state = HSM_ST_ERR;
                continue;
            }
            if (status & (ATA_ERR | ATA_DF)) {
                qc->err_mask |= AC_ERR_DEV;
                // The block the device offers is taken so that it can
                // leave DRQ; a write can give it nothing.
                if (!(qc->tf.flags & ATA_TFLAG_WRITE)) {
                    u32 err_mask = qc->err_mask;
                    ata_pio_sectors(qc);
                    // Only the device's error counts here.
                    qc->err_mask = err_mask | (qc->err_mask & AC_ERR_HSM);
                    // Taking the block changes the status, so it is read again; the test below
                    // would otherwise see the old DRQ and report a protocol error.
                    status = ata_wait_idle(ap);
                }
                if (status & (ATA_BUSY | ATA_DRQ)) {
                    ata_ehi_push_desc(ehi, "ST-ATA: BUSY|DRQ persists on ERR|DF, dev_stat 0x%X", status);
                    qc->err_mask |= AC_ERR_HSM;
                }
                if (status == 0x7f) qc->err_mask |= AC_ERR_NODEV_HINT;
                ap->hsm_task_state = HSM_ST_ERR;
                continue;
            }
            ata_pio_sectors(qc);
            if (ap->hsm_task_state == HSM_ST_ERR) continue;
            // No interrupt follows the last block of a read, so the end is judged right here.
            // After a write the device still has to process the data, and its end comes with a
            // later interrupt or poll.
            if (ap->hsm_task_state == HSM_ST_LAST && !(qc->tf.flags & ATA_TFLAG_WRITE)) {
                status = ata_wait_idle(ap);
                continue;
            }
            return 1;

        case HSM_ST_LAST:
            if (bad_status(status)) {
                if (status & (ATA_BUSY | ATA_DRQ)) qc->err_mask |= AC_ERR_HSM;
                else if (status & (ATA_ERR | ATA_DF)) qc->err_mask |= AC_ERR_DEV;
                else qc->err_mask |= AC_ERR_OTHER;
                ap->hsm_task_state = HSM_ST_ERR;
                continue;
            }
            WARN_ON_ONCE(qc->err_mask & (AC_ERR_DEV | AC_ERR_HSM));
            // Set before completing: if completion leads to a new command being issued, a later
            // store would wipe out the state that command has set.
            ap->hsm_task_state = HSM_ST_IDLE;
            ata_hsm_qc_complete(qc, in_wq);
            return 0;

        case HSM_ST_ERR:
            ap->hsm_task_state = HSM_ST_IDLE;
            ata_hsm_qc_complete(qc, in_wq);
            return 0;

        default:
            // Not a state the machine is ever left in: leave it be.
            WARN_ONCE(1, "ata%u: bad HSM state %u\n", ap->print_id, ap->hsm_task_state);
            return 0;
        }
    }
}

// ---------------------------------------------------------------- PIO task

bool ata_sff_queue_work(work_item* work) { return queue_work(ata_sff_wq, work); }

bool ata_sff_queue_delayed_work(delayed_work* dwork, unsigned long delay) {
    return queue_delayed_work(ata_sff_wq, dwork, delay);
}

void ata_sff_queue_pio_task(ata_link* link, unsigned long delay_ms) {
    ata_port* ap = link->ap;
    // The port has one task and one link slot, so a second link must not queue it while the first
    // is still recorded.
    WARN_ON(ap->sff_pio_task_link && ap->sff_pio_task_link != link);
    ap->sff_pio_task_link = link;
    ata_sff_queue_delayed_work(&ap->sff_pio_task, msecs_to_jiffies(unsigned(delay_ms)));
}

void ata_sff_flush_pio_task(ata_port* ap) {
    // Waits for a running task to finish, so it must not be called from the task itself or with
    // ap->lock held, which the task takes. Only then is the state reset, as the task could
    // otherwise change it again; from then on a late interrupt counts as idle.
    cancel_delayed_work_sync(&ap->sff_pio_task);
    {
        spin_irqsave_guard g(ap->lock);
        ap->hsm_task_state = HSM_ST_IDLE;
    }
    ap->sff_pio_task_link = nullptr;
    if (ap->msg_enable & (1u << 5)) ata_port_info(ap, "%s: EXIT\n", __func__);
}

namespace {

void ata_sff_pio_task(work_item* work) {
    ata_port* ap = container_of(to_delayed_work(work), ata_port, sff_pio_task);
    ata_link* link = ap->sff_pio_task_link;
    if (WARN_ON_ONCE(!link)) return;
    ata_qc* qc;
    {
        spin_irqsave_guard g(ap->lock);
        qc = ata_qc_from_tag(ap, link->active_tag);
    }
    if (!qc) {
        // It timed out meanwhile.
        ap->sff_pio_task_link = nullptr;
        return;
    }
    for (;;) {
        WARN_ON_ONCE(ap->hsm_task_state == HSM_ST_IDLE);
        // Spins briefly, sleeps 2 ms, spins again, and then gives the worker back and comes again
        // in 16 ms. Fast devices are served without delay and slow ones do not occupy a worker.
        u8 status = ata_sff_busy_wait(ap, ATA_BUSY, 5);
        if (status & ATA_BUSY) {
            ata_msleep(ap, 2);
            status = ata_sff_busy_wait(ap, ATA_BUSY, 10);
            if (status & ATA_BUSY) {
                ata_sff_queue_pio_task(link, 16);
                return;
            }
        }
        // Cleared before the step, because the step may complete the command and a new one may
        // queue the task for its own link. It is put back only when the same command needs more
        // polling.
        ap->sff_pio_task_link = nullptr;
        if (!ata_sff_hsm_move(ap, qc, status, 1)) return;
        ap->sff_pio_task_link = link;
    }
}

}  // namespace

void ata_sff_port_init(ata_port* ap) {
    // Must run before a command is issued on the port, since issuing may queue this work.
    INIT_DELAYED_WORK(&ap->sff_pio_task, ata_sff_pio_task);
    ap->ctl = ATA_DEVCTL_OBS;
    // A value that differs from the control bytes used here, so that the first ata_sff_tf_load
    // writes the register instead of trusting the cache.
    ap->last_ctl = 0xff;
}

// ---------------------------------------------------------------- issue

u32 ata_sff_qc_issue(ata_qc* qc) {
    ata_port* ap = qc->ap;
    ata_link* link = qc->dev->link;
    if (ap->flags & ATA_FLAG_PIO_POLLING) qc->tf.flags |= ATA_TFLAG_POLLING;
    // Rewinds the cursor to the start of the buffer, so a command that is issued again does not
    // resume where the last attempt stopped.
    qc->curbytes = 0;
    qc->cursg = qc->sg;
    qc->cursg_ofs = 0;
    ata_sff_select_for_command(ap, qc->dev->devno);
    bool polling = qc->tf.flags & ATA_TFLAG_POLLING;
    switch (qc->tf.protocol) {
    case prot_nodata:
        // The mask travels in the command's own ctl and reaches the device through
        // ata_sff_tf_load; ata_hsm_qc_complete lifts it at the end.
        if (polling) qc->tf.ctl |= ATA_NIEN;
        ap->ops->sff_tf_load(ap, &qc->tf);
        ap->ops->sff_exec_command(ap, &qc->tf);
        ap->hsm_task_state = HSM_ST_LAST;
        if (polling) ata_sff_queue_pio_task(link, 0);
        break;
    case prot_pio:
        // Whole blocks only, and none larger than the bounce buffer.
        if (!qc->sect_size || qc->sect_size > ATA_SECT_SIZE || qc->nbytes % qc->sect_size) return AC_ERR_SYSTEM;
        if (polling) qc->tf.ctl |= ATA_NIEN;
        ap->ops->sff_tf_load(ap, &qc->tf);
        ap->ops->sff_exec_command(ap, &qc->tf);
        // A write needs the host to deliver the first block, so the task is queued even when the
        // command is not polled. A read starts in HSM_ST and waits for the device's interrupt, or
        // for the task when polled.
        if (qc->tf.flags & ATA_TFLAG_WRITE) {
            ap->hsm_task_state = HSM_ST_FIRST;
            ata_sff_queue_pio_task(link, 0);
        } else {
            ap->hsm_task_state = HSM_ST;
            if (polling) ata_sff_queue_pio_task(link, 0);
        }
        break;
    case prot_atapi_pio:
    case prot_atapi_nodata:
        if (polling) qc->tf.ctl |= ATA_NIEN;
        ap->ops->sff_tf_load(ap, &qc->tf);
        ap->ops->sff_exec_command(ap, &qc->tf);
        ap->hsm_task_state = HSM_ST_FIRST;
        // Without ATA_DFLAG_CDB_INTR no interrupt announces that the packet is wanted, so the task
        // sends it; the data phases then follow by interrupt unless the command is polled.
        if (!(qc->dev->flags & ATA_DFLAG_CDB_INTR) || polling) ata_sff_queue_pio_task(link, 0);
        break;
    default:
        WARN_ON_ONCE(1);
        return AC_ERR_SYSTEM;
    }
    return 0;
}

// ---------------------------------------------------------------- interrupts

unsigned __ata_sff_port_intr(ata_port* ap, ata_qc* qc, bool hsmv_on_idle) {
    // Returns 1 if the interrupt belonged to this port and 0 if not. An unclaimed one is counted
    // in idle_irq and leaves the command untouched.
    switch (ap->hsm_task_state) {
    case HSM_ST_FIRST:
        // Only a device that interrupts for the packet is heard here.
        if (!(qc->dev->flags & ATA_DFLAG_CDB_INTR)) {
            ap->idle_irq++;
            return 0;
        }
        break;
    case HSM_ST_IDLE:
        ap->idle_irq++;
        return 0;
    default:
        break;
    }
    u8 status;
    if (has_altstatus(ap) && (ata_sff_altstatus(ap) & ATA_BUSY)) status = ata_sff_altstatus(ap);
    else status = ap->ops->sff_check_status(ap);
    // A device that is still busy cannot have raised the interrupt, so on a shared line it came
    // from elsewhere. That no longer holds once the caller has seen the DMA engine's interrupt and
    // stopped it.
    if (status & ATA_BUSY) {
        if (hsmv_on_idle) {
            // Busy after the engine stopped: the device broke the protocol.
            qc->err_mask |= AC_ERR_HSM;
            ap->hsm_task_state = HSM_ST_ERR;
        } else {
            ap->idle_irq++;
            return 0;
        }
    }
    // Cleared before the state machine moves on; clearing afterwards could drop an interrupt
    // raised by the phase just started.
    if (ap->ops->sff_irq_clear) ap->ops->sff_irq_clear(ap);
    ata_sff_hsm_move(ap, qc, status, 0);
    return 1;
}

unsigned ata_sff_port_intr(ata_port* ap, ata_qc* qc) { return __ata_sff_port_intr(ap, qc, false); }

irqreturn_t __ata_sff_interrupt(ata_host* host, unsigned (*port_intr)(ata_port*, ata_qc*)) {
    bool retried = false;
    unsigned handled;
    unsigned idle;
    unsigned polling;
    spin_irqsave_guard g(&host->lock);
retry:
    // One bit per port in each mask, so a host may have at most 32 ports. The masks are rebuilt on
    // each pass, since the state of the ports may have changed between them.
    handled = idle = polling = 0;
    for (u32 i = 0; i < host->n_ports; i++) {
        ata_port* ap = host->ports[i];
        ata_qc* qc = ata_qc_from_tag(ap, ap->link.active_tag);
        if (qc) {
            if (!(qc->tf.flags & ATA_TFLAG_POLLING)) handled |= port_intr(ap, qc);
            else polling |= 1u << i;
        } else {
            idle |= 1u << i;
        }
    }
    // A controller that latched an interrupt nobody claimed: clear it on
    // idle ports, and run once more for busy ones whose device finished
    // while the status was being read.
    if (!handled && !retried) {
        bool retry = false;
        for (u32 i = 0; i < host->n_ports; i++) {
            ata_port* ap = host->ports[i];
            // The task owns a polled port, and reading its status here could take away what the
            // task is waiting for.
            if (polling & (1u << i)) continue;
            if (!ap->ops->sff_irq_check || !ap->ops->sff_irq_check(ap)) continue;
            if (idle & (1u << i)) {
                ap->ops->sff_check_status(ap);
                if (ap->ops->sff_irq_clear) ap->ops->sff_irq_clear(ap);
            } else {
                // Reading the status also acknowledges the device. If it is no longer busy, its
                // command has finished and needs a second pass; `retried` limits this to one, so
                // an interrupt that stays raised cannot hold the processor here.
                if (!(ap->ops->sff_check_status(ap) & ATA_BUSY)) retry = true;
            }
        }
        if (retry) {
            retried = true;
            goto retry;
        }
    }
    return handled ? IRQ_RET_HANDLED : IRQ_RET_NONE;
}

irqreturn_t ata_sff_interrupt(int, void* dev_instance) {
    return __ata_sff_interrupt(static_cast<ata_host*>(dev_instance), ata_sff_port_intr);
}

void ata_sff_lost_interrupt(ata_port* ap) {
    ata_qc* qc = ata_qc_from_tag(ap, ap->link.active_tag);
    // Without a command, or with a polled one, no interrupt is expected, so none can be lost.
    if (!qc || (qc->tf.flags & ATA_TFLAG_POLLING)) return;
    u8 status = ata_sff_altstatus(ap);
    // Still busy means that the command is running and not that its interrupt went missing; it is
    // left to go on. Otherwise the handler is called by hand, just as if the interrupt had come.
    if (status & ATA_BUSY) return;
    ata_port_warn(ap, "lost interrupt (Status 0x%x)\n", status);
    ata_sff_port_intr(ap, qc);
}

// ---------------------------------------------------------------- operations

const ata_port_ops ata_sff_port_ops = {
    .qc_defer = nullptr, .check_atapi_dma = nullptr, .qc_prep = nullptr, .qc_issue = ata_sff_qc_issue,
    .qc_fill_rtf = ata_sff_qc_fill_rtf, .dev_config = nullptr, .freeze = ata_sff_freeze, .thaw = ata_sff_thaw,
    .prereset = ata_sff_prereset, .softreset = ata_sff_softreset, .hardreset = sata_sff_hardreset,
    .postreset = ata_sff_postreset, .error_handler = ata_sff_error_handler,
    .lost_interrupt = ata_sff_lost_interrupt, .sff_dev_select = ata_sff_dev_select,
    .sff_check_status = ata_sff_check_status, .sff_tf_load = ata_sff_tf_load, .sff_tf_read = ata_sff_tf_read,
    .sff_exec_command = ata_sff_exec_command, .sff_data_xfer = ata_sff_data_xfer,
    .sff_drain_fifo = ata_sff_drain_fifo, .inherits = &ata_base_port_ops,
};

namespace {

int __init ata_sff_init() {
    // Disk commands may be what frees memory, so WQ_MEM_RECLAIM guarantees the queue a thread even
    // when no new one can be created.
    ata_sff_wq = alloc_workqueue("ata_sff", WQ_MEM_RECLAIM, 512);
    return ata_sff_wq ? 0 : -ENOMEM;
}
// Runs early in the boot, ahead of ordinary driver initialisation, so that the queue exists before
// a port queues its task.
core_initcall(ata_sff_init);

}  // namespace
