// ISO 9660 name lookup, and the name hashes and comparisons a mount
// installs (case-insensitive, and Joliet's that ignore trailing dots).
#include <ulvek/dcache.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/mm.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "isofs.h"

namespace {

// Upper-case letters of ASCII and Latin-1 fold 0x20 higher.
unsigned char fold(unsigned char c) {
    // 0xD7 and 0xDF lie between or beside the letter ranges and stay as they are, since neither is
    // an upper-case letter with a partner 0x20 higher. 0x41 becomes 0x61 and 0xC4 becomes 0xE4.
    if ((c >= 0x41 && c <= 0x5A) || (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xDE)) return c + 0x20;
    return c;
}

// A name made only of dots shrinks to length 0. The _ms hashes and comparisons both go through
// here, so two names that compare equal also hash equal.
unsigned strip_trailing_dots(const unsigned char* s, unsigned len) {
    while (len && s[len - 1] == '.') len--;
    return len;
}

u32 hashi(const unsigned char* s, unsigned len) {
    u32 h = 0;
    for (unsigned k = 0; k < len; k++) {
        // The folded byte is sign-extended, so 0xE4 enters the sum as 0xFFFFFFE4, while the shift
        // right by 4 is still a logical one on u32. Folding here must match cmp(), or equal names
        // would land in different hash chains.
        u32 c = static_cast<u32>(static_cast<s32>(static_cast<signed char>(fold(s[k]))));
        h = (h + (c << 4) + (c >> 4)) * 11;
    }
    return h;
}

// 0 when equal: the same length and the same bytes (folded when ci), up to a NUL.
int cmp(const unsigned char* a, unsigned alen, const unsigned char* b, unsigned blen, bool ci) {
    if (alen != blen) return 1;
    for (unsigned k = 0; k < alen; k++) {
        unsigned char ca = ci ? fold(a[k]) : a[k], cb = ci ? fold(b[k]) : b[k];
        if (ca != cb) return 1;
        // Both bytes are NUL at this point, so whatever follows within the length is ignored.
        if (!ca) break;
    }
    return 0;
}

int isofs_hashi(const dentry*, qstr* q) {
    q->hash = hashi(q->name, q->len);
    return 0;
}

int isofs_dentry_cmpi(const dentry*, const dentry*, unsigned len, const char* str, const qstr* name) {
    return cmp(name->name, name->len, reinterpret_cast<const unsigned char*>(str), len, true);
}

int isofs_hash_ms(const dentry*, qstr* q) {
    // Only the hashed length is cut; q->len keeps the dots, which is why cmp_ms strips them again.
    q->hash = full_name_hash(q->name, strip_trailing_dots(q->name, q->len));
    return 0;
}

int isofs_hashi_ms(const dentry*, qstr* q) {
    q->hash = hashi(q->name, strip_trailing_dots(q->name, q->len));
    return 0;
}

// Both sides are stripped before cmp() checks the lengths, so "a.txt." and "a.txt" both compare
// with length 5.
int cmp_ms(unsigned len, const char* str, const qstr* name, bool ci) {
    auto* s = reinterpret_cast<const unsigned char*>(str);
    return cmp(name->name, strip_trailing_dots(name->name, name->len), s, strip_trailing_dots(s, len), ci);
}

int isofs_dentry_cmp_ms(const dentry*, const dentry*, unsigned len, const char* str, const qstr* name) {
    return cmp_ms(len, str, name, false);
}

int isofs_dentry_cmpi_ms(const dentry*, const dentry*, unsigned len, const char* str, const qstr* name) {
    return cmp_ms(len, str, name, true);
}

// The record named by the dentry: its position (a directory's normalised
// to its "." record), or 0 when none matches.
unsigned long isofs_find_entry(inode* dir, dentry* d, unsigned long* offset_out, char* name, u8* tmp) {
    isofs_sb_info* sbi = ISOFS_SB(dir->i_sb);
    if (!ISOFS_I(dir)->i_first_extent || !dir->i_size) return 0;
    unsigned long pos = 0;
    iso_dir_cursor cur;
    while (pos < static_cast<unsigned long>(dir->i_size)) {
        unsigned long block, offset;
        iso_directory_record* de = isofs_dir_record(dir, pos, &cur, tmp, &block, &offset);
        if (!de) {
            // Moves to the next block boundary: with 2048-byte blocks, 2000 goes to 2048 and 2048
            // to 4096, so the scan advances even from a boundary.
            pos = (pos + ISOFS_BLOCK_SIZE) & ~static_cast<unsigned long>(ISOFS_BLOCK_SIZE - 1);
            continue;
        }
        // A damaged record ends the scan as "not found", so names after it are not reached.
        if (IS_ERR(de)) return 0;
        // Advanced before the filters below, because each of them continues the loop.
        pos += de->length;
        u8 flags = iso_flags(sbi, de);
        if (de->name_len == 1 && (de->name[0] == 0 || de->name[0] == 1)) continue;
        if ((sbi->s_hide && (flags & ISO_FLAG_HIDDEN)) || (!sbi->s_showassoc && (flags & ISO_FLAG_ASSOC))) continue;
        const char* p;
        int len = isofs_lookup_name(dir, de, name, &p);
        if (len <= 0) continue;
        // d_compare returns 0 for equal, hence the negation. Without one the bytes must match
        // exactly.
        bool match = d->d_op && d->d_op->d_compare
                         ? !d->d_op->d_compare(nullptr, d, static_cast<unsigned>(len), p, &d->d_name)
                         : static_cast<unsigned>(len) == d->d_name.len && !memcmp(p, d->d_name.name, len);
        if (!match) continue;
        if (flags & ISO_FLAG_DIR) {
            *offset_out = 0;
            // A directory is identified by its own block and offset 0, not by the record that led
            // to it.
            return isofs_dir_block(de);
        }
        *offset_out = offset;
        return block;
    }
    return 0;
}

dentry* isofs_lookup(inode* dir, dentry* d, unsigned) {
    auto* scratch = static_cast<char*>(kmalloc(PAGE_SIZE, GFP_KERNEL));
    if (!scratch) return static_cast<dentry*>(ERR_PTR(-ENOMEM));
    unsigned long offset = 0;
    // One page serves both buffers: the name gets the first 1024 bytes, the record's working
    // buffer the rest.
    unsigned long block = isofs_find_entry(dir, d, &offset, scratch, reinterpret_cast<u8*>(scratch + 1024));
    kfree(scratch);
    inode* i = nullptr;
    // Block 0 means no match; the inode then stays null and goes to d_splice_alias as such, not as
    // an error.
    if (block) {
        i = isofs_iget(dir->i_sb, block, offset);
        if (IS_ERR(i)) return static_cast<dentry*>(static_cast<void*>(i));
    }
    return d_splice_alias(i, d);
}

}  // namespace

// Index 0 folds case, 1 ignores trailing dots, 2 does both. Each hash must be paired with the
// comparison that uses the same rules.
const dentry_operations isofs_dentry_ops[3] = {
    {.d_hash = isofs_hashi, .d_compare = isofs_dentry_cmpi},
    {.d_hash = isofs_hash_ms, .d_compare = isofs_dentry_cmp_ms},
    {.d_hash = isofs_hashi_ms, .d_compare = isofs_dentry_cmpi_ms},
};

const inode_operations isofs_dir_inode_operations = {
    .lookup = isofs_lookup,
};
