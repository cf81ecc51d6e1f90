// UBIFS LEB-properties tree: geometry, the bit-packed nodes, and reading
// the tree on demand (a lookup loads only the path to one LEB's record).
#include <ulvek/crc16.h>
#include <ulvek/errno.h>
#include <ulvek/panic.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/vmalloc.h>

#include "ubifs.h"

// Computes field widths and node sizes for the tree, then uses them to decode, check and cache
// nodes from flash. The geometry must be set before ubifs_lpt_init, which allocates the buffers
// and heaps and loads the ltab. A lookup walks down from c->nroot; a missing node is read into the
// shared c->lpt_nod_buf, unpacked, validated against its parent and linked in, and a new pnode
// also enters its records into the categories. Dirty lookups set DIRTY_CNODE along the path and
// charge the outdated flash copies to the ltab, and the commit relies on both.
static int fls32(u32 x) { return x ? 32 - __builtin_clz(x) : 0; }

void ubifs_calc_lpt_geom_only(ubifs_info* c) {
    // The height is taken from the largest size the main area may grow to, so growing never adds a
    // level. If it can reach 300 LEBs there are 75 pnodes at a fanout of 4, and the loop passes 4,
    // 16 and 64 before stopping at 256, which gives height 4.
    int n = c->main_lebs + c->max_leb_cnt - c->leb_cnt;
    int max_pnode_cnt = (n + UBIFS_LPT_FANOUT - 1) / UBIFS_LPT_FANOUT;
    c->lpt_hght = 1;
    for (long long i = UBIFS_LPT_FANOUT; i < max_pnode_cnt; i <<= UBIFS_LPT_FANOUT_SHIFT) c->lpt_hght++;

    // Node counts use the present main area but the full height. With 100 LEBs and height 4 there
    // are 25 pnodes and 7 + 2 + 1 + 1 = 11 nnodes: upper levels may hold a single nnode, and it
    // still counts.
    c->pnode_cnt = (c->main_lebs + UBIFS_LPT_FANOUT - 1) / UBIFS_LPT_FANOUT;
    n = (c->pnode_cnt + UBIFS_LPT_FANOUT - 1) / UBIFS_LPT_FANOUT;
    c->nnode_cnt = n;
    for (int i = 1; i < c->lpt_hght; i++) {
        n = (n + UBIFS_LPT_FANOUT - 1) / UBIFS_LPT_FANOUT;
        c->nnode_cnt += n;
    }

    // Free and dirty space are multiples of 8 and are stored shifted right by 3, hence three bits
    // fewer. A LEB size of 126976 needs 17 bits, so 14 remain, enough for 126976 / 8 = 15872.
    c->space_bits = fls32(c->leb_size) - 3;
    // Sized for the value lpt_lebs itself, not lpt_lebs - 1, because one past the last LPT LEB is
    // stored to mean "no child".
    c->lpt_lnum_bits = fls32(c->lpt_lebs);
    c->lpt_offs_bits = fls32(c->leb_size - 1);
    c->lpt_spc_bits = fls32(c->leb_size);
    // Both number widths come from max_leb_cnt, so a node keeps its packed size when the file
    // system grows.
    n = (c->max_leb_cnt + UBIFS_LPT_FANOUT - 1) / UBIFS_LPT_FANOUT;
    c->pcnt_bits = fls32(n - 1);
    c->lnum_bits = fls32(c->max_leb_cnt - 1);

    int bits = UBIFS_LPT_CRC_BITS + UBIFS_LPT_TYPE_BITS + (c->big_lpt ? c->pcnt_bits : 0) +
               (c->space_bits * 2 + 1) * UBIFS_LPT_FANOUT;
    // Rounded up to whole bytes. With 14 space bits, the small model and a fanout of 4, a pnode
    // takes 16 + 4 + 29 * 4 = 136 bits, or 17 bytes.
    c->pnode_sz = (bits + 7) / 8;
    bits = UBIFS_LPT_CRC_BITS + UBIFS_LPT_TYPE_BITS + (c->big_lpt ? c->pcnt_bits : 0) +
           (c->lpt_lnum_bits + c->lpt_offs_bits) * UBIFS_LPT_FANOUT;
    c->nnode_sz = (bits + 7) / 8;
    bits = UBIFS_LPT_CRC_BITS + UBIFS_LPT_TYPE_BITS + c->lpt_lebs * c->lpt_spc_bits * 2;
    c->ltab_sz = (bits + 7) / 8;
    bits = UBIFS_LPT_CRC_BITS + UBIFS_LPT_TYPE_BITS + c->lnum_bits * c->lsave_cnt;
    c->lsave_sz = (bits + 7) / 8;

    c->lpt_sz = static_cast<long long>(c->pnode_cnt) * c->pnode_sz +
                static_cast<long long>(c->nnode_cnt) * c->nnode_sz + c->ltab_sz;
    if (c->big_lpt) c->lpt_sz += c->lsave_sz;

    // Nodes never span LEBs: allow a node's worth of waste per LEB, and the
    // rounding of the last one to the I/O unit.
    long long per_leb_wastage = c->pnode_sz > c->nnode_sz ? c->pnode_sz : c->nnode_sz;
    // With 1000-byte LEBs, 2500 bytes of nodes, a largest node of 20 and an I/O unit of 64, sz
    // goes 2520, 1540, 560 while the waste grows 20, 40, 60. Rounding 560 up to 576 adds 16, so
    // lpt_sz becomes 2576.
    long long sz = c->lpt_sz + per_leb_wastage;
    long long tot_wastage = per_leb_wastage;
    while (sz > c->leb_size) {
        sz += per_leb_wastage;
        sz -= c->leb_size;
        tot_wastage += per_leb_wastage;
    }
    // The mask rounds correctly only when min_io_size is a power of two.
    tot_wastage += ((sz + c->min_io_size - 1) & ~static_cast<long long>(c->min_io_size - 1)) - sz;
    c->lpt_sz += tot_wastage;
}

