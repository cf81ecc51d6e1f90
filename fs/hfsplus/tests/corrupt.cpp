// Damaged HFS+ volumes: the volume header and its backup, B-tree headers,
// node descriptors and record offsets, keys, a leaf chain that loops, an
// index entry naming its own node, extents outside the volume, a wrapper
// that leads nowhere and a partition map that never ends. Each either
// fails to mount with an error or mounts and answers with errors where
// the damage lies; a walk of the whole tree then ends, without a crash.
#include <ulvek/errno.h>
#include <ulvek/string.h>
#include <ulvek/syscalls.h>

#include "hfs_fixture.h"

namespace {

enum class at : u8 {
    header,       // the volume header
    backup,       // the backup header
    cat_head,     // the catalog's header node
    cat_first,    // the catalog's first leaf
    cat_last,     // the catalog's last leaf
    cat_second,   // the leaf after the first
    cat_root,     // the catalog's root node
    cat_root_child0,  // the child number of the root's first entry
    ext_first,    // the extents tree's first leaf
    image,        // the image's own offsets
};

constexpr long ANY_ERROR = 1;
constexpr u64 ROOT_NODE = ~0ULL;  // the catalog root's own number
constexpr u64 FIRST_LEAF = ~1ULL;

struct patch {
    at where;
    u32 offset;
    u64 value;
    u8 width;  // bytes written, big-endian
};

struct damage {
    const char* what;
    const char* image;
    patch patches[5];
    long mount_result;   // 0, an error, or ANY_ERROR
    bool walk_errors;    // whether the mounted tree must answer some call with an error
};

constexpr damage table[] = {
    {"header signature", "plain", {{at::header, 0, 0x4142, 2}}, -EINVAL, false},
    {"backup header signature", "plain", {{at::backup, 0, 0x4142, 2}}, -EINVAL, false},
    {"version 9", "plain", {{at::header, 2, 9, 2}}, -EINVAL, false},
    {"block size 1000", "plain", {{at::header, 40, 1000, 4}}, -EINVAL, false},
    {"more blocks than the device", "plain", {{at::header, 44, 0x100000, 4}}, -EFBIG, false},
    {"catalog node size 500", "plain", {{at::cat_head, 32, 500, 2}}, -EINVAL, false},
    {"catalog root beyond its nodes", "plain", {{at::cat_head, 16, 0x7FFFFFFF, 4}}, -EINVAL, false},
    {"catalog key length 36", "plain", {{at::cat_head, 34, 36, 2}}, -EINVAL, false},
    {"catalog more nodes than its file", "plain", {{at::cat_head, 36, 0x100000, 4}}, -EINVAL, false},
    {"first leaf: record 0 not at 14", "plain", {{at::cat_first, ~0u - 1, 16, 2}}, ANY_ERROR, false},
    {"first leaf: height 2", "plain", {{at::cat_first, 9, 2, 1}}, ANY_ERROR, false},
    {"first leaf: 0x7FFF records", "plain", {{at::cat_first, 10, 0x7FFF, 2}}, ANY_ERROR, false},
    {"second leaf: odd key length", "plain", {{at::cat_second, 14, 0x0103, 2}}, 0, true},
    {"second leaf: key longer than its record", "plain", {{at::cat_second, 14, 0x0F00, 2}}, 0, true},
    {"second leaf: offsets out of order", "plain", {{at::cat_second, ~0u - 3, 12, 2}}, 0, true},
    {"leaf chain loops, root holds more than it has", "plain",
     {{at::cat_last, 0, FIRST_LEAF, 4}, {at::cat_first, 34, 0x00FFFFFF, 4}}, 0, true},
    {"index entry names its own node", "plain", {{at::cat_root_child0, 0, ROOT_NODE, 4}}, ANY_ERROR, false},
    {"overflow extent outside the volume", "plain", {{at::ext_first, 14 + 12, 0x7FFFFFF0, 4}}, 0, true},
    {"overflow record of the wrong size", "plain", {{at::ext_first, ~0u - 3, 14 + 12 + 60, 2}}, 0, true},
    {"small: catalog leaf height 3", "small", {{at::cat_last, 9, 3, 1}}, 0, true},
    {"wrapper that does not move", "plain",
     {{at::header, 0, 0x4244, 2}, {at::header, 10, 0x8200, 2}, {at::header, 20, 4096, 4},
      {at::header, 124, 0x482B0000, 4}, {at::header, 28, 0, 2}}, -EINVAL, false},
    {"partition map without end", "apm",
     {{at::image, 512 + 4, 0xFFFFFFFF, 4}, {at::image, 3 * 512 + 48, 0x58, 1}}, -EINVAL, false},
};

bool apply(ktest* t, fat_image& img, hfs_geometry& g, const patch& p) {
    u64 base = 0;
    u32 off = p.offset;
    switch (p.where) {
    case at::header: base = 1024; break;
    case at::backup: base = img.bytes() - 1024; break;
    case at::cat_head: base = g.catalog; break;
    case at::cat_first: base = g.catalog + static_cast<u64>(g.header_u32(img, g.catalog, 24)) * g.cat_node; break;
    case at::cat_last: base = g.catalog + static_cast<u64>(g.header_u32(img, g.catalog, 28)) * g.cat_node; break;
    case at::cat_second: {
        u64 first = g.catalog + static_cast<u64>(g.header_u32(img, g.catalog, 24)) * g.cat_node;
        base = g.catalog + static_cast<u64>(g.header_u32(img, first, 0)) * g.cat_node;
        break;
    }
    case at::cat_root: base = g.catalog + static_cast<u64>(g.header_u32(img, g.catalog, 16)) * g.cat_node; break;
    case at::cat_root_child0: {
        base = g.catalog + static_cast<u64>(g.header_u32(img, g.catalog, 16)) * g.cat_node;
        u8 kl[2];
        if (!img.peek(base + 14, kl, 2)) return false;
        off = 14 + 2 + hfs_be16(kl);
        break;
    }
    case at::ext_first: base = g.extents + static_cast<u64>(g.header_u32(img, g.extents, 24)) * g.ext_node; break;
    case at::image: break;
    }
    // Offsets counted back from a node's end (the offset table).
    if (off > 0x80000000u) {
        u32 node = p.where == at::ext_first ? g.ext_node : g.cat_node;
        off = node - (~off + 1);
    }
    u64 v = p.value;
    if (v == ROOT_NODE) v = g.header_u32(img, g.catalog, 16);
    if (v == FIRST_LEAF) v = g.header_u32(img, g.catalog, 24);
    u8 b[8];
    for (int k = 0; k < p.width; k++) b[k] = static_cast<u8>(v >> (8 * (p.width - 1 - k)));
    return KT_EXPECT(t, img.patch(base + off, b, p.width));
}

}  // namespace

