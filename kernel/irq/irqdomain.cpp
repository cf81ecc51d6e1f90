// Interrupt domains: the reverse map from hardware numbers to interrupt
// numbers, a linear array for small numbers and a radix tree beyond.
#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/irqdomain.h>
#include <ulvek/kernel.h>
#include <ulvek/mutex.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>

#include "internals.h"

// Translates an interrupt controller's own line numbers into the kernel's interrupt numbers and
// back. A controller registers a domain; a mapping then allocates a number, writes the domain and
// hardware number into its irq_data, lets the controller's map callback set it up and fills the
// reverse map. Disposing of a mapping takes these steps back before the number is freed.
// Throughout, interrupt number 0 means no mapping. Where both mutexes are needed, the domain mutex
// is taken before the tree mutex.
irq_domain* irq_default_domain;

namespace {
LIST_HEAD(irq_domain_list);
DEFINE_MUTEX(irq_domain_mutex);    // guards the list, the default domain and associations
DEFINE_MUTEX(revmap_trees_mutex);  // guards tree insertions and deletions
}  // namespace

// The linear map is allocated as a tail of size entries behind the domain, and zeroing makes each
// one read as unmapped. Hardware numbers from size up to hw_limit go into the radix tree.
irq_domain* __irq_domain_add(void* node, int size, u32 hw_limit, int direct_limit, const irq_domain_ops* ops,
                             void* host_data) {
    auto* domain = static_cast<irq_domain*>(kzalloc(sizeof(irq_domain) + sizeof(u32) * size, GFP_KERNEL));
    if (WARN_ON(!domain)) return nullptr;
    INIT_RADIX_TREE(&domain->tree_map, GFP_KERNEL);
    domain->ops = ops;
    domain->owner_data = host_data;
    domain->dt_node = node;
    domain->hw_limit = hw_limit;
    domain->linear_size = size;
    domain->direct_limit = direct_limit;
    mutex_guard g(&irq_domain_mutex);
    // Linked in last, so that irq_find_host cannot meet a domain whose fields are still unset.
    list_add(&domain->link, &irq_domain_list);
    return domain;
}

void irq_domain_remove(irq_domain* domain) {
    {
        mutex_guard g(&irq_domain_mutex);
        // Mappings must be disposed of beforehand. A leftover tree entry only warns, and the
        // domain is freed all the same.
        WARN_ON(domain->tree_map.root_entry);
        list_del(&domain->link);
        if (irq_default_domain == domain) irq_default_domain = nullptr;
    }
    kfree(domain);
}

// With first_irq 0 nothing is mapped yet and numbers are assigned on demand. Otherwise a size of
// 16 and first_irq 32 pair hardware 0 to 15 with interrupts 32 to 47. The numbers are not
// allocated here.
irq_domain* irq_domain_add_simple(void* node, unsigned int size, unsigned int first_irq,
                                  const irq_domain_ops* ops, void* host_data) {
    irq_domain* domain = __irq_domain_add(node, size, size, 0, ops, host_data);
    if (domain && first_irq > 0) irq_domain_associate_many(domain, first_irq, 0, size);
    return domain;
}

// The map is sized from zero so the hardware number can index it directly. With size 16,
// first_hwirq 16 and first_irq 32 it has 32 entries: 16 to 31 lead to interrupts 32 to 47, and the
// lower half stays empty.
irq_domain* irq_domain_add_legacy(void* node, unsigned int size, unsigned int first_irq, u32 first_hwirq,
                                  const irq_domain_ops* ops, void* host_data) {
    irq_domain* domain =
        __irq_domain_add(node, first_hwirq + size, first_hwirq + size, 0, ops, host_data);
    if (domain) irq_domain_associate_many(domain, first_irq, first_hwirq, size);
    return domain;
}

irq_domain* irq_find_host(void* node) {
    mutex_guard g(&irq_domain_mutex);
    irq_domain* h;
    list_for_each_entry(h, &irq_domain_list, link) {
        // A match callback replaces the node comparison altogether. Without one, a domain that has
        // no node is never found.
        int rc = h->ops->match ? h->ops->match(h, node) : (h->dt_node && h->dt_node == node);
        if (rc) return h;
    }
    return nullptr;
}

void irq_set_default_host(irq_domain* domain) { irq_default_domain = domain; }

