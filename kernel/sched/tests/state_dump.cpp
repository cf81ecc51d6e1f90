// Task state dumps: the state letter by the lowest set bit, the saved
// program counter of a sleeping task, "running" for a running one.
#include <asm/unwind.h>
#include <ulvek/completion.h>
#include <ulvek/kthread.h>
#include <ulvek/ktest.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/string.h>

#include "kthread_fixture.h"

namespace {

constexpr unsigned CAPTURE_SIZE = 4096;
constinit char captured[CAPTURE_SIZE];
constinit unsigned captured_len;

void capture(const char* s, unsigned n) {
    unsigned room = CAPTURE_SIZE - 1 - captured_len;
    if (n > room) n = room;
    memcpy(captured + captured_len, s, n);
    captured_len += n;
    captured[captured_len] = '\0';
}

// The first line sched_show_task prints for p.
void first_line(task_struct* p, char* out, unsigned size) {
    void (*saved)(const char*, unsigned) = early_console_write;
    captured_len = 0;
    captured[0] = '\0';
    early_console_write = capture;
    sched_show_task(p);
    early_console_write = saved;
    const char* end = strchr(captured, '\n');
    unsigned n = end ? static_cast<unsigned>(end - captured) : captured_len;
    if (n >= size) n = size - 1;
    memcpy(out, captured, n);
    out[n] = '\0';
}

int wait_on(void* arg) {
    wait_for_completion(static_cast<completion*>(arg));
    return 0;
}

}  // namespace

KTEST_SUITE(task_state_lines) {
    completion release;
    init_completion(&release);
    task_struct* k = ktest_threads::start(wait_on, &release, "dumpme");
    KT_ASSERT(t, k);
    while (read_once(k->state) != TASK_UNINTERRUPTIBLE) schedule_timeout_uninterruptible(1);

    struct {
        long state;
        char letter;
    } const cases[] = {
        {TASK_UNINTERRUPTIBLE, 'D'},
        {TASK_WAKEKILL | TASK_UNINTERRUPTIBLE, 'D'},  // lowest bit only
        {TASK_INTERRUPTIBLE, 'S'},
        {TASK_WAKEKILL, 'K'},
        {0x200, 'P'},
        {0x400, '?'},
        {0x400 | 0x800, '?'},
    };
    char line[128], want[64];
    for (const auto& c : cases) {
        // The thread sleeps until released: its state word is only read.
        k->state = c.state;
        first_line(k, line, sizeof line);
        k->state = TASK_UNINTERRUPTIBLE;
        snprintf(want, sizeof want, "dumpme          %c ", c.letter);
        if (!KT_EXPECT_EQ(t, strncmp(line, want, strlen(want)), 0)) printk("line: %s\n", line);
    }
    // A sleeping task shows its saved program counter as eight digits and
    // its parent, kthreadd.
    first_line(k, line, sizeof line);
    char pc[9] = {};
    memcpy(pc, line + 18, 8);
    KT_EXPECT_EQ(t, simple_strtoul(pc, nullptr, 16), thread_saved_pc(k));
    KT_EXPECT(t, thread_saved_pc(k) != 0);
    snprintf(want, sizeof want, "    0 %5d %6d 0x", k->pid, k->real_parent->pid);
    if (!KT_EXPECT(t, strstr(line, want) != nullptr)) printk("line: %s\n", line);

    first_line(current, line, sizeof line);
    snprintf(want, sizeof want, "%-15.15s R running      0 %5d", current->comm, current->pid);
    if (!KT_EXPECT_EQ(t, strncmp(line, want, strlen(want)), 0)) printk("line: %s\n", line);

    complete(&release);
    KT_EXPECT_EQ(t, ktest_threads::finish(k), 0);
}
