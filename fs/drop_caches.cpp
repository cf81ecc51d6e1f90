// /proc/sys/vm/drop_caches: dropping the clean page cache and the slab
// caches' reclaimable objects on request.
#include <ulvek/fs.h>
#include <ulvek/pagemap.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/swap.h>
#include <ulvek/sysctl.h>
#include <ulvek/vmstat.h>

#include "internal.h"

int sysctl_drop_caches;

namespace {

// Set by the first write with bit 4: no later write logs.
int drop_caches_quiet;

// Drops the clean, unmapped pages of every file of one super block. The
// list lock is dropped while pages go; the reference on the current inode
// keeps its place in the list.
void drop_pagecache_sb(super_block* sb, void*) {
    inode* toput = nullptr;
    spin_lock(&inode_sb_list_lock);
    inode* i;
    list_for_each_entry(i, &sb->s_inodes, i_sb_list) {
        spin_lock(&i->i_lock);
        if ((i->i_state & (I_NEW | I_FREEING | I_WILL_FREE)) || i->i_mapping->nrpages == 0) {
            spin_unlock(&i->i_lock);
            continue;
        }
        ihold_nocheck(i);
        spin_unlock(&i->i_lock);
        spin_unlock(&inode_sb_list_lock);
        invalidate_mapping_pages(i->i_mapping, 0, ~0UL);
        if (toput) iput(toput);
        toput = i;
        spin_lock(&inode_sb_list_lock);
    }
    spin_unlock(&inode_sb_list_lock);
    if (toput) iput(toput);
}

}  // namespace

int drop_caches_sysctl_handler(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos) {
    int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
    if (ret || !write) return ret;
    if (sysctl_drop_caches & 1) {
        // A page just cached waits in a CPU's LRU batch, whose reference
        // would keep it from being dropped.
        lru_add_drain_all();
        iterate_supers(drop_pagecache_sb, nullptr);
        count_vm_event(DROP_PAGECACHE);
    }
    if (sysctl_drop_caches & 2) {
        drop_slab();
        count_vm_event(DROP_SLAB);
    }
    if (!drop_caches_quiet)
        pr_info("%s (%d): drop_caches: %d\n", current->comm, task_pid_vnr(current), sysctl_drop_caches);
    drop_caches_quiet |= sysctl_drop_caches & 4;
    return 0;
}
