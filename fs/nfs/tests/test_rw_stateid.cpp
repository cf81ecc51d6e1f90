// The stateid a version-4 READ or WRITE goes under, without a server: a
// delegation that covers the I/O first, then the writer's lock stateid,
// then the open's; a lost lock fails its owner's I/O whatever else is
// held; an open closed meanwhile gives way to another open of the file,
// none at all to the anonymous stateid; from 4.1 the sequence id is 0.
// And a READ whose open or lock is lost between two sends is failed at
// its second prepare, as at a first, not sent under the anonymous stateid.
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>

#include "fs/nfs/nfs4_fs.h"
#include "fs/nfs/tests/test_context.h"
#include "fs/nfs/tests/test_inode_bed.h"

using namespace nfs;

namespace {

// Nonzero on purpose: a copied sequence id reads 5 and a cleared one reads 0, so the checks can
// tell them apart.
constexpr u32 SEQ = 5;

// One zeroed allocation holds the inode, client, opens, lock and delegation. The lists only link
// members of it, so a single kfree ends a case and nothing may be freed on its own.
struct bed : test_inode_bed {
    nfs4_client c4;
    nfs4_server_info info;
    dentry d;
    nfs_open_context ctx;
    nfs4_state a, b;  // opens of the file; a is the context's
    nfs4_lock_state lock;
    nfs_delegation deleg;
};

// The tag in the first byte is what a case later recognises the chosen stateid by. The other bytes
// stay zero from the allocation, and tag 0 is kept for the anonymous stateid.
void set_sid(nfs4_stateid* s, u8 tag) {
    s->seqid = SEQ;
    s->other[0] = tag;
}

// MINE locks belong to the current task's files, OTHERS to a different owner. UNSENT is a lock
// record not yet initialized, LOST one marked lost.
enum lock_kind : u8 { NO_LOCK, MINE, MINE_UNSENT, MINE_LOST, OTHERS, OTHERS_LOST };
// GONE and NO_OPEN still leave the context pointing at open a, but a is no longer on the inode's
// list of opens. A_LOST keeps a on the list, marked lost.
enum open_kind : u8 { A_RW, A_READ_B_RW, A_GONE_B_RW, A_LOST, NO_OPEN };

struct rw_case {
    const char* what;
    open_kind opens;
    lock_kind lock;
    u32 deleg;  // FMODE_* of a delegation held, 0 for none
    bool returning;
    u32 fmode;
    bool by_owner;  // the page-I/O choice (else the one for callers without a lock owner)
    u32 minor;
    int ret;
    // Read only when ret is 0, so the 0 in the -EIO rows stands for nothing.
    u8 tag;  // of the stateid chosen: 0 the anonymous one
};

constexpr u32 RW = FMODE_READ | FMODE_WRITE;

// Rows come in pairs that differ in one input. A read delegation gives 'D' for a read, but does
// not cover a write, which falls back to the lock's 'L'. With no owner named, another owner's lost
// lock fails a write with -EIO while a read still gets 'A'.
constexpr rw_case cases[] = {
    {"open alone", A_RW, NO_LOCK, 0, false, FMODE_WRITE, true, 0, 0, 'A'},
    {"the writer's lock", A_RW, MINE, 0, false, FMODE_WRITE, true, 0, 0, 'L'},
    {"the reader's lock", A_RW, MINE, 0, false, FMODE_READ, true, 0, 0, 'L'},
    {"a lock not yet granted", A_RW, MINE_UNSENT, 0, false, FMODE_WRITE, true, 0, 0, 'A'},
    {"another owner's lock", A_RW, OTHERS, 0, false, FMODE_WRITE, true, 0, 0, 'A'},
    {"the writer's lost lock", A_RW, MINE_LOST, 0, false, FMODE_WRITE, true, 0, -EIO, 0},
    {"the reader's lost lock", A_RW, MINE_LOST, 0, false, FMODE_READ, true, 0, -EIO, 0},
    {"lost lock beside a delegation", A_RW, MINE_LOST, RW, false, FMODE_WRITE, true, 0, -EIO, 0},
    {"delegation over a lock", A_RW, MINE, RW, false, FMODE_WRITE, true, 0, 0, 'D'},
    {"delegation over an open", A_RW, NO_LOCK, RW, false, FMODE_WRITE, true, 0, 0, 'D'},
    {"read delegation for a read", A_RW, MINE, FMODE_READ, false, FMODE_READ, true, 0, 0, 'D'},
    {"read delegation for a write", A_RW, MINE, FMODE_READ, false, FMODE_WRITE, true, 0, 0, 'L'},
    {"delegation being given back", A_RW, NO_LOCK, RW, true, FMODE_WRITE, true, 0, 0, 'A'},
    {"the open's mode does not allow it", A_READ_B_RW, NO_LOCK, 0, false, FMODE_WRITE, true, 0, 0, 'B'},
    {"the open closed meanwhile", A_GONE_B_RW, NO_LOCK, 0, false, FMODE_WRITE, true, 0, 0, 'B'},
    {"the only open lost", A_LOST, NO_LOCK, 0, false, FMODE_WRITE, true, 0, -EIO, 0},
    {"no open left", NO_OPEN, NO_LOCK, 0, false, FMODE_WRITE, true, 0, 0, 0},
    {"another owner lost its lock", A_RW, OTHERS_LOST, 0, false, FMODE_WRITE, true, 0, 0, 'A'},
    {"no owner named, another's lock lost", A_RW, OTHERS_LOST, 0, false, FMODE_WRITE, false, 0, -EIO, 0},
    {"no owner named, a read", A_RW, OTHERS_LOST, 0, false, FMODE_READ, false, 0, 0, 'A'},
    {"4.1: the open", A_RW, NO_LOCK, 0, false, FMODE_WRITE, true, 1, 0, 'A'},
    {"4.1: the lock", A_RW, MINE, 0, false, FMODE_WRITE, true, 1, 0, 'L'},
};

// With on_inode false the open is filled in but not linked, which is how a closed open looks to a
// context that still refers to it.
void add_open(bed* b, nfs4_state* st, u32 share, u8 tag, bool on_inode) {
    INIT_LIST_HEAD(&st->locks);
    st->ino = &b->ni.base_inode;
    st->share = share;
    set_sid(&st->stateid, tag);
    if (on_inode) list_add_tail(&st->inode_link, &b->ni.open_states);
}

// Returns null when the allocation fails; otherwise the caller owns the bed and frees it. The row
// is only read during the call, so a temporary may be passed.
bed* make_bed(const rw_case& c) {
    auto* b = static_cast<bed*>(kzalloc(sizeof(bed), GFP_KERNEL));
    if (!b) return nullptr;
    inode* i = init_test_inode_bed(b);
    b->clp.v4 = &b->c4;
    b->c4.clp = &b->clp;
    b->server.v4 = &b->info;
    b->clp.minor_version = c.minor;
    spin_lock_init(&b->c4.lock);
    INIT_LIST_HEAD(&b->c4.delegations);
    spin_lock_init(&b->ni.states_lock);
    INIT_LIST_HEAD(&b->ni.open_states);
    b->d.d_inode = i;
    init_test_context(&b->ctx, &b->d, nullptr);
    // The context names a in every case, even where only b can serve the I/O, so reaching 'B'
    // takes a search of the inode's opens.
    b->ctx.v4_state = &b->a;
    switch (c.opens) {
    case A_RW: add_open(b, &b->a, SHARE_ACCESS_BOTH, 'A', true); break;
    case A_READ_B_RW:
        add_open(b, &b->a, SHARE_ACCESS_READ, 'A', true);
        add_open(b, &b->b, SHARE_ACCESS_BOTH, 'B', true);
        break;
    case A_GONE_B_RW:
        add_open(b, &b->a, SHARE_ACCESS_BOTH, 'A', false);
        add_open(b, &b->b, SHARE_ACCESS_BOTH, 'B', true);
        break;
    case A_LOST:
        add_open(b, &b->a, SHARE_ACCESS_BOTH, 'A', true);
        b->a.lost = true;
        break;
    case NO_OPEN: add_open(b, &b->a, SHARE_ACCESS_BOTH, 'A', false); break;
    }
    if (c.lock != NO_LOCK) {
        nfs4_lock_state* ls = &b->lock;
        // The bed's own address serves as the foreign owner: it is a live object of its own, so it
        // cannot equal current->files.
        ls->fl_owner = c.lock == OTHERS || c.lock == OTHERS_LOST ? static_cast<void*>(b) : current->files;
        ls->initialized = c.lock != MINE_UNSENT;
        ls->lost = c.lock == MINE_LOST || c.lock == OTHERS_LOST;
        // The open carries a mark of its own for lost locks, set here to agree with the lock's.
        b->a.lost_locks = ls->lost;
        set_sid(&ls->stateid, 'L');
        list_add_tail(&ls->link, &b->a.locks);
    }
    // The delegation hangs on the client's list and names its inode; a returning one stays on that
    // list with only its flag set.
    if (c.deleg) {
        nfs_delegation* d = &b->deleg;
        d->ino = i;
        d->type = c.deleg;
        if (c.returning) set_bit(DELEG_RETURNING, &d->flags);
        set_sid(&d->stateid, 'D');
        list_add_tail(&d->link, &b->c4.delegations);
    }
    return b;
}

}  // namespace

