// The CD-ROM layer's data requests, all built as MMC commands: single
// frames (mode 1, mode 2, raw), audio frames, the audio volume through the
// CD audio control page, and DVD structures.
#include <ulvek/blkqueue.h>
#include <ulvek/err.h>
#include <ulvek/genhd.h>
#include <ulvek/jiffies.h>
#include <ulvek/kernel.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>

#include "cdrom_priv.h"

namespace {

constexpr u8 READ_CD = 0xbe;
constexpr u8 READ_10 = 0x28;
constexpr u8 MODE_SELECT_6 = 0x15;
constexpr u8 READ_DVD_STRUCTURE = 0xad;
constexpr u8 SENSE_HARDWARE_ERROR = 0x04;
constexpr u8 SENSE_ABORTED_COMMAND = 0x0b;

// read_audio steps down through these methods and stores the lower one in audio_read_method, so
// later requests start there. A drive at AUDIO_BY_PACKET is not moved back up by the code here.
enum AudioMethod : int { AUDIO_BY_PACKET = 0, AUDIO_BY_FRAME = 1, AUDIO_BY_QUEUE = 2 };

// Stores v most significant byte first, the order of CDB address fields: 0x00012345 becomes 00 01
// 23 45.
void put_be32(u8* p, u32 v) {
    p[0] = u8(v >> 24);
    p[1] = u8(v >> 16);
    p[2] = u8(v >> 8);
    p[3] = u8(v);
}
u32 get_be24(const u8* p) { return u32(p[0]) << 16 | u32(p[1]) << 8 | p[2]; }

// READ CD of `n` frames at `lba`: byte 1 the expected sector type << 2,
// byte 9 the fields of each frame.
void read_cd_cdb(u8* c, u8 type, int lba, int n, u8 fields) {
    memset(c, 0, 12);
    c[0] = READ_CD;
    c[1] = u8(type << 2);
    put_be32(c + 2, u32(lba));
    // The frame count takes three bytes, so n = 75 is stored as 00 00 4b. The buffer behind c must
    // hold 12 bytes, as the memset above clears that many.
    c[6] = u8(n >> 16);
    c[7] = u8(n >> 8);
    c[8] = u8(n);
    c[9] = fields;
}

// MODE SELECT(6) of one block descriptor with the given block length.
int switch_blocksize(cdrom_drive* d, int size) {
    u8* list = static_cast<u8*>(kzalloc(12, GFP_KERNEL));
    if (!list) return -ENOMEM;
    // The list is a 4-byte header, whose last byte gives the descriptor length of 8, followed by
    // the descriptor. The block length ends at byte 11, so 2352 goes in as 09 30. Just two of its
    // bytes are filled, which limits size to 65535.
    list[3] = 8;
    list[10] = u8(size >> 8);
    list[11] = u8(size);
    const u8 c[6] = {MODE_SELECT_6, 0x10, 0, 0, 12, 0};
    int ret = packet_cmd(d, c, sizeof c, list, 12, CD_DATA_WRITE);
    kfree(list);
    return ret;
}

// One frame of CDROMREADMODE1/MODE2/RAW, with READ(10) at the frame's
// block length for drives that do not know READ CD.
int read_one_frame(cdrom_drive* d, unsigned cmd, unsigned long arg) {
    cdrom_msf m;
    if (get_arg(&m, arg)) return -EFAULT;
    int lba = msf_to_lba(m.cdmsf_min0, m.cdmsf_sec0, m.cdmsf_frame0);
    // A negative block number would enter the CDB as a huge unsigned one, -1 as ff ff ff ff, so it
    // is refused before any buffer is allocated.
    if (lba < 0) return -EINVAL;
    int size = cmd == CDROMREADMODE1 ? CD_FRAMESIZE : cmd == CDROMREADMODE2 ? CD_FRAMESIZE_RAW0 : CD_FRAMESIZE_RAW;
    // Sector type 2 demands mode 1 and type 0 accepts any. The field byte below must agree with
    // size: 0x10 returns the user data alone, 0x58 adds the subheader and EDC/ECC, and 0xf8
    // returns the whole frame with sync. If they disagreed, the drive would send a different
    // number of bytes than the buffer is set up for.
    u8 format = cmd == CDROMREADMODE1 ? 2 : 0;
    u8 fields = size == CD_FRAMESIZE_RAW ? 0xf8 : size == CD_FRAMESIZE_RAW0 ? 0x58 : 0x10;
    u8* buf = static_cast<u8*>(kzalloc(u32(size), GFP_KERNEL));
    u8* sense = static_cast<u8*>(kzalloc(64, GFP_KERNEL));
    int ret = -ENOMEM;
    if (buf && sense) {
        u8 c[12];
        read_cd_cdb(c, format, lba, 1, fields);
        ret = packet_cmd(d, c, sizeof c, buf, u32(size), CD_DATA_READ, false, 0, sense);
        // Sense key 5 with code 0x20/00 means the drive does not know the command code. Other
        // failures, such as a bad sector, keep their first error and skip the fallback. The sense
        // buffer starts zeroed, so a failure that brings no sense data cannot match. READ(10) has
        // no field selection, hence the block length is set before it.
        if (ret && (sense[2] & 0xf) == 5 && sense[12] == 0x20 && sense[13] == 0) {
            ret = switch_blocksize(d, size);
            if (!ret) {
                memset(c, 0, sizeof c);
                c[0] = READ_10;
                put_be32(c + 2, u32(lba));
                c[8] = 1;
                ret = packet_cmd(d, c, 10, buf, u32(size), CD_DATA_READ);
                ret |= switch_blocksize(d, size);
            }
        }
        if (!ret && copy_to_user(reinterpret_cast<void*>(arg), buf, u32(size))) ret = -EFAULT;
    }
    // Both buffers are released here on success and failure alike; kfree accepts null, which
    // covers the case where one of the two allocations failed.
    kfree(sense);
    kfree(buf);
    return ret;
}

// Audio frames through packets and a kernel buffer, as large as memory
// allows.
int read_cdda_old(cdrom_drive* d, u8* ubuf, int lba, int nframes) {
    d->last_sense_key = 0;
    int nr = nframes;
    u8* buf = nullptr;
    // Halves the buffer until an allocation succeeds: 75 frames are tried as 75, 37, 18, 9, 4, 2
    // and 1. Only when a single frame does not fit either does the request fail with -ENOMEM.
    for (; nr > 0; nr /= 2) {
        buf = static_cast<u8*>(kmalloc(u32(nr) * CD_FRAMESIZE_RAW, GFP_KERNEL));
        if (buf) break;
    }
    if (!buf) return -ENOMEM;
    int ret = 0;
    while (nframes > 0) {
        // With room for 37 frames and 75 wanted, the chunks are 37, 37 and 1. An error in a later
        // chunk fails the whole request, although earlier chunks are already in the user's buffer.
        int n = min(nr, nframes);
        u8 c[12];
        read_cd_cdb(c, 1, lba, n, 0xf8);
        ret = packet_cmd(d, c, sizeof c, buf, u32(n) * CD_FRAMESIZE_RAW, CD_DATA_READ);
        if (ret) break;
        if (copy_to_user(ubuf, buf, u32(n) * CD_FRAMESIZE_RAW)) {
            ret = -EFAULT;
            break;
        }
        ubuf += n * CD_FRAMESIZE_RAW;
        lba += n;
        nframes -= n;
    }
    kfree(buf);
    return ret;
}

// Audio frames straight into the user's buffer through block requests.
int read_cdda_bpc(cdrom_drive* d, u8* ubuf, int lba, int nframes) {
    blkdev_queue* q = d->disk->io_queue;
    d->last_sense_key = 0;
    u8 sense[96];
    while (nframes > 0) {
        int n = d->audio_read_method == AUDIO_BY_FRAME ? 1 : nframes;
        u32 max_bytes = queue_max_sectors(q) * 512;
        // Caps the request at what the queue takes in one go. A limit of 255 sectors is 130560
        // bytes, which holds 55 whole frames of 2352 bytes. A limit below one frame gives n = 0,
        // and the check below ends the loop that could otherwise make no progress.
        if (u32(n) * CD_FRAMESIZE_RAW > max_bytes) n = int(max_bytes / CD_FRAMESIZE_RAW);
        if (n < 1) return -EIO;
        request* rq = blk_get_request(q, 0, GFP_KERNEL);
        if (IS_ERR(rq)) return int(PTR_ERR(rq));
        blk_rq_set_block_pc(rq);
        int ret = blk_rq_map_user(q, rq, ubuf, u32(n) * CD_FRAMESIZE_RAW, GFP_KERNEL);
        if (ret) {
            blk_put_request(rq);
            return ret;
        }
        read_cd_cdb(rq->cdb, 1, lba, n, 0xf8);
        rq->cdb_len = 12;
        rq->time_limit = 60 * HZ;
        // Cleared for each request so that a failure without sense data yields key 0 and not the
        // key of an earlier request.
        memset(sense, 0, sizeof sense);
        rq->sense_buf = sense;
        rq->sense_valid = 0;
        // The bio is remembered before execution because rq->bio may have moved on by completion,
        // while blk_rq_unmap_user needs the mapping as it was made.
        bio* mapped = rq->bio;
        if (blk_execute_rq(q, d->disk, rq, 0)) {
            ret = -EIO;
            d->last_sense_key = sense[2] & 0xf;
        }
        // The sense buffer lives on this stack frame, so the request lets go of it before being
        // released. Unmapping happens after failed commands too, and its own error is reported
        // just when the command succeeded.
        rq->sense_buf = nullptr;
        if (blk_rq_unmap_user(mapped) && !ret) ret = -EFAULT;
        blk_put_request(rq);
        if (ret) return ret;
        ubuf += n * CD_FRAMESIZE_RAW;
        lba += n;
        nframes -= n;
    }
    return 0;
}

int read_audio(cdrom_drive* d, unsigned long arg) {
    cdrom_read_audio ra;
    if (get_arg(&ra, arg)) return -EFAULT;
    int lba;
    if (ra.addr_format == CDROM_MSF)
        lba = msf_to_lba(ra.addr.msf.minute, ra.addr.msf.second, ra.addr.msf.frame);
    else if (ra.addr_format == CDROM_LBA)
        lba = ra.addr.lba;
    else
        return -EINVAL;
    // The limit of CD_FRAMES also bounds the byte counts computed from nframes: 75 frames of 2352
    // bytes are 176400, far from overflowing a u32.
    if (lba < 0 || ra.nframes <= 0 || ra.nframes > CD_FRAMES) return -EINVAL;
    u8* ubuf = reinterpret_cast<u8*>(uintptr_t(ra.buf));
    if (!access_ok(ubuf, u32(ra.nframes) * CD_FRAMESIZE_RAW)) return -EFAULT;
    if (d->audio_read_method == AUDIO_BY_PACKET) return read_cdda_old(d, ubuf, lba, ra.nframes);
    if (!d->disk || !d->disk->io_queue) return -ENXIO;
    // Each retry starts again at the first frame and overwrites what the failed pass delivered.
    // Errors other than -EIO, such as a failed mapping, return at once and leave the read method
    // alone.
    for (;;) {
        int ret = read_cdda_bpc(d, ubuf, lba, ra.nframes);
        if (ret != -EIO) return ret;
        if (d->audio_read_method == AUDIO_BY_QUEUE && ra.nframes > 1) {
            pr_info("cdrom: dropping to single frame dma\n");
            d->audio_read_method = AUDIO_BY_FRAME;
            continue;
        }
        // Dropping to packets takes a hardware error or an aborted command as the last sense key.
        // With other keys, for example that of an unreadable sector, the error goes to the caller
        // and the method stays.
        if (d->last_sense_key != SENSE_HARDWARE_ERROR && d->last_sense_key != SENSE_ABORTED_COMMAND) return ret;
        pr_info("cdrom: dropping to old style cdda (sense=%x)\n", d->last_sense_key);
        d->audio_read_method = AUDIO_BY_PACKET;
        return read_cdda_old(d, ubuf, lba, ra.nframes);
    }
}

// The CD audio control page: four channel volumes at page bytes 9, 11, 13
// and 15.
int audio_volume(cdrom_drive* d, unsigned cmd, unsigned long arg) {
    cdrom_volctrl v;
    if (get_arg(&v, arg)) return -EFAULT;
    constexpr u32 kBuf = 32;
    u8* buf = static_cast<u8*>(kzalloc(2 * kBuf, GFP_KERNEL));
    if (!buf) return -ENOMEM;
    u8* mask = buf + kBuf;
    cdrom_packet p;
    init_cdrom_command(&p, buf, 24, CD_DATA_READ);
    int ret = cdrom_mode_sense(d, &p, 0x0e, 0);
    // The page follows an 8-byte header and the block descriptors, whose length is in header bytes
    // 6 and 7. Without descriptors off is 8 and the page ends at 24, inside the first read. One
    // 8-byte descriptor makes off 16 and the end 32, which needs the second, longer read and just
    // fits kBuf.
    u32 off = 8 + (u32(buf[6]) << 8 | buf[7]);
    if (!ret && off + 16 > kBuf) ret = -E2BIG;
    if (!ret && off + 16 > 24) {
        init_cdrom_command(&p, buf, off + 16, CD_DATA_READ);
        ret = cdrom_mode_sense(d, &p, 0x0e, 0);
    }
    // Later code indexes up to page byte 15, so the page must carry the right code and announce at
    // least 14 bytes after its 2-byte head.
    if (!ret && ((buf[off] & 0x3f) != 0x0e || buf[off + 1] < 14)) ret = -EINVAL;
    if (!ret && cmd == CDROMVOLREAD) {
        v = {buf[off + 9], buf[off + 11], buf[off + 13], buf[off + 15]};
        ret = put_arg(arg, &v);
    } else if (!ret) {
        // Page control 1 returns a mask of the bits the drive lets a host change, laid out like
        // the page itself. ANDing with it drops unsupported bits: a volume of 200 stays 200 under
        // mask ff and becomes 0 under mask 00.
        init_cdrom_command(&p, mask, off + 16, CD_DATA_READ);
        ret = cdrom_mode_sense(d, &p, 0x0e, 1);
        if (!ret) {
            const u8 want[4] = {v.channel0, v.channel1, v.channel2, v.channel3};
            for (int i = 0; i < 4; ++i) buf[off + 9 + 2 * i] = want[i] & mask[off + 9 + 2 * i];
            // MODE SELECT gets a fresh zeroed 8-byte header directly before the page, 24 bytes in
            // all. It overwrites the end of whatever preceded the page, so block descriptors are
            // not sent back.
            u8* page = buf + off - 8;
            memset(page, 0, 8);
            init_cdrom_command(&p, nullptr, 0, CD_DATA_WRITE);
            p.buffer = page;
            p.buflen = 24;
            ret = cdrom_mode_select(d, &p);
        }
    }
    kfree(buf);
    return ret;
}

// READ DVD STRUCTURE of `format` for `layer` into a buffer of `len` bytes.
int read_dvd_structure(cdrom_drive* d, u8 format, u8 layer, u8* buf, u32 len) {
    u8 c[12] = {READ_DVD_STRUCTURE};
    c[6] = layer;
    c[7] = format;
    c[8] = u8(len >> 8);
    c[9] = u8(len);
    return packet_cmd(d, c, sizeof c, buf, len, CD_DATA_READ, format == DVD_STRUCT_PHYSICAL, 7000);
}

int dvd_physical(cdrom_drive* d, dvd_struct* s) {
    u8 layer = s->physical.layer_num;
    // layer_num comes from the user and indexes the layer array below, so it is checked before
    // use.
    if (layer >= 4) return -EINVAL;
    u8* buf = static_cast<u8*>(kmalloc(21, GFP_KERNEL));
    if (!buf) return -ENOMEM;
    int ret = read_dvd_structure(d, DVD_STRUCT_PHYSICAL, layer, buf, 21);
    if (ret) {
        kfree(buf);
        return ret;
    }
    // The 21 bytes are a 4-byte header and 17 bytes of layer description, a[16] being the last.
    // Bytes pack several fields: a[2] = 0x31 gives layer_type 1, track_path 1 and nlayers 1.
    const u8* a = buf + 4;
    dvd_layer* l = &s->physical.layer[layer];
    memset(l, 0, sizeof *l);
    l->book_version = a[0] & 0xf;
    l->book_type = a[0] >> 4;
    l->min_rate = a[1] & 0xf;
    l->disc_size = a[1] >> 4;
    l->layer_type = a[2] & 0xf;
    l->track_path = (a[2] >> 4) & 1;
    l->nlayers = (a[2] >> 5) & 3;
    l->track_density = a[3] & 0xf;
    l->linear_density = a[3] >> 4;
    l->start_sector = get_be24(a + 5);
    l->end_sector = get_be24(a + 9);
    l->end_sector_l0 = get_be24(a + 13);
    l->bca = a[16] >> 7;
    kfree(buf);
    return 0;
}

int dvd_bca(cdrom_drive* d, dvd_struct* s) {
    u8* buf = static_cast<u8*>(kmalloc(192, GFP_KERNEL));
    if (!buf) return -ENOMEM;
    int ret = read_dvd_structure(d, DVD_STRUCT_BCA, 0, buf, 192);
    if (!ret) {
        int len = buf[0] << 8 | buf[1];
        // The buffer holds 188 bytes after its 4-byte header, so a larger announced length would
        // read past it. Here a length out of range is an error, whereas dvd_manufact shortens it.
        if (len < 12 || len > 188) {
            ret = -EIO;
        } else {
            s->bca.len = len;
            memcpy(s->bca.value, buf + 4, u32(len));
        }
    }
    kfree(buf);
    return ret;
}

int dvd_manufact(cdrom_drive* d, dvd_struct* s) {
    constexpr u32 kLen = 2052;
    u8* buf = static_cast<u8*>(kmalloc(kLen, GFP_KERNEL));
    if (!buf) return -ENOMEM;
    int ret = read_dvd_structure(d, DVD_STRUCT_MANUFACT, 0, buf, kLen);
    if (!ret) {
        // An announced length above 2048 is cut to the 2048 bytes that follow the 4-byte header in
        // the buffer.
        int len = min(buf[0] << 8 | buf[1], 2048);
        s->manufact.len = len;
        memcpy(s->manufact.value, buf + 4, u32(len));
    }
    kfree(buf);
    return ret;
}

int dvd_read_struct(cdrom_drive* d, unsigned long arg) {
    if (!cdrom_can(d, CDC_DVD)) return -ENOSYS;
    dvd_struct* s = static_cast<dvd_struct*>(kmalloc(sizeof(dvd_struct), GFP_KERNEL));
    if (!s) return -ENOMEM;
    int ret = get_arg(s, arg);
    if (!ret) {
        switch (s->type) {
        case DVD_STRUCT_PHYSICAL:
            ret = dvd_physical(d, s);
            break;
        case DVD_STRUCT_BCA:
            ret = dvd_bca(d, s);
            break;
        case DVD_STRUCT_MANUFACT:
            ret = dvd_manufact(d, s);
            break;
        default:
            ret = -EINVAL;
        }
        // The whole structure goes back, so fields the handler did not touch, such as the entries
        // of other layers, return as the user passed them in.
        if (!ret) ret = put_arg(arg, s);
    }
    kfree(s);
    return ret;
}

}  // namespace

// An unknown command must yield -ENOTTY: mmc_ioctl passes it up, and cdrom_ioctl takes it as leave
// to try the driver's audio requests.
int cdrom_data_ioctl(cdrom_drive* d, unsigned cmd, unsigned long arg) {
    switch (cmd) {
    case CDROMREADMODE1:
    case CDROMREADMODE2:
    case CDROMREADRAW:
        return read_one_frame(d, cmd, arg);
    case CDROMREADAUDIO:
        return read_audio(d, arg);
    case CDROMVOLCTRL:
    case CDROMVOLREAD:
        return audio_volume(d, cmd, arg);
    case DVD_READ_STRUCT:
        return dvd_read_struct(d, arg);
    default:
        return -ENOTTY;
    }
}
