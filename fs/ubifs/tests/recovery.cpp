// UBIFS recovery: the flash of a mounted volume is copied as a power cut
// would leave it, the last write is torn in the copy (a node cut short,
// garbage in the unit being programmed, a master node that reached only
// one of its two LEBs, a torn log write), and the copy mounts read-write:
// what was synced reads back, the damaged write is gone, and the next
// mount finds a clean volume; a read-only mount before it reads the synced
// file around the damage, and a re-mount of it to read-write repairs it as
// well. Damage that no single interrupted write can
// explain is refused without harm.
#include <ulvek/crc32.h>
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/string.h>

#include "tests/kernel/log-count.h"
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
    auto* ch = reinterpret_cast<ubifs_node_header*>(node);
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
         auto* ch = reinterpret_cast<ubifs_node_header*>(n);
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
        if (dc.mounts) {
            // Read-only, then re-mounted read-write: the re-mount completes
            // the recovery the read-only mount deferred.
            ubifs_mount_fixture cut("lzo", "rcut", false, 0, 1, -1);
            if (!KT_EXPECT(t, copy_volume(m, cut))) break;
            ubifs_volume_image* v = cut.volume();
            dc.damage(v, h);
            v->mapped[h.data_lnum] = v->mapped[h.log_lnum] = true;
            if (!KT_EXPECT_EQ(t, cut.mount(), 0)) continue;
            ubifs_info* rc = cut.info();
            KT_EXPECT(t, rc->need_recovery);
            if (!KT_EXPECT_EQ(t, sys_mount(nullptr, cut.dir(), nullptr, MS_REMOUNT, nullptr), 0L)) {
                printk("  case: %s (re-mounted)\n", dc.name);
                cut.umount();
                continue;
            }
            KT_EXPECT(t, !rc->need_recovery && !rc->ro_mount && rc->gc_lnum >= 0);
            KT_EXPECT(t, list_empty(&rc->unclean_leb_list) && !rc->rcvrd_mst_node);
            KT_EXPECT(t, check_file(t, cut.at("/synced", p, sizeof(p)), 20, SYNCED_LEN));
            KT_EXPECT_EQ(t, write_file(cut.at("/after", p, sizeof(p)), 22, 9000), 9000);
            cut.umount();
            KT_EXPECT_EQ(t, cut.mount(), 0);
            if (cut.info() && !KT_EXPECT(t, !(cut.info()->mst_node->flags & UBIFS_MST_DIRTY)))
                printk("  case: %s (re-mounted)\n", dc.name);
            KT_EXPECT(t, check_file(t, cut.at("/synced", p, sizeof(p)), 20, SYNCED_LEN));
            KT_EXPECT(t, check_file(t, cut.at("/after", p, sizeof(p)), 22, 9000));
            cut.umount();
        }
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

// Commits cut short again and again each left a commit start and the
// references of the buds in use, until the log reached its tail: the next
// writable mount, or the re-mount to read-write after a read-only one,
// rewrites the log compactly before it commits, and the log then holds
// nothing outside its tail and head.
KTEST_SUITE(recovery_full_log) {
    kernel_ds_scope ds;
    ubifs_checks_scope checks;
    ubifs_mount_fixture m("lzo", "flog", false);
    KT_ASSERT(t, m.mount(nullptr, 0) == 0);
    char p[160];
    KT_EXPECT_EQ(t, write_file(m.at("/synced", p, sizeof(p)), 23, SYNCED_LEN), SYNCED_LEN);
    long fd = sys_openat(AT_FDCWD, p, O_RDONLY, 0);
    KT_EXPECT_EQ(t, sys_fsync(fd), 0);
    ignore_result(sys_close(fd));
    ubifs_info* c = m.info();
    const int tail = c->ltail_lnum, alsz = c->ref_node_alsz;
    auto next = [c](int lnum) { return lnum == c->log_last ? UBIFS_LOG_LNUM : lnum + 1; };
    // Another reference to the data head's bud, as a commit start writes it.
    const ubifs_bud* bud = ubifs_search_bud(c, c->jheads[DATAHD].wbuf.lnum);
    KT_ASSERT(t, bud);
    ubifs_ref_node ref = {};
    ref.ch.magic = UBIFS_NODE_MAGIC;
    ref.ch.sqnum = c->max_sqnum + 1;
    ref.ch.len = UBIFS_REF_NODE_SZ;
    ref.ch.node_type = UBIFS_REF_NODE;
    ref.ch.group_type = UBIFS_NO_NODE_GROUP;
    ref.lnum = bud->lnum;
    ref.offs = bud->start;
    ref.jhead = DATAHD;
    reseal(reinterpret_cast<u8*>(&ref), UBIFS_REF_NODE_SZ);

    for (int remount = 0; remount < 2; remount++) {
        ubifs_mount_fixture cut("lzo", "fcut", false, 0, 1, -1);
        if (!KT_EXPECT(t, copy_volume(m, cut))) break;
        ubifs_volume_image* v = cut.volume();
        // Every unit from the head on up to the last but one of the LEB
        // before the tail.
        int lnum = c->lhead_lnum, offs = c->lhead_offs, refs = 0;
        for (;;) {
            if (offs + alsz > v->leb_size) {
                lnum = next(lnum);
                offs = 0;
                memset(v->leb(lnum), 0xFF, v->leb_size);
                v->mapped[lnum] = true;
            }
            if (next(lnum) == tail && offs + 2 * alsz > v->leb_size) break;
            memcpy(v->leb(lnum) + offs, &ref, UBIFS_REF_NODE_SZ);
            ubifs_pad(c, v->leb(lnum) + offs + UBIFS_REF_NODE_SZ, alsz - UBIFS_REF_NODE_SZ);
            offs += alsz;
            refs++;
        }
        KT_EXPECT(t, refs > v->leb_size / alsz);
        if (remount) {
            if (!KT_EXPECT_EQ(t, cut.mount(), 0)) continue;
            KT_EXPECT_EQ(t, sys_mount(nullptr, cut.dir(), nullptr, MS_REMOUNT, nullptr), 0L);
        } else {
            if (!KT_EXPECT_EQ(t, cut.mount(nullptr, 0), 0)) continue;
        }
        ubifs_info* cc = cut.info();
        KT_EXPECT(t, !cc->ro_mount && !cc->need_recovery);
        // Only the LEBs from the tail to the head hold log nodes.
        bool in_log = false;
        for (int l = cc->ltail_lnum, k = 0; k < cc->log_lebs; l = next(l), k++) {
            in_log = in_log || l == cc->ltail_lnum;
            if (!KT_EXPECT(t, in_log || ubifs_is_mapped(cc, l) == 0)) printk("  log LEB %d (remount %d)\n", l, remount);
            if (l == cc->lhead_lnum) in_log = false;
        }
        KT_EXPECT(t, check_file(t, cut.at("/synced", p, sizeof(p)), 23, SYNCED_LEN));
        KT_EXPECT_EQ(t, write_file(cut.at("/after", p, sizeof(p)), 24, 9000), 9000);
        cut.umount();
        KT_EXPECT_EQ(t, cut.mount(), 0);
        KT_EXPECT(t, cut.info() && !cut.info()->need_recovery);
        KT_EXPECT(t, check_file(t, cut.at("/synced", p, sizeof(p)), 23, SYNCED_LEN));
        KT_EXPECT(t, check_file(t, cut.at("/after", p, sizeof(p)), 24, 9000));
        cut.umount();
    }
    m.umount();
}

