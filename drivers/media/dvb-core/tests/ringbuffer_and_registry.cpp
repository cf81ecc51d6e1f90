// The ring buffer's byte and packet modes, and the adapter registry:
// adapter numbers, instance ids, and a node whose class device cannot be
// made leaving nothing behind for an open to reach.
#include <ulvek/device.h>
#include <ulvek/dvb/dmxdev.h>
#include <ulvek/dvb/dvbdev.h>
#include <ulvek/fcntl.h>
#include <ulvek/dvb/frontend.h>
#include <ulvek/dvb/ringbuffer.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "fs/tests/fixture.h"

KTEST_SUITE(ringbuffer_bytes_and_packets) {
    u8 store[8], out[16];
    dvb_ringbuffer rb;
    dvb_ringbuffer_init(&rb, store, sizeof store);
    const u8 seven[7] = {1, 2, 3, 4, 5, 6, 7};
    dvb_ringbuffer_write(&rb, seven, 7);
    KT_EXPECT_EQ(t, dvb_ringbuffer_free(&rb), 0);
    KT_EXPECT_EQ(t, dvb_ringbuffer_avail(&rb), 7);
    dvb_ringbuffer_read(&rb, out, 5);
    // Across the end of the storage and back, in order.
    const u8 wrap[5] = {8, 9, 10, 11, 12};
    dvb_ringbuffer_write(&rb, wrap, 5);
    dvb_ringbuffer_read(&rb, out, 7);
    const u8 want[7] = {6, 7, 8, 9, 10, 11, 12};
    KT_EXPECT(t, memcmp(out, want, 7) == 0);
    KT_EXPECT_EQ(t, rb.pread, rb.pwrite);

    // Packets of 0 and 300 bytes in a ring whose size is no power of two,
    // started near its end so that the search position wraps before pread.
    static constinit u8 big[1001];
    static constinit u8 payload[300];
    for (int i = 0; i < 300; i++) payload[i] = u8(i);
    static constexpr int starts[] = {0, 990, 700};
    for (int start : starts) {
        dvb_ringbuffer_init(&rb, big, sizeof big);
        rb.pread = rb.pwrite = start;
        dvb_ringbuffer_pkt_write(&rb, payload, 0);
        dvb_ringbuffer_pkt_write(&rb, payload, 300);
        size_t len = 99;
        const ssize_t first = dvb_ringbuffer_pkt_next(&rb, size_t(-1), &len);
        KT_EXPECT_EQ(t, first, start);
        KT_EXPECT_EQ(t, len, 0u);
        const ssize_t second = dvb_ringbuffer_pkt_next(&rb, size_t(first), &len);
        KT_EXPECT_EQ(t, second, (start + 3) % 1001);
        KT_EXPECT_EQ(t, len, 300u);
        KT_EXPECT_EQ(t, dvb_ringbuffer_pkt_next(&rb, size_t(second), &len), -1);
        u8 got[300];
        KT_EXPECT_EQ(t, dvb_ringbuffer_pkt_read(&rb, size_t(second), 100, got, 300), 200);
        KT_EXPECT(t, memcmp(got, payload + 100, 200) == 0);
        KT_EXPECT_EQ(t, dvb_ringbuffer_pkt_read(&rb, size_t(second), 300, got, 10), 0);
        KT_EXPECT_EQ(t, dvb_ringbuffer_pkt_read(&rb, size_t(second), 301, got, 10), -EINVAL);
        // Disposing the second first keeps pread; then the first frees both.
        dvb_ringbuffer_pkt_dispose(&rb, size_t(second));
        KT_EXPECT_EQ(t, rb.pread, start);
        dvb_ringbuffer_pkt_dispose(&rb, size_t(first));
        KT_EXPECT(t, dvb_ringbuffer_empty(&rb));
    }
}

