// The USB mass-storage driver: binding storage interfaces with their
// quirks, one SCSI host and one "usb-storage" control thread per
// interface, the delayed scan, disconnect and release, the power and
// reset hooks, and the device table's initialisation functions.
#include <asm/bitops.h>
#include <asm/page.h>
#include <ulvek/ctype.h>
#include <ulvek/delay.h>
#include <ulvek/errno.h>
#include <ulvek/init.h>
#include <ulvek/jiffies.h>
#include <ulvek/kthread.h>
#include <ulvek/moduleparam.h>
#include <ulvek/params.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/usb/hcd.h>
#include <ulvek/utsname.h>
#include <scsi/scsi.h>
#include <scsi/scsi_device.h>
#include <scsi/scsi_eh.h>

#include "usb_storage.h"

// Takes a matching USB interface from probe to a scanned SCSI host and back again. storage_probe
// pairs the matched id with its device entry, usb_stor_probe1 fills the usb_stor_data record kept
// inside the SCSI host, and usb_stor_probe2 finds endpoints, runs the entry's init function,
// starts the thread and queues the scan. The thread wakes on cmnd_ready and runs us->srb under
// dev_mutex, which the suspend, resume and reset hooks share; host_lock covers us->srb and the
// timeout handshake. Failed probes and disconnect both end in release_everything.
char usb_storage_quirks[128];

