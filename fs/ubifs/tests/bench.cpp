// UBIFS figures in simulator instructions (twice the CP0 Count delta): a
// read-only mount of the same image in volumes of growing size, and cold
// sequential reads of a file of LZO data. The volumes sit in UBI on a RAM
// flash, so UBI's reads and checks are counted, the NAND controller's
// transfers are not. Nothing here fails on speed.
#include <asm/timex.h>
#include <ulvek/bug.h>
#include <ulvek/cpumask.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/syscalls.h>

#include "ubifs_mount_fixture.h"

extern "C" long sys_setxattr(const char* pathname, const char* name, const void* value, size_t size, int flags);
extern "C" long sys_getxattr(const char* pathname, const char* name, void* value, size_t size);

namespace {

constexpr unsigned long long INSTR_PER_SEC = 400000000ULL;

u32 since(u32 start) { return static_cast<u32>(get_cycles()) - start; }

}  // namespace

KTEST_SUITE(bench_ubifs) {
    kernel_ds_scope ds;
    cpu_pin_scope pin;
    KT_ASSERT(t, pin.ok());

    static constexpr int sizes[] = {40, 80, 160};
    for (int lebs : sizes) {
        ubifs_mount_fixture m("lzo", "bench", false, lebs);
        if (!KT_EXPECT(t, m.volume())) break;
        u32 start = static_cast<u32>(get_cycles());
        int err = m.mount();
        unsigned long long instr = since(start) * 2ULL;
        KT_EXPECT_EQ(t, err, 0);
        pr_info("figure: ubifs read-only mount, %d-LEB volume (%d MiB): %llu guest instructions\n", lebs,
                lebs * UBIFS_FIXTURE_LEB_SIZE >> 20, instr);
        if (lebs != sizes[0]) continue;

        // Cold read of 300000 bytes of LZO data, 8 KiB at a time.
        char p[64];
        long fd = sys_openat(AT_FDCWD, m.at("/files/big", p, sizeof(p)), O_RDONLY, 0);
        KT_ASSERT(t, fd >= 0);
        static char buf[8192];
        long total = 0, n;
        start = static_cast<u32>(get_cycles());
        while ((n = sys_read(fd, buf, sizeof(buf))) > 0) total += n;
        instr = since(start) * 2ULL;
        ignore_result(sys_close(fd));
        KT_EXPECT_EQ(t, total, 300000);
        pr_info("figure: ubifs cold sequential read, LZO: %llu instructions/4KiB, %llu virtual KiB/s\n",
                instr / (total / 4096), total / 1024 * INSTR_PER_SEC / (instr ? instr : 1));

        // Index changes in memory: 2000 blocks of a new file appended.
        ubifs_info* c = m.info();
        KT_ASSERT(t, c);
        ubifs_key k;
        int err2 = 0;
        start = static_cast<u32>(get_cycles());
        for (u32 b = 0; b < 2000 && !err2; b++) {
            data_key_init(&k, 0x7FFF0000, b);
            err2 = ubifs_tnc_add(c, &k, c->main_first, 0, UBIFS_DATA_NODE_SZ);
        }
        instr = since(start) * 2ULL;
        KT_EXPECT_EQ(t, err2, 0);
        pr_info("figure: ubifs index insertion, appending: %llu instructions per block\n", instr / 2000);
    }

    // Cold sequential reads of the LZO file with and without bulk reads:
    // the RAM flash's driver calls (one per UBI read) and pages read.
    {
        ubifs_mount_fixture m("lzo", "benchbu", false);
        KT_ASSERT(t, m.volume());
        static constexpr const char* modes[] = {"no_bulk_read", "bulk_read"};
        for (const char* opts : modes) {
            KT_ASSERT(t, m.mount(nullptr, MS_RDONLY, opts) == 0);
            char p[64];
            long fd = sys_openat(AT_FDCWD, m.at("/files/big", p, sizeof(p)), O_RDONLY, 0);
            KT_ASSERT(t, fd >= 0);
            static char buf[8192];
            long total = 0, n;
            unsigned calls = m.flash().reads, pages = m.flash().page_reads;
            u32 start = static_cast<u32>(get_cycles());
            while ((n = sys_read(fd, buf, sizeof(buf))) > 0) total += n;
            unsigned long long instr = since(start) * 2ULL;
            ignore_result(sys_close(fd));
            KT_EXPECT_EQ(t, total, 300000);
            pr_info("figure: ubifs cold sequential read of 300000 bytes, %s: %u flash reads, %u pages, %llu "
                    "instructions/4KiB\n", opts, m.flash().reads - calls, m.flash().page_reads - pages,
                    instr / (total / 4096));
            m.umount();
        }
    }

    // Sequential writes of full data nodes through a write-buffer into the
    // LEBs of a bare volume: UBI's writes counted, no index or journal.
    ubifs_mount_fixture m("lzo", "benchw", false, 10);
    KT_ASSERT(t, m.volume());
    ubi_volume_handle* h = ubi_open_volume(m.ubi_num(), m.vol_id(), UBI_MODE_READWRITE);
    KT_ASSERT(t, !IS_ERR(h));
    ubifs_info* c = ubifs_bare_info(h);
    KT_ASSERT(t, c);
    ubifs_wbuf w = {};
    KT_ASSERT(t, ubifs_wbuf_init(c, &w) == 0);
    w.no_timer = 1;
    auto* dn = static_cast<ubifs_data_node*>(kzalloc(UBIFS_MAX_DATA_NODE_SZ, GFP_KERNEL));
    KT_ASSERT(t, dn);
    dn->ch.node_type = UBIFS_DATA_NODE;
    dn->size = UBIFS_BLOCK_SIZE;
    long long bytes = 0;
    int err = 0;
    u32 start = static_cast<u32>(get_cycles());
    mutex_lock(&w.io_mutex);
    for (int lnum = 0; lnum < 10 && !err; lnum++) {
        err = ubifs_wbuf_seek_nolock(&w, lnum, 0);
        while (!err && c->leb_size - w.offs - w.used >= UBIFS_MAX_DATA_NODE_SZ) {
            ubifs_prepare_node(c, dn, UBIFS_MAX_DATA_NODE_SZ, 0);
            err = ubifs_wbuf_write_nolock(&w, dn, UBIFS_MAX_DATA_NODE_SZ);
            bytes += UBIFS_BLOCK_SIZE;
        }
        if (!err) err = ubifs_wbuf_sync_nolock(&w);
    }
    mutex_unlock(&w.io_mutex);
    unsigned long long instr = since(start) * 2ULL;
    KT_EXPECT_EQ(t, err, 0);
    pr_info("figure: ubifs write-buffer sequential write, 4 KiB data nodes: %llu instructions/4KiB, "
            "%llu virtual KiB/s (%lld KiB)\n",
            instr / (bytes / 4096), bytes / 1024 * INSTR_PER_SEC / (instr ? instr : 1), bytes / 1024);
    kfree(dn);
    kfree(w.buf);
    kfree(w.inodes);
    kfree(c);
    ubi_close_volume(h);
}

