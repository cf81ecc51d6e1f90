// Moving one SCSI command across a storage interface's USB link: the
// synchronous transfer helpers on the record's single URB, the Bulk-Only
// and Control/Bulk(/Interrupt) transports with their class resets, and the
// command run with automatic REQUEST SENSE and error recovery.
#include <asm/bitops.h>
#include <ulvek/blkqueue.h>
#include <ulvek/delay.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/genhd.h>
#include <ulvek/jiffies.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/scatterlist.h>
#include <ulvek/string.h>
#include <ulvek/usb/hcd.h>
#include <scsi/scsi.h>
#include <scsi/scsi_device.h>
#include <scsi/scsi_eh.h>

#include "usb_storage.h"

// Carries one SCSI command at a time over USB and turns the outcome into the command's result.
// usb_stor_invoke_transport calls us->transport, which uses helpers that fill us->current_urb or
// us->current_sg, wait, and map the status to a transfer code. After a failed command it borrows
// the same scsi_command for REQUEST SENSE; after an error or timeout it resets the port or, if
// that fails, calls us->transport_reset. The helpers share one URB, control request and iobuf, so
// their callers must not overlap. Bits in us->dflags let an abort or disconnect from another
// thread cut the work short.
constexpr u8 usb_stor_sense_invalidCDB[18] = {0x70, 0, 0x05, 0, 0, 0, 0, 0x0a, 0, 0, 0, 0, 0x24, 0, 0, 0, 0, 0};
EXPORT_SYMBOL(usb_stor_sense_invalidCDB);

