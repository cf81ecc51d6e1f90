// ext4 mounted from mke2fs images of every feature set the box meets:
// every file reads back with the host's checksums, names resolve through
// the hashed index and linear directories, directories list completely in
// small and large reads, and the mount's own refusals and options.
#include <ulvek/errno.h>
#include <ulvek/crc32.h>
#include <ulvek/exportfs.h>
#include <ulvek/ktest.h>
#include <ulvek/ktest_values.h>
#include <ulvek/kthread.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "../../../tests/kernel/log-count.h"
#include "ext4_fixture.h"
#include "tests/kernel/log-count.h"

extern "C" long sys_statfs64(const char* path, size_t sz, user_statfs64* buf);

namespace {

void check_directories(ktest* t, ext4_image_fixture& m, long many) {
    char p[80];
    bool dup = false;
    // Small reads make every position a resume point.
    KT_EXPECT_EQ(t, ext4_count_entries(m.at("/many", p, sizeof(p)), 512, &dup), many);
    KT_EXPECT(t, !dup);
    KT_EXPECT_EQ(t, ext4_count_entries(m.at("/many", p, sizeof(p)), 32768, &dup), many);
    KT_EXPECT(t, !dup);
    KT_EXPECT_EQ(t, ext4_count_entries(m.at("/small", p, sizeof(p)), 512, &dup), 5L);
    KT_EXPECT_EQ(t, ext4_count_entries(m.at("/empty", p, sizeof(p)), 512, &dup), 0L);
    // Names spread over the index's leaves, and absent ones.
    user_stat64 st;
    for (u32 n : values<u32>(0, 1, many / 3, many / 2 + 1, many - 1)) {
        char name[64];
        snprintf(name, sizeof(name), "%s/many/entry_%06u", m.dir(), n);
        if (!KT_EXPECT_EQ(t, sys_lstat64(name, &st), 0)) printk("  name: %s\n", name);
        KT_EXPECT_EQ(t, st.st_nlink, static_cast<u32>((many + 3 - n % 4) / 4));
    }
    for (const char* absent : values<const char*>("/many/entry_", "/many/entry_9999999", "/files/none", "/small/s5",
                                                 "/files/f_100/x"))
        KT_EXPECT(t, sys_lstat64(m.at(absent, p, sizeof(p)), &st) < 0);
    KT_EXPECT_EQ(t, sys_lstat64(m.at("/deep/a/b/c/d/e/../../../../../../files/f_0", p, sizeof(p)), &st), 0);
    // A symbolic link leads to its target.
    u32 crc;
    KT_EXPECT_EQ(t, file_crc(m.at("/fast_link", p, sizeof(p)), &crc), 100L);
}

KTEST_SUITE(images_read_back) {
    kernel_ds_scope ds;
    for (const auto& img : ext4_fixture_images) {
        ext4_image_fixture m(img.name, "rb");
        if (!KT_EXPECT(t, m.ok())) {
            printk("  image %s: mount error %d\n", img.name, m.err());
            continue;
        }
        ext4_check_tree(t, m);
        check_directories(t, m, img.many);
        user_statfs64 sf;
        KT_EXPECT_EQ(t, sys_statfs64(m.dir(), sizeof(sf), &sf), 0);
        KT_EXPECT_EQ(t, sf.f_type, static_cast<u32>(EXT4_SUPER_MAGIC));
        KT_EXPECT(t, sf.f_bfree > 0 && sf.f_bfree < sf.f_blocks);
        // Available: free blocks less the reserved blocks and the reserved
        // clusters' blocks (the reserved count need not be whole clusters).
        {
            ext4_volume_info* sbi = m.info();
            const u64 resv = ext4_r_blocks_count(sbi->s_es) +
                             (static_cast<u64>(atomic64_read(&sbi->s_resv_clusters)) << sbi->s_cluster_bits);
            KT_EXPECT_EQ(t, sf.f_bavail, sf.f_bfree > resv ? sf.f_bfree - resv : 0);
        }
        KT_EXPECT(t, sf.f_ffree > 0 && sf.f_ffree < sf.f_files);
        KT_EXPECT_EQ(t, sf.f_namelen, 255u);
        if (t->failures) printk("  image %s\n", img.name);
    }
}

// Sets the superblock's checksum after a change.
void fix_sb_csum(u8* disk) {
    auto* es = reinterpret_cast<ext4_disk_super*>(disk + 1024);
    es->s_checksum = __crc32c_le(~0u, disk + 1024, __builtin_offsetof(ext4_disk_super, s_checksum));
}

KTEST_SUITE(mount_options_and_refusals) {
    kernel_ds_scope ds;
    ext4_image_fixture m("ext4", "opts", false);
    KT_ASSERT(t, m.made());
    KT_EXPECT_EQ(t, m.mount(MS_RDONLY, "bogus"), -EINVAL);
    KT_EXPECT_EQ(t, m.mount(MS_RDONLY, "errors=continue,debug"), 0);
    m.umount();
    KT_EXPECT_EQ(t, m.mount(MS_RDONLY, "errors=remount-ro"), 0);
    // Read-write and back by remounting.
    char p[64];
    KT_EXPECT_EQ(t, sys_mount(m.dev(), m.dir(), "ext4", MS_REMOUNT, nullptr), 0);
    KT_EXPECT_EQ(t, sys_mount(m.dev(), m.dir(), "ext4", MS_REMOUNT | MS_RDONLY, nullptr), 0);
    m.umount();

    // A hashed-directory volume that names no hash signedness: a read-only
    // mount leaves it so, a writable one records the signed hash.
    auto* mes = reinterpret_cast<ext4_disk_super*>(m.disk() + 1024);
    KT_ASSERT(t, mes->s_feature_compat & COMPAT_HASHED_DIRS);
    mes->s_flags &= ~0x0003u;
    fix_sb_csum(m.disk());
    KT_EXPECT_EQ(t, m.mount(MS_RDONLY), 0);
    m.umount();
    KT_EXPECT_EQ(t, mes->s_flags & 0x0003u, 0u);
    KT_EXPECT_EQ(t, m.mount(0), 0);
    // Without a journal a writable remount writes the superblock out with
    // the counts of the moment: here one inode fewer free.
    const u32 free_inodes = mes->s_free_inodes_count;
    long fd = sys_openat(AT_FDCWD, m.at("/remount-count", p, sizeof(p)), O_RDWR | O_CREAT, 0600);
    KT_EXPECT(t, fd >= 0);
    if (fd >= 0) ignore_result(sys_close(static_cast<unsigned>(fd)));
    KT_EXPECT_EQ(t, sys_mount(m.dev(), m.dir(), "ext4", MS_REMOUNT, nullptr), 0);
    KT_EXPECT_EQ(t, mes->s_free_inodes_count, free_inodes - 1);
    m.umount();
    KT_EXPECT_EQ(t, mes->s_flags & 0x0003u, 0x0001u);

    // A read-only-compatible feature the volume does not know keeps it
    // read-only; the read-only feature turns a writable mount read-only.
    const u32 ro_compat = mes->s_feature_ro_compat;
    mes->s_feature_ro_compat = ro_compat | 0x0080;
    fix_sb_csum(m.disk());
    KT_EXPECT(t, m.mount(0) != 0);
    KT_EXPECT_EQ(t, m.mount(MS_RDONLY), 0);
    m.umount();
    mes->s_feature_ro_compat = ro_compat | RO_COMPAT_READ_ONLY;
    fix_sb_csum(m.disk());
    KT_EXPECT_EQ(t, m.mount(0), 0);
    KT_EXPECT(t, m.info()->s_sb->s_flags & MS_RDONLY);
    // Nor may a remount make it writable.
    KT_EXPECT_EQ(t, sys_mount(m.dev(), m.dir(), "ext4", MS_REMOUNT, nullptr), static_cast<long>(-EROFS));
    KT_EXPECT(t, m.info()->s_sb->s_flags & MS_RDONLY);
    KT_EXPECT(t, sys_openat(AT_FDCWD, m.at("/on-read-only", p, sizeof(p)), O_RDWR | O_CREAT, 0600) < 0);
    m.umount();
    mes->s_feature_ro_compat = ro_compat;
    fix_sb_csum(m.disk());

    // A journal marked for replay: "norecovery" reads the volume as it
    // lies (read-only only), a plain read-only mount replays it (here an
    // empty log) and clears the mark.
    ext4_image_fixture j("ext4_journal", "jnl", false, 201);
    KT_ASSERT(t, j.made());
    KT_EXPECT_EQ(t, j.mount(), 0);
    u32 crc;
    KT_EXPECT_EQ(t, file_crc(j.at("/files/f_4097", p, sizeof(p)), &crc), 4097L);
    j.umount();
    auto* es = reinterpret_cast<ext4_disk_super*>(j.disk() + 1024);
    es->s_feature_incompat |= INCOMPAT_RECOVERY_PENDING;
    fix_sb_csum(j.disk());
    KT_EXPECT(t, j.mount(0, "norecovery") != 0);
    KT_EXPECT_EQ(t, j.mount(MS_RDONLY, "norecovery"), 0);
    j.umount();
    KT_EXPECT(t, es->s_feature_incompat & INCOMPAT_RECOVERY_PENDING);
    KT_EXPECT_EQ(t, j.mount(), 0);
    j.umount();
    KT_EXPECT(t, !(es->s_feature_incompat & INCOMPAT_RECOVERY_PENDING));
    // A caller inside a change may not wait for the journal to write an
    // inode's record: refused, never taken for written.
    KT_EXPECT_EQ(t, j.mount(0), 0);
    {
        inode* root = j.info()->s_sb->s_root->d_inode;
        handle_t* h = ext4_journal_start(root, EXT4_HT_INODE, 1);
        KT_ASSERT(t, !IS_ERR(h));
        wb_control wbc = {};
        wbc.sync_mode = SYNC_WAIT_ALL;
        KT_EXPECT_EQ(t, ext4_write_inode(root, &wbc), -EIO);
        KT_EXPECT_EQ(t, ext4_journal_stop(h), 0);
    }
    j.umount();

    // The backup superblock of group 1 (1 KiB blocks: block 8193) serves
    // when the primary is gone.
    ext4_image_fixture b("csum_1k", "backup", false, 202);
    KT_ASSERT(t, b.made());
    b.disk()[1024 + 0x38] = 0;
    KT_EXPECT_EQ(t, b.mount(), -EINVAL);
    KT_EXPECT_EQ(t, b.mount(MS_RDONLY, "sb=8193"), 0);
    KT_EXPECT_EQ(t, file_crc(b.at("/files/f_50000", p, sizeof(p)), &crc), 50000L);
    b.umount();
    KT_EXPECT_EQ(t, b.mount(MS_RDONLY, "sb=8193x"), -EINVAL);
}

// Texts of a mount's end: a failure from the conversion queue on (here a
// root inode that is no directory) says "mount failed", an earlier one (a
// block count beyond the device) does not; an orphan chain left on a
// journalled volume is finished, its unreadable head cleared, and the
// recovery reported complete; the superblock's free counts are the
// groups'.
KTEST_SUITE(mount_failed_and_recovery_complete) {
    kernel_ds_scope ds;
    constexpr const char* mark = "ext4 test: mount texts";
    ext4_image_fixture m("ext4", "texts", false);
    KT_ASSERT(t, m.made());
    u8* disk = m.disk();
    auto* es = reinterpret_cast<ext4_disk_super*>(disk + 1024);
    const u32 bs = 1024u << es->s_log_block_size;
    const u32 blocks = es->s_blocks_count_lo;
    es->s_blocks_count_lo = static_cast<u32>(m.disk_bytes() / bs + 1);
    fix_sb_csum(disk);
    printk(KERN_INFO "%s\n", mark);
    KT_EXPECT_EQ(t, m.mount(0), -EINVAL);
    KT_EXPECT_EQ(t, log_count("exceeds size of device", mark), 1);
    KT_EXPECT_EQ(t, log_count("mount failed", mark), 0);
    es->s_blocks_count_lo = blocks;
    fix_sb_csum(disk);
    // A feature only a read-only mount may ignore: the writable mount is
    // refused as any other bad volume.
    es->s_feature_ro_compat |= 0x80000000u;
    fix_sb_csum(disk);
    printk(KERN_INFO "%s\n", mark);
    KT_EXPECT_EQ(t, m.mount(0), -EINVAL);
    KT_EXPECT_EQ(t, log_count("couldn't mount RDWR because of unsupported optional features (80000000)", mark), 1);
    KT_EXPECT_EQ(t, m.mount(MS_RDONLY), 0);
    m.umount();
    es->s_feature_ro_compat &= ~0x80000000u;
    fix_sb_csum(disk);
    const u64 gdt = (es->s_first_data_block + 1) * static_cast<u64>(bs);
    const u32 table = *reinterpret_cast<u32*>(disk + gdt + 8);
    auto* mode = reinterpret_cast<u16*>(disk + static_cast<u64>(table) * bs + es->s_inode_size);
    const u16 was = *mode;
    *mode = 0100644;
    printk(KERN_INFO "%s\n", mark);
    KT_EXPECT(t, m.mount(0) < 0);
    KT_EXPECT_EQ(t, log_count("mount failed", mark), 1);
    *mode = was;
    // Counts a crash left behind in the superblock give way to the
    // groups' at mount.
    const u32 free_inodes = es->s_free_inodes_count, free_lo = es->s_free_blocks_count_lo;
    es->s_free_inodes_count = 0;
    es->s_free_blocks_count_lo = 0;
    fix_sb_csum(disk);
    KT_EXPECT_EQ(t, m.mount(MS_RDONLY), 0);
    KT_EXPECT_EQ(t, m.info()->s_es->s_free_inodes_count, free_inodes);
    KT_EXPECT_EQ(t, m.info()->s_es->s_free_blocks_count_lo, free_lo);
    m.umount();

    ext4_image_fixture j("ext4_journal", "orph", false, 201);
    KT_ASSERT(t, j.made());
    auto* jes = reinterpret_cast<ext4_disk_super*>(j.disk() + 1024);
    jes->s_last_orphan = jes->s_inodes_count + 7;
    fix_sb_csum(j.disk());
    printk(KERN_INFO "%s\n", mark);
    KT_EXPECT_EQ(t, j.mount(0), 0);
    KT_EXPECT_EQ(t, log_count("recovery complete", mark), 1);
    j.umount();
    KT_EXPECT_EQ(t, jes->s_last_orphan, 0u);
}

}  // namespace

