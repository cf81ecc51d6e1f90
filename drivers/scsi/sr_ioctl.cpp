// The SCSI CD-ROM driver's drive operations for the CD-ROM layer: the
// command runner with its unit-attention and not-ready handling, tray,
// door, drive and disc status, sessions, the catalogue number, speed, the
// TOC requests, and the disc checks of revalidation (last session, XA,
// block length).
#include "sr.h"

#include <ulvek/delay.h>
#include <ulvek/errno.h>
#include <ulvek/kernel.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "scsi_priv.h"

// Carries out the CD-ROM layer's requests by building SCSI commands. Operations with a command of
// their own pass it through run to sr_do_ioctl, which retries, turns sense data into an errno
// value and marks the device changed on a unit attention; sr_packet enters sr_do_ioctl directly.
// On revalidation sr_cd_check stores the last session's start and the XA flag in the scsi_cd,
// where sr_get_last_session and sr_disk_status find them. The raw read in sr_is_xa may change the
// block length, so sr_cd_check sets it back to 2048 afterwards.
#define sr_printk(level, cd, fmt, ...) sdev_prefix_printk(level, (cd)->device, (cd)->cdi.name, fmt, ##__VA_ARGS__)

// Repeats the packet for passing conditions, up to ten attempts, and leaves the outcome both in
// p->stat and in the return value. A caller with its own sense buffer must provide at least 64
// bytes, since that many are cleared and decoded.
int sr_do_ioctl(scsi_cd* cd, cdrom_packet* p) {
    scsi_device* s = cd->device;
    u8* sense = p->sense;
    if (!sense) {
        sense = static_cast<u8*>(kmalloc(SCSI_SENSE_BUFFERSIZE, GFP_KERNEL));
        if (!sense) return p->stat = -ENOMEM;
    }
    int dir = p->data_direction == CD_DATA_WRITE ? DMA_TO_DEVICE
              : p->data_direction == CD_DATA_READ ? DMA_FROM_DEVICE
                                                  : DMA_NONE;
    int err = 0;
    for (int retries = 0;;) {
        if (!scsi_block_when_processing_errors(s)) {
            err = -ENODEV;
            break;
        }
        memset(sense, 0, 64);
        int result = scsi_execute(s, p->cmd, dir, p->buffer, p->buffer ? p->buflen : 0, sense, p->timeout,
                                  SR_RETRIES, 0, nullptr);
        if (!driver_byte(u32(result)) && !host_byte(u32(result))) break;
        scsi_sense_hdr h;
        if (!scsi_normalize_sense(sense, 64, &h)) {
            err = -EIO;
            break;
        }
        if (h.sense_key == UNIT_ATTENTION) {
            // While this is set sr_init_command refuses block requests; sr_check_events reports
            // the change and clears it.
            s->changed = 1;
            if (!p->quiet) sr_printk(KERN_INFO, cd, "disc change detected.\n");
            if (++retries < 10) continue;
            err = -ENOMEDIUM;
        } else if (h.sense_key == NOT_READY && h.asc == 0x04 && h.ascq == 0x01) {
            if (!p->quiet) sr_printk(KERN_INFO, cd, "CDROM not ready yet.\n");
            // Both retry branches share the counter. A drive that stays in this state is asked ten
            // times with nine waits of 2 seconds, 18 seconds in all, before -ENOMEDIUM.
            if (++retries < 10) {
                msleep(2000);
                continue;
            }
            err = -ENOMEDIUM;
        } else if (h.sense_key == NOT_READY) {
            if (!p->quiet) sr_printk(KERN_INFO, cd, "CDROM not ready.  Make sure there is a disc in the drive.\n");
            err = -ENOMEDIUM;
        } else if (h.sense_key == ILLEGAL_REQUEST) {
            // sr_is_xa and sr_audio_ioctl switch to another method on -EOPNOTSUPP, so an
            // unsupported command must stay distinct from other refusals.
            err = h.asc == 0x20 && h.ascq == 0x00 ? -EOPNOTSUPP : -EIO;
        } else {
            err = -EIO;
        }
        break;
    }
    // Frees the buffer just if it was allocated above; a caller's own buffer keeps the sense data
    // for it to read.
    if (sense != p->sense) kfree(sense);
    p->stat = err;
    return err;
}

