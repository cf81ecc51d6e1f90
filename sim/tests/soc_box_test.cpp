// The board inside the real simulator: small mipsel programs, run by
// ulvek-box, read the firmware environment, talk to the UARTs and end the
// run through the chip's own registers.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "cpu_harness.h"

#ifdef ULVEK_BOX

namespace sim::test {
namespace {

// Register windows through kseg1, firmware calls with the hand-off's
// handle (s0) and entry (s1), a 120-byte control block at s2.
const char kLib[] = R"(
        .macro putc base, reg
9:      lw $t8, 0x14(\base)
        andi $t8, $t8, 0x20
        beqz $t8, 9b
        nop
        sw \reg, 0(\base)
        .endm
        .macro zeroblk
        move $t0, $s2
        addiu $t1, $s2, 120
9:      sw $zero, 0($t0)
        addiu $t0, $t0, 4
        bne $t0, $t1, 9b
        nop
        .endm
        .macro setw off, val
        li $t0, \val
        sw $t0, \off($s2)
        .endm
        .macro fwcall
        move $a0, $s0
        move $a1, $s2
        jalr $s1
        nop
        .endm
        .macro halt
        li $t0, 0xB0408004
        sw $zero, 0($t0)
        li $t1, 0x1A
        sw $t1, 0($t0)
        li $t1, 0x1B
        sw $t1, 0($t0)
8:      b 8b
        nop
        .endm
        move $s0, $a0
        move $s1, $a2
        la $s2, iocb
        li $s6, 0xB0406840
        li $s7, 0xB0406800
)";

const char kData[] = R"(
        .data
        .align 3
iocb:   .space 120
)";

struct BoxRun {
    int status = -1;
    std::string out;
    std::string err;  // what the simulator said on stderr
};

// `feed`: a shell command whose output is piped into the box's stdin.
BoxRun box(const std::string& program, const std::string& args, const std::string& feed = "") {
    std::string elf = assemble_to_file(std::string(kLib) + program + kData);
    BoxRun r;
    if (elf.empty()) return r;
    std::string cmd = (feed.empty() ? "" : feed + " | ") + ULVEK_BOX +
                      " --timeout 2 --wall-timeout 60 " + args + " " + elf +
                      (feed.empty() ? " </dev/null" : "") + " 2>" + elf + ".err";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    std::ifstream err(elf + ".err");
    std::stringstream ss;
    ss << err.rdbuf();
    r.err = ss.str();
    return r;
}

// getenv(name at \name, \len chars) into `value`; status in v0.
const char kGetenv[] = R"(
        .macro getenv name, len
        zeroblk
        setw 0, 22
        setw 32, 40
        la $t0, \name
        sw $t0, 48($s2)
        setw 52, -1
        setw 56, \len
        la $t0, value
        sw $t0, 64($s2)
        setw 68, -1
        setw 72, 256
        fwcall
        .endm
)";

TEST(BoardInSimulator, CommandLineReachesTheGuestThroughGetenvAndTheUarts) {
    BoxRun r = box(std::string(kGetenv) + R"(
        getenv name1, 10
        la $t2, value
1:      lbu $t1, 0($t2)
        beqz $t1, 2f
        nop
        putc $s7, $t1
        b 1b
        addiu $t2, $t2, 1
2:      li $t1, 0x7C
        putc $s7, $t1
        getenv name2, 4
        li $t1, 0x2B
        bgez $v0, 3f
        nop
        li $t1, 0x2D
3:      putc $s7, $t1
        li $t1, 0x31
        putc $s6, $t1
        halt
        .data
name1:  .ascii "BOOT_FLAGS"
name2:  .ascii "NOPE"
value:  .space 256
)", "--append 'bmem=0 init=/x' --uart1 /dev/null");
    EXPECT_EQ(r.status, 0) << r.err;  // the halt request powers off
    EXPECT_EQ(r.out, "bmem=0 init=/x|-");  // UART 1 went elsewhere
}

TEST(BoardInSimulator, FirmwareConsoleWriteThenExitWithTheGuestsStatus) {
    BoxRun r = box(R"(
        zeroblk
        setw 0, 9
        fwcall
        lw $s3, 16($s2)
        zeroblk
        setw 0, 14
        sw $s3, 16($s2)
        setw 32, 40
        la $t0, msg
        sw $t0, 48($s2)
        setw 52, -1
        setw 56, 5
        fwcall
        zeroblk
        setw 0, 1
        setw 32, 8
        setw 40, 5
        fwcall
1:      b 1b
        nop
        .data
msg:    .ascii "bye\r\n"
)", "--uart0 none");
    EXPECT_EQ(r.status, 5) << r.err;
    EXPECT_EQ(r.out, "bye\r\n");
}

TEST(BoardInSimulator, SoftwareMasterResetEndsTheRunWithStatus3) {
    BoxRun r = box(R"(
        li $t0, 0xB0404304
        li $t1, 1
        sw $t1, 0($t0)
        lw $zero, 0($t0)
        sw $t1, 4($t0)
1:      b 1b
        nop
)", "");
    EXPECT_EQ(r.status, 3) << r.err;
}

TEST(BoardInSimulator, PipedInputIsEchoedOnceTheReceiverListens) {
    BoxRun r = box(R"(
        li $t0, 0x07
        sw $t0, 8($s7)
        li $t0, 0x01
        sw $t0, 4($s7)
1:      lw $t1, 0x14($s7)
        andi $t1, $t1, 1
        beqz $t1, 1b
        nop
        lw $t1, 0($s7)
        putc $s7, $t1
        li $t2, 0x2E
        bne $t1, $t2, 1b
        nop
        halt
)", "", "printf 'typed ahead.'");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "typed ahead.");
}

}  // namespace
}  // namespace sim::test

#endif  // ULVEK_BOX
