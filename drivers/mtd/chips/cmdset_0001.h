// The Intel/Sharp extended command set's shared pieces: the extended query
// table, the engine shared by the hardware partitions of one chip, chip
// arbitration and the status wait every operation uses.
#pragma once

#include "cfi.h"

// Offsets in the extended query table.
enum : unsigned {
    INTELEXT_MAJOR = 3,
    INTELEXT_MINOR = 4,
    INTELEXT_FEATURES = 5,  // 32-bit
    INTELEXT_SUSPEND_CMD = 9,
    INTELEXT_NUM_PROT = 14,
    INTELEXT_FIXED = 19,
};
constexpr u32 FEATURE_ERASE_SUSPEND = 1u << 1;
constexpr u32 FEATURE_INSTANT_LOCK = 1u << 5;
constexpr u32 FEATURE_SIMULT_OPS = 1u << 9;

// One per physical chip split into hardware partitions.
struct flash_chip_shared {
    ::mutex lock;
    flash_chip* write_owner;  // guards: lock
    flash_chip* erase_owner;  // guards: lock
};

static inline u8* intelext(cfi_probe_info* cfi) { return static_cast<u8*>(cfi->vendor_table); }
static inline u32 intelext_features(const u8* ext) {
    return ext[5] | ext[6] << 8 | ext[7] << 16 | static_cast<u32>(ext[8]) << 24;
}
static inline void intelext_set_features(u8* ext, u32 f) {
    for (int i = 0; i < 4; i++) ext[5 + i] = static_cast<u8>(f >> (8 * i));
}

// Status: ready when bit 7 is set in every chip's lane.
static inline bool status_ready(const flash_map* map, const cfi_probe_info* cfi, bus_word status) {
    bus_word r = build_command_word(0x80, map, cfi);
    return (status & r) == r;
}
static inline bool status_any(const flash_map* map, const cfi_probe_info* cfi, bus_word status, u32 mask) {
    return (status & build_command_word(mask, map, cfi)) != 0;
}
unsigned long merged_status(const flash_map* map, const cfi_probe_info* cfi, bus_word status);

int intel_get_chip(flash_map* map, flash_chip* chip, unsigned long adr, int mode);
void intel_put_chip(flash_map* map, flash_chip* chip, unsigned long adr);
int inval_cache_and_wait_for_operation(flash_map* map, flash_chip* chip, unsigned long cmd_adr,
                                       unsigned long inval_adr, int inval_len, unsigned chip_op_time,
                                       unsigned chip_op_time_max);

void intel_install_ops(mtd_device* mtd);
void fixup_LH28F640BF(mtd_device* mtd);
int fwh_intel_lock_varsize(mtd_device* mtd, loff_t ofs, u64 len);
int fwh_intel_unlock_varsize(mtd_device* mtd, loff_t ofs, u64 len);
int cfi_intelext_point(mtd_device* mtd, loff_t from, size_t len, size_t* retlen, void** virt, phys_addr_t* phys);
int cfi_intelext_unpoint(mtd_device* mtd, loff_t from, size_t len);
int cfi_intelext_write_buffers(mtd_device* mtd, loff_t to, size_t len, size_t* retlen, const u8* buf);
int cfi_intelext_writev(mtd_device* mtd, const kvec* vecs, unsigned long count, loff_t to, size_t* retlen);
void cfi_intelext_reset(mtd_device* mtd);
int cfi_intelext_reboot(notifier* nb, unsigned long val, void* v);
void cfi_intelext_destroy(mtd_device* mtd);
