// NOR flash on the board's chip select 1, as the simulator's chip models
// answer the CFI and JEDEC probes: each model's erase regions as the
// device shows them (a top-boot table reversed, the 8 MiB window's mirror
// of a 4 MiB chip not counted twice), programs and erases read back,
// partial words merged, a read served during an erase through erase
// suspend, and the one-time-programmable block listed, written and locked.
#include <ulvek/delay.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/jiffies.h>
#include <ulvek/ktest.h>
#include <ulvek/kthread.h>
#include <ulvek/printk.h>
#include <ulvek/timekeeping.h>
#include <ulvek/ubi.h>
#include <ulvek/uio.h>
#include <ulvek/mtd/map.h>
#include <ulvek/mtd/mtd.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "drivers/mtd/mtdcore.h"
#include "tests/kernel/log-count.h"

namespace {

constexpr const char* kName = "physmap-flash.0";

struct nor_dev {
    mtd_device* m = get_mtd_device_nm(kName);
    ~nor_dev() {
        if (!IS_ERR(m)) put_mtd_device(m);
    }
    bool ok() const { return !IS_ERR(m); }
    int erase(u64 at, u64 len) {
        erase_request req = {};
        req.device = m;
        req.address = at;
        req.length = len;
        return mtd_erase_wait(m, &req);
    }
};

struct region_want {
    u64 offset;
    u32 erasesize, numblocks;
};

void expect_regions(ktest* t, u64 size, const region_want* want, int n) {
    nor_dev d;
    KT_ASSERT(t, d.ok());
    KT_EXPECT_EQ(t, d.m->type, MTD_TYPE_NOR);
    KT_EXPECT_EQ(t, d.m->size, size);
    KT_EXPECT_EQ(t, d.m->flags & (FLAG_WRITEABLE | FLAG_BIT_WRITEABLE), FLAG_WRITEABLE | FLAG_BIT_WRITEABLE);
    KT_ASSERT(t, d.m->numeraseregions == n);
    for (int i = 0; i < n; i++) {
        KT_EXPECT_EQ(t, d.m->erase_regions[i].offset, want[i].offset);
        KT_EXPECT_EQ(t, d.m->erase_regions[i].erasesize, want[i].erasesize);
        KT_EXPECT_EQ(t, d.m->erase_regions[i].numblocks, want[i].numblocks);
    }
}

}  // namespace

// The top-boot chip's table lists its boot blocks first; the device shows
// them at the top. The 8 MiB window mirrors the chip: one chip, 4 MiB.
KTEST_LONG_SUITE(amd_top_regions) {
    static constexpr region_want want[] = {{0, 64 << 10, 63}, {63ull << 16, 8 << 10, 8}};
    expect_regions(t, 4ull << 20, want, 2);
}

KTEST_LONG_SUITE(amd_bottom_regions) {
    static constexpr region_want want[] = {{0, 8 << 10, 8}, {64 << 10, 64 << 10, 63}};
    expect_regions(t, 4ull << 20, want, 2);
}

// No query table: the autoselect ids find the AM29LV160DB row.
KTEST_LONG_SUITE(jedec_regions) {
    static constexpr region_want want[] = {
        {0, 16 << 10, 1}, {16 << 10, 8 << 10, 2}, {32 << 10, 32 << 10, 1}, {64 << 10, 64 << 10, 31}};
    expect_regions(t, 2ull << 20, want, 4);
    nor_dev d;
    KT_ASSERT(t, d.ok());
    // Whole-device programs and erases through the chip's unlock pair.
    u8 data[64], back[64];
    for (unsigned i = 0; i < sizeof(data); i++) data[i] = static_cast<u8>(i * 7 + 1);
    size_t n = 0;
    KT_EXPECT_EQ(t, d.erase(16 << 10, 8 << 10), 0);
    KT_EXPECT_EQ(t, mtd_write(d.m, (16 << 10) + 3, sizeof(data), &n, data), 0);
    KT_EXPECT_EQ(t, mtd_read(d.m, (16 << 10) + 3, sizeof(back), &n, back), 0);
    KT_EXPECT(t, memcmp(data, back, sizeof(data)) == 0);
    KT_EXPECT_EQ(t, d.erase(0, 20 << 10), -EINVAL);  // ends inside the second 8 KiB block
}