namespace {

constexpr s16 any[8] = {-1, -1, -1, -1, -1, -1, -1, -1};

int noop_open(inode*, file*) { return 0; }
const file_operations noop_fops = {.open = noop_open};
const dvb_device tmpl = {.fops = &noop_fops, .readers = 1, .writers = 1, .users = 1};

void free_device(device* d) { kfree(d); }

}  // namespace

KTEST_SUITE(adapter_numbers_and_ids) {
    static constinit dvb_adapter adaps[9];
    int nums[9];
    for (int i = 0; i < 8; i++) nums[i] = dvb_register_adapter(&adaps[i], "ktest", nullptr, nullptr, any);
    // Whatever numbers other adapters hold, the eight free ones were taken
    // lowest first, and a ninth adapter finds none.
    KT_EXPECT_EQ(t, dvb_register_adapter(&adaps[8], "ktest", nullptr, nullptr, any), -ENFILE);
    int got = 0;
    for (int i = 0; i < 8; i++)
        if (nums[i] >= 0) got++;
    // A request for a taken number falls through to the lowest free one.
    if (nums[3] >= 0) {
        dvb_unregister_adapter(&adaps[5]);
        const s16 want[8] = {s16(nums[3]), s16(nums[3]), -1};
        KT_EXPECT_EQ(t, dvb_register_adapter(&adaps[5], "ktest", nullptr, nullptr, want), nums[5]);
    }
    const s16 taken[8] = {s16(nums[0]), s16(nums[0]), s16(nums[0]), s16(nums[0]),
                          s16(nums[0]), s16(nums[0]), s16(nums[0]), s16(nums[0])};
    KT_EXPECT_EQ(t, dvb_register_adapter(&adaps[8], "ktest", nullptr, nullptr, taken), -ENFILE);
    for (int i = 0; i < 8; i++)
        if (nums[i] >= 0) dvb_unregister_adapter(&adaps[i]);
    KT_EXPECT(t, got > 0);

    // Instance ids per type, reused once free.
    dvb_adapter a;
    KT_ASSERT(t, dvb_register_adapter(&a, "ktest", nullptr, nullptr, any) >= 0);
    dvb_device *d0, *d1, *d2;
    KT_ASSERT(t, dvb_register_device(&a, &d0, &tmpl, nullptr, DVB_DEVICE_DEMUX) == 0);
    KT_ASSERT(t, dvb_register_device(&a, &d1, &tmpl, nullptr, DVB_DEVICE_DEMUX) == 0);
    KT_EXPECT_EQ(t, d0->id, 0u);
    KT_EXPECT_EQ(t, d1->id, 1u);
    dvb_unregister_device(d0);
    KT_ASSERT(t, dvb_register_device(&a, &d2, &tmpl, nullptr, DVB_DEVICE_DEMUX) == 0);
    KT_EXPECT_EQ(t, d2->id, 0u);
    dvb_unregister_device(d1);
    dvb_unregister_device(d2);
    KT_EXPECT(t, list_empty(&a.device_list));
    dvb_unregister_adapter(&a);
}

