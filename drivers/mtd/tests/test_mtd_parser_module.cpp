// A partition parser that only a module provides: the flash core asks for
// the module by the parser's name, the module's parser finds the table, and
// the chip is registered as its partitions.
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/fcntl.h>
#include <ulvek/ktest.h>
#include <ulvek/module.h>
#include <ulvek/mtd/mtd.h>
#include <ulvek/mtd/partitions.h>

#include "drivers/mtd/tests/ram_flash.h"
#include "fs/tests/fixture.h"
#include "tests/kernel/log-count.h"

extern "C" long sys_delete_module(const char* name_user, unsigned int flags);

namespace {

// Whatever the chip was registered as goes before its memory does.
struct unregistered_at_end {
    mtd_device* m;
    ~unregistered_at_end() { ignore_result(mtd_device_unregister(m)); }
};

}  // namespace

KTEST_SUITE(mtd_parser_loaded_on_demand) {
    ram_flash chip("kt-parsed", 16, 4, 2048, 64);  // 16 blocks of 8 KiB
    KT_ASSERT(t, chip.ok());
    unregistered_at_end guard{&chip.mtd};
    static const char* const types[] = {"mtdtest_parser", nullptr};
    KT_ASSERT(t, mtd_device_parse_register(&chip.mtd, types, nullptr, nullptr, 0) == 0);
    KT_EXPECT(t, log_count("2 mtdtest_parser partitions found on MTD device kt-parsed") > 0);
    KT_EXPECT(t, !device_is_registered(&chip.mtd.device));

    mtd_device* a = get_mtd_device_nm("mtp-a");
    mtd_device* b = get_mtd_device_nm("mtp-b");
    KT_ASSERT(t, !IS_ERR(a) && !IS_ERR(b));
    KT_EXPECT_EQ(t, a->size, 8192ull);
    KT_EXPECT_EQ(t, b->size, 15 * 8192ull);
    KT_EXPECT_EQ(t, mtd_get_device_size(b), 16 * 8192ull);
    put_mtd_device(a);
    put_mtd_device(b);

    KT_EXPECT_EQ(t, mtd_device_unregister(&chip.mtd), 0);
    KT_EXPECT_EQ(t, PTR_ERR(get_mtd_device_nm("mtp-a")), -ENODEV);
    kernel_ds_scope ds;
    KT_EXPECT_EQ(t, sys_delete_module("mtdtest_parser", O_NONBLOCK), 0);
}
