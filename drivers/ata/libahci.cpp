// The AHCI library: the controller's capabilities, reset, initialisation
// and banner, the shared interrupt handler, and the port engine (command
// memory, command preparation and issue, interrupt work, freeze and thaw,
// the SATA registers, soft and hard reset, the error handler's hooks).
#include "ahci.h"

#include <ulvek/bug.h>
#include <ulvek/delay.h>
#include <ulvek/dma-mapping.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/interrupt.h>
#include <asm/io.h>
#include <ulvek/jiffies.h>
#include <ulvek/kernel.h>
#include <ulvek/moduleparam.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>


#include "libata.h"

// Runs an AHCI controller and its ports for the ATA core. ahci_save_initial_config must come
// first: it stores the raw registers, which every reset writes back, and the quirk-adjusted copies
// that the other code consults. Each port then gets one DMA block for command headers, received
// FISes and command tables; commands are prepared there, issued by setting a bit, and completed
// when the interrupt handler sees that bit gone. Errors are noted in the link's error record and
// left to the error handler, which resets and restarts the port. The command engine must be
// stopped before the port's modes change, and FIS reception must run before the engine starts.
int ahci_skip_host_reset = 0;
// When set, the ports are scanned in parallel although the controller asks for staggered spin-up.
int ahci_ignore_sss = 0;
EXPORT_SYMBOL(ahci_ignore_sss);
int ahci_devslp_idle_timeout = 1000;  // milliseconds idle before the device may sleep
// Writable at run time, but a new value takes effect when device sleep is next enabled on a port.
module_param_prefixed(libahci, devslp_idle_timeout, ahci_devslp_idle_timeout, int, 0644);
module_param_prefixed(libahci, skip_host_reset, ahci_skip_host_reset, int, 0444);
module_param_prefixed(libahci, ignore_sss, ahci_ignore_sss, int, 0444);

namespace {

void ahci_pmp_attach(ata_port* ap);
void ahci_pmp_detach(ata_port* ap);

ahci_host* hpriv_of(ata_host* host) { return static_cast<ahci_host*>(host->private_data); }
ahci_port* pp_of(ata_port* ap) { return static_cast<ahci_port*>(ap->private_data); }
u8* mmio_of(ata_host* host) { return static_cast<u8*>(hpriv_of(host)->mmio); }
// Port registers start at 0x100 and are 0x80 apart, so port 3 begins at 0x280.
u8* port_base(ata_port* ap) { return mmio_of(ap->host) + 0x100 + 0x80 * ap->port_no; }
u32 prd(u8* base, u32 reg) { return readl(base + reg); }
void pwr(u8* base, u32 reg, u32 v) { writel(v, base + reg); }

// Polls `reg` while (value & mask) == val, every `interval` ms for up to
// `timeout` ms after the first read; returns the last value.
u32 ahci_wait_register(ata_port* ap, u8* addr, u32 mask, u32 val, unsigned interval, unsigned timeout) {
    u32 tmp = readl(addr);
    unsigned long deadline = jiffies + msecs_to_jiffies(timeout);
    // A timeout is not reported separately: the caller must test the returned value for the
    // awaited bit. The wait sleeps, so no spinlock may be held.
    while ((tmp & mask) == val && time_before(jiffies, deadline)) {
        ata_msleep(ap, interval);
        tmp = readl(addr);
    }
    return tmp;
}

// Returns at once if AHCI mode is already on. Otherwise it writes the bit up to five times, 10 ms
// apart, and a final failure is just logged.
void ahci_enable_ahci(u8* mmio) {
    u32 tmp = readl(mmio + HOST_CTL);
    if (tmp & HOST_AHCI_EN) return;
    for (int i = 0; i < 5; i++) {
        writel(tmp | HOST_AHCI_EN, mmio + HOST_CTL);
        tmp = readl(mmio + HOST_CTL);
        if (tmp & HOST_AHCI_EN) return;
        msleep(10);
    }
    pr_warn("libahci: AHCI mode could not be enabled\n");
}

// Indexed by the SCR register number, so the order has to follow those constants.
const unsigned scr_offset[] = {PORT_SCR_STAT, PORT_SCR_ERR, PORT_SCR_CTL, PORT_SCR_ACT, PORT_SCR_NTF};

// Returns 0 for a register that does not exist here, which works because none of the table's
// registers sits at offset 0. The notification register counts as present only with HOST_CAP_SNTF.
int ahci_scr_offset(ata_port* ap, unsigned sc_reg) {
    if (sc_reg < ARRAY_SIZE(scr_offset) && (sc_reg != SCR_NOTIFICATION || (hpriv_of(ap->host)->cap & HOST_CAP_SNTF)))
        return int(scr_offset[sc_reg]);
    return 0;
}

}  // namespace

// ---------------------------------------------------------------- controller

void ahci_save_initial_config(device* dev, ahci_host* hpriv) {
    u8* mmio = static_cast<u8*>(hpriv->mmio);
    // AHCI mode has to be on before the other registers are relied upon.
    ahci_enable_ahci(mmio);
    u32 cap = readl(mmio + HOST_CAP);
    u32 port_map = readl(mmio + HOST_PORTS_IMPL);
    // Saved before any quirk changes the values, because ahci_reset_controller writes these back
    // to the hardware.
    hpriv->saved_cap = cap;
    hpriv->saved_port_map = port_map;
    u32 vers = readl(mmio + HOST_VERSION);
    u32 cap2 = 0;
    // The second capability register came with version 1.2. A version of 0x00010100 leaves cap2 at
    // 0, while 0x00010300 reads it.
    if ((vers >> 16) > 1 || ((vers >> 16) == 1 && (vers & 0xffff) >= 0x200)) cap2 = readl(mmio + HOST_CAP2);
    hpriv->saved_cap2 = cap2;
    if ((cap & HOST_CAP_64) && (hpriv->flags & quirk_dma32_only)) {
        dev_info(dev, "controller can't do 64bit DMA, forcing 32bit\n");
        cap &= ~HOST_CAP_64;
    }
    if ((cap & HOST_CAP_NCQ) && (hpriv->flags & quirk_ncq_off)) {
        dev_info(dev, "controller can't do NCQ, turning off CAP_NCQ\n");
        cap &= ~HOST_CAP_NCQ;
    }
    // Follows the switch-off test, so if both NCQ quirks were set, NCQ would end up on.
    if (!(cap & HOST_CAP_NCQ) && (hpriv->flags & quirk_ncq_on)) {
        dev_info(dev, "controller can do NCQ, turning on CAP_NCQ\n");
        cap |= HOST_CAP_NCQ;
    }
    if ((cap & HOST_CAP_PMP) && (hpriv->flags & quirk_pmp_off)) {
        dev_info(dev, "controller can't do PMP, turning off CAP_PMP\n");
        cap &= ~HOST_CAP_PMP;
    }
    if ((cap & HOST_CAP_SNTF) && (hpriv->flags & quirk_sntf_off)) {
        dev_info(dev, "controller can't do SNTF, turning off CAP_SNTF\n");
        cap &= ~HOST_CAP_SNTF;
    }
    if ((cap2 & HOST_CAP2_SDS) && (hpriv->flags & quirk_devslp_off)) {
        dev_info(dev, "controller can't do DEVSLP, turning off\n");
        // Both bits go together, since ahci_set_lpm wants the pair before it uses device sleep.
        cap2 &= ~(HOST_CAP2_SDS | HOST_CAP2_SADM);
    }
    if (!(cap & HOST_CAP_FBS) && (hpriv->flags & quirk_fbs_on)) {
        dev_info(dev, "controller can do FBS, turning on CAP_FBS\n");
        cap |= HOST_CAP_FBS;
    }
    // Here the switch-off comes second, so for FBS the off quirk wins over the on quirk.
    if ((cap & HOST_CAP_FBS) && (hpriv->flags & quirk_fbs_off)) {
        dev_info(dev, "controller can't do FBS, turning off CAP_FBS\n");
        cap &= ~HOST_CAP_FBS;
    }
    if (hpriv->force_port_map && port_map != hpriv->force_port_map) {
        dev_info(dev, "forcing port_map 0x%x -> 0x%x\n", port_map, hpriv->force_port_map);
        port_map = hpriv->force_port_map;
    }
    // Applied after a forced map, so the mask limits that one too.
    if (hpriv->mask_port_map) {
        dev_warn(dev, "masking port_map 0x%x -> 0x%x\n", port_map, port_map & hpriv->mask_port_map);
        port_map &= hpriv->mask_port_map;
    }
    u32 nr_ports = (cap & 0x1f) + 1;
    // A map with more ports than cap admits is thrown away and rebuilt below. With two ports in
    // cap, a map of 0x7 has three bits set and becomes 0x3.
    if (port_map && u32(__builtin_popcount(port_map)) > nr_ports) {
        dev_warn(dev, "implemented port map (0x%x) contains more ports than nr_ports (%u), using nr_ports\n",
                 port_map, nr_ports);
        port_map = 0;
    }
    if (!port_map) {
        port_map = (1u << nr_ports) - 1;
        dev_warn(dev, "forcing PORTS_IMPL to 0x%x\n", port_map);
        // The saved copy is changed as well, so a later reset writes the rebuilt map and not the
        // rejected one.
        hpriv->saved_port_map = port_map;
    }
    hpriv->cap = cap;
    hpriv->cap2 = cap2;
    hpriv->port_map = port_map;
    // A caller may install its own start function beforehand; the library's serves otherwise.
    if (!hpriv->start_engine) hpriv->start_engine = ahci_start_engine;
}
EXPORT_SYMBOL(ahci_save_initial_config);

