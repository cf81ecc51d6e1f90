// UBIFS figures in simulator instructions (twice the CP0 Count delta): a
// read-only mount of the same image in volumes of growing size, and cold
// sequential reads of a file of LZO data. The volumes sit in UBI on a RAM
// flash, so UBI's reads and checks are counted, the NAND controller's
// transfers are not. Nothing here fails on speed.
#include <asm/timex.h>
#include <ulvek/bug.h>
#include <ulvek/cpumask.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>

#include "ubifs_mount_fixture.h"

namespace {

constexpr unsigned long long INSTR_PER_SEC = 400000000ULL;

u32 since(u32 start) { return static_cast<u32>(get_cycles()) - start; }

}  // namespace

KTEST_SUITE(bench_ubifs) {
    kernel_ds_scope ds;
    cpumask saved = current->cpus_allowed, here;
    cpumask_clear(&here);
    cpumask_set_cpu(smp_processor_id(), &here);
    KT_ASSERT(t, set_cpus_allowed_ptr(current, &here) == 0);

    static constexpr int sizes[] = {40, 80, 160};
    for (int lebs : sizes) {
        ubifs_mount_fixture m("lzo", "bench", false, lebs);
        if (!KT_EXPECT(t, m.volume())) break;
        u32 start = static_cast<u32>(get_cycles());
        int err = m.mount();
        unsigned long long instr = since(start) * 2ULL;
        KT_EXPECT_EQ(t, err, 0);
        pr_info("figure: ubifs read-only mount, %d-LEB volume (%d MiB): %llu guest instructions\n", lebs,
                lebs * UBIFS_FIXTURE_LEB_SIZE >> 20, instr);
        if (lebs != sizes[0]) continue;

        // Cold read of 300000 bytes of LZO data, 8 KiB at a time.
        char p[64];
        long fd = sys_openat(AT_FDCWD, m.at("/files/big", p, sizeof(p)), O_RDONLY, 0);
        KT_ASSERT(t, fd >= 0);
        static char buf[8192];
        long total = 0, n;
        start = static_cast<u32>(get_cycles());
        while ((n = sys_read(fd, buf, sizeof(buf))) > 0) total += n;
        instr = since(start) * 2ULL;
        ignore_result(sys_close(fd));
        KT_EXPECT_EQ(t, total, 300000);
        pr_info("figure: ubifs cold sequential read, LZO: %llu instructions/4KiB, %llu virtual KiB/s\n",
                instr / (total / 4096), total / 1024 * INSTR_PER_SEC / (instr ? instr : 1));
    }
    WARN_ON(set_cpus_allowed_ptr(current, &saved));
}
