// The log buffer: prefixes and facilities, continuation merging, the line
// limit, wrap-around, /dev/kmsg lines and writes, syslog actions.
#include <asm/timex.h>
#include <asm/uaccess.h>
#include <ulvek/completion.h>
#include <ulvek/console.h>
#include <ulvek/device.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/jiffies.h>
#include <ulvek/kernel.h>
#include <ulvek/kthread.h>
#include <ulvek/ktest.h>
#include <ulvek/panic.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/string.h>
#include <ulvek/syslog.h>
#include <ulvek/workqueue.h>
#include <uapi/ulvek/fcntl.h>

#include "../internal.h"

namespace {

// A copy of the newest record (the console level keeps the test's lines off
// the console, so the checks do not depend on it).
struct rec {
    u64 seq;
    unsigned level, flags, facility;
    char text[LOG_LINE_MAX + 16];
    unsigned len;
    char dict[160];
    unsigned dict_len;
};

rec newest(int back = 0) {
    rec out = {};
    spin_irqsave_guard guard(&logbuf_lock);
    u64 want = log_next_seq - 1 - static_cast<u64>(back);
    u64 seq = log_first_seq;
    u32 idx = log_first_idx;
    while (seq < want) {
        idx = log_next(idx);
        seq++;
    }
    log_record* r = log_from_idx(idx);
    out.seq = seq;
    out.level = log_level_of(r);
    out.flags = log_flags_of(r);
    out.facility = r->facility;
    out.len = r->text_length;
    memcpy(out.text, log_text(r), r->text_length < LOG_LINE_MAX ? r->text_length : LOG_LINE_MAX);
    out.dict_len = r->dict_length < sizeof(out.dict) ? r->dict_length : sizeof(out.dict);
    memcpy(out.dict, log_dict(r), out.dict_len);
    return out;
}

struct quiet_console {
    int saved = console_level;
    quiet_console() { console_level = 0; }
    ~quiet_console() { console_level = saved; }
};

int print_b_line(void* arg) {
    printk("b\n");
    complete(static_cast<completion*>(arg));
    return 0;
}

}  // namespace

KTEST_SUITE(log_prefixes_and_continuation) {
    quiet_console q;
    printk("\0014abc\n");
    rec r = newest();
    KT_EXPECT_EQ(t, r.len, 3u);
    KT_EXPECT(t, !memcmp(r.text, "abc", 3));
    KT_EXPECT_EQ(t, r.level, 4u);
    KT_EXPECT_EQ(t, r.flags, static_cast<unsigned>(LOG_FLAG_PREFIX | LOG_FLAG_NEWLINE));

    // From user space (facility 1) the prefix bytes stay text.
    printk_emit(1, -1, nullptr, 0, "\0014abc\n");
    r = newest();
    KT_EXPECT_EQ(t, r.len, 5u);
    KT_EXPECT_EQ(t, r.facility, 1u);
    KT_EXPECT_EQ(t, r.level, static_cast<unsigned>(default_msg_level));

    // "\001c" is not a prefix.
    printk("\001cx\n");
    r = newest();
    KT_EXPECT_EQ(t, r.len, 3u);

    // Fragments of one task merge into one line.
    u64 before = newest().seq;
    printk(KERN_INFO "a");
    printk("b\n");
    r = newest();
    KT_EXPECT_EQ(t, r.seq, before + 1);
    KT_EXPECT_EQ(t, r.len, 2u);
    KT_EXPECT(t, !memcmp(r.text, "ab", 2));
    KT_EXPECT_EQ(t, r.level, 6u);

    // From another task the open line is closed first: two records.
    before = newest().seq;
    completion done;
    init_completion(&done);
    printk(KERN_INFO "a");
    wake_up_process(kthread_create(print_b_line, &done, "kt-printk"));
    wait_for_completion(&done);
    r = newest();
    KT_EXPECT_EQ(t, r.seq, before + 2);
    KT_EXPECT_EQ(t, r.len, 1u);
    rec first = newest(1);
    KT_EXPECT_EQ(t, first.len, 1u);
    KT_EXPECT_EQ(t, first.text[0], 'a');
    KT_EXPECT(t, first.flags & LOG_FLAG_NEWLINE);
}