namespace {

// The size handed to the parameter code is that of the whole buffer, terminator included, so at
// most 127 characters of quirks fit.
constinit param_string quirks_param = {sizeof(usb_storage_quirks), usb_storage_quirks};
// Written out by hand because the value is a string buffer under a prefixed name. The entry is
// collected with others in the __param section and walked as an array, hence the pointer
// alignment; "used" keeps it although no code here refers to it.
[[gnu::used, gnu::section("__param"), gnu::aligned(sizeof(void*))]] const kernel_param __param_usb_storage_quirks = {
    "usb_storage.quirks", &param_ops_string, 0644, -1, 0, &quirks_param};
// Seconds between adding the host and scanning it; usb_stor_probe2 multiplies it by HZ. 0 queues
// the scan without delay.
unsigned delay_use = 1;
module_param_prefixed(usb_storage, delay_use, delay_use, uint, 0644);
// 2 keeps the device in storage mode without asking it, 3 sends the mode switch at once, and other
// values let sierra_ms_init decide from the SKU the device reports.
unsigned swi_tru_install = 1;
module_param_prefixed(usb_storage, swi_tru_install, swi_tru_install, uint, 0644);
// Only the value 1 lets option_ms_init send its second command; with another value a recognised
// device stays bound as storage.
unsigned option_zero_cd = 1;
module_param_prefixed(usb_storage, option_zero_cd, option_zero_cd, uint, 0644);

// --- Initialisation functions of the device table -----------------------------

int usb_stor_euscsi_init(usb_stor_data* us) {
    usb_stor_control_msg(us, us->send_ctrl_pipe, 0x0C, USB_RECIP_INTERFACE | USB_TYPE_VENDOR, 0x01, 0x0, nullptr, 0,
                         5000);
    return 0;
}

// Sends one hand-built bulk command and reads its status. Both wrappers overlay us->iobuf, so the
// status overwrites the command, which is no longer needed by then. A failed transfer in either
// direction refuses the binding with -EIO.
int usb_stor_ucr61s2b_init(usb_stor_data* us) {
    auto* bcb = reinterpret_cast<bulk_cb_wrap*>(us->iobuf);
    auto* bcs = reinterpret_cast<bulk_cs_wrap*>(us->iobuf);
    static constexpr u8 init_string[] = "\xec\x0a\x06\x00$PCCHIPS";
    bcb->Signature = US_BULK_CB_SIGN;
    bcb->Tag = 0;
    bcb->DataTransferLength = 0;
    bcb->Flags = bcb->Lun = 0;
    bcb->Length = 12;
    memset(bcb->CDB, 0, sizeof(bcb->CDB));
    // Copies 12 bytes, matching bcb->Length, and so leaves out the string's terminating zero. The
    // memset before it keeps the rest of the CDB zero.
    memcpy(bcb->CDB, init_string, 12);
    if (usb_stor_bulk_transfer_buf(us, us->send_bulk_pipe, us->iobuf, US_BULK_CB_WRAP_LEN, nullptr)) return -EIO;
    if (usb_stor_bulk_transfer_buf(us, us->recv_bulk_pipe, bcs, US_BULK_CS_WRAP_LEN, nullptr)) return -EIO;
    return 0;
}

int usb_stor_huawei_e220_init(usb_stor_data* us) {
    usb_stor_control_msg(us, us->send_ctrl_pipe, USB_REQ_SET_FEATURE, USB_TYPE_STANDARD | USB_RECIP_DEVICE, 0x01,
                         0x0, nullptr, 0x0, 1000);
    return 0;
}

// Asks the device for its inquiry data and, if the vendor text matches and option_zero_cd is 1,
// sends a second command and gives the device up. Returning 0 means "bind as storage", which is
// also the answer when the buffer can't be allocated or the inquiry fails.
int option_ms_init(usb_stor_data* us) {
    static constexpr u8 inquiry_cbw[31] = {0x55, 0x53, 0x42, 0x43, 0x12, 0x34, 0x56, 0x78, 0x24, 0x00, 0x00,
                                           0x00, 0x80, 0x00, 0x06, 0x12, 0x00, 0x00, 0x00, 0x24};
    static constexpr u8 rezero_cbw[31] = {0x55, 0x53, 0x42, 0x43, 0x78, 0x56, 0x34, 0x12, 0x01,
                                          0x00, 0x00, 0x00, 0x80, 0x00, 0x06, 0x01, 0x01};
    auto* buffer = static_cast<u8*>(kzalloc(1024, GFP_KERNEL));
    if (!buffer) return 0;
    int result = 0;
    memcpy(buffer, inquiry_cbw, sizeof inquiry_cbw);
    bool is_option = false;
    // The 36-byte read is tried only if the command went out. The vendor text starts at byte 8 of
    // the reply, where the comparisons look.
    if (usb_stor_bulk_transfer_buf(us, us->send_bulk_pipe, buffer, sizeof inquiry_cbw, nullptr) == USB_STOR_XFER_GOOD &&
        usb_stor_bulk_transfer_buf(us, us->recv_bulk_pipe, buffer, 36, nullptr) == USB_STOR_XFER_GOOD) {
        is_option = !memcmp(buffer + 8, "Option", 6) || !memcmp(buffer + 8, "ZCOPTION", 8);
        // The 13-byte status has to be read even when the vendor doesn't match, or it would still
        // be waiting when the next command is sent. A failed status read cancels the match.
        if (usb_stor_bulk_transfer_buf(us, us->recv_bulk_pipe, buffer, 13, nullptr) != USB_STOR_XFER_GOOD)
            is_option = false;
    }
    if (is_option && option_zero_cd == 1) {
        memset(buffer, 0, 1024);
        memcpy(buffer, rezero_cbw, sizeof rezero_cbw);
        // Results are ignored from here on: the probe ends in -EIO whether or not the device
        // answers.
        usb_stor_bulk_transfer_buf(us, us->send_bulk_pipe, buffer, sizeof rezero_cbw, nullptr);
        usb_stor_bulk_transfer_buf(us, us->recv_bulk_pipe, buffer, 1024, nullptr);
        usb_stor_bulk_transfer_buf(us, us->recv_bulk_pipe, buffer, 13, nullptr);
        result = -EIO;  // the device comes back as a modem
    }
    kfree(buffer);
    return result;
}

// The transfer result is returned, but sierra_ms_init ignores it and fails the probe with -EIO
// either way.
int sierra_set_swoc_mode(usb_stor_data* us) {
    return usb_stor_control_msg(us, us->send_ctrl_pipe, 0x0B, USB_TYPE_VENDOR | USB_RECIP_DEVICE, 1, 0, nullptr, 0,
                                5000);
}

// The 60-byte SWOC info block: revision, 8 reserved bytes, SKU and version
// (little-endian), then reserved bytes.
constexpr int kSwocInfoSize = 60;
// info must have room for kSwocInfoSize bytes. A negative return is an error, and the buffer then
// holds nothing to rely on.
int sierra_get_swoc_info(usb_device* udev, u8* info) {
    return usb_control_msg(udev, usb_rcvctrlpipe(udev, 0), 0x0A, u8(USB_DIR_IN) | USB_TYPE_VENDOR | USB_RECIP_DEVICE,
                           0, 0, info, kSwocInfoSize, 5000);
}
// Low byte first: info[9] = 0x01 and info[10] = 0x21 give 0x2101.
u16 swoc_sku(const u8* info) { return u16(info[9] | info[10] << 8); }
u16 swoc_version(const u8* info) { return u16(info[11] | info[12] << 8); }

// Backs the read-only truinst file. In forced storage mode it answers without touching the device;
// otherwise each read sends a fresh request, using its own heap buffer because USB transfers can't
// use stack memory.
long show_truinst(device* dev, device_attr*, char* buf) {
    if (swi_tru_install == 2) return snprintf(buf, PAGE_SIZE, "Forced Mass Storage\n");
    usb_device* udev = interface_to_usbdev(to_usb_interface(dev));
    auto* info = static_cast<u8*>(kmalloc(kSwocInfoSize, GFP_KERNEL));
    if (!info) {
        snprintf(buf, PAGE_SIZE, "Error\n");
        return -ENOMEM;
    }
    long result = sierra_get_swoc_info(udev, info);
    if (result < 0) {
        snprintf(buf, PAGE_SIZE, "Error\n");
        result = -EIO;
    } else {
        result = snprintf(buf, PAGE_SIZE, "REV=%02d SKU=%04X VER=%04X\n", info[0], swoc_sku(info), swoc_version(info));
    }
    kfree(info);
    return result;
}

constinit const device_attr dev_attr_truinst = {{"truinst", 0444}, show_truinst, nullptr};

// Decides whether the device stays in storage mode. 0 binds it; each path that sends the mode
// switch returns -EIO, so that usb_stor_probe2 releases the interface.
int sierra_ms_init(usb_stor_data* us) {
    if (swi_tru_install == 3) {
        sierra_set_swoc_mode(us);
        return -EIO;
    }
    if (swi_tru_install != 2) {
        auto* info = static_cast<u8*>(kmalloc(kSwocInfoSize, GFP_KERNEL));
        if (!info) return -ENOMEM;
        int result = -EIO;
        // Up to three attempts, stopping at the first that doesn't return a negative value. Each
        // failure is followed by an uninterruptible sleep of 2000 jiffies, the third one included.
        for (int tries = 0; tries < 3 && result < 0; ++tries) {
            result = sierra_get_swoc_info(us->pusb_dev, info);
            if (result < 0) schedule_timeout_uninterruptible(2000);
        }
        const u16 sku = swoc_sku(info);
        kfree(info);
        if (result < 0) return -EIO;
        // SKUs 0x2100-0x2FFF and 0x7100-0x7FFF stay in storage mode; others are switched. 0x2101
        // stays, 0x3000 is switched.
        if (!((sku >= 0x2100 && sku <= 0x2FFF) || (sku >= 0x7100 && sku <= 0x7FFF))) {
            sierra_set_swoc_mode(us);
            return -EIO;
        }
    }
    // Bound in storage mode: the device's own account of its modes.
    if (device_create_file(&us->pusb_intf->dev, &dev_attr_truinst))
        dev_warn(&us->pusb_intf->dev, "no truinst file\n");
    return 0;
}

// --- The device table ---------------------------------------------------------

constexpr u16 kDevMatch = USB_ID_MATCH_VENDOR | USB_ID_MATCH_PRODUCT | USB_ID_MATCH_DEV_LO | USB_ID_MATCH_DEV_HI;
// Class rows compare the interface's class, subclass and protocol, whereas device rows compare
// vendor, product and a bcdDevice range and leave the interface out.
constexpr u16 kIntMatch = USB_ID_MATCH_INT_INFO;

// lo and hi are inclusive bounds on bcdDevice, so 0x0000 to 0x9999 takes in each valid BCD
// revision. flags ends up in driver_info, from which usb_stor_probe1 takes its starting fflags.
constexpr usb_id_entry dev_row(u16 v, u16 p, u16 lo, u16 hi, u32 flags) {
    return {kDevMatch, v, p, lo, hi, 0, 0, 0, 0, 0, 0, 0, flags};
}
// The 8 is the USB mass-storage interface class. These rows carry no quirk flags; the quirks
// parameter can still add some.
constexpr usb_id_entry class_row(u8 sc, u8 pr) { return {kIntMatch, 0, 0, 0, 0, 0, 0, 0, 8, sc, pr, 0, 0}; }

// Row n here belongs to entry n of us_unusual_dev_list, so a row must be added, removed or moved
// in both. Matching takes the first row that fits, which is why the device rows stand before the
// class rows. The empty row ends the table.
constexpr usb_id_entry usb_storage_usb_ids[] = {
    dev_row(0x03eb, 0x2002, 0x0100, 0x0100, us_fl::IGNORE_RESIDUE),
    dev_row(0x03f0, 0x0107, 0x0200, 0x0200, 0),
    dev_row(0x03f3, 0x0001, 0x0000, 0x9999, us_fl::SCM_MULT_TARG),
    dev_row(0x04e6, 0x000b, 0x0100, 0x0100, us_fl::SCM_MULT_TARG),
    dev_row(0x1019, 0x0c55, 0x0000, 0x0110, 0),
    dev_row(0x1199, 0x0fff, 0x0000, 0x9999, 0),
    dev_row(0x05c6, 0x1000, 0x0000, 0x9999, 0),
    dev_row(0x1186, 0x3e04, 0x0000, 0x0000, us_fl::IGNORE_DEVICE),
    dev_row(0x12d1, 0x1001, 0x0000, 0x0000, 0),
    dev_row(0x22b8, 0x3010, 0x0001, 0x0001, us_fl::FIX_CAPACITY | us_fl::IGNORE_RESIDUE),
    class_row(1, USB_PR_CB), class_row(2, USB_PR_CB), class_row(3, USB_PR_CB),
    class_row(4, USB_PR_CB), class_row(5, USB_PR_CB), class_row(6, USB_PR_CB),
    class_row(1, USB_PR_CBI), class_row(2, USB_PR_CBI), class_row(3, USB_PR_CBI),
    class_row(4, USB_PR_CBI), class_row(5, USB_PR_CBI), class_row(6, USB_PR_CBI),
    class_row(1, USB_PR_BULK), class_row(2, USB_PR_BULK), class_row(3, USB_PR_BULK),
    class_row(4, USB_PR_BULK), class_row(5, USB_PR_BULK), class_row(6, USB_PR_BULK),
    {},
};

// No names and no init function; subclass and protocol repeat those of the matching class_row, so
// usb_stor_probe1 picks the same handlers the interface descriptor would give.
constexpr usb_stor_unusual_entry class_entry(u8 sc, u8 pr) { return {nullptr, nullptr, sc, pr, nullptr}; }

// USB_SC_DEVICE and USB_PR_DEVICE mean "use what the interface descriptor says"; other values
// override it. The names are also the text fill_inquiry_response puts into a made-up inquiry
// reply.
constexpr usb_stor_unusual_entry us_unusual_dev_list[] = {
    {"ATMEL", "SND1 Storage", USB_SC_DEVICE, USB_PR_DEVICE, nullptr},
    {"HP", "CD-Writer+", USB_SC_8070, USB_PR_CB, nullptr},
    {"Adaptec", "USBConnect 2000", USB_SC_DEVICE, USB_PR_DEVICE, usb_stor_euscsi_init},
    {"Shuttle", "eUSCSI Bridge", USB_SC_SCSI, USB_PR_BULK, usb_stor_euscsi_init},
    {"Desknote", "UCR-61S2B", USB_SC_DEVICE, USB_PR_DEVICE, usb_stor_ucr61s2b_init},
    {"Sierra Wireless", "USB MMC Storage", USB_SC_DEVICE, USB_PR_DEVICE, sierra_ms_init},
    {"Option N.V.", "Mass Storage", USB_SC_DEVICE, USB_PR_DEVICE, option_ms_init},
    {"D-Link", "USB Mass Storage", USB_SC_DEVICE, USB_PR_DEVICE, option_ms_init},
    {"HUAWEI MOBILE", "Mass Storage", USB_SC_DEVICE, USB_PR_DEVICE, usb_stor_huawei_e220_init},
    {"Motorola", "RAZR V3x", USB_SC_DEVICE, USB_PR_DEVICE, nullptr},
    class_entry(1, USB_PR_CB), class_entry(2, USB_PR_CB), class_entry(3, USB_PR_CB),
    class_entry(4, USB_PR_CB), class_entry(5, USB_PR_CB), class_entry(6, USB_PR_CB),
    class_entry(1, USB_PR_CBI), class_entry(2, USB_PR_CBI), class_entry(3, USB_PR_CBI),
    class_entry(4, USB_PR_CBI), class_entry(5, USB_PR_CBI), class_entry(6, USB_PR_CBI),
    class_entry(1, USB_PR_BULK), class_entry(2, USB_PR_BULK), class_entry(3, USB_PR_BULK),
    class_entry(4, USB_PR_BULK), class_entry(5, USB_PR_BULK), class_entry(6, USB_PR_BULK),
};
// The extra 1 is the id table's terminator. This catches a row added to one table alone, but not
// two rows in a different order.
static_assert(sizeof us_unusual_dev_list / sizeof us_unusual_dev_list[0] + 1 ==
              sizeof usb_storage_usb_ids / sizeof usb_storage_usb_ids[0]);

// Used for ids that aren't rows of the built-in table, such as those added at run time. With no
// entry of their own they are treated as transparent SCSI over bulk, whatever the descriptor says.
constexpr usb_stor_unusual_entry for_dynamic_ids = {nullptr, nullptr, USB_SC_SCSI, USB_PR_BULK, nullptr};

// Letters of the quirks parameter, 'a' to 'w'.
constexpr u32 kLetterFlags[26] = {
    us_fl::SANE_SENSE,        us_fl::BAD_SENSE,      us_fl::FIX_CAPACITY,   us_fl::NO_READ_DISC_INFO,
    us_fl::NO_READ_CAPACITY_16, us_fl::NO_REPORT_OPCODES, 0,                us_fl::CAPACITY_HEURISTICS,
    us_fl::IGNORE_DEVICE,     0,                     0,                     us_fl::NOT_LOCKABLE,
    us_fl::MAX_SECTORS_64,    us_fl::INITIAL_READ10, us_fl::CAPACITY_OK,    us_fl::WRITE_CACHE,
    0,                        us_fl::IGNORE_RESIDUE, us_fl::SINGLE_LUN,     us_fl::NO_ATA_1X,
    us_fl::IGNORE_UAS,        0,                     us_fl::NO_WP_DETECT,   0,
    0,                        0,
};

}  // namespace

