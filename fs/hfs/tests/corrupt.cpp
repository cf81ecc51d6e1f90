// Damaged HFS volumes: MDB fields, B-tree headers, node descriptors and
// keys, a leaf chain that loops, an index entry naming its own node,
// extents outside the volume, and the states that force a read-only
// mount. Each fails to mount with EINVAL or mounts and answers with an
// error where the damage lies (a probe path); a walk of the whole tree
// then ends, without a crash.
#include <ulvek/errno.h>
#include <ulvek/namei.h>
#include <ulvek/string.h>

#include "hfs_fixture.h"
#include "tests/kernel/log-count.h"
#include "../hfs.h"

namespace {

enum class at : u8 {
    mdb,          // the master directory block
    backup,       // the backup MDB
    cat_head,     // the catalog's header node
    cat_first,    // the catalog's first leaf
    cat_second,   // the leaf after the first
    cat_last,     // the catalog's last leaf
    cat_root_child0,  // the child number of the root's first index entry
    ext_first,    // the extents tree's first leaf
};

constexpr long ANY_ERROR = 1;
constexpr u32 FIRST_LEAF = ~0u;  // the catalog's first leaf number
constexpr u32 ROOT_NODE = ~1u;   // the catalog root's own number

struct patch {
    at where;
    u32 offset;
    u32 value;
    u8 width;  // bytes written, big-endian
};

struct damage {
    const char* what;
    patch patches[2];
    long mount_result;  // 0, -EINVAL or ANY_ERROR
    const char* probe;  // a path whose reading must fail ("*": some path of the tree), or null
    bool read_only;     // mounted, but only for reading
};

constexpr damage table[] = {
    {"MDB signature", {{at::mdb, 0, 0x4142, 2}}, -EINVAL, nullptr, false},
    {"allocation block size 1000", {{at::mdb, 20, 1000, 4}}, -EINVAL, nullptr, false},
    {"more blocks than the device", {{at::mdb, 18, 0xFFFF, 2}}, -EINVAL, nullptr, false},
    {"more free blocks than blocks", {{at::mdb, 34, 0xFFF0, 2}}, -EINVAL, nullptr, false},
    {"extents tree outside the volume", {{at::mdb, 134, 0xFFF0, 2}}, -EINVAL, nullptr, false},
    {"catalog without blocks", {{at::mdb, 152, 0, 2}, {at::mdb, 156, 0, 2}}, -EINVAL, nullptr, false},
    {"catalog key length 36", {{at::cat_head, 34, 36, 2}}, -EINVAL, nullptr, false},
    {"catalog node size 500", {{at::cat_head, 32, 500, 2}}, -EINVAL, nullptr, false},
    {"catalog root beyond its nodes", {{at::cat_head, 16, 0x7FFFFFFF, 4}}, -EINVAL, nullptr, false},
    {"catalog more nodes than its file", {{at::cat_head, 36, 0x100000, 4}}, -EINVAL, nullptr, false},
    {"first leaf: height 2", {{at::cat_first, 9, 2, 1}}, ANY_ERROR, nullptr, false},
    {"first leaf: 0x7FFF records", {{at::cat_first, 10, 0x7FFF, 2}}, ANY_ERROR, nullptr, false},
    {"second leaf: key longer than the tree's", {{at::cat_second, 14, 0xFF, 1}}, 0, "*", false},
    {"second leaf: offsets out of order", {{at::cat_second, 510, 200, 2}}, 0, "*", false},
    {"leaf chain loops", {{at::cat_last, 0, FIRST_LEAF, 4}}, 0, nullptr, false},
    {"index entry names its own node", {{at::cat_root_child0, 0, ROOT_NODE, 4}}, ANY_ERROR, "/many", false},
    {"overflow extent outside the volume", {{at::ext_first, 14 + 8, 0xFFF0, 2}}, 0, "/frag.bin", false},
    {"overflow record of the wrong size", {{at::ext_first, 508, 14 + 8 + 10, 2}}, 0, "/frag.bin", false},
    {"backup MDB missing", {{at::backup, 0, 0, 2}}, 0, nullptr, false},
    {"not cleanly unmounted", {{at::mdb, 10, 0x0000, 2}}, 0, nullptr, true},
    {"locked by software", {{at::mdb, 10, 0x8100, 2}}, 0, nullptr, true},
};

u16 be16(const u8* b) { return static_cast<u16>((b[0] << 8) | b[1]); }
u32 be32(const u8* b) { return (static_cast<u32>(b[0]) << 24) | (b[1] << 16) | (b[2] << 8) | b[3]; }

struct geometry {
    u64 catalog = 0, extents = 0;
    bool load(fat_image& img) {
        u8 mdb[162];
        if (!img.peek(1024, mdb, sizeof(mdb))) return false;
        u64 first = static_cast<u64>(be16(mdb + 28)) * 512;
        u32 size = be32(mdb + 20);
        extents = first + static_cast<u64>(be16(mdb + 134)) * size;
        catalog = first + static_cast<u64>(be16(mdb + 150)) * size;
        return size != 0;
    }
    u32 u32_at(fat_image& img, u64 off) {
        u8 b[4] = {};
        ignore_result(img.peek(off, b, 4));
        return be32(b);
    }
    u64 node(u32 n, u64 tree) const { return tree + static_cast<u64>(n) * 512; }
};

// Reads a path of the mounted tree (a folder is listed): 0 or an error.
long probe(const char* p) {
    u32 crc;
    user_stat64 st;
    long r = sys_lstat64(p, &st);
    if (!r) r = S_ISDIR(st.st_mode) ? fat_list(p, nullptr, 0) : file_crc(p, &crc);
    return r < 0 ? r : 0;
}

bool apply(ktest* t, fat_image& img, geometry& g, const patch& p) {
    u64 base = 0;
    u32 off = p.offset;
    u32 first = g.u32_at(img, g.catalog + 24);
    u32 root = g.u32_at(img, g.catalog + 16);
    switch (p.where) {
    case at::mdb: base = 1024; break;
    case at::backup: base = img.bytes() - 1024; break;
    case at::cat_head: base = g.catalog; break;
    case at::cat_first: base = g.node(first, g.catalog); break;
    case at::cat_second: base = g.node(g.u32_at(img, g.node(first, g.catalog)), g.catalog); break;
    case at::cat_last: base = g.node(g.u32_at(img, g.catalog + 28), g.catalog); break;
    case at::cat_root_child0:
        base = g.node(root, g.catalog);
        off = 14 + 38;  // index keys take the maximum length
        break;
    case at::ext_first: base = g.node(g.u32_at(img, g.extents + 24), g.extents); break;
    }
    u32 v = p.value == FIRST_LEAF ? first : p.value == ROOT_NODE ? root : p.value;
    u8 b[4];
    for (int k = 0; k < p.width; k++) b[k] = static_cast<u8>(v >> (8 * (p.width - 1 - k)));
    return KT_EXPECT(t, img.patch(base + off, b, p.width));
}

}  // namespace

