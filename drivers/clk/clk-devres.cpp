// Clock handles tied to a driver's binding: put when the driver detaches.
#include <ulvek/bug.h>
#include <ulvek/clk.h>
#include <ulvek/device.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/slab.h>

void devm_clk_release(device*, void* res) { clk_put(*static_cast<clk**>(res)); }

int devm_clk_match(device*, void* res, void* data) {
    auto* p = static_cast<clk**>(res);
    if (WARN_ON(!p || !*p)) return 0;
    return *p == data;
}

clk* devm_clk_get(device* dev, const char* id) {
    auto* p = static_cast<clk**>(devres_alloc(devm_clk_release, sizeof(clk*), GFP_KERNEL));
    if (!p) return static_cast<clk*>(ERR_PTR(-ENOMEM));
    clk* c = clk_get(dev, id);
    if (IS_ERR(c)) {
        devres_free(p);
        return c;
    }
    *p = c;
    devres_add(dev, p);
    return c;
}

void devm_clk_put(device* dev, clk* c) {
    WARN_ON(devres_release(dev, devm_clk_release, devm_clk_match, c));
}
