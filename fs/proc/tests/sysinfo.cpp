// The system information files: their layouts, and values computed from
// what the kernel knows.
#include <ulvek/console.h>
#include <ulvek/irq.h>
#include <ulvek/mm.h>
#include <ulvek/task_list.h>
#include <ulvek/vmstat.h>

#include "../../tests/fixture.h"
#include "tests/kernel/cpu-pin.h"

namespace {

struct mounted_proc {
    bool ok;
    mounted_proc() {
        ignore_result(sys_mkdir("/procs", 0755));
        ok = sys_mount("proc", "/procs", "proc", 0, nullptr) == 0;
    }
    ~mounted_proc() {
        if (ok) ignore_result(sys_umount("/procs", MNT_DETACH));
        ignore_result(sys_rmdir("/procs"));
    }
};

unsigned count_lines(const char* s) {
    unsigned n = 0;
    for (; *s; ++s) n += *s == '\n';
    return n;
}

}  // namespace

KTEST_SUITE(proc_meminfo_layout) {
    kernel_ds_scope ds;
    mounted_proc mnt;
    KT_ASSERT(t, mnt.ok);
    static char text[2048];
    KT_ASSERT(t, read_file("/procs/meminfo", text, sizeof(text)) > 0);
    KT_EXPECT_EQ(t, count_lines(text), 34u);
    char expected[64];
    snprintf(expected, sizeof(expected), "MemTotal:       %8lu kB\n", totalram_pages * 4);
    KT_EXPECT_EQ(t, strncmp(text, expected, strlen(expected)), 0);
    // Every line: a 16-column label, an 8-column number, " kB".
    for (const char* line = text; *line; line = strchr(line, '\n') + 1) {
        const char* end = strchr(line, '\n');
        if (!KT_EXPECT(t, end - line == 27 && memcmp(end - 3, " kB", 3) == 0)) break;
    }
    KT_EXPECT(t, strstr(text, "\nVmallocTotal:     509876 kB\n") != nullptr);
    KT_EXPECT(t, strstr(text, "\nSwapTotal:             0 kB\n") != nullptr);
    // Every thread holds an 8 KiB stack until it is freed. The counter is
    // read after both CPUs folded their differentials; a few threads started
    // meanwhile may still sit in one.
    for (unsigned cpu = 0; cpu < 2; cpu++) {
        cpu_pin pin;
        if (pin.pin(cpu)) ignore_result(refresh_cpu_vm_stats());
    }
    KT_ASSERT(t, read_file("/procs/meminfo", text, sizeof(text)) > 0);
    const char* ks = strstr(text, "\nKernelStack:");
    unsigned long stack_kb = 0;
    KT_ASSERT(t, ks && sscanf(ks + 13, "%lu", &stack_kb) == 1);
    KT_EXPECT(t, stack_kb > 0 && stack_kb % 8 == 0 && stack_kb / 8 + 4 >= static_cast<unsigned long>(nr_threads));
}

KTEST_SUITE(proc_counter_files) {
    kernel_ds_scope ds;
    mounted_proc mnt;
    KT_ASSERT(t, mnt.ok);
    static char text[4096];
    // uptime: two numbers with two decimals each.
    KT_ASSERT(t, read_file("/procs/uptime", text, sizeof(text)) > 0);
    unsigned long a, b, c, d;
    char tail;
    KT_EXPECT_EQ(t, sscanf(text, "%lu.%2lu %lu.%2lu%c", &a, &b, &c, &d, &tail), 5);
    KT_EXPECT_EQ(t, tail, '\n');
    // softirqs: a header of 20 spaces and one row per kind.
    KT_ASSERT(t, read_file("/procs/softirqs", text, sizeof(text)) > 0);
    KT_EXPECT_EQ(t, strncmp(text, "                    CPU0       ", 31), 0);
    KT_EXPECT_EQ(t, count_lines(text), 11u);
    KT_EXPECT(t, strstr(text, "\n          HI:") != nullptr);
    KT_EXPECT(t, strstr(text, "\n         RCU:") != nullptr);
    // interrupts: the CPU header, and the timer line counting.
    KT_ASSERT(t, read_file("/procs/interrupts", text, sizeof(text)) > 0);
    KT_EXPECT(t, strstr(text, "CPU0") != nullptr && strstr(text, "CPU0") < strchr(text, '\n'));
    KT_EXPECT(t, count_lines(text) >= 2);
    // loadavg: three averages, running/threads, the last process number.
    KT_ASSERT(t, read_file("/procs/loadavg", text, sizeof(text)) > 0);
    int running, threads, last;
    KT_EXPECT_EQ(t, sscanf(text, "%lu.%2lu %*u.%*u %*u.%*u %d/%d %d", &a, &b, &running, &threads, &last), 5);
    KT_EXPECT(t, running >= 1 && threads >= running && last >= 1);
    // stat: the summed line starts "cpu" and two spaces, one line per
    // online CPU, every interrupt number listed.
    KT_ASSERT(t, read_file("/procs/stat", text, sizeof(text)) > 0);
    KT_EXPECT_EQ(t, strncmp(text, "cpu  ", 5), 0);
    KT_EXPECT(t, strstr(text, "\ncpu0 ") != nullptr);
    const char* intr = strstr(text, "\nintr ");
    KT_ASSERT(t, intr != nullptr);
    unsigned fields = 0;
    for (const char* c = intr + 1; *c && *c != '\n'; ++c) fields += *c == ' ';
    KT_EXPECT_EQ(t, fields, 1u + NR_IRQS);
    KT_EXPECT(t, strstr(text, "\nctxt ") && strstr(text, "\nprocesses ") && strstr(text, "\nsoftirq "));
    // self: the reader's own process.
    char link[16] = {};
    KT_EXPECT_EQ(t, sys_readlink("/procs/self", link, sizeof(link)), 1);
    KT_EXPECT_EQ(t, strcmp(link, "1"), 0);
    // devices: both headings, the character majors in between.
    KT_ASSERT(t, read_file("/procs/devices", text, sizeof(text)) > 0);
    KT_EXPECT_EQ(t, strncmp(text, "Character devices:\n", 19), 0);
    KT_EXPECT(t, strstr(text, "\n\nBlock devices:\n") != nullptr);
}

