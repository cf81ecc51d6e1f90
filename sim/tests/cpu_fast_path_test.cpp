// The fast interpreter against the plain reference one: random programs of
// the instructions the fast path runs itself, mixed with the ones it hands
// over, branches with delay slots, faults and count-down loops, must leave
// the same registers, memory and time in both. The programs also reach
// their data through a mapping of the other page colour (virtual aliases),
// call a routine they rewrite (self-modifying code under translated blocks
// chained to it), and call code in a mapped page that they map to other
// code and switch address spaces under (chains within a page that stops
// being the one mapped); under the cache model both must make the same
// findings.
#include <cstdlib>
#include <random>
#include <sstream>
#include <tuple>

#include "cpu_harness.h"

namespace sim::test {
namespace {

// Destinations: never $s0 (the buffer), $s2 (the outer loop) or the
// exception records ($s3-$s7, $k1).
const char* const kDst[] = {"$t0", "$t1", "$t2", "$t3", "$t4", "$t5", "$t6",  "$t7",
                            "$v0", "$v1", "$a1", "$a2", "$a3", "$s1", "$zero"};
const char* const kSrc[] = {"$t0", "$t1", "$t2", "$t3", "$t4", "$t5", "$t6",   "$t7",
                            "$v0", "$v1", "$a1", "$a2", "$a3", "$s1", "$zero", "$s2"};

class Gen {
public:
    Gen(uint32_t seed, bool r2) : g_(seed), r2_(r2), seed_(seed) {}

