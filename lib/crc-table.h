// Compile-time CRC tables shared by the table-driven CRC routines.
#pragma once

#include <ulvek/types.h>

namespace crc_tables {

// Entry i: the register after feeding byte i into a zero register, least
// significant bit first, with the reflected polynomial.
template <typename T>
constexpr T reflected_entry(T poly, unsigned i) {
    T crc = static_cast<T>(i);
    for (int k = 0; k < 8; k++) crc = (crc & 1) ? static_cast<T>((crc >> 1) ^ poly) : static_cast<T>(crc >> 1);
    return crc;
}

// Entry i: the register after feeding byte i into a zero register, most
// significant bit first, with the normal-form polynomial.
template <typename T>
constexpr T normal_entry(T poly, unsigned i) {
    constexpr int top = sizeof(T) * 8 - 1;
    T crc = static_cast<T>(static_cast<T>(i) << (top - 7));
    for (int k = 0; k < 8; k++)
        crc = ((crc >> top) & 1) ? static_cast<T>((crc << 1) ^ poly) : static_cast<T>(crc << 1);
    return crc;
}

template <typename T>
struct table256 {
    T v[256];
};

template <typename T>
constexpr table256<T> reflected(T poly) {
    table256<T> t{};
    for (unsigned i = 0; i < 256; i++) t.v[i] = reflected_entry(poly, i);
    return t;
}

template <typename T>
constexpr table256<T> normal(T poly) {
    table256<T> t{};
    for (unsigned i = 0; i < 256; i++) t.v[i] = normal_entry(poly, i);
    return t;
}

}  // namespace crc_tables

// Spell out a 256-entry constexpr table as an initialiser list, so the
// exported tables are plain arrays with C linkage.
#define CRC_T4(t, b) t[(b)], t[(b) + 1], t[(b) + 2], t[(b) + 3]
#define CRC_T16(t, b) CRC_T4(t, b), CRC_T4(t, (b) + 4), CRC_T4(t, (b) + 8), CRC_T4(t, (b) + 12)
#define CRC_T64(t, b) CRC_T16(t, b), CRC_T16(t, (b) + 16), CRC_T16(t, (b) + 32), CRC_T16(t, (b) + 48)
#define CRC_T256(t) CRC_T64(t, 0), CRC_T64(t, 64), CRC_T64(t, 128), CRC_T64(t, 192)
