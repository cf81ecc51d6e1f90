/*
 * Emulates an OHCI USB host controller: registers on one side, endpoint and transfer descriptors
 * (EDs and TDs) in guest memory on the other. Once the driver puts the controller in the
 * operational state, a timer runs frame() every millisecond, which walks the periodic, control and
 * bulk lists and trades packets with whichever device route() finds. Finished TDs are chained onto
 * done_head_, which frame() later hands to the driver through the HCCA. Root-hub ports have their
 * own path, where power, plug and reset events latch change bits and raise a status interrupt.
 * Both paths meet in int_status_, and update_irq() has to follow changes to it or to int_enable_.
 */
#include "soc/ohci.h"

#include <algorithm>
#include <cstring>

namespace sim {

namespace {

enum : uint32_t {
    kRevision = 0x00, kControl = 0x04, kCommandStatus = 0x08, kIntStatus = 0x0C, kIntEnable = 0x10,
    kIntDisable = 0x14, kHcca = 0x18, kPeriodCurrentEd = 0x1C, kControlHeadEd = 0x20, kControlCurrentEd = 0x24,
    kBulkHeadEd = 0x28, kBulkCurrentEd = 0x2C, kDoneHead = 0x30, kFmInterval = 0x34, kFmRemaining = 0x38,
    kFmNumber = 0x3C, kPeriodicStart = 0x40, kLsThreshold = 0x44, kRhDescA = 0x48, kRhDescB = 0x4C,
    kRhStatus = 0x50, kRhPort0 = 0x54,
};
// HcControl.
enum : uint32_t { kPle = 1u << 2, kIe = 1u << 3, kCle = 1u << 4, kBle = 1u << 5, kHcfsShift = 6, kRwe = 1u << 10 };
// Values of the two-bit state field at kHcfsShift in the control register; frames run only in the
// operational state.
enum : uint32_t { kStateReset = 0, kStateResume = 1, kStateOperational = 2, kStateSuspend = 3 };
// HcCommandStatus.
enum : uint32_t { kHcr = 1u << 0, kClf = 1u << 1, kBlf = 1u << 2, kOcr = 1u << 3 };
// Interrupts.
enum : uint32_t { kWdh = 1u << 1, kSf = 1u << 2, kRd = 1u << 3, kFno = 1u << 5, kRhsc = 1u << 6, kMie = 1u << 31 };
// Root-hub port status and its write actions.
enum : uint32_t {
    // Bits 16 and up are latched changes, each sitting 16 above the status bit it reports, as kCsc
    // (16) does for kCcs (0). Writes give the low bits other meanings, which port_write() decodes.
    kCcs = 1u << 0, kPes = 1u << 1, kPss = 1u << 2, kPrs = 1u << 4, kPps = 1u << 8, kLsda = 1u << 9,
    kCsc = 1u << 16, kPesc = 1u << 17, kPssc = 1u << 18, kPrsc = 1u << 20, kChangeBits = 0x1F0000,
};
// Completion codes.
enum : uint32_t { kCcNoError = 0, kCcStall = 4, kCcNotResponding = 5, kCcDataOverrun = 8, kCcDataUnderrun = 9 };

constexpr uint32_t kFmIntervalDefault = 0x2EDF;
constexpr int kFrameBudget = 1200;  // bytes of a full-speed frame left for transfers
constexpr int kListLimit = 1024;    // EDs walked per list per frame (a looped list ends here)

}  // namespace

// The ports array is borrowed, not copied, so it must outlive the controller. A device on a port
// is used only while companion_owns_ says this controller has that port.
Ohci::Ohci(Clock& clock, IrqLine& l1, PhysMemory& mem, UsbRootPort* ports, std::function<bool(int)> companion_owns)
    : clock_(clock),
      l1_(l1),
      mem_(mem),
      ports_(ports),
      companion_owns_(std::move(companion_owns)),
      frame_timer_(clock, [this] { frame(); }),
      reset_timer_{EventTimer(clock), EventTimer(clock)} {
    reset();
}

// Reset as the driver requests it through kHcr: the operational registers return to their defaults
// and the state becomes suspend, while port state, port power and remote wakeup are kept. It sets
// control_ directly without control_written(), so it has to cancel the frame timer itself.
void Ohci::soft_reset() {
    frame_timer_.cancel();
    control_ = kStateSuspend << kHcfsShift;
    cmd_status_ = int_status_ = int_enable_ = hcca_ = 0;
    period_cur_ = ctrl_head_ = ctrl_cur_ = bulk_head_ = bulk_cur_ = done_head_ = 0;
    // The low 14 bits hold the frame length less one: 0x2EDF is 11999, so 12000 bit times at 12
    // MHz, or 1 ms.
    fm_interval_ = kFmIntervalDefault | (0x2778u << 16);
    periodic_start_ = 0;
    ls_threshold_ = 0x628;
    fm_number_ = 0;
    // 7 means that no retired TD is waiting for an interrupt; see to_done_queue().
    di_counter_ = 7;
    update_irq();
}

void Ohci::reset() {
    soft_reset();
    // Must come after soft_reset(), which leaves the state at suspend.
    control_ = kStateReset << kHcfsShift;
    rh_a_ = kPorts | 1u << 8 | 1u << 12 | 1u << 24;  // per-port power, no over-current, 2 ms
    rh_b_ = ((1u << kPorts) - 1) << 17;
    remote_wake_ = false;
    for (int i = 0; i < kPorts; ++i) {
        reset_timer_[i].cancel();
        port_[i] = Port{};
    }
}

// The line is a level: it stays up while an enabled status bit is set and the master enable is on,
// and drops once the driver clears the bit. kMie is masked out of the sources because it is an
// enable, not an event.
void Ohci::update_irq() {
    bool on = (int_enable_ & kMie) && (int_status_ & int_enable_ & ~kMie);
    l1_.set_irq(kLine, on);
}

// While stopped, the frame number stands still and no list is walked, but registers still respond.
// Restarting counts a full frame from now and does not make up for missed ones.
void Ohci::set_frames_stopped(bool stopped) {
    frames_stopped_ = stopped;
    if (stopped) frame_timer_.cancel();
    else schedule_frame(clock_.now());
}

void Ohci::schedule_frame(cycles_t after) {
    // Calling this at the wrong time does no harm: outside the operational state, while stopped or
    // with a frame already pending, it does nothing.
    if (!operational() || frames_stopped_ || frame_timer_.armed()) return;
    frame_timer_.arm(after + clock_.from_ticks(1, 1000));
}

// Call after control_ has its new value. Only a change of state matters, so a driver that merely
// toggles list enables does not restart the current frame.
void Ohci::control_written(uint32_t old) {
    uint32_t was = (old >> kHcfsShift) & 3, now = (control_ >> kHcfsShift) & 3;
    if (was == now) return;
    if (now == kStateOperational) {
        frame_start_ = clock_.now();
        schedule_frame(frame_start_);
    } else {
        frame_timer_.cancel();
    }
}

// Finds the device answering to a USB address behind the ports that can carry traffic. Null when
// none does, which the transfer code treats like a device that stays silent.
UsbDevice* Ohci::route(uint8_t addr) const {
    for (int i = 0; i < kPorts; ++i) {
        const Port& p = port_[i];
        if (p.enabled && !p.suspended && !p.resetting && ports_[i].device() && companion_owns_(i))
            if (UsbDevice* d = ports_[i].device()->route(addr)) return d;
    }
    return nullptr;
}

void Ohci::frame() {
    fm_number_ = uint16_t(fm_number_ + 1);
    // Taken from the timer's due time rather than the current time, so that the next frame, armed
    // from it below, does not drift.
    frame_start_ = frame_timer_.when();
    if (fm_interval_ & (1u << 31)) fm_toggle_ = !fm_toggle_;
    if (hcca_) {
        uint32_t fn = fm_number_;
        // The 32-bit write stores the frame number and zeroes the halfword after it.
        wr(hcca_ + 0x80, fn);
    }
    int_status_ |= kSf;
    // True at 0x8000 and again at 0, that is each time the top bit of the 16-bit frame number
    // flips.
    if ((fm_number_ & 0x7FFF) == 0) int_status_ |= kFno;

    // One budget serves all three lists in this order, so periodic traffic goes first and bulk
    // gets what is left.
    int budget = kFrameBudget;
    // The HCCA starts with 32 list heads, used in turn: frame 33 takes entry 1. An ED linked from
    // every eighth entry is thus polled every 8 ms.
    if ((control_ & kPle) && hcca_) process_list(rd(hcca_ + 4 * (fm_number_ & 31)), budget, true);
    // The filled flag is dropped only when a full walk found no ED with work; the driver sets it
    // again after queueing more. Without it the list is not read at all.
    if ((control_ & kCle) && (cmd_status_ & kClf) && !process_list(ctrl_head_, budget, false)) cmd_status_ &= ~kClf;
    if ((control_ & kBle) && (cmd_status_ & kBlf) && !process_list(bulk_head_, budget, false)) cmd_status_ &= ~kBlf;

    // The done queue goes to the HCCA when the delay counter runs out and
    // the driver has taken the previous one.
    if (done_head_ && di_counter_ == 0 && !(int_status_ & kWdh) && hcca_) {
        // Bit 0 of the delivered pointer tells the driver that other enabled interrupts are
        // pending too. It is free for this since TDs are 16-byte aligned.
        bool others = int_status_ & int_enable_ & ~kWdh & ~kMie;
        wr(hcca_ + 0x84, done_head_ | (others ? 1 : 0));
        done_head_ = 0;
        int_status_ |= kWdh;
        di_counter_ = 7;
    } else if (di_counter_ != 7 && di_counter_ > 0) {
        // Counts down only between 6 and 1: 7 means nothing to wait for, and 0 holds until the
        // driver has cleared kWdh. A TD retired with a delay of 2 in frame N takes the counter to
        // 1 in N and 0 in N+1, and is delivered in N+2.
        --di_counter_;
    }
    update_irq();
    schedule_frame(frame_start_);
}

// Visits each ED once, from the head, following the link in its fourth word until a null pointer.
// Returns whether some ED had work, even if the budget let nothing move; frame() uses this for the
// filled flags.
bool Ohci::process_list(uint32_t ed, int& budget, bool periodic) {
    bool busy = false;
    for (int n = 0; (ed & ~0xFu) && n < kListLimit; ++n) {
        ed &= ~0xFu;
        if (process_ed(ed, budget, periodic)) busy = true;
        ed = rd(ed + 12);
    }
    return busy;
}

// One endpoint descriptor: the transactions of its first transfer
// descriptor that fit in what is left of the frame (one for a periodic
// endpoint). True when it had a descriptor to work on.
bool Ohci::process_ed(uint32_t ed_addr, int& budget, bool periodic) {
    // Words are: control, tail pointer, head pointer (bit 0 halted, bit 1 toggle carry), next ED.
    // This copy is passed on to retire(), which advances the head in it, so the loop below can go
    // on from ed[2] without reading memory again.
    uint32_t ed[4];
    mem_.dma_read(ed_addr, ed, sizeof ed);
    const uint32_t info = ed[0];
    if ((info & (1u << 14)) || (ed[2] & 1)) return false;  // skip, or halted
    uint32_t td_addr = ed[2] & ~0xFu;
    // The TD at the tail is a placeholder the driver has yet to fill in, so head equal to tail
    // means no work.
    if (td_addr == (ed[1] & ~0xFu)) return false;  // empty
    if (info & (1u << 15)) return periodic && (control_ & kIe) && process_iso_ed(ed_addr, ed, budget);
    const uint8_t fa = info & 0x7F, en = (info >> 7) & 0xF;
    const uint32_t mps = (info >> 16) & 0x7FF;
    UsbDevice* dev = route(fa);

    for (int packets = 0; budget > 0; ++packets) {
        if (periodic && packets) break;
        uint32_t td[4];
        mem_.dma_read(td_addr, td, sizeof td);
        uint32_t dir = (info >> 11) & 3;
        if (dir == 0 || dir == 3) dir = (td[0] >> 19) & 3;  // 0 SETUP, 1 OUT, 2 IN
        uint32_t t = (td[0] >> 24) & 3;
        // The TD's own toggle counts if its upper toggle bit is set, otherwise the carry kept in
        // the ED. After the first acknowledged packet the TD holds its own.
        uint32_t toggle = (t & 2) ? (t & 1) : ((ed[2] >> 1) & 1);
        uint32_t cbp = td[1], be = td[3];
        uint32_t left = 0;
        // A buffer spans at most two pages, which need not be adjacent: the page of CBP, then the
        // page of BE. With CBP 0x1FF0 and BE 0x300F, 0x10 bytes lie in the first page and 0x10 in
        // the second, 32 in all. A zero CBP means an empty packet.
        if (cbp) left = (cbp & ~0xFFFu) == (be & ~0xFFFu) ? be - cbp + 1 : (0x1000 - (cbp & 0xFFF)) + (be & 0xFFF) + 1;
        uint32_t n = std::min(left, mps);
        uint8_t buf[2048];
        // Bytes at the current pointer, crossing at most to the page of BE.
        auto span = [&](uint32_t len, bool write) {
            uint32_t first = std::min(len, 0x1000 - (cbp & 0xFFF));
            if (write) {
                mem_.dma_write(cbp, buf, first);
                if (len > first) mem_.dma_write(be & ~0xFFFu, buf + first, len - first);
            } else {
                mem_.dma_read(cbp, buf, first);
                if (len > first) mem_.dma_read(be & ~0xFFFu, buf + first, len - first);
            }
        };
        size_t got = 0;
        UsbReply r = UsbReply::None;
        if (dev) {
            if (dir == 0) {
                std::memset(buf, 0, 8);
                span(std::min<uint32_t>(n, 8), false);
                r = dev->setup(en, buf);
                got = n;
            } else if (dir == 1) {
                if (n) span(n, false);
                r = dev->out(en, buf, n);
                got = n;
            } else {
                r = dev->in(en, buf, n, got);
            }
        }
        // Each attempt costs at least 8 bytes plus 16 of overhead, even when refused. A 64-byte
        // packet costs 80, so 15 of them use up a frame's 1200.
        budget -= int(std::max<size_t>(got, 8)) + 16;
        // The TD is left as it was and is tried again in the next frame.
        if (r == UsbReply::Nak) return true;
        uint32_t ec = (td[0] >> 26) & 3;
        if (r == UsbReply::None) {
            // Silence is retried twice, one attempt a frame, with the count kept in the TD in
            // memory. The third failure in a row retires the TD and halts the endpoint.
            if (++ec < 3) {
                td[0] = (td[0] & ~(3u << 26)) | ec << 26;
                wr(td_addr, td[0]);
                return true;
            }
            retire(td_addr, td, kCcNotResponding, ed, ed_addr, true);
            return true;
        }
        if (r == UsbReply::Stall) {
            retire(td_addr, td, kCcStall, ed, ed_addr, true);
            return true;
        }
        if (got > n) {
            retire(td_addr, td, kCcDataOverrun, ed, ed_addr, true);
            return true;
        }
        // Acknowledged: data moved, toggle flips.
        if (dir == 2 && got) span(uint32_t(got), true);
        toggle ^= 1;
        // Clears the error count (bits 27:26) along with the old toggle, so only consecutive
        // failures add up. The ED's carry gets the same toggle for the next TD.
        td[0] = (td[0] & ~(0xFu << 24)) | (2 | toggle) << 24;
        ed[2] = (ed[2] & ~2u) | toggle << 1;
        left -= uint32_t(got);
        if (left) {
            uint32_t next = cbp + uint32_t(got);
            // On leaving the first page, the pointer jumps to the page of BE: 0x1FF8 plus 8 gives
            // 0x2000, which becomes 0x3000 when BE is 0x300F.
            if ((next & ~0xFFFu) != (cbp & ~0xFFFu)) next = (be & ~0xFFFu) | (next & 0xFFF);
            cbp = next;
        }
        // Zero tells the driver that the whole buffer was used; after a short packet the pointer
        // shows where the data stopped.
        td[1] = left ? cbp : 0;
        bool short_in = dir == 2 && got < n;
        if (left == 0 || short_in) {
            // A short packet ends the TD early. It is an error, which halts the endpoint, unless
            // the TD allows it with bit 18: 13 bytes into a 512-byte buffer leave 499, so without
            // that bit the code is kCcDataUnderrun.
            bool underrun = short_in && left && !(td[0] & (1u << 18));
            retire(td_addr, td, underrun ? kCcDataUnderrun : kCcNoError, ed, ed_addr, underrun);
            if (underrun || periodic) return true;
            if ((ed[2] & ~0xFu) == (ed[1] & ~0xFu)) return true;
            td_addr = ed[2] & ~0xFu;
            continue;
        }
        // The TD goes on, so progress is saved after each packet and the next frame can resume
        // from memory. A finished TD has been written by retire() instead.
        wr(td_addr, td[0]);
        wr(td_addr + 4, td[1]);
        wr(ed_addr + 8, ed[2]);
    }
    // Out of budget with a TD still queued counts as work, which keeps the list's filled flag set.
    return true;
}

// An isochronous endpoint's first TD: up to eight packets, one a frame
// from its starting frame (bits 15:0) on, frame count - 1 in bits 26:24.
// Packet i lies between offset i (the status words at byte 16 on; bit 12
// picks the page of the buffer end over page 0) and the next packet's
// offset, the last one up to the buffer end. Each frame's packet leaves
// its condition code and, IN, its size in its status word; a TD whose
// frames have all passed is retired with a data overrun, its packets
// untouched, and the next one is looked at.
bool Ohci::process_iso_ed(uint32_t ed_addr, uint32_t* ed, int& budget) {
    const uint8_t fa = ed[0] & 0x7F, en = (ed[0] >> 7) & 0xF;
    const bool in = ((ed[0] >> 11) & 3) == 2;
    const uint32_t mps = (ed[0] >> 16) & 0x7FF;
    for (int n = 0; n < 64; ++n) {
        const uint32_t td_addr = ed[2] & ~0xFu;
        // True if expired TDs were retired on the way here.
        if (td_addr == (ed[1] & ~0xFu)) return n > 0;
        uint32_t td[8];
        mem_.dma_read(td_addr, td, sizeof td);
        // The signed 16-bit difference survives the wrap of the frame number: frame 0x0002 against
        // a start of 0xFFFE gives 4. Negative means that the TD is not due yet.
        const int rel = int16_t(uint16_t(fm_number_ - (td[0] & 0xFFFF)));
        const int fc = int((td[0] >> 24) & 7);
        if (rel < 0) return n > 0;
        if (rel > fc) {
            td[0] = (td[0] & 0x0FFFFFFF) | kCcDataOverrun << 28;
            // Advances ed[2] to the next TD, which the next pass then examines.
            to_done_queue(td_addr, td, ed, ed_addr, false);
            continue;
        }
        // Two 16-bit status words share each 32-bit word, the even packet in the low half: packet
        // 3 is the upper half of td[5].
        auto psw = [&](int i) { return uint16_t(td[4 + i / 2] >> (16 * (i & 1))); };
        const uint32_t page0 = td[1] & ~0xFFFu, be = td[3];
        const uint32_t begin = psw(rel) & 0x1FFF;
        // The buffer end as an offset of the same kind (0: no bytes).
        const uint32_t end = rel < fc ? (psw(rel + 1) & 0x1FFF)
                             : be ? (((be & ~0xFFFu) != page0 ? 0x1000u : 0u) | (be & 0xFFF)) + 1
                                  : begin;
        // The cap of 1023 keeps the packet inside buf whatever offsets the driver wrote.
        const uint32_t size = end > begin ? std::min<uint32_t>(end - begin, 1023) : 0;
        auto phys = [&](uint32_t off) { return ((off & 0x1000) ? (be & ~0xFFFu) : page0) + (off & 0xFFF); };
        uint8_t buf[1024 + 64];
        auto io = [&](uint32_t len, bool to_memory) {
            const uint32_t first = std::min(len, 0x1000 - (begin & 0xFFF));
            if (to_memory) mem_.dma_write(phys(begin), buf, first);
            else mem_.dma_read(phys(begin), buf, first);
            if (len > first) {
                if (to_memory) mem_.dma_write(be & ~0xFFFu, buf + first, len - first);
                else mem_.dma_read(be & ~0xFFFu, buf + first, len - first);
            }
        };
        UsbDevice* dev = route(fa);
        uint32_t cc = kCcNoError, moved = 0;
        if (!dev || size > mps) {
            cc = kCcNotResponding;
        } else if (in) {
            size_t got = 0;
            const UsbReply r = dev->in(en, buf, size, got);
            if (r != UsbReply::Ack) {
                cc = kCcNotResponding;
            } else if (got > size) {
                cc = kCcDataOverrun;
            } else {
                io(uint32_t(got), true);
                moved = uint32_t(got);
                if (got < size) cc = kCcDataUnderrun;
            }
        } else {
            io(size, false);
            if (dev->out(en, buf, size) != UsbReply::Ack) cc = kCcNotResponding;
        }
        budget -= int(size) + 16;
        const uint32_t word = 4 + uint32_t(rel) / 2, shift = 16 * (uint32_t(rel) & 1);
        // Replaces the packet's offset with its result, so the offset must have been read before.
        // An IN packet that brought 100 bytes of a larger slot leaves 0x9064: code 9, size 0x64.
        td[word] = (td[word] & ~(0xFFFFu << shift)) | (cc << 12 | (in ? moved : 0)) << shift;
        wr(td_addr + 4 * word, td[word]);
        // Until its last packet has had its frame, the TD stays at the head of the ED and only the
        // status word changes in memory.
        if (rel == fc) {
            td[0] &= 0x0FFFFFFF;  // the TD's own code: no error
            to_done_queue(td_addr, td, ed, ed_addr, false);
        }
        return true;
    }
    return true;
}

// Finishes a general TD: sets the condition code and clears the error count, then queues it.
// Isochronous TDs go to to_done_queue() directly, as those bits hold part of their frame count.
void Ohci::retire(uint32_t td_addr, uint32_t* td, uint32_t cc, uint32_t* ed, uint32_t ed_addr, bool halt) {
    td[0] = (td[0] & 0x0FFFFFFF & ~(3u << 26)) | cc << 28;
    to_done_queue(td_addr, td, ed, ed_addr, halt);
}

void Ohci::to_done_queue(uint32_t td_addr, uint32_t* td, uint32_t* ed, uint32_t ed_addr, bool halt) {
    const uint32_t cc = td[0] >> 28;
    // The link has to be saved first, since the same word now chains the TD to the done queue. TDs
    // are pushed at the front, so the driver finds the newest first.
    uint32_t next = td[2];
    td[2] = done_head_;
    wr(td_addr, td[0]);
    wr(td_addr + 4, td[1]);
    wr(td_addr + 8, td[2]);
    done_head_ = td_addr;
    // The toggle carry in bit 1 survives the move to the next TD; bit 0 halts the ED, which
    // process_ed() then passes over.
    ed[2] = (next & ~0xFu) | (ed[2] & 2) | (halt ? 1 : 0);
    wr(ed_addr + 8, ed[2]);
    int di = (td[0] >> 21) & 7;
    // Errors do not wait out the TD's delay. The smallest delay among queued TDs wins, and the
    // whole queue is delivered with it.
    if (cc != kCcNoError) di = 0;
    if (di < di_counter_) di_counter_ = di;
}

uint32_t Ohci::port_status(int i) const {
    const Port& p = port_[i];
    uint32_t s = p.changes;
    if (p.connected) {
        s |= kCcs;
        UsbDevice* d = ports_[i].device();
        if (d && d->speed() == UsbSpeed::Low) s |= kLsda;
    }
    if (p.enabled) s |= kPes;
    if (p.suspended) s |= kPss;
    if (p.resetting) s |= kPrs;
    if (p.powered) s |= kPps;
    return s;
}

void Ohci::port_change(int i, uint32_t bits) {
    port_[i].changes |= bits;
    int_status_ |= kRhsc;
    update_irq();
}

void Ohci::port_view_changed(int i) {
    Port& p = port_[i];
    // A port shows a device only while it is powered and belongs to this controller, so a change
    // of power or owner looks like plugging or unplugging.
    bool present = p.powered && ports_[i].device() && companion_owns_(i);
    if (present == p.connected) return;
    p.connected = present;
    if (!present) {
        p.enabled = p.suspended = p.resetting = false;
        // Otherwise a reset begun before the device went away could still complete.
        reset_timer_[i].cancel();
    }
    port_change(i, kCsc);
    if (present && ((control_ >> kHcfsShift) & 3) == kStateSuspend && remote_wake_) int_status_ |= kRd;
    update_irq();
}

void Ohci::set_power(int i, bool on) {
    // What is plugged in loses power with the port.
    if (port_[i].powered && !on && companion_owns_(i))
        if (UsbDevice* d = ports_[i].device()) d->power_lost();
    port_[i].powered = on;
    port_view_changed(i);
}

// A device resumes its suspended port, or its suspended bus: the port's
// suspend change, and resume detected for a controller that sleeps with
// remote wakeup enabled (it goes to the resume state).
void Ohci::resume_signalled(int i) {
    Port& p = port_[i];
    if (!p.enabled) return;
    const bool hc_asleep = ((control_ >> kHcfsShift) & 3) == kStateSuspend;
    if (p.suspended) {
        p.suspended = false;
        port_change(i, kPssc);
    } else if (!hc_asleep) {
        return;
    }
    if (hc_asleep && (control_ & kRwe)) {
        uint32_t old = control_;
        control_ = (control_ & ~(3u << kHcfsShift)) | kStateResume << kHcfsShift;
        control_written(old);
        int_status_ |= kRd;
    }
    update_irq();
}

void Ohci::port_write(int i, uint32_t v) {
    Port& p = port_[i];
    // Cleared before the actions run, so a change caused by this same write stays visible.
    if (v & kChangeBits) p.changes &= ~(v & kChangeBits);
    if (v & (1u << 9)) set_power(i, false);  // ClearPortPower
    if (v & (1u << 8)) set_power(i, true);   // SetPortPower
    // Actions that need a device: without one they report a connect change.
    if ((v & (kPes | kPss | kPrs)) && !p.connected) {
        port_change(i, kCsc);
        return;
    }
    if (v & kCcs) p.enabled = false;  // ClearPortEnable
    // Comes after the disable, so a write with both bits leaves the port enabled.
    if (v & kPes) p.enabled = true;   // SetPortEnable
    if ((v & kPss) && p.enabled) p.suspended = true;
    if ((v & (1u << 3)) && p.suspended) {  // ClearSuspendStatus: resume
        p.suspended = false;
        port_change(i, kPssc);
    }
    if (v & kPrs) {
        p.resetting = true;
        // The reset lasts 10 ms of simulated time, during which route() passes the port over. Only
        // at its end is the port enabled and the device told; the driver learns of it from kPrsc.
        reset_timer_[i].arm(clock_.now() + clock_.from_ticks(10, 1000), [this, i] {
            Port& q = port_[i];
            q.resetting = false;
            if (!q.connected) return;
            q.enabled = true;
            if (UsbDevice* d = ports_[i].device()) d->bus_reset();
            port_change(i, kPrsc);
        });
    }
}

uint32_t Ohci::read32(uint32_t off) {
    switch (off) {
    case kRevision: return 0x10;
    case kControl: return control_;
    case kCommandStatus: return cmd_status_;
    case kIntStatus: return int_status_;
    case kIntEnable:
    case kIntDisable: return int_enable_;
    case kHcca: return hcca_;
    case kPeriodCurrentEd: return period_cur_;
    case kControlHeadEd: return ctrl_head_;
    case kControlCurrentEd: return ctrl_cur_;
    case kBulkHeadEd: return bulk_head_;
    case kBulkCurrentEd: return bulk_cur_;
    case kDoneHead: return done_head_;
    case kFmInterval: return fm_interval_;
    case kFmRemaining: {
        uint32_t fi = fm_interval_ & 0x3FFF;
        // Nothing counts down in the background; the value is worked out from the time since the
        // frame began. Half a millisecond in, 6000 bit times have gone and 11999 - 6000 = 5999
        // remain. It stops at 0 if the next frame is late or stopped.
        uint64_t bits = operational() ? clock_.to_ticks(clock_.now() - frame_start_, 12'000'000) : 0;
        uint32_t left = bits >= fi ? 0 : fi - uint32_t(bits);
        return left | (fm_toggle_ ? 1u << 31 : 0);
    }
    case kFmNumber: return fm_number_;
    case kPeriodicStart: return periodic_start_;
    case kLsThreshold: return ls_threshold_;
    case kRhDescA: return rh_a_;
    case kRhDescB: return rh_b_;
    case kRhStatus: return remote_wake_ ? 1u << 15 : 0;
    default:
        if (off >= kRhPort0 && off < kRhPort0 + 4 * kPorts) return port_status((off - kRhPort0) / 4);
        return unknown_read(off);
    }
}

void Ohci::write32(uint32_t off, uint32_t value, uint32_t mask) {
    // For write-one registers, bytes outside the mask become 0 and so have no effect. Plain
    // registers use merge() instead, which keeps those bytes. Cases that touch interrupt state
    // break to the update_irq() at the end.
    uint32_t v = value & mask;
    switch (off) {
    case kControl: {
        uint32_t old = control_;
        control_ = merge(control_, value, mask) & 0x7FF;
        control_written(old);
        return;
    }
    case kCommandStatus:
        if (v & kHcr) {
            // Also clears cmd_status_, so the reset is over at once and a driver polling kHcr
            // never sees it set.
            soft_reset();
            return;
        }
        cmd_status_ |= v & (kClf | kBlf | kOcr);
        return;
    case kIntStatus: int_status_ &= ~v; break;
    case kIntEnable: int_enable_ |= v; break;
    case kIntDisable: int_enable_ &= ~v; break;
    case kHcca: hcca_ = merge(hcca_, value, mask) & ~0xFFu; return;
    case kPeriodCurrentEd: period_cur_ = merge(period_cur_, value, mask) & ~0xFu; return;
    case kControlHeadEd: ctrl_head_ = merge(ctrl_head_, value, mask) & ~0xFu; return;
    case kControlCurrentEd: ctrl_cur_ = merge(ctrl_cur_, value, mask) & ~0xFu; return;
    case kBulkHeadEd: bulk_head_ = merge(bulk_head_, value, mask) & ~0xFu; return;
    case kBulkCurrentEd: bulk_cur_ = merge(bulk_cur_, value, mask) & ~0xFu; return;
    case kFmInterval: fm_interval_ = merge(fm_interval_, value, mask) & 0xFFFF3FFF; return;
    case kPeriodicStart: periodic_start_ = merge(periodic_start_, value, mask) & 0x3FFF; return;
    case kLsThreshold: ls_threshold_ = merge(ls_threshold_, value, mask) & 0xFFF; return;
    case kRhDescA: {
        constexpr uint32_t writable = 0xFF001B00;  // PSM, NPS, OCPM, NOCP, POTPGT
        // The remaining bits, the port count among them, keep their reset values whatever is
        // written.
        rh_a_ = (rh_a_ & ~writable) | (merge(rh_a_, value, mask) & writable);
        return;
    }
    case kRhDescB: rh_b_ = merge(rh_b_, value, mask); return;
    case kRhStatus:
        // Bits here are commands: 0 and 16 switch all ports off or on, 15 and 31 set or clear
        // remote wakeup. Reading gives back only the wakeup flag, in bit 15.
        if (v & 1) for (int i = 0; i < kPorts; ++i) set_power(i, false);          // ClearGlobalPower
        if (v & (1u << 16)) for (int i = 0; i < kPorts; ++i) set_power(i, true);  // SetGlobalPower
        if (v & (1u << 15)) remote_wake_ = true;
        if (v & (1u << 31)) remote_wake_ = false;
        return;
    case kRevision:
    case kDoneHead:
    case kFmRemaining:
    case kFmNumber:
        return;
    default:
        if (off >= kRhPort0 && off < kRhPort0 + 4 * kPorts) {
            port_write((off - kRhPort0) / 4, v);
            update_irq();
            return;
        }
        unknown_write(off, value, mask);
        return;
    }
    update_irq();
}

}  // namespace sim
