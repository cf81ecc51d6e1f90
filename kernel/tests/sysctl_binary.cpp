// The numeric sysctl call: name translation and its errors, each value
// converter through real /proc/sys files, the length write-back and the
// once-per-name deprecation notice; the name rows' change counters.
#include <asm/uaccess.h>
#include <ulvek/errno.h>
#include <ulvek/err.h>
#include <ulvek/fs.h>
#include <ulvek/poll.h>
#include <ulvek/ktest.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/sysctl.h>
#include <ulvek/syslog.h>
#include <ulvek/utsname.h>
#include <uapi/ulvek/fcntl.h>
#include <uapi/ulvek/sysctl.h>

#include "fs/proc/tests/proc_fixture.h"

extern "C" {
long sys_sysctl(__sysctl_args* args);
long sys_sethostname(const char* name, int len);
}

namespace {

long call(const int* name, int nlen, void* oldval, size_t* oldlenp, const void* newval = nullptr,
          size_t newlen = 0) {
    __sysctl_args a = {const_cast<int*>(name), nlen, oldval, oldlenp, const_cast<void*>(newval), newlen, {}};
    return sys_sysctl(&a);
}

// Times `needle` occurs in the retained log.
int log_count(const char* needle) {
    constexpr int size = 16384;
    char* text = static_cast<char*>(kmalloc(size + 1, gfp_kernel));
    if (!text) return -1;
    mm_segment_t fs = get_fs();
    set_fs(KERNEL_DS);
    int n = do_syslog(SYSLOG_ACTION_READ_ALL, text, size, SYSLOG_FROM_READER);
    set_fs(fs);
    int count = 0;
    if (n > 0) {
        text[n] = '\0';
        for (const char* p = text; (p = strstr(p, needle)) != nullptr; p++) count++;
    }
    kfree(text);
    return count;
}

}  // namespace

