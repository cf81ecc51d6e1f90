// A port with no host behind it, for suites that only need its link and
// device slots: zeroed, its lock pointer set, its host link initialised.
#pragma once

#include <ulvek/libata.h>
#include <ulvek/slab.h>

inline ata_port* bare_port_new() {
    static DEFINE_SPINLOCK(host_lock);
    auto* ap = static_cast<ata_port*>(kzalloc(sizeof(ata_port), GFP_KERNEL));
    if (!ap) return nullptr;
    ap->lock = &host_lock;
    ata_link_init(ap, &ap->link, 0);
    return ap;
}