int ubifs_calc_lpt_geom(ubifs_info* c) {
    ubifs_calc_lpt_geom_only(c);
    // Commits write out of place, so the area must hold at least two whole copies of the tree,
    // waste included.
    long long lebs_needed = (2 * c->lpt_sz + c->leb_size - 1) / c->leb_size;
    if (lebs_needed > c->lpt_lebs) {
        ubifs_err(c, "too few LPT LEBs");
        return -EINVAL;
    }
    // The ltab is placed like a node and cannot be split over two LEBs.
    if (c->ltab_sz > c->leb_size) {
        ubifs_err(c, "LPT ltab too big");
        return -EINVAL;
    }
    return 0;
}

// Reads nrbits (at most 32) at bit *pos of *addr and advances both, so consecutive calls walk
// through a node. At position 6, reading 5 bits loads (6 + 5 + 7) / 8 = 2 bytes, then leaves the
// address one byte on and the position at 3. Only bytes that hold requested bits are touched, so
// the last field never reads beyond the node.
u32 ubifs_unpack_bits(const u8** addr, int* pos, int nrbits) {
    const u8* p = *addr;
    int b = *pos;
    u64 val = 0;
    // Gather enough bytes for the bits, least significant first.
    int bytes = (b + nrbits + 7) / 8;
    for (int i = 0; i < bytes; i++) val |= static_cast<u64>(p[i]) << (8 * i);
    val >>= b;
    if (nrbits < 32) val &= (1ULL << nrbits) - 1;
    b += nrbits;
    *addr = p + b / 8;
    *pos = b % 8;
    return static_cast<u32>(val);
}

// The CRC covers everything after its own two bytes, including the unused bits at the end, which
// the packing side zeroes first. A len that differs from the packed size therefore fails here too.
static int check_lpt_crc(const ubifs_info* c, const u8* buf, int len) {
    u16 crc = buf[0] | buf[1] << 8;
    u16 calc = crc16(0xFFFF, buf + UBIFS_LPT_CRC_BYTES, len - UBIFS_LPT_CRC_BYTES);
    if (crc != calc) {
        ubifs_err(c, "invalid crc in LPT node: crc %hx calc %hx", crc, calc);
        dump_stack();
        return -EINVAL;
    }
    return 0;
}

static int check_lpt_type(const ubifs_info* c, const u8** addr, int* pos, int type) {
    int node_type = ubifs_unpack_bits(addr, pos, UBIFS_LPT_TYPE_BITS);
    if (node_type != type) {
        ubifs_err(c, "invalid type (%d) in LPT node type %d", node_type, type);
        dump_stack();
        return -EINVAL;
    }
    return 0;
}