namespace {

// Replaces the device's own sense data when last_sector_hacks gives up on the last sector.
constexpr u8 record_not_found[18] = {0x70, 0, 0x03, 0, 0, 0, 0, 0x0a, 0, 0, 0, 0, 0x14, 0, 0, 0, 0, 0};

void usb_stor_blocking_completion(urb* u) { complete(static_cast<completion*>(u->context)); }

// Runs the already filled current_urb and sleeps until it ends; the timeout is in jiffies, 0
// meaning no limit. Returns the submit error or the URB's final status. The completion lives on
// this stack, so the URB must be finished before the return.
int usb_stor_msg_common(usb_stor_data* us, unsigned long timeout) {
    if (test_bit(US_FLIDX_ABORTING, &us->dflags)) return -EIO;
    completion urb_done;
    init_completion(&urb_done);
    urb* u = us->current_urb;
    u->context = &urb_done;
    u->transfer_flags = 0;
    // iobuf already has a DMA address, so mapping is skipped for it; other buffers, such as
    // srb->cmnd, still get mapped.
    if (u->transfer_buffer == us->iobuf) {
        u->transfer_flags |= URB_NO_TRANSFER_DMA_MAP;
        u->transfer_dma = us->iobuf_dma;
    }
    // GFP_NOIO, because an allocation that started disk I/O could end up waiting for this very
    // device.
    int status = usb_submit_urb(u, GFP_NOIO);
    if (status) return status;
    set_bit(US_FLIDX_URB_ACTIVE, &us->dflags);
    // An abort that came after the first check but before URB_ACTIVE was set found nothing to
    // cancel, so look again. Test-and-clear lets just one side unlink the URB.
    if (test_bit(US_FLIDX_ABORTING, &us->dflags) && test_and_clear_bit(US_FLIDX_URB_ACTIVE, &us->dflags))
        usb_unlink_urb(u);
    long left = wait_for_completion_interruptible_timeout(&urb_done, timeout ? timeout : MAX_SCHEDULE_TIMEOUT);
    clear_bit(US_FLIDX_URB_ACTIVE, &us->dflags);
    // Zero is a timeout, negative a signal. usb_kill_urb waits until the URB is given back, so
    // nothing touches urb_done after this function returns and the status is final.
    if (left <= 0) usb_kill_urb(u);
    return u->status;
}

// The byte count comes in by value because clearing a halt below refills current_urb and would
// overwrite it.
int interpret_urb_result(usb_stor_data* us, unsigned pipe, unsigned length, int result, unsigned partial) {
    switch (result) {
    case 0:
        return partial != length ? USB_STOR_XFER_SHORT : USB_STOR_XFER_GOOD;
    case -EPIPE:
        // A control endpoint recovers with the next setup packet. Other endpoints stay halted
        // until told otherwise, so a stall is reported only once the halt has been cleared; if
        // that fails it becomes an error.
        if (usb_pipecontrol(pipe)) return USB_STOR_XFER_STALLED;
        if (usb_stor_clear_halt(us, pipe) < 0) return USB_STOR_XFER_ERROR;
        return USB_STOR_XFER_STALLED;
    case -EOVERFLOW:
        return USB_STOR_XFER_LONG;
    case -EREMOTEIO:
        return USB_STOR_XFER_SHORT;
    default:
        return USB_STOR_XFER_ERROR;
    }
}

int usb_stor_intr_transfer(usb_stor_data* us, void* buf, unsigned length) {
    unsigned pipe = us->recv_intr_pipe;
    usb_endpoint* ep = usb_pipe_endpoint(us->pusb_dev, pipe);
    unsigned maxp = ep ? unsigned(usb_endpoint_maxp(&ep->desc)) : 0;
    // Limits the read to one packet. The reduced length is also what the result is compared with,
    // so a full packet counts as good.
    if (length > maxp) length = maxp;
    usb_fill_int_urb(us->current_urb, us->pusb_dev, pipe, buf, int(length), usb_stor_blocking_completion, nullptr,
                     us->ep_bInterval);
    int result = usb_stor_msg_common(us, 0);
    return interpret_urb_result(us, pipe, length, result, us->current_urb->actual_length);
}

// The scatter-list counterpart of usb_stor_msg_common, with current_sg and SG_ACTIVE in place of
// the URB and its bit. act_len is written on the error path too, so usb_stor_bulk_srb can compute
// a residue after a transfer that never started.
int usb_stor_bulk_transfer_sglist(usb_stor_data* us, unsigned pipe, scatterlist* sg, int num_sg, unsigned length,
                                  unsigned* act_len) {
    if (test_bit(US_FLIDX_ABORTING, &us->dflags)) goto usb_stor_xfer_error;
    if (usb_sg_init(&us->current_sg, us->pusb_dev, pipe, 0, sg, num_sg, length, GFP_NOIO)) goto usb_stor_xfer_error;
    set_bit(US_FLIDX_SG_ACTIVE, &us->dflags);
    // Closes the same window as in usb_stor_msg_common: an abort before SG_ACTIVE was set could
    // not cancel the request.
    if (test_bit(US_FLIDX_ABORTING, &us->dflags) && test_and_clear_bit(US_FLIDX_SG_ACTIVE, &us->dflags))
        usb_sg_cancel(&us->current_sg);
    // There is no time limit here; a stuck transfer ends when usb_stor_stop_transport cancels it.
    usb_sg_wait(&us->current_sg);
    clear_bit(US_FLIDX_SG_ACTIVE, &us->dflags);
    {
        int result = us->current_sg.status;
        if (act_len) *act_len = unsigned(us->current_sg.bytes);
        return interpret_urb_result(us, pipe, length, result, unsigned(us->current_sg.bytes));
    }
usb_stor_xfer_error:
    if (act_len) *act_len = 0;
    return USB_STOR_XFER_ERROR;
}

// The command's scatter list, a flat buffer, both directions: copies
// `buflen` bytes from `offset` of the list.
unsigned access_xfer_buf(u8* buffer, unsigned buflen, scsi_command* srb, unsigned offset, bool to_list) {
    if (to_list) return unsigned(sg_pcopy_from_buffer(scsi_sglist(srb), scsi_sg_count(srb), buffer, buflen, offset));
    return unsigned(sg_pcopy_to_buffer(scsi_sglist(srb), scsi_sg_count(srb), buffer, buflen, offset));
}

// Keeps a disk that fails at its last sector from being retried without end. Called once the
// command's result is final, since it both reads and replaces that result.
void last_sector_hacks(usb_stor_data* us, scsi_command* srb) {
    if (!us->use_last_sector_hacks) return;
    if (srb->cmnd[0] != READ_10 && srb->cmnd[0] != WRITE_10) goto done;
    {
        u32 sector = u32(srb->cmnd[2]) << 24 | u32(srb->cmnd[3]) << 16 | u32(srb->cmnd[4]) << 8 | srb->cmnd[5];
        u64 disk_size = srb->request && srb->request->disk ? get_capacity(srb->request->disk) : 0;
        // Matches a transfer that starts at the last sector: with a capacity of 1000, sector 999.
        // An unknown capacity reads as 0 and is skipped.
        if (!disk_size || sector + 1 != disk_size) goto done;
        if (srb->result == SAM_STAT_GOOD_RESULT && scsi_get_resid(srb) == 0) {
            // A full transfer proves that the sector exists, so the check is switched off for
            // good.
            us->use_last_sector_hacks = 0;
        } else {
            // The first two failures keep their result, so that the command can be retried; the
            // third gets the fixed sense data instead.
            if (++us->last_sector_retries < 3) return;
            srb->result = SAM_STAT_CHECK_CONDITION_RESULT;
            memcpy(srb->sense_buffer, record_not_found, sizeof record_not_found);
        }
    }
done:
    // TEST UNIT READY leaves the count alone, because error recovery may send it between two
    // retries of the same transfer.
    if (srb->cmnd[0] != TEST_UNIT_READY) us->last_sector_retries = 0;
}

// Sends the class reset, lets the device settle for up to six seconds, then clears both bulk
// halts. The disconnect bit is tested before the request and again after the wait, which a
// disconnect ends early.
int usb_stor_reset_common(usb_stor_data* us, u8 request, u8 requesttype, u16 value, u16 index, void* data,
                          u16 size) {
    if (test_bit(US_FLIDX_DISCONNECTING, &us->dflags)) return -EIO;
    int result = usb_stor_control_msg(us, us->send_ctrl_pipe, request, requesttype, value, index, data, size, 5000);
    if (result < 0) return result;
    // The device needs time to settle; a disconnect cuts it short.
    wait_event_timeout(us->delay_wait, test_bit(US_FLIDX_DISCONNECTING, &us->dflags), HZ * 6);
    if (test_bit(US_FLIDX_DISCONNECTING, &us->dflags)) return -EIO;
    // Both pipes are cleared even if the first attempt fails; an error on the receive pipe is the
    // one returned.
    int result2 = usb_stor_clear_halt(us, us->recv_bulk_pipe);
    result = usb_stor_clear_halt(us, us->send_bulk_pipe);
    return result2 < 0 ? result2 : result;
}

}  // namespace