// Descriptor fields split in halves: the high half exists only in 64-byte
// descriptors; with 32-byte ones a count's bits above 15 and a block's
// above 31 are dropped, and nothing is written past the short record.
KTEST_SUITE(descriptor_halves) {
    auto* sbi = static_cast<ext4_volume_info*>(kzalloc(sizeof(ext4_volume_info), GFP_KERNEL));
    auto* sb = static_cast<super_block*>(kzalloc(sizeof(super_block), GFP_KERNEL));
    KT_ASSERT(t, sbi && sb);
    sb->s_fs_info = sbi;
    for (u32 size : values<u32>(32, 64)) {
        sbi->s_desc_size = size;
        const bool wide = size == 64;
        ext4_group_desc d;
        memset(&d, 0, sizeof d);
        ext4_free_group_clusters_set(sb, &d, 70000);
        ext4_free_inodes_set(sb, &d, 0x12345);
        ext4_used_dirs_set(sb, &d, 0x10001);
        ext4_itable_unused_set(sb, &d, 0x20002);
        ext4_block_bitmap_set(sb, &d, 0x123456789ull);
        ext4_inode_bitmap_set(sb, &d, 0x200000010ull);
        ext4_inode_table_set(sb, &d, 0x300000020ull);
        KT_EXPECT_EQ(t, d.bg_free_blocks_count_lo, 70000u - 65536u);
        KT_EXPECT_EQ(t, ext4_free_group_clusters(sb, &d), wide ? 70000u : 70000u - 65536u);
        KT_EXPECT_EQ(t, ext4_free_inodes_count(sb, &d), wide ? 0x12345u : 0x2345u);
        KT_EXPECT_EQ(t, ext4_used_dirs_count(sb, &d), wide ? 0x10001u : 1u);
        KT_EXPECT_EQ(t, ext4_itable_unused_count(sb, &d), wide ? 0x20002u : 2u);
        KT_EXPECT_EQ(t, ext4_block_bitmap(sb, &d), wide ? 0x123456789ull : 0x23456789ull);
        KT_EXPECT_EQ(t, ext4_inode_bitmap(sb, &d), wide ? 0x200000010ull : 0x10ull);
        KT_EXPECT_EQ(t, ext4_inode_table(sb, &d), wide ? 0x300000020ull : 0x20ull);
        bool tail_clear = true;
        const u8* raw = reinterpret_cast<const u8*>(&d);
        for (unsigned i = 32; i < sizeof d; i++) tail_clear = tail_clear && !raw[i];
        KT_EXPECT_EQ(t, tail_clear, !wide);
    }
    kfree(sb);
    kfree(sbi);
}

