// The register map's record, shared by the core, its caches and its debug
// files.
#pragma once

#include <ulvek/mutex.h>
#include <ulvek/rbtree.h>
#include <ulvek/regmap.h>
#include <ulvek/spinlock.h>
#include <ulvek/wait.h>

struct dentry;
struct regcache_type_ops;

struct regmap_format {
    size_t buf_size;
    size_t reg_bytes;
    size_t pad_bytes;
    size_t val_bytes;
    void (*format_write)(regmap* map, unsigned reg, unsigned val);
    void (*format_reg)(void* buf, unsigned reg, unsigned shift);
    void (*format_val)(void* buf, unsigned val, unsigned shift);
    unsigned (*parse_val)(const void* buf);
    void (*parse_inplace)(void* buf);
};

// A page range as the map keeps it: in the range tree, with its map.
struct regmap_page_node {
    rbtree_node node;
    regmap* map;
    regmap_page_range cfg;
};

struct regmap {
    mutex mtx;
    spinlock spin;  // guards: the map, for fast-I/O maps
    unsigned long spin_flags;
    regmap_lock_fn lock;
    regmap_lock_fn unlock;
    void* lock_arg;
    gfp_t alloc_flags;  // for allocations under the map's lock: atomic under its spinlock

    device* dev;
    void* work_buf;
    regmap_format format;
    const regmap_transport* bus;
    void* bus_context;
    const char* name;

    bool async;             // an asynchronous write is being issued
    spinlock async_lock;    // guards: async_list, async_free, async_ret
    waitqueue_head async_waitq;
    list_link async_list;   // writes in flight
    list_link async_free;   // finished records for reuse
    int async_ret;

    // Debug files.
    dentry* debugfs;
    char* debugfs_name;
    unsigned debugfs_reg_len;
    unsigned debugfs_val_len;
    unsigned debugfs_tot_len;

    unsigned max_register;
    regmap_reg_pred writeable_reg, readable_reg, volatile_reg, precious_reg;
    const regmap_range_table *wr_table, *rd_table, *volatile_table, *precious_table;

    // The access routines chosen at creation and the context they take.
    int (*reg_read)(void* context, unsigned reg, unsigned* val);
    int (*reg_write)(void* context, unsigned reg, unsigned val);
    void* reg_context;

    bool defer_caching;  // the raw write path updates the cache itself
    u8 read_flag_mask;
    u8 write_flag_mask;
    unsigned reg_shift;
    unsigned reg_stride;

    // Cache state.
    const regcache_type_ops* cache_ops;
    regcache_type cache_type;
    size_t cache_size_raw;
    unsigned cache_word_size;
    unsigned num_reg_defaults;
    unsigned num_reg_defaults_raw;
    u32 cache_only;    // words so the debug files can show them
    u32 cache_bypass;
    bool cache_free;   // reg_defaults_raw was read back here
    reg_value_pair* reg_defaults;
    const void* reg_defaults_raw;
    void* cache;
    u32 cache_dirty;

    bool use_single_rw;
    bool can_multi_write;

    rbtree_root range_tree;
    void* selector_work_buf;

    reg_value_pair* patch;
    int patch_regs;
};

struct regcache_type_ops {
    const char* name;
    regcache_type type;
    int (*init)(regmap* map);
    int (*exit)(regmap* map);
    void (*debugfs_init)(regmap* map);
    int (*read)(regmap* map, unsigned reg, unsigned* value);
    int (*write)(regmap* map, unsigned reg, unsigned value);
    int (*sync)(regmap* map, unsigned min, unsigned max);
    int (*drop)(regmap* map, unsigned min, unsigned max);
};

extern const regcache_type_ops regcache_rbtree_ops;
extern const regcache_type_ops regcache_lzo_ops;
extern const regcache_type_ops regcache_flat_ops;

// Inner operations: the caller holds the map's lock.
__must_check int _regmap_read(regmap* map, unsigned reg, unsigned* val);
__must_check int _regmap_write(regmap* map, unsigned reg, unsigned val);
__must_check int _regmap_raw_write(regmap* map, unsigned reg, const void* val, size_t val_len);

__must_check int regcache_init(regmap* map, const regmap_setup* setup);
void regcache_exit(regmap* map);
__must_check int regcache_read(regmap* map, unsigned reg, unsigned* value);
__must_check int regcache_write(regmap* map, unsigned reg, unsigned value);
int regcache_lookup_reg(regmap* map, unsigned reg);
unsigned regcache_get_val(regmap* map, const void* base, unsigned idx);
bool regcache_set_val(regmap* map, void* base, unsigned idx, unsigned val);
__must_check int regcache_sync_block(regmap* map, void* block, unsigned long* present, unsigned base,
                                     unsigned start, unsigned end);

void regmap_debugfs_init(regmap* map, const char* name);
void regmap_debugfs_exit(regmap* map);
void rbtree_debugfs_init(regmap* map);

static inline void map_lock(regmap* map) { map->lock(map->lock_arg); }
static inline void map_unlock(regmap* map) { map->unlock(map->lock_arg); }
