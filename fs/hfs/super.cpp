// HFS volumes: the master directory block and its backup, finding the
// volume (CD session, partition map), the device block size, the mount
// options, mounting, the delayed write-back of the MDB and the bitmap,
// statistics, remounting and unmounting.
#include <asm/bitops.h>
#include <ulvek/blkdev.h>
#include <ulvek/blkqueue.h>
#include <ulvek/cred.h>
#include <ulvek/dcache.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/init.h>
#include <ulvek/jiffies.h>
#include <ulvek/kdev_t.h>
#include <ulvek/parser.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/seq_file.h>
#include <ulvek/slab.h>
#include <ulvek/stat.h>
#include <ulvek/string.h>
#include <ulvek/timekeeping.h>
#include <ulvek/writeback.h>

#include "hfs.h"

// HFS stamps hold local time, so the zone offset goes in along with the epoch shift. With
// tz_minuteswest at 300 the result is 18000 seconds lower than for UTC; at -60 it is 3600 higher.
// The sum is made in 64 bits and only then cut to the 32 bits of the on-disk field.
u32 hfs_u_to_mtime(long t) {
    return static_cast<u32>(static_cast<s64>(t) + HFSPLUS_EPOCH_DELTA - 60 * static_cast<s64>(sys_tz.tz_minuteswest));
}

// Inverse of hfs_u_to_mtime: the zone term has the opposite sign, so a stamp comes back unchanged
// as long as sys_tz has not changed in between.
long hfs_m_to_utime(u32 t) {
    return static_cast<long>(static_cast<s64>(t) - HFSPLUS_EPOCH_DELTA + 60 * static_cast<s64>(sys_tz.tz_minuteswest));
}

