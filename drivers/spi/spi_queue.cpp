// SPI messages: validation against the device and master, submission
// (asynchronous through the master's transfer hook, synchronous with a
// wait), the bus lock, and, for masters that leave message handling to the
// core, the queue and its pump. The pump runs on the master's own thread,
// or in a synchronous caller's context when the master is idle so that the
// call needs no thread switch; it takes one message at a time, prepares the
// hardware when it turns busy and tears it down on its thread when the
// queue runs dry. The default message runner drives chip select around the
// transfers, honouring cs_change.
#include <ulvek/bug.h>
#include <ulvek/delay.h>
#include <ulvek/dma-mapping.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/jiffies.h>
#include <ulvek/kernel.h>
#include <ulvek/mm.h>
#include <ulvek/pm_runtime.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/spi.h>
#include <ulvek/string.h>
#include <ulvek/vmalloc.h>
#include <uapi/ulvek/sched.h>
#include <asm/page.h>

#include "spi_internal.h"

namespace {

// This is both the largest request the shared buffer serves and the smallest size
// spi_write_then_read allocates for a private buffer.
constexpr unsigned SPI_BUFSIZ = 64;
constinit u8* buf;                     // the shared spi_write_then_read buffer
constinit DEFINE_MUTEX(buf_lock);      // guards: buf

// Where a transfer's buffers are mapped for DMA.
device* dma_device(spi_master* master, device* chan) { return chan ? chan : master->dev.parent; }

// Builds a scatter list over one contiguous virtual buffer and maps it, returning 0 or a negative
// error. Each failure path frees the table again, which matters because spi_unmap_buf takes a
// non-zero allocated count to mean that a mapping exists.
int spi_map_buf(spi_master* master, device* dev, scatterlist_table* sgt, void* vbuf, size_t len,
                dma_data_direction dir) {
    bool vmalloced = is_vmalloc_addr(vbuf);
    size_t desc_len = vmalloced ? PAGE_SIZE : master->max_dma_len;
    // Rounds up, so a short tail gets its own entry: 40 bytes with a max_dma_len of 16 give (40 +
    // 15) / 16 = 3 entries of 16, 16 and 8 bytes. The divisor is max_dma_len for memory outside
    // vmalloc, so a master that offers can_dma must have a non-zero limit.
    unsigned sgs = static_cast<unsigned>((len + desc_len - 1) / desc_len);
    int ret = sg_alloc_table(sgt, sgs, gfp_kernel);
    if (ret) return ret;
    auto* p = static_cast<u8*>(vbuf);
    scatterlist* sg = sgt->first;
    for (unsigned i = 0; i < sgs; i++, sg = sg_next(sg)) {
        size_t min_len = min(len, desc_len);
        page* vm_page = vmalloced ? vmalloc_to_page(p) : virt_to_page(p);
        if (!vm_page) {
            sg_free_table(sgt);
            return -ENOMEM;
        }
        sg_set_page(sg, vm_page, static_cast<u32>(min_len), static_cast<u32>(reinterpret_cast<unsigned long>(p) & ~PAGE_MASK));
        p += min_len;
        len -= min_len;
    }
    // dma_map_sg reports failure as 0 rather than as a negative error, hence the translation to
    // -ENOMEM below.
    ret = dma_map_sg(dev, sgt->first, static_cast<int>(sgt->allocated), dir);
    if (!ret) ret = -ENOMEM;
    if (ret < 0) {
        sg_free_table(sgt);
        return ret;
    }
    // Mapping may merge neighbouring entries, so this count can be smaller than allocated. It is
    // the number of segments to program into the hardware.
    sgt->used = static_cast<u32>(ret);
    return 0;
}

// Does nothing for a table that was never filled, so callers need not check which of a transfer's
// two buffers was mapped. This relies on the transfer's tables starting out zeroed.
void spi_unmap_buf(device* dev, scatterlist_table* sgt, dma_data_direction dir) {
    if (sgt->allocated) {
        // The DMA API wants the entry count that was passed to dma_map_sg here, not the possibly
        // smaller count it returned; that is why allocated is used and not used.
        dma_unmap_sg(dev, sgt->first, static_cast<int>(sgt->allocated), dir);
        sg_free_table(sgt);
    }
}

// Maps the buffers of those transfers that can_dma accepts; the others stay unmapped for the
// driver to move by other means. A master without the hook maps nothing, and cur_msg_mapped then
// stays false.
int __spi_map_msg(spi_master* master, spi_message* msg) {
    if (!master->can_dma) return 0;
    device* tx_dev = dma_device(master, master->dma_tx);
    device* rx_dev = dma_device(master, master->dma_rx);
    spi_transfer* xfer;
    list_for_each_entry(xfer, &msg->transfers, transfer_list) {
        if (!master->can_dma(master, msg->spi, xfer)) continue;
        if (xfer->tx_buf) {
            int ret = spi_map_buf(master, tx_dev, &xfer->tx_sg, const_cast<void*>(xfer->tx_buf), xfer->len,
                                  DMA_TO_DEVICE);
            if (ret) return ret;
        }
        if (xfer->rx_buf) {
            int ret = spi_map_buf(master, rx_dev, &xfer->rx_sg, xfer->rx_buf, xfer->len, DMA_FROM_DEVICE);
            if (ret) {
                // The transmit side of this transfer may already be mapped when the receive side
                // fails, and is undone here. If there was no transmit buffer the call has no
                // effect.
                spi_unmap_buf(tx_dev, &xfer->tx_sg, DMA_TO_DEVICE);
                return ret;
            }
        }
    }
    master->cur_msg_mapped = true;
    return 0;
}

// Takes the scratch buffers back out of the caller's transfers: they are
// the master's, freed when its queue idles and moved when they grow, so a
// message sent again must not still point at them.
void spi_restore_buffers(spi_master* master, spi_message* msg) {
    if (!master->dummy_tx && !master->dummy_rx) return;
    spi_transfer* xfer;
    list_for_each_entry(xfer, &msg->transfers, transfer_list) {
        // Comparing against the scratch pointer tells a borrowed buffer from the caller's own,
        // which must be left alone. The null test keeps an unallocated scratch buffer from
        // matching a transfer that has none.
        if (master->dummy_tx && xfer->tx_buf == master->dummy_tx) xfer->tx_buf = nullptr;
        if (master->dummy_rx && xfer->rx_buf == master->dummy_rx) xfer->rx_buf = nullptr;
    }
}

// Reverses __spi_map_msg for a message that was mapped in full, as cur_msg_mapped records.
void spi_unmap_msg(spi_master* master, spi_message* msg) {
    if (!master->cur_msg_mapped || !master->can_dma) return;
    device* tx_dev = dma_device(master, master->dma_tx);
    device* rx_dev = dma_device(master, master->dma_rx);
    spi_transfer* xfer;
    list_for_each_entry(xfer, &msg->transfers, transfer_list) {
        // can_dma is asked a second time, so a driver must give the same answer for a transfer
        // here as it did at mapping time; a changed answer would leave the buffers mapped.
        if (!master->can_dma(master, msg->spi, xfer)) continue;
        spi_unmap_buf(rx_dev, &xfer->rx_sg, DMA_FROM_DEVICE);
        spi_unmap_buf(tx_dev, &xfer->tx_sg, DMA_TO_DEVICE);
    }
}

// Gives must-transmit and must-receive masters a scratch buffer for each
// transfer that lacks one, then maps the message for DMA.
int spi_map_msg(spi_master* master, spi_message* msg) {
    if (master->flags & (SPI_MASTER_MUST_RX | SPI_MASTER_MUST_TX)) {
        unsigned max_tx = 0, max_rx = 0;
        spi_transfer* xfer;
        list_for_each_entry(xfer, &msg->transfers, transfer_list) {
            // One scratch buffer serves the whole message, so only the longest transfer lacking a
            // buffer counts: reads of 4, 40 and 16 bytes on a must-transmit master need 40 bytes.
            if ((master->flags & SPI_MASTER_MUST_TX) && !xfer->tx_buf) max_tx = max(xfer->len, max_tx);
            if ((master->flags & SPI_MASTER_MUST_RX) && !xfer->rx_buf) max_rx = max(xfer->len, max_rx);
        }
        if (max_tx) {
            // The result goes to a temporary because krealloc keeps the old block when it fails;
            // the master still owns that block and spi_pump_idle frees it later.
            void* tmp = krealloc(master->dummy_tx, max_tx, gfp_kernel | gfp_zone_dma);
            if (!tmp) return -ENOMEM;
            master->dummy_tx = tmp;
            // Cleared for each message that needs it, so that the device is sent zeros during a
            // read. The receive scratch buffer needs no such step, as its contents are thrown
            // away.
            memset(tmp, 0, max_tx);
        }
        if (max_rx) {
            void* tmp = krealloc(master->dummy_rx, max_rx, gfp_kernel | gfp_zone_dma);
            if (!tmp) return -ENOMEM;
            master->dummy_rx = tmp;
        }
        if (max_tx || max_rx) {
            list_for_each_entry(xfer, &msg->transfers, transfer_list) {
                // If just one direction needed scratch space the other pointer is normally null,
                // and assigning it changes nothing.
                if (!xfer->tx_buf) xfer->tx_buf = master->dummy_tx;
                if (!xfer->rx_buf) xfer->rx_buf = master->dummy_rx;
            }
        }
    }
    return __spi_map_msg(master, msg);
}

// Takes the logical state, true meaning selected, and turns it into a line level for the driver's
// hook.
void spi_set_cs(spi_device* spi, bool enable) {
    if (spi->cs_gpio >= 0) {
        // Chip-select lines on GPIOs cannot be driven here.
        WARN_ON(true);
        return;
    }
    // The hook is given the level: selecting a normal device passes false (low), while selecting
    // an SPI_CS_HIGH device passes true.
    if (spi->master->set_cs) spi->master->set_cs(spi, (spi->mode & SPI_CS_HIGH) ? enable : !enable);
}

// Default transfer_one_message. It runs the transfers in order, stops at the first failure and
// finalizes the message itself on each path, so its caller must not finalize again. The result is
// left in msg->status; the return value covers only errors reported by transfer_one.
int spi_transfer_one_message(spi_master* master, spi_message* msg) {
    bool keep_cs = false;
    int ret = 0;
    spi_set_cs(msg->spi, true);
    spi_transfer* xfer;
    list_for_each_entry(xfer, &msg->transfers, transfer_list) {
        if (xfer->tx_buf || xfer->rx_buf) {
            // Has to come before the transfer starts: the driver's interrupt may complete it
            // before transfer_one even returns, and a completion left from an earlier transfer
            // would end the wait at once.
            reinit_completion(&master->xfer_completion);
            ret = master->transfer_one(master, msg->spi, xfer);
            if (ret < 0) {
                dev_err(&msg->spi->dev, "SPI transfer failed: %d\n", ret);
                goto out;
            }
            // A positive value means the transfer is still running and
            // spi_finalize_current_transfer will signal its end; zero means it has already
            // finished.
            if (ret > 0) {
                ret = 0;
                // Computed in 32 bits, as the hardware's time-out has
                // always been; a zero speed waits the base time only.
                unsigned ms = xfer->speed_hz ? xfer->len * 8000u / xfer->speed_hz : 0;
                // The base time covers scheduling delay and transfers that round to 0 ms. For 4096
                // bytes at 1 MHz, 4096 x 8000 / 1000000 = 32, plus 50 gives 82, and the doubled
                // wait is 164 ms.
                ms += 50;
                if (!wait_for_completion_timeout(&master->xfer_completion, msecs_to_jiffies(2 * ms))) {
                    dev_err(&msg->spi->dev, "SPI transfer timed out\n");
                    // Only the status is set, while ret stays 0. The check after this block then
                    // leaves the loop, and the final status assignment keeps the time-out because
                    // it replaces nothing but -EINPROGRESS.
                    msg->status = -ETIMEDOUT;
                }
            }
        } else if (xfer->len) {
            dev_err(&msg->spi->dev, "Bufferless transfer has length %u\n", xfer->len);
        }
        // A status other than -EINPROGRESS, whether from the time-out above or written by the
        // driver, ends the message before this transfer is added to actual_length.
        if (msg->status != -EINPROGRESS) goto out;
        // The delay precedes any chip-select change, so the device stays selected for that long
        // after its last bit.
        if (xfer->delay_usecs) udelay(xfer->delay_usecs);
        if (xfer->cs_change) {
            // cs_change has two meanings: between transfers it pulses chip select off for 10 us,
            // while on the last transfer it asks for the device to stay selected after the
            // message.
            if (list_is_last(&xfer->transfer_list, &msg->transfers)) {
                keep_cs = true;
            } else {
                spi_set_cs(msg->spi, false);
                udelay(10);
                spi_set_cs(msg->spi, true);
            }
        }
        msg->actual_length += xfer->len;
    }
out:
    // A request to stay selected is honoured only on success. An early exit reaches this point
    // with keep_cs still false, so a failed message deselects the device.
    if (ret != 0 || !keep_cs) spi_set_cs(msg->spi, false);
    if (msg->status == -EINPROGRESS) msg->status = ret;
    // This may wake the message's owner, who is then free to reuse or release it, so msg must not
    // be touched after this call.
    spi_finalize_current_message(master);
    return ret;
}

// Releases what a busy period held: scratch buffers, prepared hardware and the runtime power
// reference. It runs without queue_lock, with the idling flag keeping other callers of the pump
// from starting a message meanwhile.
void spi_pump_idle(spi_master* master) {
    kfree(master->dummy_rx);
    master->dummy_rx = nullptr;
    // The pointers must be reset as well as freed, since spi_map_msg hands them to krealloc when
    // the next message needs scratch space.
    kfree(master->dummy_tx);
    master->dummy_tx = nullptr;
    if (master->unprepare_transfer_hardware && master->unprepare_transfer_hardware(master))
        dev_err(&master->dev, "failed to unprepare transfer hardware\n");
    if (master->auto_runtime_pm) {
        pm_runtime_mark_last_busy(master->dev.parent);
        ignore_result(pm_runtime_put_autosuspend(master->dev.parent));
    }
}

// A message the hardware could not be made ready for ends with that error,
// and the queue turns idle again so the next message tries afresh: left as
// the current message it would stop the queue and keep its waiter for ever.
void spi_fail_unprepared(spi_master* master, spi_message* msg, int ret) {
    {
        spin_irqsave_guard guard(&master->queue_lock);
        master->busy = false;
    }
    msg->status = ret;
    spi_finalize_current_message(master);
}

// Takes at most one message from the queue and runs it; finalizing that message queues the pump
// work again, which fetches the next one or starts the teardown. It may be called from the pump
// thread or from __spi_sync, and cur_msg, set under queue_lock, lets only one of them run a
// message at a time.
void __spi_pump_messages(spi_master* master, bool in_kthread) {
    spin_irqsave_guard guard(&master->queue_lock);
    // Nothing is lost by returning: the end of the current message wakes the pump thread, which
    // finds whatever was queued in the meantime.
    if (master->cur_msg) return;
    // Teardown is under way on the pump thread. The work is queued again so that it runs after the
    // teardown, and a synchronous caller simply waits for its message.
    if (master->idling) {
        ignore_result(queue_kthread_work(&master->kworker, &master->pump_messages));
        return;
    }
    if (list_empty(&master->queue) || !master->running) {
        if (!master->busy) return;
        // Only the pump's own thread tears down: a synchronous caller
        // leaves it to the thread.
        if (!in_kthread) {
            ignore_result(queue_kthread_work(&master->kworker, &master->pump_messages));
            return;
        }
        // busy drops before the hardware is torn down, so a message arriving now sees an idle
        // master and queues the work. idling covers the gap until the teardown is finished.
        master->busy = false;
        master->idling = true;
        guard.unlock();
        spi_pump_idle(master);
        spin_irqsave_guard again(&master->queue_lock);
        master->idling = false;
        return;
    }

    spi_message* msg = list_first_entry(&master->queue, spi_message, queue);
    master->cur_msg = msg;
    list_del_init(&msg->queue);
    // Remembers whether this message starts a new busy period, since power and hardware are set up
    // once per period and not once per message.
    bool was_busy = master->busy;
    master->busy = true;
    // The hooks below may sleep, so the lock is released first; cur_msg now keeps others out.
    guard.unlock();

    if (!was_busy && master->auto_runtime_pm) {
        int ret = pm_runtime_get_sync(master->dev.parent);
        if (ret < 0) {
            dev_err(&master->dev, "Failed to power device: %d\n", ret);
            // pm_runtime_get_sync raises the usage count even when it fails, so the count has to
            // be dropped here.
            pm_runtime_put_noidle(master->dev.parent);
            spi_fail_unprepared(master, msg, ret);
            return;
        }
    }
    if (!was_busy && master->prepare_transfer_hardware) {
        int ret = master->prepare_transfer_hardware(master);
        if (ret) {
            dev_err(&master->dev, "failed to prepare transfer hardware\n");
            // Returns the power reference taken just above, as the failed start leaves no busy
            // period whose teardown would do it.
            if (master->auto_runtime_pm) ignore_result(pm_runtime_put(master->dev.parent));
            spi_fail_unprepared(master, msg, ret);
            return;
        }
    }
    if (master->prepare_message) {
        int ret = master->prepare_message(master, msg);
        if (ret) {
            dev_err(&master->dev, "failed to prepare message: %d\n", ret);
            // Unlike the failures above, this one leaves busy set: the hardware is ready, and the
            // pump work queued by finalizing carries on or tears down.
            msg->status = ret;
            spi_finalize_current_message(master);
            return;
        }
        // Set only after success, so finalizing calls unprepare_message just for messages that
        // were really prepared.
        master->cur_msg_prepared = true;
    }
    int ret = spi_map_msg(master, msg);
    if (ret) {
        msg->status = ret;
        spi_finalize_current_message(master);
        return;
    }
    // An error here is only logged. Finalizing the message is the runner's duty, and with the
    // default runner it has already happened, so msg may be gone by now.
    if (master->transfer_one_message(master, msg)) dev_err(&master->dev, "failed to transfer one message from queue\n");
}

void spi_pump_messages(kthread_work* work) {
    __spi_pump_messages(container_of(work, spi_master, pump_messages), true);
}

// The transfer hook of queued masters. It never sleeps, as it is called with bus_lock_spinlock
// held and interrupts off, and it leaves the work to the pump thread.
int spi_queued_transfer(spi_device* spi, spi_message* msg) {
    spi_master* master = spi->master;
    spin_irqsave_guard guard(&master->queue_lock);
    if (!master->running) return -ESHUTDOWN;
    msg->actual_length = 0;
    msg->status = -EINPROGRESS;
    list_add_tail(&msg->queue, &master->queue);
    // A busy master needs no wake-up: the end of its current message, or pump work already queued,
    // will look at the list again.
    if (!master->busy) ignore_result(queue_kthread_work(&master->kworker, &master->pump_messages));
    return 0;
}

// Checks the message and also completes it, writing the device's defaults into fields left at
// zero. A second pass over the same message gives the same result, which matters because
// spi_async_locked validates again after __spi_sync has done so. Errors leave earlier transfers
// already filled in.
int __spi_validate(spi_device* spi, spi_message* message) {
    spi_master* master = spi->master;
    if (list_empty(&message->transfers)) return -EINVAL;
    spi_transfer* xfer;
    // Half-duplex masters and three-wire devices share one data path, so a transfer may carry a
    // transmit or a receive buffer but not both.
    if ((master->flags & SPI_MASTER_HALF_DUPLEX) || (spi->mode & SPI_3WIRE)) {
        unsigned flags = master->flags;
        list_for_each_entry(xfer, &message->transfers, transfer_list) {
            if (xfer->rx_buf && xfer->tx_buf) return -EINVAL;
            if ((flags & SPI_MASTER_NO_TX) && xfer->tx_buf) return -EINVAL;
            if ((flags & SPI_MASTER_NO_RX) && xfer->rx_buf) return -EINVAL;
        }
    }
    message->frame_length = 0;
    list_for_each_entry(xfer, &message->transfers, transfer_list) {
        message->frame_length += xfer->len;
        if (!xfer->bits_per_word) xfer->bits_per_word = spi->bits_per_word;
        if (!xfer->speed_hz) xfer->speed_hz = spi->max_speed_hz;
        // Too high a speed is lowered silently, whereas one below the master's minimum is refused
        // further down, since running faster than asked could exceed what the device can take.
        if (master->max_speed_hz && xfer->speed_hz > master->max_speed_hz) xfer->speed_hz = master->max_speed_hz;
        if (master->bits_per_word_mask) {
            // The mask has one bit for each word size up to 32, so larger sizes must be turned
            // away before the shift.
            if (xfer->bits_per_word > 32) return -EINVAL;
            if (!(master->bits_per_word_mask & SPI_BPW_MASK(xfer->bits_per_word))) return -EINVAL;
        }
        // Words of 9 to 16 bits occupy two bytes in memory and those of 17 to 32 bits occupy four.
        // A 24-bit transfer of 6 bytes is therefore refused (6 & 3 = 2), while 8 bytes hold two
        // words.
        if (xfer->bits_per_word > 8 && xfer->bits_per_word <= 16 && (xfer->len & 1)) return -EINVAL;
        if (xfer->bits_per_word > 16 && (xfer->len & 3)) return -EINVAL;
        if (xfer->speed_hz && master->min_speed_hz && xfer->speed_hz < master->min_speed_hz) return -EINVAL;
        if (xfer->tx_buf && !xfer->tx_nbits) xfer->tx_nbits = 1;
        if (xfer->rx_buf && !xfer->rx_nbits) xfer->rx_nbits = 1;
        if (xfer->tx_buf) {
            unsigned n = xfer->tx_nbits;
            if (n != 1 && n != 2 && n != 4) return -EINVAL;
            // Quad capability implies dual, but a dual-only device cannot use four lines.
            if (n == 2 && !(spi->mode & (SPI_TX_DUAL | SPI_TX_QUAD))) return -EINVAL;
            if (n == 4 && !(spi->mode & SPI_TX_QUAD)) return -EINVAL;
        }
        if (xfer->rx_buf) {
            unsigned n = xfer->rx_nbits;
            if (n != 1 && n != 2 && n != 4) return -EINVAL;
            if (n == 2 && !(spi->mode & (SPI_RX_DUAL | SPI_RX_QUAD))) return -EINVAL;
            if (n == 4 && !(spi->mode & SPI_RX_QUAD)) return -EINVAL;
        }
    }
    message->status = -EINPROGRESS;
    return 0;
}

// Hands a validated message to the master; the caller holds bus_lock_spinlock.
int __spi_async(spi_device* spi, spi_message* message) {
    message->spi = spi;
    return spi->master->transfer(spi, message);
}

void spi_complete(void* arg) { complete(static_cast<completion*>(arg)); }

// Queues the message and sleeps until it completes, so it must not be called from atomic context.
// The message's complete and context fields are overwritten. bus_locked says that the caller
// already holds bus_lock_mutex through spi_bus_lock.
int __spi_sync(spi_device* spi, spi_message* message, bool bus_locked) {
    spi_master* master = spi->master;
    if (__spi_validate(spi, message)) return -EINVAL;
    completion done;
    init_completion(&done);
    message->complete = spi_complete;
    message->context = &done;
    message->spi = spi;
    // Waits here while another caller has the bus locked. That is why the synchronous path needs
    // no look at bus_lock_flag, which only spi_async tests.
    if (!bus_locked) mutex_lock(&master->bus_lock_mutex);
    int status;
    if (master->transfer == spi_queued_transfer) {
        // The locks nest in the same order as when spi_async calls spi_queued_transfer. The
        // message is added directly, without waking the pump thread, because this thread pumps
        // next.
        spin_irqsave_guard bus_guard(&master->bus_lock_spinlock);
        spin_irqsave_guard guard(&master->queue_lock);
        if (!master->running) {
            status = -ESHUTDOWN;
        } else {
            message->actual_length = 0;
            message->status = -EINPROGRESS;
            list_add_tail(&message->queue, &master->queue);
            status = 0;
        }
    } else {
        status = spi_async_locked(spi, message);
    }
    // Released before the transfer, so other callers can queue their messages while this one runs.
    if (!bus_locked) mutex_unlock(&master->bus_lock_mutex);
    if (status == 0) {
        // An idle master transfers the message on this thread.
        if (master->transfer == spi_queued_transfer) __spi_pump_messages(master, false);
        wait_for_completion(&done);
        status = message->status;
    }
    // The completion lives on this stack frame, so the message must not keep pointing at it.
    message->context = nullptr;
    return status;
}

}  // namespace

