// UBIFS journal replay: the log names the buds written since the last
// commit; every node in them is applied to the index in sequence order.
#include <ulvek/errno.h>
#include <ulvek/list_sort.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "ubifs.h"

namespace {

// Works in passes run by ubifs_replay_journal: log LEBs yield bud_entry records, scanning those
// buds yields replay_entry records, the sorted entries change the index, and the buds' space
// figures then go into lprops. The lists replay_buds and replay_list on c carry the work between
// passes and are emptied on success and failure alike. Buds of different journal heads can
// interleave in sequence, so the index is left alone until all buds are scanned and their nodes
// sorted. Scanning also raises max_sqnum and highest_inum, and reading the log moves the log head.
struct replay_entry {
    int lnum, offs, len;
    unsigned deletion : 1;
    u64 sqnum;
    list_link list;
    ubifs_key key;
    // Own zero-terminated copy, since the scan buffer is reused for the next bud; null except for
    // directory and extended attribute entries.
    char* name;
    int nlen;
    // Truncations set both. Inode entries keep their size and data entries the end of their data
    // in new_size; names leave both zero.
    long long old_size, new_size;
};

// Holds a bud's space figures from its scan until set_bud_lprops stores them. The entry is freed
// with the replay, the ubifs_bud it points at is not.
struct bud_entry {
    list_link list;
    ubifs_bud* bud;
    u64 sqnum;
    int free;
    // Bytes from the bud's start to the end of its written part not counted as used: padding, and
    // nodes that stand for deletions.
    int dirty;
};

}  // namespace

int ubifs_validate_entry(const ubifs_info* c, const ubifs_dent_node* dent) {
    ubifs_key key;
    key_read(dent->key, &key);
    int key_t = key_type(&key);
    int nlen = dent->nlen;
    // The length test comes first, so name[nlen] is known to lie within the node's stated length
    // before it is read. A 5-byte name needs a node of UBIFS_DENT_NODE_SZ + 6 bytes. A zero inside
    // the name is refused, and so is an inode number wider than 32 bits.
    if (static_cast<int>(dent->ch.len) != nlen + UBIFS_DENT_NODE_SZ + 1 || dent->type >= UBIFS_ITYPES_CNT ||
        nlen > UBIFS_MAX_NLEN || dent->name[nlen] != 0 || memchr(dent->name, 0, nlen) ||
        (dent->inum >> 32)) {
        ubifs_err(c, "bad %s node", key_t == UBIFS_DENT_KEY ? "directory entry" : "extended attribute entry");
        return -EINVAL;
    }
    if (key_t != UBIFS_DENT_KEY && key_t != UBIFS_XENT_KEY) {
        ubifs_err(c, "bad key type %d", key_t);
        return -EINVAL;
    }
    return 0;
}

// Copies key and name, so the caller may drop its scan afterwards. On -ENOMEM nothing is queued
// and *used is unchanged.
static int insert_entry(ubifs_info* c, int lnum, int offs, int len, const ubifs_key* key, u64 sqnum, bool deletion,
                        int* used, long long old_size, long long new_size, const char* name, int nlen) {
    // Runs for deletions too, so highest_inum also covers inodes the journal removed.
    if (key_inum(key) >= c->highest_inum) c->highest_inum = key_inum(key);
    auto* r = static_cast<replay_entry*>(kzalloc(sizeof(replay_entry), GFP_KERNEL));
    if (!r) return -ENOMEM;
    if (name) {
        r->name = static_cast<char*>(kmalloc(nlen + 1, GFP_KERNEL));
        if (!r->name) {
            kfree(r);
            return -ENOMEM;
        }
        memcpy(r->name, name, nlen);
        r->name[nlen] = 0;
        r->nlen = nlen;
    }
    // Nodes are aligned to 8 bytes, so one of 161 bytes takes 168. A deletion's node gets no index
    // entry, so its space is left to count as dirty.
    if (!deletion) *used += ubifs_align8(len);
    r->lnum = lnum;
    r->offs = offs;
    r->len = len;
    r->deletion = deletion;
    r->sqnum = sqnum;
    r->key = *key;
    r->old_size = old_size;
    r->new_size = new_size;
    list_add_tail(&r->list, &c->replay_list);
    return 0;
}

