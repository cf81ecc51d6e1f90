// The chip's clocks: lookup by prefix and by GENET instance, parents enabled
// once and disabled last, the register sequences reaching the clock block,
// wake-on-LAN choosing the Ethernet power-down, "nopm" counting only, and
// the USB glue giving its clock back when its probe fails.
#include <asm/brcmstb.h>
#include <ulvek/brcmstb.h>
#include <ulvek/clk.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/platform_device.h>

namespace {

constexpr u32 GENET_CLK_GATE_1 = 0x4200FC;
constexpr u32 GENET_CLK_EN = 0x420214;
constexpr u32 GENET_WOL = 0x420218;
constexpr u32 USB_PWR = 0x42033C;

clk* named(const char* name) { return brcm_pm_clk_find(name); }

struct reg_state {  // restores the clock block's words a case changes
    u32 off, val;
    explicit reg_state(u32 o) : off(o), val(BDEV_RD(o)) {}
    ~reg_state() { BDEV_WR_RB(off, val); }
};

}  // namespace

KTEST_SUITE(clk_get_lookup) {
    platform_device* genet0 = platform_device_register_resndata(nullptr, "kt-genet", 0, nullptr, 0, nullptr, 0);
    platform_device* genet1 = platform_device_register_resndata(nullptr, "kt-genet", 1, nullptr, 0, nullptr, 0);
    KT_ASSERT(t, !IS_ERR(genet0) && !IS_ERR(genet1));
    struct {
        device* dev;
        const char* id;
        const char* want;  // null: ERR_PTR(-ENOENT)
    } cases[] = {
        {nullptr, "moca", "moca"},          {nullptr, "en", "enet"},
        {&genet1->dev, "enet-wol", "moca-wol"}, {&genet1->dev, "enet", "moca"},
        {&genet0->dev, "enet-wol", "enet-wol"}, {&genet0->dev, "enet", "enet"},
        {&genet1->dev, "usb", "usb"},       {nullptr, "moca_g", "moca_genet"},
        {nullptr, "nosuch", nullptr},       {nullptr, nullptr, nullptr},
    };
    for (auto& c : cases) {
        clk* got = clk_get(c.dev, c.id);
        if (!c.want) {
            KT_EXPECT_EQ(t, got, static_cast<clk*>(ERR_PTR(-ENOENT)));
            continue;
        }
        KT_ASSERT(t, !IS_ERR(got));
        KT_EXPECT_STREQ(t, got->name, c.want);
    }
    platform_device_unregister(genet1);
    platform_device_unregister(genet0);
}

KTEST_SUITE(clk_enable_parents_and_sequences) {
    reg_state en(GENET_CLK_EN), g1(GENET_CLK_GATE_1), wol(GENET_WOL);
    clk* enet = clk_get(nullptr, "enet");
    clk* net = named("network");
    BDEV_WR_RB(GENET_CLK_EN, 0);
    BDEV_WR_RB(GENET_CLK_GATE_1, 0);

    KT_ASSERT(t, clk_enable(enet) == 0);
    KT_ASSERT(t, clk_enable(enet) == 0);
    KT_EXPECT_EQ(t, enet->refcnt, 2);
    KT_EXPECT_EQ(t, net->refcnt, 1);  // the parent went up once
    KT_EXPECT_EQ(t, BDEV_RD(GENET_CLK_EN) & 0x180, 0x180u);
    clk_disable(enet);
    KT_EXPECT_EQ(t, BDEV_RD(GENET_CLK_EN) & 0x180, 0x180u);
    KT_EXPECT_EQ(t, net->refcnt, 1);
    clk_disable(enet);
    KT_EXPECT_EQ(t, BDEV_RD(GENET_CLK_EN) & 0x180, 0u);
    KT_EXPECT_EQ(t, BDEV_RD(GENET_CLK_GATE_1) & 0x1001, 0x1001u);
    KT_EXPECT_EQ(t, net->refcnt, 0);
    clk_disable(enet);  // unbalanced: stays at 0
    KT_EXPECT_EQ(t, enet->refcnt, 0);

    // Wake-on-LAN armed: the MAC keeps its wake-up logic powered and the
    // second gate is left alone.
    BDEV_WR_RB(GENET_CLK_GATE_1, 0);
    clk* wolclk = clk_get(nullptr, "enet-wol");
    KT_ASSERT(t, clk_enable(wolclk) == 0);
    KT_EXPECT(t, brcm_pm_flags & BRCM_PM_FLAG_ENET_WOL);
    KT_ASSERT(t, clk_enable(enet) == 0);
    clk_disable(enet);
    KT_EXPECT_EQ(t, BDEV_RD(GENET_WOL) & 3, 3u);
    KT_EXPECT_EQ(t, BDEV_RD(GENET_CLK_GATE_1), 0u);
    clk_disable(wolclk);
    KT_EXPECT(t, !(brcm_pm_flags & BRCM_PM_FLAG_ENET_WOL));

    // "nopm": counts move, the hardware is not touched.
    reg_state usb(USB_PWR);
    BDEV_WR_RB(USB_PWR, 0);
    u32 saved = brcm_pm_enabled;
    brcm_pm_enabled = 0;
    clk* u = clk_get(nullptr, "usb");
    // The USB host controllers hold the clock; their counts step aside
    // (with "nopm" on, only the counts move).
    const int users = u->refcnt;
    for (int i = 0; i < users; i++) clk_disable(u);
    KT_ASSERT(t, clk_enable(u) == 0);
    KT_EXPECT_EQ(t, u->refcnt, 1);
    KT_EXPECT_EQ(t, BDEV_RD(USB_PWR), 0u);
    clk_disable(u);
    KT_EXPECT_EQ(t, u->refcnt, 0);
    for (int i = 0; i < users; i++) KT_EXPECT_EQ(t, clk_enable(u), 0);
    brcm_pm_enabled = saved;
}

