// Log dumpers: who is called for which reason, and the line and buffer
// reads inside the call.
#include <ulvek/errno.h>
#include <ulvek/kmsg_dump.h>
#include <ulvek/ktest.h>
#include <ulvek/printk.h>
#include <ulvek/string.h>

namespace {

struct capture {
    int calls;
    kmsg_dump_reason reason;
    bool saw_marker;
    size_t buffer_len;
    char newest[256];
    bool read_after;  // reads outside the call
};
constinit capture got;

void capture_dump(log_dumper* d, kmsg_dump_reason reason) {
    got.calls++;
    got.reason = reason;
    static char line[256];
    size_t len;
    while (kmsg_dump_get_line(d, false, line, sizeof(line), &len))
        if (strstr(line, "ktest dump marker 4711")) got.saw_marker = true;
    // The buffer form gives the newest records that fit, oldest first.
    kmsg_dump_rewind(d);
    kmsg_dump_get_buffer(d, true, got.newest, sizeof(got.newest), &got.buffer_len);
}

}  // namespace

KTEST_SUITE(log_dumpers) {
    static log_dumper d = {};
    d.dump_fn = capture_dump;
    KT_EXPECT_EQ(t, kmsg_dump_unregister(&d), -EINVAL);
    KT_ASSERT(t, kmsg_dump_register(&d) == 0);
    KT_EXPECT_EQ(t, kmsg_dump_register(&d), -EBUSY);
    static log_dumper no_fn = {};
    KT_EXPECT_EQ(t, kmsg_dump_register(&no_fn), -EINVAL);

    printk(KERN_INFO "ktest dump marker 4711\n");
    printk(KERN_INFO "ktest dump last line\n");
    got = {};
    kmsg_dump(KMSG_DUMP_OOPS);
    KT_EXPECT_EQ(t, got.calls, 1);
    KT_EXPECT_EQ(t, got.reason, KMSG_DUMP_OOPS);
    KT_EXPECT(t, got.saw_marker);
    // Newest last, with the syslog prefix, within the buffer.
    KT_EXPECT(t, got.buffer_len > 0 && got.buffer_len < sizeof(got.newest));
    KT_EXPECT(t, strstr(got.newest, "<6>ktest dump last line\n") != nullptr);
    // Outside a dump call nothing can be read.
    char line[64];
    size_t len = 99;
    KT_EXPECT(t, !kmsg_dump_get_line(&d, false, line, sizeof(line), &len));
    KT_EXPECT_EQ(t, len, 0u);

    // Going down is dumped only when asked for; a limit keeps a dumper to
    // the reasons up to it.
    got = {};
    kmsg_dump(KMSG_DUMP_RESTART);
    KT_EXPECT_EQ(t, got.calls, 0);
    d.reason_limit = KMSG_DUMP_PANIC;
    kmsg_dump(KMSG_DUMP_OOPS);
    KT_EXPECT_EQ(t, got.calls, 0);
    kmsg_dump(KMSG_DUMP_PANIC);
    KT_EXPECT_EQ(t, got.calls, 1);
    KT_EXPECT_EQ(t, kmsg_dump_unregister(&d), 0);
    kmsg_dump(KMSG_DUMP_PANIC);
    KT_EXPECT_EQ(t, got.calls, 1);
}
