// Multiple-mount protection on an mke2fs -O mmp volume: the block claimed
// at a read-write mount and kept up to date by its thread, marked clean at
// the unmount; a volume a checker holds, one another node updates while
// the mount watches, and damaged blocks refuse the mount cleanly.
#include <asm/timex.h>
#include <ulvek/completion.h>
#include <ulvek/crc32.h>
#include <ulvek/delay.h>
#include <ulvek/errno.h>
#include <ulvek/kthread.h>
#include <ulvek/ktest.h>
#include <ulvek/ktest_values.h>
#include <ulvek/string.h>
#include <ulvek/timekeeping.h>
#include <ulvek/utsname.h>

#include "ext4_fixture.h"

namespace {

struct mmp_view {
    u32 magic, seq;
    u64 time;
    char node[64];
    char dev[32];
    u16 interval, pad;
};

constexpr u32 SEQ_CLEAN = 0xFF4D4D50, SEQ_FSCK = 0xE24D4D50, SEQ_MAX = 0xE24D4D4F;

ext4_disk_super* super_of(ext4_image_fixture& m) { return reinterpret_cast<ext4_disk_super*>(m.disk() + 1024); }
mmp_view* mmp_of(ext4_image_fixture& m) {
    return reinterpret_cast<mmp_view*>(m.disk() + super_of(m)->s_mmp_block * 4096);
}

// The block's checksum after a change (the volume has metadata checksums).
void fix_mmp_csum(ext4_image_fixture& m) {
    u8* b = reinterpret_cast<u8*>(mmp_of(m));
    u32 seed = __crc32c_le(~0u, super_of(m)->s_uuid, 16);
    u32 c = __crc32c_le(seed, b, 1020);
    memcpy(b + 1020, &c, 4);
}

void set_block(ext4_image_fixture& m, u32 seq, u16 interval) {
    mmp_of(m)->seq = seq;
    mmp_of(m)->interval = interval;
    fix_mmp_csum(m);
}

// Virtual seconds a mount took, and its result.
long timed_mount(ext4_image_fixture& m, unsigned long flags, u64* secs) {
    u64 start = ktime_get_seconds();
    long ret = m.mount(flags);
    *secs = ktime_get_seconds() - start;
    return ret;
}

// Another node: raises the sequence number on the disk a few seconds in.
int other_node(void* arg) {
    auto* m = static_cast<ext4_image_fixture*>(arg);
    msleep(3000);
    set_block(*m, mmp_of(*m)->seq + 1, 0);
    return 0;
}

// A mount of a volume another node still updates, beside the main test
// (the watches take virtual time; both wait at once).
struct watched_mount {
    ext4_image_fixture* m;
    long ret;
    u64 secs;
    completion done;
};

int mount_watched(void* arg) {
    auto* w = static_cast<watched_mount*>(arg);
    kernel_ds_scope ds;
    w->ret = timed_mount(*w->m, 0, &w->secs);
    complete(&w->done);
    return 0;
}

}  // namespace

