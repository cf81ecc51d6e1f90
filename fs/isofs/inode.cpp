// ISO 9660 volumes: mount options, the volume descriptors, the choice of
// root (Rock Ridge or Joliet), super-block operations, inodes read from
// their directory records, and the mapping of file blocks (files of
// several extents too).
#include <asm/uaccess.h>
#include <ulvek/blkdev.h>
#include <ulvek/dcache.h>
#include <ulvek/err.h>
#include <ulvek/exportfs.h>
#include <ulvek/errno.h>
#include <ulvek/init.h>
#include <ulvek/kdev_t.h>
#include <ulvek/mutex.h>
#include <ulvek/namei.h>
#include <ulvek/pagemap.h>
#include <ulvek/parser.h>
#include <ulvek/printk.h>
#include <ulvek/rcupdate.h>
#include <ulvek/sched.h>
#include <ulvek/seq_file.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "isofs.h"

namespace {

// Serves ISO 9660 and High Sierra discs read-only. isofs_mount passes isofs_fill_super to
// mount_bdev; it finds the volume descriptors, settles on Rock Ridge or Joliet, and reads the root
// directory as an inode. Inodes are keyed by the block and offset of their directory record:
// __isofs_iget looks the key up in the inode cache, and isofs_read_inode fills a new inode from
// the record. Page reads, isofs_bread and bmap go through isofs_get_block, which follows the
// extents noted there. The options in isofs_sb_info must be in place before the root is read,
// since reading an inode consults them.
constinit kmem_cache* isofs_inode_cachep;
// Bounds the walk along a multi-extent file's records, whose length the disc decides.
// isofs_read_level3_size and isofs_get_block both count against it.
constexpr unsigned MAX_FILE_SECTIONS = 100;

// ---- mount options ----

struct iso9660_options {
    // These values hold for whatever the mount options leave out. The two _set flags tell an
    // explicit uid=0 or gid=0 from no option at all, which the numbers alone cannot.
    bool rock = true, joliet = true, cruft = false, hide = false, showassoc = false, nocompress = false,
         utf8 = false, overriderockperm = false, uid_set = false, gid_set = false;
    u8 map = 'n';
    u8 check = 'u';  // unset: relaxed with Joliet, strict without
    // -1 stands for not given, for the session and for sbsector alike; parse_options refuses
    // negative numbers, so an option cannot produce it.
    int session = -1;
    int sbsector = -1;
    u32 uid = 0, gid = 0;
    u16 fmode = ISOFS_MODE_UNSET, dmode = ISOFS_MODE_UNSET;
    unsigned blocksize = 1024;
    char* iocharset = nullptr;  // allocated
};

enum {
    Opt_block, Opt_check_r, Opt_check_s, Opt_cruft, Opt_gid, Opt_ignore, Opt_iocharset, Opt_map_a, Opt_map_n,
    Opt_map_o, Opt_mode, Opt_nojoliet, Opt_norock, Opt_sb, Opt_session, Opt_uid, Opt_unhide, Opt_utf8, Opt_err,
    Opt_nocompress, Opt_hide, Opt_showassoc, Opt_dmode, Opt_overriderockperm,
};

// Several spellings share one token, and the conv= forms are recognised just so that they do not
// fail the mount. The row with the null pattern ends the table and must stay last.
constexpr option_pattern tokens[] = {
    {Opt_norock, "norock"}, {Opt_nojoliet, "nojoliet"}, {Opt_unhide, "unhide"}, {Opt_hide, "hide"},
    {Opt_showassoc, "showassoc"}, {Opt_cruft, "cruft"}, {Opt_utf8, "utf8"}, {Opt_iocharset, "iocharset=%s"},
    {Opt_map_a, "map=acorn"}, {Opt_map_a, "map=a"}, {Opt_map_n, "map=normal"}, {Opt_map_n, "map=n"},
    {Opt_map_o, "map=off"}, {Opt_map_o, "map=o"}, {Opt_session, "session=%u"}, {Opt_sb, "sbsector=%u"},
    {Opt_check_r, "check=relaxed"}, {Opt_check_r, "check=r"}, {Opt_check_s, "check=strict"},
    {Opt_check_s, "check=s"}, {Opt_uid, "uid=%u"}, {Opt_gid, "gid=%u"}, {Opt_mode, "mode=%u"},
    {Opt_dmode, "dmode=%u"}, {Opt_overriderockperm, "overriderockperm"}, {Opt_block, "block=%u"},
    {Opt_ignore, "conv=binary"}, {Opt_ignore, "conv=b"}, {Opt_ignore, "conv=text"}, {Opt_ignore, "conv=t"},
    {Opt_ignore, "conv=mtext"}, {Opt_ignore, "conv=m"}, {Opt_ignore, "conv=auto"}, {Opt_ignore, "conv=a"},
    {Opt_nocompress, "nocompress"}, {Opt_err, nullptr},
};

// false on any item no row takes or a value out of range.
bool parse_options(char* options, iso9660_options* popt) {
    // Cuts the string up in place as strsep goes, so a caller that wants the text later must copy
    // it first, as isofs_fill_super does for s_options.
    if (!options) return true;
    char* p;
    while ((p = strsep(&options, ",")) != nullptr) {
        // Empty items, as in "norock,,hide" or after a trailing comma, are passed over.
        if (!*p) continue;
        substring args[MAX_OPT_ARGS];
        int token = match_token(p, tokens, args);
        int option;
        switch (token) {
        case Opt_norock: popt->rock = false; break;
        case Opt_nojoliet: popt->joliet = false; break;
        case Opt_hide: popt->hide = true; break;
        case Opt_unhide:
        case Opt_showassoc: popt->showassoc = true; break;
        case Opt_cruft: popt->cruft = true; break;
        case Opt_utf8: popt->utf8 = true; break;
        case Opt_iocharset:
            // A repeated iocharset= replaces the earlier one, so the earlier copy is freed first.
            // The last copy belongs to the caller, who frees it whether parsing succeeds or not.
            kfree(popt->iocharset);
            popt->iocharset = match_strdup(&args[0]);
            if (!popt->iocharset) return false;
            break;
        case Opt_map_a: popt->map = 'a'; break;
        case Opt_map_o: popt->map = 'o'; break;
        case Opt_map_n: popt->map = 'n'; break;
        case Opt_session:
            // The session becomes a track number of one more in isofs_get_last_session, so 99
            // gives track 100, which fits the byte it is stored in.
            if (match_int(&args[0], &option) || option < 0 || option > 99) return false;
            popt->session = option;
            break;
        case Opt_sb:
            if (match_int(&args[0], &option) || option < 0) return false;
            popt->sbsector = option;
            break;
        case Opt_check_r: popt->check = 'r'; break;
        case Opt_check_s: popt->check = 's'; break;
        case Opt_ignore: break;
        case Opt_uid:
            // All ones is no identity.
            if (match_int(&args[0], &option) || option == -1) return false;
            popt->uid = static_cast<u32>(option);
            popt->uid_set = true;
            break;
        case Opt_gid:
            if (match_int(&args[0], &option) || option == -1) return false;
            popt->gid = static_cast<u32>(option);
            popt->gid_set = true;
            break;
        case Opt_mode:
            if (match_int(&args[0], &option)) return false;
            // Stored without masking; isofs_fill_super cuts it to the 0777 bits, after comparing
            // it with ISOFS_MODE_UNSET.
            popt->fmode = static_cast<u16>(option);
            break;
        case Opt_dmode:
            if (match_int(&args[0], &option)) return false;
            popt->dmode = static_cast<u16>(option);
            break;
        case Opt_overriderockperm: popt->overriderockperm = true; break;
        case Opt_block:
            if (match_int(&args[0], &option)) return false;
            // This is the block size for reading the descriptors. Once they are read, the zone
            // size from the disc replaces it.
            if (option != 512 && option != 1024 && option != 2048) return false;
            popt->blocksize = static_cast<unsigned>(option);
            break;
        case Opt_nocompress: popt->nocompress = true; break;
        default: return false;
        }
    }
    return true;
}

// ---- multisession start ----

// The CD-ROM layer's request records (only the fields named are used).
struct cdrom_tocentry {
    u8 cdte_track;
    u8 cdte_adr_ctrl;  // address type in the low nibble, control bits in the high one
    u8 cdte_format;
    u8 pad;
    s32 cdte_lba;
    u8 cdte_datamode;
};
// The driver fills this record by its own layout, so the size must agree: four single bytes, the
// 4-byte address, the data mode and 3 bytes of padding make 12.
static_assert(sizeof(cdrom_tocentry) == 12);
struct cdrom_multisession {
    s32 lba;
    u8 xa_flag;
    u8 addr_format;
};
static_assert(sizeof(cdrom_multisession) == 8);
constexpr unsigned CDROMREADTOCENTRY = 0x5306;
constexpr unsigned CDROMMULTISESSION = 0x5310;
constexpr u8 CDROM_LBA = 0x01;
constexpr u8 CDROM_DATA_TRACK = 0x04;

// Finds the sector a session starts at, to which the descriptor scan adds 16. An explicit session
// is looked up as a track; without one, or when that lookup fails, the drive is asked for its last
// session. The result is 0, the start of the disc, when the drive reports nothing usable.
unsigned isofs_get_last_session(super_block* sb, int session) {
    mm_segment_t old = get_fs();
    // The ioctl handlers copy to and from what they take for user pointers, while te and ms live
    // on the kernel stack. The wider address limit lets those copies through, and it must be put
    // back before returning.
    set_fs(KERNEL_DS);
    unsigned vol_desc_start = 0;
    bool found = false;
    if (session >= 0) {
        cdrom_tocentry te = {};
        // Tracks count from 1 and sessions from 0, so session 0 asks for track 1.
        te.cdte_track = static_cast<u8>(session + 1);
        te.cdte_format = CDROM_LBA;
        if (!blkdev_ioctl(sb->s_bdev, 0, CDROMREADTOCENTRY, reinterpret_cast<unsigned long>(&te))) {
            u8 ctrl = te.cdte_adr_ctrl >> 4;
            printk(KERN_DEBUG "ISOFS: Session %d start %d type %d\n", session + 1, te.cdte_lba,
                   ctrl & CDROM_DATA_TRACK);
            // A track without the data bit, such as an audio track, holds no file system, so its
            // address is not used.
            if (ctrl & CDROM_DATA_TRACK) {
                vol_desc_start = static_cast<unsigned>(te.cdte_lba);
                found = true;
            }
        }
        if (!found) printk(KERN_ERR "ISOFS: Invalid session number or type of track\n");
    }
    if (!found) {
        cdrom_multisession ms = {};
        ms.addr_format = CDROM_LBA;
        int i = blkdev_ioctl(sb->s_bdev, 0, CDROMMULTISESSION, reinterpret_cast<unsigned long>(&ms));
        if (session >= 0) printk(KERN_ERR "ISOFS: Invalid session number\n");
        // The reported address counts if the call succeeded, the drive flagged the disc as
        // multisession and the address is above 0; otherwise the start stays 0.
        if (i == 0 && ms.xa_flag && ms.lba > 0) vol_desc_start = static_cast<unsigned>(ms.lba);
    }
    set_fs(old);
    return vol_desc_start;
}

// ---- super operations ----

inode* isofs_alloc_inode(super_block*) {
    auto* ei = static_cast<isofs_inode_data*>(kmem_cache_alloc(isofs_inode_cachep, GFP_KERNEL));
    return ei ? &ei->vfs_inode : nullptr;
}

// Runs after the grace period that isofs_destroy_inode asks for. A lookup under RCU may still be
// reading the inode until then, so its memory cannot go back to the cache at once.
void isofs_i_callback(rcu_callback* head) {
    inode* i = container_of(head, inode, i_rcu);
    kmem_cache_free(isofs_inode_cachep, ISOFS_I(i));
}

void isofs_destroy_inode(inode* i) { call_rcu(&i->i_rcu, isofs_i_callback); }

// The slab cache runs this when it creates an object, not at each allocation, so state that an
// inode needs fresh every time must be set elsewhere.
void init_once(void* obj) { inode_init_once(&static_cast<isofs_inode_data*>(obj)->vfs_inode); }

void isofs_put_super(super_block* sb) {
    isofs_sb_info* sbi = ISOFS_SB(sb);
    // Frees what isofs_fill_super left attached to a mounted super block: the character set, the
    // option text and the record holding both, which must go last.
    unload_nls(sbi->s_nls_iocharset);
    kfree(sbi->s_options);
    kfree(sbi);
    sb->s_fs_info = nullptr;
}

int isofs_statfs(dentry* d, kstatfs* buf) {
    super_block* sb = d->d_sb;
    isofs_sb_info* sbi = ISOFS_SB(sb);
    u32 id = sb->s_bdev ? new_encode_dev(sb->s_dev) : 0;
    buf->f_type = ISOFS_SUPER_MAGIC;
    buf->f_bsize = static_cast<long>(sb->s_blocksize);
    // Turns zones into blocks. isofs_fill_super sets the block size to the zone size, so the two
    // shifts are equal and the count stays as it is on the disc.
    buf->f_blocks = static_cast<u64>(sbi->s_nzones) << (sbi->s_log_zone_size - sb->s_blocksize_bits);
    buf->f_bfree = buf->f_bavail = buf->f_files = buf->f_ffree = 0;
    buf->f_fsid[0] = static_cast<int>(id);
    buf->f_fsid[1] = 0;
    buf->f_namelen = NAME_MAX;
    return 0;
}

// Nothing is ever written, so nothing needs syncing; options stay as mounted.
int isofs_remount(super_block*, int* flags, char*) {
    // Asking for read-only succeeds without looking at the option text; asking for write access
    // fails with -EROFS.
    return (*flags & MS_RDONLY) ? 0 : -EROFS;
}

// The option string exactly as it was given.
int isofs_show_options(seq_file* m, dentry* root) {
    const char* opts = ISOFS_SB(root->d_sb)->s_options;
    if (opts && *opts) seq_printf(m, ",%s", opts);
    return 0;
}

constexpr super_operations isofs_sops = {
    .alloc_inode = isofs_alloc_inode,
    .destroy_inode = isofs_destroy_inode,
    .put_super = isofs_put_super,
    .statfs = isofs_statfs,
    .remount_fs = isofs_remount,
    .show_options = isofs_show_options,
};

// ---- filling the super block ----

struct volume_scan {
    // The three descriptor pointers point into the buffers held by pri_bh and bh, so they are good
    // just as long as this object lives.
    const u8* pri = nullptr;   // primary descriptor
    const u8* sec = nullptr;   // Joliet descriptor
    const u8* hs = nullptr;    // High Sierra descriptor
    buffer_head* pri_bh = nullptr;
    buffer_head* bh = nullptr;  // the descriptor the scan ended at
    ~volume_scan() {
        // pri_bh and bh each stand for one reference. The comparison keeps a buffer recorded in
        // both fields from being released twice.
        if (pri_bh != bh) brelse(pri_bh);
        brelse(bh);
    }
};

// Whether the primary root directory holds nothing but "." and "..".
bool rootdir_empty(super_block* sb, unsigned long block) {
    // Counts up to three records by hopping from length byte to length byte; a zero length ends
    // the list. Two records of 34 bytes bring off to 68, and a zero there gives 2, so the
    // directory is empty; a third record makes it not empty. A block that cannot be read counts as
    // empty too.
    buffer_head* bh = __bread(sb->s_bdev, block, static_cast<unsigned>(sb->s_blocksize));
    if (!bh) return true;
    const u8* p = bh_data(bh);
    unsigned off = 0;
    int records = 0;
    while (records < 3 && off < sb->s_blocksize && p[off]) {
        off += p[off];
        records++;
    }
    brelse(bh);
    return records < 3;
}

constexpr unsigned DESC_ROOT_ISO = 156;
constexpr unsigned DESC_ROOT_HS = 180;

// Works in a fixed order: parse options, read descriptors at the device's block size, switch to
// the zone size, store the options, read the root, then choose between Rock Ridge and Joliet.
// error starts as -EINVAL and serves the failures that set nothing better. The exit labels undo
// the steps in reverse.
int isofs_fill_super(super_block* sb, void* data, int silent) {
    auto* sbi = static_cast<isofs_sb_info*>(kzalloc(sizeof(isofs_sb_info), GFP_KERNEL));
    if (!sbi) return -ENOMEM;
    sb->s_fs_info = sbi;
    iso9660_options opt;
    int error = -EINVAL;
    inode* root = nullptr;
    unsigned long first_data_zone, joliet_zone = 0;
    unsigned vol_desc_start;
    int joliet_level = 0, iso_blknum;
    unsigned orig_zonesize;
    const u8* root_de;
    const u8* desc;
    {
        // Copied before parsing, because parse_options writes terminators into data;
        // isofs_show_options prints this copy whole.
        sbi->s_options = data ? kstrdup(static_cast<const char*>(data), GFP_KERNEL) : nullptr;
        if (data && !sbi->s_options) {
            error = -ENOMEM;
            goto out_free;
        }
        if (!parse_options(static_cast<char*>(data), &opt)) goto out_free;

        // Device blocks of at most 2048 bytes: the descriptors are read as
        // parts of 2048-byte sectors.
        int dev_bs = sb_min_blocksize(sb, static_cast<int>(opt.blocksize));
        if (!dev_bs || dev_bs > static_cast<int>(ISOFS_BLOCK_SIZE)) goto out_free;
        sbi->s_high_sierra = 0;
        // An explicit sbsector wins over the session, and the drive is then not asked at all.
        vol_desc_start = opt.sbsector >= 0 ? static_cast<unsigned>(opt.sbsector) : isofs_get_last_session(sb, opt.session);

        volume_scan scan;
        // The first 16 sectors of a session are left to the system, so descriptors start at sector
        // 16. The upper bound ends the scan on a disc that has no terminator, after 84 sectors.
        for (iso_blknum = static_cast<int>(vol_desc_start) + 16; iso_blknum < static_cast<int>(vol_desc_start) + 100;
             iso_blknum++) {
            unsigned shift = ISOFS_BLOCK_BITS - sb->s_blocksize_bits;
            // Turns 2048-byte sectors into device blocks: with 1024-byte blocks the shift is 1, so
            // sector 16 is block 32.
            sector_t block = static_cast<sector_t>(iso_blknum) << shift;
            buffer_head* bh = __bread(sb->s_bdev, block, static_cast<unsigned>(sb->s_blocksize));
            if (!bh) {
                printk(KERN_WARNING "%s: bread failed, dev=%s, iso_blknum=%d, block=%d\n", "isofs_fill_super", sb->s_id,
                       iso_blknum, static_cast<int>(block));
                goto out_free;
            }
            const u8* vd = bh_data(bh);
            if (!memcmp(vd + 1, "CD001", 5)) {
                // Type 255 ends the descriptor set. What was found up to here decides the rest.
                if (vd[0] == 255) {
                    brelse(bh);
                    break;
                }
                // The first primary descriptor is the one kept. The continue skips the brelse at
                // the loop's end, as scan.pri_bh now owns the buffer.
                if (vd[0] == 1 && !scan.pri) {
                    scan.pri = vd;
                    scan.pri_bh = bh;
                    continue;
                }
                // The escape sequence at byte 88 marks a supplementary descriptor as Joliet, and
                // its third byte gives the level: 0x40 is 1, 0x43 is 2, 0x45 is 3. A supplementary
                // descriptor without the first two bytes is passed over, and the scan goes on.
                if (vd[0] == 2 && vd[88] == 0x25 && vd[89] == 0x2F) {
                    if (opt.joliet) {
                        joliet_level = vd[90] == 0x40 ? 1 : vd[90] == 0x43 ? 2 : vd[90] == 0x45 ? 3 : 0;
                        printk(KERN_DEBUG "ISO 9660 Extensions: Microsoft Joliet Level %d\n", joliet_level);
                    }
                    // Recorded even under nojoliet, where joliet_level stays 0 and the primary
                    // descriptor is used. The break ends the scan, so a primary descriptor counts
                    // only if it came earlier.
                    scan.sec = vd;
                    scan.bh = bh;
                    break;
                }
            } else if (!memcmp(vd + 9, "CDROM", 5)) {
                // High Sierra keeps its type at byte 8 and its identifier at byte 9, where ISO
                // 9660 uses 0 and 1. A type other than 1 fails the mount.
                if (vd[8] != 1) {
                    brelse(bh);
                    goto out_free;
                }
                sbi->s_high_sierra = 1;
                // High Sierra discs are read without Rock Ridge; isofs_read_inode skips the parse
                // for them as well.
                opt.rock = false;
                scan.hs = vd;
                scan.bh = bh;
                break;
            }
            brelse(bh);
        }
        if (!scan.sec && !scan.hs) {
            if (!scan.pri) {
                if (!silent) printk(KERN_WARNING "ISOFS: Unable to identify CD-ROM format.\n");
                goto out_free;
            }
        }
        // With Joliet switched off or of unknown level, the supplementary descriptor cannot stand
        // alone, so a primary one is required.
        if (scan.sec && joliet_level == 0 && !scan.pri) goto out_free;
        // With Rock Ridge allowed, the primary descriptor is kept even on a Joliet disc, since its
        // root has to be read to learn whether Rock Ridge is in use.
        if (joliet_level && (!scan.pri || !opt.rock)) {
            // The supplementary descriptor stands in for the primary one.
            scan.pri = nullptr;
        }
        if (scan.hs) {
            desc = scan.hs;
            sbi->s_nzones = isonum_733(desc + 88);
            sbi->s_log_zone_size = isonum_723(desc + 136);
            root_de = desc + DESC_ROOT_HS;
        } else {
            desc = scan.pri ? scan.pri : scan.sec;
            if (!scan.pri && !joliet_level) goto out_free;
            sbi->s_nzones = isonum_733(desc + 80);
            sbi->s_log_zone_size = isonum_723(desc + 128);
            root_de = desc + DESC_ROOT_ISO;
        }
        sbi->s_max_size = sbi->s_nzones;
        sbi->s_session_start = vol_desc_start;
        // s_log_zone_size briefly holds the zone size in bytes as the disc gives it; the switch
        // below turns it into a shift, such as 2048 into 11. Code that shifts by it must come
        // after that.
        orig_zonesize = sbi->s_log_zone_size;
        // The device cannot be read in units smaller than its block, so 512-byte zones on a device
        // with 2048-byte blocks are refused.
        if (orig_zonesize < sb->s_blocksize) {
            printk(KERN_WARNING "ISOFS: Logical zone size(%d) < hardware blocksize(%u)\n", orig_zonesize,
                   static_cast<unsigned>(sb->s_blocksize));
            goto out_free;
        }
        switch (orig_zonesize) {
        case 512: sbi->s_log_zone_size = 9; break;
        case 1024: sbi->s_log_zone_size = 10; break;
        case 2048: sbi->s_log_zone_size = 11; break;
        default: printk(KERN_WARNING "ISOFS: Bad logical zone size %ld\n", static_cast<long>(orig_zonesize)); goto out_free;
        }
        sb->s_magic = ISOFS_SUPER_MAGIC;
        // 2^43 bytes are 2^32 blocks of 2048, which agrees with the 32-bit block numbers that
        // isofs_get_block accepts.
        sb->s_maxbytes = 0x80000000000LL;
        {
            auto* rde = reinterpret_cast<const iso_directory_record*>(root_de);
            first_data_zone = isofs_dir_block(rde);
            sbi->s_firstdatazone = first_data_zone;
            if (joliet_level) {
                auto* jde = reinterpret_cast<const iso_directory_record*>(scan.sec + DESC_ROOT_ISO);
                joliet_zone = isofs_dir_block(jde);
            }
        }
    }  // the descriptors are released here
    // Later block numbers, from the root's extent to the inode keys, count in zones, so the block
    // size must change before the first isofs_iget.
    if (!sb_set_blocksize(sb, 1 << sbi->s_log_zone_size)) goto out_free;

    if (joliet_level && !opt.utf8) {
        const char* name = opt.iocharset ? opt.iocharset : "utf8";
        sbi->s_nls_iocharset = load_nls(name);
        if (!sbi->s_nls_iocharset) {
            // A character set the user named must load or the mount fails; the utf8 default may be
            // missing, and the kernel's default table then takes its place.
            if (opt.iocharset) goto out_free;
            sbi->s_nls_iocharset = load_nls_default();
        }
    }
    sb->s_op = &isofs_sops;
    sb->s_export_op = &isofs_export_ops;
    sbi->s_mapping = opt.map;
    // 2 means allowed but not yet seen. The tests for 1 further down rely on the root read having
    // changed the value when it met Rock Ridge entries.
    sbi->s_rock = opt.rock ? 2 : 0;
    sbi->s_rock_offset = -1;
    sbi->s_cruft = opt.cruft;
    sbi->s_hide = opt.hide;
    sbi->s_showassoc = opt.showassoc;
    sbi->s_uid = opt.uid;
    sbi->s_gid = opt.gid;
    sbi->s_uid_set = opt.uid_set;
    sbi->s_gid_set = opt.gid_set;
    sbi->s_utf8 = opt.utf8;
    sbi->s_nocompress = opt.nocompress;
    sbi->s_overriderockperm = opt.overriderockperm;
    // The unset marker is kept as it is; masking it would turn it into an ordinary mode and lose
    // the difference.
    sbi->s_fmode = opt.fmode == ISOFS_MODE_UNSET ? ISOFS_MODE_UNSET : opt.fmode & 0777;
    sbi->s_dmode = opt.dmode == ISOFS_MODE_UNSET ? ISOFS_MODE_UNSET : opt.dmode & 0777;

    // Reading the root parses its Rock Ridge entries, which may find them in use.
    root = isofs_iget(sb, first_data_zone, 0);
    if (IS_ERR(root)) {
        error = static_cast<int>(PTR_ERR(root));
        root = nullptr;
        if (error != -ENOMEM) printk(KERN_WARNING "%s: get root inode failed\n", "isofs_fill_super");
        goto out_nls;
    }
    // Some discs carry their files in the Joliet tree alone. Rock Ridge is then dropped although
    // it was found, and this must come before the choice below, which would prefer it.
    if (sbi->s_rock == 1 && joliet_level && rootdir_empty(sb, first_data_zone)) {
        printk(KERN_NOTICE "ISOFS: primary root directory is empty. Disabling Rock Ridge and switching to Joliet.");
        sbi->s_rock = 0;
    }
    // Rock Ridge, once found, wins over Joliet. Otherwise Joliet takes over, and the root is read
    // again if its tree starts at another zone. When the supplementary descriptor already stood in
    // for the primary one, both zones are the same and the first root is kept.
    if (sbi->s_rock == 1) {
        joliet_level = 0;
    } else if (joliet_level) {
        sbi->s_rock = 0;
        if (sbi->s_firstdatazone != joliet_zone) {
            printk(KERN_DEBUG "ISOFS: changing to secondary root\n");
            // The primary root is given up before its variable takes the Joliet root. On a failed
            // read root is cleared and the exit skips out_iput, so nothing is released twice.
            iput(root);
            root = isofs_iget(sb, joliet_zone, 0);
            if (IS_ERR(root)) {
                error = static_cast<int>(PTR_ERR(root));
                root = nullptr;
                if (error != -ENOMEM) printk(KERN_WARNING "%s: get root inode failed\n", "isofs_fill_super");
                goto out_nls;
            }
            sbi->s_firstdatazone = joliet_zone;
        }
    }
    // Stored after the choice, because record_name looks at this field and must not decode names
    // as Joliet when Rock Ridge won.
    sbi->s_joliet_level = static_cast<u8>(joliet_level);
    // Without a check option, Joliet gets relaxed name matching and the other cases strict.
    if (opt.check == 'u') opt.check = joliet_level ? 'r' : 's';
    sbi->s_check = opt.check;
    if (!S_ISDIR(root->i_mode)) {
        printk(KERN_WARNING "isofs_fill_super: root inode is not a directory. Corrupted media?\n");
        error = -EINVAL;
        goto out_iput;
    }
    {
        // Joliet adds 2 and relaxed adds 1, so Joliet with relaxed matching is 3 and takes entry 2
        // of the table. 0, strict names without Joliet, has no entry and leaves s_d_op alone.
        int table = (joliet_level ? 2 : 0) + (opt.check == 'r' ? 1 : 0);
        if (table) sb->s_d_op = &isofs_dentry_ops[table - 1];
    }
    sb->s_root = d_make_root(root);
    // d_make_root takes over the inode reference even when it fails, so the failure path goes to
    // out_nls and not to out_iput.
    root = nullptr;
    if (!sb->s_root) {
        error = -ENOMEM;
        goto out_nls;
    }
    kfree(opt.iocharset);
    return 0;

out_iput:
    iput(root);
out_nls:
    unload_nls(sbi->s_nls_iocharset);
out_free:
    kfree(opt.iocharset);
    kfree(sbi->s_options);
    kfree(sbi);
    // Cleared so that the super block's later teardown does not find the freed record.
    sb->s_fs_info = nullptr;
    return error;
}

dentry* isofs_mount(fs_type* type, int flags, const char* dev_name, void* data) {
    // A mount that does not ask for read-only is turned down here, before the device is touched.
    if (!(flags & MS_RDONLY)) return static_cast<dentry*>(ERR_PTR(-EACCES));
    // The inode cache is set up from the mount path and not at registration, and it must exist
    // before isofs_fill_super has the first inode allocated.
    int err = kmem_cache_create_once(&isofs_inode_cachep, "isofs_inode_cache", sizeof(isofs_inode_data),
                                     alignof(isofs_inode_data), SLAB_RECLAIM_ACCOUNT, init_once);
    if (err) return static_cast<dentry*>(ERR_PTR(err));
    return mount_bdev(type, flags, dev_name, data, isofs_fill_super);
}

constinit fs_type iso9660_fs_type = {
    .name = "iso9660",
    .fs_flags = FS_REQUIRES_DEV,
    .mount = isofs_mount,
    .kill_sb = kill_block_super,
};

int init_iso9660_fs() { return register_filesystem(&iso9660_fs_type); }

// ---- inodes ----

struct iget5_key {
    unsigned long block;
    unsigned long offset;
};

// Different records can share a hash value, so both parts of the key are compared. isofs_iget5_set
// writes these same fields into a new inode, and the two must stay in step.
int isofs_iget5_test(inode* i, void* data) {
    auto* k = static_cast<iget5_key*>(data);
    isofs_inode_data* ei = ISOFS_I(i);
    return ei->i_iget5_block == k->block && ei->i_iget5_offset == k->offset;
}

int isofs_iget5_set(inode* i, void* data) {
    auto* k = static_cast<iget5_key*>(data);
    isofs_inode_data* ei = ISOFS_I(i);
    ei->i_iget5_block = k->block;
    ei->i_iget5_offset = k->offset;
    return 0;
}

// The record at (block, offset) copied whole into tmp (at most 256 bytes),
// read across the block end when it crosses it; its length or an error.
// A record shorter than its fixed part and name is corrupt.
int read_record(super_block* sb, unsigned long block, unsigned long offset, u8* tmp) {
    // offset must lie below the block size: the length byte is read there and the subtraction
    // below would wrap otherwise. __isofs_iget and isofs_read_private check this on entry.
    unsigned bufsize = static_cast<unsigned>(sb->s_blocksize);
    buffer_head* bh = __bread(sb->s_bdev, block, bufsize);
    if (!bh) return -EIO;
    const u8* p = bh_data(bh) + offset;
    unsigned len = p[0];
    // A record of 100 bytes at offset 2000 of a 2048-byte block gives 48 bytes here and 52 from
    // the next block. The length is one byte, so 255 is the most that tmp receives.
    unsigned first = min(len, bufsize - static_cast<unsigned>(offset));
    memcpy(tmp, p, first);
    brelse(bh);
    if (first < len) {
        bh = __bread(sb->s_bdev, block + 1, bufsize);
        if (!bh) return -EIO;
        memcpy(tmp + first, bh_data(bh), len - first);
        brelse(bh);
    }
    auto* de = reinterpret_cast<const iso_directory_record*>(tmp);
    // A zero length, which marks the unused end of a sector, is also below the minimum and comes
    // back as -EIO.
    if (len < ISO_DIR_RECORD_MIN || len < sizeof(iso_directory_record) + de->name_len) return -EIO;
    return static_cast<int>(len);
}

// The next record of a multi-extent file after the one at (*block,
// *offset): a zero length byte moves on to the next block.
int next_section(super_block* sb, unsigned long* block, unsigned long* offset, u8* tmp) {
    unsigned bufsize = static_cast<unsigned>(sb->s_blocksize);
    // Reads the current record again for its length, since the position is all the caller passes
    // in. On success block and offset are left at the record now in tmp.
    int len = read_record(sb, *block, *offset, tmp);
    if (len < 0) return len;
    *offset += static_cast<unsigned>(len);
    // Looks far enough to cross the unused rest of one 2048-byte sector: two blocks at 2048 bytes,
    // five at 512. A record of 120 bytes at offset 1900 leads to 2020; a zero byte there moves on
    // to offset 0 of the next block.
    for (unsigned hops = 0; hops <= ISOFS_BLOCK_SIZE / bufsize; hops++) {
        if (*offset >= bufsize) {
            *block += *offset >> sb->s_blocksize_bits;
            *offset &= bufsize - 1;
        }
        buffer_head* bh = __bread(sb->s_bdev, *block, bufsize);
        if (!bh) return -EIO;
        u8 l = bh_data(bh)[*offset];
        brelse(bh);
        if (l) return read_record(sb, *block, *offset, tmp);
        *offset = bufsize;
    }
    return -EIO;
}

// The sum of a multi-extent file's records, and where its second lies.
int isofs_read_level3_size(inode* i, const iso_directory_record* de) {
    // Follows the chain from the record in the inode's key while the multi-extent flag is set; the
    // last record has it clear. Each size has 32 bits but the sum has 64, so 4294965248 + 1000000
    // gives 4295965248, more than 4 GiB.
    super_block* sb = i->i_sb;
    isofs_inode_data* ei = ISOFS_I(i);
    auto* tmp = static_cast<u8*>(kmalloc(256, GFP_KERNEL));
    if (!tmp) return -ENOMEM;
    unsigned long block = ei->i_iget5_block, offset = ei->i_iget5_offset;
    unsigned sections = 1;
    u64 size = isonum_733(de->size);
    u8 flags = iso_flags(ISOFS_SB(sb), de);
    ei->i_next_section_block = ei->i_next_section_offset = 0;
    int err = 0;
    while (flags & ISO_FLAG_MULTI) {
        // A longer chain is cut off, not refused: err stays 0 and the file keeps the size summed
        // so far.
        if (++sections > MAX_FILE_SECTIONS) {
            printk(KERN_INFO "%s: More than 100 file sections ?!?, aborting...\nisofs_read_level3_size: inode=%lu\n",
                   "isofs_read_level3_size", i->i_ino);
            break;
        }
        int len = next_section(sb, &block, &offset, tmp);
        if (len < 0) {
            printk(KERN_INFO "ISOFS: unable to read i-node block %lu\n", block);
            err = -EIO;
            break;
        }
        if (sections == 2) {
            // Saves isofs_get_block the search for the second record; it starts its walk along the
            // extents here.
            ei->i_next_section_block = block;
            ei->i_next_section_offset = offset;
        }
        auto* d = reinterpret_cast<const iso_directory_record*>(tmp);
        size += isonum_733(d->size);
        flags = iso_flags(ISOFS_SB(sb), d);
    }
    kfree(tmp);
    i->i_size = static_cast<loff_t>(size);
    return err;
}

constexpr inode_operations isofs_file_inode_operations = {};

// Starts with what the plain record says, lets Rock Ridge change it, then applies the mount
// options that override both. The operations are chosen last, from the final mode. The inode's key
// must be set beforehand, as it tells where the record lies.
int isofs_read_inode(inode* i, int relocated) {
    super_block* sb = i->i_sb;
    isofs_sb_info* sbi = ISOFS_SB(sb);
    isofs_inode_data* ei = ISOFS_I(i);
    auto* tmp = static_cast<u8*>(kmalloc(256, GFP_KERNEL));
    if (!tmp) {
        printk(KERN_INFO "%s: out of memory\n", "isofs_read_inode");
        return -ENOMEM;
    }
    // A private copy serves the rest of the method, so no disc buffer is held while further
    // records are read.
    int ret = read_record(sb, ei->i_iget5_block, ei->i_iget5_offset, tmp);
    if (ret < 0) {
        printk(KERN_WARNING "ISOFS: unable to read i-node block\n");
        kfree(tmp);
        return -EIO;
    }
    ret = 0;
    auto* de = reinterpret_cast<const iso_directory_record*>(tmp);
    u8 flags = iso_flags(sbi, de);
    i->i_ino = isofs_get_ino(ei->i_iget5_block, ei->i_iget5_offset, sb->s_blocksize_bits);
    if (flags & ISO_FLAG_DIR) {
        i->i_mode = S_IFDIR | (sbi->s_dmode != ISOFS_MODE_UNSET ? sbi->s_dmode : 0555);
    } else {
        i->i_mode = S_IFREG | (sbi->s_fmode != ISOFS_MODE_UNSET ? sbi->s_fmode : 0555);
    }
    // Directories count one link: their subdirectories are not counted.
    set_nlink(i, 1);
    i->i_uid = sbi->s_uid;
    i->i_gid = sbi->s_gid;
    i->i_blocks = 0;
    // The size of the first extent alone, while i_size covers the whole file. isofs_get_block
    // needs it to know where the first extent ends.
    ei->i_section_size = isonum_733(de->size);
    if (flags & ISO_FLAG_MULTI) {
        ret = isofs_read_level3_size(i, de);
        if (ret < 0) goto out;
    } else {
        // A zero next block means there is no further extent, and it stops the walk in
        // isofs_get_block.
        ei->i_next_section_block = ei->i_next_section_offset = 0;
        i->i_size = isonum_733(de->size);
    }
    // For discs whose top length byte is junk: 0x05001000 becomes 0x00001000. Files of 16 MiB or
    // more cannot be read whole under this option.
    if (sbi->s_cruft) i->i_size &= 0x00FFFFFF;
    if (de->interleave) {
        printk(KERN_DEBUG "ISOFS: Interleaved files not (yet) supported.\n");
        // The mapping assumes that an extent's blocks are contiguous, which interleaving breaks,
        // so the file is presented as empty.
        i->i_size = 0;
    }
    if (de->file_unit_size) printk(KERN_DEBUG "ISOFS: File unit size != 0 for ISO file (%ld).\n", i->i_ino);
    i->i_mtime.tv_sec = i->i_atime.tv_sec = i->i_ctime.tv_sec = static_cast<long>(iso_date(de->date, sbi->s_high_sierra));
    i->i_mtime.tv_nsec = i->i_atime.tv_nsec = i->i_ctime.tv_nsec = 0;
    ei->i_first_extent = isofs_dir_block(de);
    // Reset before the Rock Ridge parse, so that whatever the parse stores is not overwritten.
    ei->i_relocated = false;
    if (!sbi->s_high_sierra) {
        ignore_result(parse_rock_ridge_inode(de, i, relocated));
        // An explicit uid or gid beats the one Rock Ridge gave; without the option, the value set
        // from Rock Ridge stays.
        if (sbi->s_uid_set) i->i_uid = sbi->s_uid;
        if (sbi->s_gid_set) i->i_gid = sbi->s_gid;
    }
    // Without overriderockperm, dmode and fmode are just the defaults set above, and a Rock Ridge
    // mode replaces them. With it they win, though the file type stays.
    if (S_ISDIR(i->i_mode) && sbi->s_overriderockperm && sbi->s_dmode != ISOFS_MODE_UNSET)
        i->i_mode = S_IFDIR | sbi->s_dmode;
    if (S_ISREG(i->i_mode) && sbi->s_overriderockperm && sbi->s_fmode != ISOFS_MODE_UNSET)
        i->i_mode = S_IFREG | sbi->s_fmode;
    // Rounds up to 512-byte units: 1025 bytes count as 3.
    i->i_blocks = static_cast<u64>(i->i_size + 511) >> 9;

    // i_mode may by now name a symlink or a device, though the record itself knows just files and
    // directories.
    if (S_ISREG(i->i_mode)) {
        i->i_op = &isofs_file_inode_operations;
        i->i_fop = &generic_ro_fops;
        i->i_data.a_ops = &isofs_aops;
    } else if (S_ISDIR(i->i_mode)) {
        i->i_op = &isofs_dir_inode_operations;
        i->i_fop = &isofs_dir_operations;
    } else if (S_ISLNK(i->i_mode)) {
        i->i_op = &page_symlink_inode_operations;
        i->i_data.a_ops = &isofs_symlink_aops;
    } else if (S_ISCHR(i->i_mode) || S_ISBLK(i->i_mode) || S_ISFIFO(i->i_mode) || S_ISSOCK(i->i_mode)) {
        init_special_inode(i, i->i_mode, i->i_rdev);
    } else {
        // A Rock Ridge mode of no known type: served as a plain file.
        i->i_mode = S_IFREG | (i->i_mode & 07777);
        i->i_op = &isofs_file_inode_operations;
        i->i_fop = &generic_ro_fops;
        i->i_data.a_ops = &isofs_aops;
    }
out:
    kfree(tmp);
    return ret;
}

}  // namespace