namespace {

// Room for one bit per allocation block at the largest count: total_blocks comes from a 16-bit
// field, so at most 65535 blocks, and 8192 bytes hold 65536 bits.
constexpr size_t BITMAP_BYTES = 8192;

// The three umask values must stay adjacent and in this order: parse_options uses token -
// opt_umask as an index into its table of option names.
enum {
    opt_uid, opt_gid, opt_umask, opt_file_umask, opt_dir_umask, opt_part, opt_session, opt_type, opt_creator,
    opt_quiet, opt_codepage, opt_iocharset, opt_err,
};

// The null pattern ends the table and matches whatever the others did not, so an unknown option
// yields opt_err and parse_options refuses the mount.
constexpr option_pattern tokens[] = {
    {opt_uid, "uid=%u"},          {opt_gid, "gid=%u"},         {opt_umask, "umask=%o"},
    {opt_file_umask, "file_umask=%o"}, {opt_dir_umask, "dir_umask=%o"}, {opt_part, "part=%u"},
    {opt_session, "session=%u"},  {opt_type, "type=%s"},       {opt_creator, "creator=%s"},
    {opt_quiet, "quiet"},         {opt_codepage, "codepage=%s"}, {opt_iocharset, "iocharset=%s"},
    {opt_err, nullptr},
};

// Copies exactly four bytes without a terminator, which is why hfs_show_options prints these
// fields with %.4s. A shorter or longer value is refused, not padded or cut. A comma cannot be
// part of the value, since the option string is split at commas first.
bool match_fourchar(substring* arg, u8* out) {
    if (arg->to - arg->from != 4) return false;
    memcpy(out, arg->from, 4);
    return true;
}

// Loads a named table into *slot; false (with the messages) when the slot
// is taken or the table unknown.
bool load_table(substring* arg, nls_charset** slot, const char* what) {
    if (*slot) {
        printk(KERN_ERR "hfs: unable to change %s\n", what);
        return false;
    }
    // A failed copy of the name leaves *slot null, so it ends in the same message and the same
    // false as an unknown table, with an empty name printed. A loaded table belongs to the volume
    // info and is released by hfs_mdb_put.
    char* name = match_strdup(arg);
    if (name) *slot = load_nls(name);
    if (!*slot) printk(KERN_ERR "hfs: unable to load %s \"%s\"\n", what, name ? name : "");
    kfree(name);
    return *slot != nullptr;
}

// Sets the defaults first, then lets each option overwrite them, so the last of several equal
// options wins; codepage and iocharset are the exception and fail when given twice. A null input
// just leaves the defaults. On false, tables already loaded stay in hsb, and hfs_fill_super
// releases them through hfs_mdb_put.
bool parse_options(char* input, hfs_volume_info* hsb) {
    hsb->uid = current_cred()->uid;
    hsb->gid = current_cred()->gid;
    hsb->file_umask = 0133;
    hsb->dir_umask = 0022;
    // -1 means not given: hfs_show_options leaves out a negative part or session.
    hsb->part = hsb->session = -1;
    memcpy(hsb->default_type, "????", 4);
    memcpy(hsb->default_creator, "????", 4);
    char* p;
    while (input && (p = strsep(&input, ",")) != nullptr) {
        // strsep returns an empty piece for doubled or trailing commas, as in "quiet,,part=1";
        // these are skipped and are no error.
        if (!*p) continue;
        substring args[MAX_OPT_ARGS];
        int token = match_token(p, tokens, args);
        int tmp;
        switch (token) {
        case opt_uid:
            if (match_int(&args[0], &tmp)) {
                printk(KERN_ERR "hfs: uid requires an argument\n");
                return false;
            }
            // -1 is the kernel's "no id" value, so it cannot serve as the owner of files.
            if (tmp == -1) {
                printk(KERN_ERR "hfs: invalid uid %d\n", tmp);
                return false;
            }
            hsb->uid = static_cast<u32>(tmp);
            break;
        case opt_gid:
            if (match_int(&args[0], &tmp)) {
                printk(KERN_ERR "hfs: gid requires an argument\n");
                return false;
            }
            if (tmp == -1) {
                printk(KERN_ERR "hfs: invalid gid %d\n", tmp);
                return false;
            }
            hsb->gid = static_cast<u32>(tmp);
            break;
        case opt_umask:
        case opt_file_umask:
        case opt_dir_umask: {
            static constexpr const char* what[] = {"umask", "file_umask", "dir_umask"};
            if (match_octal(&args[0], &tmp)) {
                printk(KERN_ERR "hfs: %s requires a value\n", what[token - opt_umask]);
                return false;
            }
            // Plain umask passes both tests and sets both masks; file_umask and dir_umask each
            // fail one test and set only their own. Since options apply in order,
            // "umask=077,dir_umask=022" leaves files at 077 and directories at 022.
            if (token != opt_dir_umask) hsb->file_umask = static_cast<u16>(tmp);
            if (token != opt_file_umask) hsb->dir_umask = static_cast<u16>(tmp);
            break;
        }
        case opt_part:
            if (match_int(&args[0], &hsb->part)) {
                printk(KERN_ERR "hfs: part requires an argument\n");
                return false;
            }
            break;
        case opt_session:
            if (match_int(&args[0], &hsb->session)) {
                printk(KERN_ERR "hfs: session requires an argument\n");
                return false;
            }
            break;
        case opt_type:
            if (!match_fourchar(&args[0], hsb->default_type)) {
                printk(KERN_ERR "hfs: type requires a 4 character value\n");
                return false;
            }
            break;
        case opt_creator:
            if (!match_fourchar(&args[0], hsb->default_creator)) {
                printk(KERN_ERR "hfs: creator requires a 4 character value\n");
                return false;
            }
            break;
        case opt_quiet: hsb->quiet = 1; break;
        case opt_codepage:
            if (!load_table(&args[0], &hsb->disk_charset, "codepage")) return false;
            break;
        case opt_iocharset:
            if (!load_table(&args[0], &hsb->io_charset, "iocharset")) return false;
            break;
        default: return false;
        }
    }
    // A disk charset needs a counterpart to convert to, so the default table fills in for a
    // missing iocharset. An iocharset alone is accepted, and with neither option both pointers
    // stay null.
    if (hsb->disk_charset && !hsb->io_charset) {
        hsb->io_charset = load_nls_default();
        if (!hsb->io_charset) {
            printk(KERN_ERR "hfs: unable to load default iocharset\n");
            return false;
        }
    }
    // 0577 lacks the 0200 bit, so the owner's write permission on files cannot be masked off:
    // file_umask=0222 ends up as 0022. Directories keep all nine bits.
    hsb->file_umask &= 0577;
    hsb->dir_umask &= 0777;
    return true;
}

// The 512-byte sector at sector (from the device's start) in the buffer
// of the current block size; its bytes through *data.
buffer_head* read_sector(super_block* sb, sector_t sector, u8** data) {
    // Number of 512-byte sectors per buffer. With 4096-byte blocks it is 8, so sector 10 lies in
    // block 1 at byte 1024. The caller owns the returned buffer, and *data points into it, valid
    // only until brelse; on a failed read *data is left unset.
    unsigned per = static_cast<unsigned>(sb->s_blocksize >> 9);
    buffer_head* bh = __bread(sb->s_bdev, sector / per, static_cast<unsigned>(sb->s_blocksize));
    if (bh) *data = reinterpret_cast<u8*>(bh->b_addr) + (sector % per) * 512;
    return bh;
}

// The bitmap's bytes on the device, device block by device block: read
// into memory (write = false) or written back.
bool bitmap_io(super_block* sb, bool write) {
    hfs_volume_info* hsb = HFS_SB(sb);
    // The read length is rounded so that it is at least one byte and never above BITMAP_BYTES:
    // 65535 / 8 + 1 = 8192. Writing covers only bytes that hold bits of the map: 16 blocks read 3
    // bytes but write 2.
    size_t len = write ? (hsb->total_blocks + 7u) / 8 : hsb->total_blocks / 8u + 1;
    // The map's start is a sector number relative to the volume, hence the partition's start on
    // top. It need not fall on a block boundary: sector 3 is byte 1536, which with 1024-byte
    // blocks is block 1 at offset 512, so the first round moves at most 512 bytes and later ones
    // start at offset 0. hsb->mdb, partition_start and total_blocks must be set before the call.
    loff_t off = static_cast<loff_t>(be16_at(hsb->mdb + MDB_VBMST) + hsb->partition_start) * 512;
    u8* p = hsb->volume_bitmap;
    while (len) {
        buffer_head* bh = __bread(sb->s_bdev, static_cast<sector_t>(off >> sb->s_blocksize_bits), static_cast<unsigned>(sb->s_blocksize));
        if (!bh) {
            printk(KERN_ERR "hfs: unable to read volume bitmap\n");
            return false;
        }
        size_t in = static_cast<size_t>(off & (sb->s_blocksize - 1));
        size_t n = min<size_t>(len, sb->s_blocksize - in);
        if (write) {
            // Reading the block first and changing only part of it keeps the neighbouring sectors,
            // which can belong to the MDB. The buffer lock keeps this copy apart from other
            // holders of the same buffer, so the caller must not hold it already. The block is
            // only marked dirty here; hfs_sync_volume brings it to the device.
            lock_buffer(bh);
            memcpy(bh->b_addr + in, p, n);
            unlock_buffer(bh);
            mark_buffer_dirty(bh);
        } else {
            memcpy(p, bh->b_addr + in, n);
        }
        brelse(bh);
        p += n;
        off += static_cast<loff_t>(n);
        len -= n;
    }
    return true;
}

// Serves both the unmount and a mount that failed halfway. The volume info is zeroed when
// allocated, so whatever the mount did not reach is still null here. Clearing s_fs_info makes a
// second call return at once.
void hfs_mdb_put(super_block* sb) {
    hfs_volume_info* hsb = HFS_SB(sb);
    if (!hsb) return;
    hfsplus_btree_close(hsb->extents_tree);
    hfsplus_btree_close(hsb->catalog_tree);
    brelse(hsb->mdb_buffer);
    brelse(hsb->backup_mdb_buffer);
    unload_nls(hsb->disk_charset);
    unload_nls(hsb->io_charset);
    kfree(hsb->volume_bitmap);
    kfree(hsb);
    sb->s_fs_info = nullptr;
}

// Fills the volume info from the device. Error returns leave what was acquired so far in hsb, and
// hfs_fill_super hands it to hfs_mdb_put; only the local buffer bh has to be released here.
int hfs_mdb_get(super_block* sb) {
    hfs_volume_info* hsb = HFS_SB(sb);
    if (!sb_min_blocksize(sb, 512)) return -EINVAL;
    sector_t part_start = 0;
    sector_t part_size = static_cast<sector_t>(i_size_read(sb->s_bdev->bd_inode) >> 9);
    if (hfs_session_start(sb, hsb->session, "hfs", &part_start)) return -EINVAL;
    u8* mdb;
    buffer_head* bh;
    // A volume behind partition maps: each map moves the start once.
    for (int maps = 0;; maps++) {
        // The signature is tested before any map is searched, so a volume without a partition map
        // is found in the first round. Up to five maps are followed; a search that fails or leaves
        // the start where it was ends the loop, so a map pointing at itself cannot keep it
        // running.
        bh = read_sector(sb, part_start + HFS_MDB_SECTOR, &mdb);
        if (!bh) return -EIO;
        if (be16_at(mdb + MDB_SIG) == HFS_SUPER_MAGIC) break;
        brelse(bh);
        sector_t before = part_start;
        if (maps > 4 || hfs_part_find(sb, hsb->part, &part_start, &part_size) || part_start == before) return -EIO;
    }
    u32 size = be32_at(mdb + MDB_ALBLKSIZ);
    // Sizes that are zero or no multiple of 512 stop here, because size is a divisor further down
    // and the block size loops rely on whole sectors.
    if (!size || (size & 511)) {
        printk(KERN_ERR "hfs: bad allocation block size %d\n", static_cast<int>(size));
        brelse(bh);
        return -EIO;
    }
    u32 first = be16_at(mdb + MDB_ALBLST);
    // Looks for the largest device block that is a power of two, at most 4096, and divides both
    // the allocation block size and the start of the allocation area. For size 1536 and first +
    // part_start = 6, it begins at 1536, drops to 1024 as the next power of two, passes the start
    // test (6 is even), then halves to 512 because 1536 is no multiple of 1024. 512 passes all
    // three tests, so the loops end there at the latest.
    u32 blocksize = min<u32>(size, 4096);
    while (blocksize & (blocksize - 1)) blocksize -= 512;
    while ((first + part_start) & (blocksize / 512 - 1)) blocksize >>= 1;
    while (size & (blocksize - 1)) blocksize >>= 1;
    // This buffer was read in the old block size, so it goes before the size changes, and the MDB
    // is read again below. From here until then mdb is stale; size and first were copied out for
    // that reason.
    brelse(bh);
    if (!sb_set_blocksize(sb, static_cast<int>(blocksize))) {
        printk(KERN_ERR "hfs: unable to set blocksize to %u\n", blocksize);
        return -EIO;
    }
    hsb->mdb_buffer = read_sector(sb, part_start + HFS_MDB_SECTOR, &hsb->mdb);
    if (!hsb->mdb_buffer) return -EIO;
    mdb = hsb->mdb;
    if (be16_at(mdb + MDB_SIG) != HFS_SUPER_MAGIC) return -EIO;
    hsb->partition_start = static_cast<u32>(part_start);
    hsb->total_blocks = be16_at(mdb + MDB_NMALBLKS);
    hsb->alloc_block_size = size;
    hsb->blocks_per_alloc = static_cast<int>(size / blocksize);
    // The clump size is given in bytes and kept in allocation blocks; max keeps it at 1 or more
    // when the field is smaller than one block.
    hsb->default_clump = max(1u, be32_at(mdb + MDB_CLPSIZ) / size);
    // From 512-byte sectors to device blocks: sector 16 with 4096-byte blocks is 16 >> 3 = block
    // 2. Nothing is lost in the shift, since the block size was chosen to divide this start.
    hsb->alloc_start_block = static_cast<u32>((first + part_start) >> (sb->s_blocksize_bits - 9));
    hsb->free_blocks = be16_at(mdb + MDB_FREEBKS);
    hsb->next_cnid = be32_at(mdb + MDB_NXTCNID);
    hsb->root_file_count = be16_at(mdb + MDB_NMFLS);
    hsb->root_folder_count = be16_at(mdb + MDB_NMRTDIRS);
    hsb->volume_file_count = be32_at(mdb + MDB_FILCNT);
    hsb->volume_folder_count = be32_at(mdb + MDB_DIRCNT);
    // Counts the bitmap cannot back are damage: the volume would hand
    // out blocks outside itself.
    if (!hsb->total_blocks || hsb->free_blocks > hsb->total_blocks ||
        static_cast<u64>(first) + static_cast<u64>(hsb->total_blocks) * (size >> 9) > part_size) {
        printk(KERN_ERR "hfs: bad volume size\n");
        return -EIO;
    }

    u8* backup;
    // The backup sits in the second to last sector of the volume. It is optional: without it
    // backup_mdb stays null, which hfs_mdb_commit tests before copying.
    hsb->backup_mdb_buffer = read_sector(sb, part_start + part_size - 2, &backup);
    if (hsb->backup_mdb_buffer && be16_at(backup + MDB_SIG) == HFS_SUPER_MAGIC) {
        hsb->backup_mdb = backup;
    } else {
        brelse(hsb->backup_mdb_buffer);
        hsb->backup_mdb_buffer = nullptr;
        printk(KERN_WARNING "hfs: unable to locate alternate MDB\n");
        printk(KERN_WARNING "hfs: continuing without an alternate MDB\n");
    }

    hsb->volume_bitmap = static_cast<u8*>(kzalloc(BITMAP_BYTES, GFP_KERNEL));
    if (!hsb->volume_bitmap) return -EIO;
    if (!bitmap_io(sb, false)) return -EIO;

    hsb->extents_tree = hfs_btree_open(sb, HFS_EXT_CNID);
    if (!hsb->extents_tree) {
        printk(KERN_ERR "hfs: unable to open extent tree\n");
        return -EIO;
    }
    hsb->catalog_tree = hfs_btree_open(sb, HFS_CAT_CNID);
    if (!hsb->catalog_tree) {
        printk(KERN_ERR "hfs: unable to open catalog tree\n");
        return -EIO;
    }
    // The attributes are judged as the last user left them, before the lines below change them.
    // Once MS_RDONLY is set, the MDB stays untouched: the block below is skipped, and
    // hfs_mark_mdb_dirty, hfs_mdb_commit and hfs_mdb_close return early.
    u16 attrib = be16_at(mdb + MDB_ATRB);
    if (!(attrib & HFS_SB_ATTRIB_UNMNT)) {
        printk(KERN_WARNING "hfs: filesystem was not cleanly unmounted, running fsck.hfs is recommended.  "
                            "mounting read-only.\n");
        sb->s_flags |= MS_RDONLY;
    }
    if (attrib & HFS_SB_ATTRIB_SLOCK) {
        printk(KERN_WARNING "hfs: filesystem is marked locked, mounting read-only.\n");
        sb->s_flags |= MS_RDONLY;
    }
    if (!(sb->s_flags & MS_RDONLY)) {
        // Swaps "unmounted" for "in use" and keeps the other bits: 0x0100 becomes 0x0800.
        // hfs_mdb_close swaps them back.
        attrib = static_cast<u16>((attrib & ~HFS_SB_ATTRIB_UNMNT) | HFS_SB_ATTRIB_INCNSTNT);
        put_be16(mdb + MDB_ATRB, attrib);
        put_be32(mdb + MDB_WRCNT, be32_at(mdb + MDB_WRCNT) + 1);
        put_be32(mdb + MDB_LSMOD, hfs_u_to_mtime(static_cast<long>(get_seconds())));
        mark_buffer_dirty(hsb->mdb_buffer);
        ignore_result(sync_dirty_buffer(hsb->mdb_buffer));
        // On the medium before the first change: a cut then shows the
        // volume as not cleanly unmounted.
        ignore_result(blkdev_issue_flush(sb->s_bdev, GFP_KERNEL, nullptr));
    }
    return 0;
}

// Changes the buffer and marks it dirty, no more. The caller must write out everything else first
// and this buffer last, as hfs_put_super does.
void hfs_mdb_close(super_block* sb) {
    hfs_volume_info* hsb = HFS_SB(sb);
    if (sb->s_flags & MS_RDONLY) return;
    u16 attrib = be16_at(hsb->mdb + MDB_ATRB);
    put_be16(hsb->mdb + MDB_ATRB, static_cast<u16>((attrib | HFS_SB_ATTRIB_UNMNT) & ~HFS_SB_ATTRIB_INCNSTNT));
    mark_buffer_dirty(hsb->mdb_buffer);
}

void flush_mdb(work_item* work) {
    hfs_volume_info* hsb = container_of(to_delayed_work(work), hfs_volume_info, mdb_flush_work);
    // The flag is cleared before the commit, so a change made while the commit runs can queue the
    // work again; cleared afterwards, such a change could wait without a flush pending.
    spin_lock(&hsb->flush_lock);
    hsb->flush_queued = 0;
    spin_unlock(&hsb->flush_lock);
    hfs_mdb_commit(hsb->super);
}

// Without wait the commit only moves the counts and the bitmap into buffers, leaving their writing
// to others. With wait the B-trees and the device are written too, and their errors are returned.
int hfs_sync_fs(super_block* sb, int wait) {
    if (!wait || (sb->s_flags & MS_RDONLY)) {
        hfs_mdb_commit(sb);
        return 0;
    }
    return hfs_sync_volume(sb);
}

void hfs_put_super(super_block* sb) {
    hfs_volume_info* hsb = HFS_SB(sb);
    // Waits for a flush_mdb already running, because the work item lives inside hsb, which
    // hfs_mdb_put frees at the end.
    cancel_delayed_work_sync(&hsb->mdb_flush_work);
    if (!(sb->s_flags & MS_RDONLY)) {
        // Everything, evicted files' changes too, on the medium before the
        // MDB says the volume was unmounted.
        ignore_result(hfs_sync_volume(sb));
        hfs_mdb_close(sb);
        ignore_result(sync_dirty_buffer(hsb->mdb_buffer));
        ignore_result(blkdev_issue_flush(sb->s_bdev, GFP_KERNEL, nullptr));
    }
    hfs_mdb_put(sb);
}

int hfs_statfs(dentry* d, kstatfs* buf) {
    super_block* sb = d->d_sb;
    hfs_volume_info* hsb = HFS_SB(sb);
    buf->f_type = HFS_SUPER_MAGIC;
    buf->f_bsize = static_cast<long>(sb->s_blocksize);
    // Counts are kept in allocation blocks but reported in units of f_bsize: 1000 allocation
    // blocks of 8192 bytes on 4096-byte device blocks give 2000. The file figures have no such
    // factor and simply repeat the allocation block counts.
    buf->f_blocks = static_cast<u64>(hsb->total_blocks) * hsb->blocks_per_alloc;
    buf->f_bfree = static_cast<u64>(hsb->free_blocks) * hsb->blocks_per_alloc;
    buf->f_bavail = buf->f_bfree;
    buf->f_files = hsb->total_blocks;
    buf->f_ffree = hsb->free_blocks;
    buf->f_fsid[0] = static_cast<int>(new_encode_dev(sb->s_dev));
    buf->f_fsid[1] = 0;
    buf->f_namelen = HFS_NAMELEN;
    return 0;
}

// Mount options passed to a remount are ignored. The pending changes are written first, while the
// old flags still hold, since the commit does nothing on a read-only volume.
int hfs_remount(super_block* sb, int* flags, char*) {
    ignore_result(hfs_sync_fs(sb, 1));
    *flags |= MS_NODIRATIME;
    // Only a change from read-only to read-write goes on to the checks below.
    if ((*flags & MS_RDONLY) == (sb->s_flags & MS_RDONLY) || (*flags & MS_RDONLY)) return 0;
    u16 attrib = be16_at(HFS_SB(sb)->mdb + MDB_ATRB);
    const char* why = nullptr;
    if (!(attrib & HFS_SB_ATTRIB_UNMNT))
        why = "hfs: filesystem was not cleanly unmounted, running fsck.hfs is recommended.  leaving read-only.";
    else if (attrib & HFS_SB_ATTRIB_SLOCK)
        why = "hfs: filesystem is marked locked, leaving read-only.";
    if (why) {
        printk(KERN_WARNING "%s\n", why);
        // The request is refused without an error: the read-only flag stays in both the superblock
        // and the caller's flags, and the remount returns 0.
        sb->s_flags |= MS_RDONLY;
        *flags |= MS_RDONLY;
    }
    return 0;
}

// Masks, type and creator appear only when they differ from the defaults in parse_options, so the
// two places must change together. uid and gid are printed in every case.
int hfs_show_options(seq_file* m, dentry* root) {
    hfs_volume_info* hsb = HFS_SB(root->d_sb);
    if (memcmp(hsb->default_creator, "????", 4)) seq_printf(m, ",creator=%.4s", hsb->default_creator);
    if (memcmp(hsb->default_type, "????", 4)) seq_printf(m, ",type=%.4s", hsb->default_type);
    seq_printf(m, ",uid=%u,gid=%u", hsb->uid, hsb->gid);
    if (hsb->file_umask != 0133) seq_printf(m, ",file_umask=%o", hsb->file_umask);
    if (hsb->dir_umask != 0022) seq_printf(m, ",dir_umask=%o", hsb->dir_umask);
    if (hsb->part >= 0) seq_printf(m, ",part=%u", hsb->part);
    if (hsb->session >= 0) seq_printf(m, ",session=%u", hsb->session);
    if (hsb->disk_charset) seq_printf(m, ",codepage=%s", hsb->disk_charset->charset);
    if (hsb->io_charset) seq_printf(m, ",iocharset=%s", hsb->io_charset->charset);
    if (hsb->quiet) seq_puts(m, ",quiet");
    return 0;
}

constexpr super_operations hfs_super_operations = {
    .alloc_inode = hfs_alloc_inode,
    .destroy_inode = hfs_destroy_inode,
    .write_inode = hfs_write_inode,
    .evict_inode = hfs_evict_inode,
    .put_super = hfs_put_super,
    .sync_fs = hfs_sync_fs,
    .statfs = hfs_statfs,
    .remount_fs = hfs_remount,
    .show_options = hfs_show_options,
};

int hfs_fill_super(super_block* sb, void* data, int silent) {
    auto* hsb = static_cast<hfs_volume_info*>(kzalloc(sizeof(hfs_volume_info), GFP_KERNEL));
    if (!hsb) return -ENOMEM;
    // Attached before the first step that can fail, because hfs_mdb_put at bail finds the volume
    // info through the superblock. The locks and the delayed work are also set up before anything
    // can use them.
    sb->s_fs_info = hsb;
    hsb->super = sb;
    spin_lock_init(&hsb->flush_lock);
    spin_lock_init(&hsb->counts_lock);
    INIT_DELAYED_WORK(&hsb->mdb_flush_work, flush_mdb);
    int res = -EINVAL;
    inode* root;
    u8 rec[HFS_MAX_CAT_REC];
    hfsplus_find_cursor fd;
    if (!parse_options(static_cast<char*>(data), hsb)) {
        printk(KERN_ERR "hfs: unable to parse mount options\n");
        goto bail;
    }
    sb->s_op = &hfs_super_operations;
    sb->s_flags |= MS_NODIRATIME;
    sb->s_magic = HFS_SUPER_MAGIC;
    mutex_init(&hsb->bitmap_lock);
    // Whatever hfs_mdb_get returned, the mount reports -EINVAL; silent suppresses only this
    // message, not those printed on the way.
    if (hfs_mdb_get(sb)) {
        if (!silent) printk(KERN_WARNING "hfs: can't find a HFS filesystem on dev %s\n", sb->s_id);
        res = -EINVAL;
        goto bail;
    }
    res = hfsplus_find_init(hsb->catalog_tree, &fd);
    if (res) goto bail_no_root;
    res = hfs_cat_find_brec(sb, HFS_ROOT_CNID, &fd);
    if (!res) {
        // The length comes from the device and rec is a fixed array on the stack, so the record is
        // copied only when it fits.
        if (fd.entrylength > static_cast<int>(sizeof(rec)) || fd.entrylength < 0) {
            hfsplus_find_exit(&fd);
            res = -EIO;
            goto bail;
        }
        hfsplus_bnode_read(fd.bnode, rec, fd.entryoffset, fd.entrylength);
    }
    if (res) {
        hfsplus_find_exit(&fd);
        goto bail_no_root;
    }
    // Covers both failures that follow: no inode for the root record, and a root that is not a
    // directory.
    res = -EINVAL;
    root = hfs_iget(sb, reinterpret_cast<const hfs_cat_key*>(fd.search_key), rec);
    // Only after hfs_iget, which still reads the key held in the cursor.
    hfsplus_find_exit(&fd);
    if (!root) goto bail_no_root;
    if (!S_ISDIR(root->i_mode)) {
        iput(root);
        goto bail_no_root;
    }
    // Set before d_make_root so that the root dentry gets these operations too. If d_make_root
    // fails it has already dropped the inode, hence no iput on that path.
    sb->s_d_op = &hfs_dentry_operations;
    res = -ENOMEM;
    sb->s_root = d_make_root(root);
    if (!sb->s_root) goto bail_no_root;
    return 0;

bail_no_root:
    printk(KERN_ERR "hfs: get root inode failed\n");
bail:
    hfs_mdb_put(sb);
    return res;
}

constinit mutex hfs_cache_lock = MUTEX_INIT(hfs_cache_lock);  // guards: making the inode cache
constinit bool hfs_cache_made = false;

dentry* hfs_mount(fs_type* type, int flags, const char* dev_name, void* data) {
    {
        mutex_guard g(&hfs_cache_lock);
        // The inode cache is made by the first mount and kept for later ones. The flag is set only
        // on success, so after a failure the next mount tries again; the mutex stops two first
        // mounts from both making it.
        if (!hfs_cache_made) {
            int err = hfs_init_inode_cache();
            if (err) return static_cast<dentry*>(ERR_PTR(err));
            hfs_cache_made = true;
        }
    }
    return mount_bdev(type, flags, dev_name, data, hfs_fill_super);
}

constinit fs_type hfs_fs_type = {
    .name = "hfs",
    .fs_flags = FS_REQUIRES_DEV,
    .mount = hfs_mount,
    .kill_sb = kill_block_super,
};

int init_hfs_fs() { return register_filesystem(&hfs_fs_type); }

}  // namespace

