// The mechanism-independent token frame: 0x60, a DER length, the
// mechanism's object identifier, then the mechanism's own token.
#include <ulvek/export.h>
#include <ulvek/string.h>
#include <ulvek/sunrpc/gss_api.h>

namespace {

constexpr u8 TAG_APPLICATION = 0x60;
constexpr u8 TAG_OID = 0x06;

int der_length_size(unsigned len) {
    if (len < 128) return 1;
    if (len < 0x100) return 2;
    if (len < 0x10000) return 3;
    if (len < 0x1000000) return 4;
    return 5;
}

void der_write_length(u8** p, unsigned len) {
    if (len < 128) {
        *(*p)++ = static_cast<u8>(len);
        return;
    }
    const int n = der_length_size(len) - 1;
    *(*p)++ = static_cast<u8>(0x80 | n);
    for (int i = n - 1; i >= 0; i--) *(*p)++ = static_cast<u8>(len >> (8 * i));
}

// The length's value, or -1; *left counts the bytes still available.
int der_read_length(u8** p, int* left) {
    if (*left < 1) return -1;
    u8 first = *(*p)++;
    (*left)--;
    if (first < 0x80) return first;
    const int n = first & 0x7f;
    if (n < 1 || n > 4 || *left <= n) return -1;
    u32 v = 0;
    for (int i = 0; i < n; i++) v = (v << 8) | *(*p)++;
    *left -= n;
    return v >= 0x80000000u ? -1 : static_cast<int>(v);
}

}  // namespace

extern "C" {

int g_token_size(const rpcsec_gss_oid* mech, unsigned body_size) {
    const unsigned inner = body_size + 2 + mech->len;
    return 1 + der_length_size(inner) + static_cast<int>(inner);
}
EXPORT_SYMBOL(g_token_size);

void g_make_token_header(const rpcsec_gss_oid* mech, int body_size, u8** buf) {
    *(*buf)++ = TAG_APPLICATION;
    der_write_length(buf, static_cast<unsigned>(body_size) + 2 + mech->len);
    *(*buf)++ = TAG_OID;
    *(*buf)++ = static_cast<u8>(mech->len);
    memcpy(*buf, mech->data, mech->len);
    *buf += mech->len;
}
EXPORT_SYMBOL(g_make_token_header);

u32 g_verify_token_header(const rpcsec_gss_oid* mech, int* body_size, u8** buf_in, int toksize) {
    u8* p = *buf_in;
    int left = toksize;
    if (left < 1 || *p++ != TAG_APPLICATION) return G_BAD_TOK_HEADER;
    left--;
    const int seqsize = der_read_length(&p, &left);
    if (seqsize < 0 || seqsize != left) return G_BAD_TOK_HEADER;
    if (left < 2 || *p++ != TAG_OID) return G_BAD_TOK_HEADER;
    const int oid_len = *p++;
    left -= 2;
    if (left < oid_len) return G_BAD_TOK_HEADER;
    const bool other = static_cast<u32>(oid_len) != mech->len || memcmp(p, mech->data, oid_len) != 0;
    p += oid_len;
    left -= oid_len;
    if (left < 2) return G_BAD_TOK_HEADER;
    if (other) return G_WRONG_MECH;
    *body_size = left - 2;
    *buf_in = p;
    return 0;
}
EXPORT_SYMBOL(g_verify_token_header);

}  // extern "C"