// Ascending order makes the latest node for a key the last one applied. Two nodes are not expected
// to share a number, so equality is asserted, not ordered.
static int replay_entries_cmp(void*, list_link* a, list_link* b) {
    auto* ra = list_entry(a, replay_entry, list);
    auto* rb = list_entry(b, replay_entry, list);
    ubifs_assert(ra->sqnum != rb->sqnum);
    return ra->sqnum > rb->sqnum ? 1 : -1;
}

// The index change of one entry.
static int apply_to_index(ubifs_info* c, const replay_entry* r) {
    // Different names can hash to the same key; the name is passed along to tell such entries
    // apart.
    if (is_hash_key(&r->key)) {
        if (r->deletion) return ubifs_tnc_remove_nm(c, &r->key, r->name, r->nlen);
        return ubifs_tnc_add_nm(c, &r->key, r->lnum, r->offs, r->len, r->name, r->nlen);
    }
    if (!r->deletion) return ubifs_tnc_add(c, &r->key, r->lnum, r->offs, r->len);
    switch (key_type(&r->key)) {
    case UBIFS_INO_KEY: return ubifs_tnc_remove_ino(c, key_inum(&r->key));
    case UBIFS_TRUN_KEY: {
        u32 inum = key_inum(&r->key);
        // Blocks wholly past the new end go. With 4096-byte blocks, cutting 10000 to 5000 gives
        // min_blk 1 raised to 2 and max_blk 2: block 2 is removed, and block 1, cut partway,
        // stays. Cutting 6000 to 5000 gives 2 and 1, an empty range.
        u32 min_blk = static_cast<u32>(r->new_size / UBIFS_BLOCK_SIZE);
        if (r->new_size & (UBIFS_BLOCK_SIZE - 1)) min_blk++;
        u32 max_blk = static_cast<u32>(r->old_size / UBIFS_BLOCK_SIZE);
        // An old size on a block boundary has no byte in the block starting there: 8192 gives 2,
        // lowered to 1. This can't wrap below zero, because replay_bud demands old_size > new_size
        // >= 0.
        if ((r->old_size & (UBIFS_BLOCK_SIZE - 1)) == 0) max_blk--;
        // Sizes are checked against max_inode_sz, which keeps blocks in the key's 29 bits.
        ubifs_assert(max_blk < (1U << UBIFS_S_KEY_BLOCK_BITS));
        ubifs_key min_key, max_key;
        data_key_init(&min_key, inum, min_blk);
        data_key_init(&max_key, inum, max_blk);
        return ubifs_tnc_remove_range(c, &min_key, &max_key);
    }
    default: return ubifs_tnc_remove(c, &r->key);
    }
}

static int apply_entry(ubifs_info* c, replay_entry* r) {
    c->replay_sqnum = r->sqnum;
    int err = apply_to_index(c, r);
    // Sizes seen after an unclean stop, for the inode sizes fixed later.
    if (!err && c->need_recovery && !is_hash_key(&r->key))
        err = ubifs_recover_size_accum(c, &r->key, r->deletion, r->new_size);
    return err;
}

static bool is_last_bud(ubifs_info* c, ubifs_bud* bud) {
    ubifs_jhead* jh = &c->jheads[bud->jhead];
    if (list_is_last(&bud->list, &jh->buds_list)) return true;
    // The last bud may not hold a node yet: then this one counts as last.
    ubifs_bud* next = list_entry(bud->list.next, ubifs_bud, list);
    if (!list_is_last(&next->list, &jh->buds_list)) return false;
    u32 data;
    // Erased flash reads as 0xFF, while a written node would begin with its magic number. If the
    // read fails the answer is false, and the bud gets the ordinary scan instead of recovery.
    if (ubifs_leb_read(c, next->lnum, &data, next->start, 4, 1)) return false;
    return data == 0xFFFFFFFF;
}

