// kobjects, ksets and ktypes: names, parents, references and kset membership.
//
// An added kobject has a sysfs directory with its ktype's default
// attributes; a second kobject of the same name under one parent is refused
// by the directory clash.
#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/kernel.h>
#include <ulvek/kobject.h>
#include <ulvek/panic.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/kernfs.h>
#include <ulvek/sysfs.h>

namespace {

// Builds the object tree behind sysfs: a kobject is initialised with one reference, named, added
// under a parent and optionally joined to a kset, and torn down when its count reaches zero.
// Adding funnels into kobject_add_internal, which takes references on the parent and kset before
// making the directory; kobject_del gives them back in the reverse direction. kobject_put ends in
// kobject_release, which finishes whatever teardown the state bits say is still due and then calls
// the ktype's release. A table of namespace types, shared under one spinlock, decides which
// namespace tag a directory is created, renamed or moved with.
constinit spinlock kobj_ns_type_lock = SPINLOCK_UNLOCKED;  // guards: kobj_ns_ops_tbl
constinit const struct kobj_ns_ops* kobj_ns_ops_tbl[KOBJ_NS_TYPES];

void kobj_kset_join(kobject* kobj) {
    if (!kobj->kset) return;
    // The membership holds a reference on the kset, so the list head and its lock outlive the
    // entry; kobj_kset_leave gives it back.
    kset_get(kobj->kset);
    spin_guard guard(&kobj->kset->list_lock);
    list_add_tail(&kobj->entry, &kobj->kset->list);
}

void kobj_kset_leave(kobject* kobj) {
    if (!kobj->kset) return;
    {
        // The guard's scope ends before kset_put, since that put may free the kset together with
        // the lock being released.
        spin_guard guard(&kobj->kset->list_lock);
        list_del_init(&kobj->entry);
    }
    kset_put(kobj->kset);
}

// Sets the count to 1 and clears the state bits, but leaves name, parent, kset and ktype alone.
// kset_create_and_add relies on this: it fills those in before kset_register gets here.
void kobject_init_internal(kobject* kobj) {
    kref_init(&kobj->kref);
    INIT_LIST_HEAD(&kobj->entry);
    kobj->state_in_sysfs = 0;
    kobj->state_add_uevent_sent = 0;
    kobj->state_remove_uevent_sent = 0;
    kobj->state_initialized = 1;
}

// Creates the ktype's default files from a null-terminated array. It stops at the first error
// without removing earlier files; create_dir then takes the whole directory away.
int populate_dir(kobject* kobj) {
    const kobj_type* t = get_ktype(kobj);
    if (!t || !t->default_attrs) return 0;
    for (int i = 0; attribute* attr = t->default_attrs[i]; ++i) {
        int error = sysfs_create_file(kobj, attr);
        if (error) return error;
    }
    return 0;
}

int create_dir(kobject* kobj) {
    // The namespace tag comes from the parent's ktype, so kobj->parent must already be final here.
    int error = sysfs_create_dir_ns(kobj, kobject_namespace(kobj));
    if (error) return error;
    error = populate_dir(kobj);
    if (error) {
        sysfs_remove_dir(kobj);
        return error;
    }
    // Held until the kobject leaves sysfs: an ancestor's removal takes the
    // node out of the tree, and only this reference keeps it from being
    // freed (and its memory reused) before the kobject's own delete.
    kernfs_get(kobj->sd);
    const struct kobj_ns_ops* ops = kobj->ktype && kobj->ktype->child_ns_type ? kobj->ktype->child_ns_type(kobj) : nullptr;
    if (ops) {
        // The range tests come first and BUG_ON stops on a type that nobody registered, because
        // later lookups index the table by this value.
        BUG_ON(ops->type <= KOBJ_NS_TYPE_NONE || ops->type >= KOBJ_NS_TYPES || !kobj_ns_type_registered(ops->type));
        kernfs_enable_ns(kobj->sd);
    }
    return 0;
}

// Expects an initialised, named kobject with parent and kset already set. On success kobj->parent
// owns a reference; on failure membership and parent reference are undone and the caller still
// owns the kobject and its name.
int kobject_add_internal(kobject* kobj) {
    if (!kobj) return -ENOENT;
    if (!kobj->name || !kobj->name[0]) {
        WARN(1, "kobject: (%p): attempted to be registered with empty name!\n", kobj);
        return -EINVAL;
    }
    // kobject_get returns its argument, so without a kset kobj->parent already equals this pointer
    // and simply becomes counted.
    kobject* parent = kobject_get(kobj->parent);
    if (kobj->kset) {
        // A kset member given no parent goes under the kset's own kobject, so its directory
        // appears inside the kset's.
        if (!parent) parent = kobject_get(&kobj->kset->kobj);
        kobj_kset_join(kobj);
        kobj->parent = parent;
    }
    int error = create_dir(kobj);
    if (error) {
        kobj_kset_leave(kobj);
        kobject_put(parent);
        kobj->parent = nullptr;
        if (error == -EEXIST)
            WARN(1,
                 "%s failed for %s with -EEXIST, don't try to register things with the same name in the same "
                 "directory.\n",
                 "kobject_add_internal", kobject_name(kobj));
        else
            WARN(1, "%s failed for %s (error: %d parent: %s)\n", "kobject_add_internal", kobject_name(kobj), error,
                 parent ? kobject_name(parent) : "'none'");
        return error;
    }
    // Set only after the directory exists; kobject_release reads it to decide whether kobject_del
    // is still needed.
    kobj->state_in_sysfs = 1;
    return 0;
}

int kobject_add_varg(kobject* kobj, kobject* parent, const char* fmt, va_list vargs) {
    int retval = kobject_set_name_vargs(kobj, fmt, vargs);
    if (retval) {
        printk(KERN_ERR "kobject: can not set name properly!\n");
        return retval;
    }
    kobj->parent = parent;
    return kobject_add_internal(kobj);
}

// Runs once the last reference is gone. The remove event goes first, since its path is built from
// the parent chain that kobject_del cuts; it is sent only if an add was announced and no remove
// has been.
void kobject_release(kref* kref) {
    kobject* kobj = container_of(kref, kobject, kref);
    const kobj_type* t = get_ktype(kobj);
    // Saved now because the ktype's release usually frees the memory holding kobj, and the name is
    // a separate allocation freed last.
    const char* name = kobj->name;
    if (kobj->state_add_uevent_sent && !kobj->state_remove_uevent_sent) kobject_uevent(kobj, KOBJ_REMOVE);
    if (kobj->state_in_sysfs) kobject_del(kobj);
    if (t && t->release) t->release(kobj);
    kfree_const(name);
}

void dynamic_kobj_release(kobject* kobj) { kfree(kobj); }
// The kobject is embedded in its kset, so the enclosing kset is what must be freed.
void kset_release(kobject* kobj) { kfree(to_kset(kobj)); }

}  // namespace

