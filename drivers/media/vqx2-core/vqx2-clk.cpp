// The clock registry: providers register clocks by consumer device name
// and clock id; consumers find them by their own device and switch them.
// A provider's module is pinned while a consumer is inside one of its
// operations and while the clock is on.
#include <ulvek/bug.h>
#include <ulvek/device.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/module.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/vqx2-clk.h>

namespace {

// The place the registry's two misuse warnings report, as tools that
// collect warnings know them.
constexpr const char* kSourcePlace = "drivers/media/vqx2-core/vqx2-clk";

constinit LIST_HEAD(clk_list);
constinit DEFINE_MUTEX(clk_lock);  // guards: clk_list

// Under clk_lock: the first clock of the device with this id; a clock or a
// request without id matches every clock of its device.
vqx2_clock* find(const char* dev_name, const char* id) {
    list_link* pos;
    list_for_each(pos, &clk_list) {
        vqx2_clock* c = list_entry(pos, vqx2_clock, list);
        if (strcmp(c->consumer_name, dev_name)) continue;
        if (!id || !c->clock_name || !strcmp(c->clock_name, id)) return c;
    }
    return nullptr;
}

bool listed(vqx2_clock* clk) {
    list_link* pos;
    list_for_each(pos, &clk_list) if (list_entry(pos, vqx2_clock, list) == clk) return true;
    return false;
}

const char* consumer_of(device* dev) { return dev->init_name ? dev->init_name : dev_name(dev); }

// One reference on the provider's module, for the length of a call or an
// enable.
int lock_driver(vqx2_clock* clk) {
    mutex_guard g(&clk_lock);
    if (!listed(clk)) return -ENODEV;
    if (!try_module_get(clk->provider_ops->provider_module)) return -EFAULT;
    return 0;
}

void unlock_driver(vqx2_clock* clk) { module_put(clk->provider_ops->provider_module); }

void free_clock(vqx2_clock* clk) {
    kfree(const_cast<char*>(clk->clock_name));
    kfree(const_cast<char*>(clk->consumer_name));
    kfree(clk);
}

struct vqx2_fixed_clock {
    unsigned long rate;
    vqx2_clock_ops ops;
};

unsigned long fixed_get_rate(vqx2_clock* clk) { return static_cast<vqx2_fixed_clock*>(clk->provider_priv)->rate; }

}  // namespace

vqx2_clock* vqx2_clk_register(const vqx2_clock_ops* ops, const char* dev_name, const char* id, void* priv) {
    if (!ops || !dev_name) return static_cast<vqx2_clock*>(ERR_PTR(-EINVAL));
    auto* clk = static_cast<vqx2_clock*>(kzalloc(sizeof(vqx2_clock), GFP_KERNEL));
    if (!clk) return static_cast<vqx2_clock*>(ERR_PTR(-ENOMEM));
    if (id) clk->clock_name = kstrdup(id, GFP_KERNEL);
    clk->consumer_name = kstrdup(dev_name, GFP_KERNEL);
    if ((id && !clk->clock_name) || !clk->consumer_name) {
        free_clock(clk);
        return static_cast<vqx2_clock*>(ERR_PTR(-ENOMEM));
    }
    clk->provider_ops = ops;
    clk->provider_priv = priv;
    atomic_set(&clk->holders, 0);
    mutex_init(&clk->lock);
    mutex_lock(&clk_lock);
    if (find(dev_name, id)) {
        mutex_unlock(&clk_lock);
        free_clock(clk);
        return static_cast<vqx2_clock*>(ERR_PTR(-EEXIST));
    }
    list_add_tail(&clk->list, &clk_list);
    mutex_unlock(&clk_lock);
    return clk;
}
EXPORT_SYMBOL(vqx2_clk_register);

namespace {
// True when the clock went (it had no holders).
bool unregister(vqx2_clock* clk) {
    if (atomic_read(&clk->holders)) {
        warn_slowpath_fmt(kSourcePlace, 229, "%s(): Refusing to unregister ref-counted %s:%s clock!\n",
                          "vqx2_clk_unregister", clk->consumer_name, clk->clock_name);
        return false;
    }
    mutex_lock(&clk_lock);
    list_del(&clk->list);
    mutex_unlock(&clk_lock);
    free_clock(clk);
    return true;
}
}  // namespace