device_initcall(init_hfs_fs);

// Only schedules a commit. What gets written depends on the bits in volume_dirty, so callers must
// set the matching bit as well, or hfs_mdb_commit finds nothing to do.
void hfs_mark_mdb_dirty(super_block* sb) {
    hfs_volume_info* hsb = HFS_SB(sb);
    if (sb->s_flags & MS_RDONLY) return;
    spin_lock(&hsb->flush_lock);
    // One queued flush serves all changes until it runs. The interval is in hundredths of a
    // second, so 500 gives a delay of 5000 ms.
    if (!hsb->flush_queued) {
        unsigned long delay = msecs_to_jiffies(static_cast<unsigned>(dirty_writeback_interval) * 10);
        queue_delayed_work(system_long_wq, &hsb->mdb_flush_work, delay);
        hsb->flush_queued = 1;
    }
    spin_unlock(&hsb->flush_lock);
}

int hfs_sync_volume(super_block* sb) {
    hfs_volume_info* hsb = HFS_SB(sb);
    // The headers go into the trees' pages first, then the pages out.
    ignore_result(hfs_write_inode(hsb->extents_tree->tree_inode, nullptr));
    ignore_result(hfs_write_inode(hsb->catalog_tree->tree_inode, nullptr));
    // Both trees are written even if the first fails, and the first error is the one returned. The
    // commit follows because it takes the trees' extents and sizes, and the device sync comes last
    // because the commit leaves its main MDB and bitmap buffers merely dirty.
    int error = filemap_write_and_wait(hsb->catalog_tree->tree_inode->i_mapping);
    int e = filemap_write_and_wait(hsb->extents_tree->tree_inode->i_mapping);
    if (!error) error = e;
    hfs_mdb_commit(sb);
    e = sync_blockdev_and_flush(sb->s_bdev);
    return error ? error : e;
}

