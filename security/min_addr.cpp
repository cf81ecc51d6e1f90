// The lowest address user space may map without CAP_SYS_RAWIO: the value of
// vm.mmap_min_addr, copied into the limit the memory code reads.
#include <ulvek/cred.h>
#include <ulvek/errno.h>
#include <ulvek/init.h>
#include <ulvek/mm.h>
#include <ulvek/security.h>

constinit unsigned long dac_mmap_min_addr = 4096;

namespace {

void update_mmap_min_addr() { mmap_min_addr = dac_mmap_min_addr; }

int __init init_mmap_min_addr() {
    update_mmap_min_addr();
    return 0;
}
pure_initcall(init_mmap_min_addr);

}  // namespace

int mmap_min_addr_handler(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos) {
    if (write && !capable(CAP_SYS_RAWIO)) return -EPERM;
    int ret = proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
    update_mmap_min_addr();
    return ret;
}
