// The Latin-1 character-class table behind every classification test.
#include <ulvek/ctype.h>

namespace {

constexpr unsigned char classify(unsigned c) {
    if (c <= 8 || (c >= 14 && c <= 31) || c == 127) return _C;
    if (c >= 9 && c <= 13) return _C | _S;
    if (c == 32 || c == 160) return _S | _SP;
    if (c >= '0' && c <= '9') return _D;
    if (c >= 'A' && c <= 'F') return _U | _X;
    if (c >= 'G' && c <= 'Z') return _U;
    if (c >= 'a' && c <= 'f') return _L | _X;
    if (c >= 'g' && c <= 'z') return _L;
    if (c < 128) return _P;
    if (c < 160) return 0;
    if (c <= 191 || c == 215 || c == 247) return _P;
    if (c <= 222) return _U;
    return _L;
}

struct table {
    unsigned char v[256];
};

constexpr table build() {
    table t{};
    for (unsigned c = 0; c < 256; ++c) t.v[c] = classify(c);
    return t;
}

constexpr table ctype_table = build();
static_assert(ctype_table.v[0xA0] == (_S | _SP) && ctype_table.v[0xD7] == _P && ctype_table.v[0xDF] == _L);

}  // namespace

extern "C" {
constinit const unsigned char _ctype[256] = {
#define R4(i) ctype_table.v[i], ctype_table.v[i + 1], ctype_table.v[i + 2], ctype_table.v[i + 3]
#define R16(i) R4(i), R4(i + 4), R4(i + 8), R4(i + 12)
#define R64(i) R16(i), R16(i + 16), R16(i + 32), R16(i + 48)
    R64(0), R64(64), R64(128), R64(192)
#undef R64
#undef R16
#undef R4
};
}
