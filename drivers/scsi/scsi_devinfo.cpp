// The quirk lists: flag words by INQUIRY vendor and product, in keyed
// lists (the global one holds a built-in table of known devices);
// /proc/scsi/device_info lists them all.
#include <asm/uaccess.h>
#include <ulvek/err.h>
#include <ulvek/init.h>
#include <ulvek/errno.h>
#include <ulvek/mm.h>
#include <ulvek/mutex.h>
#include <ulvek/params.h>
#include <ulvek/moduleparam.h>
#include <ulvek/proc_fs.h>
#include <ulvek/seq_file.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "scsi_devinfo.h"
#include "scsi_priv.h"

namespace {

// Start-up data: only the entries made from the rows outlive the boot.
struct devinfo_row {
    char vendor[8 + 1];
    char model[16 + 1];
    u32 flags;
};

// First match wins: the order of the rows matters.
constexpr devinfo_row scsi_static_device_list[] __initconst = {
    {"Aashima", "IMAGERY 2400SP", 0x1},
    {"CHINON", "CD-ROM CDS-431", 0x1},
    {"CHINON", "CD-ROM CDS-535", 0x1},
    {"DENON", "DRD-25X", 0x1},
    {"HITACHI", "DK312C", 0x1},
    {"HITACHI", "DK314C", 0x1},
    {"IBM", "2104-DU3", 0x1},
    {"IBM", "2104-TU3", 0x1},
    {"IMS", "CDD521/10", 0x1},
    {"MAXTOR", "XT-3280", 0x1},
    {"MAXTOR", "XT-4380S", 0x1},
    {"MAXTOR", "MXT-1240S", 0x1},
    {"MAXTOR", "XT-4170S", 0x1},
    {"MAXTOR", "XT-8760S", 0x1},
    {"MEDIAVIS", "RENO CD-ROMX2A", 0x1},
    {"MICROTEK", "ScanMakerIII", 0x1},
    {"NEC", "CD-ROM DRIVE:841", 0x1},
    {"PHILIPS", "PCA80SC", 0x1},
    {"RODIME", "RO3000S", 0x1},
    {"SUN", "SENA", 0x1},
    {"SANYO", "CRD-250S", 0x1},
    {"SEAGATE", "ST157N", 0x1},
    {"SEAGATE", "ST296", 0x1},
    {"SEAGATE", "ST1581", 0x1},
    {"SONY", "CD-ROM CDU-541", 0x1},
    {"SONY", "CD-ROM CDU-55S", 0x1},
    {"SONY", "CD-ROM CDU-561", 0x1},
    {"SONY", "CD-ROM CDU-8012", 0x1},
    {"SONY", "SDT-5000", 0x200000},
    {"TANDBERG", "TDC 3600", 0x1},
    {"TEAC", "CD-R55S", 0x1},
    {"TEAC", "CD-ROM", 0x1},
    {"TEAC", "MT-2ST/45S2-27", 0x1},
    {"HP", "C1750A", 0x1},
    {"HP", "C1790A", 0x1},
    {"HP", "C2500A", 0x1},
    {"MEDIAVIS", "CDR-H93MV", 0x1},
    {"MICROTEK", "ScanMaker II", 0x1},
    {"MITSUMI", "CD-R CR-2201CS", 0x1},
    {"NEC", "D3856", 0x1},
    {"QUANTUM", "LPS525S", 0x1},
    {"QUANTUM", "PD1225S", 0x1},
    {"QUANTUM", "FIREBALL ST4.3S", 0x1},
    {"RELISYS", "Scorpio", 0x1},
    {"SANKYO", "CP525", 0x1},
    {"TEXEL", "CD-ROM", 0x1},
    {"transtec", "T5008", 0x40000},
    {"YAMAHA", "CDR100", 0x1},
    {"YAMAHA", "CDR102", 0x1},
    {"YAMAHA", "CRW8424S", 0x1},
    {"YAMAHA", "CRW6416S", 0x1},
    {"", "Scanner", 0x1},
    {"3PARdata", "VV", 0x20000},
    {"ADAPTEC", "AACRAID", 0x2},
    {"ADAPTEC", "Adaptec 5400S", 0x2},
    {"AFT PRO", "-IX CF", 0x2},
    {"BELKIN", "USB 2 HS-CF", 0x402},
    {"BROWNIE", "1200U3P", 0x40000},
    {"BROWNIE", "1600U3P", 0x40000},
    {"CANON", "IPUBJD", 0x40},
    {"CBOX3", "USB Storage-SMC", 0x402},
    {"CMD", "CRA-7280", 0x40},
    {"CNSI", "G7324", 0x40},
    {"CNSi", "G8324", 0x40},
    {"COMPAQ", "ARRAY CONTROLLER", 0x820240},
    {"COMPAQ", "LOGICAL VOLUME", 0x800002},
    {"COMPAQ", "CR3500", 0x2},
    {"COMPAQ", "MSA1000", 0x1040},
    {"COMPAQ", "MSA1000 VOLUME", 0x1040},
    {"COMPAQ", "HSV110", 0x21000},
    {"DDN", "SAN DataDirector", 0x40},
    {"DEC", "HSG80", 0x21000},
    {"DELL", "PV660F", 0x40},
    {"DELL", "PV660F   PSEUDO", 0x40},
    {"DELL", "PSEUDO DEVICE .", 0x40},
    {"DELL", "PV530F", 0x40},
    {"DELL", "PERCRAID", 0x2},
    {"DGC", "RAID", 0x40},
    {"DGC", "DISK", 0x40},
    {"EMC", "Invista", 0x240},
    {"EMC", "SYMMETRIX", 0x242},
    {"EMULEX", "MD21/S2     ESDI", 0x10},
    {"easyRAID", "16P", 0x40000},
    {"easyRAID", "X6P", 0x40000},
    {"easyRAID", "F8", 0x40000},
    {"FSC", "CentricStor", 0x240},
    {"Generic", "USB SD Reader", 0x402},
    {"Generic", "USB Storage-SMC", 0x402},
    {"Generic", "USB Storage-SMC", 0x402},
    {"HITACHI", "DF400", 0x20000},
    {"HITACHI", "DF500", 0x20000},
    {"HITACHI", "DISK-SUBSYSTEM", 0x20000},
    {"HITACHI", "HUS1530", 0x2000000},
    {"HITACHI", "OPEN-", 0x20000},
    {"HITACHI", "OP-C-", 0x240},
    {"HITACHI", "3380-", 0x240},
    {"HITACHI", "3390-", 0x240},
    {"HITACHI", "6586-", 0x240},
    {"HITACHI", "6588-", 0x240},
    {"HP", "A6189A", 0x240},
    {"HP", "OPEN-", 0x20000},
    {"HP", "NetRAID-4M", 0x2},
    {"HP", "HSV100", 0x21000},
    {"HP", "C1557A", 0x2},
    {"HP", "C3323-300", 0x20},
    {"HP", "C5713A", 0x40000},
    {"HP", "DF400", 0x240},
    {"HP", "DF500", 0x240},
    {"HP", "DF600", 0x240},
    {"HP", "OP-C-", 0x240},
    {"HP", "3380-", 0x240},
    {"HP", "3390-", 0x240},
    {"HP", "6586-", 0x240},
    {"HP", "6588-", 0x240},
    {"IBM", "AuSaV1S2", 0x2},
    {"IBM", "ProFibre 4000R", 0x240},
    {"IBM", "2105", 0x400000},
    {"iomega", "jaz 1GB", 0x21},
    {"IOMEGA", "ZIP", 0x21},
    {"IOMEGA", "Io20S         *F", 0x8},
    {"INSITE", "Floptical   F*8I", 0x8},
    {"INSITE", "I325VM", 0x8},
    {"Intel", "Multi-Flex", 0x20000000},
    {"iRiver", "iFP Mass Driver", 0x80400},
    {"LASOUND", "CDX7405", 0x90},
    {"MATSHITA", "PD-1", 0x12},
    {"MATSHITA", "DMC-LC5", 0x80400},
    {"MATSHITA", "DMC-LC40", 0x80400},
    {"Medion", "Flash XL  MMC/SD", 0x2},
    {"MegaRAID", "LD", 0x2},
    {"MICROP", "4110", 0x20},
    {"MSFT", "Virtual HD", 0x20000000},
    {"MYLEX", "DACARMRB", 0x20000},
    {"nCipher", "Fastness Crypto", 0x2},
    {"NAKAMICH", "MJ-4.8S", 0x12},
    {"NAKAMICH", "MJ-5.16S", 0x12},
    {"NEC", "PD-1 ODX654P", 0x12},
    {"NEC", "iStorage", 0x20000},
    {"NRC", "MBR-7", 0x12},
    {"NRC", "MBR-7.4", 0x12},
    {"PIONEER", "CD-ROM DRM-600", 0x12},
    {"PIONEER", "CD-ROM DRM-602X", 0x12},
    {"PIONEER", "CD-ROM DRM-604X", 0x12},
    {"PIONEER", "CD-ROM DRM-624X", 0x12},
    {"Promise", "VTrak E610f", 0x20000040},
    {"Promise", "", 0x40},
    {"QUANTUM", "XP34301", 0x20},
    {"REGAL", "CDC-4X", 0x90},
    {"SanDisk", "ImageMate CF-SD1", 0x2},
    {"SEAGATE", "ST34555N", 0x20},
    {"SEAGATE", "ST3390N", 0x20},
    {"SEAGATE", "ST900MM0006", 0x4000000},
    {"SGI", "RAID3", 0x40},
    {"SGI", "RAID5", 0x40},
    {"SGI", "TP9100", 0x20000},
    {"SGI", "Universal Xport", 0x100000},
    {"IBM", "Universal Xport", 0x100000},
    {"SUN", "Universal Xport", 0x100000},
    {"DELL", "Universal Xport", 0x100000},
    {"SMSC", "USB 2 HS-CF", 0x440},
    {"SONY", "CD-ROM CDU-8001", 0x4},
    {"SONY", "TSL", 0x2},
    {"ST650211", "CF", 0x400000},
    {"SUN", "T300", 0x40},
    {"SUN", "T4", 0x40},
    {"TEXEL", "CD-ROM", 0x4},
    {"Tornado-", "F4", 0x40000},
    {"TOSHIBA", "CDROM", 0x100},
    {"TOSHIBA", "CD-ROM", 0x100},
    {"Traxdata", "CDR4120", 0x1},
    {"USB2.0", "SMARTMEDIA/XD", 0x402},
    {"WangDAT", "Model 2600", 0x200000},
    {"WangDAT", "Model 3200", 0x200000},
    {"WangDAT", "Model 1300", 0x200000},
    {"WDC WD25", "00JB-00FUA0", 0x40000},
    {"XYRATEX", "RS", 0x240},
    {"Zzyzx", "RocketStor 500S", 0x40},
    {"Zzyzx", "RocketStor 2000", 0x40},
};

constinit int scsi_default_dev_flags = 0;
module_param_prefixed(scsi_mod, default_dev_flags, scsi_default_dev_flags, int, 0644);
// Entries given at boot, "vendor:model:flags[,...]".
constinit char scsi_dev_flags[256] = "";
constinit param_string scsi_dev_flags_kps = {sizeof(scsi_dev_flags), scsi_dev_flags};
module_param_prefixed(scsi_mod, dev_flags, scsi_dev_flags_kps, string, 0);

// One entry: blank-padded fields for entries from strings (matched
// exactly), NUL-ended ones for the built-in table (matched as prefixes).
struct devinfo_entry {
    list_link link;
    char vendor[8];
    char model[16];
    u32 flags;
    bool compatible;
};

// A list of entries of its own key: key 0 is the global one, others belong
// to transports or drivers that keep their quirks beside it.
struct devinfo_list {
    list_link node;
    list_link entries;
    const char* name;
    int key;
};

// Every user runs in process context (scans, /proc, start-up), so one
// sleeping lock over the chain and its entries serves them all.
DEFINE_MUTEX(devinfo_mutex);
LIST_HEAD(scsi_dev_info_list);  // the chain of keyed lists; guards: devinfo_mutex

devinfo_list* devinfo_lookup_by_key(int key) {
    devinfo_list* l;
    list_for_each_entry(l, &scsi_dev_info_list, node) if (l->key == key) return l;
    return nullptr;
}

void scsi_strcpy_devinfo(const char* name, char* to, size_t to_length, const char* from, bool compatible) {
    size_t n = strlen(from);
    strncpy(to, from, n < to_length ? n : to_length);
    if (n < to_length) {
        if (compatible)
            to[n] = '\0';
        else
            memset(&to[n], ' ', to_length - n);
    }
    if (n > to_length) pr_warn("%s: %s string '%s' is too long\n", "scsi_strcpy_devinfo", name, from);
}

// A built-in entry is a prefix of the field once the field's leading
// blanks are skipped; an empty entry text matches anything.
bool compatible_match(const char* entry, size_t entry_len, const char* field, size_t field_len) {
    size_t skip = 0;
    while (skip < field_len && field[skip] == ' ') skip++;
    size_t n = strnlen(entry, entry_len);
    if (n > field_len - skip) n = field_len - skip;
    return memcmp(entry, field + skip, n) == 0;
}

bool entry_matches(const devinfo_entry* e, const char* vendor, const char* model) {
    if (!e->compatible) return !memcmp(e->vendor, vendor, 8) && !memcmp(e->model, model, 16);
    return compatible_match(e->vendor, sizeof(e->vendor), vendor, 8) &&
           compatible_match(e->model, sizeof(e->model), model, 16);
}

// The first entry of the list with the key that matches; an error pointer
// when no list has the key. Called with devinfo_mutex held.
devinfo_entry* devinfo_find(const char* vendor, const char* model, int key) {
    devinfo_list* l = devinfo_lookup_by_key(key);
    if (!l) return ERR_PTR<devinfo_entry>(-EINVAL);
    devinfo_entry* e;
    list_for_each_entry(e, &l->entries, link) if (entry_matches(e, vendor, model)) return e;
    return ERR_PTR<devinfo_entry>(-ENOENT);
}

int devinfo_add_locked(bool compatible, const char* vendor, const char* model, const char* strflags, u32 flags,
                       int key) {
    devinfo_list* l = devinfo_lookup_by_key(key);
    if (!l) return -EINVAL;
    auto* e = static_cast<devinfo_entry*>(kzalloc(sizeof(devinfo_entry), GFP_KERNEL));
    if (!e) {
        pr_err("%s: no memory\n", "scsi_dev_info_list_add_keyed");
        return -ENOMEM;
    }
    scsi_strcpy_devinfo("vendor", e->vendor, sizeof(e->vendor), vendor, compatible);
    scsi_strcpy_devinfo("model", e->model, sizeof(e->model), model, compatible);
    e->flags = strflags ? static_cast<u32>(simple_strtoul(strflags, nullptr, 0)) : flags;
    e->compatible = compatible;
    // Entries from strings win over the built-in table.
    if (compatible)
        list_add_tail(&e->link, &l->entries);
    else
        list_add(&e->link, &l->entries);
    return 0;
}

// Adds "vendor:model:flags" entries separated by commas (a leading double
// quote also makes a double quote a separator) to the global list. The
// string is cut in place. Called with devinfo_mutex held.
int scsi_dev_info_list_add_str(char* dev_list) {
    const char* sep = ",";
    if (*dev_list == '"') {
        dev_list++;
        sep = ",\"";
    }
    int res = 0;
    char* next = dev_list;
    while (res == 0 && next && *next) {
        char* vendor = strsep(&next, ":");
        if (!vendor || !*vendor) break;
        char* model = strsep(&next, ":");
        char* flags = model ? strsep(&next, sep) : nullptr;
        if (!model || !flags) {
            pr_err("%s: bad dev info string '%s' '%s' '%s'\n", "scsi_dev_info_list_add_str", vendor,
                   model ? model : "(null)", flags ? flags : "(null)");
            res = -EINVAL;
        } else {
            res = devinfo_add_locked(false, vendor, model, flags, 0, SCSI_DEVINFO_GLOBAL);
        }
    }
    return res;
}

void devinfo_free_list(devinfo_list* l) {
    list_del(&l->node);
    while (!list_empty(&l->entries)) {
        devinfo_entry* e = list_first_entry(&l->entries, devinfo_entry, link);
        list_del(&e->link);
        kfree(e);
    }
    kfree(l);
}

// /proc/scsi/device_info: every entry of every list in chain order, each
// named list's entries under its name.
struct devinfo_iter {
    devinfo_list* list;
    devinfo_entry* entry;
};

// Steps to the next entry across lists; false at the end of the chain.
bool devinfo_iter_step(devinfo_iter* it) {
    while (&it->list->node != &scsi_dev_info_list) {
        list_link* next = it->entry ? it->entry->link.next : it->list->entries.next;
        if (next != &it->list->entries) {
            it->entry = list_entry(next, devinfo_entry, link);
            return true;
        }
        it->list = list_entry(it->list->node.next, devinfo_list, node);
        it->entry = nullptr;
    }
    return false;
}

void* devinfo_seq_start(seq_file*, loff_t* pos) {
    mutex_lock(&devinfo_mutex);
    auto* it = static_cast<devinfo_iter*>(kzalloc(sizeof(devinfo_iter), GFP_KERNEL));
    if (!it) return nullptr;
    it->list = list_entry(scsi_dev_info_list.next, devinfo_list, node);
    for (loff_t i = 0; i <= *pos; i++)
        if (!devinfo_iter_step(it)) {
            kfree(it);
            return nullptr;
        }
    return it;
}

void* devinfo_seq_next(seq_file*, void* v, loff_t* pos) {
    auto* it = static_cast<devinfo_iter*>(v);
    ++*pos;
    if (devinfo_iter_step(it)) return it;
    kfree(it);
    return nullptr;
}

void devinfo_seq_stop(seq_file*, void* v) {
    kfree(v);
    mutex_unlock(&devinfo_mutex);
}

int devinfo_seq_show(seq_file* m, void* v) {
    auto* it = static_cast<devinfo_iter*>(v);
    if (it->list->name && &it->entry->link == it->list->entries.next) seq_printf(m, "[%s]:\n", it->list->name);
    seq_printf(m, "'%.8s' '%.16s' 0x%x\n", it->entry->vendor, it->entry->model, it->entry->flags);
    return 0;
}

constinit const seq_operations devinfo_seq_ops = {
    .start = devinfo_seq_start, .stop = devinfo_seq_stop, .next = devinfo_seq_next, .show = devinfo_seq_show};

int device_info_open(inode*, file* f) { return seq_open(f, &devinfo_seq_ops); }

ssize_t device_info_write(file*, const char* ubuf, size_t length, loff_t*) {
    if (!ubuf || length > PAGE_SIZE) return -EINVAL;
    char* buffer = reinterpret_cast<char*>(__get_free_page(GFP_KERNEL));
    if (!buffer) return -ENOMEM;
    ssize_t err = -EFAULT;
    if (!copy_from_user(buffer, ubuf, length)) {
        err = -EINVAL;
        if (length < PAGE_SIZE)
            buffer[length] = '\0';
        else if (buffer[PAGE_SIZE - 1])
            goto out;
        {
            // A malformed entry shows only on the console.
            mutex_guard g(&devinfo_mutex);
            ignore_result(scsi_dev_info_list_add_str(buffer));
        }
        err = static_cast<ssize_t>(length);
    }
out:
    free_page(reinterpret_cast<unsigned long>(buffer));
    return err;
}

constinit const file_operations device_info_fops = {
    .llseek = seq_lseek, .read = seq_read, .write = device_info_write, .open = device_info_open, .release = seq_release};

}  // namespace

