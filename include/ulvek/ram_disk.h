// A disk kept in memory, with counters of the bios it served and
// injectable failures: a request-based block driver the page cache's and
// the block layer's tests (and swap, until real disks exist) run against.
#pragma once

#include <ulvek/genhd.h>
#include <ulvek/spinlock.h>
#include <ulvek/workqueue.h>

struct blkdev_queue;
struct request;
struct blk_mq_tag_set;

constexpr int RAM_DISK_MAJOR = 1;

// What the disk says it is (ram_disk_set_caps).
constexpr u32 RAM_DISK_NONROT = 1u << 0;   // solid-state: no seek cost
constexpr u32 RAM_DISK_DISCARD = 1u << 1;  // takes discards (the range reads back as zeroes)
constexpr u32 RAM_DISK_CACHE = 1u << 2;    // has a volatile cache: flushes reach the driver
constexpr u32 RAM_DISK_FUA = 1u << 3;      // with RAM_DISK_CACHE: takes forced-unit-access writes

struct ram_disk {
    gendisk* disk;
    blkdev_queue* queue;
    char* data;
    sector_t sectors;
    spinlock lock;           // guards: the counters, the failure window and the deferred list
    unsigned long reads, writes;            // bios
    unsigned long read_sectors, write_sectors;
    unsigned long discards, discard_sectors;  // discard bios
    unsigned long requests;                 // requests the driver took (after merging)
    unsigned long flushes;                  // cache flushes (with RAM_DISK_CACHE)
    // Write bios since the last flush that a volatile cache would still
    // hold (forced-unit-access ones taken as FUA do not count).
    unsigned long unflushed_writes;
    int discard_error;                      // non-zero: discards end with it (a device that turns them down)
    sector_t fail_first, fail_count;        // sectors whose bios fail
    int fail_rw;                            // OP_WRITE to fail writes, 0 reads
    int fail_times;                         // failures left; 0 disarms
    // With a delay set, requests complete that many jiffies later from a
    // worker, as a disk's interrupt would, instead of in the submitter.
    unsigned long complete_delay;
    bool lose_writes;                       // writes and discards end well but change nothing (a power cut)
    list_link deferred;                     // started requests waiting (request::done_link)
    delayed_work complete_work;
    // Multi-queue disks (ram_disk_create_mq).
    blk_mq_tag_set* tag_set;
    int mq_busy_at;              // the n-th next request handed over is refused as busy
    bool mq_hold;                // requests handed over wait for ram_disk_mq_release or their time-out
    unsigned long mq_timeouts;   // requests the time-out handler ended
    unsigned long mq_completions;  // requests ended through the completion handler
    unsigned long mq_by_queue[2];  // requests handed to hardware queues 0 and 1
    unsigned long mq_by_cpu[2];    // ... by the CPU that handed them over
    // When set, the bit of each 4 KiB page of the disk that a write or a
    // discard reached (the caller's bitmap: see ram_disk_create_on).
    unsigned long* written;
};

extern "C" {
// A disk of `sectors` 512-byte sectors with the given logical block size,
// reachable as (RAM_DISK_MAJOR, minor); null without memory.
ram_disk* ram_disk_create(const char* name, int minor, sector_t sectors, u32 logical_block_size);
// The same with minors device numbers from minor on: partitions are read
// from the disk when it is added and at each re-read.
ram_disk* ram_disk_create_parted(const char* name, int minor, sector_t sectors, u32 logical_block_size, int minors);
void ram_disk_destroy(ram_disk* rd);
// A disk on the caller's vmalloc'd memory of sectors << 9 bytes, as it
// stands (not cleared): it is the disk's from then on, freed with it, or
// handed back by ram_disk_destroy_keep. With `written` non-null, writes and
// discards set the bits of the 4 KiB pages they reach there. On failure
// (null) the memory stays the caller's.
ram_disk* ram_disk_create_on(const char* name, int minor, sector_t sectors, u32 logical_block_size, char* data,
                             unsigned long* written);
// Removes the disk as ram_disk_destroy does but returns its memory, bytes
// as the disk left them, to the caller (who frees it with vfree).
char* ram_disk_destroy_keep(ram_disk* rd);
// A multi-queue disk: nr_hw_queues hardware queues of depth requests each.
ram_disk* ram_disk_create_mq(const char* name, int minor, sector_t sectors, unsigned nr_hw_queues, unsigned depth);
// Completes the requests held back by mq_hold; how many.
unsigned ram_disk_mq_release(ram_disk* rd);
// RAM_DISK_* bits.
void ram_disk_set_caps(ram_disk* rd, u32 caps);
// The next `times` bios of direction rw (0 read, OP_WRITE write)
// touching [first, first + count) fail with -EIO.
void ram_disk_fail(ram_disk* rd, int rw, sector_t first, sector_t count, int times);
// Completes the requests held back by complete_delay (the work's function).
void ram_disk_complete_deferred(work_item* w);
}
