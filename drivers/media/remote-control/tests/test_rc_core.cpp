// The remote-control core against recording input handles: private keymaps
// made from the built-in ones, the keycode methods up to the 1024-entry
// limit, receiver numbers, the protocol and filter files, key state with
// its release timer, toggles and autorepeat, and the raw path's queue,
// edges, filter and idle mode with a decoder that records what it is given.
#include <ulvek/delay.h>
#include <ulvek/errno.h>
#include <ulvek/input.h>
#include <ulvek/jiffies.h>
#include <ulvek/ktest.h>
#include <ulvek/rc-core.h>
#include <ulvek/string.h>

#include "tests/kernel/sysfs-files.h"

namespace {

// ---- a receiver with a recording handle on its input device ----

struct recorder {
    input_handle handle;
    input_queued_value seen[128];
    unsigned long at[128];  // jiffies of each value
    unsigned n;
};

recorder rec;
const char* rec_target;

void rec_events(input_handle*, const input_queued_value* vals, unsigned count) {
    for (unsigned i = 0; i < count && rec.n < ARRAY_SIZE(rec.seen); i++) {
        rec.at[rec.n] = jiffies;
        rec.seen[rec.n++] = vals[i];
    }
}

int rec_connect(input_handler* handler, input_dev* dev, const input_match_entry*) {
    // The first receiver of a suite is recorded, the others not.
    if (!rec_target || !dev->name || strcmp(dev->name, rec_target) || rec.handle.dev) return -ENODEV;
    rec.handle = {};
    rec.handle.dev = dev;
    rec.handle.handler = handler;
    rec.handle.name = "ktrc";
    int err = input_register_handle(&rec.handle);
    if (!err) err = input_open_device(&rec.handle);
    return err;
}

void rec_disconnect(input_handle* h) {
    input_close_device(h);
    input_unregister_handle(h);
    h->dev = nullptr;
}
int handler_users;

const input_match_entry rec_ids[] = {{.driver_info = 1}, {}};
input_handler rec_handler = {.events = rec_events, .connect = rec_connect, .disconnect = rec_disconnect,
                             .name = "ktrc", .id_table = rec_ids};

int opens, closes;
u64 last_change;
int drv_open(rc_dev*) { return ++opens, 0; }
void drv_close(rc_dev*) { closes++; }
int drv_change(rc_dev*, u64* type) {
    last_change = *type;
    return 0;
}
int filters_set;
int drv_filter(rc_dev*, rc_scancode_filter* f) {
    filters_set++;
    return f->mask == 0xdead ? -EINVAL : 0;  // one mask the hardware cannot take
}

struct receiver {
    rc_dev* dev = nullptr;
    bool ok = false;
    explicit receiver(const char* keymap, rc_driver_type type = RC_DRIVER_SCANCODE, bool methods = false) {
        if (!handler_users) rec = {};
        dev = rc_allocate_device();
        if (!dev) return;
        dev->input_name = "kt-rc";
        dev->driver_name = "ktrc";
        dev->map_name = keymap;
        dev->driver_type = type;
        if (methods) {
            dev->open = drv_open;
            dev->close = drv_close;
            dev->change_protocol = drv_change;
            dev->s_filter = drv_filter;
            dev->allowed_protocols = RC_BIT_RC5 | rc_bit(RC_TYPE_RC5X) | RC_BIT_NEC;
        }
        rec_target = "kt-rc";
        if (!handler_users && input_register_handler(&rec_handler)) return;
        handler_users++;
        if (rc_register_device(dev)) {
            rc_free_device(dev);
            dev = nullptr;
            drop_handler();
            return;
        }
        ok = true;
    }
    ~receiver() {
        if (!ok) return;
        rc_unregister_device(dev);
        drop_handler();
    }
    static void drop_handler() {
        if (--handler_users) return;
        input_unregister_handler(&rec_handler);
        rec_target = nullptr;
    }
    rc_map& map() { return dev->rc_map; }
    int get(u32 scancode, input_keymap_entry* ke) {
        *ke = {};
        ke->len = 4;
        memcpy(ke->scancode, &scancode, 4);
        return input_get_keycode(dev->input_dev, ke);
    }
    int set(u32 scancode, u32 keycode) {
        input_keymap_entry ke = {};
        ke.len = 4;
        ke.keycode = keycode;
        memcpy(ke.scancode, &scancode, 4);
        return input_set_keycode(dev->input_dev, &ke);
    }
    u32 key(u32 scancode) { return rc_g_keycode_from_table(dev, scancode); }
};

bool sorted_unique(const rc_map& m) {
    for (unsigned i = 1; i < m.len; i++) {
        if (m.scan[i - 1].scancode >= m.scan[i].scancode) return false;
    }
    for (unsigned i = 0; i < m.len; i++) {
        if (!m.scan[i].keycode) return false;
    }
    return true;
}

// The recorded values as "type:code:value" words, for comparing a whole sequence.
const char* seen_text(char* buf, size_t n, unsigned from = 0) {
    size_t at = 0;
    buf[0] = 0;
    for (unsigned i = from; i < rec.n && at < n; i++)
        at += scnprintf(buf + at, n - at, "%s%u:%u:%d", i > from ? " " : "", rec.seen[i].type, rec.seen[i].code,
                        rec.seen[i].value);
    return buf;
}

// Milliseconds from t0 to the first recorded value with this type, code
// and value; -1 when there is none.
long when(unsigned long t0, u16 type, u16 code, int value) {
    for (unsigned i = 0; i < rec.n; i++) {
        if (rec.seen[i].type == type && rec.seen[i].code == code && rec.seen[i].value == value)
            return static_cast<long>(rec.at[i] - t0);
    }
    return -1;
}

unsigned count(u16 type, u16 code, int value) {
    unsigned c = 0;
    for (unsigned i = 0; i < rec.n; i++) c += rec.seen[i].type == type && rec.seen[i].code == code && rec.seen[i].value == value;
    return c;
}

}  // namespace

