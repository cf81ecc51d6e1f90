// 32-bit ELF as programs, the loader and core files see it, and the types
// of the auxiliary vector a new program finds above its environment.
#pragma once

#include <ulvek/types.h>

struct elf32_hdr {
    u8 e_ident[16];
    u16 e_type;
    u16 e_machine;
    u32 e_version;
    u32 e_entry;
    u32 e_phoff;
    u32 e_shoff;
    u32 e_flags;
    u16 e_ehsize;
    u16 e_phentsize;
    u16 e_phnum;
    u16 e_shentsize;
    u16 e_shnum;
    u16 e_shstrndx;
};
static_assert(sizeof(elf32_hdr) == 52);

struct elf32_phdr {
    u32 p_type;
    u32 p_offset;
    u32 p_vaddr;
    u32 p_paddr;
    u32 p_filesz;
    u32 p_memsz;
    u32 p_flags;
    u32 p_align;
};
static_assert(sizeof(elf32_phdr) == 32);

#define ELFMAG "\177ELF"
#define SELFMAG 4
#define EI_CLASS 4
#define EI_DATA 5
#define ELFCLASS32 1
#define ELFDATA2LSB 1

#define ET_EXEC 2
#define ET_DYN 3
#define ET_CORE 4
#define EM_MIPS 8

// MIPS header flags the loader looks at.
#define EF_MIPS_ABI2 0x00000020
#define EF_MIPS_FP64 0x00000200
#define EF_MIPS_ABI 0x0000f000
#define EF_MIPS_ABI_O32 0x00001000

#define PT_LOAD 1
#define PT_INTERP 3
#define PT_NOTE 4
#define PT_LOPROC 0x70000000
#define PT_HIPROC 0x7fffffff
#define PT_GNU_STACK 0x6474e551

// Section header of a core file with more segments than e_phnum can count.
struct elf32_shdr {
    u32 sh_name;
    u32 sh_type;
    u32 sh_flags;
    u32 sh_addr;
    u32 sh_offset;
    u32 sh_size;
    u32 sh_link;
    u32 sh_info;
    u32 sh_addralign;
    u32 sh_entsize;
};
static_assert(sizeof(elf32_shdr) == 40);
#define PN_XNUM 0xffff
#define EV_CURRENT 1

// A note's header: its name and data follow, each padded to 4 bytes.
struct elf32_note {
    u32 n_namesz;
    u32 n_descsz;
    u32 n_type;
};
static_assert(sizeof(elf32_note) == 12);

// Note types of core files (the register sets' types come with them).
#define NT_PRPSINFO 3
#define NT_AUXV 6
#define NT_SIGINFO 0x53494749
#define NT_FILE 0x46494c45

#define PF_X 0x1
#define PF_W 0x2
#define PF_R 0x4

// Auxiliary-vector entry types.
#define AT_NULL 0
#define AT_PHDR 3
#define AT_PHENT 4
#define AT_PHNUM 5
#define AT_PAGESZ 6
#define AT_BASE 7
#define AT_FLAGS 8
#define AT_ENTRY 9
#define AT_UID 11
#define AT_EUID 12
#define AT_GID 13
#define AT_EGID 14
#define AT_PLATFORM 15
#define AT_HWCAP 16
#define AT_CLKTCK 17
#define AT_SECURE 23
#define AT_RANDOM 25
#define AT_EXECFN 31
#define AT_SYSINFO_EHDR 33

// Words of the saved copy of the vector (type/value pairs, the end pair included).
#define AT_VECTOR_SIZE 42
