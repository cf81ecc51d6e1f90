// Logical units and commands: command allocation with a reserve per host,
// the final step of a finished command, serial numbers, queue depth and
// queue-full tracking, unit references, lookup and iteration, VPD pages and
// the supported-opcode query.
#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/genhd.h>
#include <ulvek/panic.h>
#include <ulvek/jiffies.h>
#include <ulvek/kernel.h>
#include <ulvek/module.h>
#include <ulvek/mutex.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "scsi_priv.h"
#include <ulvek/export.h>

namespace {

// Command records and their 96-byte sense buffers. Hosts share one pool;
// a template with driver data behind each command has a pool of its own,
// named after the driver, while any of its hosts lives.
struct scsi_host_cmd_pool {
    kmem_cache* cmd_slab;
    kmem_cache* sense_slab;
    unsigned users;    // guards: host_cmd_pool_mutex
    char* cmd_name;    // a template's pool: "%s_cmd" and "%s_sense"
    char* sense_name;
};
constinit scsi_host_cmd_pool scsi_cmd_pool = {};
DEFINE_MUTEX(host_cmd_pool_mutex);

size_t cmd_record_size(const scsi_host* h) { return sizeof(scsi_command) + h->hostt->cmd_size; }
scsi_host_cmd_pool* pool_of(const scsi_host* h) { return static_cast<scsi_host_cmd_pool*>(h->cmd_pool); }

scsi_command* alloc_record(scsi_host* h, gfp_t gfp) {
    scsi_host_cmd_pool* pool = pool_of(h);
    auto* c = static_cast<scsi_command*>(kmem_cache_zalloc(pool->cmd_slab, gfp));
    if (!c) return nullptr;
    c->sense_buffer = static_cast<u8*>(kmem_cache_alloc(pool->sense_slab, gfp));
    if (!c->sense_buffer) {
        kmem_cache_free(pool->cmd_slab, c);
        return nullptr;
    }
    return c;
}

void free_record(scsi_host* h, scsi_command* c) {
    scsi_host_cmd_pool* pool = pool_of(h);
    kmem_cache_free(pool->sense_slab, c->sense_buffer);
    kmem_cache_free(pool->cmd_slab, c);
}

void free_template_pool(scsi_driver_template* t, scsi_host_cmd_pool* pool) {
    kfree(pool->cmd_name);
    kfree(pool->sense_name);
    kfree(pool);
    t->cmd_pool = nullptr;
}

// The pool a host's commands come from, made when it has no users yet.
scsi_host_cmd_pool* scsi_get_host_cmd_pool(scsi_host* h) {
    auto* t = const_cast<scsi_driver_template*>(h->hostt);
    scsi_host_cmd_pool* pool = &scsi_cmd_pool;
    const char* cmd_name = "scsi_cmd_cache";
    const char* sense_name = "scsi_sense_cache";
    if (t->cmd_size) {
        pool = static_cast<scsi_host_cmd_pool*>(t->cmd_pool);
        if (!pool) {
            const char* name = t->proc_name ? t->proc_name : t->name;
            pool = static_cast<scsi_host_cmd_pool*>(kzalloc(sizeof(*pool), GFP_KERNEL));
            if (!pool) return nullptr;
            t->cmd_pool = pool;
            pool->cmd_name = kasprintf(GFP_KERNEL, "%s_cmd", name);
            pool->sense_name = kasprintf(GFP_KERNEL, "%s_sense", name);
            if (!pool->cmd_name || !pool->sense_name) {
                free_template_pool(t, pool);
                return nullptr;
            }
        }
        cmd_name = pool->cmd_name;
        sense_name = pool->sense_name;
    }
    if (!pool->users) {
        pool->cmd_slab = kmem_cache_create(cmd_name, cmd_record_size(h), 0, SLAB_HWCACHE_ALIGN, nullptr);
        pool->sense_slab = kmem_cache_create(sense_name, SCSI_SENSE_BUFFERSIZE, 0, SLAB_HWCACHE_ALIGN, nullptr);
        if (!pool->cmd_slab || !pool->sense_slab) {
            if (pool->cmd_slab) kmem_cache_destroy(pool->cmd_slab);
            if (pool->sense_slab) kmem_cache_destroy(pool->sense_slab);
            pool->cmd_slab = pool->sense_slab = nullptr;
            if (pool != &scsi_cmd_pool) free_template_pool(t, pool);
            return nullptr;
        }
    }
    pool->users++;
    return pool;
}

void scsi_put_host_cmd_pool(scsi_host* h) {
    scsi_host_cmd_pool* pool = pool_of(h);
    if (--pool->users) return;
    kmem_cache_destroy(pool->cmd_slab);
    kmem_cache_destroy(pool->sense_slab);
    pool->cmd_slab = pool->sense_slab = nullptr;
    if (pool != &scsi_cmd_pool) free_template_pool(const_cast<scsi_driver_template*>(h->hostt), pool);
}

}  // namespace

