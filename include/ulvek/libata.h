// The ATA core: hosts, ports, links and devices, taskfiles and queued
// commands, the operation table a host driver fills, and the error-handling
// records a port's interrupt work leaves for the error handler.
#pragma once

#include <asm/atomic.h>
#include <ulvek/completion.h>
#include <ulvek/device.h>
#include <ulvek/interrupt.h>
#include <ulvek/list.h>
#include <ulvek/mutex.h>
#include <ulvek/scatterlist.h>
#include <ulvek/spinlock.h>
#include <ulvek/timer.h>
#include <ulvek/types.h>
#include <ulvek/wait.h>
#include <ulvek/workqueue.h>

struct scsi_host;
struct scsi_device;
struct scsi_command;
struct scsi_driver_template;

constexpr unsigned ATA_MAX_QUEUE = 32;
constexpr unsigned ATA_TAG_INTERNAL = 31;
constexpr unsigned ATA_TAG_POISON = 0xfafbfcfd;
constexpr unsigned ATA_MAX_DEVICES = 2;
constexpr unsigned ATA_SECT_SIZE = 512;
constexpr unsigned ATA_ID_WORDS = 256;
// The D-cache line: a buffer the disk writes by DMA shares no line with
// other data.
constexpr unsigned ATA_DMA_ALIGN = 64;

// Status and error register bits.
enum : u8 {
    ATA_BUSY = 0x80, ATA_DRDY = 0x40, ATA_DF = 0x20, ATA_DSC = 0x10, ATA_DRQ = 0x08, ATA_CORR = 0x04, ATA_ERR = 0x01,
    ATA_ICRC = 0x80, ATA_UNC = 0x40, ATA_MC = 0x20, ATA_IDNF = 0x10, ATA_MCR = 0x08, ATA_ABORTED = 0x04,
    ATA_TRK0NF = 0x02, ATA_AMNF = 0x01,
};
// Device and control register bits.
enum : u8 { ATA_LBA = 0x40, ATA_DEVICE_OBS = 0xa0, ATA_SRST = 0x04, ATA_NIEN = 0x02, ATA_DEVCTL_OBS = 0x08 };

// Command codes.
enum : u8 {
    ATA_CMD_READ = 0xc8, ATA_CMD_READ_EXT = 0x25, ATA_CMD_WRITE = 0xca, ATA_CMD_WRITE_EXT = 0x35,
    ATA_CMD_WRITE_FUA_EXT = 0x3d, ATA_CMD_FPDMA_READ = 0x60, ATA_CMD_FPDMA_WRITE = 0x61,
    ATA_CMD_PIO_READ = 0x20, ATA_CMD_PIO_READ_EXT = 0x24, ATA_CMD_PIO_WRITE = 0x30, ATA_CMD_PIO_WRITE_EXT = 0x34,
    ATA_CMD_READ_MULTI = 0xc4, ATA_CMD_READ_MULTI_EXT = 0x29, ATA_CMD_WRITE_MULTI = 0xc5,
    ATA_CMD_WRITE_MULTI_EXT = 0x39, ATA_CMD_WRITE_MULTI_FUA_EXT = 0xce,
    ATA_CMD_ID_ATA = 0xec, ATA_CMD_ID_ATAPI = 0xa1, ATA_CMD_SET_FEATURES = 0xef, ATA_CMD_FLUSH = 0xe7,
    ATA_CMD_FLUSH_EXT = 0xea, ATA_CMD_VERIFY = 0x40, ATA_CMD_VERIFY_EXT = 0x42, ATA_CMD_STANDBYNOW1 = 0xe0,
    ATA_CMD_IDLEIMMEDIATE = 0xe1, ATA_CMD_SLEEP = 0xe6, ATA_CMD_CHK_POWER = 0xe5, ATA_CMD_READ_LOG_EXT = 0x2f,
    ATA_CMD_READ_LOG_DMA_EXT = 0x47, ATA_CMD_READ_NATIVE_MAX = 0xf8, ATA_CMD_READ_NATIVE_MAX_EXT = 0x27,
    ATA_CMD_INIT_DEV_PARAMS = 0x91, ATA_CMD_PACKET = 0xa0, ATA_CMD_SMART = 0xb0, ATA_CMD_SET_MULTI = 0xc6,
    ATA_CMD_PMP_READ = 0xe4, ATA_CMD_PMP_WRITE = 0xe8, ATA_CMD_SET_MAX = 0xf9, ATA_CMD_SET_MAX_EXT = 0x37,
    ATA_CMD_TRUSTED_RCV = 0x5c, ATA_CMD_TRUSTED_RCV_DMA = 0x5d, ATA_CMD_TRUSTED_SND = 0x5e, ATA_CMD_TRUSTED_SND_DMA = 0x5f,
    ATA_CMD_DSM = 0x06,
};
// DATA SET MANAGEMENT's TRIM feature bit; one 512-byte block of its range
// entries (48-bit LBA, 16-bit count) holds this many.
enum : u8 { ATA_DSM_TRIM = 0x01 };
constexpr unsigned ATA_MAX_TRIM_RNUM = 64;
enum : u8 {
    SETFEATURES_XFER = 0x03, SETFEATURES_WC_ON = 0x02, SETFEATURES_WC_OFF = 0x82, SETFEATURES_SATA_ENABLE = 0x10,
    SETFEATURES_SATA_DISABLE = 0x90, SETFEATURES_SPINUP = 0x07,
};
// SATA features switched by SETFEATURES_SATA_*.
enum : u8 { SATA_AN = 0x05, SATA_DIPM = 0x03, SATA_DEVSLP = 0x09 };
enum : u8 { ATA_LOG_SATA_NCQ = 0x10, ATA_LOG_IDENTIFY_DEVICE = 0x30 };
// Pages of the identify-device-data log, and where the SATA settings page
// keeps the DevSleep timing.
enum : u8 { ATA_LOG_SATA_SETTINGS = 0x08 };
constexpr unsigned ATA_LOG_DEVSLP_OFFSET = 0x30, ATA_LOG_DEVSLP_SIZE = 8;
enum : u8 { ATA_LOG_DEVSLP_MDAT_MASK = 0x1f, ATA_LOG_DEVSLP_VALID = 0x80 };

// Transfer-mode codes: PIO 0x08+n, MWDMA 0x20+n, UDMA 0x40+n.
enum : u8 { XFER_PIO_0 = 0x08, XFER_SW_DMA_0 = 0x10, XFER_MW_DMA_0 = 0x20, XFER_UDMA_0 = 0x40 };
constexpr unsigned ATA_SHIFT_PIO = 0, ATA_SHIFT_MWDMA = 7, ATA_SHIFT_UDMA = 12;

