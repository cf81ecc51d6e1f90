// The directory ioctls that read an entry's short and long names side by
// side, and setting DOS attributes: what they return, and what they refuse
// (non-owners, the root's attributes, the system bit under sys_immutable,
// read-only mounts, kernel addresses passed as the user's area).
#include <asm/uaccess.h>
#include <ulvek/cred.h>
#include <ulvek/errno.h>
#include <ulvek/string.h>

#include "fat_fixture.h"

namespace {

constexpr unsigned VFAT_IOCTL_READDIR_BOTH = 0x42187201;
constexpr unsigned VFAT_IOCTL_READDIR_SHORT = 0x42187202;
constexpr unsigned FAT_IOCTL_GET_ATTRIBUTES = 0x40047210;
constexpr unsigned FAT_IOCTL_SET_ATTRIBUTES = 0x80047211;
constexpr u32 ATTR_RO = 1, ATTR_HIDDEN = 2, ATTR_SYS = 4, ATTR_DIR = 16, ATTR_ARCH = 32;

struct ioctl_dirent {
    u32 d_ino;
    u32 d_off;
    u16 d_reclen;
    char d_name[256];
};
static_assert(sizeof(ioctl_dirent) == 268);

long open_at(fat_image& img, const char* rel, int flags) {
    char p[300];
    kernel_ds_scope ds;
    return sys_openat(AT_FDCWD, img.at(rel, p, sizeof(p)), flags, 0);
}

long ioctl_k(long fd, unsigned cmd, void* arg) {
    kernel_ds_scope ds;
    return sys_ioctl(static_cast<unsigned>(fd), cmd, reinterpret_cast<unsigned long>(arg));
}

// A caller's user-memory limit while this lives: kernel addresses fault.
class user_ds_scope {
  public:
    user_ds_scope() : old_(get_fs()) { set_fs(USER_DS); }
    ~user_ds_scope() { set_fs(old_); }

  private:
    mm_segment_t old_;
};

void close_fd(long fd) {
    kernel_ds_scope ds;
    ignore_result(sys_close(static_cast<unsigned>(fd)));
}

}  // namespace

KTEST_SUITE(readdir_ioctls) {
    fat_image img("fat16", "dirioctl");
    KT_ASSERT(t, img.ok() && img.mount("vfat", "utf8") == 0);
    long fd = open_at(img, "/", O_RDONLY | O_DIRECTORY);
    KT_ASSERT(t, fd >= 0);
    static ioctl_dirent d[2];
    long entries = 0;
    bool mixed = false, readme = false, dots = false;
    long r;
    while ((r = ioctl_k(fd, VFAT_IOCTL_READDIR_BOTH, d)) == 1) {
        entries++;
        KT_EXPECT_EQ(t, strlen(d[0].d_name), static_cast<size_t>(d[0].d_reclen));
        KT_EXPECT_EQ(t, strlen(d[1].d_name), static_cast<size_t>(d[1].d_reclen));
        if (!strcmp(d[0].d_name, "MIXEDC~1.TEX")) mixed = !strcmp(d[1].d_name, "Mixed Case Name.Text");
        if (!strcmp(d[0].d_name, "README.TXT")) readme = d[1].d_reclen == 0;  // no long name
        if (!strcmp(d[0].d_name, "..")) dots = true;
    }
    KT_EXPECT_EQ(t, r, 0L);
    KT_EXPECT_EQ(t, d[0].d_reclen, 0u);  // the end leaves the first name empty
    KT_EXPECT(t, mixed && readme && dots);
    KT_EXPECT_EQ(t, entries, fat_list(img.dir(), nullptr, 0) + 2);
    // Short names only, from the start again.
    {
        kernel_ds_scope ds;
        KT_EXPECT_EQ(t, sys_lseek(static_cast<unsigned>(fd), 0, 0), 0L);
    }
    long shorts = 0;
    bool only_short = true, mixed_short = false;
    while (ioctl_k(fd, VFAT_IOCTL_READDIR_SHORT, d) == 1) {
        shorts++;
        only_short = only_short && d[1].d_reclen == 0 && strcmp(d[0].d_name, "Mixed Case Name.Text");
        mixed_short = mixed_short || !strcmp(d[0].d_name, "MIXEDC~1.TEX");
    }
    KT_EXPECT_EQ(t, shorts, entries);
    KT_EXPECT(t, only_short && mixed_short);
    close_fd(fd);
    // A position inside an entry, and a kernel address as the user's area.
    fd = open_at(img, "/many", O_RDONLY | O_DIRECTORY);
    KT_ASSERT(t, fd >= 0);
    {
        kernel_ds_scope ds;
        KT_EXPECT_EQ(t, sys_lseek(static_cast<unsigned>(fd), 7, 0), 7L);
    }
    KT_EXPECT_EQ(t, ioctl_k(fd, VFAT_IOCTL_READDIR_BOTH, d), static_cast<long>(-ENOENT));
    user_ds_scope user;
    KT_EXPECT_EQ(t, sys_ioctl(static_cast<unsigned>(fd), VFAT_IOCTL_READDIR_BOTH, reinterpret_cast<unsigned long>(d)),
                 static_cast<long>(-EFAULT));
    KT_EXPECT_EQ(t, sys_ioctl(static_cast<unsigned>(fd), VFAT_IOCTL_READDIR_SHORT, 0x7FFFFF00UL), static_cast<long>(-EFAULT));
    close_fd(fd);
    // msdos knows no long names: both-names reads give the short one alone.
    img.umount();
    KT_ASSERT(t, img.mount("msdos", "") == 0);
    fd = open_at(img, "/", O_RDONLY | O_DIRECTORY);
    KT_ASSERT(t, fd >= 0);
    long msdos_entries = 0;
    bool no_long = true;
    while (ioctl_k(fd, VFAT_IOCTL_READDIR_BOTH, d) == 1) {
        msdos_entries++;
        no_long = no_long && d[1].d_reclen == 0;
    }
    KT_EXPECT_EQ(t, msdos_entries, entries);
    KT_EXPECT(t, no_long);
    close_fd(fd);
}

