// Multiple-mount protection: on storage several machines can reach, one
// block of the volume says who uses it. A read-write mount watches the
// block for a while, claims it with a random sequence number and leaves a
// thread rewriting it with the next numbers; a number changed by someone
// else means the volume is in use elsewhere.
#include <ulvek/errno.h>
#include <ulvek/kthread.h>
#include <ulvek/random.h>
#include <ulvek/rwsem.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/utsname.h>

#include "ext4.h"

namespace {

struct mmp_struct {
    u32 mmp_magic;
    u32 mmp_seq;
    u64 mmp_time;
    char mmp_nodename[64];
    char mmp_bdevname[32];
    u16 mmp_check_interval;
    u16 mmp_pad1;
    u32 mmp_pad2[226];
    u32 mmp_checksum;
};
static_assert(sizeof(mmp_struct) == 1024);
static_assert(__builtin_offsetof(mmp_struct, mmp_check_interval) == 112);

constexpr u32 MMP_MAGIC = 0x004D4D50;
constexpr u32 MMP_SEQ_CLEAN = 0xFF4D4D50, MMP_SEQ_FSCK = 0xE24D4D50, MMP_SEQ_MAX = 0xE24D4D4F;
constexpr unsigned MMP_MIN_CHECK_INTERVAL = 5, MMP_MAX_CHECK_INTERVAL = 300, MMP_CHECK_MULT = 2;
// No updater writes a longer interval than MMP_MAX_CHECK_INTERVAL (nor
// does the host's tune2fs set one): a longer one would make a mount wait
// for hours, so it is refused as damage.
constexpr unsigned MMP_MAX_ACCEPTED_INTERVAL = MMP_MAX_CHECK_INTERVAL;

mmp_struct* mmp_of(buffer_head* bh) { return reinterpret_cast<mmp_struct*>(bh->b_addr); }

u32 mmp_csum(super_block* sb, const mmp_struct* mmp) {
    return ext4_chksum(EXT4_SB(sb), EXT4_SB(sb)->s_csum_seed, mmp, __builtin_offsetof(mmp_struct, mmp_checksum));
}

bool mmp_csum_verify(super_block* sb, const mmp_struct* mmp) {
    return !ext4_has_metadata_csum(sb) || mmp->mmp_checksum == mmp_csum(sb, mmp);
}

// Always from the device: someone else may have written it.
int read_mmp_block(super_block* sb, buffer_head** bhp, u64 block) {
    buffer_head* bh = *bhp;
    if (bh) {
        clear_buffer_flag(bh, BUF_UPTODATE);
    } else {
        bh = __getblk(sb->s_bdev, block, static_cast<unsigned>(sb->s_blocksize));
        if (!bh) return -ENOMEM;
        *bhp = bh;
    }
    lock_buffer(bh);
    get_bh(bh);
    bh->b_done = end_buffer_read_sync;
    ignore_result(submit_bh(OP_META | OP_PRIO, bh));
    wait_on_buffer(bh);
    if (!buffer_uptodate(bh)) {
        brelse(bh);
        *bhp = nullptr;
        ext4_warning(sb, "Error while reading MMP block %llu", block);
        return -EIO;
    }
    const mmp_struct* mmp = mmp_of(bh);
    if (mmp->mmp_magic != MMP_MAGIC || !mmp_csum_verify(sb, mmp)) return -EINVAL;
    return 0;
}

// 0, or 1 when the block did not reach the device. Under the freeze
// protection: a frozen volume gets no write, an update waits for the thaw.
int write_mmp_block(super_block* sb, buffer_head* bh) {
    sb_start_write(sb);
    mmp_struct* mmp = mmp_of(bh);
    if (ext4_has_metadata_csum(sb)) mmp->mmp_checksum = mmp_csum(sb, mmp);
    mark_buffer_dirty(bh);
    ignore_result(sync_dirty_buffer(bh));
    sb_end_write(sb);
    return buffer_uptodate(bh) ? 0 : 1;
}

void __dump_mmp_msg(super_block* sb, buffer_head* bh, const char* function, unsigned line, const char* msg) {
    const mmp_struct* mmp = mmp_of(bh);
    __ext4_warning(sb, function, line, "%s", msg);
    __ext4_warning(sb, function, line,
                   "MMP failure info: last update time: %llu, last update node: %.*s, last update device: %.*s\n",
                   static_cast<unsigned long long>(mmp->mmp_time), 64, mmp->mmp_nodename, 32, mmp->mmp_bdevname);
}
#define dump_mmp_msg(sb, bh, msg) __dump_mmp_msg(sb, bh, __func__, __LINE__, msg)

// Sleeps up to the given seconds; false when a signal cut it short.
bool mmp_sleep(unsigned seconds) {
    schedule_timeout_interruptible(static_cast<long>(seconds) * HZ);
    return !signal_pending(current);
}

struct mmp_thread_data {
    super_block* sb;
    buffer_head* bh;
};

void fill_names(super_block* sb, mmp_struct* mmp) {
    down_read(&uts_sem);
    memcpy(mmp->mmp_nodename, init_uts_ns.nodename, sizeof(mmp->mmp_nodename));
    up_read(&uts_sem);
    memset(mmp->mmp_bdevname, 0, sizeof(mmp->mmp_bdevname));
    strlcpy(mmp->mmp_bdevname, sb->s_id, sizeof(mmp->mmp_bdevname));
}

// Waits to be stopped, having ended its work by itself: the unmount then
// finds a thread to stop, never one already gone.
int mmp_idle_until_stopped() {
    while (!kthread_should_stop()) {
        set_current_state(TASK_INTERRUPTIBLE);
        if (!kthread_should_stop()) schedule();
        __set_current_state(TASK_RUNNING);
    }
    return 0;
}

int kmmpd(void* arg) {
    auto* data = static_cast<mmp_thread_data*>(arg);
    super_block* sb = data->sb;
    buffer_head* bh = data->bh;
    kfree(data);
    ext4_volume_info* sbi = EXT4_SB(sb);
    ext4_disk_super* es = sbi->s_es;
    mmp_struct* mmp = mmp_of(bh);
    u64 mmp_block = es->s_mmp_block;
    // A superblock asking for no interval would have the block rewritten
    // without pause: the shortest interval a watcher assumes instead.
    const unsigned asked = es->s_mmp_update_interval;
    unsigned update = asked ? asked : MMP_MIN_CHECK_INTERVAL;
    unsigned check = MMP_CHECK_MULT * asked > MMP_MIN_CHECK_INTERVAL ? MMP_CHECK_MULT * asked : MMP_MIN_CHECK_INTERVAL;
    mmp->mmp_time = static_cast<u64>(get_seconds());
    mmp->mmp_check_interval = static_cast<u16>(check);
    fill_names(sb, mmp);
    char ours[64];
    memcpy(ours, mmp->mmp_nodename, sizeof(ours));
    u32 seq = mmp->mmp_seq;
    unsigned failures = 0;
    int ret = 0;
    while (!kthread_should_stop()) {
        seq = seq >= MMP_SEQ_MAX ? 1 : seq + 1;
        mmp->mmp_seq = seq;
        mmp->mmp_time = static_cast<u64>(get_seconds());
        unsigned long last = jiffies;
        ret = write_mmp_block(sb, bh);
        if (ret && failures++ % 60 == 0) ext4_error(sb, "Error writing to MMP block");
        if (!ext4_has_incompat(sb, INCOMPAT_MMP)) {
            ext4_warning(sb, "kmmpd being stopped since MMP feature has been disabled.");
            brelse(bh);
            return mmp_idle_until_stopped();
        }
        if (sb->s_flags & MS_RDONLY) {
            ext4_warning(sb, "kmmpd being stopped since filesystem has been remounted as readonly.");
            brelse(bh);
            return mmp_idle_until_stopped();
        }
        unsigned long elapsed = jiffies - last;
        if (elapsed < update * HZ && !kthread_should_stop())
            schedule_timeout_interruptible(static_cast<long>(update * HZ - elapsed));
        elapsed = jiffies - last;
        if (elapsed > check * HZ) {
            // Long enough for another node to have written: look.
            buffer_head* bh_check = nullptr;
            int err = read_mmp_block(sb, &bh_check, mmp_block);
            if (err) {
                ext4_error(sb, "error reading MMP data: %d", err);
                brelse(bh_check);
                brelse(bh);
                return mmp_idle_until_stopped();
            }
            const mmp_struct* seen = mmp_of(bh_check);
            if (seen->mmp_seq != seq || memcmp(seen->mmp_nodename, ours, sizeof(ours))) {
                dump_mmp_msg(sb, bh_check,
                             "Error while updating MMP info. The filesystem seems to have been multiply mounted.");
                ext4_error(sb, "abort");
                brelse(bh_check);
                brelse(bh);
                return mmp_idle_until_stopped();
            }
            brelse(bh_check);
        }
        unsigned secs = static_cast<unsigned>(MMP_CHECK_MULT * elapsed / HZ);
        if (secs > MMP_MAX_CHECK_INTERVAL) secs = MMP_MAX_CHECK_INTERVAL;
        check = secs > MMP_MIN_CHECK_INTERVAL ? secs : MMP_MIN_CHECK_INTERVAL;
        mmp->mmp_check_interval = static_cast<u16>(check);
    }
    // Unmounted: the next mount need not wait.
    mmp->mmp_seq = MMP_SEQ_CLEAN;
    mmp->mmp_time = static_cast<u64>(get_seconds());
    ret = write_mmp_block(sb, bh);
    brelse(bh);
    return ret;
}

// Waits, then reads the block again: true when nobody changed the
// sequence number meanwhile.
bool mmp_watch(super_block* sb, buffer_head** bhp, u64 block, u32 seq, unsigned wait) {
    if (!mmp_sleep(wait)) {
        ext4_warning(sb, "MMP startup interrupted, failing mount\n");
        return false;
    }
    if (read_mmp_block(sb, bhp, block)) return false;
    if (mmp_of(*bhp)->mmp_seq == seq) return true;
    dump_mmp_msg(sb, *bhp, "Device is already active on another node.");
    return false;
}

// A sequence number no updater writes for a clean or checked volume.
u32 mmp_new_seq() {
    u32 seq;
    do {
        get_random_bytes(&seq, sizeof(seq));
    } while (seq > MMP_SEQ_MAX);
    return seq;
}

}  // namespace

