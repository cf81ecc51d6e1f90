// Register maps: one interface for a driver to reach a device's registers
// behind any transport, with formatting, paged windows, a register cache
// and asynchronous writes.
#pragma once

#include <ulvek/compiler.h>
#include <ulvek/list.h>
#include <ulvek/types.h>

struct device;
struct regmap;

// DEFAULT is zero, so a zero-initialised regmap_setup asks for no byte order of its own; a
// transport carries its own defaults in the fields ending in _endian_default.
enum regmap_endian : u32 {
    REGMAP_ENDIAN_DEFAULT = 0,
    REGMAP_ENDIAN_BIG = 1,
    REGMAP_ENDIAN_LITTLE = 2,
    REGMAP_ENDIAN_NATIVE = 3,
};

// REGCACHE_NONE is zero, so a setup that leaves cache_type out gets no cache.
enum regcache_type : u32 {
    REGCACHE_NONE = 0,
    REGCACHE_RBTREE = 1,
    REGCACHE_COMPRESSED = 2,
    REGCACHE_FLAT = 3,
};

// Serves two ends: a list of cache defaults in regmap_setup, and a write sequence for the
// multi-register and patch calls, where def is the value to write.
struct reg_value_pair {
    unsigned reg;
    unsigned def;
};

// Inclusive register spans, and tables of spans that allow or forbid.
struct reg_span {
    // Both ends count: 0x10 to 0x1f is sixteen registers, and a span of one register has range_min
    // equal to range_max.
    unsigned range_min;
    unsigned range_max;
};

// Holds pointers, not copies, so both span arrays must live as long as the table is in use.
struct regmap_range_table {
    const reg_span* yes_ranges;
    unsigned n_yes_ranges;
    const reg_span* no_ranges;
    unsigned n_no_ranges;
};

// Virtual registers range_min..range_max seen page by page through the
// window; the page number goes into the selector register's bits.
struct regmap_page_range {
    const char* name;
    unsigned range_min;
    unsigned range_max;
    unsigned selector_reg;
    unsigned selector_mask;
    // Moves the page number up to the selector's bits: page 2 with a shift of 4 becomes 0x20.
    int selector_shift;
    // With range_min 0x100, window_start 0x20 and window_len 0x10, virtual register 0x125 lies
    // 0x25 into the range, which is page 2, offset 5, so it is reached at 0x25.
    unsigned window_start;
    unsigned window_len;
};

using regmap_lock_fn = void (*)(void*);
using regmap_reg_pred = bool (*)(device* dev, unsigned reg);

struct regmap_setup {
    const char* name;
    int reg_bits;
    int reg_stride;
    int pad_bits;
    int val_bits;
    regmap_reg_pred writeable_reg, readable_reg, volatile_reg, precious_reg;
    regmap_lock_fn lock, unlock;
    void* lock_arg;
    // These two take a register number and a value as plain integers, unlike the transport's read
    // and write, which take byte buffers.
    int (*reg_read)(void* context, unsigned reg, unsigned* val);
    int (*reg_write)(void* context, unsigned reg, unsigned val);
    bool fast_io;
    unsigned max_register;
    // Tables state as data what the four predicates above state as code.
    const regmap_range_table *wr_table, *rd_table, *volatile_table, *precious_table;
    const reg_value_pair* reg_defaults;
    unsigned num_reg_defaults;
    regcache_type cache_type;
    const void* reg_defaults_raw;
    unsigned num_reg_defaults_raw;
    u8 read_flag_mask, write_flag_mask;
    bool use_single_rw;
    bool can_multi_write;
    regmap_endian reg_format_endian, val_format_endian;
    const regmap_page_range* ranges;
    unsigned num_ranges;
};

// One asynchronous write in flight; the transport allocates it (it may embed
// it in a larger record) and reports its end with regmap_async_complete_cb.
struct regmap_async {
    list_link list;
    void* work_buf;
    // Completion is handed only this record and a result, so this pointer is the way back to the
    // map.
    regmap* map;
};

// A transport's operations; ENOTSUPP from write or gather_write makes the
// core linearise the data itself.
struct regmap_transport {
    bool fast_io;
    int (*write)(void* context, const void* data, size_t count);
    // Register and value arrive in separate buffers, so a transport that can chain them spares the
    // core a copy into one.
    int (*gather_write)(void* context, const void* reg, size_t reg_len, const void* val, size_t val_len);
    int (*async_write)(void* context, const void* reg, size_t reg_len, const void* val, size_t val_len,
                       regmap_async* async);
    int (*reg_write)(void* context, unsigned reg, unsigned val);
    int (*read)(void* context, const void* reg_buf, size_t reg_size, void* val_buf, size_t val_size);
    int (*reg_read)(void* context, unsigned reg, unsigned* val);
    void (*free_context)(void* context);
    // A transport that embeds the record in a larger one returns the address of the embedded
    // member and can get back to its own record with container_of.
    regmap_async* (*async_alloc)();
    u8 read_flag_mask;
    regmap_endian reg_format_endian_default;
    regmap_endian val_format_endian_default;
};

// A bit field (lsb..msb) of one register, or of a register in each of
// id_size identical blocks id_offset registers apart.
struct reg_field_desc {
    unsigned reg;
    unsigned lsb;
    unsigned msb;
    unsigned id_size;
    unsigned id_offset;
};

