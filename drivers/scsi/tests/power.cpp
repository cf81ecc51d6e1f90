// System sleep of SCSI units: a unit is quiesced and its disk flushes its
// cache and stops; requests wait meanwhile and go on after resume; a disk
// whose suspend fails stays running.
#include <ulvek/completion.h>
#include <ulvek/delay.h>
#include <ulvek/ktest.h>
#include <ulvek/ktest_values.h>
#include <ulvek/pm_runtime.h>

#include "drivers/scsi/scsi_priv.h"
#include "scsi_fixture.h"
#include "tests/kernel/log-count.h"

namespace {
struct pending_read {
    completion done;
    int err = 1;
};
void pending_read_done(bio* b, int err) {
    auto* r = static_cast<pending_read*>(b->owner_data);
    r->err = err;
    bio_put(b);
    complete(&r->done);
}
}  // namespace

KTEST_SUITE(system_sleep) {
    heap_fixture<one_disk_state> f;
    KT_ASSERT(t, f && f->start(2048, 64 << 10));
    scsi_device* s = f->sdev();
    device* dev = &s->sdev_gendev;
    s->manage_start_stop = 1;
    u32 flushes = f->lun.flushes, stops = f->lun.opcode_seen[START_STOP];
    int stopping = log_count("Stopping disk");
    KT_EXPECT_EQ(t, scsi_bus_pm_ops.suspend(dev), 0);
    KT_EXPECT_EQ(t, s->sdev_state, SDEV_QUIESCE);
    KT_EXPECT_EQ(t, f->lun.flushes - flushes, 1u);
    KT_EXPECT_EQ(t, f->lun.opcode_seen[START_STOP] - stops, 1u);
    KT_EXPECT_EQ(t, f->lun.last_cdb[4], 0);
    KT_EXPECT_EQ(t, log_count("Stopping disk") - stopping, 1);

    // A read while asleep waits for the resume.
    pending_read r;
    init_completion(&r.done);
    void* buf = kmalloc(4096, GFP_KERNEL);
    bdev* b = bdget_disk(f->disk, 0);
    KT_ASSERT(t, b && !blkdev_get(b, FMODE_READ, nullptr));
    bio* io = bio_map_kern(f->disk->io_queue, buf, 4096, GFP_KERNEL);
    io->target_bdev = b;
    io->cursor.sector = 8;
    io->owner_data = &r;
    io->on_complete = pending_read_done;
    u32 reads = f->lun.reads;
    submit_bio(0, io);
    msleep(50);
    KT_EXPECT(t, !completion_done(&r.done));
    KT_EXPECT_EQ(t, f->lun.reads, reads);

    KT_EXPECT_EQ(t, scsi_bus_pm_ops.resume(dev), 0);
    async_synchronize_full_domain(&scsi_sd_pm_domain);
    KT_EXPECT_EQ(t, s->sdev_state, SDEV_RUNNING);
    KT_EXPECT_EQ(t, f->lun.opcode_seen[START_STOP] - stops, 2u);
    KT_EXPECT_EQ(t, f->lun.last_cdb[0] == START_STOP ? f->lun.last_cdb[4] : 1, 1);
    wait_for_completion(&r.done);
    KT_EXPECT_EQ(t, r.err, 0);
    KT_EXPECT_EQ(t, f->lun.reads, reads + 1);
    blkdev_put(b, FMODE_READ);
    kfree(buf);

    // A cache that cannot be flushed keeps the unit running and fails the sleep.
    f->inject(SYNCHRONIZE_CACHE, 30, HARDWARE_ERROR, 0x44, 0);
    KT_EXPECT_EQ(t, scsi_bus_pm_ops.suspend(dev), -EIO);
    KT_EXPECT_EQ(t, s->sdev_state, SDEV_RUNNING);
    f->inject(0xff, 0, 0, 0, 0);
}

namespace {
bool wait_suspended(device* d) {
    for (int i = 0; i < 200 && !pm_runtime_suspended(d); i++) msleep(5);
    return pm_runtime_suspended(d);
}
}  // namespace

