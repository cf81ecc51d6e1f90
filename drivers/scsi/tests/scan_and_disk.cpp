// Scanning a RAM host and the disks it yields: units found by REPORT LUNS
// and by the sequential scan, their sysfs and /proc/scsi texts, sd names,
// capacities (also past 2 TiB), block sizes, write protection and cache
// flags from the mode pages, and data through the disks.
#include <ulvek/ktest.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/transport_class.h>

#include "scsi_fixture.h"
#include "tests/kernel/log-count.h"
#include "tests/kernel/sysfs-files.h"

namespace {

// One host: target 0 (SPC-4) with three units found by REPORT LUNS, target
// 1 (SCSI-2) with two units found one by one, target 2 empty.
struct two_targets {
    scsi_ram_lun plain, big_sector, ro_removable, old0, old1;
    scsi_ram_host* rh = nullptr;
    two_targets() {
        plain.blocks = 2048;
        big_sector.lun = 1;
        big_sector.block_size = 4096;
        big_sector.blocks = 1000;
        big_sector.model = "RAM 4K";
        ro_removable.lun = 2;
        ro_removable.removable = true;
        ro_removable.write_protect = true;
        ro_removable.model = "RAM RO";
        old0.id = 1;
        old0.version = 2;
        old0.wce = false;
        old0.model = "OLD DISK";
        old1 = old0;
        old1.lun = 1;
        scsi_ram_back(&plain, 1 << 20);
        scsi_ram_back(&big_sector, 1 << 20);
        scsi_ram_back(&ro_removable, 64 << 10);
        scsi_ram_lun* luns[] = {&plain, &big_sector, &ro_removable, &old0, &old1};
        rh = scsi_ram_create(luns, 5);
    }
    ~two_targets() {
        if (rh) scsi_ram_destroy(rh);
        scsi_ram_free(&plain);
        scsi_ram_free(&big_sector);
        scsi_ram_free(&ro_removable);
    }
};

}  // namespace

