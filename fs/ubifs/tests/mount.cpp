// UBIFS mounted from mkfs.ubifs images: every file of the tree reads back
// with the host's checksums, names resolve (also through hash collisions),
// directories list completely, and damaged images are refused cleanly.
#include <ulvek/crc32.h>
#include <ulvek/errno.h>
#include <ulvek/freezer.h>
#include <ulvek/ktest.h>
#include <ulvek/backing-dev.h>
#include <ulvek/device.h>
#include <ulvek/namei.h>
#include <ulvek/slab.h>
#include <ulvek/stat.h>
#include <ulvek/string.h>

#include <uapi/ulvek/inode-flags.h>

#include "drivers/mtd/ubi/ubi.h"
#include "tests/kernel/log-count.h"
#include "ubifs_mount_fixture.h"

extern "C" long sys_statfs64(const char* path, size_t sz, user_statfs64* buf);
extern "C" long sys_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg);

namespace {

// Entries of a directory other than "." and "..", or a negative error.
long count_entries(const char* p) {
    long fd = sys_openat(AT_FDCWD, p, O_RDONLY | O_DIRECTORY, 0);
    if (fd < 0) return fd;
    static char buf[1024];
    long count = 0, len;
    while ((len = sys_getdents64(fd, buf, sizeof(buf))) > 0) {
        for (long off = 0; off < len;) {
            u16 reclen;
            memcpy(&reclen, buf + off + 16, 2);
            const char* name = buf + off + 19;
            if (strcmp(name, ".") && strcmp(name, "..")) count++;
            off += reclen;
        }
    }
    ignore_result(sys_close(fd));
    return len < 0 ? len : count;
}

// Every manifest entry: type, mode, size, contents or link target.
void check_tree(ktest* t, ubifs_mount_fixture& m) {
    char p[1200];
    for (const auto& e : ubifs_fixture_tree) {
        user_stat64 st;
        KT_EXPECT(t, check_manifest_entry(t, m.at(e.path, p, sizeof(p)), e, st));
    }
    KT_EXPECT_EQ(t, count_entries(m.at("/many", p, sizeof(p))), 300);
    KT_EXPECT_EQ(t, count_entries(m.at("/coll", p, sizeof(p))), 12);
    user_stat64 st;
    KT_EXPECT_EQ(t, sys_lstat64(m.at("/files/none", p, sizeof(p)), &st), -ENOENT);
    KT_EXPECT_EQ(t, sys_lstat64(m.at("/coll/collzz", p, sizeof(p)), &st), -ENOENT);
    // Through a symbolic link.
    u32 crc;
    KT_EXPECT_EQ(t, ubifs_file_crc(m.at("/link", p, sizeof(p)), &crc), 100);
}

KTEST_SUITE(images_read_back) {
    kernel_ds_scope ds;
    // The test-hash image puts all of /coll under one key.
    static constexpr const char* images[] = {"lzo", "zlib", "none_testhash", "biglpt"};
    for (const char* image : images) {
        ubifs_mount_fixture m(image, "rb");
        if (!KT_EXPECT(t, m.ok())) {
            printk("  image %s: mount error %d\n", image, m.err());
            continue;
        }
        check_tree(t, m);
        user_statfs64 sf;
        KT_EXPECT_EQ(t, sys_statfs64(m.dir(), sizeof(sf), &sf), 0);
        KT_EXPECT_EQ(t, sf.f_type, static_cast<u32>(UBIFS_SUPER_MAGIC));
        KT_EXPECT(t, sf.f_bavail > 0 && sf.f_bavail <= sf.f_blocks);
    }
}

namespace {

// One directory read an entry per call: the names in order, and the file
// position after each (the position that names the entry to come).
struct listing {
    static constexpr int MAX = 320;
    char names[MAX][16];
    long pos_after[MAX];
    int n = 0;
};

// Reads at most one entry at fd; 1, 0 at the end, or an error. The buffer
// holds one record only, so every call resumes where the last one stopped.
long read_one(long fd, char* name, size_t n) {
    static char buf[40];
    long len = sys_getdents64(static_cast<unsigned>(fd), buf, sizeof(buf));
    if (len <= 0) return len;
    u16 reclen;
    memcpy(&reclen, buf + 16, 2);
    if (reclen != len) return -EINVAL;
    strlcpy(name, buf + 19, n);
    return 1;
}

long list_one_by_one(const char* dir, listing* l) {
    long fd = sys_openat(AT_FDCWD, dir, O_RDONLY | O_DIRECTORY, 0);
    if (fd < 0) return fd;
    long r;
    while (l->n < listing::MAX && (r = read_one(fd, l->names[l->n], sizeof(l->names[0]))) == 1)
        l->pos_after[l->n++] = sys_lseek(static_cast<unsigned>(fd), 0, SEEK_CUR);
    ignore_result(sys_close(fd));
    return r;
}

int count_name(const listing& l, const char* name) {
    int k = 0;
    for (int i = 0; i < l.n; i++) k += !strcmp(l.names[i], name);
    return k;
}

}  // namespace

// Directory positions are name hashes: a reader whose buffer holds one
// entry gets every entry once, also where 12 names share one hash; a seek
// to a saved position resumes with the entry it named, a seek to a hash
// no entry has resumes with the next higher one, and past the end (or
// past the largest hash) nothing is read.
KTEST_SUITE(readdir_positions) {
    kernel_ds_scope ds;
    static listing l;
    char p[64], name[16];
    {
        ubifs_mount_fixture m("lzo", "rdp");
        KT_ASSERT(t, m.ok());
        l.n = 0;
        KT_EXPECT_EQ(t, list_one_by_one(m.at("/many", p, sizeof(p)), &l), 0L);
        KT_ASSERT(t, l.n == 302);
        KT_EXPECT(t, !strcmp(l.names[0], ".") && !strcmp(l.names[1], ".."));
        KT_EXPECT_EQ(t, l.pos_after[0], 1L);
        KT_EXPECT_EQ(t, l.pos_after[l.n - 1], 2L);
        char want[16];
        for (int i = 0; i < 300; i++) {
            snprintf(want, sizeof(want), "entry_%03d", i);
            if (!KT_EXPECT_EQ(t, count_name(l, want), 1)) break;
        }
        // Hash order: the positions between the dots and the end rise.
        for (int i = 2; i + 2 < l.n; i++) KT_EXPECT(t, l.pos_after[i] <= l.pos_after[i + 1]);
        // Entries k + 1 and k + 2 whose hashes leave a value between them free.
        int k = 1;
        while (k + 2 < l.n - 1 && l.pos_after[k + 1] - l.pos_after[k] < 2) k++;
        KT_ASSERT(t, k + 2 < l.n - 1);
        long fd = sys_openat(AT_FDCWD, p, O_RDONLY | O_DIRECTORY, 0);
        KT_ASSERT(t, fd >= 0);
        struct {
            long pos;
            const char* next;  // null: nothing
        } seeks[] = {
            {l.pos_after[k], l.names[k + 1]},
            {l.pos_after[k] + 1, l.names[k + 2]},  // no entry has this hash
            {l.pos_after[k + 1], l.names[k + 2]},
            {0, "."},
            {1, ".."},
            {2, nullptr},
            {0x20000000, nullptr},
        };
        for (const auto& sk : seeks) {
            KT_EXPECT_EQ(t, sys_lseek(static_cast<unsigned>(fd), sk.pos, SEEK_SET), sk.pos);
            long r = read_one(fd, name, sizeof(name));
            if (sk.next ? !KT_EXPECT(t, r == 1 && !strcmp(name, sk.next)) : !KT_EXPECT_EQ(t, r, 0L))
                printk("  seek to %ld: %ld %s\n", sk.pos, r, r == 1 ? name : "");
        }
        ignore_result(sys_close(fd));
    }
    {
        // The test hash puts every name of /coll under one key.
        ubifs_mount_fixture m("none_testhash", "rdc");
        KT_ASSERT(t, m.ok());
        l.n = 0;
        KT_EXPECT_EQ(t, list_one_by_one(m.at("/coll", p, sizeof(p)), &l), 0L);
        KT_EXPECT_EQ(t, l.n, 14);
        for (int i = 0; i < l.n; i++)
            if (!KT_EXPECT_EQ(t, count_name(l, l.names[i]), 1)) printk("  name: %s\n", l.names[i]);
        // A seek to the shared hash starts over at its first entry.
        long fd = sys_openat(AT_FDCWD, p, O_RDONLY | O_DIRECTORY, 0);
        KT_ASSERT(t, fd >= 0);
        KT_EXPECT_EQ(t, sys_lseek(static_cast<unsigned>(fd), l.pos_after[1], SEEK_SET), l.pos_after[1]);
        long r = read_one(fd, name, sizeof(name));
        if (!KT_EXPECT(t, r == 1 && !strcmp(name, l.names[2])))
            printk("  after the seek: %ld %s, listed first: %s\n", r, r == 1 ? name : "", l.names[2]);
        ignore_result(sys_close(fd));
    }
}

KTEST_SUITE(mount_names) {
    kernel_ds_scope ds;
    ubifs_mount_fixture m("lzo", "names", false);
    KT_ASSERT(t, m.volume());
    // The forms without a device number name device 0.
    KT_ASSERT(t, m.ubi_num() == 0);
    char id[32];
    snprintf(id, sizeof(id), "ubi0_%d", m.vol_id());
    struct {
        const char* dev;
        int err;
    } cases[] = {
        {"ubi0:names", 0}, {"ubi:names", 0}, {"ubi!names", 0}, {id, 0},
        {"ubi0_", -EINVAL}, {"ubi0_1x", -EINVAL}, {"ubx0", -EINVAL}, {"ubi0:", -EINVAL},
        {"ubi0:nosuch", -ENODEV}, {"ubi7:names", -ENODEV},
    };
    for (auto& k : cases) {
        if (!KT_EXPECT_EQ(t, m.mount(k.dev), k.err)) printk("  name: %s\n", k.dev);
        m.umount();
    }
    // Read-write, then read-only again after a clean unmount.
    KT_EXPECT_EQ(t, m.mount(nullptr, 0), 0);
    m.umount();
    KT_EXPECT_EQ(t, m.mount(), 0);
    m.umount();
    // Options: unknown ones and unknown compressors are refused.
    KT_EXPECT_EQ(t, m.mount(nullptr, MS_RDONLY, "foo"), -EINVAL);
    KT_EXPECT_EQ(t, m.mount(nullptr, MS_RDONLY, "compr=gzip"), -EINVAL);
    KT_EXPECT_EQ(t, m.mount(nullptr, MS_RDONLY, "compr=lzo,bulk_read"), 0);
    m.umount();
    // "sync" makes the mount synchronous, at mount and at re-mount alike.
    auto synchronous = [&] {
        path p;
        if (kern_path(m.dir(), WALK_FOLLOW, &p)) return false;
        bool sync = p.dentry->d_sb->s_flags & MS_SYNCHRONOUS;
        path_put(&p);
        return sync;
    };
    KT_EXPECT_EQ(t, m.mount(nullptr, MS_RDONLY, "sync"), 0);
    KT_EXPECT(t, synchronous());
    // The backing device is named after the UBI device and volume.
    {
        path p;
        KT_ASSERT(t, !kern_path(m.dir(), WALK_FOLLOW, &p));
        const backing_dev_info* bdi = p.dentry->d_sb->s_bdi;
        char want[32];
        snprintf(want, sizeof(want), "ubifs_%d_%d", m.ubi_num(), m.vol_id());
        KT_EXPECT(t, bdi->dev && !strcmp(dev_name(bdi->dev), want));
        KT_EXPECT_EQ(t, bdi->read_ahead_pages, 0ul);
        path_put(&p);
    }
    m.umount();
    KT_EXPECT_EQ(t, m.mount(nullptr, MS_RDONLY), 0);
    KT_EXPECT(t, !synchronous());
    KT_EXPECT_EQ(t, sys_mount(nullptr, m.dir(), nullptr, MS_REMOUNT | MS_RDONLY, "sync"), 0L);
    KT_EXPECT(t, synchronous());
    m.umount();
}

// The attribute flags mkfs.ubifs gives: compressed for files of an image
// with a compressor, nothing else; setting them on a read-only mount and
// unknown commands are refused.
KTEST_SUITE(inode_flags) {
    kernel_ds_scope ds;
    struct {
        const char* image;
        const char* path;
        int flags;
    } cases[] = {
        {"lzo", "/files/text_100", FSFLAGS_COMPRESS},
        {"lzo", "/deep/a", FSFLAGS_COMPRESS},
        {"none_testhash", "/files/text_100", 0},
    };
    for (auto& k : cases) {
        ubifs_mount_fixture m(k.image, "flags");
        if (!KT_EXPECT(t, m.ok())) continue;
        char p[64];
        long fd = sys_openat(AT_FDCWD, m.at(k.path, p, sizeof(p)), O_RDONLY, 0);
        if (!KT_EXPECT(t, fd >= 0)) continue;
        int flags = -1;
        KT_EXPECT_EQ(t, sys_ioctl(fd, FSFLAGS_IOC_GET, reinterpret_cast<unsigned long>(&flags)), 0);
        if (!KT_EXPECT_EQ(t, flags, k.flags)) printk("  %s in %s\n", k.path, k.image);
        int none = 0;
        KT_EXPECT_EQ(t, sys_ioctl(fd, FSFLAGS_IOC_SET, reinterpret_cast<unsigned long>(&none)), -EROFS);
        KT_EXPECT_EQ(t, sys_ioctl(fd, FSFLAGS_IOC_GET, reinterpret_cast<unsigned long>(&flags)), 0);
        KT_EXPECT_EQ(t, flags, k.flags);
        KT_EXPECT_EQ(t, sys_ioctl(fd, 0x40046603, reinterpret_cast<unsigned long>(&flags)), -ENOTTY);
        ignore_result(sys_close(fd));
    }
}

// The superblock node of the volume with one field changed and its CRC
// made good again, so that the field's own check is reached.
void reseal(u8* node, int len) {
    auto* ch = reinterpret_cast<ubifs_node_header*>(node);
    ch->crc = crc32_le(0xFFFFFFFF, node + 8, len - 8);
}

// Nothing mapped: what a freshly made volume holds.
void blank_volume(ubifs_volume_image* v) {
    for (int l = 0; l < v->leb_cnt; l++) {
        memset(v->leb(l), 0xFF, v->leb_size);
        v->mapped[l] = false;
    }
}

// An empty volume is refused read-only and formatted by the first
// read-write mount: the layout follows from the volume's size, the root
// directory is there, and what is written survives a second mount with
// the self-checks on (the whole-file-system check runs at that mount).
KTEST_SUITE(empty_volume_formats) {
    kernel_ds_scope ds;
    ubifs_checks_scope checks;
    static constexpr struct {
        int leb_cnt, log_lebs, orph_lebs, lpt_lebs;
        const char* opts;  // of the formatting mount
        int compr;
    } sizes[] = {
        {17, 2, 1, 2, nullptr, UBIFS_COMPR_LZO},  // the smallest file system: one orphan LEB
        {20, 2, 2, 2, nullptr, UBIFS_COMPR_LZO},
        // A larger volume: one more log LEB, two levels of LPT nnodes; the
        // compressor asked for at formatting becomes the default.
        {40, 3, 2, 2, "compr=zlib", UBIFS_COMPR_ZLIB},
    };
    for (const auto& sz : sizes) {
        ubifs_mount_fixture m("lzo", "fmt", false, sz.leb_cnt);
        if (!KT_EXPECT(t, m.volume())) break;
        blank_volume(m.volume());
        int before = log_count("can't format empty UBI volume: read-only mount");
        KT_EXPECT_EQ(t, m.mount(), -EROFS);
        KT_EXPECT_EQ(t, log_count("can't format empty UBI volume: read-only mount"), before + 1);
        if (!KT_EXPECT_EQ(t, m.mount(nullptr, 0, sz.opts), 0)) {
            printk("  volume of %d LEBs\n", sz.leb_cnt);
            continue;
        }
        ubifs_info* c = m.info();
        ubifs_sb_node* sup = ubifs_read_sb_node(c);
        if (KT_EXPECT(t, !IS_ERR(sup))) {
            KT_EXPECT_EQ(t, static_cast<int>(sup->leb_cnt), sz.leb_cnt);
            KT_EXPECT_EQ(t, static_cast<int>(sup->log_lebs), sz.log_lebs);
            KT_EXPECT_EQ(t, static_cast<int>(sup->orph_lebs), sz.orph_lebs);
            KT_EXPECT_EQ(t, static_cast<int>(sup->lpt_lebs), sz.lpt_lebs);
            // Five journal LEBs at the least, the log's taken out, three
            // buds at the least.
            long long buds = 5 - sz.log_lebs < 3 ? 3 : 5 - sz.log_lebs;
            KT_EXPECT_EQ(t, static_cast<long long>(sup->max_bud_bytes), buds * c->leb_size);
            KT_EXPECT_EQ(t, static_cast<long long>(sup->rp_size), c->main_bytes * 5 / 100);
            KT_EXPECT_EQ(t, static_cast<int>(sup->default_compr), sz.compr);
            KT_EXPECT_EQ(t, sup->flags, 0u);
            kfree(sup);
        }
        char p[64];
        user_stat64 st;
        KT_EXPECT_EQ(t, sys_lstat64(m.dir(), &st), 0);
        KT_EXPECT_EQ(t, st.st_mode, static_cast<u32>(S_IFDIR | 0755));
        KT_EXPECT_EQ(t, count_entries(m.dir()), 0);
        KT_EXPECT_EQ(t, sys_mkdir(m.at("/d", p, sizeof(p)), 0755), 0);
        KT_EXPECT_EQ(t, write_file(m.at("/d/f", p, sizeof(p)), 7, 20000), 20000);
        KT_EXPECT(t, check_file(t, m.at("/d/f", p, sizeof(p)), 7, 20000));
        m.umount();
        if (!KT_EXPECT_EQ(t, m.mount(nullptr, 0), 0)) continue;
        KT_EXPECT(t, check_file(t, m.at("/d/f", p, sizeof(p)), 7, 20000));
        KT_EXPECT_EQ(t, ubifs_run_commit(m.info()), 0);
    }
}

// Formatting cut short: the LPT and the superblock are written first, so
// a volume holding only those (and perhaps the first master copy) is no
// longer empty. The next mount refuses it cleanly and formats nothing.
KTEST_SUITE(interrupted_format) {
    kernel_ds_scope ds;
    ubifs_mount_fixture a("lzo", "ifa", false, 20);
    KT_ASSERT(t, a.volume());
    blank_volume(a.volume());
    KT_ASSERT(t, a.mount(nullptr, 0) == 0);
    int lpt_first = a.info()->lpt_first, lpt_last = a.info()->lpt_last;
    a.umount();
    for (int kept_masters = 0; kept_masters <= 1; kept_masters++) {
        ubifs_mount_fixture b("lzo", "ifb", false, 20, 1);
        if (!KT_EXPECT(t, b.volume() && copy_volume(a, b))) break;
        ubifs_volume_image* v = b.volume();
        for (int l = UBIFS_MST_LNUM + kept_masters; l < v->leb_cnt; l++) {
            if (l >= lpt_first && l <= lpt_last) continue;
            memset(v->leb(l), 0xFF, v->leb_size);
            v->mapped[l] = false;
        }
        int created = log_count("default file-system created");
        int err = b.mount(nullptr, 0);
        if (!KT_EXPECT(t, err < 0 && err != -EROFS)) printk("  masters kept %d: mount %d\n", kept_masters, err);
        KT_EXPECT_EQ(t, log_count("default file-system created"), created);
    }
}

// The LPT of a new file system too large for one LEB-sized tree: the big
// model, several levels of nnodes and the save table. Only the LPT LEBs
// are written, so a file system of many LEBs is laid out over a small
// volume, and read back through the LPT's own reading and checking
// (node numbers, positions, space values, CRCs).
KTEST_SUITE(new_big_lpt) {
    ubifs_mount_fixture m("lzo", "nbl", false, 24);
    KT_ASSERT(t, m.volume());
    ubi_volume_handle* h = ubi_open_volume(m.ubi_num(), m.vol_id(), UBI_MODE_READWRITE);
    KT_ASSERT(t, !IS_ERR(h));
    ubifs_info* c = ubifs_bare_info(h);
    KT_ASSERT(t, c);
    INIT_LIST_HEAD(&c->uncategorized_list);
    INIT_LIST_HEAD(&c->empty_leb_list);
    INIT_LIST_HEAD(&c->freeable_leb_list);
    INIT_LIST_HEAD(&c->freeable_index_list);
    constexpr int LEB_CNT = 60000, LPT_FIRST = 5;
    c->key_len = UBIFS_SK_LEN;
    c->leb_cnt = c->max_leb_cnt = LEB_CNT;
    c->lsave_cnt = 256;
    int shared = LEB_CNT - LPT_FIRST - 1;  // two log LEBs, one orphan LEB
    int main_lebs = shared, lpt_lebs = 0, big = 0;
    KT_ASSERT(t, ubifs_create_dflt_lpt(c, &main_lebs, LPT_FIRST, &lpt_lebs, &big) == 0);
    KT_EXPECT_EQ(t, big, 1);
    KT_EXPECT_EQ(t, main_lebs + lpt_lebs, shared);
    KT_EXPECT(t, lpt_lebs > 2 && LPT_FIRST + lpt_lebs <= 24);
    KT_EXPECT_EQ(t, c->main_first, LEB_CNT - main_lebs);
    KT_EXPECT(t, c->lpt_hght > 2);
    KT_ASSERT(t, ubifs_lpt_init(c, 1, 0) == 0);
    // The LEB holding the LPT's head: used up to the head, the rest free.
    KT_EXPECT_EQ(t, c->ltab[c->nhead_lnum - LPT_FIRST].free, c->leb_size - c->nhead_offs);
    KT_EXPECT_EQ(t, c->ltab[lpt_lebs - 1].free, c->leb_size);

    int used = c->min_io_size;  // of the root index node and root inode's LEBs
    static constexpr struct {
        int from_first;  // main-area LEB
        int dirty;
        bool index;
    } lebs[] = {{0, 2000, true}, {1, 2048 - UBIFS_INO_NODE_SZ, false}, {2, 0, false}, {4 * 5000 + 3, 0, false},
                {-1, 0, false}};
    for (const auto& l : lebs) {
        int lnum = l.from_first < 0 ? LEB_CNT - 1 : c->main_first + l.from_first;
        const leb_props* lp = ubifs_lpt_lookup(c, lnum);
        if (!KT_EXPECT(t, !IS_ERR(lp))) continue;
        KT_EXPECT_EQ(t, lp->free, l.dirty ? c->leb_size - used : c->leb_size);
        KT_EXPECT_EQ(t, lp->dirty, l.dirty);
        KT_EXPECT_EQ(t, !!(lp->flags & LEB_INDEX), l.index);
    }

    // The save table names the first main-area LEBs.
    u8* raw = static_cast<u8*>(kmalloc(c->lsave_sz, GFP_KERNEL));
    KT_ASSERT(t, raw);
    if (KT_EXPECT_EQ(t, ubifs_leb_read(c, c->lsave_lnum, raw, c->lsave_offs, c->lsave_sz, 1), 0)) {
        const u8* addr = raw + UBIFS_LPT_CRC_BYTES;
        int pos = 0;
        KT_EXPECT_EQ(t, ubifs_unpack_bits(&addr, &pos, UBIFS_LPT_TYPE_BITS), static_cast<u32>(UBIFS_LPT_LSAVE));
        KT_EXPECT_EQ(t, ubifs_unpack_bits(&addr, &pos, c->lnum_bits), static_cast<u32>(c->main_first));
        KT_EXPECT_EQ(t, ubifs_unpack_bits(&addr, &pos, c->lnum_bits), static_cast<u32>(c->main_first + 1));
    }
    kfree(raw);
    // Opening for writing reads the save table back; closing the write
    // side frees it, so that the next opening does not leak it.
    KT_ASSERT(t, ubifs_lpt_init(c, 0, 1) == 0);
    KT_ASSERT(t, c->lsave);
    KT_EXPECT_EQ(t, c->lsave[0], c->main_first);
    KT_EXPECT_EQ(t, c->lsave[1], c->main_first + 1);
    ubifs_lpt_free(c, 1);
    KT_EXPECT(t, !c->lsave);
    ubifs_lpt_free(c, 0);
    kfree(c);
    ubi_close_volume(h);
}

KTEST_SUITE(damaged_images) {
    kernel_ds_scope ds;
    struct {
        const char* what;
        void (*spoil)(ubifs_volume_image*);
        int err;  // of a read-only mount
    } cases[] = {
        {"superblock crc", [](ubifs_volume_image* v) { v->leb(0)[100] ^= 1; }, -EUCLEAN},
        {"key hash 7", [](ubifs_volume_image* v) { v->leb(0)[26] = 7; reseal(v->leb(0), 4096); },
         -EINVAL},
        {"key format 1", [](ubifs_volume_image* v) { v->leb(0)[27] = 1; reseal(v->leb(0), 4096); },
         -EINVAL},
        {"fanout 2", [](ubifs_volume_image* v) {
             reinterpret_cast<ubifs_sb_node*>(v->leb(0))->fanout = 2;
             reseal(v->leb(0), 4096);
         }, -EINVAL},
        {"min io 512", [](ubifs_volume_image* v) {
             reinterpret_cast<ubifs_sb_node*>(v->leb(0))->min_io_size = 512;
             reseal(v->leb(0), 4096);
         }, -EINVAL},
        {"two heads", [](ubifs_volume_image* v) {
             reinterpret_cast<ubifs_sb_node*>(v->leb(0))->jhead_cnt = 2;
             reseal(v->leb(0), 4096);
         }, -EINVAL},
        {"time granularity 0", [](ubifs_volume_image* v) {
             reinterpret_cast<ubifs_sb_node*>(v->leb(0))->time_gran = 0;
             reseal(v->leb(0), 4096);
         }, -EINVAL},
        {"compressor 3", [](ubifs_volume_image* v) {
             reinterpret_cast<ubifs_sb_node*>(v->leb(0))->default_compr = 3;
             reseal(v->leb(0), 4096);
         }, -EINVAL},
        {"format version 2", [](ubifs_volume_image* v) {
             reinterpret_cast<ubifs_sb_node*>(v->leb(0))->fmt_version = 2;
             reseal(v->leb(0), 4096);
         }, -EINVAL},
        {"format version 5, read-only compatible", [](ubifs_volume_image* v) {
             reinterpret_cast<ubifs_sb_node*>(v->leb(0))->fmt_version = 5;
             reseal(v->leb(0), 4096);
         }, 0},
        {"too small journal", [](ubifs_volume_image* v) {
             reinterpret_cast<ubifs_sb_node*>(v->leb(0))->max_bud_bytes = 1000;
             reseal(v->leb(0), 4096);
         }, -EINVAL},
        {"master copies differ", [](ubifs_volume_image* v) {
             auto* m = reinterpret_cast<ubifs_mst_node*>(v->leb(2));
             m->highest_inum++;
             reseal(v->leb(2), 512);
         }, -EINVAL},
        {"root index outside the main area", [](ubifs_volume_image* v) {
             for (int l = 1; l <= 2; l++) {
                 auto* m = reinterpret_cast<ubifs_mst_node*>(v->leb(l));
                 m->root_lnum = 1;
                 reseal(v->leb(l), 512);
             }
         }, -EINVAL},
        {"empty volume", blank_volume, -EROFS},
    };
    for (auto& k : cases) {
        ubifs_mount_fixture m("lzo", "dmg", false);
        if (!KT_EXPECT(t, m.volume())) break;
        k.spoil(m.volume());
        if (!KT_EXPECT_EQ(t, m.mount(), k.err)) printk("  case: %s\n", k.what);
    }
}

// The index root's LEB erased, or an index node whose branch count exceeds
// the fanout: the mount or the first lookups fail, and nothing crashes.
KTEST_SUITE(damaged_index) {
    kernel_ds_scope ds;
    for (int variant = 0; variant < 2; variant++) {
        ubifs_mount_fixture m("lzo", "dix", false);
        KT_ASSERT(t, m.volume());
        auto* mst = reinterpret_cast<ubifs_mst_node*>(m.volume()->leb(1));
        u8* root = m.volume()->leb(mst->root_lnum) + mst->root_offs;
        if (variant == 0) {
            memset(root, 0xFF, mst->root_len);
        } else {
            reinterpret_cast<ubifs_idx_node*>(root)->child_cnt = 200;
            reseal(root, mst->root_len);
        }
        KT_EXPECT_EQ(t, m.mount(), -EINVAL);
    }
}

namespace {

// The index root node that the first master copy names.
u8* index_root(ubifs_volume_image* v) {
    auto* mst = reinterpret_cast<ubifs_mst_node*>(v->leb(1));
    return v->leb(static_cast<int>(mst->root_lnum)) + mst->root_offs;
}

}  // namespace

// A damaged image that cannot be mounted leaves in the log which node it
// found damaged and what check failed: the only trace a damaged root leaves
// before the boot stops.
KTEST_SUITE(damage_reported) {
    kernel_ds_scope ds;
    struct {
        const char* what;
        void (*spoil)(ubifs_volume_image*);
        const char* said[2];
    } cases[] = {
        {"both master copies", [](ubifs_volume_image* v) { v->leb(1)[100] ^= 0xFF, v->leb(2)[100] ^= 0xFF; },
         {"bad CRC: calculated", "master LEB 1 unusable at offset 0: its last node is damaged"}},
        {"fanout", [](ubifs_volume_image* v) {
             reinterpret_cast<ubifs_sb_node*>(v->leb(0))->fanout = 2;
             reseal(v->leb(0), 4096);
         }, {"bad superblock, error 10", "superblock LEB 0: fan-out out of range"}},
        {"index root", [](ubifs_volume_image* v) {
             for (int l = 1; l <= 2; l++) {
                 reinterpret_cast<ubifs_mst_node*>(v->leb(l))->root_lnum = 1;
                 reseal(v->leb(l), 512);
             }
         }, {"bad master node at offset 0 error 5", "master node LEB 1: index root outside the main area"}},
        // The index root's validation names the check that failed.
        {"index root branch count", [](ubifs_volume_image* v) {
             u8* root = index_root(v);
             reinterpret_cast<ubifs_idx_node*>(root)->child_cnt = 200;
             reseal(root, reinterpret_cast<ubifs_mst_node*>(v->leb(1))->root_len);
         }, {"read_znode: current fanout", ", error 1\n"}},
        {"index root keys equal", [](ubifs_volume_image* v) {
             u8* root = index_root(v);
             auto* idx = reinterpret_cast<ubifs_idx_node*>(root);
             constexpr int stride = UBIFS_BRANCH_SZ + 8;  // the simple key format
             memcpy(idx->branches + stride + UBIFS_BRANCH_SZ, idx->branches + UBIFS_BRANCH_SZ, 8);
             reseal(root, reinterpret_cast<ubifs_mst_node*>(v->leb(1))->root_len);
         }, {"read_znode: keys 0 and 1 are not hashed but equivalent", ", error 7\n"}},
    };
    for (auto& k : cases) {
        ubifs_mount_fixture m("lzo", "rep", false);
        if (!KT_EXPECT(t, m.volume())) break;
        k.spoil(m.volume());
        printk("ubifs test: damage %s\n", k.what);
        KT_EXPECT_EQ(t, m.mount(), -EINVAL);
        char mark[64];
        snprintf(mark, sizeof(mark), "ubifs test: damage %s\n", k.what);
        for (const char* said : k.said)
            if (said && !KT_EXPECT(t, log_count(said, mark) >= 1)) printk("  case %s: no '%s'\n", k.what, said);
    }
}

// The two master LEBs agree only with as many nodes each, the last at the
// same offset: LEB 2 holding a padding node where LEB 1 holds an older
// copy goes to master-node recovery, and with LEB 1 erased, LEB 2 is still
// read and a last node of another type refused.
KTEST_SUITE(master_copies_compared) {
    kernel_ds_scope ds;
    struct {
        const char* what;
        void (*spoil)(ubifs_volume_image*);
        int err;
        const char* said;
    } cases[] = {
        {"padding in LEB 2", [](ubifs_volume_image* v) {
             const int slot = UBIFS_FIXTURE_MIN_IO;
             memcpy(v->leb(1) + slot, v->leb(1), slot);
             memcpy(v->leb(2) + slot, v->leb(2), slot);
             memset(v->leb(2), 0xFF, slot);
             ubifs_pad(nullptr, v->leb(2), slot);
         }, 0, "recovered master node from LEB 1"},
        {"LEB 1 erased, superblock in LEB 2", [](ubifs_volume_image* v) {
             memset(v->leb(1), 0xFF, v->leb_size);
             v->mapped[1] = false;
             memset(v->leb(2), 0xFF, v->leb_size);
             memcpy(v->leb(2), v->leb(0), UBIFS_SB_NODE_SZ);
         }, -EINVAL, "unexpected node type 6 master LEB 2:0"},
    };
    for (auto& k : cases) {
        ubifs_mount_fixture m("lzo", "mcc", false);
        if (!KT_EXPECT(t, m.volume())) break;
        k.spoil(m.volume());
        char mark[64];
        snprintf(mark, sizeof(mark), "ubifs test: masters %s\n", k.what);
        printk("%s", mark);
        if (!KT_EXPECT_EQ(t, m.mount(), k.err)) printk("  case: %s\n", k.what);
        if (!KT_EXPECT(t, log_count(k.said, mark) >= 1)) printk("  case %s: no '%s'\n", k.what, k.said);
        if (!k.err) m.umount();
    }
}

// Each commit appends the master node to both master LEBs at the same
// offset; once LEB 1 is full the next one goes to offset 0 of both, each
// unmapped first, so that no older copy follows it, and the next mount
// reads it.
KTEST_SUITE(master_write_wraps) {
    kernel_ds_scope ds;
    ubifs_mount_fixture m("lzo", "mww", false);
    KT_ASSERT(t, m.mount(nullptr, 0) == 0);
    ubifs_info* c = m.info();
    const int slots = c->leb_size / c->mst_node_alsz;
    int last = -1;
    char p[64];
    int files = 0;
    // A commit with nothing changed writes nothing: each one gets a file.
    for (; files <= slots && c->mst_offs >= last; files++) {
        last = c->mst_offs;
        snprintf(p, sizeof(p), "%s/f%d", m.dir(), files);
        KT_ASSERT(t, write_file(p, files, 10) == 10);
        KT_ASSERT(t, ubifs_run_commit(c) == 0);
    }
    KT_EXPECT_EQ(t, last, (slots - 1) * c->mst_node_alsz);
    KT_EXPECT_EQ(t, c->mst_offs, 0);
    static u8 buf[2 * UBIFS_FIXTURE_MIN_IO];
    for (int lnum = UBIFS_MST_LNUM; lnum <= UBIFS_MST_LNUM + 1; lnum++) {
        if (!KT_EXPECT_EQ(t, ubifs_leb_read(c, lnum, buf, 0, sizeof(buf), 0), 0)) continue;
        KT_EXPECT_EQ(t, reinterpret_cast<ubifs_node_header*>(buf)->node_type, static_cast<u8>(UBIFS_MST_NODE));
        bool erased = true;
        for (unsigned k = c->mst_node_alsz; k < sizeof(buf); k++) erased &= buf[k] == 0xFF;
        if (!KT_EXPECT(t, erased)) printk("  master LEB %d holds more after offset 0\n", lnum);
    }
    u64 cmt_no = c->cmt_no;
    // The unmount's sync commits once more and a clean master node
    // follows: both land after the wrapped one.
    m.umount();
    KT_ASSERT(t, m.mount() == 0);
    KT_EXPECT(t, m.info()->mst_offs > 0 && m.info()->mst_offs <= 2 * m.info()->mst_node_alsz);
    KT_EXPECT(t, m.info()->cmt_no >= cmt_no);
    KT_EXPECT(t, check_file(t, p, files - 1, 10));
    m.umount();
}

// A node read by key without the index lock that fails to read (here an
// uncorrectable page through all of UBI's retries) is read again under the
// lock, and that second read decides.
KTEST_SUITE(unlocked_read_retried) {
    kernel_ds_scope ds;
    ubifs_mount_fixture m("lzo", "urr", false);
    KT_ASSERT(t, m.mount() == 0);
    ubifs_info* c = m.info();
    ubifs_key key;
    ino_key_init(&key, UBIFS_ROOT_INO);
    auto* ino = static_cast<ubifs_ino_node*>(kmalloc(UBIFS_MAX_INO_NODE_SZ, GFP_KERNEL));
    KT_ASSERT(t, ino);
    int lnum = -1, offs = -1;
    KT_ASSERT(t, ubifs_tnc_locate(c, &key, ino, &lnum, &offs) == 0);
    KT_ASSERT(t, !ubifs_get_wbuf(c, lnum));
    // The flash page holding the node's start.
    auto& f = const_cast<ram_flash&>(m.flash());
    const unsigned page = f.mtd.writesize, col = static_cast<unsigned>(offs) % page;
    const unsigned n = page - col < UBIFS_CH_SZ + 16 ? page - col : UBIFS_CH_SZ + 16;
    int hit = -1;
    for (unsigned pg = 0; pg < f.mtd.size / page && hit < 0; pg++)
        if (!memcmp(f.page_data(pg) + col, ino, n)) hit = static_cast<int>(pg);
    KT_ASSERT(t, hit >= 0);
    f.make_uncorrectable(static_cast<unsigned>(hit), 1 + UBI_FLASH_RETRIES);
    memset(ino, 0, UBIFS_MAX_INO_NODE_SZ);
    KT_EXPECT_EQ(t, ubifs_tnc_locate(c, &key, ino, nullptr, nullptr), 0);
    KT_EXPECT_EQ(t, static_cast<int>(ino->ch.node_type), UBIFS_INO_NODE);
    KT_EXPECT_EQ(t, ino->mode & S_IFMT, static_cast<u32>(S_IFDIR));
    kfree(ino);
    m.umount();
}

// A data node whose CRC fails, read with data CRCs checked: the read fails
// and the report shows the node's header, not the file's contents.
KTEST_SUITE(corrupt_data_not_logged) {
    kernel_ds_scope ds;
    ubifs_mount_fixture m("none_testhash", "sec", false);
    KT_ASSERT(t, m.volume());
    static constexpr char marker[] = "TOPSECRET:TOPSECRET:";
    ubifs_volume_image* v = m.volume();
    u8* hit = nullptr;
    long total = static_cast<long>(v->leb_cnt) * v->leb_size;
    for (long off = 0; off + 20 < total && !hit; off += 8)
        if (!memcmp(v->data + off, marker, 20)) hit = v->data + off;
    KT_ASSERT(t, hit && reinterpret_cast<ubifs_node_header*>(hit - UBIFS_DATA_NODE_SZ)->node_type == UBIFS_DATA_NODE);
    hit[100] ^= 1;
    KT_ASSERT(t, m.mount(nullptr, MS_RDONLY, "chk_data_crc") == 0);
    char p[64];
    u32 crc;
    int before = log_count("TOPSECRET");
    KT_EXPECT_EQ(t, ubifs_file_crc(m.at("/files/secret", p, sizeof(p)), &crc), -EIO);
    KT_EXPECT(t, log_count("bad node at LEB") > 0);
    KT_EXPECT_EQ(t, log_count("TOPSECRET"), before);
}

}  // namespace

