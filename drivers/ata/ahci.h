// The AHCI driver's records and register layout, shared by the library
// (libahci) and the platform glue (ahci_platform).
#pragma once

#include <ulvek/clk.h>
#include <ulvek/libata.h>
#include <ulvek/timer.h>

// Only pointers to it are passed below, so the full definition is not needed here.
struct scsi_driver_template;

// Host registers.
enum : u32 {
    // Byte offsets from the controller's register base.
    HOST_CAP = 0x00, HOST_CTL = 0x04, HOST_IRQ_STAT = 0x08, HOST_PORTS_IMPL = 0x0c, HOST_VERSION = 0x10,
    HOST_EM_LOC = 0x1c, HOST_EM_CTL = 0x20, HOST_CAP2 = 0x24,
};
// Software sets HOST_RESET and the controller clears it when the reset is done, so a reset has to
// poll this bit. HOST_IRQ_EN gates the whole controller, on top of each port's own PORT_IRQ_MASK.
enum : u32 { HOST_RESET = 1u << 0, HOST_IRQ_EN = 1u << 1, HOST_AHCI_EN = 1u << 31 };
// CAP and CAP2 bits.
enum : u32 {
    // Single-bit capabilities only. The port and command slot counts are multi-bit fields of the
    // same register and have no names here.
    HOST_CAP_SXS = 1u << 5, HOST_CAP_EMS = 1u << 6, HOST_CAP_CCC = 1u << 7, HOST_CAP_PART = 1u << 13,
    HOST_CAP_SSC = 1u << 14, HOST_CAP_PIO_MULTI = 1u << 15, HOST_CAP_FBS = 1u << 16, HOST_CAP_PMP = 1u << 17,
    HOST_CAP_ONLY = 1u << 18, HOST_CAP_CLO = 1u << 24, HOST_CAP_LED = 1u << 25, HOST_CAP_ALPM = 1u << 26,
    HOST_CAP_SSS = 1u << 27, HOST_CAP_MPS = 1u << 28, HOST_CAP_SNTF = 1u << 29, HOST_CAP_NCQ = 1u << 30,
    HOST_CAP_64 = 1u << 31,
};
enum : u32 {
    HOST_CAP2_BOH = 1u << 0, HOST_CAP2_NVMHCI = 1u << 1, HOST_CAP2_APST = 1u << 2, HOST_CAP2_SDS = 1u << 3,
    HOST_CAP2_SADM = 1u << 4, HOST_CAP2_DESO = 1u << 5,
};
// Port registers, from the port's base.
enum : u32 {
    // AHCI places port n at 0x100 + n * 0x80 from the host base, so PORT_CMD of port 2 is at
    // 0x218. In PORT_SCR_ACT and PORT_CMD_ISSUE each bit is a command slot, and writing 0 to a bit
    // leaves it unchanged.
    PORT_LST_ADDR = 0x00, PORT_LST_ADDR_HI = 0x04, PORT_FIS_ADDR = 0x08, PORT_FIS_ADDR_HI = 0x0c,
    PORT_IRQ_STAT = 0x10, PORT_IRQ_MASK = 0x14, PORT_CMD = 0x18, PORT_TFDATA = 0x20, PORT_SIG = 0x24,
    PORT_SCR_STAT = 0x28, PORT_SCR_CTL = 0x2c, PORT_SCR_ERR = 0x30, PORT_SCR_ACT = 0x34, PORT_CMD_ISSUE = 0x38,
    PORT_SCR_NTF = 0x3c, PORT_FBS = 0x40, PORT_DEVSLP = 0x44,
    PORT_FBS_EN = 1u << 0, PORT_FBS_DEC = 1u << 1, PORT_FBS_SDE = 1u << 2, PORT_FBS_DEV_OFFSET = 8,
    // The device field takes the multiplier port shifted by PORT_FBS_DEV_OFFSET: port 3 is 0x300.
    // Clear the mask before inserting a new port, or the old bits mix in.
    PORT_FBS_DEV_MASK = 0xfu << 8, PORT_FBS_DWE_OFFSET = 16,
};
enum : u32 {
    // START and FIS_RX are requests, while LIST_ON and FIS_ON report that the engine is really
    // running. After clearing a request, wait for its status bit to drop before changing the
    // matching memory address. FIS receive must be on before START is set.
    PORT_CMD_START = 1u << 0, PORT_CMD_SPIN_UP = 1u << 1, PORT_CMD_CLO = 1u << 3, PORT_CMD_FIS_RX = 1u << 4,
    PORT_CMD_FIS_ON = 1u << 14, PORT_CMD_LIST_ON = 1u << 15, PORT_CMD_PMP = 1u << 17, PORT_CMD_FBSCP = 1u << 22,
    PORT_CMD_ATAPI = 1u << 24, PORT_CMD_ALPE = 1u << 26, PORT_CMD_ASP = 1u << 27,
    PORT_CMD_ICC_MASK = 0xfu << 28, PORT_CMD_ICC_ACTIVE = 1u << 28,
};
// PxDEVSLP fields.
enum : u32 {
    // PORT_DEVSLP_FIELDS covers bits 2 to 24, that is DETO, MDAT and DITO together. Clearing it
    // keeps the two low control bits and the DM value from bit 25 up. DETO 20, MDAT 10 and DITO
    // 100 combine to 0x322850.
    PORT_DEVSLP_ADSE = 1u << 0, PORT_DEVSLP_DSP = 1u << 1, PORT_DEVSLP_DETO_SHIFT = 2, PORT_DEVSLP_MDAT_SHIFT = 10,
    PORT_DEVSLP_DITO_SHIFT = 15, PORT_DEVSLP_DM_SHIFT = 25, PORT_DEVSLP_FIELDS = 0x01fffffc,
};
enum : u32 {
    PORT_IRQ_D2H_REG_FIS = 1u << 0, PORT_IRQ_PIOS_FIS = 1u << 1, PORT_IRQ_DMAS_FIS = 1u << 2,
    PORT_IRQ_SDB_FIS = 1u << 3, PORT_IRQ_UNK_FIS = 1u << 4, PORT_IRQ_SG_DONE = 1u << 5,
    PORT_IRQ_CONNECT = 1u << 6, PORT_IRQ_PHYRDY = 1u << 22, PORT_IRQ_BAD_PMP = 1u << 23,
    PORT_IRQ_IF_ERR = 1u << 27, PORT_IRQ_HBUS_DATA_ERR = 1u << 28, PORT_IRQ_HBUS_ERR = 1u << 29,
    PORT_IRQ_TF_ERR = 1u << 30,
    // FREEZE is UNK_FIS, CONNECT, PHYRDY, BAD_PMP, IF_ERR and HBUS_ERR. ERROR adds HBUS_DATA_ERR
    // and TF_ERR, and DEF_PORT_IRQ further adds the four ordinary FIS bits and SG_DONE. A changed
    // bit above must be carried into these literals by hand.
    PORT_IRQ_FREEZE = 0x28c00050, PORT_IRQ_ERROR = 0x78c00050, DEF_PORT_IRQ = 0x78c0007f,
};

