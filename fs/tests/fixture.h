// Shared set-up of the file layer's suites: kernel buffers passed as user
// memory, and a fresh ramfs mounted for each suite.
#pragma once

#include <asm/timex.h>
#include <asm/uaccess.h>
#include <ulvek/err.h>
#include <ulvek/fs.h>
#include <ulvek/bug.h>
#include <ulvek/cpumask.h>
#include <ulvek/crc32.h>
#include <ulvek/sched.h>
#include <ulvek/ktest.h>
#include <ulvek/mount.h>
#include <ulvek/namei.h>
#include <ulvek/random.h>
#include <ulvek/string.h>
#include <ulvek/syscalls.h>

extern "C" {
long sys_close(unsigned int fd);
long sys_openat(int dfd, const char* filename, int flags, int mode);
long sys_read(unsigned int fd, char* buf, size_t count);
long sys_write(unsigned int fd, const char* buf, size_t count);
long sys_lseek(unsigned int fd, long offset, unsigned int whence);
long sys_pread64(unsigned int fd, char* buf, size_t count, u32, u32 lo, u32 hi);
long sys_mkdir(const char* pathname, u16 mode);
long sys_mknod(const char* filename, u16 mode, unsigned dev);
long sys_rmdir(const char* pathname);
long sys_unlink(const char* pathname);
long sys_unlinkat(int dfd, const char* pathname, int flag);
long sys_symlink(const char* oldname, const char* newname);
long sys_link(const char* oldname, const char* newname);
long sys_linkat(int olddfd, const char* oldname, int newdfd, const char* newname, int flags);
long sys_renameat2(int olddfd, const char* oldname, int newdfd, const char* newname, unsigned flags);
long sys_readlink(const char* path, char* buf, int bufsiz);
long sys_chdir(const char* filename);
long sys_fchdir(unsigned int fd);
long sys_getcwd(char* buf, unsigned long size);
long sys_dup2(unsigned int oldfd, unsigned int newfd);
long sys_dup3(unsigned int oldfd, unsigned int newfd, int flags);
long sys_fcntl(unsigned int fd, unsigned int cmd, unsigned long arg);
long sys_getdents64(unsigned int fd, char* dirent, unsigned int count);
long sys_getdents(unsigned int fd, char* dirent, unsigned int count);
long sys_stat64(const char* filename, user_stat64* statbuf);
long sys_lstat64(const char* filename, user_stat64* statbuf);
long sys_fstat64(unsigned long fd, user_stat64* statbuf);
long sys_newstat(const char* filename, user_stat* statbuf);
long sys_fstatat64(int dfd, const char* filename, user_stat64* statbuf, int flag);
long sys_truncate(const char* path, long length);
long sys_umask(int mask);
long sys_pipe2(int* fildes, int flags);
long sys_mount(const char* dev_name, const char* dir_name, const char* type, unsigned long flags, const void* data);
long sys_umount(const char* name, int flags);
long sys_fchmodat(int dfd, const char* filename, u16 mode);
}

// Keeps the task on the CPU it runs on while this lives: each CPU has its
// own Count register, so measurements stay on one.
class cpu_pin_scope {
  public:
    cpu_pin_scope() : saved_(current->cpus_allowed) {
        cpumask here;
        cpumask_clear(&here);
        cpumask_set_cpu(smp_processor_id(), &here);
        ok_ = set_cpus_allowed_ptr(current, &here) == 0;
    }
    ~cpu_pin_scope() { WARN_ON(set_cpus_allowed_ptr(current, &saved_)); }
    bool ok() const { return ok_; }

  private:
    cpumask saved_;
    bool ok_;
};

// Kernel buffers pass the user-memory checks while this lives.
class kernel_ds_scope {
  public:
    kernel_ds_scope() : old_(get_fs()) { set_fs(KERNEL_DS); }
    ~kernel_ds_scope() { set_fs(old_); }

  private:
    mm_segment_t old_;
};

