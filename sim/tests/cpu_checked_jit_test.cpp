// Translated code under the cache checker: its shortcuts past the cache
// model (the jump into another page's block, the line an access found
// held for the next, a clean line's store made dirty without the model,
// Status writes and LL/SC in place, the model called straight from an
// access)
// must leave the model seeing what the reference interpreter shows it. Each program runs under random interleaving of the
// two threads; the reports (kind, thread, instruction, address and the
// line's last writer), registers, instruction counts and time must be the
// reference interpreter's.
#include <tuple>
#include <vector>

#include "cpu_harness.h"

namespace sim::test {
namespace {

// A routine at the first line of its own page, called from another page:
// the call goes on into its translated block past the step loop, once from
// cached code and once from uncached code (whose fetches bypass the
// I-cache). Before each such call the routine's I-cache line is dropped:
// the call must fetch it again, through the I-cache, so that the store and
// write-back that follow leave it stale and the next call reports the
// stale fetch. (The stored word is the one there, so every call runs the
// same code; the store drops the routine's decoded code, so two calls
// decode and translate it again first.)
const char kFarLineZero[] = R"(
        la $s0, far
        lw $s2, 0($s0)
        la $s3, ucall
        lui $t0, 0x2000
        or $s3, $s3, $t0            # its uncached address
        li $s1, 6
loop:
        jal far
        nop
        jal far
        nop
        cache 0x10, 0($s0)          # Hit_Invalidate_I
        jal far
        nop
        sw $s2, 0($s0)
        cache 0x15, 0($s0)          # Hit_Writeback_Inv_D
        jal far
        nop
        jal far
        nop
        cache 0x10, 0($s0)
        jalr $s3
        nop
        sw $s2, 0($s0)
        cache 0x15, 0($s0)
        addiu $s1, $s1, -1
        bnez $s1, loop
        nop
        exit 0
tp1_main:                           # never released
        b tp1_main
        nop
        .align 12
far:    addiu $v0, $v0, 1
        jr $ra
        addiu $v1, $v1, 2
        .align 12
ucall:  move $s7, $ra
        jalr $s0
        nop
        jr $s7
        nop
)";

// Loads and stores through one base register, each thread on its own two
// lines: an access may skip the model only while the line the block's last
// access found stays as it was. A cache instruction in between drops it; a
// neighbouring line is not the held one; a load's line does not serve a
// store (which must dirty it); a store served by the held line still names
// itself the line's writer. Uncached accesses to the lines show what the
// model holds: a copy refilled (and then written around) or missed, a
// dirty line and its last writer.
const char kHeldLines[] = R"(
        release_tp1
        la $s0, buf0
        b start
        nop
tp1_main:
        la $s0, buf1
        li $s7, 1
start:
        lui $t0, 0x2000
        or $s4, $s0, $t0            # the uncached address
        li $s1, 40
loop:
        lw $t0, 0($s0)
        lw $t9, 40($s0)             # the line held
        cache 0x15, 0($s0)          # Hit_Writeback_Inv_D: the next load refills
        lw $t1, 4($s0)
        sw $t2, 8($s4)
        lw $t3, 12($s0)             # a cached access after the uncached store
        lw $t4, 60($s0)
        lw $t5, 64($s0)             # the next line, not cached
        sw $t6, 72($s4)
        lw $t7, 76($s0)
        lw $t9, 32($s0)
        sw $t0, 16($s0)             # the load's clean line: the model dirties it
        sw $t1, 20($s0)
        sw $t2, 24($s0)
        lw $t9, 36($s0)
        lw $t8, 28($s4)             # uncached under the dirty line
        cache 0x15, 0($s0)
        cache 0x15, 64($s0)
        addiu $s1, $s1, -1
        bnez $s1, loop
        addiu $t2, $t2, 1
        bnez $s7, idle
        nop
        exit 0
idle:   b idle
        nop
        .align 12                   # away from the code (whose page stores miss)
buf0:   .space 128
buf1:   .space 128
)";

// Stores to clean cached lines, which translated code makes dirty itself,
// and loads served by a store's line. One physical line per thread seen
// at both page colours: through kseg0 ($s0, colour 0) and a mapped page
// ($s1, colour 1; TLB entry 0, cacheable, dirty, global). A clean line's
// store must make the fetches of its line under both colours look again
// (the instruction fills that follow find newer data in the D-cache), and
// a line with a twin under the other colour goes to the model (which
// leaves the twin stale). A store's line serves a later load through the
// same base register, the next line does not (the model fills it, and the
// uncached store after it leaves that copy written around).
const char kCleanStores[] = R"(
        li $t0, 0xc0000000
        mtc0 $t0, $10
        li $t0, 1
        mtc0 $t0, $2
        li $t0, 0x401f
        mtc0 $t0, $3
        mtc0 $zero, $5
        mtc0 $zero, $0
        tlbwi
        li $s0, 0x80100000
        li $s1, 0xc0001000
        release_tp1
        b start
        nop
