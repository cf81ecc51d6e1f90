// The CD-ROM requests of user programs: the generic SCSI requests first,
// then drive management (options, door lock, status), the MMC commands
// built here and sent through the driver's generic_packet, and the audio
// and TOC requests the driver answers itself.
#include <ulvek/cdrom.h>

#include <asm/uaccess.h>
#include <ulvek/blkdev.h>
#include <ulvek/blkqueue.h>
#include <ulvek/capability.h>
#include <ulvek/cred.h>
#include <ulvek/errno.h>
#include <ulvek/genhd.h>
#include <ulvek/kernel.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "cdrom_priv.h"

namespace {

constinit int cdrom_debug_flag = 0;

// ---- drive management ----

int cdrom_ioctl_multisession(cdrom_drive* d, unsigned long arg) {
    if (!(d->ops->capability & CDC_MULTI_SESSION)) return -ENOSYS;
    cdrom_multisession ms;
    if (get_arg(&ms, arg)) return -EFAULT;
    u8 want = ms.addr_format;
    if (want != CDROM_LBA && want != CDROM_MSF) return -EINVAL;
    // The driver is always asked for a block address, and sanitize_format then converts to the
    // format the user wanted. That format is saved in want first because this line overwrites it.
    ms.addr_format = CDROM_LBA;
    int ret = d->ops->get_last_session(d, &ms);
    if (ret) return ret;
    sanitize_format(&ms.addr, &ms.addr_format, want);
    return put_arg(arg, &ms);
}

int cdrom_ioctl_lock_door(cdrom_drive* d, unsigned long arg) {
    if (!cdrom_can(d, CDC_LOCK)) return -EOPNOTSUPP;
    d->keep_locked = arg ? 1 : 0;
    if (d->use_count != 1 && !arg && !capable(CAP_SYS_ADMIN)) return -EBUSY;
    return d->ops->lock_door(d, arg ? 1 : 0);
}

int cdrom_ioctl_set_options(cdrom_drive* d, unsigned long arg) {
    switch (arg) {
    case 0:
        return int(d->options);
    case CDO_USE_FFLAGS:
    case CDO_CHECK_TYPE:
        break;
    case CDO_LOCK:
        if (!cdrom_can(d, CDC_LOCK)) return -ENOSYS;
        break;
    default:
        // The option value itself is tested as a capability mask here, so an option reaching this
        // case has to share its bit with the capability it needs. Accepted options are added to
        // those already set; an argument of 0 just reads them.
        if (!cdrom_can(d, u32(arg))) return -ENOSYS;
    }
    d->options |= unsigned(arg);
    return int(d->options);
}

int cdrom_ioctl_disc_status(cdrom_drive* d) {
    cdrom_tracks t;
    cdrom_count_tracks(d, &t);
    if (t.error) return t.error;
    // Audio is tested first because any other track type beside it makes the disc mixed. Among
    // data discs the more specific type wins: CD-i before XA, XA before plain data.
    if (t.audio) return t.data || t.cdi || t.xa ? CDS_MIXED : CDS_AUDIO;
    if (t.cdi) return CDS_XA_2_2;
    if (t.xa) return CDS_XA_2_1;
    if (t.data) return CDS_DATA_1;
    return CDS_NO_INFO;
}

// Whether a slot argument means the loaded disc: always on a drive
// without a changer.
bool loaded_slot(cdrom_drive* d, int slot, bool or_none) {
    // or_none lets CDROM_DRIVE_STATUS take CDSL_NONE as the loaded disc, while CDROM_MEDIA_CHANGED
    // does not.
    return !cdrom_can(d, CDC_SELECT_DISC) || slot == CDSL_CURRENT || (or_none && slot == CDSL_NONE);
}

int cdrom_ioctl_select_disc(cdrom_drive* d, int slot) {
    if (!cdrom_can(d, CDC_SELECT_DISC)) return -ENOSYS;
    // A negative slot would reach the mechanism as an unload.
    if (slot != CDSL_CURRENT && slot != CDSL_NONE && (slot < 0 || slot >= d->slot_count)) return -EINVAL;
    if (d->ops->select_disc) return d->ops->select_disc(d, slot);
    return cdrom_select_disc(d, slot);
}

int drive_management(cdrom_drive* d, bdev* b, unsigned cmd, unsigned long arg) {
    switch (cmd) {
    case CDROMEJECT_SW:
        if (!cdrom_can(d, CDC_OPEN_TRAY)) return -ENOSYS;
        if (d->keep_locked) return -EBUSY;
        // Auto-close and auto-eject are switched as a pair: both are cleared, then both set again
        // for a nonzero argument.
        d->options &= ~(CDO_AUTO_CLOSE | CDO_AUTO_EJECT);
        if (arg) d->options |= CDO_AUTO_CLOSE | CDO_AUTO_EJECT;
        return 0;
    case CDROMMULTISESSION:
        return cdrom_ioctl_multisession(d, arg);
    case CDROM_GET_MCN: {
        if (!(d->ops->capability & CDC_MCN)) return -ENOSYS;
        // Zeroed so that bytes the driver leaves alone reach the user as zeros and not as old
        // stack contents.
        cdrom_mcn mcn = {};
        int ret = d->ops->get_mcn(d, &mcn);
        if (ret) return ret;
        return put_arg(arg, &mcn);
    }
    case CDROMRESET:
        if (!capable(CAP_SYS_ADMIN)) return -EACCES;
        if (!cdrom_can(d, CDC_RESET)) return -ENOSYS;
        // What was read before the reset is read again from the disc.
        if (b) invalidate_bdev(b);
        return d->ops->reset(d);
    case CDROM_SET_OPTIONS:
        return cdrom_ioctl_set_options(d, arg);
    case CDROM_CLEAR_OPTIONS:
        d->options &= ~unsigned(arg);
        return int(d->options);
    case CDROM_SELECT_SPEED:
        if (!cdrom_can(d, CDC_SELECT_SPEED)) return -ENOSYS;
        return d->ops->select_speed(d, int(arg));
    case CDROM_SELECT_DISC:
        return cdrom_ioctl_select_disc(d, int(arg));
    case CDROM_MEDIA_CHANGED:
        if (!cdrom_can(d, CDC_MEDIA_CHANGED)) return -ENOSYS;
        if (loaded_slot(d, int(arg), false)) return cdrom_media_changed_path(d, 1);
        // A negative slot becomes a huge unsigned number, which cdrom_slot_changed refuses with
        // -EINVAL as beyond its slots. The slot status request below relies on the same check.
        return cdrom_slot_changed(d, unsigned(arg));
    case CDROM_DRIVE_STATUS:
        if (!(d->ops->capability & CDC_DRIVE_STATUS)) return -ENOSYS;
        if (loaded_slot(d, int(arg), true)) return d->ops->drive_status(d, CDSL_CURRENT);
        return cdrom_slot_status(d, unsigned(arg));
    case CDROM_DISC_STATUS:
        return cdrom_ioctl_disc_status(d);
    case CDROM_CHANGER_NSLOTS:
        return d->slot_count;
    case CDROM_LOCKDOOR:
        return cdrom_ioctl_lock_door(d, arg);
    case CDROM_DEBUG:
        if (!capable(CAP_SYS_ADMIN)) return -EACCES;
        cdrom_debug_flag = arg ? 1 : 0;
        return cdrom_debug_flag;
    case CDROM_GET_CAPABILITY:
        return int(d->ops->capability & ~d->disabled);
    default:
        return -ENOTTY;
    }
}

// ---- MMC commands ----

int mmc_subchannel(cdrom_drive* d, unsigned long arg) {
    cdrom_subchnl q;
    if (get_arg(&q, arg)) return -EFAULT;
    // The wanted format is saved and checked before the command goes out. The drive is asked for
    // minute, second and frame in either case, and block addresses are computed from the answer.
    u8 want = q.cdsc_format;
    if (want != CDROM_LBA && want != CDROM_MSF) return -EINVAL;
    u8* buf = static_cast<u8*>(kmalloc(16, GFP_KERNEL));
    if (!buf) return -ENOMEM;
    static constexpr u8 cmd[10] = {0x42, 0x02, 0x40, 0x01, 0, 0, 0, 0, 16, 0};
    int ret = packet_cmd(d, cmd, sizeof cmd, buf, 16, CD_DATA_READ, false, 7000);
    if (!ret) {
        q.cdsc_audiostatus = buf[1];
        // Only the upper half of the byte is replaced, by the control bits from the low half of
        // buf[5]; the lower half stays as the user passed it.
        q.cdsc_adr_ctrl = u8((q.cdsc_adr_ctrl & 0x0f) | (buf[5] & 0x0f) << 4);
        q.cdsc_trk = buf[6];
        q.cdsc_ind = buf[7];
        q.cdsc_absaddr.msf = {buf[9], buf[10], buf[11]};
        q.cdsc_reladdr.msf = {buf[13], buf[14], buf[15]};
        q.cdsc_format = CDROM_MSF;
        if (want == CDROM_LBA) {
            // Minutes and seconds become frames at 75 a second, less the two seconds that precede
            // block 0. An absolute address of 1:00:10 gives (60 + 0 - 2) * 75 + 10 = 4360.
            q.cdsc_absaddr.lba = (int(buf[9]) * 60 + buf[10] - 2) * 75 + buf[11];
            q.cdsc_reladdr.lba = (int(buf[13]) * 60 + buf[14] - 2) * 75 + buf[15];
            q.cdsc_format = CDROM_LBA;
        }
        ret = put_arg(arg, &q);
    }
    kfree(buf);
    return ret;
}

int mmc_ioctl(cdrom_drive* d, unsigned cmd, unsigned long arg) {
    // Zeroed once for all cases, so each fills in just the bytes that differ from zero. Codes
    // below 0x60 are shorter commands, and the rest of the 12 bytes is padding.
    u8 c[12] = {};
    switch (cmd) {
    case CDROMPAUSE:
    case CDROMRESUME:
        c[0] = 0x4b;
        // One command serves both requests: bit 0 of byte 8 resumes play, and zero pauses it.
        c[8] = cmd == CDROMRESUME ? 1 : 0;
        return packet_cmd(d, c, sizeof c, nullptr, 0, CD_DATA_NONE);
    case CDROMPLAYMSF: {
        cdrom_msf m;
        if (get_arg(&m, arg)) return -EFAULT;
        c[0] = 0x47;
        c[3] = m.cdmsf_min0, c[4] = m.cdmsf_sec0, c[5] = m.cdmsf_frame0;
        c[6] = m.cdmsf_min1, c[7] = m.cdmsf_sec1, c[8] = m.cdmsf_frame1;
        return packet_cmd(d, c, sizeof c, nullptr, 0, CD_DATA_NONE);
    }
    case CDROMSTOP:
    case CDROMSTART:
        c[0] = 0x1b;
        // Bit 0 of byte 1 asks for an immediate answer, so the request does not wait until the
        // disc has spun up or down.
        c[1] = 1;
        c[4] = cmd == CDROMSTART ? 1 : 0;
        return packet_cmd(d, c, sizeof c, nullptr, 0, CD_DATA_NONE);
    case CDROMSUBCHNL:
        return mmc_subchannel(d, arg);
    case CDROM_LAST_WRITTEN:
    case CDROM_NEXT_WRITABLE: {
        long pos = 0;
        int ret = cmd == CDROM_LAST_WRITTEN ? cdrom_get_last_written(d, &pos) : cdrom_get_next_writable(d, &pos);
        if (ret) return ret;
        // The helpers work in long, but the user receives a 32-bit value, so the position is
        // narrowed before copying.
        s32 v = s32(pos);
        return put_arg(arg, &v);
    }
    case CDROMPLAYBLK: {
        cdrom_blk b;
        if (get_arg(&b, arg)) return -EFAULT;
        c[0] = 0x45;
        c[2] = u8(b.from >> 24), c[3] = u8(b.from >> 16), c[4] = u8(b.from >> 8), c[5] = u8(b.from);
        c[7] = u8(b.len >> 8), c[8] = u8(b.len);
        return packet_cmd(d, c, sizeof c, nullptr, 0, CD_DATA_NONE);
    }
    default:
        return cdrom_data_ioctl(d, cmd, arg);
    }
}

// ---- requests the driver answers ----

int audio_disc_check(cdrom_drive* d) {
    // The check is made just when CDO_CHECK_TYPE is set. Otherwise play and start requests go to
    // the driver without looking at the disc.
    if (!(d->options & CDO_CHECK_TYPE)) return 0;
    if (d->ops->drive_status) {
        int st = d->ops->drive_status(d, CDSL_CURRENT);
        if (st == CDS_TRAY_OPEN) {
            // An open tray is closed on the user's behalf only if the drive can do it,
            // CDO_AUTO_CLOSE is set and the move succeeds. If any of the three fails, the result
            // is -ENOMEDIUM.
            if (!cdrom_can(d, CDC_CLOSE_TRAY) || !(d->options & CDO_AUTO_CLOSE) || d->ops->tray_move(d, 0))
                return -ENOMEDIUM;
        }
        // The status is read again because closing the tray may have brought in a disc, or shown
        // that there is none. A state that is neither a ready disc nor a missing one ends as -EIO.
        st = d->ops->drive_status(d, CDSL_CURRENT);
        if (st == CDS_NO_DISC || st == CDS_TRAY_OPEN) return -ENOMEDIUM;
        if (st != CDS_DISC_OK) return -EIO;
    }
    cdrom_tracks t;
    cdrom_count_tracks(d, &t);
    if (t.error) return t.error;
    // One audio track is enough, so a mixed disc passes; a disc without any is refused with
    // -EMEDIUMTYPE.
    return t.audio ? 0 : -EMEDIUMTYPE;
}

// Copies each argument between user space and a local structure, so the driver's audio_ioctl works
// on kernel memory. Requests that return data copy back only after the driver succeeded. Being the
// last stage of cdrom_ioctl, it answers unknown commands with -ENOSYS.
int audio_ioctl(cdrom_drive* d, unsigned cmd, unsigned long arg) {
    auto& op = d->ops->audio_ioctl;
    switch (cmd) {
    case CDROMSUBCHNL: {
        cdrom_subchnl q;
        if (get_arg(&q, arg)) return -EFAULT;
        u8 want = q.cdsc_format;
        if (want != CDROM_LBA && want != CDROM_MSF) return -EINVAL;
        q.cdsc_format = CDROM_MSF;
        int ret = op(d, cmd, &q);
        if (ret) return ret;
        // Both addresses share one format field. The first conversion gets a copy, so the field
        // still names the driver's format when the second address is converted.
        u8 f = q.cdsc_format;
        sanitize_format(&q.cdsc_absaddr, &f, want);
        sanitize_format(&q.cdsc_reladdr, &q.cdsc_format, want);
        return put_arg(arg, &q);
    }
    case CDROMREADTOCHDR: {
        cdrom_tochdr h;
        if (get_arg(&h, arg)) return -EFAULT;
        int ret = op(d, cmd, &h);
        return ret ? ret : put_arg(arg, &h);
    }
    case CDROMREADTOCENTRY: {
        cdrom_tocentry e;
        if (get_arg(&e, arg)) return -EFAULT;
        u8 want = e.cdte_format;
        if (want != CDROM_LBA && want != CDROM_MSF) return -EINVAL;
        // As for the subchannel, the driver is asked for minute, second and frame, and the answer
        // is converted to the saved format.
        e.cdte_format = CDROM_MSF;
        int ret = op(d, cmd, &e);
        if (ret) return ret;
        sanitize_format(&e.cdte_addr, &e.cdte_format, want);
        return put_arg(arg, &e);
    }
    case CDROMPLAYMSF: {
        if (!cdrom_can(d, CDC_PLAY_AUDIO)) return -ENOSYS;
        cdrom_msf m;
        if (get_arg(&m, arg)) return -EFAULT;
        return op(d, cmd, &m);
    }
    case CDROMPLAYTRKIND: {
        if (!cdrom_can(d, CDC_PLAY_AUDIO)) return -ENOSYS;
        cdrom_ti ti;
        if (get_arg(&ti, arg)) return -EFAULT;
        int ret = audio_disc_check(d);
        return ret ? ret : op(d, cmd, &ti);
    }
    case CDROMVOLCTRL: {
        if (!cdrom_can(d, CDC_PLAY_AUDIO)) return -ENOSYS;
        cdrom_volctrl v;
        if (get_arg(&v, arg)) return -EFAULT;
        return op(d, cmd, &v);
    }
    case CDROMVOLREAD: {
        if (!cdrom_can(d, CDC_PLAY_AUDIO)) return -ENOSYS;
        cdrom_volctrl v = {};
        int ret = op(d, cmd, &v);
        return ret ? ret : put_arg(arg, &v);
    }
    case CDROMSTART:
    case CDROMSTOP:
    case CDROMPAUSE:
    case CDROMRESUME: {
        if (!cdrom_can(d, CDC_PLAY_AUDIO)) return -ENOSYS;
        int ret = audio_disc_check(d);
        return ret ? ret : op(d, cmd, nullptr);
    }
    default:
        return -ENOSYS;
    }
}

}  // namespace

