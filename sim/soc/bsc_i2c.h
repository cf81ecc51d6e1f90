// One of the chip's three BSC I2C masters (the kernel's I2C controller
// driver is a test module). The master runs one chunk of a message at a
// time, of up to 32 bytes held in a data window, and raises its level-1
// line when the chunk is done.
//
//   +0x00 ADDR    bits 0-9 the target address, bit 15 a 10-bit address
//   +0x04 COUNT   bytes in the chunk (0-32; 0 with a start: the address alone)
//   +0x08 CTL     bit 0 READ; bit 1 NO_START (the chunk goes on with the
//                 open message: no start or address); bit 2 NO_STOP (the
//                 message ends without a stop: the next chunk starts with a
//                 repeated start); bit 3 INT_EN; bit 4 MORE (the message
//                 goes on in the next chunk: no stop, and a read's last byte
//                 is acknowledged); bits 8-9 bus speed (0 100 kHz, 1 400
//                 kHz, 2 1 MHz, 3 50 kHz)
//   +0x0C CMD     write 1: GO (ignored while BUSY); write 2: ABORT (a stop on
//                 the wires, whatever state the master was in; the data and
//                 status clear)
//   +0x10 STATUS  bit 0 BUSY; bit 1 DONE, bit 2 NACK (the address or a
//                 written byte was not acknowledged, or NO_START without an
//                 open message), bit 3 ARB_LOST (another master won the
//                 bus): write 1s to clear them; bits 8-13 bytes moved
//   +0x20..+0x3C  DATA: the chunk's bytes, byte i in bits (i % 4) * 8 of
//                 word i / 4
//
// The line is asserted while DONE and INT_EN are set. A chip that holds
// the clock keeps the master BUSY until it lets go or ABORT.
#pragma once

#include <cstdint>

#include "core/clock.h"
#include "core/device.h"
#include "media/i2c_bus.h"
#include "soc/event_timer.h"
#include "soc/register_block.h"

namespace sim {

class BscI2c : public RegisterBlock {
public:
    static constexpr int kBuses = 3;
    static constexpr uint64_t kBase[kBuses] = {0x10406200, 0x10406240, 0x10406280};
    static constexpr int kLine[kBuses] = {36, 37, 38};
    static constexpr uint32_t kSize = 0x40;
    static constexpr uint32_t kWindow = 32;

    enum Reg : uint32_t {
        kRegAddr = 0x00, kRegCount = 0x04, kRegCtl = 0x08, kRegCmd = 0x0C, kRegStatus = 0x10, kRegData = 0x20,
    };
    enum : uint32_t {
        kAddrTen = 1u << 15,
        kCtlRead = 1u << 0, kCtlNoStart = 1u << 1, kCtlNoStop = 1u << 2, kCtlIntEn = 1u << 3, kCtlMore = 1u << 4,
        kCmdGo = 1, kCmdAbort = 2,
        kStBusy = 1u << 0, kStDone = 1u << 1, kStNack = 1u << 2, kStArbLost = 1u << 3,
    };

    BscI2c(int index, Clock& clock, IrqLine& l1, I2cBus& bus)
        : index_(index), clock_(clock), l1_(l1), bus_(bus), done_(clock) {}
    const char* name() const override { return kNames[index_]; }
    void reset() override;

protected:
    uint32_t read32(uint32_t off) override;
    void write32(uint32_t off, uint32_t value, uint32_t mask) override;

private:
    static constexpr const char* kNames[kBuses] = {"bsc-i2c0", "bsc-i2c1", "bsc-i2c2"};
    void go();
    void abort();
    void finish(uint32_t status, uint32_t bits, int64_t hold_us);
    void update_line();

    int index_;
    Clock& clock_;
    IrqLine& l1_;
    I2cBus& bus_;
    EventTimer done_;
    uint32_t addr_ = 0, count_ = 0, ctl_ = 0, status_ = 0;
    uint8_t data_[kWindow] = {};
    I2cChip* open_ = nullptr;  // the chip of the message in progress
    bool open_read_ = false;
    bool line_ = false;
};

}  // namespace sim
