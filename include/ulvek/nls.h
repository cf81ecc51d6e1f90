// Character-set tables: conversions between the bytes of a character set
// and 16-bit Unicode code units, with each set's case maps; and the
// UTF-8 / UTF-16 / UTF-32 conversions file systems use for on-disk names.
#pragma once

#include <ulvek/compiler.h>
#include <ulvek/types.h>

struct module;

struct nls_charset {
    const char* charset;  // the table's name, matched exactly
    const char* alias;    // a second name, or null
    // Writes the set's bytes for one code unit (at most boundlen); the
    // number written, or -EINVAL (no such character) / -ENAMETOOLONG.
    int (*uni2char)(u16 uni, unsigned char* out, int boundlen);
    // Decodes one character; the bytes used, or -EINVAL.
    int (*char2uni)(const unsigned char* rawstring, int boundlen, u16* uni);
    const unsigned char* charset2lower;  // 256 entries; 0: the byte itself
    const unsigned char* charset2upper;
    module* owner;
    nls_charset* next;  // the registry's link; guards: nls_lock
};

// Byte order of a UTF-16 buffer; on this little-endian processor only
// UTF16_BIG_ENDIAN swaps.
enum utf16_endian { UTF16_HOST_ENDIAN = 0, UTF16_LITTLE_ENDIAN = 1, UTF16_BIG_ENDIAN = 2 };

constexpr unsigned NLS_MAX_CHARSET_SIZE = 6;  // bytes of one character at most

extern "C" {
__must_check int __register_nls(nls_charset* nls, module* owner);
__must_check int unregister_nls(nls_charset* nls);
// A referenced table by name (asking for the module "nls_<name>" when it is
// not registered), or null; unload_nls gives the reference back.
nls_charset* load_nls(const char* charset);
void unload_nls(nls_charset* nls);
// "utf8", or the built-in "default" table when even that is missing.
nls_charset* load_nls_default();

int utf8_to_utf32(const u8* s, int len, u32* pu);
int utf32_to_utf8(u32 u, u8* s, int maxlen);
int utf8s_to_utf16s(const u8* s, int len, utf16_endian endian, u16* pwcs, int maxlen);
int utf16s_to_utf8s(const u16* pwcs, int len, utf16_endian endian, u8* s, int maxlen);
}

static inline int register_nls(nls_charset* nls) { return __register_nls(nls, nullptr); }

// A zero entry in a case map stands for the byte itself.
static inline unsigned char nls_tolower(const nls_charset* t, unsigned char c) {
    unsigned char nc = t->charset2lower[c];
    return nc ? nc : c;
}
static inline unsigned char nls_toupper(const nls_charset* t, unsigned char c) {
    unsigned char nc = t->charset2upper[c];
    return nc ? nc : c;
}
static inline bool nls_equal_nocase(const nls_charset* t, const unsigned char* s1, const unsigned char* s2, int len) {
    while (len--)
        if (nls_tolower(t, *s1++) != nls_tolower(t, *s2++)) return false;
    return true;
}