// The inodes file handles name: the root and ordinary inodes, with a
// generation that must match when one is given; the reserved inodes below
// the first one and numbers past the inode count are stale.
KTEST_SUITE(file_handle_inodes) {
    kernel_ds_scope ds;
    ext4_image_fixture m("ext4", "fh");
    KT_ASSERT(t, m.ok());
    super_block* sb = m.info()->s_sb;
    char p[80];
    inode* f = ext4_inode_of(m.at("/files/f_4097", p, sizeof(p)));
    KT_ASSERT(t, f && sb->s_export_op && sb->s_export_op->fh_to_dentry);
    const u32 ino = static_cast<u32>(f->i_ino);
    const u32 gen = f->i_generation;
    const u32 count = m.info()->s_es->s_inodes_count;
    struct {
        u32 ino, gen;
        long want;  // 0: that inode
    } const cases[] = {
        {1, 0, -ESTALE},   {EXT4_ROOT_INO, 0, 0}, {7, 0, -ESTALE},         {ino, 0, 0},
        {ino, gen, 0},     {ino, gen + 1, -ESTALE}, {count + 1, 0, -ESTALE},
    };
    for (const auto& c : cases) {
        u32 fid[2] = {c.ino, c.gen};
        dentry* d = sb->s_export_op->fh_to_dentry(sb, fid, 2, FILEID_INO32_GEN);
        long got = IS_ERR_OR_NULL(d) ? (d ? PTR_ERR(d) : -1) : 0;
        if (!KT_EXPECT_EQ(t, got, c.want)) printk(KERN_ERR "  inode %u generation %u\n", c.ino, c.gen);
        if (!IS_ERR_OR_NULL(d)) {
            KT_EXPECT_EQ(t, static_cast<u32>(d->d_inode->i_ino), c.ino);
            dput(d);
        }
    }
}

