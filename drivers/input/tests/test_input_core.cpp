// The input core's event path against a recording handler: batching and
// the automatic synchronisation, state filtering, de-jittering, slot
// selection, filters, grabs, keymap changes under a pressed key, the
// driver's event method on an unregistered device, and autorepeat.
#include <asm/uaccess.h>
#include <ulvek/delay.h>
#include <ulvek/fs.h>
#include <ulvek/printk.h>
#include <uapi/ulvek/fcntl.h>
#include <ulvek/errno.h>
#include <ulvek/input.h>
#include <ulvek/ktest.h>
#include <ulvek/sched.h>
#include <ulvek/stat.h>
#include <ulvek/string.h>
#include <ulvek/syscalls.h>

#include "tests/kernel/instruction-count.h"

namespace {

struct recorder {
    input_handle handle;
    input_queued_value seen[64];
    unsigned n;
    unsigned batches;
    unsigned starts;
    bool swallow_msc;  // as a filter: eat miscellaneous values
};

void rec_events(input_handle* h, const input_queued_value* vals, unsigned count) {
    auto* r = container_of(h, recorder, handle);
    r->batches++;
    for (unsigned i = 0; i < count && r->n < 64; i++) r->seen[r->n++] = vals[i];
}

bool rec_filter(input_handle* h, unsigned type, unsigned, int) {
    auto* r = container_of(h, recorder, handle);
    return r->swallow_msc && type == EV_MSC;
}

void rec_start(input_handle* h) { container_of(h, recorder, handle)->starts++; }

const char* kt_target = nullptr;  // only devices of this name are taken

int rec_connect(input_handler* handler, input_dev* dev, const input_match_entry*) {
    if (!kt_target || !dev->name || strcmp(dev->name, kt_target)) return -ENODEV;
    auto* r = static_cast<recorder*>(handler->private_);
    r->handle = {};
    r->handle.dev = dev;
    r->handle.handler = handler;
    r->handle.name = "ktrec";
    int err = input_register_handle(&r->handle);
    if (!err) err = input_open_device(&r->handle);
    return err;
}

void rec_disconnect(input_handle* h) {
    input_close_device(h);
    input_unregister_handle(h);
}

const input_match_entry rec_ids[] = {{.driver_info = 1}, {}};

recorder rec_a, rec_filtered;
input_handler handler_a = {.private_ = &rec_a, .events = rec_events, .connect = rec_connect,
                           .disconnect = rec_disconnect, .start = rec_start, .name = "ktrec", .id_table = rec_ids};
input_handler handler_f = {.private_ = &rec_filtered, .events = rec_events, .filter = rec_filter,
                           .connect = rec_connect, .disconnect = rec_disconnect, .start = rec_start,
                           .name = "ktfilter", .id_table = rec_ids};

int driver_events;
int drv_event(input_dev*, unsigned, unsigned, int) { return ++driver_events; }

// A registered device with both recorders on it.
struct fixture {
    input_dev* dev;
    bool ok;
    explicit fixture(void (*setup)(input_dev*)) {
        rec_a = {};
        rec_filtered = {};
        dev = input_allocate_device();
        ok = dev != nullptr;
        if (!ok) return;
        dev->name = "kt-input";
        dev->event = drv_event;
        setup(dev);
        kt_target = "kt-input";
        ok = input_register_handler(&handler_f) == 0 && input_register_handler(&handler_a) == 0 &&
             input_register_device(dev) == 0;
    }
    ~fixture() {
        if (ok) input_unregister_device(dev);
        input_unregister_handler(&handler_a);
        input_unregister_handler(&handler_f);
        kt_target = nullptr;
    }
    void reset() {
        rec_a.n = rec_a.batches = 0;
        rec_filtered.n = rec_filtered.batches = 0;
    }
};

void keys_only(input_dev* dev) {
    input_set_capability(dev, EV_KEY, KEY_MIN_INTERESTING);
    for (unsigned k = 1; k <= 20; k++) input_set_capability(dev, EV_KEY, k);
    input_set_capability(dev, EV_MSC, MSC_SCAN);
}

}  // namespace

