// The compressed cache: the raw register image cut into eight blocks, each
// kept LZO1X-1 compressed and expanded around every access. It suits large
// register files that are mostly defaults; a sync writes back only the
// registers written since creation (one shared bitmap records them).
#include <ulvek/bitmap.h>
#include <ulvek/errno.h>
#include <ulvek/lzo.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "internal.h"

namespace {

constexpr unsigned lzo_block_count = 8;
// The raw image must give every block at least one word.
constexpr unsigned lzo_min_words = lzo_block_count;

struct regcache_lzo_ctx {
    void* wmem;              // the compressor's work memory
    u8* dst;                 // compressed data
    size_t dst_len;
    size_t decompressed_size;
    unsigned long* sync_bmp;  // shared by all blocks: registers written
    unsigned sync_bmp_nbits;
};

regcache_lzo_ctx** blocks(regmap* map) { return static_cast<regcache_lzo_ctx**>(map->cache); }

// Whole words per block, so that a register never straddles two blocks.
size_t block_size(const regmap* map) {
    size_t words = (map->cache_size_raw / map->cache_word_size + lzo_block_count - 1) / lzo_block_count;
    return words * map->cache_word_size;
}

unsigned word_index(const regmap* map, unsigned reg) { return reg / map->reg_stride; }

unsigned block_of(const regmap* map, unsigned reg) {
    return static_cast<unsigned>(word_index(map, reg) * map->cache_word_size / block_size(map));
}

unsigned pos_in_block(const regmap* map, unsigned reg) {
    return static_cast<unsigned>(word_index(map, reg) % (block_size(map) / map->cache_word_size));
}

// Compresses src into a new buffer; on success it replaces the block's data.
int compress_block(regcache_lzo_ctx* c, const u8* src, size_t len, gfp_t gfp) {
    // Room for the worst case of this block: LZO1X-1 takes no output bound.
    size_t room = lzo1x_worst_compress(len);
    u8* out = static_cast<u8*>(kmalloc(room, gfp));
    if (!out) return -ENOMEM;
    unsigned long out_len = 0;
    if (lzo1x_1_compress(src, len, out, &out_len, c->wmem) != LZO_E_OK) {
        kfree(out);
        return -EINVAL;
    }
    kfree(c->dst);
    c->dst = out;
    c->dst_len = out_len;
    return 0;
}

// Expands a block into a fresh buffer the caller frees.
u8* decompress_block(const regcache_lzo_ctx* c, int* err, gfp_t gfp) {
    u8* buf = static_cast<u8*>(kmalloc(c->decompressed_size ? c->decompressed_size : 1, gfp));
    if (!buf) {
        *err = -ENOMEM;
        return nullptr;
    }
    unsigned long len = c->decompressed_size;
    if (lzo1x_decompress_safe(c->dst, c->dst_len, buf, &len) != LZO_E_OK || len != c->decompressed_size) {
        kfree(buf);
        *err = -EINVAL;
        return nullptr;
    }
    return buf;
}

int lzo_exit(regmap* map) {
    regcache_lzo_ctx** b = blocks(map);
    if (!b) return 0;
    // The sync bitmap is shared: free it once.
    if (b[0]) kfree(b[0]->sync_bmp);
    for (unsigned i = 0; i < lzo_block_count; i++) {
        if (!b[i]) continue;
        kfree(b[i]->wmem);
        kfree(b[i]->dst);
        kfree(b[i]);
    }
    kfree(b);
    map->cache = nullptr;
    return 0;
}

int lzo_init(regmap* map) {
    if (!map->reg_defaults_raw || map->num_reg_defaults_raw < lzo_min_words) return -EINVAL;
    auto** b = static_cast<regcache_lzo_ctx**>(kcalloc(lzo_block_count, sizeof(regcache_lzo_ctx*), GFP_KERNEL));
    if (!b) return -ENOMEM;
    map->cache = b;

    unsigned nbits = map->num_reg_defaults_raw;
    auto* bmp = static_cast<unsigned long*>(kzalloc(BITS_TO_LONGS(nbits) * sizeof(unsigned long), GFP_KERNEL));
    int ret = bmp ? 0 : -ENOMEM;
    const u8* raw = static_cast<const u8*>(map->reg_defaults_raw);
    size_t bs = block_size(map);
    for (unsigned i = 0; !ret && i < lzo_block_count; i++) {
        b[i] = static_cast<regcache_lzo_ctx*>(kzalloc(sizeof(regcache_lzo_ctx), GFP_KERNEL));
        if (!b[i]) {
            ret = -ENOMEM;
            break;
        }
        b[i]->sync_bmp = bmp;
        b[i]->sync_bmp_nbits = nbits;
        b[i]->wmem = kmalloc(LZO1X_1_MEM_COMPRESS, GFP_KERNEL);
        if (!b[i]->wmem) {
            ret = -ENOMEM;
            break;
        }
        size_t start = i * bs;
        size_t len = start < map->cache_size_raw ? min(bs, map->cache_size_raw - start) : 0;
        b[i]->decompressed_size = len;
        ret = compress_block(b[i], raw + (len ? start : 0), len, GFP_KERNEL);
    }
    if (ret) {
        if (!b[0]) kfree(bmp);
        lzo_exit(map);
    }
    return ret;
}

int lzo_read(regmap* map, unsigned reg, unsigned* value) {
    if (word_index(map, reg) >= map->num_reg_defaults_raw) return -ENOENT;
    int err = 0;
    u8* buf = decompress_block(blocks(map)[block_of(map, reg)], &err, map->alloc_flags);
    if (!buf) return err;
    *value = regcache_get_val(map, buf, pos_in_block(map, reg));
    kfree(buf);
    return 0;
}

int lzo_write(regmap* map, unsigned reg, unsigned value) {
    if (word_index(map, reg) >= map->num_reg_defaults_raw) return -ENOENT;
    regcache_lzo_ctx* c = blocks(map)[block_of(map, reg)];
    int ret = 0;
    u8* buf = decompress_block(c, &ret, map->alloc_flags);
    if (!buf) return ret;
    if (!regcache_set_val(map, buf, pos_in_block(map, reg), value)) {
        // The old compressed data stay when recompressing fails.
        ret = compress_block(c, buf, c->decompressed_size, map->alloc_flags);
        if (!ret) set_bit(word_index(map, reg), c->sync_bmp);
    }
    kfree(buf);
    return ret;
}

int lzo_sync(regmap* map, unsigned min, unsigned max) {
    regcache_lzo_ctx* c = blocks(map)[0];
    unsigned long i;
    for (i = find_next_bit(c->sync_bmp, c->sync_bmp_nbits, min / map->reg_stride); i < c->sync_bmp_nbits;
         i = find_next_bit(c->sync_bmp, c->sync_bmp_nbits, i + 1)) {
        unsigned reg = static_cast<unsigned>(i * map->reg_stride);
        if (reg > max) break;  // the bits run in register order
        unsigned val;
        int ret = regcache_read(map, reg, &val);
        if (ret) return ret;
        // The first default is always written; others only when they moved.
        int d = map->reg_defaults ? regcache_lookup_reg(map, reg) : -ENOENT;
        if (d > 0 && map->reg_defaults[d].def == val) continue;
        map->cache_bypass = true;
        ret = _regmap_write(map, reg, val);
        map->cache_bypass = false;
        if (ret) return ret;
    }
    return 0;
}

}  // namespace

const regcache_type_ops regcache_lzo_ops = {
    .name = "lzo",
    .type = REGCACHE_COMPRESSED,
    .init = lzo_init,
    .exit = lzo_exit,
    .read = lzo_read,
    .write = lzo_write,
    .sync = lzo_sync,
};