// Resize requests refused before anything changes: a second resize while
// one runs, a shrink, a block count past what the device holds or the
// block layer can address, a group that does not follow the last one, and
// any resize of a volume mounted from a backup superblock.
KTEST_SUITE(resize_refusals) {
    kernel_ds_scope ds;
    ext4_image_fixture m("ext4", "rsz");
    KT_ASSERT(t, m.ok());
    super_block* sb = m.info()->s_sb;
    ext4_disk_super* es = m.info()->s_es;
    const u64 o = ext4_blocks_count(es);
    const u32 groups = m.info()->s_groups_count;
    KT_ASSERT(t, ext4_resize_begin(sb) == 0);
    KT_EXPECT_EQ(t, ext4_resize_begin(sb), -EBUSY);
    u32 last_group, offset;
    ext4_get_group_no_and_offset(sb, o, &last_group, &offset);
    struct {
        u64 n;
        int want;
    } const extends[] = {
        {0, 0}, {o, 0}, {o - 1, -EINVAL}, {~u64{0}, -EINVAL},
        // The device ends with the volume: the last block cannot be read.
        {o + 1, offset ? -ENOSPC : -EPERM},
    };
    for (const auto& c : extends) {
        if (!KT_EXPECT_EQ(t, ext4_group_extend(sb, es, c.n), c.want)) printk(KERN_ERR "  extend to %llu\n", c.n);
        KT_EXPECT_EQ(t, ext4_blocks_count(es), o);
    }
    ext4_new_group_record req = {};
    req.group = groups + 1;
    req.blocks_count = m.info()->s_blocks_per_group;
    const int refused = log_count("Cannot add at group");
    const int err = ext4_group_add(sb, &req);
    KT_EXPECT(t, err == -EINVAL || err == -EPERM);
    if (err == -EINVAL) KT_EXPECT_EQ(t, log_count("Cannot add at group") - refused, 1);
    KT_EXPECT_EQ(t, m.info()->s_groups_count, groups);
    ext4_resize_end(sb);
    KT_EXPECT_EQ(t, ext4_resize_begin(sb), 0);
    ext4_resize_end(sb);
    m.umount();

    ext4_image_fixture b("csum_1k", "rszb", false, 203);
    KT_ASSERT(t, b.made());
    KT_ASSERT(t, b.mount(MS_RDONLY, "sb=8193") == 0);
    const int backup = log_count("won't resize using backup superblock at 8193");
    KT_EXPECT_EQ(t, ext4_resize_begin(b.info()->s_sb), -EPERM);
    KT_EXPECT_EQ(t, log_count("won't resize using backup superblock at 8193") - backup, 1);
    b.umount();
}

