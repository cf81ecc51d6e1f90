// The box's USB keyboard and mouse (--usb-keyboard, --usb-mouse and the
// test port): EHCI hands them to the OHCI companion, they bind as HID
// devices, keys and moves typed in the simulator arrive as input events,
// Caps Lock lights the keyboard's LED, unplugging and plugging back makes
// them go and come, and a stopped frame counter kills the controller.
// Descriptors a hostile device might send are refused without harm.
#include <asm/irqflags.h>
#include <asm/timex.h>
#include <ulvek/delay.h>
#include <ulvek/errno.h>
#include <ulvek/hid.h>
#include <ulvek/input.h>
#include <ulvek/ktest.h>
#include <ulvek/platform_device.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/timekeeping.h>
#include <ulvek/usb.h>
#include <ulvek/usb/hcd.h>

#include "drivers/hid/usbhid/usbhid.h"
#include "drivers/usb/core/core.h"
#include "tests/kernel/log-count.h"
#include "queue-limit.h"

namespace {

constexpr unsigned REL_X = 0, REL_Y = 1, BTN_LEFT = 272;

// The test port in the EHCI window: +0xf0 faults (bit 1: OHCI's frame
// counter stops), +0xf4 plugs, +0xf8 keys (read: the LEDs), +0xfc moves.
volatile u32* test_port() {
    device* dev = bus_find_device_by_name(&platform_bus_type, nullptr, "ehci-brcm.0");
    if (!dev) return nullptr;
    auto* hcd = static_cast<usb_hcd*>(dev_get_drvdata(dev));
    put_device(dev);
    return static_cast<volatile u32*>(hcd->regs) + 0xf0 / 4;
}

usb_device* find_usb(const char* name) {
    device* dev = bus_find_device_by_name(&usb_bus_type, nullptr, name);
    if (!dev) return nullptr;
    put_device(dev);
    return to_usb_device(dev);
}

hid_device* hid_of(usb_device* u) {
    if (!u || u->state != USB_STATE_CONFIGURED || !u->actconfig) return nullptr;
    usb_interface* intf = u->actconfig->interface[0];
    return intf ? static_cast<hid_device*>(usb_get_intfdata(intf)) : nullptr;
}

// The HID device of interface `n`, once connected.
hid_device* connected_hid(usb_device* u, unsigned n) {
    if (!u || u->state != USB_STATE_CONFIGURED || !u->actconfig || n >= u->actconfig->desc.bNumInterfaces) return nullptr;
    usb_interface* intf = u->actconfig->interface[n];
    auto* hid = intf ? static_cast<hid_device*>(usb_get_intfdata(intf)) : nullptr;
    return hid && (read_once(hid->status) & HID_STAT_ADDED) ? hid : nullptr;
}

// Present: configured, and the HID device of interface `n` connected.
bool wait_for(const char* name, bool present, int ms = 3000, unsigned n = 0) {
    for (int i = 0; i < ms / 10; ++i) {
        usb_device* u = find_usb(name);
        if (present ? connected_hid(u, n) != nullptr : !u) return true;
        msleep(10);
    }
    return false;
}

// Records the events of the input devices whose name contains `want`.
struct recorder {
    input_handle handle;
    input_queued_value seen[128];
    u64 when[128];
    unsigned n;
    bool attached;
};

const char* want_name;
recorder rec;

void rec_events(input_handle* h, const input_queued_value* vals, unsigned count) {
    auto* r = container_of(h, recorder, handle);
    const u64 now = u64(ktime_get());
    for (unsigned i = 0; i < count && r->n < 128; ++i) {
        r->when[r->n] = now;
        r->seen[r->n++] = vals[i];
    }
}

int rec_connect(input_handler* handler, input_dev* dev, const input_match_entry*) {
    if (!want_name || !dev->name || !strstr(dev->name, want_name)) return -ENODEV;
    auto* r = static_cast<recorder*>(handler->private_);
    r->handle = {};
    r->handle.dev = dev;
    r->handle.handler = handler;
    r->handle.name = "kthid";
    int err = input_register_handle(&r->handle);
    if (!err) err = input_open_device(&r->handle);
    if (!err) r->attached = true;
    return err;
}

void rec_disconnect(input_handle* h) {
    container_of(h, recorder, handle)->attached = false;
    input_close_device(h);
    input_unregister_handle(h);
}

const input_match_entry rec_ids[] = {{.driver_info = 1}, {}};
input_handler rec_handler = {.private_ = &rec, .events = rec_events, .connect = rec_connect,
                             .disconnect = rec_disconnect, .name = "kthid", .id_table = rec_ids};

struct listening {
    bool ok;
    explicit listening(const char* name) {
        rec = {};
        want_name = name;
        ok = input_register_handler(&rec_handler) == 0 && rec.attached;
    }
    ~listening() {
        input_unregister_handler(&rec_handler);
        want_name = nullptr;
    }
};

// Index of the first recorded (type, code, value) at or after `from`, or -1.
int find_event(unsigned type, unsigned code, int value, unsigned from = 0, int wait_ms = 1000) {
    for (int i = 0; i <= wait_ms / 5; ++i) {
        for (unsigned k = from; k < rec.n; ++k)
            if (rec.seen[k].type == type && rec.seen[k].code == code && rec.seen[k].value == value) return int(k);
        msleep(5);
    }
    return -1;
}

hid_device* keyboard_hid() { return hid_of(find_usb("2-1")); }

// Guest instructions (twice the count register's ticks) for one input
// report, `a` and `b` in turn: the fewest of 16 rounds, interrupts off.
unsigned fewest_instructions(hid_device* hid, u8* a, u8* b, unsigned len) {
    unsigned best = ~0u;
    for (int r = 0; r < 16; ++r) {
        unsigned long flags;
        local_irq_save(flags);
        u32 start = get_cycles();
        hid_input_report(hid, HID_INPUT_REPORT, (r & 1) ? b : a, len, 1);
        u32 stop = get_cycles();
        local_irq_restore(flags);
        if (2 * (stop - start) < best) best = 2 * (stop - start);
    }
    return best;
}

}  // namespace