KTEST_SUITE(set_attributes) {
    fat_image img("fat16", "setattr");
    KT_ASSERT(t, img.ok() && img.mount("vfat", "utf8,umask=022", 0) == 0);
    long fd = open_at(img, "/lower.txt", O_RDONLY);
    KT_ASSERT(t, fd >= 0);
    u32 v = ATTR_HIDDEN | ATTR_SYS | ATTR_ARCH | ATTR_DIR;  // the directory bit is not the caller's
    KT_EXPECT_EQ(t, ioctl_k(fd, FAT_IOCTL_SET_ATTRIBUTES, &v), 0L);
    KT_EXPECT_EQ(t, ioctl_k(fd, FAT_IOCTL_GET_ATTRIBUTES, &v), 0L);
    KT_EXPECT_EQ(t, v, ATTR_HIDDEN | ATTR_SYS | ATTR_ARCH);
    // Read-only: the write bits go.
    v = ATTR_RO | ATTR_ARCH;
    KT_EXPECT_EQ(t, ioctl_k(fd, FAT_IOCTL_SET_ATTRIBUTES, &v), 0L);
    char p[300];
    user_stat64 st;
    {
        kernel_ds_scope ds;
        KT_EXPECT_EQ(t, sys_lstat64(img.at("/lower.txt", p, sizeof(p)), &st), 0L);
    }
    KT_EXPECT_EQ(t, st.st_mode & 0777, 0555u);
    // Not the owner: refused.
    {
        cred* c = prepare_creds();
        c->fsuid = c->euid = c->uid = 1000;
        c->cap_effective = {};
        const cred* saved = override_creds(c);
        put_cred(c);
        v = ATTR_ARCH;
        KT_EXPECT_EQ(t, ioctl_k(fd, FAT_IOCTL_SET_ATTRIBUTES, &v), static_cast<long>(-EPERM));
        revert_creds(saved);
    }
    close_fd(fd);
    // The root holds the directory bit alone.
    fd = open_at(img, "/", O_RDONLY | O_DIRECTORY);
    KT_ASSERT(t, fd >= 0);
    v = ATTR_DIR | ATTR_HIDDEN;
    KT_EXPECT_EQ(t, ioctl_k(fd, FAT_IOCTL_SET_ATTRIBUTES, &v), static_cast<long>(-EINVAL));
    v = ATTR_DIR;
    KT_EXPECT_EQ(t, ioctl_k(fd, FAT_IOCTL_SET_ATTRIBUTES, &v), 0L);
    close_fd(fd);
    // The attributes reach the disc.
    img.umount();
    KT_ASSERT(t, img.mount("vfat", "utf8,umask=022,sys_immutable", 0) == 0);
    fd = open_at(img, "/lower.txt", O_RDONLY);
    KT_ASSERT(t, fd >= 0);
    KT_EXPECT_EQ(t, ioctl_k(fd, FAT_IOCTL_GET_ATTRIBUTES, &v), 0L);
    KT_EXPECT_EQ(t, v, ATTR_RO | ATTR_ARCH);
    // sys_immutable: the system bit makes the file immutable, and only a
    // caller with the capability may set or clear it.
    {
        cred* c = prepare_creds();
        c->cap_effective = {};
        const cred* saved = override_creds(c);
        put_cred(c);
        v = ATTR_SYS;
        KT_EXPECT_EQ(t, ioctl_k(fd, FAT_IOCTL_SET_ATTRIBUTES, &v), static_cast<long>(-EPERM));
        revert_creds(saved);
    }
    v = ATTR_SYS;
    KT_EXPECT_EQ(t, ioctl_k(fd, FAT_IOCTL_SET_ATTRIBUTES, &v), 0L);
    KT_EXPECT_EQ(t, open_at(img, "/lower.txt", O_WRONLY), static_cast<long>(-EACCES));
    v = 0;
    KT_EXPECT_EQ(t, ioctl_k(fd, FAT_IOCTL_SET_ATTRIBUTES, &v), 0L);
    long w = open_at(img, "/lower.txt", O_WRONLY);
    KT_EXPECT(t, w >= 0);
    if (w >= 0) close_fd(w);
    // A kernel address for the value, and a read-only mount.
    {
        user_ds_scope user;
        KT_EXPECT_EQ(t, sys_ioctl(static_cast<unsigned>(fd), FAT_IOCTL_SET_ATTRIBUTES, reinterpret_cast<unsigned long>(&v)),
                     static_cast<long>(-EFAULT));
    }
    close_fd(fd);
    img.umount();
    KT_ASSERT(t, img.mount("vfat", "utf8") == 0);
    fd = open_at(img, "/lower.txt", O_RDONLY);
    KT_ASSERT(t, fd >= 0);
    v = ATTR_ARCH;
    KT_EXPECT_EQ(t, ioctl_k(fd, FAT_IOCTL_SET_ATTRIBUTES, &v), static_cast<long>(-EROFS));
    close_fd(fd);
}