extern "C" long sys_fsync(unsigned int fd);

// Through the file system on a read-write mount: sequential writes of a
// 1 MiB file (random data, which LZO leaves uncompressed, and text that it
// compresses) up to the fsync that puts it on flash, then commits: one
// after those writes, and one right after it, which has only the first
// commit's own LEB-property changes to write.
KTEST_SUITE(bench_ubifs_write) {
    kernel_ds_scope ds;
    cpu_pin_scope pin;
    KT_ASSERT(t, pin.ok());
    ubifs_mount_fixture m("lzo", "benchfs", false);
    KT_ASSERT(t, m.mount(nullptr, 0) == 0);
    ubifs_info* c = m.info();
    KT_ASSERT(t, c);
    static u8 buf[8192];
    constexpr long SIZE = 1 << 20;
    static constexpr const char* kinds[] = {"random", "text"};
    for (int k = 0; k < 2; k++) {
        u32 x = 12345;
        for (u8& b : buf) {
            x = x * 1103515245 + 12345;
            b = k ? static_cast<u8>('a' + ((x >> 16) % 8)) : static_cast<u8>(x >> 16);
        }
        char p[64];
        KT_ASSERT(t, ubifs_run_commit(c) == 0);
        long fd = sys_openat(AT_FDCWD, m.at(k ? "/text" : "/random", p, sizeof(p)), O_CREAT | O_WRONLY, 0644);
        KT_ASSERT(t, fd >= 0);
        long total = 0;
        u32 start = static_cast<u32>(get_cycles());
        while (total < SIZE) {
            long n = sys_write(fd, reinterpret_cast<char*>(buf), sizeof(buf));
            if (n <= 0) break;
            total += n;
        }
        long err = sys_fsync(fd);
        unsigned long long instr = since(start) * 2ULL;
        ignore_result(sys_close(fd));
        KT_EXPECT_EQ(t, total, SIZE);
        KT_EXPECT_EQ(t, err, 0);
        pr_info("figure: ubifs sequential write to flash (write + fsync), LZO, %s data: %llu instructions/4KiB, "
                "%llu virtual KiB/s\n",
                kinds[k], instr / (SIZE / 4096), SIZE / 1024 * INSTR_PER_SEC / (instr ? instr : 1));
    }
    u32 start = static_cast<u32>(get_cycles());
    int err = ubifs_run_commit(c);
    unsigned long long instr = since(start) * 2ULL;
    KT_EXPECT_EQ(t, err, 0);
    pr_info("figure: ubifs commit after 2 MiB written: %llu guest instructions (%llu virtual us)\n", instr,
            instr / (INSTR_PER_SEC / 1000000));
    start = static_cast<u32>(get_cycles());
    err = ubifs_run_commit(c);
    instr = since(start) * 2ULL;
    KT_EXPECT_EQ(t, err, 0);
    pr_info("figure: ubifs commit right after (only the first commit's own LEB-property changes): %llu guest instructions\n", instr);

    // Extended attributes of 64 bytes: each set is one journal group.
    constexpr int XATTRS = 50;
    char p[64], name[32];
    m.at("/text", p, sizeof(p));
    start = static_cast<u32>(get_cycles());
    for (int n = 0; n < XATTRS; n++) {
        snprintf(name, sizeof(name), "user.bench%d", n);
        err = static_cast<int>(sys_setxattr(p, name, buf, 64, 0));
        if (err) break;
    }
    unsigned long long set_instr = since(start) * 2ULL;
    KT_EXPECT_EQ(t, err, 0);
    long got = 0;
    start = static_cast<u32>(get_cycles());
    for (int n = 0; n < XATTRS; n++) {
        snprintf(name, sizeof(name), "user.bench%d", n);
        got += sys_getxattr(p, name, buf + 4096, 64);
    }
    unsigned long long get_instr = since(start) * 2ULL;
    KT_EXPECT_EQ(t, got, 64L * XATTRS);
    pr_info("figure: ubifs extended attribute of 64 bytes: set %llu, get %llu guest instructions\n",
            set_instr / XATTRS, get_instr / XATTRS);
    m.umount();
}

