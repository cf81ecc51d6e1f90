// The flash device registry: numbering, the "mtd" class and its attribute
// files, /proc/mtd, registry users, holders, and the checked operations
// every caller of a flash device goes through.
#include <asm/page.h>
#include <ulvek/backing-dev.h>
#include <ulvek/bug.h>
#include <ulvek/device.h>
#include <ulvek/err.h>
#include <ulvek/export.h>
#include <ulvek/fs.h>
#include <ulvek/idr.h>
#include <ulvek/init.h>
#include <ulvek/kdev_t.h>
#include <ulvek/kernel.h>
#include <ulvek/kstrtox.h>
#include <ulvek/log2.h>
#include <ulvek/math64.h>
#include <ulvek/module.h>
#include <ulvek/mtd/mtd.h>
#include <ulvek/mtd/partitions.h>
#include <ulvek/printk.h>
#include <ulvek/proc_fs.h>
#include <ulvek/reboot.h>
#include <ulvek/seq_file.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/uio.h>
#include <ulvek/wait.h>

#include "mtdcore.h"

constinit DEFINE_MUTEX(mtd_table_mutex);
EXPORT_SYMBOL(mtd_table_mutex);
constinit DEFINE_IDR(mtd_idr);  // guards: mtd_table_mutex
EXPORT_SYMBOL(mtd_idr);