// A device's messages carry its subsystem and identity as the record's
// dictionary; names too long for it give a warning and no dictionary.
KTEST_SUITE(log_device_dictionary) {
    quiet_console q;
    class_* cls = class_create(nullptr, "ktdict");
    KT_ASSERT(t, !IS_ERR(cls));
    char long_name[121];
    memset(long_name, 'n', 120);
    long_name[120] = 0;
    struct {
        dev_t devt;
        const char* name;
        const char* device_entry;  // null: no dictionary
    } const cases[] = {
        {MKDEV(240, 7), "ktd0", "DEVICE=c240:7"},
        {0, "ktd1", "DEVICE=+ktdict:ktd1"},
        {0, long_name, nullptr},
    };
    for (const auto& c : cases) {
        device* dev = device_create(cls, nullptr, c.devt, nullptr, "%s", c.name);
        if (!KT_EXPECT(t, !IS_ERR(dev))) continue;
        dev_err(dev, "dictionary test\n");
        rec r = newest();
        if (c.device_entry) {
            static const char subsys[] = "SUBSYSTEM=ktdict";
            KT_EXPECT_EQ(t, r.dict_len, static_cast<unsigned>(sizeof(subsys) + strlen(c.device_entry)));
            KT_EXPECT(t, !memcmp(r.dict, subsys, sizeof(subsys)));
            KT_EXPECT(t, !memcmp(r.dict + sizeof(subsys), c.device_entry, strlen(c.device_entry)));
        } else {
            KT_EXPECT_EQ(t, r.dict_len, 0u);
            rec w = newest(1);
            w.text[w.len] = 0;
            KT_EXPECT(t, w.level == 4 && strstr(w.text, ": device/subsystem name too long"));
        }
        device_unregister(dev);
    }
    class_destroy(cls);
}

KTEST_SUITE(log_line_limit_and_wrap) {
    quiet_console q;
    static char big[1200];
    memset(big, 'x', sizeof(big) - 1);
    big[991] = 0;
    printk("%s", big);  // exactly the limit, no newline: one whole fragment
    // Past 80 % of the continuation buffer the line is stored at once.
    KT_EXPECT_EQ(t, newest().len, 991u);
    printk("\n");
    big[991] = 'x';
    printk(KERN_INFO "%s\n", big);  // cut by the formatter
    KT_EXPECT_EQ(t, newest().len, 991u - 2);  // the prefix took two of the 991

    // A fragment that would overflow the continuation buffer stands alone.
    big[500] = 0;
    printk(KERN_INFO "%s", big);
    big[500] = 'x';
    big[600] = 0;
    printk("%s", big);
    rec r = newest();
    KT_EXPECT(t, r.flags & LOG_FLAG_CONT);
    printk("\n");
    big[600] = 'x';

    // Fill the ring several times over: every record stays reachable from
    // the first one, wrap headers included, and the sequence adds up.
    u64 first_before = log_first_seq;
    big[199] = 0;
    for (int i = 0; i < 300; i++) printk(KERN_INFO "%d %s\n", i, big);
    big[199] = 'x';
    KT_EXPECT(t, log_first_seq > first_before);
    spin_irqsave_guard guard(&logbuf_lock);
    u64 seq = log_first_seq;
    u32 idx = log_first_idx;
    bool sane = true;
    while (seq < log_next_seq && sane) {
        log_record* rr = log_from_idx(idx);
        sane = rr->record_len >= sizeof(log_record) && (rr->record_len % LOG_ALIGN) == 0 &&
               reinterpret_cast<char*>(rr) + rr->record_len <= log_buf + log_buf_len;
        idx = log_next(idx);
        seq++;
    }
    KT_EXPECT(t, sane);
    KT_EXPECT_EQ(t, idx, log_next_idx);
    KT_EXPECT(t, log_buf_len - log_next_idx >= sizeof(log_record));
}

