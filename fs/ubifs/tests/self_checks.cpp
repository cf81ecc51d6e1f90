// The self-checks against planted inconsistencies: a copy of a volume has
// one inode node changed (its CRC resealed, so only a check that recounts
// can tell), and the mount must fail with the check on and succeed with it
// off. The whole-file-system check recounts links, directory sizes and
// subdirectories at mount; the orphan check, at the end of the commit a
// writable mount runs, finds an inode without links that no orphan lists.
#include <ulvek/crc32.h>
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/string.h>

#include "tests/kernel/log-count.h"
#include "ubifs_mount_fixture.h"

extern "C" long sys_fsync(unsigned int fd);

namespace {

struct planted {
    const char* name;
    const char* path;
    void (*plant)(ubifs_ino_node* ino);
    u8 ubifs_debug_switches::*check;
    unsigned long flags;  // of the mount that must fail
};

const planted cases[] = {
    {"file link count", "/files/text_100", [](ubifs_ino_node* ino) { ino->nlink += 1; },
     &ubifs_debug_switches::chk_fs, MS_RDONLY},
    {"directory size", "/deep", [](ubifs_ino_node* ino) { ino->size += 8; }, &ubifs_debug_switches::chk_fs,
     MS_RDONLY},
    {"directory link count", "/deep/a", [](ubifs_ino_node* ino) { ino->nlink -= 1; },
     &ubifs_debug_switches::chk_fs, MS_RDONLY},
    {"inode without links, no orphan", "/files/text_4096", [](ubifs_ino_node* ino) { ino->nlink = 0; },
     &ubifs_debug_switches::chk_orph, 0},
    // The root directory is read at mount: its size is checked then.
    {"root directory size, read", "/", [](ubifs_ino_node* ino) { ino->size += 8; }, &ubifs_debug_switches::chk_gen,
     MS_RDONLY},
};

}  // namespace

KTEST_SUITE(self_checks_planted) {
    kernel_ds_scope ds;
    ubifs_debug_switches saved = ubifs_dbg;
    ubifs_mount_fixture m("lzo", "sck");
    KT_ASSERT(t, m.ok());
    for (const planted& pc : cases) {
        char p[160];
        user_stat64 st;
        if (!KT_EXPECT_EQ(t, sys_stat64(m.at(pc.path, p, sizeof(p)), &st), 0L)) continue;
        ubifs_key key;
        ino_key_init(&key, static_cast<u32>(st.st_ino));
        static u8 node[UBIFS_MAX_INO_NODE_SZ];
        int lnum, offs;
        if (!KT_EXPECT_EQ(t, ubifs_tnc_locate(m.info(), &key, node, &lnum, &offs), 0)) continue;

        ubifs_mount_fixture d("lzo", "sckd", false, 0, 1, -1);
        if (!KT_EXPECT(t, copy_volume(m, d))) break;
        u8* at = d.volume()->leb(lnum) + offs;
        auto* ino = reinterpret_cast<ubifs_ino_node*>(at);
        pc.plant(ino);
        ino->ch.crc = crc32_le(0xFFFFFFFF, at + 8, ino->ch.len - 8);
        // Only the check under test is on.
        ubifs_dbg = {};
        ubifs_dbg.*pc.check = 1;
        int err = d.mount(nullptr, pc.flags);
        if (!KT_EXPECT_EQ(t, err, -EINVAL)) printk("  case: %s\n", pc.name);
        if (!err) d.umount();
        ubifs_dbg = {};
        err = d.mount(nullptr, pc.flags);
        if (!KT_EXPECT_EQ(t, err, 0)) printk("  case: %s, check off\n", pc.name);
        if (!err) d.umount();
    }
    ubifs_dbg = saved;
    m.umount();
}

