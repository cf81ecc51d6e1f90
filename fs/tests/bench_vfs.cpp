// File-layer figures in simulator instructions (twice the CP0 Count delta):
// stat of a cached path five deep, open+close, a 4 KiB read from the page
// cache, and pipe throughput between two processes. Nothing here fails on speed.
#include <asm/timex.h>
#include <ulvek/bug.h>
#include <ulvek/cpumask.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/signal.h>

#include "fixture.h"

extern "C" {
long sys_wait4(int upid, int* stat_addr, int options, struct rusage* ru);
int kernel_thread(int (*fn)(void*), void* arg, unsigned long flags);
}

namespace {

constexpr unsigned long long INSTR_PER_SEC = 400000000ULL;
constexpr int kRounds = 64;

// Instructions per call: the cheapest of several runs of kRounds calls, so a
// tick or a migration in one run does not count.
template <typename Op>
unsigned long per_call(Op op) {
    u32 best = ~0u;
    for (int run = 0; run < 5; run++) {
        u32 start = static_cast<u32>(get_cycles());
        for (int k = 0; k < kRounds; k++) op();
        u32 took = static_cast<u32>(get_cycles()) - start;
        if (took < best) best = took;
    }
    return best * 2UL / kRounds;
}

struct pipe_feed {
    int wfd;
    unsigned long bytes;
};

int pipe_writer(void* arg) {
    auto* feed = static_cast<pipe_feed*>(arg);
    kernel_ds_scope ds;
    static char chunk[4096];
    for (unsigned long sent = 0; sent < feed->bytes; sent += sizeof chunk)
        if (sys_write(feed->wfd, chunk, sizeof chunk) != sizeof chunk) do_exit(1 << 8);
    do_exit(0);
}

}  // namespace

KTEST_SUITE(bench_file_layer) {
    kernel_ds_scope ds;
    // Each CPU has its own Count register: the measuring task stays on one.
    cpumask saved = current->cpus_allowed, here;
    cpumask_clear(&here);
    cpumask_set_cpu(smp_processor_id(), &here);
    KT_ASSERT(t, set_cpus_allowed_ptr(current, &here) == 0);
    scratch_fs fs("bv", "tmpfs");
    KT_ASSERT(t, fs.ok());
    const char* const dirs[] = {"/bv/b", "/bv/b/c", "/bv/b/c/d"};
    for (const char* d : dirs) KT_ASSERT(t, sys_mkdir(d, 0755) == 0);
    static char page[4096];
    KT_ASSERT(t, write_file("/bv/b/c/d/e", "") == 0);
    long fd = sys_openat(AT_FDCWD, "/bv/b/c/d/e", O_RDWR, 0);
    KT_ASSERT(t, fd >= 0 && sys_write(fd, page, sizeof page) == sizeof page);

    user_stat64 st;
    int fails = 0;
    unsigned long stat_cost = per_call([&] { fails += sys_stat64("/bv/b/c/d/e", &st) != 0; });
    unsigned long open_close = per_call([&] {
        long f = sys_openat(AT_FDCWD, "/bv/b/c/d/e", O_RDONLY, 0);
        fails += f < 0;
        ignore_result(sys_close(f));
    });
    unsigned long read_cost = per_call([&] { fails += sys_pread64(fd, page, sizeof page, 0, 0, 0) != sizeof page; });
    ignore_result(sys_close(fd));
    KT_EXPECT_EQ(t, fails, 0);

    // 1 MiB through a pipe from a second process.
    int p[2];
    KT_ASSERT(t, sys_pipe2(p, 0) == 0);
    pipe_feed feed = {p[1], 1 << 20};
    u32 start = static_cast<u32>(get_cycles());
    int pid = kernel_thread(pipe_writer, &feed, SIGCHLD);
    KT_ASSERT(t, pid > 0);
    unsigned long got = 0;
    for (long n; got < feed.bytes && (n = sys_read(p[0], page, sizeof page)) > 0;) got += n;
    u32 took = static_cast<u32>(get_cycles()) - start;
    int status = -1;
    KT_EXPECT_EQ(t, sys_wait4(pid, &status, 0, nullptr), pid);
    KT_EXPECT_EQ(t, got, feed.bytes);
    ignore_result(sys_close(p[0]));
    ignore_result(sys_close(p[1]));
    unsigned long long instr = took * 2ULL;
    WARN_ON(set_cpus_allowed_ptr(current, &saved));

    pr_info("figure: stat of a cached path 5 deep: %lu guest instructions\n", stat_cost);
    pr_info("figure: open+close: %lu guest instructions\n", open_close);
    pr_info("figure: 4 KiB read from the page cache: %lu guest instructions\n", read_cost);
    pr_info("figure: pipe, 1 MiB between two processes: %llu instructions/4KiB, %llu virtual KiB/s\n",
            instr / (feed.bytes / 4096), feed.bytes / 1024 * INSTR_PER_SEC / (instr ? instr : 1));
}