// Needs the values stored by ahci_save_initial_config. On success the ports still have to be set
// up by ahci_init_controller.
int ahci_reset_controller(ata_host* host) {
    ahci_host* hpriv = hpriv_of(host);
    u8* mmio = mmio_of(host);
    ahci_enable_ahci(mmio);
    if (ahci_skip_host_reset) {
        dev_info(host->dev, "skipping global host reset\n");
        return 0;
    }
    u32 tmp = readl(mmio + HOST_CTL);
    // If a reset is already running, it is not started again but just waited for.
    if (!(tmp & HOST_RESET)) {
        writel(tmp | HOST_RESET, mmio + HOST_CTL);
        readl(mmio + HOST_CTL);
    }
    // The controller clears the bit itself when it is done, and gets up to one second. There is no
    // port to name here, hence the null.
    tmp = ahci_wait_register(nullptr, mmio + HOST_CTL, HOST_RESET, HOST_RESET, 10, 1000);
    if (tmp & HOST_RESET) {
        dev_err(host->dev, "controller reset failed (0x%x)\n", tmp);
        return -EIO;
    }
    // The reset also ends AHCI mode, so it is enabled again before the saved registers are
    // written.
    ahci_enable_ahci(mmio);
    writel(hpriv->saved_cap, mmio + HOST_CAP);
    // Zero also stands for a controller too old to have this register, which must then not be
    // written.
    if (hpriv->saved_cap2) writel(hpriv->saved_cap2, mmio + HOST_CAP2);
    writel(hpriv->saved_port_map, mmio + HOST_PORTS_IMPL);
    readl(mmio + HOST_PORTS_IMPL);
    return 0;
}
EXPORT_SYMBOL(ahci_reset_controller);

namespace {
// Uses the registers alone and not the port's private data, so ahci_init_controller can call it
// before the ports are started. emsg is set on failure only.
int ahci_deinit_port(ata_port* ap, const char** emsg) {
    if (ahci_stop_engine(ap)) {
        *emsg = "failed to stop engine";
        return -EIO;
    }
    u8* port = port_base(ap);
    // FIS reception may be switched off only once the command engine has stopped, hence the early
    // return above.
    u32 tmp = prd(port, PORT_CMD) & ~PORT_CMD_FIS_RX;
    pwr(port, PORT_CMD, tmp);
    tmp = ahci_wait_register(ap, port + PORT_CMD, PORT_CMD_FIS_ON, PORT_CMD_FIS_ON, 10, 1000);
    if (tmp & PORT_CMD_FIS_ON) {
        *emsg = "failed stop FIS RX";
        return -EBUSY;
    }
    return 0;
}
}  // namespace

void ahci_init_controller(ata_host* host) {
    u8* mmio = mmio_of(host);
    for (u32 i = 0; i < host->n_ports; i++) {
        ata_port* ap = host->ports[i];
        if (ata_port_is_dummy(ap)) continue;
        u8* port = port_base(ap);
        const char* emsg = nullptr;
        int rc = ahci_deinit_port(ap, &emsg);
        // A port that will not stop is reported but does not keep the others from being
        // initialised.
        if (rc) dev_warn(host->dev, "%s (%d)\n", emsg, rc);
        // Error and interrupt status bits are cleared by writing ones, so writing back what was
        // read clears exactly the bits seen.
        pwr(port, PORT_SCR_ERR, prd(port, PORT_SCR_ERR));
        u32 tmp = prd(port, PORT_IRQ_STAT);
        if (tmp) pwr(port, PORT_IRQ_STAT, tmp);
        // The host's bit comes after the port's own status, since a pending port would raise it
        // again.
        writel(1u << i, mmio + HOST_IRQ_STAT);
    }
    u32 tmp = readl(mmio + HOST_CTL);
    // Interrupts are let through once every port's stale status is gone.
    writel(tmp | HOST_IRQ_EN, mmio + HOST_CTL);
    readl(mmio + HOST_CTL);
}
EXPORT_SYMBOL(ahci_init_controller);

void ahci_print_info(ata_host* host, const char* scc_s) {
    ahci_host* hpriv = hpriv_of(host);
    // Each version byte prints as two hex digits, so 0x00010300 appears as 0001.0300.
    u32 vers = readl(mmio_of(host) + HOST_VERSION);
    u32 cap = hpriv->cap, cap2 = hpriv->cap2;
    u32 speed = (cap >> 20) & 0xf;
    const char* speed_s = speed == 1 ? "1.5" : speed == 2 ? "3" : speed == 3 ? "6" : "?";
    dev_info(host->dev, "AHCI %02x%02x.%02x%02x %u slots %u ports %s Gbps 0x%x impl %s mode\n",
             (vers >> 24) & 0xff, (vers >> 16) & 0xff, (vers >> 8) & 0xff, vers & 0xff, ((cap >> 8) & 0x1f) + 1,
             (cap & 0x1f) + 1, speed_s, hpriv->port_map, scc_s);
    dev_info(host->dev, "flags: %s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s\n",
             cap & HOST_CAP_64 ? "64bit " : "", cap & HOST_CAP_NCQ ? "ncq " : "", cap & HOST_CAP_SNTF ? "sntf " : "",
             cap & HOST_CAP_MPS ? "ilck " : "", cap & HOST_CAP_SSS ? "stag " : "", cap & HOST_CAP_ALPM ? "pm " : "",
             cap & HOST_CAP_LED ? "led " : "", cap & HOST_CAP_CLO ? "clo " : "", cap & HOST_CAP_ONLY ? "only " : "",
             cap & HOST_CAP_PMP ? "pmp " : "", cap & HOST_CAP_FBS ? "fbs " : "",
             cap & HOST_CAP_PIO_MULTI ? "pio " : "", cap & HOST_CAP_SSC ? "slum " : "",
             cap & HOST_CAP_PART ? "part " : "", cap & HOST_CAP_CCC ? "ccc " : "", cap & HOST_CAP_EMS ? "ems " : "",
             cap & HOST_CAP_SXS ? "sxs " : "", cap2 & HOST_CAP2_DESO ? "deso " : "",
             cap2 & HOST_CAP2_SADM ? "sadm " : "", cap2 & HOST_CAP2_SDS ? "sds " : "",
             cap2 & HOST_CAP2_APST ? "apst " : "", cap2 & HOST_CAP2_NVMHCI ? "nvmp " : "",
             cap2 & HOST_CAP2_BOH ? "boh " : "");
}
EXPORT_SYMBOL(ahci_print_info);

// ---------------------------------------------------------------- port engine

