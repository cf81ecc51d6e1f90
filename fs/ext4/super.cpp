// ext4 volumes: the superblock and descriptor checks of a mount, the
// in-memory volume record, statfs and unmount, and the file-system type.
#include <ulvek/blkdev.h>
#include <ulvek/blkqueue.h>
#include <ulvek/crc16.h>
#include <ulvek/crypto.h>
#include <ulvek/ctype.h>
#include <ulvek/errno.h>
#include <ulvek/genhd.h>
#include <ulvek/init.h>
#include <ulvek/ioprio.h>
#include <ulvek/jiffies.h>
#include <ulvek/log2.h>
#include <ulvek/math64.h>
#include <ulvek/namei.h>
#include <ulvek/parser.h>
#include <ulvek/random.h>
#include <ulvek/sched.h>
#include <ulvek/seq_file.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/vmalloc.h>

#include <ulvek/bug.h>
#include <ulvek/hexdump.h>
#include <ulvek/panic.h>

#include "../internal.h"
#include "ext4.h"
#include "xattr.h"

// Mounts ext4 volumes, keeps their superblock current and takes them down again. ext4_fill_super
// turns the on-disk superblock and group descriptors into the ext4_volume_info hung on s_fs_info,
// checking each layer before the next is built on it; free_volume undoes whatever part exists, for
// failed mounts and for ext4_put_super. Options live as bits in s_mount_opt, driven by two tables
// that parse_options reads and ext4_render_options prints back. Sync, freeze, remount and unmount
// change the superblock record under its buffer lock, then send it out through write_super, which
// stamps the checksum last.
bool ext4_bg_has_super(super_block* sb, u32 group);

namespace {

// Slab of the in-memory inodes. ext4_init_fs creates it before the file system is registered, so
// ext4_alloc_inode can count on it by the time a mount is possible.
kmem_cache* ext4_inode_cachep;

// The per-CPU shares move independently, so their sum can be below zero for a moment. It is
// clamped, because -3 cast to u64 would read as a number close to 2^64 in statfs.
u64 sum_positive(percpu_counter* c) {
    s64 v = percpu_counter_sum(c);
    return v > 0 ? static_cast<u64>(v) : 0;
}

}  // namespace

// ---- checksums ----

u32 ext4_chksum(const ext4_volume_info* sbi, u32 crc, const void* data, unsigned len) {
    // The running crc is put straight into the driver's context and read back from there, with
    // neither an init nor a final step. So a result can be handed in as the next call's crc, which
    // is how ext4_group_desc_csum chains the group number and the descriptor. The caller must know
    // that s_chksum_driver is set.
    SHASH_DESC_ON_STACK(desc, sbi->s_chksum_driver);
    *static_cast<u32*>(shash_desc_ctx(desc)) = crc;
    ignore_result(crypto_shash_update(desc, static_cast<const u8*>(data), len));
    return *static_cast<u32*>(shash_desc_ctx(desc));
}

// The sum runs from the start of the record up to s_checksum itself, so storing the result does
// not change what was summed. Bytes behind that field are not covered.
static u32 ext4_superblock_csum(super_block* sb, const ext4_disk_super* es) {
    return ext4_chksum(EXT4_SB(sb), ~0u, es, __builtin_offsetof(ext4_disk_super, s_checksum));
}

// A volume without metadata checksums passes unexamined. The mount calls this right after loading
// the crc32c driver, before it acts on the options and sizes in the record.
bool ext4_superblock_csum_verify(super_block* sb, const ext4_disk_super* es) {
    if (!ext4_has_metadata_csum(sb)) return true;
    return es->s_checksum == ext4_superblock_csum(sb, es);
}

// This has to follow the last change to the record, with the buffer lock held, as write_super does
// it. A field changed afterwards would make the next mount refuse the superblock.
void ext4_superblock_csum_set(super_block* sb) {
    ext4_disk_super* es = EXT4_SB(sb)->s_es;
    if (!ext4_has_metadata_csum(sb)) return;
    es->s_checksum = ext4_superblock_csum(sb, es);
}

// Two schemes share one 16-bit field. With metadata checksums it is the low half of a crc32c
// seeded from the UUID; with the older uninit_bg feature it is a crc16 that starts with the UUID;
// with neither the result is 0. Both include the group number, so a descriptor that lands in
// another group's slot does not verify.
u16 ext4_group_desc_csum(super_block* sb, u32 group, ext4_group_desc* gdp) {
    ext4_volume_info* sbi = EXT4_SB(sb);
    const u32 offset = __builtin_offsetof(ext4_group_desc, bg_checksum);
    u32 le_group = group;
    if (ext4_has_metadata_csum(sb)) {
        // The checksum field lies inside the range summed here, so it is zeroed for the
        // calculation and put back. For that moment the shared descriptor is altered, which is why
        // ext4_check_descriptors and remount_rw_allowed call this under the group's lock.
        u16 saved = gdp->bg_checksum;
        gdp->bg_checksum = 0;
        u32 c = ext4_chksum(sbi, sbi->s_csum_seed, &le_group, 4);
        c = ext4_chksum(sbi, c, gdp, sbi->s_desc_size);
        gdp->bg_checksum = saved;
        return static_cast<u16>(c & 0xFFFF);
    }
    if (!ext4_has_ro_compat(sb, RO_COMPAT_UNINIT_BG)) return 0;
    const ext4_disk_super* es = sbi->s_es;
    // The crc16 scheme steps over the field instead of zeroing it: UUID, group number, the bytes
    // in front of the checksum, then those from two bytes further on when the descriptor is a long
    // one.
    u16 c = crc16(~0, es->s_uuid, sizeof(es->s_uuid));
    c = crc16(c, reinterpret_cast<const u8*>(&le_group), 4);
    c = crc16(c, reinterpret_cast<const u8*>(gdp), offset);
    const u8* p = reinterpret_cast<const u8*>(gdp) + offset + 2;
    // The high part counts only when the superblock declares it.
    if (ext4_has_incompat(sb, INCOMPAT_64BIT) && es->s_desc_size > EXT4_DESC_SIZE_32)
        c = crc16(c, p, es->s_desc_size - offset - 2);
    return c;
}

bool ext4_group_desc_csum_verify(super_block* sb, u32 group, ext4_group_desc* gdp) {
    // Leaving early matters: without either feature the computed value is 0, while the stored
    // field may hold something else, and the comparison would reject a volume that keeps no
    // checksums.
    if (!ext4_has_metadata_csum(sb) && !ext4_has_ro_compat(sb, RO_COMPAT_UNINIT_BG)) return true;
    return gdp->bg_checksum == ext4_group_desc_csum(sb, group, gdp);
}

// ---- descriptor fields ----

static bool wide_desc(super_block* sb) { return EXT4_SB(sb)->s_desc_size >= EXT4_DESC_SIZE_64; }

// The high halves exist in descriptors of at least 64 bytes. In a 32-byte descriptor the same
// offsets belong to the next group's entry, so they must not be read. With lo 0x10 and hi 1 the
// result is 0x100000010. The accessors below follow the same rule.
u64 ext4_block_bitmap(super_block* sb, const ext4_group_desc* bg) {
    return bg->bg_block_bitmap_lo | (wide_desc(sb) ? static_cast<u64>(bg->bg_block_bitmap_hi) << 32 : 0);
}
u64 ext4_inode_bitmap(super_block* sb, const ext4_group_desc* bg) {
    return bg->bg_inode_bitmap_lo | (wide_desc(sb) ? static_cast<u64>(bg->bg_inode_bitmap_hi) << 32 : 0);
}
u64 ext4_inode_table(super_block* sb, const ext4_group_desc* bg) {
    return bg->bg_inode_table_lo | (wide_desc(sb) ? static_cast<u64>(bg->bg_inode_table_hi) << 32 : 0);
}
// Counts are split into 16-bit halves, unlike the block numbers above: lo 5 with hi 1 gives 65536
// + 5 = 65541.
u32 ext4_free_group_clusters(super_block* sb, const ext4_group_desc* bg) {
    return bg->bg_free_blocks_count_lo | (wide_desc(sb) ? static_cast<u32>(bg->bg_free_blocks_count_hi) << 16 : 0);
}
u32 ext4_free_inodes_count(super_block* sb, const ext4_group_desc* bg) {
    return bg->bg_free_inodes_count_lo | (wide_desc(sb) ? static_cast<u32>(bg->bg_free_inodes_count_hi) << 16 : 0);
}
u32 ext4_used_dirs_count(super_block* sb, const ext4_group_desc* bg) {
    return bg->bg_used_dirs_count_lo | (wide_desc(sb) ? static_cast<u32>(bg->bg_used_dirs_count_hi) << 16 : 0);
}
u32 ext4_itable_unused_count(super_block* sb, const ext4_group_desc* bg) {
    return bg->bg_itable_unused_lo | (wide_desc(sb) ? static_cast<u32>(bg->bg_itable_unused_hi) << 16 : 0);
}

// Returns a pointer into a buffer that the volume itself holds, so the caller has nothing to
// release, and *bh gets the same buffer without an extra reference taken here. For a group out of
// range, or one whose block is not loaded, the error is logged, the result is null and *bh is left
// as it was.
ext4_group_desc* ext4_get_group_desc(super_block* sb, u32 group, buffer_head** bh) {
    ext4_volume_info* sbi = EXT4_SB(sb);
    // A group counted is a group described: resize publishes the count
    // after the descriptor.
    u32 groups = read_once(sbi->s_groups_count);
    // Keeps the slot lookup from being done ahead of the count. Otherwise a group just added by a
    // resize could pass the range test and then be looked up in an older table.
    smp_rmb();
    if (group >= groups) {
        ext4_error(sb, "block_group >= groups_count - block_group = %u, groups_count = %u", group,
                   sbi->s_groups_count);
        return nullptr;
    }
    // With 64 descriptors per block, group 130 gives block 130 >> 6 = 2 and slot 130 & 63 = 2. The
    // mask works because block size and descriptor size are both powers of two, which the mount
    // makes sure of.
    u32 desc_block = group >> sbi->s_desc_per_block_bits;
    u32 offset = group & (sbi->s_desc_per_block - 1);
    // RCU covers the array of pointers, which can be replaced while it is read. The buffer is used
    // after the unlock because the volume keeps its reference until free_volume.
    rcu_read_lock();
    buffer_head* b = rcu_dereference(sbi->s_group_desc)[desc_block];
    rcu_read_unlock();
    if (!b) {
        ext4_error(sb, "Group descriptor not loaded - block_group = %u, group_desc = %u, desc = %u", group,
                   desc_block, offset);
        return nullptr;
    }
    if (bh) *bh = b;
    return reinterpret_cast<ext4_group_desc*>(b->b_addr + offset * sbi->s_desc_size);
}

// ---- the superblock write ----

namespace {

// Writes the superblock: not waited for with rw 0, else a synchronous
// write with those request flags.
int write_super(super_block* sb, int rw) {
    ext4_volume_info* sbi = EXT4_SB(sb);
    buffer_head* sbh = sbi->s_sbh;
    // There is nothing to do before the buffer is read, or when a read-only mount sits on a
    // write-protected device. A read-only mount on a writable device does go on, since a remount
    // read-only sets MS_RDONLY before its last write.
    if (!sbh || (sb->s_flags & MS_RDONLY && bdev_read_only(sb->s_bdev))) return 0;
    // After a failed write the copy in memory is still the right one. The error mark is taken off
    // and the buffer declared up to date, so that the test after this write reports this write and
    // not the one before.
    if (buffer_flag(sbh, BUF_WRITE_ERROR)) {
        ext4_msg(sb, KERN_ERR, "previous I/O error to superblock detected");
        clear_buffer_flag(sbh, BUF_WRITE_ERROR);
        set_buffer_flag(sbh, BUF_UPTODATE);
    }
    // The buffer may be on its way to the disk (written back without a
    // journal): changed under the transfer, the disk could get a
    // superblock whose checksum does not match. Its lock waits that out.
    lock_buffer(sbh);
    // A read-only mount leaves the write time alone here, so ext4_fill_super sets it by hand after
    // an orphan clean-up on such a mount.
    if (!(sb->s_flags & MS_RDONLY)) sbi->s_es->s_wtime = static_cast<u32>(get_seconds());
    // The lifetime total is rebuilt each time from the value read at mount plus what this session
    // wrote. Adding to the field instead would count the session again with each write of the
    // superblock.
    if (sb->s_bdev->bd_part) sbi->s_es->s_kbytes_written = sbi->s_kbytes_written + ext4_session_write_kbytes(sb);
    ext4_superblock_csum_set(sb);
    unlock_buffer(sbh);
    mark_buffer_dirty(sbh);
    // With rw 0 the buffer is left dirty for ordinary writeback, and the 0 returned says nothing
    // about whether it reached the disk.
    if (!rw) return 0;
    int err = __sync_dirty_buffer(sbh, rw);
    if (buffer_flag(sbh, BUF_WRITE_ERROR)) {
        ext4_msg(sb, KERN_ERR, "I/O error while writing superblock");
        clear_buffer_flag(sbh, BUF_WRITE_ERROR);
        set_buffer_flag(sbh, BUF_UPTODATE);
    }
    return err;
}

}  // namespace

int ext4_commit_super(super_block* sb, int sync) { return write_super(sb, sync ? WRITE_SYNC : 0); }

// The last write of a mount, a remount read-only or a freeze (the one that
// marks the volume clean): through the disk's cache, or a power cut could
// leave the disk saying it is still in use, or in need of recovery.
static int ext4_commit_super_through(super_block* sb) {
    return write_super(sb, test_opt(sb, MNT_BARRIER) ? WRITE_FUA : WRITE_SYNC);
}

namespace {

// Revision 0 implies the first free inode and the inode size, while later revisions read them from
// the record. The old values are therefore filled in together with the new level; a record raised
// without them would be refused or misread by ext4_fill_super at the next mount.
void ext4_update_dynamic_rev(super_block* sb) {
    ext4_disk_super* es = EXT4_SB(sb)->s_es;
    if (es->s_rev_level) return;
    ext4_warning(sb, "updating to rev %d because of new feature flag, running e2fsck is recommended", 1);
    es->s_first_ino = EXT4_GOOD_OLD_FIRST_INO;
    es->s_inode_size = EXT4_GOOD_OLD_INODE_SIZE;
    es->s_rev_level = 1;
}

// The member pointer picks which feature word to change, so both public setters share one path.
// When the wanted bits are all present it returns without touching or dirtying anything. The
// change object lives until the return and so spans the revision update as well as the new bits.
void set_feature(super_block* sb, u32 ext4_disk_super::*field, u32 f) {
    ext4_disk_super* es = EXT4_SB(sb)->s_es;
    if ((es->*field & f) == f) return;
    ext4_sb_change change(sb);
    ext4_update_dynamic_rev(sb);
    es->*field |= f;
}

}  // namespace

void ext4_set_compat(super_block* sb, u32 f) { set_feature(sb, &ext4_disk_super::s_feature_compat, f); }
void ext4_set_ro_compat(super_block* sb, u32 f) { set_feature(sb, &ext4_disk_super::s_feature_ro_compat, f); }

// ---- super-block operations ----

