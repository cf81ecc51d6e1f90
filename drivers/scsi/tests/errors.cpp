// Errors on the request path and their recovery: sense data turned into
// retries and error numbers, lost commands aborted or reset by the
// recovery thread step by step, and units taken offline ending their
// queued I/O; blocked and quiesced targets holding their units' commands.
// Every case must end: nothing may hang.
#include <ulvek/completion.h>
#include <ulvek/delay.h>
#include <ulvek/elevator.h>
#include <ulvek/ktest.h>
#include <ulvek/slab.h>

#include <scsi/scsi_eh.h>

#include "drivers/scsi/scsi_priv.h"
#include "drivers/scsi/sr.h"
#include "scsi_fixture.h"
#include "tests/kernel/log-count.h"

namespace {

// One disk on a host of its own; time-outs in half a second keep the
// suites short, and the first open (which reads the partition table) is
// done before any injection.
struct one_disk : heap_fixture<one_disk_state> {
    explicit one_disk(bool removable = false) {
        if (!p || !p->start(2048, 256 << 10, removable)) return;
        for (u32 i = 0; i < (256u << 10); i++) p->lun.data[i] = static_cast<u8>(i / 512);
        blk_queue_rq_timeout(p->disk->io_queue, HZ / 2);
        void* buf = kmalloc(512, GFP_KERNEL);
        ignore_result(disk_rw(p->disk, 0, buf, 512, false));
        kfree(buf);
    }
};

}  // namespace

// Sense answers to reads: what the reader gets and how often the unit was asked.
KTEST_SUITE(sense_dispositions) {
    struct {
        const char* what;
        bool removable;
        u8 key, asc, ascq;
        int count;
        int err;
        u32 commands;  // READ(10)s the unit saw, the failed ones included
    } const cases[] = {
        {"unit attention on a fixed disk is retried", false, UNIT_ATTENTION, 0x29, 0, 1, 0, 2},
        {"unit attention on a removable disk fails", true, UNIT_ATTENTION, 0x28, 0, 1, -EIO, 1},
        {"becoming ready is retried later", false, NOT_READY, 0x04, 0x01, 2, 0, 3},
        {"a medium error fails at once", false, MEDIUM_ERROR, 0x11, 0, 1, -ENODATA, 1},
        {"a retryable medium error is retried", false, MEDIUM_ERROR, 0x0c, 0, 1, 0, 2},
        {"an aborted command is retried", false, ABORTED_COMMAND, 0x47, 0, 2, 0, 3},
        {"a recovered error is success", false, RECOVERED_ERROR, 0x17, 0, 1, 0, 1},
        {"an illegal request fails", false, ILLEGAL_REQUEST, 0x24, 0, 1, -EREMOTEIO, 1},
        {"data protect fails", false, DATA_PROTECT, 0x27, 0x07, 1, -ENOSPC, 1},
        {"a hardware error fails", false, HARDWARE_ERROR, 0x44, 0, 1, -EREMOTEIO, 1},
    };
    auto* buf = static_cast<u8*>(kmalloc(4096, GFP_KERNEL));
    KT_ASSERT(t, buf);
    for (auto& c : cases) {
        one_disk d(c.removable);
        KT_ASSERT(t, d && d->disk);
        d->inject(READ_10, c.count, c.key, c.asc, c.ascq);
        u32 before = d->lun.opcode_seen[READ_10];
        int err = disk_rw(d->disk, 8, buf, 4096, false);
        u32 reads = d->lun.opcode_seen[READ_10] - before;
        if (err != c.err || reads != c.commands) pr_info("case: %s\n", c.what);
        KT_EXPECT_EQ(t, err, c.err);
        KT_EXPECT_EQ(t, reads, c.commands);
        // The unit attention is a media change (the event poll that follows
        // a close may have taken it from the device already).
        if (c.removable)
            KT_EXPECT(t, d->sdev()->changed ||
                             (disk_clear_events(d->disk, DISK_EVENT_MEDIA_CHANGE) & DISK_EVENT_MEDIA_CHANGE));
    }
    kfree(buf);
}

// TEST UNIT READY repeats while the unit reports a unit attention and
// retries are left: a count of one, or none, sends it once.
KTEST_SUITE(test_unit_ready_retries) {
    struct {
        int retries, attentions;
        bool ready;
        u32 commands;
    } const cases[] = {
        {3, 2, true, 3}, {3, 5, false, 3}, {1, 1, false, 1}, {0, 1, false, 1}, {0, 0, true, 1},
    };
    for (auto& c : cases) {
        one_disk d(true);
        KT_ASSERT(t, d && d->disk);
        // The media check that follows the fixture's first close sends
        // TEST UNIT READY of its own: none may run while this one counts.
        disk_block_events(d->disk);
        d->inject(TEST_UNIT_READY, c.attentions, UNIT_ATTENTION, 0x28, 0);
        u32 before = d->lun.opcode_seen[TEST_UNIT_READY];
        scsi_sense_hdr h;
        int r = scsi_test_unit_ready(d->sdev(), HZ, c.retries, &h);
        u32 sent = d->lun.opcode_seen[TEST_UNIT_READY] - before;
        disk_unblock_events(d->disk);
        if ((r == 0) != c.ready || sent != c.commands)
            pr_info("case: %d retries, %d attentions: result %#x, %u sent\n", c.retries, c.attentions, r, sent);
        KT_EXPECT_EQ(t, r == 0, c.ready);
        KT_EXPECT_EQ(t, sent, c.commands);
        d->inject(0xff, 0, 0, 0, 0);
    }
}

// A medium error in the middle of a read delivers what came before it.
KTEST_SUITE(medium_error_partial) {
    one_disk d;
    KT_ASSERT(t, d && d->disk);
    auto* buf = static_cast<u8*>(kzalloc(8192, GFP_KERNEL));
    KT_ASSERT(t, buf);
    int key_lines = log_count("Sense Key : 0x3 [current]");
    d->inject(READ_10, 1, MEDIUM_ERROR, 0x11, 0x04, 20);
    KT_EXPECT_EQ(t, disk_rw(d->disk, 16, buf, 8192, false), -ENODATA);
    // Sectors 16 to 19 were good.
    KT_EXPECT_EQ(t, buf[0], 16);
    KT_EXPECT_EQ(t, buf[4 * 512 - 1], 19);
    KT_EXPECT_EQ(t, log_count("Sense Key : 0x3 [current]") - key_lines, 1);
    KT_EXPECT(t, log_count("ASC=0x11 ASCQ=0x4") >= 1);
    KT_EXPECT(t, log_count("CDB: opcode=0x28 28 00 00 00 00 10 00 00 10 00") >= 1);
    kfree(buf);
}

