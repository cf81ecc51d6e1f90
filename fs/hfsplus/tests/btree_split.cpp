// The catalog B-tree's insertion and removal through splits at every
// place: on the volume with 4 KiB catalog nodes, records under a parent no
// folder has (nothing else reads them) go in in order, names long and short
// by turns, until the tree has more nodes than the node cache keeps, so
// that an index node the descent passed is read again while it splits;
// then the short-named ones come out in a seeded order, so that leaves'
// first keys grow and full parents split to take them, at every position
// of the entry against the split. The tree's shape is checked whole as it
// goes and at the end, every record present must be found by a search
// with its data and every removed one not; again after a remount.
#include <ulvek/errno.h>
#include <ulvek/namei.h>
#include <ulvek/string.h>

#include "../hfsplus.h"
#include "btree_shape.h"
#include "hfs_fixture.h"

namespace {

constexpr u32 PARENT = 0x7ff00000;  // above every CNID the volume hands out
constexpr int IDS = 300;
constexpr unsigned DIGITS = 5;

struct record {
    bool present;
    u8 pad;  // name characters after the digits
    u8 len;  // data bytes: even and not 0, as a node's checks want
};

u32 next_rand(u32& s) {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
}

// The key of id: its digits (the order), then pad letters (the size).
void make_key(hfsplus_btree_key* k, int id, unsigned pad) {
    const unsigned n = DIGITS + pad;
    put_be32(k->cat.parent, PARENT);
    put_be16(k->cat.name.length, static_cast<u16>(n));
    for (unsigned c = 0; c < n; c++) {
        unsigned div = 1;
        for (unsigned d = c + 1; d < DIGITS; d++) div *= 10;
        k->cat.name.unicode[2 * c] = 0;
        k->cat.name.unicode[2 * c + 1] = static_cast<u8>(c < DIGITS ? '0' + (id / div) % 10 : 'x');
    }
    put_be16(k->cat.key_len, static_cast<u16>(6 + 2 * n));
}

void make_data(u8* d, int id, unsigned len) {
    for (unsigned b = 0; b < len; b++) d[b] = static_cast<u8>(id * 7 + b);
}

// Inserts (create) or removes id's record: the engine's result.
int change(hfsplus_btree* tree, int id, const record& r, bool create) {
    hfsplus_find_cursor fd;
    if (hfsplus_find_init(tree, &fd)) return -ENOMEM;
    make_key(fd.search_key, id, r.pad);
    int res = hfsplus_brec_find(&fd, hfs_find_rec_by_key);
    if (create && res == -ENOENT) {
        u8 data[256];
        make_data(data, id, r.len);
        res = hfsplus_brec_insert(&fd, data, r.len);
    } else if (create && !res) {
        res = -EEXIST;
    } else if (!create && !res) {
        res = hfsplus_brec_remove(&fd);
    }
    hfsplus_find_exit(&fd);
    return res;
}

// Every record found with its data when present, and not found when not.
bool lookups(ktest* t, hfsplus_btree* tree, const record* recs) {
    hfsplus_find_cursor fd;
    if (!KT_EXPECT_EQ(t, hfsplus_find_init(tree, &fd), 0)) return false;
    bool ok = true;
    for (int id = 0; id < IDS && ok; id++) {
        const record& r = recs[id];
        make_key(fd.search_key, id, r.pad);
        u8 got[256], want[256];
        int res = hfsplus_brec_read(&fd, got, sizeof got);
        make_data(want, id, r.len);
        if (r.present ? res || fd.entrylength != r.len || memcmp(got, want, r.len) : res != -ENOENT) {
            printk("  record %d (%s): search gives %d, %d bytes\n", id, r.present ? "present" : "removed", res,
                   fd.entrylength);
            ok = false;
        }
    }
    hfsplus_find_exit(&fd);
    return KT_EXPECT(t, ok);
}

hfsplus_btree* catalog(const char* dir) {
    path pt;
    if (kern_path(dir, WALK_FOLLOW, &pt)) return nullptr;
    hfsplus_btree* tree = HFSPLUS_SB(pt.dentry->d_sb)->cat_tree;
    path_put(&pt);
    return tree;
}

// Reads leaves into the node cache until it is full: the next change's
// first new node then drops every node nobody holds, the index nodes its
// descent passed among them, which must be read again knowing no parent.
void fill_node_cache(hfsplus_btree* tree) {
    hfsplus_find_cursor fd;
    if (hfsplus_find_init(tree, &fd)) return;
    for (u32 n = tree->leaf_head, hops = 0; n && tree->node_hash_cnt < HFSPLUS_BNODE_CACHE_MAX &&
                                            hops < tree->node_count;
         hops++) {
        hfsplus_bnode* node = hfsplus_bnode_find(tree, n);
        if (IS_ERR(node)) break;
        n = node->next;
        hfsplus_bnode_put(node);
    }
    hfsplus_find_exit(&fd);
}

// One change, and every `every` changes the whole tree's shape; false
// (with what failed said) at the first failure.
bool step(ktest* t, hfsplus_btree* tree, int id, record& r, int n, int every) {
    if (!KT_EXPECT_EQ(t, change(tree, id, r, !r.present), 0)) {
        printk("  change %d (record %d)\n", n, id);
        return false;
    }
    r.present = !r.present;
    if (n % every) return true;
    btree_shape shape(tree, "catalog");
    if (KT_EXPECT(t, shape.check())) return true;
    printk("  after change %d (record %d)\n", n, id);
    return false;
}

// In order, names long and short by turns, then the short-named ones out
// in a seeded order: leaves' first keys grow, and full parents split to
// take them at every position of the entry against the split.
bool grow_first_keys(ktest* t, hfsplus_btree* tree, record* recs, u32 seed) {
    int n = 0;
    for (int id = 0; id < IDS; id++) {
        u8 pad = static_cast<u8>(id % 2 ? 150 + next_rand(seed) % 100 : next_rand(seed) % 40);
        recs[id] = record{false, pad, static_cast<u8>(2 + 2 * (next_rand(seed) % 124))};
        fill_node_cache(tree);
        if (!step(t, tree, id, recs[id], ++n, 8)) return false;
    }
    KT_EXPECT(t, tree->node_count - tree->free_nodes > HFSPLUS_BNODE_CACHE_MAX);
    for (int k = 0; k < 3 * IDS; k++) {
        const int id = 2 * static_cast<int>(next_rand(seed) % (IDS / 2));
        if (recs[id].present && !step(t, tree, id, recs[id], ++n, 8)) return false;
    }
    return true;
}

// Seeded changes, two thirds of them insertions, names of any length: the
// tree grows past the node cache to several levels while records go in
// and out anywhere.
bool mixed(ktest* t, hfsplus_btree* tree, record* recs, u32 seed) {
    for (int n = 1; n <= 3 * IDS; n++) {
        const int id = static_cast<int>(next_rand(seed) % IDS);
        record& r = recs[id];
        if (r.present && next_rand(seed) % 3) continue;
        if (!r.present) {
            r.pad = static_cast<u8>(next_rand(seed) % (HFSPLUS_MAX_STRLEN - DIGITS + 1));
            r.len = static_cast<u8>(2 + 2 * (next_rand(seed) % 124));
        }
        if (!step(t, tree, id, r, n, 8)) return false;
    }
    KT_EXPECT(t, tree->depth >= 3);
    return true;
}

}  // namespace