// The suites of a group run last-defined first: the controller-killing
// suite is defined first so that it runs last.

// The controller's frame counter stops with the keyboard's endpoint in
// use: the watchdog declares the controller dead and its devices go.
// (Last: the companion stays dead for the rest of the run.)
KTEST_SUITE(stopped_frame_counter_kills_the_controller) {
    volatile u32* port = test_port();
    KT_ASSERT(t, port && wait_for("2-1", true));
    port[0] = 2;
    KT_EXPECT(t, wait_for("2-1", false, 10000));
    port[0] = 0;
    device* dev = bus_find_device_by_name(&platform_bus_type, nullptr, "ohci-brcm.0");
    KT_ASSERT(t, dev);
    auto* hcd = static_cast<usb_hcd*>(dev_get_drvdata(dev));
    put_device(dev);
    KT_EXPECT(t, test_bit(HCD_FLAG_DEAD, &hcd->flags));
}

// Pulled and plugged back, the keyboard goes and comes again on OHCI.
KTEST_SUITE(unplug_and_replug) {
    volatile u32* port = test_port();
    KT_ASSERT(t, port && wait_for("2-1", true));
    port[1] = 0x200;  // connector 0
    KT_EXPECT(t, wait_for("2-1", false));
    port[1] = 0x100;
    KT_EXPECT(t, wait_for("2-1", true, 5000));
    listening l("Keyboard");
    KT_ASSERT(t, l.ok);
    port[2] = 0x100 | 0x05;
    KT_EXPECT(t, find_event(EV_KEY, 48, 1) >= 0);
    port[2] = 0x05;
}