void irq_domain_disassociate(irq_domain* domain, unsigned int irq) {
    irq_data* data = irq_get_irq_data(irq);
    if (WARN(!data || data->owner_domain != domain, "virq%i doesn't exist; cannot disassociate\n", irq))
        return;
    // Saved now because the field is cleared before the reverse map entry is looked up.
    unsigned long hwirq = data->hw_number;
    // The order matters: new requests are refused first, then the flow handler is removed, and
    // synchronize_irq waits for handlers still running before the controller's unmap takes the
    // line apart.
    irq_set_status_flags(irq, IRQ_NOREQUEST);
    irq_set_chip_and_handler_name(irq, nullptr, nullptr, nullptr);
    synchronize_irq(irq);
    if (domain->ops->unmap) domain->ops->unmap(domain, irq);
    smp_mb();
    data->owner_domain = nullptr;
    data->hw_number = 0;
    // The same test as in irq_domain_associate, so the entry is removed from the place where it
    // was stored.
    if (hwirq < domain->linear_size) {
        domain->linear_map[hwirq] = 0;
    } else {
        mutex_guard g(&revmap_trees_mutex);
        radix_tree_delete(&domain->tree_map, hwirq);
    }
}

// Pairs an already allocated number with a hardware number. On any error the owner and hardware
// number are clear again or were never set, so the caller may simply free the number.
int irq_domain_associate(irq_domain* domain, unsigned int virq, unsigned long hwirq) {
    irq_data* data = irq_get_irq_data(virq);
    if (WARN(hwirq >= domain->hw_limit, "error: hwirq 0x%x is too large for %s\n", static_cast<int>(hwirq),
             domain->name))
        return -EINVAL;
    if (WARN(!data, "error: virq%i is not allocated", virq)) return -EINVAL;
    if (WARN(data->owner_domain, "error: virq%i is already associated", virq)) return -EINVAL;
    {
        mutex_guard g(&irq_domain_mutex);
        // Filled in before map is called, so the callback can already read both from the irq_data.
        data->hw_number = static_cast<u32>(hwirq);
        data->owner_domain = domain;
        if (domain->ops->map) {
            int ret = domain->ops->map(domain, virq, hwirq);
            if (ret) {
                // A controller can refuse a line with EPERM without a message; the refusal is
                // still returned.
                if (ret != -EPERM)
                    pr_info("irq: %s didn't like hwirq-0x%lx to VIRQ%i mapping (rc=%d)\n", domain->name, hwirq,
                            virq, ret);
                data->owner_domain = nullptr;
                data->hw_number = 0;
                return ret;
            }
            // An unnamed domain takes the name of the first chip that a map callback installs.
            if (!domain->name && data->chip) domain->name = data->chip->name;
        }
        if (hwirq < domain->linear_size) {
            domain->linear_map[hwirq] = virq;
        } else {
            int ret;
            {
                mutex_guard t(&revmap_trees_mutex);
                ret = radix_tree_insert(&domain->tree_map, hwirq, data);
            }
            // No reverse entry (out of memory, or the number is another
            // line's): the line must not stay half associated, or disposing
            // of it would drop the other line's entry.
            if (ret) {
                if (domain->ops->unmap) domain->ops->unmap(domain, virq);
                data->owner_domain = nullptr;
                data->hw_number = 0;
                return ret;
            }
        }
    }
    // Requests are allowed only now, when the chip is set up and the reverse entry exists.
    irq_clear_status_flags(virq, IRQ_NOREQUEST);
    return 0;
}

// A pair that fails does not stop those after it, and the caller is not told.
void irq_domain_associate_many(irq_domain* domain, unsigned int irq_base, unsigned long hwirq_base, int count) {
    for (int i = 0; i < count; i++) if (irq_domain_associate(domain, irq_base + i, hwirq_base + i)) continue;
}

// For controllers where the hardware number is the interrupt number itself. Returns 0 on failure.
unsigned int irq_create_direct_mapping(irq_domain* domain) {
    if (!domain) domain = irq_default_domain;
    int virq = irq_alloc_desc_from(1, 0);
    // The allocator knows no upper bound, so a number that is too high is given back: with a limit
    // of 16, getting 16 fails, while 15 is usable.
    if (virq <= 0 || static_cast<u32>(virq) >= domain->direct_limit) {
        pr_err("irq: ERROR: no free irqs available below %i maximum\n", domain->direct_limit);
        if (virq > 0) irq_free_descs(virq, 1);
        return 0;
    }
    if (irq_domain_associate(domain, virq, virq)) {
        irq_free_descs(virq, 1);
        return 0;
    }
    return virq;
}

unsigned int irq_create_mapping(irq_domain* domain, unsigned long hwirq) {
    if (!domain) domain = irq_default_domain;
    if (!domain) {
        WARN(1, "%s(, %lx) called with NULL domain\n", "irq_create_mapping", hwirq);
        return 0;
    }
    // Asking again for a mapped hardware number returns the existing interrupt and allocates
    // nothing.
    unsigned int virq = irq_find_mapping(domain, hwirq);
    if (virq) return virq;
    // Tries to keep the two numbers alike. If NR_IRQS were 256, hardware 260 would start the
    // search at 4, and 512 would give 0, raised to 1 because 0 means failure.
    unsigned int hint = hwirq % NR_IRQS;
    if (!hint) hint++;
    int v = irq_alloc_desc_from(hint, 0);
    // Nothing was free from the hint upwards, so search again from 1. With a hint of 1 that search
    // has already been made.
    if (v <= 0 && hint > 1) v = irq_alloc_desc_from(1, 0);
    if (v <= 0) return 0;
    if (irq_domain_associate(domain, v, hwirq)) {
        irq_free_descs(v, 1);
        return 0;
    }
    return v;
}

