// The memory devices, the random devices and misc devices, reached through
// their nodes in a devtmpfs mount as user programs reach them.
#include <asm/page.h>
#include <asm/uaccess.h>
#include <ulvek/bootmem.h>
#include <ulvek/cred.h>
#include <ulvek/dcache.h>
#include <ulvek/device.h>
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/mm.h>
#include <ulvek/kmod.h>
#include <ulvek/ktest.h>
#include <ulvek/miscdevice.h>
#include <ulvek/mount.h>
#include <ulvek/namei.h>
#include <ulvek/random.h>
#include <ulvek/sched.h>
#include <ulvek/stat.h>
#include <ulvek/pipe_fs_i.h>
#include <ulvek/splice.h>
#include <ulvek/string.h>
#include <ulvek/syscalls.h>
#include <ulvek/vmalloc.h>
#include <uapi/ulvek/fcntl.h>
#include <uapi/ulvek/random.h>

#include "fs/tests/fixture.h"
#include "mm/tests/vm_fixture.h"

namespace {

constexpr const char* DEVDIR = "/kt-chardev";

// The devtmpfs instance, mounted once for this group.
bool mount_dev() {
    static bool done;
    if (done) return true;
    path p;
    dentry* d = kern_path_create(AT_FDCWD, DEVDIR, &p, WALK_DIRECTORY);
    if (IS_ERR(d)) return false;
    int err = vfs_mkdir(p.dentry->d_inode, d, 0755);
    done_path_create(&p, d);
    done = !err && devtmpfs_mount(DEVDIR) == 0;
    return done;
}

file* open_node(const char* name, int flags) {
    if (!mount_dev()) return static_cast<file*>(ERR_PTR(-ENODEV));
    char path[64];
    snprintf(path, sizeof path, "%s/%s", DEVDIR, name);
    return filp_open(path, flags, 0);
}

int open_err(const char* name, int flags) {
    file* f = open_node(name, flags);
    if (IS_ERR(f)) return PTR_ERR(f);
    ignore_result(filp_close(f, nullptr));
    return 0;
}

// File calls with kernel buffers.
struct kernel_ds {
    mm_segment_t old = get_fs();
    kernel_ds() { set_fs(KERNEL_DS); }
    ~kernel_ds() { set_fs(old); }
};

ssize_t rd(file* f, void* buf, size_t n, loff_t pos) {
    kernel_ds ds;
    return vfs_read(f, static_cast<char*>(buf), n, &pos);
}
ssize_t wr(file* f, const void* buf, size_t n, loff_t pos) {
    kernel_ds ds;
    return vfs_write(f, static_cast<const char*>(buf), n, &pos);
}
long ioc(file* f, unsigned cmd, void* arg) {
    kernel_ds ds;
    return f->f_op->unlocked_ioctl(f, cmd, reinterpret_cast<unsigned long>(arg));
}

void make_node(const char* name, dev_t dev) {
    path p;
    dentry* d = kern_path_create(AT_FDCWD, name, &p, 0);
    if (IS_ERR(d)) return;
    ignore_result(vfs_mknod(p.dentry->d_inode, d, S_IFCHR | 0600, dev));
    done_path_create(&p, d);
}

// Runs fn without CAP_SYS_RAWIO.
template <typename F>
auto without_rawio(F fn) {
    cred* c = prepare_creds();
    c->cap_effective.cap[CAP_SYS_RAWIO >> 5] &= ~(1u << (CAP_SYS_RAWIO & 31));
    const cred* old = current->cred;
    current->cred = c;
    auto r = fn();
    current->cred = old;
    put_cred(c);
    return r;
}

constinit volatile u32 known_word = 0x5eedf00d;

}  // namespace

