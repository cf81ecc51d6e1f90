// The profiler's call chains: the prologue unwinder on hand-made frames,
// then a profiled run of a small program through the machine's sampler.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "cpu_harness.h"
#include "prof/profiler.h"
#include "prof/unwind.h"

namespace sim::test {
namespace {

constexpr uint32_t kNop = 0, kJrRa = 0x03E00008u;
uint32_t addiu_sp(int16_t imm) { return 0x27BD0000u | uint16_t(imm); }
uint32_t sw_ra(uint16_t off) { return 0xAFBF0000u | off; }
uint32_t jal(uint32_t to) { return 0x0C000000u | ((to >> 2) & 0x03FFFFFFu); }

// outer (0x1000, 16 bytes: its call is its last word, as before a call
// that does not return) calls mid (0x2000), which calls leaf (0x3000, no
// frame). `other` follows outer straight after.
struct Frames {
    std::map<uint32_t, uint32_t> code, stack;
    struct F {
        uint32_t start, size;
    };
    std::vector<F> funcs = {{0x1000, 16}, {0x1010, 8}, {0x2000, 0x20}, {0x3000, 0x10}};
    Frames() {
        const uint32_t outer[] = {addiu_sp(-32), sw_ra(28), jal(0x2000), kNop};
        const uint32_t other[] = {kJrRa, kNop};
        const uint32_t mid[] = {addiu_sp(-24), sw_ra(20), kNop, jal(0x3000), kNop, kNop, kJrRa, addiu_sp(24)};
        const uint32_t leaf[] = {kNop, kNop, kJrRa, kNop};
        auto put = [this](uint32_t at, const uint32_t* w, size_t n) {
            for (size_t i = 0; i < n; ++i) code[at + 4 * uint32_t(i)] = w[i];
        };
        put(0x1000, outer, 4);
        put(0x1010, other, 2);
        put(0x2000, mid, 8);
        put(0x3000, leaf, 4);
    }
    UnwindEnv env(uint32_t lo, uint32_t hi) {
        UnwindEnv e;
        e.func = [this](uint32_t pc, uint32_t& s, uint32_t& end) {
            for (const F& f : funcs)
                if (pc >= f.start && pc < f.start + f.size) {
                    s = f.start;
                    end = f.start + f.size;
                    return true;
                }
            return false;
        };
        auto reader = [](const std::map<uint32_t, uint32_t>& m) {
            return [&m](uint32_t a, uint32_t& w) {
                auto it = m.find(a);
                if (it == m.end()) return false;
                w = it->second;
                return true;
            };
        };
        e.code = reader(code);
        e.stack = reader(stack);
        e.stack_lo = lo;
        e.stack_hi = hi;
        return e;
    }
};

TEST(ProfUnwind, PrologueStatesAndGarbage) {
    constexpr uint32_t kSp = 0x8000, kMidSp = kSp, kOuterSp = kMidSp + 24;
    struct Case {
        const char* what;
        uint32_t pc, sp, ra;
        bool ds;
        uint32_t mid_saved_ra;  // what mid's frame holds for its ra
        uint32_t lo;
        std::vector<uint32_t> want;
    };
    const uint32_t mid_ret = 0x2014, outer_ret = 0x1010;
    const Case cases[] = {
        {"leaf without a frame, ra then the stack", 0x3004, kMidSp, mid_ret, false, outer_ret, 0,
         {0x3004, 0x200C, 0x1008}},
        {"at the first word: nothing allocated", 0x2000, kOuterSp, outer_ret, false, 0, 0, {0x2000, 0x1008}},
        {"between the stack adjust and the ra save", 0x2004, kMidSp, outer_ret, false, 0, 0, {0x2004, 0x1008}},
        {"at the epilogue's jr ra, the frame freed in its slot", 0x2018, kMidSp, outer_ret, false, 0xDEAD, 0,
         {0x2018, 0x1008}},
        {"in the delay slot of the epilogue's jr ra", 0x201C, kMidSp, outer_ret, true, 0xDEAD, 0, {0x201C, 0x1008}},
        {"a saved ra that follows no call ends the walk", 0x3004, kMidSp, mid_ret, false, 0x2004, 0,
         {0x3004, 0x200C}},
        {"a stack pointer outside the stack ends it", 0x3004, kMidSp, mid_ret, false, outer_ret, kMidSp + 4,
         {0x3004}},
    };
    for (const Case& c : cases) {
        Frames f;
        f.stack[kMidSp + 20] = c.mid_saved_ra;
        f.stack[kOuterSp + 28] = 0;  // outer's caller: none
        const auto got = unwind(f.env(c.lo, 0x10000), c.pc, c.sp, c.ra, c.ds, 8);
        EXPECT_EQ(got, c.want) << c.what;
    }
    // Bounded depth: a frame whose saved ra names itself does not loop.
    Frames f;
    f.code[0x2008] = jal(0x2000);
    for (uint32_t sp = kMidSp; sp < 0x10000; sp += 24) f.stack[sp + 20] = 0x2010;
    EXPECT_EQ(unwind(f.env(0, 0x10000), 0x2004, kMidSp - 24, 0x2010, false, 5).size(), 5u);
}

// A program spinning in spin(), called by middle(), called by outer():
// the profile names the chain, and sampling leaves the run as it was.
const char kSpinner[] = R"(
        la $sp, stack_top
        jal outer
        nop
        .type outer, @function
outer:  addiu $sp, $sp, -32
        sw $ra, 28($sp)
        jal middle
        nop
        .size outer, . - outer
        .type middle, @function
middle: addiu $sp, $sp, -24
        sw $ra, 20($sp)
        jal spin
        nop
        .size middle, . - middle
        .type spin, @function
spin:   li $t0, 300000
1:      xor $t1, $t1, $t0
        addu $t2, $t2, $t1
        addiu $t0, $t0, -1
        bnez $t0, 1b
        nop
        exit 0
        .size spin, . - spin
        .data
        .space 4096
stack_top:
)";

// The line adding up named processes: their user and kernel samples
// together (a pipeline's share), other processes and absent names left out.
TEST(ProfReport, TotalsNamedProcesses) {
    ProfileData d(nullptr);
    const std::vector<uint32_t> none, kfr = {0x80002000u}, ufr = {0x400000u};
    d.add("seq", nullptr, kfr, ufr, 30);
    d.add("seq", nullptr, none, ufr, 10);
    d.add("sort", nullptr, none, ufr, 50);
    d.add("sort", nullptr, kfr, ufr, 10);
    d.add("swapper", nullptr, kfr, none, 100);
    d.add_busy(0, 200);
    char* buf = nullptr;
    size_t len = 0;
    FILE* out = open_memstream(&buf, &len);
    ASSERT_NE(out, nullptr);
    d.write_report(out, 10000, 1.0, {"seq", "sort", "cat"});
    std::fclose(out);
    const std::string r(buf, len);
    std::free(buf);
    // 100 samples of 200: 60 user, 40 kernel.
    EXPECT_NE(r.find("         100   30.0%   20.0%    40.0%  total of seq+sort+cat\n"), std::string::npos) << r;
}

// The headline keeps the idle tasks' own loop out of the kernel's time;
// an interrupt taken in an idle task is the kernel's.
TEST(ProfReport, IdleLoopIsNotKernelTime) {
    ProfileData d(nullptr);
    const std::vector<uint32_t> none, kfr = {0x80002000u}, vec = {0x80002000u, 0x80000180u}, ufr = {0x400000u};
    d.add("swapper/0", nullptr, kfr, none, 60);
    d.add("swapper/1", nullptr, vec, none, 10);
    d.add("aplay", nullptr, kfr, ufr, 20);
    d.add("aplay", nullptr, none, ufr, 10);
    char* buf = nullptr;
    size_t len = 0;
    FILE* out = open_memstream(&buf, &len);
    ASSERT_NE(out, nullptr);
    d.write_report(out, 10000, 1.0);
    std::fclose(out);
    const std::string r(buf, len);
    std::free(buf);
    EXPECT_NE(r.find("100 samples running: 10.0% user, 30.0% kernel, 60.0% the idle tasks' loop\n"), std::string::npos)
        << r;
}

struct ProfiledOutcome {
    int status;
    uint64_t instructions, cycle;
    uint32_t t2;
};

// Runs the program at `elf` for up to 100 M cycles, profiled into `out`
// when that is not empty.
ProfiledOutcome run_profiled(const std::string& elf, const std::string& out) {
    const bool profiled = !out.empty();
    MachineConfig cfg = box_config();
    Machine m(cfg);
    m.set_firmware([&m](uint32_t a0, uint32_t, bool) {
        m.request_exit(ExitReason::FirmwareExit, int(a0), "exit");
        return 0;
    });
    std::string err;
    EXPECT_TRUE(m.load(elf, err)) << err;
    ProfileOptions opt;
    opt.path = out;
    opt.period = 1000;
    Profiler p(m, opt);
    if (profiled) {
        EXPECT_TRUE(p.start(elf, err)) << err;
        m.set_sampler(opt.period, [&p](int, uint64_t w) { p.sample(w); });
    }
    m.run_for(100'000'000);
    if (profiled) {
        EXPECT_TRUE(p.finish(err)) << err;
    }
    return ProfiledOutcome{m.exit_status(), m.cpu(0).instructions, m.clock().now(), m.cpu(0).gpr[t2]};
}

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(ProfUnwind, ProfiledRunNamesTheChainAndChangesNothing) {
    const std::string elf = assemble_to_file(kSpinner);
    ASSERT_FALSE(elf.empty());
    const std::string out = elf + ".prof";
    const ProfiledOutcome plain = run_profiled(elf, ""), prof = run_profiled(elf, out);
    EXPECT_EQ(plain.status, 0);
    EXPECT_EQ(prof.status, plain.status);
    EXPECT_EQ(prof.instructions, plain.instructions);
    EXPECT_EQ(prof.cycle, plain.cycle);
    EXPECT_EQ(prof.t2, plain.t2);

    std::ifstream folded(out + ".folded");
    std::map<std::string, uint64_t> stacks;
    uint64_t total = 0;
    for (std::string line; std::getline(folded, line);) {
        const size_t sp = line.rfind(' ');
        ASSERT_NE(sp, std::string::npos) << line;
        const uint64_t n = std::stoull(line.substr(sp + 1));
        stacks[line.substr(0, sp)] += n;
        total += n;
    }
    // The run is some 1.5 M instructions: about 1,500 samples, nearly all
    // in spin. _start's call is its last word before outer: named still.
    EXPECT_GT(total, 1000u);
    EXPECT_GT(stacks["[unknown task];_start_[k];outer_[k];middle_[k];spin_[k]"], total * 9 / 10);

    const std::string r = read_file(out);
    const size_t k = r.find("kernel functions");
    ASSERT_NE(k, std::string::npos) << r;
    // spin first by self time; outer holds it all inclusive.
    std::istringstream rows(r.substr(k));
    std::string line;
    std::getline(rows, line);
    std::getline(rows, line);
    std::getline(rows, line);
    EXPECT_NE(line.find(" spin"), std::string::npos) << r;
    EXPECT_NE(r.find("100.0%  outer"), std::string::npos) << r;
}

// A thread that sleeps in WAIT until its timer (interrupts masked but for
// the timer's line, so it wakes without taking the exception) is counted
// waiting for the whole sleep, not running at the instruction it wakes to.
const char kWaiter[] = R"(
        mfc0 $t0, $9
        li $t1, 1000000
        addu $t0, $t0, $t1
        mtc0 $t0, $11
        li $t2, 0x8000
        mtc0 $t2, $12
        wait
        exit 0
)";

