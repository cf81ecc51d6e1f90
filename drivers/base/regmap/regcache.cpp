// The register cache: defaults (given or read back from the device), the
// cache-only and bypass switches, the dirty flag and writing the cache back.
#include <ulvek/bitmap.h>
#include <ulvek/bsearch.h>
#include <ulvek/bug.h>
#include <ulvek/device.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/slab.h>
#include <ulvek/sort.h>
#include <ulvek/string.h>

#include "internal.h"

namespace {

// Keeps cached register values and the device in step for a register map. regcache_init() picks a
// storage type from this table, copies the given defaults or reads them back, and then lets the
// type set itself up. Later reads and writes of non-volatile registers pass through that type's
// callbacks. A sync walks the cache, skips values equal to a known default and writes the others
// with cache_bypass on, so they reach the device without going back into the cache. The defaults
// must stay sorted by register, because lookups use a binary search.
const regcache_type_ops* const cache_types[] = {&regcache_rbtree_ops, &regcache_lzo_ops, &regcache_flat_ops};

// Shared by sort() and bsearch(), so both use the same order. The def part is ignored: the key
// {0x10, 0} finds the entry {0x10, 0xff}.
int regcache_default_cmp(const void* a, const void* b) {
    const auto* x = static_cast<const reg_value_pair*>(a);
    const auto* y = static_cast<const reg_value_pair*>(b);
    return static_cast<int>(x->reg) - static_cast<int>(y->reg);
}

// Defaults from the device's own registers: the raw image if given, else one
// raw read of the whole image.
int regcache_hw_init(regmap* map) {
    // This first pass counts the non-volatile registers to size the array; the second fills it
    // using the same test.
    unsigned count = 0;
    for (unsigned i = 0; i < map->num_reg_defaults_raw; i++)
        if (!regmap_volatile(map, i * map->reg_stride)) count++;
    // With nothing to cache no defaults are built. The bypass flag set here also tells
    // regcache_init() to stop before the type's init.
    if (!count) {
        map->cache_bypass = true;
        return 0;
    }
    map->num_reg_defaults = count;
    if (count >= 0x20000000u) return -ENOMEM;
    map->reg_defaults = static_cast<reg_value_pair*>(kmalloc_array(count, sizeof(reg_value_pair), GFP_KERNEL));
    if (!map->reg_defaults) return -ENOMEM;

    if (!map->reg_defaults_raw) {
        // Bypass is forced on so that the read goes to the device and not through a cache type
        // that is not yet set up. The earlier setting comes back on success and on failure.
        u32 bypass = map->cache_bypass;
        dev_warn(map->dev, "No cache defaults, reading back from HW\n");
        map->cache_bypass = true;
        void* tmp = kzalloc(map->cache_size_raw, GFP_KERNEL);
        int ret = tmp ? regmap_raw_read(map, 0, tmp, map->cache_size_raw) : -ENOMEM;
        map->cache_bypass = bypass;
        if (ret) {
            kfree(tmp);
            kfree(map->reg_defaults);
            map->reg_defaults = nullptr;
            return ret;
        }
        // The image now belongs to the map, and cache_free makes regcache_exit() free it. An image
        // given through the setup stays the caller's.
        map->reg_defaults_raw = tmp;
        map->cache_free = true;
    }
    // i counts raw slots, j the entries kept. If register 1 of 0 to 2 is volatile, entries 0 and 1
    // hold registers 0 and 2. Walking upwards leaves the array sorted.
    unsigned j = 0;
    for (unsigned i = 0; i < map->num_reg_defaults_raw; i++) {
        unsigned reg = i * map->reg_stride;
        if (regmap_volatile(map, reg)) continue;
        map->reg_defaults[j].reg = reg;
        map->reg_defaults[j].def = regcache_get_val(map, map->reg_defaults_raw, i);
        j++;
    }
    return 0;
}

// A value equal to its default is taken to be in the device already. Without a defaults table, or
// without an entry for the register, the value must be written.
bool needs_sync(regmap* map, unsigned reg, unsigned val) {
    if (!map->reg_defaults) return true;
    int i = regcache_lookup_reg(map, reg);
    return !(i >= 0 && map->reg_defaults[i].def == val);
}

int regcache_default_sync(regmap* map, unsigned min, unsigned max) {
    // The 64-bit counter lets the loop end when max is 0xffffffff; a 32-bit one would wrap around.
    for (u64 r = min; r <= max; r += map->reg_stride) {
        unsigned reg = static_cast<unsigned>(r);
        if (regmap_volatile(map, reg) || !regmap_writeable(map, reg)) continue;
        unsigned val;
        int ret = regcache_read(map, reg, &val);
        if (ret) return ret;
        if (!needs_sync(map, reg, val)) continue;
        // With bypass on, the write skips both the cache update and the cache_only check. It goes
        // off again even after an error, so sync_locked() has to restore the user's setting.
        map->cache_bypass = true;
        ret = _regmap_write(map, reg, val);
        map->cache_bypass = false;
        if (ret) {
            dev_err(map->dev, "Unable to sync register %#x. %d\n", reg, ret);
            return ret;
        }
    }
    return 0;
}

int sync_range(regmap* map, unsigned min, unsigned max) {
    map->cache_bypass = false;
    return map->cache_ops->sync ? map->cache_ops->sync(map, min, max) : regcache_default_sync(map, min, max);
}

// Slot i belongs to register base + i * reg_stride, and bit i of present says whether it holds a
// value. start is included, end is not.
int sync_block_single(regmap* map, void* block, unsigned long* present, unsigned base, unsigned start,
                      unsigned end) {
    for (unsigned i = start; i < end; i++) {
        unsigned reg = base + i * map->reg_stride;
        if (!test_bit(i, present) || !regmap_writeable(map, reg)) continue;
        unsigned val = regcache_get_val(map, block, i);
        if (!needs_sync(map, reg, val)) continue;
        map->cache_bypass = true;
        int ret = _regmap_write(map, reg, val);
        map->cache_bypass = false;
        if (ret) {
            dev_err(map->dev, "Unable to sync register %#x. %d\n", reg, ret);
            return ret;
        }
    }
    return 0;
}

// Sends the run of cached values that started at run_base and ends before cur.
int flush_run(regmap* map, const void*& data, unsigned run_base, unsigned cur) {
    // Null data means that no run is open, so callers may flush at a gap without checking first.
    if (!data) return 0;
    // cur is the first register after the run: 0x10 up to 0x16 with a stride of 2 is 3 values, or
    // 6 bytes at a word size of 2.
    size_t count = (cur - run_base) / map->reg_stride;
    map->cache_bypass = true;
    int ret = _regmap_raw_write(map, run_base, data, count * map->cache_word_size);
    map->cache_bypass = false;
    if (ret)
        dev_err(map->dev, "Unable to sync registers %#x-%#x. %d\n", run_base, cur - map->reg_stride, ret);
    data = nullptr;
    return ret;
}

int sync_block_raw(regmap* map, void* block, unsigned long* present, unsigned base, unsigned start,
                   unsigned end) {
    // Neighbouring slots that need writing go out as one transfer, straight from the block, so the
    // block must hold them in the device's layout.
    const void* data = nullptr;
    unsigned run_base = 0;
    for (unsigned i = start; i < end; i++) {
        unsigned reg = base + i * map->reg_stride;
        if (!test_bit(i, present) || !regmap_writeable(map, reg) ||
            !needs_sync(map, reg, regcache_get_val(map, block, i))) {
            int ret = flush_run(map, data, run_base, reg);
            if (ret) return ret;
            continue;
        }
        if (!data) {
            data = static_cast<const u8*>(block) + i * map->cache_word_size;
            run_base = reg;
        }
    }
    // A run that reaches the end of the block has no gap after it to close it.
    return flush_run(map, data, run_base, base + end * map->reg_stride);
}

}  // namespace

