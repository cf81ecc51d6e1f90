// Packet logging: the registry of logging back ends per family and type,
// each namespace's bound logger per family (/proc/sys/net/netfilter/nf_log/N),
// their listing in /proc/net/netfilter/nf_log, and the line buffer back ends
// build one log line in, with a static emergency buffer for when memory is
// short.
#include "nf_internal.h"

#include <asm/cmpxchg.h>
#include <asm/uaccess.h>
#include <net/net_namespace.h>
#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/fs.h>
#include <ulvek/interrupt.h>
#include <ulvek/kernel.h>
#include <ulvek/kmod.h>
#include <ulvek/module.h>
#include <ulvek/mutex.h>
#include <ulvek/printk.h>
#include <ulvek/proc_fs.h>
#include <ulvek/rcupdate.h>
#include <ulvek/seq_file.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/sysctl.h>

namespace {

// guards: loggers (writers), every namespace's bindings (writers), the
// listing from seq_start to seq_stop.
DEFINE_MUTEX(nf_log_mutex);
// A null entry means that nothing is registered for that family and type. Packet paths read
// entries under RCU, without the mutex.
const packet_logger* loggers[NFPROTO_NUMPROTO][NF_LOG_TYPE_MAX];

nf_log_buf emergency;
// Null while some CPU holds the static buffer: nf_log_buf_open takes the pointer out,
// nf_log_buf_close puts it back.
nf_log_buf* emergency_ptr = &emergency;

// A registered logger of the family whose name begins `text`, letter case
// aside (type 0 first): only as many characters as the name has count.
const packet_logger* find_logger(u8 pf, const char* text) {
    for (const packet_logger* l : loggers[pf])
        if (l && strncasecmp(text, l->name, strlen(l->name)) == 0) return l;
    return nullptr;
}

}  // namespace

// Fills one registry entry, or that type's entry in every family when pf is NFPROTO_UNSPEC. A
// taken entry gives -EEXIST even if this same logger holds it.
int nf_log_register(u8 pf, packet_logger* logger) {
    if (pf >= NFPROTO_NUMPROTO || logger->type >= NF_LOG_TYPE_MAX) return -EINVAL;
    mutex_guard guard(&nf_log_mutex);
    if (pf == NFPROTO_UNSPEC) {
        // All families are checked before the first is written, with the mutex held across both
        // loops, so the logger gets into all of them or none.
        for (auto& family : loggers)
            if (family[logger->type]) return -EEXIST;
        for (auto& family : loggers) rcu_assign_pointer(family[logger->type], logger);
        return 0;
    }
    if (loggers[pf][logger->type]) return -EEXIST;
    rcu_assign_pointer(loggers[pf][logger->type], logger);
    return 0;
}
EXPORT_SYMBOL(nf_log_register);

// Clears the registry and not the namespaces' bindings; those go through nf_log_unset or
// nf_log_unbind_pf.
void nf_log_unregister(packet_logger* logger) {
    {
        mutex_guard guard(&nf_log_mutex);
        // Only the entries that are this logger's: another back end of the
        // same type registered for other families stays.
        for (auto& family : loggers)
            if (family[logger->type] == logger)
                RCU_INIT_POINTER(family[logger->type], static_cast<const packet_logger*>(nullptr));
    }
    // Waits until readers that fetched the pointer in nf_log_packet or nf_logger_find_get have
    // left their read sections.
    synchronize_rcu();
}
EXPORT_SYMBOL(nf_log_unregister);

// Replaces whatever the family was bound to. The registry must hold a logger of this family with a
// matching name; the pointer stored is the caller's own.
int nf_log_bind_pf(net* ns, u8 pf, const packet_logger* logger) {
    if (pf >= NFPROTO_NUMPROTO) return -EINVAL;
    mutex_guard guard(&nf_log_mutex);
    if (!find_logger(pf, logger->name)) return -ENOENT;
    rcu_assign_pointer(nf_pernet(ns)->nf_loggers[pf], logger);
    return 0;
}
EXPORT_SYMBOL(nf_log_bind_pf);

void nf_log_unbind_pf(net* ns, u8 pf) {
    if (pf >= NFPROTO_NUMPROTO) return;
    mutex_guard guard(&nf_log_mutex);
    RCU_INIT_POINTER(nf_pernet(ns)->nf_loggers[pf], static_cast<const packet_logger*>(nullptr));
}
EXPORT_SYMBOL(nf_log_unbind_pf);

