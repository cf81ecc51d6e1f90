// Host-made FAT12/16/32 volumes read back through a loop unit: every file
// with the host's sizes, contents and times; names under each character
// set and case rule of vfat and msdos; options, statfs and the ioctls.
#include <ulvek/errno.h>
#include <ulvek/string.h>

#include "fat_fixture.h"

namespace {

constexpr unsigned FAT_IOCTL_GET_ATTRIBUTES = 0x40047210;
constexpr unsigned FAT_IOCTL_GET_VOLUME_ID = 0x40047213;

// Whether a listing ("\n"-joined) holds exactly this name.
bool listed(const char* list, const char* name) {
    size_t n = strlen(name);
    // A null or empty list ends the loop at once, and a trailing newline leaves s at the final
    // NUL, so neither needs a case of its own.
    for (const char* s = list; s && *s;) {
        const char* nl = strchr(s, '\n');
        size_t len = nl ? static_cast<size_t>(nl - s) : strlen(s);
        // Length and bytes must both agree, so a name inside a longer one is no match: "lower.txt"
        // is not found in "flower.txt". The comparison is exact in case, which the shortname rows
        // of case_rules depend on.
        if (len == n && !memcmp(s, name, n)) return true;
        s = nl ? nl + 1 : nullptr;
    }
    return false;
}

// Looks rel up under the mount directory and returns 0 or a negative errno. rel starts with a
// slash. The lookup takes another path through the file system than reading the directory does, so
// the suites below pair it with listed().
long lstat_at(fat_image& img, const char* rel) {
    char p[300];
    user_stat64 st;
    // The system call is handed pointers to kernel memory (p and st), which it accepts only inside
    // this scope.
    kernel_ds_scope ds;
    return sys_lstat64(img.at(rel, p, sizeof(p)), &st);
}

}  // namespace

// Mounts each image twice: as vfat, to check the tree and the volume's figures, then as msdos, to
// reach files by their short names.
KTEST_SUITE(read_images) {
    for (const auto& fx : fat_fixture_images) {
        fat_image img(fx.name, "read");
        if (!KT_EXPECT(t, img.ok())) continue;
        if (!KT_EXPECT_EQ(t, img.mount("vfat", "umask=022,utf8,tz=UTC"), 0)) {
            printk("  image: %s\n", fx.name);
            continue;
        }
        fat_check_tree(t, img);
        kernel_ds_scope ds;
        user_statfs64 sfs;
        if (KT_EXPECT_EQ(t, sys_statfs64(img.dir(), sizeof(sfs), &sfs), 0)) {
            KT_EXPECT_EQ(t, sfs.f_type, 0x4D44u);
            // The limit is counted in bytes: 255 characters at up to six bytes each, 1530 in all.
            KT_EXPECT_EQ(t, sfs.f_namelen, 255u * 6);
            KT_EXPECT(t, sfs.f_bfree > 0 && sfs.f_bfree < sfs.f_blocks);
            // A loose bound, since the boot sector, the FATs and the like take space that is not
            // counted as blocks: the data area must cover at least half of the image.
            KT_EXPECT_EQ(t, sfs.f_bsize * sfs.f_blocks >= img.bytes() / 2, true);
        }
        img.umount();
        // msdos sees the same data under the short names.
        if (KT_EXPECT_EQ(t, img.mount("msdos", "umask=022,tz=UTC"), 0)) {
            char p[200];
            u32 crc;
            KT_EXPECT_EQ(t, file_crc(img.at("/big.bin", p, sizeof(p)), &crc), 300000L);
            // file_crc returns the length read, and that is what these lines compare. "Sub Dir"
            // goes by its alias here.
            KT_EXPECT_EQ(t, file_crc(img.at("/subdir~1/inner.txt", p, sizeof(p)), &crc), 78L);
            KT_EXPECT_EQ(t, file_crc(img.at("/deep/level1/level2/level3/level4/leaf.txt", p, sizeof(p)), &crc), 5L);
        }
    }
}

