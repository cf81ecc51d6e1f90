// Each controller's debug directory: read-only views of its features,
// stores and addresses, the tunables the link, sniff, advertising and
// privacy code read, and a directory per link.
#include <net/bluetooth/hci_core.h>
#include <ulvek/debugfs.h>
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/kstrtox.h>
#include <ulvek/skbuff.h>
#include <ulvek/string.h>
#include <asm/uaccess.h>
#include <ulvek/seq_file.h>

#include "hci_internal.h"

namespace {

// Prints exactly eight bytes, each with a space before it, and ends the line, so the caller writes
// its label first. It takes no length: a feature page and the LE feature mask are both eight bytes
// long.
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
    // The class is held low byte first, so the last byte is printed first: stored 04 01 5a comes
    // out as 0x5a0104.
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
    hci_inquiry_cache_show(hdev, f);
    mutex_unlock(&hdev->lock);
    return 0;
}

// Our identity address and type, our identity key, our private address.
int identity_show(seq_file* f, void*) {
    hci_dev* hdev = static_cast<hci_dev*>(f->private_data);
    mutex_lock(&hdev->lock);
    bdaddr_t addr;
    u8 type;
    hci_copy_identity_address(hdev, &addr, &type);
    // Six two-digit bytes and five colons make 17 characters; the eighteenth holds the terminator.
    char id[18], rpa[18];
    ba2str(&addr, id);
    ba2str(&hdev->rpa, rpa);
    seq_printf(f, "%s (type %u) ", id, type);
    for (u8 b : hdev->irk) seq_printf(f, "%2.2x", b);
    seq_printf(f, " %s\n", rpa);
    mutex_unlock(&hdev->lock);
    return 0;
}

int random_address_show(seq_file* f, void*) {
    hci_dev* hdev = static_cast<hci_dev*>(f->private_data);
    char a[18];
    mutex_lock(&hdev->lock);
    // The copy into the local string is all that needs the lock; printing can wait until it is
    // released.
    ba2str(&hdev->random_addr, a);
    mutex_unlock(&hdev->lock);
    seq_printf(f, "%s\n", a);
    return 0;
}

// A view of the controller's stores, taken under its lock.
template <void (*body)(seq_file*, hci_dev*)>
int locked_show(seq_file* f, void*) {
    // The controller given when the file was created arrives here through i_private and
    // single_open. `body` runs with hdev->lock held, so it must not take that lock itself.
    hci_dev* hdev = static_cast<hci_dev*>(f->private_data);
    mutex_lock(&hdev->lock);
    body(f, hdev);
    mutex_unlock(&hdev->lock);
    return 0;
}

void static_address_show(seq_file* f, hci_dev* hdev) {
    seq_printf(f, "%pMR\n", &hdev->static_addr);
}

// The accept list for incoming links, then each LE device's policy.
void device_list_show(seq_file* f, hci_dev* hdev) {
    // Accept-list lines end after the type, while the LE lines below carry a third value, the
    // auto-connect policy; that is how a reader tells the two parts apart.
    for (bdaddr_list_entry* e : list_entries<&bdaddr_list_entry::list>(&hdev->whitelist))
        seq_printf(f, "%pMR (type %u)\n", &e->bdaddr, e->bdaddr_type);
    for (hci_conn_params* p : list_entries<&hci_conn_params::list>(&hdev->le_conn_params))
        seq_printf(f, "%pMR (type %u) %u\n", &p->addr, p->addr_type, p->auto_connect);
}

void white_list_show(seq_file* f, hci_dev* hdev) {
    for (bdaddr_list_entry* e : list_entries<&bdaddr_list_entry::list>(&hdev->le_white_list))
        seq_printf(f, "%pMR (type %u)\n", &e->bdaddr, e->bdaddr_type);
}

