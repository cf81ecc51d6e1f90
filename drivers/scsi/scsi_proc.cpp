// /proc/scsi: the list of attached units in /proc/scsi/scsi (which also
// takes the add-single-device and remove-single-device commands) and one
// directory per host driver that shows text, with a file per host.
#include <asm/uaccess.h>
#include <ulvek/errno.h>
#include <ulvek/mm.h>
#include <ulvek/mutex.h>
#include <ulvek/proc_fs.h>
#include <ulvek/seq_file.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "scsi_priv.h"

constinit proc_dir_entry* proc_scsi = nullptr;

namespace {

DEFINE_MUTEX(global_host_template_mutex);  // guards: every template's present and proc_dir

// Writes exactly n characters, since INQUIRY fields have a fixed width and no terminator. A byte
// outside 0x20 to 0x7f becomes one space, so the columns keep their places.
void print_field(seq_file* m, const char* p, unsigned n) {
    for (unsigned i = 0; i < n; i++) {
        auto c = static_cast<unsigned char>(p[i]);
        seq_putc(m, (c < 0x20 || c > 0x7f) ? ' ' : static_cast<char>(c));
    }
}

struct listing {
    seq_file* m;
    int count;
};

int proc_print_scsidevice(device* dev, void* data) {
    auto* l = static_cast<listing*>(data);
    seq_file* m = l->m;
    // The count takes in targets and hosts on the bus as well as units, so the heading appears
    // once, before the first device of any kind, and not at all on an empty bus.
    if (l->count++ == 0) seq_puts(m, "Attached devices:\n");
    if (!scsi_is_sdev_device(dev)) return 0;
    scsi_device* s = to_scsi_device(dev);
    seq_printf(m, "Host: scsi%u Channel: %02u Id: %02u Lun: %02llu\n  Vendor: ", s->host->host_no, s->channel, s->id,
               static_cast<unsigned long long>(s->lun));
    print_field(m, s->vendor, 8);
    seq_puts(m, " Model: ");
    print_field(m, s->model, 16);
    seq_puts(m, " Rev: ");
    print_field(m, s->rev, 4);
    seq_putc(m, '\n');
    seq_printf(m, "  Type:   %s ", scsi_device_type(s->type));
    // Undoes the shift made in scsi_probe_lun, where levels above 1 are stored one too high: a
    // stored 6 prints as 05, while 2 prints as 01 and gets the CCS mark below.
    seq_printf(m, "               ANSI  SCSI revision: %02x", s->scsi_level - (s->scsi_level > 1));
    seq_puts(m, s->scsi_level == 2 ? " CCS\n" : "\n");
    return 0;
}

int scsi_show(seq_file* m, void*) {
    listing l = {m, 0};
    // The callback returns 0 for every device, so the walk is not cut short.
    ignore_result(bus_for_each_dev(&scsi_bus_type, nullptr, &l, proc_print_scsidevice));
    return 0;
}

int scsi_open(inode*, file* f) { return single_open(f, scsi_show, nullptr); }

// Reads "H C I L" after the command's text; each number in C notation.
void parse_address(const char* p, unsigned long out[4]) {
    // The scan moves through the text with end, stepping over one separator after each number. At
    // the terminating zero it stays put, so numbers left out read as 0: "1 0 3" gives 1, 0, 3, 0.
    // The base of 0 also accepts 0x10 or 010.
    char* end = const_cast<char*>(p);
    for (int i = 0; i < 4; i++) {
        out[i] = simple_strtoul(end, &end, 0);
        if (*end) end++;
    }
}

ssize_t scsi_write(file*, const char* ubuf, size_t length, loff_t*) {
    if (!ubuf || length > PAGE_SIZE) return -EINVAL;
    char* buf = reinterpret_cast<char*>(__get_free_page(GFP_KERNEL));
    if (!buf) return -ENOMEM;
    ssize_t err = -EFAULT;
    if (copy_from_user(buf, ubuf, length)) goto out;
    err = -EINVAL;
    // The parsing below needs a terminated string. A shorter write has room for a zero after it; a
    // write of exactly one page has none, so its own last byte must already be zero.
    if (length < PAGE_SIZE)
        buf[length] = '\0';
    else if (buf[PAGE_SIZE - 1])
        goto out;
    {
        unsigned long a[4];
        if (!strncmp("scsi add-single-device", buf, 22)) {
            parse_address(buf + 23, a);
            scsi_host* h = scsi_host_lookup(static_cast<u16>(a[0]));
            if (!h) {
                err = -ENXIO;
                goto out;
            }
            // A transport with its own user_scan takes over the request. Otherwise the host is
            // scanned with rescan set to 1, which accepts units that are already attached.
            if (h->transportt->user_scan)
                err = h->transportt->user_scan(h, static_cast<u32>(a[1]), static_cast<u32>(a[2]), a[3]);
            else
                err = scsi_scan_host_selected(h, static_cast<u32>(a[1]), static_cast<u32>(a[2]), a[3], 1);
            scsi_host_put(h);
        } else if (!strncmp("scsi remove-single-device", buf, 25)) {
            parse_address(buf + 26, a);
            scsi_host* h = scsi_host_lookup(static_cast<u16>(a[0]));
            if (!h) {
                err = -ENXIO;
                goto out;
            }
            scsi_device* s = scsi_device_lookup(h, static_cast<u32>(a[1]), static_cast<u32>(a[2]), a[3]);
            if (s) {
                // The lookup's reference keeps the unit valid through the removal, so it is
                // dropped only afterwards.
                scsi_remove_device(s);
                scsi_device_put(s);
                err = 0;
            } else {
                err = -ENXIO;
            }
            scsi_host_put(h);
        }
    }
    // A write handler reports the bytes it took, so 0 becomes the full length. Text that matched
    // neither command still carries -EINVAL from above.
    if (!err) err = static_cast<ssize_t>(length);
out:
    free_page(reinterpret_cast<unsigned long>(buf));
    return err;
}

constinit const file_operations proc_scsi_operations = {
    .llseek = seq_lseek, .read = seq_read, .write = scsi_write, .open = scsi_open, .release = single_release};

// The per-host file: the driver's show_info and write_info.
int proc_scsi_show(seq_file* m, void*) {
    auto* h = static_cast<scsi_host*>(m->private_data);
    // No null check is needed: scsi_proc_host_add creates this file only for templates that have
    // show_info.
    return h->hostt->show_info(m, h);
}
// PDE_DATA gives the host that was passed to proc_create_data. The size is that of the first
// buffer, large enough to spare long driver texts a repeated show with a bigger one.
int proc_scsi_host_open(inode* i, file* f) { return single_open_size(f, proc_scsi_show, PDE_DATA(i), 16384); }

ssize_t proc_scsi_host_write(file* f, const char* ubuf, size_t count, loff_t*) {
    // The limit keeps the text within the single page allocated below. No terminator is added, so
    // write_info has to go by the count it is given.
    if (count > 3072) return -EOVERFLOW;
    auto* h = static_cast<scsi_host*>(PDE_DATA(file_inode(f)));
    if (!h->hostt->write_info) return -EINVAL;
    char* page = reinterpret_cast<char*>(__get_free_page(GFP_KERNEL));
    if (!page) return -ENOMEM;
    ssize_t ret = -EFAULT;
    if (!copy_from_user(page, ubuf, count)) ret = h->hostt->write_info(h, page, static_cast<int>(count));
    free_page(reinterpret_cast<unsigned long>(page));
    return ret;
}

constinit const file_operations proc_scsi_fops = {.llseek = seq_lseek,
                                                   .read = seq_read,
                                                   .write = proc_scsi_host_write,
                                                   .open = proc_scsi_host_open,
                                                   .release = single_release};

}  // namespace