int spi_master_initialize_queue(spi_master* master) {
    // Also serves as a marker: __spi_sync compares this pointer to decide whether it may pump the
    // queue itself.
    master->transfer = spi_queued_transfer;
    if (!master->transfer_one_message) master->transfer_one_message = spi_transfer_one_message;
    master->running = false;
    master->busy = false;
    init_kthread_worker(&master->kworker);
    master->kworker_task = kthread_run(kthread_worker_fn, &master->kworker, "%s", dev_name(&master->dev));
    if (IS_ERR(master->kworker_task)) {
        dev_err(&master->dev, "failed to create message pump task\n");
        dev_err(&master->dev, "problem initializing queue\n");
        return static_cast<int>(PTR_ERR(master->kworker_task));
    }
    init_kthread_work(&master->pump_messages, spi_pump_messages);
    if (master->rt) {
        dev_info(&master->dev, "will run message pump with realtime priority\n");
        sched_param param = {};
        param.sched_priority = 99;
        ignore_result(sched_setscheduler(master->kworker_task, SCHED_FIFO, &param));
    }
    master->queued = true;
    // Started last, because starting queues pump work and so needs the worker, its thread and the
    // work item in place.
    if (spi_start_queue(master)) {
        dev_err(&master->dev, "problem starting queue\n");
        ignore_result(spi_destroy_queue(master));  // says so itself when it fails
        return -EBUSY;
    }
    return 0;
}