    std::string program() {
        std::vector<std::string> code;
        std::vector<int> label_at;  // instruction index -> label number, or -1
        const int n = 80;
        for (int i = 0; i < n; ++i) {
            if (i + 7 < n && pick(8) == 0) {
                int target = i + 2 + pick(5);
                code.push_back(branch(target));
                code.push_back(safe());  // the delay slot
                ++i;
            } else if (pick(30) == 0) {
                code.push_back("li $t8, " + std::to_string(1 + pick(40)) +
                               "\n1: addiu $t8, $t8, -1\n bnez $t8, 1b\n nop");
            } else if (pick(16) == 0) {
                code.push_back(event());
            } else if (pick(30) == 0) {
                // A loop of one block with work in it, run across batch ends.
                std::string body;
                for (int k = pick(6); k >= 0; --k) body += "\n " + safe();
                code.push_back("li $t8, " + std::to_string(50 + pick(400)) + "\n1:" + body +
                               "\n addiu $t8, $t8, -1\n bnez $t8, 1b\n " + safe());
            } else {
                code.push_back(any());
            }
        }
        std::ostringstream o;
        o << kRecordAndSkip << kMappings << " la $s0, buf\n li $s2, 6\n";
        std::mt19937 init(g_());
        for (const char* r : kDst)
            if (std::string(r) != "$zero") o << " li " << r << ", " << int32_t(init()) << "\n";
        o << "outer:\n";
        for (size_t i = 0; i < code.size(); ++i) o << "L" << i << ":\n " << code[i] << "\n";
        for (int i = 0; i < 8; ++i) o << "L" << code.size() + i << ":\n nop\n";
        o << " addiu $s2, $s2, -1\n bnez $s2, outer\n nop\n exit 0\n" << kCalled;
        // Odd seeds share the code's page with the data (every store drops
        // the page's decoded blocks), even seeds give the data its own.
        o << " .data\n .align " << (seed_ % 2 ? 4 : 12) << "\nbuf:\n";
        for (int i = 0; i < 256; ++i) o << " .word " << g_() << "\n";
        return o.str();
    }

private:
    // Index 0 (global): buf's page at 0x00400000 and 0x00401000; $fp is
    // buf through the one of the other colour. Index 1 (ASID 1) maps
    // 0x00600000 to mcode1, index 2 (ASID 2) to mcode2; ASID 1 is current.
    static constexpr const char* kMappings = R"(
        .macro entrylo r, flags
        li $t1, 0x1FFFF000
        and \r, \r, $t1
        srl \r, \r, 6
        ori \r, \r, \flags
        .endm
        la $t0, buf
        move $t3, $t0
        entrylo $t3, 0x1F
        mtc0 $t3, $2
        mtc0 $t3, $3
        lui $t2, 0x40
        mtc0 $t2, $10
        mtc0 $zero, $5
        mtc0 $zero, $0
        tlbwi
        srl $t1, $t0, 12
        andi $t1, $t1, 1
        xori $t1, $t1, 1
        sll $t1, $t1, 12
        andi $t2, $t0, 0xFFF
        or $t1, $t1, $t2
        lui $fp, 0x40
        or $fp, $fp, $t1
        la $t0, mcode1
        entrylo $t0, 0x1E
        mtc0 $t0, $2
        mtc0 $zero, $3
        li $t2, 0x00600001
        mtc0 $t2, $10
        li $t3, 1
        mtc0 $t3, $0
        tlbwi
        addiu $t0, $t0, 0x40
        mtc0 $t0, $2
        li $t2, 0x00600002
        mtc0 $t2, $10
        li $t3, 2
        mtc0 $t3, $0
        tlbwi
        li $t2, 1
        mtc0 $t2, $10
)";
    // The routine the programs rewrite (two blocks, the second rewritten),
    // in a page of its own, and the two mapped pages' code (branches, not
    // jumps: it runs at 0x00600000); each chains two blocks.
    static constexpr const char* kCalled = R"(
        .align 12
patchme:
        b 1f
        addiu $t9, $t9, 5
        nop
1:      jr $ra
        addiu $t9, $t9, 1
        .align 13
mcode1:
        addiu $t9, $t9, 7
        b 1f
        sll $t9, $t9, 1
        nop
1:      xori $t9, $t9, 0x55
        jr $ra
        nop
        .align 12
mcode2:
        addiu $t9, $t9, 11
        b 1f
        srl $t9, $t9, 1
        nop
1:      addu $t9, $t9, $s2
        jr $ra
        nop
)";
    std::string event() {
        switch (pick(10)) {
            case 0: {
                static const char* ops[] = {"lw", "lbu", "sw", "sb"};
                const int k = pick(4);
                const uint32_t off = k % 2 ? pick(1024) : 4 * pick(256);
                return std::string(ops[k]) + " " + (k < 2 ? d() : s()) + ", " + std::to_string(off) + "($fp)";
            }
            case 1:
                return "jal patchme\n nop";
            case 2: {
                // Toggle the routine's delay slot between adding 1 and 3,
                // with the maintenance it needs, or part of it, or none.
                std::string p = "la $gp, patchme\n lw $k0, 16($gp)\n xori $k0, $k0, 2\n sw $k0, 16($gp)";
                const int m = pick(4);
                if (m & 1) p += "\n cache 0x15, 16($gp)";
                if (m & 2) p += "\n cache 0x10, 16($gp)";
                return p;
            }
            case 3:
                return "lui $k0, 0x60\n jalr $k0\n nop";
            case 4:
                // Index 1 to the other code page.
                return "mfc0 $gp, $10\n li $k0, 1\n mtc0 $k0, $0\n tlbr\n mfc0 $k0, $2\n"
                       " xori $k0, $k0, 0x40\n mtc0 $k0, $2\n tlbwi\n mtc0 $gp, $10";
            case 5:
                // ASID 1 <-> 2.
                return "mfc0 $gp, $10\n xori $gp, $gp, 3\n mtc0 $gp, $10";
            case 6: {
                // Discards a line it wrote twice: a finding naming the second store.
                const std::string at = std::to_string(64 * pick(16));
                return "sw " + s() + ", " + at + "($s0)\n sw " + s() + ", " + at + "($s0)\n cache 0x11, " + at + "($s0)";
            }
            case 8:
                // Calls the routine twice while the data cache holds a store
                // to its first line, dropping that line from the I-cache
                // before each call: the calls' fetches must reach the model
                // whether a block chains into the routine's page or not.
                return "la $gp, patchme\n lw $k0, 16($gp)\n sw $k0, 16($gp)\n cache 0x10, 0($gp)\n jal patchme\n nop\n"
                       " cache 0x10, 0($gp)\n jal patchme\n nop\n cache 0x15, 0($gp)";
            case 7:
                // Drops the running line from the I-cache while the data
                // cache holds a store to it: the next fetch in the line must
                // reach the model (a finding), inside a block or not.
                return ".align 6\n la $gp, 1f\n sw $zero, 12($gp)\n nop\n1: cache 0x10, 0($gp)\n nop\n nop\n nop\n "
                       "cache 0x15, 0($gp)";
            default:
                // Writes back and drops the alias's copy of a line.
                return "cache 0x15, " + std::to_string(64 * pick(16)) + "($fp)";
        }
    }
    int pick(int n) { return int(g_() % uint32_t(n)); }
    std::string d() { return kDst[pick(15)]; }
    std::string s() { return kSrc[pick(16)]; }
    std::string imm() { return std::to_string(int16_t(g_())); }