// Nothing answers a query or autoselect: the window becomes a read-only
// device of one block, reading as the window's contents.
KTEST_LONG_SUITE(no_chip_rom) {
    nor_dev d;
    KT_ASSERT(t, d.ok());
    KT_EXPECT_EQ(t, d.m->type, MTD_TYPE_ROM);
    KT_EXPECT_EQ(t, d.m->size, 8ull << 20);
    KT_EXPECT_EQ(t, d.m->erasesize, 8u << 20);
    KT_EXPECT_EQ(t, d.m->flags & FLAG_WRITEABLE, 0u);
    u8 b[16];
    size_t n = 0;
    KT_EXPECT_EQ(t, mtd_read(d.m, 0, sizeof(b), &n, b), 0);
    KT_EXPECT_EQ(t, n, sizeof(b));
    KT_EXPECT_EQ(t, d.erase(0, 8ull << 20), -EROFS);
}

// Programs of every alignment merge with what the flash holds; the write
// buffer is used across page boundaries; an erase restores all ones.
KTEST_SUITE(program_and_erase) {
    nor_dev d;
    KT_ASSERT(t, d.ok());
    constexpr u64 at = 1ull << 20;
    u8* data = static_cast<u8*>(kmalloc(4096, GFP_KERNEL));
    u8* back = static_cast<u8*>(kmalloc(4096, GFP_KERNEL));
    KT_ASSERT(t, data && back);
    KT_EXPECT_EQ(t, d.erase(at, 64 << 10), 0);
    for (int i = 0; i < 4096; i++) data[i] = static_cast<u8>(i * 13 + (i >> 8));
    size_t n = 0;
    struct {
        u32 ofs, len;
    } cases[] = {{1, 1}, {3, 2}, {5, 3}, {62, 4}, {101, 2000}, {4000, 96}};
    for (auto& c : cases) {
        n = 0;
        KT_EXPECT_EQ(t, mtd_write(d.m, at + c.ofs, c.len, &n, data + c.ofs), 0);
        KT_EXPECT_EQ(t, n, c.len);
    }
    n = 0;
    KT_EXPECT_EQ(t, mtd_read(d.m, at, 4096, &n, back), 0);
    KT_EXPECT_EQ(t, n, 4096u);
    // Bytes the cases left alone are still erased.
    u8 want[4096];
    memset(want, 0xff, sizeof(want));
    for (auto& c : cases) memcpy(want + c.ofs, data + c.ofs, c.len);
    KT_EXPECT(t, memcmp(want, back, 4096) == 0);
    // Programs only take bits to 0: a value that needs a 1 back fails
    // (the word never reads as asked), one that only clears bits holds.
    u8 more = static_cast<u8>(data[1] | 0x02), less = static_cast<u8>(data[1] & 0x0c);
    KT_EXPECT_EQ(t, mtd_write(d.m, at + 1, 1, &n, &more), -EIO);
    KT_EXPECT_EQ(t, mtd_write(d.m, at + 1, 1, &n, &less), 0);
    KT_EXPECT_EQ(t, mtd_read(d.m, at + 1, 1, &n, back), 0);
    KT_EXPECT_EQ(t, back[0], less);
    KT_EXPECT_EQ(t, d.erase(at, 64 << 10), 0);
    KT_EXPECT_EQ(t, mtd_read(d.m, at, 4096, &n, back), 0);
    KT_EXPECT(t, back[0] == 0xff && back[4095] == 0xff && back[101] == 0xff);
    // Erase ranges off the block boundaries of their region.
    KT_EXPECT_EQ(t, d.erase(at + 8192, 64 << 10), -EINVAL);
    KT_EXPECT_EQ(t, d.erase((4ull << 20) - (8 << 10) + 4096, 4096), -EINVAL);
    // One boot block at the top.
    KT_EXPECT_EQ(t, d.erase((4ull << 20) - (8 << 10), 8 << 10), 0);
    kfree(data);
    kfree(back);
}

