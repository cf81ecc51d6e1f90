/*
 * Models a NAND controller as a register block in front of a chip model. A write to the command
 * register carries the command out at once, leaving results in the cache, spare, ID and status
 * registers, while finish() arms a timer that later drops the busy flag and raises the done
 * interrupt. Data moves 512 bytes at a time but an ECC sector may be 1 KiB, so reads and programs
 * work out which half they handle. Programs and erases ask the power-cut model before they touch
 * the cells.
 */
#include "soc/nand_ctrl.h"

#include <algorithm>
#include <cstring>

#include "core/device.h"
#include "media/nand_array.h"
#include "media/power_cut.h"
#include "soc/l2_intc.h"
#include "soc/log.h"

namespace sim {

namespace {

// Register offsets.
enum : uint32_t {
    kCmdStart = 0x04,
    kCmdExtAddress = 0x08,
    kCmdAddress = 0x0c,
    kCsNandSelect = 0x14,
    kCsNandXor = 0x18,
    kSpareRd0 = 0x20,  // bytes 0-15; 16-31 at 0x130
    kSpareWr0 = 0x30,  // bytes 0-15; 16-31 at 0x140
    kAccCs0 = 0x40,
    kConfigCs0 = 0x48,
    kTiming1Cs0 = 0x50,
    kTiming2Cs0 = 0x54,
    kDeviceId = 0x60,
    kDeviceIdExt = 0x64,
    kIntfcStatus = 0x6c,
    kCorrExtAddr = 0x70,
    kCorrAddr = 0x74,
    kUncExtAddr = 0x78,
    kUncAddr = 0x7c,
    kCorrThreshold = 0x84,
    kCsNBase = 0xc0,  // chip select n >= 1: 0xc0 + 16n
    kSpareRd4 = 0x130,
    kSpareWr4 = 0x140,
    kFlashCache = 0x200,
};

// Controller command codes (bits 31-24 of the command register).
enum : uint32_t {
    kCmdPageRead = 0x01,
    kCmdSpareAreaRead = 0x02,
    kCmdStatusRead = 0x03,
    kCmdProgramPage = 0x04,
    kCmdDeviceIdRead = 0x07,
    kCmdBlockErase = 0x08,
    kCmdFlashReset = 0x09,
    kCmdParameterRead = 0x0e,
    kCmdParameterChangeCol = 0x0f,
};

// Access-control fields.
constexpr uint32_t kAccRdEcc = 1u << 31;
constexpr uint32_t kAccWrEcc = 1u << 30;
constexpr uint32_t kAccSector1k = 1u << 6;

// Chip status byte: ready, not write protected; bit 0 a failure.
constexpr uint32_t kStatusOk = 0xC0;

// The geometry words a boot firmware leaves for the chip, with BCH-8 on
// 1 KiB sectors.
uint32_t config_for(const NandGeometry& g) {
    static const uint32_t block_kib[] = {16, 128, 8, 512, 256, 1024, 2048};
    // A block size the table lacks leaves the code at 7, which no entry uses.
    uint32_t block = g.page_size * g.pages_per_block / 1024, bcode = 7;
    for (uint32_t i = 0; i < 7; ++i)
        if (block_kib[i] == block) bcode = i;
    uint32_t pcode = g.page_size == 512 ? 0 : g.page_size == 2048 ? 1 : g.page_size == 4096 ? 2 : 3;
    uint64_t size = g.data_bytes();
    uint32_t scode = 0;
    while ((4ull << 20 << scode) < size) ++scode;
    uint32_t blk = size > (g.page_size == 512 ? 64ull << 20 : 256ull << 20) ? 3 : 2;
    // For 2048-byte pages, 64 to a block and 128 MiB of data, the block code is 1, the size code 5
    // (4 MiB shifted left by 5), the page code 1 and blk 2, which gives 0x15142200.
    return bcode << 28 | scode << 24 | pcode << 20 | (blk + 2) << 16 | 2u << 12 | blk << 8;
}

// Takes the running hash, so two buffers can be hashed in turn as if they were one.
uint64_t fnv1a(uint64_t h, const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
    return h;
}

// Advances x on each call, so repeated calls give a stream of different words from one seed.
uint64_t splitmix(uint64_t& x) {
    uint64_t z = (x += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

bool all_ones(const uint8_t* p, size_t n) {
    return std::all_of(p, p + n, [](uint8_t b) { return b == 0xFF; });
}

}  // namespace

NandCtrl::NandCtrl(Clock& clock, Level2Intc& l2, NandArray& chip, PowerCut& power, RunControl& run,
                   const Options& o)
    : clock_(clock), l2_(l2), chip_(chip), power_(power), run_(run), opt_(o), timer_(clock),
      flip_rng_(o.flip_seed) {
    reset();
}

NandCtrl::~NandCtrl() = default;

void NandCtrl::reset() {
    // Cancelled first, so a command begun before the reset does not report itself done after it.
    timer_.cancel();
    busy_ = false;
    cmd_ = ext_addr_ = addr_ = cs_xor_ = 0;
    std::memset(spare_rd_, 0, sizeof spare_rd_);
    std::memset(spare_wr_, 0, sizeof spare_wr_);
    std::memset(acc_, 0, sizeof acc_);
    std::memset(cfg_, 0, sizeof cfg_);
    std::memset(timing1_, 0, sizeof timing1_);
    std::memset(timing2_, 0, sizeof timing2_);
    std::memset(cache_, 0, sizeof cache_);
    id_ = id_ext_ = 0;
    intfc_status_ = kStatusOk;
    corr_ext_ = corr_ = unc_ext_ = unc_ = 0;
    // What the boot firmware leaves: chip select 0 is NAND, configured for
    // the chip with BCH-8 on 1 KiB sectors and its correction threshold.
    cs_select_ = 1u << 8;
    const NandGeometry& g = chip_.geometry();
    // Spare bytes per 512 bytes of data: 64 on a 2048-byte page give 16, which ecc_config()
    // doubles to 32 for a 1 KiB sector.
    uint32_t spare = std::min(g.oob_size / (g.page_size / 512), 32u);
    cfg_[0] = config_for(g);
    acc_[0] = kAccRdEcc | kAccWrEcc | 8u << 16 | kAccSector1k | spare;
    // Three quarters of the 16 bits this set-up corrects, rounded: 50 / 4 = 12.
    threshold_ = ((16 * 3 + 2) / 4) & 0x1f;
    // Values no real page or sector has, so the next read pays for a page load and draws new
    // disturbances.
    open_page_ = ~0u;
    disturbed_key_ = ~0ull;
}

void NandCtrl::set_spare_byte(uint32_t* regs, uint32_t i, uint8_t v) {
    // Byte 0 sits in the top bits of its word: byte 5 goes to word 1, shifted by 16.
    uint32_t shift = 24 - 8 * (i % 4);
    regs[i / 4] = (regs[i / 4] & ~(0xFFu << shift)) | uint32_t(v) << shift;
}

uint32_t NandCtrl::read32(uint32_t off) {
    if (off >= kFlashCache) return cache_[(off - kFlashCache) / 4];
    if (off >= kSpareRd0 && off < kSpareRd0 + 16) return spare_rd_[(off - kSpareRd0) / 4];
    if (off >= kSpareRd4 && off < kSpareRd4 + 16) return spare_rd_[4 + (off - kSpareRd4) / 4];
    if (off >= kSpareWr0 && off < kSpareWr0 + 16) return spare_wr_[(off - kSpareWr0) / 4];
    if (off >= kSpareWr4 && off < kSpareWr4 + 16) return spare_wr_[4 + (off - kSpareWr4) / 4];
    // Chip selects 1 to 4 have four registers each: 0xd4 gives n = 1 and the configuration word.
    if (off >= kCsNBase + 16 && off < kCsNBase + 16 * 5) {
        uint32_t n = (off - kCsNBase) / 16;
        switch (off & 0xc) {
        case 0x0: return acc_[n];
        case 0x4: return cfg_[n];
        case 0x8: return timing1_[n];
        default: return timing2_[n];
        }
    }
    switch (off) {
    case kCmdStart: return cmd_;
    case kCmdExtAddress: return ext_addr_;
    case kCmdAddress: return addr_;
    case kCsNandSelect: return cs_select_;
    case kCsNandXor: return cs_xor_;
    case kAccCs0: return acc_[0];
    case kConfigCs0: return cfg_[0];
    case kTiming1Cs0: return timing1_[0];
    case kTiming2Cs0: return timing2_[0];
    case kDeviceId: return id_;
    case kDeviceIdExt: return id_ext_;
    case kIntfcStatus: return intfc_status_;
    case kCorrExtAddr: return corr_ext_;
    case kCorrAddr: return corr_;
    case kUncExtAddr: return unc_ext_;
    case kUncAddr: return unc_;
    case kCorrThreshold: return threshold_;
    default: return unknown_read(off);
    }
}

void NandCtrl::write32(uint32_t off, uint32_t value, uint32_t mask) {
    auto set = [&](uint32_t& r) { r = merge(r, value, mask); };
    if (off >= kFlashCache) return set(cache_[(off - kFlashCache) / 4]);
    if (off >= kSpareWr0 && off < kSpareWr0 + 16) return set(spare_wr_[(off - kSpareWr0) / 4]);
    if (off >= kSpareWr4 && off < kSpareWr4 + 16) return set(spare_wr_[4 + (off - kSpareWr4) / 4]);
    // The spare bytes read from the chip are read-only to the guest.
    if ((off >= kSpareRd0 && off < kSpareRd0 + 16) || (off >= kSpareRd4 && off < kSpareRd4 + 16)) return;
    if (off >= kCsNBase + 16 && off < kCsNBase + 16 * 5) {
        uint32_t n = (off - kCsNBase) / 16;
        switch (off & 0xc) {
        case 0x0: return set(acc_[n]);
        case 0x4: return set(cfg_[n]);
        case 0x8: return set(timing1_[n]);
        default: return set(timing2_[n]);
        }
    }
    if (opt_.test_port && off == kTestPage) {
        test_page_ = value;
        return;
    }
    if (opt_.test_port && off == kTestFlip) {
        // The low three bits choose the bit and the rest the byte within the page: 0x805 flips bit
        // 5 of byte 256.
        chip_.flip(test_page_, value >> 3, value & 7);
        return;
    }
    if (opt_.test_port && off == kTestFailBlock) {
        fail_block_ = value;
        return;
    }
    switch (off) {
    // The address, and for a program the cache and spare bytes, must be in place before this
    // write, because the command uses them now and not when the timer fires.
    case kCmdStart:
        set(cmd_);
        start(cmd_ >> 24);
        return;
    case kCmdExtAddress: return set(ext_addr_);
    case kCmdAddress: return set(addr_);
    case kCsNandSelect: return set(cs_select_);
    case kCsNandXor: return set(cs_xor_);
    case kAccCs0: return set(acc_[0]);
    case kConfigCs0: return set(cfg_[0]);
    case kTiming1Cs0: return set(timing1_[0]);
    case kTiming2Cs0: return set(timing2_[0]);
    case kCorrExtAddr: return set(corr_ext_);
    case kCorrAddr: return set(corr_);
    case kUncExtAddr: return set(unc_ext_);
    case kUncAddr: return set(unc_);
    case kCorrThreshold: return set(threshold_);
    case kDeviceId:
    case kDeviceIdExt:
    case kIntfcStatus: return;  // read-only
    default: return unknown_write(off, value, mask);
    }
}

NandCtrl::EccConfig NandCtrl::ecc_config(int cs) const {
    uint32_t acc = acc_[cs & 7];
    EccConfig c;
    c.on_read = acc & kAccRdEcc;
    c.on_write = acc & kAccWrEcc;
    uint32_t s1k = (acc & kAccSector1k) ? 1 : 0;
    uint32_t level = (acc >> 16) & 0xf;
    c.sector = 512u << s1k;
    c.spare = (acc & 0x3f) << s1k;
    c.hamming = !s1k && (acc & 0x3f) == 16 && level == 15;
    if (c.hamming) {
        c.capability = 1;
        c.ecc_bytes = 3;
    } else {
        c.capability = level << s1k;
        // BCH takes 14 code bits for each bit it can correct. Level 8 on a 1 KiB sector corrects
        // 16, so (224 + 7) / 8 = 28 code bytes, which fill positions 4 to 31 of 32 spare bytes.
        c.ecc_bytes = (14 * c.capability + 7) / 8;
        // A code that leaves no spare byte free, or corrects nothing, turns ECC off for both reads
        // and programs.
        if (c.ecc_bytes >= c.spare || c.capability == 0) c.ecc_bytes = 0;
    }
    return c;
}

std::vector<uint32_t> NandCtrl::ecc_positions(const EccConfig& c) const {
    std::vector<uint32_t> pos;
    if (c.hamming) return {6, 7, 8};
    for (uint32_t i = c.spare - c.ecc_bytes; i < c.spare; ++i) pos.push_back(i);
    return pos;
}

// The model's code: a hash of the sector's data and of its spare bytes
// outside the code, spread over the code bytes. All ones under Hamming for
// an erased sector, as the line/column parity code gives.
void NandCtrl::compute_code(const EccConfig& c, const uint8_t* data, const uint8_t* spare, uint8_t* out) const {
    std::vector<uint8_t> s(spare, spare + c.spare);
    auto pos = ecc_positions(c);
    // The code's own bytes count as 0xFF, so the result is the same before the code is stored and
    // when it is checked afterwards.
    for (uint32_t p : pos) s[p] = 0xFF;
    if (c.hamming && all_ones(data, c.sector) && all_ones(s.data(), s.size())) {
        std::memset(out, 0xFF, pos.size());
        return;
    }
    uint64_t h = fnv1a(fnv1a(0xcbf29ce484222325ull, data, c.sector), s.data(), s.size());
    // Each word of the stream gives up to eight code bytes; 28 bytes take four words, the last one
    // used by half.
    for (size_t i = 0; i < pos.size(); i += 8) {
        uint64_t v = splitmix(h);
        for (size_t k = 0; k < 8 && i + k < pos.size(); ++k) out[i + k] = uint8_t(v >> (8 * k));
    }
}

void NandCtrl::fill_spare(uint32_t page, uint8_t* raw) const {
    (void)page;
    EccConfig c = ecc_config(0);
    if (!c.on_write || !c.ecc_bytes) return;
    const NandGeometry& g = chip_.geometry();
    auto pos = ecc_positions(c);
    std::vector<uint8_t> code(pos.size());
    for (uint32_t k = 0; k < g.page_size / c.sector; ++k) {
        uint8_t* data = raw + k * c.sector;
        uint8_t* spare = raw + g.page_size + k * c.spare;
        if (k * c.spare + c.spare > g.oob_size) break;
        // Erased sectors stay without a code, matching do_read_sector(), which skips the check for
        // them.
        if (all_ones(data, c.sector) && all_ones(spare, c.spare)) continue;
        compute_code(c, data, spare, code.data());
        // The code is ANDed in, as programming only clears bits, so it lands intact only where the
        // spare bytes are still 0xFF.
        for (size_t i = 0; i < pos.size(); ++i) spare[pos[i]] &= code[i];
    }
}

void NandCtrl::start(uint32_t code) {
    if (busy_) soc_log("nand: command 0x%02x started while one is running\n", code);
    busy_ = true;
    const bool chip_here = this->chip_here();
    uint64_t addr = address();
    switch (code) {
    case kCmdPageRead: return finish(kStatusOk, chip_here ? do_read_sector(addr) : us(2));
    case kCmdSpareAreaRead:
        if (chip_here) do_read_spare(addr);
        return finish(kStatusOk, us(25));
    // Hands back the status byte the previous command left, so a failed program still reads 0xC1
    // here.
    case kCmdStatusRead: return finish(intfc_status_ & 0xff, us(1));
    case kCmdProgramPage:
        // An injected failure leaves the cells as they were and only sets bit 0 of the status.
        if (chip_here && fails_here(addr)) return finish(kStatusOk | 1, us(100));
        if (chip_here) do_program_sector(addr);
        return finish(kStatusOk, us(100));
    case kCmdDeviceIdRead:
        do_read_id(addr_);
        return finish(kStatusOk, us(1));
    case kCmdBlockErase:
        if (chip_here && fails_here(addr)) return finish(kStatusOk | 1, us(2000));
        if (chip_here) do_erase(addr);
        return finish(kStatusOk, us(2000));
    case kCmdFlashReset:
        open_page_ = ~0u;
        return finish(kStatusOk, us(5));
    case kCmdParameterRead:
        do_parameter_read(0);
        return finish(kStatusOk, us(25));
    case kCmdParameterChangeCol:
        do_parameter_read(addr_ & 0xffff);
        return finish(kStatusOk, us(1));
    default:
        soc_log("nand: unknown command 0x%02x\n", code);
        return finish(kStatusOk, us(1));
    }
}

bool NandCtrl::fails_here(uint64_t addr) {
    const NandGeometry& g = chip_.geometry();
    if (addr / (uint64_t(g.page_size) * g.pages_per_block) != fail_block_) return false;
    // One shot: the block fails once, and a retry goes through.
    fail_block_ = ~0u;
    return true;
}

void NandCtrl::finish(uint32_t status, cycles_t delay) {
    // The status is stored before the timer is armed, so it is already there when the done
    // interrupt arrives; the bits above the byte are kept.
    intfc_status_ = (intfc_status_ & ~0xffu) | status;
    timer_.arm(clock_.now() + delay, [this] {
        busy_ = false;
        l2_.raise(kDoneBit);
    });
}

cycles_t NandCtrl::do_read_sector(uint64_t addr) {
    const NandGeometry& g = chip_.geometry();
    uint32_t page = uint32_t(addr / g.page_size);
    if (page >= g.pages()) return us(2);
    uint32_t col = uint32_t(addr % g.page_size) & ~511u;
    // Loading the page into the chip's page register costs the read time;
    // the sectors of an open page only their transfer.
    cycles_t delay = page == open_page_ ? us(2) : us(27);
    open_page_ = page;

    EccConfig c = ecc_config(0);
    // raw holds the page as read, bit flips included; cells holds what is really stored and serves
    // as the corrected data.
    std::vector<uint8_t> raw(g.raw_page()), cells(g.raw_page());
    chip_.read(page, raw.data());
    chip_.read_cells(page, cells.data());
    // With 1 KiB sectors and 32 spare bytes each, column 1536 of a 2048-byte page is sector 1,
    // half 1, and its spare bytes start at 2080.
    uint32_t k = col / c.sector, half = (col % c.sector) / 512;
    uint32_t spare_at = g.page_size + k * c.spare;
    bool spare_fits = spare_at + c.spare <= g.raw_page();

    // Read disturbances, the same for both halves of a 1 KiB sector.
    uint64_t key = uint64_t(page) << 8 | k;
    // Reading the same sector again straight away shows the same flips; a read of another sector
    // in between draws new ones.
    if (key != disturbed_key_) {
        disturbed_key_ = key;
        disturbed_.clear();
        if (opt_.flip_rate > 0) {
            uint32_t bits = (c.sector + (spare_fits ? c.spare : 0)) * 8;
            std::binomial_distribution<uint32_t> count(bits, std::min(opt_.flip_rate, 1.0));
            uint32_t n = count(flip_rng_);
            for (uint32_t i = 0; i < n; ++i) {
                uint32_t b = uint32_t(flip_rng_() % bits);
                // Bit numbers past the data fall in the spare bytes: in a 1 KiB sector, byte 1030
                // is spare byte 6.
                uint32_t byte = b / 8 < c.sector ? k * c.sector + b / 8 : spare_at + (b / 8 - c.sector);
                disturbed_.push_back(byte << 3 | (b & 7));
            }
        }
    }
    for (uint32_t f : disturbed_) raw[f >> 3] ^= uint8_t(1u << (f & 7));

    const uint8_t* out = raw.data();
    if (c.on_read && c.ecc_bytes && spare_fits) {
        const uint8_t* sd = raw.data() + k * c.sector;
        const uint8_t* ss = raw.data() + spare_at;
        uint32_t flips = chip_.flips_in(page, k * c.sector, c.sector) + chip_.flips_in(page, spare_at, c.spare) +
                         uint32_t(disturbed_.size());
        // Under BCH an erased sector has no valid code and must skip the check. The test looks at
        // the flipped bytes, so a single flipped bit already sends the sector through it.
        bool clean_erased = all_ones(sd, c.sector) && all_ones(ss, c.spare);
        if (!clean_erased) {
            auto pos = ecc_positions(c);
            std::vector<uint8_t> code(pos.size());
            const uint8_t* cd = cells.data() + k * c.sector;
            const uint8_t* cs_ = cells.data() + spare_at;
            // Computed from the stored cells, not from the flipped bytes, so a mismatch means data
            // and code do not belong together, as after a program with ECC off. Flips are judged
            // by their number alone.
            compute_code(c, cd, cs_, code.data());
            bool match = true;
            for (size_t i = 0; i < pos.size(); ++i) match = match && cs_[pos[i]] == code[i];
            uint32_t ext = uint32_t(addr >> 32) & 0xffff, low = uint32_t(addr);
            // With a capability of 16 and a threshold of 12, 5 flips are corrected silently, 13
            // are corrected and their address reported, and 17 are uncorrectable: the guest gets
            // the flipped bytes. The command status stays good, so the address registers are the
            // only sign. They keep their value until the guest or a reset changes them.
            if (!match || flips > c.capability) {
                unc_ext_ = ext;
                unc_ = low;
            } else if (flips) {
                out = cells.data();  // corrected
                // Kept between 1 and the capability, so a threshold of 0 reports from the first
                // flip and a large one still reports at the limit.
                uint32_t report = std::max(1u, std::min(threshold_ & 0x1f, c.capability));
                if (flips >= report) {
                    corr_ext_ = ext;
                    corr_ = low;
                }
            }
        }
    }
    for (uint32_t i = 0; i < 128; ++i) {
        const uint8_t* p = out + col + 4 * i;
        // Page data goes in low byte first, unlike the spare, ID and parameter words, which begin
        // at the top byte.
        cache_[i] = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    }
    // This half's share of the sector's spare bytes.
    std::memset(spare_rd_, 0xFF, sizeof spare_rd_);
    // The registers hold 32 bytes, so half 1 starts at spare byte 32; a sector with just 32 spare
    // bytes leaves them all 0xFF there.
    for (uint32_t i = 0; i < 32 && 32 * half + i < c.spare && spare_at + 32 * half + i < g.raw_page(); ++i)
        set_spare_byte(spare_rd_, i, out[spare_at + 32 * half + i]);
    return delay;
}

void NandCtrl::do_read_spare(uint64_t addr) {
    const NandGeometry& g = chip_.geometry();
    uint32_t page = uint32_t(addr / g.page_size);
    if (page >= g.pages()) return;
    std::vector<uint8_t> raw(g.raw_page());
    chip_.read(page, raw.data());
    for (uint32_t i = 0; i < 32; ++i) set_spare_byte(spare_rd_, i, i < g.oob_size ? raw[g.page_size + i] : 0xFF);
    // The page now counts as loaded, so a sector read that follows costs us(2) instead of us(27).
    open_page_ = page;
}

void NandCtrl::do_program_sector(uint64_t addr) {
    const NandGeometry& g = chip_.geometry();
    uint32_t page = uint32_t(addr / g.page_size);
    if (page >= g.pages()) return;
    // The page register no longer holds a page that was read, so the next read pays the full load
    // time.
    open_page_ = ~0u;
    uint32_t col = uint32_t(addr % g.page_size) & ~511u;
    EccConfig c = ecc_config(0);
    uint32_t k = col / c.sector, half = (col % c.sector) / 512;
    uint32_t spare_at = g.page_size + k * c.spare;
    bool ecc = c.on_write && c.ecc_bytes && spare_at + c.spare <= g.raw_page();
    auto pos = ecc_positions(c);

    // Bytes left at 0xFF clear no cells, so the rest of the page keeps what it has.
    std::vector<uint8_t> img(g.raw_page(), 0xFF);
    for (uint32_t i = 0; i < 128; ++i)
        for (uint32_t b = 0; b < 4; ++b) img[col + 4 * i + b] = uint8_t(cache_[i] >> (8 * b));
    for (uint32_t i = 0; i < 32 && 32 * half + i < c.spare && spare_at + 32 * half + i < g.raw_page(); ++i)
        img[spare_at + 32 * half + i] = spare_byte(spare_wr_, i);
    bool last_half = half == c.sector / 512 - 1;
    if (ecc) {
        // With ECC on, what the guest put in the code positions is dropped; they stay blank until
        // the last half brings the code.
        for (uint32_t p : pos) img[spare_at + p] = 0xFF;
        if (last_half) {
            // The code covers the whole ECC sector: what earlier halves put
            // in the cells and what this one brings.
            std::vector<uint8_t> cells(g.raw_page());
            chip_.read_cells(page, cells.data());
            // ANDing foretells the cells after this program: 0xF0 stored and 0x3C written leave
            // 0x30.
            for (uint32_t i = k * c.sector; i < (k + 1) * c.sector; ++i) cells[i] &= img[i];
            for (uint32_t i = spare_at; i < spare_at + c.spare; ++i) cells[i] &= img[i];
            bool erased = all_ones(cells.data() + k * c.sector, c.sector) && all_ones(cells.data() + spare_at, c.spare);
            if (!erased) {
                std::vector<uint8_t> code(pos.size());
                compute_code(c, cells.data() + k * c.sector, cells.data() + spare_at, code.data());
                for (size_t i = 0; i < pos.size(); ++i) img[spare_at + pos[i]] = code[i];
            }
        }
    }
    // A cut leaves the page torn and asks for the run to end. Control still returns to start(),
    // which arms the done timer as usual.
    if (power_.strikes()) {
        chip_.program_torn(page, 0, img.data(), g.raw_page(), power_.rng());
        run_.request_exit(ExitReason::PowerCut, 4,
                          "power cut during program " + std::to_string(power_.count()) + " (page " +
                              std::to_string(page) + ")");
        return;
    }
    chip_.program(page, 0, img.data(), g.raw_page());
}

void NandCtrl::do_erase(uint64_t addr) {
    const NandGeometry& g = chip_.geometry();
    uint32_t block = uint32_t(addr / (uint64_t(g.page_size) * g.pages_per_block));
    if (block >= g.blocks) return;
    // Forgotten so that a read after the erase loads its page anew.
    open_page_ = ~0u;
    if (power_.strikes()) {
        chip_.erase_torn(block, power_.rng());
        run_.request_exit(ExitReason::PowerCut, 4,
                          "power cut during erase " + std::to_string(power_.count()) + " (block " +
                              std::to_string(block) + ")");
        return;
    }
    chip_.erase(block);
}

void NandCtrl::do_read_id(uint32_t column) {
    const NandGeometry& g = chip_.geometry();
    // Stays zero when no chip answers, so both ID registers read 0.
    uint8_t b[8] = {};
    // A chip with a parameter page answers its signature at address 0x20;
    // without one it gives its ID bytes at any address.
    if (!chip_here()) {
    } else if (!g.param.empty() && column == 0x20) {
        std::memcpy(b, "ONFI", 4);
    } else {
        std::memcpy(b, g.id, 8);
    }
    // The first byte goes on top: the signature reads as 0x4F4E4649.
    id_ = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
    id_ext_ = uint32_t(b[4]) << 24 | uint32_t(b[5]) << 16 | uint32_t(b[6]) << 8 | b[7];
}

// The cache holds 512 bytes of the parameter data from the column on, byte
// 0 of each word in its top bits; zeros past the end or without any.
void NandCtrl::do_parameter_read(uint32_t column) {
    // Cleared first because the bytes are ORed in below; with 768 bytes of data, column 512 gives
    // 256 bytes and then zeros.
    std::memset(cache_, 0, sizeof cache_);
    const std::vector<uint8_t>& p = chip_.geometry().param;
    if (!chip_here()) return;
    for (uint32_t i = 0; i < 512 && column + i < p.size(); ++i)
        cache_[i / 4] |= uint32_t(p[column + i]) << (24 - 8 * (i % 4));
}

}  // namespace sim
