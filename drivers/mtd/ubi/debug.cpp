// UBI's debug knobs in the debug file system (self-checks, a quiet
// background thread, emulated bit-flips and I/O failures) and the dumps of
// headers, table records, volumes and attach records printed where the
// other files find an inconsistency.
#include <ulvek/debugfs.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/hexdump.h>
#include <ulvek/random.h>
#include <ulvek/string.h>
#include <ulvek/vmalloc.h>

#include <asm/uaccess.h>

#include "ubi.h"
#include <uapi/mtd/ubi-user.h>

namespace {

// Parent of each device's own directory. ubi_debugfs_init sets it, or puts null back when creation
// fails; ubi_debugfs_init_dev hangs "ubi0", "ubi1" and so on below it, and ubi_debugfs_exit
// removes the whole tree. A device set up while this is null does not end up below "ubi".
constinit dentry* dfs_rootdir;

// The values index knob_names and ubi->dfs_files and travel in the low byte of the key, so none
// may exceed 255. A new knob needs the same position in knob_names, a case in both knob_get and
// knob_set, and a slot in dfs_files.
enum class knob : int { chk_gen, chk_io, tst_disable_bgt, tst_emulate_bitflips, tst_emulate_io_failures };
constexpr const char* knob_names[] = {"chk_gen", "chk_io", "tst_disable_bgt", "tst_emulate_bitflips",
                                      "tst_emulate_io_failures"};

// The device number and the knob are kept in the file's private word.
unsigned long knob_key(int ubi_num, int k) { return (static_cast<unsigned long>(ubi_num) << 8) | k; }

// A number outside the enum matches no case and reads as 0, just like a knob that is off.
int knob_get(const ubi_device* ubi, int k) {
    switch (static_cast<knob>(k)) {
    case knob::chk_gen: return ubi->chk_gen;
    case knob::chk_io: return ubi->chk_io;
    case knob::tst_disable_bgt: return ubi->tst_disable_bgt;
    case knob::tst_emulate_bitflips: return ubi->tst_emulate_bitflips;
    case knob::tst_emulate_io_failures: return ubi->tst_emulate_io_failures;
    }
    return 0;
}

// dfs_file_write passes the result of a comparison, so v is 0 or 1 there. A number outside the
// enum changes nothing.
void knob_set(ubi_device* ubi, int k, unsigned v) {
    switch (static_cast<knob>(k)) {
    case knob::chk_gen: ubi->chk_gen = v; break;
    case knob::chk_io: ubi->chk_io = v; break;
    case knob::tst_disable_bgt: ubi->tst_disable_bgt = v; break;
    case knob::tst_emulate_bitflips: ubi->tst_emulate_bitflips = v; break;
    case knob::tst_emulate_io_failures: ubi->tst_emulate_io_failures = v; break;
    }
}

// Carries the key from the inode to the open file. It is a number and not a device pointer, so
// each read or write looks the device up afresh, and gets -ENODEV if it has gone since the open.
int dfs_file_open(inode* ino, file* f) {
    f->private_data = ino->i_private;
    return 0;
}

ssize_t dfs_file_read(file* f, char* user_buf, size_t count, loff_t* ppos) {
    // For example, device 2 with tst_emulate_bitflips (3) has the key 0x203: the shift gives back
    // 2 and the mask 3.
    unsigned long key = reinterpret_cast<unsigned long>(f->private_data);
    ubi_device* ubi = ubi_get_device(static_cast<int>(key >> 8));
    if (!ubi) return -ENODEV;
    // The knob is read before the device reference is dropped. One digit is enough for the 0 or 1
    // that dfs_file_write stores.
    char buf[3] = {static_cast<char>('0' + knob_get(ubi, key & 0xFF)), '\n', '\0'};
    ubi_put_device(ubi);
    // The text is a digit and a newline. A reader taking one byte at a time gets the digit at
    // position 0, the newline at 1, and end of file at 2.
    if (*ppos >= 2 || count == 0) return 0;
    size_t n = min<size_t>(count, 2 - *ppos);
    if (copy_to_user(user_buf, buf + *ppos, n)) return -EFAULT;
    *ppos += n;
    return n;
}

// Only the first byte decides: "1\n" and "10" both switch the knob on, "0" switches it off. The
// file position plays no part.
ssize_t dfs_file_write(file* f, const char* user_buf, size_t count, loff_t*) {
    unsigned long key = reinterpret_cast<unsigned long>(f->private_data);
    ubi_device* ubi = ubi_get_device(static_cast<int>(key >> 8));
    if (!ubi) return -ENODEV;
    char buf[8];
    size_t n = min(count, sizeof(buf) - 1);
    // Success reports the full count although at most 7 bytes are copied; a smaller result would
    // make many writers send the rest as a second write, which would be parsed as a new value.
    ssize_t ret = count;
    if (copy_from_user(buf, user_buf, n)) {
        ret = -EFAULT;
    } else if (n == 0 || (buf[0] != '1' && buf[0] != '0')) {
        // The test for n == 0 comes first because an empty write leaves buf[0] unset.
        ret = -EINVAL;
    } else {
        knob_set(ubi, key & 0xFF, buf[0] == '1');
    }
    ubi_put_device(ubi);
    return ret;
}

const file_operations dfs_fops = {
    .llseek = no_llseek,
    .read = dfs_file_read,
    .write = dfs_file_write,
    .open = dfs_file_open,
};

// Prints the whole name only if its terminator lies exactly where name_len says. With name_len 4,
// "root" and a zero byte give strnlen 4 and match; a fifth letter gives 5, a shorter name less
// than 4, and both fall back to the first five characters.
void dump_name(const char* name, int name_len) {
    if (name_len <= UBI_VOL_NAME_MAX && static_cast<int>(strnlen(name, name_len + 1)) == name_len)
        pr_err("\tname            %s\n", name);
    else
        pr_err("\t1st 5 characters of name: %c%c%c%c%c\n", name[0], name[1], name[2], name[3], name[4]);
}

}  // namespace