KTEST_SUITE(private_keymaps_from_builtin_ones) {
    KT_EXPECT(t, rc_map_get("rc-hauppauge") != nullptr);
    KT_EXPECT_EQ(t, rc_map_get("rc-hauppauge")->size, 172u);
    KT_EXPECT_EQ(t, rc_map_get("rc-hauppauge")->rc_type, static_cast<unsigned>(RC_TYPE_RC5));
    KT_EXPECT(t, rc_map_get("rc-no-such-remote") == nullptr);
    struct {
        const char* name;
        unsigned len;
        u32 scancode;
        u32 keycode;  // of scancode in the private copy (0: none)
    } const cases[] = {
        {"rc-evga-indtube", 16, 0x18, 159},
        {"rc-evga-indtube", 16, 0x13, 212},
        {"rc-it913x-v2", 46, 0x866b18, 403},   // listed twice: the last pair wins
        {"rc-dib0700-rc5", 179, 0x064c, 0},    // keycode 0: left out
        {"rc-tumo", 0, 0, 0},                  // its one entry is no key
        {"rc-hauppauge", 172, 0x0545, 352},
        {"rc-no-such-remote", 1, 0x2a, 152},   // falls back to the core's own
        {"rc-tivo", 45, 0xa10cfa05, 217},
    };
    for (const auto& c : cases) {
        receiver r(c.name);
        if (!KT_EXPECT(t, r.ok)) continue;
        KT_EXPECT_EQ(t, r.map().len, c.len);
        KT_EXPECT(t, sorted_unique(r.map()));
        KT_EXPECT_EQ(t, r.key(c.scancode), c.keycode);
        // The table is a power of two of bytes holding the whole keymap.
        KT_EXPECT_EQ(t, r.map().alloc & (r.map().alloc - 1), 0u);
        KT_EXPECT_EQ(t, r.map().size * 8, r.map().alloc);
    }
    // A module's keymap naming its first scancode twice, with more pairs
    // than the smallest table holds: the early replacement must not shrink
    // the table it is still filling.
    static rc_keymap_entry dup_keys[40];
    for (u32 i = 0; i < ARRAY_SIZE(dup_keys); i++) dup_keys[i] = {i ? i : 1, 2 + i};
    static rc_map_list dup_map = {.list = {}, .map = {.scan = dup_keys, .size = ARRAY_SIZE(dup_keys), .len = 0,
                                                      .alloc = 0, .rc_type = RC_TYPE_NEC, .name = "kt-dup", .lock = {}}};
    KT_EXPECT_EQ(t, rc_map_register(&dup_map), 0);
    {
        receiver dup("kt-dup");
        if (KT_EXPECT(t, dup.ok)) {
            KT_EXPECT_EQ(t, dup.map().len, 39u);
            KT_EXPECT_EQ(t, dup.key(1), 3u);
            KT_EXPECT_EQ(t, dup.key(39), 41u);
            KT_EXPECT(t, sorted_unique(dup.map()));
        }
    }
    rc_map_unregister(&dup_map);
    // Every built-in keymap loads; names and sizes hold.
    receiver all("rc-evga-indtube");
    KT_ASSERT(t, all.ok);
    const struct {
        const char* name;
        unsigned size;
        unsigned type;
    } some[] = {{"rc-adstech-dvb-t-pci", 44, 0}, {"rc-imon-pad", 90, 1}, {"rc-streamzap", 35, 5},
                {"rc-nec-terratec-cinergy-xs", 85, 10}, {"rc-rc6-mce", 63, 17}, {"rc-su3000", 35, 3}};
    for (const auto& s : some) {
        rc_map* m = rc_map_get(s.name);
        if (!KT_EXPECT(t, m != nullptr)) continue;
        KT_EXPECT_EQ(t, m->size, s.size);
        KT_EXPECT_EQ(t, m->rc_type, s.type);
    }
}