KTEST_SUITE(log_dev_kmsg_and_syslog) {
    quiet_console q;
    mm_segment_t fs = get_fs();
    set_fs(KERNEL_DS);
    file f = {};
    f.f_flags = O_RDWR | O_NONBLOCK;
    KT_ASSERT(t, kmsg_fops.open(nullptr, &f) == 0);
    KT_EXPECT_EQ(t, kmsg_fops.llseek(&f, 0, 2), 0);
    char line[256];
    KT_EXPECT_EQ(t, kmsg_fops.read(&f, line, sizeof(line), nullptr), -EAGAIN);

    // "<14>hello\n": facility 1, level 6; then an escaped byte.
    const char msg[] = "<14>hello\n";
    KT_EXPECT_EQ(t, kmsg_fops.write(&f, msg, sizeof(msg) - 1, nullptr), static_cast<ssize_t>(sizeof(msg) - 1));
    rec r = newest();
    KT_EXPECT_EQ(t, r.facility, 1u);
    KT_EXPECT_EQ(t, r.level, 6u);
    ssize_t n = kmsg_fops.read(&f, line, sizeof(line), nullptr);
    KT_ASSERT(t, n > 0);
    line[n] = 0;
    char want[64];
    snprintf(want, sizeof(want), "14,%llu,", static_cast<unsigned long long>(r.seq));
    KT_EXPECT(t, !strncmp(line, want, strlen(want)));
    KT_EXPECT(t, strstr(line, ",-;hello\n") != nullptr);

    printk(KERN_ERR "esc\x1b!\n");
    n = kmsg_fops.read(&f, line, sizeof(line), nullptr);
    KT_ASSERT(t, n > 0);
    line[n] = 0;
    KT_EXPECT(t, strstr(line, "3,") == line && strstr(line, ";esc\\x1b!\n") != nullptr);

    // A buffer too small loses the record with EINVAL.
    printk(KERN_ERR "a record longer than ten bytes\n");
    KT_EXPECT_EQ(t, kmsg_fops.read(&f, line, 10, nullptr), -EINVAL);
    KT_EXPECT_EQ(t, kmsg_fops.read(&f, line, sizeof(line), nullptr), -EAGAIN);

    // "<3>" and one letter: level 3, facility 0 becomes 1, the line stays open.
    const char open_line[] = "<3>z";
    KT_EXPECT_EQ(t, kmsg_fops.write(&f, open_line, 4, nullptr), 4);
    printk("\n");
    r = newest();
    KT_EXPECT_EQ(t, r.level, 3u);
    KT_EXPECT_EQ(t, r.facility, 1u);
    KT_EXPECT_EQ(t, r.len, 1u);
    kmsg_fops.release(nullptr, &f);

    // syslog actions.
    KT_EXPECT_EQ(t, do_syslog(SYSLOG_ACTION_SIZE_BUFFER, nullptr, 0, SYSLOG_FROM_READER),
                 static_cast<int>(log_buf_len));
    KT_EXPECT_EQ(t, do_syslog(SYSLOG_ACTION_CONSOLE_LEVEL, nullptr, 0, SYSLOG_FROM_READER), -EINVAL);
    KT_EXPECT_EQ(t, do_syslog(SYSLOG_ACTION_CONSOLE_LEVEL, nullptr, 9, SYSLOG_FROM_READER), -EINVAL);
    KT_EXPECT_EQ(t, do_syslog(SYSLOG_ACTION_CONSOLE_ON, nullptr, 0, SYSLOG_FROM_READER), 0);
    KT_EXPECT_EQ(t, console_level, 0);  // nothing saved: unchanged
    KT_EXPECT_EQ(t, do_syslog(SYSLOG_ACTION_CONSOLE_LEVEL, nullptr, 1, SYSLOG_FROM_READER), 0);
    KT_EXPECT_EQ(t, console_level, 1);
    console_level = 0;
    KT_EXPECT_EQ(t, do_syslog(42, nullptr, 0, SYSLOG_FROM_READER), -EINVAL);

    // Read-all with room for less than the newest record returns nothing.
    printk(KERN_INFO "twenty characters...\n");
    static char out[4096];
    KT_EXPECT_EQ(t, do_syslog(SYSLOG_ACTION_READ_ALL, out, 5, SYSLOG_FROM_READER), 0);
    int got = do_syslog(SYSLOG_ACTION_READ_ALL, out, sizeof(out) - 1, SYSLOG_FROM_READER);
    KT_ASSERT(t, got > 0);
    out[got] = 0;
    KT_EXPECT(t, strstr(out, "<6>twenty characters...\n") != nullptr);

    // Reading new records in pieces: the rest of a record comes next time.
    KT_EXPECT_EQ(t, do_syslog(SYSLOG_ACTION_CLEAR, nullptr, 0, SYSLOG_FROM_READER), 0);
    int unread = do_syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_READER);
    while (unread > 0) {
        int r2 = do_syslog(SYSLOG_ACTION_READ, out, sizeof(out), SYSLOG_FROM_READER);
        if (r2 <= 0) break;
        unread -= r2;
    }
    printk(KERN_INFO "pieces\n");
    KT_EXPECT_EQ(t, do_syslog(SYSLOG_ACTION_READ, out, 4, SYSLOG_FROM_READER), 4);
    KT_EXPECT(t, !memcmp(out, "<6>p", 4));
    KT_EXPECT_EQ(t, do_syslog(SYSLOG_ACTION_READ, out, 100, SYSLOG_FROM_READER), 6);
    KT_EXPECT(t, !memcmp(out, "ieces\n", 6));
    set_fs(fs);
}