// System zones: with block_validity (the default) the volume's own
// metadata is refused as a block reference, each refusal recorded as the
// last error block; noblock_validity checks only the bounds.
KTEST_SUITE(system_zones) {
    kernel_ds_scope ds;
    ext4_image_fixture m("journal_1k", "sz", false);
    KT_ASSERT(t, m.made());
    for (const char* opts : values<const char*>("block_validity", "noblock_validity")) {
        bool zones = !strcmp(opts, "block_validity");
        KT_ASSERT(t, m.mount(MS_RDONLY, opts) == 0);
        super_block* sb = m.info()->s_sb;
        ext4_volume_info* sbi = m.info();
        ext4_group_desc* g0 = ext4_get_group_desc(sb, 0, nullptr);
        ext4_group_desc* g1 = ext4_get_group_desc(sb, 1, nullptr);
        KT_ASSERT(t, g0 && g1);
        u64 end = ext4_blocks_count(sbi->s_es);
        u64 table = ext4_inode_table(sb, g1);
        // 1 KiB blocks: block 1 is the first data block (the superblock);
        // group 1 (from block 8193) holds a backup superblock.
        const struct {
            u64 start;
            u32 count;
            bool valid, in_bounds;
        } cases[] = {
            {0, 1, false, false},
            {1, 1, false, false},
            {2, 1, false, true},  // the descriptor block
            {ext4_block_bitmap(sb, g0), 1, false, true},
            {ext4_inode_bitmap(sb, g1), 1, false, true},
            {table + sbi->s_itb_per_group - 1, 1, false, true},
            {table + sbi->s_itb_per_group - 4, 8, false, true},
            {8193, 1, false, true},
            {end - 2, 2, true, true},
            {end - 2, 3, false, false},
            {~0ULL - 1, 4, false, false},
        };
        for (const auto& c : cases) {
            sbi->s_es->s_last_error_block = 0;
            bool want = c.in_bounds && (c.valid || !zones);
            if (!KT_EXPECT_EQ(t, ext4_data_block_valid(sbi, c.start, c.count), want))
                printk("  %s: blocks %llu+%u\n", opts, c.start, c.count);
            KT_EXPECT_EQ(t, sbi->s_es->s_last_error_block, want ? 0ULL : c.start);
        }
        m.umount();
    }
}