void ahci_start_engine(ata_port* ap) {
    u8* port = port_base(ap);
    u32 tmp = prd(port, PORT_CMD) | PORT_CMD_START;
    pwr(port, PORT_CMD, tmp);
    // The read makes sure the start bit has reached the controller before the function returns.
    prd(port, PORT_CMD);
}
EXPORT_SYMBOL(ahci_start_engine);

// Returns 0 only when the controller no longer works on the command list. Callers must not change
// port modes after an error.
int ahci_stop_engine(ata_port* ap) {
    u8* port = port_base(ap);
    u32 tmp = prd(port, PORT_CMD);
    if (!(tmp & (PORT_CMD_START | PORT_CMD_LIST_ON))) return 0;
    pwr(port, PORT_CMD, tmp & ~PORT_CMD_START);
    // Clearing the start bit is just a request; the list-running bit shows when the engine has
    // really stopped, within 500 ms.
    tmp = ahci_wait_register(ap, port + PORT_CMD, PORT_CMD_LIST_ON, PORT_CMD_LIST_ON, 1, 500);
    return (tmp & PORT_CMD_LIST_ON) ? -EIO : 0;
}
EXPORT_SYMBOL(ahci_stop_engine);

void ahci_start_fis_rx(ata_port* ap) {
    ahci_port* pp = pp_of(ap);
    u8* port = port_base(ap);
    // Both DMA addresses are kept as 32-bit values, so the upper halves are zero. The registers
    // are written just on controllers with 64-bit addressing.
    if (hpriv_of(ap->host)->cap & HOST_CAP_64) {
        pwr(port, PORT_LST_ADDR_HI, 0);
        pwr(port, PORT_FIS_ADDR_HI, 0);
    }
    pwr(port, PORT_LST_ADDR, pp->cmd_slot_dma);
    pwr(port, PORT_FIS_ADDR, pp->rx_fis_dma);
    // Reception is enabled after the addresses are set, because the controller may write to the
    // FIS area from then on.
    pwr(port, PORT_CMD, prd(port, PORT_CMD) | PORT_CMD_FIS_RX);
    prd(port, PORT_CMD);
}
EXPORT_SYMBOL(ahci_start_fis_rx);

// Gets a stuck port to take commands again: stops the engine, clears a lingering busy status and
// restarts it. ahci_do_softreset accepts -EOPNOTSUPP, which says the status could not be
// overridden.
int ahci_kick_engine(ata_port* ap) {
    u8* port = port_base(ap);
    ahci_host* hpriv = hpriv_of(ap->host);
    u8 status = u8(prd(port, PORT_TFDATA));
    int rc = ahci_stop_engine(ap);
    if (rc) goto out_restart;
    // Behind a port multiplier the host link's status tells nothing of the
    // fan-out devices: the command list is always overridden there.
    if (!(status & (ATA_BUSY | ATA_DRQ)) && !sata_pmp_attached(ap)) {
        rc = 0;
        goto out_restart;
    }
    // Command list override is optional in AHCI; without it a busy status has to be cleared by a
    // reset.
    if (!(hpriv->cap & HOST_CAP_CLO)) {
        rc = -EOPNOTSUPP;
        goto out_restart;
    }
    // The override drops busy and data-request from the port's status, and may be asked for only
    // while the engine is stopped.
    pwr(port, PORT_CMD, prd(port, PORT_CMD) | PORT_CMD_CLO);
    rc = (ahci_wait_register(ap, port + PORT_CMD, PORT_CMD_CLO, PORT_CMD_CLO, 1, 500) & PORT_CMD_CLO) ? -EIO : 0;
out_restart:
    // Reached on every path, failures included, so the engine is asked to run again whatever rc
    // says.
    hpriv->start_engine(ap);
    return rc;
}
EXPORT_SYMBOL(ahci_kick_engine);

int ahci_port_resume(ata_port* ap) {
    ahci_host* hpriv = hpriv_of(ap->host);
    u8* port = port_base(ap);
    // The link-state field is cleared first so that the active request below does not mix with an
    // old value.
    u32 cmd = prd(port, PORT_CMD) & ~PORT_CMD_ICC_MASK;
    if (hpriv->cap & HOST_CAP_SSS) {
        // With staggered spin-up the drive stays still until the host sets this bit.
        cmd |= PORT_CMD_SPIN_UP;
        pwr(port, PORT_CMD, cmd);
    }
    pwr(port, PORT_CMD, cmd | PORT_CMD_ICC_ACTIVE);
    ahci_start_fis_rx(ap);
    // With the quirk the engine stays off here, and the error handler starts it later.
    if (!(hpriv->flags & quirk_defer_engine_start)) hpriv->start_engine(ap);
    ahci_port_resume_em(ap);
    // Puts the multiplier mode, FBS and the interrupt mask in line with what is attached, as the
    // registers may have lost them during sleep.
    if (sata_pmp_attached(ap)) ahci_pmp_attach(ap);
    else ahci_pmp_detach(ap);
    return 0;
}
EXPORT_SYMBOL(ahci_port_resume);

int ahci_port_suspend(ata_port* ap, int) {
    const char* emsg = nullptr;
    int rc = ahci_deinit_port(ap, &emsg);
    if (rc) {
        ata_port_err(ap, "%s (%d)\n", emsg, rc);
        // A port that did not stop cleanly is frozen, so it raises no interrupts until error
        // handling has dealt with it.
        ata_port_freeze(ap);
        return rc;
    }
    // With staggered spin-up the device can be told to power down.
    if (hpriv_of(ap->host)->cap & HOST_CAP_SSS) {
        u8* port = port_base(ap);
        // The detection field in SControl goes to zero before the spin-up bit is dropped.
        pwr(port, PORT_SCR_CTL, prd(port, PORT_SCR_CTL) & ~0xfu);
        pwr(port, PORT_CMD, prd(port, PORT_CMD) & ~(PORT_CMD_SPIN_UP | PORT_CMD_ICC_MASK));
    }
    return 0;
}
EXPORT_SYMBOL(ahci_port_suspend);

