// How long the box stays suspended: a histogram of injected sleep times by
// the number of significant bits of their whole seconds.
#include <ulvek/debugfs.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/init.h>
#include <ulvek/printk.h>
#include <ulvek/seq_file.h>
#include <ulvek/timekeeping.h>

namespace {
enum : unsigned { NUM_BINS = 32 };
constinit unsigned int sleep_time_bin[NUM_BINS];

unsigned int bin_of(u32 sec) { return sec ? 32 - __builtin_clz(sec) : 0; }
}  // namespace

// The text of the debug file "sleep_time".
int tk_debug_show_sleep_time(seq_file* s, void*) {
    seq_puts(s, "      time (secs)        count\n");
    seq_puts(s, "------------------------------\n");
    for (unsigned int bin = 0; bin < NUM_BINS; bin++) {
        if (!sleep_time_bin[bin]) continue;
        seq_printf(s, "%10u - %-10u %4u\n", bin ? 1u << (bin - 1) : 0, bin < 32 ? 1u << bin : 0, sleep_time_bin[bin]);
    }
    return 0;
}

void tk_debug_account_sleep_time(timespec64* t) {
    unsigned int bin = bin_of(static_cast<u32>(t->tv_sec));
    // Sleeps of 2^31 s or more have no bin of their own: count them in the last.
    sleep_time_bin[bin < NUM_BINS ? bin : NUM_BINS - 1]++;
}

namespace {

int __init tk_debug_sleep_time_init() {
    dentry* d = debugfs_create_file("sleep_time", 0444, nullptr, nullptr, &single_show_fops<tk_debug_show_sleep_time>);
    if (IS_ERR_OR_NULL(d)) {
        pr_err("Failed to create sleep_time debug file\n");
        return -ENOMEM;
    }
    return 0;
}

}  // namespace
late_initcall(tk_debug_sleep_time_init);