static inode* ext4_alloc_inode(super_block*) {
    // GFP_NOFS keeps memory reclaim from calling back into the file system, which may hold locks
    // or an open transaction at this point.
    auto* ei = static_cast<ext4_incore_inode*>(kmem_cache_alloc(ext4_inode_cachep, GFP_NOFS));
    if (!ei) return nullptr;
    // Everything except the embedded vfs_inode is cleared, in two pieces. The first starts at
    // i_data, with a length counted from the start of the record, so i_data has to stay its first
    // member. vfs_inode is skipped because init_once prepared its locks and lists when the slab
    // object was created, and zeroing would wreck them.
    memset(ei->i_data, 0, __builtin_offsetof(ext4_incore_inode, vfs_inode));
    memset(reinterpret_cast<u8*>(&ei->vfs_inode) + sizeof(inode), 0,
           sizeof(ext4_incore_inode) - __builtin_offsetof(ext4_incore_inode, vfs_inode) - sizeof(inode));
    init_rwsem(&ei->xattr_sem);
    init_rwsem(&ei->i_data_sem);
    ext4_es_init_tree(&ei->i_es);
    INIT_LIST_HEAD(&ei->i_orphan);
    spin_lock_init(&ei->i_raw_lock);
    spin_lock_init(&ei->i_block_reservation_lock);
    INIT_LIST_HEAD(&ei->i_prealloc_list);
    spin_lock_init(&ei->i_prealloc_lock);
    spin_lock_init(&ei->i_completed_io_lock);
    INIT_LIST_HEAD(&ei->i_rsv_conversion_list);
    INIT_WORK(&ei->i_rsv_conversion_work, ext4_end_io_rsv_work);
    ei->i_last_alloc_group = ~0u;
    return &ei->vfs_inode;
}

// Runs after a grace period, since a lockless path walk may still be looking at the inode when
// ext4_destroy_inode is called. Freeing the slot at once would let it be reused under that reader.
static void ext4_i_callback(rcu_callback* head) {
    inode* i = container_of(head, inode, i_rcu);
    kmem_cache_free(ext4_inode_cachep, EXT4_I(i));
}

static void ext4_destroy_inode(inode* i) {
    // An inode still on the orphan list is freed under the list's feet:
    // say so loudly, with the record, so that the bug can be found.
    ext4_incore_inode* ei = EXT4_I(i);
    if (!list_empty(&ei->i_orphan)) {
        ext4_msg(i->i_sb, KERN_ERR, "Inode %lu (%p): orphan list check failed!", i->i_ino, static_cast<void*>(ei));
        print_hex_dump(KERN_INFO, "", DUMP_PREFIX_ADDRESS, 16, 4, ei, sizeof(*ei), true);
        dump_stack();
    }
    call_rcu(&i->i_rcu, ext4_i_callback);
}

static int ext4_statfs(dentry* d, kstatfs* buf) {
    super_block* sb = d->d_sb;
    ext4_volume_info* sbi = EXT4_SB(sb);
    ext4_disk_super* es = sbi->s_es;
    // Clusters promised to delayed writes are as good as taken.
    const u64 free_clusters = sum_positive(&sbi->s_freeclusters_counter);
    const u64 dirty = sum_positive(&sbi->s_dirtyclusters_counter);
    const u64 free = free_clusters > dirty ? free_clusters - dirty : 0;
    // In blocks: the reserved block count need not be whole clusters.
    const u64 resv = ext4_r_blocks_count(es) + (static_cast<u64>(atomic64_read(&sbi->s_resv_clusters)) << sbi->s_cluster_bits);
    buf->f_type = EXT4_SUPER_MAGIC;
    buf->f_bsize = static_cast<long>(sb->s_blocksize);
    // "minixdf" counts the metadata as part of the volume.
    const u64 overhead = test_opt(sb, MNT_MINIXDF) ? 0 : static_cast<u64>(sbi->s_overhead) << sbi->s_cluster_bits;
    buf->f_blocks = ext4_blocks_count(es) - overhead;
    buf->f_bfree = free << sbi->s_cluster_bits;
    buf->f_bavail = buf->f_bfree > resv ? buf->f_bfree - resv : 0;
    buf->f_files = es->s_inodes_count;
    buf->f_ffree = sum_positive(&sbi->s_freeinodes_counter);
    buf->f_namelen = EXT4_NAME_LEN;
    u32 fsid[4];
    memcpy(fsid, es->s_uuid, 16);
    // The UUID's two 64-bit halves folded into one.
    buf->f_fsid[0] = static_cast<int>(fsid[0] ^ fsid[2]);
    buf->f_fsid[1] = static_cast<int>(fsid[1] ^ fsid[3]);
    return 0;
}

namespace {

// How the parser treats an option of the generic table.
enum : u32 {
    // OPTF_SET and OPTF_CLEAR give the direction of a switch. OPTF_CLEAR_ERR drops an earlier
    // errors= choice first, OPTF_DATAJ replaces the whole data-mode field, OPTF_GTE0 refuses a
    // negative value, OPTF_STRING keeps the value from being read as a number, and OPTF_EXPLICIT
    // records that delalloc was asked for by name.
    OPTF_SET = 0x001, OPTF_CLEAR = 0x002, OPTF_NOSUPPORT = 0x004, OPTF_EXPLICIT = 0x008, OPTF_CLEAR_ERR = 0x010,
    OPTF_GTE0 = 0x020, OPTF_DATAJ = 0x080, OPTF_NO_EXT2 = 0x100, OPTF_NO_EXT3 = 0x200, OPTF_STRING = 0x400,
};

// The tokens up to Opt_max_dir_size_kb have a row in mount_opts; those after it are dealt with by
// the first switch of parse_options. Opt_err has neither, so a word that matches no pattern ends
// as an unrecognized option.
enum {
    Opt_minixdf, Opt_bsddf, Opt_grpid, Opt_nogrpid, Opt_block_validity, Opt_noblock_validity, Opt_dioread_nolock,
    Opt_dioread_lock, Opt_discard, Opt_nodiscard, Opt_delalloc, Opt_nodelalloc, Opt_nojournal_checksum,
    Opt_journal_checksum, Opt_journal_async_commit, Opt_noload, Opt_err_panic, Opt_err_ro, Opt_err_cont,
    Opt_data_err_abort, Opt_data_err_ignore, Opt_barrier, Opt_nobarrier, Opt_noauto_da_alloc, Opt_auto_da_alloc,
    Opt_noinit_itable, Opt_commit, Opt_max_batch_time, Opt_min_batch_time, Opt_inode_readahead_blks,
    Opt_init_itable, Opt_dax, Opt_stripe, Opt_resuid, Opt_resgid, Opt_journal_dev, Opt_journal_path,
    Opt_journal_ioprio, Opt_data_journal, Opt_data_ordered, Opt_data_writeback, Opt_user_xattr, Opt_nouser_xattr,
    Opt_acl, Opt_noacl, Opt_nouid32, Opt_debug, Opt_quota, Opt_max_dir_size_kb,
    // Handled before the table.
    Opt_sb, Opt_abort, Opt_i_version, Opt_lazytime, Opt_nolazytime, Opt_removed, Opt_ro, Opt_err,
};

// Several spellings may map to one token, and their order counts: rendered_name takes the first
// one without a value, so "grpid" is what /proc shows for "bsdgroups". The entry with the null
// pattern ends the list and must stay last.
constinit const option_pattern tokens[] = {
    {Opt_minixdf, "minixdf"}, {Opt_bsddf, "bsddf"}, {Opt_grpid, "grpid"}, {Opt_grpid, "bsdgroups"},
    {Opt_nogrpid, "nogrpid"}, {Opt_nogrpid, "sysvgroups"}, {Opt_block_validity, "block_validity"},
    {Opt_noblock_validity, "noblock_validity"}, {Opt_dioread_nolock, "dioread_nolock"},
    {Opt_dioread_lock, "dioread_lock"}, {Opt_dioread_lock, "nodioread_nolock"}, {Opt_discard, "discard"},
    {Opt_nodiscard, "nodiscard"}, {Opt_delalloc, "delalloc"}, {Opt_nodelalloc, "nodelalloc"},
    {Opt_nojournal_checksum, "nojournal_checksum"}, {Opt_journal_checksum, "journal_checksum"},
    {Opt_journal_async_commit, "journal_async_commit"}, {Opt_noload, "norecovery"}, {Opt_noload, "noload"},
    {Opt_err_panic, "errors=panic"}, {Opt_err_ro, "errors=remount-ro"}, {Opt_err_cont, "errors=continue"},
    {Opt_data_err_abort, "data_err=abort"}, {Opt_data_err_ignore, "data_err=ignore"},
    {Opt_barrier, "barrier=%u"}, {Opt_barrier, "barrier"}, {Opt_nobarrier, "nobarrier"},
    {Opt_noauto_da_alloc, "noauto_da_alloc"}, {Opt_auto_da_alloc, "auto_da_alloc=%u"},
    {Opt_auto_da_alloc, "auto_da_alloc"}, {Opt_noinit_itable, "noinit_itable"}, {Opt_commit, "commit=%u"},
    {Opt_max_batch_time, "max_batch_time=%u"}, {Opt_min_batch_time, "min_batch_time=%u"},
    {Opt_inode_readahead_blks, "inode_readahead_blks=%u"}, {Opt_init_itable, "init_itable=%u"},
    {Opt_init_itable, "init_itable"}, {Opt_dax, "dax"}, {Opt_stripe, "stripe=%u"}, {Opt_resuid, "resuid=%u"},
    {Opt_resgid, "resgid=%u"}, {Opt_journal_dev, "journal_dev=%u"}, {Opt_journal_path, "journal_path=%s"},
    {Opt_journal_ioprio, "journal_ioprio=%u"}, {Opt_data_journal, "data=journal"},
    {Opt_data_ordered, "data=ordered"}, {Opt_data_writeback, "data=writeback"}, {Opt_user_xattr, "user_xattr"},
    {Opt_nouser_xattr, "nouser_xattr"}, {Opt_acl, "acl"}, {Opt_noacl, "noacl"}, {Opt_nouid32, "nouid32"},
    {Opt_debug, "debug"}, {Opt_quota, "quota"}, {Opt_quota, "usrquota"}, {Opt_quota, "grpquota"},
    {Opt_quota, "noquota"}, {Opt_quota, "usrjquota=%s"}, {Opt_quota, "grpjquota=%s"},
    {Opt_quota, "usrjquota="}, {Opt_quota, "grpjquota="}, {Opt_quota, "jqfmt=vfsold"},
    {Opt_quota, "jqfmt=vfsv0"}, {Opt_quota, "jqfmt=vfsv1"}, {Opt_max_dir_size_kb, "max_dir_size_kb=%u"},
    {Opt_sb, "sb=%u"}, {Opt_abort, "abort"}, {Opt_i_version, "i_version"}, {Opt_lazytime, "lazytime"},
    {Opt_nolazytime, "nolazytime"}, {Opt_removed, "oldalloc"}, {Opt_removed, "orlov"}, {Opt_removed, "nobh"},
    {Opt_removed, "bh"}, {Opt_removed, "mblk_io_submit"}, {Opt_removed, "nomblk_io_submit"},
    {Opt_removed, "check=none"}, {Opt_removed, "nocheck"}, {Opt_removed, "reservation"},
    {Opt_removed, "noreservation"}, {Opt_removed, "journal=%u"}, {Opt_ro, "ro"},
    {Opt_err, nullptr},
};

// An option of the generic table; the table's order is also the order of
// the rendered list.
struct mount_opt_spec {
    int token;
    // Bits in s_mount_opt. Zero means that the option has its own case in parse_options or is not
    // supported; ext4_render_options passes over such rows.
    u32 bits;
    u32 flags;
};

constexpr u32 NO_EXT23 = OPTF_NO_EXT2 | OPTF_NO_EXT3;
// These bits stay out of s_mount_opt: the row that uses them is OPTF_NOSUPPORT, and the parser
// leaves such a row before applying its bits.
constexpr u32 QUOTA_BITS = 0x00380000;

// A switch usually has two rows over the same bit, one for each direction, so that either state
// can be accepted and printed. A new switch needs its patterns in tokens as well, or it can be
// neither typed nor rendered.
constinit const mount_opt_spec mount_opts[] = {
    {Opt_minixdf, MNT_MINIXDF, OPTF_SET},
    {Opt_bsddf, MNT_MINIXDF, OPTF_CLEAR},
    {Opt_grpid, MNT_GRPID, OPTF_SET},
    {Opt_nogrpid, MNT_GRPID, OPTF_CLEAR},
    {Opt_block_validity, MNT_BLOCK_VALIDITY, OPTF_SET},
    {Opt_noblock_validity, MNT_BLOCK_VALIDITY, OPTF_CLEAR},
    {Opt_dioread_nolock, MNT_DIOREAD_NOLOCK, OPTF_SET | NO_EXT23},
    {Opt_dioread_lock, MNT_DIOREAD_NOLOCK, OPTF_CLEAR | NO_EXT23},
    {Opt_discard, MNT_DISCARD, OPTF_SET},
    {Opt_nodiscard, MNT_DISCARD, OPTF_CLEAR},
    {Opt_delalloc, MNT_DELALLOC, OPTF_SET | OPTF_EXPLICIT | NO_EXT23},
    {Opt_nodelalloc, MNT_DELALLOC, OPTF_CLEAR | NO_EXT23},
    {Opt_nojournal_checksum, MNT_JOURNAL_CHECKSUM, OPTF_CLEAR | NO_EXT23},
    {Opt_journal_checksum, MNT_JOURNAL_CHECKSUM, OPTF_SET | NO_EXT23},
    {Opt_journal_async_commit, MNT_JOURNAL_ASYNC_COMMIT | MNT_JOURNAL_CHECKSUM, OPTF_SET | NO_EXT23},
    {Opt_noload, MNT_NOLOAD, OPTF_SET | OPTF_NO_EXT2},
    {Opt_err_panic, MNT_ERRORS_PANIC, OPTF_SET | OPTF_CLEAR_ERR},
    {Opt_err_ro, MNT_ERRORS_RO, OPTF_SET | OPTF_CLEAR_ERR},
    {Opt_err_cont, MNT_ERRORS_CONT, OPTF_SET | OPTF_CLEAR_ERR},
    {Opt_data_err_abort, MNT_DATA_ERR_ABORT, OPTF_SET | OPTF_NO_EXT2},
    {Opt_data_err_ignore, MNT_DATA_ERR_ABORT, OPTF_CLEAR | OPTF_NO_EXT2},
    {Opt_barrier, MNT_BARRIER, OPTF_SET},
    {Opt_nobarrier, MNT_BARRIER, OPTF_CLEAR},
    {Opt_noauto_da_alloc, MNT_NOAUTO_DA_ALLOC, OPTF_SET},
    {Opt_auto_da_alloc, MNT_NOAUTO_DA_ALLOC, OPTF_CLEAR},
    {Opt_noinit_itable, MNT_INIT_ITABLE, OPTF_CLEAR},
    {Opt_commit, 0, OPTF_GTE0},
    {Opt_max_batch_time, 0, OPTF_GTE0},
    {Opt_min_batch_time, 0, OPTF_GTE0},
    {Opt_inode_readahead_blks, 0, OPTF_GTE0},
    {Opt_init_itable, 0, OPTF_GTE0},
    {Opt_dax, 0, OPTF_SET},
    {Opt_stripe, 0, OPTF_GTE0},
    {Opt_resuid, 0, OPTF_GTE0},
    {Opt_resgid, 0, OPTF_GTE0},
    {Opt_journal_dev, 0, OPTF_GTE0},
    {Opt_journal_path, 0, OPTF_STRING},
    {Opt_journal_ioprio, 0, OPTF_GTE0},
    {Opt_data_journal, MNT_JOURNAL_DATA, OPTF_DATAJ | OPTF_NO_EXT2},
    {Opt_data_ordered, MNT_ORDERED_DATA, OPTF_DATAJ | OPTF_NO_EXT2},
    {Opt_data_writeback, MNT_WRITEBACK_DATA, OPTF_DATAJ | OPTF_NO_EXT2},
    {Opt_user_xattr, MNT_USER_XATTR, OPTF_SET},
    {Opt_nouser_xattr, MNT_USER_XATTR, OPTF_CLEAR},
    {Opt_acl, 0, OPTF_NOSUPPORT},
    {Opt_noacl, 0, OPTF_NOSUPPORT},
    {Opt_nouid32, MNT_NOUID32, OPTF_SET},
    {Opt_debug, MNT_DEBUG, OPTF_SET},
    {Opt_quota, QUOTA_BITS, OPTF_NOSUPPORT},
    {Opt_max_dir_size_kb, 0, OPTF_GTE0},
};

// The name a row renders as: its token's first pattern without a value.
const char* rendered_name(int token) {
    // For Opt_barrier the first pattern, "barrier=%u", is passed over and "barrier" returned. A
    // token whose patterns all take a value, such as Opt_commit, gives null.
    for (const option_pattern* t = tokens; t->pattern; ++t)
        if (t->token == token && !strchr(t->pattern, '=')) return t->pattern;
    return nullptr;
}

}  // namespace

