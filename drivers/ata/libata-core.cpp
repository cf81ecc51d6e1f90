// The ATA core: hosts and their ports, operation tables with inheritance,
// registration and the asynchronous boot probe, taskfiles and register
// FISes, queued commands and internal commands, and the identification and
// configuration of the devices found.
#include <ulvek/libata.h>
#include <ulvek/libata-sff.h>

#include <asm/atomic.h>
#include <asm/dma-mapping.h>
#include <ulvek/async.h>
#include <ulvek/bug.h>
#include <ulvek/delay.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/glob.h>
#include <ulvek/interrupt.h>
#include <ulvek/jiffies.h>
#include <ulvek/kernel.h>
#include <ulvek/moduleparam.h>
#include <ulvek/hexdump.h>
#include <ulvek/platform_device.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "libata.h"

// Parameters registered with mode 0444 can be read after boot but not written. ignore_hpa, with
// 0644, can also be changed at run time, and ata_hpa_resize reads it afresh each time it handles a
// device.
int libata_fua = 0;
int atapi_enabled = 1;
// A bit mask that ata_do_set_mode tests for each device: 1 for disks, 2 for packet devices, 4 for
// CompactFlash. The default 7 lets all three use DMA; 1 would leave packet devices and
// CompactFlash on PIO.
int libata_dma_mask = 7;
module_param_prefixed(libata, fua, libata_fua, int, 0444);
module_param_prefixed(libata, atapi_enabled, atapi_enabled, int, 0444);
// Packet devices that can tell of media changes themselves are asked to.
int atapi_an = 0;
module_param_prefixed(libata, atapi_an, atapi_an, int, 0444);
module_param_prefixed(libata, dma, libata_dma_mask, int, 0444);
// In seconds. Above 0 it replaces the timeout of internal commands whose issuer passed 0, and a
// command that then runs out of time no longer lengthens the wait of the next try.
int ata_probe_timeout = 0;
int libata_allow_tpm = 0;
module_param_prefixed(libata, allow_tpm, libata_allow_tpm, int, 0444);
module_param_prefixed(libata, ata_probe_timeout, ata_probe_timeout, int, 0444);
// Every packet device sets the direction bit of its DMA commands.
int atapi_dmadir = 0;
module_param_prefixed(libata, atapi_dmadir, atapi_dmadir, int, 0444);
// ATA PASS-THROUGH(16) to a packet device runs as an ATA command.
int atapi_passthru16 = 1;
module_param_prefixed(libata, atapi_passthru16, atapi_passthru16, int, 0444);
// Every disk's host protected area is unlocked, to its native size.
int ata_ignore_hpa = 0;
module_param_prefixed(libata, ignore_hpa, ata_ignore_hpa, int, 0644);
// Kept for the boot lines that carry it; there is no ACPI on this board.
int libata_noacpi = 0;
module_param_prefixed(libata, noacpi, libata_noacpi, int, 0444);

namespace {

// Counts over all hosts, not per host. ata_host_register uses the value after the increment, so
// the first port registered prints as ata1.
atomic_t ata_print_id = ATOMIC_INIT(0);

// Serialises the in-place completion of operation tables, which belong to no single host and so
// cannot be covered by a host's own lock.
DEFINE_SPINLOCK(ata_port_ops_lock);

}  // namespace

// The slots a table leaves empty come from its parents, nearest first; a
// slot holding an error-encoded value blocks what it would inherit and ends
// empty. One table may serve several hosts started at once, hence the lock.
void ata_finalize_port_ops(const ata_port_ops* ops) {
    using slot_t = void (*)();
    // The loop below treats the table as an array of function pointers followed by one parent
    // pointer. A member of another size, or one added after inherits, would break that view, so
    // the build stops instead.
    static_assert(sizeof(ata_port_ops) == __builtin_offsetof(ata_port_ops, inherits) + sizeof(void*) &&
                      __builtin_offsetof(ata_port_ops, inherits) % sizeof(slot_t) == 0,
                  "the operation table is its slots and then its parent");
    constexpr size_t n_slots = __builtin_offsetof(ata_port_ops, inherits) / sizeof(slot_t);
    auto* o = const_cast<ata_port_ops*>(ops);
    // A null table is accepted because ata_host_start passes host->ops, which may not be chosen
    // yet. A null parent means there is nothing to inherit or that the table was finished earlier.
    if (!o || !o->inherits) return;
    spin_irqsave_guard g(&ata_port_ops_lock);
    if (!o->inherits) return;  // another host finished it meanwhile
    auto* slots = reinterpret_cast<unsigned char*>(o);
    // Walking from the nearest parent outwards and filling empty slots alone is what gives the
    // nearest definition priority. With sata_port_ops as the parent, hardreset comes from it,
    // while prereset, empty there, is taken one step later from ata_base_port_ops.
    for (const ata_port_ops* cur = o->inherits; cur; cur = cur->inherits) {
        auto* from = reinterpret_cast<const unsigned char*>(cur);
        for (size_t i = 0; i < n_slots; i++) {
            slot_t mine, theirs;
            // Slots are copied with memcpy rather than read through a cast pointer, because the
            // members have different function types and are not declared as slot_t.
            memcpy(&mine, slots + i * sizeof(slot_t), sizeof mine);
            memcpy(&theirs, from + i * sizeof(slot_t), sizeof theirs);
            if (!mine) memcpy(slots + i * sizeof(slot_t), &theirs, sizeof theirs);
        }
    }
    // Error-encoded slots are cleared after the whole walk. Clearing them earlier would make them
    // look empty, and a farther parent would fill them again.
    for (size_t i = 0; i < n_slots; i++) {
        slot_t mine;
        memcpy(&mine, slots + i * sizeof(slot_t), sizeof mine);
        if (IS_ERR_VALUE(reinterpret_cast<unsigned long>(mine))) memset(slots + i * sizeof(slot_t), 0, sizeof mine);
    }
    // Marks the table as finished. It comes last, so a caller that sees null here without taking
    // the lock finds the slots already filled.
    o->inherits = nullptr;
}

namespace {

// A dummy port refuses a command by returning an error mask; ata_qc_issue then finishes the
// command as failed on the spot, so nothing waits for an interrupt that cannot come.
u32 ata_noop_qc_issue(ata_qc*) { return AC_ERR_SYSTEM; }
void ata_noop_qc_prep(ata_qc*) {}
bool ata_noop_fill_rtf(ata_qc*) { return false; }
// A port the controller lacks has nothing to recover, but its boot probe
// and detach still go through the error handler.
void ata_dummy_error_handler(ata_port*) {}

// Frees the ports but not the host, whose memory belongs to the device's managed resources. Empty
// entries are skipped, since a host whose allocation stopped halfway is also released through
// here.
void ata_port_release_all(ata_host* host) {
    for (u32 i = 0; i < host->n_ports; i++) {
        ata_port* ap = host->ports[i];
        if (!ap) continue;
        // The timer callback receives the port's address, so the timer has to be stopped, and a
        // running callback waited for, before the port is freed.
        del_timer_sync(&ap->fastdrain_timer);  // a drain started before the detach
        kfree(ap->pmp_link);
        kfree(ap);
        host->ports[i] = nullptr;
    }
}

// The last of the host: each port's SCSI host goes with the port that
// presented it.
void ata_host_release(device* dev, void* res) {
    // The resource is the host structure itself, unlike in ata_host_stop, where the resource holds
    // a pointer to the host.
    auto* host = static_cast<ata_host*>(res);
    for (u32 i = 0; i < host->n_ports; i++)
        if (host->ports[i]) ata_scsi_put_host(host->ports[i]);
    // Comes after the loop that puts the SCSI hosts, because that loop still reads the ports.
    ata_port_release_all(host);
    dev_set_drvdata(dev, nullptr);
}

// Managed resources are released in reverse order of their addition. ata_host_start adds this one
// after the host, so the ports are stopped while the host and its ports still exist.
void ata_host_stop(device*, void* res) {
    auto* host = *static_cast<ata_host**>(res);
    WARN_ON(!(host->flags & ATA_HOST_STARTED));
    for (u32 i = 0; i < host->n_ports; i++) {
        ata_port* ap = host->ports[i];
        if (ap->ops->port_stop) ap->ops->port_stop(ap);
    }
    // The host-wide stop follows the stops of the single ports, so port_stop can still count on
    // what the host as a whole provides.
    if (host->ops && host->ops->host_stop) host->ops->host_stop(host);
}

// The boot probe of one port: the error handler resets every link and
// finds and configures the devices, then the SCSI scan presents them.
// Ports of one host probe one after the other unless the host allows them
// all at once; the SCSI scan always waits its turn so that disks keep their
// names from boot to boot.
void async_port_probe(void* data, async_seq cookie) {
    // The cookie marks this probe's place among the scheduled calls; async_synchronize_cookie
    // waits for those scheduled earlier. Port 0 skips the first wait and may reset its links while
    // earlier probes still run, but it too waits before its SCSI scan.
    auto* ap = static_cast<ata_port*>(data);
    if (!(ap->host->flags & ATA_HOST_PARALLEL_SCAN) && ap->port_no != 0) async_synchronize_cookie(cookie);
    {
        spin_irqsave_guard g(ap->lock);
        ata_ehi* ehi = &ap->link.eh_info;
        // One bit for each device slot of the link, so the error handler looks for a device in all
        // of them: with two slots the mask is 3.
        ehi->probe_mask |= (1u << ATA_MAX_DEVICES) - 1;
        ehi->action |= act_reset;
        // At boot there is no failed command to analyse and an empty port is nothing to report,
        // hence no autopsy and a quiet recovery.
        ehi->flags |= ehi_no_autopsy | ehi_quiet;
        // The port leaves its initial state and enters the loading state under the same lock that
        // schedules the error handler, so the handler does not see the port between the two.
        ap->pflags &= ~ATA_PFLAG_INITIALIZING;
        ap->pflags |= ATA_PFLAG_LOADING;
        ata_port_schedule_eh(ap);
    }
    // Sleeps until recovery is over, so it must stay outside the block that holds the spinlock.
    // The scan below relies on the devices having been identified by then.
    ata_port_wait_eh(ap);
    async_synchronize_cookie(cookie);
    ata_scsi_scan_host(ap, 1);
}

}  // namespace

// The root of the inheritance chain. An operation left empty here and in the tables below it stays
// null after ata_finalize_port_ops; some callers test for that, but qc_issue and qc_fill_rtf are
// called without a test, so a driver's table has to supply them.
const ata_port_ops ata_base_port_ops = {
    .qc_defer = nullptr, .check_atapi_dma = nullptr, .qc_prep = ata_noop_qc_prep, .qc_issue = nullptr,
    .qc_fill_rtf = nullptr, .dev_config = nullptr, .freeze = nullptr, .thaw = nullptr,
    .prereset = ata_std_prereset, .softreset = nullptr, .hardreset = nullptr, .postreset = ata_std_postreset,
    .error_handler = ata_std_error_handler, .lost_interrupt = nullptr, .post_internal_cmd = nullptr,
    .scr_read = nullptr, .scr_write = nullptr, .port_start = nullptr, .port_stop = nullptr, .host_stop = nullptr,
    .set_lpm = nullptr,
    .inherits = nullptr,
};

// Adds to the base what SATA links need: the rule that keeps queued and unqueued commands apart,
// and the hard reset. A driver's table that names this one as its parent gets both levels.
const ata_port_ops sata_port_ops = {
    .qc_defer = ata_std_qc_defer, .check_atapi_dma = nullptr, .qc_prep = nullptr, .qc_issue = nullptr,
    .qc_fill_rtf = nullptr, .dev_config = nullptr, .freeze = nullptr, .thaw = nullptr, .prereset = nullptr,
    .softreset = nullptr, .hardreset = sata_std_hardreset, .postreset = nullptr, .error_handler = nullptr,
    .lost_interrupt = nullptr, .post_internal_cmd = nullptr, .scr_read = nullptr, .scr_write = nullptr,
    .port_start = nullptr, .port_stop = nullptr, .host_stop = nullptr, .set_lpm = nullptr, .inherits = &ata_base_port_ops,
};

// Complete in itself: with no parent, ata_finalize_port_ops returns before writing to it. Its
// address also serves as the mark of a dummy port, so a copy of the table would not be recognised
// as one.
const ata_port_ops ata_dummy_port_ops = {
    .qc_defer = nullptr, .check_atapi_dma = nullptr, .qc_prep = ata_noop_qc_prep, .qc_issue = ata_noop_qc_issue,
    .qc_fill_rtf = ata_noop_fill_rtf, .dev_config = nullptr, .freeze = nullptr, .thaw = nullptr,
    .prereset = nullptr, .softreset = nullptr, .hardreset = nullptr, .postreset = nullptr,
    .error_handler = ata_dummy_error_handler, .lost_interrupt = nullptr, .post_internal_cmd = nullptr,
    .scr_read = nullptr, .scr_write = nullptr, .port_start = nullptr, .port_stop = nullptr, .host_stop = nullptr,
    .set_lpm = nullptr, .inherits = nullptr,
};

bool ata_port_is_dummy(const ata_port* ap) { return ap->ops == &ata_dummy_port_ops; }

// ---------------------------------------------------------------- hosts

void ata_dev_init(ata_device* dev) {
    ata_link* link = dev->link;
    // The speed limit returns to what the hardware allows, so a reduction made for an earlier
    // device does not bind the next one.
    link->sata_spd_limit = link->hw_sata_spd_limit;
    link->sata_spd = 0;
    // A detach request may be set from interrupt context meanwhile.
    {
        spin_irqsave_guard g(link->ap->lock);
        // Clears just the flags in the init mask; the others, such as a pending detach, survive.
        // Interrupt code may change the same word, so the read and write happen under the port's
        // lock.
        dev->flags &= ~ATA_DFLAG_INIT_MASK;
        dev->quirks = 0;
    }
    // The error ring outlives the slot's reset: between a device's loss
    // and its next successful probe it counts the probe trials.
    memset(&dev->n_sectors, 0, offsetof(ata_device, ering) - offsetof(ata_device, n_sectors));
    // All ones means no limit from the device's side. The masks are narrowed later by
    // ata_dev_xfermask and ata_down_xfermask_limit, which AND them with what the port and the
    // identity allow.
    dev->pio_mask = dev->mwdma_mask = dev->udma_mask = ~0ul;
}

// The memset wipes the whole link, the error rings of its devices included, so it suits a new link
// and not one whose history still counts; ata_dev_init is the gentler reset of a single slot.
void ata_link_init(ata_port* ap, ata_link* link, int pmp) {
    memset(link, 0, sizeof(*link));
    link->ap = ap;
    link->pmp = pmp;
    // The poison tag means that no unqueued command is in flight. Zero would not do, because 0 is
    // a real tag.
    link->active_tag = ATA_TAG_POISON;
    link->hw_sata_spd_limit = ~0u;
    for (unsigned i = 0; i < ATA_MAX_DEVICES; i++) {
        ata_device* dev = &link->device[i];
        // Set before ata_dev_init runs, which follows this pointer at once.
        dev->link = link;
        dev->devno = i;
        ata_dev_init(dev);
    }
}