KTEST_SUITE(damaged_volumes) {
    for (const auto& d : table) {
        fat_image img(hfs_image("plain").start, hfs_image("plain").end, "hfsbad");
        if (!KT_EXPECT(t, img.ok())) continue;
        geometry g;
        if (!KT_EXPECT(t, g.load(img))) continue;
        for (const auto& p : d.patches)
            if (p.width) ignore_result(apply(t, img, g, p));
        int res = img.mount("hfs", "", 0);
        bool as_expected = d.mount_result == ANY_ERROR ? true : res == d.mount_result;
        if (!KT_EXPECT(t, as_expected)) printk("  damage: %s (mount %d)\n", d.what, res);
        if (res) continue;
        kernel_ds_scope ds;
        char p[300];
        if (d.probe && *d.probe == '*') {
            int failed = 0;
            for (const auto& e : hfs_fixture_tree) failed += probe(img.at(e.path, p, sizeof(p))) < 0;
            if (!KT_EXPECT(t, failed > 0)) printk("  damage: %s\n", d.what);
        } else if (d.probe) {
            long r = probe(img.at(d.probe, p, sizeof(p)));
            if (!KT_EXPECT(t, r < 0)) printk("  damage: %s (probe %ld)\n", d.what, r);
        }
        long made = sys_mkdir(img.at("/new", p, sizeof(p)), 0755);
        if (d.read_only && !KT_EXPECT_EQ(t, made, static_cast<long>(-EROFS))) printk("  damage: %s\n", d.what);
        if (d.read_only) {
            // Asking for read-write again leaves the volume read-only.
            printk(KERN_INFO "damaged_volumes remount mark\n");
            KT_EXPECT_EQ(t, sys_mount(img.dev(), img.dir(), "hfs", MS_REMOUNT, nullptr), 0L);
            KT_EXPECT_EQ(t, log_count("is marked locked, leaving read-only.", "damaged_volumes remount mark") +
                                log_count("recommended.  leaving read-only.", "damaged_volumes remount mark"),
                         1);
            made = sys_mkdir(img.at("/new", p, sizeof(p)), 0755);
            if (!KT_EXPECT_EQ(t, made, static_cast<long>(-EROFS))) printk("  damage: %s (remount)\n", d.what);
        }
        KT_EXPECT(t, fat_walk_all(img.dir(), 0) >= 1);
        img.umount();
    }
}