// Report descriptors a hostile device might send: each is refused with its
// message (or parsed, where the rules allow it), and nothing is left over.
KTEST_SUITE(hostile_report_descriptors) {
    static const struct {
        const char* name;
        u8 bytes[24];
        unsigned len;
        int result;
    } cases[] = {
        {"empty", {}, 0, -EINVAL},
        {"cut short", {0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x26}, 7, -EINVAL},
        {"open collection", {0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02}, 12, -EINVAL},
        {"report size 129", {0x75, 0x81, 0x00}, 2, -EINVAL},
        {"report size 128", {0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x09, 0x30, 0x76, 0x80, 0x00, 0x95, 0x01, 0x81, 0x02, 0xC0}, 16, 0},
        {"report count 12289", {0x96, 0x01, 0x30}, 3, -EINVAL},
        {"report id 0", {0x85, 0x00}, 2, -EINVAL},
        {"pop on empty stack", {0xB4}, 1, -EINVAL},
        {"push past 4", {0xA4, 0xA4, 0xA4, 0xA4, 0xA4}, 5, -EINVAL},
        {"close without open", {0xC0}, 1, -EINVAL},
        {"five nested collections", {0xA1, 0x01, 0xA1, 0x00, 0xA1, 0x00, 0xA1, 0x00, 0xA1, 0x00}, 10, -EINVAL},
        {"long item", {0xFE, 0x00, 0x10}, 3, -EINVAL},
        {"long item past the end", {0xFE, 0x08, 0x10, 0x00}, 4, -EINVAL},
        {"bad logical range", {0x15, 0xFF, 0x25, 0x80, 0x09, 0x30, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02}, 12, -EINVAL},
        {"nested delimiters", {0xA9, 0x01, 0xA9, 0x01}, 4, -EINVAL},
        {"unbalanced delimiter", {0xA9, 0x01}, 2, -EINVAL},
        {"field far past 4 KiB", {0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x09, 0x30, 0x75, 0x80, 0x96, 0x00, 0x30, 0x81, 0x02, 0xC0}, 16, 0},
        {"huge usage range", {0x1B, 0x00, 0x00, 0x00, 0x00, 0x2B, 0xFF, 0xFF, 0xFF, 0x7F}, 10, -EINVAL},
    };
    static hid_device hdev;
    static hid_device_driver bound = {.name = "kt-bound"};  // reports reach a device with a driver only
    for (const auto& c : cases) {
        hdev = {};
        hid_device_init(&hdev);
        hdev.dev = nullptr;
        hdev.driver = &bound;
        int rc = hid_parse_report(&hdev, c.bytes, c.len);
        KT_EXPECT_EQ(t, rc, c.result);
        if (rc != c.result) pr_info("hid: case %s\n", c.name);
        KT_EXPECT(t, !!(hdev.status & HID_STAT_PARSED) == (rc == 0));
        if (rc) KT_EXPECT(t, !hdev.collection && !hdev.rdesc && list_empty(&hdev.report_lists[0].report_list));
        // A received report longer or shorter than the descriptor says
        // is cut or padded, never read past.
        if (rc == 0) {
            u8 body[2] = {0xFF, 0xFF};
            KT_EXPECT_EQ(t, hid_input_report(&hdev, HID_INPUT_REPORT, body, 2, 1), 0);
            hid_report* r = hdev.report_lists[HID_INPUT_REPORT].by_id[0];
            KT_ASSERT(t, r && r->field_count == 1);
            const hid_field* f = r->field[0];
            KT_EXPECT_EQ(t, f->value[0], 0xFFFF);
            KT_EXPECT_EQ(t, f->value[f->report_count - 1], f->report_count == 1 ? 0xFFFF : 0);
            // An empty report is refused; a driver's own feed skips its raw hook.
            KT_EXPECT_EQ(t, hid_input_report(&hdev, HID_INPUT_REPORT, body, 0, 1), -1);
            u8 one[2] = {0x01, 0x00};
            KT_EXPECT_EQ(t, hid_report_raw_event(&hdev, HID_INPUT_REPORT, one, 2, 1), 0);
            KT_EXPECT_EQ(t, f->value[0], 1);
        }
        hid_close_report(&hdev);
    }
    // Values: sign extension, saturation and the array rules.
    KT_EXPECT_EQ(t, hid_snto32(0x0E, 4), -2);
    KT_EXPECT_EQ(t, hid_snto32(0x80, 8), -128);
    KT_EXPECT_EQ(t, hid_snto32(0x1F, 5), -1);
}