void scsi_proc_hostdir_add(const scsi_driver_template* ct) {
    if (!ct->show_info) return;
    auto* t = const_cast<scsi_driver_template*>(ct);
    mutex_guard g(&global_host_template_mutex);
    // present counts the adds for one template: the first makes the directory, later ones share
    // it. It goes up even when proc_mkdir fails, so each add still needs its matching remove.
    if (!t->present++) {
        t->proc_dir = proc_mkdir(t->proc_name, proc_scsi);
        if (!t->proc_dir) pr_err("%s: proc_mkdir failed for %s\n", "scsi_proc_hostdir_add", t->proc_name);
    }
}

void scsi_proc_hostdir_rm(const scsi_driver_template* ct) {
    if (!ct->show_info) return;
    auto* t = const_cast<scsi_driver_template*>(ct);
    mutex_guard g(&global_host_template_mutex);
    // Only the last remove takes the directory away; with present at 2, the first call just brings
    // it to 1.
    if (!--t->present && t->proc_dir) {
        remove_proc_entry(t->proc_name, proc_scsi);
        t->proc_dir = nullptr;
    }
}

void scsi_proc_host_add(scsi_host* h) {
    const scsi_driver_template* t = h->hostt;
    if (!t->show_info || !t->proc_dir) return;
    char name[10];
    snprintf(name, sizeof(name), "%u", h->host_no);
    // A failure is logged and nothing more: the host works on without its file.
    if (!proc_create_data(name, 0644, t->proc_dir, &proc_scsi_fops, h))
        pr_err("%s: Failed to register host %d in%s\n", "scsi_proc_host_add", h->host_no, t->proc_name);
}

// Has to run before the template's last scsi_proc_hostdir_rm, which clears proc_dir; after that
// this function returns without doing anything.
void scsi_proc_host_rm(scsi_host* h) {
    const scsi_driver_template* t = h->hostt;
    if (!t->show_info || !t->proc_dir) return;
    char name[10];
    snprintf(name, sizeof(name), "%u", h->host_no);
    remove_proc_entry(name, t->proc_dir);
}

int scsi_init_procfs() {
    proc_scsi = proc_mkdir("scsi", nullptr);
    if (!proc_scsi) return -ENOMEM;
    if (!proc_create("scsi", 0, proc_scsi, &proc_scsi_operations)) {
        remove_proc_entry("scsi", nullptr);
        return -ENOMEM;
    }
    return 0;
}

void scsi_exit_procfs() {
    // The file goes first because it lives in the directory of the same name removed next.
    remove_proc_entry("scsi", proc_scsi);
    remove_proc_entry("scsi", nullptr);
}
