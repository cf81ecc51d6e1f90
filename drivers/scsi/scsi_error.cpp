// Sense data and dispositions, time-outs, and the per-host recovery
// thread: it waits until every outstanding command has come back, then
// fetches sense, aborts, starts units and resets unit, target, bus and
// host in turn, taking offline what cannot be brought back.
#include <asm/uaccess.h>
#include <ulvek/blkdev.h>
#include <ulvek/cred.h>
#include <ulvek/delay.h>
#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/genhd.h>
#include <ulvek/panic.h>
#include <ulvek/jiffies.h>
#include <ulvek/kthread.h>
#include <ulvek/sched.h>
#include <ulvek/string.h>

#include "scsi_priv.h"
#include <ulvek/export.h>

// ---- sense data ----

int scsi_normalize_sense(const u8* sense, int len, scsi_sense_hdr* s) {
    // With no sense data the caller's header is left unwritten, so it may be read only after a
    // return of 1. From the next step on it is zeroed first, and a field that the data is too
    // short to supply stays 0.
    if (!sense || !len) return 0;
    memset(s, 0, sizeof(*s));
    s->response_code = sense[0] & 0x7f;
    if (!scsi_sense_valid(s)) return 0;
    if (s->response_code >= 0x72) {
        if (len > 1) s->sense_key = sense[1] & 0xf;
        if (len > 2) s->asc = sense[2];
        if (len > 3) s->ascq = sense[3];
        if (len > 7) s->additional_length = sense[7];
    } else {
        if (len > 2) s->sense_key = sense[2] & 0xf;
        if (len > 7) {
            // In fixed format byte 7 counts the bytes after the first eight, so the codes are
            // bounded both by that extent and by the buffer. With len 18 and sense[7] = 10, usable
            // is 18 and both codes are read; with sense[7] = 4 it is 12, and asc and ascq stay 0.
            int usable = len < sense[7] + 8 ? len : sense[7] + 8;
            if (usable > 12) s->asc = sense[12];
            if (usable > 13) s->ascq = sense[13];
        }
    }
    return 1;
}

int scsi_command_normalize_sense(const scsi_command* c, scsi_sense_hdr* s) {
    return scsi_normalize_sense(c->sense_buffer, SCSI_SENSE_BUFFERSIZE, s);
}

// Walks the descriptors behind the eight-byte header of descriptor format sense, each taking two
// bytes plus the count in its second byte. A first descriptor at byte 8 with length 0x0a puts the
// next one at byte 20. The result points into sense and lives only as long as that buffer.
const u8* scsi_sense_desc_find(const u8* sense, int len, int desc_type) {
    if (len < 8 || !sense[7] || (sense[0] != 0x72 && sense[0] != 0x73)) return nullptr;
    // The length stated by the device is capped by what the buffer holds: with len 96 and sense[7]
    // = 200 the walk covers 88 bytes.
    int add_len = sense[7] < len - 8 ? sense[7] : len - 8;
    const u8* descp = &sense[8];
    for (int desc_len = 0, k = 0; k < add_len; k += desc_len) {
        descp += desc_len;
        // On the last byte of the area there is no length byte to read, so -1 stands in for it.
        // The type is still compared before the walk ends.
        int add_dlen = k < add_len - 1 ? descp[1] : -1;
        desc_len = add_dlen + 2;
        if (descp[0] == desc_type) return descp;
        if (add_dlen < 0) break;
    }
    return nullptr;
}

int scsi_get_sense_info_fld(const u8* sense, int len, u64* info) {
    // The fixed format branch reads bytes 3 to 6, hence the minimum of seven. The caller's info is
    // written only when the return is 1.
    if (len < 7) return 0;
    switch (sense[0] & 0x7f) {
    case 0x70:
    case 0x71:
        // The top bit of byte 0 tells whether the information field holds anything; without it the
        // four bytes must not be used.
        if (!(sense[0] & 0x80)) return 0;
        *info = get_be32(&sense[3]);
        return 1;
    case 0x72:
    case 0x73: {
        const u8* d = scsi_sense_desc_find(sense, len, 0);
        // The 64-bit value fills bytes 4 to 11 of the descriptor, which fits a stated length of
        // 0x0a: 2 + 10 = 12 bytes. A descriptor stating another length is refused.
        if (!d || d[1] != 0x0a) return 0;
        *info = get_be64(&d[4]);
        return 1;
    }
    default:
        return 0;
    }
}

// Writes only the bytes named here and clears nothing else, so a caller that cares about the rest
// of the buffer has to zero it beforehand.
void scsi_build_sense_buffer(int desc, u8* buf, u8 key, u8 asc, u8 ascq) {
    if (desc) {
        buf[0] = 0x72;
        buf[1] = key;
        buf[2] = asc;
        buf[3] = ascq;
        buf[7] = 0;
    } else {
        buf[0] = 0x70;
        buf[2] = key;
        // Ten additional bytes make 18 in total, which is what lets scsi_normalize_sense reach the
        // codes at bytes 12 and 13.
        buf[7] = 0x0a;
        buf[12] = asc;
        buf[13] = ascq;
    }
}

// ---- dispositions ----

namespace {

void scsi_eh_done(scsi_command* c);

// The exact asc and ascq pairs are tested before the arm for the same asc alone. The order
// matters: a general 0x2a arm placed first would swallow 0x2a/0x09 and its capacity event would
// never be raised.
void scsi_report_sense(scsi_device* s, const scsi_sense_hdr* h) {
    int evt = 0;
    if (h->sense_key != UNIT_ATTENTION) return;
    if (h->asc == 0x3f && h->ascq == 0x03) {
        evt = SDEV_EVT_INQUIRY_CHANGE_REPORTED;
        sdev_printk(KERN_WARNING, s, "Inquiry data has changed");
    } else if (h->asc == 0x3f && h->ascq == 0x0e) {
        evt = SDEV_EVT_LUN_CHANGE_REPORTED;
        // The flag sits on the target because its other units can report the same change.
        // scsi_check_sense consults it, and a good REPORT LUNS clears it in
        // scsi_decide_disposition.
        starget_of(s)->lun_change_expected = 1;
        sdev_printk(KERN_WARNING, s,
                    "Warning! Received an indication that the LUN assignments on this target have changed. The Ulvek "
                    "SCSI layer does not automatically remap LUN assignments.\n");
    } else if (h->asc == 0x3f) {
        sdev_printk(KERN_WARNING, s,
                    "Warning! Received an indication that the operating parameters on this target have changed. The "
                    "Ulvek SCSI layer does not automatically adjust these parameters.\n");
    } else if (h->asc == 0x38 && h->ascq == 0x07) {
        evt = SDEV_EVT_SOFT_THRESHOLD_REACHED_REPORTED;
        sdev_printk(KERN_WARNING, s,
                    "Warning! Received an indication that the LUN reached a thin provisioning soft threshold.\n");
    } else if (h->asc == 0x2a && h->ascq == 0x01) {
        evt = SDEV_EVT_MODE_PARAMETER_CHANGE_REPORTED;
        sdev_printk(KERN_WARNING, s, "Mode parameters changed");
    } else if (h->asc == 0x2a && h->ascq == 0x09) {
        evt = SDEV_EVT_CAPACITY_CHANGE_REPORTED;
        sdev_printk(KERN_WARNING, s, "Capacity data has changed");
    } else if (h->asc == 0x2a) {
        sdev_printk(KERN_WARNING, s, "Parameters changed");
    }
    if (evt) {
        // The bit is set before the work is scheduled, so the work finds it when it runs.
        set_bit(static_cast<unsigned>(evt), &s->pending_events);
        schedule_work(&s->event_work);
    }
}

int maybe_retry(scsi_command* c) {
    // The count goes up before the comparison: with allowed = 5 and retries starting at 0, five
    // calls can ask for a retry and the sixth cannot. SUCCESS then means that the command is
    // finished with the error it carries, not that it worked.
    if (++c->retries <= c->allowed && !scsi_noretry_cmd(c)) return NEEDS_RETRY;
    return SUCCESS;
}

}  // namespace

