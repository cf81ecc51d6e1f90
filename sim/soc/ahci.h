// The BCM7362's SATA host adapter: an AHCI 1.3 controller with two ports
// (0x10181000, 64 KiB window, level-1 line 87), 32-bit DMA, 32 command
// slots, NCQ, staggered spin-up off, 3.0 Gbps links.
//
// Each port fetches command headers from its command list, the command FIS
// and PRD table from the command table, moves data by DMA through the PRD
// entries and posts the device's answers in its received-FIS area (D2H
// register at 0x40, PIO setup at 0x20, set-device-bits at 0x58), raising
// the matching PxIS bits. The device behind a port (AtaDevice) works on one
// command at a time in virtual time; queued commands (FPDMA) are accepted
// at once and finish with a set-device-bits FIS. A failed command stops the
// port (task-file error) until software clears PxCMD.ST.
//
// Links: COMRESET through PxSCTL.DET, speed limited by PxSCTL.SPD, the
// interface power states through PxCMD.ICC (within PxSCTL.IPM), aggressive
// device sleep through PxDEVSLP (an idle port puts its device to sleep after
// DITO milliseconds; CAP2 reports SDS and SADM), soft reset
// through control FISes. PxIS.PCS and PRCS follow SError's X and N bits and
// clear with them.
//
// A port multiplier (SataPmp) on a port takes the commands addressed to its
// control port and hands the others, by the FIS's port field, to the
// device behind that fan-out port; without FIS-based switching software
// talks to one fan-out port at a time. The multiplier's notifications set
// PxSNTF's bit for the port that sent them.
//
// With the test port (--sata-test-port, never on the box) kernel tests
// inject faults, at offsets the controller leaves unused (port p at
// +0xf000 + 0x10 * p, physical 0x10190000 for port 0):
//   +0x0  write 1: the link drops (the device stays; a COMRESET brings it back);
//         bit 1: an incorrect port-multiplier interrupt (PxIS.IPMS)
//   +0x4  write N: the next N commands are taken and never answered
//   +0x8  write LBA: that sector of the disk becomes unreadable (UNC) until written;
//         for a drive with removable media, its medium request (test_medium)
//   +0xc  write 0: unplug the device; 1: plug it back. Reads 1 while present.
// Behind a port multiplier, bits 11:8 of the value written to +0x0 or +0xc
// name fan-out port N as N + 1 (0: the multiplier's own link).
// and for the whole controller:
//   +0xf0f0  bit 0: devices answer at once, taking no virtual time (so that
//            a benchmark counts only the processor's own instructions)
//   +0xf0f4  read: the enclosure messages sent so far
//   +0xf100 + 0x20 * p + 4 * s  read: the last LED word sent for port p,
//            slot s (port-multiplier port)
//
// Enclosure management: LED and SGPIO messages through one 32-byte transmit
// buffer at +0x400 and a receive buffer right after it (EM_LOC). Setting
// EM_CTL.TM sends the message, which takes kEmSendUs; an SGPIO message
// (type 3 in header bits 27:24) is answered with a copy of itself in the
// receive buffer and EM_CTL.MR. EM_CTL.RST clears both at once.
#pragma once

#include <cstdint>
#include <vector>

#include "core/clock.h"
#include "core/device.h"
#include "media/ata_device.h"
#include "media/sata_pmp.h"
#include "soc/register_block.h"

namespace sim {

class DiskImage;

class Ahci : public RegisterBlock {
public:
    static constexpr uint64_t kBase = 0x10181000;
    static constexpr uint32_t kSize = 0x10000;
    static constexpr int kLine = 87;
    static constexpr int kPorts = 2;
    // Virtual time from COMRESET's release to the device's COMINIT, and
    // from there to its signature FIS.
    static constexpr uint64_t kLinkUpUs = 100;
    static constexpr uint64_t kSignatureUs = 500;

    struct Options {
        bool test_port = false;
        bool no_sntf = false;  // CAP.SSNTF clear: no SNotification register
    };
    Ahci(Clock& clock, IrqLine& l1, PhysMemory& mem, Options opt);
    ~Ahci() override;