// Allocates one port in its initial state, frozen and marked as initializing. The caller sets
// port_no; the masks, flags and operations come later from the driver or from
// ata_host_alloc_pinfo.
ata_port* ata_port_alloc(ata_host* host) {
    auto* ap = static_cast<ata_port*>(kzalloc(sizeof(ata_port), GFP_KERNEL));
    if (!ap) return nullptr;
    // ata_qc_new_init and ata_exec_internal_sg refuse commands while the port is frozen, so none
    // is started on a port whose hardware is not set up.
    ap->pflags |= ATA_PFLAG_INITIALIZING | ATA_PFLAG_FROZEN;
    // All ports of a host share the host's one lock. Code holding the lock of one port must
    // therefore not take that of another port of the same host.
    ap->lock = &host->lock;
    // A placeholder until ata_host_register hands out the real numbers.
    ap->print_id = ~0u;
    ap->local_port_no = ~0u;
    ap->host = host;
    ap->dev = host->dev;
    // The code below tests two bits of this mask: 8, set in 0x89, lets IDENTIFY failures be
    // reported, while 1 << 5 (0x20), clear in it, would trace each entry to ata_dev_read_id.
    ap->msg_enable = 0x89;
    ata_sff_port_init(ap);
    mutex_init(&ap->scsi_scan_mutex);
    INIT_DELAYED_WORK(&ap->hotplug_task, ata_scsi_hotplug);
    INIT_WORK(&ap->scsi_rescan_task, ata_scsi_dev_rescan);
    INIT_LIST_HEAD(&ap->eh_done_q);
    init_waitqueue_head(&ap->eh_wait_q);
    init_completion(&ap->park_req_pending);
    init_timer_key(&ap->fastdrain_timer, WHEEL_DEFERRABLE, nullptr, nullptr);
    // The callback and its argument are filled in by hand, since the initialiser above takes
    // neither. ata_port_release_all stops this timer before it frees the port.
    ap->fastdrain_timer.callback = ata_eh_fastdrain_timerfn;
    ap->fastdrain_timer.callback_data = reinterpret_cast<unsigned long>(ap);
    ap->cbl = ATA_CBL_NONE;
    ata_link_init(ap, &ap->link, 0);
    return ap;
}

// Everything is allocated inside a group of managed resources, so one release of the group undoes
// a failure at any step. After success the group is dissolved but its contents stay attached to
// the device and go when it goes.
ata_host* ata_host_alloc(device* dev, int max_ports) {
    // One pointer more than there are ports. The memory comes zeroed and the extra entry stays
    // null; it is the end mark that ata_host_register looks for when it frees surplus ports.
    size_t sz = sizeof(ata_host) + (max_ports + 1) * sizeof(void*);
    void* group = devres_open_group(dev, nullptr, GFP_KERNEL);
    if (!group) return nullptr;
    auto* host = static_cast<ata_host*>(devres_alloc(ata_host_release, sz, GFP_KERNEL));
    if (!host) goto err_out;
    // From here on the device owns the host. A later failure must release the group instead of
    // freeing the host directly, or it would be freed twice.
    devres_add(dev, host);
    dev_set_drvdata(dev, host);
    spin_lock_init(&host->lock);
    mutex_init(&host->eh_mutex);
    host->dev = dev;
    // Set before the ports exist. If an allocation in the loop fails, ata_host_release walks this
    // many entries and skips those that are still null.
    host->n_ports = max_ports;
    host->n_tags = ATA_MAX_QUEUE - 1;
    for (int i = 0; i < max_ports; i++) {
        ata_port* ap = ata_port_alloc(host);
        if (!ap) goto err_out;
        ap->port_no = i;
        host->ports[i] = ap;
    }
    devres_remove_group(dev, nullptr);
    return host;
err_out:
    // Runs ata_host_release if the host was already added, which frees the ports made so far.
    devres_release_group(dev, nullptr);
    return nullptr;
}

// The list holds one entry per port or ends early with a null, after which the last entry serves
// the remaining ports: { a, b, null } with four ports gives a, b, b, b. The first entry must not
// be null, as it is used without a test.
ata_host* ata_host_alloc_pinfo(device* dev, const ata_port_info* const* ppi, int n_ports) {
    ata_host* host = ata_host_alloc(dev, n_ports);
    if (!host) return nullptr;
    const ata_port_info* pi = nullptr;
    for (int i = 0, j = 0; i < int(host->n_ports); i++) {
        ata_port* ap = host->ports[i];
        // j advances only on a non-null entry, so it stays on the terminator and never reads past
        // it.
        if (ppi[j]) pi = ppi[j++];
        ap->pio_mask = pi->pio_mask;
        ap->mwdma_mask = pi->mwdma_mask;
        ap->udma_mask = pi->udma_mask;
        // Flags are added to those already set, while the transfer masks above are replaced.
        ap->flags |= pi->flags;
        ap->link.flags |= pi->link_flags;
        ap->ops = pi->port_ops;
        // The host takes the operations of its first port that is not a dummy, because host_stop
        // is looked up there and a dummy table has none.
        if (!host->ops && pi->port_ops != &ata_dummy_port_ops) host->ops = pi->port_ops;
    }
    return host;
}

// Completes the operation tables, starts each port and leaves it frozen. Calling it again after
// success does nothing. If a port fails to start, the ports before it are stopped and the host
// stays unstarted; ata_host_register requires the started state.
int ata_host_start(ata_host* host) {
    if (host->flags & ATA_HOST_STARTED) return 0;
    // Does nothing when host->ops is still null; the loop below then chooses a table and has
    // already completed it.
    ata_finalize_port_ops(host->ops);
    // The stop resource is added when there is something to call at teardown; a host with no stop
    // operation at all does without it.
    bool have_stop = false;
    for (u32 i = 0; i < host->n_ports; i++) {
        ata_port* ap = host->ports[i];
        ata_finalize_port_ops(ap->ops);
        if (!host->ops && !ata_port_is_dummy(ap)) host->ops = ap->ops;
        if (ap->ops->port_stop) have_stop = true;
    }
    if (host->ops && host->ops->host_stop) have_stop = true;
    void* start_dr = nullptr;
    if (have_stop) {
        // Allocated before the first port is started, so running out of memory here leaves nothing
        // to undo.
        start_dr = devres_alloc(ata_host_stop, sizeof(void*), GFP_KERNEL);
        if (!start_dr) return -ENOMEM;
    }
    for (u32 i = 0; i < host->n_ports; i++) {
        ata_port* ap = host->ports[i];
        if (ap->ops->port_start) {
            int rc = ap->ops->port_start(ap);
            if (rc) {
                // -ENODEV is passed on without a message, as the plain answer that there is no
                // such device; other errors are reported.
                if (rc != -ENODEV) dev_err(host->dev, "failed to start port %d (errno=%d)\n", int(i), rc);
                // Steps back over the ports that did start. When port 2 fails, i is 2 and the loop
                // stops ports 1 and 0, leaving out the one that failed.
                while (i-- > 0)
                    if (host->ports[i]->ops->port_stop) host->ports[i]->ops->port_stop(host->ports[i]);
                devres_free(start_dr);
                return rc;
            }
        }
        // A started port stays frozen until the error handler thaws it in the boot probe, so a
        // stray interrupt before registration finds no port ready for commands.
        ata_eh_freeze_port(ap);
    }
    if (start_dr) {
        *static_cast<ata_host**>(start_dr) = host;
        // Added only after all ports have started. From then on the device's teardown stops them,
        // ahead of the host's own release.
        devres_add(host->dev, start_dr);
    }
    host->flags |= ATA_HOST_STARTED;
    return 0;
}

// Makes a started host known: it numbers the ports, creates the transport and SCSI objects, prints
// a line for each port and schedules the boot probes. It returns before the probes are over, so
// the devices may not exist yet when it succeeds.
int ata_host_register(ata_host* host, const scsi_driver_template* sht) {
    int depth = ata_scsi_template_depth(sht);
    // Clamps the template's queue depth to between 1 and ATA_MAX_QUEUE - 1. A depth of 0 becomes
    // 1, and ata_dev_configure later reports this number as the host's side of the queue depth.
    host->n_tags = u32(depth < 1 ? 1 : depth > int(ATA_MAX_QUEUE) - 1 ? int(ATA_MAX_QUEUE) - 1 : depth);
    if (!(host->flags & ATA_HOST_STARTED)) {
        dev_err(host->dev, "BUG: trying to register unstarted host\n");
        WARN_ON(1);
        return -EINVAL;
    }
    // A driver may lower n_ports after allocating the host, once it knows how many ports there
    // really are. The surplus ports are freed here, up to the null entry that ata_host_alloc
    // leaves at the end of the array.
    for (u32 i = host->n_ports; host->ports[i]; i++) {
        kfree(host->ports[i]);
        host->ports[i] = nullptr;
    }
    for (u32 i = 0; i < host->n_ports; i++) {
        // Numbers are given after the surplus ports are gone, so those use none up. local_port_no
        // counts from 1 within the host.
        host->ports[i]->print_id = u32(atomic_inc_return(&ata_print_id));
        host->ports[i]->local_port_no = i + 1;
    }
    u32 added;
    int rc = 0;
    for (added = 0; added < host->n_ports && !rc; added++) rc = ata_tport_add(host->dev, host->ports[added]);
    // Runs after each port has its transport object, and not at all if one of those could not be
    // added.
    if (!rc) rc = ata_scsi_add_hosts(host, sht);
    if (rc) {
        while (added-- > 0) ata_tport_delete(host->ports[added]);
        return rc;
    }
    for (u32 i = 0; i < host->n_ports; i++) {
        ata_port* ap = host->ports[i];
        // A driver that knows its cable has set it by now. This fills in the obvious answer for a
        // SATA port, which the bridge test in ata_dev_configure relies on.
        if (ap->cbl == ATA_CBL_NONE && (ap->flags & ATA_FLAG_SATA)) ap->cbl = ATA_CBL_SATA;
        sata_link_init_spd(&ap->link);
        if (ata_port_is_dummy(ap)) {
            ata_port_info(ap, "DUMMY\n");
        } else {
            // Packs the three masks into one word with PIO lowest and UDMA highest, so that the
            // highest set bit names the fastest mode.
            unsigned long mask = ap->pio_mask << ATA_SHIFT_PIO | ap->mwdma_mask << ATA_SHIFT_MWDMA |
                                 ap->udma_mask << ATA_SHIFT_UDMA;
            ata_port_info(ap, "%cATA max %s %s\n", (ap->flags & ATA_FLAG_SATA) ? 'S' : 'P',
                          ata_mode_string(mask), ap->link.eh_info.desc);
            // The description, gathered by ata_port_desc during setup, has been printed; left in
            // place it would turn up again in the first error report.
            ata_ehi_clear_desc(&ap->link.eh_info);
        }
    }
    // A separate loop, so the first probe does not begin before all ports of the host are set up.
    // The order of scheduling gives the probes their cookies and thereby the order of the SCSI
    // scans.
    for (u32 i = 0; i < host->n_ports; i++) async_schedule(async_port_probe, host->ports[i]);
    return 0;
}

// Starts, requests the interrupt and registers, in that order: the handler is in place before the
// probes issue commands, and the ports are still frozen when it is installed. A failed interrupt
// request leaves the started ports to the device's managed teardown.
int ata_host_activate(ata_host* host, int irq, irqreturn_t (*handler)(int, void*), unsigned long irq_flags,
                      const scsi_driver_template* sht) {
    int rc = ata_host_start(host);
    if (rc) return rc;
    // No interrupt: the ports are polled, so a handler has nothing to serve.
    if (!irq) {
        // A handler passed without an interrupt would never run, so the mismatch is reported.
        WARN_ON(handler);
        return ata_host_register(host, sht);
    }
    // Freed with the controller's resources, before the host it serves.
    rc = devm_request_threaded_irq(host->dev, unsigned(irq), handler, nullptr, irq_flags,
                                   dev_driver_string(host->dev), host);
    if (rc) return rc;
    // Has to come before registration, which prints the collected description and then clears it.
    for (u32 i = 0; i < host->n_ports; i++) ata_port_desc(host->ports[i], "irq %d", irq);
    rc = ata_host_register(host, sht);
    // Registration failed, so the interrupt is given back at once instead of staying until the
    // device goes.
    if (rc) devm_free_irq(host->dev, unsigned(irq), host);
    return rc;
}

void ata_host_detach(ata_host* host) {
    for (u32 i = 0; i < host->n_ports; i++) ata_port_detach(host->ports[i]);
}

// The driver data is the host, stored by ata_host_alloc. Just the ports are detached here;
// stopping them and freeing the host is left to the managed resources, which are released after
// the remove callback.
int ata_platform_remove_one(platform_device* pdev) {
    auto* host = static_cast<ata_host*>(platform_get_drvdata(pdev));
    ata_host_detach(host);
    return 0;
}

// ---------------------------------------------------------------- taskfiles

void ata_tf_init(ata_device* dev, ata_tf* tf) {
    memset(tf, 0, sizeof(*tf));
    tf->ctl = dev->link->ap->ctl;
    // Bit 4 selects the second device of a shared cable, so the value is 0xa0 for device 0 and
    // 0xb0 for device 1. Later code ORs the head or the address bits into it; the queued commands
    // replace it.
    tf->device = dev->devno ? ATA_DEVICE_OBS | 0x10 : ATA_DEVICE_OBS;
}

// Lays the taskfile out as a host-to-device register FIS, type 0x27, and writes 20 bytes, so the
// buffer must hold that many. The hob_ fields are the high-order bytes of 48-bit commands.
void ata_tf_to_fis(const ata_tf* tf, u8 pmp, int is_cmd, u8* fis) {
    fis[0] = 0x27;
    fis[1] = u8(pmp & 0xf);
    // Bit 7 of byte 1 tells the device that the FIS carries a command; without it the device takes
    // the control register from byte 15 instead.
    if (is_cmd) fis[1] |= 1 << 7;
    fis[2] = tf->command;
    fis[3] = tf->feature;
    fis[4] = tf->lbal;
    fis[5] = tf->lbam;
    fis[6] = tf->lbah;
    fis[7] = tf->device;
    fis[8] = tf->hob_lbal;
    fis[9] = tf->hob_lbam;
    fis[10] = tf->hob_lbah;
    fis[11] = tf->hob_feature;
    fis[12] = tf->nsect;
    fis[13] = tf->hob_nsect;
    fis[14] = 0;
    fis[15] = tf->ctl;
    // The auxiliary field goes out low byte first: 0x11223344 becomes 44 33 22 11 in bytes 16 to
    // 19.
    fis[16] = u8(tf->auxiliary);
    fis[17] = u8(tf->auxiliary >> 8);
    fis[18] = u8(tf->auxiliary >> 16);
    fis[19] = u8(tf->auxiliary >> 24);
}

// Bytes 2 and 3 of a device's FIS are its status and error registers, so command holds the status
// and feature the error in a result taskfile. That is why callers test tf.feature for ATA_ABORTED.
// Flags, protocol and ctl are left as they were.
void ata_tf_from_fis(const u8* fis, ata_tf* tf) {
    tf->command = fis[2];
    tf->feature = fis[3];
    tf->lbal = fis[4];
    tf->lbam = fis[5];
    tf->lbah = fis[6];
    tf->device = fis[7];
    tf->hob_lbal = fis[8];
    tf->hob_lbam = fis[9];
    tf->hob_lbah = fis[10];
    tf->nsect = fis[12];
    tf->hob_nsect = fis[13];
}

