/*
 * Models a port multiplier's register file, which the host reaches with two commands that carry no
 * data. execute takes port, register and value from the command's registers and hands them to
 * read_reg or write_reg, where the control port selects general registers and a port below kPorts
 * its own link's. Errors put on a link by add_serr reach the host by notification or through the
 * summary register.
 */
#include "media/sata_pmp.h"

namespace sim {

namespace {

enum : uint8_t { kCmdReadPmp = 0xe4, kCmdWritePmp = 0xe8 };
// General registers.
enum : int { kGscrProdId = 0, kGscrRev = 1, kGscrPortInfo = 2, kGscrError = 32, kGscrErrorEn = 33,
             kGscrFeat = 64, kGscrFeatEn = 96 };
// Port registers.
enum : int { kPscrStatus = 0, kPscrError = 1, kPscrControl = 2 };

}  // namespace

void SataPmp::plug(int port, AtaDevice* dev, DiskImage* disk) {
    Link& l = link(port);
    l.dev = dev;
    l.disk = disk;
    l.present = dev != nullptr;
}

void SataPmp::add_serr(int port, uint32_t bits) {
    Link& l = link(port);
    bool was = (l.serr & error_en_) != 0;
    l.serr |= bits;
    // Fires on the change from no enabled error bit to some, so further errors on the port stay
    // quiet until the enabled bits have been cleared.
    if (!was && (l.serr & error_en_) && (feat_en_ & kFeatNotify) && on_notify) on_notify();
}

uint32_t SataPmp::error_summary() const {
    uint32_t v = 0;
    for (int p = 0; p < kPorts; ++p)
        if (links_[size_t(p)].serr & error_en_) v |= 1u << p;
    return v;
}

AtaRegs SataPmp::signature() const {
    AtaRegs r;
    r.command = 0x50;
    r.count = 1;
    r.lba = 0x96'69'01;  // LBA high 0x96, mid 0x69, low 1
    return r;
}

AtaPlan SataPmp::plan(const AtaRegs&, const uint8_t*) {
    AtaPlan p;
    p.proto = AtaProto::NonData;
    p.busy_us = 2;
    return p;
}

bool SataPmp::read_reg(int port, int reg, uint32_t& v) const {
    if (port == kControlPort) {
        switch (reg) {
        case kGscrProdId: v = kProductId; return true;
        case kGscrRev: v = kRevision; return true;
        case kGscrPortInfo: v = kPorts; return true;
        case kGscrError: v = error_summary(); return true;
        case kGscrErrorEn: v = error_en_; return true;
        case kGscrFeat: v = kFeatNotify; return true;
        case kGscrFeatEn: v = feat_en_; return true;
        default: return false;
        }
    }
    if (port >= kPorts) return false;
    const Link& l = links_[size_t(port)];
    switch (reg) {
    // With det 3 and spd 2 this gives 0x100 | 0x20 | 3 = 0x123.
    case kPscrStatus: v = (l.det == 3 ? 1u << 8 : 0) | l.spd << 4 | l.det; return true;
    case kPscrError: v = l.serr; return true;
    case kPscrControl: v = l.sctl; return true;
    default: v = 0; return reg < 16;
    }
}

bool SataPmp::write_reg(int port, int reg, uint32_t v) {
    if (port == kControlPort) {
        switch (reg) {
        case kGscrErrorEn: error_en_ = v; return true;
        case kGscrFeatEn: feat_en_ = v & kFeatNotify; return true;
        // Writes to fixed or computed registers succeed and change nothing.
        case kGscrProdId: case kGscrRev: case kGscrPortInfo: case kGscrError: case kGscrFeat: return true;
        default: return false;
        }
    }
    if (port >= kPorts) return false;
    Link& l = links_[size_t(port)];
    switch (reg) {
    // Writing a one clears that bit: 0x1 written over 0x5 leaves 0x4.
    case kPscrError: l.serr &= ~v; return true;
    case kPscrControl: {
        uint32_t old_det = l.sctl & 0xf;
        l.sctl = v & 0xfff;
        // sctl is stored first, so the callback runs with the new value in place and gets the old
        // DET as an argument.
        if ((v & 0xf) != old_det && on_sctl) on_sctl(port, old_det);
        return true;
    }
    default: return reg < 16;
    }
}

void SataPmp::execute(const AtaRegs& cmd, const uint8_t*, const AtaPlan&, std::vector<uint8_t>&, AtaRegs& out) {
    out = AtaRegs{};
    out.command = kAtaDrdy;
    int port = cmd.device & 0xf;
    int reg = cmd.feature;
    bool ok = false;
    if (cmd.command == kCmdReadPmp) {
        uint32_t v = 0;
        ok = read_reg(port, reg, v);
        out.count = uint16_t(v & 0xff);
        out.lba = (v >> 8) & 0xffffff;
    } else if (cmd.command == kCmdWritePmp) {
        // The value is split between count (low byte) and LBA (upper 24 bits): 0x12345678 travels
        // as count 0x78, LBA 0x123456.
        ok = write_reg(port, reg, uint32_t(cmd.count & 0xff) | uint32_t(cmd.lba & 0xffffff) << 8);
    }
    if (!ok) {
        out.command = kAtaDrdy | kAtaErr;
        out.feature = kAtaAbrt;
    }
}

// Drops the host's enable masks; link errors and control values stay.
void SataPmp::reset() {
    error_en_ = 0;
    feat_en_ = 0;
}

}  // namespace sim
