// Partitions of a flash chip: each a flash device of its own that forwards
// to the master with its offset added and keeps its own ECC statistics, and
// the named parsers that find partition tables.
#include <ulvek/bug.h>
#include <ulvek/err.h>
#include <ulvek/export.h>
#include <ulvek/kernel.h>
#include <ulvek/kmod.h>
#include <ulvek/math64.h>
#include <ulvek/module.h>
#include <ulvek/mtd/mtd.h>
#include <ulvek/mtd/partitions.h>
#include <ulvek/mutex.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/spinlock.h>
#include <ulvek/string.h>
#include <ulvek/uio.h>

#include "mtdcore.h"

namespace {

// Builds flash devices that are windows onto a master chip. allocate_partition turns a table entry
// into a device whose hooks call the master's hook of the same name, shifted by the window's
// offset where they take an address inside it. Each device goes on mtd_partitions and is
// registered with the core; removal unregisters, unlinks and frees it. An erase may outlast its
// call, so part_erase shifts the request's address and mtd_part_fix_erase shifts it back at
// completion. Parsers have a list of their own under a spinlock, and parse_mtd_partitions tries
// them by name.
struct partition_device {
    mtd_device mtd;  // first, so that a partition is used wherever a device is
    mtd_device* master;
    // In bytes from the start of the master. The special OFFSET_ values of a table entry are
    // resolved in allocate_partition, so a finished partition holds a real address here.
    u64 offset;
    list_link list;  // on mtd_partitions; guards: mtd_partitions_mutex
};

constinit LIST_HEAD(mtd_partitions);  // newest first
// mtd_is_partition and mtd_get_device_size take it as well, so code that already holds it must not
// call them.
constinit DEFINE_MUTEX(mtd_partitions_mutex);
constinit LIST_HEAD(part_parsers);  // newest first
constinit DEFINE_SPINLOCK(part_parser_lock);

constexpr const char* default_mtd_part_types[] = {"cmdlinepart", "ofpart", nullptr};

// Holds only for a device that sits inside a partition_device; for a plain chip the result points
// at unrelated memory.
partition_device* part_of(mtd_device* mtd) { return container_of(mtd, partition_device, mtd); }

// The master counts ECC events for the whole chip, so its counters are copied before the read and
// this partition is credited with the difference: if the master's corrected count goes from 10 to
// 13, the partition's rises by 3.
int part_read(mtd_device* mtd, loff_t from, size_t len, size_t* retlen, u8* buf) {
    partition_device* part = part_of(mtd);
    mtd_ecc_stats stats = part->master->ecc_stats;
    int res = part->master->read(part->master, from + static_cast<loff_t>(part->offset), len, retlen, buf);
    // An uncorrectable read carries over the failed count alone; any other result, success or
    // error, carries over the corrected count.
    if (mtd_is_eccerr(res)) mtd->ecc_stats.failed += part->master->ecc_stats.failed - stats.failed;
    else mtd->ecc_stats.corrected += part->master->ecc_stats.corrected - stats.corrected;
    return res;
}

int part_point(mtd_device* mtd, loff_t from, size_t len, size_t* retlen, void** virt, phys_addr_t* phys) {
    partition_device* part = part_of(mtd);
    return part->master->point(part->master, from + static_cast<loff_t>(part->offset), len, retlen, virt, phys);
}

int part_unpoint(mtd_device* mtd, loff_t from, size_t len) {
    partition_device* part = part_of(mtd);
    return part->master->unpoint(part->master, from + static_cast<loff_t>(part->offset), len);
}

unsigned long part_get_unmapped_area(mtd_device* mtd, unsigned long len, unsigned long offset,
                                     unsigned long flags) {
    partition_device* part = part_of(mtd);
    offset += static_cast<unsigned long>(part->offset);
    return part->master->get_unmapped_area(part->master, len, offset, flags);
}

// The master checks against its own size at best, so a request that runs past the partition's end
// is refused here; otherwise it would reach the spare bytes of whatever lies behind.
int part_read_oob(mtd_device* mtd, loff_t from, mtd_oob_request* req) {
    partition_device* part = part_of(mtd);
    if (from >= static_cast<loff_t>(mtd->size)) return -EINVAL;
    if (req->data_buffer && static_cast<u64>(from) + req->length > mtd->size) return -EINVAL;
    if (req->oob_buffer) {
        // OOB_AUTO requests address only the free spare bytes, so the room per page is counted in
        // those.
        u32 per_page = req->mode == OOB_AUTO ? mtd->oob_available : mtd->oobsize;
        // Pages from the one holding from up to the end. With 512 pages of 64 spare bytes and a
        // start in page 510, two pages remain and offset plus length may reach 128.
        u64 pages = mtd_div_by_ws(mtd->size, mtd) - mtd_div_by_ws(static_cast<u64>(from), mtd);
        if (static_cast<u64>(req->oob_offset) + req->oob_length > pages * per_page) return -EINVAL;
    }
    int res = part->master->read_oob(part->master, from + static_cast<loff_t>(part->offset), req);
    if (res) {
        // Counted as one event per read, since the result tells that bits flipped but not how
        // many.
        if (mtd_is_bitflip(res)) mtd->ecc_stats.corrected++;
        if (mtd_is_eccerr(res)) mtd->ecc_stats.failed++;
    }
    return res;
}

// The protected registers belong to the chip and are not divided among its partitions, so from is
// passed on without the offset. The other protected-register hooks do the same.
int part_read_user_prot_reg(mtd_device* mtd, loff_t from, size_t len, size_t* retlen, u8* buf) {
    partition_device* part = part_of(mtd);
    return part->master->read_user_prot_reg(part->master, from, len, retlen, buf);
}

int part_get_user_prot_info(mtd_device* mtd, size_t len, size_t* retlen, otp_region_info* buf) {
    partition_device* part = part_of(mtd);
    return part->master->get_user_prot_info(part->master, len, retlen, buf);
}

int part_read_fact_prot_reg(mtd_device* mtd, loff_t from, size_t len, size_t* retlen, u8* buf) {
    partition_device* part = part_of(mtd);
    return part->master->read_fact_prot_reg(part->master, from, len, retlen, buf);
}

int part_get_fact_prot_info(mtd_device* mtd, size_t len, size_t* retlen, otp_region_info* buf) {
    partition_device* part = part_of(mtd);
    return part->master->get_fact_prot_info(part->master, len, retlen, buf);
}

int part_write(mtd_device* mtd, loff_t to, size_t len, size_t* retlen, const u8* buf) {
    partition_device* part = part_of(mtd);
    return part->master->write(part->master, to + static_cast<loff_t>(part->offset), len, retlen, buf);
}

int part_panic_write(mtd_device* mtd, loff_t to, size_t len, size_t* retlen, const u8* buf) {
    partition_device* part = part_of(mtd);
    return part->master->panic_write(part->master, to + static_cast<loff_t>(part->offset), len, retlen, buf);
}

int part_write_oob(mtd_device* mtd, loff_t to, mtd_oob_request* req) {
    partition_device* part = part_of(mtd);
    if (to >= static_cast<loff_t>(mtd->size)) return -EINVAL;
    if (req->data_buffer && static_cast<u64>(to) + req->length > mtd->size) return -EINVAL;
    return part->master->write_oob(part->master, to + static_cast<loff_t>(part->offset), req);
}

int part_write_user_prot_reg(mtd_device* mtd, loff_t from, size_t len, size_t* retlen, const u8* buf) {
    partition_device* part = part_of(mtd);
    return part->master->write_user_prot_reg(part->master, from, len, retlen, buf);
}

int part_lock_user_prot_reg(mtd_device* mtd, loff_t from, size_t len) {
    partition_device* part = part_of(mtd);
    return part->master->lock_user_prot_reg(part->master, from, len);
}

int part_writev(mtd_device* mtd, const kvec* vecs, unsigned long count, loff_t to, size_t* retlen) {
    partition_device* part = part_of(mtd);
    return part->master->writev(part->master, vecs, count, to + static_cast<loff_t>(part->offset), retlen);
}

// On success the request keeps the master's address, because the erase may still be running;
// mtd_part_fix_erase takes the offset off when it completes. On refusal no completion follows, so
// the offset is taken off here and the caller gets its request back in its own addresses.
int part_erase(mtd_device* mtd, erase_request* req) {
    partition_device* part = part_of(mtd);
    req->address += part->offset;
    int ret = part->master->erase(part->master, req);
    if (ret) {
        if (req->fail_address != FAIL_ADDRESS_UNKNOWN) req->fail_address -= part->offset;
        req->address -= part->offset;
    }
    return ret;
}

int part_lock(mtd_device* mtd, loff_t ofs, u64 len) {
    partition_device* part = part_of(mtd);
    return part->master->lock(part->master, ofs + static_cast<loff_t>(part->offset), len);
}

int part_unlock(mtd_device* mtd, loff_t ofs, u64 len) {
    partition_device* part = part_of(mtd);
    return part->master->unlock(part->master, ofs + static_cast<loff_t>(part->offset), len);
}

int part_is_locked(mtd_device* mtd, loff_t ofs, u64 len) {
    partition_device* part = part_of(mtd);
    return part->master->is_locked(part->master, ofs + static_cast<loff_t>(part->offset), len);
}

void part_sync(mtd_device* mtd) {
    partition_device* part = part_of(mtd);
    part->master->sync(part->master);
}

int part_suspend(mtd_device* mtd) {
    partition_device* part = part_of(mtd);
    return part->master->suspend(part->master);
}

void part_resume(mtd_device* mtd) {
    partition_device* part = part_of(mtd);
    part->master->resume(part->master);
}

int part_block_isreserved(mtd_device* mtd, loff_t ofs) {
    partition_device* part = part_of(mtd);
    return part->master->block_isreserved(part->master, ofs + static_cast<loff_t>(part->offset));
}

int part_block_isbad(mtd_device* mtd, loff_t ofs) {
    partition_device* part = part_of(mtd);
    return part->master->block_isbad(part->master, ofs + static_cast<loff_t>(part->offset));
}

// A block that was bad already is not counted again.
int part_block_markbad(mtd_device* mtd, loff_t ofs) {
    partition_device* part = part_of(mtd);
    mtd_device* master = part->master;
    loff_t at = ofs + static_cast<loff_t>(part->offset);
    // Asked before marking, as afterwards the answer would be yes for every block. A master
    // without block_isbad counts as answering no.
    bool was_bad = master->block_isbad && master->block_isbad(master, at) > 0;
    int res = master->block_markbad(master, at);
    if (!res && !was_bad) mtd->ecc_stats.bad_blocks++;
    return res;
}

// The name is the copy made by allocate_partition. The device must be off the list and
// unregistered, or not yet on either.
void free_partition(partition_device* p) {
    kfree(p->mtd.name);
    kfree(p);
}

// Builds a partition without listing or registering it. cur_offset is where the previous one
// ended; partno goes into messages and picks out the first partition. An ERR_PTR means that memory
// ran out, while an entry that does not fit comes back as a device of size 0.
partition_device* allocate_partition(mtd_device* master, const mtd_partition* part, int partno, u64 cur_offset) {
    partition_device* slave = static_cast<partition_device*>(kzalloc(sizeof(*slave), GFP_KERNEL));
    char* name = kstrdup(part->name, GFP_KERNEL);
    if (!slave || !name) {
        pr_err("memory allocation error while creating partitions for \"%s\"\n", master->name);
        kfree(name);
        kfree(slave);
        return static_cast<partition_device*>(ERR_PTR(-ENOMEM));
    }
    mtd_device* m = &slave->mtd;
    m->type = master->type;
    // The entry can only take flags away: bits set in mask_flags are cleared, and none that the
    // master lacks can be gained.
    m->flags = master->flags & ~part->mask_flags;
    m->size = part->size;
    m->writesize = master->writesize;
    m->write_buffer_size = master->write_buffer_size;
    m->oobsize = master->oobsize;
    m->oob_available = master->oob_available;
    m->subpage_shift = master->subpage_shift;
    m->owner_module = master->owner_module;
    m->name = name;
    m->device.parent = master->device.parent;

    m->read = part_read;
    m->write = part_write;
    m->erase = part_erase;
    // Optional hooks are set only where the master has them. The rest stay null from kzalloc, so a
    // null slot tells callers what the chip cannot do, and no optional hook here calls through a
    // null slot of the master.
    if (master->panic_write) m->panic_write = part_panic_write;
    if (master->point && master->unpoint) {
        m->point = part_point;
        m->unpoint = part_unpoint;
    }
    if (master->get_unmapped_area) m->get_unmapped_area = part_get_unmapped_area;
    if (master->read_oob) m->read_oob = part_read_oob;
    if (master->write_oob) m->write_oob = part_write_oob;
    if (master->read_user_prot_reg) m->read_user_prot_reg = part_read_user_prot_reg;
    if (master->read_fact_prot_reg) m->read_fact_prot_reg = part_read_fact_prot_reg;
    if (master->write_user_prot_reg) m->write_user_prot_reg = part_write_user_prot_reg;
    if (master->lock_user_prot_reg) m->lock_user_prot_reg = part_lock_user_prot_reg;
    if (master->get_user_prot_info) m->get_user_prot_info = part_get_user_prot_info;
    if (master->get_fact_prot_info) m->get_fact_prot_info = part_get_fact_prot_info;
    if (master->sync) m->sync = part_sync;
    // Suspending concerns the whole chip, so just the first partition passes it on; the others
    // would repeat it. If the master has a device class itself, no partition gets these hooks.
    if (!partno && !master->device.class_ && master->suspend && master->resume) {
        m->suspend = part_suspend;
        m->resume = part_resume;
    }
    if (master->writev) m->writev = part_writev;
    if (master->lock) m->lock = part_lock;
    if (master->unlock) m->unlock = part_unlock;
    if (master->is_locked) m->is_locked = part_is_locked;
    if (master->block_isreserved) m->block_isreserved = part_block_isreserved;
    if (master->block_isbad) m->block_isbad = part_block_isbad;
    if (master->block_markbad) m->block_markbad = part_block_markbad;
    slave->master = master;

    slave->offset = part->offset;
    if (slave->offset == OFFSET_APPEND) {
        slave->offset = cur_offset;
    } else if (slave->offset == OFFSET_NEXT_BLOCK) {
        slave->offset = cur_offset;
        if (mtd_mod_by_eb(cur_offset, master) != 0) {
            // Rounds up to the next erase block: with blocks of 0x20000, an offset of 0x30000
            // becomes (1 + 1) * 0x20000 = 0x40000. The cast keeps the product in 64 bits.
            slave->offset = (static_cast<u64>(mtd_div_by_eb(cur_offset, master)) + 1) * master->erasesize;
            pr_notice("Moving partition %d: 0x%012llx -> 0x%012llx\n", partno,
                      static_cast<unsigned long long>(cur_offset), static_cast<unsigned long long>(slave->offset));
        }
    }
    // Here the entry's size is what must stay free behind the partition. On a 16 MiB chip with 4
    // MiB used and a size of 1 MiB, the partition gets 16 - 4 - 1 = 11 MiB.
    if (slave->offset == OFFSET_RETAIN) {
        slave->offset = cur_offset;
        if (master->size - slave->offset >= m->size) {
            m->size = master->size - slave->offset - m->size;
        } else {
            pr_err("mtd partition \"%s\" doesn't have enough space: %#llx < %#llx, disabled\n", part->name,
                   static_cast<unsigned long long>(master->size - slave->offset),
                   static_cast<unsigned long long>(m->size));
            m->size = 0;
            return slave;
        }
    }
    // Has to follow the offset's resolution, since the rest of the chip is measured from there.
    if (m->size == SIZE_FULL) m->size = master->size - slave->offset;

    pr_notice("0x%012llx-0x%012llx : \"%s\"\n", static_cast<unsigned long long>(slave->offset),
              static_cast<unsigned long long>(slave->offset + m->size), m->name);

    if (slave->offset >= master->size) {
        slave->offset = 0;
        m->size = 0;
        pr_err("mtd: partition \"%s\" is out of reach -- disabled\n", part->name);
        return slave;
    }
    if (slave->offset + m->size > master->size) {
        m->size = master->size - slave->offset;
        pr_warn("mtd: partition \"%s\" extends beyond the end of device \"%s\" -- size truncated to %#llx\n",
                part->name, master->name, static_cast<unsigned long long>(m->size));
    }

    if (master->numeraseregions > 1) {
        erase_region* regions = master->erase_regions;
        u64 end = slave->offset + m->size;
        int i = 0;
        // Runs past each region that starts at or before the partition, then steps back to the one
        // containing its start. With regions at 0 and 0x10000 and an offset of 0x8000, i stops at
        // 1 and goes back to 0.
        for (; i < master->numeraseregions && regions[i].offset <= slave->offset; i++) {}
        if (i > 0) i--;
        // The largest block size among the regions touched becomes the partition's, and the
        // alignment tests below use it.
        for (; i < master->numeraseregions && regions[i].offset < end; i++)
            if (m->erasesize < regions[i].erasesize) m->erasesize = regions[i].erasesize;
        BUG_ON(m->erasesize == 0);
    } else {
        m->erasesize = master->erasesize;
    }

    u32 rem;
    // Erasing a block that the partition shares with a neighbour would destroy the neighbour's
    // data, so a start or end inside a block makes the partition read-only.
    if (m->flags & FLAG_WRITEABLE) {
        div_u64_rem(slave->offset, m->erasesize, &rem);
        if (rem) {
            m->flags &= ~FLAG_WRITEABLE;
            pr_warn("mtd: partition \"%s\" doesn't start on an erase block boundary -- force read-only\n",
                    part->name);
        }
    }
    if (m->flags & FLAG_WRITEABLE) {
        div_u64_rem(m->size, m->erasesize, &rem);
        if (rem) {
            m->flags &= ~FLAG_WRITEABLE;
            pr_warn("mtd: partition \"%s\" doesn't end on an erase block -- force read-only\n", part->name);
        }
    }

    // Copied once, at creation: the master's driver must have set these before partitions are
    // made, and later changes do not reach them.
    m->oob_layout = master->oob_layout;
    m->ecc_step_size = master->ecc_step_size;
    m->ecc_strength = master->ecc_strength;
    m->bitflip_threshold = master->bitflip_threshold;

    if (master->block_isbad) {
        for (u64 offs = 0; offs < m->size; offs += m->erasesize) {
            loff_t at = static_cast<loff_t>(offs + slave->offset);
            // Reserved blocks are tested first, so a block that is both reserved and bad is
            // counted once, as reserved.
            if (mtd_block_isreserved(master, at) > 0) m->ecc_stats.bbt_blocks++;
            else if (mtd_block_isbad(master, at) > 0) m->ecc_stats.bad_blocks++;
        }
    }
    return slave;
}

// Returns the parser with a reference on its module, which the caller must drop with module_put.
// The reference is taken under the lock, so the parser cannot leave the list between being found
// and being held.
partition_parser* get_partition_parser(const char* name) {
    spin_guard g(&part_parser_lock);
    partition_parser* p;
    list_for_each_entry(p, &part_parsers, list)
        if (strcmp(p->name, name) == 0 && try_module_get(p->owner)) return p;
    return nullptr;
}

// Removes one partition under mtd_partitions_mutex; a held one stays.
int remove_partition(partition_device* p) {
    // Unregistering comes first because it can be refused; the partition then stays listed and
    // intact.
    int err = del_mtd_device(&p->mtd);
    if (err) return err;
    list_del(&p->list);
    free_partition(p);
    return 0;
}

}  // namespace