// Stored little-endian as on the air; shown the way people write them.
void uuids_show(seq_file* f, hci_dev* hdev) {
    for (bt_uuid* u : list_entries<&bt_uuid::list>(&hdev->uuids)) {
        u8 be[16];
        // Reverses the order: be[0] takes stored byte 15 and be[15] takes stored byte 0, since
        // %pUb prints from the most significant byte on.
        for (int i = 0; i < 16; ++i) be[i] = u->uuid[15 - i];
        seq_printf(f, "%pUb\n", be);
    }
}

// %*phN takes a byte count and a pointer, so each 16 belongs to the value after it and the two
// must stay paired when the line changes.
void remote_oob_show(seq_file* f, hci_dev* hdev) {
    for (oob_data* d : list_entries<&oob_data::list>(&hdev->remote_oob_data))
        seq_printf(f, "%pMR (type %u) %u %*phN %*phN %*phN %*phN\n", &d->bdaddr, d->bdaddr_type, d->present, 16,
                   d->hash192, 16, d->rand192, 16, d->hash256, 16, d->rand256);
}

void link_keys_show(seq_file* f, hci_dev* hdev) {
    for (link_key* k : list_entries<&link_key::list>(&hdev->link_keys))
        seq_printf(f, "%pMR %u %*phN %u\n", &k->bdaddr, k->type, 16, k->val, k->pin_len);
}

void identity_resolving_keys_show(seq_file* f, hci_dev* hdev) {
    for (smp_irk* k : list_entries<&smp_irk::list>(&hdev->identity_resolving_keys))
        seq_printf(f, "%pMR (type %u) %*phN %pMR\n", &k->bdaddr, k->addr_type, 16, k->val, &k->rpa);
}

// The padding fixes the widths, four digits for ediv and sixteen for rand, so the columns line up
// for small values too.
void long_term_keys_show(seq_file* f, hci_dev* hdev) {
    for (smp_ltk* k : list_entries<&smp_ltk::list>(&hdev->long_term_keys))
        seq_printf(f, "%pMR (type %u) %u 0x%02x %u %.4x %.16llx %*phN\n", &k->bdaddr, k->addr_type, k->authenticated,
                   k->type, k->enc_size, k->ediv, static_cast<unsigned long long>(k->rand), 16, k->val);
}

// Y or N for a bit of one of the controller's flag words.
template <unsigned long hci_dev::*word, int bit>
int flag_show(seq_file* f, void*) {
    hci_dev* hdev = static_cast<hci_dev*>(f->private_data);
    seq_printf(f, "%c\n", test_bit(bit, &(hdev->*word)) ? 'Y' : 'N');
    return 0;
}

int ssp_debug_mode_show(seq_file* f, void*) {
    hci_dev* hdev = static_cast<hci_dev*>(f->private_data);
    seq_printf(f, "%c\n", hdev->ssp_debug_mode ? 'Y' : 'N');
    return 0;
}

// The show function is a template argument, so every one of them gets an open function of its own
// and i_private is free to carry just the controller.
template <int (*show)(seq_file*, void*)>
int open_show(inode* i, file* f) {
    return single_open(f, show, i->i_private);
}

// Builds the table at compile time, one for each show function. It has no write hook; num_fops and
// switch_fops copy it and add theirs. single_release has to stay with single_open, as it frees
// what that allocated.
template <int (*show)(seq_file*, void*)>
constexpr file_operations show_fops = [] {
    file_operations ops = {};
    ops.llseek = seq_lseek;
    ops.read = seq_read;
    ops.open = open_show<show>;
    ops.release = single_release;
    return ops;
}();

template <void (*body)(seq_file*, hci_dev*)>
constexpr const file_operations& locked_fops = show_fops<locked_show<body>>;

// For the write hooks: the file's private data is the seq_file made by single_open, and the
// controller sits one level further in. It works only on files opened through open_show.
hci_dev* file_hdev(file* f) {
    return static_cast<hci_dev*>(static_cast<seq_file*>(f->private_data)->private_data);
}

