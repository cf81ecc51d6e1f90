// The 16550A model through its registers: what the early console, the
// 8250 driver's start-up tests and its interrupt handler rely on.
#include <gtest/gtest.h>

#include "soc/uart16550.h"
#include "soc_fakes.h"

namespace sim::test {
namespace {

using U = Uart16550;

struct UartFixture : ::testing::Test {
    Clock clock;  // 400 MHz
    FakeLines intc;
    U uart{0, clock, intc};
    CaptureSink out;

    UartFixture() { uart.set_output(&out); }
    uint8_t rd(int reg) { return static_cast<uint8_t>(uart.read(reg * 4, 4)); }
    void wr(int reg, uint8_t v) { uart.write(reg * 4, v, 4); }
    void loopback_fifo(uint8_t fcr) {
        wr(U::MCR, U::MCR_LOOP);
        wr(U::FCR, fcr);
    }
    bool irq() const { return intc.level[62]; }
};

TEST_F(UartFixture, EarlyConsoleSetupThenTransmitReachesTheHost) {
    EXPECT_EQ(rd(U::LSR) & 0x60, 0x60);  // THRE and TEMT: polled writers never wait
    wr(U::LCR, 0x03);
    wr(U::IER, 0);
    wr(U::FCR, 0);
    wr(U::MCR, 0x03);
    wr(U::LCR, 0x83);
    wr(U::DLL, 44);
    wr(U::DLM, 0);
    EXPECT_EQ(out.data, "");  // divisor writes are not data
    EXPECT_EQ(rd(U::DLL), 44);
    EXPECT_EQ(rd(U::DLM), 0);
    wr(U::LCR, 0x03);
    for (char c : std::string("ok\r\n")) {
        ASSERT_EQ(rd(U::LSR) & 0x60, 0x60);
        wr(U::THR, static_cast<uint8_t>(c));
    }
    EXPECT_EQ(out.data, "ok\r\n");
    // 115200 baud 8N1: ten bits of 16 x 44 clocks at 81 MHz, in 400 MHz cycles.
    EXPECT_EQ(uart.char_cycles(), 34766u);
    EXPECT_EQ(rd(U::IER), 0);  // DLAB off again: IER, not DLM
}

// A shell prompt has no newline: it must still reach a host reading a pipe,
// a few character times after the line goes quiet.
TEST_F(UartFixture, APartialLineIsFlushedOnceTheLineGoesQuiet) {
    for (char c : std::string("ulvek:/# ")) wr(U::THR, static_cast<uint8_t>(c));
    EXPECT_EQ(out.data, "ulvek:/# ");
    clock.advance(U::kQuietChars * uart.char_cycles() - 1);
    EXPECT_EQ(out.flushes, 0);
    clock.advance(1);
    EXPECT_EQ(out.flushes, 1);
}

// A line set to transmit at its rate: the shift register and the FIFO take
// 17 bytes, one leaves every character time, THRE rises (with its
// interrupt) when the FIFO is empty and TEMT when the last character is
// out; an eighteenth byte is lost.
TEST_F(UartFixture, PacedTransmitterSendsOneCharacterPerCharacterTime) {
    uart.set_output_paced(true);
    wr(U::FCR, 0x07);
    wr(U::IER, U::IER_THRI);
    ASSERT_EQ(rd(U::IIR) & 0x0F, U::IIR_THRI);  // empty at enable; reading acknowledges it
    for (char c : std::string("0123456789abcdefXY")) wr(U::THR, static_cast<uint8_t>(c));
    EXPECT_EQ(rd(U::LSR) & 0x60, 0);
    EXPECT_EQ(out.data, "");
    const cycles_t ct = uart.char_cycles();
    clock.advance(ct);
    EXPECT_EQ(out.data, "0");
    EXPECT_FALSE(irq());
    clock.advance(15 * ct);
    EXPECT_EQ(out.data, "0123456789abcdef");
    EXPECT_EQ(rd(U::LSR) & 0x60, U::LSR_THRE);  // FIFO empty, the last byte shifting
    EXPECT_TRUE(irq());
    clock.advance(ct);
    EXPECT_EQ(out.data, "0123456789abcdefX");
    EXPECT_EQ(rd(U::LSR) & 0x60, 0x60);
    // Without the FIFO one byte waits in the holding register.
    wr(U::FCR, 0);
    for (char c : std::string("abc")) wr(U::THR, static_cast<uint8_t>(c));
    EXPECT_EQ(rd(U::LSR) & 0x60, 0);
    clock.advance(2 * ct);
    EXPECT_EQ(out.data, "0123456789abcdefXab");
}

TEST_F(UartFixture, DriverProbeSequencesSeeA16550A) {
    // Interrupt-enable test: the low four bits stick, the rest read 0
    // (so the XScale unit-enable test fails).
    wr(U::IER, 0x0F);
    EXPECT_EQ(rd(U::IER), 0x0F);
    wr(U::IER, 0x4F);
    EXPECT_EQ(rd(U::IER), 0x0F);
    wr(U::IER, 0);
    // Loop-back test: OUT2 and RTS come back as DCD and CTS.
    wr(U::MCR, 0x1A);
    EXPECT_EQ(rd(U::MSR) & 0xF0, 0x90);
    wr(U::MCR, 0);
    // FIFO enabled: IIR bits 7-6 both set, also with DLAB or 64-byte mode asked.
    wr(U::FCR, 0x01);
    EXPECT_EQ(rd(U::IIR) & 0xC0, 0xC0);
    wr(U::FCR, 0x21);
    EXPECT_EQ(rd(U::IIR) >> 5, 6);
    wr(U::LCR, 0x80);
    EXPECT_EQ(rd(U::IIR) >> 5, 6);
    wr(U::LCR, 0);
    // Scratch register keeps what was written.
    wr(U::SCR, 0xA5);
    EXPECT_EQ(rd(U::SCR), 0xA5);
}

TEST_F(UartFixture, LoopbackKeepsDataOffTheLineAndDrivesModemStatus) {
    wr(U::MCR, U::MCR_LOOP);
    rd(U::MSR);  // forget the deltas of entering loop-back
    wr(U::THR, 'x');
    EXPECT_EQ(out.data, "");
    EXPECT_EQ(rd(U::LSR) & U::LSR_DR, U::LSR_DR);
    EXPECT_EQ(rd(U::RBR), 'x');
    EXPECT_EQ(rd(U::LSR) & U::LSR_DR, 0);

    wr(U::IER, U::IER_MSI);
    EXPECT_FALSE(irq());
    wr(U::MCR, U::MCR_LOOP | U::MCR_RTS | U::MCR_OUT1);
    EXPECT_TRUE(irq());
    EXPECT_EQ(rd(U::IIR), 0x00);  // modem status
    wr(U::MCR, U::MCR_LOOP | U::MCR_RTS);  // RI falls: trailing edge
    EXPECT_EQ(rd(U::MSR), 0x10 | 0x01 | 0x04);  // CTS, DCTS, TERI
    EXPECT_EQ(rd(U::MSR), 0x10);                // deltas clear on read
    EXPECT_FALSE(irq());
    wr(U::MCR, 0);
    EXPECT_EQ(rd(U::MSR) & 0xF0, 0xB0);  // back on the line: CTS, DSR, DCD
}

TEST_F(UartFixture, FifoTriggerLevelsAndOverrun) {
    struct Case { uint8_t fcr; int trigger; };
    for (Case c : {Case{0x01, 1}, {0x41, 4}, {0x81, 8}, {0xC1, 14}}) {
        loopback_fifo(c.fcr | 0x02);
        wr(U::IER, U::IER_RDI);
        for (int i = 0; i < c.trigger - 1; ++i) wr(U::THR, static_cast<uint8_t>(i));
        EXPECT_EQ(rd(U::IIR), 0xC1) << "fcr " << int(c.fcr);
        wr(U::THR, 0xEE);
        EXPECT_EQ(rd(U::IIR), 0xC4) << "fcr " << int(c.fcr);
        EXPECT_TRUE(irq());
        wr(U::IER, 0);
    }

    // Sixteen bytes fit; the seventeenth is lost and reported once.
    loopback_fifo(0xC7);
    wr(U::IER, U::IER_RDI | U::IER_RLSI);
    for (int i = 0; i < 17; ++i) wr(U::THR, static_cast<uint8_t>('a' + i));
    EXPECT_EQ(rd(U::IIR), 0xC6);  // line status outranks data
    EXPECT_EQ(rd(U::LSR) & (U::LSR_OE | U::LSR_DR), U::LSR_OE | U::LSR_DR);
    EXPECT_EQ(rd(U::LSR) & U::LSR_OE, 0);
    EXPECT_EQ(rd(U::IIR), 0xC4);
    std::string got;
    while (rd(U::LSR) & U::LSR_DR) got.push_back(static_cast<char>(rd(U::RBR)));
    EXPECT_EQ(got, "abcdefghijklmnop");
    EXPECT_EQ(rd(U::IIR), 0xC1);
    EXPECT_FALSE(irq());
}

TEST_F(UartFixture, WithoutFifoTheHoldingRegisterKeepsTheNewestByte) {
    wr(U::MCR, U::MCR_LOOP);
    wr(U::THR, '1');
    wr(U::THR, '2');
    EXPECT_EQ(rd(U::LSR) & (U::LSR_OE | U::LSR_DR), U::LSR_OE | U::LSR_DR);
    EXPECT_EQ(rd(U::RBR), '2');
    EXPECT_EQ(rd(U::IIR), 0x01);  // no FIFO bits
}

TEST_F(UartFixture, ClearingOrTogglingTheFifoDropsReceivedData) {
    loopback_fifo(0x01);
    wr(U::THR, 'a');
    wr(U::FCR, 0x03);
    EXPECT_EQ(rd(U::LSR) & U::LSR_DR, 0);
    wr(U::THR, 'b');
    wr(U::FCR, 0x00);  // disabling the FIFO empties it too
    EXPECT_EQ(rd(U::LSR) & U::LSR_DR, 0);
}

TEST_F(UartFixture, InterruptIdentificationFollowsThe16550APriorities) {
    wr(U::MCR, U::MCR_LOOP);
    wr(U::IER, 0x0F);
    wr(U::THR, 'a');
    wr(U::THR, 'b');                    // overrun: line status pending
    wr(U::MCR, U::MCR_LOOP | U::MCR_DTR);  // DSR delta: modem status pending
    // Sources go away in priority order as each is serviced.
    EXPECT_EQ(rd(U::IIR), 0x06);
    rd(U::LSR);
    EXPECT_EQ(rd(U::IIR), 0x04);
    rd(U::RBR);
    EXPECT_EQ(rd(U::IIR), 0x02);
    EXPECT_EQ(rd(U::IIR), 0x00);  // the IIR read above acknowledged THRE
    rd(U::MSR);
    EXPECT_EQ(rd(U::IIR), 0x01);
    EXPECT_FALSE(irq());
}

TEST_F(UartFixture, ThreInterruptIsRaisedAgainAfterEveryWriteAndReEnable) {
    // The driver's start-up test: enabling THRI with an empty holding
    // register interrupts at once, and again after IER 0 / THRI.
    wr(U::IER, U::IER_THRI);
    EXPECT_TRUE(irq());
    EXPECT_EQ(rd(U::IIR), 0x02);
    EXPECT_FALSE(irq());
    EXPECT_EQ(rd(U::IIR), 0x01);
    wr(U::IER, 0);
    wr(U::IER, U::IER_THRI);
    EXPECT_EQ(rd(U::IIR), 0x02);
    // Each byte sent empties the holding register again.
    wr(U::THR, 'z');
    EXPECT_TRUE(irq());
    EXPECT_EQ(out.data, "z");
    // Writing IER with THRI already on does not raise it again.
    rd(U::IIR);
    wr(U::IER, U::IER_THRI | U::IER_RDI);
    EXPECT_EQ(rd(U::IIR), 0x01);
}

TEST_F(UartFixture, CharacterTimeoutAfterFourCharacterTimesOfSilence) {
    loopback_fifo(0x81);  // trigger at 8
    wr(U::IER, U::IER_RDI);
    wr(U::THR, 'p');
    wr(U::THR, 'q');
    EXPECT_EQ(rd(U::IIR), 0xC1);
    clock.advance(4 * uart.char_cycles() - 1);
    EXPECT_EQ(rd(U::IIR), 0xC1);
    clock.advance(1);
    EXPECT_EQ(rd(U::IIR), 0xCC);
    EXPECT_TRUE(irq());
    EXPECT_EQ(rd(U::RBR), 'p');  // a read restarts the wait
    EXPECT_EQ(rd(U::IIR), 0xC1);
    clock.advance(4 * uart.char_cycles());
    EXPECT_EQ(rd(U::IIR), 0xCC);
    EXPECT_EQ(rd(U::RBR), 'q');
    clock.advance(10 * uart.char_cycles());
    EXPECT_EQ(rd(U::IIR), 0xC1);  // empty: no timeout
}

TEST_F(UartFixture, HostInputWaitsForTheReceiverInterruptAndComesAtLineRate) {
    ScriptSource in;
    in.add("hi");
    uart.set_input(&in);
    wr(U::FCR, 0x07);
    clock.advance(100 * uart.char_cycles());
    EXPECT_EQ(in.polls, 0);  // nobody listening: the bytes stay on the host
    EXPECT_EQ(rd(U::LSR) & U::LSR_DR, 0);

    wr(U::IER, U::IER_RDI);
    clock.advance(uart.char_cycles());
    EXPECT_EQ(rd(U::LSR) & U::LSR_DR, U::LSR_DR);
    EXPECT_EQ(rd(U::RBR), 'h');
    EXPECT_EQ(rd(U::LSR) & U::LSR_DR, 0);
    clock.advance(uart.char_cycles());
    EXPECT_EQ(rd(U::RBR), 'i');
    clock.advance(100 * uart.char_cycles());
    EXPECT_EQ(in.polls, 3);  // then end of input: no more polling
    EXPECT_EQ(rd(U::LSR) & U::LSR_DR, 0);
}

// A live source with nothing to give: the receiver schedules nothing (an
// idle guest is not woken for nothing), and a key the host reports later
// arrives one character time after it, with the receive interrupt.
TEST_F(UartFixture, LiveHostInputWakesTheReceiverAtLineRate) {
    ScriptSource in;
    in.end = ByteSource::kNone;
    uart.set_input(&in);
    wr(U::IER, U::IER_RDI);
    clock.advance(uart.char_cycles());
    EXPECT_EQ(in.polls, 1);
    EXPECT_EQ(clock.next_event(), UINT64_MAX) << "no polling while the host has nothing";
    clock.advance(1000 * uart.char_cycles());
    EXPECT_FALSE(irq());

    const cycles_t typed = clock.now();
    in.type("ab");
    EXPECT_EQ(clock.next_event(), typed + uart.char_cycles());
    clock.advance(uart.char_cycles() - 1);
    EXPECT_FALSE(irq());
    clock.advance(1);
    EXPECT_TRUE(irq());
    EXPECT_EQ(rd(U::RBR), 'a');
    clock.advance(uart.char_cycles());
    EXPECT_EQ(rd(U::RBR), 'b');
    clock.advance(uart.char_cycles());
    EXPECT_FALSE(irq());
    EXPECT_EQ(clock.next_event(), UINT64_MAX) << "asleep again once the host has nothing";
}

TEST_F(UartFixture, HostInputStopsWhileTheFifoIsFull) {
    ScriptSource in;
    in.add(std::string(20, 'k'));
    uart.set_input(&in);
    wr(U::FCR, 0x01);
    wr(U::IER, U::IER_RDI);
    clock.advance(40 * uart.char_cycles());
    EXPECT_EQ(in.bytes.size(), 4u);  // sixteen taken, none dropped
    EXPECT_EQ(rd(U::LSR) & U::LSR_OE, 0);
    int n = 0;
    while (rd(U::LSR) & U::LSR_DR) n += rd(U::RBR) == 'k';
    EXPECT_EQ(n, 16);
    clock.advance(10 * uart.char_cycles());
    EXPECT_TRUE(in.bytes.empty());
}

// A sender that does not wait, at twice the line's rate: the FIFO reaches
// each trigger level on time, then overruns while the driver is away.
TEST_F(UartFixture, HostInputAtItsOwnRateFillsTriggerLevelsThenOverruns) {
    ScriptSource in;
    in.add(std::string(40, 'r'));
    const uint32_t rate = uint32_t(2 * clock.cpu_hz() / uart.char_cycles());
    uart.set_input_pacing(rate, UartFlow::None);
    uart.set_input(&in);
    wr(U::FCR, 0x81);  // FIFO on, trigger at 8
    wr(U::IER, U::IER_RDI | U::IER_RLSI);
    const cycles_t gap = clock.cpu_hz() / rate;
    clock.advance(7 * gap);
    EXPECT_FALSE(irq()) << "below the trigger level";
    clock.advance(gap);
    EXPECT_TRUE(irq());
    EXPECT_EQ(rd(U::IIR), 0xC4);  // received data, at 8
    clock.advance(10 * gap);
    EXPECT_EQ(rd(U::IIR), 0xC6) << "sixteen held, the next ones overran";
    EXPECT_EQ(rd(U::LSR) & (U::LSR_OE | U::LSR_DR), U::LSR_OE | U::LSR_DR);
    int n = 0;
    while (rd(U::LSR) & U::LSR_DR) n += rd(U::RBR) == 'r';
    EXPECT_EQ(n, 16);
    EXPECT_EQ(in.bytes.size(), 40u - 18u) << "the sender never waited";
}

// Hardware flow control: the sender stops while RTS is down, whatever the
// FIFO holds, and starts again when the driver raises it.
TEST_F(UartFixture, HostInputWithRtsFlowSendsOnlyWhileRtsIsAsserted) {
    ScriptSource in;
    in.add(std::string(20, 'f'));
    uart.set_input_pacing(0, UartFlow::Rts);
    uart.set_input(&in);
    wr(U::FCR, 0x01);
    wr(U::IER, U::IER_RDI);
    clock.advance(10 * uart.char_cycles());
    EXPECT_EQ(in.bytes.size(), 20u) << "RTS is down after reset";
    wr(U::MCR, U::MCR_RTS);
    clock.advance(4 * uart.char_cycles());
    wr(U::MCR, 0);  // throttled
    const size_t left = in.bytes.size();
    EXPECT_LT(left, 20u);
    clock.advance(10 * uart.char_cycles());
    EXPECT_EQ(in.bytes.size(), left);
    wr(U::MCR, U::MCR_RTS);
    clock.advance(30 * uart.char_cycles());
    EXPECT_EQ(rd(U::LSR) & U::LSR_OE, U::LSR_OE) << "a driver that never reads still overruns";
}

TEST_F(UartFixture, HostBreakArrivesAsBreakCharacter) {
    ScriptSource in;
    in.bytes.push_back(ByteSource::kBreak);
    uart.set_input(&in);
    wr(U::FCR, 0x01);
    wr(U::IER, U::IER_RDI | U::IER_RLSI);
    clock.advance(uart.char_cycles());
    EXPECT_EQ(rd(U::IIR), 0xC6);
    EXPECT_EQ(rd(U::LSR), U::LSR_DR | U::LSR_BI | U::LSR_THRE | U::LSR_TEMT | U::LSR_FIFOERR);
    EXPECT_EQ(rd(U::RBR), 0);
    EXPECT_EQ(rd(U::LSR) & 0x9F, 0);
}

TEST_F(UartFixture, StrayByteAccessesNeverReachARegister) {
    wr(U::MCR, U::MCR_LOOP);
    wr(U::THR, 'm');
    EXPECT_EQ(uart.read(1, 1), 0u);  // not RBR: must not pop
    EXPECT_EQ(uart.read(0x24, 4), 0u);
    uart.write(0x0D, 0x80, 1);       // not LCR
    EXPECT_EQ(rd(U::LCR), 0);
    EXPECT_EQ(uart.read(0, 1), 'm');  // byte access at the register itself works
}

TEST_F(UartFixture, ResetDropsStateAndTheInterrupt) {
    wr(U::IER, U::IER_THRI);
    ASSERT_TRUE(irq());
    wr(U::LCR, 0x1F);
    uart.reset();
    EXPECT_FALSE(irq());
    EXPECT_EQ(rd(U::LCR), 0);
    EXPECT_EQ(rd(U::IER), 0);
    EXPECT_EQ(rd(U::IIR), 0x01);
}

}  // namespace
}  // namespace sim::test
