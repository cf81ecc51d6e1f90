// Generic netlink: the family registry with its ids and global group
// numbers, the request dispatcher of unit 16, and the controller family
// "nlctrl" that names families and announces them.
#include <net/genetlink.h>
#include <net/net_namespace.h>
#include <ulvek/bug.h>
#include <ulvek/cred.h>
#include <ulvek/errno.h>
#include <ulvek/init.h>
#include <ulvek/kmod.h>
#include <ulvek/mutex.h>
#include <ulvek/panic.h>
#include <ulvek/printk.h>
#include <ulvek/rwsem.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/wait.h>
#include <ulvek/export.h>

// Carries many protocol families over one kernel socket. An incoming message goes from genl_rcv
// through netlink_rcv_skb to genl_rcv_msg, which finds the family by message type, and on to
// genl_family_rcv_msg, which finds the operation by command byte and calls its doit or starts a
// dump. Requests hold cb_lock for reading, plus genl_mutex unless the family is parallel;
// registration takes cb_lock for writing and then genl_mutex, and that order must be kept. The
// controller is itself a family, registered before the socket exists, so code reachable from
// registration has to cope with a null genl_sock.
atomic_t genl_sk_destructing_cnt = ATOMIC_INIT(0);
constinit DECLARE_WAIT_QUEUE_HEAD(genl_sk_destructing_waitq);