u32 ubi_prandom() { return prandom_u32(); }

int ubi_debugfs_init() {
    dfs_rootdir = debugfs_create_dir("ubi", nullptr);
    if (IS_ERR_OR_NULL(dfs_rootdir)) {
        // Creation can fail in two ways: an error pointer carries its own code, while null has
        // none and becomes -ENODEV.
        int err = dfs_rootdir ? PTR_ERR(dfs_rootdir) : -ENODEV;
        pr_err("UBI error: cannot create \"ubi\" debugfs directory, error %d\n", err);
        dfs_rootdir = nullptr;
        return err;
    }
    return 0;
}

void ubi_debugfs_exit() { debugfs_remove_recursive(dfs_rootdir); }

// Either everything is created and 0 returned, or whatever was made is removed again, dfs_dir is
// null and the error is returned.
int ubi_debugfs_init_dev(ubi_device* ubi) {
    snprintf(ubi->dfs_dir_name, sizeof(ubi->dfs_dir_name), "ubi%d", ubi->ubi_num);
    const char* fname = ubi->dfs_dir_name;
    int err;
    ubi->dfs_dir = debugfs_create_dir(fname, dfs_rootdir);
    if (IS_ERR_OR_NULL(ubi->dfs_dir)) goto out;
    for (int k = 0; k < static_cast<int>(ARRAY_SIZE(knob_names)); k++) {
        // fname follows the item being created, so the message at either exit names the one that
        // failed.
        fname = knob_names[k];
        dentry* d = debugfs_create_file(fname, 0200, ubi->dfs_dir,
                                        reinterpret_cast<void*>(knob_key(ubi->ubi_num, k)), &dfs_fops);
        ubi->dfs_files[k] = d;
        if (IS_ERR_OR_NULL(d)) {
            // The failing file's own error.
            err = d ? PTR_ERR(d) : -ENODEV;
            goto out_remove;
        }
    }
    return 0;

out_remove:
    // The directory itself is good here, so err had to be taken from the failing file beforehand.
    // Removing the directory takes along the knob files already made.
    debugfs_remove_recursive(ubi->dfs_dir);
    ubi->dfs_dir = nullptr;
    ubi_err(ubi, "cannot create \"%s\" debugfs file or directory, error %d\n", fname, err);
    return err;
out:
    // The directory itself failed, so there is nothing to remove. The code has to be taken out of
    // dfs_dir before the pointer is cleared.
    err = ubi->dfs_dir ? PTR_ERR(ubi->dfs_dir) : -ENODEV;
    ubi->dfs_dir = nullptr;
    ubi_err(ubi, "cannot create \"%s\" debugfs file or directory, error %d\n", fname, err);
    return err;
}