// Gets the block number back from the address registers. The flags decide how they are read, so a
// result taskfile needs the flags of the command that was issued; fill_result_tf copies them for
// this purpose.
u64 ata_tf_read_block(const ata_tf* tf, ata_device* dev) {
    if (tf->flags & ATA_TFLAG_LBA) {
        u64 block = u64(tf->lbah) << 16 | u64(tf->lbam) << 8 | tf->lbal;
        if (tf->flags & ATA_TFLAG_LBA48)
            block |= u64(tf->hob_lbah) << 40 | u64(tf->hob_lbam) << 32 | u64(tf->hob_lbal) << 24;
        else
            block |= u64(tf->device & 0xf) << 24;
        return block;
    }
    u32 cyl = tf->lbam | u32(tf->lbah) << 8;
    u32 head = tf->device & 0xf;
    u32 sect = tf->lbal;
    if (!sect) {
        ata_dev_warn(dev, "device reported invalid CHS sector 0\n");
        sect = 1;
    }
    // Sectors count from 1, cylinders and heads from 0. With 16 heads and 63 sectors, cylinder 2,
    // head 3, sector 4 gives (2 * 16 + 3) * 63 + 4 - 1 = 2208.
    return (u64(cyl) * dev->heads + head) * dev->sectors + sect - 1;
}

namespace {

// Index: base + 4 x FUA + 2 x LBA48 + write; base 0 PIO multiple, 8 PIO, 16 DMA.
constexpr u8 ata_rw_cmds[24] = {
    ATA_CMD_READ_MULTI, ATA_CMD_WRITE_MULTI, ATA_CMD_READ_MULTI_EXT, ATA_CMD_WRITE_MULTI_EXT, 0, 0, 0,
    ATA_CMD_WRITE_MULTI_FUA_EXT, ATA_CMD_PIO_READ, ATA_CMD_PIO_WRITE, ATA_CMD_PIO_READ_EXT,
    ATA_CMD_PIO_WRITE_EXT, 0, 0, 0, 0, ATA_CMD_READ, ATA_CMD_WRITE, ATA_CMD_READ_EXT, ATA_CMD_WRITE_EXT, 0, 0,
    0, ATA_CMD_WRITE_FUA_EXT,
};

// Chooses protocol and opcode together from the device's state and the taskfile's flags, which
// must be set beforehand. It returns -1 for a combination the table has no command for; the
// protocol has been changed by then, so the taskfile is not to be used.
int ata_rwcmd_protocol(ata_tf* tf, ata_device* dev) {
    int base;
    if ((dev->flags & ATA_DFLAG_PIO) ||
        ((tf->flags & ATA_TFLAG_LBA48) && (dev->link->ap->flags & ATA_FLAG_PIO_LBA48))) {
        tf->protocol = prot_pio;
        // Multiple-sector commands are used once the device has a multiple count; 0 means none,
        // and the single-sector PIO commands are taken.
        base = dev->multi_count ? 0 : 8;
    } else {
        tf->protocol = prot_dma;
        base = 16;
    }
    // A 48-bit DMA write with FUA gives 16 + 4 + 2 + 1 = 23, the FUA write. The same as a read
    // gives 22, an empty entry, and is refused.
    int idx = base + ((tf->flags & ATA_TFLAG_FUA) ? 4 : 0) + ((tf->flags & ATA_TFLAG_LBA48) ? 2 : 0) +
              ((tf->flags & ATA_TFLAG_WRITE) ? 1 : 0);
    u8 cmd = ata_rw_cmds[idx];
    if (!cmd) return -1;
    tf->command = cmd;
    return 0;
}

}  // namespace

// The count limit is 256, which the 8-bit register carries as 0. The end has to lie below
// 0x0fffffff: block 0x0ffffff0 with 8 sectors passes, with 16 it does not and needs the 48-bit
// form.
bool lba_28_ok(u64 block, u32 n) { return block + n < 0x0fffffff && n <= 256; }
// The last block addressed must lie below 2^48. A count of 65536 is allowed and wraps to 0 in the
// 16-bit count registers, which the device reads as 65536.
bool lba_48_ok(u64 block, u32 n) { return block + n - 1 < (1ull << 48) && n <= 65536; }

// Fills in a read or write in one of three forms: queued, geometry, or plain LBA with 28 or 48
// bits. The taskfile must come from ata_tf_init. Returns -ERANGE when the request does not fit the
// addressing and -EINVAL when there is no command for the combination.
int ata_build_rw_tf(ata_tf* tf, ata_device* dev, u64 block, u32 n_block, u32 tf_flags, u32 tag) {
    tf->flags |= ATA_TFLAG_ISADDR | ATA_TFLAG_DEVICE | tf_flags;
    // Queuing requires that NCQ is on, that it has not been turned off and that the device is not
    // in PIO mode, all checked in one comparison. The internal tag is excluded because internal
    // commands are issued unqueued.
    if ((dev->flags & (ATA_DFLAG_PIO | ATA_DFLAG_NCQ_OFF | ATA_DFLAG_NCQ)) == ATA_DFLAG_NCQ &&
        tag != ATA_TAG_INTERNAL) {
        if (!lba_48_ok(block, n_block)) return -ERANGE;
        tf->protocol = prot_ncq;
        tf->flags |= ATA_TFLAG_LBA | ATA_TFLAG_LBA48;
        tf->command = (tf->flags & ATA_TFLAG_WRITE) ? ATA_CMD_FPDMA_WRITE : ATA_CMD_FPDMA_READ;
        // A queued command carries its tag in bits 7 to 3 of the count register, so tag 5 is
        // written as 40. The sector count moves to the feature registers instead.
        tf->nsect = u8(tag << 3);
        tf->hob_feature = u8(n_block >> 8);
        tf->feature = u8(n_block);
        tf->hob_lbah = u8(block >> 40);
        tf->hob_lbam = u8(block >> 32);
        tf->hob_lbal = u8(block >> 24);
        tf->lbah = u8(block >> 16);
        tf->lbam = u8(block >> 8);
        tf->lbal = u8(block);
        // An assignment and not an OR: the device-select bits from ata_tf_init are dropped, since
        // bit 7 of this register now means FUA.
        tf->device = ATA_LBA;
        if (tf->flags & ATA_TFLAG_FUA) tf->device |= 1 << 7;
        return 0;
    }
    if (!(dev->flags & ATA_DFLAG_LBA)) {
        // Geometry addressing: the block becomes cylinder, head and sector
        // (32-bit arithmetic; the request is within 28 bits).
        if (!lba_28_ok(block, n_block) || !dev->heads || !dev->sectors) return -ERANGE;
        // FUA has no entry in the table without the 48-bit flag, so such a request to a
        // geometry-addressed drive ends here with -EINVAL.
        if (ata_rwcmd_protocol(tf, dev) < 0) return -EINVAL;
        u32 lba = u32(block);
        // The reverse of ata_tf_read_block. With 16 heads and 63 sectors, block 2208 is track 35,
        // thus cylinder 2 and head 3, and sector 2208 % 63 + 1 = 4.
        u32 track = lba / dev->sectors;
        u32 cyl = track / dev->heads;
        u32 head = track % dev->heads;
        u32 sect = lba % dev->sectors + 1;
        // The registers hold 16 bits of cylinder, 4 of head and 8 of sector; a larger value would
        // be cut off and address another block.
        if (cyl > 0xffff || head > 0xf || sect > 0xff) return -ERANGE;
        tf->nsect = u8(n_block);  // 0: 256 sectors
        tf->lbal = u8(sect);
        tf->lbam = u8(cyl);
        tf->lbah = u8(cyl >> 8);
        tf->device |= u8(head);
        return 0;
    }
    tf->flags |= ATA_TFLAG_LBA;
    // FUA exists only among the 48-bit commands: such a write takes the
    // 48-bit form even where a 28-bit one would reach.
    bool fua48 = (tf->flags & ATA_TFLAG_FUA) && (dev->flags & ATA_DFLAG_LBA48);
    // A request beyond the 28-bit range, or longer than 256 sectors, needs a drive with 48-bit
    // commands. On a drive without them, a FUA write within 28 bits stays in the short form and is
    // refused by the command lookup.
    if (!lba_28_ok(block, n_block) || fua48) {
        if (!lba_48_ok(block, n_block) || !(dev->flags & ATA_DFLAG_LBA48)) return -ERANGE;
        tf->flags |= ATA_TFLAG_LBA48;
    }
    if (ata_rwcmd_protocol(tf, dev) < 0) return -EINVAL;
    // Last, because the layout of the registers depends on the LBA48 flag decided above.
    ata_tf_set_lba(tf, block, n_block);
    return 0;
}

// Splits block and count over the registers. The caller has checked the range and set the LBA48
// flag; higher bits are dropped silently. 256 sectors in 28-bit form, or 65536 in 48-bit form, are
// stored as 0.
void ata_tf_set_lba(ata_tf* tf, u64 block, u32 n_block) {
    if (tf->flags & ATA_TFLAG_LBA48) {
        tf->hob_nsect = u8(n_block >> 8);
        tf->hob_lbah = u8(block >> 40);
        tf->hob_lbam = u8(block >> 32);
        tf->hob_lbal = u8(block >> 24);
    } else {
        // In the 28-bit form the top four address bits share the device register with the
        // device-select bit, so they are ORed in.
        tf->device |= u8((block >> 24) & 0xf);
    }
    tf->nsect = u8(n_block);
    tf->lbah = u8(block >> 16);
    tf->lbam = u8(block >> 8);
    tf->lbal = u8(block);
    tf->device |= ATA_LBA;
}

// Turns the identity into one packed mask of supported modes, one bit per mode. The result
// reflects the device's claims alone; ata_dev_xfermask combines it with the limits of port, cable
// and user.
unsigned long ata_id_xfermask(const u16* id) {
    unsigned long pio = 0, mwdma = 0, udma = 0;
    // Bit 1 of word 53 says that word 64 is valid. Its two low bits stand for PIO3 and PIO4 and
    // are placed above the three basic modes: a value of 3 gives 0x1f, PIO0 to PIO4.
    if (id[53] & (1 << 1)) {
        pio = (id[64] & 0x03) << 3;
        pio |= 0x7;
    } else {
        u8 mode = u8(id[51] >> 8);
        // Older devices give one highest mode number, so the lower modes are filled in: mode 2
        // gives (2 << 2) - 1 = 7, PIO0 to PIO2. A number of 5 or more is implausible and leaves
        // PIO0.
        pio = mode < 5 ? (2ul << mode) - 1 : 1;
    }
    mwdma = id[63] & 0x07;
    // CompactFlash's own faster modes.
    if (ata_id_is_cfa(id)) {
        // Each field is a level, not a mask: 1 adds the first of the extra modes and 2 adds the
        // second as well.
        unsigned pio_f = id[163] & 0x7, dma_f = (id[163] >> 3) & 0x7;
        if (pio_f >= 1) pio |= 1u << 5;
        if (pio_f >= 2) pio |= 1u << 6;
        if (dma_f >= 1) mwdma |= 1u << 3;
        if (dma_f >= 2) mwdma |= 1u << 4;
    }
    // Word 88 is meaningful only when bit 2 of word 53 says so. The high byte is cut off because
    // it tells the selected mode, not the supported ones.
    if (id[53] & (1 << 2)) udma = id[88] & 0xff;
    return pio << ATA_SHIFT_PIO | mwdma << ATA_SHIFT_MWDMA | udma << ATA_SHIFT_UDMA;
}

// Names the highest mode in a packed mask. The names follow the bit order of the mask, seven PIO,
// five MWDMA, then eight UDMA, so one index serves for all.
const char* ata_mode_string(unsigned long xfer_mask) {
    static const char* const names[] = {
        "PIO0", "PIO1", "PIO2", "PIO3", "PIO4", "PIO5", "PIO6", "MWDMA0", "MWDMA1", "MWDMA2", "MWDMA3",
        "MWDMA4", "UDMA/16", "UDMA/25", "UDMA/33", "UDMA/44", "UDMA/66", "UDMA/100", "UDMA/133", "UDMA7",
    };
    // With a 32-bit unsigned long this is the number of the highest set bit: for UDMA/100 it is
    // bit 17, the eighteenth name. An empty mask is kept away from the builtin, whose result for 0
    // is undefined.
    int highbit = xfer_mask ? 31 - __builtin_clzl(xfer_mask) : -1;
    if (highbit >= 0 && highbit < int(ARRAY_SIZE(names))) return names[highbit];
    return "<n/a>";
}

// Copies an identity string into s, where len counts the closing NUL: 41 reads the 40 characters
// of 20 words. Leading blanks are kept, so a pattern in the quirk table has to include them.
void ata_id_c_string(const u16* id, unsigned char* s, unsigned ofs, unsigned len) {
    unsigned n = len - 1;
    for (unsigned i = 0; i < n; i += 2) {
        // The first character of each pair is in the high byte of the word.
        u16 w = id[ofs + i / 2];
        s[i] = u8(w >> 8);
        s[i + 1] = u8(w);
    }
    s[n] = 0;
    // The string ends at its first NUL; trailing blanks are padding.
    n = unsigned(strnlen(reinterpret_cast<const char*>(s), n));
    while (n > 0 && s[n - 1] == ' ') s[--n] = 0;
}

// Tries the widest capacity first: the 48-bit words, then the 28-bit ones, then geometry. Drives
// that need geometry prefer the current translation in words 54 to 56, if marked valid and
// non-zero, over the default one.
u64 ata_id_n_sectors(const u16* id) {
    if (ata_id_has_lba(id)) {
        if (ata_id_has_lba48(id))
            return u64(id[103]) << 48 | u64(id[102]) << 32 | u64(id[101]) << 16 | id[100];
        return u32(id[61]) << 16 | id[60];
    }
    if ((id[53] & 1) && id[54] && id[55] && id[56]) return u32(id[54]) * id[55] * id[56];
    return u32(id[1]) * id[3] * id[6];
}

// After a reset a device leaves a signature in the two middle address registers. Both bytes must
// match, so a half-written or floating value ends as class_unknown.
u32 ata_dev_classify(const ata_tf* tf) {
    if (tf->lbam == 0 && tf->lbah == 0) return class_ata;
    if (tf->lbam == 0x14 && tf->lbah == 0xeb) return class_atapi;
    if (tf->lbam == 0x69 && tf->lbah == 0x96) return class_pmp;
    if (tf->lbam == 0x3c && tf->lbah == 0xc3) return class_semb;
    if (tf->lbam == 0xcd && tf->lbah == 0xab) return class_zac;
    return class_unknown;
}

// ---------------------------------------------------------------- commands

ata_qc* ata_qc_new_init(ata_device* dev, u32 tag) {
    ata_port* ap = dev->link->ap;
    if (ap->pflags & ATA_PFLAG_FROZEN) return nullptr;
    ata_qc* qc = __ata_qc_from_tag(ap, tag);
    if (!qc) return nullptr;
    qc->scsicmd = nullptr;
    qc->ap = ap;
    qc->dev = dev;
    qc->tag = tag;
    qc->flags = 0;
    qc->n_elem = 0;
    qc->orig_n_elem = 0;
    qc->dma_dir = DMA_NONE;
    qc->sect_size = ATA_SECT_SIZE;
    qc->nbytes = qc->extrabytes = 0;
    qc->sg = nullptr;
    qc->err_mask = 0;
    qc->complete_fn = nullptr;
    qc->private_data = nullptr;
    ata_tf_init(dev, &qc->tf);
    // Until the controller reads the registers back, the device is ready.
    memset(&qc->result_tf, 0, sizeof(qc->result_tf));
    qc->result_tf.command = ATA_DRDY;
    return qc;
}

