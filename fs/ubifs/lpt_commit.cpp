// UBIFS LEB-properties tree commit: every dirty pnode and nnode is written
// out of place, after the LPT head, with a new ltab (and lsave in the big
// model). The start, with the journal stopped, lays the nodes out and packs
// them into memory at once, so that the nodes are clean again and may be
// changed while the end writes the packed bytes; LPT LEBs left wholly
// dirty are unmapped after the commit. When free LPT space runs short the
// whole tree is rewritten, so that every old LEB becomes wholly dirty.
#include <ulvek/crc16.h>
#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/panic.h>
#include <ulvek/random.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/vmalloc.h>

#include "ubifs.h"

namespace {

// Packs nrbits of val at the bit position, least significant bit first.
void pack_bits(u8** addr, int* pos, u32 val, int nrbits) {
    ubifs_assert(nrbits > 0 && nrbits <= 32);
    ubifs_assert(nrbits == 32 || val < (1ULL << nrbits));
    u8* p = *addr;
    int b = *pos;
    u64 v = static_cast<u64>(val) << b;
    int bits = b + nrbits;
    // The bits below b in the first byte are kept.
    p[0] = static_cast<u8>((p[0] & ((1U << b) - 1)) | (v & 0xFF));
    for (int i = 1; i * 8 < bits; i++) p[i] = static_cast<u8>(v >> (8 * i));
    *addr = p + bits / 8;
    *pos = bits % 8;
}

void pack_crc(u8* buf, int len) {
    u16 crc = crc16(0xFFFF, buf + UBIFS_LPT_CRC_BYTES, len - UBIFS_LPT_CRC_BYTES);
    buf[0] = static_cast<u8>(crc);
    buf[1] = static_cast<u8>(crc >> 8);
}

u8* start_node(u8* buf, int len, int* pos, int type) {
    memset(buf, 0, len);
    u8* addr = buf + UBIFS_LPT_CRC_BYTES;
    *pos = 0;
    pack_bits(&addr, pos, static_cast<u32>(type), UBIFS_LPT_TYPE_BITS);
    return addr;
}

void pack_pnode(ubifs_info* c, u8* buf, const ubifs_pnode* pnode) {
    int pos;
    u8* addr = start_node(buf, c->pnode_sz, &pos, UBIFS_LPT_PNODE);
    if (c->big_lpt) pack_bits(&addr, &pos, static_cast<u32>(pnode->num), c->pcnt_bits);
    for (int i = 0; i < UBIFS_LPT_FANOUT; i++) {
        pack_bits(&addr, &pos, static_cast<u32>(pnode->lprops[i].free) >> 3, c->space_bits);
        pack_bits(&addr, &pos, static_cast<u32>(pnode->lprops[i].dirty) >> 3, c->space_bits);
        pack_bits(&addr, &pos, (pnode->lprops[i].flags & LEB_INDEX) ? 1 : 0, 1);
    }
    pack_crc(buf, c->pnode_sz);
}

void pack_nnode(ubifs_info* c, u8* buf, const ubifs_nnode* nnode) {
    int pos;
    u8* addr = start_node(buf, c->nnode_sz, &pos, UBIFS_LPT_NNODE);
    if (c->big_lpt) pack_bits(&addr, &pos, static_cast<u32>(nnode->num), c->pcnt_bits);
    for (int i = 0; i < UBIFS_LPT_FANOUT; i++) {
        int lnum = nnode->nbranch[i].lnum;
        if (lnum == 0) lnum = c->lpt_last + 1;
        pack_bits(&addr, &pos, static_cast<u32>(lnum - c->lpt_first), c->lpt_lnum_bits);
        pack_bits(&addr, &pos, static_cast<u32>(nnode->nbranch[i].offs), c->lpt_offs_bits);
    }
    pack_crc(buf, c->nnode_sz);
}

void pack_ltab(ubifs_info* c, u8* buf, const ubifs_lpt_lprops* ltab) {
    int pos;
    u8* addr = start_node(buf, c->ltab_sz, &pos, UBIFS_LPT_LTAB);
    for (int i = 0; i < c->lpt_lebs; i++) {
        pack_bits(&addr, &pos, static_cast<u32>(ltab[i].free), c->lpt_spc_bits);
        pack_bits(&addr, &pos, static_cast<u32>(ltab[i].dirty), c->lpt_spc_bits);
    }
    pack_crc(buf, c->ltab_sz);
}

void pack_lsave(ubifs_info* c, u8* buf, const int* lsave) {
    int pos;
    u8* addr = start_node(buf, c->lsave_sz, &pos, UBIFS_LPT_LSAVE);
    for (int i = 0; i < c->lsave_cnt; i++) pack_bits(&addr, &pos, static_cast<u32>(lsave[i]), c->lnum_bits);
    pack_crc(buf, c->lsave_sz);
}

bool cnode_dirty(const void* node) {
    return static_cast<const ubifs_cnode*>(node)->flags & (1UL << DIRTY_CNODE);
}

// The first dirty node in post-order under an nnode (or the nnode).
ubifs_cnode* first_dirty_cnode(ubifs_nnode* nnode) {
    for (;;) {
        ubifs_cnode* next = nullptr;
        for (int i = 0; i < UBIFS_LPT_FANOUT; i++) {
            ubifs_cnode* cn = nnode->nbranch[i].cnode;
            if (cn && cnode_dirty(cn)) {
                next = cn;
                break;
            }
        }
        if (!next || next->level == 0) return next ? next : reinterpret_cast<ubifs_cnode*>(nnode);
        nnode = reinterpret_cast<ubifs_nnode*>(next);
    }
}

ubifs_cnode* next_dirty_cnode(ubifs_cnode* cnode) {
    ubifs_nnode* nnode = cnode->parent;
    if (!nnode) return nullptr;
    for (int i = cnode->iip + 1; i < UBIFS_LPT_FANOUT; i++) {
        ubifs_cnode* cn = nnode->nbranch[i].cnode;
        if (cn && cnode_dirty(cn)) {
            if (cn->level == 0) return cn;
            return first_dirty_cnode(reinterpret_cast<ubifs_nnode*>(cn));
        }
    }
    return reinterpret_cast<ubifs_cnode*>(nnode);
}

void upd_ltab(ubifs_info* c, int lnum, int free, int dirty) {
    ubifs_assert(lnum >= c->lpt_first && lnum <= c->lpt_last);
    if (lnum < c->lpt_first || lnum > c->lpt_last) return;
    c->ltab[lnum - c->lpt_first].free = free;
    c->ltab[lnum - c->lpt_first].dirty += dirty;
}

int alloc_lpt_leb(ubifs_info* c, int* lnum) {
    int n = *lnum - c->lpt_first + 1;
    for (int k = 0; k < c->lpt_lebs; k++, n++) {
        int i = n % c->lpt_lebs;
        ubifs_lpt_lprops* e = &c->ltab[i];
        if (!e->tgc && !e->cmt && e->free == c->leb_size) {
            e->cmt = 1;
            *lnum = i + c->lpt_first;
            return 0;
        }
    }
    return -ENOSPC;
}

// Free LPT space counted for the decision to rewrite everything.
bool need_write_all(const ubifs_info* c) {
    long long free = 0;
    for (int i = 0; i < c->lpt_lebs; i++) {
        const ubifs_lpt_lprops* e = &c->ltab[i];
        if (i + c->lpt_first == c->nhead_lnum) free += c->leb_size - c->nhead_offs;
        else if (e->free == c->leb_size || e->free + e->dirty == c->leb_size) free += c->leb_size;
    }
    return free <= c->lpt_sz * 2;
}

// LPT LEBs that hold only dirt are reused at once and unmapped after the
// commit.
void lpt_tgc_start(ubifs_info* c) {
    for (int i = 0; i < c->lpt_lebs; i++) {
        ubifs_lpt_lprops* e = &c->ltab[i];
        if (i + c->lpt_first == c->nhead_lnum) continue;
        if (e->dirty > 0 && e->free + e->dirty == c->leb_size) {
            e->tgc = 1;
            e->free = c->leb_size;
            e->dirty = 0;
        }
    }
}

int make_tree_dirty(ubifs_info* c) {
    for (int i = 0; i < c->pnode_cnt; i++) {
        leb_props* lp = ubifs_lpt_lookup_dirty(c, c->main_first + i * UBIFS_LPT_FANOUT);
        if (IS_ERR(lp)) return PTR_ERR(lp);
    }
    return 0;
}

// The LEBs lsave keeps for the next mount's categories: the lists, then
// the heaps, the rest the first main-area LEB. With general checks on, one
// commit in four scatters them at random places instead, so that a mount
// copes with lsave in any order.
void populate_lsave(ubifs_info* c) {
    if (!(c->lpt_drty_flgs & LSAVE_NEEDS_WRITE)) {
        c->lpt_drty_flgs |= LSAVE_NEEDS_WRITE;
        ubifs_add_lpt_dirt(c, c->lsave_lnum, c->lsave_sz);
    }
    bool scatter = (ubifs_dbg.chk_gen || c->dbg.chk_gen) && !(prandom_u32() & 3);
    int cnt = 0;
    if (scatter)
        while (cnt < c->lsave_cnt) c->lsave[cnt++] = c->main_first;
    auto add = [c, &cnt, scatter](const leb_props* lp) {
        if (scatter) c->lsave[prandom_u32() % c->lsave_cnt] = lp->lnum;
        else if (cnt < c->lsave_cnt) c->lsave[cnt++] = lp->lnum;
    };
    list_link* const lists[] = {&c->empty_leb_list, &c->freeable_leb_list, &c->freeable_index_list};
    for (list_link* l : lists) {
        leb_props* lp;
        list_for_each_entry(lp, l, list) add(lp);
    }
    constexpr int cats[] = {CAT_DIRTY_INDEX, CAT_DIRTY, CAT_FREE};
    for (int cat : cats) {
        const category_heap* heap = &c->category_heaps[cat - 1];
        for (int i = 0; i < heap->cnt; i++) add(heap->arr[i]);
    }
    while (cnt < c->lsave_cnt) c->lsave[cnt++] = c->main_first;
}

struct lpt_chunk {
    int lnum;
    int start;
    int end;
};

struct layout {
    ubifs_info* c;
    int lnum;
    int offs;
    bool done_ltab = false;
    bool done_lsave = false;
    lpt_chunk* chunks;
    int nchunks = 0;
    long long wasted = 0;  // left unused at the ends of the LEBs closed
    int lebs = 0;          // LEBs closed
};

void open_chunk(layout* l) {
    l->chunks[l->nchunks++] = {l->lnum, l->offs, l->offs};
}

// Closes the current LEB and moves to a fresh one.
int next_leb(layout* l) {
    ubifs_info* c = l->c;
    int alen = ubifs_align(l->offs, c->min_io_size);
    l->wasted += c->leb_size - l->offs;
    l->lebs++;
    upd_ltab(c, l->lnum, c->leb_size - alen, alen - l->offs);
    l->chunks[l->nchunks - 1].end = l->offs;
    int err = alloc_lpt_leb(c, &l->lnum);
    if (err) return err;
    l->offs = 0;
    open_chunk(l);
    return 0;
}

// Places lsave and the ltab where they fit, first in a LEB if they must.
void place_extras(layout* l, bool force) {
    ubifs_info* c = l->c;
    if (c->big_lpt && !l->done_lsave && (force || l->offs + c->lsave_sz <= c->leb_size)) {
        if (l->offs + c->lsave_sz <= c->leb_size) {
            c->lsave_lnum = l->lnum;
            c->lsave_offs = l->offs;
            l->offs += c->lsave_sz;
            l->done_lsave = true;
        }
    }
    if (!l->done_ltab && (c->big_lpt ? l->done_lsave : true) && l->offs + c->ltab_sz <= c->leb_size) {
        c->ltab_lnum = l->lnum;
        c->ltab_offs = l->offs;
        l->offs += c->ltab_sz;
        l->done_ltab = true;
    }
}

void set_position(ubifs_info* c, ubifs_cnode* cn, int lnum, int offs) {
    if (cn->parent) {
        cn->parent->nbranch[cn->iip].lnum = lnum;
        cn->parent->nbranch[cn->iip].offs = offs;
    } else {
        c->lpt_lnum = lnum;
        c->lpt_offs = offs;
    }
}

void position_of(const ubifs_info* c, const ubifs_cnode* cn, int* lnum, int* offs) {
    if (cn->parent) {
        *lnum = cn->parent->nbranch[cn->iip].lnum;
        *offs = cn->parent->nbranch[cn->iip].offs;
    } else {
        *lnum = c->lpt_lnum;
        *offs = c->lpt_offs;
    }
}

bool lpt_checks_on(const ubifs_info* c) { return ubifs_dbg.chk_lprops || c->dbg.chk_lprops; }

// With LEB-properties checks on: no more nodes are dirty than the tree has.
int dbg_chk_lpt_dirty_cnt(ubifs_info* c) {
    if (!lpt_checks_on(c)) return 0;
    const char* bad = nullptr;
    int n = 0, max = 0;
    if (c->dirty_pn_cnt > c->pnode_cnt) bad = "dirty pnodes %d exceed max %d", n = c->dirty_pn_cnt, max = c->pnode_cnt;
    else if (c->dirty_nn_cnt > c->nnode_cnt)
        bad = "dirty nnodes %d exceed max %d", n = c->dirty_nn_cnt, max = c->nnode_cnt;
    if (!bad) return 0;
    ubifs_err(c, bad, n, max);
    return -EINVAL;
}

// With LEB-properties checks on: the bytes the layout placed and left at
// LEB ends add up to where it ended, and the nodes placed are no more than
// the whole tree.
int dbg_chk_lpt_sz(ubifs_info* c, const layout* l, int start_offs, long long placed) {
    if (!lpt_checks_on(c)) return 0;
    long long used = l->offs - start_offs + static_cast<long long>(l->lebs) * c->leb_size;
    long long whole = static_cast<long long>(c->pnode_cnt) * c->pnode_sz +
                      static_cast<long long>(c->nnode_cnt) * c->nnode_sz + c->ltab_sz + (c->big_lpt ? c->lsave_sz : 0);
    int err = 0;
    if (placed + l->wasted != used) {
        ubifs_err(c, "LPT wrote %lld but space used was %lld", placed + l->wasted, used);
        err = -EINVAL;
    } else if (placed > whole) {
        ubifs_err(c, "LPT chk_lpt_sz %lld + waste %lld exceeds %lld", placed, l->wasted, whole);
        err = -EINVAL;
    }
    if (err) {
        ubifs_dump_lpt_info(c);
        ubifs_dump_lpt_lebs(c);
        dump_stack();
    }
    return err;
}

int layout_cnodes(ubifs_info* c, ubifs_cnode** list, int cnt, layout* l) {
    int len = 0;
    long long placed = c->ltab_sz + (c->big_lpt ? c->lsave_sz : 0);
    int err = dbg_chk_lpt_dirty_cnt(c);
    if (err) return err;
    l->lnum = c->nhead_lnum;
    l->offs = c->nhead_offs;
    open_chunk(l);
    place_extras(l, false);
    for (int k = 0; k < cnt; k++) {
        ubifs_cnode* cn = list[k];
        len = cn->level ? c->nnode_sz : c->pnode_sz;
        while (l->offs + len > c->leb_size) {
            int err = next_leb(l);
            if (err) goto nospc;
            place_extras(l, true);
        }
        set_position(c, cn, l->lnum, l->offs);
        l->offs += len;
        placed += len;
    }
    for (;;) {
        place_extras(l, true);
        bool done = l->done_ltab && (!c->big_lpt || l->done_lsave);
        if (done) break;
        len = c->big_lpt && !l->done_lsave ? c->lsave_sz : c->ltab_sz;
        int err = next_leb(l);
        if (err) goto nospc;
    }
    {
        int alen = ubifs_align(l->offs, c->min_io_size);
        upd_ltab(c, l->lnum, c->leb_size - alen, alen - l->offs);
        l->chunks[l->nchunks - 1].end = l->offs;
    }
    return dbg_chk_lpt_sz(c, l, c->nhead_offs, placed);

nospc:
    ubifs_err(c, "LPT out of space at LEB %d:%d needing %d, done_ltab %d, done_lsave %d", l->lnum, l->offs, len,
              l->done_ltab, l->done_lsave);
    ubifs_dump_lpt_info(c);
    ubifs_dump_lpt_lebs(c);
    dump_stack();
    return -ENOSPC;
}

u8* chunk_ptr(ubifs_info* c, int lnum, int offs) {
    for (int i = 0; i < c->lpt_cmt_nchunks; i++) {
        lpt_commit_chunk* ch = &c->lpt_cmt_chunks[i];
        if (ch->lnum == lnum && offs >= ch->start && offs < ch->start + ch->len) return ch->buf + (offs - ch->start);
    }
    BUG();
    return nullptr;
}

}  // namespace