TEST(ProfUnwind, SleepInWaitCountsAsWaiting) {
    const std::string elf = assemble_to_file(kWaiter);
    ASSERT_FALSE(elf.empty());
    const std::string out = elf + ".prof";
    EXPECT_EQ(run_profiled(elf, out).status, 0);
    const std::string r = read_file(out);
    unsigned long long running = 0, waiting = 0;
    const size_t at = r.find("tp0: ");
    ASSERT_NE(at, std::string::npos) << r;
    ASSERT_EQ(std::sscanf(r.c_str() + at, "tp0: %llu samples running, %llu waiting", &running, &waiting), 2) << r;
    // A million counts of the timer are some two thousand samples.
    EXPECT_GT(waiting, 1000u) << r;
    EXPECT_LT(running, waiting / 100) << r;
}

// Work on the thread's own timer, in step with the samples' mean period:
// each round waits for the compare (moved on by a fixed step, as a tick
// is) and then counts down a while. Sample points at fixed multiples of
// the period would all fall on the same phase of the round and miss the
// work, or see nothing else; spread points see its true share.
const char kTicker[] = R"(
        mfc0 $t0, $9
        li $t2, 0x8000
        mtc0 $t2, $12
        li $s0, 3000
1:      addiu $t0, $t0, 500
        mtc0 $t0, $11
        wait
        li $t1, 100
2:      addiu $t1, $t1, -1
        bnez $t1, 2b
        nop
        addiu $s0, $s0, -1
        bnez $s0, 1b
        nop
        exit 0
)";

TEST(ProfUnwind, PeriodicWorkIsSeenAtItsShare) {
    const std::string elf = assemble_to_file(kTicker);
    ASSERT_FALSE(elf.empty());
    const std::string out = elf + ".prof";
    const ProfiledOutcome run = run_profiled(elf, out);
    EXPECT_EQ(run.status, 0);
    const std::string r = read_file(out);
    unsigned long long running = 0, waiting = 0;
    const size_t at = r.find("tp0: ");
    ASSERT_NE(at, std::string::npos) << r;
    ASSERT_EQ(std::sscanf(r.c_str() + at, "tp0: %llu samples running, %llu waiting", &running, &waiting), 2) << r;
    // Some 300 instructions of a round of about a thousand cycles.
    const double share = double(running) / double(running + waiting);
    EXPECT_GT(share, 0.1) << r;
    EXPECT_LT(share, 0.6) << r;
}

}  // namespace
}  // namespace sim::test