KTEST_SUITE(scan_finds_units) {
    heap_fixture<two_targets> hf;
    KT_ASSERT(t, hf && hf->rh);
    two_targets& h = *hf.p;
    scsi_host* sh = h.rh->shost;
    // Every unit is there and running; the empty target and absent LUNs are not.
    struct {
        u32 id;
        u64 lun;
        bool present;
    } const cases[] = {{0, 0, true}, {0, 1, true}, {0, 2, true}, {1, 0, true},  {1, 1, true},
                       {0, 3, false}, {1, 2, false}, {2, 0, false}, {7, 0, false}};
    for (auto& c : cases) {
        scsi_device* s = ram_sdev(h.rh, c.id, c.lun);
        KT_EXPECT_EQ(t, s != nullptr, c.present);
        if (s) KT_EXPECT_EQ(t, s->sdev_state, SDEV_RUNNING);
    }
    KT_ASSERT(t, ram_sdev(h.rh, 0, 0) && ram_sdev(h.rh, 1, 0) && ram_sdev(h.rh, 1, 1));
    // REPORT LUNS went to the SPC-4 target only; the SCSI-2 one was probed in order.
    KT_EXPECT(t, h.plain.opcode_seen[REPORT_LUNS]);
    KT_EXPECT(t, !h.old0.opcode_seen[REPORT_LUNS]);
    KT_EXPECT_EQ(t, ram_sdev(h.rh, 0, 0)->scsi_level, 7);
    KT_EXPECT_EQ(t, ram_sdev(h.rh, 1, 0)->scsi_level, 3);
    KT_EXPECT(t, ram_sdev(h.rh, 1, 0)->lun_in_cdb);
    KT_EXPECT_EQ(t, ram_sdev(h.rh, 0, 0)->vpd_pg80_len, 12);
    // The disk driver bound every unit.
    for (auto& c : cases)
        if (c.present) KT_EXPECT(t, dev_get_drvdata(&ram_sdev(h.rh, c.id, c.lun)->sdev_gendev) != nullptr);
    KT_EXPECT(t, log_count("Direct-Access     ULVEK    RAM DISK         0001 PQ: 0 ANSI: 6") >= 1);

    // /proc/scsi/scsi lists the units with the texts user space parses.
    sysfs_files proc("/scsiproc", "proc");
    static char text[4096];
    KT_ASSERT(t, proc.read("scsi/scsi", text, sizeof(text)) > 0);
    char want[200];
    snprintf(want, sizeof(want),
             "Host: scsi%u Channel: 00 Id: 00 Lun: 00\n  Vendor: ULVEK    Model: RAM DISK         Rev: 0001\n"
             "  Type:   Direct-Access                    ANSI  SCSI revision: 06\n",
             sh->host_no);
    KT_EXPECT(t, strstr(text, "Attached devices:\n") == text);
    KT_EXPECT(t, strstr(text, want) != nullptr);
    snprintf(want, sizeof(want), "Host: scsi%u Channel: 00 Id: 01 Lun: 01\n", sh->host_no);
    KT_EXPECT(t, strstr(text, want) != nullptr);
    KT_EXPECT(t, strstr(text, "ANSI  SCSI revision: 02\n") != nullptr);
    snprintf(want, sizeof(want), "scsi/scsi_ram/%u", sh->host_no);
    KT_EXPECT(t, proc.read(want, text, sizeof(text)) > 0 && strstr(text, "5 units") != nullptr);

    // sysfs: host and unit attributes.
    sysfs_files sys("/scsisys");
    char path[96];
    snprintf(path, sizeof(path), "class/scsi_host/host%u/state", sh->host_no);
    KT_EXPECT(t, sys.read(path, text, sizeof(text)) > 0 && !strcmp(text, "running\n"));
    snprintf(path, sizeof(path), "class/scsi_host/host%u/proc_name", sh->host_no);
    KT_EXPECT(t, sys.read(path, text, sizeof(text)) > 0 && !strcmp(text, "scsi_ram\n"));
    snprintf(path, sizeof(path), "class/scsi_host/host%u/supported_mode", sh->host_no);
    KT_EXPECT(t, sys.read(path, text, sizeof(text)) > 0 && !strcmp(text, "Initiator\n"));
    snprintf(path, sizeof(path), "bus/scsi/devices/%u:0:0:1/model", sh->host_no);
    KT_EXPECT(t, sys.read(path, text, sizeof(text)) > 0 && !strcmp(text, "RAM 4K          \n"));
    snprintf(path, sizeof(path), "bus/scsi/devices/%u:0:0:0/modalias", sh->host_no);
    KT_EXPECT(t, sys.read(path, text, sizeof(text)) > 0 && !strcmp(text, "scsi:t-0x00\n"));
    snprintf(path, sizeof(path), "bus/scsi/devices/%u:0:0:0/vpd_pg80", sh->host_no);
    KT_EXPECT_EQ(t, sys.read(path, text, sizeof(text)), 12);
    // State changes need the name and a line end; the table decides.
    snprintf(path, sizeof(path), "bus/scsi/devices/%u:0:1:1/state", sh->host_no);
    KT_EXPECT_EQ(t, sys.write(path, "offline"), -EINVAL);
    KT_EXPECT_EQ(t, sys.write(path, "offline\n"), 8);
    KT_EXPECT_EQ(t, ram_sdev(h.rh, 1, 1)->sdev_state, SDEV_OFFLINE);
    KT_EXPECT_EQ(t, sys.write(path, "created\n"), -EINVAL);
    KT_EXPECT_EQ(t, sys.write(path, "running\n"), 8);
    snprintf(path, sizeof(path), "bus/scsi/devices/%u:0:0:0/queue_depth", sh->host_no);
    KT_EXPECT_EQ(t, sys.write(path, "0"), -EINVAL);
    KT_EXPECT_EQ(t, sys.write(path, "9"), -EINVAL);
    KT_EXPECT_EQ(t, sys.write(path, "2"), 1);
    KT_EXPECT_EQ(t, ram_sdev(h.rh, 0, 0)->queue_depth, 2);
    snprintf(path, sizeof(path), "class/scsi_host/host%u/scan", sh->host_no);
    KT_EXPECT_EQ(t, sys.write(path, "0 0"), -EINVAL);
    KT_EXPECT_EQ(t, sys.write(path, "0 0 1x"), -EINVAL);
    KT_EXPECT_EQ(t, sys.write(path, "- - -"), 5);

    // /proc/scsi/scsi's commands remove and add one unit by its address.
    char cmd[64];
    snprintf(cmd, sizeof(cmd), "scsi remove-single-device %u 0 1 1", sh->host_no);
    KT_EXPECT_EQ(t, proc.write("scsi/scsi", cmd), static_cast<long>(strlen(cmd)));
    KT_EXPECT(t, ram_sdev(h.rh, 1, 1) == nullptr);
    KT_EXPECT_EQ(t, proc.write("scsi/scsi", cmd), -ENXIO);  // no such unit now
    snprintf(cmd, sizeof(cmd), "scsi add-single-device %u 0 0x1 1", sh->host_no);
    KT_EXPECT_EQ(t, proc.write("scsi/scsi", cmd), static_cast<long>(strlen(cmd)));
    KT_EXPECT(t, ram_sdev(h.rh, 1, 1) != nullptr);
    KT_EXPECT_EQ(t, proc.write("scsi/scsi", "scsi remove-single-device 65535 0 0 0"), -ENXIO);
    KT_EXPECT_EQ(t, proc.write("scsi/scsi", "scsi rescan-everything"), -EINVAL);
}

