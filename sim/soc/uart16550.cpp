#include "soc/uart16550.h"

#include <cstdio>

namespace sim {

namespace {
constexpr int kTriggerBytes[4] = {1, 4, 8, 14};
// Outside loop-back the line's modem inputs are wired as a terminal that is
// present and ready: CTS, DSR and DCD asserted, no ring.
constexpr uint8_t kIdleModemInputs = 0xB0;
}  // namespace

Uart16550::Uart16550(int index, Clock& clock, IrqLine& intc)
    : irq_(kIrq[index]), clock_(clock), intc_(intc), timeout_timer_(clock), input_timer_(clock), output_timer_(clock),
      shift_timer_(clock) {
    std::snprintf(name_, sizeof name_, "uart%d", index);
    reset();
}

void Uart16550::reset() {
    timeout_timer_.cancel();
    input_timer_.cancel();
    output_timer_.cancel();
    shift_timer_.cancel();
    rx_head_ = rx_count_ = 0;
    tx_head_ = tx_count_ = 0;
    shifting_ = false;
    ier_ = lcr_ = mcr_ = scr_ = 0;
    // The boot firmware leaves the divisor at 115200 baud.
    dll_ = 44;
    dlm_ = 0;
    fcr_trigger_ = 0;
    fifo_on_ = false;
    lsr_err_ = msr_delta_ = 0;
    thre_pending_ = timeout_pending_ = false;
    update_irq();
}

void Uart16550::set_input(ByteSource* in) {
    in_ = in;
    in_eof_ = false;
    want_input();
}

cycles_t Uart16550::char_cycles() const {
    uint32_t divisor = dll_ | (dlm_ << 8);
    if (divisor == 0) divisor = 0x10000;
    // Start bit, 5-8 data bits, parity, stop bits (1.5 counted as 2).
    uint64_t bits = 1 + 5 + (lcr_ & 3) + ((lcr_ & 0x08) ? 1 : 0) + ((lcr_ & 0x04) ? 2 : 1);
    uint64_t clocks = bits * 16 * divisor;  // UART clocks per character
    cycles_t c = static_cast<cycles_t>(
        (static_cast<unsigned __int128>(clocks) * clock_.cpu_hz() + kClockHz - 1) / kClockHz);
    return c ? c : 1;
}

uint32_t Uart16550::read(uint32_t offset, int size) {
    // Registers live in the low byte of each word; the other bytes read 0
    // and never reach a register (a stray byte read must not pop the FIFO).
    if ((offset & 3) || offset >= 0x20) return 0;
    (void)size;
    return reg_read(offset >> 2);
}

void Uart16550::write(uint32_t offset, uint32_t value, int size) {
    if ((offset & 3) || offset >= 0x20) return;
    (void)size;
    reg_write(offset >> 2, static_cast<uint8_t>(value));
}

uint8_t Uart16550::reg_read(int r) {
    bool dlab = lcr_ & LCR_DLAB;
    switch (r) {
    case RBR:
        if (dlab) return dll_;
        return pop_rx();
    case IER: return dlab ? dlm_ : ier_;
    case IIR: {
        uint8_t id = interrupt_id();
        // Reading IIR acknowledges a THRE interrupt it reports.
        if (id == IIR_THRI) {
            thre_pending_ = false;
            update_irq();
        }
        return id | (fifo_on_ ? IIR_FIFO : 0);
    }
    case LCR: return lcr_;
    case MCR: return mcr_;
    case LSR: {
        uint8_t v = lsr_err_;
        if (!tx_count_) v |= LSR_THRE;
        if (!tx_count_ && !shifting_) v |= LSR_TEMT;
        if (rx_count_) v |= LSR_DR;
        for (int i = 0; i < rx_count_ && fifo_on_; ++i)
            if (rx_[(rx_head_ + i) % kFifo].err) v |= LSR_FIFOERR;
        // Reading reports the errors once: the top character's flags too.
        lsr_err_ = 0;
        if (rx_count_) rx_[rx_head_].err = 0;
        update_irq();
        return v;
    }
    case MSR: {
        uint8_t v = modem_inputs() | msr_delta_;
        msr_delta_ = 0;
        update_irq();
        return v;
    }
    case SCR: return scr_;
    }
    return 0;
}

void Uart16550::reg_write(int r, uint8_t v) {
    bool dlab = lcr_ & LCR_DLAB;
    switch (r) {
    case THR:
        if (dlab) {
            dll_ = v;
            return;
        }
        if (mcr_ & MCR_LOOP) {
            receive(v, (lcr_ & 0x40) ? LSR_BI : 0);
            thre_pending_ = true;  // looped back at once
        } else {
            transmit(v);
        }
        break;
    case IER:
        if (dlab) {
            dlm_ = v;
            return;
        }
        // Enabling THRI with the holding register empty raises it at once.
        if (!(ier_ & IER_THRI) && (v & IER_THRI) && !tx_count_) thre_pending_ = true;
        ier_ = v & 0x0F;
        want_input();
        break;
    case FCR: {
        bool on = v & 0x01;
        if (on != fifo_on_) {  // both FIFOs are cleared
            clear_rx();
            tx_head_ = tx_count_ = 0;
        }
        fifo_on_ = on;
        if (on) {
            if (v & 0x02) clear_rx();
            if (v & 0x04) {  // transmit FIFO emptied
                tx_head_ = tx_count_ = 0;
                thre_pending_ = true;
            }
            fcr_trigger_ = v >> 6;
        }
        break;
    }
    case LCR: lcr_ = v; return;
    case MCR: set_mcr(v & 0x1F); break;
    case LSR:
    case MSR: return;  // read-only
    case SCR: scr_ = v; return;
    }
    update_irq();
}

void Uart16550::set_mcr(uint8_t v) {
    uint8_t before = modem_inputs();
    bool was_loop = mcr_ & MCR_LOOP;
    mcr_ = v;
    uint8_t after = modem_inputs();
    uint8_t changed = before ^ after;
    if (changed & 0x10) msr_delta_ |= 0x01;                        // DCTS
    if (changed & 0x20) msr_delta_ |= 0x02;                        // DDSR
    if ((before & 0x40) && !(after & 0x40)) msr_delta_ |= 0x04;    // TERI
    if (changed & 0x80) msr_delta_ |= 0x08;                        // DDCD
    if (was_loop != bool(mcr_ & MCR_LOOP)) want_input();
}

uint8_t Uart16550::modem_inputs() const {
    if (!(mcr_ & MCR_LOOP)) return kIdleModemInputs;
    uint8_t v = 0;
    if (mcr_ & MCR_RTS) v |= 0x10;
    if (mcr_ & MCR_DTR) v |= 0x20;
    if (mcr_ & MCR_OUT1) v |= 0x40;
    if (mcr_ & MCR_OUT2) v |= 0x80;
    return v;
}

int Uart16550::trigger_level() const { return fifo_on_ ? kTriggerBytes[fcr_trigger_] : 1; }

void Uart16550::receive(uint8_t ch, uint8_t err) {
    if (rx_count_ == rx_capacity()) {
        // Overrun: the FIFO keeps what it has; without a FIFO the holding
        // register takes the new character.
        lsr_err_ |= LSR_OE;
        if (!fifo_on_) rx_[rx_head_] = Entry{ch, err};
        update_irq();
        return;
    }
    rx_[(rx_head_ + rx_count_) % kFifo] = Entry{ch, err};
    if (rx_count_++ == 0) load_top_errors();
    rx_activity();
    update_irq();
}

uint8_t Uart16550::pop_rx() {
    if (!rx_count_) return 0;
    uint8_t ch = rx_[rx_head_].ch;
    rx_head_ = (rx_head_ + 1) % kFifo;
    if (--rx_count_) load_top_errors();
    rx_activity();
    update_irq();
    want_input();
    return ch;
}

void Uart16550::load_top_errors() { lsr_err_ |= rx_[rx_head_].err; }

void Uart16550::clear_rx() {
    rx_head_ = rx_count_ = 0;
    rx_activity();
    want_input();
}

// Any receiver activity restarts the character timeout: it fires when data
// sits below the trigger level for four character times.
void Uart16550::rx_activity() {
    timeout_pending_ = false;
    if (!rx_count_ || !fifo_on_) {
        timeout_timer_.cancel();
        return;
    }
    timeout_timer_.arm(clock_.now() + 4 * char_cycles(), [this] {
        timeout_pending_ = rx_count_ > 0;
        update_irq();
    });
}

uint8_t Uart16550::interrupt_id() const {
    if ((ier_ & IER_RLSI) && (lsr_err_ & (LSR_OE | LSR_PE | LSR_FE | LSR_BI))) return IIR_RLSI;
    if (ier_ & IER_RDI) {
        if (rx_count_ && rx_count_ >= trigger_level()) return IIR_RDI;
        if (rx_count_ && timeout_pending_) return IIR_TIMEOUT;
    }
    if ((ier_ & IER_THRI) && thre_pending_) return IIR_THRI;
    if ((ier_ & IER_MSI) && msr_delta_) return IIR_MSI;
    return IIR_NONE;
}

void Uart16550::update_irq() {
    bool level = interrupt_id() != IIR_NONE;
    if (level == irq_level_) return;
    irq_level_ = level;
    intc_.set_irq(irq_, level);
}

// Host input flows only while a driver listens (receive interrupt on) and
// the line is not looped back.
// The host sees whole lines at once; a partial line (a shell prompt) is
// pushed out once the line has been quiet for a few character times, even
// if the box never idles long enough for the host to wait on it.
void Uart16550::send(uint8_t c) {
    out_->put(c);
    if (!output_timer_.armed())
        output_timer_.arm(clock_.now() + kQuietChars * char_cycles(), [this] {
            if (out_) out_->flush();
        });
}

void Uart16550::transmit(uint8_t c) {
    if (!tx_paced_) {
        if (out_) send(c);
        thre_pending_ = true;  // sent at once: the holding register is empty again
        return;
    }
    thre_pending_ = false;  // a write acknowledges THRE
    if (tx_count_ == tx_capacity()) return;  // a write to a full FIFO is lost
    tx_[(tx_head_ + tx_count_++) % kFifo] = c;
    if (!shifting_) shift_next(clock_.now());
}

// The shift register takes the oldest byte at `start` and sends it over one
// character time; the holding register (or FIFO) going empty raises THRE.
void Uart16550::shift_next(cycles_t start) {
    if (!tx_count_) return;
    uint8_t c = tx_[tx_head_];
    tx_head_ = (tx_head_ + 1) % kFifo;
    shifting_ = true;
    if (--tx_count_ == 0) {
        thre_pending_ = true;
        update_irq();
    }
    // From when the character was due: a long clock advance runs its
    // events late.
    shift_timer_.arm(start + char_cycles(), [this, c] {
        if (out_) send(c);
        shifting_ = false;
        shift_next(shift_timer_.when());
    });
}

void Uart16550::want_input() {
    if (!in_ || in_eof_ || !(ier_ & IER_RDI) || (mcr_ & MCR_LOOP) || input_timer_.armed()) return;
    input_timer_.arm(clock_.now() + input_interval(), [this] { poll_input(); });
}

cycles_t Uart16550::input_interval() const {
    if (!rate_) return char_cycles();
    const cycles_t c = clock_.cpu_hz() / rate_;
    return c ? c : 1;
}

void Uart16550::poll_input() {
    if (!in_ || in_eof_ || !(ier_ & IER_RDI) || (mcr_ & MCR_LOOP)) return;
    // From when this poll was due: the clock may already stand further on
    // when a long advance runs its events.
    cycles_t due = input_timer_.when();
    cycles_t next = input_interval();
    const bool send = flow_ == UartFlow::Wait ? rx_count_ < rx_capacity()
                      : flow_ == UartFlow::Rts ? (mcr_ & MCR_RTS) != 0
                                               : true;
    if (send) {
        int c = in_->poll();
        if (c == ByteSource::kEof) {
            in_eof_ = true;
            return;
        }
        if (c == ByteSource::kBreak)
            receive(0, LSR_BI);  // a full FIFO overruns (Wait never sends then)
        else if (c >= 0)
            receive(static_cast<uint8_t>(c), 0);
        else {
            // Nothing yet: the host says when more comes, and the next byte
            // then arrives a character time later.
            in_->notify_when_ready([this] { want_input(); });
            return;
        }
    }
    input_timer_.arm(due + next, [this] { poll_input(); });
}

}  // namespace sim
