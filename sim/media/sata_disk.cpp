/*
 * Answers ATA commands for a hard disk whose sectors live in image_. A command passes through
 * twice: plan sizes its data and prices its time without changing any state, then execute takes
 * that plan, sizes the buffer to match and dispatches to a handler, which leaves status, error and
 * address in out. Both steps decode sector ranges with range_of, so length and access agree.
 * Failures go through fail; a failed queued command is also kept in ncq_error_, which blocks
 * further queued ones until read_log or reset clears it. Settings changed by set_features and
 * smart show up in the next identify.
 */
#include "media/sata_disk.h"

#include <algorithm>
#include <cstring>

namespace sim {

namespace {

constexpr uint32_t kSector = DiskImage::kSector;
constexpr uint8_t kOk = kAtaDrdy | 0x10;  // DRDY and seek complete
// Highest sector address 28 bits can hold; the matching sector limit is therefore kLba28Max + 1.
constexpr uint64_t kLba28Max = 0x0fffffff;
// DATA SET MANAGEMENT: its feature bit for TRIM, and how many 512-byte
// blocks of range entries one command may carry (IDENTIFY word 105).
constexpr uint8_t kCmdDsm = 0x06, kDsmTrim = 0x01;
constexpr uint16_t kDsmMaxBlocks = 8;

// SMART's command key in LBA mid/high, and what RETURN STATUS puts there
// for a drive within its thresholds.
constexpr uint8_t kSmartKeyMid = 0x4f, kSmartKeyHigh = 0xc2;
enum SmartSub : uint8_t {
    kSmartReadData = 0xd0, kSmartReadThresholds = 0xd1, kSmartAutosave = 0xd2, kSmartOffline = 0xd4,
    kSmartReadLog = 0xd5, kSmartEnable = 0xd8, kSmartDisable = 0xd9, kSmartStatus = 0xda,
};
enum SetFeature : uint8_t {
    kSfWriteCacheOn = 0x02, kSfXferMode = 0x03, kSfSataOn = 0x10, kSfReadAheadOff = 0x55,
    kSfRevertOff = 0x66, kSfWriteCacheOff = 0x82, kSfSataOff = 0x90, kSfReadAheadOn = 0xaa, kSfRevertOn = 0xcc,
};
enum LogPage : uint8_t {
    kLogDirectory = 0x00, kLogSmartErrors = 0x01, kLogSelfTest = 0x06, kLogNcqError = 0x10, kLogIdentify = 0x30,
};
// Pages of the identify-device-data log: the page list and SATA settings.
enum : uint32_t { kIdPageList = 0, kIdPageSata = 8 };
// DevSleep timing in the SATA settings page (bytes 48-55): minimum
// assertion 15 ms, exit time-out 30 ms, valid.
constexpr uint8_t kDevSleepMdat = 15, kDevSleepDeto = 30;

// The integrity word and SMART's data checksum: the bytes sum to 0.
void seal(uint8_t* page) {
    // Byte 511 is overwritten, so the page must be final before sealing. If the first 511 bytes
    // sum to 0x1a5, sum wraps to 0xa5 and byte 511 becomes 0x5b.
    uint8_t sum = 0;
    for (int i = 0; i < 511; ++i) sum = uint8_t(sum + page[i]);
    page[511] = uint8_t(-sum);
}

}  // namespace

AtaRegs SataDisk::signature() const {
    AtaRegs r;
    r.command = kOk;
    r.count = 1;
    r.lba = 1;
    return r;
}

// Ends the power-down state and the queued-error state. Transfer mode, SMART, look-ahead and the
// write cache setting are left as the host set them.
void SataDisk::reset() {
    standby_ = asleep_ = false;
    ncq_error_ = {};
}

// Fills exactly 512 bytes. Most words are constant; capacity, words 79, 85 and 88 are worked out
// from current state, so a host sees its own SET FEATURES changes here.
void SataDisk::identify(uint8_t* page) const {
    std::memset(page, 0, 512);
    uint64_t n = image_.sectors();
    ata_put_word(page, 0, 0x0040);               // fixed ATA device
    ata_put_word(page, 1, 16383);
    ata_put_word(page, 3, 16);
    ata_put_word(page, 6, 63);
    ata_put_string(page, 10, 10, "ULVEKD0000000001");
    ata_put_string(page, 23, 4, "1.00");
    ata_put_string(page, 27, 20, "Ulvek SATA Disk");
    ata_put_word(page, 47, 0x8010);              // READ/WRITE MULTIPLE: 16 sectors
    ata_put_word(page, 49, 0x0300);              // LBA, DMA
    ata_put_word(page, 50, 0x4000);
    ata_put_word(page, 53, 0x0006);              // words 64-70 and 88 valid
    ata_put_word(page, 54, 16383);
    ata_put_word(page, 55, 16);
    ata_put_word(page, 56, 63);
    ata_put_word(page, 59, 0x0110);
    // Words 60-61 can describe no more than the 28-bit range, so a larger disk is clamped here and
    // gives its true size in words 100-103.
    uint64_t n28 = std::min(n, kLba28Max);
    ata_put_word(page, 60, uint16_t(n28));
    ata_put_word(page, 61, uint16_t(n28 >> 16));
    ata_put_word(page, 63, 0x0007);              // multiword DMA 0-2
    ata_put_word(page, 64, 0x0003);              // PIO 3 and 4
    ata_put_word(page, 69, 0x4020);              // trimmed sectors read back as zeros, always
    for (int w = 65; w <= 68; ++w) ata_put_word(page, w, 120);
    ata_put_word(page, 75, 31);                  // queue depth 32
    ata_put_word(page, 76, 0x0306);              // 1.5 and 3.0 Gbps, NCQ, host-initiated PM
    ata_put_word(page, 78, 0x0108);              // device-initiated PM, DevSleep
    ata_put_word(page, 79, dipm_ ? 0x0008 : 0);  // ...and whether it is on
    ata_put_word(page, 80, 0x01f0);              // ATA/ATAPI-4 to ATA8-ACS
    ata_put_word(page, 81, 0x0029);
    ata_put_word(page, 82, 0x4061);              // SMART, write cache, look-ahead, NOP
    ata_put_word(page, 83, 0x7400);              // LBA48, FLUSH CACHE (EXT)
    ata_put_word(page, 84, 0x6023);              // SMART logging and self-test, GPL, head unload
    // Word 85 tells what is switched on now: bit 0 SMART, bit 5 write cache, bit 6 look-ahead.
    ata_put_word(page, 85, uint16_t(0x4000 | (smart_on_ ? 1 : 0) | (image_.write_cache() ? 0x20 : 0) |
                                (look_ahead_ ? 0x40 : 0)));
    ata_put_word(page, 86, 0x3400);
    ata_put_word(page, 87, 0x4023);
    // The low byte lists modes 0-6 as supported and the high byte marks the selected one: mode 6
    // gives 0x407f, and -1 (no UDMA mode) gives 0x007f.
    ata_put_word(page, 88, uint16_t(0x007f | (udma_mode_ >= 0 ? 0x100 << udma_mode_ : 0)));
    ata_put_word(page, 93, 0);
    for (int i = 0; i < 4; ++i) ata_put_word(page, 100 + i, uint16_t(n >> (16 * i)));
    ata_put_word(page, 105, kDsmMaxBlocks);
    ata_put_word(page, 106, 0x4000);             // 512-byte sectors
    ata_put_word(page, 169, 0x0001);             // TRIM
    ata_put_word(page, 217, 7200);               // rotation rate
    ata_put_word(page, 255, 0x00a5);
    // Must come last: it replaces the high byte of word 255 with the checksum over everything
    // above.
    seal(page);
}

// Normalizes the three register layouts to one range. A count of zero stands for the layout's
// maximum, so the result is never empty; whether it fits the disk is left to the callers.
SataDisk::Range SataDisk::range_of(const AtaRegs& cmd) {
    Range r;
    switch (cmd.command) {
    case kCmdReadFpdma:
    case kCmdWriteFpdma:
        r.ext = true;
        // Queued commands carry their sector count in the feature registers, because the count
        // register holds the tag.
        r.count = cmd.feature16 ? cmd.feature16 : 65536;
        r.fua = cmd.device & 0x80;
        r.lba = cmd.lba;
        return r;
    case kCmdReadSectorsExt: case kCmdReadDmaExt: case kCmdReadMultipleExt: case kCmdWriteSectorsExt:
    case kCmdWriteDmaExt: case kCmdWriteMultipleExt: case kCmdWriteDmaFuaExt: case kCmdVerifyExt:
        r.ext = true;
        r.count = cmd.count ? cmd.count : 65536;
        r.fua = cmd.command == kCmdWriteDmaFuaExt;
        r.lba = cmd.lba;
        return r;
    default:
        r.count = (cmd.count & 0xff) ? (cmd.count & 0xff) : 256;
        // The top four address bits sit in the low nibble of the device register: LBA 0x123456
        // with device 0x4a is sector 0x0a123456.
        r.lba = (cmd.lba & 0xffffff) | uint64_t(cmd.device & 0x0f) << 24;
        return r;
    }
}

// Does not validate the command: a bad range or unknown opcode still gets a plan, and execute
// reports the error.
AtaPlan SataDisk::plan(const AtaRegs& cmd, const uint8_t*) {
    AtaPlan p;
    p.busy_us = kCommandUs;
    auto data = [&](AtaProto proto, uint32_t bytes) {
        p.proto = proto;
        p.bytes = bytes;
    };
    auto media = [&](AtaProto proto) {
        Range r = range_of(cmd);
        data(proto, r.count * kSector);
        // Widened to 64 bits before the multiplication by a million, which would overflow 32. A
        // 256-sector transfer is 131072 bytes and adds 873 us.
        p.busy_us += uint64_t(r.count) * kSector * 1'000'000 / kMediaBytesPerSecond;
        // next_lba_ is where the last accepted transfer ended, so a sequential stream pays no
        // seek.
        if (r.lba != next_lba_) p.busy_us += kSeekUs;
    };
    switch (cmd.command) {
    case kCmdIdentify: data(AtaProto::PioIn, 512); break;
    case kCmdReadSectors: case kCmdReadSectors + 1: case kCmdReadSectorsExt: case kCmdReadMultiple:
    case kCmdReadMultipleExt:
        media(AtaProto::PioIn);
        break;
    case kCmdWriteSectors: case kCmdWriteSectors + 1: case kCmdWriteSectorsExt: case kCmdWriteMultiple:
    case kCmdWriteMultipleExt:
        media(AtaProto::PioOut);
        break;
    case kCmdReadDma: case kCmdReadDma + 1: case kCmdReadDmaExt: media(AtaProto::DmaIn); break;
    case kCmdWriteDma: case kCmdWriteDma + 1: case kCmdWriteDmaExt: case kCmdWriteDmaFuaExt:
        media(AtaProto::DmaOut);
        break;
    case kCmdDsm: data(AtaProto::DmaOut, uint32_t(cmd.count) * kSector); break;
    case kCmdReadFpdma: media(AtaProto::NcqIn); break;
    case kCmdWriteFpdma: media(AtaProto::NcqOut); break;
    case kCmdReadLogExt:
    case kCmdReadLogDmaExt: {
        uint32_t pages = cmd.count ? cmd.count : 65536;
        data(cmd.command == kCmdReadLogExt ? AtaProto::PioIn : AtaProto::DmaIn, pages * kSector);
        break;
    }
    // Subcommands not matched here move no data and keep the plan's defaults; smart relies on the
    // 512 bytes or more reserved for those that do.
    case kCmdSmart:
        if (cmd.feature == kSmartReadData || cmd.feature == kSmartReadThresholds)
            data(AtaProto::PioIn, 512);
        else if (cmd.feature == kSmartReadLog)
            data(AtaProto::PioIn, ((cmd.count & 0xff) ? (cmd.count & 0xff) : 256) * kSector);
        break;
    case kCmdFlush:
    case kCmdFlushExt:
        // Flushing costs what writing the cached sectors would: 300000 of them are 153.6 MB, or
        // 1.024 s.
        p.busy_us += image_.cached() * kSector * 1'000'000 / kMediaBytesPerSecond;
        break;
    default: break;
    }
    return p;
}

// Clears out first, so nothing a handler set before the failure survives. Callers return its void
// result to leave in one statement.
void SataDisk::fail(AtaRegs& out, uint8_t error, uint64_t lba) {
    out = {};
    out.command = kOk | kAtaErr;
    out.feature = error;
    out.lba = lba;
}

void SataDisk::transfer(const AtaRegs& cmd, bool write, std::vector<uint8_t>& data, AtaRegs& out) {
    Range r = range_of(cmd);
    bool ncq = cmd.command == kCmdReadFpdma || cmd.command == kCmdWriteFpdma;
    // Uses fail and not the lambda below, so that the refusal does not overwrite the recorded
    // error the host has yet to read.
    if (ncq && ncq_error_.pending) return fail(out, kAtaAbrt);
    uint64_t limit = r.ext ? image_.sectors() : std::min(image_.sectors(), kLba28Max + 1);
    auto failed = [&](uint8_t error, uint64_t lba) {
        fail(out, error, lba);
        // The tag is in the count register from bit 3 up: a count of 0x28 is tag 5.
        if (ncq) ncq_error_ = {true, uint8_t(cmd.count >> 3), out.command, error, lba};
    };
    // The first test keeps limit - r.lba from wrapping, and the subtraction avoids an overflowing
    // sum. With a limit of 1000, LBA 990 and 20 sectors fail because 20 > 10.
    if (r.lba >= limit || r.count > limit - r.lba) return failed(kAtaIdnf, r.lba);
    standby_ = false;
    // Set before the access, so a transfer that then fails on the medium still moves the heads for
    // plan's seek cost.
    next_lba_ = r.lba + r.count;
    bool ok;
    uint64_t bad = r.lba;
    if (write) {
        ok = image_.write(r.lba, r.count, data.data(), r.fua);
        if (!ok) return failed(image_.read_only() ? kAtaAbrt : kAtaIdnf, r.lba);
    } else {
        ok = image_.read(r.lba, r.count, data.data(), &bad);
        if (!ok) return failed(kAtaUnc, bad);
    }
    out.command = kOk;
}

// The data is a list of 8-byte little-endian entries, the sector address in the low 48 bits and
// the count in the upper 16. Pass 0 checks them, pass 1 trims.
void SataDisk::data_set_management(const AtaRegs& cmd, const std::vector<uint8_t>& data, AtaRegs& out) {
    if (!(cmd.feature & kDsmTrim) || !cmd.count || cmd.count > kDsmMaxBlocks) return fail(out, kAtaAbrt);
    // Every range is checked before any is trimmed: a bad list changes
    // nothing. Ranges that continue one another are trimmed as one, so that
    // a long range split into entries leaves no partial host block behind
    // at the seams.
    for (int pass = 0; pass < 2; ++pass) {
        uint64_t run = 0, run_n = 0;
        for (size_t off = 0; off + 8 <= data.size(); off += 8) {
            uint64_t e = 0;
            for (int b = 7; b >= 0; --b) e = e << 8 | data[off + size_t(b)];
            uint64_t lba = e & 0xffffffffffffull, n = e >> 48;
            // Zero-length entries are padding, and are skipped before the range check so that
            // their address does not matter.
            if (!n) continue;
            if (lba >= image_.sectors() || n > image_.sectors() - lba) return fail(out, kAtaIdnf, lba);
            if (!pass) continue;
            // An entry that starts where the run ends extends it: 1000 for 65535 sectors followed
            // by 66535 for 10 becomes one trim of 65545 sectors at 1000.
            if (run_n && lba == run + run_n) {
                run_n += n;
                continue;
            }
            if (run_n && !image_.trim(run, run_n)) return fail(out, kAtaAbrt, run);
            run = lba, run_n = n;
        }
        // The last run has no following entry to push it out. In pass 0 run_n is still 0, so
        // nothing is trimmed.
        if (run_n && !image_.trim(run, run_n)) return fail(out, kAtaAbrt, run);
    }
    standby_ = false;
    out.command = kOk;
}

void SataDisk::set_features(const AtaRegs& cmd, AtaRegs& out) {
    uint8_t mode = uint8_t(cmd.count);
    switch (cmd.feature) {
    case kSfWriteCacheOn: image_.set_write_cache(true); break;
    case kSfWriteCacheOff: image_.set_write_cache(false); break;
    case kSfReadAheadOn: look_ahead_ = true; break;
    case kSfReadAheadOff: look_ahead_ = false; break;
    case kSfRevertOn: case kSfRevertOff: break;
    case kSfSataOn: case kSfSataOff:
        // Device-initiated power management (3) and software settings
        // preservation (6) are harmless to accept; others are not there.
        // DevSleep (9) is the host's to use; the drive only agrees.
        if (mode != 3 && mode != 6 && mode != 9) return fail(out, kAtaAbrt);
        // Modes 6 and 9 are acknowledged without being stored; mode 3 is kept for IDENTIFY word
        // 79.
        if (mode == 3) dipm_ = cmd.feature == kSfSataOn;
        break;
    case kSfXferMode:
        // The upper five bits choose the transfer type and the lower three the mode: 0x45 selects
        // UDMA 5, 0x22 multiword DMA 2 and 0x0c PIO 4. The last two leave no UDMA mode selected.
        // 0x47 is out of range and aborts.
        if ((mode & 0xf8) == 0x40 && (mode & 7) <= 6) udma_mode_ = mode & 7;
        else if ((mode & 0xf8) == 0x20 && (mode & 7) <= 2) udma_mode_ = -1;
        else if (mode <= 1 || ((mode & 0xf8) == 0x08 && (mode & 7) <= 4)) udma_mode_ = -1;
        else return fail(out, kAtaAbrt);
        break;
    default: return fail(out, kAtaAbrt);
    }
    out.command = kOk;
}

// Fills data with one log page, starting at the requested page, and returns false for a log or
// page the drive lacks. The buffer must hold at least 512 bytes; further pages the host asked for
// read as zeros.
bool SataDisk::read_log(uint8_t log, uint32_t page, std::vector<uint8_t>& data) {
    if (page != 0 && !(log == kLogIdentify && page == kIdPageSata)) return false;
    std::fill(data.begin(), data.end(), 0);
    uint8_t* p = data.data();
    switch (log) {
    case kLogIdentify:
        // Each page starts with its header: revision 1, page number.
        p[0] = 1;
        p[2] = uint8_t(page);
        p[7] = 0x80;
        if (page == kIdPageList) {
            p[8] = 2;  // entries
            p[9] = kIdPageList;
            p[10] = kIdPageSata;
        } else {
            p[48] = kDevSleepMdat;
            p[49] = kDevSleepDeto;
            p[55] = 0x80;
        }
        return true;
    case kLogDirectory:
        p[0] = 1;
        // The directory holds a 16-bit page count per log, at twice the log's address. The
        // identify log reports 9, enough to reach page 8.
        p[2 * kLogIdentify] = kIdPageSata + 1;
        p[2 * kLogSmartErrors] = 1;
        p[2 * kLogSelfTest] = 1;
        p[2 * kLogNcqError] = 1;
        return true;
    case kLogSmartErrors:
    case kLogSelfTest:
        p[0] = 1;
        seal(p);
        return true;
    case kLogNcqError:
        if (ncq_error_.pending) {
            p[0] = ncq_error_.tag & 0x1f;
            p[2] = ncq_error_.status;
            p[3] = ncq_error_.error;
            // The 48-bit address is split around byte 7: the low three bytes go to 4-6, the high
            // three to 8-10.
            for (int i = 0; i < 3; ++i) p[4 + i] = uint8_t(ncq_error_.lba >> (8 * i));
            p[7] = 0x40;
            for (int i = 0; i < 3; ++i) p[8 + i] = uint8_t(ncq_error_.lba >> (24 + 8 * i));
        } else {
            p[0] = 0x80;  // no queued command failed
        }
        seal(p);
        // Reading the page ends the error state.
        ncq_error_ = {};
        return true;
    default: return false;
    }
}

void SataDisk::smart(const AtaRegs& cmd, std::vector<uint8_t>& data, AtaRegs& out) {
    if (((cmd.lba >> 8) & 0xff) != kSmartKeyMid || ((cmd.lba >> 16) & 0xff) != kSmartKeyHigh)
        return fail(out, kAtaAbrt);
    // While SMART is off, enabling it is the one subcommand that gets through.
    if (!smart_on_ && cmd.feature != kSmartEnable) return fail(out, kAtaAbrt);
    out.command = kOk;
    uint8_t* p = data.data();
    switch (cmd.feature) {
    case kSmartEnable: smart_on_ = true; break;
    case kSmartDisable: smart_on_ = false; break;
    case kSmartAutosave: case kSmartOffline: break;
    // Handing the key back unchanged tells the host that no threshold has been exceeded.
    case kSmartStatus: out.lba = uint64_t(kSmartKeyHigh) << 16 | uint64_t(kSmartKeyMid) << 8; break;
    case kSmartReadData:
    case kSmartReadThresholds: {
        std::memset(p, 0, 512);
        p[0] = 0x10;
        // id, flags, value, worst, raw: reallocated sectors, power-on hours,
        // power cycles, temperature.
        struct Attr {
            uint8_t id;
            uint16_t flags;
            uint8_t value, threshold;
            uint32_t raw;
        } attrs[] = {{5, 0x0033, 100, 36, 0}, {9, 0x0032, 99, 0, 1234}, {12, 0x0032, 100, 20, 42},
                     {194, 0x0022, 36, 0, 36}};
        for (size_t i = 0; i < std::size(attrs); ++i) {
            // Entries are 12 bytes from byte 2 on, so the second attribute starts at byte 14. Data
            // and threshold pages share this layout and order, which lets a host pair them by id.
            uint8_t* a = p + 2 + 12 * i;
            a[0] = attrs[i].id;
            if (cmd.feature == kSmartReadThresholds) {
                a[1] = attrs[i].threshold;
                continue;
            }
            a[1] = uint8_t(attrs[i].flags), a[2] = uint8_t(attrs[i].flags >> 8);
            a[3] = attrs[i].value, a[4] = attrs[i].value;
            for (int b = 0; b < 4; ++b) a[5 + b] = uint8_t(attrs[i].raw >> (8 * b));
        }
        if (cmd.feature == kSmartReadData) {
            p[362] = 0x82;                  // off-line collection completed
            p[364] = 120;                   // seconds for off-line collection
            p[367] = 0x5b;
            p[368] = 0x03;                  // saves attributes, timer
            p[370] = 0x01;                  // error logging
            p[372] = 2;                     // short self-test minutes
            p[373] = 60;                    // extended self-test minutes
        }
        seal(p);
        break;
    }
    case kSmartReadLog: {
        uint8_t log = uint8_t(cmd.lba);
        // The NCQ log is refused before read_log is called, since merely reading it there would
        // end the error state.
        if (log == kLogNcqError || !read_log(log, 0, data)) return fail(out, kAtaAbrt);
        break;
    }
    default: return fail(out, kAtaAbrt);
    }
}

void SataDisk::execute(const AtaRegs& cmd, const uint8_t*, const AtaPlan& plan, std::vector<uint8_t>& data,
                       AtaRegs& out) {
    out = {};
    // Gives reads their space; for a write the bytes already in data are kept up to the planned
    // length.
    data.resize(plan.bytes);
    switch (cmd.command) {
    case kCmdIdentify:
        identify(data.data());
        out.command = kOk;
        return;
    case kCmdReadSectors: case kCmdReadSectors + 1: case kCmdReadSectorsExt: case kCmdReadMultiple:
    case kCmdReadMultipleExt: case kCmdReadDma: case kCmdReadDma + 1: case kCmdReadDmaExt: case kCmdReadFpdma:
        return transfer(cmd, false, data, out);
    case kCmdWriteSectors: case kCmdWriteSectors + 1: case kCmdWriteSectorsExt: case kCmdWriteMultiple:
    case kCmdWriteMultipleExt: case kCmdWriteDma: case kCmdWriteDma + 1: case kCmdWriteDmaExt:
    case kCmdWriteDmaFuaExt: case kCmdWriteFpdma:
        return transfer(cmd, true, data, out);
    case kCmdVerify: case kCmdVerify + 1: case kCmdVerifyExt: {
        Range r = range_of(cmd);
        uint64_t limit = r.ext ? image_.sectors() : std::min(image_.sectors(), kLba28Max + 1);
        if (r.lba >= limit || r.count > limit - r.lba) return fail(out, kAtaIdnf, r.lba);
        // Verify has no data phase: the sectors are read into a buffer that is thrown away, just
        // to find an uncorrectable one.
        std::vector<uint8_t> scratch(size_t(r.count) * kSector);
        uint64_t bad = r.lba;
        if (!image_.read(r.lba, r.count, scratch.data(), &bad)) return fail(out, kAtaUnc, bad);
        out.command = kOk;
        return;
    }
    case kCmdFlush:
    case kCmdFlushExt:
        if (!image_.flush()) return fail(out, kAtaAbrt);
        out.command = kOk;
        return;
    case kCmdSetFeatures: return set_features(cmd, out);
    case kCmdDsm: return data_set_management(cmd, data, out);
    case kCmdSmart: return smart(cmd, data, out);
    case kCmdReadLogExt:
    case kCmdReadLogDmaExt:
        // The low LBA byte names the log and the 16 bits above it the page: LBA 0x0830 is page 8
        // of log 0x30.
        if (!read_log(uint8_t(cmd.lba), uint32_t(cmd.lba >> 8) & 0xffff, data)) return fail(out, kAtaAbrt);
        out.command = kOk;
        return;
    case kCmdReadNativeMax:
    case kCmdReadNativeMaxExt: {
        // This is the last valid address, not the number of sectors.
        uint64_t max = image_.sectors() - 1;
        out.command = kOk;
        if (cmd.command == kCmdReadNativeMax) {
            max = std::min(max, kLba28Max);
            // Splits the address the way range_of joins it: 0x0abcdef0 gives device 0x4a and LBA
            // 0xbcdef0.
            out.device = uint8_t(0x40 | (max >> 24));
            out.lba = max & 0xffffff;
        } else {
            out.lba = max;
        }
        return;
    }
    case kCmdStandbyNow: case kCmdStandby: case kCmdSleep:
        // Cached writes go to the image before the drive reports itself in standby.
        image_.flush();
        standby_ = true;
        asleep_ = cmd.command == kCmdSleep;
        out.command = kOk;
        return;
    case kCmdIdleNow: case kCmdIdle:
        standby_ = false;
        out.command = kOk;
        // IDLE IMMEDIATE with the unload feature parks the heads and says so.
        if (cmd.command == kCmdIdleNow && cmd.feature == 0x44 && (cmd.lba & 0xffffff) == 0x554e4c) out.lba = 0xc4;
        return;
    case kCmdCheckPower:
        out.command = kOk;
        out.count = standby_ ? 0x00 : 0xff;
        return;
    // Accepted for hosts that send them; they change nothing here.
    case kCmdRecalibrate: case kCmdInitParams: case kCmdSetMultiple:
        out.command = kOk;
        return;
    default: return fail(out, kAtaAbrt);
    }
}

}  // namespace sim