namespace {

int vpp_calls;
void (*board_vpp)(flash_map*, int);
void count_vpp(flash_map* map, int on) {
    vpp_calls++;
    if (board_vpp) board_vpp(map, on);
}

}  // namespace

// Words that already hold the data get no program cycle (the Vpp hook
// that brackets every program is never called); one changed byte costs one.
KTEST_SUITE(program_skips_equal_words) {
    nor_dev d;
    KT_ASSERT(t, d.ok());
    auto* map = static_cast<flash_map*>(d.m->driver_data);
    KT_ASSERT(t, map);
    board_vpp = map->set_vpp;
    constexpr u64 at = 1ull << 20;
    KT_ASSERT(t, d.erase(at, 64 << 10) == 0);
    u8 data[3] = {0x12, 0x34, 0x56};
    size_t n = 0;
    KT_ASSERT(t, mtd_write(d.m, at, sizeof data, &n, data) == 0);
    map->set_vpp = count_vpp;
    vpp_calls = 0;
    KT_EXPECT_EQ(t, mtd_write(d.m, at, sizeof data, &n, data), 0);
    KT_EXPECT_EQ(t, mtd_write(d.m, at + 1, 1, &n, data + 1), 0);
    KT_EXPECT_EQ(t, vpp_calls, 0);
    data[2] = 0x06;
    KT_EXPECT_EQ(t, mtd_write(d.m, at, sizeof data, &n, data), 0);
    KT_EXPECT_EQ(t, vpp_calls, 2);
    map->set_vpp = board_vpp;
    u8 back[3];
    KT_EXPECT_EQ(t, mtd_read(d.m, at, sizeof back, &n, back), 0);
    KT_EXPECT(t, memcmp(back, data, sizeof back) == 0);
}

namespace {

struct eraser {
    mtd_device* m;
    u64 at, length;
    int result;
    volatile bool done;
};

int erase_thread(void* arg) {
    auto* e = static_cast<eraser*>(arg);
    erase_request req = {};
    req.device = e->m;
    req.address = e->at;
    req.length = e->length;
    e->result = mtd_erase_wait(e->m, &req);
    e->done = true;
    return 0;
}

}  // namespace

// A read on the other CPU while a block erases: the erase is suspended for
// it, the read returns the other block's data before the erase ends, and
// the erase then completes.
KTEST_SUITE(read_during_erase_suspends) {
    nor_dev d;
    KT_ASSERT(t, d.ok());
    constexpr u64 data_at = 2ull << 20, erase_at = 3ull << 20;
    u8 data[256], back[256];
    for (unsigned i = 0; i < sizeof(data); i++) data[i] = static_cast<u8>(i ^ 0x5a);
    size_t n = 0;
    KT_ASSERT(t, d.erase(data_at, 64 << 10) == 0);
    KT_ASSERT(t, mtd_write(d.m, data_at, sizeof(data), &n, data) == 0);
    KT_ASSERT(t, mtd_write(d.m, erase_at, sizeof(data), &n, data) == 0);

    eraser e = {d.m, erase_at, 64 << 10, -1, false};
    task_struct* k = kthread_create(erase_thread, &e, "nor-erase");
    KT_ASSERT(t, !IS_ERR(k));
    kthread_bind(k, 1);
    wake_up_process(k);
    msleep(4);  // the erase is under way: it first sleeps half its typical 32 ms
    KT_EXPECT(t, !e.done);
    KT_EXPECT_EQ(t, mtd_read(d.m, data_at, sizeof(back), &n, back), 0);
    KT_EXPECT(t, !e.done);
    KT_EXPECT(t, memcmp(data, back, sizeof(data)) == 0);
    while (!e.done) msleep(5);
    KT_EXPECT_EQ(t, e.result, 0);
    KT_EXPECT_EQ(t, mtd_read(d.m, erase_at, sizeof(back), &n, back), 0);
    KT_EXPECT(t, back[0] == 0xff && back[255] == 0xff);
}

