// The ELF loader: 32-bit little-endian MIPS programs, fixed-address or
// position-independent, with an optional program interpreter; and
// single-segment libraries for uselib.
#include <asm/cacheflush.h>
#include <asm/cpu-info.h>
#include <asm/elf.h>
#include <asm/entry_regs.h>
#include <asm/processor.h>
#include <asm/uaccess.h>
#include <ulvek/binfmts.h>
#include <ulvek/coredump.h>
#include <ulvek/cred.h>
#include <ulvek/elf.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/init.h>
#include <ulvek/mm.h>
#include <asm/mman.h>
#include <ulvek/personality.h>
#include <ulvek/random.h>
#include <ulvek/sched.h>
#include <ulvek/security.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

// The special page above the stack (the signal return code), mapped by the
// process code once it exists.
extern "C" [[gnu::weak]] int arch_setup_additional_pages(exec_params* bprm, int uses_interp);

namespace {

constexpr unsigned long kTaskSize = STACK_TOP_MAX;
constexpr unsigned long kStackTop = 0x7fff7000;  // the page above is the architecture's
constexpr unsigned long kEtDynBase = 0x55550000;
constexpr u32 kMaxPhdrBytes = 4096;
constexpr u32 kMinInterpLen = 2;
constexpr u32 kMaxInterpLen = 4096;
// Clock ticks per second as user space counts them (times(), /proc).
constexpr u32 kClockTicks = 100;

int load_elf_binary(exec_params* bprm);
int load_elf_library(file* f);

constinit exec_format elf_format = {
    .lh = {},
    .owner = nullptr,
    .load_binary = load_elf_binary,
    .load_shlib = load_elf_library,
    .core_dump = elf_core_dump,
    .min_coredump = PAGE_SIZE,
};

constexpr unsigned long page_start(unsigned long v) { return v & PAGE_MASK; }
constexpr unsigned long page_offset(unsigned long v) { return v & ~PAGE_MASK; }
constexpr unsigned long page_align(unsigned long v) { return (v + PAGE_SIZE - 1) & PAGE_MASK; }

bool bad_addr(unsigned long r) { return r >= kTaskSize; }

// The class, machine and ABI tests a program and its interpreter both pass.
bool elf_check_arch(const elf32_hdr* h) {
    if (h->e_machine != EM_MIPS || h->e_ident[EI_CLASS] != ELFCLASS32) return false;
    if (h->e_flags & (EF_MIPS_ABI2 | EF_MIPS_FP64)) return false;
    u32 abi = h->e_flags & EF_MIPS_ABI;
    return abi == 0 || abi == EF_MIPS_ABI_O32;
}

bool mappable(file* f) { return f->f_op && f->f_op->mmap; }

elf32_phdr* load_elf_phdrs(const elf32_hdr* h, file* f) {
    if (h->e_phentsize != sizeof(elf32_phdr)) return nullptr;
    u32 size = static_cast<u32>(h->e_phnum) * sizeof(elf32_phdr);
    if (size == 0 || size > kMaxPhdrBytes) return nullptr;
    auto* ph = static_cast<elf32_phdr*>(kmalloc(size, gfp_kernel));
    if (!ph) return nullptr;
    int r = kernel_read(f, h->e_phoff, reinterpret_cast<char*>(ph), size);
    if (r != static_cast<int>(size)) {
        kfree(ph);
        return nullptr;
    }
    return ph;
}

// Zero from addr to the end of its page. The page may hold code as well
// (text and the start of bss share it): write the zeroes back to memory
// and drop stale instruction lines, so the program fetches what it sees.
int padzero(unsigned long addr) {
    unsigned long n = page_offset(addr);
    if (!n) return 0;
    n = PAGE_SIZE - n;
    if (clear_user(reinterpret_cast<void*>(addr), n)) return -EFAULT;
    flush_icache_range(addr, addr + n);
    return 0;
}

int set_brk(unsigned long start, unsigned long end) {
    start = page_align(start);
    end = page_align(end);
    if (end > start) {
        unsigned long r = vm_brk(start, end - start);
        if (IS_ERR_VALUE(r)) return static_cast<int>(r);
    }
    current->mm->heap_start = current->mm->heap_break = end;
    return 0;
}

unsigned long elf_map(file* f, unsigned long addr, const elf32_phdr* p, int prot, int type,
                      unsigned long total_size) {
    unsigned long size = p->p_filesz + page_offset(p->p_vaddr);
    unsigned long off = p->p_offset - page_offset(p->p_vaddr);
    addr = page_start(addr);
    size = page_align(size);
    if (!size) return addr;
    unsigned long r;
    if (total_size) {
        total_size = page_align(total_size);
        r = vm_mmap(f, addr, total_size, prot, type, off);
        if (!IS_ERR_VALUE(r)) ignore_result(vm_munmap(r + size, total_size - size));
    } else {
        r = vm_mmap(f, addr, size, prot, type, off);
    }
    return r;
}

int make_prot(u32 p_flags) {
    int prot = 0;
    if (p_flags & PF_R) prot |= PROT_READ;
    if (p_flags & PF_W) prot |= PROT_WRITE;
    if (p_flags & PF_X) prot |= PROT_EXEC;
    return prot;
}

// Segment bounds every loadable header must respect.
bool segment_ok(const elf32_phdr* p) {
    return p->p_vaddr < kTaskSize && p->p_filesz <= p->p_memsz && p->p_memsz <= kTaskSize &&
           kTaskSize - p->p_memsz >= p->p_vaddr;
}

unsigned long total_mapping_size(const elf32_phdr* ph, u32 n) {
    int first = -1, last = -1;
    for (u32 i = 0; i < n; i++)
        if (ph[i].p_type == PT_LOAD) {
            if (first < 0) first = static_cast<int>(i);
            last = static_cast<int>(i);
        }
    if (first < 0) return 0;
    return ph[last].p_vaddr + ph[last].p_memsz - page_start(ph[first].p_vaddr);
}

unsigned long load_elf_interp(const elf32_hdr* ih, file* f, unsigned long no_base,
                              const elf32_phdr* ph) {
    if ((ih->e_type != ET_EXEC && ih->e_type != ET_DYN) || !elf_check_arch(ih) || !mappable(f))
        return static_cast<unsigned long>(-EINVAL);
    unsigned long total = total_mapping_size(ph, ih->e_phnum);
    if (!total) return static_cast<unsigned long>(-EINVAL);

    unsigned long load_addr = 0, last_bss = 0, elf_bss = 0;
    bool load_addr_set = false;
    for (u32 i = 0; i < ih->e_phnum; i++) {
        const elf32_phdr* p = &ph[i];
        if (p->p_type != PT_LOAD) continue;
        int type = MAP_PRIVATE | MAP_WRITE_DENIED;
        unsigned long vaddr = p->p_vaddr;
        if (ih->e_type == ET_EXEC || load_addr_set) type |= MAP_FIXED;
        else if (no_base && ih->e_type == ET_DYN) load_addr = 0 - vaddr;  // hint 0
        if (!segment_ok(p)) return static_cast<unsigned long>(-ENOMEM);
        unsigned long map = elf_map(f, load_addr + vaddr, p, make_prot(p->p_flags), type, total);
        total = 0;
        if (bad_addr(map)) return IS_ERR_VALUE(map) ? map : static_cast<unsigned long>(-EINVAL);
        if (!load_addr_set && ih->e_type == ET_DYN) {
            load_addr = map - page_start(vaddr);
            load_addr_set = true;
        } else if (!load_addr_set) {
            load_addr_set = true;
        }
        unsigned long k = load_addr + p->p_vaddr + p->p_filesz;
        if (k > elf_bss) elf_bss = k;
        k = load_addr + p->p_vaddr + p->p_memsz;
        if (k > last_bss) last_bss = k;
    }
    if (last_bss > elf_bss) {
        if (padzero(elf_bss)) return static_cast<unsigned long>(-EFAULT);
        elf_bss = page_align(elf_bss);
        last_bss = page_align(last_bss);
        if (last_bss > elf_bss) {
            unsigned long r = vm_brk(elf_bss, last_bss - elf_bss);
            if (IS_ERR_VALUE(r)) return r;
        }
    }
    return load_addr;
}

// The stack below the strings: argc, argv, envp, the auxiliary vector.
int create_elf_tables(exec_params* bprm, const elf32_hdr* exec, unsigned long load_addr,
                      unsigned long interp_load_addr) {
    mm_struct* mm = current->mm;
    unsigned long p = arch_align_stack(bprm->p);
    u32* u_platform = nullptr;
    const char* platform = __elf_platform;
    if (platform) {
        size_t len = strlen(platform) + 1;
        p -= len;
        u_platform = reinterpret_cast<u32*>(p);
        if (copy_to_user(u_platform, platform, len)) return -EFAULT;
    }
    u8 random[16];
    prandom_bytes(random, sizeof random);
    p -= sizeof random;
    unsigned long u_rand = p;
    if (copy_to_user(reinterpret_cast<void*>(u_rand), random, sizeof random)) return -EFAULT;

    unsigned long* av = mm->aux_vector;
    memset(av, 0, sizeof(mm->aux_vector));
    u32 n = 0;
    auto put = [&](unsigned long type, unsigned long val) {
        av[n++] = type;
        av[n++] = val;
    };
    const cred* c = bprm->cred ? bprm->cred : current_cred();
    put(AT_HWCAP, ELF_HWCAP);
    put(AT_PAGESZ, PAGE_SIZE);
    put(AT_CLKTCK, kClockTicks);
    put(AT_PHDR, load_addr + exec->e_phoff);
    put(AT_PHENT, sizeof(elf32_phdr));
    put(AT_PHNUM, exec->e_phnum);
    put(AT_BASE, interp_load_addr);
    put(AT_FLAGS, 0);
    put(AT_ENTRY, exec->e_entry);
    put(AT_UID, shown_id(c->uid));
    put(AT_EUID, shown_id(c->euid));
    put(AT_GID, shown_gid(c->gid));
    put(AT_EGID, shown_gid(c->egid));
    put(AT_SECURE, static_cast<unsigned long>(cap_bprm_secureexec(bprm)));
    put(AT_RANDOM, u_rand);
    put(AT_EXECFN, bprm->exec);
    if (u_platform) put(AT_PLATFORM, reinterpret_cast<unsigned long>(u_platform));
    put(AT_NULL, 0);

    u32 items = static_cast<u32>(bprm->argc + bprm->envc + 3);
    unsigned long sp = (p - n * sizeof(u32) - items * sizeof(u32)) & ~15UL;
    bprm->p = sp;
    if (!find_extend_vma(mm, sp)) return -EFAULT;

    u32* w = reinterpret_cast<u32*>(sp);
    if (__put_user(static_cast<u32>(bprm->argc), w++)) return -EFAULT;
    unsigned long s = mm->args_start;
    auto walk = [&](int count) -> int {
        while (count-- > 0) {
            if (__put_user(static_cast<u32>(s), w++)) return -EFAULT;
            long len = strnlen_user(reinterpret_cast<const char*>(s), MAX_ARG_STRLEN);
            if (!len || len > static_cast<long>(MAX_ARG_STRLEN)) return -EINVAL;
            s += len;
        }
        if (__put_user(0u, w++)) return -EFAULT;
        return 0;
    };
    int err = walk(bprm->argc);
    if (err) return err;
    mm->args_end = mm->environ_start = s;
    err = walk(bprm->envc);
    if (err) return err;
    mm->environ_end = s;
    if (copy_to_user(w, av, n * sizeof(u32))) return -EFAULT;
    return 0;
}

int load_elf_binary(exec_params* bprm) {
    struct loc {
        elf32_hdr elf_ex;
        elf32_hdr interp_elf_ex;
    };
    auto* l = static_cast<loc*>(kmalloc(sizeof(loc), gfp_kernel));
    if (!l) return -ENOMEM;
    memcpy(&l->elf_ex, bprm->buf, sizeof(elf32_hdr));
    elf32_hdr* ex = &l->elf_ex;

    int retval = -ENOEXEC;
    elf32_phdr* phdata = nullptr;
    elf32_phdr* interp_phdata = nullptr;
    char* interp_name = nullptr;
    file* interp = nullptr;
    int stack_mode = EXSTACK_DEFAULT;
    elf_fp_choice state = INIT_ELF_FP_CHOICE;
    unsigned long load_addr = 0, load_bias = 0, elf_entry, interp_load_addr = 0;
    unsigned long start_code = ~0UL, start_data = 0, elf_bss = 0, elf_brk = 0, end_code = 0,
                  end_data = 0;
    bool load_addr_set = false;

    if (memcmp(ex->e_ident, ELFMAG, SELFMAG) != 0) goto out;
    if (ex->e_type != ET_EXEC && ex->e_type != ET_DYN) goto out;
    if (!elf_check_arch(ex) || !mappable(bprm->file)) goto out;

    phdata = load_elf_phdrs(ex, bprm->file);
    if (!phdata) goto out;

    for (u32 i = 0; i < ex->e_phnum; i++) {
        const elf32_phdr* p = &phdata[i];
        if (p->p_type != PT_INTERP) continue;
        retval = -ENOEXEC;
        if (p->p_filesz > kMaxInterpLen || p->p_filesz < kMinInterpLen) goto out_free_ph;
        retval = -ENOMEM;
        interp_name = static_cast<char*>(kmalloc(p->p_filesz, gfp_kernel));
        if (!interp_name) goto out_free_ph;
        retval = kernel_read(bprm->file, p->p_offset, interp_name, p->p_filesz);
        if (retval != static_cast<int>(p->p_filesz)) {
            if (retval >= 0) retval = -EIO;
            goto out_free_interp;
        }
        retval = -ENOEXEC;
        if (interp_name[p->p_filesz - 1] != '\0') goto out_free_interp;
        interp = open_exec(interp_name);
        retval = static_cast<int>(PTR_ERR(interp));
        if (IS_ERR(interp)) {
            interp = nullptr;
            goto out_free_interp;
        }
        would_dump(bprm, interp);
        retval = kernel_read(interp, 0, bprm->buf, BINPRM_BUF_SIZE);
        if (retval != static_cast<int>(BINPRM_BUF_SIZE)) {
            if (retval >= 0) retval = -EIO;
            goto out_free_dentry;
        }
        memcpy(&l->interp_elf_ex, bprm->buf, sizeof(elf32_hdr));
        break;
    }

    for (u32 i = 0; i < ex->e_phnum; i++) {
        const elf32_phdr* p = &phdata[i];
        if (p->p_type == PT_GNU_STACK) {
            stack_mode = (p->p_flags & PF_X) ? EXSTACK_ENABLE_X : EXSTACK_DISABLE_X;
        } else if (p->p_type >= PT_LOPROC && p->p_type <= PT_HIPROC) {
            retval = arch_elf_pt_proc(ex, p, bprm->file, false, &state);
            if (retval) goto out_free_dentry;
        }
    }

    if (interp) {
        retval = -ELIBBAD;
        if (memcmp(l->interp_elf_ex.e_ident, ELFMAG, SELFMAG) != 0 || !elf_check_arch(&l->interp_elf_ex))
            goto out_free_dentry;
        interp_phdata = load_elf_phdrs(&l->interp_elf_ex, interp);
        if (!interp_phdata) goto out_free_dentry;
        for (u32 i = 0; i < l->interp_elf_ex.e_phnum; i++) {
            const elf32_phdr* p = &interp_phdata[i];
            if (p->p_type >= PT_LOPROC && p->p_type <= PT_HIPROC) {
                retval = arch_elf_pt_proc(&l->interp_elf_ex, p, interp, true, &state);
                if (retval) goto out_free_dentry;
            }
        }
    }

    retval = arch_check_elf(ex, interp != nullptr, &state);
    if (retval) goto out_free_dentry;

    retval = flush_old_exec(bprm);
    if (retval) goto out_free_dentry;

    // From here on the old image is gone: every failure kills the task.
    if (current->personality & PER_MASK) current->personality = 0;
    mips_set_personality_fp(&state);
    if (!(current->personality & ADDR_NO_RANDOMIZE) && randomize_va_space) current->flags |= PF_RANDOMIZE;

    setup_new_exec(bprm);
    {
        unsigned long top = kStackTop;
        if (current->flags & PF_RANDOMIZE) top -= (prandom_u32() & STACK_RND_MASK) << PAGE_SHIFT;
        retval = setup_arg_pages(bprm, top, stack_mode);
        if (retval < 0) goto out_free_dentry;
    }
    current->mm->stack_start = bprm->p;

    for (u32 i = 0; i < ex->e_phnum; i++) {
        const elf32_phdr* p = &phdata[i];
        if (p->p_type != PT_LOAD) continue;
        if (elf_brk > elf_bss) {
            retval = set_brk(elf_bss + load_bias, elf_brk + load_bias);
            if (retval) goto out_free_dentry;
            unsigned long nbyte = page_offset(elf_bss);
            if (nbyte) {
                nbyte = PAGE_SIZE - nbyte;
                if (nbyte > elf_brk - elf_bss) nbyte = elf_brk - elf_bss;
                // A read-only segment after a writable one may refuse the zeroing.
                unsigned long from = elf_bss + load_bias;
                if (!clear_user(reinterpret_cast<void*>(from), nbyte)) flush_icache_range(from, from + nbyte);
            }
        }
        int prot = make_prot(p->p_flags);
        int flags = MAP_PRIVATE | MAP_WRITE_DENIED | MAP_EXEC_IMAGE;
        unsigned long vaddr = p->p_vaddr;
        if (ex->e_type == ET_EXEC || load_addr_set) {
            flags |= MAP_FIXED;
        } else if (ex->e_type == ET_DYN) {
            load_bias = (current->flags & PF_RANDOMIZE) ? 0 : page_start(kEtDynBase - vaddr);
        }
        // Checked before mapping, so that a wrapped size never reaches the mapper.
        if (!segment_ok(p)) {
            retval = -EINVAL;
            goto out_free_dentry;
        }
        unsigned long map = elf_map(bprm->file, load_bias + vaddr, p, prot, flags, 0);
        if (bad_addr(map)) {
            retval = IS_ERR_VALUE(map) ? static_cast<int>(map) : -EINVAL;
            goto out_free_dentry;
        }
        if (!load_addr_set) {
            load_addr_set = true;
            load_addr = p->p_vaddr - p->p_offset;
            if (ex->e_type == ET_DYN) {
                load_bias += map - page_start(load_bias + vaddr);
                load_addr += load_bias;
            }
        }
        unsigned long k = p->p_vaddr;
        if (k < start_code) start_code = k;
        if (start_data < k) start_data = k;
        k = p->p_vaddr + p->p_filesz;
        if (k > elf_bss) elf_bss = k;
        if ((p->p_flags & PF_X) && end_code < k) end_code = k;
        if (end_data < k) end_data = k;
        k = p->p_vaddr + p->p_memsz;
        if (k > elf_brk) elf_brk = k;
    }

    ex->e_entry += load_bias;
    elf_bss += load_bias;
    elf_brk += load_bias;
    start_code += load_bias;
    end_code += load_bias;
    start_data += load_bias;
    end_data += load_bias;

    retval = set_brk(elf_bss, elf_brk);
    if (retval) goto out_free_dentry;
    if (elf_bss != elf_brk && padzero(elf_bss)) {
        retval = -EFAULT;
        goto out_free_dentry;
    }

    if (interp) {
        unsigned long r = load_elf_interp(&l->interp_elf_ex, interp, load_bias, interp_phdata);
        if (!IS_ERR_VALUE(r)) {
            interp_load_addr = r;
            r += l->interp_elf_ex.e_entry;
        }
        if (bad_addr(r)) {
            retval = IS_ERR_VALUE(r) ? static_cast<int>(r) : -EINVAL;
            goto out_free_dentry;
        }
        elf_entry = r;
        allow_write_access(interp);
        fput(interp);
        interp = nullptr;
        kfree(interp_name);
        interp_name = nullptr;
    } else {
        elf_entry = ex->e_entry;
        if (bad_addr(elf_entry)) {
            retval = -EINVAL;
            goto out_free_dentry;
        }
    }

    kfree(interp_phdata);
    interp_phdata = nullptr;
    kfree(phdata);
    phdata = nullptr;

    set_binfmt(&elf_format);
    retval = arch_setup_additional_pages ? arch_setup_additional_pages(bprm, interp != nullptr) : 0;
    if (retval < 0) goto out;
    install_exec_creds(bprm);

    retval = create_elf_tables(bprm, ex, load_addr, interp_load_addr);
    if (retval < 0) goto out;
    {
        mm_struct* mm = current->mm;
        mm->code_end = end_code;
        mm->code_start = start_code;
        mm->data_start = start_data;
        mm->data_end = end_data;
        mm->stack_start = bprm->p;
        current->brk_randomized = (current->flags & PF_RANDOMIZE) && randomize_va_space > 1;
        if (current->brk_randomized) mm->heap_break = mm->heap_start = arch_randomize_brk(mm);
        if (current->personality & MMAP_PAGE_ZERO)
            ignore_result(vm_mmap(nullptr, 0, PAGE_SIZE, PROT_READ | PROT_EXEC, MAP_FIXED | MAP_PRIVATE, 0));
    }
    {
        entry_regs* regs = task_entry_regs(current);
        for (u32 i = 1; i < 32; i++)
            if (i != 29) regs->gpr[i] = 0;
        start_thread(regs, elf_entry, bprm->p);
    }
    retval = 0;
out:
    kfree(l);
    return retval;

out_free_dentry:
    kfree(interp_phdata);
    if (interp) {
        allow_write_access(interp);
        fput(interp);
    }
out_free_interp:
    kfree(interp_name);
out_free_ph:
    kfree(phdata);
    goto out;
}

int load_elf_library(file* f) {
    elf32_hdr h;
    int r = kernel_read(f, 0, reinterpret_cast<char*>(&h), sizeof h);
    if (r != static_cast<int>(sizeof h)) return -ENOEXEC;
    if (memcmp(h.e_ident, ELFMAG, SELFMAG) != 0 || h.e_type != ET_EXEC || h.e_phnum > 2 ||
        !elf_check_arch(&h) || !mappable(f))
        return -ENOEXEC;
    u32 size = sizeof(elf32_phdr) * h.e_phnum;
    if (h.e_phentsize != sizeof(elf32_phdr) || size == 0) return -ENOEXEC;
    elf32_phdr ph[2];
    r = kernel_read(f, h.e_phoff, reinterpret_cast<char*>(ph), size);
    if (r != static_cast<int>(size)) return -ENOEXEC;
    const elf32_phdr* load = nullptr;
    for (u32 i = 0; i < h.e_phnum; i++)
        if (ph[i].p_type == PT_LOAD) {
            if (load) return -ENOEXEC;
            load = &ph[i];
        }
    if (!load) return -ENOEXEC;
    unsigned long want = page_start(load->p_vaddr);
    unsigned long m = vm_mmap(f, want, load->p_filesz + page_offset(load->p_vaddr),
                              PROT_READ | PROT_WRITE | PROT_EXEC, MAP_FIXED | MAP_PRIVATE | MAP_WRITE_DENIED,
                              load->p_offset - page_offset(load->p_vaddr));
    if (m != want) return static_cast<int>(m);
    if (padzero(load->p_vaddr + load->p_filesz)) return -EFAULT;
    unsigned long len = page_align(load->p_filesz + load->p_vaddr);
    unsigned long bss = page_align(load->p_memsz + load->p_vaddr);
    if (bss > len) {
        unsigned long e = vm_brk(len, bss - len);
        if (IS_ERR_VALUE(e)) return static_cast<int>(e);
    }
    return 0;
}

int init_elf_binfmt() {
    register_binfmt(&elf_format);
    return 0;
}
core_initcall(init_elf_binfmt);

}  // namespace
