// A journal on a device of its own: the volume mounts with the device
// named by path or number, its commits land on that device, a crash
// replays from it, and a device that is not this volume's journal, or
// serves more than one volume, is refused.
#include <ulvek/errno.h>
#include <ulvek/kdev_t.h>
#include <ulvek/ktest.h>
#include <ulvek/ram_disk.h>
#include <ulvek/namei.h>
#include <ulvek/string.h>
#include <ulvek/vmalloc.h>

#include "../../../tests/kernel/log-count.h"
#include "ext4_fixture.h"

extern "C" long sys_fsync(unsigned int fd);

namespace {

constexpr u32 JSB = 2 * 1024;  // the journal superblock on the 1 KiB-block device

u8 byte_of(u32 k, u8 seed) { return static_cast<u8>(k * 13 + seed + (k >> 10)); }

bool put(const char* path, u32 n, u8 seed, bool sync) {
    static char buf[1024];
    long fd = sys_openat(AT_FDCWD, path, O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    bool ok = true;
    for (u32 off = 0; ok && off < n; off += sizeof(buf)) {
        u32 k = n - off < sizeof(buf) ? n - off : sizeof(buf);
        for (u32 j = 0; j < k; j++) buf[j] = static_cast<char>(byte_of(off + j, seed));
        ok = sys_pwrite64(static_cast<unsigned>(fd), buf, k, 0, off, 0) == static_cast<long>(k);
    }
    if (sync) ok = ok && sys_fsync(static_cast<unsigned>(fd)) == 0;
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    return ok;
}

bool holds(const char* path, u32 n, u8 seed) {
    static char buf[1024];
    long fd = sys_openat(AT_FDCWD, path, O_RDONLY, 0);
    if (fd < 0) return false;
    bool ok = true;
    for (u32 off = 0; ok && off < n; off += sizeof(buf)) {
        u32 k = n - off < sizeof(buf) ? n - off : sizeof(buf);
        ok = sys_pread64(static_cast<unsigned>(fd), buf, k, 0, off, 0) == static_cast<long>(k);
        for (u32 j = 0; ok && j < k; j++) ok = static_cast<u8>(buf[j]) == byte_of(off + j, seed);
    }
    user_stat64 st = {};
    ok = ok && sys_fstat64(static_cast<unsigned long>(fd), &st) == 0 && st.st_size == n;
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    return ok;
}

u32 le32_at(const u8* p) {
    u32 v;
    memcpy(&v, p, 4);
    return v;
}
u32 be32_at(const u8* p) { return static_cast<u32>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

// The journal disk's own node: each fixture's node folder hides the one
// made before it.
constexpr char JNODE[] = "/ext4_jnode";
struct journal_node {
    journal_node() { ok = sys_mknod(JNODE, S_IFBLK | 0600, new_encode_dev(MKDEV(RAM_DISK_MAJOR, 201))) == 0; }
    ~journal_node() { ignore_result(sys_unlink(JNODE)); }
    bool ok;
};

// The volume and its journal device on two disks, and the option naming
// the device by path.
struct journal_pair {
    ext4_image_fixture jd, fs;
    journal_node node;
    char opts[64];
    journal_pair(const char* jname, const char* fname) : jd("ext_jdev", jname, false, 201), fs("ext_journal", fname, false) {
        snprintf(opts, sizeof(opts), "journal_path=%s", JNODE);
    }
    bool ok() { return jd.made() && fs.made() && node.ok; }
};

// Both disks as they stand put on fresh disks, as a power cut leaves them.
bool crash_both(ext4_image_fixture& fs, ext4_image_fixture& jd) {
    fs.cut_power();
    jd.cut_power();
    fs.umount();
    return fs.replug() && jd.replug();
}

}  // namespace

// Mounted with the device by path: the tree reads, writes commit to the
// device's log, a crash after fsync replays from it, and the device
// number given by option is what the volume records afterwards.
KTEST_SUITE(external_journal) {
    kernel_ds_scope ds;
    journal_pair pair("jd", "xj");
    KT_ASSERT(t, pair.ok());
    ext4_image_fixture& jd = pair.jd;
    ext4_image_fixture& fs = pair.fs;
    char* opts = pair.opts;
    char p[80], q[80];
    KT_ASSERT(t, fs.mount(0, opts) == 0);
    ext4_check_tree(t, fs);
    // The volume records the device it was given.
    path pt;
    KT_ASSERT(t, kern_path(JNODE, WALK_FOLLOW, &pt) == 0);
    u32 devnum = new_encode_dev(pt.dentry->d_inode->i_rdev);
    path_put(&pt);
    KT_EXPECT_EQ(t, le32_at(fs.disk() + 1024 + 0xE4), devnum);
    ext4_volume_info* sbi = fs.info();
    KT_ASSERT(t, sbi && sbi->s_journal);
    KT_EXPECT(t, sbi->s_journal->log_bdev != sbi->s_journal->fs_bdev);
    // The device is the journal's alone while the volume is mounted.
    KT_EXPECT_EQ(t, sys_mount(JNODE, "/", "ext4", MS_RDONLY, nullptr), static_cast<long>(-EBUSY));
    KT_EXPECT(t, put(fs.at("/synced", p, sizeof(p)), 30000, 3, true));
    KT_EXPECT_EQ(t, sys_mkdir(fs.at("/dir", q, sizeof(q)), 0755), 0L);
    KT_EXPECT(t, put(fs.at("/dir/small", q, sizeof(q)), 3000, 7, true));
    // The commit is on the device: the log starts with a descriptor, and
    // the journal superblock points at it.
    KT_EXPECT_EQ(t, be32_at(jd.disk() + 3 * 1024), 0xC03B3998u);
    KT_EXPECT(t, be32_at(jd.disk() + JSB + 28) != 0);
    KT_ASSERT(t, crash_both(fs, jd));
    KT_EXPECT(t, le32_at(fs.disk() + 1024 + 0x60) & INCOMPAT_RECOVERY_PENDING);
    // Through the recorded device number: the replay comes from the device.
    KT_ASSERT(t, fs.mount(0) == 0);
    KT_EXPECT(t, holds(fs.at("/synced", p, sizeof(p)), 30000, 3));
    KT_EXPECT(t, holds(fs.at("/dir/small", p, sizeof(p)), 3000, 7));
    fs.umount();
    KT_EXPECT(t, !(le32_at(fs.disk() + 1024 + 0x60) & INCOMPAT_RECOVERY_PENDING));
    KT_EXPECT_EQ(t, be32_at(jd.disk() + JSB + 28), 0u);
    // By number, packed as the option takes it.
    snprintf(opts, sizeof(pair.opts), "journal_dev=%u", devnum);
    KT_ASSERT(t, fs.mount(MS_RDONLY, opts) == 0);
    KT_EXPECT(t, holds(fs.at("/synced", p, sizeof(p)), 30000, 3));
    // No journal device on remount.
    KT_EXPECT_EQ(t, sys_mount(nullptr, fs.dir(), "ext4", MS_REMOUNT, opts), static_cast<long>(-EINVAL));
    fs.umount();
}

// Devices that are not this volume's journal: each refused at mount, the
// volume left as it was.
KTEST_SUITE(external_journal_refusals) {
    kernel_ds_scope ds;
    journal_pair pair("jr", "xr");
    KT_ASSERT(t, pair.ok());
    ext4_image_fixture& jd = pair.jd;
    ext4_image_fixture& fs = pair.fs;
    const char* opts = pair.opts;
    struct damage {
        u32 off;
        u8 value;
    };
    static const damage damages[] = {
        {1024 + 0x68, 0x5A},       // another journal's UUID
        {1024 + 0x38, 0},          // no ext4 superblock
        {1024 + 0x60, 0},          // not marked a journal device
        {JSB + 67, 2},             // a journal with two users
        {JSB + 67, 0},             // and with none
        {JSB, 0},                  // no journal superblock
    };
    for (const damage& d : damages) {
        KT_ASSERT(t, jd.reload());
        jd.disk()[d.off] = d.value;
        KT_EXPECT_EQ(t, fs.mount(0, opts), -EINVAL);
    }
    KT_ASSERT(t, jd.reload());
    static const char* const bad_opts[] = {"journal_path=/", "journal_path=/no/such/node", "journal_dev=1"};
    for (const char* o : bad_opts) KT_EXPECT_EQ(t, fs.mount(0, o), -EINVAL);
    // A device that cannot be opened is named as the block layer knows it.
    KT_EXPECT_EQ(t, log_count("failed to open journal device unknown-block(0,1): "), 1);
    // The volume is untouched by all of it and mounts with its journal.
    KT_EXPECT_EQ(t, le32_at(fs.disk() + 1024 + 0xE4), 0u);
    KT_ASSERT(t, fs.mount(MS_RDONLY, opts) == 0);
    ext4_check_tree(t, fs);
    fs.umount();
}
