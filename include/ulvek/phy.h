// Ethernet PHYs on MDIO buses: the bus object, PHY devices and their
// drivers, the generic clause-22 operations, and the fixed (emulated) PHY.
#pragma once

#include <ulvek/device.h>
#include <ulvek/mutex.h>
#include <ulvek/types.h>
#include <ulvek/workqueue.h>

struct net_device;
struct phy_driver;
struct mii_bus;
struct ethtool_cmd;
struct ethtool_wolinfo;
struct ethtool_eee;
struct mii_ioctl_data;
struct module;

constexpr int PHY_MAX_ADDR = 32;
// Interrupt numbers of a PHY that has no line of its own.
constexpr int PHY_POLL = -1;           // the state machine polls it
constexpr int PHY_IGNORE_INTERRUPT = -2;  // interrupts are not used; polled all the same

// Feature bits (the ethtool layout).
enum : u32 {
    SUPPORTED_10baseT_Half = 1u << 0, SUPPORTED_10baseT_Full = 1u << 1, SUPPORTED_100baseT_Half = 1u << 2,
    SUPPORTED_100baseT_Full = 1u << 3, SUPPORTED_1000baseT_Half = 1u << 4, SUPPORTED_1000baseT_Full = 1u << 5,
    SUPPORTED_Autoneg = 1u << 6, SUPPORTED_TP = 1u << 7, SUPPORTED_AUI = 1u << 8, SUPPORTED_MII = 1u << 9,
    SUPPORTED_FIBRE = 1u << 10, SUPPORTED_BNC = 1u << 11, SUPPORTED_10000baseT_Full = 1u << 12,
    SUPPORTED_Pause = 1u << 13, SUPPORTED_Asym_Pause = 1u << 14,
};
constexpr u32 PHY_BASIC_FEATURES = 0x2cf;
constexpr u32 PHY_GBIT_FEATURES = 0x2ff;

// Clause-22 registers and bits.
enum : int {
    MII_BMCR = 0, MII_BMSR = 1, MII_PHYSID1 = 2, MII_PHYSID2 = 3, MII_ADVERTISE = 4, MII_LPA = 5,
    MII_CTRL1000 = 9, MII_STAT1000 = 10, MII_MMD_CTRL = 13, MII_MMD_DATA = 14, MII_ESTATUS = 15,
};
enum : u16 {
    BMCR_SPEED1000 = 0x0040, BMCR_FULLDPLX = 0x0100, BMCR_ANRESTART = 0x0200, BMCR_ISOLATE = 0x0400,
    BMCR_PDOWN = 0x0800, BMCR_ANENABLE = 0x1000, BMCR_SPEED100 = 0x2000, BMCR_RESET = 0x8000,
    BMSR_LSTATUS = 0x0004, BMSR_ANEGCAPABLE = 0x0008, BMSR_ANEGCOMPLETE = 0x0020, BMSR_ESTATEN = 0x0100,
    BMSR_10HALF = 0x0800, BMSR_10FULL = 0x1000, BMSR_100HALF = 0x2000, BMSR_100FULL = 0x4000,
    ESTATUS_1000_THALF = 0x1000, ESTATUS_1000_TFULL = 0x2000,
};

// PHY interface modes (the board's and the MAC's view of the wiring).
enum : int {
    PHY_INTERFACE_MODE_NA = 0, PHY_INTERFACE_MODE_MII = 1, PHY_INTERFACE_MODE_GMII = 2,
    PHY_INTERFACE_MODE_REVMII = 5, PHY_INTERFACE_MODE_RGMII = 7, PHY_INTERFACE_MODE_RGMII_TXID = 10,
    PHY_INTERFACE_MODE_MOCA = 14,
};

enum phy_state : int {
    PHY_DOWN = 0, PHY_STARTING, PHY_READY, PHY_PENDING, PHY_UP, PHY_AN, PHY_RUNNING, PHY_NOLINK,
    PHY_FORCING, PHY_CHANGELINK, PHY_HALTED, PHY_RESUMING,
};

enum : int { DUPLEX_HALF = 0, DUPLEX_FULL = 1 };

// The state machine's period and the autonegotiation and forcing time-outs
// (in periods).
constexpr unsigned long PHY_STATE_TIME = 1000;  // jiffies: one second
constexpr int PHY_AN_TIMEOUT = 10, PHY_FORCE_TIMEOUT = 10;
// phy_device::interrupts: the PHY's own interrupts are enabled.
constexpr u32 PHY_INTERRUPT_DISABLED = 0, PHY_INTERRUPT_ENABLED = 0x80000000;

