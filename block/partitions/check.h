// Partition-table scans: the state each parser fills and the guarded
// sector reader they share.
#pragma once

#include <ulvek/blkdev.h>
#include <ulvek/genhd.h>

constexpr int ADDPART_FLAG_RAID = 0x1;

struct part_scan_slot {
    sector_t from;
    sector_t size;
    int flags;
    bool has_info;
    part_meta info;
};

struct part_scan_state {
    bdev* dev;
    char name[BDEVNAME_SIZE];
    part_scan_slot* parts;
    int next;
    int limit;
    bool access_beyond_eod;
    char* pp_buf;  // the summary line, one page
};

// A sector of the scanned disk, or null past its end (noted) or on error.
u8* read_part_sector(part_scan_state* state, sector_t n, page** handle);
// Records partition n (ignored at or beyond the limit) and names it in the summary.
void put_partition(part_scan_state* state, int n, sector_t from, sector_t size);
// Appends to the summary line (bounded by its page).
__printf(2, 3) void scan_append(part_scan_state* state, const char* fmt, ...);
// Whether the table may use the next slot.
static inline bool slot_ok(const part_scan_state* s, int n) { return n > 0 && n < s->limit; }
// The logical block size in 512-byte sectors.
unsigned sector_factor(part_scan_state* state);

part_scan_state* check_partition(gendisk* d, bdev* b);
void free_partitions(part_scan_state* state);

int efi_partition(part_scan_state* state);
int msdos_partition(part_scan_state* state);
int mac_partition(part_scan_state* state);
extern bool force_gpt;
