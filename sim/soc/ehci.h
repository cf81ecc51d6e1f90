// The EHCI 1.0 controller of the USB host block (0x10480300, level-1 line
// 66), with its OHCI companion (soc/ohci.h) behind the same connectors.
//
// While running, FRINDEX advances every 125 us of virtual time. Each
// microframe, with the schedules enabled, the model walks the periodic
// frame list (interrupt queue heads whose S-mask holds the microframe; one
// transaction each) and then the asynchronous ring of queue heads, moving
// up to a high-speed microframe's worth of bulk and control data: queue
// heads fetch active qTDs into their overlay (data toggle from the qTD
// when DTC is set, alternate next after a short IN), transactions move
// the bytes by DMA and write the token back to the qTD and the overlay.
// A stall halts the qTD; a device that does not answer costs one error
// count per microframe until the qTD halts with a transaction error. The
// async-advance doorbell is answered at the end of the microframe. iTDs
// and siTDs are not modelled.
//
// Full- and low-speed queue heads run as split transactions through the
// translator of the hub their capabilities word names (hub address and
// port): a start split (in a microframe of the S-mask for interrupt queue
// heads) sets the token's split state, a complete split collects the
// outcome (NYET: not ready, tried again; for interrupt queue heads only in
// the microframes of the C-mask, and an outcome that misses the frame's
// last one counts an error with the missed-microframe bit, as does a wrong
// hub, port or speed).
//
// Root ports: two, with port power control. With CONFIGFLAG 0 every port
// belongs to the companion. A port reset enables the port only for a
// high-speed device; a full- or low-speed device leaves it disabled, and
// setting the port owner hands the connector to OHCI (the EHCI port reads
// disconnected with a connect change).
//
// Test port (--usb-test-port, never on the box), at offsets the block
// leaves unused:
//   +0xf0  bit 0: the async-advance doorbell is never answered; bit 1:
//          OHCI's frame counter stops; bit 2: the controller is gone
//          (every register reads all ones, nothing runs)
//   +0xf4  write: connector (0 or 1) | 0x100 plugs its device back in,
//          | 0x200 pulls it, | 0x400 pulls it when the chip next powers
//          down (a stick taken out while the box sleeps); read: bit n set
//          while connector n has one
//   +0xf8  the keyboard: HID usage | 0x100 presses it, without releases;
//          read: its LED report (bit 0 Num Lock, bit 1 Caps Lock)
//   +0xfc  the mouse moves: dx | dy << 8 | buttons << 16 (dx, dy signed)
//   +0xe8  read: the hub's port lights, four bits a port (the selector
//          last set: 0 automatic, 1 amber, 2 green, 3 off)
#pragma once

#include <cstdint>

#include "core/clock.h"
#include "core/device.h"
#include "media/usb_hid.h"
#include "media/usb_hub.h"
#include "media/usb_unifying.h"
#include "soc/dma_word.h"
#include "soc/event_timer.h"
#include "soc/ohci.h"
#include "soc/register_block.h"
#include "soc/usb_root_port.h"

namespace sim {

class Ehci : public RegisterBlock {
public:
    static constexpr uint64_t kBase = 0x10480300;
    static constexpr uint32_t kSize = 0x100;
    static constexpr int kLine = 66;
    static constexpr int kPorts = Ohci::kPorts;

    struct Options {
        bool test_port = false;
    };
    Ehci(Clock& clock, IrqLine& l1, PhysMemory& mem, UsbRootPort* ports, Ohci& companion, Options opt);

    const char* name() const override { return "ehci"; }
    void reset() override;

    // Whether connector i is routed to the companion.
    bool companion_owns(int i) const { return port_[i].owner; }
    // A device was plugged into or pulled from connector i.
    void connector_changed(int i);
    // The device on connector i signals resume.
    void resume_signalled(int i);

    // The HID devices the test port's input registers feed (none: ignored).
    void set_input_devices(UsbHid* keyboard, UsbHid* mouse, UsbUnifying* receiver = nullptr) {
        keyboard_ = keyboard;
        mouse_ = mouse;
        receiver_ = receiver;
    }
    // The hub whose lights the test port reads (none: 0).
    void set_test_hub(const UsbHub* hub) { hub_ = hub; }

    // What the test port sets, for host tests.
    void set_drop_iaa(bool on) { drop_iaa_ = on; }
    void set_gone(bool on) { gone_ = on; }

protected:
    uint32_t read32(uint32_t off) override;
    void write32(uint32_t off, uint32_t value, uint32_t mask) override;

private:
    struct Port {
        bool connected = false, enabled = false, suspended = false, resuming = false, resetting = false;
        bool powered = false, owner = true;
        uint32_t changes = 0;  // connect, enable and over-current change bits
        uint32_t wake_test = 0;  // wake and test-control bits, kept as written
    };
    enum class Xfer { Done, Wait, Halted, Again };

    void hc_reset();
    bool running() const { return running_; }
    uint32_t frindex() const { return frindex_at(clock_.now()); }
    uint32_t frindex_at(cycles_t t) const;
    void command_written(uint32_t old);
    void schedule_tick(cycles_t after);
    void tick();
    void run_async(int& budget);
    void run_periodic(uint32_t frindex, int& budget);
    bool run_qh(uint32_t qh_addr, int& budget, bool periodic);
    void run_itd(uint32_t addr, uint32_t uframe, int& budget);
    void run_sitd(uint32_t addr, uint32_t uframe, int& budget);
    Xfer transfer(uint32_t* q, int& budget, bool periodic);
    Xfer split_transfer(uint32_t* q, int& budget, bool periodic);
    Xfer packet_acked(uint32_t* q, uint32_t n, const uint8_t* buf, size_t got, bool periodic);
    Xfer packet_error(uint32_t* q, uint32_t extra);
    Xfer packet_stalled(uint32_t* q);
    void buffer_io(const uint32_t* q, uint8_t* data, uint32_t len, bool to_memory);
    static void buffer_advance(uint32_t* q, uint32_t len);
    void finish_qtd(uint32_t* q, uint32_t token);
    UsbDevice* route(uint8_t addr) const;

    uint32_t portsc(int i) const;
    void port_write(int i, uint32_t v);
    void update_port(int i);
    void port_change(int i, uint32_t bits);
    void update_irq();

    uint32_t rd(uint32_t pa) { return dma_read32(mem_, pa); }
    void wr(uint32_t pa, uint32_t v) { dma_write32(mem_, pa, v); }

    Clock& clock_;
    IrqLine& l1_;
    PhysMemory& mem_;
    UsbRootPort* ports_;
    Ohci& ohci_;
    Options opt_;
    EventTimer tick_timer_;
    UsbDevice* last_[kPorts] = {};  // the connector's device while pulled (test port)
    uint32_t pull_at_power_down_ = 0;  // connectors to pull at the next chip reset (test port)

    uint32_t cmd_ = 0, sts_ = 0, intr_ = 0, ctrlds_ = 0, periodic_base_ = 0, async_addr_ = 0;
    bool configflag_ = false;
    bool running_ = false;
    uint32_t frindex_base_ = 0;
    cycles_t run_start_ = 0;
    cycles_t tick_time_ = 0;  // when the microframe being run began
    uint32_t tune_[2] = {};
    Port port_[kPorts];
    bool drop_iaa_ = false, gone_ = false;
    UsbHid* keyboard_ = nullptr;
    UsbHid* mouse_ = nullptr;
    UsbUnifying* receiver_ = nullptr;
    const UsbHub* hub_ = nullptr;
};

}  // namespace sim
