// The vdso page: one page shared by every process, holding the return
// trampolines of signal handlers (sigreturn at offset 0, rt_sigreturn at 8).
#include <asm/cacheflush.h>
#include <asm/mmu.h>
#include <asm/uasm.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/init.h>
#include <ulvek/kernel.h>
#include <ulvek/mm.h>
#include <ulvek/mm_types.h>
#include <ulvek/panic.h>
#include <ulvek/sched.h>
#include <ulvek/string.h>

struct exec_params;
struct file;
struct page;

extern "C" {
unsigned long current_vdso_base();
int arch_setup_additional_pages(exec_params* bprm, int uses_interp);
[[gnu::weak]] unsigned int get_random_int();
}

namespace {

constexpr int NR_SIGRETURN = 4119;
constexpr int NR_RT_SIGRETURN = 4193;
constexpr unsigned V0 = 2;
constexpr unsigned long VDSO_BASE = 0x7fff7000;
constexpr unsigned long VM_READ_EXEC_MAY = 0x75;  // read, exec, may-read, may-write, may-exec

constinit page* vdso_pages[2];  // the page, then the list's end
constinit void* vdso_kaddr;

int init_vdso() {
    unsigned long addr = get_zeroed_page(GFP_KERNEL);
    if (!addr) panic("Cannot allocate vdso");
    vdso_kaddr = reinterpret_cast<void*>(addr);
    vdso_pages[0] = virt_to_page(vdso_kaddr);
    auto* p = static_cast<u32*>(vdso_kaddr);
    uasm_i_addiu(&p, V0, 0, NR_SIGRETURN);
    uasm_i_syscall(&p, 0);
    uasm_i_addiu(&p, V0, 0, NR_RT_SIGRETURN);
    uasm_i_syscall(&p, 0);
    flush_icache_range(addr, addr + PAGE_SIZE);
    return 0;
}
subsys_initcall(init_vdso);

}  // namespace

// Where handlers return: the vdso of the current address space.
unsigned long current_vdso_base() { return current->mm ? current->mm->context.vdso : 0; }

int arch_setup_additional_pages(exec_params*, int) {
    mm_struct* mm = current->mm;
    if (!mm) return 0;
    unsigned long base = VDSO_BASE;
    if ((current->flags & PF_RANDOMIZE) && get_random_int) base += (get_random_int() & 0xfff) << PAGE_SHIFT;
    // The new space is already visible to /proc and ptrace readers.
    down_write(&mm->mmap_sem);
    unsigned long addr = get_unmapped_area(nullptr, base, PAGE_SIZE, 0, 0);
    int ret = static_cast<int>(addr);
    if (!IS_ERR_VALUE(addr)) {
        ret = install_special_mapping(mm, addr, PAGE_SIZE, VM_READ_EXEC_MAY, vdso_pages);
        if (!ret) mm->context.vdso = addr;
    }
    up_write(&mm->mmap_sem);
    return ret;
}

const char* arch_vma_name(vm_area_struct* vma) {
    if (vma->owner_space && vma->area_start == vma->owner_space->context.vdso) return "[vdso]";
    return nullptr;
}

// The page's contents, for tests.
const u32* vdso_text() { return static_cast<const u32*>(vdso_kaddr); }