// Port DMA memory.
constexpr u32 AHCI_MAX_CMDS = 32;
constexpr u32 AHCI_CMD_SZ = 32;
constexpr u32 AHCI_CMD_SLOT_SZ = AHCI_MAX_CMDS * AHCI_CMD_SZ;
constexpr u32 AHCI_RX_FIS_SZ = 256;
constexpr u32 AHCI_MAX_SG = 168;
constexpr u32 AHCI_CMD_TBL_HDR_SZ = 0x80;
// 128 bytes of header and 168 entries of 16 bytes make 2816. That is 22 * 128, so tables laid end
// to end keep the 128-byte alignment AHCI requires.
constexpr u32 AHCI_CMD_TBL_SZ = AHCI_CMD_TBL_HDR_SZ + AHCI_MAX_SG * 16;
constexpr u32 AHCI_CMD_TBL_AR_SZ = AHCI_CMD_TBL_SZ * AHCI_MAX_CMDS;
// 1024 + 90112 + 256 = 91392 bytes; with FIS-based switching the last term grows to 4096.
constexpr u32 AHCI_PORT_PRIV_DMA_SZ = AHCI_CMD_SLOT_SZ + AHCI_CMD_TBL_AR_SZ + AHCI_RX_FIS_SZ;
// With FIS-based switching each port-multiplier port has its own area.
constexpr u32 AHCI_RX_FIS_FBS_SZ = AHCI_RX_FIS_SZ * 16;
constexpr u32 AHCI_PORT_PRIV_FBS_DMA_SZ = AHCI_CMD_SLOT_SZ + AHCI_CMD_TBL_AR_SZ + AHCI_RX_FIS_FBS_SZ;
static_assert(AHCI_CMD_TBL_SZ == 2816 && AHCI_PORT_PRIV_DMA_SZ == 91392 && AHCI_PORT_PRIV_FBS_DMA_SZ == 95232);
enum : u32 { AHCI_CMD_ATAPI = 1u << 5, AHCI_CMD_WRITE = 1u << 6, AHCI_CMD_PREFETCH = 1u << 7,
             AHCI_CMD_RESET = 1u << 8, AHCI_CMD_CLR_BUSY = 1u << 10 };
