// Per-process files of a live user process (a tiny program that waits in
// pause): auxv, mem, personality, wchan, the out-of-memory knobs and the
// core-dump filter, and who may reach which file across two users.
#include <ulvek/binfmts.h>
#include <ulvek/cred.h>
#include <ulvek/mm_types.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/signal.h>
#include <ulvek/signal_group.h>

#include "proc_fixture.h"
#include "../../tests/tiny_elf.h"

extern "C" {
long sys_pread64(unsigned int fd, char* buf, size_t count, u32, u32 lo, u32 hi);
long sys_pwrite64(unsigned int fd, const char* buf, size_t count, u32, u32 lo, u32 hi);
long sys_kill(int pid, int sig);
}

namespace {

constexpr const char* kMount = "/procq";

// li v0, 4029 (pause); syscall; break
constexpr u32 kPause[] = {0x24020fbd, 0x0000000c, 0x0000000d};

struct program_args {
    const char* const* argv;
    const char* const* envp;
};

constexpr const char* kPauserArgv[] = {"pauser", nullptr};
constexpr program_args kPauserArgs = {kPauserArgv, nullptr};

int pause_child(void* arg) {
    auto* a = static_cast<const program_args*>(arg);
    int r = do_execve(getname_kernel("/y/pause"), a->argv, a->envp);
    if (r == 0) return 0;
    do_exit((-r) << 8);
}

// A process that waits in pause until it is killed.
struct paused_process {
    int pid = -1;
    explicit paused_process(const program_args* args = &kPauserArgs) {
        ignore_result(sys_mkdir("/y", 0755));
        auto prog = make_tiny_elf(kPause, 0);
        long fd = sys_openat(AT_FDCWD, "/y/pause", O_WRONLY | O_CREAT | O_TRUNC, 0755);
        if (fd < 0) return;
        ignore_result(sys_write(static_cast<unsigned>(fd), reinterpret_cast<const char*>(&prog), sizeof prog));
        ignore_result(sys_close(static_cast<unsigned>(fd)));
        pid = kernel_thread(pause_child, const_cast<program_args*>(args), SIGCHLD);
        // Until it sleeps in its pause.
        for (int i = 0; pid > 0 && i < 1000; i++) {
            task_struct* p = find_task_by_pid_ns(pid, &init_pid_ns);
            if (p && p->mm && p->state == TASK_INTERRUPTIBLE && !strcmp(p->comm, "pause")) break;
            schedule_timeout_uninterruptible(1);
        }
    }
    ~paused_process() {
        if (pid <= 0) return;
        ignore_result(sys_kill(pid, SIGKILL));
        int status;
        ignore_result(sys_wait4(pid, &status, 0, nullptr));
    }
};

long text(int pid, const char* file, char* buf, size_t n) {
    char path[64];
    snprintf(path, sizeof path, "%s/%d/%s", kMount, pid, file);
    return read_file(path, buf, n);
}

long put(int pid, const char* file, const char* value) {
    char path[64];
    snprintf(path, sizeof path, "%s/%d/%s", kMount, pid, file);
    long fd = sys_openat(AT_FDCWD, path, O_WRONLY, 0);
    if (fd < 0) return fd;
    long r = sys_write(static_cast<unsigned>(fd), value, strlen(value));
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    return r;
}

}  // namespace

