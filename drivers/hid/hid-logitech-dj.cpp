// The wireless receiver's DJ mode: bound to the receiver's vendor
// interface, it switches the receiver to DJ mode, in which the paired
// devices' input arrives wrapped in DJ reports carrying their index, and
// makes every paired device a HID device of its own with a descriptor
// built from fixed pieces and a transport that goes through the receiver.
#include <ulvek/delay.h>
#include <ulvek/device.h>
#include <ulvek/errno.h>
#include <ulvek/hid.h>
#include <ulvek/init.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/spinlock.h>
#include <ulvek/string.h>
#include <ulvek/usb.h>
#include <ulvek/workqueue.h>

#include "usbhid/usbhid.h"

namespace {

// Routes reports both ways between one receiver and up to six paired devices. Incoming reports
// enter at logi_dj_raw_event, are matched to a device by index and are handed to that device's own
// hid_device. Unpairing notices, and DJ reports from an index not in the table, go through a small
// queue to a work item, because adding and removing devices can sleep. Outgoing reports pass
// through logi_dj_ll_driver, which puts in the index and calls the receiver's transport. Interrupt
// context and the work item share the device table and the queue, so both take the one spinlock.
constexpr unsigned DJ_MAX_PAIRED_DEVICES = 6;
constexpr unsigned DJ_FIFO_ENTRIES = 8;
constexpr u8 REPORT_ID_DJ_SHORT = 0x20, REPORT_ID_HIDPP_SHORT = 0x10, REPORT_ID_HIDPP_LONG = 0x11;
constexpr unsigned DJREPORT_SHORT_LENGTH = 15, HIDPP_SHORT_LENGTH = 7, HIDPP_LONG_LENGTH = 20;
enum : u8 {
    REPORT_TYPE_KEYBOARD_LEDS = 0x0e, REPORT_TYPE_NOTIF_DEVICE_UNPAIRED = 0x40,
    REPORT_TYPE_NOTIF_DEVICE_PAIRED = 0x41, REPORT_TYPE_NOTIF_CONNECTION_STATUS = 0x42,
    REPORT_TYPE_CMD_SWITCH = 0x80, REPORT_TYPE_CMD_GET_PAIRED_DEVICES = 0x81,
};
constexpr u8 SPFUNCTION_DEVICE_LIST_EMPTY = 0x02, STATUS_LINKLOSS = 0x01;

// Input report lengths by report id (0: not forwarded).
constexpr u8 hid_reportid_size_map[32] = {0, 8, 8, 5, 2, 0, 0, 0, 2};

const u8 kbd_descriptor[] = {
    0x05, 0x01, 0x09, 0x06, 0xa1, 0x01, 0x85, 0x01, 0x95, 0x08, 0x75, 0x01, 0x15, 0x00, 0x25, 0x01, 0x05,
    0x07, 0x19, 0xe0, 0x29, 0xe7, 0x81, 0x02, 0x95, 0x06, 0x75, 0x08, 0x15, 0x00, 0x26, 0xff, 0x00, 0x05,
    0x07, 0x19, 0x00, 0x2a, 0xff, 0x00, 0x81, 0x00, 0x85, 0x0e, 0x05, 0x08, 0x95, 0x05, 0x75, 0x01, 0x15,
    0x00, 0x25, 0x01, 0x19, 0x01, 0x29, 0x05, 0x91, 0x02, 0x95, 0x01, 0x75, 0x03, 0x91, 0x01, 0xc0,
};
const u8 mse_descriptor[] = {
    0x05, 0x01, 0x09, 0x02, 0xa1, 0x01, 0x85, 0x02, 0x09, 0x01, 0xa1, 0x00, 0x05, 0x09, 0x19, 0x01, 0x29,
    0x10, 0x15, 0x00, 0x25, 0x01, 0x95, 0x10, 0x75, 0x01, 0x81, 0x02, 0x05, 0x01, 0x16, 0x01, 0xf8, 0x26,
    0xff, 0x07, 0x75, 0x0c, 0x95, 0x02, 0x09, 0x30, 0x09, 0x31, 0x81, 0x06, 0x15, 0x81, 0x25, 0x7f, 0x75,
    0x08, 0x95, 0x01, 0x09, 0x38, 0x81, 0x06, 0x05, 0x0c, 0x0a, 0x38, 0x02, 0x95, 0x01, 0x81, 0x06, 0xc0,
    0xc0,
};
const u8 consumer_descriptor[] = {
    0x05, 0x0c, 0x09, 0x01, 0xa1, 0x01, 0x85, 0x03, 0x75, 0x10, 0x95, 0x02, 0x15,
    0x01, 0x26, 0x8c, 0x02, 0x19, 0x01, 0x2a, 0x8c, 0x02, 0x81, 0x00, 0xc0,
};
const u8 syscontrol_descriptor[] = {
    0x05, 0x01, 0x09, 0x80, 0xa1, 0x01, 0x85, 0x04, 0x75, 0x02, 0x95, 0x01, 0x15, 0x01, 0x25,
    0x03, 0x09, 0x82, 0x09, 0x81, 0x09, 0x83, 0x81, 0x60, 0x75, 0x06, 0x81, 0x03, 0xc0,
};
const u8 media_descriptor[] = {
    0x06, 0xbc, 0xff, 0x09, 0x88, 0xa1, 0x01, 0x85, 0x08, 0x19, 0x01, 0x29, 0xff,
    0x15, 0x01, 0x26, 0xff, 0x00, 0x75, 0x08, 0x95, 0x01, 0x81, 0x00, 0xc0,
};
const u8 hidpp_descriptor[] = {
    0x06, 0x00, 0xff, 0x09, 0x01, 0xa1, 0x01, 0x85, 0x10, 0x75, 0x08, 0x95, 0x06, 0x15, 0x00, 0x26, 0xff,
    0x00, 0x09, 0x01, 0x81, 0x00, 0x09, 0x01, 0x91, 0x00, 0xc0, 0x06, 0x00, 0xff, 0x09, 0x02, 0xa1, 0x01,
    0x85, 0x11, 0x75, 0x08, 0x95, 0x13, 0x15, 0x00, 0x26, 0xff, 0x00, 0x09, 0x02, 0x81, 0x00, 0x09, 0x02,
    0x91, 0x00, 0xc0, 0x06, 0x00, 0xff, 0x09, 0x04, 0xa1, 0x01, 0x85, 0x20, 0x75, 0x08, 0x95, 0x0e, 0x15,
    0x00, 0x26, 0xff, 0x00, 0x09, 0x41, 0x81, 0x00, 0x09, 0x41, 0x91, 0x00, 0x85, 0x21, 0x95, 0x1f, 0x15,
    0x00, 0x26, 0xff, 0x00, 0x09, 0x42, 0x81, 0x00, 0x09, 0x42, 0x91, 0x00, 0xc0,
};
// Pins the sizes because logi_dj_ll_parse copies the pieces into a 512-byte buffer without a
// bounds check. All six together take 67 + 69 + 25 + 29 + 25 + 98 = 313 bytes. Whoever changes a
// piece has to change its number here and look at that sum again.
static_assert(sizeof kbd_descriptor == 67 && sizeof mse_descriptor == 69 && sizeof consumer_descriptor == 25 &&
              sizeof syscontrol_descriptor == 29 && sizeof media_descriptor == 25 && sizeof hidpp_descriptor == 98);

// Byte 1 of this query addresses the receiver (0xff), so it cannot say which paired device is
// meant. The device goes into the low four bits of byte 4, counted from zero: index 3 sends 0x40 |
// 2 = 0x42, and logi_dj_hidpp_event turns the 0x42 of the answer back into 2 + 1 = 3.
const u8 unifying_name_query[] = {0x10, 0xff, 0x83, 0xb5, 0x40, 0x00, 0x00};
const u8 unifying_name_answer[] = {0x11, 0xff, 0x83, 0xb5};

struct dj_receiver_dev;

// Made when a pairing notice is handled, and freed by logi_dj_recv_destroy_djhid_device or when
// adding it fails. The embedded hdev lives exactly as long as this struct, so it must be removed
// from the HID core before the kfree.
struct dj_device {
    hid_device hdev;  // the paired device as a HID device of its own
    dj_receiver_dev* receiver;
    // Bit n stands for report id n: 0x06 means reports 1 and 2. It selects the descriptor pieces
    // and the reports that are zeroed when the link is lost.
    u32 reports_supported;
    // From 1 to 6; logi_dj_dj_event checks the range before a notice can reach the queue.
    u8 device_index;
};

// The work item is embedded and the paired devices point back here, so this may be freed only
// after the work is cancelled and those devices are gone.
struct dj_receiver_dev {
    hid_device* hdev;
    // Indexed directly by device index, so entry 0 stays empty. The report path uses an entry only
    // while it holds the lock: the removal path clears the entry under the same lock before
    // freeing the device.
    dj_device* paired_dj_devices[DJ_MAX_PAIRED_DEVICES + 1];  // guards: lock
    work_struct work;
    u8 notif_fifo[DJ_FIFO_ENTRIES][DJREPORT_SHORT_LENGTH];  // guards: lock
    unsigned fifo_head, fifo_count;                   // guards: lock
    // Also taken in interrupt context, hence the irqsave guards; nothing that sleeps may run under
    // it.
    spinlock lock;
};

// Null until the probe has opened the transport and set drvdata; logi_dj_raw_event ignores reports
// until then.
dj_receiver_dev* receiver_of(hid_device* hdev) { return static_cast<dj_receiver_dev*>(hdev->drvdata); }

// ---- the paired devices' transport ----

dj_device* dj_of(hid_device* hdev) { return static_cast<dj_device*>(hdev->driver_data); }

// Builds the descriptor from the pieces whose bits are set in reports_supported and puts the HID++
// piece last in every case. With 0x06 that is keyboard, mouse and HID++: 67 + 69 + 98 = 234 bytes.
// Bits without an entry in the table add nothing; bit 14 is only logged.
int logi_dj_ll_parse(hid_device* hdev) {
    dj_device* d = dj_of(hdev);
    auto* buf = static_cast<u8*>(kmalloc(512, GFP_KERNEL));
    if (!buf) return -ENOMEM;
    unsigned n = 0;
    auto add = [&](const u8* piece, unsigned len) {
        memcpy(buf + n, piece, len);
        n += len;
    };
    // The pieces of the report ids the device sends, then HID++.
    static const struct {
        // The report id, used as bit number in reports_supported. The ids listed are exactly those
        // with a non-zero length in hid_reportid_size_map. A new id needs an entry in both places,
        // or its reports are described but dropped, or forwarded without a description.
        unsigned bit;
        const u8* piece;
        unsigned len;
        const char* what;
    } pieces[] = {
        {1, kbd_descriptor, sizeof kbd_descriptor, "kbd"},
        {2, mse_descriptor, sizeof mse_descriptor, "mouse"},
        {3, consumer_descriptor, sizeof consumer_descriptor, "consumer_descriptor"},
        {4, syscontrol_descriptor, sizeof syscontrol_descriptor, "syscontrol_descriptor"},
        {8, media_descriptor, sizeof media_descriptor, "media_descriptor"},
    };
    const u32 rs = d->reports_supported;
    for (const auto& p : pieces) {
        if (!(rs & (1u << p.bit))) continue;
        dev_dbg(hdev->dev, "sending a %s descriptor, reports_supported: %x\n", p.what, rs);
        add(p.piece, p.len);
    }
    if (rs & (1u << 14)) dev_dbg(hdev->dev, "need to send kbd leds report descriptor: %x\n", rs);
    add(hidpp_descriptor, sizeof hidpp_descriptor);
    int ret = hid_parse_report(hdev, buf, n);
    kfree(buf);
    return ret;
}

// The paired devices' I/O runs through the receiver: nothing to start.
int logi_dj_ll_start(hid_device* hdev) {
    dev_dbg(hdev->dev, "%s: %s\n", __FILE__, "logi_dj_ll_start");
    return 0;
}
void logi_dj_ll_stop(hid_device* hdev) { dev_dbg(hdev->dev, "%s: %s\n", __FILE__, "logi_dj_ll_stop"); }
int logi_dj_ll_open(hid_device* hdev) {
    dev_dbg(hdev->dev, "%s: %s:%s\n", __FILE__, "logi_dj_ll_open", hdev->phys);
    return 0;
}
void logi_dj_ll_close(hid_device* hdev) { dev_dbg(hdev->dev, "%s: %s:%s\n", __FILE__, "logi_dj_ll_close", hdev->phys); }

// HID++ goes to the receiver with the device's index; keyboard LEDs go
// wrapped in a DJ report.
int logi_dj_ll_raw_request(hid_device* hdev, u8, u8* buf, unsigned count, u8 rtype, int reqtype) {
    dj_device* d = dj_of(hdev);
    hid_device* rx = d->receiver->hdev;
    if (buf[0] == REPORT_ID_HIDPP_SHORT || buf[0] == REPORT_ID_HIDPP_LONG) {
        if (count < 2) return -EINVAL;
        // Only the exact seven-byte name query keeps 0xff in byte 1; other HID++ requests have
        // that byte replaced by the device index. Both changes are made in the caller's buffer, so
        // a caller that needs its bytes afterwards has to pass a copy.
        if (count == sizeof unifying_name_query && !memcmp(buf, unifying_name_query, sizeof unifying_name_query))
            buf[4] |= u8(d->device_index - 1);
        else
            buf[1] = d->device_index;
        if (count > HID_MAX_BUFFER_SIZE) return -EINVAL;
        // The result is returned unchanged, because hidpp_send_message_sync compares it with the
        // length it sent.
        return rx->transport->raw_request(rx, buf[0], buf, count, rtype, reqtype);
    }
    if (buf[0] != REPORT_TYPE_KEYBOARD_LEDS) return -EINVAL;
    auto* out = static_cast<u8*>(kzalloc(DJREPORT_SHORT_LENGTH, GFP_ATOMIC));
    if (!out) return -ENOMEM;
    out[0] = REPORT_ID_DJ_SHORT;
    out[1] = d->device_index;
    // At most 13 bytes follow the DJ header and the rest stays zero. LED bytes 0e 02 for device 3
    // go out as 20 03 0e 02 and eleven zeros.
    memcpy(out + 2, buf, min(count, DJREPORT_SHORT_LENGTH - 2));
    int ret = rx->transport->raw_request(rx, REPORT_ID_DJ_SHORT, out, DJREPORT_SHORT_LENGTH, HID_OUTPUT_REPORT,
                                         reqtype);
    kfree(out);
    return ret;
}

constinit const hid_transport_ops logi_dj_ll_driver = {
    .start = logi_dj_ll_start,
    .stop = logi_dj_ll_stop,
    .open = logi_dj_ll_open,
    .close = logi_dj_ll_close,
    .parse = logi_dj_ll_parse,
    .request = nullptr,  // LED reports go through raw_request, wrapped
    .power = nullptr,
    .raw_request = logi_dj_ll_raw_request,
    .output_report = nullptr,
    .wait = nullptr,
};

// ---- talking to the receiver ----

int logi_dj_recv_send_report(dj_receiver_dev* rx, u8 index, u8 type, const u8* params, unsigned n) {
    // Sends a fixed 15-byte report: three header bytes, up to 12 parameter bytes, zeros for the
    // rest. The mode switch with parameters 3f 00 becomes 20 ff 80 3f 00 and ten zeros. The
    // transport's non-negative result is turned into 0, so callers can treat any non-zero value as
    // an error.
    u8 buf[DJREPORT_SHORT_LENGTH] = {REPORT_ID_DJ_SHORT, index, type};
    memcpy(buf + 3, params, min(n, DJREPORT_SHORT_LENGTH - 3));
    hid_device* hdev = rx->hdev;
    int ret = hdev->transport->raw_request(hdev, REPORT_ID_DJ_SHORT, buf, sizeof buf, HID_OUTPUT_REPORT,
                                           HID_REQ_SET_REPORT);
    return ret < 0 ? ret : 0;
}

int logi_dj_recv_query_paired_devices(dj_receiver_dev* rx) { return logi_dj_recv_send_report(rx, 0xff, REPORT_TYPE_CMD_GET_PAIRED_DEVICES, nullptr, 0); }

int logi_dj_recv_switch_to_dj_mode(dj_receiver_dev* rx) {
    const u8 params[] = {0x3f, 0x00};
    int ret = logi_dj_recv_send_report(rx, 0xff, REPORT_TYPE_CMD_SWITCH, params, sizeof params);
    if (ret) return ret;
    // Sleeps, so the switch can be made only from process context, as the probe and the resume
    // handler do.
    msleep(50);
    // A failure of this second request is ignored on purpose: the result of the function depends
    // on the DJ switch alone.
    u8 hidpp[HIDPP_SHORT_LENGTH] = {REPORT_ID_HIDPP_SHORT, 0xff, 0x80, 0x00, 0x00, 0x09, 0x00};
    hid_device* hdev = rx->hdev;
    (void)hdev->transport->raw_request(hdev, REPORT_ID_HIDPP_SHORT, hidpp, sizeof hidpp, HID_OUTPUT_REPORT,
                                       HID_REQ_SET_REPORT);
    return 0;
}

// ---- pairing and unpairing, on the system workqueue ----

void logi_dj_recv_add_djhid_device(dj_receiver_dev* rx, const u8* report) {
    // The index needs no check here, since logi_dj_dj_event queues only reports with an index from
    // 1 to 6.
    const u8 index = report[1];
    if (report[3] & SPFUNCTION_DEVICE_LIST_EMPTY) {
        dev_dbg(rx->hdev->dev, "device list is empty\n");
        return;
    }
    {
        // Several notices for one index can be queued before the first is handled, so a second one
        // may find the device already made. The lock is dropped again before the allocation below,
        // which may sleep.
        spin_irqsave_guard lock(&rx->lock);
        if (rx->paired_dj_devices[index]) {
            dev_dbg(rx->hdev->dev, "device is already known\n");
            return;
        }
    }
    auto* d = static_cast<dj_device*>(kzalloc(sizeof(dj_device), GFP_KERNEL));
    if (!d) {
        dev_err(rx->hdev->dev, "%s: failed allocating dj_device\n", "logi_dj_recv_add_djhid_device");
        return;
    }
    hid_device* h = &d->hdev;
    hid_device_init(h);
    d->receiver = rx;
    d->device_index = index;
    // Four bytes, lowest first: 06 00 00 00 gives 0x06, reports 1 and 2.
    d->reports_supported = u32(report[6]) | u32(report[7]) << 8 | u32(report[8]) << 16 | u32(report[9]) << 24;
    h->transport = &logi_dj_ll_driver;
    // The transport functions find the dj_device through driver_data, because drvdata of the same
    // hid_device belongs to whichever driver binds to it.
    h->driver_data = d;
    h->dev = rx->hdev->dev;
    h->bus = 3;
    // hidpp_probe tests this group to take the path for paired devices, and the id table there
    // matches on it together with bus, vendor and product. Product bytes 11 40, for example, make
    // 0x4011, which has an entry of its own in that table.
    h->group = HID_GROUP_LOGITECH_DJ_DEVICE;
    h->vendor = rx->hdev->vendor;
    h->product = u32(report[4]) | u32(report[5]) << 8;
    h->version = 0x0111;
    snprintf(h->name, sizeof h->name, "Logitech Unifying Device. Wireless PID:%04x", h->product);
    usb_device* udev = interface_to_usbdev(usbhid_interface(rx->hdev));
    snprintf(h->phys, sizeof h->phys, "usb-%s-%s:%d", udev->bus->bus_name, udev->devpath, index);
    {
        spin_irqsave_guard lock(&rx->lock);
        // Entered before hid_add_device: a driver that binds during that call may send HID++
        // requests and wait for the answers, and logi_dj_hidpp_event delivers them only to devices
        // in the table.
        rx->paired_dj_devices[index] = d;
    }
    if (hid_add_device(h)) {
        dev_err(rx->hdev->dev, "%s: failed adding dj_device\n", "logi_dj_recv_add_djhid_device");
        spin_irqsave_guard lock(&rx->lock);
        // Cleared under the lock before the kfree, so that no report handler still holds the
        // pointer or can find it again.
        rx->paired_dj_devices[index] = nullptr;
        lock.unlock();
        kfree(d);
    }
}

void logi_dj_recv_destroy_djhid_device(dj_receiver_dev* rx, u8 index) {
    dj_device* d;
    {
        // Taking the entry out under the lock ends its use by the report path; the removal and the
        // kfree can then run without the lock, which they need since removal may sleep.
        spin_irqsave_guard lock(&rx->lock);
        d = rx->paired_dj_devices[index];
        rx->paired_dj_devices[index] = nullptr;
    }
    if (!d) {
        dev_err(rx->hdev->dev, "%s: can't destroy a NULL device\n", "logi_dj_recv_destroy_djhid_device");
        return;
    }
    hid_remove_device(&d->hdev);
    kfree(d);
}

// Handles one queued notification per run, in process context, and queues itself again while more
// are left.
void delayedwork_callback(work_struct* work) {
    dj_receiver_dev* rx = container_of(work, dj_receiver_dev, work);
    u8 report[DJREPORT_SHORT_LENGTH];
    {
        spin_irqsave_guard lock(&rx->lock);
        if (!rx->fifo_count) {
            dev_err(rx->hdev->dev, "%s: workitem triggered without notifications available\n", "delayedwork_callback");
            return;
        }
        memcpy(report, rx->notif_fifo[rx->fifo_head], sizeof report);
        rx->fifo_head = (rx->fifo_head + 1) % DJ_FIFO_ENTRIES;
        // Needed because schedule_work does nothing for work that is already queued: three notices
        // may have led to a single run, and without this the other two would stay in the queue.
        if (--rx->fifo_count) schedule_work(&rx->work);
    }
    switch (report[2]) {
    case REPORT_TYPE_NOTIF_DEVICE_PAIRED: logi_dj_recv_add_djhid_device(rx, report); break;
    case REPORT_TYPE_NOTIF_DEVICE_UNPAIRED: logi_dj_recv_destroy_djhid_device(rx, report[1]); break;
    default: {
        bool unknown;
        {
            spin_irqsave_guard lock(&rx->lock);
            unknown = !rx->paired_dj_devices[report[1]];
        }
        if (unknown) {
            // Some report came from an index without a device. Asking for the list makes the
            // receiver send pairing notices, and those create the device; the report that led here
            // is not replayed.
            int ret = logi_dj_recv_query_paired_devices(rx);
            if (ret)
                dev_err(rx->hdev->dev, "%s:logi_dj_recv_query_paired_devices error:%d\n", "delayedwork_callback",
                        ret);
        }
        dev_dbg(rx->hdev->dev, "unexpected report type\n");
    }
    }
}

// ---- received reports, in interrupt context ----

// Caller holds the lock.
void logi_dj_recv_queue_notification(dj_receiver_dev* rx, const u8* report) {
    if (rx->fifo_count == DJ_FIFO_ENTRIES) return;  // full: the new one is dropped
    // The free place follows the last used one, wrapping round: head 6 with three entries gives (6
    // + 3) % 8 = 1.
    memcpy(rx->notif_fifo[(rx->fifo_head + rx->fifo_count) % DJ_FIFO_ENTRIES], report, DJREPORT_SHORT_LENGTH);
    rx->fifo_count++;
    if (!schedule_work(&rx->work)) dev_dbg(rx->hdev->dev, "did not schedule the work item, was already queued\n");
}

// Byte 2 of a DJ report is the wrapped report's own id, so the device's report begins there. The
// length from the table counts the id: type 3 passes on five bytes, the id and four of data. Types
// of 32 and above, or with length 0, are dropped.
void logi_dj_recv_forward_report(dj_device* d, const u8* report) {
    const u8 type = report[2];
    if (type >= 32 || !hid_reportid_size_map[type]) {
        dev_dbg(d->receiver->hdev->dev, "invalid report type:%x\n", type);
        return;
    }
    u8 buf[DJREPORT_SHORT_LENGTH];
    memcpy(buf, report + 2, DJREPORT_SHORT_LENGTH - 2);
    if (hid_input_report(&d->hdev, HID_INPUT_REPORT, buf, hid_reportid_size_map[type], 1))
        dev_dbg(d->receiver->hdev->dev, "hid_input_report error\n");
}

// After a lost radio link no key or button may stay pressed.
void logi_dj_recv_forward_null_report(dj_device* d) {
    for (unsigned id = 0; id < 32; ++id) {
        if (!(d->reports_supported & (1u << id)) || !hid_reportid_size_map[id]) continue;
        // Report id followed by zeros, which releases whatever was held; id 3 sends 03 00 00 00
        // 00. The largest length in the table is 8, so the buffer is big enough.
        u8 buf[8] = {u8(id)};
        hid_input_report(&d->hdev, HID_INPUT_REPORT, buf, hid_reportid_size_map[id], 1);
    }
}

// Returns 1 for a report of the right size with an index from 1 to 6, even when nothing was
// forwarded, and 0 otherwise. Index 0 is passed over without an error message.
int logi_dj_dj_event(dj_receiver_dev* rx, u8* data, unsigned size) {
    if (size != DJREPORT_SHORT_LENGTH) {
        dev_err(rx->hdev->dev, "DJ report of bad size (%d)\n", int(size));
        return 0;
    }
    const u8 index = data[1];
    if (index < 1 || index > DJ_MAX_PAIRED_DEVICES) {
        if (index) dev_err(rx->hdev->dev, "%s: invalid device index:%d\n", "logi_dj_dj_event", index);
        return 0;
    }
    // Held to the end, so the device cannot be freed while its report is being delivered. It is
    // also the lock that logi_dj_recv_queue_notification expects.
    spin_irqsave_guard lock(&rx->lock);
    dj_device* d = rx->paired_dj_devices[index];
    if (!d) {
        // Any report type is queued here, not just pairing notices: delayedwork_callback asks for
        // the device list if it is another type and the device is still unknown.
        logi_dj_recv_queue_notification(rx, data);
        return 1;
    }
    switch (data[2]) {
    // The device exists already, so a repeated notice, such as one caused by a new query, is
    // dropped.
    case REPORT_TYPE_NOTIF_DEVICE_PAIRED: break;
    case REPORT_TYPE_NOTIF_DEVICE_UNPAIRED: logi_dj_recv_queue_notification(rx, data); break;
    case REPORT_TYPE_NOTIF_CONNECTION_STATUS:
        if (data[3] == STATUS_LINKLOSS) logi_dj_recv_forward_null_report(d);
        break;
    default: logi_dj_recv_forward_report(d, data);
    }
    return 1;
}

void logi_dj_hidpp_event(dj_receiver_dev* rx, u8* data, unsigned size) {
    unsigned index = data[1];
    if (index == 0xff) {
        // Of the reports with index 0xff only the answer to a name query is passed on, since its
        // byte 4 tells whose name it is. Size is compared first because the answer is a long
        // report although the query was a short one.
        if (size != HIDPP_LONG_LENGTH || memcmp(data, unifying_name_answer, sizeof unifying_name_answer) || (data[4] & 0xf0) != 0x40)
            return;
        index = (data[4] & 0x0f) + 1u;
    }
    if (index < 1 || index > DJ_MAX_PAIRED_DEVICES) {
        dev_err(rx->hdev->dev, "%s: invalid device index:%d\n", "logi_dj_hidpp_event", index);
        return;
    }
    spin_irqsave_guard lock(&rx->lock);
    // An index with no device is passed over silently; unlike a DJ report, it does not lead to a
    // query.
    if (dj_device* d = rx->paired_dj_devices[index]) hid_input_report(&d->hdev, HID_INPUT_REPORT, data, size, 1);
}

int logi_dj_raw_event(hid_device* hdev, u8* data, unsigned size) {
    dj_receiver_dev* rx = receiver_of(hdev);
    if (!rx) return 0;
    switch (data[0]) {
    case REPORT_ID_DJ_SHORT: return logi_dj_dj_event(rx, data, size);
    case REPORT_ID_HIDPP_SHORT:
        // Checked before logi_dj_hidpp_event, which reads fixed offsets and relies on the size
        // being right.
        if (size != HIDPP_SHORT_LENGTH) {
            dev_err(hdev->dev, "Short HID++ report of bad size (%d)\n", int(size));
            return 0;
        }
        logi_dj_hidpp_event(rx, data, size);
        return 0;
    case REPORT_ID_HIDPP_LONG:
        if (size != HIDPP_LONG_LENGTH) {
            dev_err(hdev->dev, "Long HID++ report of bad size (%d)\n", int(size));
            return 0;
        }
        logi_dj_hidpp_event(rx, data, size);
        return 0;
    }
    return 0;
}

// ---- binding ----

int logi_dj_probe(hid_device* hdev, const hid_device_id*) {
    const unsigned ifnum = usbhid_ifnum(hdev);
    dev_dbg(hdev->dev, "%s called for ifnum %d\n", "logi_dj_probe", ifnum);
    // Only interface 2 is bound, so the receiver state exists once per receiver.
    if (ifnum != 2) {
        dev_dbg(hdev->dev, "%s: ignoring ifnum %d\n", "logi_dj_probe", ifnum);
        return -ENODEV;
    }
    auto* rx = static_cast<dj_receiver_dev*>(kzalloc(sizeof(dj_receiver_dev), GFP_KERNEL));
    if (!rx) {
        dev_err(hdev->dev, "%s:failed allocating dj_receiver_dev\n", "logi_dj_probe");
        return -ENOMEM;
    }
    rx->hdev = hdev;
    spin_lock_init(&rx->lock);
    INIT_WORK(&rx->work, delayedwork_callback);
    int ret = hdev->transport->parse(hdev);
    if (ret) {
        dev_err(hdev->dev, "%s:parse of interface 2 failed\n", "logi_dj_probe");
        kfree(rx);
        return ret;
    }
    // The DJ requests are written into the 14 values of report 0x20.
    if (!hid_validate_values(hdev, HID_OUTPUT_REPORT, REPORT_ID_DJ_SHORT, 0, DJREPORT_SHORT_LENGTH - 1)) {
        hid_close_report(hdev);
        kfree(rx);
        return -ENODEV;
    }
    ret = hid_connect(hdev, HID_CONNECT_DEFAULT);
    if (ret) {
        dev_err(hdev->dev, "%s:hid_hw_start returned error\n", "logi_dj_probe");
        hid_close_report(hdev);
        kfree(rx);
        return ret;
    }
    ret = logi_dj_recv_switch_to_dj_mode(rx);
    if (ret) {
        dev_err(hdev->dev, "%s:logi_dj_recv_switch_to_dj_mode returned error:%d\n", "logi_dj_probe", ret);
        hid_disconnect(hdev);
        kfree(rx);
        return ret;
    }
    ret = hdev->transport->open(hdev);
    if (ret) {
        dev_err(hdev->dev, "%s:hid_hw_open returned error:%d\n", "logi_dj_probe", ret);
        hid_disconnect(hdev);
        kfree(rx);
        return ret;
    }
    // The paired devices' notices may come before the probe returns.
    hdev->drvdata = rx;
    hid_device_io_start(hdev);
    ret = logi_dj_recv_query_paired_devices(rx);
    if (ret) {
        dev_err(hdev->dev, "%s:logi_dj_recv_query_paired_devices error:%d\n", "logi_dj_probe", ret);
        hid_device_io_stop(hdev);
        // Closed first: a report arriving after the cancel would queue
        // the work again.
        hdev->transport->close(hdev);
        cancel_work_sync(&rx->work);
        hdev->drvdata = nullptr;
        hid_disconnect(hdev);
        kfree(rx);
        return -ENODEV;
    }
    return 0;
}

// The order matters: input stops first, then the work item, and only then are the devices taken
// down. With both stopped nothing else changes the table, which is why the loop may read it
// without the lock. The receiver state goes last because each paired device points to it.
void logi_dj_remove(hid_device* hdev) {
    dj_receiver_dev* rx = receiver_of(hdev);
    // No report can queue a notification once the transport is closed.
    hdev->transport->close(hdev);
    if (rx) cancel_work_sync(&rx->work);
    hid_disconnect(hdev);
    if (!rx) return;
    for (u8 i = 1; i <= DJ_MAX_PAIRED_DEVICES; ++i)
        if (rx->paired_dj_devices[i]) logi_dj_recv_destroy_djhid_device(rx, i);
    hdev->drvdata = nullptr;
    kfree(rx);
}

constexpr hid_device_id logi_dj_receivers[] = {
    {3, HID_GROUP_ANY, 0x046d, 0xc52b, 0},
    {3, HID_GROUP_ANY, 0x046d, 0xc532, 0},
    {},
};

// The reset that ended a system sleep put the receiver back in its plain
// mode, where paired devices' input would reach only its boot interfaces.
int logi_dj_reset_resume(hid_device* hdev) {
    dj_receiver_dev* rx = receiver_of(hdev);
    if (!rx) return 0;
    int ret = logi_dj_recv_switch_to_dj_mode(rx);
    // The failure is logged but not returned. The table of paired devices is left as it was, so
    // their reports find them again once the receiver is back in DJ mode.
    if (ret) dev_err(hdev->dev, "%s:logi_dj_recv_switch_to_dj_mode returned error:%d\n", "logi_dj_reset_resume", ret);
    return 0;
}

hid_device_driver logi_djreceiver_driver = {
    .name = "logitech-djreceiver",
    .id_table = logi_dj_receivers,
    .dyn_list = {},
    .dyn_lock = {},
    .probe = logi_dj_probe,
    .remove = logi_dj_remove,
    .raw_event = logi_dj_raw_event,
    .event = nullptr,
    .report_fixup = nullptr,
    .input_mapping = nullptr,
    .input_mapped = nullptr,
    .reset_resume = logi_dj_reset_resume,
    .driver = {},
};

int logi_dj_init() { return hid_register_driver(&logi_djreceiver_driver); }

}  // namespace

subsys_initcall(logi_dj_init);
