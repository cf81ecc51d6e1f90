// UBIFS node dumps for error reports. A dump shows the node's header fields
// and at most a short prefix of its payload: data nodes and inline inode
// data may hold a user's file contents, which do not belong in the log.
#include <ulvek/errno.h>
#include <ulvek/hexdump.h>
#include <ulvek/panic.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/stat.h>
#include <ulvek/spinlock.h>
#include <ulvek/vmalloc.h>

#include "ubifs.h"

// Prints UBIFS structures to the kernel log and checks them against one another. The dump
// functions turn nodes, znodes, LEB properties and budgeting figures into text; several take
// dbg_lock themselves, so a function holding it must not call them. The checks recompute what the
// file system keeps, such as znode counts, link counts and LEB accounting, and on a mismatch they
// report it and return -EINVAL. Many of them do nothing unless a global or per-mount switch is on.
// The old-index check also carries state between calls: the root of the index to walk next.
const char* dbg_ntype(int type) {
    static constexpr const char* names[UBIFS_NODE_TYPES_CNT] = {
        "inode node", "data node", "direntry node", "xentry node", "truncate node", "padding node",
        "superblock node", "master node", "reference node", "indexing node", "commit start node", "orphan node"};
    return type >= 0 && type < UBIFS_NODE_TYPES_CNT ? names[type] : "unknown node";
}

// The table follows the numeric order of the commit states, so a state that is added or moved must
// be matched here. A value outside it gives the fallback text and not a read past the end.
const char* dbg_cstate(int cmt_state) {
    static constexpr const char* names[] = {"commit resting",
                                            "background commit requested",
                                            "commit required",
                                            "BACKGROUND commit running",
                                            "commit running and required",
                                            "broken commit"};
    return cmt_state >= 0 && cmt_state < static_cast<int>(sizeof(names) / sizeof(names[0])) ? names[cmt_state]
                                                                                            : "unknown commit state";
}

const char* dbg_jhead(int jhead) {
    static constexpr const char* names[] = {"0 (GC)", "1 (base)", "2 (data)"};
    return jhead >= 0 && jhead < static_cast<int>(sizeof(names) / sizeof(names[0])) ? names[jhead]
                                                                                  : "unknown journal head";
}

// Keeps the lines of one multi-line dump together.
DEFINE_SPINLOCK(dbg_lock);

// Returns the caller's own buffer, so the call can stand among printk arguments and callers share
// no storage. Direntry and xentry keys show the hash, data keys the block, and the others only the
// inode number. The text must fit: snprintf returns the length it would have needed, so the
// assertion fails when n is too small.
const char* dbg_snprintf_key(const ubifs_info* c, const ubifs_key* k, char* buf, int n) {
    static constexpr const char* types[] = {"inode", "data", "direntry", "xentry", "truncate"};
    int type = key_type(k), len;
    if (c->key_fmt != UBIFS_SIMPLE_KEY_FMT)
        len = snprintf(buf, n, "bad key format %d", c->key_fmt);
    else if (type < 0 || type > 4)
        len = snprintf(buf, n, "(bad key type: %#08x, %#08x)", k->u32_[0], k->u32_[1]);
    else if (type == UBIFS_DENT_KEY || type == UBIFS_XENT_KEY)
        len = snprintf(buf, n, "(%u, %s, %#08x)", key_inum(k), types[type], key_hash(k));
    else if (type == UBIFS_DATA_KEY)
        len = snprintf(buf, n, "(%u, %s, %u)", key_inum(k), types[type], key_block(k));
    else
        len = snprintf(buf, n, "(%u, %s)", key_inum(k), types[type]);
    ubifs_assert(len > 0 && len < n);
    return buf;
}