KTEST_SUITE(catalog_splits_at_every_position) {
    static record recs[IDS];
    // Seeds whose changes split a parent right after the entry that grows,
    // and split an index node the cache had dropped since the descent.
    static constexpr struct {
        const char* name;
        bool (*run)(ktest*, hfsplus_btree*, record*, u32);
        u32 seed;
    } cases[] = {{"first keys that grow", grow_first_keys, 0x5b11c0de + 5 * 7919},
                 {"mixed changes", mixed, 0x5b11c0de}};
    for (const auto& c : cases) {
        memset(recs, 0, sizeof recs);
        const hfsplus_fixture_image& made = hfsplus_image("small");
        fat_image img(made.start, made.end, "hfssplit");
        KT_ASSERT(t, img.ok());
        KT_ASSERT(t, img.mount("hfsplus", "", 0) == 0);
        hfsplus_btree* tree = catalog(img.dir());
        KT_ASSERT(t, tree != nullptr);
        if (!c.run(t, tree, recs, c.seed)) printk("  in %s\n", c.name);
        btree_shape shape(tree, c.name);
        KT_EXPECT(t, shape.check());
        lookups(t, tree, recs);
        img.umount();
        KT_ASSERT(t, img.mount("hfsplus", "", 0) == 0);
        tree = catalog(img.dir());
        KT_ASSERT(t, tree != nullptr);
        btree_shape again(tree, c.name);
        KT_EXPECT(t, again.check());
        lookups(t, tree, recs);
        img.umount();
    }
}