KTEST_SUITE(sysctl_binary_names) {
    struct row {
        int name[11];
        int nlen;
        long want;
    };
    const row rows[] = {
        {{1, 1}, 2, 0},                                   // kernel.ostype
        {{}, 0, -ENOTDIR},                                // no name
        {{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, 11, -ENOTDIR},  // too deep
        {{1, 40}, 2, -ENOTDIR},                           // kernel.random: a directory
        {{9}, 1, -ENOTDIR},                               // abi: a directory without a table
        {{1, 9999}, 2, -ENOTDIR},                         // unknown
        {{3, 5, 16, 12345, 1}, 5, -ENOTDIR},              // no such network device
        {{3, 5, 8}, 3, 0},                                // net.ipv4.ip_forward
        {{3, 5, 16, 1}, 4, -ENOTDIR},                     // net.ipv4.conf.lo: a directory
        {{3, 5, 16, 1, 1}, 5, 0},                         // net.ipv4.conf.lo.forwarding
    };
    for (const row& r : rows) {
        char old[64];
        size_t len = sizeof(old);
        KT_EXPECT_EQ(t, call(r.name, r.nlen, old, &len), r.want);
    }

    // The string comes without its newline; the length is written back.
    const int ostype[] = {1, 1};
    char old[64];
    size_t len = sizeof(old);
    KT_ASSERT(t, call(ostype, 2, old, &len) == 0);
    KT_EXPECT_EQ(t, len, 5u);
    KT_EXPECT(t, !memcmp(old, "Ulvek", 5) && old[5] == '\0');

    // Nothing asked: 0 and a length of 0, but only for a name that exists.
    len = 99;
    KT_EXPECT_EQ(t, call(ostype, 2, nullptr, &len), 0);
    KT_EXPECT_EQ(t, len, 0u);
    const int unknown[] = {1, 9999};
    KT_EXPECT_EQ(t, call(unknown, 2, nullptr, &len), -ENOTDIR);
    const int abi[] = {9};  // a directory row that ends the walk
    len = 99;
    KT_EXPECT_EQ(t, call(abi, 1, nullptr, &len), 0);
    KT_EXPECT_EQ(t, len, 0u);

    // An old buffer without a length pointer, a bad name pointer.
    KT_EXPECT_EQ(t, call(ostype, 2, old, nullptr), -EFAULT);
    KT_EXPECT_EQ(t, call(reinterpret_cast<const int*>(4), 2, nullptr, &len), -EFAULT);
}

KTEST_SUITE(sysctl_binary_values) {
    // kernel.printk: four numbers; a buffer of two takes the first two.
    const int printk_name[] = {1, 23};
    unsigned v[4] = {};
    size_t len = sizeof(v);
    KT_ASSERT(t, call(printk_name, 2, v, &len) == 0);
    KT_EXPECT_EQ(t, len, 16u);
    for (int i = 0; i < 4; i++) KT_EXPECT_EQ(t, v[i], static_cast<unsigned>(console_printk[i]));
    len = 8;
    KT_ASSERT(t, call(printk_name, 2, v, &len) == 0);
    KT_EXPECT_EQ(t, len, 8u);

    // kernel.panic: write a word, read it back through both interfaces.
    const int panic_name[] = {1, 15};
    unsigned saved = 0;
    len = sizeof(saved);
    KT_ASSERT(t, call(panic_name, 2, &saved, &len) == 0 && len == 4);
    unsigned seven = 7, now = 0;
    len = sizeof(now);
    KT_EXPECT_EQ(t, call(panic_name, 2, &now, &len, &seven, sizeof(seven)), 0);
    KT_EXPECT_EQ(t, now, saved);  // old is read before new is written
    len = sizeof(now);
    KT_EXPECT_EQ(t, call(panic_name, 2, &now, &len), 0);
    KT_EXPECT_EQ(t, now, 7u);
    KT_EXPECT_EQ(t, call(panic_name, 2, nullptr, nullptr, &saved, sizeof(saved)), 0);

    // kernel.hostname: a string in, the same string out.
    const int host_name[] = {1, 7};
    char name[65];
    len = sizeof(name);
    KT_ASSERT(t, call(host_name, 2, name, &len) == 0);
    char saved_name[65];
    memcpy(saved_name, name, len + 1);
    size_t saved_len = len;
    KT_EXPECT_EQ(t, call(host_name, 2, nullptr, nullptr, "numbox", 6), 0);
    len = sizeof(name);
    KT_EXPECT_EQ(t, call(host_name, 2, name, &len), 0);
    KT_EXPECT_EQ(t, len, 6u);
    KT_EXPECT_STREQ(t, name, "numbox");
    KT_EXPECT_EQ(t, call(host_name, 2, nullptr, nullptr, saved_name, saved_len), 0);
    // A read-only file refuses the write with the file's error.
    const int ostype[] = {1, 1};
    KT_EXPECT_EQ(t, call(ostype, 2, nullptr, nullptr, "x", 1), -EACCES);
}

// The identifier and node-address converters: the boot identifier is the
// random generator's own row; the node address a row registered where the
// translation tree names it.
namespace {
char node_text[16] = "5.1000\n";
ctl_table decnet_rows[] = {
    {.procname = "node_address", .data = node_text, .maxlen = sizeof(node_text), .mode = 0644,
     .proc_handler = proc_dostring},
    {},
};

int hex_value(char c) { return c >= 'a' ? c - 'a' + 10 : c - '0'; }
}  // namespace

KTEST_SUITE(sysctl_binary_converters) {
    sysctl_header* d = register_sysctl("net/decnet", decnet_rows);
    KT_ASSERT(t, d);
    char text[40] = {};
    {
        kernel_ds_scope ds;
        proc_mount_scope proc("/sysctl-bin-proc");
        KT_ASSERT(t, proc.ok);
        long fd = sys_open("/sysctl-bin-proc/sys/kernel/random/boot_id", O_RDONLY, 0);
        KT_ASSERT(t, fd >= 0);
        KT_EXPECT_EQ(t, sys_read(static_cast<unsigned>(fd), text, sizeof(text) - 1), 37);
        ignore_result(sys_close(static_cast<unsigned>(fd)));
    }
    u8 want[16];
    for (int i = 0, j = 0; i < 16; i++, j += 2) {
        if (text[j] == '-') j++;
        want[i] = static_cast<u8>(hex_value(text[j]) << 4 | hex_value(text[j + 1]));
    }
    const int boot_id[] = {1, 40, 5};
    u8 id[16] = {};
    size_t len = sizeof(id);
    KT_EXPECT_EQ(t, call(boot_id, 3, id, &len), 0);
    KT_EXPECT_EQ(t, len, 16u);
    KT_EXPECT(t, !memcmp(id, want, 16));
    KT_EXPECT_EQ(t, id[6] >> 4, 4);  // a random (version 4) identifier
    len = 4;  // a short buffer gets the first bytes
    KT_EXPECT_EQ(t, call(boot_id, 3, id, &len), 0);
    KT_EXPECT_EQ(t, len, 4u);
    // kernel.random.uuid is new at every read.
    const int uuid[] = {1, 40, 6};
    u8 a[16], b[16];
    len = sizeof(a);
    KT_EXPECT_EQ(t, call(uuid, 3, a, &len), 0);
    len = sizeof(b);
    KT_EXPECT_EQ(t, call(uuid, 3, b, &len), 0);
    KT_EXPECT(t, memcmp(a, b, 16) != 0);

    const int node[] = {3, 15, 2};
    u16 addr = 0;
    len = sizeof(addr);
    KT_EXPECT_EQ(t, call(node, 3, &addr, &len), 0);
    KT_EXPECT_EQ(t, len, 2u);
    KT_EXPECT_EQ(t, addr, static_cast<u16>(5 * 1024 + 1000));
    u16 nw = 63 * 1024 + 7;
    KT_EXPECT_EQ(t, call(node, 3, nullptr, nullptr, &nw, sizeof(nw)), 0);
    KT_EXPECT_STREQ(t, node_text, "63.7");
    KT_EXPECT_EQ(t, call(node, 3, nullptr, nullptr, &nw, 1), -EINVAL);
    strcpy(node_text, "64.1\n");  // area out of range
    len = sizeof(addr);
    KT_EXPECT_EQ(t, call(node, 3, &addr, &len), -EIO);
    unregister_sysctl_table(d);
}

KTEST_SUITE(sysctl_binary_deprecation_notice) {
    // Once per name; never for kernel.version, which every C library reads.
    const int pid_max[] = {1, 55};
    const int version[] = {1, 4};
    unsigned v;
    char text[80];
    size_t len;
    int before = log_count("used the deprecated sysctl system call with 1.55.\n");
    int before_version = log_count("system call with 1.4.\n");
    for (int i = 0; i < 2; i++) {
        len = sizeof(v);
        KT_EXPECT_EQ(t, call(pid_max, 2, &v, &len), 0);
        len = sizeof(text);
        KT_EXPECT_EQ(t, call(version, 2, text, &len), 0);
    }
    KT_EXPECT_EQ(t, log_count("used the deprecated sysctl system call with 1.55.\n"), before + 1);
    KT_EXPECT_EQ(t, log_count("system call with 1.4.\n"), before_version);
}

// kernel.hostname's change counter: a write through the file and the
// host-name call both show as a change to a poller that opened it before.
KTEST_SUITE(uts_name_rows) {
    proc_mount_scope proc("/uts-proc");
    KT_ASSERT(t, proc.ok);
    file* f = filp_open("/uts-proc/sys/kernel/hostname", O_RDWR, 0);
    KT_ASSERT(t, !IS_ERR(f));
    KT_EXPECT_EQ(t, f->f_op->poll(f, nullptr), DEFAULT_POLLMASK);
    char saved[65];
    uts_fields u;
    uts_read_fields(&u);
    strcpy(saved, u.nodename);

    // 70 characters: the first 64 are kept, all 70 count as written.
    char long_name[71];
    memset(long_name, 'h', 70);
    long_name[70] = '\0';
    KT_EXPECT_EQ(t, kernel_write(f, long_name, 70, 0), 70);
    uts_read_fields(&u);
    KT_EXPECT_EQ(t, strlen(u.nodename), 64u);
    KT_EXPECT_EQ(t, f->f_op->poll(f, nullptr), POLLIN | POLLRDNORM | POLLERR | POLLPRI);
    KT_EXPECT_EQ(t, f->f_op->poll(f, nullptr), DEFAULT_POLLMASK);  // seen

    mm_segment_t fs = get_fs();
    set_fs(KERNEL_DS);
    KT_EXPECT_EQ(t, sys_sethostname("box", 3), 0);
    set_fs(fs);
    KT_EXPECT_EQ(t, f->f_op->poll(f, nullptr), POLLIN | POLLRDNORM | POLLERR | POLLPRI);
    char text[80] = {};
    KT_EXPECT_EQ(t, kernel_read(f, 0, text, sizeof(text) - 1), 4);
    KT_EXPECT_STREQ(t, text, "box\n");
    KT_EXPECT_EQ(t, kernel_write(f, saved, strlen(saved), 0), static_cast<ssize_t>(strlen(saved)));
    ignore_result(filp_close(f, nullptr));
}