namespace {

constinit LIST_HEAD(mtd_notifiers);       // mtd_user records, newest first; guards: mtd_table_mutex
constinit backing_dev_info mtd_bdi = {};  // shared by every flash device
constinit class_* mtd_class;

mtd_device* mtd_of(device* dev) { return static_cast<mtd_device*>(dev_get_drvdata(dev)); }

const char* type_word(u8 type) {
    switch (type) {
    case MTD_TYPE_ABSENT: return "absent";
    case MTD_TYPE_RAM: return "ram";
    case MTD_TYPE_ROM: return "rom";
    case MTD_TYPE_NOR: return "nor";
    case MTD_TYPE_NAND: return "nand";
    case MTD_TYPE_DATAFLASH: return "dataflash";
    case MTD_TYPE_UBI: return "ubi";
    case MTD_TYPE_MLC_NAND: return "mlc-nand";
    default: return "unknown";
    }
}

long type_show(device* dev, device_attr*, char* buf) {
    return snprintf(buf, PAGE_SIZE, "%s\n", type_word(mtd_of(dev)->type));
}
long flags_show(device* dev, device_attr*, char* buf) {
    return snprintf(buf, PAGE_SIZE, "0x%lx\n", static_cast<unsigned long>(mtd_of(dev)->flags));
}
long size_show(device* dev, device_attr*, char* buf) {
    return snprintf(buf, PAGE_SIZE, "%llu\n", static_cast<unsigned long long>(mtd_of(dev)->size));
}
long erasesize_show(device* dev, device_attr*, char* buf) {
    return snprintf(buf, PAGE_SIZE, "%lu\n", static_cast<unsigned long>(mtd_of(dev)->erasesize));
}
long writesize_show(device* dev, device_attr*, char* buf) {
    return snprintf(buf, PAGE_SIZE, "%lu\n", static_cast<unsigned long>(mtd_of(dev)->writesize));
}
long subpagesize_show(device* dev, device_attr*, char* buf) {
    mtd_device* mtd = mtd_of(dev);
    return snprintf(buf, PAGE_SIZE, "%u\n", mtd->writesize >> mtd->subpage_shift);
}
long oobsize_show(device* dev, device_attr*, char* buf) {
    return snprintf(buf, PAGE_SIZE, "%lu\n", static_cast<unsigned long>(mtd_of(dev)->oobsize));
}
long numeraseregions_show(device* dev, device_attr*, char* buf) {
    return snprintf(buf, PAGE_SIZE, "%u\n", static_cast<unsigned>(mtd_of(dev)->numeraseregions));
}
long name_show(device* dev, device_attr*, char* buf) {
    return snprintf(buf, PAGE_SIZE, "%s\n", mtd_of(dev)->name);
}
long ecc_strength_show(device* dev, device_attr*, char* buf) {
    return snprintf(buf, PAGE_SIZE, "%u\n", mtd_of(dev)->ecc_strength);
}
long ecc_step_size_show(device* dev, device_attr*, char* buf) {
    return snprintf(buf, PAGE_SIZE, "%u\n", mtd_of(dev)->ecc_step_size);
}
long corrected_bits_show(device* dev, device_attr*, char* buf) {
    return snprintf(buf, PAGE_SIZE, "%u\n", mtd_of(dev)->ecc_stats.corrected);
}
long ecc_failures_show(device* dev, device_attr*, char* buf) {
    return snprintf(buf, PAGE_SIZE, "%u\n", mtd_of(dev)->ecc_stats.failed);
}
long bad_blocks_show(device* dev, device_attr*, char* buf) {
    return snprintf(buf, PAGE_SIZE, "%u\n", mtd_of(dev)->ecc_stats.bad_blocks);
}
long bbt_blocks_show(device* dev, device_attr*, char* buf) {
    return snprintf(buf, PAGE_SIZE, "%u\n", mtd_of(dev)->ecc_stats.bbt_blocks);
}
long bitflip_threshold_show(device* dev, device_attr*, char* buf) {
    return snprintf(buf, PAGE_SIZE, "%u\n", mtd_of(dev)->bitflip_threshold);
}

// Any value is taken: 0 makes every corrected read ask for a scrub, which is
// how the scrubbing paths are exercised by hand.
long bitflip_threshold_store(device* dev, device_attr*, const char* buf, size_t count) {
    unsigned value;
    if (int ret = kstrtouint(buf, 0, &value)) return ret;
    mtd_of(dev)->bitflip_threshold = value;
    return static_cast<long>(count);
}

device_attr dev_attr_type = {{"type", 0444}, type_show, nullptr};
device_attr dev_attr_flags = {{"flags", 0444}, flags_show, nullptr};
device_attr dev_attr_size = {{"size", 0444}, size_show, nullptr};
device_attr dev_attr_erasesize = {{"erasesize", 0444}, erasesize_show, nullptr};
device_attr dev_attr_writesize = {{"writesize", 0444}, writesize_show, nullptr};
device_attr dev_attr_subpagesize = {{"subpagesize", 0444}, subpagesize_show, nullptr};
device_attr dev_attr_oobsize = {{"oobsize", 0444}, oobsize_show, nullptr};
device_attr dev_attr_numeraseregions = {{"numeraseregions", 0444}, numeraseregions_show, nullptr};
device_attr dev_attr_name = {{"name", 0444}, name_show, nullptr};
device_attr dev_attr_ecc_strength = {{"ecc_strength", 0444}, ecc_strength_show, nullptr};
device_attr dev_attr_ecc_step_size = {{"ecc_step_size", 0444}, ecc_step_size_show, nullptr};
device_attr dev_attr_corrected_bits = {{"corrected_bits", 0444}, corrected_bits_show, nullptr};
device_attr dev_attr_ecc_failures = {{"ecc_failures", 0444}, ecc_failures_show, nullptr};
device_attr dev_attr_bad_blocks = {{"bad_blocks", 0444}, bad_blocks_show, nullptr};
device_attr dev_attr_bbt_blocks = {{"bbt_blocks", 0444}, bbt_blocks_show, nullptr};
device_attr dev_attr_bitflip_threshold = {{"bitflip_threshold", 0644}, bitflip_threshold_show,
                                          bitflip_threshold_store};

attribute* mtd_attrs[] = {
    &dev_attr_type.attr,           &dev_attr_flags.attr,           &dev_attr_size.attr,
    &dev_attr_erasesize.attr,      &dev_attr_writesize.attr,       &dev_attr_subpagesize.attr,
    &dev_attr_oobsize.attr,        &dev_attr_numeraseregions.attr, &dev_attr_name.attr,
    &dev_attr_ecc_strength.attr,   &dev_attr_ecc_step_size.attr,   &dev_attr_corrected_bits.attr,
    &dev_attr_ecc_failures.attr,   &dev_attr_bad_blocks.attr,      &dev_attr_bbt_blocks.attr,
    &dev_attr_bitflip_threshold.attr, nullptr,
};
const attribute_group mtd_group = {nullptr, nullptr, mtd_attrs, nullptr};
const attribute_group* mtd_groups[] = {&mtd_group, nullptr};

// The device node's release takes the read-only node with it.
void mtd_release(device* dev) {
    mtd_device* mtd = mtd_of(dev);
    device_destroy(mtd_class, MKDEV(MTD_CHAR_MAJOR, 2 * static_cast<unsigned>(mtd->index) + 1));
}

const device_type mtd_devtype = {"mtd", mtd_groups, nullptr, nullptr, mtd_release, nullptr};

int mtd_cls_suspend(device* dev) {
    mtd_device* mtd = mtd_of(dev);
    return mtd ? mtd_suspend(mtd) : 0;
}

int mtd_cls_resume(device* dev) {
    if (mtd_device* mtd = mtd_of(dev)) mtd_resume(mtd);
    return 0;
}

// Hibernation quiesces the flash as suspend does: the chip is held across
// the image's creation and the jump into it, so that no operation is in
// flight in the controller when the restored kernel takes it over.
const dev_pm_ops mtd_cls_pm_ops = {
    .suspend = mtd_cls_suspend,
    .resume = mtd_cls_resume,
    .freeze = mtd_cls_suspend,
    .thaw = mtd_cls_resume,
    .poweroff = mtd_cls_suspend,
    .restore = mtd_cls_resume,
};

int mtd_reboot_notifier(notifier* n, unsigned long, void*) {
    mtd_device* mtd = container_of(n, mtd_device, reboot_hook);
    mtd->reboot(mtd);
    return NOTIFY_DONE;
}

// The standard range test of the checked operations.
bool out_of_range(const mtd_device* mtd, loff_t ofs, u64 len) {
    return ofs < 0 || static_cast<u64>(ofs) >= mtd->size || len > mtd->size - static_cast<u64>(ofs);
}

int bitflip_result(const mtd_device* mtd, int ret) {
    if (ret < 0) return ret;
    if (mtd->ecc_strength == 0) return 0;
    return static_cast<unsigned>(ret) >= mtd->bitflip_threshold ? -EUCLEAN : 0;
}

int mtd_proc_show(seq_file* m, void*) {
    seq_puts(m, "dev:    size   erasesize  name\n");
    mutex_guard g(&mtd_table_mutex);
    for (mtd_device* mtd = __mtd_next_device(0); mtd; mtd = __mtd_next_device(mtd->index + 1))
        seq_printf(m, "mtd%d: %8.8llx %8.8x \"%s\"\n", mtd->index, static_cast<unsigned long long>(mtd->size),
                   mtd->erasesize, mtd->name);
    return 0;
}

constexpr file_operations mtd_proc_ops = single_show_fops<mtd_proc_show>;

}  // namespace

