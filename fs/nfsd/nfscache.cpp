// The duplicate reply cache: retransmitted calls that are still running are
// dropped, and those already answered get the saved answer, so that a
// REMOVE or an exclusive CREATE sent twice does not fail the second time.
#include <asm/checksum.h>
#include <uapi/ulvek/in.h>
#include <uapi/ulvek/in6.h>
#include <ulvek/errno.h>
#include <ulvek/int_sqrt.h>
#include <ulvek/jiffies.h>
#include <ulvek/log2.h>
#include <ulvek/mm.h>
#include <ulvek/printk.h>
#include <ulvek/seq_file.h>
#include <ulvek/slab.h>
#include <ulvek/spinlock.h>
#include <ulvek/string.h>
#include <ulvek/swap.h>
#include <ulvek/workqueue.h>

#include "nfsd.h"

namespace nfsd {

namespace {

// Calls are hashed by xid into buckets, each a list with its own spinlock, running from the oldest
// timestamp to the newest. nfsd_cache_lookup either finds an earlier copy of the call, which it
// drops, answers or lets run again, or links a new in-progress entry and passes it on in
// rqstp->reply_cache_entry. nfsd_cache_update then stores the reply in that entry, or frees it if
// the reply is not to be kept. Pruning runs from lookups, the delayed cleaner and the shrinker,
// and passes over calls still in progress.
constexpr unsigned long RC_EXPIRE = 120 * HZ;
constexpr unsigned long RC_DELAY = HZ / 5;
constexpr u32 RC_CSUMLEN = 256;
constexpr u32 RC_MAXREPLY = 64 * 4;
constexpr u32 TARGET_BUCKET_SIZE = 64;
constexpr u32 MAX_ENTRIES_CAP = 256 * 1024;

enum : u8 { RC_UNUSED = 0, RC_INPROG = 1, RC_DONE = 2 };

// type says which member of reply is live: status for RC_REPLSTAT, buf for RC_REPLBUFF, neither
// for RC_NOCACHE. addr through csum identify the call. Once an entry is linked, its state,
// timestamp and list position change only under the bucket lock.
struct nfsd_drc_entry {
    list_link lru;
    u8 state;
    u8 type;
    // Set if the request that produced the reply had REQ_PRIVILEGED_PORT; a duplicate without that
    // flag is not given the saved reply but runs again.
    bool secure;
    svc_addr addr;
    u32 xid;
    u32 prot;
    u32 proc;
    u32 vers;
    u32 len;
    u32 csum;
    unsigned long timestamp;
    union {
        xdr_word status;
        struct {
            void* base;
            u32 len;
        } buf;
    } reply;
};

struct drc_bucket {
    list_link lru;
    spinlock lock;
};

constinit drc_bucket* drc_hashtbl;
constinit kmem_cache* drc_slab;
constinit u32 max_drc_entries;
constinit atomic_t num_drc_entries;
constinit u32 drc_mem_usage;
constinit u32 payload_misses;
constinit u32 longest_chain;
constinit u32 longest_chain_cachesize;
constinit u32 maskbits;
constinit delayed_work cache_cleaner;

// The top maskbits bits of the 32-bit product pick the bucket: with 512 buckets maskbits is 9, the
// shift is 23 and the result lies between 0 and 511.
u32 bucket_of(u32 xid) { return (be32_to_cpu(xid) * 0x9E370001u) >> (32 - maskbits); }

void arm_cleaner() {
    // Never pushes an armed cleaner later.
    ignore_result(queue_delayed_work_on(0, system_wq, &cache_cleaner, RC_EXPIRE));
}

// Bucket locked. A new entry that never joined its bucket is self-linked.
void free_entry(nfsd_drc_entry* rp) {
    // Under RC_REPLSTAT the same bytes of the union hold a status word, which must not reach
    // kfree, so the type is tested before the pointer.
    if (rp->type == RC_REPLBUFF && rp->reply.buf.base) {
        drc_mem_usage -= rp->reply.buf.len;
        kfree(rp->reply.buf.base);
    }
    list_del(&rp->lru);
    atomic_dec(&num_drc_entries);
    drc_mem_usage -= sizeof(*rp);
    kmem_cache_free(drc_slab, rp);
}

// Takes the bucket lock itself, so code that already holds it, such as nfsd_cache_lookup, has to
// call free_entry instead or it would deadlock.
void free_entry_locked(nfsd_drc_entry* rp) {
    drc_bucket* b = &drc_hashtbl[bucket_of(rp->xid)];
    spin_lock(&b->lock);
    free_entry(rp);
    spin_unlock(&b->lock);
}

// Bucket locked.
unsigned prune_bucket(drc_bucket* b) {
    unsigned freed = 0;
    nfsd_drc_entry *rp, *tmp;
    list_for_each_entry_safe(rp, tmp, &b->lru, lru) {
        // The request being served still points to this entry and will write its reply there, so
        // neither age nor the limit may free it.
        if (rp->state == RC_INPROG) continue;
        // Because the list is in timestamp order, the first finished entry that has not expired
        // ends the walk, provided the whole cache is within its limit. With a limit of 32768 and
        // 32770 entries, two unexpired ones can go before the loop stops.
        if (static_cast<u32>(atomic_read(&num_drc_entries)) <= max_drc_entries &&
            time_before(jiffies, rp->timestamp + RC_EXPIRE))
            break;
        free_entry(rp);
        freed++;
    }
    return freed;
}

// Frees what has expired (or is over the limit) in every bucket; the
// cleaner comes back while anything is left.
unsigned long prune_cache_entries() {
    unsigned long freed = 0;
    bool left = false;
    for (u32 i = 0; i < (1u << maskbits); i++) {
        drc_bucket* b = &drc_hashtbl[i];
        // Looked at without the lock to skip empty buckets cheaply; an entry linked just
        // afterwards has its own arm_cleaner call.
        if (list_empty(&b->lru)) continue;
        spin_lock(&b->lock);
        freed += prune_bucket(b);
        if (!list_empty(&b->lru)) left = true;
        spin_unlock(&b->lock);
    }
    if (left) ignore_result(mod_delayed_work_on(0, system_wq, &cache_cleaner, RC_EXPIRE));
    return freed;
}

void cache_cleaner_func(work_item*) { ignore_result(prune_cache_entries()); }

// Under memory pressure the cleaner's pass runs at once.
unsigned long nfsd_reply_cache_count(shrinker*, shrink_request*) {
    return static_cast<unsigned long>(atomic_read(&num_drc_entries));
}
unsigned long nfsd_reply_cache_scan(shrinker*, shrink_request*) { return prune_cache_entries(); }

shrinker nfsd_reply_cache_shrinker = {
    .count_items = nfsd_reply_cache_count,
    .scan_items = nfsd_reply_cache_scan,
    .seek_cost = 1,
    .batch = 0,
    .flags = 0,
    .list = {},
    .deferred_count = nullptr,
};

// The one's-complement sum of the first bytes of the arguments.
u32 cache_csum(svc_rqst* rqstp) {
    xdr_buf* buf = &rqstp->arg;
    const u8* base = static_cast<const u8*>(buf->head_seg.iov_base);
    u32 csum_len = buf->head_seg.iov_len + buf->page_bytes;
    if (csum_len > RC_CSUMLEN) csum_len = RC_CSUMLEN;
    u32 len = buf->head_seg.iov_len < csum_len ? buf->head_seg.iov_len : csum_len;
    u32 csum = csum_partial(base, static_cast<int>(len), 0);
    csum_len -= len;
    page** pp = buf->page_list + (buf->page_offset >> PAGE_SHIFT);
    u32 off = buf->page_offset & (PAGE_SIZE - 1);
    // What the head did not supply comes from the page list. With 4096-byte pages, 100 bytes in
    // the head and ample page data from offset 4000, 156 bytes remain: 96 from the first page and
    // 60 from the start of the next.
    while (csum_len) {
        u32 n = PAGE_SIZE - off < csum_len ? PAGE_SIZE - off : csum_len;
        csum = csum_partial(static_cast<u8*>(page_address(*pp)) + off, static_cast<int>(n), csum);
        csum_len -= n;
        off = 0;
        pp++;
    }
    return csum;
}

bool same_addr(const svc_addr* a, const svc_addr* b) {
    const sockaddr* x = svc_sa(a);
    const sockaddr* y = svc_sa(b);
    if (x->sa_family != y->sa_family) return false;
    if (x->sa_family == AF_INET) {
        auto* p = reinterpret_cast<const sockaddr_in*>(x);
        auto* q = reinterpret_cast<const sockaddr_in*>(y);
        return p->sin_addr.s_addr == q->sin_addr.s_addr && p->sin_port == q->sin_port;
    }
    if (x->sa_family == AF_INET6) {
        auto* p = reinterpret_cast<const sockaddr_in6*>(x);
        auto* q = reinterpret_cast<const sockaddr_in6*>(y);
        if (memcmp(&p->sin6_addr, &q->sin6_addr, 16) || p->sin6_port != q->sin6_port) return false;
        // Link-local addresses are only equal on the same link.
        const u8* a6 = reinterpret_cast<const u8*>(&p->sin6_addr);
        if (a6[0] == 0xfe && (a6[1] & 0xc0) == 0x80) return p->sin6_scope_id == q->sin6_scope_id;
        return true;
    }
    return false;
}

bool entry_matches(svc_rqst* rqstp, const nfsd_drc_entry* rp, u32 csum) {
    if (rqstp->xid != rp->xid) return false;
    // The same xid with a different checksum is another call, not a retransmission, and is counted
    // apart from ordinary misses.
    if (csum != rp->csum) {
        payload_misses++;
        return false;
    }
    return rqstp->proc_number == rp->proc && rqstp->protocol == rp->prot && rqstp->version_number == rp->vers &&
           rqstp->arg.msg_len == rp->len && same_addr(&rqstp->peer_addr, &rp->addr);
}

}  // namespace

int nfsd_reply_cache_init() {
    if (drc_hashtbl) return 0;
    // The limit grows with the square root of memory: 262144 pages give 64 * 512 = 32768 entries
    // and 512 buckets, about 64 entries to a bucket when full. At the cap of 262144 entries there
    // are 4096 buckets.
    u32 entries = 64 * static_cast<u32>(int_sqrt(totalram_pages));
    if (entries > MAX_ENTRIES_CAP) entries = MAX_ENTRIES_CAP;
    u32 buckets = roundup_pow_of_two((entries + TARGET_BUCKET_SIZE - 1) / TARGET_BUCKET_SIZE);
    int err = kmem_cache_create_once(&drc_slab, "nfsd_drc", sizeof(nfsd_drc_entry), 0, 0, nullptr);
    if (err) goto fail;
    drc_hashtbl = static_cast<drc_bucket*>(kcalloc(buckets, sizeof(drc_bucket), GFP_KERNEL));
    if (!drc_hashtbl) goto fail;
    for (u32 i = 0; i < buckets; i++) {
        INIT_LIST_HEAD(&drc_hashtbl[i].lru);
        spin_lock_init(&drc_hashtbl[i].lock);
    }
    max_drc_entries = entries;
    maskbits = ilog2(buckets);
    atomic_set(&num_drc_entries, 0);
    INIT_DELAYED_WORK(&cache_cleaner, cache_cleaner_func);
    // Without a shrinker the cache only shrinks on its own schedule.
    if (register_shrinker(&nfsd_reply_cache_shrinker)) pr_warn("nfsd: the reply cache has no shrinker\n");
    return 0;
fail:
    pr_err("nfsd: failed to allocate reply cache\n");
    return -ENOMEM;
}

// The shrinker and the cleaner stop first, since both walk the table freed below. The buckets are
// emptied without their locks, entries in progress included, so no request may still be using the
// cache. With drc_hashtbl null, later lookups count as uncached and init can build a new table.
void nfsd_reply_cache_shutdown() {
    if (!drc_hashtbl) return;
    unregister_shrinker(&nfsd_reply_cache_shrinker);
    cancel_delayed_work_sync(&cache_cleaner);
    for (u32 i = 0; i < (1u << maskbits); i++) {
        drc_bucket* b = &drc_hashtbl[i];
        while (!list_empty(&b->lru)) free_entry(list_first_entry(&b->lru, nfsd_drc_entry, lru));
    }
    kfree(drc_hashtbl);
    drc_hashtbl = nullptr;
    maskbits = 0;
}

// Returns RC_DOIT to run the call, RC_REPLY once the saved answer has been added to rqstp->res, or
// RC_DROPIT to send nothing. Only a miss with a new entry sets reply_cache_entry; otherwise it
// stays null and nfsd_cache_update does nothing.
int nfsd_cache_lookup(svc_rqst* rqstp) {
    int type = rqstp->cache_type;
    rqstp->reply_cache_entry = nullptr;
    if (type == RC_NOCACHE || !drc_hashtbl) {
        nfsdstats.rcnocache++;
        return RC_DOIT;
    }
    u32 csum = cache_csum(rqstp);
    // Allocated before the spinlock is taken, as GFP_KERNEL may sleep. If it fails the search
    // still runs, so duplicates are still caught, but a new call goes unrecorded.
    auto* fresh = static_cast<nfsd_drc_entry*>(kmem_cache_alloc(drc_slab, GFP_KERNEL));
    if (fresh) {
        memset(fresh, 0, sizeof(*fresh));
        INIT_LIST_HEAD(&fresh->lru);
        fresh->state = RC_UNUSED;
        fresh->type = RC_NOCACHE;
    }
    drc_bucket* b = &drc_hashtbl[bucket_of(rqstp->xid)];
    int rtn = RC_DOIT;
    spin_lock(&b->lock);
    // The new entry counts from here on, for the pruning and the chain
    // figures below; a hit frees it again.
    if (fresh) {
        atomic_inc(&num_drc_entries);
        drc_mem_usage += sizeof(*fresh);
    }
    // Comes before the search so that an expired answer is not replayed; fresh is not on the list
    // yet and cannot be pruned here.
    prune_bucket(b);
    nfsd_drc_entry* found = nullptr;
    u32 entries = 0;
    nfsd_drc_entry* rp;
    list_for_each_entry(rp, &b->lru, lru) {
        entries++;
        if (entry_matches(rqstp, rp, csum)) {
            found = rp;
            break;
        }
    }
    u32 cur = static_cast<u32>(atomic_read(&num_drc_entries));
    if (entries > longest_chain) {
        longest_chain = entries;
        longest_chain_cachesize = cur;
    } else if (entries == longest_chain && cur < longest_chain_cachesize) {
        longest_chain_cachesize = cur;
    }
    if (found) {
        if (fresh) free_entry(fresh);
        nfsdstats.rchits++;
        unsigned long age = jiffies - found->timestamp;
        found->timestamp = jiffies;
        list_move_tail(&found->lru, &b->lru);
        arm_cleaner();
        rtn = RC_DROPIT;
        // age was taken before the timestamp was renewed, so it measures the time since the entry
        // was last touched. With HZ at 1000, a copy arriving 50 jiffies after the reply is dropped
        // and renews the timestamp; one arriving 300 jiffies after that is answered.
        if (found->state == RC_INPROG || age < RC_DELAY) goto out;
        rtn = RC_DOIT;
        if (!test_bit(REQ_PRIVILEGED_PORT, &rqstp->req_flags) && found->secure) goto out;
        switch (found->type) {
        case RC_NOCACHE:
            break;
        case RC_REPLSTAT:
            svc_putu32(&rqstp->res.head_seg, found->reply.status);
            rtn = RC_REPLY;
            break;
        case RC_REPLBUFF: {
            kvec* v = &rqstp->res.head_seg;
            // The saved bytes are appended to what the head already holds, which must stay within
            // one page; if they do not fit, rtn is still RC_DOIT and the call runs again.
            if (v->iov_len + found->reply.buf.len > PAGE_SIZE) {
                pr_warn("nfsd: cached reply too large (%u).\n", found->reply.buf.len);
                break;
            }
            memcpy(static_cast<u8*>(v->iov_base) + v->iov_len, found->reply.buf.base, found->reply.buf.len);
            v->iov_len += found->reply.buf.len;
            rtn = RC_REPLY;
            break;
        }
        default:
            pr_warn("nfsd: bad repcache type %d\n", found->type);
            free_entry(found);
        }
        goto out;
    }
    if (!fresh) goto out;
    nfsdstats.rcmisses++;
    fresh->state = RC_INPROG;
    fresh->xid = rqstp->xid;
    fresh->proc = rqstp->proc_number;
    memcpy(&fresh->addr, &rqstp->peer_addr, sizeof(fresh->addr));
    fresh->prot = rqstp->protocol;
    fresh->vers = rqstp->version_number;
    fresh->len = rqstp->arg.msg_len;
    fresh->csum = csum;
    fresh->timestamp = jiffies;
    list_add_tail(&fresh->lru, &b->lru);
    arm_cleaner();
    rqstp->reply_cache_entry = fresh;
out:
    spin_unlock(&b->lock);
    return rtn;
}

// statp points into the response head, and the part to save runs from there to its end. The entry
// ends up either RC_DONE or freed, and as the request's pointer is cleared first, a second call
// has no effect.
void nfsd_cache_update(svc_rqst* rqstp, int cachetype, xdr_word* statp) {
    auto* rp = static_cast<nfsd_drc_entry*>(rqstp->reply_cache_entry);
    if (!rp) return;
    rqstp->reply_cache_entry = nullptr;
    kvec* resv = &rqstp->res.head_seg;
    long len = 0;
    // Counts 32-bit words: 24 bytes from statp to the end give 6. A statp past the end gives a
    // negative length, and more than 64 words exceeds RC_MAXREPLY; neither is saved.
    if (statp) len = (static_cast<u8*>(resv->iov_base) + resv->iov_len - reinterpret_cast<u8*>(statp)) >> 2;
    if (!statp || len < 0 || len > static_cast<long>(RC_MAXREPLY / 4)) {
        free_entry_locked(rp);
        return;
    }
    void* saved = nullptr;
    switch (cachetype) {
    case RC_REPLSTAT:
        if (len != 1) printk("nfsd: RC_REPLSTAT/reply len %ld!\n", len);
        // No lock is needed yet: while the state is RC_INPROG, lookups drop duplicates before
        // looking at the reply.
        rp->reply.status = *statp;
        break;
    case RC_REPLBUFF:
        saved = kmalloc(static_cast<size_t>(len) * 4, GFP_KERNEL);
        if (!saved) {
            free_entry_locked(rp);
            return;
        }
        memcpy(saved, statp, static_cast<size_t>(len) * 4);
        break;
    default:
        free_entry_locked(rp);
        return;
    }
    drc_bucket* b = &drc_hashtbl[bucket_of(rp->xid)];
    spin_lock(&b->lock);
    if (saved) {
        rp->reply.buf.base = saved;
        rp->reply.buf.len = static_cast<u32>(len) * 4;
        drc_mem_usage += rp->reply.buf.len;
    }
    // Renewing the timestamp and moving to the tail belong together, as prune_bucket relies on the
    // list order.
    rp->timestamp = jiffies;
    list_move_tail(&rp->lru, &b->lru);
    arm_cleaner();
    rp->secure = test_bit(REQ_PRIVILEGED_PORT, &rqstp->req_flags);
    // Until this point the type is RC_NOCACHE, so the failing paths above free the entry without
    // touching a reply buffer.
    rp->type = static_cast<u8>(cachetype);
    rp->state = RC_DONE;
    spin_unlock(&b->lock);
}

int nfsd_reply_cache_stats_open(inode*, file* f) { return single_open(f, nfsd_reply_cache_stats_show, nullptr); }

int nfsd_reply_cache_stats_show(seq_file* m, void*) {
    seq_printf(m, "max entries:           %u\n", max_drc_entries);
    seq_printf(m, "num entries:           %u\n", static_cast<u32>(atomic_read(&num_drc_entries)));
    // maskbits is 0 without a table and would print as one bucket, hence the test.
    seq_printf(m, "hash buckets:          %u\n", drc_hashtbl ? 1u << maskbits : 0);
    seq_printf(m, "mem usage:             %u\n", drc_mem_usage);
    seq_printf(m, "cache hits:            %u\n", nfsdstats.rchits);
    seq_printf(m, "cache misses:          %u\n", nfsdstats.rcmisses);
    seq_printf(m, "not cached:            %u\n", nfsdstats.rcnocache);
    seq_printf(m, "payload misses:        %u\n", payload_misses);
    seq_printf(m, "longest chain len:     %u\n", longest_chain);
    seq_printf(m, "cachesize at longest:  %u\n", longest_chain_cachesize);
    return 0;
}

}  // namespace nfsd
