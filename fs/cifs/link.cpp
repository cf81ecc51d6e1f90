// Symbolic links kept as ordinary files on servers that have none
// ("mfsymlinks"): a 1067-byte text naming the target, with its MD5 digest
// so that an ordinary file of that size is not taken for a link.
#include <ulvek/crypto.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/slab.h>
#include <ulvek/stat.h>
#include <ulvek/string.h>

#include "cifsglob.h"

namespace cifs {

namespace {

constexpr u32 MF_LINK_TARGET_AT = 43;
constexpr u32 MF_LINK_TARGET_MAX = CIFS_MF_SYMLINK_FILE_SIZE - MF_LINK_TARGET_AT;
static_assert(MF_LINK_TARGET_MAX == 1024);

int symlink_hash(u32 len, const char* text, u8* digest16) {
    crypto_shash* md5 = crypto_alloc_shash("md5", 0, 0);
    if (IS_ERR(md5)) return static_cast<int>(PTR_ERR(md5));
    SHASH_DESC_ON_STACK(desc, md5);
    desc->flags = 0;
    int rc = crypto_shash_init(desc);
    if (!rc) rc = crypto_shash_update(desc, reinterpret_cast<const u8*>(text), len);
    if (!rc) rc = crypto_shash_final(desc, digest16);
    crypto_free_shash(md5);
    return rc;
}

// The digest line: 32 lower-case hexadecimal digits and a line feed.
void put_digest_line(char* out, const u8* digest16) {
    static constexpr char hex[] = "0123456789abcdef";
    for (int k = 0; k < 16; k++) {
        out[2 * k] = hex[digest16[k] >> 4];
        out[2 * k + 1] = hex[digest16[k] & 15];
    }
    out[32] = '\n';
}

int format_mf_symlink(u8* buf, const char* target) {
    const size_t n = strlen(target);
    if (n > MF_LINK_TARGET_MAX) return -ENAMETOOLONG;
    u8 digest[16];
    const int rc = symlink_hash(static_cast<u32>(n), target, digest);
    if (rc) return rc;
    char* p = reinterpret_cast<char*>(buf);
    memcpy(p, "XSym\n", 5);
    for (int k = 3, v = static_cast<int>(n); k >= 0; k--, v /= 10) p[5 + k] = static_cast<char>('0' + v % 10);
    p[9] = '\n';
    put_digest_line(p + 10, digest);
    memcpy(p + MF_LINK_TARGET_AT, target, n);
    u32 at = MF_LINK_TARGET_AT + static_cast<u32>(n);
    if (at < CIFS_MF_SYMLINK_FILE_SIZE) p[at++] = '\n';
    memset(p + at, ' ', CIFS_MF_SYMLINK_FILE_SIZE - at);
    return 0;
}

// The target of a link file (a zero-terminated copy when asked for), or
// EINVAL for a file that only looks like one.
int parse_mf_symlink(const u8* buf, u32 len, u32* target_len, char** target) {
    if (len != CIFS_MF_SYMLINK_FILE_SIZE) return -EINVAL;
    const char* p = reinterpret_cast<const char*>(buf);
    if (memcmp(p, "XSym\n", 5) != 0 || p[9] != '\n') return -EINVAL;
    u32 n = 0;
    for (int k = 5; k < 9; k++) {
        if (p[k] < '0' || p[k] > '9') return -EINVAL;
        n = n * 10 + static_cast<u32>(p[k] - '0');
    }
    if (n > MF_LINK_TARGET_MAX) return -EINVAL;
    u8 digest[16];
    const int rc = symlink_hash(n, p + MF_LINK_TARGET_AT, digest);
    if (rc) return rc;
    char line[33];
    put_digest_line(line, digest);
    // Only the digest's first half is compared, as link writers do.
    if (memcmp(line, p + 10, 17) != 0) return -EINVAL;
    if (target) {
        char* t = static_cast<char*>(kmalloc(n + 1, GFP_KERNEL));
        if (!t) return -ENOMEM;
        memcpy(t, p + MF_LINK_TARGET_AT, n);
        t[n] = 0;
        *target = t;
    }
    if (target_len) *target_len = n;
    return 0;
}

bool couldbe_mf_symlink(const cifs_fattr* fattr) {
    return S_ISREG(fattr->cf_mode) && fattr->cf_eof == CIFS_MF_SYMLINK_FILE_SIZE;
}

// Reads the whole link file of a path; a file of another size is none
// (ENOENT). Both dialects reach it through their open, read and close.
int query_mf_symlink(unsigned xid, cifs_tcon* tcon, cifs_sb_info* cifs_sb, const char* path, u8* buf, u32* nread) {
    *nread = 0;
    smb2_file_all_info info;
    cifs_fid fid;
    int rc = smb2_path_op(xid, tcon, path, cifs_sb, GENERIC_READ, FILE_OPEN, CREATE_NOT_DIR, 0, &info, &fid);
    if (rc) return rc;
    if (info.EndOfFile != CIFS_MF_SYMLINK_FILE_SIZE) rc = -ENOENT;
    else rc = OPS(tcon)->read(xid, tcon, &fid, current->tgid, 0, CIFS_MF_SYMLINK_FILE_SIZE, buf, nread);
    const int rc2 = OPS(tcon)->close(xid, tcon, fid.persistent_fid, fid.volatile_fid);
    return rc ? rc : (rc2 == -EAGAIN ? 0 : rc2);
}

int create_mf_symlink(unsigned xid, cifs_tcon* tcon, cifs_sb_info* cifs_sb, const char* path, const u8* buf,
                      u32* nwritten) {
    *nwritten = 0;
    cifs_fid fid;
    int rc = smb2_path_op(xid, tcon, path, cifs_sb, GENERIC_WRITE, FILE_CREATE,
                          CREATE_NOT_DIR | backup_intent(cifs_sb), 0, nullptr, &fid);
    if (rc) return rc;
    rc = OPS(tcon)->write(xid, tcon, &fid, current->tgid, 0, CIFS_MF_SYMLINK_FILE_SIZE, buf, nwritten);
    const int rc2 = OPS(tcon)->close(xid, tcon, fid.persistent_fid, fid.volatile_fid);
    return rc ? rc : (rc2 == -EAGAIN ? 0 : rc2);
}

}  // namespace

int check_mf_symlink(unsigned xid, cifs_tcon* tcon, cifs_sb_info* cifs_sb, cifs_fattr* fattr, const char* path) {
    if (!couldbe_mf_symlink(fattr)) return 0;
    u8* buf = static_cast<u8*>(kmalloc(CIFS_MF_SYMLINK_FILE_SIZE, GFP_KERNEL));
    if (!buf) return -ENOMEM;
    u32 nread;
    int rc = query_mf_symlink(xid, tcon, cifs_sb, path, buf, &nread);
    u32 n = 0;
    if (!rc && nread) rc = parse_mf_symlink(buf, nread, &n, nullptr);
    kfree(buf);
    if (rc == -EINVAL) return 0;
    if (rc || !nread) return rc;
    fattr->cf_eof = n;
    fattr->cf_mode = static_cast<u16>((fattr->cf_mode & ~S_IFMT) | S_IFLNK | 0777);
    return 0;
}

int mf_symlink_write(unsigned xid, cifs_tcon* tcon, cifs_sb_info* cifs_sb, const char* path, const char* target) {
    u8* buf = static_cast<u8*>(kmalloc(CIFS_MF_SYMLINK_FILE_SIZE, GFP_KERNEL));
    if (!buf) return -ENOMEM;
    int rc = format_mf_symlink(buf, target);
    u32 written = 0;
    if (!rc) rc = create_mf_symlink(xid, tcon, cifs_sb, path, buf, &written);
    if (!rc && written != CIFS_MF_SYMLINK_FILE_SIZE) rc = -EIO;
    kfree(buf);
    return rc;
}

int mf_symlink_read(unsigned xid, cifs_tcon* tcon, cifs_sb_info* cifs_sb, const char* path, char** target) {
    u8* buf = static_cast<u8*>(kmalloc(CIFS_MF_SYMLINK_FILE_SIZE, GFP_KERNEL));
    if (!buf) return -ENOMEM;
    u32 nread;
    int rc = query_mf_symlink(xid, tcon, cifs_sb, path, buf, &nread);
    if (!rc) rc = nread ? parse_mf_symlink(buf, nread, nullptr, target) : -EINVAL;
    kfree(buf);
    return rc;
}

}  // namespace cifs
