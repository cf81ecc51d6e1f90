// The CD-ROM requests user programs send to a drive's block device, their
// records (o32 layouts), and the capability, status and option values.
#pragma once

#include <ulvek/types.h>

enum : unsigned {
    CDROMPAUSE = 0x5301, CDROMRESUME = 0x5302, CDROMPLAYMSF = 0x5303, CDROMPLAYTRKIND = 0x5304,
    CDROMREADTOCHDR = 0x5305, CDROMREADTOCENTRY = 0x5306, CDROMSTOP = 0x5307, CDROMSTART = 0x5308,
    CDROMEJECT = 0x5309, CDROMVOLCTRL = 0x530a, CDROMSUBCHNL = 0x530b, CDROMREADMODE2 = 0x530c,
    CDROMREADMODE1 = 0x530d, CDROMREADAUDIO = 0x530e, CDROMEJECT_SW = 0x530f, CDROMMULTISESSION = 0x5310,
    CDROM_GET_MCN = 0x5311, CDROMRESET = 0x5312, CDROMVOLREAD = 0x5313, CDROMREADRAW = 0x5314,
    CDROMCLOSETRAY = 0x5319, CDROM_SET_OPTIONS = 0x5320, CDROM_CLEAR_OPTIONS = 0x5321,
    CDROM_SELECT_SPEED = 0x5322, CDROM_SELECT_DISC = 0x5323, CDROM_MEDIA_CHANGED = 0x5325,
    CDROM_DRIVE_STATUS = 0x5326, CDROM_DISC_STATUS = 0x5327, CDROM_CHANGER_NSLOTS = 0x5328,
    CDROM_LOCKDOOR = 0x5329, CDROM_DEBUG = 0x5330, CDROM_GET_CAPABILITY = 0x5331,
    CDROMPLAYBLK = 0x5317, DVD_READ_STRUCT = 0x5390, CDROM_SEND_PACKET = 0x5393, CDROM_NEXT_WRITABLE = 0x5394, CDROM_LAST_WRITTEN = 0x5395,
};

// Capabilities (CDROM_GET_CAPABILITY).
enum : u32 {
    CDC_CLOSE_TRAY = 0x1, CDC_OPEN_TRAY = 0x2, CDC_LOCK = 0x4, CDC_SELECT_SPEED = 0x8, CDC_SELECT_DISC = 0x10,
    CDC_MULTI_SESSION = 0x20, CDC_MCN = 0x40, CDC_MEDIA_CHANGED = 0x80, CDC_PLAY_AUDIO = 0x100,
    CDC_RESET = 0x200, CDC_DRIVE_STATUS = 0x800, CDC_GENERIC_PACKET = 0x1000, CDC_CD_R = 0x2000,
    CDC_CD_RW = 0x4000, CDC_DVD = 0x8000, CDC_DVD_R = 0x10000, CDC_DVD_RAM = 0x20000, CDC_MO_DRIVE = 0x40000,
    CDC_MRW = 0x80000, CDC_MRW_W = 0x100000, CDC_RAM = 0x200000,
};

// Drive and disc status (CDROM_DRIVE_STATUS, CDROM_DISC_STATUS).
enum : int {
    CDS_NO_INFO = 0, CDS_NO_DISC = 1, CDS_TRAY_OPEN = 2, CDS_DRIVE_NOT_READY = 3, CDS_DISC_OK = 4,
    CDS_AUDIO = 100, CDS_DATA_1 = 101, CDS_XA_2_1 = 103, CDS_XA_2_2 = 104, CDS_MIXED = 105,
};

// Options (CDROM_SET_OPTIONS, CDROM_CLEAR_OPTIONS).
enum : int { CDO_AUTO_CLOSE = 0x1, CDO_AUTO_EJECT = 0x2, CDO_USE_FFLAGS = 0x4, CDO_LOCK = 0x8, CDO_CHECK_TYPE = 0x10 };

constexpr int CDSL_NONE = 0x7ffffffe;
constexpr int CDSL_CURRENT = 0x7fffffff;
constexpr u8 CDROM_LBA = 0x01;
constexpr u8 CDROM_MSF = 0x02;
constexpr u8 CDROM_DATA_TRACK = 0x04;
constexpr u8 CDROM_LEADOUT = 0xaa;