// The index the last commit wrote must still be whole when the next commit
// ends: a child index node planted with a sequence number above its
// parent's (its CRC resealed, and nothing else reads index sequence
// numbers) fails the commit a writable mount runs, with the index check on.
KTEST_SUITE(old_index_check_at_commit) {
    kernel_ds_scope ds;
    ubifs_debug_switches saved = ubifs_dbg;
    ubifs_mount_fixture m("lzo", "oix");
    KT_ASSERT(t, m.ok());
    KT_ASSERT(t, ubifs_run_commit(m.info()) == 0);
    ubifs_zbranch root = m.info()->root_branch;
    int key_len = m.info()->key_len;
    ubifs_mount_fixture d("lzo", "oixd", false, 0, 1, -1);
    KT_ASSERT(t, copy_volume(m, d));
    m.umount();
    auto* idx = reinterpret_cast<ubifs_idx_node*>(d.volume()->leb(root.lnum) + root.offs);
    KT_ASSERT(t, idx->level >= 1);
    const auto* br = reinterpret_cast<const ubifs_branch*>(idx->branches + (idx->child_cnt - 1) * (UBIFS_BRANCH_SZ + key_len));
    u8* at = d.volume()->leb(static_cast<int>(br->lnum)) + br->offs;
    auto* child = reinterpret_cast<ubifs_idx_node*>(at);
    KT_ASSERT(t, child->ch.node_type == UBIFS_IDX_NODE);
    child->ch.sqnum = idx->ch.sqnum + 1;
    child->ch.crc = crc32_le(0xFFFFFFFF, at + 8, child->ch.len - 8);

    ubifs_dbg = {};
    ubifs_dbg.chk_index = 1;
    int err = d.mount(nullptr, 0);
    KT_EXPECT_EQ(t, err, -EINVAL);
    if (!err) d.umount();
    ubifs_dbg = {};
    err = d.mount(nullptr, 0);
    KT_EXPECT_EQ(t, err, 0);
    if (!err) d.umount();
    ubifs_dbg = saved;
}

// The checks a mounted file system runs as it goes, each on a state made
// wrong for the call and put right again: with the check's switch on the
// call fails with -EINVAL, with it off it passes.
namespace {

// The category lists' check, with freeable_cnt put off by skew meanwhile.
int locked_cats_check(ubifs_info* c, int skew) {
    mutex_lock(&c->lp_mutex);
    c->freeable_cnt += skew;
    int err = dbg_check_cats(c);
    c->freeable_cnt -= skew;
    mutex_unlock(&c->lp_mutex);
    return err;
}

// The LPT free-space check, with every LPT LEB counted as claimed by
// trivial garbage collection meanwhile when `claimed`.
int lpt_space_check(ubifs_info* c, bool claimed) {
    mutex_lock(&c->lp_mutex);
    static u8 saved[64];
    const int n = c->lpt_lebs < 64 ? c->lpt_lebs : 64;
    for (int i = 0; i < n; i++) {
        saved[i] = c->ltab[i].tgc;
        if (claimed) c->ltab[i].tgc = 1;
    }
    int err = dbg_chk_lpt_free_spc(c);
    for (int i = 0; i < n; i++) c->ltab[i].tgc = saved[i];
    mutex_unlock(&c->lp_mutex);
    return err;
}

// Each LPT LEB's space recounted from its nodes against the ltab, with one
// entry's dirty space made 8 bytes more when asked.
int ltab_check(ubifs_info* c, bool off_by_8) {
    mutex_lock(&c->lp_mutex);
    ubifs_lpt_lprops* e = &c->ltab[c->lpt_lnum - c->lpt_first];
    if (off_by_8) e->dirty += 8;
    int err = dbg_check_ltab(c);
    if (off_by_8) e->dirty -= 8;
    mutex_unlock(&c->lp_mutex);
    return err;
}

// The collector's data-node order check over two scanned nodes of one
// inode, blocks in order or reversed.
int gc_order_check(ubifs_info* c, bool reversed) {
    static ubifs_scan_node nodes[2];
    static u8 junk[32];
    LIST_HEAD(list);
    for (int i = 0; i < 2; i++) {
        nodes[i] = {};
        key_make(&nodes[i].key, 77, UBIFS_DATA_KEY, static_cast<u32>(reversed ? 2 - i : 1 + i));
        nodes[i].type = UBIFS_DATA_NODE;
        nodes[i].offs = i * 64;
        nodes[i].node = junk;
        list_add_tail(&nodes[i].list, &list);
    }
    return dbg_check_data_nodes_order(c, &list);
}

}  // namespace

