// The BCM7362 NAND controller (0x10412800, 1 KiB): chip-select
// configuration, one command at a time on 512-byte sectors through a
// 512-byte flash cache and 32 spare bytes each way, an ECC engine chosen per
// chip select (Hamming, or BCH-n on 512-byte or 1 KiB sectors), and
// completion on bit 24 of its second-level interrupt block. The chip sits on
// chip select 0, which the boot firmware has configured.
//
// The ECC code is the model's own: its bytes sit where the controller keeps
// them (the last bytes of each sector's spare; 6-8 of each 16 for Hamming),
// and it tells clean, corrected (and how many bits) and uncorrectable sectors
// apart as the controller does. Stored cells are what was programmed; the
// array's flips and --nand-flips' read disturbances are what ECC corrects.
#pragma once

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "core/clock.h"
#include "soc/event_timer.h"
#include "soc/register_block.h"

namespace sim {

class Level2Intc;
class NandArray;
class PowerCut;
class RunControl;

class NandCtrl : public RegisterBlock {
public:
    static constexpr uint64_t kBase = 0x10412800;
    static constexpr uint32_t kSize = 0x400;
    static constexpr uint32_t kDoneBit = 1u << 24;
    // Kernel tests only (--nand-test-port): write a page number to kTestPage,
    // then byte << 3 | bit to kTestFlip to flip that stored bit for reads.
    // A block number written to kTestFailBlock makes the next program or
    // erase there fail (status bit 0).
    static constexpr uint32_t kTestPage = 0x1f0;
    static constexpr uint32_t kTestFlip = 0x1f4;
    static constexpr uint32_t kTestFailBlock = 0x1f8;

    struct Options {
        uint64_t flip_seed = 0;
        double flip_rate = 0;  // read disturbances per bit read
        bool test_port = false;
        bool absent = false;  // no chip on chip select 0 either
    };

    NandCtrl(Clock& clock, Level2Intc& l2, NandArray& chip, PowerCut& power, RunControl& run, const Options& o);
    ~NandCtrl() override;

    const char* name() const override { return "nand"; }
    void reset() override;

    // The ECC as the current configuration of chip select 0 computes it:
    // completes a page's spare area for its data (data-only images).
    void fill_spare(uint32_t page, uint8_t* raw) const;

protected:
    uint32_t read32(uint32_t off) override;
    void write32(uint32_t off, uint32_t value, uint32_t mask) override;

private:
    struct EccConfig {
        bool on_read, on_write;
        uint32_t sector;      // data bytes per ECC sector
        uint32_t spare;       // spare bytes per ECC sector
        uint32_t capability;  // bits corrected per ECC sector
        uint32_t ecc_bytes;   // 0: no room, no ECC
        bool hamming;
    };

    EccConfig ecc_config(int cs) const;
    // Spare offsets (within the sector's spare) of the ECC bytes.
    std::vector<uint32_t> ecc_positions(const EccConfig& c) const;
    void compute_code(const EccConfig& c, const uint8_t* data, const uint8_t* spare, uint8_t* out) const;

    void start(uint32_t code);
    void finish(uint32_t status, cycles_t delay);
    bool fails_here(uint64_t addr);  // the test port's one failing operation
    cycles_t do_read_sector(uint64_t addr);  // returns the command's time
    void do_program_sector(uint64_t addr);
    void do_erase(uint64_t addr);
    void do_read_id(uint32_t column);
    void do_parameter_read(uint32_t column);
    void do_read_spare(uint64_t addr);

    uint64_t address() const { return (uint64_t(ext_addr_ & 0xffff) << 32) | addr_; }
    int cs() const { return int(ext_addr_ >> 16); }
    // The selected chip select has the chip (only 0 can).
    bool chip_here() const { return cs() == 0 && !opt_.absent; }
    uint8_t spare_byte(const uint32_t* regs, uint32_t i) const { return uint8_t(regs[i / 4] >> (24 - 8 * (i % 4))); }
    void set_spare_byte(uint32_t* regs, uint32_t i, uint8_t v);
    cycles_t us(uint32_t n) const { return clock_.cpu_hz() / 1000000 * n; }

    Clock& clock_;
    Level2Intc& l2_;
    NandArray& chip_;
    PowerCut& power_;
    RunControl& run_;
    Options opt_;
    EventTimer timer_;
    std::mt19937_64 flip_rng_;

    uint32_t cmd_ = 0, ext_addr_ = 0, addr_ = 0, cs_select_ = 0, cs_xor_ = 0;
    uint32_t spare_rd_[8] = {}, spare_wr_[8] = {};
    uint32_t acc_[8] = {}, cfg_[8] = {}, timing1_[8] = {}, timing2_[8] = {};
    uint32_t id_ = 0, id_ext_ = 0, intfc_status_ = 0xC0;
    uint32_t corr_ext_ = 0, corr_ = 0, unc_ext_ = 0, unc_ = 0, threshold_ = 0;
    uint32_t cache_[128] = {};
    uint32_t test_page_ = 0;
    uint32_t fail_block_ = ~0u;
    bool busy_ = false;
    uint32_t open_page_ = ~0u;  // the page in the chip's page register
    // Read disturbances of the ECC sector being read (both halves of a
    // 1 KiB sector see the same ones).
    uint64_t disturbed_key_ = ~0ull;
    std::vector<uint32_t> disturbed_;  // raw-page bit positions
};

}  // namespace sim