int cdrom_ioctl(cdrom_drive* d, bdev* b, u32 mode, unsigned cmd, unsigned long arg) {
    // The generic SCSI requests come first: SG_IO, packet pass-through, and
    // eject and close-tray as START STOP UNIT, whose refusal under a locked
    // door is the drive's own.
    int ret = b ? scsi_cmd_blk_ioctl(b, mode, cmd, reinterpret_cast<void*>(arg)) : -ENOTTY;
    // -ENOTTY means "not my request" in this chain, and any other result, success or error, is
    // final. A handler must therefore not return -ENOTTY for a request it has recognised, or a
    // later stage would run it again.
    if (ret != -ENOTTY) return ret;
    ret = drive_management(d, b, cmd, arg);
    if (ret != -ENOTTY) return ret;
    // Drives that take packets get the MMC form of a request even where the driver could answer it
    // too. CDROMSUBCHNL and CDROMPLAYMSF, for instance, reach audio_ioctl only on drives without
    // packets, while CDROMREADTOCHDR is unknown to the MMC stage and goes on to the driver.
    if (cdrom_can(d, CDC_GENERIC_PACKET)) {
        ret = mmc_ioctl(d, cmd, arg);
        if (ret != -ENOTTY) return ret;
    }
    return audio_ioctl(d, cmd, arg);
}

