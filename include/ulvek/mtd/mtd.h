// Flash devices: the one record every chip, partition and concatenation is
// described by, its registry, and the checked operations every user calls.
//
// Drivers fill only the raw operation slots; callers go through mtd_read,
// mtd_write, mtd_erase and the others, which check ranges and permissions
// once, answer for absent optional slots and turn a read's bit-flip count
// into -EUCLEAN (the signal to scrub a block).
#pragma once

#include <ulvek/compiler.h>
#include <ulvek/device.h>
#include <ulvek/errno.h>
#include <ulvek/list.h>
#include <ulvek/mutex.h>
#include <ulvek/notifier.h>
#include <ulvek/types.h>

struct backing_dev_info;
struct kvec;
struct module;
struct mtd_device;
struct nand_oob_layout;

// Device types; the "type" attribute prints the word of each.
constexpr u8 MTD_TYPE_ABSENT = 0;
constexpr u8 MTD_TYPE_RAM = 1;
constexpr u8 MTD_TYPE_ROM = 2;
constexpr u8 MTD_TYPE_NOR = 3;
constexpr u8 MTD_TYPE_NAND = 4;
constexpr u8 MTD_TYPE_DATAFLASH = 6;
constexpr u8 MTD_TYPE_UBI = 7;
constexpr u8 MTD_TYPE_MLC_NAND = 8;

// Capability bits of `flags`; other bits belong to drivers and are carried.
constexpr u32 FLAG_WRITEABLE = 0x400;
constexpr u32 FLAG_BIT_WRITEABLE = 0x800;
constexpr u32 FLAG_NO_ERASE = 0x1000;
constexpr u32 FLAG_POWERUP_LOCK = 0x2000;

constexpr u64 FAIL_ADDRESS_UNKNOWN = ~0ull;

// erase_request states.
constexpr u8 ERASE_ERASING = 2;
constexpr u8 ERASE_DONE = 8;
constexpr u8 ERASE_FAILED = 0x10;

// One erase, filled by the caller and completed by the driver through
// mtd_erase_callback.
struct erase_request {
    mtd_device* device;
    u64 address;
    u64 length;
    u64 fail_address;
    void (*callback)(erase_request* req);
    unsigned long callback_data;  // a wait-queue head for the synchronous users
    u8 state;
};

// mtd_oob_request modes.
constexpr u32 OOB_PLACE = 0;  // OOB bytes at oob_offset of the spare area
constexpr u32 OOB_AUTO = 1;   // OOB bytes into the layout's free areas
constexpr u32 OOB_RAW = 2;    // no ECC

// One combined data and spare-area transfer.
struct mtd_oob_request {
    u32 mode;
    u32 length;
    u32 returned_length;
    u32 oob_length;
    u32 oob_returned_length;
    u32 oob_offset;
    u8* data_buffer;
    u8* oob_buffer;
};

// ECC and bad-block counters; the ECC-statistics command copies these 16
// bytes out as they stand.
struct mtd_ecc_stats {
    u32 corrected;
    u32 failed;
    u32 bad_blocks;
    u32 bbt_blocks;
};
static_assert(sizeof(mtd_ecc_stats) == 16);

struct otp_region_info {
    u32 start;
    u32 length;
    u32 locked;
};
static_assert(sizeof(otp_region_info) == 12);

struct erase_region {
    u64 offset;
    u32 erasesize;
    u32 numblocks;
    unsigned long* lockmap;
};

struct mtd_device {
    u8 type;
    u32 flags;
    u64 size;
    u32 erasesize;
    u32 writesize;
    u32 write_buffer_size;
    u32 oobsize;
    u32 oob_available;
    u32 erase_shift;
    u32 write_shift;
    u32 erase_mask;
    u32 write_mask;
    u32 bitflip_threshold;
    const char* name;
    int index;
    const nand_oob_layout* oob_layout;
    u32 ecc_step_size;
    u32 ecc_strength;
    int numeraseregions;
    erase_region* erase_regions;