u32 mtd_div_by_eb(u64 sz, const mtd_device* mtd) {
    if (mtd->erase_shift) return static_cast<u32>(sz >> mtd->erase_shift);
    return static_cast<u32>(div_u64(sz, mtd->erasesize));
}

u32 mtd_mod_by_eb(u64 sz, const mtd_device* mtd) {
    if (mtd->erase_shift) return static_cast<u32>(sz) & mtd->erase_mask;
    u32 rem;
    div_u64_rem(sz, mtd->erasesize, &rem);
    return rem;
}

u32 mtd_div_by_ws(u64 sz, const mtd_device* mtd) {
    if (mtd->write_shift) return static_cast<u32>(sz >> mtd->write_shift);
    return static_cast<u32>(div_u64(sz, mtd->writesize));
}

u32 mtd_mod_by_ws(u64 sz, const mtd_device* mtd) {
    if (mtd->write_shift) return static_cast<u32>(sz) & mtd->write_mask;
    u32 rem;
    div_u64_rem(sz, mtd->writesize, &rem);
    return rem;
}

class_* mtd_get_class() { return mtd_class; }

extern "C" {

mtd_device* __mtd_next_device(int i) {
    return static_cast<mtd_device*>(idr_get_next(&mtd_idr, &i));
}

int add_mtd_device(mtd_device* mtd) {
    BUG_ON(mtd->writesize == 0);
    mtd->backing_device = &mtd_bdi;
    mutex_lock(&mtd_table_mutex);
    int i = idr_alloc(&mtd_idr, mtd, 0, 0, GFP_KERNEL);
    if (i < 0) {
        mutex_unlock(&mtd_table_mutex);
        return 1;
    }
    mtd->index = i;
    mtd->use_count = 0;
    if (mtd->bitflip_threshold == 0) mtd->bitflip_threshold = mtd->ecc_strength;
    if (is_power_of_2(mtd->erasesize)) mtd->erase_shift = ilog2(mtd->erasesize);
    else mtd->erase_shift = 0;
    if (is_power_of_2(mtd->writesize)) mtd->write_shift = ilog2(mtd->writesize);
    else mtd->write_shift = 0;
    mtd->erase_mask = (1u << mtd->erase_shift) - 1;
    mtd->write_mask = (1u << mtd->write_shift) - 1;

    if ((mtd->flags & FLAG_WRITEABLE) && (mtd->flags & FLAG_POWERUP_LOCK) && mtd->unlock) {
        int err = mtd_unlock(mtd, 0, mtd->size);
        if (err && err != -EOPNOTSUPP) pr_warn("%s: unlock failed, writes may not work\n", mtd->name);
    }

    device* dev = &mtd->device;
    dev->type = &mtd_devtype;
    dev->class_ = mtd_class;
    dev->devt = MKDEV(MTD_CHAR_MAJOR, 2 * static_cast<unsigned>(i));
    dev_set_drvdata(dev, mtd);
    if (dev_set_name(dev, "mtd%d", i) || device_register(dev)) {
        idr_remove(&mtd_idr, i);
        mutex_unlock(&mtd_table_mutex);
        return 1;
    }
    device_create(mtd_class, dev->parent, MKDEV(MTD_CHAR_MAJOR, 2 * static_cast<unsigned>(i) + 1), nullptr,
                  "mtd%dro", i);

    mtd_user* not_;
    list_for_each_entry(not_, &mtd_notifiers, list) not_->add(mtd);
    mutex_unlock(&mtd_table_mutex);
    return 0;
}

int del_mtd_device(mtd_device* mtd) {
    mutex_guard g(&mtd_table_mutex);
    if (idr_find_slowpath(&mtd_idr, mtd->index) != mtd) return -ENODEV;
    mtd_user* not_;
    list_for_each_entry(not_, &mtd_notifiers, list) not_->remove(mtd);
    if (mtd->use_count) {
        pr_notice("Removing MTD device #%d (%s) with use count %d\n", mtd->index, mtd->name, mtd->use_count);
        return -EBUSY;
    }
    device_unregister(&mtd->device);
    idr_remove(&mtd_idr, mtd->index);
    return 0;
}

int mtd_device_parse_register(mtd_device* mtd, const char* const* types, void* parser_data,
                              const mtd_partition* parts, int nr_parts) {
    mtd_partition* real_parts = nullptr;
    int err = parse_mtd_partitions(mtd, types, &real_parts, parser_data);
    if (err <= 0 && nr_parts && parts) {
        real_parts = static_cast<mtd_partition*>(kmemdup(parts, sizeof(*parts) * nr_parts, GFP_KERNEL));
        err = real_parts ? nr_parts : -ENOMEM;
    }
    if (err > 0) {
        err = add_mtd_partitions(mtd, real_parts, err);
        kfree(real_parts);
    } else if (err == 0) {
        err = add_mtd_device(mtd) == 1 ? -ENODEV : 0;
    }
    if (mtd->reboot && !mtd->reboot_hook.notifier_call) {
        mtd->reboot_hook.notifier_call = mtd_reboot_notifier;
        register_reboot_notifier(&mtd->reboot_hook);
    }
    return err;
}

int mtd_device_unregister(mtd_device* master) {
    if (master->reboot_hook.notifier_call) ignore_result(unregister_reboot_notifier(&master->reboot_hook));
    if (int err = del_mtd_partitions(master)) return err;
    if (!device_is_registered(&master->device)) return 0;
    return del_mtd_device(master);
}

void register_mtd_user(mtd_user* user) {
    mutex_guard g(&mtd_table_mutex);
    list_add(&user->list, &mtd_notifiers);
    for (mtd_device* mtd = __mtd_next_device(0); mtd; mtd = __mtd_next_device(mtd->index + 1)) user->add(mtd);
}

int unregister_mtd_user(mtd_user* user) {
    mutex_guard g(&mtd_table_mutex);
    for (mtd_device* mtd = __mtd_next_device(0); mtd; mtd = __mtd_next_device(mtd->index + 1)) user->remove(mtd);
    list_del(&user->list);
    return 0;
}

mtd_device* get_mtd_device(mtd_device* mtd, int num) {
    mutex_guard g(&mtd_table_mutex);
    mtd_device* ret = nullptr;
    if (num == -1) {
        for (mtd_device* other = __mtd_next_device(0); other; other = __mtd_next_device(other->index + 1))
            if (other == mtd) {
                ret = mtd;
                break;
            }
    } else if (num >= 0) {
        ret = static_cast<mtd_device*>(idr_find_slowpath(&mtd_idr, num));
        if (mtd && mtd != ret) ret = nullptr;
    }
    if (!ret) return static_cast<mtd_device*>(ERR_PTR(-ENODEV));
    if (int err = __get_mtd_device(ret)) return static_cast<mtd_device*>(ERR_PTR(err));
    return ret;
}

int __get_mtd_device(mtd_device* mtd) {
    if (!try_module_get(mtd->owner_module)) return -ENODEV;
    if (mtd->get_hook) {
        if (int err = mtd->get_hook(mtd)) {
            module_put(mtd->owner_module);
            return err;
        }
    }
    mtd->use_count++;
    return 0;
}

mtd_device* get_mtd_device_nm(const char* name) {
    mutex_guard g(&mtd_table_mutex);
    for (mtd_device* mtd = __mtd_next_device(0); mtd; mtd = __mtd_next_device(mtd->index + 1)) {
        if (strcmp(name, mtd->name) != 0) continue;
        if (int err = __get_mtd_device(mtd)) return static_cast<mtd_device*>(ERR_PTR(err));
        return mtd;
    }
    return static_cast<mtd_device*>(ERR_PTR(-ENODEV));
}

void put_mtd_device(mtd_device* mtd) {
    mutex_guard g(&mtd_table_mutex);
    __put_mtd_device(mtd);
}

void __put_mtd_device(mtd_device* mtd) {
    --mtd->use_count;
    BUG_ON(mtd->use_count < 0);
    if (mtd->put_hook) mtd->put_hook(mtd);
    module_put(mtd->owner_module);
}

int mtd_read(mtd_device* mtd, loff_t from, size_t len, size_t* retlen, u8* buf) {
    *retlen = 0;
    if (out_of_range(mtd, from, len)) return -EINVAL;
    if (!len) return 0;
    return bitflip_result(mtd, mtd->read(mtd, from, len, retlen, buf));
}
EXPORT_SYMBOL(mtd_read);

int mtd_read_oob(mtd_device* mtd, loff_t from, mtd_oob_request* req) {
    req->returned_length = req->oob_returned_length = 0;
    if (!mtd->read_oob) return -EOPNOTSUPP;
    // A negative start would reach the pages before a partition.
    if (out_of_range(mtd, from, req->data_buffer ? req->length : 0)) return -EINVAL;
    return bitflip_result(mtd, mtd->read_oob(mtd, from, req));
}
EXPORT_SYMBOL(mtd_read_oob);

int mtd_write(mtd_device* mtd, loff_t to, size_t len, size_t* retlen, const u8* buf) {
    *retlen = 0;
    if (out_of_range(mtd, to, len)) return -EINVAL;
    if (!mtd->write || !(mtd->flags & FLAG_WRITEABLE)) return -EROFS;
    if (!len) return 0;
    return mtd->write(mtd, to, len, retlen, buf);
}
EXPORT_SYMBOL(mtd_write);

int mtd_panic_write(mtd_device* mtd, loff_t to, size_t len, size_t* retlen, const u8* buf) {
    *retlen = 0;
    if (!mtd->panic_write) return -EOPNOTSUPP;
    if (out_of_range(mtd, to, len)) return -EINVAL;
    if (!(mtd->flags & FLAG_WRITEABLE)) return -EROFS;
    if (!len) return 0;
    return mtd->panic_write(mtd, to, len, retlen, buf);
}
EXPORT_SYMBOL(mtd_panic_write);

int mtd_write_oob(mtd_device* mtd, loff_t to, mtd_oob_request* req) {
    req->returned_length = req->oob_returned_length = 0;
    if (!mtd->write_oob) return -EOPNOTSUPP;
    if (out_of_range(mtd, to, req->data_buffer ? req->length : 0)) return -EINVAL;
    if (!(mtd->flags & FLAG_WRITEABLE)) return -EROFS;
    return mtd->write_oob(mtd, to, req);
}
EXPORT_SYMBOL(mtd_write_oob);

int mtd_erase(mtd_device* mtd, erase_request* req) {
    if (req->address >= mtd->size || req->length > mtd->size - req->address) return -EINVAL;
    if (!(mtd->flags & FLAG_WRITEABLE)) return -EROFS;
    req->fail_address = FAIL_ADDRESS_UNKNOWN;
    if (!req->length) {
        req->state = ERASE_DONE;
        mtd_erase_callback(req);
        return 0;
    }
    return mtd->erase(mtd, req);
}
EXPORT_SYMBOL(mtd_erase);

static void erase_wakeup(erase_request* req) { wake_up(reinterpret_cast<waitqueue_head*>(req->callback_data)); }

int mtd_erase_wait(mtd_device* mtd, erase_request* req) {
    DECLARE_WAIT_QUEUE_HEAD(waitq);
    req->callback = erase_wakeup;
    req->callback_data = reinterpret_cast<unsigned long>(&waitq);
    int ret = mtd_erase(mtd, req);
    if (ret) return ret;
    wait_event(waitq, req->state == ERASE_DONE || req->state == ERASE_FAILED);
    return req->state == ERASE_FAILED ? -EIO : 0;
}

void mtd_erase_callback(erase_request* req) {
    mtd_part_fix_erase(req);
    if (req->callback) req->callback(req);
}
EXPORT_SYMBOL(mtd_erase_callback);

int mtd_point(mtd_device* mtd, loff_t from, size_t len, size_t* retlen, void** virt, phys_addr_t* phys) {
    *retlen = 0;
    *virt = nullptr;
    if (phys) *phys = 0;
    if (!mtd->point) return -EOPNOTSUPP;
    if (out_of_range(mtd, from, len)) return -EINVAL;
    if (!len) return 0;
    return mtd->point(mtd, from, len, retlen, virt, phys);
}
EXPORT_SYMBOL(mtd_point);

int mtd_unpoint(mtd_device* mtd, loff_t from, size_t len) {
    if (!mtd->point) return -EOPNOTSUPP;
    if (out_of_range(mtd, from, len)) return -EINVAL;
    if (!len) return 0;
    return mtd->unpoint(mtd, from, len);
}
EXPORT_SYMBOL(mtd_unpoint);

unsigned long mtd_get_unmapped_area(mtd_device* mtd, unsigned long len, unsigned long offset,
                                    unsigned long flags) {
    if (!mtd->get_unmapped_area) return static_cast<unsigned long>(-EOPNOTSUPP);
    if (offset >= mtd->size || len > mtd->size - offset) return static_cast<unsigned long>(-EINVAL);
    return mtd->get_unmapped_area(mtd, len, offset, flags);
}
EXPORT_SYMBOL(mtd_get_unmapped_area);

int mtd_lock(mtd_device* mtd, loff_t ofs, u64 len) {
    if (!mtd->lock) return -EOPNOTSUPP;
    if (out_of_range(mtd, ofs, len)) return -EINVAL;
    if (!len) return 0;
    return mtd->lock(mtd, ofs, len);
}
EXPORT_SYMBOL(mtd_lock);

int mtd_unlock(mtd_device* mtd, loff_t ofs, u64 len) {
    if (!mtd->unlock) return -EOPNOTSUPP;
    if (out_of_range(mtd, ofs, len)) return -EINVAL;
    if (!len) return 0;
    return mtd->unlock(mtd, ofs, len);
}
EXPORT_SYMBOL(mtd_unlock);

int mtd_is_locked(mtd_device* mtd, loff_t ofs, u64 len) {
    if (!mtd->is_locked) return -EOPNOTSUPP;
    if (out_of_range(mtd, ofs, len)) return -EINVAL;
    if (!len) return 0;
    return mtd->is_locked(mtd, ofs, len);
}
EXPORT_SYMBOL(mtd_is_locked);

int mtd_block_isreserved(mtd_device* mtd, loff_t ofs) {
    if (ofs < 0 || static_cast<u64>(ofs) >= mtd->size) return -EINVAL;
    if (!mtd->block_isreserved) return 0;
    return mtd->block_isreserved(mtd, ofs);
}
EXPORT_SYMBOL(mtd_block_isreserved);

int mtd_block_isbad(mtd_device* mtd, loff_t ofs) {
    if (ofs < 0 || static_cast<u64>(ofs) >= mtd->size) return -EINVAL;
    if (!mtd->block_isbad) return 0;
    return mtd->block_isbad(mtd, ofs);
}
EXPORT_SYMBOL(mtd_block_isbad);

int mtd_block_markbad(mtd_device* mtd, loff_t ofs) {
    if (!mtd->block_markbad) return -EOPNOTSUPP;
    if (ofs < 0 || static_cast<u64>(ofs) >= mtd->size) return -EINVAL;
    if (!(mtd->flags & FLAG_WRITEABLE)) return -EROFS;
    return mtd->block_markbad(mtd, ofs);
}
EXPORT_SYMBOL(mtd_block_markbad);

int mtd_get_fact_prot_info(mtd_device* mtd, size_t len, size_t* retlen, otp_region_info* buf) {
    if (!mtd->get_fact_prot_info) return -EOPNOTSUPP;
    if (!len) return 0;
    return mtd->get_fact_prot_info(mtd, len, retlen, buf);
}
EXPORT_SYMBOL(mtd_get_fact_prot_info);

int mtd_read_fact_prot_reg(mtd_device* mtd, loff_t from, size_t len, size_t* retlen, u8* buf) {
    *retlen = 0;
    if (!mtd->read_fact_prot_reg) return -EOPNOTSUPP;
    if (!len) return 0;
    return mtd->read_fact_prot_reg(mtd, from, len, retlen, buf);
}
EXPORT_SYMBOL(mtd_read_fact_prot_reg);

int mtd_get_user_prot_info(mtd_device* mtd, size_t len, size_t* retlen, otp_region_info* buf) {
    if (!mtd->get_user_prot_info) return -EOPNOTSUPP;
    if (!len) return 0;
    return mtd->get_user_prot_info(mtd, len, retlen, buf);
}
EXPORT_SYMBOL(mtd_get_user_prot_info);

int mtd_read_user_prot_reg(mtd_device* mtd, loff_t from, size_t len, size_t* retlen, u8* buf) {
    *retlen = 0;
    if (!mtd->read_user_prot_reg) return -EOPNOTSUPP;
    if (!len) return 0;
    return mtd->read_user_prot_reg(mtd, from, len, retlen, buf);
}
EXPORT_SYMBOL(mtd_read_user_prot_reg);

int mtd_write_user_prot_reg(mtd_device* mtd, loff_t to, size_t len, size_t* retlen, const u8* buf) {
    *retlen = 0;
    if (!mtd->write_user_prot_reg) return -EOPNOTSUPP;
    if (!len) return 0;
    int ret = mtd->write_user_prot_reg(mtd, to, len, retlen, buf);
    if (ret) return ret;
    // Nothing written means the area is full.
    return *retlen ? 0 : -ENOSPC;
}
EXPORT_SYMBOL(mtd_write_user_prot_reg);

int mtd_lock_user_prot_reg(mtd_device* mtd, loff_t from, size_t len) {
    if (!mtd->lock_user_prot_reg) return -EOPNOTSUPP;
    if (!len) return 0;
    return mtd->lock_user_prot_reg(mtd, from, len);
}
EXPORT_SYMBOL(mtd_lock_user_prot_reg);

int mtd_writev(mtd_device* mtd, const kvec* vecs, unsigned long count, loff_t to, size_t* retlen) {
    *retlen = 0;
    if (!(mtd->flags & FLAG_WRITEABLE)) return -EROFS;
    if (mtd->writev) return mtd->writev(mtd, vecs, count, to, retlen);
    size_t total = 0;
    int ret = 0;
    for (unsigned long i = 0; i < count; i++) {
        if (!vecs[i].iov_len) continue;
        size_t thislen;
        ret = mtd_write(mtd, to, vecs[i].iov_len, &thislen, static_cast<const u8*>(vecs[i].iov_base));
        total += thislen;
        if (ret || thislen != vecs[i].iov_len) break;
        to += vecs[i].iov_len;
    }
    *retlen = total;
    return ret;
}
EXPORT_SYMBOL(mtd_writev);

void* mtd_kmalloc_up_to(const mtd_device* mtd, size_t* size) {
    constexpr gfp_t try_flags = __GFP_WAIT | __GFP_NOWARN | __GFP_NORETRY | gfp_no_kswapd;
    size_t min_alloc = max<size_t>(mtd->writesize, PAGE_SIZE);
    *size = min<size_t>(*size, 4u << 20);
    while (*size > min_alloc) {
        if (void* kbuf = kmalloc(*size, try_flags)) return kbuf;
        *size >>= 1;
        *size = (*size + mtd->writesize - 1) / mtd->writesize * mtd->writesize;
    }
    return kmalloc(*size, GFP_KERNEL);
}

}  // extern "C"