// The bus sets up runtime power: a new unit is awake with suspend forbidden;
// once user space allows it, the idle disk suspends and its target and host
// follow it; a read wakes the chain again.
KTEST_SUITE(runtime_power_from_the_bus) {
    heap_fixture<one_disk_state> f;
    KT_ASSERT(t, f && f->start(2048, 64 << 10));
    async_synchronize_full_domain(&scsi_sd_probe_domain);
    scsi_device* s = f->sdev();
    device* dev = &s->sdev_gendev;
    device* tgt = dev->parent;
    device* host = &s->host->shost_gendev;
    device* chain[] = {dev, tgt, host};
    for (device* d : chain) {
        KT_EXPECT(t, pm_runtime_enabled(d));
        KT_EXPECT_EQ(t, d->power.runtime_status, RPM_ACTIVE);
        KT_EXPECT(t, d->power.async_suspend);
    }
    // Held by the bus's forbid and by the disk driver's negative delay.
    KT_EXPECT(t, !dev->power.runtime_auto);
    KT_EXPECT_EQ(t, atomic_read(&dev->power.usage_count), 2);
    KT_EXPECT_EQ(t, atomic_read(&host->power.usage_count), 0);

    pm_runtime_set_autosuspend_delay(dev, 0);
    KT_EXPECT_EQ(t, atomic_read(&dev->power.usage_count), 1);
    KT_EXPECT(t, !pm_runtime_suspended(dev));
    // Without a delay a suspend that meets a request in flight is not tried
    // again: let the probe's last requests finish first.
    for (int i = 0; i < 200 && read_once(f->disk->io_queue->pm_pending); i++) msleep(5);
    KT_EXPECT_EQ(t, read_once(f->disk->io_queue->pm_pending), 0u);
    pm_runtime_allow(dev);
    for (device* d : chain) KT_EXPECT(t, wait_suspended(d));

    // A scan of the sleeping host, manual or by a host driver, wakes it
    // before its probes go out.
    scsi_host* sh = s->host;
    u32 sent = f->rh->commands;
    KT_EXPECT_EQ(t, scsi_scan_host_selected(sh, 0, s->id, 1, 0), 0);
    scsi_scan_target(&sh->shost_gendev, 0, s->id, 2, 0);
    KT_EXPECT_EQ(t, f->rh->commands - sent >= 2, true);
    KT_EXPECT_EQ(t, f->rh->commands_while_suspended, 0u);
    for (device* d : chain) KT_EXPECT(t, wait_suspended(d));
    // A single unit added by a host driver (nothing answers at LUN 3).
    sent = f->rh->commands;
    scsi_device* added = __scsi_add_device(sh, 0, s->id, 3, nullptr);
    KT_EXPECT(t, IS_ERR(added) && PTR_ERR(added) == -ENODEV);
    KT_EXPECT_EQ(t, f->rh->commands - sent >= 1, true);
    KT_EXPECT_EQ(t, f->rh->commands_while_suspended, 0u);
    for (device* d : chain) KT_EXPECT(t, wait_suspended(d));

    void* buf = kmalloc(4096, GFP_KERNEL);
    KT_EXPECT_EQ(t, disk_rw(f->disk, 8, buf, 4096, false), 0);
    KT_EXPECT_EQ(t, host->power.runtime_status, RPM_ACTIVE);
    kfree(buf);
    pm_runtime_forbid(dev);
    KT_EXPECT(t, !pm_runtime_suspended(dev));
}