namespace {

struct thawed_lookup {
    bdev* dev;
    super_block* found;
    int done;
};

int look_up_thawed(void* arg) {
    auto* l = static_cast<thawed_lookup*>(arg);
    l->found = get_super_thawed(l->dev);
    if (l->found) drop_super(l->found);
    write_once(l->done, 1);
    return 0;
}

struct instance_count {
    super_block* want;
    bool seen;
    int n;
};

void count_instance(super_block* sb, void* arg) {
    auto* c = static_cast<instance_count*>(arg);
    c->seen |= sb == c->want;
    c->n++;
}

}  // namespace

// The lookups by device and by type over a mounted block-device instance:
// one by type visits only that type's instances, and the thawed lookup
// waits out a freeze rather than hand back a frozen instance.
KTEST_SUITE(instance_lookups) {
    kernel_ds_scope ds;
    ext4_image_fixture m("csum_1k", "lookups", false);
    KT_ASSERT(t, m.mount(0, nullptr) == 0);
    super_block* sb = m.info()->s_sb;
    instance_count of_type = {sb, false, 0}, all = {sb, false, 0};
    iterate_supers_type(sb->s_type, count_instance, &of_type);
    iterate_supers(count_instance, &all);
    KT_EXPECT(t, of_type.seen && all.seen);
    // The root file system and the pseudo file systems are of other types.
    KT_EXPECT(t, of_type.n >= 1 && of_type.n < all.n);
    fs_type* other = get_fs_type("ramfs");
    if (KT_EXPECT(t, other != nullptr)) {
        instance_count none = {sb, false, 0};
        iterate_supers_type(other, count_instance, &none);
        KT_EXPECT(t, !none.seen);
        put_filesystem(other);
    }

    super_block* g = get_super_thawed(sb->s_bdev);
    KT_EXPECT_EQ(t, g, sb);
    if (g) drop_super(g);
    KT_ASSERT(t, freeze_super(sb) == 0);
    static thawed_lookup l;
    l = {sb->s_bdev, nullptr, 0};
    task_struct* th = kthread_run(look_up_thawed, &l, "sb-thawed");
    KT_ASSERT(t, !IS_ERR(th));
    for (int n = 0; n < 30 && !read_once(l.done); n++) schedule_timeout_uninterruptible(1);
    KT_EXPECT_EQ(t, read_once(l.done), 0);
    KT_EXPECT_EQ(t, thaw_super(sb), 0);
    while (!read_once(l.done)) schedule_timeout_uninterruptible(1);
    KT_EXPECT_EQ(t, l.found, sb);
    m.umount();
}