// Usable only for attributes embedded in a kobj_attr, because both handlers step from the
// attribute to that enclosing structure.
const sysfs_ops kobj_sysfs_ops = {kobj_attr_show, kobj_attr_store};
EXPORT_SYMBOL(kobj_sysfs_ops);
const kobj_type dynamic_kobj_ktype = {dynamic_kobj_release, &kobj_sysfs_ops, nullptr, nullptr, nullptr};
const kobj_type kset_ktype = {kset_release, &kobj_sysfs_ops, nullptr, nullptr, nullptr};

// Formats a new name and replaces the old one only once the allocation has succeeded, so -ENOMEM
// leaves the kobject's name intact. A null fmt keeps a name that is already set.
int kobject_set_name_vargs(kobject* kobj, const char* fmt, va_list vargs) {
    if (kobj->name && !fmt) return 0;
    char* s = kvasprintf(gfp_kernel, fmt, vargs);
    if (!s) return -ENOMEM;
    // A slash would read as a directory separator in sysfs and in device paths, so "a/b" is stored
    // as "a!b".
    for (char* p = s; *p; ++p)
        if (*p == '/') *p = '!';
    kfree_const(kobj->name);
    kobj->name = s;
    return 0;
}

int kobject_set_name(kobject* kobj, const char* fmt, ...) {
    va_list vargs;
    va_start(vargs, fmt);
    int r = kobject_set_name_vargs(kobj, fmt, vargs);
    va_end(vargs);
    return r;
}
EXPORT_SYMBOL(kobject_set_name);

// The memory must be zeroed beforehand, as state_initialized is read before anything is written. A
// null ktype is reported and leaves the kobject uninitialised, which kobject_add then refuses.
void kobject_init(kobject* kobj, const kobj_type* ktype) {
    const char* err;
    if (!kobj) {
        err = "invalid kobject pointer!";
    } else if (!ktype) {
        err = "must have a ktype to be initialized properly!\n";
    } else {
        // A repeated init is reported but still carried out, which resets the count to 1 whatever
        // references exist.
        if (kobj->state_initialized) {
            printk(KERN_ERR "kobject (%p): tried to init an initialized object, something is seriously wrong.\n",
                   kobj);
            dump_stack();
        }
        kobject_init_internal(kobj);
        kobj->ktype = ktype;
        return;
    }
    printk(KERN_ERR "kobject (%p): %s\n", kobj, err);
    dump_stack();
}
EXPORT_SYMBOL(kobject_init);