KTEST_SUITE(clk_rates_parents_callbacks) {
    clk* phy = clk_get(nullptr, "moca-phy");
    clk* sata = clk_get(nullptr, "sata");
    clk* bad = static_cast<clk*>(ERR_PTR(-ENOENT));
    KT_EXPECT_EQ(t, clk_set_rate(phy, 1000), -ENOENT);
    KT_EXPECT_EQ(t, clk_get_rate(phy), 0ul);
    KT_EXPECT_EQ(t, clk_set_rate(sata, 1000), -EINVAL);
    KT_EXPECT_EQ(t, clk_set_rate(bad, 1000), -EINVAL);
    KT_EXPECT_EQ(t, clk_enable(bad), -EINVAL);
    KT_EXPECT_EQ(t, clk_enable(nullptr), -EINVAL);
    clk_disable(bad);
    KT_EXPECT_EQ(t, clk_get_parent(bad), nullptr);
    KT_EXPECT_EQ(t, clk_get_parent(clk_get(nullptr, "moca")), named("moca_genet"));
    KT_EXPECT_EQ(t, clk_set_parent(bad, sata), -EINVAL);

    KT_EXPECT_EQ(t, brcm_pm_register_cb("nosuch", nullptr, nullptr), -ENOENT);
    KT_EXPECT_EQ(t, brcm_pm_register_cb("sata", [](int, void*) { return 0; }, sata), 0);
    KT_EXPECT(t, sata->callback != nullptr && sata->cookie == sata);
    KT_EXPECT_EQ(t, brcm_pm_unregister_cb("sata"), 0);
    KT_EXPECT(t, sata->callback == nullptr && sata->cookie == nullptr);
    brcm_pm_sata3(1);
    KT_EXPECT_EQ(t, sata->refcnt, 1);
    brcm_pm_sata3(0);
    KT_EXPECT_EQ(t, sata->refcnt, 0);
}

// The USB glue: a probe that fails before the controller record exists
// gives the "usb" clock back.
KTEST_SUITE(probe_failure_gives_the_clock_back) {
    clk* usb = clk_get(nullptr, "usb");
    KT_ASSERT(t, !IS_ERR_OR_NULL(usb));
    const int before = usb->refcnt;
    // A second "ehci-brcm" with no register window and no interrupt.
    platform_device_info info = {nullptr, "ehci-brcm", 7, nullptr, 0, nullptr, 0, 0xffffffffULL};
    platform_device* pdev = platform_device_register_full(&info);
    KT_ASSERT(t, !IS_ERR_OR_NULL(pdev));
    KT_EXPECT(t, pdev->dev.driver == nullptr);
    KT_EXPECT_EQ(t, usb->refcnt, before);
    platform_device_unregister(pdev);
}
