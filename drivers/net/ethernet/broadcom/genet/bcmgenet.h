// The GENET Ethernet controller's driver: what its files share (the
// register map, the revision parameters, the rings and the controller's
// state).
#pragma once

#include <ulvek/ethtool.h>
#include <ulvek/interrupt.h>
#include <ulvek/netdevice.h>
#include <ulvek/phy.h>
#include <ulvek/types.h>
#include <ulvek/wait.h>
#include <ulvek/workqueue.h>

struct clk;
struct platform_device;

// Controller registers (offsets from the block's base).
constexpr u32 SYS_REV_CTRL = 0x000, SYS_PORT_CTRL = 0x004, SYS_RBUF_FLUSH_CTRL = 0x008,
    EXT_PWR_MGMT = 0x080, EXT_RGMII_OOB_CTRL = 0x08c, EXT_GPHY_CTRL = 0x09c,
    INTRL2_0 = 0x200, INTRL2_1 = 0x240,
    RBUF_CTRL = 0x300, RBUF_FLUSH_CTRL_V1 = 0x304, RBUF_STATUS = 0x30c, RBUF_CHK_CTRL = 0x314,
    TBUF_CTRL_V1 = 0x380, RBUF_ENERGY_CTRL = 0x39c, RBUF_TBUF_SIZE_CTRL = 0x3b4,
    UMAC_CMD = 0x808, UMAC_MAC0 = 0x80c, UMAC_MAC1 = 0x810, UMAC_MAX_FRAME_LEN = 0x814,
    UMAC_EEE_CTRL = 0x864, UMAC_EEE_LPI_TIMER = 0x868, UMAC_TX_FLUSH = 0xb34,
    UMAC_MIB_START = 0xc00, UMAC_MIB_CTRL = 0xd80,
    UMAC_MPD_CTRL = 0xe20, UMAC_MPD_PW_MS = 0xe24, UMAC_MPD_PW_LS = 0xe28,
    UMAC_MDF_CTRL = 0xe50, UMAC_MDF_ADDR = 0xe54,
    // Inside the transmit-buffer block (tbuf_offset).
    TBUF_CTRL = 0x00, TBUF_BP_MC = 0x0c, TBUF_ENERGY_CTRL = 0x14;
// The MAC's own registers are reached at 0x800 + their offset.
constexpr u32 GENET_UMAC_OFF = 0x800;

// Level-2 interrupt controller registers.
constexpr u32 INTRL2_CPU_STAT = 0x00, INTRL2_CPU_SET = 0x04, INTRL2_CPU_CLEAR = 0x08, INTRL2_CPU_MASK_STATUS = 0x0c,
    INTRL2_CPU_MASK_SET = 0x10, INTRL2_CPU_MASK_CLEAR = 0x14;
// Controller 0's sources.
constexpr u32 UMAC_IRQ_ENERGY_DET = (1u << 2) | (1u << 3), UMAC_IRQ_LINK_UP = 1u << 4, UMAC_IRQ_LINK_DOWN = 1u << 5,
    UMAC_IRQ_HFB = (1u << 10) | (1u << 11), UMAC_IRQ_MPD_R = 1u << 12, UMAC_IRQ_RXDMA_PDONE = 1u << 14,
    UMAC_IRQ_RXDMA_BDONE = 1u << 15, UMAC_IRQ_TXDMA_PDONE = 1u << 17, UMAC_IRQ_TXDMA_BDONE = 1u << 18,
    UMAC_IRQ_MDIO_DONE = 1u << 23, UMAC_IRQ_MDIO_ERROR = 1u << 24;
constexpr u32 UMAC_IRQ_LINK_EVENT = UMAC_IRQ_LINK_UP | UMAC_IRQ_LINK_DOWN;
// The sources the interrupt work handles: energy detect, link, filter
// matches and the magic packet.
constexpr u32 UMAC_IRQ_WORK_MASK = 0x1c3c;

// MAC command bits.
constexpr u32 CMD_TX_EN = 1u << 0, CMD_RX_EN = 1u << 1, CMD_SPEED_SHIFT = 2, CMD_SPEED_MASK = 3u << 2,
    CMD_PROMISC = 1u << 4, CMD_CRC_FWD = 1u << 6, CMD_RX_PAUSE_IGNORE = 1u << 8, CMD_HD_EN = 1u << 10,
    CMD_SW_RESET = 1u << 13, CMD_TX_PAUSE_IGNORE = 1u << 28;