// A node whose class device cannot be made (the adapter's parent device
// is already gone from sysfs) is unwound: the call fails, the adapter's
// list stays empty and its minor goes to the next device; front ends and
// demux devices over such nodes fail and keep nothing.
KTEST_SUITE(failed_node_is_unwound) {
    auto* parent = static_cast<device*>(kzalloc(sizeof(device), GFP_KERNEL));
    auto* squatter = static_cast<device*>(kzalloc(sizeof(device), GFP_KERNEL));
    KT_ASSERT(t, parent && squatter);
    dvb_adapter a;
    const int num = dvb_register_adapter(&a, "ktest", nullptr, parent, any);
    KT_ASSERT(t, num >= 0);
    device_initialize(parent);
    parent->release = free_device;
    KT_ASSERT(t, dev_set_name(parent, "dvbtest-parent") == 0 && device_add(parent) == 0);
    device_del(parent);
    dvb_device* d = reinterpret_cast<dvb_device*>(1);
    const int err = dvb_register_device(&a, &d, &tmpl, nullptr, DVB_DEVICE_DEMUX);
    KT_EXPECT(t, err < 0);
    KT_EXPECT(t, d == nullptr);
    if (err == 0) dvb_unregister_device(d);
    KT_EXPECT(t, list_empty(&a.device_list));
    // The front end and the demux device built on such a node fail whole.
    static constinit dvb_frontend fe{};
    KT_EXPECT(t, dvb_register_frontend(&a, &fe) < 0);
    KT_EXPECT(t, fe.frontend_priv == nullptr);
    static constinit dvb_demux demux{};
    static constinit dmxdev dmxdev{};
    demux.filternum = demux.feednum = 2;
    KT_ASSERT(t, dvb_dmx_init(&demux) == 0);
    dmxdev.filternum = 2;
    dmxdev.demux = &demux.dmx;
    KT_EXPECT(t, dvb_dmxdev_init(&dmxdev, &a) < 0);
    KT_EXPECT(t, dmxdev.filter == nullptr && demux.users == 0 && list_empty(&a.device_list));
    dvb_dmx_release(&demux);
    kfree(squatter);
    a.device = nullptr;
    dvb_device* ok;
    KT_EXPECT_EQ(t, dvb_register_device(&a, &ok, &tmpl, nullptr, DVB_DEVICE_DEMUX), 0);
    dvb_unregister_device(ok);
    put_device(parent);
    dvb_unregister_adapter(&a);
}

namespace {

constexpr unsigned ioc(unsigned dir, unsigned size, unsigned nr) { return dir << 29 | size << 16 | 'o' << 8 | nr; }

// What the handler saw: its argument and the argument's first bytes.
struct seen_call {
    int calls;
    void* arg;
    u8 first[4];
    int result;
} seen;

int record_handler(file*, unsigned, void* arg) {
    seen.calls++;
    seen.arg = arg;
    if (arg && reinterpret_cast<unsigned long>(arg) > 0x1000) {
        memcpy(seen.first, arg, 4);
        static_cast<u8*>(arg)[0] ^= 0xFF;  // what a read command returns
    }
    return seen.result;
}

}  // namespace