// Each row gets a fresh bed, so no list or flag carries over. The result code is compared first,
// and the stateid is looked at only after success.
KTEST_SUITE(nfs4_rw_stateid) {
    for (const rw_case& c : cases) {
        bed* b = make_bed(c);
        KT_ASSERT(t, b);
        nfs4_stateid sid = {};
        int ret;
        if (c.by_owner) {
            ret = nfs4_set_rw_stateid(&sid, &b->ctx, &b->ctx.owner_context, c.fmode);
        } else {
            // This call takes share bits instead of an open mode and reports only whether it found
            // a stateid, so both are converted to fit the table's columns.
            const u32 need = c.fmode & FMODE_WRITE ? SHARE_ACCESS_WRITE : SHARE_ACCESS_READ;
            ret = nfs4_select_rw_stateid(&b->ni.base_inode, need, &sid) ? 0 : -EIO;
        }
        ktest_check(t, ret == c.ret, c.what, __FILE__, __LINE__);
        if (ret == 0) ktest_check(t, sid.other[0] == c.tag, c.what, __FILE__, __LINE__);
        // The anonymous stateid expects 0. "4.1: the lock" has minor 1 and an owner, so 0 as well;
        // "the writer's lock" has minor 0, so 5. The choice without an owner keeps 5 whatever the
        // minor version.
        const u32 seq = !c.tag ? 0 : c.minor && c.by_owner ? 0 : SEQ;
        if (ret == 0) ktest_check(t, sid.seqid == seq, c.what, __FILE__, __LINE__);
        kfree(b);
    }
}