// Every item is printed with its separator in front, so the text can be appended to a list that
// already has entries. The mount table uses commas, the file form newlines.
void ext4_render_options(seq_file* m, super_block* sb, bool file) {
    ext4_volume_info* sbi = EXT4_SB(sb);
    const ext4_disk_super* es = sbi->s_es;
    const char sep = file ? '\n' : ',';
    // The file lists every option; the mount table what differs from the
    // volume's defaults.
    const u32 def = file ? 0 : sbi->s_def_mount_opt;
    if (sbi->s_sb_block != 1) seq_printf(m, "%csb=%llu", sep, static_cast<unsigned long long>(sbi->s_sb_block));
    for (const mount_opt_spec& r : mount_opts) {
        // The errors= rows are left out here because they are compared below with the superblock's
        // own setting and not with the default bits.
        if (!(r.flags & (OPTF_SET | OPTF_CLEAR)) || (r.flags & OPTF_CLEAR_ERR) || !r.bits) continue;
        u32 have = sbi->s_mount_opt & r.bits;
        if (have == (def & r.bits)) continue;
        const char* name = rendered_name(r.token);
        // A positive name needs all of its row's bits, which matters for journal_async_commit with
        // its two. If delalloc is the default and the volume was mounted with nodelalloc, have is
        // 0: the delalloc row stays silent and the nodelalloc row prints.
        if (name && ((r.flags & OPTF_SET) ? have == r.bits : have == 0)) seq_printf(m, "%c%s", sep, name);
    }
    if (file || sbi->s_resuid || es->s_def_resuid) seq_printf(m, "%cresuid=%u", sep, sbi->s_resuid);
    if (file || sbi->s_resgid || es->s_def_resgid) seq_printf(m, "%cresgid=%u", sep, sbi->s_resgid);
    // The file shows every error behaviour set; the mount table the one
    // the superblock does not ask for already.
    const u16 errs = file ? 0 : es->s_errors;
    // The codes are those ext4_fill_super decodes: 1 continue, 2 read-only, 3 panic. A superblock
    // with some other code mounts as remount-ro, and that is shown, since the code is not 2.
    if (test_opt(sb, MNT_ERRORS_RO) && errs != 2) seq_printf(m, "%cerrors=remount-ro", sep);
    if (test_opt(sb, MNT_ERRORS_CONT) && errs != 1) seq_printf(m, "%cerrors=continue", sep);
    if (test_opt(sb, MNT_ERRORS_PANIC) && errs != 3) seq_printf(m, "%cerrors=panic", sep);
    // The values that suppress an item here and below (5 seconds, 15000, 32, 10) repeat the
    // defaults set in ext4_fill_super. Change one without the other and the mount table would hide
    // a real setting or show a default.
    if (file || sbi->s_commit_interval != 5 * HZ) seq_printf(m, "%ccommit=%lu", sep, sbi->s_commit_interval / HZ);
    if (file || sbi->s_min_batch_time) seq_printf(m, "%cmin_batch_time=%u", sep, sbi->s_min_batch_time);
    if (file || sbi->s_max_batch_time != 15000) seq_printf(m, "%cmax_batch_time=%u", sep, sbi->s_max_batch_time);
    if (sb->s_flags & MS_I_VERSION) seq_printf(m, "%ci_version", sep);
    if (file || sbi->s_stripe) seq_printf(m, "%cstripe=%u", sep, sbi->s_stripe);
    // The data mode is a field and not a set of switches, so it is compared as a whole and printed
    // once.
    if ((sbi->s_mount_opt ^ def) & MNT_DATA_FLAGS) {
        switch (sbi->s_mount_opt & MNT_DATA_FLAGS) {
        case MNT_JOURNAL_DATA: seq_printf(m, "%cdata=journal", sep); break;
        case MNT_ORDERED_DATA: seq_printf(m, "%cdata=ordered", sep); break;
        case MNT_WRITEBACK_DATA: seq_printf(m, "%cdata=writeback", sep); break;
        }
    }
    if (file || sbi->s_inode_readahead_blks != 32)
        seq_printf(m, "%cinode_readahead_blks=%u", sep, sbi->s_inode_readahead_blks);
    if (test_opt(sb, MNT_INIT_ITABLE) && (file || sbi->s_li_wait_mult != 10))
        seq_printf(m, "%cinit_itable=%u", sep, sbi->s_li_wait_mult);
    if (file || sbi->s_max_dir_size_kb) seq_printf(m, "%cmax_dir_size_kb=%u", sep, sbi->s_max_dir_size_kb);
}

static int ext4_show_options(seq_file* m, dentry* root) {
    ext4_render_options(m, root->d_sb, false);
    return 0;
}

static void ext4_put_super(super_block* sb);

static int ext4_setup_rw(super_block* sb);
static void ext4_write_counts(super_block* sb);

static int ext4_sync_fs(super_block* sb, int wait) {
    if (sb->s_flags & MS_RDONLY) return 0;
    ext4_volume_info* sbi = EXT4_SB(sb);
    // Queued conversions of unwritten extents change metadata through the journal. They must
    // finish before the commit below picks its target, or their changes would miss this sync.
    if (sbi->rsv_conversion_wq) flush_workqueue(sbi->rsv_conversion_wq);
    int ret = 0;
    bool flush = wait && test_opt(sb, MNT_BARRIER);
    if (jbd2_journal* j = sbi->s_journal) {
        // The log holds everything once the running transaction commits;
        // a commit that flushes the disk's cache itself leaves nothing to do.
        read_lock(&j->state_rwlock);
        // The lock keeps the running transaction from going away between the test and the read of
        // its number. With none running, the last finished one is the target.
        tid_t target = j->j_running_transaction ? j->j_running_transaction->seq : j->done_tid;
        read_unlock(&j->state_rwlock);
        // When that commit will send a cache flush itself, a second one from here would only cost
        // time.
        if (flush && jbd2_trans_will_send_data_barrier(j, target)) flush = false;
        // Without wait the commit is merely started; the result is then 0 whatever becomes of it.
        if (jbd2_journal_start_commit(j, &target) && wait) ret = jbd2_log_wait_commit(j, target);
    } else {
        // The metadata lives in the disk's own cache of blocks: it goes
        // out before the flush, not after it.
        if (wait) ret = sync_blockdev(sb->s_bdev);
        ext4_write_counts(sb);
        int err = ext4_commit_super(sb, wait);
        // The first failure is the one returned, but the later steps still run, so as much as
        // possible reaches the disk.
        if (!ret) ret = err;
    }
    // What was written stays in the disk's cache until it is flushed.
    if (flush) {
        int err = blkdev_issue_flush(sb->s_bdev, GFP_KERNEL, nullptr);
        if (!ret) ret = err;
    }
    return ret;
}

// A frozen volume is left as a clean unmount would leave it: the log
// written home and empty, the superblock saying so on the disk itself.
static int ext4_freeze(super_block* sb) {
    if (sb->s_flags & MS_RDONLY) return 0;
    ext4_volume_info* sbi = EXT4_SB(sb);
    jbd2_journal* j = sbi->s_journal;
    int err = 0;
    if (j) {
        // Stops new journal handles, so that the log stays empty between the flush and the
        // superblock write. It is undone below on the error path too, or later writers would hang.
        jbd2_journal_lock_updates(j);
        err = jbd2_journal_flush(j);
    }
    if (!err) {
        lock_buffer(sbi->s_sbh);
        // The flag asks the next mount to replay the log. It goes away only after a successful
        // flush; when the flush fails it stays, and the log is still replayed after a crash.
        sbi->s_es->s_feature_incompat &= ~INCOMPAT_RECOVERY_PENDING;
        unlock_buffer(sbi->s_sbh);
        err = ext4_commit_super_through(sb);
    }
    if (j) jbd2_journal_unlock_updates(j);
    return err;
}

static int ext4_unfreeze(super_block* sb) {
    if (sb->s_flags & MS_RDONLY) return 0;
    ext4_volume_info* sbi = EXT4_SB(sb);
    if (sbi->s_journal) {
        lock_buffer(sbi->s_sbh);
        // The flag has to be back before new transactions fill the log, because a crash after the
        // thaw needs a replay again. Without a journal there is nothing to mark, and only the
        // record is written.
        sbi->s_es->s_feature_incompat |= INCOMPAT_RECOVERY_PENDING;
        unlock_buffer(sbi->s_sbh);
    }
    ignore_result(ext4_commit_super(sb, 1));
    return 0;
}

namespace {
int parse_options(super_block* sb, char* options, bool remount, int* journal_ioprio);
bool check_data_journal_options(super_block* sb);
}  // namespace

constexpr int DEFAULT_JOURNAL_IOPRIO = IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 3);

// The commit thread's I/O priority, the default while it has none of its own.
static int journal_thread_ioprio(jbd2_journal* j) {
    task_struct* t = j->commit_thread;
    if (!t) return DEFAULT_JOURNAL_IOPRIO;
    // The task lock keeps the thread's I/O context in place while its priority is read.
    task_lock(t);
    int prio = t->io_ctx ? t->io_ctx->io_priority : DEFAULT_JOURNAL_IOPRIO;
    task_unlock(t);
    return prio;
}

static void set_journal_ioprio(jbd2_journal* j, int prio) {
    if (j->commit_thread) ignore_result(set_task_ioprio(j->commit_thread, prio));
}

// What a refused remount puts back.
struct remount_saved {
    // Holds the tunables that parse_options can change during a remount. A new option kept in the
    // volume record needs a member here, a copy in the constructor and a line in restore, or a
    // refused remount would leave it half applied.
    unsigned long s_flags, commit_interval;
    u32 opt, opt2, resuid, resgid, min_batch, max_batch, li_wait_mult, stripe, readahead, max_dir_size_kb;

    explicit remount_saved(super_block* sb) {
        const ext4_volume_info* sbi = EXT4_SB(sb);
        s_flags = sb->s_flags;
        commit_interval = sbi->s_commit_interval;
        opt = sbi->s_mount_opt;
        opt2 = sbi->s_mount_opt2;
        resuid = sbi->s_resuid;
        resgid = sbi->s_resgid;
        min_batch = sbi->s_min_batch_time;
        max_batch = sbi->s_max_batch_time;
        li_wait_mult = sbi->s_li_wait_mult;
        stripe = sbi->s_stripe;
        readahead = sbi->s_inode_readahead_blks;
        max_dir_size_kb = sbi->s_max_dir_size_kb;
    }
    void restore(super_block* sb) const {
        ext4_volume_info* sbi = EXT4_SB(sb);
        constexpr unsigned long parsed = MS_LAZYTIME | MS_I_VERSION;  // the flags options set
        // Only the two flags that options set are put back. MS_RDONLY keeps its present value,
        // because remount_apply may already have turned the volume read-only when a later step
        // failed.
        sb->s_flags = (sb->s_flags & ~parsed) | (s_flags & parsed);
        sbi->s_commit_interval = commit_interval;
        sbi->s_mount_opt = opt;
        sbi->s_mount_opt2 = opt2;
        sbi->s_resuid = resuid;
        sbi->s_resgid = resgid;
        sbi->s_min_batch_time = min_batch;
        sbi->s_max_batch_time = max_batch;
        sbi->s_li_wait_mult = li_wait_mult;
        sbi->s_stripe = stripe;
        sbi->s_inode_readahead_blks = readahead;
        sbi->s_max_dir_size_kb = max_dir_size_kb;
    }
};

static int remount_apply(super_block* sb, int* flags);

static int ext4_remount(super_block* sb, int* flags, char* options) {
    ext4_volume_info* sbi = EXT4_SB(sb);
    // A refused option leaves the mount as it was.
    const remount_saved saved(sb);
    // parse_options cuts the string at its commas, so the closing message needs a copy of its own.
    // If the copy cannot be made the remount goes on and logs an empty list.
    char* given = options ? kstrdup(options, GFP_KERNEL) : nullptr;
    // Starting from the thread's present priority means that a remount that does not mention
    // journal_ioprio leaves it unchanged.
    int journal_ioprio = sbi->s_journal ? journal_thread_ioprio(sbi->s_journal) : DEFAULT_JOURNAL_IOPRIO;
    bool ok = parse_options(sb, options, true, &journal_ioprio);
    // Checksumming of a live log cannot be switched, so the bit is set back to its old value. The
    // request is logged and the rest of the remount goes ahead.
    if (ok && ((sbi->s_mount_opt ^ saved.opt) & MNT_JOURNAL_CHECKSUM)) {
        ext4_msg(sb, KERN_ERR, "changing journal_checksum during remount not supported; ignoring");
        sbi->s_mount_opt = (sbi->s_mount_opt & ~MNT_JOURNAL_CHECKSUM) | (saved.opt & MNT_JOURNAL_CHECKSUM);
    }
    // A remount cannot move to another data mode, so this catches a volume already in data=journal
    // that is now asked for delalloc or dioread_nolock.
    if (!ok || ((sbi->s_mount_opt & MNT_DATA_FLAGS) == MNT_JOURNAL_DATA && !check_data_journal_options(sb))) {
        saved.restore(sb);
        kfree(given);
        return -EINVAL;
    }
    // "abort" merely sets a flag in the parser. It is acted on here, after the options as a whole
    // were accepted, so that a bad string does not abort the volume as a side effect.
    if (sbi->s_mount_flags & MF_FS_ABORTED) __ext4_abort(sb, __func__, __LINE__, "Abort forced by user");
    if (sbi->s_journal) set_journal_ioprio(sbi->s_journal, journal_ioprio);
    int err = remount_apply(sb, flags);
    // The option may have come or gone.
    if (!err) err = ext4_setup_system_zone(sb);
    // Without a journal nothing else puts the superblock of a writable
    // volume on the disk: it goes now, with the counts of the moment.
    if (!err && !sbi->s_journal && !(saved.s_flags & MS_RDONLY) && !(sb->s_flags & MS_RDONLY)) {
        // saved.s_flags and the present flags must both be writable: a change in either direction
        // has already written the superblock in remount_apply.
        ext4_write_counts(sb);
        err = ext4_commit_super(sb, 1);
    }
    if (err) {
        saved.restore(sb);
    } else {
        ext4_msg(sb, KERN_INFO, "re-mounted. Opts: %s", given ? given : "");
    }
    kfree(given);
    return err;
}

