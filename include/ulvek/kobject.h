// Named, reference-counted objects with a parent, grouped in ksets.
//
// A kobject is what the device model hangs its records from: it carries the
// name, the parent link and the count, and its ktype says how the record that
// embeds it is released. Directories for the object tree come with sysfs;
// until then an added kobject exists only in its parent and kset links.
#pragma once

#include <ulvek/compiler.h>
#include <ulvek/gfp.h>
#include <ulvek/kref.h>
#include <ulvek/list.h>
#include <ulvek/spinlock.h>
#include <ulvek/types.h>

#include <stdarg.h>

struct kobject;
struct kset;
struct kernfs_node;

struct attribute {
    const char* name;
    u16 mode;
};

struct sysfs_ops {
    long (*show)(kobject* kobj, attribute* attr, char* buf);
    long (*store)(kobject* kobj, attribute* attr, const char* buf, size_t count);
};

enum kobj_ns_type { KOBJ_NS_TYPE_NONE = 0, KOBJ_NS_TYPE_NET, KOBJ_NS_TYPES };

struct kobj_ns_ops {
    kobj_ns_type type;
    bool (*current_may_mount)();
    void* (*grab_current_ns)();
    const void* (*netlink_ns)(void* sk);
    const void* (*initial_ns)();
    void (*drop_ns)(void* ns);
};

struct kobj_type {
    void (*release)(kobject* kobj);
    const ::sysfs_ops* sysfs_ops;
    attribute** default_attrs;
    const kobj_ns_ops* (*child_ns_type)(kobject* kobj);
    const void* (*namespace_)(kobject* kobj);
};
using ktype = kobj_type;

struct kobject {
    const char* name;
    list_link entry;  // link in the kset's member list
    kobject* parent;
    ::kset* kset;
    const kobj_type* ktype;
    kernfs_node* sd;
    ::kref kref;
    unsigned state_initialized : 1;
    unsigned state_in_sysfs : 1;
    unsigned state_add_uevent_sent : 1;
    unsigned state_remove_uevent_sent : 1;
    unsigned uevent_suppress : 1;
};

struct kobj_attr {
    attribute attr;
    long (*show)(kobject* kobj, kobj_attr* attr, char* buf);
    long (*store)(kobject* kobj, kobj_attr* attr, const char* buf, size_t count);
};

// Uevents: the variables handed to user space for one event.
constexpr unsigned UEVENT_NUM_ENVP = 32;
constexpr unsigned UEVENT_BUFFER_SIZE = 2048;

struct kobj_uevent_env {
    char* argv[3];
    char* envp[UEVENT_NUM_ENVP + 1];  // and the helper's terminating null
    int envp_idx;
    char buf[UEVENT_BUFFER_SIZE];
    int buflen;
};

struct kset_uevent_ops {
    int (*filter)(kset* kset, kobject* kobj);
    const char* (*name)(kset* kset, kobject* kobj);
    int (*uevent)(kset* kset, kobject* kobj, kobj_uevent_env* env);
};

struct kset {
    list_link list;
    spinlock list_lock;  // guards: list
    kobject kobj;
    const kset_uevent_ops* uevent_ops;
};

enum kobject_action {
    KOBJ_ADD,
    KOBJ_REMOVE,
    KOBJ_CHANGE,
    KOBJ_MOVE,
    KOBJ_ONLINE,
    KOBJ_OFFLINE,
    KOBJ_MAX
};

static inline const char* kobject_name(const kobject* kobj) { return kobj->name; }
static inline kset* to_kset(kobject* kobj) {
    return kobj ? reinterpret_cast<kset*>(reinterpret_cast<char*>(kobj) - offsetof(kset, kobj)) : nullptr;
}
static inline kset* kset_get(kset* k);
static inline const kobj_type* get_ktype(kobject* kobj) { return kobj->ktype; }

extern "C" {
extern const sysfs_ops kobj_sysfs_ops;
extern const kobj_type dynamic_kobj_ktype;
extern const kobj_type kset_ktype;

void kobject_init(kobject* kobj, const kobj_type* ktype);
__must_check int kobject_set_name_vargs(kobject* kobj, const char* fmt, va_list vargs);
__printf(2, 3) __must_check int kobject_set_name(kobject* kobj, const char* fmt, ...);
__printf(3, 4) __must_check int kobject_add(kobject* kobj, kobject* parent, const char* fmt, ...);
__printf(4, 5) __must_check int kobject_init_and_add(kobject* kobj, const kobj_type* ktype, kobject* parent,
                                                     const char* fmt, ...);
kobject* kobject_create_and_add(const char* name, kobject* parent);
// /sys/fs (made with the control groups' hierarchy, before file systems register).
extern kobject* fs_kobj;
kobject* kobject_get(kobject* kobj);
void kobject_put(kobject* kobj);
void kobject_del(kobject* kobj);
__must_check int kobject_rename(kobject* kobj, const char* new_name);
__must_check int kobject_move(kobject* kobj, kobject* new_parent);
char* kobject_get_path(kobject* kobj, gfp_t gfp);
const void* kobject_namespace(kobject* kobj);

void kset_init(kset* k);
__must_check int kset_register(kset* k);
void kset_unregister(kset* k);
kset* kset_create_and_add(const char* name, const kset_uevent_ops* u, kobject* parent);
kobject* kset_find_obj(kset* k, const char* name);

long kobj_attr_show(kobject* kobj, attribute* attr, char* buf);
long kobj_attr_store(kobject* kobj, attribute* attr, const char* buf, size_t count);

__must_check int kobj_ns_type_register(const kobj_ns_ops* ops);
int kobj_ns_type_registered(kobj_ns_type type);
const kobj_ns_ops* kobj_child_ns_ops(kobject* parent);
const kobj_ns_ops* kobj_ns_ops(kobject* kobj);
bool kobj_ns_current_may_mount(kobj_ns_type type);
void* kobj_ns_grab_current(kobj_ns_type type);
const void* kobj_ns_initial(kobj_ns_type type);
const void* kobj_ns_netlink(kobj_ns_type type, void* sk);
void kobj_ns_drop(kobj_ns_type type, void* ns);

// Uevents.
extern u64 uevent_seqnum;
extern char uevent_helper[256];
int kobject_uevent(kobject* kobj, kobject_action action);
int kobject_uevent_env(kobject* kobj, kobject_action action, char* envp[]);
__printf(2, 3) int add_uevent_var(kobj_uevent_env* env, const char* format, ...);
int kobject_action_type(const char* buf, size_t count, kobject_action* type);
// Called for every event that passed its kset's filter, before delivery
// (tests record events through it); null when nobody listens.
extern void (*uevent_observer)(kobject* kobj, kobject_action action, kobj_uevent_env* env);
}

static inline kset* kset_get(kset* k) { return k ? to_kset(kobject_get(&k->kobj)) : nullptr; }
static inline void kset_put(kset* k) { kobject_put(&k->kobj); }