// Applies the first entry of usb_storage_quirks that matches the device and ignores later ones. An
// entry such as "03eb:2002:r" gives IGNORE_RESIDUE to that device. Without a match *fflags is left
// alone. The string is read anew on each call, so a changed parameter counts from the next probe.
void usb_stor_adjust_quirks(usb_device* udev, u32* fflags) {
    const u16 vid = udev->descriptor.idVendor, pid = udev->descriptor.idProduct;
    const char* p = usb_storage_quirks;
    while (*p) {
        // VID:PID:letters, entries separated by commas.
        auto hex = [&](u16* out) {
            unsigned v = 0;
            bool any = false;
            while (isxdigit(*p)) {
                // Only the low 16 bits survive the cast below: "103eb" accumulates 0x103eb and
                // yields 0x03eb.
                v = v * 16 + unsigned(isdigit(*p) ? *p - '0' : (tolower(*p) - 'a' + 10));
                ++p;
                any = true;
            }
            *out = u16(v);
            return any;
        };
        u16 v, pr;
        // The && chain moves p forward as it checks, and pr is compared only after hex has filled
        // it. On a mismatch p may stop in the middle of the entry; the loop below then skips to
        // the comma.
        bool match = hex(&v) && *p == ':' && (++p, hex(&pr)) && *p == ':' && v == vid && pr == pid;
        if (match) {
            ++p;
            u32 f = 0;
            for (; *p && *p != ','; ++p) {
                char c = char(tolower(*p));
                // Letters with a zero slot, such as 'g', and characters that aren't letters add
                // nothing. 'R' and 'r' both reach index 17.
                if (c >= 'a' && c <= 'z') f |= kLetterFlags[c - 'a'];
            }
            *fflags = (*fflags & 0xF940614E) | f;
            return;
        }
        while (*p && *p != ',') ++p;
        if (*p == ',') ++p;
    }
}

