// The firmware call interface driven with control blocks in guest RAM, as
// the kernel's request functions build them.
#include <gtest/gtest.h>

#include "fw/firmware.h"
#include "fw/handoff.h"
#include "soc_fakes.h"

namespace sim::test {
namespace {

// Checks the firmware's answers by writing a request block into fake guest RAM, making the call,
// and reading results back out of the same block and of the buffers it points to. A test goes
// through block(), which clears the area, then put64() for the parameters, then call(). Offsets 0
// to 32 hold function, status, handle, flags and parameter size, and parameters start at 40.
// Results overwrite the block, so a value needed later, such as a handle, has to be fetched before
// the next block().
constexpr uint32_t kBlockVa = 0x80008000;  // on the kernel's stack, in kseg0
constexpr uint32_t kNameVa = 0x80009000;
constexpr uint32_t kBufVa = 0x8000A000;

// Kernel pointers arrive sign-extended into their 64-bit fields.
constexpr uint64_t sext(uint32_t va) { return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(va))); }

struct FirmwareFixture : ::testing::Test {
    BoardConfig cfg;
    Clock clock;
    FakeMemory mem;
    FakeRun run;
    CaptureSink console;
    ScriptSource input;
    // Declared last, so it is destroyed first, while the clock, memory and console it was given
    // still exist.
    std::unique_ptr<Firmware> fw;

    FirmwareFixture() {
        cfg.env["BOOT_FLAGS"] = "console=ttyS0,115200 bmem=0";
        cfg.env["CFE_BOARDNAME"] = "BCM97362SV";
        input.end = ByteSource::kNone;
        fw = std::make_unique<Firmware>(cfg, clock, mem, run, console, &input);
    }

    // Keeps the low 29 bits, so 0x80009000 and its sign-extended form both give RAM offset 0x9000.
    static uint64_t pa(uint64_t va) { return static_cast<uint32_t>(va) & 0x1FFFFFFF; }
    void put64(uint32_t off, uint64_t v) {
        // Little-endian, a byte at a time, so the host's own byte order does not matter: 0x0102
        // puts 02 at off and 01 at off + 1.
        for (int i = 0; i < 8; ++i) mem.ram[pa(kBlockVa) + off + i] = static_cast<uint8_t>(v >> (8 * i));
    }
    uint64_t get64(uint32_t off) {
        uint64_t v = 0;
        for (int i = 7; i >= 0; --i) v = (v << 8) | mem.ram[pa(kBlockVa) + off + i];
        return v;
    }
    void put_bytes(uint32_t va, const std::string& s) {
        std::copy(s.begin(), s.end(), mem.ram.begin() + pa(va));
    }
    std::string bytes(uint32_t va, size_t n) {
        return std::string(mem.ram.begin() + pa(va), mem.ram.begin() + pa(va) + n);
    }
    // A block with the header filled and the parameter area cleared.
    void block(uint32_t fn, uint64_t handle = 0, uint64_t flags = 0, uint64_t psize = 40) {
        // Clears 15 words, results included, so an answer left by the previous request cannot
        // satisfy a check on this one.
        for (uint32_t off = 0; off < 120; off += 8) put64(off, 0);
        put64(0, fn);
        put64(16, handle);
        put64(24, flags);
        put64(32, psize);
    }
    int32_t call() {
        int32_t v0 = fw->call(kFirmwareHandle, kBlockVa);
        // Compared at 64 bits: a failure code must be sign-extended in the block, since a
        // zero-extended -1 would read as 4294967295.
        EXPECT_EQ(static_cast<int64_t>(get64(8)), v0) << "status in the block matches v0";
        return v0;
    }
    // getenv(name) into a `size`-byte buffer pre-filled with 'Z'.
    int32_t getenv(const std::string& name, uint64_t size = 4096) {
        put_bytes(kNameVa, name + "\xEE");  // the length counts, not a terminator
        // Refilled on every call, so a value copied by an earlier getenv cannot pass for this
        // one's.
        std::fill_n(mem.ram.begin() + pa(kBufVa), 8192, 'Z');
        block(kFwGetEnv);
        put64(48, sext(kNameVa));
        put64(56, name.size());
        put64(64, sext(kBufVa));
        put64(72, size);
        return call();
    }
};

