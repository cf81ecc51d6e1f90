// Character devices: claimed number ranges (for /proc/devices and dynamic
// majors) and the map from numbers to the objects whose operations an
// open of a device node switches to.
#include <ulvek/cdev.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/kmod.h>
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

// The number map: ranges bound to objects, searched by major's chain.
struct cdev_probe {
    cdev_probe* next;
    dev_t dev;
    unsigned long range;
    cdev* data;
};

cdev_probe* cdev_map[CHRDEV_MAJOR_HASH_SIZE];
DEFINE_MUTEX(cdev_map_lock);  // guards: cdev_map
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
            if ((new_max >= old_min && new_max <= old_max) || (new_min >= old_min && new_min <= old_max)) {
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

int cdev_map_add(dev_t dev, unsigned long range, cdev* data) {
    unsigned n = MAJOR(dev + range - 1) - MAJOR(dev) + 1;
    if (n > CHRDEV_MAJOR_HASH_SIZE) n = CHRDEV_MAJOR_HASH_SIZE;
    auto* p = static_cast<cdev_probe*>(kmalloc(sizeof(cdev_probe) * n, GFP_KERNEL));
    if (!p) return -ENOMEM;
    mutex_lock(&cdev_map_lock);
    for (unsigned i = 0; i < n; i++) {
        unsigned idx = (MAJOR(dev) + i) % CHRDEV_MAJOR_HASH_SIZE;
        p[i] = {nullptr, dev, range, data};
        // Narrower ranges first, so the most precise one wins a lookup.
        cdev_probe** s = &cdev_map[idx];
        while (*s && (*s)->range < range) s = &(*s)->next;
        p[i].next = *s;
        *s = &p[i];
    }
    mutex_unlock(&cdev_map_lock);
    return 0;
}

void cdev_map_remove(dev_t dev, unsigned long range) {
    unsigned n = MAJOR(dev + range - 1) - MAJOR(dev) + 1;
    if (n > CHRDEV_MAJOR_HASH_SIZE) n = CHRDEV_MAJOR_HASH_SIZE;
    cdev_probe* found = nullptr;
    mutex_lock(&cdev_map_lock);
    for (unsigned i = 0; i < n; i++) {
        unsigned idx = (MAJOR(dev) + i) % CHRDEV_MAJOR_HASH_SIZE;
        for (cdev_probe** s = &cdev_map[idx]; *s; s = &(*s)->next) {
            cdev_probe* p = *s;
            if (p->dev == dev && p->range == range) {
                *s = p->next;
                if (!found) found = p;
                break;
            }
        }
    }
    mutex_unlock(&cdev_map_lock);
    kfree(found);
}

cdev* cdev_get(cdev* p) {
    if (!p || !atomic_inc_not_zero(&p->refcount)) return nullptr;
    return p;
}

// The object serving a number, with a reference.
cdev* cdev_map_lookup(dev_t dev) {
    mutex_lock(&cdev_map_lock);
    cdev* found = nullptr;
    for (cdev_probe* p = cdev_map[MAJOR(dev) % CHRDEV_MAJOR_HASH_SIZE]; p; p = p->next) {
        if (p->dev > dev || p->dev + p->range - 1 < dev) continue;
        found = cdev_get(p->data);
        if (found) break;
    }
    mutex_unlock(&cdev_map_lock);
    return found;
}

void base_probe(dev_t dev) {
    if (request_module("char-major-%d-%d", MAJOR(dev), MINOR(dev)) > 0)
        ignore_result(request_module("char-major-%d", MAJOR(dev)));
}

void cdev_purge(cdev* p) {
    spin_guard g(&cdev_lock);
    while (!list_empty(&p->list)) {
        inode* i = container_of(p->list.next, inode, i_devices);
        list_del_init(&i->i_devices);
        i->i_cdev = nullptr;
    }
}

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
    c->name = name;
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
    atomic_set(&p->refcount, 1);
    p->ops = fops;
}

cdev* cdev_alloc() {
    auto* p = static_cast<cdev*>(kzalloc(sizeof(cdev), GFP_KERNEL));
    if (p) {
        INIT_LIST_HEAD(&p->list);
        atomic_set(&p->refcount, 1);
        p->dynamic = true;
    }
    return p;
}

int cdev_add(cdev* p, dev_t dev, unsigned count) {
    p->dev = dev;
    p->count = count;
    return cdev_map_add(dev, count, p);
}

void cdev_put(cdev* p) {
    if (!p || !atomic_dec_and_test(&p->refcount)) return;
    cdev_purge(p);
    if (p->dynamic) kfree(p);
}

void cdev_del(cdev* p) {
    cdev_map_remove(p->dev, p->count);
    cdev_put(p);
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
        cdev* n = cdev_map_lookup(i->i_rdev);
        if (!n) {
            // Unclaimed: a module may serve the number or its major.
            base_probe(i->i_rdev);
            n = cdev_map_lookup(i->i_rdev);
        }
        if (!n) return -ENXIO;
        spin_lock(&cdev_lock);
        p = cdev_get(i->i_cdev);
        if (!p) {
            i->i_cdev = p = n;
            list_add(&i->i_devices, &p->list);
            n = nullptr;
        }
        spin_unlock(&cdev_lock);
        if (n) cdev_put(n);
    } else {
        spin_unlock(&cdev_lock);
    }
    if (!p) return -ENXIO;
    f->f_op = p->ops;
    if (!f->f_op) {
        cdev_put(p);
        return -ENXIO;
    }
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

// The range table and the number map are static: nothing to set up.
void chrdev_init() {}
