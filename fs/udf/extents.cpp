// Changing a UDF file's extents. A sequential write's edits (a block
// joining the recorded extent before it, a new one after the last, the
// blocks reserved ahead) are made on the descriptors where they lie,
// found by a walk that starts at the cached extent; every other change
// reads the descriptor list whole into memory (following continuation
// blocks), edits it there and writes it back into the entry and as many
// extent blocks as it needs. On top of that: mapping blocks for writing
// (holes split, appends merged with the extent before), cutting or
// extending the list to a size, and moving data held in the entry out to
// a block.
#include <ulvek/crc-itu-t.h>
#include <ulvek/errno.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/timekeeping.h>

#include "udf.h"

namespace {

struct ext {
    u32 word;  // length word: kind in bits 30-31
    udf_lb_addr loc;
};

u32 ext_len(const ext& e) { return e.word & EXT_LEN_MASK; }
u32 ext_kind(const ext& e) { return e.word >> 30; }

struct ext_list {
    ext* e = nullptr;
    unsigned n = 0, cap = 0;
    udf_lb_addr* aeds = nullptr;  // the continuation blocks in use
    unsigned naeds = 0, aed_cap = 0;
    ~ext_list() {
        kfree(e);
        kfree(aeds);
    }
    bool grow_to(unsigned want) { return udf_grow_array(e, cap, want); }
    bool push(ext x) {
        if (!grow_to(n + 1)) return false;
        e[n++] = x;
        return true;
    }
    bool insert(unsigned at, ext x) {
        if (!grow_to(n + 1)) return false;
        memmove(e + at + 1, e + at, (n - at) * sizeof(ext));
        e[at] = x;
        n++;
        return true;
    }
    void remove(unsigned at) {
        memmove(e + at, e + at + 1, (n - at - 1) * sizeof(ext));
        n--;
    }
    bool push_aed(udf_lb_addr a) {
        if (!udf_grow_array(aeds, aed_cap, naeds + 1)) return false;
        aeds[naeds++] = a;
        return true;
    }
};

unsigned ad_bytes(const udf_inode* ui) { return ui->alloc_kind == AD_SHORT ? 8 : 16; }

// Reads every descriptor; -EIO for an unreadable or looping chain, and
// -EINVAL for descriptor kinds this code does not change.
int load(inode* i, ext_list* l) {
    udf_inode* ui = UDF_I(i);
    if (ui->alloc_kind != AD_SHORT && ui->alloc_kind != AD_LONG) return -EINVAL;
    ad_position pos = {nullptr, 0, ui->icb_loc, 0, UDF_INVALID_BLOCK, false};
    udf_lb_addr loc;
    u32 len;
    int kind, err = 0;
    while ((kind = udf_current_aext(i, &pos, &loc, &len, true)) != -1) {
        if (kind == static_cast<int>(EXT_NEXT)) {
            if (++pos.hops > (1u << 22) || loc.block == pos.mark) {
                err = -EIO;
                break;
            }
            if (!(pos.hops & (pos.hops - 1))) pos.mark = loc.block;
            udf_release_pos(&pos);
            u32 pb = udf_get_pblock(i->i_sb, loc.block, loc.part, 0);
            pos.bh = pb == UDF_INVALID_BLOCK ? nullptr : udf_tread(i->i_sb, pb);
            if (!pos.bh || !l->push_aed(loc)) {
                err = pos.bh ? -ENOMEM : -EIO;
                break;
            }
            pos.block = loc;
            pos.offset = 0;
            continue;
        }
        if (!l->push({len | (static_cast<u32>(kind) << 30), loc})) {
            err = -ENOMEM;
            break;
        }
    }
    udf_release_pos(&pos);
    return err;
}

void put_ad(u8* p, unsigned size, const ext& x) {
    memset(p, 0, size);
    put32(p, x.word);
    put32(p + 4, x.loc.block);
    if (size == 16) put16(p + 8, x.loc.part);
}

// Blocks of the file that a new list no longer names.
struct run {
    u32 count;
    udf_lb_addr loc;
};

// Writes the list back: into the entry while it fits, the rest into
// continuation blocks (the ones already used, then blocks of `spare`,
// then new ones); blocks no longer needed are freed. Every block and
// buffer is got before anything is written, so a failure leaves the
// descriptors as they were. Blocks taken from `spare` are discharged from
// the file and dropped from the run; the caller frees what is left.
int store(inode* i, ext_list* l, run* spare = nullptr) {
    super_block* sb = i->i_sb;
    udf_sb_info* sbi = UDF_SB(sb);
    udf_inode* ui = UDF_I(i);
    unsigned s = ad_bytes(ui), bs = static_cast<unsigned>(sb->s_blocksize);
    unsigned in_entry = (bs - udf_data_start(ui)) / s;
    unsigned per_aed = (bs - AED_HEADER) / s;
    // How many extent blocks the list needs: each but the last gives one
    // slot to the next continuation.
    unsigned need = 0;
    if (l->n > in_entry) {
        unsigned rest = l->n - (in_entry - 1);
        need = 1;
        while (rest > per_aed) {
            rest -= per_aed - 1;
            need++;
        }
    }
    if (need && (in_entry < 1 || per_aed < 2)) return -EIO;
    struct aed {
        udf_lb_addr loc;
        buffer_head* bh;
    };
    aed on_stack[16];
    aed* blocks = need <= 16 ? on_stack : static_cast<aed*>(kmalloc(need * sizeof(aed), GFP_NOFS));
    if (!blocks) return -ENOMEM;
    u32 taken = 0;
    if (!spare || spare->loc.part != ui->icb_loc.part) spare = nullptr;
    unsigned have = 0;
    int err = 0;
    for (; have < need; have++) {
        if (have < l->naeds) {
            blocks[have].loc = l->aeds[have];
        } else if (spare && taken < spare->count) {
            blocks[have].loc = {spare->loc.block + taken++, spare->loc.part};
        } else {
            u32 goal = have ? blocks[have - 1].loc.block : ui->icb_loc.block;
            u32 b = udf_new_block(sb, nullptr, ui->icb_loc.part, goal, &err);
            if (err) break;
            blocks[have].loc = {b, ui->icb_loc.part};
        }
        u32 pb = udf_get_pblock(sb, blocks[have].loc.block, blocks[have].loc.part, 0);
        blocks[have].bh = pb == UDF_INVALID_BLOCK ? nullptr : udf_tgetblk(sb, pb);
        if (!blocks[have].bh) {
            err = -EIO;
            have++;
            break;
        }
    }
    if (err) {
        for (unsigned k = 0; k < have; k++) {
            brelse(blocks[k].bh);
            if (k >= l->naeds + taken) udf_free_blocks(sb, nullptr, blocks[k].loc, 0, 1);
        }
        if (blocks != on_stack) kfree(blocks);
        return err;
    }
    // The entry's part.
    unsigned idx = 0;
    unsigned take = need ? in_entry - 1 : l->n;
    u8* area = ui->ext_area + (udf_data_start(ui) - udf_fixed(ui));
    unsigned old_len = ui->ad_len;
    unsigned used = 0;
    for (; idx < take; idx++, used += s) put_ad(area + used, s, l->e[idx]);
    if (need) {
        put_ad(area + used, s, {(EXT_NEXT << 30) | bs, blocks[0].loc});
        used += s;
    }
    if (old_len > used) memset(area + used, 0, old_len - used);
    ui->ad_len = used;
    // The continuation blocks.
    udf_lb_addr prev = ui->icb_loc;
    for (unsigned k = 0; k < need; k++) {
        buffer_head* bh = blocks[k].bh;
        lock_buffer(bh);
        u8* d = bh_data(bh);
        memset(d, 0, bs);
        bool last = k + 1 == need;
        unsigned cnt = last ? l->n - idx : per_aed - 1;
        unsigned off = AED_HEADER;
        for (unsigned c = 0; c < cnt; c++, idx++, off += s) put_ad(d + off, s, l->e[idx]);
        if (!last) {
            put_ad(d + off, s, {(EXT_NEXT << 30) | bs, blocks[k + 1].loc});
            off += s;
        }
        if (!udf_flag(sb, uflag_strict)) put32(d + 16, prev.block);
        put32(d + 20, off - AED_HEADER);
        bool header_only = udf_flag(sb, uflag_strict) && sbi->write_rev < 0x0201;
        udf_new_tag(d, TAG_AED, udf_tag_version(sb), 1, blocks[k].loc.block, header_only ? AED_HEADER : off);
        set_buffer_flag(bh, BUF_UPTODATE);
        unlock_buffer(bh);
        mark_buffer_dirty_inode(bh, i);
        brelse(bh);
        prev = blocks[k].loc;
    }
    for (unsigned k = need; k < l->naeds; k++) udf_free_blocks(sb, nullptr, l->aeds[k], 0, 1);
    if (blocks != on_stack) kfree(blocks);
    if (taken) {
        inode_sub_bytes(i, static_cast<loff_t>(taken) * bs);
        spare->loc.block += taken;
        spare->count -= taken;
    }
    udf_clear_extent_cache(i);
    udf_dirty(i);
    return 0;
}

constexpr u32 MAX_EXT = 0x40000000u;
constexpr u32 PREALLOC_BLOCKS = 8;

// Whether b continues a (same kind, next on the medium or both holes)
// with room for both in one descriptor.
bool joins(super_block* sb, const ext& a, const ext& b) {
    u32 bs = static_cast<u32>(sb->s_blocksize);
    u32 alen = (ext_len(a) + bs - 1) & ~(bs - 1);
    bool next = ext_kind(a) == EXT_HOLE ||
                (a.loc.part == b.loc.part && a.loc.block + (alen >> sb->s_blocksize_bits) == b.loc.block);
    return ext_kind(a) == ext_kind(b) && next && static_cast<u64>(alen) + ext_len(b) <= MAX_EXT - bs;
}

// Joins neighbours that continue each other.
void merge(super_block* sb, ext_list* l) {
    u32 bs = static_cast<u32>(sb->s_blocksize);
    for (unsigned k = 0; k + 1 < l->n;) {
        ext& a = l->e[k];
        if (!joins(sb, a, l->e[k + 1])) {
            k++;
            continue;
        }
        a.word = (ext_kind(a) << 30) | (((ext_len(a) + bs - 1) & ~(bs - 1)) + ext_len(l->e[k + 1]));
        l->remove(k + 1);
    }
}

// Appends holes of `blocks` blocks (several descriptors when long).
bool add_holes(super_block* sb, ext_list* l, u64 blocks) {
    u32 bs = static_cast<u32>(sb->s_blocksize);
    u64 per = (MAX_EXT - bs) >> sb->s_blocksize_bits;
    while (blocks) {
        u64 n = min(blocks, per);
        if (!l->push({(EXT_HOLE << 30) | static_cast<u32>(n << sb->s_blocksize_bits), {0, 0}})) return false;
        blocks -= n;
    }
    return true;
}

u64 total_bytes(const ext_list* l) {
    u64 t = 0;
    for (unsigned k = 0; k < l->n; k++) t += ext_len(l->e[k]);
    return t;
}

// Rounds the last extent up to whole blocks.
void round_last(super_block* sb, ext_list* l) {
    if (!l->n) return;
    u32 bs = static_cast<u32>(sb->s_blocksize);
    ext& x = l->e[l->n - 1];
    x.word = (ext_kind(x) << 30) | ((ext_len(x) + bs - 1) & ~(bs - 1));
}

// ---- editing the descriptors near one block ----

// One descriptor met by a walk: its cursor (with a reference of its own
// on the block it lies in), its extent and the file byte it starts at.
struct seen {
    ad_position at = {};
    ext e = {};
    u64 start = 0;
    bool valid = false;
    seen() = default;
    seen(const seen&) = delete;
    seen& operator=(const seen&) = delete;
    ~seen() { clear(); }
    void set(const ad_position& p, const ext& x, u64 from) {
        if (p.bh) get_bh(p.bh);
        clear();
        at = p;
        e = x;
        start = from;
        valid = true;
    }
    void clear() {
        brelse(at.bh);
        at = {};
        valid = false;
    }
};

// What a write mapping needs around one file byte: the extent that holds
// it (cur) with those before (prev) and after it (next); past the last
// extent, prev is that one and tail the cursor where a descriptor would
// be appended, with the total length of the extents.
struct neighbours {
    seen prev, cur, next, tail;
    bool from_cache = false;
    bool clean_end = false;  // the walk stopped at its area's stated end
    void clear() {
        prev.clear();
        cur.clear();
        next.clear();
        tail.clear();
    }
};

// Where the descriptors of a cursor's area end (entry or extent block).
u32 area_end(inode* i, const ad_position& at) {
    udf_inode* ui = UDF_I(i);
    if (!at.bh) return udf_data_start(ui) + ui->ad_len;
    return AED_HEADER + min<u32>(le32(bh_data(at.bh) + 20), static_cast<u32>(i->i_sb->s_blocksize) - AED_HEADER);
}

// Walks to file byte `want`, from the cached extent when it starts at or
// before it, else from the start; -EIO for a broken chain on the way.
int walk_to(inode* i, u64 want, bool use_cache, neighbours* w) {
    udf_inode* ui = UDF_I(i);
    unsigned s = ad_bytes(ui);
    ad_position pos = {nullptr, 0, ui->icb_loc, 0, UDF_INVALID_BLOCK, false};
    u64 start = 0;
    w->from_cache = false;
    if (use_cache) {
        spin_lock(&ui->cache_lock);
        if (ui->cache_start >= 0 && static_cast<u64>(ui->cache_start) <= want) {
            pos = ui->cache_pos;
            if (pos.bh) get_bh(pos.bh);
            start = static_cast<u64>(ui->cache_start);
            w->from_cache = true;
        }
        spin_unlock(&ui->cache_lock);
    }
    udf_lb_addr loc;
    u32 len;
    int kind;
    while ((kind = udf_next_aext(i, &pos, &loc, &len, true)) != -1) {
        ad_position at = pos;
        at.offset -= s;
        ext x = {len | (static_cast<u32>(kind) << 30), loc};
        if (w->cur.valid) {
            w->next.set(at, x, start);
            break;
        }
        (start + len > want ? w->cur : w->prev).set(at, x, start);
        start += len;
    }
    int err = 0;
    if (kind == -1) {
        if (pos.broken) err = -EIO;
        w->tail.set(pos, {}, start);
        w->clean_end = pos.offset == area_end(i, pos);
    }
    udf_release_pos(&pos);
    return err;
}

// Whether a descriptor area can be edited where it lies: an extent block
// that claims more descriptors than it holds is not (the rewrite writes
// its length anew).
bool editable(inode* i, const seen& x) {
    return !x.valid || !x.at.bh || le32(bh_data(x.at.bh) + 20) <= i->i_sb->s_blocksize - AED_HEADER;
}

enum class edit { rewrite, append, drop };

// Edits of one descriptor area (the entry's or an extent block) made
// under its buffer's lock, the block's tag made when they are done. A
// descriptor rewritten in place changes the tag's CRC by the CRC of what
// changed (the CRC is linear, and starts from 0): near the end of the
// block that is a few bytes of work where the whole block's CRC would be
// some hundreds, for each block a sequential write maps.
class area_edit {
public:
    area_edit(inode* i, const ad_position& at) : i_(i), bh_(at.bh) {
        if (!bh_) return;
        super_block* sb = i->i_sb;
        header_only_ = udf_flag(sb, uflag_strict) && UDF_SB(sb)->write_rev < 0x0201;
        lock_buffer(bh_);
    }
    area_edit(const area_edit&) = delete;
    area_edit& operator=(const area_edit&) = delete;
    ~area_edit() {
        if (bh_) {
            u8* d = bh_data(bh_);
            if (retag_)
                udf_update_tag(d, header_only_ ? AED_HEADER : covered(d));
            else
                d[TAG_CHECKSUM] = udf_tag_checksum(d);
            unlock_buffer(bh_);
            mark_buffer_dirty_inode(bh_, i_);
        }
        udf_dirty(i_);
    }
    bool holds(const ad_position& at) const { return at.bh == bh_; }
    // Writes x over the descriptor at `at`, appends it there (the area's
    // end), or drops the area's last descriptor, at `at`.
    void put(const ad_position& at, const ext& x, edit how) {
        udf_inode* ui = UDF_I(i_);
        unsigned s = ad_bytes(ui);
        u8* d = bh_ ? bh_data(bh_) : ui->ext_area - udf_fixed(ui);
        u8* ad = d + at.offset;
        u8 old[16];
        memcpy(old, ad, s);
        if (how == edit::drop)
            memset(ad, 0, s);
        else
            put_ad(ad, s, x);
        u32 grow = how == edit::append ? s : how == edit::drop ? -s : 0;
        if (!bh_) {
            ui->ad_len += grow;
            return;
        }
        put32(d + 20, le32(d + 20) + grow);
        if (grow) retag_ = true;
        if (retag_ || header_only_) return;
        // The CRC must cover what it is to cover for the change to be
        // added to it.
        u32 end = covered(d);
        if (le16(d + TAG_CRC_LEN) + UDF_TAG_SIZE != end || at.offset + s > end) {
            retag_ = true;
            return;
        }
        u16 c = 0;
        for (unsigned k = 0; k < s; k++) c = crc_itu_t_byte(c, old[k] ^ ad[k]);
        for (u32 k = at.offset + s; k < end; k++) c = crc_itu_t_byte(c, 0);
        put16(d + TAG_CRC, le16(d + TAG_CRC) ^ c);
    }

private:
    static u32 covered(const u8* d) { return AED_HEADER + le32(d + 20); }
    inode* i_;
    buffer_head* bh_;
    bool header_only_ = false;
    bool retag_ = false;
};

// Two edits, in one area or one after the other in two.
void put_two(inode* i, const ad_position& a, const ext& xa, edit ha, const ad_position& b, const ext& xb, edit hb) {
    {
        area_edit first(i, a);
        first.put(a, xa, ha);
        if (first.holds(b)) {
            first.put(b, xb, hb);
            return;
        }
    }
    area_edit(i, b).put(b, xb, hb);
}

// The two edits a sequential write makes, done where the descriptors lie:
// the first block of the run reserved after a recorded extent joins that
// extent, and a block right after a recorded last extent grows it (or
// follows it as a new one) with a new reservation after it. Each leaves
// the descriptors as the whole-list rewrite would (a list it wrote is
// merged and fills each area before the next), and is taken only where
// no other descriptor moves. 1 with the new block in *nb and *part, 0
// where the rewrite must do it (nothing changed), or an error.
int map_in_place(inode* i, sector_t block, neighbours* w, u32* nb, u16* part) {
    super_block* sb = i->i_sb;
    udf_inode* ui = UDF_I(i);
    unsigned bits = sb->s_blocksize_bits, s = ad_bytes(ui);
    u32 bs = static_cast<u32>(sb->s_blocksize);
    u64 want = static_cast<u64>(block) << bits;
    if (!w->prev.valid || !editable(i, w->prev) || !editable(i, w->cur) || !editable(i, w->tail)) return 0;
    ext& p = w->prev.e;
    if (ext_kind(p) != EXT_RECORDED || (ext_len(p) & (bs - 1))) return 0;
    const ext one = {(EXT_RECORDED << 30) | bs, {0, 0}};
    if (w->cur.valid) {
        // The reservation's first block.
        ext& c = w->cur.e;
        ext rec = one;
        rec.loc = c.loc;
        if (ext_kind(c) != EXT_NOT_RECORDED || want != w->cur.start || (ext_len(c) & (bs - 1)) || !joins(sb, p, rec))
            return 0;
        ext rest = {c.word - bs, {c.loc.block + 1, c.loc.part}};
        bool last = !w->next.valid;
        if (ext_len(rest) && last) {
            // Stays where it is.
        } else if (ext_len(rest)) {
            if (joins(sb, rest, w->next.e)) return 0;
        } else {
            // Dropped: only the last descriptor of its area goes, and an
            // extent block keeps at least one.
            const ad_position& t = w->tail.at;
            bool at_end = last && w->clean_end && !t.bh == !w->cur.at.bh && t.block.block == w->cur.at.block.block &&
                          t.offset == w->cur.at.offset + s;
            if (!at_end || (t.bh && le32(bh_data(t.bh) + 20) < 2 * s)) return 0;
        }
        *nb = c.loc.block;
        *part = c.loc.part;
        p.word += bs;
        put_two(i, w->prev.at, p, edit::rewrite, w->cur.at, rest, ext_len(rest) ? edit::rewrite : edit::drop);
        if (last) ui->extents_len = w->tail.start;
        udf_set_extent_cache(i, w->prev.at, w->prev.start);
        return 1;
    }
    // Right after the last extent, with room in its area for the block's
    // descriptor and that of the blocks reserved after it.
    const ad_position& t = w->tail.at;
    unsigned adds = S_ISREG(i->i_mode) ? 2 : 1;
    if (!w->clean_end || want != w->tail.start || t.offset + adds * s > bs) return 0;
    u32 goal = ui->last_alloc_goal && ui->last_alloc_block + 1 == block ? ui->last_alloc_goal + 1
                                                                       : p.loc.block + (ext_len(p) >> bits);
    int err;
    *part = ui->icb_loc.part;
    *nb = udf_new_block(sb, i, *part, goal, &err);
    if (err) return err;
    ext rec = one;
    rec.loc = {*nb, *part};
    // Appends reserve the blocks that follow, as in the rewrite.
    u32 got = S_ISREG(i->i_mode) ? udf_prealloc_blocks(sb, i, *part, *nb + 1, PREALLOC_BLOCKS) : 0;
    const ext reserved = {(EXT_NOT_RECORDED << 30) | (got << bits), {*nb + 1, *part}};
    ad_position after = t;
    after.offset += s;
    if (joins(sb, p, rec)) {
        p.word += bs;
        if (got)
            put_two(i, w->prev.at, p, edit::rewrite, t, reserved, edit::append);
        else
            area_edit(i, w->prev.at).put(w->prev.at, p, edit::rewrite);
        udf_set_extent_cache(i, w->prev.at, w->prev.start);
    } else {
        if (got)
            put_two(i, t, rec, edit::append, after, reserved, edit::append);
        else
            area_edit(i, t).put(t, rec, edit::append);
        udf_set_extent_cache(i, t, w->tail.start);
    }
    ui->extents_len = w->tail.start + bs + (static_cast<u64>(got) << bits);
    return 1;
}

// Maps a block inside a hole or a reserved run, or past the end, by
// editing the whole list: the new block in partition *part, or 0 with
// *err set.
u32 map_by_rewrite(inode* i, sector_t block, u16* part_out, int* err) {
    super_block* sb = i->i_sb;
    udf_inode* ui = UDF_I(i);
    unsigned bits = sb->s_blocksize_bits;
    u32 bs = static_cast<u32>(sb->s_blocksize);
    ext_list l;
    *err = load(i, &l);
    if (*err) return 0;
    u64 want = static_cast<u64>(block) << bits;
    u64 start = 0;
    unsigned k = 0;
    for (; k < l.n; k++) {
        if (start + ext_len(l.e[k]) > want) break;
        start += ext_len(l.e[k]);
    }
    u32 goal = 0;
    // The goal: right after the last block given to this file, else after
    // the extent before, else after the entry.
    if (ui->last_alloc_goal && ui->last_alloc_block + 1 == block) goal = ui->last_alloc_goal + 1;
    for (unsigned j = min(k, l.n); !goal && j-- > 0;)
        if (ext_kind(l.e[j]) != EXT_HOLE) goal = l.e[j].loc.block + ((ext_len(l.e[j]) + bs - 1) >> bits);
    if (!goal) goal = ui->icb_loc.block + 1;
    // Past the end, the blocks reserved after the last write serve this
    // one: where they lay becomes part of the hole up to it, rather than
    // reserved blocks kept inside the file.
    ext spare = {};
    if (k == l.n && l.n && ext_kind(l.e[l.n - 1]) == EXT_NOT_RECORDED) {
        spare = l.e[l.n - 1];
        l.e[l.n - 1] = {(EXT_HOLE << 30) | ext_len(spare), {0, 0}};
    }
    u32 nb;
    bool in_prealloc = k < l.n && ext_kind(l.e[k]) == EXT_NOT_RECORDED;
    bool from_prealloc = in_prealloc || ext_len(spare);
    if (in_prealloc) {
        nb = l.e[k].loc.block + static_cast<u32>((want - start) >> bits);
    } else if (ext_len(spare)) {
        nb = spare.loc.block;
    } else {
        nb = udf_new_block(sb, i, ui->icb_loc.part, goal, err);
        if (*err) return 0;
    }
    u16 part = in_prealloc ? l.e[k].loc.part : ext_len(spare) ? spare.loc.part : ui->icb_loc.part;
    ext rec = {(EXT_RECORDED << 30) | bs, {nb, part}};
    bool ok = true;
    // Blocks newly reserved ahead go back if the descriptors naming them
    // cannot be written. Reserved blocks the split turns into a hole stay
    // the file's until the new list is written: the write-back takes its
    // extent blocks from them first (so a full volume still has one), and
    // only what is left goes back, once no descriptor on the volume names
    // the run as reserved.
    run reserved = {}, released = {};
    if (k == l.n) {
        // Past the end: holes up to the block, then the block.
        round_last(sb, &l);
        u64 have = total_bytes(&l) >> bits;
        ok = add_holes(sb, &l, block - have) && l.push(rec);
        u32 spare_blocks = ext_len(spare) >> bits;
        if (ok && spare_blocks > 1) {
            ok = l.push({(EXT_NOT_RECORDED << 30) | ((spare_blocks - 1) << bits), {nb + 1, part}});
        } else if (ok && S_ISREG(i->i_mode)) {
            // Appending regular files reserve the blocks that follow, so
            // that the next appends stay contiguous; they go back on the
            // last close.
            u32 got = udf_prealloc_blocks(sb, i, rec.loc.part, nb + 1, PREALLOC_BLOCKS);
            if (got) {
                reserved = {got, {nb + 1, rec.loc.part}};
                ok = l.push({(EXT_NOT_RECORDED << 30) | (got << bits), reserved.loc});
            }
        }
    } else {
        // Inside a hole or a preallocated run: split it around the block.
        ext old = l.e[k];
        u32 n = (ext_len(old) + bs - 1) >> bits;
        u32 o = static_cast<u32>((want - start) >> bits);
        l.remove(k);
        unsigned at = k;
        if (o) {
            // Preallocated blocks before the written one go back: a hole.
            if (ext_kind(old) == EXT_NOT_RECORDED) released = {o, old.loc};
            ok = ok && l.insert(at++, {(EXT_HOLE << 30) | (o << bits), {0, 0}});
        }
        ok = ok && l.insert(at++, rec);
        if (o + 1 < n) {
            ext rest = old;
            rest.word = (ext_kind(old) << 30) | ((n - o - 1) << bits);
            if (ext_kind(old) == EXT_NOT_RECORDED) rest.loc.block += o + 1;
            ok = ok && l.insert(at, rest);
        }
    }
    if (ok) {
        merge(sb, &l);
        *err = store(i, &l, &released);
    } else {
        *err = -ENOMEM;
    }
    if (*err) {
        if (!from_prealloc) udf_free_blocks(sb, i, {nb, ui->icb_loc.part}, 0, 1);
        if (reserved.count) udf_free_blocks(sb, i, reserved.loc, 0, reserved.count);
        return 0;
    }
    udf_free_blocks(sb, i, released.loc, 0, released.count);
    ui->extents_len = total_bytes(&l);
    *part_out = rec.loc.part;
    return nb;
}

}  // namespace

