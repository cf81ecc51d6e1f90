// The journal at mount and unmount: finding the journal inode, loading
// the journal (which replays what a crash left in it), the journal's
// parameters and features, errors it recorded, and the end of recovery.
#include <ulvek/blkdev.h>
#include <ulvek/bug.h>
#include <ulvek/byteorder.h>
#include <ulvek/crc32.h>
#include <ulvek/errno.h>
#include <ulvek/kdev_t.h>
#include <ulvek/string.h>

#include "ext4.h"

namespace {

// Each refusal after the lookup logs its reason and drops the inode reference, so the caller sees
// only null. On success no iput follows: the reference stays with the returned journal.
jbd2_journal* ext4_get_journal(super_block* sb, unsigned long inum) {
    inode* ji = ext4_iget(sb, inum);
    if (IS_ERR(ji)) {
        ext4_msg(sb, KERN_ERR, "no journal found");
        return nullptr;
    }
    // The last iput of an inode without links would normally go on to delete it. Marking it bad
    // first keeps iput from handling it as an ordinary deleted file.
    if (!ji->i_nlink) {
        make_bad_inode(ji);
        iput(ji);
        ext4_msg(sb, KERN_ERR, "journal inode is deleted");
        return nullptr;
    }
    if (!S_ISREG(ji->i_mode)) {
        iput(ji);
        ext4_msg(sb, KERN_ERR, "invalid journal inode");
        return nullptr;
    }
    jbd2_journal* j = jbd2_journal_init_inode(ji);
    if (!j) {
        iput(ji);
        ext4_msg(sb, KERN_ERR, "Could not load journal inode");
        return nullptr;
    }
    j->owner_data = sb;
    j->on_commit_done = ext4_journal_commit_callback;
    ext4_init_journal_params(sb, j);
    return j;
}

constexpr u32 JOURNAL_DEV_MODE = FMODE_READ | FMODE_WRITE | FMODE_EXCL;

// A journal on a device of its own: the device's ext4 superblock marks it
// a journal device and carries the UUID this volume names; the journal
// starts in the block after that superblock and may serve this volume
// alone. Every refusal is logged and gives back the device.
jbd2_journal* ext4_get_dev_journal(super_block* sb, dev_t dev) {
    ext4_volume_info* sbi = EXT4_SB(sb);
    bdev* jb = blkdev_get_by_dev(dev, JOURNAL_DEV_MODE, sb);
    if (IS_ERR(jb)) {
        char name[BDEVNAME_SIZE];
        ext4_msg(sb, KERN_ERR, "failed to open journal device %s: %ld", __bdevname(dev, name), PTR_ERR(jb));
        return nullptr;
    }
    unsigned blocksize = static_cast<unsigned>(sb->s_blocksize);
    unsigned hblock = bdev_logical_block_size(jb);
    jbd2_journal* j = nullptr;
    buffer_head* bh = nullptr;
    const ext4_disk_super* es = nullptr;
    // The superblock sits 1024 bytes into the device whatever the block size. With 1024-byte
    // blocks that is block 1, offset 0, and the journal starts at block 2; with 4096-byte blocks
    // it is block 0, offset 1024, and the journal starts at block 1.
    u32 sb_block = 1024 / blocksize, offset = 1024 % blocksize;
    u32 users = 0;
    // A device that reports no logical block size is held to 512 bytes. A volume with 1024-byte
    // blocks is refused on a device with 4096-byte logical blocks.
    if (blocksize < (hblock ? hblock : 512)) {
        ext4_msg(sb, KERN_ERR, "blocksize too small for journal device");
        goto fail;
    }
    if (set_blocksize(jb, static_cast<int>(blocksize))) {
        ext4_msg(sb, KERN_ERR, "blocksize too small for journal device");
        goto fail;
    }
    bh = __bread(jb, sb_block, blocksize);
    if (!bh) {
        ext4_msg(sb, KERN_ERR, "couldn't read superblock of external journal");
        goto fail;
    }
    es = reinterpret_cast<const ext4_disk_super*>(bh->b_addr + offset);
    if (es->s_magic != EXT4_SUPER_MAGIC || !(es->s_feature_incompat & INCOMPAT_JOURNAL_DEVICE)) {
        ext4_msg(sb, KERN_ERR, "external journal has bad superblock");
        goto fail;
    }
    // The checksum covers the bytes ahead of s_checksum and is tested only when the journal
    // device's superblock claims the feature.
    if ((es->s_feature_ro_compat & RO_COMPAT_METADATA_CSUM) &&
        es->s_checksum != __crc32c_le(~0u, reinterpret_cast<const u8*>(es), __builtin_offsetof(ext4_disk_super, s_checksum))) {
        ext4_msg(sb, KERN_ERR, "external journal has corrupt superblock");
        goto fail;
    }
    if (memcmp(es->s_uuid, sbi->s_es->s_journal_uuid, 16)) {
        ext4_msg(sb, KERN_ERR, "journal UUID does not match");
        goto fail;
    }
    // es points into bh, so the block count has to be taken before brelse. bh is nulled afterwards
    // because the fail path releases it too.
    j = jbd2_journal_init_dev(jb, sb->s_bdev, sb_block + 1, es->s_blocks_count_lo, static_cast<int>(blocksize));
    brelse(bh);
    bh = nullptr;
    if (!j) {
        ext4_msg(sb, KERN_ERR, "failed to create device journal");
        goto fail;
    }
    // The journal's own superblock is read ahead of jbd2_journal_load because the user count below
    // comes from it. The wait only says that the read ended; buffer_uptodate says whether it
    // worked.
    ll_rw_block(OP_META, 1, &j->super_buffer);
    wait_on_buffer(j->super_buffer);
    if (!buffer_uptodate(j->super_buffer)) {
        ext4_msg(sb, KERN_ERR, "I/O error on journal device");
        goto fail;
    }
    // The count of volumes sharing the journal: the big-endian word after
    // the journal's UUID.
    users = be32_to_cpu(j->super_data->unused_words[0]);
    if (users != 1) {
        ext4_msg(sb, KERN_ERR, "External journal has more than one user (unsupported) - %d",
                 static_cast<int>(users));
        goto fail;
    }
    // Until here the fail path puts the device. Once recorded, it is ext4_put_journal_bdev that
    // gives it back, with the same open mode.
    sbi->s_journal_bdev = jb;
    j->owner_data = sb;
    j->on_commit_done = ext4_journal_commit_callback;
    ext4_init_journal_params(sb, j);
    return j;
fail:
    brelse(bh);
    if (j) ignore_result(jbd2_journal_destroy(j));
    blkdev_put(jb, JOURNAL_DEV_MODE);
    return nullptr;
}

}  // namespace