// Refuses with -EBUSY if the queue already runs or an earlier busy period has not ended. The pump
// is woken once even though the queue may be empty.
int spi_start_queue(spi_master* master) {
    spin_irqsave_guard guard(&master->queue_lock);
    if (master->running || master->busy) return -EBUSY;
    master->running = true;
    master->cur_msg = nullptr;
    guard.unlock();
    ignore_result(queue_kthread_work(&master->kworker, &master->pump_messages));
    return 0;
}

// Waits for the queue to drain and go idle, sleeping between looks, and then stops it. New
// messages are still accepted during the wait, so a steady stream can make it give up with -EBUSY
// and leave the queue running.
int spi_stop_queue(spi_master* master) {
    unsigned limit = 500;
    unsigned long flags;
    spin_lock_irqsave(&master->queue_lock, flags);
    // 500 sleeps of 10 to 11 ms give roughly 5 to 5.5 seconds in all.
    while ((!list_empty(&master->queue) || master->busy) && limit--) {
        spin_unlock_irqrestore(&master->queue_lock, flags);
        usleep_range(10000, 11000);
        spin_lock_irqsave(&master->queue_lock, flags);
    }
    int ret = 0;
    // The outcome is judged by the queue's state and not by limit, which has wrapped round by the
    // time it runs out. running is cleared under the same lock hold, so no message can slip in
    // between.
    if (!list_empty(&master->queue) || master->busy) ret = -EBUSY;
    else master->running = false;
    spin_unlock_irqrestore(&master->queue_lock, flags);
    if (ret) dev_warn(&master->dev, "could not stop message queue\n");
    return ret;
}