// The bound form of reg_field_desc, with the bit positions turned into mask and shift: lsb 4 and
// msb 6 give shift 4 and mask 0x70.
struct regmap_field {
    regmap* map;
    unsigned mask;
    unsigned shift;
    unsigned reg;
    unsigned id_size;
    // Block id has its register at reg + id * id_offset: with reg 0x10 and id_offset 8, id 2 is at
    // 0x20. Valid ids run from 0 to id_size - 1.
    unsigned id_offset;
};

extern "C" {
regmap* regmap_init(device* dev, const regmap_transport* bus, void* bus_context, const regmap_setup* setup);
// The map's life is tied to dev, so the caller does not pair this with regmap_exit.
regmap* devm_regmap_init(device* dev, const regmap_transport* bus, void* bus_context,
                         const regmap_setup* setup);
void regmap_exit(regmap* map);
__must_check int regmap_attach_dev(device* dev, regmap* map, const regmap_setup* setup);
regmap* dev_get_regmap(device* dev, const char* name);
__must_check int regmap_reinit_cache(regmap* map, const regmap_setup* setup);
device* regmap_get_device(regmap* map);
int regmap_get_val_bytes(regmap* map);
bool regmap_can_raw_write(regmap* map);
__must_check int regmap_parse_val(regmap* map, const void* buf, unsigned* val);
regmap_endian regmap_get_val_endian(device* dev, const regmap_transport* bus, const regmap_setup* setup);
bool regmap_reg_in_ranges(unsigned reg, const reg_span* spans, unsigned n);
bool regmap_check_range_table(regmap* map, unsigned reg, const regmap_range_table* table);
bool regmap_writeable(regmap* map, unsigned reg);
bool regmap_readable(regmap* map, unsigned reg);
bool regmap_volatile(regmap* map, unsigned reg);
bool regmap_precious(regmap* map, unsigned reg);

__must_check int regmap_read(regmap* map, unsigned reg, unsigned* val);
__must_check int regmap_write(regmap* map, unsigned reg, unsigned val);
// Success here does not mean the device has the value; regmap_async_complete waits for the writes
// in flight and reports their errors.
__must_check int regmap_write_async(regmap* map, unsigned reg, unsigned val);
// Bits outside mask keep their value: a register at 0xa5 with mask 0x0f and val 0x03 ends at 0xa3.
__must_check int regmap_update_bits(regmap* map, unsigned reg, unsigned mask, unsigned val);
__must_check int regmap_update_bits_async(regmap* map, unsigned reg, unsigned mask, unsigned val);
__must_check int regmap_update_bits_check(regmap* map, unsigned reg, unsigned mask, unsigned val, bool* change);
__must_check int regmap_update_bits_check_async(regmap* map, unsigned reg, unsigned mask, unsigned val,
                                                bool* change);
__must_check int regmap_raw_write(regmap* map, unsigned reg, const void* val, size_t val_len);
__must_check int regmap_raw_write_async(regmap* map, unsigned reg, const void* val, size_t val_len);
__must_check int regmap_raw_read(regmap* map, unsigned reg, void* val, size_t val_len);
// Bulk calls count registers, raw calls count bytes: four 16-bit registers are val_count 4 but
// val_len 8.
__must_check int regmap_bulk_read(regmap* map, unsigned reg, void* val, size_t val_count);
__must_check int regmap_bulk_write(regmap* map, unsigned reg, const void* val, size_t val_count);
__must_check int regmap_multi_reg_write(regmap* map, const reg_value_pair* regs, int num_regs);
__must_check int regmap_multi_reg_write_bypassed(regmap* map, const reg_value_pair* regs, int num_regs);
__must_check int regmap_register_patch(regmap* map, const reg_value_pair* regs, int num_regs);
__must_check int regmap_async_complete(regmap* map);
void regmap_async_complete_cb(regmap_async* async, int ret);

regmap_field* regmap_field_alloc(regmap* map, reg_field_desc desc);
regmap_field* devm_regmap_field_alloc(device* dev, regmap* map, reg_field_desc desc);
void regmap_field_free(regmap_field* field);
void devm_regmap_field_free(device* dev, regmap_field* field);
__must_check int regmap_field_read(regmap_field* field, unsigned* val);
// val is given unshifted: 5 written to a field with mask 0x70 sets those bits to 0x50.
__must_check int regmap_field_write(regmap_field* field, unsigned val);
__must_check int regmap_field_update_bits(regmap_field* field, unsigned mask, unsigned val);
__must_check int regmap_fields_read(regmap_field* field, unsigned id, unsigned* val);
__must_check int regmap_fields_write(regmap_field* field, unsigned id, unsigned val);
__must_check int regmap_fields_update_bits(regmap_field* field, unsigned id, unsigned mask, unsigned val);

// The register cache.
__must_check int regcache_sync(regmap* map);
__must_check int regcache_sync_region(regmap* map, unsigned min, unsigned max);
__must_check int regcache_drop_region(regmap* map, unsigned min, unsigned max);
// While enabled, writes stop at the cache and leave the device alone, as for a device without
// power; regcache_sync later brings the device up to date.
void regcache_cache_only(regmap* map, bool enable);
// The opposite of cache-only: accesses reach the device and leave the cache as it was.
void regcache_cache_bypass(regmap* map, bool enable);
// Tells the cache that the device may have lost its contents, so call it after a power loss and
// before regcache_sync.
void regcache_mark_dirty(regmap* map);
}