void ext4_put_journal_bdev(super_block* sb) {
    ext4_volume_info* sbi = EXT4_SB(sb);
    bdev* jb = sbi->s_journal_bdev;
    if (!jb) return;
    // Dirty blocks are written out before the device's cache is dropped. The pointer is nulled
    // last, so a second call returns at once, as does a call for a volume whose journal is an
    // inode.
    ignore_result(sync_blockdev(jb));
    invalidate_bdev(jb);
    blkdev_put(jb, JOURNAL_DEV_MODE);
    sbi->s_journal_bdev = nullptr;
}

void ext4_init_journal_params(super_block* sb, jbd2_journal* j) {
    ext4_volume_info* sbi = EXT4_SB(sb);
    j->commit_period = sbi->s_commit_interval;
    j->batch_min_us = static_cast<int>(sbi->s_min_batch_time);
    j->batch_max_us = static_cast<int>(sbi->s_max_batch_time);
    // The lock covers the read-modify-write of a word that holds other state bits. Each option
    // clears its bit as well as setting it, so a later call can undo an earlier one.
    write_lock(&j->state_rwlock);
    if (test_opt(sb, MNT_BARRIER)) j->state_flags |= JF_USE_FLUSH;
    else j->state_flags &= ~JF_USE_FLUSH;
    if (test_opt(sb, MNT_DATA_ERR_ABORT)) j->state_flags |= JF_ABORT_ON_DATA_ERR;
    else j->state_flags &= ~JF_ABORT_ON_DATA_ERR;
    write_unlock(&j->state_rwlock);
}

int ext4_load_journal(super_block* sb, ext4_disk_super* es) {
    ext4_volume_info* sbi = EXT4_SB(sb);
    u32 inum = es->s_journal_inum;
    u32 devnum = es->s_journal_dev;
    u32 asked = sbi->s_journal_devnum;
    // The device asked for wins over the recorded one. On a volume whose journal is an inode it
    // makes both numbers nonzero, and the mount is refused below.
    if (asked && asked != devnum) {
        ext4_msg(sb, KERN_INFO, "external journal device major/minor numbers have changed");
        devnum = asked;
    }
    bool really_ro = bdev_read_only(sb->s_bdev);
    bool recovery = ext4_has_incompat(sb, INCOMPAT_RECOVERY_PENDING);
    // Replay has to write even on a read-only mount, so what decides here is whether the device
    // itself can be written, not MS_RDONLY.
    if (recovery && (sb->s_flags & MS_RDONLY)) {
        ext4_msg(sb, KERN_INFO, "INFO: recovery required on readonly filesystem");
        if (really_ro) {
            ext4_msg(sb, KERN_ERR, "write access unavailable, cannot proceed");
            return -EROFS;
        }
        ext4_msg(sb, KERN_INFO, "write access will be enabled during recovery");
    }
    if (inum && devnum) {
        ext4_msg(sb, KERN_ERR, "filesystem has both journal and inode journals!");
        return -EINVAL;
    }
    jbd2_journal* j = inum ? ext4_get_journal(sb, inum) : ext4_get_dev_journal(sb, new_decode_dev(devnum));
    if (!j) return -EINVAL;
    if (!test_opt(sb, MNT_BARRIER)) ext4_msg(sb, KERN_INFO, "barriers disabled");
    int err = 0;
    // With no recovery pending, whatever the log still holds is stale and is wiped so that the
    // load does not replay it. On a read-only device the wipe is told not to write.
    if (!recovery) err = jbd2_journal_wipe(j, !really_ro);
    if (!err) {
        // Replay may bring back an older superblock: keep the error record
        // this one holds.
        u8 save[108];
        memcpy(save, reinterpret_cast<u8*>(es) + 0x194, sizeof(save));
        err = jbd2_journal_load(j);
        memcpy(reinterpret_cast<u8*>(es) + 0x194, save, sizeof(save));
    }
    if (err) {
        ext4_msg(sb, KERN_ERR, "error loading journal");
        // The journal goes before the device it lives on. For a journal inode the second call
        // finds no s_journal_bdev and does nothing.
        jbd2_journal_destroy(j);
        ext4_put_journal_bdev(sb);
        return err;
    }
    // This must come before ext4_clear_journal_err, which reaches the journal through s_journal.
    sbi->s_journal = j;
    ext4_clear_journal_err(sb, es);
    // The device the option named is where the journal lives from now on.
    if (!inum && asked && asked != es->s_journal_dev && !really_ro) {
        es->s_journal_dev = asked;
        ignore_result(ext4_commit_super(sb, 1));
    }
    return 0;
}