TEST_F(FirmwareFixture, GetenvCopiesTheValueNulTerminated) {
    EXPECT_EQ(getenv("BOOT_FLAGS"), kFwOk);
    EXPECT_EQ(bytes(kBufVa, 28), std::string("console=ttyS0,115200 bmem=0") + '\0');
    EXPECT_EQ(getenv("CFE_BOARDNAME"), kFwOk);
    // The explicit length 12 keeps the embedded NUL in the expected string: 10 characters, the
    // terminator, then a 'Z' proving that nothing was written after it.
    EXPECT_EQ(bytes(kBufVa, 12), std::string("BCM97362SV\0Z", 12));
}

TEST_F(FirmwareFixture, GetenvOfAMissingVariableFailsAndLeavesTheBufferAlone) {
    EXPECT_LT(getenv("ETH0_HWADDR"), 0);
    EXPECT_EQ(bytes(kBufVa, 16), std::string(16, 'Z'));
    EXPECT_LT(getenv("boot_flags"), 0);  // names are exact
}

TEST_F(FirmwareFixture, GetenvCutsToABufferThatIsTooSmall) {
    struct Case { uint64_t size; std::string expect; };
    // The size includes the terminator: 8 leaves room for the 7 letters of "console", and 1 for
    // the NUL alone. The trailing 'Z' is the first byte past the buffer.
    for (const Case& c : {Case{8, std::string("console\0Z", 9)}, Case{1, std::string("\0Z", 2)}}) {
        EXPECT_EQ(getenv("BOOT_FLAGS", c.size), kFwOk) << c.size;
        EXPECT_EQ(bytes(kBufVa, c.expect.size()), c.expect) << c.size;
    }
    // No room even for the terminator: refused, buffer untouched.
    EXPECT_LT(getenv("BOOT_FLAGS", 0), 0);
    EXPECT_EQ(bytes(kBufVa, 4), "ZZZZ");
}

TEST_F(FirmwareFixture, MemorySizeIsOfferedUnlessTheUserSetsIt) {
    EXPECT_EQ(getenv("DRAM0_SIZE"), kFwOk);
    EXPECT_EQ(bytes(kBufVa, 4), std::string("512\0", 4));
    cfg.dram0_mb = 256;
    cfg.env["DRAM0_SIZE"] = "0";  // ask the kernel to probe
    // The environment was taken when fw was built, so the new entry needs a reset. The user's "0"
    // then wins over the 256 MB set beside it.
    fw->reset();
    EXPECT_EQ(getenv("DRAM0_SIZE"), kFwOk);
    EXPECT_EQ(bytes(kBufVa, 2), std::string("0\0", 2));
}

TEST_F(FirmwareFixture, SetenvAndEnumerateThenResetRestoresTheBoardEnvironment) {
    put_bytes(kNameVa, "NEWVAR");
    put_bytes(kBufVa, "value1");
    block(kFwSetEnv);
    put64(48, sext(kNameVa));
    put64(56, 6);
    put64(64, sext(kBufVa));
    // Both lengths are exact, as put_bytes() writes no terminator after the name or the value.
    put64(72, 6);
    EXPECT_EQ(call(), kFwOk);
    EXPECT_EQ(getenv("NEWVAR"), kFwOk);
    EXPECT_EQ(bytes(kBufVa, 7), std::string("value1\0", 7));

    // Enumeration walks the variables in name order, then fails.
    std::vector<std::string> names;
    for (uint64_t i = 0;; ++i) {
        block(kFwEnumEnv);
        put64(40, i);
        put64(48, sext(kNameVa));
        put64(56, 64);
        put64(64, sext(kBufVa));
        put64(72, 64);
        if (call() != kFwOk) break;
        // c_str() stops at the first NUL, dropping what a longer earlier name left behind:
        // DRAM0_SIZE is written over CFE_BOARDNAME.
        names.push_back(bytes(kNameVa, 64).c_str());
        // Bounds the loop should the enumeration never fail.
        ASSERT_LT(i, 10u);
    }
    // DRAM0_SIZE is listed although the fixture does not set it: the firmware's own offer is
    // enumerated like the rest.
    EXPECT_EQ(names, (std::vector<std::string>{"BOOT_FLAGS", "CFE_BOARDNAME", "DRAM0_SIZE", "NEWVAR"}));

    fw->reset();
    EXPECT_LT(getenv("NEWVAR"), 0);
}

