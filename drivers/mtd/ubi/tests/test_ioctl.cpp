// The character devices' commands through the system calls: argument
// checks as a table, the capability checks run without privilege, whole
// updates and an atomic LEB change fed through write.
#include <asm/uaccess.h>
#include <ulvek/cred.h>
#include <ulvek/fcntl.h>
#include <ulvek/kdev_t.h>
#include <ulvek/stat.h>

#include "fixture.h"

using namespace ubi_test;

extern "C" {
// The suites call these entry points as plain functions and pass kernel addresses, so each suite
// switches to KERNEL_DS before its first call and puts the old limit back at the end. Failures
// come back as negative error codes in the return value.
long sys_close(unsigned int fd);
long sys_openat(int dfd, const char* filename, int flags, int mode);
long sys_read(unsigned int fd, char* buf, size_t count);
long sys_write(unsigned int fd, const char* buf, size_t count);
long sys_mknod(const char* filename, u16 mode, unsigned dev);
long sys_unlink(const char* pathname);
long sys_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg);
long sys_lseek(unsigned int fd, long offset, unsigned int whence);
}

namespace {

// Returns a descriptor or a negative error, both in the long. A node already at the path is
// unlinked first, otherwise mknod would fail with -EEXIST; the unlink's own result is ignored
// because usually nothing is there. This also lets a suite use one path for different devices in
// turn, as volume_files_and_attach does with a volume, the UBI device and the control device.
long open_node(const char* path, dev_t devt, int flags) {
    sys_unlink(path);
    // mknod expects the encoding user space uses for device numbers, not the kernel's dev_t.
    long err = sys_mknod(path, S_IFCHR | 0600, new_encode_dev(devt));
    if (err) return err;
    return sys_openat(AT_FDCWD, path, flags, 0);
}

// The result is the command's own return value, so a positive answer such as the 1 of
// UBI_CMD_LEB_IS_MAPPED can be compared directly.
long ioctl(long fd, unsigned cmd, const void* arg) { return sys_ioctl(fd, cmd, reinterpret_cast<unsigned long>(arg)); }

// Runs fn with no capabilities.
template <typename Fn>
void unprivileged(Fn fn) {
    cred* c = prepare_creds();
    // Only the effective set of the private copy is emptied, and capability checks look at that
    // one.
    c->cap_effective = {};
    const cred* saved = override_creds(c);
    // override_creds took its own reference, so the one from prepare_creds is dropped here;
    // revert_creds releases the other and brings back the saved credentials.
    put_cred(c);
    fn();
    revert_creds(saved);
}

}  // namespace