    // What is plugged into port `p` (null: nothing). `disk` (may be null)
    // is the medium the test port's UNC injection marks.
    void attach(int p, AtaDevice* dev, DiskImage* disk = nullptr);
    // A port multiplier on port `p`, with what is plugged into it.
    void attach_pmp(int p, SataPmp* pmp);

    // Faults, as the test port injects them.
    void drop_link(int p);
    void swallow_commands(int p, uint32_t n);
    void set_present(int p, bool present);
    // The same behind port `p`'s multiplier, on fan-out port `fan`.
    void drop_fan_out_link(int p, int fan);
    void set_fan_out_present(int p, int fan, bool present);
    // The test port's medium request for the drive on a fan-out port.
    void fan_out_medium(int p, int fan, uint32_t value);
    // The same for the drive on port `p` (AtaDevice::test_medium's values),
    // told to the host when it asked for notifications.
    void medium_request(int p, uint32_t value);
    void set_instant(bool on) { instant_ = on; }

    const char* name() const override { return "ahci"; }
    void reset() override;

protected:
    uint32_t read32(uint32_t off) override;
    void write32(uint32_t off, uint32_t value, uint32_t mask) override;

private:
    struct Port;
    struct Command;

    uint32_t port_read(Port& p, uint32_t reg);
    void port_write(Port& p, uint32_t reg, uint32_t value);
    uint32_t port_is(const Port& p) const;
    void update_irq();
    void reset_port(Port& p);

    // Link.
    void comreset_start(Port& p);
    void comreset_release(Port& p);
    void link_up(Port& p);
    void link_down(Port& p, uint32_t serr_bits, uint32_t det);
    void send_signature(Port& p, AtaDevice* dev, int pm);
    // Fan-out links of a port multiplier.
    void fan_out_sctl(Port& p, int fan, uint32_t old_det);
    void fan_out_link_up(Port& p, int fan);
    void pmp_notify(Port& p);
    void notify(Port& p, int pm);
    void set_power_state(Port& p, uint32_t icc);
    void enter_idle_power_state(Port& p);

    // Commands.
    void fetch(Port& p);
    void start_slot(Port& p, int slot);
    void control_fis(Port& p, int slot, const uint8_t* fis, AtaDevice* dev, int pm);
    AtaDevice* target(Port& p, int pm);
    void finish(Port& p, int slot);
    void cancel_commands(Port& p);
    bool move_data(Port& p, Command& c, std::vector<uint8_t>& data, bool to_memory, uint32_t& moved);
    void post_fis(Port& p, uint32_t offset, const uint8_t* fis, size_t len);
    void post_d2h(Port& p, const AtaRegs& r, bool interrupt, int pm = 0);
    void set_tfd(Port& p, uint8_t status, uint8_t error) { set_tfd_bits(p, uint32_t(error) << 8 | status); }
    void set_tfd_bits(Port& p, uint32_t v);

    void test_port_write(uint32_t off, uint32_t value);
    uint32_t test_port_read(uint32_t off);
    void em_ctl_write(uint32_t value);
    void em_send();

    Clock& clock_;
    IrqLine& l1_;
    PhysMemory& mem_;
    Options opt_;
    uint32_t ghc_ = 0;
    uint32_t is_ = 0;
    bool line_ = false;
    bool instant_ = false;
    std::vector<Port> ports_;
    // Enclosure management.
    static constexpr uint32_t kEmBufOff = 0x400, kEmBufDwords = 8, kEmSlots = 8;
    static constexpr uint64_t kEmSendUs = 200;
    uint32_t em_ctl_ = 0;  // MR and TM (the rest is read only)
    uint32_t em_buf_[2 * kEmBufDwords] = {};
    uint32_t em_led_[kPorts][kEmSlots] = {};
    uint32_t em_sent_ = 0;
    uint64_t em_event_ = 0;
};

}  // namespace sim
