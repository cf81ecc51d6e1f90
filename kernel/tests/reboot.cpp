// The reboot system call's guards and harmless commands, and "reboot=".
#include <ulvek/cpu.h>
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/reboot.h>
#include <ulvek/notifier.h>
#include <ulvek/string.h>
#include <ulvek/suspend.h>

KTEST_SUITE(reboot_call_guards) {
    // Wrong guards or an unknown command change nothing.
    KT_EXPECT_EQ(t, sys_reboot(0x12345678, REBOOT_MAGIC2, REBOOT_CMD_HALT, nullptr), -EINVAL);
    KT_EXPECT_EQ(t, sys_reboot(REBOOT_MAGIC1, 1, REBOOT_CMD_HALT, nullptr), -EINVAL);
    KT_EXPECT_EQ(t, sys_reboot(REBOOT_MAGIC1, REBOOT_MAGIC2B, 0x12345678, nullptr), -EINVAL);
    // Every second guard the C library may pass is accepted.
    const unsigned seconds[] = {REBOOT_MAGIC2, REBOOT_MAGIC2A, REBOOT_MAGIC2B, REBOOT_MAGIC2C};
    int saved = C_A_D;
    for (unsigned m2 : seconds) {
        KT_EXPECT_EQ(t, sys_reboot(static_cast<int>(REBOOT_MAGIC1), static_cast<int>(m2), REBOOT_CMD_CAD_OFF, nullptr), 0);
        KT_EXPECT_EQ(t, C_A_D, 0);
        KT_EXPECT_EQ(t, sys_reboot(static_cast<int>(REBOOT_MAGIC1), static_cast<int>(m2), REBOOT_CMD_CAD_ON, nullptr), 0);
        KT_EXPECT_EQ(t, C_A_D, 1);
    }
    C_A_D = saved;
}

// The hibernate command is hibernation's own call: its answer comes back.
// A sleep notifier refuses, so nothing is frozen or written.
KTEST_SUITE(reboot_call_hibernate) {
    static int calls;
    calls = 0;
    static notifier refuse = {};
    refuse.notifier_call = [](notifier*, unsigned long event, void*) -> int {
        if (event != PM_HIBERNATION_PREPARE) return NOTIFY_DONE;
        calls++;
        return notifier_from_errno(-EALREADY);
    };
    KT_ASSERT(t, register_pm_notifier(&refuse) == 0);
    KT_EXPECT_EQ(t, sys_reboot(REBOOT_MAGIC1, REBOOT_MAGIC2, REBOOT_CMD_SW_SUSPEND, nullptr), -EALREADY);
    KT_EXPECT_EQ(t, calls, 1);
    unregister_pm_notifier(&refuse);
}

KTEST_SUITE(reboot_option) {
    struct row {
        const char* text;
        int mode, cpu;
        char type;
    };
    const row rows[] = {
        {"s1", REBOOT_COLD, 1, 'a'},       {"smp1", REBOOT_COLD, 1, 'a'},
        {"s", REBOOT_SOFT, 0, 'a'},        {"w,s1", REBOOT_WARM, 1, 'a'},
        {"h,k", REBOOT_HARD, 0, 'k'},      {"g,x,t", REBOOT_GPIO, 0, 't'},
        {"sx1,w", REBOOT_WARM, 0, 'a'},    // "sx1" is soft mode, then warm
    };
    int mode = reboot_mode, cpu = reboot_cpu, dflt = reboot_default;
    char type = reboot_type;
    for (const row& r : rows) {
        reboot_mode = REBOOT_COLD;
        reboot_cpu = 0;
        reboot_type = 'a';
        char buf[16];
        strlcpy(buf, r.text, sizeof buf);
        KT_EXPECT_EQ(t, reboot_setup(buf), 1);
        KT_EXPECT_EQ(t, reboot_mode, r.mode);
        KT_EXPECT_EQ(t, reboot_cpu, r.cpu);
        KT_EXPECT_EQ(t, reboot_type, r.type);
        KT_EXPECT_EQ(t, reboot_default, 0);
    }
    // A malformed number ends the option: what follows is not read.
    reboot_mode = REBOOT_COLD;
    char bad[] = "s1q,w";
    reboot_setup(bad);
    KT_EXPECT_EQ(t, reboot_mode, REBOOT_COLD);
    reboot_mode = mode;
    reboot_cpu = cpu;
    reboot_type = type;
    reboot_default = dflt;
}

// The restart runs on the chosen CPU, or on the first online one when the
// chosen one is offline or does not exist.
KTEST_SUITE(reboot_cpu_choice) {
    const int saved = reboot_cpu;
    struct {
        int chosen;
        bool second_down;
        int want;
    } const cases[] = {{1, false, 1}, {0, false, 0}, {5, false, 0}, {1, true, 0}};
    for (const auto& c : cases) {
        if (c.second_down && !KT_EXPECT_EQ(t, cpu_down(1), 0)) continue;
        reboot_cpu = c.chosen;
        KT_EXPECT_EQ(t, reboot_target_cpu(), c.want);
        if (c.second_down) KT_EXPECT_EQ(t, cpu_up(1), 0);
    }
    reboot_cpu = saved;
}
