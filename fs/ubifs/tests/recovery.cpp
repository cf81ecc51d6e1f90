// UBIFS recovery: the flash of a mounted volume is copied as a power cut
// would leave it, the last write is torn in the copy (a node cut short,
// garbage in the unit being programmed, a master node that reached only
// one of its two LEBs, a torn log write), and the copy mounts read-write:
// what was synced reads back, the damaged write is gone, and the next
// mount finds a clean volume; a read-only mount before it reads the synced
// file around the damage. Damage that no single interrupted write can
// explain is refused without harm.
#include <ulvek/crc32.h>
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/string.h>

#include "ubifs_mount_fixture.h"

extern "C" long sys_fsync(unsigned int fd);

namespace {

constexpr long SYNCED_LEN = 30000;

// Where the journal heads and the log stood when the copy was taken.
struct heads {
    int data_lnum, data_offs;
    int log_lnum, log_offs;
    int mst_offs;
    int min_io;
};

void reseal(u8* node, int len) {
    auto* ch = reinterpret_cast<ubifs_ch*>(node);
    ch->crc = crc32_le(0xFFFFFFFF, node + 8, len - 8);
}

void garbage(u8* p, int len) { memset(p, 0x5A, len); }

struct damage_case {
    const char* name;
    void (*damage)(ubifs_volume_image* v, const heads& h);
    bool mounts;
};

const damage_case cases[] = {
    // A data node whose program stopped after its first 1000 bytes: the
    // header is whole, the CRC fails.
    {"torn data node",
     [](ubifs_volume_image* v, const heads& h) {
         u8* n = v->leb(h.data_lnum) + h.data_offs;
         garbage(n, 1000);
         auto* ch = reinterpret_cast<ubifs_ch*>(n);
         *ch = {};
         ch->magic = UBIFS_NODE_MAGIC;
         ch->sqnum = 1ULL << 40;
         ch->len = 4000;
         ch->node_type = UBIFS_DATA_NODE;
         ch->group_type = UBIFS_NO_NODE_GROUP;
     },
     true},
    // Noise in the unit being programmed.
    {"garbage in the last unit",
     [](ubifs_volume_image* v, const heads& h) { garbage(v->leb(h.data_lnum) + h.data_offs, h.min_io); }, true},
    // Noise two units apart cannot be one interrupted write.
    {"garbage in two units",
     [](ubifs_volume_image* v, const heads& h) {
         garbage(v->leb(h.data_lnum) + h.data_offs, 64);
         garbage(v->leb(h.data_lnum) + h.data_offs + 3 * h.min_io, 64);
     },
     false},
    // The master node of the last commit reached LEB 1 only.
    {"master node in one LEB",
     [](ubifs_volume_image* v, const heads& h) { memset(v->leb(UBIFS_MST_LNUM + 1) + h.mst_offs, 0xFF, h.min_io); },
     true},
    // Half of the master node's second copy.
    {"torn second master node",
     [](ubifs_volume_image* v, const heads& h) {
         memset(v->leb(UBIFS_MST_LNUM + 1) + h.mst_offs + UBIFS_MST_NODE_SZ / 2, 0xFF, UBIFS_MST_NODE_SZ / 2);
     },
     true},
    // Two valid master nodes in the same slot that disagree.
    {"master nodes disagree",
     [](ubifs_volume_image* v, const heads& h) {
         u8* n = v->leb(UBIFS_MST_LNUM + 1) + h.mst_offs;
         reinterpret_cast<ubifs_mst_node*>(n)->highest_inum += 1;
         reseal(n, UBIFS_MST_NODE_SZ);
     },
     false},
    // A reference node being added to the log was torn.
    {"torn log write",
     [](ubifs_volume_image* v, const heads& h) { garbage(v->leb(h.log_lnum) + h.log_offs, 40); }, true},
};

}  // namespace