namespace {

constexpr unsigned GENL_FAM_TAB_SIZE = 16;
// Works as a modulo only while the table size is a power of two: id 35 & 15 lands in chain 3,
// together with ids 19 and 51.
constexpr unsigned GENL_FAM_TAB_MASK = GENL_FAM_TAB_SIZE - 1;

constinit DEFINE_MUTEX(genl_mutex);  // guards: non-parallel requests and the registry's changes
constinit DECLARE_RWSEM(cb_lock);    // guards: the registry (written by registration)
list_link family_ht[GENL_FAM_TAB_SIZE];
unsigned long mc_group_start = 0x70003;  // 0, 1, 16, 17 and 18 in use
// Points at the static word until more groups are needed, then at a heap array. The allocator
// compares this address to tell the two apart, because the static word must never reach krealloc.
unsigned long* mc_groups = &mc_group_start;
unsigned long mc_groups_longs = 1;
// Rests on the id last handed out. The next search steps past it only if that id is still
// registered.
u16 id_gen_idx = GENL_MIN_ID;
// Null until genl_pernet_init and again after genl_pernet_exit.
sock* genl_sock;  // unit 16's kernel socket of the (one) namespace

list_link* genl_family_chain(unsigned id) { return &family_ht[id & GENL_FAM_TAB_MASK]; }

// The caller holds cb_lock or genl_mutex; either one keeps registration from changing the chain
// during the walk.
genl_family* genl_family_find_byid(unsigned id) {
    genl_family* f;
    list_for_each_entry(f, genl_family_chain(id), family_list) {
        if (f->id == id) return f;
    }
    return nullptr;
}

// Chains are keyed by id, so a name lookup has to walk all of them. At most one family can match,
// since registration refuses a name already present.
genl_family* genl_family_find_byname(const char* name) {
    for (auto& chain : family_ht) {
        genl_family* f;
        list_for_each_entry(f, &chain, family_list) {
            if (strcmp(f->name, name) == 0) return f;
        }
    }
    return nullptr;
}

const genl_ops* genl_get_cmd(u8 cmd, const genl_family* family) {
    for (unsigned i = 0; i < family->n_ops; i++)
        if (family->ops[i].cmd == cmd) return &family->ops[i];
    return nullptr;
}

// Tries each id in the range at most once, wrapping from GENL_MAX_ID to GENL_MIN_ID, and returns 0
// when none is free. Ids 17 and 18 are passed over because genl_validate_assign_mc_groups ties
// them to fixed group numbers.
u16 genl_generate_id() {
    for (int i = 0; i <= GENL_MAX_ID - GENL_MIN_ID; i++) {
        if (id_gen_idx != 17 && id_gen_idx != 18 && !genl_family_find_byid(id_gen_idx)) return id_gen_idx;
        if (++id_gen_idx > GENL_MAX_ID) id_gen_idx = GENL_MIN_ID;
    }
    return 0;
}

// Claims n_groups consecutive free bits and returns the first. With 64-bit words and bits 0, 1,
// 16, 17 and 18 taken, a request for 15 starts at 2, meets bit 16, resumes at 19 and takes 19 to
// 33. The search and the claim are separate steps, so the caller must hold genl_mutex.
int genl_allocate_reserve_groups(unsigned n_groups, unsigned* first_id) {
    unsigned long id = 0;
    for (;;) {
        unsigned long bits = mc_groups_longs * BITS_PER_LONG;
        // With no zero bit left this returns `bits`; the scan below is then empty and the bitmap
        // grows.
        id = find_next_zero_bit(mc_groups, bits, id);
        bool fits = true;
        // Only bits that exist are tested. A run may start in the last free bits and continue into
        // words added below, which begin as zero.
        for (unsigned long i = id; i < min(id + n_groups, bits); i++) {
            if (test_bit(static_cast<int>(i), mc_groups)) {
                // No run starting before the occupied bit could fit, so the search resumes there
                // instead of one bit further on.
                id = i;
                fits = false;
                break;
            }
        }
        if (!fits) continue;
        if (id + n_groups > bits) {
            // Rounds the request up to whole words on top of the present ones. With 64 bits, id 60
            // and 10 groups, the run ends at 70, one word is added and 128 bits result. Since id
            // is at most `bits`, the new size is always enough.
            unsigned long nlongs = mc_groups_longs + (n_groups + BITS_PER_LONG - 1) / BITS_PER_LONG;
            unsigned long* n;
            if (mc_groups == &mc_group_start) {
                n = static_cast<unsigned long*>(kzalloc(nlongs * sizeof(unsigned long), GFP_KERNEL));
                if (!n) return -ENOMEM;
                *n = mc_group_start;
            } else {
                n = static_cast<unsigned long*>(krealloc(mc_groups, nlongs * sizeof(unsigned long), GFP_KERNEL));
                // mc_groups still points at the old array here, and a failed krealloc leaves that
                // array intact, so the registry stays usable.
                if (!n) return -ENOMEM;
                // krealloc does not clear the added tail; leftover bits there would count as
                // groups in use.
                for (unsigned long i = mc_groups_longs; i < nlongs; i++) n[i] = 0;
            }
            mc_groups = n;
            mc_groups_longs = nlongs;
        }
        break;
    }
    for (unsigned long i = id; i < id + n_groups; i++) set_bit(static_cast<int>(i), mc_groups);
    *first_id = static_cast<unsigned>(id);
    return 0;
}

int ctrl_fill_info(const genl_family* family, u32 portid, u32 seq, u32 flags, skbuff* skb, u8 cmd);
void genl_ctrl_event(int event, const genl_family* family, const genl_multicast_group* grp, unsigned grp_id);

// Gives the family its block of global group numbers and stores the start in mcgrp_offset. The
// controller, NET_DM and the families with ids 17 and 18 get fixed numbers whose bits are preset
// in mc_group_start; the others get a run from the bitmap. A family without groups succeeds at
// once.
int genl_validate_assign_mc_groups(genl_family* family) {
    unsigned n_groups = family->n_mcgrps;
    if (!n_groups) return 0;
    for (unsigned i = 0; i < n_groups; i++) {
        const genl_multicast_group* grp = &family->mcgrps[i];
        if (WARN_ON(grp->name[0] == '\0')) return -EINVAL;
        // The name is later written into messages as a string, so it needs its terminator within
        // GENL_NAMSIZ bytes.
        if (WARN_ON(memchr(grp->name, '\0', GENL_NAMSIZ) == nullptr)) return -EINVAL;
    }
    unsigned first_id;
    bool groups_allocated = false;
    if (family->id == GENL_ID_CTRL) {
        first_id = GENL_ID_CTRL;
        // A fixed number reserves a single bit; a second group would run into a neighbouring
        // number.
        BUG_ON(n_groups != 1);
    } else if (strcmp(family->name, "NET_DM") == 0) {
        first_id = 1;
        BUG_ON(n_groups != 1);
    } else if (family->id == 17 || family->id == 18) {
        first_id = family->id;
        BUG_ON(n_groups != 1);
    } else {
        groups_allocated = true;
        int err = genl_allocate_reserve_groups(n_groups, &first_id);
        if (err) return err;
    }
    family->mcgrp_offset = first_id;
    // The controller registers before the socket exists. Nothing needs resizing then, as
    // genl_pernet_init creates the socket with the bitmap's size of that moment.
    if (!genl_sock) return 0;
    // The bitmap may just have grown, and the socket must accept group numbers up to its new end.
    int err = netlink_change_ngroups(genl_sock, static_cast<unsigned>(mc_groups_longs * BITS_PER_LONG));
    // Only bits taken from the allocator are handed back; the fixed numbers stay reserved after a
    // failure.
    if (err && groups_allocated)
        for (unsigned i = 0; i < family->n_mcgrps; i++) clear_bit(static_cast<int>(family->mcgrp_offset + i), mc_groups);
    return err;
}

void genl_unregister_mc_groups(genl_family* family) {
    // Listeners are removed before the numbers are freed below; otherwise a later family given the
    // same number would inherit them.
    netlink_table_grab();
    for (unsigned i = 0; i < family->n_mcgrps; i++)
        if (genl_sock) __netlink_clear_multicast_users(genl_sock, family->mcgrp_offset + i);
    netlink_table_ungrab();
    for (unsigned i = 0; i < family->n_mcgrps; i++) {
        unsigned grp_id = family->mcgrp_offset + i;
        // Group 1 is assigned to NET_DM by number, so its bit stays set and the allocator cannot
        // give it to another family.
        if (grp_id != 1) clear_bit(static_cast<int>(grp_id), mc_groups);
        // 8 is the value of CTRL_CMD_DELMCAST_GRP, whose enum is declared further down.
        genl_ctrl_event(8, family, &family->mcgrps[i], grp_id);
    }
}

int genl_validate_ops(const genl_family* family) {
    if (WARN_ON(family->n_ops && !family->ops)) return -EINVAL;
    for (unsigned i = 0; i < family->n_ops; i++) {
        // An operation must have at least one of the two handlers.
        if (!family->ops[i].dumpit && !family->ops[i].doit) return -EINVAL;
        // genl_get_cmd returns the first match, so a second row with the same command could never
        // be reached.
        for (unsigned j = i + 1; j < family->n_ops; j++)
            if (family->ops[i].cmd == family->ops[j].cmd) return -EINVAL;
    }
    return 0;
}

// The command row of a non-parallel family's dump, run under genl_mutex.
int genl_lock_dumpit(skbuff* skb, netlink_callback* cb) {
    // genl_family_rcv_msg put the operation's row into the dump control's data field;
    // genl_lock_done relies on the same pointer.
    auto* ops = static_cast<const genl_ops*>(cb->data);
    genl_lock();
    int rc = ops->dumpit(skb, cb);
    genl_unlock();
    return rc;
}

// Takes genl_mutex only if the operation has a done callback, and reports 0 if it has none.
int genl_lock_done(netlink_callback* cb) {
    auto* ops = static_cast<const genl_ops*>(cb->data);
    int rc = 0;
    if (ops->done) {
        genl_lock();
        rc = ops->done(cb);
        genl_unlock();
    }
    return rc;
}

// Runs one request with cb_lock held for reading and, for a non-parallel family, genl_mutex held
// as well. Both are held again on return, whatever the result.
int genl_family_rcv_msg(genl_family* family, skbuff* skb, nlmsghdr* nlh) {
    int hdrlen = static_cast<int>(GENL_HDRLEN + family->hdrsize);
    // The message must cover the generic header and the family's own header before hdr->cmd may be
    // read.
    if (nlh->nlmsg_len < static_cast<u32>(nlmsg_msg_size(hdrlen))) return -EINVAL;
    auto* hdr = static_cast<genlmsghdr*>(nlmsg_data(nlh));
    const genl_ops* ops = genl_get_cmd(hdr->cmd, family);
    if (!ops) return -EOPNOTSUPP;
    // Checked ahead of the split below, so it covers both doit and dumpit.
    if ((ops->flags & GENL_ADMIN_PERM) && !netlink_capable(skb, CAP_NET_ADMIN)) return -EPERM;
    // NLM_F_DUMP consists of two bits, and both must be set. A plain nonzero test would take a
    // request carrying just one of them for a dump.
    if ((nlh->nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP) {
        if (!ops->dumpit) return -EOPNOTSUPP;
        if (family->parallel_ops) {
            // A parallel family's callbacks are passed on directly and run without genl_mutex.
            netlink_dump_control c = {ops->dumpit, ops->done, nullptr, family->module, 0};
            return netlink_dump_start(genl_sock, skb, nlh, &c);
        }
        netlink_dump_control c = {genl_lock_dumpit, genl_lock_done, const_cast<genl_ops*>(ops), family->module, 0};
        // The dump may call genl_lock_dumpit before netlink_dump_start returns, and that function
        // takes genl_mutex itself, so holding it here would deadlock. It is retaken afterwards
        // because genl_rcv_msg will unlock it.
        genl_unlock();
        int rc = netlink_dump_start(genl_sock, skb, nlh, &c);
        genl_lock();
        return rc;
    }
    if (!ops->doit) return -EOPNOTSUPP;
    nlattr** attrbuf = nullptr;
    // Parallel requests can overlap, so each gets its own attribute table. The others share
    // family->attrbuf, which genl_mutex protects. The extra slot is there because attribute types
    // index the table from 0 to maxattr inclusive.
    if (family->maxattr && family->parallel_ops) {
        attrbuf = static_cast<nlattr**>(kmalloc((family->maxattr + 1) * sizeof(nlattr*), GFP_KERNEL));
        if (!attrbuf) return -ENOMEM;
    } else {
        attrbuf = family->attrbuf;
    }
    int err = 0;
    // A family with maxattr 0 has no table: its attributes are not parsed and its handlers see a
    // null info.attrs.
    if (attrbuf) {
        err = nlmsg_parse(nlh, hdrlen, attrbuf, static_cast<int>(family->maxattr), ops->policy);
        if (err < 0) goto out;
    }
    {
        // The enclosing block is needed because the goto above may not jump over an initialised
        // variable in the same scope.
        genl_info info = {};
        info.snd_seq = nlh->nlmsg_seq;
        info.snd_portid = NETLINK_CB(skb)->portid;
        info.nlhdr = nlh;
        info.genlhdr = hdr;
        info.userhdr = reinterpret_cast<u8*>(hdr) + GENL_HDRLEN;
        info.attrs = attrbuf;
        info.dst_sk = genl_sock;
        if (family->pre_doit) {
            // A nonzero result skips both doit and post_doit, so pre_doit has to clean up after
            // its own failure.
            err = family->pre_doit(ops, skb, &info);
            if (err) goto out;
        }
        err = ops->doit(skb, &info);
        // Called even when doit failed, so whatever pre_doit acquired can be let go here.
        if (family->post_doit) family->post_doit(ops, skb, &info);
    }
out:
    // Only a parallel family's table belongs to this request, and it may be null. Freeing the
    // shared one would leave family->attrbuf dangling for the next request.
    if (family->parallel_ops) kfree(attrbuf);
    return err;
}

// The netlink message type is the family id. Whether genl_mutex is taken depends on the family, so
// the lookup has to come first, under cb_lock alone.
int genl_rcv_msg(skbuff* skb, nlmsghdr* nlh) {
    genl_family* family = genl_family_find_byid(nlh->nlmsg_type);
    if (!family) return -ENOENT;
    if (family->parallel_ops) return genl_family_rcv_msg(family, skb, nlh);
    genl_lock();
    int err = genl_family_rcv_msg(family, skb, nlh);
    genl_unlock();
    return err;
}

void genl_rcv(skbuff* skb) {
    // Held over all messages in the buffer, which makes registration and removal wait until their
    // handlers have returned.
    down_read(&cb_lock);
    netlink_rcv_skb(skb, genl_rcv_msg);
    up_read(&cb_lock);
}

genl_family* family_of_group(int group) {
    for (auto& chain : family_ht) {
        genl_family* f;
        list_for_each_entry(f, &chain, family_list) {
            // The range excludes its end: offset 19 with 3 groups covers 19, 20 and 21. A family
            // without groups matches nothing.
            if (group >= static_cast<int>(f->mcgrp_offset) && group < static_cast<int>(f->mcgrp_offset + f->n_mcgrps))
                return f;
        }
    }
    return nullptr;
}

// Lets a socket join a group. It fails with -ENOENT if no family owns the number, or if the family
// is confined to init_net and the socket is elsewhere. The callback gets the index within the
// family: group 20 with offset 19 becomes 1.
int genl_bind(net* ns, int group) {
    down_read(&cb_lock);
    int err = -ENOENT;
    genl_family* f = family_of_group(group);
    if (f && (f->netnsok || ns == &init_net)) {
        err = f->mcast_bind ? f->mcast_bind(ns, group - static_cast<int>(f->mcgrp_offset)) : 0;
    }
    up_read(&cb_lock);
    return err;
}

void genl_unbind(net* ns, int group) {
    down_read(&cb_lock);
    genl_family* f = family_of_group(group);
    if (f && f->mcast_unbind) f->mcast_unbind(ns, group - static_cast<int>(f->mcgrp_offset));
    up_read(&cb_lock);
}

// ---- The controller ----

enum : int {
    // These values travel in the command byte of messages, so user programs depend on them.
    CTRL_CMD_NEWFAMILY = 1,
    CTRL_CMD_DELFAMILY = 2,
    CTRL_CMD_GETFAMILY = 3,
    CTRL_CMD_NEWMCAST_GRP = 7,
    CTRL_CMD_DELMCAST_GRP = 8,
};
enum : int {
    CTRL_ATTR_FAMILY_ID = 1,
    CTRL_ATTR_FAMILY_NAME = 2,
    CTRL_ATTR_VERSION = 3,
    CTRL_ATTR_HDRSIZE = 4,
    CTRL_ATTR_MAXATTR = 5,
    CTRL_ATTR_OPS = 6,
    CTRL_ATTR_MCAST_GROUPS = 7,
    // Must equal the highest attribute above: it sizes ctrl_policy and becomes the controller's
    // maxattr.
    CTRL_ATTR_MAX = 7,
};

genl_family genl_ctrl;

// Appends one message describing the family. It returns 0 on success and a negative value if the
// buffer is too small, in which case no partial message is left behind.
int ctrl_fill_info(const genl_family* family, u32 portid, u32 seq, u32 flags, skbuff* skb, u8 cmd) {
    auto* hdr = static_cast<u8*>(genlmsg_put(skb, portid, seq, &genl_ctrl, static_cast<int>(flags), cmd));
    if (!hdr) return -1;
    // genlmsg_put returns the address behind the generic header, so stepping back over both
    // headers gives the start of the message, which nlmsg_end and nlmsg_cancel need.
    nlmsghdr* nlh = reinterpret_cast<nlmsghdr*>(hdr - GENL_HDRLEN - NLMSG_HDRLEN);
    if (nla_put_string(skb, CTRL_ATTR_FAMILY_NAME, family->name) ||
        nla_put_u16(skb, CTRL_ATTR_FAMILY_ID, static_cast<u16>(family->id)) ||
        nla_put_u32(skb, CTRL_ATTR_VERSION, family->version) || nla_put_u32(skb, CTRL_ATTR_HDRSIZE, family->hdrsize) ||
        nla_put_u32(skb, CTRL_ATTR_MAXATTR, family->maxattr))
        goto nla_put_failure;
    if (family->n_ops) {
        nlattr* nla_ops = nla_nest_start(skb, CTRL_ATTR_OPS);
        if (!nla_ops) goto nla_put_failure;
        for (unsigned i = 0; i < family->n_ops; i++) {
            const genl_ops* ops = &family->ops[i];
            // The capability bits are derived from the callbacks and policy present, so the rows
            // in the ops table need not state them.
            u32 op_flags = ops->flags;
            if (ops->dumpit) op_flags |= GENL_CMD_CAP_DUMP;
            if (ops->doit) op_flags |= GENL_CMD_CAP_DO;
            if (ops->policy) op_flags |= GENL_CMD_CAP_HASPOL;
            // Nested entries are numbered from 1: operation 0 goes out as attribute 1.
            nlattr* nest = nla_nest_start(skb, static_cast<int>(i + 1));
            if (!nest || nla_put_u32(skb, 1, ops->cmd) || nla_put_u32(skb, 2, op_flags)) goto nla_put_failure;
            nla_nest_end(skb, nest);
        }
        nla_nest_end(skb, nla_ops);
    }
    if (family->n_mcgrps) {
        nlattr* nla_grps = nla_nest_start(skb, CTRL_ATTR_MCAST_GROUPS);
        if (!nla_grps) goto nla_put_failure;
        for (unsigned i = 0; i < family->n_mcgrps; i++) {
            nlattr* nest = nla_nest_start(skb, static_cast<int>(i + 1));
            // Listeners need the global number to join: offset 19 and index 1 are reported as 20.
            if (!nest || nla_put_u32(skb, 2, family->mcgrp_offset + i) || nla_put_string(skb, 1, family->mcgrps[i].name))
                goto nla_put_failure;
            nla_nest_end(skb, nest);
        }
        nla_nest_end(skb, nla_grps);
    }
    nlmsg_end(skb, nlh);
    return 0;
nla_put_failure:
    // Cuts the buffer back to where this message began, which also removes nests that were opened
    // but not closed.
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

int ctrl_fill_mcgrp_info(const genl_family* family, const genl_multicast_group* grp, unsigned grp_id, skbuff* skb,
                         u8 cmd) {
    // Port and sequence number are 0 because this is an announcement and not a reply to a request.
    auto* hdr = static_cast<u8*>(genlmsg_put(skb, 0, 0, &genl_ctrl, 0, cmd));
    if (!hdr) return -1;
    nlmsghdr* nlh = reinterpret_cast<nlmsghdr*>(hdr - GENL_HDRLEN - NLMSG_HDRLEN);
    nlattr *nla_grps, *nest;
    if (nla_put_string(skb, CTRL_ATTR_FAMILY_NAME, family->name) ||
        nla_put_u16(skb, CTRL_ATTR_FAMILY_ID, static_cast<u16>(family->id)))
        goto nla_put_failure;
    nla_grps = nla_nest_start(skb, CTRL_ATTR_MCAST_GROUPS);
    if (!nla_grps) goto nla_put_failure;
    nest = nla_nest_start(skb, 1);
    if (!nest || nla_put_u32(skb, 2, grp_id) || nla_put_string(skb, 1, grp->name)) goto nla_put_failure;
    nla_nest_end(skb, nest);
    nla_nest_end(skb, nla_grps);
    nlmsg_end(skb, nlh);
    return 0;
nla_put_failure:
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

// Tells the controller's listeners about a family or group. For the two family events `grp` is
// unused and may be null; other events need it. Without a socket or memory the event is silently
// dropped, so registration never fails because of it.
void genl_ctrl_event(int event, const genl_family* family, const genl_multicast_group* grp, unsigned grp_id) {
    if (!genl_sock) return;
    skbuff* msg = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
    if (!msg) return;
    int err = (event == CTRL_CMD_NEWFAMILY || event == CTRL_CMD_DELFAMILY)
                  ? ctrl_fill_info(family, 0, 0, 0, msg, static_cast<u8>(event))
                  : ctrl_fill_mcgrp_info(family, grp, grp_id, msg, static_cast<u8>(event));
    if (err < 0) {
        kfree_skb(msg);
        return;
    }
    // The controller's single group has the same number as its family id, as assigned in
    // genl_validate_assign_mc_groups.
    NETLINK_CB(msg)->dst_group = GENL_ID_CTRL;
    netlink_broadcast(genl_sock, msg, 0, GENL_ID_CTRL, family->netnsok ? GFP_ATOMIC : GFP_KERNEL);
}

// Indexed by attribute type. Only the id and the name, the two attributes ctrl_getfamily reads,
// carry a rule; the name must be terminated and fit GENL_NAMSIZ.
const nla_policy ctrl_policy[CTRL_ATTR_MAX + 1] = {
    {}, {NLA_U16, 0}, {NLA_NUL_STRING, GENL_NAMSIZ - 1}, {}, {}, {}, {}, {},
};

// Looks a family up by id, by name or both; when both are given, the name decides. Neither gives
// -EINVAL, an unknown family -ENOENT.
int ctrl_getfamily(skbuff*, genl_info* info) {
    genl_family* res = nullptr;
    int err = -EINVAL;
    if (info->attrs[CTRL_ATTR_FAMILY_ID]) {
        res = genl_family_find_byid(nla_get_u16(info->attrs[CTRL_ATTR_FAMILY_ID]));
        err = -ENOENT;
    }
    if (info->attrs[CTRL_ATTR_FAMILY_NAME]) {
        auto* name = static_cast<const char*>(nla_data(info->attrs[CTRL_ATTR_FAMILY_NAME]));
        res = genl_family_find_byname(name);
        if (!res) {
            // The requested module may register a family, which takes both locks, so keeping
            // either would deadlock. They are retaken in the usual order, cb_lock first, and the
            // lookup is repeated because the registry may have changed. `name` points into the
            // request itself, so it outlives the shared attribute table, which another request may
            // overwrite meanwhile.
            genl_unlock();
            up_read(&cb_lock);
            ignore_result(request_module("net-pf-%d-proto-%d-family-%s", AF_NETLINK, NETLINK_GENERIC, name));
            down_read(&cb_lock);
            genl_lock();
            res = genl_family_find_byname(name);
        }
        err = -ENOENT;
    }
    if (!res) return err;
    skbuff* msg = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
    if (!msg) return -ENOBUFS;
    err = ctrl_fill_info(res, info->snd_portid, info->snd_seq, 0, msg, CTRL_CMD_NEWFAMILY);
    if (err < 0) {
        kfree_skb(msg);
        return err;
    }
    err = netlink_unicast(genl_sock, msg, info->snd_portid, MSG_DONTWAIT);
    // netlink_unicast returns the number of bytes sent; a handler reports success as 0.
    return err > 0 ? 0 : err;
}

// Resumes from the chain in args[0] and the 1-based position in args[1]. If the third family of a
// chain does not fit, n falls back to 2 and 3 is stored, so the next round skips two and starts
// with the third. After the last chain args[0] is 16, the loop is not entered and the empty buffer
// ends the dump.
int ctrl_dumpfamily(skbuff* skb, netlink_callback* cb) {
    int chains_to_skip = static_cast<int>(cb->args[0]);
    int fams_to_skip = static_cast<int>(cb->args[1]);
    int i, n = 0;
    for (i = chains_to_skip; i < static_cast<int>(GENL_FAM_TAB_SIZE); i++) {
        n = 0;
        genl_family* rt;
        list_for_each_entry(rt, genl_family_chain(static_cast<unsigned>(i)), family_list) {
            if (++n < fams_to_skip) continue;
            if (ctrl_fill_info(rt, NETLINK_CB(cb->skb)->portid, cb->nlh->nlmsg_seq, NLM_F_MULTI, skb,
                               CTRL_CMD_NEWFAMILY) < 0) {
                n--;
                goto errout;
            }
        }
        // The stored position applies only to the chain where the last round stopped.
        fams_to_skip = 0;
    }
errout:
    cb->args[0] = i;
    cb->args[1] = n + 1;
    return static_cast<int>(skb->len);
}

// The flags are 0, so the lookup and the dump need no administration capability.
const genl_ops genl_ctrl_ops[] = {
    {ctrl_policy, ctrl_getfamily, ctrl_dumpfamily, nullptr, CTRL_CMD_GETFAMILY, 0, 0},
};
const genl_multicast_group genl_ctrl_groups[] = {{"notify"}};

// Unit 16's kernel socket of a namespace: members join groups without the
// administration capability.
int genl_pernet_init(net* ns) {
    // Sized from the bitmap as it is now, which includes growth from families registered before
    // the socket existed.
    netlink_unit_config cfg = {.groups = static_cast<unsigned>(mc_groups_longs * BITS_PER_LONG),
                               .flags = NL_CFG_F_NONROOT_RECV, .input = genl_rcv, .cb_mutex = nullptr,
                               .bind = genl_bind, .unbind = genl_unbind};
    genl_sock = netlink_kernel_create(ns, NETLINK_GENERIC, &cfg);
    if (!genl_sock) panic("GENL: Cannot initialize generic netlink\n");
    return 0;
}

void genl_pernet_exit(net*) {
    netlink_kernel_release(genl_sock);
    // Cleared so that later events return early in genl_ctrl_event and do not use a released
    // socket.
    genl_sock = nullptr;
}

pernet_operations genl_pernet_ops = {
    .list = LIST_HEAD_INIT(genl_pernet_ops.list),
    .init = genl_pernet_init,
    .exit = genl_pernet_exit,
    .exit_batch = nullptr,
    .id = nullptr,
    .size = 0,
};

int genl_init() {
    // Must come before the first registration, whose lookups walk these chains.
    for (auto& chain : family_ht) INIT_LIST_HEAD(&chain);
    genl_ctrl.id = GENL_ID_CTRL;
    genl_ctrl.hdrsize = 0;
    strlcpy(genl_ctrl.name, "nlctrl", GENL_NAMSIZ);
    genl_ctrl.version = 0x2;
    genl_ctrl.maxattr = CTRL_ATTR_MAX;
    genl_ctrl.netnsok = true;
    genl_ctrl.ops = genl_ctrl_ops;
    genl_ctrl.n_ops = 1;
    genl_ctrl.mcgrps = genl_ctrl_groups;
    genl_ctrl.n_mcgrps = 1;
    // Runs while genl_sock is still null, so it sends no announcements and resizes no socket.
    int err = __genl_register_family(&genl_ctrl);
    if (!err) err = register_pernet_subsys(&genl_pernet_ops);
    if (err) panic("GENL: Cannot register controller: %d\n", err);
    return 0;
}

}  // namespace

// Not recursive: a caller holding it must not register or unregister a family, as both take it
// themselves.
void genl_lock() { mutex_lock(&genl_mutex); }
EXPORT_SYMBOL(genl_lock);
void genl_unlock() { mutex_unlock(&genl_mutex); }
EXPORT_SYMBOL(genl_unlock);

// Adds a family that the caller owns and must keep alive until it is unregistered. It returns 0,
// -EINVAL for a bad id, operation or group name, -EEXIST for a duplicate name or id, or -ENOMEM.
// It sleeps.
int __genl_register_family(genl_family* family) {
    // Zero is let through this lower bound; the other ids below GENL_MIN_ID are refused.
    if (family->id && family->id < GENL_MIN_ID) return -EINVAL;
    if (family->id > GENL_MAX_ID) return -EINVAL;
    int err = genl_validate_ops(family);
    if (err) return err;
    // Waits for running requests to finish, including those of parallel families, which do not
    // take genl_mutex.
    down_write(&cb_lock);
    genl_lock();
    if (genl_family_find_byname(family->name)) {
        err = -EEXIST;
        goto errout_locked;
    }
    if (family->id == GENL_ID_GENERATE) {
        u16 newid = genl_generate_id();
        if (!newid) {
            err = -ENOMEM;
            goto errout_locked;
        }
        family->id = newid;
    } else if (genl_family_find_byid(family->id)) {
        err = -EEXIST;
        goto errout_locked;
    }
    if (family->maxattr && !family->parallel_ops) {
        family->attrbuf = static_cast<nlattr**>(kmalloc((family->maxattr + 1) * sizeof(nlattr*), GFP_KERNEL));
        if (!family->attrbuf) {
            err = -ENOMEM;
            goto errout_locked;
        }
    } else {
        family->attrbuf = nullptr;
    }
    // The last step that can fail, so only attrbuf has to be undone after an error.
    err = genl_validate_assign_mc_groups(family);
    if (err) goto errout_free;
    // From here lookups can find the family, so its id, attribute table and group offset must
    // already be set.
    list_add_tail(&family->family_list, genl_family_chain(family->id));
    genl_unlock();
    up_write(&cb_lock);
    // Sent after both locks are released, the family first and then its groups one by one.
    genl_ctrl_event(CTRL_CMD_NEWFAMILY, family, nullptr, 0);
    for (unsigned i = 0; i < family->n_mcgrps; i++)
        genl_ctrl_event(CTRL_CMD_NEWMCAST_GRP, family, &family->mcgrps[i], family->mcgrp_offset + i);
    return 0;
errout_free:
    kfree(family->attrbuf);
    family->attrbuf = nullptr;
errout_locked:
    genl_unlock();
    up_write(&cb_lock);
    return err;
}
EXPORT_SYMBOL(__genl_register_family);

int genl_unregister_family(genl_family* family) {
    down_write(&cb_lock);
    genl_lock();
    genl_family* rc;
    list_for_each_entry(rc, genl_family_chain(family->id), family_list) {
        // Both id and name must match, so a family that was never registered gives -ENOENT even if
        // another one uses its id.
        if (family->id != rc->id || strcmp(rc->name, family->name)) continue;
        genl_unregister_mc_groups(family);
        list_del(&rc->family_list);
        // The DELFAMILY message below therefore lists no operations.
        family->n_ops = 0;
        // Requests to parallel families can go on during the wait; genl_mutex stays held and keeps
        // other registrations out.
        up_write(&cb_lock);
        // Sleeps until the count is zero, so whoever lowers it must also wake this queue.
        wait_event(genl_sk_destructing_waitq, atomic_read(&genl_sk_destructing_cnt) == 0);
        genl_unlock();
        kfree(family->attrbuf);
        family->attrbuf = nullptr;
        // Still reads the family, so the caller may free it only after this function returns.
        genl_ctrl_event(CTRL_CMD_DELFAMILY, family, nullptr, 0);
        return 0;
    }
    genl_unlock();
    up_write(&cb_lock);
    return -ENOENT;
}
EXPORT_SYMBOL(genl_unregister_family);

// Starts a message laid out as netlink header, generic header and the family's own header of
// hdrsize bytes, and returns the address of the last. It returns null if the buffer has no room.
// Only the low byte of the version is sent.
void* genlmsg_put(skbuff* skb, u32 portid, u32 seq, const genl_family* family, int flags, u8 cmd) {
    nlmsghdr* nlh = nlmsg_put(skb, portid, seq, static_cast<int>(family->id), static_cast<int>(GENL_HDRLEN + family->hdrsize), flags);
    if (!nlh) return nullptr;
    auto* hdr = static_cast<genlmsghdr*>(nlmsg_data(nlh));
    hdr->cmd = cmd;
    hdr->version = static_cast<u8>(family->version);
    hdr->reserved = 0;
    return reinterpret_cast<u8*>(nlmsg_data(nlh)) + GENL_HDRLEN;
}
EXPORT_SYMBOL(genlmsg_put);

skbuff* genlmsg_new_unicast(size_t payload, genl_info*, gfp_t flags) {
    // The payload size excludes the generic header, which is added before rounding: 10 bytes plus
    // the 4-byte header make 14, rounded up to 16.
    return nlmsg_new(NLMSG_ALIGN(static_cast<u32>(GENL_HDRLEN + payload)), flags);
}
EXPORT_SYMBOL(genlmsg_new_unicast);

int genlmsg_unicast(skbuff* skb, u32 portid) {
    int err = netlink_unicast(genl_sock, skb, portid, MSG_DONTWAIT);
    return err > 0 ? 0 : err;
}

// `group` is an index within the family, not a global number. The buffer is used up even when the
// index is out of range, so the caller must not touch it afterwards.
int genlmsg_multicast_allns(const genl_family* family, skbuff* skb, u32 portid, unsigned group, gfp_t flags) {
    if (WARN_ON_ONCE(group >= family->n_mcgrps)) {
        kfree_skb(skb);
        return -EINVAL;
    }
    group = family->mcgrp_offset + group;
    NETLINK_CB(skb)->dst_group = group;
    // -ESRCH tells the caller that no socket listens to the group.
    int err = netlink_broadcast(genl_sock, skb, portid, group, flags);
    return err > 0 ? 0 : err;
}
EXPORT_SYMBOL(genlmsg_multicast_allns);

void genl_notify(const genl_family* family, skbuff* skb, net*, u32 portid, u32 group, nlmsghdr* nlh, gfp_t flags) {
    if (WARN_ON_ONCE(group >= family->n_mcgrps)) {
        kfree_skb(skb);
        return;
    }
    // The sender gets a copy only if its request set NLM_F_ECHO; without a request there is no
    // echo.
    int report = nlh ? nlh->nlmsg_flags & NLM_F_ECHO : 0;
    nlmsg_notify(genl_sock, skb, portid, family->mcgrp_offset + group, report, flags);
}
EXPORT_SYMBOL(genl_notify);

// This level runs before device_initcall, so families set up there find the registry ready.
subsys_initcall(genl_init);