// Polls for a media event and copies its four bytes to desc. Returns 0 only with a usable event;
// every failure gives 1 and leaves desc untouched.
int cdrom_get_media_event(cdrom_drive* d, u8 desc[4]) {
    u8* buf = static_cast<u8*>(kmalloc(8, GFP_KERNEL));
    if (!buf) return 1;
    static constexpr u8 cmd[10] = {0x4a, 0x01, 0, 0, 0x10, 0, 0, 0, 8, 0};
    int ret = 1;
    // The answer counts if its header announces at least the four event bytes, the
    // no-event-available bit 0x80 is clear and the class is 4, media. The drive may report another
    // class than the one asked for by 0x10, which is bit 4.
    if (!packet_cmd(d, cmd, sizeof cmd, buf, 8, CD_DATA_READ, true) && (buf[0] << 8 | buf[1]) >= 4 &&
        !(buf[2] & 0x80) && (buf[2] & 7) == 4) {
        memcpy(desc, buf + 4, 4);
        ret = 0;
    }
    kfree(buf);
    return ret;
}

namespace {

u32 be32_at(const u8* p) { return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3]; }

// Asks for `cap` bytes at most of a record whose first two bytes announce
// its length: the header first, then what it announced. The bytes filled,
// or the command's error.
int read_announced(cdrom_drive* d, u8* c, u8* buf, int cap) {
    // Only byte 8 of the allocation length is written, so cap must not exceed 255, and c must hold
    // a 10-byte command with byte 7 zero.
    c[8] = 2;
    int ret = packet_cmd(d, c, 10, buf, 2, CD_DATA_READ, true, 7000);
    if (ret) return ret;
    // The announced length leaves out its own two bytes, hence the + 2. An announced 26 gives 28;
    // an announced 34 gives 36, cut to 32 when cap is 32. Callers must test the result before
    // using later bytes, as drives return records of different lengths.
    int len = min((buf[0] << 8 | buf[1]) + 2, cap);
    c[8] = u8(len);
    ret = packet_cmd(d, c, 10, buf, u32(len), CD_DATA_READ, true, 7000);
    return ret ? ret : len;
}

}  // namespace