// A read-only volume may turn writable when nothing a write would build
// on is known to be damaged: every group descriptor checks, and no orphan
// waits (removing orphans is a mount's work, with nothing else running).
static int remount_rw_allowed(super_block* sb) {
    ext4_volume_info* sbi = EXT4_SB(sb);
    // Asks for the stricter, writable set of features. A volume marked permanently read-only
    // passes this call, but ext4_setup_rw then finds MS_RDONLY set by the same check and returns
    // -EROFS.
    if (!ext4_feature_set_ok(sb, false)) return -EROFS;
    if (sbi->s_es->s_rev_level > 1) {
        ext4_msg(sb, KERN_ERR, "revision level too high, forcing read-only mode");
        return -EROFS;
    }
    for (u32 g = 0; g < sbi->s_groups_count; g++) {
        ext4_group_desc* gdp = ext4_get_group_desc(sb, g, nullptr);
        if (!gdp) return -EINVAL;
        // Groups share the locks by remainder: 3 and 11 both use lock 3. The lock is needed even
        // to verify, because the checksum routine briefly zeroes the stored field.
        spin_lock(&sbi->s_group_locks[g % 8]);
        bool ok = ext4_group_desc_csum_verify(sb, g, gdp);
        // Both numbers are taken under the lock for the message that is printed after it is
        // dropped.
        u16 stored = gdp->bg_checksum, want = ok ? stored : ext4_group_desc_csum(sb, g, gdp);
        spin_unlock(&sbi->s_group_locks[g % 8]);
        if (!ok) {
            ext4_msg(sb, KERN_ERR, "ext4_remount: Checksum for group %u failed (%u!=%u)", g, want, stored);
            return -EINVAL;
        }
    }
    if (sbi->s_es->s_last_orphan) {
        ext4_msg(sb, KERN_WARNING,
                 "Couldn't remount RDWR because of unprocessed orphan inode list.  Please umount/remount instead");
        return -EINVAL;
    }
    return 0;
}

// The remount's change of state once its options are in place.
static int remount_apply(super_block* sb, int* flags) {
    ext4_volume_info* sbi = EXT4_SB(sb);
    if (sbi->s_journal) ext4_init_journal_params(sb, sbi->s_journal);
    // The options decide lazy time updates and version counting, whatever
    // the call's flags say.
    constexpr unsigned long parsed = MS_LAZYTIME | MS_I_VERSION;
    *flags = (*flags & ~static_cast<int>(parsed)) | static_cast<int>(sb->s_flags & parsed);
    bool want_ro = *flags & MS_RDONLY;
    // No change of state: only the background zeroing of inode tables follows the option. It runs
    // on a writable volume with init_itable and is stopped in the other cases.
    if (want_ro == static_cast<bool>(sb->s_flags & MS_RDONLY)) {
        if (want_ro || !test_opt(sb, MNT_INIT_ITABLE)) ext4_unregister_li_request(sb);
        else return ext4_register_li_request(sb, ext4_first_unzeroed_group(sb));
        return 0;
    }
    if (want_ro) {
        // What the page cache holds goes out while the volume may still
        // be written: delayed blocks, and without a journal the metadata.
        if (int err = sync_filesystem(sb)) return err;
        // No table is being zeroed once the volume turns read-only.
        ext4_unregister_li_request(sb);
        // Set before the journal is marked clean and the counts are written, and after
        // sync_filesystem, since ext4_sync_fs does nothing on a read-only volume. From here on
        // write_super no longer changes the write time.
        sb->s_flags |= MS_RDONLY;
        if (sbi->s_journal) ext4_mark_recovery_complete(sb, sbi->s_es);
        // The counts are read now, after delayed blocks were allocated by the sync; taken earlier
        // they would be out of date in the last superblock.
        ext4_write_counts(sb);
        lock_buffer(sbi->s_sbh);
        // A volume left valid, by the mount, is marked so again.
        if (!(sbi->s_es->s_state & STATE_VALID) && (sbi->s_mount_state & STATE_VALID))
            sbi->s_es->s_state = sbi->s_mount_state;
        unlock_buffer(sbi->s_sbh);
        return ext4_commit_super_through(sb);
    }
    // An aborted volume stays read-only for the life of this mount. The flag sits in the volume
    // record, which a new mount starts zeroed.
    if (sbi->s_mount_flags & MF_FS_ABORTED) return -EROFS;
    if (int err = remount_rw_allowed(sb)) return err;
    // Another host could be using the device, so this is settled before the first write; the state
    // changes below assume the volume is ours.
    if (ext4_has_incompat(sb, INCOMPAT_MMP) && ext4_multi_mount_protect(sb, sbi->s_es->s_mmp_block)) return -EROFS;
    if (sbi->s_journal) ext4_clear_journal_err(sb, sbi->s_es);
    // The state is read again from the record, after any error kept in the journal was moved over.
    // ext4_put_super writes this value back, so it must be the one from before ext4_setup_rw marks
    // the volume in use.
    sbi->s_mount_state = sbi->s_es->s_state;
    sb->s_flags &= ~MS_RDONLY;
    int err = ext4_setup_rw(sb);
    if (err) {
        // ext4_setup_rw requires the flag to be clear while it works, so a failure has to set it
        // again, or the volume would be writable without having been set up.
        sb->s_flags |= MS_RDONLY;
        return err;
    }
    return test_opt(sb, MNT_INIT_ITABLE) ? ext4_register_li_request(sb, ext4_first_unzeroed_group(sb)) : 0;
}

namespace {

// A page of the block device under the volume: the journal lets go of
// buffers it no longer needs first. Reclaim of a device page must not wait
// on the journal here.
int bdev_try_to_free_page(super_block* sb, page* p, gfp_t gfp) {
    WARN_ON(PageFlag(p, PG_owner_priv_1));  // the checked mark of journalled file pages
    // A page without buffers has nothing to let go of; 0 tells the caller that no buffers were
    // freed.
    if (!page_has_buffers(p)) return 0;
    if (jbd2_journal* j = EXT4_SB(sb)->s_journal) return jbd2_journal_try_to_free_buffers(j, p, gfp & ~__GFP_WAIT);
    return try_to_free_buffers(p);
}

}  // namespace

static const super_operations ext4_sops = {
    .alloc_inode = ext4_alloc_inode,
    .destroy_inode = ext4_destroy_inode,
    .dirty_inode = ext4_dirty_inode,
    .write_inode = ext4_write_inode,
    .drop_inode = nullptr,
    .evict_inode = ext4_evict_inode,
    .put_super = ext4_put_super,
    .sync_fs = ext4_sync_fs,
    .freeze_fs = ext4_freeze,
    .unfreeze_fs = ext4_unfreeze,
    .statfs = ext4_statfs,
    .remount_fs = ext4_remount,
    .umount_begin = nullptr,
    .show_options = ext4_show_options,
    .show_stats = nullptr,
    .bdev_try_to_free_page = bdev_try_to_free_page,
};

// ---- mount options ----

namespace {

// The extra size records get: the whole known record, or more when the
// volume asks for it (the wanted size, then the minimum), as long as the
// record has the room.
void ext4_set_want_extra_isize(super_block* sb, const ext4_disk_super* es) {
    ext4_volume_info* sbi = EXT4_SB(sb);
    // The bytes that the record structure used here defines beyond the 128 of the old format.
    constexpr u16 known = sizeof(ext4_disk_inode) - EXT4_GOOD_OLD_INODE_SIZE;
    sbi->s_want_extra_isize = 0;
    // Old-size records have no room for extra fields, so the wanted size remains 0.
    if (sbi->s_inode_size <= static_cast<int>(EXT4_GOOD_OLD_INODE_SIZE)) return;
    u16 want = known;
    if (ext4_has_ro_compat(sb, RO_COMPAT_EXTRA_INODE_SPACE)) {
        if (es->s_want_extra_isize > want) want = es->s_want_extra_isize;
        if (es->s_min_extra_isize > want) want = es->s_min_extra_isize;
    }
    // With 256-byte records there is room for 128 extra bytes. A superblock asking for 200 gives
    // 128 + 200 = 328 > 256, so the request is dropped in favour of the known size and the mount
    // goes on.
    if (EXT4_GOOD_OLD_INODE_SIZE + want > static_cast<unsigned>(sbi->s_inode_size)) {
        want = known;
        ext4_msg(sb, KERN_INFO, "required extra inode space notavailable");
    }
    sbi->s_want_extra_isize = want;
}

// The RAID stripe the allocator aligns to: the option's, else what the
// volume's maker recorded (stripe width, then stride), each only when a
// group can hold it; a stripe of one block is none.
u32 ext4_get_stripe_size(const ext4_volume_info* sbi, const ext4_disk_super* es) {
    const u32 bpg = sbi->s_blocks_per_group;
    u32 stripe = 0;
    // An option too large for a group does not fail the mount, it falls through to the recorded
    // values. s_blocks_per_group has to be set before the call, as the mount does. stripe=1 ends
    // as 0.
    if (sbi->s_stripe && sbi->s_stripe <= bpg) stripe = sbi->s_stripe;
    else if (es->s_raid_stripe_width && es->s_raid_stripe_width <= bpg) stripe = es->s_raid_stripe_width;
    else if (es->s_raid_stride && es->s_raid_stride <= bpg) stripe = es->s_raid_stride;
    return stripe > 1 ? stripe : 0;
}

// The journal's own device, as a packed device number or as the path of
// its node: false (the reason logged) when it names no block device.
bool journal_device_option(super_block* sb, bool by_path, substring* arg) {
    ext4_volume_info* sbi = EXT4_SB(sb);
    if (!by_path) {
        int n;
        if (match_int(arg, &n) || n < 0) return false;
        sbi->s_journal_devnum = static_cast<u32>(n);
        return true;
    }
    char* name = match_strdup(arg);
    if (!name) {
        ext4_msg(sb, KERN_ERR, "error: could not dup journal device string");
        return false;
    }
    // Links are followed, so a by-name link to the device node works. A successful lookup holds a
    // reference that keeps the inode valid until path_put, which both outcomes below reach.
    path pt;
    int err = kern_path(name, WALK_FOLLOW, &pt);
    if (err) {
        ext4_msg(sb, KERN_ERR, "error: could not find journal device path: error %d", err);
        kfree(name);
        return false;
    }
    inode* ji = pt.dentry->d_inode;
    bool blk = S_ISBLK(ji->i_mode);
    // Stored in the same packed form that journal_dev= takes as a number, so the code that opens
    // the journal need not know which option was used.
    if (blk) sbi->s_journal_devnum = new_encode_dev(ji->i_rdev);
    else ext4_msg(sb, KERN_ERR, "error: journal path %s is not a block device", name);
    path_put(&pt);
    kfree(name);
    return blk;
}

const mount_opt_spec* find_opt_spec(int token) {
    for (const mount_opt_spec& r : mount_opts)
        if (r.token == token) return &r;
    return nullptr;
}

// Applies a comma-separated option string; 0 on a bad option. A remount
// may not change the data mode nor name a journal. The journal thread's
// I/O priority chosen goes to *journal_ioprio.
int parse_options(super_block* sb, char* options, bool remount, int* journal_ioprio) {
    ext4_volume_info* sbi = EXT4_SB(sb);
    // A null string counts as success. The mount and the remount can both come without options.
    if (!options) return 1;
    char* p;
    // strsep writes terminators into the caller's buffer, so a caller that wants the text
    // afterwards keeps a copy. Empty pieces, as between two commas in a row, are skipped.
    while ((p = strsep(&options, ",")) != nullptr) {
        if (!*p) continue;
        substring args[MAX_OPT_ARGS] = {};
        int token = match_token(p, tokens, args);
        switch (token) {
        case Opt_sb:  // the mount took it already
        case Opt_ro: continue;
        // Acted on by ext4_remount once the whole string has been accepted.
        case Opt_abort: sbi->s_mount_flags |= MF_FS_ABORTED; continue;
        case Opt_i_version: sb->s_flags |= MS_I_VERSION; continue;
        // Times changed alone stay in memory until the record is written.
        case Opt_lazytime: sb->s_flags |= MS_LAZYTIME; continue;
        case Opt_nolazytime: sb->s_flags &= ~MS_LAZYTIME; continue;
        case Opt_removed: ext4_msg(sb, KERN_WARNING, "Ignoring removed %s option", p); continue;
        case Opt_nouser_xattr:
        case Opt_noacl:
            // Only a warning: the option still goes on to its table row, where nouser_xattr clears
            // its bit and noacl is skipped as unsupported.
            ext4_msg(sb, KERN_WARNING, "Mount option \"%s\" will be removed by %s\n"
                     "Contact the kernel maintainers if you think this option should be kept.", p, "3.5");
            break;
        default: break;
        }
        const mount_opt_spec* m = find_opt_spec(token);
        if (!m) {
            ext4_msg(sb, KERN_ERR, "Unrecognized mount option \"%s\" or missing value", p);
            return 0;
        }
        // Unsupported options are skipped before their value is looked at:
        // they never fail the parse.
        if (m->flags & OPTF_NOSUPPORT) {
            ext4_msg(sb, KERN_ERR, "%s option not supported", p);
            continue;
        }
        // from stays null when the matched pattern takes no value. arg then keeps its default of
        // 1, so a bare "barrier" acts like "barrier=1". A string value is left alone for its own
        // case below.
        const bool has_value = args[0].from != nullptr && !(m->flags & OPTF_STRING);
        int arg = 1;
        if (has_value) {
            if (match_int(&args[0], &arg)) return 0;
            if ((m->flags & OPTF_GTE0) && arg < 0) return 0;
        }
        // Delayed allocation is normally on by default, so the bit alone cannot tell a request
        // from the default. check_data_journal_options needs the difference: with data=journal a
        // request is refused, while the default is quietly dropped.
        if (m->flags & OPTF_EXPLICIT) sbi->s_mount_opt2 |= MNT2_EXPLICIT_DELALLOC;
        // The error behaviours exclude each other. Clearing the old one first makes the last
        // errors= in the string win.
        if (m->flags & OPTF_CLEAR_ERR) sbi->s_mount_opt &= ~MNT_ERRORS_MASK;
        const u32 v = static_cast<u32>(arg);
        switch (token) {
        // commit=0 means the default of 5 seconds, not a commit without pause. The interval is
        // kept in jiffies.
        case Opt_commit: sbi->s_commit_interval = static_cast<unsigned long>(arg ? arg : 5) * HZ; continue;
        case Opt_max_batch_time: sbi->s_max_batch_time = v; continue;
        case Opt_min_batch_time: sbi->s_min_batch_time = v; continue;
        case Opt_inode_readahead_blks:
            // v & (v - 1) is zero for a power of two: 32 & 31 = 0 passes, 48 & 47 = 32 is refused.
            // Zero passes as well.
            if (v > (1u << 30) || (v & (v - 1))) {
                ext4_msg(sb, KERN_ERR, "EXT4-fs: inode_readahead_blks must be 0 or a power of 2 smaller than 2^31");
                return 0;
            }
            sbi->s_inode_readahead_blks = v;
            continue;
        case Opt_init_itable:
            // The pause after each group, in multiples of the time it took.
            sbi->s_mount_opt |= MNT_INIT_ITABLE;
            // The bare option stands for a multiplier of 10, the value that ext4_render_options
            // leaves out of the mount table.
            sbi->s_li_wait_mult = has_value ? v : 10;
            continue;
        case Opt_dax: ext4_msg(sb, KERN_INFO, "dax option not supported"); return 0;
        case Opt_stripe: sbi->s_stripe = v; continue;
        case Opt_resuid: sbi->s_resuid = v; continue;
        case Opt_resgid: sbi->s_resgid = v; continue;
        case Opt_max_dir_size_kb: sbi->s_max_dir_size_kb = v; continue;
        case Opt_journal_ioprio:
            if (v > 7) {
                ext4_msg(sb, KERN_ERR, "Invalid journal IO priority (must be 0-7)");
                return 0;
            }
            // Handed back and not applied, since at mount time the journal and its thread do not
            // exist yet. Both callers use set_journal_ioprio later.
            if (journal_ioprio) *journal_ioprio = IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, v);
            continue;
        case Opt_journal_dev:
        case Opt_journal_path:
            if (remount) {
                ext4_msg(sb, KERN_ERR, "Cannot specify journal on remount");
                return 0;
            }
            if (!journal_device_option(sb, token == Opt_journal_path, &args[0])) return 0;
            continue;
        default: break;
        }
        // At mount the whole field is replaced, so a mode given by the caller overrides one from
        // the superblock. On a remount with a journal, naming the mode already in use is accepted
        // and changes nothing; another mode fails.
        if (m->flags & OPTF_DATAJ) {
            if (!remount) {
                sbi->s_mount_opt = (sbi->s_mount_opt & ~MNT_DATA_FLAGS) | m->bits;
            } else if (!sbi->s_journal) {
                ext4_msg(sb, KERN_WARNING, "Remounting file system with no journal so ignoring journalled data option");
            } else if ((sbi->s_mount_opt & MNT_DATA_FLAGS) != m->bits) {
                ext4_msg(sb, KERN_ERR, "Cannot change data mode on remount");
                return 0;
            }
            continue;
        }
        // The value and the row's direction combine. barrier=0 turns a setting row off and clears
        // its bit; auto_da_alloc=0 turns a clearing row round and so sets noauto_da_alloc; plain
        // nobarrier has arg 1, becomes off and clears the bit.
        bool on = arg != 0;
        if (m->flags & OPTF_CLEAR) on = !on;
        if (on) sbi->s_mount_opt |= m->bits;
        else sbi->s_mount_opt &= ~m->bits;
    }
    // Unwritten blocks are converted a page at a time; a remount may not
    // bring in what the first mount refuses.
    const u32 log_bs = sbi->s_es->s_log_block_size;  // checked for range after the parse
    // Combinations are tested after the loop because options may come in either order. The size
    // field has not been checked yet when a mount gets here, so the test for more than 6 must come
    // first to keep the shift in range. With 4 KiB pages only the value 2, 1024 << 2 = 4096,
    // passes.
    if (test_opt(sb, MNT_DIOREAD_NOLOCK) && (log_bs > 6 || (EXT4_MIN_BLOCK_SIZE << log_bs) != PAGE_CACHE_SIZE)) {
        ext4_msg(sb, KERN_ERR, "can't mount with dioread_nolock if block size != PAGE_SIZE");
        return 0;
    }
    if ((sbi->s_mount_opt & MNT_DATA_FLAGS) == MNT_ORDERED_DATA && test_opt(sb, MNT_JOURNAL_ASYNC_COMMIT)) {
        ext4_msg(sb, KERN_ERR, "can't mount with journal_async_commit in data=ordered mode");
        return 0;
    }
    return 1;
}

