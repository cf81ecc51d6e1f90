// The chip's SPI master (window at 0x10413200, level-1 line 32): eight
// chip-select lines driven by software and a 64-byte data buffer shifted
// out and in, full duplex, one byte per 8 clocks of SCK = 54 MHz /
// (2 x (DIV + 1)). The chips behind the lines are SpiSlave models.
//
//   +0x00 ID       read-only kId ("SPIM")
//   +0x04 CTRL     bits 0-1 clock mode (phase, polarity; kept, the models
//                  take every mode), bit 2 least significant bit first,
//                  bits 8-15 DIV
//   +0x08 CS       bit j = level of chip-select line j (reset: all high)
//   +0x0C COUNT    write N (1-64): shift buffer bytes 0..N-1; reads the
//                  bytes still to shift (0 when idle)
//   +0x10 STATUS   bit 0 busy (read-only), bit 1 done (write 1 to clear)
//   +0x14 IRQ_EN   bit 0: done raises line 32
//   +0x40-0x7f     TX buffer: byte i in word i / 4, bits 8 x (i % 4) up
//   +0x80-0xbf     RX buffer, the same layout
// Writes to CS, CTRL, COUNT or the TX buffer while busy are ignored.
//
// With the test port (--spi-test-port, never on the box) kernel tests read
// what crossed the wires, oldest first:
//   +0x100 LOG_COUNT  entries waiting; bit 31: entries were lost (full)
//   +0x104 LOG_READ   pops one entry (0 when empty):
//                     chip select: bits 31-30 = 1, bits 2-0 line, bit 8 level
//                     byte:        bits 31-30 = 2, bits 7-0 MOSI, 15-8 MISO,
//                                  23-16 the CS register while it crossed
//   +0x108 LOG_CLEAR  write: empties the log
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "core/clock.h"
#include "core/device.h"
#include "soc/register_block.h"
#include "soc/spi_slave.h"

namespace sim {

class SpiMaster : public RegisterBlock {
public:
    static constexpr uint64_t kBase = 0x10413200;
    static constexpr uint32_t kSize = 0x188;
    static constexpr int kLine = 32;
    static constexpr unsigned kLines = 8;
    static constexpr unsigned kBuffer = 64;
    static constexpr uint64_t kRefHz = 54'000'000;
    static constexpr uint32_t kId = 0x4d495053;  // "SPIM" in memory order
    static constexpr size_t kLogMax = 8192;

    enum Reg : uint32_t {
        kRegId = 0x00, kRegCtrl = 0x04, kRegCs = 0x08, kRegCount = 0x0C, kRegStatus = 0x10, kRegIrqEn = 0x14,
        kRegTx = 0x40, kRegRx = 0x80, kRegLogCount = 0x100, kRegLogRead = 0x104, kRegLogClear = 0x108,
    };
    enum : uint32_t {
        kCtrlLsbFirst = 1u << 2, kStatusBusy = 1u << 0, kStatusDone = 1u << 1,
        kLogCs = 1u << 30, kLogByte = 2u << 30, kLogLost = 1u << 31,
    };

    struct Options {
        bool test_port = false;
    };
    SpiMaster(Clock& clock, IrqLine& l1, Options opt) : clock_(clock), l1_(l1), opt_(opt) {}
    const char* name() const override { return "spi-master"; }
    void reset() override;

    // Puts a chip on a line (replacing what was there).
    void attach(unsigned cs, std::unique_ptr<SpiSlave> slave, bool active_high);
    SpiSlave* slave(unsigned cs) const { return cs < kLines ? slots_[cs].slave.get() : nullptr; }
    // The log as the test port shows it (what host tests read directly).
    const std::deque<uint32_t>& log() const { return log_; }

protected:
    uint32_t read32(uint32_t off) override;
    void write32(uint32_t off, uint32_t value, uint32_t mask) override;

private:
    struct Slot {
        std::unique_ptr<SpiSlave> slave;
        bool active_high = false;
    };

    bool busy() const { return left_ != 0; }
    bool selected(unsigned cs, uint32_t levels) const {
        return ((levels >> cs) & 1) == (slots_[cs].active_high ? 1u : 0u);
    }
    void set_cs(uint32_t levels);
    void start(uint32_t count);
    void finish();
    void update_irq();
    void note(uint32_t entry);

    Clock& clock_;
    IrqLine& l1_;
    Options opt_;
    Slot slots_[kLines];
    uint32_t ctrl_ = 0, cs_ = 0xff, status_ = 0, irq_en_ = 0, left_ = 0;
    uint8_t tx_[kBuffer] = {}, rx_[kBuffer] = {};
    uint64_t event_ = 0;
    bool line_ = false, lost_ = false;
    std::deque<uint32_t> log_;
};

}  // namespace sim