// Entries queued before a failure stay on replay_list for the caller to free. The label out passes
// err on; bad also dumps the offending node.
static int replay_bud(ubifs_info* c, bud_entry* b) {
    int lnum = b->bud->lnum, offs = b->bud->start, used = 0, err = 0;
    ubifs_scan_leb* sleb;
    if (c->need_recovery && is_last_bud(c, b->bud)) {
        // A head's last LEB may end in a write torn by the stop.
        sleb = ubifs_recover_leb(c, lnum, offs, c->sbuf, b->bud->jhead);
    } else {
        sleb = ubifs_scan(c, lnum, offs, c->sbuf, 0);
    }
    if (IS_ERR(sleb)) return PTR_ERR(sleb);

    ubifs_scan_node* snod;
    list_for_each_entry(snod, &sleb->nodes, list) {
        cond_resched();
        // Tested before max_sqnum is raised, so a refused number does not become the maximum.
        if (snod->sqnum >= 0xFFFFFFFFFF000000ULL) {
            ubifs_err(c, "file system's life ended");
            goto bad;
        }
        if (snod->sqnum > c->max_sqnum) c->max_sqnum = snod->sqnum;
        switch (snod->type) {
        case UBIFS_INO_NODE: {
            auto* ino = static_cast<ubifs_ino_node*>(snod->node);
            // A link count of zero turns the entry into a removal of the inode.
            err = insert_entry(c, lnum, snod->offs, snod->len, &snod->key, snod->sqnum, ino->nlink == 0, &used, 0,
                               static_cast<long long>(ino->size), nullptr, 0);
            break;
        }
        case UBIFS_DATA_NODE: {
            auto* dn = static_cast<ubifs_data_node*>(snod->node);
            // The file size this node implies: block 3 holding 100 bytes gives 12388. The cast
            // makes the product 64-bit; in 32 bits it would wrap for offsets from 4 GiB up.
            long long new_size = static_cast<long long>(key_block(&snod->key)) * UBIFS_BLOCK_SIZE + dn->size;
            err = insert_entry(c, lnum, snod->offs, snod->len, &snod->key, snod->sqnum, false, &used, 0, new_size,
                               nullptr, 0);
            break;
        }
        case UBIFS_DENT_NODE:
        case UBIFS_XENT_NODE: {
            auto* dent = static_cast<ubifs_dent_node*>(snod->node);
            // Must pass before nlen bytes of the name are copied. A zero inum then means the name
            // was removed.
            if (ubifs_validate_entry(c, dent)) goto bad;
            err = insert_entry(c, lnum, snod->offs, snod->len, &snod->key, snod->sqnum, dent->inum == 0, &used, 0,
                               0, reinterpret_cast<const char*>(dent->name), dent->nlen);
            break;
        }
        case UBIFS_TRUN_NODE: {
            auto* trun = static_cast<ubifs_trun_node*>(snod->node);
            long long old_size = static_cast<long long>(trun->old_size);
            long long new_size = static_cast<long long>(trun->new_size);
            // The stored sizes are cast to signed, so a huge one can turn up negative; hence the
            // tests against zero.
            if (old_size < 0 || old_size > c->max_inode_sz || new_size < 0 || new_size > c->max_inode_sz ||
                old_size <= new_size) {
                ubifs_err(c, "bad truncation node");
                goto bad;
            }
            ubifs_key key;
            // The entry gets a key built from the inode number, whose type leads apply_to_index to
            // the range removal.
            key_make(&key, trun->inum, UBIFS_TRUN_KEY, 0);
            err = insert_entry(c, lnum, snod->offs, snod->len, &key, snod->sqnum, true, &used, old_size, new_size,
                               nullptr, 0);
            break;
        }
        default:
            ubifs_err(c, "unexpected node type %d in bud LEB %d:%d", snod->type, lnum, snod->offs);
            err = -EINVAL;
            goto bad;
        }
        if (err) goto out;
    }
    ubifs_assert(ubifs_search_bud(c, lnum));
    ubifs_assert(sleb->endpt - offs >= used);
    ubifs_assert(sleb->endpt % c->min_io_size == 0);
    // With a LEB of 131072 bytes, a bud starting at 2048, endpt 10240 and 6000 bytes used, dirty
    // is 2192 and free is 120832.
    b->dirty = sleb->endpt - offs - used;
    b->free = c->leb_size - sleb->endpt;
out:
    ubifs_scan_destroy(sleb);
    return err;

bad:
    ubifs_err(c, "bad node is at LEB %d:%d", lnum, snod->offs);
    ubifs_dump_node(c, snod->node);
    ubifs_scan_destroy(sleb);
    return -EINVAL;
}