// Prints the common header and then the fields that belong to the node type. The node may be
// corrupted, so lengths and indexes read from it are compared with a bound before use. dbg_lock is
// a spinlock held throughout, so nothing called in here may sleep or take it again.
void ubifs_dump_node(const ubifs_info* c, const void* node) {
    const auto* ch = static_cast<const ubifs_node_header*>(node);
    // What a node says of its own length bounds every variable part below.
    const u32 safe_len = ch->len < UBIFS_MAX_NODE_SZ ? ch->len : UBIFS_MAX_NODE_SZ;
    spin_lock(&dbg_lock);
    if (ch->magic != UBIFS_NODE_MAGIC) {
        // Without the right magic no other field can be believed, the type and length included, so
        // only the first 24 bytes are shown raw.
        constexpr size_t shown = 24;
        printk(KERN_ERR "\tmagic          %#x\n", ch->magic);
        printk(KERN_ERR "Not a node, first %zu bytes:\n", shown);
        print_hex_dump(KERN_ERR, "\t", DUMP_PREFIX_OFFSET, 32, 1, node, shown, false);
        spin_unlock(&dbg_lock);
        return;
    }
    static constexpr const char* groups[] = {"no node group", "in node group", "last of node group"};
    printk(KERN_ERR "\tmagic          %#x\n\tcrc            %#x\n\tnode_type      %d (%s)\n"
           "\tgroup_type     %d (%s)\n\tsqnum          %llu\n\tlen            %u\n",
           ch->magic, ch->crc, ch->node_type, dbg_ntype(ch->node_type), ch->group_type,
           ch->group_type <= UBIFS_LAST_OF_NODE_GROUP ? groups[ch->group_type] : "unknown",
           static_cast<unsigned long long>(ch->sqnum), ch->len);
    ubifs_key key;
    switch (ch->node_type) {
    case UBIFS_INO_NODE: {
        const auto* ino = static_cast<const ubifs_ino_node*>(node);
        key_read(ino->key, &key);
        printk(KERN_ERR "\tkey            (%u, inode)\n\tsize %llu nlink %u uid %u gid %u mode %#o flags %#x "
               "data_len %u compr_type %u\n",
               key_inum(&key), static_cast<unsigned long long>(ino->size), ino->nlink, ino->uid, ino->gid,
               ino->mode, ino->flags, ino->data_len, ino->compr_type);
        break;
    }
    case UBIFS_DATA_NODE: {
        const auto* dn = static_cast<const ubifs_data_node*>(node);
        key_read(dn->key, &key);
        printk(KERN_ERR "\tkey            (%u, data, %u)\n\tsize %u compr_typ %u\n", key_inum(&key),
               key_block(&key), dn->size, dn->compr_type);
        break;
    }
    case UBIFS_DENT_NODE:
    case UBIFS_XENT_NODE: {
        const auto* dent = static_cast<const ubifs_dent_node*>(node);
        key_read(dent->key, &key);
        printk(KERN_ERR "\tkey            (%u, %s, %#x)\n\tinum %llu type %u nlen %u\n", key_inum(&key),
               ch->node_type == UBIFS_DENT_NODE ? "direntry" : "xentry", key_hash(&key),
               static_cast<unsigned long long>(dent->inum), dent->type, dent->nlen);
        // Both limits are needed, as a length can be legal for a name and still run past the node.
        // If safe_len leaves room for 20 name bytes, an nlen of 21 is refused. The precision in
        // the format stops the print at nlen even if no NUL ends the name.
        if (dent->nlen > UBIFS_MAX_NLEN || static_cast<u32>(UBIFS_DENT_NODE_SZ + dent->nlen) > safe_len)
            printk(KERN_ERR "\tname           (bad name length, not printing, bad or corrupted node)\n");
        else
            printk(KERN_ERR "\tname           %.*s\n", static_cast<int>(dent->nlen),
                   reinterpret_cast<const char*>(dent->name));
        break;
    }
    case UBIFS_TRUN_NODE: {
        const auto* trun = static_cast<const ubifs_trun_node*>(node);
        printk(KERN_ERR "\tinum %u old_size %llu new_size %llu\n", trun->inum,
               static_cast<unsigned long long>(trun->old_size), static_cast<unsigned long long>(trun->new_size));
        break;
    }
    case UBIFS_PAD_NODE:
        printk(KERN_ERR "\tpad_len        %u\n", static_cast<const ubifs_pad_node*>(node)->pad_len);
        break;
    case UBIFS_SB_NODE: {
        const auto* sup = static_cast<const ubifs_sb_node*>(node);
        printk(KERN_ERR "\tkey_hash       %d (%s)\n\tkey_fmt        %d (%s)\n\tflags          %#x\n"
               "\t  big_lpt      %u\n\t  space_fixup  %u\n", sup->key_hash,
               sup->key_hash == UBIFS_KEY_HASH_R5 ? "R5" : sup->key_hash == UBIFS_KEY_HASH_TEST ? "test" : "unknown",
               sup->key_fmt, sup->key_fmt == UBIFS_SIMPLE_KEY_FMT ? "simple" : "unknown", sup->flags,
               !!(sup->flags & UBIFS_FLG_BIGLPT), !!(sup->flags & UBIFS_FLG_SPACE_FIXUP));
        printk(KERN_ERR "\tmin_io_size %u leb_size %u leb_cnt %u max_leb_cnt %u\n"
               "\tmax_bud_bytes %llu log_lebs %u lpt_lebs %u orph_lebs %u jhead_cnt %u fanout %u lsave_cnt %u\n"
               "\tdefault_compr %u rp_size %llu time_gran %u fmt_version %u ro_compat_version %u\n",
               sup->min_io_size, sup->leb_size, sup->leb_cnt,
               sup->max_leb_cnt, static_cast<unsigned long long>(sup->max_bud_bytes), sup->log_lebs,
               sup->lpt_lebs, sup->orph_lebs, sup->jhead_cnt, sup->fanout, sup->lsave_cnt, sup->default_compr,
               static_cast<unsigned long long>(sup->rp_size), sup->time_gran, sup->fmt_version,
               sup->ro_compat_version);
        break;
    }
    case UBIFS_MST_NODE: {
        const auto* m = static_cast<const ubifs_mst_node*>(node);
        printk(KERN_ERR "\thighest_inum %llu cmt_no %llu flags %#x log_lnum %u root %u:%u len %u gc_lnum %u\n"
               "\tihead %u:%u index_size %llu lpt %u:%u nhead %u:%u ltab %u:%u lsave %u:%u lscan_lnum %u\n"
               "\tempty_lebs %u idx_lebs %u leb_cnt %u\n",
               static_cast<unsigned long long>(m->highest_inum), static_cast<unsigned long long>(m->cmt_no),
               m->flags, m->log_lnum, m->root_lnum, m->root_offs, m->root_len, m->gc_lnum, m->ihead_lnum,
               m->ihead_offs, static_cast<unsigned long long>(m->index_size), m->lpt_lnum, m->lpt_offs,
               m->nhead_lnum, m->nhead_offs, m->ltab_lnum, m->ltab_offs, m->lsave_lnum, m->lsave_offs,
               m->lscan_lnum, m->empty_lebs, m->idx_lebs, m->leb_cnt);
        break;
    }
    case UBIFS_REF_NODE: {
        const auto* ref = static_cast<const ubifs_ref_node*>(node);
        printk(KERN_ERR "\tlnum %u offs %u jhead %u\n", ref->lnum, ref->offs, ref->jhead);
        break;
    }
    case UBIFS_CS_NODE:
        printk(KERN_ERR "\tcommit number  %llu\n",
               static_cast<unsigned long long>(static_cast<const ubifs_cs_node*>(node)->cmt_no));
        break;
    case UBIFS_IDX_NODE: {
        const auto* idx = static_cast<const ubifs_idx_node*>(node);
        printk(KERN_ERR "\tchild_cnt %u level %u\n\tBranches:\n", idx->child_cnt, idx->level);
        const int bsz = UBIFS_BRANCH_SZ + UBIFS_SK_LEN;
        const int max = c && c->fanout ? c->fanout : UBIFS_MAX_NODE_SZ / bsz;
        // The node's own count, the fanout limit and the bytes within safe_len all bound the loop.
        // With a 28-byte header and 20 bytes per branch, for instance, a length of 70 shows two
        // branches: 28 + 40 = 68 fits, 28 + 60 = 88 does not.
        for (int i = 0; i < idx->child_cnt && i < max && sizeof(ubifs_idx_node) + (i + 1) * bsz <= safe_len; i++) {
            const auto* br = reinterpret_cast<const ubifs_branch*>(idx->branches + i * bsz);
            key_read(br->key, &key);
            char kt[48];
            printk(KERN_ERR "\t%d: LEB %d:%d len %d key %s\n", i, static_cast<int>(br->lnum),
                   static_cast<int>(br->offs), static_cast<int>(br->len), dbg_snprintf_key(c, &key, kt, sizeof(kt)));
        }
        break;
    }
    case UBIFS_ORPH_NODE: {
        const auto* orph = static_cast<const ubifs_orph_node*>(node);
        // The top bit of cmt_no is a flag and the lower 63 bits are the commit number:
        // 0x8000000000000005 prints commit 5 with flag 1.
        printk(KERN_ERR "\tcommit number  %llu\n\tlast node flag %llu\n",
               static_cast<unsigned long long>(orph->cmt_no & ~(1ULL << 63)),
               static_cast<unsigned long long>(orph->cmt_no >> 63));
        // The count follows from the length at 8 bytes an entry: 20 bytes past the fixed part give
        // 20 / 8 = 2 entries, and the last 4 bytes are ignored. The comparison comes first because
        // the subtraction is unsigned and would wrap for a shorter node.
        const int n = safe_len > UBIFS_ORPH_NODE_SZ ? static_cast<int>((safe_len - UBIFS_ORPH_NODE_SZ) / 8) : 0;
        printk(KERN_ERR "\t%d orphan inode numbers:\n", n);
        for (int i = 0; i < n; i++)
            printk(KERN_ERR "\t  ino %llu\n", static_cast<unsigned long long>(orph->inos[i]));
        break;
    }
    default:
        printk(KERN_ERR "node type %d was not recognized\n", ch->node_type);
        break;
    }
    spin_unlock(&dbg_lock);
}

namespace {

const char* cat_name(int cat) {
    switch (cat) {
    case CAT_UNCATEGORIZED: return "not categorized";
    case CAT_DIRTY: return "dirty";
    case CAT_FREE: return "free";
    case CAT_EMPTY: return "empty";
    case CAT_FREEABLE: return "freeable";
    default: return "unknown";
    }
}

}  // namespace

void ubifs_dump_znode(const ubifs_info* c, const ubifs_znode* znode) {
    char key[64];
    spin_lock(&dbg_lock);
    printk(KERN_ERR "znode %p, LEB %d:%d len %d parent %p iip %d level %d child_cnt %d flags %lx\n",
           znode, znode->commit_lnum, znode->commit_offs, znode->commit_len, znode->parent,
           znode->iip, znode->level, znode->child_cnt, znode->flags);
    // A child count out of range ends the dump here, since the loop below would otherwise read
    // past the branches the znode can hold.
    if (znode->child_cnt <= 0 || znode->child_cnt > c->fanout) {
        printk(KERN_ERR "\tbad child_cnt %d\n", znode->child_cnt);
        spin_unlock(&dbg_lock);
        return;
    }
    printk(KERN_ERR "zbranches:\n");
    for (int n = 0; n < znode->child_cnt; n++) {
        const ubifs_zbranch* zbr = &znode->zbranch[n];
        // Above level 0 a branch points at a child znode. At level 0 there are no znodes below, so
        // the leaf pointer is shown instead.
        printk(KERN_ERR "\t%d: %s %p LEB %d:%d len %d key %s\n", n, znode->level ? "znode" : "LNC",
               znode->level ? static_cast<void*>(zbr->znode) : zbr->leaf, zbr->lnum, zbr->offs, zbr->len,
               dbg_snprintf_key(c, &zbr->key, key, sizeof(key)));
    }
    spin_unlock(&dbg_lock);
}

namespace {

int dump_znode(ubifs_info* c, ubifs_znode* znode, void*) {
    ubifs_dump_znode(c, znode);
    return 0;
}

}  // namespace

void ubifs_dump_index(ubifs_info* c) { ignore_result(dbg_walk_index(c, nullptr, dump_znode, nullptr)); }

// The caller holds tnc_mutex.
void ubifs_dump_tnc(ubifs_info* c) {
    printk(KERN_ERR "\n(pid %d) start dumping TNC tree\n", current->pid);
    // The walk goes level by level, so a heading is due only when the level changes, and -1 makes
    // the first znode print one. dbg_lock is not held across the tree, because ubifs_dump_znode
    // takes it for each znode.
    int level = -1;
    for (ubifs_znode* z = ubifs_tnc_levelorder_next(c->root_branch.znode, nullptr); z;
         z = ubifs_tnc_levelorder_next(c->root_branch.znode, z)) {
        if (z->level != level) {
            level = z->level;
            printk(KERN_ERR "== Level %d ==\n", level);
        }
        ubifs_dump_znode(c, z);
    }
    printk(KERN_ERR "(pid %d) finish dumping TNC tree\n", current->pid);
}