// Fills an empty slot and leaves a filled one alone, so a default set here does not displace an
// earlier binding.
void nf_log_set(net* ns, u8 pf, const packet_logger* logger) {
    if (pf == NFPROTO_UNSPEC || pf >= NFPROTO_NUMPROTO) return;
    mutex_guard guard(&nf_log_mutex);
    const packet_logger*& slot = nf_pernet(ns)->nf_loggers[pf];
    if (!slot) rcu_assign_pointer(slot, logger);
}
EXPORT_SYMBOL(nf_log_set);

void nf_log_unset(net* ns, const packet_logger* logger) {
    {
        mutex_guard guard(&nf_log_mutex);
        for (const packet_logger*& slot : nf_pernet(ns)->nf_loggers)
            if (slot == logger) RCU_INIT_POINTER(slot, static_cast<const packet_logger*>(nullptr));
    }
    synchronize_sched();
}
EXPORT_SYMBOL(nf_log_unset);

void nf_logger_request_module(int pf, int type) {
    if (pf < 0 || pf >= NFPROTO_NUMPROTO || type < 0 || type >= NF_LOG_TYPE_MAX) return;
    // The entry is compared with null and not followed, so no read section is needed. The load's
    // result is dropped because nf_logger_find_get looks at the registry again.
    if (!read_once(loggers[pf][type])) ignore_result(request_module("nf-logger-%u-%u", pf, type));
}
EXPORT_SYMBOL(nf_logger_request_module);

int nf_logger_find_get(int pf, int type) {
    if (pf < 0 || pf >= NFPROTO_NUMPROTO || type < 0 || type >= NF_LOG_TYPE_MAX) return -ENOENT;
    // Loading a module can sleep, so this comes before the RCU read section opens.
    nf_logger_request_module(pf, type);
    rcu_read_guard rcu;
    const packet_logger* logger = rcu_dereference(loggers[pf][type]);
    // The module is pinned while the read section still keeps the logger in place. Success hands
    // the caller one module reference, to be returned by nf_logger_put with the same family and
    // type.
    if (!logger || !try_module_get(logger->me)) return -ENOENT;
    return 0;
}
EXPORT_SYMBOL(nf_logger_find_get);

// Looks the logger up again, so it must still be registered; an empty entry or an index out of
// range is a BUG.
void nf_logger_put(int pf, int type) {
    BUG_ON(pf < 0 || pf >= NFPROTO_NUMPROTO || type < 0 || type >= NF_LOG_TYPE_MAX);
    rcu_read_guard rcu;
    const packet_logger* logger = rcu_dereference(loggers[pf][type]);
    BUG_ON(!logger);
    module_put(logger->me);
}
EXPORT_SYMBOL(nf_logger_put);

namespace {

// Runs inside the caller's RCU read section, which keeps the logger in place during logfn. Without
// a logger nothing is logged, and a prefix longer than NF_LOG_PREFIXLEN - 1 characters is cut.
void log_with(const packet_logger* logger, net* ns, u8 pf, unsigned hooknum, const skbuff* skb,
              const net_device* in, const net_device* out, const log_params* params, const char* fmt,
              va_list args) {
    if (!logger) return;
    char prefix[NF_LOG_PREFIXLEN];
    vsnprintf(prefix, sizeof(prefix), fmt, args);
    logger->logfn(ns, pf, hooknum, skb, in, out, params, prefix);
}

}  // namespace

void nf_log_packet(net* ns, u8 pf, unsigned hooknum, const skbuff* skb, const net_device* in,
                   const net_device* out, const log_params* params, const char* fmt, ...) {
    if (pf >= NFPROTO_NUMPROTO || (params && params->type >= NF_LOG_TYPE_MAX)) return;
    rcu_read_guard rcu;
    // With params the rule's type picks the logger from the registry; without them the namespace's
    // binding does.
    const packet_logger* logger =
        params ? rcu_dereference(loggers[pf][params->type]) : rcu_dereference(nf_pernet(ns)->nf_loggers[pf]);
    va_list args;
    va_start(args, fmt);
    log_with(logger, ns, pf, hooknum, skb, in, out, params, fmt, args);
    va_end(args);
}
EXPORT_SYMBOL(nf_log_packet);

