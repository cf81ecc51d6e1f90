// The AMD/Fujitsu command set's chip arbitration and word program, shared
// by its operations and its protection-register and power code.
#pragma once

#include "cfi.h"

struct amd_extended_table {
    u8 pri[3];
    u8 major;
    u8 minor;
    u8 silicon_revision;
    u8 erase_suspend;  // bit 0: reads while suspended, bit 1: reads and programs
    u8 blk_prot;
    u8 tmp_blk_unprot;
    u8 blk_prot_unprot;
    u8 simultaneous_ops;
    u8 burst_mode;
    u8 page_mode;
    u8 vpp_min;
    u8 vpp_max;
    u8 top_bottom;  // 2 bottom boot, 3 top boot
};
static_assert(sizeof(amd_extended_table) == 16);

// Atmel's chips put their own shorter table where the AMD one would be.
struct atmel_extended_table {
    u8 pri[3];
    u8 major;
    u8 minor;
    u8 features;  // bit 1: erase suspend
    u8 bottom_boot;
    u8 burst_mode;
    u8 page_mode;
};
static_assert(sizeof(atmel_extended_table) == 9);

int amd_get_chip(flash_map* map, flash_chip* chip, unsigned long adr, int mode);
void amd_put_chip(flash_map* map, flash_chip* chip, unsigned long adr);
bool amd_chip_ready(flash_map* map, unsigned long addr);
bool chip_good(flash_map* map, unsigned long addr, bus_word expected);
int amd_do_write_oneword(flash_map* map, flash_chip* chip, unsigned long adr, bus_word datum, int mode);
int cfi_amdstd_write_words(mtd_device* mtd, loff_t to, size_t len, size_t* retlen, const u8* buf);
void amd_unlock_cycles(flash_map* map, cfi_probe_info* cfi, unsigned long base);
// The extended memory block of the parts that need a reset before an erase
// resume (256 bytes of one-time-programmable area behind a lock register).
bool amd_erase_resume_quirk(const cfi_probe_info* cfi);

void amd_setup_protection(mtd_device* mtd);
int cfi_amdstd_secsi_read(mtd_device* mtd, loff_t from, size_t len, size_t* retlen, u8* buf);
void cfi_amdstd_reset(mtd_device* mtd);
int cfi_amdstd_reboot(notifier* nb, unsigned long val, void* v);
void cfi_amdstd_destroy(mtd_device* mtd);
int fwh_lock_varsize(mtd_device* mtd, loff_t ofs, u64 len);
int fwh_unlock_varsize(mtd_device* mtd, loff_t ofs, u64 len);
int cfi_atmel_lock(mtd_device* mtd, loff_t ofs, u64 len);
int cfi_atmel_unlock(mtd_device* mtd, loff_t ofs, u64 len);