void ubi_debugfs_exit_dev(ubi_device* ubi) {
    debugfs_remove_recursive(ubi->dfs_dir);
    ubi->dfs_dir = nullptr;
}

// Best effort: without memory for the buffer it returns silently. The offset counts from the start
// of the PEB, so headers can be dumped as well as data.
void ubi_dump_flash(ubi_device* ubi, int pnum, int offset, int len) {
    u8* buf = static_cast<u8*>(vmalloc(len));
    if (!buf) return;
    size_t read = 0;
    // The cast comes before the multiplication to keep it in 64 bits: PEB 20000 with a peb_size of
    // 131072 lies at 2621440000, beyond a 32-bit int.
    loff_t addr = static_cast<loff_t>(pnum) * ubi->peb_size + offset;
    int err = mtd_read(ubi->mtd, addr, len, &read, buf);
    // A bit-flip result still means that the data was delivered, so it is dumped like a clean
    // read.
    if (err && !mtd_is_bitflip(err)) {
        ubi_err(ubi, "err %d while reading %d bytes from PEB %d:%d, read %zd bytes", err, len, pnum, offset, read);
    } else {
        ubi_msg(ubi, "dumping %d bytes of data from PEB %d, offset %d", len, pnum, offset);
        print_hex_dump(KERN_DEBUG, "", DUMP_PREFIX_OFFSET, 32, 1, buf, len, 1);
    }
    vfree(buf);
}

// Decoded fields first, then the raw bytes, which still help when the fields make no sense. The
// pointer must cover UBI_EC_HDR_SIZE bytes.
void ubi_dump_ec_hdr(const ubi_ec_hdr* ec_hdr) {
    pr_err("Erase counter header dump:\n");
    pr_err("\tmagic          %#08x\n", ec_hdr->magic.get());
    pr_err("\tversion        %d\n", ec_hdr->version);
    pr_err("\tec             %llu\n", static_cast<unsigned long long>(ec_hdr->ec.get()));
    pr_err("\tvid_hdr_offset %d\n", ec_hdr->vid_hdr_offset.get());
    pr_err("\tdata_offset    %d\n", ec_hdr->data_offset.get());
    pr_err("\timage_seq      %d\n", ec_hdr->image_seq.get());
    pr_err("\thdr_crc        %#08x\n", ec_hdr->hdr_crc.get());
    pr_err("erase counter header hexdump:\n");
    print_hex_dump(KERN_DEBUG, "", DUMP_PREFIX_OFFSET, 32, 1, ec_hdr, UBI_EC_HDR_SIZE, 1);
}

// As with the erase counter header, the hexdump needs all UBI_VID_HDR_SIZE bytes to be readable.
void ubi_dump_vid_hdr(const ubi_vid_hdr* vid_hdr) {
    pr_err("Volume identifier header dump:\n");
    pr_err("\tmagic     %08x\n", vid_hdr->magic.get());
    pr_err("\tversion   %d\n", vid_hdr->version);
    pr_err("\tvol_type  %d\n", vid_hdr->vol_type);
    pr_err("\tcopy_flag %d\n", vid_hdr->copy_flag);
    pr_err("\tcompat    %d\n", vid_hdr->compat);
    pr_err("\tvol_id    %d\n", vid_hdr->vol_id.get());
    pr_err("\tlnum      %d\n", vid_hdr->lnum.get());
    pr_err("\tdata_size %d\n", vid_hdr->data_size.get());
    pr_err("\tused_ebs  %d\n", vid_hdr->used_ebs.get());
    pr_err("\tdata_pad  %d\n", vid_hdr->data_pad.get());
    pr_err("\tsqnum     %llu\n", static_cast<unsigned long long>(vid_hdr->sqnum.get()));
    pr_err("\thdr_crc   %08x\n", vid_hdr->hdr_crc.get());
    pr_err("Volume identifier header hexdump:\n");
    print_hex_dump(KERN_DEBUG, "", DUMP_PREFIX_OFFSET, 32, 1, vid_hdr, UBI_VID_HDR_SIZE, 1);
}

