// Symbols the image and modules export to loadable modules.
//
// EXPORT_SYMBOL(name) adds a row {address, name} to the exporter's sorted
// symbol table and, in the parallel table, the symbol's version CRC. The
// CRC is taken from the symbol's type as the compiler spells it, so a
// module built against a different declaration of the same name is refused
// when it loads. Exported names have C linkage.
#pragma once

#include <ulvek/types.h>

// A row of an exported-symbol table: sorted by name (strcmp order).
struct exported_symbol {
    unsigned long value;
    const char* name;
};
static_assert(sizeof(exported_symbol) == 8, "rows are emitted by assembly");

namespace export_detail {

template <typename T>
consteval const char* type_text() {
    return __PRETTY_FUNCTION__;
}

consteval u32 crc32_text(u32 crc, const char* s) {
    for (; *s; s++) {
        crc ^= static_cast<unsigned char>(*s);
        for (int k = 0; k < 8; k++) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1)));
    }
    return crc;
}

}  // namespace export_detail

// The version CRC of an exported symbol of type T (the type of &symbol).
template <typename T>
consteval u32 export_crc(const char* name) {
    return ~export_detail::crc32_text(export_detail::crc32_text(0xffffffffu, export_detail::type_text<T>()), name);
}

#define __EXPORT_SYMBOL_ROW(sym)                                                        \
    asm(".pushsection \"___ksymtab+" #sym "\", \"a\"\n\t.balign 4\n"                    \
        "__ksymtab_" #sym ":\n\t.word " #sym ", __kstrtab_" #sym "\n"                   \
        "\t.popsection\n\t.pushsection __ksymtab_strings, \"a\"\n"                      \
        "__kstrtab_" #sym ":\n\t.asciz \"" #sym "\"\n\t.popsection")

// Exports sym with the CRC crc (for symbols that stand for more than their type).
#define EXPORT_SYMBOL_CRC(sym, crc)                                                     \
    [[gnu::used, gnu::section("___kcrctab+" #sym)]] constexpr u32 __kcrctab_##sym = crc; \
    __EXPORT_SYMBOL_ROW(sym)

#define EXPORT_SYMBOL(sym) EXPORT_SYMBOL_CRC(sym, export_crc<decltype(&sym)>(#sym))
#define EXPORT_SYMBOL_GPL(sym) EXPORT_SYMBOL(sym)

extern "C" {
extern const exported_symbol __start___ksymtab[], __stop___ksymtab[];
extern const u32 __start___kcrctab[];
}
