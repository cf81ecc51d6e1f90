// /proc/net/rpc/nfsd: the server's counters and its per-procedure calls.
#include <net/net_namespace.h>
#include <ulvek/errno.h>
#include <ulvek/seq_file.h>
#include <ulvek/sunrpc/stats.h>

#include "nfsd.h"

namespace nfsd {

namespace {

// Prints the server's counters as lines of text, each opened by a short tag, then lets
// svc_seq_show add the per-procedure calls. Thread usage is kept in thousandths, so 12345 prints
// as 12.345 and 7 as 0.007.
int nfsd_proc_show(seq_file* seq, void*) {
    const nfsd_stats& s = nfsdstats;
    seq_printf(seq, "rc %u %u %u\nfh %u %u %u %u %u\nio %u %u\n", s.rchits, s.rcmisses, s.rcnocache, s.fh_stale,
               s.fh_lookup, s.fh_anon, s.fh_nocache_dir, s.fh_nocache_nondir, s.io_read, s.io_write);
    seq_printf(seq, "th %u %u", s.th_cnt, s.th_fullcnt);
    for (u32 u : s.th_usage) seq_printf(seq, " %u.%03u", u / 1000, u % 1000);
    seq_printf(seq, "\nra %u", s.ra_size);
    for (u32 d : s.ra_depth) seq_printf(seq, " %u", d);
    seq_puts(seq, "\n");
    svc_seq_show(seq, &nfsd_svcstats);
    return 0;
}

int nfsd_proc_open(inode*, file* f) { return single_open(f, nfsd_proc_show, nullptr); }

constinit const file_operations nfsd_proc_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = nfsd_proc_open,
    .release = single_release,
};

}  // namespace

int nfsd_stat_init() {
    // The program is linked before the entry is registered, because a reader can reach
    // nfsd_proc_show as soon as the entry exists.
    nfsd_svcstats.program = &nfsd_program;
    return svc_proc_register(&init_net, &nfsd_svcstats, &nfsd_proc_fops) ? 0 : -ENOMEM;
}

void nfsd_stat_shutdown() { svc_proc_unregister(&init_net, "nfsd"); }

}  // namespace nfsd