constexpr u32 RBUF_64B_EN = 1u << 0, RBUF_ALIGN_2B = 1u << 1, RBUF_RXCHK_EN = 1u << 0, RBUF_SKIP_FCS = 1u << 4;
constexpr u32 EXT_PWR_DOWN_BIAS = 1u << 0, EXT_PWR_DOWN_DLL = 1u << 1, EXT_PWR_DOWN_PHY = 1u << 2,
             EXT_ENERGY_DET = 1u << 3, EXT_ENERGY_DET_MASK = 1u << 12;
constexpr u32 RGMII_LINK = 1u << 4, OOB_DISABLE = 1u << 5, RGMII_MODE_EN = 1u << 6, ID_MODE_DIS = 1u << 16;
constexpr u32 GPHY_CTRL_IDDQ_BIAS = 1u << 0, GPHY_CTRL_PWR_DOWN = 1u << 1, GPHY_CTRL_RESET = 1u << 5;
constexpr u32 MPD_EN = 1u << 0, MPD_PW_EN = 1u << 27, RBUF_STATUS_WOL = 1u << 0;
constexpr u32 EEE_EN = 1u << 3;

// Port multiplexer modes.
constexpr u32 PORT_MODE_INT_EPHY = 0, PORT_MODE_INT_GPHY = 1, PORT_MODE_EXT_EPHY = 2, PORT_MODE_EXT_GPHY = 3,
             PORT_MODE_EXT_RVMII_25 = 0x14, PORT_MODE_EXT_RVMII_50 = 4, LED_ACT_SOURCE_MAC = 1u << 9;

// The MDIO master.
constexpr u32 GENET_MDIO_CMD = 0xe14;
constexpr u32 MDIO_START_BUSY = 1u << 29, MDIO_READ_FAIL = 1u << 28, MDIO_RD = 1u << 27, MDIO_WR = 1u << 26;
constexpr int MDIO_PMD_SHIFT = 21, MDIO_REG_SHIFT = 16;

// DMA: descriptors, rings and engines.
constexpr unsigned TOTAL_DESC = 256;
constexpr unsigned DESC_INDEX = 16;  // the default ring
constexpr unsigned RX_BUF_LENGTH = 2048;
constexpr unsigned SKB_ALIGNMENT = 64;  // receive buffers start and end on cache lines
constexpr unsigned ETH_ZLEN_MIN = 60;
constexpr unsigned STATUS_BLOCK_LEN = 64;
constexpr int NAPI_WEIGHT = 64;
constexpr u32 DMA_P_INDEX_MASK = 0xffff;
constexpr int DMA_TIMEOUT_POLLS = 5000;
constexpr unsigned GENET_MAX_FRAGS = 17;  // MAX_SKB_FRAGS
constexpr unsigned TX_WAKE_THRESHOLD = GENET_MAX_FRAGS + 1;

// Descriptor word 0.
constexpr u32 DMA_BUFLENGTH_SHIFT = 16, DMA_EOP = 0x4000, DMA_SOP = 0x2000, DMA_TX_QTAG_SHIFT = 7, DMA_TX_APPEND_CRC = 0x40,
    DMA_TX_DO_CSUM = 0x10, DMA_RX_MULT = 0x20, DMA_RX_LG = 0x10, DMA_RX_NO = 0x08, DMA_RX_RXER = 0x04,
    DMA_RX_CRC_ERROR = 0x02, DMA_RX_OV = 0x01, DMA_RX_ERROR_MASK = 0x1f;

// Ring registers (index into the revision's table).
enum dma_ring_reg : int {
    TDMA_READ_PTR = 0, RDMA_WRITE_PTR = 0, TDMA_CONS_INDEX = 2, RDMA_PROD_INDEX = 2, TDMA_PROD_INDEX = 3,
    RDMA_CONS_INDEX = 3, DMA_RING_BUF_SIZE = 4, DMA_START_ADDR = 5, DMA_END_ADDR = 7, DMA_MBUF_DONE_THRESH = 9,
    TDMA_FLOW_PERIOD = 10, RDMA_XON_XOFF_THRESH = 10, TDMA_WRITE_PTR = 11, RDMA_READ_PTR = 11,
};
// Engine control registers (index into the revision's table).
enum dma_reg : int {
    DMA_RING_CFG = 0, DMA_CTRL = 1, DMA_STATUS = 2, DMA_SCB_BURST_SIZE = 3, DMA_ARB_CTRL = 4, DMA_PRIORITY_0 = 5,
    DMA_PRIORITY_1 = 6, DMA_PRIORITY_2 = 7,
};
constexpr u32 DMA_EN = 1u << 0, DMA_DISABLED = 1u << 0;
constexpr int DMA_RING_BUF_EN_SHIFT = 1;
constexpr int DMA_PRIO_REG_SHIFT = 5;
constexpr int DMA_RING_SIZE_SHIFT = 16;
constexpr u32 DMA_ARBITER_SP = 2;

