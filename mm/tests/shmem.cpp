// tmpfs: mount limits and options, the page and inode budgets, holes,
// seeks, fallocate and punching, shared mappings, memfd and seals.
#include <ulvek/cred.h>
#include <ulvek/fdtable.h>
#include <ulvek/jiffies.h>
#include <ulvek/kthread.h>
#include <ulvek/shmem_fs.h>
#include <ulvek/swap.h>
#include <uapi/ulvek/falloc.h>

#include "fs/tests/fixture.h"
#include "mm/shmem_internal.h"
#include "vm_fixture.h"

using namespace vm_test;

extern "C" {
long sys_ftruncate(unsigned int fd, unsigned long length);
long sys_pwrite64(unsigned int fd, const char* buf, size_t count, u32, u32 lo, u32 hi);
}

namespace {

constexpr unsigned long P = PAGE_SIZE;

// A tmpfs mounted at /<name> with options for one suite.
class tmp_mount {
  public:
    tmp_mount(const char* name, const char* options) {
        snprintf(dir_, sizeof(dir_), "/%s", name);
        ignore_result(sys_mkdir(dir_, 0755));
        err_ = static_cast<int>(sys_mount("none", dir_, "tmpfs", 0, options));
    }
    ~tmp_mount() {
        if (!err_) ignore_result(sys_umount(dir_, MNT_DETACH));
        ignore_result(sys_rmdir(dir_));
    }
    int err() const { return err_; }
    const char* at(const char* rel) {
        snprintf(buf_, sizeof(buf_), "%s/%s", dir_, rel);
        return buf_;
    }
    kstatfs statfs() {
        kstatfs st = {};
        path p;
        if (!kern_path(dir_, WALK_FOLLOW, &p)) {
            ignore_result(vfs_statfs(&p, &st));
            path_put(&p);
        }
        return st;
    }
    int remount(const char* options) {
        return static_cast<int>(sys_mount("none", dir_, "tmpfs", MS_REMOUNT, options));
    }

  private:
    char dir_[32];
    char buf_[64];
    int err_;
};

long open_rw(const char* path) { return sys_openat(AT_FDCWD, path, O_RDWR | O_CREAT, 0644); }

long pwrite(long fd, const void* buf, size_t n, loff_t pos) {
    return sys_pwrite64(fd, static_cast<const char*>(buf), n, 0, static_cast<u32>(pos), static_cast<u32>(pos >> 32));
}

long fallocate(long fd, int mode, loff_t off, loff_t len) {
    file* f = fget(fd);
    if (!f) return -EBADF;
    long err = vfs_fallocate(f, mode, off, len);
    fput(f);
    return err;
}

u64 blocks_of(long fd) {
    file* f = fget(fd);
    u64 b = file_inode(f)->i_blocks;
    fput(f);
    return b;
}

// Every byte of [off, off + n) equals c.
bool bytes_are(long fd, loff_t off, size_t n, char c) {
    static char buf[4096];
    while (n) {
        size_t k = min(n, sizeof(buf));
        if (sys_lseek(fd, off, SEEK_SET) != off || sys_read(fd, buf, k) != static_cast<long>(k)) return false;
        for (size_t j = 0; j < k; j++)
            if (buf[j] != c) return false;
        off += k;
        n -= k;
    }
    return true;
}

}  // namespace