KTEST_SUITE(batching_and_state) {
    fixture f(keys_only);
    KT_ASSERT(t, f.ok);
    // Keys and a miscellaneous code: the estimate is 1 + 7 = 8, capacity 10.
    KT_EXPECT_EQ(t, f.dev->max_vals, 10u);
    f.reset();
    // A report alone reaches nobody.
    input_sync(f.dev);
    KT_EXPECT_EQ(t, rec_a.batches, 0u);
    // A press, a second press (no change), a repeat (always passed).
    input_report_key(f.dev, 5, 1);
    input_report_key(f.dev, 5, 1);
    input_event(f.dev, EV_KEY, 5, 2);
    input_event(f.dev, EV_KEY, 700, 1);  // not declared
    input_event(f.dev, EV_REL, 0, 1);    // type not declared
    input_sync(f.dev);
    KT_EXPECT_EQ(t, rec_a.batches, 1u);
    KT_EXPECT_EQ(t, rec_a.n, 3u);
    KT_EXPECT_EQ(t, rec_a.seen[1].value, 2);
    // Eight values without a report: the core closes the packet itself.
    f.reset();
    for (unsigned k = 1; k <= 8; k++) input_report_key(f.dev, k + 8, 1);
    KT_EXPECT_EQ(t, rec_a.batches, 1u);
    KT_EXPECT_EQ(t, rec_a.n, 9u);
    KT_EXPECT_EQ(t, rec_a.seen[8].type, EV_SYN);
    KT_EXPECT_EQ(t, rec_a.seen[8].value, 1);
    // The filter eats the miscellaneous value; the next handler sees the rest.
    f.reset();
    rec_filtered.swallow_msc = true;
    input_event(f.dev, EV_MSC, MSC_SCAN, 0x1e);
    input_report_key(f.dev, 2, 1);
    input_sync(f.dev);
    KT_EXPECT_EQ(t, rec_filtered.n, 2u);
    KT_EXPECT_EQ(t, rec_a.n, 2u);
    KT_EXPECT_EQ(t, rec_a.seen[0].type, EV_KEY);
    // A batch all swallowed goes no further.
    f.reset();
    input_event(f.dev, EV_MSC, MSC_SCAN, 0x1f);
    input_event(f.dev, EV_MSC, MSC_SCAN, 0x20);
    input_event(f.dev, EV_MSC, MSC_SCAN, 0x21);
    KT_EXPECT_EQ(t, rec_a.n, 0u);
}

KTEST_SUITE(grab_and_release) {
    fixture f(keys_only);
    KT_ASSERT(t, f.ok);
    KT_ASSERT(t, input_grab_device(&rec_a.handle) == 0);
    KT_EXPECT_EQ(t, input_grab_device(&rec_filtered.handle), -EBUSY);
    f.reset();
    input_report_key(f.dev, 3, 1);
    input_sync(f.dev);
    KT_EXPECT_EQ(t, rec_a.n, 2u);
    KT_EXPECT_EQ(t, rec_filtered.n, 0u);
    // Injection through a handle that does not hold the grab is dropped.
    input_inject_event(&rec_filtered.handle, EV_KEY, 3, 0);
    input_inject_event(&rec_filtered.handle, EV_SYN, SYN_REPORT, 0);
    KT_EXPECT_EQ(t, rec_a.n, 2u);
    unsigned starts_a = rec_a.starts, starts_f = rec_filtered.starts;
    input_release_device(&rec_a.handle);
    KT_EXPECT_EQ(t, rec_a.starts, starts_a + 1);
    KT_EXPECT_EQ(t, rec_filtered.starts, starts_f + 1);
    // A grab that ends with a close of its handle starts the others too.
    KT_ASSERT(t, input_open_device(&rec_a.handle) == 0);
    KT_ASSERT(t, input_grab_device(&rec_a.handle) == 0);
    input_close_device(&rec_a.handle);
    KT_EXPECT(t, !f.dev->grab);
    KT_EXPECT_EQ(t, rec_filtered.starts, starts_f + 2);
}

namespace {
void one_axis(input_dev* dev) { input_set_abs_params(dev, 0, 0, 1000, 4, 0); }
}  // namespace

