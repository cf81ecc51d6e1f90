// Components: devices probed on their own that only work together. A master
// names the components it needs and is bound exactly while all are present.
#pragma once

#include <ulvek/compiler.h>
#include <ulvek/types.h>

struct device;
struct component_match;
struct component_master;

struct component_ops {
    int (*bind)(device* comp, device* master, void* data);
    void (*unbind)(device* comp, device* master, void* data);
};

struct component_master_ops {
    int (*add_components)(device* master, ::component_master* m);  // without a match list
    int (*bind)(device* master);
    void (*unbind)(device* master);
};

extern "C" {
__must_check int component_add(device* dev, const component_ops* ops);
void component_del(device* dev, const component_ops* ops);
__must_check int component_master_add(device* dev, const component_master_ops* ops);
__must_check int component_master_add_with_match(device* dev, const component_master_ops* ops,
                                                 component_match* match);
void component_master_del(device* dev, const component_master_ops* ops);
int component_master_add_child(::component_master* m, int (*compare)(device* dev, void* data), void* compare_data);
// From the master's bind and unbind, with the component lock held.
__must_check int component_bind_all(device* master_dev, void* data);
void component_unbind_all(device* master_dev, void* data);
void component_match_add(device* master, component_match** matchptr, int (*compare)(device* dev, void* data),
                         void* compare_data);
}