    std::string branch(int target) {
        static const char* two[] = {"beq", "bne", "beql", "bnel"};
        static const char* one[] = {"blez",  "bgtz",  "bltz",  "bgez",
                                    "blezl", "bgtzl", "bltzl", "bgezl"};
        std::string l = " L" + std::to_string(target);
        if (pick(2)) return std::string(two[pick(4)]) + " " + s() + ", " + s() + "," + l;
        return std::string(one[pick(8)]) + " " + s() + "," + l;
    }
    // Never faults: fit for a delay slot.
    std::string safe() {
        static const char* r3[] = {"addu", "subu", "and",  "or",   "xor",  "nor",  "slt",
                                   "sltu", "sllv", "srlv", "srav", "movz", "movn", "mul"};
        static const char* ri[] = {"addiu", "slti", "sltiu", "andi", "ori", "xori"};
        static const char* sh[] = {"sll", "srl", "sra"};
        switch (pick(6)) {
            case 0: {
                const int k = pick(6);  // the first three take signed immediates
                return std::string(ri[k]) + " " + d() + ", " + s() + ", " +
                       (k < 3 ? imm() : std::to_string(uint16_t(g_())));
            }
            case 1:
                return std::string(sh[pick(3)]) + " " + d() + ", " + s() + ", " +
                       std::to_string(pick(32));
            case 2:
                return "lui " + d() + ", " + std::to_string(uint16_t(g_()));
            case 3:
                return "lw " + d() + ", " + std::to_string(4 * pick(256)) + "($s0)";
            case 4:
                return "sb " + s() + ", " + std::to_string(pick(1024)) + "($s0)";
            default:
                return std::string(r3[pick(14)]) + " " + d() + ", " + s() + ", " + s();
        }
    }
    std::string any() {
        static const char* hilo[] = {"mult", "multu", "div",  "divu",
                                     "madd", "maddu", "msub", "msubu"};
        static const char* ld[] = {"lb", "lbu", "lh", "lhu", "lw", "lwl", "lwr"};
        static const char* st[] = {"sb", "sh", "sw", "swl", "swr"};
        switch (pick(13)) {
            case 0: {
                // div/divu with $zero first: the bare instruction, not the macro.
                std::string op = hilo[pick(8)];
                return op + (op[0] == 'd' ? " $zero, " : " ") + s() + ", " + s();
            }
            case 1:
                return std::string(pick(2) ? "mfhi " : "mflo ") + d();
            case 2:
                return std::string(pick(2) ? "mthi " : "mtlo ") + s();
            case 3: {
                // Mostly aligned; now and then an address error.
                std::string op = ld[pick(7)];
                uint32_t off =
                    pick(16) == 0 ? pick(1024) : 4 * pick(256) + (op[1] == 'b' ? pick(4) : 0);
                return op + " " + d() + ", " + std::to_string(std::min<uint32_t>(off, 1020)) +
                       "($s0)";
            }
            case 4: {
                std::string op = st[pick(5)];
                uint32_t off = pick(16) == 0 ? pick(1024) : 4 * pick(256);
                return op + " " + s() + ", " + std::to_string(std::min<uint32_t>(off, 1020)) +
                       "($s0)";
            }
            case 5:
                return std::string(pick(2) ? "add " : "sub ") + d() + ", " + s() + ", " + s();
            case 6:
                return "addi " + d() + ", " + s() + ", " + imm();
            case 7:
                return std::string(pick(2) ? "clz " : "clo ") + d() + ", " + s();
            case 12:
                // Count reads the time inside a block; a Compare write
                // moves the timer's event.
                return pick(2) ? "mfc0 " + d() + ", $9" : "mtc0 " + s() + ", $11";
            case 8:
                if (r2_) {
                    static const char* r2ops[] = {"rotr", "rotrv", "seb", "seh",
                                                  "wsbh", "ext",   "ins"};
                    std::string op = r2ops[pick(7)];
                    if (op == "rotr")
                        return op + " " + d() + ", " + s() + ", " + std::to_string(pick(32));
                    if (op == "rotrv") return op + " " + d() + ", " + s() + ", " + s();
                    if (op == "ext")
                        return op + " " + d() + ", " + s() + ", " + std::to_string(pick(16)) +
                               ", " + std::to_string(1 + pick(16));
                    if (op == "ins")
                        return op + " " + d() + ", " + s() + ", " + std::to_string(pick(16)) +
                               ", " + std::to_string(1 + pick(16));
                    return op + " " + d() + ", " + s();
                }
                return "teq " + s() + ", " + s();
            default:
                return safe();
        }
    }

    std::mt19937 g_;
    bool r2_;
    uint32_t seed_;
};

struct Outcome {
    int status;
    uint32_t gpr[32], hi, lo;
    uint64_t instructions, cycle;
    std::vector<uint32_t> buf;
    uint64_t translated;  // blocks
    uint64_t chained;     // jumps between translated blocks
    std::vector<std::tuple<CacheHazard, uint32_t, uint32_t>> findings;  // the cache checker's first ones: PC, cause's PC
    uint64_t hazards, digest;  // all of them
    bool shortcuts_ok;
};

enum class Mode { Reference, Fast, Translated, ReferenceCacheModel, FastCacheModel, TranslatedCacheModel };
bool cache_model(Mode m) { return m >= Mode::ReferenceCacheModel; }
const char* name(Mode m) {
    static const char* const kNames[] = {"reference", "fast", "translated",
                                         "reference, cache model", "fast, cache model", "translated, cache model"};
    return kNames[int(m)];
}