// The tag is poisoned so that a stale pointer to this command no longer names a slot. The link and
// port have stopped counting the command before, in __ata_qc_complete.
void ata_qc_free(ata_qc* qc) {
    qc->flags = 0;
    qc->tag = ATA_TAG_POISON;
}

void ata_sg_init(ata_qc* qc, scatterlist* sg, u32 n_elem) {
    qc->sg = sg;
    qc->n_elem = n_elem;
}

// Keeps queued and unqueued commands from overlapping on a link. A queued command may join other
// queued ones but not an unqueued one; an unqueued command needs the link empty. Returning 0 means
// go ahead.
int ata_std_qc_defer(ata_qc* qc) {
    ata_link* link = qc->dev->link;
    if (ata_is_ncq(qc->tf.protocol)) {
        if (link->active_tag == ATA_TAG_POISON) return 0;
    } else if (link->active_tag == ATA_TAG_POISON && !link->sactive) {
        return 0;
    }
    return 1;  // the mid-layer requeues the command for the link
}

namespace {

// Maps the list for the controller. The mapping may merge entries, so 4 entries can come back as
// 2, and the controller must be given the smaller count.
int ata_sg_setup(ata_qc* qc) {
    int n = dma_map_sg(qc->ap->dev, qc->sg, int(qc->n_elem), dma_data_direction(qc->dma_dir));
    if (n < 1) return -1;
    // The unmapping call needs the count originally passed in, not the mapped one, so it is kept
    // here.
    qc->orig_n_elem = qc->n_elem;
    qc->n_elem = u32(n);
    qc->flags |= ATA_QCFLAG_DMAMAP;
    return 0;
}

// Undoes ata_sg_setup. The flag makes a second call harmless for the mapping, and the list pointer
// is dropped because the list belongs to the command's owner.
void ata_sg_clean(ata_qc* qc) {
    if (qc->flags & ATA_QCFLAG_DMAMAP)
        dma_unmap_sg(qc->ap->dev, qc->sg, int(qc->orig_n_elem), dma_data_direction(qc->dma_dir));
    qc->flags &= ~ATA_QCFLAG_DMAMAP;
    qc->sg = nullptr;
}

}  // namespace

// The last step of each command: it takes back what ata_qc_issue recorded and then calls the
// owner. Called with the port's lock held, as the counters it changes belong to the whole port.
void __ata_qc_complete(ata_qc* qc) {
    // A command is finished once: a second finish would uncount its link
    // again and run its owner's completion for a slot that may be reused.
    if (WARN_ONCE(!(qc->flags & ATA_QCFLAG_ACTIVE), "ata: tag %u finished while not in flight\n", qc->tag)) return;
    ata_port* ap = qc->ap;
    ata_link* link = qc->dev->link;
    // Before the owner's completion, so that the processor sees the data the controller wrote.
    if (qc->flags & ATA_QCFLAG_DMAMAP) ata_sg_clean(qc);
    if (ata_is_ncq(qc->tf.protocol)) {
        link->sactive &= ~(1u << qc->tag);
        // A link counts once however many queued commands it has, so the count drops with the last
        // of them.
        if (!link->sactive) ap->nr_active_links--;
    } else {
        link->active_tag = ATA_TAG_POISON;
        ap->nr_active_links--;
    }
    // The link that had the port to itself lets the others in again.
    if (qc->flags & ATA_QCFLAG_CLEAR_EXCL) ap->excl_link = nullptr;
    // The slot is marked idle before the owner is told, because the owner's completion may free
    // the command or let its tag be used again.
    qc->flags &= ~ATA_QCFLAG_ACTIVE;
    ap->qc_active &= ~(1u << qc->tag);
    if (qc->flags & ATA_QCFLAG_PORT_AWAKE) {
        qc->flags &= ~ATA_QCFLAG_PORT_AWAKE;
        ata_port_rpm_put(ap);
    }
    // Nothing may touch the command after this call, for the same reason.
    qc->complete_fn(qc);
}

namespace {

// Reads the device's registers back into result_tf. The issued flags are copied along because the
// registers alone do not tell whether the address is 28-bit, 48-bit or geometry.
void fill_result_tf(ata_qc* qc) {
    qc->result_tf.flags = qc->tf.flags;
    qc->ap->ops->qc_fill_rtf(qc);
}

}  // namespace

namespace {

// A sleeping device answers nothing until a reset wakes it: the error
// handler resets the link and sends the command again.
__attribute__((noinline, cold)) void ata_qc_issue_sleeping(ata_link* link) {
    link->eh_info.action |= act_reset;
    ata_ehi_push_desc(&link->eh_info, "waking up from sleep");
    ata_link_abort(link);
}

}  // namespace

// Hands a prepared command to the controller, with the port's lock held. It returns nothing: a
// command that cannot be started is completed with an error mask, so the owner hears of failure in
// the same way as for one that failed on the device, possibly before this function returns.
void ata_qc_issue(ata_qc* qc) {
    ata_port* ap = qc->ap;
    ata_link* link = qc->dev->link;
    u8 prot = qc->tf.protocol;
    if (ata_is_ncq(prot)) {
        // The sactive mask of the link is tested before the new bit goes in; it tells whether this
        // queued command is the link's first.
        if (!link->sactive) ap->nr_active_links++;
        link->sactive |= 1u << qc->tag;
    } else {
        ap->nr_active_links++;
        link->active_tag = qc->tag;
    }
    // Recorded as in flight before the checks below, because the error path goes through
    // ata_qc_complete, which takes back exactly this bookkeeping.
    qc->flags |= ATA_QCFLAG_ACTIVE;
    ap->qc_active |= 1u << qc->tag;
    if (ata_is_data(prot) && (!qc->sg || !qc->n_elem || !qc->nbytes)) {
        qc->err_mask |= AC_ERR_SYSTEM;
        goto err;
    }
    // Some controllers move even PIO data by DMA, which ATA_FLAG_PIO_DMA marks; their PIO commands
    // need a mapped list as well.
    if (ata_is_dma(prot) || ((ap->flags & ATA_FLAG_PIO_DMA) && ata_is_data(prot)))
        if (ata_sg_setup(qc)) {
            qc->err_mask |= AC_ERR_SYSTEM;
            goto err;
        }
    // Returns with the command still in flight. It is not lost: the abort inside gives it to the
    // error handler.
    if (__builtin_expect(qc->dev->flags & ATA_DFLAG_SLEEPING, 0)) return ata_qc_issue_sleeping(link);
    ap->ops->qc_prep(qc);
    // The error mask is the driver's answer whether the command was started. A non-zero one takes
    // the same way out as the checks above.
    qc->err_mask |= ap->ops->qc_issue(qc);
    if (qc->err_mask) goto err;
    return;
err:
    ata_qc_complete(qc);
}

namespace {

// Commands that change what the device says of itself: the error handler
// reads its identity again, and the SCSI side follows (cache type).
void ata_verify_config_change(ata_qc* qc) {
    switch (qc->tf.command) {
    case ATA_CMD_SET_FEATURES:
        // Masking bit 7 makes one comparison cover both turning the write cache on (0x02) and
        // turning it off (0x82).
        if ((qc->tf.feature & 0x7f) != SETFEATURES_WC_ON) return;
        break;
    case ATA_CMD_INIT_DEV_PARAMS:
    case ATA_CMD_SET_MULTI: break;
    default: return;
    }
    ata_device* dev = qc->dev;
    dev->link->eh_info.dev_action[dev->devno] |= act_revalidate;
    ata_port_schedule_eh(qc->ap);
}

}  // namespace

// Decides who finishes a command that has ended. Internal commands go to their waiting issuer even
// when they failed, other failures to the error handler, and the rest are finished here. Callers
// set err_mask first, since it alone marks a failure.
void ata_qc_complete(ata_qc* qc) {
    if (qc->err_mask) qc->flags |= ATA_QCFLAG_FAILED;
    // Internal commands are finished by their issuer, and prove nothing of
    // the transfer mode: they are the error handler's own probes.
    if (qc->tag == ATA_TAG_INTERNAL) {
        fill_result_tf(qc);
        __ata_qc_complete(qc);
        return;
    }
    // The rest that failed go to the error handler, which finishes them.
    if (qc->flags & ATA_QCFLAG_FAILED) {
        fill_result_tf(qc);
        ata_qc_schedule_eh(qc);
        return;
    }
    ata_device* dev = qc->dev;
    if (qc->flags & ATA_QCFLAG_RESULT_TF) fill_result_tf(qc);
    // A sleeping device answers nothing until a reset wakes it.
    if (qc->tf.command == ATA_CMD_SLEEP) dev->flags |= ATA_DFLAG_SLEEPING;
    ata_verify_config_change(qc);
    // Data that went through proves the transfer mode (a PIO command
    // proves nothing of a device that moves its data by DMA).
    if (__builtin_expect(dev->flags & ATA_DFLAG_DUBIOUS_XFER, 0) && ata_is_data(qc->tf.protocol) &&
        !((qc->tf.protocol == prot_pio || qc->tf.protocol == prot_atapi_pio) && dev->xfer_shift != ATA_SHIFT_PIO))
        dev->flags &= ~ATA_DFLAG_DUBIOUS_XFER;
    __ata_qc_complete(qc);
}

// Takes the mask of commands the controller still has and completes those that have dropped out of
// it. Returns how many were completed. With 0x0f in flight and 0x05 still active, the difference
// is 0x0a, so tags 1 and 3 are completed.
int ata_qc_complete_multiple(ata_port* ap, u32 qc_active) {
    u32 done_mask = ap->qc_active ^ qc_active;
    // A bit set in the controller's mask but not in the port's would be a command nobody issued.
    // With 0x0f in flight and 0x10 reported, the call fails before it completes anything.
    if (done_mask & qc_active) {
        ata_port_err(ap, "illegal qc_active transition (%08x->%08x)\n", ap->qc_active, qc_active);
        return -EINVAL;
    }
    int nr_done = 0;
    // Works on a copy of the difference, since each completion changes the port's own mask.
    while (done_mask) {
        u32 tag = u32(__builtin_ctz(done_mask));
        ata_qc* qc = ata_qc_from_tag(ap, tag);
        // No command is returned for some tags, and those are not counted; the bit is still
        // cleared below, or the loop would not end.
        if (qc) {
            ata_qc_complete(qc);
            nr_done++;
        }
        done_mask &= ~(1u << tag);
    }
    return nr_done;
}

namespace {
void ata_qc_complete_internal(ata_qc* qc) { complete(static_cast<completion*>(qc->private_data)); }
}  // namespace

// Runs one command and waits for it, so it must be called where sleeping is allowed and without
// the port's lock. On return *tf holds the device's registers instead of the command, and the
// result is an error mask, 0 for success. A timeout of 0, otherwise in milliseconds, selects the
// default.
u32 ata_exec_internal_sg(ata_device* dev, ata_tf* tf, const u8* cdb, int dma_dir, scatterlist* sgl,
                         unsigned n_elem, unsigned long timeout) {
    ata_link* link = dev->link;
    ata_port* ap = link->ap;
    // On this function's stack, so the command must be finished before the function returns; the
    // timeout branch below makes sure of that.
    completion wait;
    init_completion(&wait);
    ata_qc* qc;
    u32 preempted_tag, preempted_sactive, preempted_qc_active;
    int preempted_nr;
    {
        spin_irqsave_guard g(ap->lock);
        if (ap->pflags & ATA_PFLAG_FROZEN) return AC_ERR_SYSTEM;
        // The reserved tag, so that the command never meets a queued one's.
        const u32 tag = ap->ops->error_handler ? ATA_TAG_INTERNAL : 0;
        qc = __ata_qc_from_tag(ap, tag);
        qc->tag = tag;
        qc->scsicmd = nullptr;
        qc->ap = ap;
        qc->dev = dev;
        qc->flags = 0;
        qc->err_mask = 0;
        qc->sg = nullptr;
        qc->n_elem = qc->orig_n_elem = 0;
        qc->nbytes = qc->extrabytes = 0;
        qc->sect_size = ATA_SECT_SIZE;
        qc->dma_dir = dma_dir;
        memset(&qc->result_tf, 0, sizeof(qc->result_tf));
        qc->result_tf.command = ATA_DRDY;
        // The error handler issues commands while failed ones are still recorded as in flight.
        // Those records are set aside so that this command finds an idle link, and are put back at
        // the end.
        preempted_tag = link->active_tag;
        preempted_sactive = link->sactive;
        preempted_nr = ap->nr_active_links;
        preempted_qc_active = ap->qc_active;
        link->active_tag = ATA_TAG_POISON;
        link->sactive = 0;
        ap->nr_active_links = 0;
        ap->qc_active = 0;
        qc->tf = *tf;
        if (cdb) memcpy(qc->cdb, cdb, 16);
        // A bridge that needs the direction told reads it from the feature.
        if (tf->protocol == prot_atapi_dma && (dev->flags & ATA_DFLAG_DMADIR) && dma_dir == DMA_FROM_DEVICE)
            qc->tf.feature |= 0x04;
        qc->flags |= ATA_QCFLAG_RESULT_TF;
        if (dma_dir != DMA_NONE && sgl && n_elem) {
            u32 buflen = 0;
            scatterlist* sg = sgl;
            // The byte count is taken from the list itself. ata_qc_issue fails a data command
            // whose count is 0.
            for (unsigned i = 0; i < n_elem && sg; i++, sg = sg_next(sg)) buflen += sg->data_len;
            ata_sg_init(qc, sgl, n_elem);
            qc->nbytes = buflen;
        }
        qc->private_data = &wait;
        qc->complete_fn = ata_qc_complete_internal;
        ata_qc_issue(qc);
    }
    // Saved now, because *tf is overwritten with the result before the opcode is needed for the
    // timeout bookkeeping.
    const u8 command = tf->command;
    bool default_timeout = false;
    if (!timeout) {
        if (ata_probe_timeout > 0) {
            // Seconds to milliseconds, capped where the product would overflow 32 bits: 4294966
            // still multiplies, 4294967 and above become the largest value.
            timeout = unsigned(ata_probe_timeout) < ~0u / 1000 ? unsigned(ata_probe_timeout) * 1000 : ~0u;
        } else {
            timeout = ata_internal_cmd_timeout(dev, command);
            default_timeout = true;
        }
    }
    // When the caller is the host's error handler, it gives up its ownership for the length of the
    // wait and takes it back afterwards, so other ports of the host are not held up by one slow
    // device.
    bool eh_owner = ap->host->eh_owner == current;
    if (eh_owner) ata_eh_release(ap);
    // A result of 0 means that the time ran out. If the command failed inside ata_qc_issue, the
    // completion is already signalled and the wait returns at once.
    unsigned long left = wait_for_completion_timeout(&wait, msecs_to_jiffies(unsigned(timeout)));
    if (eh_owner) ata_eh_acquire(ap);
    // A polled command's task must not run on into the recovery.
    ata_sff_flush_pio_task(ap);
    if (!left) {
        // The lock settles the race with a late interrupt: either the command has been finished
        // and the active flag is clear, or it is finished here and no completion can slip in
        // between.
        spin_irqsave_guard g(ap->lock);
        // Still in flight (a late completion may have finished it since):
        // freezing the port aborts it, which finishes it as failed; a
        // port without an error handler finishes it here.
        if (qc->flags & ATA_QCFLAG_ACTIVE) {
            qc->err_mask |= AC_ERR_TIMEOUT;
            if (ap->ops->error_handler) ata_port_freeze(ap);
            else ata_qc_complete(qc);
            ata_dev_warn(dev, "qc timeout (cmd 0x%x)\n", command);
        }
    }
    // Called after the command has ended in whatever way, so the driver can put its engine back in
    // order.
    if (ap->ops->post_internal_cmd) ap->ops->post_internal_cmd(qc);
    if (qc->flags & ATA_QCFLAG_FAILED) {
        // Turns the status register into an error mask. A failure without a known cause becomes
        // AC_ERR_OTHER, and that bit is removed again once a more precise one is there: callers
        // compare the result with AC_ERR_DEV for equality, so an extra bit would change their
        // decision.
        if (qc->result_tf.command & (ATA_ERR | ATA_DF)) qc->err_mask |= AC_ERR_DEV;
        if (!qc->err_mask) qc->err_mask |= AC_ERR_OTHER;
        if (qc->err_mask & ~AC_ERR_OTHER) qc->err_mask &= ~AC_ERR_OTHER;
    }
    u32 err_mask;
    {
        spin_irqsave_guard g(ap->lock);
        *tf = qc->result_tf;
        err_mask = qc->err_mask;
        ata_qc_free(qc);
        // Restores what was set aside at the start, under the same lock, so that the recovery goes
        // on with its original picture of the commands in flight.
        link->active_tag = preempted_tag;
        link->sactive = preempted_sactive;
        ap->nr_active_links = preempted_nr;
        ap->qc_active = preempted_qc_active;
    }
    // The next try of a command that ran out of its default time gets longer.
    if ((err_mask & AC_ERR_TIMEOUT) && default_timeout) ata_internal_cmd_timed_out(dev, command);
    return err_mask;
}

