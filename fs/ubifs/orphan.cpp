// UBIFS orphans: inodes whose last link went while they were still open.
// Each commit appends the numbers of the orphans added since the last one
// to the orphan area (or rewrites all of them from its start, atomically,
// when the area is full); a mount after an unclean stop deletes the inodes
// the area lists, so that they do not stay on flash for ever.
#include <ulvek/errno.h>
#include <ulvek/panic.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/vmalloc.h>

#include "ubifs.h"

// Keeps one record per orphan in memory and mirrors the records to the orphan area at commit.
// ubifs_add_orphan queues a record as new, ubifs_orphan_start_commit turns the queue into the
// cnext chain, and ubifs_orphan_end_commit writes that chain and then frees what was deleted
// meanwhile. At mount, ubifs_mount_orphans sets the limit and either works through the area with
// kill_orphans or, if writable, clears it. The tree, lists, chains and counters are guarded by
// orphan_lock while the volume is in use. An optional check compares inodes without links against
// both flash and memory.
struct ubifs_orphan {
    rbtree_node rb;
    list_link list;      // all orphans, in order of addition
    list_link new_list;  // added since the last commit started
    ubifs_orphan* cnext;  // the chain the running commit writes
    ubifs_orphan* dnext;  // deleted while the commit held them
    u32 inum;
    // Waiting on orph_new for a commit to start. ubifs_orphan_start_commit clears this as it sets
    // cmt, so the two are not set together.
    unsigned new_ : 1;
    // On the cnext chain and not yet copied into a node; the record must not be freed while this
    // is set.
    unsigned cmt : 1;
    // On the dnext chain, to be freed by erase_deleted; may be set along with cmt.
    unsigned del : 1;
};

