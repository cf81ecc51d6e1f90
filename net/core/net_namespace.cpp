// The initial network namespace and the per-namespace operations that
// subsystems register: with one namespace that already exists, registering
// a set runs its init for init_net at once.
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <ulvek/bug.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/idr.h>
#include <ulvek/init.h>
#include <ulvek/kernel.h>
#include <ulvek/mutex.h>
#include <ulvek/panic.h>
#include <ulvek/pid.h>
#include <ulvek/proc_fs.h>
#include <ulvek/rcupdate.h>
#include <ulvek/rtnetlink.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

net init_net = {
    .passive = ATOMIC_INIT(1),
    .count = ATOMIC_INIT(1),
    .list = LIST_HEAD_INIT(init_net.list),
    .exit_list = LIST_HEAD_INIT(init_net.exit_list),
    .proc_inum = 0,
    .dev_base_head = LIST_HEAD_INIT(init_net.dev_base_head),
    .dev_name_head = nullptr,
    .dev_index_head = nullptr,
    .dev_base_seq = 1,
    .ifindex = 0,
    .dev_unreg_count = 0,
    .rtnl = nullptr,
    .diag_nlsk = nullptr,
    .gen = nullptr,
    .loopback_dev = nullptr,
    .unx_sysctl_max_dgram_qlen = 10,
    .unx_ctl = nullptr,
    .rules_ops = LIST_HEAD_INIT(init_net.rules_ops),
    .rules_mod_lock = SPINLOCK_UNLOCKED,
    .core = {},
};
EXPORT_SYMBOL(init_net);
LIST_HEAD(net_namespace_list);
EXPORT_SYMBOL(net_namespace_list);

constinit DEFINE_MUTEX(net_mutex);  // guards: per-namespace set registration, generic ids