// Registration, lookup and holding, for flash drivers and users built as
// modules.
EXPORT_SYMBOL(add_mtd_device);
EXPORT_SYMBOL(del_mtd_device);
EXPORT_SYMBOL(mtd_device_parse_register);
EXPORT_SYMBOL(mtd_device_unregister);
EXPORT_SYMBOL(register_mtd_user);
EXPORT_SYMBOL(unregister_mtd_user);
EXPORT_SYMBOL(get_mtd_device);
EXPORT_SYMBOL(__get_mtd_device);
EXPORT_SYMBOL(get_mtd_device_nm);
EXPORT_SYMBOL(put_mtd_device);
EXPORT_SYMBOL(__put_mtd_device);
EXPORT_SYMBOL(__mtd_next_device);
EXPORT_SYMBOL(mtd_kmalloc_up_to);

namespace {

int __init init_mtd() {
    class_* c = class_create(nullptr, "mtd");
    int ret;
    if (IS_ERR(c)) {
        ret = static_cast<int>(PTR_ERR(c));
        goto err_class;
    }
    c->pm = &mtd_cls_pm_ops;
    mtd_class = c;
    mtd_bdi.name = "mtd";
    ret = bdi_init(&mtd_bdi);
    if (ret) goto err_bdi_init;
    ret = bdi_register(&mtd_bdi, nullptr, "mtd");
    if (ret) goto err_bdi_reg;
    proc_create("mtd", 0, nullptr, &mtd_proc_ops);
    ret = init_mtdchar();
    if (ret) goto err_chr;
    return 0;

err_chr:
    remove_proc_entry("mtd", nullptr);
    bdi_unregister(&mtd_bdi);
err_bdi_reg:
    bdi_destroy(&mtd_bdi);
err_bdi_init:
    class_destroy(mtd_class);
    mtd_class = nullptr;
err_class:
    pr_err("Error registering mtd class or bdi: %d\n", ret);
    return ret;
}
device_initcall(init_mtd);

}  // namespace
