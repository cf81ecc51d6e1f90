// The exported I/O accessor family that drivers call on register cookies.
#include <asm/io.h>
#include <ulvek/export.h>

namespace {

// Reads the same address on each pass while only the buffer pointer moves, which suits a FIFO
// register. The count is in elements of T, not bytes: a count of 3 with u16 fills 6 bytes. Zero or
// a negative count touches nothing.
template <typename T>
void read_rep(const void* addr, void* buf, long count) {
    auto* dst = static_cast<T*>(buf);
    for (; count > 0; count--) *dst++ = __raw_read<T>(addr);
}

// Mirror of read_rep: the source advances and the target address stays put, so the order of writes
// is the order in the buffer.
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
EXPORT_SYMBOL(ioread8);
unsigned int ioread16(const void* addr) { return __raw_readw(addr); }
EXPORT_SYMBOL(ioread16);
// On a little-endian CPU, register bytes 12 34 load as 0x3412, and the swap returns 0x1234.
unsigned int ioread16be(const void* addr) { return __builtin_bswap16(__raw_readw(addr)); }
EXPORT_SYMBOL(ioread16be);
unsigned int ioread32(const void* addr) { return __raw_readl(addr); }
EXPORT_SYMBOL(ioread32);
unsigned int ioread32be(const void* addr) { return __builtin_bswap32(__raw_readl(addr)); }
EXPORT_SYMBOL(ioread32be);

void iowrite8(u8 value, void* addr) { __raw_writeb(value, addr); }
EXPORT_SYMBOL(iowrite8);
void iowrite16(u16 value, void* addr) { __raw_writew(value, addr); }
EXPORT_SYMBOL(iowrite16);
// The swap must precede the store: 0x1234 becomes 0x3412, whose low byte 0x12 lands at the lower
// address.
void iowrite16be(u16 value, void* addr) { __raw_writew(__builtin_bswap16(value), addr); }
EXPORT_SYMBOL(iowrite16be);
void iowrite32(u32 value, void* addr) { __raw_writel(value, addr); }
EXPORT_SYMBOL(iowrite32);
void iowrite32be(u32 value, void* addr) { __raw_writel(__builtin_bswap32(value), addr); }
EXPORT_SYMBOL(iowrite32be);

void ioread8_rep(const void* addr, void* buf, long count) { read_rep<u8>(addr, buf, count); }
EXPORT_SYMBOL(ioread8_rep);
void ioread16_rep(const void* addr, void* buf, long count) { read_rep<u16>(addr, buf, count); }
EXPORT_SYMBOL(ioread16_rep);
void ioread32_rep(const void* addr, void* buf, long count) { read_rep<u32>(addr, buf, count); }
EXPORT_SYMBOL(ioread32_rep);
void iowrite8_rep(void* addr, const void* buf, long count) { write_rep<u8>(addr, buf, count); }
EXPORT_SYMBOL(iowrite8_rep);
void iowrite16_rep(void* addr, const void* buf, long count) { write_rep<u16>(addr, buf, count); }
EXPORT_SYMBOL(iowrite16_rep);
void iowrite32_rep(void* addr, const void* buf, long count) { write_rep<u32>(addr, buf, count); }
EXPORT_SYMBOL(iowrite32_rep);

// Unlike the _rep writers, this advances both pointers, filling a device memory range. The count
// is in 32-bit words.
void __iowrite32_copy(void* to, const void* from, size_t count) {
    auto* dst = static_cast<volatile u32*>(to);
    auto* src = static_cast<const u32*>(from);
    while (count--) __raw_writel(*src++, dst++);
}
EXPORT_SYMBOL(__iowrite32_copy);

// Each 64-bit unit goes out as two separate 32-bit writes, lower address first, so a count of 3
// makes 6 writes.
void __iowrite64_copy(void* to, const void* from, size_t count) { __iowrite32_copy(to, from, 2 * count); }
EXPORT_SYMBOL(__iowrite64_copy);

void* ioport_map(unsigned long port, unsigned int) {
    // Ports 0 to 0xFFFF are accepted; anything higher gets null.
    if (port >= 0x10000) return nullptr;
    return reinterpret_cast<void*>(port + mips_io_port_base);
}
EXPORT_SYMBOL(ioport_map);

// Nothing to release, since ioport_map only computes a value.
void ioport_unmap(void*) {}
EXPORT_SYMBOL(ioport_unmap);

}  // extern "C"