KTEST_SUITE(keycode_methods_and_their_limits) {
    receiver r("rc-evga-indtube");
    KT_ASSERT(t, r.ok);
    input_keymap_entry ke;
    // A scancode without an entry: success, keycode 0, no index.
    KT_EXPECT_EQ(t, r.get(0x77, &ke), 0);
    KT_EXPECT_EQ(t, ke.keycode, 0u);
    KT_EXPECT_EQ(t, ke.index, 0xffffu);
    KT_EXPECT_EQ(t, r.get(0x12, &ke), 0);
    KT_EXPECT_EQ(t, ke.keycode, 116u);
    KT_EXPECT_EQ(t, ke.len, 4u);
    // By index: the first entry is the smallest scancode; past the end is refused.
    ke = {};
    ke.flags = INPUT_KEYMAP_BY_INDEX;
    KT_EXPECT_EQ(t, input_get_keycode(r.dev->input_dev, &ke), 0);
    KT_EXPECT_EQ(t, ke.scancode[0], 0x02u);
    ke.index = 16;
    KT_EXPECT_EQ(t, input_get_keycode(r.dev->input_dev, &ke), -EINVAL);
    // Scancodes of 1 and 2 bytes, and a length that is none of those.
    ke = {};
    ke.len = 1;
    ke.scancode[0] = 0x14;
    KT_EXPECT_EQ(t, input_get_keycode(r.dev->input_dev, &ke), 0);
    KT_EXPECT_EQ(t, ke.keycode, 113u);
    ke.len = 3;
    KT_EXPECT_EQ(t, input_get_keycode(r.dev->input_dev, &ke), -EINVAL);

    // Replacing a key: the old one leaves the key bitmap unless another entry has it.
    KT_EXPECT_EQ(t, r.set(0x12, 30), 0);
    KT_EXPECT(t, !input_test_bit(116, r.dev->input_dev->keybit));
    KT_EXPECT(t, input_test_bit(30, r.dev->input_dev->keybit));
    // Keycodes 0 and 240 delete; 240 is "unknown".
    KT_EXPECT_EQ(t, r.set(0x12, 240), 0);
    KT_EXPECT_EQ(t, r.map().len, 15u);
    KT_EXPECT_EQ(t, r.set(0x13, 0), 0);
    KT_EXPECT_EQ(t, r.map().len, 14u);

    // Growth in powers of two up to 1024 entries, then -ENOMEM with the table as it was.
    int err = 0;
    for (u32 s = 0x1000; r.map().len < 1024 && !err; s++) err = r.set(s, 1 + s % 200);
    KT_EXPECT_EQ(t, err, 0);
    KT_EXPECT_EQ(t, r.map().len, 1024u);
    KT_EXPECT_EQ(t, r.map().alloc, 8192u);
    KT_EXPECT_EQ(t, r.set(0x7fffffff, 5), -ENOMEM);
    KT_EXPECT_EQ(t, r.map().len, 1024u);
    KT_EXPECT_EQ(t, r.key(0x7fffffff), 0u);
    // An existing scancode can still change while the table is full.
    KT_EXPECT_EQ(t, r.set(0x1000, 7), 0);
    KT_EXPECT_EQ(t, r.key(0x1000), 7u);
    KT_EXPECT(t, sorted_unique(r.map()));
    // Deleting shrinks the table again, never below 256 bytes.
    for (u32 s = 0x1000; s < 0x1000 + 1010; s++) KT_EXPECT_EQ(t, r.set(s, 0), 0);
    KT_EXPECT_EQ(t, r.map().len, 14u);
    KT_EXPECT(t, r.map().alloc <= 512u);
    for (u32 s = 0x1000 + 1010; s < 0x2000; s++) ignore_result(r.set(s, 0));
    KT_EXPECT_EQ(t, r.map().alloc, 256u);
    KT_EXPECT(t, sorted_unique(r.map()));
}

