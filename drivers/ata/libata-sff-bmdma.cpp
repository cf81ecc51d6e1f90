// The bus-master DMA engine of taskfile ports: the PRD table, the engine's
// command, status and table registers, DMA command issue, and the DMA side
// of the port interrupt and of error handling.
#include <ulvek/libata-sff.h>

#include <asm/io.h>
#include <asm/barrier.h>
#include <ulvek/bug.h>
#include <ulvek/dma-mapping.h>
#include <ulvek/errno.h>
#include <ulvek/kernel.h>
#include <ulvek/printk.h>

#include "libata.h"

namespace {

u8* bmdma(ata_port* ap) { return static_cast<u8*>(ap->ioaddr.bmdma_addr); }

// Fills the table (little-endian, as the processor) from the mapped entries, splitting at 64 KiB boundaries
// (the length field holds 16 bits, 0 meaning 64 KiB); `dumb` engines that
// do not take 0 get two halves instead. False when the table is too small.
bool ata_bmdma_fill_sg(ata_qc* qc, bool dumb) {
    auto* prd = static_cast<ata_bmdma_prd*>(qc->ap->bmdma_prd);
    unsigned pi = 0;
    scatterlist* sg = qc->sg;
    for (u32 si = 0; si < qc->n_elem && sg; si++, sg = sg_next(sg)) {
        u32 addr = sg->bus_addr;
        u32 sg_len = sg->data_len;
        while (sg_len) {
            u32 offset = addr & 0xffff;
            u32 len = sg_len;
            if (offset + sg_len > 0x10000) len = 0x10000 - offset;
            if (dumb && len == 0x10000) {
                if (pi + 2 > ATA_MAX_PRD) return false;
                prd[pi].addr = addr;
                prd[pi++].flags_len = 0x8000;
                prd[pi].addr = addr + 0x8000;
                prd[pi++].flags_len = 0x8000;
            } else {
                if (pi + 1 > ATA_MAX_PRD) return false;
                prd[pi].addr = addr;
                prd[pi++].flags_len = len & 0xffff;
            }
            addr += len;
            sg_len -= len;
        }
    }
    if (!pi) return false;
    prd[pi - 1].flags_len |= ATA_PRD_EOT;
    return true;
}

void bmdma_prep(ata_qc* qc, bool dumb) {
    if (!(qc->flags & ATA_QCFLAG_DMAMAP)) return;
    // A list the table cannot hold fails at issue instead of overrunning it.
    if (!ata_bmdma_fill_sg(qc, dumb)) qc->err_mask |= AC_ERR_SYSTEM;
}

}  // namespace

void ata_bmdma_qc_prep(ata_qc* qc) { bmdma_prep(qc, false); }
void ata_bmdma_dumb_qc_prep(ata_qc* qc) { bmdma_prep(qc, true); }

void ata_bmdma_setup(ata_qc* qc) {
    ata_port* ap = qc->ap;
    bool rw = qc->tf.flags & ATA_TFLAG_WRITE;
    wmb();  // the table before the engine sees its address
    writel(ap->bmdma_prd_dma, bmdma(ap) + ATA_DMA_TABLE_OFS);
    u8 dmactl = readb(bmdma(ap) + ATA_DMA_CMD);
    dmactl &= ~(ATA_DMA_WR | ATA_DMA_START);
    if (!rw) dmactl |= ATA_DMA_WR;
    writeb(dmactl, bmdma(ap) + ATA_DMA_CMD);
    ap->ops->sff_exec_command(ap, &qc->tf);
}

void ata_bmdma_start(ata_qc* qc) {
    ata_port* ap = qc->ap;
    u8 dmactl = readb(bmdma(ap) + ATA_DMA_CMD);
    writeb(dmactl | ATA_DMA_START, bmdma(ap) + ATA_DMA_CMD);
}

void ata_bmdma_stop(ata_qc* qc) {
    ata_port* ap = qc->ap;
    u8 dmactl = readb(bmdma(ap) + ATA_DMA_CMD);
    writeb(dmactl & ~ATA_DMA_START, bmdma(ap) + ATA_DMA_CMD);
    ata_sff_dma_pause(ap);
}

u8 ata_bmdma_status(ata_port* ap) { return readb(bmdma(ap) + ATA_DMA_STATUS); }

void ata_bmdma_irq_clear(ata_port* ap) {
    if (!ap->ioaddr.bmdma_addr) return;
    writeb(readb(bmdma(ap) + ATA_DMA_STATUS), bmdma(ap) + ATA_DMA_STATUS);
}