// A read-write mount that recovers (the data head's last unit torn by a
// cut) in volumes of growing size, and garbage collection of LEBs left
// half dirty by deleting every other file.
KTEST_SUITE(bench_ubifs_recovery_gc) {
    kernel_ds_scope ds;
    cpu_pin_scope pin;
    KT_ASSERT(t, pin.ok());
    char p[64];
    static constexpr int sizes[] = {40, 80, 160};
    for (int lebs : sizes) {
        ubifs_mount_fixture m("lzo", "rsrc", false, lebs);
        if (!KT_EXPECT_EQ(t, m.mount(nullptr, 0), 0)) break;
        KT_EXPECT_EQ(t, write_file(m.at("/f", p, sizeof(p)), 2, 200000), 200000);
        sys_sync();
        KT_EXPECT_EQ(t, write_file(m.at("/g", p, sizeof(p)), 4, 100000), 100000);
        long fd = sys_openat(AT_FDCWD, p, O_RDONLY, 0);
        KT_EXPECT_EQ(t, sys_fsync(fd), 0);
        ignore_result(sys_close(fd));
        ubifs_wbuf* w = &m.info()->jheads[DATAHD].wbuf;
        int lnum = w->lnum, offs = w->offs;
        ubifs_mount_fixture cut("lzo", "rcut", false, lebs, 1, -1);
        KT_ASSERT(t, copy_volume(m, cut));
        m.umount();
        if (offs < cut.volume()->leb_size) memset(cut.volume()->leb(lnum) + offs, 0x5A, 2048);
        u32 start = static_cast<u32>(get_cycles());
        int err = cut.mount(nullptr, 0);
        unsigned long long instr = since(start) * 2ULL;
        KT_EXPECT_EQ(t, err, 0);
        pr_info("figure: ubifs read-write mount with recovery, %d-LEB volume (%d MiB): %llu guest instructions\n",
                lebs, lebs * UBIFS_FIXTURE_LEB_SIZE >> 20, instr);
        if (!err) KT_EXPECT(t, check_file(t, cut.at("/g", p, sizeof(p)), 4, 100000));
        cut.umount();
    }

    ubifs_mount_fixture m("lzo", "gcb", false);
    KT_ASSERT(t, m.mount(nullptr, 0) == 0);
    ubifs_info* c = m.info();
    for (int i = 0; i < 30; i++) {
        snprintf(p, sizeof(p), "%s/f%d", m.dir(), i);
        if (write_file(p, 100 + 2 * i, 60000) != 60000) break;
    }
    sys_sync();
    for (int i = 0; i < 30; i += 2) {
        snprintf(p, sizeof(p), "%s/f%d", m.dir(), i);
        ignore_result(sys_unlink(p));
    }
    sys_sync();
    int seq = c->gc_seq, freed = 0;
    unsigned long long instr = 0;
    for (int i = 0; i < 6; i++) {
        down_read(&c->commit_sem);
        u32 start = static_cast<u32>(get_cycles());
        int lnum = ubifs_garbage_collect(c, 1);
        instr += since(start) * 2ULL;
        up_read(&c->commit_sem);
        if (lnum < 0) break;
        freed++;
        KT_EXPECT_EQ(t, ubifs_change_one_lp(c, lnum, PROPS_UNCHANGED, PROPS_UNCHANGED, 0, LEB_TAKEN, 0), 0);
    }
    KT_EXPECT(t, freed > 0);
    if (freed)
        pr_info("figure: ubifs garbage collection: %llu guest instructions per LEB freed (%d LEBs collected, "
                "%d freed)\n", instr / freed, c->gc_seq - seq, freed);
    m.umount();
}