// A transport of nothing but a parsed three-button mouse, for the core's
// own rules.
constexpr u8 kMouseDescriptor[] = {0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x05, 0x09, 0x19, 0x01, 0x29, 0x03,
                                   0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x03, 0x81, 0x02, 0x95, 0x05,
                                   0x81, 0x01, 0x05, 0x01, 0x09, 0x30, 0x09, 0x31, 0x15, 0x81, 0x25, 0x7F,
                                   0x75, 0x08, 0x95, 0x02, 0x81, 0x06, 0xC0};
int bare_start(hid_device*) { return 0; }
void bare_stop(hid_device*) {}
int bare_open(hid_device*) { return 0; }
void bare_close(hid_device*) {}
// A volume key in a consumer application that is not an input one (usage
// 0x0C0002): no input devices unless forced.
constexpr u8 kVendorDescriptor[] = {0x05, 0x0C, 0x09, 0x02, 0xA1, 0x01, 0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0x95,
                                    0x01, 0x09, 0xE9, 0x81, 0x02, 0x75, 0x07, 0x95, 0x01, 0x81, 0x01, 0xC0};
int bare_parse(hid_device* hdev) {
    if (hdev->product == 1) return hid_parse_report(hdev, kVendorDescriptor, sizeof kVendorDescriptor);
    return hid_parse_report(hdev, kMouseDescriptor, sizeof kMouseDescriptor);
}
constinit const hid_transport_ops bare_transport = {
    .start = bare_start, .stop = bare_stop, .open = bare_open, .close = bare_close, .parse = bare_parse,
    .request = nullptr, .power = nullptr, .raw_request = nullptr, .output_report = nullptr,
    .wait = nullptr,
};

// Drivers choose the consumers: a driver-only connect keeps the device
// with no node at all, input alone makes only input devices (for an application
// of no input kind only when forced), and a mask that leaves nothing (the
// usage node needs hooks this transport lacks) is refused with the parsed
// state freed.
KTEST_SUITE(connect_masks_choose_the_consumers) {
    static const struct {
        u32 product;  // 1: the consumer application
        unsigned mask;
        unsigned long quirks;
        int result;
        unsigned claimed;
    } cases[] = {
        {0, HID_CONNECT_DRIVER, 0, 0, HID_CLAIMED_DRIVER},
        {0, HID_CONNECT_HIDINPUT, 0, 0, HID_CLAIMED_INPUT},
        {1, HID_CONNECT_HIDINPUT, 0, -ENODEV, 0},
        {1, HID_CONNECT_HIDINPUT | HID_CONNECT_HIDINPUT_FORCE, 0, 0, HID_CLAIMED_INPUT},
        // The device's quirk forces what the driver did not ask to force.
        {1, HID_CONNECT_HIDINPUT, HIDQ_HIDINPUT_FORCE, 0, HID_CLAIMED_INPUT},
        {0, HID_CONNECT_HIDDEV | HID_CONNECT_HIDDEV_FORCE, 0, -ENODEV, 0},
        {0, 0, 0, -ENODEV, 0},
    };
    static hid_device hdev;
    for (const auto& c : cases) {
        hdev = {};
        hid_device_init(&hdev);
        hdev.transport = &bare_transport;
        hdev.bus = 3;
        hdev.product = c.product;
        hdev.quirks = c.quirks;
        strlcpy(hdev.name, "bare mouse", sizeof hdev.name);
        int rc = hid_connect(&hdev, c.mask);
        KT_EXPECT_EQ(t, rc, c.result);
        KT_EXPECT_EQ(t, hdev.claimed, c.claimed);
        if (rc == 0) hid_disconnect(&hdev);
        KT_EXPECT(t, !hdev.rdesc && !(hdev.status & HID_STAT_PARSED) && !hdev.claimed);
    }
}