KTEST_SUITE(receiver_numbers_and_open_close) {
    sysfs_files sys("/sysrc");
    KT_ASSERT(t, sys.mounted());
    rc_dev* a = rc_allocate_device();
    rc_dev* b = rc_allocate_device();
    rc_dev* c = rc_allocate_device();
    KT_ASSERT(t, a && b && c);
    a->map_name = b->map_name = c->map_name = "rc-empty";
    KT_ASSERT(t, rc_register_device(a) == 0);
    KT_ASSERT(t, rc_register_device(b) == 0);
    KT_EXPECT_EQ(t, a->devno, 0ul);
    KT_EXPECT_EQ(t, b->devno, 1ul);
    char buf[128];
    KT_EXPECT(t, sys.read("class/rc/rc1/uevent", buf, sizeof buf) > 0);
    KT_EXPECT(t, strstr(buf, "NAME=rc-empty") != nullptr);
    rc_unregister_device(a);
    KT_ASSERT(t, rc_register_device(c) == 0);
    KT_EXPECT_EQ(t, c->devno, 0ul);
    rc_unregister_device(b);
    rc_unregister_device(c);
    // Missing keymap name: refused; a never-registered receiver is freed.
    rc_dev* d = rc_allocate_device();
    KT_ASSERT(t, d);
    KT_EXPECT_EQ(t, rc_register_device(d), -EINVAL);
    rc_free_device(d);
    KT_EXPECT_EQ(t, rc_register_device(nullptr), -EINVAL);

    // The driver's open runs for the first user only, close for the last.
    opens = closes = 0;
    receiver r("rc-empty", RC_DRIVER_SCANCODE, true);
    KT_ASSERT(t, r.ok);
    KT_EXPECT_EQ(t, opens, 1);  // the recording handle opened the input device
    KT_EXPECT_EQ(t, rc_open(r.dev), 0);
    KT_EXPECT_EQ(t, opens, 1);
    rc_close(r.dev);
    KT_EXPECT_EQ(t, closes, 0);
}

