// Execution domains: a registered domain serves its personality numbers
// (newest first), /proc/execdomains lists the domains, and a number that
// no domain serves falls back to the kernel's own.
#include <asm/thread_info.h>
#include <ulvek/errno.h>
#include <ulvek/exec_domain.h>
#include <ulvek/ktest.h>
#include <ulvek/sched.h>
#include <ulvek/string.h>

#include "tests/kernel/sysfs-files.h"

KTEST_SUITE(exec_domain_registry) {
    static exec_domain eight = {.name = "ktest-eight", .handler = nullptr, .pers_low = 8, .pers_high = 9};
    exec_domain* const* now = &current_thread_info()->exec_domain;
    unsigned int saved = current->personality;
    KT_ASSERT(t, *now == &default_exec_domain);

    KT_EXPECT_EQ(t, register_exec_domain(nullptr), -EINVAL);
    KT_EXPECT_EQ(t, register_exec_domain(&eight), 0);
    KT_EXPECT_EQ(t, register_exec_domain(&eight), -EBUSY);
    {
        sysfs_files proc("/tmp/edproc", "proc");
        KT_ASSERT(t, proc.mounted());
        char text[256];
        KT_EXPECT(t, proc.read("execdomains", text, sizeof(text)) > 0);
        KT_EXPECT_STREQ(t, text, "8-9\tktest-eight     \t[kernel]\n0-0\tUlvek           \t[kernel]\n");
    }

    struct {
        unsigned int word;
        const exec_domain* domain;
    } const steps[] = {
        {9 | 0x0400000, &eight},           // the low byte picks; flags are kept
        {0, &default_exec_domain},
        {8, &eight},
        {0xffffffff, &eight},               // a query changes nothing
    };
    for (const auto& s : steps) {
        unsigned int before = current->personality;
        KT_EXPECT_EQ(t, sys_personality(s.word), static_cast<long>(before));
        KT_EXPECT(t, *now == s.domain);
        if (s.word != 0xffffffff) KT_EXPECT_EQ(t, current->personality, s.word);
    }

    KT_EXPECT_EQ(t, unregister_exec_domain(&eight), 0);
    KT_EXPECT_EQ(t, unregister_exec_domain(&eight), -EINVAL);
    KT_EXPECT_EQ(t, sys_personality(0), 8);
    // Nothing serves 9 now (the module request finds none): the kernel's
    // domain, with the word as asked.
    KT_EXPECT_EQ(t, sys_personality(9), 0);
    KT_EXPECT(t, *now == &default_exec_domain);
    KT_EXPECT_EQ(t, current->personality, 9u);
    ignore_result(sys_personality(saved));
}