// The emulated power cut (tst_recovery on the volume, no delay): files
// written and synced until a flash change fails; after the cut nothing
// reaches the flash. What the flash then holds mounts read-write through
// recovery with every file synced before the cut whole, and takes writes.
// Each round cuts at another point of the same random sequence.
static void emulated_cut_round(ktest* t) {
    ubifs_mount_fixture m("lzo", "pcut", false);
    KT_ASSERT(t, m.mount(nullptr, 0) == 0);
    ubifs_info* c = m.info();
    KT_ASSERT(t, c);
    auto len_of = [](int i) { return 2000L + 3001L * (i % 7); };
    char p[64];
    int synced = 0;
    for (int i = 0; i < 400 && !c->pc.happened; i++) {
        // The first files are synced before the switch goes on.
        if (i == 3) {
            c->pc.call_cnt = 1;
            c->pc.delay_mode = PC_NO_DELAY;
            c->dbg.tst_rcvry = 1;
        }
        snprintf(p, sizeof(p), "%s/f%03d", m.dir(), i);
        long w = write_file(p, 40 + i, len_of(i));
        long s = sys_sync();
        if (w == len_of(i) && !s && !c->pc.happened) synced = i + 1;
    }
    if (!KT_EXPECT(t, c->pc.happened)) return;
    KT_EXPECT(t, synced >= 3);
    KT_EXPECT(t, log_count("========== Power cut emulated ==========") > 0);
    // After the cut an unmap fails without reaching UBI.
    int mapped = ubi_is_mapped(c->ubi, c->lpt_first);
    KT_EXPECT_EQ(t, dbg_leb_unmap(c, c->lpt_first), -EROFS);
    KT_EXPECT_EQ(t, ubi_is_mapped(c->ubi, c->lpt_first), mapped);

    ubifs_mount_fixture cut("lzo", "pcutr", false, 0, 1, -1);
    KT_ASSERT(t, copy_volume(m, cut));
    c->dbg.tst_rcvry = 0;
    m.umount();
    KT_ASSERT(t, cut.mount(nullptr, 0) == 0);
    for (int i = 0; i < synced; i++) {
        snprintf(p, sizeof(p), "%s/f%03d", cut.dir(), i);
        KT_EXPECT(t, check_file(t, p, 40 + i, len_of(i)));
    }
    snprintf(p, sizeof(p), "%s/after", cut.dir());
    KT_EXPECT_EQ(t, write_file(p, 7, 50000), 50000L);
    KT_EXPECT_EQ(t, sys_sync(), 0L);
    KT_EXPECT(t, check_file(t, p, 7, 50000));
    cut.umount();
    KT_ASSERT(t, cut.mount() == 0);
    ubifs_check_files(t, cut);
    cut.umount();
}

KTEST_SUITE(recovery_after_emulated_power_cut) {
    kernel_ds_scope ds;
    ubifs_checks_scope checks(ubifs_checks::index_and_lprops);
    for (int round = 0; round < 4; round++) emulated_cut_round(t);
}