// Taskfile flags and protocols.
enum : u32 {
    ATA_TFLAG_LBA48 = 1u << 0, ATA_TFLAG_ISADDR = 1u << 1, ATA_TFLAG_DEVICE = 1u << 2, ATA_TFLAG_WRITE = 1u << 3,
    ATA_TFLAG_LBA = 1u << 4, ATA_TFLAG_FUA = 1u << 5, ATA_TFLAG_POLLING = 1u << 6,
};
enum ata_prot : u8 {
    prot_unknown, prot_nodata, prot_pio, prot_dma, prot_ncq, prot_atapi_nodata,
    prot_atapi_pio, prot_atapi_dma,
};

struct ata_tf {
    u32 flags;
    u8 protocol;
    u8 ctl;
    u8 hob_feature, hob_nsect, hob_lbal, hob_lbam, hob_lbah;
    u8 feature, nsect, lbal, lbam, lbah;
    u8 device;
    u8 command;  // on reads back: status
    u32 auxiliary;
};

// Device classes.
enum : u32 {
    class_unknown = 0, class_ata = 1, class_ata_unsupported = 2, class_atapi = 3, class_atapi_unsupported = 4,
    class_pmp = 5, class_pmp_unsupported = 6, class_semb = 7, class_semb_unsupported = 8, class_zac = 9,
    class_none = 10,
};

// Error mask of a command.
enum : u32 {
    AC_ERR_OK = 0, AC_ERR_DEV = 1u << 0, AC_ERR_HSM = 1u << 1, AC_ERR_TIMEOUT = 1u << 2,
    AC_ERR_MEDIA = 1u << 3, AC_ERR_ATA_BUS = 1u << 4, AC_ERR_HOST_BUS = 1u << 5, AC_ERR_SYSTEM = 1u << 6,
    AC_ERR_INVALID = 1u << 7, AC_ERR_OTHER = 1u << 8, AC_ERR_NODEV_HINT = 1u << 9, AC_ERR_NCQ = 1u << 10,
};

// Port flags.
enum : u32 {
    ATA_FLAG_SLAVE_POSS = 1u << 0, ATA_FLAG_SATA = 1u << 1, ATA_FLAG_NO_ATAPI = 1u << 6,
    ATA_FLAG_PIO_DMA = 1u << 7, ATA_FLAG_PIO_POLLING = 1u << 9, ATA_FLAG_NO_IORDY = 1u << 16,
    ATA_FLAG_NCQ = 1u << 10, ATA_FLAG_ACPI_SATA = 1u << 17,
    ATA_FLAG_PIO_LBA48 = 1u << 8,  // 48-bit reads and writes only by PIO
    // A STOP from the SCSI side completes without spinning down while the
    // system powers off or enters hibernation.
    ATA_FLAG_KEEP_SPIN_AT_POWEROFF = 1u << 11, ATA_FLAG_KEEP_SPIN_AT_HIBERNATE = 1u << 12,
    ATA_FLAG_AN = 1u << 18, ATA_FLAG_PMP = 1u << 19, ATA_FLAG_NO_DIPM = 1u << 23,
    ATA_FLAG_EM = 1u << 21,           // enclosure management messages (LEDs) can be sent
    ATA_FLAG_SW_ACTIVITY = 1u << 22,  // activity LEDs are blinked by software
};
// Port state flags.
enum : u32 {
    ATA_PFLAG_EH_PENDING = 1u << 0, ATA_PFLAG_EH_IN_PROGRESS = 1u << 1, ATA_PFLAG_FROZEN = 1u << 2,
    ATA_PFLAG_RECOVERED = 1u << 3, ATA_PFLAG_LOADING = 1u << 4, ATA_PFLAG_SCSI_HOTPLUG = 1u << 6,
    ATA_PFLAG_INITIALIZING = 1u << 7, ATA_PFLAG_RESETTING = 1u << 8, ATA_PFLAG_UNLOADING = 1u << 9,
    ATA_PFLAG_UNLOADED = 1u << 10,
    ATA_PFLAG_SUSPENDED = 1u << 17,   // the port sleeps: error handling leaves it alone
    ATA_PFLAG_PM_PENDING = 1u << 18,  // a suspend or resume waits for the error handler
    ATA_PFLAG_PIO32 = 1u << 20,        // 32-bit PIO on
    ATA_PFLAG_PIO32CHANGE = 1u << 21,  // 32-bit PIO may be switched
};

// Device flags.
enum : u32 {
    ATA_DFLAG_LBA = 1u << 0, ATA_DFLAG_LBA48 = 1u << 1, ATA_DFLAG_CDB_INTR = 1u << 2, ATA_DFLAG_FLUSH_EXT = 1u << 4, ATA_DFLAG_NCQ = 1u << 3,
    ATA_DFLAG_DMADIR = 1u << 10, ATA_DFLAG_CFG_MASK = 0xfff, ATA_DFLAG_PIO = 1u << 12, ATA_DFLAG_NCQ_OFF = 1u << 13,
    ATA_DFLAG_SLEEPING = 1u << 15, ATA_DFLAG_DUBIOUS_XFER = 1u << 16,
    ATA_DFLAG_NO_UNLOAD = 1u << 17,  // its heads must not be told to unload
    ATA_DFLAG_UNLOCK_HPA = 1u << 18,  // unlock the protected area at the next configuration
    // Asynchronous notification on: a port multiplier's PHY events, a
    // packet device's media changes.
    ATA_DFLAG_AN = 1u << 7,
    ATA_DFLAG_DEVSLP = 1u << 27,  // DevSleep supported
    ATA_DFLAG_DETACH = 1u << 24,    // its SCSI device went: the error handler detaches it
    ATA_DFLAG_DETACHED = 1u << 25,  // detached by the error handler: its SCSI device must go
    // What a slot's reset clears; the bits above are hot-plug requests and
    // what the device keeps across a new probe.
    ATA_DFLAG_INIT_MASK = (1u << 24) - 1,
};
// Device quirks.
enum : u32 {
    quirk_diagnostic = 1u << 0, quirk_nodma = 1u << 1, quirk_noncq = 1u << 2,
    quirk_max_sec_128 = 1u << 3, quirk_broken_hpa = 1u << 4, quirk_disable = 1u << 5,
    quirk_hpa_size = 1u << 6, quirk_ivb = 1u << 8,
    quirk_stuck_err = 1u << 9,  // ERR stays set with DRQ when the first block is due
    quirk_bridge_ok = 1u << 10, quirk_atapi_mod16_dma = 1u << 11, quirk_firmware_warn = 1u << 12,
    quirk_limit_1_5gbps = 1u << 13, quirk_nosetxfer = 1u << 14, quirk_broken_fpdma_aa = 1u << 15,
    quirk_dump_id = 1u << 16, quirk_max_sec_lba48 = 1u << 17, quirk_atapi_dmadir = 1u << 18,
    quirk_no_ncq_trim = 1u << 19,
    quirk_nolpm = 1u << 20,  // link power management upsets the device
    quirk_wd_broken_lpm = 1u << 21,
    quirk_zero_after_trim = 1u << 22,  // trimmed blocks are known to read back as zeros
};
// Link power-management policies and the hints handed to a port's set_lpm.
enum : int { ATA_LPM_UNKNOWN = 0, ATA_LPM_MAX_POWER = 1, ATA_LPM_MED_POWER = 2, ATA_LPM_MIN_POWER = 3 };
enum : unsigned { ATA_LPM_EMPTY = 1u << 0, ATA_LPM_HIPM = 1u << 1 };
// Link flags.
enum : u32 {
    ATA_LFLAG_NO_HRST = 1u << 1, ATA_LFLAG_NO_SRST = 1u << 2, ATA_LFLAG_ASSUME_ATA = 1u << 3,
    ATA_LFLAG_ASSUME_SEMB = 1u << 4, ATA_LFLAG_NO_RETRY = 1u << 5,
    ATA_LFLAG_DISABLED = 1u << 6,  // a fan-out link that kept failing: left alone until a hot plug or scan
    ATA_LFLAG_RST_ONCE = 1u << 9,
    ATA_LFLAG_NO_LPM = 1u << 10,  // power management failed or is unsupported here: leave the link alone
    ATA_LFLAG_SW_ACTIVITY = 1u << 7,  // commands on the link blink its activity LED
};
// Queued-command flags.
enum : u32 {
    ATA_QCFLAG_ACTIVE = 1u << 0, ATA_QCFLAG_DMAMAP = 1u << 1, ATA_QCFLAG_IO = 1u << 3,
    ATA_QCFLAG_RESULT_TF = 1u << 4, ATA_QCFLAG_CLEAR_EXCL = 1u << 5, ATA_QCFLAG_QUIET = 1u << 6,
    ATA_QCFLAG_RETRY = 1u << 7, ATA_QCFLAG_FAILED = 1u << 16, ATA_QCFLAG_SENSE_VALID = 1u << 17,
    ATA_QCFLAG_EH_SCHEDULED = 1u << 18,
    ATA_QCFLAG_PKT_SENSE = 1u << 19,  // a packet command's sense was fetched by the error handler
    ATA_QCFLAG_PORT_AWAKE = 1u << 20,  // keeps its port's node from runtime suspend until it completes
};

