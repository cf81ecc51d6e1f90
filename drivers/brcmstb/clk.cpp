// The chip's clocks: a fixed table of named clocks whose enable and disable
// gate the blocks behind them (the Ethernet MAC and the USB host by register
// sequences; the others only count or arm wake-on-LAN). With "nopm" the
// counts still move but the hardware is left alone.
#include <asm/brcmstb.h>
#include <ulvek/brcmstb.h>
#include <ulvek/bug.h>
#include <ulvek/clk.h>
#include <ulvek/delay.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/init.h>
#include <ulvek/platform_device.h>
#include <ulvek/printk.h>
#include <ulvek/spinlock.h>
#include <ulvek/string.h>

extern "C" {
u32 brcm_pm_flags;
int suspend_state;
}

namespace {

// Clock and power gating registers of the Ethernet and USB blocks.
constexpr u32 GENET_CLK_GATE = 0x4200F8;
constexpr u32 GENET_CLK_GATE_1 = 0x4200FC;
constexpr u32 GENET_PWR = 0x420210;
constexpr u32 GENET_CLK_EN = 0x420214;
constexpr u32 GENET_WOL = 0x420218;
constexpr u32 USB_CLK_GATE = 0x420338;
constexpr u32 USB_PWR = 0x42033C;
constexpr u32 USB_PLL = 0x420348;
constexpr u32 USB_CTRL_SETUP = 0x480200;
constexpr u32 USB_CTRL_PLL = 0x480204;
constexpr u32 USB_CTRL_EBRIDGE = 0x48020C;

constexpr int kSuspendS3 = 3;

// Writes without a read-back (the sequences say which ones need it).
void set_bits(u32 reg, u32 bits) { BDEV_WR(reg, BDEV_RD(reg) | bits); }
void clear_bits(u32 reg, u32 bits) { BDEV_WR(reg, BDEV_RD(reg) & ~bits); }

void genet_disable(u32 flags) {
    flags |= brcm_pm_flags;
    printk(KERN_DEBUG "%s %02x\n", __func__, flags & 0xff);
    if (flags & BRCM_PM_FLAG_ENET_WOL) {
        BDEV_SET_RB(GENET_WOL, 1u << 1);
        BDEV_SET_RB(GENET_WOL, 1u << 0);
        set_bits(GENET_PWR, 0xB);
        clear_bits(GENET_CLK_EN, 0x1C7);
        BDEV_SET_RB(GENET_CLK_GATE, 1u << 12);
        BDEV_SET_RB(GENET_CLK_GATE, 1u << 0);
        return;
    }
    BDEV_UNSET_RB(GENET_CLK_EN, 1u << 8);
    BDEV_UNSET_RB(GENET_CLK_EN, 1u << 7);
    set_bits(GENET_PWR, 0xF);
    BDEV_SET_RB(GENET_CLK_GATE, 1u << 12);
    BDEV_SET_RB(GENET_CLK_GATE, 1u << 0);
    BDEV_SET_RB(GENET_CLK_GATE_1, 1u << 12);
    BDEV_SET_RB(GENET_CLK_GATE_1, 1u << 0);
}

void genet_enable(u32 flags) {
    flags |= brcm_pm_flags;
    printk(KERN_DEBUG "%s %02x\n", __func__, flags & 0xff);
    if (flags & BRCM_PM_FLAG_ENET_WOL) {
        BDEV_UNSET_RB(GENET_CLK_GATE, 1u << 0);
        BDEV_UNSET_RB(GENET_CLK_GATE, 1u << 12);
        set_bits(GENET_CLK_EN, 0x1C7);
        clear_bits(GENET_PWR, 0xB);
        BDEV_UNSET_RB(GENET_WOL, 1u << 1);
        BDEV_UNSET_RB(GENET_WOL, 1u << 0);
        return;
    }
    BDEV_UNSET_RB(GENET_CLK_GATE, 1u << 0);
    BDEV_UNSET_RB(GENET_CLK_GATE, 1u << 12);
    BDEV_UNSET_RB(GENET_CLK_GATE_1, 1u << 0);
    BDEV_UNSET_RB(GENET_CLK_GATE_1, 1u << 12);
    clear_bits(GENET_PWR, 0xF);
    BDEV_SET_RB(GENET_CLK_EN, 1u << 8);
    BDEV_SET_RB(GENET_CLK_EN, 1u << 7);
}

// The two USB host words an S3 power-down loses.
constinit u32 usb_cfg[2];

void usb_disable(u32 flags) {
    flags |= brcm_pm_flags;
    printk(KERN_DEBUG "%s %02x\n", __func__, flags & 0xff);
    if (suspend_state == kSuspendS3) {
        usb_cfg[0] = BDEV_RD(USB_CTRL_SETUP);
        usb_cfg[1] = BDEV_RD(USB_CTRL_EBRIDGE);
    }
    BDEV_UNSET_RB(USB_CTRL_PLL, 1u << 28);
    BDEV_SET_RB(USB_CTRL_PLL, 1u << 31);
    BDEV_SET_RB(USB_PLL, 3);
    BDEV_SET_RB(USB_CLK_GATE, 1u << 0);
    BDEV_UNSET_RB(USB_PWR, 1u << 1);
    BDEV_UNSET_RB(USB_PWR, 1u << 0);
}

void usb_enable(u32 flags) {
    flags |= brcm_pm_flags;
    printk(KERN_DEBUG "%s %02x\n", __func__, flags & 0xff);
    BDEV_SET_RB(USB_PWR, 1u << 1);
    BDEV_SET_RB(USB_PWR, 1u << 0);
    BDEV_UNSET_RB(USB_CLK_GATE, 1u << 0);
    BDEV_WR_RB(USB_PLL, (BDEV_RD(USB_PLL) & ~3u) | 2);
    udelay(10);
    BDEV_UNSET_RB(USB_PLL, 3);
    BDEV_UNSET_RB(USB_CTRL_PLL, 1u << 31);
    BDEV_SET_RB(USB_CTRL_PLL, 1u << 28);
    if (suspend_state == kSuspendS3) {
        printk(KERN_DEBUG "Restoring USB HC state from S3 suspend\n");
        BDEV_WR_RB(USB_CTRL_SETUP, usb_cfg[0]);
        BDEV_WR_RB(USB_CTRL_EBRIDGE, usb_cfg[1]);
        for (int ms = 0; ms < 500; ms++) udelay(1000);
        bchip_usb_init();
    }
}

void enet_wol_disable(u32) { brcm_pm_flags &= ~BRCM_PM_FLAG_ENET_WOL; }
void enet_wol_enable(u32) { brcm_pm_flags |= BRCM_PM_FLAG_ENET_WOL; }
void moca_wol_disable(u32) { brcm_pm_flags &= ~BRCM_PM_FLAG_MOCA_WOL; }
void moca_wol_enable(u32) { brcm_pm_flags |= BRCM_PM_FLAG_MOCA_WOL; }
int no_rate(unsigned long) { return -ENOENT; }

enum clk_index { SATA, ENET, MOCA, USB, MOCA_GENET, NETWORK, ENET_WOL, MOCA_WOL, MOCA_PHY, MOCA_CPU, NR_CLKS };

// Search order is table order: a lookup takes the first name the id prefixes.
constinit clk brcm_clk_table[NR_CLKS] = {
    {.name = "sata"},
    {.name = "enet", .parent = &brcm_clk_table[NETWORK], .disable = genet_disable,
     .enable = genet_enable},
    {.name = "moca", .parent = &brcm_clk_table[MOCA_GENET]},
    {.name = "usb", .disable = usb_disable, .enable = usb_enable},
    {.name = "moca_genet", .parent = &brcm_clk_table[NETWORK]},
    {.name = "network"},
    {.name = "enet-wol", .disable = enet_wol_disable, .enable = enet_wol_enable},
    {.name = "moca-wol", .disable = moca_wol_disable, .enable = moca_wol_enable},
    {.name = "moca-phy", .set_rate = no_rate},
    {.name = "moca-cpu", .set_rate = no_rate},
};

// Clocks added at run time; nothing adds any on this board.
constinit LIST_HEAD(brcm_dyn_clk_list);

constinit spinlock brcm_pm_clk_lock = SPINLOCK_UNLOCKED;  // guards: counts, parents, callbacks, rates

bool bad_clk(const clk* c) { return !c || IS_ERR(c); }

void __clk_enable(clk* c, u32 flags) {
    if (WARN_ON(c->refcnt < 0)) return;
    if (++c->refcnt != 1 || !brcm_pm_enabled) return;
    if (c->parent) __clk_enable(c->parent, flags | c->flags);
    printk(KERN_DEBUG "%s: %s [%d]\n", __func__, c->name, c->refcnt);
    if (c->enable) c->enable(flags | c->flags);
}

void __clk_disable(clk* c, u32 flags) {
    // Callers balance enables and disables; an extra disable stays at 0.
    if (c->refcnt == 0) return;
    if (--c->refcnt != 0 || !brcm_pm_enabled) return;
    printk(KERN_DEBUG "%s: %s [%d]\n", __func__, c->name, 0);
    if (c->disable) c->disable(flags | c->flags);
    if (c->parent) __clk_disable(c->parent, flags | c->flags);
}

int nopm_setup(char*) {
    brcm_pm_enabled = 0;
    return 0;
}

}  // namespace