KTEST_SUITE(recovery_torn_writes) {
    kernel_ds_scope ds;
    ubifs_checks_scope checks;
    ubifs_mount_fixture m("lzo", "src", false);
    if (!KT_EXPECT_EQ(t, m.mount(nullptr, 0), 0)) return;
    char p[160];
    // A synced file whose data opens a fresh LEB of the data head, with
    // room left behind it.
    ubifs_info* c = m.info();
    KT_EXPECT_EQ(t, ubifs_run_commit(c), 0);
    KT_EXPECT_EQ(t, write_file(m.at("/synced", p, sizeof(p)), 20, SYNCED_LEN), SYNCED_LEN);
    long fd = sys_openat(AT_FDCWD, p, O_RDONLY, 0);
    KT_EXPECT_EQ(t, sys_fsync(fd), 0);
    ignore_result(sys_close(fd));
    heads h;
    ubifs_wbuf* w = &c->jheads[DATAHD].wbuf;
    h.data_lnum = w->lnum;
    h.data_offs = w->offs;
    h.log_lnum = c->lhead_lnum;
    h.log_offs = c->lhead_offs;
    h.mst_offs = c->mst_offs;
    h.min_io = c->min_io_size;
    KT_ASSERT(t, h.data_lnum >= 0 && h.data_offs + 4 * h.min_io <= c->leb_size);
    KT_ASSERT(t, h.log_offs + h.min_io <= c->leb_size);

    for (const auto& dc : cases) {
        ubifs_mount_fixture cut("lzo", "cut", false, 0, 1, -1);
        if (!KT_EXPECT(t, copy_volume(m, cut))) break;
        ubifs_volume_image* v = cut.volume();
        // The stop left the volume in use.
        KT_EXPECT(t, reinterpret_cast<ubifs_mst_node*>(v->leb(UBIFS_MST_LNUM) + h.mst_offs)->flags & UBIFS_MST_DIRTY);
        dc.damage(v, h);
        v->mapped[h.data_lnum] = v->mapped[h.log_lnum] = true;
        // Read-only first: the damage is read around and left as it is.
        int err = cut.mount();
        if (dc.mounts && KT_EXPECT_EQ(t, err, 0)) {
            KT_EXPECT(t, cut.info()->need_recovery);
            KT_EXPECT(t, check_file(t, cut.at("/synced", p, sizeof(p)), 20, SYNCED_LEN));
        }
        if (!err) cut.umount();
        err = cut.mount(nullptr, 0);
        if (!dc.mounts) {
            if (!KT_EXPECT(t, err < 0)) printk("  case: %s\n", dc.name);
            if (!err) cut.umount();
            continue;
        }
        if (!KT_EXPECT_EQ(t, err, 0)) {
            printk("  case: %s\n", dc.name);
            continue;
        }
        KT_EXPECT(t, check_file(t, cut.at("/synced", p, sizeof(p)), 20, SYNCED_LEN));
        // Writable after recovery, with a GC LEB.
        KT_EXPECT(t, cut.info()->gc_lnum >= 0);
        KT_EXPECT_EQ(t, write_file(cut.at("/after", p, sizeof(p)), 21, 9000), 9000);
        cut.umount();
        // Clean now, and everything there.
        KT_EXPECT_EQ(t, cut.mount(), 0);
        if (cut.info() && !KT_EXPECT(t, !(cut.info()->mst_node->flags & UBIFS_MST_DIRTY)))
            printk("  case: %s\n", dc.name);
        KT_EXPECT(t, check_file(t, cut.at("/synced", p, sizeof(p)), 20, SYNCED_LEN));
        KT_EXPECT(t, check_file(t, cut.at("/after", p, sizeof(p)), 21, 9000));
        ubifs_check_files(t, cut);
        cut.umount();
    }
    m.umount();
}

namespace {

long size_of(const char* path) {
    user_stat64 st;
    long err = sys_stat64(path, &st);
    return err ? err : static_cast<long>(st.st_size);
}

}  // namespace

// A stop after appended data reached flash through the data head while
// the inode node with the new size was still in the base head's buffer:
// the size is raised to the data's end, in memory on a read-only mount and
// on flash by the next writable one.
KTEST_SUITE(recovery_inode_sizes) {
    kernel_ds_scope ds;
    ubifs_checks_scope checks;
    constexpr long FIRST = 5000, APPENDED = 200000;
    ubifs_mount_fixture m("lzo", "szs", false);
    KT_ASSERT(t, m.mount(nullptr, 0) == 0);
    char p[160];
    m.at("/grown", p, sizeof(p));
    KT_EXPECT_EQ(t, write_file(p, 21, FIRST), FIRST);
    KT_EXPECT_EQ(t, sys_sync(), 0L);
    KT_EXPECT_EQ(t, write_file(p, 21, APPENDED, O_WRONLY | O_APPEND, FIRST), APPENDED);
    long fd = sys_openat(AT_FDCWD, p, O_RDONLY, 0);
    KT_ASSERT(t, fd >= 0);
    file* f = fget(static_cast<unsigned>(fd));
    KT_EXPECT_EQ(t, filemap_write_and_wait(f->f_mapping), 0);
    fput(f);
    ignore_result(sys_close(fd));
    // The inode node is still in the base head's buffer.
    KT_EXPECT(t, m.info()->jheads[BASEHD].wbuf.used > 0);

    ubifs_mount_fixture cut("lzo", "szc", false, 0, 1, -1);
    KT_ASSERT(t, copy_volume(m, cut));
    m.umount();
    char q[160];
    cut.at("/grown", q, sizeof(q));
    KT_ASSERT(t, cut.mount() == 0);
    long ro_size = size_of(q);
    KT_EXPECT(t, ro_size > FIRST && ro_size <= FIRST + APPENDED);
    KT_EXPECT(t, check_file(t, q, 21, ro_size));
    cut.umount();
    KT_ASSERT(t, cut.mount(nullptr, 0) == 0);
    KT_EXPECT_EQ(t, size_of(q), ro_size);
    cut.umount();
    // Clean now: the size is the inode node's own.
    KT_ASSERT(t, cut.mount() == 0);
    KT_EXPECT(t, !cut.info()->need_recovery);
    KT_EXPECT_EQ(t, size_of(q), ro_size);
    KT_EXPECT(t, check_file(t, q, 21, ro_size));
    cut.umount();
}
