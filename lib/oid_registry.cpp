// The registry of known object identifiers: their encodings, built at
// compile time from the dotted forms, and a table sorted by hash for lookup.
#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/kernel.h>
#include <ulvek/oid_registry.h>

namespace {

constexpr const char* oid_dotted[OID__NR] = {
    "1.2.840.10030.4.3",      "1.2.840.10040.4.1",      "1.2.840.10045.4.1",
    "1.2.840.10045.2.1",      "1.2.840.113549.1.1.1",   "1.2.840.113549.1.1.2",
    "1.2.840.113549.1.1.3",   "1.2.840.113549.1.1.4",   "1.2.840.113549.1.1.5",
    "1.2.840.113549.1.1.11",  "1.2.840.113549.1.1.12",  "1.2.840.113549.1.1.13",
    "1.2.840.113549.1.1.14",  "1.2.840.113549.1.7.1",   "1.2.840.113549.1.7.2",
    "1.2.840.113549.1.9.1",   "1.2.840.113549.1.9.3",   "1.2.840.113549.1.9.4",
    "1.2.840.113549.1.9.5",   "1.2.840.113549.1.9.15",  "1.2.840.113549.1.9.16.2.11",
    "1.2.840.113549.2.2",     "1.2.840.113549.2.4",     "1.2.840.113549.2.5",
    "1.3.6.1.4.1.311.2.1.4",  "1.3.6.1.4.1.311.2.1.15", "1.3.6.1.4.1.311.2.1.21",
    "1.3.6.1.4.1.311.16.4",   "1.3.6.1.5.5.7.1.1",      "1.3.14.3.2.26",
    "2.16.840.1.101.3.4.2.1", "2.5.4.3",                "2.5.4.4",
    "2.5.4.6",                "2.5.4.7",                "2.5.4.8",
    "2.5.4.10",               "2.5.4.11",               "2.5.4.12",
    "2.5.4.13",               "2.5.4.41",               "2.5.4.42",
    "2.5.4.43",               "2.5.4.44",               "2.5.29.14",
    "2.5.29.15",              "2.5.29.17",              "2.5.29.18",
    "2.5.29.19",              "2.5.29.31",              "2.5.29.32",
    "2.5.29.35",              "2.5.29.37",
};

constexpr unsigned oid_data_size = 334;

struct search_entry {
    u8 hash;
    u8 oid;
};

struct registry {
    u8 data[oid_data_size];
    u16 index[OID__NR + 1];
    search_entry search[OID__NR];
};

constexpr u8 oid_hash(const u8* p, unsigned len) {
    u32 h = len - 1;
    for (unsigned i = 0; i < len; ++i) h += p[i] * 33u;
    return static_cast<u8>((h >> 24) ^ (h >> 16) ^ (h >> 8) ^ h);
}

// BER contents of a dotted OID: the first two arcs in one byte, then each
// arc in base 128, high groups first with the top bit set.
constexpr unsigned encode(const char* s, u8* out) {
    u32 arcs[16] = {};
    unsigned n = 0;
    for (; *s; ++s) {
        if (*s == '.')
            ++n;
        else
            arcs[n] = arcs[n] * 10 + (*s - '0');
    }
    ++n;
    unsigned len = 0;
    out[len++] = static_cast<u8>(arcs[0] * 40 + arcs[1]);
    for (unsigned i = 2; i < n; ++i) {
        u8 groups[5];
        unsigned g = 0;
        u32 v = arcs[i];
        do {
            groups[g++] = v & 0x7f;
            v >>= 7;
        } while (v);
        while (g--) out[len++] = static_cast<u8>(groups[g] | (g ? 0x80 : 0));
    }
    return len;
}

// The lookup order: hash, then length, then bytes from the last backwards.
constexpr int compare(const registry& r, u8 hash, const u8* p, unsigned len, const search_entry& e) {
    if (hash != e.hash) return hash < e.hash ? -1 : 1;
    unsigned elen = r.index[e.oid + 1] - r.index[e.oid];
    if (len != elen) return len < elen ? -1 : 1;
    const u8* q = r.data + r.index[e.oid];
    for (unsigned i = len; i-- > 0;)
        if (p[i] != q[i]) return p[i] < q[i] ? -1 : 1;
    return 0;
}

constexpr registry build() {
    registry r{};
    unsigned off = 0;
    for (unsigned i = 0; i < OID__NR; ++i) {
        r.index[i] = static_cast<u16>(off);
        off += encode(oid_dotted[i], r.data + off);
    }
    r.index[OID__NR] = static_cast<u16>(off);
    for (unsigned i = 0; i < OID__NR; ++i) {
        const u8* p = r.data + r.index[i];
        unsigned len = r.index[i + 1] - r.index[i];
        search_entry e{oid_hash(p, len), static_cast<u8>(i)};
        unsigned j = i;
        while (j > 0 && compare(r, e.hash, p, len, r.search[j - 1]) < 0) {
            r.search[j] = r.search[j - 1];
            --j;
        }
        r.search[j] = e;
    }
    return r;
}

constexpr registry reg = build();
static_assert(reg.index[OID__NR] == oid_data_size, "the registry's encodings take 334 bytes");

}  // namespace

enum OID look_up_OID(const void* data, size_t datasize) {
    const u8* octets = static_cast<const u8*>(data);
    if (datasize == 0 || datasize > 0xffff) return OID__NR;
    const unsigned len = static_cast<unsigned>(datasize);
    const u8 hash = oid_hash(octets, len);
    unsigned i = 0, j = OID__NR;
    while (i < j) {
        unsigned k = (i + j) / 2;
        int c = compare(reg, hash, octets, len, reg.search[k]);
        if (c == 0) return static_cast<enum OID>(reg.search[k].oid);
        if (c < 0)
            j = k;
        else
            i = k + 1;
    }
    return OID__NR;
}
EXPORT_SYMBOL(look_up_OID);

int sprint_oid(const void* data, size_t datasize, char* buffer, size_t bufsize) {
    const u8* v = static_cast<const u8*>(data);
    const u8* const end = v + datasize;
    if (v >= end) return -EBADMSG;

    u8 n = *v++;
    int count = snprintf(buffer, bufsize, "%u.%u", n / 40, n % 40);
    if (static_cast<size_t>(count) >= bufsize) return -ENOBUFS;
    int ret = count;
    buffer += count;
    bufsize -= count;
    while (v < end) {
        unsigned long num = 0;
        do {
            if (v >= end) return -EBADMSG;
            n = *v++;
            num = num << 7 | (n & 0x7f);
        } while (n & 0x80);
        count = snprintf(buffer, bufsize, ".%lu", num);
        if (static_cast<size_t>(count) >= bufsize) return -ENOBUFS;
        ret += count;
        buffer += count;
        bufsize -= count;
    }
    return ret;
}
EXPORT_SYMBOL(sprint_oid);

int sprint_OID(enum OID oid, char* buffer, size_t bufsize) {
    BUG_ON(oid < 0 || oid >= OID__NR);
    int ret = sprint_oid(reg.data + reg.index[oid], reg.index[oid + 1] - reg.index[oid], buffer, bufsize);
    BUG_ON(ret == -EBADMSG);
    return ret;
}
EXPORT_SYMBOL(sprint_OID);