    // Raw operation slots, filled by the driver.
    int (*erase)(mtd_device* mtd, erase_request* req);
    int (*point)(mtd_device* mtd, loff_t from, size_t len, size_t* retlen, void** virt, phys_addr_t* phys);
    int (*unpoint)(mtd_device* mtd, loff_t from, size_t len);
    unsigned long (*get_unmapped_area)(mtd_device* mtd, unsigned long len, unsigned long offset,
                                       unsigned long flags);
    // >= 0: the most bit-flips corrected in one ECC step; < 0: an error
    // (-EBADMSG: uncorrectable, the data delivered anyway).
    int (*read)(mtd_device* mtd, loff_t from, size_t len, size_t* retlen, u8* buf);
    int (*write)(mtd_device* mtd, loff_t to, size_t len, size_t* retlen, const u8* buf);
    int (*panic_write)(mtd_device* mtd, loff_t to, size_t len, size_t* retlen, const u8* buf);
    int (*read_oob)(mtd_device* mtd, loff_t from, mtd_oob_request* req);
    int (*write_oob)(mtd_device* mtd, loff_t to, mtd_oob_request* req);
    int (*get_fact_prot_info)(mtd_device* mtd, size_t len, size_t* retlen, otp_region_info* buf);
    int (*read_fact_prot_reg)(mtd_device* mtd, loff_t from, size_t len, size_t* retlen, u8* buf);
    int (*get_user_prot_info)(mtd_device* mtd, size_t len, size_t* retlen, otp_region_info* buf);
    int (*read_user_prot_reg)(mtd_device* mtd, loff_t from, size_t len, size_t* retlen, u8* buf);
    int (*write_user_prot_reg)(mtd_device* mtd, loff_t to, size_t len, size_t* retlen, const u8* buf);
    int (*lock_user_prot_reg)(mtd_device* mtd, loff_t from, size_t len);
    int (*writev)(mtd_device* mtd, const kvec* vecs, unsigned long count, loff_t to, size_t* retlen);
    void (*sync)(mtd_device* mtd);
    int (*lock)(mtd_device* mtd, loff_t ofs, u64 len);
    int (*unlock)(mtd_device* mtd, loff_t ofs, u64 len);
    int (*is_locked)(mtd_device* mtd, loff_t ofs, u64 len);
    int (*block_isreserved)(mtd_device* mtd, loff_t ofs);
    int (*block_isbad)(mtd_device* mtd, loff_t ofs);
    int (*block_markbad)(mtd_device* mtd, loff_t ofs);
    int (*suspend)(mtd_device* mtd);
    void (*resume)(mtd_device* mtd);
    void (*reboot)(mtd_device* mtd);
    int (*get_hook)(mtd_device* mtd);
    void (*put_hook)(mtd_device* mtd);

    backing_dev_info* backing_device;
    notifier reboot_hook;
    mtd_ecc_stats ecc_stats;
    int subpage_shift;
    void* driver_data;
    module* owner_module;
    ::device device;
    int use_count;  // guards: mtd_table_mutex
};

static inline mtd_device* dev_to_mtd(device* dev) { return container_of(dev, mtd_device, device); }

// A registry user told of every device's arrival and departure.
struct mtd_user {
    void (*add)(mtd_device* mtd);
    void (*remove)(mtd_device* mtd);
    list_link list;
};

// Guards the registry, the user list and every device's use count.
extern ::mutex mtd_table_mutex;
// Every registered device by index; guards: mtd_table_mutex.
struct idr;
extern idr mtd_idr;