KTEST_SUITE(self_checks_in_use) {
    kernel_ds_scope ds;
    ubifs_debug_switches saved = ubifs_dbg;
    ubifs_mount_fixture m("lzo", "scu");
    KT_ASSERT(t, m.ok());
    ubifs_info* c = m.info();
    KT_ASSERT(t, c);
    char p[160];
    path file, dir;
    KT_ASSERT(t, !kern_path(m.at("/files/text_4096", p, sizeof(p)), WALK_FOLLOW, &file));
    KT_ASSERT(t, !kern_path(m.at("/deep/a", p, sizeof(p)), WALK_FOLLOW, &dir));
    inode* fi = file.dentry->d_inode;
    inode* di = dir.dentry->d_inode;
    ubifs_inode* fui = ubifs_inode_of(fi);

    struct row {
        const char* name;
        u8 ubifs_debug_switches::*check;
        int (*good)(ubifs_info* c, inode* f, inode* d);
        int (*bad)(ubifs_info* c, inode* f, inode* d);
    };
    static const row rows[] = {
        {"index size", &ubifs_debug_switches::chk_index,
         [](ubifs_info* c, inode*, inode*) { return dbg_check_idx_size(c, c->old_idx_sz); },
         [](ubifs_info* c, inode*, inode*) { return dbg_check_idx_size(c, c->old_idx_sz + 8); }},
        {"data beyond the size", &ubifs_debug_switches::chk_gen,
         [](ubifs_info* c, inode* f, inode*) { return dbg_check_inode_size(c, f, f->i_size); },
         [](ubifs_info* c, inode* f, inode*) { return dbg_check_inode_size(c, f, 0); }},
        {"directory entries", &ubifs_debug_switches::chk_gen,
         [](ubifs_info* c, inode*, inode* d) { return dbg_check_dir(c, d); },
         [](ubifs_info* c, inode*, inode* d) {
             set_nlink(d, d->i_nlink + 1);
             int err = dbg_check_dir(c, d);
             set_nlink(d, d->i_nlink - 1);
             return err;
         }},
        {"clean inode with an unsynced size", &ubifs_debug_switches::chk_gen,
         [](ubifs_info* c, inode* f, inode*) { return dbg_check_synced_i_size(c, f); },
         [](ubifs_info* c, inode* f, inode*) {
             ubifs_inode* ui = ubifs_inode_of(f);
             ui->ui_size++;
             int err = dbg_check_synced_i_size(c, f);
             ui->ui_size--;
             return err;
         }},
        {"freeable LEB count", &ubifs_debug_switches::chk_gen,
         [](ubifs_info* c, inode*, inode*) { return locked_cats_check(c, 0); },
         [](ubifs_info* c, inode*, inode*) { return locked_cats_check(c, 1); }},
        {"LPT free space", &ubifs_debug_switches::chk_lprops,
         [](ubifs_info* c, inode*, inode*) { return lpt_space_check(c, false); },
         [](ubifs_info* c, inode*, inode*) { return lpt_space_check(c, true); }},
        {"LPT LEB space", &ubifs_debug_switches::chk_lprops,
         [](ubifs_info* c, inode*, inode*) { return ltab_check(c, false); },
         [](ubifs_info* c, inode*, inode*) { return ltab_check(c, true); }},
        {"collector's data order", &ubifs_debug_switches::chk_gen,
         [](ubifs_info* c, inode*, inode*) { return gc_order_check(c, false); },
         [](ubifs_info* c, inode*, inode*) { return gc_order_check(c, true); }},
        // A record whose category bits disagree with its free and dirty space.
        {"LEB category", &ubifs_debug_switches::chk_lprops,
         [](ubifs_info* c, inode*, inode*) { return dbg_check_lprops(c); },
         [](ubifs_info* c, inode*, inode*) {
             mutex_lock(&c->lp_mutex);
             leb_props* lp = ubifs_lpt_lookup(c, c->main_first + c->main_lebs - 1);
             mutex_unlock(&c->lp_mutex);
             if (IS_ERR(lp) || (lp->flags & LPROPS_CAT_MASK) == CAT_UNCATEGORIZED) return -ENODATA;
             int saved = lp->flags;
             int cat = saved & LPROPS_CAT_MASK;
             lp->flags = (saved & ~LPROPS_CAT_MASK) | (cat == CAT_EMPTY ? CAT_FREE : CAT_EMPTY);
             int err = dbg_check_lprops(c);
             lp->flags = saved;
             return err;
         }},
    };
    KT_EXPECT_EQ(t, fui->ui_size, fui->synced_i_size);
    for (const row& r : rows) {
        ubifs_dbg = {};
        c->dbg.*r.check = 1;
        int good = r.good(c, fi, di), bad = r.bad(c, fi, di);
        c->dbg.*r.check = 0;
        int off = r.bad(c, fi, di);
        if (!KT_EXPECT(t, good == 0 && bad == -EINVAL && off == 0))
            printk("  %s: %d, %d, off %d\n", r.name, good, bad, off);
    }
    ubifs_dbg = saved;
    path_put(&dir);
    path_put(&file);
}