// Lost commands: the recovery steps in turn until one brings the unit back.
KTEST_SUITE(timeouts_and_resets) {
    struct {
        const char* what;
        bool abort_ok, device_ok, target_ok, bus_ok, host_ok;
        int err;
        u32 aborts, device_resets, target_resets, bus_resets, host_resets;
        scsi_device_state end_state;
    } const cases[] = {
        // The asynchronous abort is tried once; the recovery thread does not
        // abort again a command the abort already handed over.
        {"the quick abort", true, true, true, true, true, 0, 1, 0, 0, 0, 0, SDEV_RUNNING},
        {"a device reset", false, true, true, true, true, 0, 1, 1, 0, 0, 0, SDEV_RUNNING},
        {"a target reset", false, false, true, true, true, 0, 1, 1, 1, 0, 0, SDEV_RUNNING},
        {"a bus reset", false, false, false, true, true, 0, 1, 1, 1, 1, 0, SDEV_RUNNING},
        {"a host reset", false, false, false, false, true, 0, 1, 1, 1, 1, 1, SDEV_RUNNING},
        {"nothing works: offline", false, false, false, false, false, -EIO, 1, 1, 1, 1, 1, SDEV_OFFLINE},
    };
    auto* buf = static_cast<u8*>(kmalloc(4096, GFP_KERNEL));
    KT_ASSERT(t, buf);
    for (auto& c : cases) {
        one_disk d;
        KT_ASSERT(t, d && d->disk);
        scsi_ram_host* rh = d->rh;
        rh->abort_ok = c.abort_ok;
        rh->device_reset_ok = c.device_ok;
        rh->target_reset_ok = c.target_ok;
        rh->bus_reset_ok = c.bus_ok;
        rh->host_reset_ok = c.host_ok;
        d->lose(READ_10, 1);
        memset(buf, 0, 4096);
        int err = disk_rw(d->disk, 8, buf, 4096, false);
        if (err != c.err || d->sdev()->sdev_state != c.end_state) pr_info("case: %s\n", c.what);
        KT_EXPECT_EQ(t, err, c.err);
        if (!c.err) KT_EXPECT_EQ(t, buf[0], 8);
        KT_EXPECT_EQ(t, rh->aborts, c.aborts);
        KT_EXPECT_EQ(t, rh->device_resets, c.device_resets);
        KT_EXPECT_EQ(t, rh->target_resets, c.target_resets);
        KT_EXPECT_EQ(t, rh->bus_resets, c.bus_resets);
        KT_EXPECT_EQ(t, rh->host_resets, c.host_resets);
        KT_EXPECT_EQ(t, d->sdev()->sdev_state, c.end_state);
        KT_EXPECT_EQ(t, rh->shost->shost_state, SHOST_RUNNING);
        KT_EXPECT_EQ(t, atomic_read(&rh->shost->host_busy), 0);
        KT_EXPECT_EQ(t, rh->shost->host_failed, 0u);
        KT_EXPECT_EQ(t, scsi_ram_held(rh), 0u);
    }
    kfree(buf);
}

// Recovery and the reset ioctl hold the adapter awake while they reset
// it, and give the hold back afterwards.
KTEST_SUITE(recovery_holds_host_awake) {
    one_disk d;
    KT_ASSERT(t, d && d->disk);
    scsi_ram_host* rh = d->rh;
    const int idle = atomic_read(&rh->shost->shost_gendev.power.usage_count);
    rh->abort_ok = false;
    d->lose(READ_10, 1);
    auto* buf = static_cast<u8*>(kmalloc(4096, GFP_KERNEL));
    KT_ASSERT(t, buf);
    KT_EXPECT_EQ(t, disk_rw(d->disk, 8, buf, 4096, false), 0);
    kfree(buf);
    KT_EXPECT_EQ(t, rh->device_resets, 1u);
    KT_EXPECT_EQ(t, rh->pm_usage_at_reset, idle + 1);
    KT_EXPECT_EQ(t, atomic_read(&rh->shost->shost_gendev.power.usage_count), idle);
}

namespace {
struct async_read {
    completion done;
    int err;
};
void async_read_done(bio* b, int err) {
    auto* r = static_cast<async_read*>(b->owner_data);
    r->err = err;
    bio_put(b);
    complete(&r->done);
}
}  // namespace

// A unit taken offline ends the requests queued behind the lost one.
KTEST_SUITE(offline_ends_queued_io) {
    one_disk d;
    KT_ASSERT(t, d && d->disk);
    scsi_ram_host* rh = d->rh;
    rh->abort_ok = rh->device_reset_ok = rh->target_reset_ok = rh->bus_reset_ok = rh->host_reset_ok = false;
    scsi_change_queue_depth(d->sdev(), 1);
    d->lose(READ_10, 1);
    int offlined = log_count("Device offlined - not ready after error recovery");
    constexpr int N = 4;
    async_read reads[N];
    u8* bufs[N];
    bdev* b = bdget_disk(d->disk, 0);
    KT_ASSERT(t, b && !blkdev_get(b, FMODE_READ, nullptr));
    for (int i = 0; i < N; i++) {
        bufs[i] = static_cast<u8*>(kmalloc(4096, GFP_KERNEL));
        init_completion(&reads[i].done);
        reads[i].err = 1;
        bio* io = bio_map_kern(d->disk->io_queue, bufs[i], 4096, GFP_KERNEL);
        io->target_bdev = b;
        io->cursor.sector = static_cast<u64>(i) * 64;
        io->owner_data = &reads[i];
        io->on_complete = async_read_done;
        submit_bio(0, io);
    }
    for (int i = 0; i < N; i++) {
        wait_for_completion(&reads[i].done);
        KT_EXPECT_EQ(t, reads[i].err, -EIO);
        kfree(bufs[i]);
    }
    blkdev_put(b, FMODE_READ);
    KT_EXPECT_EQ(t, d->sdev()->sdev_state, SDEV_OFFLINE);
    KT_EXPECT_EQ(t, log_count("Device offlined - not ready after error recovery") - offlined, 1);
    KT_EXPECT(t, log_count("rejecting I/O to offline device") >= 1);
    KT_EXPECT_EQ(t, atomic_read(&d->sdev()->device_busy), 0);
    KT_EXPECT_EQ(t, scsi_ram_held(rh), 0u);
}

