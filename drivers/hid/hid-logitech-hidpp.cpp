// HID++, the vendor request/answer protocol in reports 0x10 (7 bytes) and
// 0x11 (20 bytes), for the devices paired to a wireless receiver: at bind
// time the driver asks the device for its protocol version and the
// receiver for the device's name, which the input device then carries.
// Wireless touchpads are switched to raw multitouch reports, which become
// multitouch events of an input device of the driver's own; a device
// marked for delayed set-up gets that input device only once it reports
// that it is connected.
#include <asm/atomic.h>
#include <ulvek/device.h>
#include <ulvek/errno.h>
#include <ulvek/hid.h>
#include <ulvek/init.h>
#include <ulvek/input.h>
#include <ulvek/jiffies.h>
#include <ulvek/mutex.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/wait.h>
#include <ulvek/workqueue.h>

namespace {

// Runs a blocking request/answer protocol over input reports that arrive on their own, and turns
// touch frames into input events. Every request goes through hidpp_send_message_sync, which
// publishes its buffer and sleeps until hidpp_raw_event has copied the matching answer into it; so
// requests need process context and a device whose reports are let in. The probe asks its
// questions first and connects afterwards. Later connection notices schedule a work item that does
// the remaining set-up under connect_lock. Touch frames pass from hidpp_raw_event to wtp_raw_event
// and are dropped until wtp_data has an input device.
constexpr u8 REPORT_ID_HIDPP_SHORT = 0x10, REPORT_ID_HIDPP_LONG = 0x11;
constexpr unsigned HIDPP_SHORT_LEN = 7, HIDPP_LONG_LEN = 20;
constexpr u8 HIDPP_ERROR = 0x8f, HIDPP20_ERROR = 0xff;
constexpr u8 HIDPP_ERR_INVALID_SUBID = 1, HIDPP_ERR_RESOURCE_ERROR = 9;
constexpr u8 HIDPP_GET_LONG_REGISTER = 0x83, HIDPP_REG_PAIRING_INFORMATION = 0xb5, DEVICE_NAME = 0x40;
constexpr u8 ROOT_FEATURE_INDEX = 0x00, CMD_ROOT_GET_FEATURE = 0x01, CMD_ROOT_GET_PROTOCOL_VERSION = 0x11;
constexpr u16 HIDPP_PAGE_GET_DEVICE_NAME = 0x0005, HIDPP_PAGE_TOUCHPAD_RAW_XY = 0x6100;
constexpr u8 CMD_GET_DEVICE_NAME_COUNT = 0x01, CMD_GET_DEVICE_NAME = 0x11;
constexpr u8 CMD_TOUCHPAD_GET_RAW_INFO = 0x01, CMD_TOUCHPAD_SET_RAW_REPORT_STATE = 0x21;
constexpr u8 CONNECTION_NOTICE = 0x41, REPORT_ID_MOUSE = 0x02;
// Applies to each request, and send_mutex is held meanwhile, so a silent device also holds up
// other senders for this long.
constexpr unsigned HIDPP_TIMEOUT_MS = 5000;

// Set per device in the id table and fixed after the probe. HIDPPQ_CLASS_WTP also decides whether
// hp->wtp is allocated, so code may use hp->wtp only behind that flag.
enum : u32 {
    HIDPPQ_CLASS_WTP = 1u << 0,
    HIDPPQ_DELAYED_INIT = 1u << 21,
    HIDPPQ_WTP_PHYSICAL_BUTTONS = 1u << 22,
    HIDPPQ_MULTI_INPUT = 1u << 23,
};

constexpr unsigned BTN_LEFT = 0x110, BTN_RIGHT = 0x111, INPUT_PROP_BUTTONPAD = 2, MT_TOOL_FINGER = 0;

struct wtp_data {
    // Doubles as the switch for touch input: while it is null, wtp_raw_event drops what it gets.
    // It is therefore set last, when the input device is fully set up.
    input_dev* input;  // where contacts go, once made
    // A zero x_size means the configuration has not been read yet; connect_locked tests it.
    u16 x_size, y_size;
    u8 mt_feature_index;
    u8 maxcontacts;
    bool flip_y;
    // Never 0 once the configuration has been read, because wtp_get_config falls back to 39.
    unsigned resolution;
};

struct hidpp_device {
    hid_device* hdev;
    ::mutex send_mutex;  // one request at a time
    // Points at the sender's own buffer, which holds the request until the answer overwrites it.
    // hidpp_raw_event compares bytes 2 and 3 of it with those of an incoming report.
    u8* answer;          // the pending request's answer buffer, while one is pending
    bool answer_available;
    waitqueue_head wait;
    // Compared as a pointer with hdev->name to see whether the device's own name is still to be
    // fetched, so it must not point to any other copy of the old name.
    const char* name;    // the hid_device's own name until the device tells its own
    char* name_buf;      // that name, owned
    // A major version of 0 means that the version is not known yet, and connect_locked then asks
    // again.
    u8 protocol_major, protocol_minor;
    wtp_data* wtp;
    work_struct work;
    // The probe's own connect handling and the work item's may overlap.
    ::mutex connect_lock;  // guards: delayed_input, delayed_input_tried, name, wtp geometry
    // Set from the probe's version request and from connection notices; the work item reads it
    // when it runs, so only the latest state counts.
    atomic_t connected;
    input_dev* delayed_input;  // the late input device, once registered
    bool delayed_input_tried;  // made at most once per binding
    u32 quirks;
};

hidpp_device* hidpp_of(hid_device* hdev) { return static_cast<hidpp_device*>(hdev->drvdata); }

// The two report lengths mark an error with different values in byte 2, so the value has to be
// tested together with the report id.
bool is_error(const u8* r) {
    return (r[0] == REPORT_ID_HIDPP_SHORT && r[2] == HIDPP_ERROR) || (r[0] == REPORT_ID_HIDPP_LONG && r[2] == HIDPP20_ERROR);
}

// Sends `msg` (its answer lands in the same buffer): 0, a positive HID++
// error code, or a negative error.
int hidpp_send_message_sync(hidpp_device* hp, u8* msg) {
    // The length follows from the report id, but the buffer must hold 20 bytes in either case: a
    // short request may get a long answer, and the failure paths clear all 20.
    const unsigned len = msg[0] == REPORT_ID_HIDPP_SHORT ? HIDPP_SHORT_LEN
                         : msg[0] == REPORT_ID_HIDPP_LONG ? HIDPP_LONG_LEN
                                                          : 0;
    if (!len) return -ENODEV;
    mutex_guard guard(&hp->send_mutex);
    // A separate copy goes to the transport, because the answer may land in msg during the call
    // and because logi_dj_ll_raw_request writes the device index into the buffer it is given.
    u8 request[HIDPP_LONG_LEN];
    memcpy(request, msg, len);
    request[1] = 0xff;
    write_once(hp->answer_available, false);
    // The cleared flag has to be visible before the buffer is published; otherwise the report
    // handler could see the new buffer with the flag of the previous request and ignore the
    // answer.
    smp_wmb();
    write_once(hp->answer, msg);
    memcpy(msg, request, len);
    hid_device* hdev = hp->hdev;
    int ret = hdev->transport->raw_request(hdev, request[0], request, len, HID_OUTPUT_REPORT, HID_REQ_SET_REPORT);
    // A short transfer counts as a failure too and gives -1. Leaving at once avoids waiting for an
    // answer that would not come.
    if (ret != int(len)) {
        write_once(hp->answer, static_cast<u8*>(nullptr));
        dev_dbg(hdev->dev, "__hidpp_send_report returned err: %d\n", ret);
        memset(msg, 0, HIDPP_LONG_LEN);
        return ret < 0 ? ret : -1;
    }
    if (!wait_event_timeout(hp->wait, read_once(hp->answer_available), msecs_to_jiffies(HIDPP_TIMEOUT_MS))) {
        write_once(hp->answer, static_cast<u8*>(nullptr));
        dev_dbg(hdev->dev, "%s:timeout waiting for response\n", "hidpp_send_message_sync");
        memset(msg, 0, HIDPP_LONG_LEN);
        return -ETIMEDOUT;
    }
    write_once(hp->answer, static_cast<u8*>(nullptr));
    if (is_error(msg)) {
        if (msg[0] == REPORT_ID_HIDPP_SHORT) dev_dbg(hdev->dev, "%s:got hidpp error %02X\n", "hidpp_send_message_sync", msg[5]);
        else dev_dbg(hdev->dev, "%s:got hidpp 2.0 error %02X\n", "hidpp_send_message_sync", msg[5]);
        // Positive, so callers can tell an error reported by the protocol from a failed transfer
        // or a timeout, which are negative.
        return msg[5];
    }
    return 0;
}

// A long HID++ 2.0 request to a feature: 0, or a negative error.
int send_feature(hidpp_device* hp, u8 feature_index, u8 function, const u8* params, unsigned n, u8* answer) {
    // The answer buffer is used for the request as well and is cleared first, so params must not
    // point into it. At most 16 parameter bytes fit behind the four header bytes.
    memset(answer, 0, HIDPP_LONG_LEN);
    answer[0] = REPORT_ID_HIDPP_LONG;
    answer[1] = 0xff;
    answer[2] = feature_index;
    answer[3] = function;
    memcpy(answer + 4, params, min(n, HIDPP_LONG_LEN - 4));
    int ret = hidpp_send_message_sync(hp, answer);
    if (ret > 0) {
        dev_err(hp->hdev->dev, "%s: received protocol error 0x%02x\n", "hidpp_send_fap_command_sync", ret);
        return -EPROTO;
    }
    return ret;
}

int root_get_protocol_version(hidpp_device* hp) {
    u8 msg[HIDPP_LONG_LEN] = {REPORT_ID_HIDPP_LONG, 0xff, ROOT_FEATURE_INDEX, CMD_ROOT_GET_PROTOCOL_VERSION};
    int ret = hidpp_send_message_sync(hp, msg);
    // An error can be an answer here. Request bytes 2 and 3 are 00 11; a reply with 8f 00 11 01
    // from byte 2 on matches it, yields error 1, and is taken to mean protocol 1.0.
    if (ret == HIDPP_ERR_INVALID_SUBID) {
        hp->protocol_major = 1;
        hp->protocol_minor = 0;
        return 0;
    }
    if (ret == HIDPP_ERR_RESOURCE_ERROR) return -EIO;
    if (ret > 0) return -EPROTO;
    if (ret) return ret;
    hp->protocol_major = msg[4];
    hp->protocol_minor = msg[5];
    return 0;
}

int root_get_feature(hidpp_device* hp, u16 feature, u8* index) {
    // High byte first: feature 0x6100 is sent as 61 00.
    const u8 params[2] = {u8(feature >> 8), u8(feature)};
    u8 answer[HIDPP_LONG_LEN];
    int ret = send_feature(hp, ROOT_FEATURE_INDEX, CMD_ROOT_GET_FEATURE, params, sizeof params, answer);
    if (ret) return ret;
    *index = answer[4];
    return 0;
}

// The device's own name through its name feature, in chunks of up to 16
// characters; a new allocation, or null.
char* get_device_name(hidpp_device* hp) {
    u8 index;
    if (root_get_feature(hp, HIDPP_PAGE_GET_DEVICE_NAME, &index)) return nullptr;
    u8 answer[HIDPP_LONG_LEN];
    if (send_feature(hp, index, CMD_GET_DEVICE_NAME_COUNT, nullptr, 0, answer)) return nullptr;
    const unsigned length = answer[4];
    auto* name = static_cast<char*>(kzalloc(length + 1, GFP_KERNEL));
    if (!name) return nullptr;
    for (unsigned got = 0; got < length;) {
        // Each request names the offset to continue from. A length of 20 takes two requests,
        // offset 0 for 16 characters and offset 16 for the last 4.
        const u8 first = u8(got);
        if (send_feature(hp, index, CMD_GET_DEVICE_NAME, &first, 1, answer)) {
            kfree(name);
            return nullptr;
        }
        // A short answer carries three data bytes behind its header, a long one sixteen. Limiting
        // the chunk to what is left keeps the copy inside the allocation.
        const unsigned chunk = min(length - got, answer[0] == REPORT_ID_HIDPP_LONG ? 16u : 3u);
        memcpy(name + got, answer + 4, chunk);
        got += chunk;
    }
    return name;
}

// The paired device's name, from the receiver's pairing register.
int unifying_get_name(hidpp_device* hp, char* name, unsigned size) {
    u8 msg[HIDPP_LONG_LEN] = {REPORT_ID_HIDPP_SHORT, 0xff, HIDPP_GET_LONG_REGISTER, HIDPP_REG_PAIRING_INFORMATION,
                              DEVICE_NAME};
    int ret = hidpp_send_message_sync(hp, msg);
    if (ret) return ret > 0 ? -EPROTO : ret;
    // The name starts at byte 6 of a 20-byte report, so no more than 14 characters can be there,
    // whatever length the answer claims.
    const unsigned len = min(unsigned(msg[5]), 14u);
    char raw[16];
    memcpy(raw, msg + 6, len);
    raw[len] = 0;
    // The prefix is added only where it is missing: "Pad" becomes "Logitech Pad", while "Logitech
    // Pad" stays as it is.
    if (len + 1 >= 9 && !strncmp(raw, "Logitech ", 9)) snprintf(name, size, "%s", raw);
    else snprintf(name, size, "Logitech %s", raw);
    return 0;
}

// ---- touchpads ----

int wtp_get_config(hidpp_device* hp) {
    wtp_data* wd = hp->wtp;
    int ret = root_get_feature(hp, HIDPP_PAGE_TOUCHPAD_RAW_XY, &wd->mt_feature_index);
    if (ret) return ret;
    u8 a[HIDPP_LONG_LEN];
    ret = send_feature(hp, wd->mt_feature_index, CMD_TOUCHPAD_GET_RAW_INFO, nullptr, 0, a);
    if (ret) return ret;
    wd->x_size = u16(a[4] << 8 | a[5]);
    wd->y_size = u16(a[6] << 8 | a[7]);
    wd->maxcontacts = a[11];
    wd->flip_y = a[12] == 1;
    // A reading of 1000 gives 2000 / 51 = 39, the same as the fallback. Readings up to 25 round
    // down to 0 and take the fallback too.
    wd->resolution = unsigned(a[17] << 8 | a[18]) * 2 / 51;
    if (!wd->resolution) wd->resolution = 39;
    return 0;
}

int wtp_raw_reporting_on(hidpp_device* hp) {
    const u8 mode = 0x05;
    u8 answer[HIDPP_LONG_LEN];
    return send_feature(hp, hp->wtp->mt_feature_index, CMD_TOUCHPAD_SET_RAW_REPORT_STATE, &mode, 1, answer);
}

// Needs the configuration from wtp_get_config, since the axis ranges and the number of slots come
// from it. It serves both the late input device and the one made by the HID core; a non-zero
// result means the slots could not be set up.
int wtp_populate_input(hidpp_device* hp, input_dev* input) {
    wtp_data* wd = hp->wtp;
    input_set_bit(EV_KEY, input->evbit);
    input_set_bit(EV_ABS, input->evbit);
    input_clear_bit(EV_REL, input->evbit);
    input_clear_bit(EV_LED, input->evbit);
    input_set_abs_params(input, ABS_MT_POSITION_X, 0, wd->x_size, 0, 0);
    input_set_abs_params(input, ABS_MT_POSITION_Y, 0, wd->y_size, 0, 0);
    input->absinfo[ABS_MT_POSITION_X].resolution = s32(wd->resolution);
    input->absinfo[ABS_MT_POSITION_Y].resolution = s32(wd->resolution);
    input_set_abs_params(input, ABS_MT_PRESSURE, 0, 50, 0, 0);
    input_set_capability(input, EV_KEY, BTN_LEFT);
    // A pad without buttons of its own reports its click as the left button only and is marked as
    // a button pad.
    if (hp->quirks & HIDPPQ_WTP_PHYSICAL_BUTTONS) input_set_capability(input, EV_KEY, BTN_RIGHT);
    else input_set_bit(INPUT_PROP_BUTTONPAD, input->propbit);
    return input_mt_init_slots(input, wd->maxcontacts, INPUT_MT_POINTER | INPUT_MT_DROP_UNUSED);
}

struct wtp_finger {
    u8 contact_type, contact_status;
    u16 x, y;
    u8 z, area, finger_id;
};

struct wtp_frame {
    // One report carries at most two contacts; a frame with more of them is spread over several
    // reports.
    wtp_finger fingers[2];
    bool spurious, end_of_frame;
    u8 finger_count, button;
};

void wtp_send_raw_xy_event(hidpp_device* hp, const wtp_frame& f) {
    wtp_data* wd = hp->wtp;
    input_dev* input = wd->input;
    for (const wtp_finger& t : f.fingers) {
        // An id of 0 marks an unused place in the report.
        if (!t.finger_id || t.contact_type) continue;
        const int slot = input_mt_get_slot_by_key(input, t.finger_id);
        // No slot is free for this contact, so it is left out while the others still go through.
        if (slot < 0) continue;
        input_event(input, EV_ABS, ABS_MT_SLOT, slot);
        input_mt_report_slot_state(input, MT_TOOL_FINGER, t.contact_status);
        if (t.contact_status) {
            input_event(input, EV_ABS, ABS_MT_POSITION_X, t.x);
            // Mirrors the axis within its range: with y_size 2000, a y of 300 is reported as 1700.
            input_event(input, EV_ABS, ABS_MT_POSITION_Y, wd->flip_y ? wd->y_size - t.y : t.y);
            input_event(input, EV_ABS, ABS_MT_PRESSURE, t.area);
        }
    }
    if (f.end_of_frame && !(hp->quirks & HIDPPQ_WTP_PHYSICAL_BUTTONS)) input_event(input, EV_KEY, BTN_LEFT, f.button);
    // The slots were set up with INPUT_MT_DROP_UNUSED, so a sync releases contacts not reported
    // since the last one. With five contacts in three reports, only the last may sync, or fingers
    // still to come would be lifted. Up to two contacts fit in one report, which is then complete
    // by itself.
    if (f.end_of_frame || f.finger_count <= 2) {
        input_mt_sync_frame(input);
        input_event(input, EV_SYN, SYN_REPORT, 0);
    }
}

// A contact of a raw frame, from 7 bytes.
wtp_finger raw_finger(const u8* b) {
    // The top two bits of bytes 0 and 2 hold type and status, the other 14 bits a coordinate, high
    // byte first. 12 34 45 67 means type 0, x 0x1234, status 1, y 0x0567.
    return {u8(b[0] >> 6), u8(b[2] >> 6), u16((b[0] & 0x3f) << 8 | b[1]), u16((b[2] & 0x3f) << 8 | b[3]), b[4], b[5],
            u8(b[6] >> 4)};
}

// A contact of a mouse-mode frame, from 6 bytes.
wtp_finger mouse_finger(const u8* d) {
    // Half the sum of the squares of the two nibbles: 0x46 gives (36 + 16) / 2 = 26. A zero byte
    // means the contact is gone. The coordinates are low byte first here, unlike in raw frames.
    const unsigned z = ((d[5] & 0xf) * (d[5] & 0xf) + (d[5] >> 4) * (d[5] >> 4)) / 2;
    return {0, u8(d[5] != 0), u16(d[1] | d[2] << 8), u16(d[3] | d[4] << 8), u8(z), u8(z), d[0]};
}

// 1 consumes the report.
int wtp_raw_event(hidpp_device* hp, u8* data, unsigned size) {
    wtp_data* wd = hp->wtp;
    if (!read_once(wd->input)) return 1;
    input_dev* input = wd->input;
    if (data[0] == REPORT_ID_MOUSE) {
        if (size < 2) {
            dev_err(hp->hdev->dev, "Received HID report of bad size (%d)\n", int(size));
            return 1;
        }
        if (hp->quirks & HIDPPQ_WTP_PHYSICAL_BUTTONS) {
            input_event(input, EV_KEY, BTN_LEFT, data[1] & 1);
            input_event(input, EV_KEY, BTN_RIGHT, !!(data[1] & 2));
            input_event(input, EV_SYN, SYN_REPORT, 0);
            return 0;
        }
        // The second contact takes bytes 15 to 20, so 21 bytes are needed.
        if (size < 21) return 1;
        const u8* d = data + 7;
        wtp_frame f = {};
        f.fingers[0] = mouse_finger(d + 2);
        f.fingers[1] = mouse_finger(d + 8);
        // The number of contacts is not taken from this report, so the maximum stands in for it;
        // on a pad with more than two, only the end-of-frame bit then causes a sync.
        f.finger_count = wd->maxcontacts;
        f.end_of_frame = !(d[0] & 0x80);
        f.button = d[0] & 1;
        wtp_send_raw_xy_event(hp, f);
        return 1;
    }
    if (data[0] == REPORT_ID_HIDPP_LONG) {
        // Frames have 0 in byte 3. The feature functions requested in this driver are 0x01, 0x11
        // and 0x21, so a frame cannot be taken for the answer to one of them.
        if (data[2] != wd->mt_feature_index || data[3] != 0) return 1;
        const u8* b = data + 4;
        wtp_frame f = {};
        // The two contacts fill bytes 2 to 8 and 9 to 15. Their last bytes are shared: the high
        // four bits are the contact id, the low ones carry the frame's flags in byte 8 and the
        // contact count in byte 15.
        f.end_of_frame = b[8] & 1;
        f.spurious = b[8] & 2;
        f.button = (b[8] >> 2) & 1;
        f.finger_count = b[15] & 0x0f;
        if (f.finger_count) {
            f.fingers[0] = raw_finger(b + 2);
            f.fingers[1] = raw_finger(b + 9);
        }
        wtp_send_raw_xy_event(hp, f);
        return 0;
    }
    return 0;
}

// ---- received reports ----

int hidpp_raw_event(hid_device* hdev, u8* data, unsigned size) {
    // Runs in the report path, for paired devices with the receiver's spinlock held, so it must
    // not sleep. It copies answers, sets flags and leaves everything that needs a request to the
    // work item.
    hidpp_device* hp = hidpp_of(hdev);
    if (!hp) return 0;
    if ((data[0] == REPORT_ID_HIDPP_LONG && size != HIDPP_LONG_LEN) ||
        (data[0] == REPORT_ID_HIDPP_SHORT && size != HIDPP_SHORT_LEN)) {
        dev_err(hdev->dev, "received hid++ report of bad size (%d)\n", int(size));
        return 1;
    }
    if (data[0] == REPORT_ID_HIDPP_SHORT || data[0] == REPORT_ID_HIDPP_LONG) {
        u8* q = read_once(hp->answer);
        // A report is the pending answer if it repeats request bytes 2 and 3, or if it is an error
        // that repeats them one place later, behind the error mark. The flag test keeps a second
        // match from overwriting an answer already delivered.
        if (q && !read_once(hp->answer_available) &&
            ((data[2] == q[2] && data[3] == q[3]) ||
             ((data[2] == HIDPP_ERROR || data[2] == HIDPP20_ERROR) && data[3] == q[2] && data[4] == q[3]))) {
            memcpy(q, data, size);
            // The copied answer must be visible before the flag, because the sender reads the
            // buffer as soon as it sees the flag set.
            smp_wmb();
            write_once(hp->answer_available, true);
            wake_up(&hp->wait);
            return 1;
        }
        if (data[0] == REPORT_ID_HIDPP_SHORT && data[2] == CONNECTION_NOTICE) {
            // Bit 6 set means no link: 0x04 in byte 4 counts as connected, 0x44 as not.
            atomic_set(&hp->connected, !(data[4] & (1 << 6)));
            if ((hp->quirks & HIDPPQ_DELAYED_INIT) && !schedule_work(&hp->work))
                dev_dbg(hdev->dev, "%s: connect event already queued\n", "hidpp_raw_event");
            return 1;
        }
    }
    if (hp->quirks & HIDPPQ_CLASS_WTP) return wtp_raw_event(hp, data, size);
    return 0;
}

// ---- the late input device ----

int hidpp_input_open(input_dev* dev) {
    auto* hdev = static_cast<hid_device*>(input_get_drvdata(dev));
    return hdev->transport->open(hdev);
}

void hidpp_input_close(input_dev* dev) {
    auto* hdev = static_cast<hid_device*>(input_get_drvdata(dev));
    hdev->transport->close(hdev);
}

// Under connect_lock.
void connect_locked(hidpp_device* hp) {
    // Can run any number of times, once for each handled notice. Raw reporting is switched on
    // again on every run with a link, while the input device below is attempted only once.
    hid_device* hdev = hp->hdev;
    const bool connected = atomic_read(&hp->connected);
    if (hp->quirks & HIDPPQ_CLASS_WTP) {
        if (!connected) return;
        if (!hp->wtp->x_size) {
            int ret = wtp_get_config(hp);
            if (ret) {
                dev_err(hdev->dev, "Can not get wtp config: %d\n", ret);
                return;
            }
        }
        if (wtp_raw_reporting_on(hp)) return;
    }
    if (!connected || hp->delayed_input_tried) return;
    if (!hp->protocol_major && root_get_protocol_version(hp)) {
        dev_err(hdev->dev, "Can not get the protocol version.\n");
        return;
    }
    dev_info(hdev->dev, "HID++ %u.%u device connected.\n", hp->protocol_major, hp->protocol_minor);
    // Still the pointer set by the probe, so the device's own name has not been read. Once it has,
    // the pointers differ and the name is neither fetched nor allocated again.
    if (hp->name == hdev->name) {
        char* name = get_device_name(hp);
        if (!name) {
            dev_err(hdev->dev, "unable to retrieve the name of the device\n");
            return;
        }
        hp->name_buf = name;
        hp->name = name;
    }
    // Set before the allocation, so a failure from here on is final for this binding. A failure to
    // read the version or the name comes earlier and is tried again at the next notice.
    hp->delayed_input_tried = true;
    input_dev* input = input_allocate_device();
    if (!input) {
        dev_err(hdev->dev, "cannot allocate new input device: %d\n", -ENOMEM);
        return;
    }
    hid_input_identity(hdev, input, hp->name);
    input->open = hidpp_input_open;
    input->close = hidpp_input_close;
    if ((hp->quirks & HIDPPQ_CLASS_WTP) && wtp_populate_input(hp, input)) {
        input_free_device(input);
        return;
    }
    if (input_register_device(input)) {
        input_free_device(input);
        return;
    }
    hp->delayed_input = input;
    // Published only after registration has succeeded; from here on touch frames reach the device.
    if (hp->quirks & HIDPPQ_CLASS_WTP) write_once(hp->wtp->input, input);
}

void hidpp_connect_event(hidpp_device* hp) {
    mutex_guard guard(&hp->connect_lock);
    connect_locked(hp);
}

void delayed_work_cb(work_struct* work) { hidpp_connect_event(container_of(work, hidpp_device, work)); }

// Touchpads take their contacts from the raw frames; a keyboard that
// shares the device keeps its keys.
int hidpp_input_mapping(hid_device* hdev, hid_input*, hid_field* field, hid_usage*) {
    // -1 keeps the field out of the core's input device and 0 leaves it to the default mapping, so
    // contacts are not reported a second time through the generic path.
    hidpp_device* hp = hidpp_of(hdev);
    if (!hp || !(hp->quirks & HIDPPQ_CLASS_WTP)) return 0;
    if ((hp->quirks & HIDPPQ_MULTI_INPUT) && field->application == 0x00010006) return 0;
    return -1;
}

// A touchpad the HID core makes the input device for (one that needs no
// late set-up) becomes a multi-touch pad here, and its frames go to it.
void hidpp_input_configured(hid_device* hdev, hid_input* hi) {
    hidpp_device* hp = hidpp_of(hdev);
    // With HIDPPQ_MULTI_INPUT the core's input device is the keyboard's, and the touchpad gets the
    // late one instead.
    if (!hp || !(hp->quirks & HIDPPQ_CLASS_WTP) || (hp->quirks & HIDPPQ_MULTI_INPUT)) return;
    if (wtp_populate_input(hp, hi->input)) return;
    write_once(hp->wtp->input, hi->input);
}

// ---- binding ----

void hidpp_free(hid_device* hdev, hidpp_device* hp) {
    // Only name_buf is freed, since name may still point into hdev. The callers cancel the work
    // item first because it is part of hp.
    hdev->drvdata = nullptr;
    kfree(hp->name_buf);
    kfree(hp->wtp);
    kfree(hp);
}

int hidpp_probe(hid_device* hdev, const hid_device_id* id) {
    auto* hp = static_cast<hidpp_device*>(kzalloc(sizeof(hidpp_device), GFP_KERNEL));
    if (!hp) return -ENOMEM;
    hp->hdev = hdev;
    hp->quirks = u32(id->driver_data);
    hp->name = hdev->name;
    if (hp->quirks & HIDPPQ_CLASS_WTP) {
        hp->wtp = static_cast<wtp_data*>(kzalloc(sizeof(wtp_data), GFP_KERNEL));
        if (!hp->wtp) {
            kfree(hp);
            return -ENOMEM;
        }
    }
    INIT_WORK(&hp->work, delayed_work_cb);
    mutex_init(&hp->send_mutex);
    mutex_init(&hp->connect_lock);
    init_waitqueue_head(&hp->wait);
    int ret = hdev->transport->parse(hdev);
    if (ret) {
        dev_err(hdev->dev, "%s:parse failed\n", "hidpp_probe");
        kfree(hp->wtp);
        kfree(hp);
        return ret;
    }
    // Must come before reports are let in: hidpp_raw_event finds the pending request through
    // drvdata, and without it every answer would be ignored.
    hdev->drvdata = hp;
    // The answers to the requests below are reports of this device.
    hid_device_io_start(hdev);
    // For a paired device no answer is not an error, as it may just be out of reach; a later
    // notice then completes the set-up. Any other device has to answer, or the probe fails below.
    atomic_set(&hp->connected, root_get_protocol_version(hp) == 0);
    if (hdev->group != HID_GROUP_LOGITECH_DJ_DEVICE) {
        if (!atomic_read(&hp->connected)) {
            dev_err(hdev->dev, "Device not connected\n");
            ret = -ENODEV;
        } else {
            dev_info(hdev->dev, "HID++ %u.%u device connected.\n", hp->protocol_major, hp->protocol_minor);
            if (char* name = get_device_name(hp)) {
                // Drops a prefix the name already has before adding it, so that it appears exactly
                // once.
                snprintf(hdev->name, sizeof hdev->name, "Logitech %s", strncmp(name, "Logitech ", 9) ? name : name + 9);
                kfree(name);
            } else {
                dev_err(hdev->dev, "unable to retrieve the name of the device\n");
            }
        }
    } else {
        char name[sizeof hdev->name];
        // A missing name is not fatal: the one given by logi_dj_recv_add_djhid_device stays.
        if (unifying_get_name(hp, name, sizeof name)) dev_err(hdev->dev, "unable to retrieve the name of the device\n");
        else strlcpy(hdev->name, name, sizeof hdev->name);
    }
    if (!ret && (hp->quirks & HIDPPQ_CLASS_WTP) && atomic_read(&hp->connected)) ret = wtp_get_config(hp);
    // A connection notice may have queued the connect work already: it
    // must not send its requests while reports are blocked below, or their
    // answers are refused and it waits out the timeout. It runs after the
    // probe's own connect handling.
    mutex_lock(&hp->connect_lock);
    hid_device_io_stop(hdev);
    if (ret) {
        // Released before the cancel, which waits for a running work item; that item may itself be
        // waiting for this lock, and holding it here would block both for good.
        mutex_unlock(&hp->connect_lock);
        cancel_work_sync(&hp->work);
        hid_close_report(hdev);
        hidpp_free(hdev, hp);
        return ret;
    }
    unsigned mask = HID_CONNECT_DEFAULT;
    // connect_locked makes the input device of a delayed one, so the core must not make its own.
    // With HIDPPQ_MULTI_INPUT the bit is put back for the keyboard part, and both input devices
    // exist.
    if (hp->quirks & HIDPPQ_DELAYED_INIT) mask &= ~HID_CONNECT_HIDINPUT;
    if (hp->quirks & HIDPPQ_MULTI_INPUT) mask |= HID_CONNECT_HIDINPUT;
    ret = hid_connect(hdev, mask);
    if (ret) {
        dev_err(hdev->dev, "%s:hid_hw_start returned error\n", "hidpp_probe");
        mutex_unlock(&hp->connect_lock);
        cancel_work_sync(&hp->work);
        hid_close_report(hdev);
        hidpp_free(hdev, hp);
        return ret;
    }
    if (hp->quirks & HIDPPQ_DELAYED_INIT) {
        // connect_locked sends requests while the probe is still running, so reports have to be
        // let in again for the answers.
        hid_device_io_start(hdev);
        connect_locked(hp);
    }
    mutex_unlock(&hp->connect_lock);
    return 0;
}

void hidpp_remove(hid_device* hdev) {
    hidpp_device* hp = hidpp_of(hdev);
    if (hp) {
        cancel_work_sync(&hp->work);
        // Cleared before any input device goes away, so that later touch frames stop at the null
        // check in wtp_raw_event. This covers the core's input device as well as the late one.
        if (hp->wtp) write_once(hp->wtp->input, static_cast<input_dev*>(nullptr));
        if (hp->delayed_input) input_unregister_device(hp->delayed_input);
    }
    hid_disconnect(hdev);
    if (hp) hidpp_free(hdev, hp);
}

// The last field becomes hp->quirks. The entry with HID_ANY_ID also matches the paired products
// listed above it, so it has to stay below them for a search from the top to find their quirks.
constexpr hid_device_id hidpp_devices[] = {
    {3, HID_GROUP_LOGITECH_DJ_DEVICE, 0x046d, 0x4011,
     HIDPPQ_CLASS_WTP | HIDPPQ_DELAYED_INIT | HIDPPQ_WTP_PHYSICAL_BUTTONS},
    {3, HID_GROUP_LOGITECH_DJ_DEVICE, 0x046d, 0x4101, HIDPPQ_CLASS_WTP | HIDPPQ_DELAYED_INIT},
    {5, HID_GROUP_ANY, 0x046d, 0xb00c, HIDPPQ_CLASS_WTP},
    {3, HID_GROUP_LOGITECH_DJ_DEVICE, 0x046d, 0x4102, HIDPPQ_CLASS_WTP | HIDPPQ_DELAYED_INIT | HIDPPQ_MULTI_INPUT},
    {3, HID_GROUP_LOGITECH_DJ_DEVICE, 0x046d, HID_ANY_ID, 0},
    {},
};

hid_device_driver hidpp_driver = {
    .name = "logitech-hidpp-device",
    .id_table = hidpp_devices,
    .dyn_list = {},
    .dyn_lock = {},
    .probe = hidpp_probe,
    .remove = hidpp_remove,
    .raw_event = hidpp_raw_event,
    .event = nullptr,
    .report_fixup = nullptr,
    .input_mapping = hidpp_input_mapping,
    .input_mapped = nullptr,
    .input_configured = hidpp_input_configured,
    .reset_resume = nullptr,
    .driver = {},
};

int hidpp_init() { return hid_register_driver(&hidpp_driver); }

}  // namespace

subsys_initcall(hidpp_init);
