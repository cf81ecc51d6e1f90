// A legacy taskfile disk controller for kernel tests (--sff-disk or
// --sff-cdrom; the box has none): one channel with the classic command-block
// and control-block registers, a bus-master DMA engine and an interrupt
// line, with a SataDisk or AtapiCdrom as its device 0 (no device 1).
//
// Registers (byte offsets; the data register takes 16- and 32-bit accesses):
//   +0x00 data       +0x01 error/feature  +0x02 sector count  +0x03 LBA low
//   +0x04 LBA mid    +0x05 LBA high       +0x06 device        +0x07 status/command
//   +0x08 alternate status / device control (nIEN 0x02, SRST 0x04, HOB 0x80)
//   +0x10 bus-master command (start 0x01, device-to-memory 0x08)
//   +0x12 bus-master status (active 0x01, error 0x02, interrupt 0x04; write 1 to clear)
//   +0x14 PRD table address (32 bits)
// and, for tests, past the channel:
//   +0x20 read: kId ("SFF0")
//   +0x24 write: a fault for the next command (kFault*; 0 clears a stuck one)
//   +0x28 write 1: the device raises its interrupt now, for nothing
//   +0x2c bit 0: the device answers at once (no virtual time), for benchmarks
//   +0x30 read: commands the device accepted; +0x34 the last command code
//
// Reading the status register acknowledges the interrupt; the alternate
// status does not. The line follows the device's interrupt unless nIEN is
// set. PIO reads interrupt before each DRQ block and not after the last;
// PIO writes want their first block without an interrupt and interrupt
// after each block; READ/WRITE MULTIPLE move the SET MULTIPLE count per
// block (16 after power-on). A DMA command waits for the engine's start bit
// and then moves its data through the PRD table; the end raises the
// device's interrupt and the engine's interrupt bit. A PRD table that ends
// before the data or points outside RAM sets the engine's error bit.
// Packet commands take a 12-byte packet by PIO and move their data by PIO
// in pieces of the byte-count limit, or by DMA when the feature's bit 0 asks.
#pragma once

#include <cstdint>
#include <vector>

#include "core/clock.h"
#include "core/device.h"
#include "media/ata_device.h"

namespace sim {

class SffIde : public MmioDevice {
public:
    static constexpr uint64_t kBase = 0x10FD0000;
    static constexpr uint32_t kSize = 0x40;
    static constexpr int kLine = 90;
    static constexpr uint32_t kId = 0x30464653;  // "SFF0" in memory order
    // Between DRQ blocks and after a reset's release.
    static constexpr uint64_t kBlockUs = 2;
    static constexpr uint64_t kResetUs = 200;

    enum Fault : uint32_t {
        kFaultNone = 0,
        kFaultNoDrq = 1,         // a PIO read's first block interrupts without DRQ or ERR
        kFaultDrqErr = 2,        // a PIO read offers its block with ERR, and DRQ stays after it
        kFaultBusyAfterDma = 3,  // a DMA command interrupts with BSY still set
        kFaultSwallow = 4,       // the command is never answered (a reset ends it)
        kFaultStuckBusy = 5,     // BSY from the next command on, through resets
        kFaultStatus7F = 6,      // as kFaultDrqErr with a status of 0x7F
        kFaultBusyIrq = 7,       // as kFaultSwallow, but it interrupts once while busy
    };

    SffIde(Clock& clock, IrqLine& l1, PhysMemory& mem) : clock_(clock), l1_(l1), mem_(mem) {}
    void attach(AtaDevice* dev) { dev_ = dev; }

    const char* name() const override { return "sff-ide"; }
    uint32_t read(uint32_t offset, int size) override;
    void write(uint32_t offset, uint32_t value, int size) override;
    void reset() override;

private:
    enum class Phase { Idle, Busy, Packet, DataIn, DataOut, DmaWait };

    uint8_t status_read(bool ack);
    void command(uint8_t code);
    void start(const AtaPlan& plan);
    void after(uint64_t us, Clock::Callback cb);
    void wait_dma();
    void next_block(uint8_t ireason);
    void offer_in();
    void want_out(bool irq);
    void block_done();
    void packet_done();
    void run_dma();
    bool dma_move(bool to_memory);
    void finish(const AtaRegs& out);
    void raise();
    void update_line();
    void set_devctl(uint8_t v);
    void signature();
    uint32_t data_read(int size);
    void data_write(uint32_t value, int size);
    bool packet_cmd() const { return cmd_.command == kCmdPacket; }

    Clock& clock_;
    IrqLine& l1_;
    PhysMemory& mem_;
    AtaDevice* dev_ = nullptr;

    // Taskfile: the current value and the one before (read with HOB).
    uint8_t feature_[2] = {}, nsect_[2] = {}, lbal_[2] = {}, lbam_[2] = {}, lbah_[2] = {};
    uint8_t device_ = 0, error_ = 0, status_ = 0, devctl_ = 0x08;
    bool intrq_ = false, line_ = false;
    // Bus-master engine.
    uint8_t bm_cmd_ = 0, bm_status_ = 0;
    uint32_t prd_ = 0;

    Phase phase_ = Phase::Idle;
    AtaRegs cmd_;
    uint8_t packet_[16] = {};
    AtaPlan plan_;
    AtaRegs out_;
    std::vector<uint8_t> data_;
    size_t pos_ = 0, block_end_ = 0;
    uint32_t multiple_ = 16;
    uint64_t event_ = 0;

    uint32_t fault_ = kFaultNone, armed_ = kFaultNone;
    bool stuck_ = false;
    bool instant_ = false;
    uint32_t commands_ = 0;
    uint8_t last_command_ = 0;
};

}  // namespace sim