KTEST_SUITE(mmp) {
    kernel_ds_scope ds;
    // A node that still updates it: refused after the first watch (run
    // beside the rest on a second disk; each fixture's device node hides
    // the one before, so this mount starts first).
    ext4_image_fixture o("mmp", "mmpo", false, 201);
    KT_ASSERT(t, o.made());
    KT_ASSERT(t, super_of(o)->s_feature_incompat & INCOMPAT_MMP);
    KT_ASSERT(t, mmp_of(o)->magic == 0x004D4D50);
    KT_EXPECT_EQ(t, mmp_of(o)->seq, SEQ_CLEAN);
    set_block(o, 77, 0);
    watched_mount w = {&o, 0, 0, {}};
    init_completion(&w.done);
    KT_ASSERT(t, !IS_ERR(kthread_run(other_node, &o, "mmp-other")));
    KT_ASSERT(t, !IS_ERR(kthread_run(mount_watched, &w, "mmp-watch")));
    msleep(1000);

    ext4_image_fixture m("mmp", "mmp", false);
    KT_ASSERT(t, m.made());

    // Clean: claimed at once; the thread then counts up every update
    // interval, and the unmount marks the block clean again.
    u64 secs;
    KT_ASSERT(t, timed_mount(m, 0, &secs) == 0);
    KT_EXPECT(t, secs < 2);
    u32 first = mmp_of(m)->seq;
    KT_EXPECT(t, first >= 1 && first <= SEQ_MAX);
    char p[96];
    KT_EXPECT_EQ(t, write_file(m.at("/written", p, sizeof(p)), "mmp"), 3L);
    // The protection thread's first update names this node; a write that
    // does no I/O of its own may come before it.
    for (int k = 0; k < 200 && strncmp(mmp_of(m)->node, init_uts_ns.nodename, 64); k++) msleep(10);
    KT_EXPECT(t, !strncmp(mmp_of(m)->node, init_uts_ns.nodename, 64));
    KT_EXPECT(t, !strncmp(mmp_of(m)->dev, m.info()->s_sb->s_id, 32));
    KT_EXPECT(t, mmp_of(m)->interval >= 5);

    // In use by a node that has stopped updating: the mount waits its two
    // watches (11 seconds each for a 5-second interval), then claims it.
    {
        // (Its device node hides the first volume's while it lives.)
        ext4_image_fixture n("mmp", "mmpn", false, 202);
        KT_ASSERT(t, n.made());
        set_block(n, 1234, 0);
        KT_EXPECT_EQ(t, timed_mount(n, 0, &secs), 0L);
        KT_EXPECT(t, secs >= 22 && secs < 30);
        KT_EXPECT(t, mmp_of(n)->seq != 1234);
        n.umount();
        KT_EXPECT_EQ(t, mmp_of(n)->seq, SEQ_CLEAN);
    }

    wait_for_completion(&w.done);
    KT_EXPECT_EQ(t, w.ret, static_cast<long>(-EINVAL));
    KT_EXPECT(t, w.secs >= 11 && w.secs < 15);
    KT_EXPECT_EQ(t, mmp_of(o)->seq, 78u);

    // Meanwhile the first volume's thread went on counting.
    KT_EXPECT(t, mmp_of(m)->seq != first && mmp_of(m)->seq <= SEQ_MAX);
    m.umount();
    KT_EXPECT_EQ(t, mmp_of(m)->seq, SEQ_CLEAN);

    // A checker holds it: refused read-write at once, read-only is fine.
    set_block(m, SEQ_FSCK, 0);
    KT_EXPECT_EQ(t, timed_mount(m, 0, &secs), static_cast<long>(-EINVAL));
    KT_EXPECT(t, secs < 2);
    KT_EXPECT_EQ(t, m.mount(MS_RDONLY), 0);
    m.umount();
    KT_EXPECT_EQ(t, mmp_of(m)->seq, SEQ_FSCK);

    // Damage: a bad checksum, an interval no updater writes (it would keep
    // the mount waiting for hours), a block number past the volume.
    set_block(m, 99, 0);
    mmp_of(m)->node[0] ^= 1;
    KT_EXPECT_EQ(t, timed_mount(m, 0, &secs), static_cast<long>(-EINVAL));
    set_block(m, 99, 0xFFFF);
    KT_EXPECT_EQ(t, timed_mount(m, 0, &secs), static_cast<long>(-EINVAL));
    KT_EXPECT(t, secs < 2);
    set_block(m, SEQ_CLEAN, 0);
    ext4_disk_super* es = super_of(m);
    u64 good = es->s_mmp_block;
    es->s_mmp_block = ext4_blocks_count(es);
    es->s_checksum = __crc32c_le(~0u, reinterpret_cast<const u8*>(es), __builtin_offsetof(ext4_disk_super, s_checksum));
    KT_EXPECT_EQ(t, m.mount(0), -EINVAL);
    es->s_mmp_block = good;
    es->s_checksum = __crc32c_le(~0u, reinterpret_cast<const u8*>(es), __builtin_offsetof(ext4_disk_super, s_checksum));

    // Read-only and back: the re-mount claims the block again.
    KT_ASSERT(t, m.mount(MS_RDONLY) == 0);
    KT_EXPECT_EQ(t, mmp_of(m)->seq, SEQ_CLEAN);
    KT_EXPECT_EQ(t, sys_mount(m.dev(), m.dir(), "ext4", MS_REMOUNT, nullptr), 0L);
    KT_EXPECT(t, mmp_of(m)->seq <= SEQ_MAX);
    m.umount();
    KT_EXPECT_EQ(t, mmp_of(m)->seq, SEQ_CLEAN);
}

// A frozen volume gets no writes, not even the protection thread's
// updates; they go on after the thaw.
KTEST_SUITE(mmp_frozen) {
    kernel_ds_scope ds;
    ext4_image_fixture m("mmp", "mmpf", false);
    KT_ASSERT(t, m.made());
    KT_ASSERT(t, m.mount(0) == 0);
    super_block* sb = m.info()->s_sb;
    msleep(6000);
    KT_ASSERT(t, freeze_super(sb) == 0);
    u32 seq = mmp_of(m)->seq;
    msleep(12000);
    KT_EXPECT_EQ(t, mmp_of(m)->seq, seq);
    KT_EXPECT_EQ(t, thaw_super(sb), 0);
    msleep(6000);
    KT_EXPECT(t, mmp_of(m)->seq != seq);
    m.umount();
    KT_EXPECT_EQ(t, mmp_of(m)->seq, SEQ_CLEAN);
}

// A superblock that asks for no update interval: the thread still waits
// the shortest interval a watcher allows between its writes, instead of
// rewriting the block without pause.
KTEST_SUITE(mmp_update_interval_zero) {
    kernel_ds_scope ds;
    ext4_image_fixture m("mmp", "mmpz", false);
    KT_ASSERT(t, m.made());
    ext4_disk_super* es = super_of(m);
    es->s_mmp_update_interval = 0;
    es->s_checksum = __crc32c_le(~0u, reinterpret_cast<const u8*>(es), __builtin_offsetof(ext4_disk_super, s_checksum));
    KT_ASSERT(t, m.mount(0) == 0);
    msleep(1000);
    u32 seq = mmp_of(m)->seq;
    msleep(10000);
    u32 updates = mmp_of(m)->seq - seq;
    KT_EXPECT(t, updates >= 1 && updates <= 3);
    KT_EXPECT(t, mmp_of(m)->interval >= 5);
    m.umount();
    KT_EXPECT_EQ(t, mmp_of(m)->seq, SEQ_CLEAN);
}