tp1_main:
        li $s0, 0x80100100
        li $s1, 0xc0001100
        li $s7, 1
start:
        lui $t0, 0x2000
        or $s4, $s0, $t0            # the uncached address
        li $s2, 30
loop:
        lw $t0, 0($s0)              # a clean line
        cache 0x14, 0($s0)          # Fill_I: fetched, under colour 0
        cache 0x14, 0($s1)          # and under colour 1
        sw $t1, 4($s0)              # made dirty inline
        cache 0x14, 0($s0)          # fills under a dirty line: reported
        cache 0x14, 0($s1)
        cache 0x15, 0($s0)          # Hit_Writeback_Inv_D
        lw $t0, 0($s0)
        lw $t2, 0($s1)              # the twin
        sw $t1, 8($s0)              # a clean line with a twin: the model's
        lw $t2, 4($s1)              # the stale twin: reported
        cache 0x15, 0($s0)
        cache 0x15, 0($s1)
        sw $t1, 12($s0)             # a miss: the model fills the line
        sw $t1, 16($s0)             # a dirty line's store: the line held
        lw $t4, 64($s0)             # the next line: not held, the model fills it
        sw $t6, 72($s4)             # written around the cached copy
        lw $t5, 76($s0)             # reported
        sw $t1, 24($s0)             # held again
        lw $t3, 12($s0)             # the store's line serves the load
        lw $t8, 20($s4)             # uncached under the dirty line: reported
        cache 0x15, 0($s0)
        cache 0x15, 64($s0)
        addu $t1, $t1, $t3
        addiu $s2, $s2, -1
        bnez $s2, loop
        addiu $t6, $t6, 3
        bnez $s7, idle
        nop
        exit 0
idle:   b idle
        nop
)";

// Status writes and LL/SC in translated blocks. The loop's two code lines
// are left dirty in the D-cache, so every fetch of them that reaches the
// model reports: a Status write drops the fetch window, and the next
// instruction's fetch must reach the model once, whether it is in the same
// line, opens the next line, or follows the block's end (a branch-likely
// ends it). An LL of a line written around the cache is the model's; an
// SC to a clean line makes it dirty (the instruction fill after it
// reports). Both threads share the LL/SC word, so their links break; an
// LL whose base register is its target still links the right address.
const char kStatusAndAtomics[] = R"(
        la $s5, code
        lw $t0, 0($s5)
        sw $t0, 0($s5)              # the loop's lines left dirty
        lw $t0, 64($s5)
        sw $t0, 64($s5)
        release_tp1
        b start
        nop
tp1_main:
        li $s7, 1
start:
        mfc0 $s0, $12
        li $t0, ~0xFF01
        and $s0, $s0, $t0           # IM and IE clear: the writes let nothing in
        mtc0 $s0, $12
        ori $s1, $s0, 1
        la $s3, word
        lui $t0, 0x2000
        or $s4, $s3, $t0            # the uncached address
        li $s2, 30
        .align 6
code:
        mtc0 $s1, $12               # the next fetch: this line
        addiu $t1, $t1, 1
        mtc0 $s0, $12
        addu $t2, $t2, $t1
        nop
        nop
        nop
        nop
        nop
        nop
        nop
        nop
        nop
        nop
        nop
        mtc0 $s1, $12               # the next fetch: the next line's own
        addiu $t1, $t1, 2
        mtc0 $s0, $12               # the block's last
        beql $zero, $zero, 1f
        nop
1:      sw $t2, 0($s4)              # written around the cached copy ...
        ll $t0, 0($s3)              # ... so the model sees the LL: reported
        addiu $t0, $t0, 1
        sc $t0, 0($s3)
        addu $t3, $t3, $t0
        cache 0x15, 0($s3)          # Hit_Writeback_Inv_D
        lw $t0, 0($s3)              # a clean line
        move $t5, $s3
        ll $t5, 4($t5)
        mfc0 $t6, $17               # LLAddr
        addiu $t5, $t5, 3
        sc $t5, 4($s3)              # made dirty: the fill below reports
        addu $t3, $t3, $t5
        cache 0x14, 0($s3)          # Fill_I
        cache 0x15, 0($s3)
        addiu $s2, $s2, -1
        bnez $s2, code
        nop
        bnez $s7, idle
        nop
        exit 0
idle:   b idle
        nop
        .align 12
word:   .space 64
)";

// Loads and stores whose fills evict a dirty line that the I-cache also
// holds: the write-back leaves that copy stale, which drops both threads'
// fetch windows, so the access leaves its block after the model, with a
// load's value delivered and a store's data written. Nine lines 8 KiB
// apart share one set; each thread has its own set.
const char kEvictions[] = R"(
        la $s0, lines
        release_tp1
        b start
        nop
