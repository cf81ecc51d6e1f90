#include "soc/ahci.h"

#include <algorithm>
#include <cstring>

#include "media/disk_image.h"
#include "soc/log.h"

namespace sim {

namespace {

// Host registers.
enum : uint32_t {
    kCap = 0x00, kGhc = 0x04, kIs = 0x08, kPi = 0x0c, kVs = 0x10, kCccCtl = 0x14, kCccPorts = 0x18,
    kEmLoc = 0x1c, kEmCtl = 0x20, kCap2 = 0x24, kBohc = 0x28,
    kPortBase = 0x100, kPortStride = 0x80, kTestBase = 0xf000, kTestInstant = 0xf0f0,
};
// Port registers.
enum : uint32_t {
    kPxClb = 0x00, kPxClbu = 0x04, kPxFb = 0x08, kPxFbu = 0x0c, kPxIs = 0x10, kPxIe = 0x14, kPxCmd = 0x18,
    kPxTfd = 0x20, kPxSig = 0x24, kPxSsts = 0x28, kPxSctl = 0x2c, kPxSerr = 0x30, kPxSact = 0x34, kPxCi = 0x38,
    kPxSntf = 0x3c, kPxFbs = 0x40, kPxDevslp = 0x44,
};
enum : uint32_t { kGhcHr = 1u << 0, kGhcIe = 1u << 1, kGhcAe = 1u << 31 };
enum : uint32_t {
    kCmdSt = 1u << 0, kCmdSud = 1u << 1, kCmdPod = 1u << 2, kCmdClo = 1u << 3, kCmdFre = 1u << 4,
    kCmdFr = 1u << 14, kCmdCr = 1u << 15, kCmdAlpe = 1u << 26, kCmdAsp = 1u << 27, kCmdIccShift = 28,
    // Bits software may set and read back: SUD, POD, FRE, PMA, ATAPI,
    // DLAE, ALPE, ASP (the rest are status or self-clearing).
    kCmdWritable = kCmdSud | kCmdPod | kCmdFre | (1u << 17) | (1u << 24) | (1u << 25) | (1u << 26) | (1u << 27),
};
enum : uint32_t {
    kIsDhrs = 1u << 0, kIsPss = 1u << 1, kIsSdbs = 1u << 3, kIsUfs = 1u << 4, kIsPcs = 1u << 6,
    kIsPrcs = 1u << 22, kIsIpms = 1u << 23, kIsHbfs = 1u << 29, kIsTfes = 1u << 30,
};
enum : uint32_t { kSerrN = 1u << 16, kSerrX = 1u << 26 };
enum : uint8_t { kFisH2d = 0x27, kFisD2h = 0x34, kFisSdb = 0xa1, kFisPioSetup = 0x5f };
enum : uint8_t { kSrst = 0x04 };

// Enclosure management: LED and SGPIO messages, a transmit and a receive
// buffer, activity LEDs left to software.
constexpr uint32_t kCapEms = 1u << 6;
enum : uint32_t {
    kEmCtlMr = 1u << 0, kEmCtlTm = 1u << 8, kEmCtlRst = 1u << 9, kEmCtlLed = 1u << 16, kEmCtlSgpio = 1u << 19,
};
constexpr uint32_t kEmMsgSgpio = 3;
// CAP: NCQ, SNotification, ALPM, CLO, 3.0 Gbps, AHCI only, port
// multipliers with FIS-based switching, multiple DRQ blocks, slumber and
// partial, 32 slots, enclosure management, two ports. 32-bit DMA only.
constexpr uint32_t kCapFbss = 1u << 16;
constexpr uint32_t kCapValue = kCapEms | (1u << 30) | (1u << 29) | (1u << 26) | (1u << 24) | (2u << 20) | (1u << 18) |
                               (1u << 17) | kCapFbss | (1u << 15) | (1u << 14) | (1u << 13) | (31u << 8) |
                               (Ahci::kPorts - 1);
// PxCMD.FBSCP (every port can switch by FIS) and PxFBS: EN, DEC (device
// error clear), SDE, DEV, DWE.
constexpr uint32_t kCmdFbscp = 1u << 22;
enum : uint32_t { kFbsEn = 1u << 0, kFbsDec = 1u << 1, kFbsSde = 1u << 2, kFbsDevMask = 0xfu << 8,
                  kFbsDweMask = 0xfu << 16 };
constexpr uint32_t kCapSsntf = 1u << 29;
constexpr uint32_t kVersion = 0x00010300;
// CAP2: device sleep and aggressive device sleep management.
constexpr uint32_t kCap2Value = (1u << 3) | (1u << 4);
// PxDEVSLP: ADSE, DSP (read only), DETO, MDAT, DITO; DM (read only) is 0.
enum : uint32_t { kDevslpAdse = 1u << 0, kDevslpDsp = 1u << 1, kDevslpWritable = 0x01fffffd };
constexpr uint32_t kIpmDevSleep = 8;
constexpr uint32_t kSigNone = 0xffffffff;

uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

}  // namespace

struct Ahci::Command {
    AtaDevice* dev = nullptr;  // who answers: the port's device, or one behind its multiplier
    int pm = 0;                // the FIS's port-multiplier port
    AtaRegs regs;
    uint8_t packet[16] = {};
    AtaPlan plan;
    uint32_t prdtl = 0;
    uint32_t ctba = 0;
    uint64_t event = 0;
    bool active = false;
};

struct Ahci::Port {
    int index = 0;
    uint32_t clb = 0, fb = 0, is = 0, ie = 0, cmd = 0, tfd = 0x7f, sig = kSigNone, sctl = 0, serr = 0;
    uint32_t sact = 0, ci = 0, sntf = 0, fbs = 0, devslp = 0;
    uint32_t det = 0, spd = 0, ipm = 0;  // SStatus fields
    AtaDevice* dev = nullptr;
    DiskImage* disk = nullptr;
    SataPmp* pmp = nullptr;
    uint64_t fan_event[SataPmp::kPorts] = {};
    bool present = false;
    bool halted = false;       // a task-file error stopped the command list
    bool in_srst = false;
    uint32_t started = 0;      // slots the port has taken
    uint32_t swallow = 0;      // commands still to leave unanswered (test port)
    uint64_t link_event = 0;
    uint64_t devslp_event = 0;
    uint64_t device_free_at = 0;
    Command slots[32];
};

Ahci::Ahci(Clock& clock, IrqLine& l1, PhysMemory& mem, Options opt)
    : clock_(clock), l1_(l1), mem_(mem), opt_(opt), ports_(kPorts) {
    for (int i = 0; i < kPorts; ++i) ports_[i].index = i;
    reset();
}

Ahci::~Ahci() {
    clock_.cancel(em_event_);
    for (Port& p : ports_) {
        cancel_commands(p);
        clock_.cancel(p.link_event);
        clock_.cancel(p.devslp_event);
        for (uint64_t& e : p.fan_event) clock_.cancel(e);
        if (p.pmp) p.pmp->on_sctl = nullptr, p.pmp->on_notify = nullptr;
    }
}

void Ahci::attach_pmp(int i, SataPmp* pmp) {
    Port& p = ports_.at(i);
    p.pmp = pmp;
    pmp->on_sctl = [this, &p](int fan, uint32_t old_det) { fan_out_sctl(p, fan, old_det); };
    pmp->on_notify = [this, &p] { pmp_notify(p); };
    // Plugged devices bring their fan-out links up by themselves.
    for (int fan = 0; fan < pmp->ports(); ++fan)
        if (pmp->link(fan).present) fan_out_link_up(p, fan);
    attach(i, pmp);
}

void Ahci::attach(int i, AtaDevice* dev, DiskImage* disk) {
    Port& p = ports_.at(i);
    p.dev = dev;
    p.disk = disk;
    p.present = dev != nullptr;
    comreset_start(p);
    comreset_release(p);
}

void Ahci::reset() {
    ghc_ = kGhcAe;
    is_ = 0;
    clock_.cancel(em_event_);
    em_event_ = 0;
    em_ctl_ = 0;
    for (Port& p : ports_) reset_port(p);
    update_irq();
}

void Ahci::reset_port(Port& p) {
    cancel_commands(p);
    clock_.cancel(p.devslp_event);
    p.devslp_event = 0;
    p.is = p.ie = p.cmd = p.sctl = p.serr = p.sntf = p.fbs = p.devslp = 0;
    p.halted = p.in_srst = false;
    // Without staggered spin-up every port starts its link by itself.
    comreset_start(p);
    comreset_release(p);
}

uint32_t Ahci::port_is(const Port& p) const {
    return p.is | ((p.serr & kSerrX) ? uint32_t(kIsPcs) : 0) | ((p.serr & kSerrN) ? uint32_t(kIsPrcs) : 0);
}

void Ahci::update_irq() {
    for (const Port& p : ports_)
        if (port_is(p) & p.ie) is_ |= 1u << p.index;
    bool on = (ghc_ & kGhcIe) && is_;
    if (on != line_) {
        line_ = on;
        l1_.set_irq(kLine, on);
    }
}

uint32_t Ahci::read32(uint32_t off) {
    if (off >= kPortBase && off < kPortBase + kPorts * kPortStride)
        return port_read(ports_[(off - kPortBase) / kPortStride], (off - kPortBase) % kPortStride);
    switch (off) {
    // An older controller without SNotification has no switching by FIS
    // either.
    case kCap: return opt_.no_sntf ? kCapValue & ~(kCapSsntf | kCapFbss) : kCapValue;
    case kGhc: return ghc_;
    case kIs: return is_;
    case kPi: return (1u << kPorts) - 1;
    case kVs: return kVersion;
    case kCap2: return kCap2Value;
    case kEmLoc: return (kEmBufOff / 4) << 16 | kEmBufDwords;
    case kEmCtl: return em_ctl_ | kEmCtlLed | kEmCtlSgpio;
    case kCccCtl: case kCccPorts: case kBohc: return 0;
    default:
        if (off >= kEmBufOff && off < kEmBufOff + sizeof(em_buf_)) return em_buf_[(off - kEmBufOff) / 4];
        if (opt_.test_port && off >= kTestBase) return test_port_read(off);
        return unknown_read(off);
    }
}

void Ahci::write32(uint32_t off, uint32_t value, uint32_t mask) {
    if (off >= kPortBase && off < kPortBase + kPorts * kPortStride) {
        Port& p = ports_[(off - kPortBase) / kPortStride];
        uint32_t reg = (off - kPortBase) % kPortStride;
        port_write(p, reg, merge(port_read(p, reg), value, mask));
        update_irq();
        return;
    }
    switch (off) {
    case kGhc:
        if (value & mask & kGhcHr) {
            // The reset completes at once: HR reads back clear.
            reset();
            return;
        }
        ghc_ = kGhcAe | (merge(ghc_, value, mask) & kGhcIe);
        update_irq();
        return;
    case kIs:
        is_ &= ~(value & mask);
        update_irq();
        return;
    case kCap: case kPi: case kVs: case kCap2:
        return;  // hardware-initialised; the driver writes back what it read
    case kEmCtl:
        em_ctl_write(merge(em_ctl_, value, mask));
        return;
    case kCccCtl: case kCccPorts: case kEmLoc: case kBohc: return;
    default:
        // The receive buffer is the controller's to fill.
        if (off >= kEmBufOff && off < kEmBufOff + 4 * kEmBufDwords) {
            em_buf_[(off - kEmBufOff) / 4] = merge(em_buf_[(off - kEmBufOff) / 4], value, mask);
            return;
        }
        if (opt_.test_port && off == kTestInstant) {
            instant_ = value & 1;
            return;
        }
        if (opt_.test_port && off >= kTestBase && off < kTestBase + 0x10 * kPorts) {
            test_port_write(off - kTestBase, value);
            return;
        }
        unknown_write(off, value, mask);
    }
}

uint32_t Ahci::port_read(Port& p, uint32_t reg) {
    switch (reg) {
    case kPxClb: return p.clb;
    case kPxFb: return p.fb;
    case kPxClbu: case kPxFbu: return 0;
    case kPxIs: return port_is(p);
    case kPxIe: return p.ie;
    case kPxCmd: return opt_.no_sntf ? p.cmd : p.cmd | kCmdFbscp;
    case kPxTfd: return p.tfd;
    case kPxSig: return p.sig;
    case kPxSsts: return p.ipm << 8 | p.spd << 4 | p.det;
    case kPxSctl: return p.sctl;
    case kPxSerr: return p.serr;
    case kPxSact: return p.sact;
    case kPxCi: return p.ci;
    case kPxSntf: return p.sntf;
    case kPxFbs: return p.fbs;
    case kPxDevslp: return p.devslp | kDevslpDsp;
    default: return 0;
    }
}

void Ahci::port_write(Port& p, uint32_t reg, uint32_t v) {
    switch (reg) {
    case kPxClb: p.clb = v & ~0x3ffu; return;
    case kPxFb: p.fb = v & ~0xffu; return;
    case kPxClbu: case kPxFbu: return;
    case kPxIs: p.is &= ~v; return;
    case kPxIe: p.ie = v & 0xfdc000ff; return;
    case kPxCmd: {
        bool was_st = p.cmd & kCmdSt;
        p.cmd = (p.cmd & ~kCmdWritable) | (v & kCmdWritable);
        // FIS reception and the command list run as soon as they are asked
        // to, and stop at once.
        p.cmd = (p.cmd & ~kCmdFr) | ((v & kCmdFre) ? uint32_t(kCmdFr) : 0);
        if (v & kCmdClo) set_tfd_bits(p, p.tfd & ~uint32_t(kAtaBsy | kAtaDrq));
        uint32_t icc = v >> kCmdIccShift;
        if (icc) set_power_state(p, icc);
        else enter_idle_power_state(p);
        if (v & kCmdSt) {
            p.cmd |= kCmdSt | kCmdCr;
            if (!was_st) fetch(p);
        } else {
            p.cmd &= ~(kCmdSt | kCmdCr);
            if (was_st) {
                // Clearing ST forgets every issued command.
                cancel_commands(p);
                p.ci = p.sact = 0;
                p.halted = false;
            }
        }
        return;
    }
    case kPxSctl: {
        uint32_t old_det = p.sctl & 0xf;
        p.sctl = v & 0xfff;
        uint32_t det = v & 0xf;
        if (det == 1 && old_det != 1) comreset_start(p);
        else if (det != 1 && old_det == 1) comreset_release(p);
        if (det == 4) {
            // Phy offline.
            link_down(p, 0, p.present ? 4 : 0);
        }
        return;
    }
    case kPxSerr: p.serr &= ~v; return;
    case kPxSact:
        if (p.cmd & kCmdSt) p.sact |= v;
        return;
    case kPxCi:
        if (p.cmd & kCmdSt) {
            p.ci |= v;
            fetch(p);
        }
        return;
    case kPxSntf: p.sntf &= ~v; return;
    case kPxFbs:
        // Switching is turned on or off only while the command list is
        // stopped; a device error is cleared at once.
        if (!(p.cmd & kCmdSt)) p.fbs = (p.fbs & ~kFbsEn) | (v & kFbsEn);
        p.fbs = (p.fbs & ~kFbsDevMask) | (v & kFbsDevMask);
        if (v & kFbsDec) p.fbs &= ~(kFbsSde | kFbsDweMask);
        return;
    case kPxDevslp:
        p.devslp = v & kDevslpWritable;
        enter_idle_power_state(p);
        return;
    default: return;
    }
}

// ---------------------------------------------------------------- link

void Ahci::comreset_start(Port& p) {
    cancel_commands(p);
    clock_.cancel(p.link_event);
    p.link_event = 0;
    p.det = p.present ? 1 : 0;
    p.spd = p.ipm = 0;
    p.sig = kSigNone;
    p.in_srst = false;
    p.halted = false;
    set_tfd(p, 0x7f, 0);
    if (p.dev) p.dev->reset();
}

void Ahci::comreset_release(Port& p) {
    if (!p.present) return;
    clock_.cancel(p.link_event);
    p.link_event = clock_.schedule(clock_.now() + clock_.from_ticks(kLinkUpUs, 1'000'000), [this, &p] {
        p.link_event = 0;
        link_up(p);
    });
}

void Ahci::link_up(Port& p) {
    if (!p.present || (p.sctl & 0xf) == 1) return;
    uint32_t limit = (p.sctl >> 4) & 0xf;
    p.det = 3;
    p.spd = limit == 1 ? 1 : 2;
    p.ipm = 1;
    p.serr |= kSerrN | kSerrX;
    set_tfd(p, kAtaBsy, 0);
    update_irq();
    p.link_event = clock_.schedule(clock_.now() + clock_.from_ticks(kSignatureUs, 1'000'000), [this, &p] {
        p.link_event = 0;
        send_signature(p, p.dev, 0);
    });
}

void Ahci::link_down(Port& p, uint32_t serr_bits, uint32_t det) {
    cancel_commands(p);
    clock_.cancel(p.link_event);
    p.link_event = 0;
    bool was_up = p.det == 3;
    p.det = det;
    p.spd = p.ipm = 0;
    if (was_up) p.serr |= kSerrN | serr_bits;
    set_tfd(p, 0x7f, 0);
    update_irq();
}

void Ahci::send_signature(Port& p, AtaDevice* dev, int pm) {
    if (p.det != 3 || !dev) return;
    AtaRegs sig = dev->signature();
    p.sig = uint32_t(sig.count & 0xff) | uint32_t(sig.lba & 0xffffff) << 8;
    p.in_srst = false;
    post_d2h(p, sig, true, pm);
    update_irq();
}

// ---------------------------------------------------------------- port multiplier

void Ahci::fan_out_sctl(Port& p, int fan, uint32_t old_det) {
    SataPmp::Link& l = p.pmp->link(fan);
    uint32_t det = l.sctl & 0xf;
    if (det == 1) {
        // COMRESET held: the link is down until it is released.
        clock_.cancel(p.fan_event[fan]);
        p.fan_event[fan] = 0;
        l.det = l.present ? 1 : 0;
        l.spd = 0;
        if (l.dev) l.dev->reset();
    } else if (old_det == 1 && l.present) {
        fan_out_link_up(p, fan);
    } else if (det == 4) {
        clock_.cancel(p.fan_event[fan]);
        p.fan_event[fan] = 0;
        l.det = l.present ? 4 : 0;
        l.spd = 0;
    }
}

void Ahci::fan_out_link_up(Port& p, int fan) {
    clock_.cancel(p.fan_event[fan]);
    p.fan_event[fan] = clock_.schedule(clock_.now() + clock_.from_ticks(kLinkUpUs, 1'000'000), [this, &p, fan] {
        p.fan_event[fan] = 0;
        SataPmp::Link& l = p.pmp->link(fan);
        if (!l.present || (l.sctl & 0xf) == 1) return;
        l.det = 3;
        l.spd = ((l.sctl >> 4) & 0xf) == 1 ? 1 : 2;
        p.pmp->add_serr(fan, SataPmp::kSerrN | SataPmp::kSerrX);
    });
}

// A set-device-bits FIS with the N bit, from the multiplier's control port.
void Ahci::pmp_notify(Port& p) { notify(p, SataPmp::kControlPort); }

// A device's asynchronous notification: a set-device-bits FIS with the N
// bit, and PxSNTF's bit for the port-multiplier port it came from.
void Ahci::notify(Port& p, int pm) {
    if (p.det != 3) return;
    uint8_t sdb[8] = {kFisSdb, uint8_t(0xc0 | pm), 0x50, 0};
    post_fis(p, 0x58, sdb, sizeof sdb);
    p.sntf |= 1u << pm;
    p.is |= kIsSdbs;
    update_irq();
}

void Ahci::set_power_state(Port& p, uint32_t icc) {
    if (p.det != 3) return;
    uint32_t refuse = (p.sctl >> 8) & 0xf;  // 1: no partial, 2: no slumber
    if (icc == 1) p.ipm = 1;
    else if (icc == 2 && !(refuse & 1) && !p.ci && !p.sact) p.ipm = 2;
    else if (icc == 6 && !(refuse & 2) && !p.ci && !p.sact) p.ipm = 6;
}

// With aggressive power management on, an idle port takes the link to
// Partial, or to Slumber when ASP asks for it, as SControl's IPM allows.
// With aggressive device sleep on, a port idle for DITO milliseconds puts
// the device to sleep (unless SControl forbids DevSleep); a command wakes it.
void Ahci::enter_idle_power_state(Port& p) {
    if (p.cmd & kCmdAlpe) set_power_state(p, (p.cmd & kCmdAsp) ? 6 : 2);
    clock_.cancel(p.devslp_event);
    p.devslp_event = 0;
    if (!(p.devslp & kDevslpAdse) || p.det != 3 || p.ci || p.sact) return;
    uint64_t dito_ms = (p.devslp >> 15) & 0x3ff;
    p.devslp_event = clock_.schedule(clock_.now() + clock_.from_ticks(dito_ms, 1000), [this, &p] {
        p.devslp_event = 0;
        if ((p.devslp & kDevslpAdse) && p.det == 3 && !p.ci && !p.sact && !(p.sctl & (1u << 10)))
            p.ipm = kIpmDevSleep;
    });
}

// ---------------------------------------------------------------- commands

void Ahci::cancel_commands(Port& p) {
    for (Command& c : p.slots) {
        clock_.cancel(c.event);
        c.event = 0;
        c.active = false;
    }
    p.started = 0;
    p.device_free_at = 0;
}

void Ahci::set_tfd_bits(Port& p, uint32_t v) { p.tfd = v & 0xffff; }

void Ahci::post_fis(Port& p, uint32_t offset, const uint8_t* fis, size_t len) {
    // Switching by FIS keeps a received-FIS area per port-multiplier port.
    const uint32_t area = (p.fbs & kFbsEn) ? (fis[1] & 0xfu) * 256u : 0;
    if (p.cmd & kCmdFre) mem_.dma_write(p.fb + area + offset, fis, len);
}

void Ahci::post_d2h(Port& p, const AtaRegs& r, bool interrupt, int pm) {
    uint8_t f[20] = {kFisD2h, uint8_t((interrupt ? 0x40 : 0) | pm), r.command, r.feature,
                     uint8_t(r.lba), uint8_t(r.lba >> 8), uint8_t(r.lba >> 16), r.device,
                     uint8_t(r.lba >> 24), uint8_t(r.lba >> 32), uint8_t(r.lba >> 40), 0,
                     uint8_t(r.count), uint8_t(r.count >> 8)};
    post_fis(p, 0x40, f, sizeof f);
    set_tfd(p, r.command, r.feature);
    if (interrupt) p.is |= kIsDhrs;
}

void Ahci::fetch(Port& p) {
    if (!(p.cmd & kCmdSt) || p.halted) return;
    uint32_t todo = p.ci & ~p.started;
    for (int slot = 0; todo; ++slot, todo >>= 1)
        if (todo & 1) start_slot(p, slot);
    update_irq();
}

void Ahci::start_slot(Port& p, int slot) {
    p.started |= 1u << slot;
    uint8_t hdr[16], fis[64];
    if (!mem_.dma_read(p.clb + 32u * slot, hdr, sizeof hdr) || !mem_.dma_read(le32(hdr + 8), fis, sizeof fis)) {
        p.is |= kIsHbfs;
        p.halted = true;
        return;
    }
    if (p.det != 3) return;  // nothing answers: the command times out
    if (p.ipm != 1) p.ipm = 1;
    clock_.cancel(p.devslp_event);
    p.devslp_event = 0;
    if (fis[0] != kFisH2d) {
        p.is |= kIsHbfs;
        p.halted = true;
        return;
    }
    int pm = fis[1] & 0xf;
    AtaDevice* dev = target(p, pm);
    if (!dev) return;  // no link behind that port: the command times out
    if (!(fis[1] & 0x80)) return control_fis(p, slot, fis, dev, pm);
    // Switching by FIS sends a command only to the device PxFBS names:
    // another never sees it, and the command times out.
    if ((p.fbs & kFbsEn) && pm != int((p.fbs & kFbsDevMask) >> 8)) return;
    if (dev->asleep()) return;  // only a reset wakes it: the command times out
    if (p.swallow) {
        --p.swallow;
        return;
    }
    Command& c = p.slots[slot];
    c = Command{};
    c.dev = dev;
    c.pm = pm;
    c.prdtl = le32(hdr) >> 16;
    c.ctba = le32(hdr + 8);
    AtaRegs& r = c.regs;
    r.command = fis[2];
    r.feature = fis[3];
    r.feature16 = uint16_t(fis[3] | fis[11] << 8);
    r.lba = uint64_t(fis[4]) | uint64_t(fis[5]) << 8 | uint64_t(fis[6]) << 16 | uint64_t(fis[8]) << 24 |
            uint64_t(fis[9]) << 32 | uint64_t(fis[10]) << 40;
    r.device = fis[7];
    r.count = uint16_t(fis[12] | fis[13] << 8);
    r.control = fis[15];
    if (r.command == kCmdPacket) mem_.dma_read(c.ctba + 64, c.packet, sizeof c.packet);
    c.plan = dev->plan(r, c.packet);
    c.active = true;
    bool ncq = ata_proto_ncq(c.plan.proto);
    if (ncq) {
        // The device takes the command and clears BSY at once; its data
        // and the set-device-bits FIS come when its turn ends.
        p.ci &= ~(1u << slot);
        p.started &= ~(1u << slot);
    } else {
        set_tfd(p, kAtaBsy, 0);
    }
    uint64_t now = clock_.now();
    uint64_t start = std::max(now, p.device_free_at);
    p.device_free_at = start + (instant_ ? 0 : clock_.from_ticks(c.plan.busy_us, 1'000'000));
    c.event = clock_.schedule(p.device_free_at, [this, &p, slot] {
        p.slots[slot].event = 0;
        finish(p, slot);
    });
}

AtaDevice* Ahci::target(Port& p, int pm) {
    if (!p.pmp || pm == SataPmp::kControlPort) return p.dev;
    if (pm >= p.pmp->ports()) return nullptr;
    SataPmp::Link& l = p.pmp->link(pm);
    return l.det == 3 ? l.dev : nullptr;
}

void Ahci::control_fis(Port& p, int slot, const uint8_t* fis, AtaDevice* dev, int pm) {
    // The header's clear-busy bit lets the slot complete once the FIS is
    // sent; the drive answers the end of a soft reset with its signature.
    p.ci &= ~(1u << slot);
    p.started &= ~(1u << slot);
    if (fis[15] & kSrst) {
        p.in_srst = true;
        set_tfd(p, kAtaBsy, 0);
        dev->reset();
        return;
    }
    if (!p.in_srst) return;
    clock_.cancel(p.link_event);
    p.link_event = clock_.schedule(clock_.now() + clock_.from_ticks(kSignatureUs, 1'000'000), [this, &p, dev, pm] {
        p.link_event = 0;
        send_signature(p, dev, pm);
    });
}

bool Ahci::move_data(Port& p, Command& c, std::vector<uint8_t>& data, bool to_memory, uint32_t& moved) {
    moved = 0;
    if (!c.prdtl) return true;
    std::vector<uint8_t> prdt(size_t(c.prdtl) * 16);
    if (!mem_.dma_read(c.ctba + 128, prdt.data(), prdt.size())) return false;
    size_t at = 0;
    for (uint32_t i = 0; i < c.prdtl && at < data.size(); ++i) {
        const uint8_t* e = prdt.data() + 16 * i;
        uint32_t addr = le32(e);
        size_t n = std::min<size_t>((le32(e + 12) & 0x3fffff) + 1, data.size() - at);
        bool ok = to_memory ? mem_.dma_write(addr, data.data() + at, n) : mem_.dma_read(addr, data.data() + at, n);
        if (!ok) return false;
        at += n;
    }
    moved = uint32_t(at);
    (void)p;
    return true;
}

void Ahci::finish(Port& p, int slot) {
    Command& c = p.slots[slot];
    if (!c.active) return;
    c.active = false;
    bool ncq = ata_proto_ncq(c.plan.proto);
    bool in = ata_proto_in(c.plan.proto);
    std::vector<uint8_t> data(c.plan.bytes);
    uint32_t moved = 0;
    if (!in && !move_data(p, c, data, false, moved)) {
        p.is |= kIsHbfs;
        p.halted = true;
        update_irq();
        return;
    }
    AtaRegs out;
    c.dev->execute(c.regs, c.packet, c.plan, data, out);
    bool failed = out.command & kAtaErr;
    if (in && !failed && !move_data(p, c, data, true, moved)) {
        p.is |= kIsHbfs;
        p.halted = true;
        update_irq();
        return;
    }
    if (!ncq) {
        uint8_t prdbc[4] = {uint8_t(moved), uint8_t(moved >> 8), uint8_t(moved >> 16), uint8_t(moved >> 24)};
        mem_.dma_write(p.clb + 32u * slot + 4, prdbc, 4);
    }
    if (failed) {
        // The device's error stops the command list: the failed slot stays
        // issued, and the device drops the rest of its queue.
        if (ncq) {
            uint8_t sdb[8] = {kFisSdb, uint8_t(0x40 | c.pm), uint8_t(out.command & 0x77), out.feature};
            post_fis(p, 0x58, sdb, sizeof sdb);
            set_tfd(p, out.command, out.feature);
        } else {
            post_d2h(p, out, true, c.pm);
        }
        p.is |= kIsTfes;
        // Switching by FIS names the one device in error.
        if (p.fbs & kFbsEn) p.fbs = (p.fbs & ~kFbsDweMask) | kFbsSde | uint32_t(c.pm & 0xf) << 16;
        p.halted = true;
        cancel_commands(p);
        p.started = p.ci;
        update_irq();
        return;
    }
    if (ncq) {
        uint32_t done = 1u << ((c.regs.count >> 3) & 31);
        uint8_t sdb[8] = {kFisSdb, uint8_t(0x40 | c.pm), uint8_t(out.command & 0x77), 0, uint8_t(done), uint8_t(done >> 8),
                          uint8_t(done >> 16), uint8_t(done >> 24)};
        post_fis(p, 0x58, sdb, sizeof sdb);
        p.sact &= ~done;
        p.is |= kIsSdbs;
    } else if (c.plan.proto == AtaProto::PioIn) {
        // A PIO read ends with the last PIO setup FIS, carrying the final
        // status; no D2H register FIS follows.
        uint8_t ps[20] = {kFisPioSetup, 0x60, uint8_t(out.command | kAtaDrq), out.feature,
                          uint8_t(out.lba), uint8_t(out.lba >> 8), uint8_t(out.lba >> 16), out.device,
                          uint8_t(out.lba >> 24), uint8_t(out.lba >> 32), uint8_t(out.lba >> 40), 0,
                          uint8_t(out.count), uint8_t(out.count >> 8), 0, out.command, 0, 2};
        post_fis(p, 0x20, ps, sizeof ps);
        set_tfd(p, out.command, out.feature);
        p.ci &= ~(1u << slot);
        p.is |= kIsPss;
    } else {
        post_d2h(p, out, true, c.pm);
        p.ci &= ~(1u << slot);
    }
    p.started &= ~(1u << slot);
    enter_idle_power_state(p);
    update_irq();
}

// ---------------------------------------------------------------- faults

void Ahci::drop_link(int i) {
    Port& p = ports_.at(i);
    if (p.det == 3) link_down(p, 0, 1);
}

void Ahci::swallow_commands(int i, uint32_t n) { ports_.at(i).swallow = n; }

void Ahci::drop_fan_out_link(int i, int fan) {
    Port& p = ports_.at(i);
    if (!p.pmp || fan >= p.pmp->ports()) return;
    SataPmp::Link& l = p.pmp->link(fan);
    if (l.det != 3) return;
    l.det = 1;
    l.spd = 0;
    p.pmp->add_serr(fan, SataPmp::kSerrN);
}

void Ahci::set_fan_out_present(int i, int fan, bool present) {
    Port& p = ports_.at(i);
    if (!p.pmp || fan >= p.pmp->ports()) return;
    SataPmp::Link& l = p.pmp->link(fan);
    if (!l.dev || l.present == present) return;
    l.present = present;
    if (present) {
        fan_out_link_up(p, fan);
        return;
    }
    clock_.cancel(p.fan_event[fan]);
    p.fan_event[fan] = 0;
    bool was_up = l.det == 3;
    l.det = l.spd = 0;
    if (was_up) p.pmp->add_serr(fan, SataPmp::kSerrN | SataPmp::kSerrX);
}

// What the user does at a drive behind the multiplier: its notification
// names the fan-out port it came from.
void Ahci::fan_out_medium(int i, int fan, uint32_t value) {
    Port& p = ports_.at(i);
    if (fan >= p.pmp->ports()) return;
    SataPmp::Link& l = p.pmp->link(fan);
    if (!l.dev || l.det != 3) return;
    if (l.dev->test_medium(value == 0xff ? 0xffffffff : value) && l.dev->take_notification()) notify(p, fan);
}

void Ahci::medium_request(int i, uint32_t value) {
    Port& p = ports_.at(i);
    if (p.dev && p.dev->test_medium(value) && p.dev->take_notification()) notify(p, 0);
}

void Ahci::set_present(int i, bool present) {
    Port& p = ports_.at(i);
    if (!p.dev || p.present == present) return;
    p.present = present;
    if (!present) {
        link_down(p, kSerrX, 0);
        p.serr |= kSerrX;
        update_irq();
    } else {
        // A device plugged in sends COMINIT by itself.
        comreset_release(p);
    }
}

uint32_t Ahci::test_port_read(uint32_t off) {
    if (off == kTestInstant) return instant_;
    if (off == kTestInstant + 4) return em_sent_;
    if (off >= kTestBase && off < kTestBase + 0x10 * kPorts) {
        const Port& p = ports_[(off - kTestBase) / 0x10];
        return (off & 0xf) == 0xc ? p.present : 0;
    }
    uint32_t led = off - (kTestBase + 0x100);
    if (off >= kTestBase + 0x100 && led < sizeof(em_led_)) return em_led_[led / 0x20][led % 0x20 / 4];
    return unknown_read(off);
}

// ---------------------------------------------------------------- enclosure

void Ahci::em_ctl_write(uint32_t v) {
    if (v & kEmCtlRst) {
        clock_.cancel(em_event_);
        em_event_ = 0;
        em_ctl_ = 0;
        return;
    }
    // MR clears when written with 1; TM starts a message and stays set
    // until it is sent.
    if (v & kEmCtlMr) em_ctl_ &= ~kEmCtlMr;
    if ((v & kEmCtlTm) && !(em_ctl_ & kEmCtlTm)) {
        em_ctl_ |= kEmCtlTm;
        em_event_ = clock_.schedule(clock_.now() + clock_.from_ticks(kEmSendUs, 1'000'000), [this] { em_send(); });
    }
}

void Ahci::em_send() {
    em_event_ = 0;
    em_ctl_ &= ~kEmCtlTm;
    ++em_sent_;
    uint32_t header = em_buf_[0];
    uint32_t type = header >> 24 & 0xf, size = header >> 8 & 0xff;
    if (type == 0 && size >= 4) {
        // An LED word names its port (bits 3:0) and slot (bits 15:8).
        uint32_t word = em_buf_[1], port = word & 0xf, slot = word >> 8 & 0xff;
        if (port < kPorts && slot < kEmSlots) em_led_[port][slot] = word;
    } else if (type == kEmMsgSgpio) {
        std::copy(em_buf_, em_buf_ + kEmBufDwords, em_buf_ + kEmBufDwords);
        em_ctl_ |= kEmCtlMr;
    }
}

void Ahci::test_port_write(uint32_t off, uint32_t value) {
    int i = int(off / 0x10);
    int fan = int((value >> 8) & 0xf) - 1;
    switch (off & 0xf) {
    case 0x0:
        // Bit 1: the port reports an incorrect port-multiplier FIS, as a
        // fan-out device answering out of turn makes it do.
        if (value & 2) {
            ports_[i].is |= kIsIpms;
            update_irq();
        }
        if (!(value & 1)) break;
        if (fan >= 0) drop_fan_out_link(i, fan);
        else drop_link(i);
        break;
    case 0x4: swallow_commands(i, value); break;
    case 0x8:
        if (ports_[i].pmp && fan >= 0) fan_out_medium(i, fan, value & 0xff);
        else if (ports_[i].disk) ports_[i].disk->mark_bad(value);
        else medium_request(i, value);
        break;
    case 0xc:
        if (fan >= 0) set_fan_out_present(i, fan, value & 1);
        else set_present(i, value & 1);
        break;
    }
}

}  // namespace sim
