// The unwinder on known call chains, and the symbol table behind it.
#include <asm/unwind.h>
#include <ulvek/completion.h>
#include <ulvek/kallsyms.h>
#include <ulvek/kernel.h>
#include <ulvek/kthread.h>
#include <ulvek/ktest.h>
#include <ulvek/sched.h>
#include <ulvek/string.h>

namespace {

constexpr int kDepth = 3;

struct walk {
    unsigned long pcs[8];
    int n;
};

// Reads this function's own sp, pc and ra and walks out from there.
[[gnu::noinline]] void chain_leafmost(walk* w) {
    unsigned long sp, pc, ra;
    __asm__ __volatile__(
        "	.set	push\n"
        "	.set	noreorder\n"
        "	move	%0, $29\n"
        "	bal	1f\n"
        "	 move	%2, $31\n"
        "1:	move	%1, $31\n"
        "	.set	pop\n"
        : "=r"(sp), "=r"(pc), "=r"(ra)
        :
        : "$31");
    w->n = 0;
    while (pc && w->n < 8) {
        w->pcs[w->n++] = pc;
        pc = unwind_stack(current, &sp, pc, &ra);
    }
}

// Each level keeps a frame of its own (a call after the inner one).
[[gnu::noinline]] void chain_middle(walk* w) {
    chain_leafmost(w);
    __asm__ __volatile__("" ::: "memory");
}
[[gnu::noinline]] void chain_outer(walk* w) {
    chain_middle(w);
    __asm__ __volatile__("" ::: "memory");
}

template <typename Fn>
bool in_function(unsigned long pc, Fn* fn) {
    unsigned long size, offset;
    if (!kallsyms_lookup_size_offset(pc, &size, &offset)) return false;
    return pc - offset == reinterpret_cast<unsigned long>(fn);
}

// The wait channel of a thread asleep two scheduler layers down (the
// completion wait, then schedule_timeout and schedule) is its own caller.
[[gnu::noinline]] void park_in_completion(completion* c) {
    wait_for_completion(c);
    __asm__ __volatile__("" ::: "memory");
}

int wchan_sleeper(void* arg) {
    park_in_completion(static_cast<completion*>(arg));
    while (!kthread_should_stop()) schedule_timeout_uninterruptible(1);
    return 0;
}

}  // namespace

KTEST_SUITE(unwind_known_chain) {
    walk w = {};
    chain_outer(&w);
    KT_ASSERT(t, w.n >= kDepth);
    KT_EXPECT(t, in_function(w.pcs[0], chain_leafmost));
    KT_EXPECT(t, in_function(w.pcs[1], chain_middle));
    KT_EXPECT(t, in_function(w.pcs[2], chain_outer));
}

KTEST_SUITE(prologue_analysis) {
    // addiu sp,-32; sw ra,28(sp): a frame of 32 with ra in word 7. A store
    // of ra before sp moves is no save (a leaf).
    static const u32 nested[] = {0x27bdffe0, 0xafbf001c, 0x03e00008, 0x27bd0020};
    static const u32 early_ra[] = {0xafbf001c, 0x27bdffe0, 0x03e00008, 0x27bd0020};
    prologue_facts f = {reinterpret_cast<unsigned long>(nested), sizeof(nested), 0, -1};
    KT_EXPECT_EQ(t, get_frame_info(&f), 0);
    KT_EXPECT_EQ(t, f.frame_bytes, 32);
    KT_EXPECT_EQ(t, f.ra_slot, 7);
    f = {reinterpret_cast<unsigned long>(early_ra), sizeof(early_ra), 0, -1};
    KT_EXPECT_EQ(t, get_frame_info(&f), 1);
    KT_EXPECT_EQ(t, f.ra_slot, -1);
    f = {0, 0, 0, -1};
    KT_EXPECT_EQ(t, get_frame_info(&f), -1);
}

KTEST_SUITE(kallsyms_lookup) {
    char buf[KSYM_SYMBOL_LEN], want[KSYM_SYMBOL_LEN];
    unsigned long addr = reinterpret_cast<unsigned long>(&unwind_stack_by_address);
    unsigned long size, offset;
    KT_ASSERT(t, kallsyms_lookup_size_offset(addr + 8, &size, &offset));
    KT_EXPECT_EQ(t, offset, 8ul);
    KT_EXPECT(t, size > 8);
    sprint_symbol(buf, addr + 8);
    snprintf(want, sizeof(want), "unwind_stack_by_address+0x8/%#lx", size);
    KT_EXPECT_STREQ(t, buf, want);
    KT_EXPECT_EQ(t, kallsyms_lookup_name("unwind_stack_by_address"), addr);
    KT_EXPECT_EQ(t, kallsyms_lookup_name("no_such_symbol_anywhere"), 0ul);
    // A return address just past a function is attributed to it.
    sprint_backtrace(buf, addr + size);
    snprintf(want, sizeof(want), "unwind_stack_by_address+%#lx/%#lx", size, size);
    KT_EXPECT_STREQ(t, buf, want);
    // Data is no text.
    KT_EXPECT(t, !kallsyms_lookup_size_offset(reinterpret_cast<unsigned long>(buf), &size, &offset));
}

KTEST_SUITE(wchan_skips_scheduler_frames) {
    DECLARE_COMPLETION(go);
    task_struct* k = kthread_run(wchan_sleeper, &go, "kt-wchan");
    KT_ASSERT(t, !IS_ERR(k));
    get_task_struct(k);
    while (!wait_task_inactive(k, TASK_UNINTERRUPTIBLE)) schedule_timeout_uninterruptible(1);
    unsigned long pc = get_wchan(k);
    KT_EXPECT(t, in_function(pc, park_in_completion));
    KT_EXPECT(t, !in_sched_functions(pc));
    // The scheduler's own range: its entry and the completion wait are in
    // it, this test is not.
    KT_EXPECT(t, in_sched_functions(reinterpret_cast<unsigned long>(&schedule)));
    KT_EXPECT(t, in_sched_functions(reinterpret_cast<unsigned long>(&wait_for_completion)));
    KT_EXPECT(t, !in_sched_functions(reinterpret_cast<unsigned long>(&park_in_completion)));
    // Nothing to report for the running task.
    KT_EXPECT_EQ(t, get_wchan(current), 0ul);
    complete(&go);
    ignore_result(kthread_stop(k));
    put_task_struct(k);
}
