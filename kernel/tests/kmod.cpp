// Module requests: modprobe runs with the exact arguments and environment
// and its exit status comes back (and a new PHY asks for its driver); the
// refusals come before any program.
#include <ulvek/crypto.h>
#include <ulvek/delay.h>
#include <ulvek/kmod.h>
#include <ulvek/mount.h>
#include <ulvek/notifier.h>
#include <ulvek/phy.h>
#include <ulvek/sched.h>
#include <ulvek/signal_group.h>

#include "fs/tests/fixture.h"
#include "kernel/sched/tests/kthread_fixture.h"

namespace {

constexpr char kStub[] =
    "#!/bin/sh\n"
    "echo \"$0 $* $HOME $TERM $PATH\" > /kmodt/out\n"
    "exit 3\n";

// Puts a stand-in for modprobe at DIR/modprobe and points module requests
// at it; the path it replaces goes to `saved`.
bool install_modprobe(const char* dir, const char* text, char (&saved)[KMOD_PATH_LEN]) {
    char path[KMOD_PATH_LEN];
    snprintf(path, sizeof(path), "%s/modprobe", dir);
    ignore_result(sys_mkdir(dir, 0755));
    if (write_file(path, text) <= 0 || sys_chmod(path, 0755) != 0) return false;
    strlcpy(saved, modprobe_path, KMOD_PATH_LEN);
    strlcpy(modprobe_path, path, KMOD_PATH_LEN);
    return true;
}

int cleanups;
void count_cleanup(umh_request*) { cleanups++; }

// In the helper's child: its parent, the waiting thread, now ignores
// SIGCHLD, so the child is reaped as it exits and no status is collected.
int unwaitable_child(umh_request*, cred*) {
    task_struct* parent = current->real_parent;
    spin_lock_irq(&parent->sighand->siglock);
    parent->sighand->action[SIGCHLD - 1].sa_handler = SIG_IGN;
    spin_unlock_irq(&parent->sighand->siglock);
    return -EPERM;
}

// A helper that runs longer than a disable waits for.
int run_long_helper(void*) {
    static char sh[] = "/bin/sh", c[] = "-c", cmd[] = "sleep 6";
    static char* argv[] = {sh, c, cmd, nullptr};
    static char* envp[] = {nullptr};
    return call_usermodehelper(sh, argv, envp, UMH_WAIT_PROC);
}

}  // namespace