int ext4_multi_mount_protect(super_block* sb, u64 mmp_block) {
    ext4_volume_info* sbi = EXT4_SB(sb);
    ext4_disk_super* es = sbi->s_es;
    buffer_head* bh = nullptr;
    // An updater left from a read-only spell goes first.
    ext4_stop_mmpd(sb);
    if (mmp_block < es->s_first_data_block || mmp_block >= ext4_blocks_count(es)) {
        ext4_warning(sb, "Invalid MMP block in superblock");
        return 1;
    }
    unsigned interval, wait = 0;
    u32 seq;
    mmp_struct* mmp;
    int err = read_mmp_block(sb, &bh, mmp_block);
    if (err) {
        if (err == -EINVAL) ext4_warning(sb, "MMP block %llu is damaged (magic or checksum)", mmp_block);
        goto failed;
    }
    mmp = mmp_of(bh);
    interval = es->s_mmp_update_interval > MMP_MIN_CHECK_INTERVAL ? es->s_mmp_update_interval
                                                                  : MMP_MIN_CHECK_INTERVAL;
    if (mmp->mmp_check_interval > interval) interval = mmp->mmp_check_interval;
    if (interval > MMP_MAX_ACCEPTED_INTERVAL) {
        ext4_warning(sb, "MMP interval %u out of range (at most %u)", interval, MMP_MAX_ACCEPTED_INTERVAL);
        goto failed;
    }
    seq = mmp->mmp_seq;
    if (seq == MMP_SEQ_FSCK) {
        dump_mmp_msg(sb, bh, "fsck is running on the filesystem");
        goto failed;
    }
    if (seq != MMP_SEQ_CLEAN) {
        wait = 2 * interval + 1 < interval + 60 ? 2 * interval + 1 : interval + 60;
        if (wait > 20) ext4_warning(sb, "MMP interval %u higher than expected, please wait.\n", 2 * wait);
        if (!mmp_watch(sb, &bh, mmp_block, seq, wait)) goto failed;
    }
    seq = mmp_new_seq();
    mmp_of(bh)->mmp_seq = seq;
    if (write_mmp_block(sb, bh)) goto failed;
    // Another node that was just as quick shows itself now.
    if (!mmp_watch(sb, &bh, mmp_block, seq, wait)) goto failed;
    {
        auto* data = static_cast<mmp_thread_data*>(kmalloc(sizeof(mmp_thread_data), GFP_KERNEL));
        if (!data) {
            ext4_warning(sb, "not enough memory for mmpd_data");
            goto failed;
        }
        data->sb = sb;
        data->bh = bh;
        task_struct* tsk = kthread_run(kmmpd, data, "kmmpd-%s", sb->s_id);
        if (IS_ERR(tsk)) {
            kfree(data);
            ext4_warning(sb, "Unable to create kmmpd thread for %s.", sb->s_id);
            goto failed;
        }
        sbi->s_mmp_tsk = tsk;
    }
    return 0;
failed:
    brelse(bh);
    return 1;
}

void ext4_stop_mmpd(super_block* sb) {
    ext4_volume_info* sbi = EXT4_SB(sb);
    if (!sbi->s_mmp_tsk) return;
    ignore_result(kthread_stop(sbi->s_mmp_tsk));
    sbi->s_mmp_tsk = nullptr;
}