// Fields are decoded before the CRC is checked, so the pnode holds unverified values when this
// fails and the caller must discard it, as read_pnode does.
static int unpack_pnode(const ubifs_info* c, const u8* buf, ubifs_pnode* pnode) {
    const u8* addr = buf + UBIFS_LPT_CRC_BYTES;
    int pos = 0;
    int err = check_lpt_type(c, &addr, &pos, UBIFS_LPT_PNODE);
    if (err) return err;
    if (c->big_lpt) pnode->num = ubifs_unpack_bits(&addr, &pos, c->pcnt_bits);
    for (int i = 0; i < UBIFS_LPT_FANOUT; i++) {
        leb_props* lp = &pnode->lprops[i];
        lp->free = ubifs_unpack_bits(&addr, &pos, c->space_bits) << 3;
        lp->dirty = ubifs_unpack_bits(&addr, &pos, c->space_bits) << 3;
        lp->flags = ubifs_unpack_bits(&addr, &pos, 1) ? LEB_INDEX : 0;
        // The category is derived from the space and the index bit, so it comes after all three
        // are in place; it is not stored on flash.
        lp->flags |= ubifs_categorize_lprops(c, lp);
    }
    return check_lpt_crc(c, buf, c->pnode_sz);
}

static int unpack_nnode(const ubifs_info* c, const u8* buf, ubifs_nnode* nnode) {
    const u8* addr = buf + UBIFS_LPT_CRC_BYTES;
    int pos = 0;
    int err = check_lpt_type(c, &addr, &pos, UBIFS_LPT_NNODE);
    if (err) return err;
    if (c->big_lpt) nnode->num = ubifs_unpack_bits(&addr, &pos, c->pcnt_bits);
    for (int i = 0; i < UBIFS_LPT_FANOUT; i++) {
        int lnum = ubifs_unpack_bits(&addr, &pos, c->lpt_lnum_bits) + c->lpt_first;
        // Stored numbers are relative to lpt_first, and one past lpt_last stands for a child never
        // written. It becomes 0 in memory, which read_nnode and read_pnode test for; pack_nnode
        // does the reverse.
        if (lnum == c->lpt_last + 1) lnum = 0;
        nnode->nbranch[i].lnum = lnum;
        nnode->nbranch[i].offs = ubifs_unpack_bits(&addr, &pos, c->lpt_offs_bits);
    }
    return check_lpt_crc(c, buf, c->nnode_sz);
}

// Entries go straight into c->ltab before the CRC is checked, so a failure leaves the table partly
// filled; ubifs_lpt_init then frees it. The tgc and cmt marks are memory-only commit state and
// start at zero.
static int unpack_ltab(ubifs_info* c, const u8* buf) {
    const u8* addr = buf + UBIFS_LPT_CRC_BYTES;
    int pos = 0;
    int err = check_lpt_type(c, &addr, &pos, UBIFS_LPT_LTAB);
    if (err) return err;
    for (int i = 0; i < c->lpt_lebs; i++) {
        int free = ubifs_unpack_bits(&addr, &pos, c->lpt_spc_bits);
        int dirty = ubifs_unpack_bits(&addr, &pos, c->lpt_spc_bits);
        if (free < 0 || free > c->leb_size || dirty < 0 || dirty > c->leb_size || free + dirty > c->leb_size)
            return -EINVAL;
        c->ltab[i].free = free;
        c->ltab[i].dirty = dirty;
        c->ltab[i].tgc = 0;
        c->ltab[i].cmt = 0;
    }
    return check_lpt_crc(c, buf, c->ltab_sz);
}

// The number of a child nnode from its parent's number and slot.
static int calc_nnode_num_from_parent(const ubifs_info* c, const ubifs_nnode* parent, int iip) {
    // Numbers carry a leading 1 bit above the slots, with the root's slot lowest. With a fanout of
    // 4, slot 2 of the root gives (1 ^ 1) | 6 = 6; slot 1 below that has shift 2 and gives (6 ^ 4)
    // | (5 << 2) = 22.
    if (!parent) return 1;
    int shft = (c->lpt_hght - parent->level) * UBIFS_LPT_FANOUT_SHIFT;
    int num = parent->num ^ (1 << shft);
    num |= (UBIFS_LPT_FANOUT + iip) << shft;
    return num;
}