void ubifs_lpt_free_commit(ubifs_info* c) {
    for (int i = 0; i < c->lpt_cmt_nchunks; i++) vfree(c->lpt_cmt_chunks[i].buf);
    kfree(c->lpt_cmt_chunks);
    c->lpt_cmt_chunks = nullptr;
    c->lpt_cmt_nchunks = 0;
}

void ubifs_add_lpt_dirt(ubifs_info* c, int lnum, int dirty) {
    if (!dirty || !lnum) return;
    ubifs_assert(lnum >= c->lpt_first && lnum <= c->lpt_last);
    if (lnum < c->lpt_first || lnum > c->lpt_last) return;
    c->ltab[lnum - c->lpt_first].dirty += dirty;
}

// With LEB-properties checks on: the LPT area has room for one whole
// copy of the tree in LEBs nothing has claimed (the head's rest and
// wholly free LEBs). Caller holds lp_mutex.
int dbg_chk_lpt_free_spc(ubifs_info* c) {
    if (!ubifs_dbg.chk_lprops && !c->dbg.chk_lprops) return 0;
    long long free = 0;
    for (int i = 0; i < c->lpt_lebs; i++) {
        const ubifs_lpt_lprops* e = &c->ltab[i];
        if (e->tgc || e->cmt) continue;
        if (i + c->lpt_first == c->nhead_lnum) free += c->leb_size - c->nhead_offs;
        else if (e->free == c->leb_size) free += c->leb_size;
    }
    if (free >= c->lpt_sz) return 0;
    ubifs_err(c, "LPT space error: free %lld lpt_sz %lld", free, c->lpt_sz);
    ubifs_dump_lpt_info(c);
    ubifs_dump_lpt_lebs(c);
    dump_stack();
    return -EINVAL;
}

