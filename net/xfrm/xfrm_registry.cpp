// IPsec registries: per-family state operations with their type and mode
// tables, the key managers, the calls that notify them and the socket
// policy option.
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/kmod.h>
#include <ulvek/module.h>
#include <ulvek/rcupdate.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/xfrm.h>
#include <asm/uaccess.h>

namespace {

// Readers enter these tables under RCU, and writers change them under spinlocks. A protocol family
// publishes its record first; types and modes then go into maps inside that record, so registering
// one for an absent family fails with -EAFNOSUPPORT. A lookup of a type or mode pins its module
// before it leaves the RCU section; if that yields nothing, it requests the module by name and
// looks once more. Key managers sit on one list walked under RCU, where some calls go through the
// whole list and others stop at the first manager that accepts.
constinit spinlock xfrm_state_afinfo_lock = SPINLOCK_UNLOCKED;  // guards: writes of xfrm_state_afinfo_tab
constinit xfrm_state_afinfo* xfrm_state_afinfo_tab[XFRM_MAX_FAMILY + 1];
constinit spinlock xfrm_type_lock = SPINLOCK_UNLOCKED;  // guards: every family's type_map
constinit spinlock xfrm_mode_lock = SPINLOCK_UNLOCKED;  // guards: every family's mode_map
constinit spinlock xfrm_km_lock = SPINLOCK_UNLOCKED;    // guards: writes of xfrm_km_list
constinit list_link xfrm_km_list = LIST_HEAD_INIT(xfrm_km_list);

}  // namespace

// ---- Per-family state operations ----

int xfrm_state_register_afinfo(xfrm_state_afinfo* afinfo) {
    if (!afinfo) return -EINVAL;
    // The table has XFRM_MAX_FAMILY + 1 slots, so XFRM_MAX_FAMILY itself is a usable index.
    if (afinfo->family > XFRM_MAX_FAMILY) return -EAFNOSUPPORT;
    int err = 0;
    spin_lock_bh(&xfrm_state_afinfo_lock);
    // An occupied slot is refused even if it holds this same record, so registering twice gives
    // -ENOBUFS.
    if (xfrm_state_afinfo_tab[afinfo->family])
        err = -ENOBUFS;
    else
        write_once(xfrm_state_afinfo_tab[afinfo->family], afinfo);
    spin_unlock_bh(&xfrm_state_afinfo_lock);
    return err;
}
EXPORT_SYMBOL(xfrm_state_register_afinfo);

int xfrm_state_unregister_afinfo(xfrm_state_afinfo* afinfo) {
    if (!afinfo) return -EINVAL;
    if (afinfo->family > XFRM_MAX_FAMILY) return -EAFNOSUPPORT;
    int err = 0;
    spin_lock_bh(&xfrm_state_afinfo_lock);
    // Comparing the pointers keeps one owner from clearing another's entry, and makes a repeated
    // call fail with -EINVAL.
    if (xfrm_state_afinfo_tab[afinfo->family] != afinfo)
        err = -EINVAL;
    else
        write_once(xfrm_state_afinfo_tab[afinfo->family], static_cast<xfrm_state_afinfo*>(nullptr));
    spin_unlock_bh(&xfrm_state_afinfo_lock);
    // Readers that fetched the pointer before it was cleared may still be using it, so the caller
    // may release the record only after this wait. It sleeps, hence its place after the unlock.
    if (!err) synchronize_rcu();
    return err;
}
EXPORT_SYMBOL(xfrm_state_unregister_afinfo);

// On success this returns with the RCU read section still open, which is what keeps the record in
// place. The caller must not sleep until it calls xfrm_state_put_afinfo. A null result leaves no
// section open and must not be followed by a put.
xfrm_state_afinfo* xfrm_state_get_afinfo(unsigned family) {
    if (family > XFRM_MAX_FAMILY) return nullptr;
    rcu_read_lock();
    xfrm_state_afinfo* afinfo = read_once(xfrm_state_afinfo_tab[family]);
    if (!afinfo) rcu_read_unlock();
    return afinfo;
}
EXPORT_SYMBOL(xfrm_state_get_afinfo);

// The argument is unused: the put just leaves the read section, so nested gets need one put
// apiece.
void xfrm_state_put_afinfo(xfrm_state_afinfo*) { rcu_read_unlock(); }
EXPORT_SYMBOL(xfrm_state_put_afinfo);

// ---- Types ----

int xfrm_register_type(const xfrm_type* type, unsigned short family) {
    xfrm_state_afinfo* afinfo = xfrm_state_get_afinfo(family);
    if (!afinfo) return -EAFNOSUPPORT;
    int err = 0;
    spin_lock_bh(&xfrm_type_lock);
    // The test and the store share one hold of the lock, so two registrations for the same
    // protocol cannot both find the slot empty.
    if (afinfo->type_map[type->proto])
        err = -EEXIST;
    else
        write_once(afinfo->type_map[type->proto], type);
    spin_unlock_bh(&xfrm_type_lock);
    xfrm_state_put_afinfo(afinfo);
    return err;
}
EXPORT_SYMBOL(xfrm_register_type);

