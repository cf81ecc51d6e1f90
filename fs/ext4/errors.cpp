// ext4's error reporting: messages, warnings and errors with the volume's
// rate limits, the error record in the superblock, the error behaviour
// (continue, read-only, panic), the abort and the daily report.
#include <ulvek/errno.h>
#include <ulvek/jiffies.h>
#include <ulvek/sched.h>
#include <ulvek/string.h>

#include "ext4.h"

namespace {

// Turns a detected fault into a line in the kernel log, a record in the superblock and the
// reaction the mount options ask for. The error reporters print if their shared rate limit allows,
// then store and commit the record through record_error, and lastly let ext4_handle_error abort
// the journal, set the volume read-only or panic. The record goes first because a panic does not
// return. Plain messages and warnings just print. An error that finds the count at zero also arms
// the timer s_err_report, which print_daily_error_info re-arms after printing the same superblock
// fields.
constexpr u64 NO_BLOCK = ~0ULL;

// The first and last error in the superblock's record, with the inode and
// block when the error names them (ino 0: the last ones stay). The
// buffer's lock keeps the record from changing under a write of it,
// which would reach the disk with a checksum over other bytes.
void save_error_info(super_block* sb, const char* func, unsigned line, u32 ino = 0, u64 block = NO_BLOCK) {
    ext4_volume_info* sbi = EXT4_SB(sb);
    ext4_disk_super* es = sbi->s_es;
    lock_buffer(sbi->s_sbh);
    if (ino) es->s_last_error_ino = ino;
    // The all-ones default means no block was given. Block 0 is therefore stored and replaces an
    // earlier number; the daily report then leaves the zero out.
    if (block != NO_BLOCK) es->s_last_error_block = block;
    sbi->s_mount_state |= STATE_ERROR;
    es->s_state |= STATE_ERROR;
    // A time of 0 reads as "no error recorded": a clock still at the epoch
    // (a box without its time yet) gives 1.
    es->s_last_error_time = static_cast<u32>(get_seconds()) ?: 1;
    // strncpy writes no terminating zero when the name fills the field, so readers of the record
    // must bound the length, as the daily report does.
    strncpy(reinterpret_cast<char*>(es->s_last_error_func), func, sizeof(es->s_last_error_func));
    es->s_last_error_line = line;
    // A zero time marks the first-error half as empty. Once filled it stays, while later errors
    // overwrite just the last-error half. Inode and block are copied from the last-error fields,
    // so those must be set before this point.
    if (!es->s_first_error_time) {
        es->s_first_error_time = es->s_last_error_time;
        strncpy(reinterpret_cast<char*>(es->s_first_error_func), func, sizeof(es->s_first_error_func));
        es->s_first_error_line = line;
        es->s_first_error_ino = es->s_last_error_ino;
        es->s_first_error_block = es->s_last_error_block;
    }
    // Taken before the increment, under the buffer's lock, so that of two concurrent errors just
    // one sees the count at zero and arms the timer.
    bool first = !es->s_error_count;
    es->s_error_count++;
    unlock_buffer(sbi->s_sbh);
    if (first) mod_timer(&sbi->s_err_report, jiffies + 24 * 60 * 60 * HZ);
}

void record_error(super_block* sb, const char* func, unsigned line, u32 ino = 0, u64 block = NO_BLOCK) {
    save_error_info(sb, func, line, ino, block);
    // The commit's result is dropped: the error behaviour must still follow when the superblock
    // cannot be written.
    ignore_result(ext4_commit_super(sb, 1));
}

// The error behaviour applies only while the volume is writable.
void ext4_handle_error(super_block* sb) {
    ext4_volume_info* sbi = EXT4_SB(sb);
    // Once an error has set the volume read-only, later ones are still logged and recorded but
    // stop here, before the journal abort and the panic.
    if (sb->s_flags & MS_RDONLY) return;
    // Past the error nothing more of this mount's changes may commit.
    if (!test_opt(sb, MNT_ERRORS_CONT)) {
        sbi->s_mount_flags |= MF_FS_ABORTED;
        if (sbi->s_journal) jbd2_journal_abort(sbi->s_journal, -EIO);
    }
    if (test_opt(sb, MNT_ERRORS_RO)) {
        ext4_msg(sb, KERN_CRIT, "Remounting filesystem read-only");
        // Orders the aborted flag before MS_RDONLY, so that a reader with the matching barrier who
        // sees the volume read-only also sees why.
        smp_wmb();
        sb->s_flags |= MS_RDONLY;
    }
    if (test_opt(sb, MNT_ERRORS_PANIC)) panic("EXT4-fs (device %s): panic forced after error\n", sb->s_id);
}

// The name heads the "callbacks suppressed" line of each kind.
bool ratelimit(rate_limit_state* rs, const char* name) { return ___ratelimit(rs, name); }
// One limit shared by the error reporters. It silences just the printing; the record and the error
// behaviour go ahead regardless.
bool error_limit(super_block* sb) { return ratelimit(&EXT4_SB(sb)->s_err_ratelimit_state, "EXT4-fs error"); }

}  // namespace

