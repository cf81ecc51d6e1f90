// The partition-table scan: each parser in turn (GPT, MS-DOS, Apple) until
// one recognises the disk, with a summary line of what was found.
#include <ulvek/blkqueue.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/kernel.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/vmalloc.h>

#include "check.h"

namespace {
// Runs the parsers in a fixed order over one zeroed state until one returns a positive result.
// That state then goes to the caller, who releases it with free_partitions. Parsers read sectors,
// record partitions and build the log line through the helpers here. A null result means nothing
// was recognised or memory ran out; an error pointer carries a parser's error or -ENOSPC.
constexpr bool warn_no_part = true;
int (*const parsers[])(part_scan_state*) = {efi_partition, msdos_partition, mac_partition};
}  // namespace

void scan_append(part_scan_state* state, const char* fmt, ...) {
    size_t used = strlen(state->pp_buf);
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(state->pp_buf + used, PAGE_SIZE - used, fmt, ap);
    va_end(ap);
}

// Gives 8 for 4096-byte blocks, and 1 when there is no queue or no block size.
unsigned sector_factor(part_scan_state* state) {
    blkdev_queue* q = bdev_get_queue(state->dev);
    unsigned lbs = q ? q->dev_limits.logical_block_size : 0;
    return lbs ? lbs / 512 : 1;
}

u8* read_part_sector(part_scan_state* state, sector_t n, page** handle) {
    if (n >= get_capacity(state->dev->bd_disk)) {
        state->access_beyond_eod = true;
        *handle = nullptr;
        return nullptr;
    }
    return read_dev_sector(state->dev, n, handle);
}

void put_partition(part_scan_state* state, int n, sector_t from, sector_t size) {
    if (n < state->limit) {
        state->parts[n].from = from;
        state->parts[n].size = size;
        scan_append(state, " %s%d", state->name, n);
    }
}

void free_partitions(part_scan_state* state) {
    vfree(state->parts);
    kfree(state);
}

part_scan_state* check_partition(gendisk* d, bdev* b) {
    auto* state = static_cast<part_scan_state*>(kzalloc(sizeof(part_scan_state), GFP_KERNEL));
    if (!state) return nullptr;
    state->limit = disk_max_parts(d);
    state->parts = static_cast<part_scan_slot*>(vzalloc(state->limit * sizeof(part_scan_slot)));
    state->pp_buf = static_cast<char*>(kzalloc(PAGE_SIZE, GFP_KERNEL));
    if (!state->parts || !state->pp_buf) {
        kfree(state->pp_buf);
        free_partitions(state);
        return nullptr;
    }
    state->dev = b;
    disk_name(d, 0, state->name);
    snprintf(state->pp_buf, PAGE_SIZE, " %s:", state->name);
    size_t n = strlen(state->name);
    // After a name ending in a digit the partition number would be ambiguous, so put_partition
    // prints "p1" there, but "sda1" for sda.
    if (n && state->name[n - 1] >= '0' && state->name[n - 1] <= '9') strlcpy(state->name, "p", sizeof(state->name));
    int res = 0, err = 0;
    for (auto parse : parsers) {
        // Slots filled by a parser that then gave up must not leak into the next one's result.
        memset(state->parts, 0, state->limit * sizeof(part_scan_slot));
        res = parse(state);
        if (res > 0) break;
        // The first error is kept, though a later parser may still succeed.
        if (res < 0 && !err) err = res;
    }
    if (res > 0) {
        printk(KERN_INFO "%s", state->pp_buf);
        kfree(state->pp_buf);
        state->pp_buf = nullptr;
        return state;
    }
    // Replaces any parser error, because rescan_partitions answers -ENOSPC by trying to unlock
    // capacity.
    if (state->access_beyond_eod) err = -ENOSPC;
    if (err && warn_no_part) {
        scan_append(state, " unable to read partition table\n");
        printk(KERN_INFO "%s", state->pp_buf);
    }
    kfree(state->pp_buf);
    free_partitions(state);
    return err ? static_cast<part_scan_state*>(ERR_PTR(err)) : nullptr;
}