KTEST_SUITE(log_printk_cost_figure) {
    // A 60-character message stored with no console printing it.
    constexpr int kRounds = 50;
    static const char sixty[] = "012345678901234567890123456789012345678901234567890123456789\n";
    static_assert(sizeof(sixty) == 62);
    u32 counts;
    {
        quiet_console q;
        cycles_t start = get_cycles();
        for (int i = 0; i < kRounds; i++) printk(KERN_INFO "%s", sixty);
        counts = static_cast<u32>(get_cycles() - start);
    }
    pr_info("figure: printk of a 60-character message, no console: %u guest instructions\n", counts * 2 / kRounds);
    KT_EXPECT(t, counts > 0);
}

KTEST_SUITE(log_printk_console_cost_figure) {
    // The same message written out through the serial console (ttyS0,
    // 115200 baud). The simulated UART takes a byte at once, so this counts
    // the driver's instructions; on the box the 62 characters hold the
    // console for 62 x 10 bits / 115200 = 5.4 ms of transmitter waits.
    constexpr int kRounds = 4;
    static const char sixty[] = "0123456789012345678901234567890123456789012345678901234567xx\n";
    static_assert(sizeof(sixty) == 62);
    int saved = console_level;
    console_level = 7;
    cycles_t start = get_cycles();
    for (int i = 0; i < kRounds; i++) printk(KERN_INFO "%s", sixty);
    u32 counts = static_cast<u32>(get_cycles() - start);
    console_level = saved;
    pr_info("figure: printk of a 60-character message, serial console: %u guest instructions\n",
            counts * 2 / kRounds);
    KT_EXPECT(t, counts > 0);
}

namespace {

unsigned unblanks;
void count_unblank() { unblanks++; }
void drop_write(console*, const char*, unsigned) {}

}  // namespace