__setup("nopm", nopm_setup);

clk* brcm_pm_clk_find(const char* name) {
    if (!name) return nullptr;
    size_t len = strlen(name);
    for (clk& c : brcm_clk_table)
        if (!strncmp(c.name, name, len)) return &c;
    for (clk* c : list_entries<&clk::link>(&brcm_dyn_clk_list))
        if (!strncmp(c->name, name, len)) return c;
    return nullptr;
}

// The second GENET's "enet" clocks are the MoCA ones.
clk* clk_get(device* dev, const char* id) {
    clk* c = nullptr;
    if (id && dev && !strncmp(id, "enet", 4) && dev->bus == &platform_bus_type &&
        to_platform_device(dev)->id == 1)
        c = strstr(id, "-wol") ? &brcm_clk_table[MOCA_WOL] : &brcm_clk_table[MOCA];
    if (!c) c = brcm_pm_clk_find(id);
    return c ? c : static_cast<clk*>(ERR_PTR(-ENOENT));
}
EXPORT_SYMBOL(clk_get);

void clk_put(clk*) {}
EXPORT_SYMBOL(clk_put);

int clk_enable(clk* c) {
    if (bad_clk(c)) return -EINVAL;
    spin_irqsave_guard g(&brcm_pm_clk_lock);
    __clk_enable(c, 0);
    return 0;
}
EXPORT_SYMBOL(clk_enable);

