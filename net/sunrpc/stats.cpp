// RPC statistics: per-procedure metrics of clients, and the /proc/net/rpc
// files of client and service programs.
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/kernel.h>
#include <ulvek/proc_fs.h>
#include <ulvek/seq_file.h>
#include <ulvek/slab.h>
#include <ulvek/sunrpc/clnt.h>
#include <ulvek/sunrpc/netns.h>
#include <ulvek/sunrpc/svc.h>
#include <ulvek/timekeeping.h>

namespace {

int rpc_proc_show(seq_file* seq, void*) {
    const auto* st = static_cast<const rpc_program_stats*>(seq->private_data);
    const rpc_program* prog = st->program;
    seq_printf(seq, "net %u %u %u %u\n", st->packets, st->udp_packets, st->tcp_packets, st->tcp_connections);
    seq_printf(seq, "rpc %u %u %u\n", st->calls, st->retransmits, st->auth_refreshes);
    for (u32 i = 0; i < prog->version_count; i++) {
        const rpc_version* v = prog->versions[i];
        if (!v) continue;
        seq_printf(seq, "proc%u %u", v->number, v->proc_count);
        for (u32 j = 0; j < v->proc_count; j++) seq_printf(seq, " %u", v->procs[j].count);
        seq_putc(seq, '\n');
    }
    return 0;
}

int rpc_proc_open(inode* ino, file* f) { return single_open(f, rpc_proc_show, PDE_DATA(ino)); }

const file_operations rpc_proc_fops = [] {
    file_operations f = {};
    f.open = rpc_proc_open;
    f.read = seq_read;
    f.llseek = seq_lseek;
    f.release = single_release;
    return f;
}();

unsigned long long ktime_ms(ktime_t t) { return static_cast<unsigned long long>(t) / 1000000; }

}  // namespace

extern "C" {

rpc_iostats* rpc_alloc_iostats(rpc_clnt* clnt) {
    const u32 n = clnt->proc_count;
    if (n > 0x7fffffffu / sizeof(rpc_iostats)) return nullptr;
    auto* stats = static_cast<rpc_iostats*>(kcalloc(n ? n : 1, sizeof(rpc_iostats), GFP_KERNEL));
    if (!stats) return nullptr;
    for (u32 i = 0; i < n; i++) spin_lock_init(&stats[i].lock);
    return stats;
}
EXPORT_SYMBOL(rpc_alloc_iostats);

void rpc_free_iostats(rpc_iostats* stats) { kfree(stats); }
EXPORT_SYMBOL(rpc_free_iostats);

void rpc_count_iostats_metrics(const rpc_task* task, rpc_iostats* m) {
    const rpc_rqst* req = task->rqst;
    if (!m || !req) return;
    const ktime_t now = ktime_get();
    spin_guard g(&m->lock);
    m->ops++;
    m->transmissions += static_cast<u32>(req->transmissions);
    m->major_timeouts += task->major_timeouts;
    m->bytes_sent += req->bytes_xmitted;
    m->bytes_received += req->reply_len;
    m->queue_time += req->xmit_time - task->start_time;
    m->rtt_time += req->rtt;
    m->execute_time += now - task->start_time;
}
EXPORT_SYMBOL(rpc_count_iostats_metrics);

void rpc_count_iostats(const rpc_task* task, rpc_iostats* stats) {
    if (!stats || !task->rqst) return;
    rpc_count_iostats_metrics(task, &stats[task->msg.procedure->stat_index]);
}
EXPORT_SYMBOL(rpc_count_iostats);

void rpc_print_iostats(seq_file* seq, rpc_clnt* clnt) {
    if (!clnt->metrics) return;
    seq_printf(seq, "\tRPC iostats version: %s  ", "1.0");
    seq_printf(seq, "p/v: %u/%u (%s)\n", clnt->program_number, clnt->version_number, clnt->program->name);
    rcu_read_lock();
    rpc_transport* xprt = rcu_dereference(clnt->transport);
    xprt->ops->print_stats(xprt, seq);
    rcu_read_unlock();
    seq_printf(seq, "\tper-op statistics\n");
    for (u32 i = 0; i < clnt->proc_count; i++) {
        const rpc_iostats* m = &clnt->metrics[i];
        const char* name = clnt->procedures[i].name;
        if (name)
            seq_printf(seq, "\t%12s: ", name);
        else if (i == 0)
            seq_printf(seq, "\t        NULL: ");
        else
            seq_printf(seq, "\t%12u: ", i);
        seq_printf(seq, "%lu %lu %lu %Lu %Lu %Lu %Lu %Lu\n", static_cast<unsigned long>(m->ops),
                   static_cast<unsigned long>(m->transmissions), static_cast<unsigned long>(m->major_timeouts),
                   static_cast<unsigned long long>(m->bytes_sent),
                   static_cast<unsigned long long>(m->bytes_received), ktime_ms(m->queue_time),
                   ktime_ms(m->rtt_time), ktime_ms(m->execute_time));
    }
}
EXPORT_SYMBOL(rpc_print_iostats);

proc_dir_entry* rpc_proc_register(net* ns, rpc_program_stats* stats) {
    sunrpc_net* sn = sunrpc_net_of(ns);
    return proc_create_data(stats->program->name, 0, sn->proc_net_rpc, &rpc_proc_fops, stats);
}
EXPORT_SYMBOL(rpc_proc_register);

void rpc_proc_unregister(net* ns, const char* name) {
    sunrpc_net* sn = sunrpc_net_of(ns);
    if (sn->proc_net_rpc) remove_proc_entry(name, sn->proc_net_rpc);
}
EXPORT_SYMBOL(rpc_proc_unregister);

proc_dir_entry* svc_proc_register(net* ns, svc_program_stats* stats, const file_operations* fops) {
    sunrpc_net* sn = sunrpc_net_of(ns);
    return proc_create_data(stats->program->name, 0, sn->proc_net_rpc, fops, stats);
}
EXPORT_SYMBOL(svc_proc_register);

// A service's packet and call counts, then each version's calls per procedure.
void svc_seq_show(seq_file* seq, const svc_program_stats* stats) {
    seq_printf(seq, "net %u %u %u %u\n", stats->packets, stats->udp_packets, stats->tcp_packets, stats->tcp_connections);
    seq_printf(seq, "rpc %u %u %u %u %u\n", stats->calls, stats->bad_format + stats->bad_auth + stats->bad_client,
               stats->bad_format, stats->bad_auth, stats->bad_client);
    const svc_program* prog = stats->program;
    for (u32 i = 0; prog && i < prog->version_count; i++) {
        const svc_version* vers = prog->versions[i];
        if (!vers || !vers->procs) continue;
        seq_printf(seq, "proc%u %u", i, vers->proc_count);
        for (u32 j = 0; j < vers->proc_count; j++) seq_printf(seq, " %u", vers->procs[j].call_count);
        seq_puts(seq, "\n");
    }
}
EXPORT_SYMBOL(svc_seq_show);

void svc_proc_unregister(net* ns, const char* name) { rpc_proc_unregister(ns, name); }
EXPORT_SYMBOL(svc_proc_unregister);

int rpc_proc_init(net* ns) {
    sunrpc_net* sn = sunrpc_net_of(ns);
    sn->proc_net_rpc = proc_mkdir("net/rpc", nullptr);
    return sn->proc_net_rpc ? 0 : -ENOMEM;
}

void rpc_proc_exit(net* ns) {
    (void)ns;
    remove_proc_entry("net/rpc", nullptr);
    sunrpc_net_of(ns)->proc_net_rpc = nullptr;
}

}  // extern "C"