// Journalled data is written as it comes: no delayed allocation asked for
// by name.
bool check_data_journal_options(super_block* sb) {
    // Called when data=journal is in effect, by the mount and by a remount. A false result means
    // that the reason has been logged.
    if (test_opt(sb, MNT_DIOREAD_NOLOCK)) {
        ext4_msg(sb, KERN_ERR, "can't mount with both data=journal and dioread_nolock");
        return false;
    }
    if (!(EXT4_SB(sb)->s_mount_opt2 & MNT2_EXPLICIT_DELALLOC)) return true;
    ext4_msg(sb, KERN_ERR, "can't mount with both data=journal and delalloc");
    return false;
}

// The text completes "mounted filesystem with%s", so a volume that has no journal reads "without
// journal".
const char* data_mode_text(super_block* sb) {
    if (!EXT4_SB(sb)->s_journal) return "out journal";
    switch (EXT4_SB(sb)->s_mount_opt & MNT_DATA_FLAGS) {
    case MNT_JOURNAL_DATA: return " journalled data mode";
    case MNT_WRITEBACK_DATA: return " writeback data mode";
    default: return " ordered data mode";
    }
}

}  // namespace

// Unknown incompatible features stop every mount, while unknown read-only-compatible ones stop
// only a writable one. A volume marked read-only gives true and sets MS_RDONLY as a side effect,
// so a caller that wants to write must look at s_flags again, as ext4_setup_rw does.
bool ext4_feature_set_ok(super_block* sb, bool readonly) {
    ext4_disk_super* es = EXT4_SB(sb)->s_es;
    if (u32 bad = es->s_feature_incompat & ~INCOMPAT_SUPP) {
        ext4_msg(sb, KERN_ERR, "Couldn't mount because of unsupported optional features (%x)", bad);
        return false;
    }
    if (readonly) return true;
    if (es->s_feature_ro_compat & RO_COMPAT_READ_ONLY) {
        ext4_msg(sb, KERN_INFO, "filesystem is read-only");
        sb->s_flags |= MS_RDONLY;
        return true;
    }
    if (u32 bad = es->s_feature_ro_compat & ~RO_COMPAT_SUPP) {
        ext4_msg(sb, KERN_ERR, "couldn't mount RDWR because of unsupported optional features (%x)", bad);
        return false;
    }
    if ((es->s_feature_ro_compat & RO_COMPAT_BIGALLOC) && !(es->s_feature_incompat & INCOMPAT_EXTENTS)) {
        ext4_msg(sb, KERN_ERR, "Can't support bigalloc feature without extents feature\n");
        return false;
    }
    if (es->s_feature_ro_compat & RO_COMPAT_QUOTA) {
        ext4_msg(sb, KERN_ERR, "Filesystem with quota feature cannot be mounted RDWR without CONFIG_QUOTA");
        return false;
    }
    return true;
}

namespace {

// Largest size of a block-mapped and of an extent-mapped file.
// The largest block-mapped file, in bytes: what the map's tree reaches,
// and what the inode's block count (the data's and the map's own blocks)
// can hold. Without huge files that count is 2^32 - 1 sectors of 512
// bytes, so in blocks of 2^bits it is (2^32 - 1) >> (bits - 9); it is a
// number of blocks, which the size in bytes is that many blocks of
// (taken as bytes, it stopped such files at 512 MiB on 4 KiB blocks, and
// writes already accepted were lost at writeback).
loff_t ext4_max_bitmap_size(int bits, bool huge) {
    const u64 upper_limit = (1ULL << 43) - 1;
    // a is how many 4-byte block numbers fit in one block. For 4 KiB blocks a is 1024 and the tree
    // reaches 12 + 1024 + 1024^2 + 1024^3 = 1074791436 blocks, about 4 TiB. Without huge files the
    // count allows 536870911 blocks, less the 1050627 that the map itself takes, so 535820284
    // blocks or about 2 TiB is the result.
    u64 a = 1ULL << (bits - 2);
    // The map's own blocks at full size: 1 for the single level, 1 + a for the double, 1 + a + a*a
    // for the triple. They share the inode's block count with the data, so they are taken off the
    // limit.
    u64 meta = 3 + 2 * a + a * a;
    u64 count_limit = huge ? (1ULL << 48) - 1 : ((1ULL << 32) - 1) >> (bits - 9);
    u64 limit = (count_limit - meta) << bits;
    u64 res = (12 + a + a * a + a * a * a) << bits;
    if (res > limit) res = limit;
    if (res > upper_limit) res = upper_limit;
    return static_cast<loff_t>(res);
}

loff_t ext4_max_size(int bits, bool huge) {
    u64 upper_limit = (1ULL << 43) - 1;
    // Logical block numbers have 32 bits. With 4 KiB blocks that is just under 16 TiB and is cut
    // to the 2^43 - 1 bound; without huge files the sector count gives 536870911 blocks, just
    // under 2 TiB.
    u64 res = ((1ULL << 32) - 1) << bits;
    if (!huge) res = (((1ULL << 32) - 1) >> (bits - 9)) << bits;
    else if (res > upper_limit) res = upper_limit;
    return static_cast<loff_t>(res);
}

// Where descriptor block nr of the table lies.
u64 descriptor_loc(super_block* sb, u64 logical_sb_block, u32 nr) {
    ext4_volume_info* sbi = EXT4_SB(sb);
    ext4_disk_super* es = sbi->s_es;
    u32 first_meta_bg = es->s_first_meta_bg;
    // In the classic layout the descriptor blocks follow the superblock without a gap: with the
    // superblock in block 0, descriptor block 2 is block 3. Under meta_bg that still holds for the
    // blocks below s_first_meta_bg.
    if (!ext4_has_incompat(sb, INCOMPAT_META_BG) || nr < first_meta_bg) return logical_sb_block + nr + 1;
    // Under meta_bg a descriptor block lies in the first group it describes. With 64 descriptors
    // per block, number 3 is in group 192, one block further in when that group starts with a
    // superblock copy.
    u32 bg = sbi->s_desc_per_block * nr;
    u64 block = es->s_first_data_block + static_cast<u64>(bg) * sbi->s_blocks_per_group;
    int has_super = ext4_bg_has_super(sb, bg) ? 1 : 0;
    // A 1 KiB volume whose group 0 starts at block 0 keeps its boot block first.
    if (sb->s_blocksize == 1024 && nr == 0 && es->s_first_data_block == 0) has_super++;
    return block + has_super;
}

// Tells whether a is b, b*b, b*b*b and so on. 27 with 3 goes 27, 9, 3 and is true; 15 with 3 goes
// to 5, which 3 does not divide, and is false. Zero and one are false.
bool test_root(u32 a, u32 b) {
    for (;;) {
        if (a < b) return false;
        if (a == b) return true;
        if (a % b) return false;
        a /= b;
    }
}

}  // namespace

// descriptor_loc depends on this answer, so it must match how the volume was laid out. The
// two-backups feature overrides the sparse rule and names its groups outright. Under the sparse
// rule groups 0 and 1 and the powers of 3, 5 and 7 have a copy: 9, 25 and 49 do, 15 does not.
// Without it every group has one.
bool ext4_bg_has_super(super_block* sb, u32 group) {
    ext4_disk_super* es = EXT4_SB(sb)->s_es;
    if (group == 0) return true;
    if (es->s_feature_compat & COMPAT_TWO_BACKUPS)
        return group == es->s_backup_bgs[0] || group == es->s_backup_bgs[1];
    if (group <= 1 || !(es->s_feature_ro_compat & RO_COMPAT_SPARSE_BACKUPS)) return true;
    if (!(group & 1)) return false;
    return test_root(group, 3) || test_root(group, 5) || test_root(group, 7);
}

namespace {

// Every descriptor's bitmaps and table must lie inside the volume (inside
// its own group without flexible groups), and its checksum must match.
bool ext4_check_descriptors(super_block* sb, bool readonly) {
    ext4_volume_info* sbi = EXT4_SB(sb);
    u64 first_block = sbi->s_es->s_first_data_block;
    u64 last_bg_block = ext4_blocks_count(sbi->s_es) - 1;
    bool flex = ext4_has_incompat(sb, INCOMPAT_FLEX_BG);
    for (u32 i = 0; i < sbi->s_groups_count; i++) {
        ext4_group_desc* gdp = ext4_get_group_desc(sb, i, nullptr);
        u64 last_block;
        // The last group may be shorter than the rest, so its limit is the end of the volume and
        // not a full group. With flexible groups that limit applies to all of them.
        if (i == sbi->s_groups_count - 1 || flex) last_block = last_bg_block;
        else last_block = first_block + (sbi->s_blocks_per_group - 1);
        u64 b = ext4_block_bitmap(sb, gdp);
        if (b < first_block || b > last_block) {
            ext4_msg(sb, KERN_ERR, "ext4_check_descriptors: Block bitmap for group %u not in group (block %llu)!",
                     i, b);
            return false;
        }
        b = ext4_inode_bitmap(sb, gdp);
        if (b < first_block || b > last_block) {
            ext4_msg(sb, KERN_ERR, "ext4_check_descriptors: Inode bitmap for group %u not in group (block %llu)!",
                     i, b);
            return false;
        }
        b = ext4_inode_table(sb, gdp);
        // The table takes s_itb_per_group blocks, so its last block is tested too. The final
        // comparison catches a start so large that the sum wraps past 64 bits and would look
        // small.
        if (b < first_block || b + sbi->s_itb_per_group - 1 > last_block || b + sbi->s_itb_per_group - 1 < b) {
            ext4_msg(sb, KERN_ERR, "ext4_check_descriptors: Inode table for group %u not in group (block %llu)!",
                     i, b);
            return false;
        }
        spin_lock(&sbi->s_group_locks[i % 8]);
        if (!ext4_group_desc_csum_verify(sb, i, gdp)) {
            ext4_msg(sb, KERN_ERR, "ext4_check_descriptors: Checksum for group %u failed (%u!=%u)", i,
                     ext4_group_desc_csum(sb, i, gdp), gdp->bg_checksum);
            // A read-only mount logs the mismatch and goes on, so that data can still be copied
            // off. A writable one stops, since the allocator would build on the descriptor.
            if (!readonly) {
                spin_unlock(&sbi->s_group_locks[i % 8]);
                return false;
            }
        }
        spin_unlock(&sbi->s_group_locks[i % 8]);
        // The lower bound moves along with the group. With flexible groups it stays at the start
        // of the volume, as a group's metadata may lie in another group.
        if (!flex) first_block += sbi->s_blocks_per_group;
    }
    return true;
}

}  // namespace