namespace {

// Memory comes from managed allocations, so neither the error paths nor ahci_port_stop free it.
int ahci_port_start(ata_port* ap) {
    device* dev = ap->host->dev;
    auto* pp = static_cast<ahci_port*>(devm_kzalloc(dev, sizeof(ahci_port), GFP_KERNEL));
    if (!pp) return -ENOMEM;
    // No device has this number, so the first command issued with FBS on writes its target to the
    // register.
    pp->fbs_last_dev = -1;
    // FIS-based switching matters only behind a port multiplier.
    ahci_host* hpriv = hpriv_of(ap->host);
    if ((hpriv->cap & HOST_CAP_FBS) && (ap->flags & ATA_FLAG_PMP)) {
        // The port must confirm the ability in its own command register, unless the quirk vouches
        // for it.
        if (prd(port_base(ap), PORT_CMD) & PORT_CMD_FBSCP) {
            pp->fbs_supported = true;
        } else if (hpriv->flags & quirk_fbs_on) {
            dev_info(dev, "port %d can do FBS, forcing FBSCP\n", ap->port_no);
            pp->fbs_supported = true;
        } else {
            dev_warn(dev, "port %d is not capable of FBS\n", ap->port_no);
        }
    }
    // The controller may write a received-FIS area for every port
    // -multiplier port once switching is on: room for all sixteen.
    const u32 rx_fis_sz = pp->fbs_supported ? AHCI_RX_FIS_FBS_SZ : AHCI_RX_FIS_SZ;
    const u32 dma_sz = pp->fbs_supported ? AHCI_PORT_PRIV_FBS_DMA_SZ : AHCI_PORT_PRIV_DMA_SZ;
    dma_addr_t mem_dma;
    // One block serves three uses, laid out as command headers, then received FISes, then command
    // tables.
    u8* mem = static_cast<u8*>(dmam_alloc_coherent(dev, dma_sz, &mem_dma, GFP_KERNEL));
    if (!mem) return -ENOMEM;
    memset(mem, 0, dma_sz);
    pp->cmd_slot = reinterpret_cast<ahci_cmd_hdr*>(mem);
    pp->cmd_slot_dma = u32(mem_dma);
    pp->rx_fis = mem + AHCI_CMD_SLOT_SZ;
    pp->rx_fis_dma = u32(mem_dma) + AHCI_CMD_SLOT_SZ;
    // The tables begin after the received-FIS area, whose size depends on FBS, so both the CPU and
    // the DMA address add the same rx_fis_sz.
    pp->cmd_tbl = pp->rx_fis + rx_fis_sz;
    pp->cmd_tbl_dma = pp->rx_fis_dma + rx_fis_sz;
    pp->intr_mask = DEF_PORT_IRQ;
    // Must be set before ahci_port_resume, which reaches this structure through the port.
    ap->private_data = pp;
    return ahci_port_resume(ap);
}

// The timers are stopped before the engine, and del_timer_sync also waits for a blink callback
// that is still running.
void ahci_port_stop(ata_port* ap) {
    // The blink timers live in the port's memory, which goes with it.
    for (ahci_em_priv& emp : pp_of(ap)->em_priv)
        if (emp.link) del_timer_sync(&emp.timer);
    const char* emsg = nullptr;
    int rc = ahci_deinit_port(ap, &emsg);
    if (rc) ata_port_warn(ap, "%s (%d)\n", emsg, rc);
}

// Points header number tag at its own command table; tables lie AHCI_CMD_TBL_SZ apart. The status
// word is zeroed because the controller writes to it as the command runs.
extern "C" void ahci_fill_cmd_slot(ahci_port* pp, u32 tag, u32 opts) {
    ahci_cmd_hdr* h = &pp->cmd_slot[tag];
    h->opts = (opts);
    h->status = 0;
    h->tbl_addr = (pp->cmd_tbl_dma + tag * AHCI_CMD_TBL_SZ);
    h->tbl_addr_hi = 0;
}
EXPORT_SYMBOL(ahci_fill_cmd_slot);

// Builds the command entirely in memory and writes no register; ahci_qc_issue starts it.
extern "C" void ahci_qc_prep(ata_qc* qc) {
    ata_port* ap = qc->ap;
    ahci_port* pp = pp_of(ap);
    u8* cmd_tbl = pp->cmd_tbl + qc->tag * AHCI_CMD_TBL_SZ;
    ata_tf_to_fis(&qc->tf, u8(qc->dev->link->pmp), 1, cmd_tbl);
    bool is_atapi = ata_is_atapi(qc->tf.protocol);
    if (is_atapi) {
        // The packet may be shorter than its 32-byte area, so the rest is cleared of an earlier
        // command's bytes.
        memset(cmd_tbl + 64, 0, 32);
        memcpy(cmd_tbl + 64, qc->cdb, qc->dev->cdb_len);
    }
    u32 n_elem = 0;
    if (qc->flags & ATA_QCFLAG_DMAMAP) {
        auto* sg_tbl = reinterpret_cast<ahci_sg*>(cmd_tbl + AHCI_CMD_TBL_HDR_SZ);
        scatterlist* sg = qc->sg;
        for (u32 i = 0; i < qc->n_elem; i++, sg = sg_next(sg)) {
            sg_tbl[i].addr = (sg->bus_addr);
            sg_tbl[i].addr_hi = 0;
            // The size field holds the byte count minus one: a 4096-byte segment is stored as
            // 4095.
            sg_tbl[i].flags_size = (sg->data_len - 1);
        }
        n_elem = qc->n_elem;
    }
    // The segment count starts at bit 16 and the multiplier port at bit 12. Three segments to port
    // 2 give 0x32005 before the flags are added.
    u32 opts = 5 | n_elem << 16 | u32(qc->dev->link->pmp) << 12;
    if (qc->tf.flags & ATA_TFLAG_WRITE) opts |= AHCI_CMD_WRITE;
    if (is_atapi) opts |= AHCI_CMD_ATAPI | AHCI_CMD_PREFETCH;
    ahci_fill_cmd_slot(pp, qc->tag, opts);
}
EXPORT_SYMBOL(ahci_qc_prep);

extern "C" u32 ahci_qc_issue(ata_qc* qc) {
    ata_port* ap = qc->ap;
    u8* port = port_base(ap);
    ahci_port* pp = pp_of(ap);
    // The interrupt handler looks at this link to decide which register tells the finished
    // commands.
    pp->active_link = qc->dev->link;
    // The command memory must reach the controller before the doorbell.
    wmb();
    // A queued command's bit must be set in SActive before the command is issued, or its
    // completion could not be tracked.
    if (ata_is_ncq(qc->tf.protocol)) pwr(port, PORT_SCR_ACT, 1u << qc->tag);
    // With switching by FIS the controller sends to the device named in
    // PxFBS: name it when the command goes elsewhere than the last.
    if (pp->fbs_enabled && pp->fbs_last_dev != qc->dev->link->pmp) {
        // PORT_FBS_DEC is masked out so that rewriting the register does not also ask for a device
        // error to be cleared.
        u32 fbs = prd(port, PORT_FBS) & ~(PORT_FBS_DEV_MASK | PORT_FBS_DEC);
        fbs |= u32(qc->dev->link->pmp) << PORT_FBS_DEV_OFFSET;
        pwr(port, PORT_FBS, fbs);
        pp->fbs_last_dev = qc->dev->link->pmp;
    }
    // Zeros have no effect in this register, so writing the single bit leaves other issued
    // commands alone.
    pwr(port, PORT_CMD_ISSUE, 1u << qc->tag);
    // Raises the blink counter without locking, so the port lock has to be held during issue.
    ahci_sw_activity(qc->dev->link);
    return 0;
}
EXPORT_SYMBOL(ahci_qc_issue);

void ahci_tf_read_fis(const u8* fis, ata_tf* tf) { ata_tf_from_fis(fis, tf); }

// Copies the device's final registers into result_tf from the FIS area the controller filled.
bool ahci_qc_fill_rtf(ata_qc* qc) {
    ahci_port* pp = pp_of(qc->ap);
    const u8* rx_fis = pp->rx_fis;
    // With FBS each multiplier port has its own area; port 2 starts at 2 * AHCI_RX_FIS_SZ.
    if (pp->fbs_enabled) rx_fis += qc->dev->link->pmp * AHCI_RX_FIS_SZ;
    // A successful PIO read ends without a register FIS, so the result is taken from the PIO setup
    // FIS instead, and the ending status from its byte 15.
    if (qc->tf.protocol == prot_pio && !(qc->tf.flags & ATA_TFLAG_WRITE) && !(qc->flags & ATA_QCFLAG_FAILED)) {
        ahci_tf_read_fis(rx_fis + RX_FIS_PIO_SETUP, &qc->result_tf);
        qc->result_tf.command = rx_fis[RX_FIS_PIO_SETUP + 15];
    } else {
        ahci_tf_read_fis(rx_fis + RX_FIS_D2H_REG, &qc->result_tf);
    }
    return true;
}

// Masks the port's interrupts but does not clear them; what piles up is discarded by ahci_thaw.
void ahci_freeze(ata_port* ap) { pwr(port_base(ap), PORT_IRQ_MASK, 0); }

// Old events are cleared, in the port and then in the host, before the mask opens, or they would
// interrupt at once. The mask is the one kept by ahci_set_intr_mask.
void ahci_thaw(ata_port* ap) {
    u8* port = port_base(ap);
    u32 tmp = prd(port, PORT_IRQ_STAT);
    pwr(port, PORT_IRQ_STAT, tmp);
    writel(1u << ap->port_no, mmio_of(ap->host) + HOST_IRQ_STAT);
    pwr(port, PORT_IRQ_MASK, pp_of(ap)->intr_mask);
}

// Works on the port's own registers whatever link is passed, and leaves val untouched when the
// register does not exist.
int ahci_scr_read(ata_link* link, unsigned sc_reg, u32* val) {
    int off = ahci_scr_offset(link->ap, sc_reg);
    if (!off) return -EINVAL;
    *val = prd(port_base(link->ap), u32(off));
    return 0;
}

int ahci_scr_write(ata_link* link, unsigned sc_reg, u32 val) {
    int off = ahci_scr_offset(link->ap, sc_reg);
    if (!off) return -EINVAL;
    pwr(port_base(link->ap), u32(off), val);
    return 0;
}

// The controller held the failed device's commands: let them go.
void ahci_fbs_dec_intr(ata_port* ap) {
    u8* port = port_base(ap);
    // The controller clears this bit itself when it has dropped the error state; it is looked at
    // up to three more times, a microsecond apart.
    pwr(port, PORT_FBS, prd(port, PORT_FBS) | PORT_FBS_DEC);
    u32 fbs = prd(port, PORT_FBS);
    for (int i = 0; i < 3 && (fbs & PORT_FBS_DEC); ++i) {
        udelay(1);
        fbs = prd(port, PORT_FBS);
    }
    if (fbs & PORT_FBS_DEC) dev_err(ap->host->dev, "failed to clear device error\n");
}

// Gathers what is known about an error into the failing link's record or the host link's, then
// stops the commands so that the error handler can take over.
void ahci_error_intr(ata_port* ap, u32 irq_stat) {
    ahci_host* hpriv = hpriv_of(ap->host);
    ata_link* link = &ap->link;
    ata_ehi* host_ehi = &ap->link.eh_info;
    ata_qc* active_qc = nullptr;
    ahci_port* pp = pp_of(ap);
    bool fbs_need_dec = false;
    if (pp->fbs_enabled) {
        // The controller names the device that failed, and holds only it.
        const u32 fbs = prd(port_base(ap), PORT_FBS);
        const int dev = int((fbs >> PORT_FBS_DWE_OFFSET) & 0xf);
        // Without a valid device number the error is charged to the host link and treated as one
        // of the whole port.
        if ((fbs & PORT_FBS_SDE) && dev < ap->nr_pmp_links) {
            link = &ap->pmp_link[dev];
            fbs_need_dec = true;
        }
    } else {
        // Commands go to one link at a time: the busy one is the culprit.
        ata_for_each_edge_link(l, ap)
            if (l->sactive || l->active_tag != ATA_TAG_POISON) {
                link = l;
                break;
            }
    }
    // May yield null, for instance when queued commands are running and no single tag is active.
    active_qc = ata_qc_from_tag(ap, link->active_tag);
    ata_ehi* ehi = &link->eh_info;
    ata_ehi_clear_desc(host_ehi);
    ata_ehi_push_desc(host_ehi, "irq_stat 0x%08x", irq_stat);
    u32 serror;
    ahci_scr_read(&ap->link, SCR_ERROR, &serror);
    // Written back to clear the bits just read; they stay available in the host record's serror.
    ahci_scr_write(&ap->link, SCR_ERROR, serror);
    host_ehi->serror |= serror;
    // Dropped before the tests below, so with the quirk an interface error neither marks an error
    // nor requests a reset.
    if (hpriv->flags & quirk_skip_interface_error) irq_stat &= ~PORT_IRQ_IF_ERR;
    if (irq_stat & PORT_IRQ_TF_ERR) {
        // Blame goes to the one command in flight if there is one, otherwise to the link, where
        // the error handler sorts it out.
        if (active_qc) active_qc->err_mask |= AC_ERR_DEV;
        else ehi->err_mask |= AC_ERR_DEV;
        if (hpriv->flags & quirk_mask_internal_serror) host_ehi->serror &= ~SERR_INTERNAL;
    }
    if (irq_stat & PORT_IRQ_UNK_FIS) {
        const u32* unk = reinterpret_cast<const u32*>(pp_of(ap)->rx_fis + RX_FIS_UNK);
        ehi->err_mask |= AC_ERR_HSM;
        ehi->action |= act_reset;
        ata_ehi_push_desc(ehi, "unknown FIS %08x %08x %08x %08x", unk[0], unk[1], unk[2], unk[3]);
    }
    // Ignored without multiplier links, where a plain device may raise it during a reset.
    if ((irq_stat & PORT_IRQ_BAD_PMP) && ap->nr_pmp_links) {
        ehi->err_mask |= AC_ERR_HSM;
        ehi->action |= act_reset;
        ata_ehi_push_desc(ehi, "incorrect PMP");
    }
    if (irq_stat & (PORT_IRQ_HBUS_ERR | PORT_IRQ_HBUS_DATA_ERR)) {
        host_ehi->err_mask |= AC_ERR_HOST_BUS;
        host_ehi->action |= act_reset;
        ata_ehi_push_desc(host_ehi, "host bus error");
    }
    if (irq_stat & PORT_IRQ_IF_ERR) {
        // With FBS and a known device the fault stays with that device, and the other links need
        // no port reset.
        if (fbs_need_dec) {
            ehi->err_mask |= AC_ERR_DEV;
        } else {
            host_ehi->err_mask |= AC_ERR_ATA_BUS;
            host_ehi->action |= act_reset;
        }
        ata_ehi_push_desc(host_ehi, "interface fatal error");
    }
    if (irq_stat & (PORT_IRQ_CONNECT | PORT_IRQ_PHYRDY)) {
        ata_ehi_hotplugged(host_ehi);
        ata_ehi_push_desc(host_ehi, "%s",
                          (irq_stat & PORT_IRQ_CONNECT) ? "connection status changed" : "PHY RDY changed");
    }
    // Three levels: serious events freeze the port, an FBS error aborts one link, and the rest
    // abort every command on the port.
    if (irq_stat & PORT_IRQ_FREEZE) {
        ata_port_freeze(ap);
    } else if (fbs_need_dec) {
        ata_link_abort(link);
        // Follows the abort, since it lets the controller go on with the other devices.
        ahci_fbs_dec_intr(ap);
    } else {
        ata_port_abort(ap);
    }
}

// Sorts one port's events: errors end the handling, notifications are passed on, and finished
// commands are completed. The caller has already cleared status in the hardware.
void ahci_handle_port_interrupt(ata_port* ap, u8* port, u32 status) {
    ahci_host* hpriv = hpriv_of(ap->host);
    ahci_port* pp = pp_of(ap);
    // A reset probes for a multiplier, so a complaint about the multiplier port is expected
    // meanwhile.
    if (ap->pflags & ATA_PFLAG_RESETTING) status &= ~PORT_IRQ_BAD_PMP;
    // While the link may sleep the PHY comes and goes by design: a PhyRdy
    // change seen alongside another event is no hot-plug.
    if (ap->link.lpm_policy > ATA_LPM_MAX_POWER) {
        status &= ~PORT_IRQ_PHYRDY;
        // The matching bit in SError is cleared too, or it would look like a connection change to
        // whoever reads it next.
        ahci_scr_write(&ap->link, SCR_ERROR, SERR_PHYRDY_CHG);
    }
    if (status & PORT_IRQ_ERROR) {
        ahci_error_intr(ap, status);
        // Nothing is completed here after an error; ahci_error_intr has already aborted the
        // commands or frozen the port.
        return;
    }
    if (status & PORT_IRQ_SDB_FIS) {
        // Without the notification register the FIS's N bit says it; with
        // switching by FIS that copy may be another device's.
        if (hpriv->cap & HOST_CAP_SNTF) {
            sata_async_notification(ap);
        } else if (pp->fbs_enabled) {
            WARN_ONCE(1, "drivers/ata/libahci: async notification with FBS on and no SNotification register\n");
        } else {
            const u32 f0 = *reinterpret_cast<const volatile u32*>(pp->rx_fis + RX_FIS_SDB);
            if (f0 & (1u << 15)) sata_async_notification(ap);
        }
    }
    u32 qc_active;
    if (pp->fbs_enabled) {
        // Commands of several devices may be in flight at once.
        qc_active = ap->qc_active ? prd(port, PORT_SCR_ACT) | prd(port, PORT_CMD_ISSUE) : 0;
    } else if (ap->qc_active && pp->active_link->sactive) {
        // A queued command leaves the issue register once it is handed over, long before its data
        // is done. SActive keeps its bit until it really finishes.
        qc_active = prd(port, PORT_SCR_ACT);
    } else {
        qc_active = prd(port, PORT_CMD_ISSUE);
    }
    // Completes the tags that are active in software but missing from the register. With tags 0, 1
    // and 3 active and a register of 0x2, commands 0 and 3 are done.
    int rc = ata_qc_complete_multiple(ap, qc_active);
    // A negative result means the register shows a command that was not issued. Outside a reset
    // the two sides have lost step, and the port is frozen for a reset.
    if (rc < 0 && !(ap->pflags & ATA_PFLAG_RESETTING)) {
        ata_ehi* ehi = &ap->link.eh_info;
        ehi->err_mask |= AC_ERR_HSM;
        ehi->action |= act_reset;
        ata_port_freeze(ap);
    }
}

// ---------------------------------------------------------------- resets

extern "C" int ahci_check_ready(ata_link* link) {
    u8 status = u8(prd(port_base(link->ap), PORT_TFDATA));
    return ata_check_ready(status);
}
EXPORT_SYMBOL(ahci_check_ready);

extern "C" u32 ahci_dev_classify(ata_port* ap) {
    // The signature packs four registers, highest byte first: 0xeb140101 gives lbah 0xeb and lbam
    // 0x14, the mark of a packet device.
    u32 tmp = prd(port_base(ap), PORT_SIG);
    ata_tf tf = {};
    tf.lbah = u8(tmp >> 24);
    tf.lbam = u8(tmp >> 16);
    tf.lbal = u8(tmp >> 8);
    tf.nsect = u8(tmp);
    return ata_dev_classify(&tf);
}
EXPORT_SYMBOL(ahci_dev_classify);

// Sends one FIS through slot 0 without interrupts, so no other command may be using that slot.
// Non-zero means it was still pending at the timeout; a timeout of 0 does not wait at all.
u32 ahci_exec_polled_cmd(ata_port* ap, int pmp, ata_tf* tf, int is_cmd, u32 flags, unsigned long timeout_msec) {
    ahci_port* pp = pp_of(ap);
    u8* port = port_base(ap);
    ata_tf_to_fis(tf, u8(pmp), is_cmd, pp->cmd_tbl);
    ahci_fill_cmd_slot(pp, 0, 5 | flags | u32(pmp) << 12);
    // The table and header must be visible to the controller before the issue bit is written.
    wmb();
    pwr(port, PORT_CMD_ISSUE, 1);
    if (timeout_msec) {
        u32 tmp = ahci_wait_register(ap, port + PORT_CMD_ISSUE, 1, 1, 1, unsigned(timeout_msec));
        if (tmp & 1) {
            // The command is still in the slot, so the engine is restarted to get rid of it.
            ahci_kick_engine(ap);
            return -EBUSY;
        }
    } else {
        prd(port, PORT_CMD_ISSUE);
    }
    return 0;
}

void ahci_enable_fbs(ata_port* ap);
void ahci_disable_fbs(ata_port* ap);

// Resets the device by sending two control FISes, one that sets SRST and one that clears it, then
// waits with check_ready and reads the signature into classes[0].
extern "C" int ahci_do_softreset(ata_link* link, u32* classes, int pmp, unsigned long deadline,
                                 int (*check_ready)(ata_link* link)) {
    ata_port* ap = link->ap;
    const char* reason = nullptr;
    int rc = ahci_kick_engine(ap);
    // A controller without the override is no reason to give up, since the FIS sent below carries
    // its own clear-busy flag.
    if (rc && rc != -EOPNOTSUPP) ata_link_warn(link, "failed to reset engine (errno=%d)\n", rc);
    // A fan-out link's reset goes out with switching off.
    const bool fbs_was_on = !ata_is_host_link(link) && pp_of(ap)->fbs_enabled;
    if (fbs_was_on) ahci_disable_fbs(ap);
    ata_tf tf;
    ata_tf_init(&link->device[0], &tf);
    unsigned long now = jiffies;
    // The remaining time bounds the first FIS; a deadline already past gives 0.
    unsigned long msecs = time_after(deadline, now) ? jiffies_to_msecs(deadline - now) : 0;
    tf.ctl |= ATA_SRST;
    if (ahci_exec_polled_cmd(ap, pmp, &tf, 0, AHCI_CMD_RESET | AHCI_CMD_CLR_BUSY, msecs)) {
        rc = -EIO;
        reason = "1st FIS failed";
        goto fail;
    }
    // SRST has to stay set for a moment before the second FIS releases it.
    ata_msleep(ap, 1);
    tf.ctl &= ~ATA_SRST;
    // Goes out without waiting; the readiness check that follows watches the device instead.
    ahci_exec_polled_cmd(ap, pmp, &tf, 0, 0, 0);
    rc = ata_wait_after_reset(link, deadline, check_ready);
    if (rc == -EBUSY && (hpriv_of(ap->host)->flags & quirk_srst_timeout_offline)) {
        ata_link_info(link, "device not ready, treating as offline\n");
        // With this quirk a device that stays busy counts as absent, and the reset reports
        // success.
        classes[0] = class_none;
    } else if (rc) {
        reason = "device not ready";
        goto fail;
    } else {
        classes[0] = ahci_dev_classify(ap);
    }
    if (fbs_was_on) ahci_enable_fbs(ap);
    return 0;
fail:
    ata_link_err(link, "softreset failed (%s)\n", reason);
    return rc;
}
EXPORT_SYMBOL(ahci_do_softreset);

namespace {

// On a port that may carry a multiplier the host link's reset goes to its
// control port; a plain device takes it all the same.
int softreset_pmp(const ata_link* link) {
    return (link->ap->flags & ATA_FLAG_PMP) && ata_is_host_link(link) ? SATA_PMP_CTRL_PORT : link->pmp;
}

// Readiness on a port where a plain device may refuse a FIS addressed to
// a multiplier (the incorrect-port-multiplier status).
int ahci_bad_pmp_check_ready(ata_link* link) {
    // -EIO ends the wait early, as the device will not become ready for a FIS it refused.
    if (prd(port_base(link->ap), PORT_IRQ_STAT) & PORT_IRQ_BAD_PMP) return -EIO;
    return ahci_check_ready(link);
}

int ahci_pmp_retry_softreset(ata_link* link, u32* classes, unsigned long deadline) {
    int rc = ahci_do_softreset(link, classes, softreset_pmp(link), deadline, ahci_bad_pmp_check_ready);
    // Both signs must be present, the error and the status bit, before the reset is sent again to
    // port 0; other failures are returned unchanged.
    if (rc == -EIO && (prd(port_base(link->ap), PORT_IRQ_STAT) & PORT_IRQ_BAD_PMP)) {
        ata_link_warn(link, "applying PMP SRST workaround and retrying\n");
        rc = ahci_do_softreset(link, classes, 0, deadline, ahci_check_ready);
    }
    return rc;
}

}  // namespace

int ahci_softreset(ata_link* link, u32* classes, unsigned long deadline) {
    return ahci_do_softreset(link, classes, softreset_pmp(link), deadline, ahci_check_ready);
}

// Switching on and off, each with the engine stopped.
void ahci_enable_fbs(ata_port* ap) {
    ahci_port* pp = pp_of(ap);
    u8* port = port_base(ap);
    if (!pp->fbs_supported) return;
    // The hardware is already switching, so the software flag is brought in line without stopping
    // the engine.
    if (prd(port, PORT_FBS) & PORT_FBS_EN) {
        pp->fbs_enabled = true;
        pp->fbs_last_dev = -1;
        return;
    }
    // If the engine does not stop, the register must not be changed and the old mode stays.
    if (ahci_stop_engine(ap)) return;
    pwr(port, PORT_FBS, prd(port, PORT_FBS) | PORT_FBS_EN);
    // Read back because the controller may refuse; fbs_enabled follows what the hardware really
    // did.
    if (prd(port, PORT_FBS) & PORT_FBS_EN) {
        dev_info(ap->host->dev, "FBS is enabled\n");
        pp->fbs_enabled = true;
        pp->fbs_last_dev = -1;
    } else {
        dev_err(ap->host->dev, "Failed to enable FBS\n");
    }
    hpriv_of(ap->host)->start_engine(ap);
}

void ahci_disable_fbs(ata_port* ap) {
    ahci_port* pp = pp_of(ap);
    u8* port = port_base(ap);
    if (!pp->fbs_supported) return;
    if (!(prd(port, PORT_FBS) & PORT_FBS_EN)) {
        // The bit may have been lost in a reset while the flag still said on, so the flag is
        // corrected here.
        pp->fbs_enabled = false;
        return;
    }
    if (ahci_stop_engine(ap)) return;
    pwr(port, PORT_FBS, prd(port, PORT_FBS) & ~PORT_FBS_EN);
    if (prd(port, PORT_FBS) & PORT_FBS_EN) {
        dev_err(ap->host->dev, "Failed to disable FBS\n");
    } else {
        dev_info(ap->host->dev, "FBS is disabled\n");
        pp->fbs_enabled = false;
    }
    hpriv_of(ap->host)->start_engine(ap);
}

int ahci_hardreset(ata_link* link, u32* classes, unsigned long deadline) {
    ata_port* ap = link->ap;
    ahci_port* pp = pp_of(ap);
    ahci_host* hpriv = hpriv_of(ap->host);
    // A newly plugged device gets the debounce timing for hot-plug, as its contacts may still be
    // settling.
    const unsigned long* timing = (link->eh_context.i.flags & ehi_hotplugged) ? sata_deb_timing_hotplug
                                                                                  : sata_deb_timing_normal;
    ahci_stop_engine(ap);
    ata_tf tf;
    ata_tf_init(&link->device[0], &tf);
    tf.command = ATA_BUSY;
    // Puts a busy status over the last received register FIS, so that what the device said before
    // the reset is not taken for its answer.
    ata_tf_to_fis(&tf, 0, 0, pp->rx_fis + RX_FIS_D2H_REG);
    bool online;
    int rc = sata_link_hardreset(link, timing, deadline, &online, ahci_check_ready);
    // Runs whatever the reset returned, to balance the stop above.
    hpriv->start_engine(ap);
    // classes is changed only if the link came up; otherwise there is no signature to read.
    if (online) *classes = ahci_dev_classify(ap);
    return rc;
}

void ahci_postreset(ata_link* link, u32* classes) {
    ata_port* ap = link->ap;
    u8* port = port_base(ap);
    ata_std_postreset(link, classes);
    u32 cmd = prd(port, PORT_CMD);
    // Tells the port whether a packet device is attached; the register is written just when that
    // changes.
    u32 new_cmd = classes[0] == class_atapi ? cmd | PORT_CMD_ATAPI : cmd & ~PORT_CMD_ATAPI;
    if (new_cmd != cmd) {
        pwr(port, PORT_CMD, new_cmd);
        prd(port, PORT_CMD);
    }
}

extern "C" void ahci_error_handler(ata_port* ap) {
    // A frozen port is left as it is, because a reset is coming and handles the engine itself.
    // Otherwise a stop and start clears the command list after the abort.
    if (!(ap->pflags & ATA_PFLAG_FROZEN)) {
        ahci_stop_engine(ap);
        hpriv_of(ap->host)->start_engine(ap);
    }
    sata_pmp_error_handler(ap);
    // With no device left there is nothing to issue to, so the engine is not kept running.
    if (!ata_dev_enabled(&ap->link.device[0])) ahci_stop_engine(ap);
}
EXPORT_SYMBOL(ahci_error_handler);

void ahci_post_internal_cmd(ata_qc* qc) {
    // A failed internal command may have left the engine stuck, and the next command needs it
    // working.
    if (qc->flags & ATA_QCFLAG_FAILED) ahci_kick_engine(qc->ap);
}

void ahci_dev_config(ata_device* dev) {
    if (hpriv_of(dev->link->ap->host)->flags & quirk_cap_255_sectors) {
        dev->max_sectors = 255;
        ata_dev_info(dev, "SB600 AHCI: limiting to 255 sectors per cmd\n");
    }
}

// The PHY drops and returns as the link enters and leaves Partial and
// Slumber; while the host may send it there, that change is no hot-plug.
void ahci_set_intr_mask(ata_port* ap, u32 mask) {
    ahci_port* pp = pp_of(ap);
    pp->intr_mask = mask;
    // On a frozen port the mask is just remembered, since writing it would let interrupts through
    // too early; ahci_thaw writes it later.
    if (!(ap->pflags & ATA_PFLAG_FROZEN)) pwr(port_base(ap), PORT_IRQ_MASK, mask);
}

// Without FIS-based switching the port talks to one fan-out link at a time.
int ahci_pmp_qc_defer(ata_qc* qc) {
    ata_port* ap = qc->ap;
    // With FBS, or without a multiplier, the standard rule on mixing queued and plain commands is
    // enough.
    if (!sata_pmp_attached(ap) || pp_of(ap)->fbs_enabled) return ata_std_qc_defer(qc);
    return sata_pmp_qc_defer_cmd_switch(qc);
}

void ahci_pmp_attach(ata_port* ap) {
    u8* port = port_base(ap);
    // Multiplier mode is set before FBS is tried, and ahci_pmp_detach undoes the two in reverse.
    pwr(port, PORT_CMD, prd(port, PORT_CMD) | PORT_CMD_PMP);
    ahci_enable_fbs(ap);
    // A wrong multiplier port is an error worth an interrupt just while a multiplier is attached.
    ahci_set_intr_mask(ap, pp_of(ap)->intr_mask | PORT_IRQ_BAD_PMP);
}

void ahci_pmp_detach(ata_port* ap) {
    u8* port = port_base(ap);
    ahci_disable_fbs(ap);
    pwr(port, PORT_CMD, prd(port, PORT_CMD) & ~PORT_CMD_PMP);
    ahci_set_intr_mask(ap, pp_of(ap)->intr_mask & ~PORT_IRQ_BAD_PMP);
}

// Aggressive device sleep: the port puts its idle device to sleep by itself.
void ahci_set_aggressive_devslp(ata_port* ap, bool sleep) {
    ahci_host* hpriv = hpriv_of(ap->host);
    u8* port = port_base(ap);
    ata_device* dev = &ap->link.device[0];
    u32 devslp = prd(port, PORT_DEVSLP);
    if (!(devslp & PORT_DEVSLP_DSP)) {
        dev_info(ap->host->dev, "port does not support device sleep\n");
        return;
    }
    u32 err_mask;
    if (!sleep) {
        if (!(devslp & PORT_DEVSLP_ADSE)) return;
        pwr(port, PORT_DEVSLP, devslp & ~PORT_DEVSLP_ADSE);
        err_mask = ata_do_set_features(dev, SETFEATURES_SATA_DISABLE, SATA_DEVSLP);
        // AC_ERR_DEV means the device itself declined the command, which is not worth a warning.
        if (err_mask && err_mask != AC_ERR_DEV) ata_dev_warn(dev, "failed to disable DEVSLP\n");
        return;
    }
    if (devslp & PORT_DEVSLP_ADSE) return;
    // The timing may change only while the command list is stopped.
    if (ahci_stop_engine(ap)) return;
    u32 dm = (devslp >> PORT_DEVSLP_DM_SHIFT) & 0xf;
    // The idle time is stored divided by a multiplier of dm + 1 and must fit ten bits. A timeout
    // of 1000 gives 1000 with dm 0 and 62 with dm 15; 5000 with dm 0 is cut to 1023.
    u32 dito = min(unsigned(ahci_devslp_idle_timeout) / (dm + 1), 0x3ffu);
    u32 mdat = 10, deto = 20;
    // The device's own timings are used when its log marks them valid; a zero entry falls back to
    // the default.
    if (dev->devslp_timing[7] & ATA_LOG_DEVSLP_VALID) {
        mdat = dev->devslp_timing[0] & ATA_LOG_DEVSLP_MDAT_MASK;
        if (!mdat) mdat = 10;
        deto = dev->devslp_timing[1];
        if (!deto) deto = 20;
    }
    // The old field values are cleared before the new ones are merged, and sleep is enabled in the
    // same write.
    devslp = (devslp & ~PORT_DEVSLP_FIELDS) | dito << PORT_DEVSLP_DITO_SHIFT | mdat << PORT_DEVSLP_MDAT_SHIFT |
             deto << PORT_DEVSLP_DETO_SHIFT | PORT_DEVSLP_ADSE;
    pwr(port, PORT_DEVSLP, devslp);
    hpriv->start_engine(ap);
    err_mask = ata_do_set_features(dev, SETFEATURES_SATA_ENABLE, SATA_DEVSLP);
    if (err_mask && err_mask != AC_ERR_DEV) ata_dev_warn(dev, "failed to enable DEVSLP\n");
}

int ahci_set_lpm(ata_link* link, int policy, unsigned hints) {
    ata_port* ap = link->ap;
    ahci_host* hpriv = hpriv_of(ap->host);
    u8* port = port_base(ap);
    // Going to a lower power state, the PhyRdy interrupt is masked before the link is allowed to
    // sleep. Returning to full power, it is unmasked at the very end.
    if (policy != ATA_LPM_MAX_POWER) {
        ahci_set_intr_mask(ap, pp_of(ap)->intr_mask & ~PORT_IRQ_PHYRDY);
        sata_link_scr_lpm(link, policy, false);
    }
    if (hpriv->cap & HOST_CAP_ALPM) {
        u32 cmd = prd(port, PORT_CMD);
        // Host-initiated transitions are switched off for full power, and also when the caller
        // does not offer them.
        if (policy == ATA_LPM_MAX_POWER || !(hints & ATA_LPM_HIPM)) {
            cmd &= ~(PORT_CMD_ASP | PORT_CMD_ALPE);
            cmd = (cmd & ~PORT_CMD_ICC_MASK) | PORT_CMD_ICC_ACTIVE;
            pwr(port, PORT_CMD, cmd);
            // Give a sleeping link time to come back to active.
            ata_msleep(ap, 10);
        } else {
            // Medium power after minimum must drop ASP, or the port keeps
            // asking for a Slumber that SControl now forbids.
            cmd = (cmd & ~PORT_CMD_ASP) | PORT_CMD_ALPE;
            // This bit makes the port aim for Slumber, the deeper state; without it the link goes
            // to Partial.
            if (policy == ATA_LPM_MIN_POWER) cmd |= PORT_CMD_ASP;
            pwr(port, PORT_CMD, cmd);
        }
    }
    if ((hpriv->cap2 & HOST_CAP2_SDS) && (hpriv->cap2 & HOST_CAP2_SADM) &&
        (link->device[0].flags & ATA_DFLAG_DEVSLP))
        ahci_set_aggressive_devslp(ap, policy == ATA_LPM_MIN_POWER);
    if (policy == ATA_LPM_MAX_POWER) {
        // The port was told to wake the link first; now SControl forbids it to sleep again.
        sata_link_scr_lpm(link, policy, false);
        ahci_set_intr_mask(ap, pp_of(ap)->intr_mask | PORT_IRQ_PHYRDY);
    }
    return 0;
}

long show_ahci_port_cmd(device* dev, device_attr*, char* buf) {
    ata_port* ap = ata_shost_dev_port(dev);
    // Sixteen bytes are enough for eight hex digits, a newline and the end of the string.
    return snprintf(buf, 16, "%x\n", prd(port_base(ap), PORT_CMD));
}
constinit device_attr dev_attr_ahci_port_cmd = {{"ahci_port_cmd", 0444}, show_ahci_port_cmd, nullptr};

}  // namespace