// Uses the bound logger even when params names a type; params still reach the back end.
void nf_log_trace(net* ns, u8 pf, unsigned hooknum, const skbuff* skb, const net_device* in,
                  const net_device* out, const log_params* params, const char* fmt, ...) {
    if (pf >= NFPROTO_NUMPROTO) return;
    rcu_read_guard rcu;
    const packet_logger* logger = rcu_dereference(nf_pernet(ns)->nf_loggers[pf]);
    va_list args;
    va_start(args, fmt);
    log_with(logger, ns, pf, hooknum, skb, in, out, params, fmt, args);
    va_end(args);
}
EXPORT_SYMBOL(nf_log_trace);

nf_log_buf* nf_log_buf_open() {
    auto* m = static_cast<nf_log_buf*>(kmalloc(sizeof(nf_log_buf), GFP_ATOMIC));
    if (unlikely(!m)) {
        // One line at a time through the static buffer; its holder keeps
        // soft interrupts off so that nobody on this CPU spins for it.
        local_bh_disable();
        do {
            // The swap fetches the pointer and leaves null in one step, so two CPUs cannot both
            // get the buffer.
            m = xchg(&emergency_ptr, static_cast<nf_log_buf*>(nullptr));
        } while (!m);
    }
    // Needed for both buffers: kmalloc does not clear memory, and the static one keeps the count
    // of its last line.
    m->count = 0;
    return m;
}
EXPORT_SYMBOL(nf_log_buf_open);

// Appends formatted text; 0 if it fitted, -1 once the line is full. The new count must stay below
// NF_LOG_S_SIZE: with count 10 short of it, 9 characters are accepted and 10 are not. After that
// count equals the limit and further calls fail.
int nf_log_buf_add(nf_log_buf* m, const char* fmt, ...) {
    if (m->count < NF_LOG_S_SIZE) {
        va_list args;
        va_start(args, fmt);
        int len = vsnprintf(m->buf + m->count, NF_LOG_S_SIZE + 1 - m->count, fmt, args);
        va_end(args);
        if (len >= 0 && m->count + static_cast<unsigned>(len) < NF_LOG_S_SIZE) {
            m->count += static_cast<unsigned>(len);
            return 0;
        }
    }
    m->count = NF_LOG_S_SIZE;
    static int warned;
    // The swap yields 0 to one caller, so the message appears once however many lines overflow.
    if (!xchg(&warned, 1)) printk(KERN_ERR "netfilter please increase S_SIZE\n");
    return -1;
}
EXPORT_SYMBOL(nf_log_buf_add);

void nf_log_buf_close(nf_log_buf* m) {
    // count is at most NF_LOG_S_SIZE; the size passed to vsnprintf in nf_log_buf_add allows for
    // this one byte more.
    m->buf[m->count] = 0;
    printk("%s\n", m->buf);
    if (likely(m != &emergency)) {
        kfree(m);
    } else {
        // Reading the buffer must be over before another CPU can see the pointer and overwrite the
        // text. Soft interrupts come back last: one that ran here earlier could spin for a buffer
        // whose holder it had interrupted.
        smp_mb();
        write_once(emergency_ptr, m);
        local_bh_enable();
    }
}
EXPORT_SYMBOL(nf_log_buf_close);

namespace {

// /proc/net/netfilter/nf_log: a line per family, the position is the family.
void* seq_start(seq_file*, loff_t* pos) {
    // Taken even when the position is past the end, since seq_file calls seq_stop after a null
    // start as well.
    mutex_lock(&nf_log_mutex);
    return *pos < NFPROTO_NUMPROTO ? pos : nullptr;
}

void* seq_next(seq_file*, void*, loff_t* pos) {
    ++*pos;
    return *pos < NFPROTO_NUMPROTO ? pos : nullptr;
}

void seq_stop(seq_file*, void*) { mutex_unlock(&nf_log_mutex); }

// With A bound to family 2 and loggers A and B registered, the line reads " 2 A (A,B)".
int seq_show(seq_file* s, void* v) {
    loff_t pf = *static_cast<loff_t*>(v);
    const packet_logger* bound = nf_pernet(&init_net)->nf_loggers[pf];
    if (bound)
        seq_printf(s, "%2lld %s (", pf, bound->name);
    else
        seq_printf(s, "%2lld NONE (", pf);
    const packet_logger* const* reg = loggers[pf];
    if (reg[NF_LOG_TYPE_LOG]) seq_puts(s, reg[NF_LOG_TYPE_LOG]->name);
    if (reg[NF_LOG_TYPE_LOG] && reg[NF_LOG_TYPE_ULOG]) seq_putc(s, ',');
    if (reg[NF_LOG_TYPE_ULOG]) seq_puts(s, reg[NF_LOG_TYPE_ULOG]->name);
    seq_puts(s, ")\n");
    // An overflow is not an error here: the reader retries with a larger buffer.
    return 0;
}

constexpr seq_operations nflog_seq_ops = {.start = seq_start, .stop = seq_stop, .next = seq_next, .show = seq_show};

int nflog_open(inode*, file* f) { return seq_open(f, &nflog_seq_ops); }

const file_operations nflog_file_ops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = nflog_open,
    .release = seq_release,
};