// A Y/N written by the user: at most 31 characters.
int bool_from_user(const char* ubuf, size_t count, bool* v) {
    char buf[32];
    // One byte stays free for the terminator: a count of 2 copies 2 bytes, a count of 100 copies
    // 31 and the rest is not looked at.
    const size_t n = count < sizeof buf - 1 ? count : sizeof buf - 1;
    if (copy_from_user(buf, ubuf, n)) return -EFAULT;
    buf[n] = '\0';
    return strtobool(buf, v) ? -EINVAL : 0;
}

// What a tunable number may be: within [lo, hi] (or 0 when that means
// "off"), even when asked, and not above (below) its pair's current
// value when it is the lower (upper) end of a range.
struct num_rule {
    // Both ends are inclusive. The number is compared as unsigned long long before it is narrowed,
    // so as long as `hi` fits the field, a larger number is refused rather than cut short.
    u32 lo, hi;
    bool zero_off = false, even = false;
};

// Widens the field to unsigned long long, so that one format string serves the u8, u16 and u32
// tunables.
template <typename T, T hci_dev::*field>
int num_show(seq_file* f, void*) {
    hci_dev* hdev = static_cast<hci_dev*>(f->private_data);
    mutex_lock(&hdev->lock);
    const unsigned long long v = hdev->*field;
    mutex_unlock(&hdev->lock);
    seq_printf(f, "%llu\n", v);
    return 0;
}

// Tests the syntax, the range, the parity and then the pair, and stores only after all of them, so
// a refused write leaves the old value. With a sniff maximum of 800, writing 802 to the minimum
// passes the first three and fails the last. A null member pointer means there is no such partner.
template <typename T, T hci_dev::*field, num_rule rule, T hci_dev::*not_above, T hci_dev::*not_below>
ssize_t num_write(file* f, const char* ubuf, size_t count, loff_t*) {
    hci_dev* hdev = file_hdev(f);
    unsigned long long v;
    // Base 0 lets the prefix decide: 3200 and 0x0c80 are the same input, and a leading 0 means
    // octal.
    if (int err = kstrtoull_from_user(ubuf, count, 0, &v)) return err;
    // For the idle timeout 0 passes through `zero_off`, 499 is refused and 500 is taken.
    if (!(rule.zero_off && v == 0) && (v < rule.lo || v > rule.hi)) return -EINVAL;
    if (rule.even && (v & 1)) return -EINVAL;
    mutex_lock(&hdev->lock);
    // The pair is compared under the lock its other writer takes.
    if ((not_above && v > hdev->*not_above) || (not_below && v < hdev->*not_below)) {
        mutex_unlock(&hdev->lock);
        return -EINVAL;
    }
    hdev->*field = static_cast<T>(v);
    mutex_unlock(&hdev->lock);
    return static_cast<ssize_t>(count);
}

// The order of writes matters for a pair: to move a range up, write the maximum first, and to move
// it down, the minimum. With 24 to 40 in force, a minimum of 50 is refused until the maximum is at
// least 50.
template <typename T, T hci_dev::*field, num_rule rule, T hci_dev::*not_above = nullptr,
          T hci_dev::*not_below = nullptr>
constexpr file_operations num_fops = [] {
    file_operations ops = show_fops<num_show<T, field>>;
    ops.write = num_write<T, field, rule, not_above, not_below>;
    return ops;
}();

using H = hci_dev;

// From 30 s to a day; the address in use keeps its expiry.
constexpr const file_operations& rpa_timeout_fops = num_fops<u32, &H::rpa_timeout, num_rule{30, 86400}>;
// ms of idleness before a link goes to sniff mode, from half a second
// to an hour; 0 never.
constexpr const file_operations& idle_timeout_fops =
    num_fops<u32, &H::idle_timeout, num_rule{500, 3600000, true}>;
constexpr const file_operations& conn_info_min_age_fops =
    num_fops<u16, &H::conn_info_min_age, num_rule{1, 0xffff}, &H::conn_info_max_age>;
constexpr const file_operations& conn_info_max_age_fops =
    num_fops<u16, &H::conn_info_max_age, num_rule{1, 0xffff}, nullptr, &H::conn_info_min_age>;
