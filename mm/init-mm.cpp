// The initial address space.
#include <asm/pgtable.h>
#include <ulvek/cpumask.h>
#include <ulvek/mm.h>
#include <ulvek/mm_types.h>

constinit mm_struct init_mm = {.pgd = swapper_pg_dir, .context = {}, .cpu_vm_mask = {}};

void mm_init_cpumask_clear(mm_struct* mm) { cpumask_clear(&mm->cpu_vm_mask); }