// /proc/sys/net/netfilter/nf_log/N. A write begins with the name of a
// logger registered for family N, in any letter case (so `echo`'s newline
// behind a name does no harm); exactly "NONE", with no newline, unbinds.
int nf_log_proc_dostring(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos) {
    const u8 pf = static_cast<u8>(reinterpret_cast<unsigned long>(table->extra1));
    net* ns = &init_net;
    if (write) {
        char buf[NF_LOGGER_NAME_LEN + 1];
        // Leaves room in buf for the terminator; the rest of a longer write is ignored.
        size_t size = *lenp < NF_LOGGER_NAME_LEN ? *lenp : NF_LOGGER_NAME_LEN;
        if (copy_from_user(buf, buffer, size)) return -EFAULT;
        buf[size] = 0;
        // Handled before the guard below is taken, because nf_log_unbind_pf locks the same mutex
        // itself.
        if (strcmp(buf, "NONE") == 0) {
            nf_log_unbind_pf(ns, pf);
            return 0;
        }
        mutex_guard guard(&nf_log_mutex);
        const packet_logger* logger = find_logger(pf, buf);
        if (!logger) return -ENOENT;
        rcu_assign_pointer(nf_pernet(ns)->nf_loggers[pf], logger);
        return 0;
    }
    char name[NF_LOGGER_NAME_LEN + 1];
    {
        mutex_guard guard(&nf_log_mutex);
        const packet_logger* logger = nf_pernet(ns)->nf_loggers[pf];
        strlcpy(name, logger ? logger->name : "NONE", sizeof(name));
    }
    // The table entry is shared by all readers; a private copy can point at this call's own
    // buffer.
    ctl_table tmp = *table;
    tmp.data = name;
    tmp.maxlen = sizeof(name);
    return proc_dostring(&tmp, 0, buffer, lenp, ppos);
}

// Two digits and a terminator, enough for family numbers up to 99. The sysctl entries point at
// these strings.
char nf_log_sysctl_fnames[NFPROTO_NUMPROTO][3];
// The extra entry stays zeroed and ends the table.
ctl_table nf_log_sysctl_table[NFPROTO_NUMPROTO + 1];

int nf_log_net_init(net* ns) {
    netns_nf* nf = nf_pernet(ns);
    if (!proc_create("nf_log", 0444, nf->proc_netfilter, &nflog_file_ops)) return -ENOMEM;
    for (unsigned i = 0; i < NFPROTO_NUMPROTO; i++) {
        snprintf(nf_log_sysctl_fnames[i], sizeof(nf_log_sysctl_fnames[i]), "%d", i);
        nf_log_sysctl_table[i] = {.procname = nf_log_sysctl_fnames[i],
                                  .data = nullptr,
                                  .maxlen = NF_LOGGER_NAME_LEN,
                                  .mode = 0644,
                                  .child = nullptr,
                                  .proc_handler = nf_log_proc_dostring,
                                  .poll = nullptr,
                                  .extra1 = reinterpret_cast<void*>(static_cast<unsigned long>(i)),
                                  .extra2 = nullptr};
    }
    nf->nf_log_dir_header = register_net_sysctl(ns, "net/netfilter/nf_log", nf_log_sysctl_table);
    // Takes the proc entry back, so that a failed start leaves nothing behind.
    if (!nf->nf_log_dir_header) {
        remove_proc_entry("nf_log", nf->proc_netfilter);
        return -ENOMEM;
    }
    return 0;
}

void nf_log_net_exit(net* ns) {
    netns_nf* nf = nf_pernet(ns);
    unregister_net_sysctl_table(nf->nf_log_dir_header);
    remove_proc_entry("nf_log", nf->proc_netfilter);
}

pernet_operations nf_log_net_ops = {
    .list = LIST_HEAD_INIT(nf_log_net_ops.list),
    .init = nf_log_net_init,
    .exit = nf_log_net_exit,
    .exit_batch = nullptr,
    .id = nullptr,
    .size = 0,
};

}  // namespace

int netfilter_log_init() { return register_pernet_subsys(&nf_log_net_ops); }