// Gives the same number as calc_nnode_num_from_parent, but from the row below the root and the
// column in it. Row 2, column 9 takes slot 1, then slot 2: 1, 5, 22.
int ubifs_nnode_num(int row, int col) {
    int num = 1;
    for (int i = 0; i < row; i++) {
        num = num * UBIFS_LPT_FANOUT + (col & (UBIFS_LPT_FANOUT - 1));
        col >>= UBIFS_LPT_FANOUT_SHIFT;
    }
    return num;
}

// An nnode number keeps the root's slot lowest, whereas pnodes are numbered left to right, so the
// slots are reversed. At height 3, parent 22 holds slots 2 and 1; the loop builds 2, then 9, and
// slot 3 makes it pnode 39.
static int calc_pnode_num_from_parent(const ubifs_info* c, const ubifs_nnode* parent, int iip) {
    int num = 0;
    int pnum = parent->num;
    for (int i = 0; i < c->lpt_hght - 1; i++) {
        num <<= UBIFS_LPT_FANOUT_SHIFT;
        num |= pnum & (UBIFS_LPT_FANOUT - 1);
        pnum >>= UBIFS_LPT_FANOUT_SHIFT;
    }
    num <<= UBIFS_LPT_FANOUT_SHIFT;
    num |= iip;
    return num;
}

static int validate_nnode(const ubifs_info* c, const ubifs_nnode* nnode, const ubifs_nnode* parent, int iip) {
    if (c->big_lpt && nnode->num != calc_nnode_num_from_parent(c, parent, iip)) return -EINVAL;
    int lvl = parent ? parent->level - 1 : c->lpt_hght;
    if (lvl < 1) return -EINVAL;
    // Children of level 1 are pnodes and those higher up are nnodes, so the limit on where a child
    // may start depends on the level.
    int max_offs = c->leb_size - (lvl == 1 ? c->pnode_sz : c->nnode_sz);
    for (int i = 0; i < UBIFS_LPT_FANOUT; i++) {
        int lnum = nnode->nbranch[i].lnum;
        int offs = nnode->nbranch[i].offs;
        if (lnum == 0) {
            if (offs != 0) return -EINVAL;
            continue;
        }
        if (lnum < c->lpt_first || lnum > c->lpt_last) return -EINVAL;
        if (offs < 0 || offs > max_offs) return -EINVAL;
    }
    return 0;
}

static int validate_pnode(const ubifs_info* c, const ubifs_pnode* pnode, const ubifs_nnode* parent, int iip) {
    if (c->big_lpt && pnode->num != calc_pnode_num_from_parent(c, parent, iip)) return -EINVAL;
    for (int i = 0; i < UBIFS_LPT_FANOUT; i++) {
        int free = pnode->lprops[i].free;
        int dirty = pnode->lprops[i].dirty;
        // Free space must also be a whole number of I/O units, since writes fill a LEB in such
        // units; dirty space needs only 8-byte alignment.
        if (free < 0 || free > c->leb_size || free % c->min_io_size || (free & 7)) return -EINVAL;
        if (dirty < 0 || dirty > c->leb_size || (dirty & 7)) return -EINVAL;
        if (dirty + free > c->leb_size) return -EINVAL;
    }
    return 0;
}

// Loads one nnode, the root when parent is null, and links it in only after it has been validated,
// so a failed read leaves the tree unchanged. lpt_nod_buf is shared by all node reads, so two must
// not run at once.
static int read_nnode(ubifs_info* c, ubifs_nnode* parent, int iip) {
    int lnum, offs;
    if (parent) {
        lnum = parent->nbranch[iip].lnum;
        offs = parent->nbranch[iip].offs;
    } else {
        lnum = c->lpt_lnum;
        offs = c->lpt_offs;
    }
    auto* nnode = static_cast<ubifs_nnode*>(kzalloc(sizeof(ubifs_nnode), GFP_NOFS));
    if (!nnode) return -ENOMEM;
    int err = 0;
    if (lnum == 0) {
        // Never written: everything below it is empty.
        if (c->big_lpt) nnode->num = calc_nnode_num_from_parent(c, parent, iip);
    } else {
        err = ubifs_leb_read(c, lnum, c->lpt_nod_buf, offs, c->nnode_sz, 1);
        if (!err) err = unpack_nnode(c, static_cast<u8*>(c->lpt_nod_buf), nnode);
    }
    if (!err) err = validate_nnode(c, nnode, parent, iip);
    if (err) {
        ubifs_err(c, "error %d reading nnode at %d:%d", err, lnum, offs);
        dump_stack();
        kfree(nnode);
        return err;
    }
    if (!c->big_lpt) nnode->num = calc_nnode_num_from_parent(c, parent, iip);
    if (parent) {
        parent->nbranch[iip].nnode = nnode;
        nnode->level = parent->level - 1;
    } else {
        c->nroot = nnode;
        nnode->level = c->lpt_hght;
    }
    nnode->parent = parent;
    nnode->iip = iip;
    return 0;
}

