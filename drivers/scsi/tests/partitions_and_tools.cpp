// Partition tables that sfdisk and sgdisk made, found on SCSI disks; and
// busybox dd and md5sum through a disk's device node.
#include <ulvek/fcntl.h>
#include <ulvek/ktest.h>
#include <ulvek/syscalls.h>

#include "scsi_fixture.h"
#include "tests/kernel/run-program.h"

#define PART_IMAGE(name) extern "C" const u8 part_img_##name[], part_exp_##name[];
PART_IMAGE(msdos)
PART_IMAGE(gpt)

namespace {

u32 word(const u8* p, unsigned k) {
    u32 v;
    memcpy(&v, p + 4 * k, 4);
    return v;
}

// A unit holding a partition-table image (sector records after a header
// of the sector count and the record count).
void load_image(scsi_ram_lun* l, const u8* image) {
    u32 total = word(image, 0), recs = word(image, 1);
    l->blocks = total;
    scsi_ram_back(l, total * 512);
    const u8* r = image + 8;
    for (u32 k = 0; k < recs; k++, r += 516) memcpy(l->data + word(r, 0) * 512, r + 4, 512);
}

}  // namespace

KTEST_SUITE(sd_partitions) {
    heap_fixture<scsi_ram_lun> msdos, gpt;
    KT_ASSERT(t, msdos && gpt);
    gpt->lun = 1;
    load_image(msdos.p, part_img_msdos);
    load_image(gpt.p, part_img_gpt);
    scsi_ram_lun* luns[] = {msdos.p, gpt.p};
    scsi_ram_host* rh = scsi_ram_create(luns, 2);
    KT_ASSERT(t, rh);
    struct {
        gendisk* disk;
        const u8* expect;
    } const disks[] = {{ram_disk_of(rh, 0, 0), part_exp_msdos}, {ram_disk_of(rh, 0, 1), part_exp_gpt}};
    for (auto& d : disks) {
        KT_ASSERT(t, d.disk);
        u32 n = word(d.expect, 0);
        KT_EXPECT(t, n >= 2);
        for (u32 k = 0; k < n; k++) {
            u32 num = word(d.expect, 1 + 3 * k), start = word(d.expect, 2 + 3 * k), size = word(d.expect, 3 + 3 * k);
            disk_part* p = disk_get_part(d.disk, static_cast<int>(num));
            KT_EXPECT(t, p != nullptr);
            if (!p) continue;
            KT_EXPECT_EQ(t, p->start_sector, static_cast<u64>(start));
            KT_EXPECT_EQ(t, p->sector_count, static_cast<u64>(size));
            disk_put_part(p);
        }
    }
    scsi_ram_destroy(rh);
    scsi_ram_free(msdos.p);
    scsi_ram_free(gpt.p);
}

KTEST_SUITE(busybox_dd_through_sd) {
    heap_fixture<one_disk_state> f;
    KT_ASSERT(t, f && f->start(4096, 2 << 20));
    scsi_ram_lun* lun = &f->lun;
    gendisk* d = f->disk;
    char script[640];
    // Random data to the disk with dd, read back through the same node,
    // compared by md5sum; a partial last block and an offset write too.
    snprintf(script, sizeof(script),
             "set -e; mknod /tmp/sdt b %d %d; mknod /tmp/urandom c 1 9; "
             "dd if=/tmp/urandom of=/tmp/a bs=4096 count=200 2>/dev/null; "
             "dd if=/tmp/a of=/tmp/sdt bs=4096 conv=fsync 2>/dev/null; "
             "a=$(md5sum < /tmp/a); b=$(dd if=/tmp/sdt bs=4096 count=200 2>/dev/null | md5sum); "
             "[ \"$a\" = \"$b\" ]; "
             "dd if=/tmp/a of=/tmp/sdt bs=512 seek=3000 count=7 conv=fsync 2>/dev/null; "
             "c=$(dd if=/tmp/a bs=512 count=7 2>/dev/null | md5sum); "
             "e=$(dd if=/tmp/sdt bs=512 skip=3000 count=7 2>/dev/null | md5sum); "
             "[ \"$c\" = \"$e\" ]; "
             "cp /tmp/a /tmp/keep; rm -f /tmp/a /tmp/sdt /tmp/urandom",
             d->major_number, d->minor_base);
    const char* const argv[] = {"sh", "-c", script, nullptr};
    KT_EXPECT_EQ(t, ktest_programs::run("/bin/sh", argv), ktest_programs::exited(0));
    // What dd wrote is in the target's memory.
    long fd = sys_open("/tmp/keep", O_RDONLY, 0);
    KT_ASSERT(t, fd >= 0);
    auto* buf = static_cast<u8*>(kmalloc(4096, GFP_KERNEL));
    bool same = true;
    for (u32 off = 0; off < 200 * 4096; off += 4096) {
        if (sys_read(static_cast<unsigned>(fd), reinterpret_cast<char*>(buf), 4096) != 4096 ||
            memcmp(buf, lun->data + off, 4096)) {
            same = off >= 3000 * 512 && off < 3008 * 512;  // rewritten by the offset write
            if (!same) break;
        }
    }
    KT_EXPECT(t, same);
    KT_EXPECT(t, !memcmp(lun->data + 3000 * 512, lun->data, 7 * 512));
    KT_EXPECT(t, lun->flushes >= 1);
    kfree(buf);
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    ignore_result(sys_unlink("/tmp/keep"));
}