namespace {

// The record's URB as a control request.
void fill_control(usb_stor_data* us, unsigned pipe, u8 request, u8 requesttype, u16 value, u16 index, void* data,
                  u16 size) {
    us->cr->bRequestType = requesttype;
    us->cr->bRequest = request;
    us->cr->wValue = value;
    us->cr->wIndex = index;
    us->cr->wLength = size;
    usb_fill_control_urb(us->current_urb, us->pusb_dev, pipe, reinterpret_cast<u8*>(us->cr), data, size,
                         usb_stor_blocking_completion, nullptr);
}

}  // namespace

int usb_stor_control_msg(usb_stor_data* us, unsigned pipe, u8 request, u8 requesttype, u16 value, u16 index,
                         void* data, u16 size, int timeout) {
    fill_control(us, pipe, request, requesttype, value, index, data, size);
    // The timeout arrives in milliseconds; zero or less waits without limit.
    int status = usb_stor_msg_common(us, timeout > 0 ? msecs_to_jiffies(unsigned(timeout)) : 0);
    // Returns the number of bytes moved or a negative error, unlike usb_stor_ctrl_transfer, which
    // returns a transfer code.
    return status == 0 ? int(us->current_urb->actual_length) : status;
}
EXPORT_SYMBOL(usb_stor_control_msg);

int usb_stor_clear_halt(usb_stor_data* us, unsigned pipe) {
    unsigned endp = usb_pipeendpoint(pipe);
    // The request needs the endpoint address with its direction bit: IN endpoint 1 is 0x81.
    if (usb_pipein(pipe)) endp |= USB_DIR_IN;
    int result = usb_stor_control_msg(us, us->send_ctrl_pipe, USB_REQ_CLEAR_FEATURE, USB_RECIP_ENDPOINT,
                                      USB_ENDPOINT_HALT, u16(endp), nullptr, 0, 3000);
    // Clearing the halt restarts the device's data toggle, so the host side must restart as well,
    // but only if the device accepted the request.
    if (result >= 0) usb_reset_endpoint(us->pusb_dev, endp);
    return result;
}
EXPORT_SYMBOL(usb_stor_clear_halt);

int usb_stor_ctrl_transfer(usb_stor_data* us, unsigned pipe, u8 request, u8 requesttype, u16 value, u16 index,
                           void* data, u16 size) {
    fill_control(us, pipe, request, requesttype, value, index, data, size);
    int result = usb_stor_msg_common(us, 0);
    return interpret_urb_result(us, pipe, size, result, us->current_urb->actual_length);
}
EXPORT_SYMBOL(usb_stor_ctrl_transfer);

int usb_stor_bulk_transfer_buf(usb_stor_data* us, unsigned pipe, void* buf, unsigned length, unsigned* act_len) {
    usb_fill_bulk_urb(us->current_urb, us->pusb_dev, pipe, buf, int(length), usb_stor_blocking_completion, nullptr);
    int result = usb_stor_msg_common(us, 0);
    // Save the count before interpreting the result, which may reuse the URB to clear a halt.
    if (act_len) *act_len = us->current_urb->actual_length;
    return interpret_urb_result(us, pipe, length, result, us->current_urb->actual_length);
}
EXPORT_SYMBOL(usb_stor_bulk_transfer_buf);

int usb_stor_bulk_srb(usb_stor_data* us, unsigned pipe, scsi_command* srb) {
    unsigned partial;
    int result = usb_stor_bulk_transfer_sglist(us, pipe, scsi_sglist(srb), int(scsi_sg_count(srb)),
                                               scsi_bufflen(srb), &partial);
    // The residue is what did not arrive: 4096 bytes asked for and 512 moved leave 3584.
    scsi_set_resid(srb, int(scsi_bufflen(srb) - partial));
    return result;
}
EXPORT_SYMBOL(usb_stor_bulk_srb);