// Both allocations are checked together, as kfree accepts null. Once ubifs_add_bud has run,
// validate_ref can find the bud by its LEB.
static int add_replay_bud(ubifs_info* c, int lnum, int offs, int jhead, u64 sqnum) {
    auto* bud = static_cast<ubifs_bud*>(kmalloc(sizeof(ubifs_bud), GFP_KERNEL));
    auto* b = static_cast<bud_entry*>(kmalloc(sizeof(bud_entry), GFP_KERNEL));
    if (!bud || !b) {
        kfree(bud);
        kfree(b);
        return -ENOMEM;
    }
    bud->lnum = lnum;
    bud->start = offs;
    bud->jhead = jhead;
    ubifs_add_bud(c, bud);
    b->bud = bud;
    b->sqnum = sqnum;
    b->free = b->dirty = 0;
    list_add_tail(&b->list, &c->replay_buds);
    return 0;
}

// Gives 0 for a new bud, 1 for a repeated reference that can be skipped, and -EINVAL for a bad
// one.
static int validate_ref(const ubifs_info* c, const ubifs_ref_node* ref) {
    int lnum = ref->lnum, offs = ref->offs, jhead = ref->jhead;
    if (jhead < 0 || jhead >= c->jhead_cnt || lnum >= c->leb_cnt || lnum < c->main_first || offs > c->leb_size ||
        offs < 0 || (offs & (c->min_io_size - 1)))
        return -EINVAL;
    ubifs_bud* bud = ubifs_search_bud(const_cast<ubifs_info*>(c), lnum);
    if (bud) {
        // The earlier reference already covers a later offset of the same head. After a start of
        // 4096, a reference at 8192 gives 1, while one at 0 or from another head is an error.
        if (bud->jhead == jhead && bud->start <= offs) return 1;
        ubifs_err(c, "bud at LEB %d:%d was already referred", lnum, offs);
        return -EINVAL;
    }
    return 0;
}