scsi_command* scsi_get_command(scsi_device* s, gfp_t gfp) {
    scsi_host* h = s->host;
    scsi_command* c = alloc_record(h, gfp);
    if (!c) {
        // The host's reserve keeps one command going without memory.
        spin_irqsave_guard g(&h->free_list_lock);
        if (list_empty(&h->free_list)) return nullptr;
        c = list_first_entry(&h->free_list, scsi_command, list);
        list_del_init(&c->list);
        u8* sense = c->sense_buffer;
        memset(c, 0, cmd_record_size(h));
        c->sense_buffer = sense;
    }
    c->device = s;
    INIT_LIST_HEAD(&c->list);
    INIT_LIST_HEAD(&c->eh_entry);
    INIT_DELAYED_WORK(&c->abort_work, scmd_eh_abort_handler);
    {
        spin_irqsave_guard g(&s->list_lock);
        list_add_tail(&c->list, &s->cmd_list);
    }
    c->jiffies_at_alloc = jiffies;
    return c;
}

void scsi_put_command(scsi_command* c) {
    scsi_device* s = c->device;
    scsi_host* h = s->host;
    {
        spin_irqsave_guard g(&s->list_lock);
        BUG_ON(list_empty(&c->list));
        list_del_init(&c->list);
    }
    BUG_ON(delayed_work_pending(&c->abort_work));
    {
        spin_irqsave_guard g(&h->free_list_lock);
        if (list_empty(&h->free_list)) {
            list_add(&c->list, &h->free_list);
            return;
        }
    }
    free_record(h, c);
}

int scsi_setup_command_freelist(scsi_host* h) {
    {
        mutex_guard g(&host_cmd_pool_mutex);
        h->cmd_pool = scsi_get_host_cmd_pool(h);
        if (!h->cmd_pool) return -ENOMEM;
    }
    scsi_command* c = alloc_record(h, h->unchecked_isa_dma ? gfp_zone_dma : GFP_KERNEL);
    if (!c) {
        scsi_destroy_command_freelist(h);
        return -ENOMEM;
    }
    list_add(&c->list, &h->free_list);
    return 0;
}

void scsi_destroy_command_freelist(scsi_host* h) {
    // Released once: by a failed registration or by the host's release.
    if (!h->cmd_pool) return;
    while (!list_empty(&h->free_list)) {
        scsi_command* c = list_first_entry(&h->free_list, scsi_command, list);
        list_del_init(&c->list);
        free_record(h, c);
    }
    mutex_guard g(&host_cmd_pool_mutex);
    scsi_put_host_cmd_pool(h);
    h->cmd_pool = nullptr;
}

void scsi_cmd_get_serial(scsi_host* h, scsi_command* c) {
    c->serial_number = h->cmd_serial_number++;
    if (!c->serial_number) c->serial_number = h->cmd_serial_number++;
}

void scsi_finish_command(scsi_command* c) {
    scsi_device* s = c->device;
    scsi_target* t = starget_of(s);
    scsi_host* h = s->host;
    scsi_device_unbusy(s);
    // A completion proves the path works again.
    if (atomic_read(&h->host_blocked)) atomic_set(&h->host_blocked, 0);
    if (atomic_read(&t->target_blocked)) atomic_set(&t->target_blocked, 0);
    if (atomic_read(&s->device_blocked)) atomic_set(&s->device_blocked, 0);
    if ((c->sense_buffer[0] & 0x70) == 0x70) set_driver_byte(c, DRIVER_SENSE);
    unsigned good_bytes = scsi_bufflen(c);
    request* rq = c->request;
    if (rq->type != REQ_TYPE_BLOCK_PC) {
        int old_good = static_cast<int>(good_bytes);
        auto* drv = rq->disk ? *static_cast<scsi_driver**>(rq->disk->owner_data) : nullptr;
        if (drv && drv->done) good_bytes = static_cast<unsigned>(drv->done(c));
        // A driver that took the whole length at face value leaves the residue to us.
        if (!drv || !drv->done || static_cast<int>(good_bytes) == old_good) good_bytes -= scsi_get_resid(c);
    }
    scsi_io_completion(c, good_bytes);
}