namespace {

// Set in the cmt_no of the node that ends a commit; it must be masked off before commit numbers
// are compared.
constexpr u64 LAST_NODE = 1ULL << 63;
// The smallest gap worth using: 32 bytes of node and one 8-byte inode number, 40 in all.
constexpr int MIN_ORPH_NODE = UBIFS_ORPH_NODE_SZ + sizeof(u64);

// How many inode numbers one node filling a LEB can hold: for 126,976 bytes, (126976 - 32) / 8 =
// 15868.
int per_leb(const ubifs_info* c) { return (c->leb_size - UBIFS_ORPH_NODE_SZ) / static_cast<int>(sizeof(u64)); }

// The caller holds orphan_lock and must keep it while using the result, since another thread could
// free the record.
ubifs_orphan* lookup(ubifs_info* c, u32 inum) {
    for (rbtree_node* p = c->orph_tree.top_node; p;) {
        ubifs_orphan* o = rb_entry(p, ubifs_orphan, rb);
        if (inum < o->inum) p = p->left;
        else if (inum > o->inum) p = p->right;
        else return o;
    }
    return nullptr;
}

// Under orphan_lock: links a new record into the tree, or says the inode
// is there already.
bool insert(ubifs_info* c, ubifs_orphan* orphan) {
    rbtree_node** p = &c->orph_tree.top_node;
    rbtree_node* parent = nullptr;
    while (*p) {
        parent = *p;
        const ubifs_orphan* o = rb_entry(parent, ubifs_orphan, rb);
        if (orphan->inum < o->inum) p = &parent->left;
        else if (orphan->inum > o->inum) p = &parent->right;
        else return false;
    }
    rb_link_node(&orphan->rb, parent, p);
    rb_insert_color(&orphan->rb, &c->orph_tree);
    // A new orphan also belongs on orph_new, which is left to the caller. When false was returned
    // above, nothing was linked and the caller still owns the record.
    list_add_tail(&orphan->list, &c->orph_list);
    c->tot_orphans++;
    return true;
}

// Needs orphan_lock. It does not free the record, nor take a new one off orph_new.
void forget(ubifs_info* c, ubifs_orphan* o) {
    rb_erase(&o->rb, &c->orph_tree);
    list_del(&o->list);
    c->tot_orphans--;
}

// Room in the area from the head on, in inode numbers.
int avail_orphs(const ubifs_info* c) {
    // With 15868 numbers per LEB, one LEB after the head and the head at offset 126,000 of
    // 126,976, the gap of 976 bytes holds (976 - 32) / 8 = 118 more: 15986 in all.
    int avail = (c->orph_last - c->ohead_lnum) * per_leb(c);
    int gap = c->leb_size - c->ohead_offs;
    if (gap >= MIN_ORPH_NODE) avail += (gap - UBIFS_ORPH_NODE_SZ) / static_cast<int>(sizeof(u64));
    return avail;
}

// Every orphan that is not new goes into the commit chain, to be written
// again from the start of the area.
int consolidate(ubifs_info* c) {
    spin_lock(&c->orphan_lock);
    int err = 0;
    if (c->tot_orphans - c->new_orphans > c->max_orphans) {
        ubifs_err(c, "out of space in orphan area");
        err = -EINVAL;
    } else {
        ubifs_orphan** last = &c->orph_cnext;
        int cnt = 0;
        ubifs_orphan* o;
        // Builds the chain afresh. What ubifs_orphan_start_commit chained is on orph_list too and
        // so is not lost. Records marked del are included, as they stay listed until
        // erase_deleted; orphans added since the commit started wait for the next one.
        list_for_each_entry(o, &c->orph_list, list) {
            if (o->new_) continue;
            o->cmt = 1;
            *last = o;
            last = &o->cnext;
            cnt++;
        }
        *last = nullptr;
        ubifs_assert(cnt == c->tot_orphans - c->new_orphans);
        c->cmt_orphans = cnt;
        c->ohead_lnum = c->orph_first;
        c->ohead_offs = 0;
    }
    spin_unlock(&c->orphan_lock);
    return err;
}

int write_orph_node(ubifs_info* c, bool atomic) {
    int gap = c->leb_size - c->ohead_offs;
    if (gap < MIN_ORPH_NODE) {
        c->ohead_lnum++;
        c->ohead_offs = 0;
        gap = c->leb_size;
        if (c->ohead_lnum > c->orph_last) {
            ubifs_err(c, "out of space in orphan area");
            return -EINVAL;
        }
    }
    // A gap of 2048 bytes takes (2048 - 32) / 8 = 252 numbers. With 300 waiting, 252 go into this
    // node and 48 are left for the next call.
    int cnt = (gap - UBIFS_ORPH_NODE_SZ) / static_cast<int>(sizeof(u64));
    if (cnt > c->cmt_orphans) cnt = c->cmt_orphans;
    int len = UBIFS_ORPH_NODE_SZ + cnt * static_cast<int>(sizeof(u64));
    auto* orph = static_cast<ubifs_orph_node*>(c->orph_buf);
    memset(orph, 0, UBIFS_ORPH_NODE_SZ);
    orph->ch.node_type = UBIFS_ORPH_NODE;
    spin_lock(&c->orphan_lock);
    ubifs_orphan* cnext = c->orph_cnext;
    // Once cmt is cleared and the lock dropped, ubifs_delete_orphan may free the record at once.
    // Its number and its link are therefore both taken here, and the rest of the chain is stored
    // in orph_cnext before the unlock.
    for (int i = 0; i < cnt; i++) {
        ubifs_orphan* o = cnext;
        ubifs_assert(o->cmt);
        orph->inos[i] = o->inum;
        o->cmt = 0;
        cnext = o->cnext;
        o->cnext = nullptr;
    }
    c->orph_cnext = cnext;
    c->cmt_orphans -= cnt;
    spin_unlock(&c->orphan_lock);
    // Must follow the subtraction above, so that the flag lands on the node that empties the
    // chain.
    orph->cmt_no = c->cmt_no | (c->cmt_orphans ? 0 : LAST_NODE);
    int err;
    if (atomic) {
        // ubifs_leb_change replaces the whole LEB, so a node at any other offset would wipe out
        // those before it. In a rewrite this holds because each node except the last fills its LEB
        // and pushes the head into the next.
        ubifs_assert(c->ohead_offs == 0);
        ubifs_prepare_node(c, orph, len, 1);
        err = ubifs_leb_change(c, c->ohead_lnum, orph, ubifs_align(len, c->min_io_size));
    } else {
        // A LEB entered at offset 0 may still contain old nodes and has to be unmapped before it
        // is written.
        err = c->ohead_offs == 0 ? ubifs_leb_unmap(c, c->ohead_lnum) : 0;
        if (!err) err = ubifs_write_node(c, orph, len, c->ohead_lnum, c->ohead_offs);
    }
    // The head moves by whole I/O units: 35 numbers make 312 bytes, which with 2048-byte units
    // advance it by 2048.
    c->ohead_offs += ubifs_align8(ubifs_align(len, c->min_io_size));
    return err;
}

int write_orph_nodes(ubifs_info* c, bool atomic) {
    while (c->cmt_orphans > 0) {
        int err = write_orph_node(c, atomic);
        if (err) return err;
    }
    if (atomic) {
        // What followed the rewritten head is out of date.
        for (int lnum = c->ohead_lnum + 1; lnum <= c->orph_last; lnum++) {
            int err = ubifs_leb_unmap(c, lnum);
            if (err) return err;
        }
    }
    return 0;
}

// Runs after the chain is written, because write_orph_node still follows cnext through records
// deleted during the commit. Records made at mount also leave here, at the end of the first
// commit.
void erase_deleted(ubifs_info* c) {
    spin_lock(&c->orphan_lock);
    ubifs_orphan* dnext = c->orph_dnext;
    while (dnext) {
        ubifs_orphan* o = dnext;
        dnext = o->dnext;
        ubifs_assert(!o->new_ && o->del);
        forget(c, o);
        kfree(o);
    }
    c->orph_dnext = nullptr;
    spin_unlock(&c->orphan_lock);
}

// The orphans one LEB lists: their inodes leave the index and their
// records wait for the next commit. 1 when the LEB (and the rest of the
// area) is out of date.
int do_kill_orphans(ubifs_info* c, ubifs_scan_leb* sleb, u64* last_cmt_no, int* outofdate, int* last_flagged) {
    bool first = true;
    ubifs_scan_node* snod;
    list_for_each_entry(snod, &sleb->nodes, list) {
        if (snod->type != UBIFS_ORPH_NODE) {
            ubifs_err(c, "invalid node type %d in orphan area at %d:%d", snod->type, sleb->lnum, snod->offs);
            ubifs_dump_node(c, snod->node);
            return -EINVAL;
        }
        auto* orph = static_cast<const ubifs_orph_node*>(snod->node);
        u64 cmt_no = orph->cmt_no & ~LAST_NODE;
        // A commit that wrote its orphans but stopped before the master node leaves a higher
        // number here. Taking it over keeps the numbers in later orphan nodes rising.
        if (cmt_no > c->cmt_no) c->cmt_no = cmt_no;
        // Say the previous node was the flagged end of commit 9 and this one says 7: it dates from
        // before the area was rewritten. Rewriting replaces whole LEBs, so that can only be seen
        // at the first node of a LEB; further in, it means damage.
        if (cmt_no < *last_cmt_no && *last_flagged) {
            if (first) {
                *outofdate = 1;
                return 0;
            }
            ubifs_err(c, "out of order commit number %llu in orphan node at %d:%d",
                      static_cast<unsigned long long>(cmt_no), sleb->lnum, snod->offs);
            ubifs_dump_node(c, snod->node);
            return -EINVAL;
        }
        int n = (static_cast<int>(orph->ch.len) - UBIFS_ORPH_NODE_SZ) / static_cast<int>(sizeof(u64));
        for (int i = 0; i < n; i++) {
            u32 inum = static_cast<u32>(orph->inos[i]);
            int err = ubifs_tnc_remove_ino(c, inum);
            if (err) return err;
            // The inode is gone only from the index in memory until a commit, so its number must
            // not drop out of the area before then. The record on orph_list lets consolidate write
            // it again, and del with dnext has it freed at the end of that commit.
            auto* o = static_cast<ubifs_orphan*>(kzalloc(sizeof(ubifs_orphan), GFP_KERNEL));
            if (!o) return -ENOMEM;
            o->inum = inum;
            o->del = 1;
            spin_lock(&c->orphan_lock);
            // The same inode may be listed more than once. insert then refuses, o keeps pointing
            // at the spare record and kfree releases it after the unlock; otherwise o is null by
            // then.
            if (insert(c, o)) {
                o->dnext = c->orph_dnext;
                c->orph_dnext = o;
                o = nullptr;
            }
            spin_unlock(&c->orphan_lock);
            kfree(o);
        }
        *last_cmt_no = cmt_no;
        *last_flagged = !!(orph->cmt_no & LAST_NODE);
        first = false;
    }
    return 0;
}

int kill_orphans(ubifs_info* c) {
    // Set before the early return, so that the first commit has a valid head even when nothing is
    // scanned.
    c->ohead_lnum = c->orph_first;
    c->ohead_offs = 0;
    if (c->no_orphs) return 0;
    u64 last_cmt_no = 0;
    int last_flagged = 0, outofdate = 0;
    for (int lnum = c->orph_first; lnum <= c->orph_last; lnum++) {
        ubifs_scan_leb* sleb = ubifs_scan(c, lnum, 0, c->sbuf, 1);
        // A write the stop tore: recovery keeps the nodes before it.
        if (IS_ERR(sleb) && PTR_ERR(sleb) == -EUCLEAN) sleb = ubifs_recover_leb(c, lnum, 0, c->sbuf, -1);
        if (IS_ERR(sleb)) return PTR_ERR(sleb);
        int err = do_kill_orphans(c, sleb, &last_cmt_no, &outofdate, &last_flagged);
        // New nodes go behind the last LEB with current contents. Empty and outdated LEBs do not
        // move the head; write_orph_node unmaps such a LEB when it gets there.
        if (!err && !outofdate && sleb->endpt) {
            c->ohead_lnum = lnum;
            c->ohead_offs = sleb->endpt;
        }
        ubifs_scan_destroy(sleb);
        if (err) return err;
        if (outofdate) break;
    }
    return 0;
}

}  // namespace

