// Memory-mapped I/O accessors. On this little-endian core a plain accessor
// is one load or store of its width, with no byte swapping and no barrier;
// the "be" forms swap bytes. A cookie is the kernel virtual address of a
// register. There is no port space: ports become cookies by adding
// mips_io_port_base.
#pragma once

#include <ulvek/compiler.h>
#include <ulvek/types.h>

extern "C" {
extern const unsigned long mips_io_port_base;

unsigned int ioread8(const void* addr);
unsigned int ioread16(const void* addr);
unsigned int ioread16be(const void* addr);
unsigned int ioread32(const void* addr);
unsigned int ioread32be(const void* addr);
void iowrite8(u8 value, void* addr);
void iowrite16(u16 value, void* addr);
void iowrite16be(u16 value, void* addr);
void iowrite32(u32 value, void* addr);
void iowrite32be(u32 value, void* addr);

// count transfers between one register and consecutive buffer elements;
// nothing when count <= 0.
void ioread8_rep(const void* addr, void* buf, long count);
void ioread16_rep(const void* addr, void* buf, long count);
void ioread32_rep(const void* addr, void* buf, long count);
void iowrite8_rep(void* addr, const void* buf, long count);
void iowrite16_rep(void* addr, const void* buf, long count);
void iowrite32_rep(void* addr, const void* buf, long count);

// count 32-bit words (2 * count for the 64-bit form) to consecutive registers.
void __iowrite32_copy(void* to, const void* from, size_t count);
void __iowrite64_copy(void* to, const void* from, size_t count);

void* ioport_map(unsigned long port, unsigned int nr);
void ioport_unmap(void* addr);
}

template <typename T>
static __always_inline T __raw_read(const volatile void* addr) {
    return *static_cast<const volatile T*>(addr);
}
template <typename T>
static __always_inline void __raw_write(T v, volatile void* addr) {
    *static_cast<volatile T*>(addr) = v;
}

static __always_inline u8 __raw_readb(const volatile void* a) { return __raw_read<u8>(a); }
static __always_inline u16 __raw_readw(const volatile void* a) { return __raw_read<u16>(a); }
static __always_inline u32 __raw_readl(const volatile void* a) { return __raw_read<u32>(a); }
static __always_inline void __raw_writeb(u8 v, volatile void* a) { __raw_write(v, a); }
static __always_inline void __raw_writew(u16 v, volatile void* a) { __raw_write(v, a); }
static __always_inline void __raw_writel(u32 v, volatile void* a) { __raw_write(v, a); }

#define readb __raw_readb
#define readw __raw_readw
#define readl __raw_readl
#define writeb __raw_writeb
#define writew __raw_writew
#define writel __raw_writel
#define readb_relaxed readb
#define readw_relaxed readw
#define readl_relaxed readl
#define writeb_relaxed writeb
#define writew_relaxed writew
#define writel_relaxed writel