namespace {

// Erased flash reads as all ones: the type field of such a "node" is 15.
constexpr int LPT_ERASED_TYPE = 15;

int lpt_node_len(const ubifs_info* c, int type) {
    switch (type) {
    case UBIFS_LPT_PNODE: return c->pnode_sz;
    case UBIFS_LPT_NNODE: return c->nnode_sz;
    case UBIFS_LPT_LTAB: return c->ltab_sz;
    case UBIFS_LPT_LSAVE: return c->lsave_sz;
    default: return 0;
    }
}

// The type of the LPT node at buf with len bytes behind it, or -1 when
// those bytes hold no whole node whose CRC matches.
int lpt_node_at(const ubifs_info* c, const u8* buf, int len) {
    if (len <= UBIFS_LPT_CRC_BYTES) return -1;
    const u8* addr = buf + UBIFS_LPT_CRC_BYTES;
    int pos = 0;
    int type = static_cast<int>(ubifs_unpack_bits(&addr, &pos, UBIFS_LPT_TYPE_BITS));
    if (type == LPT_ERASED_TYPE) return -1;
    int n = lpt_node_len(c, type);
    if (!n || n > len) return -1;
    u16 crc = static_cast<u16>(buf[0] | buf[1] << 8);
    if (crc != crc16(0xFFFF, buf + UBIFS_LPT_CRC_BYTES, n - UBIFS_LPT_CRC_BYTES)) return -1;
    return type;
}

void dump_lpt_leb(ubifs_info* c, int lnum, u8* buf) {
    printk(KERN_ERR "(pid %d) start dumping LPT LEB %d\n", current->pid, lnum);
    if (int err = ubifs_leb_read(c, lnum, buf, 0, c->leb_size, 1)) {
        ubifs_err(c, "cannot read LEB %d, error %d", lnum, err);
        return;
    }
    int offs = 0;
    while (offs < c->leb_size) {
        const u8* at = buf + offs;
        int type = lpt_node_at(c, at, c->leb_size - offs);
        if (type < 0) {
            // What a write left unused up to its I/O unit is padding; an
            // aligned position without a node starts the free space.
            int next = ubifs_align(offs, c->min_io_size);
            if (next == offs || c->min_io_size == 1) {
                printk(KERN_ERR "LEB %d:%d, free %d bytes\n", lnum, offs, c->leb_size - offs);
                break;
            }
            printk(KERN_ERR "LEB %d:%d, pad %d bytes\n", lnum, offs, next - offs);
            offs = next;
            continue;
        }
        const u8* addr = at + UBIFS_LPT_CRC_BYTES;
        int pos = UBIFS_LPT_TYPE_BITS;
        int num = c->big_lpt ? static_cast<int>(ubifs_unpack_bits(&addr, &pos, c->pcnt_bits)) : -1;
        int len = lpt_node_len(c, type);
        switch (type) {
        case UBIFS_LPT_PNODE:
            printk(KERN_ERR "LEB %d:%d, pnode num %d len %d\n", lnum, offs, num, len);
            break;
        case UBIFS_LPT_NNODE:
            printk(KERN_ERR "LEB %d:%d, nnode num %d len %d,", lnum, offs, num, len);
            for (int i = 0; i < UBIFS_LPT_FANOUT; i++) {
                int bl = static_cast<int>(ubifs_unpack_bits(&addr, &pos, c->lpt_lnum_bits)) + c->lpt_first;
                int bo = static_cast<int>(ubifs_unpack_bits(&addr, &pos, c->lpt_offs_bits));
                if (bl == c->lpt_last + 1) bl = 0;
                printk(KERN_CONT " %d:%d", bl, bo);
            }
            printk(KERN_CONT "\n");
            break;
        case UBIFS_LPT_LTAB:
            printk(KERN_ERR "LEB %d:%d, ltab len %d\n", lnum, offs, len);
            break;
        case UBIFS_LPT_LSAVE:
            printk(KERN_ERR "LEB %d:%d, lsave len %d\n", lnum, offs, len);
            break;
        default:
            ubifs_err(c, "LPT node type %d not recognized", type);
            return;
        }
        offs += len;
    }
    printk(KERN_ERR "(pid %d) finish dumping LPT LEB %d\n", current->pid, lnum);
}

// Whether the tree no longer needs the copy of a node at lnum:offs: no
// branch (nor the root's position) points there, or the node it points at
// has changed since. Every pnode is in memory.
bool lpt_copy_dirty(ubifs_info* c, ubifs_nnode* nnode, int lnum, int offs) {
    for (int i = 0; i < UBIFS_LPT_FANOUT; i++) {
        const ubifs_nbranch* br = &nnode->nbranch[i];
        if (br->lnum == lnum && br->offs == offs) return !br->cnode || cnode_dirty(br->cnode);
        if (nnode->level > 1 && br->nnode && !lpt_copy_dirty(c, br->nnode, lnum, offs)) return false;
    }
    return true;
}

bool lpt_node_dirty(ubifs_info* c, int type, int lnum, int offs) {
    switch (type) {
    case UBIFS_LPT_LTAB:
        return lnum != c->ltab_lnum || offs != c->ltab_offs || (c->lpt_drty_flgs & LTAB_NEEDS_WRITE);
    case UBIFS_LPT_LSAVE:
        return !c->big_lpt || lnum != c->lsave_lnum || offs != c->lsave_offs ||
               (c->lpt_drty_flgs & LSAVE_NEEDS_WRITE);
    default:
        if (lnum == c->lpt_lnum && offs == c->lpt_offs) return cnode_dirty(c->nroot);
        return lpt_copy_dirty(c, c->nroot, lnum, offs);
    }
}

// One LPT LEB's free and dirty space recounted from what it holds.
int check_ltab_lnum(ubifs_info* c, int lnum, u8* buf) {
    int err = ubifs_leb_read(c, lnum, buf, 0, c->leb_size, 1);
    if (err) return err;
    int dirty = 0, offs = 0;
    while (offs < c->leb_size) {
        int type = lpt_node_at(c, buf + offs, c->leb_size - offs);
        if (type < 0) {
            int next = ubifs_align(offs, c->min_io_size);
            if (next != offs && c->min_io_size != 1) {
                dirty += next - offs;
                offs = next;
                continue;
            }
            for (int i = offs; i < c->leb_size; i++) {
                if (buf[i] != 0xFF) {
                    ubifs_err(c, "invalid empty space in LEB %d at %d", lnum, i);
                    return -EINVAL;
                }
            }
            break;
        }
        int len = lpt_node_len(c, type);
        if (lpt_node_dirty(c, type, lnum, offs)) dirty += len;
        offs += len;
    }
    const ubifs_lpt_lprops* e = &c->ltab[lnum - c->lpt_first];
    int free = c->leb_size - offs;
    if (free != e->free) {
        ubifs_err(c, "invalid free space in LEB %d (free %d, expected %d)", lnum, free, e->free);
        return -EINVAL;
    }
    if (dirty != e->dirty) {
        ubifs_err(c, "invalid dirty space in LEB %d (dirty %d, expected %d)", lnum, dirty, e->dirty);
        return -EINVAL;
    }
    return 0;
}

}  // namespace