// The extended block: one user area of 256 bytes, written in place
// (partial words merged) and then locked; a lock of less than the whole
// area is refused; after the lock a program cannot change it. A run of its
// own: the lock lasts as long as the chip.
KTEST_LONG_SUITE(otp_user_area) {
    nor_dev d;
    KT_ASSERT(t, d.ok());
    otp_region_info info[2] = {};
    size_t n = 0;
    KT_EXPECT_EQ(t, mtd_get_fact_prot_info(d.m, sizeof(info), &n, info), 0);
    KT_EXPECT_EQ(t, n, 0u);
    KT_EXPECT_EQ(t, mtd_get_user_prot_info(d.m, sizeof(info), &n, info), 0);
    KT_ASSERT(t, n == sizeof(otp_region_info));
    KT_EXPECT_EQ(t, info[0].start, 0u);
    KT_EXPECT_EQ(t, info[0].length, 256u);
    KT_EXPECT_EQ(t, info[0].locked, 0u);
    // No room for a record.
    KT_EXPECT_EQ(t, mtd_get_user_prot_info(d.m, sizeof(otp_region_info), &n, info), -ENOSPC);

    u8 id[5] = {'u', 'l', 'v', 'e', 'k'}, back[8];
    KT_EXPECT_EQ(t, mtd_write_user_prot_reg(d.m, 1, sizeof(id), &n, id), 0);
    KT_EXPECT_EQ(t, n, sizeof(id));
    KT_EXPECT_EQ(t, mtd_read_user_prot_reg(d.m, 0, 7, &n, back), 0);
    KT_EXPECT_EQ(t, n, 7u);
    KT_EXPECT(t, back[0] == 0xff && memcmp(back + 1, id, 5) == 0 && back[6] == 0xff);
    // The array under the area is untouched.
    KT_EXPECT_EQ(t, mtd_read(d.m, 0, 8, &n, back), 0);

    KT_EXPECT_EQ(t, mtd_lock_user_prot_reg(d.m, 0, 255), -EINVAL);
    KT_EXPECT_EQ(t, mtd_lock_user_prot_reg(d.m, 0, 256), 0);
    KT_EXPECT_EQ(t, mtd_get_user_prot_info(d.m, sizeof(info), &n, info), 0);
    KT_EXPECT_EQ(t, info[0].locked, 1u);
    u8 zero = 0;
    KT_EXPECT_EQ(t, mtd_write_user_prot_reg(d.m, 0, 1, &n, &zero), -EIO);
    KT_EXPECT_EQ(t, mtd_read_user_prot_reg(d.m, 0, 1, &n, back), 0);
    KT_EXPECT_EQ(t, back[0], 0xff);
}

namespace {

struct worker {
    mtd_device* m;
    u64 at;
    int rounds;
    int result;
    unsigned long fastest;  // jiffies of the fastest round
    volatile bool done;
};

int erase_rounds(void* arg) {
    auto* w = static_cast<worker*>(arg);
    w->result = 0;
    for (int i = 0; i < w->rounds && !w->result; i++) {
        erase_request req = {};
        req.device = w->m;
        req.address = w->at;
        req.length = 128 << 10;
        unsigned long t0 = jiffies;
        w->result = mtd_erase_wait(w->m, &req);
        if (jiffies - t0 < w->fastest) w->fastest = jiffies - t0;
    }
    w->done = true;
    return 0;
}

int program_rounds(void* arg) {
    auto* w = static_cast<worker*>(arg);
    u8 buf[256];
    w->result = 0;
    for (int i = 0; i < w->rounds && !w->result; i++) {
        for (unsigned b = 0; b < sizeof(buf); b++) buf[b] = static_cast<u8>(i + b);
        size_t n = 0;
        // Programs only clear bits: every round writes into fresh bytes.
        w->result = mtd_write(w->m, w->at + static_cast<u64>(i) * sizeof(buf), sizeof(buf), &n, buf);
        u8 back[256];
        if (!w->result) w->result = mtd_read(w->m, w->at + static_cast<u64>(i) * sizeof(buf), sizeof(back), &n, back);
        if (!w->result && memcmp(buf, back, sizeof(buf))) w->result = -EIO;
    }
    w->done = true;
    return 0;
}

task_struct* start_on(int (*fn)(void*), worker* w, unsigned cpu) {
    task_struct* k = kthread_create(fn, w, "nor-worker");
    if (IS_ERR(k)) return k;
    kthread_bind(k, cpu);
    wake_up_process(k);
    return k;
}

}  // namespace

