// Character devices: claimed number ranges (for /proc/devices and dynamic
// majors) and the map from numbers to the objects whose operations an
// open of a device node switches to.
#include <ulvek/bug.h>
#include <ulvek/cdev.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/kmod.h>
#include <ulvek/kobj_map.h>
#include <ulvek/kobject.h>
#include <ulvek/module.h>
#include <ulvek/mutex.h>
#include <ulvek/seq_file.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "internal.h"

namespace {

struct chrdev_region {
    chrdev_region* next;
    unsigned int major;
    unsigned int baseminor;
    int minorct;
    char name[64];
    cdev* dev;
};

chrdev_region* chrdevs[CHRDEV_MAJOR_HASH_SIZE];
DEFINE_MUTEX(chrdevs_lock);  // guards: chrdevs and every chain

// The number map: ranges bound to the objects that serve them; its chains
// are guarded by chrdevs_lock as well.
struct kobj_map* cdev_map;
constinit spinlock cdev_lock = SPINLOCK_UNLOCKED;  // guards: i_cdev, i_devices, every cdev's list

int major_to_index(unsigned major) { return major % CHRDEV_MAJOR_HASH_SIZE; }

chrdev_region* __register_chrdev_region(unsigned int major, unsigned int baseminor, int minorct, const char* name) {
    auto* cd = static_cast<chrdev_region*>(kzalloc(sizeof(chrdev_region), GFP_KERNEL));
    if (!cd) return static_cast<chrdev_region*>(ERR_PTR(-ENOMEM));
    mutex_lock(&chrdevs_lock);
    int ret;
    if (major == 0) {
        int i;
        for (i = CHRDEV_MAJOR_HASH_SIZE - 1; i > 0; i--)
            if (!chrdevs[i]) break;
        if (i == 0) {
            ret = -EBUSY;
            goto out;
        }
        major = i;
    }
    cd->major = major;
    cd->baseminor = baseminor;
    cd->minorct = minorct;
    strlcpy(cd->name, name, sizeof(cd->name));
    {
        int i = major_to_index(major);
        chrdev_region** cp;
        for (cp = &chrdevs[i]; *cp; cp = &(*cp)->next)
            if ((*cp)->major > major || ((*cp)->major == major && (((*cp)->baseminor >= baseminor) ||
                                                                   ((*cp)->baseminor + (*cp)->minorct > baseminor))))
                break;
        if (*cp && (*cp)->major == major) {
            unsigned old_min = (*cp)->baseminor;
            unsigned old_max = (*cp)->baseminor + (*cp)->minorct - 1;
            unsigned new_min = baseminor;
            unsigned new_max = baseminor + minorct - 1;
            // Either end inside the old range, or the old range wholly
            // inside the new one.
            if ((new_max >= old_min && new_max <= old_max) || (new_min >= old_min && new_min <= old_max) ||
                (new_min < old_min && new_max > old_max)) {
                ret = -EBUSY;
                goto out;
            }
        }
        cd->next = *cp;
        *cp = cd;
    }
    mutex_unlock(&chrdevs_lock);
    return cd;
out:
    mutex_unlock(&chrdevs_lock);
    kfree(cd);
    return static_cast<chrdev_region*>(ERR_PTR(ret));
}

chrdev_region* __unregister_chrdev_region(unsigned major, unsigned baseminor, int minorct) {
    chrdev_region* cd = nullptr;
    int i = major_to_index(major);
    mutex_lock(&chrdevs_lock);
    for (chrdev_region** cp = &chrdevs[i]; *cp; cp = &(*cp)->next) {
        if ((*cp)->major == major && (*cp)->baseminor == baseminor && (*cp)->minorct == minorct) {
            cd = *cp;
            *cp = cd->next;
            break;
        }
    }
    mutex_unlock(&chrdevs_lock);
    return cd;
}

cdev* to_cdev(kobject* kobj) { return container_of(kobj, cdev, kobj); }

// A reference on the object and its owner; null when either is going away.
cdev* cdev_get(cdev* p) {
    if (!p) return nullptr;
    auto* owner = static_cast<module*>(p->owner);
    if (!try_module_get(owner)) return nullptr;
    if (!kref_get_unless_zero(&p->kobj.kref)) {
        module_put(owner);
        return nullptr;
    }
    return p;
}

kobject* exact_match(dev_t, int*, void* data) { return &static_cast<cdev*>(data)->kobj; }

int exact_lock(dev_t, void* data) { return cdev_get(static_cast<cdev*>(data)) ? 0 : -1; }

// Unclaimed numbers: a module may serve the number or its whole major. The
// map looks again afterwards.
kobject* base_probe(dev_t dev, int*, void*) {
    if (request_module("char-major-%d-%d", MAJOR(dev), MINOR(dev)) > 0)
        ignore_result(request_module("char-major-%d", MAJOR(dev)));
    return nullptr;
}

void cdev_purge(cdev* p) {
    spin_guard g(&cdev_lock);
    while (!list_empty(&p->list)) {
        inode* i = container_of(p->list.next, inode, i_devices);
        list_del_init(&i->i_devices);
        i->i_cdev = nullptr;
    }
}

void cdev_release(kobject* kobj, bool dynamic) {
    cdev* p = to_cdev(kobj);
    kobject* parent = kobj->parent;
    cdev_purge(p);
    if (dynamic) kfree(p);
    kobject_put(parent);
}

void cdev_default_release(kobject* kobj) { cdev_release(kobj, false); }
void cdev_dynamic_release(kobject* kobj) { cdev_release(kobj, true); }

constexpr kobj_type ktype_cdev_default = {.release = cdev_default_release};
constexpr kobj_type ktype_cdev_dynamic = {.release = cdev_dynamic_release};

}  // namespace