namespace {

long chmod_k(fat_image& img, const char* rel, u16 mode) {
    char p[300];
    kernel_ds_scope ds;
    return sys_chmod(img.at(rel, p, sizeof(p)), mode);
}

u32 mode_of(fat_image& img, const char* rel, u32* uid = nullptr) {
    char p[300];
    user_stat64 st = {};
    kernel_ds_scope ds;
    if (sys_lstat64(img.at(rel, p, sizeof(p)), &st)) return ~0u;
    if (uid) *uid = st.st_uid;
    return st.st_mode & 0777;
}

u32 attrs_of(fat_image& img, const char* rel) {
    long fd = open_at(img, rel, O_RDONLY);
    u32 v = ~0u;
    if (fd >= 0 && ioctl_k(fd, FAT_IOCTL_GET_ATTRIBUTES, &v)) v = ~0u;
    if (fd >= 0) close_fd(fd);
    return v;
}

}  // namespace

// chmod as the attributes can hold it: all write bits off sets read-only,
// some of them only is dropped without an error; chown away from the
// mount's owner is refused, or ignored with "quiet".
KTEST_SUITE(chmod_and_chown) {
    fat_image img("fat16", "chm");
    KT_ASSERT(t, img.ok() && img.mount("vfat", "utf8,fmask=0002,dmask=0022", 0) == 0);
    const char* f = "/lower.txt";
    KT_ASSERT(t, mode_of(img, f) == 0775u);
    KT_EXPECT_EQ(t, chmod_k(img, f, 0555), 0L);
    KT_EXPECT_EQ(t, mode_of(img, f), 0555u);
    KT_EXPECT(t, attrs_of(img, f) & ATTR_RO);
    KT_EXPECT_EQ(t, chmod_k(img, f, 0755), 0L);  // owner's write bit alone: not representable
    KT_EXPECT_EQ(t, mode_of(img, f), 0555u);
    KT_EXPECT_EQ(t, chmod_k(img, f, 0775), 0L);
    KT_EXPECT_EQ(t, mode_of(img, f), 0775u);
    KT_EXPECT(t, !(attrs_of(img, f) & ATTR_RO));
    char p[300];
    {
        kernel_ds_scope ds;
        KT_EXPECT_EQ(t, sys_chown(img.at(f, p, sizeof(p)), 1234, ~0u), static_cast<long>(-EPERM));
    }
    img.umount();
    KT_ASSERT(t, img.mount("vfat", "utf8,fmask=0002,quiet", 0) == 0);
    {
        kernel_ds_scope ds;
        KT_EXPECT_EQ(t, sys_chown(img.at(f, p, sizeof(p)), 1234, ~0u), 0L);
    }
    u32 uid = 1;
    mode_of(img, f, &uid);
    KT_EXPECT_EQ(t, uid, 0u);
}
