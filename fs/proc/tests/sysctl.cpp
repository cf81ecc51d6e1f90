// /proc/sys: the value handlers' text rules, and tables registered,
// shown, written and taken away again.
#include <ulvek/eventpoll.h>
#include <ulvek/mm.h>
#include <ulvek/panic.h>
#include <ulvek/pipe_fs_i.h>
#include <ulvek/sysctl.h>
#include <ulvek/writeback.h>

#include "../../tests/fixture.h"
#include "tests/kernel/log-count.h"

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

constinit int vec[2];
constinit int lo = -10, hi = 10;
constinit unsigned long ulongs[2];
constinit char str[8];

constinit ctl_table rows[] = {
    {.procname = "vec", .data = vec, .maxlen = sizeof(vec), .mode = 0644, .proc_handler = proc_dointvec},
    {.procname = "bounded", .data = vec, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &lo, .extra2 = &hi},
    {.procname = "ulongs", .data = ulongs, .maxlen = sizeof(ulongs), .mode = 0644,
     .proc_handler = proc_doulongvec_minmax},
    {.procname = "str", .data = str, .maxlen = sizeof(str), .mode = 0644, .proc_handler = proc_dostring},
    {.procname = "secret", .data = vec, .maxlen = sizeof(int), .mode = 0600, .proc_handler = proc_dointvec},
    {},
};

// Runs a handler on a kernel buffer at a position; the result, with the
// byte count left in *len.
int run(ctl_table* row, int write, char* buf, size_t* len, loff_t pos = 0) {
    loff_t p = pos;
    return row->proc_handler(row, write, buf, len, &p);
}

int write_text(ctl_table* row, const char* text, size_t* consumed = nullptr, loff_t pos = 0) {
    char buf[64];
    strlcpy(buf, text, sizeof(buf));
    size_t len = strlen(text);
    int err = run(row, 1, buf, &len, pos);
    if (consumed) *consumed = len;
    return err;
}

}  // namespace

KTEST_SUITE(sysctl_int_text) {
    kernel_ds_scope ds;
    ctl_table* v = &rows[0];
    struct {
        const char* text;
        int err;
        int first;
    } cases[] = {
        {"0x10", 0, 16}, {"010", 0, 8}, {"-5", 0, -5}, {"7\n", 0, 7},
        {"- 5", -EINVAL, 99}, {"5x", -EINVAL, 99}, {"  \n", -EINVAL, 99},
        {"123456789012345678901", -EINVAL, 99},  // 21 digits: too long
        {"12345678901234567890", -EINVAL, 99},   // 20 digits: refused, not wrapped
    };
    for (auto& c : cases) {
        vec[0] = 99;
        KT_EXPECT_EQ(t, write_text(v, c.text), c.err);
        KT_EXPECT_EQ(t, vec[0], c.first);
    }
    // A third value for a two-element vector stays unconsumed.
    size_t used = 0;
    KT_EXPECT_EQ(t, write_text(v, "1 2 3", &used), 0);
    KT_EXPECT_EQ(t, used, 4u);
    KT_EXPECT(t, vec[0] == 1 && vec[1] == 2);
    // Reads: tab-separated, a final newline; a short buffer, then the end.
    char out[16] = {};
    size_t len = sizeof(out);
    KT_EXPECT_EQ(t, run(v, 0, out, &len), 0);
    KT_EXPECT_EQ(t, len, 4u);
    KT_EXPECT(t, !memcmp(out, "1\t2\n", 4));
    len = 3;
    KT_EXPECT_EQ(t, run(v, 0, out, &len), 0);
    KT_EXPECT_EQ(t, len, 3u);
    len = sizeof(out);
    KT_EXPECT_EQ(t, run(v, 0, out, &len, 3), 0);
    KT_EXPECT_EQ(t, len, 0u);
    // Bounds refuse; a failure after the first value keeps the first.
    KT_EXPECT_EQ(t, write_text(&rows[1], "11"), -EINVAL);
    KT_EXPECT_EQ(t, vec[0], 1);
    KT_EXPECT_EQ(t, write_text(v, "4 z"), -EINVAL);
    KT_EXPECT_EQ(t, vec[0], 4);
}