void ext4_clear_journal_err(super_block* sb, ext4_disk_super* es) {
    jbd2_journal* j = EXT4_SB(sb)->s_journal;
    int err = jbd2_journal_errno(j);
    if (!err) return;
    char nbuf[16];
    ext4_warning(sb, "Filesystem error recorded from previous mount: %s", ext4_decode_error(sb, err, nbuf));
    ext4_warning(sb, "Marking fs in need of filesystem check.");
    // The error is set in memory and committed to the superblock before the journal's own record
    // is cleared. A crash in between leaves the error recorded in at least one of the two.
    EXT4_SB(sb)->s_mount_state |= STATE_ERROR;
    es->s_state |= STATE_ERROR;
    ignore_result(ext4_commit_super(sb, 1));
    ignore_result(jbd2_journal_clear_err(j));
    jbd2_journal_update_sb_errno(j);
}

void ext4_mark_recovery_complete(super_block* sb, ext4_disk_super* es) {
    jbd2_journal* j = EXT4_SB(sb)->s_journal;
    if (!ext4_has_compat(sb, COMPAT_JOURNAL_PRESENT)) {
        BUG_ON(j);
        return;
    }
    // Holding off updates keeps new transactions from refilling the log between the flush and the
    // clearing of the flag. The flag goes only if the flush worked and the mount is read-only; a
    // writable mount keeps it, since a crash would need replay.
    jbd2_journal_lock_updates(j);
    if (jbd2_journal_flush(j) >= 0 && ext4_has_incompat(sb, INCOMPAT_RECOVERY_PENDING) &&
        (sb->s_flags & MS_RDONLY)) {
        es->s_feature_incompat &= ~INCOMPAT_RECOVERY_PENDING;
        ignore_result(ext4_commit_super(sb, 1));
    }
    jbd2_journal_unlock_updates(j);
}

// The journal features the mount wants: 64-bit block numbers on 64-bit
// volumes, and the checksum set the mount options ask for.
int ext4_set_journal_features(super_block* sb) {
    jbd2_journal* j = EXT4_SB(sb)->s_journal;
    if (ext4_has_incompat(sb, INCOMPAT_64BIT) && !jbd2_journal_set_features(j, 0, 0, JBD2_FEAT_64BIT)) {
        ext4_msg(sb, KERN_ERR, "Failed to set 64-bit journal feature");
        return -EINVAL;
    }
    // All checksum variants are dropped first, so that a set left by an earlier mount cannot
    // remain beside the one chosen now.
    jbd2_journal_clear_features(j, JBD2_FEAT_CHECKSUM_V1, 0, JBD2_FEAT_CSUM_V2 | JBD2_FEAT_CSUM_V3);
    u32 compat = 0, incompat = 0;
    if (ext4_has_metadata_csum(sb)) incompat = JBD2_FEAT_CSUM_V3;
    else compat = JBD2_FEAT_CHECKSUM_V1;
    int ok = 1;
    // Asynchronous commit is tested first and brings the checksum set with it. With neither option
    // the choice above goes unused and the journal is left without a checksum feature.
    if (test_opt(sb, MNT_JOURNAL_ASYNC_COMMIT)) {
        ok = jbd2_journal_set_features(j, compat, 0, incompat | JBD2_FEAT_ASYNC_COMMIT);
    } else if (test_opt(sb, MNT_JOURNAL_CHECKSUM)) {
        ok = jbd2_journal_set_features(j, compat, 0, incompat);
        jbd2_journal_clear_features(j, 0, 0, JBD2_FEAT_ASYNC_COMMIT);
    } else {
        jbd2_journal_clear_features(j, 0, 0, JBD2_FEAT_ASYNC_COMMIT);
    }
    if (!ok) {
        ext4_msg(sb, KERN_ERR, "Failed to set journal checksum feature set");
        return -EINVAL;
    }
    return 0;
}