// Driver flags.
enum : u32 { PHY_HAS_INTERRUPT = 1u << 0, PHY_IS_INTERNAL = 1u << 2 };

struct phy_device {
    phy_driver* drv;
    mii_bus* bus;
    device dev;
    u32 phy_id;
    u32 c45_devices_in_package;
    u32 c45_device_ids[8];
    bool is_c45;
    bool is_internal;
    bool has_fixups;
    bool suspended;
    phy_state state;
    u32 dev_flags;
    int interface;
    int addr;
    int speed;
    int duplex;
    int pause;
    int asym_pause;
    int link;
    u32 interrupts;
    u32 supported;
    u32 advertising;
    u32 lp_advertising;
    int autoneg;
    int link_timeout;
    int irq;
    void* priv;
    work_item phy_queue;
    delayed_work state_queue;
    int irq_disable;
    ::mutex lock;  // guards: state, link, speed, duplex, pause, link_timeout
    net_device* attached_dev;
    void (*adjust_link)(net_device* dev);
};

static inline phy_device* to_phy_device(device* d) { return container_of(d, phy_device, dev); }

struct phy_driver {
    u32 phy_id;
    const char* name;
    u32 phy_id_mask;
    u32 features;
    u32 flags;
    const void* driver_data;
    int (*soft_reset)(phy_device* phydev);
    int (*config_init)(phy_device* phydev);
    int (*probe)(phy_device* phydev);
    int (*suspend)(phy_device* phydev);
    int (*resume)(phy_device* phydev);
    int (*config_aneg)(phy_device* phydev);
    int (*aneg_done)(phy_device* phydev);
    int (*read_status)(phy_device* phydev);
    int (*ack_interrupt)(phy_device* phydev);
    int (*config_intr)(phy_device* phydev);
    int (*did_interrupt)(phy_device* phydev);
    void (*remove)(phy_device* phydev);
    int (*match_phy_device)(phy_device* phydev);
    int (*hwtstamp)(phy_device* phydev, void* ifr);
    int (*set_wol)(phy_device* phydev, ethtool_wolinfo* wol);
    void (*get_wol)(phy_device* phydev, ethtool_wolinfo* wol);
    void (*link_change_notify)(phy_device* phydev);
    int (*read_mmd_indirect)(phy_device* phydev, int prtad, int devad, int addr);
    void (*write_mmd_indirect)(phy_device* phydev, int prtad, int devad, int addr, u32 data);
    device_driver driver;
};

static inline phy_driver* to_phy_driver(device_driver* d) { return container_of(d, phy_driver, driver); }

enum mdiobus_state : int { MDIOBUS_ALLOCATED = 1, MDIOBUS_REGISTERED, MDIOBUS_UNREGISTERED, MDIOBUS_RELEASED };

constexpr size_t MII_BUS_ID_SIZE = 17;

struct mii_bus {
    const char* name;
    char id[MII_BUS_ID_SIZE];
    void* priv;
    int (*read)(mii_bus* bus, int addr, int regnum);
    int (*write)(mii_bus* bus, int addr, int regnum, u16 val);
    int (*reset)(mii_bus* bus);
    ::mutex mdio_lock;  // guards: every transfer on the bus
    device* parent;
    mdiobus_state state;
    device dev;
    phy_device* phy_map[PHY_MAX_ADDR];
    u32 phy_mask;
    int* irq;
    module* owner;  // the module that registered the bus (none when built in)
};

// What a fixed PHY reports.
struct fixed_link_status {
    int link;
    int speed;
    int duplex;
    int pause;
    int asym_pause;
};

