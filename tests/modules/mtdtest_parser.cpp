// Test module: the partition parser "mtdtest_parser", which finds the same
// two partitions on any chip: "mtp-a" over its first erase block and
// "mtp-b" over the rest. A chip's driver asks for it by name, and the flash
// core loads it on demand.
#include <ulvek/module.h>
#include <ulvek/mtd/mtd.h>
#include <ulvek/mtd/partitions.h>
#include <ulvek/slab.h>

namespace {

int parse(mtd_device* master, mtd_partition** parts, void*) {
    auto* table = static_cast<mtd_partition*>(kcalloc(2, sizeof(mtd_partition), GFP_KERNEL));
    if (!table) return -ENOMEM;
    table[0] = {"mtp-a", master->erasesize, 0, 0};
    table[1] = {"mtp-b", SIZE_FULL, OFFSET_APPEND, 0};
    *parts = table;
    return 2;
}

partition_parser parser = {{}, THIS_MODULE, "mtdtest_parser", parse};

int __init mtdtest_parser_init() {
    register_mtd_parser(&parser);
    return 0;
}

void mtdtest_parser_exit() { deregister_mtd_parser(&parser); }

}  // namespace

module_init(mtdtest_parser_init);
module_exit(mtdtest_parser_exit);