KTEST_SUITE(ioctl_checks) {
    ubi_fixture fx;
    KT_ASSERT(t, fx.attach_volumes());
    ubi_device* ubi = fx.ubi;
    mm_segment_t fs = get_fs();
    // The ioctl arguments and paths below are kernel addresses; under the user limit, copying them
    // in would fail with -EFAULT before the checks under test are reached.
    set_fs(KERNEL_DS);

    long ctl = open_node("/kt-ubi-ctrl", ubi_ctrl_cdev.this_device->devt, O_RDWR);
    long dev = open_node("/kt-ubi-dev", ubi->cdev.dev, O_RDWR);
    long vrw = open_node("/kt-ubi-vol0", ubi->volumes[0]->cdev.dev, O_RDWR);
    // The same node as vrw, opened read-only: the pair separates checks on the descriptor's mode
    // from checks on the volume.
    long vro = sys_openat(AT_FDCWD, "/kt-ubi-vol0", O_RDONLY, 0);
    // Volume 1 is static, so even a writable descriptor gets -EROFS for the LEB commands.
    long vst = open_node("/kt-ubi-vol1", ubi->volumes[1]->cdev.dev, O_RDWR);
    KT_ASSERT(t, ctl >= 0 && dev >= 0 && vrw >= 0 && vro >= 0 && vst >= 0);

    // Without the resource capability: every device-wide command, a volume
    // update, and allowing direct writes through a read-only open.
    unprivileged([&] {
        ubi_attach_mtd_req att = {};
        att.ubi_num = -1;
        s32 num = fx.ubi_num;
        // Left all zero on purpose: with the capability, a request for 0 bytes gets -EINVAL, as
        // the creation table below shows. Getting -EPERM instead means that the capability is
        // checked before the arguments.
        ubi_mkvol_req mk = {};
        s64 bytes = 0;
        ubi_volprop_req prop = {};
        prop.property = UBI_VOL_PROP_DIRECT_WRITE;
        prop.value = 1;
        KT_EXPECT_EQ(t, ioctl(ctl, UBI_CMD_ATTACH, &att), -EPERM);
        KT_EXPECT_EQ(t, ioctl(ctl, UBI_CMD_DETACH, &num), -EPERM);
        KT_EXPECT_EQ(t, ioctl(dev, UBI_CMD_CREATE_VOL, &mk), -EPERM);
        KT_EXPECT_EQ(t, ioctl(dev, UBI_CMD_REMOVE_VOL, &num), -EPERM);
        KT_EXPECT_EQ(t, ioctl(vrw, UBI_CMD_VOL_UPDATE, &bytes), -EPERM);
        KT_EXPECT_EQ(t, ioctl(vro, UBI_CMD_SET_VOL_PROP, &prop), -EPERM);
        KT_EXPECT_EQ(t, ioctl(vrw, UBI_CMD_SET_VOL_PROP, &prop), 0);  // the volume's writer may
    });
    // The refused call through vro changed nothing and the one through vrw took effect, since the
    // property now has the value 1.
    KT_EXPECT_EQ(t, fx.ubi->volumes[0]->direct_writes, 1u);

    // Argument checks of the volume commands.
    s32 lebs = ubi->volumes[0]->reserved_pebs;
    // Rows that could change the volume all expect an error, so the order of rows does not matter,
    // and LEB 9 is still unmapped when the mapping test after the table needs it.
    struct {
        long fd;
        unsigned cmd;
        s32 lnum;
        long err;
    } leb_cmds[] = {
        {vrw, UBI_CMD_LEB_UNMAP, -1, -EINVAL},  {vrw, UBI_CMD_LEB_UNMAP, lebs, -EINVAL},
        {vrw, UBI_CMD_LEB_ERASE, lebs, -EINVAL}, {vro, UBI_CMD_LEB_ERASE, 0, -EROFS},
        {vst, UBI_CMD_LEB_ERASE, 0, -EROFS},    {vrw, UBI_CMD_LEB_IS_MAPPED, 0, 1},
        {vrw, UBI_CMD_LEB_IS_MAPPED, 9, 0},     {vrw, UBI_CMD_LEB_IS_MAPPED, -5, -EINVAL},
        {vro, UBI_CMD_LEB_UNMAP, 9, -EROFS},    {vrw, 0x4F99, 0, -ENOTTY},
        {vrw, UBI_CMD_BLK_REMOVE, 0, -ENOSYS},
    };
    for (auto& c : leb_cmds) KT_EXPECT_EQ(t, ioctl(c.fd, c.cmd, &c.lnum), c.err);

    ubi_lebmap_req map = {lebs, 0, {}};
    KT_EXPECT_EQ(t, ioctl(vrw, UBI_CMD_LEB_MAP, &map), -EINVAL);
    // The table found LEB 9 unmapped, so the first request maps it and the second, identical one
    // meets a mapped LEB and gets -EBADMSG.
    map.lnum = 9;
    KT_EXPECT_EQ(t, ioctl(vrw, UBI_CMD_LEB_MAP, &map), 0);
    KT_EXPECT_EQ(t, ioctl(vrw, UBI_CMD_LEB_MAP, &map), -EBADMSG);
    // One byte more than a LEB holds; the negative length that follows covers the other end of the
    // range.
    ubi_lebch_req ch = {0, LEB + 1, 0, {}};
    KT_EXPECT_EQ(t, ioctl(vrw, UBI_CMD_LEB_CHANGE, &ch), -EINVAL);
    ch.bytes = -1;
    KT_EXPECT_EQ(t, ioctl(vrw, UBI_CMD_LEB_CHANGE, &ch), -EINVAL);
    // One byte over the volume's whole capacity. The cast comes before the product so that it is
    // computed in 64 bits. Through vro the same size gives -EROFS, so the open mode is checked
    // before the size.
    s64 too_big = static_cast<s64>(lebs) * LEB + 1;
    KT_EXPECT_EQ(t, ioctl(vrw, UBI_CMD_VOL_UPDATE, &too_big), -EINVAL);
    KT_EXPECT_EQ(t, ioctl(vro, UBI_CMD_VOL_UPDATE, &too_big), -EROFS);
    KT_EXPECT_EQ(t, ioctl(vrw, UBI_CMD_SET_VOL_PROP, "\x07\0\0\0\0\0\0\0\1\0\0\0\0\0\0\0"), -EINVAL);

    // Volume creation requests.
    struct {
        // Each row spoils one thing in an otherwise acceptable request for the free id 3, so the
        // error can be traced to that one thing. name_len is kept apart from name so that a row
        // can state a false length. No row may succeed, or id 3 would be taken for those after it.
        s32 vol_id, alignment;
        s64 bytes;
        s8 type;
        s16 name_len;
        const char* name;
        long err;
    } mkvols[] = {
        {3, 1, LEB, UBI_DYNAMIC_VOL, 5, "abc", -EINVAL},          // name shorter than said
        {3, 1, LEB, UBI_DYNAMIC_VOL, 128, "x", -ENAMETOOLONG},
        {3, 1, 0, UBI_DYNAMIC_VOL, 1, "a", -EINVAL},              // no bytes
        {3, 3, LEB, UBI_DYNAMIC_VOL, 1, "a", -EINVAL},            // alignment not of the I/O unit
        {3, 1, LEB, 7, 1, "a", -EINVAL},                          // type
        {-2, 1, LEB, UBI_DYNAMIC_VOL, 1, "a", -EINVAL},
        {3, 1, LEB, UBI_DYNAMIC_VOL, 6, "rootfs", -EEXIST},       // name taken
        {0, 1, LEB, UBI_DYNAMIC_VOL, 1, "a", -EEXIST},            // id taken
        {3, 1, 1LL << 40, UBI_DYNAMIC_VOL, 1, "a", -ENOSPC},
    };
    for (auto& c : mkvols) {
        // Zeroed anew for each row, so the bytes after the name are 0: "abc" with a stated length
        // of 5 ends at its third character, and nothing from an earlier row can fill the gap.
        ubi_mkvol_req mk = {};
        mk.vol_id = c.vol_id;
        mk.alignment = c.alignment;
        mk.bytes = c.bytes;
        mk.vol_type = c.type;
        mk.name_len = c.name_len;
        strcpy(mk.name, c.name);
        KT_EXPECT_EQ(t, ioctl(dev, UBI_CMD_CREATE_VOL, &mk), c.err);
    }

    // Renames: a swap removes nothing; duplicates are refused.
    auto* rn = static_cast<ubi_rename_req*>(kzalloc(sizeof(ubi_rename_req), GFP_KERNEL));
    // The request has room for 32 entries with full-length names, too much for the kernel stack.
    KT_ASSERT(t, rn);
    rn->count = 2;
    // Volume 0 takes the name of volume 2 and the reverse. Both owners are in the request, so
    // neither counts as a volume to be replaced.
    rn->ents[0] = {0, 4, {}, "data"};
    rn->ents[1] = {2, 6, {}, "rootfs"};
    KT_EXPECT_EQ(t, ioctl(dev, UBI_CMD_RENAME_VOLS, rn), 0);  // renaming needs no exclusive open
    KT_EXPECT_STREQ(t, ubi->volumes[0]->name, "data");
    KT_EXPECT_STREQ(t, ubi->volumes[2]->name, "rootfs");
    // vol_count also includes the internal layout volume, hence the subtraction; the three user
    // volumes are still there.
    KT_EXPECT_EQ(t, ubi->vol_count - 1, 3);
    rn->ents[1].vol_id = 0;
    KT_EXPECT_EQ(t, ioctl(dev, UBI_CMD_RENAME_VOLS, rn), -EINVAL);  // one id twice
    // One more than the request can hold, so the count has to be refused before the entries are
    // walked.
    rn->count = 33;
    KT_EXPECT_EQ(t, ioctl(dev, UBI_CMD_RENAME_VOLS, rn), -EINVAL);
    kfree(rn);

    // Attach requests.
    ubi_attach_mtd_req att = {};
    // -1 asks the kernel to choose a number; anything below it is invalid.
    att.ubi_num = -2;
    KT_EXPECT_EQ(t, ioctl(ctl, UBI_CMD_ATTACH, &att), -EINVAL);
    att.ubi_num = -1;
    // This flash device already carries the fixture's UBI device, and one MTD device cannot be
    // attached twice.
    att.mtd_num = fx.f.mtd.index;
    KT_EXPECT_EQ(t, ioctl(ctl, UBI_CMD_ATTACH, &att), -EEXIST);
    att.mtd_num = -1;
    KT_EXPECT_EQ(t, ioctl(ctl, UBI_CMD_ATTACH, &att), -EINVAL);
    s32 busy = fx.ubi_num;
    // Has to run before the descriptors are closed, since the open volumes are what keeps the
    // device busy.
    KT_EXPECT_EQ(t, ioctl(ctl, UBI_CMD_DETACH, &busy), -EBUSY);

    long fds[] = {ctl, dev, vrw, vro, vst};
    for (long fd : fds) sys_close(fd);
    const char* nodes[] = {"/kt-ubi-ctrl", "/kt-ubi-dev", "/kt-ubi-vol0", "/kt-ubi-vol1"};
    for (const char* n : nodes) sys_unlink(n);
    set_fs(fs);
}