// Recognised by its erase slot, without the partitions mutex: an erase may
// complete under a caller that holds it (a registry user's remove).
void mtd_part_fix_erase(erase_request* req) {
    // Requests on plain chips carry no offset and pass through untouched.
    if (req->device->erase != part_erase) return;
    partition_device* part = part_of(req->device);
    if (req->fail_address != FAIL_ADDRESS_UNKNOWN) req->fail_address -= part->offset;
    req->address -= part->offset;
}

extern "C" {

void register_mtd_parser(partition_parser* p) {
    spin_guard g(&part_parser_lock);
    // Added at the front, so of two parsers with the same name the later one is found first.
    list_add(&p->list, &part_parsers);
}

void deregister_mtd_parser(partition_parser* p) {
    spin_guard g(&part_parser_lock);
    list_del(&p->list);
}

// Tries the named parsers in order until one returns a positive count; parsers that are not
// available are skipped. If none finds partitions, the result is that of the last parser run, or 0
// if none ran.
int parse_mtd_partitions(mtd_device* master, const char* const* types, mtd_partition** parts, void* data) {
    int ret = 0;
    if (!types) types = default_mtd_part_types;
    for (; *types; types++) {
        partition_parser* parser = get_partition_parser(*types);
        // request_module returns 0 when loading worked, and the parser should then have registered
        // itself, so the list is searched again.
        if (!parser && !request_module("%s", *types)) parser = get_partition_parser(*types);
        if (!parser) continue;
        ret = parser->parse(master, parts, data);
        module_put(parser->owner);
        if (ret > 0) {
            pr_notice("%d %s partitions found on MTD device %s\n", ret, parser->name, master->name);
            break;
        }
    }
    return ret;
}

int add_mtd_partitions(mtd_device* master, const mtd_partition* parts, int nbparts) {
    u64 cur_offset = 0;
    pr_notice("Creating %d MTD partitions on \"%s\":\n", nbparts, master->name);
    for (int i = 0; i < nbparts; i++) {
        partition_device* slave = allocate_partition(master, parts + i, i, cur_offset);
        if (IS_ERR(slave)) return static_cast<int>(PTR_ERR(slave));
        mutex_lock(&mtd_partitions_mutex);
        list_add(&slave->list, &mtd_partitions);
        mutex_unlock(&mtd_partitions_mutex);
        // Listed before it is registered, so mtd_is_partition knows it from the start. The mutex
        // is not held here, so code run by the registration may take it.
        ignore_result(add_mtd_device(&slave->mtd));
        // Uses the resolved offset and size, so the next OFFSET_APPEND entry starts where this one
        // really ends.
        cur_offset = slave->offset + slave->mtd.size;
    }
    return 0;
}

int del_mtd_partitions(mtd_device* master) {
    int ret = 0;
    mutex_guard g(&mtd_partitions_mutex);
    partition_device *slave, *next;
    list_for_each_entry_safe(slave, next, &mtd_partitions, list) {
        if (slave->master != master) continue;
        // A partition that cannot be removed does not stop the others; the last error is returned.
        if (int err = remove_partition(slave)) ret = err;
    }
    return ret;
}

int mtd_add_partition(mtd_device* master, const char* name, long long offset, long long length) {
    if (offset == static_cast<long long>(OFFSET_APPEND) || offset == static_cast<long long>(OFFSET_NEXT_BLOCK))
        return -EINVAL;
    // Resolved before the partition is built, so that the overlap test below has a real end to
    // work with.
    if (length == static_cast<long long>(SIZE_FULL)) length = static_cast<long long>(master->size) - offset;
    if (length <= 0) return -EINVAL;

    mtd_partition part = {name, static_cast<u64>(length), static_cast<u64>(offset), 0};
    // With -1 as its number the partition is not taken for the first one and gets no suspend or
    // resume hooks.
    partition_device* p = allocate_partition(master, &part, -1, static_cast<u64>(offset));
    if (IS_ERR(p)) return static_cast<int>(PTR_ERR(p));

    u64 start = static_cast<u64>(offset), end = static_cast<u64>(offset + length);
    // Test and insertion share one hold of the mutex, so two callers cannot both pass the test for
    // the same space.
    mutex_lock(&mtd_partitions_mutex);
    partition_device* tmp;
    list_for_each_entry(tmp, &mtd_partitions, list) {
        if (tmp->master != master) continue;
        if ((start >= tmp->offset && start < tmp->offset + tmp->mtd.size) ||
            (end >= tmp->offset && end < tmp->offset + tmp->mtd.size)) {
            mutex_unlock(&mtd_partitions_mutex);
            free_partition(p);
            return -EINVAL;
        }
    }
    list_add(&p->list, &mtd_partitions);
    mutex_unlock(&mtd_partitions_mutex);
    ignore_result(add_mtd_device(&p->mtd));
    return 0;
}

int mtd_del_partition(mtd_device* master, int partno) {
    int ret = -EINVAL;
    mutex_guard g(&mtd_partitions_mutex);
    partition_device *slave, *next;
    list_for_each_entry_safe(slave, next, &mtd_partitions, list) {
        if (slave->master == master && slave->mtd.index == partno) {
            ret = remove_partition(slave);
            break;
        }
    }
    return ret;
}

// Compares addresses only, so it accepts any device, partition or not.
int mtd_is_partition(const mtd_device* mtd) {
    mutex_guard g(&mtd_partitions_mutex);
    partition_device* part;
    list_for_each_entry(part, &mtd_partitions, list)
        if (&part->mtd == mtd) return 1;
    return 0;
}

// The membership test has to come first, as part_of is valid for partitions only. For a partition
// the result is the size of the whole chip.
u64 mtd_get_device_size(const mtd_device* mtd) {
    if (!mtd_is_partition(mtd)) return mtd->size;
    return part_of(const_cast<mtd_device*>(mtd))->master->size;
}

}  // extern "C"

// Partition parsers come only as modules; flash drivers may be modules too.
EXPORT_SYMBOL(register_mtd_parser);
EXPORT_SYMBOL(deregister_mtd_parser);
EXPORT_SYMBOL(parse_mtd_partitions);
EXPORT_SYMBOL(add_mtd_partitions);
EXPORT_SYMBOL(del_mtd_partitions);
EXPORT_SYMBOL(mtd_add_partition);
EXPORT_SYMBOL(mtd_del_partition);
EXPORT_SYMBOL(mtd_is_partition);
EXPORT_SYMBOL(mtd_get_device_size);