// Turns sense data into a disposition. SUCCESS ends the command with whatever result it now has,
// NEEDS_RETRY and ADD_TO_MLQUEUE run it again, and FAILED hands it to recovery. Unusable sense
// counts as FAILED, which gives scsi_eh_get_sense the chance to fetch it.
int scsi_check_sense(scsi_command* c) {
    scsi_device* s = c->device;
    scsi_sense_hdr h;
    if (!scsi_command_normalize_sense(c, &h)) return FAILED;
    scsi_report_sense(s, &h);
    // Deferred sense reports on an earlier command, so it says nothing about how this one fared.
    if (scsi_sense_is_deferred(&h)) return NEEDS_RETRY;
    // Whoever sent this TEST UNIT READY wants to see the sense itself. Those sent by the recovery
    // thread carry scsi_eh_done and go on to be judged below.
    if (c->cmnd[0] == TEST_UNIT_READY && c->scsi_done != scsi_eh_done) return SUCCESS;
    const u8* sb = c->sense_buffer;
    if (h.response_code == 0x70) {
        // These flag bits share the byte with the sense key. When one is set the condition goes up
        // to the issuer without a retry, whatever the key says.
        if (sb[2] & 0xe0) return SUCCESS;
    } else if (h.additional_length > 3 && sb[8] == 0x04 && (sb[11] & 0xe0)) {
        return SUCCESS;
    }
    switch (h.sense_key) {
    case NO_SENSE:
    case RECOVERED_ERROR:
        return SUCCESS;
    case ABORTED_COMMAND:
        return h.asc == 0x10 ? SUCCESS : NEEDS_RETRY;
    case NOT_READY:
    case UNIT_ATTENTION:
        // mark_reset sets this flag, since a reset unit answers with a unit attention of its own.
        // The first one is absorbed by a retry and the flag cleared. The pair 0x28/0x00 is the
        // exception: it is passed up, and the flag stays set.
        if (s->ua_expected) {
            if (h.asc != 0x28 || h.ascq != 0) {
                s->ua_expected = 0;
                return NEEDS_RETRY;
            }
            return SUCCESS;
        }
        if (starget_of(s)->lun_change_expected && h.asc == 0x3f)
            return h.ascq == 0x0e ? NEEDS_RETRY : SUCCESS;
        if (h.asc == 0x04) {
            if (h.ascq == 0x01) return NEEDS_RETRY;
            // FAILED is deliberate here: it brings the command to recovery, where
            // scsi_eh_ready_devs looks for this verdict and sends START UNIT.
            if (h.ascq == 0x02 && s->allow_restart) return FAILED;
        }
        return SUCCESS;
    case DATA_PROTECT:
        set_host_byte(c, h.asc == 0x27 && h.ascq == 0x07 ? DID_ALLOC_FAILURE : DID_TARGET_FAILURE);
        return SUCCESS;
    case BLANK_CHECK:
    case COPY_ABORTED:
    case VOLUME_OVERFLOW:
    case MISCOMPARE:
        set_host_byte(c, DID_TARGET_FAILURE);
        return SUCCESS;
    case MEDIUM_ERROR:
        if (h.asc == 0x11 || h.asc == 0x13 || h.asc == 0x14) {
            set_host_byte(c, DID_MEDIUM_ERROR);
            return SUCCESS;
        }
        return NEEDS_RETRY;
    case HARDWARE_ERROR:
        // This goes back to the queue without passing through maybe_retry, so the retry count is
        // not used up here.
        if (s->retry_hw_error) return ADD_TO_MLQUEUE;
        set_host_byte(c, DID_TARGET_FAILURE);
        [[fallthrough]];
    case ILLEGAL_REQUEST:
        if (h.asc == 0x20 || h.asc == 0x21 || h.asc == 0x24 || h.asc == 0x26) set_host_byte(c, DID_TARGET_FAILURE);
        return SUCCESS;
    default:
        return SUCCESS;
    }
}

// Returns nonzero when the command must not be retried. The host byte selects which fail-fast flag
// applies; with DID_OK, or a host byte not listed, only a CHECK CONDITION can forbid the retry.
int scsi_noretry_cmd(scsi_command* c) {
    u64 f = c->request->flags;
    switch (host_byte(c->result)) {
    case DID_OK:
        break;
    case DID_TIME_OUT:
        // A timed-out command has no status worth testing, so the CHECK CONDITION test is skipped.
        // Passthrough requests are refused a retry here even without a fail-fast flag.
        goto check_type;
    case DID_BUS_BUSY:
        return (f & OP_FAILFAST_TRANSPORT) != 0;
    case DID_PARITY:
        return (f & OP_FAILFAST_DEV) != 0;
    case DID_ERROR:
        if (msg_byte(c->result) == 0 && status_byte(c->result) == RESERVATION_CONFLICT) return 0;
        [[fallthrough]];
    case DID_SOFT_ERROR:
        return (f & OP_FAILFAST_DRIVER) != 0;
    default:
        break;
    }
    if (status_byte(c->result) != CHECK_CONDITION) return 0;
check_type:
    return (f & OP_FAILFAST_DEV) || c->request->type == REQ_TYPE_BLOCK_PC;
}

