// Controllers with the classic ATA taskfile register block: register
// access, the host state machine that moves PIO data and ATAPI packets
// under interrupts or from the polling task, resets and error handling for
// such ports, and the bus-master DMA engine many of them carry.
#pragma once

#include <ulvek/libata.h>

// Bus-master engine registers (offsets from its base) and bits.
enum : unsigned { ATA_DMA_CMD = 0, ATA_DMA_STATUS = 2, ATA_DMA_TABLE_OFS = 4 };
enum : u8 { ATA_DMA_START = 0x01, ATA_DMA_WR = 0x08, ATA_DMA_ACTIVE = 0x01, ATA_DMA_ERR = 0x02, ATA_DMA_INTR = 0x04 };
// The PRD table: 256 entries of (address, length | end-of-table).
constexpr unsigned ATA_PRD_TBL_SZ = 256 * 8;
constexpr unsigned ATA_MAX_PRD = 256;
constexpr u32 ATA_PRD_EOT = 1u << 31;
struct ata_bmdma_prd {
    u32 addr;
    u32 flags_len;
};
static_assert(sizeof(ata_bmdma_prd) == 8);

extern "C" {
extern const ata_port_ops ata_sff_port_ops;
extern const ata_port_ops ata_bmdma_port_ops;
extern const ata_port_ops ata_bmdma32_port_ops;

// Registers.
u8 ata_sff_check_status(ata_port* ap);
void ata_sff_pause(ata_port* ap);
void ata_sff_dma_pause(ata_port* ap);
void ata_sff_dev_select(ata_port* ap, unsigned device);
void ata_sff_tf_load(ata_port* ap, const ata_tf* tf);
void ata_sff_tf_read(ata_port* ap, ata_tf* tf);
void ata_sff_exec_command(ata_port* ap, const ata_tf* tf);
void ata_sff_irq_on(ata_port* ap);
void ata_sff_std_ports(ata_sff_regs* regs);
bool ata_sff_qc_fill_rtf(ata_qc* qc);
// Waiting for the device.
int ata_sff_busy_sleep(ata_port* ap, unsigned long patience_ms, unsigned long timeout_ms);
int ata_sff_check_ready(ata_link* link);
int ata_sff_wait_ready(ata_link* link, unsigned long deadline);
int ata_sff_wait_after_reset(ata_link* link, unsigned present_mask, unsigned long deadline);
// PIO data through the data register; the bytes consumed.
unsigned ata_sff_data_xfer(ata_device* dev, unsigned char* buf, unsigned buflen, int rw);
unsigned ata_sff_data_xfer32(ata_device* dev, unsigned char* buf, unsigned buflen, int rw);
unsigned ata_sff_data_xfer_noirq(ata_device* dev, unsigned char* buf, unsigned buflen, int rw);
// Commands and the state machine.
u32 ata_sff_qc_issue(ata_qc* qc);
int ata_sff_hsm_move(ata_port* ap, ata_qc* qc, u8 status, int in_wq);
// Interrupts.
irqreturn_t ata_sff_interrupt(int irq, void* dev_instance);
unsigned ata_sff_port_intr(ata_port* ap, ata_qc* qc);
void ata_sff_lost_interrupt(ata_port* ap);
// The "ata_sff" work queue and a port's PIO task.
bool ata_sff_queue_work(work_item* work);
bool ata_sff_queue_delayed_work(delayed_work* dwork, unsigned long delay);
void ata_sff_queue_pio_task(ata_link* link, unsigned long delay_ms);
void ata_sff_flush_pio_task(ata_port* ap);
void ata_sff_port_init(ata_port* ap);
// Resets and error handling.
void ata_sff_freeze(ata_port* ap);
void ata_sff_thaw(ata_port* ap);
int ata_sff_prereset(ata_link* link, unsigned long deadline);
int ata_sff_softreset(ata_link* link, u32* classes, unsigned long deadline);
int sata_sff_hardreset(ata_link* link, u32* classes, unsigned long deadline);
void ata_sff_postreset(ata_link* link, u32* classes);
u32 ata_sff_dev_classify(ata_device* dev, int present, u8* r_err);
void ata_sff_drain_fifo(ata_qc* qc);
void ata_sff_error_handler(ata_port* ap);

// Bus-master DMA.
void ata_bmdma_qc_prep(ata_qc* qc);
void ata_bmdma_dumb_qc_prep(ata_qc* qc);
u32 ata_bmdma_qc_issue(ata_qc* qc);
void ata_bmdma_setup(ata_qc* qc);
void ata_bmdma_start(ata_qc* qc);
void ata_bmdma_stop(ata_qc* qc);
u8 ata_bmdma_status(ata_port* ap);
void ata_bmdma_irq_clear(ata_port* ap);
unsigned ata_bmdma_port_intr(ata_port* ap, ata_qc* qc);
irqreturn_t ata_bmdma_interrupt(int irq, void* dev_instance);
void ata_bmdma_error_handler(ata_port* ap);
void ata_bmdma_post_internal_cmd(ata_qc* qc);
int ata_bmdma_port_start(ata_port* ap);
int ata_bmdma_port_start32(ata_port* ap);
}
