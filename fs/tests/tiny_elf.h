// Tiny static programs for the exec and core-dump suites: an ELF header,
// one loadable segment holding the header and the code, and a
// non-executable stack note.
#pragma once

#include <ulvek/elf.h>
#include <ulvek/string.h>

constexpr u32 kTinyBase = 0x00400000;

template <unsigned N>
struct tiny_elf {
    elf32_hdr h;
    elf32_phdr ph[2];
    u32 code[N];
};

// The segment is writable and `bss` bytes longer than the file: the bytes
// past the file data on its page are zeroed for them.
template <unsigned N>
tiny_elf<N> make_tiny_elf(const u32 (&code)[N], u32 bss) {
    tiny_elf<N> m = {};
    memcpy(m.h.e_ident, ELFMAG, SELFMAG);
    m.h.e_ident[EI_CLASS] = ELFCLASS32;
    m.h.e_ident[EI_DATA] = ELFDATA2LSB;
    m.h.e_ident[6] = 1;
    m.h.e_type = ET_EXEC;
    m.h.e_machine = EM_MIPS;
    m.h.e_version = 1;
    m.h.e_entry = kTinyBase + __builtin_offsetof(tiny_elf<N>, code);
    m.h.e_phoff = __builtin_offsetof(tiny_elf<N>, ph);
    m.h.e_flags = EF_MIPS_ABI_O32;
    m.h.e_ehsize = sizeof(elf32_hdr);
    m.h.e_phentsize = sizeof(elf32_phdr);
    m.h.e_phnum = 2;
    m.ph[0] = {PT_LOAD, 0, kTinyBase, kTinyBase, sizeof m, sizeof m + bss, PF_R | PF_W | PF_X, 0x1000};
    m.ph[1] = {PT_GNU_STACK, 0, 0, 0, 0, 0, PF_R | PF_W, 4};
    memcpy(m.code, code, sizeof m.code);
    return m;
}