// Freeing a node that no map covers names the node being freed.
KTEST_SUITE(free_beyond_bitmap) {
    fat_image img(hfs_image("plain").start, hfs_image("plain").end, "hfsbm");
    KT_ASSERT(t, img.ok());
    KT_ASSERT(t, img.mount("hfs", "", 0) == 0);
    path p;
    KT_ASSERT(t, kern_path(img.dir(), 0, &p) == 0);
    hfsplus_btree* tree = HFS_SB(p.dentry->d_sb)->catalog_tree;
    path_put(&p);
    static hfsplus_bnode node;
    node.tree = tree;
    node.this_ = 60001;
    node.type = HFS_NODE_LEAF;
    const u32 free_before = tree->free_nodes;
    printk(KERN_INFO "free_beyond_bitmap mark\n");
    hfsplus_bmap_free(&node);
    KT_EXPECT_EQ(t, log_count("hfs: unable to free bnode 60001. bmap not found!", "free_beyond_bitmap mark"), 1);
    KT_EXPECT_EQ(t, tree->free_nodes, free_before);
}

// A read-write mount marks the volume in use on the medium at once; a
// clean unmount marks it unmounted again, one write more in its count.
KTEST_SUITE(mdb_state_across_a_mount) {
    fat_image img(hfs_image("plain").start, hfs_image("plain").end, "hfsmdb");
    KT_ASSERT(t, img.ok());
    u8 before[162], during[162], after[162];
    KT_ASSERT(t, img.peek(1024, before, sizeof(before)));
    KT_EXPECT_EQ(t, be16(before + 10) & 0x0900, 0x0100);
    KT_ASSERT(t, img.mount("hfs", "", 0) == 0);
    KT_ASSERT(t, img.peek(1024, during, sizeof(during)));
    KT_EXPECT_EQ(t, be16(during + 10) & 0x0900, 0x0800);
    KT_EXPECT_EQ(t, be32(during + 70), be32(before + 70) + 1);
    img.umount();
    KT_ASSERT(t, img.peek(1024, after, sizeof(after)));
    KT_EXPECT_EQ(t, be16(after + 10) & 0x0900, 0x0100);
    KT_EXPECT_EQ(t, be32(after + 70), be32(before + 70) + 1);
    // Other attribute bits stay as found.
    KT_EXPECT_EQ(t, be16(after + 10) & ~0x0900u, be16(before + 10) & ~0x0900u);
}
