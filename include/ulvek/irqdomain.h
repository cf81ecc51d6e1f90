// Interrupt domains: a controller's own line numbers (hardware numbers)
// translated to interrupt numbers and back.
#pragma once

#include <ulvek/irq.h>
#include <ulvek/list.h>
#include <ulvek/radix-tree.h>

struct irq_domain;

struct irq_domain_ops {
    int (*match)(irq_domain* d, void* node);
    int (*map)(irq_domain* d, unsigned int virq, unsigned long hw);
    void (*unmap)(irq_domain* d, unsigned int virq);
    int (*xlate)(irq_domain* d, void* node, const u32* intspec, unsigned int intsize,
                 unsigned long* out_hwirq, unsigned int* out_type);
};

struct irq_domain {
    list_link link;
    const char* name;
    const irq_domain_ops* ops;
    void* owner_data;
    void* dt_node;
    u32 hw_limit;
    u32 direct_limit;
    u32 linear_size;
    radix_tree_root tree_map;
    u32 linear_map[];
};

// A firmware interrupt specifier: node, count of words, the words.
struct of_phandle_args {
    void* np;
    int args_count;
    u32 args[16];
};

extern "C" {
extern irq_domain* irq_default_domain;

irq_domain* __irq_domain_add(void* node, int size, u32 hw_limit, int direct_limit,
                             const irq_domain_ops* ops, void* host_data);
irq_domain* irq_domain_add_simple(void* node, unsigned int size, unsigned int first_irq,
                                  const irq_domain_ops* ops, void* host_data);
irq_domain* irq_domain_add_legacy(void* node, unsigned int size, unsigned int first_irq,
                                  u32 first_hwirq, const irq_domain_ops* ops, void* host_data);
void irq_domain_remove(irq_domain* domain);
void irq_set_default_host(irq_domain* domain);
irq_domain* irq_find_host(void* node);
int __must_check irq_domain_associate(irq_domain* domain, unsigned int virq, unsigned long hwirq);
void irq_domain_associate_many(irq_domain* domain, unsigned int irq_base, unsigned long hwirq_base,
                               int count);
void irq_domain_disassociate(irq_domain* domain, unsigned int irq);
unsigned int irq_create_mapping(irq_domain* domain, unsigned long hwirq);
int irq_create_strict_mappings(irq_domain* domain, unsigned int irq_base, unsigned long hwirq_base,
                               int count);
unsigned int irq_create_direct_mapping(irq_domain* domain);
unsigned int irq_create_of_mapping(of_phandle_args* spec);
void irq_dispose_mapping(unsigned int virq);
unsigned int irq_find_mapping(irq_domain* domain, unsigned long hwirq);
irq_data* irq_domain_get_irq_data(irq_domain* domain, unsigned int virq);
int irq_domain_xlate_onecell(irq_domain* d, void* node, const u32* intspec, unsigned int intsize,
                             unsigned long* out_hwirq, unsigned int* out_type);
int irq_domain_xlate_twocell(irq_domain* d, void* node, const u32* intspec, unsigned int intsize,
                             unsigned long* out_hwirq, unsigned int* out_type);
int irq_domain_xlate_onetwocell(irq_domain* d, void* node, const u32* intspec, unsigned int intsize,
                                unsigned long* out_hwirq, unsigned int* out_type);
}