int ubifs_add_orphan(ubifs_info* c, u32 inum) {
    // Allocated before the spinlock is taken, because the allocation may sleep. GFP_NOFS keeps
    // memory reclaim from calling back into the filesystem.
    auto* orphan = static_cast<ubifs_orphan*>(kzalloc(sizeof(ubifs_orphan), GFP_NOFS));
    if (!orphan) return -ENOMEM;
    orphan->inum = inum;
    orphan->new_ = 1;
    spin_lock(&c->orphan_lock);
    // Tested under the same lock as the insertion, so two callers cannot both take the last place.
    if (c->tot_orphans >= c->max_orphans) {
        spin_unlock(&c->orphan_lock);
        kfree(orphan);
        return -ENFILE;
    }
    if (!insert(c, orphan)) {
        spin_unlock(&c->orphan_lock);
        ubifs_err(c, "orphaned twice");
        kfree(orphan);
        return 0;
    }
    list_add_tail(&orphan->new_list, &c->orph_new);
    c->new_orphans++;
    spin_unlock(&c->orphan_lock);
    return 0;
}

// What happens depends on the record's state. A new one is unqueued and freed, one in the commit
// chain is only marked, and one already marked is left alone. One written by an earlier commit is
// freed too, while its number stays on flash until the area is rewritten or cleared.
void ubifs_delete_orphan(ubifs_info* c, u32 inum) {
    spin_lock(&c->orphan_lock);
    ubifs_orphan* o = lookup(c, inum);
    if (!o) {
        spin_unlock(&c->orphan_lock);
        ubifs_err(c, "missing orphan ino %lu", static_cast<unsigned long>(inum));
        dump_stack();
        return;
    }
    if (o->del) {
        spin_unlock(&c->orphan_lock);
        return;
    }
    if (o->cmt) {
        // The running commit writes it: it goes when the commit ends.
        o->del = 1;
        o->dnext = c->orph_dnext;
        c->orph_dnext = o;
        spin_unlock(&c->orphan_lock);
        return;
    }
    forget(c, o);
    if (o->new_) {
        list_del(&o->new_list);
        c->new_orphans--;
    }
    spin_unlock(&c->orphan_lock);
    kfree(o);
}