// The null entry ends the list.
const device_attr* const ahci_shost_attrs[] = {
    &dev_attr_link_power_management_policy, &dev_attr_em_message_type, &dev_attr_em_message,
    &dev_attr_ahci_host_caps, &dev_attr_ahci_host_cap2, &dev_attr_ahci_host_version, &dev_attr_ahci_port_cmd,
    &dev_attr_em_buffer, &dev_attr_em_message_supported, nullptr};
const device_attr* const ahci_sdev_attrs[] = {&dev_attr_sw_activity, &dev_attr_unload_heads, nullptr};

// Slots left null are taken from sata_pmp_port_ops through inherits. Host and fan-out links share
// one soft reset, which tells them apart by the link.
const ata_port_ops ahci_ops = {
    .qc_defer = ahci_pmp_qc_defer, .check_atapi_dma = nullptr, .qc_prep = ahci_qc_prep, .qc_issue = ahci_qc_issue,
    .qc_fill_rtf = ahci_qc_fill_rtf, .dev_config = ahci_dev_config, .freeze = ahci_freeze, .thaw = ahci_thaw,
    .prereset = nullptr, .softreset = ahci_softreset, .hardreset = ahci_hardreset, .postreset = ahci_postreset,
    .error_handler = ahci_error_handler, .lost_interrupt = nullptr, .post_internal_cmd = ahci_post_internal_cmd,
    .scr_read = ahci_scr_read, .scr_write = ahci_scr_write, .port_start = ahci_port_start,
    .port_stop = ahci_port_stop, .host_stop = nullptr, .set_lpm = ahci_set_lpm, .pmp_prereset = nullptr,
    .pmp_softreset = ahci_softreset, .pmp_hardreset = nullptr, .pmp_postreset = nullptr,
    .pmp_attach = ahci_pmp_attach, .pmp_detach = ahci_pmp_detach, .port_suspend = ahci_port_suspend,
    .port_resume = ahci_port_resume, .em_show = ahci_led_show, .em_store = ahci_led_store,
    .sw_activity_show = ahci_activity_show, .sw_activity_store = ahci_activity_store,
    .transmit_led_message = ahci_transmit_led_message,
    .inherits = &sata_pmp_port_ops,
};

