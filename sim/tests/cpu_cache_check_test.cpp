// The cache checker (--cache-check): self-modifying code and device
// transfers with and without the cache maintenance the box needs. Each
// case must report exactly the hazards its missing steps leave, and
// nothing when the maintenance is right.
#include <vector>

#include "cpu_harness.h"

namespace sim::test {
namespace {

using H = CacheHazard;

class CacheCheck : public MachineTest {
protected:
    void SetUp() override { cfg.cache_check = CpuConfig::CacheCheck::Report; }
    std::vector<H> kinds() const {
        std::vector<H> k;
        for (const CacheReport& r : m->cache_reports()) k.push_back(r.kind);
        return k;
    }
    // `before` runs, the device reads or writes the first `len` bytes of
    // the line at 0x80100000 ($s0), then `after` runs. $s1: the handshake
    // words (ready, go), uncached.
    void device_transfer(const std::string& before, bool device_writes, size_t len, const std::string& after) {
        boot(" li $s0, 0x80100000\n li $s1, 0xA0100040\n" + before +
             " li $t1, 1\n sw $t1, 0($s1)\n"
             "1: lw $t1, 4($s1)\n beqz $t1, 1b\n nop\n" +
             after + " exit 0\n");
        const uint64_t buf = 0x100000, hs = 0x100040;
        for (int i = 0; i < 100 && word(hs) == 0; ++i) m->run_for(1000);
        ASSERT_EQ(word(hs), 1u) << "the program never got ready";
        std::vector<uint8_t> data(len, 7);
        if (device_writes) ASSERT_TRUE(m->dma_write(buf, data.data(), len));
        else ASSERT_TRUE(m->dma_read(buf, data.data(), len));
        const uint32_t go = 1;
        ASSERT_TRUE(m->write_phys(hs + 4, &go, 4));
        ASSERT_EQ(run(), 0);
    }
};

// Maintenance of the line at $s0 (a kseg0 address).
const char kWritebackD[] = "cache 0x15, 0($s0)\n";  // Hit_Writeback_Inv_D
const char kInvalidateI[] = "cache 0x10, 0($s0)\n";  // Hit_Invalidate_I
// Both caches whole, by index, as the kernel's whole-cache flushes do:
// every set of every way (way in address bits 14:13).
const char kBlastByIndex[] = R"(
        li $t2, 0x80000000
        li $t3, 0x80008000
9:      cache 0x01, 0($t2)
        cache 0x00, 0($t2)
        addiu $t2, $t2, 64
        bne $t2, $t3, 9b
        nop
)";

struct SmcCase {
    const char* name;
    bool run_before;     // the old code ran (its line is in the I-cache)
    bool uncached_write; // the new instruction is stored through kseg1
    std::string maint;
    std::vector<H> want;
};

// A routine returning 1 is patched to return 2, then called again.
TEST_F(CacheCheck, SelfModifyingCodeReportsExactlyTheMissingSteps) {
    const std::string wb = kWritebackD, inv = kInvalidateI;
    const SmcCase cases[] = {
        {"nothing", true, false, "", {H::FetchUnderDirty}},
        {"write-back only", true, false, wb, {H::StaleFetch}},
        {"invalidate only", true, false, inv, {H::FetchUnderDirty}},
        {"write-back then invalidate", true, false, wb + inv, {}},
        {"whole caches by index", true, false, kBlastByIndex, {}},
        {"uncached store, nothing", true, true, "", {H::StaleFetch}},
        {"uncached store, invalidate", true, true, inv, {}},
        {"new line, nothing", false, false, "", {H::FetchUnderDirty}},
        {"new line, write-back only", false, false, wb, {}},
    };
    for (const SmcCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string p = " la $s0, patch\n";
        if (c.run_before) p += " jal patch\n nop\n";
        p += " li $t0, 0x24020002\n";  // addiu $v0, $zero, 2
        if (c.uncached_write) p += " lui $t1, 0x2000\n addu $t1, $s0, $t1\n sw $t0, 0($t1)\n";
        else p += " sw $t0, 0($s0)\n";
        p += c.maint;
        p += " jal patch\n nop\n move $s1, $v0\n exit 0\n"
             " .align 6\npatch:\n li $v0, 1\n jr $ra\n nop\n .align 6\n nop\n";
        boot(p);
        ASSERT_EQ(run(), 0);
        EXPECT_EQ(reg(s1), 2u) << "the simulator itself never runs stale code";
        EXPECT_EQ(kinds(), c.want);
        for (const CacheReport& r : m->cache_reports()) EXPECT_EQ(r.pc, reg(s0)) << "reported at the patched line";
    }
}

struct DmaCase {
    const char* name;
    const char* before;   // the CPU's access and maintenance before the device
    bool device_writes;   // else it reads
    const char* after;    // after the device
    std::vector<H> want;
};

// The CPU touches a buffer, the device reads or writes it, the CPU reads it.
TEST_F(CacheCheck, DeviceTransfersReportExactlyTheMissingSteps) {
    const DmaCase cases[] = {
        {"to device, no write-back", "sw $t0, 0($s0)\n", false, "", {H::DeviceReadDirty}},
        {"to device, written back", "sw $t0, 0($s0)\n cache 0x15, 0($s0)\n", false, "", {}},
        {"from device, cached copy kept", "lw $t0, 0($s0)\n", true, "lw $t0, 0($s0)\n", {H::CachedAfterDevice}},
        {"from device, invalidated after", "lw $t0, 0($s0)\n", true, "cache 0x11, 0($s0)\n lw $t0, 0($s0)\n", {}},
        {"from device, line never cached", "", true, "lw $t0, 0($s0)\n", {}},
        {"from device over a dirty line", "sw $t0, 0($s0)\n", true, "cache 0x15, 0($s0)\n",
         {H::DeviceWriteDirty}},
        {"invalidate drops a dirty line", "sw $t0, 0($s0)\n cache 0x11, 0($s0)\n", false, "",
         {H::DiscardDirty}},
        {"uncached read of a dirty line", "sw $t0, 0($s0)\n lui $t1, 0x2000\n addu $t1, $s0, $t1\n lw $t1, 0($t1)\n",
         false, "", {H::UncachedDirty, H::DeviceReadDirty}},
    };
    for (const DmaCase& c : cases) {
        SCOPED_TRACE(c.name);
        device_transfer(c.before, c.device_writes, 16, c.after);
        EXPECT_EQ(kinds(), c.want);
    }
}

struct DmaBytesCase {
    const char* name;
    const char* before;  // the CPU's stores and maintenance before the device
    bool device_writes;  // else it reads; either way bytes [0, 32) of the line
    const char* after;
    std::vector<H> want;
};

// A device transfer of the first half of a line whose other half the CPU
// may dirty meanwhile (the next buffer in the same page): the read is right
// as long as the bytes it reads were written back, under each way the CPU
// runs stores (the translator's make a clean line dirty by themselves).
TEST_F(CacheCheck, DeviceReadsAreJudgedByTheBytesTheyRead) {
    const DmaBytesCase cases[] = {
        {"written back, then the other half dirtied", "sw $t0, 0($s0)\n sw $t0, 28($s0)\n cache 0x19, 0($s0)\n"
         " sw $t0, 32($s0)\n sw $t0, 60($s0)\n", false, "", {}},
        {"written back and dropped, then the other half dirtied",
         "sw $t0, 0($s0)\n cache 0x15, 0($s0)\n sw $t0, 32($s0)\n", false, "", {}},
        {"written back, then a byte read changed", "sw $t0, 0($s0)\n cache 0x19, 0($s0)\n sb $t0, 31($s0)\n",
         false, "", {H::DeviceReadDirty}},
        {"written back, then the first byte read changed", "sw $t0, 32($s0)\n cache 0x19, 0($s0)\n sb $t0, 0($s0)\n",
         false, "", {H::DeviceReadDirty}},
        {"written back and dropped, then a word read stored again unchanged",
         "sw $t0, 0($s0)\n cache 0x15, 0($s0)\n sw $t0, 0($s0)\n", false, "", {H::DeviceReadDirty}},
        {"never written back", "sw $t0, 16($s0)\n", false, "", {H::DeviceReadDirty}},
        {"device writes beside the dirty half", "sw $t0, 32($s0)\n", true, "", {H::DeviceWriteDirty}},
        {"device writes a line kept cached", "lw $t1, 0($s0)\n", true, "lw $t1, 0($s0)\n", {H::CachedAfterDevice}},
    };
    struct Mode {
        const char* name;
        bool fast, translate;
    };
    for (const Mode mode : {Mode{"reference", false, false}, Mode{"fast", true, false}, Mode{"translated", true, true}})
        for (const DmaBytesCase& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", " + mode.name);
            cfg.fast_dispatch = mode.fast;
            cfg.translate = mode.translate;
            cfg.translate_after = 0;
            device_transfer(std::string(" li $t0, 0x5a5a5a5a\n") + c.before, c.device_writes, 32, c.after);
            EXPECT_EQ(kinds(), c.want);
            if (mode.translate) {
                EXPECT_GT(m->code_cache()->jit()->translated(), 0u);
            }
        }
}

