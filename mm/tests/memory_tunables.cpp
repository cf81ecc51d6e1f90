// The fault-around debug file: values rounded down to a power of two,
// one page at the least (fault-around off), 4 MiB at the most.
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/mm.h>
#include <ulvek/printk.h>

#include "tests/kernel/sysfs-files.h"

KTEST_SUITE(fault_around_bytes_file) {
    kernel_ds_scope ds;
    sysfs_files dbg("/dbgfa", "debugfs");
    KT_ASSERT(t, dbg.mounted());
    unsigned long saved = fault_around_bytes;
    char text[32];
    KT_EXPECT_EQ(t, dbg.read("fault_around_bytes", text, sizeof(text)), 6L);
    KT_EXPECT_STREQ(t, text, "65536\n");
    struct {
        const char* text;
        long ret;
        unsigned long stored;
    } const cases[] = {
        {"100000", 6, 65536}, {"0", 1, 4096},         {"4097", 4, 4096},
        {"4194304", 7, 4194304}, {"0x401000", -EINVAL, 4194304}, {"lots", -EINVAL, 4194304},
    };
    for (auto& c : cases) {
        bool ok = KT_EXPECT_EQ(t, dbg.write("fault_around_bytes", c.text), c.ret);
        ok &= KT_EXPECT_EQ(t, fault_around_bytes, c.stored);
        if (!ok) pr_err("ktest: fault_around_bytes %s\n", c.text);
    }
    fault_around_bytes = saved;
}