// For controllers whose plain devices refuse a reset addressed to a
// multiplier; nothing on this box uses it.
const ata_port_ops ahci_pmp_retry_srst_ops = {.softreset = ahci_pmp_retry_softreset, .inherits = &ahci_ops};
EXPORT_SYMBOL(ahci_pmp_retry_srst_ops);

irqreturn_t ahci_single_irq_intr(int, void* dev_instance) {
    auto* host = static_cast<ata_host*>(dev_instance);
    ahci_host* hpriv = hpriv_of(host);
    u8* mmio = mmio_of(host);
    u32 irq_stat = readl(mmio + HOST_IRQ_STAT);
    // The line may be shared, so an empty status says the interrupt belongs to another device.
    if (!irq_stat) return IRQ_RET_NONE;
    // Unimplemented ports are not handled, yet their bits are still cleared with the rest at the
    // end.
    u32 irq_masked = irq_stat & hpriv->port_map;
    bool handled = false;
    {
        spin_guard g(&host->lock);
        for (u32 i = 0; i < host->n_ports; i++) {
            if (!(irq_masked & (1u << i))) continue;
            ata_port* ap = host->ports[i];
            if (ap && !ata_port_is_dummy(ap)) {
                u8* port = port_base(ap);
                u32 status = prd(port, PORT_IRQ_STAT);
                // Cleared before the events are handled, so one that arrives meanwhile sets the
                // bit again and is not lost.
                pwr(port, PORT_IRQ_STAT, status);
                ahci_handle_port_interrupt(ap, port, status);
            } else if (__printk_ratelimit(__func__)) {
                dev_warn(host->dev, "interrupt on disabled port %u\n", i);
            }
            // A dummy port's interrupt counts as handled too, since it did come from this
            // controller.
            handled = true;
        }
        // IS is set again while a port's status is pending: clear it last.
        writel(irq_stat, mmio + HOST_IRQ_STAT);
    }
    return handled ? IRQ_RET_HANDLED : IRQ_RET_NONE;
}

int ahci_host_activate(ata_host* host, int irq, const scsi_driver_template* sht) {
    // Sharing the line is possible because the handler returns IRQ_RET_NONE when none of its ports
    // is pending.
    return ata_host_activate(host, irq, ahci_single_irq_intr, IRQA_SHARED, sht);
}
EXPORT_SYMBOL(ahci_host_activate);