int scsi_change_queue_depth(scsi_device* s, int depth) {
    if (depth > 0) {
        blkdev_queue* q = s->request_queue;
        spin_irqsave_guard g(q->qlock);
        if (q->tag_map && blk_queue_flag(q, QF_TAGGED)) {
            if (blk_queue_resize_tags(q, depth)) return s->queue_depth;
        }
        s->queue_depth = static_cast<u16>(depth);
    }
    return s->queue_depth;
}

int scsi_track_queue_full(scsi_device* s, int depth) {
    // Events within one 16-tick window count once.
    if ((jiffies >> 4) == (s->last_queue_full_time >> 4)) return 0;
    s->last_queue_full_time = jiffies;
    if (s->last_queue_full_depth != depth) {
        s->last_queue_full_count = 1;
        s->last_queue_full_depth = static_cast<u16>(depth);
    } else {
        s->last_queue_full_count++;
    }
    if (s->last_queue_full_count <= 10) return 0;
    return scsi_change_queue_depth(s, depth);
}

int scsi_device_get(scsi_device* s) {
    if (s->sdev_state == SDEV_DEL) return -ENXIO;
    if (!get_device(&s->sdev_gendev)) return -ENXIO;
    if (!try_module_get(s->host->hostt->owner)) {
        put_device(&s->sdev_gendev);
        return -ENXIO;
    }
    return 0;
}

void scsi_device_put(scsi_device* s) {
    module_put(s->host->hostt->owner);
    put_device(&s->sdev_gendev);
}

scsi_device* __scsi_iterate_devices(scsi_host* h, scsi_device* prev) {
    scsi_device* next = nullptr;
    {
        spin_irqsave_guard g(h->host_lock);
        list_link* pos = prev ? prev->siblings.next : h->devices.next;
        for (; pos != &h->devices; pos = pos->next) {
            scsi_device* s = list_entry(pos, scsi_device, siblings);
            if (s->sdev_state == SDEV_DEL) continue;
            if (!scsi_device_get(s)) {
                next = s;
                break;
            }
        }
    }
    if (prev) scsi_device_put(prev);
    return next;
}

void starget_for_each_device(scsi_target* t, void* data, void (*fn)(scsi_device*, void*)) {
    scsi_host* h = dev_to_shost(t->dev.parent);
    scsi_device* s;
    shost_for_each_device(s, h) {
        if (s->channel == t->channel && s->id == t->id) fn(s, data);
    }
}

// The same without references, for callers that hold host_lock.
void __starget_for_each_device(scsi_target* t, void* data, void (*fn)(scsi_device*, void*)) {
    scsi_host* h = dev_to_shost(t->dev.parent);
    scsi_device* s;
    list_for_each_entry(s, &h->devices, siblings) {
        if (s->channel == t->channel && s->id == t->id) fn(s, data);
    }
}

scsi_device* __scsi_device_lookup_by_target(scsi_target* t, u64 lun) {
    scsi_device* s;
    list_for_each_entry(s, &t->devices, same_target_siblings) {
        if (s->sdev_state == SDEV_DEL) continue;
        if (s->lun == lun) return s;
    }
    return nullptr;
}

scsi_device* scsi_device_lookup_by_target(scsi_target* t, u64 lun) {
    scsi_host* h = dev_to_shost(t->dev.parent);
    spin_irqsave_guard g(h->host_lock);
    scsi_device* s = __scsi_device_lookup_by_target(t, lun);
    if (s && scsi_device_get(s)) s = nullptr;
    return s;
}

scsi_device* __scsi_device_lookup(scsi_host* h, u32 channel, u32 id, u64 lun) {
    scsi_device* s;
    list_for_each_entry(s, &h->devices, siblings) {
        if (s->channel == channel && s->id == id && s->lun == lun) return s;
    }
    return nullptr;
}

scsi_device* scsi_device_lookup(scsi_host* h, u32 channel, u32 id, u64 lun) {
    spin_irqsave_guard g(h->host_lock);
    scsi_device* s = __scsi_device_lookup(h, channel, id, lun);
    if (s && scsi_device_get(s)) s = nullptr;
    return s;
}

const char* scsi_device_type(unsigned type) {
    static constexpr const char* names[] = {
        "Direct-Access    ", "Sequential-Access", "Printer          ", "Processor        ",
        "WORM             ", "CD-ROM           ", "Scanner          ", "Optical Device   ",
        "Medium Changer   ", "Communications   ", "ASC IT8          ", "ASC IT8          ",
        "RAID             ", "Enclosure        ", "Direct-Access-RBC", "Optical card     ",
        "Bridge controller", "Object storage   ", "Automation/Drive ", "Security Manager ",
        "Direct-Access-ZBC",
    };
    if (type == 0x1e) return "Well-known LUN   ";
    if (type == 0x1f) return "No Device        ";
    if (type >= sizeof(names) / sizeof(names[0])) return "Unknown          ";
    return names[type];
}

