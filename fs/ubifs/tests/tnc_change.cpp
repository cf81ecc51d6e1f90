// Changes of the tree node cache on a mounted image: insertions that split
// znodes and grow the root, appends that leave full znodes behind,
// re-pointing with its dirt accounting, range and inode removal that empty
// and collapse parts of the tree, entry removal and re-insertion, and the
// copy made of a znode the commit is writing. The tree's shape is checked
// after each step and the image's own files still read back at the end.
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/slab.h>
#include <ulvek/stat.h>
#include <ulvek/string.h>

#include "tests/kernel/log-count.h"
#include "ubifs_mount_fixture.h"

namespace {

struct shape {
    int dirty = 0;
    int clean = 0;
    bool ok = true;
};

void check_znode(ubifs_info* c, const ubifs_znode* z, const ubifs_znode* parent, int iip, shape* s) {
    if (z->parent != parent || (parent && z->iip != iip)) s->ok = false;
    if (ubifs_zn_obsolete(z) || z->child_cnt < 1 || z->child_cnt > c->fanout) s->ok = false;
    if (ubifs_zn_dirty(z)) {
        s->dirty++;
        // A dirty znode's ancestors are all dirty.
        if (parent && !ubifs_zn_dirty(parent)) s->ok = false;
    } else {
        s->clean++;
    }
    for (int i = 0; i + 1 < z->child_cnt; i++) {
        int cmp = keys_cmp(&z->zbranch[i].key, &z->zbranch[i + 1].key);
        if (cmp > 0 || (cmp == 0 && !is_hash_key(&z->zbranch[i].key))) s->ok = false;
    }
    if (!z->level) return;
    for (int i = 0; i < z->child_cnt; i++) {
        const ubifs_znode* child = z->zbranch[i].znode;
        if (!child) continue;
        if (child->level != z->level - 1 || keys_cmp(&child->zbranch[0].key, &z->zbranch[i].key) < 0)
            s->ok = false;
        check_znode(c, child, z, i, s);
    }
}

// The whole tree in memory is well formed and the counters match it.
bool tree_ok(ktest* t, ubifs_info* c) {
    shape s;
    mutex_lock(&c->tnc_mutex);
    if (c->root_branch.znode) check_znode(c, c->root_branch.znode, nullptr, 0, &s);
    mutex_unlock(&c->tnc_mutex);
    mutex_lock(&c->tnc_mutex);
    int err = dbg_check_tnc(c, 1);
    mutex_unlock(&c->tnc_mutex);
    bool ok = KT_EXPECT(t, s.ok);
    ok &= KT_EXPECT_EQ(t, err, 0);
    ok &= KT_EXPECT_EQ(t, s.dirty, c->dirty_zn_cnt);
    ok &= KT_EXPECT_EQ(t, s.clean, c->clean_zn_cnt);
    return ok;
}

// 1 and the branch's position, 0 when absent.
int find(ubifs_info* c, const ubifs_key* key, int* lnum, int* offs) {
    ubifs_znode* z;
    int n;
    mutex_lock(&c->tnc_mutex);
    int found = ubifs_lookup_level0(c, key, &z, &n);
    if (found == 1) {
        *lnum = z->zbranch[n].lnum;
        *offs = z->zbranch[n].offs;
    }
    mutex_unlock(&c->tnc_mutex);
    return found;
}

int leb_dirty(ubifs_info* c, int lnum) {
    mutex_lock(&c->lp_mutex);
    const leb_props* lp = ubifs_lpt_lookup(c, lnum);
    int d = IS_ERR(lp) ? -1 : lp->dirty;
    mutex_unlock(&c->lp_mutex);
    return d;
}

int old_idx_count(ubifs_info* c) {
    int n = 0;
    for (rbtree_node* p = rb_first(&c->old_idx_tree); p; p = rb_next(p)) n++;
    return n;
}

constexpr u32 INUM = 0x7FFF0000;
constexpr int NKEYS = 1000;
constexpr int LEAF_LEN = 48;

int offs_of(int i) { return (i * 8) % 4096; }

}  // namespace

