// The initial address space.
#include <ulvek/cpumask.h>
#include <ulvek/mm.h>

struct mm_struct {
    cpumask cpu_vm_mask;
};

constinit mm_struct init_mm = {};

void mm_init_cpumask_clear(mm_struct* mm) { cpumask_clear(&mm->cpu_vm_mask); }