// A whole-volume update through the volume device, fed in odd pieces; a
// closed, unfinished update leaves the volume damaged.
KTEST_SUITE(volume_update) {
    ubi_fixture fx;
    KT_ASSERT(t, fx.attach_volumes());
    mm_segment_t fs = get_fs();
    set_fs(KERNEL_DS);
    dev_t devt = fx.ubi->volumes[1]->cdev.dev;
    long fd = open_node("/kt-ubi-upd", devt, O_RDWR);
    KT_ASSERT(t, fd >= 0);
    // One full LEB and part of a second. With a LEB of 12288 bytes the total is 15288: the pieces
    // 1000, 7000 and 6000 reach 14000, the third one crossing the LEB boundary at 12288, and the
    // last piece has 1288 bytes left to deliver.
    const int total = LEB + 3000;
    u8* buf = static_cast<u8*>(vmalloc(total));
    KT_ASSERT(t, buf);
    fill_pattern(buf, 31, 0, total);
    s64 bytes = total;
    KT_EXPECT_EQ(t, ioctl(fd, UBI_CMD_VOL_UPDATE, &bytes), 0);
    int done = 0;
    const int pieces[] = {1000, 7000, 6000, 1000000};
    for (int p : pieces) {
        int n = min(p, total - done);
        // Passes the full piece p, not n. For the last piece that is 1000000 bytes from a buffer
        // with only 1288 left, so the write must cut the count to what the update still expects
        // and return that.
        long w = sys_write(fd, reinterpret_cast<const char*>(buf + done), p);
        KT_EXPECT_EQ(t, w, static_cast<long>(n));
        done += n;
        if (done == total) break;
    }
    ubi_volume* vol = fx.ubi->volumes[1];
    // Checked before the close, because the write that delivers the last byte completes the
    // update, not the release of the file.
    KT_EXPECT_EQ(t, vol->used_bytes, static_cast<long long>(total));
    KT_EXPECT(t, !vol->upd_marker && !vol->corrupted);
    sys_close(fd);

    // Read back through the device.
    fd = sys_openat(AT_FDCWD, "/kt-ubi-upd", O_RDONLY, 0);
    KT_ASSERT(t, fd >= 0);
    // Cleared so that the pattern found afterwards can only come from the flash.
    memset(buf, 0, total);
    // Asks for 100 bytes more than the buffer holds; the read has to stop at the volume's used
    // bytes.
    KT_EXPECT_EQ(t, sys_read(fd, reinterpret_cast<char*>(buf), total + 100), static_cast<long>(total));
    KT_EXPECT(t, is_pattern(buf, 31, 0, total));
    sys_close(fd);

    // An update closed half-way: reads are refused until a full one.
    fd = sys_openat(AT_FDCWD, "/kt-ubi-upd", O_RDWR, 0);
    KT_ASSERT(t, fd >= 0);
    // bytes still holds the full size, so the 100 bytes written next leave the update far from
    // complete.
    KT_EXPECT_EQ(t, ioctl(fd, UBI_CMD_VOL_UPDATE, &bytes), 0);
    KT_EXPECT_EQ(t, sys_write(fd, reinterpret_cast<const char*>(buf), 100), 100L);
    // Counted before the close, which logs the message; comparing with the earlier count keeps
    // other occurrences in the log from mattering.
    int damaged = log_count("not finished, volume is damaged");
    sys_close(fd);
    KT_EXPECT_EQ(t, log_count("not finished, volume is damaged"), damaged + 1);
    fd = sys_openat(AT_FDCWD, "/kt-ubi-upd", O_RDONLY, 0);
    KT_EXPECT_EQ(t, sys_read(fd, reinterpret_cast<char*>(buf), 100), -EBADF);
    sys_close(fd);
    KT_ASSERT(t, fx.reattach() == 0);
    // The marker is read from the newly attached device, which shows that it was stored on flash
    // and not just in memory. Volume pointers taken before the reattach must not be used here.
    KT_EXPECT_EQ(t, fx.ubi->volumes[1]->upd_marker, 1u);
    sys_unlink("/kt-ubi-upd");
    vfree(buf);
    set_fs(fs);
}