// Guest instructions for one keyboard report from the HID core to the
// input handlers (the fewest of 16 rounds; interrupts off).
KTEST_SUITE(bench_instructions_per_report) {
    KT_ASSERT(t, wait_for("2-1", true));
    hid_device* hid = keyboard_hid();
    KT_ASSERT(t, hid);
    listening l("Keyboard");
    KT_ASSERT(t, l.ok);
    u8 down[8] = {0, 0, 0x04, 0, 0, 0, 0, 0}, up[8] = {};
    const unsigned best = fewest_instructions(hid, down, up, 8);
    u8 none[8] = {};
    hid_input_report(hid, HID_INPUT_REPORT, none, 8, 1);
    pr_info("hid bench: %u instructions per keyboard report\n", best);
    KT_EXPECT(t, best > 0);
}

// Requests on the companion: a control transfer of 4,096 bytes goes
// through (the device answers short), one byte more is refused before any
// descriptor is made; a second URB queued behind the mouse driver's on the
// interrupt endpoint is unlinked alone, and the driver's URB goes on.
KTEST_SUITE(control_limits_and_unlink_behind_another_urb) {
    volatile u32* port = test_port();
    KT_ASSERT(t, port && wait_for("2-2", true));
    usb_device* mouse = find_usb("2-2");
    u8* buf = static_cast<u8*>(kzalloc(4097, GFP_KERNEL));
    KT_ASSERT(t, buf);
    KT_EXPECT_EQ(t, usb_get_descriptor(mouse, USB_DT_CONFIG, 0, buf, 4096), 34);
    KT_EXPECT_EQ(t, usb_get_descriptor(mouse, USB_DT_CONFIG, 0, buf, 4097), -EMSGSIZE);
    listening l("Mouse");  // the driver's URB is queued first
    KT_ASSERT(t, l.ok);
    static int status;
    static bool completed;
    status = 1;
    completed = false;
    urb* u = usb_alloc_urb(0, GFP_KERNEL);
    KT_ASSERT(t, u);
    usb_fill_int_urb(u, mouse, usb_rcvintpipe(mouse, 1), buf, 4,
                     [](urb* x) {
                         status = x->status;
                         completed = true;
                     },
                     nullptr, 10);
    KT_ASSERT(t, usb_submit_urb(u, GFP_KERNEL) == 0);
    msleep(30);
    KT_EXPECT_EQ(t, usb_unlink_urb(u), -EINPROGRESS);
    for (int i = 0; i < 100 && !completed; ++i) msleep(5);
    KT_EXPECT(t, completed);
    KT_EXPECT_EQ(t, status, -ECONNRESET);
    usb_free_urb(u);
    port[3] = 7;  // right 7: the driver's URB still takes reports
    KT_EXPECT(t, find_event(EV_REL, REL_X, 7) >= 0);
    kfree(buf);
}

// Moves and buttons of the mouse arrive as relative motion and button keys.
KTEST_SUITE(mouse_moves_arrive_as_events) {
    volatile u32* port = test_port();
    KT_ASSERT(t, port && wait_for("2-2", true));
    listening l("Mouse");
    KT_ASSERT(t, l.ok);
    port[3] = u32(u8(5)) | u32(u8(-3)) << 8 | 1u << 16;  // right 5, up 3, left button
    KT_EXPECT(t, find_event(EV_REL, REL_X, 5) >= 0);
    KT_EXPECT(t, find_event(EV_REL, REL_Y, -3) >= 0);
    KT_EXPECT(t, find_event(EV_KEY, BTN_LEFT, 1) >= 0);
    port[3] = 0;
    KT_EXPECT(t, find_event(EV_KEY, BTN_LEFT, 0) >= 0);
}