static int read_pnode(ubifs_info* c, ubifs_nnode* parent, int iip) {
    ubifs_nbranch* branch = &parent->nbranch[iip];
    int lnum = branch->lnum;
    int offs = branch->offs;
    auto* pnode = static_cast<ubifs_pnode*>(kzalloc(sizeof(ubifs_pnode), GFP_NOFS));
    if (!pnode) return -ENOMEM;
    int err = 0;
    if (lnum == 0) {
        if (c->big_lpt) pnode->num = calc_pnode_num_from_parent(c, parent, iip);
        // A pnode never written describes wholly free LEBs; dirty stays zero from kzalloc.
        for (int i = 0; i < UBIFS_LPT_FANOUT; i++) {
            pnode->lprops[i].free = c->leb_size;
            pnode->lprops[i].flags = ubifs_categorize_lprops(c, &pnode->lprops[i]);
        }
    } else {
        err = ubifs_leb_read(c, lnum, c->lpt_nod_buf, offs, c->pnode_sz, 1);
        if (!err) err = unpack_pnode(c, static_cast<u8*>(c->lpt_nod_buf), pnode);
    }
    if (!err) err = validate_pnode(c, pnode, parent, iip);
    if (err) {
        ubifs_err(c, "error %d reading pnode at %d:%d", err, lnum, offs);
        ubifs_dump_pnode(c, pnode, parent, iip);
        dump_stack();
        ubifs_err(c, "calc num: %d", calc_pnode_num_from_parent(c, parent, iip));
        kfree(pnode);
        return err;
    }
    if (!c->big_lpt) pnode->num = calc_pnode_num_from_parent(c, parent, iip);
    branch->pnode = pnode;
    pnode->parent = parent;
    pnode->iip = iip;
    for (int i = 0; i < UBIFS_LPT_FANOUT; i++) {
        // With main_first 10, record 3 of pnode 6 is LEB 10 + 24 + 3 = 37. The last pnode may
        // reach past the end of the volume, and those records get LEB number 0.
        int l = c->main_first + (pnode->num << UBIFS_LPT_FANOUT_SHIFT) + i;
        pnode->lprops[i].lnum = l < c->leb_cnt ? l : 0;
    }
    c->pnodes_have++;
    for (int i = 0; i < UBIFS_LPT_FANOUT; i++) {
        leb_props* lp = &pnode->lprops[i];
        // LEB numbers rise within a pnode, so after the first 0 the rest are 0 too, and none may
        // enter a category.
        if (!lp->lnum) break;
        ubifs_add_to_cat(c, lp, lp->flags & LPROPS_CAT_MASK);
    }
    return 0;
}

static ubifs_nnode* get_nnode(ubifs_info* c, ubifs_nnode* parent, int iip) {
    ubifs_nnode* nnode = parent->nbranch[iip].nnode;
    if (nnode) return nnode;
    int err = read_nnode(c, parent, iip);
    if (err) return static_cast<ubifs_nnode*>(ERR_PTR(err));
    return parent->nbranch[iip].nnode;
}

static ubifs_pnode* get_pnode(ubifs_info* c, ubifs_nnode* parent, int iip) {
    ubifs_pnode* pnode = parent->nbranch[iip].pnode;
    if (pnode) return pnode;
    int err = read_pnode(c, parent, iip);
    if (err) return static_cast<ubifs_pnode*>(ERR_PTR(err));
    return parent->nbranch[iip].pnode;
}