KTEST_SUITE(proc_pid_files_of_a_program) {
    kernel_ds_scope ds;
    proc_mount_scope m(kMount);
    KT_ASSERT(t, m.ok);
    paused_process p;
    KT_ASSERT(t, p.pid > 0);
    char buf[512];

    // auxv: whole pairs, ending with the terminating pair of zeros.
    long n = text(p.pid, "auxv", buf, sizeof buf);
    KT_EXPECT(t, n >= 16 && n % 8 == 0);
    u32 tail[2];
    memcpy(tail, buf + n - 8, 8);
    KT_EXPECT(t, tail[0] == 0 && tail[1] == 0);

    // mem: the program's code at its address; no seeking from the end;
    // an unmapped address is an I/O error.
    char path[64];
    snprintf(path, sizeof path, "%s/%d/mem", kMount, p.pid);
    long fd = sys_openat(AT_FDCWD, path, O_RDWR, 0);
    KT_ASSERT(t, fd >= 0);
    u32 word = 0;
    u32 code_at = kTinyBase + __builtin_offsetof(tiny_elf<3>, code);
    KT_EXPECT_EQ(t, sys_pread64(static_cast<unsigned>(fd), reinterpret_cast<char*>(&word), 4, 0, code_at, 0), 4);
    KT_EXPECT_EQ(t, word, kPause[0]);
    KT_EXPECT_EQ(t, sys_lseek(static_cast<unsigned>(fd), 0, SEEK_END), -EINVAL);
    KT_EXPECT_EQ(t, sys_pread64(static_cast<unsigned>(fd), reinterpret_cast<char*>(&word), 4, 0, 0x1000, 0), -EIO);
    ignore_result(sys_close(static_cast<unsigned>(fd)));

    // syscall: pause with its arguments, the user stack and the address after
    // the syscall instruction.
    n = text(p.pid, "syscall", buf, sizeof buf);
    long nr = 0;
    unsigned long words[8] = {};
    KT_EXPECT_EQ(t, sscanf(buf, "%ld %lx %lx %lx %lx %lx %lx %lx %lx", &nr, &words[0], &words[1], &words[2], &words[3],
                           &words[4], &words[5], &words[6], &words[7]),
                 9);
    KT_EXPECT_EQ(t, nr, 4029);
    KT_EXPECT_EQ(t, words[7], static_cast<unsigned long>(code_at + 8));
    KT_EXPECT(t, words[6] != 0 && words[6] < USER_SPACE_SIZE);
    KT_EXPECT_EQ(t, buf[n - 1], '\n');

    // pagemap: the code page is present; positions from the entry of the
    // address-space end on read nothing, however far they lie.
    snprintf(path, sizeof path, "%s/%d/pagemap", kMount, p.pid);
    fd = sys_openat(AT_FDCWD, path, O_RDONLY, 0);
    KT_ASSERT(t, fd >= 0);
    u64 pme = 0;
    u32 code_entry = code_at / PAGE_SIZE * 8;
    KT_EXPECT_EQ(t, sys_pread64(static_cast<unsigned>(fd), reinterpret_cast<char*>(&pme), 8, 0, code_entry, 0), 8);
    KT_EXPECT(t, pme >> 63);
    const u64 past_end[] = {0x3fffc0, 1ull << 35, (1ull << 35) + code_entry};
    for (u64 pos : past_end)
        if (!KT_EXPECT_EQ(t, sys_pread64(static_cast<unsigned>(fd), reinterpret_cast<char*>(&pme), 8, 0,
                                         static_cast<u32>(pos), static_cast<u32>(pos >> 32)),
                          0))
            printk("  pagemap at %llx\n", pos);
    ignore_result(sys_close(static_cast<unsigned>(fd)));

    // clear_refs 4 from a writer without CAP_SYS_ADMIN clears the task's
    // soft-dirty state but leaves every reader's pagemap format alone: an
    // unmapped page still reads with the old page-shift bits.
    snprintf(path, sizeof path, "%s/%d/pagemap", kMount, p.pid);
    long pm = sys_openat(AT_FDCWD, path, O_RDONLY, 0);
    KT_ASSERT(t, pm >= 0);
    {
        user_scope as(0);
        KT_EXPECT_EQ(t, put(p.pid, "clear_refs", "4"), 1);
    }
    u64 entry = 0;
    KT_EXPECT_EQ(t, sys_pread64(static_cast<unsigned>(pm), reinterpret_cast<char*>(&entry), 8, 0, 0, 0), 8);
    KT_EXPECT_EQ(t, entry, 12ull << 55);
    ignore_result(sys_close(static_cast<unsigned>(pm)));

    KT_EXPECT_EQ(t, text(p.pid, "personality", buf, sizeof buf), 9);
    KT_EXPECT_STREQ(t, buf, "00000000\n");
    // Asleep in the kernel: wchan names a function, with no newline.
    n = text(p.pid, "wchan", buf, sizeof buf);
    KT_EXPECT(t, n > 0 && buf[n - 1] != '\n' && !(buf[0] >= '0' && buf[0] <= '9'));
    n = text(p.pid, "oom_score", buf, sizeof buf);
    KT_EXPECT(t, n >= 2 && buf[0] >= '0' && buf[0] <= '9' && buf[n - 1] == '\n');

    // The core filter: the default, all seven bits, a value that is no number.
    KT_EXPECT_EQ(t, text(p.pid, "coredump_filter", buf, sizeof buf), 9);
    KT_EXPECT_STREQ(t, buf, "00000023\n");
    KT_EXPECT_EQ(t, put(p.pid, "coredump_filter", "0x7f"), 4);
    text(p.pid, "coredump_filter", buf, sizeof buf);
    KT_EXPECT_STREQ(t, buf, "0000007f\n");
    KT_EXPECT_EQ(t, put(p.pid, "coredump_filter", "zz"), -EINVAL);

    // The adjustments on both scales, with and without CAP_SYS_RESOURCE.
    const struct {
        const char* file;
        const char* value;
        bool privileged;
        long result;
        const char* adj;      // oom_score_adj afterwards
        const char* legacy;   // oom_adj afterwards
    } cases[] = {
        {"oom_score_adj", "-500", false, -EACCES, "0\n", "0\n"},  // below the floor 0
        {"oom_score_adj", "-500", true, 4, "-500\n", "-8\n"},      // floor follows
        {"oom_score_adj", "-400", false, 4, "-400\n", "-6\n"},
        {"oom_score_adj", "-600", false, -EACCES, "-400\n", "-6\n"},
        {"oom_score_adj", "1001", true, -EINVAL, "-400\n", "-6\n"},
        {"oom_adj", "-17", true, 3, "-1000\n", "-17\n"},
        {"oom_adj", "15", true, 2, "1000\n", "15\n"},
        {"oom_adj", "-17", false, -EACCES, "1000\n", "15\n"},
        {"oom_adj", "8", true, 1, "470\n", "7\n"},
        {"oom_adj", "-18", true, -EINVAL, "470\n", "7\n"},
    };
    for (const auto& c : cases) {
        long r;
        if (c.privileged) {
            r = put(p.pid, c.file, c.value);
        } else {
            user_scope as(0);  // the owner, without the capability
            r = put(p.pid, c.file, c.value);
        }
        bool ok = KT_EXPECT_EQ(t, r, c.result);
        text(p.pid, "oom_score_adj", buf, sizeof buf);
        ok &= KT_EXPECT_STREQ(t, buf, c.adj);
        text(p.pid, "oom_adj", buf, sizeof buf);
        ok &= KT_EXPECT_STREQ(t, buf, c.legacy);
        if (!ok) printk("  case: %s %s\n", c.file, c.value);
    }
}