int xfrm_unregister_type(const xfrm_type* type, unsigned short family) {
    xfrm_state_afinfo* afinfo = xfrm_state_get_afinfo(family);
    if (!afinfo) return -EAFNOSUPPORT;
    int err = 0;
    spin_lock_bh(&xfrm_type_lock);
    if (afinfo->type_map[type->proto] != type)
        err = -ENOENT;
    else
        write_once(afinfo->type_map[type->proto], static_cast<const xfrm_type*>(nullptr));
    spin_unlock_bh(&xfrm_type_lock);
    xfrm_state_put_afinfo(afinfo);
    return err;
}
EXPORT_SYMBOL(xfrm_unregister_type);

// The registered type with its module pinned; a missing one is asked for
// once by module name.
const xfrm_type* xfrm_get_type(u8 proto, unsigned short family) {
    // Runs at most twice. request_module can sleep, so it comes after the put, and the family
    // record is fetched again because it may have changed meanwhile.
    for (bool modload_attempted = false;; modload_attempted = true) {
        xfrm_state_afinfo* afinfo = xfrm_state_get_afinfo(family);
        if (!afinfo) return nullptr;
        const xfrm_type* type = read_once(afinfo->type_map[proto]);
        // A type whose module cannot be pinned counts as missing. The pin is taken inside the read
        // section, because after the put nothing else would hold the module.
        if (type && !try_module_get(type->owner)) type = nullptr;
        xfrm_state_put_afinfo(afinfo);
        if (type || modload_attempted) return type;
        request_module("xfrm-type-%d-%d", family, proto);
    }
}

// Returns the reference taken by xfrm_get_type. Null is accepted, so a caller need not know
// whether the lookup succeeded.
void xfrm_put_type(const xfrm_type* type) {
    if (type) module_put(type->owner);
}

// ---- Modes ----

int xfrm_register_mode(xfrm_mode* mode, int family) {
    if (mode->mode >= XFRM_MODE_MAX) return -EINVAL;
    xfrm_state_afinfo* afinfo = xfrm_state_get_afinfo(family);
    if (!afinfo) return -EAFNOSUPPORT;
    int err = -EEXIST;
    spin_lock_bh(&xfrm_mode_lock);
    if (!afinfo->mode_map[mode->mode]) {
        err = -ENOENT;
        // The mode keeps a pointer to the family record, so it holds that record's module until
        // xfrm_unregister_mode gives the reference back. If the pin fails the result is -ENOENT,
        // while an occupied slot gives -EEXIST.
        if (try_module_get(afinfo->owner)) {
            mode->afinfo = afinfo;
            write_once(afinfo->mode_map[mode->mode], mode);
            err = 0;
        }
    }
    spin_unlock_bh(&xfrm_mode_lock);
    xfrm_state_put_afinfo(afinfo);
    return err;
}
EXPORT_SYMBOL(xfrm_register_mode);

int xfrm_unregister_mode(xfrm_mode* mode, int family) {
    if (mode->mode >= XFRM_MODE_MAX) return -EINVAL;
    xfrm_state_afinfo* afinfo = xfrm_state_get_afinfo(family);
    if (!afinfo) return -EAFNOSUPPORT;
    int err = -ENOENT;
    spin_lock_bh(&xfrm_mode_lock);
    if (afinfo->mode_map[mode->mode] == mode) {
        write_once(afinfo->mode_map[mode->mode], static_cast<xfrm_mode*>(nullptr));
        module_put(mode->afinfo->owner);
        err = 0;
    }
    spin_unlock_bh(&xfrm_mode_lock);
    xfrm_state_put_afinfo(afinfo);
    return err;
}
EXPORT_SYMBOL(xfrm_unregister_mode);

xfrm_mode* xfrm_get_mode(unsigned encap, int family) {
    if (encap >= XFRM_MODE_MAX) return nullptr;
    // Same two rounds as in xfrm_get_type; here the mode's own module is pinned, apart from the
    // family's module pinned at registration.
    for (bool modload_attempted = false;; modload_attempted = true) {
        xfrm_state_afinfo* afinfo = xfrm_state_get_afinfo(family);
        if (!afinfo) return nullptr;
        xfrm_mode* mode = read_once(afinfo->mode_map[encap]);
        if (mode && !try_module_get(mode->owner)) mode = nullptr;
        xfrm_state_put_afinfo(afinfo);
        if (mode || modload_attempted) return mode;
        request_module("xfrm-mode-%d-%d", family, encap);
    }
}

void xfrm_put_mode(const xfrm_mode* mode) {
    if (mode) module_put(mode->owner);
}

// ---- Key managers ----

int xfrm_register_km(xfrm_km* km) {
    spin_lock_bh(&xfrm_km_lock);
    list_add_tail_rcu(&km->all, &xfrm_km_list);  // readers walk without the lock
    spin_unlock_bh(&xfrm_km_lock);
    return 0;
}
EXPORT_SYMBOL(xfrm_register_km);