// Names the kobject and puts it into the tree, without sending an event; announcing it is left to
// the caller. After a failure the caller still holds the initial reference and should drop it with
// kobject_put, which also frees the name.
int kobject_add(kobject* kobj, kobject* parent, const char* fmt, ...) {
    if (!kobj) return -EINVAL;
    if (!kobj->state_initialized) {
        printk(KERN_ERR "kobject '%s' (%p): tried to add an uninitialized object, something is seriously wrong.\n",
               kobject_name(kobj), kobj);
        dump_stack();
        return -EINVAL;
    }
    va_list args;
    va_start(args, fmt);
    int r = kobject_add_varg(kobj, parent, fmt, args);
    va_end(args);
    return r;
}
EXPORT_SYMBOL(kobject_add);

int kobject_init_and_add(kobject* kobj, const kobj_type* ktype, kobject* parent, const char* fmt, ...) {
    kobject_init(kobj, ktype);
    va_list args;
    va_start(args, fmt);
    int r = kobject_add_varg(kobj, parent, fmt, args);
    va_end(args);
    return r;
}
EXPORT_SYMBOL(kobject_init_and_add);

kobject* kobject_create_and_add(const char* name, kobject* parent) {
    auto* kobj = static_cast<kobject*>(kzalloc(sizeof(kobject), gfp_kernel));
    if (!kobj) return nullptr;
    kobject_init(kobj, &dynamic_kobj_ktype);
    int r = kobject_add(kobj, parent, "%s", name);
    if (r) {
        printk(KERN_WARNING "%s: kobject_add error: %d\n", "kobject_create_and_add", r);
        // From kobject_init on, the memory belongs to the reference count: this put reaches
        // dynamic_kobj_release, and kobject_release frees the name.
        kobject_put(kobj);
        return nullptr;
    }
    return kobj;
}
EXPORT_SYMBOL(kobject_create_and_add);

kobject* kobject_get(kobject* kobj) {
    if (kobj) {
        kref_get(&kobj->kref);
        // A count below 2 after the increment means it was not positive before, so the object was
        // already on its way to being released.
        WARN_ON_ONCE(atomic_read(&kobj->kref.refcount) < 2);
    }
    return kobj;
}
EXPORT_SYMBOL(kobject_get);

void kobject_put(kobject* kobj) {
    if (!kobj) return;
    if (!kobj->state_initialized)
        WARN(1, KERN_WARNING "kobject: '%s' (%p): is not initialized, yet kobject_put() is being called.\n",
             kobject_name(kobj), kobj);
    kref_put(&kobj->kref, kobject_release);
}
EXPORT_SYMBOL(kobject_put);

// Takes the kobject out of sysfs, its kset and its parent, but leaves the caller's own reference
// in place. The object stays valid until the matching kobject_put.
void kobject_del(kobject* kobj) {
    if (!kobj) return;
    // Read before the directory is removed, so the reference taken in create_dir can be dropped
    // whatever the removal does to kobj->sd.
    kernfs_node* sd = kobj->sd;
    sysfs_remove_dir(kobj);
    kernfs_put(sd);
    // Clearing this keeps kobject_release from deleting a second time when the last reference
    // goes.
    kobj->state_in_sysfs = 0;
    kobj_kset_leave(kobj);
    kobject_put(kobj->parent);
    kobj->parent = nullptr;
}
EXPORT_SYMBOL(kobject_del);

// Returns an allocated path the caller must free, or null if an ancestor has no name or memory
// runs out. One walk measures and a second fills from the end, so names and parents must not
// change between them.
char* kobject_get_path(kobject* kobj, gfp_t gfp) {
    unsigned len = 1;
    for (kobject* p = kobj; p; p = p->parent) {
        if (!p->name) return nullptr;
        len += strlen(p->name) + 1;
    }
    auto* path = static_cast<char*>(kzalloc(len, gfp));
    if (!path) return nullptr;
    // For "pci" under "devices", len is 1 + 4 + 8 = 13 and at starts at 12. "pci" lands at 9 with
    // its slash at 8, "devices" at 1 with its slash at 0, and the zeroed last byte ends the
    // string.
    unsigned at = len - 1;
    for (kobject* p = kobj; p; p = p->parent) {
        unsigned n = strlen(p->name);
        at -= n;
        memcpy(path + at, p->name, n);
        path[--at] = '/';
    }
    return path;
}
EXPORT_SYMBOL(kobject_get_path);

