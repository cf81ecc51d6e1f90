// The whole board as the machine builds it: where the blocks sit, the
// status bits the kernel polls at boot, interrupt wiring between blocks,
// the ways a run ends, and reset.
#include <gtest/gtest.h>

#include "soc/board.h"
#include "fw/handoff.h"
#include "soc/l2_intc.h"
#include "soc_fakes.h"

namespace sim::test {
namespace {

struct BoardFixture : ::testing::Test {
    Clock clock;
    FakeBus bus;
    FakeLines cpu;
    FakeMemory mem;
    FakeRun run;
    HostWaits waits;
    std::unique_ptr<Board> board;

    void build(BoardConfig cfg = quiet()) {
        board = std::make_unique<Board>(cfg, clock, bus, cpu, mem, run, waits);
    }
    static BoardConfig quiet() {
        BoardConfig cfg;
        cfg.uart[0] = "none";  // keep the test's stdin and stdout alone
        return cfg;
    }
    void SetUp() override { build(); }
    uint32_t rd(uint64_t pa) { return bus.read(pa); }
    void wr(uint64_t pa, uint32_t v) { bus.write(pa, v); }
};

TEST_F(BoardFixture, BlocksSitWhereTheKernelLooksAndDoNotOverlap) {
    for (uint64_t pa : {0x10404000ull, 0x10404030ull, 0x10404304ull, 0x10404308ull,
                        0x10406600ull, 0x1040668Cull, 0x1040669Cull, 0x10406800ull,
                        0x1040681Cull, 0x10406840ull, 0x10406880ull, 0x10408000ull,
                        0x10408004ull, 0x1040808Cull, 0x10408204ull, 0x10408440ull,
                        0x10408458ull, 0x1040846Cull, 0x10408E80ull, 0x10408E90ull,
                        0x10410800ull, 0x10410824ull, 0x10410920ull, 0x10411000ull,
                        0x10411014ull, 0x10411400ull, 0x1041142Cull, 0x10411600ull,
                        0x10412814ull, 0x103B1004ull, 0x103B1200ull, 0x103B2020ull,
                        0x103B2028ull, 0x103B6010ull, 0x103B60A4ull, 0x104200BCull,
                        0x10420114ull, 0x1042014Cull, 0x10420298ull, 0x10420348ull,
                        0x10480200ull, 0x10480210ull})
        EXPECT_NE(bus.find(pa), nullptr) << std::hex << pa;
    for (size_t i = 0; i < bus.maps.size(); ++i)
        for (size_t j = i + 1; j < bus.maps.size(); ++j) {
            const auto &a = bus.maps[i], &b = bus.maps[j];
            EXPECT_TRUE(a.pa + a.size <= b.pa || b.pa + b.size <= a.pa)
                << a.dev->name() << " overlaps " << b.dev->name();
        }
}

TEST_F(BoardFixture, BootTimeReadsFindTheChipAndEveryPolledBitReady) {
    EXPECT_EQ(rd(0x10404000), 0x73620000u);
    wr(0x10404000, 0x12345678);  // read-only
    EXPECT_EQ(rd(0x10404000), 0x73620000u);
    EXPECT_EQ(rd(0x10404030), 0u);  // USB and SATA on
    EXPECT_EQ(rd(0x10412814) & 0x100, 0x100u);          // NAND on chip select 0
    for (uint32_t j = 0; j < 5; ++j) {
        EXPECT_EQ(rd(0x10410804 + 8 * j) & 1, 0u);       // no NOR chip select
    }
    EXPECT_EQ(rd(0x10410920), 0u);                       // no SPI flash

    // Self-refresh set-up: program 0x3B2020, poll 0x3B2028 bit 1 until clear.
    wr(0x103B2020, rd(0x103B2020) | 0xFFFF);
    EXPECT_EQ(rd(0x103B2020), 0xFFFFu);
    wr(0x103B2028, 0xFFFFFFFF);
    EXPECT_EQ(rd(0x103B2028) & 2, 0u);
    EXPECT_EQ(rd(0x103B6010) & 1, 1u);
    // Block power-up polls.
    wr(0x10420114, 0);
    wr(0x1042014C, 0);
    EXPECT_EQ(rd(0x10420114) & 1, 1u);
    EXPECT_EQ(rd(0x1042014C) & 1, 1u);
    // Plain latches read back; sub-word writes merge into the word.
    wr(0x10420130, 0x1001);
    EXPECT_EQ(rd(0x10420130), 0x1001u);
    bus.write(0x10420131, 0xAB, 1);
    EXPECT_EQ(rd(0x10420130), 0xAB01u);
    wr(0x10406600, 0x00070000);
    EXPECT_EQ(rd(0x10406600), 0x00070000u);
}

TEST_F(BoardFixture, ChipIdOptionAndUsbPolaritiesFollowTheConfig) {
    EXPECT_EQ(rd(0x10480200) & 0x30, 0x30u);  // set by the firmware
    BoardConfig cfg = quiet();
    cfg.chip_id = 0x73580010;
    cfg.firmware = false;
    bus.maps.clear();
    build(cfg);
    EXPECT_EQ(rd(0x10404000), 0x73580010u);
    EXPECT_EQ(rd(0x10480200) & 0x30, 0u);
    // The kernel's USB set-up: clear bits 0-3, then set 0-1, force 4-5.
    wr(0x10480200, (rd(0x10480200) & ~0xFu) | 0x33);
    EXPECT_EQ(rd(0x10480200), 0x33u);
}

TEST_F(BoardFixture, MasterResetEndsTheRunOnlyWithItsSourceEnabled) {
    wr(0x10404308, 1);
    EXPECT_EQ(run.exits, 0);
    wr(0x10404304, 1);
    EXPECT_EQ(rd(0x10404304), 1u);
    wr(0x10404308, 1);
    ASSERT_EQ(run.exits, 1);
    EXPECT_EQ(run.why, ExitReason::Reset);
    EXPECT_EQ(run.status, 3);

    board->reset();
    EXPECT_EQ(rd(0x10404304), 0u);
    EXPECT_EQ(rd(0x10404308), 0u);
}

TEST_F(BoardFixture, OnlyTheLowPowerHaltRequestPowersOff) {
    wr(0x10408010, 0xFFFF);
    for (uint32_t code : {0u, 0x0Bu, 0u, 0x32u, 0x33u, 0u, 0x1Bu}) wr(0x10408004, code);
    EXPECT_EQ(run.exits, 0);  // standby and S3 keep running; 0x1B alone is no halt
    wr(0x10408200, 0x5AFEB007);
    wr(0x10408204, 0x80001234);
    EXPECT_EQ(rd(0x10408200), 0x5AFEB007u);
    EXPECT_EQ(rd(0x10408204), 0x80001234u);

    for (uint32_t code : {0u, 0x1Au, 0x1Bu}) {
        wr(0x10408004, code);
        EXPECT_EQ(rd(0x10408004), code);
    }
    ASSERT_EQ(run.exits, 1);
    EXPECT_EQ(run.why, ExitReason::PowerOff);
    EXPECT_EQ(run.status, 0);
}

TEST_F(BoardFixture, LowPowerHaltWithAWakeUpSourceUnmaskedSleepsUntilItFires) {
    int sleeps = 0;
    board->set_deep_sleep_request([&] { ++sleeps; });
    wr(0x10408440 + 0x14, 8);  // the wake-up timer's bit unmasked in group 0
    for (uint32_t code : {0u, 0x1Au, 0x1Bu}) wr(0x10408004, code);
    EXPECT_EQ(run.exits, 0);
    EXPECT_EQ(sleeps, 1);
    // Powering up again without a warm-boot marker keeps the wake-up
    // status, so the booted kernel can see why; the sources are disarmed,
    // so the same request now powers off.
    wr(0x10408440 + 0x04, 8);  // the alarm's bit, as the timer raises it
    board->power_down();
    board->cold_boot();
    EXPECT_EQ(rd(0x10408440) & 8u, 8u);
    EXPECT_EQ(rd(0x10408440 + 0x0C) & 8u, 8u);
    for (uint32_t code : {0u, 0x1Au, 0x1Bu}) wr(0x10408004, code);
    EXPECT_EQ(sleeps, 1);
    ASSERT_EQ(run.exits, 1);
    EXPECT_EQ(run.why, ExitReason::PowerOff);
}

TEST_F(BoardFixture, WakeUpAlarmReachesTheCpuThroughWakeControllerAndLine51) {
    // What standby programs: timer event, wake-up source unmasked in both
    // groups, only line 51 unmasked on TP0.
    wr(0x10408E80, 1);
    for (uint64_t g : {0x10408440ull, 0x10408458ull}) wr(g + 0x08, 8);
    for (uint64_t g : {0x10408440ull, 0x10408458ull}) wr(g + 0x14, 8);
    wr(0x10411400 + 0x28, 1u << 18);
    wr(0x10408E88, rd(0x10408E84) + 1);
    EXPECT_FALSE(cpu.level[2]);

    clock.advance(clock.cpu_hz());  // one second
    EXPECT_EQ(rd(0x10408E80) & 1, 1u);
    EXPECT_EQ(rd(0x10408440) & 8, 8u);
    EXPECT_EQ(rd(0x10411404) & (1u << 18), 1u << 18);
    EXPECT_TRUE(cpu.level[2]);
    // The wake-up path clears the event and the controller's status.
    wr(0x10408E80, 1);
    wr(0x10408448, 8);
    EXPECT_TRUE(cpu.level[2]);  // group 1 still holds it
    wr(0x10408460, 8);
    EXPECT_FALSE(cpu.level[2]);
}

TEST_F(BoardFixture, NandSecondLevelBlockAndUartsDriveTheirLevel1Lines) {
    wr(0x10411400 + 0x24, 1u << 30);  // line 31 unmasked on TP0
    board->nand_l2().raise(1u << 24);
    EXPECT_FALSE(cpu.level[2]);  // masked in the second-level block
    wr(0x10411014, 1u << 24);
    EXPECT_TRUE(cpu.level[2]);
    wr(0x10411008, 0xFFFFFFFF);
    EXPECT_FALSE(cpu.level[2]);

    // UART n raises line 62 + n; TP1 takes them here.
    wr(0x10411600 + 0x28, 7u << 29);
    for (int n = 0; n < 3; ++n) {
        uint64_t base = 0x10406800 + 0x40 * n;
        wr(base + 4, 0x02);  // THRI: fires at once
        EXPECT_EQ(rd(0x10411604), 1u << (29 + n));
        EXPECT_TRUE(cpu.level[3]);
        wr(base + 4, 0);
        EXPECT_FALSE(cpu.level[3]);
    }
}

TEST_F(BoardFixture, StandbyDelayTimerCountsAt27MHzUpToItsTerminalCount) {
    wr(0x1040668C, 0);
    EXPECT_EQ(rd(0x1040669C), 0u);
    wr(0x1040668C, 0xBFFFFFFF);
    clock.advance(clock.from_ticks(27'000, 27'000'000));  // 1 ms
    EXPECT_EQ(rd(0x1040669C), 27'000u);
    wr(0x1040668C, 0x80000010);
    clock.advance(clock.cpu_hz());
    EXPECT_EQ(rd(0x1040669C), 0x10u);
}

TEST_F(BoardFixture, ResetPutsEveryBlockBackToPowerOn) {
    wr(0x10411400 + 0x24, 0xFFFFFFFF);
    wr(0x10406800 + 0x0C, 0x03);
    wr(0x10408200, 0x5AFEB007);
    wr(0x103B2020, 0x1234);
    clock.advance(3 * clock.cpu_hz());
    board->reset();
    EXPECT_EQ(rd(0x1041140C), 0xFFFFFFFFu);
    EXPECT_EQ(rd(0x1040680C), 0u);
    EXPECT_EQ(rd(0x10408200), 0u);
    EXPECT_EQ(rd(0x103B2020), 0u);
    EXPECT_EQ(rd(0x10408E84), 0u);
    EXPECT_EQ(rd(0x10412814) & 0x100, 0x100u);
}

TEST_F(BoardFixture, FirmwareCallsOnlyWhenTheBoardHasFirmware) {
    // exit(status 7) through the machine's intercept: block at 0x80010000.
    auto put64 = [&](uint32_t off, uint64_t v) {
        for (int i = 0; i < 8; ++i) mem.ram[0x10000 + off + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    put64(0, 1);
    put64(32, 8);
    put64(40, 7);
    EXPECT_EQ(board->firmware_call(kFirmwareHandle, 0x80010000), 0);
    EXPECT_EQ(run.why, ExitReason::FirmwareExit);
    EXPECT_EQ(run.status, 7);

    BoardConfig cfg = quiet();
    cfg.firmware = false;
    bus.maps.clear();
    build(cfg);
    run.exits = 0;
    EXPECT_LT(board->firmware_call(kFirmwareHandle, 0x80010000), 0);
    EXPECT_EQ(run.exits, 0);
}

TEST_F(BoardFixture, UartCaptureFilesGetWhatEachUartSends) {
    std::string path1 = ::testing::TempDir() + "soc_board_uart1.log";
    std::string path2 = ::testing::TempDir() + "soc_board_uart2.log";
    BoardConfig cfg = quiet();
    cfg.uart[1] = path1;
    cfg.uart[2] = path2;
    bus.maps.clear();
    build(cfg);
    for (char c : std::string("one\n")) wr(0x10406840, static_cast<uint8_t>(c));
    for (char c : std::string("two")) wr(0x10406880, static_cast<uint8_t>(c));
    wr(0x10406800, '0');  // UART 0 goes nowhere
    board.reset();        // destroying the board closes the files
    auto slurp = [](const std::string& p) {
        std::string s;
        if (FILE* f = std::fopen(p.c_str(), "rb")) {
            for (int c; (c = std::fgetc(f)) != EOF;) s.push_back(static_cast<char>(c));
            std::fclose(f);
        }
        return s;
    };
    EXPECT_EQ(slurp(path1), "one\n");
    EXPECT_EQ(slurp(path2), "two");
    std::remove(path1.c_str());
    std::remove(path2.c_str());
}

TEST(BoardValidate, AcceptsTheDefaultsAndRejectsWhatCannotWork) {
    std::string error;
    EXPECT_TRUE(Board::validate(BoardConfig{}, error)) << error;

    struct Case {
        const char* what;
        void (*change)(BoardConfig&);
    };
    const Case cases[] = {
        {"ram not a DRAM0 size", [](BoardConfig& c) { c.dram0_mb = 300; }},
        {"ram too large", [](BoardConfig& c) { c.dram0_mb = 2304; }},
        {"ram too small", [](BoardConfig& c) { c.dram0_mb = 8; }},
        {"empty env name", [](BoardConfig& c) { c.env[""] = "x"; }},
        {"env name with =", [](BoardConfig& c) { c.env["A=B"] = "x"; }},
        {"value over 4095", [](BoardConfig& c) { c.env["BOOT_FLAGS"] = std::string(4096, 'a'); }},
        {"empty uart target", [](BoardConfig& c) { c.uart[1] = ""; }},
        {"unwritable capture", [](BoardConfig& c) { c.uart[2] = "/nonexistent-dir/x.log"; }},
    };
    for (const Case& c : cases) {
        BoardConfig cfg;
        c.change(cfg);
        error.clear();
        EXPECT_FALSE(Board::validate(cfg, error)) << c.what;
        EXPECT_FALSE(error.empty()) << c.what;
    }
}

}  // namespace
}  // namespace sim::test