int usb_stor_bulk_transfer_sg(usb_stor_data* us, unsigned pipe, void* buf, unsigned length, int use_sg,
                              int* residual) {
    unsigned partial = 0;
    // A nonzero use_sg is the number of entries and makes buf a scatterlist; zero makes it a flat
    // buffer.
    int result = use_sg ? usb_stor_bulk_transfer_sglist(us, pipe, static_cast<scatterlist*>(buf), use_sg, length,
                                                        &partial)
                        : usb_stor_bulk_transfer_buf(us, pipe, buf, length, &partial);
    if (residual) *residual = int(length - partial);
    return result;
}
EXPORT_SYMBOL(usb_stor_bulk_transfer_sg);

unsigned usb_stor_access_xfer_buf(u8* buffer, unsigned buflen, scsi_command* srb, scatterlist** sgptr,
                                  unsigned* offset, xfer_buf_dir dir) {
    // A null cursor starts at the head of the list and ignores the offset passed in; otherwise the
    // copy goes on where the last call stopped.
    scatterlist* sg = *sgptr ? *sgptr : scsi_sglist(srb);
    if (!*sgptr) *offset = 0;
    unsigned done = 0;
    while (sg && done < buflen) {
        // Zero when the cursor rests on a used-up last segment, so a further call copies nothing
        // and returns 0.
        const unsigned avail = sg->data_len > *offset ? sg->data_len - *offset : 0;
        const unsigned n = avail < buflen - done ? avail : buflen - done;
        if (n) {
            if (dir == TO_XFER_BUF)
                sg_pcopy_from_buffer(sg, 1, buffer + done, n, *offset);
            else
                sg_pcopy_to_buffer(sg, 1, buffer + done, n, *offset);
        }
        done += n;
        *offset += n;
        // A segment used up: the next one, from its start; the last one
        // stays the cursor, used up.
        if (*offset >= sg->data_len && !sg_is_last(sg)) {
            // Advance even when the buffer is done: 5 bytes into segments of 5 and 3 leave the
            // cursor at the second segment, offset 0.
            scatterlist* next = sg_next(sg);
            if (!next) break;
            sg = next;
            *offset = 0;
        } else if (*offset >= sg->data_len) {
            break;
        }
    }
    *sgptr = sg;
    // Less than buflen means that the list ran out.
    return done;
}
EXPORT_SYMBOL(usb_stor_access_xfer_buf);

unsigned usb_stor_set_xfer_buf(const u8* buffer, unsigned buflen, scsi_command* srb) {
    // Extra input is dropped; input shorter than the command's buffer leaves the rest as residue.
    // A complete fill does not touch the residue already set.
    unsigned n = buflen < scsi_bufflen(srb) ? buflen : scsi_bufflen(srb);
    n = access_xfer_buf(const_cast<u8*>(buffer), n, srb, 0, true);
    if (n < scsi_bufflen(srb)) scsi_set_resid(srb, int(scsi_bufflen(srb) - n));
    return n;
}
EXPORT_SYMBOL(usb_stor_set_xfer_buf);

int usb_stor_Bulk_max_lun(usb_stor_data* us) {
    us->iobuf[0] = 0;
    int result = usb_stor_control_msg(us, us->recv_ctrl_pipe, US_BULK_GET_MAX_LUN,
                                      u8(USB_DIR_IN) | USB_TYPE_CLASS | USB_RECIP_INTERFACE, 0, us->ifnum, us->iobuf, 1,
                                      10000);
    // The answer is the highest LUN, so 3 means LUNs 0 to 3. A failed request, an empty reply or a
    // value of 16 and up falls back to LUN 0 alone.
    if (result > 0) {
        if (us->iobuf[0] < 16) return us->iobuf[0];
        dev_info(&us->pusb_intf->dev, "Max LUN %d is not valid, using 0 instead", us->iobuf[0]);
    }
    return 0;
}

