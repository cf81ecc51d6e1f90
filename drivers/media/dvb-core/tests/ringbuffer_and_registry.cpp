// The ring buffer's byte and packet modes, and the adapter registry:
// adapter numbers, instance ids, and a node whose class device cannot be
// made leaving nothing behind for an open to reach.
#include <ulvek/device.h>
#include <ulvek/dvb/dmxdev.h>
#include <ulvek/dvb/dvbdev.h>
#include <ulvek/dvb/frontend.h>
#include <ulvek/dvb/ringbuffer.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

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