s64 scsi_get_device_flags_keyed(scsi_device* s, const char* vendor, const char* model, int key) {
    mutex_guard g(&devinfo_mutex);
    devinfo_entry* e = devinfo_find(vendor, model, key);
    if (!IS_ERR(e)) return e->flags;
    if (PTR_ERR(e) == -EINVAL) return -EINVAL;
    if (key != SCSI_DEVINFO_GLOBAL) return 0;
    // A host driver may give the unit a word of its own in slave_alloc.
    if (s && s->own_quirks) return s->own_quirks;
    return static_cast<u32>(scsi_default_dev_flags);
}

u32 scsi_get_device_flags(scsi_device* s, const char* vendor, const char* model) {
    return static_cast<u32>(scsi_get_device_flags_keyed(s, vendor, model, SCSI_DEVINFO_GLOBAL));
}

int scsi_dev_info_list_add_keyed(bool compatible, const char* vendor, const char* model, const char* strflags,
                                 u32 flags, int key) {
    mutex_guard g(&devinfo_mutex);
    return devinfo_add_locked(compatible, vendor, model, strflags, flags, key);
}

int scsi_dev_info_list_del_keyed(const char* vendor, const char* model, int key) {
    mutex_guard g(&devinfo_mutex);
    devinfo_entry* e = devinfo_find(vendor, model, key);
    if (IS_ERR(e)) return static_cast<int>(PTR_ERR(e));
    list_del(&e->link);
    kfree(e);
    return 0;
}