// A volume made larger while the file system was mounted read-only: the
// re-mount for writing records the new size in the superblock, so the
// next mount finds nothing left to grow.
KTEST_SUITE(grown_volume_remounted_rw) {
    kernel_ds_scope ds;
    constexpr int kVolumeLebs = 60;
    ubifs_mount_fixture m("lzo", "grw", false, kVolumeLebs);
    ubifs_volume_image* v = m.volume();
    KT_ASSERT(t, v);
    const auto* sup = reinterpret_cast<const ubifs_sb_node*>(v->leb(0));
    const int image_lebs = static_cast<int>(sup->leb_cnt);
    KT_ASSERT(t, image_lebs < kVolumeLebs && static_cast<int>(sup->max_leb_cnt) >= kVolumeLebs);
    KT_ASSERT(t, m.mount() == 0);
    ubifs_info* c = m.info();
    KT_EXPECT_EQ(t, c->leb_cnt, kVolumeLebs);
    KT_EXPECT_EQ(t, c->old_leb_cnt, image_lebs);
    KT_ASSERT(t, sys_mount(nullptr, m.dir(), nullptr, MS_REMOUNT, nullptr) == 0);
    ubifs_sb_node* on_flash = ubifs_read_sb_node(c);
    KT_ASSERT(t, !IS_ERR(on_flash));
    KT_EXPECT_EQ(t, static_cast<int>(on_flash->leb_cnt), kVolumeLebs);
    kfree(on_flash);
    m.umount();
    KT_ASSERT(t, m.mount() == 0);
    KT_EXPECT_EQ(t, m.info()->old_leb_cnt, kVolumeLebs);
    ubifs_check_files(t, m);
    m.umount();
}

// A read-write mount's background thread stops for a suspend with the
// other freezable kernel threads and runs again after the thaw.
KTEST_SUITE(background_thread_freezes) {
    ubifs_mount_fixture m("lzo", "bgfz", false);
    KT_ASSERT(t, m.mount(nullptr, 0) == 0);
    ubifs_info* c = m.info();
    KT_ASSERT(t, c && c->bgt);
    KT_ASSERT(t, freeze_processes() == 0);
    int err = freeze_kernel_threads();
    KT_EXPECT_EQ(t, err, 0);
    KT_EXPECT(t, frozen(c->bgt));
    if (!err) thaw_kernel_threads();
    thaw_processes();
    KT_EXPECT(t, !frozen(c->bgt));
    m.umount();
}