// Wraps a plain buffer in a one-entry list for ata_exec_internal_sg. The list can live on this
// stack because the call does not return before the command is over. The buffer itself is mapped
// for DMA and has to be kernel memory fit for that.
u32 ata_exec_internal(ata_device* dev, ata_tf* tf, const u8* cdb, int dma_dir, void* buf, u32 buflen,
                      unsigned long timeout) {
    scatterlist sgent;
    scatterlist* sg = nullptr;
    unsigned n_elem = 0;
    // A data command without its buffer goes without a list, and the
    // issue path fails it.
    if (dma_dir != DMA_NONE && !WARN_ON(!buf)) {
        sg_init_one(&sgent, buf, buflen);
        sg = &sgent;
        n_elem = 1;
    }
    return ata_exec_internal_sg(dev, tf, cdb, dma_dir, sg, n_elem, timeout);
}

// Sends SET FEATURES with the subcommand in the feature register and its argument in the count
// register. Its fixed 15 seconds are not a default timeout, so an expiry does not lengthen later
// tries.
u32 ata_do_set_features(ata_device* dev, u8 subcmd, u8 action) {
    ata_tf tf;
    ata_tf_init(dev, &tf);
    tf.command = ATA_CMD_SET_FEATURES;
    tf.feature = subcmd;
    tf.flags |= ATA_TFLAG_ISADDR | ATA_TFLAG_DEVICE;
    tf.protocol = prot_nodata;
    tf.nsect = action;
    return ata_exec_internal(dev, &tf, nullptr, DMA_NONE, nullptr, 0, 15000);
}

// Reads sectors of 512 bytes, starting at the given page of a log, into a buffer that must hold
// them all. The 48-bit form is needed because the count has 16 bits. The return value is an error
// mask, not an errno.
u32 ata_read_log_page(ata_device* dev, u8 log, u8 page, void* buf, unsigned sectors) {
    ata_tf tf;
    ata_tf_init(dev, &tf);
    tf.command = ATA_CMD_READ_LOG_EXT;
    tf.lbal = log;
    tf.lbam = page;
    tf.nsect = u8(sectors);
    tf.hob_nsect = u8(sectors >> 8);
    tf.flags |= ATA_TFLAG_ISADDR | ATA_TFLAG_LBA48 | ATA_TFLAG_DEVICE;
    tf.protocol = prot_pio;
    return ata_exec_internal(dev, &tf, nullptr, DMA_FROM_DEVICE, buf, sectors * ATA_SECT_SIZE, 0);
}

// ---------------------------------------------------------------- identify

namespace {

// INITIALIZE DEVICE PARAMETERS: the geometry an old drive is to translate
// with (heads 1-16, sectors 1-255).
u32 ata_dev_init_params(ata_device* dev, u16 heads, u16 sectors) {
    // Values the registers cannot express are refused before anything is sent. This includes zeros
    // taken from an identity that reports no geometry.
    if (sectors < 1 || sectors > 255 || heads < 1 || heads > 16) return AC_ERR_INVALID;
    ata_tf tf;
    ata_tf_init(dev, &tf);
    tf.command = ATA_CMD_INIT_DEV_PARAMS;
    tf.flags |= ATA_TFLAG_ISADDR | ATA_TFLAG_DEVICE;
    tf.protocol = prot_nodata;
    tf.nsect = u8(sectors);
    // The highest head number is sent and not the number of heads, so 16 heads fit in four bits as
    // 15.
    tf.device |= u8((heads - 1) & 0x0f);
    u32 err_mask = ata_exec_internal(dev, &tf, nullptr, DMA_NONE, nullptr, 0, 0);
    // A drive that refuses it translates by itself.
    if (err_mask == AC_ERR_DEV && (tf.feature & ATA_ABORTED)) err_mask = 0;
    return err_mask;
}

}  // namespace

// Asks a device who it is and corrects the class if the answer shows another one. It returns
// -ENOENT when there seems to be no device and other errors when there is one that failed.
// *p_class changes on success and for an unsupported enclosure bridge; the latter returns 0
// without filling id.
int ata_dev_read_id(ata_device* dev, u32* p_class, u32 flags, u16* id) {
    ata_port* ap = dev->link->ap;
    // The class asked for is remembered, since cls changes with a fallback and an enclosure bridge
    // has to be recognised after being asked as a disk.
    const u32 given = *p_class;
    u32 cls = given;
    // Each of the two retries can happen once, and so can the one after setting the geometry, so
    // the loop through the label ends even with a device that gives the same answer for ever.
    bool may_fallback = true, tried_spinup = false;
    ata_tf tf;
    const char* reason;
    u32 err_mask = 0;
    int rc;
    if (ap->msg_enable & (1u << 5)) pr_debug("ata%u.%02u: %s: ENTER\n", ap->print_id, dev->link->pmp + dev->devno, __func__);
retry:
    // Needed on each pass, because the previous command left the device's registers in tf.
    ata_tf_init(dev, &tf);
    switch (cls) {
    case class_semb:
        // An enclosure bridge is asked as a disk; most have no such face.
        cls = class_ata;
        [[fallthrough]];
    case class_ata:
    case class_zac: tf.command = ATA_CMD_ID_ATA; break;
    case class_atapi: tf.command = ATA_CMD_ID_ATAPI; break;
    default:
        rc = -ENODEV;
        reason = "unsupported class";
        goto err_out;
    }
    tf.protocol = prot_pio;
    tf.flags |= ATA_TFLAG_ISADDR | ATA_TFLAG_DEVICE | ATA_TFLAG_POLLING;
    // Read into the port's line-aligned buffer: the words the device
    // writes must share no cache line with the device's other fields.
    err_mask = ap->ops->read_id ? ap->ops->read_id(dev, &tf, reinterpret_cast<u16*>(ap->sector_buf))
                                : ata_exec_internal(dev, &tf, nullptr, DMA_FROM_DEVICE, ap->sector_buf, ATA_SECT_SIZE, 0);
    if (err_mask) {
        // This hint ends the probe quietly: the port looks empty, so no warning is printed.
        if (err_mask & AC_ERR_NODEV_HINT) {
            pr_debug("ata%u.%02u: NODEV after polling detection\n", ap->print_id, dev->link->pmp + dev->devno);
            return -ENOENT;
        }
        if (given == class_semb) {
            ata_dev_info(dev, "IDENTIFY failed on device w/ SEMB sig, disabled\n");
            *p_class = class_semb_unsupported;
            return 0;
        }
        // A device whose signature lied aborts the wrong IDENTIFY: ask the
        // other one once.
        if (err_mask == AC_ERR_DEV && (tf.feature & ATA_ABORTED)) {
            if (may_fallback) {
                // Switches between the disk and the packet command. After a second abort neither
                // is understood and the slot is taken as empty.
                cls = cls == class_atapi ? u32(class_ata) : u32(class_atapi);
                may_fallback = false;
                goto retry;
            }
            pr_debug("ata%u.%02u: both IDENTIFYs aborted, assuming NODEV\n", ap->print_id,
                     dev->link->pmp + dev->devno);
            return -ENOENT;
        }
        rc = -EIO;
        reason = "I/O error";
        goto err_out;
    }
    if (dev->quirks & quirk_dump_id) {
        pr_debug("ata%u.%02u: dumping IDENTIFY data, class=%u may_fallback=%d tried_spinup=%d\n", ap->print_id,
                 dev->link->pmp + dev->devno, cls, may_fallback, tried_spinup);
        print_hex_dump(KERN_DEBUG, "", DUMP_PREFIX_OFFSET, 16, 2, ap->sector_buf, ATA_SECT_SIZE, true);
    }
    // The words arrive little-endian, as the processor keeps them.
    if (reinterpret_cast<u8*>(id) != ap->sector_buf) memcpy(id, ap->sector_buf, ATA_SECT_SIZE);
    // The device has answered, so its class is settled. An abort on a later pass, after spin-up or
    // geometry setting, must not send it to the other command.
    may_fallback = false;
    // Set once for both checks that follow; they jump straight to the error exit.
    rc = -EINVAL;
    reason = "device reports invalid type";
    if (cls == class_ata || cls == class_zac) {
        // The identity must agree with the command that produced it: a disk says it is ATA or
        // CompactFlash, and a packet device must not say it is ATA.
        if (!ata_id_is_ata(id) && !ata_id_is_cfa(id)) goto err_out;
    } else if (ata_id_is_ata(id)) {
        goto err_out;
    }
    // Powered up in standby: the drive spins up on request, and one that
    // said its identity was incomplete is asked again.
    if (!tried_spinup && (id[2] == 0x37c8 || id[2] == 0x738c)) {
        tried_spinup = true;
        err_mask = ata_do_set_features(dev, SETFEATURES_SPINUP, 0);
        // For 0x738c the identity just read is complete, so a failed spin-up is ignored and the
        // data used. For 0x37c8 the data is incomplete, so a failure is an error and a success
        // leads to another read.
        if (err_mask && id[2] != 0x738c) {
            rc = -EIO;
            reason = "SPINUP failed";
            goto err_out;
        }
        if (id[2] == 0x37c8) goto retry;
    }
    // Old drives answer by geometry only once told which to use.
    if ((flags & ATA_READID_POSTRESET) && (cls == class_ata || cls == class_zac) &&
        (ata_id_major_version(id) < 4 || !ata_id_has_lba(id))) {
        err_mask = ata_dev_init_params(dev, id[3], id[6]);
        if (err_mask) {
            rc = -EIO;
            reason = "INIT_DEV_PARAMS failed";
            goto err_out;
        }
        // Cleared so that the next pass does not set the geometry again. The identity is read once
        // more because the current translation in it has changed.
        flags &= ~ATA_READID_POSTRESET;
        goto retry;
    }
    *p_class = cls;
    return 0;
err_out:
    if (ap->msg_enable & 8) ata_dev_warn(dev, "failed to IDENTIFY (%s, err_mask=0x%x)\n", reason, err_mask);
    return rc;
}

// Tells whether the device in a slot is still the one configured there, by class, model and serial
// number. The firmware revision is not compared, so a device updated in place still counts as the
// same. Returns 1 for the same, 0 otherwise.
int ata_dev_same_device(ata_device* dev, u32 new_class, const u16* new_id) {
    if (dev->class_ != new_class) {
        ata_dev_info(dev, "class mismatch %d != %d\n", int(dev->class_), int(new_class));
        return 0;
    }
    unsigned char model[2][41], serial[2][21];
    ata_id_c_string(dev->id, model[0], 27, sizeof model[0]);
    ata_id_c_string(new_id, model[1], 27, sizeof model[1]);
    ata_id_c_string(dev->id, serial[0], 10, sizeof serial[0]);
    ata_id_c_string(new_id, serial[1], 10, sizeof serial[1]);
    if (strcmp(reinterpret_cast<char*>(model[0]), reinterpret_cast<char*>(model[1]))) {
        ata_dev_info(dev, "model number mismatch '%s' != '%s'\n", model[0], model[1]);
        return 0;
    }
    if (strcmp(reinterpret_cast<char*>(serial[0]), reinterpret_cast<char*>(serial[1]))) {
        ata_dev_info(dev, "serial number mismatch '%s' != '%s'\n", serial[0], serial[1]);
        return 0;
    }
    return 1;
}

// Read into the port's buffer, so that a failed or different read leaves
// the device's own identity as it was.
int ata_dev_reread_id(ata_device* dev, u32 flags) {
    u32 cls = dev->class_;
    // This is the very buffer ata_dev_read_id reads into, which is why that function tests for
    // equal addresses before it copies.
    u16* id = reinterpret_cast<u16*>(dev->link->ap->sector_buf);
    int rc = ata_dev_read_id(dev, &cls, flags, id);
    if (rc) return rc;
    if (!ata_dev_same_device(dev, cls, id)) return -ENODEV;
    memcpy(dev->id, id, sizeof(dev->id));
    return 0;
}

