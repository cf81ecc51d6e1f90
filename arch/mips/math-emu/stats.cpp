// The emulator's counters in debugfs: mips/fpuemustats holds one read-only
// file per counter, each the sum over the online CPUs.
#include <asm/fpu_emulator.h>
#include <asm/setup.h>
#include <asm/uaccess.h>
#include <ulvek/debugfs.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/init.h>
#include <ulvek/kernel.h>
#include <ulvek/sched.h>

// Out of cp1emu.cpp, whose code may clobber s0-s7 (see entry.S).
void* task_fpu_context(task_struct* t) { return &t->thread.fpu; }

u64 fpuemu_stat_get(unsigned offset) {
    u64 sum = 0;
    unsigned cpu;
    for_each_online_cpu(cpu) {
        const char* rec = reinterpret_cast<const char*>(&per_cpu(fpuemustats, cpu));
        sum += *reinterpret_cast<const u32*>(rec + offset);
    }
    return sum;
}

namespace {

struct counter_file {
    const char* name;
    unsigned offset;
};

#define COUNTER(field) {#field, __builtin_offsetof(mips_fpu_emulator_stats, field)}
constexpr counter_file counters[] = {
    COUNTER(emulated),        COUNTER(loads),           COUNTER(stores),          COUNTER(cp1ops),
    COUNTER(cp1xops),         COUNTER(errors),          COUNTER(ieee754_inexact), COUNTER(ieee754_underflow),
    COUNTER(ieee754_overflow), COUNTER(ieee754_zerodiv), COUNTER(ieee754_invalidop),
};
#undef COUNTER

ssize_t read_counter(file* f, char* user_buf, size_t count, loff_t* ppos) {
    const auto* c = static_cast<const counter_file*>(file_inode(f)->i_private);
    char text[24];
    int len = scnprintf(text, sizeof(text), "%llu\n", static_cast<unsigned long long>(fpuemu_stat_get(c->offset)));
    if (*ppos < 0) return -EINVAL;
    if (*ppos >= len) return 0;
    size_t n = min(count, static_cast<size_t>(len - *ppos));
    if (copy_to_user(user_buf, text + *ppos, n)) return -EFAULT;
    *ppos += static_cast<loff_t>(n);
    return static_cast<ssize_t>(n);
}

constexpr file_operations counter_fops = {
    .llseek = default_llseek,
    .read = read_counter,
};

int __init debugfs_fpuemu() {
    if (!mips_debugfs_dir) return -ENODEV;
    dentry* dir = debugfs_create_dir("fpuemustats", mips_debugfs_dir);
    if (!dir) return -ENOMEM;
    for (const counter_file& c : counters)
        if (IS_ERR_OR_NULL(debugfs_create_file(c.name, 0444, dir, const_cast<counter_file*>(&c), &counter_fops)))
            return -ENOMEM;
    return 0;
}
device_initcall(debugfs_fpuemu);

}  // namespace