// A fresh ramfs (or another type) at /<name> for one suite; unmounted
// (lazily) at the end.
class scratch_fs {
  public:
    explicit scratch_fs(const char* name, const char* type = "ramfs") {
        snprintf(dir_, sizeof(dir_), "/%s", name);
        ignore_result(sys_mkdir(dir_, 0755));
        ok_ = sys_mount("none", dir_, type, 0, nullptr) == 0;
    }
    ~scratch_fs() {
        if (ok_) ignore_result(sys_umount(dir_, MNT_DETACH));
        ignore_result(sys_rmdir(dir_));
    }
    bool ok() const { return ok_; }
    // dir/rel in a caller's buffer.
    const char* at(const char* rel, char* buf, size_t n) const {
        snprintf(buf, n, "%s/%s", dir_, rel);
        return buf;
    }
    const char* dir() const { return dir_; }

  private:
    char dir_[32];
    bool ok_;
};

static inline long write_file(const char* path, const char* text, int flags = O_WRONLY | O_CREAT | O_TRUNC) {
    long fd = sys_openat(AT_FDCWD, path, flags, 0644);
    if (fd < 0) return fd;
    long n = sys_write(fd, text, strlen(text));
    ignore_result(sys_close(fd));
    return n;
}

// The inode a path names, without following a last link (the reference is
// given back: callers hold the tree still).
static inline inode* inode_at(const char* name) {
    path p;
    if (kern_path(name, 0, &p)) return nullptr;
    inode* i = p.dentry->d_inode;
    path_put(&p);
    return i;
}

// The mount a path names (the reference is given back: callers hold the tree still).
static inline vfsmount* vfsmount_at(const char* p) {
    path pt;
    if (kern_path(p, WALK_FOLLOW, &pt)) return nullptr;
    vfsmount* m = pt.mnt;
    path_put(&pt);
    return m;
}

// The super block mounted where a path leads.
static inline super_block* sb_of(const char* p) {
    vfsmount* m = vfsmount_at(p);
    return m ? m->mnt_sb : nullptr;
}

// Calls fn(name) for every entry of a directory but "." and ".."; returns
// how many there were, or a negative error.
template <typename Fn>
long for_each_name(const char* dir, Fn fn) {
    long dirfd = sys_openat(AT_FDCWD, dir, O_RDONLY | O_DIRECTORY, 0);
    if (dirfd < 0) return dirfd;
    char ents[512];
    long len = sys_getdents64(dirfd, ents, sizeof ents);
    long names = 0;
    for (long off = 0; off < len;) {
        u16 reclen;
        memcpy(&reclen, ents + off + 16, sizeof reclen);
        const char* name = ents + off + 19;
        if (strcmp(name, ".") && strcmp(name, "..")) {
            names++;
            fn(name);
        }
        off += reclen;
    }
    ignore_result(sys_close(dirfd));
    return len < 0 ? len : names;
}

// Reads a whole small file into buf (zero-terminated); returns the length or an error.
static inline long read_file(const char* path, char* buf, size_t n) {
    long fd = sys_openat(AT_FDCWD, path, O_RDONLY, 0);
    if (fd < 0) return fd;
    long got = sys_read(fd, buf, n - 1);
    ignore_result(sys_close(fd));
    if (got >= 0) buf[got] = 0;
    return got;
}

// Reads a whole file through the page cache and sums it (CRC-32 started at
// all ones, not inverted, as the host-made fixtures' manifests have it);
// the length read or a negative error.
// The same from an open descriptor, which it closes.
static inline long fd_crc(long fd, u32* crc) {
    kernel_ds_scope ds;
    static char buf[8192];
    u32 sum = 0xFFFFFFFF;
    long total = 0, n;
    while ((n = sys_read(fd, buf, sizeof(buf))) > 0) {
        sum = crc32_le(sum, reinterpret_cast<u8*>(buf), n);
        total += n;
    }
    ignore_result(sys_close(fd));
    *crc = sum;
    return n < 0 ? n : total;
}
static inline long file_crc(const char* path, u32* crc) {
    kernel_ds_scope ds;
    long fd = sys_openat(AT_FDCWD, path, O_RDONLY, 0);
    if (fd < 0) return fd;
    return fd_crc(fd, crc);
}

