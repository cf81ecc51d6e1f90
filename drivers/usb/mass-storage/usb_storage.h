// USB mass storage: one record per bound storage interface, living in its
// SCSI host's private area; the transports, the command protocols and the
// control thread that runs one command at a time.
#pragma once

#include <ulvek/completion.h>
#include <ulvek/mutex.h>
#include <ulvek/usb.h>
#include <ulvek/wait.h>
#include <ulvek/workqueue.h>
#include <scsi/scsi_cmnd.h>
#include <scsi/scsi_host.h>

struct task_struct;
struct usb_stor_data;

// Quirk flags (the letters of the usb_storage.quirks parameter set some).
namespace us_fl {
enum : u32 {
    SINGLE_LUN = 0x1,
    NEED_OVERRIDE = 0x2,
    SCM_MULT_TARG = 0x4,
    FIX_INQUIRY = 0x8,
    FIX_CAPACITY = 0x10,
    IGNORE_RESIDUE = 0x20,
    BULK32 = 0x40,
    NOT_LOCKABLE = 0x80,
    GO_SLOW = 0x100,
    NO_WP_DETECT = 0x200,
    MAX_SECTORS_64 = 0x400,
    IGNORE_DEVICE = 0x800,
    CAPACITY_HEURISTICS = 0x1000,
    MAX_SECTORS_MIN = 0x2000,
    BULK_IGNORE_TAG = 0x4000,
    SANE_SENSE = 0x8000,
    CAPACITY_OK = 0x10000,
    BAD_SENSE = 0x20000,
    NO_READ_DISC_INFO = 0x40000,
    NO_READ_CAPACITY_16 = 0x80000,
    INITIAL_READ10 = 0x100000,
    WRITE_CACHE = 0x200000,
    NEEDS_CAP16 = 0x400000,
    IGNORE_UAS = 0x800000,
    BROKEN_FUA = 0x1000000,
    NO_ATA_1X = 0x2000000,
    NO_REPORT_OPCODES = 0x4000000,
};
}  // namespace us_fl

// State bits.
enum : int {
    US_FLIDX_URB_ACTIVE = 0,
    US_FLIDX_SG_ACTIVE = 1,
    US_FLIDX_ABORTING = 2,
    US_FLIDX_DISCONNECTING = 3,
    US_FLIDX_RESETTING = 4,
    US_FLIDX_TIMED_OUT = 5,
    US_FLIDX_SCAN_PENDING = 6,
    US_FLIDX_REDO_READ10 = 7,
    US_FLIDX_READ10_WORKED = 8,
};

enum : int { USB_STOR_XFER_GOOD, USB_STOR_XFER_SHORT, USB_STOR_XFER_STALLED, USB_STOR_XFER_LONG, USB_STOR_XFER_ERROR };
enum : int {
    USB_STOR_TRANSPORT_GOOD,
    USB_STOR_TRANSPORT_FAILED,
    USB_STOR_TRANSPORT_NO_SENSE,
    USB_STOR_TRANSPORT_ERROR,
};
enum : u8 { USB_PR_CBI = 0x00, USB_PR_CB = 0x01, USB_PR_BULK = 0x50 };
enum : u8 { USB_SC_RBC = 1, USB_SC_8020 = 2, USB_SC_QIC = 3, USB_SC_UFI = 4, USB_SC_8070 = 5, USB_SC_SCSI = 6 };
enum : u8 { USB_SC_DEVICE = 0xff, USB_PR_DEVICE = 0xff };

// SCSI results the driver writes.
enum : u32 {
    SAM_STAT_GOOD_RESULT = 0,
    SAM_STAT_CHECK_CONDITION_RESULT = 0x02,
    DID_NO_CONNECT_RESULT = 0x10000,
    DID_BAD_TARGET_RESULT = 0x40000,
    DID_ABORT_RESULT = 0x50000,
    DID_ERROR_RESULT = 0x70000,
    DID_IMM_RETRY_RESULT = 0xC0000,
};

struct usb_stor_unusual_entry {
    const char* vendor_name;
    const char* product_name;
    u8 use_protocol;  // subclass override
    u8 use_transport; // protocol override
    int (*initFunction)(usb_stor_data* us);
};

// The Bulk-Only wrappers.
struct bulk_cb_wrap {
    u32 Signature;
    u32 Tag;
    u32 DataTransferLength;
    u8 Flags;
    u8 Lun;
    u8 Length;
    u8 CDB[16];
} __attribute__((packed));
static_assert(sizeof(bulk_cb_wrap) == 31);
struct bulk_cs_wrap {
    u32 Signature;
    u32 Tag;
    u32 Residue;
    u8 Status;
} __attribute__((packed));
static_assert(sizeof(bulk_cs_wrap) == 13);
enum : u32 { US_BULK_CB_SIGN = 0x43425355, US_BULK_CS_SIGN = 0x53425355 };
enum : int { US_BULK_CB_WRAP_LEN = 31, US_BULK_CS_WRAP_LEN = 13 };
enum : u8 { US_BULK_STAT_OK = 0, US_BULK_STAT_FAIL = 1, US_BULK_STAT_PHASE = 2 };
enum : u8 { US_BULK_RESET_REQUEST = 0xff, US_BULK_GET_MAX_LUN = 0xfe };
enum : int { US_IOBUF_SIZE = 64, US_SENSE_SIZE = 18 };