int regcache_init(regmap* map, const regmap_setup* setup) {
    // Defaults must lie on the register stride. This is checked before the map is changed, even
    // when no cache is wanted.
    for (unsigned i = 0; i < setup->num_reg_defaults; i++)
        if (setup->reg_defaults[i].reg % map->reg_stride) return -EINVAL;
    if (map->cache_type == REGCACHE_NONE) {
        map->cache_bypass = true;
        return 0;
    }
    map->cache_ops = nullptr;
    // The type must be known before regcache_hw_init() runs: without a volatility rule,
    // regmap_volatile() reports readable registers as volatile while cache_ops is null, and they
    // would not be counted.
    for (const regcache_type_ops* ops : cache_types)
        if (ops->type == map->cache_type) map->cache_ops = ops;
    if (!map->cache_ops) {
        dev_err(map->dev, "Could not match compress type: %d\n", map->cache_type);
        return -EINVAL;
    }
    map->num_reg_defaults = setup->num_reg_defaults;
    map->num_reg_defaults_raw = setup->num_reg_defaults_raw;
    map->reg_defaults_raw = setup->reg_defaults_raw;
    // Bits round up to whole bytes: 12 bits take 2.
    map->cache_word_size = static_cast<unsigned>((setup->val_bits + 7) / 8);
    map->cache_size_raw = map->cache_word_size * setup->num_reg_defaults_raw;
    map->cache_free = false;
    if (!map->cache_ops->read || !map->cache_ops->write || !map->cache_ops->name) return -EINVAL;

    if (setup->reg_defaults) {
        if (!setup->num_reg_defaults) return -EINVAL;
        // The map sorts and later frees its own copy, leaving the caller's table as it was.
        map->reg_defaults = static_cast<reg_value_pair*>(
            kmemdup(setup->reg_defaults, setup->num_reg_defaults * sizeof(reg_value_pair), GFP_KERNEL));
        if (!map->reg_defaults) return -ENOMEM;
        // Lookups halve the copy: keep it ordered by register.
        sort(map->reg_defaults, map->num_reg_defaults, sizeof(reg_value_pair), regcache_default_cmp, nullptr);
    } else if (map->num_reg_defaults_raw) {
        int ret = regcache_hw_init(map);
        if (ret < 0) return ret;
        if (map->cache_bypass) return 0;
    }
    if (!map->max_register) map->max_register = map->num_reg_defaults_raw;

    int ret = map->cache_ops->init ? map->cache_ops->init(map) : 0;
    // The pointers are cleared after freeing, so a later regcache_exit() does not free them again.
    if (ret) {
        kfree(map->reg_defaults);
        map->reg_defaults = nullptr;
        if (map->cache_free) kfree(const_cast<void*>(map->reg_defaults_raw));
        map->reg_defaults_raw = nullptr;
        map->cache_free = false;
        return ret;
    }
    return 0;
}

