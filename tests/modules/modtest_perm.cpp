// Test module with an init function and no exit function: it cannot be
// unloaded.
#include <ulvek/module.h>

namespace {
int __init modtest_perm_init() { return 0; }
}  // namespace

module_init(modtest_perm_init);