namespace {

// A full task set lowers the depth of every unit behind the same target,
// since they share the target's queue.
void scsi_handle_queue_full(scsi_device* s) {
    if (!s->host->hostt->track_queue_depth) return;
    starget_for_each_device(starget_of(s), nullptr, [](scsi_device* u, void*) {
        ignore_result(scsi_track_queue_full(u, u->queue_depth - 1));
    });
}

// After a quiet period without queue-full answers, a good completion raises
// the target's units back towards the unit's maximum, one step at a time.
void scsi_handle_queue_ramp_up(scsi_device* s) {
    // Raising starts only when a full period has passed both since the last raise and since the
    // last queue-full answer. A unit at depth 12 with a maximum of 16 thus needs at least four
    // periods to get back.
    if (!s->host->hostt->track_queue_depth || s->queue_depth >= s->max_queue_depth) return;
    if (time_before(jiffies, s->last_queue_ramp_up + s->queue_ramp_up_period)) return;
    if (time_before(jiffies, s->last_queue_full_time + s->queue_ramp_up_period)) return;
    starget_for_each_device(starget_of(s), s, [](scsi_device* u, void* data) {
        auto* ramped = static_cast<scsi_device*>(data);
        if (u->queue_depth == ramped->max_queue_depth) return;
        ignore_result(scsi_change_queue_depth(u, u->queue_depth + 1));
        ramped->last_queue_ramp_up = jiffies;
    });
}

}  // namespace

// Judges a completed command by host byte first, then message byte, then status byte; a later one
// counts only if the earlier ones leave the question open. SUCCESS means done, possibly with an
// error, and FAILED means the recovery thread must take over.
int scsi_decide_disposition(scsi_command* c) {
    // Nothing can be gained by retrying or recovering on a unit that is offline, so the command
    // ends with the result it has.
    if (!scsi_device_online(c->device)) return SUCCESS;
    switch (host_byte(c->result)) {
    case DID_OK:
        break;
    case DID_PASSTHROUGH:
        set_host_byte(c, DID_OK);
        return SUCCESS;
    case DID_ABORT:
        // The abort came from the time-out path, so the issuer is told of a time-out and not of an
        // abort.
        if (c->eh_flags & SCSI_EH_ABORT_SCHEDULED) set_host_byte(c, DID_TIME_OUT);
        return SUCCESS;
    case DID_NO_CONNECT:
    case DID_BAD_TARGET:
    case DID_RESET:
    case DID_TRANSPORT_FAILFAST:
        return SUCCESS;
    case DID_SOFT_ERROR:
    case DID_TRANSPORT_DISRUPTED:
    case DID_BUS_BUSY:
    case DID_PARITY:
        return maybe_retry(c);
    case DID_ERROR:
        // A reservation conflict reported along with DID_ERROR is settled by the status switch
        // below, which ends the command with DID_NEXUS_FAILURE instead of retrying it.
        if (msg_byte(c->result) == 0 && status_byte(c->result) == RESERVATION_CONFLICT) break;
        return maybe_retry(c);
    case DID_TIME_OUT:
        // These two commands are used as probes, and no answer is an answer too: it goes to the
        // issuer without stopping the whole host for recovery.
        return (c->cmnd[0] == TEST_UNIT_READY || c->cmnd[0] == INQUIRY) ? SUCCESS : FAILED;
    case DID_IMM_RETRY:
        return NEEDS_RETRY;
    case DID_REQUEUE:
        return ADD_TO_MLQUEUE;
    default:
        return FAILED;
    }
    if (msg_byte(c->result) != 0) return FAILED;
    switch (status_byte(c->result)) {
    case QUEUE_FULL:
        scsi_handle_queue_full(c->device);
        return ADD_TO_MLQUEUE;
    case BUSY:
        return ADD_TO_MLQUEUE;
    case GOOD:
        // The LUN list has just been read afresh, so a further change report on this target is
        // news again.
        if (c->cmnd[0] == REPORT_LUNS) starget_of(c->device)->lun_change_expected = 0;
        scsi_handle_queue_ramp_up(c->device);
        return SUCCESS;
    case COMMAND_TERMINATED:
    case CONDITION_GOOD:
    case INTERMEDIATE_GOOD:
    case INTERMEDIATE_C_GOOD:
    case ACA_ACTIVE:
        return SUCCESS;
    case TASK_ABORTED:
        return maybe_retry(c);
    case CHECK_CONDITION: {
        int r = scsi_check_sense(c);
        // Only a retry is rationed by maybe_retry; the other verdicts pass through unchanged.
        return r == NEEDS_RETRY ? maybe_retry(c) : r;
    }
    case RESERVATION_CONFLICT:
        sdev_printk(KERN_INFO, c->device, "reservation conflict\n");
        set_host_byte(c, DID_NEXUS_FAILURE);
        return SUCCESS;
    default:
        return FAILED;
    }
}

// ---- handing commands to recovery ----

namespace {

// The value -1 switches the deadline off, and last_reset == 0 means that the clock has not
// started. With last_reset = 1000 and eh_deadline = 500 the limit is reached at jiffies 1500; an
// eh_deadline of 0 is reached as soon as the clock starts.
bool scsi_host_eh_past_deadline(scsi_host* h) {
    if (!h->last_reset || h->eh_deadline == -1) return false;
    return time_after_eq(jiffies, h->last_reset + static_cast<unsigned long>(h->eh_deadline)) || h->eh_deadline < 0;
}

void start_deadline(scsi_host* h) {
    // Only the first failure starts the clock, as restarting it for later ones would keep pushing
    // the deadline away. scsi_unjam_host sets it back to 0 at the end of a pass.
    if (h->eh_deadline != -1 && !h->last_reset) h->last_reset = jiffies;
}

}  // namespace

void scsi_eh_wakeup(scsi_host* h) {
    // The thread may run only when no command is left at the driver. With 5 busy and 3 failed it
    // sleeps on; once the other two complete, 3 equals 3 and it is woken. The callers here hold
    // host_lock, which keeps host_failed steady.
    if (atomic_read(&h->host_busy) == static_cast<int>(h->host_failed)) wake_up_process(h->eh_thread);
}

void scsi_schedule_eh(scsi_host* h) {
    spin_irqsave_guard g(h->host_lock);
    // scsi_host_set_state returns nonzero when the transition is refused. The second attempt
    // covers a host that is already being removed and still needs recovery.
    if (!scsi_host_set_state(h, SHOST_RECOVERY) || !scsi_host_set_state(h, SHOST_CANCEL_RECOVERY)) {
        h->host_eh_scheduled++;
        scsi_eh_wakeup(h);
    }
}

// Queues a command for the recovery thread and returns 1. On 0 nothing has been queued, and the
// caller still owns the command and must complete it.
int scsi_eh_scmd_add(scsi_command* c, int eh_flag) {
    scsi_host* h = c->device->host;
    if (!h->eh_thread) return 0;
    spin_irqsave_guard g(h->host_lock);
    if (scsi_host_set_state(h, SHOST_RECOVERY) && scsi_host_set_state(h, SHOST_CANCEL_RECOVERY)) return 0;
    start_deadline(h);
    // An abort has already been tried for such a command, so without the cancel flag
    // scsi_eh_abort_cmds passes over it.
    if (c->eh_flags & SCSI_EH_ABORT_SCHEDULED) eh_flag &= ~SCSI_EH_CANCEL_CMD;
    c->eh_flags |= eh_flag;
    list_add_tail(&c->eh_entry, &h->eh_cmd_q);
    h->host_failed++;
    scsi_eh_wakeup(h);
    return 1;
}

