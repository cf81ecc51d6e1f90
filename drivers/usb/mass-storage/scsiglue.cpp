// USB storage interfaces as SCSI hosts with one command slot: queueing to
// the control thread, the error handler's abort and resets, the set-up of
// each target and device for USB disks, the /proc file, the max_sectors
// attribute, and the command protocols that adapt a CDB to the device's
// command set.
#include <asm/bitops.h>
#include <ulvek/blkqueue.h>
#include <ulvek/export.h>
#include <ulvek/kernel.h>
#include <ulvek/kstrtox.h>
#include <ulvek/mm.h>
#include <ulvek/printk.h>
#include <ulvek/seq_file.h>
#include <ulvek/string.h>
#include <scsi/scsi.h>
#include <scsi/scsi_device.h>

#include "usb_storage.h"

namespace {

// Joins the SCSI midlayer to a USB storage device. Commands and recovery requests arrive through
// the function table usb_stor_host_template; a command is handed over by storing it in us->srb and
// completing cmnd_ready. That pointer is the single command slot, and the host lock guards it
// together with the flag changes of an abort. Device set-up turns us->fflags into settings on the
// scsi_device and may add flags that the transport code reads later. The protocol functions at the
// end adjust the command block, then leave the transfer and the result to
// usb_stor_invoke_transport.
const char* host_info(scsi_host* host) { return host_to_us(host)->scsi_name; }

int slave_alloc(scsi_device* sdev) {
    usb_stor_data* us = host_to_us(sdev->host);
    // The same length that usb_stor_ufi_command forces, and the one the residue check in
    // usb_stor_Bulk_transport looks for.
    sdev->inquiry_len = 36;
    // A mask of 511 asks for 512-byte alignment: a segment ending inside a bulk packet would send
    // a short packet, which ends a USB transfer early.
    blk_queue_dma_alignment(sdev->request_queue, 512 - 1);
    if (us->protocol == USB_PR_BULK && us->max_lun > 0) sdev->own_quirks |= 0x2;  // probe further LUNs
    return 0;
}

int target_alloc(scsi_target* starget) {
    usb_stor_data* us = host_to_us(dev_to_shost(starget->dev.parent));
    starget->no_report_luns = 1;
    if (us->subclass == USB_SC_UFI) starget->pdt_1f_for_no_lun = 1;
    return 0;
}

// Needs the INQUIRY data, since the branches depend on sdev->type and scsi_level. Flags added to
// us->fflags here must be set before the lines that test them.
int slave_configure(scsi_device* sdev) {
    usb_stor_data* us = host_to_us(sdev->host);
    // MAX_SECTORS_MIN wins if both flags are set: 8 sectors are 4 KiB, 64 are 32 KiB. The limit is
    // lowered but not raised, so a queue at 240 drops to 64 while one at 32 stays.
    if (us->fflags & (us_fl::MAX_SECTORS_64 | us_fl::MAX_SECTORS_MIN)) {
        unsigned max_sectors = (us->fflags & us_fl::MAX_SECTORS_MIN) ? 8 : 64;
        if (queue_max_hw_sectors(sdev->request_queue) > max_sectors)
            blk_queue_max_hw_sectors(sdev->request_queue, max_sectors);
    } else if (sdev->type == TYPE_TAPE) {
        // A tape block has to fit in one request, so the limit goes far above the template's 240
        // sectors. The size flags are tested first and take precedence.
        blk_queue_max_hw_sectors(sdev->request_queue, 0x7FFFFF);
    }
    if (sdev->type == TYPE_DISK) {
        switch (us->pusb_dev->descriptor.idVendor) {
        case 0x0421:
        case 0x04b0:
        case 0x0a17:
        case 0x22b8:
            // Guess the capacity for these vendors unless a flag already settles whether the
            // reported one is right. guess_capacity is derived from this further down.
            if (!(us->fflags & (us_fl::FIX_CAPACITY | us_fl::CAPACITY_OK))) us->fflags |= us_fl::CAPACITY_HEURISTICS;
            break;
        }
        if (us->subclass != USB_SC_SCSI && us->subclass != 0xf1) sdev->use_10_for_ms = 1;
        sdev->mode_page_3f_192 = 1;
        if (us->fflags & us_fl::NO_WP_DETECT) sdev->skip_mode_page_3f = 1;
        sdev->skip_mode_page_8 = 1;
        sdev->skip_vpd_pages = 1;
        sdev->no_report_opcodes = 1;
        sdev->no_write_same = 1;
        if (us->fflags & us_fl::FIX_CAPACITY) sdev->fix_capacity = 1;
        if (us->fflags & us_fl::CAPACITY_HEURISTICS) sdev->guess_capacity = 1;
        if (us->fflags & us_fl::NO_READ_CAPACITY_16) sdev->no_rc16 = 1;
        if (!(us->fflags & us_fl::NEEDS_CAP16)) sdev->try_rc10_first = 1;
        // Makes usb_stor_invoke_transport request SCSI_SENSE_BUFFERSIZE bytes of sense data
        // instead of US_SENSE_SIZE.
        if (sdev->scsi_level > SCSI_SPC_2) us->fflags |= us_fl::SANE_SENSE;
        sdev->retry_hw_error = 1;
        sdev->allow_restart = 1;
        sdev->last_sector_quirk = 1;
        // Arms last_sector_hacks for Bulk-Only disks whose capacity is still in doubt; it disarms
        // itself once the last sector transfers in full.
        if (!(us->fflags & (us_fl::FIX_CAPACITY | us_fl::CAPACITY_OK | us_fl::SCM_MULT_TARG)) &&
            us->protocol == USB_PR_BULK)
            us->use_last_sector_hacks = 1;
        if (us->fflags & us_fl::WRITE_CACHE) sdev->write_cache_default_on = 1;
        if (us->fflags & us_fl::BROKEN_FUA) sdev->broken_fua = 1;
    } else {
        sdev->use_10_for_ms = 1;
        if (us->fflags & us_fl::NO_READ_DISC_INFO) sdev->no_read_disc_info = 1;
    }
    if ((us->protocol == USB_PR_CB || us->protocol == USB_PR_CBI) && sdev->scsi_level == SCSI_UNKNOWN) us->max_lun = 0;
    if (us->fflags & us_fl::NOT_LOCKABLE) sdev->lockable = 0;
    return 0;
}

// The two refusals differ in who keeps the command: a busy return leaves it with the midlayer to
// queue again, while a disconnect finishes it here and returns 0.
int queuecommand(scsi_host* host, scsi_command* srb) {
    usb_stor_data* us = host_to_us(host);
    unsigned long flags;
    spin_lock_irqsave(host->host_lock, flags);
    if (us->srb) {
        printk(KERN_ERR "usb-storage: Error in %s: us->srb = %p\n", "queuecommand_lck", us->srb);
        spin_unlock_irqrestore(host->host_lock, flags);
        return SCSI_MLQUEUE_HOST_BUSY;
    }
    if (test_bit(US_FLIDX_DISCONNECTING, &us->dflags)) {
        // Unlock first, so that the completion callback does not run under the host lock.
        spin_unlock_irqrestore(host->host_lock, flags);
        srb->result = DID_NO_CONNECT_RESULT;
        srb->scsi_done(srb);
        return 0;
    }
    // Fill the slot before the completion, so that the woken thread finds the command.
    us->srb = srb;
    complete(&us->cmnd_ready);
    spin_unlock_irqrestore(host->host_lock, flags);
    return 0;
}

int command_abort(scsi_command* srb) {
    scsi_host* host = srb->device->host;
    usb_stor_data* us = host_to_us(host);
    unsigned long flags;
    spin_lock_irqsave(host->host_lock, flags);
    // The slot is empty or holds another command, so there is nothing of this one to stop.
    if (us->srb != srb) {
        spin_unlock_irqrestore(host->host_lock, flags);
        return FAILED;
    }
    // TIMED_OUT is set in either case and makes usb_stor_invoke_transport report an abort.
    // ABORTING is held back during a reset, because usb_stor_msg_common refuses transfers while it
    // is set and the reset's own requests would fail.
    set_bit(US_FLIDX_TIMED_OUT, &us->dflags);
    if (!test_bit(US_FLIDX_RESETTING, &us->dflags)) {
        set_bit(US_FLIDX_ABORTING, &us->dflags);
        usb_stor_stop_transport(us);
    }
    spin_unlock_irqrestore(host->host_lock, flags);
    // Wait without the lock: this sleeps, and the error path of usb_stor_invoke_transport takes
    // the same lock before it can finish.
    wait_for_completion(&us->notify);
    return SUCCESS;
}

int device_reset(scsi_command* srb) {
    usb_stor_data* us = host_to_us(srb->device->host);
    // The class reset uses the record's URB and buffer, which a running command uses too while
    // dev_mutex is held.
    mutex_lock(&us->dev_mutex);
    int result = us->transport_reset(us);
    mutex_unlock(&us->dev_mutex);
    return result < 0 ? FAILED : SUCCESS;
}

int bus_reset(scsi_command* srb) {
    usb_stor_data* us = host_to_us(srb->device->host);
    // dev_mutex is not taken here; usb_stor_port_reset relies on the USB device lock instead.
    return usb_stor_port_reset(us) < 0 ? FAILED : SUCCESS;
}

int write_info(scsi_host*, char*, int length) { return length; }

int show_info(seq_file* m, scsi_host* host) {
    usb_stor_data* us = host_to_us(host);
    seq_printf(m, "   Host scsi%d: usb-storage\n", host->host_no);
    const char* string = us->pusb_dev->manufacturer;
    if (!string) string = us->unusual_dev->vendor_name;
    seq_printf(m, "       Vendor: %s\n", string ? string : "Unknown");
    string = us->pusb_dev->product;
    if (!string) string = us->unusual_dev->product_name;
    seq_printf(m, "      Product: %s\n", string ? string : "Unknown");
    string = us->pusb_dev->serial;
    seq_printf(m, "Serial Number: %s\n", string ? string : "None");
    seq_printf(m, "     Protocol: %s\n", us->protocol_name);
    seq_printf(m, "    Transport: %s\n", us->transport_name);
    seq_puts(m, "       Quirks:");
    // The bound matches the 27 names in usb_stor_quirk_name; a new flag needs both changed.
    for (int bit = 0; bit < 27; ++bit)
        if (us->fflags & (1u << bit)) seq_printf(m, " %s", usb_stor_quirk_name(bit));
    seq_puts(m, "\n");
    return 0;
}

long max_sectors_show(device* dev, device_attr*, char* buf) {
    scsi_device* sdev = to_scsi_device(dev);
    return snprintf(buf, PAGE_SIZE, "%u\n", queue_max_hw_sectors(sdev->request_queue));
}

long max_sectors_store(device* dev, device_attr*, const char* buf, size_t count) {
    scsi_device* sdev = to_scsi_device(dev);
    u16 ms;
    // 65535 is accepted; 65536 or text that is not a number gives -EINVAL and leaves the limit
    // alone.
    if (kstrtou16(buf, 10, &ms) != 0) return -EINVAL;
    blk_queue_max_hw_sectors(sdev->request_queue, ms);
    return long(count);
}

constinit device_attr dev_attr_max_sectors = {{"max_sectors", 0644}, max_sectors_show, max_sectors_store};
constinit const device_attr* const sysfs_device_attr_list[] = {&dev_attr_max_sectors, nullptr};

}  // namespace