namespace {

// Devices known to need quirks, by model and firmware revision (shell
// patterns on the whole string; no revision pattern: any). The first
// matching row decides, so a row of no quirks shields its models from
// the broader rows after it.
struct ata_blacklist_entry {
    const char* model_num;
    const char* model_rev;
    u32 quirks;
};
// Order carries meaning: narrow rows stand before broad ones. A model Micron_M550 with revision
// MU01 stops at its own row and gets both trim quirks; with MU02 that row does not match, and the
// search goes on to Micron*, which gives just quirk_zero_after_trim.
constexpr ata_blacklist_entry ata_device_blacklist[] = {
    {"WDC AC11000H", nullptr, quirk_nodma},
    {"WDC AC22100H", nullptr, quirk_nodma},
    {"WDC AC32500H", nullptr, quirk_nodma},
    {"WDC AC33100H", nullptr, quirk_nodma},
    {"WDC AC31600H", nullptr, quirk_nodma},
    {"WDC AC32100H", "24.09P07", quirk_nodma},
    {"WDC AC23200L", "21.10N21", quirk_nodma},
    {"Compaq CRD-8241B", nullptr, quirk_nodma},
    {"CRD-8400B", nullptr, quirk_nodma},
    {"CRD-848[02]B", nullptr, quirk_nodma},
    {"CRD-84", nullptr, quirk_nodma},
    {"SanDisk SDP3B", nullptr, quirk_nodma},
    {"SanDisk SDP3B-64", nullptr, quirk_nodma},
    {"SANYO CD-ROM CRD", nullptr, quirk_nodma},
    {"HITACHI CDR-8", nullptr, quirk_nodma},
    {"HITACHI CDR-8[34]35", nullptr, quirk_nodma},
    {"Toshiba CD-ROM XM-6202B", nullptr, quirk_nodma},
    {"TOSHIBA CD-ROM XM-1702BC", nullptr, quirk_nodma},
    {"CD-532E-A", nullptr, quirk_nodma},
    {"E-IDE CD-ROM CR-840", nullptr, quirk_nodma},
    {"CD-ROM Drive/F5A", nullptr, quirk_nodma},
    {"WPI CDD-820", nullptr, quirk_nodma},
    {"SAMSUNG CD-ROM SC-148C", nullptr, quirk_nodma},
    {"SAMSUNG CD-ROM SC", nullptr, quirk_nodma},
    {"ATAPI CD-ROM DRIVE 40X MAXIMUM", nullptr, quirk_nodma},
    {"_NEC DV5800A", nullptr, quirk_nodma},
    {"SAMSUNG CD-ROM SN-124", "N001", quirk_nodma},
    {"Seagate STT20000A", nullptr, quirk_nodma},
    {" 2GB ATA Flash Disk", "ADMA428M", quirk_nodma},
    {"Config  Disk", nullptr, quirk_disable},
    {"TORiSAN DVD-ROM DRD-N216", nullptr, quirk_max_sec_128},
    {"QUANTUM DAT    DAT72-000", nullptr, quirk_atapi_mod16_dma},
    {"Slimtype DVD A  DS8A8SH", nullptr, quirk_max_sec_lba48},
    {"Slimtype DVD A  DS8A9SH", nullptr, quirk_max_sec_lba48},
    {"WDC WD740ADFD-00", nullptr, quirk_noncq},
    {"WDC WD740ADFD-00NLR1", nullptr, quirk_noncq},
    {"FUJITSU MHT2060BH", nullptr, quirk_noncq},
    {"Maxtor *", "BANC*", quirk_noncq},
    {"Maxtor 7V300F0", "VA111630", quirk_noncq},
    {"ST380817AS", "3.42", quirk_noncq},
    {"ST3160023AS", "3.42", quirk_noncq},
    {"OCZ CORE_SSD", "02.10104", quirk_noncq},
    {"ST31500341AS", "SD1[5-9]", quirk_noncq | quirk_firmware_warn},
    {"ST31000333AS", "SD1[5-9]", quirk_noncq | quirk_firmware_warn},
    {"ST3640[36]23AS", "SD1[5-9]", quirk_noncq | quirk_firmware_warn},
    {"ST3320[68]13AS", "SD1[5-9]", quirk_noncq | quirk_firmware_warn},
    {"ST1000LM024 HN-M101MBB", "2AR10001", quirk_broken_fpdma_aa},
    {"ST1000LM024 HN-M101MBB", "2BA30001", quirk_broken_fpdma_aa},
    {"HTS541060G9SA00", "MB3OC60D", quirk_noncq},
    {"HTS541080G9SA00", "MB4OC60D", quirk_noncq},
    {"HTS541010G9SA00", "MBZOC60D", quirk_noncq},
    {"C300-CTFDDAC128MAG", "0001", quirk_noncq},
    {"HDS724040KLSA80", "KFAOA20N", quirk_broken_hpa},
    {"WDC WD3200JD-00KLB0", "WD-WCAMR1130137", quirk_broken_hpa},
    {"WDC WD2500JD-00HBB0", "WD-WMAL71490727", quirk_broken_hpa},
    {"MAXTOR 6L080L4", "A93.0500", quirk_broken_hpa},
    {"OCZ-VERTEX", "1.30", quirk_broken_hpa},
    {"ST340823A", nullptr, quirk_hpa_size},
    {"ST320413A", nullptr, quirk_hpa_size},
    {"ST310211A", nullptr, quirk_hpa_size},
    {"QUANTUM FIREBALLlct10 05", "A03.0900", quirk_ivb},
    {"TSSTcorp CDDVDW SH-S202[HJN]", "SB0[01]", quirk_ivb},
    {"MTRON MSP-SATA*", nullptr, quirk_bridge_ok},
    {"BUFFALO HD-QSU2/R5", nullptr, quirk_bridge_ok},
    {"WD My Book", nullptr, quirk_limit_1_5gbps},
    {"Seagate FreeAgent GoFlex", nullptr, quirk_limit_1_5gbps},
    {"PIONEER DVD-RW  DVRTD08", nullptr, quirk_nosetxfer},
    {"PIONEER DVD-RW  DVRTD08A", nullptr, quirk_nosetxfer},
    {"PIONEER DVD-RW  DVR-215", nullptr, quirk_nosetxfer},
    {"PIONEER DVD-RW  DVR-212D", nullptr, quirk_nosetxfer},
    {"PIONEER DVD-RW  DVR-216D", nullptr, quirk_nosetxfer},
    {"Micron_M500*", nullptr, quirk_no_ncq_trim | quirk_zero_after_trim},
    {"Crucial_CT*M500*", nullptr, quirk_no_ncq_trim | quirk_zero_after_trim},
    {"Micron_M5[15]0*", "MU01", quirk_no_ncq_trim | quirk_zero_after_trim},
    {"Crucial_CT*M550*", "MU01", quirk_no_ncq_trim | quirk_zero_after_trim},
    {"Crucial_CT*MX100*", "MU01", quirk_no_ncq_trim | quirk_zero_after_trim},
    {"Samsung SSD 850 PRO*", nullptr, quirk_no_ncq_trim | quirk_zero_after_trim},
    {"INTEL*SSDSC2MH*", nullptr, 0},
    {"Micron*", nullptr, quirk_zero_after_trim},
    {"Crucial*", nullptr, quirk_zero_after_trim},
    {"INTEL*SSD*", nullptr, quirk_zero_after_trim},
    {"SSD*INTEL*", nullptr, quirk_zero_after_trim},
    {"Samsung*SSD*", nullptr, quirk_zero_after_trim},
    {"SAMSUNG*SSD*", nullptr, quirk_zero_after_trim},
    {"ST[1248][0248]0[FH]*", nullptr, quirk_zero_after_trim},
    {"WDC WD800JD-*", nullptr, quirk_wd_broken_lpm},
    {"WDC WD1200JD-*", nullptr, quirk_wd_broken_lpm},
    {"WDC WD1600JD-*", nullptr, quirk_wd_broken_lpm},
    {"WDC WD2000JD-*", nullptr, quirk_wd_broken_lpm},
    {"WDC WD2500JD-*", nullptr, quirk_wd_broken_lpm},
    {"WDC WD3000JD-*", nullptr, quirk_wd_broken_lpm},
    {"WDC WD3200JD-*", nullptr, quirk_wd_broken_lpm},
};

}  // namespace

// Returns the quirks of the first row that matches, or 0. Model and revision have lost their
// padding blanks, so the patterns are written without them. The result is computed from the
// identity alone and leaves out quirks added to the device by other means.
u32 ata_dev_blacklisted(const ata_device* dev) {
    unsigned char model[41], rev[9];
    ata_id_c_string(dev->id, model, 27, sizeof model);
    ata_id_c_string(dev->id, rev, 23, sizeof rev);
    for (const ata_blacklist_entry& e : ata_device_blacklist) {
        if (!glob_match(e.model_num, reinterpret_cast<const char*>(model))) continue;
        if (e.model_rev && !glob_match(e.model_rev, reinterpret_cast<const char*>(rev))) continue;
        return e.quirks;
    }
    return 0;
}

namespace {

// Words 83 and 87 carry the bit pattern 01 on top when the feature words are valid; without that,
// the bits of words 82 and 85 mean nothing. The feature has to be both supported (82) and enabled
// (85).
bool ata_id_hpa_enabled(const u16* id) {
    return (id[83] & 0xc000) == 0x4000 && (id[87] & 0xc000) == 0x4000 && (id[85] & (1u << 10)) &&
           (id[82] & (1u << 10));
}

// The address registers of a result, in the 48-bit or the 28-bit form.
u64 ata_tf_to_lba(const ata_tf* tf, bool lba48) {
    u64 lba = u64(tf->lbah) << 16 | u64(tf->lbam) << 8 | tf->lbal;
    if (lba48) return lba | u64(tf->hob_lbah) << 40 | u64(tf->hob_lbam) << 32 | u64(tf->hob_lbal) << 24;
    return lba | u64(tf->device & 0x0f) << 24;
}

// The error mask of a READ NATIVE MAX ADDRESS (EXT); the native size in
// *native and the error register in *error.
u32 ata_read_native_max_address(ata_device* dev, u64* native, u8* error) {
    const bool lba48 = ata_id_has_lba48(dev->id);
    ata_tf tf;
    ata_tf_init(dev, &tf);
    tf.command = lba48 ? ATA_CMD_READ_NATIVE_MAX_EXT : ATA_CMD_READ_NATIVE_MAX;
    tf.flags |= ATA_TFLAG_ISADDR | ATA_TFLAG_DEVICE | (lba48 ? u32(ATA_TFLAG_LBA48) : 0u);
    tf.protocol = prot_nodata;
    tf.device |= ATA_LBA;
    u32 err_mask = ata_exec_internal(dev, &tf, nullptr, DMA_NONE, nullptr, 0, 0);
    *error = tf.feature;
    if (err_mask) return err_mask;
    *native = ata_tf_to_lba(&tf, lba48) + 1;
    // The device returns its last address, which the line above turns into a count: last address
    // 999 means 1000 sectors. Drives with this quirk already return the count, so the one is taken
    // off again.
    if (dev->quirks & quirk_hpa_size) (*native)--;
    return 0;
}

// Sets the highest address the device will accept, so new_sectors must be at least 1. The count
// register stays 0, which asks for a setting that is not kept over a power cycle.
u32 ata_set_max_sectors(ata_device* dev, u64 new_sectors, u8* error) {
    const bool lba48 = ata_id_has_lba48(dev->id);
    const u64 addr = new_sectors - 1;
    ata_tf tf;
    ata_tf_init(dev, &tf);
    tf.command = lba48 ? ATA_CMD_SET_MAX_EXT : ATA_CMD_SET_MAX;
    tf.flags |= ATA_TFLAG_ISADDR | ATA_TFLAG_DEVICE | (lba48 ? u32(ATA_TFLAG_LBA48) : 0u);
    tf.protocol = prot_nodata;
    tf.lbal = u8(addr);
    tf.lbam = u8(addr >> 8);
    tf.lbah = u8(addr >> 16);
    if (lba48) {
        tf.hob_lbal = u8(addr >> 24);
        tf.hob_lbam = u8(addr >> 32);
        tf.hob_lbah = u8(addr >> 40);
    } else {
        tf.device |= u8((addr >> 24) & 0x0f);
    }
    tf.device |= ATA_LBA;
    u32 err_mask = ata_exec_internal(dev, &tf, nullptr, DMA_NONE, nullptr, 0, 0);
    *error = tf.feature;
    return err_mask;
}

// The host protected area: its native size is recorded, and the area is
// unlocked when asked to be; a device that refuses the commands is left
// as it is from then on.
int ata_hpa_resize(ata_device* dev) {
    const bool print_info = dev->link->eh_context.i.flags & ehi_printinfo;
    const bool unlock = ata_ignore_hpa || (dev->flags & ATA_DFLAG_UNLOCK_HPA);
    // The capacity the device admits to now; a native size above it means that an area is hidden.
    const u64 sectors = ata_id_n_sectors(dev->id);
    if ((dev->class_ != class_ata && dev->class_ != class_zac) || !ata_id_has_lba(dev->id) ||
        !ata_id_hpa_enabled(dev->id) || (dev->quirks & quirk_broken_hpa))
        return 0;
    u64 native = 0;
    u8 error = 0;
    u32 err_mask = ata_read_native_max_address(dev, &native, &error);
    if (err_mask) {
        ata_dev_warn(dev, "failed to read native max address (err_mask=0x%x)\n", err_mask);
        const bool aborted = err_mask == AC_ERR_DEV && (error & ATA_ABORTED);
        // Marking the quirk makes a later configuration skip the area. An abort is a clear refusal
        // and configuration goes on. Any other error is returned; if no unlocking was wanted, the
        // quirk set here keeps the retry from failing on the same command.
        if (aborted || !unlock) {
            ata_dev_warn(dev, "HPA support seems broken, skipping HPA handling\n");
            dev->quirks |= quirk_broken_hpa;
        }
        return aborted ? 0 : -EIO;
    }
    dev->n_native_sectors = native;
    // Nothing to unlock, or not allowed to: the sizes are at most reported. A native size below
    // the current one is contradictory and earns a warning, but no action.
    if (native <= sectors || !unlock) {
        if (print_info && native > sectors)
            ata_dev_info(dev, "HPA detected: current %llu, native %llu\n", static_cast<unsigned long long>(sectors),
                         static_cast<unsigned long long>(native));
        else if (print_info && native < sectors)
            ata_dev_warn(dev, "native sectors (%llu) is smaller than sectors (%llu)\n",
                         static_cast<unsigned long long>(native), static_cast<unsigned long long>(sectors));
        return 0;
    }
    err_mask = ata_set_max_sectors(dev, native, &error);
    if (err_mask) {
        ata_dev_warn(dev, "failed to set max address (err_mask=0x%x)\n", err_mask);
        if (err_mask == AC_ERR_DEV && (error & (ATA_ABORTED | ATA_IDNF))) {
            ata_dev_warn(dev, "device aborted resize (%llu -> %llu), skipping HPA handling\n",
                         static_cast<unsigned long long>(sectors), static_cast<unsigned long long>(native));
            dev->quirks |= quirk_broken_hpa;
            return 0;
        }
        return -EIO;
    }
    // The stored identity still has the old capacity, from which ata_dev_configure computes
    // n_sectors, so it has to be refreshed before returning.
    int rc = ata_dev_reread_id(dev, 0);
    if (rc) {
        ata_dev_err(dev, "failed to re-read IDENTIFY data after HPA resizing\n");
        return rc;
    }
    if (print_info)
        ata_dev_info(dev, "HPA unlocked: %llu -> %llu, native %llu\n", static_cast<unsigned long long>(sectors),
                     static_cast<unsigned long long>(ata_id_n_sectors(dev->id)),
                     static_cast<unsigned long long>(native));
    return 0;
}

}  // namespace