// Three stages: command wrapper out, optional data, status wrapper in. Both wrappers overlay
// iobuf, so the command wrapper's fields are gone once the status has been read; the later checks
// use us->tag and srb instead.
int usb_stor_Bulk_transport(scsi_command* srb, usb_stor_data* us) {
    auto* bcb = reinterpret_cast<bulk_cb_wrap*>(us->iobuf);
    auto* bcs = reinterpret_cast<bulk_cs_wrap*>(us->iobuf);
    const unsigned transfer_length = scsi_bufflen(srb);
    unsigned residue;
    unsigned cswlen = 0, partial;
    bool fake_sense = false;
    // BULK32 devices get a wrapper of 32 bytes, and the added byte at index 31 is zeroed so that
    // no old buffer content goes out.
    const unsigned cbwlen = (us->fflags & us_fl::BULK32) ? 32 : US_BULK_CB_WRAP_LEN;
    if ((us->fflags & us_fl::BULK32) != 0) us->iobuf[31] = 0;

    bcb->Signature = US_BULK_CB_SIGN;
    bcb->DataTransferLength = transfer_length;
    bcb->Flags = srb->sc_data_direction == DMA_FROM_DEVICE ? 0x80 : 0;
    // A fresh tag per command; the status must echo it, which exposes a status left over from an
    // earlier command.
    bcb->Tag = ++us->tag;
    bcb->Lun = u8(srb->device->lun);
    // The target id goes into the upper four bits: id 1 with LUN 0 gives 0x10.
    if (us->fflags & us_fl::SCM_MULT_TARG) bcb->Lun |= u8(srb->device->id << 4);
    bcb->Length = u8(srb->cmd_len);
    // iobuf still holds earlier data, so clear the whole field before copying a command that may
    // be shorter.
    memset(bcb->CDB, 0, sizeof(bcb->CDB));
    memcpy(bcb->CDB, srb->cmnd, bcb->Length);
    int result = usb_stor_bulk_transfer_buf(us, us->send_bulk_pipe, bcb, cbwlen, nullptr);
    if (result != USB_STOR_XFER_GOOD) return USB_STOR_TRANSPORT_ERROR;
    if (us->fflags & us_fl::GO_SLOW) udelay(125);

    if (transfer_length) {
        unsigned pipe = srb->sc_data_direction == DMA_FROM_DEVICE ? us->recv_bulk_pipe : us->send_bulk_pipe;
        result = usb_stor_bulk_srb(us, pipe, srb);
        // Other outcomes go on to the status stage. After a stall the halt is already cleared and
        // the device still owes its status.
        if (result == USB_STOR_XFER_ERROR) return USB_STOR_TRANSPORT_ERROR;
        // The device sent more than was asked for. The status is still read to keep the two sides
        // in step, and a good one is then turned into a failure with made-up sense data.
        if (result == USB_STOR_XFER_LONG) fake_sense = true;
        if (result == USB_STOR_XFER_SHORT && srb->sc_data_direction == DMA_FROM_DEVICE &&
            transfer_length - unsigned(scsi_get_resid(srb)) == US_BULK_CS_WRAP_LEN) {
            // The device skipped its data stage and sent the status instead.
            access_xfer_buf(us->iobuf, US_BULK_CS_WRAP_LEN, srb, 0, false);
            if (bcs->Signature == US_BULK_CS_SIGN) {
                // What arrived was status and not data, so the whole transfer counts as missing.
                scsi_set_resid(srb, int(transfer_length));
                goto skipped_data_phase;
            }
        }
    }
    result = usb_stor_bulk_transfer_buf(us, us->recv_bulk_pipe, bcs, US_BULK_CS_WRAP_LEN, &cswlen);
    if (result == USB_STOR_XFER_SHORT && cswlen == 0)  // a stray zero-length packet
        result = usb_stor_bulk_transfer_buf(us, us->recv_bulk_pipe, bcs, US_BULK_CS_WRAP_LEN, &cswlen);
    if (result == USB_STOR_XFER_STALLED)  // the halt is cleared: try once more
        result = usb_stor_bulk_transfer_buf(us, us->recv_bulk_pipe, bcs, US_BULK_CS_WRAP_LEN, nullptr);
    if (result != USB_STOR_XFER_GOOD) return USB_STOR_TRANSPORT_ERROR;
skipped_data_phase:
    residue = bcs->Residue;
    // A foreign tag or an undefined status means that host and device have lost step; the error
    // makes usb_stor_invoke_transport reset the device.
    if ((bcs->Tag != us->tag && !(us->fflags & us_fl::BULK_IGNORE_TAG)) || bcs->Status > US_BULK_STAT_PHASE)
        return USB_STOR_TRANSPORT_ERROR;
    // The first status sets the signature that later ones must repeat. A device with an unusual
    // signature therefore works as long as it stays consistent.
    if (!us->bcs_signature) {
        us->bcs_signature = bcs->Signature;
    } else if (bcs->Signature != us->bcs_signature) {
        return USB_STOR_TRANSPORT_ERROR;
    }
    if (residue && !(us->fflags & us_fl::IGNORE_RESIDUE)) {
        // All the bytes of a plain INQUIRY or READ CAPACITY arrived and yet the device claims some
        // are missing, so its residues are ignored from now on.
        if (bcs->Status == US_BULK_STAT_OK && scsi_get_resid(srb) == 0 &&
            ((srb->cmnd[0] == INQUIRY && transfer_length == 36) ||
             (srb->cmnd[0] == READ_CAPACITY && transfer_length == 8))) {
            us->fflags |= us_fl::IGNORE_RESIDUE;
        } else {
            // Cap the claim at the request, then keep the larger of claimed and measured: a
            // residue of 600 on a 512-byte transfer counts as 512.
            if (residue > transfer_length) residue = transfer_length;
            if (int(residue) > scsi_get_resid(srb)) scsi_set_resid(srb, int(residue));
        }
    }
    (void)partial;
    switch (bcs->Status) {
    case US_BULK_STAT_OK:
        if (fake_sense) {
            memcpy(srb->sense_buffer, usb_stor_sense_invalidCDB, sizeof usb_stor_sense_invalidCDB);
            return USB_STOR_TRANSPORT_NO_SENSE;
        }
        return USB_STOR_TRANSPORT_GOOD;
    case US_BULK_STAT_FAIL:
        return USB_STOR_TRANSPORT_FAILED;
    default:
        return USB_STOR_TRANSPORT_ERROR;
    }
}
EXPORT_SYMBOL(usb_stor_Bulk_transport);

