// The flash registry and its checked operations on RAM-backed devices:
// numbering and lookups, holders, registry users, the bit-flip rule, range
// and permission checks, /proc/mtd and the class attribute files.
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/mtd/mtd.h>
#include <ulvek/uio.h>

#include "drivers/mtd/tests/ram_flash.h"
#include "tests/kernel/sysfs-files.h"

namespace {

int added, removed;
mtd_device* last_seen;
void count_add(mtd_device* m) {
    added++;
    last_seen = m;
}
void count_remove(mtd_device* m) {
    removed++;
    last_seen = m;
}

int callbacks;
void erase_done(erase_request*) { callbacks++; }

}  // namespace

KTEST_SUITE(mtd_registry_numbers_lookups_and_holders) {
    ram_flash a("kt-same", 8, 4, 512, 16), b("kt-same", 8, 4, 512, 16);
    KT_ASSERT(t, a.ok() && b.ok());
    mtd_user user = {count_add, count_remove, {}};
    register_mtd_user(&user);
    int before = added;
    KT_ASSERT(t, a.add() == 0);
    KT_ASSERT(t, b.add() == 0);
    KT_EXPECT_EQ(t, added, before + 2);
    KT_EXPECT(t, a.mtd.index < b.mtd.index);
    KT_EXPECT_EQ(t, a.mtd.erase_shift, 11u);
    KT_EXPECT_EQ(t, a.mtd.write_mask, 511u);
    KT_EXPECT_EQ(t, a.mtd.bitflip_threshold, 4u);  // taken from the ECC strength

    // Same names: the lower number wins; a reference is taken.
    mtd_device* m = get_mtd_device_nm("kt-same");
    KT_ASSERT(t, !IS_ERR(m));
    KT_EXPECT_EQ(t, m, &a.mtd);
    KT_EXPECT_EQ(t, a.mtd.use_count, 1);
    KT_EXPECT_EQ(t, PTR_ERR(get_mtd_device_nm("kt-nosuch")), -ENODEV);
    KT_EXPECT_EQ(t, PTR_ERR(get_mtd_device(nullptr, 999)), -ENODEV);
    KT_EXPECT_EQ(t, PTR_ERR(get_mtd_device(nullptr, -2)), -ENODEV);
    KT_EXPECT_EQ(t, PTR_ERR(get_mtd_device(&b.mtd, a.mtd.index)), -ENODEV);
    mtd_device* again = get_mtd_device(&b.mtd, -1);
    KT_EXPECT_EQ(t, again, &b.mtd);
    if (!IS_ERR(again)) put_mtd_device(again);

    // A held device is not removed, but its users have been told.
    int rm = removed;
    KT_EXPECT_EQ(t, a.remove(), -EBUSY);
    KT_EXPECT_EQ(t, removed, rm + 1);
    put_mtd_device(m);
    KT_EXPECT_EQ(t, a.mtd.use_count, 0);

    // The freed number is the next one given.
    int num = a.mtd.index;
    KT_ASSERT(t, a.remove() == 0);
    KT_EXPECT_EQ(t, a.remove(), -ENODEV);
    ram_flash c("kt-reuse", 8, 4, 512, 16);
    KT_ASSERT(t, c.add() == 0);
    KT_EXPECT_EQ(t, c.mtd.index, num);
    KT_EXPECT_EQ(t, last_seen, &c.mtd);
    KT_EXPECT_EQ(t, unregister_mtd_user(&user), 0);
    rm = removed;
    KT_ASSERT(t, c.remove() == 0);
    KT_EXPECT_EQ(t, removed, rm);  // no longer told
}

