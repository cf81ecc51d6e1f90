// Congestion waits: wait_iff_congested sleeps only while some device is
// congested and reclaim saw the zone congested; otherwise it gives the
// caller its time back at once.
#include <ulvek/backing-dev.h>
#include <ulvek/jiffies.h>
#include <ulvek/mm.h>
#include <ulvek/mmzone.h>

#include "ram_disk_fixture.h"

KTEST_SUITE(wait_iff_congested_sleeps_only_when_congested) {
    ram_disk_node d("pccong", 62, 64);
    KT_ASSERT(t, d.ok());
    backing_dev_info* bdi = &d.rd()->queue->backing_info;
    page* p = alloc_page(GFP_KERNEL);
    KT_ASSERT(t, p != nullptr);
    zone* z = page_zone(p);
    // No device congested: no sleep, the timeout comes back.
    unsigned long start = jiffies;
    KT_EXPECT(t, wait_iff_congested(z, 0, 20) > 10);
    KT_EXPECT(t, static_cast<long>(jiffies - start) < 10);
    // A congested device but the zone not marked: no sleep either.
    set_bdi_congested(bdi, 0);
    start = jiffies;
    KT_EXPECT(t, wait_iff_congested(z, 0, 20) > 10);
    KT_EXPECT(t, static_cast<long>(jiffies - start) < 10);
    // Both: the whole timeout is slept.
    set_bit(ZONE_CONGESTED, &z->flags);
    start = jiffies;
    KT_EXPECT_EQ(t, wait_iff_congested(z, 0, 5), 0);
    KT_EXPECT(t, static_cast<long>(jiffies - start) >= 5);
    clear_bit(ZONE_CONGESTED, &z->flags);
    clear_bdi_congested(bdi, 0);
    put_page(p);
}