// Error-handling actions and flags (per link).
enum : u32 {
    act_revalidate = 1u << 0, act_softreset = 1u << 1, act_hardreset = 1u << 2,
    act_reset = act_softreset | act_hardreset, act_enable_link = 1u << 3, act_park = 1u << 5,
    // The only actions kept per device.
    act_perdev = act_revalidate | act_park,
};
enum : u32 {
    ehi_hotplugged = 1u << 0, ehi_no_autopsy = 1u << 2, ehi_quiet = 1u << 3,
    ehi_no_recovery = 1u << 4,
    ehi_did_softreset = 1u << 16, ehi_did_hardreset = 1u << 17, ehi_printinfo = 1u << 18,
    ehi_setmode = 1u << 19, ehi_post_setmode = 1u << 20,
    ehi_did_reset = ehi_did_softreset | ehi_did_hardreset,
};

constexpr unsigned ATA_EH_DESC_LEN = 80;
constexpr int ATA_EH_MAX_TRIES = 5;
constexpr int ATA_EH_DEV_TRIES = 3;
// The least time between the starts of two resets of a link in one run (ms).
constexpr unsigned ATA_EH_RESET_COOL_DOWN = 5000;
// How long a link's prereset may take (ms).
constexpr unsigned ATA_EH_PRERESET_TIMEOUT = 10000;
// Probes of a device within this window (ms), as many as the limit, slow
// its link to 1.5 Gbps.
constexpr unsigned ATA_EH_PROBE_TRIAL_INTERVAL = 60000;
constexpr int ATA_EH_PROBE_TRIALS = 3;
// TEST UNIT READY rounds spent clearing a packet device's unit attentions.
constexpr int ATA_EH_UA_TRIES = 5;
// How long error handling waits for the commands still in flight to
// finish, while some do (ms).
constexpr unsigned ATA_EH_FASTDRAIN_INTERVAL = 3000;
// The longest a park request keeps the heads unloaded (ms).
constexpr long ATA_TMOUT_MAX_PARK = 30000;
// Internal commands with time-outs of their own (IDENTIFY, READ NATIVE MAX,
// SET MAX, SET FEATURES, INITIALIZE DEVICE PARAMETERS, FLUSH).
constexpr int ATA_EH_CMD_TIMEOUT_TABLE_SIZE = 6;

struct ata_ehi {
    struct ata_device* dev;  // the offending device, when the autopsy found one
    u32 action;
    u32 dev_action[ATA_MAX_DEVICES];
    u32 flags;
    u32 probe_mask;
    char desc[ATA_EH_DESC_LEN];
    int desc_len;
    u32 serror;
    u32 err_mask;
};

struct ata_eh_ctx {
    ata_ehi i;
    int tries[ATA_MAX_DEVICES];
    unsigned long last_reset;
    u32 classes[ATA_MAX_DEVICES];
    u32 did_probe_mask;
    u32 unloaded_mask;  // devices whose heads the error handler parked
    // Transfer mode and NCQ use at the start of the run (cleared when the
    // device is probed afresh): a change makes its transfers unproven.
    u32 saved_ncq_enabled;
    u8 saved_xfer_mode[ATA_MAX_DEVICES];
    // Per device and command kind: how far its time-out has been lengthened.
    u8 cmd_timeout_idx[ATA_MAX_DEVICES][ATA_EH_CMD_TIMEOUT_TABLE_SIZE];
};

struct ata_port;
struct ata_link;
struct ata_qc;

// The error ring of a device: the errors that count towards slowing it
// down, newest at the cursor. Stale records end every walk.
constexpr int ATA_ERING_SIZE = 32;
enum : u32 { eflag_is_io = 1u << 0, eflag_dubious_xfer = 1u << 1, eflag_old = 1u << 31 };
struct ata_ering_slot {
    u32 eflags;
    u32 err_mask;  // 0: the slot was never used
    u64 timestamp;  // jiffies
};
struct ata_ering {
    int cursor;
    ata_ering_slot ring[ATA_ERING_SIZE];
};
// Walks from the newest record back; the first non-zero result ends it.
int ata_ering_map(ata_ering* ering, int (*map_fn)(ata_ering_slot*, void*), void* arg);
void ata_ering_clear(ata_ering* ering);

struct ata_device {
    ata_link* link;
    u32 devno;
    u32 quirks;
    u32 flags;
    scsi_device* sdev;
    void* private_data;
    device tdev;  // its node in /sys/class/ata_device
    // From here up to the error ring the slot's reset clears everything.
    u64 n_sectors;
    u64 n_native_sectors;
    u32 class_;
    u8 pio_mode, dma_mode, xfer_mode;
    unsigned long unpark_deadline;  // jiffies: parked heads stay so until then
    u32 xfer_shift;
    u32 multi_count;
    u32 max_sectors;
    u32 cdb_len;
    unsigned long pio_mask, mwdma_mask, udma_mask;
    u16 cylinders, heads, sectors;
    // IDENTIFY data; a port multiplier keeps its general registers here.
    union {
        u16 id[ATA_ID_WORDS];
        u32 gscr[ATA_ID_WORDS / 2];
    };
    u8 devslp_timing[ATA_LOG_DEVSLP_SIZE];  // from the identify-device-data log
    int spdn_cnt;
    ata_ering ering;
};