namespace {

ida net_generic_ids;
unsigned max_gen_ptrs = 13;

// The sets a new namespace is set up with. The one namespace exists before
// any set registers, so registration runs a set for it at once and the list
// stays empty; first_device marks the first device set (nothing reads it).
LIST_HEAD(pernet_list);
list_link* first_device = &pernet_list;

void free_generic_rcu(rcu_callback* head) { kfree(container_of(head, net_generic, rcu)); }

net_generic* alloc_generic(unsigned len) {
    auto* ng = static_cast<net_generic*>(kzalloc(sizeof(net_generic) + len * sizeof(void*), GFP_KERNEL));
    if (ng) ng->len = len;
    return ng;
}

// Stores a set's block in slot id - 1, growing the array when it is short.
int net_assign_generic(net* ns, unsigned id, void* data) {
    BUG_ON(!mutex_is_locked(&net_mutex));
    BUG_ON(id == 0);
    net_generic* old = ns->gen;
    if (old->len < id) {
        net_generic* ng = alloc_generic(max(max_gen_ptrs, id));
        if (!ng) return -ENOMEM;
        memcpy(ng->ptr, old->ptr, old->len * sizeof(void*));
        rcu_assign_pointer(ns->gen, ng);
        call_rcu(&old->rcu, free_generic_rcu);
    }
    ns->gen->ptr[id - 1] = data;
    return 0;
}

int ops_init(const pernet_operations* ops, net* ns) {
    void* data = nullptr;
    if (ops->id && ops->size) {
        data = kzalloc(ops->size, GFP_KERNEL);
        if (!data) return -ENOMEM;
        int err = net_assign_generic(ns, *ops->id, data);
        if (err) {
            kfree(data);
            return err;
        }
    }
    int err = ops->init ? ops->init(ns) : 0;
    if (err && data) {
        ns->gen->ptr[*ops->id - 1] = nullptr;
        kfree(data);
    }
    return err;
}

// The set's exits for one namespace: its own, then the batch one.
void ops_exit(const pernet_operations* ops, net* ns) {
    if (ops->exit) ops->exit(ns);
    if (ops->exit_batch) {
        LIST_HEAD(one);
        list_add(&ns->exit_list, &one);
        ops->exit_batch(&one);
        list_del_init(&ns->exit_list);
    }
}

void ops_free(const pernet_operations* ops, net* ns) {
    if (!ops->id || !ops->size) return;
    void*& slot = ns->gen->ptr[*ops->id - 1];
    BUG_ON(!slot);
    kfree(slot);
    slot = nullptr;
}

// Runs every listed set for a new namespace; on a failure the sets already
// run are undone, last first.
int setup_net(net* ns) {
    pernet_operations* ops;
    int err = 0;
    list_for_each_entry(ops, &pernet_list, list) {
        err = ops_init(ops, ns);
        if (err) break;
    }
    if (!err) return 0;
    for (pernet_operations* o = list_prev_entry(ops, list); &o->list != &pernet_list; o = list_prev_entry(o, list))
        ops_exit(o, ns);
    for (pernet_operations* o = list_prev_entry(ops, list); &o->list != &pernet_list; o = list_prev_entry(o, list))
        ops_free(o, ns);
    rcu_barrier();
    return err;
}

int register_pernet_operations(pernet_operations* ops) {
    if (ops->id) {
        int id = ida_simple_get(&net_generic_ids, 1, 0, GFP_KERNEL);
        if (id < 0) return id;
        *ops->id = static_cast<unsigned>(id);
        max_gen_ptrs = max(max_gen_ptrs, *ops->id);
    }
    int err = ops_init(ops, &init_net);
    if (err) {
        rcu_barrier();
        if (ops->id) {
            ida_remove(&net_generic_ids, static_cast<int>(*ops->id));
            *ops->id = 0;
        }
    }
    return err;
}

void unregister_pernet_operations(pernet_operations* ops) {
    ops_exit(ops, &init_net);
    ops_free(ops, &init_net);
    rcu_barrier();
    if (ops->id) {
        ida_remove(&net_generic_ids, static_cast<int>(*ops->id));
        *ops->id = 0;
    }
}

int net_ns_net_init(net* ns) { return proc_alloc_inum(&ns->proc_inum); }
void net_ns_net_exit(net* ns) { proc_free_inum(ns->proc_inum); }

pernet_operations net_ns_ops = {
    .list = LIST_HEAD_INIT(net_ns_ops.list),
    .init = net_ns_net_init,
    .exit = net_ns_net_exit,
    .exit_batch = nullptr,
    .id = nullptr,
    .size = 0,
};

// ---- Ids of peer namespaces ----

// A peer's id in ns, or -1; with alloc, the lowest free one is given
// to a peer that has none.
int __peernet2id(net* ns, net* peer, bool alloc) {
    ASSERT_RTNL();
    for (int id = 0;; id++) {
        void* p = idr_get_next(&ns->netns_ids, &id);
        if (!p) break;
        if (p == peer) return id;
    }
    if (!alloc) return -1;
    return idr_alloc(&ns->netns_ids, peer, 0, 0, GFP_KERNEL);
}

const nla_policy rtnl_net_policy[NETNSA_MAX + 1] = {
    [NETNSA_NONE] = {},
    [NETNSA_NSID] = {NLA_S32, 0},
    [NETNSA_PID] = {NLA_U32, 0},
    [NETNSA_FD] = {NLA_U32, 0},
};

int parse_nsid_request(nlmsghdr* nlh, nlattr** tb) {
    if (nlh->nlmsg_len < static_cast<u32>(nlmsg_msg_size(sizeof(rtgenmsg)))) return -EINVAL;
    return nlmsg_parse(nlh, sizeof(rtgenmsg), tb, NETNSA_MAX, rtnl_net_policy);
}

int rtnl_net_newid(skbuff*, nlmsghdr* nlh) {
    nlattr* tb[NETNSA_MAX + 1];
    int err = parse_nsid_request(nlh, tb);
    if (err < 0) return err;
    if (!tb[NETNSA_NSID] || !tb[NETNSA_PID]) return -EINVAL;
    net* ns = &init_net;
    net* peer = get_net_ns_by_pid(static_cast<int>(nla_get_u32(tb[NETNSA_PID])));
    if (IS_ERR(peer)) return static_cast<int>(PTR_ERR(peer));
    if (__peernet2id(ns, peer, false) >= 0) return -EEXIST;
    int nsid = nla_get_s32(tb[NETNSA_NSID]);
    err = nsid >= 0 ? idr_alloc(&ns->netns_ids, peer, nsid, nsid + 1, GFP_KERNEL)
                    : idr_alloc(&ns->netns_ids, peer, 0, 0, GFP_KERNEL);
    return err < 0 ? err : 0;
}

int rtnl_net_getid(skbuff* skb, nlmsghdr* nlh) {
    nlattr* tb[NETNSA_MAX + 1];
    int err = parse_nsid_request(nlh, tb);
    if (err < 0) return err;
    if (!tb[NETNSA_PID]) return -EINVAL;
    net* ns = &init_net;
    net* peer = get_net_ns_by_pid(static_cast<int>(nla_get_u32(tb[NETNSA_PID])));
    if (IS_ERR(peer)) return static_cast<int>(PTR_ERR(peer));
    // Header, family header padded to 4, the id attribute: 28 bytes.
    skbuff* reply = nlmsg_new(NLMSG_ALIGN(sizeof(rtgenmsg)) + NLA_HDRLEN + 4, GFP_KERNEL);
    if (!reply) return -ENOMEM;
    nlmsghdr* h = nlmsg_put(reply, NETLINK_CB(skb)->portid, nlh->nlmsg_seq, RTM_GETNSID, sizeof(rtgenmsg), 0);
    if (!h || nla_put_s32(reply, NETNSA_NSID, __peernet2id(ns, peer, false))) {
        kfree_skb(reply);
        return -EMSGSIZE;
    }
    static_cast<rtgenmsg*>(nlmsg_data(h))->rtgen_family = AF_UNSPEC;
    nlmsg_end(reply, h);
    return rtnl_unicast(reply, ns, NETLINK_CB(skb)->portid);
}

int net_ns_init() {
    ida_init(&net_generic_ids);
    init_net.gen = alloc_generic(max_gen_ptrs);
    if (!init_net.gen) panic("Could not allocate generic netns");
    mutex_lock(&net_mutex);
    // Both counts and the device-list generation start at 1 statically.
    idr_init(&init_net.netns_ids);
    if (setup_net(&init_net)) panic("Could not setup the initial network namespace");
    rtnl_lock();
    list_add_tail(&init_net.list, &net_namespace_list);
    __rtnl_unlock();
    mutex_unlock(&net_mutex);
    if (register_pernet_subsys(&net_ns_ops)) panic("Could not setup the initial network namespace");
    rtnl_register(AF_UNSPEC, RTM_NEWNSID, rtnl_net_newid, nullptr, nullptr);
    rtnl_register(AF_UNSPEC, RTM_GETNSID, rtnl_net_getid, nullptr, nullptr);
    return 0;
}

}  // namespace