// cmdline holds at most a page of the arguments; a program that wrote its
// title over the arguments' final NUL shows the title running on into the
// environment, up to the first NUL.
KTEST_SUITE(proc_pid_cmdline_of_a_program) {
    kernel_ds_scope ds;
    proc_mount_scope m(kMount);
    KT_ASSERT(t, m.ok);
    static char words[5][1000];
    const char* argv[6] = {};
    for (int i = 0; i < 5; i++) {
        memset(words[i], 'a' + i, sizeof words[i] - 1);
        words[i][sizeof words[i] - 1] = 0;
        argv[i] = words[i];
    }
    const char* const envp[] = {"A=b", nullptr};
    static char buf[4200];
    {
        const program_args args = {argv, envp};
        paused_process p(&args);
        KT_ASSERT(t, p.pid > 0);
        KT_EXPECT_EQ(t, text(p.pid, "cmdline", buf, sizeof buf), 4096);
        KT_EXPECT(t, buf[998] == 'a' && buf[999] == 0 && buf[1000] == 'b' && buf[4095] == 'e');
    }
    const char* const two[] = {"pauser", "one", nullptr};
    const program_args args = {two, envp};
    paused_process p(&args);
    KT_ASSERT(t, p.pid > 0);
    KT_EXPECT_EQ(t, text(p.pid, "cmdline", buf, sizeof buf), 11);
    KT_EXPECT(t, !memcmp(buf, "pauser\0one\0", 11));
    unsigned long start = 0;
    {
        rcu_read_guard rcu;
        if (task_struct* task = find_task_by_pid_ns(p.pid, &init_pid_ns)) start = task->mm->args_start;
    }
    char path[64];
    snprintf(path, sizeof path, "%s/%d/mem", kMount, p.pid);
    long fd = sys_openat(AT_FDCWD, path, O_RDWR, 0);
    KT_ASSERT(t, fd >= 0);
    KT_EXPECT_EQ(t, sys_pwrite64(static_cast<unsigned>(fd), "title-long-", 11, 0, start, 0), 11);
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    long n = text(p.pid, "cmdline", buf, sizeof buf);
    KT_EXPECT_EQ(t, n, 14);
    KT_EXPECT(t, n == 14 && !memcmp(buf, "title-long-A=b", 14));
}

