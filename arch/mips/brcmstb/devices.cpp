// The chip's on-chip devices, declared to the device model: they have no
// discovery of their own.
#include <asm/brcmstb.h>
#include <ulvek/brcmstb.h>
#include <ulvek/init.h>
#include <ulvek/platform_device.h>
#include <ulvek/serial_8250.h>

namespace {

constexpr unsigned kUartClock = 5062500 * 16;  // base baud x 16 (81 MHz)
constexpr u32 kUartFlags = UPORT_IOREMAP | UPORT_FIXED_TYPE | ASYNC_SKIP_TEST;
constexpr resource_size_t kChipPhys = 0x10000000;

constinit serial8250_platform_port brcm_16550_ports[] = {
    {.mapbase = kChipPhys + BCHP_UARTA_REG_START, .irq = 62, .uartclk = kUartClock, .regshift = 2,
     .iotype = SERIAL_IO_MEM32, .flags = kUartFlags, .type = PORT_16550A},
    {.mapbase = kChipPhys + BCHP_UARTB_REG_START, .irq = 63, .uartclk = kUartClock, .regshift = 2,
     .iotype = SERIAL_IO_MEM32, .flags = kUartFlags, .type = PORT_16550A},
    {.mapbase = kChipPhys + BCHP_UARTC_REG_START, .irq = 64, .uartclk = kUartClock, .regshift = 2,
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
    for (serial8250_platform_port* p = brcm_16550_ports; p->flags; ++p) p->uartclk = kUartClock;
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
    if (brcm_sata_enabled) brcm_add_usb_host("ahci", kChipPhys + 0x181000, kChipPhys + 0x190fff, 87);
    return 0;
}
arch_initcall(platform_devices_setup);