KTEST_SUITE(protocol_and_filter_files) {
    sysfs_files sys("/sysrc");
    KT_ASSERT(t, sys.mounted());
    receiver r("rc-hauppauge", RC_DRIVER_SCANCODE, true);
    KT_ASSERT(t, r.ok);
    char path[64], buf[128];
    snprintf(path, sizeof path, "class/rc/rc%lu/protocols", r.dev->devno);
    // Registration enabled the keymap's protocol through the driver.
    KT_EXPECT_EQ(t, r.dev->enabled_protocols, RC_BIT_RC5);
    KT_EXPECT(t, sys.read(path, buf, sizeof buf) > 0);
    KT_EXPECT_STREQ(t, buf, "[rc-5] nec\n");
    struct {
        const char* write;
        long result;  // 0: the whole length
        u64 enabled;
        const char* shown;
    } const cases[] = {
        {"+nec -rc-5\n", 0, RC_BIT_NEC, "rc-5 [nec]\n"},
        {"RC-5\n", 0, RC_BIT_RC5 | rc_bit(RC_TYPE_RC5X), "[rc-5] nec\n"},
        {"NeC", 0, RC_BIT_NEC, "rc-5 [nec]\n"},
        {"foo\n", -EINVAL, RC_BIT_NEC, "rc-5 [nec]\n"},
        {"+rc-5 foo\n", -EINVAL, RC_BIT_NEC, "rc-5 [nec]\n"},
        {"\n", -EINVAL, RC_BIT_NEC, "rc-5 [nec]\n"},
        {"+rc-5 nec +rc-6\n", 0, RC_BIT_NEC | rc_bit(RC_TYPE_RC6_0) | rc_bit(RC_TYPE_RC6_6A_20) |
                                     rc_bit(RC_TYPE_RC6_6A_24) | rc_bit(RC_TYPE_RC6_6A_32) | rc_bit(RC_TYPE_RC6_MCE),
         "rc-5 [nec]\n"},
        {"none\n", 0, 0, "rc-5 nec\n"},
    };
    for (const auto& c : cases) {
        long got = sys.write(path, c.write);
        KT_EXPECT_EQ(t, got, c.result ? c.result : static_cast<long>(strlen(c.write)));
        KT_EXPECT_EQ(t, r.dev->enabled_protocols, c.enabled);
        KT_EXPECT(t, sys.read(path, buf, sizeof buf) > 0);
        KT_EXPECT_STREQ(t, buf, c.shown);
    }
    // Filters: none while no protocol is enabled, then data and mask kept.
    snprintf(path, sizeof path, "class/rc/rc%lu/filter", r.dev->devno);
    KT_EXPECT_EQ(t, sys.write(path, "0x12\n"), -EINVAL);
    KT_EXPECT_EQ(t, sys.write(path, "0\n"), 2);
    snprintf(path, sizeof path, "class/rc/rc%lu/protocols", r.dev->devno);
    KT_EXPECT_EQ(t, sys.write(path, "nec\n"), 4);
    snprintf(path, sizeof path, "class/rc/rc%lu/filter", r.dev->devno);
    KT_EXPECT_EQ(t, sys.write(path, "0x12\n"), 5);
    snprintf(path, sizeof path, "class/rc/rc%lu/filter_mask", r.dev->devno);
    KT_EXPECT_EQ(t, sys.write(path, "0xff"), 4);
    KT_EXPECT_EQ(t, sys.write(path, "0xdead"), -EINVAL);  // refused by the driver: old filter kept
    KT_EXPECT_EQ(t, sys.write(path, "zz"), -EINVAL);
    KT_EXPECT(t, sys.read(path, buf, sizeof buf) > 0);
    KT_EXPECT_STREQ(t, buf, "0xff\n");
    // Enabling no protocol clears the filter.
    snprintf(path, sizeof path, "class/rc/rc%lu/protocols", r.dev->devno);
    KT_EXPECT_EQ(t, sys.write(path, "none"), 4);
    KT_EXPECT_EQ(t, r.dev->scancode_filter.mask, 0u);
    KT_EXPECT_EQ(t, r.dev->scancode_filter.data, 0u);
    // A receiver without the methods has no filter files and refuses protocol changes.
    receiver plain("rc-empty");
    KT_ASSERT(t, plain.ok);
    snprintf(path, sizeof path, "class/rc/rc%lu/filter", plain.dev->devno);
    KT_EXPECT_EQ(t, sys.read(path, buf, sizeof buf), -ENOENT);
    snprintf(path, sizeof path, "class/rc/rc%lu/protocols", plain.dev->devno);
    KT_EXPECT_EQ(t, sys.write(path, "nec"), -EINVAL);
}

