// UBIFS's debugfs files: the global and per-volume switches take "0" and
// "1" only, the dump files dump and cannot be read, "ro_error" cannot be
// cleared once set, and the volume's directory is named for any device
// and volume number.
#include <ulvek/ktest.h>

#include "tests/kernel/log-count.h"
#include "ubifs_mount_fixture.h"

namespace {

// Mount point for the suite's own debugfs instance: debugfs_files creates the directory, mounts on
// it and takes both down at its end.
constexpr const char* kDebugfs = "/kt-ubifs-dbg";

// Returns the write's result, or the open's error if that fails. There is no O_CREAT, so a missing
// file is reported, not made.
long put(const char* path, const char* text, size_t len) {
    long fd = sys_openat(AT_FDCWD, path, O_WRONLY, 0);
    if (fd < 0) return fd;
    long r = sys_write(static_cast<unsigned>(fd), text, len);
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    return r;
}
long put(const char* path, const char* text) { return put(path, text, strlen(text)); }

// The file's whole text, or a negative error.
long get(const char* path, char* buf, size_t n) {
    // A failed open returns before buf is touched, so buf then still holds the previous text.
    long fd = sys_openat(AT_FDCWD, path, O_RDONLY, 0);
    if (fd < 0) return fd;
    // One byte is held back for the terminator, so n must be at least 1; a failed or empty read
    // leaves an empty string.
    long r = sys_read(static_cast<unsigned>(fd), buf, n - 1);
    buf[r > 0 ? r : 0] = 0;
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    return r;
}

}  // namespace

KTEST_SUITE(debugfs_files) {
    kernel_ds_scope ds;
    ignore_result(sys_mkdir(kDebugfs, 0755));
    KT_ASSERT(t, sys_mount("debugfs", kDebugfs, "debugfs", 0, nullptr) == 0);
    char path[128], text[16];

    // Global switches.
    struct {
        const char* name;
        // Points at the live switch, which must be a whole byte: a bit-field has no address.
        u8* bit;
    } globals[] = {
        {"chk_general", &ubifs_dbg.chk_gen}, {"chk_index", &ubifs_dbg.chk_index},
        {"chk_orphans", &ubifs_dbg.chk_orph}, {"chk_lprops", &ubifs_dbg.chk_lprops},
        {"chk_fs", &ubifs_dbg.chk_fs}, {"tst_recovery", &ubifs_dbg.tst_rcvry},
    };
    for (auto& g : globals) {
        snprintf(path, sizeof(path), "%s/ubifs/%s", kDebugfs, g.name);
        // These switches outlive the suite, so each is put back at the end of its turn.
        u8 saved = *g.bit;
        KT_EXPECT_EQ(t, put(path, "1\n"), 2);
        KT_EXPECT_EQ(t, *g.bit, 1);
        KT_EXPECT_EQ(t, get(path, text, sizeof(text)), 2);
        KT_EXPECT_STREQ(t, text, "1\n");
        // Rejected input is tried while the switch is 1, so a write that failed yet cleared it
        // would show.
        KT_EXPECT_EQ(t, put(path, "x"), -EINVAL);
        KT_EXPECT_EQ(t, put(path, "", 0), -EINVAL);
        KT_EXPECT_EQ(t, *g.bit, 1);
        KT_EXPECT_EQ(t, put(path, "0"), 1);
        KT_EXPECT_EQ(t, *g.bit, 0);
        *g.bit = saved;
    }

    {
        // The largest device and volume numbers: a nine-character name.
        ubifs_mount_fixture m("lzo", "dbgfs", true, 0, 31, 127);
        KT_ASSERT(t, m.ok());
        ubifs_info* c = m.info();
        KT_ASSERT(t, c);
        char dir[64];
        // With 31 and 127 this gives "/kt-ubifs-dbg/ubifs/ubi31_127", 29 characters.
        snprintf(dir, sizeof(dir), "%s/ubifs/ubi%d_%d", kDebugfs, m.ubi_num(), m.vol_id());
        // The fixture falls back to another device number when 31 is taken, which would leave the
        // longest name untested.
        KT_EXPECT(t, m.ubi_num() == 31 && m.vol_id() == 127);

        snprintf(path, sizeof(path), "%s/chk_index", dir);
        KT_EXPECT_EQ(t, put(path, "1"), 1);
        KT_EXPECT_EQ(t, c->dbg.chk_index, 1);
        // The volume's switch must not leak into the global one. This relies on the loop above
        // having restored a global value of 0.
        KT_EXPECT_EQ(t, ubifs_dbg.chk_index, 0);
        // Two bytes come back although one was written: the newline is added on reading.
        KT_EXPECT_EQ(t, get(path, text, sizeof(text)), 2);
        KT_EXPECT_STREQ(t, text, "1\n");

        // Dumps: written, not read.
        struct {
            const char* name;
            const char* shows;
        } dumps[] = {
            {"dump_tnc", "== Level 0 =="},
            {"dump_lprops", "finish dumping LEB properties"},
            {"dump_budg", "Lprops statistics"},
        };
        for (auto& d : dumps) {
            snprintf(path, sizeof(path), "%s/%s", dir, d.name);
            // The text may already be in the log, so only growth across the write counts.
            int before = log_count(d.shows);
            KT_EXPECT_EQ(t, put(path, "1"), 1);
            if (!KT_EXPECT(t, log_count(d.shows) > before)) printk("  dump: %s\n", d.name);
            KT_EXPECT_EQ(t, get(path, text, sizeof(text)), -EINVAL);
        }

        // Read-only after an error is one-way.
        snprintf(path, sizeof(path), "%s/ro_error", dir);
        KT_EXPECT_EQ(t, get(path, text, sizeof(text)), 2);
        KT_EXPECT_STREQ(t, text, "0\n");
        // Writing "0" is accepted while the flag is still clear; the same write fails with -EPERM
        // once it is set.
        KT_EXPECT_EQ(t, put(path, "0"), 1);
        KT_EXPECT_EQ(t, put(path, "1"), 1);
        KT_EXPECT_EQ(t, c->ro_error, 1u);
        KT_EXPECT_EQ(t, put(path, "0"), -EPERM);
        KT_EXPECT_EQ(t, c->ro_error, 1u);
        KT_EXPECT_EQ(t, get(path, text, sizeof(text)), 2);
        KT_EXPECT_STREQ(t, text, "1\n");

        // Gone with the mount.
        m.umount();
        user_stat64 st;
        // debugfs itself is still mounted here, so -ENOENT means the volume's directory was
        // removed.
        KT_EXPECT_EQ(t, sys_lstat64(dir, &st), -ENOENT);
    }
    // The fixture's scope has closed by now, so the volume is unmounted and its device detached
    // before debugfs goes.
    ignore_result(sys_umount(kDebugfs, MNT_DETACH));
    ignore_result(sys_rmdir(kDebugfs));
}

