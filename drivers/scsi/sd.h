// The SCSI disk driver's record of one bound unit.
#pragma once

#include <asm/atomic.h>
#include <ulvek/device.h>

#include <scsi/scsi_device.h>

struct gendisk;

struct scsi_disk {
    scsi_driver* driver;  // the disk's private data points here
    scsi_device* device;
    struct device dev;    // class "scsi_disk"; its last reference frees the record
    gendisk* disk;
    atomic_t openers;
    u64 capacity;         // 512-byte units
    u32 max_xfer_blocks;
    u32 max_ws_blocks;
    u32 max_unmap_blocks;
    u32 unmap_granularity;
    u32 unmap_alignment;
    u32 index;
    u32 physical_block_size;
    u32 max_medium_access_timeouts;
    u32 medium_access_timeouts;
    u8 media_present;
    u8 write_prot;
    u8 protection_type;
    u8 provisioning_mode;
    unsigned ato : 1;
    unsigned cache_override : 1;
    unsigned wce : 1;
    unsigned rcd : 1;
    unsigned dpofua : 1;
    unsigned first_scan : 1;
    unsigned lbpme : 1;
    unsigned lbprz : 1;
    unsigned lbpu : 1;
    unsigned lbpws : 1;
    unsigned lbpws10 : 1;
    unsigned lbpvpd : 1;
    unsigned ws10 : 1;
    unsigned ws16 : 1;
    unsigned disk_added : 1;
};

extern scsi_driver sd_template;