int cdrom_get_disc_info(cdrom_drive* d, u8* di) {
    u8 c[10] = {0x51};
    return read_announced(d, c, di, int(DISC_INFO_SIZE));
}

namespace {

// The last track's information (stepping back from a blank one); its
// length, or 0 when the drive cannot tell.
int last_track_info(cdrom_drive* d, u8* ti) {
    if (!cdrom_can(d, CDC_GENERIC_PACKET)) return 0;
    u8* di = static_cast<u8*>(kzalloc(DISC_INFO_SIZE, GFP_KERNEL));
    if (!di) return 0;
    int dlen = cdrom_get_disc_info(d, di);
    // The number's low byte is at 6 and its high byte at 11. The buffer starts zeroed, so a record
    // too short to reach byte 11 gives a high byte of 0, and one too short for byte 6 is dropped
    // below.
    u16 track = u16(di[11] << 8 | di[6]);
    kfree(di);
    if (dlen < 7) return 0;
    for (int tries = 0; tries < 2; ++tries) {
        u8 t[10] = {0x52, 1, 0, 0, u8(track >> 8), u8(track)};
        int len = read_announced(d, t, ti, 32);
        if (len < 8) return 0;
        // Bit 0x40 marks a blank track, which holds no written data, so the one before it is asked
        // for. Two tries allow one step back; if track 1 itself is blank, there is nothing earlier
        // to ask.
        if (!(ti[6] & 0x40)) return len;
        if (track == 1) return 0;
        --track;
    }
    return 0;
}

}  // namespace