// The memory statistics files, and re-tuning a slab cache through one.
KTEST_SUITE(proc_mm_statistics) {
    kernel_ds_scope ds;
    mounted_proc mnt;
    KT_ASSERT(t, mnt.ok);
    static char text[16384];
    struct {
        const char* path;
        const char* starts;
    } files[] = {
        {"/procs/vmstat", "nr_free_pages "},
        {"/procs/buddyinfo", "Node 0, zone   Normal "},
        {"/procs/zoneinfo", "Node 0, zone   Normal\n  pages free "},
        {"/procs/pagetypeinfo", "Page block order: "},
        {"/procs/slabinfo", "slabinfo - version: 2.1\n"},
    };
    for (auto& f : files) {
        long n = read_file(f.path, text, sizeof(text));
        if (!KT_EXPECT(t, n > 0 && strncmp(text, f.starts, strlen(f.starts)) == 0)) printk("  %s\n", f.path);
    }
    KT_EXPECT(t, read_file("/procs/slabinfo", text, sizeof(text)) > 0);
    KT_EXPECT(t, strstr(text, "\nkmalloc-128 ") != nullptr);
    // Re-tuning a cache through the file; a bad line is refused.
    KT_EXPECT_EQ(t, write_file("/procs/slabinfo", "kmalloc-128 60 30 8", O_WRONLY), 19);
    KT_EXPECT_EQ(t, write_file("/procs/slabinfo", "kmalloc-128", O_WRONLY), -EINVAL);
    user_stat64 st;
    KT_ASSERT(t, sys_stat64("/procs/slabinfo", &st) == 0);
    KT_EXPECT_EQ(t, st.st_mode, S_IFREG | 0600u);
}

// consoles: the serial console with its name column, access letters, flag
// letters in their fixed places and its device number.
KTEST_SUITE(proc_consoles_text) {
    kernel_ds_scope ds;
    mounted_proc mnt;
    KT_ASSERT(t, mnt.ok);
    char text[256];
    KT_ASSERT(t, read_file("/procs/consoles", text, sizeof(text)) > 0);
    // The boot console already showed the log, so the serial console
    // that took over from it no longer replays it; it may print before
    // the CPUs are up ("a").
    KT_EXPECT_STREQ(t, text, "ttyS0                -W- (EC   a)    4:64\n");

    // A console that can also be read and unblanked says so.
    static console con = {};
    strlcpy(con.name, "ktrwu", sizeof(con.name));
    con.write = [](console*, const char*, unsigned) {};
    con.read = [](console*, char*, unsigned) { return 0; };
    con.unblank = [] {};
    con.flags = CONSOLE_F_ENABLED;
    register_console(&con);
    KT_ASSERT(t, read_file("/procs/consoles", text, sizeof(text)) > 0);
    KT_EXPECT_EQ(t, unregister_console(&con), 0);
    const char* line = strstr(text, "ktrwu0 ");
    KT_ASSERT(t, line);
    KT_EXPECT(t, !strncmp(line, "ktrwu0               RWU (", 26));
}