struct usb_stor_data {
    ::mutex dev_mutex;  // held by whoever talks to the device
    usb_device* pusb_dev;
    usb_interface* pusb_intf;
    const usb_stor_unusual_entry* unusual_dev;
    u32 fflags;
    unsigned long dflags;  // the state bits
    unsigned send_bulk_pipe, recv_bulk_pipe, send_ctrl_pipe, recv_ctrl_pipe, recv_intr_pipe;
    const char* transport_name;
    const char* protocol_name;
    u32 bcs_signature;
    u8 subclass;
    u8 protocol;
    u8 max_lun;
    u8 ifnum;
    u8 ep_bInterval;
    int (*transport)(scsi_command* srb, usb_stor_data* us);
    int (*transport_reset)(usb_stor_data* us);
    void (*proto_handler)(scsi_command* srb, usb_stor_data* us);
    scsi_command* srb;  // the command in flight; guards: the host lock
    u32 tag;
    char scsi_name[32];
    urb* current_urb;
    usb_setup_packet* cr;
    usb_sg_job current_sg;
    u8* iobuf;
    dma_addr_t iobuf_dma;
    task_struct* ctl_thread;
    completion cmnd_ready;
    completion notify;
    waitqueue_head delay_wait;
    delayed_work scan_dwork;
    void* extra;
    void (*extra_destructor)(void*);
    int (*suspend_resume_hook)(usb_stor_data* us, int state);
    int use_last_sector_hacks;
    int last_sector_retries;
};

static inline scsi_host* us_to_host(usb_stor_data* us) {
    return reinterpret_cast<scsi_host*>(reinterpret_cast<char*>(us) - __builtin_offsetof(scsi_host, hostdata));
}
static inline usb_stor_data* host_to_us(scsi_host* host) { return static_cast<usb_stor_data*>(shost_priv(host)); }

// Transports (transport.cpp).
extern "C" int usb_stor_control_msg(usb_stor_data* us, unsigned pipe, u8 request, u8 requesttype, u16 value, u16 index,
                         void* data, u16 size, int timeout);
extern "C" int usb_stor_clear_halt(usb_stor_data* us, unsigned pipe);
extern "C" int usb_stor_ctrl_transfer(usb_stor_data* us, unsigned pipe, u8 request, u8 requesttype, u16 value, u16 index,
                           void* data, u16 size);
extern "C" int usb_stor_bulk_transfer_buf(usb_stor_data* us, unsigned pipe, void* buf, unsigned length, unsigned* act_len);
extern "C" int usb_stor_bulk_srb(usb_stor_data* us, unsigned pipe, scsi_command* srb);
extern "C" int usb_stor_Bulk_transport(scsi_command* srb, usb_stor_data* us);
extern "C" int usb_stor_Bulk_reset(usb_stor_data* us);
extern "C" int usb_stor_CB_transport(scsi_command* srb, usb_stor_data* us);
extern "C" int usb_stor_CB_reset(usb_stor_data* us);
int usb_stor_Bulk_max_lun(usb_stor_data* us);
int usb_stor_port_reset(usb_stor_data* us);
void usb_stor_invoke_transport(scsi_command* srb, usb_stor_data* us);
void usb_stor_stop_transport(usb_stor_data* us);
void usb_stor_report_device_reset(usb_stor_data* us);
void usb_stor_report_bus_reset(usb_stor_data* us);
extern "C" unsigned usb_stor_set_xfer_buf(const u8* buffer, unsigned buflen, scsi_command* srb);
// Either a plain buffer (use_sg 0) or a scatter list of use_sg entries; the
// residue is what did not move.
extern "C" int usb_stor_bulk_transfer_sg(usb_stor_data* us, unsigned pipe, void* buf, unsigned length, int use_sg,
                                         int* residual);
// Copies between a linear buffer and the command's scatter list from a
// cursor (null: the start) and offset within its entry, which advance past
// what was copied: TO_XFER_BUF into the list, FROM_XFER_BUF out of it.
enum xfer_buf_dir : int { TO_XFER_BUF, FROM_XFER_BUF };
extern "C" unsigned usb_stor_access_xfer_buf(u8* buffer, unsigned buflen, scsi_command* srb, scatterlist** sgptr,
                                             unsigned* offset, xfer_buf_dir dir);
extern const u8 usb_stor_sense_invalidCDB[18];

// Command protocols and the SCSI glue (protocol.cpp, scsiglue.cpp).
extern "C" void usb_stor_transparent_scsi_command(scsi_command* srb, usb_stor_data* us);
void usb_stor_pad12_command(scsi_command* srb, usb_stor_data* us);
void usb_stor_ufi_command(scsi_command* srb, usb_stor_data* us);
extern const scsi_driver_template usb_stor_host_template;
const char* usb_stor_quirk_name(int bit);

// The usb_storage.quirks parameter: VID:PID:letters entries, comma-separated.
extern char usb_storage_quirks[128];
// Replaces the letter-settable flags of `*fflags` by those of the first
// quirks entry naming the device; no entry: no change.
void usb_stor_adjust_quirks(usb_device* udev, u32* fflags);

// The device-table init functions (usb.cpp).
void fill_inquiry_response(usb_stor_data* us, u8* data, unsigned data_len);