extern "C" void __ext4_msg(super_block* sb, const char* prefix, const char* fmt, ...) {
    if (!ratelimit(&EXT4_SB(sb)->s_msg_ratelimit_state, "EXT4-fs")) return;
    va_list args;
    va_start(args, fmt);
    // %pV expands the caller's format and arguments inside this one printk, keeping prefix and
    // message on a single line. It reads args through the pointer, so va_end has to come after the
    // printk.
    format_args vaf = {fmt, &args};
    printk("%sEXT4-fs (%s): %pV\n", prefix, sb->s_id, &vaf);
    va_end(args);
}

// Leaves the superblock's record and the error behaviour alone, and has its own limit, so a flood
// of warnings does not use up the errors' allowance.
extern "C" void __ext4_warning(super_block* sb, const char* function, unsigned line, const char* fmt, ...) {
    if (!ratelimit(&EXT4_SB(sb)->s_warning_ratelimit_state, "EXT4-fs warning")) return;
    va_list args;
    va_start(args, fmt);
    format_args vaf = {fmt, &args};
    printk(KERN_WARNING "EXT4-fs warning (device %s): %s:%u: %pV\n", sb->s_id, function, line, &vaf);
    va_end(args);
}

extern "C" void __ext4_error(super_block* sb, const char* function, unsigned line, const char* fmt, ...) {
    if (error_limit(sb)) {
        va_list args;
        va_start(args, fmt);
        format_args vaf = {fmt, &args};
        printk(KERN_CRIT "EXT4-fs error (device %s): %s:%u: comm %s: %pV\n", sb->s_id, function, line,
               current->comm, &vaf);
        va_end(args);
    }
    record_error(sb, function, line);
    ext4_handle_error(sb);
}

extern "C" void __ext4_error_inode(inode* i, const char* function, unsigned line, u64 block, const char* fmt, ...) {
    super_block* sb = i->i_sb;
    if (error_limit(sb)) {
        va_list args;
        va_start(args, fmt);
        format_args vaf = {fmt, &args};
        // Block 0 means "no block" for the message, yet record_error below still gets it and
        // stores it as the last block.
        if (block)
            printk(KERN_CRIT "EXT4-fs error (device %s): %s:%u: inode #%lu: block %llu: comm %s: %pV\n", sb->s_id,
                   function, line, i->i_ino, block, current->comm, &vaf);
        else
            printk(KERN_CRIT "EXT4-fs error (device %s): %s:%u: inode #%lu: comm %s: %pV\n", sb->s_id, function,
                   line, i->i_ino, current->comm, &vaf);
        va_end(args);
    }
    record_error(sb, function, line, static_cast<u32>(i->i_ino), block);
    ext4_handle_error(sb);
}

extern "C" void __ext4_error_file(file* f, const char* function, unsigned line, u64 block, const char* fmt, ...) {
    inode* i = file_inode(f);
    super_block* sb = i->i_sb;
    if (error_limit(sb)) {
        char pathname[80];
        // d_path builds the name from the end of the buffer and returns a pointer into it, so
        // path, not pathname, is what to print. A path too long for the 80 bytes comes back as an
        // error pointer, hence the substitute text.
        char* path = d_path(&f->f_path, pathname, sizeof(pathname));
        if (IS_ERR(path)) path = const_cast<char*>("(unknown)");
        va_list args;
        va_start(args, fmt);
        format_args vaf = {fmt, &args};
        if (block)
            printk(KERN_CRIT "EXT4-fs error (device %s): %s:%u: inode #%lu: block %llu: comm %s: path %s: %pV\n",
                   sb->s_id, function, line, i->i_ino, block, current->comm, path, &vaf);
        else
            printk(KERN_CRIT "EXT4-fs error (device %s): %s:%u: inode #%lu: comm %s: path %s: %pV\n", sb->s_id,
                   function, line, i->i_ino, current->comm, path, &vaf);
        va_end(args);
    }
    record_error(sb, function, line, static_cast<u32>(i->i_ino));
    ext4_handle_error(sb);
}

// Known codes give constant strings; others are formatted into nbuf, so that result lives no
// longer than the caller's buffer. For example -28 gives "error 28". Without a buffer an unknown
// code gives nullptr.
extern "C" const char* ext4_decode_error(super_block* sb, int errno_, char nbuf[16]) {
    switch (errno_) {
    case -EIO: return "IO failure";
    case -ENOMEM: return "Out of memory";
    case -EROFS:
        // Tells a write refused because the journal aborted from one refused by a volume that is
        // merely read-only. Without a superblock the journal is taken as aborted.
        if (!sb || (EXT4_SB(sb)->s_journal && is_journal_aborted(EXT4_SB(sb)->s_journal))) return "Journal has aborted";
        return "Readonly filesystem";
    }
    if (!nbuf) return nullptr;
    snprintf(nbuf, 16, "error %d", -errno_);
    return nbuf;
}

