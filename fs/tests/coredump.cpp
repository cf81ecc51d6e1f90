// Core dumps, run for real: a tiny program crashes in a child of the test
// thread and the core file it leaves is read back and taken apart; the
// core name expansion is checked on its own with a table of patterns.
#include "fs/coredump_name.h"

#include <asm/regset.h>
#include <ulvek/binfmts.h>
#include <ulvek/coredump.h>
#include <ulvek/delay.h>
#include <ulvek/elf.h>
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/ktest.h>
#include <ulvek/mm_types.h>
#include <ulvek/sched.h>
#include <ulvek/signal.h>
#include <ulvek/signal_group.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/syscalls.h>
#include <ulvek/wait.h>
#include <uapi/ulvek/fcntl.h>

#include "fixture.h"
#include "tests/kernel/log-count.h"
#include "tiny_elf.h"

namespace {

constexpr u32 kBase = kTinyBase;
constexpr u32 kDataOff = 0x100;  // a word the program writes, on a line apart from the code

// s0 = 0x12345678, s1 = 77, store s0 at kBase + kDataOff, then load from
// address 0: SIGSEGV with epc at the load.
constexpr u32 kCrash[] = {
    0x3c101234,  // lui   s0, 0x1234
    0x36105678,  // ori   s0, s0, 0x5678
    0x2411004d,  // li    s1, 77
    0x3c090040,  // lui   t1, 0x0040
    0xad300100,  // sw    s0, 0x100(t1)
    0x8c080000,  // lw    t0, 0(zero)
    0x0000000d,  // break
};
constexpr u32 kLoadIndex = 5;

using crash_elf = tiny_elf<7>;

crash_elf make_crash() { return make_tiny_elf(kCrash, kDataOff + 64 - sizeof(crash_elf)); }

int write_file(const char* path, const void* data, u32 len, int mode) {
    long fd = sys_open(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (fd < 0) return static_cast<int>(fd);
    long r = sys_write(fd, static_cast<const char*>(data), len);
    ignore_result(sys_close(fd));
    return r == static_cast<long>(len) ? 0 : -EIO;
}

// The whole file in a kmalloc'd buffer; null when absent.
u8* read_file(const char* path, u32* len) {
    long fd = sys_open(path, O_RDONLY, 0);
    if (fd < 0) return nullptr;
    long size = sys_lseek(fd, 0, SEEK_END);
    ignore_result(sys_lseek(fd, 0, SEEK_SET));
    u8* buf = size > 0 ? static_cast<u8*>(kmalloc(size, gfp_kernel)) : nullptr;
    if (buf && sys_read(fd, reinterpret_cast<char*>(buf), size) != size) {
        kfree(buf);
        buf = nullptr;
    }
    ignore_result(sys_close(fd));
    *len = static_cast<u32>(size);
    return buf;
}

bool exists(const char* path) {
    long fd = sys_open(path, O_RDONLY, 0);
    if (fd < 0) return false;
    ignore_result(sys_close(fd));
    return true;
}

int exec_child(void* arg) {
    const char* const argv[] = {"crash", "one", nullptr};
    int r = do_execve(getname_kernel(static_cast<const char*>(arg)), argv, nullptr);
    if (r == 0) return 0;
    do_exit((-r) << 8);
}

// Starts the program with a core limit; its process ID.
int start_crash(const char* path, unsigned long core_limit) {
    rlimit saved = current->signal->rlim[RLIMIT_CORE];
    current->signal->rlim[RLIMIT_CORE] = {core_limit, core_limit};
    int pid = kernel_thread(exec_child, const_cast<char*>(path), SIGCHLD);
    current->signal->rlim[RLIMIT_CORE] = saved;
    return pid;
}

// Runs the program with a core limit; the wait status.
int run_crash(const char* path, unsigned long core_limit) {
    int pid = start_crash(path, core_limit);
    if (pid < 0) return pid;
    int status = -1;
    long r = sys_wait4(pid, &status, 0, nullptr);
    return r == pid ? status : static_cast<int>(r);
}

// Sets the pattern for one scope.
struct pattern_guard {
    char saved[CORENAME_MAX_SIZE];
    int saved_pid;
    pattern_guard(const char* p, int uses_pid) {
        memcpy(saved, core_pattern, sizeof saved);
        saved_pid = core_uses_pid;
        strlcpy(core_pattern, p, sizeof core_pattern);
        core_uses_pid = uses_pid;
    }
    ~pattern_guard() {
        memcpy(core_pattern, saved, sizeof saved);
        core_uses_pid = saved_pid;
    }
};

// A core file's bytes when it starts with a MIPS core header; else null.
u8* read_core(const char* path, u32* len) {
    u8* core = read_file(path, len);
    if (!core) return nullptr;
    auto* h = reinterpret_cast<const elf32_hdr*>(core);
    if (*len < sizeof(elf32_hdr) || memcmp(h->e_ident, ELFMAG, SELFMAG) != 0 || h->e_type != ET_CORE ||
        h->e_machine != EM_MIPS || h->e_phoff != sizeof(elf32_hdr) ||
        h->e_phoff + h->e_phnum * sizeof(elf32_phdr) > *len) {
        kfree(core);
        return nullptr;
    }
    return core;
}

// The crashing program at /x/crash.
bool install_crash() {
    ignore_result(sys_mkdir("/x", 0755));
    crash_elf m = make_crash();
    return write_file("/x/crash", &m, sizeof m, 0755) == 0;
}

struct note_view {
    const elf32_note* n;
    const char* name;
    const u8* desc;
};

// The note of a type in the note segment (the first one, or the k-th).
bool find_note(const u8* core, const elf32_phdr& ph, u32 type, note_view* out, int k = 0) {
    u32 at = ph.p_offset, end = ph.p_offset + ph.p_filesz;
    while (at + sizeof(elf32_note) <= end) {
        auto* n = reinterpret_cast<const elf32_note*>(core + at);
        const char* name = reinterpret_cast<const char*>(n + 1);
        const u8* desc = reinterpret_cast<const u8*>(name) + ALIGN_UP(n->n_namesz, 4);
        if (n->n_type == type && k-- == 0) {
            *out = {n, name, desc};
            return true;
        }
        at += sizeof(elf32_note) + ALIGN_UP(n->n_namesz, 4) + ALIGN_UP(n->n_descsz, 4);
    }
    return false;
}

}  // namespace

KTEST_SUITE(coredump_elf_file) {
    KT_ASSERT(t, install_crash());
    ignore_result(sys_unlink("/x/core"));
    pattern_guard pg("/x/core", 0);

    KT_EXPECT_EQ(t, run_crash("/x/crash", CORE_LIMIT_MAX), SIGSEGV | 0x80);
    u32 len = 0;
    u8* core = read_core("/x/core", &len);
    KT_ASSERT(t, core);
    auto* h = reinterpret_cast<const elf32_hdr*>(core);
    KT_ASSERT(t, h->e_phnum >= 3);  // notes, the program, the stack (and the vdso)
    auto* ph = reinterpret_cast<const elf32_phdr*>(core + h->e_phoff);
    KT_EXPECT_EQ(t, ph[0].p_type, static_cast<u32>(PT_NOTE));

    // The crashing thread's registers.
    note_view nv;
    KT_ASSERT(t, find_note(core, ph[0], NT_PRSTATUS, &nv));
    KT_EXPECT_STREQ(t, nv.name, "CORE");
    KT_EXPECT_EQ(t, nv.n->n_descsz, 256u);
    auto* w = reinterpret_cast<const u32*>(nv.desc);
    KT_EXPECT_EQ(t, w[0], static_cast<u32>(SIGSEGV));         // signal number
    KT_EXPECT_EQ(t, *reinterpret_cast<const s16*>(nv.desc + 12), SIGSEGV);  // current signal
    const u32* regs = w + 72 / 4;
    KT_EXPECT_EQ(t, regs[EF_R0 + 16], 0x12345678u);
    KT_EXPECT_EQ(t, regs[EF_R0 + 17], 77u);
    KT_EXPECT_EQ(t, regs[EF_CP0_EPC], kTinyBase + __builtin_offsetof(crash_elf, code) + kLoadIndex * 4);
    KT_EXPECT_EQ(t, regs[EF_CP0_BADVADDR], 0u);
    KT_EXPECT_EQ(t, w[63], 1u);  // the floating-point note follows
    KT_EXPECT(t, find_note(core, ph[0], NT_PRFPREG, &nv) && nv.n->n_descsz == 264);

    // Process status: command name and arguments with NULs shown as blanks.
    KT_ASSERT(t, find_note(core, ph[0], NT_PRPSINFO, &nv));
    KT_EXPECT_EQ(t, nv.n->n_descsz, 128u);
    KT_EXPECT_STREQ(t, reinterpret_cast<const char*>(nv.desc + 32), "crash");
    KT_EXPECT_STREQ(t, reinterpret_cast<const char*>(nv.desc + 48), "crash one ");
    KT_ASSERT(t, find_note(core, ph[0], NT_SIGINFO, &nv));
    KT_EXPECT_EQ(t, *reinterpret_cast<const s32*>(nv.desc), SIGSEGV);
    KT_ASSERT(t, find_note(core, ph[0], NT_AUXV, &nv));
    auto* av = reinterpret_cast<const u32*>(nv.desc);
    KT_EXPECT(t, nv.n->n_descsz >= 8 && av[nv.n->n_descsz / 4 - 2] == AT_NULL);
    // Mapped files: one area of /x/crash, from file page 0.
    KT_ASSERT(t, find_note(core, ph[0], NT_FILE, &nv));
    auto* fw = reinterpret_cast<const u32*>(nv.desc);
    KT_EXPECT_EQ(t, fw[0], 1u);
    KT_EXPECT_EQ(t, fw[1], static_cast<u32>(PAGE_SIZE));
    KT_EXPECT_EQ(t, fw[2], kBase);
    KT_EXPECT_STREQ(t, reinterpret_cast<const char*>(fw + 5), "/x/crash");

    // The program's area was written (its own copy of the page), so the
    // default filter keeps it; the stored word is in the file.
    bool found = false;
    for (unsigned i = 1; i < h->e_phnum; i++) {
        KT_EXPECT_EQ(t, ph[i].p_type, static_cast<u32>(PT_LOAD));
        KT_EXPECT_EQ(t, ph[i].p_offset % PAGE_SIZE, 0u);
        if (ph[i].p_vaddr != kBase) continue;
        found = true;
        KT_EXPECT_EQ(t, ph[i].p_filesz, static_cast<u32>(PAGE_SIZE));
        KT_EXPECT_EQ(t, ph[i].p_flags, static_cast<u32>(PF_R | PF_W | PF_X));
        KT_ASSERT(t, ph[i].p_offset + ph[i].p_filesz <= len);
        KT_EXPECT_EQ(t, *reinterpret_cast<const u32*>(core + ph[i].p_offset + kDataOff), 0x12345678u);
    }
    KT_EXPECT(t, found);
    // The file holds every segment's bytes.
    const elf32_phdr& last = ph[h->e_phnum - 1];
    KT_EXPECT(t, last.p_offset + last.p_filesz <= len);
    kfree(core);
    ignore_result(sys_unlink("/x/core"));
}

KTEST_SUITE(coredump_refusals) {
    KT_ASSERT(t, install_crash());
    pattern_guard pg("/x/core", 0);

    // A limit below one page: no file, and no core-dumped bit.
    ignore_result(sys_unlink("/x/core"));
    KT_EXPECT_EQ(t, run_crash("/x/crash", 4095), SIGSEGV);
    KT_EXPECT(t, !exists("/x/core"));
    // A limit of 0 (the usual default) likewise.
    KT_EXPECT_EQ(t, run_crash("/x/crash", 0), SIGSEGV);

    // An existing file of another owner, or one with a second link, is
    // left alone.
    const char old_text[] = "keep";
    const struct {
        const char* what;
        bool other_owner, linked;
    } cases[] = {{"other owner", true, false}, {"hard link", false, true}};
    for (const auto& c : cases) {
        ignore_result(sys_unlink("/x/core"));
        ignore_result(sys_unlink("/x/core-link"));
        KT_ASSERT(t, write_file("/x/core", old_text, 4, 0644) == 0);
        if (c.other_owner) KT_ASSERT(t, sys_chown("/x/core", 1000, 1000) == 0);
        if (c.linked) KT_ASSERT(t, sys_link("/x/core", "/x/core-link") == 0);
        KT_EXPECT_EQ(t, run_crash("/x/crash", CORE_LIMIT_MAX), SIGSEGV);
        u32 len = 0;
        u8* data = read_file("/x/core", &len);
        if (!KT_EXPECT(t, data && len == 4 && memcmp(data, old_text, 4) == 0)) printk("  case: %s\n", c.what);
        kfree(data);
    }
    ignore_result(sys_unlink("/x/core"));
    ignore_result(sys_unlink("/x/core-link"));

    // A limit that cuts the file: it ends at the limit.
    KT_EXPECT_EQ(t, run_crash("/x/crash", 6000), SIGSEGV | 0x80);
    u32 len = 0;
    u8* data = read_file("/x/core", &len);
    KT_EXPECT(t, data && len <= 6000 && len >= sizeof(elf32_hdr));
    kfree(data);
    ignore_result(sys_unlink("/x/core"));
}

// A dump onto a frozen file system waits for the thaw, leaving the old
// file as it was until then.
KTEST_SUITE(coredump_frozen_target) {
    KT_ASSERT(t, install_crash());
    scratch_fs fs("cf");
    KT_ASSERT(t, fs.ok());
    KT_ASSERT(t, write_file("/cf/core", "keep", 4, 0600) == 0);
    vfsmount* m = vfsmount_at("/cf");
    KT_ASSERT(t, m);
    super_block* sb = m->mnt_sb;
    pattern_guard pg("/cf/core", 0);
    KT_ASSERT(t, freeze_super(sb) == 0);
    int pid = start_crash("/x/crash", CORE_LIMIT_MAX);
    KT_ASSERT(t, pid > 0);
    for (int i = 0; i < 5000 && !waitqueue_active(&sb->s_writers.wait_unfrozen); i++) msleep(1);
    KT_EXPECT(t, waitqueue_active(&sb->s_writers.wait_unfrozen));
    long fd = sys_open("/cf/core", O_RDONLY, 0);
    KT_EXPECT_EQ(t, fd >= 0 ? sys_lseek(static_cast<unsigned>(fd), 0, SEEK_END) : fd, 4);
    if (fd >= 0) ignore_result(sys_close(static_cast<unsigned>(fd)));
    KT_EXPECT_EQ(t, thaw_super(sb), 0);
    int status = -1;
    KT_EXPECT_EQ(t, sys_wait4(pid, &status, 0, nullptr), pid);
    KT_EXPECT_EQ(t, status, SIGSEGV | 0x80);
    u32 len = 0;
    u8* core = read_core("/cf/core", &len);
    KT_EXPECT(t, core);
    kfree(core);
    ignore_result(sys_unlink("/cf/core"));
}

// Through a helper program on a pipe: a shell copies its standard input to
// a file. With core_pipe_limit set the dump waits for the helper to finish.
KTEST_SUITE(coredump_pipe_helper) {
    KT_ASSERT(t, install_crash());
    ignore_result(sys_unlink("/x/piped"));
    pattern_guard pg("|/bin/busybox sh -c cat>/x/piped", 0);
    unsigned saved_limit = core_pipe_limit;
    core_pipe_limit = 1;
    // Even a limit of 0 does not stop a pipe dump.
    KT_EXPECT_EQ(t, run_crash("/x/crash", 0), SIGSEGV | 0x80);
    core_pipe_limit = saved_limit;
    u32 len = 0;
    u8* core = read_core("/x/piped", &len);
    KT_ASSERT(t, core);
    auto* h = reinterpret_cast<const elf32_hdr*>(core);
    // Through a pipe the holes are written out as zeros: the whole image is there.
    auto* ph = reinterpret_cast<const elf32_phdr*>(core + h->e_phoff);
    const elf32_phdr& last = ph[h->e_phnum - 1];
    KT_EXPECT_EQ(t, len, last.p_offset + last.p_filesz);
    kfree(core);
    ignore_result(sys_unlink("/x/piped"));
}

KTEST_SUITE(coredump_names) {
    siginfo info = {};
    info.si_signo = SIGSEGV;
    coredump_request cprm = {};
    cprm.info = &info;
    cprm.limit = 1234;
    cprm.mm_flags = SUID_DUMP_USER;
    char saved_comm[sizeof current->comm];
    memcpy(saved_comm, current->comm, sizeof saved_comm);
    // A command name with a blank and a slash: both are the user's to choose.
    strlcpy(current->comm, "a b/c", sizeof current->comm);

    char pid[16];
    snprintf(pid, sizeof pid, "%d", task_tgid_vnr(current));
    char want_pid_suffix[32], want_pipe_pid[32];
    snprintf(want_pid_suffix, sizeof want_pid_suffix, "core.%s", pid);
    snprintf(want_pipe_pid, sizeof want_pipe_pid, "%s", pid);

    const struct {
        const char* pattern;
        int uses_pid;
        const char* want;
    } files[] = {
        {"core", 0, "core"},
        {"core", 1, want_pid_suffix},
        {"core.%p", 1, want_pid_suffix},  // the pid is there already
        {"%%-%s-%c-%d-%u-%g", 0, "%-11-1234-1-0-0"},
        {"x%e", 0, "xa b!c"},             // '/' in the name adds no directory
        {"/cores/%z%e%", 0, "/cores/a b!c"},  // unknown specifier and a final '%' vanish
    };
    for (const auto& c : files) {
        pattern_guard pg(c.pattern, c.uses_pid);
        core_name cn = {};
        bool ispipe = true;
        KT_EXPECT_EQ(t, format_corename(&cn, &cprm, &ispipe), 0);
        KT_EXPECT(t, !ispipe);
        if (!KT_EXPECT_STREQ(t, cn.corename, c.want)) printk("  pattern: %s\n", c.pattern);
        kfree(cn.corename);
    }

    // A helper's words come from the pattern's blanks, not the expansion's.
    {
        pattern_guard pg("|/sbin/helper  %e\t%p ", 1);
        core_name cn = {};
        bool ispipe = false;
        KT_EXPECT_EQ(t, format_corename(&cn, &cprm, &ispipe), 0);
        KT_EXPECT(t, ispipe);
        KT_EXPECT_EQ(t, cn.nwords, 3);
        const char* word = cn.corename;
        const char* want[] = {"/sbin/helper", "a b!c", want_pipe_pid};
        for (const char* wnt : want) {
            KT_EXPECT_STREQ(t, word, wnt);
            word += strlen(word) + 1;
        }
        kfree(cn.corename);
    }
    // A name longer than the first buffer grows it.
    {
        pattern_guard pg("%e%e%e%e%e%e%e%e%e%e%e%e%e%e%e%e%e%e%e%e%e%e%e%e%e%e%e%e%e%e", 0);
        core_name cn = {};
        bool ispipe = false;
        KT_EXPECT_EQ(t, format_corename(&cn, &cprm, &ispipe), 0);
        KT_EXPECT_EQ(t, strlen(cn.corename), 30u * 5);
        kfree(cn.corename);
    }
    memcpy(current->comm, saved_comm, sizeof saved_comm);
}

// A set-user-ID program of another user is not dumpable by default; with
// suid_dumpable 2 it dumps, as root, only to an absolute path, into a new file.
KTEST_SUITE(coredump_set_user_id) {
    KT_ASSERT(t, install_crash());
    KT_ASSERT(t, sys_chown("/x/crash", 1000, 1000) == 0);
    KT_ASSERT(t, sys_chmod("/x/crash", 04755) == 0);
    ignore_result(sys_unlink("/x/core"));
    int saved = suid_dumpable;
    {
        pattern_guard pg("/x/core", 0);
        KT_EXPECT_EQ(t, run_crash("/x/crash", CORE_LIMIT_MAX), SIGSEGV);
        KT_EXPECT(t, !exists("/x/core"));

        suid_dumpable = SUID_DUMP_ROOT;
        KT_EXPECT_EQ(t, run_crash("/x/crash", CORE_LIMIT_MAX), SIGSEGV | 0x80);
        user_stat64 st = {};
        KT_EXPECT_EQ(t, sys_stat64("/x/core", &st), 0);
        KT_EXPECT(t, st.st_uid == 0 && (st.st_mode & 07777) == 0600);
        // The file exists now: a second dump does not reuse it.
        KT_EXPECT_EQ(t, run_crash("/x/crash", CORE_LIMIT_MAX), SIGSEGV);
        ignore_result(sys_unlink("/x/core"));
    }
    {
        pattern_guard pg("core", 0);  // relative: refused under suid_dumpable 2
        KT_EXPECT_EQ(t, run_crash("/x/crash", CORE_LIMIT_MAX), SIGSEGV);
    }
    suid_dumpable = saved;
    KT_ASSERT(t, sys_chmod("/x/crash", 0755) == 0);
    KT_ASSERT(t, sys_chown("/x/crash", 0, 0) == 0);
}

// What a refused pipe dump logs: the helper's whole command line, and the
// crashing helper's own limit of 1.
KTEST_SUITE(coredump_pipe_messages) {
    KT_ASSERT(t, install_crash());
    const struct {
        const char* pattern;
        unsigned long limit;
        const char* text;
    } cases[] = {
        {"|/x/no-helper a b", CORE_LIMIT_MAX, "Core dump to |/x/no-helper a b pipe failed\n"},
        {"|/x/no-helper", 1, "has RLIMIT_CORE set to 1\n"},
    };
    for (const auto& c : cases) {
        pattern_guard pg(c.pattern, 0);
        int before = log_count(c.text);
        KT_EXPECT_EQ(t, run_crash("/x/crash", c.limit), SIGSEGV);
        if (!KT_EXPECT_EQ(t, log_count(c.text), before + 1)) printk("  case: %s\n", c.pattern);
    }
}