KTEST_SUITE(tmpfs_mount_options) {
    kernel_ds_scope ds;
    unsigned long half = totalram_pages / 2;
    unsigned long pct50 = static_cast<unsigned long>((static_cast<u64>(totalram_pages) * 4096 * 50 / 100 + 4095) / 4096);
    struct row {
        const char* options;
        int err;
        u64 blocks, files;
    } rows[] = {
        {nullptr, 0, half, half},
        {"size=1m", 0, 256, half},
        {"size=50%", 0, pct50, half},
        {"size=10m,nr_inodes=1k,mode=0700", 0, 2560, 1024},
        {"nr_blocks=7,,uid=5", 0, 7, half},
        {"size=0,nr_inodes=0", 0, 0, 0},
        {"size=1,2", -EINVAL, 0, 0},  // the comma before a digit stays in the value
        {"mpol=default", -EINVAL, 0, 0},
        {"size", -EINVAL, 0, 0},
        {"bogus=1", -EINVAL, 0, 0},
        {"uid=-1", -EINVAL, 0, 0},
        {"mode=08", -EINVAL, 0, 0},
    };
    for (auto& r : rows) {
        char opts[64] = {};
        if (r.options) strcpy(opts, r.options);
        tmp_mount m("tmpfs-opt", r.options ? opts : nullptr);
        bool ok = KT_EXPECT_EQ(t, m.err(), r.err);
        if (!r.err && !m.err()) {
            kstatfs st = m.statfs();
            ok &= KT_EXPECT_EQ(t, st.f_type, static_cast<long>(TMPFS_MAGIC));
            ok &= KT_EXPECT_EQ(t, st.f_blocks, r.blocks);
            ok &= KT_EXPECT_EQ(t, st.f_files, r.files);
        }
        if (!ok) pr_err("ktest: tmpfs options '%s'\n", r.options ? r.options : "(none)");
    }

    // The root's mode comes from the options; remount ignores "mode".
    {
        char opts[] = "mode=0700,size=8k";
        tmp_mount m("tmpfs-opt", opts);
        KT_ASSERT(t, !m.err());
        user_stat64 st;
        KT_EXPECT_EQ(t, sys_stat64("/tmpfs-opt", &st), 0L);
        KT_EXPECT_EQ(t, st.st_mode & 07777, 0700u);
        char re[] = "mode=0755";
        KT_EXPECT_EQ(t, m.remount(re), 0);
        KT_EXPECT_EQ(t, sys_stat64("/tmpfs-opt", &st), 0L);
        KT_EXPECT_EQ(t, st.st_mode & 07777, 0700u);
        // A limited mount holding pages cannot become unlimited.
        long fd = open_rw(m.at("f"));
        KT_EXPECT_EQ(t, pwrite(fd, "x", 1, 0), 1L);
        char zero[] = "size=0";
        KT_EXPECT_EQ(t, m.remount(zero), -EINVAL);
        char grow[] = "size=1m";
        KT_EXPECT_EQ(t, m.remount(grow), 0);
        KT_EXPECT_EQ(t, m.statfs().f_blocks, 256ull);
        KT_EXPECT_EQ(t, m.statfs().f_bfree, 255ull);
        ignore_result(sys_close(fd));
    }
    {
        char opts[] = "size=0";
        tmp_mount m("tmpfs-opt", opts);
        char limit[] = "size=1m";
        KT_EXPECT_EQ(t, m.remount(limit), -EINVAL);  // unlimited stays unlimited
    }
}