KTEST_SUITE(mtd_checked_operations) {
    ram_flash f("kt-ops", 8, 4, 512, 16, 4);
    KT_ASSERT(t, f.ok() && f.add() == 0);
    mtd_device* m = &f.mtd;
    u8 buf[1024];
    size_t ret = 77;

    // Ranges: length 0 never reaches the driver; at or past the end fails.
    struct {
        loff_t ofs;
        size_t len;
        int want;
    } reads[] = {
        {0, 0, 0}, {static_cast<loff_t>(m->size), 0, -EINVAL}, {-1, 1, -EINVAL},
        {static_cast<loff_t>(m->size) - 512, 1024, -EINVAL}, {static_cast<loff_t>(m->size) - 512, 512, 0},
    };
    unsigned calls = f.reads;
    for (auto& r : reads) KT_EXPECT_EQ(t, mtd_read(m, r.ofs, r.len, &ret, buf), r.want);
    KT_EXPECT_EQ(t, f.reads, calls + 1);

    // The bit-flip rule: below the threshold 0, at it -EUCLEAN, with the
    // data corrected in both cases.
    u8 page[512];
    memset(page, 0x5a, sizeof page);
    KT_ASSERT(t, mtd_write(m, 512, 512, &ret, page) == 0 && ret == 512);
    f.flip(1, 3, 0);
    KT_EXPECT_EQ(t, mtd_read(m, 512, 512, &ret, buf), 0);
    KT_EXPECT(t, memcmp(buf, page, 512) == 0);
    m->bitflip_threshold = 1;
    KT_EXPECT_EQ(t, mtd_read(m, 512, 512, &ret, buf), -EUCLEAN);
    KT_EXPECT(t, ret == 512 && memcmp(buf, page, 512) == 0);
    m->ecc_strength = 0;  // no ECC: never a scrub signal
    KT_EXPECT_EQ(t, mtd_read(m, 512, 512, &ret, buf), 0);
    m->ecc_strength = 4;
    f.make_uncorrectable(1);
    KT_EXPECT_EQ(t, mtd_read(m, 512, 512, &ret, buf), -EBADMSG);
    mtd_oob_request oob = {OOB_PLACE, 512, 9, 0, 9, 0, buf, nullptr};
    KT_EXPECT_EQ(t, mtd_read_oob(m, 512, &oob), -EUCLEAN);
    KT_EXPECT(t, oob.returned_length == 512 && oob.oob_returned_length == 0);

    // Erase: a zero length completes at once through the callback.
    erase_request req = {};
    req.device = m;
    req.callback = erase_done;
    int cb = callbacks;
    KT_EXPECT_EQ(t, mtd_erase(m, &req), 0);
    KT_EXPECT(t, req.state == ERASE_DONE && callbacks == cb + 1 && req.fail_address == FAIL_ADDRESS_UNKNOWN);
    req.address = m->size;
    KT_EXPECT_EQ(t, mtd_erase(m, &req), -EINVAL);
    req.address = m->erasesize;
    req.length = m->erasesize;
    KT_EXPECT_EQ(t, mtd_erase(m, &req), 0);
    KT_EXPECT(t, req.state == ERASE_DONE && callbacks == cb + 2);

    // Gathered writes without a slot: plain writes in order, empty vectors skipped.
    kvec v[3] = {{page, 512}, {nullptr, 0}, {page, 512}};
    KT_EXPECT_EQ(t, mtd_writev(m, v, 3, 2048, &ret), 0);
    KT_EXPECT_EQ(t, ret, 1024u);

    // Read-only device, absent slots.
    m->flags &= ~FLAG_WRITEABLE;
    KT_EXPECT_EQ(t, mtd_write(m, 0, 512, &ret, page), -EROFS);
    KT_EXPECT_EQ(t, mtd_erase(m, &req), -EROFS);
    KT_EXPECT_EQ(t, mtd_block_markbad(m, 0), -EROFS);
    KT_EXPECT_EQ(t, mtd_writev(m, v, 3, 0, &ret), -EROFS);
    m->flags |= FLAG_WRITEABLE;
    m->block_isbad = nullptr;
    m->block_markbad = nullptr;
    KT_EXPECT_EQ(t, mtd_block_isbad(m, 0), 0);
    KT_EXPECT_EQ(t, mtd_block_isbad(m, static_cast<loff_t>(m->size)), -EINVAL);
    KT_EXPECT_EQ(t, mtd_block_markbad(m, 0), -EOPNOTSUPP);
    KT_EXPECT_EQ(t, mtd_lock(m, 0, 512), -EOPNOTSUPP);
    KT_EXPECT_EQ(t, mtd_read_user_prot_reg(m, 0, 0, &ret, buf), -EOPNOTSUPP);
    // A driver that accepts an OTP write but writes nothing: the area is full.
    m->write_user_prot_reg = [](mtd_device*, loff_t, size_t, size_t* r, const u8*) {
        *r = 0;
        return 0;
    };
    KT_EXPECT_EQ(t, mtd_write_user_prot_reg(m, 0, 4, &ret, page), -ENOSPC);
    m->write_user_prot_reg = nullptr;
}