// The command block travels as the data of a class control request, followed by an optional bulk
// stage. Only CBI then reads two status bytes from the interrupt pipe; for plain CB,
// usb_stor_invoke_transport may have to ask for sense data to learn the outcome.
int usb_stor_CB_transport(scsi_command* srb, usb_stor_data* us) {
    const unsigned transfer_length = scsi_bufflen(srb);
    unsigned pipe = 0;
    int result = usb_stor_ctrl_transfer(us, us->send_ctrl_pipe, 0, USB_TYPE_CLASS | USB_RECIP_INTERFACE, 0,
                                        us->ifnum, srb->cmnd, srb->cmd_len);
    // A stall here is the device refusing the command, which sense data can explain; it is no
    // transport error.
    if (result == USB_STOR_XFER_STALLED) return USB_STOR_TRANSPORT_FAILED;
    if (result != USB_STOR_XFER_GOOD) return USB_STOR_TRANSPORT_ERROR;
    if (transfer_length) {
        pipe = srb->sc_data_direction == DMA_FROM_DEVICE ? us->recv_bulk_pipe : us->send_bulk_pipe;
        result = usb_stor_bulk_srb(us, pipe, srb);
        if (result == USB_STOR_XFER_STALLED) return USB_STOR_TRANSPORT_FAILED;
        // Depends on the numeric order of the transfer codes. A short transfer passes, with its
        // residue already set.
        if (result > USB_STOR_XFER_STALLED) return USB_STOR_TRANSPORT_ERROR;
    }
    if (us->protocol != USB_PR_CBI) return USB_STOR_TRANSPORT_GOOD;
    result = usb_stor_intr_transfer(us, us->iobuf, 2);
    if (result != USB_STOR_XFER_GOOD) return USB_STOR_TRANSPORT_ERROR;
    if (us->subclass == USB_SC_UFI) {
        // On UFI devices these two commands leave the pending sense data as it was, so the status
        // bytes may describe an earlier command.
        if (srb->cmnd[0] == REQUEST_SENSE || srb->cmnd[0] == INQUIRY) return USB_STOR_TRANSPORT_GOOD;
        if (us->iobuf[0]) goto failed;
        return USB_STOR_TRANSPORT_GOOD;
    }
    if (us->iobuf[0]) goto failed;
    // With a zero first byte, the low four bits of the second decide: 0 is success, 1 a failure,
    // anything else an error.
    switch (us->iobuf[1] & 0x0F) {
    case 0x00: return USB_STOR_TRANSPORT_GOOD;
    case 0x01: goto failed;
    }
    return USB_STOR_TRANSPORT_ERROR;
failed:
    // pipe is nonzero only if there was a data stage; its endpoint may be left halted by the
    // failed command.
    if (pipe) usb_stor_clear_halt(us, pipe);
    return USB_STOR_TRANSPORT_FAILED;
}
EXPORT_SYMBOL(usb_stor_CB_transport);

int usb_stor_CB_reset(usb_stor_data* us) {
    // The reset is itself a 12-byte command block, sent the way usb_stor_CB_transport sends one;
    // the unused bytes stay 0xFF. This overwrites iobuf.
    memset(us->iobuf, 0xFF, 12);
    us->iobuf[0] = 0x1d;  // SEND DIAGNOSTIC, self test
    us->iobuf[1] = 0x04;
    return usb_stor_reset_common(us, 0, USB_TYPE_CLASS | USB_RECIP_INTERFACE, 0, us->ifnum, us->iobuf, 12);
}
EXPORT_SYMBOL(usb_stor_CB_reset);

int usb_stor_Bulk_reset(usb_stor_data* us) {
    return usb_stor_reset_common(us, US_BULK_RESET_REQUEST, USB_TYPE_CLASS | USB_RECIP_INTERFACE, 0, us->ifnum,
                                 nullptr, 0);
}
EXPORT_SYMBOL(usb_stor_Bulk_reset);

int usb_stor_port_reset(usb_stor_data* us) {
    // A negative return sends the error path of usb_stor_invoke_transport to the class reset
    // instead.
    if (us->pusb_dev->quirks & usb_quirk::avoid_reset) return -EPERM;
    int result = usb_lock_device_for_reset(us->pusb_dev, us->pusb_intf);
    if (result < 0) return result;
    // Test again under the device lock, since a disconnect may have begun while waiting for it.
    if (test_bit(US_FLIDX_DISCONNECTING, &us->dflags))
        result = -EIO;
    else
        result = usb_reset_device(us->pusb_dev);
    usb_unlock_device(us->pusb_dev);
    return result;
}

