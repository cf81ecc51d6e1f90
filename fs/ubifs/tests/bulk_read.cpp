// Bulk reads: files read back the same with and without them (compressed,
// uncompressed, sparse, data nodes in several LEBs, nodes still in a
// journal head's write-buffer), in fewer flash reads.
#include <ulvek/fs.h>
#include <ulvek/ktest.h>
#include <ulvek/pagemap.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/syscalls.h>

#include "ubifs_mount_fixture.h"

namespace {

struct read_counts {
    unsigned calls, pages;
};

// The flash reads (driver calls and pages) a check of every fixture file
// costs on a fresh mount.
read_counts check_tree(ktest* t, ubifs_mount_fixture& m, const char* opts) {
    KT_EXPECT_EQ(t, m.mount(nullptr, MS_RDONLY, opts), 0);
    unsigned calls = m.flash().reads, pages = m.flash().page_reads;
    ubifs_check_files(t, m);
    read_counts r{m.flash().reads - calls, m.flash().page_reads - pages};
    m.umount();
    return r;
}

// The LEB holding a block of a file.
int leb_of(ubifs_info* c, const char* path, u32 block) {
    user_stat64 st;
    if (sys_stat64(path, &st)) return -1;
    ubifs_key key;
    data_key_init(&key, static_cast<u32>(st.st_ino), block);
    auto* dn = static_cast<ubifs_data_node*>(kmalloc(UBIFS_MAX_DATA_NODE_SZ, GFP_KERNEL));
    int lnum = -1, offs;
    if (dn && ubifs_tnc_locate(c, &key, dn, &lnum, &offs)) lnum = -1;
    kfree(dn);
    return lnum;
}

// Drops a file's clean pages, so that the next read goes to the flash.
void drop_pages(ktest* t, const char* path) {
    long fd = sys_openat(AT_FDCWD, path, O_RDONLY, 0);
    if (!KT_EXPECT(t, fd >= 0)) return;
    file* f = fget(static_cast<unsigned>(fd));
    KT_EXPECT_EQ(t, filemap_write_and_wait(f->f_mapping), 0);
    truncate_inode_pages(f->f_mapping, 0);
    KT_EXPECT_EQ(t, f->f_mapping->nrpages, 0UL);
    fput(f);
    ignore_result(sys_close(fd));
}

}  // namespace

// The fixture trees read with and without bulk reads: the same contents
// (the manifest's checksums), and fewer flash reads with them.
KTEST_SUITE(bulk_read_fixture_trees) {
    kernel_ds_scope ds;
    static constexpr const char* images[] = {"lzo", "zlib", "none_testhash"};
    for (const char* image : images) {
        ubifs_mount_fixture m(image, "bulk", false);
        KT_ASSERT(t, m.volume());
        if (!strcmp(image, "lzo")) {
            // The long file's nodes lie in more than one LEB.
            KT_ASSERT(t, m.mount() == 0);
            char p[64];
            m.at("/files/big", p, sizeof(p));
            int first = leb_of(m.info(), p, 0), last = leb_of(m.info(), p, 300000 / 4096);
            KT_EXPECT(t, first >= 0 && last >= 0 && first != last);
            m.umount();
        }
        read_counts plain = check_tree(t, m, "no_bulk_read");
        read_counts bulk = check_tree(t, m, "bulk_read");
        pr_info("figure: ubifs %s fixture tree read: %u flash reads (%u pages) plain, %u (%u pages) with "
                "bulk_read\n", image, plain.calls, plain.pages, bulk.calls, bulk.pages);
        KT_EXPECT(t, bulk.calls < plain.calls);
    }
}

