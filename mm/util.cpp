// Small memory routines many subsystems share: copies into kmalloc memory,
// constant strings kept without copies, and freeing memory that may come
// from kmalloc or vmalloc.
#include <asm/entry_regs.h>
#include <asm/processor.h>
#include <asm/uaccess.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/init.h>
#include <ulvek/kernel.h>
#include <ulvek/kobject.h>
#include <ulvek/mmzone.h>
#include <ulvek/pagemap.h>
#include <ulvek/ksysfs.h>
#include <ulvek/mm.h>
#include <ulvek/rcupdate.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/swap.h>
#include <ulvek/vmalloc.h>
#include <ulvek/export.h>

extern "C" char __start_rodata[], __end_rodata[];

namespace {

bool is_kernel_rodata(const void* p) {
    auto* c = static_cast<const char*>(p);
    return c >= __start_rodata && c < __end_rodata;
}

}  // namespace

char* kstrdup(const char* s, gfp_t flags) {
    if (!s) return nullptr;
    return static_cast<char*>(kmemdup(s, strlen(s) + 1, flags));
}
EXPORT_SYMBOL(kstrdup);

char* kstrndup(const char* s, size_t max, gfp_t flags) {
    if (!s) return nullptr;
    size_t len = strnlen(s, max);
    char* p = static_cast<char*>(__kmalloc(len + 1, flags));
    if (p) {
        memcpy(p, s, len);
        p[len] = '\0';
    }
    return p;
}
EXPORT_SYMBOL(kstrndup);

void* kmemdup(const void* src, size_t len, gfp_t flags) {
    void* p = __kmalloc(len, flags);
    if (p) memcpy(p, src, len);
    return p;
}
EXPORT_SYMBOL(kmemdup);

const char* kstrdup_const(const char* s, gfp_t flags) {
    if (is_kernel_rodata(s)) return s;
    return kstrdup(s, flags);
}
EXPORT_SYMBOL(kstrdup_const);

void kfree_const(const void* p) {
    if (!is_kernel_rodata(p)) kfree(p);
}
EXPORT_SYMBOL(kfree_const);

void* memdup_user(const void* src, size_t len) {
    void* p = __kmalloc(len, gfp_kernel);
    if (!p) return ERR_PTR(-ENOMEM);
    if (copy_from_user(p, src, len)) {
        kfree(p);
        return ERR_PTR(-EFAULT);
    }
    return p;
}
EXPORT_SYMBOL(memdup_user);

char* strndup_user(const char* s, long n) {
    long length = strnlen_user(s, n);
    if (!length) return ERR_PTR<char>(-EFAULT);
    if (length > n) return ERR_PTR<char>(-EINVAL);
    char* p = static_cast<char*>(memdup_user(s, static_cast<size_t>(length)));
    if (IS_ERR(p)) return p;
    p[length - 1] = '\0';
    return p;
}
EXPORT_SYMBOL(strndup_user);

void kvfree(const void* p) {
    if (is_vmalloc_addr(p))
        vfree(p);
    else
        kfree(p);
}
EXPORT_SYMBOL(kvfree);

// Strict overcommit's budget: a share of RAM (or a fixed size) plus swap.
constinit int sysctl_overcommit_ratio = 50;
constinit unsigned long sysctl_overcommit_kbytes = 0;
// The swap code counts its pages here; without swap areas there is none.
extern long total_swap_pages;

unsigned long vm_commit_limit() {
    unsigned long allowed;
    if (sysctl_overcommit_kbytes)
        allowed = sysctl_overcommit_kbytes >> (PAGE_SHIFT - 10);
    else
        allowed = totalram_pages * static_cast<unsigned long>(sysctl_overcommit_ratio) / 100;
    return allowed + static_cast<unsigned long>(total_swap_pages);
}

constinit kobject* mm_kobj = nullptr;

// /sys/kernel/mm: memory parts add their attributes there.
static int __init mm_sysfs_init() {
    mm_kobj = kobject_create_and_add("mm", kernel_kobj);
    return mm_kobj ? 0 : -ENOMEM;
}
postcore_initcall(mm_sysfs_init);

// The thread (of the task alone, or of its whole group) whose user stack
// pointer, as saved at its last entry to the kernel, lies in the area, its
// end included: an empty stack points just past its area.
task_struct* task_of_stack(task_struct* task, vm_area_struct* area, bool in_group) {
    rcu_read_guard rcu;
    task_struct* t = task;
    do {
        unsigned long sp = task_entry_regs(t)->gpr[29];
        if (sp >= area->area_start && sp <= area->area_end) return t;
    } while (in_group && (t = next_thread(t)) != task);
    return nullptr;
}

// The address space a page belongs to: none for slab and anonymous pages,
// the swap cache's for a page in it.
address_space* page_mapping(page* p) {
    if (PageFlag(p, PG_slab)) return nullptr;
    if (PageFlag(p, PG_swapcache)) return swap_address_space(swap_entry{p->private_});
    return page_file_mapping(p);
}

// One node: the walks over nodes and zones stay within it.
mem_node* first_online_pgdat() { return &contig_page_data; }
mem_node* next_online_pgdat(mem_node*) { return nullptr; }

zone* next_zone(zone* z) {
    mem_node* node = z->node;
    return z < node->node_zones + MAX_NR_ZONES - 1 ? z + 1 : nullptr;
}

zoneref* next_zones_zonelist(zoneref* z, int highest_zoneidx, void*) {
    while (z->z && z->zone_idx > highest_zoneidx) z++;
    return z;
}

// A task's command line as its memory holds it now: a process that rewrote
// its arguments past their end into the environment is read on into it.
int get_cmdline(task_struct* task, char* buffer, int buflen) {
    mm_struct* mm = get_task_mm(task);
    if (!mm) return 0;
    int res = 0;
    if (mm->args_end) {
        unsigned long len = mm->args_end - mm->args_start;
        if (len > static_cast<unsigned long>(buflen)) len = static_cast<unsigned long>(buflen);
        res = access_process_vm(task, mm->args_start, buffer, static_cast<int>(len), 0);
        if (res > 0 && buffer[res - 1] != '\0' && len < static_cast<unsigned long>(buflen)) {
            int n = static_cast<int>(strnlen(buffer, static_cast<size_t>(res)));
            if (n < res) {
                res = n;
            } else {
                unsigned long more = mm->environ_end - mm->environ_start;
                if (len + more > static_cast<unsigned long>(buflen)) more = static_cast<unsigned long>(buflen) - len;
                res += access_process_vm(task, mm->environ_start, buffer + res, static_cast<int>(more), 0);
                res = static_cast<int>(strnlen(buffer, static_cast<size_t>(res)));
            }
        }
    }
    mmput(mm);
    return res;
}
