// Software Hamming ECC for NAND: 3 code bytes per 256 or 512 data bytes,
// correcting one bit and detecting two. Line parities over the byte index
// bits and six column parities, each stored complemented, so that an erased
// block has the code ff ff ff.
#include <ulvek/mtd/rawnand.h>
#include <ulvek/printk.h>

namespace {

bool parity(u32 x) { return __builtin_parity(x); }

// The odd-numbered bits of a byte packed: bit 1 -> 1, 3 -> 2, 5 -> 4, 7 -> 8.
u32 odd_bits(u32 d) { return ((d >> 1) & 1) | ((d >> 2) & 2) | ((d >> 3) & 4) | ((d >> 4) & 8); }

}  // namespace

extern "C" {

int __nand_calculate_ecc(const u8* dat, u32 eccsize, u8* code) {
    u32 index_bits = eccsize == 512 ? 9 : 8;
    u32 rp[18] = {};  // rp[2k]: index bit k clear, rp[2k + 1]: set
    u32 col = 0;
    for (u32 i = 0; i < eccsize; i++) {
        u8 b = dat[i];
        col ^= b;
        if (!parity(b)) continue;
        for (u32 k = 0; k < index_bits; k++) rp[2 * k + ((i >> k) & 1)] ^= 1;
    }
    u32 c0 = 0, c1 = 0;
    for (int k = 7; k >= 0; k--) {
        c0 = c0 << 1 | rp[8 + k];
        c1 = c1 << 1 | rp[k];
    }
    u32 c2 = parity(col & 0xf0) << 7 | parity(col & 0x0f) << 6 | parity(col & 0xcc) << 5 | parity(col & 0x33) << 4 |
             parity(col & 0xaa) << 3 | parity(col & 0x55) << 2;
    if (eccsize == 512) c2 |= rp[17] << 1 | rp[16];
    code[0] = static_cast<u8>(~c0);
    code[1] = static_cast<u8>(~c1);
    code[2] = static_cast<u8>(eccsize == 512 ? ~c2 : (~c2 | 3));
    return 0;
}

int nand_calculate_ecc(mtd_device* mtd, const u8* dat, u8* code) {
    return __nand_calculate_ecc(dat, static_cast<u32>(mtd_to_nand(mtd)->ecc.step_size), code);
}

int __nand_correct_data(u8* buf, u8* read_ecc, u8* calc_ecc, u32 eccsize) {
    u32 b0 = read_ecc[0] ^ calc_ecc[0];
    u32 b1 = read_ecc[1] ^ calc_ecc[1];
    u32 b2 = read_ecc[2] ^ calc_ecc[2];
    if ((b0 | b1 | b2) == 0) return 0;
    bool pairs = ((b0 ^ (b0 >> 1)) & 0x55) == 0x55 && ((b1 ^ (b1 >> 1)) & 0x55) == 0x55 &&
                 (eccsize == 512 ? ((b2 ^ (b2 >> 1)) & 0x55) == 0x55 : ((b2 ^ (b2 >> 1)) & 0x54) == 0x54);
    if (pairs) {
        u32 byte = odd_bits(b0) * 16 + odd_bits(b1);
        if (eccsize == 512) byte += odd_bits(b2 & 3) * 256;
        u32 bit = odd_bits(b2 >> 2);
        buf[byte] ^= static_cast<u8>(1u << bit);
        return 1;
    }
    if (__builtin_popcount(b0) + __builtin_popcount(b1) + __builtin_popcount(b2) == 1) return 1;
    pr_err("%s: uncorrectable ECC error\n", "__nand_correct_data");
    return -1;
}

int nand_correct_data(mtd_device* mtd, u8* buf, u8* read_ecc, u8* calc_ecc) {
    return __nand_correct_data(buf, read_ecc, calc_ecc, static_cast<u32>(mtd_to_nand(mtd)->ecc.step_size));
}

}  // extern "C"
