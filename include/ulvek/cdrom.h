// The uniform CD-ROM layer: the record a drive driver registers, the
// operations it supplies, the packet commands it runs, and the layer's
// entry points for the driver's block-device operations.
#pragma once

#include <ulvek/compiler.h>
#include <ulvek/list.h>
#include <ulvek/types.h>

#include <uapi/ulvek/cdrom.h>

struct bdev;
struct gendisk;
struct cdrom_drive;

// Packet directions.
enum : u8 { CD_DATA_UNKNOWN = 0, CD_DATA_WRITE = 1, CD_DATA_READ = 2, CD_DATA_NONE = 3 };

// One MMC command for the driver's generic_packet (also the record of
// CDROM_SEND_PACKET, 44 bytes).
struct cdrom_packet {
    u8 cmd[12];
    u8* buffer;
    u32 buflen;
    int stat;
    u8* sense;  // fixed-format sense on failure, or null
    u8 data_direction;
    int quiet;
    int timeout;  // ticks; 0: the driver's default
    void* reserved;
};
static_assert(sizeof(cdrom_packet) == 44);

struct cdrom_drive_ops {
    int (*open)(cdrom_drive*, int purpose);  // purpose 1: a no-delay open
    void (*release)(cdrom_drive*);
    int (*drive_status)(cdrom_drive*, int slot);
    unsigned (*check_events)(cdrom_drive*, unsigned clearing, int slot);
    int (*media_changed)(cdrom_drive*, int slot);
    int (*tray_move)(cdrom_drive*, int open);
    int (*lock_door)(cdrom_drive*, int lock);
    int (*select_speed)(cdrom_drive*, int speed);
    int (*select_disc)(cdrom_drive*, int slot);
    int (*get_last_session)(cdrom_drive*, cdrom_multisession*);
    int (*get_mcn)(cdrom_drive*, cdrom_mcn*);
    int (*reset)(cdrom_drive*);
    int (*audio_ioctl)(cdrom_drive*, unsigned cmd, void* arg);
    u32 capability;  // CDC_*; the layer clears what empty slots cannot do
    int (*generic_packet)(cdrom_drive*, cdrom_packet*);
};

struct cdrom_drive {
    cdrom_drive_ops* ops;
    list_link list;        // on the registered drives; guards: cdrom_mutex
    gendisk* disk;
    void* driver_data;
    u32 disabled;          // CDC_* the drive cannot do after all
    int speed;
    int slot_count;
    unsigned options : 30;
    unsigned changed_latch : 2;  // bit 0: block-layer path, bit 1: ioctl path
    unsigned block_events;
    unsigned ioctl_events;
    int use_count;
    char name[20];
    unsigned tur_slot : 2;
    unsigned keep_locked : 1;
    int audio_read_method;
    u8 last_sense_key;
    u8 media_dirty;
    u16 profile;
    int (*on_unregister)(cdrom_drive*);  // the MRW format suspend for MRW writers
    int mrw_page;                        // 0x03, or 0x2c on early MRW drives
};

// What the drive can do: its driver's capabilities less the disabled ones.
static inline bool cdrom_can(const cdrom_drive* d, u32 bits) { return (d->ops->capability & ~d->disabled & bits) != 0; }

extern "C" {
__must_check int register_cdrom(cdrom_drive* d);
void unregister_cdrom(cdrom_drive* d);
__must_check int cdrom_open(cdrom_drive* d, bdev* b, u32 mode);
void cdrom_release(cdrom_drive* d, u32 mode);
unsigned cdrom_check_events(cdrom_drive* d, unsigned clearing);
// 1 when the medium changed since the last call (drivers without check_events).
int cdrom_media_changed(cdrom_drive* d);
int cdrom_ioctl(cdrom_drive* d, bdev* b, u32 mode, unsigned cmd, unsigned long arg);
void init_cdrom_command(cdrom_packet* p, void* buf, u32 len, u8 direction);
int cdrom_mode_sense(cdrom_drive* d, cdrom_packet* p, int page, int page_control);
int cdrom_mode_select(cdrom_drive* d, cdrom_packet* p);
// 0 and the media event descriptor, or 1 when the drive gave none.
int cdrom_get_media_event(cdrom_drive* d, u8 desc[4]);
__must_check int cdrom_get_last_written(cdrom_drive* d, long* last);
// The changer's slots (1 when the drive will not tell), or -ENOMEM.
int cdrom_number_of_slots(cdrom_drive* d);
// Suspends a background MRW format before the drive goes.
int cdrom_mrw_exit(cdrom_drive* d);
}

// Shared by the layer's two files.
struct cdrom_tracks {
    int data, audio, cdi, xa;
    int error;  // 1: no disc
};
void cdrom_count_tracks(cdrom_drive* d, cdrom_tracks* t);
__must_check int cdrom_get_next_writable(cdrom_drive* d, long* next);
int cdrom_media_changed_path(cdrom_drive* d, int path);
// The changer requests: CDROM_SELECT_DISC, and CDROM_MEDIA_CHANGED and
// CDROM_DRIVE_STATUS of one slot.
int cdrom_select_disc(cdrom_drive* d, int slot);
int cdrom_slot_changed(cdrom_drive* d, unsigned slot);
int cdrom_slot_status(cdrom_drive* d, unsigned slot);
// Whether a medium may be opened for writing; updates the write bits of
// `disabled`.
bool cdrom_write_open_check(cdrom_drive* d);