device_initcall(init_iso9660_fs);

inode* __isofs_iget(super_block* sb, unsigned long block, unsigned long offset, int relocated) {
    if (offset >= sb->s_blocksize) return static_cast<inode*>(ERR_PTR(-EINVAL));
    iget5_key key = {block, offset};
    // Mixes both halves of the key: block 20 and offset 104 with 2048-byte blocks give 40960 + 104
    // = 41064.
    unsigned long hashval = (block << sb->s_blocksize_bits) | offset;
    inode* i = iget5_locked(sb, hashval, isofs_iget5_test, isofs_iget5_set, &key);
    if (!i) return static_cast<inode*>(ERR_PTR(-ENOMEM));
    // I_NEW means this caller must fill the inode while others asking for the same key wait. It
    // ends in unlock_new_inode, or in iget_failed, which marks the inode bad and drops it. An
    // inode already cached is returned as it was first read, whatever relocated says now.
    if (i->i_state & I_NEW) {
        int ret = isofs_read_inode(i, relocated);
        if (ret < 0) {
            iget_failed(i);
            return static_cast<inode*>(ERR_PTR(ret));
        }
        unlock_new_inode(i);
    }
    return i;
}

inode* isofs_read_private(super_block* sb, unsigned long block, unsigned long offset) {
    if (offset >= sb->s_blocksize) return static_cast<inode*>(ERR_PTR(-EINVAL));
    // Takes an inode outside the cache's hash, so a lookup by key does not find it and a second
    // call for the same record makes another. The caller holds the reference and releases it with
    // iput.
    inode* i = new_inode(sb);
    if (!i) return static_cast<inode*>(ERR_PTR(-ENOMEM));
    ISOFS_I(i)->i_iget5_block = block;
    ISOFS_I(i)->i_iget5_offset = offset;
    int ret = isofs_read_inode(i, 1);
    if (ret < 0) {
        // Marked bad before the reference is dropped, as the inode was never filled in completely.
        make_bad_inode(i);
        iput(i);
        return static_cast<inode*>(ERR_PTR(ret));
    }
    return i;
}

