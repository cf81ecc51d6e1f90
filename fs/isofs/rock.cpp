// Rock Ridge: POSIX attributes, long names, symbolic links, device numbers,
// times and directory relocation in the system-use area of a directory
// record and the continuation areas it chains to. Every length on the
// disc is bounded by the area it lies in before it is used.
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/kdev_t.h>
#include <ulvek/pagemap.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "isofs.h"

namespace {

constexpr u16 sig(char a, char b) { return static_cast<u16>(static_cast<u8>(a) | (static_cast<u8>(b) << 8)); }
constexpr u16 SIG_SP = sig('S', 'P'), SIG_CE = sig('C', 'E'), SIG_ER = sig('E', 'R'), SIG_RR = sig('R', 'R'),
              SIG_PX = sig('P', 'X'), SIG_PN = sig('P', 'N'), SIG_TF = sig('T', 'F'), SIG_SL = sig('S', 'L'),
              SIG_NM = sig('N', 'M'), SIG_CL = sig('C', 'L'), SIG_PL = sig('P', 'L'), SIG_RE = sig('R', 'E'),
              SIG_ZF = sig('Z', 'F');

// RR flags: which entries the record carries.
constexpr u8 RR_PX = 0x01, RR_SL = 0x04, RR_NM = 0x08, RR_CL = 0x10, RR_TF = 0x80;
// TF flags.
constexpr u8 TF_CREATE = 0x01, TF_MODIFY = 0x02, TF_ACCESS = 0x04, TF_ATTRIBUTES = 0x08, TF_LONG_FORM = 0x80;
// SL component flags.
constexpr u8 SL_CONTINUE = 0x01, SL_CURRENT = 0x02, SL_PARENT = 0x04, SL_ROOT = 0x08;

constexpr int RR_REGARD_XA = 1;  // walking once more behind a CD-ROM XA block
constexpr int XA_SKIP = 14;
constexpr int MAX_CONTINUATIONS = 32;  // the 32nd area is refused
constexpr int RR_NAME_MAX = 254;       // a name stops short of this

struct rock_walk {
    u8* buffer = nullptr;  // the owned copy of the current continuation area
    const u8* chr = nullptr;
    int len = 0;
    u32 cont_extent = 0, cont_offset = 0, cont_size = 0;
    int cont_loops = 0;
    bool early = false;  // the walk ended at a damaged entry, not at the areas' end
    inode* i;
    explicit rock_walk(inode* in) : i(in) {}
    ~rock_walk() { kfree(buffer); }
};

void setup_rock_ridge(const iso_directory_record* de, inode* i, rock_walk* rs) {
    int start = static_cast<int>(iso_su_start(de));
    rs->chr = reinterpret_cast<const u8*>(de) + start;
    rs->len = de->length - start;
    if (rs->len < 0) rs->len = 0;
    int skip = ISOFS_SB(i->i_sb)->s_rock_offset;
    if (skip != -1) {
        rs->len -= skip;
        rs->chr += skip;
        if (rs->len < 0) rs->len = 0;
    }
}

int min_entry_size(u16 s) {
    switch (s) {
    case SIG_CE: return 28;
    case SIG_PX: return 36;
    case SIG_PN: return 20;
    case SIG_ZF: return 16;
    case SIG_CL:
    case SIG_PL: return 12;
    case SIG_ER: return 8;
    case SIG_SL:
    case SIG_SP: return 7;
    case SIG_NM:
    case SIG_RR:
    case SIG_TF: return 5;
    default: return 4;
    }
}

int rock_check_overflow(const rock_walk* rs, u16 s) {
    int need = min_entry_size(s);
    if (rs->len < need) {
        printk(KERN_NOTICE "rock: directory entry would overflow storage\n");
        printk(KERN_NOTICE "rock: sig=0x%02x, size=%d, remaining=%d\n", s, need, rs->len);
        return -EIO;
    }
    return 0;
}

// 0: a further area is ready; 1: the walk is complete; or an error.
int rock_continue(rock_walk* rs) {
    unsigned blocksize = 1u << rs->i->i_blkbits;
    if (rs->cont_offset > blocksize - 4 || rs->cont_size > blocksize || rs->cont_offset + rs->cont_size > blocksize) {
        printk(KERN_NOTICE "rock: corrupted directory entry. extent=%d, offset=%d, size=%d\n", rs->cont_extent,
               rs->cont_offset, rs->cont_size);
        return -EIO;
    }
    if (!rs->cont_extent) return 1;
    kfree(rs->buffer);
    rs->buffer = static_cast<u8*>(kmalloc(rs->cont_size ? rs->cont_size : 1, GFP_KERNEL));
    if (!rs->buffer) return -ENOMEM;
    if (++rs->cont_loops >= MAX_CONTINUATIONS) return -EIO;
    buffer_head* bh = __bread(rs->i->i_sb->s_bdev, rs->cont_extent, blocksize);
    if (!bh) {
        printk(KERN_NOTICE "Unable to read rock-ridge attributes\n");
        return -EIO;
    }
    memcpy(rs->buffer, bh_data(bh) + rs->cont_offset, rs->cont_size);
    brelse(bh);
    rs->chr = rs->buffer;
    rs->len = static_cast<int>(rs->cont_size);
    rs->cont_extent = rs->cont_offset = rs->cont_size = 0;
    return 0;
}

// What one walk step found.
enum class step { entry, end_quiet, error };

// The next entry of the walk (continuing into further areas as needed):
// *e at the entry, or the walk's end.
step next_entry(rock_walk* rs, const u8** e, int* err) {
    for (;;) {
        if (rs->len > 2) {
            const u8* rr = rs->chr;
            if (rr[2] < 3) {
                rs->early = true;
                return step::end_quiet;
            }
            u16 s = static_cast<u16>(rr[0] | (rr[1] << 8));
            *err = rock_check_overflow(rs, s);
            if (*err) return step::error;
            rs->chr += rr[2];
            rs->len -= rr[2];
            if (rs->len < 0) {
                rs->early = true;
                return step::end_quiet;
            }
            *e = rr;
            return step::entry;
        }
        int ret = rock_continue(rs);
        if (ret == 1) return step::end_quiet;
        if (ret < 0) {
            *err = ret;
            return step::error;
        }
    }
}

u16 entry_sig(const u8* rr) { return static_cast<u16>(rr[0] | (rr[1] << 8)); }

// SP: the check bytes, and the skip it sets; false when they are wrong.
bool check_sp(const u8* rr, inode* i) {
    if (rr[4] != 0xBE || rr[5] != 0xEF) return false;
    ISOFS_SB(i->i_sb)->s_rock_offset = rr[6];
    return true;
}

void take_ce(rock_walk* rs, const u8* rr) {
    rs->cont_extent = isonum_733(rr + 4);
    rs->cont_offset = isonum_733(rr + 12);
    rs->cont_size = isonum_733(rr + 20);
}

// ER: Rock Ridge is in use; false when the identifier runs past the entry.
bool take_er(const u8* rr, inode* i) {
    ISOFS_SB(i->i_sb)->s_rock = 1;
    int id_len = rr[4];
    if (id_len + 8 > rr[2]) return false;
    printk(KERN_DEBUG "ISO 9660 Extensions: ");
    for (int k = 0; k < id_len; k++) printk(KERN_CONT "%c", rr[8 + k]);
    printk(KERN_CONT "\n");
    return true;
}

// The entries every walk treats alike: SP, CE and ER.
enum class shared_entry { taken, stop, other };

shared_entry take_shared(rock_walk* rs, const u8* rr) {
    switch (entry_sig(rr)) {
    case SIG_SP: return check_sp(rr, rs->i) ? shared_entry::taken : shared_entry::stop;
    case SIG_CE: take_ce(rs, rr); return shared_entry::taken;
    case SIG_ER: return take_er(rr, rs->i) ? shared_entry::taken : shared_entry::stop;
    default: return shared_entry::other;
    }
}

int parse_rock_ridge_inode_internal(const iso_directory_record* de, inode* i, int flags) {
    isofs_sb_info* sbi = ISOFS_SB(i->i_sb);
    if (!sbi->s_rock) return 0;
    rock_walk rs(i);
    setup_rock_ridge(de, i, &rs);
    if (flags & RR_REGARD_XA) {
        rs.chr += XA_SKIP;
        rs.len -= XA_SKIP;
        if (rs.len < 0) rs.len = 0;
    }
    int relocated = flags & 2;
    int symlink_len = 0;
    int ret = 0;
    const u8* rr;
    for (;;) {
        step st = next_entry(&rs, &rr, &ret);
        if (st == step::end_quiet) return 0;
        if (st == step::error) return ret;
        int elen = rr[2];
        shared_entry sh = take_shared(&rs, rr);
        if (sh == shared_entry::stop) return 0;
        if (sh == shared_entry::taken) continue;
        switch (entry_sig(rr)) {
        case SIG_RR:
            if (!(rr[4] & (RR_PX | RR_TF | RR_SL | RR_CL))) return 0;
            break;
        case SIG_PX:
            i->i_mode = static_cast<u16>(isonum_733(rr + 4));
            set_nlink(i, isonum_733(rr + 12));
            i->i_uid = isonum_733(rr + 20);
            i->i_gid = isonum_733(rr + 28);
            break;
        case SIG_PN: {
            u32 high = isonum_733(rr + 4), low = isonum_733(rr + 12);
            // A single word is a packed device number: the 32-bit form (major in
            // bits 8-19, the minor around it), which reads a 16-bit one the same.
            if ((low & ~0xFFu) && high == 0)
                i->i_rdev = new_decode_dev(low);
            else
                i->i_rdev = MKDEV(high, low);
            break;
        }
        case SIG_TF: {
            // One date per flag, each inside the entry: seven bytes, or
            // seventeen in the long form.
            u8 tf = rr[4];
            const int size = tf & TF_LONG_FORM ? 17 : 7;
            int cnt = 0;
            auto date = [&](timespec* ts) {
                if (5 + size * (cnt + 1) <= elen) {
                    const u8* d = rr + 5 + size * cnt;
                    long ns = 0;
                    ts->tv_sec = static_cast<long>(size == 17 ? iso_date_long(d, &ns) : iso_date(d, 0));
                    ts->tv_nsec = ns;
                }
                cnt++;
            };
            if (tf & TF_CREATE) date(&i->i_ctime);
            if (tf & TF_MODIFY) date(&i->i_mtime);
            if (tf & TF_ACCESS) date(&i->i_atime);
            if (tf & TF_ATTRIBUTES) date(&i->i_ctime);
            break;
        }
        case SIG_SL: {
            // The link text's length: components and the separators between them.
            int slen = elen - 5;
            const u8* slp = rr + 5;
            u8 slflags = 0;
            while (slen > 1) {
                u8 cflags = slp[0];
                int clen = slp[1];
                if (clen + 2 > slen) break;  // a component past the entry
                switch (cflags & ~SL_CONTINUE) {
                case 0: symlink_len += clen; break;
                case SL_CURRENT: symlink_len += 1; break;
                case SL_PARENT: symlink_len += 2; break;
                case SL_ROOT: symlink_len += 1; break;
                default: printk(KERN_WARNING "Symlink component flag not implemented\n");
                }
                slen -= clen + 2;
                slflags = cflags;
                slp += clen + 2;
                if (slen < 2) {
                    if ((rr[4] & SL_CONTINUE) && !(cflags & SL_CONTINUE) && !(cflags & SL_ROOT)) symlink_len += 1;
                    break;
                }
                if (!(cflags & SL_ROOT) && !(cflags & SL_CONTINUE)) symlink_len += 1;
            }
            (void)slflags;
            i->i_size = symlink_len;
            break;
        }
        case SIG_RE: printk(KERN_WARNING "Attempt to read inode for relocated directory\n"); return 0;
        case SIG_CL: {
            if (relocated) {
                printk(KERN_ERR "ISOFS: Recursive directory relocation is not supported\n");
                return -EIO;
            }
            u32 location = isonum_733(rr + 4);
            isofs_inode_data* ei = ISOFS_I(i);
            if (location == ei->i_iget5_block && ei->i_iget5_offset == 0) {
                printk(KERN_ERR "ISOFS: Directory relocation points to itself\n");
                return -EIO;
            }
            ei->i_first_extent = location;
            ei->i_relocated = true;
            // The real directory's "." record, read outside the inode cache so
            // that two relocations pointing at each other cannot wait on one
            // another.
            inode* reloc = isofs_read_private(i->i_sb, location, 0);
            if (IS_ERR(reloc)) return static_cast<int>(PTR_ERR(reloc));
            i->i_mode = reloc->i_mode;
            set_nlink(i, reloc->i_nlink);
            i->i_uid = reloc->i_uid;
            i->i_gid = reloc->i_gid;
            i->i_rdev = reloc->i_rdev;
            i->i_size = reloc->i_size;
            i->i_blocks = reloc->i_blocks;
            i->i_atime = reloc->i_atime;
            i->i_ctime = reloc->i_ctime;
            i->i_mtime = reloc->i_mtime;
            iput(reloc);
            break;
        }
        default: break;  // PL, ZF and the rest
        }
    }
}

}  // namespace