void hfs_mdb_commit(super_block* sb) {
    hfs_volume_info* hsb = HFS_SB(sb);
    if (sb->s_flags & MS_RDONLY) return;
    u8* mdb = hsb->mdb;
    lock_buffer(hsb->mdb_buffer);
    // The bit is cleared before the values are read, so a change arriving during the copy sets it
    // again and is picked up by the next commit. The counters are copied under counts_lock so that
    // they match one another.
    if (test_and_clear_bit(HFS_FLG_MDB_DIRTY, &hsb->volume_dirty)) {
        put_be32(mdb + MDB_LSMOD, hfs_u_to_mtime(static_cast<long>(get_seconds())));
        put_be16(mdb + MDB_FREEBKS, hsb->free_blocks);
        spin_lock(&hsb->counts_lock);
        put_be32(mdb + MDB_NXTCNID, hsb->next_cnid);
        put_be16(mdb + MDB_NMFLS, hsb->root_file_count);
        put_be16(mdb + MDB_NMRTDIRS, hsb->root_folder_count);
        put_be32(mdb + MDB_FILCNT, hsb->volume_file_count);
        put_be32(mdb + MDB_DIRCNT, hsb->volume_folder_count);
        spin_unlock(&hsb->counts_lock);
        mark_buffer_dirty(hsb->mdb_buffer);
    }
    // The B-tree files' first extents and sizes go into the MDB whenever
    // they grew, backup or not: without them a remount would not find
    // the nodes the trees grew into.
    if (test_and_clear_bit(HFS_FLG_ALT_MDB_DIRTY, &hsb->volume_dirty)) {
        hfs_inode_write_fork(hsb->extents_tree->tree_inode, reinterpret_cast<hfs_extent*>(mdb + MDB_XTEXTREC),
                             mdb + MDB_XTFLSIZE, nullptr);
        hfs_inode_write_fork(hsb->catalog_tree->tree_inode, reinterpret_cast<hfs_extent*>(mdb + MDB_CTEXTREC),
                             mdb + MDB_CTFLSIZE, nullptr);
        mark_buffer_dirty(hsb->mdb_buffer);
        if (hsb->backup_mdb) {
            lock_buffer(hsb->backup_mdb_buffer);
            memcpy(hsb->backup_mdb, mdb, 512);
            // The copy just taken carries the "in use" state of the mounted volume; the backup is
            // given the unmounted state instead. It is written out at once, unlike the main MDB.
            u16 attrib = be16_at(hsb->backup_mdb + MDB_ATRB);
            put_be16(hsb->backup_mdb + MDB_ATRB,
                     static_cast<u16>((attrib | HFS_SB_ATTRIB_UNMNT) & ~HFS_SB_ATTRIB_INCNSTNT));
            unlock_buffer(hsb->backup_mdb_buffer);
            mark_buffer_dirty(hsb->backup_mdb_buffer);
            ignore_result(sync_dirty_buffer(hsb->backup_mdb_buffer));
        }
    }
    unlock_buffer(hsb->mdb_buffer);
    // After the MDB's lock: the bitmap's first sector may share its buffer.
    if (test_and_clear_bit(HFS_FLG_BITMAP_DIRTY, &hsb->volume_dirty)) {
        // Keeps the bitmap from changing while it is copied out block by block.
        mutex_lock(&hsb->bitmap_lock);
        ignore_result(bitmap_io(sb, true));
        mutex_unlock(&hsb->bitmap_lock);
    }
}
