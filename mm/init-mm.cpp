// The initial address space: the kernel's directory, no areas; kernel
// threads borrow it.
#include <asm/pgtable.h>
#include <ulvek/cpumask.h>
#include <ulvek/mm.h>
#include <ulvek/mm_types.h>

constinit mm_struct init_mm = {
    .page_dir = swapper_pg_dir,
    .context = {},
    .cpu_vm_mask = {},
    .area_list = nullptr,
    .area_tree = RB_ROOT,
    .user_space_size = USER_SPACE_SIZE,
    .user_count = ATOMIC_INIT(2),
    // Its own reference, never dropped, and the boot task's, which runs on it.
    .holder_count = ATOMIC_INIT(2),
    .table_lock = SPINLOCK_UNLOCKED,
    .mmap_sem = __RWSEM_INITIALIZER(init_mm.mmap_sem),
    .swap_list_link = LIST_HEAD_INIT(init_mm.swap_list_link),
};

void mm_init_cpumask_clear(mm_struct* mm) { cpumask_clear(&mm->cpu_vm_mask); }
