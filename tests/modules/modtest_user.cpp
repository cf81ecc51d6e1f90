// Test module that imports from modtest_base: loads only after it and
// holds it loaded.
#include <ulvek/module.h>
#include <ulvek/printk.h>

#include "modtest_base.h"

namespace {

int seen;

int __init modtest_user_init() {
    seen = modtest_base_add(100);
    pr_info("modtest_user: base says %d\n", seen);
    return 0;
}

void modtest_user_exit() {}

}  // namespace

int modtest_user_seen() { return seen; }

module_init(modtest_user_init);
module_exit(modtest_user_exit);
