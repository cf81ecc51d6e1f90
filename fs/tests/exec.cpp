// Program execution, run for real: each exec happens in a child of the test
// thread, whose exit status says what the program (or the failed exec) did.
// Fixtures are tiny ELF programs written to rootfs; the programs of the
// initramfs (busybox, the start-up checker) run as well.
#include <asm/elf.h>
#include <asm/timex.h>
#include <asm/uaccess.h>
#include <ulvek/binfmts.h>
#include <ulvek/elf.h>
#include <ulvek/errno.h>
#include <ulvek/fcntl.h>
#include <ulvek/fs.h>
#include <ulvek/ktest.h>
#include <ulvek/module.h>
#include <ulvek/random.h>
#include <ulvek/sched.h>
#include <ulvek/signal.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/syscalls.h>

#include "tests/kernel/run-program.h"

extern "C" long sys_execveat(int fd, const char* name, const char* const* argv, const char* const* envp,
                             int flags);

#include "tiny_elf.h"

namespace {

using ktest_programs::exited;
using ktest_programs::run;

// A program that exits with its argument count: lw a0,0(sp); li v0,4001
// (exit); syscall; break.
constexpr u32 kExitArgc[] = {0x8fa40000, 0x24020fa1, 0x0000000c, 0x0000000d};

using mini_elf = tiny_elf<4>;

mini_elf make_elf() { return make_tiny_elf(kExitArgc, 64); }

int write_file(const char* path, const void* data, u32 len, int mode = 0755) {
    long fd = sys_open(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (fd < 0) return static_cast<int>(fd);
    long r = sys_write(fd, static_cast<const char*>(data), len);
    ignore_result(sys_close(fd));
    return r == static_cast<long>(len) ? 0 : -EIO;
}

// The argument-count program at /x/argc.
bool install_argc() {
    ignore_result(sys_mkdir("/x", 0755));
    mini_elf m = make_elf();
    return write_file("/x/argc", &m, sizeof m) == 0;
}

const char* const kArgs3[] = {"a", "b", "c", nullptr};

}  // namespace

KTEST_SUITE(exec_elf) {
    KT_ASSERT(t, install_argc());
    KT_EXPECT_EQ(t, run("/x/argc", kArgs3), exited(3));
    KT_EXPECT_EQ(t, run("/x/argc", nullptr), exited(0));  // argv null: argc 0
    KT_EXPECT_EQ(t, run("/x/none", kArgs3), exited(ENOENT));
    // Read-only text with no bss: nothing of the loader touches the page, so
    // the code written a moment ago must reach memory when the page is mapped
    // (a stale fetch ends the run under the cache checker).
    mini_elf text = make_elf();
    text.ph[0].p_flags = PF_R | PF_X;
    text.ph[0].p_memsz = text.ph[0].p_filesz;
    KT_ASSERT(t, write_file("/x/text", &text, sizeof text) == 0);
    KT_EXPECT_EQ(t, run("/x/text", kArgs3), exited(3));

    // Refused before the point of no return: the caller survives with the error.
    const struct {
        const char* what;
        void (*edit)(mini_elf&);
        int err;
        bool ponr;  // fails after the point of no return: killed by SIGSEGV
    } cases[] = {
        {"magic", [](mini_elf& e) { e.h.e_ident[1] = 'X'; }, ENOEXEC, false},
        {"class", [](mini_elf& e) { e.h.e_ident[EI_CLASS] = 2; }, ENOEXEC, false},
        {"machine", [](mini_elf& e) { e.h.e_machine = 3; }, ENOEXEC, false},
        {"type", [](mini_elf& e) { e.h.e_type = 1; }, ENOEXEC, false},
        {"n32", [](mini_elf& e) { e.h.e_flags |= EF_MIPS_ABI2; }, ENOEXEC, false},
        {"fp64", [](mini_elf& e) { e.h.e_flags |= EF_MIPS_FP64; }, ENOEXEC, false},
        {"phentsize", [](mini_elf& e) { e.h.e_phentsize = 28; }, ENOEXEC, false},
        {"no phdrs", [](mini_elf& e) { e.h.e_phnum = 0; }, ENOEXEC, false},
        {"129 phdrs", [](mini_elf& e) { e.h.e_phnum = 129; }, ENOEXEC, false},
        {"phdrs past eof", [](mini_elf& e) { e.h.e_phoff = 0x10000; }, ENOEXEC, false},
        {"interp size 1", [](mini_elf& e) { e.ph[1] = {PT_INTERP, 0, 0, 0, 1, 1, PF_R, 1}; }, ENOEXEC, false},
        {"interp 4097", [](mini_elf& e) { e.ph[1] = {PT_INTERP, 0, 0, 0, 4097, 4097, PF_R, 1}; }, ENOEXEC, false},
        {"interp unterminated", [](mini_elf& e) { e.ph[1] = {PT_INTERP, __builtin_offsetof(mini_elf, code), 0, 0, 8, 8, PF_R, 1}; }, ENOEXEC, false},
        {"interp past eof", [](mini_elf& e) { e.ph[1] = {PT_INTERP, 0x8000, 0, 0, 8, 8, PF_R, 1}; }, EIO, false},
        {"filesz > memsz", [](mini_elf& e) { e.ph[0].p_memsz = 8; }, 0, true},
        {"huge filesz", [](mini_elf& e) { e.ph[0].p_filesz = 0xfffff000; e.ph[0].p_memsz = 0xfffff000; }, 0, true},
        {"past task size", [](mini_elf& e) { e.ph[0].p_vaddr = 0x7fff0000; e.ph[0].p_memsz = 0x10000; }, 0, true},
        {"entry past task size", [](mini_elf& e) { e.h.e_entry = 0x80001000; }, 0, true},
    };
    for (const auto& c : cases) {
        mini_elf e = make_elf();
        c.edit(e);
        KT_ASSERT(t, write_file("/x/bad", &e, sizeof e) == 0);
        int st = run("/x/bad", kArgs3);
        int want = c.ponr ? SIGSEGV : exited(c.err);
        if (!KT_EXPECT_EQ(t, st, want)) printk("  case: %s\n", c.what);
    }
}

KTEST_SUITE(exec_strings) {
    KT_ASSERT(t, install_argc());
    // One string of 131071 characters fits; one more character does not.
    char* big = static_cast<char*>(kmalloc(MAX_ARG_STRLEN + 1, gfp_kernel));
    KT_ASSERT(t, big);
    memset(big, 'q', MAX_ARG_STRLEN);
    big[MAX_ARG_STRLEN - 1] = '\0';
    const char* argv[] = {"p", big, nullptr};
    KT_EXPECT_EQ(t, run("/x/argc", argv), exited(2));
    big[MAX_ARG_STRLEN - 1] = 'q';
    big[MAX_ARG_STRLEN] = '\0';
    KT_EXPECT_EQ(t, run("/x/argc", argv), exited(E2BIG));
    kfree(big);
}

KTEST_SUITE(exec_scripts) {
    KT_ASSERT(t, install_argc());
    const struct {
        const char* text;
        int status;
    } cases[] = {
        // interpreter, script name, then the caller's arguments after the first
        {"#!/x/argc\n", exited(4)},
        {"#! \t/x/argc  \t\n", exited(4)},
        // the optional argument is one string, inner blanks included
        {"#!/x/argc -a -b\n", exited(5)},
        {"#!   \n", exited(ENOEXEC)},
        {"#!/x/missing\n", exited(ENOENT)},
        // a first line past byte 127 is cut there: the argument is shorter, not refused
        {"#!/x/argc " "0123456789012345678901234567890123456789012345678901234567890123456789"
         "0123456789012345678901234567890123456789012345678901234567890123456789\n", exited(5)},
    };
    for (const auto& c : cases) {
        KT_ASSERT(t, write_file("/x/s", c.text, strlen(c.text)) == 0);
        KT_EXPECT_EQ(t, run("/x/s", kArgs3), c.status);
    }
    // A chain: s1 names s2 ... the last names the program. Five scripts
    // may precede the program; six fail.
    char text[32], name[8];
    for (int i = 1; i <= 6; i++) {
        snprintf(name, sizeof name, "/x/c%d", i);
        if (i == 1)
            snprintf(text, sizeof text, "#!/x/argc\n");
        else
            snprintf(text, sizeof text, "#!/x/c%d\n", i - 1);
        KT_ASSERT(t, write_file(name, text, strlen(text)) == 0);
    }
    KT_EXPECT_EQ(t, run("/x/c5", kArgs3), exited(2 + 5 + 1));
    KT_EXPECT_EQ(t, run("/x/c6", kArgs3), exited(ELOOP));
}

namespace {

struct at_job {
    int fd;
    const char* name;
    int flags;
};

int execveat_child(void* arg) {
    auto* j = static_cast<at_job*>(arg);
    long r = sys_execveat(j->fd, j->name, kArgs3, nullptr, j->flags);
    if (r == 0) return 0;  // to user mode, as the new program
    do_exit(static_cast<int>(-r) << 8);
}

int run_at(int fd, const char* name, int flags) {
    at_job j = {fd, name, flags};
    return ktest_programs::run_child(execveat_child, &j);
}

}  // namespace

// execveat: a program named by a descriptor alone or relative to a
// directory's; a script reached through a descriptor that closes on exec
// cannot be read by its interpreter.
KTEST_SUITE(exec_at_descriptor) {
    KT_ASSERT(t, install_argc());
    const char script[] = "#!/x/argc\n";
    KT_ASSERT(t, write_file("/x/s_at", script, sizeof script - 1) == 0);
    int prog = static_cast<int>(sys_open("/x/argc", O_RDONLY, 0));
    int dir = static_cast<int>(sys_open("/x", O_RDONLY | O_DIRECTORY, 0));
    int sh = static_cast<int>(sys_open("/x/s_at", O_RDONLY, 0));
    int sh_cloexec = static_cast<int>(sys_open("/x/s_at", O_RDONLY | O_CLOEXEC, 0));
    KT_ASSERT(t, prog >= 0 && dir >= 0 && sh >= 0 && sh_cloexec >= 0);
    const struct {
        int fd;
        const char* name;
        int flags;
        int status;
    } cases[] = {
        {prog, "", AT_EMPTY_PATH, exited(3)},
        {prog, "", 0, exited(ENOENT)},
        {prog, "", AT_EMPTY_PATH | 0x2, exited(EINVAL)},
        {dir, "argc", 0, exited(3)},
        {dir, "argc", AT_SYMLINK_NOFOLLOW, exited(3)},
        {AT_FDCWD, "/x/argc", 0, exited(3)},
        // interpreter, "/dev/fd/N", then b and c
        {sh, "", AT_EMPTY_PATH, exited(4)},
        {sh_cloexec, "", AT_EMPTY_PATH, exited(ENOENT)},
    };
    for (const auto& c : cases)
        if (!KT_EXPECT_EQ(t, run_at(c.fd, c.name, c.flags), c.status))
            printk("  case: fd %d \"%s\" flags %#x\n", c.fd, c.name, c.flags);
    const int fds[] = {prog, dir, sh, sh_cloexec};
    for (int fd : fds) ignore_result(sys_close(fd));
}

namespace {

// sched_setaffinity(0, 4, sp) (the mask is argc: CPU 0), then exits with
// v0, the call's errno or 0.
constexpr u32 kSetAffinity[] = {0x24040000, 0x24050004, 0x03a03021, 0x2402108f, 0x0000000c,
                                0x00402021, 0x24020fa1, 0x0000000c, 0x0000000d};

int pinned_exec_child(void* arg) {
    // As a child of a bound or non-freezable kernel thread would be.
    current->flags |= PF_NO_SETAFFINITY | PF_NOFREEZE;
    return ktest_programs::exec_child(arg);
}

}  // namespace

// The new program drops what its kernel-thread parent's flags left it.
KTEST_SUITE(exec_task_flags) {
    ignore_result(sys_mkdir("/x", 0755));
    tiny_elf<9> m = make_tiny_elf(kSetAffinity, 64);
    KT_ASSERT(t, write_file("/x/affinity", &m, sizeof m) == 0);
    const char* const argv[] = {"affinity", nullptr};
    ktest_programs::exec_job j = {"/x/affinity", argv, nullptr};
    KT_EXPECT_EQ(t, ktest_programs::run_child(pinned_exec_child, &j), exited(0));
}

namespace {

// A program that exits with its FP register mode: prctl(PR_GET_FP_MODE)
// (li a0,46; li v0,4192; syscall; move a0,v0; li v0,4001; syscall; break),
// followed by room for an ABI-flags record (24 bytes; byte 7 the FP ABI).
constexpr u32 kExitFpMode[] = {0x2404002e, 0x24021060, 0x0000000c, 0x00402021, 0x24020fa1,
                               0x0000000c, 0x0000000d, 0,          0,          0,
                               0,          0,          0};
using fp_elf = tiny_elf<13>;
constexpr u32 kAbiFlagsAt = __builtin_offsetof(fp_elf, code) + 7 * 4;

fp_elf make_fp_elf(int fp_abi, u32 filesz = 24, u32 offset = kAbiFlagsAt) {
    fp_elf m = make_tiny_elf(kExitFpMode, 64);
    if (fp_abi >= 0) {
        reinterpret_cast<u8*>(&m)[kAbiFlagsAt + 7] = static_cast<u8>(fp_abi);
        m.ph[1] = {PT_MIPS_ABIFLAGS, offset, 0, 0, filesz, filesz, PF_R, 8};
    }
    return m;
}

}  // namespace

// The FP ABI a program's ABI-flags record names decides whether it runs and
// with which FP register mode: the 32-bit registers (mode 0) for the ABIs
// this core's emulator serves, refused for the 64-bit ones.
KTEST_SUITE(exec_fp_abi) {
    ignore_result(sys_mkdir("/x", 0755));
    const struct {
        int fp_abi;  // -1: no ABI-flags header
        u32 filesz, offset;
        int status;
    } cases[] = {
        {-1, 24, kAbiFlagsAt, exited(0)},
        {MIPS_ABI_FP_ANY, 24, kAbiFlagsAt, exited(0)},
        {MIPS_ABI_FP_DOUBLE, 24, kAbiFlagsAt, exited(0)},
        {MIPS_ABI_FP_SOFT, 24, kAbiFlagsAt, exited(0)},
        {MIPS_ABI_FP_XX, 24, kAbiFlagsAt, exited(0)},
        {MIPS_ABI_FP_OLD_64, 24, kAbiFlagsAt, exited(ELIBBAD)},
        {MIPS_ABI_FP_64, 24, kAbiFlagsAt, exited(ELIBBAD)},
        {MIPS_ABI_FP_64A, 24, kAbiFlagsAt, exited(ELIBBAD)},
        {9, 24, kAbiFlagsAt, exited(ELIBBAD)},
        {MIPS_ABI_FP_DOUBLE, 20, kAbiFlagsAt, exited(EINVAL)},  // record cut short
        {MIPS_ABI_FP_DOUBLE, 24, sizeof(fp_elf) - 8, exited(EIO)},  // past the end of the file
    };
    for (const auto& c : cases) {
        fp_elf m = make_fp_elf(c.fp_abi, c.filesz, c.offset);
        KT_ASSERT(t, write_file("/x/fpmode", &m, sizeof m) == 0);
        const char* const argv[] = {"fpmode", nullptr};
        if (!KT_EXPECT_EQ(t, run("/x/fpmode", argv), c.status))
            printk("  case: fp_abi %d filesz %u offset %u\n", c.fp_abi, c.filesz, c.offset);
    }

    // A program and its interpreter agree, or the exec is refused.
    elf32_hdr h = {};
    const struct {
        int prog, interp, overall;
        bool refused;
    } pairs[] = {
        {MIPS_ABI_FP_DOUBLE, MIPS_ABI_FP_XX, MIPS_ABI_FP_DOUBLE, false},
        {MIPS_ABI_FP_XX, MIPS_ABI_FP_DOUBLE, MIPS_ABI_FP_DOUBLE, false},
        {MIPS_ABI_FP_DOUBLE, MIPS_ABI_FP_64A, MIPS_ABI_FP_DOUBLE_64A, true},
        {MIPS_ABI_FP_DOUBLE, MIPS_ABI_FP_SINGLE, MIPS_ABI_FP_UNKNOWN, true},
        {MIPS_ABI_FP_ANY, MIPS_ABI_FP_SOFT, MIPS_ABI_FP_SOFT, false},
        {MIPS_ABI_FP_SINGLE, MIPS_ABI_FP_SOFT, MIPS_ABI_FP_UNKNOWN, true},
        {MIPS_ABI_FP_OLD_64, MIPS_ABI_FP_XX, MIPS_ABI_FP_64, true},
        {MIPS_ABI_FP_OLD_64, MIPS_ABI_FP_DOUBLE, MIPS_ABI_FP_UNKNOWN, true},
        {MIPS_ABI_FP_XX, MIPS_ABI_FP_64A, MIPS_ABI_FP_64, true},
        {-1, MIPS_ABI_FP_XX, MIPS_ABI_FP_DOUBLE, false},  // no record: double
        {MIPS_ABI_FP_XX, -1, MIPS_ABI_FP_DOUBLE, false},
    };
    for (const auto& c : pairs) {
        elf_fp_choice st = INIT_ELF_FP_CHOICE;
        st.main_fp_abi = c.prog;
        st.loader_fp_abi = c.interp;
        int r = arch_check_elf(&h, true, &st);
        if (!KT_EXPECT_EQ(t, st.overall_abi, c.overall) || !KT_EXPECT_EQ(t, r, c.refused ? -ELIBBAD : 0))
            printk("  pair: %d %d\n", c.prog, c.interp);
    }
}

// The programs of the initramfs: the start-up checker looks at its
// arguments, environment and auxiliary vector; busybox answers true.
KTEST_SUITE(exec_programs) {
    KT_ASSERT(t, install_argc());
    const char* const sh_true[] = {"true", nullptr};
    // The figure: fork, exec, exit and wait of busybox true, in guest
    // instructions (CP0 Count runs at half the instruction rate). Each CPU
    // has its own Count: the parent stays on one CPU while it measures.
    cpumask saved = current->cpus_allowed, here;
    cpumask_clear(&here);
    cpumask_set_cpu(smp_processor_id(), &here);
    KT_ASSERT(t, set_cpus_allowed_ptr(current, &here) == 0);
    u32 c0 = static_cast<u32>(get_cycles());
    KT_EXPECT_EQ(t, run("/bin/true", sh_true), exited(0));
    u32 c1 = static_cast<u32>(get_cycles());
    KT_EXPECT_EQ(t, run("/x/argc", sh_true), exited(1));
    u32 c2 = static_cast<u32>(get_cycles());
    KT_EXPECT_EQ(t, set_cpus_allowed_ptr(current, &saved), 0);
    printk("exec: fork+exec+exit+wait: busybox true %u, minimal program %u instructions\n",
           (c1 - c0) * 2, (c2 - c1) * 2);
    const char* const args[] = {"startup", "-e", "HOME=/", nullptr};
    const char* const env[] = {"HOME=/", "TERM=ulvek", nullptr};
    KT_EXPECT_EQ(t, run("/usr/lib/ulvek-tests/startup", args, env), exited(0));
}

// Mutated headers: whatever the bytes, the kernel survives and the child
// ends one way or another.
KTEST_SUITE(exec_fuzz) {
    prandom_state rs;
    prandom_seed_state(&rs, 7, 11, 13, 17);
    KT_ASSERT(t, install_argc());
    const mini_elf base = make_elf();
    int ran = 0, refused = 0;
    for (int round = 0; round < 3000; round++) {
        mini_elf e = base;
        u8* b = reinterpret_cast<u8*>(&e);
        u32 edits = 1 + prandom_u32_state(&rs) % 3;
        for (u32 k = 0; k < edits; k++) {
            u32 at = prandom_u32_state(&rs) % (sizeof(elf32_hdr) + 2 * sizeof(elf32_phdr));
            u32 r = prandom_u32_state(&rs);
            b[at] = (r & 0x100) ? static_cast<u8>(r) : static_cast<u8>(b[at] ^ (1u << (r & 7)));
        }
        KT_ASSERT(t, write_file("/x/fuzz", &e, sizeof e) == 0);
        int st = run("/x/fuzz", kArgs3);
        KT_ASSERT(t, st >= 0);
        if (st == exited(3)) ran++;
        else refused++;
    }
    KT_EXPECT(t, ran > 0 && refused > 0);
}

namespace {

// A format from a module: it declines every file, noting the module's
// references while it runs.
module fmt_module;
int fmt_calls;
unsigned long fmt_refs_seen;

int decline_binary(exec_params*) {
    fmt_calls++;
    fmt_refs_seen = module_refcount(&fmt_module);
    return -ENOEXEC;
}

exec_format module_format = {.lh = {}, .owner = &fmt_module, .load_binary = decline_binary,
                             .load_shlib = nullptr, .core_dump = nullptr, .min_coredump = 0};

}  // namespace

// A module's format is pinned while it is tried, and passed over once its
// module is going away.
KTEST_SUITE(exec_format_module) {
    KT_ASSERT(t, install_argc());
    strlcpy(fmt_module.name, "fmt_test", sizeof fmt_module.name);
    fmt_module.load_state = MODULE_STATE_LIVE;
    atomic_set(&fmt_module.ref_count, 1);
    insert_binfmt(&module_format);
    KT_EXPECT_EQ(t, run("/x/argc", kArgs3), exited(3));
    KT_EXPECT_EQ(t, fmt_calls, 1);
    KT_EXPECT_EQ(t, fmt_refs_seen, 1ul);
    KT_EXPECT_EQ(t, module_refcount(&fmt_module), 0ul);
    fmt_module.load_state = MODULE_STATE_GOING;
    KT_EXPECT_EQ(t, run("/x/argc", kArgs3), exited(3));
    KT_EXPECT_EQ(t, fmt_calls, 1);
    unregister_binfmt(&module_format);
}
