// The firmware loader: images read by name from a fixed list of directories,
// shared between concurrent and repeated requests through one buffer per name.
#include <ulvek/bug.h>
#include <ulvek/jiffies.h>
#include <ulvek/pm.h>
#include <ulvek/syscore_ops.h>
#include <ulvek/suspend.h>
#include <ulvek/async.h>
#include <ulvek/completion.h>
#include <ulvek/device.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/firmware.h>
#include <ulvek/fs.h>
#include <ulvek/init.h>
#include <ulvek/kmod.h>
#include <ulvek/kref.h>
#include <ulvek/module.h>
#include <ulvek/moduleparam.h>
#include <ulvek/mutex.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/vmalloc.h>
#include <ulvek/workqueue.h>
#include <uapi/ulvek/fcntl.h>
#include <uapi/ulvek/stat.h>

namespace {

constexpr unsigned FW_OPT_UEVENT = 0x1;  // record the name for the device
constexpr unsigned FW_OPT_NOWAIT = 0x2;
constexpr unsigned FW_OPT_NO_WARN = 0x8;
constexpr size_t PATH_SIZE = 4096;
constexpr size_t PATH_PARAM_SIZE = 256;

enum : unsigned long { FW_STATUS_DONE = 1 << 1, FW_STATUS_ABORTED = 1 << 2 };

struct fw_buf {
    kref ref;
    list_link list;
    completion done;
    unsigned long status;
    void* data;
    size_t size;
    char name[];
};

struct fw_name_devm {
    unsigned long magic;
    char name[];
};

constinit DEFINE_SPINLOCK(buf_lock);  // guards: fw_bufs
constinit list_link fw_bufs = LIST_HEAD_INIT(fw_bufs);
constinit DEFINE_MUTEX(fw_lock);  // guards: buffer status changes, name recording
constinit char fw_path_para[PATH_PARAM_SIZE];
// Until the root file system is mounted no image on it can be read: an
// asynchronous request that finds none before then waits on this list and
// searches again once the root is there.
constinit bool fw_root_ready;                                            // guarded by fw_lock
constinit list_link fw_root_waiters = LIST_HEAD_INIT(fw_root_waiters);  // guarded by fw_lock

const char* const fw_path[] = {fw_path_para, "/lib/firmware/updates/4.0.1", "/lib/firmware/updates",
                               "/lib/firmware/4.0.1", "/lib/firmware"};

unsigned long fw_magic() { return reinterpret_cast<unsigned long>(&fw_bufs); }

fw_buf* lookup(const char* name) {
    fw_buf* b;
    list_for_each_entry(b, &fw_bufs, list) {
        if (!strcmp(b->name, name)) return b;
    }
    return nullptr;
}

void fw_buf_release(kref* ref) {
    fw_buf* buf = container_of(ref, fw_buf, ref);
    list_del(&buf->list);
    spin_unlock(&buf_lock);
    vfree(buf->data);
    kfree(buf);
}

void fw_buf_put(fw_buf* buf) {
    spin_lock(&buf_lock);
    if (!kref_put(&buf->ref, fw_buf_release)) spin_unlock(&buf_lock);
}

// Finds the shared buffer of a name, or makes one; 1 when it existed.
int lookup_or_create(const char* name, fw_buf** out) {
    spin_lock(&buf_lock);
    fw_buf* buf = lookup(name);
    if (buf) {
        kref_get(&buf->ref);
        spin_unlock(&buf_lock);
        *out = buf;
        return 1;
    }
    size_t len = strlen(name) + 1;
    buf = static_cast<fw_buf*>(kzalloc(sizeof(fw_buf) + len, GFP_ATOMIC));
    if (buf) {
        kref_init(&buf->ref);
        init_completion(&buf->done);
        memcpy(buf->name, name, len);
        list_add(&buf->list, &fw_bufs);
    }
    spin_unlock(&buf_lock);
    *out = buf;
    return buf ? 0 : -ENOMEM;
}

int read_file(const char* path, fw_buf* buf) {
    file* f = filp_open(path, O_RDONLY, 0);
    if (IS_ERR(f)) return -ENOENT;  // not there: try the next directory
    int rc;
    loff_t size = i_size_read(file_inode(f));
    void* data = nullptr;
    if (!S_ISREG(file_inode(f)->i_mode) || size <= 0) {
        rc = -EINVAL;
    } else if (!(data = vmalloc(size))) {
        rc = -ENOMEM;
    } else if (kernel_read(f, 0, static_cast<char*>(data), size) != size) {
        rc = -EIO;
        vfree(data);
    } else {
        buf->data = data;
        buf->size = size;
        rc = 0;
    }
    ignore_result(filp_close(f, nullptr));
    if (rc) printk(KERN_WARNING "firmware, attempted to load %s, but failed with error %d\n", path, rc);
    return rc;
}

int fw_get_filesystem_firmware(fw_buf* buf) {
    char* path = static_cast<char*>(kmalloc(PATH_SIZE, GFP_KERNEL));
    if (!path) return -ENOMEM;
    int rc = -ENOENT;
    bool opened = false;
    for (const char* dir : fw_path) {
        if (!dir[0]) continue;
        // A newline that a write to the parameter's file left is not part
        // of the directory.
        int len = static_cast<int>(strlen(dir));
        if (dir[len - 1] == '\n') len--;
        snprintf(path, PATH_SIZE, "%.*s/%s", len, dir, buf->name);
        int r = read_file(path, buf);
        if (r == -ENOENT) continue;
        opened = true;
        rc = r;
        if (!r) break;
    }
    kfree(path);
    return opened ? rc : -ENOENT;
}

int fw_devm_match(device*, void* res, void* match_data) {
    auto* fwn = static_cast<fw_name_devm*>(res);
    return fwn->magic == fw_magic() && !strcmp(fwn->name, static_cast<const char*>(match_data));
}
void fw_name_devm_release(device*, void*) {}
// Every name record of this loader.
int fw_devm_match_any(device*, void* res, void*) { return static_cast<fw_name_devm*>(res)->magic == fw_magic(); }

void fw_add_devm_name(device* dev, const char* name) {
    if (devres_find(dev, fw_name_devm_release, fw_devm_match, const_cast<char*>(name))) return;
    size_t len = strlen(name) + 1;
    auto* fwn = static_cast<fw_name_devm*>(devres_alloc(fw_name_devm_release, sizeof(fw_name_devm) + len, GFP_KERNEL));
    if (!fwn) return;
    fwn->magic = fw_magic();
    memcpy(fwn->name, name, len);
    devres_add(dev, fwn);
}

// Ends a load: waiters see the image, or learn that there is none.
void fw_finish(fw_buf* buf, bool ok) {
    mutex_guard guard(&fw_lock);
    buf->status |= ok ? FW_STATUS_DONE : FW_STATUS_DONE | FW_STATUS_ABORTED;
    if (!ok) {
        // A later request must read the file again, not find this buffer.
        spin_lock(&buf_lock);
        list_del_init(&buf->list);
        spin_unlock(&buf_lock);
    }
    complete_all(&buf->done);
}

// Seconds a queued request waits for program starts; shorter while the
// images are cached before a sleep. 0 or less: the longest wait.
constinit int loading_timeout = 60;

long firmware_loading_timeout() { return loading_timeout > 0 ? loading_timeout * HZ : 0x3ffffffe; }

// ---- the images devices loaded, kept over a system sleep ----

enum : int { FW_LOADER_NO_CACHE = 0, FW_LOADER_START_CACHE = 1 };

struct fw_cache_entry {
    list_link list;
    list_link todo;  // on the prepare's load list until its load is queued
    char name[];
};

struct fw_cache_state {
    int state;                // guarded by fw_lock
    spinlock name_lock;       // guards: fw_names
    list_link fw_names;
    delayed_work work;        // drops the cached images after a sleep
    notifier pm_notify;
};

int fw_pm_notify(notifier*, unsigned long mode, void*);
void device_uncache_fw_images_work(work_item*);

constinit fw_cache_state fw_cache = {
    .state = FW_LOADER_NO_CACHE,
    .name_lock = SPINLOCK_UNLOCKED,
    .fw_names = LIST_HEAD_INIT(fw_cache.fw_names),
    .work = {},
    .pm_notify = {fw_pm_notify, nullptr, 0},
};
ASYNC_DOMAIN_EXCLUSIVE(fw_cache_domain);

fw_cache_entry* alloc_fw_cache_entry(const char* name) {
    size_t len = strlen(name) + 1;
    auto* e = static_cast<fw_cache_entry*>(kmalloc(sizeof(fw_cache_entry) + len, GFP_ATOMIC));
    if (e) memcpy(e->name, name, len);
    return e;
}

// Caller holds name_lock.
bool cached_name(const char* name) {
    fw_cache_entry* e;
    list_for_each_entry(e, &fw_cache.fw_names, list) {
        if (!strcmp(e->name, name)) return true;
    }
    return false;
}

// A load while images are being cached is kept too: its name joins the
// list, and the list holds a reference on the buffer. Caller holds fw_lock.
void fw_cache_piggyback_on_request(fw_buf* buf) {
    if (fw_cache.state != FW_LOADER_START_CACHE) return;
    spin_lock(&fw_cache.name_lock);
    if (!cached_name(buf->name)) {
        if (fw_cache_entry* e = alloc_fw_cache_entry(buf->name)) {
            list_add(&e->list, &fw_cache.fw_names);
            kref_get(&buf->ref);
        }
    }
    spin_unlock(&fw_cache.name_lock);
}

int _request_firmware(const firmware** firmware_p, const char* name, device* dev, unsigned opt) {
    if (!firmware_p || !name || !name[0]) return -EINVAL;
    auto* fw = static_cast<firmware*>(kzalloc(sizeof(firmware), GFP_KERNEL));
    if (!fw) {
        dev_err(dev, "%s: kmalloc(struct firmware) failed\n", "_request_firmware_prepare");
        *firmware_p = nullptr;
        return -ENOMEM;
    }
    fw_buf* buf;
    int ret = lookup_or_create(name, &buf);
    if (ret < 0) {
        kfree(fw);
        *firmware_p = nullptr;
        return ret;
    }
    fw->priv = buf;
    if (ret > 0) {
        // Another request loads (or loaded) this name: share its outcome.
        mutex_lock(&fw_lock);
        ret = 0;
        while (!(buf->status & FW_STATUS_DONE)) {
            mutex_unlock(&fw_lock);
            ret = wait_for_completion_interruptible(&buf->done);
            mutex_lock(&fw_lock);
            if (ret) break;
        }
        if (!ret && (buf->status & FW_STATUS_ABORTED)) ret = -ENOENT;
        mutex_unlock(&fw_lock);
        if (ret) goto fail;
        fw->data = static_cast<const u8*>(buf->data);
        fw->size = buf->size;
        *firmware_p = fw;
        return 0;
    }

    // No load while suspend or resume has program starts (and the devices
    // the files live on) switched off: a queued request waits a while for
    // them, a direct one gives up at once.
    if (opt & FW_OPT_NOWAIT) {
        if (!usermodehelper_read_lock_wait(firmware_loading_timeout())) {
            fw_finish(buf, false);
            ret = -EBUSY;
            goto fail;
        }
    } else if ((ret = usermodehelper_read_trylock())) {
        WARN_ON(1);
        printk(KERN_ERR "firmware: %s will not be loaded\n", name);
        fw_finish(buf, false);
        goto fail;
    }
    ret = fw_get_filesystem_firmware(buf);
    if (ret) {
        if (!(opt & FW_OPT_NO_WARN))
            printk(KERN_WARNING "Direct firmware load for %s failed with error %d\n", name, ret);
        usermodehelper_read_unlock();
        fw_finish(buf, false);
        goto fail;
    }
    fw_finish(buf, true);
    {
        mutex_guard guard(&fw_lock);
        if (dev && (opt & FW_OPT_UEVENT)) fw_add_devm_name(dev, name);
        fw_cache_piggyback_on_request(buf);
    }
    usermodehelper_read_unlock();
    fw->data = static_cast<const u8*>(buf->data);
    fw->size = buf->size;
    *firmware_p = fw;
    return 0;
fail:
    release_firmware(fw);
    *firmware_p = nullptr;
    return ret;
}

struct fw_async_request {
    work_item work;
    list_link root_wait;  // on fw_root_waiters while it waits for the root
    module* mod;
    const char* name;
    device* dev;
    void* context;
    void (*cont)(const firmware* fw, void* context);
    unsigned opt;
};

// Parks a request that found no image before the root was mounted; false
// once the root is there (the failure then stands).
bool wait_for_root(fw_async_request* req) {
    mutex_guard guard(&fw_lock);
    if (fw_root_ready) return false;
    list_add_tail(&req->root_wait, &fw_root_waiters);
    return true;
}

void request_firmware_work_func(work_item* work) {
    auto* req = container_of(work, fw_async_request, work);
    const firmware* fw;
    bool early = firmware_root_pending();
    int ret = _request_firmware(&fw, req->name, req->dev, req->opt | (early ? FW_OPT_NO_WARN : 0));
    if (ret == -ENOENT && early && wait_for_root(req)) return;
    req->cont(fw, req->context);
    put_device(req->dev);
    module_put(req->mod);
    kfree(req->name);
    kfree(req);
}

// "firmware_class.path", from the command line or
// /sys/module/firmware_class/parameters/path.
constexpr param_string fw_path_param = {sizeof(fw_path_para), fw_path_para};
[[gnu::used, gnu::section("__param"), gnu::aligned(sizeof(void*))]] const kernel_param param_fw_path = {
    "firmware_class.path", &param_ops_string, 0644, -1, 0, const_cast<param_string*>(&fw_path_param)};

// Loads a name into the cache: the buffer stays, only the record goes.
void __async_dev_cache_fw_image(void* data, async_seq) {
    auto* e = static_cast<fw_cache_entry*>(data);
    const firmware* fw;
    if (_request_firmware(&fw, e->name, nullptr, FW_OPT_UEVENT) == 0) {
        kfree(const_cast<firmware*>(fw));
        return;
    }
    spin_lock(&fw_cache.name_lock);
    list_del(&e->list);
    spin_unlock(&fw_cache.name_lock);
    kfree(e);
}

struct fw_name_list {
    list_link names;
};

void collect_fw_name(device*, void* res, void* data) {
    auto* fwn = static_cast<fw_name_devm*>(res);
    if (fw_cache_entry* e = alloc_fw_cache_entry(fwn->name)) list_add_tail(&e->list, &static_cast<fw_name_list*>(data)->names);
}

// The names a device loaded join the cache and the list of loads to
// queue. Called with fw_lock held, from the device walk.
void dev_cache_fw_image(device* dev, void* loads) {
    fw_name_list found;
    INIT_LIST_HEAD(&found.names);
    devres_for_each_res(dev, fw_name_devm_release, fw_devm_match_any, nullptr, collect_fw_name, &found);
    while (!list_empty(&found.names)) {
        fw_cache_entry* e = list_first_entry(&found.names, fw_cache_entry, list);
        list_del(&e->list);
        spin_lock(&fw_cache.name_lock);
        bool fresh = !cached_name(e->name);
        if (fresh) list_add(&e->list, &fw_cache.fw_names);
        spin_unlock(&fw_cache.name_lock);
        if (fresh)
            list_add_tail(&e->todo, &static_cast<fw_name_list*>(loads)->names);
        else
            kfree(e);
    }
}

void device_cache_fw_images() {
    int old_timeout = loading_timeout;
    loading_timeout = 10;
    fw_name_list loads;
    INIT_LIST_HEAD(&loads.names);
    {
        mutex_guard guard(&fw_lock);
        fw_cache.state = FW_LOADER_START_CACHE;
        dpm_for_each_dev(&loads, dev_cache_fw_image);
    }
    // Queued outside the locks: a load may run at once, and it takes fw_lock.
    while (!list_empty(&loads.names)) {
        fw_cache_entry* e = list_first_entry(&loads.names, fw_cache_entry, todo);
        list_del(&e->todo);
        async_schedule_domain(__async_dev_cache_fw_image, e, &fw_cache_domain);
    }
    async_synchronize_full_domain(&fw_cache_domain);
    loading_timeout = old_timeout;
}

void device_uncache_fw_images_work(work_item*) {
    spin_lock(&fw_cache.name_lock);
    while (!list_empty(&fw_cache.fw_names)) {
        fw_cache_entry* e = list_first_entry(&fw_cache.fw_names, fw_cache_entry, list);
        list_del(&e->list);
        spin_unlock(&fw_cache.name_lock);
        spin_lock(&buf_lock);
        fw_buf* buf = lookup(e->name);
        if (!buf || !kref_put(&buf->ref, fw_buf_release)) spin_unlock(&buf_lock);
        kfree(e);
        spin_lock(&fw_cache.name_lock);
    }
    spin_unlock(&fw_cache.name_lock);
}

int fw_pm_notify(notifier*, unsigned long mode, void*) {
    switch (mode) {
    case PM_HIBERNATION_PREPARE:
    case PM_SUSPEND_PREPARE:
    case PM_RESTORE_PREPARE:
        ignore_result(cancel_delayed_work_sync(&fw_cache.work));
        device_cache_fw_images();
        break;
    case PM_POST_SUSPEND:
    case PM_POST_HIBERNATION:
    case PM_POST_RESTORE: {
        mutex_guard guard(&fw_lock);
        fw_cache.state = FW_LOADER_NO_CACHE;
        // Drivers resuming late may still ask: keep the images a while.
        ignore_result(queue_delayed_work(system_power_efficient_wq, &fw_cache.work, msecs_to_jiffies(10000)));
        break;
    }
    }
    return NOTIFY_DONE;
}

// Loads in the last stage of a suspend are not cached.
int fw_suspend() {
    fw_cache.state = FW_LOADER_NO_CACHE;
    return 0;
}

constinit syscore_ops fw_syscore_ops = {.node = {}, .suspend = fw_suspend, .resume = nullptr, .shutdown = nullptr};

int firmware_class_init() {
    INIT_DELAYED_WORK(&fw_cache.work, device_uncache_fw_images_work);
    ignore_result(register_pm_notifier(&fw_cache.pm_notify));
    register_syscore_ops(&fw_syscore_ops);
    return 0;
}
fs_initcall(firmware_class_init);

}  // namespace

