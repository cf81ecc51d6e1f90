// Test harness: assembles small mipsel programs with the cross assembler,
// loads them into a Machine and runs them until they call the firmware
// entry with an exit code in a0.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/machine.h"
#include "fw/handoff.h"

namespace sim::test {

// A machine configured as the firmware leaves the box (the tests' `exit`
// macro calls the firmware entry).
inline MachineConfig box_config() {
    MachineConfig cfg;
    use_firmware_handoff(cfg);
    return cfg;
}

// Assembles `body` (after a prelude that defines `_start` and the `exit`
// macro) and links it at 0x80001000. Extra sections may follow in `body`.
// Fails the current test on assembler errors.
ElfImage assemble(const std::string& body, bool r2 = false);
// The same, returning the path of the linked ELF file ("" on failure).
std::string assemble_to_file(const std::string& body, bool r2 = false);

// A general exception handler (at 0x80000180) that records Cause in s5,
// EPC in s6, BadVAddr in s7, Status in s3, counts exceptions in s4 and
// resumes after the faulting instruction. Not for faults in delay slots.
inline const char kRecordAndSkip[] = R"(
        .section .v_general,"ax"
        mfc0 $s5, $13
        mfc0 $s6, $14
        mfc0 $s7, $8
        mfc0 $s3, $12
        addiu $s4, $s4, 1
        addiu $k1, $s6, 4
        mtc0 $k1, $14
        eret
        .text
)";

// The same records, then ends the run with status 0x99.
inline const char kRecordAndExit[] = R"(
        .section .v_general,"ax"
        mfc0 $s5, $13
        mfc0 $s6, $14
        mfc0 $s7, $8
        mfc0 $s3, $12
        addiu $s4, $s4, 1
        exit 0x99
        .text
)";

// TP1's reset vector (relocated to 0xA0000000, physical 0) jumps to
// tp1_main in cached space. TP0 releases it with release_tp1; a thread
// sets a flag word with signal and waits for one with wait_for.
inline const char kTp1Boot[] = R"(
        .section .v_refill,"ax"
        la $t0, tp1_main
        jr $t0
        nop
        .macro release_tp1
        li $t0, 0xBFF38000
        li $t1, 0xA0080800
        sw $t1, 0($t0)
        mfc0 $t0, $22, 2
        ori $t0, $t0, 1
        mtc0 $t0, $22, 2
        .endm
        .macro signal addr
        la $t2, \addr
        li $t3, 1
        sw $t3, 0($t2)
        .endm
        .macro wait_for addr
        la $t2, \addr
99:     lw $t3, 0($t2)
        beqz $t3, 99b
        nop
        .endm
        .text
)";

// `entrylo r`: the EntryLo value (valid, dirty, cacheable) of the page at
// the kseg0 address in r.
inline const char kEntryLoMacro[] = R"(
        .macro entrylo r
        li $t1, 0x1FFFF000
        and \r, \r, $t1
        srl \r, \r, 6
        ori \r, \r, 0x1E
        .endm
)";

// What a run of both threads left: the status, registers, instructions and time.
struct BothThreads {
    int status;
    uint32_t gpr[2][32];
    uint64_t instructions[2], cycle;
};

inline uint32_t exc_code(uint32_t cause) { return (cause >> 2) & 31; }

class MachineTest : public ::testing::Test {
protected:
    MachineConfig cfg = box_config();
    std::unique_ptr<Machine> m;
    // Test programs link their handlers at the normal vectors, so they
    // start with BEV clear unless they keep the firmware's Status.
    bool normal_vectors = true;

    // Builds the machine from `cfg` and loads the program.
    void boot(const std::string& body);
    // Runs until exit or until `cycles` of virtual time pass; returns the
    // exit status or -1 when the program did not end.
    int run(uint64_t cycles = 20'000'000);
    Cpu& tp0() { return m->cpu(0); }
    Cpu& tp1() { return m->cpu(1); }
    uint32_t reg(int r, int thread = 0) { return m->cpu(thread).gpr[r]; }
    // Runs `body` (after kTp1Boot) with the threads interleaved at random
    // from `seed`, translated (every block from its second run) or under
    // the reference interpreter; under the cache checker if `cfg` asks.
    BothThreads run_both(const std::string& body, bool translate, uint64_t seed);
    // What the run left, with its status.
    BothThreads outcome(int status);
    // The same outcome as `ref`, register by register.
    static void expect_same(const BothThreads& got, const BothThreads& ref);
    uint32_t word(uint32_t pa) {
        uint32_t v = 0;
        m->read_phys(pa, &v, 4);
        return v;
    }
};

// Register numbers by name, for readable expectations.
enum Reg { zero, at, v0, v1, a0, a1, a2, a3, t0, t1, t2, t3, t4, t5, t6, t7,
           s0, s1, s2, s3, s4, s5, s6, s7, t8, t9, k0, k1, gp, sp, fp, ra };

}  // namespace sim::test