// Entries of one colliding (hashed) key sort by name in the index: the
// index check reads them and finds two neighbours swapped in memory.
KTEST_SUITE(self_checks_colliding_names) {
    kernel_ds_scope ds;
    ubifs_mount_fixture m("none_testhash", "sccn");
    KT_ASSERT(t, m.ok());
    ubifs_info* c = m.info();
    KT_ASSERT(t, c);
    char p[256];
    user_stat64 st;
    KT_ASSERT(t, sys_lstat64(m.at("/coll/colla", p, sizeof(p)), &st) == 0);
    KT_ASSERT(t, sys_lstat64(m.at("/coll/collffff", p, sizeof(p)), &st) == 0);
    mutex_lock(&c->tnc_mutex);
    // Two neighbouring branches of one colliding key, in any znode loaded.
    ubifs_zbranch* a = nullptr;
    for (ubifs_znode* z = ubifs_tnc_levelorder_next(c->root_branch.znode, nullptr); z && !a;
         z = ubifs_tnc_levelorder_next(c->root_branch.znode, z)) {
        if (z->level) continue;
        for (int i = 0; i + 1 < z->child_cnt && !a; i++)
            if (is_hash_key(&z->zbranch[i].key) && keys_eq(&z->zbranch[i].key, &z->zbranch[i + 1].key))
                a = &z->zbranch[i];
    }
    int good = 1, bad = 1, off = 1;
    if (a) {
        const u8 saved = c->dbg.chk_index;
        auto swap = [a] {
            ubifs_zbranch x = a[0];
            a[0] = a[1];
            a[1] = x;
        };
        c->dbg.chk_index = 1;
        good = dbg_check_tnc(c, 0);
        swap();
        bad = dbg_check_tnc(c, 0);
        c->dbg.chk_index = 0;
        off = dbg_check_tnc(c, 0);
        swap();
        c->dbg.chk_index = saved;
    }
    mutex_unlock(&c->tnc_mutex);
    KT_EXPECT(t, a != nullptr);
    KT_EXPECT_EQ(t, good, 0);
    KT_EXPECT_EQ(t, bad, -EINVAL);
    KT_EXPECT_EQ(t, off, 0);
    m.umount();
}