// Maps file block `block` for writing, allocating it when needed: the
// device block, or 0 with *err set; *created tells a new block.
u32 udf_getblk_create(inode* i, sector_t block, int* err, bool* created) {
    super_block* sb = i->i_sb;
    udf_inode* ui = UDF_I(i);
    unsigned bits = sb->s_blocksize_bits;
    u32 bs = static_cast<u32>(sb->s_blocksize);
    *created = false;
    if (ui->alloc_kind != AD_SHORT && ui->alloc_kind != AD_LONG) {
        *err = -EINVAL;
        return 0;
    }
    u64 want = static_cast<u64>(block) << bits;
    neighbours w;
    *err = walk_to(i, want, true, &w);
    // Started at the cached extent, which holds the block: what lies
    // before it matters unless the block is recorded.
    if (!*err && w.from_cache && w.cur.valid && !w.prev.valid && ext_kind(w.cur.e) != EXT_RECORDED) {
        w.clear();
        *err = walk_to(i, want, false, &w);
    }
    if (*err) return 0;
    if (w.cur.valid && ext_kind(w.cur.e) == EXT_RECORDED) {
        ext& x = w.cur.e;
        if (ext_len(x) & (bs - 1)) {
            if (!editable(i, w.cur)) {
                *err = -EIO;
                return 0;
            }
            x.word = (EXT_RECORDED << 30) | ((ext_len(x) + bs - 1) & ~(bs - 1));
            area_edit(i, w.cur.at).put(w.cur.at, x, edit::rewrite);
        }
        udf_set_extent_cache(i, w.cur.at, w.cur.start);
        u32 pb = udf_get_pblock(sb, x.loc.block, x.loc.part, static_cast<u32>((want - w.cur.start) >> bits));
        if (pb == UDF_INVALID_BLOCK) *err = -EIO;
        return pb == UDF_INVALID_BLOCK ? 0 : pb;
    }
    u16 part = 0;
    u32 nb = 0;
    int done = map_in_place(i, block, &w, &nb, &part);
    if (done < 0) {
        *err = done;
        return 0;
    }
    w.clear();
    if (!done) {
        nb = map_by_rewrite(i, block, &part, err);
        if (*err) return 0;
    }
    ui->last_alloc_block = static_cast<u32>(block);
    ui->last_alloc_goal = nb;
    u32 pb = udf_get_pblock(sb, nb, part, 0);
    if (pb == UDF_INVALID_BLOCK) {
        *err = -EIO;
        return 0;
    }
    *created = true;
    return pb;
}