KTEST_SUITE(tmpfs_page_and_inode_budgets) {
    kernel_ds_scope ds;
    {
        char opts[] = "size=1m";
        tmp_mount m("tmpfs-lim", opts);
        KT_ASSERT(t, !m.err());
        long fd = open_rw(m.at("big"));
        KT_ASSERT(t, fd >= 0);
        static char page_buf[P];
        memset(page_buf, 'a', P);
        long n = 0;
        for (int k = 0; k < 256; k++) n += pwrite(fd, page_buf, P, k * P) == static_cast<long>(P);
        KT_EXPECT_EQ(t, n, 256L);
        KT_EXPECT_EQ(t, pwrite(fd, page_buf, P, 256 * P), -static_cast<long>(ENOSPC));
        KT_EXPECT_EQ(t, m.statfs().f_bfree, 0ull);
        KT_EXPECT_EQ(t, blocks_of(fd), 256ull * 8);
        // Too big for the mount at all: refused before any work.
        long fd2 = open_rw(m.at("other"));
        KT_EXPECT_EQ(t, fallocate(fd2, 0, 0, 2 << 20), -static_cast<long>(ENOSPC));
        // Truncation gives the pages back.
        KT_EXPECT_EQ(t, sys_ftruncate(fd, P), 0L);
        KT_EXPECT_EQ(t, m.statfs().f_bfree, 255ull);
        KT_EXPECT_EQ(t, fallocate(fd2, 0, 0, 255 * P), 0L);
        KT_EXPECT_EQ(t, m.statfs().f_bfree, 0ull);
        ignore_result(sys_close(fd));
        ignore_result(sys_close(fd2));
    }
    {
        // The root directory counts; a hard link takes an inode too.
        char opts[] = "nr_inodes=3";
        tmp_mount m("tmpfs-lim", opts);
        KT_ASSERT(t, !m.err());
        char a[64], b[64];
        strcpy(a, m.at("a"));
        strcpy(b, m.at("b"));
        KT_EXPECT_EQ(t, write_file(a, "x"), 1L);
        KT_EXPECT_EQ(t, sys_link(a, b), 0L);
        KT_EXPECT_EQ(t, write_file(m.at("c"), "x"), -static_cast<long>(ENOSPC));
        KT_EXPECT_EQ(t, sys_mkdir(m.at("d"), 0755), -static_cast<long>(ENOSPC));
        KT_EXPECT_EQ(t, m.statfs().f_ffree, 0ull);
        KT_EXPECT_EQ(t, sys_unlink(b), 0L);
        KT_EXPECT_EQ(t, sys_mkdir(m.at("d"), 0755), 0L);
        // Directory sizes follow their entries.
        user_stat64 st;
        KT_EXPECT_EQ(t, sys_stat64(m.at("d"), &st), 0L);
        KT_EXPECT_EQ(t, st.st_size, 40ll);
        KT_EXPECT_EQ(t, sys_rmdir(m.at("d")), 0L);
        KT_EXPECT_EQ(t, sys_unlink(a), 0L);
    }
    {
        // Short symlink targets live in the inode, longer ones in a page.
        char opts[] = "size=1m";
        tmp_mount m("tmpfs-lim", opts);
        char target[200];
        memset(target, 't', sizeof(target));
        constexpr size_t lens[] = {127, 128, 199};
        for (size_t len : lens) {
            target[len] = 0;
            char link[64], got[256];
            strcpy(link, m.at("l"));
            KT_EXPECT_EQ(t, sys_symlink(target, link), 0L);
            KT_EXPECT_EQ(t, sys_readlink(link, got, sizeof(got)), static_cast<long>(len));
            KT_EXPECT(t, !memcmp(got, target, len));
            KT_EXPECT_EQ(t, m.statfs().f_bfree, len < 128 ? 256ull : 255ull);
            KT_EXPECT_EQ(t, sys_unlink(link), 0L);
            target[len] = 't';
        }
        KT_EXPECT_EQ(t, m.statfs().f_bfree, 256ull);
    }
}

// A rename that leaves a whiteout: a character device 0 without
// permission bits takes the old name, beside the moved file.
KTEST_SUITE(tmpfs_rename_whiteout) {
    kernel_ds_scope ds;
    tmp_mount m("tmpwh", "");
    KT_ASSERT(t, !m.err());
    char a[64], b[64];
    strcpy(a, m.at("a"));
    strcpy(b, m.at("b"));
    long fd = open_rw(a);
    KT_ASSERT(t, fd >= 0);
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    KT_EXPECT_EQ(t, sys_renameat2(AT_FDCWD, a, AT_FDCWD, b, 8), -static_cast<long>(EINVAL));
    KT_EXPECT_EQ(t, sys_renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_WHITEOUT), 0L);
    user_stat64 st;
    KT_EXPECT_EQ(t, sys_lstat64(a, &st), 0L);
    KT_EXPECT(t, S_ISCHR(st.st_mode) && !(st.st_mode & 07777) && st.st_rdev == 0);
    KT_EXPECT_EQ(t, sys_lstat64(b, &st), 0L);
    KT_EXPECT(t, S_ISREG(st.st_mode));
    KT_EXPECT_EQ(t, sys_lstat64(m.at(""), &st), 0L);
    KT_EXPECT_EQ(t, st.st_size, 80LL);  // two entries
    KT_EXPECT_EQ(t, sys_unlink(a), 0L);
    KT_EXPECT_EQ(t, sys_unlink(b), 0L);
}