// A disk its runtime suspend already flushed and stopped is left alone by
// the shutdown.
KTEST_SUITE(shutdown_leaves_runtime_suspended_disk) {
    heap_fixture<one_disk_state> f;
    KT_ASSERT(t, f && f->start(2048, 64 << 10));
    scsi_device* s = f->sdev();
    device* dev = &s->sdev_gendev;
    s->manage_start_stop = 1;
    u32 stops = f->lun.opcode_seen[START_STOP];
    pm_runtime_set_autosuspend_delay(dev, 0);
    pm_runtime_allow(dev);  // idle at once: it may suspend right here
    KT_EXPECT(t, pm_runtime_suspend(dev) >= 0);
    KT_ASSERT(t, pm_runtime_suspended(dev));
    KT_EXPECT_EQ(t, f->lun.opcode_seen[START_STOP] - stops, 1u);
    u32 flushes = f->lun.flushes;
    stops = f->lun.opcode_seen[START_STOP];
    dev->driver->shutdown(dev);
    KT_EXPECT_EQ(t, f->lun.flushes - flushes, 0u);
    KT_EXPECT_EQ(t, f->lun.opcode_seen[START_STOP] - stops, 0u);
    pm_runtime_forbid(dev);
    KT_EXPECT(t, !pm_runtime_suspended(dev));
}

// A target's reference stays held when its resume fails, so that the put
// that follows leaves the count where it was.
KTEST_SUITE(target_reference_survives_failed_resume) {
    heap_fixture<one_disk_state> f;
    KT_ASSERT(t, f && f->start(2048, 64 << 10));
    scsi_target* tg = f->sdev()->sdev_target;
    device* d = &tg->dev;
    int before = atomic_read(&d->power.usage_count);
    d->power.runtime_error = -EIO;
    scsi_autopm_get_target(tg);
    KT_EXPECT_EQ(t, atomic_read(&d->power.usage_count), before + 1);
    scsi_autopm_put_target(tg);
    d->power.runtime_error = 0;
    KT_EXPECT_EQ(t, atomic_read(&d->power.usage_count), before);
}

// A cache flush that fails by the host's answer: a unit gone or never
// there has nothing to lose, a busy bus asks to try later, anything else
// is an I/O error (seen through the runtime suspend, which returns it).
// A shutdown for a restart flushes the cache but leaves the disk spinning.
KTEST_SUITE(cache_sync_host_errors) {
    heap_fixture<one_disk_state> f;
    KT_ASSERT(t, f && f->start(2048, 64 << 10));
    scsi_device* s = f->sdev();
    device* dev = &s->sdev_gendev;
    KT_ASSERT(t, dev->driver && dev->driver->pm && dev->driver->pm->runtime_suspend);
    auto host_fails = [&](u8 host, int count) {
        spin_irqsave_guard g(&f->rh->lock);
        f->lun.inject_opcode = SYNCHRONIZE_CACHE;
        f->lun.inject_host_byte = host;
        f->lun.inject_host_count = count;
    };
    const struct {
        u8 host;
        int err;
    } cases[] = {
        {DID_NO_CONNECT, 0}, {DID_BAD_TARGET, 0}, {DID_BUS_BUSY, -EBUSY}, {DID_SOFT_ERROR, -EBUSY}, {DID_ERROR, -EIO},
    };
    for (const auto& c : cases) {
        int failed = log_count("Synchronize Cache(10) failed");
        host_fails(c.host, 1000);
        if (!KT_EXPECT_EQ(t, dev->driver->pm->runtime_suspend(dev), c.err)) printk("  host byte %#x\n", c.host);
        KT_EXPECT_EQ(t, log_count("Synchronize Cache(10) failed"), failed + 1);
        host_fails(0, 0);
    }
    f->inject(0xff, 0, 0, 0, 0);

    s->manage_start_stop = 1;
    const int state = system_state;
    for (bool restart : values<bool>(true, false)) {
        u32 flushes = f->lun.flushes, stops = f->lun.opcode_seen[START_STOP];
        system_state = restart ? SYSTEM_RESTART : SYSTEM_POWER_OFF;
        dev->driver->shutdown(dev);
        system_state = state;
        KT_EXPECT_EQ(t, f->lun.flushes - flushes, 1u);
        KT_EXPECT_EQ(t, f->lun.opcode_seen[START_STOP] - stops, restart ? 0u : 1u);
    }
    s->manage_start_stop = 0;
}