// The 64-byte status block.
struct genet_status_block {
    u32 length_status;
    u32 ext_status;
    u32 rx_csum;
    u32 unused1[9];
    u32 tx_csum_info;
    u32 unused2[3];
};
static_assert(sizeof(genet_status_block) == STATUS_BLOCK_LEN);
static_assert(__builtin_offsetof(genet_status_block, tx_csum_info) == 48);
constexpr u32 STATUS_TX_CSUM_START_SHIFT = 16, STATUS_TX_CSUM_PROTO_UDP = 0x8000, STATUS_TX_CSUM_LV = 0x80000000;

// One revision's parameters.
struct bcmgenet_hw_params {
    u8 tx_queues;
    u8 rx_queues;
    u8 bds_cnt;
    u8 bp_in_en_shift;
    u32 bp_in_mask;
    u8 hfb_filter_cnt;
    u8 qtag_mask;
    u16 tbuf_offset;
    u32 hfb_offset;
    u32 hfb_reg_offset;
    u32 rdma_offset;
    u32 tdma_offset;
    u32 words_per_bd;
    u32 flags;
};
constexpr u32 GENET_HAS_EXT = 1u << 1, GENET_HAS_MDIO_INTR = 1u << 2;

// One descriptor's software record.
struct genet_cb {
    skbuff* skb;
    u32 bd_addr;  // the descriptor's offset in the register window (transmit)
    dma_addr_t dma_addr;  // 0: nothing mapped
    u32 dma_len;
    u32 frame_len;  // transmit head: the frame's bytes on the wire, without the status block
};

struct genet_priv;

struct genet_tx_ring {
    spinlock lock;  // guards: every field below but the constants set at ring set-up
    napi_struct napi;
    unsigned index;
    unsigned queue;
    genet_cb* cbs;
    unsigned size;
    unsigned clean_ptr;  // last consumer index seen, masked to the ring
    unsigned c_index;
    unsigned free_bds;
    unsigned write_ptr;  // absolute descriptor number of the next slot
    unsigned prod_index;
    unsigned cb_ptr;  // first descriptor of the ring's slice
    unsigned end_ptr;  // last descriptor of the ring's slice
    void (*int_enable)(genet_priv* priv, genet_tx_ring* ring);
    void (*int_disable)(genet_priv* priv, genet_tx_ring* ring);
    genet_priv* priv;
};

// Counters of the statistics table that the driver keeps itself.
struct bcmgenet_mib_counters {
    u32 mib[29 + 29 + 4 + 3];  // receive, transmit, runt and the three buffer counters
    u32 alloc_rx_buff_failed;
    u32 rx_dma_failed;
    u32 tx_dma_failed;
};

struct genet_priv {
    void* base;  // the register window
    int version;
    net_device* dev;

    // Transmit.
    u32 tx_bds;  // descriptor memory offset
    genet_cb* tx_cbs;
    unsigned num_tx_bds;
    genet_tx_ring tx_rings[DESC_INDEX + 1];

    // Receive (owned by the receive NAPI context).
    napi_struct napi;
    u32 rx_bds;
    genet_cb* rx_cbs;
    unsigned num_rx_bds;
    unsigned rx_buf_len;
    unsigned rx_read_ptr;  // the descriptor the next frame is in; refilled in place
    unsigned rx_c_index;

    const bcmgenet_hw_params* hw_params;
    const u8* genet_dma_ring_regs;  // the revision's ring-register table
    const u8* bcmgenet_dma_regs;      // the revision's engine-register table

    waitqueue_head wq;  // woken by the MDIO-done interrupt where the controller has one
    phy_device* phydev;
    mii_bus* mii_bus_;
    clk* clk_eee;
    bool clk_eee_enabled;
    u16 gphy_rev;
    int old_link, old_speed, old_duplex, old_pause;
    int phy_interface;
    int phy_addr;
    bool ext_phy;
    bool mdio_enabled;
    int phy_speed, phy_duplex;  // for a fixed PHY