KTEST_SUITE(tmpfs_holes_seek_fallocate_punch) {
    kernel_ds_scope ds;
    char opts[] = "size=4m";
    tmp_mount m("tmpfs-holes", opts);
    KT_ASSERT(t, !m.err());
    long fd = open_rw(m.at("sparse"));
    KT_ASSERT(t, fd >= 0);
    // One byte at 10000: only page 2 exists.
    KT_EXPECT_EQ(t, pwrite(fd, "z", 1, 10000), 1L);
    KT_EXPECT_EQ(t, blocks_of(fd), 8ull);
    struct {
        long off;
        int whence;
        long want;
    } seeks[] = {
        {0, SEEK_DATA, 8192}, {8192, SEEK_DATA, 8192}, {9000, SEEK_DATA, 9000},
        {0, SEEK_HOLE, 0},    {8192, SEEK_HOLE, 10001}, {10001, SEEK_DATA, -ENXIO},
        {-1, SEEK_HOLE, -EINVAL},
    };
    for (auto& s : seeks) {
        bool ok = KT_EXPECT_EQ(t, sys_lseek(fd, s.off, s.whence), s.want);
        if (!ok) pr_err("ktest: lseek %ld whence %d\n", s.off, s.whence);
    }
    // Holes read as zeros; kernel readers get real pages for them.
    KT_EXPECT(t, bytes_are(fd, 0, 10000, 0));
    KT_EXPECT(t, bytes_are(fd, 8192, 10000 - 8192, 0));
    KT_EXPECT_EQ(t, blocks_of(fd), 24ull);
    KT_EXPECT_EQ(t, sys_ftruncate(fd, 0), 0L);
    KT_EXPECT_EQ(t, pwrite(fd, "z", 1, 10000), 1L);

    // Preallocation with the size kept: zeros, holes to seeks, counted.
    KT_EXPECT_EQ(t, fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, 2 * P), 0L);
    KT_EXPECT_EQ(t, blocks_of(fd), 24ull);
    KT_EXPECT_EQ(t, sys_lseek(fd, 0, SEEK_END), 10001L);
    KT_EXPECT_EQ(t, sys_lseek(fd, 0, SEEK_DATA), 8192L);
    KT_EXPECT(t, bytes_are(fd, 0, 2 * P, 0));
    KT_EXPECT_EQ(t, fallocate(fd, 0, 0, 5 * P), 0L);
    KT_EXPECT_EQ(t, sys_lseek(fd, 0, SEEK_END), static_cast<long>(5 * P));
    KT_EXPECT_EQ(t, fallocate(fd, 4, 0, P), -static_cast<long>(EOPNOTSUPP));
    KT_EXPECT_EQ(t, fallocate(fd, FALLOC_FL_PUNCH_HOLE, 0, P), -static_cast<long>(EOPNOTSUPP));

    // Punching bytes 100..8291 of three full pages.
    static char fill[3 * P];
    memset(fill, 'q', sizeof(fill));
    long fd2 = open_rw(m.at("punch"));
    KT_EXPECT_EQ(t, pwrite(fd2, fill, sizeof(fill), 0), static_cast<long>(sizeof(fill)));
    KT_EXPECT_EQ(t, fallocate(fd2, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 100, 8192), 0L);
    KT_EXPECT_EQ(t, blocks_of(fd2), 16ull);
    KT_EXPECT_EQ(t, sys_lseek(fd2, P, SEEK_HOLE), static_cast<long>(P));
    KT_EXPECT_EQ(t, sys_lseek(fd2, P, SEEK_DATA), static_cast<long>(2 * P));
    KT_EXPECT(t, bytes_are(fd2, 0, 100, 'q'));
    KT_EXPECT(t, bytes_are(fd2, 100, 8192, 0));
    KT_EXPECT(t, bytes_are(fd2, 8292, 3 * P - 8292, 'q'));
    ignore_result(sys_close(fd));
    ignore_result(sys_close(fd2));
}

namespace {

struct punch_fault {
    vm_area_struct* area;
    int result;
    int done;
};

int fault_in_thread(void* arg) {
    auto* pf = static_cast<punch_fault*>(arg);
    fault_request req = {};
    pf->result = shmem_vm_ops.fault(pf->area, &req);
    if (req.result_page) {
        unlock_page(req.result_page);
        page_cache_release(req.result_page);
    }
    write_once(pf->done, 1);
    return 0;
}

}  // namespace