// Cancels whichever request is active, without waiting for it to end, so command_abort can call
// this under the host lock. Clearing the bit first keeps the submitter from cancelling the same
// request again.
void usb_stor_stop_transport(usb_stor_data* us) {
    if (test_and_clear_bit(US_FLIDX_URB_ACTIVE, &us->dflags)) usb_unlink_urb(us->current_urb);
    if (test_and_clear_bit(US_FLIDX_SG_ACTIVE, &us->dflags)) usb_sg_cancel(&us->current_sg);
}

void usb_stor_report_device_reset(usb_stor_data* us) {
    scsi_host* host = us_to_host(us);
    scsi_report_device_reset(host, 0, 0);
    // With several targets behind one interface, the reset hits them all, so ids from 1 up to
    // max_id are reported too.
    if (us->fflags & us_fl::SCM_MULT_TARG)
        for (u32 i = 1; i < host->max_id; ++i) scsi_report_device_reset(host, 0, i);
}

void usb_stor_report_bus_reset(usb_stor_data* us) { scsi_report_bus_reset(us_to_host(us), 0); }

// Call with dev_mutex held: the error path releases it around the port reset and takes it again.
// The result is left in srb->result and srb->sense_buffer.
void usb_stor_invoke_transport(scsi_command* srb, usb_stor_data* us) {
    scsi_set_resid(srb, 0);
    int result = us->transport(srb, us);
    bool need_auto_sense = false;
    int temp_result;
    // Comes first, because a cancelled transfer would otherwise look like an ordinary error.
    if (test_bit(US_FLIDX_TIMED_OUT, &us->dflags)) {
        srb->result = DID_ABORT_RESULT;
        goto Handle_Errors;
    }
    if (result == USB_STOR_TRANSPORT_ERROR) {
        srb->result = DID_ERROR_RESULT;
        goto Handle_Errors;
    }
    // The transport has already filled the sense buffer, so the device must not be asked.
    if (result == USB_STOR_TRANSPORT_NO_SENSE) {
        srb->result = SAM_STAT_CHECK_CONDITION_RESULT;
        last_sector_hacks(us, srb);
        return;
    }
    srb->result = SAM_STAT_GOOD_RESULT;
    // These protocols give no status of their own here, so commands that do not read data are
    // checked through sense data even after an apparent success.
    if ((us->protocol == USB_PR_CB || us->protocol == 0xf0) && srb->sc_data_direction != DMA_FROM_DEVICE)
        need_auto_sense = true;
    if (result == USB_STOR_TRANSPORT_FAILED) need_auto_sense = true;
    if (result == USB_STOR_TRANSPORT_GOOD && (srb->cmnd[0] == 0xa1 || srb->cmnd[0] == 0x85) &&
        !(us->fflags & (us_fl::SANE_SENSE | us_fl::BAD_SENSE)) && !(srb->cmnd[2] & 0x20))
        us->fflags |= us_fl::SANE_SENSE;

    if (need_auto_sense) {
        scsi_eh_save ses;
        int sense_size = US_SENSE_SIZE;
        scsi_sense_hdr sshdr;
        // Longer sense data is requested only from devices believed to cope with it; the code
        // below withdraws that belief if the request fails.
        if (us->fflags & us_fl::SANE_SENSE) sense_size = SCSI_SENSE_BUFFERSIZE;
    Retry_Sense:
        // Rewrites srb into a REQUEST SENSE and keeps the original fields in ses. The restore must
        // follow the transport directly, before a jump or a look at srb->cmnd.
        scsi_eh_prep_cmnd(srb, &ses, nullptr, 0, unsigned(sense_size));
        if (us->subclass == USB_SC_RBC || us->subclass == USB_SC_SCSI || us->subclass == 0xf1)
            srb->cmd_len = 6;
        else
            srb->cmd_len = 12;
        scsi_set_resid(srb, 0);
        temp_result = us->transport(srb, us);
        scsi_eh_restore_cmnd(srb, &ses);
        if (test_bit(US_FLIDX_TIMED_OUT, &us->dflags)) {
            srb->result = DID_ABORT_RESULT;
            // The long request may be what hung the device, so later ones use the short size.
            if (sense_size != US_SENSE_SIZE) {
                us->fflags &= ~us_fl::SANE_SENSE;
                us->fflags |= us_fl::BAD_SENSE;
            }
            goto Handle_Errors;
        }
        // Try once more with the short size. This cannot loop, as sense_size now equals
        // US_SENSE_SIZE.
        if (temp_result == USB_STOR_TRANSPORT_FAILED && sense_size != US_SENSE_SIZE) {
            us->fflags &= ~us_fl::SANE_SENSE;
            us->fflags |= us_fl::BAD_SENSE;
            sense_size = US_SENSE_SIZE;
            goto Retry_Sense;
        }
        if (temp_result != USB_STOR_TRANSPORT_GOOD) {
            srb->result = DID_ERROR_RESULT;
            // No reset here, as it would disturb the other targets behind the same interface.
            if (us->fflags & us_fl::SCM_MULT_TARG) return;
            goto Handle_Errors;
        }
        // The device holds more sense data than was fetched. Ask for the long form next time, and
        // trim the length byte to what this reply contains; 8 is the number of bytes up to and
        // including it.
        if (srb->sense_buffer[7] > (US_SENSE_SIZE - 8) && !(us->fflags & (us_fl::SANE_SENSE | us_fl::BAD_SENSE)) &&
            (srb->sense_buffer[0] & 0x7C) == 0x70) {
            us->fflags |= us_fl::SANE_SENSE;
            srb->sense_buffer[7] = US_SENSE_SIZE - 8;
        }
        scsi_normalize_sense(srb->sense_buffer, SCSI_SENSE_BUFFERSIZE, &sshdr);
        srb->result = SAM_STAT_CHECK_CONDITION_RESULT;
        u8 fm_ili;
        {
            const u8* scdd = nullptr;
            if (sshdr.response_code >= 0x72) scdd = scsi_sense_desc_find(srb->sense_buffer, SCSI_SENSE_BUFFERSIZE, 4);
            // Either of these two bits gives otherwise empty sense data a meaning, so both must be
            // clear for it to count as empty.
            fm_ili = u8((scdd ? scdd[3] : srb->sense_buffer[2]) & 0xA0);
        }
        // Empty sense data is read in the light of the first result: after a good transport the
        // command succeeded, after a failed one the cause is unknown and becomes a hardware error.
        // The sense key sits in byte 1 or byte 2, depending on the format.
        if (sshdr.sense_key == 0 && sshdr.asc == 0 && sshdr.ascq == 0 && fm_ili == 0) {
            if (result == USB_STOR_TRANSPORT_GOOD) {
                srb->result = SAM_STAT_GOOD_RESULT;
                srb->sense_buffer[0] = 0;
            } else {
                srb->result = DID_ERROR_RESULT;
                if ((sshdr.response_code & 0x72) == 0x72)
                    srb->sense_buffer[1] = 4;  // HARDWARE ERROR
                else
                    srb->sense_buffer[2] = 4;
            }
        }
    }
    // The first READ(10) failure after a success is retried at once. READ10_WORKED is cleared by
    // then, so a second failure in a row is passed on: good, failed (retried), failed (reported).
    if ((us->fflags & us_fl::INITIAL_READ10) && srb->cmnd[0] == READ_10) {
        if (srb->result == SAM_STAT_GOOD_RESULT) {
            set_bit(US_FLIDX_READ10_WORKED, &us->dflags);
        } else if (test_bit(US_FLIDX_READ10_WORKED, &us->dflags)) {
            clear_bit(US_FLIDX_READ10_WORKED, &us->dflags);
            set_bit(US_FLIDX_REDO_READ10, &us->dflags);
        }
        if (test_bit(US_FLIDX_REDO_READ10, &us->dflags)) {
            clear_bit(US_FLIDX_REDO_READ10, &us->dflags);
            srb->result = DID_IMM_RETRY_RESULT;
            srb->sense_buffer[0] = 0;
        }
    }
    // Less data than the command's minimum is an error, even if the device reported success or
    // gave no reason.
    if ((srb->result == SAM_STAT_GOOD_RESULT || srb->sense_buffer[2] == 0) &&
        scsi_bufflen(srb) - unsigned(scsi_get_resid(srb)) < srb->underflow)
        srb->result = DID_ERROR_RESULT;
    last_sector_hacks(us, srb);
    return;

Handle_Errors: {
    scsi_host* host = us_to_host(us);
    unsigned long flags;
    spin_lock_irqsave(host->host_lock, flags);
    // Under the host lock, so that command_abort sees both bits change together. Clearing ABORTING
    // lets the reset's own transfers through, and RESETTING keeps a late abort from cancelling
    // them.
    set_bit(US_FLIDX_RESETTING, &us->dflags);
    clear_bit(US_FLIDX_ABORTING, &us->dflags);
    spin_unlock_irqrestore(host->host_lock, flags);
    // usb_stor_port_reset waits for the USB device lock, so dev_mutex is released first to avoid a
    // deadlock with a holder of that lock who wants the mutex.
    mutex_unlock(&us->dev_mutex);
    result = usb_stor_port_reset(us);
    mutex_lock(&us->dev_mutex);
    if (result < 0) {
        spin_lock_irqsave(host->host_lock, flags);
        usb_stor_report_device_reset(us);
        spin_unlock_irqrestore(host->host_lock, flags);
        // The port reset failed, so try the class reset; its own result is not looked at, as
        // srb->result already holds the error.
        us->transport_reset(us);
    }
    clear_bit(US_FLIDX_RESETTING, &us->dflags);
    last_sector_hacks(us, srb);
}
}
