// The fast interpreter against the plain reference one: random programs of
// the instructions the fast path runs itself, mixed with the ones it hands
// over, branches with delay slots, faults and count-down loops, must leave
// the same registers, memory and time in both.
#include <random>
#include <sstream>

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
        o << kRecordAndSkip << " la $s0, buf\n li $s2, 6\n";
        std::mt19937 init(g_());
        for (const char* r : kDst)
            if (std::string(r) != "$zero") o << " li " << r << ", " << int32_t(init()) << "\n";
        o << "outer:\n";
        for (size_t i = 0; i < code.size(); ++i) o << "L" << i << ":\n " << code[i] << "\n";
        for (int i = 0; i < 8; ++i) o << "L" << code.size() + i << ":\n nop\n";
        o << " addiu $s2, $s2, -1\n bnez $s2, outer\n nop\n exit 0\n";
        // Odd seeds share the code's page with the data (every store drops
        // the page's decoded blocks), even seeds give the data its own.
        o << " .data\n .align " << (seed_ % 2 ? 4 : 12) << "\nbuf:\n";
        for (int i = 0; i < 256; ++i) o << " .word " << g_() << "\n";
        return o.str();
    }

private:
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
        switch (pick(12)) {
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
};

enum class Mode { Reference, Fast, Translated, TranslatedCacheModel };

Outcome run_once(const ElfImage& img, bool r2, Mode mode) {
    MachineConfig cfg = box_config();
    cfg.isa_r2 = r2;
    cfg.fast_dispatch = mode != Mode::Reference;
    cfg.translate = mode == Mode::Translated || mode == Mode::TranslatedCacheModel;
    if (mode == Mode::TranslatedCacheModel) cfg.cache_check = CpuConfig::CacheCheck::Report;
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
    return o;
}

// Both the fast interpreter and the translator, also under the cache model
// (each block runs six times, translated from its fifth run on).
TEST(FastPath, RandomProgramsMatchTheReferenceInterpreter) {
    for (uint32_t seed = 1; seed <= 24; ++seed) {
        const bool r2 = seed % 3 == 0;
        SCOPED_TRACE("seed " + std::to_string(seed) + (r2 ? " (release 2)" : ""));
        ElfImage img = assemble(Gen(seed, r2).program(), r2);
        ASSERT_FALSE(HasFailure());
        Outcome a = run_once(img, r2, Mode::Reference);
        ASSERT_EQ(a.status, 0);
        for (Mode mode : {Mode::Fast, Mode::Translated, Mode::TranslatedCacheModel}) {
            SCOPED_TRACE(mode == Mode::Fast ? "fast" : mode == Mode::Translated ? "translated" : "translated, cache model");
            Outcome b = run_once(img, r2, mode);
            EXPECT_EQ(b.status, a.status);
            for (int r = 0; r < 32; ++r) EXPECT_EQ(b.gpr[r], a.gpr[r]) << "register " << r;
            EXPECT_EQ(b.hi, a.hi);
            EXPECT_EQ(b.lo, a.lo);
            EXPECT_EQ(b.instructions, a.instructions);
            EXPECT_EQ(b.cycle, a.cycle);
            EXPECT_EQ(b.buf, a.buf);
            if (mode != Mode::Fast && seed % 2 == 0) EXPECT_GT(b.translated, 10u);
        }
    }
}

}  // namespace
}  // namespace sim::test
