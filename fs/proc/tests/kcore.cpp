// /proc/kcore read as a debugger would: the ELF core header, kernel data and
// vmalloc memory at the offsets of their addresses, zeros between areas,
// and the raw-I/O capability at open.
#include <ulvek/elf.h>
#include <ulvek/vmalloc.h>

#include "proc_fixture.h"

namespace {

constexpr char kProbe[] = "kcore probe: the kernel's own bytes";

}  // namespace

KTEST_SUITE(proc_kcore) {
    kernel_ds_scope ds;
    proc_mount_scope m("/prock");
    KT_ASSERT(t, m.ok);
    {
        // Root without the raw-I/O capability is refused.
        user_scope as(0);
        KT_EXPECT_EQ(t, sys_open("/prock/kcore", O_RDONLY, 0), -EPERM);
    }
    long fd = sys_open("/prock/kcore", O_RDONLY, 0);
    KT_ASSERT(t, fd >= 0);
    static char head[4096];
    KT_ASSERT(t, read_at(fd, 0, head, sizeof head) == static_cast<long>(sizeof head));
    const elf32_hdr* eh = reinterpret_cast<const elf32_hdr*>(head);
    KT_EXPECT_EQ(t, memcmp(eh->e_ident, ELFMAG, SELFMAG), 0);
    KT_EXPECT_EQ(t, eh->e_type, ET_CORE);
    KT_EXPECT_EQ(t, eh->e_machine, EM_MIPS);
    KT_ASSERT(t, eh->e_phnum >= 3 && eh->e_phnum < 40);  // notes, vmalloc, RAM
    const elf32_phdr* ph = reinterpret_cast<const elf32_phdr*>(head + eh->e_phoff);
    KT_EXPECT_EQ(t, ph[0].p_type, static_cast<u32>(PT_NOTE));
    KT_EXPECT_EQ(t, ph[0].p_filesz, 1876u);
    KT_EXPECT_EQ(t, ph[0].p_offset, 52u + 32u * eh->e_phnum);
    KT_EXPECT_EQ(t, ph[1].p_vaddr, 0xe0000000u);  // the vmalloc area comes first
    const u32 hdr = ph[1].p_offset - 0x60000000u;
    KT_EXPECT_EQ(t, hdr % 4096, 0u);
    KT_EXPECT_EQ(t, memcmp(head + ph[0].p_offset + 12, "CORE", 5), 0);

    // Each load header's offset follows from its address.
    for (int i = 1; i < eh->e_phnum; i++)
        KT_EXPECT_EQ(t, ph[i].p_offset, ph[i].p_vaddr - 0x80000000u + hdr);
    auto offset = [&](const void* p) { return u64{reinterpret_cast<u32>(p) - 0x80000000u + hdr}; };
    char buf[64] = {};
    KT_EXPECT_EQ(t, read_at(fd, offset(kProbe), buf, sizeof kProbe), static_cast<long>(sizeof kProbe));
    KT_EXPECT_EQ(t, memcmp(buf, kProbe, sizeof kProbe), 0);

    char* v = static_cast<char*>(vmalloc(2 * PAGE_SIZE));
    KT_ASSERT(t, v);
    memset(v, 0x5a, 2 * PAGE_SIZE);
    memcpy(v + PAGE_SIZE - 4, "vmalloc!", 8);  // across a page boundary
    KT_EXPECT_EQ(t, read_at(fd, offset(v + PAGE_SIZE - 4), buf, 8), 8);
    KT_EXPECT_EQ(t, memcmp(buf, "vmalloc!", 8), 0);
    vfree(v);

    // Between the areas: zeros, not an error.
    memset(buf, 1, sizeof buf);
    KT_EXPECT_EQ(t, read_at(fd, u64{0xc0000000u - 0x80000000u + hdr}, buf, 16), 16);
    static constexpr char zeros[16] = {};
    KT_EXPECT_EQ(t, memcmp(buf, zeros, 16), 0);
    // A read from the header's end into memory gets both in one call.
    KT_EXPECT_EQ(t, read_at(fd, hdr - 8, buf, 16), 16);
    KT_EXPECT_EQ(t, memcmp(buf + 8, reinterpret_cast<const void*>(0x80000000u), 8), 0);
    ignore_result(sys_close(static_cast<unsigned>(fd)));
}