// Caps Lock goes through the console keyboard, which lights the LED: the
// keyboard sees the output report; pressing again puts it out. While it is
// lit the keyboard refuses to autosuspend (it would go dark); with every
// LED out it may.
KTEST_SUITE(caps_lock_lights_the_keyboard_led) {
    volatile u32* port = test_port();
    KT_ASSERT(t, port && wait_for("2-1", true));
    usb_interface* intf = find_usb("2-1")->actconfig->interface[0];
    hid_device* hid = hid_of(find_usb("2-1"));
    KT_ASSERT(t, intf->dev.driver && hid);
    usb_driver* drv = to_usb_driver(intf->dev.driver);
    const pm_message_t autosuspend = {PM_EVENT_SUSPEND | PM_EVENT_AUTO};
    const u32 before = port[2] & 2;
    for (int round = 0; round < 2; ++round) {
        port[2] = 0x100 | 0x39;
        port[2] = 0x39;
        u32 want = (round == 0) ? (before ^ 2) : before;
        int i = 0;
        while (i++ < 100 && (port[2] & 2) != want) msleep(10);
        KT_EXPECT_EQ(t, port[2] & 2, want);
        msleep(20);  // the output report's transfer ends
        const unsigned lit = hidinput_count_leds(hid);
        KT_EXPECT_EQ(t, lit, want ? 1u : 0u);
        int ret = drv->suspend(intf, autosuspend);
        KT_EXPECT_EQ(t, ret, lit ? -EBUSY : 0);
        if (!ret) KT_EXPECT_EQ(t, drv->resume(intf), 0);
    }
}

// The transport's idle request: SET_IDLE of all reports with the duration
// in the high byte (read back with GET_IDLE); any other request type is
// refused.
KTEST_SUITE(idle_request_sets_the_idle_rate) {
    KT_ASSERT(t, wait_for("2-1", true));
    usb_device* u = find_usb("2-1");
    hid_device* hid = hid_of(u);
    KT_ASSERT(t, hid && hid->transport->idle);
    auto* rate = static_cast<u8*>(kmalloc(1, GFP_KERNEL));
    KT_ASSERT(t, rate);
    static constexpr int rates[] = {125, 0};
    for (int idle : rates) {
        KT_EXPECT_EQ(t, hid->transport->idle(hid, 0, idle, HID_REQ_SET_IDLE), 0);
        *rate = 0xEE;
        KT_EXPECT_EQ(t, usb_control_msg(u, usb_rcvctrlpipe(u, 0), 0x02, 0xA1, 0, 0, rate, 1, 5000), 1);
        KT_EXPECT_EQ(t, *rate, u8(idle));
    }
    kfree(rate);
    KT_EXPECT_EQ(t, hid->transport->idle(hid, 0, 0, HID_REQ_GET_REPORT), -EINVAL);
}

// A key typed on the simulator's keyboard arrives as its scan code, the
// key and a sync; the figure is its latency in virtual time.
KTEST_SUITE(typed_keys_arrive_as_events) {
    volatile u32* port = test_port();
    KT_ASSERT(t, port && wait_for("2-1", true));
    listening l("Keyboard");
    KT_ASSERT(t, l.ok);
    static const struct {
        u8 usage;
        unsigned key;
    } keys[] = {{0x04, 30}, {0x1D, 44}, {0x28, 28}, {0xE1, 42}, {0x52, 103}, {0x3A, 59}};
    u64 worst = 0, total = 0;
    for (const auto& k : keys) {
        const unsigned from = rec.n;
        const u64 start = u64(ktime_get());
        port[2] = 0x100 | k.usage;
        int down = find_event(EV_KEY, k.key, 1, from);
        KT_EXPECT(t, down >= 0);
        if (down < 0) continue;
        const u64 latency = rec.when[down] - start;
        total += latency;
        if (latency > worst) worst = latency;
        KT_EXPECT(t, down > 0 && rec.seen[down - 1].type == EV_MSC && rec.seen[down - 1].value == int(0x00070000 | k.usage));
        port[2] = k.usage;
        KT_EXPECT(t, find_event(EV_KEY, k.key, 0, unsigned(down)) > down);
        KT_EXPECT(t, find_event(EV_SYN, SYN_REPORT, 0, unsigned(down)) > down);
    }
    pr_info("hid bench: key press to event: %llu us on average, %llu us at most (virtual)\n",
              (unsigned long long)(total / 6 / 1000), (unsigned long long)(worst / 1000));
    KT_EXPECT(t, worst < 40'000'000ULL);  // the endpoint is polled every 10 ms
}