KTEST_SUITE(sysctl_ulong_string_and_position) {
    kernel_ds_scope ds;
    ctl_table* u = &rows[2];
    ulongs[0] = 5;
    KT_EXPECT_EQ(t, write_text(u, "4294967295"), 0);
    KT_EXPECT_EQ(t, ulongs[0], 4294967295UL);
    // A negative value is skipped, not refused.
    KT_EXPECT_EQ(t, write_text(u, "-1 3"), 0);
    KT_EXPECT_EQ(t, ulongs[0], 4294967295UL);
    KT_EXPECT_EQ(t, ulongs[1], 3UL);

    ctl_table* s = &rows[3];
    strcpy(str, "abc");
    int saved = sysctl_writes_strict;
    sysctl_writes_strict = SYSCTL_WRITES_STRICT;
    KT_EXPECT_EQ(t, write_text(s, "X", nullptr, 1), 0);
    KT_EXPECT_EQ(t, strcmp(str, "aX"), 0);
    KT_EXPECT_EQ(t, write_text(s, "Y", nullptr, 4), 0);
    KT_EXPECT_EQ(t, strcmp(str, "aX"), 0);
    vec[0] = 3;
    KT_EXPECT_EQ(t, write_text(&rows[0], "5", nullptr, 1), 0);  // ignored
    KT_EXPECT_EQ(t, vec[0], 3);
    sysctl_writes_strict = saved;
    // Longer than the buffer: cut to maxlen - 1.
    KT_EXPECT_EQ(t, write_text(s, "0123456789\n"), 0);
    KT_EXPECT_EQ(t, strcmp(str, "0123456"), 0);
}

