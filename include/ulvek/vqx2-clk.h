// Clocks a video bridge provides to the sub-device drivers that consume
// them (a sensor's master clock), without a general clock framework: the
// provider registers a clock under the consumer device's name.
#pragma once

#include <asm/atomic.h>
#include <ulvek/list.h>
#include <ulvek/mutex.h>
#include <ulvek/types.h>

struct device;
struct module;
struct vqx2_clock;

struct vqx2_clock_ops {
    module* provider_module;
    int (*switch_on)(vqx2_clock* clk);
    void (*switch_off)(vqx2_clock* clk);
    unsigned long (*read_rate)(vqx2_clock* clk);
    int (*write_rate)(vqx2_clock* clk, unsigned long rate);
};

struct vqx2_clock {
    list_link list;
    const vqx2_clock_ops* provider_ops;
    const char* consumer_name;
    const char* clock_name;  // may be absent: the device's only clock
    int enable_count;
    ::mutex lock;  // serialises the provider's calls for this clock
    atomic_t holders;
    void* provider_priv;
};

extern "C" {
vqx2_clock* vqx2_clk_register(const vqx2_clock_ops* ops, const char* dev_name, const char* id, void* priv);
void vqx2_clk_unregister(vqx2_clock* clk);
vqx2_clock* __vqx2_clk_register_fixed(const char* dev_name, const char* id, unsigned long rate, module* owner);
void vqx2_clk_unregister_fixed(vqx2_clock* clk);
vqx2_clock* vqx2_clk_get(device* dev, const char* id);
void vqx2_clk_put(vqx2_clock* clk);
int vqx2_clk_enable(vqx2_clock* clk);
void vqx2_clk_disable(vqx2_clock* clk);
// The rate, or a negative error in the same word.
unsigned long vqx2_clk_get_rate(vqx2_clock* clk);
int vqx2_clk_set_rate(vqx2_clock* clk, unsigned long rate);
}