KTEST_SUITE(kmod_request_module) {
    kernel_ds_scope ds;
    char saved[KMOD_PATH_LEN];
    KT_ASSERT(t, install_modprobe("/kmodt", kStub, saved));

    // Waiting gives the program's exit status.
    KT_EXPECT_EQ(t, request_module("ktest-absent-%d", 7), 3 << 8);
    char out[128] = {};
    KT_EXPECT(t, read_file("/kmodt/out", out, sizeof(out)) > 0);
    KT_EXPECT_STREQ(t, out, "/kmodt/modprobe -q -- ktest-absent-7 / ulvek /sbin:/usr/sbin:/bin:/usr/bin\n");

    // A PHY made for an identifier asks for a driver by the identifier's
    // alias, its 32 bits highest first, without waiting for the program.
    mii_bus* bus = mdiobus_alloc();
    KT_ASSERT(t, bus != nullptr);
    strlcpy(bus->id, "kt-kmod", sizeof bus->id);
    phy_device* phy = phy_device_create(bus, 3, 0x600d8410, false, nullptr);
    KT_ASSERT(t, !IS_ERR(phy));
    for (int i = 0; i < 200; i++) {
        memset(out, 0, sizeof out);
        if (read_file("/kmodt/out", out, sizeof(out)) > 0 && strstr(out, "mdio:")) break;
        msleep(10);
    }
    KT_EXPECT_STREQ(t, out,
                    "/kmodt/modprobe -q -- mdio:01100000000011011000010000010000 / ulvek "
                    "/sbin:/usr/sbin:/bin:/usr/bin\n");
    phy_device_free(phy);
    mdiobus_free(bus);

    // A name of 60 characters or more is refused before anything runs.
    char long_name[61];
    memset(long_name, 'm', 60);
    long_name[60] = '\0';
    KT_EXPECT_EQ(t, request_module("%s", long_name), -ENAMETOOLONG);
    // No program: nothing to ask.
    modprobe_path[0] = '\0';
    KT_EXPECT_EQ(t, request_module("ktest-absent"), 0);
    strlcpy(modprobe_path, saved, sizeof(modprobe_path));

    // Disabled helpers refuse at once, and the request is cleaned up.
    cleanups = 0;
    __usermodehelper_set_disable_depth(UMH_DISABLED);
    umh_request* r = call_usermodehelper_setup("/bin/true", nullptr, nullptr, gfp_kernel, nullptr, count_cleanup,
                                               nullptr);
    KT_ASSERT(t, r != nullptr);
    KT_EXPECT_EQ(t, call_usermodehelper_exec(r, UMH_NO_WAIT), -EBUSY);
    KT_EXPECT_EQ(t, usermodehelper_read_trylock(), -EAGAIN);
    __usermodehelper_set_disable_depth(UMH_ENABLED);
    KT_EXPECT_EQ(t, cleanups, 1);
    KT_EXPECT_EQ(t, usermodehelper_read_trylock(), 0);
    usermodehelper_read_unlock();

    // A helper whose exit status cannot be collected reports -ECHILD, not
    // what its exec step left.
    r = call_usermodehelper_setup("/bin/true", nullptr, nullptr, gfp_kernel, unwaitable_child, nullptr, nullptr);
    KT_ASSERT(t, r != nullptr);
    KT_EXPECT_EQ(t, call_usermodehelper_exec(r, UMH_WAIT_PROC), -ECHILD);

    // Disabling waits for running helpers; one that outlasts the 5 s gives
    // the helpers back.
    KT_EXPECT_EQ(t, __usermodehelper_disable(0), -EINVAL);
    KT_EXPECT_EQ(t, __usermodehelper_disable(UMH_DISABLED), 0);  // none running
    KT_EXPECT(t, usermodehelper_disabled());
    __usermodehelper_set_disable_depth(UMH_ENABLED);
    task_struct* k = ktest_threads::start(run_long_helper, nullptr, "kt-umh");
    KT_ASSERT(t, k);
    msleep(100);  // the helper is waited for by now
    KT_EXPECT_EQ(t, __usermodehelper_disable(UMH_DISABLED), -EAGAIN);
    KT_EXPECT(t, !usermodehelper_disabled());
    KT_EXPECT_EQ(t, ktest_threads::finish(k), 0);

    ignore_result(sys_unlink("/kmodt/out"));
    ignore_result(sys_unlink("/kmodt/modprobe"));
    ignore_result(sys_rmdir("/kmodt"));
}

namespace {

constexpr char kLogStub[] =
    "#!/bin/sh\n"
    "echo \"$*\" >> /kmodc/log\n"
    "exit 1\n";

}  // namespace

// A crypto lookup of a name nobody provides asks for "crypto-NAME" and then
// "crypto-NAME-all" (only the first when it wants an implementation that
// needs no fallback); an announcement no listener takes asks for the
// crypto manager's module and is sent again.
KTEST_SUITE(crypto_lookup_module_requests) {
    kernel_ds_scope ds;
    char saved[KMOD_PATH_LEN];
    KT_ASSERT(t, install_modprobe("/kmodc", kLogStub, saved));
    KT_EXPECT_EQ(t, crypto_has_alg("ktxyz", 0, 0), 0);
    KT_EXPECT_EQ(t, crypto_has_alg("ktfb", 0, CRYPTO_ALG_NEED_FALLBACK), 0);
    KT_EXPECT_EQ(t, crypto_probing_notify(0x7f, nullptr), NOTIFY_DONE);
    strlcpy(modprobe_path, saved, sizeof(modprobe_path));
    char log[256] = {};
    KT_EXPECT(t, read_file("/kmodc/log", log, sizeof(log)) > 0);
    KT_EXPECT_STREQ(t, log, "-q -- crypto-ktxyz\n-q -- crypto-ktxyz-all\n-q -- crypto-ktfb\n-q -- cryptomgr\n");
    ignore_result(sys_unlink("/kmodc/log"));
    ignore_result(sys_unlink("/kmodc/modprobe"));
    ignore_result(sys_rmdir("/kmodc"));
}