// Sense normalisation and the information field, on the byte forms devices send.
KTEST_SUITE(sense_parsing) {
    scsi_sense_hdr h;
    const u8 fixed[] = {0xf0, 0, 0x03, 0x80, 0x00, 0x00, 0x01, 0x0a, 0, 0, 0, 0, 0x11, 0x04};
    KT_EXPECT_EQ(t, scsi_normalize_sense(fixed, sizeof(fixed), &h), 1);
    KT_EXPECT_EQ(t, h.response_code, 0x70);
    KT_EXPECT_EQ(t, h.sense_key, MEDIUM_ERROR);
    KT_EXPECT_EQ(t, h.asc, 0x11);
    KT_EXPECT_EQ(t, h.ascq, 0x04);
    u64 info = 0;
    KT_EXPECT_EQ(t, scsi_get_sense_info_fld(fixed, sizeof(fixed), &info), 1);
    KT_EXPECT_EQ(t, info, 0x80000001ull);
    // A short buffer leaves the fields it lacks at 0; an additional length
    // shorter than the buffer bounds what is read.
    KT_EXPECT_EQ(t, scsi_normalize_sense(fixed, 3, &h), 1);
    KT_EXPECT_EQ(t, h.asc, 0);
    const u8 cut[] = {0x70, 0, 0x05, 0, 0, 0, 0, 0x04, 0, 0, 0, 0, 0x24, 0x00};
    KT_EXPECT_EQ(t, scsi_normalize_sense(cut, sizeof(cut), &h), 1);
    KT_EXPECT_EQ(t, h.asc, 0);
    // Descriptor format with an information descriptor; a walk that would
    // run past the buffer stops at its end.
    const u8 desc[] = {0x72, 0x03, 0x11, 0x00, 0, 0, 0, 12, 0x00, 0x0a, 0x80, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x34};
    KT_EXPECT_EQ(t, scsi_normalize_sense(desc, sizeof(desc), &h), 1);
    KT_EXPECT_EQ(t, h.response_code, 0x72);
    KT_EXPECT_EQ(t, h.sense_key, MEDIUM_ERROR);
    KT_EXPECT_EQ(t, h.additional_length, 12);
    KT_EXPECT_EQ(t, scsi_get_sense_info_fld(desc, sizeof(desc), &info), 1);
    KT_EXPECT_EQ(t, info, 0x1234ull);
    const u8 overlong[] = {0x72, 0x03, 0x11, 0x00, 0, 0, 0, 200, 0x05, 0x02, 0, 0, 0x00};
    KT_EXPECT(t, scsi_sense_desc_find(overlong, sizeof(overlong), 0) == &overlong[12]);
    KT_EXPECT(t, scsi_sense_desc_find(overlong, sizeof(overlong), 7) == nullptr);
    // Not sense at all, and deferred sense.
    const u8 junk[] = {0x12, 0, 0, 0};
    KT_EXPECT_EQ(t, scsi_normalize_sense(junk, sizeof(junk), &h), 0);
    KT_EXPECT_EQ(t, scsi_normalize_sense(nullptr, 18, &h), 0);
    const u8 deferred[] = {0x71, 0, 0x06, 0, 0, 0, 0, 0x0a, 0, 0, 0, 0, 0x29, 0};
    KT_EXPECT_EQ(t, scsi_normalize_sense(deferred, sizeof(deferred), &h), 1);
    KT_EXPECT(t, scsi_sense_is_deferred(&h));
    KT_EXPECT_STREQ(t, scsi_device_type(25), "Unknown          ");
    KT_EXPECT_STREQ(t, scsi_device_type(5), "CD-ROM           ");
    scsi_lun l;
    int_to_scsilun(0x4005, &l);
    KT_EXPECT_EQ(t, l.scsi_lun[0], 0x40);
    KT_EXPECT_EQ(t, l.scsi_lun[1], 0x05);
    KT_EXPECT_EQ(t, scsilun_to_int(&l), 0x4005ull);
}

namespace {
// A read of one block left running on a disk until finish().
struct pending_read {
    async_read r;
    bdev* b = nullptr;
    u8* buf = nullptr;
    gendisk* disk = nullptr;
    // Opened before the unit is blocked: an open waits for the disk's
    // event poll, and a poll under way holds a TEST UNIT READY that a
    // blocked unit keeps until it is unblocked.
    bool open(gendisk* d) {
        init_completion(&r.done);
        r.err = 1;
        disk = d;
        b = bdget_disk(d, 0);
        buf = static_cast<u8*>(kmalloc(512, GFP_KERNEL));
        return b && buf && !blkdev_get(b, FMODE_READ, nullptr);
    }
    bool start() {
        gendisk* d = disk;
        bio* io = bio_map_kern(d->io_queue, buf, 512, GFP_KERNEL);
        if (IS_ERR(io)) return false;
        io->target_bdev = b;
        io->cursor.sector = 8;
        io->owner_data = &r;
        io->on_complete = async_read_done;
        submit_bio(0, io);
        return true;
    }
    // Still waiting after a while, as a unit that holds its queue keeps it.
    bool held() { return !wait_for_completion_timeout(&r.done, HZ / 10); }
    int finish() {
        wait_for_completion(&r.done);
        blkdev_put(b, FMODE_READ);
        kfree(buf);
        return r.err;
    }
};

// Two units on target 0, one on target 1.
struct two_target_host {
    scsi_ram_lun a, b, c;
    scsi_ram_host* rh = nullptr;
    explicit two_target_host(bool track_queue_depth = false) {
        b.lun = 1;
        c.id = 1;
        scsi_ram_lun* luns[] = {&a, &b, &c};
        rh = scsi_ram_create(luns, 3, 4, 8, 8, 4, track_queue_depth);
    }
    ~two_target_host() {
        if (rh) scsi_ram_destroy(rh);
    }
};
}  // namespace

// Blocking or quiescing a target holds the commands of every unit of it
// (and only of it) until it is unblocked or resumed; a host's device
// blocks all its targets; internal commands pass a quiesced unit.
KTEST_SUITE(target_block_and_quiesce) {
    heap_fixture<two_target_host> hf;
    KT_ASSERT(t, hf && hf->rh);
    scsi_ram_host* rh = hf->rh;
    scsi_device* units[] = {ram_sdev(rh, 0, 0), ram_sdev(rh, 0, 1), ram_sdev(rh, 1, 0)};
    scsi_ram_lun* luns[] = {&hf->a, &hf->b, &hf->c};
    gendisk* disks[3];
    for (int i = 0; i < 3; i++) {
        KT_ASSERT(t, units[i]);
        disks[i] = ram_disk_of(rh, units[i]->id, units[i]->lun);
        KT_ASSERT(t, disks[i]);
    }
    scsi_target* target0 = starget_of(units[0]);
    struct {
        const char* how;
        device* dev;  // blocked and unblocked (null: quiesce target 0)
        bool held[3];
        scsi_device_state state;
    } const cases[] = {
        {"target 0 blocked", &target0->dev, {true, true, false}, SDEV_BLOCK},
        {"host blocked", &rh->shost->shost_gendev, {true, true, true}, SDEV_BLOCK},
        {"target 0 quiesced", nullptr, {true, true, false}, SDEV_QUIESCE},
    };
    for (auto& c : cases) {
        unsigned failures = t->failures;
        heap_fixture<pending_read> reads[3];
        for (int i = 0; i < 3; i++) KT_ASSERT(t, reads[i] && reads[i]->open(disks[i]));
        if (c.dev)
            scsi_target_block(c.dev);
        else
            scsi_target_quiesce(target0);
        u32 reads_before[3];
        for (int i = 0; i < 3; i++) {
            KT_EXPECT_EQ(t, units[i]->sdev_state, c.held[i] ? c.state : SDEV_RUNNING);
            reads_before[i] = luns[i]->reads;
            KT_ASSERT(t, reads[i]->start());
        }
        for (int i = 0; i < 3; i++) {
            if (!c.held[i]) continue;
            KT_EXPECT(t, reads[i]->held());
            KT_EXPECT_EQ(t, luns[i]->reads, reads_before[i]);
        }
        if (!c.dev) KT_EXPECT_EQ(t, scsi_test_unit_ready(units[0], 10 * HZ, 1, nullptr), 0);
        if (c.dev)
            scsi_target_unblock(c.dev, SDEV_RUNNING);
        else
            scsi_target_resume(target0);
        for (int i = 0; i < 3; i++) {
            KT_EXPECT_EQ(t, reads[i]->finish(), 0);
            KT_EXPECT_EQ(t, luns[i]->reads, reads_before[i] + 1);
            KT_EXPECT_EQ(t, units[i]->sdev_state, SDEV_RUNNING);
        }
        if (t->failures != failures) pr_err("target_block_and_quiesce: %s\n", c.how);
    }
}

