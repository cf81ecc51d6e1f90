/*
 * Turns assembly text into a running machine and captures what it leaves. A body is wrapped in the
 * prelude, assembled and linked by external tools in a temporary directory, read back as an ELF
 * image and loaded into a new Machine, which runs until the program's jump to the firmware entry
 * stops it. Tool and load errors become failures of the current test. In a fixture, boot must come
 * before run, and run before outcome, which reads the machine that boot left in m.
 */
#include "cpu_harness.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "soc/board.h"

namespace sim::test {
namespace {

// Under noreorder the assembler fills no delay slots, so each body writes its own, as exit does
// with its nop. The macro overwrites $a0 and $t9.
const char kPrelude[] = R"(
        .set noreorder
        .set noat
        .macro exit code
        li $a0, \code
        li $t9, 0xBFC00500
        jr $t9
        nop
        .endm
        .text
        .globl _start
        .type _start, @function
_start:
)";

// Vectors at the unrelocated addresses (BEV=0): refill, cache error (its
// cached alias), general, interrupt.
const char kLinkerScript[] = R"(
SECTIONS {
  .v_refill 0x80000000 : { KEEP(*(.v_refill)) }
  .v_cache_error 0x80000100 : { KEEP(*(.v_cache_error)) }
  .v_general 0x80000180 : { KEEP(*(.v_general)) }
  .v_int 0x80000200 : { KEEP(*(.v_int)) }
  .v_bev_general 0x80000380 : { KEEP(*(.v_bev_general)) }
  .v_reloc_general 0x80000580 : { KEEP(*(.v_reloc_general)) }
  .v_reloc_int 0x80000600 : { KEEP(*(.v_reloc_int)) }
  .text 0x80001000 : { *(.text*) }
  .data : { *(.data*) *(.rodata*) }
  .bss : { *(.bss*) *(COMMON) }
  /DISCARD/ : { *(.MIPS.abiflags) *(.reginfo) *(.pdr) *(.gnu.attributes) *(.comment) }
}
)";

// The test program's own directory for its programs and their tools'
// output, made at first use and removed as the program ends.
class TestDir {
public:
    TestDir() {
        // mkdtemp fills in the X's in place, so the template has to be a writable array.
        char tmpl[] = "/tmp/sim-tests-XXXXXX";
        if (const char* d = mkdtemp(tmpl)) path_ = d;
        // The unnamed stream closes at the end of this statement, so the script is on disk before
        // the linker opens it.
        if (!path_.empty()) std::ofstream(path_ + "/test.ld") << kLinkerScript;
    }
    ~TestDir() {
        std::error_code ec;
        // The error_code overload reports a failed removal through ec, so the destructor doesn't
        // throw.
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

std::string tmpdir() {
    static TestDir dir;
    return dir.path().empty() ? "/tmp" : dir.path();
}

std::string run_tool(const std::string& cmd) {
    std::string log = tmpdir() + "/tool.log";
    int rc = std::system((cmd + " >" + log + " 2>&1").c_str());
    if (rc == 0) return "";
    std::ifstream f(log);
    std::stringstream ss;
    ss << f.rdbuf();
    // A tool that fails silently still yields text, because callers take an empty string as
    // success.
    return ss.str().empty() ? "tool failed: " + cmd : ss.str();
}

}  // namespace

std::string assemble_to_file(const std::string& body, bool r2) {
    static int serial = 0;
    // The counter keeps programs of one process apart: process 812 writes p812_0.s, then p812_1.s.
    std::string base = tmpdir() + "/p" + std::to_string(getpid()) + "_" + std::to_string(serial++);
    {
        // The inner scope closes the source file, flushing it before the assembler reads it.
        std::ofstream s(base + ".s");
        s << kPrelude << body << "\n";
    }
    std::string err = run_tool(std::string(MIPSEL_AS) + " -EL -32 -mno-pdr -march=" + (r2 ? "mips32r2" : "mips32") +
                               " -o " + base + ".o " + base + ".s");
    if (err.empty())
        err = run_tool(std::string(MIPSEL_LD) + " -EL -T " + tmpdir() + "/test.ld -e _start -o " + base + ".elf " + base +
                       ".o");
    if (!err.empty()) {
        ADD_FAILURE() << "assembly failed:\n" << err;
        return "";
    }
    return base + ".elf";
}

ElfImage assemble(const std::string& body, bool r2) {
    ElfImage img;
    std::string path = assemble_to_file(body, r2), err;
    // An empty path was already reported by assemble_to_file, so the default image is returned
    // without a second failure.
    if (!path.empty() && !ElfImage::read_file(path, img, err)) ADD_FAILURE() << err;
    return img;
}

void MachineTest::boot(const std::string& body) {
    ElfImage img = assemble(body, cfg.isa_r2);
    if (normal_vectors && !cfg.has_status) {
        cfg.has_status = true;
        // Assigning the whole word leaves CU0 as the one bit set, which clears BEV.
        cfg.status = st::CU0;
    }
    m = std::make_unique<Machine>(cfg);
    Machine* mp = m.get();
    m->set_firmware([mp](uint32_t a0, uint32_t, bool) {
        // The exit code travels in a0, so `exit 0x99` makes run return 153.
        mp->request_exit(ExitReason::FirmwareExit, int(a0), "exit");
        return 0;
    });
    std::string err;
    // A fatal assertion needs a void function and leaves only boot; the caller carries on.
    ASSERT_TRUE(m->load(img, err)) << err;
}

int MachineTest::run(uint64_t cycles) {
    if (!m) return -1;
    m->run_for(cycles);
    return m->exited() ? m->exit_status() : -1;
}

// Starting again from box_config drops other settings of the test, so a pair of runs with one seed
// differs only in translation. Each call replaces m, so afterwards it holds the latest run's
// machine.
BothThreads MachineTest::run_both(const std::string& body, bool translate, uint64_t seed) {
    // The cache checker and the RAM as the test set them.
    const auto check = cfg.cache_check;
    const bool aliases = cfg.alias_check;
    const uint32_t ram_mb = cfg.dram0_mb;
    cfg = box_config();
    cfg.cache_check = check;
    cfg.alias_check = aliases;
    cfg.dram0_mb = ram_mb;
    cfg.fast_dispatch = translate;
    cfg.translate = translate;
    cfg.translate_after = 1;
    cfg.interleave_random = true;
    cfg.seed = seed;
    boot(std::string(kTp1Boot) + body);
    return outcome(run());
}

BothThreads MachineTest::outcome(int status) {
    BothThreads o{};
    o.status = status;
    for (int t = 0; t < 2; ++t) {
        // Copied by value, so a reference outcome outlives the machine that the next boot
        // replaces.
        std::copy(m->cpu(t).gpr, m->cpu(t).gpr + 32, o.gpr[t]);
        o.instructions[t] = m->cpu(t).instructions;
    }
    o.cycle = m->clock().now();
    return o;
}

// Non-fatal checks let one failure list each differing register; time must match to the cycle.
void MachineTest::expect_same(const BothThreads& got, const BothThreads& ref) {
    EXPECT_EQ(got.status, ref.status);
    for (int t = 0; t < 2; ++t)
        for (int r = 0; r < 32; ++r)
            EXPECT_EQ(got.gpr[t][r], ref.gpr[t][r]) << "thread " << t << ", register " << r;
    EXPECT_EQ(got.instructions[0], ref.instructions[0]);
    EXPECT_EQ(got.instructions[1], ref.instructions[1]);
    EXPECT_EQ(got.cycle, ref.cycle);
}

}  // namespace sim::test