int spi_destroy_queue(spi_master* master) {
    int ret = spi_stop_queue(master);
    if (ret) {
        dev_err(&master->dev, "problem destroying queue\n");
        // The thread is kept alive on failure, since messages may still depend on it.
        return ret;
    }
    // busy is cleared before the teardown runs, so a stopped queue can still have spi_pump_idle in
    // progress; flushing waits for it before the thread ends.
    flush_kthread_worker(&master->kworker);
    kthread_stop(master->kworker_task);
    return 0;
}

int spi_buffer_init() {
    buf = static_cast<u8*>(kmalloc(SPI_BUFSIZ, gfp_kernel | gfp_zone_dma));
    return buf ? 0 : -ENOMEM;
}

void spi_buffer_exit() {
    kfree(buf);
    buf = nullptr;
}

extern "C" {

// Returns without waiting; the result arrives through message->complete. A locked bus gives -EBUSY
// instead of blocking, and the master's transfer hook runs under the spinlock, so it must not
// sleep.
int spi_async(spi_device* spi, spi_message* message) {
    spi_master* master = spi->master;
    int ret = __spi_validate(spi, message);
    if (ret) return -EINVAL;
    spin_irqsave_guard guard(&master->bus_lock_spinlock);
    if (master->bus_lock_flag) return -EBUSY;
    return __spi_async(spi, message);
}
EXPORT_SYMBOL_GPL(spi_async);

// For the holder of the bus lock: it leaves out the bus_lock_flag test that would refuse its own
// messages. __spi_sync also uses it for masters without the core's queue.
int spi_async_locked(spi_device* spi, spi_message* message) {
    spi_master* master = spi->master;
    if (__spi_validate(spi, message)) return -EINVAL;
    spin_irqsave_guard guard(&master->bus_lock_spinlock);
    return __spi_async(spi, message);
}
EXPORT_SYMBOL_GPL(spi_async_locked);

int spi_sync(spi_device* spi, spi_message* message) { return __spi_sync(spi, message, false); }
EXPORT_SYMBOL_GPL(spi_sync);

int spi_sync_locked(spi_device* spi, spi_message* message) { return __spi_sync(spi, message, true); }
EXPORT_SYMBOL_GPL(spi_sync_locked);

// Returns with bus_lock_mutex held, so the same thread must call spi_bus_unlock. The mutex holds
// back synchronous callers and the flag refuses asynchronous ones; messages queued earlier still
// run.
int spi_bus_lock(spi_master* master) {
    mutex_lock(&master->bus_lock_mutex);
    spin_irqsave_guard guard(&master->bus_lock_spinlock);
    master->bus_lock_flag = true;
    return 0;
}
EXPORT_SYMBOL_GPL(spi_bus_lock);

int spi_bus_unlock(spi_master* master) {
    // The flag is cleared before the mutex is released; the other way round could wipe out the
    // flag just set by the next holder.
    master->bus_lock_flag = false;
    mutex_unlock(&master->bus_lock_mutex);
    return 0;
}
EXPORT_SYMBOL_GPL(spi_bus_unlock);

// Sends n_tx bytes and then reads n_rx bytes in one message. Data passes through a kmalloc buffer,
// so the caller's own may live on the stack or elsewhere unfit for DMA. With both counts at zero
// the message is empty and spi_sync returns -EINVAL.
int spi_write_then_read(spi_device* spi, const void* txbuf, unsigned n_tx, void* rxbuf, unsigned n_rx) {
    u8* local_buf;
    // If the shared buffer is in use the call allocates its own instead of waiting for another
    // caller's transfer.
    bool shared = n_tx + n_rx <= SPI_BUFSIZ && mutex_trylock(&buf_lock);
    if (shared) {
        local_buf = buf;
    } else {
        local_buf = static_cast<u8*>(kmalloc(max(SPI_BUFSIZ, n_tx + n_rx), gfp_kernel | gfp_zone_dma));
        if (!local_buf) return -ENOMEM;
    }
    spi_message message;
    spi_message_init(&message);
    spi_transfer x[2] = {};
    if (n_tx) {
        x[0].len = n_tx;
        x[0].tx_buf = local_buf;
        spi_message_add_tail(&x[0], &message);
    }
    if (n_rx) {
        x[1].len = n_rx;
        // Received data lands behind the command: with 2 bytes to send and 4 to read, the buffer
        // holds the command in bytes 0 to 1 and the answer in bytes 2 to 5.
        x[1].rx_buf = local_buf + n_tx;
        spi_message_add_tail(&x[1], &message);
    }
    memcpy(local_buf, txbuf, n_tx);
    int status = spi_sync(spi, &message);
    // rxbuf is left untouched on failure. The copy must precede the unlock, after which another
    // caller may overwrite the shared buffer.
    if (status == 0) memcpy(rxbuf, local_buf + n_tx, n_rx);
    if (shared) mutex_unlock(&buf_lock);
    else kfree(local_buf);
    return status;
}
EXPORT_SYMBOL_GPL(spi_write_then_read);

// Only peeks: the message stays on the queue, and an empty queue gives null.
spi_message* spi_get_next_queued_message(spi_master* master) {
    spin_irqsave_guard guard(&master->queue_lock);
    return list_first_entry_or_null(&master->queue, spi_message, queue);
}
EXPORT_SYMBOL_GPL(spi_get_next_queued_message);

// Ends the message in cur_msg, which must be set, and queues the pump work for whatever comes
// next. The caller stores the result in the message's status beforehand, since completion hands it
// to the owner.
void spi_finalize_current_message(spi_master* master) {
    spi_message* mesg;
    {
        spin_irqsave_guard guard(&master->queue_lock);
        mesg = master->cur_msg;
        master->cur_msg = nullptr;
        ignore_result(queue_kthread_work(&master->kworker, &master->pump_messages));
    }
    spi_unmap_msg(master, mesg);
    master->cur_msg_mapped = false;
    spi_restore_buffers(master, mesg);
    if (master->cur_msg_prepared && master->unprepare_message) {
        int ret = master->unprepare_message(master, mesg);
        // A failure here is logged and does not alter the message's status, as the transfers
        // themselves are over.
        if (ret) dev_err(&master->dev, "failed to unprepare message: %d\n", ret);
    }
    master->cur_msg_prepared = false;
    mesg->state = nullptr;
    // Comes last because the callback may let the owner free or resend the message.
    if (mesg->complete) mesg->complete(mesg->context);
}
EXPORT_SYMBOL_GPL(spi_finalize_current_message);

// Called by a driver whose transfer_one returned a positive value, to wake the wait in
// spi_transfer_one_message.
void spi_finalize_current_transfer(spi_master* master) { complete(&master->xfer_completion); }
EXPORT_SYMBOL_GPL(spi_finalize_current_transfer);

}  // extern "C"
