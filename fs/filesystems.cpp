// The registry of file-system types, a singly linked list searched by name.
#include <asm/uaccess.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/kmod.h>
#include <ulvek/module.h>
#include <ulvek/rcupdate.h>
#include <ulvek/string.h>

#include "internal.h"

constinit fs_type* file_systems = nullptr;
constinit spinlock file_systems_lock = SPINLOCK_UNLOCKED;  // guards: file_systems and every next link

namespace {

fs_type** find_filesystem(const char* name, unsigned len) {
    fs_type** p;
    for (p = &file_systems; *p; p = &(*p)->next)
        if (strlen((*p)->name) == len && strncmp((*p)->name, name, len) == 0) break;
    return p;
}

// A type whose module is on its way out is not found: its pin is taken
// under the lock, so unregistering cannot overtake it.
fs_type* __get_fs_type(const char* name, unsigned len) {
    spin_guard g(&file_systems_lock);
    fs_type* fs = *find_filesystem(name, len);
    if (fs && !try_module_get(static_cast<module*>(fs->owner))) fs = nullptr;
    return fs;
}

}  // namespace

int register_filesystem(fs_type* fs) {
    if (!fs->name || strchr(fs->name, '.')) return -EINVAL;
    if (fs->next) return -EBUSY;
    spin_guard g(&file_systems_lock);
    fs_type** p = find_filesystem(fs->name, strlen(fs->name));
    if (*p) return -EBUSY;
    *p = fs;
    return 0;
}

int unregister_filesystem(fs_type* fs) {
    spin_guard g(&file_systems_lock);
    for (fs_type** p = &file_systems; *p; p = &(*p)->next) {
        if (*p == fs) {
            *p = fs->next;
            fs->next = nullptr;
            g.unlock();
            // A lookup that found the type unlocked may still be using it.
            synchronize_sched();
            return 0;
        }
    }
    return -EINVAL;
}

// "type.subtype" names the type before the dot. An unknown type is asked
// of the module helper ("fs-<type>") and looked up once more.
fs_type* get_fs_type(const char* name) {
    const char* dot = strchr(name, '.');
    unsigned len = dot ? static_cast<unsigned>(dot - name) : strlen(name);
    fs_type* fs = __get_fs_type(name, len);
    if (!fs && request_module("fs-%.*s", static_cast<int>(len), name) == 0) fs = __get_fs_type(name, len);
    if (fs && dot && !(fs->fs_flags & FS_HAS_SUBTYPE)) {
        put_filesystem(fs);
        fs = nullptr;
    }
    return fs;
}

// The caller holds a pin already (a super block being made holds its type).
void get_filesystem(fs_type* fs) { __module_get(static_cast<module*>(fs->owner)); }
void put_filesystem(fs_type* fs) { module_put(static_cast<module*>(fs->owner)); }

// The names of the block-device types, one a line, as the root mounting tries them.
int get_filesystem_list(char* buf) {
    int len = 0;
    spin_guard g(&file_systems_lock);
    for (fs_type* p = file_systems; p && len < static_cast<int>(PAGE_CACHE_SIZE) - 80; p = p->next)
        len += snprintf(buf + len, PAGE_CACHE_SIZE - len, "%s\t%s\n",
                        (p->fs_flags & FS_REQUIRES_DEV) ? "" : "nodev", p->name);
    return len;
}

// The old type query: 1 name to position, 2 position to name, 3 count.
extern "C" long sys_sysfs(int option, unsigned long arg1, unsigned long arg2) {
    switch (option) {
    case 1: {
        filename* name = getname(reinterpret_cast<const char*>(arg1));
        if (IS_ERR(name)) return PTR_ERR(name);
        long index = -EINVAL;
        {
            spin_guard g(&file_systems_lock);
            long n = 0;
            for (fs_type* p = file_systems; p; p = p->next, n++) {
                if (!strcmp(p->name, name->name)) {
                    index = n;
                    break;
                }
            }
        }
        putname(name);
        return index;
    }
    case 2: {
        // The name lives in its module: the pin taken under the lock keeps
        // it while it is copied out, and a module going away is not named.
        fs_type* p;
        {
            spin_guard g(&file_systems_lock);
            p = file_systems;
            for (unsigned long n = arg1; p && n; n--) p = p->next;
            if (p && !try_module_get(static_cast<module*>(p->owner))) p = nullptr;
        }
        if (!p) return -EINVAL;
        const long rc = copy_to_user(reinterpret_cast<char*>(arg2), p->name, strlen(p->name) + 1) ? -EFAULT : 0;
        put_filesystem(p);
        return rc;
    }
    case 3: {
        spin_guard g(&file_systems_lock);
        long n = 0;
        for (fs_type* p = file_systems; p; p = p->next) n++;
        return n;
    }
    default:
        return -EINVAL;
    }
}