namespace {

// At file scope because the callback is given no pointer to the suite's data; the suite resets it
// before counting.
int updated_events;

int count_updated(notifier*, unsigned long ntype, void*) {
    if (ntype == UBI_NOTIFY_UPDATED) updated_events++;
    return NOTIFY_OK;
}

}  // namespace

// Completing an atomic LEB change gives the handle back as a writer and
// tells the listeners nothing: only a whole update is an update.
KTEST_SUITE(leb_change_through_write) {
    ubi_fixture fx;
    KT_ASSERT(t, fx.attach_volumes());
    notifier nb = {};
    nb.notifier_call = count_updated;
    // The 1 tells the registration to skip notifications for volumes that already exist.
    KT_ASSERT(t, ubi_register_volume_notifier(&nb, 1) == 0);
    updated_events = 0;
    mm_segment_t fs = get_fs();
    set_fs(KERNEL_DS);
    ubi_volume* vol = fx.ubi->volumes[0];
    long fd = open_node("/kt-ubi-lebch", vol->cdev.dev, O_RDWR);
    KT_ASSERT(t, fd >= 0);
    u8 data[100];
    fill_pattern(data, 7, 0, sizeof(data));
    ubi_lebch_req ch = {};
    ch.lnum = 0;
    ch.bytes = sizeof(data);
    KT_EXPECT_EQ(t, ioctl(fd, UBI_CMD_LEB_CHANGE, &ch), 0);
    // 60 of the 100 announced bytes leave the change pending; the next 40 complete it.
    KT_EXPECT_EQ(t, sys_write(fd, reinterpret_cast<const char*>(data), 60), 60L);
    KT_EXPECT_EQ(t, sys_write(fd, reinterpret_cast<const char*>(data + 60), 40), 40L);
    KT_EXPECT_EQ(t, updated_events, 0);
    // The command made the handle exclusive; on completion it must be a writer again, the only one
    // on this volume.
    KT_EXPECT(t, !vol->changing_leb && vol->exclusive == 0 && vol->writers == 1);
    u8 back[100] = {};
    // No seek is needed before this read: writes that feed a LEB change leave the file position at
    // 0.
    KT_EXPECT_EQ(t, sys_read(fd, reinterpret_cast<char*>(back), sizeof(back)), 100L);
    KT_EXPECT(t, is_pattern(back, 7, 0, sizeof(back)));
    // A whole update of 0 bytes is an update.
    s64 bytes = 0;
    // With no data to wait for, the update finishes inside the ioctl, so the event is counted
    // without a write.
    KT_EXPECT_EQ(t, ioctl(fd, UBI_CMD_VOL_UPDATE, &bytes), 0);
    KT_EXPECT_EQ(t, updated_events, 1);
    sys_close(fd);
    sys_unlink("/kt-ubi-lebch");
    set_fs(fs);
    // nb lives on this stack frame and must leave the notifier chain before the suite returns.
    ubi_unregister_volume_notifier(&nb);
}