KTEST_SUITE(sysctl_registry_files) {
    kernel_ds_scope ds;
    mounted_proc mnt;
    KT_ASSERT(t, mnt.ok);
    sysctl_header* h = register_sysctl("ktest//sub/", rows);
    KT_ASSERT(t, h != nullptr);
    vec[0] = 3;
    vec[1] = -4;
    char text[64];
    KT_EXPECT_EQ(t, read_file("/procs/sys/ktest/sub/vec", text, sizeof(text)), 5);
    KT_EXPECT_EQ(t, strcmp(text, "3\t-4\n"), 0);
    KT_EXPECT_EQ(t, write_file("/procs/sys/ktest/sub/vec", "8 9\n", O_WRONLY), 4);
    KT_EXPECT(t, vec[0] == 8 && vec[1] == 9);
    KT_EXPECT_EQ(t, write_file("/procs/sys/ktest/sub/bounded", "11", O_WRONLY), -EINVAL);
    KT_EXPECT_EQ(t, write_file("/procs/sys/ktest/sub/vec/x", "1", O_WRONLY), -ENOTDIR);
    // A mode change is refused; a directory lists its rows in name order.
    KT_EXPECT_EQ(t, sys_chmod("/procs/sys/ktest/sub/vec", 0666), -EPERM);
    long fd = sys_openat(AT_FDCWD, "/procs/sys/ktest/sub", O_RDONLY | O_DIRECTORY, 0);
    KT_ASSERT(t, fd >= 0);
    static char dents[1024];
    long n = sys_getdents64(static_cast<unsigned>(fd), dents, sizeof(dents));
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    const char* want[] = {".", "..", "bounded", "secret", "str", "ulongs", "vec"};
    unsigned seen = 0;
    // Records: 8-byte inode, 8-byte offset, 2-byte length, type, name.
    for (long off = 0; off < n && seen < 7;) {
        u16 reclen;
        memcpy(&reclen, dents + off + 16, 2);
        KT_EXPECT_EQ(t, strcmp(dents + off + 19, want[seen]), 0);
        // The listed number is the one stat gives (the inode a lookup makes).
        if (seen >= 2) {
            u64 ino;
            memcpy(&ino, dents + off, 8);
            char path[48];
            snprintf(path, sizeof(path), "/procs/sys/ktest/sub/%s", want[seen]);
            user_stat64 st = {};
            KT_EXPECT_EQ(t, sys_stat64(path, &st), 0);
            KT_EXPECT_EQ(t, ino, static_cast<u64>(st.st_ino));
            KT_EXPECT_EQ(t, static_cast<unsigned>(dents[off + 18]), (st.st_mode & S_IFMT) >> 12);
        }
        seen++;
        off += reclen;
    }
    KT_EXPECT_EQ(t, seen, 7u);

    // Faulty tables are refused whole.
    static constinit ctl_table dup[] = {
        {.procname = "vec", .data = vec, .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec}, {}};
    KT_EXPECT(t, register_sysctl("ktest/sub", dup) == nullptr);
    static constinit ctl_table bogus[] = {
        {.procname = "x", .data = vec, .maxlen = sizeof(int), .mode = 0755, .proc_handler = proc_dointvec}, {}};
    KT_EXPECT(t, register_sysctl("ktest", bogus) == nullptr);
    KT_EXPECT(t, register_sysctl("ktest/sub/vec", dup) == nullptr);  // a file on the way
    // Every fault of a row is named, not only its first.
    static constinit ctl_table empty_int[] = {{.procname = "y", .mode = 0644, .proc_handler = proc_dointvec}, {}};
    int no_data = log_count("ktest/y No data"), no_maxlen = log_count("ktest/y No maxlen");
    KT_EXPECT(t, register_sysctl("ktest", empty_int) == nullptr);
    KT_EXPECT_EQ(t, log_count("ktest/y No data"), no_data + 1);
    KT_EXPECT_EQ(t, log_count("ktest/y No maxlen"), no_maxlen + 1);

    unregister_sysctl_table(h);
    KT_EXPECT_EQ(t, read_file("/procs/sys/ktest/sub/vec", text, sizeof(text)), -ENOENT);
    KT_EXPECT_EQ(t, read_file("/procs/sys/ktest", text, sizeof(text)), -ENOENT);
}

KTEST_SUITE(sysctl_base_tables) {
    kernel_ds_scope ds;
    mounted_proc mnt;
    KT_ASSERT(t, mnt.ok);
    char text[64];
    KT_EXPECT(t, read_file("/procs/sys/kernel/pty/max", text, sizeof(text)) > 0);
    KT_EXPECT_EQ(t, write_file("/procs/sys/kernel/pty/nr", "1", O_WRONLY), -EACCES);
    KT_EXPECT(t, read_file("/procs/sys/kernel/sem", text, sizeof(text)) > 0);
    KT_EXPECT_EQ(t, strcmp(text, "32000\t1024000000\t500\t32000\n"), 0);
    KT_EXPECT_EQ(t, write_file("/procs/sys/kernel/shm_rmid_forced", "2", O_WRONLY), -EINVAL);
    // The epoll watch limit stops at the largest int; a larger one is not
    // stored (it would read back negative and refuse every watch).
    long watches = max_user_watches;
    ignore_result(write_file("/procs/sys/fs/epoll/max_user_watches", "2147483648", O_WRONLY));
    KT_EXPECT_EQ(t, max_user_watches, watches);
    KT_EXPECT_EQ(t, write_file("/procs/sys/fs/epoll/max_user_watches", "2147483647", O_WRONLY), 10);
    KT_EXPECT_EQ(t, max_user_watches, 2147483647L);
    max_user_watches = watches;
}

