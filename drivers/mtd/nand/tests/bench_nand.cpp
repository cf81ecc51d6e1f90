// What one 2 KiB page read, one page program and one block erase cost on
// the box's NAND. Each suite runs only when named; sim/bench/nand-bench.py
// runs the set-up alone and each operation after it, and divides the
// simulator's instruction and virtual-time totals by the operation count.
#include <ulvek/err.h>
#include <ulvek/ktest.h>
#include <ulvek/mtd/mtd.h>
#include <ulvek/slab.h>

namespace {

constexpr u32 kPage = 2048, kBlock = 128 * 1024;
constexpr unsigned kOps = 128;  // pages read or programmed, blocks erased

// Set-up shared by every run: "kernel"'s first blocks erased, the first
// holding data to read, the erase targets programmed.
struct bench_setup {
    mtd_device* m = get_mtd_device_nm("kernel");
    u8* buf = static_cast<u8*>(kmalloc(kPage, GFP_KERNEL));
    bool ok = !IS_ERR(m) && buf;
    bench_setup() {
        if (!ok) return;
        for (u32 i = 0; i < kPage; i++) buf[i] = static_cast<u8>(i);
        for (u32 b = 0; b < 4; b++) ok = ok && erase(b * kBlock) == 0;
        size_t ret;
        for (u32 p = 0; p < kOps && ok; p++) ok = mtd_write(m, p * kPage, kPage, &ret, buf) == 0;
    }
    ~bench_setup() {
        if (!IS_ERR(m)) put_mtd_device(m);
        kfree(buf);
    }
    int erase(u64 at) {
        erase_request req = {};
        req.device = m;
        req.address = at;
        req.length = kBlock;
        return mtd_erase(m, &req);
    }
};

}  // namespace

KTEST_LONG_SUITE(bench_nand_setup) {
    bench_setup s;
    KT_ASSERT(t, s.ok);
}

KTEST_LONG_SUITE(bench_nand_read) {
    bench_setup s;
    KT_ASSERT(t, s.ok);
    size_t ret;
    for (u32 p = 0; p < kOps; p++) KT_EXPECT_EQ(t, mtd_read(s.m, p * kPage, kPage, &ret, s.buf), 0);
}

KTEST_LONG_SUITE(bench_nand_program) {
    bench_setup s;
    KT_ASSERT(t, s.ok);
    size_t ret;
    for (u32 p = 0; p < kOps; p++) KT_EXPECT_EQ(t, mtd_write(s.m, 2 * kBlock + p * kPage, kPage, &ret, s.buf), 0);
}

KTEST_LONG_SUITE(bench_nand_erase) {
    bench_setup s;
    KT_ASSERT(t, s.ok);
    for (u32 b = 0; b < kOps; b++) KT_EXPECT_EQ(t, s.erase(4 * kBlock + (b % 40) * kBlock), 0);
}