KTEST_SUITE(mem_nodes_and_opens) {
    KT_ASSERT(t, mount_dev());
    struct {
        const char* name;
        unsigned minor;
        u32 mode;
    } const nodes[] = {{"mem", 1, 0600}, {"kmem", 2, 0600}, {"null", 3, 0666}, {"zero", 5, 0666},
                       {"full", 7, 0666}, {"random", 8, 0666}, {"urandom", 9, 0666}, {"kmsg", 11, 0644}};
    for (const auto& n : nodes) {
        char p[64];
        snprintf(p, sizeof p, "%s/%s", DEVDIR, n.name);
        path pp;
        KT_ASSERT(t, kern_path(p, 0, &pp) == 0);
        stat_info st;
        KT_EXPECT(t, vfs_getattr(&pp, &st) == 0 && st.mode == (S_IFCHR | n.mode) && st.rdev == MKDEV(1, n.minor));
        path_put(&pp);
    }
    // Empty minors and those past the table cannot be opened.
    const unsigned empty[] = {4, 6, 10, 12, 200};
    for (unsigned m : empty) {
        char p[32];
        snprintf(p, sizeof p, "/kt-mem%u", m);
        make_node(p, MKDEV(1, m));
        KT_EXPECT_EQ(t, PTR_ERR(filp_open(p, O_RDONLY, 0)), -ENXIO);
    }
    KT_EXPECT_EQ(t, without_rawio([] { return open_err("mem", O_RDONLY); }), -EPERM);
    KT_EXPECT_EQ(t, without_rawio([] { return open_err("kmem", O_RDONLY); }), -EPERM);
    KT_EXPECT_EQ(t, without_rawio([] { return open_err("null", O_RDWR); }), 0);
}

KTEST_SUITE(mem_limits_and_seeks) {
    file* f = open_node("mem", O_RDWR);
    KT_ASSERT(t, !IS_ERR(f));
    u32 v = 0;
    unsigned long phys = reinterpret_cast<unsigned long>(&known_word) - PAGE_OFFSET;
    KT_EXPECT_EQ(t, rd(f, &v, 4, phys), 4);
    KT_EXPECT_EQ(t, v, 0x5eedf00du);
    char buf[8];
    KT_EXPECT_EQ(t, rd(f, buf, 8, 1LL << 32), 0);
    KT_EXPECT_EQ(t, wr(f, buf, 8, 1LL << 32), -EFBIG);
    unsigned long end = max_low_pfn << PAGE_SHIFT;
    KT_EXPECT_EQ(t, rd(f, buf, 8, end - 4), -EFAULT);
    KT_EXPECT_EQ(t, rd(f, buf, 4, end - 4), 4);
    // Seeks: the top page of offsets is refused, and so is SEEK_END.
    KT_EXPECT_EQ(t, vfs_llseek(f, 0xFFFFF000LL, SEEK_SET), 0xFFFFF000LL);
    KT_EXPECT_EQ(t, vfs_llseek(f, 1, SEEK_CUR), -EOVERFLOW);
    KT_EXPECT_EQ(t, vfs_llseek(f, -1, SEEK_SET), -EOVERFLOW);
    KT_EXPECT_EQ(t, vfs_llseek(f, 0, SEEK_END), -EINVAL);
    ignore_result(filp_close(f, nullptr));

    // kmem reaches the same word by its kernel address.
    f = open_node("kmem", O_RDONLY);
    KT_ASSERT(t, !IS_ERR(f));
    v = 0;
    KT_EXPECT_EQ(t, rd(f, &v, 4, reinterpret_cast<unsigned long>(&known_word)), 4);
    KT_EXPECT_EQ(t, v, 0x5eedf00du);
    ignore_result(filp_close(f, nullptr));
}

// kmem above the direct mapping: vmalloc pages are read and written; an
// I/O mapping (here of an ordinary page, so a fault shows as data) reads as
// zeros and takes no writes; an address where no area lies ends the read;
// past the vmalloc range there is nothing.
KTEST_SUITE(kmem_vmalloc_range) {
    file* f = open_node("kmem", O_RDWR);
    KT_ASSERT(t, !IS_ERR(f));
    char* v = static_cast<char*>(vmalloc(PAGE_SIZE));
    KT_ASSERT(t, v);
    memcpy(v, "vmalloc!", 8);
    const loff_t va = reinterpret_cast<unsigned long>(v);
    char buf[8] = {};
    KT_EXPECT_EQ(t, rd(f, buf, 8, va), 8);
    KT_EXPECT(t, !memcmp(buf, "vmalloc!", 8));
    KT_EXPECT_EQ(t, wr(f, "written", 7, va), 7);
    KT_EXPECT(t, !memcmp(v, "written", 7));
    vfree(v);
    KT_EXPECT_EQ(t, rd(f, buf, 8, va), 0);

    const unsigned long in_page = reinterpret_cast<unsigned long>(&known_word) & ~PAGE_MASK;
    vmalloc_area* io = get_vm_area(PAGE_SIZE, KVA_IOREMAP);
    KT_ASSERT(t, io);
    page* pages[] = {virt_to_page(const_cast<u32*>(&known_word))};
    KT_ASSERT(t, map_vm_area(io, PAGE_KERNEL(), pages) == 0);
    const loff_t word = reinterpret_cast<unsigned long>(io->addr) + in_page;
    u32 w = 1;
    KT_EXPECT_EQ(t, rd(f, &w, 4, word), 4);
    KT_EXPECT_EQ(t, w, 0u);
    w = 0x0badcafe;
    KT_EXPECT_EQ(t, wr(f, &w, 4, word), 4);
    KT_EXPECT_EQ(t, known_word, 0x5eedf00du);
    known_word = 0x5eedf00d;
    free_vm_area(io);

    KT_EXPECT_EQ(t, rd(f, buf, 8, static_cast<loff_t>(vmalloc_area_end)), -ENXIO);
    ignore_result(filp_close(f, nullptr));
}