// The last written block: from the last track's information where the
// drive gives it, else from the lead-out's address.
int cdrom_get_last_written(cdrom_drive* d, long* last) {
    u8* ti = static_cast<u8*>(kzalloc(32, GFP_KERNEL));
    if (!ti) return -ENOMEM;
    int len = last_track_info(d, ti);
    // 28 bytes are needed to cover the track size at 24 to 27. The last recorded address at 28 to
    // 31 is used only if the record reaches that far and bit 2 of byte 7 marks it valid.
    if (len >= 28) {
        if (ti[7] & 2 && len >= 32) {
            *last = long(be32_at(ti + 28));
        } else {
            *last = long(be32_at(ti + 8) + be32_at(ti + 24));
            // Free blocks at the track's end are not written, and seven more are taken off with
            // them. A track at 1000 with 5000 blocks, 993 of them free, gives 6000 - 1000 = 5000.
            if (u32 free = be32_at(ti + 16)) *last -= long(free + 7);
        }
        kfree(ti);
        return 0;
    }
    kfree(ti);
    cdrom_tocentry e = {};
    e.cdte_track = CDROM_LEADOUT;
    e.cdte_format = CDROM_MSF;
    int ret = d->ops->audio_ioctl(d, CDROMREADTOCENTRY, &e);
    if (ret) return ret;
    // The format is checked again after the call because the driver may have answered with a block
    // address although minute, second and frame were requested.
    if (e.cdte_format == CDROM_MSF)
        *last = msf_to_lba(e.cdte_addr.msf.minute, e.cdte_addr.msf.second, e.cdte_addr.msf.frame);
    else
        *last = e.cdte_addr.lba;
    return 0;
}

// The next writable block: the last track's next writable address where the
// drive marks it valid, else seven blocks past the last written one.
int cdrom_get_next_writable(cdrom_drive* d, long* next) {
    u8* ti = static_cast<u8*>(kzalloc(32, GFP_KERNEL));
    if (!ti) return -ENOMEM;
    int len = last_track_info(d, ti);
    // 16 bytes cover the address at 12 to 15, and bit 1 of byte 7 marks it valid. If either test
    // fails, the position is estimated from the last written block.
    if (len >= 16 && ti[7] & 1) {
        *next = long(be32_at(ti + 12));
        kfree(ti);
        return 0;
    }
    kfree(ti);
    int ret = cdrom_get_last_written(d, next);
    // Added only on success, since a failed call leaves *next unset. A last written block of 5000
    // gives 5007.
    if (!ret) *next += 7;
    return ret;
}
