#include "soc/ts_input.h"

#include <algorithm>

namespace sim {

void TsInput::reset() {
    clock_.cancel(event_);
    event_ = 0;
    ctrl_ = status_ = base_ = size_ = wptr_ = rptr_ = 0;
    thresh_ = kChunk;
    dropped_ = total_ = loops_ = since_irq_ = 0;
    pos_ = 0;
    update_irq();
}

uint32_t TsInput::ring_free() const {
    if (!size_) return 0;
    const uint32_t used = (wptr_ + size_ - rptr_) % size_;
    return size_ - 1 - used;
}

void TsInput::update_irq() {
    const bool level = (ctrl_ & kCtrlIrq) && (status_ & (kStatData | kStatOverflow | kStatEnd));
    if (level != line_) {
        line_ = level;
        l1_.set_irq(kLine, level);
    }
}

void TsInput::schedule_next() {
    if (event_ || !(ctrl_ & kCtrlRun) || (status_ & kStatEnd) || data_.empty()) return;
    // Paced: the chunk's bits at the input's rate; unpaced: a fixed beat.
    const uint64_t ns = rate_ ? uint64_t(kChunk) * 8 * 1000000000ULL / rate_ : kUnpacedNs;
    const cycles_t when = clock_.now() + std::max<uint64_t>(1, clock_.from_ticks(ns, 1000000000ULL));
    event_ = clock_.schedule(when, [this] {
        event_ = 0;
        deliver();
    });
}

void TsInput::deliver() {
    if (!(ctrl_ & kCtrlRun) || size_ < 2 * kChunk) return;
    if (ring_free() < kChunk) {
        if (!rate_) return;  // unpaced: wait until the driver moves RPTR
        dropped_ += kChunk;
        status_ |= kStatOverflow;
    } else {
        // The chunk from the file (wrapping when looping), into the ring in
        // at most two pieces.
        uint8_t chunk[kChunk];
        uint32_t n = 0;
        while (n < kChunk) {
            if (pos_ >= data_.size()) {
                if (!loop_) break;
                pos_ = 0;
                loops_++;
            }
            const size_t take = std::min<size_t>(kChunk - n, data_.size() - pos_);
            std::copy_n(data_.begin() + long(pos_), take, chunk + n);
            pos_ += take;
            n += uint32_t(take);
        }
        const uint32_t first = std::min(n, size_ - wptr_);
        mem_.dma_write(base_ + wptr_, chunk, first);
        if (n > first) mem_.dma_write(base_, chunk + first, n - first);
        wptr_ = (wptr_ + n) % size_;
        total_ += n;
        since_irq_ += n;
        if (since_irq_ >= thresh_) {
            since_irq_ = 0;
            status_ |= kStatData;
        }
        if (pos_ >= data_.size() && !loop_) status_ |= kStatEnd | (n ? uint32_t(kStatData) : 0u);
    }
    update_irq();
    schedule_next();
}

uint32_t TsInput::read32(uint32_t off) {
    switch (off) {
    case kRegId: return kId;
    case kRegCtrl: return ctrl_;
    case kRegStatus: return status_;
    case kRegBase: return base_;
    case kRegSize: return size_;
    case kRegWptr: return wptr_;
    case kRegRptr: return rptr_;
    case kRegThresh: return thresh_;
    case kRegRate: return uint32_t(rate_);
    case kRegDropped: return dropped_;
    case kRegTotal: return total_;
    case kRegLoops: return loops_;
    default: return unknown_read(off);
    }
}

void TsInput::write32(uint32_t off, uint32_t value, uint32_t mask) {
    value &= mask;
    switch (off) {
    case kRegCtrl:
        // An input that came to its end plays again from its start when it
        // is started anew, as the next programme a tuner is set to would.
        if ((value & kCtrlRun) && !(ctrl_ & kCtrlRun) && (status_ & kStatEnd)) {
            pos_ = 0;
            status_ &= ~kStatEnd;
        }
        ctrl_ = value & (kCtrlRun | kCtrlIrq);
        if (!(ctrl_ & kCtrlRun)) {
            clock_.cancel(event_);
            event_ = 0;
        }
        break;
    case kRegStatus: status_ &= ~(value & (kStatData | kStatOverflow)); break;
    case kRegBase: base_ = value; break;
    case kRegSize:
        // A ring is set while stopped; its positions start over.
        size_ = value - value % 188;
        wptr_ = rptr_ = 0;
        break;
    case kRegRptr:
        if (size_) rptr_ = value % size_;
        break;
    case kRegThresh: thresh_ = value ? value : kChunk; break;
    default: break;
    }
    update_irq();
    schedule_next();
}

}  // namespace sim