KTEST_SUITE(tnc_changes) {
    kernel_ds_scope ds;
    // No assertion of the tree code fires, from the splits to the unmount.
    static constexpr char mark[] = "ubifs test: tree changes\n";
    printk("%s", mark);
    ubifs_mount_fixture m("lzo", "tncc");
    KT_ASSERT(t, m.ok());
    ubifs_info* c = m.info();
    KT_ASSERT(t, c);
    // Every change checks the tree's shape as it goes.
    c->dbg.chk_index = 1;

    // The leaves point into a LEB that holds no index nodes, so that its
    // dirt is leaf dirt alone.
    int L = -1;
    for (int lnum = c->main_first; lnum < c->leb_cnt && L < 0; lnum++) {
        mutex_lock(&c->lp_mutex);
        const leb_props* lp = ubifs_lpt_lookup(c, lnum);
        if (!IS_ERR(lp) && !(lp->flags & LEB_INDEX) && lp->free + lp->dirty < c->leb_size / 2) L = lnum;
        mutex_unlock(&c->lp_mutex);
    }
    KT_ASSERT(t, L >= 0);
    int root_level = -1;
    {
        ubifs_key k;
        ino_key_init(&k, 1);
        int lnum, offs;
        KT_ASSERT(t, find(c, &k, &lnum, &offs) == 1);
        root_level = c->root_branch.znode->level;
    }

    // A scattered order of blocks: splits in the middle of znodes.
    ubifs_key k;
    int err = 0;
    for (int i = 0; i < NKEYS && !err; i++) {
        int b = (i * 7919) % NKEYS;
        data_key_init(&k, INUM, b);
        err = ubifs_tnc_add(c, &k, L, offs_of(b), LEAF_LEN);
    }
    KT_ASSERT(t, err == 0);
    KT_EXPECT(t, c->dirty_zn_cnt >= NKEYS / c->fanout);
    tree_ok(t, c);
    int bad = 0;
    for (int b = 0; b < NKEYS; b++) {
        data_key_init(&k, INUM, b);
        int lnum = -1, offs = -1;
        if (find(c, &k, &lnum, &offs) != 1 || lnum != L || offs != offs_of(b)) bad++;
    }
    KT_EXPECT_EQ(t, bad, 0);

    // Appending blocks of another file leaves full znodes behind.
    for (int b = 0; b < NKEYS && !err; b++) {
        data_key_init(&k, INUM + 1, b);
        err = ubifs_tnc_add(c, &k, L, offs_of(b), LEAF_LEN);
    }
    KT_ASSERT(t, err == 0);
    // The root split at least once: the tree grew.
    if (!KT_EXPECT(t, c->root_branch.znode->level > root_level))
        printk("  root level %d, was %d\n", c->root_branch.znode->level, root_level);
    tree_ok(t, c);
    {
        mutex_lock(&c->tnc_mutex);
        ubifs_znode* z;
        int n;
        data_key_init(&k, INUM + 1, 0);
        int found = ubifs_lookup_level0(c, &k, &z, &n);
        int znodes = 0, underfull = 0;
        ubifs_znode* last = nullptr;
        while (found == 1 && key_inum(&z->zbranch[n].key) == INUM + 1) {
            if (z != last) {
                znodes++;
                // Only the first (shared with the other file) and the last
                // may be underfull.
                if (last && z->child_cnt < c->fanout) underfull++;
                last = z;
            }
            if (tnc_next(c, &z, &n)) break;
        }
        mutex_unlock(&c->tnc_mutex);
        KT_EXPECT(t, underfull <= 1);
        KT_EXPECT(t, znodes <= (NKEYS + c->fanout - 1) / c->fanout + 1);
    }

    // The self-check sees a miscounted tree.
    mutex_lock(&c->tnc_mutex);
    c->dirty_zn_cnt++;
    KT_EXPECT_EQ(t, dbg_check_tnc(c, 1), -EINVAL);
    c->dirty_zn_cnt--;
    mutex_unlock(&c->tnc_mutex);

    // Re-pointing a branch counts the old node as dirt of its LEB.
    int d0 = leb_dirty(c, L);
    data_key_init(&k, INUM, 5);
    KT_EXPECT_EQ(t, ubifs_tnc_add(c, &k, L, 4096, LEAF_LEN), 0);
    KT_EXPECT_EQ(t, leb_dirty(c, L), d0 + LEAF_LEN);
    // A moved node whose old place no branch holds any more is dirt itself.
    KT_EXPECT_EQ(t, ubifs_tnc_replace(c, &k, L, 8, L, 4104, LEAF_LEN), 0);
    KT_EXPECT_EQ(t, leb_dirty(c, L), d0 + 2 * LEAF_LEN);
    int lnum, offs;
    KT_EXPECT(t, find(c, &k, &lnum, &offs) == 1 && offs == 4096);
    KT_EXPECT_EQ(t, ubifs_tnc_replace(c, &k, L, 4096, L, 4112, LEAF_LEN), 0);
    KT_EXPECT(t, find(c, &k, &lnum, &offs) == 1 && offs == 4112);
    KT_EXPECT_EQ(t, leb_dirty(c, L), d0 + 3 * LEAF_LEN);

    // A range goes, with what lies around it untouched.
    d0 = leb_dirty(c, L);
    ubifs_key from, to;
    data_key_init(&from, INUM, 100);
    data_key_init(&to, INUM, 899);
    KT_EXPECT_EQ(t, ubifs_tnc_remove_range(c, &from, &to), 0);
    KT_EXPECT_EQ(t, leb_dirty(c, L), d0 + 800 * LEAF_LEN);
    bad = 0;
    for (int b = 0; b < NKEYS; b++) {
        data_key_init(&k, INUM, b);
        int found = find(c, &k, &lnum, &offs);
        if (found != (b < 100 || b > 899 ? 1 : 0)) bad++;
    }
    KT_EXPECT_EQ(t, bad, 0);
    tree_ok(t, c);
    data_key_init(&k, INUM, 50);
    KT_EXPECT_EQ(t, ubifs_tnc_remove(c, &k), 0);
    KT_EXPECT_EQ(t, find(c, &k, &lnum, &offs), 0);
    KT_EXPECT_EQ(t, ubifs_tnc_remove(c, &k), 0);  // absent: success

    // Both files go; emptied znodes leave and the root collapses.
    KT_EXPECT_EQ(t, ubifs_tnc_remove_ino(c, INUM), 0);
    KT_EXPECT_EQ(t, ubifs_tnc_remove_ino(c, INUM + 1), 0);
    tree_ok(t, c);
    data_key_init(&k, INUM + 1, 999);
    KT_EXPECT_EQ(t, find(c, &k, &lnum, &offs), 0);
    KT_EXPECT(t, c->root_branch.znode->level <= root_level + 1);

    // An entry removed and put back at its place: names resolve again.
    const ubifs_fixture_entry* fe = nullptr;
    for (const auto& e : ubifs_fixture_tree)
        if (e.type == 'f' && !strchr(e.path + 1, '/')) {
            fe = &e;
            break;
        }
    KT_ASSERT(t, fe);
    const char* name = fe->path + 1;
    int nlen = static_cast<int>(strlen(name));
    dent_key_init(c, &k, UBIFS_ROOT_INO, name, nlen);
    auto* dent = static_cast<ubifs_dent_node*>(kmalloc(UBIFS_MAX_DENT_NODE_SZ, GFP_KERNEL));
    KT_ASSERT(t, dent);
    KT_EXPECT_EQ(t, ubifs_tnc_lookup_nm(c, &k, dent, name, nlen), 0);
    int dlnum = -1, doffs = -1;
    KT_EXPECT_EQ(t, find(c, &k, &dlnum, &doffs), 1);
    int dlen = static_cast<int>(dent->ch.len);
    KT_EXPECT_EQ(t, ubifs_tnc_remove_nm(c, &k, name, nlen), 0);
    KT_EXPECT_EQ(t, ubifs_tnc_lookup_nm(c, &k, dent, name, nlen), -ENOENT);
    KT_EXPECT_EQ(t, ubifs_tnc_add_nm(c, &k, dlnum, doffs, dlen, name, nlen), 0);
    KT_EXPECT_EQ(t, ubifs_tnc_lookup_nm(c, &k, dent, name, nlen), 0);
    kfree(dent);
    tree_ok(t, c);

    // A znode the commit is writing is copied, not changed: the commit
    // keeps the original, now obsolete, and its place on flash is kept in
    // the old-index tree.
    {
        char p[1200];
        user_stat64 st;
        KT_ASSERT(t, sys_lstat64(m.at("/", p, sizeof(p)), &st) == 0);
        // A clean path: a file's inode, looked up afresh after the shrink of
        // nothing (the tree beside the root directory's entries is clean).
        ubifs_key ik;
        ubifs_znode* z = nullptr;
        int n = 0;
        ubifs_znode* clean = nullptr;
        for (const auto& e : ubifs_fixture_tree) {
            if (sys_lstat64(m.at(e.path, p, sizeof(p)), &st)) continue;
            ino_key_init(&ik, static_cast<u32>(st.st_ino));
            mutex_lock(&c->tnc_mutex);
            if (ubifs_lookup_level0(c, &ik, &z, &n) == 1 && !ubifs_zn_dirty(z) && z->parent) clean = z;
            mutex_unlock(&c->tnc_mutex);
            if (clean) break;
        }
        KT_ASSERT(t, clean);
        ubifs_zbranch* pbr = &clean->parent->zbranch[clean->iip];
        int olnum = pbr->lnum, ooffs = pbr->offs;
        KT_EXPECT(t, pbr->len > 0);
        mutex_lock(&c->tnc_mutex);
        clean->flags |= 1UL << COW_ZNODE;
        clean->commit_next = clean;
        c->commit_list = clean;
        mutex_unlock(&c->tnc_mutex);
        int before = old_idx_count(c);
        int blnum = clean->zbranch[n].lnum, boffs = clean->zbranch[n].offs, blen = clean->zbranch[n].len;
        KT_EXPECT_EQ(t, ubifs_tnc_add(c, &ik, blnum, boffs, blen), 0);
        KT_EXPECT(t, ubifs_zn_obsolete(clean));
        ubifs_znode* copy = nullptr;
        mutex_lock(&c->tnc_mutex);
        KT_EXPECT_EQ(t, ubifs_lookup_level0(c, &ik, &copy, &n), 1);
        mutex_unlock(&c->tnc_mutex);
        KT_EXPECT(t, copy && copy != clean && ubifs_zn_dirty(copy) && !ubifs_zn_cow(copy) && !copy->commit_next);
        KT_EXPECT_EQ(t, old_idx_count(c), before + 1);
        KT_EXPECT(t, ubifs_in_old_idx(c, olnum, ooffs));
        KT_EXPECT_EQ(t, copy->parent->zbranch[copy->iip].len, 0);
        // The obsolete original still counts as clean until the commit
        // (here the unmount) frees it.
        shape s;
        mutex_lock(&c->tnc_mutex);
        check_znode(c, c->root_branch.znode, nullptr, 0, &s);
        mutex_unlock(&c->tnc_mutex);
        KT_EXPECT(t, s.ok);
        KT_EXPECT_EQ(t, s.clean + 1, c->clean_zn_cnt);
    }

    // The image's own files are all still there.
    ubifs_check_files(t, m);

    // A commit that failed while it held that znode leaves its list
    // behind: the unmount frees the obsolete original with the tree, and
    // the counts agree.
    spin_lock(&c->cs_lock);
    c->cmt_state = COMMIT_BROKEN;
    spin_unlock(&c->cs_lock);
    ubifs_ro_mode(c, -EIO);
    const int global_clean = atomic_read(&ubifs_clean_zn_cnt);
    const int clean = c->clean_zn_cnt;
    m.umount();
    KT_EXPECT_EQ(t, log_count("UBIFS assert failed", mark), 0);
    KT_EXPECT_EQ(t, atomic_read(&ubifs_clean_zn_cnt), global_clean - clean);
}