namespace {

// Also takes down a volume that was only partly built. The record starts zeroed, and many steps
// test their own pointer or ready flag, so things never set up are passed over. sbi is freed last
// because the steps before it use it.
void free_volume(super_block* sb) {
    ext4_volume_info* sbi = EXT4_SB(sb);
    if (!sbi) return;
    ext4_stop_mmpd(sb);
    ext4_release_system_zone(sb);
    ext4_free_flex_groups(sb);
    ext4_xattr_destroy_cache(sbi->s_mb_cache);
    if (sbi->s_group_desc) {
        // s_gdb_count grows with each block read during the mount, so a mount that fails halfway
        // releases just the buffers it got.
        for (u32 i = 0; i < sbi->s_gdb_count; i++) brelse(sbi->s_group_desc[i]);
        vfree(sbi->s_group_desc);
    }
    if (sbi->s_counters_ready) {
        percpu_counter_destroy(&sbi->s_freeclusters_counter);
        percpu_counter_destroy(&sbi->s_freeinodes_counter);
        percpu_counter_destroy(&sbi->s_dirs_counter);
        percpu_counter_destroy(&sbi->s_dirtyclusters_counter);
    }
    // The conversion queue goes before the journal because its work runs transactions there.
    if (sbi->rsv_conversion_wq) {
        destroy_workqueue(sbi->rsv_conversion_wq);
        sbi->rsv_conversion_wq = nullptr;
    }
    // On unmount ext4_put_super has already destroyed the journal and cleared the pointer; this
    // branch serves failed mounts. The journal's own device can be let go only after it.
    if (sbi->s_journal) {
        jbd2_journal_destroy(sbi->s_journal);
        sbi->s_journal = nullptr;
    }
    ext4_put_journal_bdev(sb);
    if (sbi->s_chksum_driver) crypto_free_shash(sbi->s_chksum_driver);
    if (sbi->s_es_ready) ext4_es_unregister_shrinker(sbi);
    ext4_unregister_proc(sb);
    brelse(sbi->s_sbh);
    sb->s_fs_info = nullptr;
    kfree(sbi);
}

// The superblock buffer for block `block` of size `blocksize`; the record
// lies at `offset` in it.
buffer_head* read_super_block(super_block* sb, u64 sb_block, unsigned blocksize, unsigned long* offset) {
    // The superblock number counts units of 1 KiB whatever the block size. Number 1 with 4 KiB
    // blocks is byte 1024: block 0, offset 1024. With 1 KiB blocks it is block 1, offset 0.
    u64 byte = sb_block * EXT4_MIN_BLOCK_SIZE;
    u32 rem;
    u64 logical = div_u64_rem(byte, blocksize, &rem);
    *offset = rem;
    return __bread(sb->s_bdev, logical, blocksize);
}

int ext4_fill_super(super_block* sb, void* data, int silent) {
    char* options = static_cast<char*>(data);
    u64 sb_block = 1;
    char* orig_data = options ? kstrdup(options, GFP_KERNEL) : nullptr;
    // Most refusals mean a malformed volume, so -EINVAL is the default; steps that fail for
    // another reason set ret before they jump.
    int ret = -EINVAL;
    bool readonly = sb->s_flags & MS_RDONLY;
    bool needs_recovery = false;
    bool say_failed = false;  // from the conversion queue on, a failure is logged
    int journal_ioprio = DEFAULT_JOURNAL_IOPRIO;

    // "sb=N" names the superblock in 1 KiB units.
    if (options && !strncmp(options, "sb=", 3)) {
        // The position has to be known before the superblock is read, so it is taken ahead of the
        // parser. "sb=8193,noload" yields 8193 and leaves "noload". A number followed by something
        // else is logged, and the string stays whole for parse_options.
        char* end;
        u64 v = simple_strtoull(options + 3, &end, 0);
        if (*end && *end != ',') {
            printk(KERN_ERR "EXT4-fs: Invalid sb specification: %s\n", options);
        } else {
            sb_block = v;
            options = *end == ',' ? end + 1 : end;
        }
    }

    auto* sbi = static_cast<ext4_volume_info*>(kzalloc(sizeof(ext4_volume_info), GFP_KERNEL));
    if (!sbi) {
        kfree(orig_data);
        return -ENOMEM;
    }
    sb->s_fs_info = sbi;
    sbi->s_sb = sb;
    sbi->s_inode_readahead_blks = 32;
    sbi->s_sb_block = sb_block;
    spin_lock_init(&sbi->s_next_gen_lock);
    INIT_LIST_HEAD(&sbi->s_orphan);
    mutex_init(&sbi->s_orphan_lock);
    INIT_LIST_HEAD(&sbi->s_busy_runs);
    spin_lock_init(&sbi->s_busy_lock);
    // Set up this early because the failure path calls del_timer_sync whatever step failed. The
    // timer is started only at the end of a successful mount.
    setup_timer(&sbi->s_err_report, print_daily_error_info, reinterpret_cast<unsigned long>(sb));
    for (auto& l : sbi->s_group_locks) spin_lock_init(&l);
    sbi->s_li_wait_mult = 10;
    sbi->s_extent_max_zeroout_kb = 32;
    // A device called cciss/c0d0 becomes cciss!c0d0, which leaves no path separator in the id by
    // the time ext4_register_proc runs.
    for (char* c = sb->s_id; *c; c++)
        if (*c == '/') *c = '!';
    ext4_register_proc(sb);
    // Before any inode maps a block (the journal's does, early).
    if (int err = ext4_es_register_shrinker(sbi)) {
        ext4_unregister_proc(sb);
        sb->s_fs_info = nullptr;
        kfree(sbi);
        kfree(orig_data);
        return err;
    }
    sbi->s_es_ready = true;

    unsigned long offset = 0;
    buffer_head* bh;
    ext4_disk_super* es;
    // A provisional size, at least 1 KiB and no smaller than the device allows. The volume's own
    // size is known only once the superblock has been read with this one.
    unsigned blocksize = static_cast<unsigned>(sb_min_blocksize(sb, EXT4_MIN_BLOCK_SIZE));
    // Declared here without values because the jumps to failed pass over the code that sets them,
    // and C++ does not allow a jump past an initialisation. The bare blocks further down keep
    // their locals out of the way for the same reason.
    u64 block_count, dev_blocks;
    u32 db_count;
    if (!blocksize) {
        ext4_msg(sb, KERN_ERR, "unable to set blocksize");
        goto failed;
    }
    bh = read_super_block(sb, sb_block, blocksize, &offset);
    if (!bh) {
        ext4_msg(sb, KERN_ERR, "unable to read superblock");
        goto failed;
    }
    // From here on free_volume owns the buffer, so the failure paths do not release it themselves.
    sbi->s_sbh = bh;
    es = reinterpret_cast<ext4_disk_super*>(bh->b_addr + offset);
    sbi->s_es = es;
    sb->s_magic = es->s_magic;
    sbi->s_kbytes_written = es->s_kbytes_written;
    // Remembers the partition's count of written sectors at mount, so that the lifetime total
    // grows by this session's writes alone.
    if (disk_part* p = sb->s_bdev->bd_part) {
        part_io_stats st;
        part_stat_sum(p, &st);
        sbi->s_sectors_written_start = st.sectors[1];
    }
    if (es->s_magic != EXT4_SUPER_MAGIC) goto cantfind;

    if (ext4_has_ro_compat(sb, RO_COMPAT_METADATA_CSUM) && ext4_has_ro_compat(sb, RO_COMPAT_UNINIT_BG))
        ext4_warning(sb, "metadata_csum and uninit_bg are redundant flags; please run fsck.");
    if (ext4_has_ro_compat(sb, RO_COMPAT_METADATA_CSUM)) {
        if (es->s_checksum_type != 1) {
            ext4_msg(sb, KERN_ERR, "VFS: Found ext4 filesystem with unknown checksum algorithm.");
            goto failed;
        }
        crypto_shash* tfm = crypto_alloc_shash("crc32c", 0, 0);
        if (IS_ERR(tfm)) {
            ext4_msg(sb, KERN_ERR, "Cannot load crc32c driver.");
            ret = static_cast<int>(PTR_ERR(tfm));
            goto failed;
        }
        // Stored before the superblock is verified: the verification uses it, and a failure then
        // leaves free_volume to give it back.
        sbi->s_chksum_driver = tfm;
        if (!ext4_superblock_csum_verify(sb, es)) {
            ext4_msg(sb, KERN_ERR, "VFS: Found ext4 filesystem with invalid superblock checksum.  Run e2fsck?");
            goto failed;
        }
        // The crc of the UUID serves as the seed for metadata checksums, so blocks left over from
        // another volume do not verify here.
        sbi->s_csum_seed = ext4_chksum(sbi, ~0u, es->s_uuid, sizeof(es->s_uuid));
    }

    // Defaults, then the superblock's own options, then the caller's.
    sbi->s_mount_opt = MNT_INIT_ITABLE | MNT_USER_XATTR | MNT_BLOCK_VALIDITY;
    if (es->s_default_mount_opts & 0x0001) sbi->s_mount_opt |= MNT_DEBUG;
    if (es->s_default_mount_opts & 0x0002) sbi->s_mount_opt |= MNT_GRPID;
    if (es->s_default_mount_opts & 0x0010) sbi->s_mount_opt |= MNT_NOUID32;
    // A two-bit field. Zero leaves the data mode open until the journal is loaded and its features
    // are known.
    switch (es->s_default_mount_opts & 0x0060) {
    case 0x0020: sbi->s_mount_opt |= MNT_JOURNAL_DATA; break;
    case 0x0040: sbi->s_mount_opt |= MNT_ORDERED_DATA; break;
    case 0x0060: sbi->s_mount_opt |= MNT_WRITEBACK_DATA; break;
    }
    // This bit and 0x0800 are negative: when set they turn barriers or delayed allocation off, so
    // a superblock without them gets both.
    if (!(es->s_default_mount_opts & 0x0100)) sbi->s_mount_opt |= MNT_BARRIER;
    if (es->s_default_mount_opts & 0x0400) sbi->s_mount_opt |= MNT_DISCARD;
    if (!(es->s_default_mount_opts & 0x0800)) sbi->s_mount_opt |= MNT_DELALLOC;
    if (sbi->s_chksum_driver) sbi->s_mount_opt |= MNT_JOURNAL_CHECKSUM;
    sbi->s_mount_opt |= es->s_errors == 3 ? MNT_ERRORS_PANIC : es->s_errors == 1 ? MNT_ERRORS_CONT : MNT_ERRORS_RO;
    sbi->s_commit_interval = 5 * HZ;
    sbi->s_min_batch_time = 0;
    sbi->s_max_batch_time = 15000;
    sbi->s_resuid = es->s_def_resuid;
    sbi->s_resgid = es->s_def_resgid;
    {
        // The 64-byte field need not end in a zero, and the parser cuts up what it reads, so it
        // works on a terminated copy and the superblock record stays as it is.
        char stored[65];
        memcpy(stored, es->s_mount_opts, 64);
        stored[64] = 0;
        // A bad stored option does not stop the mount. The ones in front of it have already taken
        // effect and stay.
        if (stored[0] && !parse_options(sb, stored, false, &journal_ioprio))
            ext4_msg(sb, KERN_WARNING, "failed to parse options in superblock: %s", stored);
    }
    // Taken between the superblock's options and the caller's. ext4_render_options prints the
    // difference from it, so the mount table shows what this mount changed.
    sbi->s_def_mount_opt = sbi->s_mount_opt;
    if (!parse_options(sb, options, false, &journal_ioprio)) goto failed;
    if ((sbi->s_mount_opt & MNT_DATA_FLAGS) == MNT_JOURNAL_DATA) {
        static bool warned;
        if (!warned) {
            warned = true;
            printk(KERN_WARNING "EXT4-fs: Warning: mounting with data=journal disables delayed allocation and O_DIRECT support!\n");
        }
        if (!check_data_journal_options(sb)) goto failed;
        // Journalled data cannot be allocated late. The default is dropped here without a word;
        // delalloc asked for by name was refused just above.
        sbi->s_mount_opt &= ~MNT_DELALLOC;
    }

    if (es->s_rev_level == 0 &&
        (es->s_feature_compat || es->s_feature_ro_compat || es->s_feature_incompat))
        ext4_msg(sb, KERN_WARNING, "feature flags set on rev 0 fs, running e2fsck is recommended");
    if (es->s_creator_os == 1) {
        sbi->s_mount_opt2 |= MNT2_HURD_COMPAT;
        if (ext4_has_incompat(sb, INCOMPAT_64BIT)) {
            ext4_msg(sb, KERN_ERR, "The Hurd can't support 64-bit file systems");
            goto failed;
        }
    }
    if (!ext4_feature_set_ok(sb, readonly)) goto failed;

    // The field comes from the disk and is a shift count, so it is bounded before it is used as
    // one.
    if (es->s_log_block_size > EXT4_MAX_BLOCK_SIZE_LOG_OFFSET) {
        ext4_msg(sb, KERN_ERR, "Unsupported filesystem blocksize %d", 1024 << (es->s_log_block_size & 31));
        goto failed;
    }
    blocksize = EXT4_MIN_BLOCK_SIZE << es->s_log_block_size;
    // The superblock was read with a provisional size. Once the real one is set it must be read
    // again, and es and s_sbh pointed at the new buffer, since the old record goes away with its
    // buffer.
    if (sb->s_blocksize != blocksize) {
        if (!sb_set_blocksize(sb, static_cast<int>(blocksize))) {
            ext4_msg(sb, KERN_ERR, "bad block size %d", blocksize);
            goto failed;
        }
        brelse(sbi->s_sbh);
        // Cleared so that a failed second read does not make free_volume release the old buffer
        // twice.
        sbi->s_sbh = nullptr;
        bh = read_super_block(sb, sb_block, blocksize, &offset);
        if (!bh) {
            ext4_msg(sb, KERN_ERR, "Can't read superblock on 2nd try");
            goto failed;
        }
        sbi->s_sbh = bh;
        es = reinterpret_cast<ext4_disk_super*>(bh->b_addr + offset);
        sbi->s_es = es;
        if (es->s_magic != EXT4_SUPER_MAGIC) {
            ext4_msg(sb, KERN_ERR, "Magic mismatch, very weird!");
            goto failed;
        }
    }

    {
        bool huge = ext4_has_ro_compat(sb, RO_COMPAT_HUGE_FILES);
        sb->s_maxbytes = ext4_max_size(sb->s_blocksize_bits, huge);
        sbi->s_bitmap_maxbytes = ext4_max_bitmap_size(sb->s_blocksize_bits, huge);
    }
    if (es->s_rev_level == 0) {
        sbi->s_inode_size = EXT4_GOOD_OLD_INODE_SIZE;
        sbi->s_first_ino = EXT4_GOOD_OLD_FIRST_INO;
    } else {
        sbi->s_inode_size = es->s_inode_size;
        sbi->s_first_ino = static_cast<int>(es->s_first_ino);
        // At least 128 bytes, at most a block and a power of two, so that a whole number of
        // records fills each block. The upper bound also keeps s_inodes_per_block above zero.
        if (sbi->s_inode_size < static_cast<int>(EXT4_GOOD_OLD_INODE_SIZE) ||
            (sbi->s_inode_size & (sbi->s_inode_size - 1)) || sbi->s_inode_size > static_cast<int>(blocksize)) {
            ext4_msg(sb, KERN_ERR, "unsupported inode size: %d", sbi->s_inode_size);
            goto failed;
        }
        if (sbi->s_inode_size > static_cast<int>(EXT4_GOOD_OLD_INODE_SIZE)) sb->s_time_gran = 1;
    }
    sbi->s_desc_size = EXT4_DESC_SIZE_32;
    if (ext4_has_incompat(sb, INCOMPAT_64BIT)) {
        sbi->s_desc_size = es->s_desc_size;
        // With the 64-bit feature the high halves must be present, hence at least 64 bytes. The
        // power of two is what lets ext4_get_group_desc find a slot by shift and mask.
        if (sbi->s_desc_size < EXT4_DESC_SIZE_64 || sbi->s_desc_size > EXT4_MAX_DESC_SIZE ||
            (sbi->s_desc_size & (sbi->s_desc_size - 1))) {
            ext4_msg(sb, KERN_ERR, "unsupported descriptor size %lu", static_cast<unsigned long>(sbi->s_desc_size));
            goto failed;
        }
    }
    sbi->s_blocks_per_group = es->s_blocks_per_group;
    sbi->s_inodes_per_group = es->s_inodes_per_group;
    sbi->s_inodes_per_block = blocksize / static_cast<u32>(sbi->s_inode_size);
    // Both per-group sizes come from the disk and are used as divisors or factors below, so zero
    // is refused first.
    if (!sbi->s_inodes_per_block || !sbi->s_inodes_per_group || !sbi->s_blocks_per_group) goto cantfind;
    // For example, 4096-byte blocks with 256-byte records hold 16 inodes each, so 8192 inodes per
    // group take 512 table blocks.
    sbi->s_itb_per_group = sbi->s_inodes_per_group / sbi->s_inodes_per_block;
    sbi->s_desc_per_block = blocksize / sbi->s_desc_size;
    sbi->s_addr_per_block_bits = ilog2(blocksize / 4);
    sbi->s_desc_per_block_bits = ilog2(sbi->s_desc_per_block);
    sbi->s_mount_state = es->s_state;
    // Replaces the raw option with the stripe really used. It has to follow s_blocks_per_group,
    // its upper limit.
    sbi->s_stripe = ext4_get_stripe_size(sbi, es);
    memcpy(sbi->s_hash_seed, es->s_hash_seed, sizeof(sbi->s_hash_seed));
    sbi->s_def_hash_version = es->s_def_hash_version;
    if (ext4_has_compat(sb, COMPAT_HASHED_DIRS)) {
        if (es->s_flags & 0x0002) sbi->s_hash_unsigned = 3;
        // Neither flag: the hash computed here is the signed one, and a
        // writable mount records it so that every later reader agrees.
        else if (!(es->s_flags & 0x0001) && !(sb->s_flags & MS_RDONLY)) es->s_flags |= 0x0001;
    }

    if (ext4_has_ro_compat(sb, RO_COMPAT_BIGALLOC)) {
        u32 csize = EXT4_MIN_BLOCK_SIZE << (es->s_log_cluster_size & 31);
        if (es->s_log_cluster_size > EXT4_MAX_BLOCK_SIZE_LOG_OFFSET + 6 || csize < blocksize) {
            ext4_msg(sb, KERN_ERR, "cluster size (%d) smaller than block size (%d)", csize, blocksize);
            goto failed;
        }
        // With 4 KiB blocks (log 2) and 64 KiB clusters (log 6) the difference is 4, so
        // s_cluster_ratio becomes 16 and a group of 32768 clusters must have 524288 blocks.
        sbi->s_cluster_bits = static_cast<int>(es->s_log_cluster_size - es->s_log_block_size);
        sbi->s_clusters_per_group = es->s_clusters_per_group;
        // A group's bitmap is a single block with one bit per cluster: 4096 * 8 = 32768 at most
        // for 4 KiB blocks.
        if (sbi->s_clusters_per_group > blocksize * 8) {
            ext4_msg(sb, KERN_ERR, "#clusters per group too big: %lu",
                     static_cast<unsigned long>(sbi->s_clusters_per_group));
            goto failed;
        }
        if (sbi->s_blocks_per_group != sbi->s_clusters_per_group * (csize / blocksize)) {
            ext4_msg(sb, KERN_ERR, "blocks per group (%lu) and clusters per group (%lu) inconsistent",
                     static_cast<unsigned long>(sbi->s_blocks_per_group),
                     static_cast<unsigned long>(sbi->s_clusters_per_group));
            goto failed;
        }
    } else {
        if (es->s_log_cluster_size != es->s_log_block_size)
            ext4_msg(sb, KERN_WARNING, "fragment/cluster size (%d) != block size (%d)",
                     EXT4_MIN_BLOCK_SIZE << (es->s_log_cluster_size & 31), blocksize);
        if (sbi->s_blocks_per_group > blocksize * 8) {
            ext4_msg(sb, KERN_ERR, "#blocks per group too big: %lu",
                     static_cast<unsigned long>(sbi->s_blocks_per_group));
            goto failed;
        }
        sbi->s_clusters_per_group = sbi->s_blocks_per_group;
        sbi->s_cluster_bits = 0;
    }
    sbi->s_cluster_ratio = 1u << sbi->s_cluster_bits;
    if (sbi->s_inodes_per_group > blocksize * 8) {
        ext4_msg(sb, KERN_ERR, "#inodes per group too big: %lu", static_cast<unsigned long>(sbi->s_inodes_per_group));
        goto failed;
    }
    if (sbi->s_clusters_per_group == (blocksize << sbi->s_cluster_bits) * 8)
        sbi->s_mount_opt2 |= MNT2_STD_GROUP_SIZE;

    block_count = ext4_blocks_count(es);
    // Every block must have a page-cache index on this 32-bit machine.
    if ((block_count - 1) >> (PAGE_CACHE_SHIFT - sb->s_blocksize_bits) > 0xFFFFFFFFULL) {
        ext4_msg(sb, KERN_ERR, "filesystem too large to mount safely on this system");
        ret = -EFBIG;
        goto failed;
    }
    dev_blocks = static_cast<u64>(i_size_read(sb->s_bdev->bd_inode)) >> sb->s_blocksize_bits;
    // A device that reports no size is not compared. Otherwise a volume larger than its device is
    // refused, since its tail could not be read or written.
    if (dev_blocks && block_count > dev_blocks) {
        ext4_msg(sb, KERN_WARNING, "bad geometry: block count %llu exceeds size of device (%llu blocks)", block_count,
                 dev_blocks);
        goto failed;
    }
    if (es->s_first_data_block >= block_count) {
        ext4_msg(sb, KERN_WARNING, "bad geometry: first data block %u is beyond end of filesystem (%llu)",
                 es->s_first_data_block, block_count);
        goto failed;
    }
    {
        // Rounded up, because the last group may be partial. 20000 blocks from first block 1 in
        // groups of 8192 leave 19999, a little more than two groups, so 3. The earlier test that
        // the first data block is inside the volume keeps the subtraction from wrapping.
        u64 groups = div_u64(block_count - es->s_first_data_block + sbi->s_blocks_per_group - 1,
                             sbi->s_blocks_per_group);
        // Leaves room for the round-up of db_count below, which is done in 32 bits: the group
        // count plus s_desc_per_block - 1 must not wrap.
        if (groups > (1ULL << 32) - sbi->s_desc_per_block) {
            ext4_msg(sb, KERN_WARNING,
                     "groups count too large: %llu (block count %llu, first data block %u, blocks per group %lu)",
                     groups, block_count, es->s_first_data_block,
                     static_cast<unsigned long>(sbi->s_blocks_per_group));
            goto failed;
        }
        sbi->s_groups_count = static_cast<u32>(groups);
        // Block-mapped files store 32-bit block numbers, so this is how many groups from the start
        // they can reach. With 32768 blocks per group that is at most 131071.
        sbi->s_blockfile_groups = min(sbi->s_groups_count, 0xFFFFFFFFu / sbi->s_blocks_per_group);
    }
    db_count = (sbi->s_groups_count + sbi->s_desc_per_block - 1) / sbi->s_desc_per_block;
    sbi->s_group_desc = static_cast<buffer_head**>(vzalloc(db_count * sizeof(buffer_head*)));
    if (!sbi->s_group_desc) {
        ext4_msg(sb, KERN_ERR, "not enough memory");
        ret = -ENOMEM;
        goto failed;
    }
    {
        u64 logical_sb_block = div_u64(sb_block * EXT4_MIN_BLOCK_SIZE, blocksize);
        for (u32 i = 0; i < db_count; i++) {
            u64 block = descriptor_loc(sb, logical_sb_block, i);
            // Under meta_bg the position is computed from fields read off the disk, so it is held
            // against the volume's size before the read.
            if (block >= block_count) {
                ext4_msg(sb, KERN_ERR, "can't read group descriptor %d", i);
                goto failed;
            }
            sbi->s_group_desc[i] = __bread(sb->s_bdev, block, blocksize);
            if (!sbi->s_group_desc[i]) {
                ext4_msg(sb, KERN_ERR, "can't read group descriptor %d", i);
                goto failed;
            }
            // Counted as they are read, so that a failure at the next block leaves free_volume
            // with the right number to release.
            sbi->s_gdb_count = i + 1;
        }
    }
    if (!ext4_check_descriptors(sb, readonly)) {
        ext4_msg(sb, KERN_ERR, "group descriptors corrupted!");
        goto failed;
    }
    sbi->s_gdb_count = db_count;
    if (int err = ext4_setup_system_zone(sb)) {
        ext4_msg(sb, KERN_ERR, "failed to initialize system zone (%d)", err);
        ret = err;
        goto failed;
    }
    get_random_bytes(&sbi->s_next_generation, sizeof(u32));

    // The operations must be in place before the first inode is read, since ext4_alloc_inode is
    // reached through them. Loading the journal can already need one.
    sb->s_op = &ext4_sops;
    sb->s_export_op = &ext4_export_ops;
    sb->s_xattr = ext4_xattr_handlers;
    sbi->s_mb_cache = ext4_xattr_create_cache();
    if (!sbi->s_mb_cache) {
        ext4_msg(sb, KERN_ERR, "Failed to create an mb_cache");
        ret = -ENOMEM;
        goto failed;
    }
    // WQ_MEM_RECLAIM sets a thread aside for the queue, so conversions go forward even when memory
    // is short and reclaim waits for them.
    sbi->rsv_conversion_wq = alloc_workqueue("ext4-rsv-conversion", WQ_MEM_RECLAIM | WQ_UNBOUND, 1);
    if (!sbi->rsv_conversion_wq) {
        printk(KERN_ERR "EXT4-fs: failed to create workqueue\n");
        ret = -ENOMEM;
        say_failed = true;
        goto failed;
    }
    sb->s_time_gran = sbi->s_inode_size > static_cast<int>(EXT4_GOOD_OLD_INODE_SIZE) ? 1 : 1000000000;
    ext4_set_want_extra_isize(sb, es);

    // Comes before the journal is loaded, because a replay writes to the volume and another host
    // might have it mounted.
    if (!readonly && ext4_has_incompat(sb, INCOMPAT_MMP) && ext4_multi_mount_protect(sb, es->s_mmp_block)) {
        ret = -EINVAL;
        goto failed;
    }

    // Skipping the journal leaves its latest changes unapplied. That is allowed for reading, but
    // writing over such a volume would mix new changes with old metadata.
    if (test_opt(sb, MNT_NOLOAD)) {
        if (!readonly && ext4_has_incompat(sb, INCOMPAT_RECOVERY_PENDING)) {
            ext4_msg(sb, KERN_ERR, "required journal recovery suppressed and not mounted read-only");
            goto failed;
        }
    } else if (ext4_has_compat(sb, COMPAT_JOURNAL_PRESENT)) {
        // What a crash left (an orphan chain too) is finished by this
        // mount, and the journal then flushed.
        needs_recovery = es->s_last_orphan || ext4_has_incompat(sb, INCOMPAT_RECOVERY_PENDING);
        // needs_recovery is worked out before this call because the replay and the later orphan
        // clean-up can change the very fields it is made from.
        ret = ext4_load_journal(sb, es);
        if (ret) goto failed;
        ret = ext4_set_journal_features(sb);
        if (ret) goto failed;
        set_journal_ioprio(sbi->s_journal, journal_ioprio);
        // Ordered data needs revoke records in the log; without them only
        // journalled data keeps a freed block from being replayed over.
        bool revoke = jbd2_journal_check_available_features(sbi->s_journal, 0, 0, JBD2_FEAT_REVOKE);
        // Zero means that neither the superblock nor the caller chose a mode, and one is picked
        // that the journal supports. A mode that was asked for is refused when the journal cannot
        // carry it, not replaced by another.
        switch (sbi->s_mount_opt & MNT_DATA_FLAGS) {
        case 0:
            sbi->s_mount_opt |= revoke ? MNT_ORDERED_DATA : MNT_JOURNAL_DATA;
            break;
        case MNT_ORDERED_DATA:
        case MNT_WRITEBACK_DATA:
            if (!revoke) {
                ext4_msg(sb, KERN_ERR, "Journal does not support requested data journaling mode");
                ret = -EINVAL;
                goto failed;
            }
            break;
        }
    }
    if (!sbi->s_journal) sbi->s_mount_opt &= ~MNT_DATA_FLAGS;

    if (es->s_overhead_clusters) {
        sbi->s_overhead = es->s_overhead_clusters;
    } else {
        ret = ext4_calculate_overhead(sb);
        if (ret) {
            ext4_msg(sb, KERN_ERR, "failed to compute overhead");
            goto failed;
        }
    }

    say_failed = true;
    {
        inode* root = ext4_iget(sb, EXT4_ROOT_INO);
        if (IS_ERR(root)) {
            ext4_msg(sb, KERN_ERR, "get root inode failed");
            ret = static_cast<int>(PTR_ERR(root));
            goto failed;
        }
        // A root that is no directory, or has no blocks or no size, cannot be walked. The
        // reference is dropped by hand here because no dentry has taken it over yet.
        if (!S_ISDIR(root->i_mode) || !root->i_blocks || !root->i_size) {
            iput(root);
            ext4_msg(sb, KERN_ERR, "corrupt root inode, run e2fsck");
            goto failed;
        }
        // d_make_root takes over the inode's reference and drops it when it fails, so the branch
        // below must not call iput.
        sb->s_root = d_make_root(root);
        if (!sb->s_root) {
            ext4_msg(sb, KERN_ERR, "get root dentry failed");
            ret = -ENOMEM;
            goto failed;
        }
    }
    // A layout newer than ours is read, never written.
    if (es->s_rev_level > 1 && !(sb->s_flags & MS_RDONLY)) {
        ext4_msg(sb, KERN_ERR, "revision level too high, forcing read-only mode");
        sb->s_flags |= MS_RDONLY;
    }
    if (test_opt(sb, MNT_DEBUG))
        printk(KERN_INFO "[EXT4 FS bs=%lu, gc=%u, bpg=%lu, ipg=%lu, mo=%04x, mo2=%04x]\n", sb->s_blocksize,
               sbi->s_groups_count, static_cast<unsigned long>(sbi->s_blocks_per_group),
               static_cast<unsigned long>(sbi->s_inodes_per_group), sbi->s_mount_opt, sbi->s_mount_opt2);

    {
        u64 free_clusters = 0, free_inodes = 0, dirs = 0;
        // The descriptors are the authority for the free counts. The lookups cannot give null
        // here: every descriptor block was read and each group was checked above.
        for (u32 g = 0; g < sbi->s_groups_count; g++) {
            ext4_group_desc* gdp = ext4_get_group_desc(sb, g, nullptr);
            free_clusters += ext4_free_group_clusters(sb, gdp);
            free_inodes += ext4_free_inodes_count(sb, gdp);
            dirs += ext4_used_dirs_count(sb, gdp);
        }
        if (percpu_counter_init(&sbi->s_freeclusters_counter, static_cast<s64>(free_clusters), GFP_KERNEL) ||
            percpu_counter_init(&sbi->s_freeinodes_counter, static_cast<s64>(free_inodes), GFP_KERNEL) ||
            percpu_counter_init(&sbi->s_dirs_counter, static_cast<s64>(dirs), GFP_KERNEL) ||
            percpu_counter_init(&sbi->s_dirtyclusters_counter, 0, GFP_KERNEL)) {
            ext4_msg(sb, KERN_ERR, "insufficient memory");
            ret = -ENOMEM;
            goto failed_root;
        }
        // Tells free_volume that all four counters exist and have to be destroyed.
        sbi->s_counters_ready = true;
        // The superblock's counts are the groups' from now on (a crash
        // may have left them behind); the next write of it carries them.
        const u64 free_blocks = free_clusters << sbi->s_cluster_bits;
        lock_buffer(sbi->s_sbh);
        es->s_free_blocks_count_lo = static_cast<u32>(free_blocks);
        es->s_free_blocks_count_hi = static_cast<u32>(free_blocks >> 32);
        es->s_free_inodes_count = static_cast<u32>(free_inodes);
        unlock_buffer(sbi->s_sbh);
    }
    // The value is used as a shift count, so 1 to 31 is accepted; with a zero or larger field the
    // setting keeps its initial 0.
    if (es->s_log_groups_per_flex && es->s_log_groups_per_flex <= 31)
        sbi->s_log_groups_per_flex = es->s_log_groups_per_flex;
    ret = ext4_fill_flex_info(sb);
    if (ret) {
        ext4_msg(sb, KERN_ERR, "unable to initialize flex_bg meta info!");
        goto failed_root;
    }
    ext4_mb_set_defaults(sb);

    sbi->s_err_ratelimit_state = RATELIMIT_STATE_INIT(5 * HZ, 10);
    sbi->s_warning_ratelimit_state = RATELIMIT_STATE_INIT(5 * HZ, 10);
    sbi->s_msg_ratelimit_state = RATELIMIT_STATE_INIT(5 * HZ, 10);
    {
        // A pool held back for allocations that must not fail for want of
        // space (the extent-tree blocks a write into a preallocated run
        // may need): 2 % of the volume, at most 4096 clusters.
        u64 clusters = block_count >> sbi->s_cluster_bits;
        // A fiftieth of the clusters up to the cap: 100000 clusters reserve 2000, while 1000000
        // would give 20000 and get 4096. Volumes without extents reserve none.
        u64 resv = ext4_has_incompat(sb, INCOMPAT_EXTENTS) ? min<u64>(div_u64(clusters, 50), 4096) : 0;
        if (resv >= clusters) {
            ext4_msg(sb, KERN_ERR, "failed to reserve %llu clusters for reserved pool",
                     static_cast<unsigned long long>(resv));
            ret = -EINVAL;
            goto failed_root;
        }
        atomic64_set(&sbi->s_resv_clusters, static_cast<s64>(resv));
    }
    // The flag is tested afresh, not the value of readonly from the start, because the feature
    // check or the revision level may have turned the mount read-only since then.
    if (!(sb->s_flags & MS_RDONLY)) {
        ret = ext4_setup_rw(sb);
        if (ret) goto failed_rw;
        ret = ext4_register_li_request(sb, ext4_first_unzeroed_group(sb));
        if (ret) goto failed_rw;
    } else if (ext4_orphan_cleanup(sb, es)) {
        // The clean-up wrote a read-only volume: what it freed goes into
        // the superblock's counts too, once the journal holds nothing of
        // it (as when the volume turns read-only), with the write time.
        if (sbi->s_journal) ext4_mark_recovery_complete(sb, es);
        ext4_write_counts(sb);
        // Written now, as the deletion times it stored say.
        lock_buffer(sbi->s_sbh);
        es->s_wtime = static_cast<u32>(get_seconds());
        unlock_buffer(sbi->s_sbh);
        ret = ext4_commit_super(sb, 1);
        if (ret) goto failed_rw;
    }
    // Comes near the end so that the attributes appear when the state behind them is complete. On
    // failure the zeroing request is withdrawn by hand, as the labels below do not do it.
    ret = ext4_register_sysfs(sb);
    if (ret) {
        ext4_unregister_li_request(sb);
        goto failed_rw;
    }
    ext4_mb_proc_add(sb);
    if (test_opt(sb, MNT_DISCARD) && !blk_queue_discard(bdev_get_queue(sb->s_bdev)))
        ext4_msg(sb, KERN_WARNING, "mounting with \"discard\" option, but the device does not support discard");
    // The journal may be declared clean only now, after the orphan clean-up has run. An earlier
    // crash would still have needed the replay.
    if (needs_recovery) {
        ext4_msg(sb, KERN_INFO, "recovery complete");
        ext4_mark_recovery_complete(sb, es);
    }
    ext4_msg(sb, KERN_INFO, "mounted filesystem with%s. Opts: %.*s%s%s", data_mode_text(sb),
             static_cast<int>(strnlen(reinterpret_cast<const char*>(es->s_mount_opts), 64)),
             reinterpret_cast<const char*>(es->s_mount_opts), es->s_mount_opts[0] ? "; " : "",
             orig_data ? orig_data : "");
    // A volume with recorded errors gets its first report five minutes after the mount, then from
    // the timer's own routine.
    if (es->s_error_count) mod_timer(&sbi->s_err_report, jiffies + 300 * HZ);
    kfree(orig_data);
    return 0;

cantfind:
    if (!silent) ext4_msg(sb, KERN_ERR, "VFS: Can't find ext4 filesystem");
    goto failed;
// The labels fall through and undo the latest work first: the allocator, the root dentry, then the
// volume record. A jump has to go to the label that matches what was built so far.
failed_rw:
    ext4_mb_release(sb);
failed_root:
    dput(sb->s_root);
    // Cleared so that the later shutdown of the super block finds no root and does not treat it as
    // a mounted volume.
    sb->s_root = nullptr;
failed:
    if (say_failed) ext4_msg(sb, KERN_ERR, "mount failed");
    // The timer's argument is the super block, so the timer has to be stopped, and a running
    // handler waited for, before the record is freed.
    del_timer_sync(&sbi->s_err_report);
    free_volume(sb);
    kfree(orig_data);
    return ret;
}

dentry* ext4_mount(fs_type* type, int flags, const char* dev_name, void* data) {
    return mount_bdev(type, flags, dev_name, data, ext4_fill_super);
}

constinit fs_type ext4_fs_type = {
    .name = "ext4",
    .fs_flags = FS_REQUIRES_DEV,
    .mount = ext4_mount,
    .kill_sb = kill_block_super,
};

// Runs when the slab object is first created and not on each allocation, which is why
// ext4_alloc_inode must leave vfs_inode untouched.
void init_once(void* obj) { inode_init_once(&static_cast<ext4_incore_inode*>(obj)->vfs_inode); }

int ext4_init_fs() {
    ext4_inode_cachep = kmem_cache_create("ext4_inode_cache", sizeof(ext4_incore_inode), 0,
                                          SLAB_RECLAIM_ACCOUNT, init_once);
    if (!ext4_inode_cachep) return -ENOMEM;
    // Each step runs only if those before it succeeded. Registration is the last that can fail,
    // since a mount may arrive as soon as it returns.
    int err = ext4_init_es();
    if (!err) err = ext4_init_pageio();
    if (!err) err = ext4_init_system_zone();
    if (!err) err = register_filesystem(&ext4_fs_type);
    // Without the feature files tools only lose a hint: not fatal.
    if (!err) ext4_init_sysfs();
    if (err) {
        // The undo calls every exit whichever step failed, so each of them has to cope with a
        // start that never ran.
        ext4_exit_system_zone();
        ext4_exit_pageio();
        ext4_exit_es();
        kmem_cache_destroy(ext4_inode_cachep);
        ext4_inode_cachep = nullptr;
    }
    return err;
}

}  // namespace