// What each character set makes of the names on the disk.
KTEST_SUITE(names_by_charset) {
    struct row {
        const char* opts;
        // Names start with a slash for lstat_at, and the listing check skips it with name + 1.
        // Null fills the unused places.
        const char* present[3];
    };
    // The same names on the disk come out differently in each row: the e-acute of the first name
    // is two bytes in UTF-8, the byte E9 in the default set, and ":00e9" (a colon and four hex
    // digits) under uni_xlate where the set lacks it. A character without a counterpart shows as
    // "?". The literals split after \xfc and \xdf because a hex escape takes in every hex digit
    // after it, and the b and e that follow would count as digits.
    static const row rows[] = {
        {"utf8", {"/caf\xc3\xa9.txt", "/\xce\xb1\xce\xb2\xce\xb3.txt", "/\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e.txt"}},
        {"", {"/caf\xe9.txt", "/\xfc" "ber gr\xf6\xdf" "e.txt", "/???.txt"}},
        {"iocharset=iso8859-15", {"/caf\xe9.txt", "/???.txt", nullptr}},
        {"iocharset=cp437", {"/caf\x82.txt", "/\xe0??.txt", nullptr}},  // no beta or gamma in 437
        {"iocharset=utf8", {"/caf\xc3\xa9.txt", nullptr, nullptr}},
        {"iocharset=ascii,uni_xlate", {"/caf:00e9.txt", "/:03b1:03b2:03b3.txt", "/:65e5:672c:8a9e.txt"}},
        // uni_xlate turns utf8 off whatever their order.
        {"utf8,uni_xlate", {"/caf\xe9.txt", "/:03b1:03b2:03b3.txt", nullptr}},
        {"uni_xlate,utf8", {"/caf\xe9.txt", "/:03b1:03b2:03b3.txt", nullptr}},
    };
    // Mounts without an explicit flags argument are read-only here, so one image serves all the
    // rows unchanged.
    fat_image img("fat16", "cs");
    if (!KT_EXPECT(t, img.ok())) return;
    static char list[4096];
    for (const row& r : rows) {
        char opts[80];
        // The comma is added only when the row has options: "" gives "umask=022", "utf8" gives
        // "umask=022,utf8".
        snprintf(opts, sizeof(opts), "umask=022%s%s", *r.opts ? "," : "", r.opts);
        if (!KT_EXPECT_EQ(t, img.mount("vfat", opts), 0)) continue;
        KT_EXPECT(t, fat_list(img.dir(), list, sizeof(list)) > 0);
        for (const char* name : r.present) {
            if (!name) continue;
            // A name must be both listed and found, so the conversion has to agree in the two
            // directions, even for a name holding "?".
            if (!KT_EXPECT(t, listed(list, name + 1)) || !KT_EXPECT_EQ(t, lstat_at(img, name), 0))
                printk("  options %s, name %s\n", opts, name);
        }
        img.umount();
    }
    // Unknown tables are refused.
    KT_EXPECT_EQ(t, img.mount("vfat", "iocharset=nosuch"), -EINVAL);
    KT_EXPECT_EQ(t, img.mount("vfat", "codepage=999"), -EINVAL);
    // Table names are matched by case: cp437 is accepted in the rows above, CP437 is not.
    KT_EXPECT_EQ(t, img.mount("vfat", "iocharset=CP437"), -EINVAL);
}

