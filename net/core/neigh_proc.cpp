// The neighbour tables as text: each table's statistics file under
// /proc/net/stat, and the walk a protocol uses to print its table.
#include <net/neighbour.h>
#include <ulvek/cpumask.h>
#include <ulvek/export.h>
#include <ulvek/fs.h>
#include <ulvek/interrupt.h>
#include <ulvek/proc_fs.h>
#include <ulvek/seq_file.h>
#include <ulvek/string.h>

#include "neighbour_internal.h"

namespace {

neigh_table* stat_table(seq_file* seq) { return static_cast<neigh_table*>(seq->private_data); }

// Position 0 is the heading and position cpu + 1 is that CPU's line: with only CPUs 0 and 4
// possible, the positions run 0, 1, 5. When no CPU is left it returns null and leaves *pos alone.
void* stat_cpu_from(neigh_table* tbl, loff_t* pos, unsigned first) {
    for (unsigned cpu = first; cpu < NR_CPUS; cpu++) {
        if (!cpu_possible(cpu)) continue;
        *pos = cpu + 1;
        return per_cpu_ptr(tbl->stats, cpu);
    }
    return nullptr;
}

void* neigh_stat_seq_start(seq_file* seq, loff_t* pos) {
    if (*pos == 0) return SEQ_HEAD_TOKEN;
    // A read can resume at a stored position, and 5 stands for CPU 4, hence the minus one.
    return stat_cpu_from(stat_table(seq), pos, static_cast<unsigned>(*pos - 1));
}

void* neigh_stat_seq_next(seq_file* seq, void*, loff_t* pos) {
    // *pos is already the last shown CPU plus one, so it is the next candidate as it stands. After
    // the heading it is 0 and the search begins at CPU 0.
    void* v = stat_cpu_from(stat_table(seq), pos, static_cast<unsigned>(*pos));
    // Steps past the last CPU's position. Otherwise the next start would turn the same *pos back
    // into that CPU and print its line again.
    if (!v) ++*pos;
    return v;
}

void neigh_stat_seq_stop(seq_file*, void*) {}

int neigh_stat_seq_show(seq_file* seq, void* v) {
    neigh_table* tbl = stat_table(seq);
    if (v == SEQ_HEAD_TOKEN) {
        seq_puts(seq,
                 "entries  allocs destroys hash_grows  lookups hits  res_failed  rcv_probes_mcast rcv_probes_ucast  "
                 "periodic_gc_runs forced_gc_runs unresolved_discards\n");
        return 0;
    }
    const auto* st = static_cast<const neigh_statistics*>(v);
    // Only entries counts for the whole table, so it repeats on each CPU's line. The other columns
    // are this CPU's share and have to be summed for a table total. Their order must match the
    // heading.
    seq_printf(seq, "%08x  %08lx %08lx %08lx  %08lx %08lx  %08lx  %08lx %08lx  %08lx %08lx %08lx\n",
               atomic_read(&tbl->entries), st->allocs, st->destroys, st->hash_grows, st->lookups, st->hits,
               st->res_failed, st->rcv_probes_mcast, st->rcv_probes_ucast, st->periodic_gc_runs, st->forced_gc_runs,
               st->unres_discards);
    return 0;
}

const seq_operations neigh_stat_seq_ops = {
    .start = neigh_stat_seq_start,
    .stop = neigh_stat_seq_stop,
    .next = neigh_stat_seq_next,
    .show = neigh_stat_seq_show,
};

int neigh_stat_seq_open(inode* ino, file* f) {
    int ret = seq_open(f, &neigh_stat_seq_ops);
    // seq_open puts the new seq_file into f->private_data, so the table can be stored only once it
    // has succeeded. stat_table reads it back from there.
    if (!ret) static_cast<seq_file*>(f->private_data)->private_data = PDE_DATA(ino);
    return ret;
}

const file_operations neigh_stat_seq_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = neigh_stat_seq_open,
    .release = seq_release,
};

// ---- The walk of a protocol's text file ----

neigh_seq_state* walk_state(seq_file* seq) { return static_cast<neigh_seq_state*>(seq->private_data); }

// With NEIGH_SEQ_SKIP_NOARP an entry needs some state bit other than NUD_NOARP, so one with no
// state bits is hidden too.
bool shown(const neigh_seq_state* state, const neighbour* n) {
    return !(state->flags & NEIGH_SEQ_SKIP_NOARP) || (n->nud_state & ~NUD_NOARP);
}

neighbour* neigh_get_first(seq_file* seq) {
    neigh_seq_state* state = walk_state(seq);
    neigh_hash_table* nht = state->nht;
    // neigh_seq_next goes by this flag to decide whether v is a neighbour or a proxy entry.
    state->flags &= ~NEIGH_SEQ_IS_PNEIGH;
    for (unsigned bucket = 0; bucket < (1u << nht->hash_shift); bucket++) {
        for (neighbour* n = rcu_dereference(nht->hash_buckets[bucket]); n; n = rcu_dereference(n->next)) {
            if (shown(state, n)) {
                state->bucket = bucket;
                return n;
            }
        }
    }
    return nullptr;
}

// Finishes the current chain, then tries the later buckets. If a bucket's head is hidden, the
// outer loop goes round again and continues down that chain. A given pos is neigh_get_idx's
// countdown: it drops by one for an entry returned and stays put at the end.
neighbour* neigh_get_next(seq_file* seq, neighbour* n, loff_t* pos) {
    neigh_seq_state* state = walk_state(seq);
    neigh_hash_table* nht = state->nht;
    for (;;) {
        n = rcu_dereference(n->next);
        while (n && !shown(state, n)) n = rcu_dereference(n->next);
        if (n) break;
        do {
            if (++state->bucket >= (1u << nht->hash_shift)) return nullptr;
            n = rcu_dereference(nht->hash_buckets[state->bucket]);
        } while (!n);
        if (shown(state, n)) break;
    }
    if (pos) --*pos;
    return n;
}

