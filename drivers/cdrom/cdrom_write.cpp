// Opening a disc for writing: whether the medium can be written in place
// (random-writable media, DVD-RAM, magneto-optical discs, DVD+RW), and
// Mount Rainier (MRW) media, which the drive formats in the background:
// their DMA address space is selected and a format left unfinished is
// restarted on open, and suspended when the drive goes.
#include <ulvek/cdrom.h>

#include <ulvek/errno.h>
#include <ulvek/kernel.h>
#include <ulvek/moduleparam.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "cdrom_priv.h"

namespace {

constinit bool mrw_format_restart = true;

constexpr u8 GET_CONFIGURATION = 0x46;
constexpr u8 FORMAT_UNIT = 0x04;
constexpr u8 CLOSE_TRACK_SESSION = 0x5b;
constexpr u8 SYNCHRONIZE_CACHE = 0x35;
constexpr u16 FEATURE_RANDOM_WRITABLE = 0x0020;
constexpr u16 FEATURE_DEFECT_MANAGEMENT = 0x0024;
constexpr u16 FEATURE_MRW = 0x0028;
constexpr int FORMAT_TIMEOUT = 300000;
constexpr u8 DISC_ERASABLE = 0x10;
constexpr u16 PROFILE_DVD_RAM = 0x12, PROFILE_DVD_PLUS_RW = 0x1a;

enum MrwStatus : u8 { MRW_NOT_MRW = 0, MRW_BGFORMAT_INACTIVE = 1, MRW_BGFORMAT_ACTIVE = 2, MRW_COMPLETE = 3 };
const char* const mrw_format_status[] = {"not mrw", "bgformat inactive", "bgformat active", "mrw complete"};

// A zeroed kernel buffer for one command's answer.
struct kbuf {
    u8* p;
    explicit kbuf(u32 n) : p(static_cast<u8*>(kzalloc(n, GFP_KERNEL))) {}
    ~kbuf() { kfree(p); }
    kbuf(const kbuf&) = delete;
    kbuf& operator=(const kbuf&) = delete;
};

// GET CONFIGURATION from `feature`: the command's result; the first
// feature's descriptor starts at byte 8.
int get_config(cdrom_drive* d, u16 feature, u8* buf, u8 len) {
    u8 c[12] = {GET_CONFIGURATION, 0, u8(feature >> 8), u8(feature)};
    c[8] = len;
    return packet_cmd(d, c, sizeof c, buf, len, CD_DATA_READ, true, 7000);
}
u16 feature_code(const u8* buf) { return u16(buf[8] << 8 | buf[9]); }
bool has_feature(cdrom_drive* d, u16 feature, u8* buf, u8 len) {
    return !get_config(d, feature, buf, len) && feature_code(buf) == feature;
}

int mode_sense(cdrom_drive* d, u8* buf, u32 len, int page, int timeout = 7000) {
    cdrom_packet p;
    init_cdrom_command(&p, buf, len, CD_DATA_READ);
    p.quiet = 1;
    p.timeout = timeout;
    return cdrom_mode_sense(d, &p, page, 0);
}

int no_data_cmd(cdrom_drive* d, u8 op, u8 b1, u8 b2, int timeout, bool quiet = false) {
    const u8 c[12] = {op, b1, b2};
    return packet_cmd(d, c, sizeof c, nullptr, 0, CD_DATA_NONE, quiet, timeout);
}

// The MRW mode page: 0x03, or 0x2c on drives of the standard's early
// drafts.
bool find_mrw_page(cdrom_drive* d) {
    kbuf b(16);
    if (!b.p) return false;
    static constexpr int pages[] = {0x03, 0x2c};
    for (int page : pages) {
        if (!mode_sense(d, b.p, 16, page, 1000)) {
            d->mrw_page = page;
            return true;
        }
    }
    return false;
}

// Whether the medium is MRW, and with `*writable` whether the drive writes it.
bool mrw_probe(cdrom_drive* d, bool* writable) {
    *writable = false;
    kbuf b(16);
    if (!b.p || !has_feature(d, FEATURE_MRW, b.p, 16) || !find_mrw_page(d)) return false;
    *writable = b.p[12] & 1;
    return true;
}

// Selects the DMA address space in the MRW page (byte 3 of the page, after
// the 8-byte header and the block descriptors the drive announces).
bool mrw_select_dma_space(cdrom_drive* d) {
    constexpr u32 CAP = 64;
    kbuf b(CAP);
    if (!b.p) return false;
    u32 len = 16;
    if (mode_sense(d, b.p, len, d->mrw_page)) return false;
    u32 page = 8 + u32(b.p[6] << 8 | b.p[7]);
    if (page + 8 > CAP) return false;  // block descriptors no drive has
    if (page + 4 > len) {
        len = page + 8;
        if (mode_sense(d, b.p, len, d->mrw_page)) return false;
        if (8 + u32(b.p[6] << 8 | b.p[7]) != page) return false;
    }
    u32 data_len = u32(b.p[0] << 8 | b.p[1]) + 2;
    if (data_len > len || data_len < page + 4) return false;
    b.p[page + 3] = 0;
    cdrom_packet p;
    init_cdrom_command(&p, nullptr, 0, CD_DATA_WRITE);
    p.buffer = b.p;
    p.buflen = data_len;
    return !cdrom_mode_select(d, &p);
}

int mrw_restart_format(cdrom_drive* d) {
    pr_info("cdrom: %sstarting format\n", "Re");
    // Immediate, one descriptor: all blocks, the MRW format type, restart.
    static constexpr u8 params[12] = {0x00, 0x02, 0x00, 0x08, 0xff, 0xff, 0xff, 0xff, 0x24 << 2, 0, 0, 1};
    kbuf b(sizeof params);
    if (!b.p) return -ENOMEM;
    memcpy(b.p, params, sizeof params);
    const u8 c[12] = {FORMAT_UNIT, 0x11};
    cdrom_packet p;
    init_cdrom_command(&p, nullptr, 0, CD_DATA_WRITE);
    memcpy(p.cmd, c, sizeof c);
    p.buffer = b.p;
    p.buflen = sizeof params;
    p.timeout = FORMAT_TIMEOUT;
    int ret = d->ops->generic_packet(d, &p);
    if (ret) pr_info("cdrom: bgformat failed\n");
    return ret;
}

bool mrw_write_open(cdrom_drive* d) {
    if (!mrw_select_dma_space(d)) {
        pr_err("cdrom: failed setting lba address space\n");
        return false;
    }
    pr_info("cdrom: %s: mrw address space %s selected\n", d->name, "DMA");
    kbuf di(DISC_INFO_SIZE);
    if (!di.p || cdrom_get_disc_info(d, di.p) < 8 || !(di.p[2] & DISC_ERASABLE)) return false;
    u8 status = di.p[7] & 3;
    pr_info("cdrom: open: mrw_status '%s'\n", mrw_format_status[status]);
    if (status == MRW_NOT_MRW) return false;
    if (status == MRW_BGFORMAT_INACTIVE && mrw_format_restart) return !mrw_restart_format(d);
    return true;
}

bool dvd_ram_erasable(cdrom_drive* d) {
    kbuf di(DISC_INFO_SIZE);
    if (!di.p || cdrom_get_disc_info(d, di.p) < 3) return true;
    return di.p[2] & DISC_ERASABLE;
}

// A drive that writes nothing but random-writable media.
bool ram_writable(cdrom_drive* d) {
    kbuf b(24);
    if (!b.p || !has_feature(d, FEATURE_DEFECT_MANAGEMENT, b.p, 16)) return false;
    if (get_config(d, FEATURE_RANDOM_WRITABLE, b.p, 24)) return false;
    return feature_code(b.p) != FEATURE_RANDOM_WRITABLE || b.p[10] & 1;  // current
}

// A magneto-optical disc: writable unless its write-protect bit is set.
bool mo_writable(cdrom_drive* d) {
    kbuf b(255);
    if (!b.p) return false;
    if (mode_sense(d, b.p, 4, 0x3f) && mode_sense(d, b.p, 4, 0x00) && mode_sense(d, b.p, 255, 0x3f)) return true;
    return !(b.p[3] & 0x80);
}

void set_can(cdrom_drive* d, u32 bit, bool can) {
    if (can) d->disabled &= ~bit;
    else d->disabled |= bit;
}

}  // namespace