// Short names as each rule shows them, and the case rules of lookups.
KTEST_SUITE(case_rules) {
    struct row {
        const char* type;
        const char* opts;
        // These are compared with the listing and carry no slash; found and missing are paths for
        // lstat_at and do. Null entries are skipped, so a row may check lookups alone.
        const char* listed_names[4];
        const char* found[3];
        const char* missing[2];
    };
    // lower.txt shows how the shortname rules differ: win95 lists it as LOWER.TXT, winnt and the
    // default as lower.txt, while README.TXT becomes lower case only under "lower". With check=s a
    // lookup must spell the name just as that row's rule shows it.
    static const row rows[] = {
        {"vfat", "", {"README.TXT", "lower.txt", "big.bin", "Mixed Case Name.Text"},
         {"/readme.txt", "/MIXED CASE NAME.TEXT", "/readme.txt."}, {"/readme", nullptr}},
        {"vfat", "shortname=win95", {"README.TXT", "LOWER.TXT", "BIG.BIN", "CAF\xc3\x89.TXT"}, {nullptr}, {nullptr}},
        {"vfat", "shortname=lower", {"readme.txt", "lower.txt", "big.bin", nullptr}, {nullptr}, {nullptr}},
        {"vfat", "shortname=winnt", {"README.TXT", "lower.txt", "emptydir", nullptr}, {nullptr}, {nullptr}},
        {"vfat", "nocase", {"README.TXT", "LOWER.TXT", nullptr}, {nullptr}, {nullptr}},
        {"vfat", "check=s", {"README.TXT", nullptr}, {"/README.TXT", "/Sub Dir/inner file.txt", nullptr},
         {"/readme.txt", "/sub dir"}},
        // A strict lookup meets each short name as its rule shows it.
        {"vfat", "shortname=lower,check=s", {nullptr}, {"/readme.txt", "/big.bin", nullptr}, {"/README.TXT", "/BIG.BIN"}},
        {"vfat", "shortname=winnt,check=s", {nullptr}, {"/lower.txt", "/README.TXT", nullptr}, {"/LOWER.TXT", "/readme.txt"}},
        {"vfat", "shortname=win95,check=s", {nullptr}, {"/LOWER.TXT", "/README.TXT", nullptr}, {"/lower.txt", "/readme.txt"}},
        {"msdos", "", {"readme.txt", "mixedc~1.tex", "subdir~1", "lower.txt"},
         {"/README.TXT", "/MixedC~1.tex", "/subdir~1/INNER.TXT"}, {"/Mixed Case Name.Text", "/.readme.txt"}},
        {"msdos", "nocase", {"README.TXT", "MIXEDC~1.TEX", nullptr}, {"/README.TXT", nullptr}, {"/readme.txt", nullptr}},
        // A strict check refuses upper-case input rather than folding it.
        {"msdos", "check=s", {"readme.txt", nullptr}, {"/readme.txt", nullptr}, {"/README.TXT", "/readme.txt.x"}},
    };
    fat_image img("fat32", "case");
    if (!KT_EXPECT(t, img.ok())) return;
    static char list[4096];
    for (const row& r : rows) {
        char opts[80];
        // utf8 is added for vfat alone, as msdos refuses the option (see options_and_times). A
        // strict vfat row becomes "umask=022,check=s,utf8".
        snprintf(opts, sizeof(opts), "umask=022%s%s%s", *r.opts ? "," : "", r.opts,
                 !strcmp(r.type, "vfat") ? ",utf8" : "");
        if (!KT_EXPECT_EQ(t, img.mount(r.type, opts), 0)) continue;
        KT_EXPECT(t, fat_list(img.dir(), list, sizeof(list)) > 0);
        for (const char* name : r.listed_names)
            if (name && !KT_EXPECT(t, listed(list, name))) printk("  %s %s: %s not listed\n", r.type, opts, name);
        for (const char* name : r.found)
            if (name && !KT_EXPECT_EQ(t, lstat_at(img, name), 0)) printk("  %s %s: %s not found\n", r.type, opts, name);
        // These come after the found names on the same mount, so a strict row also shows that a
        // name just looked up does not answer for its other spelling. Only -ENOENT counts as
        // missing; another error fails the check.
        for (const char* name : r.missing)
            if (name && !KT_EXPECT_EQ(t, lstat_at(img, name), -ENOENT)) printk("  %s %s: %s found\n", r.type, opts, name);
        img.umount();
    }
}

