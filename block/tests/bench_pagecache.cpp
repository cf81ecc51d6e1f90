// Page-cache figures on the RAM disk, in simulator instructions (twice the
// CP0 Count delta) per 4 KiB and virtual time; nothing here fails on speed.
#include <asm/timex.h>
#include <ulvek/delay.h>
#include <ulvek/jiffies.h>
#include <ulvek/printk.h>
#include <ulvek/writeback.h>

#include "../../tests/kernel/cpu-pin.h"
#include "ram_disk_fixture.h"

namespace {

// Guest instructions per virtual second at the default clock.
constexpr unsigned long long INSTR_PER_SEC = 400000000ULL;

void report(const char* what, u32 cycles, unsigned long pages) {
    unsigned long long instr = cycles * 2ULL;
    unsigned long long kib_per_s = pages * 4ULL * INSTR_PER_SEC / (instr ? instr : 1);
    printk(KERN_INFO "bench: %-34s %6llu instructions/4KiB, %6llu virtual KiB/s\n", what, instr / pages, kib_per_s);
}

}  // namespace

KTEST_SUITE(bench_pagecache_sequential) {
    kernel_ds_scope ds;
    cpu_pin pin(0);  // timed with this CPU's Count
    constexpr unsigned long kPages = 256;  // 1 MiB
    ram_disk_node d("pcbench", 10, 4096);
    KT_ASSERT(t, d.ok());
    static char buf[4096];
    long fd = d.open();
    KT_ASSERT(t, fd >= 0);
    unsigned long ok = 0;
    u32 start = static_cast<u32>(get_cycles());
    for (unsigned long k = 0; k < kPages; k++) ok += pwrite_at(fd, buf, 4096, k * 4096) == 4096;
    u32 wr = static_cast<u32>(get_cycles()) - start;
    start = static_cast<u32>(get_cycles());
    KT_EXPECT_EQ(t, sys_fsync(fd), 0);
    u32 wb = static_cast<u32>(get_cycles()) - start;
    start = static_cast<u32>(get_cycles());
    for (unsigned long k = 0; k < kPages; k++) ok += pread_at(fd, buf, 4096, k * 4096) == 4096;
    u32 cached = static_cast<u32>(get_cycles()) - start;
    ignore_result(sys_close(fd));
    fd = d.open(O_RDONLY);  // the last close dropped the cache
    start = static_cast<u32>(get_cycles());
    for (unsigned long k = 0; k < kPages; k++) ok += sys_read(fd, buf, 4096) == 4096;
    u32 cold = static_cast<u32>(get_cycles()) - start;
    ignore_result(sys_close(fd));
    // Direct I/O in 64 KiB requests.
    constexpr unsigned long kChunk = 16;
    alignas(4096) static char dbuf[kChunk * 4096];
    fd = d.open(O_RDWR | O_DIRECT);
    KT_ASSERT(t, fd >= 0);
    start = static_cast<u32>(get_cycles());
    for (unsigned long k = 0; k < kPages; k += kChunk) ok += pwrite_at(fd, dbuf, sizeof(dbuf), k * 4096) == sizeof(dbuf);
    u32 dw = static_cast<u32>(get_cycles()) - start;
    start = static_cast<u32>(get_cycles());
    for (unsigned long k = 0; k < kPages; k += kChunk) ok += pread_at(fd, dbuf, sizeof(dbuf), k * 4096) == sizeof(dbuf);
    u32 dr = static_cast<u32>(get_cycles()) - start;
    ignore_result(sys_close(fd));
    KT_EXPECT_EQ(t, ok, 3 * kPages + 2 * kPages / kChunk);
    report("page cache write (dirtying)", wr, kPages);
    report("writeback by fsync", wb, kPages);
    report("read, cached", cached, kPages);
    report("read, cold (readahead)", cold, kPages);
    report("direct write (64 KiB requests)", dw, kPages);
    report("direct read (64 KiB requests)", dr, kPages);
}

// About 30 virtual seconds (the default expiry): a run of its own.
KTEST_LONG_SUITE(bench_writeback_latency) {
    kernel_ds_scope ds;
    ram_disk_node d("pclat", 11, 64);
    KT_ASSERT(t, d.ok());
    long fd = d.open();
    KT_ASSERT(t, fd >= 0);
    static char buf[4096];
    unsigned long w0 = d.writes();
    unsigned long start = jiffies;
    KT_EXPECT_EQ(t, pwrite_at(fd, buf, 4096, 0), 4096);
    // The flusher looks every dirty_writeback_centisecs and writes what has
    // been dirty for dirty_expire_centisecs.
    while (d.writes() == w0 && time_before(jiffies, start + 45 * HZ)) msleep(10);
    unsigned long ms = jiffies_to_msecs(jiffies - start);
    KT_EXPECT(t, d.writes() > w0);
    printk(KERN_INFO "bench: dirty page written back after %lu ms (interval %d cs, expiry %d cs)\n", ms,
           dirty_writeback_interval, dirty_expire_interval);
    ignore_result(sys_close(fd));
}
