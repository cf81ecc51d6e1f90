// Kernel faults on user addresses: resume at the exception-table fix-up.
#include <asm/entry_regs.h>
#include <asm/traps.h>
#include <ulvek/extable.h>

int fixup_exception(entry_regs* regs) {
    const ex_table_entry* e = search_exception_tables(exception_epc(regs));
    if (!e) return 0;
    regs->epc = e->fixup_addr;
    return 1;
}
