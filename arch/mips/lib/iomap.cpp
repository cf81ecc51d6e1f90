// The exported I/O accessor family that drivers call on register cookies.
#include <asm/io.h>

namespace {

template <typename T>
void read_rep(const void* addr, void* buf, long count) {
    auto* dst = static_cast<T*>(buf);
    for (; count > 0; count--) *dst++ = __raw_read<T>(addr);
}

template <typename T>
void write_rep(void* addr, const void* buf, long count) {
    auto* src = static_cast<const T*>(buf);
    for (; count > 0; count--) __raw_write<T>(*src++, addr);
}

}  // namespace

extern "C" {

// No port I/O on this platform: the base makes every port cookie a
// distinct, never-mapped value rather than a register.
constinit const unsigned long mips_io_port_base = 0xFFFFFFFFUL;

unsigned int ioread8(const void* addr) { return __raw_readb(addr); }
unsigned int ioread16(const void* addr) { return __raw_readw(addr); }
unsigned int ioread16be(const void* addr) { return __builtin_bswap16(__raw_readw(addr)); }
unsigned int ioread32(const void* addr) { return __raw_readl(addr); }
unsigned int ioread32be(const void* addr) { return __builtin_bswap32(__raw_readl(addr)); }

void iowrite8(u8 value, void* addr) { __raw_writeb(value, addr); }
void iowrite16(u16 value, void* addr) { __raw_writew(value, addr); }
void iowrite16be(u16 value, void* addr) { __raw_writew(__builtin_bswap16(value), addr); }
void iowrite32(u32 value, void* addr) { __raw_writel(value, addr); }
void iowrite32be(u32 value, void* addr) { __raw_writel(__builtin_bswap32(value), addr); }

void ioread8_rep(const void* addr, void* buf, long count) { read_rep<u8>(addr, buf, count); }
void ioread16_rep(const void* addr, void* buf, long count) { read_rep<u16>(addr, buf, count); }
void ioread32_rep(const void* addr, void* buf, long count) { read_rep<u32>(addr, buf, count); }
void iowrite8_rep(void* addr, const void* buf, long count) { write_rep<u8>(addr, buf, count); }
void iowrite16_rep(void* addr, const void* buf, long count) { write_rep<u16>(addr, buf, count); }
void iowrite32_rep(void* addr, const void* buf, long count) { write_rep<u32>(addr, buf, count); }

void __iowrite32_copy(void* to, const void* from, size_t count) {
    auto* dst = static_cast<volatile u32*>(to);
    auto* src = static_cast<const u32*>(from);
    while (count--) __raw_writel(*src++, dst++);
}

void __iowrite64_copy(void* to, const void* from, size_t count) { __iowrite32_copy(to, from, 2 * count); }

void* ioport_map(unsigned long port, unsigned int) {
    if (port >= 0x10000) return nullptr;
    return reinterpret_cast<void*>(port + mips_io_port_base);
}

void ioport_unmap(void*) {}

}  // extern "C"
