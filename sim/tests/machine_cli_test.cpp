// ulvek-box as a user runs it: options, bad input, exit statuses, the fault
// report and the instruction trace.
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>

#include "cpu_harness.h"

#ifdef ULVEK_BOX

namespace sim::test {
namespace {

// Outcome of one simulator run. A status of -1 means that the command could not be started or did
// not exit normally, so it never matches a status the tests expect. The text holds stdout and
// stderr merged.
struct Result {
    int status = -1;
    std::string out;
};

// Runs the simulator through the shell, so args is split and expanded by shell rules and a
// temporary path in it must not need quoting. The 60-second limit stands before args, which lets a
// test pass a shorter --wall-timeout of its own. With stdin on /dev/null no run can wait for a
// key.
Result box(const std::string& args) {
    Result r;
    std::string cmd = std::string(ULVEK_BOX) + " --wall-timeout 60 " + args + " 2>&1 </dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// A file that cannot be opened reads as an empty string. Two missing files would therefore compare
// equal, so callers also check the size or the content.
std::string slurp(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

struct BadInput {
    const char* name;
    std::string args;
    // Text that must occur in the output. Where it starts with "ulvek-box: ", the option's name
    // has to follow the program's prefix directly.
    const char* message;
};

class CliRejects : public ::testing::TestWithParam<BadInput> {};

// A file that is not an image, made for the one case that names it ("@garbage"
// in its arguments) under a name of its own: test runs in parallel must not
// share it.
class GarbageFile {
public:
    // path_ is set only once the whole text is on disk, so an empty path tells the test that there
    // is no usable file.
    GarbageFile() {
        // Must be a writable array: mkstemp replaces the six X's in place, and the name is read
        // back from it below.
        char name[] = "/tmp/ulvek-garbage-XXXXXX";
        int fd = mkstemp(name);
        if (fd < 0) return;
        static const char text[] = "this is not an image";
        bool ok = ::write(fd, text, sizeof text - 1) == static_cast<ssize_t>(sizeof text - 1);
        ::close(fd);
        if (ok) path_ = name;
    }
    ~GarbageFile() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Each case must fail with status 2 and print exactly one line that begins with the program's
// prefix and contains the expected message.
TEST_P(CliRejects, WithStatus2AndOneLine) {
    std::string args = GetParam().args;
    // Declared at test scope so that the file still exists while box() runs. It is unlinked when
    // the test ends, also after a failed assertion.
    std::optional<GarbageFile> garbage;
    if (size_t at = args.find("@garbage"); at != std::string::npos) {
        garbage.emplace();
        ASSERT_FALSE(garbage->path().empty()) << "cannot make a temporary file";
        // 8 is the length of "@garbage"; the rest of the arguments stays as it is.
        args.replace(at, 8, garbage->path());
    }
    Result r = box(args);
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_EQ(r.out.rfind("ulvek-box: ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find(GetParam().message), std::string::npos) << r.out;
    // The first newline must be the last character. With empty output both sides are npos and this
    // check passes, but the prefix check above has then already failed.
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "more than one line: " << r.out;
}

// The option cases name x.elf only to fill the image argument. Their expected messages are about
// the option, so options have to be checked before the image is opened.
INSTANTIATE_TEST_SUITE_P(
    Cases, CliRejects,
    ::testing::Values(BadInput{"no_image", "", "no image"},
                      BadInput{"unknown_option", "--frobnicate x.elf", "unknown option --frobnicate"},
                      BadInput{"missing_value", "x.elf --timeout", "needs a value"},
                      BadInput{"bad_number", "--cpu-mhz fast x.elf", "--cpu-mhz"},
                      BadInput{"bad_cpu_limit", "--cpu-timeout -1 x.elf", "--cpu-timeout: not a number"},
                      BadInput{"bad_isa", "--isa mips64 x.elf", "--isa"},
                      BadInput{"bad_range", "--trace-range 10 x.elf", "--trace-range"},
                      BadInput{"flag_with_value", "--realtime=1 x.elf", "takes no value"},
                      BadInput{"unaligned_entry", "--entry 0x80001002 x.elf", "--entry: not word-aligned"},
                      BadInput{"bad_status", "--status 0x1g x.elf", "--status: not a hex number"},
                      BadInput{"missing_file", "/nonexistent/x.elf", "cannot open"},
                      BadInput{"not_elf", "@garbage", "not an ELF file"},
                      BadInput{"directory", "/tmp", "/tmp: not a regular file"},
                      BadInput{"endless_device", "/dev/zero", "/dev/zero: not a regular file"},
                      // Board options: named once, by the option given.
                      BadInput{"bad_env", "--env NOEQUALS x.elf", "ulvek-box: --env: expected NAME=VALUE"},
                      BadInput{"bad_ram", "--ram 1100 x.elf", "ulvek-box: --ram: 1100 MB"},
                      BadInput{"long_append", "--append " + std::string(5000, 'x') + " x.elf",
                               "ulvek-box: --append: value of BOOT_FLAGS"},
                      BadInput{"board_flag_with_value", "--no-firmware=1 x.elf",
                               "ulvek-box: option --no-firmware takes no value"}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(Cli, HelpListsMachineAndBoardOptions) {
    Result r = box("--help");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("--interleave"), std::string::npos);
    EXPECT_NE(r.out.find("Board options"), std::string::npos);
}

// On a terminal: the quit key is shown once at start, and quitting with it
// is a clean end (status 0), not a failure.
TEST(Cli, TerminalShowsTheQuitKeyOnceAndCtrlAXEndsWithStatus0) {
    // The guest idles in wait for good, so the run ends through the quit key or the wall-clock
    // limit.
    std::string elf = assemble_to_file(R"(
        li $t0, 0x10008001
        mtc0 $t0, $12
1:      wait
        b 1b
        nop
    )");
    int fd;
    // box() gives the simulator /dev/null and a pipe, so this test needs a pseudo-terminal of its
    // own. The child gets it as stdin, stdout and stderr, and fd is the parent's end.
    pid_t pid = forkpty(&fd, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The 20-second limit keeps waitpid below from blocking forever if the key is ignored.
        // Such a run ends with 124, which fails the status check.
        execl(ULVEK_BOX, ULVEK_BOX, "--realtime", "--wall-timeout", "20", elf.c_str(), (char*)nullptr);
        // Reached only if execl fails. _exit leaves without running the test program's exit
        // handlers or flushing its copied buffers in the child.
        _exit(127);
    }
    std::string out;
    // Collects output until the terminal has been silent for ms milliseconds, or until read
    // reports the end or an error. The limit applies to each wait, not to the total, so steady
    // output extends it.
    auto read_for = [&](int ms) {
        struct pollfd p = {fd, POLLIN, 0};
        char buf[512];
        while (::poll(&p, 1, ms) > 0) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, size_t(n));
        }
    };
    read_for(500);
    // Two bytes: 0x01, which is Ctrl-A, then the letter x. The hex escape stops before x because x
    // is not a hex digit.
    ASSERT_EQ(::write(fd, "\x01x", 2), 2);
    // Drains the terminal before waiting, so the child cannot block on unread output while it
    // shuts down.
    read_for(2000);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ::close(fd);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << out;
    size_t first = out.find("Ctrl-A x quits");
    EXPECT_NE(first, std::string::npos) << out;
    EXPECT_EQ(out.find("Ctrl-A x quits", first + 1), std::string::npos) << out;
}

TEST(Cli, DeadLoopPrintsASymbolisedFaultReport) {
    // The branch to itself is the second instruction of helper, hence helper+0x4 in the report.
    // _start can appear only through the PC history, since execution has left it by then.
    std::string elf = assemble_to_file(R"(
        li $s0, 0x5A5A
        jal helper
        nop
helper: .globl helper
        .type helper, @function
        nop
        b .
        nop
    )");
    Result r = box(elf);
    EXPECT_EQ(r.status, 125) << r.out;
    EXPECT_NE(r.out.find("guest fault"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("helper+0x4"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("_start+0x"), std::string::npos) << "history of PCs";
    EXPECT_NE(r.out.find("00005a5a"), std::string::npos) << "registers";
    EXPECT_NE(r.out.find("TP1 in reset"), std::string::npos) << r.out;
}

TEST(Cli, TimeoutsEndIdleRunsWith124) {
    std::string elf = assemble_to_file(R"(
        li $t0, 0x10008001
        mtc0 $t0, $12
1:      wait
        b 1b
        nop
    )");
    // The first run ends on the simulated-time limit. The second turns that off with 0 and
    // replaces box()'s 60 seconds with 0.3. Both give 124, so the message shows that the wall
    // clock ended the second.
    EXPECT_EQ(box("--timeout 0.5 " + elf).status, 124);
    Result r = box("--timeout 0 --wall-timeout 0.3 --realtime " + elf);
    EXPECT_EQ(r.status, 124) << r.out;
    EXPECT_NE(r.out.find("wall-clock timeout"), std::string::npos) << r.out;
}

// A guest spinning with no virtual limit: the simulator's own CPU time ends it.
TEST(Cli, CpuTimeoutEndsASpinningRun) {
    std::string elf = assemble_to_file(R"(
1:      addiu $t0, $t0, 1
        b 1b
        nop
    )");
    // The 60-second wall limit from box() still applies, and a timeout there gives 124 as well.
    // The message is what proves that the CPU-time limit came first.
    Result r = box("--timeout 0 --cpu-timeout 0.4 " + elf);
    EXPECT_EQ(r.status, 124) << r.out;
    EXPECT_NE(r.out.find("host CPU-time limit of 0.4 s reached"), std::string::npos) << r.out;
}

TEST(Cli, TraceIsDeterministicAndFiltered) {
    // The main code counts down 300 rounds with a syscall in each, and the general handler adds 4
    // to EPC to resume after it. The tp1 loop is reached only through the jump in .v_refill. Both
    // loops end in a branch to itself, so the runs finish with 125.
    std::string elf = assemble_to_file(R"(
        .section .v_refill,"ax"
        la $t0, tp1
        jr $t0
        nop
        .text
        li $t0, 0xBFF38000
        li $t1, 0xA0080800
        sw $t1, 0($t0)
        mfc0 $t0, $22, 2
        ori $t0, $t0, 1
        mtc0 $t0, $22, 2
        li $t2, 300
1:      addiu $t2, $t2, -1
        syscall
        bnez $t2, 1b
        nop
        b .
        nop
tp1:    li $t2, 500
2:      addiu $t2, $t2, -1
        bnez $t2, 2b
        nop
        b .
        nop
        .section .v_general,"ax"
        mfc0 $k0, $14
        addiu $k0, $k0, 4
        mtc0 $k0, $14
        eret
    )");
    std::string t1 = ::testing::TempDir() + "trace1", t2 = ::testing::TempDir() + "trace2";
    std::string t3 = ::testing::TempDir() + "trace3";
    // A short quantum with random interleaving switches threads often, so equal traces show that
    // the seed alone fixes the order.
    std::string opts = " --status 0x10000000 --interleave random --seed 9 --quantum 5 ";
    EXPECT_EQ(box("--trace " + t1 + opts + elf).status, 125);
    // Same run as above, but with the --trace=FILE spelling, so both forms are covered.
    EXPECT_EQ(box("--trace=" + t2 + opts + elf).status, 125);
    std::string a = slurp(t1), b = slurp(t2);
    EXPECT_GT(a.size(), 10000u);
    EXPECT_EQ(a, b);
    EXPECT_NE(a.find("tp1 "), std::string::npos);
    EXPECT_NE(a.find("exception 8"), std::string::npos);
    // The range holds the general exception handler. The main program starts at 0x80001000, so a
    // line with " 80001" would come from outside it.
    EXPECT_EQ(box("--status 0x10000000 --trace " + t3 + " --trace-range 80000180-800001ff " + elf).status, 125);
    std::string c = slurp(t3);
    EXPECT_GT(c.size(), 0u);
    EXPECT_EQ(c.find(" 80001"), std::string::npos) << "trace not filtered";
}

// Tracing logs every iteration of a count-down loop: the fast path is off,
// so the trace is the one --no-loop-skip gives.
TEST(Cli, TraceListsEveryLoopIteration) {
    std::string elf = assemble_to_file(R"(
        li $a0, 2000
1:      bnez $a0, 1b
        addiu $a0, $a0, -1
        b .
        nop
    )");
    std::string t1 = ::testing::TempDir() + "loop-trace1", t2 = ::testing::TempDir() + "loop-trace2";
    EXPECT_EQ(box("--trace " + t1 + " " + elf).status, 125);
    EXPECT_EQ(box("--no-loop-skip --trace " + t2 + " " + elf).status, 125);
    std::string a = slurp(t1);
    EXPECT_EQ(a, slurp(t2));
    size_t branches = 0;
    // 1480ffff encodes the bnez that branches to itself. It tests $a0 before the delay slot
    // decrements it, so it sees 2000 down to 0: 2000 taken branches and one not taken, 2001 in
    // all. The count also rules out two empty traces comparing equal.
    for (size_t at = a.find(": 1480ffff\n"); at != std::string::npos; at = a.find(": 1480ffff\n", at + 1)) ++branches;
    EXPECT_EQ(branches, 2001u);
}

TEST(Cli, PridOverrideReachesTheGuest) {
    // The closing dead loop is deliberate: it forces a fault report, whose register dump shows
    // what the guest read into s0.
    std::string elf = assemble_to_file(R"(
        mfc0 $s0, $15
        b .
        nop
    )");
    Result r = box("--prid 0x00019300 " + elf);
    EXPECT_EQ(r.status, 125);
    EXPECT_NE(r.out.find("s0   00019300"), std::string::npos) << r.out;
}

TEST(Cli, EntryAndStatusOverrideTheFirmwareStart) {
    // Entered past _start's first instruction, with Status as given (EXL
    // keeps user mode from taking effect) and the usual register hand-off.
    std::string elf = assemble_to_file(R"(
        li $s1, 0x1111
        mfc0 $s0, $12
        move $s2, $a2
        b .
        nop
    )");
    // The first li fits in one instruction at 0x80001000, so entering at 0x80001004 skips it and
    // s1 stays 0.
    Result r = box("--entry 0x80001004 --status 0x1000ff13 " + elf);
    EXPECT_EQ(r.status, 125) << r.out;
    EXPECT_NE(r.out.find("s0   1000ff13  s1   00000000  s2   bfc00500"), std::string::npos) << r.out;
    // The same image without overrides: s1 is now loaded and Status has its default, while s2
    // holds the same firmware entry.
    r = box(elf);
    EXPECT_NE(r.out.find("s0   10400000  s1   00001111  s2   bfc00500"), std::string::npos) << r.out;
}

// Until the kernel installs its vectors the firmware's boot vectors are in
// force; they lie in the boot-ROM window, where nothing is mapped, so an
// early exception ends the run with a report that names it.
TEST(Cli, ExceptionBeforeTheKernelsVectorsIsAGuestFault) {
    struct Case {
        const char* code;
        const char* report;
    };
    // The addresses follow from how li expands. 0x80002001 takes two instructions, which puts the
    // lw at 0x80001008; 0x00400000 takes one, which puts the sw at 0x80001004. In the fetch case
    // EPC is the jump's target, not the jr, and BadVAddr stays 0 because a bus error does not set
    // it.
    const Case cases[] = {
        {"li $t0, 0x80002001\n lw $t1, 0($t0)",
         "exception 4 (AdEL) at 0x80001008, EPC 0x80001008, BadVAddr 0x80002001: no code at its vector 0xbfc00380"},
        {"li $t0, 0x00400000\n sw $t1, 0($t0)",
         "exception 3 (TLBS) at 0x80001004, EPC 0x80001004, BadVAddr 0x00400000: no code at its vector 0xbfc00200"},
        {"li $t0, 0xB0000000\n jr $t0\n nop",
         "exception 6 (IBE) at 0xb0000000, EPC 0xb0000000, BadVAddr 0x00000000: no code at its vector 0xbfc00380"},
    };
    for (const Case& c : cases) {
        Result r = box(assemble_to_file(std::string(c.code) + "\n exit 0\n"));
        EXPECT_EQ(r.status, 125) << r.out;
        EXPECT_NE(r.out.find(c.report), std::string::npos) << r.out;
        // The default 10400000 with bit 1, EXL, set on taking the exception.
        EXPECT_NE(r.out.find("Status 10400002"), std::string::npos) << r.out;
    }
}

TEST(Cli, VerboseReachesTheBoardBlocks) {
    std::string elf = assemble_to_file(R"(
        li $t0, 0xB0408000
        sw $zero, 0x100($t0)
        li $t1, 0x1A
        sw $t1, 4($t0)
        li $t1, 0x1B
        sw $t1, 4($t0)
        b .
        nop
    )");
    const char* note = "pm-sequencer: register +0x100 is not modelled";
    // The same image runs twice, and only the verbose run may print the note. Status 0 rather than
    // 125 shows that the run ended before the closing loop was reported as a fault.
    Result quiet = box(elf), loud = box("--verbose " + elf);
    EXPECT_EQ(quiet.status, 0) << quiet.out;
    EXPECT_EQ(loud.status, 0) << loud.out;
    EXPECT_EQ(quiet.out.find(note), std::string::npos) << quiet.out;
    EXPECT_NE(loud.out.find(note), std::string::npos) << loud.out;
}

TEST(Cli, ServesGdb) {
    std::string elf = assemble_to_file(R"(
        li $s0, 0x1234
        li $s1, 0
1:      addiu $s1, $s1, 1
        jal target
        nop
        b 1b
        nop
        .globl target
        .type target, @function
target: addiu $s2, $s2, 2
        jr $ra
        nop
    )");
    // Derives a port between 20000 and 39999 from the process id, so that parallel test processes
    // rarely meet: pid 41234 gives 21234.
    int port = 20000 + getpid() % 20000;
    std::string log = ::testing::TempDir() + "gdb_box.log";
    // The shell starts the simulator in the background with its output in a log, polls that log
    // for up to about 10 seconds until the stub is waiting, then runs gdb in batch mode. Only
    // gdb's output reaches the pipe. The kill and wait at the end clean up the background job.
    std::string cmd = std::string(ULVEK_BOX) + " --wall-timeout 30 --gdb " + std::to_string(port) + " " + elf +
                      " >" + log + " 2>&1 & for i in $(seq 100); do grep -q 'waiting for gdb' " + log +
                      " && break; sleep 0.1; done; " GDB_MULTIARCH
                      " -nx -batch -ex 'set architecture mips:isa32' -ex 'set endian little'"
                      " -ex 'target remote 127.0.0.1:" +
                      std::to_string(port) +
                      "' -ex 'info threads' -ex 'break *target' -ex continue -ex 'p/x $s0' -ex continue"
                      " -ex 'p $s1' -ex 'set var $s0 = 0x99' -ex 'p/x $s0' -ex 'set {int}0x80100000 = 77'"
                      " -ex 'x/wx 0x80100000' -ex 'x/wx 0x80001000' -ex 'maint packet p80000000' -ex kill " +
                      elf + " 2>&1; kill %1 2>/dev/null; wait";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_TRUE(p);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    EXPECT_NE(out.find("Thread 2 (TP1)"), std::string::npos) << out;
    // target comes after seven one-word instructions: 0x80001000 + 7 * 4 = 0x8000101c.
    EXPECT_NE(out.find("Breakpoint 1, 0x8000101c in target"), std::string::npos) << out;
    EXPECT_NE(out.find("= 0x1234"), std::string::npos) << out;
    EXPECT_NE(out.find("= 2"), std::string::npos) << "second hit: s1 counts the calls\n" << out;
    EXPECT_NE(out.find("= 0x99"), std::string::npos) << out;
    // 77 decimal is 0x4d, so the value written through gdb is read back from guest memory.
    EXPECT_NE(out.find("0x80100000:\t0x0000004d"), std::string::npos) << out;
    // The encoding of the first li, read from guest memory and labelled with the symbol from the
    // ELF file given to gdb.
    EXPECT_NE(out.find("0x80001000 <_start>:\t0x24101234"), std::string::npos) << out;
    EXPECT_NE(out.find("received: \"00000000\""), std::string::npos) << "a register number past the end\n" << out;
}

// A write watchpoint on a store in a branch's delay slot: the stop leaves
// the store undone and the thread on the branch, as an exception would,
// so gdb's step over it runs branch and slot and the loop keeps its count
// (each stop sees one more store).
TEST(Cli, GdbWatchpointInDelaySlot) {
    std::string elf = assemble_to_file(R"(
        li $t0, 0x80100000
        li $s1, 0
1:      addiu $s1, $s1, 1
        b 1b
        sw $s1, 0($t0)
    )");
    // The offset of 7 gives this test a different port from the other gdb test in the same
    // process.
    int port = 20000 + (getpid() + 7) % 20000;
    std::string log = ::testing::TempDir() + "gdb_watch_box.log";
    std::string cmd = std::string(ULVEK_BOX) + " --wall-timeout 30 --gdb " + std::to_string(port) + " " + elf +
                      " >" + log + " 2>&1 & for i in $(seq 100); do grep -q 'waiting for gdb' " + log +
                      " && break; sleep 0.1; done; " GDB_MULTIARCH
                      " -nx -batch -ex 'set architecture mips:isa32' -ex 'set endian little'"
                      " -ex 'target remote 127.0.0.1:" +
                      std::to_string(port) +
                      "' -ex 'watch *(int *)0x80100000' -ex continue -ex continue -ex continue -ex 'p $s1' -ex kill " +
                      elf + " 2>&1; kill %1 2>/dev/null; wait";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_TRUE(p);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    EXPECT_NE(out.find("Hardware watchpoint 1: *(int *)0x80100000"), std::string::npos) << out;
    EXPECT_NE(out.find("Old value = 0\nNew value = 1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Old value = 1\nNew value = 2\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Old value = 2\nNew value = 3\n"), std::string::npos) << out;
    // Three continues, three stores, three increments. Resuming at the slot alone would lose the
    // branch and fall out of the loop.
    EXPECT_NE(out.find("$1 = 3"), std::string::npos) << out;
}

}  // namespace
}  // namespace sim::test

#endif  // ULVEK_BOX