// Which files of root's process another user reaches: the readable texts
// yes; maps, memory, environment, auxv and the writable knobs no.
KTEST_SUITE(proc_pid_permissions_two_users) {
    kernel_ds_scope ds;
    proc_mount_scope m(kMount);
    KT_ASSERT(t, m.ok);
    paused_process p;
    KT_ASSERT(t, p.pid > 0);
    const struct {
        const char* file;
        int flags;
        long as_root, as_other;  // open result: 0 or the error
    } rows[] = {
        {"status", O_RDONLY, 0, 0},
        {"stat", O_RDONLY, 0, 0},
        {"cmdline", O_RDONLY, 0, 0},
        {"maps", O_RDONLY, 0, -EACCES},
        {"wchan", O_RDONLY, 0, 0},
        {"oom_score", O_RDONLY, 0, 0},
        {"coredump_filter", O_RDONLY, 0, 0},
        {"environ", O_RDONLY, 0, -EACCES},
        {"auxv", O_RDONLY, 0, -EACCES},
        {"personality", O_RDONLY, 0, -EACCES},
        {"mem", O_RDONLY, 0, -EACCES},
        {"pagemap", O_RDONLY, 0, -EACCES},
        {"oom_score_adj", O_WRONLY, 0, -EACCES},
        {"coredump_filter", O_WRONLY, 0, -EACCES},
        {"comm", O_WRONLY, 0, -EACCES},
    };
    for (const auto& r : rows) {
        char path[64];
        snprintf(path, sizeof path, "%s/%d/%s", kMount, p.pid, r.file);
        for (int who = 0; who < 2; who++) {
            long fd;
            if (who == 0) {
                fd = sys_openat(AT_FDCWD, path, r.flags, 0);
            } else {
                user_scope as(1000);
                fd = sys_openat(AT_FDCWD, path, r.flags, 0);
            }
            long want = who == 0 ? r.as_root : r.as_other;
            if (fd >= 0) ignore_result(sys_close(static_cast<unsigned>(fd)));
            // Show files check on read: an open that worked must read too.
            if (!KT_EXPECT_EQ(t, fd >= 0 ? 0 : fd, want)) printk("  %s as %s\n", r.file, who ? "other" : "root");
        }
    }
}
