// The RAM SCSI host of the test image: a small SPC/SBC target per unit,
// answering in the submitter's context (the mid-layer's completion path
// runs from the block soft interrupt as with real hardware).
#include "scsi_ram.h"

#include <scsi/scsi_eh.h>

#include "drivers/scsi/scsi_priv.h"

#include <ulvek/errno.h>
#include <ulvek/pm_runtime.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/vmalloc.h>

namespace {

// Answers SCSI commands from memory and can fail them on demand. A command enters through
// ram_queuecommand, which takes the host's lock, finds the unit by address, and then either
// applies one pending injection or lets execute pass it to a handler. Handlers report through the
// command's result, sense buffer and residue; scsi_done follows once the lock is dropped. A
// command chosen to time out goes on the held list instead, and the error handlers take it off
// again. Units belong to the caller, so they must outlive the span from scsi_ram_create to
// scsi_ram_destroy.
scsi_ram_host* ram_host(scsi_host* h) { return *static_cast<scsi_ram_host**>(shost_priv(h)); }

// Each command carries the driver's link for the list of held commands.
list_link* held_link(scsi_command* c) { return reinterpret_cast<list_link*>(c->driver_data); }
// Inverse of held_link: steps back from the link by the offset of driver_data, so the link must
// sit at the very start of that area.
scsi_command* held_cmd(list_link* l) {
    return reinterpret_cast<scsi_command*>(reinterpret_cast<char*>(l) - __builtin_offsetof(scsi_command, driver_data));
}

// Null when no unit matches; ram_queuecommand still passes that null to execute if the target has
// some other unit.
scsi_ram_lun* find_lun(scsi_ram_host* rh, const scsi_device* s) {
    for (unsigned i = 0; i < rh->nluns; i++) {
        scsi_ram_lun* l = rh->luns[i];
        if (l->channel == s->channel && l->id == s->id && l->lun == s->lun) return l;
    }
    return nullptr;
}

// Tells a missing target from a missing unit: the first ends with DID_BAD_TARGET, the second gets
// an answer from execute.
bool target_exists(scsi_ram_host* rh, u32 channel, u32 id) {
    for (unsigned i = 0; i < rh->nluns; i++)
        if (rh->luns[i]->channel == channel && rh->luns[i]->id == id) return true;
    return false;
}

// Builds fixed-format sense and replaces any result set before, which lets the medium error
// injection call it after execute has run.
void check_condition(scsi_command* c, u8 key, u8 asc, u8 ascq, u64 info = 0, bool info_valid = false) {
    memset(c->sense_buffer, 0, SCSI_SENSE_BUFFERSIZE);
    scsi_build_sense_buffer(0, c->sense_buffer, key, asc, ascq);
    if (info_valid) {
        // The top bit of byte 0 marks the information field as valid. The field is bytes 3 to 6,
        // so only the low 32 bits of info are reported.
        c->sense_buffer[0] |= 0x80;
        put_be32(static_cast<u32>(info), &c->sense_buffer[3]);
    }
    // The driver byte sits in the top eight bits of the result and the SCSI status in the lowest.
    c->result = (DRIVER_SENSE << 24) | SAM_STAT_CHECK_CONDITION;
}

// Copies a reply into the command's data, setting the residue.
void reply(scsi_command* c, const void* buf, u32 len) {
    u32 want = scsi_bufflen(c);
    // The shorter of the two lengths wins. With a 96-byte reply and a 36-byte buffer, 36 bytes are
    // copied and the residue is 0; with a 255-byte buffer, 96 are copied and the residue is 159.
    u32 n = len < want ? len : want;
    scsi_sg_copy_from_buffer(c, buf, n);
    scsi_set_resid(c, static_cast<int>(want - n));
}

void do_inquiry(scsi_command* c, scsi_ram_lun* l) {
    const u8* cdb = c->cmnd;
    u8 buf[96] = {};
    // The low bit of CDB byte 1 asks for a vital product data page, whose code is in byte 2.
    // Without it the standard data below is returned.
    if (cdb[1] & 1) {
        buf[0] = l->type;
        buf[1] = cdb[2];
        switch (cdb[2]) {
        case 0x00: {
            const u8 pages[] = {0x00, 0x80, 0x83, 0xb0, 0xb1, 0xb2};
            memcpy(&buf[4], pages, sizeof(pages));
            // Page 0xb2 is last in the list so that shortening the length by one hides it: 6 pages
            // with lbp_page set, 5 without. Keep it last when adding pages.
            buf[3] = static_cast<u8>(sizeof(pages) - (l->lbp_page ? 0 : 1));
            break;
        }
        case 0x80:
            buf[3] = 8;
            memcpy(&buf[4], "RAM00001", 8);
            break;
        case 0x83:
            l->vpd83_reads++;
            // A claimed length above 96 bytes takes the large page, while smaller values, zero
            // included, get the fixed identifier below.
            if (l->vpd83_len > sizeof(buf)) {
                // Identifiers of no particular kind, as many as asked for.
                static u8 page[512];
                memset(page, 0, sizeof(page));
                page[0] = l->type;
                page[1] = 0x83;
                // The header states the full claimed length even when less is sent: with vpd83_len
                // at 600 it says 596, while the reply stops at 512 bytes.
                put_be16(static_cast<u16>(l->vpd83_len - 4), &page[2]);
                reply(c, page, l->vpd83_len < sizeof(page) ? l->vpd83_len : sizeof(page));
                return;
            }
            buf[3] = 12;
            buf[4] = 0x02;  // ASCII, logical unit, vendor-specific
            buf[5] = 0x00;
            buf[7] = 8;
            memcpy(&buf[8], "ULVEKRAM", 8);
            break;
        case 0xb0:
            buf[3] = 0x3c;
            put_be32(2048, &buf[8]);  // maximum transfer length
            // With max_unmap_blocks at zero both UNMAP limits stay zero in the page.
            if (l->max_unmap_blocks) {
                put_be32(l->max_unmap_blocks, &buf[20]);
                // Matches do_unmap, which accepts a parameter list of exactly one descriptor.
                put_be32(1, &buf[24]);  // one descriptor per UNMAP
            }
            break;
        case 0xb1:
            buf[3] = 0x3c;
            put_be16(1, &buf[4]);  // non-rotating medium
            break;
        case 0xb2:
            if (!l->lbp_page) {
                check_condition(c, ILLEGAL_REQUEST, 0x24, 0);
                return;
            }
            buf[3] = 4;
            buf[5] = l->lbp_flags;
            break;
        default:
            check_condition(c, ILLEGAL_REQUEST, 0x24, 0);
            return;
        }
        // Byte 3 holds the page length without the 4-byte header, so a case has to set it before
        // it breaks out. 0x3c gives a reply of 64 bytes, within the 96 of buf.
        reply(c, buf, buf[3] + 4u);
        return;
    }
    buf[0] = l->type;
    buf[1] = l->removable ? 0x80 : 0;
    buf[2] = l->version;
    buf[3] = 2;
    buf[4] = 91;  // 96 bytes in all
    buf[7] = 0x02;  // command queueing
    // The vendor, model and revision fields (8, 16 and 4 bytes) are padded with spaces, not ended
    // by a null. The strnlen bounds cut a longer name at its field.
    memset(&buf[8], ' ', 28);
    memcpy(&buf[8], l->vendor, strnlen(l->vendor, 8));
    memcpy(&buf[16], l->model, strnlen(l->model, 16));
    memcpy(&buf[32], "0001", 4);
    reply(c, buf, 96);
}

// INQUIRY at an address with no unit: qualifier 3, no device type.
void absent_inquiry(scsi_command* c) {
    // The length byte counts what follows it: 31 + 5 makes the 36 bytes sent.
    u8 buf[36] = {0x7f, 0, 6, 2, 31};
    reply(c, buf, sizeof(buf));
}

// Lists the units that share the command's channel and id, in the order of rh->luns. It goes by
// the address alone, so it also works when the addressed unit does not exist.
void do_report_luns(scsi_command* c, scsi_ram_host* rh) {
    const scsi_device* s = c->device;
    u32 alloc = get_be32(&c->cmnd[6]);
    u32 n = 0;
    for (unsigned i = 0; i < rh->nluns; i++)
        if (rh->luns[i]->channel == s->channel && rh->luns[i]->id == s->id) n++;
    // An 8-byte header and 8 bytes per unit: two units make 24 bytes, with 16 in the header's
    // length field.
    u32 len = 8 + n * 8;
    // The host's lock is held with interrupts off here, so the allocation must not sleep.
    auto* buf = static_cast<u8*>(kzalloc(len, GFP_ATOMIC));
    if (!buf) {
        c->result = host_result(DID_ERROR);
        return;
    }
    put_be32(n * 8, buf);
    u32 k = 0;
    for (unsigned i = 0; i < rh->nluns; i++)
        if (rh->luns[i]->channel == s->channel && rh->luns[i]->id == s->id)
            int_to_scsilun(rh->luns[i]->lun, reinterpret_cast<scsi_lun*>(buf + 8 + 8 * k++));
    // The reply is bounded by the allocation length in the CDB as well as by the command's buffer,
    // which reply checks. The header still gives the full list length.
    reply(c, buf, len < alloc ? len : alloc);
    kfree(buf);
}

// Builds a header and at most one page, with no block descriptors. Page 0 gets the header alone;
// so does 0x3f when the caching page is turned off, whereas asking for 0x08 by name is then
// refused.
void do_mode_sense(scsi_command* c, scsi_ram_lun* l) {
    const u8* cdb = c->cmnd;
    bool ten = cdb[0] == MODE_SENSE_10;
    u8 page = cdb[2] & 0x3f;
    u8 buf[64] = {};
    unsigned hdr = ten ? 8 : 4;
    unsigned off = hdr;
    if (page == 0x08 || page == 0x3f) {
        if (!(l->report_no_caching_page && page == 0x08)) {
            if (!l->report_no_caching_page) {
                buf[off] = 0x08;
                // The page length leaves out its own two leading bytes: 0x12 is 18, and 18 + 2 is
                // the 20 added to off.
                buf[off + 1] = 0x12;
                buf[off + 2] = static_cast<u8>((l->wce ? 0x04 : 0) | (l->rcd ? 0x01 : 0));
                off += 20;
            }
        } else {
            check_condition(c, ILLEGAL_REQUEST, 0x24, 0);
            return;
        }
    } else if (page == 0x0a) {
        // The control page: only its ATO bit is of interest here.
        buf[off] = 0x0a;
        buf[off + 1] = 0x0a;
        buf[off + 5] = l->ato ? 0x80 : 0;
        off += 12;
    } else if (page != 0) {
        check_condition(c, ILLEGAL_REQUEST, 0x24, 0);
        return;
    }
    u8 dsp = static_cast<u8>((l->write_protect ? 0x80 : 0) | 0x10);
    if (ten) {
        // The length field does not count itself: with the caching page, off is 28 and the field
        // 26 in the ten-byte form, against 24 and 23 in the six-byte form.
        put_be16(static_cast<u16>(off - 2), buf);
        buf[3] = dsp;
        // A nonzero claim makes the header announce block descriptors and a larger length than is
        // sent. The reply below still ends at off, so the reader sees a header that disagrees with
        // the data.
        if (l->mode_bd_claim) {
            put_be16(0xff, buf);
            put_be16(l->mode_bd_claim, &buf[6]);
        }
    } else {
        buf[0] = static_cast<u8>(off - 1);
        buf[2] = dsp;
        if (l->mode_bd_claim) {
            buf[0] = 0xff;
            buf[3] = static_cast<u8>(min<u16>(l->mode_bd_claim, 0xff));
        }
    }
    reply(c, buf, off);
}

// Only the caching page has an effect, and it must follow the header directly, as block
// descriptors are not skipped. Other pages or short data change nothing, yet the command still
// succeeds because execute has set the result to 0.
void do_mode_select(scsi_command* c, scsi_ram_lun* l) {
    u8 buf[64] = {};
    u32 len = scsi_bufflen(c) < sizeof(buf) ? scsi_bufflen(c) : sizeof(buf);
    scsi_sg_copy_to_buffer(c, buf, len);
    unsigned hdr = c->cmnd[0] == MODE_SELECT_10 ? 8 : 4;
    // The flags are in the page's third byte, hence hdr + 3. The mask drops the two top bits,
    // which are not part of the page code.
    if (len >= hdr + 3 && (buf[hdr] & 0x3f) == 0x08) {
        l->wce = buf[hdr + 2] & 0x04;
        l->rcd = buf[hdr + 2] & 0x01;
    }
}

void do_read_capacity(scsi_command* c, scsi_ram_lun* l, bool sixteen) {
    u8 buf[32] = {};
    if (sixteen) {
        // The address of the last block is returned, not the number of blocks: a unit of 2048
        // blocks reports 2047.
        put_be64(l->blocks - 1, buf);
        put_be32(l->block_size, &buf[8]);
        if (l->lbpme) buf[14] = static_cast<u8>(0x80 | (l->lbprz ? 0x40 : 0));
        reply(c, buf, 32);
    } else {
        // A last address that does not fit in 32 bits is reported as 0xffffffff, the value that
        // sends an initiator to the 16-byte form.
        put_be32(l->blocks - 1 > 0xffffffffull ? 0xffffffff : static_cast<u32>(l->blocks - 1), buf);
        put_be32(l->block_size, &buf[4]);
        reply(c, buf, 8);
    }
}

// Decodes the three CDB sizes into one address and count, then checks range, write protection and
// buffer length in that order. The read and write counters move only when all three pass.
void do_rw(scsi_command* c, scsi_ram_lun* l) {
    const u8* cdb = c->cmnd;
    u64 lba;
    u32 count;
    bool write = false;
    switch (cdb[0]) {
    case WRITE_6: write = true; [[fallthrough]];
    case READ_6:
        lba = ((cdb[1] & 0x1f) << 16) | (cdb[2] << 8) | cdb[3];
        // A zero count means 256 blocks in the six-byte form only; in the longer forms zero stays
        // zero.
        count = cdb[4] ? cdb[4] : 256;
        break;
    case WRITE_10: write = true; [[fallthrough]];
    case READ_10:
        lba = get_be32(&cdb[2]);
        count = get_be16(&cdb[7]);
        break;
    default:  // 16-byte forms
        write = cdb[0] == WRITE_16;
        lba = get_be64(&cdb[2]);
        count = get_be32(&cdb[10]);
        break;
    }
    if (lba + count > l->blocks) {
        check_condition(c, ILLEGAL_REQUEST, 0x21, 0);
        return;
    }
    if (write && l->write_protect) {
        check_condition(c, DATA_PROTECT, 0x27, 0);
        return;
    }
    u64 pos = lba * l->block_size;
    u64 bytes = static_cast<u64>(count) * l->block_size;
    // The CDB and the buffer must agree exactly, since the loop below goes by the length of the
    // scatter list and not by count.
    if (bytes != scsi_bufflen(c)) {
        check_condition(c, ILLEGAL_REQUEST, 0x24, 0);
        return;
    }
    if (write) l->writes++; else l->reads++;
    // Piece by piece over the scatter list; past the backed bytes, zeroes.
    sg_miter m;
    // The direction is seen from the list: a write takes data from it, a read puts data into it.
    sg_miter_start(&m, scsi_sglist(c), scsi_sg_count(c), write ? SG_MITER_FROM_SG : SG_MITER_TO_SG);
    while (sg_miter_next(&m)) {
        auto* p = static_cast<u8*>(m.map_addr);
        u32 n = m.piece_len;
        for (u32 done = 0; done < n;) {
            u32 chunk = n - done;
            if (pos < l->backed_bytes) {
                // Splits a piece that straddles the end of the backing. With 512-byte blocks and
                // 4096 bytes backed, a read of 4 blocks at block 6 starts at byte 3072: 1024 bytes
                // come from data, then 1024 are zeroes. A write there keeps the first half, drops
                // the rest and still succeeds.
                if (chunk > l->backed_bytes - pos) chunk = static_cast<u32>(l->backed_bytes - pos);
                if (write)
                    memcpy(l->data + pos, p + done, chunk);
                else
                    memcpy(p + done, l->data + pos, chunk);
            } else if (!write) {
                memset(p + done, 0, chunk);
            }
            done += chunk;
            pos += chunk;
        }
    }
    sg_miter_stop(&m);
}

// The backed part of [lba, lba + count) filled with copies of one block
// (zeros when block is null).
void fill_blocks(scsi_ram_lun* l, u64 lba, u32 count, const u8* block) {
    // The range is recorded before any backing is touched, so it shows the request even when it
    // lies wholly past the backed bytes.
    l->unmap_lba = lba;
    l->unmap_blocks = count;
    for (u64 b = lba; b < lba + count; b++) {
        u64 pos = b * l->block_size;
        // Positions only grow, so the first block past the backing ends the work, however large
        // count is.
        if (pos >= l->backed_bytes) break;
        u32 n = static_cast<u32>(min<u64>(l->block_size, l->backed_bytes - pos));
        if (block)
            memcpy(l->data + pos, block, n);
        else
            memset(l->data + pos, 0, n);
    }
}

void do_unmap(scsi_command* c, scsi_ram_lun* l) {
    u8 list[24] = {};
    // 24 bytes are an 8-byte header and one 16-byte descriptor, whose address is at offset 8 and
    // block count at offset 16.
    if (get_be16(&c->cmnd[7]) != 24 || scsi_bufflen(c) < 24) return check_condition(c, ILLEGAL_REQUEST, 0x24, 0);
    scsi_sg_copy_to_buffer(c, list, sizeof(list));
    // Saved ahead of the range check, so a list refused for its range can be inspected too.
    memcpy(l->unmap_list, list, sizeof(list));
    u64 lba = get_be64(&list[8]);
    u32 count = get_be32(&list[16]);
    if (lba + count > l->blocks) return check_condition(c, ILLEGAL_REQUEST, 0x21, 0);
    l->unmaps++;
    fill_blocks(l, lba, count, nullptr);
}

void do_write_same(scsi_command* c, scsi_ram_lun* l) {
    const u8* cdb = c->cmnd;
    if (!l->write_same) return check_condition(c, ILLEGAL_REQUEST, 0x20, 0);
    bool sixteen = cdb[0] == WRITE_SAME_16;
    u64 lba = sixteen ? get_be64(&cdb[2]) : get_be32(&cdb[2]);
    u32 count = sixteen ? get_be32(&cdb[10]) : get_be16(&cdb[7]);
    if (lba + count > l->blocks) return check_condition(c, ILLEGAL_REQUEST, 0x21, 0);
    // One block of data is required even when the UNMAP bit is set. The 4096 limit is the size of
    // the stack buffer that receives it.
    if (scsi_bufflen(c) != l->block_size || l->block_size > 4096)
        return check_condition(c, ILLEGAL_REQUEST, 0x24, 0);
    l->write_sames++;
    if (cdb[1] & 0x08) return fill_blocks(l, lba, count, nullptr);  // UNMAP
    u8 block[4096];
    scsi_sg_copy_to_buffer(c, block, l->block_size);
    fill_blocks(l, lba, count, block);
}

// Runs one command on a unit; the result and sense are in the command.
void execute(scsi_ram_host* rh, scsi_command* c, scsi_ram_lun* l) {
    const u8 op = c->cmnd[0];
    c->result = 0;
    if (!l) {
        // A target without this unit answers INQUIRY and REPORT LUNS only.
        if (op == INQUIRY) return absent_inquiry(c);
        if (op == REPORT_LUNS) return do_report_luns(c, rh);
        return check_condition(c, ILLEGAL_REQUEST, 0x25, 0);
    }
    switch (op) {
    case TEST_UNIT_READY:
        l->turs++;
        if (!l->medium) return check_condition(c, NOT_READY, 0x3a, 0);
        return;
    case INQUIRY: return do_inquiry(c, l);
    case REPORT_LUNS: return do_report_luns(c, rh);
    case REQUEST_SENSE: {
        // No sense is kept for later, because check_condition delivers it with the failing command
        // itself.
        u8 buf[18] = {0x70, 0, NO_SENSE, 0, 0, 0, 0, 10};
        return reply(c, buf, sizeof(buf));
    }
    case MODE_SENSE:
    case MODE_SENSE_10: return do_mode_sense(c, l);
    case MODE_SELECT:
    case MODE_SELECT_10: return do_mode_select(c, l);
    case READ_CAPACITY:
        if (!l->medium) return check_condition(c, NOT_READY, 0x3a, 0);
        return do_read_capacity(c, l, false);
    case SERVICE_ACTION_IN_16:
        if ((c->cmnd[1] & 0x1f) != SAI_READ_CAPACITY_16) break;
        if (!l->medium) return check_condition(c, NOT_READY, 0x3a, 0);
        return do_read_capacity(c, l, true);
    case READ_6: case READ_10: case READ_16: case WRITE_6: case WRITE_10: case WRITE_16:
        if (!l->medium) return check_condition(c, NOT_READY, 0x3a, 0);
        return do_rw(c, l);
    case SYNCHRONIZE_CACHE:
        l->flushes++;
        return;
    case UNMAP:
        // Without lbpme the unit acts as if it did not know the opcode; WRITE SAME has its own
        // switch, write_same.
        if (!l->lbpme) break;
        return do_unmap(c, l);
    case WRITE_SAME:
    case WRITE_SAME_16: return do_write_same(c, l);
    case START_STOP:
    case ALLOW_MEDIUM_REMOVAL:
        return;
    default:
        break;
    }
    check_condition(c, ILLEGAL_REQUEST, 0x20, 0);
}

// The injections are tried in a fixed order: refusal, timeout, host byte, busy status, sense. The
// first with a count left uses up one and ends the call, so the others wait for later commands.
// The lock is released before scsi_done on these paths, so a completion that submits again does
// not meet a lock already held.
int ram_queuecommand(scsi_host* h, scsi_command* c) {
    scsi_ram_host* rh = ram_host(h);
    const scsi_device* s = c->device;
    unsigned long flags;
    spin_lock_irqsave(&rh->lock, flags);
    rh->commands++;
    // Counted before the address is looked up, so commands to absent targets are included.
    if (h->shost_gendev.power.runtime_status != RPM_ACTIVE) rh->commands_while_suspended++;
    if (!target_exists(rh, s->channel, s->id)) {
        spin_unlock_irqrestore(&rh->lock, flags);
        c->result = host_result(DID_BAD_TARGET);
        c->scsi_done(c);
        return 0;
    }
    scsi_ram_lun* l = find_lun(rh, s);
    if (l) {
        // The unit's counters and last CDB are updated ahead of the injections, so a command that
        // is refused or held counts as seen, though it never reaches execute.
        l->commands++;
        l->last_opcode = c->cmnd[0];
        memcpy(l->last_cdb, c->cmnd, c->cmd_len < 16 ? c->cmd_len : 16);
        l->opcode_seen[c->cmnd[0]]++;
        if (c->cmnd[0] == ALLOW_MEDIUM_REMOVAL) l->prevent = c->cmnd[4];
        // The value 0xff matches any opcode. One inject_opcode serves all five kinds of injection.
        bool match = l->inject_opcode == 0xff || l->inject_opcode == c->cmnd[0];
        if (match && l->inject_refuse_count > 0) {
            l->inject_refuse_count--;
            spin_unlock_irqrestore(&rh->lock, flags);
            // A nonzero return refuses the command without scsi_done: it was not accepted, so the
            // driver must not complete it.
            return l->inject_refuse_code;
        }
        if (match && l->inject_timeout_count > 0) {
            l->inject_timeout_count--;
            // Accepted but never completed, so the mid-layer's timeout has to act. The link lives
            // in the command itself, which must therefore leave the list before it is reused.
            list_add_tail(held_link(c), &rh->held);
            spin_unlock_irqrestore(&rh->lock, flags);
            return 0;
        }
        if (match && l->inject_host_count > 0) {
            l->inject_host_count--;
            spin_unlock_irqrestore(&rh->lock, flags);
            c->result = host_result(l->inject_host_byte);
            c->scsi_done(c);
            return 0;
        }
        if (match && l->inject_busy_count > 0) {
            l->inject_busy_count--;
            spin_unlock_irqrestore(&rh->lock, flags);
            c->result = l->inject_busy_status;
            c->scsi_done(c);
            return 0;
        }
        if (match && l->inject_sense_count > 0) {
            l->inject_sense_count--;
            // A medium error at a block: the blocks before it are transferred.
            if (l->inject_info && (c->cmnd[0] == READ_10 || c->cmnd[0] == READ_16)) {
                // Runs the read for its data first; the check_condition below then replaces its
                // result and sense.
                execute(rh, c, l);
                u64 lba = c->cmnd[0] == READ_10 ? get_be32(&c->cmnd[2]) : get_be64(&c->cmnd[2]);
                // For a read of 8 blocks of 512 bytes at 100 with inject_info 103, good is 3 * 512
                // = 1536 and the residue 4096 - 1536 = 2560. An address at or before the start
                // gives 0 good bytes, and one past the end leaves the residue alone.
                u64 good = l->inject_info > lba ? (l->inject_info - lba) * l->block_size : 0;
                if (good < scsi_bufflen(c)) scsi_set_resid(c, static_cast<int>(scsi_bufflen(c) - good));
            }
            check_condition(c, l->inject_key, l->inject_asc, l->inject_ascq, l->inject_info, l->inject_info != 0);
            spin_unlock_irqrestore(&rh->lock, flags);
            c->scsi_done(c);
            return 0;
        }
    }
    execute(rh, c, l);
    spin_unlock_irqrestore(&rh->lock, flags);
    c->scsi_done(c);
    return 0;
}

// Drops a held command from the driver's hands (an abort or a reset).
void release_held(scsi_ram_host* rh, scsi_command* c) {
    list_link *p, *next;
    // The next link is fetched before the body runs, since list_del_init points a removed link at
    // itself and the walk could not go on from there. A command that is not held changes nothing.
    for (p = rh->held.next, next = p->next; p != &rh->held; p = next, next = p->next)
        if (held_cmd(p) == c) list_del_init(p);
}

// Arms one UNIT ATTENTION for the next command of whatever opcode, on one unit or, with a null
// only, on all of them. It uses the sense injection fields, so a sense error still pending there
// is overwritten.
void unit_attention_after_reset(scsi_ram_host* rh, const scsi_device* only) {
    if (!rh->ua_after_reset) return;
    for (unsigned i = 0; i < rh->nluns; i++) {
        scsi_ram_lun* l = rh->luns[i];
        if (only && (l->channel != only->channel || l->id != only->id || l->lun != only->lun)) continue;
        l->inject_opcode = 0xff;
        l->inject_sense_count = 1;
        l->inject_key = UNIT_ATTENTION;
        l->inject_asc = 0x29;
        l->inject_ascq = 0;
        l->inject_info = 0;
    }
}

int ram_eh_abort(scsi_command* c) {
    scsi_ram_host* rh = ram_host(c->device->host);
    spin_irqsave_guard g(&rh->lock);
    rh->aborts++;
    // On failure the command stays on the held list, and a later reset clears it.
    if (!rh->abort_ok) return FAILED;
    release_held(rh, c);
    return SUCCESS;
}

// Common body of the four resets: counter and ok select the level, only narrows the unit
// attention. The held list is emptied for the whole host whatever the level, and the counter moves
// even when the reset is set to fail.
int ram_reset(scsi_command* c, u32* counter, bool ok, const scsi_device* only) {
    scsi_ram_host* rh = ram_host(c->device->host);
    spin_irqsave_guard g(&rh->lock);
    (*counter)++;
    // Keeps the host's runtime PM usage count as it was during the latest reset, failed ones
    // included.
    rh->pm_usage_at_reset = atomic_read(&rh->shost->shost_gendev.power.usage_count);
    // A reset ends everything the driver held, even one that does not
    // bring the units back.
    while (!list_empty(&rh->held)) list_del_init(rh->held.next);
    if (!ok) return FAILED;
    unit_attention_after_reset(rh, only);
    return SUCCESS;
}

int ram_eh_device_reset(scsi_command* c) {
    scsi_ram_host* rh = ram_host(c->device->host);
    return ram_reset(c, &rh->device_resets, rh->device_reset_ok, c->device);
}
int ram_eh_target_reset(scsi_command* c) {
    scsi_ram_host* rh = ram_host(c->device->host);
    return ram_reset(c, &rh->target_resets, rh->target_reset_ok, nullptr);
}
int ram_eh_bus_reset(scsi_command* c) {
    scsi_ram_host* rh = ram_host(c->device->host);
    return ram_reset(c, &rh->bus_resets, rh->bus_reset_ok, nullptr);
}
int ram_eh_host_reset(scsi_command* c) {
    scsi_ram_host* rh = ram_host(c->device->host);
    return ram_reset(c, &rh->host_resets, rh->host_reset_ok, nullptr);
}

int ram_change_queue_depth(scsi_device* s, int depth) { return scsi_change_queue_depth(s, depth); }

// Declared ahead of the templates that point to it; the body comes after the seq_file header that
// it needs.
int ram_show_info(seq_file* m, scsi_host* h);

// Constexpr so that both templates below can be constinit. Queue depth tracking is a field of the
// template, hence one template for each setting.
constexpr scsi_driver_template ram_template(bool track_queue_depth) {
    scsi_driver_template t = {
        .name = "scsi_ram",
        .queuecommand = ram_queuecommand,
        .eh_abort = ram_eh_abort,
        .eh_device_reset = ram_eh_device_reset,
        .eh_target_reset = ram_eh_target_reset,
        .eh_bus_reset = ram_eh_bus_reset,
        .eh_host_reset = ram_eh_host_reset,
        .change_queue_depth = ram_change_queue_depth,
        .show_info = ram_show_info,
        .proc_name = "scsi_ram",
        .can_queue = 8,
        .this_id = 7,
        .sg_tablesize = 128,
        .cmd_per_lun = 4,
        .skip_settle_delay = 1,
        .cmd_size = sizeof(list_link),
    };
    t.track_queue_depth = track_queue_depth;
    return t;
}

constinit scsi_driver_template scsi_ram_template = ram_template(false);
constinit scsi_driver_template scsi_ram_tracking_template = ram_template(true);

}  // namespace