tp1_main:
        la $s0, lines + 64
        li $s7, 1
start:
        lui $t0, 0x2000
        or $s4, $s0, $t0            # the uncached address
        addiu $s1, $s0, 0x4000
        addiu $s1, $s1, 0x4000      # 32 KiB on
        addiu $s3, $s1, 0x4000
        addiu $s3, $s3, 0x4000      # 64 KiB on
        or $s5, $s1, $t0
        li $t0, 0x1234
        sw $t0, 0x2004($s4)         # what the loads find
        sw $t0, 0x6008($s4)
        sw $t0, 0x200C($s5)
        sw $t0, 0x6010($s5)
        li $s2, 20
loop:
        sw $s2, 0($s0)              # dirty ...
        cache 0x14, 0($s0)          # ... and in the I-cache (reported)
        lw $t1, 0x2004($s0)
        sw $s2, 0x4008($s0)
        lh $t2, 0x6008($s0)
        sb $s2, 0x000C($s1)
        lbu $t3, 0x200C($s1)
        sh $s2, 0x4010($s1)
        lw $t4, 0x6010($s1)
        sw $t1, 0x0014($s3)
        addu $t5, $t5, $t1
        addu $t5, $t5, $t2
        addu $t5, $t5, $t3
        addu $t5, $t5, $t4
        lw $t6, 0x4008($s0)         # what the stores left
        lw $t7, 0x0014($s3)
        addu $t5, $t5, $t6
        addu $t5, $t5, $t7
        move $t1, $zero
        move $t2, $zero
        move $t3, $zero
        move $t4, $zero
        addiu $s2, $s2, -1
        bnez $s2, loop
        nop
        bnez $s7, idle
        nop
        exit 0
idle:   b idle
        nop
        .data
        .align 13
lines:  .space 0x12000
)";

using Report = std::tuple<CacheHazard, int, uint32_t, uint32_t, int, uint32_t>;

class CheckedJitTest : public MachineTest {
protected:
    void SetUp() override {
        cfg.cache_check = CpuConfig::CacheCheck::Report;
        cfg.alias_check = true;
    }
    // The machine reports each site once; the model counts and digests
    // every hazard it finds.
    struct Run {
        BothThreads both;
        std::vector<Report> reports;
        uint64_t hazards, digest;
    };
    Run checked(const std::string& body, bool translate, uint64_t seed) {
        Run r{run_both(body, translate, seed), {}, 0, 0};
        for (const CacheReport& c : m->cache_reports())
            r.reports.emplace_back(c.kind, c.thread, c.pc, c.va, c.cause_thread, c.cause_pc);
        r.hazards = m->cache_model()->hazards();
        r.digest = m->cache_model()->digest();
        return r;
    }
    void expect_same_as_reference(const std::string& body, uint64_t min_hazards) {
        for (uint64_t seed : {1, 2, 3}) {
            SCOPED_TRACE("seed " + std::to_string(seed));
            const Run a = checked(body, false, seed);
            ASSERT_EQ(a.both.status, 0);
            ASSERT_GE(a.hazards, min_hazards);
            const Run b = checked(body, true, seed);
            expect_same(b.both, a.both);
            EXPECT_EQ(b.reports, a.reports);
            EXPECT_EQ(b.hazards, a.hazards);
            EXPECT_EQ(b.digest, a.digest);
            EXPECT_GT(m->code_cache()->jit()->translated(), 0u);
            EXPECT_TRUE(m->cache_model()->shortcuts_consistent());
        }
    }
};

TEST_F(CheckedJitTest, JumpIntoAnotherPagesFirstLineFetchesIt) {
    // Two stale fetches a round.
    expect_same_as_reference(kFarLineZero, 10);
}

TEST_F(CheckedJitTest, HeldLinesServeOnlyUnchangedLinesOfTheirKind) {
    // Per round and thread: two cached accesses after uncached stores, one
    // uncached load under a dirty line.
    expect_same_as_reference(kHeldLines, 40 * 3);
}

TEST_F(CheckedJitTest, CleanLineStoresAndStoreLinesServingLoadsAsTheModel) {
    // Per round and thread: two fills under a dirty line, a stale twin, a
    // cached access after an uncached store, an uncached load under a
    // dirty line.
    expect_same_as_reference(kCleanStores, 30 * 5);
}

TEST_F(CheckedJitTest, StatusWritesAndAtomicsAsTheModel) {
    // Per round and thread: the dirty lines' fetches, an LL after an
    // uncached store, an instruction fill under the SC's dirty line.
    expect_same_as_reference(kStatusAndAtomics, 30 * 2 * 4);
}

TEST_F(CheckedJitTest, AccessesTheModelStopsGiveTheirDataFirst) {
    // Per round and thread: the instruction fill under the dirty line.
    expect_same_as_reference(kEvictions, 20 * 2);
}

}  // namespace
}  // namespace sim::test