// Builds one log line from several pieces, the later ones marked KERN_CONT. Dark, dead and the
// node count are printed for non-index LEBs only. When free and dirty space together stay below
// dead_wm, all of it is shown as dead; otherwise dead is 0.
void ubifs_dump_lprop(ubifs_info* c, const leb_props* lp) {
    int spc = lp->free + lp->dirty;
    if (lp->flags & LEB_INDEX)
        printk(KERN_ERR "LEB %-7d free %-8d dirty %-8d used %-8d free + dirty %-8d flags %#x (", lp->lnum,
               lp->free, lp->dirty, c->leb_size - spc, spc, lp->flags);
    else
        printk(KERN_ERR "LEB %-7d free %-8d dirty %-8d used %-8d free + dirty %-8d dark %-4d dead %-4d "
               "nodes fit %-3d flags %#-4x (", lp->lnum, lp->free, lp->dirty, c->leb_size - spc, spc,
               ubifs_calc_dark(c, spc), spc < c->dead_wm ? spc : 0, spc / UBIFS_MAX_NODE_SZ, lp->flags);
    const char* what;
    // LEB_TAKEN is tested first because it hides the category: a taken LEB is reported as taken
    // whatever its category bits say.
    if (lp->flags & LEB_TAKEN) what = lp->flags & LEB_INDEX ? "index, taken" : "taken";
    else if (lp->flags & LEB_INDEX) {
        switch (lp->flags & LPROPS_CAT_MASK) {
        case CAT_DIRTY_INDEX: what = "dirty index"; break;
        case CAT_FREEABLE_INDEX: what = "freeable index"; break;
        default: what = "index"; break;
        }
    } else {
        what = cat_name(lp->flags & LPROPS_CAT_MASK);
    }
    printk(KERN_CONT "%s", what);
    // A bud is the journal head's current LEB or one it filled earlier.
    if (const ubifs_bud* bud = ubifs_search_bud(c, lp->lnum)) {
        const int jh = bud->jhead;
        // The bud is the head's current LEB only if the head's write-buffer still points at it.
        // The tests before that keep a bad head number from indexing jheads.
        const bool current_leb = c->jheads && jh >= 0 && jh < c->jhead_cnt && c->jheads[jh].wbuf.lnum == lp->lnum;
        printk(KERN_CONT ", %sjhead %s", current_leb ? "" : "bud of ", dbg_jhead(jh));
    }
    printk(KERN_CONT "%s)\n", lp->lnum == c->gc_lnum ? ", GC LEB" : "");
}

void ubifs_dump_lstats(const ubifs_lp_stats* lst) {
    spin_lock(&dbg_lock);
    printk(KERN_ERR "(pid %d) Lprops statistics: empty_lebs %d, idx_lebs  %d\n", current->pid, lst->empty_lebs,
           lst->idx_lebs);
    printk(KERN_ERR "\ttaken_empty_lebs %d, total_free %lld, total_dirty %lld\n", lst->taken_empty_lebs,
           lst->total_free, lst->total_dirty);
    printk(KERN_ERR "\ttotal_used %lld, total_dark %lld, total_dead %lld\n", lst->total_used, lst->total_dark,
           lst->total_dead);
    spin_unlock(&dbg_lock);
}

// The scan works in buf, so buf is freed last, after the dump and after the scan result is gone.
// vmalloc may sleep, so the caller must not hold a spinlock.
void ubifs_dump_leb(const ubifs_info* c, int lnum) {
    void* buf = vmalloc(c->leb_size);
    if (!buf) {
        ubifs_err(c, "cannot allocate memory for dumping LEB %d", lnum);
        return;
    }
    ubifs_scan_leb* sleb = ubifs_scan(c, lnum, 0, buf, 0);
    if (IS_ERR(sleb)) {
        ubifs_err(c, "scan error %d", static_cast<int>(PTR_ERR(sleb)));
    } else {
        ubifs_dump_sleb(c, sleb, 0);
        ubifs_scan_destroy(sleb);
    }
    vfree(buf);
}

// Nodes that start before offs are skipped, so a caller can dump only the tail of a LEB. The
// rescheduling point lies between two nodes, where dbg_lock is not held.
void ubifs_dump_sleb(const ubifs_info* c, const ubifs_scan_leb* sleb, int offs) {
    const ubifs_scan_node* snod;
    list_for_each_entry(snod, &sleb->nodes, list) {
        if (snod->offs < offs) continue;
        cond_resched();
        pr_err("Dumping node at LEB %d:%d len %d\n", sleb->lnum, snod->offs, snod->len);
        ubifs_dump_node(c, snod->node);
    }
}

void ubifs_dump_budget_req(const ubifs_budget_req* req) {
    spin_lock(&dbg_lock);
    printk(KERN_ERR "Budgeting request: new_ino %d, dirtied_ino %d\n", req->new_ino, req->dirtied_ino);
    printk(KERN_ERR "\tnew_ino_d   %d, dirtied_ino_d %d\n", req->new_ino_d, req->dirtied_ino_d);
    printk(KERN_ERR "\tnew_page    %d, dirtied_page %d\n", req->new_page, req->dirtied_page);
    printk(KERN_ERR "\tnew_dent    %d, mod_dent     %d\n", req->new_dent, req->mod_dent);
    printk(KERN_ERR "\tidx_growth  %d\n", req->idx_growth);
    printk(KERN_ERR "\tdata_growth %d dd_growth     %d\n", req->data_growth, req->dd_growth);
    spin_unlock(&dbg_lock);
}

// Takes lp_mutex for the whole loop, so the caller must not hold it already. A record that cannot
// be read is reported and the dump goes on with the next LEB.
void ubifs_dump_lprops(ubifs_info* c) {
    printk(KERN_ERR "(pid %d) start dumping LEB properties\n", current->pid);
    ubifs_lp_stats lst;
    ubifs_get_lp_stats(c, &lst);
    ubifs_dump_lstats(&lst);
    mutex_lock(&c->lp_mutex);
    for (int lnum = c->main_first; lnum < c->leb_cnt; lnum++) {
        const leb_props* lp = ubifs_lpt_lookup(c, lnum);
        if (IS_ERR(lp)) {
            ubifs_err(c, "cannot read lprops for LEB %d", lnum);
            continue;
        }
        ubifs_dump_lprop(c, lp);
    }
    ubifs_release_lprops(c);
    printk(KERN_ERR "(pid %d) finish dumping LEB properties\n", current->pid);
}

void ubifs_dump_lpt_info(ubifs_info* c) {
    spin_lock(&dbg_lock);
    printk(KERN_ERR "(pid %d) dumping LPT information\n", current->pid);
    printk(KERN_ERR "\tlpt_sz:        %lld\n\tpnode_sz:      %d\n\tnnode_sz:      %d\n\tltab_sz:       %d\n"
           "\tlsave_sz:      %d\n\tbig_lpt:       %d\n\tlpt_hght:      %d\n\tpnode_cnt:     %d\n"
           "\tnnode_cnt:     %d\n\tdirty_pn_cnt:  %d\n\tdirty_nn_cnt:  %d\n\tlsave_cnt:     %d\n",
           c->lpt_sz, c->pnode_sz, c->nnode_sz, c->ltab_sz, c->lsave_sz, c->big_lpt, c->lpt_hght, c->pnode_cnt,
           c->nnode_cnt, c->dirty_pn_cnt, c->dirty_nn_cnt, c->lsave_cnt);
    printk(KERN_ERR "\tspace_bits:    %d\n\tlpt_lnum_bits: %d\n\tlpt_offs_bits: %d\n\tlpt_spc_bits:  %d\n"
           "\tpcnt_bits:     %d\n\tlnum_bits:     %d\n",
           c->space_bits, c->lpt_lnum_bits, c->lpt_offs_bits, c->lpt_spc_bits, c->pcnt_bits, c->lnum_bits);
    printk(KERN_ERR "\tLPT root is at %d:%d\n\tLPT head is at %d:%d\n\tLPT ltab is at %d:%d\n", c->lpt_lnum,
           c->lpt_offs, c->nhead_lnum, c->nhead_offs, c->ltab_lnum, c->ltab_offs);
    if (c->big_lpt) printk(KERN_ERR "\tLPT lsave is at %d:%d\n", c->lsave_lnum, c->lsave_offs);
    // Without an ltab no lines are printed. Entry i describes LEB lpt_first + i, so with lpt_first
    // 7 entry 2 is LEB 9.
    for (int i = 0; c->ltab && i < c->lpt_lebs; i++)
        printk(KERN_ERR "\tLPT LEB %d free %d dirty %d tgc %d cmt %d\n", i + c->lpt_first, c->ltab[i].free,
               c->ltab[i].dirty, c->ltab[i].tgc, c->ltab[i].cmt);
    spin_unlock(&dbg_lock);
}