int ubifs_orphan_start_commit(ubifs_info* c) {
    spin_lock(&c->orphan_lock);
    // last points at the link to fill next, first the chain head and then each cnext, so an empty
    // queue leaves orph_cnext null.
    ubifs_orphan** last = &c->orph_cnext;
    ubifs_orphan* o;
    list_for_each_entry(o, &c->orph_new, new_list) {
        ubifs_assert(o->new_ && !o->cmt);
        o->new_ = 0;
        o->cmt = 1;
        *last = o;
        last = &o->cnext;
    }
    *last = nullptr;
    c->cmt_orphans = c->new_orphans;
    c->new_orphans = 0;
    // Resets only the head. The new_list links of the moved records go stale, but
    // ubifs_delete_orphan follows them only while new_ is set.
    INIT_LIST_HEAD(&c->orph_new);
    c->no_orphs = c->tot_orphans == 0;
    spin_unlock(&c->orphan_lock);
    return 0;
}

// Must come after ubifs_orphan_start_commit, which filled the chain. Orphans can be added and
// deleted in between.
int ubifs_orphan_end_commit(ubifs_info* c) {
    if (c->cmt_orphans != 0) {
        ubifs_assert(c->cmt_orphans > 0);
        bool atomic = false;
        // With 200 waiting and room for 118, appending would run out midway, so the area is
        // rewritten from its start instead.
        if (avail_orphs(c) < c->cmt_orphans) {
            int err = consolidate(c);
            if (err) return err;
            atomic = true;
        }
        int err = write_orph_nodes(c, atomic);
        if (err) return err;
    }
    erase_deleted(c);
    return dbg_check_orphans(c);
}