#include <ulvek/seq_file.h>

namespace {
int ram_show_info(seq_file* m, scsi_host* h) {
    scsi_ram_host* rh = ram_host(h);
    seq_printf(m, "scsi_ram: %u units, %u aborts, %u host resets\n", rh->nluns, rh->aborts, rh->host_resets);
    return 0;
}
}  // namespace

// Zeroed memory, so an unwritten block reads the same on either side of the backing's end. On
// failure backed_bytes is 0. An earlier data pointer is overwritten without being freed, so call
// scsi_ram_free first when backing a unit again.
bool scsi_ram_back(scsi_ram_lun* l, u32 bytes) {
    l->data = static_cast<u8*>(vzalloc(bytes));
    l->backed_bytes = l->data ? bytes : 0;
    return l->data != nullptr;
}

// Also fits a unit whose backing failed, as vfree accepts null. Call it after scsi_ram_destroy,
// since commands use data until the host is gone.
void scsi_ram_free(scsi_ram_lun* l) {
    vfree(l->data);
    l->data = nullptr;
    l->backed_bytes = 0;
}

scsi_ram_host* scsi_ram_create(scsi_ram_lun* const* luns, unsigned n, u32 max_id, u64 max_lun, int can_queue,
                               s16 cmd_per_lun, bool track_queue_depth) {
    auto* rh = static_cast<scsi_ram_host*>(kzalloc(sizeof(scsi_ram_host), GFP_KERNEL));
    if (!rh) return nullptr;
    spin_lock_init(&rh->lock);
    rh->abort_ok = rh->device_reset_ok = rh->target_reset_ok = rh->bus_reset_ok = rh->host_reset_ok = true;
    rh->ua_after_reset = true;
    INIT_LIST_HEAD(&rh->held);
    // Keeps the pointers, not copies, so a test can change a unit while the host runs. Units past
    // the sixteenth are left out.
    for (unsigned i = 0; i < n && i < 16; i++) rh->luns[rh->nluns++] = luns[i];
    scsi_host* h =
        scsi_host_alloc(track_queue_depth ? &scsi_ram_tracking_template : &scsi_ram_template,
                        sizeof(scsi_ram_host*));
    if (!h) {
        kfree(rh);
        return nullptr;
    }
    *static_cast<scsi_ram_host**>(shost_priv(h)) = rh;
    h->max_id = max_id;
    h->max_lun = max_lun;
    h->can_queue = can_queue;
    h->cmd_per_lun = cmd_per_lun;
    h->max_cmd_len = 16;
    rh->shost = h;
    if (scsi_add_host(h, nullptr)) {
        scsi_host_put(h);
        kfree(rh);
        return nullptr;
    }
    scsi_scan_host(h);
    // Disks are probed asynchronously; waiting here lets a caller look up the gendisk as soon as
    // this returns.
    async_synchronize_full_domain(&scsi_sd_probe_domain);
    return rh;
}

// The order matters: removing the host can still send commands that reach rh through ram_host, so
// rh is freed last. The units and their data are left to the caller.
void scsi_ram_destroy(scsi_ram_host* rh) {
    scsi_remove_host(rh->shost);
    scsi_host_put(rh->shost);
    kfree(rh);
}

// Counts the commands now waiting for an abort or a reset, under the lock because those handlers
// change the list.
unsigned scsi_ram_held(scsi_ram_host* rh) {
    unsigned n = 0;
    spin_irqsave_guard g(&rh->lock);
    list_link* p;
    list_for_each(p, &rh->held) n++;
    return n;
}