void ubifs_dump_pnode(ubifs_info* c, const ubifs_pnode* pnode, const ubifs_nnode* parent, int iip) {
    printk(KERN_ERR "(pid %d) dumping pnode:\n", current->pid);
    printk(KERN_ERR "\taddress %zx parent %zx cnext %zx\n", reinterpret_cast<size_t>(pnode),
           reinterpret_cast<size_t>(parent), reinterpret_cast<size_t>(pnode->cnext));
    printk(KERN_ERR "\tflags %lu iip %d level %d num %d\n", pnode->flags, iip, pnode->level, pnode->num);
    for (int i = 0; i < UBIFS_LPT_FANOUT; i++) {
        const leb_props* lp = &pnode->lprops[i];
        printk(KERN_ERR "\t%d: free %d dirty %d flags %d lnum %d\n", i, lp->free, lp->dirty, lp->flags, lp->lnum);
    }
    (void)c;
}

// No lock is taken here, so the caller must keep the heap from changing during the loop. hpos is
// printed beside the index i, which lets a stale position stand out.
void ubifs_dump_heap(ubifs_info* c, const category_heap* heap, int cat) {
    printk(KERN_ERR "(pid %d) start dumping heap cat %d (%d elements)\n", current->pid, cat, heap->cnt);
    for (int i = 0; i < heap->cnt; i++) {
        const leb_props* lp = heap->arr[i];
        printk(KERN_ERR "\t%d. LEB %d hpos %d free %d dirty %d flags %d\n", i, lp->lnum, lp->hpos, lp->free,
               lp->dirty, lp->flags);
    }
    printk(KERN_ERR "(pid %d) finish dumping heap\n", current->pid);
    (void)c;
}

namespace {

// Totals of one walk over the znodes in memory, which dbg_check_tnc compares with the mount's own
// counters.
struct tnc_counts {
    long clean = 0;
    long dirty = 0;
};

// One znode against its parent and neighbours: 0 or the failed rule.
const char* check_znode(const ubifs_info* c, const ubifs_znode* z) {
    // The child count is tested first because the key checks below go by it, up to the last branch
    // at child_cnt - 1.
    if (z->child_cnt < 1 || z->child_cnt > c->fanout) return "bad child count";
    if (z->level < 0) return "negative level";
    if (z->iip < 0 || z->iip >= c->fanout) return "bad iip";
    const ubifs_znode* zp = z->parent;
    // A znode without a parent hangs from root_branch, which then takes the part of the parent's
    // branch.
    const ubifs_zbranch* zbr = zp ? &zp->zbranch[z->iip] : &c->root_branch;
    // A zero length means that the znode has no place on the flash yet, which is legal only while
    // it is dirty and waits to be written.
    if (!zbr->len && !ubifs_zn_dirty(z)) return "a clean znode without a position";
    if (zp) {
        // Dirtiness must reach all the way up. do_commit looks only at the root znode's flag to
        // see whether the index has changes, so a dirty znode under a clean parent could be left
        // out of a commit.
        if (ubifs_zn_dirty(z) && !ubifs_zn_dirty(zp)) return "a dirty znode with a clean parent";
        if (zp->level != z->level + 1) return "bad parent level";
        if (z->iip >= zp->child_cnt || zbr->znode != z) return "the parent's branch is not this znode";
        if (keys_cmp(&zbr->key, &z->zbranch[0].key) > 0) return "the parent's key is above the first key";
    }
    // Each key against the next, the previous one kept in registers: this
    // loop runs for every znode after every index change.
    const ubifs_zbranch* b = z->zbranch;
    const ubifs_zbranch* const last = b + z->child_cnt - 1;
    // Keys must rise from branch to branch, by the first word and then by the second. Equal
    // neighbours pass only for hashed keys, where two names can share a hash: (5, 10) followed by
    // (5, 10) is legal for such keys and an error for others. The right-hand key then becomes the
    // next left-hand one.
    for (u32 k0 = b->key.u32_[0], k1 = b->key.u32_[1]; b < last; b++) {
        const u32 n0 = b[1].key.u32_[0], n1 = b[1].key.u32_[1];
        if (k0 > n0 || (k0 == n0 && (k1 > n1 || (k1 == n1 && !is_hash_key(&b->key))))) return "keys out of order";
        k0 = n0;
        k1 = n1;
    }
    // Only children in memory can be checked, and a null pointer is no error. Level 0 is left out
    // because its branches lead to leaf nodes, which have no parent or iip to compare.
    if (z->level)
        for (int i = 0; i < z->child_cnt; i++) {
            const ubifs_znode* child = z->zbranch[i].znode;
            if (child && (child->parent != z || child->iip != i)) return "a child's links disagree with its branch";
        }
    return nullptr;
}

// Kept out of line and marked cold, as it runs only after a failure. The parent is dumped too,
// because several rules compare a znode with its parent's branch.
[[gnu::noinline, gnu::cold]] int report_znode(const ubifs_info* c, const ubifs_znode* z, const char* why) {
    ubifs_err(c, "failed, %s", why);
    ubifs_dump_znode(c, z);
    if (z->parent) ubifs_dump_znode(c, z->parent);
    return -EINVAL;
}

// One znode checked and counted as clean or dirty.
inline int check_counted(const ubifs_info* c, const ubifs_znode* z, tnc_counts* n) {
    if (const char* why = check_znode(c, z)) return report_znode(c, z, why);
    if (ubifs_zn_dirty(z)) n->dirty++;
    else n->clean++;
    return 0;
}

// Post-order. Leaf-level children are checked here rather than by a call
// each, as they are most of the tree.
int check_subtree(const ubifs_info* c, const ubifs_znode* z, tnc_counts* n) {
    if (z->level)
        for (int i = 0; i < z->child_cnt; i++)
            if (const ubifs_znode* child = z->zbranch[i].znode) {
                // The first failure ends the walk and leaves the totals in n incomplete, so they
                // may be used only after a return of 0.
                int err = child->level ? check_subtree(c, child, n) : check_counted(c, child, n);
                if (err) return err;
            }
    return check_counted(c, z, n);
}

// Neighbouring entries of one colliding (hashed) key in every level-0
// znode in memory, pre-order.
int check_colliding(ubifs_info* c, ubifs_znode* z) {
    if (z->level) {
        for (int i = 0; i < z->child_cnt; i++)
            if (ubifs_znode* child = z->zbranch[i].znode)
                if (int err = check_colliding(c, child)) return err;
        return 0;
    }
    // For equal hashed keys the key order says nothing, so the nodes are read and their names
    // compared. The bound i + 1 < child_cnt keeps both entries inside this znode: four children
    // give three pairs.
    for (int i = 0; i + 1 < z->child_cnt; i++) {
        if (!is_hash_key(&z->zbranch[i].key) || !keys_eq(&z->zbranch[i].key, &z->zbranch[i + 1].key)) continue;
        if (int err = dbg_check_key_order(c, &z->zbranch[i], &z->zbranch[i + 1])) return err;
    }
    return 0;
}

}  // namespace