extern "C" {
extern bus_type mdio_bus_type;

// MDIO buses.
mii_bus* mdiobus_alloc_size(size_t size);
static inline mii_bus* mdiobus_alloc() { return mdiobus_alloc_size(0); }
mii_bus* devm_mdiobus_alloc_size(device* dev, size_t size);
void mdiobus_free(mii_bus* bus);
void devm_mdiobus_free(device* dev, mii_bus* bus);
__must_check int mdiobus_register(mii_bus* bus);
void mdiobus_unregister(mii_bus* bus);
phy_device* mdiobus_scan(mii_bus* bus, int addr);
int mdiobus_read(mii_bus* bus, int addr, u32 regnum);
int mdiobus_write(mii_bus* bus, int addr, u32 regnum, u16 val);
int mdio_bus_init();
void mdio_bus_exit();

// PHY devices.
phy_device* get_phy_device(mii_bus* bus, int addr, bool is_c45);
phy_device* phy_device_create(mii_bus* bus, int addr, u32 phy_id, bool is_c45, const u32* c45_ids);
__must_check int phy_device_register(phy_device* phydev);
void phy_device_remove(phy_device* phydev);
void phy_device_free(phy_device* phydev);
phy_device* phy_find_first(mii_bus* bus);
int phy_register_fixup(const char* bus_id, u32 phy_uid, u32 phy_uid_mask, int (*run)(phy_device*));
int phy_register_fixup_for_uid(u32 phy_uid, u32 phy_uid_mask, int (*run)(phy_device*));
int phy_register_fixup_for_id(const char* bus_id, int (*run)(phy_device*));
__must_check int phy_driver_register(phy_driver* drv);
__must_check int phy_drivers_register(phy_driver* drv, int n);
void phy_driver_unregister(phy_driver* drv);
void phy_drivers_unregister(phy_driver* drv, int n);
int phy_init_hw(phy_device* phydev);
int phy_attach_direct(net_device* dev, phy_device* phydev, u32 flags, int interface);
phy_device* phy_attach(net_device* dev, const char* bus_id, int interface);
int phy_connect_direct(net_device* dev, phy_device* phydev, void (*handler)(net_device*), int interface);
phy_device* phy_connect(net_device* dev, const char* bus_id, void (*handler)(net_device*), int interface);
void phy_detach(phy_device* phydev);
void phy_disconnect(phy_device* phydev);
int phy_suspend(phy_device* phydev);
int phy_resume(phy_device* phydev);
static inline int phy_read(phy_device* phydev, u32 regnum) { return mdiobus_read(phydev->bus, phydev->addr, regnum); }
static inline int phy_write(phy_device* phydev, u32 regnum, u16 val) {
    return mdiobus_write(phydev->bus, phydev->addr, regnum, val);
}

// Generic clause-22 operations.
int genphy_soft_reset(phy_device* phydev);
int genphy_config_init(phy_device* phydev);
// The link modes and autonegotiation that the status registers list (SUPPORTED_* bits), or an error.
int genphy_read_abilities(phy_device* phydev);
int genphy_setup_forced(phy_device* phydev);
int genphy_restart_aneg(phy_device* phydev);
int genphy_config_aneg(phy_device* phydev);
int genphy_aneg_done(phy_device* phydev);
int genphy_update_link(phy_device* phydev);
int genphy_read_status(phy_device* phydev);
int genphy_suspend(phy_device* phydev);
int genphy_resume(phy_device* phydev);

// The state machine: link tracking once a second, autonegotiation,
// interrupts, the MAC's link callback and carrier.
int phy_start_aneg(phy_device* phydev);
void phy_start(phy_device* phydev);
void phy_stop(phy_device* phydev);
void phy_start_machine(phy_device* phydev);
void phy_stop_machine(phy_device* phydev);
void phy_state_machine(work_item* work);
int phy_start_interrupts(phy_device* phydev);
int phy_stop_interrupts(phy_device* phydev);
void phy_mac_interrupt(phy_device* phydev, int new_link);
void phy_print_status(phy_device* phydev);
int phy_ethtool_gset(phy_device* phydev, ethtool_cmd* cmd);
int phy_ethtool_sset(phy_device* phydev, ethtool_cmd* cmd);
// ifr is the kernel copy of the request record: the name, then the MII data.
int phy_mii_ioctl(phy_device* phydev, void* ifr, int cmd);
int phy_ethtool_set_wol(phy_device* phydev, ethtool_wolinfo* wol);
void phy_ethtool_get_wol(phy_device* phydev, ethtool_wolinfo* wol);
int phy_init_eee(phy_device* phydev, bool clk_stop_enable);
int phy_get_eee_err(phy_device* phydev);
int phy_ethtool_get_eee(phy_device* phydev, ethtool_eee* data);
int phy_ethtool_set_eee(phy_device* phydev, ethtool_eee* data);

// Indirect clause-45 access over clause 22 (the four transfers under the bus lock).
int phy_read_mmd_indirect(phy_device* phydev, int prtad, int devad, int addr);
void phy_write_mmd_indirect(phy_device* phydev, int prtad, int devad, int addr, u32 data);

// Fixed PHYs.
phy_device* fixed_phy_register(unsigned irq, const fixed_link_status* status, void* np);
int fixed_phy_add(unsigned irq, int phy_addr, const fixed_link_status* status);
void fixed_phy_del(int phy_addr);
int fixed_phy_set_link_update(phy_device* phydev, int (*link_update)(net_device*, fixed_link_status*));
}
