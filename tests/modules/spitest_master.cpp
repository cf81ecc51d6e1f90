// Test module: the driver of the chip's SPI master ("spi_brcmstb") as the
// simulator models it: software chip selects, a 64-byte shift buffer and
// a done interrupt. The core's queue runs its messages; each transfer is
// shifted in chunks from the interrupt handler, which finalizes it when the
// last chunk is in. Runtime power and hardware preparation can be made to
// fail (spitest_master_ctl) to exercise the core's error paths.
#include <ulvek/device.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/interrupt.h>
#include <ulvek/kernel.h>
#include <ulvek/module.h>
#include <ulvek/platform_device.h>
#include <ulvek/pm_runtime.h>
#include <ulvek/sched.h>
#include <ulvek/spi.h>
#include <asm/io.h>

#include "spitest_master.h"

namespace {

// Runs SPI messages on a memory-mapped controller: the core's queue starts a transfer and the
// interrupt handler carries it to its end. spitest_probe sets up the registers, the interrupt and
// the master's callbacks, then registers the master. spitest_transfer_one programs clock and mode,
// records the transfer in spitest_hw and starts the first chunk; spitest_irq copies the received
// bytes out, then starts the next chunk or finalizes the transfer. That record has no lock and
// relies on one transfer being in progress at a time. The prepare and power callbacks keep their
// counts and take their forced errors in spitest_master_ctl.
enum : u32 {
    REG_CTRL = 0x04, REG_CS = 0x08, REG_COUNT = 0x0c, REG_STATUS = 0x10, REG_IRQ_EN = 0x14, REG_TX = 0x40,
    REG_RX = 0x80,
};
enum : u32 { CTRL_LSB_FIRST = 1u << 2, STATUS_DONE = 1u << 1 };
constexpr unsigned kLines = 8, kChunk = 64;
constexpr u32 kRefHz = 54000000;

struct spitest_hw {
    u8* regs;
    spi_master* master;
    spi_transfer* xfer;  // being shifted; guards: only the transfer path and its interrupt
    unsigned done;       // bytes of it shifted so far
    unsigned chunk;      // bytes of the chunk in the buffer
};

u32 rd(spitest_hw* hw, u32 off) { return readl(hw->regs + off); }
void wr(spitest_hw* hw, u32 off, u32 v) { writel(v, hw->regs + off); }

void recover();

}  // namespace

// Defined outside the unnamed namespace so that it has external linkage for the export. The zeros
// mean that nothing is made to fail.
spitest_master_ctl_block spitest_master_ctl = {0, 0, 0, 0, 0, 0, nullptr, recover};