namespace {

// What happens to the READ's open or lock after the first prepare and before the second.
enum class loss : u8 { none, open_lost, lock_lost, open_closed };

const nfs_rw_ops read_ops = {1, nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace

// Runs setup once and prepare twice on the same header, changing the bed in between, so a result
// remembered from the first prepare would show up as a wrong status.
KTEST_SUITE(nfs4_rw_restart) {
    static const struct {
        const char* what;
        loss between;
        int second;  // the second prepare's task status
    } cases[] = {
        {"nothing lost", loss::none, 0},
        {"its open lost in recovery", loss::open_lost, -EIO},
        {"its lock lost in recovery", loss::lock_lost, -EIO},
        {"its open closed: the anonymous stateid", loss::open_closed, 0},
    };
    const nfs_rpc_ops* ops = &nfs_v4_clientops;
    for (const auto& c : cases) {
        // Starts from an open with the reader's own lock and no delegation, since a delegation
        // covering the read would be chosen before either. The last two values, ret and tag, are
        // not read by make_bed.
        bed* b = make_bed({c.what, A_RW, MINE, 0, false, FMODE_READ, true, 0, 0, 'L'});
        auto* h = static_cast<nfs_pgio_header*>(kzalloc(sizeof(nfs_pgio_header), GFP_KERNEL));
        KT_ASSERT(t, b && h);
        b->clp.rpc_ops = ops;
        h->ino = &b->ni.base_inode;
        h->rw_ops = &read_ops;
        h->args.ctx = &b->ctx;
        h->args.lock_ctx = &b->ctx.owner_context;
        rpc_message msg = {};
        rpc_task_params params = {};
        ops->read_setup(h, &msg, &params);
        // The first prepare has to succeed with a clean status, or the second would prove nothing
        // about the loss in between.
        ktest_check(t, ops->pgio_rpc_prepare(&h->task, h) == 0 && h->task.status == 0, c.what, __FILE__, __LINE__);
        switch (c.between) {
        case loss::none: break;
        case loss::open_lost: b->a.lost = true; break;
        case loss::lock_lost: b->lock.lost = true; break;
        // Unlinking is all a close amounts to here: a is not marked lost, so the second prepare
        // must go on with status 0 where a lost open gives -EIO.
        case loss::open_closed: list_del(&b->a.inode_link); break;
        }
        // The done step restarted the call: prepared again.
        ops->pgio_rpc_prepare(&h->task, h);
        // The failure is read from the task's status, not from what the second prepare returns.
        ktest_check(t, h->task.status == c.second, c.what, __FILE__, __LINE__);
        // Release comes before both frees because the header still points at the bed's inode,
        // context and lock context.
        ops->pgio_release(h);
        kfree(h);
        kfree(b);
    }
}