int dbg_check_ltab(ubifs_info* c) {
    if (!ubifs_dbg.chk_lprops && !c->dbg.chk_lprops) return 0;
    for (int i = 0; i < c->pnode_cnt; i++) {
        const leb_props* lp = ubifs_lpt_lookup(c, c->main_first + i * UBIFS_LPT_FANOUT);
        if (IS_ERR(lp)) return PTR_ERR(lp);
    }
    int err = dbg_check_lpt_nodes(c, reinterpret_cast<ubifs_cnode*>(c->nroot), 0, 0);
    if (err) return err;
    u8* buf = static_cast<u8*>(vmalloc(c->leb_size));
    if (!buf) {
        ubifs_err(c, "cannot allocate memory for ltab checking");
        return -ENOMEM;
    }
    for (int lnum = c->lpt_first; lnum <= c->lpt_last && !err; lnum++) {
        err = check_ltab_lnum(c, lnum, buf);
        if (err) ubifs_err(c, "failed at LEB %d", lnum);
    }
    vfree(buf);
    return err;
}

void ubifs_dump_lpt_lebs(ubifs_info* c) {
    u8* buf = static_cast<u8*>(vmalloc(c->leb_size));
    if (!buf) {
        ubifs_err(c, "cannot allocate memory to dump LPT");
        return;
    }
    printk(KERN_ERR "(pid %d) start dumping all LPT LEBs\n", current->pid);
    for (int lnum = c->lpt_first; lnum <= c->lpt_last; lnum++) dump_lpt_leb(c, lnum, buf);
    printk(KERN_ERR "(pid %d) finish dumping all LPT LEBs\n", current->pid);
    vfree(buf);
}