// Both devices leave EHCI for the companion (bus 2): the keyboard at low
// speed, the mouse at full speed, each bound to usbhid. The keyboard's
// HID version is its class descriptor's (1.11), and its release (1.00)
// stays the USB device's.
KTEST_SUITE(keyboard_and_mouse_enumerate_on_ohci) {
    KT_ASSERT(t, wait_for("2-1", true, 5000) && wait_for("2-2", true, 5000));
    usb_device* kb = find_usb("2-1");
    usb_device* mouse = find_usb("2-2");
    KT_EXPECT_EQ(t, int(kb->speed), int(USB_SPEED_LOW));
    KT_EXPECT_EQ(t, int(mouse->speed), int(USB_SPEED_FULL));
    KT_EXPECT(t, !find_usb("1-1") && !find_usb("1-2"));
    usb_device* both[] = {kb, mouse};
    for (usb_device* u : both) {
        usb_interface* intf = u->actconfig->interface[0];
        KT_EXPECT(t, intf && intf->dev.driver && !strcmp(intf->dev.driver->name, "usbhid"));
    }
    hid_device* hid = keyboard_hid();
    KT_ASSERT(t, hid);
    KT_EXPECT_EQ(t, hid->version, 0x0111u);
    u16 release = 0;
    KT_EXPECT(t, usbhid_release(hid, &release));
    KT_EXPECT_EQ(t, release, u16(0x0100));
}

// The receiver's keyboard interface (--usb-unifying alone: device 2-1;
// bound by hid-generic when special drivers are ignored) sends its LED reports through the queue of its interrupt OUT pipe. 64
// reports queued faster than the pipe moves them: the 64th finds 63
// waiting and is dropped with a warning, the 63 go out in order, and the
// queue then takes new reports again.
KTEST_LONG_SUITE(output_queue_full_drops_the_newest) {
    volatile u32* port = test_port();
    KT_ASSERT(t, port && wait_for("2-1", true));
    volatile u32* receiver = port - 1;  // read: the LEDs the receiver's keyboard shows
    hid_device* hid = hid_of(find_usb("2-1"));
    KT_ASSERT(t, hid && hid->transport->request && hid->transport->wait);
    hid_report* report = list_first_entry_or_null(&hid->report_lists[HID_OUTPUT_REPORT].report_list, hid_report, list);
    KT_ASSERT(t, report && report->field_count && report->field[0]->report_count == 5);
    hid_field* leds = report->field[0];
    auto set_leds = [&](unsigned v) {
        for (unsigned b = 0; b < 5; ++b) leds->value[b] = (v >> b) & 1;
        hid->transport->request(hid, report, HID_REQ_SET_REPORT);
    };
    check_queue_limit(t, hid, 64, 31, "output queue full", set_leds, [&] { return *receiver & 0x1f; });
}