namespace {

// The inode numbers the orphan area lists, in a set of their own.
struct check_orphan {
    rbtree_node rb;
    u32 inum;
};

// last_ino starts at 0, below the root inode's number 1, so the first leaf is not mistaken for a
// repeat. node is a single buffer reused for each inode read.
struct check_info {
    unsigned long last_ino;
    unsigned long tot_inos;
    unsigned long missing;
    ubifs_ino_node* node;
    rbtree_root root;
};

bool in_set(const rbtree_root* root, u32 inum) {
    for (rbtree_node* p = root->top_node; p;) {
        const check_orphan* o = rb_entry(p, check_orphan, rb);
        if (inum == o->inum) return true;
        p = inum < o->inum ? p->left : p->right;
    }
    return false;
}

// A number already present is a success, since several nodes on flash may list the same inode.
int add_to_set(rbtree_root* root, u32 inum) {
    rbtree_node** p = &root->top_node;
    rbtree_node* parent = nullptr;
    while (*p) {
        parent = *p;
        check_orphan* o = rb_entry(parent, check_orphan, rb);
        if (inum == o->inum) return 0;
        p = inum < o->inum ? &parent->left : &parent->right;
    }
    auto* o = static_cast<check_orphan*>(kzalloc(sizeof(check_orphan), GFP_NOFS));
    if (!o) return -ENOMEM;
    o->inum = inum;
    rb_link_node(&o->rb, parent, p);
    rb_insert_color(&o->rb, root);
    return 0;
}

bool is_orphan(ubifs_info* c, u32 inum) {
    spin_lock(&c->orphan_lock);
    bool found = lookup(c, inum) != nullptr;
    spin_unlock(&c->orphan_lock);
    return found;
}

// At the first leaf of each inode: an inode without links must be an
// orphan, on flash or in memory.
int dbg_orphan_check(ubifs_info* c, ubifs_zbranch* zbr, void* priv) {
    auto* ci = static_cast<check_info*>(priv);
    unsigned long inum = key_inum(&zbr->key);
    // The walk goes in key order, so the leaves of one inode are adjacent and its inode node comes
    // first, UBIFS_INO_KEY being the lowest type. Data and entry leaves of the same inode end
    // here.
    if (inum == ci->last_ino) return 0;
    ci->last_ino = inum;
    if (key_type(&zbr->key) != UBIFS_INO_KEY) {
        ubifs_err(c, "found orphan node ino %lu, type %d", inum, key_type(&zbr->key));
        return -EINVAL;
    }
    ci->tot_inos++;
    int err = ubifs_tnc_read_node(c, zbr, ci->node);
    if (err) {
        ubifs_err(c, "node read failed, error %d", err);
        return err;
    }
    if (ci->node->nlink == 0 && !in_set(&ci->root, static_cast<u32>(inum)) && !is_orphan(c, static_cast<u32>(inum))) {
        ubifs_err(c, "missing orphan, ino %lu", inum);
        ci->missing++;
    }
    return 0;
}

int collect_orphans(ubifs_info* c, check_info* ci) {
    if (c->no_orphs) return 0;
    void* buf = vmalloc(c->leb_size);
    if (!buf) {
        ubifs_err(c, "cannot allocate memory to check orphans");
        return 0;
    }
    int err = 0;
    for (int lnum = c->orph_first; lnum <= c->orph_last && !err; lnum++) {
        ubifs_scan_leb* sleb = ubifs_scan(c, lnum, 0, buf, 0);
        if (IS_ERR(sleb)) {
            err = PTR_ERR(sleb);
            break;
        }
        ubifs_scan_node* snod;
        list_for_each_entry(snod, &sleb->nodes, list) {
            if (snod->type != UBIFS_ORPH_NODE) continue;
            auto* orph = static_cast<const ubifs_orph_node*>(snod->node);
            int n = (static_cast<int>(orph->ch.len) - UBIFS_ORPH_NODE_SZ) / static_cast<int>(sizeof(u64));
            for (int i = 0; i < n && !err; i++) err = add_to_set(&ci->root, static_cast<u32>(orph->inos[i]));
        }
        ubifs_scan_destroy(sleb);
    }
    vfree(buf);
    return err;
}

}  // namespace