KTEST_SUITE(damaged_volumes) {
    for (const auto& d : table) {
        fat_image img(hfsplus_image(d.image).start, hfsplus_image(d.image).end, "hfsbad");
        if (!KT_EXPECT(t, img.ok())) continue;
        hfs_geometry g;
        // A volume inside a partition map has no header at 1024: its
        // damage is given in image offsets.
        if (!KT_EXPECT(t, g.load(img) || d.patches[0].where == at::image)) continue;
        for (const auto& p : d.patches)
            if (p.width) ignore_result(apply(t, img, g, p));
        int r = img.mount("hfsplus", "");
        bool ok = d.mount_result == ANY_ERROR ? r < 0 : r == d.mount_result;
        if (!KT_EXPECT(t, ok)) printk("  %s: mount gives %d\n", d.what, r);
        if (r) continue;
        long errors = hfs_walk_errors(img.dir(), 0);
        if (!KT_EXPECT(t, d.walk_errors ? errors > 0 : errors == 0))
            printk("  %s: the walk met %ld errors\n", d.what, errors);
    }
}

// A volume header that claims an attributes file whose fork holds no
// tree (its one block is the volume's first, the boot blocks): the mount
// fails, forced or not, instead of serving attributes from garbage.
KTEST_SUITE(attributes_file_without_a_tree) {
    kernel_ds_scope ds;
    static constexpr const char* option_sets[] = {"", "force"};
    for (const char* opts : option_sets) {
        fat_image img(hfsplus_image("plain").start, hfsplus_image("plain").end, "hfsattr");
        if (!KT_EXPECT(t, img.ok())) continue;
        hfs_geometry g;
        if (!KT_EXPECT(t, g.load(img))) continue;
        constexpr u32 attr_fork = 352;  // logical size, clump size, total blocks, extents
        ignore_result(apply(t, img, g, {at::header, attr_fork, 4096, 8}));
        ignore_result(apply(t, img, g, {at::header, attr_fork + 12, 1, 4}));
        ignore_result(apply(t, img, g, {at::header, attr_fork + 20, 1, 4}));
        KT_EXPECT_EQ(t, img.mount("hfsplus", opts, 0), -EINVAL);
    }
}