int kobject_rename(kobject* kobj, const char* new_name) {
    kobj = kobject_get(kobj);
    if (!kobj) return -EINVAL;
    if (!kobj->parent) {
        kobject_put(kobj);
        return -EINVAL;
    }
    // Stays the result if one of the three allocations below fails; each runs only when the one
    // before it succeeded.
    int error = -ENOMEM;
    // The old path must be captured before the rename, because the move event reports it as
    // DEVPATH_OLD.
    char* devpath = kobject_get_path(kobj, gfp_kernel);
    char* envp[2] = {nullptr, nullptr};
    const char* name = nullptr;
    if (devpath) envp[0] = kasprintf(gfp_kernel, "DEVPATH_OLD=%s", devpath);
    if (envp[0]) name = kstrdup(new_name, gfp_kernel);
    if (name) {
        error = kobj->sd ? sysfs_rename_dir_ns(kobj, new_name, kobject_namespace(kobj)) : 0;
        if (error) {
            kfree(name);
        } else {
            // The name pointer changes only after sysfs has accepted the rename, so a refusal
            // leaves both sides on the old name.
            const char* old = kobj->name;
            kobj->name = name;
            kfree_const(old);
            kobject_uevent_env(kobj, KOBJ_MOVE, envp);
            error = 0;
        }
    }
    kfree(envp[0]);
    kfree(devpath);
    kobject_put(kobj);
    return error;
}
EXPORT_SYMBOL(kobject_rename);

// Moves the kobject under new_parent, or under its kset's kobject when that is null. kobj->parent
// changes only after sysfs has moved the directory.
int kobject_move(kobject* kobj, kobject* new_parent) {
    kobj = kobject_get(kobj);
    if (!kobj) return -EINVAL;
    new_parent = kobject_get(new_parent);
    if (!new_parent && kobj->kset) new_parent = kobject_get(&kobj->kset->kobj);
    int error = -ENOMEM;
    char* devpath = kobject_get_path(kobj, gfp_kernel);
    char* envp[2] = {nullptr, nullptr};
    if (devpath) envp[0] = kasprintf(gfp_kernel, "DEVPATH_OLD=%s", devpath);
    if (envp[0]) error = kobj->sd ? sysfs_move_dir_ns(kobj, new_parent, kobject_namespace(kobj)) : 0;
    if (!error) {
        kobject* old_parent = kobj->parent;
        kobj->parent = new_parent;
        // The swap lets one kobject_put below serve both outcomes: it drops the old parent after a
        // move, or the unused new parent after a failure.
        new_parent = old_parent;
        kobject_uevent_env(kobj, KOBJ_MOVE, envp);
        error = 0;
    }
    kobject_put(new_parent);
    kfree(envp[0]);
    kfree(devpath);
    kobject_put(kobj);
    return error;
}

const void* kobject_namespace(kobject* kobj) {
    const struct kobj_ns_ops* ns_ops = kobj_ns_ops(kobj);
    if (!ns_ops || ns_ops->type == KOBJ_NS_TYPE_NONE) return nullptr;
    // The parent's ktype chooses whether children are tagged, but the child's own ktype supplies
    // the tag, so children of such a parent need a namespace_ callback.
    return kobj->ktype->namespace_(kobj);
}

void kset_init(kset* k) {
    kobject_init_internal(&k->kobj);
    INIT_LIST_HEAD(&k->list);
    spin_lock_init(&k->list_lock);
}

// Needs name, ktype, parent and kset filled in by the caller. On failure nothing is freed, which
// is why kset_create_and_add frees the name and the kset itself.
int kset_register(kset* k) {
    if (!k) return -EINVAL;
    kset_init(k);
    int err = kobject_add_internal(&k->kobj);
    if (err) return err;
    kobject_uevent(&k->kobj, KOBJ_ADD);
    return 0;
}
EXPORT_SYMBOL(kset_register);

void kset_unregister(kset* k) {
    if (!k) return;
    kobject_del(&k->kobj);
    // Drops the initial reference; members still hold theirs through kobj_kset_join, so the kset
    // lives until the last one leaves.
    kobject_put(&k->kobj);
}
EXPORT_SYMBOL(kset_unregister);