int register_chrdev_region(dev_t from, unsigned count, const char* name) {
    dev_t to = from + count;
    dev_t n, next;
    for (n = from; n < to; n = next) {
        next = MKDEV(MAJOR(n) + 1, 0);
        if (next > to) next = to;
        chrdev_region* cd = __register_chrdev_region(MAJOR(n), MINOR(n), next - n, name);
        if (IS_ERR(cd)) {
            to = n;
            for (n = from; n < to; n = next) {
                next = MKDEV(MAJOR(n) + 1, 0);
                kfree(__unregister_chrdev_region(MAJOR(n), MINOR(n), next - n));
            }
            return PTR_ERR(cd);
        }
    }
    return 0;
}

int alloc_chrdev_region(dev_t* dev, unsigned baseminor, unsigned count, const char* name) {
    chrdev_region* cd = __register_chrdev_region(0, baseminor, count, name);
    if (IS_ERR(cd)) return PTR_ERR(cd);
    *dev = MKDEV(cd->major, cd->baseminor);
    return 0;
}

void unregister_chrdev_region(dev_t from, unsigned count) {
    dev_t to = from + count;
    for (dev_t n = from, next; n < to; n = next) {
        next = MKDEV(MAJOR(n) + 1, 0);
        if (next > to) next = to;
        kfree(__unregister_chrdev_region(MAJOR(n), MINOR(n), next - n));
    }
}

int __register_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char* name,
                      const file_operations* fops) {
    chrdev_region* cd = __register_chrdev_region(major, baseminor, count, name);
    if (IS_ERR(cd)) return PTR_ERR(cd);
    cdev* c = cdev_alloc();
    int err = -ENOMEM;
    if (!c) goto out2;
    c->owner = fops->owner;
    c->ops = fops;
    if (kobject_set_name(&c->kobj, "%s", name)) goto out;
    err = cdev_add(c, MKDEV(cd->major, baseminor), count);
    if (err) goto out;
    cd->dev = c;
    return major ? 0 : cd->major;
out:
    cdev_put(c);
out2:
    kfree(__unregister_chrdev_region(cd->major, baseminor, count));
    return err;
}

void __unregister_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char*) {
    chrdev_region* cd = __unregister_chrdev_region(major, baseminor, count);
    if (cd && cd->dev) cdev_del(cd->dev);
    kfree(cd);
}

void cdev_init(cdev* p, const file_operations* fops) {
    memset(p, 0, sizeof(*p));
    INIT_LIST_HEAD(&p->list);
    kobject_init(&p->kobj, &ktype_cdev_default);
    p->ops = fops;
}

cdev* cdev_alloc() {
    auto* p = static_cast<cdev*>(kzalloc(sizeof(cdev), GFP_KERNEL));
    if (p) {
        INIT_LIST_HEAD(&p->list);
        kobject_init(&p->kobj, &ktype_cdev_dynamic);
    }
    return p;
}

int cdev_add(cdev* p, dev_t dev, unsigned count) {
    p->dev = dev;
    p->count = count;
    int err = kobj_map(cdev_map, dev, count, static_cast<module*>(p->owner), exact_match, exact_lock, p);
    if (err) return err;
    kobject_get(p->kobj.parent);
    return 0;
}

void cdev_put(cdev* p) {
    if (!p) return;
    auto* owner = static_cast<module*>(p->owner);
    kobject_put(&p->kobj);
    module_put(owner);
}

void cdev_del(cdev* p) {
    kobj_unmap(cdev_map, p->dev, p->count);
    kobject_put(&p->kobj);
}

void cd_forget(inode* i) {
    spin_guard g(&cdev_lock);
    list_del_init(&i->i_devices);
    i->i_cdev = nullptr;
}

int chrdev_open(inode* i, file* f) {
    spin_lock(&cdev_lock);
    cdev* p = cdev_get(i->i_cdev);
    if (!p) {
        spin_unlock(&cdev_lock);
        int idx;
        kobject* kobj = kobj_lookup(cdev_map, i->i_rdev, &idx);
        if (!kobj) return -ENXIO;
        cdev* n = to_cdev(kobj);
        spin_lock(&cdev_lock);
        // Bound meanwhile (or still bound to a device that is going): that
        // binding stands; only an unbound inode takes the one looked up.
        if (!i->i_cdev) {
            i->i_cdev = p = n;
            list_add(&i->i_devices, &p->list);
            n = nullptr;
        } else {
            p = cdev_get(i->i_cdev);
        }
        spin_unlock(&cdev_lock);
        if (n) cdev_put(n);
    } else {
        spin_unlock(&cdev_lock);
    }
    if (!p) return -ENXIO;
    const file_operations* fops = fops_get(p->ops);
    if (!fops) {
        cdev_put(p);
        return -ENXIO;
    }
    replace_fops(f, fops);
    if (f->f_op->open) {
        int ret = f->f_op->open(i, f);
        if (ret) {
            cdev_put(p);
            return ret;
        }
    }
    return 0;
}

const file_operations def_chr_fops = {
    .llseek = noop_llseek,
    .open = chrdev_open,
};

void chrdev_show(seq_file* f, long offset) {
    if (offset < 0 || offset >= static_cast<long>(CHRDEV_MAJOR_HASH_SIZE)) return;
    mutex_lock(&chrdevs_lock);
    for (chrdev_region* cd = chrdevs[offset]; cd; cd = cd->next) seq_printf(f, "%3d %s\n", cd->major, cd->name);
    mutex_unlock(&chrdevs_lock);
}

void chrdev_init() {
    cdev_map = kobj_map_init(base_probe, &chrdevs_lock);
    BUG_ON(!cdev_map);
}