struct ata_link {
    ata_port* ap;
    int pmp;
    u32 active_tag;
    u32 sactive;
    u32 flags;
    u32 saved_scontrol;
    u32 hw_sata_spd_limit;
    u32 sata_spd_limit;
    u32 sata_spd;
    int lpm_policy;  // the policy the link is programmed for
    ata_ehi eh_info;
    ata_eh_ctx eh_context;
    ata_device device[ATA_MAX_DEVICES];
    ::device tdev;  // its node in /sys/class/ata_link
};

using ata_qc_cb_t = void (*)(ata_qc*);

struct ata_qc {
    ata_port* ap;
    ata_device* dev;
    scsi_command* scsicmd;
    void (*scsidone)(scsi_command*);
    ata_tf tf;
    u8 cdb[16];
    u32 flags;
    u32 tag;
    u32 n_elem;
    u32 orig_n_elem;
    int dma_dir;
    u32 sect_size;
    u32 nbytes;
    u32 extrabytes;
    scatterlist* sg;
    scatterlist sgent;
    // Where a PIO transfer stands: bytes done, and the entry and offset
    // the next block starts at.
    u32 curbytes;
    scatterlist* cursg;
    u32 cursg_ofs;
    u32 err_mask;
    ata_tf result_tf;
    ata_qc_cb_t complete_fn;
    void* private_data;
};

struct ata_port_ops;
using ata_reset_fn_t = int (*)(ata_link* link, u32* classes, unsigned long deadline);
using ata_prereset_fn_t = int (*)(ata_link* link, unsigned long deadline);
using ata_postreset_fn_t = void (*)(ata_link* link, u32* classes);

struct ata_port_ops {
    int (*qc_defer)(ata_qc* qc);
    int (*check_atapi_dma)(ata_qc* qc);
    void (*qc_prep)(ata_qc* qc);
    u32 (*qc_issue)(ata_qc* qc);
    bool (*qc_fill_rtf)(ata_qc* qc);
    // The port's cable type (ATA_CBL_*), asked again after every reset.
    u32 (*cable_detect)(ata_port* ap);
    // Controllers with mode timings of their own: what the device may
    // use is narrowed to what they can do, and the chosen modes are
    // programmed before the device is told them.
    unsigned long (*mode_filter)(ata_device* dev, unsigned long xfer_mask);
    void (*set_piomode)(ata_port* ap, ata_device* dev);
    void (*set_dmamode)(ata_port* ap, ata_device* dev);
    // In place of the generic mode setting and IDENTIFY.
    int (*set_mode)(ata_link* link, ata_device** r_failed_dev);
    u32 (*read_id)(ata_device* dev, ata_tf* tf, u16* id);
    void (*dev_config)(ata_device* dev);
    void (*freeze)(ata_port* ap);
    void (*thaw)(ata_port* ap);
    ata_prereset_fn_t prereset;
    ata_reset_fn_t softreset;
    ata_reset_fn_t hardreset;
    ata_postreset_fn_t postreset;
    void (*error_handler)(ata_port* ap);
    void (*lost_interrupt)(ata_port* ap);
    void (*post_internal_cmd)(ata_qc* qc);
    int (*scr_read)(ata_link* link, unsigned sc_reg, u32* val);
    int (*scr_write)(ata_link* link, unsigned sc_reg, u32 val);
    int (*port_start)(ata_port* ap);
    void (*port_stop)(ata_port* ap);
    void (*host_stop)(struct ata_host* host);
    int (*set_lpm)(ata_link* link, int policy, unsigned hints);
    // Resets of a port multiplier's fan-out links, and the driver's side
    // of attaching and detaching the multiplier.
    ata_prereset_fn_t pmp_prereset;
    ata_reset_fn_t pmp_softreset;
    ata_reset_fn_t pmp_hardreset;
    ata_postreset_fn_t pmp_postreset;
    void (*pmp_attach)(ata_port* ap);
    void (*pmp_detach)(ata_port* ap);
    // The port goes to sleep (the request's event) and wakes again.
    int (*port_suspend)(ata_port* ap, int pm_event);
    int (*port_resume)(ata_port* ap);
    // Enclosure messages (LED states) and software-blinked activity LEDs.
    long (*em_show)(ata_port* ap, char* buf);
    long (*em_store)(ata_port* ap, const char* buf, size_t size);
    long (*sw_activity_show)(ata_device* dev, char* buf);
    long (*sw_activity_store)(ata_device* dev, int val);
    long (*transmit_led_message)(ata_port* ap, u32 state, long size);
    // Controllers with the classic taskfile register block (libata-sff).
    void (*sff_dev_select)(ata_port* ap, unsigned device);
    void (*sff_set_devctl)(ata_port* ap, u8 ctl);
    u8 (*sff_check_status)(ata_port* ap);
    u8 (*sff_check_altstatus)(ata_port* ap);
    void (*sff_tf_load)(ata_port* ap, const ata_tf* tf);
    void (*sff_tf_read)(ata_port* ap, ata_tf* tf);
    void (*sff_exec_command)(ata_port* ap, const ata_tf* tf);
    unsigned (*sff_data_xfer)(ata_device* dev, unsigned char* buf, unsigned buflen, int rw);
    void (*sff_irq_on)(ata_port* ap);
    bool (*sff_irq_check)(ata_port* ap);
    void (*sff_irq_clear)(ata_port* ap);
    void (*sff_drain_fifo)(ata_qc* qc);
    // Their bus-master DMA engine.
    void (*bmdma_setup)(ata_qc* qc);
    void (*bmdma_start)(ata_qc* qc);
    void (*bmdma_stop)(ata_qc* qc);
    u8 (*bmdma_status)(ata_port* ap);
    const ata_port_ops* inherits;
};

struct ata_port_info {
    unsigned long flags;
    unsigned long link_flags;
    unsigned long pio_mask;
    unsigned long mwdma_mask;
    unsigned long udma_mask;
    const ata_port_ops* port_ops;
    void* private_data;
};

// Register addresses of a taskfile port (null: the register is absent).
struct ata_sff_regs {
    void* cmd_addr;
    void* data_addr;
    void* error_addr;
    void* feature_addr;
    void* nsect_addr;
    void* lbal_addr;
    void* lbam_addr;
    void* lbah_addr;
    void* device_addr;
    void* status_addr;
    void* command_addr;
    void* altstatus_addr;
    void* ctl_addr;
    void* bmdma_addr;
    void* scr_addr;
};