KTEST_SUITE(null_zero_full) {
    const char* names[] = {"null", "zero", "full"};
    const ssize_t write_result[] = {10, 10, -ENOSPC};
    for (int i = 0; i < 3; i++) {
        file* f = open_node(names[i], O_RDWR);
        KT_ASSERT(t, !IS_ERR(f));
        char buf[5000];
        memset(buf, 0x55, sizeof buf);
        KT_EXPECT_EQ(t, wr(f, buf, 10, 0), write_result[i]);
        KT_EXPECT_EQ(t, vfs_llseek(f, 1234, SEEK_SET), 0);
        KT_EXPECT_EQ(t, f->f_pos, 0);
        ssize_t n = rd(f, buf, sizeof buf, 0);
        if (i == 0) {
            KT_EXPECT_EQ(t, n, 0);
        } else {
            KT_EXPECT_EQ(t, n, static_cast<ssize_t>(sizeof buf));
            bool zeros = true;
            for (char c : buf) zeros &= c == 0;
            KT_EXPECT(t, zeros);
        }
        ignore_result(filp_close(f, nullptr));
    }
    // A pipe spliced into the null device is consumed whole; the position stays.
    kernel_ds ds;
    int p[2];
    KT_ASSERT(t, do_pipe_flags(p, 0) == 0);
    long null_fd = sys_open("/kt-chardev/null", O_WRONLY, 0);
    KT_ASSERT(t, null_fd >= 0);
    KT_EXPECT_EQ(t, sys_write(p[1], "0123456789", 10), 10L);
    KT_EXPECT_EQ(t, sys_splice(p[0], nullptr, null_fd, nullptr, 10, 0), 10L);
    file* nf = fget(null_fd);
    KT_EXPECT(t, nf && nf->f_pos == 0);
    if (nf) fput(nf);
    ignore_result(sys_close(null_fd));
    ignore_result(sys_close(p[0]));
    ignore_result(sys_close(p[1]));
}

// /dev/zero maps as zeros: private mappings are plain memory of their own,
// a shared one is backed by a shared-memory object that holds its writes.
KTEST_SUITE(zero_mappings) {
    using namespace vm_test;
    file* f = open_node("zero", O_RDWR);
    KT_ASSERT(t, !IS_ERR(f));
    {
        user_space us;
        KT_ASSERT(t, us.mm);
        const unsigned long prot = PROT_READ | PROT_WRITE;
        unsigned long a = vm_mmap(f, 0, PAGE_SIZE, prot, MAP_PRIVATE, 0);
        unsigned long b = vm_mmap(f, 0, PAGE_SIZE, prot, MAP_PRIVATE, 0);
        unsigned long s = vm_mmap(f, 0, PAGE_SIZE, prot, MAP_SHARED, 0);
        KT_ASSERT(t, !IS_ERR_VALUE(a) && !IS_ERR_VALUE(b) && !IS_ERR_VALUE(s));
        u32 v = 1;
        KT_EXPECT(t, get_u32(a, &v) && v == 0);
        KT_EXPECT(t, put_u32(a, 0x1234) && get_u32(b, &v) && v == 0);
        KT_EXPECT(t, get_u32(s, &v) && v == 0);
        KT_EXPECT(t, put_u32(s + 8, 0xfeedbeef));
        vm_area_struct* area = find_vma(us.mm, s);
        KT_ASSERT(t, area && area->vm_file && area->vm_file != f);
        u32 stored = 0;
        KT_EXPECT_EQ(t, rd(area->vm_file, &stored, 4, 8), 4);
        KT_EXPECT_EQ(t, stored, 0xfeedbeefu);
        KT_EXPECT_EQ(t, vm_munmap(a, PAGE_SIZE), 0);
        KT_EXPECT_EQ(t, vm_munmap(b, PAGE_SIZE), 0);
        KT_EXPECT_EQ(t, vm_munmap(s, PAGE_SIZE), 0);
    }
    ignore_result(filp_close(f, nullptr));
}