late_initcall(ext4_init_fs);

// The superblock's free counts from the descriptors, for the next write.
static void ext4_write_counts(super_block* sb) {
    ext4_volume_info* sbi = EXT4_SB(sb);
    ext4_disk_super* es = sbi->s_es;
    // The walk over the groups is done before the buffer is locked, so the lock is held just for
    // the stores. Clusters become blocks, and the 64-bit count is split into the record's two
    // halves. The caller writes the superblock afterwards; nothing is written here.
    u64 free_blocks = ext4_count_free_clusters(sb) << sbi->s_cluster_bits;
    u32 free_inodes = static_cast<u32>(ext4_count_free_inodes(sb));
    // Not under a write of the buffer (see ext4_commit_super).
    lock_buffer(sbi->s_sbh);
    es->s_free_blocks_count_lo = static_cast<u32>(free_blocks);
    es->s_free_blocks_count_hi = static_cast<u32>(free_blocks >> 32);
    es->s_free_inodes_count = free_inodes;
    unlock_buffer(sbi->s_sbh);
}

constexpr s16 EXT4_DFL_MAX_MNT_COUNT = 20;

// Going writable: the allocator's records, the volume marked in use until
// a clean unmount, and what a crash left on the orphan list.
static int ext4_setup_rw(super_block* sb) {
    ext4_volume_info* sbi = EXT4_SB(sb);
    ext4_disk_super* es = sbi->s_es;
    // The feature check can itself set MS_RDONLY and still give true, so the flag is looked at
    // after it, in this order.
    if (!ext4_feature_set_ok(sb, false) || (sb->s_flags & MS_RDONLY)) return -EROFS;
    // A volume that goes read-only and then writable again keeps its allocator records, so they
    // are built once per mount.
    if (!sbi->s_group_info) {
        int err = ext4_mb_init(sb);
        if (err) {
            ext4_msg(sb, KERN_ERR, "failed to initialize mballoc (%d)", err);
            return err;
        }
    }
    // The reasons are tried in order of weight and only the first that applies is logged. None of
    // them stops the mount.
    if (!(sbi->s_mount_state & STATE_VALID))
        ext4_msg(sb, KERN_WARNING, "warning: mounting unchecked fs, running e2fsck is recommended");
    else if (sbi->s_mount_state & STATE_ERROR)
        ext4_msg(sb, KERN_WARNING, "warning: mounting fs with errors, running e2fsck is recommended");
    else if (es->s_max_mnt_count > 0 && es->s_mnt_count >= static_cast<u16>(es->s_max_mnt_count))
        ext4_msg(sb, KERN_WARNING, "warning: maximal mount count reached, running e2fsck is recommended");
    else if (es->s_checkinterval && get_seconds() >= static_cast<u64>(es->s_lastcheck) + es->s_checkinterval)
        ext4_msg(sb, KERN_WARNING, "warning: checktime reached, running e2fsck is recommended");
    // With a journal the volume stays valid; the journal's replay is what
    // a crash then needs. Not under a write of the buffer (see
    // ext4_commit_super).
    lock_buffer(sbi->s_sbh);
    if (!sbi->s_journal) es->s_state &= static_cast<u16>(~STATE_VALID);
    else es->s_feature_incompat |= INCOMPAT_RECOVERY_PENDING;
    // A volume that never said how often to check it gets the usual count.
    if (!es->s_max_mnt_count) es->s_max_mnt_count = EXT4_DFL_MAX_MNT_COUNT;
    // Counted on each change to writable, so a remount from read-only counts as well as a first
    // mount.
    es->s_mnt_count++;
    es->s_mtime = static_cast<u32>(get_seconds());
    // Written by this system, the volume takes the dynamic layout.
    ext4_update_dynamic_rev(sb);
    unlock_buffer(sbi->s_sbh);
    // The in-use mark has to be on the disk before the orphans are touched. If this write fails
    // nothing has been cleaned up yet, and the caller backs out.
    int err = ext4_commit_super(sb, 1);
    if (err) return err;
    ext4_orphan_cleanup(sb, es);
    return 0;
}