// A recovery command answered with a full task set counts as a queue-full
// answer of its target's units, as an ordinary command's would.
KTEST_SUITE(recovery_command_queue_full) {
    two_target_host f(true);
    KT_ASSERT(t, f.rh);
    scsi_device* a = ram_sdev(f.rh, 0, 0);
    scsi_device* b = ram_sdev(f.rh, 0, 1);
    gendisk* d = ram_disk_of(f.rh, 0, 0);
    KT_ASSERT(t, a && b && d);
    f.rh->abort_ok = false;
    f.rh->ua_after_reset = false;
    {
        // The read is lost; the first command after it (the recovery's
        // TEST UNIT READY after the unit reset) finds the task set full.
        spin_irqsave_guard g(&f.rh->lock);
        f.a.inject_opcode = 0xff;
        f.a.inject_timeout_count = 1;
        f.a.inject_busy_status = SAM_STAT_TASK_SET_FULL;
        f.a.inject_busy_count = 1;
    }
    void* buf = kmalloc(512, GFP_KERNEL);
    KT_EXPECT_EQ(t, disk_rw(d, 0, buf, 512, false), 0);
    KT_EXPECT_EQ(t, f.rh->device_resets, 1u);
    KT_EXPECT_EQ(t, f.a.opcode_seen[TEST_UNIT_READY] >= 2, true);
    scsi_device* units[] = {a, b};
    for (scsi_device* s : units) {
        KT_EXPECT_EQ(t, s->last_queue_full_count, 1);
        KT_EXPECT_EQ(t, s->last_queue_full_depth, s->queue_depth - 1);
    }
    kfree(buf);
}

// On a host that follows queue depth, repeated full task sets on one unit
// lower the depth of every unit of its target (and not of the other
// target); after a quiet period good completions raise it again. A host
// that does not follow depth keeps its depths.
KTEST_SUITE(queue_full_tracking) {
    constexpr bool tracking[] = {false, true};
    for (bool track : tracking) {
        two_target_host f(track);
        KT_ASSERT(t, f.rh);
        scsi_device* a = ram_sdev(f.rh, 0, 0);
        scsi_device* b = ram_sdev(f.rh, 0, 1);
        scsi_device* c = ram_sdev(f.rh, 1, 0);
        gendisk* d = ram_disk_of(f.rh, 0, 0);
        KT_ASSERT(t, a && b && c && d);
        const int full = a->queue_depth;
        KT_EXPECT_EQ(t, a->max_queue_depth, full);
        a->queue_ramp_up_period = msecs_to_jiffies(100);
        void* buf = kmalloc(512, GFP_KERNEL);
        // Eleven answers at one depth within separate 16-tick windows lower it.
        for (int i = 0; i < 12; i++) {
            {
                spin_irqsave_guard g(&f.rh->lock);
                f.a.inject_busy_status = SAM_STAT_TASK_SET_FULL;
                f.a.inject_busy_count = 1;
            }
            KT_EXPECT_EQ(t, disk_rw(d, 0, buf, 512, false), 0);
            msleep(20);
        }
        const int lowered = track ? full - 1 : full;
        KT_EXPECT_EQ(t, a->queue_depth, lowered);
        KT_EXPECT_EQ(t, b->queue_depth, lowered);
        KT_EXPECT_EQ(t, c->queue_depth, full);
        // Too soon after the last full answer: no ramp-up yet.
        KT_EXPECT_EQ(t, disk_rw(d, 0, buf, 512, false), 0);
        KT_EXPECT_EQ(t, a->queue_depth, lowered);
        msleep(120);
        KT_EXPECT_EQ(t, disk_rw(d, 0, buf, 512, false), 0);
        KT_EXPECT_EQ(t, a->queue_depth, full);
        KT_EXPECT_EQ(t, b->queue_depth, full);
        kfree(buf);
    }
}

// A CD-ROM's medium error near the end of its disc ends the disc there; a
// failing address beyond any disc changes nothing, however large.
KTEST_SUITE(sr_medium_error_near_end) {
    struct drive {
        scsi_ram_lun lun;
        scsi_ram_host* rh = nullptr;
        ~drive() {
            if (rh) scsi_ram_destroy(rh);
            scsi_ram_free(&lun);
        }
    };
    heap_fixture<drive> f;
    KT_ASSERT(t, f);
    f->lun.type = TYPE_ROM;
    f->lun.removable = true;
    f->lun.block_size = 2048;
    f->lun.blocks = 64;  // 256 sectors of 512 bytes
    KT_ASSERT(t, scsi_ram_back(&f->lun, 64 * 2048));
    scsi_ram_lun* luns[] = {&f->lun};
    f->rh = scsi_ram_create(luns, 1);
    KT_ASSERT(t, f->rh);
    scsi_device* s = ram_sdev(f->rh, 0, 0);
    KT_ASSERT(t, s);
    auto* cd = static_cast<scsi_cd*>(dev_get_drvdata(&s->sdev_gendev));
    KT_ASSERT(t, cd && cd->disk);
    gendisk* d = cd->disk;
    bdev* b = bdget_disk(d, 0);
    KT_ASSERT(t, b && !blkdev_get(b, FMODE_READ | FMODE_NDELAY, nullptr));
    ignore_result(d->ops->revalidate_disk(d));
    KT_EXPECT_EQ(t, get_capacity(d), 256u);
    s->changed = 0;
    auto read = [&](u64 sector, unsigned len) {
        void* buf = kmalloc(len, GFP_KERNEL);
        bio* io = bio_map_kern(d->io_queue, buf, len, GFP_KERNEL);
        io->target_bdev = b;
        io->cursor.sector = sector;
        int err = submit_bio_wait(0, io);
        bio_put(io);
        kfree(buf);
        return err;
    };
    auto medium_error_at = [&](u64 lba) {
        spin_irqsave_guard g(&f->rh->lock);
        f->lun.inject_opcode = READ_10;
        f->lun.inject_sense_count = 1;
        f->lun.inject_key = MEDIUM_ERROR;
        f->lun.inject_asc = 0x11;
        f->lun.inject_ascq = 0;
        f->lun.inject_info = lba;
    };
    medium_error_at(0x3fffffff);
    KT_EXPECT(t, read(0, 4096) != 0);
    KT_EXPECT_EQ(t, get_capacity(d), 256u);
    medium_error_at(60);
    u32 reads = f->lun.opcode_seen[READ_10];
    KT_EXPECT(t, read(232, 8192) != 0);
    KT_EXPECT_EQ(t, f->lun.opcode_seen[READ_10] - reads, 1u);
    KT_EXPECT_EQ(t, get_capacity(d), 240u);
    blkdev_put(b, FMODE_READ | FMODE_NDELAY);
}