KTEST_SUITE(random_ioctls_and_estimate) {
    file* f = open_node("random", O_RDWR | O_NONBLOCK);
    KT_ASSERT(t, !IS_ERR(f));
    int bits = -1;
    KT_EXPECT_EQ(t, ioc(f, RNDZAPENTCNT, nullptr), 0);
    KT_EXPECT_EQ(t, ioc(f, RNDGETENTCNT, &bits), 0);
    KT_EXPECT_EQ(t, bits, 0);
    // Nothing to hand out: a non-blocking read is refused, an empty one is not.
    char buf[600];
    KT_EXPECT_EQ(t, rd(f, buf, 16, 0), -EAGAIN);
    KT_EXPECT_EQ(t, rd(f, buf, 0, 0), 0);
    // A credit closes 3/4 of the gap in proportion: 64 bits into an empty pool count as 48.
    int credit = 64;
    KT_EXPECT_EQ(t, ioc(f, RNDADDTOENTCNT, &credit), 0);
    KT_EXPECT_EQ(t, ioc(f, RNDGETENTCNT, &bits), 0);
    KT_EXPECT_EQ(t, bits, 48);
    // Writing mixes without crediting.
    KT_EXPECT_EQ(t, wr(f, buf, 100, 0), 100);
    KT_EXPECT_EQ(t, ioc(f, RNDGETENTCNT, &bits), 0);
    KT_EXPECT_EQ(t, bits, 48);
    credit = 0x7FFFFFFF;
    KT_EXPECT_EQ(t, ioc(f, RNDADDTOENTCNT, &credit), 0);
    KT_EXPECT_EQ(t, ioc(f, RNDGETENTCNT, &bits), 0);
    KT_EXPECT(t, bits > 4000 && bits <= 4096);
    // One read hands out what the blocking pool holds, never more than 512 bytes.
    ssize_t got = rd(f, buf, sizeof buf, 0);
    KT_EXPECT(t, got > 0 && got <= 512);
    credit = -0x7FFFFFFF;
    KT_EXPECT_EQ(t, ioc(f, RNDADDTOENTCNT, &credit), 0);  // warns, clamps to 0
    KT_EXPECT_EQ(t, ioc(f, RNDGETENTCNT, &bits), 0);
    KT_EXPECT_EQ(t, bits, 0);
    struct {
        int entropy_count, buf_size;
        char data[8];
    } add = {-1, 8, {}};
    KT_EXPECT_EQ(t, ioc(f, RNDADDENTROPY, &add), -EINVAL);
    add.entropy_count = 100;
    KT_EXPECT_EQ(t, ioc(f, RNDADDENTROPY, &add), 0);
    KT_EXPECT_EQ(t, ioc(f, RNDGETENTCNT, &bits), 0);
    KT_EXPECT(t, bits > 0 && bits < 100);
    KT_EXPECT_EQ(t, ioc(f, RNDGETPOOL, &add), -EINVAL);
    KT_EXPECT_EQ(t, without_rawio([&] {
                     cred* c = const_cast<cred*>(current->cred);
                     c->cap_effective.cap[0] &= ~(1u << CAP_SYS_ADMIN);
                     return ioc(f, RNDZAPENTCNT, nullptr);
                 }), -EPERM);
    ignore_result(filp_close(f, nullptr));
}