// Runs from the work queue after a time-out and aborts the one command while the rest of the host
// carries on. If that works in time, the command is retried or finished here; otherwise it joins
// the recovery queue.
void scmd_eh_abort_handler(work_item* w) {
    scsi_command* c = container_of(to_delayed_work(w), scsi_command, abort_work);
    scsi_host* h = c->device->host;
    if (!scsi_host_eh_past_deadline(h) && h->hostt->eh_abort && h->hostt->eh_abort(c) == SUCCESS) {
        set_host_byte(c, DID_TIME_OUT);
        // The abort itself may have used up the remaining time. In that case even a successful
        // abort does not end the matter, and the command goes on to recovery.
        if (!scsi_host_eh_past_deadline(h)) {
            if (!scsi_noretry_cmd(c) && ++c->retries <= c->allowed)
                scsi_queue_insert(c, SCSI_MLQUEUE_EH_RETRY);
            else
                scsi_finish_command(c);
            return;
        }
    }
    if (!scsi_eh_scmd_add(c, 0)) {
        set_host_byte(c, DID_TIME_OUT);
        scsi_finish_command(c);
    }
}

// BLK_EH_NOT_HANDLED tells the block layer that the command now belongs to the abort work or to
// recovery. BLK_EH_HANDLED makes it complete the request. A transport or driver callback may
// settle the matter first with an answer of its own.
int scsi_times_out(request* rq) {
    auto* c = static_cast<scsi_command*>(rq->driver_special);
    scsi_host* h = c->device->host;
    {
        spin_irqsave_guard g(h->host_lock);
        start_deadline(h);
    }
    int rtn = BLK_EH_NOT_HANDLED;
    if (h->transportt->eh_timed_out)
        rtn = h->transportt->eh_timed_out(c);
    else if (h->hostt->eh_timed_out)
        rtn = h->hostt->eh_timed_out(c);
    if (rtn != BLK_EH_NOT_HANDLED) return rtn;
    if (!h->hostt->no_async_abort) {
        if (c->eh_flags & SCSI_EH_ABORT_SCHEDULED) {
            // The flag is left over from an earlier abort, so a second time-out does not try that
            // again. Clearing it also lets the cancel flag through in scsi_eh_scmd_add.
            c->eh_flags &= ~SCSI_EH_ABORT_SCHEDULED;
        } else {
            bool queued = false;
            {
                spin_irqsave_guard g(h->host_lock);
                // Once recovery has begun, the thread deals with aborts itself, so no separate
                // abort is started then.
                if (!scsi_host_in_recovery(h)) {
                    start_deadline(h);
                    queued = true;
                }
            }
            if (queued) {
                c->eh_flags |= SCSI_EH_ABORT_SCHEDULED;
                queue_delayed_work(h->tmf_work_q, &c->abort_work, HZ / 100);
                return BLK_EH_NOT_HANDLED;
            }
        }
    }
    set_host_byte(c, DID_TIME_OUT);
    return scsi_eh_scmd_add(c, SCSI_EH_CANCEL_CMD) ? BLK_EH_NOT_HANDLED : BLK_EH_HANDLED;
}

// Sleeps until recovery is over, so it must be called where sleeping is allowed. The unit may have
// been taken offline by then, which is why its state is the return value.
int scsi_block_when_processing_errors(scsi_device* s) {
    wait_event(s->host->host_wait, !scsi_host_in_recovery(s->host));
    return scsi_device_online(s);
}

// ---- the recovery thread ----

namespace {

void scsi_eh_done(scsi_command* c) {
    // The pointer is null when nobody waits any more, and a late completion is then dropped
    // instead of touching a completion on a stack frame that is gone.
    completion* done = c->device->host->eh_action;
    if (done) complete(done);
}

}  // namespace

// Borrows a failed command to carry a recovery command, keeping the original fields in ses. A
// nonzero sense_bytes builds REQUEST SENSE into the sense buffer; otherwise cmnd is copied and no
// data is moved. Each call must be paired with scsi_eh_restore_cmnd on the same ses.
void scsi_eh_prep_cmnd(scsi_command* c, scsi_eh_save* ses, const u8* cmnd, int cmnd_size, unsigned sense_bytes) {
    scsi_device* s = c->device;
    ses->cmd_len = c->cmd_len;
    ses->cmnd = c->cmnd;
    ses->data_direction = c->sc_data_direction;
    ses->sdb = c->sdb;
    ses->next_rq = c->request->bidi_peer;
    ses->result = static_cast<int>(c->result);
    ses->underflow = c->underflow;
    ses->prot_op = c->prot_op;
    c->prot_op = 0;
    c->eh_flags = 0;
    // The CDB now lives inside ses, so ses has to stay in place until the driver is done with the
    // command.
    c->cmnd = ses->eh_cmnd;
    memset(c->cmnd, 0, sizeof(ses->eh_cmnd));
    memset(&c->sdb, 0, sizeof(c->sdb));
    c->request->bidi_peer = nullptr;
    c->result = 0;
    if (sense_bytes) {
        c->sdb.length = sense_bytes < SCSI_SENSE_BUFFERSIZE ? sense_bytes : SCSI_SENSE_BUFFERSIZE;
        sg_init_one(&ses->sense_sgl, c->sense_buffer, c->sdb.length);
        c->sdb.table.first = &ses->sense_sgl;
        c->sdb.table.used = c->sdb.table.allocated = 1;
        c->sc_data_direction = DMA_FROM_DEVICE;
        c->cmnd[0] = REQUEST_SENSE;
        c->cmnd[4] = static_cast<u8>(c->sdb.length);
        c->cmd_len = static_cast<u16>(scsi_command_size(c->cmnd));
    } else {
        c->sc_data_direction = DMA_NONE;
        if (cmnd) {
            memcpy(c->cmnd, cmnd, static_cast<size_t>(cmnd_size));
            c->cmd_len = static_cast<u16>(scsi_command_size(c->cmnd));
        }
    }
    c->underflow = 0;
    // Units up to SCSI-2 take the LUN from the top three bits of CDB byte 1: LUN 3 gives 0x60. The
    // lower five bits keep what the command put there.
    if (s->scsi_level <= SCSI_2 && s->scsi_level != SCSI_UNKNOWN)
        c->cmnd[1] = static_cast<u8>((c->cmnd[1] & 0x1f) | ((s->lun << 5) & 0xe0));
    // Cleared for REQUEST SENSE too: a short answer leaves nothing stale behind it.
    memset(c->sense_buffer, 0, SCSI_SENSE_BUFFERSIZE);
}