KTEST_SUITE(sd_disks) {
    heap_fixture<two_targets> hf;
    KT_ASSERT(t, hf && hf->rh);
    two_targets& h = *hf.p;
    gendisk* plain = ram_disk_of(h.rh, 0, 0);
    gendisk* big = ram_disk_of(h.rh, 0, 1);
    gendisk* ro = ram_disk_of(h.rh, 0, 2);
    gendisk* old = ram_disk_of(h.rh, 1, 0);
    KT_ASSERT(t, plain && big && ro && old);
    KT_EXPECT(t, !strncmp(plain->name, "sd", 2));
    KT_EXPECT_EQ(t, plain->major_number, 8);
    KT_EXPECT_EQ(t, get_capacity(plain), 2048ull);
    KT_EXPECT_EQ(t, get_capacity(big), 8000ull);  // 1000 blocks of 4 KiB in 512-byte units
    KT_EXPECT_EQ(t, queue_logical_block_size(big->io_queue), 4096u);
    char line[64];
    snprintf(line, sizeof(line), "[%s] 1000 4096-byte logical blocks", big->name);
    KT_EXPECT(t, log_count(line) >= 1);
    auto* sd_ro = static_cast<scsi_disk*>(dev_get_drvdata(&ram_sdev(h.rh, 0, 2)->sdev_gendev));
    KT_EXPECT_EQ(t, sd_ro->write_prot, 1u);
    KT_EXPECT(t, ro->whole_part.read_only);
    KT_EXPECT(t, ro->disk_flags & DISK_REMOVABLE);
    // Cache flags from the caching page: the plain disk writes back and
    // takes FUA; the old one writes through and uses 6-byte commands.
    auto* sd_plain = static_cast<scsi_disk*>(dev_get_drvdata(&ram_sdev(h.rh, 0, 0)->sdev_gendev));
    auto* sd_old = static_cast<scsi_disk*>(dev_get_drvdata(&ram_sdev(h.rh, 1, 0)->sdev_gendev));
    KT_EXPECT_EQ(t, sd_plain->wce, 1u);
    KT_EXPECT_EQ(t, sd_plain->dpofua, 1u);
    KT_EXPECT_EQ(t, sd_old->wce, 0u);
    KT_EXPECT(t, log_count("Write cache: enabled, read cache: enabled, supports DPO and FUA") >= 1);
    KT_EXPECT(t, log_count("Write Protect is on") >= 1);

    // Data: writes land in the target's memory, reads come back.
    auto* buf = static_cast<u8*>(kmalloc(8192, GFP_KERNEL));
    KT_ASSERT(t, buf);
    for (int i = 0; i < 8192; i++) buf[i] = static_cast<u8>(i * 7 + 3);
    KT_EXPECT_EQ(t, disk_rw(plain, 16, buf, 8192, true), 0);
    KT_EXPECT(t, !memcmp(h.plain.data + 16 * 512, buf, 8192));
    KT_EXPECT_EQ(t, h.plain.last_opcode, WRITE_10);
    memset(buf, 0, 8192);
    KT_EXPECT_EQ(t, disk_rw(plain, 16, buf, 8192, false), 0);
    KT_EXPECT(t, !memcmp(h.plain.data + 16 * 512, buf, 8192));
    KT_EXPECT_EQ(t, h.plain.last_opcode, READ_10);
    // A 4 KiB-sector disk is addressed in its own blocks.
    KT_EXPECT_EQ(t, disk_rw(big, 16, buf, 4096, true), 0);
    KT_EXPECT_EQ(t, get_be32(&h.big_sector.last_cdb[2]), 2u);
    KT_EXPECT(t, !memcmp(h.big_sector.data + 2 * 4096, buf, 4096));
    // A disk that refuses READ(10) is asked again with READ(6) from then
    // on; a SCSI-2 unit carries its LUN in byte 1.
    h.old1.inject_opcode = READ_10;
    h.old1.inject_sense_count = 1;
    h.old1.inject_key = ILLEGAL_REQUEST;
    h.old1.inject_asc = 0x20;
    h.old1.inject_ascq = 0;
    gendisk* old1 = ram_disk_of(h.rh, 1, 1);
    KT_EXPECT_EQ(t, disk_rw(old1, 8, buf, 4096, false), 0);
    KT_EXPECT_EQ(t, h.old1.last_opcode, READ_6);
    KT_EXPECT_EQ(t, h.old1.last_cdb[1], 0x20);
    KT_EXPECT_EQ(t, h.old1.last_cdb[3], 8);
    KT_EXPECT_EQ(t, h.old1.last_cdb[4], 8);
    KT_EXPECT_EQ(t, ram_sdev(h.rh, 1, 1)->use_10_for_rw, 0u);
    KT_EXPECT_EQ(t, disk_rw(old, 8, buf, 4096, false), 0);
    KT_EXPECT_EQ(t, h.old0.last_opcode, READ_10);
    // Past the end and onto the write-protected medium: errors, nothing sent.
    u32 before = h.plain.commands;
    KT_EXPECT_EQ(t, disk_rw(plain, 2048, buf, 4096, false), -EIO);
    KT_EXPECT_EQ(t, h.plain.commands, before);
    kfree(buf);
    // A unit whose host says it reports its block count, not its last
    // block, loses one block whichever capacity command answered.
    scsi_device* s_plain = ram_sdev(h.rh, 0, 0);
    s_plain->fix_capacity = 1;
    ignore_result(revalidate_disk(plain));
    KT_EXPECT_EQ(t, get_capacity(plain), 2047ull);
    s_plain->fix_capacity = 0;
    ignore_result(revalidate_disk(plain));
    KT_EXPECT_EQ(t, get_capacity(plain), 2048ull);
}

