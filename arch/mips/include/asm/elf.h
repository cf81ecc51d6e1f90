// What the ELF loader asks of the processor: the floating-point ABI state of
// one load, the platform string, the user stack alignment and the registers
// of a new program.
#pragma once

#include <ulvek/types.h>

struct elf32_hdr;
struct elf32_phdr;
struct entry_regs;
struct file;

// FP ABI values of the MIPS ABI-flags record, and the two internal results.
enum : int {
    MIPS_ABI_FP_UNKNOWN = -1,  // also: no agreement
    MIPS_ABI_FP_DOUBLE_64A = -2,
    MIPS_ABI_FP_ANY = 0,
    MIPS_ABI_FP_DOUBLE = 1,
    MIPS_ABI_FP_SINGLE = 2,
    MIPS_ABI_FP_SOFT = 3,
    MIPS_ABI_FP_OLD_64 = 4,
    MIPS_ABI_FP_XX = 5,
    MIPS_ABI_FP_64 = 6,
    MIPS_ABI_FP_64A = 7,
};

#define PT_MIPS_ABIFLAGS 0x70000003

// The FP ABIs of a program and of its interpreter, and what exec makes of
// the two (each -1 until known).
struct elf_fp_choice {
    int main_fp_abi;
    int loader_fp_abi;
    int overall_abi;
};
#define INIT_ELF_FP_CHOICE (elf_fp_choice{-1, -1, -1})

#define ELF_HWCAP 0
// Stack randomisation: up to 2047 pages.
#define STACK_RND_MASK 0x7ffUL

extern "C" {
int arch_elf_pt_proc(const elf32_hdr* ehdr, const elf32_phdr* phdr, file* elf, bool is_interp,
                     elf_fp_choice* state);
int arch_check_elf(const elf32_hdr* ehdr, bool has_interpreter, elf_fp_choice* state);
void mips_set_personality_fp(elf_fp_choice* state);
unsigned long arch_align_stack(unsigned long sp);
void start_thread(entry_regs* regs, unsigned long pc, unsigned long sp);
}
