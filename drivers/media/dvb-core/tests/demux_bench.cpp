// Demux throughput (a figure, run by make bench-demux): 4 MB of packets of
// one PID, one section each, through 1, 8 and 32 section filters of that
// PID, in megabytes per virtual second and guest cycles per packet.
#include <ulvek/ktest.h>
#include <ulvek/printk.h>
#include <ulvek/timekeeping.h>
#include <ulvek/vmalloc.h>

#include "demux_fixture.h"
#include "mm/slab.h"

using namespace dvbtest;

namespace {

constinit fixture bench{};
constexpr size_t PACKETS = 4 * 1024 * 1024 / TS;
constexpr u64 CPU_MHZ = 400;

}  // namespace

KTEST_LONG_SUITE(bench_demux_throughput) {
    auto* data = static_cast<u8*>(vmalloc(PACKETS * TS));
    KT_ASSERT(t, data);
    for (size_t i = 0; i < PACKETS; i++) {
        u8 sec[184];
        const size_t l = section(sec, u8(0x40 + i % 32), 160, true, u8(i));
        u8 pl[184];
        memset(pl, 0xff, sizeof pl);
        pl[0] = 0;
        memcpy(pl + 1, sec, l);
        packet(data + i * TS, 0x100, true, u8(i), pl, sizeof pl);
    }
    static constexpr int counts[] = {1, 8, 32};
    for (int n : counts) {
        KT_ASSERT(t, bench.init(40));
        bench.sec.count_only = true;
        for (int k = 0; k < n; k++) {
            dmx_section_filter* f;
            dmx_section_feed* feed;
            if (k == 0) {
                feed = bench.sec_feed(0x100, 1, &f, u8(0x40 + k), 0xff, 0xff);
                KT_ASSERT(t, feed);
            } else {
                feed = &container_of(bench.demux.feed_list.next, dvb_demux_feed, list_head)->feed.sec;
                feed->stop_filtering(feed);
                KT_ASSERT(t, feed->allocate_filter(feed, &f) == 0);
                memset(f->filter_value, 0, 18);
                memset(f->filter_mask, 0, 18);
                memset(f->filter_mode, 0xff, 18);
                f->filter_value[0] = u8(0x40 + k);
                f->filter_mask[0] = 0xff;
                KT_ASSERT(t, feed->start_filtering(feed) == 0);
            }
        }
        alloc_counter allocs;
        allocs.start();
        const s64 t0 = ktime_get();
        dvb_dmx_swfilter(&bench.demux, data, PACKETS * TS);
        const s64 ns = ktime_get() - t0;
        const unsigned long allocations = allocs.stop();
        KT_EXPECT_EQ(t, allocations, 0ul);
        const unsigned want = unsigned(PACKETS * unsigned(n) / 32);
        KT_EXPECT(t, bench.sec.calls >= want && bench.sec.calls <= want + 32);
        const u64 kb_per_s = ns > 0 ? u64(PACKETS * TS) * 1000000ULL / u64(ns) : 0;
        pr_info("demux-bench: %d filters: %llu.%03llu MB/s, %llu cycles per packet, %u sections, %lu allocations\n", n,
                (unsigned long long)(kb_per_s / 1000), (unsigned long long)(kb_per_s % 1000),
                (unsigned long long)(u64(ns) * CPU_MHZ / 1000 / PACKETS), bench.sec.calls, allocations);
        bench.release();
    }
    vfree(data);
}