// The sense buffer is not among the restored fields. scsi_eh_get_sense depends on that: the
// original CHECK CONDITION result comes back while the freshly fetched sense stays.
void scsi_eh_restore_cmnd(scsi_command* c, scsi_eh_save* ses) {
    c->cmd_len = ses->cmd_len;
    c->cmnd = ses->cmnd;
    c->sc_data_direction = ses->data_direction;
    c->sdb = ses->sdb;
    c->request->bidi_peer = ses->next_rq;
    c->result = static_cast<u32>(ses->result);
    c->underflow = ses->underflow;
    c->prot_op = ses->prot_op;
}

namespace {

// Two readers act on this: scsi_check_sense absorbs the unit attention that follows a reset, and
// scsi_restart_operations locks the door again if it was locked.
void mark_reset(scsi_device* s) {
    s->reset_seen = 1;
    s->ua_expected = 1;
}

// A driver without this callback counts as having failed the step, so escalation simply moves on
// to the next one.
int try_step(int (*fn)(scsi_command*), scsi_command* c) { return fn ? fn(c) : FAILED; }

void scsi_report_bus_reset_locked(scsi_host* h, u32 channel) {
    scsi_device* s;
    list_for_each_entry(s, &h->devices, siblings) {
        if (s->channel == channel) mark_reset(s);
    }
}

}  // namespace

void scsi_report_bus_reset(scsi_host* h, u32 channel) { scsi_report_bus_reset_locked(h, channel); }

void scsi_report_device_reset(scsi_host* h, u32 channel, u32 target) {
    scsi_device* s;
    list_for_each_entry(s, &h->devices, siblings) {
        if (s->channel == channel && s->id == target) mark_reset(s);
    }
}