int register_pernet_subsys(pernet_operations* ops) {
    mutex_lock(&net_mutex);
    int err = register_pernet_operations(ops);
    mutex_unlock(&net_mutex);
    return err;
}

void unregister_pernet_subsys(pernet_operations* ops) {
    mutex_lock(&net_mutex);
    unregister_pernet_operations(ops);
    mutex_unlock(&net_mutex);
}

// With one namespace, a device set is run for it at registration like any
// other: the two kinds would differ only in their order at namespace creation.
int register_pernet_device(pernet_operations* ops) {
    mutex_lock(&net_mutex);
    int err = register_pernet_operations(ops);
    if (!err && first_device == &pernet_list) first_device = &ops->list;
    mutex_unlock(&net_mutex);
    return err;
}

void unregister_pernet_device(pernet_operations* ops) {
    mutex_lock(&net_mutex);
    if (first_device == &ops->list) first_device = &pernet_list;
    unregister_pernet_operations(ops);
    mutex_unlock(&net_mutex);
}

net* get_net_ns_by_pid(int pid) {
    rcu_read_lock();
    task_struct* t = find_task_by_vpid(pid);
    rcu_read_unlock();
    return t ? &init_net : static_cast<net*>(ERR_PTR(-ESRCH));
}

net* get_net_ns_by_fd(int) { return static_cast<net*>(ERR_PTR(-EINVAL)); }

net* get_net_ns_by_id(net* ns, int id) {
    if (id < 0) return nullptr;
    rcu_read_lock();
    auto* peer = static_cast<net*>(idr_find(&ns->netns_ids, id));
    rcu_read_unlock();
    return peer;
}

int peernet2id(net* ns, net* peer) {
    if (!atomic_read(&peer->count)) return __peernet2id(ns, peer, false);
    int id = __peernet2id(ns, peer, true);
    return id >= 0 ? id : -1;
}

pure_initcall(net_ns_init);
