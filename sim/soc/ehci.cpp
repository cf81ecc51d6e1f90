#include "soc/ehci.h"

#include <algorithm>
#include <cstring>

namespace sim {

namespace {

// Capability registers and the operational block behind them.
constexpr uint32_t kCapLength = 0x10;
constexpr uint32_t kCapVersion = 0x0100u << 16 | kCapLength;
constexpr uint32_t kHcsParams = 0x1000 | 0x200 | 0x10 | Ehci::kPorts;  // 1 companion, 2 ports each, port power
constexpr uint32_t kHccParams = 1u << 4;                                 // isochronous threshold 1 microframe
enum : uint32_t {
    kUsbCmd = 0x00, kUsbSts = 0x04, kUsbIntr = 0x08, kFrIndex = 0x0C, kCtrlDsSegment = 0x10, kPeriodicListBase = 0x14,
    kAsyncListAddr = 0x18, kConfigFlag = 0x40, kPortSc0 = 0x44, kTune0 = 0x84, kTune1 = 0x8C,
};
constexpr uint32_t kTestFaults = 0xF0, kTestPlug = 0xF4, kTestKey = 0xF8, kTestMouse = 0xFC;
// The wireless receiver: bits 24-31 the action, 16-23 the paired device's
// index, 0-15 its data. Read: the paired keyboard's LEDs, and bit 8 DJ mode.
constexpr uint32_t kTestReceiver = 0xEC, kTestHubLights = 0xE8;
enum : uint8_t {
    kRxKey = 1, kRxMove = 2, kRxUnpair = 3, kRxPair = 4, kRxLinkLost = 5, kRxMalformed = 6, kRxBurst = 7,
};
// USBCMD.
enum : uint32_t { kRun = 1u << 0, kHcReset = 1u << 1, kPse = 1u << 4, kAse = 1u << 5, kIaad = 1u << 6, kLhcr = 1u << 7 };
// USBSTS.
enum : uint32_t {
    kUsbInt = 1u << 0, kUsbErrInt = 1u << 1, kPcd = 1u << 2, kFlr = 1u << 3, kHse = 1u << 4, kIaa = 1u << 5,
    kHalted = 1u << 12, kPss = 1u << 14, kAss = 1u << 15,
};
// PORTSC.
enum : uint32_t {
    kCcs = 1u << 0, kCsc = 1u << 1, kPe = 1u << 2, kPec = 1u << 3, kOcc = 1u << 5, kFpr = 1u << 6, kSusp = 1u << 7,
    kPr = 1u << 8, kPp = 1u << 12, kPo = 1u << 13, kWakeTest = 0x7F0000, kChanges = kCsc | kPec | kOcc,
};
// qTD token.
enum : uint32_t {
    kActive = 0x80, kHaltedTok = 0x40, kBabble = 0x10, kXactErr = 0x08, kMissedUf = 0x04, kSplitState = 0x02,
    kIoc = 1u << 15, kToggle = 1u << 31,
};
enum : uint32_t { kPidOut = 0, kPidIn = 1, kPidSetup = 2 };
constexpr uint32_t kDtc = 1u << 14;  // QH: data toggle from the qTD
constexpr uint32_t kTerminate = 1;
constexpr uint32_t kTypeQh = 1, kTypeItd = 0, kTypeSitd = 2;
constexpr uint32_t kSitdIoc = 1u << 31;  // siTD state word
// iTD transaction words.
enum : uint32_t { kIsoActive = 1u << 31, kIsoBabble = 1u << 29, kIsoXactErr = 1u << 28 };

constexpr int kMicroframeBudget = 6656;  // 13 bulk packets of 512 bytes
constexpr int kPacketOverhead = 16;
constexpr int kWalkLimit = 1024;         // queue heads per list walk (a looped list ends here)

}  // namespace

Ehci::Ehci(Clock& clock, IrqLine& l1, PhysMemory& mem, UsbRootPort* ports, Ohci& companion, Options opt)
    : clock_(clock), l1_(l1), mem_(mem), ports_(ports), ohci_(companion), opt_(opt), tick_timer_(clock, [this] { tick(); }) {
    for (int i = 0; i < kPorts; ++i) {
        last_[i] = ports_[i].device();
        ports_[i].set_listener([this, i] { connector_changed(i); });
        ports_[i].set_wake_listener([this, i] { resume_signalled(i); });
    }
    reset();
}

void Ehci::hc_reset() {
    tick_timer_.cancel();
    cmd_ = 8u << 16;  // interrupt threshold 8 microframes
    sts_ = intr_ = ctrlds_ = periodic_base_ = async_addr_ = 0;
    configflag_ = false;
    running_ = false;
    frindex_base_ = 0;
    for (int i = 0; i < kPorts; ++i) {
        Port& p = port_[i];
        p.powered = false;
        p.owner = true;
        p.enabled = p.suspended = p.resuming = p.resetting = false;
        p.wake_test = 0;
        update_port(i);
        p.changes = 0;
    }
    update_irq();
}

void Ehci::reset() {
    // The connectors lose power with the block: what is plugged in starts
    // over, unless the test port asked for it to be gone by then.
    for (int i = 0; i < kPorts; ++i) {
        if ((pull_at_power_down_ & (1u << i)) && ports_[i].device()) ports_[i].plug(nullptr);
        if (UsbDevice* d = ports_[i].device()) d->power_lost();
    }
    pull_at_power_down_ = 0;
    tune_[0] = tune_[1] = 0;
    drop_iaa_ = gone_ = false;
    ohci_.set_frames_stopped(false);
    hc_reset();
}

void Ehci::update_irq() { l1_.set_irq(kLine, !gone_ && (sts_ & intr_ & 0x3F)); }

uint32_t Ehci::frindex_at(cycles_t t) const {
    if (!running_) return frindex_base_ & 0x3FFF;
    return uint32_t(frindex_base_ + clock_.to_ticks(t - run_start_, 8000)) & 0x3FFF;
}

UsbDevice* Ehci::route(uint8_t addr) const {
    for (int i = 0; i < kPorts; ++i) {
        const Port& p = port_[i];
        if (p.enabled && !p.suspended && !p.owner && ports_[i].device())
            if (UsbDevice* d = ports_[i].device()->route(addr)) return d;
    }
    return nullptr;
}

// --- Schedules ---------------------------------------------------------

// Microframes run at their own times even when the machine's clock jumped
// past several of them.
void Ehci::schedule_tick(cycles_t after) {
    if (!running_ || gone_ || tick_timer_.armed()) return;
    if (!(cmd_ & (kAse | kPse | kIaad))) return;
    tick_timer_.arm(after + clock_.from_ticks(1, 8000));
}

void Ehci::tick() {
    if (!running_ || gone_) return;
    int budget = kMicroframeBudget;
    // The microframe this tick stands for, even when it runs late.
    tick_time_ = std::min(tick_timer_.when(), clock_.now());
    if ((cmd_ & kPse) && periodic_base_) run_periodic(frindex_at(tick_time_), budget);
    if ((cmd_ & kAse) && async_addr_) run_async(budget);
    // The ring walk of this microframe is over: no queue head unlinked
    // before the doorbell is held any more.
    if ((cmd_ & kIaad) && !drop_iaa_) {
        cmd_ &= ~kIaad;
        sts_ |= kIaa;
    }
    update_irq();
    schedule_tick(tick_timer_.when());
}

void Ehci::run_async(int& budget) {
    const uint32_t head = async_addr_ & ~0x1Fu;
    // Round after round while some queue head moves data and time is left.
    for (int pass = 0; pass < 16 && budget > 0; ++pass) {
        bool progress = false;
        uint32_t qh = head;
        for (int n = 0; n < kWalkLimit && budget > 0; ++n) {
            if (run_qh(qh, budget, false)) progress = true;
            uint32_t link = rd(qh);
            if ((link & kTerminate) || ((link >> 1) & 3) != kTypeQh) break;
            qh = link & ~0x1Fu;
            if (qh == head) break;
        }
        if (!progress) break;
    }
}

void Ehci::run_periodic(uint32_t fi, int& budget) {
    uint32_t size = 1024u >> ((cmd_ >> 2) & 3);
    uint32_t link = rd(periodic_base_ + 4 * ((fi >> 3) & (size - 1)));
    uint32_t uframe = fi & 7;
    for (int n = 0; n < kWalkLimit && !(link & kTerminate); ++n) {
        uint32_t addr = link & ~0x1Fu;
        // Interrupt queue heads run in their S-mask's microframes, split
        // ones also in their C-mask's.
        if (((link >> 1) & 3) == kTypeQh && (rd(addr + 8) & 0xFFFF & (0x101u << uframe))) run_qh(addr, budget, true);
        if (((link >> 1) & 3) == kTypeItd) run_itd(addr, uframe, budget);
        if (((link >> 1) & 3) == kTypeSitd) run_sitd(addr, uframe, budget);
        link = rd(addr);  // every kind of periodic item starts with its next link
    }
}

// An iTD's transaction for this microframe: one packet of up to the
// endpoint's maximum (times its multiplier) between the device and the
// buffer its page select and offset name, crossing into the next page.
void Ehci::run_itd(uint32_t addr, uint32_t uframe, int& budget) {
    const uint32_t slot = addr + 4 + 4 * uframe;
    uint32_t t = rd(slot);
    if (!(t & kIsoActive)) return;
    uint32_t page[7];
    mem_.dma_read(addr + 36, page, sizeof page);
    const uint8_t dev_addr = page[0] & 0x7F, ep = (page[0] >> 8) & 0xF;
    const bool in = page[1] & 0x800;
    const uint32_t limit = std::min<uint32_t>((page[1] & 0x7FF) * std::max<uint32_t>(page[2] & 3, 1), 3072);
    const uint32_t len = (t >> 16) & 0xFFF, pg = (t >> 12) & 7;
    uint8_t buf[3072 + 64];
    auto io = [&](uint32_t n, bool to_memory) {
        uint32_t off = t & 0xFFF, p = pg, done = 0;
        while (done < n && p < 7) {
            const uint32_t chunk = std::min(n - done, 0x1000 - off);
            const uint32_t pa = (page[p] & ~0xFFFu) + off;
            if (to_memory) mem_.dma_write(pa, buf + done, chunk);
            else mem_.dma_read(pa, buf + done, chunk);
            done += chunk;
            off = 0;
            ++p;
        }
    };
    UsbDevice* dev = route(dev_addr);
    uint32_t status = 0, moved = 0;
    if (!dev || len > limit) {
        status = kIsoXactErr;
    } else if (in) {
        size_t got = 0;
        UsbReply r = dev->in(ep, buf, len, got);
        if (r == UsbReply::None) status = kIsoXactErr;
        if (r != UsbReply::Ack) got = 0;
        if (got > len) {
            status |= kIsoBabble;
            got = len;
        }
        io(uint32_t(got), true);
        moved = uint32_t(got);
    } else {
        io(len, false);
        if (dev->out(ep, buf, len) == UsbReply::None) status = kIsoXactErr;
        moved = len;
    }
    t = (t & ~(kIsoActive | 0x70000000u | 0xFFFu << 16)) | status | moved << 16;
    wr(slot, t);
    if (t & kIoc) sts_ |= kUsbInt;
    if (status) sts_ |= kUsbErrInt;
    budget -= int(moved) + kPacketOverhead;
}

// A split isochronous TD: one full-speed packet through the hub's
// translator. OUT: the packet goes out with the first start split, and
// every start-split microframe carries up to 188 more of its bytes until
// none are left. IN: one start split, then complete splits in the C-mask's
// microframes until the translator has the data; none left in the frame:
// the microframe was missed. Words: 1 the endpoint, 2 the S- and C-masks,
// 3 the state (bytes left 25:16, C-mask progress 15:8, status 7:0), 4 and
// 5 the two buffer pages (page 0 with the current offset, page 1 with the
// transaction position and count).
void Ehci::run_sitd(uint32_t addr, uint32_t uframe, int& budget) {
    uint32_t w[6];
    mem_.dma_read(addr, w, sizeof w);
    uint32_t st = w[3];
    if (!(st & kActive)) return;
    const uint32_t smask = w[2] & 0xFF, cmask = (w[2] >> 8) & 0xFF;
    const bool in = w[1] >> 31;
    const uint8_t dev_addr = w[1] & 0x7F, ep = (w[1] >> 8) & 0xF;
    const uint8_t hub_addr = (w[1] >> 16) & 0x7F;
    const int hub_port = int((w[1] >> 24) & 0x7F);
    const uint32_t left = (st >> 16) & 0x3FF;
    const uint64_t now = clock_.to_ticks(tick_time_, 8000);
    UsbDevice* hub = hub_addr ? route(hub_addr) : nullptr;
    UsbTranslator* tt = hub ? hub->translator() : nullptr;
    auto finish = [&](uint32_t status, uint32_t remaining) {
        st = (st & ~(0xFFu | 0x3FFu << 16)) | status | remaining << 16;
        wr(addr + 12, st);
        if (st & kSitdIoc) sts_ |= kUsbInt;
        if (status) sts_ |= kUsbErrInt;
    };
    // The packet's bytes, from page 0's offset on into page 1.
    auto io = [&](uint8_t* buf, uint32_t n, bool to_memory) {
        uint32_t off = w[4] & 0xFFF, done = 0;
        for (uint32_t page : {w[4] & ~0xFFFu, w[5] & ~0xFFFu}) {
            const uint32_t chunk = std::min(n - done, 0x1000 - off);
            if (to_memory) mem_.dma_write(page + off, buf + done, chunk);
            else mem_.dma_read(page + off, buf + done, chunk);
            done += chunk;
            off = 0;
            if (done == n) break;
        }
    };
    uint8_t buf[1024 + 64];
    if (!in) {
        if (!(smask & (1u << uframe))) return;
        const uint32_t tp = (w[5] >> 3) & 3, chunk = std::min<uint32_t>(left, 188);
        if (tp <= 1) {  // all, or the beginning: the packet goes out now
            if (!tt) return finish(kXactErr, left);
            io(buf, left, false);
            if (tt->start_split(hub_port, UsbSpeed::Full, dev_addr, ep, 0, buf, left, 0, now, true) != UsbReply::Ack)
                return finish(kXactErr, left);
        }
        budget -= kPacketOverhead + int(chunk);
        if (left == chunk) return finish(0, 0);
        const uint32_t count = w[5] & 7;
        wr(addr + 20, (w[5] & ~0x1Fu) | (left - chunk <= 188 ? 3u : 2u) << 3 | (count ? count - 1 : 0));
        wr(addr + 16, (w[4] & ~0xFFFu) | ((w[4] + chunk) & 0xFFF));
        st = (st & ~(0x3FFu << 16)) | (left - chunk) << 16;
        wr(addr + 12, st);
        return;
    }
    if (!(st & kSplitState)) {
        if (!(smask & (1u << uframe))) return;
        if (!tt || tt->start_split(hub_port, UsbSpeed::Full, dev_addr, ep, 1, nullptr, 0, left, now, true) !=
                       UsbReply::Ack)
            return finish(kXactErr, left);
        budget -= kPacketOverhead;
        wr(addr + 12, (st & ~0xFF00u) | kSplitState);
        return;
    }
    if (!(cmask & (1u << uframe))) return;
    size_t got = 0;
    bool nyet = false;
    const UsbReply r = tt ? tt->complete_split(dev_addr, ep, 1, buf, left, got, now, nyet) : UsbReply::None;
    budget -= kPacketOverhead + int(got);
    if (nyet) {
        if (!(cmask >> (uframe + 1))) finish(kMissedUf, left);
        else wr(addr + 12, st | (1u << uframe) << 8);
        return;
    }
    if (r != UsbReply::Ack) return finish(kXactErr, left);
    uint32_t status = 0;
    if (got > left) {
        status = kBabble;
        got = left;
    }
    io(buf, uint32_t(got), true);
    finish(status, left - uint32_t(got));
}

// A queue head: fetch the next qTD into the overlay when idle, run the
// active one. True when it moved data or finished a qTD.
bool Ehci::run_qh(uint32_t qh_addr, int& budget, bool periodic) {
    uint32_t q[17];
    mem_.dma_read(qh_addr, q, sizeof q);
    bool progress = false;
    for (int fetched = 0; fetched < 64 && budget > 0; ++fetched) {
        uint32_t tok = q[6];
        if (tok & kHaltedTok) break;
        if (!(tok & kActive)) {
            // Advance: the alternate next after a short packet, else next.
            uint32_t bytes = (tok >> 16) & 0x7FFF;
            uint32_t next = (bytes && !(q[5] & kTerminate)) ? q[5] : q[4];
            if (next & kTerminate) break;
            uint32_t t[8];
            mem_.dma_read(next & ~0x1Fu, t, sizeof t);
            if (!(t[2] & kActive)) break;
            q[3] = next & ~0x1Fu;
            q[4] = t[0];
            q[5] = t[1];
            uint32_t toggle = (q[1] & kDtc) ? (t[2] & kToggle) : (q[6] & kToggle);
            q[6] = (t[2] & ~kToggle) | toggle;
            for (int k = 0; k < 5; ++k) q[7 + k] = t[3 + k];
            mem_.dma_write(qh_addr + 12, &q[3], 9 * 4);
            continue;
        }
        Xfer r = transfer(q, budget, periodic);
        mem_.dma_write(qh_addr + 12, &q[3], 9 * 4);
        if (r == Xfer::Done) progress = true;
        if (r != Xfer::Done || periodic) break;
    }
    return progress;
}

void Ehci::buffer_io(const uint32_t* q, uint8_t* data, uint32_t len, bool to_memory) {
    uint32_t page = (q[6] >> 12) & 7, off = q[7] & 0xFFF;
    while (len && page < 5) {
        uint32_t pa = (q[7 + page] & ~0xFFFu) + off;
        uint32_t n = std::min(len, 0x1000 - off);
        if (to_memory) mem_.dma_write(pa, data, n);
        else mem_.dma_read(pa, data, n);
        data += n;
        len -= n;
        off = 0;
        ++page;
    }
}

void Ehci::buffer_advance(uint32_t* q, uint32_t len) {
    uint32_t page = (q[6] >> 12) & 7, off = (q[7] & 0xFFF) + len;
    page += off >> 12;
    off &= 0xFFF;
    q[6] = (q[6] & ~(7u << 12)) | (std::min(page, 7u) << 12);
    q[7] = (q[7] & ~0xFFFu) | off;
}

// The qTD in the overlay is retired: its token goes back to memory.
void Ehci::finish_qtd(uint32_t* q, uint32_t token) {
    q[6] = token;
    wr(q[3] + 8, token);
}

Ehci::Xfer Ehci::packet_error(uint32_t* q, uint32_t extra) {
    // One error count per try; the qTD halts when they run out.
    uint32_t tok = q[6];
    uint32_t cerr = (tok >> 10) & 3;
    if (cerr) --cerr;
    tok = (tok & ~(3u << 10) & ~kSplitState) | cerr << 10 | kXactErr | extra;
    if (cerr == 0) {
        finish_qtd(q, (tok & ~kActive) | kHaltedTok);
        sts_ |= kUsbErrInt;
        return Xfer::Halted;
    }
    q[6] = tok;
    return Xfer::Wait;
}

Ehci::Xfer Ehci::packet_stalled(uint32_t* q) {
    finish_qtd(q, (q[6] & ~kActive & ~kSplitState) | kHaltedTok);
    sts_ |= kUsbErrInt;
    return Xfer::Halted;
}

// The device took or gave one packet of the `n` asked for: move the data,
// count it down, flip the toggle; Done when the qTD is retired.
Ehci::Xfer Ehci::packet_acked(uint32_t* q, uint32_t n, const uint8_t* buf, size_t got, bool periodic) {
    uint32_t tok = q[6] & ~kSplitState;
    const uint32_t pid = (tok >> 8) & 3;
    const uint32_t bytes = (tok >> 16) & 0x7FFF;
    if (got > n) {
        finish_qtd(q, (tok & ~kActive) | kHaltedTok | kBabble);
        sts_ |= kUsbErrInt;
        return Xfer::Halted;
    }
    if (pid == kPidIn && got) buffer_io(q, const_cast<uint8_t*>(buf), uint32_t(got), true);
    buffer_advance(q, uint32_t(got));
    tok = (tok & ~(7u << 12)) | (q[6] & (7u << 12));  // the current page moved on
    uint32_t left = bytes - uint32_t(got);
    tok = ((tok & ~(0x7FFFu << 16)) | left << 16) ^ kToggle;
    tok &= ~(kXactErr | kMissedUf);
    const bool short_packet = pid == kPidIn && got < n;
    if (left == 0 || short_packet) {
        finish_qtd(q, tok & ~kActive);
        if ((tok & kIoc) || short_packet) sts_ |= kUsbInt;
        return Xfer::Done;
    }
    q[6] = tok;
    (void)periodic;
    return Xfer::Again;
}

Ehci::Xfer Ehci::transfer(uint32_t* q, int& budget, bool periodic) {
    if (((q[1] >> 12) & 3) != 2) return split_transfer(q, budget, periodic);
    const uint8_t addr = q[1] & 0x7F, ep = (q[1] >> 8) & 0xF;
    const uint32_t mps = std::max<uint32_t>((q[1] >> 16) & 0x7FF, 1);
    UsbDevice* dev = route(addr);
    uint8_t buf[2048];
    while (budget > 0) {
        uint32_t tok = q[6];
        const uint32_t pid = (tok >> 8) & 3;
        const uint32_t bytes = (tok >> 16) & 0x7FFF;
        const uint32_t n = std::min(bytes, std::min<uint32_t>(mps, sizeof buf));
        size_t got = n;
        UsbReply r = UsbReply::None;
        if (dev) {
            if (pid == kPidSetup) {
                std::memset(buf, 0, 8);
                buffer_io(q, buf, std::min<uint32_t>(n, 8), false);
                r = dev->setup(ep, buf);
            } else if (pid == kPidOut) {
                buffer_io(q, buf, n, false);
                r = dev->out(ep, buf, n);
            } else {
                r = dev->in(ep, buf, n, got);
            }
        }
        budget -= int(r == UsbReply::Ack ? got : 0) + kPacketOverhead;
        switch (r) {
        case UsbReply::Nak: return Xfer::Wait;
        case UsbReply::None: return packet_error(q, 0);
        case UsbReply::Stall: return packet_stalled(q);
        case UsbReply::Ack: break;
        }
        Xfer x = packet_acked(q, n, buf, got, periodic);
        if (x != Xfer::Again) return x;
        if (periodic) return Xfer::Wait;
    }
    return Xfer::Wait;
}

// A full- or low-speed endpoint behind a hub: one split transaction step
// per visit. The split state, the C-mask progress (buffer word 1, bits
// 7:0) and the frame tag (buffer word 2, bits 4:0) live in the overlay.
Ehci::Xfer Ehci::split_transfer(uint32_t* q, int& budget, bool periodic) {
    const uint8_t addr = q[1] & 0x7F, ep = (q[1] >> 8) & 0xF;
    const UsbSpeed speed = ((q[1] >> 12) & 3) == 1 ? UsbSpeed::Low : UsbSpeed::Full;
    const uint32_t mps = std::max<uint32_t>((q[1] >> 16) & 0x7FF, 1);
    const uint8_t hub_addr = (q[2] >> 16) & 0x7F;
    const int hub_port = int((q[2] >> 23) & 0x7F);
    const uint32_t fi = frindex_at(tick_time_), uframe = fi & 7, tag = (fi >> 3) & 0x1F;
    const uint32_t smask = q[2] & 0xFF, cmask = (q[2] >> 8) & 0xFF;
    UsbDevice* hub = hub_addr ? route(hub_addr) : nullptr;
    UsbTranslator* tt = hub ? hub->translator() : nullptr;
    uint32_t tok = q[6];
    const uint32_t pid = (tok >> 8) & 3;
    const uint32_t bytes = (tok >> 16) & 0x7FFF;
    const uint32_t n = std::min(bytes, std::min<uint32_t>(mps, 1023));
    const uint64_t now = clock_.to_ticks(tick_time_, 8000);  // microframes, never wrapping
    uint8_t buf[1024 + 64];
    if (!(tok & kSplitState)) {
        if (periodic && !(smask & (1u << uframe))) return Xfer::Wait;
        if (!tt) return packet_error(q, 0);
        if (pid != kPidIn) {
            std::memset(buf, 0, 8);
            buffer_io(q, buf, pid == kPidSetup ? std::min<uint32_t>(n, 8) : n, false);
        }
        UsbReply r = tt->start_split(hub_port, speed, addr, ep, uint8_t(pid), buf, n, n, now, periodic);
        budget -= kPacketOverhead + int(pid == kPidIn ? 0 : n);
        if (r == UsbReply::Nak) return Xfer::Wait;
        if (r != UsbReply::Ack) return packet_error(q, 0);
        q[6] = tok | kSplitState;
        q[8] &= ~0xFFu;
        q[9] = (q[9] & ~0x1Fu) | tag;
        return Xfer::Wait;
    }
    if (periodic) {
        // The outcome belonged to an earlier frame's window: it was missed.
        if ((q[9] & 0x1F) != tag) return packet_error(q, kMissedUf);
        if (!(cmask & (1u << uframe))) return Xfer::Wait;
        q[8] |= 1u << uframe;
    }
    if (!tt) return packet_error(q, 0);
    size_t got = 0;
    bool nyet = false;
    UsbReply r = tt->complete_split(addr, ep, uint8_t(pid), buf, n, got, now, nyet);
    budget -= kPacketOverhead + int(got);
    if (nyet) {
        // No complete split left in this frame: the window is missed.
        if (periodic && !(cmask >> (uframe + 1))) return packet_error(q, kMissedUf);
        return Xfer::Wait;
    }
    q[6] = tok & ~kSplitState;
    switch (r) {
    case UsbReply::Nak: return Xfer::Wait;
    case UsbReply::None: return packet_error(q, 0);
    case UsbReply::Stall: return packet_stalled(q);
    case UsbReply::Ack: break;
    }
    if (pid != kPidIn) got = n;  // the device took what the start split carried
    Xfer x = packet_acked(q, n, buf, got, periodic);
    // The next packet's start split follows at once (one transaction of
    // an endpoint in the translator at a time).
    if (x == Xfer::Again && !periodic && budget > 0) return split_transfer(q, budget, periodic);
    return x == Xfer::Again ? Xfer::Wait : x;
}

// --- Root ports --------------------------------------------------------

void Ehci::port_change(int i, uint32_t bits) {
    port_[i].changes |= bits;
    sts_ |= kPcd;
    update_irq();
}

void Ehci::update_port(int i) {
    Port& p = port_[i];
    bool present = ports_[i].device() && p.powered && !p.owner;
    if (present != p.connected) {
        p.connected = present;
        if (!present) p.enabled = p.suspended = p.resuming = p.resetting = false;
        port_change(i, kCsc);
    }
    ohci_.port_view_changed(i);
}

// Resume signalling on a suspended port sets Force Port Resume and a port
// change; software ends the resume. Companion ports pass it on.
void Ehci::resume_signalled(int i) {
    Port& p = port_[i];
    if (p.owner) {
        ohci_.resume_signalled(i);
        return;
    }
    if (!p.enabled || !p.suspended || p.resuming) return;
    p.resuming = true;
    sts_ |= kPcd;
    update_irq();
}

void Ehci::connector_changed(int i) {
    if (ports_[i].device()) last_[i] = ports_[i].device();
    // A device leaving a companion port gives the port back to EHCI.
    if (!ports_[i].device() && configflag_) port_[i].owner = false;
    update_port(i);
}

uint32_t Ehci::portsc(int i) const {
    const Port& p = port_[i];
    uint32_t v = p.changes | p.wake_test;
    if (p.connected) {
        v |= kCcs;
        if (!p.enabled) {
            UsbDevice* d = ports_[i].device();
            v |= (d && d->speed() == UsbSpeed::Low ? 1u : 2u) << 10;  // K for low speed, else J
        }
    }
    if (p.enabled) v |= kPe;
    if (p.resuming) v |= kFpr;
    if (p.suspended) v |= kSusp;
    if (p.resetting) v |= kPr;
    if (p.powered) v |= kPp;
    if (p.owner) v |= kPo;
    return v;
}

void Ehci::port_write(int i, uint32_t v) {
    Port& p = port_[i];
    p.changes &= ~(v & kChanges);
    p.wake_test = v & kWakeTest;
    if (!(v & kPe)) p.enabled = false;
    if (bool(v & kPp) != p.powered) {
        p.powered = v & kPp;
        // What is plugged in loses power with the port.
        if (!p.powered && !p.owner)
            if (UsbDevice* d = ports_[i].device()) d->power_lost();
        update_port(i);
    }
    if (bool(v & kPo) != p.owner) {
        p.owner = v & kPo;
        p.enabled = p.suspended = p.resuming = false;
        update_port(i);
    }
    if (!p.connected) return;
    if ((v & kSusp) && p.enabled) p.suspended = true;
    if (v & kFpr) {
        p.resuming = true;
    } else if (p.resuming) {
        p.resuming = false;
        p.suspended = false;
    }
    if (v & kPr) {
        p.resetting = true;
        p.enabled = false;
    } else if (p.resetting) {
        // The reset ends: only a high-speed device gets the port enabled.
        p.resetting = false;
        if (UsbDevice* d = ports_[i].device()) {
            d->bus_reset();
            p.enabled = d->speed() == UsbSpeed::High;
        }
    }
}

// --- Registers ---------------------------------------------------------

void Ehci::command_written(uint32_t old) {
    if ((cmd_ & kRun) && !running_) {
        running_ = true;
        run_start_ = clock_.now();
    } else if (!(cmd_ & kRun) && running_) {
        frindex_base_ = frindex();
        running_ = false;
        tick_timer_.cancel();
    }
    (void)old;
    schedule_tick(clock_.now());
}

uint32_t Ehci::read32(uint32_t off) {
    if (opt_.test_port && off == kTestFaults) return (drop_iaa_ ? 1 : 0) | (gone_ ? 4 : 0);
    if (opt_.test_port && off == kTestKey) return keyboard_ ? keyboard_->leds() : 0;
    if (opt_.test_port && off == kTestHubLights) return hub_ ? hub_->lights() : 0;
    if (opt_.test_port && off == kTestReceiver)
        return receiver_ ? receiver_->keyboard_leds() | (receiver_->dj_mode() ? 0x100 : 0) : 0;
    if (opt_.test_port && off == kTestPlug) {
        uint32_t v = 0;
        for (int i = 0; i < kPorts; ++i)
            if (ports_[i].device()) v |= 1u << i;
        return v;
    }
    if (gone_) return 0xFFFFFFFF;
    switch (off) {
    case 0x00: return kCapVersion;
    case 0x04: return kHcsParams;
    case 0x08: return kHccParams;
    case 0x0C: return 0;  // no companion port route description
    }
    if (off < kCapLength) return unknown_read(off);
    uint32_t op = off - kCapLength;
    switch (op) {
    case kUsbCmd: return cmd_;
    case kUsbSts: {
        uint32_t v = sts_;
        if (!running_) v |= kHalted;
        else v |= (cmd_ & kPse ? uint32_t(kPss) : 0) | (cmd_ & kAse ? uint32_t(kAss) : 0);
        return v;
    }
    case kUsbIntr: return intr_;
    case kFrIndex: return frindex();
    case kCtrlDsSegment: return ctrlds_;
    case kPeriodicListBase: return periodic_base_;
    case kAsyncListAddr: return async_addr_;
    case kConfigFlag: return configflag_ ? 1 : 0;
    case kTune0: return tune_[0];
    case kTune1: return tune_[1];
    }
    if (op >= kPortSc0 && op < kPortSc0 + 4 * kPorts) return portsc((op - kPortSc0) / 4);
    return unknown_read(off);
}

void Ehci::write32(uint32_t off, uint32_t value, uint32_t mask) {
    uint32_t v = merge(0, value, mask);
    if (opt_.test_port && off == kTestFaults) {
        drop_iaa_ = v & 1;
        ohci_.set_frames_stopped(v & 2);
        gone_ = v & 4;
        update_irq();
        return;
    }
    if (opt_.test_port && off == kTestKey) {
        // Bit 9: a system-control key (Power 0x81, Sleep 0x82, Wake Up 0x83).
        if (keyboard_ && (v & 0x200)) keyboard_->system_key(uint8_t(v), v & 0x100);
        else if (keyboard_) keyboard_->key(uint8_t(v), v & 0x100);
        return;
    }
    if (opt_.test_port && off == kTestReceiver) {
        if (!receiver_) return;
        const uint8_t index = uint8_t(v >> 16);
        switch (uint8_t(v >> 24)) {
        case kRxKey: receiver_->key(uint8_t(v), v & 0x100); break;
        case kRxMove: receiver_->move(int8_t(v), int8_t(v >> 8), 0); break;
        case kRxUnpair: receiver_->unpair(index); break;
        case kRxPair: receiver_->pair(index); break;
        case kRxLinkLost: receiver_->link_lost(index); break;
        case kRxMalformed: receiver_->send_malformed(); break;
        case kRxBurst: receiver_->burst(v & 0xffff); break;
        }
        return;
    }
    if (opt_.test_port && off == kTestMouse) {
        // Bits 24-31: the horizontal wheel.
        if (mouse_) mouse_->move(int8_t(v), int8_t(v >> 8), uint8_t(v >> 16), 0, int8_t(v >> 24));
        return;
    }
    if (opt_.test_port && off == kTestPlug) {
        int i = v & 0xFF;
        if (i < kPorts) {
            if ((v & 0x200) && ports_[i].device()) ports_[i].plug(nullptr);
            if (v & 0x400) pull_at_power_down_ |= 1u << i;
            if ((v & 0x100) && !ports_[i].device() && last_[i]) ports_[i].plug(last_[i]);
        }
        return;
    }
    if (gone_ || off < kCapLength) return;
    uint32_t op = off - kCapLength;
    switch (op) {
    case kUsbCmd: {
        if (v & kHcReset) {
            hc_reset();
            return;
        }
        uint32_t old = cmd_;
        cmd_ = v & ~(kHcReset | kLhcr);
        // The doorbell only rings with the asynchronous schedule there to
        // look at; it stays set until answered.
        if (old & kIaad) cmd_ |= kIaad;
        command_written(old);
        break;
    }
    case kUsbSts: sts_ &= ~(v & 0x3F); break;
    case kUsbIntr: intr_ = v & 0x3F; break;
    case kFrIndex:
        if (!running_) frindex_base_ = v & 0x3FFF;
        return;
    case kCtrlDsSegment: ctrlds_ = v; return;
    case kPeriodicListBase: periodic_base_ = v & ~0xFFFu; return;
    case kAsyncListAddr: async_addr_ = v & ~0x1Fu; return;
    case kConfigFlag: {
        bool on = v & 1;
        if (on == configflag_) return;
        configflag_ = on;
        for (int i = 0; i < kPorts; ++i) {
            port_[i].owner = !on;
            port_[i].enabled = port_[i].suspended = port_[i].resuming = false;
            update_port(i);
        }
        return;
    }
    case kTune0: tune_[0] = v; return;
    case kTune1: tune_[1] = v; return;
    default:
        if (op >= kPortSc0 && op < kPortSc0 + 4 * kPorts) {
            port_write((op - kPortSc0) / 4, v);
            break;
        }
        unknown_write(off, value, mask);
        return;
    }
    update_irq();
}

}  // namespace sim