constexpr const file_operations& auto_accept_delay_fops = num_fops<u32, &H::auto_accept_delay, num_rule{0, 0xffffffff}>;
// Sniff intervals are in slots and must be even.
constexpr const file_operations& sniff_min_interval_fops =
    num_fops<u16, &H::sniff_min_interval, num_rule{1, 0xffff, false, true}, &H::sniff_max_interval>;
// Together with the parity rule the bounds come down to 2 and 0xfffe.
constexpr const file_operations& sniff_max_interval_fops =
    num_fops<u16, &H::sniff_max_interval, num_rule{1, 0xffff, false, true}, nullptr, &H::sniff_min_interval>;
// LE connection intervals: 7.5 ms to 4 s.
constexpr const file_operations& conn_min_interval_fops =
    num_fops<u16, &H::conn_min_interval, num_rule{0x0006, 0x0c80}, &H::conn_max_interval>;
// The unit is 1.25 ms: 6 gives 7.5 ms and 0x0c80, which is 3200, gives 4000 ms.
constexpr const file_operations& conn_max_interval_fops =
    num_fops<u16, &H::conn_max_interval, num_rule{0x0006, 0x0c80}, nullptr, &H::conn_min_interval>;
constexpr const file_operations& conn_latency_fops = num_fops<u16, &H::conn_latency, num_rule{0, 0x01f3}>;
// The unit is 10 ms, so the range is 100 ms to 32 s.
constexpr const file_operations& supervision_timeout_fops =
    num_fops<u16, &H::supervision_timeout, num_rule{0x000a, 0x0c80}>;
// One bit for each of the three advertising channels; 0 is refused because at least one has to be
// used.
constexpr const file_operations& adv_channel_map_fops = num_fops<u8, &H::adv_channel_map, num_rule{0x01, 0x07}>;
// Advertising intervals: 20 ms to 10.24 s.
constexpr const file_operations& adv_min_interval_fops =
    num_fops<u16, &H::adv_min_interval, num_rule{0x0020, 0x4000}, &H::adv_max_interval>;
// The unit is 0.625 ms: 32 gives 20 ms and 16384 gives 10240 ms.
constexpr const file_operations& adv_max_interval_fops =
    num_fops<u16, &H::adv_max_interval, num_rule{0x0020, 0x4000}, nullptr, &H::adv_min_interval>;

// A Y/N switch of `debug_flags`: `allowed` says whether the controller's
// state lets it change, `apply` does what the change needs first.
template <int bit, int (*allowed)(hci_dev*), int (*apply)(hci_dev*, bool)>
ssize_t switch_write(file* f, const char* ubuf, size_t count, loff_t*) {
    hci_dev* hdev = file_hdev(f);
    // The state is tested before the text is read, so a write at the wrong time gets the state's
    // error even if the text is no valid Y or N.
    if (int err = allowed(hdev)) return err;
    bool v;
    if (int err = bool_from_user(ubuf, count, &v)) return err;
    // Writing the value already in force ends here, so a second Y to dut_mode sends no second
    // command.
    if (v == test_bit(bit, &hdev->debug_flags)) return -EALREADY;
    // The bit changes only after `apply` succeeded; when the controller refuses the command,
    // reading the file still shows the old mode.
    if (int err = apply(hdev, v)) return err;
    if (v)
        set_bit(bit, &hdev->debug_flags);
    else
        clear_bit(bit, &hdev->debug_flags);
    // The whole count is reported as taken, including text past the 31 characters looked at, so
    // the writer does not come back with the rest.
    return static_cast<ssize_t>(count);
}

template <int bit, int (*allowed)(hci_dev*), int (*apply)(hci_dev*, bool)>
constexpr file_operations switch_fops = [] {
    file_operations ops = show_fops<flag_show<&H::debug_flags, bit>>;
    ops.write = switch_write<bit, allowed, apply>;
    return ops;
}();

// Which address the LE side uses is settled while the controller is down.
int while_down(hci_dev* hdev) { return test_bit(HCI_UP, &hdev->flags) ? -EBUSY : 0; }
// For switches where the flag is the whole change; switch_write flips it right after.
int nothing_to_do(hci_dev*, bool) { return 0; }