// Completes an inquiry reply whose first bytes the caller has set, and copies it to the data
// buffer of us->srb, so a command must be current. Under 36 bytes there is no room for the text
// fields, and nothing is copied.
void fill_inquiry_response(usb_stor_data* us, u8* data, unsigned data_len) {
    if (data_len < 36) return;
    memset(data + 8, ' ', 28);
    // With bit 0x20 set in the first byte, the vendor, product and revision fields stay blank.
    if (!(data[0] & 0x20)) {
        auto copy = [&](const char* s, unsigned at, unsigned max) {
            if (!s) return;
            unsigned n = unsigned(strlen(s));
            // Copies no terminator and cuts at the field width; shorter names keep the spaces
            // written above. A null name, as in the class entries, leaves the field blank.
            memcpy(data + at, s, n < max ? n : max);
        };
        copy(us->unusual_dev->vendor_name, 8, 8);
        copy(us->unusual_dev->product_name, 16, 16);
        u16 bcd = us->pusb_dev->descriptor.bcdDevice;
        // One BCD digit per character: bcdDevice 0x0110 becomes "0110".
        data[32] = u8(0x30 + ((bcd >> 12) & 0x0F));
        data[33] = u8(0x30 + ((bcd >> 8) & 0x0F));
        data[34] = u8(0x30 + ((bcd >> 4) & 0x0F));
        data[35] = u8(0x30 + (bcd & 0x0F));
    }
    usb_stor_set_xfer_buf(data, data_len, us->srb);
}

