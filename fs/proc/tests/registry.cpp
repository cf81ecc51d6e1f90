// The /proc registry seen through a mounted /proc: names refused and
// accepted, listing order, removal under open files, mount options.
#include <ulvek/proc_fs.h>
#include <ulvek/init.h>
#include <ulvek/path.h>
#include <ulvek/slab.h>
#include <ulvek/task_list.h>

#include "../../tests/fixture.h"
#include "../internal.h"

namespace {

constexpr const char* kMount = "/proct";

struct proc_mount_scope {
    bool ok;
    proc_mount_scope(const char* options = nullptr) {
        ignore_result(sys_mkdir(kMount, 0755));
        ok = sys_mount("proc", kMount, "proc", 0, options) == 0;
    }
    ~proc_mount_scope() {
        if (ok) ignore_result(sys_umount(kMount, MNT_DETACH));
        ignore_result(sys_rmdir(kMount));
    }
};

int releases;
int show_hello(seq_file* m, void*) {
    seq_puts(m, "hello\n");
    return 0;
}
int counting_open(inode* i, file* f) { return single_open(f, show_hello, PDE_DATA(i)); }
int counting_release(inode* i, file* f) {
    ++releases;
    return single_release(i, f);
}
const file_operations counting_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = counting_open,
    .release = counting_release,
};

// The names of a directory listing after "." and "..", space-separated.
void list_names(const char* dir, char* out, size_t n) {
    out[0] = 0;
    long fd = sys_openat(AT_FDCWD, dir, O_RDONLY | O_DIRECTORY, 0);
    if (fd < 0) return;
    char buf[512];
    long got = sys_getdents64(static_cast<unsigned>(fd), buf, sizeof(buf));
    for (long off = 0; off < got;) {
        auto* rec = reinterpret_cast<const u8*>(buf + off);
        const char* name = reinterpret_cast<const char*>(rec + 19);
        if (strcmp(name, ".") && strcmp(name, "..")) {
            if (out[0]) strlcat(out, " ", n);
            strlcat(out, name, n);
        }
        off += rec[16] | (rec[17] << 8);
    }
    ignore_result(sys_close(static_cast<unsigned>(fd)));
}

}  // namespace

KTEST_SUITE(proc_names) {
    proc_dir_entry* dir = proc_mkdir("ktnames", nullptr);
    KT_ASSERT(t, dir != nullptr);
    // Directly under /proc a process number is refused; the look-alikes are not.
    struct {
        const char* name;
        proc_dir_entry* parent;
        bool accepted;
    } cases[] = {
        {"123", nullptr, false}, {"0", nullptr, false},          {"0123", nullptr, true},
        {"12a", nullptr, true},  {"4294967295", nullptr, true}, {"123", dir, true},
    };
    for (auto& c : cases) {
        proc_dir_entry* de = proc_create(c.name, 0, c.parent, &counting_fops);
        if (!KT_EXPECT_EQ(t, de != nullptr, c.accepted)) printk("  name %s\n", c.name);
        if (de) proc_remove(de);
    }
    char name[257];
    memset(name, 'n', 256);
    name[256] = 0;
    KT_EXPECT(t, proc_create(name, 0, dir, &counting_fops) == nullptr);
    name[255] = 0;
    proc_dir_entry* longest = proc_create(name, 0, dir, &counting_fops);
    KT_EXPECT(t, longest != nullptr);
    // A duplicate is refused and the first entry stays.
    KT_EXPECT(t, proc_create(name, 0, dir, &counting_fops) == nullptr);
    KT_EXPECT_EQ(t, remove_proc_subtree("ktnames", nullptr), 0);
    KT_EXPECT_EQ(t, remove_proc_subtree("ktnames", nullptr), -ENOENT);
}

KTEST_SUITE(proc_listing_and_reads) {
    kernel_ds_scope ds;
    proc_mount_scope mnt;
    KT_ASSERT(t, mnt.ok);
    proc_dir_entry* dir = proc_mkdir("ktlist", nullptr);
    KT_ASSERT(t, dir != nullptr);
    static const char* const names_made[] = {"abc", "zz", "a"};
    for (const char* n : names_made) KT_EXPECT(t, proc_create(n, 0, dir, &counting_fops) != nullptr);
    proc_mkdir("sub", dir);
    char names[128];
    list_names("/proct/ktlist", names, sizeof(names));
    KT_EXPECT_EQ(t, strcmp(names, "a zz abc sub"), 0);
    // Directory link count: 2 plus the child directories.
    user_stat64 st;
    KT_ASSERT(t, sys_stat64("/proct/ktlist", &st) == 0);
    KT_EXPECT_EQ(t, st.st_nlink, 3u);
    KT_EXPECT_EQ(t, st.st_mode, S_IFDIR | 0555u);
    KT_ASSERT(t, sys_stat64("/proct/ktlist/zz", &st) == 0);
    KT_EXPECT_EQ(t, st.st_mode, S_IFREG | 0444u);
    char buf[64] = {};
    KT_EXPECT_EQ(t, read_file("/proct/ktlist/a", buf, sizeof(buf)), 6);
    KT_EXPECT_EQ(t, strcmp(buf, "hello\n"), 0);
    // The command line file, and the link that names self/mounts.
    char cmdline[256] = {};
    long n = read_file("/proct/cmdline", cmdline, sizeof(cmdline) - 1);
    KT_EXPECT_EQ(t, n, static_cast<long>(strlen(saved_command_line)) + 1);
    KT_EXPECT_EQ(t, strncmp(cmdline, saved_command_line, strlen(saved_command_line)), 0);
    KT_EXPECT_EQ(t, sys_readlink("/proct/mounts", buf, sizeof(buf)), 11);
    KT_EXPECT_EQ(t, memcmp(buf, "self/mounts", 11), 0);
    KT_EXPECT_EQ(t, read_file("/proct/ktlist/none", buf, sizeof(buf)), -ENOENT);
    proc_remove(dir);
    KT_EXPECT_EQ(t, sys_stat64("/proct/ktlist", &st), -ENOENT);
}