// Derives all settings of a device from its identity and runs again after each revalidation. It
// returns 0 also when it disables the device; a negative value makes the error handler try again.
// The order matters: quirks first, then the hidden area, then the reset of old results, then the
// limits.
int ata_dev_configure(ata_device* dev) {
    ata_port* ap = dev->link->ap;
    ata_eh_ctx* ehc = &dev->link->eh_context;
    bool print_info = ehc->i.flags & ehi_printinfo;
    // Points at the stored identity and not at a copy, so the data that ata_hpa_resize reads anew
    // is what the rest of the function sees.
    const u16* id = dev->id;
    if (!ata_dev_enabled(dev)) return 0;
    // Quirks are added and not replaced, so those found at run time, such as a broken hidden area,
    // survive a new configuration.
    dev->quirks |= ata_dev_blacklisted(dev);
    ata_force_horkage(dev);
    if (dev->quirks & quirk_disable) {
        ata_dev_info(dev, "unsupported device, disabling\n");
        ata_dev_disable(dev);
        return 0;
    }
    if (dev->class_ == class_atapi && (!atapi_enabled || (ap->flags & ATA_FLAG_NO_ATAPI))) {
        ata_dev_warn(dev, "WARNING: ATAPI is %s, device ignored\n",
                     atapi_enabled ? "not supported with this driver" : "disabled");
        ata_dev_disable(dev);
        return 0;
    }
    // A device that fails at more than 1.5 Gbps: the error handler resets
    // the link at the lower speed and configures the device again.
    if ((dev->quirks & quirk_limit_1_5gbps) && sata_scr_valid(dev->link) && dev->link->sata_spd_limit > 1) {
        // The limit is a bit mask of speeds, in which 1 leaves 1.5 Gbps alone. A link that already
        // runs at that speed needs no reset, and configuration goes on with the limit in force.
        dev->link->sata_spd_limit = 1;
        if (dev->link->sata_spd > 1) {
            ata_dev_info(dev, "applying link speed limit horkage to %s\n", sata_spd_string(1));
            return -EAGAIN;
        }
    }
    // Bits 1 to 3 of word 76 list the supported link speeds; a value of 2 means 1.5 Gbps alone.
    // The quirk thus strikes just the oldest drives among the models listed.
    if ((dev->quirks & quirk_wd_broken_lpm) && (id[76] & 0x0e) == 2) dev->quirks |= quirk_nolpm;
    if (dev->quirks & quirk_nolpm) {
        ata_dev_warn(dev, "LPM support broken, forcing max_power\n");
        ap->target_lpm_policy = ATA_LPM_MAX_POWER;
    }
    if (int rc = ata_hpa_resize(dev)) return rc;
    // What an earlier run concluded is dropped before the identity is read again, so a capability
    // the device no longer reports does not linger.
    dev->flags &= ~ATA_DFLAG_CFG_MASK;
    dev->n_sectors = 0;
    dev->cylinders = dev->heads = dev->sectors = 0;
    dev->multi_count = 0;
    dev->max_sectors = 0;
    dev->cdb_len = 0;
    unsigned long xfer_mask = ata_id_xfermask(id);
    unsigned char fwrevbuf[9], modelbuf[41];
    ata_id_c_string(id, fwrevbuf, 23, sizeof(fwrevbuf));
    ata_id_c_string(id, modelbuf, 27, sizeof(modelbuf));
    if (dev->class_ == class_ata || dev->class_ == class_zac) {
        char revbuf[8];
        const int major = ata_id_major_version(id);
        // Trusted-computing (DRM) drives may refuse parts of the medium.
        bool drm;
        if (ata_id_is_cfa(id)) {
            snprintf(revbuf, sizeof(revbuf), "CFA");
            drm = id[162] & 1;
        } else {
            snprintf(revbuf, sizeof(revbuf), "ATA-%d", major);
            drm = major >= 8 && (id[48] & 0xc000) == 0x4000 && (id[48] & 1);
        }
        if (drm) ata_dev_warn(dev, "supports DRM functions and may not be fully accessible\n");
        dev->n_sectors = ata_id_n_sectors(id);
        if ((id[47] >> 8) == 0x80 && (id[59] & 0x100)) {
            u32 max = id[47] & 0xff, cnt = id[59] & 0xff;
            // The current multiple count is accepted if it and the maximum are powers of two and
            // it does not exceed the maximum. Words 0x8010 and 0x0110 give 16 of at most 16; a
            // count of 3 fails, since 3 & 2 is not 0, and multi_count stays 0.
            if (max && cnt && !(max & (max - 1)) && !(cnt & (cnt - 1)) && cnt <= max) dev->multi_count = cnt;
        }
        if (ata_id_has_lba(id)) {
            const char* lba_desc = "LBA";
            dev->flags |= ATA_DFLAG_LBA;
            if (ata_id_has_lba48(id)) {
                dev->flags |= ATA_DFLAG_LBA48;
                lba_desc = "LBA48";
                // The extended flush is needed once the drive has sectors beyond the reach of
                // 28-bit addresses, from 2^28 sectors or 128 GiB on.
                if (dev->n_sectors >= (1ull << 28) && ata_id_has_flush_ext(id)) dev->flags |= ATA_DFLAG_FLUSH_EXT;
            }
            char ncq_desc[24] = "";
            if (ata_id_has_ncq(id)) {
                unsigned hdepth = ap->host->n_tags;
                unsigned ddepth = ata_id_queue_depth(id);
                if (dev->quirks & quirk_noncq) {
                    snprintf(ncq_desc, sizeof(ncq_desc), "NCQ (not used)");
                } else {
                    // A host that cannot queue shows a depth of 0.
                    if (ap->flags & ATA_FLAG_NCQ) {
                        // NCQ that was turned off for this device stays off through a new
                        // configuration.
                        if (!(dev->flags & ATA_DFLAG_NCQ_OFF)) dev->flags |= ATA_DFLAG_NCQ;
                    } else {
                        hdepth = 0;
                    }
                    // The smaller depth decides. A drive whose depth the host can match shows one
                    // number; a host depth of 31 and a drive depth of 32 show as 31/32.
                    if (hdepth >= ddepth) snprintf(ncq_desc, sizeof(ncq_desc), "NCQ (depth %u)", ddepth);
                    else snprintf(ncq_desc, sizeof(ncq_desc), "NCQ (depth %u/%u)", hdepth, ddepth);
                }
            }
            if (print_info) {
                ata_dev_info(dev, "%s: %s, %s, max %s\n", revbuf, modelbuf, fwrevbuf, ata_mode_string(xfer_mask));
                ata_dev_info(dev, "%llu sectors, multi %u: %s %s\n", static_cast<unsigned long long>(dev->n_sectors),
                             dev->multi_count, lba_desc, ncq_desc);
            }
            // DevSleep, with the timing the drive asks for when it says.
            dev->flags &= ~ATA_DFLAG_DEVSLP;
            memset(dev->devslp_timing, 0, sizeof(dev->devslp_timing));
            if (ata_id_has_devslp(id)) {
                dev->flags |= ATA_DFLAG_DEVSLP;
                // The port's buffer can be used here because id refers to the device's own copy. A
                // failed read is not an error: the timing stays zero and DevSleep stays marked as
                // supported.
                u32 err_mask = ata_read_log_page(dev, ATA_LOG_IDENTIFY_DEVICE, ATA_LOG_SATA_SETTINGS, ap->sector_buf, 1);
                if (err_mask)
                    pr_debug("ata%u.%02u: failed to get Identify Device Data, Emask 0x%x\n", ap->print_id,
                             dev->link->pmp + dev->devno, err_mask);
                else
                    memcpy(dev->devslp_timing, ap->sector_buf + ATA_LOG_DEVSLP_OFFSET, ATA_LOG_DEVSLP_SIZE);
            }
        } else {
            // The default geometry, replaced below by the current translation if the drive marks
            // it valid and none of its values is 0. ata_build_rw_tf refuses requests while heads
            // or sectors are 0.
            dev->cylinders = id[1];
            dev->heads = id[3];
            dev->sectors = id[6];
            if ((id[53] & 1) && id[54] && id[55] && id[56]) {
                dev->cylinders = id[54];
                dev->heads = id[55];
                dev->sectors = id[56];
            }
            if (print_info) {
                ata_dev_info(dev, "%s: %s, %s, max %s\n", revbuf, modelbuf, fwrevbuf, ata_mode_string(xfer_mask));
                ata_dev_info(dev, "%llu sectors, multi %u, CHS %u/%u/%u\n",
                             static_cast<unsigned long long>(dev->n_sectors), dev->multi_count, dev->cylinders,
                             dev->heads, dev->sectors);
            }
        }
        dev->cdb_len = 16;
    } else if (dev->class_ == class_atapi) {
        // The two low bits of word 0 give the packet size: 0 is 12 bytes and 1 is 16. The other
        // two values are undefined, and the device is rejected.
        u32 len = id[0] & 3;
        if (len > 1) {
            if (ap->msg_enable & 8) ata_dev_warn(dev, "unsupported CDB len\n");
            return -EINVAL;
        }
        dev->cdb_len = len ? 16 : 12;
        const char* an_desc = "";
        const char* cdb_intr_desc = "";
        const char* dmadir_desc = "";
        // Behind a multiplier the notification register must be there
        // to tell which port a notification came from.
        u32 sntf;
        // The register's value is not used; the read just proves that the register is there. It is
        // attempted only when a multiplier is attached, since without one the source of a
        // notification is not in doubt.
        if (atapi_an && (ap->flags & ATA_FLAG_AN) && ata_id_has_atapi_an(id) &&
            (!sata_pmp_attached(ap) || !sata_scr_read(&ap->link, SCR_NOTIFICATION, &sntf))) {
            u32 err_mask = ata_do_set_features(dev, SETFEATURES_SATA_ENABLE, SATA_AN);
            if (err_mask) {
                // Not fatal: without notifications the device works as before, and the flag stays
                // clear.
                ata_dev_err(dev, "failed to enable ATAPI AN (err_mask=0x%x)\n", err_mask);
            } else {
                dev->flags |= ATA_DFLAG_AN;
                an_desc = ", ATAPI AN";
            }
        }
        // The device interrupts when it wants the packet.
        if ((id[0] & 0x60) == 0x20) {
            dev->flags |= ATA_DFLAG_CDB_INTR;
            cdb_intr_desc = ", CDB intr";
        }
        if (atapi_dmadir || (dev->quirks & quirk_atapi_dmadir) ||
            (ata_id_major_version(id) >= 7 && (id[62] & (1u << 15)))) {
            dev->flags |= ATA_DFLAG_DMADIR;
            dmadir_desc = ", DMADIR";
        }
        if (print_info)
            ata_dev_info(dev, "ATAPI: %s, %s, max %s%s%s%s\n", modelbuf, fwrevbuf, ata_mode_string(xfer_mask),
                         cdb_intr_desc, an_desc, dmadir_desc);
    }
    // The starting value, which the steps below lower or raise. Their order decides: the tape rule
    // and the quirk for long transfers replace a bridge's limit.
    dev->max_sectors = (dev->flags & ATA_DFLAG_LBA48) ? 65535 : 256;
    // A parallel device behind a SATA bridge: what most bridges manage.
    if (ap->cbl == ATA_CBL_SATA && !ata_id_is_sata(id) && !(ata_dev_blacklisted(dev) & quirk_bridge_ok)) {
        ata_dev_info(dev, "applying bridge limits\n");
        // 0x3f keeps UDMA modes 0 to 5, so UDMA/100 is the fastest left.
        dev->udma_mask &= 0x3f;
        dev->max_sectors = 256;
    }
    // A tape moves large blocks and leaves ERR standing after a command.
    if (dev->class_ == class_atapi && ((id[0] >> 8) & 0x1f) == 1) {
        dev->max_sectors = 65535;
        dev->quirks |= quirk_stuck_err;
    }
    if (dev->quirks & quirk_max_sec_128) dev->max_sectors = min(128u, unsigned(dev->max_sectors));
    if (dev->quirks & quirk_max_sec_lba48) dev->max_sectors = 65535;
    // Called after the general rules, so the driver can tighten what they arrived at.
    if (ap->ops->dev_config) ap->ops->dev_config(dev);
    if (print_info) {
        if (dev->quirks & quirk_diagnostic) {
            ata_dev_warn(dev, "Drive reports diagnostics failure. This may indicate a drive\n");
            ata_dev_warn(dev, "fault or invalid emulation. Contact drive vendor for information.\n");
        }
        if (dev->quirks & quirk_firmware_warn) {
            ata_dev_warn(dev, "WARNING: device requires firmware update to be fully functional\n");
            ata_dev_warn(dev, "         contact the vendor or visit the drive maker's support pages\n");
        }
    }
    return 0;
}

namespace {
// Isolates the highest set bit: 0x1f gives 0x10. A zero mask is answered separately, as the
// builtin is undefined for it.
unsigned long ata_fastest(unsigned long mask) { return mask ? 1ul << (31 - __builtin_clzl(mask)) : 0; }
}  // namespace

// Takes one step off what both ends allow; the next mode setting uses
// what is left.
int ata_down_xfermask_limit(ata_device* dev, unsigned sel) {
    ata_port* ap = dev->link->ap;
    unsigned long id_mask = ata_id_xfermask(dev->id);
    // Starts from the modes both ends really share. The stored mask alone may still hold modes
    // that were never possible, and removing one of those would change nothing.
    unsigned long pio = (id_mask & 0x7f) & ap->pio_mask & dev->pio_mask;
    unsigned long mwdma = ((id_mask >> ATA_SHIFT_MWDMA) & 0x1f) & ap->mwdma_mask & dev->mwdma_mask;
    unsigned long udma = ((id_mask >> ATA_SHIFT_UDMA) & 0xff) & ap->udma_mask & dev->udma_mask;
    const unsigned long old_pio = pio, old_mwdma = mwdma, old_udma = udma;
    switch (sel & ~ATA_DNXFER_QUIET) {
    case ATA_DNXFER_PIO:
        if (!pio) return -ENOENT;
        pio &= ~ata_fastest(pio);
        break;
    case ATA_DNXFER_DMA:
        if (udma) {
            udma &= ~ata_fastest(udma);
            // The last UDMA mode is not given up for MWDMA in this step; the caller learns that
            // DMA cannot go lower. From 0x3f, one step leaves 0x1f, UDMA/66.
            if (!udma) return -ENOENT;
        } else if (mwdma) {
            mwdma &= ~ata_fastest(mwdma);
            if (!mwdma) return -ENOENT;
        }
        break;
    case ATA_DNXFER_40C:
        // Modes 0 to 2, up to UDMA/33, are what a 40-wire cable carries.
        udma &= 0x7;
        break;
    case ATA_DNXFER_FORCE_PIO0:
        pio &= 0x1;
        mwdma = udma = 0;
        break;
    case ATA_DNXFER_FORCE_PIO:
        mwdma = udma = 0;
        break;
    default:
        BUG();
    }
    // PIO must remain, since a device is given a PIO mode even if it uses DMA. A step that changed
    // nothing also counts as failure, or the caller could repeat it without end.
    if (!pio || (pio == old_pio && mwdma == old_mwdma && udma == old_udma)) return -ENOENT;
    if (!(sel & ATA_DNXFER_QUIET)) {
        char buf[32];
        unsigned long dma = udma << ATA_SHIFT_UDMA | mwdma << ATA_SHIFT_MWDMA;
        if (dma)
            snprintf(buf, sizeof(buf), "%s:%s", ata_mode_string(dma), ata_mode_string(pio));
        else
            snprintf(buf, sizeof(buf), "%s", ata_mode_string(pio));
        ata_dev_warn(dev, "limiting speed to %s\n", buf);
    }
    dev->pio_mask = pio;
    dev->mwdma_mask = mwdma;
    dev->udma_mask = udma;
    return 0;
}