// Where the host state machine of a taskfile port stands.
enum : u32 { HSM_ST_IDLE = 0, HSM_ST_FIRST = 1, HSM_ST = 2, HSM_ST_LAST = 3, HSM_ST_ERR = 4 };

enum : u32 { ATA_HOST_SIMPLEX = 1u << 0, ATA_HOST_STARTED = 1u << 1, ATA_HOST_PARALLEL_SCAN = 1u << 2 };
enum : u32 {
    ATA_CBL_NONE = 0, ATA_CBL_PATA40 = 1, ATA_CBL_PATA80 = 2, ATA_CBL_PATA40_SHORT = 3, ATA_CBL_PATA_UNK = 4,
    ATA_CBL_PATA_IGN = 5, ATA_CBL_SATA = 6,
};

struct ata_host {
    spinlock lock;  // guards: every port's slots, active masks, EH info and state flags
    device* dev;
    void* const* iomap;
    u32 n_ports;
    u32 n_tags;
    void* private_data;
    const ata_port_ops* ops;
    u32 flags;
    mutex eh_mutex;  // serialises error handling of the host's ports
    task_struct* eh_owner;
    ata_port* simplex_claimed;  // on a simplex host, the port using its one DMA engine
    ata_port* ports[];
};

struct ata_port {
    struct scsi_host* scsi_host;
    const ata_port_ops* ops;
    spinlock* lock;
    u32 flags;
    u32 pflags;
    u32 print_id;
    u32 local_port_no;
    u32 port_no;
    u8 ctl;
    u32 pio_mask, mwdma_mask, udma_mask;
    u32 cbl;
    ata_qc qcmd[ATA_MAX_QUEUE];
    u32 qc_active;
    int nr_active_links;
    ata_link link;
    // A port multiplier's fan-out links (allocated at its first attach,
    // kept until the port goes) and how many of them it has: non-zero
    // exactly while one is attached. Changed under the port lock.
    ata_link* pmp_link;
    int nr_pmp_links;
    // The one link allowed to have commands in flight while commands are
    // switched between fan-out links one link at a time.
    ata_link* excl_link;
    device tdev;  // its node in /sys/class/ata_port, below the controller
    ata_host* host;
    device* dev;
    mutex scsi_scan_mutex;
    delayed_work hotplug_task;
    work_item scsi_rescan_task;
    u32 msg_enable;
    list_link eh_done_q;
    waitqueue_head eh_wait_q;
    completion park_req_pending;  // a new park request cuts the park wait short
    int eh_tries;
    // Draining before error handling: the commands in flight at the last
    // look, and the timer that looks again. Under the port lock.
    timer_list fastdrain_timer;
    int fastdrain_cnt;
    int target_lpm_policy;  // asked for through sysfs; error handling applies it
    int pm_event;           // the power-management request the error handler is to carry out
    int em_message_type;    // the enclosure message types the controller takes
    // A command found the port's node runtime-suspended and a wake-up holds
    // it until the command is tried again. Under the port lock.
    bool rpm_wake_pending;
    void* private_data;
    // Taskfile ports (libata-sff): their registers, the device-control
    // value and the last one written, the polled PIO task and the link it
    // serves, the state machine, the bus-master PRD table, and the
    // interrupts that found nothing to do.
    ata_sff_regs ioaddr;
    u8 last_ctl;
    ata_link* sff_pio_task_link;
    delayed_work sff_pio_task;
    u32 hsm_task_state;  // guards: the port lock
    void* bmdma_prd;
    dma_addr_t bmdma_prd_dma;
    unsigned idle_irq;
    u8 sector_buf[ATA_SECT_SIZE] __attribute__((aligned(ATA_DMA_ALIGN)));
};

// SATA register indices for scr_read/scr_write.
enum : unsigned { SCR_STATUS = 0, SCR_ERROR = 1, SCR_CONTROL = 2, SCR_ACTIVE = 3, SCR_NOTIFICATION = 4 };
// SError bits the analysis names.
enum : u32 {
    SERR_DATA_RECOVERED = 1u << 0, SERR_COMM_RECOVERED = 1u << 1, SERR_DATA = 1u << 8,
    SERR_PERSISTENT = 1u << 9, SERR_PROTOCOL = 1u << 10, SERR_INTERNAL = 1u << 11,
    SERR_PHYRDY_CHG = 1u << 16, SERR_PHY_INT_ERR = 1u << 17, SERR_COMM_WAKE = 1u << 18,
    SERR_10B_8B_ERR = 1u << 19, SERR_DISPARITY = 1u << 20, SERR_CRC = 1u << 21, SERR_HANDSHAKE = 1u << 22,
    SERR_LINK_SEQ_ERR = 1u << 23, SERR_TRANS_ST_ERROR = 1u << 24, SERR_UNRECOG_FIS = 1u << 25,
    SERR_DEV_XCHG = 1u << 26,
};

static inline bool ata_is_ncq(u8 prot) { return prot == prot_ncq; }
static inline bool ata_is_data(u8 prot) {
    return prot == prot_pio || prot == prot_dma || prot == prot_ncq || prot == prot_atapi_pio ||
           prot == prot_atapi_dma;
}
static inline bool ata_is_dma(u8 prot) {
    return prot == prot_dma || prot == prot_ncq || prot == prot_atapi_dma;
}
static inline bool ata_is_atapi(u8 prot) {
    return prot == prot_atapi_nodata || prot == prot_atapi_pio || prot == prot_atapi_dma;
}
static inline bool ata_dev_enabled_class(u32 c) {
    return c == class_ata || c == class_atapi || c == class_pmp || c == class_semb || c == class_zac;
}
static inline bool ata_dev_enabled(const ata_device* d) { return ata_dev_enabled_class(d->class_); }
// Whether mode setting gave the device a DMA mode (0xff: PIO only; 0: not set yet).
static inline bool ata_dma_enabled(const ata_device* d) { return d->dma_mode != 0xff && d->dma_mode != 0; }
static inline ata_qc* __ata_qc_from_tag(ata_port* ap, u32 tag) {
    return tag < ATA_MAX_QUEUE ? &ap->qcmd[tag] : nullptr;
}
static inline ata_qc* ata_qc_from_tag(ata_port* ap, u32 tag) {
    ata_qc* qc = __ata_qc_from_tag(ap, tag);
    return qc && (qc->flags & (ATA_QCFLAG_ACTIVE | ATA_QCFLAG_FAILED)) == ATA_QCFLAG_ACTIVE ? qc : nullptr;
}
static inline bool ata_id_is_ata(const u16* id) { return !(id[0] & (1u << 15)); }
// CompactFlash cards say so in word 0 (and look like packet devices there).
static inline bool ata_id_is_cfa(const u16* id) { return id[0] == 0x848a || id[0] == 0x844a; }
static inline bool ata_id_has_lba(const u16* id) { return id[49] & (1u << 9); }
static inline bool ata_id_has_lba48(const u16* id) {
    return (id[83] & 0xc000) == 0x4000 && (id[83] & (1u << 10)) && (id[86] & (1u << 10));
}
static inline bool ata_id_has_hipm(const u16* id) { return id[76] != 0 && id[76] != 0xffff && (id[76] & (1u << 9)); }
static inline bool ata_id_has_dipm(const u16* id) { return id[78] != 0 && id[78] != 0xffff && (id[78] & (1u << 3)); }
static inline bool ata_id_has_devslp(const u16* id) {
    return id[76] != 0 && id[76] != 0xffff && (id[78] & (1u << 8));
}
static inline bool ata_id_has_atapi_an(const u16* id) {
    return id[76] != 0 && id[76] != 0xffff && (id[78] & (1u << 5));
}
static inline bool ata_id_has_ncq(const u16* id) { return id[76] != 0 && id[76] != 0xffff && (id[76] & (1u << 8)); }
static inline unsigned ata_id_queue_depth(const u16* id) { return (id[75] & 0x1f) + 1; }
// The highest ATA major version claimed (0 when word 80 is unset).
static inline int ata_id_major_version(const u16* id) {
    if (id[80] == 0 || id[80] == 0xffff) return 0;
    for (int b = 14; b >= 1; b--)
        if (id[80] & (1u << b)) return b;
    return 0;
}
// A serial device: no parallel reset result, and a major version from
// ATA-5 up (word 80 read as signed).
static inline bool ata_id_is_sata(const u16* id) { return id[93] == 0 && s16(id[80]) >= 0x20; }
static inline bool ata_id_has_trim(const u16* id) { return ata_id_major_version(id) >= 7 && (id[169] & 1); }
// Deterministic read after TRIM, and zeros at that.
static inline bool ata_id_has_zero_after_trim(const u16* id) { return (id[69] & 0x4020) == 0x4020; }
static inline bool ata_id_wcache_enabled(const u16* id) { return (id[85] & 0x20) != 0; }
static inline bool ata_id_has_flush_ext(const u16* id) { return (id[83] & 0xc000) == 0x4000 && (id[83] & (1u << 13)); }
static inline bool ata_id_smart_enabled(const u16* id) { return (id[85] & 1) != 0; }