int ubifs_lpt_start_commit(ubifs_info* c) {
    mutex_lock(&c->lp_mutex);
    int err = 0;
    int cnt = 0;
    ubifs_cnode** list = nullptr;
    layout l{};
    err = dbg_chk_lpt_free_spc(c);
    if (!err) err = dbg_check_ltab(c);
    if (err) goto out;
    lpt_tgc_start(c);
    if (!c->dirty_pn_cnt) goto out;
    if (need_write_all(c)) {
        err = make_tree_dirty(c);
        if (err) goto out;
        lpt_tgc_start(c);
    }
    if (c->big_lpt) populate_lsave(c);

    list = static_cast<ubifs_cnode**>(kmalloc_array(c->dirty_nn_cnt + c->dirty_pn_cnt, sizeof(void*), GFP_NOFS));
    l.chunks = static_cast<lpt_chunk*>(kcalloc(c->lpt_lebs + 1, sizeof(lpt_chunk), GFP_NOFS));
    err = -ENOMEM;
    if (!list || !l.chunks) goto out;
    if (c->nroot && cnode_dirty(c->nroot)) {
        ubifs_cnode* cn = first_dirty_cnode(c->nroot);
        while (cn) {
            ubifs_assert(cnt < c->dirty_nn_cnt + c->dirty_pn_cnt);
            list[cnt++] = cn;
            cn = next_dirty_cnode(cn);
        }
    }
    ubifs_assert(cnt == c->dirty_nn_cnt + c->dirty_pn_cnt);
    l.c = c;
    err = layout_cnodes(c, list, cnt, &l);
    for (int i = 0; i < c->lpt_lebs; i++) c->ltab[i].cmt = 0;
    if (err) goto out;

    // Pack everything now: the nodes are clean from here on.
    c->lpt_cmt_chunks = static_cast<lpt_commit_chunk*>(kcalloc(l.nchunks, sizeof(lpt_commit_chunk), GFP_NOFS));
    err = -ENOMEM;
    if (!c->lpt_cmt_chunks) goto out;
    for (int i = 0; i < l.nchunks; i++) {
        lpt_commit_chunk* ch = &c->lpt_cmt_chunks[i];
        ch->lnum = l.chunks[i].lnum;
        ch->start = l.chunks[i].start;
        ch->len = ubifs_align(l.chunks[i].end - l.chunks[i].start, c->min_io_size);
        if (!ch->len) continue;
        ch->buf = static_cast<u8*>(vmalloc(ch->len));
        c->lpt_cmt_nchunks = i + 1;
        if (!ch->buf) goto out_free;
        memset(ch->buf, 0xFF, ch->len);
    }
    c->lpt_cmt_nchunks = l.nchunks;
    for (int k = 0; k < cnt; k++) {
        ubifs_cnode* cn = list[k];
        int lnum, offs;
        position_of(c, cn, &lnum, &offs);
        if (cn->level) pack_nnode(c, chunk_ptr(c, lnum, offs), reinterpret_cast<ubifs_nnode*>(cn));
        else pack_pnode(c, chunk_ptr(c, lnum, offs), reinterpret_cast<ubifs_pnode*>(cn));
        __atomic_fetch_and(&cn->flags, ~(1UL << DIRTY_CNODE), __ATOMIC_SEQ_CST);
    }
    if (c->big_lpt) pack_lsave(c, chunk_ptr(c, c->lsave_lnum, c->lsave_offs), c->lsave);
    pack_ltab(c, chunk_ptr(c, c->ltab_lnum, c->ltab_offs), c->ltab);
    c->dirty_nn_cnt = c->dirty_pn_cnt = 0;
    c->lpt_drty_flgs &= ~(LTAB_NEEDS_WRITE | LSAVE_NEEDS_WRITE);
    {
        int last = l.nchunks - 1;
        c->nhead_lnum = l.chunks[last].lnum;
        c->nhead_offs = ubifs_align(l.chunks[last].end, c->min_io_size);
    }
    err = 0;
    goto out;

out_free:
    ubifs_lpt_free_commit(c);
out:
    kfree(list);
    kfree(l.chunks);
    ubifs_release_lprops(c);
    return err;
}

