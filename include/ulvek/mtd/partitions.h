// Flash partitions: a chip (the master) registered as several flash devices,
// each forwarding to the master with its offset added, and the named parsers
// that find partition tables.
#pragma once

#include <ulvek/list.h>
#include <ulvek/mtd/mtd.h>
#include <ulvek/types.h>

struct module;

// One entry of a partition table.
struct mtd_partition {
    const char* name;
    u64 size;        // bytes, or SIZE_FULL: to the end of the master
    u64 offset;      // bytes, or one of the OFFSET_ values
    u32 mask_flags;  // master flags cleared for this partition (FLAG_WRITEABLE: read-only)
};

constexpr u64 SIZE_FULL = 0;
constexpr u64 OFFSET_APPEND = static_cast<u64>(-1);
constexpr u64 OFFSET_NEXT_BLOCK = static_cast<u64>(-2);
constexpr u64 OFFSET_RETAIN = static_cast<u64>(-3);

struct partition_parser {
    list_link list;
    module* owner;
    const char* name;
    // Entries found (> 0, the table newly allocated for the caller to free),
    // 0 when nothing was found, or an error.
    int (*parse)(mtd_device* master, mtd_partition** parts, void* data);
};

extern "C" {
void register_mtd_parser(partition_parser* parser);
void deregister_mtd_parser(partition_parser* parser);
int parse_mtd_partitions(mtd_device* master, const char* const* types, mtd_partition** parts, void* data);
__must_check int add_mtd_partitions(mtd_device* master, const mtd_partition* parts, int nbparts);
__must_check int del_mtd_partitions(mtd_device* master);
__must_check int mtd_add_partition(mtd_device* master, const char* name, long long offset, long long length);
__must_check int mtd_del_partition(mtd_device* master, int partno);
int mtd_is_partition(const mtd_device* mtd);
u64 mtd_get_device_size(const mtd_device* mtd);
}