namespace {

int scsi_try_target_reset(scsi_command* c) {
    scsi_host* h = c->device->host;
    int r = try_step(h->hostt->eh_target_reset, c);
    if (r == SUCCESS) {
        spin_irqsave_guard g(h->host_lock);
        scsi_device* s;
        list_for_each_entry(s, &h->devices, siblings) {
            if (s->channel == c->device->channel && s->id == c->device->id) mark_reset(s);
        }
    }
    return r;
}

int scsi_try_bus_or_host_reset(scsi_command* c, int (*fn)(scsi_command*)) {
    scsi_host* h = c->device->host;
    int r = try_step(fn, c);
    if (r == SUCCESS) {
        // The wait of ten seconds gives the devices time to settle after the reset. It sleeps, so
        // it has to come before host_lock is taken.
        if (!h->hostt->skip_settle_delay) msleep(10000);
        spin_irqsave_guard g(h->host_lock);
        scsi_report_bus_reset_locked(h, c->device->channel);
    }
    return r;
}

// Escalates until one step works; the borrowed command must not stay at the driver.
void scsi_abort_eh_cmnd(scsi_command* c) {
    const scsi_driver_template* t = c->device->host->hostt;
    if (try_step(t->eh_abort, c) == SUCCESS) return;
    if (try_step(t->eh_device_reset, c) == SUCCESS) {
        mark_reset(c->device);
        return;
    }
    if (scsi_try_target_reset(c) == SUCCESS) return;
    if (scsi_try_bus_or_host_reset(c, t->eh_bus_reset) == SUCCESS) return;
    scsi_try_bus_or_host_reset(c, t->eh_host_reset);
}

// Judges a recovery command and reduces the verdict to SUCCESS, NEEDS_RETRY or FAILED.
// ADD_TO_MLQUEUE becomes NEEDS_RETRY because these commands are sent directly and never go back to
// a queue.
int scsi_eh_completed_normally(scsi_command* c) {
    if (host_byte(c->result) == DID_RESET) {
        int r = scsi_check_sense(c);
        return r == ADD_TO_MLQUEUE ? NEEDS_RETRY : (r == SUCCESS || r == NEEDS_RETRY || r == FAILED ? r : FAILED);
    }
    if (host_byte(c->result) != DID_OK || msg_byte(c->result)) return FAILED;
    switch (status_byte(c->result)) {
    case GOOD:
        // Recovery commands count for the queue depth like any other.
        scsi_handle_queue_ramp_up(c->device);
        return SUCCESS;
    case CONDITION_GOOD:
    case INTERMEDIATE_GOOD:
    case INTERMEDIATE_C_GOOD:
    case COMMAND_TERMINATED:
        return SUCCESS;
    case CHECK_CONDITION: {
        int r = scsi_check_sense(c);
        if (r == ADD_TO_MLQUEUE) return NEEDS_RETRY;
        return r == SUCCESS || r == NEEDS_RETRY || r == FAILED ? r : FAILED;
    }
    case QUEUE_FULL:
        scsi_handle_queue_full(c->device);
        return NEEDS_RETRY;
    case BUSY:
        return NEEDS_RETRY;
    case RESERVATION_CONFLICT:
        // A conflict still proves that the unit answers, which is all that TEST UNIT READY is sent
        // to find out.
        return c->cmnd[0] == TEST_UNIT_READY ? SUCCESS : FAILED;
    default:
        return FAILED;
    }
}

// Sends one recovery command on the borrowed c and waits for it. Only one can be in flight per
// host, as eh_action is a single slot, and the original command is back in place on every return.
int scsi_send_eh_cmnd(scsi_command* c, const u8* cmnd, int cmnd_size, long timeout, unsigned sense_bytes) {
    scsi_host* h = c->device->host;
    scsi_eh_save ses;
    long stall = msecs_to_jiffies(100);
    long budget = timeout;
    for (;;) {
        scsi_eh_prep_cmnd(c, &ses, cmnd, cmnd_size, sense_bytes);
        completion done;
        init_completion(&done);
        h->eh_action = &done;
        c->scsi_done = scsi_eh_done;
        if (!h->hostt->queuecommand(h, c)) break;
        scsi_eh_restore_cmnd(c, &ses);
        h->eh_action = nullptr;
        // A driver that refuses the command is asked again every 100 ms until the budget runs out.
        // A timeout of 300 ms allows three attempts with two sleeps between them. The wait for
        // completion afterwards still gets the full timeout.
        if (stall >= budget) return FAILED;
        budget -= stall;
        msleep(100);
        continue;
    }
    unsigned long left = wait_for_completion_timeout(h->eh_action, static_cast<unsigned long>(timeout));
    h->eh_action = nullptr;
    int r;
    if (!left) {
        // The driver may still hold the command, so it must be taken back before the original
        // fields are restored underneath it.
        scsi_abort_eh_cmnd(c);
        r = FAILED;
    } else {
        r = scsi_eh_completed_normally(c);
    }
    scsi_eh_restore_cmnd(c, &ses);
    return r;
}

bool scsi_eh_tur(scsi_command* c) {
    static constexpr u8 tur[6] = {};
    int r = scsi_send_eh_cmnd(c, tur, 6, static_cast<long>(c->device->eh_timeout), 0);
    // One repeat uses up a pending unit attention. A second NEEDS_RETRY still counts as ready,
    // since the unit is at least answering.
    if (r == NEEDS_RETRY) r = scsi_send_eh_cmnd(c, tur, 6, static_cast<long>(c->device->eh_timeout), 0);
    return r == SUCCESS || r == NEEDS_RETRY;
}

bool scsi_eh_try_stu(scsi_command* c) {
    static constexpr u8 stu[6] = {START_STOP, 0, 0, 0, 1, 0};
    if (!c->device->allow_restart) return false;
    long tmo = static_cast<long>(c->device->request_queue->default_timeout);
    for (int i = 0; i < 2; i++) {
        int r = scsi_send_eh_cmnd(c, stu, 6, tmo, 0);
        if (r == SUCCESS) return true;
        if (r != NEEDS_RETRY) return false;
    }
    return false;
}

// The upper driver's word on a recovered command (not for passthrough).
int scsi_eh_action(scsi_command* c, int rtn) {
    request* rq = c->request;
    if (rq->type != REQ_TYPE_BLOCK_PC && rq->disk && rq->disk->owner_data) {
        // This relies on the disk's owner_data starting with a pointer to the driver structure.
        scsi_driver* drv = *static_cast<scsi_driver**>(rq->disk->owner_data);
        if (drv && drv->eh_action) rtn = drv->eh_action(c, rtn);
    }
    return rtn;
}

bool scsi_eh_test_devices(list_link* check, list_link* work, list_link* done, bool try_stu) {
    while (!list_empty(check)) {
        scsi_command* c = list_first_entry(check, scsi_command, eh_entry);
        scsi_device* s = c->device;
        bool finish;
        // After a host reset (try_stu) the deadline is ignored, since no stronger step is left to
        // save time for. Before that, the untested commands go back to work for the next stage.
        if (!try_stu && scsi_host_eh_past_deadline(s->host)) {
            list_splice_init(check, work);
            break;
        }
        // One test settles the fate of every command of the unit. An offline unit counts as
        // finished, because waiting longer would not help its commands.
        finish = !scsi_device_online(s) || (try_stu && scsi_eh_try_stu(c) && scsi_eh_tur(c)) || scsi_eh_tur(c);
        scsi_command *x, *next;
        list_for_each_entry_safe(x, next, check, eh_entry) {
            if (x->device != s) continue;
            if (finish && (try_stu || scsi_eh_action(x, SUCCESS) == SUCCESS))
                scsi_eh_finish_cmd(x, done);
            else
                list_move_tail(&x->eh_entry, work);
        }
    }
    return list_empty(work);
}

extern "C" bool scsi_eh_get_sense(list_link* work, list_link* done) {
    scsi_command *c, *next;
    list_for_each_entry_safe(c, next, work, eh_entry) {
        // Commands still to be aborted are at the driver and cannot be borrowed, and those that
        // already have sense need no second fetch.
        if ((c->eh_flags & SCSI_EH_CANCEL_CMD) || (c->sense_buffer[0] & 0x70) == 0x70) continue;
        if (scsi_host_eh_past_deadline(c->device->host)) break;
        if (status_byte(c->result) != CHECK_CONDITION) continue;
        if (scsi_send_eh_cmnd(c, nullptr, 0, static_cast<long>(c->device->eh_timeout), SCSI_SENSE_BUFFERSIZE) != SUCCESS)
            continue;
        int r = scsi_decide_disposition(c);
        if (r == SUCCESS) {
            // Using up the retries makes scsi_eh_flush_done_q finish the command instead of
            // sending it again. In the NEEDS_RETRY branch the count is left alone so that it can
            // be repeated.
            c->retries = c->allowed;
            scsi_eh_finish_cmd(c, done);
        } else if (r == NEEDS_RETRY) {
            scsi_eh_finish_cmd(c, done);
        }
    }
    return list_empty(work);
}
EXPORT_SYMBOL(scsi_eh_get_sense);

bool scsi_eh_abort_cmds(list_link* work, list_link* done) {
    LIST_HEAD(check);
    scsi_command *c, *next;
    list_for_each_entry_safe(c, next, work, eh_entry) {
        if (!(c->eh_flags & SCSI_EH_CANCEL_CMD)) continue;
        scsi_host* h = c->device->host;
        if (scsi_host_eh_past_deadline(h)) {
            list_splice_init(&check, work);
            return list_empty(work);
        }
        int r = try_step(h->hostt->eh_abort, c);
        // One failed abort ends the stage: aborted commands return to work untested, and the
        // resets that follow deal with them all.
        if (r == FAILED) {
            list_splice_init(&check, work);
            return list_empty(work);
        }
        // The driver has let go of the command, so it may now be borrowed for the readiness test.
        c->eh_flags &= ~SCSI_EH_CANCEL_CMD;
        if (r == FAST_IO_FAIL)
            scsi_eh_finish_cmd(c, done);
        else
            list_move_tail(&c->eh_entry, &check);
    }
    return scsi_eh_test_devices(&check, work, done, false);
}

void scsi_eh_offline_sdevs(list_link* work, list_link* done) {
    scsi_command *c, *next;
    list_for_each_entry_safe(c, next, work, eh_entry) {
        sdev_printk(KERN_INFO, c->device, "Device offlined - not ready after error recovery\n");
        ignore_result(scsi_device_set_state(c->device, SDEV_OFFLINE));
        scsi_eh_finish_cmd(c, done);
    }
}

// Moves the commands matching pred to dst.
template <typename Pred>
void move_matching(list_link* src, list_link* dst, Pred pred) {
    scsi_command *c, *next;
    list_for_each_entry_safe(c, next, src, eh_entry) {
        if (pred(c)) list_move_tail(&c->eh_entry, dst);
    }
}

}  // namespace

void scsi_eh_finish_cmd(scsi_command* c, list_link* done) {
    scsi_host* h = c->device->host;
    {
        spin_irqsave_guard g(h->host_lock);
        // The count drops as the command leaves recovery, even though it is completed only later
        // by scsi_eh_flush_done_q. The command must still be on a list, since it is moved to done.
        h->host_failed--;
    }
    c->eh_flags = 0;
    list_move_tail(&c->eh_entry, done);
}
EXPORT_SYMBOL(scsi_eh_finish_cmd);