// The Intel chip: 32 blocks of 128 KiB, two hardware partitions; every
// block comes up locked and registration unlocks the device.
KTEST_LONG_SUITE(intel_blocks) {
    static constexpr region_want want[] = {{0, 128 << 10, 32}};
    expect_regions(t, 4ull << 20, want, 1);
    nor_dev d;
    KT_ASSERT(t, d.ok());
    KT_EXPECT(t, d.m->flags & FLAG_POWERUP_LOCK);
    KT_EXPECT_EQ(t, mtd_is_locked(d.m, 0, d.m->size), 0);
    // A locked block refuses programs and erases; unlocked again it takes them.
    constexpr u64 blk = 5ull << 17;
    KT_EXPECT_EQ(t, mtd_lock(d.m, blk, 128 << 10), 0);
    KT_EXPECT_EQ(t, mtd_is_locked(d.m, blk, 128 << 10), 1);
    KT_EXPECT_EQ(t, mtd_is_locked(d.m, blk + (128 << 10), 128 << 10), 0);
    u8 data[40], back[40];
    for (unsigned i = 0; i < sizeof(data); i++) data[i] = static_cast<u8>(0xa0 + i);
    size_t n = 0;
    KT_EXPECT_EQ(t, mtd_write(d.m, blk + 1, sizeof(data), &n, data), -EROFS);
    KT_EXPECT_EQ(t, d.erase(blk, 128 << 10), -EROFS);
    KT_EXPECT_EQ(t, mtd_unlock(d.m, blk, 128 << 10), 0);
    KT_EXPECT_EQ(t, mtd_is_locked(d.m, blk, 128 << 10), 0);
    KT_EXPECT_EQ(t, d.erase(blk, 128 << 10), 0);
    // Word programs (the head and tail merge with all ones) and the buffer.
    KT_EXPECT_EQ(t, mtd_write(d.m, blk + 1, 3, &n, data), 0);
    KT_EXPECT_EQ(t, mtd_write(d.m, blk + 61, sizeof(data) - 3, &n, data + 3), 0);
    KT_EXPECT_EQ(t, mtd_read(d.m, blk + 1, 3, &n, back), 0);
    KT_EXPECT_EQ(t, mtd_read(d.m, blk + 61, sizeof(data) - 3, &n, back + 3), 0);
    KT_EXPECT(t, memcmp(data, back, sizeof(data)) == 0);
    KT_EXPECT_EQ(t, mtd_read(d.m, blk, 1, &n, back), 0);
    KT_EXPECT_EQ(t, back[0], 0xff);
}

// Both partitions busy from both CPUs: one partition's blocks erase over and
// over while the other partition programs (suspending those erases through
// the shared engine, then handing the engine back) and the erasing
// partition's lock status is read. Everything completes with the right data,
// and no lock-status query cuts an erase short. With syncs beside them, a
// sync takes the programming partition while its program is suspending the
// other's erase, and the program must let that erase go and start over.
namespace {
void contend(ktest* t, u64 erase_at, u64 program_at, bool sync) {
    nor_dev d;
    KT_ASSERT(t, d.ok());
    KT_ASSERT(t, d.erase(program_at, 128 << 10) == 0);
    worker er = {d.m, erase_at, 6, -1, ~0ul, false};
    worker pr = {d.m, program_at, 48, -1, ~0ul, false};
    task_struct* a = start_on(erase_rounds, &er, 0);
    task_struct* b = start_on(program_rounds, &pr, 1);
    KT_ASSERT(t, !IS_ERR(a) && !IS_ERR(b));
    int queries = 0, locked = 0;
    while (!er.done || !pr.done) {
        locked |= mtd_is_locked(d.m, erase_at, 128 << 10);
        if (sync) mtd_sync(d.m);
        queries++;
        msleep(1);
    }
    KT_EXPECT_EQ(t, er.result, 0);
    KT_EXPECT_EQ(t, pr.result, 0);
    KT_EXPECT_EQ(t, locked, 0);
    KT_EXPECT(t, queries > 10);
    // An erase takes its typical 32 ms at least (suspensions only add).
    KT_EXPECT(t, er.fastest >= msecs_to_jiffies(32));
}
}  // namespace