struct AliasCase {
    const char* name;
    const char* steps;  // accesses through $s0 (colour 0) and $s1 (colour 1)
    std::vector<H> want;
};

// One physical line seen at two page colours: through kseg0 at 0x80100000
// (colour 0) and through a mapped page at 0xc0001000 (colour 1).
TEST_F(CacheCheck, VirtualAliasesReportExactlyTheMissingSteps) {
    const AliasCase cases[] = {
        {"write one, read the other", "sw $t0, 0($s0)\n lw $t1, 0($s1)\n", {H::AliasDirty}},
        {"write one, written back, read the other", "sw $t0, 0($s0)\n cache 0x15, 0($s0)\n lw $t1, 0($s1)\n", {}},
        {"other copy cached before the write", "lw $t1, 0($s1)\n sw $t0, 0($s0)\n cache 0x15, 0($s0)\n lw $t1, 0($s1)\n",
         {H::AliasStale}},
        {"other copy dropped too", "lw $t1, 0($s1)\n sw $t0, 0($s0)\n cache 0x15, 0($s0)\n cache 0x15, 0($s1)\n"
                                   " lw $t1, 0($s1)\n", {}},
        {"reads only", "lw $t1, 0($s1)\n lw $t1, 0($s0)\n lw $t1, 0($s1)\n", {}},
    };
    for (bool aliases : {true, false}) {
        cfg.alias_check = aliases;
        for (const AliasCase& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (aliases ? "" : ", aliases not followed"));
            // TLB entry 0: the pair at 0xc0000000, its odd page on physical
            // 0x100000 (cacheable, dirty, valid, global).
            boot(std::string(" li $t0, 0xc0000000\n mtc0 $t0, $10\n li $t0, 1\n mtc0 $t0, $2\n"
                             " li $t0, 0x401f\n mtc0 $t0, $3\n mtc0 $zero, $5\n mtc0 $zero, $0\n tlbwi\n"
                             " li $s0, 0x80100000\n li $s1, 0xc0001000\n li $t0, 5\n") +
                 c.steps + " exit 0\n");
            ASSERT_EQ(run(), 0);
            EXPECT_EQ(kinds(), aliases ? c.want : std::vector<H>{});
        }
    }
}

TEST_F(CacheCheck, StopModeEndsTheRunAtTheFirstHazard) {
    cfg.cache_check = CpuConfig::CacheCheck::Stop;
    boot(" la $s0, patch\n jal patch\n nop\n li $t0, 0x24020002\n sw $t0, 0($s0)\n jal patch\n nop\n"
         " li $s1, 7\n exit 0\n .align 6\npatch:\n li $v0, 1\n jr $ra\n nop\n");
    EXPECT_EQ(run(), 125);
    EXPECT_EQ(reg(s1), 0u) << "ran past the hazard";
}

}  // namespace
}  // namespace sim::test