KTEST_SUITE(sd_capacity_past_2tib) {
    // 2^33 blocks of 512 bytes (4 TiB): READ CAPACITY(16) and 16-byte
    // reads and writes. An SPC-2 unit asks READ CAPACITY(10) first, sees
    // the saturated answer and asks the 16-byte form.
    heap_fixture<scsi_ram_lun> bigf, old_bigf;
    KT_ASSERT(t, bigf && old_bigf);
    scsi_ram_lun& big = *bigf.p;
    scsi_ram_lun& old_big = *old_bigf.p;
    big.blocks = 1ull << 33;
    old_big.lun = 1;
    old_big.version = 4;
    old_big.blocks = (1ull << 32) + 100;
    scsi_ram_back(&big, 64 << 10);
    scsi_ram_lun* luns[] = {&big, &old_big};
    int very_big = log_count("Very big device. Trying to use READ CAPACITY(16).");
    scsi_ram_host* rh = scsi_ram_create(luns, 2);
    KT_ASSERT(t, rh);
    gendisk* d = ram_disk_of(rh, 0, 0);
    gendisk* d2 = ram_disk_of(rh, 0, 1);
    KT_ASSERT(t, d && d2);
    KT_EXPECT_EQ(t, get_capacity(d), 1ull << 33);
    KT_EXPECT_EQ(t, get_capacity(d2), (1ull << 32) + 100);
    // Once per revalidation: the probe revalidates twice, the partition scan once more.
    KT_EXPECT(t, log_count("Very big device. Trying to use READ CAPACITY(16).") - very_big >= 2);
    KT_EXPECT(t, ram_sdev(rh, 0, 0)->use_16_for_rw);
    auto* buf = static_cast<u8*>(kmalloc(4096, GFP_KERNEL));
    memset(buf, 0x5a, 4096);
    u64 last = (1ull << 33) - 8;
    KT_EXPECT_EQ(t, disk_rw(d, last, buf, 4096, true), 0);
    KT_EXPECT_EQ(t, big.last_opcode, WRITE_16);
    KT_EXPECT_EQ(t, get_be64(&big.last_cdb[2]), last);
    KT_EXPECT_EQ(t, disk_rw(d, last, buf, 4096, false), 0);
    KT_EXPECT_EQ(t, big.last_opcode, READ_16);
    kfree(buf);
    scsi_ram_destroy(rh);
    scsi_ram_free(&big);
}

