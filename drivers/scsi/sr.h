// The SCSI CD-ROM driver's record of one drive, shared by its two files.
#pragma once

#include <ulvek/cdrom.h>
#include <ulvek/jiffies.h>
#include <ulvek/kref.h>

#include <scsi/scsi_device.h>

struct gendisk;

struct scsi_cd {
    scsi_driver* driver;  // the disk's private data points here
    u32 capacity;         // 512-byte units; 0x1fffff until read
    scsi_device* device;
    u32 vendor;           // multisession method: 1, plain MMC
    unsigned long session_offset;  // start of the last session
    unsigned writeable : 1;
    unsigned in_use : 1;
    unsigned xa_flag : 1;
    unsigned readcd_known : 1;
    unsigned readcd_cdda : 1;
    unsigned media_present : 1;
    int tur_mismatch;     // GET EVENT saw changes that TEST UNIT READY did not
    unsigned tur_changed : 1;
    unsigned event_changed : 1;
    unsigned ignore_get_event : 1;
    cdrom_drive cdi;
    kref refcount;        // the binding and each open
    gendisk* disk;
};

constexpr int SR_TIMEOUT = 30 * HZ;
constexpr int SR_RETRIES = 3;
constexpr u32 SR_CAPACITY_UNKNOWN = 0x1fffff;

extern cdrom_drive_ops sr_dops;
extern int sr_xa_test;

static inline scsi_cd* cd_of(cdrom_drive* cdi) { return static_cast<scsi_cd*>(cdi->driver_data); }

int sr_do_ioctl(scsi_cd* cd, cdrom_packet* p);
int sr_cd_check(cdrom_drive* cdi);
int sr_set_blocklength(scsi_cd* cd, int length);
int sr_open(cdrom_drive* cdi, int purpose);
void sr_release(cdrom_drive* cdi);
unsigned sr_check_events(cdrom_drive* cdi, unsigned clearing, int slot);
int sr_packet(cdrom_drive* cdi, cdrom_packet* p);