// Returns 0 when the first node's name sorts before the second's, -EINVAL when it does not, or the
// error of an allocation or a read. Both buffers have the largest direntry size, as the name
// lengths are unknown before the read.
int dbg_check_key_order(ubifs_info* c, ubifs_zbranch* zbr1, ubifs_zbranch* zbr2) {
    auto* d1 = static_cast<ubifs_dent_node*>(kmalloc(UBIFS_MAX_DENT_NODE_SZ, GFP_NOFS));
    auto* d2 = static_cast<ubifs_dent_node*>(kmalloc(UBIFS_MAX_DENT_NODE_SZ, GFP_NOFS));
    int err = -ENOMEM;
    if (!d1 || !d2) goto out;
    // The read also holds each node's key to its branch's.
    err = ubifs_tnc_read_node(c, zbr1, d1);
    if (!err) err = ubifs_tnc_read_node(c, zbr2, d2);
    if (err) goto out;
    {
        const int n1 = d1->nlen, n2 = d2->nlen;
        // Names are compared over the shorter length, and on a tie the shorter name goes first:
        // "ab" comes before "abc". Names equal in bytes and length are a duplicate entry and get a
        // message of their own.
        const int cmp = memcmp(d1->name, d2->name, n1 < n2 ? n1 : n2);
        if (cmp < 0 || (cmp == 0 && n1 < n2)) goto out;
        err = -EINVAL;
        if (cmp == 0 && n1 == n2) {
            ubifs_err(c, "2 xent/dent nodes with the same name");
        } else {
            char key[64];
            ubifs_err(c, "bad order of colliding key %s", dbg_snprintf_key(c, &zbr1->key, key, sizeof(key)));
        }
        ubifs_msg(c, "first node at %d:%d", zbr1->lnum, zbr1->offs);
        ubifs_dump_node(c, d1);
        ubifs_msg(c, "second node at %d:%d", zbr2->lnum, zbr2->offs);
        ubifs_dump_node(c, d2);
    }
// kfree accepts null, so this one exit also serves when only one of the buffers was allocated.
out:
    kfree(d2);
    kfree(d1);
    return err;
}

// Checks the structure, then the names, then the totals, each relying on the step before.
// check_colliding follows pointers that check_subtree has verified, and the totals are complete
// only if the walk met no error. A caller whose counters need not match the tree at that moment
// passes 0 for check_counts.
int dbg_check_tnc(ubifs_info* c, int check_counts) {
    if (!ubifs_dbg.chk_index && !c->dbg.chk_index) return 0;
    ubifs_assert(mutex_is_locked(&c->tnc_mutex));
    if (!c->root_branch.znode) return 0;
    tnc_counts n;
    int err = check_subtree(c, c->root_branch.znode, &n);
    // Replay puts entries in as the journal has them: names of colliding
    // keys are in order only once it is done.
    if (!err && !c->replaying) err = check_colliding(c, c->root_branch.znode);
    if (err || !check_counts) return err;
    if (n.clean != c->clean_zn_cnt) {
        ubifs_err(c, "incorrect clean_zn_cnt %ld, calculated %ld", static_cast<long>(c->clean_zn_cnt), n.clean);
        return -EINVAL;
    }
    if (n.dirty != c->dirty_zn_cnt) {
        ubifs_err(c, "incorrect dirty_zn_cnt %ld, calculated %ld", static_cast<long>(c->dirty_zn_cnt), n.dirty);
        return -EINVAL;
    }
    return 0;
}

// Remembers root as the index to walk at the next check, with the level and sequence number of its
// node, which that walk must find again. The node is read from the flash, so the root must already
// have been written.
int dbg_old_index_check_init(ubifs_info* c, const ubifs_zbranch* root) {
    c->old_zroot = *root;
    auto* idx = static_cast<ubifs_idx_node*>(kmalloc(c->max_idx_node_sz, GFP_NOFS));
    if (!idx) return -ENOMEM;
    int err = ubifs_read_node(c, idx, UBIFS_IDX_NODE, root->len, root->lnum, root->offs);
    if (!err) {
        c->old_zroot_level = idx->level;
        c->old_zroot_sqnum = idx->ch.sqnum;
    }
    kfree(idx);
    return err;
}

namespace {

// One index node on the path of the old-index walk.
struct old_idx_elt {
    list_link list;
    int iip;              // the parent's branch it was reached by
    ubifs_key upper_key;  // no key in it may be above this
    // The index node lies directly behind the struct in the same allocation, so an element needs
    // sizeof(old_idx_elt) plus max_idx_node_sz bytes.
    ubifs_idx_node* idx() { return reinterpret_cast<ubifs_idx_node*>(this + 1); }
};
static_assert(sizeof(old_idx_elt) % 4 == 0);

// The stride includes the key length, which is kept per mount, so branches are found by a byte
// offset and not by indexing an array of ubifs_branch.
const ubifs_branch* idx_branch(const ubifs_info* c, const ubifs_idx_node* idx, int i) {
    return reinterpret_cast<const ubifs_branch*>(idx->branches + i * (UBIFS_BRANCH_SZ + c->key_len));
}

}  // namespace

// Walks the index whose root was remembered last, depth first and straight from the flash, and
// then remembers the new root. do_commit calls it once the new index is written, so damage that
// the writing did to the old index shows up here. Only the nodes from the root down to the current
// one are kept, in path.
int dbg_check_old_index(ubifs_info* c, const ubifs_zbranch* root) {
    if (!ubifs_dbg.chk_index && !c->dbg.chk_index) return 0;
    // Nothing remembered yet (the check was never armed): start from here.
    if (!c->old_zroot.len) return dbg_old_index_check_init(c, root);
    LIST_HEAD(path);
    int lnum = c->old_zroot.lnum, offs = c->old_zroot.offs, len = c->old_zroot.len;
    // The starting values stand for a parent above the root, one level higher and one sequence
    // number newer, so the root goes through the same tests as its descendants. For a root at
    // level 2 with number 900 they are 3 and 901.
    int iip = 0, last_level = c->old_zroot_level + 1, bad = 0, err = 0;
    u64 last_sqnum = c->old_zroot_sqnum + 1;
    ubifs_key lower_key = {}, upper_key;
    // An upper limit for the root, which has no branch to its right: the shift leaves a type part
    // with every bit set, and the mask fills the block part.
    key_make(&upper_key, INUM_WATERMARK, 0xFFFFFFFF >> UBIFS_S_KEY_BLOCK_BITS, UBIFS_S_KEY_BLOCK_MASK);
    old_idx_elt* elt = nullptr;
    for (;;) {
        elt = static_cast<old_idx_elt*>(kmalloc(sizeof(old_idx_elt) + c->max_idx_node_sz, GFP_NOFS));
        if (!elt) {
            err = -ENOMEM;
            goto out_free;
        }
        elt->iip = iip;
        elt->upper_key = upper_key;
        // The element joins the path before the read, so that out_free finds and frees it on any
        // later error.
        list_add_tail(&elt->list, &path);
        ubifs_idx_node* idx = elt->idx();
        err = ubifs_read_node(c, idx, UBIFS_IDX_NODE, len, lnum, offs);
        if (err) goto out_free;
        int child_cnt = idx->child_cnt;
        if (child_cnt < 1 || child_cnt > c->fanout) {
            bad = 1;
            goto out_dump;
        }
        bool is_root = path.next == &elt->list;
        if (is_root) {
            // The level and sequence number were stored when this root was remembered. A
            // difference means that the node at this place is no longer the same one.
            if (idx->level != c->old_zroot_level) {
                bad = 2;
                goto out_dump;
            }
            if (idx->ch.sqnum != c->old_zroot_sqnum) {
                bad = 3;
                goto out_dump;
            }
            // No branch leads to the root, so its own first key serves as the lower limit and the
            // range test below passes for it.
            key_read(idx_branch(c, idx, 0)->key, &lower_key);
        }
        if (idx->level + 1 != last_level) {
            bad = 3;
            goto out_dump;
        }
        // Children are written before their parent, so a child must carry the lower sequence
        // number.
        if (idx->ch.sqnum >= last_sqnum) {
            bad = 4;
            goto out_dump;
        }
        // The node's keys must lie between the key of the branch that led here and the key of the
        // branch after it; the first and last key are tested for this. A last key equal to the
        // upper limit is legal only when hashed: with limits 10 and 20, a last key of 20 passes
        // for a hashed key alone.
        ubifs_key l_key, u_key;
        key_read(idx_branch(c, idx, 0)->key, &l_key);
        key_read(idx_branch(c, idx, child_cnt - 1)->key, &u_key);
        if (keys_cmp(&lower_key, &l_key) > 0) {
            bad = 5;
            goto out_dump;
        }
        if (keys_cmp(&upper_key, &u_key) < 0) {
            bad = 6;
            goto out_dump;
        }
        if (keys_eq(&upper_key, &u_key) && !is_hash_key(&u_key)) {
            bad = 7;
            goto out_dump;
        }
        if (idx->level) {
            iip = 0;
        } else {
            // Back up to the nearest node with a branch right of the one taken.
            for (;;) {
                // iip is saved before the element is freed. For a leaf reached by branch 2 of a
                // node with 3 children, 2 + 1 < 3 fails, so that node is dropped as well and its
                // own iip is tried one level up.
                int from = elt->iip;
                list_del(&elt->list);
                kfree(elt);
                elt = nullptr;
                // An empty path means that the root has no branch left, so the walk is complete.
                if (list_empty(&path)) goto done;
                elt = list_last_entry(&path, old_idx_elt, list);
                if (from + 1 < elt->idx()->child_cnt) {
                    iip = from + 1;
                    break;
                }
            }
        }
        // Into branch iip of the last node on the path.
        idx = elt->idx();
        const ubifs_branch* br = idx_branch(c, idx, iip);
        key_read(br->key, &lower_key);
        // The key of the next branch limits the child from above. The last branch has no right
        // neighbour and takes over the limit its own node was given.
        if (iip + 1 < idx->child_cnt)
            key_read(idx_branch(c, idx, iip + 1)->key, &upper_key);
        else
            upper_key = elt->upper_key;
        last_level = idx->level;
        last_sqnum = idx->ch.sqnum;
        lnum = static_cast<int>(br->lnum);
        offs = static_cast<int>(br->offs);
        len = static_cast<int>(br->len);
    }
done:
    // Only a walk without errors moves on to the new root; after a failure the old one stays
    // remembered.
    return dbg_old_index_check_init(c, root);

out_dump:
    ubifs_err(c, "dumping index node (iip=%d)", elt->iip);
    ubifs_dump_node(c, elt->idx());
    // If the list head comes before elt, elt is the root and has no parent to show.
    if (elt->list.prev != &path) {
        ubifs_err(c, "dumping parent index node");
        ubifs_dump_node(c, list_entry(elt->list.prev, old_idx_elt, list)->idx());
    }
    ubifs_err(c, "failed, error %d", bad);
    err = -EINVAL;
out_free:
    while (!list_empty(&path)) {
        old_idx_elt* e = list_first_entry(&path, old_idx_elt, list);
        list_del(&e->list);
        kfree(e);
    }
    return err;
}