namespace {

// Runs a command into a kernel buffer of `len` bytes (none for 0).
int run(scsi_cd* cd, const u8* cmd, unsigned cmd_len, u8* buf, u32 len, bool quiet, u8 dir = CD_DATA_READ) {
    cdrom_packet p;
    init_cdrom_command(&p, buf, len, len ? dir : u8(CD_DATA_NONE));
    memcpy(p.cmd, cmd, cmd_len);
    p.quiet = quiet;
    p.timeout = SR_TIMEOUT;
    return sr_do_ioctl(cd, &p);
}

int sr_tray_move(cdrom_drive* cdi, int open) {
    u8 cmd[6] = {START_STOP, 0, 0, 0, u8(open ? 0x02 : 0x03), 0};
    return run(cd_of(cdi), cmd, sizeof cmd, nullptr, 0, false);
}

int sr_lock_door(cdrom_drive* cdi, int lock) {
    return scsi_set_medium_removal(cd_of(cdi)->device, char(lock ? 1 : 0));
}

int sr_drive_status(cdrom_drive* cdi, int slot) {
    scsi_cd* cd = cd_of(cdi);
    if (slot != CDSL_CURRENT) return -EINVAL;
    scsi_sense_hdr h;
    memset(&h, 0, sizeof(h));
    if (!scsi_test_unit_ready(cd->device, SR_TIMEOUT, SR_RETRIES, &h)) return CDS_DISC_OK;
    bool valid = scsi_sense_valid(&h);
    // Tested before the media event, so a drive that is still becoming ready is reported as such
    // even if it already sees its disc.
    if (valid && h.sense_key == NOT_READY && h.asc == 0x04 && h.ascq == 0x01) return CDS_DRIVE_NOT_READY;
    u8 desc[4];
    // Zero means that desc was filled in. The sense tests further down serve drives that cannot
    // report media events.
    if (!cdrom_get_media_event(cdi, desc)) {
        if (desc[1] & 0x02) return CDS_DISC_OK;
        if (desc[1] & 0x01) return CDS_TRAY_OPEN;
        return CDS_NO_DISC;
    }
    if (valid && h.sense_key == NOT_READY && h.asc == 0x04 && h.ascq == 0x02) return CDS_TRAY_OPEN;
    if (h.sense_key == NOT_READY && h.asc == 0x04) return CDS_DISC_OK;
    if (valid && h.asc == 0x3a) return CDS_NO_DISC;
    return CDS_TRAY_OPEN;
}

int read_tochdr(scsi_cd* cd, cdrom_tochdr* hdr) {
    u8* buf = static_cast<u8*>(kzalloc(32, GFP_KERNEL));
    if (!buf) return -ENOMEM;
    static constexpr u8 cmd[10] = {0x43, 0, 0, 0, 0, 0, 0, 0, 12, 0};
    int ret = run(cd, cmd, sizeof cmd, buf, 12, true);
    hdr->cdth_trk0 = buf[2];
    hdr->cdth_trk1 = buf[3];
    kfree(buf);
    return ret;
}

int read_tocentry(scsi_cd* cd, cdrom_tocentry* e) {
    u8* buf = static_cast<u8*>(kzalloc(32, GFP_KERNEL));
    if (!buf) return -ENOMEM;
    bool msf = e->cdte_format == CDROM_MSF;
    u8 cmd[10] = {0x43, u8(msf ? 0x02 : 0), 0, 0, 0, 0, e->cdte_track, 0, 12, 0};
    int ret = run(cd, cmd, sizeof cmd, buf, 12, false);
    // Swaps the two halves of the byte: 0x14 becomes 0x41, and its bit 0x04 sets datamode to 1.
    // sr_disk_status shifts 0x41 right by 4 to get the 4 back.
    e->cdte_adr_ctrl = u8((buf[5] >> 4) | (buf[5] & 0x0f) << 4);
    e->cdte_datamode = (buf[5] & 0x04) ? 1 : 0;
    if (msf) e->cdte_addr.msf = {buf[9], buf[10], buf[11]};
    else e->cdte_addr.lba = s32(get_be32(buf + 8));
    kfree(buf);
    return ret;
}

int sr_disk_status(scsi_cd* cd) {
    cdrom_tochdr hdr;
    int ret = read_tochdr(cd, &hdr);
    if (ret) return ret == -ENOMEDIUM ? CDS_NO_DISC : CDS_NO_INFO;
    bool data = false;
    // Stops at the first data track. An int counter cannot wrap when the last track is 255, as a
    // u8 would.
    for (int i = hdr.cdth_trk0; i <= hdr.cdth_trk1 && !data; i++) {
        cdrom_tocentry e = {};
        e.cdte_track = u8(i);
        e.cdte_format = CDROM_LBA;
        if (read_tocentry(cd, &e)) return CDS_NO_INFO;
        data = (e.cdte_adr_ctrl >> 4) & CDROM_DATA_TRACK;
    }
    if (!data) return CDS_AUDIO;
    return cd->xa_flag ? CDS_XA_2_1 : CDS_DATA_1;
}

int sr_get_last_session(cdrom_drive* cdi, cdrom_multisession* ms) {
    scsi_cd* cd = cd_of(cdi);
    ms->addr.lba = s32(cd->session_offset);
    // Answers from the stored fields without a command. A nonzero session start sets the flag even
    // if no XA sectors were found.
    ms->xa_flag = cd->xa_flag || cd->session_offset;
    return 0;
}

int sr_get_mcn(cdrom_drive* cdi, cdrom_mcn* mcn) {
    u8* buf = static_cast<u8*>(kzalloc(32, GFP_KERNEL));
    if (!buf) return -ENOMEM;
    static constexpr u8 cmd[10] = {0x42, 0, 0x40, 0x02, 0, 0, 0, 0, 24, 0};
    int ret = run(cd_of(cdi), cmd, sizeof cmd, buf, 24, false);
    // Takes bytes 9 to 21 of the 24 requested. If the command fails without sending data, the
    // zeroed buffer yields an empty string.
    memcpy(mcn->medium_catalog_number, buf + 9, 13);
    mcn->medium_catalog_number[13] = 0;
    kfree(buf);
    return ret;
}

int sr_reset(cdrom_drive*) { return 0; }

int sr_select_speed(cdrom_drive* cdi, int speed) {
    // Speed 8 gives 1416, sent as 0x05 and 0x88. Zero selects 0xffff, which is also the cap from
    // speed 371 up, where the product no longer fits in two bytes.
    unsigned v = speed ? unsigned(speed) * 177 : 0xffff;
    if (v > 0xffff) v = 0xffff;
    u8 cmd[12] = {0xbb, 0, u8(v >> 8), u8(v)};
    return run(cd_of(cdi), cmd, sizeof cmd, nullptr, 0, false) ? -EIO : 0;
}

int sr_play_msf(scsi_cd* cd, const cdrom_msf0& a, const cdrom_msf0& b) {
    u8 cmd[10] = {0x47, 0, 0, a.minute, a.second, a.frame, b.minute, b.second, b.frame, 0};
    return run(cd, cmd, sizeof cmd, nullptr, 0, false);
}

// Play by track without PLAY AUDIO TRACK/INDEX: from the start track's
// address to the start of the track after the last one (or the lead-out).
int sr_fake_playtrkind(scsi_cd* cd, cdrom_ti* ti) {
    cdrom_tochdr hdr;
    int ret = read_tochdr(cd, &hdr);
    if (ret) return ret;
    int ntracks = hdr.cdth_trk1 - hdr.cdth_trk0 + 1;
    if (ti->cdti_trk1 == ntracks) ti->cdti_trk1 = CDROM_LEADOUT;
    else if (ti->cdti_trk1 != CDROM_LEADOUT) ti->cdti_trk1++;
    cdrom_tocentry a = {}, b = {};
    a.cdte_track = ti->cdti_trk0;
    a.cdte_format = CDROM_MSF;
    b.cdte_track = ti->cdti_trk1;
    b.cdte_format = CDROM_MSF;
    if ((ret = read_tocentry(cd, &a)) || (ret = read_tocentry(cd, &b))) return ret;
    return sr_play_msf(cd, a.cdte_addr.msf, b.cdte_addr.msf);
}

int sr_audio_ioctl(cdrom_drive* cdi, unsigned cmd, void* arg) {
    scsi_cd* cd = cd_of(cdi);
    switch (cmd) {
    case CDROMREADTOCHDR:
        return read_tochdr(cd, static_cast<cdrom_tochdr*>(arg));
    case CDROMREADTOCENTRY:
        return read_tocentry(cd, static_cast<cdrom_tocentry*>(arg));
    case CDROMPLAYTRKIND: {
        auto* ti = static_cast<cdrom_ti*>(arg);
        u8 c[10] = {0x48, 0, 0, 0, ti->cdti_trk0, ti->cdti_ind0, 0, ti->cdti_trk1, ti->cdti_ind1, 0};
        int ret = run(cd, c, sizeof c, nullptr, 0, false);
        // Just an unsupported command leads to the substitute; other errors go back to the caller.
        return ret == -EOPNOTSUPP ? sr_fake_playtrkind(cd, ti) : ret;
    }
    default:
        return -EINVAL;
    }
}

// Whether the disc's data sectors are mode 2 (1), mode 1 (0), or the raw
// read failed (-1).
int sr_is_xa(scsi_cd* cd) {
    if (!sr_xa_test) return 0;
    u8* buf = static_cast<u8*>(kmalloc(2048, GFP_KERNEL));
    if (!buf) return -ENOMEM;
    u32 lba = u32(cd->session_offset) + 16;
    int ret = -1;
    if (cd->readcd_known) {
        u8 cmd[12] = {0xbe, 0, u8(lba >> 24), u8(lba >> 16), u8(lba >> 8), u8(lba), 0, 0, 1, 0x78};
        ret = run(cd, cmd, sizeof cmd, buf, 2048, true);
        if (ret == -EOPNOTSUPP) {
            // Clearing the flag sends this call on to the READ(10) method below and makes later
            // calls skip READ CD.
            cd->readcd_known = 0;
            sr_printk(KERN_INFO, cd, "CDROM does'nt support READ CD (0xbe) command\n");
        }
    }
    if (!cd->readcd_known) {
        // sr_set_blocklength returns 0 on success, and the read goes ahead just then or if the
        // length is already 2340.
        if (cd->device->sector_size == 2340 || !sr_set_blocklength(cd, 2340)) {
            u8 cmd[10] = {READ_10, 0, u8(lba >> 24), u8(lba >> 16), u8(lba >> 8), u8(lba), 0, 0, 1, 0};
            ret = run(cd, cmd, sizeof cmd, buf, 2048, true);
        }
    }
    int is_xa = ret ? -1 : buf[3] == 0x02;
    kfree(buf);
    return is_xa;
}

}  // namespace