void regcache_exit(regmap* map) {
    // A second call stops here, as the first one clears cache_ops. The type's exit callback runs
    // after the defaults are gone and must not use them.
    if (map->cache_type == REGCACHE_NONE || !map->cache_ops) return;
    kfree(map->reg_defaults);
    map->reg_defaults = nullptr;
    if (map->cache_free) kfree(const_cast<void*>(map->reg_defaults_raw));
    map->reg_defaults_raw = nullptr;
    map->cache_free = false;
    if (map->cache_ops->exit) (void)map->cache_ops->exit(map);
    map->cache_ops = nullptr;
}

int regcache_read(regmap* map, unsigned reg, unsigned* value) {
    // _regmap_read() takes an error from here as a cache miss and goes on to the device.
    if (map->cache_type == REGCACHE_NONE) return -ENOSYS;
    if (!map->cache_ops) return -ENOENT;
    if (regmap_volatile(map, reg)) return -EINVAL;
    return map->cache_ops->read(map, reg, value);
}

int regcache_write(regmap* map, unsigned reg, unsigned value) {
    // Having nowhere to store the value counts as success, so that the caller carries on with the
    // device write.
    if (map->cache_type == REGCACHE_NONE || !map->cache_ops) return 0;
    if (regmap_volatile(map, reg)) return 0;
    return map->cache_ops->write(map, reg, value);
}

namespace {
// Writes the dirty cache back over min..max; a whole sync also replays the
// patch first and marks the cache clean.
int sync_locked(regmap* map, unsigned min, unsigned max, bool whole) {
    map_lock(map);
    u32 bypass = map->cache_bypass;
    int ret = 0;
    // A clean cache needs no writes; cache_dirty is set by regcache_mark_dirty() or by a write in
    // cache-only mode.
    if (map->cache_ops && map->cache_dirty) {
        map->async = true;
        // The patch goes out before the cached values, so where both cover a register the cached
        // value is written last.
        for (int i = 0; whole && i < map->patch_regs; i++) {
            map->cache_bypass = true;
            ret = _regmap_write(map, map->patch[i].reg, map->patch[i].def);
            map->cache_bypass = false;
            if (ret) {
                dev_err(map->dev, "Failed to write %x = %x: %d\n", map->patch[i].reg, map->patch[i].def, ret);
                break;
            }
        }
        if (!ret) ret = sync_range(map, min, max);
        // A region sync leaves the flag set, since registers outside the region may still differ.
        if (!ret && whole) map->cache_dirty = false;
    }
    map->async = false;
    map->cache_bypass = bypass;
    map_unlock(map);
    // Waiting may sleep, so it comes after the unlock. An error from queuing the writes takes
    // precedence over one from their completion.
    int done = regmap_async_complete(map);
    return ret ? ret : done;
}
}  // namespace

