// Directory reading: one search handle per open directory, batches of
// entries at the search's information level checked against the response
// that carried them, and the inodes they describe put in the dentry cache
// so that a listing's stat calls need no further requests.
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/slab.h>
#include <ulvek/stat.h>
#include <ulvek/string.h>

#include "cifsglob.h"

namespace cifs {

namespace {

// The smallest entry of each level: its fixed fields, the name after.
u32 entry_min(u16 level) {
    switch (level) {
    case SMB_FIND_FILE_INFO_STANDARD: return 28;
    case SMB_FIND_FILE_DIRECTORY_INFO: return 64;
    case SMB_FIND_FILE_ID_FULL_DIR_INFO: return 80;
    default: return 108;  // Unix
    }
}

// Whether the tree was connected again since the search began: its
// handle is dead then, and the listing starts again.
bool search_lost(const cifs_search_info* s, const cifs_tcon* tcon) {
    return read_once(tcon->reconnects) != s->tree_reconnects;
}

void free_search(cifs_search_info* s, cifs_tcon* tcon) {
    // A dead handle is not closed: on the new connection it is none of
    // this search's.
    if (s->fid_open && !search_lost(s, tcon)) {
        const unsigned xid = _get_xid();
        OPS(tcon)->close_dir(xid, tcon, s);
        _free_xid(xid);
    }
    s->fid_open = false;
    free_rsp_buf(s->ntwrk_buf);
    s->ntwrk_buf = nullptr;
    s->entry = s->buf_end = nullptr;
}

// The level as the share and the mount allow: the Unix one where the
// share has the extensions, the standard one from a server without the NT
// levels, and the one carrying server inode numbers where they are used.
u16 search_level(cifs_tcon* tcon, cifs_sb_info* cifs_sb) {
    if (tcon->unix_enabled) return SMB_FIND_FILE_UNIX;
    if (OPS(tcon)->smb1 && !(tcon->owner_ses->conn->smb1_caps & CIFS_CAP_NT_FIND)) return SMB_FIND_FILE_INFO_STANDARD;
    if (cifs_sb->mount_flags & MF_SERVER_INUM) return SMB_FIND_FILE_ID_FULL_DIR_INFO;
    return SMB_FIND_FILE_DIRECTORY_INFO;
}

int initiate_cifs_search(file* f, cifs_search_info* s) {
    dentry* d = f->f_path.dentry;
    cifs_sb_info* cifs_sb = CIFS_SB(d->d_sb);
    char* path = build_path_from_dentry(d);
    if (!path) return -ENOMEM;
    const unsigned xid = _get_xid();
    int rc;
    for (;;) {
        s->endOfSearch = false;
        s->pos = 2;
        s->resume_name = nullptr;
        s->resume_name_len = 0;
        s->info_level = search_level(s->tcon, cifs_sb);
        // (Taken first: a reconnect during the call only costs a restart.)
        s->tree_reconnects = read_once(s->tcon->reconnects);
        rc = OPS(s->tcon)->query_dir_first(xid, s->tcon, path, cifs_sb, s);
        // A server without the level that carries inode numbers: the
        // mount does without them from now on.
        if (rc != -EOPNOTSUPP || s->info_level != SMB_FIND_FILE_ID_FULL_DIR_INFO) break;
        cifs_autodisable_serverino(cifs_sb);
    }
    _free_xid(xid);
    kfree(path);
    if (rc) return rc;
    s->fid_open = true;
    return 0;
}

int find_next_batch(cifs_tcon* tcon, cifs_search_info* s) {
    if (search_lost(s, tcon)) return -EAGAIN;
    // The old batch stays until the new one is in: the resume name the
    // request carries lies in it.
    u8* old = s->ntwrk_buf;
    s->ntwrk_buf = nullptr;
    s->entry = s->buf_end = nullptr;
    const unsigned xid = _get_xid();
    int rc = OPS(tcon)->query_dir_next(xid, tcon, s);
    _free_xid(xid);
    if (search_lost(s, tcon)) {
        // Sent on the connection made meanwhile, with the old handle: what
        // came back is no answer of this search's.
        free_rsp_buf(s->ntwrk_buf);
        s->ntwrk_buf = nullptr;
        s->entry = s->buf_end = nullptr;
        rc = -EAGAIN;
    }
    s->resume_name = nullptr;
    s->resume_name_len = 0;
    free_rsp_buf(old);
    if (rc == -ENODATA) {
        s->endOfSearch = true;
        return 0;
    }
    return rc;
}

struct dir_entry {
    const u8* raw;
    const u8* name;
    u32 name_len;  // bytes
};

// The length of a zero-terminated name of at most `max` bytes.
u32 terminated_len(const u8* name, u32 max, bool unicode) {
    u32 n = 0;
    if (unicode) {
        while (n + 1 < max && (name[n] | name[n + 1])) n += 2;
        return n + 1 < max ? n : max & ~1U;
    }
    while (n < max && name[n]) n++;
    return n;
}

// The entry at s->entry, checked to lie within the response; false ends
// the listing (the entries before it stay).
bool parse_entry(cifs_search_info* s, dir_entry* e) {
    const u8* p = s->entry;
    if (!p || p >= s->buf_end) return false;
    const size_t left = static_cast<size_t>(s->buf_end - p);
    const u32 min = entry_min(s->info_level);
    if (left < min) return false;
    u32 nlen;
    switch (s->info_level) {
    case SMB_FIND_FILE_INFO_STANDARD: nlen = p[26]; e->name = p + 27; break;
    case SMB_FIND_FILE_DIRECTORY_INFO:
    case SMB_FIND_FILE_ID_FULL_DIR_INFO: nlen = get32(p + 60); e->name = p + min; break;
    default: {
        // Unix: the name ends at its terminator (4097 units or 4096 bytes
        // looked at, at most).
        const size_t most = s->unicode ? 4097 * 2 : 4096;
        nlen = terminated_len(p + min, static_cast<u32>(left - min < most ? left - min : most), s->unicode);
        e->name = p + min;
    }
    }
    if (nlen > 255 * 4 || nlen > left - static_cast<size_t>(e->name - p)) return false;
    e->raw = p;
    e->name_len = nlen;
    return true;
}

// Where a FIND_NEXT2 goes on from: the entry's resume key and its name.
void cifs_save_resume_key(cifs_search_info* s, const dir_entry* e) {
    s->resume_key = get32(e->raw + (s->info_level == SMB_FIND_FILE_INFO_STANDARD ? 0 : 4));
    s->resume_name = e->name;
    s->resume_name_len = e->name_len;
}

void advance(cifs_search_info* s, const dir_entry* e) {
    const size_t left = static_cast<size_t>(s->buf_end - s->entry);
    // Standard entries follow each other: fixed fields, name, terminator.
    const u32 next = s->info_level == SMB_FIND_FILE_INFO_STANDARD ? 28 + e->name_len : get32(s->entry);
    // An offset that does not move forward, or leaves no whole entry in
    // the buffer, ends it (compared as a length: a pointer moved that far
    // could wrap round).
    if (!next || next < entry_min(s->info_level) || next >= left) {
        s->entry = nullptr;
        return;
    }
    s->entry += next;
}

// What every level leaves to the mount: owners, modes, and what the
// attributes alone cannot tell.
void cifs_fill_common_info(cifs_fattr* fattr, cifs_sb_info* cifs_sb) {
    fattr->cf_uid = cifs_sb->uid;
    fattr->cf_gid = cifs_sb->gid;
    if (fattr->cf_cifsattrs & ATTR_DIRECTORY) {
        fattr->cf_mode = S_IFDIR | cifs_sb->dir_mode;
        fattr->cf_nlink = 2;
    } else {
        fattr->cf_mode = S_IFREG | cifs_sb->file_mode;
        fattr->cf_nlink = 1;
    }
    // A reparse point's kind, and the mode an ACL gives, need a lookup.
    if ((fattr->cf_cifsattrs & ATTR_REPARSE) || (cifs_sb->mount_flags & MF_CIFS_ACL))
        fattr->cf_flags |= CIFS_FATTR_NEED_REVAL;
    fattr->cf_flags |= CIFS_FATTR_UNKNOWN_NLINK;
    if (fattr->cf_cifsattrs & ATTR_READONLY) fattr->cf_mode &= ~0222;
    // Which special file a system file stands for on "sfu" mounts: an
    // empty one is a FIFO; the others hold their kind inside. (A
    // directory stays one.)
    if ((cifs_sb->mount_flags & MF_UNX_EMUL) && (fattr->cf_cifsattrs & ATTR_SYSTEM) && !S_ISDIR(fattr->cf_mode)) {
        if (fattr->cf_eof)
            fattr->cf_flags |= CIFS_FATTR_NEED_REVAL;
        else
            fattr->cf_mode = S_IFIFO | (fattr->cf_mode & ~S_IFMT);
    }
}

// The directory and ID full directory levels.
void cifs_dir_info_to_fattr(cifs_fattr* fattr, const u8* p, cifs_sb_info* cifs_sb) {
    memset(fattr, 0, sizeof(*fattr));
    fattr->cf_cifsattrs = get32(p + 56);
    fattr->cf_eof = get64(p + 40);
    fattr->cf_bytes = get64(p + 48);
    fattr->cf_createtime = get64(p + 8);
    fattr->cf_atime = cifs_NTtimeToUnix(get64(p + 16));
    fattr->cf_ctime = cifs_NTtimeToUnix(get64(p + 32));
    fattr->cf_mtime = cifs_NTtimeToUnix(get64(p + 24));
    cifs_fill_common_info(fattr, cifs_sb);
}

void cifs_std_info_to_fattr(cifs_fattr* fattr, const u8* p, cifs_sb_info* cifs_sb, int offset) {
    memset(fattr, 0, sizeof(*fattr));
    fattr->cf_atime = cnvrtDosUnixTm(get16(p + 8), get16(p + 10), offset);
    fattr->cf_ctime = fattr->cf_mtime = cnvrtDosUnixTm(get16(p + 12), get16(p + 14), offset);
    fattr->cf_cifsattrs = get16(p + 24);
    fattr->cf_bytes = get32(p + 20);
    fattr->cf_eof = get32(p + 16);
    cifs_fill_common_info(fattr, cifs_sb);
}

void entry_to_fattr(cifs_fattr* fattr, const cifs_search_info* s, const u8* p, cifs_sb_info* cifs_sb) {
    switch (s->info_level) {
    case SMB_FIND_FILE_UNIX: cifs_unix_basic_to_fattr(fattr, p + 8, cifs_sb); break;
    case SMB_FIND_FILE_INFO_STANDARD:
        cifs_std_info_to_fattr(fattr, p, cifs_sb, s->tcon->owner_ses->conn->smb1_time_adj);
        break;
    case SMB_FIND_FILE_ID_FULL_DIR_INFO:
        cifs_dir_info_to_fattr(fattr, p, cifs_sb);
        fattr->cf_uniqueid = get64(p + 72);
        break;
    default: cifs_dir_info_to_fattr(fattr, p, cifs_sb);
    }
}

// Puts the entry's inode behind a dentry, or refreshes the one there.
void cifs_prime_dcache(dentry* parent, const char* name, int len, cifs_fattr* fattr) {
    qstr q = QSTR_INIT(name, static_cast<u32>(len));
    // Hashed as lookups hash it ("nocase" folds the case), or the entry
    // made here would never be found.
    dentry* d = d_hash_and_lookup(parent, &q);
    if (IS_ERR(d)) return;
    if (d) {
        inode* i = d->d_inode;
        if (i) {
            // Numbers made up here mean nothing to the inode already there:
            // it keeps its own.
            if (!(CIFS_SB(parent->d_sb)->mount_flags & MF_SERVER_INUM)) fattr->cf_uniqueid = CIFS_I(i)->uniqueid;
            if ((i->i_mode & S_IFMT) == (fattr->cf_mode & S_IFMT) && CIFS_I(i)->uniqueid == fattr->cf_uniqueid) {
                cifs_fattr_to_inode(i, fattr);
                dput(d);
                return;
            }
        }
        d_invalidate(d);
        dput(d);
    }
    // The lookup that follows asks the server for the whole of it.
    if (fattr->cf_flags & CIFS_FATTR_NEED_REVAL) return;
    d = d_alloc(parent, &q);
    if (!d) return;
    inode* i = cifs_iget(parent->d_sb, fattr);
    if (!i) {
        dput(d);
        return;
    }
    dentry* alias = d_splice_alias(i, d);
    if (alias && !IS_ERR(alias)) dput(alias);
    dput(d);
}

// Reads the link file an entry may be; one that cannot be read is
// listed as the file it is.
void mf_entry(file* f, cifs_search_info* s, const char* name, int len, cifs_fattr* fattr) {
    if (fattr->cf_eof != CIFS_MF_SYMLINK_FILE_SIZE || S_ISDIR(fattr->cf_mode)) return;
    auto* buf = static_cast<char*>(kmalloc(PATH_MAX, GFP_KERNEL));
    if (!buf) return;
    char* dir = dentry_path_raw(f->f_path.dentry, buf, PATH_MAX - NAME_MAX - 2);
    if (!IS_ERR(dir)) {
        const size_t dlen = strlen(dir);
        // dentry_path_raw wrote from the end: the name fits after it.
        char* at = dir + dlen;
        if (dlen > 1) *at++ = '/';
        memcpy(at, name, static_cast<size_t>(len));
        at[len] = 0;
        cifs_sb_info* cifs_sb = CIFS_SB(f->f_path.dentry->d_sb);
        if (char* path = cifs_build_path(cifs_sb, dir)) {
            const unsigned xid = _get_xid();
            ignore_result(check_mf_symlink(xid, s->tcon, cifs_sb, fattr, path));
            _free_xid(xid);
            kfree(path);
        }
    }
    kfree(buf);
}

// One entry of a batch: a dot or a name the box cannot hold is passed
// over; the others are listed once the reader is past those it has, with
// their inodes primed. 1 when the reader's buffer is full.
int cifs_filldir(file* f, cifs_search_info* s, const dir_entry* e, readdir_ctx* ctx, char* name) {
    dentry* dd = f->f_path.dentry;
    cifs_sb_info* cifs_sb = CIFS_SB(dd->d_sb);
    int len;
    if (s->unicode) {
        len = cifs_from_utf16(name, reinterpret_cast<const u16*>(e->name), NAME_MAX * 3 + 8,
                              static_cast<int>(e->name_len), cifs_sb->charset, cifs_remap(cifs_sb)) - 1;
    } else {
        // (A name too long for the box is passed over below.)
        len = static_cast<int>(e->name_len);
        if (e->name_len <= NAME_MAX) {
            memcpy(name, e->name, e->name_len);
            name[len] = 0;
        }
    }
    cifs_save_resume_key(s, e);
    const bool dot = (len == 1 && name[0] == '.') || (len == 2 && name[0] == '.' && name[1] == '.');
    if (dot || len <= 0 || len > static_cast<int>(NAME_MAX) || memchr(name, '/', len)) return 0;
    if (s->pos >= ctx->pos) {
        cifs_fattr fattr;
        entry_to_fattr(&fattr, s, e->raw, cifs_sb);
        // A server that numbers a file 0 has no numbers to rely on.
        if (!(cifs_sb->mount_flags & MF_SERVER_INUM) || !fattr.cf_uniqueid) {
            cifs_autodisable_serverino(cifs_sb);
            fattr.cf_uniqueid = iunique(dd->d_sb, 2);
        }
        // A link file is listed as the link it stands for.
        if (cifs_sb->mount_flags & MF_MF_SYMLINKS) mf_entry(f, s, name, len, &fattr);
        const unsigned type = (fattr.cf_mode & S_IFMT) >> 12;
        // (Priming settles the number: that of an inode already there.
        // It is the number stat gives, not the inode cache's hash.)
        cifs_prime_dcache(dd, name, len, &fattr);
        if (!dir_emit(ctx, name, len, fattr.cf_uniqueid, type)) return 1;
        ctx->pos++;
    }
    s->pos++;
    return 0;
}

}  // namespace

int cifs_readdir(file* f, readdir_ctx* ctx) {
    dentry* dd = f->f_path.dentry;
    cifs_sb_info* cifs_sb = CIFS_SB(dd->d_sb);
    if (!dir_emit_dots(f, ctx)) return 0;
    auto* s = static_cast<cifs_search_info*>(f->private_data);
    if (!s) {
        user_tcon user(cifs_sb);
        if (IS_ERR(user.tcon)) return static_cast<int>(PTR_ERR(user.tcon));
        s = static_cast<cifs_search_info*>(kzalloc(sizeof(cifs_search_info), GFP_KERNEL));
        if (!s) return -ENOMEM;
        s->tcon = user.tcon;
        s->tlink = user.release();
        f->private_data = s;
    }
    cifs_tcon* tcon = s->tcon;
    // A seek backwards starts the search again.
    if ((s->fid_open || s->error) && ctx->pos < s->pos) {
        free_search(s, tcon);
        s->error = 0;
    }
    // The entries of a batch that failed (one refused as forged among
    // them) are lost, and the search has moved past them at the server:
    // until a rewind, every read fails as that one did. (The caller
    // would drop an error returned beside entries given in the same call,
    // the dots at least.)
    if (s->error) return s->error;
    auto* name = static_cast<char*>(kmalloc(NAME_MAX * 3 + 8, GFP_KERNEL));
    if (!name) return -ENOMEM;
    int rc = s->fid_open ? 0 : initiate_cifs_search(f, s);
    int restarts = 0;
    while (!rc) {
        if (!s->entry) {
            if (s->endOfSearch) break;
            rc = find_next_batch(tcon, s);
            if (rc == -EAGAIN && restarts++ < 3) {
                // The search went with the connection: it starts again,
                // and what was listed already is passed over.
                s->fid_open = false;
                free_search(s, tcon);
                rc = initiate_cifs_search(f, s);
                if (rc) break;
                continue;
            }
            if (rc || s->endOfSearch) break;
        }
        dir_entry e;
        if (!parse_entry(s, &e)) {
            // A malformed batch: what came before it is the listing.
            s->endOfSearch = true;
            s->entry = nullptr;
            break;
        }
        if (cifs_filldir(f, s, &e, ctx, name)) break;
        advance(s, &e);
    }
    kfree(name);
    if (rc == -ERESTARTSYS) {
        // The batch given up may have moved the server's search on: the
        // next read starts it again and passes over what was listed.
        free_search(s, tcon);
    } else if (rc) {
        s->error = rc;
    }
    return rc;
}

int cifs_closedir(inode*, file* f) {
    auto* s = static_cast<cifs_search_info*>(f->private_data);
    if (s) {
        free_search(s, s->tcon);
        cifs_put_tlink(s->tlink);
        kfree(s);
    }
    return 0;
}

const file_operations cifs_dir_ops = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate = cifs_readdir,
    .unlocked_ioctl = cifs_ioctl,
    .release = cifs_closedir,
};

}  // namespace cifs