// Collects its figures in stages: the growth figures and the available space under space_lock,
// then the free space with that lock released. On a busy mount the available and free figures may
// thus belong to slightly different moments.
void ubifs_dump_budg(ubifs_info* c) {
    ubifs_lp_stats lst;
    ubifs_get_lp_stats(c, &lst);
    spin_lock(&c->space_lock);
    long long idx_growth = c->idx_growth, data_growth = c->data_growth, dd_growth = c->dd_growth;
    long long uncommitted = c->uncommitted_idx;
    int min_idx_lebs = c->min_idx_lebs;
    unsigned nospace = c->nospace, nospace_rp = c->nospace_rp;
    long long available = ubifs_calc_available(c, min_idx_lebs);
    spin_unlock(&c->space_lock);
    long long free = ubifs_get_free_space(c);
    spin_lock(&dbg_lock);
    printk(KERN_ERR "(pid %d) Budgeting info: data budget sum %lld, total budget sum %lld\n", current->pid,
           data_growth + dd_growth, data_growth + dd_growth + idx_growth);
    printk(KERN_ERR "\tbudg_data_growth %lld, budg_dd_growth %lld, budg_idx_growth %lld\n", data_growth, dd_growth,
           idx_growth);
    printk(KERN_ERR "\tmin_idx_lebs %d, old_idx_sz %llu, uncommitted_idx %lld\n", min_idx_lebs,
           static_cast<unsigned long long>(c->old_idx_sz), uncommitted);
    printk(KERN_ERR "\tpage_budget %d, inode_budget %d, dent_budget %d\n", c->page_budget, c->inode_budget,
           c->dent_budget);
    printk(KERN_ERR "\tnospace %u, nospace_rp %u\n", nospace, nospace_rp);
    printk(KERN_ERR "\tdark_wm %d, dead_wm %d, max_idx_node_sz %d\n", c->dark_wm, c->dead_wm, c->max_idx_node_sz);
    printk(KERN_ERR "\tfreeable_cnt %d, calc_idx_sz %lld, idx_gc_cnt %d\n", c->freeable_cnt, c->calc_idx_sz,
           c->idx_gc_cnt);
    printk(KERN_ERR "\tdirty_zn_cnt %d, clean_zn_cnt %d\n", c->dirty_zn_cnt, c->clean_zn_cnt);
    printk(KERN_ERR "\tgc_lnum %d, ihead_lnum %d\n", c->gc_lnum, c->ihead_lnum);
    for (int i = 0; i < c->jhead_cnt && c->jheads; i++)
        printk(KERN_ERR "\tjhead %d\t LEB %d\n", i, c->jheads[i].wbuf.lnum);
    // buds_lock is taken inside dbg_lock here, so code that holds buds_lock must not start a dump
    // that takes dbg_lock.
    spin_lock(&c->buds_lock);
    for (rbtree_node* p = rb_first(&c->buds); p; p = rb_next(p)) {
        const ubifs_bud* bud = rb_entry(p, ubifs_bud, rb);
        printk(KERN_ERR "\tbud LEB %d\n", bud->lnum);
    }
    for (const ubifs_bud* bud : list_entries<&ubifs_bud::list>(&c->old_buds))
        printk(KERN_ERR "\told bud LEB %d\n", bud->lnum);
    spin_unlock(&c->buds_lock);
    printk(KERN_ERR "\tcommit state %d (%s)\n", c->cmt_state, dbg_cstate(c->cmt_state));
    printk(KERN_ERR "Budgeting predictions:\n");
    printk(KERN_ERR "\tavailable: %lld, outstanding %lld, free %lld\n", available, data_growth + dd_growth,
           free);
    spin_unlock(&dbg_lock);
    // ubifs_dump_lstats takes dbg_lock itself, so it has to wait until the lock is released above.
    ubifs_dump_lstats(&lst);
}

namespace {

// The free space as budgeting would find it after a fresh start: a past
// failure to budget must not make the two figures differ.
long long space_now(ubifs_info* c) {
    // The flags are cleared in the mount itself and are not put back, so asking for this figure
    // also changes the state that budgeting sees afterwards.
    spin_lock(&c->space_lock);
    c->nospace = c->nospace_rp = 0;
    spin_unlock(&c->space_lock);
    return ubifs_get_free_space(c);
}

}  // namespace

// Takes the snapshot that dbg_check_space_info works from. Only the free figure is compared later;
// the others are printed beside the current values when it differs.
void dbg_save_space_info(ubifs_info* c) {
    auto& s = c->saved_space;
    spin_lock(&c->space_lock);
    s.lst = c->lst;
    s.data_growth = c->data_growth;
    s.dd_growth = c->dd_growth;
    s.idx_growth = c->idx_growth;
    s.min_idx_lebs = c->min_idx_lebs;
    s.idx_gc_cnt = c->idx_gc_cnt;
    spin_unlock(&c->space_lock);
    s.free = space_now(c);
}

// dbg_save_space_info must have run before, with nothing in between that really uses or frees
// space. Any difference is an error, more space as well as less.
int dbg_check_space_info(ubifs_info* c) {
    const auto& s = c->saved_space;
    long long free = space_now(c);
    if (free == s.free) return 0;
    ubifs_err(c, "free space changed from %lld to %lld", s.free, free);
    ubifs_msg(c, "saved lprops statistics dump");
    ubifs_dump_lstats(&s.lst);
    ubifs_msg(c, "saved budgeting info dump");
    printk(KERN_ERR "	budg_data_growth %lld, budg_dd_growth %lld, budg_idx_growth %lld\n", s.data_growth,
           s.dd_growth, s.idx_growth);
    printk(KERN_ERR "	min_idx_lebs %d, idx_gc_cnt %d\n", s.min_idx_lebs, s.idx_gc_cnt);
    ubifs_msg(c, "current lprops statistics and budgeting info dump");
    ubifs_dump_budg(c);
    dump_stack();
    return -EINVAL;
}