// A fault into the range of a running hole punch sleeps until the punch
// ends (one that kept refaulting could hold the punch off its CPU), then
// lets the access be repeated; afterwards the page comes in.
KTEST_SUITE(tmpfs_fault_waits_for_punch) {
    file* f = shmem_file_setup("punch-fault", P, AREA_NO_RESERVE);
    KT_ASSERT(t, !IS_ERR(f));
    inode* i = file_inode(f);
    vm_area_struct area = {};
    area.vm_file = f;
    waitqueue_head q;
    init_waitqueue_head(&q);
    falloc_progress punch = {&q, 0, 1, 0, 0};
    spin_lock(&i->i_lock);
    i->i_private = &punch;
    spin_unlock(&i->i_lock);
    punch_fault pf{&area, -1, 0};
    task_struct* k = kthread_create(fault_in_thread, &pf, "kt-punchfault");
    KT_ASSERT(t, !IS_ERR(k));
    if (num_online_cpus() > 1) kthread_bind(k, 1);
    wake_up_process(k);
    schedule_timeout_uninterruptible(5);
    KT_EXPECT(t, !read_once(pf.done));
    KT_EXPECT_EQ(t, read_once(k->state), static_cast<long>(TASK_UNINTERRUPTIBLE));
    spin_lock(&i->i_lock);
    i->i_private = nullptr;
    wake_up_all(&q);
    spin_unlock(&i->i_lock);
    unsigned long ended = jiffies;
    while (!read_once(pf.done) && time_before(jiffies, ended + 10 * HZ)) schedule_timeout_uninterruptible(1);
    KT_ASSERT(t, read_once(pf.done));
    KT_EXPECT_EQ(t, pf.result, FAULT_RES_NO_PAGE);
    fault_request req = {};
    int r = shmem_vm_ops.fault(&area, &req);
    KT_EXPECT(t, (r & FAULT_RES_LOCKED) && req.result_page);
    if (req.result_page) {
        unlock_page(req.result_page);
        page_cache_release(req.result_page);
    }
    fput(f);
}

KTEST_SUITE(tmpfs_shared_mappings) {
    user_space us;
    KT_ASSERT(t, us.mm);
    // A shared anonymous mapping is one object for parent and child.
    unsigned long a = map(0, 2 * P, PROT_READ | PROT_WRITE, MAP_SHARED);
    KT_ASSERT(t, !IS_ERR_VALUE(a));
    KT_EXPECT(t, put_u32(a + P, 0x1234));
    mm_struct* child = dup_mm(current);
    KT_ASSERT(t, child);
    mm_struct* parent = us.mm;
    user_space::enter(child);
    u32 v = 0;
    KT_EXPECT(t, get_u32(a + P, &v) && v == 0x1234);
    KT_EXPECT(t, put_u32(a, 0xc41d));
    user_space::enter(parent);
    KT_EXPECT(t, get_u32(a, &v) && v == 0xc41d);
    mmput(child);

    // A tmpfs file mapped shared: stores show in reads, truncation unmaps,
    // and a fault past the end fails.
    file* f = shmem_file_setup("map-test", 3 * P, AREA_NO_RESERVE);
    KT_ASSERT(t, !IS_ERR(f));
    unsigned long s = vm_mmap(f, 0, 3 * P, PROT_READ | PROT_WRITE, MAP_SHARED, 0);
    KT_ASSERT(t, !IS_ERR_VALUE(s));
    KT_EXPECT(t, put_u32(s + 2 * P + 8, 0xfeed));
    char buf[4] = {};
    {
        kernel_ds_scope ds;
        loff_t pos = 2 * P + 8;
        KT_EXPECT_EQ(t, kernel_read(f, pos, buf, 4), 4L);
    }
    KT_EXPECT_EQ(t, *reinterpret_cast<u32*>(buf), 0xfeedu);
    iattr attr = {};
    attr.ia_valid = ATTR_SIZE;
    attr.ia_size = 1;
    KT_EXPECT_EQ(t, f->f_path.dentry->d_inode->i_op->setattr(f->f_path.dentry, &attr), 0);
    KT_EXPECT(t, !pte_present(pte_of(us.mm, s + 2 * P)));
    KT_EXPECT(t, get_u32(s, &v) && v == 0);
    KT_EXPECT(t, !get_u32(s + P, &v));  // beyond the end: bus error
    KT_EXPECT_EQ(t, file_inode(f)->i_blocks, 8ull);

    // A forced write through a read-only private mapping never reaches
    // the file: the writer gets its own copy.
    KT_EXPECT(t, put_u32(s, 0x600d));
    unsigned long r = vm_mmap(f, 0, P, PROT_READ, MAP_PRIVATE, 0);
    KT_ASSERT(t, !IS_ERR_VALUE(r));
    KT_EXPECT(t, get_u32(r, &v) && v == 0x600d);
    u32 evil = 0xbad;
    KT_EXPECT_EQ(t, __access_remote_vm(current, us.mm, r, &evil, 4, 1), 4);
    KT_EXPECT(t, get_u32(r, &v) && v == 0xbad);
    KT_EXPECT(t, get_u32(s, &v) && v == 0x600d);
    {
        kernel_ds_scope ds;
        KT_EXPECT_EQ(t, kernel_read(f, 0, buf, 4), 1L);
        KT_EXPECT_EQ(t, buf[0], '\x0d');
    }
    KT_EXPECT_EQ(t, vm_munmap(r, P), 0);
    KT_EXPECT_EQ(t, vm_munmap(s, 3 * P), 0);
    fput(f);

    // A read fault maps the cached neighbours too: the later reads of the
    // window take no fault.
    file* g = shmem_file_setup("around-test", 4 * P, AREA_NO_RESERVE);
    KT_ASSERT(t, !IS_ERR(g));
    static char page_buf[P];
    for (unsigned k = 0; k < 4; k++) {
        memset(page_buf, 'a' + k, P);
        kernel_ds_scope ds;
        KT_EXPECT_EQ(t, kernel_write(g, page_buf, P, k * P), static_cast<ssize_t>(P));
    }
    unsigned long m = vm_mmap(g, 0, 4 * P, PROT_READ, MAP_SHARED, 0);
    KT_ASSERT(t, !IS_ERR_VALUE(m));
    KT_EXPECT(t, get_u32(m, &v) && v == 0x61616161);
    for (unsigned k = 1; k < 4; k++) KT_EXPECT(t, pte_present(pte_of(us.mm, m + k * P)));
    KT_EXPECT_EQ(t, vm_munmap(m, 4 * P), 0);
    fput(g);
}

