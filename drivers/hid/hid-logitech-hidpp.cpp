// HID++, the vendor request/answer protocol in reports 0x10 (7 bytes) and
// 0x11 (20 bytes), for the devices paired to a wireless receiver: at bind
// time the driver asks the device for its protocol version and the
// receiver for the device's name, which the input device then carries.
#include <ulvek/device.h>
#include <ulvek/errno.h>
#include <ulvek/hid.h>
#include <ulvek/init.h>
#include <ulvek/jiffies.h>
#include <ulvek/mutex.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/wait.h>

namespace {

constexpr u8 REPORT_ID_HIDPP_SHORT = 0x10, REPORT_ID_HIDPP_LONG = 0x11;
constexpr unsigned HIDPP_SHORT_LEN = 7, HIDPP_LONG_LEN = 20;
constexpr u8 HIDPP_ERROR = 0x8f, HIDPP20_ERROR = 0xff;
constexpr u8 HIDPP_ERR_INVALID_SUBID = 1, HIDPP_ERR_RESOURCE_ERROR = 9;
constexpr u8 HIDPP_GET_LONG_REGISTER = 0x83, HIDPP_REG_PAIRING_INFORMATION = 0xb5, DEVICE_NAME = 0x40;
constexpr u8 ROOT_FEATURE_INDEX = 0x00, CMD_ROOT_GET_PROTOCOL_VERSION = 0x11;
constexpr unsigned HIDPP_TIMEOUT_MS = 5000;

struct hidpp_device {
    hid_device* hdev;
    ::mutex send_mutex;  // one request at a time
    u8* answer;          // the pending request's answer buffer, while one is pending
    bool answer_available;
    waitqueue_head wait;
    u8 protocol_major, protocol_minor;
    bool connected;
};

hidpp_device* hidpp_of(hid_device* hdev) { return static_cast<hidpp_device*>(hdev->drvdata); }

bool is_error(const u8* r) {
    return (r[0] == REPORT_ID_HIDPP_SHORT && r[2] == HIDPP_ERROR) || (r[0] == REPORT_ID_HIDPP_LONG && r[2] == HIDPP20_ERROR);
}

// Sends `req` (its answer lands in the same buffer): 0, a positive HID++
// error code, or a negative error.
int send_sync(hidpp_device* hp, u8* msg) {
    const unsigned len = msg[0] == REPORT_ID_HIDPP_SHORT ? HIDPP_SHORT_LEN
                         : msg[0] == REPORT_ID_HIDPP_LONG ? HIDPP_LONG_LEN
                                                          : 0;
    if (!len) return -ENODEV;
    mutex_guard guard(&hp->send_mutex);
    u8 request[HIDPP_LONG_LEN];
    memcpy(request, msg, len);
    request[1] = 0xff;
    write_once(hp->answer_available, false);
    smp_wmb();
    write_once(hp->answer, msg);
    memcpy(msg, request, len);
    hid_device* hdev = hp->hdev;
    int ret = hdev->ll_driver->raw_request(hdev, request[0], request, len, HID_OUTPUT_REPORT, HID_REQ_SET_REPORT);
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
        dev_dbg(hdev->dev, "%s:got hidpp error %02X\n", "hidpp_send_message_sync", msg[5]);
        return msg[5];
    }
    return 0;
}

int root_get_protocol_version(hidpp_device* hp) {
    u8 msg[HIDPP_LONG_LEN] = {REPORT_ID_HIDPP_LONG, 0xff, ROOT_FEATURE_INDEX, CMD_ROOT_GET_PROTOCOL_VERSION};
    int ret = send_sync(hp, msg);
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

// The paired device's name, from the receiver's pairing register.
int unifying_get_name(hidpp_device* hp, char* name, unsigned size) {
    u8 msg[HIDPP_LONG_LEN] = {REPORT_ID_HIDPP_SHORT, 0xff, HIDPP_GET_LONG_REGISTER, HIDPP_REG_PAIRING_INFORMATION,
                              DEVICE_NAME};
    int ret = send_sync(hp, msg);
    if (ret) return ret > 0 ? -EPROTO : ret;
    const unsigned len = min(unsigned(msg[5]), 14u);
    char raw[16];
    memcpy(raw, msg + 6, len);
    raw[len] = 0;
    if (len + 1 >= 9 && !strncmp(raw, "Logitech ", 9)) snprintf(name, size, "%s", raw);
    else snprintf(name, size, "Logitech %s", raw);
    return 0;
}

int hidpp_raw_event(hid_device* hdev, u8* data, unsigned size) {
    hidpp_device* hp = hidpp_of(hdev);
    if (!hp) return 0;
    if ((data[0] == REPORT_ID_HIDPP_LONG && size != HIDPP_LONG_LEN) ||
        (data[0] == REPORT_ID_HIDPP_SHORT && size != HIDPP_SHORT_LEN)) {
        dev_err(hdev->dev, "received hid++ report of bad size (%d)\n", int(size));
        return 1;
    }
    if (data[0] != REPORT_ID_HIDPP_SHORT && data[0] != REPORT_ID_HIDPP_LONG) return 0;
    u8* q = read_once(hp->answer);
    if (q && !read_once(hp->answer_available) &&
        ((data[2] == q[2] && data[3] == q[3]) || ((data[2] == HIDPP_ERROR || data[2] == HIDPP20_ERROR) &&
                                                  data[3] == q[2] && data[4] == q[3]))) {
        memcpy(q, data, size);
        smp_wmb();
        write_once(hp->answer_available, true);
        wake_up(&hp->wait);
        return 1;
    }
    if (data[0] == REPORT_ID_HIDPP_SHORT && data[2] == 0x41) {  // connection notice
        hp->connected = !(data[4] & (1 << 6));
        return 1;
    }
    return 0;
}

int hidpp_probe(hid_device* hdev) {
    auto* hp = static_cast<hidpp_device*>(kzalloc(sizeof(hidpp_device), GFP_KERNEL));
    if (!hp) return -ENOMEM;
    hp->hdev = hdev;
    mutex_init(&hp->send_mutex);
    init_waitqueue_head(&hp->wait);
    hdev->drvdata = hp;
    hp->connected = root_get_protocol_version(hp) == 0;
    char name[sizeof hdev->name];
    if (unifying_get_name(hp, name, sizeof name)) dev_err(hdev->dev, "unable to retrieve the name of the device\n");
    else strlcpy(hdev->name, name, sizeof hdev->name);
    int ret = hid_connect(hdev, HID_CONNECT_DEFAULT);
    if (ret) {
        dev_err(hdev->dev, "%s:hid_hw_start returned error\n", "hidpp_probe");
        hdev->drvdata = nullptr;
        kfree(hp);
    }
    return ret;
}

void hidpp_remove(hid_device* hdev) {
    hid_disconnect(hdev);
    kfree(hdev->drvdata);
    hdev->drvdata = nullptr;
}

constexpr hid_device_id hidpp_devices[] = {
    {3, 0x046d, 0, HID_GROUP_LOGITECH_DJ_DEVICE},
    {},
};

hid_driver hidpp_driver = {
    .name = "logitech-hidpp-device",
    .id_table = hidpp_devices,
    .probe = hidpp_probe,
    .remove = hidpp_remove,
    .raw_event = hidpp_raw_event,
    .reset_resume = nullptr,
    .list = {},
};

int hidpp_init() { return hid_register_driver(&hidpp_driver); }

}  // namespace

subsys_initcall(hidpp_init);
