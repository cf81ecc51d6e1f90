// Quirk flags looked up by INQUIRY vendor and product.
#pragma once

#include <ulvek/types.h>

enum : u32 {
    BLIST_LUN0_ONLY = 0x1,
    BLIST_ALL_LUNS = 0x2,
    BLIST_SLOW = 0x4,
    BLIST_UNLOCK_KEY = 0x8,
    BLIST_ONE_LUN_AT_A_TIME = 0x10,
    BLIST_NO_TAGS = 0x20,
    BLIST_SPARSE_LUNS = 0x40,
    BLIST_MAX_5_LUNS = 0x80,
    BLIST_IS_CDROM = 0x100,
    BLIST_LUNS_ABOVE_7 = 0x200,
    BLIST_INQUIRY_36 = 0x400,
    BLIST_INQUIRY_58 = 0x800,
    BLIST_NO_START_ON_ADD = 0x1000,
    BLIST_SKIP_MODE_PAGE_08 = 0x2000,
    BLIST_SKIP_MODE_PAGE_3F = 0x4000,
    BLIST_MODE_SENSE_10 = 0x8000,
    BLIST_MODE_PAGE_3F_192 = 0x10000,
    BLIST_REPORT_LUNS_SCSI2 = 0x20000,
    BLIST_NO_REPORT_LUNS = 0x40000,
    BLIST_NO_LOCK = 0x80000,
    BLIST_NO_UPPER_DRIVER = 0x100000,
    BLIST_SELECT_WITHOUT_ATN = 0x200000,
    BLIST_RETRY_HW_ERROR = 0x400000,
    BLIST_MAX_512_SECTORS = 0x800000,
    BLIST_ATTACH_PQ3 = 0x1000000,
    BLIST_NO_PROTECTION = 0x2000000,
    BLIST_NO_VPD_PAGES = 0x4000000,
    BLIST_LUNS_ABOVE_255 = 0x8000000,
    BLIST_READ_VPD_PAGES = 0x10000000,
    BLIST_NO_OPCODE_REPORT = 0x20000000,
};

struct scsi_device;

// The global list's key; transports and drivers keep lists of other keys.
constexpr int SCSI_DEVINFO_GLOBAL = 0;

// The flags of the first entry of the list with the key matching the
// INQUIRY vendor (8 bytes) and product (16 bytes). With nothing matching:
// 0 for a list of its own, else the unit's own word (set by a host driver
// in slave_alloc) or "default_dev_flags". -EINVAL when no list has the key.
s64 scsi_get_device_flags_keyed(scsi_device* s, const char* vendor, const char* model, int key);
// Built-in (compatible) entries go to the tail and match as prefixes;
// others go to the head, blank-padded, and match exactly. strflags, when
// given, is parsed for the flag word instead of flags.
int scsi_dev_info_list_add_keyed(bool compatible, const char* vendor, const char* model, const char* strflags,
                                 u32 flags, int key);
// Removes the first entry that the lookup would find; -ENOENT when none.
int scsi_dev_info_list_del_keyed(const char* vendor, const char* model, int key);
int scsi_dev_info_add_list(int key, const char* name);
int scsi_dev_info_remove_list(int key);