namespace {

constexpr int COLL_CNT = 12;  // the colliding entries of /coll

struct coll_branch {
    int lnum, offs, len;
    char name[16];
};

// Under tnc_mutex: positions z, n at the first branch carrying key k; 1,
// or 0 when no branch carries it.
int seek_first(ubifs_info* c, const ubifs_key* k, ubifs_znode** z, int* n) {
    if (ubifs_lookup_level0(c, k, z, n) != 1) return 0;
    while (!tnc_prev(c, z, n) && !keys_cmp(&(*z)->zbranch[*n].key, k)) {
    }
    if (keys_cmp(&(*z)->zbranch[*n].key, k) && tnc_next(c, z, n)) return 0;
    return 1;
}

// The branches carrying key k, in tree order (up to max of them); their
// count.
int equal_key_branches(ubifs_info* c, const ubifs_key* k, coll_branch* out, int max) {
    ubifs_znode* z;
    int n, cnt = 0;
    mutex_lock(&c->tnc_mutex);
    if (seek_first(c, k, &z, &n)) {
        do {
            if (keys_cmp(&z->zbranch[n].key, k)) break;
            if (cnt < max) {
                out[cnt].lnum = z->zbranch[n].lnum;
                out[cnt].offs = z->zbranch[n].offs;
                out[cnt].len = z->zbranch[n].len;
                out[cnt].name[0] = '\0';
            }
            cnt++;
        } while (!tnc_next(c, &z, &n));
    }
    mutex_unlock(&c->tnc_mutex);
    return cnt;
}

}  // namespace