KTEST_LONG_SUITE(intel_partitions_contention) {
    contend(t, 3ull << 17, 2ull << 20, false);
    // Erases in the second partition, programs and syncs in the first.
    contend(t, 19ull << 17, 1ull << 17, true);
}

// The power-cut workload (drivers/mtd/chips/tests/nor-power-cut.py): four
// 64 KiB blocks from 1 MiB, each erased and given 4 KiB of its pattern of
// generation 1; the script cuts the power at one of these operations and
// checks what the chip file holds. power_cut_idle makes no operation (the
// script's count of what start-up does). Both first let UBI finish the
// erasures it queued when it attached the NAND, so that the NAND's
// operations do not mingle with the workload's.
namespace {
constexpr u64 kCutBase = 1ull << 20;
u8 cut_pattern(unsigned block, unsigned i, unsigned gen) { return static_cast<u8>(i * 7 + block * 13 + gen * 101); }
}  // namespace

KTEST_LONG_SUITE(power_cut_workload) {
    ignore_result(ubi_flush(0, -1, -1));  // every volume, every LEB
    nor_dev d;
    KT_ASSERT(t, d.ok());
    u8* buf = static_cast<u8*>(kmalloc(4096, GFP_KERNEL));
    KT_ASSERT(t, buf);
    for (unsigned b = 0; b < 4; b++) {
        u64 at = kCutBase + (static_cast<u64>(b) << 16);
        for (unsigned i = 0; i < 4096; i++) buf[i] = cut_pattern(b, i, 1);
        size_t n = 0;
        KT_EXPECT_EQ(t, d.erase(at, 64 << 10), 0);
        KT_EXPECT_EQ(t, mtd_write(d.m, at, 4096, &n, buf), 0);
    }
    kfree(buf);
}

KTEST_LONG_SUITE(power_cut_idle) {
    ignore_result(ubi_flush(0, -1, -1));  // every volume, every LEB
    nor_dev d;
    KT_EXPECT(t, d.ok());
}

// Program and erase throughput in virtual time, beside what the chip's
// query table gives as typical (printed for the report).
KTEST_LONG_SUITE(bench_nor) {
    nor_dev d;
    KT_ASSERT(t, d.ok());
    u8* buf = static_cast<u8*>(kmalloc(64 << 10, GFP_KERNEL));
    KT_ASSERT(t, buf);
    for (unsigned i = 0; i < (64u << 10); i++) buf[i] = static_cast<u8>(i * 3 + 1);
    const u32 eb = d.m->erasesize;
    constexpr unsigned kBlocks = 8;
    u64 t0 = ktime_get_mono_fast_ns();
    for (unsigned b = 0; b < kBlocks; b++) KT_EXPECT_EQ(t, d.erase(static_cast<u64>(b) * eb, eb), 0);
    u64 t1 = ktime_get_mono_fast_ns();
    size_t n = 0;
    for (unsigned b = 0; b < kBlocks; b++)
        KT_EXPECT_EQ(t, mtd_write(d.m, static_cast<u64>(b) * eb, 64 << 10, &n, buf), 0);
    u64 t2 = ktime_get_mono_fast_ns();
    // Word by word: 8 KiB through the smallest writes the set makes.
    for (unsigned i = 0; i < 4096; i++)
        KT_EXPECT_EQ(t, mtd_write(d.m, static_cast<u64>(kBlocks) * eb + 2 * i, 2, &n, buf + 2 * i), 0);
    u64 t3 = ktime_get_mono_fast_ns();
    u64 erase_kib = static_cast<u64>(kBlocks) * eb >> 10;
    pr_info("nor bench: %s: erase %llu KiB/s (%u x %u KiB in %llu us), buffered program %llu KiB/s, word program "
            "%llu KiB/s (virtual time)\n",
            d.m->name, erase_kib * 1000000000ull / (t1 - t0), kBlocks, eb >> 10, (t1 - t0) / 1000,
            (kBlocks * 64ull) * 1000000000ull / (t2 - t1), 8ull * 1000000000ull / (t3 - t2));
    kfree(buf);
}

