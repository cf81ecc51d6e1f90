// Wake-up sources of standby: drivers register a source with enable,
// disable and poll operations; the standby loop arms them before the chip
// sleeps and asks them afterwards whether it was theirs that woke it.
#include <asm/atomic.h>
#include <asm/brcmstb.h>
#include <ulvek/brcmstb.h>
#include <ulvek/brcmstb_pm.h>
#include <ulvek/export.h>
#include <ulvek/init.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/spinlock.h>
#include <ulvek/string.h>

namespace {

// The wake-up controller's two groups, each +0 status, +8 clear, +0xC mask
// status, +0x10 mask set, +0x14 mask clear.
constexpr u32 WAKE_GROUP[2] = {0x408440, 0x408458};
constexpr u32 WAKE_STATUS = 0x0, WAKE_CLEAR = 0x8, WAKE_MASK_STATUS = 0xC, WAKE_MASK_SET = 0x10,
              WAKE_MASK_CLEAR = 0x14;
constexpr u32 WAKE_TIMER_BIT = 1u << 3;

struct brcm_wakeup_source {
    const brcm_wakeup_ops* ops;
    void* cookie;
    list_link list;
    atomic_t ref;
    char name[16];
};

struct brcm_wakeup_control {
    spinlock lock;  // guards: head (walks and changes)
    list_link head;
};
constinit brcm_wakeup_control bwc = {SPINLOCK_UNLOCKED, LIST_HEAD_INIT(bwc.head)};

brcm_wakeup_source* find_source(const brcm_wakeup_ops* ops, void* cookie) {
    brcm_wakeup_source* s;
    list_for_each_entry(s, &bwc.head, list) if (s->ops == ops && s->cookie == cookie) return s;
    return nullptr;
}

int brcm_pm_timer_wakeup_enable(void*) {
    if (brcm_pm_standby_flags & BRCM_STANDBY_TIMER) brcm_pm_wakeup_source_enable(WAKE_TIMER_BIT, 1);
    return 0;
}

int brcm_pm_timer_wakeup_disable(void*) {
    brcm_pm_wakeup_source_enable(WAKE_TIMER_BIT, 0);
    return 0;
}

int brcm_pm_timer_wakeup_poll(void*) {
    int ev = brcm_pm_wakeup_get_status(WAKE_TIMER_BIT);
    printk(KERN_DEBUG "%s:  %d\n", "brcm_pm_timer_wakeup_poll", ev);
    return ev;
}

int __init brcm_pm_wakeup_init() {
    INIT_LIST_HEAD(&bwc.head);
    return 0;
}
early_initcall(brcm_pm_wakeup_init);

}  // namespace

constinit const brcm_wakeup_ops brcm_timer_wakeup_ops = {brcm_pm_timer_wakeup_enable, brcm_pm_timer_wakeup_disable,
                                                         brcm_pm_timer_wakeup_poll};

int brcm_pm_wakeup_register(const brcm_wakeup_ops* ops, void* cookie, const char* name) {
    // The source is looked up without the lock: registrations come from
    // driver set-up, which does not race with unregistering the same pair.
    if (brcm_wakeup_source* s = find_source(ops, cookie)) {
        spin_irqsave_guard guard(&bwc.lock);
        atomic_inc(&s->ref);
        return 0;
    }
    auto* s = static_cast<brcm_wakeup_source*>(kmalloc(sizeof(brcm_wakeup_source), GFP_ATOMIC));
    if (!s) return -1;
    s->ops = ops;
    s->cookie = cookie;
    atomic_set(&s->ref, 1);
    strncpy(s->name, name ? name : "", sizeof(s->name));  // only stored, never printed
    spin_irqsave_guard guard(&bwc.lock);
    list_add_tail(&s->list, &bwc.head);
    return 0;
}
EXPORT_SYMBOL(brcm_pm_wakeup_register);

int brcm_pm_wakeup_unregister(const brcm_wakeup_ops* ops, void* cookie) {
    spin_irqsave_guard guard(&bwc.lock);
    brcm_wakeup_source *s, *next;
    list_for_each_entry_safe(s, next, &bwc.head, list) {
        if (s->ops != ops || s->cookie != cookie) continue;
        if (atomic_dec_and_test(&s->ref)) {
            list_del(&s->list);
            kfree(s);
        }
    }
    return 0;
}
EXPORT_SYMBOL(brcm_pm_wakeup_unregister);

bool brcm_pm_wakeup_listed(const brcm_wakeup_ops* ops, void* cookie) {
    spin_irqsave_guard guard(&bwc.lock);
    return find_source(ops, cookie) != nullptr;
}

void brcm_pm_wakeup_source_enable(u32 bits, int enable) {
    if (enable) {
        for (u32 g : WAKE_GROUP) BDEV_WR_RB(g + WAKE_CLEAR, bits);
        for (u32 g : WAKE_GROUP) BDEV_WR_RB(g + WAKE_MASK_CLEAR, bits);
    } else {
        for (u32 g : WAKE_GROUP) BDEV_WR_RB(g + WAKE_MASK_SET, bits);
    }
}
EXPORT_SYMBOL(brcm_pm_wakeup_source_enable);

int brcm_pm_wakeup_get_status(u32 bits) {
    u32 pending = BDEV_RD(WAKE_GROUP[0] + WAKE_STATUS) & ~BDEV_RD(WAKE_GROUP[0] + WAKE_MASK_STATUS);
    return (pending & bits) ? 1 : 0;
}
EXPORT_SYMBOL(brcm_pm_wakeup_get_status);

u32 brcm_pm_wakeup_mask_status() { return BDEV_RD(WAKE_GROUP[0] + WAKE_MASK_STATUS); }

u32 brcm_pm_wakeup_unclaimed(u32 mask_before) {
    return BDEV_RD(WAKE_GROUP[0] + WAKE_STATUS) & ~(mask_before | BDEV_RD(WAKE_GROUP[0] + WAKE_MASK_STATUS));
}

void brcm_pm_wakeup_call(brcm_wakeup_call which, int* any) {
    spin_irqsave_guard guard(&bwc.lock);
    brcm_wakeup_source* s;
    list_for_each_entry(s, &bwc.head, list) {
        int (*fn)(void*) = which == brcm_wakeup_call::enable    ? s->ops->enable
                           : which == brcm_wakeup_call::disable ? s->ops->disable
                                                                : s->ops->poll;
        if (!fn) continue;
        int r = fn(s->cookie);
        if (any) *any |= r;
    }
}