// A unit whose identification page is longer than the first read gets a
// buffer of the page's own length after one more read; units that list
// neither page get no buffers.
KTEST_SUITE(vpd_pages_at_attach) {
    static scsi_ram_lun a;
    a = {};
    a.vpd83_len = 300;
    KT_ASSERT(t, scsi_ram_back(&a, 16));
    scsi_ram_lun* luns[] = {&a};
    scsi_ram_host* rh = scsi_ram_create(luns, 1);
    KT_ASSERT(t, rh);
    scsi_device* s = ram_sdev(rh, 0, 0);
    KT_ASSERT(t, s);
    KT_EXPECT_EQ(t, s->vpd_pg83_len, 300);
    KT_EXPECT_EQ(t, a.vpd83_reads, 2u);
    KT_EXPECT(t, s->vpd_pg83 && s->vpd_pg83[1] == 0x83 && get_be16(&s->vpd_pg83[2]) == 296);
    scsi_ram_destroy(rh);
    scsi_ram_free(&a);
}

// Hosts of one driver share its /proc/scsi directory, each with a file of
// its own, and the command pool of its own (the driver keeps data behind
// each command); both go with the last of them.
KTEST_SUITE(proc_host_directory) {
    static scsi_ram_lun a, b;
    a = {};
    b = {};
    KT_ASSERT(t, scsi_ram_back(&a, 16) && scsi_ram_back(&b, 16));
    scsi_ram_lun* la[] = {&a};
    scsi_ram_lun* lb[] = {&b};
    scsi_ram_host* ha = scsi_ram_create(la, 1);
    scsi_ram_host* hb = scsi_ram_create(lb, 1);
    KT_ASSERT(t, ha && hb);
    sysfs_files proc("/scsiproc2", "proc");
    static char text[256];
    char path[48];
    snprintf(path, sizeof(path), "scsi/scsi_ram/%u", hb->shost->host_no);
    KT_EXPECT(t, proc.read(path, text, sizeof(text)) > 0);
    const scsi_driver_template* tpl = ha->shost->hostt;
    KT_EXPECT(t, tpl->cmd_pool && ha->shost->cmd_pool == tpl->cmd_pool && hb->shost->cmd_pool == tpl->cmd_pool);
    scsi_ram_destroy(ha);
    KT_EXPECT(t, proc.read(path, text, sizeof(text)) > 0);
    KT_EXPECT(t, tpl->cmd_pool != nullptr);
    scsi_ram_destroy(hb);
    KT_EXPECT_EQ(t, proc.read(path, text, sizeof(text)), -ENOENT);
    KT_EXPECT_EQ(t, proc.read("scsi/scsi_ram", text, sizeof(text)), -ENOENT);
    KT_EXPECT(t, tpl->cmd_pool == nullptr);
    scsi_ram_free(&a);
    scsi_ram_free(&b);
}