// One entry of a host-made image's manifest against `path` in the mounted
// tree: it exists with the entry's permission bits, and a regular file,
// directory, pipe or symbolic link has that type, size and contents (CRC
// of the whole file) or link target. Any other type (device nodes, files
// read only in part) is the caller's: false then, with the entry's stat in
// `st`. A missing path is reported and counts as checked.
template <typename Entry>
bool check_manifest_entry(ktest* t, const char* path, const Entry& e, user_stat64& st) {
    if (!KT_EXPECT_EQ(t, sys_lstat64(path, &st), 0)) {
        printk("  path: %s\n", e.path);
        return true;
    }
    KT_EXPECT_EQ(t, st.st_mode & 07777, e.mode);
    switch (e.type) {
    case 'f': {
        KT_EXPECT(t, S_ISREG(st.st_mode));
        KT_EXPECT_EQ(t, st.st_size, static_cast<s64>(e.size));
        u32 crc = 0;
        long n = file_crc(path, &crc);
        if (!KT_EXPECT_EQ(t, n, static_cast<long>(e.size)) || !KT_EXPECT_EQ(t, crc, e.crc))
            printk("  file: %s\n", e.path);
        return true;
    }
    case 'd': KT_EXPECT(t, S_ISDIR(st.st_mode)); return true;
    case 'p': KT_EXPECT(t, S_ISFIFO(st.st_mode)); return true;
    case 'l': {
        KT_EXPECT(t, S_ISLNK(st.st_mode));
        KT_EXPECT_EQ(t, st.st_size, static_cast<s64>(strlen(e.target)));
        static char target[1100];
        long n = sys_readlink(path, target, sizeof(target));
        if (KT_EXPECT_EQ(t, n, static_cast<long>(strlen(e.target))))
            if (!KT_EXPECT(t, !memcmp(target, e.target, n))) printk("  link: %s\n", e.path);
        return true;
    }
    default: return false;
    }
}

// Prints a benchmark figure of file system fs: guest instructions (CP0
// Count runs at half their rate) per `unit`.
inline void bench_report(const char* fs, const char* what, u32 cycles, unsigned long count, const char* unit) {
    unsigned long long instr = cycles * 2ULL;
    printk(KERN_INFO "bench: %s %-44s %8llu instructions/%s\n", fs, what, instr / (count ? count : 1), unit);
}

// Reads a file of `pages` 4 KiB pages twice from its start, timing each
// pass in CP0 Count ticks (the second finds it cached); the pages read
// whole, or an error.
inline long time_sequential_read(const char* path, unsigned long pages, u32* cold, u32* cached) {
    kernel_ds_scope ds;
    long fd = sys_openat(AT_FDCWD, path, O_RDONLY, 0);
    if (fd < 0) return fd;
    static char buf[4096];
    long ok = 0;
    u32* passes[] = {cold, cached};
    for (u32* spent : passes) {
        ignore_result(sys_lseek(fd, 0, 0));
        u32 start = static_cast<u32>(get_cycles());
        for (unsigned long k = 0; k < pages; k++) ok += sys_read(fd, buf, sizeof(buf)) == sizeof(buf);
        *spent = static_cast<u32>(get_cycles()) - start;
    }
    ignore_result(sys_close(fd));
    return ok;
}

// Looks up `count` paths made from path_fmt with dir (its "%s") and a
// number below `many` (its "%u" conversion) drawn from a fixed seed, the
// same numbers every run; the time they took in CP0 Count ticks goes to
// *spent. Returns how many were found.
inline unsigned time_lookups(const char* path_fmt, const char* dir, unsigned many, unsigned count, u32* spent) {
    prandom_state rnd;
    prandom_seed_state(&rnd, 7, 8, 9, 10);
    unsigned found = 0;
    user_stat64 st;
    char p[160];
    u32 start = static_cast<u32>(get_cycles());
    for (unsigned k = 0; k < count; k++) {
        snprintf(p, sizeof(p), path_fmt, dir, prandom_u32_state(&rnd) % many);
        found += sys_lstat64(p, &st) == 0;
    }
    *spent = static_cast<u32>(get_cycles()) - start;
    return found;
}

// Times the two passes of time_sequential_read and reports them.
inline void bench_sequential_read(ktest* t, const char* fs, const char* path, unsigned long pages) {
    u32 cold, cached;
    KT_EXPECT_EQ(t, time_sequential_read(path, pages, &cold, &cached), static_cast<long>(2 * pages));
    bench_report(fs, "sequential read, cold (per 4 KiB)", cold, pages, "4KiB");
    bench_report(fs, "sequential read, cached (per 4 KiB)", cached, pages, "4KiB");
}