// Makes the extents end exactly at `size`: extents past it are freed (the
// last one kept is cut to the byte), or holes are appended up to it.
// Caller holds i_data_sem for writing.
int udf_extents_to_size(inode* i, u64 size, bool report_tail) {
    super_block* sb = i->i_sb;
    udf_inode* ui = UDF_I(i);
    if (ui->alloc_kind == AD_IN_ICB) return 0;
    unsigned bits = sb->s_blocksize_bits;
    u32 bs = static_cast<u32>(sb->s_blocksize);
    ext_list l;
    int err = load(i, &l);
    if (err) return err;
    // A partial last extent has its whole block: count it so.
    round_last(sb, &l);
    u64 start = 0;
    unsigned k = 0;
    for (; k < l.n && start < size; k++) start += ext_len(l.e[k]);
    if (start >= size && k && report_tail) {
        // A preallocated last extent is ours to give back; anything else
        // past the size was left by a writer that did not trim its tail.
        unsigned following = l.n - k;
        if (following && ext_kind(l.e[l.n - 1]) == EXT_NOT_RECORDED) following--;
        const ext& x = l.e[k - 1];
        if (start - size >= bs)
            _udf_warn(sb, "udf_truncate_tail_extent",
                      "Too long extent after EOF in inode %u: i_size: %lld lbcount: %lld extent %u+%u\n",
                      static_cast<unsigned>(i->i_ino), static_cast<long long>(size), static_cast<long long>(start),
                      x.loc.block, ext_len(x));
        if (following) _udf_err(sb, "udf_truncate_tail_extent", "Extent after EOF in inode %u\n", static_cast<unsigned>(i->i_ino));
    }
    // What the cut gives back, freed only once the shorter list is
    // written: until then the descriptors still name those blocks.
    unsigned old_n = l.n;
    run cut = {};
    if (start >= size) {
        // Extent k - 1 holds the size's end; all after it go.
        l.n = k;
        if (k) {
            ext& x = l.e[k - 1];
            u32 keep = static_cast<u32>(ext_len(x) - (start - size));
            u32 old_blocks = (ext_len(x) + bs - 1) >> bits, new_blocks = (keep + bs - 1) >> bits;
            if (ext_kind(x) != EXT_HOLE && old_blocks > new_blocks)
                cut = {old_blocks - new_blocks, {x.loc.block + new_blocks, x.loc.part}};
            x.word = (ext_kind(x) << 30) | keep;
            if (!keep) l.n--;
        }
    } else {
        u64 have = total_bytes(&l);
        u64 more = size - have;
        if (!add_holes(sb, &l, more >> bits)) return -ENOMEM;
        if (more & (bs - 1)) {
            if (!l.push({(EXT_HOLE << 30) | static_cast<u32>(more & (bs - 1)), {0, 0}})) return -ENOMEM;
        }
        merge(sb, &l);
    }
    err = store(i, &l);
    if (err) return err;
    for (unsigned j = k; j < old_n; j++) {
        const ext& x = l.e[j];
        if (ext_kind(x) != EXT_HOLE) udf_free_blocks(sb, i, x.loc, 0, (ext_len(x) + bs - 1) >> bits);
    }
    udf_free_blocks(sb, i, cut.loc, 0, cut.count);
    ui->extents_len = size;
    return 0;
}