namespace {

unsigned areas_over(address_space* m, unsigned long page) {
    unsigned n = 0;
    down_read(&m->i_mmap_rwsem);
    vm_area_struct* area;
    vma_interval_tree_foreach(area, &m->i_mmap, page, page) n++;
    up_read(&m->i_mmap_rwsem);
    return n;
}

}  // namespace

// Every area of a file is on the file's tree and each shared one counts as
// a writable mapping: the pieces of a split, a fork's copies, until unmapped.
KTEST_SUITE(file_area_tree_and_writable_count) {
    user_space us;
    KT_ASSERT(t, us.mm);
    file* f = shmem_file_setup("count-test", 4 * P, AREA_NO_RESERVE);
    KT_ASSERT(t, !IS_ERR(f));
    address_space* m = f->f_mapping;
    unsigned long s = vm_mmap(f, 0, 4 * P, PROT_READ | PROT_WRITE, MAP_SHARED, 0);
    unsigned long r = vm_mmap(f, P, 2 * P, PROT_READ, MAP_PRIVATE, P);
    KT_ASSERT(t, !IS_ERR_VALUE(s) && !IS_ERR_VALUE(r));
    KT_EXPECT_EQ(t, atomic_read(&m->i_mmap_writable), 1);
    KT_EXPECT_EQ(t, sys_mprotect(s + P, P, PROT_READ), 0L);
    KT_EXPECT_EQ(t, atomic_read(&m->i_mmap_writable), 3);
    struct { unsigned long page; unsigned areas; } const before_fork[] = {{0, 1}, {1, 2}, {2, 2}, {3, 1}, {4, 0}};
    for (auto& c : before_fork) KT_EXPECT_EQ(t, areas_over(m, c.page), c.areas);
    mm_struct* child = dup_mm(current);
    KT_ASSERT(t, child);
    KT_EXPECT_EQ(t, atomic_read(&m->i_mmap_writable), 6);
    for (auto& c : before_fork) KT_EXPECT_EQ(t, areas_over(m, c.page), 2 * c.areas);
    mmput(child);
    KT_EXPECT_EQ(t, atomic_read(&m->i_mmap_writable), 3);
    KT_EXPECT_EQ(t, vm_munmap(s, 4 * P), 0);
    KT_EXPECT_EQ(t, atomic_read(&m->i_mmap_writable), 0);
    KT_EXPECT_EQ(t, areas_over(m, 1), 1u);
    KT_EXPECT_EQ(t, vm_munmap(r, 2 * P), 0);
    KT_EXPECT(t, RB_EMPTY_ROOT(&m->i_mmap));
    fput(f);
}