KTEST_SUITE(absolute_fuzz) {
    fixture f(one_axis);
    KT_ASSERT(t, f.ok);
    input_report_abs(f.dev, 0, 100);
    input_sync(f.dev);
    struct {
        int in;
        int delivered;  // -1: dropped
    } const cases[] = {{101, -1}, {103, -1}, {106, 103}, {200, 200}, {199, -1}};
    for (const auto& c : cases) {
        f.reset();
        input_report_abs(f.dev, 0, c.in);
        input_sync(f.dev);
        if (c.delivered < 0) {
            KT_EXPECT_EQ(t, rec_a.n, 0u);
        } else {
            KT_EXPECT_EQ(t, rec_a.n, 2u);
            KT_EXPECT_EQ(t, rec_a.seen[0].value, c.delivered);
        }
    }
}

namespace {
void two_slots(input_dev* dev) {
    input_set_abs_params(dev, ABS_MT_POSITION_X, 0, 1000, 0, 0);
    if (input_mt_init_slots(dev, 2, 0)) dev->name = "kt-input-failed";
}
}  // namespace

KTEST_SUITE(slots) {
    fixture f(two_slots);
    KT_ASSERT(t, f.ok && f.dev->mt);
    KT_EXPECT_EQ(t, input_mt_init_slots(f.dev, 2, 0), 0);
    KT_EXPECT_EQ(t, input_mt_init_slots(f.dev, 3, 0), -EINVAL);
    f.reset();
    // A slot selection alone produces nothing.
    input_report_abs(f.dev, ABS_MT_SLOT, 1);
    input_sync(f.dev);
    KT_EXPECT_EQ(t, rec_a.n, 0u);
    // A per-contact value after the change carries the selection first.
    input_report_abs(f.dev, ABS_MT_POSITION_X, 50);
    input_sync(f.dev);
    KT_EXPECT_EQ(t, rec_a.n, 3u);
    KT_EXPECT_EQ(t, rec_a.seen[0].code, ABS_MT_SLOT);
    KT_EXPECT_EQ(t, rec_a.seen[0].value, 1);
    KT_EXPECT_EQ(t, rec_a.seen[1].value, 50);
    // Out of range slots are ignored.
    f.reset();
    input_report_abs(f.dev, ABS_MT_SLOT, 7);
    input_report_abs(f.dev, ABS_MT_POSITION_X, 60);
    input_sync(f.dev);
    KT_EXPECT_EQ(t, rec_a.n, 2u);
    // A contact keeps its tracking identifier while active.
    input_mt_report_slot_state(f.dev, 0, true);
    int first = f.dev->mt->slots[1].abs[ABS_MT_TRACKING_ID - ABS_MT_FIRST];
    input_mt_report_slot_state(f.dev, 0, true);
    KT_EXPECT_EQ(t, f.dev->mt->slots[1].abs[ABS_MT_TRACKING_ID - ABS_MT_FIRST], first);
    input_mt_report_slot_state(f.dev, 0, false);
    KT_EXPECT_EQ(t, f.dev->mt->slots[1].abs[ABS_MT_TRACKING_ID - ABS_MT_FIRST], -1);
}

namespace {
u8 kt_keymap[4] = {1, 2, 3, 3};
void with_keymap(input_dev* dev) {
    dev->keycode = kt_keymap;
    dev->keycodesize = 1;
    dev->keycodemax = 4;
    input_set_capability(dev, EV_KEY, 1);
    input_set_capability(dev, EV_KEY, 2);
    input_set_capability(dev, EV_KEY, 3);
}
}  // namespace

