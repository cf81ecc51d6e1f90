// Each controller's debug directory: read-only views of its features,
// version, last hardware error, blocked devices, class, voice setting,
// inquiry cache and LE addresses, and the private address's lifetime.
#include <net/bluetooth/hci_core.h>
#include <ulvek/debugfs.h>
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/kstrtox.h>
#include <ulvek/seq_file.h>

#include "hci_internal.h"

namespace {

void print_bytes(seq_file* f, const u8* b) {
    for (int i = 0; i < 8; ++i) seq_printf(f, " 0x%2.2x", b[i]);
    seq_printf(f, "\n");
}

int features_show(seq_file* f, void*) {
    hci_dev* hdev = static_cast<hci_dev*>(f->private_data);
    mutex_lock(&hdev->lock);
    for (unsigned p = 0; p < 3 && p <= hdev->max_page; ++p) {
        seq_printf(f, "%2u:", p);
        print_bytes(f, hdev->features[p]);
    }
    if (lmp_le_capable(hdev)) {
        seq_printf(f, "LE:");
        print_bytes(f, hdev->le_features);
    }
    mutex_unlock(&hdev->lock);
    return 0;
}

int blacklist_show(seq_file* f, void*) {
    hci_dev* hdev = static_cast<hci_dev*>(f->private_data);
    mutex_lock(&hdev->lock);
    hci_blacklist_show(hdev, f);
    mutex_unlock(&hdev->lock);
    return 0;
}

int dev_class_show(seq_file* f, void*) {
    hci_dev* hdev = static_cast<hci_dev*>(f->private_data);
    mutex_lock(&hdev->lock);
    seq_printf(f, "0x%.2x%.2x%.2x\n", hdev->dev_class[2], hdev->dev_class[1], hdev->dev_class[0]);
    mutex_unlock(&hdev->lock);
    return 0;
}

int voice_setting_show(seq_file* f, void*) {
    hci_dev* hdev = static_cast<hci_dev*>(f->private_data);
    mutex_lock(&hdev->lock);
    seq_printf(f, "0x%4.4x\n", hdev->voice_setting);
    mutex_unlock(&hdev->lock);
    return 0;
}

int inquiry_cache_show(seq_file* f, void*) {
    hci_dev* hdev = static_cast<hci_dev*>(f->private_data);
    mutex_lock(&hdev->lock);
    for (inquiry_entry* e : list_entries<&inquiry_entry::all>(&hdev->discovery.all)) {
        char a[18];
        ba2str(&e->data.bdaddr, a);
        const u8* c = e->data.dev_class;
        seq_printf(f, "%s %d %d %d 0x%.2x%.2x%.2x 0x%.4x %d %d %lu\n", a, e->data.pscan_rep_mode,
                   e->data.pscan_period_mode, e->data.pscan_mode, c[2], c[1], c[0], e->data.clock_offset, e->rssi,
                   0, e->timestamp);
    }
    mutex_unlock(&hdev->lock);
    return 0;
}

// Our identity address and type, our identity key, our private address.
int identity_show(seq_file* f, void*) {
    hci_dev* hdev = static_cast<hci_dev*>(f->private_data);
    mutex_lock(&hdev->lock);
    const bool random = bdaddr_is_any(&hdev->bdaddr) ||
                        (!test_bit(HCI_BREDR_ENABLED, &hdev->dev_flags) && !bdaddr_is_any(&hdev->static_addr));
    char id[18], rpa[18];
    ba2str(random ? &hdev->static_addr : &hdev->bdaddr, id);
    ba2str(&hdev->rpa, rpa);
    seq_printf(f, "%s (type %u) ", id, random ? 1u : 0u);
    for (u8 b : hdev->irk) seq_printf(f, "%2.2x", b);
    seq_printf(f, " %s\n", rpa);
    mutex_unlock(&hdev->lock);
    return 0;
}

int random_address_show(seq_file* f, void*) {
    hci_dev* hdev = static_cast<hci_dev*>(f->private_data);
    char a[18];
    mutex_lock(&hdev->lock);
    ba2str(&hdev->random_addr, a);
    mutex_unlock(&hdev->lock);
    seq_printf(f, "%s\n", a);
    return 0;
}

// A number of the controller record kept within [lo, hi] (0 too when
// it means "off"); the value in use is read back as written.
template <u32 hci_dev::*field>
int u32_show(seq_file* f, void*) {
    seq_printf(f, "%u\n", static_cast<hci_dev*>(f->private_data)->*field);
    return 0;
}

template <u32 hci_dev::*field, u32 lo, u32 hi, bool zero_off>
ssize_t u32_range_write(file* f, const char* ubuf, size_t count, loff_t*) {
    hci_dev* hdev = static_cast<hci_dev*>(static_cast<seq_file*>(f->private_data)->private_data);
    unsigned v;
    if (int err = kstrtouint_from_user(ubuf, count, 0, &v)) return err;
    if (!(zero_off && v == 0) && (v < lo || v > hi)) return -EINVAL;
    mutex_lock(&hdev->lock);
    hdev->*field = v;
    mutex_unlock(&hdev->lock);
    return static_cast<ssize_t>(count);
}

template <int (*show)(seq_file*, void*)>
int open_show(inode* i, file* f) {
    return single_open(f, show, i->i_private);
}

template <int (*show)(seq_file*, void*)>
constexpr file_operations show_fops = [] {
    file_operations ops = {};
    ops.llseek = seq_lseek;
    ops.read = seq_read;
    ops.open = open_show<show>;
    ops.release = single_release;
    return ops;
}();

template <u32 hci_dev::*field, u32 lo, u32 hi, bool zero_off>
constexpr file_operations u32_range_fops = [] {
    file_operations ops = show_fops<u32_show<field>>;
    ops.write = u32_range_write<field, lo, hi, zero_off>;
    return ops;
}();

// From 30 s to a day; the address in use keeps its expiry.
constexpr const file_operations& rpa_timeout_fops = u32_range_fops<&hci_dev::rpa_timeout, 30, 86400, false>;
// ms of idleness before a link goes to sniff mode, from half a second
// to an hour; 0 never.
constexpr const file_operations& idle_timeout_fops = u32_range_fops<&hci_dev::idle_timeout, 500, 3600000, true>;

}  // namespace