bool cdrom_write_open_check(cdrom_drive* d) {
    bool mrw_w;
    bool mrw = mrw_probe(d, &mrw_w);
    bool random_writable = cdrom_can(d, CDC_MO_DRIVE);
    if (!random_writable) {
        kbuf b(24);
        random_writable = b.p && has_feature(d, FEATURE_RANDOM_WRITABLE, b.p, 24);
    }
    set_can(d, CDC_MRW, mrw);
    set_can(d, CDC_MRW_W, mrw_w);
    set_can(d, CDC_RAM, random_writable);
    if (cdrom_can(d, CDC_MRW_W)) return mrw_write_open(d);
    if (cdrom_can(d, CDC_DVD_RAM)) return dvd_ram_erasable(d);
    if (cdrom_can(d, CDC_RAM) && !cdrom_can(d, CDC_CD_R | CDC_CD_RW | CDC_DVD | CDC_DVD_R | CDC_MRW | CDC_MO_DRIVE))
        return ram_writable(d);
    if (cdrom_can(d, CDC_MO_DRIVE)) return mo_writable(d);
    return d->profile == PROFILE_DVD_RAM || d->profile == PROFILE_DVD_PLUS_RW;
}

int cdrom_mrw_exit(cdrom_drive* d) {
    kbuf di(DISC_INFO_SIZE);
    if (!di.p || cdrom_get_disc_info(d, di.p) < 8) return 1;
    if ((di.p[7] & 3) != MRW_BGFORMAT_ACTIVE) return 0;
    pr_info("cdrom: issuing MRW background format suspend\n");
    int ret = no_data_cmd(d, CLOSE_TRACK_SESSION, 0, 0x02, FORMAT_TIMEOUT);
    if (!ret && d->media_dirty) ret = no_data_cmd(d, SYNCHRONIZE_CACHE, 0, 0, FORMAT_TIMEOUT);
    return ret;
}

module_param_prefixed(cdrom, mrw_format_restart, mrw_format_restart, bool, 0);