const char* usb_stor_quirk_name(int bit) {
    // Indexed by bit number, so the order is fixed: bit 4 is FIX_CAPACITY.
    static constexpr const char* names[] = {
        "SINGLE_LUN",       "NEED_OVERRIDE",   "SCM_MULT_TARG",    "FIX_INQUIRY",         "FIX_CAPACITY",
        "IGNORE_RESIDUE",   "BULK32",          "NOT_LOCKABLE",     "GO_SLOW",             "NO_WP_DETECT",
        "MAX_SECTORS_64",   "IGNORE_DEVICE",   "CAPACITY_HEURISTICS", "MAX_SECTORS_MIN",  "BULK_IGNORE_TAG",
        "SANE_SENSE",       "CAPACITY_OK",     "BAD_SENSE",        "NO_READ_DISC_INFO",   "NO_READ_CAPACITY_16",
        "INITIAL_READ10",   "WRITE_CACHE",     "NEEDS_CAP16",      "IGNORE_UAS",          "BROKEN_FUA",
        "NO_ATA_1X",        "NO_REPORT_OPCODES",
    };
    return bit >= 0 && bit < 27 ? names[bit] : "";
}

// can_queue = 1 matches the single us->srb slot; raising it would make queuecommand report busy.
// max_sectors = 240 caps a request at 240 * 512 = 122880 bytes.
constinit const scsi_driver_template usb_stor_host_template = {
    .owner = nullptr,
    .name = "usb-storage",
    .info = host_info,
    .ioctl = nullptr,
    .queuecommand = queuecommand,
    .eh_abort = command_abort,
    .eh_device_reset = device_reset,
    .eh_target_reset = nullptr,
    .eh_bus_reset = bus_reset,
    .eh_host_reset = nullptr,
    .slave_alloc = slave_alloc,
    .slave_configure = slave_configure,
    .slave_destroy = nullptr,
    .target_alloc = target_alloc,
    .target_destroy = nullptr,
    .scan_finished = nullptr,
    .scan_start = nullptr,
    .change_queue_depth = nullptr,
    .bios_param = nullptr,
    .unlock_native_capacity = nullptr,
    .show_info = show_info,
    .write_info = write_info,
    .eh_timed_out = nullptr,
    .host_reset = nullptr,
    .proc_name = "usb-storage",
    .proc_dir = nullptr,
    .can_queue = 1,
    .this_id = -1,
    .sg_tablesize = 128,
    .sg_prot_tablesize = 0,
    .max_sectors = 240,
    .dma_boundary = 0,
    .cmd_per_lun = 1,
    .present = 0,
    .tag_alloc_policy = 0,
    .use_blk_tags = 0,
    .track_queue_depth = 0,
    .supported_mode = 0,
    .unchecked_isa_dma = 0,
    .use_clustering = 1,
    .emulated = 1,
    .skip_settle_delay = 1,
    .no_write_same = 0,
    .no_async_abort = 0,
    .max_host_blocked = 0,
    .shost_attrs = nullptr,
    .sdev_attrs = sysfs_device_attr_list,
    .cmd_size = 0,
    .disable_blk_mq = false,
};

