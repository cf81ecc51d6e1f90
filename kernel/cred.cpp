// Task credentials: copy on write. A task never changes its credentials in
// place; it copies them (prepare_creds), edits the copy and installs it
// (commit_creds). The per-user accounting records live in a hash by uid.
#include <ulvek/binfmts.h>
#include <ulvek/bug.h>
#include <ulvek/cred.h>
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/init.h>
#include <ulvek/kernel.h>
#include <ulvek/key.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/spinlock.h>
#include <ulvek/string.h>
#include <ulvek/task_list.h>

namespace {

constexpr unsigned UIDHASH_BITS = 7;
constexpr unsigned UIDHASH_SZ = 1u << UIDHASH_BITS;

constinit kmem_cache* cred_jar;
constinit kmem_cache* uid_cachep;
// guards: the uid hash (interrupts off: free_uid may run from RCU callbacks)
constinit DEFINE_SPINLOCK(uidhash_lock);
constinit hash_list_head uidhash_table[UIDHASH_SZ];

unsigned uidhashfn(kuid_t uid) { return ((uid >> UIDHASH_BITS) + uid) & (UIDHASH_SZ - 1); }

user_struct* uid_hash_find(kuid_t uid) {
    for (hash_list_link* n = uidhash_table[uidhashfn(uid)].first; n; n = n->next) {
        user_struct* u = container_of(n, user_struct, uidhash_node);
        if (u->uid == uid) {
            get_uid(u);
            return u;
        }
    }
    return nullptr;
}

void put_cred_rcu(rcu_callback* rcu) {
    cred* c = container_of(rcu, cred, rcu);
    // A reference taken after the last was dropped: the record is in use.
    if (atomic_read(&c->usage) != 0)
        panic("CRED: put_cred_rcu() sees %p with usage %d\n", static_cast<void*>(c), atomic_read(&c->usage));
    if (c->group_info) put_group_info(c->group_info);
    key_put_creds(c);
    free_uid(c->user);
    kmem_cache_free(cred_jar, c);
}

// The request-key default that names the thread keyring.
constexpr u8 REQKEY_TO_THREAD_KEYRING = 1;

constexpr kernel_cap_t CAP_FULL_SET = {{0xFFFFFFFF, 0x3F}};

}  // namespace

constinit user_struct root_user = {
    .__count = ATOMIC_INIT(1),
    .processes = ATOMIC_INIT(1),
    .sigpending = ATOMIC_INIT(0),
    .uidhash_node = {},
    .uid = GLOBAL_ROOT_UID,
};

constinit group_info init_groups = {.usage = ATOMIC_INIT(2), .ngroups = 0};

constinit cred init_cred = {
    .usage = ATOMIC_INIT(4),
    .uid = 0, .suid = 0, .euid = 0, .fsuid = 0,
    .gid = 0, .sgid = 0, .egid = 0, .fsgid = 0,
    .securebits = 0,
    .cap_inheritable = {{0, 0}},
    .cap_permitted = CAP_FULL_SET,
    .cap_effective = CAP_FULL_SET,
    .cap_bset = CAP_FULL_SET,
    .user = &root_user,
    .group_info = &init_groups,
    .rcu = {},
};