int dbg_check_orphans(ubifs_info* c) {
    // Off unless enabled globally or for this volume, as it walks the whole index at each commit.
    if (!ubifs_dbg.chk_orph && !c->dbg.chk_orph) return 0;
    check_info ci = {};
    ci.last_ino = 0;
    ci.root = RB_ROOT;
    ci.node = static_cast<ubifs_ino_node*>(kmalloc(UBIFS_MAX_INO_NODE_SZ, GFP_NOFS));
    if (!ci.node) {
        ubifs_err(c, "out of memory");
        return -ENOMEM;
    }
    int err = collect_orphans(c, &ci);
    if (!err) {
        err = dbg_walk_index(c, dbg_orphan_check, nullptr, &ci);
        if (err) ubifs_err(c, "cannot scan TNC, error %d", err);
    }
    if (!err && ci.missing) {
        ubifs_err(c, "%lu missing orphan(s)", ci.missing);
        err = -EINVAL;
    }
    // Also reached after an error, so a partly built set is freed as well.
    while (!RB_EMPTY_ROOT(&ci.root)) {
        auto* o = rb_entry(ci.root.top_node, check_orphan, rb);
        rb_erase(&o->rb, &ci.root);
        kfree(o);
    }
    kfree(ci.node);
    return err;
}

int ubifs_clear_orphans(ubifs_info* c) {
    for (int lnum = c->orph_first; lnum <= c->orph_last; lnum++) {
        int err = ubifs_leb_unmap(c, lnum);
        if (err) return err;
    }
    c->ohead_lnum = c->orph_first;
    c->ohead_offs = 0;
    return 0;
}

int ubifs_mount_orphans(ubifs_info* c, int unclean, int read_only) {
    // Half of what the area holds, so that after a full rewrite about as much room is left for
    // appending. One LEB of 126,976 bytes gives 15868 / 2 = 7934.
    c->max_orphans = c->orph_lebs * per_leb(c) / 2;
    if (!read_only) {
        // One LEB in size, because an orphan node can fill a whole LEB.
        c->orph_buf = vmalloc(c->leb_size);
        if (!c->orph_buf) return -ENOMEM;
    }
    // Done for a read-only mount too, where the listed inodes must disappear from the index in
    // memory.
    if (unclean) return kill_orphans(c);
    if (!read_only) return ubifs_clear_orphans(c);
    return 0;
}

void ubifs_free_orphans(ubifs_info* c) {
    // Orphans found on flash at mount wait for a commit; at unmount they
    // are simply forgotten.
    erase_deleted(c);
    // orphan_lock is not taken from here on, so nothing else may be using the orphans any more.
    while (!list_empty(&c->orph_list)) {
        ubifs_orphan* o = list_first_entry(&c->orph_list, ubifs_orphan, list);
        ubifs_err(c, "orphan list not empty at unmount");
        forget(c, o);
        kfree(o);
    }
    c->orph_tree = RB_ROOT;
    INIT_LIST_HEAD(&c->orph_new);
    c->new_orphans = 0;
    vfree(c->orph_buf);
    c->orph_buf = nullptr;
}