// --- Command protocols ---------------------------------------------------------

void usb_stor_transparent_scsi_command(scsi_command* srb, usb_stor_data* us) { usb_stor_invoke_transport(srb, us); }
EXPORT_SYMBOL(usb_stor_transparent_scsi_command);

void usb_stor_pad12_command(scsi_command* srb, usb_stor_data* us) {
    // A 6-byte command gains six zero bytes and cmd_len becomes 12; a longer one passes unchanged.
    for (; srb->cmd_len < 12; srb->cmd_len++) srb->cmnd[srb->cmd_len] = 0;
    usb_stor_invoke_transport(srb, us);
}

void usb_stor_ufi_command(scsi_command* srb, usb_stor_data* us) {
    for (; srb->cmd_len < 12; srb->cmd_len++) srb->cmnd[srb->cmd_len] = 0;
    // The loop only lengthens; this also cuts a longer command down to 12.
    srb->cmd_len = 12;
    // Overwrite the allocation length with a fixed one, whatever the caller asked for. MODE
    // SENSE(10) holds it in two bytes, high byte first, giving 8.
    switch (srb->cmnd[0]) {
    case INQUIRY: srb->cmnd[4] = 36; break;
    case MODE_SENSE_10:
        srb->cmnd[7] = 0;
        srb->cmnd[8] = 8;
        break;
    case REQUEST_SENSE: srb->cmnd[4] = 18; break;
    }
    usb_stor_invoke_transport(srb, us);
}