namespace {

// The space of one LEB as its nodes show it, added to lst; 0, or -EINVAL
// (after a report) when the LEB's record says otherwise.
int check_leb_space(ubifs_info* c, const leb_props* lp, void* buf, ubifs_lp_stats* lst) {
    int lnum = lp->lnum;
    // The record is taken at its word: a LEB recorded as wholly free is counted as empty without a
    // scan.
    if (lp->free == c->leb_size) {
        lst->empty_lebs++;
        lst->total_free += c->leb_size;
        lst->total_dark += ubifs_calc_dark(c, c->leb_size);
        return 0;
    }
    // Nothing in this LEB is recorded as used, so it is not scanned either. Free and dirty
    // together fill it, so its dark space is worked out for the whole LEB.
    if (lp->free + lp->dirty == c->leb_size && !(lp->flags & LEB_INDEX)) {
        lst->total_free += lp->free;
        lst->total_dirty += lp->dirty;
        lst->total_dark += ubifs_calc_dark(c, c->leb_size);
        return 0;
    }
    ubifs_scan_leb* sleb = ubifs_scan(c, lnum, 0, buf, 0);
    if (IS_ERR(sleb)) {
        if (PTR_ERR(sleb) == -EUCLEAN) {
            ubifs_dump_lprops(c);
            ubifs_dump_budg(c);
        }
        return PTR_ERR(sleb);
    }
    int is_idx = -1, used = 0, err = 0;
    ubifs_scan_node* snod;
    list_for_each_entry(snod, &sleb->nodes, list) {
        cond_resched();
        // The first node settles the kind for the whole LEB; -1 means that no node has been seen
        // yet.
        if (is_idx == -1) is_idx = snod->type == UBIFS_IDX_NODE;
        if (is_idx && snod->type != UBIFS_IDX_NODE) {
            ubifs_err(c, "indexing node in data LEB %d:%d", lnum, snod->offs);
            err = -EINVAL;
            break;
        }
        int level = 0;
        if (snod->type == UBIFS_IDX_NODE) {
            auto* idx = static_cast<ubifs_idx_node*>(snod->node);
            // An index node is looked up by the key of its first branch together with its level.
            // Other nodes are looked up by their own key at level 0.
            key_read(reinterpret_cast<ubifs_branch*>(idx->branches)->key, &snod->key);
            level = idx->level;
        } else if (snod->type != UBIFS_INO_NODE && snod->type != UBIFS_DATA_NODE &&
                   snod->type != UBIFS_DENT_NODE && snod->type != UBIFS_XENT_NODE) {
            continue;  // truncation nodes are never referred to
        }
        int found = ubifs_tnc_has_node(c, &snod->key, level, lnum, snod->offs, is_idx);
        if (found < 0) {
            err = found;
            break;
        }
        // Only nodes that the index still refers to count as used, each rounded up to 8 bytes: a
        // node of 61 bytes takes 64.
        if (found) used += ubifs_align8(snod->len);
    }
    // Everything past endpt is free, and what lies before it without being used is dirty. In a LEB
    // of 131072 bytes with endpt 40960 and 30720 bytes used, free is 90112 and dirty is 10240.
    int free = c->leb_size - sleb->endpt;
    int dirty = sleb->endpt - used;
    ubifs_scan_destroy(sleb);
    if (err) return err;
    if (is_idx == -1) is_idx = 0;
    if (free > c->leb_size || free < 0 || dirty > c->leb_size || dirty < 0) {
        ubifs_err(c, "bad calculated accounting for LEB %d: free %d, dirty %d", lnum, free, dirty);
        return -EINVAL;
    }
    // This applies only when the record and the scan agree that nothing is in use. The record's
    // split is then taken over, so the comparison below passes and leftover index nodes do not
    // make this an index LEB.
    if (lp->free + lp->dirty == c->leb_size && free + dirty == c->leb_size &&
        ((is_idx && !(lp->flags & LEB_INDEX)) || (!is_idx && free == c->leb_size) || lp->free == c->leb_size)) {
        // Freeable or empty: what is left in it does not matter.
        free = lp->free;
        dirty = lp->dirty;
        is_idx = 0;
    }
    // Equal sums mean equal used space, so only the split between free and dirty can differ, and
    // the record's is accepted. A record of 8192 free and 0 dirty passes against a scan of 4096
    // and 4096. The LEB at ihead_lnum gets no such allowance.
    if (is_idx && lp->free + lp->dirty == free + dirty && lnum != c->ihead_lnum) {
        // Nodes of the old index may still count as used in the record.
        free = lp->free;
        dirty = lp->dirty;
    }
    if (lp->free != free || lp->dirty != dirty) {
        ubifs_err(c, "bad accounting of LEB %d: free %d, dirty %d flags %#x, should be free %d, dirty %d", lnum,
                  lp->free, lp->dirty, lp->flags, free, dirty);
        ubifs_dump_leb(c, lnum);
        return -EINVAL;
    }
    if (is_idx && !(lp->flags & LEB_INDEX)) {
        ubifs_err(c, "indexing node without indexing flag");
        ubifs_dump_lprop(c, lp);
        return -EINVAL;
    }
    if (!is_idx && (lp->flags & LEB_INDEX)) {
        ubifs_err(c, "data node with indexing flag");
        ubifs_dump_lprop(c, lp);
        return -EINVAL;
    }
    if (free == c->leb_size) lst->empty_lebs++;
    if (is_idx) lst->idx_lebs++;
    lst->total_free += free;
    lst->total_dirty += dirty;
    // Used, dead and dark space are summed for non-index LEBs only. Unused space below dead_wm
    // goes wholly to dead; otherwise ubifs_calc_dark gives the dark share, so one LEB never adds
    // to both.
    if (!(lp->flags & LEB_INDEX)) {
        lst->total_used += c->leb_size - free - dirty;
        int spc = free + dirty;
        if (spc < c->dead_wm) lst->total_dead += spc;
        else lst->total_dark += ubifs_calc_dark(c, spc);
    }
    return 0;
}

}  // namespace

// Checks the record of each main-area LEB and compares the sums with the statistics the mount
// keeps. The first bad LEB ends the loop, and the sums are compared only if all LEBs passed. Nodes
// and records must stand still meanwhile, or the sums would mix different states; do_commit calls
// this with commit_sem held for writing.
int dbg_check_lprops(ubifs_info* c) {
    if (!ubifs_dbg.chk_lprops && !c->dbg.chk_lprops) return 0;
    // What the write-buffers hold must be on the flash to be scanned.
    for (int i = 0; i < c->jhead_cnt; i++) {
        int err = ubifs_wbuf_sync(&c->jheads[i].wbuf);
        if (err) return err;
    }
    void* buf = vmalloc(c->leb_size);
    if (!buf) return -ENOMEM;
    ubifs_lp_stats lst = {};
    int err = 0;
    for (int lnum = c->main_first; lnum < c->leb_cnt && !err; lnum++) {
        mutex_lock(&c->lp_mutex);
        const leb_props* found = ubifs_lpt_lookup(c, lnum);
        leb_props lp = {};
        if (IS_ERR(found)) err = PTR_ERR(found);
        else err = dbg_check_lprops_cat(c, found);
        // The record is copied while lp_mutex is held, as found must not be used after the
        // release. check_leb_space has to run without the mutex, because its reports can go
        // through ubifs_dump_lprops, which takes it.
        if (!err) lp = *found;
        ubifs_release_lprops(c);
        if (!err) err = check_leb_space(c, &lp, buf, &lst);
    }
    vfree(buf);
    if (err) return err;
    ubifs_lp_stats kept;
    ubifs_get_lp_stats(c, &kept);
    if (lst.empty_lebs != kept.empty_lebs || lst.idx_lebs != kept.idx_lebs || lst.total_free != kept.total_free ||
        lst.total_dirty != kept.total_dirty || lst.total_used != kept.total_used) {
        ubifs_err(c, "bad overall accounting");
        ubifs_err(c, "calculated: empty_lebs %d, idx_lebs %d, total_free %lld, total_dirty %lld, total_used %lld",
                  lst.empty_lebs, lst.idx_lebs, lst.total_free, lst.total_dirty, lst.total_used);
        ubifs_err(c, "read from lprops: empty_lebs %d, idx_lebs %d, total_free %lld, total_dirty %lld, total_used %lld",
                  kept.empty_lebs, kept.idx_lebs, kept.total_free, kept.total_dirty, kept.total_used);
        return -EINVAL;
    }
    if (lst.total_dead != kept.total_dead || lst.total_dark != kept.total_dark) {
        ubifs_err(c, "bad dead/dark space accounting");
        ubifs_err(c, "calculated: total_dead %lld, total_dark %lld", lst.total_dead, lst.total_dark);
        ubifs_err(c, "read from lprops: total_dead %lld, total_dark %lld", kept.total_dead, kept.total_dark);
        return -EINVAL;
    }
    mutex_lock(&c->lp_mutex);
    err = dbg_check_cats(c);
    ubifs_release_lprops(c);
    return err;
}

