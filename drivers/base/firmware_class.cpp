// The firmware loader: images read by name from a fixed list of directories,
// shared between concurrent and repeated requests through one buffer per name.
#include <ulvek/bug.h>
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

constexpr long FW_LOCK_WAIT = 60 * HZ;  // the loading time-out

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
        if (!usermodehelper_read_lock_wait(FW_LOCK_WAIT)) {
            fw_finish(buf, false);
            ret = -EBUSY;
            goto fail;
        }
    } else if ((ret = usermodehelper_read_trylock())) {
        WARN(1, "firmware: %s will not be loaded\n", name);
        fw_finish(buf, false);
        goto fail;
    }
    ret = fw_get_filesystem_firmware(buf);
    usermodehelper_read_unlock();
    if (ret) {
        if (!(opt & FW_OPT_NO_WARN))
            printk(KERN_WARNING "Direct firmware load for %s failed with error %d\n", name, ret);
        fw_finish(buf, false);
        goto fail;
    }
    fw_finish(buf, true);
    {
        mutex_guard guard(&fw_lock);
        if (dev && (opt & FW_OPT_UEVENT)) fw_add_devm_name(dev, name);
    }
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
constexpr kparam_string fw_path_param = {sizeof(fw_path_para), fw_path_para};
[[gnu::used, gnu::section("__param"), gnu::aligned(sizeof(void*))]] const kernel_param param_fw_path = {
    "firmware_class.path", &param_ops_string, 0644, -1, 0, const_cast<kparam_string*>(&fw_path_param)};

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