// Guest instructions for one HID++ report of a paired touchpad (a raw
// contact frame) from the receiver's vendor interface through the DJ and
// HID++ drivers to the input handlers (the fewest of 16 rounds, touch and
// lift-off in turn; interrupts off).
KTEST_LONG_SUITE(bench_instructions_per_hidpp_report) {
    volatile u32* port = test_port();
    KT_ASSERT(t, port && wait_for("2-1", true, 3000, 2));
    usb_device* u = find_usb("2-1");
    KT_ASSERT(t, u && u->actconfig && u->actconfig->desc.bNumInterfaces == 3);
    auto* rx = static_cast<hid_device*>(usb_get_intfdata(u->actconfig->interface[2]));
    KT_ASSERT(t, rx);
    port[-1] = 4u << 24 | 3u << 16;  // the touchpad pairs at index 3
    // The paired devices' set-up runs on the other hardware thread, which
    // would halve this one's share of the core: it must be over first.
    static const char* const names[] = {"Logitech M1", "Logitech Keyboard K1", "Wireless Touchpad"};
    for (const char* name : names) {
        bool ok = false;
        for (int i = 0; i < 400 && !ok; ++i) {
            listening probe_l(name);
            ok = probe_l.ok;
            if (!ok) msleep(10);
        }
        KT_ASSERT(t, ok);
    }
    listening l("Wireless Touchpad");
    KT_ASSERT(t, l.ok);
    // Report 0x11 from index 3, feature 2 (the model's raw touchpad
    // feature), function 0: one finger at (296, 200), ending the frame.
    u8 down[20] = {0x11, 3, 2, 0, 0, 0, 0x01, 0x28, 0x40, 0xC8, 20, 20, 0x11, 0, 0, 0, 0, 0, 0, 0x01};
    u8 up[20];
    memcpy(up, down, sizeof up);
    up[8] = 0x00;  // no contact
    const unsigned best = fewest_instructions(rx, down, up, sizeof down);
    KT_EXPECT(t, find_event(EV_ABS, ABS_MT_POSITION_Y, 800) >= 0);
    pr_info("hid bench: %u instructions per touchpad HID++ report\n", best);
    KT_EXPECT(t, best > 0);
}

namespace {

// The keyboard's Caps Lock, as a bound driver might set it on its way to
// sleep: queued for the device like any LED change.
hid_field* caps_field;
int caps_offset = -1;
int caps_on_suspend(hid_device* hid, pm_message_t) {
    if (hid_set_field(caps_field, unsigned(caps_offset), !caps_field->value[caps_offset])) return -EINVAL;
    hid->transport->request(hid, caps_field->report, HID_REQ_SET_REPORT);
    return 0;
}
int refuse_suspend(hid_device*, pm_message_t) { return -EIO; }

}  // namespace

// System sleep lets the bound driver talk to the device before transfers
// stop: its report goes out before suspend returns. A driver that refuses
// keeps the device awake, automatic suspend or not, and its keys still type.
KTEST_SUITE(driver_suspend_comes_before_the_transfers_stop) {
    volatile u32* port = test_port();
    KT_ASSERT(t, port && wait_for("2-1", true));
    usb_interface* intf = find_usb("2-1")->actconfig->interface[0];
    hid_device* hid = hid_of(find_usb("2-1"));
    KT_ASSERT(t, intf->dev.driver && hid && hid->driver);
    usb_driver* drv = to_usb_driver(intf->dev.driver);
    caps_offset = hidinput_find_field(hid, EV_LED, 1, &caps_field);
    KT_ASSERT(t, caps_offset >= 0);
    hid_device_driver* hd = hid->driver;
    auto* const saved = hd->suspend;
    const u32 before = port[2] & 2;
    hd->suspend = caps_on_suspend;
    KT_EXPECT_EQ(t, drv->suspend(intf, pm_message_t{PM_EVENT_SUSPEND}), 0);
    KT_EXPECT_EQ(t, port[2] & 2, before ^ 2);
    KT_EXPECT_EQ(t, drv->resume(intf), 0);
    ignore_result(caps_on_suspend(hid, pm_message_t{PM_EVENT_SUSPEND}));  // back as it was
    int i = 0;
    while (i++ < 100 && (port[2] & 2) != before) msleep(10);
    KT_EXPECT_EQ(t, port[2] & 2, before);
    msleep(20);
    hd->suspend = refuse_suspend;
    static const pm_message_t refused[] = {{PM_EVENT_SUSPEND}, {PM_EVENT_SUSPEND | PM_EVENT_AUTO}};
    for (const pm_message_t& m : refused) {
        if (!KT_EXPECT_EQ(t, drv->suspend(intf, m), -EIO)) continue;
        listening l("Ulvek Simulated Keyboard");
        KT_EXPECT(t, l.ok);
        port[2] = 0x100 | 0x04;
        port[2] = 0x04;
        KT_EXPECT(t, find_event(EV_KEY, 30, 1) >= 0 && find_event(EV_KEY, 30, 0) >= 0);
    }
    hd->suspend = saved;
}