extern "C" {
int add_mtd_device(mtd_device* mtd);  // 0, or 1 when it could not be registered
__must_check int del_mtd_device(mtd_device* mtd);
struct mtd_partition;
__must_check int mtd_device_parse_register(mtd_device* mtd, const char* const* types, void* parser_data,
                                           const mtd_partition* parts, int nr_parts);
__must_check int mtd_device_unregister(mtd_device* master);

mtd_device* get_mtd_device(mtd_device* mtd, int num);
mtd_device* get_mtd_device_nm(const char* name);
__must_check int __get_mtd_device(mtd_device* mtd);
void put_mtd_device(mtd_device* mtd);
void __put_mtd_device(mtd_device* mtd);
mtd_device* __mtd_next_device(int i);

void register_mtd_user(mtd_user* user);
int unregister_mtd_user(mtd_user* user);

__must_check int mtd_read(mtd_device* mtd, loff_t from, size_t len, size_t* retlen, u8* buf);
__must_check int mtd_write(mtd_device* mtd, loff_t to, size_t len, size_t* retlen, const u8* buf);
__must_check int mtd_panic_write(mtd_device* mtd, loff_t to, size_t len, size_t* retlen, const u8* buf);
__must_check int mtd_read_oob(mtd_device* mtd, loff_t from, mtd_oob_request* req);
__must_check int mtd_write_oob(mtd_device* mtd, loff_t to, mtd_oob_request* req);
__must_check int mtd_erase(mtd_device* mtd, erase_request* req);
void mtd_erase_callback(erase_request* req);
__must_check int mtd_point(mtd_device* mtd, loff_t from, size_t len, size_t* retlen, void** virt,
                           phys_addr_t* phys);
__must_check int mtd_unpoint(mtd_device* mtd, loff_t from, size_t len);
unsigned long mtd_get_unmapped_area(mtd_device* mtd, unsigned long len, unsigned long offset,
                                    unsigned long flags);
__must_check int mtd_lock(mtd_device* mtd, loff_t ofs, u64 len);
__must_check int mtd_unlock(mtd_device* mtd, loff_t ofs, u64 len);
__must_check int mtd_is_locked(mtd_device* mtd, loff_t ofs, u64 len);
__must_check int mtd_block_isreserved(mtd_device* mtd, loff_t ofs);
__must_check int mtd_block_isbad(mtd_device* mtd, loff_t ofs);
__must_check int mtd_block_markbad(mtd_device* mtd, loff_t ofs);
__must_check int mtd_get_fact_prot_info(mtd_device* mtd, size_t len, size_t* retlen, otp_region_info* buf);
__must_check int mtd_read_fact_prot_reg(mtd_device* mtd, loff_t from, size_t len, size_t* retlen, u8* buf);
__must_check int mtd_get_user_prot_info(mtd_device* mtd, size_t len, size_t* retlen, otp_region_info* buf);
__must_check int mtd_read_user_prot_reg(mtd_device* mtd, loff_t from, size_t len, size_t* retlen, u8* buf);
__must_check int mtd_write_user_prot_reg(mtd_device* mtd, loff_t to, size_t len, size_t* retlen,
                                         const u8* buf);
__must_check int mtd_lock_user_prot_reg(mtd_device* mtd, loff_t from, size_t len);
__must_check int mtd_writev(mtd_device* mtd, const kvec* vecs, unsigned long count, loff_t to, size_t* retlen);

// A transfer buffer of at most *size bytes; *size becomes what was obtained.
void* mtd_kmalloc_up_to(const mtd_device* mtd, size_t* size);
}

static inline void mtd_sync(mtd_device* mtd) {
    if (mtd->sync) mtd->sync(mtd);
}
static inline int mtd_suspend(mtd_device* mtd) { return mtd->suspend ? mtd->suspend(mtd) : 0; }
static inline void mtd_resume(mtd_device* mtd) {
    if (mtd->resume) mtd->resume(mtd);
}

// Offset arithmetic by erase and write size: shifts where the size is a
// power of two, a true 64-by-32 division otherwise.
u32 mtd_div_by_eb(u64 sz, const mtd_device* mtd);
u32 mtd_mod_by_eb(u64 sz, const mtd_device* mtd);
u32 mtd_div_by_ws(u64 sz, const mtd_device* mtd);
u32 mtd_mod_by_ws(u64 sz, const mtd_device* mtd);

static inline bool mtd_can_have_bb(const mtd_device* mtd) { return mtd->block_isbad != nullptr; }
static inline bool mtd_has_oob(const mtd_device* mtd) { return mtd->read_oob && mtd->write_oob; }
static inline bool mtd_is_bitflip(int err) { return err == -EUCLEAN; }
static inline bool mtd_is_eccerr(int err) { return err == -EBADMSG; }
static inline bool mtd_is_bitflip_or_eccerr(int err) { return mtd_is_bitflip(err) || mtd_is_eccerr(err); }

// The character devices' major; minor 2n is "mtd%d", 2n + 1 "mtd%dro".
constexpr unsigned MTD_CHAR_MAJOR = 90;
