// A disk kept in memory, with counters of the requests it served and
// injectable request failures: the device the page cache's tests (and
// swap, until real disks exist) run against.
#pragma once

#include <ulvek/genhd.h>
#include <ulvek/spinlock.h>
#include <ulvek/workqueue.h>

constexpr int RAM_DISK_MAJOR = 1;

struct ram_disk {
    gendisk disk;
    char* data;
    spinlock lock;           // guards: the counters and the failure window
    unsigned long reads, writes;            // requests
    unsigned long read_sectors, write_sectors;
    unsigned long discards, discard_sectors;  // discard requests (the disk's queue_flags allow them)
    sector_t fail_first, fail_count;        // sectors whose requests fail
    int fail_rw;                            // REQ_WRITE to fail writes, 0 reads
    int fail_times;                         // failures left; 0 disarms
    // With a delay set, requests complete that many jiffies later from a
    // worker, as a disk's interrupt would, instead of in the submitter.
    unsigned long complete_delay;
    bio* deferred;                          // completions waiting, oldest first; guards: lock
    bio** deferred_tail;                    // guards: lock
    delayed_work complete_work;
};

extern "C" {
// A disk of `sectors` 512-byte sectors with the given logical block size,
// reachable as (RAM_DISK_MAJOR, minor); null without memory.
ram_disk* ram_disk_create(const char* name, int minor, sector_t sectors, u32 logical_block_size);
void ram_disk_destroy(ram_disk* rd);
// The next `times` requests of direction rw (0 read, REQ_WRITE write)
// touching [first, first + count) fail with -EIO.
void ram_disk_fail(ram_disk* rd, int rw, sector_t first, sector_t count, int times);
// Completes the requests held back by complete_delay (the work's function).
void ram_disk_complete_deferred(work_item* w);
}