// Reads the fields without taking a lock, so on a busy inode they may belong to different moments.
// For a directory it goes on to list the entries through the index.
void ubifs_dump_inode(ubifs_info* c, const inode* i) {
    const ubifs_inode* ui = ubifs_inode_of(i);
    printk(KERN_ERR "Dump in-memory inode:\n");
    printk(KERN_ERR "\tinode          %lu\n\tsize           %llu\n\tnlink          %u\n\tuid            %u\n"
           "\tgid            %u\n",
           i->i_ino, static_cast<unsigned long long>(i->i_size), i->i_nlink, i->i_uid, i->i_gid);
    printk(KERN_ERR "\tatime          %ld.%ld\n\tmtime          %ld.%ld\n\tctime          %ld.%ld\n",
           static_cast<long>(i->i_atime.tv_sec), static_cast<long>(i->i_atime.tv_nsec),
           static_cast<long>(i->i_mtime.tv_sec), static_cast<long>(i->i_mtime.tv_nsec),
           static_cast<long>(i->i_ctime.tv_sec), static_cast<long>(i->i_ctime.tv_nsec));
    printk(KERN_ERR "\tcreat_sqnum    %llu\n\txattr_size     %u\n\txattr_cnt      %u\n\txattr_names    %u\n"
           "\tdirty          %u\n\txattr          %u\n\tbulk_read      %u\n",
           static_cast<unsigned long long>(ui->creat_sqnum), ui->xattr_size, ui->xattr_cnt, ui->xattr_names,
           ui->dirty, ui->xattr, ui->bulk_read);
    printk(KERN_ERR "\tsynced_i_size  %llu\n\tui_size        %llu\n\tflags          %d\n\tcompr_type     %d\n"
           "\tlast_page_read %lu\n\tread_in_a_row  %lu\n\tdata_len       %d\n",
           static_cast<unsigned long long>(ui->synced_i_size), static_cast<unsigned long long>(ui->ui_size),
           ui->flags, ui->compr_type, ui->last_page_read, ui->read_in_a_row, ui->data_len);
    if (!S_ISDIR(i->i_mode)) return;
    printk(KERN_ERR "List of directory entries:\n");
    ubifs_key key;
    // Hash 0 is the lowest a direntry key can have, so the first lookup starts at the beginning of
    // the directory.
    key_make(&key, static_cast<u32>(i->i_ino), UBIFS_DENT_KEY, 0);
    ubifs_dent_node* pdent = nullptr;
    for (int count = 0;; count++) {
        auto* dent = static_cast<ubifs_dent_node*>(
            ubifs_tnc_next_ent(c, &key, pdent ? reinterpret_cast<const char*>(pdent->name) : nullptr,
                               pdent ? pdent->nlen : 0));
        // -ENOENT is the normal end of the listing and is not printed; any other error is shown
        // and ends it too.
        if (IS_ERR(dent)) {
            if (PTR_ERR(dent) != -ENOENT) printk(KERN_ERR "error %ld while looking for direntry\n", PTR_ERR(dent));
            break;
        }
        printk(KERN_ERR "\t%d: inode %llu, type %d, len %d: %.*s\n", count,
               static_cast<unsigned long long>(dent->inum), dent->type, dent->nlen, dent->nlen,
               reinterpret_cast<const char*>(dent->name));
        key_read(dent->key, &key);
        // The previous entry owns the name handed to the lookup, so it is freed only after the
        // next entry has been fetched. The name is needed beside the key because several names can
        // share one hash.
        kfree(pdent);
        pdent = dent;
    }
    kfree(pdent);
}

namespace {

// Adds the on-flash size of one znode to the total behind priv: the fixed part plus one branch
// with its key per child, rounded up to 8 bytes. A node that comes to 92 bytes counts as 96.
int add_size(ubifs_info* c, ubifs_znode* znode, void* priv) {
    *static_cast<long long*>(priv) +=
        ubifs_align8(UBIFS_IDX_NODE_SZ + (UBIFS_BRANCH_SZ + c->key_len) * znode->child_cnt);
    return 0;
}

}  // namespace

// The sum is made of aligned node sizes, so idx_size must have been counted the same way, or a
// sound index fails the test.
int dbg_check_idx_size(ubifs_info* c, long long idx_size) {
    if (!ubifs_dbg.chk_index && !c->dbg.chk_index) return 0;
    long long calc = 0;
    int err = dbg_walk_index(c, nullptr, add_size, &calc);
    if (err) {
        ubifs_err(c, "error %d while walking the index", err);
        return err;
    }
    if (calc != idx_size) {
        ubifs_err(c, "index size check failed: calculated size is %lld, should be %lld", calc, idx_size);
        dump_stack();
        return -EINVAL;
    }
    return 0;
}

// Recomputes a directory's size and link count from its entries. No lock is taken, so the caller
// must keep the directory from changing during the walk. Only subdirectories add a link: two files
// and one subdirectory give 2 + 1 = 3.
int dbg_check_dir(ubifs_info* c, const inode* dir) {
    if (!S_ISDIR(dir->i_mode) || (!ubifs_dbg.chk_gen && !c->dbg.chk_gen)) return 0;
    // The directory's inode node counts in its size, and "." and ".." in
    // its link count.
    long long size = UBIFS_INO_NODE_SZ;
    unsigned nlink = 2;
    ubifs_key key;
    key_make(&key, static_cast<u32>(dir->i_ino), UBIFS_DENT_KEY, 0);
    ubifs_dent_node* pdent = nullptr;
    for (;;) {
        auto* dent = static_cast<ubifs_dent_node*>(
            ubifs_tnc_next_ent(c, &key, pdent ? reinterpret_cast<const char*>(pdent->name) : nullptr,
                               pdent ? pdent->nlen : 0));
        if (IS_ERR(dent)) {
            int err = PTR_ERR(dent);
            // Freed before the error code is looked at, so neither the normal end nor an error
            // return leaves an entry allocated.
            kfree(pdent);
            if (err == -ENOENT) break;
            return err;
        }
        // An entry counts with its fixed part, its name and one more byte, rounded up to 8. Code
        // that changes the directory's size must use the same sum.
        size += ubifs_align8(UBIFS_DENT_NODE_SZ + dent->nlen + 1);
        if (dent->type == UBIFS_ITYPE_DIR) nlink++;
        key_read(dent->key, &key);
        kfree(pdent);
        pdent = dent;
    }
    if (size != dir->i_size) {
        ubifs_err(c, "directory inode %lu has size %llu, but calculated size is %llu", dir->i_ino,
                  static_cast<unsigned long long>(dir->i_size), static_cast<unsigned long long>(size));
        ubifs_dump_inode(c, dir);
        dump_stack();
        return -EINVAL;
    }
    if (nlink != dir->i_nlink) {
        ubifs_err(c, "directory inode %lu has nlink %u, but calculated nlink is %u", dir->i_ino, dir->i_nlink,
                  nlink);
        ubifs_dump_inode(c, dir);
        dump_stack();
        return -EINVAL;
    }
    return 0;
}

// The two sizes may differ only while the inode is dirty, because a clean inode has no write
// pending that would bring them together. ui_mutex is taken before ui_lock, and both are held so
// that the sizes and the dirty flag are read as one state.
int dbg_check_synced_i_size(const ubifs_info* c, inode* i) {
    if (!S_ISREG(i->i_mode) || (!ubifs_dbg.chk_gen && !c->dbg.chk_gen)) return 0;
    ubifs_inode* ui = ubifs_inode_of(i);
    int err = 0;
    mutex_lock(&ui->ui_mutex);
    spin_lock(&ui->ui_lock);
    if (ui->ui_size != ui->synced_i_size && !ui->dirty) {
        ubifs_err(c, "ui_size is %lld, synced_i_size is %lld, but inode is clean", static_cast<long long>(ui->ui_size),
                  static_cast<long long>(ui->synced_i_size));
        ubifs_err(c, "i_ino %lu, i_mode %#x, i_size %lld", i->i_ino, i->i_mode, static_cast<long long>(i->i_size));
        dump_stack();
        err = -EINVAL;
    }
    spin_unlock(&ui->ui_lock);
    mutex_unlock(&ui->ui_mutex);
    return err;
}