// A caller's own rate limit, the board name stack dumps carry, and
// unblanking the consoles (not while an oops finds the lock taken).
KTEST_SUITE(printk_helpers) {
    unsigned long last = 0;
    KT_EXPECT(t, printk_timed_ratelimit(&last, 10));
    KT_EXPECT(t, last != 0 && jiffies - last <= 1);
    last = jiffies - 5;
    KT_EXPECT(t, !printk_timed_ratelimit(&last, 10));
    KT_EXPECT_EQ(t, last, jiffies - 5);
    last = jiffies - 11;
    KT_EXPECT(t, printk_timed_ratelimit(&last, 10));

    char saved[sizeof(dump_stack_arch_desc_str)];
    memcpy(saved, dump_stack_arch_desc_str, sizeof(saved));
    dump_stack_set_arch_desc("%s board rev %d", "kt", 3);
    KT_EXPECT_STREQ(t, dump_stack_arch_desc_str, "kt board rev 3");
    char longer[200];
    memset(longer, 'x', sizeof(longer) - 1);
    longer[sizeof(longer) - 1] = '\0';
    dump_stack_set_arch_desc("%s", longer);
    KT_EXPECT_EQ(t, strlen(dump_stack_arch_desc_str), 127u);
    memcpy(dump_stack_arch_desc_str, saved, sizeof(saved));

    static console con = {};
    strlcpy(con.name, "ktunblank", sizeof(con.name));
    con.write = drop_write;
    con.unblank = count_unblank;
    con.flags = CONSOLE_F_ENABLED;
    register_console(&con);
    unblanks = 0;
    console_unblank();
    KT_EXPECT_EQ(t, unblanks, 1u);
    console_lock();
    oops_in_progress++;
    console_unblank();
    oops_in_progress--;
    console_unlock();
    KT_EXPECT_EQ(t, unblanks, 1u);
    KT_EXPECT_EQ(t, unregister_console(&con), 0);
}

namespace {

struct regs_info_job {
    work_item work;
    rec worker_line, task_line;
    char want_task_line[80];
};

void print_regs_info(work_item* w) {
    auto* job = container_of(w, regs_info_job, work);
    set_worker_desc("kt %d", 7);
    quiet_console quiet;
    show_regs_print_info(KERN_INFO);
    job->task_line = newest(0);
    job->worker_line = newest(1);
    snprintf(job->want_task_line, sizeof(job->want_task_line), "task: %p ti: %p task.ti: %p", static_cast<void*>(current),
             static_cast<void*>(current->stack), static_cast<void*>(current->stack));
}

}  // namespace

// The register dump's header names the worker's job and the task's
// records, after the CPU line.
KTEST_SUITE(show_regs_header) {
    static regs_info_job job;
    INIT_WORK(&job.work, print_regs_info);
    schedule_work(&job.work);
    flush_work(&job.work);
    job.worker_line.text[job.worker_line.len] = '\0';
    job.task_line.text[job.task_line.len] = '\0';
    KT_EXPECT(t, strncmp(job.worker_line.text, "Workqueue: events ", 18) == 0);
    KT_EXPECT(t, strstr(job.worker_line.text, "print_regs_info") && strstr(job.worker_line.text, " (kt 7)"));
    KT_EXPECT_STREQ(t, job.task_line.text, job.want_task_line);
    KT_EXPECT_EQ(t, job.task_line.level, 6u);
    if (t->failures) printk("got \"%s\" and \"%s\"\n", job.worker_line.text, job.task_line.text);
}

namespace {
// A record built in place: its header, then its text.
struct built_record {
    alignas(LOG_ALIGN) char bytes[64];
    const log_record* build(const char* text, unsigned flags, unsigned level, unsigned facility, u64 ts) {
        auto* r = reinterpret_cast<log_record*>(bytes);
        *r = {};
        r->timestamp_ns = ts;
        r->text_length = static_cast<u16>(strlen(text));
        r->record_len = static_cast<u16>(sizeof(bytes));
        r->facility = static_cast<u8>(facility);
        r->flags_level = static_cast<u8>(flags | (level << 5));
        memcpy(log_text(r), text, r->text_length);
        return r;
    }
};
}  // namespace