// Picks the fastest mode both ends allow and sets it on each device.
namespace {

// The fastest mode of a packed transfer mask, or 0xff.
u8 ata_xfer_mask2mode(unsigned long mask) {
    // 0xff stands for no mode; ata_do_set_mode tests for this value.
    if (!mask) return 0xff;
    unsigned bit = 31 - unsigned(__builtin_clzl(mask));
    // Translates a bit position into the code that SET FEATURES uses: bit 17 is five above the
    // first UDMA bit and becomes XFER_UDMA_0 + 5. Positions past the eight UDMA modes have no
    // code.
    if (bit >= ATA_SHIFT_UDMA) return bit - ATA_SHIFT_UDMA < 8 ? u8(XFER_UDMA_0 + bit - ATA_SHIFT_UDMA) : 0xff;
    if (bit >= ATA_SHIFT_MWDMA) return u8(XFER_MW_DMA_0 + bit - ATA_SHIFT_MWDMA);
    return u8(XFER_PIO_0 + bit);
}

// Relies on the mode codes rising from PIO over MWDMA to UDMA. The value 0xff would pass for UDMA,
// so callers sort it out first.
unsigned ata_xfer_mode2shift(u8 mode) {
    return mode >= XFER_UDMA_0 ? ATA_SHIFT_UDMA : mode >= XFER_MW_DMA_0 ? ATA_SHIFT_MWDMA : ATA_SHIFT_PIO;
}

// A device that says its cable has 80 wires.
bool ata_dev_reports_80wire(const ata_device* dev) {
    // Drives with this quirk are believed on bit 13 alone, without the validity bits that the
    // normal test also demands.
    if (dev->quirks & quirk_ivb) return dev->id[93] & (1u << 13);
    return ata_id_is_sata(dev->id) || (dev->id[93] & 0xe000) == 0x6000;
}

// The port's knowledge of its cable comes first. If it is unknown, the drives are asked, and a
// single one that reports 80 wires settles the matter for the port; without such a report the
// slower cable is assumed.
bool ata_is_40wire(ata_device* dev) {
    ata_port* ap = dev->link->ap;
    if (ap->cbl == ATA_CBL_PATA40) return true;
    if (ap->cbl == ATA_CBL_PATA80 || ap->cbl == ATA_CBL_PATA40_SHORT || ap->cbl == ATA_CBL_SATA) return false;
    ata_for_each_edge_link(link, ap) {
        for (const ata_device& d : link->device)
            if (ata_dev_enabled(&d) && ata_dev_reports_80wire(&d)) return false;
    }
    return true;
}

// The modes a device may use: what the controller, the device, its
// identity, its cable and its neighbour allow, then what the user forced.
void ata_dev_xfermask(ata_device* dev) {
    ata_link* link = dev->link;
    ata_port* ap = link->ap;
    ata_host* host = ap->host;
    const unsigned long id_mask = ata_id_xfermask(dev->id);
    unsigned long pio = ap->pio_mask & dev->pio_mask & (id_mask & 0x7f);
    unsigned long mwdma = ap->mwdma_mask & dev->mwdma_mask & ((id_mask >> ATA_SHIFT_MWDMA) & 0x1f);
    unsigned long udma = ap->udma_mask & dev->udma_mask & ((id_mask >> ATA_SHIFT_UDMA) & 0xff);
    // Two devices on one cable: neither gets the fastest PIO or MWDMA modes.
    if (ata_link_max_devices(link) == ATA_MAX_DEVICES) {
        const ata_device* pair = &link->device[1 - dev->devno];
        if (ata_dev_enabled(pair)) {
            // 0x60 is PIO5 and PIO6, and 0x18 is MWDMA3 and MWDMA4, the extra modes of
            // CompactFlash.
            pio &= ~0x60ul;
            mwdma &= ~0x18ul;
        }
    }
    // A device that interrupts for its packet cannot be served with DMA on a port whose PIO is
    // polled, so it falls under the same ban as the quirk.
    if (((ap->flags & ATA_FLAG_PIO_POLLING) && (dev->flags & ATA_DFLAG_CDB_INTR)) || (dev->quirks & quirk_nodma)) {
        mwdma = udma = 0;
        ata_dev_warn(dev, "device is on DMA blacklist, disabling DMA\n");
    }
    // On a simplex host one port at a time can do DMA. The port that claimed it in ata_do_set_mode
    // keeps it, and the others run in PIO.
    if ((host->flags & ATA_HOST_SIMPLEX) && host->simplex_claimed && host->simplex_claimed != ap) {
        mwdma = udma = 0;
        ata_dev_warn(dev, "simplex DMA is claimed by other device, disabling DMA\n");
    }
    // Without IORDY the device cannot pace the transfer: only the slow
    // PIO modes it keeps to unpaced, and no DMA.
    if (ap->flags & ATA_FLAG_NO_IORDY) {
        const u16* id = dev->id;
        // Word 67 is the shortest cycle without flow control, in nanoseconds. A value from 1 to
        // 240 allows PIO0 to PIO2; a slower, missing or invalid one leaves PIO0 and PIO1.
        pio &= (id[53] & (1u << 1)) && id[67] >= 1 && id[67] <= 240 ? 0x7 : 0x3;
        mwdma = udma = 0;
    }
    if (ap->ops->mode_filter) {
        // The driver gets the packed mask and returns the modes it accepts. It runs before the
        // cable test, so no cable warning appears for modes the driver has ruled out itself.
        unsigned long m = ap->ops->mode_filter(dev, pio | mwdma << ATA_SHIFT_MWDMA | udma << ATA_SHIFT_UDMA);
        pio = m & 0x7f;
        mwdma = (m >> ATA_SHIFT_MWDMA) & 0x1f;
        udma = (m >> ATA_SHIFT_UDMA) & 0xff;
    }
    // 0xf8 selects the modes above UDMA/33. The cable is looked into only if one of them is still
    // in play.
    if ((udma & 0xf8) && ata_is_40wire(dev)) {
        udma &= 0x7;
        ata_dev_warn(dev, "limited to UDMA/33 due to 40-wire cable\n");
    }
    // Written back, so the result also limits the next calculation; a mode removed here returns
    // after ata_dev_init has reset the masks.
    dev->pio_mask = pio;
    dev->mwdma_mask = mwdma;
    dev->udma_mask = udma;
    // A forced mode replaces the calculated one without being checked against it. Forcing UDMA
    // leaves the lower masks alone, since the fastest mode wins anyway; forcing MWDMA or PIO has
    // to clear the faster masks for the same reason.
    if (unsigned long forced = ata_force_xfermask(dev)) {
        if (forced >> ATA_SHIFT_UDMA) {
            dev->udma_mask = forced >> ATA_SHIFT_UDMA;
        } else if (forced >> ATA_SHIFT_MWDMA) {
            dev->mwdma_mask = forced >> ATA_SHIFT_MWDMA;
            dev->udma_mask = 0;
        } else {
            dev->pio_mask = forced;
            dev->mwdma_mask = dev->udma_mask = 0;
        }
    }
}

// SET FEATURES' transfer mode: a device that needs no IORDY but has it is
// set to the default PIO mode with IORDY off; one without it is told
// nothing.
u32 ata_dev_set_xfermode(ata_device* dev) {
    ata_tf tf;
    ata_tf_init(dev, &tf);
    tf.command = ATA_CMD_SET_FEATURES;
    tf.feature = SETFEATURES_XFER;
    tf.flags |= ATA_TFLAG_ISADDR | ATA_TFLAG_DEVICE | ATA_TFLAG_POLLING;
    tf.protocol = prot_nodata;
    // With no command to send, 0 is returned, which the caller cannot tell from success and need
    // not.
    if (ata_pio_need_iordy(dev)) tf.nsect = dev->xfer_mode;
    else if (dev->id[49] & (1u << 11)) tf.nsect = 0x01;
    else return 0;
    return ata_exec_internal(dev, &tf, nullptr, DMA_NONE, nullptr, 0, 15000);
}

// Whether a device error after SET FEATURES is only the device refusing
// to be told a mode it runs anyway.
bool ata_xfer_dev_err_ignored(const ata_device* dev) {
    const u16* id = dev->id;
    if (dev->xfer_shift == ATA_SHIFT_PIO) {
        // CompactFlash cards may refuse the command in PIO modes and still work.
        if (ata_id_is_cfa(id)) return true;
        // Up to PIO2 no pacing by the device is needed, so a very old device or one without IORDY
        // runs correctly without having been told.
        if (dev->pio_mode <= XFER_PIO_0 + 2 && (ata_id_major_version(id) == 0 || !(id[49] & (1u << 11)))) return true;
    }
    // Bit 8 of word 63 says that MWDMA0 is already the selected mode.
    if (dev->xfer_shift == ATA_SHIFT_MWDMA && dev->dma_mode == XFER_MW_DMA_0 && (id[63] & (1u << 8))) return true;
    // The refusal is also accepted if the wanted mode is the fastest one the identity lists.
    return dev->xfer_mode == ata_xfer_mask2mode(ata_id_xfermask(id));
}

// Tells one device its mode and then checks it by reading its identity again. xfer_mode and
// xfer_shift must be set by ata_do_set_mode beforehand, and the controller must be programmed for
// them.
int ata_dev_set_mode(ata_device* dev) {
    ata_port* ap = dev->link->ap;
    ata_eh_ctx* ehc = &dev->link->eh_context;
    const char* suffix = "";
    u32 err_mask = 0;
    // This flag steers ata_build_rw_tf and ata_rwcmd_protocol: with it set, reads and writes use
    // PIO commands and no queuing.
    if (dev->xfer_shift == ATA_SHIFT_PIO) dev->flags |= ATA_DFLAG_PIO;
    else dev->flags &= ~ATA_DFLAG_PIO;
    // Skipping is possible on a true SATA path alone, where the transfer mode has no effect on the
    // wire.
    if ((dev->quirks & quirk_nosetxfer) && (ap->flags & ATA_FLAG_SATA) && ata_id_is_sata(dev->id)) {
        suffix = " (SET_XFERMODE skipped)";
    } else {
        if (dev->quirks & quirk_nosetxfer)
            ata_dev_warn(dev, "NOSETXFER but PATA detected - can't skip SETXFER, might malfunction\n");
        err_mask = ata_dev_set_xfermode(dev);
    }
    // A device error may still turn out harmless and is judged below; timeouts and other failures
    // end the attempt here.
    if (err_mask & ~AC_ERR_DEV) goto fail;
    {
        ehc->i.flags |= ehi_post_setmode;
        // Done even after a device error, since the judgement that follows reads the refreshed
        // identity. The flag around the call marks the revalidation as part of mode setting and is
        // cleared again on both outcomes.
        int rc = ata_dev_revalidate(dev, class_unknown, 0);
        ehc->i.flags &= ~ehi_post_setmode;
        if (rc) return rc;
    }
    if (err_mask & AC_ERR_DEV) {
        if (!ata_xfer_dev_err_ignored(dev)) goto fail;
        suffix = " (device error ignored)";
    }
    // Rebuilds the bit of the packed mask from shift and mode. For XFER_UDMA_0 + 5 the offset is
    // 5, and with the UDMA shift of 12 it is bit 17, printed as UDMA/100.
    ata_dev_info(dev, "configured for %s%s\n",
                 ata_mode_string(1ul << (dev->xfer_shift + dev->xfer_mode -
                                         (dev->xfer_shift == ATA_SHIFT_UDMA    ? XFER_UDMA_0
                                          : dev->xfer_shift == ATA_SHIFT_MWDMA ? XFER_MW_DMA_0
                                                                               : XFER_PIO_0))),
                 suffix);
    return 0;
fail:
    ata_dev_err(dev, "failed to set xfermode (err_mask=0x%x)\n", err_mask);
    return -EIO;
}

}  // namespace

// Tells whether the device has to pace the current PIO mode. The tests run from exceptions to the
// rule: a resetting port or a controller without IORDY says no, modes above PIO2 need it, and
// slower ones use it if the device has it.
int ata_pio_need_iordy(const ata_device* dev) {
    const ata_port* ap = dev->link->ap;
    if (ap->pflags & ATA_PFLAG_RESETTING) return 0;
    if (ap->flags & ATA_FLAG_NO_IORDY) return 0;
    if (ata_id_is_cfa(dev->id) && (dev->pio_mode == XFER_PIO_0 + 5 || dev->pio_mode == XFER_PIO_0 + 6)) return 0;
    if (dev->pio_mode > XFER_PIO_0 + 2) return 1;
    return (dev->id[49] & (1u << 11)) ? 1 : 0;
}

// Works in passes over the link: choose modes for all devices, program the controller for PIO,
// then for DMA, and finally tell the devices. The passes are separate because two devices can
// share one cable, whose timing must be ready for both before either switches. On failure
// *r_failed names the device; otherwise it is untouched.
int ata_do_set_mode(ata_link* link, ata_device** r_failed) {
    ata_port* ap = link->ap;
    ata_device* dev = nullptr;
    bool used_dma = false, found = false;
    int rc = 0;
    for (ata_device& d : link->device) {
        if (!ata_dev_enabled(&d)) continue;
        ata_dev_xfermask(&d);
        d.pio_mode = ata_xfer_mask2mode(d.pio_mask);
        // "libata.dma": bit 0 disks, bit 1 packet devices, bit 2 CompactFlash.
        const int dma_class = d.class_ == class_atapi ? 2 : ata_id_is_cfa(d.id) ? 4 : 1;
        d.dma_mode = (libata_dma_mask & dma_class)
                         ? ata_xfer_mask2mode(d.mwdma_mask << ATA_SHIFT_MWDMA | d.udma_mask << ATA_SHIFT_UDMA)
                         : 0xff;
        used_dma |= d.dma_mode != 0xff;
        found = true;
    }
    if (!found) return 0;
    for (ata_device& d : link->device) {
        if (!ata_dev_enabled(&d)) continue;
        // PIO is required even of a device that will use DMA, as its identity is read with PIO
        // commands.
        if (d.pio_mode == 0xff) {
            ata_dev_warn(&d, "no PIO support\n");
            dev = &d;
            rc = -EINVAL;
            goto out;
        }
        // PIO is entered as the mode for now; the next loop replaces it for devices that have a
        // DMA mode, so those without one keep it.
        d.xfer_mode = d.pio_mode;
        d.xfer_shift = ATA_SHIFT_PIO;
        if (ap->ops->set_piomode) ap->ops->set_piomode(ap, &d);
    }
    for (ata_device& d : link->device) {
        if (!ata_dev_enabled(&d) || d.dma_mode == 0xff) continue;
        d.xfer_mode = d.dma_mode;
        d.xfer_shift = ata_xfer_mode2shift(d.dma_mode);
        if (ap->ops->set_dmamode) ap->ops->set_dmamode(ap, &d);
    }
    for (ata_device& d : link->device) {
        if (!ata_dev_enabled(&d)) continue;
        rc = ata_dev_set_mode(&d);
        if (rc) {
            dev = &d;
            goto out;
        }
    }
    // Claimed after all devices accepted their modes, so a failed attempt does not shut the other
    // ports out of DMA.
    if (used_dma && (ap->host->flags & ATA_HOST_SIMPLEX)) ap->host->simplex_claimed = ap;
out:
    if (rc) *r_failed = dev;
    return rc;
}