// A znode dump names each branch's key type as the node dumps do.
KTEST_SUITE(dump_znode_key_types) {
    // Static storage starts zeroed; the fanout is the only field filled in.
    static ubifs_info c;
    c.fanout = 8;
    // Room for a znode followed by its five branches; a plain byte array would not guarantee the
    // alignment the cast needs.
    alignas(ubifs_znode) static u8 mem[sizeof(ubifs_znode) + 5 * sizeof(ubifs_zbranch)];
    auto* z = reinterpret_cast<ubifs_znode*>(mem);
    z->child_cnt = 5;
    static constexpr struct {
        int type;
        // Shown in decimal for a data key (3) and as six hex digits for the entry keys (0x1234
        // becomes 0x001234); the inode and truncate texts omit it.
        u32 low;
        const char* text;
    } keys[] = {{UBIFS_INO_KEY, 0, "key (7001, inode)\n"},
                {UBIFS_DATA_KEY, 3, "key (7001, data, 3)\n"},
                {UBIFS_DENT_KEY, 0x1234, "key (7001, direntry, 0x001234)\n"},
                {UBIFS_XENT_KEY, 0x5678, "key (7001, xentry, 0x005678)\n"},
                {UBIFS_TRUN_KEY, 0, "key (7001, truncate)\n"}};
    for (int i = 0; i < 5; i++) key_make(&z->zbranch[i].key, 7001, keys[i].type, keys[i].low);
    // Logged before the dump because the counts below pass this mark to log_count.
    printk(KERN_INFO "dump_znode_key_types mark\n");
    ubifs_dump_znode(&c, z);
    for (const auto& k : keys) KT_EXPECT_EQ(t, log_count(k.text, "dump_znode_key_types mark"), 1);
}