Outcome run_once(const ElfImage& img, bool r2, Mode mode) {
    MachineConfig cfg = box_config();
    cfg.isa_r2 = r2;
    cfg.fast_dispatch = mode != Mode::Reference && mode != Mode::ReferenceCacheModel;
    cfg.translate = mode == Mode::Translated || mode == Mode::TranslatedCacheModel;
    if (cache_model(mode)) {
        cfg.cache_check = CpuConfig::CacheCheck::Report;
        cfg.alias_check = true;
    }
    cfg.has_status = true;
    cfg.status = st::CU0;
    Machine m(cfg);
    Machine* mp = &m;
    m.set_firmware([mp](uint32_t a0, uint32_t, bool) {
        mp->request_exit(ExitReason::FirmwareExit, int(a0), "exit");
        return 0;
    });
    std::string err;
    EXPECT_TRUE(m.load(img, err)) << err;
    m.run_for(50'000'000);
    Outcome o{};
    o.status = m.exited() ? m.exit_status() : -1;
    const Cpu& c = m.cpu(0);
    std::copy(c.gpr, c.gpr + 32, o.gpr);
    o.hi = c.hi;
    o.lo = c.lo;
    o.instructions = c.instructions;
    o.cycle = m.clock().now();
    o.buf.resize(256);
    m.read_phys(c.gpr[16] & 0x1FFFFFFFu, o.buf.data(), 1024);
    JitBuffer* jit = m.code_cache()->jit();
    o.translated = jit ? jit->translated() : 0;
    o.chained = jit ? jit->chained() : 0;
    for (const CacheReport& r : m.cache_reports()) o.findings.emplace_back(r.kind, r.pc, r.cause_pc);
    o.shortcuts_ok = !m.cache_model() || m.cache_model()->shortcuts_consistent();
    o.hazards = m.cache_model() ? m.cache_model()->hazards() : 0;
    o.digest = m.cache_model() ? m.cache_model()->digest() : 0;
    return o;
}

// Both the fast interpreter and the translator, also under the cache model
// (each block runs six times, translated from its fifth run on).
TEST(FastPath, RandomProgramsMatchTheReferenceInterpreter) {
    // Across the seeds: blocks translated where the data has its own page,
    // chains between translated blocks, and the cache checker's findings.
    uint64_t translated = 0, chained = 0, findings = 0;
    // ULVEK_FUZZ_SEEDS=N runs N seeds (a longer search after a change).
    const char* more = std::getenv("ULVEK_FUZZ_SEEDS");
    const uint32_t seeds = more && std::atoi(more) > 24 ? uint32_t(std::atoi(more)) : 24;
    for (uint32_t seed = 1; seed <= seeds; ++seed) {
        const bool r2 = seed % 3 == 0;
        SCOPED_TRACE("seed " + std::to_string(seed) + (r2 ? " (release 2)" : ""));
        ElfImage img = assemble(Gen(seed, r2).program(), r2);
        ASSERT_FALSE(HasFailure());
        for (Mode ref : {Mode::Reference, Mode::ReferenceCacheModel}) {
            Outcome a = run_once(img, r2, ref);
            ASSERT_EQ(a.status, 0);
            const bool cm = cache_model(ref);
            const Mode fast = cm ? Mode::FastCacheModel : Mode::Fast;
            const Mode translating = cm ? Mode::TranslatedCacheModel : Mode::Translated;
            for (Mode mode : {fast, translating}) {
                SCOPED_TRACE(name(mode));
                Outcome b = run_once(img, r2, mode);
                EXPECT_EQ(b.status, a.status);
                for (int r = 0; r < 32; ++r) EXPECT_EQ(b.gpr[r], a.gpr[r]) << "register " << r;
                EXPECT_EQ(b.hi, a.hi);
                EXPECT_EQ(b.lo, a.lo);
                EXPECT_EQ(b.instructions, a.instructions);
                EXPECT_EQ(b.cycle, a.cycle);
                EXPECT_EQ(b.buf, a.buf);
                EXPECT_EQ(b.findings, a.findings);
                EXPECT_EQ(b.hazards, a.hazards);
                EXPECT_EQ(b.digest, a.digest);
                EXPECT_TRUE(b.shortcuts_ok);
                if (mode == translating) {
                    if (seed % 2 == 0) translated += b.translated;
                    chained += b.chained;
                }
            }
            findings += a.hazards;
        }
    }
    EXPECT_GT(translated, 24u * 10);
    EXPECT_GT(chained, 24u * 10);
    EXPECT_GT(findings, 24u);
}

}  // namespace
}  // namespace sim::test