// Offsets within one 256-byte receive area. With FIS-based switching, multiplier port 2 has its
// area at 0x200 and so its D2H FIS at 0x240.
enum : u32 { RX_FIS_PIO_SETUP = 0x20, RX_FIS_D2H_REG = 0x40, RX_FIS_SDB = 0x58, RX_FIS_UNK = 0x60 };

struct ahci_cmd_hdr {
    // Holds the FIS length in dwords in the low five bits, the AHCI_CMD_ flags above them and the
    // scatter entry count from bit 16. A 20-byte FIS writing from 3 entries gives 0x00030045.
    u32 opts;
    // The controller writes the transferred byte count here, so clear it before issuing the slot.
    u32 status;
    u32 tbl_addr;
    u32 tbl_addr_hi;
    u32 reserved[4];
};
static_assert(sizeof(ahci_cmd_hdr) == AHCI_CMD_SZ);

struct ahci_sg {
    u32 addr;
    u32 addr_hi;
    u32 reserved;
    // The low 22 bits hold the byte count minus one: 4096 bytes are stored as 0xfff.
    u32 flags_size;
};
static_assert(sizeof(ahci_sg) == 16);

// Host quirk flags this driver tests.
enum : u32 {
    // NCQ and FBS each have separate on and off bits, so a mask with neither set is a third state.
    quirk_ncq_off = 1u << 0, quirk_skip_interface_error = 1u << 1, quirk_mask_internal_serror = 1u << 2,
    quirk_dma32_only = 1u << 3, quirk_pmp_off = 1u << 6, quirk_cap_255_sectors = 1u << 8,
    quirk_ncq_on = 1u << 9, quirk_no_suspend_resume = 1u << 10, quirk_srst_timeout_offline = 1u << 11,
    quirk_sntf_off = 1u << 12, quirk_fbs_on = 1u << 14, quirk_defer_engine_start = 1u << 15,
    quirk_devslp_off = 1u << 17, quirk_fbs_off = 1u << 18,
};

constexpr int AHCI_MAX_CLKS = 5;

struct ahci_host {
    u32 flags;
    u32 force_port_map;
    u32 mask_port_map;
    void* mmio;
    u32 cap;
    u32 cap2;
    // One bit per port: 0x5 means ports 0 and 2.
    u32 port_map;
    u32 saved_cap;
    u32 saved_cap2;
    u32 saved_port_map;
    u32 em_loc;
    u32 em_buf_sz;
    u32 em_msg_type;
    bool got_runtime_pm;
    clk* clks[AHCI_MAX_CLKS];
    // ahci_start_engine has the matching signature and can be stored here.
    void (*start_engine)(ata_port* ap);
};

// Enclosure management: one LED slot per port-multiplier port (the host
// link uses slot 0).
constexpr int EM_MAX_SLOTS = 8;
enum : u32 {
    EM_CTL_MR = 1u << 0, EM_CTL_TM = 1u << 8, EM_CTL_RST = 1u << 9, EM_CTL_LED = 1u << 16,
    EM_CTL_SAFTE = 1u << 17, EM_CTL_SES = 1u << 18, EM_CTL_SGPIO = 1u << 19, EM_CTL_SMB = 1u << 24,
    EM_CTL_XMT = 1u << 25, EM_CTL_ALHD = 1u << 26,
};
// These equal the EM_CTL format bits shifted right by 16.
enum : u32 { EM_MSG_TYPE_LED = 1u << 0, EM_MSG_TYPE_SGPIO = 1u << 3 };
// Layout of an LED state word: 0x00010302 is port 2, slot 3, value on. The slot field is eight
// bits wide, so check it against EM_MAX_SLOTS before indexing em_priv.
enum : u32 { EM_MSG_LED_HBA_PORT = 0xf, EM_MSG_LED_PMP_SLOT = 0xff00, EM_MSG_LED_VALUE_ACTIVITY = 0x70000,
             EM_MSG_LED_VALUE_ON = 0x10000 };