int request_firmware(const firmware** fw, const char* name, device* dev) {
    return _request_firmware(fw, name, dev, FW_OPT_UEVENT);
}

int request_firmware_direct(const firmware** fw, const char* name, device* dev) {
    return _request_firmware(fw, name, dev, FW_OPT_UEVENT | FW_OPT_NO_WARN);
}

int request_firmware_nowait(module* mod, bool uevent, const char* name, device* dev, gfp_t gfp, void* context,
                            void (*cont)(const firmware* fw, void* context)) {
    auto* req = static_cast<fw_async_request*>(kzalloc(sizeof(fw_async_request), gfp));
    if (!req) return -ENOMEM;
    req->name = kstrdup(name, gfp);
    if (!req->name) {
        kfree(req);
        return -ENOMEM;
    }
    // The callback is the module's code: it stays until the answer is given.
    if (!try_module_get(mod)) {
        kfree(req->name);
        kfree(req);
        return -EFAULT;
    }
    req->mod = mod;
    req->dev = get_device(dev);
    req->context = context;
    req->cont = cont;
    req->opt = FW_OPT_NOWAIT | (uevent ? FW_OPT_UEVENT : 0);
    INIT_WORK(&req->work, request_firmware_work_func);
    schedule_work(&req->work);
    return 0;
}

bool firmware_root_pending() {
    mutex_guard guard(&fw_lock);
    return !fw_root_ready;
}

void firmware_root_ready() {
    {
        mutex_guard guard(&fw_lock);
        fw_root_ready = true;
        while (!list_empty(&fw_root_waiters)) {
            auto* req = list_first_entry(&fw_root_waiters, fw_async_request, root_wait);
            list_del_init(&req->root_wait);
            schedule_work(&req->work);
        }
    }
    // Probes that found no firmware before the root was there try again.
    driver_deferred_probe_trigger();
}

void release_firmware(const firmware* fw) {
    if (!fw) return;
    if (fw->priv)
        fw_buf_put(static_cast<fw_buf*>(fw->priv));
    else
        vfree(const_cast<u8*>(fw->data));
    kfree(const_cast<firmware*>(fw));
}

int firmware_class_set_path(const char* val) {
    size_t len = strlen(val);
    if (len >= PATH_PARAM_SIZE) return -ENOSPC;
    memcpy(fw_path_para, val, len + 1);
    return 0;
}