// Walks to the pnode holding lnum, marking each node dirty on the way when
// asked (the next LPT commit writes the dirty path).
static leb_props* lookup(ubifs_info* c, int lnum, bool dirty) {
    // The root is loaded by the first lookup, not by ubifs_lpt_init.
    if (!c->nroot) {
        int err = read_nnode(c, nullptr, 0);
        if (err) return static_cast<leb_props*>(ERR_PTR(err));
    }
    ubifs_nnode* nnode = c->nroot;
    // A node dirtied for the first time since the last commit: its copy on
    // flash becomes dirt of its LPT LEB.
    auto mark = [c](unsigned long* flags, ubifs_nnode* parent, int iip, bool is_nnode) {
        // Only the first setter counts the node. The commit sizes its node list from these
        // counters, so counting one twice or missing one would break that match.
        if (__atomic_fetch_or(flags, 1UL << DIRTY_CNODE, __ATOMIC_RELAXED) & (1UL << DIRTY_CNODE)) return;
        if (is_nnode) c->dirty_nn_cnt++;
        else c->dirty_pn_cnt++;
        if (parent) {
            // A branch with LEB 0 has no old copy on flash, and ubifs_add_lpt_dirt ignores it.
            ubifs_add_lpt_dirt(c, parent->nbranch[iip].lnum, is_nnode ? c->nnode_sz : c->pnode_sz);
            return;
        }
        ubifs_add_lpt_dirt(c, c->lpt_lnum, c->nnode_sz);
        // Any change makes the next commit write a new ltab, so the present one becomes dirt, once
        // per commit.
        if (!(c->lpt_drty_flgs & LTAB_NEEDS_WRITE)) {
            c->lpt_drty_flgs |= LTAB_NEEDS_WRITE;
            ubifs_add_lpt_dirt(c, c->ltab_lnum, c->ltab_sz);
        }
    };
    // Marking goes from the root down because the commit finds dirty nodes only through dirty
    // parents.
    if (dirty) mark(&nnode->flags, nullptr, 0, true);
    int i = lnum - c->main_first;
    // With height 2 and a fanout of 4, index 27 takes root slot (27 >> 4) & 3 = 1, then slot (27
    // >> 2) & 3 = 2, which is pnode 6, and record 27 & 3 = 3.
    int shft = c->lpt_hght * UBIFS_LPT_FANOUT_SHIFT;
    for (int h = 1; h < c->lpt_hght; h++) {
        int iip = (i >> shft) & (UBIFS_LPT_FANOUT - 1);
        shft -= UBIFS_LPT_FANOUT_SHIFT;
        ubifs_nnode* parent = nnode;
        nnode = get_nnode(c, nnode, iip);
        if (IS_ERR(nnode)) return static_cast<leb_props*>(static_cast<void*>(nnode));
        if (dirty) mark(&nnode->flags, parent, iip, true);
    }
    int iip = (i >> shft) & (UBIFS_LPT_FANOUT - 1);
    ubifs_pnode* pnode = get_pnode(c, nnode, iip);
    if (IS_ERR(pnode)) return static_cast<leb_props*>(static_cast<void*>(pnode));
    if (dirty) mark(&pnode->flags, nnode, iip, false);
    return &pnode->lprops[i & (UBIFS_LPT_FANOUT - 1)];
}

leb_props* ubifs_lpt_lookup(ubifs_info* c, int lnum) { return lookup(c, lnum, false); }

leb_props* ubifs_lpt_lookup_dirty(ubifs_info* c, int lnum) { return lookup(c, lnum, true); }

// Reads one of the LPT's tables (ltab, lsave) and unpacks it.
static int read_lpt_table(ubifs_info* c, int lnum, int offs, int len, int (*unpack)(ubifs_info*, const u8*)) {
    void* buf = vmalloc(len);
    if (!buf) return -ENOMEM;
    int err = ubifs_leb_read(c, lnum, buf, offs, len, 1);
    if (!err) err = unpack(c, static_cast<u8*>(buf));
    vfree(buf);
    return err;
}

static int read_ltab(ubifs_info* c) { return read_lpt_table(c, c->ltab_lnum, c->ltab_offs, c->ltab_sz, unpack_ltab); }

static int unpack_lsave(ubifs_info* c, const u8* buf) {
    const u8* addr = buf + UBIFS_LPT_CRC_BYTES;
    int pos = 0;
    int err = check_lpt_type(c, &addr, &pos, UBIFS_LPT_LSAVE);
    if (err) return err;
    for (int i = 0; i < c->lsave_cnt; i++) {
        int lnum = ubifs_unpack_bits(&addr, &pos, c->lnum_bits);
        // Below the main area is damage; past its end is what an image
        // maker writes to fill a table longer than the main area: those
        // entries name nothing to look up.
        if (lnum < c->main_first) return -EINVAL;
        c->lsave[i] = lnum;
    }
    return check_lpt_crc(c, buf, c->lsave_sz);
}