void cred_init() {
    cred_jar = kmem_cache_create("cred_jar", sizeof(cred), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
}

namespace {
int uid_cache_init() {
    uid_cachep = kmem_cache_create("uid_cache", sizeof(user_struct), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
    unsigned long flags;
    spin_lock_irqsave(&uidhash_lock, flags);
    hlist_add_head(&root_user.uidhash_node, &uidhash_table[uidhashfn(0)]);
    spin_unlock_irqrestore(&uidhash_lock, flags);
    return 0;
}
}  // namespace
subsys_initcall(uid_cache_init);

user_struct* find_user(kuid_t uid) {
    unsigned long flags;
    spin_lock_irqsave(&uidhash_lock, flags);
    user_struct* up = uid_hash_find(uid);
    spin_unlock_irqrestore(&uidhash_lock, flags);
    return up;
}

user_struct* alloc_uid(kuid_t uid) {
    unsigned long flags;
    spin_lock_irqsave(&uidhash_lock, flags);
    user_struct* up = uid_hash_find(uid);
    spin_unlock_irqrestore(&uidhash_lock, flags);
    if (up) return up;
    auto* nw = static_cast<user_struct*>(kmem_cache_zalloc(uid_cachep, GFP_KERNEL));
    if (!nw) return nullptr;
    nw->uid = uid;
    atomic_set(&nw->__count, 1);
    spin_lock_irqsave(&uidhash_lock, flags);
    up = uid_hash_find(uid);
    if (up) {
        kmem_cache_free(uid_cachep, nw);
    } else {
        hlist_add_head(&nw->uidhash_node, &uidhash_table[uidhashfn(uid)]);
        up = nw;
    }
    spin_unlock_irqrestore(&uidhash_lock, flags);
    return up;
}

void free_uid(user_struct* up) {
    if (!up) return;
    unsigned long flags;
    spin_lock_irqsave(&uidhash_lock, flags);
    if (atomic_dec_and_test(&up->__count)) {
        hlist_del_init(&up->uidhash_node);
        spin_unlock_irqrestore(&uidhash_lock, flags);
        key_put(up->uid_keyring);
        key_put(up->session_keyring);
        kmem_cache_free(uid_cachep, up);
        return;
    }
    spin_unlock_irqrestore(&uidhash_lock, flags);
}

void groups_free(group_info* gi) { kfree(gi); }

bool groups_search(const group_info* gi, kgid_t grp) {
    if (!gi) return false;
    int left = 0, right = gi->ngroups;
    while (left < right) {
        int mid = (left + right) / 2;
        if (grp > gi->gid[mid])
            left = mid + 1;
        else if (grp < gi->gid[mid])
            right = mid;
        else
            return true;
    }
    return false;
}

void __put_cred(cred* c) {
    BUG_ON(atomic_read(&c->usage) != 0);
    BUG_ON(c == current->cred || c == current->real_cred);
    call_rcu(&c->rcu, put_cred_rcu);
}

cred* prepare_creds() {
    auto* nw = static_cast<cred*>(kmem_cache_alloc(cred_jar, GFP_KERNEL));
    if (!nw) return nullptr;
    const cred* old = current->cred;
    memcpy(nw, old, sizeof(cred));
    atomic_set(&nw->usage, 1);
    get_group_info(nw->group_info);
    get_uid(nw->user);
    key_get(nw->session_keyring);
    key_get(nw->process_keyring);
    key_get(nw->thread_keyring);
    key_get(nw->request_key_auth);
    return nw;
}

cred* cred_alloc_blank() {
    auto* nw = static_cast<cred*>(kmem_cache_zalloc(cred_jar, GFP_KERNEL));
    if (nw) atomic_set(&nw->usage, 1);
    return nw;
}

const cred* get_task_cred(task_struct* task) {
    const cred* c;
    rcu_read_lock();
    // The record may be on its way out: take a reference only while it
    // still has one, else read the (already replaced) pointer again.
    do {
        c = rcu_dereference(task->real_cred);
    } while (!atomic_inc_not_zero(&const_cast<cred*>(c)->usage));
    rcu_read_unlock();
    return c;
}

cred* prepare_kernel_cred(task_struct* daemon) {
    auto* nw = static_cast<cred*>(kmem_cache_alloc(cred_jar, GFP_KERNEL));
    if (!nw) return nullptr;
    const cred* old = daemon ? get_task_cred(daemon) : get_cred(&init_cred);
    memcpy(nw, old, sizeof(cred));
    atomic_set(&nw->usage, 1);
    get_uid(nw->user);
    get_group_info(nw->group_info);
    // A kernel service starts with no keyrings; requested keys go to a
    // thread keyring made on demand.
    nw->session_keyring = nullptr;
    nw->process_keyring = nullptr;
    nw->thread_keyring = nullptr;
    nw->request_key_auth = nullptr;
    nw->jit_keyring = REQKEY_TO_THREAD_KEYRING;
    put_cred(old);
    return nw;
}

// No security module keeps a context: an id is accepted and ignored, a
// named context cannot be resolved.
int set_security_override(cred*, u32) { return 0; }
int set_security_override_from_ctx(cred*, const char*) { return -EOPNOTSUPP; }

int set_create_files_as(cred* nw, inode* in) {
    nw->fsuid = in->i_uid;
    nw->fsgid = in->i_gid;
    return 0;
}

// Exec keeps the session keyring only: a new program has neither thread nor
// process keyring.
cred* prepare_exec_creds() {
    cred* nw = prepare_creds();
    if (nw) key_exec_creds(nw);
    return nw;
}

const cred* override_creds(const cred* c) {
    const cred* old = current->cred;
    current->cred = get_cred(c);
    return old;
}

void revert_creds(const cred* old) {
    const cred* override = current->cred;
    current->cred = old;
    put_cred(override);
}

void abort_creds(cred* c) {
    BUG_ON(atomic_read(&c->usage) < 1);
    put_cred(c);
}

// Set-uid programs and credential changes that move the effective or
// file-system ids make the process undumpable.
extern "C" int suid_dumpable;
constinit int suid_dumpable = 0;

int commit_creds(cred* nw) {
    task_struct* task = current;
    const cred* old = task->real_cred;
    BUG_ON(task->cred != old);
    BUG_ON(atomic_read(&nw->usage) < 1);
    get_cred(nw);
    // A change of identity, or new capabilities (dropping some is no
    // change), ends the parent-death signal and dumping by the owner.
    if (old->euid != nw->euid || old->egid != nw->egid || old->fsuid != nw->fsuid || old->fsgid != nw->fsgid ||
        !cap_issubset(nw->cap_permitted, old->cap_permitted)) {
        if (task->mm) set_dumpable(task->mm, suid_dumpable);
        task->pdeath_signal = 0;
        smp_wmb();
    }
    if (nw->fsuid != old->fsuid) key_fsuid_changed(nw);
    if (nw->fsgid != old->fsgid) key_fsgid_changed(nw);
    if (nw->user != old->user) atomic_inc(&nw->user->processes);
    // Published for readers on other CPUs (get_task_cred): the record's
    // contents before the pointer.
    rcu_assign_pointer(task->real_cred, nw);
    rcu_assign_pointer(task->cred, nw);
    if (nw->user != old->user) atomic_dec(&old->user->processes);
    // Both pointers held a reference on the old record.
    put_cred(old);
    put_cred(old);
    return 0;
}

int copy_creds(task_struct* p, unsigned long clone_flags) {
    // A new thread gets a thread keyring of its own if its creator had one;
    // a new process has no process keyring. Both need credentials of their own.
    const cred* parent = p->cred;
    bool thread = clone_flags & CLONE_THREAD;
    // User namespaces are not built: refused as such, for any caller.
    if (clone_flags & CLONE_NEWUSER) return -EINVAL;
    if (parent->thread_keyring || (!thread && parent->process_keyring)) {
        cred* nw = prepare_creds();
        if (!nw) return -ENOMEM;
        int r = key_copy_creds(nw, thread);
        if (r < 0) {
            put_cred(nw);
            return r;
        }
        p->cred = nw;
        p->real_cred = get_cred(nw);
        atomic_inc(&nw->user->processes);
        return 0;
    }
    p->real_cred = get_cred(p->cred);
    get_cred(p->cred);
    atomic_inc(&p->cred->user->processes);
    return 0;
}

void exit_creds(task_struct* tsk) {
    const cred* c = tsk->real_cred;
    tsk->real_cred = nullptr;
    put_cred(c);
    c = tsk->cred;
    tsk->cred = nullptr;
    put_cred(c);
}
