// The tree cache: blocks of neighbouring registers in a red-black tree, each
// with a bitmap of the registers that hold a value. A write near a block
// grows it rather than starting a new one.
#include <ulvek/bitmap.h>
#include <ulvek/debugfs.h>
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/seq_file.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "internal.h"

namespace {

// Keeps cached register values in tree-linked blocks, where a register's word and its present bit
// share one index: its distance from base_reg in strides. Reads and writes go through lookup,
// which remembers the last block found; a write that misses grows a nearby block or allocates a
// new one. Sync and drop walk the tree and cut each block to the asked span with overlap. Those
// routines take no lock themselves, while the debug listing does. Linked blocks are freed only by
// rbtree_exit, so the remembered pointer stays valid until then.
struct rbtree_cache_block {
    void* block;
    unsigned long* cache_present;
    unsigned base_reg;
    unsigned blklen;  // registers
    rbtree_node node;
};
// The record's size also sets how far rbtree_write reaches to join a block, so a new field changes
// how blocks merge as well as the memory used.
static_assert(sizeof(rbtree_cache_block) == 28);

struct rbtree_ctx {
    rbtree_root root;
    rbtree_cache_block* cached;  // the block used last
};

rbtree_ctx* ctx_of(regmap* map) { return static_cast<rbtree_ctx*>(map->cache); }

// The last register, inclusive. blklen must be at least 1 or the subtraction wraps. Base 0x10 with
// 4 registers at stride 4 gives 0x1c.
unsigned top_reg(regmap* map, const rbtree_cache_block* b) { return b->base_reg + (b->blklen - 1) * map->reg_stride; }

rbtree_cache_block* block_of(rbtree_node* n) { return rb_entry(n, rbtree_cache_block, node); }

rbtree_cache_block* lookup(regmap* map, unsigned reg) {
    rbtree_ctx* ctx = ctx_of(map);
    rbtree_cache_block* b = ctx->cached;
    // A hit means only that the register lies in the block's span; whether a value is held is for
    // the present bit to say.
    if (b && reg >= b->base_reg && reg <= top_reg(map, b)) return b;
    rbtree_node* n = ctx->root.top_node;
    while (n) {
        b = block_of(n);
        if (reg > top_reg(map, b))
            n = n->right;
        else if (reg < b->base_reg)
            n = n->left;
        else {
            ctx->cached = b;
            return b;
        }
    }
    return nullptr;
}

void insert(regmap* map, rbtree_cache_block* nb) {
    // link addresses the pointer to fill, so an empty tree's root and a child slot are handled
    // alike.
    rbtree_node** link = &ctx_of(map)->root.top_node;
    rbtree_node* parent = nullptr;
    while (*link) {
        rbtree_cache_block* b = block_of(*link);
        parent = *link;
        link = nb->base_reg > top_reg(map, b) ? &(*link)->right : &(*link)->left;
    }
    rb_link_node(&nb->node, parent, link);
    rb_insert_color(&nb->node, &ctx_of(map)->root);
}

void set_register(regmap* map, rbtree_cache_block* b, unsigned idx, unsigned val) {
    set_bit(idx, b->cache_present);
    regcache_set_val(map, b->block, idx, val);
}

size_t bitmap_bytes(unsigned bits) { return BITS_TO_LONGS(bits) * sizeof(unsigned long); }

// Grows b to cover base..top and stores val for reg; on a failed allocation
// the block keeps its registers.
int insert_to_block(regmap* map, rbtree_cache_block* b, unsigned base, unsigned top, unsigned reg,
                    unsigned val) {
    unsigned blklen = (top - base) / map->reg_stride + 1;
    unsigned pos = (reg - base) / map->reg_stride;
    // How far the old values move up. A block 4..6 at stride 1 that takes register 2 gets base 2,
    // blklen 5, pos 0 and offset 2, so old words 0..2 become words 2..4.
    unsigned offset = (b->base_reg - base) / map->reg_stride;
    void* blk = krealloc(b->block, blklen * map->cache_word_size, map->alloc_flags);
    if (!blk) return -ENOMEM;
    // Stored at once because krealloc may have moved the words. If the bitmap allocation then
    // fails, the block owns a larger buffer but keeps its old base and length.
    b->block = blk;
    unsigned long* present = b->cache_present;
    // The bitmap grows by whole longs: with 32-bit longs, going from 20 to 30 registers needs no
    // allocation, while 30 to 40 adds one long, which must be cleared because krealloc leaves it
    // undefined.
    if (BITS_TO_LONGS(blklen) > BITS_TO_LONGS(b->blklen)) {
        present = static_cast<unsigned long*>(krealloc(b->cache_present, bitmap_bytes(blklen), map->alloc_flags));
        if (!present) return -ENOMEM;
        memset(present + BITS_TO_LONGS(b->blklen), 0, bitmap_bytes(blklen) - bitmap_bytes(b->blklen));
    }
    if (offset) {
        // The register went below the old base: move the old values up.
        auto* bytes = static_cast<u8*>(blk);
        memmove(bytes + offset * map->cache_word_size, bytes, b->blklen * map->cache_word_size);
        // Zero bits are shifted in at the bottom, so registers in the gap count as absent although
        // their words still hold old bytes.
        __bitmap_shift_left(present, present, offset, blklen);
    }
    b->base_reg = base;
    b->blklen = blklen;
    b->cache_present = present;
    set_register(map, b, pos, val);
    return 0;
}

rbtree_cache_block* node_alloc(regmap* map, unsigned reg) {
    auto* b = static_cast<rbtree_cache_block*>(kzalloc(sizeof(rbtree_cache_block), map->alloc_flags));
    if (!b) return nullptr;
    // A register of a readable span brings the whole span.
    if (map->rd_table) {
        for (unsigned i = 0; i < map->rd_table->n_yes_ranges; i++) {
            const reg_span& s = map->rd_table->yes_ranges[i];
            if (reg >= s.range_min && reg <= s.range_max) {
                b->base_reg = s.range_min;
                b->blklen = (s.range_max - s.range_min) / map->reg_stride + 1;
                break;
            }
        }
    }
    // blklen is still 0 from kzalloc when there is no table or no span holds the register.
    if (!b->blklen) {
        b->base_reg = reg;
        b->blklen = 1;
    }
    // The words stay uninitialised; the zeroed bitmap keeps them from being read before they are
    // written.
    b->block = kmalloc_array(b->blklen, map->cache_word_size, map->alloc_flags);
    b->cache_present = static_cast<unsigned long*>(kzalloc(bitmap_bytes(b->blklen), map->alloc_flags));
    if (!b->block || !b->cache_present) {
        // kfree accepts null, so one path serves whichever allocation failed.
        kfree(b->block);
        kfree(b->cache_present);
        kfree(b);
        return nullptr;
    }
    return b;
}

int rbtree_read(regmap* map, unsigned reg, unsigned* value) {
    rbtree_cache_block* b = lookup(map, reg);
    if (!b) return -ENOENT;
    unsigned idx = (reg - b->base_reg) / map->reg_stride;
    if (!test_bit(idx, b->cache_present)) return -ENOENT;
    *value = regcache_get_val(map, b->block, idx);
    return 0;
}

int rbtree_write(regmap* map, unsigned reg, unsigned value) {
    rbtree_ctx* ctx = ctx_of(map);
    rbtree_cache_block* b = lookup(map, reg);
    if (b) {
        set_register(map, b, (reg - b->base_reg) / map->reg_stride, value);
        return 0;
    }
    // Join a block within about a block record's worth of registers.
    unsigned max_dist = map->reg_stride * sizeof(rbtree_cache_block) / map->cache_word_size;
    // At stride 1 with 2-byte words max_dist is 14. A write to 20 then gives min 6, so a lone
    // block 0..10 grows to 0..20, with 11..19 still absent. Near zero, min stops at 0 instead of
    // wrapping.
    unsigned min = reg > max_dist ? reg - max_dist : 0;
    unsigned max = reg + max_dist;
    for (rbtree_node* n = rb_first(&ctx->root); n; n = rb_next(n)) {
        b = block_of(n);
        unsigned base = b->base_reg, top = top_reg(map, b);
        if (base <= max && top >= min) {
            int ret = insert_to_block(map, b, base < reg ? base : reg, top > reg ? top : reg, reg, value);
            if (ret) return ret;
            ctx->cached = b;
            return 0;
        }
    }
    b = node_alloc(map, reg);
    if (!b) return -ENOMEM;
    // The block may begin at a readable span's minimum, so the index is computed rather than taken
    // as 0.
    set_register(map, b, (reg - b->base_reg) / map->reg_stride, value);
    insert(map, b);
    ctx->cached = b;
    return 0;
}

int rbtree_exit(regmap* map) {
    rbtree_ctx* ctx = ctx_of(map);
    // The cache pointer is cleared at the end, so a repeated call does nothing.
    if (!ctx) return 0;
    rbtree_node* n = rb_first(&ctx->root);
    while (n) {
        rbtree_cache_block* b = block_of(n);
        // Step on before erasing: the node's links are gone once its block is freed.
        n = rb_next(n);
        rb_erase(&b->node, &ctx->root);
        kfree(b->block);
        kfree(b->cache_present);
        kfree(b);
    }
    kfree(ctx);
    map->cache = nullptr;
    return 0;
}

int rbtree_init(regmap* map) {
    auto* ctx = static_cast<rbtree_ctx*>(kzalloc(sizeof(rbtree_ctx), GFP_KERNEL));
    if (!ctx) return -ENOMEM;
    map->cache = ctx;
    for (unsigned i = 0; i < map->num_reg_defaults; i++) {
        // Defaults take the ordinary write path, so neighbours merge into shared blocks. That path
        // fails only with -ENOMEM, and the exit routine frees whatever was built so far.
        if (rbtree_write(map, map->reg_defaults[i].reg, map->reg_defaults[i].def)) {
            rbtree_exit(map);
            return -ENOMEM;
        }
    }
    return 0;
}

// The block's indices that fall in min..max, as [*start, *end).
bool overlap(regmap* map, rbtree_cache_block* b, unsigned min, unsigned max, unsigned* start, unsigned* end) {
    // With base 0x10, 4 registers and stride 4, asking for 0x14..0x18 gives start 1 and end 3.
    unsigned base = b->base_reg, top = top_reg(map, b);
    if (top < min || base > max) return false;
    *start = min > base ? (min - base) / map->reg_stride : 0;
    *end = max < top ? (max - base) / map->reg_stride + 1 : b->blklen;
    return true;
}

int rbtree_sync(regmap* map, unsigned min, unsigned max) {
    for (rbtree_node* n = rb_first(&ctx_of(map)->root); n; n = rb_next(n)) {
        rbtree_cache_block* b = block_of(n);
        if (b->base_reg > max) break;
        unsigned start, end;
        if (!overlap(map, b, min, max, &start, &end)) continue;
        int ret = regcache_sync_block(map, b->block, b->cache_present, b->base_reg, start, end);
        if (ret) return ret;
    }
    // Reached only when no block reported an error; this call's result becomes the result of the
    // sync.
    return regmap_async_complete(map);
}

int rbtree_drop(regmap* map, unsigned min, unsigned max) {
    for (rbtree_node* n = rb_first(&ctx_of(map)->root); n; n = rb_next(n)) {
        rbtree_cache_block* b = block_of(n);
        if (b->base_reg > max) break;
        unsigned start, end;
        // Only the present bits go. Block and words stay allocated, so a later write to a dropped
        // register finds its block through lookup and needs no memory.
        if (overlap(map, b, min, max, &start, &end)) bitmap_clear(b->cache_present, start, static_cast<int>(end - start));
    }
    return 0;
}

int rbtree_show(seq_file* s, void*) {
    auto* map = static_cast<regmap*>(s->private_data);
    int nodes = 0, registers = 0;
    size_t mem = sizeof(rbtree_ctx);
    // Held over the whole walk, since a write could reallocate or relink blocks under it.
    map_lock(map);
    for (rbtree_node* n = rb_first(&ctx_of(map)->root); n; n = rb_next(n)) {
        rbtree_cache_block* b = block_of(n);
        seq_printf(s, "%x-%x (%d)\n", b->base_reg, top_reg(map, b), static_cast<int>(b->blklen));
        nodes++;
        // Counts the span's width, including registers that hold no value.
        registers += static_cast<int>(b->blklen);
        mem += sizeof(rbtree_cache_block) + b->blklen * map->cache_word_size + bitmap_bytes(b->blklen);
    }
    seq_printf(s, "%d nodes, %d registers, average %d registers, used %zu bytes\n", nodes, registers,
               nodes ? registers / nodes : 0, mem);
    map_unlock(map);
    return 0;
}

// i_private is the map given to debugfs_create_file; single_open passes it on as the seq_file's
// private_data.
int rbtree_open(inode* i, file* f) { return single_open(f, rbtree_show, i->i_private); }

// single_release must pair with single_open, as it frees the operations record allocated there.
constexpr file_operations rbtree_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = rbtree_open,
    .release = single_release,
};

}  // namespace

void rbtree_debugfs_init(regmap* map) { debugfs_create_file("rbtree", 0400, map->debugfs, map, &rbtree_fops); }

// Of the three cache tables, only this one fills in drop and debugfs_init.
const regcache_type_ops regcache_rbtree_ops = {
    .name = "rbtree",
    .type = REGCACHE_RBTREE,
    .init = rbtree_init,
    .exit = rbtree_exit,
    .debugfs_init = rbtree_debugfs_init,
    .read = rbtree_read,
    .write = rbtree_write,
    .sync = rbtree_sync,
    .drop = rbtree_drop,
};