// DOS times: local time by the mount's offset; option parsing and display.
KTEST_SUITE(options_and_times) {
    fat_image img("fat12", "opts");
    if (!KT_EXPECT(t, img.ok())) return;
    kernel_ds_scope ds;
    char p[200];
    user_stat64 st;
    struct time_row {
        const char* opts;
        long mtime;
    };
    // The entry holds local time, and the offset is the minutes local time is ahead of UTC, so it
    // is subtracted: 60 gives 3600 seconds less, -720 gives 43200 more.
    static const time_row times[] = {
        {"tz=UTC", FAT_FIXTURE_TIME},
        {"time_offset=60", FAT_FIXTURE_TIME - 3600},
        {"time_offset=-720", FAT_FIXTURE_TIME + 720 * 60},
        {"time_offset=720", FAT_FIXTURE_TIME - 720 * 60},
    };
    for (const time_row& r : times) {
        if (!KT_EXPECT_EQ(t, img.mount("vfat", r.opts), 0)) continue;
        if (KT_EXPECT_EQ(t, sys_lstat64(img.at("/README.TXT", p, sizeof(p)), &st), 0))
            KT_EXPECT_EQ(t, static_cast<long>(st.st_mtime), r.mtime);
        img.umount();
    }
    // Several sit just past a limit: 721 is one minute over the largest offset, 4294967295 is -1
    // as a 32-bit id, and 9 is no octal digit.
    static const char* const refused[] = {
        "time_offset=721", "uid=-1", "gid=4294967295", "bogus", "shortname=foo", "dots", "umask=9",
        "check=x", "utf8=maybe", "codepage=abc",
    };
    for (const char* o : refused)
        if (!KT_EXPECT_EQ(t, img.mount("vfat", o), -EINVAL)) printk("  accepted: %s\n", o);
    // Character set options belong to vfat; msdos refuses them as it would an unknown one.
    KT_EXPECT_EQ(t, img.mount("msdos", "utf8"), -EINVAL);
    KT_EXPECT_EQ(t, img.mount("msdos", "iocharset=utf8"), -EINVAL);
    static const char* const accepted[] = {"conv=text", "posix", "debug", "check=relaxed", "nfs=nostale_ro", "dmask=077,fmask=0177"};
    for (const char* o : accepted) {
        if (!KT_EXPECT_EQ(t, img.mount("vfat", o), 0)) printk("  refused: %s\n", o);
        img.umount();
    }

    // What the mount table shows, and the masks on modes and owners.
    if (KT_EXPECT_EQ(t, img.mount("vfat", "uid=100,gid=200,fmask=0133,dmask=0022,tz=UTC,shortname=winnt,showexec"), 0)) {
        static char mounts[4096];
        // /proc is mounted at a place of its own, for the read of self/mounts below.
        scratch_fs proc("fatproc", "proc");
        KT_EXPECT(t, read_file("/fatproc/self/mounts", mounts, sizeof(mounts)) > 0);
        // Points at the directory within the mount's entry; the type and options follow it.
        const char* line = strstr(mounts, img.dir());
        if (KT_EXPECT(t, line != nullptr)) {
            // The options come in the order the file system prints them, not as given (shortname
            // now precedes tz), and with defaults the mount never named: codepage, iocharset and
            // errors.
            static const char want[] =
                ",uid=100,gid=200,fmask=0133,dmask=0022,codepage=437,iocharset=iso8859-1,shortname=winnt,showexec,"
                "tz=UTC,errors=remount-ro";
            if (!KT_EXPECT(t, strstr(line, want) != nullptr)) printk("  line: %.300s\n", line);
        }
        if (KT_EXPECT_EQ(t, sys_lstat64(img.at("/README.TXT", p, sizeof(p)), &st), 0)) {
            // The fmask alone leads here: 0777 without 0133 is 0644.
            KT_EXPECT_EQ(t, st.st_mode, static_cast<u32>(S_IFREG | 0644));  // showexec: not an EXE, COM or BAT
            KT_EXPECT_EQ(t, st.st_uid, 100u);
            KT_EXPECT_EQ(t, st.st_gid, 200u);
        }
        if (KT_EXPECT_EQ(t, sys_lstat64(img.at("/deep", p, sizeof(p)), &st), 0)) {
            // Directories take dmask instead: 0777 without 0022 is 0755.
            KT_EXPECT_EQ(t, st.st_mode, static_cast<u32>(S_IFDIR | 0755));
            KT_EXPECT_EQ(t, st.st_nlink, 3u);  // ".", ".." and level1
        }
        if (KT_EXPECT_EQ(t, sys_lstat64(img.dir(), &st), 0)) KT_EXPECT_EQ(t, st.st_nlink, 2u + 4u);  // four directories in the root
        KT_EXPECT_EQ(t, sys_openat(AT_FDCWD, img.at("/new", p, sizeof(p)), O_CREAT | O_WRONLY, 0644), -EROFS);
        img.umount();
    }
}

// The attribute and volume-id ioctls.
KTEST_SUITE(ioctls) {
    fat_image img("fat16", "ioctl");
    if (!KT_EXPECT(t, img.ok()) || !KT_EXPECT_EQ(t, img.mount("vfat", "umask=022"), 0)) return;
    kernel_ds_scope ds;
    char p[200];
    long fd = sys_openat(AT_FDCWD, img.at("/README.TXT", p, sizeof(p)), O_RDONLY, 0);
    if (!KT_EXPECT(t, fd >= 0)) return;
    u32 v = 0;
    KT_EXPECT_EQ(t, sys_ioctl(fd, FAT_IOCTL_GET_ATTRIBUTES, reinterpret_cast<unsigned long>(&v)), 0);
    KT_EXPECT_EQ(t, v, 0x20u);  // archive
    // Reuses v, which still holds the attributes, so the next check passes only if this call wrote
    // the id.
    KT_EXPECT_EQ(t, sys_ioctl(fd, FAT_IOCTL_GET_VOLUME_ID, reinterpret_cast<unsigned long>(&v)), 0);
    KT_EXPECT_EQ(t, v, 0x1234ABCDu);
    // A command the file system does not know must end in -ENOTTY, not in success or -EINVAL.
    KT_EXPECT_EQ(t, sys_ioctl(fd, 0x1234, 0), -ENOTTY);
    ignore_result(sys_close(fd));
    fd = sys_openat(AT_FDCWD, img.at("/deep", p, sizeof(p)), O_RDONLY | O_DIRECTORY, 0);
    if (KT_EXPECT(t, fd >= 0)) {
        KT_EXPECT_EQ(t, sys_ioctl(fd, FAT_IOCTL_GET_ATTRIBUTES, reinterpret_cast<unsigned long>(&v)), 0);
        // The directory attribute, with no archive bit beside it.
        KT_EXPECT_EQ(t, v, 0x10u);
        // A directory position that is not a multiple of 32 is refused.
        KT_EXPECT_EQ(t, sys_lseek(fd, 5, 0), 5L);
        static char ents[512];
        KT_EXPECT_EQ(t, sys_getdents64(fd, ents, sizeof(ents)), -ENOENT);
        ignore_result(sys_close(fd));
    }
}