// A re-mount leaves the free space as it found it: the check that compares
// the figures runs with every switch off, and tells a changed count.
KTEST_SUITE(self_checks_remount_space) {
    kernel_ds_scope ds;
    ubifs_debug_switches saved = ubifs_dbg;
    ubifs_dbg = {};
    ubifs_mount_fixture m("lzo", "scr");
    KT_ASSERT(t, m.ok());
    ubifs_info* c = m.info();
    KT_ASSERT(t, c);
    KT_EXPECT_EQ(t, sys_mount(nullptr, m.dir(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0L);
    KT_EXPECT_EQ(t, sys_mount(nullptr, m.dir(), nullptr, MS_REMOUNT, nullptr), 0L);
    KT_EXPECT(t, c->saved_space.free > 0);

    dbg_save_space_info(c);
    KT_EXPECT_EQ(t, dbg_check_space_info(c), 0);
    spin_lock(&c->space_lock);
    c->lst.empty_lebs += 1;
    spin_unlock(&c->space_lock);
    KT_EXPECT_EQ(t, dbg_check_space_info(c), -EINVAL);
    spin_lock(&c->space_lock);
    c->lst.empty_lebs -= 1;
    // A failed budgeting since the save does not count as a change.
    c->nospace = 1;
    spin_unlock(&c->space_lock);
    KT_EXPECT_EQ(t, dbg_check_space_info(c), 0);
    m.umount();
    ubifs_dbg = saved;
}

// A LEB-properties dump names the LEB a journal head writes into.
KTEST_SUITE(lprops_dump_names_heads) {
    kernel_ds_scope ds;
    ubifs_mount_fixture m("lzo", "ldh", false);
    KT_ASSERT(t, m.volume());
    KT_ASSERT(t, m.mount(nullptr, 0) == 0);
    ubifs_info* c = m.info();
    KT_ASSERT(t, c);
    char p[160];
    long fd = sys_openat(AT_FDCWD, m.at("/heads", p, sizeof(p)), O_CREAT | O_WRONLY, 0600);
    KT_ASSERT(t, fd >= 0);
    static char buf[5000];
    memset(buf, 'h', sizeof(buf));
    KT_EXPECT_EQ(t, sys_write(static_cast<unsigned>(fd), buf, sizeof(buf)), static_cast<long>(sizeof(buf)));
    KT_EXPECT_EQ(t, sys_fsync(static_cast<unsigned>(fd)), 0L);
    sys_close(static_cast<unsigned>(fd));
    KT_EXPECT(t, c->jheads[DATAHD].wbuf.lnum >= 0);
    static constexpr char mark[] = "ubifs test: dump with the heads placed\n";
    printk("%s", mark);
    ubifs_dump_lprops(c);
    KT_EXPECT_EQ(t, log_count(", jhead 2 (data)", mark), 1);
    KT_EXPECT_EQ(t, log_count(", jhead 1 (base)", mark), 1);
    m.umount();
}

// A node dump shows what each kind of node holds, and keeps to the node's
// own length when a field claims more.
KTEST_SUITE(node_dump_contents) {
    kernel_ds_scope ds;
    ubifs_mount_fixture m("lzo", "ndc");
    KT_ASSERT(t, m.ok());
    ubifs_info* c = m.info();
    KT_ASSERT(t, c);
    static u8 buf[UBIFS_MAX_NODE_SZ];
    static u8 idx[UBIFS_MAX_NODE_SZ];
    const ubifs_zbranch root = c->root_branch;
    KT_ASSERT(t, root.len <= static_cast<int>(sizeof(idx)));
    KT_ASSERT(t, ubifs_read_node(c, idx, UBIFS_IDX_NODE, root.len, root.lnum, root.offs) == 0);

    struct {
        const char* what;
        void (*make)(u8* b);
        const char* said;
    } cases[] = {
        {"not a node", [](u8* b) { memset(b, 0x5a, 64); }, "Not a node, first 24 bytes:"},
        {"entry", [](u8* b) {
             auto* d = reinterpret_cast<ubifs_dent_node*>(b);
             d->ch.node_type = UBIFS_DENT_NODE;
             d->ch.len = UBIFS_DENT_NODE_SZ + 6;
             d->nlen = 5;
             memcpy(d->name, "hello", 6);
         }, "name           hello"},
        {"entry name past the node", [](u8* b) {
             auto* d = reinterpret_cast<ubifs_dent_node*>(b);
             d->ch.node_type = UBIFS_DENT_NODE;
             d->ch.len = UBIFS_DENT_NODE_SZ + 6;
             d->nlen = 200;
         }, "(bad name length, not printing, bad or corrupted node)"},
        {"orphans", [](u8* b) {
             auto* o = reinterpret_cast<ubifs_orph_node*>(b);
             o->ch.node_type = UBIFS_ORPH_NODE;
             o->ch.len = UBIFS_ORPH_NODE_SZ + 16;
             o->cmt_no = (1ULL << 63) | 7;
             o->inos[0] = 4242;
             o->inos[1] = 4343;
         }, "2 orphan inode numbers:"},
        {"unknown type", [](u8* b) {
             auto* h = reinterpret_cast<ubifs_node_header*>(b);
             h->node_type = 40;
             h->len = UBIFS_CH_SZ;
         }, "node type 40 was not recognized"},
        {"index", [](u8* b) { memcpy(b, idx, UBIFS_MAX_NODE_SZ); }, "\t0: LEB "},
        {"superblock", [](u8* b) {
             auto* sup = reinterpret_cast<ubifs_sb_node*>(b);
             sup->ch.node_type = UBIFS_SB_NODE;
             sup->ch.len = UBIFS_SB_NODE_SZ;
             sup->key_hash = UBIFS_KEY_HASH_TEST;
         }, "key_hash       1 (test)"},
    };
    for (auto& k : cases) {
        memset(buf, 0, sizeof(buf));
        auto* h = reinterpret_cast<ubifs_node_header*>(buf);
        h->magic = UBIFS_NODE_MAGIC;
        k.make(buf);
        char mark[80];
        snprintf(mark, sizeof(mark), "ubifs test: dump of %s\n", k.what);
        printk("%s", mark);
        ubifs_dump_node(c, buf);
        if (!KT_EXPECT(t, log_count(k.said, mark) >= 1)) printk("  case %s: no '%s'\n", k.what, k.said);
    }
    m.umount();
}

// The LPT dump walks each LPT LEB node by node to its free space: the
// tree's root is among the nodes it names.
KTEST_SUITE(lpt_dump_walks_nodes) {
    kernel_ds_scope ds;
    static constexpr const char* images[] = {"lzo", "biglpt"};
    for (const char* image : images) {
        ubifs_mount_fixture m(image, "ldw");
        if (!KT_EXPECT(t, m.ok() && m.info())) continue;
        ubifs_info* c = m.info();
        char mark[64], root[48];
        snprintf(mark, sizeof(mark), "ubifs test: dumping the LPT LEBs of %s\n", image);
        printk("%s", mark);
        ubifs_dump_lpt_lebs(c);
        snprintf(root, sizeof(root), "LEB %d:%d, nnode num ", c->lpt_lnum, c->lpt_offs);
        KT_EXPECT_EQ(t, log_count(root, mark), 1);
        KT_EXPECT(t, log_count(", pnode num ", mark) >= 1);
        KT_EXPECT(t, log_count(", ltab len ", mark) >= 1);
        // The big model keeps its saved LEB list too.
        KT_EXPECT_EQ(t, log_count(", lsave len ", mark) >= 1, c->big_lpt != 0);
        KT_EXPECT_EQ(t, log_count("finish dumping LPT LEB ", mark), c->lpt_lebs);
        KT_EXPECT_EQ(t, log_count("not recognized", mark), 0);
        m.umount();
    }
}

// Keys as text, in each form and for a foreign key format; the index dump
// walks every znode, and a budget request dump shows its growth.
KTEST_SUITE(key_text_and_index_dump) {
    kernel_ds_scope ds;
    ubifs_mount_fixture m("lzo", "ktx");
    KT_ASSERT(t, m.ok());
    ubifs_info* c = m.info();
    KT_ASSERT(t, c);
    ubifs_key ino, data, dent, bad;
    ino_key_init(&ino, 7);
    data_key_init(&data, 7, 12);
    key_make(&dent, 7, UBIFS_DENT_KEY, 0x1234);
    key_make(&bad, 7, 6, 0);
    struct {
        const ubifs_key* key;
        const char* text;
    } const forms[] = {{&ino, "(7, inode)"},
                       {&data, "(7, data, 12)"},
                       {&dent, "(7, direntry, 0x001234)"},
                       {&bad, "(bad key type: 0x000007, 0xc0000000)"}};
    char buf[64];
    for (const auto& f : forms) {
        const char* got = dbg_snprintf_key(c, f.key, buf, sizeof(buf));
        if (!KT_EXPECT(t, !strcmp(got, f.text))) printk("  got '%s', want '%s'\n", got, f.text);
    }
    int fmt = c->key_fmt;
    c->key_fmt = 1;
    KT_EXPECT(t, !strcmp(dbg_snprintf_key(c, &ino, buf, sizeof(buf)), "bad key format 1"));
    c->key_fmt = fmt;

    static constexpr char mark[] = "ubifs test: request dump\n";
    printk("%s", mark);
    ubifs_budget_req req = {};
    req.new_page = 1;
    req.data_growth = 4144;
    ubifs_dump_budget_req(&req);
    KT_EXPECT_EQ(t, log_count("data_growth 4144 ", mark), 1);

    // The walk ends at the root, so the newest lines are the root's.
    KT_ASSERT(t, c->root_branch.znode);
    char root_line[48];
    snprintf(root_line, sizeof(root_line), "parent %p iip 0 level %d child_cnt %d", static_cast<void*>(nullptr),
             c->root_branch.znode->level, c->root_branch.znode->child_cnt);
    ubifs_dump_index(c);
    KT_EXPECT(t, log_count(root_line) >= 1);
}