KTEST_SUITE(proc_removal_under_open_file) {
    kernel_ds_scope ds;
    proc_mount_scope mnt;
    KT_ASSERT(t, mnt.ok);
    KT_ASSERT(t, proc_create("ktgone", 0, nullptr, &counting_fops) != nullptr);
    long fd = sys_openat(AT_FDCWD, "/proct/ktgone", O_RDONLY, 0);
    KT_ASSERT(t, fd >= 0);
    char buf[16];
    KT_EXPECT_EQ(t, sys_read(static_cast<unsigned>(fd), buf, 3), 3);
    releases = 0;
    remove_proc_entry("ktgone", nullptr);
    // Removal ran the release of the open file once; the file stays open
    // and every later call fails without reaching the entry's code.
    KT_EXPECT_EQ(t, releases, 1);
    KT_EXPECT_EQ(t, sys_read(static_cast<unsigned>(fd), buf, 3), -EIO);
    KT_EXPECT_EQ(t, sys_lseek(static_cast<unsigned>(fd), 0, 0), -EINVAL);
    KT_EXPECT_EQ(t, sys_close(static_cast<unsigned>(fd)), 0);
    KT_EXPECT_EQ(t, releases, 1);
    KT_EXPECT_EQ(t, sys_openat(AT_FDCWD, "/proct/ktgone", O_RDONLY, 0), -ENOENT);
}

KTEST_SUITE(proc_mount_options) {
    kernel_ds_scope ds;
    {
        proc_mount_scope bad("hidepid=3");
        KT_EXPECT(t, !bad.ok);
    }
    {
        proc_mount_scope bad("uid=1");
        KT_EXPECT(t, !bad.ok);
    }
    proc_mount_scope mnt("hidepid=2,gid=10");
    KT_ASSERT(t, mnt.ok);
    path p;
    KT_ASSERT(t, kern_path(kMount, WALK_FOLLOW, &p) == 0);
    char text[64];
    seq_file m;
    seq_init(&m, text, sizeof(text));
    KT_EXPECT_EQ(t, proc_show_options(&m, p.dentry), 0);
    text[m.count] = 0;
    KT_EXPECT_EQ(t, strcmp(text, ",gid=10,hidepid=2"), 0);
    int flags = 0;
    char bogus[] = "bogus";
    // A remount runs with the instance's s_umount held, as mount(2) holds it.
    super_block* sb = p.dentry->d_sb;
    down_write(&sb->s_umount);
    KT_EXPECT_EQ(t, proc_remount(sb, &flags, bogus), -EINVAL);
    char reset[] = "hidepid=0,gid=0";
    KT_EXPECT_EQ(t, proc_remount(sb, &flags, reset), 0);
    up_write(&sb->s_umount);
    path_put(&p);
    // The root directory: its registered directories and one per process.
    user_stat64 st;
    KT_ASSERT(t, sys_stat64("/proct", &st) == 0);
    KT_EXPECT_EQ(t, st.st_nlink, proc_root.nlink + static_cast<u32>(nr_processes()));
    KT_EXPECT_EQ(t, st.st_ino, 1u);
}

// The processor record of CPU 0: the lines tools parse.
KTEST_SUITE(proc_cpuinfo_text) {
    kernel_ds_scope ds;
    proc_mount_scope mnt;
    KT_ASSERT(t, mnt.ok);
    static char text[2048];
    long n = read_file("/proct/cpuinfo", text, sizeof(text));
    KT_ASSERT(t, n > 0);
    const char* expected_lines[] = {
        "system type\t\t: BCM7362A0 STB platform\n",
        "machine\t\t\t: Unknown\n",
        "processor\t\t: 0\n",
        "cpu model\t\t: Broadcom BMIPS4380 V4.4\n",
        "wait instruction\t: yes\n",
        "isa\t\t\t: mips1 mips2 mips32r1\n",
        "VCED exceptions\t\t: not available\n",
    };
    for (const char* line : expected_lines)
        if (!KT_EXPECT(t, strstr(text, line) != nullptr)) printk("  missing: %s", line);
    KT_EXPECT(t, strncmp(text, "system type", 11) == 0);
    KT_EXPECT_EQ(t, text[n - 1], '\n');
    KT_EXPECT_EQ(t, text[n - 2], '\n');
}