// Moves a file's or directory's in-entry data into a block of its own
// (a directory's identifier descriptors then name that block as theirs).
// Caller holds i_data_sem for writing and has the page cache written back.
// On failure the data stays in the entry.
int udf_expand_in_entry(inode* i) {
    super_block* sb = i->i_sb;
    udf_inode* ui = UDF_I(i);
    u8 new_kind = udf_flag(sb, uflag_short_ad) ? AD_SHORT : AD_LONG;
    u8* data = ui->ext_area + ui->ea_len;
    u32 len = ui->ad_len;
    if (!len) {
        ui->alloc_kind = new_kind;
        udf_dirty(i);
        return 0;
    }
    int err;
    u32 nb = udf_new_block(sb, i, ui->icb_loc.part, ui->icb_loc.block, &err);
    if (err) return err;
    u32 pb = udf_get_pblock(sb, nb, ui->icb_loc.part, 0);
    buffer_head* bh = pb == UDF_INVALID_BLOCK ? nullptr : udf_tgetblk(sb, pb);
    if (!bh) {
        udf_free_blocks(sb, i, {nb, ui->icb_loc.part}, 0, 1);
        return -EIO;
    }
    lock_buffer(bh);
    u8* d = bh_data(bh);
    memset(d, 0, sb->s_blocksize);
    memcpy(d, data, len);
    auto relocate_fids = [&](u8* buf, u32 where) {
        if (!S_ISDIR(i->i_mode)) return;
        for (u32 p = 0; p + FID_FIXED <= len;) {
            u8* f = buf + p;
            if (le16(f + TAG_IDENT) != TAG_FID) break;
            put32(f + TAG_LOCATION, where);
            f[TAG_CHECKSUM] = udf_tag_checksum(f);
            p += (FID_FIXED + le16(f + 36) + f[19] + 3) & ~3u;
        }
    };
    relocate_fids(d, nb);
    set_buffer_flag(bh, BUF_UPTODATE);
    unlock_buffer(bh);
    ext_list l;
    if (!l.push({(EXT_RECORDED << 30) | len, {nb, ui->icb_loc.part}})) err = -ENOMEM;
    ui->ad_len = 0;
    ui->alloc_kind = new_kind;
    if (!err) err = store(i, &l);
    if (err) {
        // Back into the entry, as it was.
        ui->alloc_kind = AD_IN_ICB;
        memcpy(data, d, len);
        relocate_fids(data, ui->icb_loc.block);
        ui->ad_len = len;
        clear_buffer_flag(bh, BUF_UPTODATE);
        brelse(bh);
        udf_free_blocks(sb, i, {nb, ui->icb_loc.part}, 0, 1);
        return err;
    }
    mark_buffer_dirty_inode(bh, i);
    brelse(bh);
    ui->extents_len = len;
    return 0;
}