int ubifs_lpt_end_commit(ubifs_info* c) {
    int err = 0;
    for (int i = 0; i < c->lpt_cmt_nchunks && !err; i++) {
        lpt_commit_chunk* ch = &c->lpt_cmt_chunks[i];
        if (!ch->len) continue;
        // A LEB begun afresh may still hold what it held before its dirt
        // was reclaimed.
        if (ch->start == 0) err = ubifs_leb_unmap(c, ch->lnum);
        if (!err) err = ubifs_leb_write(c, ch->lnum, ch->buf, ch->start, ch->len);
    }
    ubifs_lpt_free_commit(c);
    return err;
}

int ubifs_lpt_post_commit(ubifs_info* c) {
    mutex_lock(&c->lp_mutex);
    int err = 0;
    for (int i = 0; i < c->lpt_lebs; i++) {
        if (!c->ltab[i].tgc) continue;
        c->ltab[i].tgc = 0;
        int e = ubifs_leb_unmap(c, i + c->lpt_first);
        if (!err) err = e;
    }
    ubifs_release_lprops(c);
    return err;
}

// ---- the LPT of a new file system ----

namespace {

// Chooses the LPT size and model for a new file system whose main area and
// LPT share *main_lebs LEBs: the fewest LPT LEBs, the small model while
// the tree fits one LEB, and then as many LEBs as four copies of the tree
// need, so that commits always find room.
int calc_dflt_lpt_geom(ubifs_info* c, int* main_lebs, int* big_lpt) {
    c->lpt_lebs = UBIFS_MIN_LPT_LEBS;
    c->main_lebs = *main_lebs - c->lpt_lebs;
    if (c->main_lebs <= 0) return -EINVAL;
    c->big_lpt = 0;
    ubifs_calc_lpt_geom_only(c);
    if (c->lpt_sz > c->leb_size) {
        c->big_lpt = 1;
        ubifs_calc_lpt_geom_only(c);
    }
    for (int attempt = 0; attempt < 64; attempt++) {
        long long needed = (4 * c->lpt_sz + c->leb_size - 1) / c->leb_size;
        if (needed > c->lpt_lebs) {
            if (needed >= *main_lebs) return -EINVAL;
            c->lpt_lebs = static_cast<int>(needed);
            c->main_lebs = *main_lebs - c->lpt_lebs;
            ubifs_calc_lpt_geom_only(c);
            continue;
        }
        if (c->ltab_sz > c->leb_size) {
            ubifs_err(c, "LPT ltab too big");
            return -EINVAL;
        }
        *main_lebs = c->main_lebs;
        *big_lpt = c->big_lpt;
        return 0;
    }
    return -EINVAL;
}

// Fills the LPT LEBs of a new file system one after another in a one-LEB
// buffer; a node never spans two LEBs.
struct dflt_lpt_writer {
    ubifs_info* c;
    u8* buf;
    ubifs_lpt_lprops* ltab;
    int lnum;
    int len;
};

// The current LEB's space once its used part ends at end, rounded up to
// the I/O unit.
void record_space(dflt_lpt_writer* w, int end) {
    int alen = ubifs_align(end, w->c->min_io_size);
    ubifs_lpt_lprops& lp = w->ltab[w->lnum - w->c->lpt_first];
    lp.free = w->c->leb_size - alen;
    lp.dirty = alen - end;
}

// Writes the current LEB up to its used part rounded up to the I/O unit,
// the gap erased bytes.
int close_leb(dflt_lpt_writer* w) {
    int alen = ubifs_align(w->len, w->c->min_io_size);
    record_space(w, w->len);
    memset(w->buf + w->len, 0xFF, alen - w->len);
    return ubifs_leb_change(w->c, w->lnum, w->buf, alen);
}

// Makes room for a node of sz bytes: the next LEB when it does not fit in
// the rest of this one.
int make_room(dflt_lpt_writer* w, int sz) {
    if (w->len + sz <= w->c->leb_size) return 0;
    int err = close_leb(w);
    if (err) return err;
    w->lnum++;
    w->len = 0;
    ubifs_assert(w->lnum <= w->c->lpt_last);
    return 0;
}

// Where the writer put the node of sz bytes following the one at
// (*lnum, *offs - sz): the same rule replayed.
void next_position(const ubifs_info* c, int* lnum, int* offs, int sz) {
    if (*offs + sz > c->leb_size) {
        (*lnum)++;
        *offs = 0;
    }
}

// A main-area LEB holding one node of len bytes at its start.
void set_one_node(const ubifs_info* c, leb_props* lp, int len) {
    int alen = ubifs_align(len, c->min_io_size);
    lp->free = c->leb_size - alen;
    lp->dirty = alen - len;
}

int write_dflt_lpt(ubifs_info* c, dflt_lpt_writer* w, ubifs_pnode* pnode, ubifs_nnode* nnode, int* lsave,
                   int main_lebs) {
    for (int i = 0; i < c->lpt_lebs; i++) w->ltab[i] = {c->leb_size, 0, 0, 0};

    // Pnodes: the first main-area LEB holds the root index node, the
    // second the root inode; every other LEB is free.
    for (int i = 0; i < c->pnode_cnt; i++) {
        memset(pnode, 0, sizeof(*pnode));
        pnode->num = i;
        for (auto& lp : pnode->lprops) lp.free = c->leb_size;
        if (i == 0) {
            set_one_node(c, &pnode->lprops[0], ubifs_align8(UBIFS_IDX_NODE_SZ + UBIFS_BRANCH_SZ + c->key_len));
            pnode->lprops[0].flags = LEB_INDEX;
            set_one_node(c, &pnode->lprops[1], UBIFS_INO_NODE_SZ);
        }
        int err = make_room(w, c->pnode_sz);
        if (err) return err;
        pack_pnode(c, w->buf + w->len, pnode);
        w->len += c->pnode_sz;
    }

    // Nnodes, level by level up to the root; each branch points at the
    // next node of the level below.
    int row = 0;
    for (long long span = UBIFS_LPT_FANOUT; span < c->pnode_cnt; span *= UBIFS_LPT_FANOUT) row++;
    int below_lnum = c->lpt_first, below_offs = 0, below_sz = c->pnode_sz, below_cnt = c->pnode_cnt;
    for (;;) {
        int cnt = (below_cnt + UBIFS_LPT_FANOUT - 1) / UBIFS_LPT_FANOUT;
        int first_lnum = 0, first_offs = 0;
        for (int i = 0; i < cnt; i++) {
            memset(nnode, 0, sizeof(*nnode));
            nnode->num = ubifs_nnode_num(row, i);
            for (auto& br : nnode->nbranch) {
                if (below_cnt == 0) continue;  // no child: LEB 0, offset 0
                next_position(c, &below_lnum, &below_offs, below_sz);
                br.lnum = below_lnum;
                br.offs = below_offs;
                below_offs += below_sz;
                below_cnt--;
            }
            int err = make_room(w, c->nnode_sz);
            if (err) return err;
            if (i == 0) {
                first_lnum = w->lnum;
                first_offs = w->len;
            }
            pack_nnode(c, w->buf + w->len, nnode);
            w->len += c->nnode_sz;
        }
        if (cnt == 1) {
            c->lpt_lnum = first_lnum;
            c->lpt_offs = first_offs;
            break;
        }
        below_lnum = first_lnum;
        below_offs = first_offs;
        below_sz = c->nnode_sz;
        below_cnt = cnt;
        row--;
    }

    if (c->big_lpt) {
        int err = make_room(w, c->lsave_sz);
        if (err) return err;
        c->lsave_lnum = w->lnum;
        c->lsave_offs = w->len;
        for (int i = 0; i < c->lsave_cnt; i++) lsave[i] = c->main_first + (i < main_lebs ? i : 0);
        pack_lsave(c, w->buf + w->len, lsave);
        w->len += c->lsave_sz;
    }

    // The ltab goes last and already holds its own LEB's space.
    int err = make_room(w, c->ltab_sz);
    if (err) return err;
    c->ltab_lnum = w->lnum;
    c->ltab_offs = w->len;
    record_space(w, w->len + c->ltab_sz);
    pack_ltab(c, w->buf + w->len, w->ltab);
    w->len += c->ltab_sz;
    err = close_leb(w);
    if (err) return err;
    c->nhead_lnum = w->lnum;
    c->nhead_offs = ubifs_align(w->len, c->min_io_size);
    return 0;
}

}  // namespace