    work_item bcmgenet_irq_work;
    u32 irq0_stat, irq1_stat;  // pending bits, read by the interrupt work
    u32 int1_mask;  // software copy of controller 1's mask of priority rings
    int irq0, irq1, wol_irq;
    bool wol_irq_disabled;
    bool irqs_requested;

    bool desc_64b_en, desc_rxchk_en, crc_fwd_en;
    u32 dma_rx_chk_bit;
    u32 msg_enable;
    clk* clk_;
    platform_device* pdev;
    clk* clk_wol;
    u32 wolopts;

    bcmgenet_mib_counters mib;
    ethtool_eee eee;
};

static inline u32 genet_readl(genet_priv* priv, u32 off) {
    return *reinterpret_cast<volatile u32*>(static_cast<u8*>(priv->base) + off);
}
static inline void genet_writel(genet_priv* priv, u32 off, u32 v) {
    *reinterpret_cast<volatile u32*>(static_cast<u8*>(priv->base) + off) = v;
}
static inline u32 bcmgenet_umac_readl(genet_priv* priv, u32 off) { return genet_readl(priv, GENET_UMAC_OFF + off); }
static inline void bcmgenet_umac_writel(genet_priv* priv, u32 off, u32 v) {
    genet_writel(priv, GENET_UMAC_OFF + off, v);
}
static inline void genet_set_bits(genet_priv* priv, u32 off, u32 bits) {
    genet_writel(priv, off, genet_readl(priv, off) | bits);
}
static inline void genet_clear_bits(genet_priv* priv, u32 off, u32 bits) {
    genet_writel(priv, off, genet_readl(priv, off) & ~bits);
}
static inline void intrl2_0_writel(genet_priv* priv, u32 off, u32 v) { genet_writel(priv, INTRL2_0 + off, v); }
static inline void intrl2_1_writel(genet_priv* priv, u32 off, u32 v) { genet_writel(priv, INTRL2_1 + off, v); }
static inline bool genet_is_v1(const genet_priv* priv) { return priv->version == 1; }
static inline bool genet_has_ext(const genet_priv* priv) { return priv->hw_params->flags & GENET_HAS_EXT; }

// Message classes (the message level's bits).
constexpr u32 NETIF_MSG_DRV = 1u << 0, NETIF_MSG_PROBE = 1u << 1, NETIF_MSG_LINK = 1u << 2,
             NETIF_MSG_RX_ERR = 1u << 6, NETIF_MSG_TX_ERR = 1u << 7, NETIF_MSG_HW = 1u << 13,
             NETIF_MSG_RX_STATUS = 1u << 11, NETIF_MSG_WOL = 1u << 14;

// Wake-on-LAN modes.
enum : int { GENET_POWER_CABLE_SENSE = 0, GENET_POWER_PASSIVE = 1, GENET_POWER_WOL_MAGIC = 2 };

extern "C" {
// The rings (data path).
int bcmgenet_init_dma(genet_priv* priv);
void bcmgenet_enable_dma(genet_priv* priv);
void bcmgenet_dma_disable(genet_priv* priv);
int bcmgenet_dma_teardown(genet_priv* priv);
void bcmgenet_fini_dma(genet_priv* priv);
void bcmgenet_fini_tx_napi(genet_priv* priv);
netdev_tx_t bcmgenet_xmit(skbuff* skb, net_device* dev);
void bcmgenet_tx_reclaim_all(net_device* dev);
int bcmgenet_poll(napi_struct* napi, int budget);
irqreturn_t bcmgenet_isr0(int irq, void* cookie);
irqreturn_t bcmgenet_isr1(int irq, void* cookie);
void bcmgenet_timeout(net_device* dev);

// The PHY glue and Wake-on-LAN.
int bcmgenet_mii_init(net_device* dev);
void bcmgenet_mii_exit(net_device* dev);
int bcmgenet_mii_config(net_device* dev, bool init);
void bcmgenet_mii_setup(net_device* dev);
void bcmgenet_mii_reset(net_device* dev);
int bcmgenet_mii_read(mii_bus* bus, int phy_id, int location);
int bcmgenet_mii_write(mii_bus* bus, int phy_id, int location, u16 val);
void bcmgenet_get_wol(net_device* dev, ethtool_wolinfo* wol);
int bcmgenet_set_wol(net_device* dev, ethtool_wolinfo* wol);
int bcmgenet_wol_power_down_cfg(genet_priv* priv, int mode);
void bcmgenet_wol_power_up_cfg(genet_priv* priv, int mode);
}