struct cdrom_msf0 {
    u8 minute, second, frame;
};
union cdrom_addr {
    cdrom_msf0 msf;
    s32 lba;
};
static_assert(sizeof(cdrom_addr) == 4);

struct cdrom_tochdr {
    u8 cdth_trk0, cdth_trk1;
};
static_assert(sizeof(cdrom_tochdr) == 2);

struct cdrom_tocentry {
    u8 cdte_track;
    u8 cdte_adr_ctrl;  // address type in the low nibble, control in the high one
    u8 cdte_format;
    cdrom_addr cdte_addr;
    u8 cdte_datamode;
};
static_assert(sizeof(cdrom_tocentry) == 12);

struct cdrom_subchnl {
    u8 cdsc_format, cdsc_audiostatus;
    u8 cdsc_adr_ctrl;
    u8 cdsc_trk, cdsc_ind;
    cdrom_addr cdsc_absaddr, cdsc_reladdr;
};
static_assert(sizeof(cdrom_subchnl) == 16);

struct cdrom_msf {
    u8 cdmsf_min0, cdmsf_sec0, cdmsf_frame0, cdmsf_min1, cdmsf_sec1, cdmsf_frame1;
};
static_assert(sizeof(cdrom_msf) == 6);

struct cdrom_ti {
    u8 cdti_trk0, cdti_ind0, cdti_trk1, cdti_ind1;
};

struct cdrom_volctrl {
    u8 channel0, channel1, channel2, channel3;
};

struct cdrom_multisession {
    cdrom_addr addr;
    u8 xa_flag;
    u8 addr_format;
};
static_assert(sizeof(cdrom_multisession) == 8);

struct cdrom_mcn {
    u8 medium_catalog_number[14];
};
static_assert(sizeof(cdrom_mcn) == 14);

static_assert(sizeof(cdrom_volctrl) == 4);

// CDROMREADAUDIO: `nframes` frames of 2352 bytes from `addr` into `buf`.
struct cdrom_read_audio {
    cdrom_addr addr;
    u8 addr_format;
    int nframes;
    u32 buf;  // user pointer
};
static_assert(sizeof(cdrom_read_audio) == 16);

// CDROMPLAYBLK.
struct cdrom_blk {
    u32 from;
    u16 len;
};
static_assert(sizeof(cdrom_blk) == 8);

constexpr int CD_FRAMESIZE = 2048;
constexpr int CD_FRAMESIZE_RAW = 2352;
constexpr int CD_FRAMESIZE_RAW0 = 2336;  // a frame less its sync and header
constexpr int CD_FRAMES = 75;

// DVD_READ_STRUCT: the record's first byte picks the structure.
enum : u8 { DVD_STRUCT_PHYSICAL = 0, DVD_STRUCT_COPYRIGHT = 1, DVD_STRUCT_DISCKEY = 2, DVD_STRUCT_BCA = 3,
            DVD_STRUCT_MANUFACT = 4 };

struct dvd_layer {
    u8 book_version : 4, book_type : 4;
    u8 min_rate : 4, disc_size : 4;
    u8 layer_type : 4, track_path : 1, nlayers : 2, : 1;
    u8 track_density : 4, linear_density : 4;
    u8 bca : 1;
    u32 start_sector, end_sector, end_sector_l0;
};
static_assert(sizeof(dvd_layer) == 20);

struct dvd_physical {
    u8 type, layer_num;
    dvd_layer layer[4];
};
static_assert(sizeof(dvd_physical) == 84);

struct dvd_bca {
    u8 type;
    int len;
    u8 value[188];
};
static_assert(sizeof(dvd_bca) == 196);

struct dvd_manufact {
    u8 type, layer_num;
    int len;
    u8 value[2048];
};
static_assert(sizeof(dvd_manufact) == 2056);

union dvd_struct {
    u8 type;
    dvd_physical physical;
    dvd_bca bca;
    dvd_manufact manufact;
};
static_assert(sizeof(dvd_struct) == 2056);