kset* kset_create_and_add(const char* name, const kset_uevent_ops* uevent_ops, kobject* parent) {
    auto* k = static_cast<kset*>(kzalloc(sizeof(kset), gfp_kernel));
    if (!k) return nullptr;
    if (kobject_set_name(&k->kobj, "%s", name)) {
        kfree(k);
        return nullptr;
    }
    k->uevent_ops = uevent_ops;
    k->kobj.parent = parent;
    k->kobj.ktype = &kset_ktype;
    k->kobj.kset = nullptr;
    if (kset_register(k)) {
        kfree_const(k->kobj.name);
        kfree(k);
        return nullptr;
    }
    return k;
}
EXPORT_SYMBOL(kset_create_and_add);

// Returns the match with a reference the caller must put, or null.
kobject* kset_find_obj(kset* k, const char* name) {
    spin_guard guard(&k->list_lock);
    kobject* kobj;
    list_for_each_entry(kobj, &k->list, entry) {
        // A kobject stays listed until kobject_del unlinks it, so its count may already be zero.
        // The conditional get returns null then instead of reviving it.
        if (kobject_name(kobj) && strcmp(kobject_name(kobj), name) == 0)
            return kref_get_unless_zero(&kobj->kref) ? kobj : nullptr;
    }
    return nullptr;
}

long kobj_attr_show(kobject* kobj, attribute* attr, char* buf) {
    auto* a = container_of(attr, kobj_attr, attr);
    return a->show ? a->show(kobj, a, buf) : -EIO;
}

long kobj_attr_store(kobject* kobj, attribute* attr, const char* buf, size_t count) {
    auto* a = container_of(attr, kobj_attr, attr);
    return a->store ? a->store(kobj, a, buf, count) : -EIO;
}

int kobj_ns_type_register(const struct kobj_ns_ops* ops) {
    kobj_ns_type type = ops->type;
    if (type <= KOBJ_NS_TYPE_NONE || type >= KOBJ_NS_TYPES) return -EINVAL;
    spin_guard guard(&kobj_ns_type_lock);
    // A slot is filled once; a second registration gets -EBUSY, even with the same ops.
    if (kobj_ns_ops_tbl[type]) return -EBUSY;
    kobj_ns_ops_tbl[type] = ops;
    return 0;
}

int kobj_ns_type_registered(kobj_ns_type type) {
    if (type <= KOBJ_NS_TYPE_NONE || type >= KOBJ_NS_TYPES) return 0;
    spin_guard guard(&kobj_ns_type_lock);
    return kobj_ns_ops_tbl[type] != nullptr;
}

const struct kobj_ns_ops* kobj_child_ns_ops(kobject* parent) {
    if (parent && parent->ktype && parent->ktype->child_ns_type) return parent->ktype->child_ns_type(parent);
    return nullptr;
}

const struct kobj_ns_ops* kobj_ns_ops(kobject* kobj) { return kobj_child_ns_ops(kobj->parent); }

namespace {
// Bounds-checked lookup that takes no lock itself; callers hold kobj_ns_type_lock.
const struct kobj_ns_ops* registered(kobj_ns_type type) {
    if (type <= KOBJ_NS_TYPE_NONE || type >= KOBJ_NS_TYPES) return nullptr;
    return kobj_ns_ops_tbl[type];
}
}  // namespace

bool kobj_ns_current_may_mount(kobj_ns_type type) {
    spin_guard guard(&kobj_ns_type_lock);
    const struct kobj_ns_ops* ops = registered(type);
    // The callback runs with the spinlock held, here and in the functions below, so it must not
    // sleep or call back into this table's functions. With no type or callback registered,
    // mounting is allowed.
    return ops && ops->current_may_mount ? ops->current_may_mount() : true;
}

void* kobj_ns_grab_current(kobj_ns_type type) {
    spin_guard guard(&kobj_ns_type_lock);
    const struct kobj_ns_ops* ops = registered(type);
    return ops && ops->grab_current_ns ? ops->grab_current_ns() : nullptr;
}

const void* kobj_ns_initial(kobj_ns_type type) {
    spin_guard guard(&kobj_ns_type_lock);
    const struct kobj_ns_ops* ops = registered(type);
    return ops && ops->initial_ns ? ops->initial_ns() : nullptr;
}

// The namespace a netlink socket belongs to, as the type sees it.
const void* kobj_ns_netlink(kobj_ns_type type, void* sk) {
    spin_guard guard(&kobj_ns_type_lock);
    const struct kobj_ns_ops* ops = registered(type);
    return ops && ops->netlink_ns ? ops->netlink_ns(sk) : nullptr;
}

void kobj_ns_drop(kobj_ns_type type, void* ns) {
    spin_guard guard(&kobj_ns_type_lock);
    const struct kobj_ns_ops* ops = registered(type);
    if (ops && ops->drop_ns) ops->drop_ns(ns);
}