// Device Under Test mode is entered with its command and left by a reset.
int while_up(hci_dev* hdev) { return test_bit(HCI_UP, &hdev->flags) ? 0 : -ENETDOWN; }

int dut_mode_switch(hci_dev* hdev, bool on) {
    mutex_lock(&hdev->req_lock);
    skbuff* skb = __hci_cmd_sync(hdev, on ? HCI_OP_ENABLE_DUT_MODE : HCI_OP_RESET, 0, nullptr, HCI_CMD_TIMEOUT_MS);
    mutex_unlock(&hdev->req_lock);
    if (IS_ERR(skb)) return static_cast<int>(PTR_ERR(skb));
    // An empty answer counts as -EIO. Otherwise its first byte is the HCI status, where 0 is
    // success and the rest are mapped to an errno and negated. The buffer is ours and is freed
    // only after this read.
    const int err = skb->len < 1 ? -EIO : skb->data[0] ? -bt_to_errno(skb->data[0]) : 0;
    kfree_skb(skb);
    return err;
}

constexpr const file_operations& force_static_address_fops =
    switch_fops<DF_FORCE_STATIC_ADDR, while_down, nothing_to_do>;
constexpr const file_operations& dut_mode_fops = switch_fops<DF_DUT_MODE, while_up, dut_mode_switch>;
// BR/EDR pairing for the LE keys on links without Secure Connections
// encryption, for testing; links made after the switch offer it.
int any_time(hci_dev*) { return 0; }
constexpr const file_operations& force_bredr_smp_fops = switch_fops<DF_FORCE_BREDR_SMP, any_time, nothing_to_do>;

}  // namespace

void hci_debugfs_create_force_bredr_smp(hci_dev* hdev) {
    if (hdev->debugfs) debugfs_create_file("force_bredr_smp", 0644, hdev->debugfs, hdev, &force_bredr_smp_fops);
}

void hci_debugfs_create_dut_mode(hci_dev* hdev) {
    if (hdev->debugfs) debugfs_create_file("dut_mode", 0644, hdev->debugfs, hdev, &dut_mode_fops);
}

void hci_debugfs_create_common(hci_dev* hdev) {
    dentry* d = hdev->debugfs;
    if (!d) return;
    debugfs_create_file("features", 0444, d, hdev, &show_fops<features_show>);
    // debugfs reads the fields in place through these pointers, so the directory has to be gone
    // before the controller's memory is.
    debugfs_create_u16("manufacturer", 0444, d, &hdev->manufacturer);
    debugfs_create_u8("hci_version", 0444, d, &hdev->hci_ver);
    debugfs_create_u16("hci_revision", 0444, d, &hdev->hci_rev);
    debugfs_create_u8("hardware_error", 0444, d, &hdev->hw_error_code);
    debugfs_create_file("device_list", 0444, d, hdev, &locked_fops<device_list_show>);
    debugfs_create_file("blacklist", 0444, d, hdev, &show_fops<blacklist_show>);
    debugfs_create_file("uuids", 0444, d, hdev, &locked_fops<uuids_show>);
    debugfs_create_file("remote_oob", 0400, d, hdev, &locked_fops<remote_oob_show>);
    debugfs_create_file("conn_info_min_age", 0644, d, hdev, &conn_info_min_age_fops);
    debugfs_create_file("conn_info_max_age", 0644, d, hdev, &conn_info_max_age_fops);
    if (lmp_ssp_capable(hdev) || lmp_le_capable(hdev))
        debugfs_create_file("use_debug_keys", 0444, d, hdev,
                            &show_fops<flag_show<&H::dev_flags, HCI_USE_DEBUG_KEYS>>);
    if (lmp_sc_capable(hdev) || lmp_le_capable(hdev))
        debugfs_create_file("sc_only_mode", 0444, d, hdev, &show_fops<flag_show<&H::dev_flags, HCI_SC_ONLY>>);
}

