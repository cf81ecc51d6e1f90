// Transport-stream input (--ts FILE.ts[,loop][,rate=BITS]): a receiver
// front end's output as a bus master writes it, into a ring in guest RAM
// that the driver gives, with an interrupt every THRESH bytes. Not the
// box's own transport block; it gives the digital-TV bridge driver a real
// stream to take in. Paced at RATE bits per second, a full ring loses
// whole chunks (OVERFLOW); unpaced, the input waits for the driver.
//
//   +0x00 ID       read-only kId ("TSIN")
//   +0x04 CTRL     bit 0 run, bit 1 interrupt enable
//   +0x08 STATUS   bit 0 data (THRESH bytes since the last clear), bit 1
//                  overflow, bit 2 end of input; write 1s to clear bits 0-1
//   +0x0C BASE     physical address of the ring
//   +0x10 SIZE     ring size in bytes (a multiple of 188, at least 2 chunks)
//   +0x14 WPTR     read-only: the offset the input writes next
//   +0x18 RPTR     the offset the driver reads next (it writes it back)
//   +0x1C THRESH   bytes between data interrupts (default 1316)
//   +0x20 RATE     read-only: the input's rate in bits per second (0: unpaced)
//   +0x24 DROPPED  read-only: bytes lost to a full ring
//   +0x28 TOTAL    read-only: bytes written to the ring (low 32 bits)
//   +0x2C LOOPS    read-only: times the file started again
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/device.h"
#include "soc/register_block.h"

namespace sim {

class TsInput : public RegisterBlock {
public:
    static constexpr uint64_t kBase = 0x10FD0000;
    static constexpr uint32_t kSize = 0x30;
    static constexpr uint32_t kId = 0x4E495354;  // "TSIN" in memory order
    static constexpr int kLine = 84;
    static constexpr uint32_t kChunk = 7 * 188;
    // Unpaced input: one chunk every this many nanoseconds of virtual time.
    static constexpr uint64_t kUnpacedNs = 20000;

    enum Reg : uint32_t {
        kRegId = 0x00, kRegCtrl = 0x04, kRegStatus = 0x08, kRegBase = 0x0C, kRegSize = 0x10, kRegWptr = 0x14,
        kRegRptr = 0x18, kRegThresh = 0x1C, kRegRate = 0x20, kRegDropped = 0x24, kRegTotal = 0x28, kRegLoops = 0x2C,
    };
    enum : uint32_t { kCtrlRun = 1, kCtrlIrq = 2 };
    enum : uint32_t { kStatData = 1, kStatOverflow = 2, kStatEnd = 4 };

    TsInput(Clock& clock, IrqLine& l1, PhysMemory& mem, std::vector<uint8_t> data, bool loop, uint64_t rate)
        : clock_(clock), l1_(l1), mem_(mem), data_(std::move(data)), loop_(loop), rate_(rate) {}
    const char* name() const override { return "ts-input"; }
    void reset() override;

protected:
    uint32_t read32(uint32_t off) override;
    void write32(uint32_t off, uint32_t value, uint32_t mask) override;

private:
    uint32_t ring_free() const;
    void schedule_next();
    void deliver();
    void update_irq();

    Clock& clock_;
    IrqLine& l1_;
    PhysMemory& mem_;
    std::vector<uint8_t> data_;
    bool loop_;
    uint64_t rate_;
    uint32_t ctrl_ = 0, status_ = 0, base_ = 0, size_ = 0, wptr_ = 0, rptr_ = 0, thresh_ = kChunk;
    uint32_t dropped_ = 0, total_ = 0, loops_ = 0, since_irq_ = 0;
    size_t pos_ = 0;  // next byte of the file
    uint64_t event_ = 0;
    bool line_ = false;
};

}  // namespace sim