int ubifs_create_dflt_lpt(ubifs_info* c, int* main_lebs, int lpt_first, int* lpt_lebs, int* big_lpt) {
    int err = calc_dflt_lpt_geom(c, main_lebs, big_lpt);
    if (err) return err;
    *lpt_lebs = c->lpt_lebs;
    c->lpt_first = lpt_first;
    c->lpt_last = lpt_first + c->lpt_lebs - 1;
    c->main_first = c->leb_cnt - *main_lebs;

    auto* pnode = static_cast<ubifs_pnode*>(kzalloc(sizeof(ubifs_pnode), GFP_NOFS));
    auto* nnode = static_cast<ubifs_nnode*>(kzalloc(sizeof(ubifs_nnode), GFP_NOFS));
    auto* buf = static_cast<u8*>(vmalloc(c->leb_size));
    auto* ltab = static_cast<ubifs_lpt_lprops*>(vmalloc(sizeof(ubifs_lpt_lprops) * c->lpt_lebs));
    int* lsave = c->big_lpt ? static_cast<int*>(kmalloc(sizeof(int) * c->lsave_cnt, GFP_NOFS)) : nullptr;
    if (!pnode || !nnode || !buf || !ltab || (c->big_lpt && !lsave)) {
        err = -ENOMEM;
    } else {
        dflt_lpt_writer w{c, buf, ltab, lpt_first, 0};
        err = write_dflt_lpt(c, &w, pnode, nnode, lsave, *main_lebs);
    }
    kfree(lsave);
    vfree(ltab);
    vfree(buf);
    kfree(nnode);
    kfree(pnode);
    return err;
}