// The geometry old programs ask for: from the capacity without a partition
// table (1,000,000 sectors: 16 heads, 62 sectors, 1008 cylinders).
KTEST_SUITE(sd_geometry) {
    heap_fixture<one_disk_state> f;
    KT_ASSERT(t, f && f->start(1000000, 64 << 10));
    bdev* b = bdget_disk(f->disk, 0);
    KT_ASSERT(t, b && !blkdev_get(b, FMODE_READ, nullptr));
    hd_geometry geo = {};
    KT_EXPECT_EQ(t, f->disk->ops->getgeo(b, &geo), 0);
    KT_EXPECT_EQ(t, geo.heads, 16);
    KT_EXPECT_EQ(t, geo.sectors, 62);
    KT_EXPECT_EQ(t, geo.cylinders, 1008);
    blkdev_put(b, FMODE_READ);
}

namespace {
void put_le32(u32 v, u8* p) {
    for (int i = 0; i < 4; i++) p[i] = static_cast<u8>(v >> (8 * i));
}
}  // namespace

// The geometry a partition table implies: a partition that ends at the
// last addressable cylinder is accepted when its logical end fits the
// geometry carried on past cylinder 1023; an end sector of 0 or a missing
// signature implies none.
KTEST_SUITE(partition_geometry) {
    constexpr u32 logical_end = 2000 * 255 * 63;
    u8 table[66] = {};
    u8* e = table;
    e[4] = 0x83;                   // system indicator
    e[5] = 254;                    // end head
    e[6] = 63 | (1023 >> 8) << 6;  // end sector and cylinder bits 8-9
    e[7] = 1023 & 0xff;            // end cylinder
    put_le32(63, &e[8]);           // start sector number
    put_le32(logical_end - 63, &e[12]);
    table[64] = 0x55;
    table[65] = 0xaa;
    unsigned cyls = 0, heads = 0, secs = 0;
    KT_EXPECT_EQ(t, scsi_partsize(table, logical_end, &cyls, &heads, &secs), 0);
    KT_EXPECT_EQ(t, heads, 255u);
    KT_EXPECT_EQ(t, secs, 63u);
    KT_EXPECT_EQ(t, cyls, 2000u);
    // A logical end that the carried-on geometry does not reach.
    put_le32(logical_end - 63 + 1, &e[12]);
    KT_EXPECT_EQ(t, scsi_partsize(table, logical_end, &cyls, &heads, &secs), -1);
    put_le32(logical_end - 63, &e[12]);
    e[6] = (1023 >> 8) << 6;
    KT_EXPECT_EQ(t, scsi_partsize(table, logical_end, &cyls, &heads, &secs), -1);
    e[6] = 63 | (1023 >> 8) << 6;
    table[65] = 0;
    KT_EXPECT_EQ(t, scsi_partsize(table, logical_end, &cyls, &heads, &secs), -1);
}

// A removable drive that refuses ALLOW MEDIUM REMOVAL as an illegal request
// is not lockable from then on: later lock calls send nothing.
KTEST_SUITE(medium_lock_refused) {
    heap_fixture<one_disk_state> f;
    KT_ASSERT(t, f && f->start(2048, 64 << 10, true));
    scsi_device* s = f->sdev();
    KT_ASSERT(t, s && s->lockable);
    f->inject(ALLOW_MEDIUM_REMOVAL, 1, ILLEGAL_REQUEST, 0x20, 0);
    u32 sent = f->lun.opcode_seen[ALLOW_MEDIUM_REMOVAL];
    int r = scsi_ioctl(s, 0x5380, nullptr);  // door lock
    KT_EXPECT(t, r != 0);
    KT_EXPECT_EQ(t, s->lockable, 0u);
    KT_EXPECT_EQ(t, s->locked, 0u);
    KT_EXPECT_EQ(t, scsi_ioctl(s, 0x5380, nullptr), 0);
    KT_EXPECT_EQ(t, f->lun.opcode_seen[ALLOW_MEDIUM_REMOVAL] - sent, 1u);
}