// Takes no lock, so the values form a consistent picture only if the caller keeps the volume from
// changing.
void ubi_dump_vol_info(const ubi_volume* vol) {
    pr_err("Volume information dump:\n");
    pr_err("\tvol_id          %d\n", vol->vol_id);
    pr_err("\treserved_pebs   %d\n", vol->reserved_pebs);
    pr_err("\talignment       %d\n", vol->alignment);
    pr_err("\tdata_pad        %d\n", vol->data_pad);
    pr_err("\tvol_type        %d\n", vol->vol_type);
    pr_err("\tname_len        %d\n", vol->name_len);
    pr_err("\tusable_leb_size %d\n", vol->usable_leb_size);
    pr_err("\tused_ebs        %d\n", vol->used_ebs);
    pr_err("\tused_bytes      %lld\n", vol->used_bytes);
    pr_err("\tlast_eb_bytes   %d\n", vol->last_eb_bytes);
    pr_err("\tcorrupted       %d\n", vol->corrupted);
    pr_err("\tupd_marker      %d\n", vol->upd_marker);
    dump_name(vol->name, vol->name_len);
}

void ubi_dump_vtbl_record(const ubi_vtbl_record* r, int idx) {
    int name_len = r->name_len.get();
    pr_err("Volume table record %d dump:\n", idx);
    pr_err("\treserved_pebs   %d\n", r->reserved_pebs.get());
    pr_err("\talignment       %d\n", r->alignment.get());
    pr_err("\tdata_pad        %d\n", r->data_pad.get());
    pr_err("\tvol_type        %d\n", r->vol_type);
    pr_err("\tupd_marker      %d\n", r->upd_marker);
    pr_err("\tname_len        %d\n", name_len);
    // An empty name ends the dump here, so such a record shows no crc line.
    if (r->name[0] == '\0') {
        pr_err("\tname            NULL\n");
        return;
    }
    dump_name(r->name, name_len);
    pr_err("\tcrc             %#08x\n", r->crc.get());
}

void ubi_dump_av(const ubi_ainf_vol* av) {
    pr_err("Volume attaching information dump:\n");
    pr_err("\tvol_id         %d\n", av->vol_id);
    pr_err("\thighest_lnum   %d\n", av->highest_lnum);
    pr_err("\tleb_count      %d\n", av->leb_count);
    pr_err("\tcompat         %d\n", av->compat);
    pr_err("\tvol_type       %d\n", av->vol_type);
    pr_err("\tused_ebs       %d\n", av->used_ebs);
    pr_err("\tlast_data_size %d\n", av->last_data_size);
    pr_err("\tdata_pad       %d\n", av->data_pad);
}

void ubi_dump_aeb(const ubi_ainf_peb* aeb, int type) {
    pr_err("eraseblock attaching information dump:\n");
    pr_err("\tec       %d\n", aeb->ec);
    pr_err("\tpnum     %d\n", aeb->pnum);
    // The lnum, scrub and sqnum fields are printed for type 0 only; other types show just the
    // erase counter and PEB number.
    if (type == 0) {
        pr_err("\tlnum     %d\n", aeb->lnum);
        pr_err("\tscrub    %d\n", aeb->scrub);
        pr_err("\tsqnum    %llu\n", aeb->sqnum);
    }
}

void ubi_dump_mkvol_req(const ubi_mkvol_req* req) {
    char nm[17];
    pr_err("Volume creation request dump:\n");
    pr_err("\tvol_id    %d\n", req->vol_id);
    pr_err("\talignment %d\n", req->alignment);
    pr_err("\tbytes     %lld\n", static_cast<long long>(req->bytes));
    pr_err("\tvol_type  %d\n", req->vol_type);
    pr_err("\tname_len  %d\n", req->name_len);
    // The first 16 bytes may hold no terminator, so they are copied and closed with a 17th byte. A
    // 20-character name shows its first 16.
    memcpy(nm, req->name, 16);
    nm[16] = 0;
    pr_err("\t1st 16 characters of name: %s\n", nm);
}