KTEST_SUITE(memfd_and_seals) {
    kernel_ds_scope ds;
    static char name[251];
    memset(name, 'n', 250);
    name[249] = 0;
    long fd = sys_memfd_create(name, MFD_ALLOW_SEALING);
    KT_ASSERT(t, fd >= 0);
    name[249] = 'n';
    KT_EXPECT_EQ(t, sys_memfd_create(name, 0), -static_cast<long>(EINVAL));
    KT_EXPECT_EQ(t, sys_memfd_create("x", 4), -static_cast<long>(EINVAL));
    file* f = fget(fd);
    KT_EXPECT(t, !strncmp(reinterpret_cast<const char*>(f->f_path.dentry->d_name.name), "memfd:nnn", 9));
    KT_EXPECT_EQ(t, strlen(reinterpret_cast<const char*>(f->f_path.dentry->d_name.name)), 255u);

    long plain = sys_memfd_create("plain", 0);
    KT_EXPECT_EQ(t, sys_fcntl(plain, F_GET_SEALS, 0), 1L);
    KT_EXPECT_EQ(t, sys_fcntl(plain, F_ADD_SEALS, seal_no_grow), -static_cast<long>(EPERM));
    KT_EXPECT_EQ(t, sys_fcntl(fd, F_GET_SEALS, 0), 0L);
    KT_EXPECT_EQ(t, sys_fcntl(fd, F_ADD_SEALS, 0x10), -static_cast<long>(EINVAL));
    long rd = sys_openat(AT_FDCWD, "/proc/self/fd/0", O_RDONLY, 0);  // any non-tmpfs file
    if (rd >= 0) {
        KT_EXPECT_EQ(t, sys_fcntl(rd, F_GET_SEALS, 0), -static_cast<long>(EINVAL));
        ignore_result(sys_close(rd));
    }

    // A shared mapping blocks the write seal until it goes.
    KT_EXPECT_EQ(t, pwrite(fd, "abcd", 4, 0), 4L);
    {
        user_space us;
        unsigned long s = vm_mmap(f, 0, P, PROT_READ, MAP_SHARED, 0);
        KT_ASSERT(t, !IS_ERR_VALUE(s));
        KT_EXPECT_EQ(t, sys_fcntl(fd, F_ADD_SEALS, seal_no_write), -static_cast<long>(EBUSY));
        KT_EXPECT_EQ(t, sys_fcntl(fd, F_GET_SEALS, 0), 0L);
        KT_EXPECT_EQ(t, vm_munmap(s, P), 0);
        KT_EXPECT_EQ(t, sys_fcntl(fd, F_ADD_SEALS, seal_no_write | seal_no_grow), 0L);
        KT_EXPECT_EQ(t, vm_mmap(f, 0, P, PROT_READ, MAP_SHARED, 0), -static_cast<unsigned long>(EPERM));
        unsigned long p = vm_mmap(f, 0, P, PROT_READ | PROT_WRITE, MAP_PRIVATE, 0);
        KT_EXPECT(t, !IS_ERR_VALUE(p));
        KT_EXPECT(t, put_u32(p, 1));
    }
    KT_EXPECT_EQ(t, pwrite(fd, "x", 1, 0), -static_cast<long>(EPERM));
    KT_EXPECT_EQ(t, fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 4), -static_cast<long>(EPERM));
    KT_EXPECT_EQ(t, fallocate(fd, 0, 0, 2 * P), -static_cast<long>(EPERM));
    KT_EXPECT_EQ(t, sys_ftruncate(fd, 2 * P), -static_cast<long>(EPERM));
    KT_EXPECT_EQ(t, sys_ftruncate(fd, 2), 0L);  // shrinking is still allowed
    KT_EXPECT_EQ(t, sys_fcntl(fd, F_ADD_SEALS, seal_no_more_seals), 0L);
    KT_EXPECT_EQ(t, sys_fcntl(fd, F_ADD_SEALS, seal_no_shrink), -static_cast<long>(EPERM));
    KT_EXPECT_EQ(t, sys_fcntl(fd, F_GET_SEALS, 0), static_cast<long>(seal_no_write | seal_no_grow | seal_no_more_seals));

    // A page held beyond the page tables (as for direct I/O) blocks the
    // write seal: the scans give up after about 150 ms and nothing changes.
    long pin = sys_memfd_create("pin", MFD_ALLOW_SEALING);
    KT_EXPECT_EQ(t, pwrite(pin, "p", 1, 0), 1L);
    file* pf = fget(pin);
    page* held = find_get_page(pf->f_mapping, 0);
    KT_ASSERT(t, held);
    unsigned long start = jiffies;
    KT_EXPECT_EQ(t, sys_fcntl(pin, F_ADD_SEALS, seal_no_write), -static_cast<long>(EBUSY));
    KT_EXPECT(t, jiffies - start >= msecs_to_jiffies(140));
    KT_EXPECT_EQ(t, sys_fcntl(pin, F_GET_SEALS, 0), 0L);
    KT_EXPECT(t, !radix_tree_tagged(&pf->f_mapping->page_tree, 2));
    put_page(held);
    KT_EXPECT_EQ(t, sys_fcntl(pin, F_ADD_SEALS, seal_no_write), 0L);
    fput(pf);
    ignore_result(sys_close(pin));

    // Without a write seal, growth is refused while writes inside work.
    long g = sys_memfd_create("grow", MFD_ALLOW_SEALING);
    KT_EXPECT_EQ(t, pwrite(g, "0123", 4, 0), 4L);
    KT_EXPECT_EQ(t, sys_fcntl(g, F_ADD_SEALS, seal_no_grow), 0L);
    KT_EXPECT_EQ(t, pwrite(g, "ab", 2, 1), 2L);
    KT_EXPECT_EQ(t, pwrite(g, "ab", 2, 3), -static_cast<long>(EPERM));
    fput(f);
    ignore_result(sys_close(g));
    ignore_result(sys_close(plain));
    ignore_result(sys_close(fd));
}