// The LEBs the last commit saved go back into their categories, so that
// free and dirty space is found without scanning the whole tree.
static int read_lsave(ubifs_info* c) {
    int err = read_lpt_table(c, c->lsave_lnum, c->lsave_offs, c->lsave_sz, unpack_lsave);
    for (int i = 0; !err && i < c->lsave_cnt; i++) {
        // Such entries lie outside the tree. For the others the lookup is made for its side
        // effect: read_pnode files the records under their categories.
        if (c->lsave[i] >= c->leb_cnt) continue;
        const leb_props* lp = ubifs_lpt_lookup(c, c->lsave[i]);
        if (IS_ERR(lp)) err = PTR_ERR(lp);
    }
    return err;
}

// The write side: lsave in the big model, and LPT LEBs that hold nothing
// unmapped, so that the commit may write them from the start.
static int lpt_init_wr(ubifs_info* c) {
    if (c->big_lpt) {
        // A table left from an earlier call is reused.
        if (!c->lsave) c->lsave = static_cast<int*>(kmalloc_array(c->lsave_cnt, sizeof(int), GFP_KERNEL));
        if (!c->lsave) return -ENOMEM;
        int err = read_lsave(c);
        if (err) return err;
    }
    for (int i = 0; i < c->lpt_lebs; i++) {
        if (c->ltab[i].free != c->leb_size) continue;
        int err = ubifs_leb_unmap(c, i + c->lpt_first);
        if (err) return err;
    }
    return 0;
}

// rd sets up what reading needs and wr what writing needs; wr alone adds the write side to an
// instance already set up for reading. When the read setup or a following write setup fails,
// everything is freed here.
int ubifs_lpt_init(ubifs_info* c, int rd, int wr) {
    if (!rd) return wr ? lpt_init_wr(c) : 0;
    c->ltab = static_cast<ubifs_lpt_lprops*>(vmalloc(sizeof(ubifs_lpt_lprops) * c->lpt_lebs));
    // The one node buffer serves both kinds, so it takes the larger size.
    int sz = c->nnode_sz > c->pnode_sz ? c->nnode_sz : c->pnode_sz;
    c->lpt_nod_buf = kmalloc(sz, GFP_KERNEL);
    if (!c->ltab || !c->lpt_nod_buf) goto nomem;
    for (int i = 0; i < LPROPS_HEAP_CNT; i++) {
        c->category_heaps[i].arr = static_cast<leb_props**>(kmalloc(sizeof(void*) * LPT_HEAP_SZ, GFP_KERNEL));
        if (!c->category_heaps[i].arr) goto nomem;
        c->category_heaps[i].cnt = 0;
        c->category_heaps[i].max_cnt = LPT_HEAP_SZ;
    }
    c->dirty_idx.arr = static_cast<leb_props**>(kmalloc(sizeof(void*) * LPT_HEAP_SZ, GFP_KERNEL));
    if (!c->dirty_idx.arr) goto nomem;
    c->dirty_idx.cnt = 0;
    c->dirty_idx.max_cnt = LPT_HEAP_SZ;
    {
        int err = read_ltab(c);
        if (!err && wr) err = lpt_init_wr(c);
        if (err) {
            ubifs_lpt_free(c, 0);
            return err;
        }
    }
    return 0;
nomem:
    ubifs_lpt_free(c, 0);
    return -ENOMEM;
}

static void free_nnode_tree(ubifs_nnode* nnode) {
    if (!nnode) return;
    for (int i = 0; i < UBIFS_LPT_FANOUT; i++) {
        // The level tells which kind of child a branch holds: pnodes at level 1, nnodes above.
        // Children not loaded are null and are harmless to free.
        if (nnode->level > 1) free_nnode_tree(nnode->nbranch[i].nnode);
        else kfree(nnode->nbranch[i].pnode);
    }
    kfree(nnode);
}

void ubifs_lpt_free(ubifs_info* c, int wr_only) {
    // A commit that failed between its start and its end left its packed
    // nodes behind.
    ubifs_lpt_free_commit(c);
    kfree(c->lsave);
    c->lsave = nullptr;
    // Dropping only the write side keeps the tree, heaps and ltab, so lookups go on working.
    if (wr_only) return;
    free_nnode_tree(c->nroot);
    c->nroot = nullptr;
    for (int i = 0; i < LPROPS_HEAP_CNT; i++) {
        kfree(c->category_heaps[i].arr);
        c->category_heaps[i].arr = nullptr;
    }
    kfree(c->dirty_idx.arr);
    c->dirty_idx.arr = nullptr;
    vfree(c->ltab);
    c->ltab = nullptr;
    kfree(c->lpt_nod_buf);
    c->lpt_nod_buf = nullptr;
}