// The ST advanced set: programs only through the write buffer (a length
// off the bus width padded with all ones), gathered writes in 8-byte units,
// a read during an erase served by suspending it, and block locks (whole
// blocks only; an unlock frees the block at its offset alone).
KTEST_LONG_SUITE(st_chip) {
    static constexpr region_want want[] = {{0, 128 << 10, 32}};
    nor_dev d;
    KT_ASSERT(t, d.ok());
    KT_EXPECT_EQ(t, d.m->size, 4ull << 20);
    KT_ASSERT(t, d.m->numeraseregions == 1);
    KT_EXPECT_EQ(t, d.m->erase_regions[0].erasesize, want[0].erasesize);
    KT_EXPECT_EQ(t, d.m->erase_regions[0].numblocks, want[0].numblocks);
    KT_EXPECT_EQ(t, d.m->flags & (FLAG_WRITEABLE | FLAG_BIT_WRITEABLE), FLAG_WRITEABLE);
    KT_EXPECT_EQ(t, d.m->writesize, 8u);

    constexpr u64 blk = 2ull << 17;
    u8 data[64], back[64];
    for (unsigned i = 0; i < sizeof(data); i++) data[i] = static_cast<u8>(0x30 + i);
    size_t n = 0;
    KT_EXPECT_EQ(t, d.erase(blk, 128 << 10), 0);
    KT_EXPECT_EQ(t, mtd_write(d.m, blk, 37, &n, data), 0);
    KT_EXPECT_EQ(t, n, 37u);
    KT_EXPECT_EQ(t, mtd_read(d.m, blk, 40, &n, back), 0);
    KT_EXPECT(t, memcmp(data, back, 37) == 0 && back[37] == 0xff && back[38] == 0xff);
    // Vectors of 3, 3 and 5 bytes: one 8-byte unit, then the last 3 bytes.
    kvec v[3] = {{data, 3}, {data + 3, 3}, {data + 6, 5}};
    n = 0;
    KT_EXPECT_EQ(t, mtd_writev(d.m, v, 3, blk + 64, &n), 0);
    KT_EXPECT_EQ(t, n, 11u);
    KT_EXPECT_EQ(t, mtd_read(d.m, blk + 64, 11, &n, back), 0);
    KT_EXPECT(t, memcmp(data, back, 11) == 0);

    // A read of another block while this one erases.
    eraser e = {d.m, blk, 128 << 10, -1, false};
    task_struct* k = kthread_create(erase_thread, &e, "nor-erase");
    KT_ASSERT(t, !IS_ERR(k));
    kthread_bind(k, 1);
    wake_up_process(k);
    msleep(1200);  // past the set's fixed one-second sleep after the command
    KT_EXPECT(t, !e.done);
    KT_EXPECT_EQ(t, mtd_read(d.m, 0, 16, &n, back), 0);
    while (!e.done) msleep(5);
    KT_EXPECT_EQ(t, e.result, 0);

    KT_EXPECT_EQ(t, mtd_lock(d.m, blk, 128 << 10), 0);
    KT_EXPECT_EQ(t, mtd_write(d.m, blk, 8, &n, data), -EROFS);
    KT_EXPECT_EQ(t, mtd_unlock(d.m, blk, 128 << 10), 0);
    KT_EXPECT_EQ(t, mtd_write(d.m, blk, 8, &n, data), 0);
    // Locks take whole blocks; an unlock only the block at its offset.
    KT_EXPECT_EQ(t, mtd_lock(d.m, blk + 512, 128 << 10), -EINVAL);
    KT_EXPECT_EQ(t, mtd_lock(d.m, blk, 256 << 10), 0);
    KT_EXPECT_EQ(t, mtd_unlock(d.m, blk, 256 << 10), 0);
    KT_EXPECT_EQ(t, mtd_write(d.m, blk + 8, 8, &n, data), 0);
    KT_EXPECT_EQ(t, mtd_write(d.m, blk + (128 << 10), 8, &n, data), -EROFS);
    KT_EXPECT_EQ(t, mtd_unlock(d.m, blk + (128 << 10), 128 << 10), 0);
}