KTEST_SUITE(key_down_release_toggle_and_repeat) {
    receiver r("rc-evga-indtube");
    KT_ASSERT(t, r.ok);
    char buf[256];
    // A key: scan code, press, report; released 250 ms later.
    unsigned long t0 = jiffies;
    rc_keydown(r.dev, RC_TYPE_UNKNOWN, 0x12, 0);
    KT_EXPECT_STREQ(t, seen_text(buf, sizeof buf), "4:4:18 1:116:1 0:0:0");
    msleep(400);
    long up = when(t0, EV_KEY, 116, 0);
    KT_EXPECT(t, up >= 250 && up <= 260);
    KT_EXPECT_STREQ(t, seen_text(buf, sizeof buf, 3), "1:116:0 0:0:0");

    // The same code again within the time-out only refreshes it; a new
    // toggle is a new press, another code a release and another press.
    rec.n = 0;
    rc_keydown(r.dev, RC_TYPE_UNKNOWN, 0x14, 1);
    msleep(100);
    rc_keydown(r.dev, RC_TYPE_UNKNOWN, 0x14, 1);
    rc_keydown(r.dev, RC_TYPE_UNKNOWN, 0x14, 0);
    rc_keydown(r.dev, RC_TYPE_UNKNOWN, 0x1d, 0);
    KT_EXPECT_STREQ(t, seen_text(buf, sizeof buf),
                    "4:4:20 1:113:1 0:0:0 4:4:20 0:0:0 1:113:0 4:4:20 1:113:1 0:0:0 1:113:0 4:4:29 1:115:1 0:0:0");
    // A scancode without a key: the scan code alone, and the held key goes.
    rec.n = 0;
    rc_keydown(r.dev, RC_TYPE_UNKNOWN, 0x77, 0);
    KT_EXPECT_STREQ(t, seen_text(buf, sizeof buf), "1:115:0 4:4:119 0:0:0");
    KT_EXPECT(t, !r.dev->keypressed);

    // rc_repeat without a key: the scan code of the last key, and no timer.
    msleep(300);
    KT_EXPECT(t, !r.dev->timer_keyup.link.next);
    rec.n = 0;
    rc_repeat(r.dev);
    KT_EXPECT_STREQ(t, seen_text(buf, sizeof buf), "4:4:29 0:0:0");
    KT_EXPECT(t, !r.dev->timer_keyup.link.next);

    // Held by repeated frames every 100 ms for a second: one press, the
    // input core's repeats after 500 ms and every 125 ms, and the release
    // 250 ms after the last frame.
    rec.n = 0;
    t0 = jiffies;
    for (int i = 0; i < 10; i++) {
        rc_keydown(r.dev, RC_TYPE_UNKNOWN, 0x1a, 0);
        msleep(100);
    }
    msleep(300);
    KT_EXPECT_EQ(t, count(EV_KEY, 402, 1), 1u);
    KT_EXPECT_EQ(t, count(EV_KEY, 402, 0), 1u);
    unsigned repeats = count(EV_KEY, 402, 2);
    KT_EXPECT(t, repeats >= 6 && repeats <= 7);
    long first = when(t0, EV_KEY, 402, 2);
    KT_EXPECT(t, first >= 500 && first <= 510);
    long up2 = when(t0, EV_KEY, 402, 0);
    KT_EXPECT(t, up2 >= 1150 && up2 <= 1260);
    // rc_repeat keeps a held key: the release moves with it.
    rec.n = 0;
    rc_keydown(r.dev, RC_TYPE_UNKNOWN, 0x05, 0);
    msleep(200);
    rc_repeat(r.dev);
    msleep(200);
    KT_EXPECT_EQ(t, count(EV_KEY, 403, 0), 0u);
    msleep(100);
    KT_EXPECT_EQ(t, count(EV_KEY, 403, 0), 1u);
    // rc_keydown_notimeout waits for rc_keyup.
    rec.n = 0;
    rc_keydown_notimeout(r.dev, RC_TYPE_UNKNOWN, 0x05, 0);
    msleep(400);
    KT_EXPECT_EQ(t, count(EV_KEY, 403, 0), 0u);
    rc_keyup(r.dev);
    KT_EXPECT_EQ(t, count(EV_KEY, 403, 0), 1u);
}