// Opening a removable disk: an empty drive is refused unless the open does
// not wait; the first open locks the medium in and the last close lets it
// go; a medium taken out is reported once and empties the disk; a
// write-protected medium opens for reading only.
KTEST_SUITE(sd_open_and_media_events) {
    heap_fixture<one_disk_state> f;
    f->lun.medium = false;
    KT_ASSERT(t, f && f->start(2048, 64 << 10, true));
    scsi_ram_lun& l = f->lun;
    gendisk* d = f->disk;
    // Each open takes its own reference on the block device; a failed open
    // and each close drop one.
    bdev* b = bdget_disk(d, 0);
    KT_ASSERT(t, b);
    auto open = [d](u32 mode) { return blkdev_get(bdget_disk(d, 0), mode, nullptr); };
    auto* sdkp = static_cast<scsi_disk*>(dev_get_drvdata(&f->sdev()->sdev_gendev));
    const u32* locks = &l.opcode_seen[ALLOW_MEDIUM_REMOVAL];
    KT_EXPECT_EQ(t, open(FMODE_READ), -ENOMEDIUM);
    u32 sent = *locks;
    KT_EXPECT_EQ(t, open(FMODE_READ | FMODE_NDELAY), 0);
    KT_EXPECT_EQ(t, *locks - sent, 1u);
    blkdev_put(b, FMODE_READ | FMODE_NDELAY);
    KT_EXPECT_EQ(t, *locks - sent, 2u);

    l.medium = true;
    sent = *locks;
    KT_EXPECT_EQ(t, open(FMODE_READ), 0);
    KT_EXPECT_EQ(t, get_capacity(d), 2048ull);
    KT_EXPECT_EQ(t, *locks - sent, 1u);
    KT_EXPECT_EQ(t, f->sdev()->locked, 1u);
    KT_EXPECT_EQ(t, open(FMODE_READ | FMODE_WRITE), 0);
    KT_EXPECT_EQ(t, *locks - sent, 1u);
    KT_EXPECT_EQ(t, atomic_read(&sdkp->openers), 2);
    blkdev_put(b, FMODE_READ | FMODE_WRITE);
    KT_EXPECT_EQ(t, *locks - sent, 1u);
    blkdev_put(b, FMODE_READ);
    KT_EXPECT_EQ(t, *locks - sent, 2u);
    // The close's write-back or the events poller may send more after it.
    KT_EXPECT_EQ(t, l.prevent, 0);
    KT_EXPECT_EQ(t, f->sdev()->locked, 0u);

    // The medium goes: one change, then none; a removable disk is empty.
    l.medium = false;
    KT_EXPECT_EQ(t, d->ops->check_events(d, DISK_EVENT_MEDIA_CHANGE), DISK_EVENT_MEDIA_CHANGE);
    KT_EXPECT_EQ(t, sdkp->media_present, 0u);
    KT_EXPECT_EQ(t, sdkp->capacity, 0ull);
    KT_EXPECT_EQ(t, d->ops->check_events(d, DISK_EVENT_MEDIA_CHANGE), 0u);
    // It comes back write-protected.
    l.medium = true;
    l.write_protect = true;
    KT_EXPECT_EQ(t, open(FMODE_READ | FMODE_WRITE), -EROFS);
    KT_EXPECT_EQ(t, sdkp->write_prot, 1u);
    KT_EXPECT_EQ(t, atomic_read(&sdkp->openers), 0);
    KT_EXPECT_EQ(t, open(FMODE_READ), 0);
    blkdev_put(b, FMODE_READ);
    bdput(b);
}

namespace {
void count_unit(scsi_device*, void* n) { ++*static_cast<int*>(n); }
}  // namespace