u32 ata_bmdma_qc_issue(ata_qc* qc) {
    ata_port* ap = qc->ap;
    ata_link* link = qc->dev->link;
    if (!ata_is_dma(qc->tf.protocol)) return ata_sff_qc_issue(qc);
    if (qc->err_mask) return qc->err_mask;  // preparing the table failed
    ata_sff_select_for_command(ap, qc->dev->devno);
    switch (qc->tf.protocol) {
    case prot_dma:
        WARN_ON_ONCE(qc->tf.flags & ATA_TFLAG_POLLING);
        ap->ops->sff_tf_load(ap, &qc->tf);
        ap->ops->bmdma_setup(qc);
        ap->ops->bmdma_start(qc);
        ap->hsm_task_state = HSM_ST_LAST;
        break;
    case prot_atapi_dma:
        WARN_ON_ONCE(qc->tf.flags & ATA_TFLAG_POLLING);
        ap->ops->sff_tf_load(ap, &qc->tf);
        ap->ops->bmdma_setup(qc);
        ap->hsm_task_state = HSM_ST_FIRST;
        // The task sends the packet; the state machine then starts the engine.
        if (!(qc->dev->flags & ATA_DFLAG_CDB_INTR)) ata_sff_queue_pio_task(link, 0);
        break;
    default:
        WARN_ON_ONCE(1);
        return AC_ERR_SYSTEM;
    }
    return 0;
}

unsigned ata_bmdma_port_intr(ata_port* ap, ata_qc* qc) {
    ata_ehi* ehi = &ap->link.eh_info;
    u8 host_stat = 0;
    bool bmdma_stopped = false;
    if (ap->hsm_task_state == HSM_ST_LAST && ata_is_dma(qc->tf.protocol)) {
        host_stat = ap->ops->bmdma_status(ap);
        // Not ours: the engine raised nothing.
        if (!(host_stat & ATA_DMA_INTR)) {
            ap->idle_irq++;
            return 0;
        }
        ap->ops->bmdma_stop(qc);
        bmdma_stopped = true;
        if (host_stat & ATA_DMA_ERR) {
            qc->err_mask |= AC_ERR_HOST_BUS;
            ap->hsm_task_state = HSM_ST_ERR;
        }
    }
    unsigned handled = __ata_sff_port_intr(ap, qc, bmdma_stopped);
    if (qc->err_mask && ata_is_dma(qc->tf.protocol)) ata_ehi_push_desc(ehi, "BMDMA stat 0x%x", host_stat);
    return handled;
}

irqreturn_t ata_bmdma_interrupt(int, void* dev_instance) {
    return __ata_sff_interrupt(static_cast<ata_host*>(dev_instance), ata_bmdma_port_intr);
}

void ata_bmdma_error_handler(ata_port* ap) {
    ata_qc* qc = __ata_qc_from_tag(ap, ap->link.active_tag);
    if (qc && !(qc->flags & ATA_QCFLAG_FAILED)) qc = nullptr;
    bool thaw = false;
    {
        spin_irqsave_guard g(ap->lock);
        if (qc && ata_is_dma(qc->tf.protocol)) {
            u8 host_stat = ap->ops->bmdma_status(ap);
            // The controller timed the command out on a bus error.
            if (qc->err_mask == AC_ERR_TIMEOUT && (host_stat & ATA_DMA_ERR)) {
                qc->err_mask = AC_ERR_HOST_BUS;
                thaw = true;
            }
            ap->ops->bmdma_stop(qc);
            if (thaw) {
                ap->ops->sff_check_status(ap);
                if (ap->ops->sff_irq_clear) ap->ops->sff_irq_clear(ap);
            }
        }
    }
    if (thaw) ata_eh_thaw_port(ap);
    ata_sff_error_handler(ap);
}

void ata_bmdma_post_internal_cmd(ata_qc* qc) {
    if (!ata_is_dma(qc->tf.protocol)) return;
    spin_irqsave_guard g(qc->ap->lock);
    qc->ap->ops->bmdma_stop(qc);
}

int ata_bmdma_port_start(ata_port* ap) {
    if (ap->mwdma_mask || ap->udma_mask) {
        // Stopping the engine needs a PIO cycle through the alternate status.
        if (!ap->ops->sff_check_altstatus && !ap->ioaddr.altstatus_addr) {
            ata_port_err(ap, "bus-master DMA without alternate status\n");
            return -EINVAL;
        }
        ap->bmdma_prd = dmam_alloc_coherent(ap->host->dev, ATA_PRD_TBL_SZ, &ap->bmdma_prd_dma, GFP_KERNEL);
        if (!ap->bmdma_prd) return -ENOMEM;
    }
    return 0;
}

int ata_bmdma_port_start32(ata_port* ap) {
    ap->pflags |= ATA_PFLAG_PIO32 | ATA_PFLAG_PIO32CHANGE;
    return ata_bmdma_port_start(ap);
}

const ata_port_ops ata_bmdma_port_ops = {
    .qc_defer = nullptr, .check_atapi_dma = nullptr, .qc_prep = ata_bmdma_qc_prep, .qc_issue = ata_bmdma_qc_issue,
    .error_handler = ata_bmdma_error_handler, .post_internal_cmd = ata_bmdma_post_internal_cmd,
    .port_start = ata_bmdma_port_start, .sff_irq_clear = ata_bmdma_irq_clear, .bmdma_setup = ata_bmdma_setup,
    .bmdma_start = ata_bmdma_start, .bmdma_stop = ata_bmdma_stop, .bmdma_status = ata_bmdma_status,
    .inherits = &ata_sff_port_ops,
};

const ata_port_ops ata_bmdma32_port_ops = {
    .qc_defer = nullptr, .port_start = ata_bmdma_port_start32, .sff_data_xfer = ata_sff_data_xfer32,
    .inherits = &ata_bmdma_port_ops,
};
