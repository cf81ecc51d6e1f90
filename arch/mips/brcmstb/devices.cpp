// The chip's on-chip devices, declared to the device model: they have no
// discovery of their own.
#include <asm/brcmstb.h>
#include <ulvek/brcmstb.h>
#include <ulvek/init.h>
#include <ulvek/kernel.h>
#include <ulvek/kstrtox.h>
#include <ulvek/platform_data/bcmgenet.h>
#include <ulvek/platform_device.h>
#include <ulvek/printk.h>
#include <ulvek/serial_8250.h>
#include <ulvek/string.h>

namespace {

constexpr u32 kUartFlags = UPORT_IOREMAP | UPORT_FIXED_TYPE | ASYNC_SKIP_TEST;
constexpr resource_size_t kChipPhys = 0x10000000;

constinit serial8250_platform_port brcm_16550_ports[] = {
    {.mapbase = kChipPhys + BCHP_UARTA_REG_START, .irq = 62, .regshift = 2,
     .iotype = SERIAL_IO_MEM32, .flags = kUartFlags, .type = PORT_16550A},
    {.mapbase = kChipPhys + BCHP_UARTB_REG_START, .irq = 63, .regshift = 2,
     .iotype = SERIAL_IO_MEM32, .flags = kUartFlags, .type = PORT_16550A},
    {.mapbase = kChipPhys + BCHP_UARTC_REG_START, .irq = 64, .regshift = 2,
     .iotype = SERIAL_IO_MEM32, .flags = kUartFlags, .type = PORT_16550A},
    {},
};

constinit u64 usb_dma_mask = 0xffffffffULL;

void brcm_add_usb_host(const char* name, resource_size_t start, resource_size_t end, unsigned irq) {
    const resource res[] = {{start, end, IORESOURCE_MEM}, {irq, irq, IORESOURCE_IRQ}};
    platform_device_info info = {nullptr, name, 0, res, 2, nullptr, 0, usb_dma_mask};
    platform_device* pdev = platform_device_register_full(&info);
    if (IS_ERR(pdev)) pr_warn("%s: cannot register (%ld)\n", name, PTR_ERR(pdev));
}

// USB control block set-up words.
constexpr u32 USB_CTRL_SETUP = 0x480200;
constexpr u32 USB_CTRL_PLL = 0x480204;
constexpr u32 USB_CTRL_EBRIDGE = 0x48020C;
constexpr u32 USB_CTRL_OBRIDGE = 0x480210;
constexpr u32 USB_SETUP_IOC = 1u << 4;  // over-current input is active low
constexpr u32 USB_SETUP_IPP = 1u << 5;  // power-enable output is active low

// PHY types by the firmware's ETH0_PHY text, and the PHY library's
// interface mode for each (internal: none; RVMII is "rev-mii", RGMII
// "rgmii-txid", RGMII_NO_ID "rgmii").
struct phy_kind {
    const char* name;
    u32 type;
    int interface_mode;
};
constexpr phy_kind phy_kinds[] = {
    {"INT", BRCM_PHY_TYPE_INT, 0},          {"MII", BRCM_PHY_TYPE_MII, 1},
    {"RVMII", BRCM_PHY_TYPE_RVMII, 5},      {"RGMII", BRCM_PHY_TYPE_RGMII, 10},
    {"RGMII_NO_ID", BRCM_PHY_TYPE_RGMII_NO_ID, 7},
};

// Entry 0 as the firmware variables describe the board's port.
void genet_from_firmware(genet_entry& e) {
    for (const phy_kind& k : phy_kinds)
        if (!strcmp(brcm_eth0_phy, k.name)) e.phy_type = k.type;
    if (brcm_eth0_speed) e.speed = brcm_eth0_speed;
    if (brcm_eth0_no_mdio) {
        e.phy_id = -2;
    } else if (e.phy_type != BRCM_PHY_TYPE_INT) {
        int addr;
        if (!strcmp(brcm_eth0_phyaddr, "probe")) {
            e.phy_id = -1;
        } else if (kstrtoint(brcm_eth0_phyaddr, 10, &addr) || addr < 0 || addr > 31) {
            pr_warn("Invalid ETH0_PHYADDR, ignoring\n");
            e.phy_id = 1;
        } else {
            e.phy_id = addr;
        }
    }
}

void genet_register(unsigned id, genet_entry& e) {
    bcmgenet_platform_data pd = {};
    if (brcm_alloc_macaddr(pd.mac_address)) return;
    memcpy(e.macaddr, pd.mac_address, sizeof(e.macaddr));
    pd.mdio_enabled = 1;
    pd.phy_address = e.phy_id;
    pd.phy_speed = static_cast<int>(e.speed);
    for (const phy_kind& k : phy_kinds)
        if (k.type == e.phy_type) pd.phy_interface = k.interface_mode;
    pd.genet_version = 2;
    const resource res[] = {{kChipPhys + e.reg_offset, kChipPhys + e.reg_offset + 0x4fff, IORESOURCE_MEM},
                            {e.irq0, e.irq0, IORESOURCE_IRQ},
                            {e.irq1, e.irq1, IORESOURCE_IRQ}};
    platform_device_info info = {nullptr, "bcmgenet", static_cast<int>(id), res, 3, &pd, sizeof(pd), 0};
    platform_device* pdev = platform_device_register_full(&info);
    if (IS_ERR(pdev)) pr_warn("bcmgenet.%u: cannot register (%ld)\n", id, PTR_ERR(pdev));
}

// SATA ports to run with spread-spectrum clocking ("sata3_ssc" alone: all).
// Nothing in this image sets the SATA PHYs up from it yet.
constinit u32 sata3_enable_ssc;

int sata3_ssc_setup(char* str) {
    if (!*str) {
        sata3_enable_ssc = ~0u;
        return 0;
    }
    if (*str != '=') return 0;
    int ports[32];
    get_options(str + 1, ARRAY_SIZE(ports), ports);
    u32 mask = 0;
    for (int i = 1; i <= ports[0]; i++)
        if (ports[i] >= 0 && ports[i] < 32) mask |= 1u << ports[i];
    if (mask) sata3_enable_ssc = mask;
    return 0;
}
__setup("sata3_ssc", sata3_ssc_setup);

}  // namespace

