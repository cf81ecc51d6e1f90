// The uevent helper program: started without waiting for it, with the
// event's subsystem as its argument and every variable as its environment,
// also when the event fills all 32 slots.
#undef KTEST_GROUP
#define KTEST_GROUP "lib-uevent"
#include <ulvek/delay.h>
#include <ulvek/kobject.h>
#include <ulvek/ktest.h>
#include <ulvek/string.h>

#include "fs/tests/fixture.h"

namespace {

constexpr char kHelper[] =
    "#!/bin/sh\n"
    "sleep 0.2\n"
    "{ echo \"$1\"; env | sort; } > /uevt/out.tmp && mv /uevt/out.tmp /uevt/out\n";

// The kset's own variables: with ACTION, DEVPATH, SUBSYSTEM, SEQNUM, HOME
// and PATH they take all 32 slots.
constexpr int kOwnVars = 26;
int fill_env(kset*, kobject*, kobj_uevent_env* env) {
    for (int i = 0; i < kOwnVars; i++)
        if (int err = add_uevent_var(env, "KT_VAR%02d=%d", i, i)) return err;
    return 0;
}
const char* subsystem_name(kset*, kobject*) { return "ktuevent"; }
constexpr kset_uevent_ops fill_ops = {nullptr, subsystem_name, fill_env};

}  // namespace

KTEST_SUITE(uevent_helper_full_environment) {
    kernel_ds_scope ds;
    ignore_result(sys_mkdir("/uevt", 0755));
    KT_ASSERT(t, write_file("/uevt/helper", kHelper) > 0);
    KT_ASSERT(t, sys_chmod("/uevt/helper", 0755) == 0);
    kset* ks = kset_create_and_add("kt_uevent_set", &fill_ops, nullptr);
    KT_ASSERT(t, ks != nullptr);
    kobject* kobj = kobject_create_and_add("member", nullptr);
    KT_ASSERT(t, kobj != nullptr);
    char saved[sizeof uevent_helper];
    memcpy(saved, uevent_helper, sizeof saved);
    strlcpy(uevent_helper, "/uevt/helper", sizeof uevent_helper);
    kobj->kset = ks;
    // Back before the helper is done: nobody waits for it.
    KT_EXPECT_EQ(t, kobject_uevent(kobj, KOBJ_CHANGE), 0);
    char out[1024] = {};
    KT_EXPECT(t, read_file("/uevt/out", out, sizeof out) < 0);
    for (int i = 0; i < 100 && read_file("/uevt/out", out, sizeof out) <= 0; i++) msleep(50);
    memcpy(uevent_helper, saved, sizeof saved);
    KT_EXPECT(t, !strncmp(out, "ktuevent\n", 9));
    KT_EXPECT(t, strstr(out, "\nACTION=change\n") && strstr(out, "\nKT_VAR00=0\n") && strstr(out, "\nKT_VAR25=25\n"));
    KT_EXPECT(t, strstr(out, "\nHOME=/\n") && strstr(out, "\nPATH=/sbin:/bin:/usr/sbin:/usr/bin\n"));
    kobj->kset = nullptr;
    kobject_put(kobj);
    kset_unregister(ks);
    ignore_result(sys_unlink("/uevt/out"));
    ignore_result(sys_unlink("/uevt/helper"));
    ignore_result(sys_rmdir("/uevt"));
}