enum : int { BLINK_OFF = 0, BLINK_ON = 1, BLINK_ON_IDLE = 2 };
struct ahci_em_priv {
    int blink_policy;
    // Embedded in the port's memory, so it must be stopped before that memory is freed.
    timer_list timer;
    unsigned long saved_activity;
    unsigned long activity;
    unsigned long led_state;
    ata_link* link;
};

// Each area has a CPU pointer and a bus address that must name the same memory. The bus addresses
// are 32 bits wide, so the areas have to lie below 4 GiB.
struct ahci_port {
    ata_link* active_link;
    ahci_cmd_hdr* cmd_slot;
    u32 cmd_slot_dma;
    // Slot n's table starts n * AHCI_CMD_TBL_SZ bytes in: slot 3 at 8448.
    u8* cmd_tbl;
    u32 cmd_tbl_dma;
    u8* rx_fis;
    u32 rx_fis_dma;
    u32 intr_mask;
    bool fbs_supported;
    bool fbs_enabled;
    int fbs_last_dev;
    ahci_em_priv em_priv[EM_MAX_SLOTS];  // guarded by the port lock
};

extern "C" {
extern "C" {
extern const ata_port_ops ahci_ops;
extern const ata_port_ops ahci_pmp_retry_srst_ops;
}
// The soft reset: two control FISes to multiplier port pmp, then the
// readiness test until the deadline.
extern "C" int ahci_do_softreset(ata_link* link, u32* classes, int pmp, unsigned long deadline,
                                 int (*check_ready)(ata_link* link));
// The SCSI host attributes of an AHCI port.
extern const device_attr* const ahci_shost_attrs[];
extern const device_attr* const ahci_sdev_attrs[];
void ahci_save_initial_config(device* dev, ahci_host* hpriv);
// The result must be used, since a controller that failed to reset cannot be set up further.
__must_check int ahci_reset_controller(ata_host* host);
void ahci_init_controller(ata_host* host);
void ahci_print_info(ata_host* host, const char* scc_s);
__must_check int ahci_host_activate(ata_host* host, int irq, const scsi_driver_template* sht);
void ahci_start_engine(ata_port* ap);
int ahci_stop_engine(ata_port* ap);
void ahci_start_fis_rx(ata_port* ap);
int ahci_kick_engine(ata_port* ap);
int ahci_port_resume(ata_port* ap);
int ahci_port_suspend(ata_port* ap, int pm_event);
irqreturn_t ahci_single_irq_intr(int irq, void* dev_instance);
extern int ahci_ignore_sss;
extern bool ahci_em_messages;
// The platform glue's resources and host (ahci_platform).
ahci_host* ahci_platform_get_resources(platform_device* pdev);
int ahci_platform_enable_clks(ahci_host* hpriv);
void ahci_platform_disable_clks(ahci_host* hpriv);
int ahci_platform_init_host(platform_device* pdev, ahci_host* hpriv, const ata_port_info* pi_template,
                            const scsi_driver_template* sht);
// No regulator provider on this box: enabling succeeds at once.
int ahci_platform_enable_regulators(ahci_host* hpriv);
void ahci_platform_disable_regulators(ahci_host* hpriv);
// Regulators, then clocks (and PHYs, of which this box has none).
int ahci_platform_enable_resources(ahci_host* hpriv);
void ahci_platform_disable_resources(ahci_host* hpriv);
// The controller alone, without its clocks.
int ahci_platform_suspend_host(device* dev);
int ahci_platform_resume_host(device* dev);
int ahci_platform_suspend(device* dev);
int ahci_platform_resume(device* dev);
// Enclosure management (libahci-em).
void ahci_set_em_messages(ahci_host* hpriv, ata_port_info* pi);
int ahci_reset_em(ata_host* host);
// state uses the EM_MSG_LED_ layout.
long ahci_transmit_led_message(ata_port* ap, u32 state, long size);
long ahci_led_show(ata_port* ap, char* buf);
long ahci_led_store(ata_port* ap, const char* buf, size_t size);
long ahci_activity_show(ata_device* dev, char* buf);
long ahci_activity_store(ata_device* dev, int val);
extern const device_attr dev_attr_em_buffer;
extern const device_attr dev_attr_em_message_supported;
extern const device_attr dev_attr_ahci_host_caps;
extern const device_attr dev_attr_ahci_host_cap2;
extern const device_attr dev_attr_ahci_host_version;
}
// The port's LEDs after it wakes, and a command's blink.
void ahci_port_resume_em(ata_port* ap);
void ahci_sw_activity(ata_link* link);