int parse_rock_ridge_inode(const iso_directory_record* de, inode* i, int relocated) {
    int flags = relocated ? 2 : 0;
    int result = parse_rock_ridge_inode_internal(de, i, flags);
    // Nothing seen: the areas may sit behind a CD-ROM XA attribute block.
    isofs_sb_info* sbi = ISOFS_SB(i->i_sb);
    if (sbi->s_rock_offset == -1 && sbi->s_rock == 2) result = parse_rock_ridge_inode_internal(de, i, flags | RR_REGARD_XA);
    return result;
}

int get_rock_ridge_filename(const iso_directory_record* de, char* out, inode* i) {
    if (!ISOFS_SB(i->i_sb)->s_rock) return 0;
    *out = 0;
    int retnamlen = 0;
    bool truncate = false;
    rock_walk rs(i);
    setup_rock_ridge(de, i, &rs);
    const u8* rr;
    int ret = 0;
    for (;;) {
        step st = next_entry(&rs, &rr, &ret);
        if (st == step::end_quiet) return rs.early ? 0 : retnamlen;
        if (st == step::error) return ret;
        shared_entry sh = take_shared(&rs, rr);
        if (sh == shared_entry::stop) return 0;
        if (sh == shared_entry::taken) continue;
        switch (entry_sig(rr)) {
        case SIG_RR:
            if (!(rr[4] & RR_NM)) return 0;
            break;
        case SIG_NM: {
            if (truncate) break;
            int elen = rr[2];
            if (elen < 5) break;
            u8 nmflags = rr[4];
            if (nmflags & (0x02 | 0x04)) break;  // "." and ".."
            if (nmflags & ~1) {
                printk(KERN_NOTICE "Unsupported NM flag settings (%d)\n", nmflags);
                break;
            }
            int len = elen - 5;
            if (retnamlen + len >= RR_NAME_MAX) {
                truncate = true;
                break;
            }
            const u8* p = static_cast<const u8*>(memchr(rr + 5, 0, len));
            if (p) len = static_cast<int>(p - (rr + 5));
            memcpy(out + retnamlen, rr + 5, len);
            retnamlen += len;
            out[retnamlen] = 0;
            break;
        }
        case SIG_RE: return -1;
        default: break;
        }
    }
}

