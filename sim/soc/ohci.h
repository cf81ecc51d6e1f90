// The OHCI 1.0a companion of the USB host block (0x10480400, level-1 line
// 67): full- and low-speed devices whose EHCI port was handed over. While
// operational it runs one 1 ms frame after another in virtual time: the
// frame number in the HCCA, the interrupt tree of the HCCA's 32 heads, the
// control and bulk lists (while their filled bits are set), and retired
// transfer descriptors on the done queue, written back to the HCCA with
// the delay-interrupt counter. Isochronous descriptors run one packet a
// frame while isochronous processing is enabled.
//
// The root hub has the block's connectors as ports with per-port power;
// a port reset lasts 10 ms.
#pragma once

#include <cstdint>
#include <functional>

#include "core/clock.h"
#include "core/device.h"
#include "soc/dma_word.h"
#include "soc/event_timer.h"
#include "soc/register_block.h"
#include "soc/usb_root_port.h"

namespace sim {

class Ohci : public RegisterBlock {
public:
    static constexpr uint64_t kBase = 0x10480400;
    static constexpr uint32_t kSize = 0x100;
    static constexpr int kLine = 67;
    static constexpr int kPorts = 2;

    // `companion_owns(i)`: whether EHCI routes connector i here.
    Ohci(Clock& clock, IrqLine& l1, PhysMemory& mem, UsbRootPort* ports, std::function<bool(int)> companion_owns);

    const char* name() const override { return "ohci"; }
    void reset() override;

    // The connector's device or its routing changed: connect change.
    void port_view_changed(int i);
    // The device on connector i signals resume.
    void resume_signalled(int i);
    // Tests: the frame counter stops (no frames, no list processing).
    void set_frames_stopped(bool stopped);
    uint16_t frame_number() const { return fm_number_; }

protected:
    uint32_t read32(uint32_t off) override;
    void write32(uint32_t off, uint32_t value, uint32_t mask) override;

private:
    struct Port {
        bool powered = false, connected = false, enabled = false, suspended = false, resetting = false;
        uint32_t changes = 0;  // bits 16..20 of the status word
    };

    void soft_reset();
    bool operational() const { return ((control_ >> 6) & 3) == 2; }
    void control_written(uint32_t old);
    void schedule_frame(cycles_t after);
    void frame();
    bool process_list(uint32_t head, int& budget, bool periodic);
    bool process_ed(uint32_t ed, int& budget, bool periodic);
    bool process_iso_ed(uint32_t ed_addr, uint32_t* ed, int& budget);
    void retire(uint32_t td_addr, uint32_t* td, uint32_t cc, uint32_t* ed, uint32_t ed_addr, bool halt);
    void to_done_queue(uint32_t td_addr, uint32_t* td, uint32_t* ed, uint32_t ed_addr, bool halt);
    UsbDevice* route(uint8_t addr) const;
    void port_write(int i, uint32_t v);
    void port_change(int i, uint32_t bits);
    void set_power(int i, bool on);
    uint32_t port_status(int i) const;
    void update_irq();

    uint32_t rd(uint32_t pa) { return dma_read32(mem_, pa); }
    void wr(uint32_t pa, uint32_t v) { dma_write32(mem_, pa, v); }

    Clock& clock_;
    IrqLine& l1_;
    PhysMemory& mem_;
    UsbRootPort* ports_;
    std::function<bool(int)> companion_owns_;
    EventTimer frame_timer_;
    EventTimer reset_timer_[kPorts];

    uint32_t control_ = 0, cmd_status_ = 0, int_status_ = 0, int_enable_ = 0, hcca_ = 0;
    uint32_t period_cur_ = 0, ctrl_head_ = 0, ctrl_cur_ = 0, bulk_head_ = 0, bulk_cur_ = 0, done_head_ = 0;
    uint32_t fm_interval_ = 0, periodic_start_ = 0, ls_threshold_ = 0;
    uint16_t fm_number_ = 0;
    cycles_t frame_start_ = 0;
    bool fm_toggle_ = false;
    int di_counter_ = 7;
    uint32_t rh_a_ = 0, rh_b_ = 0;
    bool remote_wake_ = false;
    bool frames_stopped_ = false;
    Port port_[kPorts];
};

}  // namespace sim