// ---- self-check of the nodes in memory ----

namespace {

int check_pnode_records(ubifs_info* c, const ubifs_pnode* pnode, int col) {
    for (int i = 0; i < UBIFS_LPT_FANOUT; i++) {
        int lnum = c->main_first + col * UBIFS_LPT_FANOUT + i;
        // The remaining records lie beyond the volume and were never given a LEB number or
        // category.
        if (lnum >= c->leb_cnt) return 0;
        const leb_props* lp = &pnode->lprops[i];
        int cat = lp->flags & LPROPS_CAT_MASK;
        if (lp->lnum != lnum) {
            ubifs_err(c, "bad LEB number %d expected %d", lp->lnum, lnum);
            return -EINVAL;
        }
        if ((lp->flags & LEB_TAKEN) && cat != CAT_UNCATEGORIZED) {
            ubifs_err(c, "LEB %d taken but not uncat %d", lp->lnum, cat);
            return -EINVAL;
        }
        if (lp->flags & LEB_INDEX) {
            if (cat != CAT_UNCATEGORIZED && cat != CAT_DIRTY_INDEX && cat != CAT_FREEABLE_INDEX) {
                ubifs_err(c, "LEB %d index but cat %d", lp->lnum, cat);
                return -EINVAL;
            }
        } else if (cat == CAT_DIRTY_INDEX || cat == CAT_FREEABLE_INDEX || cat > CAT_FREEABLE_INDEX) {
            ubifs_err(c, "LEB %d not index but cat %d", lp->lnum, cat);
            return -EINVAL;
        }
        if (!dbg_lprops_in_cat(c, lp, cat)) {
            ubifs_err(c, "LEB %d cat %d not found in cat heap/list", lp->lnum, cat);
            return -EINVAL;
        }
        // An empty LEB must be entirely free, and a freeable one must have no live data, meaning
        // free plus dirty fills it.
        bool bad_space = (cat == CAT_EMPTY && lp->free != c->leb_size) ||
                         ((cat == CAT_FREEABLE || cat == CAT_FREEABLE_INDEX) && lp->free + lp->dirty != c->leb_size);
        if (bad_space) {
            ubifs_err(c, "LEB %d cat %d free %d dirty %d", lp->lnum, cat, lp->free, lp->dirty);
            return -EINVAL;
        }
    }
    return 0;
}

}  // namespace

// Checks the loaded nodes against their place in the tree: row counts down from the root, and col
// is the position within the row. A null child is simply not loaded and passes.
int dbg_check_lpt_nodes(ubifs_info* c, ubifs_cnode* cnode, int row, int col) {
    if (!cnode || (!ubifs_dbg.chk_lprops && !c->dbg.chk_lprops)) return 0;
    const ubifs_nnode* parent = cnode->parent;
    int parent_num = parent ? parent->num : 0;
    // Level 0 marks a pnode: read_pnode never sets the level, so it keeps the zero from kzalloc.
    if (cnode->level == 0) {
        const auto* pnode = reinterpret_cast<const ubifs_pnode*>(cnode);
        if (pnode->num != col) {
            ubifs_err(c, "pnode num %d expected %d parent num %d iip %d", pnode->num, col, parent_num, cnode->iip);
            return -EINVAL;
        }
        return check_pnode_records(c, pnode, col);
    }
    auto* nnode = reinterpret_cast<ubifs_nnode*>(cnode);
    int num = ubifs_nnode_num(row, col);
    if (nnode->num != num) {
        ubifs_err(c, "nnode num %d expected %d parent num %d iip %d", nnode->num, num, parent_num, cnode->iip);
        return -EINVAL;
    }
    // The tree is a few levels deep: recursion stays shallow.
    for (int i = 0; i < UBIFS_LPT_FANOUT; i++) {
        int err = dbg_check_lpt_nodes(c, nnode->nbranch[i].cnode, row + 1, col * UBIFS_LPT_FANOUT + i);
        if (err) return err;
    }
    return 0;
}