TEST_F(FirmwareFixture, WrongChipSequencePrintsTheMessageAndExitsWithItsStatus) {
    // getstdhandle(0) -> write(message) -> exit(cold, status 1)
    block(kFwGetStdHandle, 0, 0, 0);
    ASSERT_EQ(call(), kFwOk);
    // Fetched now, because the block() for the write clears this field.
    uint64_t console_handle = get64(16);

    std::string msg = "PANIC: BCM7362 kernel cannot boot on BCM7358 chip.\r\n";
    put_bytes(kBufVa, msg);
    block(kFwWrite, console_handle);
    put64(48, sext(kBufVa));
    put64(56, msg.size());
    ASSERT_EQ(call(), kFwOk);
    EXPECT_EQ(get64(64), msg.size());
    EXPECT_EQ(console.data, msg);
    EXPECT_GT(console.flushes, 0);

    block(kFwExit, 0, 0, 8);
    put64(40, 1);
    EXPECT_EQ(call(), kFwOk);
    ASSERT_EQ(run.exits, 1);
    EXPECT_EQ(run.why, ExitReason::FirmwareExit);
    EXPECT_EQ(run.status, 1);

    // A negative status is passed on as it is.
    block(kFwExit, 0, 1, 8);
    // -5 becomes 0xFFFFFFFFFFFFFFFB in the block and must come out as -5 again.
    put64(40, sext(static_cast<uint32_t>(-5)));
    call();
    EXPECT_EQ(run.status, -5);
}

TEST_F(FirmwareFixture, OnlyTheConsoleExists) {
    block(kFwGetStdHandle, 0, 1, 0);
    EXPECT_LT(call(), 0);
    put_bytes(kNameVa, "console");
    block(kFwOpen);
    put64(48, sext(kNameVa));
    put64(56, 7);
    EXPECT_EQ(call(), kFwOk);
    EXPECT_EQ(get64(16), kFwConsoleHandle);
    put_bytes(kNameVa, "flash0");
    block(kFwOpen);
    put64(48, sext(kNameVa));
    // RAM now reads "flash0e", the last letter left from "console", so the length decides where
    // the name ends.
    put64(56, 6);
    EXPECT_LT(call(), 0);
    block(kFwWrite, 0x1234);
    EXPECT_LT(call(), 0);
    block(kFwClose, kFwConsoleHandle, 0, 0);
    EXPECT_EQ(call(), kFwOk);
}

TEST_F(FirmwareFixture, ConsoleInputIsReportedAndReadAByteAtATime) {
    auto inpstat = [&] {
        block(kFwInputStatus, kFwConsoleHandle, 0, 8);
        EXPECT_EQ(call(), kFwOk);
        return get64(40);
    };
    auto read = [&] {
        block(kFwRead, kFwConsoleHandle);
        put64(48, sext(kBufVa));
        // Room for 16 bytes, yet with "qr" waiting a read returns one: 'q' first, 'r' on the next
        // call.
        put64(56, 16);
        EXPECT_EQ(call(), kFwOk);
        return get64(64);
    };
    EXPECT_EQ(inpstat(), 0u);
    EXPECT_EQ(read(), 0u);
    input.add("qr");
    EXPECT_EQ(inpstat(), 1u);
    EXPECT_EQ(read(), 1u);
    EXPECT_EQ(bytes(kBufVa, 1), "q");
    EXPECT_EQ(read(), 1u);
    EXPECT_EQ(bytes(kBufVa, 1), "r");
    EXPECT_EQ(inpstat(), 0u);
}