// A target's units, with references or under host_lock without them, and
// the removal of the target with its units.
KTEST_SUITE(target_unit_walks) {
    static scsi_ram_lun a, b, c;
    a = {};
    b = {};
    c = {};
    b.lun = 1;
    c.id = 1;
    KT_ASSERT(t, scsi_ram_back(&a, 16) && scsi_ram_back(&b, 16) && scsi_ram_back(&c, 16));
    scsi_ram_lun* luns[] = {&a, &b, &c};
    scsi_ram_host* rh = scsi_ram_create(luns, 3);
    KT_ASSERT(t, rh);
    scsi_device* s = ram_sdev(rh, 0, 0);
    KT_ASSERT(t, s);
    scsi_target* tgt = starget_of(s);
    int counted = 0, locked = 0;
    starget_for_each_device(tgt, &counted, count_unit);
    unsigned long flags;
    spin_lock_irqsave(rh->shost->host_lock, flags);
    __starget_for_each_device(tgt, &locked, count_unit);
    spin_unlock_irqrestore(rh->shost->host_lock, flags);
    KT_EXPECT_EQ(t, counted, 2);
    KT_EXPECT_EQ(t, locked, 2);
    // Removing the target takes both its units and leaves the other target.
    scsi_remove_target(&tgt->dev);
    KT_EXPECT(t, !ram_sdev(rh, 0, 0) && !ram_sdev(rh, 0, 1));
    KT_EXPECT(t, ram_sdev(rh, 1, 0) != nullptr);
    scsi_ram_destroy(rh);
    scsi_ram_free(&a);
    scsi_ram_free(&b);
    scsi_ram_free(&c);
}

namespace {

// A transport that follows every host, target and unit of RAM hosts.
struct transport_seen {
    unsigned setups, configures, removes;
};
transport_seen seen;
bool ram_scsi_device(device* dev) {
    if (scsi_is_host_device(dev)) return !strcmp(dev_to_shost(dev)->hostt->name, "scsi_ram");
    if (scsi_is_target_device(dev)) return !strcmp(dev_to_shost(dev->parent)->hostt->name, "scsi_ram");
    if (scsi_is_sdev_device(dev)) return !strcmp(to_scsi_device(dev)->host->hostt->name, "scsi_ram");
    return false;
}
transport_class ram_transport = {
    {.name = "kt-scsi-transport"},
    [](transport_class*, attribute_container*, device*) {
        ++seen.setups;
        return 0;
    },
    [](transport_class*, attribute_container*, device*) {
        ++seen.configures;
        return 0;
    },
    [](transport_class*, attribute_container*, device*) {
        ++seen.removes;
        return 0;
    },
};

}  // namespace

// A transport class sees the host, its targets and its units from set-up
// to removal; units made only for probing are torn down too, so nothing of
// the host is left in the transport's container afterwards.
KTEST_SUITE(transport_follows_scan) {
    KT_ASSERT(t, transport_class_register(&ram_transport) == 0);
    transport_container tc{};
    tc.ac.cls = &ram_transport.cls;
    tc.ac.match = [](attribute_container*, device* dev) { return ram_scsi_device(dev) ? 1 : 0; };
    KT_ASSERT(t, transport_container_register(&tc) == 0);
    seen = {};
    {
        heap_fixture<two_targets> f;
        KT_ASSERT(t, f && f->rh);
        scsi_device* s = ram_sdev(f->rh, 0, 0);
        KT_ASSERT(t, s);
        device* devs[] = {&f->rh->shost->shost_gendev, s->sdev_gendev.parent, &s->sdev_gendev};
        for (device* d : devs) KT_EXPECT(t, attribute_container_find_class_device(&tc.ac, d) != nullptr);
        // The host, two targets with units, five units: each configured.
        KT_EXPECT_EQ(t, seen.configures >= 8, true);
        KT_EXPECT_EQ(t, seen.removes, 0u);
    }
    KT_EXPECT_EQ(t, seen.removes >= 8, true);
    KT_EXPECT_EQ(t, transport_container_unregister(&tc), 0);
    transport_class_unregister(&ram_transport);
}