// The ioctl copier: arguments copied in for every data direction (read
// ones too), copied back for read ones only, up to 128 bytes without an
// allocation and beyond through one; no data direction passes the value
// itself, an unknown one a null pointer; a fault calls nothing.
KTEST_SUITE(usercopy_and_open_counts) {
    kernel_ds_scope ds;
    static u8 user[200];
    const unsigned long arg = reinterpret_cast<unsigned long>(user);
    struct row {
        unsigned dir, size;
        bool copied_back;
    };
    static constexpr row rows[] = {{DVB_IOC_READ, 16, true}, {DVB_IOC_WRITE, 16, false}, {DVB_IOC_RW, 128, true},
                                   {DVB_IOC_RW, 129, true},  {DVB_IOC_READ, 200, true}};
    for (const row& r : rows) {
        seen = {};
        for (unsigned i = 0; i < sizeof user; i++) user[i] = u8(i + 1);
        KT_EXPECT_EQ(t, dvb_usercopy(nullptr, ioc(r.dir, r.size, 1), arg, record_handler), 0);
        KT_EXPECT(t, seen.calls == 1 && seen.arg && seen.arg != user);
        KT_EXPECT(t, seen.first[0] == 1 && seen.first[3] == 4);
        KT_EXPECT_EQ(t, user[0], r.copied_back ? u8(0xFE) : u8(1));
    }
    seen = {};
    KT_EXPECT_EQ(t, dvb_usercopy(nullptr, ioc(DVB_IOC_NONE, 0, 2), 42, record_handler), 0);
    KT_EXPECT(t, seen.arg == reinterpret_cast<void*>(42));
    KT_EXPECT_EQ(t, dvb_usercopy(nullptr, ioc(3, 16, 3), arg, record_handler), 0);
    KT_EXPECT(t, seen.calls == 2 && seen.arg == nullptr);
    seen.result = -ENOIOCTLCMD;
    KT_EXPECT_EQ(t, dvb_usercopy(nullptr, ioc(DVB_IOC_WRITE, 4, 4), arg, record_handler), -ENOTTY);
    seen = {};
    KT_EXPECT_EQ(t, dvb_usercopy(nullptr, ioc(DVB_IOC_WRITE, 8, 5), 0x10, record_handler), -EFAULT);
    KT_EXPECT_EQ(t, dvb_usercopy(nullptr, ioc(DVB_IOC_RW, 300, 5), 0x10, record_handler), -EFAULT);
    KT_EXPECT_EQ(t, seen.calls, 0);

    // A template's counts: one reader at a time; a release gives it back.
    dvb_device dev = tmpl;
    file rd = {}, rw = {};
    rd.private_data = rw.private_data = &dev;
    rd.f_flags = O_RDONLY;
    rw.f_flags = O_RDWR;
    KT_EXPECT_EQ(t, dvb_generic_open(nullptr, &rd), 0);
    KT_EXPECT_EQ(t, dvb_generic_open(nullptr, &rd), -EBUSY);  // no user left
    dev.users = 2;
    KT_EXPECT_EQ(t, dvb_generic_open(nullptr, &rd), -EBUSY);  // no reader left
    KT_EXPECT_EQ(t, dvb_generic_open(nullptr, &rw), 0);
    KT_EXPECT_EQ(t, dvb_generic_release(nullptr, &rd), 0);
    KT_EXPECT_EQ(t, dvb_generic_release(nullptr, &rw), 0);
    KT_EXPECT(t, dev.readers == 1 && dev.writers == 1 && dev.users == 3);
    KT_EXPECT_EQ(t, dvb_generic_open(nullptr, &rd), 0);
    file none = {};
    KT_EXPECT_EQ(t, dvb_generic_open(nullptr, &none), -ENODEV);
    KT_EXPECT_EQ(t, dvb_generic_ioctl(&rd, ioc(DVB_IOC_NONE, 0, 1), 0), -EINVAL);  // no kernel_ioctl
}

// Minors go in registration order across adapters; when all 256 are
// taken a registration fails with EINVAL and leaves the adapter's list as
// it was.
KTEST_SUITE(minors_run_out) {
    dvb_adapter a, b;
    KT_ASSERT(t, dvb_register_adapter(&a, "ktest", nullptr, nullptr, any) >= 0);
    KT_ASSERT(t, dvb_register_adapter(&b, "ktest", nullptr, nullptr, any) >= 0);
    static dvb_device* devs[DVB_MAX_MINORS + 1];
    int n = 0, err = 0;
    while (n <= DVB_MAX_MINORS) {
        err = dvb_register_device(n % 2 ? &b : &a, &devs[n], &tmpl, nullptr, DVB_DEVICE_DEMUX);
        if (err) break;
        n++;
    }
    KT_EXPECT_EQ(t, err, -EINVAL);
    KT_EXPECT(t, n > 2 && n <= DVB_MAX_MINORS);
    KT_EXPECT(t, devs[1]->minor > devs[0]->minor && devs[2]->minor > devs[1]->minor);
    int listed = 0;
    dvb_device* d;
    list_for_each_entry(d, &a.device_list, list_head) listed++;
    KT_EXPECT_EQ(t, listed, (n + 1) / 2);
    // A minor given back is the next one taken.
    const int freed = devs[1]->minor;
    dvb_unregister_device(devs[1]);
    KT_EXPECT_EQ(t, dvb_register_device(&a, &devs[1], &tmpl, nullptr, DVB_DEVICE_DEMUX), 0);
    KT_EXPECT_EQ(t, devs[1]->minor, freed);
    for (int i = 0; i < n; i++) dvb_unregister_device(devs[i]);
    KT_EXPECT(t, list_empty(&a.device_list) && list_empty(&b.device_list));
    dvb_unregister_adapter(&a);
    dvb_unregister_adapter(&b);
}
