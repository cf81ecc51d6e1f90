// A HID++ touchpad that needs no late set-up (the Bluetooth kind, 046d:b00c)
// behind a transport that answers its HID++ 2.0 requests: the driver binds,
// the HID core's input device becomes the multi-touch pad, and a raw frame
// of one contact comes out as its position.
#include <ulvek/hid.h>
#include <ulvek/input.h>
#include <ulvek/ktest.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "input-recorder.h"

namespace {

// A mouse report (id 2) and the HID++ short (0x10) and long (0x11) reports.
constexpr u8 kDesc[] = {
    0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x85, 0x02, 0x05, 0x09, 0x19, 0x01, 0x29, 0x02, 0x15, 0x00, 0x25, 0x01,
    0x75, 0x01, 0x95, 0x02, 0x81, 0x02, 0x95, 0x06, 0x81, 0x01, 0xC0,
    0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x10, 0x75, 0x08, 0x95, 0x06, 0x15, 0x00, 0x26, 0xFF, 0x00,
    0x09, 0x01, 0x81, 0x00, 0x09, 0x01, 0x91, 0x00, 0xC0,
    0x06, 0x00, 0xFF, 0x09, 0x02, 0xA1, 0x01, 0x85, 0x11, 0x75, 0x08, 0x95, 0x13, 0x15, 0x00, 0x26, 0xFF, 0x00,
    0x09, 0x02, 0x81, 0x00, 0x09, 0x02, 0x91, 0x00, 0xC0,
};
constexpr u8 kNameIndex = 1, kTouchpadIndex = 2;
constexpr char kName[] = "Touchpad T651";
constexpr u16 kWidth = 1000, kHeight = 800;
constinit hid_device pad;

int parse(hid_device* hdev) { return hid_parse_report(hdev, kDesc, sizeof kDesc); }
int start(hid_device*) { return 0; }
void stop(hid_device*) {}
int open(hid_device*) { return 0; }
void close(hid_device*) {}

// Each long request is answered at once, echoing its feature index and
// function byte.
int raw_request(hid_device* hdev, u8, u8* buf, unsigned len, u8, int) {
    if (len != 20 || buf[0] != 0x11) return -EIO;
    u8 a[20] = {0x11, 0xff, buf[2], buf[3]};
    const u8 function = buf[3] >> 4;
    if (buf[2] == 0 && function == 0) {  // feature lookup
        const u16 page = u16(buf[4] << 8 | buf[5]);
        a[4] = page == 0x0005 ? kNameIndex : page == 0x6100 ? kTouchpadIndex : 0;
    } else if (buf[2] == 0 && function == 1) {  // protocol version
        a[4] = 4;
        a[5] = 5;
    } else if (buf[2] == kNameIndex && function == 0) {
        a[4] = u8(sizeof kName - 1);
    } else if (buf[2] == kNameIndex && function == 1) {
        for (unsigned i = buf[4], k = 4; i < sizeof kName - 1 && k < 20; ++i, ++k) a[k] = u8(kName[i]);
    } else if (buf[2] == kTouchpadIndex && function == 0) {  // raw info: sizes, 2 contacts
        a[4] = u8(kWidth >> 8);
        a[5] = u8(kWidth);
        a[6] = u8(kHeight >> 8);
        a[7] = u8(kHeight);
        a[11] = 2;
        a[12] = 1;
    }
    hid_input_report(hdev, HID_INPUT_REPORT, a, sizeof a, 1);
    return int(len);
}

constinit const hid_transport_ops transport = {
    .start = start, .stop = stop, .open = open, .close = close, .parse = parse,
    .request = nullptr, .power = nullptr, .raw_request = raw_request, .output_report = nullptr,
    .wait = nullptr,
};

// What an input handler on the pad sees.
constinit int last_x = -1;
constinit unsigned touches;
void record(unsigned type, unsigned code, int value) {
    if (type == EV_ABS && code == ABS_MT_POSITION_X) last_x = value;
    if (type == EV_KEY && code == 330 && value) touches++;
}

}  // namespace

KTEST_SUITE(hidpp_touchpad_without_late_setup) {
    KT_ASSERT(t, kt_recorder::start("T651", record) == 0);
    pad = {};
    hid_device_init(&pad);
    pad.transport = &transport;
    pad.bus = 5;
    pad.vendor = 0x046d;
    pad.product = 0xb00c;
    strlcpy(pad.name, "Logitech T651", sizeof pad.name);
    KT_ASSERT(t, hid_add_device(&pad) == 0);
    KT_EXPECT(t, pad.driver && !strcmp(pad.driver->name, "logitech-hidpp-device"));
    KT_EXPECT(t, !list_empty(&pad.inputs));
    if (!list_empty(&pad.inputs)) {
        input_dev* in = list_first_entry(&pad.inputs, hid_input, list)->input;
        KT_EXPECT(t, in->absinfo && in->absinfo[ABS_MT_POSITION_X].maximum == kWidth);
    }
    // One finger at x 300, y 200, ending the frame.
    u8 f[20] = {0x11, 0xff, kTouchpadIndex, 0};
    u8* b = f + 4;
    b[2] = u8((300 >> 8) & 0x3f);
    b[3] = u8(300 & 0xff);
    b[4] = u8(0x40 | ((200 >> 8) & 0x3f));
    b[5] = u8(200);
    b[6] = 20;
    b[7] = 20;
    b[8] = 0x11;
    b[15] = 0x01;
    hid_input_report(&pad, HID_INPUT_REPORT, f, sizeof f, 1);
    KT_EXPECT_EQ(t, last_x, 300);
    KT_EXPECT_EQ(t, touches, 1u);
    hid_remove_device(&pad);
    kt_recorder::stop();
}