void hci_debugfs_create_common(hci_dev* hdev) {
    dentry* d = hdev->debugfs;
    if (!d) return;
    debugfs_create_file("features", 0444, d, hdev, &show_fops<features_show>);
    debugfs_create_u16("manufacturer", 0444, d, &hdev->manufacturer);
    debugfs_create_u8("hci_version", 0444, d, &hdev->hci_ver);
    debugfs_create_u16("hci_revision", 0444, d, &hdev->hci_rev);
    debugfs_create_u8("hardware_error", 0444, d, &hdev->hw_error_code);
    debugfs_create_file("blacklist", 0444, d, hdev, &show_fops<blacklist_show>);
}

void hci_debugfs_create_bredr(hci_dev* hdev) {
    dentry* d = hdev->debugfs;
    if (!d) return;
    debugfs_create_file("inquiry_cache", 0444, d, hdev, &show_fops<inquiry_cache_show>);
    debugfs_create_file("dev_class", 0444, d, hdev, &show_fops<dev_class_show>);
    debugfs_create_file("voice_setting", 0444, d, hdev, &show_fops<voice_setting_show>);
    if (lmp_sniff_capable(hdev)) debugfs_create_file("idle_timeout", 0644, d, hdev, &idle_timeout_fops);
}

void hci_debugfs_create_le(hci_dev* hdev) {
    dentry* d = hdev->debugfs;
    if (!d) return;
    debugfs_create_file("identity", 0400, d, hdev, &show_fops<identity_show>);
    debugfs_create_file("random_address", 0444, d, hdev, &show_fops<random_address_show>);
    debugfs_create_file("rpa_timeout", 0644, d, hdev, &rpa_timeout_fops);
}