namespace {

// A decoder that records the samples it is handed.
ir_raw_event samples[64];
unsigned n_samples;
rc_dev* registered_on;
int decode(rc_dev*, ir_raw_event ev) {
    if (n_samples < ARRAY_SIZE(samples)) samples[n_samples++] = ev;
    return 0;
}
int raw_register(rc_dev* dev) { return registered_on = dev, 0; }
int raw_unregister(rc_dev*) { return registered_on = nullptr, 0; }
ir_raw_handler recorder_decoder = {.list = {}, .protocols = RC_BIT_NEC, .decode = decode,
                                   .raw_register = raw_register, .raw_unregister = raw_unregister};

bool wait_samples(unsigned n) {
    for (int i = 0; i < 100 && n_samples < n; i++) msleep(1);
    return n_samples == n;
}

int idles;
void drv_idle(rc_dev*, bool) { idles++; }

}  // namespace

KTEST_SUITE(raw_path) {
    sysfs_files sys("/sysrc");
    KT_ASSERT(t, sys.mounted());
    ir_raw_event ev = {};
    receiver scancode_rx("rc-empty");
    KT_ASSERT(t, scancode_rx.ok);
    KT_EXPECT_EQ(t, ir_raw_event_store(scancode_rx.dev, &ev), -EINVAL);
    KT_EXPECT_EQ(t, ir_raw_event_store_edge(scancode_rx.dev, IR_PULSE), -EINVAL);

    receiver r("rc-evga-indtube", RC_DRIVER_IR_RAW);
    KT_ASSERT(t, r.ok);
    r.dev->s_idle = drv_idle;
    char path[64], buf[64];
    snprintf(path, sizeof path, "class/rc/rc%lu/protocols", r.dev->devno);
    // No decoder: nothing offered; the keymap's protocol and tumo are enabled.
    KT_EXPECT(t, sys.read(path, buf, sizeof buf) > 0);
    KT_EXPECT_STREQ(t, buf, "\n");
    KT_EXPECT_EQ(t, r.dev->enabled_protocols, RC_BIT_UNKNOWN | RC_BIT_TUMO);
    // A decoder registering later meets the receiver and offers its protocols.
    n_samples = 0;
    KT_EXPECT_EQ(t, ir_raw_handler_register(&recorder_decoder), 0);
    KT_EXPECT(t, registered_on == r.dev);
    KT_EXPECT(t, sys.read(path, buf, sizeof buf) > 0);
    KT_EXPECT_STREQ(t, buf, "nec\n");
    KT_EXPECT_EQ(t, sys.write(path, "nec"), 3);  // any set is taken

    // Edges: the first is a reset, then durations of the kind that ended.
    KT_EXPECT_EQ(t, ir_raw_event_store_edge(r.dev, IR_PULSE), 0);
    msleep(2);
    KT_EXPECT_EQ(t, ir_raw_event_store_edge(r.dev, IR_SPACE), 0);
    msleep(1);
    KT_EXPECT_EQ(t, ir_raw_event_store_edge(r.dev, IR_PULSE), 0);
    // After more than the autorepeat delay (500 ms): a reset again.
    msleep(600);
    KT_EXPECT_EQ(t, ir_raw_event_store_edge(r.dev, IR_SPACE), 0);
    ir_raw_event_handle(r.dev);
    KT_ASSERT(t, wait_samples(4));
    KT_EXPECT(t, samples[0].reset);
    KT_EXPECT(t, !samples[1].reset && samples[1].pulse);
    KT_EXPECT(t, samples[1].duration >= 2000000 && samples[1].duration < 4000000);
    KT_EXPECT(t, !samples[2].pulse);
    KT_EXPECT(t, samples[2].duration >= 1000000 && samples[2].duration < 3000000);
    KT_EXPECT(t, samples[3].reset);

    // The filter merges samples of one kind: pulse 500 µs + 300 µs is one
    // pulse of 800 µs, stored when the space comes.
    n_samples = 0;
    ir_raw_event p1 = {}, p2 = {}, s1 = {};
    p1.pulse = p2.pulse = 1;
    p1.duration = 500000;
    p2.duration = 300000;
    s1.duration = 200000;
    KT_EXPECT_EQ(t, ir_raw_event_store_with_filter(r.dev, &p1), 1);
    KT_EXPECT_EQ(t, ir_raw_event_store_with_filter(r.dev, &p2), 1);
    KT_EXPECT_EQ(t, ir_raw_event_store_with_filter(r.dev, &s1), 1);
    ir_raw_event_handle(r.dev);
    KT_ASSERT(t, wait_samples(1));
    KT_EXPECT(t, samples[0].pulse);
    KT_EXPECT_EQ(t, samples[0].duration, 800000u);

    // A space reaching the time-out enters idle mode: the space is stored
    // as a time-out, later spaces are ignored, and a pulse leaves idle.
    r.dev->timeout = 10000000;
    idles = 0;
    n_samples = 0;
    s1.duration = 12000000;
    KT_EXPECT_EQ(t, ir_raw_event_store_with_filter(r.dev, &s1), 1);
    KT_EXPECT(t, r.dev->idle);
    KT_EXPECT_EQ(t, ir_raw_event_store_with_filter(r.dev, &s1), 0);
    KT_EXPECT_EQ(t, ir_raw_event_store_with_filter(r.dev, &p1), 1);
    KT_EXPECT(t, !r.dev->idle);
    KT_EXPECT_EQ(t, idles, 2);
    ir_raw_event_handle(r.dev);
    KT_ASSERT(t, wait_samples(1));
    KT_EXPECT(t, samples[0].timeout && !samples[0].pulse);
    KT_EXPECT_EQ(t, samples[0].duration, 200000u + 12000000u);

    // A full queue drops what does not fit (the thread is kept away by
    // storing without waking it).
    n_samples = 0;
    ir_raw_event p = {};
    p.pulse = 1;
    p.duration = 1000;
    int stored = 0, dropped = 0;
    for (int i = 0; i < 600; i++) {
        if (ir_raw_event_store(r.dev, &p) == 0)
            stored++;
        else
            dropped++;
    }
    KT_EXPECT(t, stored >= 512 && dropped > 0 && stored + dropped == 600);
    ir_raw_handler_unregister(&recorder_decoder);
    KT_EXPECT(t, registered_on == nullptr);
    KT_EXPECT(t, sys.read(path, buf, sizeof buf) > 0);
    KT_EXPECT_STREQ(t, buf, "\n");
}