// One log LEB: 1 at the end of the log, 0 to go on, or an error.
static int replay_log_leb(ubifs_info* c, int lnum, int offs, void* sbuf) {
    ubifs_scan_leb* sleb = ubifs_scan(c, lnum, offs, sbuf, c->need_recovery);
    if (IS_ERR(sleb)) {
        if (PTR_ERR(sleb) != -EUCLEAN || !c->need_recovery) return PTR_ERR(sleb);
        // Only the end of the log can have been torn.
        sleb = ubifs_recover_log_leb(c, lnum, offs, sbuf);
        if (IS_ERR(sleb)) return PTR_ERR(sleb);
    }
    int err = 0;
    ubifs_scan_node* snod = nullptr;
    if (sleb->nodes_cnt == 0) {
        err = 1;
        goto out;
    }
    snod = list_first_entry(&sleb->nodes, ubifs_scan_node, list);
    // Zero means no commit start has been read yet. The first log LEB must open with one carrying
    // cmt_no; its sequence number then separates the current log from older LEBs.
    if (c->cs_sqnum == 0) {
        if (snod->type != UBIFS_CS_NODE) {
            ubifs_err(c, "first log node at LEB %d:%d is not CS node", lnum, offs);
            goto out_dump;
        }
        auto* cs = static_cast<ubifs_cs_node*>(snod->node);
        if (cs->cmt_no != c->cmt_no) {
            ubifs_err(c, "first CS node at LEB %d:%d has wrong commit number %llu expected %llu", lnum, offs,
                      static_cast<unsigned long long>(cs->cmt_no), static_cast<unsigned long long>(c->cmt_no));
            goto out_dump;
        }
        c->cs_sqnum = cs->ch.sqnum;
    }
    if (snod->sqnum < c->cs_sqnum) {
        // An older, committed log.
        err = 1;
        goto out;
    }
    if (snod->offs != 0) {
        ubifs_err(c, "first node is not at zero offset");
        goto out_dump;
    }
    list_for_each_entry(snod, &sleb->nodes, list) {
        cond_resched();
        if (snod->sqnum >= 0xFFFFFFFFFF000000ULL) {
            ubifs_err(c, "file system's life ended");
            goto out_dump;
        }
        // The LEB's first node has already passed this test, so an older node further on means
        // damage, not the log's end.
        if (snod->sqnum < c->cs_sqnum) {
            ubifs_err(c, "bad sqnum %llu, commit sqnum %llu", static_cast<unsigned long long>(snod->sqnum),
                      static_cast<unsigned long long>(c->cs_sqnum));
            goto out_dump;
        }
        if (snod->sqnum > c->max_sqnum) c->max_sqnum = snod->sqnum;
        if (snod->type == UBIFS_REF_NODE) {
            auto* ref = static_cast<ubifs_ref_node*>(snod->node);
            int v = validate_ref(c, ref);
            if (v < 0) goto out_dump;
            // Adding the bud twice would queue its nodes twice, with equal sequence numbers.
            if (v == 1) continue;
            err = add_replay_bud(c, ref->lnum, ref->offs, ref->jhead, snod->sqnum);
            if (err) goto out;
        } else if (snod->type == UBIFS_CS_NODE && snod->offs == 0) {
            continue;
        } else {
            ubifs_err(c, "unexpected node in log");
            goto out_dump;
        }
    }
    // Leaves the head just after the last nodes read. The caller compares its LEB number with
    // lhead_lnum to tell an empty first LEB from the end of the log.
    if (sleb->endpt || c->lhead_offs >= c->leb_size) {
        c->lhead_lnum = lnum;
        c->lhead_offs = sleb->endpt;
    }
    err = !sleb->endpt;
out:
    ubifs_scan_destroy(sleb);
    return err;

out_dump:
    ubifs_err(c, "log error detected while replaying the log at LEB %d:%d", lnum, offs + snod->offs);
    ubifs_dump_node(c, snod->node);
    ubifs_scan_destroy(sleb);
    return -EINVAL;
}

// Takes lp_mutex itself; error paths also leave through ubifs_release_lprops, which drops it.
static int set_bud_lprops(ubifs_info* c, bud_entry* b) {
    mutex_lock(&c->lp_mutex);
    int err = 0;
    const leb_props* lp = ubifs_lpt_lookup_dirty(c, b->bud->lnum);
    if (IS_ERR(lp)) {
        err = PTR_ERR(lp);
        goto out;
    }
    {
        int dirty = lp->dirty;
        // A bud starting at 0 has a LEB to itself, so the space lprops show as taken belongs to
        // old contents and is deducted. With 131072 bytes, 31072 free and 100400 dirty, 400
        // remain, to which b->dirty is added.
        if (b->bud->start == 0 && (lp->free != c->leb_size || lp->dirty != 0)) {
            // Garbage-collected after it became a bud, before a commit.
            dirty -= c->leb_size - lp->free;
        }
        lp = ubifs_change_lp(c, lp, b->free, dirty + b->dirty, lp->flags | LEB_TAKEN, 0);
        if (IS_ERR(lp)) {
            err = PTR_ERR(lp);
            goto out;
        }
    }
    if (c->jheads) {
        // Puts the head's write buffer at the bud's first free byte. Buds are visited in log
        // order, so a head's last bud decides where it continues.
        ubifs_wbuf* wbuf = &c->jheads[b->bud->jhead].wbuf;
        err = ubifs_wbuf_seek_nolock(wbuf, b->bud->lnum, c->leb_size - b->free);
    }
out:
    ubifs_release_lprops(c);
    return err;
}