TEST_F(FirmwareFixture, MemoryRegionsFollowTheDram0Size) {
    struct Case { uint32_t mb; std::vector<std::pair<uint64_t, uint64_t>> regions; };
    for (const Case& c : {Case{512, {{0, 256u << 20}, {0x20000000, 256u << 20}}},
                          Case{1024, {{0, 256u << 20}, {0x20000000, 768u << 20}}},
                          Case{1280, {{0, 256u << 20}, {0x20000000, 768u << 20}, {0x60000000, 256u << 20}}},
                          Case{128, {{0, 128u << 20}}}}) {
        // Set without a reset: the regions must follow the configuration as it stands at the time
        // of the call.
        cfg.dram0_mb = c.mb;
        std::vector<std::pair<uint64_t, uint64_t>> got;
        // One index more than the longest list, so a surplus region would be collected and fail
        // the comparison.
        for (uint64_t i = 0; i < 4; ++i) {
            block(kFwEnumMem, 0, 0, 32);
            put64(40, i);
            if (call() != kFwOk) break;
            EXPECT_EQ(get64(48), kFwMemAvailable);
            got.emplace_back(get64(56), get64(64));
        }
        EXPECT_EQ(got, c.regions) << c.mb << " MB";
    }
}

TEST_F(FirmwareFixture, InformationTicksAndTheSmallRequests) {
    block(kFwGetInfo, 0, 0, 80);
    EXPECT_EQ(call(), kFwOk);
    EXPECT_EQ(get64(48), 512ull << 20);
    EXPECT_EQ(get64(64), 0x7362u);

    // One and a half seconds of CPU cycles, hence 1500 ticks at a millisecond each.
    clock.advance(clock.cpu_hz() * 3 / 2);
    block(kFwGetTicks, 0, 0, 8);
    EXPECT_EQ(call(), kFwOk);
    EXPECT_EQ(get64(40), 1500u);

    block(kFwFlushCache, 0, 0, 0);
    EXPECT_EQ(call(), kFwOk);
    block(kFwCpuControl, 0, 0, 48);
    put64(40, 1);
    put64(48, 1);
    EXPECT_EQ(call(), kFwErrUnsupported);
}

// With XKS01 the caller's 0xA0000000 is cached RAM at physical 0x20000000
// (past this fixture's RAM), not the uncached alias of physical 0.
TEST_F(FirmwareFixture, BlockAddressFollowsTheCallersWindow) {
    constexpr uint32_t kUpperVa = 0xA0008000;  // same offset as kBlockVa
    block(kFwGetTicks);
    EXPECT_EQ(fw->call(kFirmwareHandle, kUpperVa, false), kFwOk);
    // The window flag moves the block to physical 0x20008000. Without it the same address reaches
    // 0x8000, where block() wrote.
    EXPECT_EQ(fw->call(kFirmwareHandle, kUpperVa, true), kFwErrBadAddress);
    EXPECT_EQ(fw->call(kFirmwareHandle, kBlockVa, true), kFwOk);
}

TEST_F(FirmwareFixture, MalformedRequestsFailWithoutTouchingOtherMemory) {
    block(99);
    EXPECT_EQ(call(), kFwErrBadCommand);
    block(kFwGetEnv);
    // Made directly, since call() fixes the handle and also expects a status in the block.
    EXPECT_EQ(fw->call(0x1234, kBlockVa), kFwErrBadHandle);

    // Blocks the firmware cannot reach: user space, mapped kernel space, past RAM.
    for (uint32_t va : {0x00400000u, 0xC0000000u, 0x9FFFFFF0u})
        EXPECT_EQ(fw->call(kFirmwareHandle, va), kFwErrBadAddress) << std::hex << va;

    // Pointers inside the block that lead nowhere.
    struct Case { uint64_t name, name_len, buf; };
    for (Case c : {Case{sext(0x00001000), 4, sext(kBufVa)},  // user address
                   Case{sext(kNameVa), 0, sext(kBufVa)},     // empty name
                   Case{sext(kNameVa), 1u << 20, sext(kBufVa)},
                   Case{sext(kNameVa), 10, sext(0xBFFFFFF0)}}) {
        // A variable that exists, with 10 letters, so in the last case the bad buffer pointer is
        // what makes the request fail.
        put_bytes(kNameVa, "BOOT_FLAGS");
        block(kFwGetEnv);
        put64(48, c.name);
        put64(56, c.name_len);
        put64(64, c.buf);
        put64(72, 4096);
        EXPECT_LT(call(), 0);
    }
    block(kFwWrite, kFwConsoleHandle);
    put64(48, sext(0xC0001000));
    put64(56, 10);
    EXPECT_EQ(call(), kFwErrBadAddress);
    EXPECT_EQ(console.data, "");
    EXPECT_EQ(run.exits, 0);
}

}  // namespace
}  // namespace sim::test