int regcache_sync(regmap* map) { return sync_locked(map, 0, map->max_register, true); }
EXPORT_SYMBOL(regcache_sync);

int regcache_sync_region(regmap* map, unsigned min, unsigned max) { return sync_locked(map, min, max, false); }
EXPORT_SYMBOL(regcache_sync_region);

int regcache_drop_region(regmap* map, unsigned min, unsigned max) {
    if (!map->cache_ops || !map->cache_ops->drop) return -EINVAL;
    map_lock(map);
    int ret = map->cache_ops->drop(map, min, max);
    map_unlock(map);
    return ret;
}
EXPORT_SYMBOL(regcache_drop_region);

void regcache_cache_only(regmap* map, bool enable) {
    map_lock(map);
    // Cache-only holds writes back from the device and bypass keeps them out of the cache, so
    // turning on both draws a warning; the flag is still set.
    WARN_ON(map->cache_bypass && enable);
    map->cache_only = enable;
    map_unlock(map);
}
EXPORT_SYMBOL(regcache_cache_only);

void regcache_cache_bypass(regmap* map, bool enable) {
    map_lock(map);
    WARN_ON(map->cache_only && enable);
    map->cache_bypass = enable;
    map_unlock(map);
}
EXPORT_SYMBOL(regcache_cache_bypass);

void regcache_mark_dirty(regmap* map) {
    map_lock(map);
    map->cache_dirty = true;
    map_unlock(map);
}
EXPORT_SYMBOL(regcache_mark_dirty);

int regcache_lookup_reg(regmap* map, unsigned reg) {
    reg_value_pair key = {reg, 0};
    auto* r = static_cast<const reg_value_pair*>(
        bsearch(&key, map->reg_defaults, map->num_reg_defaults, sizeof(reg_value_pair), regcache_default_cmp));
    return r ? static_cast<int>(r - map->reg_defaults) : -ENOENT;
}

unsigned regcache_get_val(regmap* map, const void* base, unsigned idx) {
    if (!base) return ~0u;
    const u8* p = static_cast<const u8*>(base) + idx * map->cache_word_size;
    // The map's own parser knows the device's byte order. The switch below serves maps without one
    // and reads the words in processor order.
    if (map->format.parse_val) return map->format.parse_val(p);
    switch (map->cache_word_size) {
    case 1:
        return *p;
    case 2:
        return *reinterpret_cast<const u16*>(p);
    case 4:
        return *reinterpret_cast<const u32*>(p);
    default:
        WARN_ON(1);
        return ~0u;
    }
}

bool regcache_set_val(regmap* map, void* base, unsigned idx, unsigned val) {
    // True tells the caller that the slot already held the value and was left alone.
    if (regcache_get_val(map, base, idx) == val) return true;
    u8* p = static_cast<u8*>(base) + idx * map->cache_word_size;
    if (map->format.format_val) {
        map->format.format_val(p, val, 0);
        return false;
    }
    switch (map->cache_word_size) {
    case 1:
        *p = static_cast<u8>(val);
        break;
    case 2:
        *reinterpret_cast<u16*>(p) = static_cast<u16>(val);
        break;
    case 4:
        *reinterpret_cast<u32*>(p) = val;
        break;
    default:
        WARN_ON(1);
    }
    return false;
}

int regcache_sync_block(regmap* map, void* block, unsigned long* present, unsigned base, unsigned start,
                        unsigned end) {
    // Runs need a raw-capable bus that accepts several values in one transfer; other maps sync one
    // register at a time.
    if (regmap_can_raw_write(map) && !map->use_single_rw)
        return sync_block_raw(map, block, present, base, start, end);
    return sync_block_single(map, block, present, base, start, end);
}