// A record back as text: a prefix on every line (the syslog number, then
// the time when asked), none where a continued line goes on, a newline
// only where a line ends, and the length counted without a buffer equal to
// the length written.
KTEST_SUITE(log_record_text_forms) {
    constexpr u64 T = 1500000000;  // 1.5 s
    constexpr unsigned NL = LOG_FLAG_NEWLINE, CONT = LOG_FLAG_CONT, PFX = LOG_FLAG_PREFIX;
    struct {
        const char* text;
        unsigned flags, level, facility, prev;
        bool syslog, time;
        const char* want;
    } const cases[] = {
        {"a\nb", NL, 6, 0, NL, false, false, "a\nb\n"},
        {"a\nb", NL, 6, 0, NL, true, false, "<6>a\n<6>b\n"},
        {"a", NL, 6, 0, NL, false, true, "[    1.500000] a\n"},
        {"a", NL, 3, 1, NL, true, true, "<11>[    1.500000] a\n"},
        {"ab", NL, 7, 200, NL, true, false, "<1607>ab\n"},
        {"b\nc", NL, 6, 0, CONT, true, false, "b\n<6>c\n"},       // goes on after a fragment
        {"b", NL | PFX, 6, 0, CONT, true, false, "<6>b\n"},       // a prefix starts a line
        {"x", CONT, 6, 0, NL, true, false, "<6>x"},               // a fragment: no newline
        {"y", CONT, 6, 0, CONT, true, false, "y"},                // and the next one no prefix
    };
    const bool saved_time = printk_time;
    for (const auto& c : cases) {
        built_record b;
        const log_record* r = b.build(c.text, c.flags, c.level, c.facility, T);
        char out[128];
        printk_time = c.time;
        size_t n = msg_print_text(r, c.prev, c.syslog, out, sizeof(out));
        size_t counted = msg_print_text(r, c.prev, c.syslog, nullptr, 0);
        printk_time = saved_time;
        out[n] = 0;
        if (!KT_EXPECT(t, n == strlen(c.want) && !memcmp(out, c.want, n) && counted == n))
            printk(KERN_DEBUG "\"%s\": \"%s\" (%zu counted)\n", c.text, out, counted);
    }
    // Lines that do not fit the room left are dropped whole.
    built_record b;
    const log_record* r = b.build("abc\ndef", NL, 6, 0, T);
    char small[9];
    printk_time = false;
    size_t n = msg_print_text(r, NL, true, small, sizeof(small));
    printk_time = saved_time;
    KT_EXPECT_EQ(t, n, 7u);
    KT_EXPECT(t, !memcmp(small, "<6>abc\n", 7));
}

namespace {
constinit size_t replayed;
void count_write(console*, const char*, unsigned n) { replayed += n; }
}  // namespace

// Registration rules: a boot console after a real one is too late; a
// console neither named by "console=" nor enabled by its driver is not
// registered; a console asking for the replay gets the log written to it;
// a renaming for a slot that does not exist finds none.
KTEST_SUITE(console_registration_rules) {
    static console boot = {}, none = {}, replay = {};
    strlcpy(boot.name, "ktboot", sizeof(boot.name));
    boot.write = drop_write;
    boot.flags = CONSOLE_F_BOOT | CONSOLE_F_ENABLED;
    {
        quiet_console q;
        register_console(&boot);
        rec r = newest();
        r.text[r.len] = 0;
        KT_EXPECT_STREQ(t, r.text, "Too late to register bootconsole ktboot0");
    }
    KT_EXPECT_EQ(t, unregister_console(&boot), 1);

    strlcpy(none.name, "ktnone", sizeof(none.name));
    none.write = drop_write;
    register_console(&none);
    KT_EXPECT(t, !(none.flags & CONSOLE_F_ENABLED));
    KT_EXPECT_EQ(t, unregister_console(&none), 1);

    strlcpy(replay.name, "ktreplay", sizeof(replay.name));
    replay.write = count_write;
    replay.flags = CONSOLE_F_ENABLED | CONSOLE_F_REPLAY;
    replayed = 0;
    register_console(&replay);
    KT_EXPECT(t, replayed > 0);
    KT_EXPECT(t, !(replay.flags & CONSOLE_F_PREFERRED));  // the command line's console stays first
    KT_EXPECT(t, console_drivers != &replay);
    KT_EXPECT_EQ(t, unregister_console(&replay), 0);

    KT_EXPECT_EQ(t, update_console_cmdline("ktnone", 0, "ktnone", 1, nullptr), -1);
}