KTEST_SUITE(keymap_change_releases_the_old_key) {
    fixture f(with_keymap);
    KT_ASSERT(t, f.ok);
    input_report_key(f.dev, 2, 1);
    input_sync(f.dev);
    f.reset();
    input_keymap_entry ke = {};
    ke.flags = INPUT_KEYMAP_BY_INDEX;
    ke.index = 1;
    ke.keycode = 9;
    KT_EXPECT_EQ(t, input_set_keycode(f.dev, &ke), 0);
    // Key 2 is no longer in the map: a release and a report are passed.
    KT_EXPECT_EQ(t, rec_a.n, 2u);
    KT_EXPECT_EQ(t, rec_a.seen[0].code, 2);
    KT_EXPECT_EQ(t, rec_a.seen[0].value, 0);
    KT_EXPECT(t, !input_test_bit(2, f.dev->keybit) && input_test_bit(9, f.dev->keybit));
    // Key 3 is held by two entries: moving one keeps it declared.
    ke.index = 2;
    ke.keycode = 10;
    KT_EXPECT_EQ(t, input_set_keycode(f.dev, &ke), 0);
    KT_EXPECT(t, input_test_bit(3, f.dev->keybit));
    // Lookups by scancode and their errors.
    input_keymap_entry q = {};
    q.len = 4;
    u32 sc = 3;
    memcpy(q.scancode, &sc, 4);
    KT_EXPECT_EQ(t, input_get_keycode(f.dev, &q), 0);
    KT_EXPECT_EQ(t, q.keycode, 3u);
    sc = 4;
    memcpy(q.scancode, &sc, 4);
    KT_EXPECT_EQ(t, input_get_keycode(f.dev, &q), -EINVAL);
    q.len = 3;
    KT_EXPECT_EQ(t, input_get_keycode(f.dev, &q), -EINVAL);
    ke.keycode = 256;  // does not fit a 1-byte table
    KT_EXPECT_EQ(t, input_set_keycode(f.dev, &ke), -EINVAL);
    ke.keycode = KEY_MAX + 1;
    KT_EXPECT_EQ(t, input_set_keycode(f.dev, &ke), -EINVAL);
}

KTEST_SUITE(unregistered_device_reaches_only_the_driver) {
    input_dev* dev = input_allocate_device();
    KT_ASSERT(t, dev);
    dev->event = drv_event;
    input_set_capability(dev, EV_LED, 1);
    input_set_capability(dev, EV_KEY, 1);
    driver_events = 0;
    input_event(dev, EV_LED, 1, 1);
    input_event(dev, EV_REP, 0, 100);
    input_event(dev, EV_KEY, 1, 1);  // state changes, but no driver call
    input_event(dev, EV_SYN, SYN_REPORT, 0);
    KT_EXPECT_EQ(t, driver_events, 1);  // the autorepeat type is not declared
    input_set_capability(dev, EV_PWR, 0);
    input_event(dev, EV_PWR, 3, 1);
    KT_EXPECT_EQ(t, driver_events, 2);
    input_free_device(dev);
}

namespace {
void repeating(input_dev* dev) {
    input_set_capability(dev, EV_KEY, 4);
    input_set_bit(EV_REP, dev->evbit);
}
void period_only(input_dev* dev) {
    repeating(dev);
    dev->rep[REP_PERIOD] = 20;
}
}  // namespace

KTEST_SUITE(autorepeat) {
    {
        fixture f(repeating);
        KT_ASSERT(t, f.ok);
        KT_EXPECT_EQ(t, f.dev->rep[REP_DELAY], 250);
        KT_EXPECT_EQ(t, f.dev->rep[REP_PERIOD], 33);
        f.reset();
        input_report_key(f.dev, 4, 1);
        input_sync(f.dev);
        msleep(250 + 33 * 3 + 10);
        input_report_key(f.dev, 4, 0);
        input_sync(f.dev);
        unsigned repeats = 0;
        for (unsigned i = 0; i < rec_a.n; i++) repeats += rec_a.seen[i].type == EV_KEY && rec_a.seen[i].value == 2;
        KT_EXPECT(t, repeats >= 3 && repeats <= 5);
        // Released: no more repeats.
        unsigned before = rec_a.n;
        msleep(100);
        KT_EXPECT_EQ(t, rec_a.n, before);
    }
    {
        // The driver set the period: the core leaves repeating to it.
        fixture f(period_only);
        KT_ASSERT(t, f.ok);
        f.reset();
        input_report_key(f.dev, 4, 1);
        input_sync(f.dev);
        msleep(300);
        KT_EXPECT_EQ(t, rec_a.n, 2u);
        input_report_key(f.dev, 4, 0);
        input_sync(f.dev);
    }
}