// SHM_LOCK's tmpfs side: the locking user is charged the file's size once,
// reclaim moves the pages to the unevictable list, and unlocking gives the
// charge back and the pages to the evictable lists.
KTEST_SUITE(shmem_lock_and_unlock) {
    file* f = shmem_file_setup("lock-test", 3 * P, AREA_NO_RESERVE);
    KT_ASSERT(t, !IS_ERR(f));
    user_struct* u = current_user();
    unsigned long before = u->locked_shm;
    // Empty per-CPU batches first: the new pages then reach the LRU only at
    // the drain after the lock (without swap, reclaim never scans anonymous
    // lists, so a page a full batch had put there earlier stays evictable).
    lru_add_drain_all();
    page* pages[3];
    for (unsigned i = 0; i < 3; i++) {
        pages[i] = shmem_read_mapping_page_gfp(f->f_mapping, i, gfp_highuser_movable);
        KT_ASSERT(t, !IS_ERR(pages[i]));
    }
    KT_EXPECT_EQ(t, shmem_lock(f, 1, u), 0);
    KT_EXPECT_EQ(t, shmem_lock(f, 1, u), 0);
    KT_EXPECT_EQ(t, u->locked_shm, before + 3);
    lru_add_drain_all();
    shrink_all_memory(1UL << 20);
    for (page* p : pages) KT_EXPECT(t, PageFlag(p, PG_unevictable));
    KT_EXPECT_EQ(t, shmem_lock(f, 0, u), 0);
    KT_EXPECT_EQ(t, u->locked_shm, before);
    shmem_unlock_mapping(f->f_mapping);
    for (page* p : pages) {
        KT_EXPECT(t, !PageFlag(p, PG_unevictable));
        put_page(p);
    }
    fput(f);
}