namespace {

int usb_stor_control_thread(void* arg) {
    auto* us = static_cast<usb_stor_data*>(arg);
    scsi_host* host = us_to_host(us);
    for (;;) {
        // A signal also ends the wait, and the thread then goes to the parking loop below without
        // handling a command.
        if (wait_for_completion_interruptible(&us->cmnd_ready)) break;
        // The SCSI side keeps no runtime PM state of its own that would
        // hold the stick awake: each command does, and an idle stick may
        // autosuspend when allowed. Taken before dev_mutex, which the
        // resume itself needs.
        const bool awake = usb_autopm_get_interface(us->pusb_intf) == 0;
        mutex_lock(&us->dev_mutex);
        spin_lock_irq(host->host_lock);
        scsi_command* srb = us->srb;
        // Waking with no command is the request to quit, which release_everything makes by
        // completing cmnd_ready. The mutex, the lock and the power reference all have to be given
        // back on this path.
        if (!srb) {
            spin_unlock_irq(host->host_lock);
            mutex_unlock(&us->dev_mutex);
            if (awake) usb_autopm_put_interface(us->pusb_intf);
            break;
        }
        // The command timed out before the thread got to it, so it never reaches the device. The
        // jump keeps host_lock held, as the code at the label expects.
        if (test_bit(US_FLIDX_TIMED_OUT, &us->dflags)) {
            srb->result = DID_ABORT_RESULT;
            goto SkipForAbort;
        }
        spin_unlock_irq(host->host_lock);
        // Commands that can't be carried out are answered here, without any USB traffic. Only
        // target 0 exists unless SCM_MULT_TARG is set, and max_lun is the highest valid LUN, so
        // LUN 7 passes when max_lun is 7.
        if (srb->sc_data_direction == DMA_BIDIRECTIONAL) {
            srb->result = DID_ERROR_RESULT;
        } else if (srb->device->id && !(us->fflags & us_fl::SCM_MULT_TARG)) {
            srb->result = DID_BAD_TARGET_RESULT;
        } else if (srb->device->lun > us->max_lun) {
            srb->result = DID_BAD_TARGET_RESULT;
        } else if (srb->cmnd[0] == INQUIRY && (us->fflags & us_fl::FIX_INQUIRY)) {
            u8 data_ptr[36] = {0x00, 0x80, 0x02, 0x02, 0x1F};
            fill_inquiry_response(us, data_ptr, 36);
            srb->result = SAM_STAT_GOOD_RESULT;
        } else {
            // Runs without host_lock, since transfers sleep; dev_mutex alone keeps resets and
            // suspend out meanwhile.
            us->proto_handler(srb, us);
        }
        spin_lock_irq(host->host_lock);
    SkipForAbort:
        // An aborted command isn't reported as done here; whoever timed it out is woken through
        // notify instead.
        if (srb->result != DID_ABORT_RESULT) srb->scsi_done(srb);
        // Tested again because the timeout may have struck while the command was running. Wake-up
        // and flag clearing happen under one hold of host_lock, so code taking that lock sees the
        // handshake either pending or finished.
        if (test_bit(US_FLIDX_TIMED_OUT, &us->dflags)) {
            complete(&us->notify);
            clear_bit(US_FLIDX_ABORTING, &us->dflags);
            clear_bit(US_FLIDX_TIMED_OUT, &us->dflags);
        }
        // Must be cleared before the next wait: a null srb is how the thread recognises the
        // request to quit.
        us->srb = nullptr;
        spin_unlock_irq(host->host_lock);
        mutex_unlock(&us->dev_mutex);
        if (awake) usb_autopm_put_interface(us->pusb_intf);
    }
    // The thread mustn't return before kthread_stop is called, as release_everything still holds
    // its task pointer. Setting the state before testing for the stop keeps a wake-up that falls
    // between the two from being lost.
    for (;;) {
        set_current_state(TASK_INTERRUPTIBLE);
        if (kthread_should_stop()) break;
        schedule();
    }
    __set_current_state(TASK_RUNNING);
    return 0;
}

// Runs delay_use seconds after the host was added. Bulk devices are asked for their highest LUN
// first, unless a quirk has already fixed it; dev_mutex keeps that request apart from commands and
// resets.
void usb_stor_scan_dwork(work_item* work) {
    usb_stor_data* us = container_of(to_delayed_work(work), usb_stor_data, scan_dwork);
    scsi_host* host = us_to_host(us);
    if (us->protocol == USB_PR_BULK && !(us->fflags & (us_fl::SINGLE_LUN | us_fl::SCM_MULT_TARG))) {
        mutex_lock(&us->dev_mutex);
        us->max_lun = u8(usb_stor_Bulk_max_lun(us));
        // us->max_lun is the highest LUN, while the host's limit is a count: 9 gives 10.
        if (us->max_lun >= 8) host->max_lun = us->max_lun + 1;
        mutex_unlock(&us->dev_mutex);
    }
    scsi_scan_host(host);
    // Drops the power reference taken in usb_stor_probe2. The bit is cleared after that, which
    // tells usb_stor_disconnect that it has no reference left to drop.
    usb_autopm_put_interface(us->pusb_intf);
    clear_bit(US_FLIDX_SCAN_PENDING, &us->dflags);
}

// Undoes as much of the probe as was done, so it serves each failure path as well as disconnect.
// The completion must be initialised, and us->srb empty so that the thread quits. The thread is
// stopped before the URB and buffers it uses are freed.
void release_everything(usb_stor_data* us) {
    complete(&us->cmnd_ready);
    if (us->ctl_thread) kthread_stop(us->ctl_thread);
    if (us->extra_destructor) us->extra_destructor(us->extra);
    kfree(us->extra);
    usb_free_urb(us->current_urb);
    kfree(us->cr);
    if (us->iobuf) usb_free_coherent(us->pusb_dev, US_IOBUF_SIZE, us->iobuf, us->iobuf_dma);
    usb_set_intfdata(us->pusb_intf, nullptr);
    // Last, because the usb_stor_data record lives inside the host: us mustn't be touched after
    // this, and callers use only local values.
    scsi_host_put(us_to_host(us));
}

// Allocates the host with its private record and works out flags, transport and protocol handler.
// On failure everything is already released and *pus mustn't be used; on success usb_stor_probe2
// takes over ownership.
int usb_stor_probe1(usb_stor_data** pus, usb_interface* intf, const usb_id_entry* id,
                    const usb_stor_unusual_entry* unusual_dev) {
    dev_info(&intf->dev, "USB Mass Storage device detected\n");
    scsi_host* host = scsi_host_alloc(&usb_stor_host_template, sizeof(usb_stor_data));
    if (!host) {
        dev_warn(&intf->dev, "Unable to allocate the scsi host\n");
        return -ENOMEM;
    }
    host->max_cmd_len = 16;
    usb_device* udev = interface_to_usbdev(intf);
    // 0 from the bus means no stated limit and becomes 128; larger values are capped to fit 16
    // bits, so 70000 becomes 65535.
    host->sg_tablesize = udev->bus->sg_tablesize ? u16(udev->bus->sg_tablesize > 0xffff ? 0xffff : udev->bus->sg_tablesize) : 128;
    usb_stor_data* us = *pus = host_to_us(host);
    __mutex_init(&us->dev_mutex, "&(us->dev_mutex)", nullptr);
    // The completions come before the first path that can fail into release_everything, which
    // completes cmnd_ready.
    init_completion(&us->cmnd_ready);
    init_completion(&us->notify);
    init_waitqueue_head(&us->delay_wait);
    INIT_DELAYED_WORK(&us->scan_dwork, usb_stor_scan_dwork);
    us->pusb_dev = udev;
    us->pusb_intf = intf;
    us->ifnum = intf->cur_altsetting->desc.bInterfaceNumber;
    usb_set_intfdata(intf, us);
    us->cr = static_cast<usb_setup_packet*>(kmalloc(sizeof(usb_setup_packet), GFP_KERNEL));
    us->iobuf = static_cast<u8*>(usb_alloc_coherent(udev, US_IOBUF_SIZE, GFP_KERNEL, &us->iobuf_dma));
    if (!us->cr || !us->iobuf) {
        release_everything(us);
        return -ENOMEM;
    }
    const usb_interface_descriptor* idesc = &intf->cur_altsetting->desc;
    us->unusual_dev = unusual_dev;
    us->subclass = unusual_dev->use_protocol == USB_SC_DEVICE ? idesc->bInterfaceSubClass : unusual_dev->use_protocol;
    us->protocol = unusual_dev->use_transport == USB_PR_DEVICE ? idesc->bInterfaceProtocol : unusual_dev->use_transport;
    us->fflags = u32(id->driver_info);
    // The user's quirks come after the table's flags, so that they can override them, and before
    // the IGNORE_DEVICE test, so that the letter 'i' can keep a device from being bound.
    usb_stor_adjust_quirks(udev, &us->fflags);
    if (us->fflags & us_fl::IGNORE_DEVICE) {
        dev_info(&intf->dev, "device ignored\n");
        release_everything(us);
        return -ENODEV;
    }
    if (udev->speed != USB_SPEED_HIGH) us->fflags &= ~us_fl::GO_SLOW;
    if (us->fflags)
        dev_info(&intf->dev, "Quirks match for vid %04x pid %04x: %lx\n", udev->descriptor.idVendor,
                 udev->descriptor.idProduct, (unsigned long)us->fflags);
    if (id->idVendor || id->idProduct) {
        // msg indexes msgs: an unneeded subclass alone gives 0, protocol alone 1, both 2, and -1
        // means nothing to report. Class rows are skipped by the test above, since they repeat the
        // descriptor by design.
        int msg = -1;
        if (unusual_dev->use_protocol != USB_SC_DEVICE && us->subclass == idesc->bInterfaceSubClass) msg += 1;
        if (unusual_dev->use_transport != USB_PR_DEVICE && us->protocol == idesc->bInterfaceProtocol) msg += 2;
        if (msg >= 0 && !(us->fflags & us_fl::NEED_OVERRIDE)) {
            static constexpr const char* msgs[3] = {"an unneeded SubClass entry", "an unneeded Protocol entry",
                                                    "unneeded SubClass and Protocol entries"};
            dev_notice(&intf->dev, "This device (%04x,%04x,%04x S %02x P %02x) has %s in unusual_devs (kernel %s)\n",
                       udev->descriptor.idVendor, udev->descriptor.idProduct, udev->descriptor.bcdDevice,
                       idesc->bInterfaceSubClass, idesc->bInterfaceProtocol, msgs[msg], init_uts_ns.release);
            dev_notice(&intf->dev, "Please send a copy of this message to the box's maintainers\n");
        }
    }
    // A protocol not listed leaves transport unset, which usb_stor_probe2 turns into -ENXIO; an
    // unlisted subclass does the same through proto_handler. Bulk sets no max_lun here, since the
    // scan asks the device.
    switch (us->protocol) {
    case USB_PR_CB:
        us->transport_name = "Control/Bulk";
        us->transport = usb_stor_CB_transport;
        us->transport_reset = usb_stor_CB_reset;
        us->max_lun = 7;
        break;
    case USB_PR_CBI:
        us->transport_name = "Control/Bulk/Interrupt";
        us->transport = usb_stor_CB_transport;
        us->transport_reset = usb_stor_CB_reset;
        us->max_lun = 7;
        break;
    case USB_PR_BULK:
        us->transport_name = "Bulk";
        us->transport = usb_stor_Bulk_transport;
        us->transport_reset = usb_stor_Bulk_reset;
        break;
    }
    // Comes after the transport switch because some subclasses lower its max_lun: 8070i over
    // Control/Bulk gets 7 above and ends at 0.
    switch (us->subclass) {
    case USB_SC_RBC:
        us->protocol_name = "Reduced Block Commands (RBC)";
        us->proto_handler = usb_stor_transparent_scsi_command;
        break;
    case USB_SC_8020:
        us->protocol_name = "8020i";
        us->proto_handler = usb_stor_pad12_command;
        us->max_lun = 0;
        break;
    case USB_SC_QIC:
        us->protocol_name = "QIC-157";
        us->proto_handler = usb_stor_pad12_command;
        us->max_lun = 0;
        break;
    case USB_SC_8070:
        us->protocol_name = "8070i";
        us->proto_handler = usb_stor_pad12_command;
        us->max_lun = 0;
        break;
    case USB_SC_SCSI:
        us->protocol_name = "Transparent SCSI";
        us->proto_handler = usb_stor_transparent_scsi_command;
        break;
    case USB_SC_UFI:
        us->protocol_name = "Uniform Floppy Interface (UFI)";
        us->proto_handler = usb_stor_ufi_command;
        break;
    }
    return 0;
}

// Finishes the binding. Each failure releases everything before returning, so storage_probe has
// nothing to clean up.
int usb_stor_probe2(usb_stor_data* us) {
    if (!us->transport || !us->proto_handler) {
        release_everything(us);
        return -ENXIO;
    }
    scsi_host* host = us_to_host(us);
    usb_interface* intf = us->pusb_intf;
    if (us->fflags & us_fl::SCM_MULT_TARG) {
        us->max_lun = 7;
        host->this_id = 7;
    } else {
        host->max_id = 1;
        if (us->transport == usb_stor_Bulk_transport) host->no_scsi2_lun_in_cdb = 1;
    }
    // After the SCM_MULT_TARG case, so SINGLE_LUN wins when both are set and max_lun ends at 0.
    if (us->fflags & us_fl::SINGLE_LUN) us->max_lun = 0;

    usb_altsetting* alt = intf->cur_altsetting;
    usb_endpoint_descriptor *ep_in = nullptr, *ep_out = nullptr, *ep_int = nullptr;
    // The first endpoint of each kind is used and later ones are ignored. Interrupt-in is required
    // only for CBI, though its pipe is set up whenever one is found.
    for (int i = 0; i < alt->desc.bNumEndpoints; ++i) {
        usb_endpoint_descriptor* ep = &alt->endpoint[i].desc;
        if (usb_endpoint_xfer_bulk(ep)) {
            if (usb_endpoint_dir_in(ep)) {
                if (!ep_in) ep_in = ep;
            } else if (!ep_out) {
                ep_out = ep;
            }
        } else if (usb_endpoint_xfer_int(ep) && usb_endpoint_dir_in(ep) && !ep_int) {
            ep_int = ep;
        }
    }
    if (!ep_in || !ep_out || (us->protocol == USB_PR_CBI && !ep_int)) {
        release_everything(us);
        return -EIO;
    }
    usb_device* udev = us->pusb_dev;
    us->send_ctrl_pipe = usb_sndctrlpipe(udev, 0);
    us->recv_ctrl_pipe = usb_rcvctrlpipe(udev, 0);
    us->send_bulk_pipe = usb_sndbulkpipe(udev, usb_endpoint_num(ep_out));
    us->recv_bulk_pipe = usb_rcvbulkpipe(udev, usb_endpoint_num(ep_in));
    if (ep_int) {
        us->recv_intr_pipe = usb_rcvintpipe(udev, usb_endpoint_num(ep_int));
        us->ep_bInterval = ep_int->bInterval;
    }
    if (us->fflags & us_fl::INITIAL_READ10) set_bit(US_FLIDX_REDO_READ10, &us->dflags);
    us->current_urb = usb_alloc_urb(0, GFP_KERNEL);
    if (!us->current_urb) {
        release_everything(us);
        return -ENOMEM;
    }
    // Runs after the pipes are set, because init functions send through them, and before the
    // thread starts, so no command can interfere. Any nonzero result refuses the device.
    if (us->unusual_dev->initFunction) {
        int result = us->unusual_dev->initFunction(us);
        if (result) {
            release_everything(us);
            return result;
        }
    }
    task_struct* th = kthread_run(usb_stor_control_thread, us, "usb-storage");
    if (IS_ERR(th)) {
        dev_warn(&intf->dev, "Unable to start control thread\n");
        release_everything(us);
        return int(PTR_ERR(th));
    }
    // Stored only once the thread is known to run; release_everything takes a non-null ctl_thread
    // as one it must stop.
    us->ctl_thread = th;
    snprintf(us->scsi_name, sizeof us->scsi_name, "usb-storage %s", dev_name(&intf->dev));
    int result = scsi_add_host(host, &intf->dev);
    if (result) {
        dev_warn(&intf->dev, "Unable to add the scsi host\n");
        release_everything(us);
        return result;
    }
    // The device stays awake until its LUNs have been scanned.
    usb_autopm_get_interface_no_resume(intf);
    set_bit(US_FLIDX_SCAN_PENDING, &us->dflags);
    queue_delayed_work(system_freezable_wq, &us->scan_dwork, delay_use * HZ);
    return 0;
}

int storage_probe(usb_interface* intf, const usb_id_entry* id) {
    const usb_stor_unusual_entry* unusual_dev = &for_dynamic_ids;
    const size_t nrows = sizeof usb_storage_usb_ids / sizeof usb_storage_usb_ids[0] - 1;
    // The address of id tells whether it is a built-in row, and its offset picks the entry: row 2
    // gets the "Adaptec" entry. Ids stored elsewhere keep for_dynamic_ids.
    if (id >= usb_storage_usb_ids && id < usb_storage_usb_ids + nrows) unusual_dev = &us_unusual_dev_list[id - usb_storage_usb_ids];
    usb_stor_data* us;
    int result = usb_stor_probe1(&us, intf, id, unusual_dev);
    if (result) return result;
    return usb_stor_probe2(us);
}

// Stops the scan, then the SCSI side, then the thread. A scan still running would otherwise use a
// host that is being removed.
void usb_stor_disconnect(usb_interface* intf) {
    auto* us = static_cast<usb_stor_data*>(usb_get_intfdata(intf));
    scsi_host* host = us_to_host(us);
    if (us->unusual_dev->initFunction == sierra_ms_init) device_remove_file(&intf->dev, &dev_attr_truinst);
    // With the device already gone, the flag is set early and sleepers on delay_wait are woken, so
    // that removal needn't sit out their delays. For a device still attached it waits until the
    // host is removed, leaving the last commands a chance to run.
    if (us->pusb_dev->state == USB_STATE_NOTATTACHED) {
        set_bit(US_FLIDX_DISCONNECTING, &us->dflags);
        wake_up(&us->delay_wait);
    }
    cancel_delayed_work_sync(&us->scan_dwork);
    // The bit is still set only if the scan never ran; the work function drops the reference
    // itself otherwise. Either way it is dropped once.
    if (test_and_clear_bit(US_FLIDX_SCAN_PENDING, &us->dflags)) usb_autopm_put_interface_no_suspend(intf);
    scsi_remove_host(host);
    spin_lock_irq(host->host_lock);
    set_bit(US_FLIDX_DISCONNECTING, &us->dflags);
    spin_unlock_irq(host->host_lock);
    wake_up(&us->delay_wait);
    release_everything(us);
}

// Returns with dev_mutex held, so no command runs during the reset. usb_stor_post_reset releases
// it, and the two must stay paired.
int usb_stor_pre_reset(usb_interface* intf) {
    mutex_lock(&static_cast<usb_stor_data*>(usb_get_intfdata(intf))->dev_mutex);
    return 0;
}

int usb_stor_post_reset(usb_interface* intf) {
    auto* us = static_cast<usb_stor_data*>(usb_get_intfdata(intf));
    scsi_host* host = us_to_host(us);
    spin_lock_irq(host->host_lock);
    usb_stor_report_bus_reset(us);
    spin_unlock_irq(host->host_lock);
    mutex_unlock(&us->dev_mutex);
    return 0;
}

// Sleep waits for the command running, if any; the record's own hook is
// told (0 suspending, 1 resuming).
int usb_stor_suspend(usb_interface* intf, pm_message_t) {
    auto* us = static_cast<usb_stor_data*>(usb_get_intfdata(intf));
    mutex_lock(&us->dev_mutex);
    // The hook's result is dropped, so it can't veto the suspend.
    if (us->suspend_resume_hook) (void)us->suspend_resume_hook(us, 0);
    mutex_unlock(&us->dev_mutex);
    return 0;
}

int usb_stor_resume(usb_interface* intf) {
    auto* us = static_cast<usb_stor_data*>(usb_get_intfdata(intf));
    mutex_lock(&us->dev_mutex);
    if (us->suspend_resume_hook) (void)us->suspend_resume_hook(us, 1);
    mutex_unlock(&us->dev_mutex);
    return 0;
}

// The device was reset while asleep: the SCSI side hears of a bus reset.
int usb_stor_reset_resume(usb_interface* intf) {
    auto* us = static_cast<usb_stor_data*>(usb_get_intfdata(intf));
    usb_stor_report_bus_reset(us);
    return 0;
}

// soft_unbind leaves the endpoints usable while disconnect runs, which the commands sent during
// host removal depend on. supports_autosuspend lets an idle device sleep between the power
// references taken by the scan and the thread.
usb_driver usb_storage_driver = {
    .name = "usb-storage",
    .probe = storage_probe,
    .disconnect = usb_stor_disconnect,
    .unlocked_ioctl = nullptr,
    .suspend = usb_stor_suspend,
    .resume = usb_stor_resume,
    .reset_resume = usb_stor_reset_resume,
    .pre_reset = usb_stor_pre_reset,
    .post_reset = usb_stor_post_reset,
    .id_table = usb_storage_usb_ids,
    .dynids = {},
    .drvwrap = {},
    .no_dynamic_id = 0,
    .supports_autosuspend = 1,
    .disable_hub_initiated_lpm = 0,
    .soft_unbind = 1,
};

int usb_storage_driver_init() { return usb_register_driver(&usb_storage_driver, nullptr, "usb_storage"); }

}  // namespace

device_initcall(usb_storage_driver_init);