void vqx2_clk_unregister(vqx2_clock* clk) { unregister(clk); }
EXPORT_SYMBOL(vqx2_clk_unregister);

vqx2_clock* __vqx2_clk_register_fixed(const char* dev_name, const char* id, unsigned long rate, module* owner) {
    auto* priv = static_cast<vqx2_fixed_clock*>(kzalloc(sizeof(vqx2_fixed_clock), GFP_KERNEL));
    if (!priv) return static_cast<vqx2_clock*>(ERR_PTR(-ENOMEM));
    priv->rate = rate;
    priv->ops.provider_module = owner;
    priv->ops.read_rate = fixed_get_rate;
    vqx2_clock* clk = vqx2_clk_register(&priv->ops, dev_name, id, priv);
    if (IS_ERR(clk)) kfree(priv);
    return clk;
}
EXPORT_SYMBOL(__vqx2_clk_register_fixed);

void vqx2_clk_unregister_fixed(vqx2_clock* clk) {
    void* priv = clk->provider_priv;
    if (unregister(clk)) kfree(priv);
}
EXPORT_SYMBOL(vqx2_clk_unregister_fixed);

vqx2_clock* vqx2_clk_get(device* dev, const char* id) {
    mutex_guard g(&clk_lock);
    vqx2_clock* clk = find(consumer_of(dev), id);
    if (!clk) return static_cast<vqx2_clock*>(ERR_PTR(-ENODEV));
    atomic_inc(&clk->holders);
    return clk;
}
EXPORT_SYMBOL(vqx2_clk_get);

void vqx2_clk_put(vqx2_clock* clk) {
    if (IS_ERR(clk)) return;
    mutex_guard g(&clk_lock);
    if (listed(clk)) atomic_dec(&clk->holders);
}
EXPORT_SYMBOL(vqx2_clk_put);

int vqx2_clk_enable(vqx2_clock* clk) {
    if (int ret = lock_driver(clk)) return ret;
    int ret = 0;
    {
        mutex_guard g(&clk->lock);
        if (++clk->enable_count == 1 && clk->provider_ops->switch_on) {
            ret = clk->provider_ops->switch_on(clk);
            if (ret < 0) clk->enable_count--;
        }
    }
    if (ret < 0) unlock_driver(clk);
    return ret;
}
EXPORT_SYMBOL(vqx2_clk_enable);

void vqx2_clk_disable(vqx2_clock* clk) {
    {
        mutex_guard g(&clk->lock);
        const int count = --clk->enable_count;
        if (count < 0) {
            warn_slowpath_fmt(kSourcePlace, 130, "Unbalanced %s() on %s:%s!\n", "vqx2_clk_disable",
                              clk->consumer_name, clk->clock_name);
            clk->enable_count++;
            return;
        }
        if (!count && clk->provider_ops->switch_off) clk->provider_ops->switch_off(clk);
    }
    unlock_driver(clk);  // the reference the matching enable took
}
EXPORT_SYMBOL(vqx2_clk_disable);

unsigned long vqx2_clk_get_rate(vqx2_clock* clk) {
    if (int ret = lock_driver(clk)) return static_cast<unsigned long>(ret);
    unsigned long rate;
    {
        mutex_guard g(&clk->lock);
        rate = clk->provider_ops->read_rate ? clk->provider_ops->read_rate(clk) : static_cast<unsigned long>(-ENOSYS);
    }
    unlock_driver(clk);
    return rate;
}
EXPORT_SYMBOL(vqx2_clk_get_rate);

int vqx2_clk_set_rate(vqx2_clock* clk, unsigned long rate) {
    if (int ret = lock_driver(clk)) return ret;
    int ret;
    {
        mutex_guard g(&clk->lock);
        ret = clk->provider_ops->write_rate ? clk->provider_ops->write_rate(clk, rate) : -ENOSYS;
    }
    unlock_driver(clk);
    return ret;
}
EXPORT_SYMBOL(vqx2_clk_set_rate);