KTEST_SUITE(urandom_and_getrandom) {
    file* f = open_node("urandom", O_RDONLY);
    KT_ASSERT(t, !IS_ERR(f));
    u8 a[32] = {}, b[32] = {};
    KT_EXPECT_EQ(t, rd(f, a, sizeof a, 0), 32);
    KT_EXPECT_EQ(t, rd(f, b, sizeof b, 0), 32);
    KT_EXPECT(t, memcmp(a, b, sizeof a) != 0);
    ignore_result(filp_close(f, nullptr));

    kernel_ds ds;
    KT_EXPECT_EQ(t, sys_getrandom(reinterpret_cast<char*>(a), 8, 4), -EINVAL);
    if (!random_nonblocking_ready()) KT_EXPECT_EQ(t, sys_getrandom(reinterpret_cast<char*>(a), 8, GRND_NONBLOCK), -EAGAIN);
    KT_EXPECT_EQ(t, sys_getrandom(reinterpret_cast<char*>(a), 0, GRND_RANDOM), 0);
    unsigned char uuid[16];
    generate_random_uuid(uuid);
    KT_EXPECT_EQ(t, uuid[6] >> 4, 4);
    KT_EXPECT_EQ(t, uuid[8] & 0xC0, 0x80);
    KT_EXPECT(t, randomize_range(0x1000, 0x2000, 0x1000) == 0);
    unsigned long r = randomize_range(0x10000000, 0x20000000, 0x1000);
    KT_EXPECT(t, r >= 0x10000000 && r < 0x20000000 && !(r & (PAGE_SIZE - 1)));
}

namespace {

int kt_misc_node_minor;
int kt_misc_open(inode*, file* f) {
    auto* m = static_cast<miscdevice*>(f->private_data);
    return m && m->minor == kt_misc_node_minor ? 0 : -EIO;
}
const file_operations kt_misc_fops = {.open = kt_misc_open};

}  // namespace

KTEST_SUITE(misc_minors) {
    static miscdevice devs[65];
    static char names[65][12];
    for (int i = 0; i < 65; i++) {
        snprintf(names[i], sizeof names[i], "kt-misc%d", i);
        devs[i] = {};
        devs[i].minor = MISC_DYNAMIC_MINOR;
        devs[i].name = names[i];
        devs[i].fops = &kt_misc_fops;
    }
    // Dynamic minors come from 63 down (past those drivers took at boot,
    // such as UBI's control device); a freed one is handed out again.
    KT_ASSERT(t, misc_register(&devs[0]) == 0);
    KT_ASSERT(t, misc_register(&devs[1]) == 0);
    int top = devs[0].minor;
    KT_EXPECT(t, top <= 63 && top > 32);
    KT_EXPECT_EQ(t, devs[1].minor, top - 1);
    KT_EXPECT_EQ(t, misc_deregister(&devs[0]), 0);
    devs[0].minor = MISC_DYNAMIC_MINOR;
    KT_ASSERT(t, misc_register(&devs[0]) == 0);
    KT_EXPECT_EQ(t, devs[0].minor, top);
    // A fixed minor taken dynamically is busy.
    miscdevice fixed = {};
    fixed.minor = top - 1;
    fixed.name = "kt-fixed";
    KT_EXPECT_EQ(t, misc_register(&fixed), -EBUSY);
    // The node opens the driver's operations with the record as private data.
    devs[2].nodename = "kt-misc/node";
    devs[2].mode = 0640;
    kt_misc_node_minor = top - 2;
    KT_ASSERT(t, misc_register(&devs[2]) == 0);
    KT_EXPECT_EQ(t, devs[2].minor, top - 2);
    KT_EXPECT_EQ(t, open_err("kt-misc/node", O_RDONLY), 0);
    int registered = 3;
    while (registered < 65 && misc_register(&devs[registered]) == 0) registered++;
    KT_EXPECT_EQ(t, registered, top + 1);  // every dynamic minor in use now
    KT_EXPECT_EQ(t, misc_register(&devs[64]), -EBUSY);
    // /proc/misc: newest first, the minor in three columns.
    {
        kernel_ds ds;
        ignore_result(sys_mkdir("/kt-misc-proc", 0755));
        KT_ASSERT(t, sys_mount("proc", "/kt-misc-proc", "proc", 0, nullptr) == 0);
        char text[64] = {}, want[64];
        KT_EXPECT(t, read_file("/kt-misc-proc/misc", text, sizeof text - 1) > 0);
        const miscdevice& newest = devs[registered - 1];
        snprintf(want, sizeof want, "%3i %s\n", newest.minor, newest.name);
        KT_EXPECT(t, !strncmp(text, want, strlen(want)));
        KT_EXPECT_EQ(t, sys_umount("/kt-misc-proc", 0), 0L);
    }
    miscdevice never = {};
    KT_EXPECT_EQ(t, misc_deregister(&never), -EINVAL);
    for (int i = 0; i < registered; i++) KT_EXPECT_EQ(t, misc_deregister(&devs[i]), 0);
    KT_EXPECT_EQ(t, open_err("kt-misc/node", O_RDONLY), -ENOENT);
}