// Figures: one key press as a remote control's receiver reports it (scan
// code, key, report) from the driver's call through the core to two
// handlers, and on to a reader of the device's event node that takes the
// three records.
KTEST_SUITE(bench_key_event) {
    fixture f(keys_only);
    KT_ASSERT(t, f.ok);
    unsigned v = 0;
    unsigned core = instructions([&] {
        input_event(f.dev, EV_MSC, MSC_SCAN, 0x1e);
        input_report_key(f.dev, 6, (v++) & 1);
        input_sync(f.dev);
        f.reset();
    });
    printk(KERN_INFO "ktest_bench: input core, key event (scan, key, report) to 2 handlers: %u instructions\n", core);

    // The test image's /dev is no device file system: a node of our own.
    int minor = -1;
    input_handle* h;
    list_for_each_entry(h, &f.dev->h_list, d_node)
        if (!strncmp(h->name, "event", 5)) minor = 64 + simple_strtol(h->name + 5, nullptr, 10);
    KT_ASSERT(t, minor >= 64 && minor < 96);
    const char* path = "/tmp/kt-input-event";
    mm_segment_t old = get_fs();
    set_fs(KERNEL_DS);
    sys_unlink(path);
    KT_EXPECT_EQ(t, sys_mknod(path, S_IFCHR | 0600, (13u << 8) | static_cast<unsigned>(minor)), 0);
    file* fp = filp_open(path, O_RDONLY | O_NONBLOCK, 0);
    if (!KT_EXPECT(t, !IS_ERR(fp))) {
        set_fs(old);
        return;
    }
    input_event_user recs[3];
    ssize_t got = 0;
    unsigned to_reader = instructions_sleeping([&] {
        input_event(f.dev, EV_MSC, MSC_SCAN, 0x1e);
        input_report_key(f.dev, 6, (v++) & 1);
        input_sync(f.dev);
        loff_t pos = 0;
        got = vfs_read(fp, reinterpret_cast<char*>(recs), sizeof(recs), &pos);
        f.reset();
    }, 32);
    set_fs(old);
    KT_EXPECT_EQ(t, got, static_cast<ssize_t>(sizeof(recs)));
    KT_EXPECT_EQ(t, recs[1].code, 6u);
    printk(KERN_INFO "ktest_bench: input core to an event-node reader, key event (3 records read): %u instructions\n",
           to_reader);
    ignore_result(filp_close(fp, nullptr));
    set_fs(KERNEL_DS);
    sys_unlink(path);
    set_fs(old);
}

// Slot assignment on a tracking touchpad of four slots: two contacts next
// to the active ones keep their slots (given in the other order), a third
// takes the first free slot; too many positions and an untracked device
// are refused.
namespace {
void four_tracked_slots(input_dev* dev) {
    input_set_abs_params(dev, ABS_MT_POSITION_X, 0, 1000, 0, 0);
    input_set_abs_params(dev, ABS_MT_POSITION_Y, 0, 1000, 0, 0);
    if (input_mt_init_slots(dev, 4, INPUT_MT_POINTER | INPUT_MT_TRACK)) dev->name = "kt-input-failed";
}
void touch(input_dev* dev, int slot, int x, int y) {
    input_event(dev, EV_ABS, ABS_MT_SLOT, slot);
    input_mt_report_slot_state(dev, 0, true);  // a finger
    input_event(dev, EV_ABS, ABS_MT_POSITION_X, x);
    input_event(dev, EV_ABS, ABS_MT_POSITION_Y, y);
}
}  // namespace

KTEST_SUITE(slot_assignment) {
    fixture f(four_tracked_slots);
    KT_ASSERT(t, f.ok && f.dev->mt && f.dev->mt->red);
    touch(f.dev, 1, 100, 100);
    touch(f.dev, 2, 800, 800);
    input_mt_sync_frame(f.dev);
    input_sync(f.dev);
    const input_mt_pos pos[3] = {{805, 790}, {500, 100}, {96, 104}};
    int slots[3] = {9, 9, 9};
    KT_EXPECT_EQ(t, input_mt_assign_slots(f.dev, slots, pos, 3, 20), 0);
    KT_EXPECT_EQ(t, slots[0], 2);
    KT_EXPECT_EQ(t, slots[1], 0);
    KT_EXPECT_EQ(t, slots[2], 1);
    const input_mt_pos many[5] = {};
    KT_EXPECT_EQ(t, input_mt_assign_slots(f.dev, slots, many, 5, 20), -EINVAL);
    KT_EXPECT_EQ(t, input_mt_assign_slots(f.dev, slots, many, 0, 20), 0);
    input_dev* bare = input_allocate_device();  // no slots at all
    KT_ASSERT(t, bare);
    KT_EXPECT_EQ(t, input_mt_assign_slots(bare, slots, pos, 1, 20), -ENXIO);
    input_free_device(bare);
}