// Rows whose owners apply their own rules after the number is read.
KTEST_SUITE(sysctl_owner_rules) {
    kernel_ds_scope ds;
    mounted_proc mnt;
    KT_ASSERT(t, mnt.ok);
    char text[64];
    // A dirty ratio and its byte twin exclude each other; the bounds hold.
    int ratio = vm_dirty_ratio;
    unsigned long bytes = vm_dirty_bytes;
    KT_EXPECT_EQ(t, write_file("/procs/sys/vm/dirty_bytes", "16777216\n", O_WRONLY), 9);
    KT_EXPECT_EQ(t, vm_dirty_bytes, 16777216UL);
    KT_EXPECT_EQ(t, vm_dirty_ratio, 0);
    KT_EXPECT_EQ(t, write_file("/procs/sys/vm/dirty_ratio", "101", O_WRONLY), -EINVAL);
    KT_EXPECT_EQ(t, vm_dirty_ratio, 0);
    KT_EXPECT_EQ(t, write_file("/procs/sys/vm/dirty_ratio", "30", O_WRONLY), 2);
    KT_EXPECT_EQ(t, vm_dirty_ratio, 30);
    KT_EXPECT_EQ(t, vm_dirty_bytes, 0UL);
    KT_EXPECT_EQ(t, write_file("/procs/sys/vm/dirty_writeback_centisecs", "-1", O_WRONLY), -EINVAL);
    KT_EXPECT(t, read_file("/procs/sys/vm/dirty_ratio", text, sizeof(text)) > 0);
    KT_EXPECT_EQ(t, strcmp(text, "30\n"), 0);
    vm_dirty_ratio = ratio;
    vm_dirty_bytes = bytes;
    // The overcommit budget is a ratio or a size.
    int oc_ratio = sysctl_overcommit_ratio;
    KT_EXPECT_EQ(t, write_file("/procs/sys/vm/overcommit_kbytes", "1000", O_WRONLY), 4);
    KT_EXPECT_EQ(t, sysctl_overcommit_ratio, 0);
    KT_EXPECT_EQ(t, write_file("/procs/sys/vm/overcommit_ratio", "50", O_WRONLY), 2);
    KT_EXPECT_EQ(t, sysctl_overcommit_kbytes, 0UL);
    sysctl_overcommit_ratio = oc_ratio;
    // Pipe limits round up to a power-of-two number of pages; below a page
    // the value is skipped.
    unsigned pipe_max = pipe_max_size;
    KT_EXPECT_EQ(t, write_file("/procs/sys/fs/pipe-max-size", "5000", O_WRONLY), 4);
    KT_EXPECT_EQ(t, pipe_max_size, 8192u);
    KT_EXPECT_EQ(t, write_file("/procs/sys/fs/pipe-max-size", "100", O_WRONLY), 3);
    KT_EXPECT_EQ(t, pipe_max_size, 8192u);
    pipe_max_size = pipe_max;
    // Taint bits are only ever added: 0 changes nothing.
    unsigned long taint = get_taint();
    KT_EXPECT_EQ(t, write_file("/procs/sys/kernel/tainted", "0", O_WRONLY), 1);
    KT_EXPECT_EQ(t, get_taint(), taint);
    KT_EXPECT(t, read_file("/procs/sys/kernel/printk_ratelimit", text, sizeof(text)) > 0);
    KT_EXPECT_EQ(t, strcmp(text, "5\n"), 0);
    KT_EXPECT_EQ(t, write_file("/procs/sys/kernel/printk_delay", "10001", O_WRONLY), -EINVAL);
}

namespace {

constinit unsigned long bits[1];
constinit unsigned long* bits_ptr = bits;
constinit int ticks;
constinit unsigned long ms_vec[1];

constinit ctl_table more_rows[] = {
    {.procname = "bits", .data = &bits_ptr, .maxlen = 8 * sizeof(bits), .mode = 0644,
     .proc_handler = proc_do_large_bitmap},
    {.procname = "seconds", .data = &ticks, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_jiffies},
    {.procname = "user_ticks", .data = &ticks, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_userhz_jiffies},
    {.procname = "msecs", .data = &ticks, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_ms_jiffies},
    {.procname = "ulong_msecs", .data = ms_vec, .maxlen = sizeof(ms_vec), .mode = 0644,
     .proc_handler = proc_doulongvec_ms_jiffies_minmax},
    {},
};

// The row's text from position 0, NUL-terminated.
const char* read_text(ctl_table* row) {
    static char out[64];
    size_t len = sizeof(out) - 1;
    if (run(row, 0, out, &len)) return "(error)";
    out[len] = 0;
    return out;
}

}  // namespace