namespace {

// A decoder still working on a frame while its receiver goes away: the key
// it reports then must not leave the release timer armed on a record that
// unregistration has given up.
rc_dev* slow_dev;
int slow_decode(rc_dev* dev, ir_raw_event ev) {
    if (!ev.reset || dev != slow_dev) return 0;
    msleep(20);
    rc_keydown(dev, RC_TYPE_NEC, 0x12, 0);
    return 0;
}
ir_raw_handler slow_decoder = {.list = {}, .protocols = RC_BIT_NEC, .decode = slow_decode, .raw_register = nullptr,
                               .raw_unregister = nullptr};

}  // namespace

KTEST_SUITE(raw_receiver_gone_while_decoding) {
    KT_ASSERT(t, ir_raw_handler_register(&slow_decoder) == 0);
    rc_dev* dev = rc_allocate_device();
    KT_ASSERT(t, dev);
    dev->map_name = "rc-evga-indtube";
    dev->driver_type = RC_DRIVER_IR_RAW;
    if (KT_EXPECT_EQ(t, rc_register_device(dev), 0)) {
        slow_dev = dev;
        get_device(&dev->dev);  // keep the record to look at it afterwards
        ir_raw_event_reset(dev);
        msleep(5);  // the thread is inside the decoder now
        rc_unregister_device(dev);
        KT_EXPECT(t, !timer_pending(&dev->timer_keyup));
        del_timer_sync(&dev->timer_keyup);
        slow_dev = nullptr;
        put_device(&dev->dev);
    } else {
        rc_free_device(dev);
    }
    ir_raw_handler_unregister(&slow_decoder);
}