void clk_disable(clk* c) {
    if (bad_clk(c)) return;
    spin_irqsave_guard g(&brcm_pm_clk_lock);
    __clk_disable(c, 0);
}
EXPORT_SYMBOL(clk_disable);

unsigned long clk_get_rate(clk* c) { return c ? c->rate : 0; }
EXPORT_SYMBOL(clk_get_rate);

int clk_set_rate(clk* c, unsigned long rate) {
    if (bad_clk(c) || !c->set_rate) return -EINVAL;
    spin_irqsave_guard g(&brcm_pm_clk_lock);
    int ret = c->set_rate(rate);
    if (!ret) c->rate = static_cast<u32>(rate);
    return ret;
}
EXPORT_SYMBOL(clk_set_rate);

int clk_set_parent(clk* c, clk* parent) {
    if (bad_clk(c)) return -EINVAL;
    spin_irqsave_guard g(&brcm_pm_clk_lock);
    c->parent = parent;
    return 0;
}
EXPORT_SYMBOL(clk_set_parent);

clk* clk_get_parent(clk* c) { return bad_clk(c) ? nullptr : c->parent; }
EXPORT_SYMBOL(clk_get_parent);

int brcm_pm_register_cb(const char* name, brcm_pm_cb_t cb, void* cookie) {
    clk* c = brcm_pm_clk_find(name);
    if (!c) return -ENOENT;
    spin_irqsave_guard g(&brcm_pm_clk_lock);
    c->callback = cb;
    c->cookie = cookie;
    return 0;
}
EXPORT_SYMBOL(brcm_pm_register_cb);

int brcm_pm_unregister_cb(const char* name) {
    clk* c = brcm_pm_clk_find(name);
    if (!c) return -ENOENT;
    spin_irqsave_guard g(&brcm_pm_clk_lock);
    c->callback = nullptr;
    c->cookie = nullptr;
    return 0;
}
EXPORT_SYMBOL(brcm_pm_unregister_cb);

int brcm_pm_clk_notify(const char* name, int event) {
    clk* c = brcm_pm_clk_find(name);
    if (!c) return -ENOENT;
    brcm_pm_cb_t cb;
    void* cookie;
    {
        spin_irqsave_guard g(&brcm_pm_clk_lock);
        cb = c->callback;
        cookie = c->cookie;
    }
    return cb ? cb(event, cookie) : -EINVAL;
}

void brcm_pm_sata3(int on) {
    spin_irqsave_guard g(&brcm_pm_clk_lock);
    if (on)
        __clk_enable(&brcm_clk_table[SATA], 0);
    else
        __clk_disable(&brcm_clk_table[SATA], 0);
}
EXPORT_SYMBOL(brcm_pm_sata3);
