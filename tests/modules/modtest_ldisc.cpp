// Test module: N_TTY's operations registered again as discipline 25
// ("modtest"), so that tests can switch a line to a discipline whose code
// lives in a module.
#include <ulvek/module.h>
#include <ulvek/tty.h>

namespace {

constexpr int kModtestLdisc = 25;
ldisc_ops modtest_ldisc;

int modtest_ldisc_load() {
    n_tty_inherit_ops(&modtest_ldisc);
    modtest_ldisc.name = "modtest";
    modtest_ldisc.owner = THIS_MODULE;
    return tty_register_ldisc(kModtestLdisc, &modtest_ldisc);
}

void modtest_ldisc_unload() { ignore_result(tty_unregister_ldisc(kModtestLdisc)); }

}  // namespace

MODULE_LICENSE("GPL");
module_init(modtest_ldisc_load);
module_exit(modtest_ldisc_unload);