void bchip_usb_init() {
    BDEV_UNSET_RB(USB_CTRL_SETUP, 0xf);
    BDEV_SET_RB(USB_CTRL_SETUP, 0x3);
    if (!(BDEV_RD(USB_CTRL_SETUP) & USB_SETUP_IOC)) {
        pr_warn("USB%d: IOC was not set by the bootloader; forcing default settings\n", 0);
        BDEV_SET_RB(USB_CTRL_SETUP, USB_SETUP_IOC | USB_SETUP_IPP);
    }
    u32 setup = BDEV_RD(USB_CTRL_SETUP);
    pr_info("USB%d: power enable is active %s; overcurrent is active %s\n", 0,
            (setup & USB_SETUP_IPP) ? "low" : "high", (setup & USB_SETUP_IOC) ? "low" : "high");
    BDEV_UNSET_RB(USB_CTRL_OBRIDGE, 1u << 0);
    BDEV_UNSET_RB(USB_CTRL_EBRIDGE, 1u << 0);
    BDEV_WR_RB(USB_CTRL_EBRIDGE, (BDEV_RD(USB_CTRL_EBRIDGE) & ~(0x1fu << 7)) | (1u << 10));
    BDEV_SET_RB(USB_CTRL_PLL, 1u << 27);
}

int platform_devices_setup() {
    brcm_16550_ports[0].uartclk = brcm_base_baud0 * 16;
    brcm_16550_ports[1].uartclk = brcm_base_baud * 16;
    brcm_16550_ports[2].uartclk = brcm_base_baud * 16;
    platform_device* uarts = platform_device_alloc("serial8250", 0);
    if (uarts) {
        uarts->dev.platform_data = brcm_16550_ports;
        if (platform_device_add(uarts)) {
            uarts->dev.platform_data = nullptr;
            platform_device_put(uarts);
        }
    }
    if (brcm_usb_enabled) {
        bchip_usb_init();
        brcm_add_usb_host("ehci-brcm", kChipPhys + 0x480300, kChipPhys + 0x4803ff, 66);
        brcm_add_usb_host("ohci-brcm", kChipPhys + 0x480400, kChipPhys + 0x4804ff, 67);
    }
    genet_from_firmware(genet_pdata[0]);
    for (unsigned i = 0; i < ARRAY_SIZE(genet_pdata); i++)
        if (genet_pdata[i].reg_offset) genet_register(i, genet_pdata[i]);
    if (brcm_sata_enabled) brcm_add_usb_host("ahci", kChipPhys + 0x181000, kChipPhys + 0x190fff, 87);
    return 0;
}
arch_initcall(platform_devices_setup);
