// Realtek PHYs: the RTL8201CP and the RTL8211B/E gigabit PHYs, whose
// interrupt enable and status registers differ between the two.
#include <ulvek/init.h>
#include <ulvek/kernel.h>
#include <ulvek/phy.h>

namespace {

constexpr int RTL821x_INER = 0x12, RTL821x_INSR = 0x13;
constexpr u32 PHY_INTERRUPT_ENABLED = 0x80000000;

int rtl821x_ack_interrupt(phy_device* phydev) {
    int err = phy_read(phydev, RTL821x_INSR);
    return err < 0 ? err : 0;
}

int rtl8211b_config_intr(phy_device* phydev) {
    return phy_write(phydev, RTL821x_INER, phydev->interrupts == PHY_INTERRUPT_ENABLED ? 0x6400 : 0);
}

int rtl8211e_config_intr(phy_device* phydev) {
    return phy_write(phydev, RTL821x_INER, phydev->interrupts == PHY_INTERRUPT_ENABLED ? 0x0400 : 0);
}

phy_driver realtek_drvs[] = {
    {.phy_id = 0x00008201, .name = "RTL8201CP Ethernet", .phy_id_mask = 0x0000ffff, .features = 0x2cf,
     .flags = PHY_HAS_INTERRUPT, .config_aneg = genphy_config_aneg, .read_status = genphy_read_status},
    {.phy_id = 0x001cc912, .name = "RTL8211B Gigabit Ethernet", .phy_id_mask = 0x001fffff, .features = 0x2ff,
     .flags = PHY_HAS_INTERRUPT, .config_aneg = genphy_config_aneg, .read_status = genphy_read_status,
     .ack_interrupt = rtl821x_ack_interrupt, .config_intr = rtl8211b_config_intr},
    {.phy_id = 0x001cc915, .name = "RTL8211E Gigabit Ethernet", .phy_id_mask = 0x001fffff, .features = 0x2ff,
     .flags = PHY_HAS_INTERRUPT, .suspend = genphy_suspend, .resume = genphy_resume,
     .config_aneg = genphy_config_aneg, .read_status = genphy_read_status, .ack_interrupt = rtl821x_ack_interrupt,
     .config_intr = rtl8211e_config_intr},
};

int phy_module_init() { return phy_drivers_register(realtek_drvs, int(ARRAY_SIZE(realtek_drvs))); }
device_initcall(phy_module_init);

}  // namespace