KTEST_SUITE(mtd_proc_and_class_files) {
    ram_flash f("kt-files", 8, 4, 512, 16, 4);
    KT_ASSERT(t, f.ok() && f.add() == 0);
    sysfs_files sys("/ktmtdsys");
    sysfs_files proc("/ktmtdproc", "proc");
    KT_ASSERT(t, sys.mounted() && proc.mounted());
    char path[64], buf[2048], line[80];
    int n = f.mtd.index;

    KT_EXPECT(t, proc.read("mtd", buf, sizeof buf) > 0);
    KT_EXPECT(t, strncmp(buf, "dev:    size   erasesize  name\n", 31) == 0);
    snprintf(line, sizeof line, "mtd%d: 00004000 00000800 \"kt-files\"\n", n);
    KT_EXPECT(t, strstr(buf, line) != nullptr);

    struct {
        const char* file;
        const char* text;
    } files[] = {
        {"type", "nand\n"},     {"flags", "0x400\n"},       {"size", "16384\n"},          {"erasesize", "2048\n"},
        {"writesize", "512\n"}, {"subpagesize", "512\n"},   {"oobsize", "16\n"},          {"numeraseregions", "0\n"},
        {"name", "kt-files\n"}, {"ecc_strength", "4\n"},    {"ecc_step_size", "512\n"},   {"corrected_bits", "0\n"},
        {"ecc_failures", "0\n"}, {"bad_blocks", "0\n"},     {"bbt_blocks", "0\n"},        {"bitflip_threshold", "4\n"},
    };
    for (auto& e : files) {
        snprintf(path, sizeof path, "class/mtd/mtd%d/%s", n, e.file);
        KT_EXPECT(t, sys.read(path, buf, sizeof buf) > 0);
        KT_EXPECT_STREQ(t, buf, e.text);
    }
    snprintf(path, sizeof path, "class/mtd/mtd%dro/dev", n);
    KT_EXPECT(t, sys.read(path, buf, sizeof buf) > 0);
    snprintf(line, sizeof line, "90:%d\n", 2 * n + 1);
    KT_EXPECT_STREQ(t, buf, line);

    // The threshold: any 32-bit number in any base is stored as it is; 0
    // turns every good read of a device with ECC into a scrub request.
    snprintf(path, sizeof path, "class/mtd/mtd%d/bitflip_threshold", n);
    KT_EXPECT_EQ(t, sys.write(path, "0x2\n"), 4L);
    KT_EXPECT_EQ(t, f.mtd.bitflip_threshold, 2u);
    KT_EXPECT_EQ(t, sys.write(path, "+9"), 2L);
    KT_EXPECT_EQ(t, f.mtd.bitflip_threshold, 9u);
    KT_EXPECT_EQ(t, sys.write(path, "x"), static_cast<long>(-EINVAL));
    KT_EXPECT_EQ(t, sys.write(path, "0x100000000"), static_cast<long>(-ERANGE));
    KT_EXPECT_EQ(t, f.mtd.bitflip_threshold, 9u);
    KT_EXPECT_EQ(t, sys.write(path, "0"), 1L);
    KT_EXPECT_EQ(t, f.mtd.bitflip_threshold, 0u);
    size_t got;
    KT_EXPECT_EQ(t, mtd_read(&f.mtd, 0, 512, &got, reinterpret_cast<u8*>(buf)), -EUCLEAN);

    KT_ASSERT(t, f.remove() == 0);
    snprintf(path, sizeof path, "class/mtd/mtd%dro/dev", n);
    KT_EXPECT_EQ(t, sys.read(path, buf, sizeof buf), static_cast<long>(-ENOENT));
    KT_EXPECT(t, proc.read("mtd", buf, sizeof buf) > 0);
    KT_EXPECT(t, strstr(buf, "kt-files") == nullptr);
}