// A driver that refuses a command blocks the unit or the host for a number
// of dispatch rounds, each 3 ms apart when nothing else is in flight; any
// code that is not a busy code counts as the host's. A command longer than
// the host takes never reaches the driver.
KTEST_SUITE(dispatch_refusals) {
    one_disk f;
    KT_ASSERT(t, f && f->disk);
    scsi_device* s = f->sdev();
    KT_ASSERT(t, s);
    // The noop scheduler runs the queue only when asked, so the rounds are
    // the mid-layer's own.
    KT_ASSERT(t, elevator_change(s->request_queue, "noop") == 0);
    void* buf = kmalloc(512, GFP_KERNEL);
    const struct {
        int code;
        unsigned rounds;  // the blocked count the refusal starts
    } cases[] = {
        {SCSI_MLQUEUE_DEVICE_BUSY, 3},
        {SCSI_MLQUEUE_HOST_BUSY, 7},
        {1, 7},
    };
    for (const auto& c : cases) {
        {
            spin_irqsave_guard g(&f->rh->lock);
            f->lun.inject_opcode = READ_10;
            f->lun.inject_refuse_code = c.code;
            f->lun.inject_refuse_count = 1;
        }
        u32 asked = f->lun.opcode_seen[READ_10];
        // Sent as one passthrough command: no plug of a submitter runs the
        // queue a second time.
        u8 read[16] = {READ_10, 0, 0, 0, 0, 8, 0, 0, 1};
        unsigned long start = jiffies;
        KT_EXPECT_EQ(t, scsi_execute(s, read, DMA_FROM_DEVICE, buf, 512, nullptr, HZ, 0, 0, nullptr), 0);
        // The refused attempt and the one that went: the rounds between were
        // refused by the mid-layer without asking the driver.
        KT_EXPECT_EQ(t, f->lun.opcode_seen[READ_10] - asked, 2u);
        KT_EXPECT(t, jiffies - start >= 3 * (c.rounds - 1));
        KT_EXPECT_EQ(t, atomic_read(&s->device_blocked), 0);
        KT_EXPECT_EQ(t, atomic_read(&s->host->host_blocked), 0);
    }

    u8 cdb[16] = {READ_16};
    cdb[13] = 1;
    u16 max = s->host->max_cmd_len;
    s->host->max_cmd_len = 12;
    u32 seen = f->lun.opcode_seen[READ_16];
    int r = scsi_execute(s, cdb, DMA_FROM_DEVICE, buf, 512, nullptr, HZ, 0, 0, nullptr);
    s->host->max_cmd_len = max;
    KT_EXPECT_EQ(t, host_byte(static_cast<u32>(r)), static_cast<u32>(DID_ABORT));
    KT_EXPECT_EQ(t, f->lun.opcode_seen[READ_16], seen);
    kfree(buf);
}

// The mid-layer's own commands and the unit's state table: a refused MODE
// SENSE(10) falls back to the 6-byte form for good, MODE SELECT(6) refuses
// data it cannot describe, a short reply's tail is zeroed, every state
// change follows the table, and an unbalanced enable of disk events leaves
// the depth alone.
KTEST_SUITE(internal_commands_and_states) {
    one_disk f;
    KT_ASSERT(t, f && f->disk);
    scsi_device* s = f->sdev();
    KT_ASSERT(t, s);
    u8* buf = static_cast<u8*>(kmalloc(512, GFP_KERNEL));
    KT_ASSERT(t, buf);
    scsi_mode_data data;
    scsi_sense_hdr sshdr;

    s->use_10_for_ms = 1;
    f->inject(MODE_SENSE_10, 1, ILLEGAL_REQUEST, 0x20, 0);
    u32 six = f->lun.opcode_seen[MODE_SENSE];
    int r = scsi_mode_sense(s, 0, 0x08, buf, 64, HZ, 1, &data, &sshdr);
    KT_EXPECT_EQ(t, r, 0);
    KT_EXPECT_EQ(t, s->use_10_for_ms, 0u);
    KT_EXPECT_EQ(t, f->lun.opcode_seen[MODE_SENSE] - six, 1u);
    KT_EXPECT_EQ(t, data.header_length, 4);
    KT_EXPECT_EQ(t, scsi_mode_select(s, 1, 0, 0, buf, 300, HZ, 1, &data, &sshdr), -EINVAL);

    // VPD page 0 is a few bytes long: the rest of a 64-byte buffer is zeroed.
    memset(buf, 0xaa, 64);
    const u8 vpd0[6] = {INQUIRY, 1, 0, 0, 64, 0};
    int resid = -1;
    KT_EXPECT_EQ(t, scsi_execute(s, vpd0, DMA_FROM_DEVICE, buf, 64, nullptr, HZ, 1, 0, &resid), 0);
    KT_EXPECT_EQ(t, resid, 64 - (buf[3] + 4));
    bool zeroed = true;
    for (int i = buf[3] + 4; i < 64; i++) zeroed = zeroed && buf[i] == 0;
    KT_EXPECT(t, zeroed && buf[1] == 0);

    // Allowed changes, by new state: the states each may be entered from.
    constexpr auto B = [](auto... st) { return ((1u << st) | ...); };
    const u32 from[10] = {
        0,
        B(SDEV_CREATED_BLOCK),
        B(SDEV_CREATED, SDEV_QUIESCE, SDEV_OFFLINE, SDEV_TRANSPORT_OFFLINE, SDEV_BLOCK),
        B(SDEV_CREATED, SDEV_RUNNING, SDEV_QUIESCE, SDEV_OFFLINE, SDEV_TRANSPORT_OFFLINE, SDEV_BLOCK),
        B(SDEV_CREATED, SDEV_RUNNING, SDEV_CANCEL, SDEV_OFFLINE, SDEV_TRANSPORT_OFFLINE, SDEV_CREATED_BLOCK),
        B(SDEV_RUNNING, SDEV_OFFLINE, SDEV_TRANSPORT_OFFLINE),
        B(SDEV_CREATED, SDEV_RUNNING, SDEV_QUIESCE, SDEV_BLOCK),
        B(SDEV_CREATED, SDEV_RUNNING, SDEV_QUIESCE, SDEV_BLOCK),
        B(SDEV_RUNNING, SDEV_CREATED_BLOCK),
        B(SDEV_CREATED),
    };
    auto* scratch = static_cast<scsi_device*>(kzalloc(sizeof(scsi_device), GFP_KERNEL));
    KT_ASSERT(t, scratch);
    int wrong = 0;
    for (int o = SDEV_CREATED; o <= SDEV_CREATED_BLOCK; o++)
        for (int n = SDEV_CREATED; n <= SDEV_CREATED_BLOCK; n++) {
            scratch->sdev_state = static_cast<scsi_device_state>(o);
            bool ok = o == n || (from[n] >> o & 1);
            int got = scsi_device_set_state(scratch, static_cast<scsi_device_state>(n));
            if (got != (ok ? 0 : -EINVAL) || scratch->sdev_state != (ok ? n : o)) {
                wrong++;
                pr_info("state %d -> %d gave %d\n", o, n, got);
            }
        }
    KT_EXPECT_EQ(t, wrong, 0);
    kfree(scratch);

    // Unblocking a unit blocked while it was being created leaves it created.
    s->sdev_state = SDEV_CREATED_BLOCK;
    KT_EXPECT_EQ(t, scsi_internal_device_unblock(s, SDEV_RUNNING), 0);
    KT_EXPECT_EQ(t, s->sdev_state, SDEV_CREATED);
    KT_EXPECT_EQ(t, scsi_device_set_state(s, SDEV_RUNNING), 0);

    int depth = atomic_read(&s->disk_events_disable_depth);
    if (depth == 0) {
        sdev_enable_disk_events(s);
        KT_EXPECT_EQ(t, atomic_read(&s->disk_events_disable_depth), 0);
    }
    kfree(buf);
}