// Replay may meet a branch left by an entry that was deleted after the last
// commit and whose LEB has been reused: it points at some other node. Among
// colliding names, removing an entry then still finds it, adding one drops
// the dangling branch, and outside replay every other name resolves.
KTEST_SUITE(tnc_replay_dangling_entry) {
    kernel_ds_scope ds;
    ubifs_mount_fixture m("none_testhash", "tncd");
    KT_ASSERT(t, m.ok());
    ubifs_info* c = m.info();
    KT_ASSERT(t, c);
    char p[256];
    user_stat64 st;
    KT_ASSERT(t, sys_lstat64(m.at("/coll", p, sizeof(p)), &st) == 0);
    u32 dir = static_cast<u32>(st.st_ino);
    ubifs_key k;
    dent_key_init(c, &k, dir, "colla", 5);
    coll_branch br[COLL_CNT + 2];
    KT_ASSERT(t, equal_key_branches(c, &k, br, COLL_CNT + 2) == COLL_CNT);
    auto* dent = static_cast<ubifs_dent_node*>(kmalloc(UBIFS_MAX_DENT_NODE_SZ, GFP_KERNEL));
    KT_ASSERT(t, dent);
    for (int i = 0; i < COLL_CNT; i++) {
        coll_branch& b = br[i];
        ubifs_zbranch zbr = {};
        zbr.key = k;
        zbr.lnum = b.lnum;
        zbr.offs = b.offs;
        zbr.len = b.len;
        KT_ASSERT(t, ubifs_tnc_read_node(c, &zbr, dent) == 0 && dent->nlen < sizeof(b.name));
        memcpy(b.name, dent->name, dent->nlen);
        b.name[dent->nlen] = '\0';
    }

    // The middle branch now points at an entry of another directory.
    constexpr int D = COLL_CNT / 2;
    ubifs_key other;
    dent_key_init(c, &other, UBIFS_ROOT_INO, "link", 4);
    {
        ubifs_znode* z;
        int n;
        mutex_lock(&c->tnc_mutex);
        int found = ubifs_lookup_level0(c, &other, &z, &n);
        int ol = z->zbranch[n].lnum, oo = z->zbranch[n].offs, olen = z->zbranch[n].len;
        if (found == 1) found = seek_first(c, &k, &z, &n);
        while (found == 1 && !keys_cmp(&z->zbranch[n].key, &k) &&
               (z->zbranch[n].lnum != br[D].lnum || z->zbranch[n].offs != br[D].offs))
            found = tnc_next(c, &z, &n) ? 0 : 1;
        if (found == 1 && keys_cmp(&z->zbranch[n].key, &k)) found = 0;
        if (found == 1) {
            kfree(z->zbranch[n].leaf);
            z->zbranch[n].leaf = nullptr;
            z->zbranch[n].lnum = ol;
            z->zbranch[n].offs = oo;
            z->zbranch[n].len = olen;
        }
        mutex_unlock(&c->tnc_mutex);
        KT_ASSERT(t, found == 1);
    }

    // Every entry is read from the flash from here on: no cached copy
    // hides the dangling branch from the walk.
    {
        mutex_lock(&c->tnc_mutex);
        ubifs_znode* z;
        int n;
        if (seek_first(c, &k, &z, &n)) {
            do {
                if (keys_cmp(&z->zbranch[n].key, &k)) break;
                kfree(z->zbranch[n].leaf);
                z->zbranch[n].leaf = nullptr;
            } while (!tnc_next(c, &z, &n));
        }
        mutex_unlock(&c->tnc_mutex);
    }

    c->replaying = 1;
    // Removing the last and the first name walks past the dangling branch.
    const coll_branch& last = br[COLL_CNT - 1];
    const coll_branch& first = br[0];
    int last_len = static_cast<int>(strlen(last.name));
    int first_len = static_cast<int>(strlen(first.name));
    KT_EXPECT_EQ(t, ubifs_tnc_remove_nm(c, &k, last.name, last_len), 0);
    KT_EXPECT_EQ(t, ubifs_tnc_remove_nm(c, &k, first.name, first_len), 0);
    KT_EXPECT_EQ(t, equal_key_branches(c, &k, br + COLL_CNT, 0), COLL_CNT - 2);
    // Putting one back drops the dangling branch.
    KT_EXPECT_EQ(t, ubifs_tnc_add_nm(c, &k, last.lnum, last.offs, last.len, last.name, last_len), 0);
    KT_EXPECT_EQ(t, equal_key_branches(c, &k, br + COLL_CNT, 0), COLL_CNT - 2);
    KT_EXPECT_EQ(t, ubifs_tnc_add_nm(c, &k, first.lnum, first.offs, first.len, first.name, first_len), 0);
    c->replaying = 0;

    KT_EXPECT_EQ(t, equal_key_branches(c, &k, br + COLL_CNT, 0), COLL_CNT - 1);
    int bad = 0;
    for (int i = 0; i < COLL_CNT; i++) {
        int nlen = static_cast<int>(strlen(br[i].name));
        int err = ubifs_tnc_lookup_nm(c, &k, dent, br[i].name, nlen);
        if (err != (i == D ? -ENOENT : 0)) {
            printk("  %s: %d\n", br[i].name, err);
            bad++;
        }
    }
    KT_EXPECT_EQ(t, bad, 0);
    kfree(dent);
    tree_ok(t, c);
}