// ---- file blocks ----

// Maps file block iblock, and as many after it as lie in the same extent
// (up to bh's size), to device blocks; each further extent of a
// multi-extent file is found by reading its record.
int isofs_get_block(inode* i, sector_t iblock, buffer_head* bh, int create) {
    if (create) {
        printk(KERN_DEBUG "%s: Kernel tries to allocate a block\n", "isofs_get_block");
        return -EROFS;
    }
    super_block* sb = i->i_sb;
    isofs_sb_info* sbi = ISOFS_SB(sb);
    isofs_inode_data* ei = ISOFS_I(i);
    unsigned bits = sb->s_blocksize_bits;
    if (iblock != static_cast<u32>(iblock)) {
        printk(KERN_DEBUG "%s: block number too large\n", "isofs_get_blocks");
        return -EIO;
    }
    // Allows blocks a little past the end, since whole pages are read: a size of 5000 with
    // 2048-byte blocks and 4096-byte pages lets block 4 through and refuses 5.
    if (iblock > static_cast<sector_t>((i->i_size + PAGE_CACHE_SIZE - 1) >> bits)) {
        printk(KERN_DEBUG "%s: block >= EOF (%lu, %llu)\n", "isofs_get_blocks", static_cast<unsigned long>(iblock),
               static_cast<unsigned long long>(i->i_size));
        return -EIO;
    }
    u64 firstext = ei->i_first_extent;
    // Extents take whole blocks, so the size is rounded up: 5000 bytes need 3 blocks of 2048.
    u64 sect_size = (static_cast<u64>(ei->i_section_size) + sb->s_blocksize - 1) >> bits;
    u64 offset = 0;  // file blocks before this section
    unsigned long nextblk = ei->i_next_section_block, nextoff = ei->i_next_section_offset;
    u8 tmp[256];
    unsigned section = 0;
    // Steps along the extents until one holds iblock or none is left. With a first extent of 3
    // blocks and a second of 10, block 5 passes the first, offset becomes 3, and the mapping is
    // block 2 of the second.
    while (nextblk && iblock >= offset + sect_size) {
        if (++section > MAX_FILE_SECTIONS) {
            printk(KERN_DEBUG "%s: More than 100 file sections ?!? aborting...\n", "isofs_get_blocks");
            printk(KERN_DEBUG "%s: block=%lu firstext=%u sect_size=%u nextblk=%lu nextoff=%lu\n", "isofs_get_blocks",
                   static_cast<unsigned long>(iblock), static_cast<unsigned>(firstext), static_cast<unsigned>(sect_size),
                   nextblk, nextoff);
            return -EIO;
        }
        int len = read_record(sb, nextblk, nextoff, tmp);
        if (len < 0) return len;
        auto* de = reinterpret_cast<const iso_directory_record*>(tmp);
        offset += sect_size;
        firstext = isofs_dir_block(de);
        sect_size = (static_cast<u64>(isonum_733(de->size)) + sb->s_blocksize - 1) >> bits;
        if (iso_flags(sbi, de) & ISO_FLAG_MULTI) {
            // Reuses tmp, to which de points, so the extent and size had to be taken out first.
            // Starting at the record just read, it moves nextblk and nextoff on to the following
            // one.
            len = next_section(sb, &nextblk, &nextoff, tmp);
            if (len < 0) return len;
        } else {
            nextblk = nextoff = 0;
        }
    }
    u64 phys = firstext + (iblock - offset);
    // An extent must lie inside the volume. A later session's descriptor
    // may count its size from the session's start (as xorriso writes it)
    // while its extents are addresses on the disc: the bound takes both.
    u64 volume = (static_cast<u64>(sbi->s_nzones) << (sbi->s_log_zone_size - bits)) +
                 (static_cast<u64>(sbi->s_session_start) << (ISOFS_BLOCK_BITS - bits));
    // Zones and the session start are both turned into blocks first. With 1000 zones, a session
    // start of 500 and 2048-byte blocks, block 1499 is accepted and 1500 is refused.
    if (phys >= volume) return -EIO;
    u64 count = bh->b_size >> bits;
    // The run may not leave this extent, as the next one can lie anywhere: 2 blocks into an extent
    // of 10, at most 8 are mapped.
    if (iblock - offset < sect_size) count = min<u64>(count, sect_size - (iblock - offset));
    else count = 1;  // the tail of the last page
    count = min<u64>(count, volume - phys);
    // A request smaller than one block shifts down to 0, but the answer must cover at least a
    // block.
    if (!count) count = 1;
    set_buffer_flag(bh, BUF_MAPPED);
    bh->b_dev = sb->s_bdev;
    bh->b_blocknr = phys;
    // Tells the caller how much was really mapped, which may be less than it asked for; it calls
    // again for the rest.
    bh->b_size = static_cast<u32>(count << bits);
    return 0;
}