#define ata_port_printk(ap, lv, fmt, ...) printk(lv "ata%u: " fmt, (ap)->print_id, ##__VA_ARGS__)
#define ata_port_info(ap, fmt, ...) ata_port_printk(ap, KERN_INFO, fmt, ##__VA_ARGS__)
#define ata_port_warn(ap, fmt, ...) ata_port_printk(ap, KERN_WARNING, fmt, ##__VA_ARGS__)
#define ata_port_err(ap, fmt, ...) ata_port_printk(ap, KERN_ERR, fmt, ##__VA_ARGS__)
// Behind a port multiplier a link is named by its port number too.
#define ata_link_printk(l, lv, fmt, ...)                                                           \
    ((l)->ap->nr_pmp_links ? printk(lv "ata%u.%02u: " fmt, (l)->ap->print_id, (l)->pmp, ##__VA_ARGS__) \
                           : printk(lv "ata%u: " fmt, (l)->ap->print_id, ##__VA_ARGS__))
#define ata_link_info(l, fmt, ...) ata_link_printk(l, KERN_INFO, fmt, ##__VA_ARGS__)
#define ata_link_warn(l, fmt, ...) ata_link_printk(l, KERN_WARNING, fmt, ##__VA_ARGS__)
#define ata_link_err(l, fmt, ...) ata_link_printk(l, KERN_ERR, fmt, ##__VA_ARGS__)
#define ata_dev_printk(d, lv, fmt, ...) \
    printk(lv "ata%u.%02u: " fmt, (d)->link->ap->print_id, (d)->link->pmp + (d)->devno, ##__VA_ARGS__)
#define ata_dev_info(d, fmt, ...) ata_dev_printk(d, KERN_INFO, fmt, ##__VA_ARGS__)
#define ata_dev_warn(d, fmt, ...) ata_dev_printk(d, KERN_WARNING, fmt, ##__VA_ARGS__)
#define ata_dev_err(d, fmt, ...) ata_dev_printk(d, KERN_ERR, fmt, ##__VA_ARGS__)

extern "C" {
extern const ata_port_ops ata_base_port_ops;
extern const ata_port_ops sata_port_ops;
extern const ata_port_ops ata_dummy_port_ops;
extern const ata_port_ops sata_pmp_port_ops;
// The SCSI host attribute that picks a port's link power policy.
extern device_attr dev_attr_link_power_management_policy;
// Enclosure messages of a port's host, and a disk's activity LED policy
// (0 off, 1 blinking on activity, 2 on while idle and blinking).
extern device_attr dev_attr_em_message;
extern device_attr dev_attr_em_message_type;
extern device_attr dev_attr_sw_activity;
extern device_attr dev_attr_unload_heads;
extern "C" const device_attr* const ata_common_sdev_attrs[];
constexpr unsigned BLINK_POLICY_MAX = 2;

// Host life (libata-core).
ata_host* ata_host_alloc(device* dev, int max_ports);
ata_host* ata_host_alloc_pinfo(device* dev, const ata_port_info* const* ppi, int n_ports);
__must_check int ata_host_start(ata_host* host);
__must_check int ata_host_register(ata_host* host, const scsi_driver_template* sht);
__must_check int ata_host_activate(ata_host* host, int irq, irqreturn_t (*handler)(int, void*),
                                   unsigned long irq_flags, const scsi_driver_template* sht);
void ata_host_detach(ata_host* host);
// The controller's recorded power state (a PM_EVENT_* code).
int ata_host_suspend(ata_host* host, int event);
void ata_host_resume(ata_host* host);
int ata_platform_remove_one(struct platform_device* pdev);
bool ata_port_is_dummy(const ata_port* ap);

// Taskfiles.
void ata_tf_init(ata_device* dev, ata_tf* tf);
void ata_tf_to_fis(const ata_tf* tf, u8 pmp, int is_cmd, u8* fis);
void ata_tf_from_fis(const u8* fis, ata_tf* tf);
u64 ata_tf_read_block(const ata_tf* tf, ata_device* dev);
int ata_build_rw_tf(ata_tf* tf, ata_device* dev, u64 block, u32 n_block, u32 tf_flags, u32 tag);
// Whether a range fits a 28-bit or a 48-bit command's address and count.
bool lba_28_ok(u64 block, u32 n_block);
bool lba_48_ok(u64 block, u32 n_block);
// The address and count registers of an LBA command (the high-order ones
// when the task file is 48-bit, else the address's top nibble in the device
// register).
void ata_tf_set_lba(ata_tf* tf, u64 block, u32 n_block);
unsigned long ata_id_xfermask(const u16* id);
const char* ata_mode_string(unsigned long xfer_mask);
// Lowers a device's transfer masks by one step (ATA_DNXFER_*); -ENOENT
// when nothing can be taken away.
enum : unsigned {
    ATA_DNXFER_PIO = 0, ATA_DNXFER_DMA = 1, ATA_DNXFER_40C = 2, ATA_DNXFER_FORCE_PIO = 3,
    ATA_DNXFER_FORCE_PIO0 = 4, ATA_DNXFER_QUIET = 1u << 31,
};
int ata_down_xfermask_limit(ata_device* dev, unsigned sel);
void ata_id_c_string(const u16* id, unsigned char* s, unsigned ofs, unsigned len);
// The quirks the built-in table gives a device by its model and firmware.
u32 ata_dev_blacklisted(const ata_device* dev);
u64 ata_id_n_sectors(const u16* id);
u32 ata_dev_classify(const ata_tf* tf);

// Queued commands.
ata_qc* ata_qc_new_init(ata_device* dev, u32 tag);
void ata_qc_free(ata_qc* qc);
void ata_qc_issue(ata_qc* qc);
void ata_qc_complete(ata_qc* qc);
int ata_qc_complete_multiple(ata_port* ap, u32 qc_active);
void ata_sg_init(ata_qc* qc, scatterlist* sg, u32 n_elem);
int ata_std_qc_defer(ata_qc* qc);
// Runs a command on the port's reserved slot and waits for it (timeout
// in ms, 0 for the command's default); the taskfile comes back as the
// device left it. The error mask is returned.
u32 ata_exec_internal_sg(ata_device* dev, ata_tf* tf, const u8* cdb, int dma_dir, scatterlist* sgl,
                         unsigned n_elem, unsigned long timeout);
u32 ata_exec_internal(ata_device* dev, ata_tf* tf, const u8* cdb, int dma_dir, void* buf, u32 buflen,
                      unsigned long timeout);
u32 ata_do_set_features(ata_device* dev, u8 subcmd, u8 action);
// Reads `sectors` sectors of log `log` from page `page` (an AC_ERR_* mask).
u32 ata_read_log_page(ata_device* dev, u8 log, u8 page, void* buf, unsigned sectors);

// Identification and configuration.
// ata_dev_read_id's flags: just after a reset (old drives are told their
// geometry).
enum : u32 { ATA_READID_POSTRESET = 1u << 0 };
int ata_dev_read_id(ata_device* dev, u32* p_class, u32 flags, u16* id);
int ata_dev_configure(ata_device* dev);
// 1 when the class, model and serial number of a new identity are the
// device's own (else the mismatch is told).
int ata_dev_same_device(ata_device* dev, u32 new_class, const u16* new_id);
int ata_dev_reread_id(ata_device* dev, u32 flags);
int ata_dev_revalidate(ata_device* dev, u32 new_class, u32 flags);
int ata_do_set_mode(ata_link* link, ata_device** r_failed);
// Whether the device's PIO mode needs IORDY flow control.
int ata_pio_need_iordy(const ata_device* dev);
int ata_link_max_devices(const ata_link* link);
void ata_dev_init(ata_device* dev);
void ata_link_init(ata_port* ap, ata_link* link, int pmp);

// SATA link control.
// Whether the link's SATA status and control registers can be reached.
bool sata_scr_valid(ata_link* link);
int sata_scr_read(ata_link* link, unsigned reg, u32* val);
int sata_scr_write(ata_link* link, unsigned reg, u32 val);
int sata_scr_write_flush(ata_link* link, unsigned reg, u32 val);
bool ata_link_online(ata_link* link);
bool ata_link_offline(ata_link* link);
int sata_link_scr_lpm(ata_link* link, int policy, bool spm_wakeup);
int sata_link_debounce(ata_link* link, const unsigned long* params, unsigned long deadline);
int sata_link_resume(ata_link* link, const unsigned long* params, unsigned long deadline);
int sata_link_hardreset(ata_link* link, const unsigned long* timing, unsigned long deadline, bool* online,
                        int (*check_ready)(ata_link*));
int sata_std_hardreset(ata_link* link, u32* classes, unsigned long deadline);
void ata_std_postreset(ata_link* link, u32* classes);
int ata_std_prereset(ata_link* link, unsigned long deadline);
int sata_set_spd(ata_link* link);
int sata_down_spd_limit(ata_link* link, u32 spd_limit);
void sata_link_init_spd(ata_link* link);
int ata_wait_ready(ata_link* link, unsigned long deadline, int (*check_ready)(ata_link*));
int ata_wait_after_reset(ata_link* link, unsigned long deadline, int (*check_ready)(ata_link*));
int ata_check_ready(u8 status);
extern const unsigned long sata_deb_timing_normal[];
extern const unsigned long sata_deb_timing_hotplug[];
// For links that settle slowly.
extern const unsigned long sata_deb_timing_long[];

// Port multipliers.
constexpr int SATA_PMP_MAX_PORTS = 15;
constexpr int SATA_PMP_CTRL_PORT = 15;
static inline bool sata_pmp_attached(const ata_port* ap) { return ap->nr_pmp_links != 0; }
static inline bool ata_is_host_link(const ata_link* link) { return link == &link->ap->link; }
int sata_pmp_attach(ata_device* dev);
void sata_pmp_error_handler(ata_port* ap);
int sata_pmp_qc_defer_cmd_switch(ata_qc* qc);
int sata_pmp_scr_read(ata_link* link, unsigned reg, u32* val);
int sata_pmp_scr_write(ata_link* link, unsigned reg, u32 val);
int sata_pmp_set_lpm(ata_link* link, int policy, unsigned hints);
int sata_async_notification(ata_port* ap);
// The links that carry devices: the fan-out links while a multiplier is
// attached, else the host link. `nullptr` starts the walk.
ata_link* ata_edge_link_next(ata_port* ap, ata_link* link);
#define ata_for_each_edge_link(l, ap) for (ata_link* l = ata_edge_link_next(ap, nullptr); l; l = ata_edge_link_next(ap, l))

// Transport class nodes of ports and links (and the devices of a link).
__must_check int ata_tport_add(device* parent, ata_port* ap);
void ata_tport_delete(ata_port* ap);
__must_check int ata_tlink_add(ata_link* link);
void ata_tlink_delete(ata_link* link);

// Error handling.
void ata_port_schedule_eh(ata_port* ap);
int ata_port_freeze(ata_port* ap);
void ata_eh_freeze_port(ata_port* ap);
void ata_eh_thaw_port(ata_port* ap);
int ata_port_abort(ata_port* ap);
int ata_link_abort(ata_link* link);
void ata_qc_schedule_eh(ata_qc* qc);
void ata_std_error_handler(ata_port* ap);
void ata_do_eh(ata_port* ap, ata_prereset_fn_t prereset, ata_reset_fn_t softreset, ata_reset_fn_t hardreset,
               ata_postreset_fn_t postreset);
// The steps of the error handler a port-multiplier handler reuses.
void ata_eh_autopsy(ata_port* ap);
void ata_eh_report(ata_port* ap);
int ata_eh_recover(ata_port* ap, ata_prereset_fn_t prereset, ata_reset_fn_t softreset, ata_reset_fn_t hardreset,
                   ata_postreset_fn_t postreset, ata_link** r_failed_link);
void ata_eh_finish(ata_port* ap);
// Resets a link, retrying up to four attempts; `classify` is the number of
// the link's device slots still to be classified. -ERESTART: a fan-out
// link that cannot be read, for which the multiplier must be reset.
int ata_eh_reset(ata_link* link, int classify, ata_prereset_fn_t prereset, ata_reset_fn_t softreset,
                 ata_reset_fn_t hardreset, ata_postreset_fn_t postreset);
void ata_eh_detach_dev(ata_device* dev);
// Detaches and reinitialises a device slot the context asks to probe
// (once per run) and asks for a reset; 1 if it did.
int ata_eh_schedule_probe(ata_device* dev);
void ata_scsi_error(scsi_host* host);
// The two halves of ata_scsi_error, for ports embedded in other SCSI hosts.
extern "C" void ata_scsi_cmd_error_handler(scsi_host* host, ata_port* ap, list_link* eh_work_q);
extern "C" void ata_scsi_port_error_handler(scsi_host* host, ata_port* ap);
int ata_scsi_timed_out(scsi_command* cmd);
void ata_ehi_hotplugged(ata_ehi* ehi);
void ata_ehi_push_desc(ata_ehi* ehi, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Appends without a separator, continuing the last piece of the text.
void __ata_ehi_push_desc(ata_ehi* ehi, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void ata_ehi_clear_desc(ata_ehi* ehi);
void ata_port_desc(ata_port* ap, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void ata_eh_acquire(ata_port* ap);
void ata_eh_release(ata_port* ap);
void ata_msleep(ata_port* ap, unsigned msecs);
void ata_dev_disable(ata_device* dev);

// SCSI glue.
int ata_scsi_queuecmd(scsi_host* shost, scsi_command* cmd);
int ata_scsi_slave_config(scsi_device* sdev);
void ata_scsi_slave_destroy(scsi_device* sdev);
int ata_scsi_change_queue_depth(scsi_device* sdev, int depth);
int __ata_change_queue_depth(ata_port* ap, scsi_device* sdev, int depth);
void ata_scsi_unlock_native_capacity(scsi_device* sdev);
int ata_std_bios_param(scsi_device* sdev, struct bdev* b, u64 capacity, int geom[3]);
// The disk ioctls (HDIO_*): identity, 32-bit I/O, raw commands and taskfiles.
int ata_scsi_ioctl(scsi_device* sdev, int cmd, void* arg);
int ata_sas_scsi_ioctl(ata_port* ap, scsi_device* sdev, int cmd, void* arg);
int ata_cmd_ioctl(scsi_device* sdev, void* arg);
int ata_task_ioctl(scsi_device* sdev, void* arg);
int ata_scsi_add_hosts(ata_host* host, const scsi_driver_template* sht);
// Drops the reference on the SCSI host that presents the port.
void ata_scsi_put_host(ata_port* ap);
void ata_scsi_scan_host(ata_port* ap, int sync);
void ata_scsi_hotplug(work_item* work);
void ata_scsi_dev_rescan(work_item* work);
void ata_scsi_qc_complete(ata_qc* qc);
// A packet device's medium changed: its SCSI device announces it.
void ata_scsi_media_change_notify(ata_device* dev);
// A device gone: its SCSI device is set off line; 1 if it had one.
int ata_scsi_offline_dev(ata_device* dev);
int ata_scsi_template_depth(const scsi_driver_template* sht);
void ata_gen_passthru_sense(ata_qc* qc);
// Packet devices: the translation of every SCSI command, its completion,
// and the error handler's REQUEST SENSE (an AC_ERR_* mask).
extern "C" int atapi_xlat(ata_qc* qc);
// The disk commands' translations: 0 with the taskfile built, 1 when the
// command was answered at once (sense or good status set).
int ata_scsi_rw_xlat(ata_qc* qc);
int ata_scsi_verify_xlat(ata_qc* qc);
int ata_scsi_flush_xlat(ata_qc* qc);
int ata_scsi_start_stop_xlat(ata_qc* qc);
int ata_scsi_write_same_xlat(ata_qc* qc);
int ata_scsi_mode_select_xlat(ata_qc* qc);
int ata_scsi_pass_thru(ata_qc* qc);
// Answers INQUIRY, MODE SENSE, READ CAPACITY and the other commands that
// need nothing of the device: true when the command was one of them.
bool ata_scsi_simulate(ata_device* dev, scsi_command* cmd);
extern "C" void atapi_qc_complete(ata_qc* qc);
u32 atapi_eh_request_sense(ata_device* dev, u8* sense_buf, u8 dfl_sense_key);
// TEST UNIT READY; on a device error the sense key in *r_sense_key.
u32 atapi_eh_tur(ata_device* dev, u8* r_sense_key);
void ata_gen_ata_sense(ata_qc* qc);
void ata_to_sense_error(u8 drv_stat, u8 drv_err, u8* sk, u8* asc, u8* ascq);

// Parallel-ATA cycle timings (ns, or clock counts once computed): a row
// per transfer mode, and the fields a merge takes the larger of.
struct ata_timing_entry {
    u16 mode;
    u16 setup;
    u16 act8b, rec8b, cyc8b;  // 8-bit (register) accesses
    u16 active, recover;
    u16 dmack_hold;
    u16 cycle;
    u16 udma;
};
enum : unsigned {
    ATA_TIMING_SETUP = 1u << 0, ATA_TIMING_ACT8B = 1u << 1, ATA_TIMING_REC8B = 1u << 2,
    ATA_TIMING_CYC8B = 1u << 3, ATA_TIMING_ACTIVE = 1u << 4, ATA_TIMING_RECOVER = 1u << 5,
    ATA_TIMING_DMACK_HOLD = 1u << 6, ATA_TIMING_CYCLE = 1u << 7, ATA_TIMING_UDMA = 1u << 8,
    ATA_TIMING_ALL = 0x1ff,
};
extern const ata_timing_entry ata_timing[];
// The row of a mode, or none (warned about once).
const ata_timing_entry* ata_timing_find_mode(u8 xfer_mode);
// A device's timing for `speed` in clocks of T picoseconds (UT for the
// UDMA cycle); -EINVAL for an unknown mode.
int ata_timing_compute(ata_device* adev, u8 speed, ata_timing_entry* t, unsigned T, unsigned UT);
void ata_timing_merge(const ata_timing_entry* a, const ata_timing_entry* b, ata_timing_entry* m, unsigned what);
// The fastest mode of a class (ATA_SHIFT_*) whose cycle is at least
// `cycle` ns, or 0xff.
u8 ata_timing_cycle2mode(unsigned xfer_shift, int cycle);

// Module parameters the pieces share.
extern int libata_fua;
extern int atapi_enabled;
extern int ata_ignore_hpa;
extern int libata_dma_mask;
}