namespace {

constinit device* controller;  // the bound platform device, for recover()

// A failed resume leaves an error on the device that blocks later resumes. Setting the status to
// suspended clears it, but that is allowed only with runtime power management disabled, hence the
// order.
void recover() {
    if (!controller) return;
    pm_runtime_disable(controller);
    pm_runtime_set_suspended(controller);
    pm_runtime_enable(controller);
}

// Loads up to 64 bytes from offset done: a 100-byte transfer goes as 64, then 36. Bytes are packed
// four to a word, the first in the low bits, and a short last word is filled up with zeros.
// Without a tx_buf zeros are sent, so that a receive-only transfer still clocks data in.
void start_chunk(spitest_hw* hw) {
    spi_transfer* x = hw->xfer;
    unsigned n = min(x->len - hw->done, kChunk);
    const u8* tx = static_cast<const u8*>(x->tx_buf);
    for (unsigned i = 0; i < n; i += 4) {
        u32 w = 0;
        for (unsigned b = 0; b < 4 && i + b < n; b++) w |= u32(tx ? tx[hw->done + i + b] : 0) << (8 * b);
        wr(hw, REG_TX + i, w);
    }
    // Both the data words and hw->chunk must be in place before the count is written: the
    // interrupt that ends the chunk reads hw->chunk.
    hw->chunk = n;
    wr(hw, REG_COUNT, n);
}

irqreturn_t spitest_irq(int, void* cookie) {
    auto* hw = static_cast<spitest_hw*>(cookie);
    if (!(rd(hw, REG_STATUS) & STATUS_DONE)) return IRQ_RET_NONE;
    // Acknowledged before start_chunk below; done later, this could wipe out the completion of the
    // next chunk.
    wr(hw, REG_STATUS, STATUS_DONE);
    spi_transfer* x = hw->xfer;
    if (!x) return IRQ_RET_HANDLED;
    if (u8* rx = static_cast<u8*>(x->rx_buf))
        for (unsigned i = 0; i < hw->chunk; i++) rx[hw->done + i] = u8(rd(hw, REG_RX + (i & ~3u)) >> (8 * (i & 3)));
    hw->done += hw->chunk;
    if (hw->done < x->len) {
        start_chunk(hw);
    } else {
        // Cleared before finalizing, because the core may then hand over the next transfer, and
        // its pointer must not be overwritten with null.
        hw->xfer = nullptr;
        spi_finalize_current_transfer(hw->master);
    }
    return IRQ_RET_HANDLED;
}

void spitest_set_cs(spi_device* spi, bool level) {
    auto* hw = static_cast<spitest_hw*>(spi_master_get_devdata(spi->master));
    u32 cs = rd(hw, REG_CS);
    // The lines share one register, so the others' bits are kept: for chip select 2 a low level
    // turns 0xff into 0xfb.
    u32 bit = 1u << spi->chip_select;
    wr(hw, REG_CS, level ? cs | bit : cs & ~bit);
}

// A new device's line starts at its idle level: an active-high chip would
// otherwise sit selected on the reset level of the lines.
int spitest_setup(spi_device* spi) {
    if (spi->chip_select >= kLines) return -EINVAL;
    spitest_set_cs(spi, !(spi->mode & SPI_CS_HIGH));
    return 0;
}

int spitest_transfer_one(spi_master* master, spi_device* spi, spi_transfer* xfer) {
    auto* hw = static_cast<spitest_hw*>(spi_master_get_devdata(master));
    spitest_master_ctl.last_task = current;
    // The clock is kRefHz / (2 * (div + 1)). Rounding up keeps it at or below the request: 10 MHz
    // gives 3, stored as 2, which is 9 MHz. A speed_hz of 0 would divide by zero.
    u32 div = (kRefHz + 2 * xfer->speed_hz - 1) / (2 * xfer->speed_hz);
    div = div ? div - 1 : 0;
    if (div > 255) div = 255;
    wr(hw, REG_CTRL, (div << 8) | (spi->mode & (SPI_CPHA | SPI_CPOL)) | ((spi->mode & SPI_LSB_FIRST) ? u32(CTRL_LSB_FIRST) : 0u));
    hw->xfer = xfer;
    hw->done = 0;
    start_chunk(hw);
    // A positive result tells the core that the transfer is still running and that it must wait
    // for spi_finalize_current_transfer.
    return 1;
}

int spitest_prepare(spi_master*) {
    spitest_master_ctl.prepares++;
    return spitest_master_ctl.fail_prepare;
}

int spitest_unprepare(spi_master*) {
    spitest_master_ctl.unprepares++;
    return 0;
}

int spitest_runtime_resume(device*) {
    // A forced failure returns before the count, so resumes holds successful power-ups, whereas
    // prepares also counts the failed attempts.
    if (spitest_master_ctl.fail_power) return spitest_master_ctl.fail_power;
    spitest_master_ctl.resumes++;
    return 0;
}

int spitest_runtime_suspend(device*) {
    spitest_master_ctl.suspends++;
    return 0;
}

const dev_pm_ops spitest_pm = {
    .runtime_suspend = spitest_runtime_suspend,
    .runtime_resume = spitest_runtime_resume,
};

int spitest_probe(platform_device* pdev) {
    spi_master* master = spi_alloc_master(&pdev->dev, sizeof(spitest_hw));
    if (!master) return -ENOMEM;
    auto* hw = static_cast<spitest_hw*>(spi_master_get_devdata(master));
    hw->master = master;
    hw->regs = static_cast<u8*>(devm_ioremap_resource(&pdev->dev, platform_get_resource(pdev, IORESOURCE_MEM, 0)));
    int irq = platform_get_irq(pdev, 0);
    int ret = IS_ERR(hw->regs) ? static_cast<int>(PTR_ERR(hw->regs)) : irq < 0 ? irq : 0;
    if (!ret) {
        // All eight lines go high and an old done status is cleared before the interrupt is
        // enabled, so the handler does not start with a stale completion.
        wr(hw, REG_CS, (1u << kLines) - 1);
        wr(hw, REG_STATUS, STATUS_DONE);
        wr(hw, REG_IRQ_EN, 1);
        ret = request_irq(static_cast<unsigned>(irq), spitest_irq, 0, "spi_brcmstb", hw);
    }
    if (ret) {
        spi_master_put(master);
        return ret;
    }
    master->bus_num = static_cast<s16>(pdev->id);
    master->num_chipselect = kLines;
    master->mode_bits = SPI_CPHA | SPI_CPOL | SPI_CS_HIGH | SPI_LSB_FIRST;
    master->bits_per_word_mask = SPI_BPW_MASK(8);
    master->max_speed_hz = kRefHz / 2;
    // Rounded up to 105469 Hz, the lowest speed whose divider still fits: it gives 255, while
    // 105468 Hz would give 256 and be clamped.
    master->min_speed_hz = (kRefHz + 511) / 512;
    master->auto_runtime_pm = true;
    master->prepare_transfer_hardware = spitest_prepare;
    master->unprepare_transfer_hardware = spitest_unprepare;
    master->setup = spitest_setup;
    master->set_cs = spitest_set_cs;
    master->transfer_one = spitest_transfer_one;
    platform_set_drvdata(pdev, master);
    controller = &pdev->dev;
    pm_runtime_enable(&pdev->dev);
    ret = spi_register_master(master);
    if (ret) {
        pm_runtime_disable(&pdev->dev);
        controller = nullptr;
        free_irq(static_cast<unsigned>(irq), hw);
        spi_master_put(master);
    }
    return ret;
}

int spitest_remove(platform_device* pdev) {
    auto* master = static_cast<spi_master*>(platform_get_drvdata(pdev));
    auto* hw = static_cast<spitest_hw*>(spi_master_get_devdata(master));
    // hw lives in the master's own allocation, and unregistering drops a reference. The extra one
    // keeps hw valid for the register write and free_irq below.
    spi_master_get(master);
    spi_unregister_master(master);
    wr(hw, REG_IRQ_EN, 0);
    free_irq(static_cast<unsigned>(platform_get_irq(pdev, 0)), hw);
    pm_runtime_disable(&pdev->dev);
    controller = nullptr;
    spi_master_put(master);
    return 0;
}

platform_driver spitest_driver = {
    .probe = spitest_probe,
    .remove = spitest_remove,
    .shutdown = nullptr,
    .suspend = nullptr,
    .resume = nullptr,
    .driver = {.name = "spi_brcmstb", .pm = &spitest_pm},
    .id_table = nullptr,
    .prevent_deferred_probe = false,
};

int __init spitest_init() { return platform_driver_register(&spitest_driver); }
void spitest_exit() { platform_driver_unregister(&spitest_driver); }

}  // namespace

MODULE_LICENSE("GPL");
EXPORT_SYMBOL(spitest_master_ctl);
module_init(spitest_init);
module_exit(spitest_exit);