// Message lines: command blocks as opcode text and hex (a long one in lines
// of 16 with their offsets), results with the disposition as a number,
// sense that cannot be normalised as raw lines, and a formatted command
// that stops at whole bytes in a small buffer.
KTEST_SUITE(log_lines) {
    one_disk f;
    KT_ASSERT(t, f && f->disk);
    scsi_device* s = f->sdev();
    KT_ASSERT(t, s);
    auto* c = static_cast<scsi_command*>(kzalloc(sizeof(scsi_command), GFP_KERNEL));
    KT_ASSERT(t, c);
    c->device = s;
    u8 cdb[32] = {VARIABLE_LENGTH_CMD};
    cdb[7] = 24;  // 32 bytes in all
    cdb[8] = 0x18;
    cdb[9] = 0x03;
    cdb[31] = 0xee;
    c->cmnd = cdb;
    int before[3] = {log_count("CDB: opcode=0x7f, sa=0x1803\n"),
                     log_count("CDB[00]: 7f 00 00 00 00 00 00 18 18 03 00 00 00 00 00 00\n"),
                     log_count("CDB[10]: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 ee\n")};
    scsi_print_command(c);
    KT_EXPECT_EQ(t, log_count("CDB: opcode=0x7f, sa=0x1803\n") - before[0], 1);
    KT_EXPECT_EQ(t, log_count("CDB[00]: 7f 00 00 00 00 00 00 18 18 03 00 00 00 00 00 00\n") - before[1], 1);
    KT_EXPECT_EQ(t, log_count("CDB[10]: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 ee\n") - before[2], 1);

    u8 read10[10] = {READ_10, 0, 0, 0, 0, 8, 0, 0, 1, 0};
    c->cmnd = read10;
    c->result = DRIVER_SENSE << 24;
    int lines = log_count("UNKNOWN(0x2003) Result: hostbyte=0x00 driverbyte=0x08\n");
    int cdbs = log_count("CDB: opcode=0x28 28 00 00 00 00 08 00 00 01 00\n");
    scsi_print_result(c, nullptr, FAILED);
    scsi_print_command(c);
    KT_EXPECT_EQ(t, log_count("UNKNOWN(0x2003) Result: hostbyte=0x00 driverbyte=0x08\n") - lines, 1);
    KT_EXPECT_EQ(t, log_count("CDB: opcode=0x28 28 00 00 00 00 08 00 00 01 00\n") - cdbs, 1);

    // Response code 0x60 is no sense format: six raw lines of 16 bytes.
    u8 sense[96] = {0x60, 0, 3};
    sense[95] = 0x5a;
    const char* last = "5a";
    int raw = log_count("00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
    int ends = log_count(last);
    __scsi_print_sense(s, "sdx", sense, sizeof(sense));
    KT_EXPECT_EQ(t, log_count("00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00") - raw, 4);
    KT_EXPECT(t, log_count(last) - ends >= 1);

    char small[23];  // room for three bytes and most of a fourth
    int n = __scsi_format_command(small, sizeof(small), read10, sizeof(read10));
    KT_EXPECT_EQ(t, n, static_cast<int>(strlen(small)));
    KT_EXPECT(t, !strcmp(small, "opcode=0x28 28 00 00"));
    kfree(c);
}

// A command borrowed for REQUEST SENSE reads into its own cleared sense
// buffer and gives back every field it had.
KTEST_SUITE(borrowed_command) {
    auto* s = static_cast<scsi_device*>(kzalloc(sizeof(scsi_device), GFP_KERNEL));
    auto* c = static_cast<scsi_command*>(kzalloc(sizeof(scsi_command), GFP_KERNEL));
    auto* sense = static_cast<u8*>(kmalloc(SCSI_SENSE_BUFFERSIZE, GFP_KERNEL));
    KT_ASSERT(t, s && c && sense);
    s->scsi_level = 7;
    request rq;
    blk_rq_init(nullptr, &rq);
    u8 read10[10] = {READ_10, 0, 0, 0, 0, 8, 0, 0, 1, 0};
    c->device = s;
    c->request = &rq;
    c->cmnd = read10;
    c->cmd_len = 10;
    c->sc_data_direction = DMA_FROM_DEVICE;
    c->sdb.length = 512;
    c->result = 0x02;
    c->underflow = 512;
    c->sense_buffer = sense;
    memset(sense, 0xaa, SCSI_SENSE_BUFFERSIZE);
    scsi_eh_save ses;
    scsi_eh_prep_cmnd(c, &ses, nullptr, 0, 18);
    const u8 want[6] = {REQUEST_SENSE, 0, 0, 0, 18, 0};
    KT_EXPECT(t, !memcmp(c->cmnd, want, 6));
    KT_EXPECT_EQ(t, c->cmd_len, 6);
    KT_EXPECT_EQ(t, c->sc_data_direction, DMA_FROM_DEVICE);
    KT_EXPECT_EQ(t, c->sdb.length, 18u);
    KT_EXPECT_EQ(t, c->result, 0u);
    KT_EXPECT_EQ(t, c->underflow, 0u);
    bool cleared = true;
    for (unsigned i = 0; i < SCSI_SENSE_BUFFERSIZE; i++) cleared = cleared && sense[i] == 0;
    KT_EXPECT(t, cleared);
    scsi_eh_restore_cmnd(c, &ses);
    KT_EXPECT(t, c->cmnd == read10 && c->cmd_len == 10 && c->sdb.length == 512 && c->result == 0x02 &&
                     c->underflow == 512 && c->sc_data_direction == DMA_FROM_DEVICE);
    kfree(sense);
    kfree(c);
    kfree(s);
}

// The reset ioctl escalates from the unit to the target, bus and host
// until one works, unless told not to; a unit reset during recovery makes
// the thread lock a locked door again before the queues restart.
KTEST_SUITE(reset_escalation_and_relock) {
    one_disk f(true);
    KT_ASSERT(t, f && f->disk);
    scsi_device* s = f->sdev();
    scsi_ram_host* rh = f->rh;
    KT_ASSERT(t, s);
    rh->device_reset_ok = false;
    const struct {
        int value;
        int err;
        u32 device_resets, target_resets;
    } cases[] = {
        {0x101, -EIO, 1, 0},  // the unit only
        {0x001, 0, 1, 1},     // on to the target, which works
    };
    for (const auto& c : cases) {
        u32 dev0 = rh->device_resets, tgt0 = rh->target_resets;
        int v = c.value;
        mm_segment_t fs = get_fs();
        set_fs(KERNEL_DS);
        int r = scsi_ioctl_reset(s, &v);
        set_fs(fs);
        KT_EXPECT_EQ(t, r, c.err);
        KT_EXPECT_EQ(t, rh->device_resets - dev0, c.device_resets);
        KT_EXPECT_EQ(t, rh->target_resets - tgt0, c.target_resets);
    }
    KT_EXPECT_EQ(t, rh->bus_resets + rh->host_resets, 0u);

    rh->device_reset_ok = true;
    rh->abort_ok = false;
    rh->ua_after_reset = false;
    // Held open, the drive stays locked while the read opens and closes it.
    bdev* b = bdget_disk(f->disk, 0);
    KT_ASSERT(t, b && !blkdev_get(b, FMODE_READ, nullptr));
    KT_EXPECT_EQ(t, s->locked, 1u);
    u32 resets = rh->device_resets;
    u32 locks = f->lun.opcode_seen[ALLOW_MEDIUM_REMOVAL];
    f->lose(READ_10, 1);
    auto* buf = static_cast<u8*>(kmalloc(4096, GFP_KERNEL));
    KT_ASSERT(t, buf);
    KT_EXPECT_EQ(t, disk_rw(f->disk, 8, buf, 4096, false), 0);
    kfree(buf);
    KT_EXPECT_EQ(t, rh->device_resets - resets, 1u);
    for (int i = 0; i < 50 && f->lun.opcode_seen[ALLOW_MEDIUM_REMOVAL] == locks; i++) msleep(10);
    KT_EXPECT_EQ(t, f->lun.opcode_seen[ALLOW_MEDIUM_REMOVAL] - locks, 1u);
    KT_EXPECT_EQ(t, s->reset_seen, 0u);
    blkdev_put(b, FMODE_READ);
}

namespace {
void no_done(scsi_command*) {}
// A host that is never sent anything: it only owns the records.
constinit scsi_driver_template records_only = {
    .name = "records_only",
    .queuecommand = [](scsi_host*, scsi_command*) { return static_cast<int>(SCSI_MLQUEUE_HOST_BUSY); },
    .can_queue = 1,
    .this_id = -1};
}  // namespace

// The disposition of a completed command, row by row of its host-byte,
// status and sense-key tables, on a command record of its own.
KTEST_SUITE(disposition_table) {
    scsi_host* h = scsi_host_alloc(&records_only, 0);
    KT_ASSERT(t, h);
    auto* tgt = static_cast<scsi_target*>(kzalloc(sizeof(scsi_target), GFP_KERNEL));
    auto* s = static_cast<scsi_device*>(kzalloc(sizeof(scsi_device), GFP_KERNEL));
    auto* c = static_cast<scsi_command*>(kzalloc(sizeof(scsi_command), GFP_KERNEL));
    auto* sense = static_cast<u8*>(kzalloc(SCSI_SENSE_BUFFERSIZE, GFP_KERNEL));
    KT_ASSERT(t, tgt && s && c && sense);
    s->host = h;
    s->sdev_target = tgt;
    s->sdev_gendev.parent = &tgt->dev;
    s->sdev_state = SDEV_RUNNING;
    INIT_WORK(&s->event_work, scsi_evt_thread);
    INIT_LIST_HEAD(&s->event_list);
    request rq;
    blk_rq_init(nullptr, &rq);
    u8 cdb[16] = {};
    c->device = s;
    c->request = &rq;
    c->cmnd = cdb;
    c->sense_buffer = sense;
    c->scsi_done = no_done;
    enum : u8 { FIXED = 0x70, DEFERRED = 0x71, NONE = 0 };
    const struct {
        u32 result;
        u8 opcode, response, key, asc, ascq;
        int allowed;
        bool passthrough, ua_expected, allow_restart, abort_scheduled;
        int want;
        u8 host_after;
    } cases[] = {
        {0x000a0000, READ_10, NONE, 0, 0, 0, 1, false, false, false, false, SUCCESS, 0},
        {0x00050000, READ_10, NONE, 0, 0, 0, 1, false, false, false, true, SUCCESS, 3},
        {0x00050000, READ_10, NONE, 0, 0, 0, 1, false, false, false, false, SUCCESS, 5},
        {0x00010000, READ_10, NONE, 0, 0, 0, 1, false, false, false, false, SUCCESS, 1},
        {0x000b0000, READ_10, NONE, 0, 0, 0, 1, false, false, false, false, NEEDS_RETRY, 0x0b},
        {0x000b0000, READ_10, NONE, 0, 0, 0, 0, false, false, false, false, SUCCESS, 0x0b},
        {0x00030000, INQUIRY, NONE, 0, 0, 0, 1, false, false, false, false, SUCCESS, 3},
        {0x00030000, READ_10, NONE, 0, 0, 0, 1, false, false, false, false, FAILED, 3},
        {0x000c0000, READ_10, NONE, 0, 0, 0, 1, false, false, false, false, NEEDS_RETRY, 0x0c},
        {0x000d0000, READ_10, NONE, 0, 0, 0, 1, false, false, false, false, ADD_TO_MLQUEUE, 0x0d},
        {0x00090000, READ_10, NONE, 0, 0, 0, 1, false, false, false, false, FAILED, 9},
        {0x00100000, READ_10, NONE, 0, 0, 0, 1, false, false, false, false, FAILED, 0x10},
        {0x00000100, READ_10, NONE, 0, 0, 0, 1, false, false, false, false, FAILED, 0},
        {0x00000008, READ_10, NONE, 0, 0, 0, 1, false, false, false, false, ADD_TO_MLQUEUE, 0},
        {0x00000028, READ_10, NONE, 0, 0, 0, 1, false, false, false, false, ADD_TO_MLQUEUE, 0},
        {0x00000018, READ_10, NONE, 0, 0, 0, 1, false, false, false, false, SUCCESS, 0x11},
        {0x00000040, READ_10, NONE, 0, 0, 0, 1, false, false, false, false, NEEDS_RETRY, 0},
        {0x00000030, READ_10, NONE, 0, 0, 0, 1, false, false, false, false, SUCCESS, 0},
        {0x00000006, READ_10, NONE, 0, 0, 0, 1, false, false, false, false, FAILED, 0},
        {0x00000002, READ_10, NONE, 0, 0, 0, 1, false, false, false, false, FAILED, 0},
        {0x00000002, READ_10, FIXED, UNIT_ATTENTION, 0x29, 0, 1, false, true, false, false, NEEDS_RETRY, 0},
        {0x00000002, READ_10, FIXED, UNIT_ATTENTION, 0x28, 0, 1, false, true, false, false, SUCCESS, 0},
        {0x00000002, READ_10, DEFERRED, MEDIUM_ERROR, 0x11, 0, 1, false, false, false, false, NEEDS_RETRY, 0},
        {0x00000002, READ_10, FIXED, NOT_READY, 0x04, 0x02, 1, false, false, false, false, SUCCESS, 0},
        {0x00000002, READ_10, FIXED, NOT_READY, 0x04, 0x02, 1, false, false, true, false, FAILED, 0},
        {0x00000002, READ_10, FIXED, MEDIUM_ERROR, 0x11, 0, 1, false, false, false, false, SUCCESS, 0x13},
        {0x00000002, READ_10, FIXED, MEDIUM_ERROR, 0x0c, 0, 1, false, false, false, false, NEEDS_RETRY, 0},
        {0x00000002, READ_10, FIXED, MEDIUM_ERROR, 0x0c, 0, 1, true, false, false, false, SUCCESS, 0},
        {0x00000002, READ_10, FIXED, DATA_PROTECT, 0x27, 0x07, 1, false, false, false, false, SUCCESS, 0x12},
        {0x00000002, READ_10, FIXED, ABORTED_COMMAND, 0x10, 0, 1, false, false, false, false, SUCCESS, 0},
        {0x00000002, READ_10, FIXED, ILLEGAL_REQUEST, 0x24, 0, 1, false, false, false, false, SUCCESS, 0x10},
    };
    int row = 0;
    for (const auto& k : cases) {
        row++;
        c->result = k.result;
        c->retries = 0;
        c->allowed = k.allowed;
        c->eh_flags = k.abort_scheduled ? SCSI_EH_ABORT_SCHEDULED : 0;
        cdb[0] = k.opcode;
        rq.type = k.passthrough ? REQ_TYPE_BLOCK_PC : REQ_TYPE_FS;
        memset(sense, 0, SCSI_SENSE_BUFFERSIZE);
        if (k.response) {
            scsi_build_sense_buffer(0, sense, k.key, k.asc, k.ascq);
            sense[0] = k.response;
        }
        s->ua_expected = k.ua_expected;
        s->allow_restart = k.allow_restart;
        int got = scsi_decide_disposition(c);
        if (got != k.want || host_byte(c->result) != k.host_after)
            pr_info("disposition row %d: %#x, host byte %#x\n", row, got, host_byte(c->result));
        KT_EXPECT_EQ(t, got, k.want);
        KT_EXPECT_EQ(t, host_byte(c->result), k.host_after);
        if (k.ua_expected) KT_EXPECT_EQ(t, s->ua_expected, k.asc == 0x28 ? 1u : 0u);
    }
    kfree(sense);
    kfree(c);
    kfree(s);
    kfree(tgt);
    scsi_host_put(h);
}

// A reservation conflict fails a read at once with the nexus error; a unit
// that stays "becoming ready" is retried after its blocked delays until the
// command's time limit ((allowed + 1) time-outs) runs out, then fails.
KTEST_SUITE(completion_limits) {
    one_disk f;
    KT_ASSERT(t, f && f->disk);
    auto* buf = static_cast<u8*>(kmalloc(4096, GFP_KERNEL));
    KT_ASSERT(t, buf);
    {
        spin_irqsave_guard g(&f->rh->lock);
        f->lun.inject_opcode = READ_10;
        f->lun.inject_busy_status = SAM_STAT_RESERVATION_CONFLICT;
        f->lun.inject_busy_count = 1;
    }
    u32 reads = f->lun.opcode_seen[READ_10];
    KT_EXPECT_EQ(t, disk_rw(f->disk, 8, buf, 4096, false), -EBADE);
    KT_EXPECT_EQ(t, f->lun.opcode_seen[READ_10] - reads, 1u);

    f->inject(READ_10, 1000000, NOT_READY, 0x04, 0x01);
    reads = f->lun.opcode_seen[READ_10];
    unsigned long start = jiffies;
    KT_EXPECT_EQ(t, disk_rw(f->disk, 8, buf, 4096, false), -EIO);
    unsigned long took = jiffies - start;
    unsigned long limit = 6 * (HZ / 2);  // the disk allows 5 retries; time-outs are half a second here
    KT_EXPECT(t, took >= limit && took < limit + HZ);
    KT_EXPECT(t, f->lun.opcode_seen[READ_10] - reads > 6);
    f->inject(READ_10, 0, 0, 0, 0);
    kfree(buf);
}

// With no time for recovery (a deadline of 0), a lost command skips the
// abort and every reset short of the host's; the host reset still runs and
// brings the command back, or the unit is taken offline.
KTEST_SUITE(recovery_deadline_passed) {
    const struct {
        bool host_ok;
        int err;
        scsi_device_state end_state;
    } cases[] = {{true, 0, SDEV_RUNNING}, {false, -EIO, SDEV_OFFLINE}};
    auto* buf = static_cast<u8*>(kmalloc(4096, GFP_KERNEL));
    KT_ASSERT(t, buf);
    for (const auto& c : cases) {
        one_disk f;
        KT_ASSERT(t, f && f->disk);
        scsi_ram_host* rh = f->rh;
        rh->shost->eh_deadline = 0;
        rh->host_reset_ok = c.host_ok;
        f->lose(READ_10, 1);
        memset(buf, 0, 4096);
        KT_EXPECT_EQ(t, disk_rw(f->disk, 8, buf, 4096, false), c.err);
        if (!c.err) KT_EXPECT_EQ(t, buf[0], 8);
        KT_EXPECT_EQ(t, rh->aborts + rh->device_resets + rh->target_resets + rh->bus_resets, 0u);
        KT_EXPECT_EQ(t, rh->host_resets, 1u);
        KT_EXPECT_EQ(t, f->sdev()->sdev_state, c.end_state);
        KT_EXPECT_EQ(t, rh->shost->shost_state, SHOST_RUNNING);
        KT_EXPECT_EQ(t, rh->shost->host_failed, 0u);
        KT_EXPECT_EQ(t, scsi_ram_held(rh), 0u);
        rh->shost->eh_deadline = -1;
    }
    kfree(buf);
}
