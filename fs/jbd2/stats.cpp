// The journal's record pools and its statistics file "info" under
// /proc/fs/jbd2/<label>: commit counts and average times, from a copy of
// the totals taken when the file is opened.
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/jiffies.h>
#include <ulvek/math64.h>
#include <ulvek/proc_fs.h>
#include <ulvek/seq_file.h>

#include "jbd2_int.h"

namespace {

// Serves a one-record seq_file whose text comes from a snapshot private to each open. Open copies
// the totals under the journal's locks and hangs the copy on the seq_file, show formats it, and
// release frees it. Reads therefore take no journal lock, and the averages stay the same until the
// file is reopened.
struct jbd2_stats_snapshot {
    jbd2_journal* journal;
    jbd2_run_totals totals;
    u64 commit_ns_avg;
};

// The token at position 0 is the only record; any later position ends the sequence, which stops
// the read.
void* jbd2_seq_info_start(seq_file*, loff_t* pos) { return *pos ? nullptr : SEQ_HEAD_TOKEN; }
void* jbd2_seq_info_next(seq_file*, void*, loff_t* pos) {
    ++*pos;
    return nullptr;
}
void jbd2_seq_info_stop(seq_file*, void*) {}

// Divides in jiffies before converting, so fractions are lost: 10 jiffies over 4 commits count as
// 2, or 8 ms at 250 jiffies a second. A zero count gives 0.
unsigned ms(u32 total, u32 count) { return count ? jiffies_to_msecs(total / count) : 0; }

int jbd2_seq_info_show(seq_file* m, void* v) {
    if (v != SEQ_HEAD_TOKEN) return 0;
    auto* s = static_cast<jbd2_stats_snapshot*>(m->private_data);
    const jbd2_run_totals& r = s->totals;
    seq_printf(m, "%lu transactions (%lu requested), each up to %u blocks\n", static_cast<unsigned long>(r.tx_count),
               static_cast<unsigned long>(r.tx_requested), s->journal->tx_max_blocks);
    // The plain divisions by tx_count below depend on this return. tx_requested can still be zero
    // here, which ms() handles.
    if (!r.tx_count) return 0;
    seq_printf(m, "average: \n  %ums waiting for transaction\n", ms(r.wait_total, r.tx_count));
    seq_printf(m, "  %ums request delay\n", ms(r.request_delay_total, r.tx_requested));
    seq_printf(m, "  %ums running transaction\n", ms(r.running_total, r.tx_count));
    seq_printf(m, "  %ums transaction was being locked\n", ms(r.locked_total, r.tx_count));
    seq_printf(m, "  %ums flushing data (in ordered mode)\n", ms(r.flushing_total, r.tx_count));
    seq_printf(m, "  %ums logging transaction\n", ms(r.logging_total, r.tx_count));
    seq_printf(m, "  %lluus average transaction commit time\n", div_u64(s->commit_ns_avg, 1000));
    seq_printf(m, "  %lu handles per transaction\n", static_cast<unsigned long>(r.handles_sum / r.tx_count));
    seq_printf(m, "  %lu blocks per transaction\n", static_cast<unsigned long>(r.blocks_sum / r.tx_count));
    seq_printf(m, "  %lu logged blocks per transaction\n", static_cast<unsigned long>(r.logged_blocks_sum / r.tx_count));
    return 0;
}

constinit const seq_operations jbd2_seq_info_ops = {
    .start = jbd2_seq_info_start,
    .stop = jbd2_seq_info_stop,
    .next = jbd2_seq_info_next,
    .show = jbd2_seq_info_show,
};

int jbd2_seq_info_open(inode* i, file* f) {
    auto* j = static_cast<jbd2_journal*>(PDE_DATA(i));
    auto* s = static_cast<jbd2_stats_snapshot*>(kzalloc(sizeof(jbd2_stats_snapshot), GFP_KERNEL));
    if (!s) return -ENOMEM;
    s->journal = j;
    // The two locks are taken in turn, never nested, so the totals and the average may stem from
    // slightly different moments.
    spin_lock(&j->stats_spinlock);
    s->totals = j->run_totals;
    spin_unlock(&j->stats_spinlock);
    read_lock(&j->state_rwlock);
    s->commit_ns_avg = j->commit_ns_avg;
    read_unlock(&j->state_rwlock);
    int err = seq_open(f, &jbd2_seq_info_ops);
    if (err) {
        // Release is not called for a failed open, so the copy must be freed here.
        kfree(s);
        return err;
    }
    // Possible only now, as seq_open is what puts the seq_file into f->private_data.
    static_cast<seq_file*>(f->private_data)->private_data = s;
    return 0;
}

int jbd2_seq_info_release(inode* i, file* f) {
    // Must come first: seq_release frees the seq_file that holds this pointer.
    kfree(static_cast<seq_file*>(f->private_data)->private_data);
    return seq_release(i, f);
}

constinit const file_operations jbd2_seq_info_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = jbd2_seq_info_open,
    .release = jbd2_seq_info_release,
};

}  // namespace

void jbd2_stats_proc_init(jbd2_journal* j) {
    j->proc_dir = proc_mkdir(j->dev_label, jbd2_proc_root());
    // The journal passed here is what PDE_DATA returns in open. If the directory or file cannot be
    // created, the journal merely goes without statistics.
    if (j->proc_dir) proc_create_data("info", 0444, j->proc_dir, &jbd2_seq_info_fops, j);
}

void jbd2_stats_proc_exit(jbd2_journal* j) {
    if (!j->proc_dir) return;
    // The file goes before its directory. The label must still be the one used at init, since it
    // names the entry.
    remove_proc_entry("info", j->proc_dir);
    remove_proc_entry(j->dev_label, jbd2_proc_root());
    j->proc_dir = nullptr;
}