int xfrm_unregister_km(xfrm_km* km) {
    spin_lock_bh(&xfrm_km_lock);
    // The removed entry keeps its forward pointer, so a reader standing on it can finish its walk.
    // The wait below lets such readers leave before the caller frees km.
    list_del_rcu(&km->all);
    spin_unlock_bh(&xfrm_km_lock);
    synchronize_rcu();
    return 0;
}
EXPORT_SYMBOL(xfrm_unregister_km);

// Has to be used between rcu_read_lock and rcu_read_unlock. Managers are visited in order of
// registration, since xfrm_register_km appends.
#define for_each_km(km) list_for_each_entry_rcu(km, &xfrm_km_list, all)

// The hooks run inside the read section and so must not sleep. A manager without this hook is
// passed over.
void km_state_notify(xfrm_state* x, const km_notice* c) {
    xfrm_km* km;
    rcu_read_lock();
    for_each_km(km) if (km->state_notify) km->state_notify(x, c);
    rcu_read_unlock();
}
EXPORT_SYMBOL(km_state_notify);

void km_state_expired(xfrm_state* x, int hard, u32 portid) {
    km_notice c = {static_cast<u32>(hard), 0, portid, XFRM_MSG_EXPIRE, x->ns};
    km_state_notify(x, &c);
}
EXPORT_SYMBOL(km_state_expired);

void km_policy_notify(xfrm_policy* xp, int dir, const km_notice* c) {
    xfrm_km* km;
    rcu_read_lock();
    for_each_km(km) if (km->policy_notify) km->policy_notify(xp, dir, c);
    rcu_read_unlock();
}
EXPORT_SYMBOL(km_policy_notify);

void km_policy_expired(xfrm_policy* pol, int dir, int hard, u32 portid) {
    km_notice c = {static_cast<u32>(hard), 0, portid, XFRM_MSG_POLEXPIRE, pol->ns};
    km_policy_notify(pol, dir, &c);
}
EXPORT_SYMBOL(km_policy_expired);

int km_query(xfrm_state* x, policy_template* t, xfrm_policy* pol) {
    int err = -EINVAL;
    xfrm_km* km;
    rcu_read_lock();
    for_each_km(km) {
        // query is called without a null test, so a key manager has to supply it. The walk
        // continues after a success; one acceptance is enough for 0, and an empty list gives
        // -EINVAL.
        if (km->query(x, t, pol) == 0) err = 0;
    }
    rcu_read_unlock();
    return err;
}
EXPORT_SYMBOL(km_query);

int km_new_mapping(xfrm_state* x, xfrm_address* ipaddr, u16 sport) {
    int err = -EINVAL;
    xfrm_km* km;
    rcu_read_lock();
    for_each_km(km) {
        // The first manager to take the mapping ends the walk, whereas km_query and km_report go
        // through the full list.
        if (km->new_mapping && km->new_mapping(x, ipaddr, sport) == 0) {
            err = 0;
            break;
        }
    }
    rcu_read_unlock();
    return err;
}
EXPORT_SYMBOL(km_new_mapping);

int km_report(net* ns, u8 proto, xfrm_selector* sel, xfrm_address* addr) {
    int err = -EINVAL;
    xfrm_km* km;
    rcu_read_lock();
    for_each_km(km) {
        if (km->report && km->report(ns, proto, sel, addr) == 0) err = 0;
    }
    rcu_read_unlock();
    return err;
}
EXPORT_SYMBOL(km_report);

// xfrm_state_find asks this before it makes an acquire state, since without a live manager nobody
// would answer the request.
bool km_is_alive(const km_notice* c) {
    bool alive = false;
    xfrm_km* km;
    rcu_read_lock();
    for_each_km(km) {
        if (km->is_alive && km->is_alive(c)) {
            alive = true;
            break;
        }
    }
    rcu_read_unlock();
    return alive;
}
EXPORT_SYMBOL(km_is_alive);

// The IP-level policy socket options: a key manager compiles the user's
// bytes into a policy for one direction of the socket.
int xfrm_user_policy(sock* sk, int optname, const u8* optval, int optlen) {
    if (optlen <= 0 || optlen > 4096) return -EMSGSIZE;
    auto* data = static_cast<u8*>(kmalloc(optlen, GFP_KERNEL));
    if (!data) return -ENOMEM;
    int err = -EFAULT;
    if (copy_from_user(data, optval, optlen)) goto out;
    {
        err = -EINVAL;
        xfrm_policy* pol = nullptr;
        xfrm_km* km;
        rcu_read_lock();
        for_each_km(km) {
            // err carries two meanings. A negative value means this manager did not accept the
            // bytes and the next one is tried; zero or more ends the walk and is the direction
            // passed to xfrm_sk_policy_insert.
            pol = km->user_policy(sk, optname, data, optlen, &err);
            if (err >= 0) break;
        }
        rcu_read_unlock();
        if (err >= 0) {
            xfrm_sk_policy_insert(sk, err, pol);
            if (pol) xfrm_pol_put(pol);
            err = 0;
        }
    }
out:
    kfree(data);
    return err;
}
EXPORT_SYMBOL(xfrm_user_policy);