buffer_head* isofs_bread(inode* i, sector_t block) {
    // This buffer head just carries the question and the answer of isofs_get_block. Block 0 is
    // treated as no mapping. The caller must release the returned buffer with brelse, and null
    // stands for a failed mapping as well as a failed read.
    buffer_head tmp = {};
    tmp.b_size = 1u << i->i_blkbits;
    tmp.b_blocknr = static_cast<u64>(-1000);
    if (isofs_get_block(i, block, &tmp, 0) || !buffer_mapped(&tmp) || !tmp.b_blocknr) return nullptr;
    return __bread(i->i_sb->s_bdev, tmp.b_blocknr, static_cast<unsigned>(i->i_sb->s_blocksize));
}

namespace {

// The mpage code calls isofs_get_block for each run of blocks and can read a run as one request,
// which is why that method reports whole runs.
int isofs_readpage(file*, page* p) { return mpage_readpage(p, isofs_get_block); }

int isofs_readpages(file*, address_space* mapping, list_link* pages, unsigned nr_pages) {
    return mpage_readpages(mapping, pages, nr_pages, isofs_get_block);
}

sector_t _isofs_bmap(address_space* mapping, sector_t block) { return generic_block_bmap(mapping, block, isofs_get_block); }

}  // namespace

// There are no write methods, in keeping with the read-only mount. bmap is the method that
// ioctl_fibmap looks for.
const address_space_ops isofs_aops = {
    .readpage = isofs_readpage,
    .readpages = isofs_readpages,
    .bmap = _isofs_bmap,
};
