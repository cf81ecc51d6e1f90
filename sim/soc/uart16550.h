// A 16550A UART as the BCM7362 integrates it: the eight byte registers on
// 32-bit words 4 bytes apart, an 81 MHz clock, 16-byte FIFOs and one
// level-1 interrupt line.
//
// By default the transmitter sends at once (the byte reaches the host with
// no line delay), so THRE and TEMT always read 1 and polled writers never
// spin; the THRE interrupt still follows the 16550A rules. A line set to
// transmit at its rate instead shifts one character per character time out
// of a 16-byte FIFO (one byte without the FIFO), as the chip does: THRE
// reads 1 once the FIFO is empty, TEMT once the last character has left.
// The receiver takes host bytes one character time apart at the programmed
// rate (or at a rate the host side sets), and only while the receive-data
// interrupt is enabled: bytes typed or piped before a driver listens wait
// on the host side instead of being lost when the driver clears the FIFO.
// When the host has nothing, the receiver sleeps until the host says a byte
// came; that byte arrives one character time later, as a timed event, so a
// guest idling in a read is woken by the receive interrupt.
// How the host sender paces itself against the receiver is its flow mode.
#pragma once

#include <cstdint>

#include "core/clock.h"
#include "core/device.h"
#include "soc/event_timer.h"
#include "soc/host_console.h"

namespace sim {

// The host sender's flow control.
enum class UartFlow : uint8_t {
    Wait,  // it waits for room in the receive FIFO: nothing is ever lost
    None,  // it sends at its rate regardless: a late driver sees overruns
    Rts,   // it sends only while the UART asserts RTS (hardware flow control)
};

class Uart16550 : public MmioDevice {
public:
    static constexpr uint64_t kBase[3] = {0x10406800, 0x10406840, 0x10406880};
    static constexpr int kIrq[3] = {62, 63, 64};
    static constexpr uint32_t kSize = 0x40;
    static constexpr uint64_t kClockHz = 81'000'000;
    static constexpr int kFifo = 16;
    static constexpr int kQuietChars = 16;  // before a partial output line is flushed

    // Register indices (byte offset / 4) and bits.
    enum Reg { RBR = 0, THR = 0, DLL = 0, IER = 1, DLM = 1, IIR = 2, FCR = 2,
               LCR = 3, MCR = 4, LSR = 5, MSR = 6, SCR = 7 };
    enum : uint8_t {
        IER_RDI = 0x01, IER_THRI = 0x02, IER_RLSI = 0x04, IER_MSI = 0x08,
        IIR_NONE = 0x01, IIR_MSI = 0x00, IIR_THRI = 0x02, IIR_RDI = 0x04,
        IIR_RLSI = 0x06, IIR_TIMEOUT = 0x0C, IIR_FIFO = 0xC0,
        LSR_DR = 0x01, LSR_OE = 0x02, LSR_PE = 0x04, LSR_FE = 0x08, LSR_BI = 0x10,
        LSR_THRE = 0x20, LSR_TEMT = 0x40, LSR_FIFOERR = 0x80,
        MCR_DTR = 0x01, MCR_RTS = 0x02, MCR_OUT1 = 0x04, MCR_OUT2 = 0x08, MCR_LOOP = 0x10,
        LCR_DLAB = 0x80,
    };

    Uart16550(int index, Clock& clock, IrqLine& intc);

    const char* name() const override { return name_; }
    uint32_t read(uint32_t offset, int size) override;
    void write(uint32_t offset, uint32_t value, int size) override;
    void reset() override;

    // Host side. Either may be null (output dropped / nothing to receive).
    void set_output(ByteSink* out) { out_ = out; }
    void set_input(ByteSource* in);
    // Host bytes per second (0: one per character time at the programmed
    // rate) and flow mode.
    void set_input_pacing(uint32_t chars_per_s, UartFlow flow) {
        rate_ = chars_per_s;
        flow_ = flow;
    }
    // Transmit at the programmed line rate instead of at once.
    void set_output_paced(bool paced) { tx_paced_ = paced; }

    // Cycles one character takes at the programmed rate and frame.
    cycles_t char_cycles() const;
    bool irq_asserted() const { return irq_level_; }

private:
    struct Entry {
        uint8_t ch;
        uint8_t err;  // LSR_PE / LSR_FE / LSR_BI of this character
    };

    uint8_t reg_read(int r);
    void reg_write(int r, uint8_t v);

    void receive(uint8_t ch, uint8_t err);  // a character reaches the receiver
    uint8_t pop_rx();
    void clear_rx();
    int rx_capacity() const { return fifo_on_ ? kFifo : 1; }
    int trigger_level() const;
    void load_top_errors();
    void rx_activity();

    uint8_t modem_inputs() const;  // CTS/DSR/RI/DCD in MSR bit positions
    void set_mcr(uint8_t v);

    uint8_t interrupt_id() const;
    void update_irq();

    void send(uint8_t c);
    void transmit(uint8_t c);  // a write of the holding register
    void shift_next(cycles_t start);  // the shift register takes the next byte
    int tx_capacity() const { return fifo_on_ ? kFifo : 1; }
    void want_input();
    void poll_input();
    cycles_t input_interval() const;

    char name_[8];
    int irq_;
    Clock& clock_;
    IrqLine& intc_;
    ByteSink* out_ = nullptr;
    ByteSource* in_ = nullptr;
    bool in_eof_ = false;
    uint32_t rate_ = 0;
    UartFlow flow_ = UartFlow::Wait;

    Entry rx_[kFifo];
    int rx_head_ = 0, rx_count_ = 0;
    uint8_t ier_ = 0, lcr_ = 0, mcr_ = 0, scr_ = 0, dll_ = 0, dlm_ = 0;
    uint8_t fcr_trigger_ = 0;
    bool fifo_on_ = false;
    uint8_t lsr_err_ = 0;     // OE, and PE/FE/BI of the character on top
    uint8_t msr_delta_ = 0;   // DCTS, DDSR, TERI, DDCD
    bool thre_pending_ = false;
    bool timeout_pending_ = false;
    bool irq_level_ = false;

    EventTimer timeout_timer_;
    EventTimer input_timer_;
    EventTimer output_timer_;

    // The paced transmitter: its FIFO and the character being shifted out.
    bool tx_paced_ = false;
    uint8_t tx_[kFifo] = {};
    int tx_head_ = 0, tx_count_ = 0;
    bool shifting_ = false;
    EventTimer shift_timer_;
};

}  // namespace sim