int scsi_dev_info_add_list(int key, const char* name) {
    mutex_guard g(&devinfo_mutex);
    if (devinfo_lookup_by_key(key)) return -EEXIST;
    auto* l = static_cast<devinfo_list*>(kzalloc(sizeof(devinfo_list), GFP_KERNEL));
    if (!l) return -ENOMEM;
    INIT_LIST_HEAD(&l->entries);
    l->name = name;
    l->key = key;
    list_add_tail(&l->node, &scsi_dev_info_list);
    return 0;
}

int scsi_dev_info_remove_list(int key) {
    mutex_guard g(&devinfo_mutex);
    devinfo_list* l = devinfo_lookup_by_key(key);
    if (!l) return -EINVAL;
    devinfo_free_list(l);
    return 0;
}

void scsi_exit_devinfo() {
    remove_proc_entry("device_info", proc_scsi);
    ignore_result(scsi_dev_info_remove_list(SCSI_DEVINFO_GLOBAL));
}

int __init scsi_init_devinfo() {
    int err = scsi_dev_info_add_list(SCSI_DEVINFO_GLOBAL, nullptr);
    if (err) return err;
    {
        mutex_guard g(&devinfo_mutex);
        char flags[sizeof(scsi_dev_flags)];
        strlcpy(flags, scsi_dev_flags, sizeof(flags));
        err = scsi_dev_info_list_add_str(flags);
        for (unsigned i = 0; !err && i < sizeof(scsi_static_device_list) / sizeof(scsi_static_device_list[0]); i++)
            err = devinfo_add_locked(true, scsi_static_device_list[i].vendor, scsi_static_device_list[i].model,
                                     nullptr, scsi_static_device_list[i].flags, SCSI_DEVINFO_GLOBAL);
    }
    if (!err && !proc_create("device_info", 0, proc_scsi, &device_info_fops)) err = -ENOMEM;
    if (err) scsi_exit_devinfo();
    return err;
}