unsigned long get_rock_ridge_relocation(const iso_directory_record* de, inode* i, rr_relocation which) {
    if (!ISOFS_SB(i->i_sb)->s_rock) return 0;
    const u16 want = which == rr_relocation::parent ? SIG_PL : SIG_CL;
    rock_walk rs(i);
    setup_rock_ridge(de, i, &rs);
    const u8* rr;
    int ret = 0;
    for (;;) {
        if (next_entry(&rs, &rr, &ret) != step::entry) return 0;
        shared_entry sh = take_shared(&rs, rr);
        if (sh == shared_entry::stop) return 0;
        if (sh == shared_entry::other && entry_sig(rr) == want) return isonum_733(rr + 4);
    }
}

namespace {

// Appends the components of one SL entry to the target at rpnt (limit at
// plimit); null when it does not fit or the entry is damaged.
char* get_symlink_chunk(char* rpnt, const u8* rr, char* plimit) {
    int slen = rr[2] - 5;
    const u8* slp = rr + 5;
    while (slen > 1) {
        u8 cflags = slp[0];
        int clen = slp[1];
        if (clen + 2 > slen) return nullptr;
        switch (cflags & ~SL_CONTINUE) {
        case 0:
            if (clen > plimit - rpnt) return nullptr;
            memcpy(rpnt, slp + 2, clen);
            rpnt += clen;
            break;
        case SL_CURRENT:
            if (rpnt >= plimit) return nullptr;
            *rpnt++ = '.';
            break;
        case SL_PARENT:
            if (2 > plimit - rpnt) return nullptr;
            *rpnt++ = '.';
            *rpnt++ = '.';
            break;
        case SL_ROOT:
            if (rpnt >= plimit) return nullptr;
            *rpnt++ = '/';
            break;
        default: printk(KERN_WARNING "Symlink component flag not implemented (%d)\n", cflags);
        }
        slen -= clen + 2;
        slp += clen + 2;
        if (slen < 2) {
            // The last component: a continued entry needs a separator unless the
            // component itself continues or is the root.
            if ((rr[4] & SL_CONTINUE) && !(cflags & (SL_CONTINUE | SL_ROOT))) {
                if (rpnt >= plimit) return nullptr;
                *rpnt++ = '/';
            }
            break;
        }
        if (!(cflags & (SL_ROOT | SL_CONTINUE))) {
            if (rpnt >= plimit) return nullptr;
            *rpnt++ = '/';
        }
    }
    return rpnt;
}

int rock_ridge_symlink_readpage(file*, page* p) {
    inode* i = static_cast<address_space*>(p->mapping)->host;
    super_block* sb = i->i_sb;
    isofs_inode_data* ei = ISOFS_I(i);
    char* link = static_cast<char*>(page_address(p));
    char* rpnt = link;
    char* plimit = link + PAGE_SIZE - 1;  // room for the final NUL
    unsigned bufsize = static_cast<unsigned>(sb->s_blocksize);
    buffer_head* bh = nullptr;
    int ret = 0;
    const u8* rr;
    if (!ISOFS_SB(sb)->s_rock) goto error;
    {
        bh = __bread(sb->s_bdev, ei->i_iget5_block, bufsize);
        if (!bh) {
            printk(KERN_NOTICE "unable to read i-node block");
            goto error;
        }
        unsigned offset = static_cast<unsigned>(ei->i_iget5_offset);
        auto* raw = reinterpret_cast<const iso_directory_record*>(bh_data(bh) + offset);
        if (offset + raw->length > bufsize) {
            printk(KERN_NOTICE "symlink spans iso9660 blocks\n");
            goto error;
        }
        if (raw->length < sizeof(iso_directory_record) + raw->name_len) goto error;
        rock_walk rs(i);
        setup_rock_ridge(raw, i, &rs);
        for (;;) {
            step st = next_entry(&rs, &rr, &ret);
            if (st == step::error) goto error;
            if (st == step::end_quiet) {
                // A walk that ended early (rather than completed) is a damaged link.
                if (rs.early) goto error;
                break;
            }
            shared_entry sh = take_shared(&rs, rr);
            if (sh == shared_entry::stop) goto error;
            if (sh == shared_entry::taken) continue;
            switch (entry_sig(rr)) {
            case SIG_RR:
                if (!(rr[4] & RR_SL)) goto error;
                break;
            case SIG_SL:
                rpnt = get_symlink_chunk(rpnt, rr, plimit);
                if (!rpnt) goto error;
                break;
            default: break;
            }
        }
    }
    if (rpnt == link) goto error;
    brelse(bh);
    *rpnt = 0;
    SetPageFlag(p, PG_uptodate);
    unlock_page(p);
    return 0;

error:
    brelse(bh);
    SetPageFlag(p, PG_error);
    unlock_page(p);
    return -EIO;
}

}  // namespace

const address_space_ops isofs_symlink_aops = {
    .readpage = rock_ridge_symlink_readpage,
};