// The safe iterators fetch the next element in advance, as the current one is freed inside the
// loop.
static void destroy_replay_lists(ubifs_info* c) {
    replay_entry *r, *rt;
    list_for_each_entry_safe(r, rt, &c->replay_list, list) {
        list_del(&r->list);
        kfree(r->name);
        kfree(r);
    }
    bud_entry *b, *bt;
    list_for_each_entry_safe(b, bt, &c->replay_buds, list) {
        list_del(&b->list);
        kfree(b);
    }
}

// Expects lhead_lnum to name the LEB where the log begins, and changes it while reading. Returns 0
// or a negative error.
int ubifs_replay_journal(ubifs_info* c) {
    int err, lnum;
    // The index head LEB is taken: the commit writes there.
    mutex_lock(&c->lp_mutex);
    const leb_props* lp = ubifs_lpt_lookup_dirty(c, c->ihead_lnum);
    int free = 0;
    if (IS_ERR(lp)) {
        err = PTR_ERR(lp);
    } else {
        free = lp->free;
        lp = ubifs_change_lp(c, lp, PROPS_UNCHANGED, PROPS_UNCHANGED, lp->flags | LEB_TAKEN, 0);
        err = IS_ERR(lp) ? PTR_ERR(lp) : 0;
    }
    ubifs_release_lprops(c);
    if (err) return err;
    // The index head must sit where the LEB's free space begins: with 126976 of 131072 bytes free,
    // ihead_offs has to be 4096.
    if (c->ihead_offs != c->leb_size - free) {
        ubifs_err(c, "bad index head LEB %d:%d", c->ihead_lnum, c->ihead_offs);
        return -EINVAL;
    }

    c->replaying = 1;
    // The tail stays at the starting LEB, which ends the loop if the log fills its whole area.
    lnum = c->ltail_lnum = c->lhead_lnum;
    do {
        err = replay_log_leb(c, lnum, 0, c->sbuf);
        if (err == 1) {
            err = 0;
            if (lnum != c->lhead_lnum) break;
            ubifs_err(c, "no UBIFS nodes found at the log head LEB %d:%d, possibly corrupted", lnum, 0);
            err = -EINVAL;
        }
        if (err) goto out;
        // The log is circular: after log_last comes UBIFS_LOG_LNUM again.
        lnum = lnum + 1 > c->log_last ? UBIFS_LOG_LNUM : lnum + 1;
    } while (lnum != c->ltail_lnum);

    {
        bud_entry* b;
        u64 prev = 0;
        list_for_each_entry(b, &c->replay_buds, list) {
            ubifs_assert(b->sqnum > prev);
            prev = b->sqnum;
            err = replay_bud(c, b);
            if (err) goto out;
        }
    }
    // A node numbered 40 in the second bud has to be applied before one numbered 57 in the first.
    list_sort(nullptr, &c->replay_list, replay_entries_cmp);
    {
        replay_entry* r;
        list_for_each_entry(r, &c->replay_list, list) {
            cond_resched();
            err = apply_entry(c, r);
            if (err) goto out;
        }
    }
    {
        bud_entry* b;
        list_for_each_entry(b, &c->replay_buds, list) {
            err = set_bud_lprops(c, b);
            if (err) goto out;
        }
    }
    // The index the replay changed is not committed: the budget counts it.
    c->uncommitted_idx = static_cast<long long>(c->dirty_zn_cnt) * c->max_idx_node_sz;
    ubifs_assert(c->bud_bytes <= c->max_bud_bytes || c->need_recovery);
out:
    destroy_replay_lists(c);
    c->replaying = 0;
    return err;
}
