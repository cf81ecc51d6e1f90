// Swap areas as the slot map, the swap cache and swapon/swapoff see them.
#pragma once

#include <ulvek/list.h>
#include <ulvek/spinlock.h>
#include <ulvek/swap.h>
#include <ulvek/workqueue.h>

// Swap-map bytes.
constexpr unsigned char SLOT_COUNT_MAX = 0x3e;
constexpr unsigned char SLOT_BAD = 0x3f;
constexpr unsigned char SLOT_CACHED = 0x40;
constexpr unsigned char SLOT_CONTINUED = 0x80;
constexpr unsigned char SLOT_SHMEM = 0xbf;
// Higher count digits, in continuation pages.
constexpr unsigned char CONT_DIGIT_MAX = 0x7f;
constexpr unsigned long COUNT_CONTINUED_CHAIN = 0x20;  // private word of a swap-map page with a chain

// swap_device flags.
constexpr unsigned long SWP_TAKEN = 0x1;
constexpr unsigned long SWP_WRITEOK = 0x2;
constexpr unsigned long SWP_DISCARD_OK = 0x4;
constexpr unsigned long SWP_NONROT = 0x10;
constexpr unsigned long SWP_MULTICOUNT = 0x20;
constexpr unsigned long SWP_BDEV_AREA = 0x40;
constexpr unsigned long SWP_FS_IO = 0x80;
constexpr unsigned long SWP_DISCARD_AREA = 0x100;
constexpr unsigned long SWP_DISCARD_CLUSTERS = 0x200;
constexpr unsigned long SWP_SCAN_UNIT = 0x400;

// Solid-state areas hand out slots by clusters, one per CPU at a time, and
// may discard a cluster's blocks once all of its slots are free.
constexpr unsigned long SWAP_CLUSTER_SLOTS = 256;
// A cluster word: bits 0-23 the slots taken (a cluster in use) or the next
// cluster (on a list); bits 24-31 flags.
constexpr u32 CLUSTER_DATA_MASK = 0xffffff;
constexpr u32 CLUSTER_FLAG_FREE = 1u << 24;
constexpr u32 CLUSTER_FLAG_NULL = 2u << 24;  // an empty list, or no cluster

struct cluster_list {
    u32 head, tail;  // cluster indices, or CLUSTER_FLAG_NULL
};

struct cpu_cluster {
    u32 cluster;         // the CPU's cluster, or CLUSTER_FLAG_NULL
    unsigned long next;  // the slot to try next in it
};

struct bdev;
struct file;

// A run of slots stored in consecutive page-sized blocks of the device.
struct swap_extent {
    list_link link;  // the area's ring, ordered by first slot
    unsigned long start_slot;
    unsigned long nr_slots;
    u64 start_block;  // in 4096-byte blocks
};

struct swap_device {
    unsigned long flags;
    short prio;
    list_link active_link;  // on swap_active_head, highest priority first
    list_link avail_link;   // on swap_avail_head while it has free slots
    bool on_avail;
    signed char type;
    unsigned long slot_count;
    unsigned char* swap_map;
    unsigned long lowest_free, highest_bit;
    unsigned long usable_slots, used_slots;
    unsigned long next_hint;
    unsigned long run_left;  // rotating areas: slots left in the current run
    swap_extent* extent_cursor;  // the extent of the last lookup
    swap_extent first_extent;    // head of the ring and its first member
    int nr_extents;
    bdev* block_dev;  // the device itself, or the one under the swap file's file system
    file* swap_file;
    unsigned saved_block_size;
    spinlock lock;  // guards: swap_map, the counts and hints, the clusters below
    u32* cluster_info;  // a word per cluster; solid-state areas only
    cluster_list free_clusters;
    cluster_list discard_clusters;  // free, waiting for their blocks' discard
    cpu_cluster cpu_clusters[NR_CPUS];
    work_item discard_work;
};

extern "C" {
extern swap_device* swap_info[MAX_SWAPFILES];
extern unsigned nr_swapfiles;
}

// The area of a valid, in-use entry with its lock held, or none (reported).
swap_device* swap_info_get(swap_entry e);
__must_check int add_swap_count_continuation(swap_entry e, gfp_t gfp);
// The 4096-byte block of the device that holds a slot.
u64 map_swap_entry(swap_entry e, bdev** b);