// The volume file's reads and direct writes at their limits, a rename onto
// the name of a volume outside the request, and attaching with the number
// left to the kernel.
KTEST_SUITE(volume_files_and_attach) {
    ubi_fixture fx;
    KT_ASSERT(t, fx.attach_volumes());
    mm_segment_t fs = get_fs();
    set_fs(KERNEL_DS);
    ubi_volume* vol = fx.ubi->volumes[0];
    long fd = open_node("/kt-ubi-files", vol->cdev.dev, O_RDWR);
    KT_ASSERT(t, fd >= 0);
    char* page = static_cast<char*>(vmalloc(PAGE));
    KT_ASSERT(t, page);
    fill_pattern(page, 13, 0, PAGE);

    // Direct writes only once allowed, and only in whole I/O units.
    KT_EXPECT_EQ(t, sys_write(fd, page, PAGE), -EPERM);
    ubi_volprop_req prop = {};
    prop.property = UBI_VOL_PROP_DIRECT_WRITE;
    prop.value = 1;
    KT_EXPECT_EQ(t, ioctl(fd, UBI_CMD_SET_VOL_PROP, &prop), 0);
    // 100 bytes into LEB 5, which is not a multiple of the I/O unit, so the position is refused
    // although the length is a whole unit.
    long at = 5L * LEB + 100;
    KT_EXPECT_EQ(t, sys_lseek(fd, at, 0), at);
    int msg = log_count("unaligned position");
    KT_EXPECT_EQ(t, sys_write(fd, page, PAGE), -EINVAL);
    KT_EXPECT_EQ(t, log_count("unaligned position"), msg + 1);
    // Now the position is aligned, at the second unit of LEB 5. The refused 100-byte write must
    // not move it, because the good write after it relies on the same position.
    at = 5L * LEB + PAGE;
    KT_EXPECT_EQ(t, sys_lseek(fd, at, 0), at);
    msg = log_count("unaligned write length");
    KT_EXPECT_EQ(t, sys_write(fd, page, 100), -EINVAL);
    KT_EXPECT_EQ(t, log_count("unaligned write length"), msg + 1);
    KT_EXPECT_EQ(t, sys_write(fd, page, PAGE), static_cast<long>(PAGE));
    ubi_volume_handle* h = fx.open(0, UBI_MODE_READONLY);
    KT_ASSERT(t, !IS_ERR(h));
    memset(page, 0, PAGE);
    // LEB 5 at offset PAGE is where the file position 5 * LEB + PAGE lands.
    KT_EXPECT(t, ubi_leb_read(h, 5, page, PAGE, PAGE, 0) == 0 && is_pattern(page, 13, 0, PAGE));
    ubi_close_volume(h);

    // Reads end at the volume's data; the block-device commands do not exist.
    long end = static_cast<long>(vol->used_bytes);
    // Seeking exactly to the end is allowed and a read there returns 0; one byte further is
    // refused.
    KT_EXPECT_EQ(t, sys_lseek(fd, end, 0), end);
    KT_EXPECT_EQ(t, sys_read(fd, page, PAGE), 0L);
    KT_EXPECT_EQ(t, sys_lseek(fd, end + 1, 0), -EINVAL);
    ubi_blkdev_req blk = {};
    KT_EXPECT_EQ(t, ioctl(fd, UBI_CMD_BLK_CREATE, &blk), -ENOSYS);
    // The detach further down succeeds only if no volume is left open.
    sys_close(fd);

    // Volume 0 takes the name of volume 1, which is not in the request:
    // refused while 1 is open, else 1 is removed.
    long dev = open_node("/kt-ubi-files", fx.ubi->cdev.dev, O_RDWR);
    KT_ASSERT(t, dev >= 0);
    auto* rn = static_cast<ubi_rename_req*>(kzalloc(sizeof(ubi_rename_req), GFP_KERNEL));
    KT_ASSERT(t, rn);
    rn->count = 1;
    rn->ents[0] = {0, 6, {}, "kernel"};
    // Even a read-only handle blocks the rename, because removing volume 1 requires exclusive
    // access to it.
    h = fx.open(1, UBI_MODE_READONLY);
    KT_ASSERT(t, !IS_ERR(h));
    KT_EXPECT_EQ(t, ioctl(dev, UBI_CMD_RENAME_VOLS, rn), -EBUSY);
    // The refused request must leave no partial result: volume 0 keeps its old name.
    KT_EXPECT_STREQ(t, fx.ubi->volumes[0]->name, "rootfs");
    ubi_close_volume(h);
    int count = fx.ubi->vol_count;
    KT_EXPECT_EQ(t, ioctl(dev, UBI_CMD_RENAME_VOLS, rn), 0);
    KT_EXPECT_STREQ(t, fx.ubi->volumes[0]->name, "kernel");
    KT_EXPECT(t, !fx.ubi->volumes[1]);
    KT_EXPECT_EQ(t, fx.ubi->vol_count, count - 1);
    kfree(rn);
    sys_close(dev);

    // Detached and attached again by the control device, which picks the
    // number and writes it back.
    long ctl = open_node("/kt-ubi-files", ubi_ctrl_cdev.this_device->devt, O_RDWR);
    KT_ASSERT(t, ctl >= 0);
    s32 num = fx.ubi_num;
    KT_EXPECT_EQ(t, ioctl(ctl, UBI_CMD_DETACH, &num), 0);
    // The device is gone, so the fixture must not keep its number or pointer; both are filled in
    // again after the new attach.
    fx.ubi_num = -1;
    fx.ubi = nullptr;
    ubi_attach_mtd_req att = {};
    att.ubi_num = -1;
    att.mtd_num = fx.f.mtd.index;
    KT_EXPECT_EQ(t, ioctl(ctl, UBI_CMD_ATTACH, &att), 0);
    ubi_device* ubi = att.ubi_num >= 0 ? ubi_get_device(att.ubi_num) : nullptr;
    KT_ASSERT(t, ubi && ubi->mtd == &fx.f.mtd);
    // The reference served only to look up the device. Keeping it would make a later detach fail
    // as busy; the pointer stays valid while the device is attached.
    ubi_put_device(ubi);
    fx.ubi_num = att.ubi_num;
    fx.ubi = ubi;
    // The name now comes from the volume table read at attach, so the rename reached the flash.
    KT_EXPECT_STREQ(t, ubi->volumes[0]->name, "kernel");
    sys_close(ctl);
    sys_unlink("/kt-ubi-files");
    vfree(page);
    set_fs(fs);
}