// Files written on the mount: sparse, random (uncompressible) data whose
// 32 nodes do not fit one LEB, and a file whose last nodes are still in
// the write-buffer of a journal head when it is read.
KTEST_SUITE(bulk_read_written_files) {
    kernel_ds_scope ds;
    ubifs_mount_fixture m("lzo", "bulkw", false);
    KT_ASSERT(t, m.mount(nullptr, 0, "bulk_read") == 0);
    char sparse[64], rnd[64], fresh[64];
    m.at("/sparse", sparse, sizeof(sparse));
    m.at("/random", rnd, sizeof(rnd));
    m.at("/fresh", fresh, sizeof(fresh));

    // Blocks 0-9 and 20-40 written (odd seed: compressible), a hole
    // between, a tail block cut short; then a block inside the hole.
    static u8 buf[4096];
    long fd = sys_openat(AT_FDCWD, sparse, O_CREAT | O_WRONLY, 0644);
    KT_ASSERT(t, fd >= 0);
    auto put = [&](u32 block, long len) {
        fill(buf, len, 3 + block);
        if (sys_lseek(static_cast<unsigned>(fd), static_cast<long>(block) * 4096, SEEK_SET) < 0) return -1L;
        return sys_write(fd, reinterpret_cast<char*>(buf), len);
    };
    for (u32 b = 0; b < 10; b++) KT_EXPECT_EQ(t, put(b, 4096), 4096L);
    for (u32 b = 20; b < 40; b++) KT_EXPECT_EQ(t, put(b, 4096), 4096L);
    KT_EXPECT_EQ(t, put(40, 100), 100L);
    KT_EXPECT_EQ(t, put(15, 4096), 4096L);
    ignore_result(sys_close(fd));
    KT_EXPECT_EQ(t, write_file(rnd, 8, 300000), 300000L);
    KT_EXPECT_EQ(t, sys_sync(), 0L);

    KT_EXPECT_EQ(t, write_file(fresh, 5, 150000), 150000L);
    drop_pages(t, fresh);
    // Written back, not synced: the data head still holds the last bytes.
    KT_EXPECT(t, m.info()->jheads[DATAHD].wbuf.used > 0);
    unsigned calls = m.flash().reads;
    KT_EXPECT(t, check_file(t, fresh, 5, 150000));
    unsigned fresh_reads = m.flash().reads - calls;
    KT_EXPECT(t, fresh_reads < 150000 / 4096 / 4);

    m.umount();
    static constexpr const char* modes[] = {"no_bulk_read", "bulk_read"};
    for (const char* opts : modes) {
        KT_ASSERT(t, m.mount(nullptr, MS_RDONLY, opts) == 0);
        KT_EXPECT(t, check_file(t, rnd, 8, 300000));
        KT_EXPECT(t, check_file(t, fresh, 5, 150000));
        fd = sys_openat(AT_FDCWD, sparse, O_RDONLY, 0);
        KT_ASSERT(t, fd >= 0);
        for (u32 b = 0; b <= 40; b++) {
            static u8 got[4096];
            long want = b == 40 ? 100 : 4096;
            bool data = b < 10 || b == 15 || b >= 20;
            if (data) fill(buf, want, 3 + b);
            else memset(buf, 0, want);
            KT_EXPECT_EQ(t, sys_read(fd, reinterpret_cast<char*>(got), 4096), want);
            if (!KT_EXPECT(t, !memcmp(got, buf, want))) printk("  block %u (%s)\n", b, opts);
        }
        ignore_result(sys_close(fd));
        m.umount();
    }

    // A re-mount switches bulk reads on (its buffer is set up then) and off.
    KT_ASSERT(t, m.mount(nullptr, MS_RDONLY, "no_bulk_read") == 0);
    unsigned reads[3];
    static constexpr const char* remounts[] = {nullptr, "bulk_read", "no_bulk_read"};
    for (int k = 0; k < 3; k++) {
        if (remounts[k]) {
            KT_EXPECT_EQ(t, sys_mount(nullptr, m.dir(), nullptr, MS_REMOUNT | MS_RDONLY, remounts[k]), 0L);
            drop_pages(t, rnd);
        }
        calls = m.flash().reads;
        KT_EXPECT(t, check_file(t, rnd, 8, 300000));
        reads[k] = m.flash().reads - calls;
    }
    // (The first read also loads the index.)
    KT_EXPECT(t, reads[1] < reads[0] / 2);
    KT_EXPECT(t, reads[2] > 2 * reads[1]);
    pr_info("bulk_read re-mounts: %u, %u, %u flash reads\n", reads[0], reads[1], reads[2]);
    m.umount();
}