// Tries ever stronger steps, from starting one unit to resetting the host, and stops once work is
// empty. Commands of units that answer again move to done, and the rest stay for the next stage.
// Past the deadline the middle stages are cut short, but the host reset is still tried.
void scsi_eh_ready_devs(scsi_host* h, list_link* work, list_link* done) {
    LIST_HEAD(check);
    // 1. Start units that asked for it.
    scsi_device* s;
    shost_for_each_device(s, h) {
        if (scsi_host_eh_past_deadline(h)) {
            // The iterator holds a reference on the current unit and drops it only when it
            // advances, so leaving early has to drop it by hand.
            scsi_device_put(s);
            break;
        }
        scsi_command* stu = nullptr;
        scsi_command* c;
        list_for_each_entry(c, work, eh_entry) {
            scsi_sense_hdr sh;
            // FAILED on valid sense marks a unit that has asked to be started; units without such
            // a command are passed over.
            if (c->device == s && scsi_command_normalize_sense(c, &sh) && scsi_check_sense(c) == FAILED) {
                stu = c;
                break;
            }
        }
        if (!stu) continue;
        if (scsi_eh_try_stu(stu) && (!scsi_device_online(s) || scsi_eh_tur(stu))) {
            scsi_command* next;
            list_for_each_entry_safe(c, next, work, eh_entry) {
                if (c->device == s && scsi_eh_action(c, SUCCESS) == SUCCESS) scsi_eh_finish_cmd(c, done);
            }
        }
    }
    if (list_empty(work)) return;
    // 2. Reset logical units.
    shost_for_each_device(s, h) {
        if (scsi_host_eh_past_deadline(h)) {
            scsi_device_put(s);
            break;
        }
        scsi_command* first = nullptr;
        scsi_command* c;
        list_for_each_entry(c, work, eh_entry) {
            if (c->device == s) {
                first = c;
                break;
            }
        }
        if (!first) continue;
        int r = try_step(h->hostt->eh_device_reset, first);
        if (r == SUCCESS) mark_reset(s);
        if (r == SUCCESS || r == FAST_IO_FAIL) {
            // FAST_IO_FAIL asks for the commands to be failed quickly, so readiness is not tested
            // then. After a real reset an online unit must answer before its commands are
            // released.
            if (!scsi_device_online(s) || r == FAST_IO_FAIL || scsi_eh_tur(first)) {
                scsi_command* next;
                list_for_each_entry_safe(c, next, work, eh_entry) {
                    if (c->device == s && scsi_eh_action(c, r) != FAILED) scsi_eh_finish_cmd(c, done);
                }
            }
        }
    }
    if (list_empty(work)) return;
    // 3. Reset targets.
    {
        LIST_HEAD(tmp);
        // Each turn takes all commands with the first one's target id off tmp, so a target is
        // reset once and the loop is sure to end.
        list_splice_init(work, &tmp);
        while (!list_empty(&tmp)) {
            // Out of time: this stage ends, and the host reset still runs.
            if (scsi_host_eh_past_deadline(h)) {
                list_splice_init(&check, work);
                list_splice_init(&tmp, work);
                break;
            }
            scsi_command* first = list_first_entry(&tmp, scsi_command, eh_entry);
            u32 id = first->device->id;
            int r = scsi_try_target_reset(first);
            scsi_command *c, *next;
            list_for_each_entry_safe(c, next, &tmp, eh_entry) {
                if (c->device->id != id) continue;
                if (r == SUCCESS)
                    list_move_tail(&c->eh_entry, &check);
                else if (r == FAST_IO_FAIL)
                    scsi_eh_finish_cmd(c, done);
                else
                    list_move(&c->eh_entry, work);
            }
        }
        if (scsi_eh_test_devices(&check, work, done, false)) return;
    }
    // 4. Reset buses.
    for (u32 channel = 0; channel <= h->max_channel; channel++) {
        if (scsi_host_eh_past_deadline(h)) {
            list_splice_init(&check, work);
            break;
        }
        scsi_command* first = nullptr;
        scsi_command* c;
        list_for_each_entry(c, work, eh_entry) {
            if (c->device->channel == channel) {
                first = c;
                break;
            }
        }
        if (!first) continue;
        int r = scsi_try_bus_or_host_reset(first, h->hostt->eh_bus_reset);
        if (r == SUCCESS) {
            // Reset commands wait in check until all buses are done and are then tested together.
            // Those of a failed reset stay in work for the host reset.
            move_matching(work, &check, [channel](scsi_command* x) { return x->device->channel == channel; });
        } else if (r == FAST_IO_FAIL) {
            scsi_command* next;
            list_for_each_entry_safe(c, next, work, eh_entry) {
                if (c->device->channel == channel) scsi_eh_finish_cmd(c, done);
            }
        }
    }
    if (scsi_eh_test_devices(&check, work, done, false)) return;
    // 5. Reset the host.
    if (!list_empty(work)) {
        scsi_command* first = list_first_entry(work, scsi_command, eh_entry);
        int r = scsi_try_bus_or_host_reset(first, h->hostt->eh_host_reset);
        if (r == SUCCESS) {
            list_splice_init(work, &check);
        } else if (r == FAST_IO_FAIL) {
            scsi_command *c, *next;
            list_for_each_entry_safe(c, next, work, eh_entry) scsi_eh_finish_cmd(c, done);
        }
        // With try_stu set, units are also started if need be, as a host reset may have left them
        // stopped.
        if (scsi_eh_test_devices(&check, work, done, true)) return;
    }
    // 6. What is left cannot be brought back.
    scsi_eh_offline_sdevs(work, done);
}
EXPORT_SYMBOL(scsi_eh_ready_devs);

void scsi_eh_flush_done_q(list_link* done) {
    scsi_command *c, *next;
    list_for_each_entry_safe(c, next, done, eh_entry) {
        list_del_init(&c->eh_entry);
        // A command gets another run only if its unit is online, fail-fast does not forbid it and
        // retries remain. Otherwise it is finished with an error.
        if (scsi_device_online(c->device) && !scsi_noretry_cmd(c) && ++c->retries <= c->allowed) {
            scsi_queue_insert(c, SCSI_MLQUEUE_EH_RETRY);
        } else {
            // A result of 0 would look like success to the issuer although the command never
            // completed properly, so an error is put in.
            if (!c->result) set_driver_byte(c, DRIVER_TIMEOUT);
            scsi_finish_command(c);
        }
    }
}
EXPORT_SYMBOL(scsi_eh_flush_done_q);