u64 scsilun_to_int(const scsi_lun* l) {
    u64 lun = 0;
    for (unsigned k = 0; k < 4; k++)
        lun |= (static_cast<u64>(l->scsi_lun[2 * k]) << 8 | l->scsi_lun[2 * k + 1]) << (16 * k);
    return lun;
}
EXPORT_SYMBOL(scsilun_to_int);

void int_to_scsilun(u64 lun, scsi_lun* l) {
    memset(l->scsi_lun, 0, sizeof(l->scsi_lun));
    for (unsigned k = 0; k < 4; k++) {
        u64 v = lun >> (16 * k);
        l->scsi_lun[2 * k] = static_cast<u8>(v >> 8);
        l->scsi_lun[2 * k + 1] = static_cast<u8>(v);
    }
}
EXPORT_SYMBOL(int_to_scsilun);

namespace {

// One VPD page into buf: its full length (header included), or an error.
int scsi_vpd_inquiry(scsi_device* s, u8* buf, u8 page, unsigned len) {
    if (len < 4) return -EINVAL;
    u8 cmd[16] = {INQUIRY, 1, page, static_cast<u8>(len >> 8), static_cast<u8>(len), 0};
    int r = scsi_execute_req(s, cmd, DMA_FROM_DEVICE, buf, len, nullptr, 30 * HZ, 3, nullptr);
    if (r) return -EIO;
    if (buf[1] != page) return -EIO;
    return get_be16(&buf[2]) + 4;
}

// Reads a page into a buffer of its own, growing it to the reported size.
u8* read_vpd(scsi_device* s, u8 page, int* len_out) {
    int len = 255;
    for (;;) {
        auto* buf = static_cast<u8*>(kmalloc(len, GFP_KERNEL));
        if (!buf) return nullptr;
        int r = scsi_vpd_inquiry(s, buf, page, static_cast<unsigned>(len));
        if (r < 0) {
            kfree(buf);
            return nullptr;
        }
        if (r > len) {
            kfree(buf);
            len = r;
            continue;
        }
        *len_out = r;
        return buf;
    }
}

}  // namespace

int scsi_get_vpd_page(scsi_device* s, u8 page, u8* buf, int len) {
    if (s->skip_vpd_pages) return -EINVAL;
    int r = scsi_vpd_inquiry(s, buf, 0, static_cast<unsigned>(len));
    if (r < 4) return -EINVAL;
    if (page == 0) return 0;
    int i;
    for (i = 4; i < (r < len ? r : len); i++)
        if (buf[i] == page) break;
    if (i >= (r < len ? r : len) && r <= len) return -EINVAL;
    return scsi_vpd_inquiry(s, buf, page, static_cast<unsigned>(len)) < 0 ? -EINVAL : 0;
}

void scsi_attach_vpd(scsi_device* s) {
    if (s->skip_vpd_pages) return;
    int len;
    u8* list = read_vpd(s, 0, &len);
    if (!list) return;
    bool pg80 = false, pg83 = false;
    for (int i = 4; i < len; i++) {
        if (list[i] == 0x80) pg80 = true;
        if (list[i] == 0x83) pg83 = true;
    }
    kfree(list);
    if (pg80) {
        s->vpd_pg80 = read_vpd(s, 0x80, &s->vpd_pg80_len);
        if (!s->vpd_pg80) return;
    }
    if (pg83) s->vpd_pg83 = read_vpd(s, 0x83, &s->vpd_pg83_len);
}

int scsi_report_opcode(scsi_device* s, u8* buf, unsigned len, u8 opcode) {
    if (s->no_report_opcodes || s->scsi_level < SCSI_SPC_3) return -EINVAL;
    u8 cmd[16] = {MAINTENANCE_IN, MI_REPORT_SUPPORTED_OPERATION_CODES, 1, opcode};
    put_be32(len, &cmd[6]);
    memset(buf, 0, len);
    scsi_sense_hdr sshdr;
    int r = scsi_execute_req(s, cmd, DMA_FROM_DEVICE, buf, len, &sshdr, 30 * HZ, 3, nullptr);
    if (r && scsi_sense_valid(&sshdr) && sshdr.sense_key == ILLEGAL_REQUEST &&
        (sshdr.asc == 0x20 || sshdr.asc == 0x24) && sshdr.ascq == 0)
        return -EINVAL;
    return (buf[1] & 3) == 3 ? 1 : 0;
}