// Position 1 is the first shown entry. If the entries run out, *pos keeps the remainder: with 3
// neighbours and *pos 5 it falls to 2 and null comes back, and pneigh_get_idx then uses that 2 to
// pick the second proxy entry.
neighbour* neigh_get_idx(seq_file* seq, loff_t* pos) {
    neighbour* n = neigh_get_first(seq);
    if (n) {
        --*pos;
        while (*pos) {
            n = neigh_get_next(seq, n, pos);
            if (!n) break;
        }
    }
    return *pos ? nullptr : n;
}

pneigh_entry* pneigh_get_first(seq_file* seq) {
    neigh_seq_state* state = walk_state(seq);
    neigh_table* tbl = state->tbl;
    // From here on neigh_seq_next treats v as a pneigh_entry, and state->bucket counts proxy
    // buckets instead of hash table buckets.
    state->flags |= NEIGH_SEQ_IS_PNEIGH;
    for (unsigned bucket = 0; bucket <= PNEIGH_HASHMASK; bucket++) {
        if (pneigh_entry* pn = tbl->phash_buckets[bucket]) {
            state->bucket = bucket;
            return pn;
        }
    }
    return nullptr;
}

pneigh_entry* pneigh_get_next(seq_file* seq, pneigh_entry* pn, loff_t* pos) {
    neigh_seq_state* state = walk_state(seq);
    neigh_table* tbl = state->tbl;
    pn = pn->next;
    while (!pn) {
        // PNEIGH_HASHMASK is itself the last valid bucket, so only a number above it ends the
        // walk.
        if (++state->bucket > PNEIGH_HASHMASK) break;
        pn = tbl->phash_buckets[state->bucket];
    }
    if (pn && pos) --*pos;
    return pn;
}

pneigh_entry* pneigh_get_idx(seq_file* seq, loff_t* pos) {
    pneigh_entry* pn = pneigh_get_first(seq);
    if (pn) {
        --*pos;
        while (*pos) {
            pn = pneigh_get_next(seq, pn, pos);
            if (!pn) break;
        }
    }
    return *pos ? nullptr : pn;
}

void* neigh_get_idx_any(seq_file* seq, loff_t* pos) {
    neigh_seq_state* state = walk_state(seq);
    // The countdown runs on a copy, because *pos must stay the absolute position for seq_file. The
    // copy also carries the remainder from the neighbours over to the proxy entries.
    loff_t idxpos = *pos;
    void* rc = neigh_get_idx(seq, &idxpos);
    if (!rc && !(state->flags & NEIGH_SEQ_NEIGH_ONLY)) rc = pneigh_get_idx(seq, &idxpos);
    return rc;
}

}  // namespace

void* neigh_seq_start(seq_file* seq, loff_t* pos, neigh_table* tbl, unsigned neigh_seq_flags) {
    neigh_seq_state* state = walk_state(seq);
    state->tbl = tbl;
    state->bucket = 0;
    state->flags = neigh_seq_flags & ~NEIGH_SEQ_IS_PNEIGH;
    // Left again in neigh_seq_stop, so each start needs its stop, even one that returned null.
    rcu_read_lock_bh();
    // The walk stays on this one table even if a grow publishes another, since state->bucket has a
    // meaning only for the table it was counted in.
    state->nht = rcu_dereference(tbl->nht);
    return *pos ? neigh_get_idx_any(seq, pos) : SEQ_HEAD_TOKEN;
}
EXPORT_SYMBOL(neigh_seq_start);

void* neigh_seq_next(seq_file* seq, void* v, loff_t* pos) {
    neigh_seq_state* state = walk_state(seq);
    void* rc;
    if (v == SEQ_HEAD_TOKEN) {
        rc = neigh_get_first(seq);
        if (!rc && !(state->flags & NEIGH_SEQ_NEIGH_ONLY)) rc = pneigh_get_first(seq);
    } else if (!(state->flags & NEIGH_SEQ_IS_PNEIGH)) {
        rc = neigh_get_next(seq, static_cast<neighbour*>(v), nullptr);
        if (!rc && !(state->flags & NEIGH_SEQ_NEIGH_ONLY)) rc = pneigh_get_first(seq);
    } else {
        rc = pneigh_get_next(seq, static_cast<pneigh_entry*>(v), nullptr);
    }
    ++*pos;
    return rc;
}
EXPORT_SYMBOL(neigh_seq_next);

void neigh_seq_stop(seq_file*, void*) { rcu_read_unlock_bh(); }
EXPORT_SYMBOL(neigh_seq_stop);

void* neigh_stat_file_create(neigh_table* tbl) {
    char path[48];
    snprintf(path, sizeof(path), "net/stat/%s", tbl->id);
    return proc_create_data(path, 0444, nullptr, &neigh_stat_seq_fops, tbl);
}

void neigh_stat_file_remove(neigh_table* tbl) {
    char path[48];
    // Has to give the same path as neigh_stat_file_create, so tbl->id must not change in between.
    snprintf(path, sizeof(path), "net/stat/%s", tbl->id);
    remove_proc_entry(path, nullptr);
    tbl->stats_pde = nullptr;
}