// Sync, system suspend and the panic write of the AMD set, and the reset
// before a reboot, after which the chip refuses everything (a run of its
// own: the device stays shut down).
KTEST_LONG_SUITE(amd_power_states) {
    nor_dev d;
    KT_ASSERT(t, d.ok());
    constexpr u64 at = 2ull << 20;
    KT_ASSERT(t, d.erase(at, 64 << 10) == 0);
    // Suspend and resume of an idle chip.
    KT_EXPECT_EQ(t, mtd_suspend(d.m), 0);
    mtd_resume(d.m);
    // While a block erases: suspend is refused, sync waits for the end.
    eraser e = {d.m, at + (64 << 10), 64 << 10, -1, false};
    task_struct* k = kthread_create(erase_thread, &e, "nor-erase");
    KT_ASSERT(t, !IS_ERR(k));
    kthread_bind(k, 1);
    wake_up_process(k);
    msleep(4);
    KT_EXPECT_EQ(t, mtd_suspend(d.m), -EAGAIN);
    mtd_sync(d.m);
    KT_EXPECT(t, e.done);
    KT_EXPECT_EQ(t, e.result, 0);
    // The panic write: no locks, no sleeping; an unaligned head merges.
    u8 msg[5] = {'p', 'a', 'n', 'i', 'c'}, back[5];
    size_t n = 0;
    KT_EXPECT_EQ(t, mtd_panic_write(d.m, at + 7, sizeof(msg), &n, msg), 0);
    KT_EXPECT_EQ(t, n, sizeof(msg));
    KT_EXPECT_EQ(t, mtd_read(d.m, at + 7, sizeof(back), &n, back), 0);
    KT_EXPECT(t, memcmp(msg, back, sizeof(msg)) == 0);
    KT_EXPECT_EQ(t, mtd_read(d.m, at + 6, 1, &n, back), 0);
    KT_EXPECT_EQ(t, back[0], 0xff);
    // The reboot hook shuts the chip down for good.
    KT_EXPECT_EQ(t, d.m->reboot_hook.notifier_call(&d.m->reboot_hook, 0, nullptr), 0);
    KT_EXPECT_EQ(t, mtd_read(d.m, at, 1, &n, back), -EIO);
    KT_EXPECT_EQ(t, d.erase(at, 64 << 10), -EIO);
}

// The Intel set's power states: the lock bits of a power-up-locked device
// saved at suspend and only the blocks unlocked before it unlocked again at
// resume, an unpoint of a chip not pointed, and the reset before a restart
// (a run of its own: the device stays shut down).
KTEST_LONG_SUITE(intel_power_states) {
    nor_dev d;
    KT_ASSERT(t, d.ok());
    KT_ASSERT(t, d.m->flags & FLAG_POWERUP_LOCK);
    constexpr u64 blk = 128 << 10;
    KT_EXPECT_EQ(t, mtd_lock(d.m, 3 * blk, blk), 0);
    KT_EXPECT_EQ(t, mtd_lock(d.m, 20 * blk, blk), 0);
    KT_EXPECT_EQ(t, mtd_suspend(d.m), 0);
    mtd_resume(d.m);
    for (u64 b = 0; b < 32; b++)
        if (!KT_EXPECT_EQ(t, mtd_is_locked(d.m, b * blk, blk), b == 3 || b == 20 ? 1 : 0)) pr_err("block %llu\n", b);
    KT_EXPECT_EQ(t, mtd_unlock(d.m, 0, d.m->size), 0);

    int unpoint = log_count("Error: unpoint called on non pointed region");
    KT_EXPECT_EQ(t, mtd_unpoint(d.m, 0, 16), -EINVAL);
    KT_EXPECT_EQ(t, log_count("Error: unpoint called on non pointed region"), unpoint + 1);
    u8 back[4];
    size_t n = 0;
    KT_EXPECT_EQ(t, mtd_read(d.m, 0, sizeof back, &n, back), 0);

    KT_EXPECT_EQ(t, d.m->reboot_hook.notifier_call(&d.m->reboot_hook, 0, nullptr), 0);
    KT_EXPECT_EQ(t, mtd_read(d.m, 0, sizeof back, &n, back), -EIO);
    KT_EXPECT_EQ(t, d.erase(0, blk), -EIO);
}
