// Test module: parameters, exported symbols, a device file it provides,
// and relocations of every kind the loader handles.
#include <ulvek/fs.h>
#include <ulvek/miscdevice.h>
#include <ulvek/module.h>
#include <ulvek/printk.h>

#include "modtest_base.h"

namespace {

int count = 7;
char* label = nullptr;
bool verbose = false;
int pair[2];  // R_MIPS_32 against data, HI16/LO16 pairs against the same symbol

int modtest_open(inode*, file*) { return 0; }

const file_operations modtest_fops = {
    .owner = THIS_MODULE,
    .open = modtest_open,
};

miscdevice modtest_dev = {.minor = 253, .name = "modtest", .fops = &modtest_fops};

int __init modtest_base_init() {
    pair[0] = count;
    pair[1] = count + 1;
    if (verbose) pr_info("modtest_base: count %d label %s\n", count, label ? label : "(none)");
    return misc_register(&modtest_dev);
}

void modtest_base_exit() { ignore_result(misc_deregister(&modtest_dev)); }

}  // namespace

// A note section: shown under /sys/module/modtest_base/notes.
asm(".pushsection .note.modtest, \"a\", @note\n\t.balign 4\n\t.long 8, 4, 1\n\t.asciz \"modtest\"\n"
    "\t.balign 4\n\t.long 0x1234\n\t.popsection");

module_param(count, int, 0644);
MODULE_PARM_DESC(count, "a counter the tests read and set");
module_param(label, charp, 0444);
MODULE_PARM_DESC(label, "a label the tests read");
module_param(verbose, bool, 0);
MODULE_PARM_DESC(verbose, "log more");
MODULE_VERSION("1.2");
MODULE_LICENSE("GPL");

int modtest_base_calls;

int modtest_base_add(int x) {
    modtest_base_calls++;
    return pair[0] + x;
}
EXPORT_SYMBOL(modtest_base_add);
EXPORT_SYMBOL(modtest_base_calls);

module_init(modtest_base_init);
module_exit(modtest_base_exit);