void hci_debugfs_create_bredr(hci_dev* hdev) {
    dentry* d = hdev->debugfs;
    if (!d) return;
    debugfs_create_file("inquiry_cache", 0444, d, hdev, &show_fops<inquiry_cache_show>);
    debugfs_create_file("link_keys", 0400, d, hdev, &locked_fops<link_keys_show>);
    debugfs_create_file("dev_class", 0444, d, hdev, &show_fops<dev_class_show>);
    debugfs_create_file("voice_setting", 0444, d, hdev, &show_fops<voice_setting_show>);
    if (lmp_ssp_capable(hdev)) {
        debugfs_create_file("ssp_debug_mode", 0444, d, hdev, &show_fops<ssp_debug_mode_show>);
        debugfs_create_file("auto_accept_delay", 0644, d, hdev, &auto_accept_delay_fops);
    }
    if (lmp_sniff_capable(hdev)) {
        debugfs_create_file("idle_timeout", 0644, d, hdev, &idle_timeout_fops);
        debugfs_create_file("sniff_min_interval", 0644, d, hdev, &sniff_min_interval_fops);
        debugfs_create_file("sniff_max_interval", 0644, d, hdev, &sniff_max_interval_fops);
    }
}

void hci_debugfs_create_le(hci_dev* hdev) {
    dentry* d = hdev->debugfs;
    if (!d) return;
    // Mode 0400 because the view prints a key; the link key, long term key, resolving key and
    // out-of-band views have it for the same reason.
    debugfs_create_file("identity", 0400, d, hdev, &show_fops<identity_show>);
    debugfs_create_file("rpa_timeout", 0644, d, hdev, &rpa_timeout_fops);
    debugfs_create_file("random_address", 0444, d, hdev, &show_fops<random_address_show>);
    debugfs_create_file("static_address", 0444, d, hdev, &locked_fops<static_address_show>);
    // Without a public address there is nothing for the static one to override, so the switch is
    // left out.
    if (!bdaddr_is_any(&hdev->bdaddr))
        debugfs_create_file("force_static_address", 0644, d, hdev, &force_static_address_fops);
    debugfs_create_u8("white_list_size", 0444, d, &hdev->le_white_list_size);
    debugfs_create_file("white_list", 0444, d, hdev, &locked_fops<white_list_show>);
    debugfs_create_file("identity_resolving_keys", 0400, d, hdev, &locked_fops<identity_resolving_keys_show>);
    debugfs_create_file("long_term_keys", 0400, d, hdev, &locked_fops<long_term_keys_show>);
    debugfs_create_file("conn_min_interval", 0644, d, hdev, &conn_min_interval_fops);
    debugfs_create_file("conn_max_interval", 0644, d, hdev, &conn_max_interval_fops);
    debugfs_create_file("conn_latency", 0644, d, hdev, &conn_latency_fops);
    debugfs_create_file("supervision_timeout", 0644, d, hdev, &supervision_timeout_fops);
    debugfs_create_file("adv_channel_map", 0644, d, hdev, &adv_channel_map_fops);
    debugfs_create_file("adv_min_interval", 0644, d, hdev, &adv_min_interval_fops);
    debugfs_create_file("adv_max_interval", 0644, d, hdev, &adv_max_interval_fops);
    debugfs_create_u16("discov_interleaved_timeout", 0644, d, &hdev->discov_interleaved_timeout);
}

// A directory per link, named by its handle, for what is kept per link.
void hci_debugfs_create_conn(hci_conn* conn) {
    hci_dev* hdev = conn->hdev;
    // A second call for the same link does nothing, so its directory is made once.
    if (!hdev->debugfs || conn->debugfs) return;
    // Room for five digits and the terminator: 65535, the largest 16-bit number, just fits.
    char name[6];
    snprintf(name, sizeof name, "%u", conn->handle);
    dentry* d = debugfs_create_dir(name, hdev->debugfs);
    // An error pointer becomes null, so code testing `conn->debugfs` sees a usable directory or
    // nothing. The link goes on without one.
    conn->debugfs = IS_ERR_OR_NULL(d) ? nullptr : d;
}