// Bit lists, the jiffies conversions, and the warning for a write past
// the start of a file.
KTEST_SUITE(sysctl_bitmap_and_jiffies) {
    kernel_ds_scope ds;
    ctl_table* b = &more_rows[0];
    bits[0] = 0;
    KT_EXPECT_EQ(t, write_text(b, "1,3-5"), 0);
    KT_EXPECT_EQ(t, bits[0], 0x3aUL);
    KT_EXPECT_STREQ(t, read_text(b), "1,3-5\n");
    // A bad list changes nothing.
    const char* bad[] = {"5-3", "32", "1,40", "-1", "2-", "1;2"};
    for (const char* text : bad) {
        KT_EXPECT_EQ(t, write_text(b, text), -EINVAL);
        KT_EXPECT_EQ(t, bits[0], 0x3aUL);
    }
    // Past the start a list adds to the set; at the start it replaces it.
    KT_EXPECT_EQ(t, write_text(b, "0,31\n", nullptr, 1), 0);
    KT_EXPECT_STREQ(t, read_text(b), "0-1,3-5,31\n");
    KT_EXPECT_EQ(t, write_text(b, "\n"), 0);
    KT_EXPECT_EQ(t, bits[0], 0UL);
    KT_EXPECT_STREQ(t, read_text(b), "\n");

    // Stored in jiffies, shown in seconds, user ticks and milliseconds.
    struct {
        ctl_table* row;
        const char* text;
        int err;
        int stored;
        const char* shown;
    } conv[] = {
        {&more_rows[1], "5", 0, 5 * HZ, "5\n"},
        {&more_rows[1], "-2", 0, -2 * HZ, "-2\n"},
        {&more_rows[1], "2147484", -EINVAL, 7, "0\n"},
        {&more_rows[2], "250", 0, 250 * (HZ / USER_HZ), "250\n"},
        {&more_rows[2], "214748301", -EINVAL, 7, "0\n"},
        {&more_rows[3], "1500", 0, 1500 * HZ / 1000, "1500\n"},
    };
    for (auto& c : conv) {
        ticks = 7;
        KT_EXPECT_EQ(t, write_text(c.row, c.text), c.err);
        KT_EXPECT_EQ(t, ticks, c.stored);
        KT_EXPECT_STREQ(t, read_text(c.row), c.shown);
    }
    KT_EXPECT_EQ(t, write_text(&more_rows[4], "4000"), 0);
    KT_EXPECT_EQ(t, ms_vec[0], 4000UL);
    KT_EXPECT_STREQ(t, read_text(&more_rows[4]), "4000\n");

    // In warn mode a write past the start is taken from its first byte,
    // and the warning is given once.
    int saved = sysctl_writes_strict;
    sysctl_writes_strict = SYSCTL_WRITES_WARN;
    const char* warning = "when file position was not 0!";
    int before = log_count(warning);
    KT_EXPECT_EQ(t, write_text(&more_rows[1], "3", nullptr, 1), 0);
    KT_EXPECT_EQ(t, ticks, 3 * HZ);
    int after = log_count(warning);
    KT_EXPECT(t, after <= 1 && after - before <= 1);
    KT_EXPECT_EQ(t, write_text(&rows[3], "q", nullptr, 2), 0);
    KT_EXPECT_EQ(t, strcmp(str, "q"), 0);
    KT_EXPECT_EQ(t, log_count(warning), after);
    sysctl_writes_strict = saved;
}