// The range must be wholly free: one taken number makes the allocation fail and nothing is
// associated.
int irq_create_strict_mappings(irq_domain* domain, unsigned int irq_base, unsigned long hwirq_base, int count) {
    int ret = __irq_alloc_descs(irq_base, irq_base, count, 0, nullptr);
    if (ret < 0) return ret;
    irq_domain_associate_many(domain, irq_base, hwirq_base, count);
    return 0;
}

unsigned int irq_create_of_mapping(of_phandle_args* spec) {
    irq_domain* domain = spec->np ? irq_find_host(spec->np) : irq_default_domain;
    if (!domain) {
        pr_warn("irq: no irq domain found for %s !\n", "<no-node>");
        return 0;
    }
    unsigned long hwirq;
    unsigned int type = IRQ_TRIGGER_NONE;
    // Without a translator the first cell is taken as the hardware number and no trigger type is
    // asked for.
    if (!domain->ops->xlate) {
        hwirq = spec->args[0];
    } else if (domain->ops->xlate(domain, spec->np, spec->args, spec->args_count, &hwirq, &type)) {
        return 0;
    }
    unsigned int virq = irq_create_mapping(domain, hwirq);
    if (!virq) return virq;
    irq_data* d = irq_get_irq_data(virq);
    // A specifier without a type keeps the trigger the line already has, and one that names the
    // current type causes no call to the chip.
    if (type != IRQ_TRIGGER_NONE && type != (d ? irqd_get_trigger_type(d) : 0)) irq_set_irq_type(virq, type);
    return virq;
}

void irq_dispose_mapping(unsigned int virq) {
    irq_data* data = irq_get_irq_data(virq);
    if (!virq || !data) return;
    // Read before disassociating, which clears it. The number is freed last, once the reverse map
    // no longer leads to it.
    irq_domain* domain = data->owner_domain;
    if (WARN_ON(!domain)) return;
    irq_domain_disassociate(domain, virq);
    irq_free_descs(virq, 1);
}

unsigned int irq_find_mapping(irq_domain* domain, unsigned long hwirq) {
    if (!domain) domain = irq_default_domain;
    if (!domain) return 0;
    // Below the direct limit the number may be its own interrupt, but only if that irq_data names
    // this domain and the same hardware number. Otherwise the ordinary maps decide.
    if (hwirq < domain->direct_limit) {
        irq_data* data = irq_get_irq_data(hwirq);
        if (data && data->owner_domain == domain && data->hw_number == hwirq) return hwirq;
    }
    if (hwirq < domain->linear_size) return domain->linear_map[hwirq];
    // The tree stores the irq_data and not the number, unlike the linear map.
    auto* data = static_cast<irq_data*>(radix_tree_lookup(&domain->tree_map, hwirq));
    return data ? data->number : 0;
}

// Gives null for an interrupt that belongs to another domain, so a controller cannot pick up a
// foreign line's data.
irq_data* irq_domain_get_irq_data(irq_domain* domain, unsigned int virq) {
    irq_data* d = irq_get_irq_data(virq);
    return d && d->owner_domain == domain ? d : nullptr;
}

int irq_domain_xlate_onecell(irq_domain*, void*, const u32* intspec, unsigned int intsize,
                             unsigned long* out_hwirq, unsigned int* out_type) {
    // Checked before the cell is read; on failure the outputs stay unwritten.
    if (WARN_ON(intsize < 1)) return -EINVAL;
    *out_hwirq = intspec[0];
    *out_type = IRQ_TRIGGER_NONE;
    return 0;
}

// Needs both cells. Bits of the second outside the trigger mask are dropped, so flags stored
// beside the type do not reach irq_set_irq_type.
int irq_domain_xlate_twocell(irq_domain*, void*, const u32* intspec, unsigned int intsize,
                             unsigned long* out_hwirq, unsigned int* out_type) {
    if (WARN_ON(intsize < 2)) return -EINVAL;
    *out_hwirq = intspec[0];
    *out_type = intspec[1] & IRQ_TRIGGER_MASK;
    return 0;
}

int irq_domain_xlate_onetwocell(irq_domain*, void*, const u32* intspec, unsigned int intsize,
                                unsigned long* out_hwirq, unsigned int* out_type) {
    if (WARN_ON(intsize < 1)) return -EINVAL;
    *out_hwirq = intspec[0];
    *out_type = intsize > 1 ? intspec[1] : IRQ_TRIGGER_NONE;
    return 0;
}