// Sends a four-byte header, whose last byte gives the descriptor length 8, and an eight-byte
// descriptor ending in the block length. For 2340, or 0x0924, buf[10] is 0x09 and buf[11] is 0x24.
// The length must fit in 16 bits, as no higher byte is filled.
int sr_set_blocklength(scsi_cd* cd, int length) {
    u8* buf = static_cast<u8*>(kzalloc(512, GFP_KERNEL));
    if (!buf) return -ENOMEM;
    buf[3] = 8;
    buf[10] = u8(length >> 8);
    buf[11] = u8(length);
    u8 cmd[6] = {MODE_SELECT, 0x10, 0, 0, 12, 0};
    int ret = run(cd, cmd, sizeof cmd, buf, 12, false, CD_DATA_WRITE);
    // Updated just when the drive accepted the length, because sr_init_command computes block
    // addresses from this field.
    if (!ret) cd->device->sector_size = unsigned(length);
    kfree(buf);
    return ret;
}

int sr_cd_check(cdrom_drive* cdi) {
    scsi_cd* cd = cd_of(cdi);
    if (cdi->disabled & CDC_MULTI_SESSION) return 0;
    u8* buf = static_cast<u8*>(kmalloc(512, GFP_KERNEL));
    if (!buf) return -ENOMEM;
    bool no_multi = false;
    unsigned long offset = 0;
    static constexpr u8 cmd[10] = {0x43, 0, 0, 0, 0, 0, 0, 0, 12, 0x40};
    int rc = run(cd, cmd, sizeof cmd, buf, 12, true);
    if (!rc) {
        if ((buf[0] << 8 | buf[1]) < 10) {
            sr_printk(KERN_INFO, cd, "Hmm, seems the drive doesn't support multisession CD's\n");
            no_multi = true;
        } else if (buf[6] > 1) {
            offset = get_be32(buf + 8);
        }
    }
    kfree(buf);
    // Must be stored before sr_is_xa runs, which reads the sector 16 past it.
    cd->session_offset = offset;
    cd->xa_flag = 0;
    // A result of 0 or a negative one for a failed check leaves the flag clear. Audio discs skip
    // the raw read.
    if (sr_disk_status(cd) != CDS_AUDIO && sr_is_xa(cd) == 1) cd->xa_flag = 1;
    if (cd->device->sector_size != 2048) ignore_result(sr_set_blocklength(cd, 2048));
    // Set last, so this call still does the XA check and restores the block length; later calls
    // return at the top.
    if (no_multi) cdi->disabled |= CDC_MULTI_SESSION;
    return rc;
}

// The CD-ROM layer reaches the functions above through this table, which sr_probe_awake stores in
// the drive's cdi. sr_open, sr_release, sr_check_events and sr_packet come from sr.cpp.
cdrom_drive_ops sr_dops = {
    .open = sr_open,
    .release = sr_release,
    .drive_status = sr_drive_status,
    .check_events = sr_check_events,
    .media_changed = nullptr,
    .tray_move = sr_tray_move,
    .lock_door = sr_lock_door,
    .select_speed = sr_select_speed,
    .select_disc = nullptr,
    .get_last_session = sr_get_last_session,
    .get_mcn = sr_get_mcn,
    .reset = sr_reset,
    .audio_ioctl = sr_audio_ioctl,
    .capability = 0x3bfbff,
    .generic_packet = sr_packet,
};