// Opening a minor of major 10 that no driver holds asks for the module of
// that character device first, then fails.
KTEST_SUITE(misc_open_asks_for_module) {
    kernel_ds ds;
    static constexpr char stub[] = "#!/bin/sh\necho \"$*\" > /kt-misc-kmod/out\n";
    ignore_result(sys_mkdir("/kt-misc-kmod", 0755));
    KT_ASSERT(t, write_file("/kt-misc-kmod/modprobe", stub) > 0);
    KT_ASSERT(t, sys_chmod("/kt-misc-kmod/modprobe", 0755) == 0);
    char saved[KMOD_PATH_LEN];
    strlcpy(saved, modprobe_path, sizeof saved);
    strlcpy(modprobe_path, "/kt-misc-kmod/modprobe", sizeof modprobe_path);
    make_node("/kt-misc-200", MKDEV(MISC_MAJOR, 200));
    KT_EXPECT_EQ(t, PTR_ERR(filp_open("/kt-misc-200", O_RDONLY, 0)), -ENODEV);
    strlcpy(modprobe_path, saved, sizeof modprobe_path);
    char out[64] = {};
    KT_EXPECT(t, read_file("/kt-misc-kmod/out", out, sizeof out - 1) > 0);
    KT_EXPECT_STREQ(t, out, "-q -- char-major-10-200\n");
}

// Mapping /dev/mem and /dev/kmem: the frames of the offset (physical, or a
// kernel address of the direct mapping) reach the user area, cached unless
// the open was synchronous or the address is the register space; a kmem
// offset outside the direct mapping has no frames.
KTEST_SUITE(mem_mmap) {
    using namespace vm_test;
    const unsigned long phys = reinterpret_cast<unsigned long>(&known_word) - PAGE_OFFSET;
    const unsigned long in_page = phys & ~PAGE_MASK;
    constexpr unsigned long uart_registers = 0x10406000;
    struct {
        const char* node;
        int flags;
        unsigned long offset;
        bool read_word, uncached;
    } const cases[] = {
        {"mem", O_RDWR, phys - in_page, true, false},
        {"mem", O_RDWR | O_SYNC, phys - in_page, true, true},
        {"kmem", O_RDWR, phys - in_page + PAGE_OFFSET, true, false},
        {"mem", O_RDONLY, uart_registers, false, true},
    };
    for (const auto& c : cases) {
        file* f = open_node(c.node, c.flags);
        KT_ASSERT(t, !IS_ERR(f));
        {
            user_space us;
            KT_ASSERT(t, us.mm);
            unsigned long prot = PROT_READ | ((c.flags & O_ACCMODE) == O_RDWR ? PROT_WRITE : 0);
            unsigned long a = vm_mmap(f, 0, PAGE_SIZE, prot, MAP_SHARED, c.offset);
            KT_ASSERT(t, !IS_ERR_VALUE(a));
            u32 v = 0;
            if (c.read_word) KT_EXPECT(t, get_u32(a + in_page, &v) && v == 0x5eedf00d);
            vm_area_struct* area = find_vma(us.mm, a);
            KT_ASSERT(t, area);
            KT_EXPECT_EQ(t, (area->page_prot & _CACHE_MASK) == _CACHE_UNCACHED, c.uncached);
            KT_EXPECT_EQ(t, vm_munmap(a, PAGE_SIZE), 0);
        }
        ignore_result(filp_close(f, nullptr));
    }
    file* f = open_node("kmem", O_RDONLY);
    KT_ASSERT(t, !IS_ERR(f));
    {
        user_space us;
        KT_ASSERT(t, us.mm);
        KT_EXPECT_EQ(t, static_cast<long>(vm_mmap(f, 0, PAGE_SIZE, PROT_READ, MAP_SHARED, 0)), -EIO);
    }
    ignore_result(filp_close(f, nullptr));
}