static void ext4_put_super(super_block* sb) {
    ext4_volume_info* sbi = EXT4_SB(sb);
    // Nothing from outside may look at the volume from here on.
    ext4_unregister_li_request(sb);
    // The files go first because their handlers read the volume record that is freed at the end.
    ext4_unregister_sysfs(sb);
    ext4_mb_proc_remove(sb);
    // Conversions still queued change the tree through the journal.
    if (sbi->rsv_conversion_wq) flush_workqueue(sbi->rsv_conversion_wq);
    if (sbi->s_journal) {
        // Destroying the journal writes its contents home. Only after that may the recovery flag
        // be cleared below; the other way round, a crash in between would leave changes in a log
        // that nobody replays.
        int err = jbd2_journal_destroy(sbi->s_journal);
        sbi->s_journal = nullptr;
        if (err < 0) __ext4_abort(sb, __func__, __LINE__, "Couldn't clean up the journal");
    }
    // The protection block is marked clean while the device is still ours.
    ext4_stop_mmpd(sb);
    // s_group_info is set once the volume has gone writable, so this skips a volume that was never
    // set up for writing, and also one that is read-only now, whose superblock remount_apply has
    // already written.
    if (!(sb->s_flags & MS_RDONLY) && sbi->s_group_info) {
        ext4_write_counts(sb);
        lock_buffer(sbi->s_sbh);
        sbi->s_es->s_feature_incompat &= ~INCOMPAT_RECOVERY_PENDING;
        // Gives back the state found when the volume went writable, which marks it clean again if
        // it was clean then. An earlier state with errors is kept, so the next mount still warns.
        sbi->s_es->s_state = sbi->s_mount_state;
        unlock_buffer(sbi->s_sbh);
        ignore_result(ext4_commit_super_through(sb));
    }
    ext4_xattr_put_super(sb);
    ext4_mb_release(sb);
    del_timer_sync(&sbi->s_err_report);
    // Every orphan was dealt with before the last reference went: one left
    // is a leaked inode. It is shown and left (stopping the box here would
    // lose more than the inode).
    if (!list_empty(&sbi->s_orphan)) {
        ext4_msg(sb, KERN_ERR, "sb orphan head is %d", int(sbi->s_es->s_last_orphan));
        printk(KERN_ERR "sb_info orphan list:\n");
        // Walks from the list head to the list head again without unlinking anything. i_dtime is
        // printed as the next inode because a listed orphan keeps the on-disk chain in that field.
        for (list_link* l = sbi->s_orphan.next; l != &sbi->s_orphan; l = l->next) {
            inode* i = &container_of(l, ext4_incore_inode, i_orphan)->vfs_inode;
            printk(KERN_ERR "  inode %s:%lu at %p: mode %o, nlink %d, next %d\n", i->i_sb->s_id, i->i_ino,
                   static_cast<void*>(i), i->i_mode, int(i->i_nlink), int(EXT4_I(i)->i_dtime));
        }
        WARN_ON(1);
    }
    // Drops the device's cached blocks, so that a tool that changes the volume after the unmount
    // is not answered from old copies at the next mount.
    invalidate_bdev(sb->s_bdev);
    // Journal and protection thread were dealt with above; this releases what is left and clears
    // s_fs_info, so sbi must not be used afterwards.
    free_volume(sb);
}
