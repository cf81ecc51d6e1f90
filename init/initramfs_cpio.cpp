// The reader of "newc" archives (the portable ASCII format, with or without
// checksum), from which the initial root file system is filled.
#include <ulvek/errno.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "initramfs.h"

namespace {

constexpr u32 kHeaderLen = 110;  // magic (6) and thirteen 8-digit hexadecimal fields
constexpr u32 kFields = 13;
constexpr u32 kMaxName = 4096;   // a path, NUL included
constexpr char kTrailer[] = "TRAILER!!!";

constexpr u32 kTypeMask = 0170000;
constexpr u32 kTypeDir = 0040000;
constexpr u32 kTypeReg = 0100000;
constexpr u32 kTypeLnk = 0120000;
constexpr u32 kTypeChr = 0020000;
constexpr u32 kTypeBlk = 0060000;
constexpr u32 kTypeFifo = 0010000;
constexpr u32 kTypeSock = 0140000;

enum field : u32 { F_INO, F_MODE, F_UID, F_GID, F_NLINK, F_MTIME, F_SIZE, F_MAJ, F_MIN, F_RMAJ, F_RMIN, F_NAMESIZE, F_CHECK };

constexpr u32 align4(u32 n) { return (n + 3) & ~3u; }

// 8 hexadecimal digits; false on any other character. Every header has
// thirteen of these, so the digit's class comes from one table look-up.
constexpr u8 kNotHex = 0xff;
constexpr auto kHexValue = [] {
    struct table {
        u8 v[256];
    } t{};
    for (u32 c = 0; c < 256; c++) t.v[c] = kNotHex;
    for (u32 c = 0; c < 10; c++) t.v['0' + c] = static_cast<u8>(c);
    for (u32 c = 0; c < 6; c++) t.v['a' + c] = t.v['A' + c] = static_cast<u8>(10 + c);
    return t;
}();

bool parse_hex8(const u8* p, u32* out) {
    u32 v = 0, bad = 0;
    for (u32 i = 0; i < 8; i++) {
        u32 d = kHexValue.v[p[i]];
        bad |= d;
        v = (v << 4) | (d & 0xf);
    }
    // Only kNotHex has bit 4 set.
    if (bad & 0x10) return false;
    *out = v;
    return true;
}

// Members that share an inode: the first name of each, so later ones become
// hard links to it.
struct link_record {
    link_record* next;
    u32 ino, mode, major, minor;
    char name[];
};

struct link_table {
    link_record* head = nullptr;
    ~link_table() { clear(); }
    void clear() {
        while (head) {
            link_record* n = head->next;
            kfree(head);
            head = n;
        }
    }
    const char* find_or_add(const cpio_entry& e, bool* oom) {
        for (link_record* r = head; r; r = r->next)
            if (r->ino == e.ino && r->mode == e.mode && r->major == e.dev_major && r->minor == e.dev_minor)
                return r->name;
        u32 n = strlen(e.name) + 1;
        auto* r = static_cast<link_record*>(kmalloc(sizeof(link_record) + n, gfp_kernel));
        if (!r) {
            *oom = true;
            return nullptr;
        }
        *r = {head, e.ino, e.mode, e.dev_major, e.dev_minor};
        memcpy(r->name, e.name, n);
        head = r;
        return nullptr;
    }
};

int dispatch(const cpio_entry& e, const cpio_sink_ops* ops, void* ctx, link_table& links,
             const char** why) {
    switch (e.mode & kTypeMask) {
    case kTypeDir:
        return ops->directory(ctx, &e);
    case kTypeReg:
        if (e.nlink >= 2) {
            bool oom = false;
            const char* first = links.find_or_add(e, &oom);
            if (oom) {
                *why = "no memory";
                return -ENOMEM;
            }
            if (first) {
                int err = ops->hard_link(ctx, &e, first);
                // The data may travel with any one of the names.
                if (err || e.size == 0) return err;
            }
        }
        return ops->regular(ctx, &e);
    case kTypeLnk:
        if (e.size == 0 || e.size >= kMaxName) {
            *why = "bad symbolic link";
            return -EINVAL;
        }
        return ops->symlink(ctx, &e);
    case kTypeChr:
    case kTypeBlk:
    case kTypeFifo:
    case kTypeSock:
        return ops->special(ctx, &e);
    default:
        *why = "unknown file type";
        return -EINVAL;
    }
}

}  // namespace

const char* unpack_cpio(const u8* buf, u32 len, const cpio_sink_ops* ops, void* ctx) {
    link_table links;
    u32 off = 0;
    while (off < len) {
        // Zero padding may separate archives (and end the last one).
        if (buf[off] == 0) {
            off++;
            continue;
        }
        if (len - off < kHeaderLen) return "truncated header";
        const u8* h = buf + off;
        if (memcmp(h, "07070", 5) != 0 || (h[5] != '1' && h[5] != '2')) return "no cpio magic";
        u32 f[kFields];
        for (u32 i = 0; i < kFields; i++)
            if (!parse_hex8(h + 6 + 8 * i, &f[i])) return "bad header field";

        u32 namesize = f[F_NAMESIZE];
        if (namesize == 0 || namesize > kMaxName) return "bad name size";
        if (len - off - kHeaderLen < namesize) return "truncated name";
        const char* name = reinterpret_cast<const char*>(h + kHeaderLen);
        if (name[namesize - 1] != 0 || strlen(name) != namesize - 1) return "unterminated name";

        u32 data_off = align4(off + kHeaderLen + namesize);
        u32 size = f[F_SIZE];
        // The archive may end without the padding of its last member.
        if (data_off > len) data_off = len;
        if (len - data_off < size) return "truncated data";

        if (strcmp(name, kTrailer) == 0) {
            // Hard links do not cross archives.
            links.clear();
        } else {
            cpio_entry e{name,        f[F_INO],  f[F_MODE],  f[F_UID],  f[F_GID],  f[F_NLINK],
                         f[F_MTIME],  f[F_MAJ],  f[F_MIN],   f[F_RMAJ], f[F_RMIN], buf + data_off,
                         size};
            const char* why = nullptr;
            int err = dispatch(e, ops, ctx, links, &why);
            if (why) return why;
            // A member that cannot be created is skipped, as an archive
            // tool would: the rest of the tree still matters.
            (void)err;
        }
        u32 next = align4(data_off + size);
        off = next > len || next < data_off ? len : next;
    }
    return nullptr;
}