extern "C" void __ext4_std_error(super_block* sb, const char* function, unsigned line, int errno_) {
    // A read-only volume refusing a write outside any change is no error.
    if (errno_ == -EROFS && (sb->s_flags & MS_RDONLY) && !current->journal_info) return;
    char nbuf[16];
    const char* errstr = ext4_decode_error(sb, errno_, nbuf);
    if (error_limit(sb))
        printk(KERN_CRIT "EXT4-fs error (device %s) in %s:%u: %s\n", sb->s_id, function, line, errstr);
    // No inode or block is passed, so the record keeps those of an earlier error.
    record_error(sb, function, line);
    ext4_handle_error(sb);
}

// Stricter than ext4_handle_error: the message skips the rate limit, a writable volume goes
// read-only even under the continue option, and the panic option applies even if the volume was
// read-only already.
extern "C" void __ext4_abort(super_block* sb, const char* function, unsigned line, const char* fmt, ...) {
    record_error(sb, function, line);
    va_list args;
    va_start(args, fmt);
    format_args vaf = {fmt, &args};
    printk(KERN_CRIT "EXT4-fs error (device %s): %s:%u: %pV\n", sb->s_id, function, line, &vaf);
    va_end(args);
    if (!(sb->s_flags & MS_RDONLY)) {
        ext4_msg(sb, KERN_CRIT, "Remounting filesystem read-only");
        EXT4_SB(sb)->s_mount_flags |= MF_FS_ABORTED;
        smp_wmb();
        sb->s_flags |= MS_RDONLY;
        if (EXT4_SB(sb)->s_journal) jbd2_journal_abort(EXT4_SB(sb)->s_journal, -EIO);
        // Counts as a further error: an abort on a writable volume raises s_error_count by two, on
        // a read-only one by one.
        record_error(sb, function, line);
    }
    if (test_opt(sb, MNT_ERRORS_PANIC)) panic("EXT4-fs panic from previous error\n");
}

// Must be called with the group's lock held, and returns with it held. Others may change the group
// in between, so the caller cannot rely on what it read before the call.
extern "C" void __ext4_grp_locked_error(super_block* sb, u32 group, const char* function, unsigned line,
                                        unsigned long ino, u64 block, const char* fmt, ...) {
    // Recording takes the superblock buffer's lock, which sleeps: the
    // group's spinlock is let go around the whole report.
    ext4_group_unlock(sb, group);
    save_error_info(sb, function, line, static_cast<u32>(ino), block);
    if (error_limit(sb)) {
        va_list args;
        va_start(args, fmt);
        format_args vaf = {fmt, &args};
        printk(KERN_CRIT "EXT4-fs error (device %s): %s:%u: group %u, ", sb->s_id, function, line, group);
        // KERN_CONT appends to the line begun above; the newline comes with the last piece. A zero
        // inode or block is left out.
        if (ino) printk(KERN_CONT "inode %lu: ", ino);
        if (block) printk(KERN_CONT "block %llu:", static_cast<unsigned long long>(block));
        printk(KERN_CONT "%pV\n", &vaf);
        va_end(args);
    }
    // save_error_info is used above instead of record_error so that the commit's second argument
    // can depend on the error option.
    if (test_opt(sb, MNT_ERRORS_CONT)) {
        ignore_result(ext4_commit_super(sb, 0));
    } else {
        ignore_result(ext4_commit_super(sb, 1));
        ext4_handle_error(sb);
    }
    ext4_group_lock(sb, group);
}

// The argument is the superblock pointer carried as an unsigned long. The record is read without
// the buffer's lock, which can sleep.
extern "C" void print_daily_error_info(unsigned long arg) {
    auto* sb = reinterpret_cast<super_block*>(arg);
    ext4_volume_info* sbi = EXT4_SB(sb);
    ext4_disk_super* es = sbi->s_es;
    if (es->s_error_count) ext4_msg(sb, KERN_NOTICE, "error count since last fsck: %u", es->s_error_count);
    if (es->s_first_error_time) {
        // The precision of 32 bounds the read of a function name stored without a terminating
        // zero.
        printk(KERN_NOTICE "EXT4-fs (%s): initial error at time %u: %.*s:%d", sb->s_id, es->s_first_error_time, 32,
               es->s_first_error_func, es->s_first_error_line);
        if (es->s_first_error_ino) printk(KERN_CONT ": inode %u", es->s_first_error_ino);
        if (es->s_first_error_block) printk(KERN_CONT ": block %llu", es->s_first_error_block);
        printk(KERN_CONT "\n");
    }
    if (es->s_last_error_time) {
        printk(KERN_NOTICE "EXT4-fs (%s): last error at time %u: %.*s:%d", sb->s_id, es->s_last_error_time, 32,
               es->s_last_error_func, es->s_last_error_line);
        if (es->s_last_error_ino) printk(KERN_CONT ": inode %u", es->s_last_error_ino);
        if (es->s_last_error_block) printk(KERN_CONT ": block %llu", es->s_last_error_block);
        printk(KERN_CONT "\n");
    }
    // Re-arms in any case, even when nothing was printed: 24 * 60 * 60 is 86400 seconds, times HZ
    // ticks a second.
    mod_timer(&sbi->s_err_report, jiffies + 24 * 60 * 60 * HZ);
}