namespace {

void scsi_unjam_host(scsi_host* h) {
    LIST_HEAD(work);
    LIST_HEAD(done);
    {
        spin_irqsave_guard g(h->host_lock);
        // The whole queue is taken over under the lock, and the later stages can then work on a
        // private list without holding it.
        list_splice_init(&h->eh_cmd_q, &work);
    }
    if (!scsi_eh_get_sense(&work, &done) && !scsi_eh_abort_cmds(&work, &done)) scsi_eh_ready_devs(h, &work, &done);
    {
        spin_irqsave_guard g(h->host_lock);
        // The deadline covers a single pass, so the clock is stopped here and the next failure
        // starts it anew.
        if (h->eh_deadline != -1) h->last_reset = 0;
    }
    scsi_eh_flush_done_q(&done);
}

void eh_lock_door_done(request* rq, int) { __blk_put_request(rq->owner_queue, rq); }

// Asks the unit to keep its medium locked, because a reset has undone the earlier lock. If no
// request can be had the attempt is silently dropped.
void scsi_eh_lock_door(scsi_device* s) {
    request* rq = blk_get_request(s->request_queue, 0, GFP_KERNEL);
    if (IS_ERR(rq)) return;
    blk_rq_set_block_pc(rq);
    const u8 cmd[6] = {ALLOW_MEDIUM_REMOVAL, 0, 0, 0, 1, 0};
    memcpy(rq->cdb, cmd, sizeof(cmd));
    rq->cdb_len = 6;
    rq->flags |= RQ_QUIET;
    rq->time_limit = 10 * HZ;
    rq->retry_count = 5;
    // The request is queued without waiting: the host is still in recovery here, and its queues
    // are run only later in scsi_restart_operations. The callback releases the request.
    blk_execute_rq_nowait(rq->owner_queue, nullptr, rq, 1, eh_lock_door_done);
}

void scsi_restart_operations(scsi_host* h) {
    scsi_device* s;
    shost_for_each_device(s, h) {
        // Door locks are queued before the host returns to running, so that they go ahead of the
        // ordinary commands held back so far.
        if (scsi_device_online(s) && s->reset_seen && s->locked) scsi_eh_lock_door(s);
        s->reset_seen = 0;
    }
    {
        spin_irqsave_guard g(h->host_lock);
        // A host under removal cannot return to running, so the matching removal states are tried
        // in turn; a refusal of all three is a broken state machine.
        if (scsi_host_set_state(h, SHOST_RUNNING) && scsi_host_set_state(h, SHOST_CANCEL))
            BUG_ON(scsi_host_set_state(h, SHOST_DEL));
    }
    wake_up(&h->host_wait);
    scsi_run_host_queues(h);
    spin_irqsave_guard g(h->host_lock);
    // Someone asked for another pass in the meantime. The host goes back into recovery at once,
    // and the thread finds the request on its next turn.
    if (h->host_eh_scheduled && scsi_host_set_state(h, SHOST_RECOVERY))
        WARN_ON(scsi_host_set_state(h, SHOST_CANCEL_RECOVERY));
}

}  // namespace

int scsi_error_handler(void* data) {
    auto* h = static_cast<scsi_host*>(data);
    for (;;) {
        // The state is set before the conditions are tested. A wake-up that arrives between the
        // test and schedule() then makes the thread runnable again and is not lost.
        set_current_state(TASK_INTERRUPTIBLE);
        if (kthread_should_stop()) break;
        bool idle;
        {
            spin_irqsave_guard g(h->host_lock);
            // There must be something to do and no command still outstanding elsewhere, the same
            // balance that scsi_eh_wakeup tests.
            idle = (!h->host_failed && !h->host_eh_scheduled) ||
                   h->host_failed != static_cast<u32>(atomic_read(&h->host_busy));
        }
        if (idle) {
            schedule();
            continue;
        }
        __set_current_state(TASK_RUNNING);
        // Recovery talks to the adapter: it must be powered for it. A host
        // that cannot be resumed is tried again a little later (not in a
        // tight loop: nothing else changes the condition meanwhile).
        if (!h->eh_noresume && scsi_autopm_get_host(h)) {
            schedule_timeout_interruptible(HZ / 10);
            continue;
        }
        if (h->transportt->eh_strategy_handler) {
            // The transport ends its own pass (and clears the requests it
            // served): one made after that must start another pass.
            h->transportt->eh_strategy_handler(h);
        } else {
            scsi_unjam_host(h);
            spin_irqsave_guard g(h->host_lock);
            h->host_eh_scheduled = 0;
        }
        scsi_restart_operations(h);
        if (!h->eh_noresume) scsi_autopm_put_host(h);
    }
    __set_current_state(TASK_RUNNING);
    h->eh_thread = nullptr;
    return 0;
}

namespace {
void scsi_reset_provider_done_command(scsi_command*) {}
}  // namespace

// Performs a reset asked for by a user with both capabilities, outside the recovery thread. A
// stand-alone command is made up because the driver callbacks take one; it is never sent itself.
int scsi_ioctl_reset(scsi_device* s, int* arg) {
    if (!capable(CAP_SYS_ADMIN) || !capable(CAP_SYS_RAWIO)) return -EACCES;
    int val;
    if (get_user(val, arg)) return -EFAULT;
    scsi_host* h = s->host;
    if (scsi_autopm_get_host(h)) return -EIO;
    scsi_command* c = scsi_get_command(s, GFP_KERNEL);
    if (!c) {
        scsi_autopm_put_host(h);
        return -EIO;
    }
    // The recovery callbacks see a command with an empty request of its own.
    request rq;
    blk_rq_init(nullptr, &rq);
    c->request = &rq;
    c->cmnd = rq.cdb;
    c->scsi_done = scsi_reset_provider_done_command;
    memset(&c->sdb, 0, sizeof(c->sdb));
    c->cmd_len = 0;
    c->sc_data_direction = DMA_BIDIRECTIONAL;
    {
        spin_irqsave_guard g(h->host_lock);
        h->tmf_in_progress = 1;
    }
    // The bit 0x100 forbids going on to a stronger step. A value of 0x101 thus tries the unit
    // reset alone, while 1 goes on to target, bus and host until one works.
    bool no_escalate = val & 0x100;
    int rtn = FAILED;
    switch (val & ~0x100) {
    case 0:
        rtn = SUCCESS;
        break;
    case 1:
        rtn = try_step(h->hostt->eh_device_reset, c);
        if (rtn == SUCCESS) mark_reset(s);
        if (rtn == SUCCESS || no_escalate) break;
        [[fallthrough]];
    // The cases stand in order of strength, 1, 4, 2, 3, as each falls through to the next. Sorting
    // them by number would break the escalation.
    case 4:
        rtn = scsi_try_target_reset(c);
        if (rtn == SUCCESS || no_escalate) break;
        [[fallthrough]];
    case 2:
        rtn = scsi_try_bus_or_host_reset(c, h->hostt->eh_bus_reset);
        if (rtn == SUCCESS || no_escalate) break;
        [[fallthrough]];
    case 3:
        rtn = scsi_try_bus_or_host_reset(c, h->hostt->eh_host_reset);
        break;
    default:
        rtn = FAILED;
        break;
    }
    {
        spin_irqsave_guard g(h->host_lock);
        h->tmf_in_progress = 0;
    }
    // Waiters on the host are woken and the queues run only after tmf_in_progress is cleared, so
    // they see the host free again.
    wake_up(&h->host_wait);
    scsi_run_host_queues(h);
    scsi_put_command(c);
    scsi_autopm_put_host(h);
    return rtn == SUCCESS ? 0 : -EIO;
}
