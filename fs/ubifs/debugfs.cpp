// UBIFS's debugfs files: the self-check and test switches under "ubifs"
// for every volume, and per mounted volume a directory "ubi<dev>_<vol>"
// with the same switches, three dump triggers and "ro_error".
#include <asm/uaccess.h>
#include <ulvek/dcache.h>
#include <ulvek/debugfs.h>
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/string.h>

#include "ubifs.h"

// One static table, dfs_entries, drives both the creation of the files and their handling: reads
// and writes find their row again by the name of the opened dentry. Global files act on ubifs_dbg,
// while per-volume files reach their ubifs_info through the inode's private pointer, which open
// copies into the file. dbg_debugfs_init has to run before volumes are added, since dfs_rootdir
// becomes the parent of their directories. A creation that fails part way takes its whole
// directory down again.
constinit ubifs_debug_switches ubifs_dbg = {};

namespace {

// Null before dbg_debugfs_init, after its failure and after exit. debugfs takes a null parent as
// its own root, so a volume directory made then would land at the top level.
constinit dentry* dfs_rootdir = nullptr;

enum class dfs_kind { dump_lprops, dump_budg, dump_tnc, check, ro_error };

struct dfs_entry {
    const char* name;
    u16 mode;
    dfs_kind kind;
    // A pointer to member lets one row serve both ubifs_dbg and a volume's c->dbg. It is null in
    // rows of other kinds, so test kind before applying it.
    u8 ubifs_debug_switches::*bit;  // for the switches
};

// In the order the volume's directory lists them; the global directory
// has the switches only.
constexpr dfs_entry dfs_entries[] = {
    {"dump_lprops", 0200, dfs_kind::dump_lprops, nullptr},
    {"dump_budg", 0200, dfs_kind::dump_budg, nullptr},
    {"dump_tnc", 0200, dfs_kind::dump_tnc, nullptr},
    {"chk_general", 0600, dfs_kind::check, &ubifs_debug_switches::chk_gen},
    {"chk_index", 0600, dfs_kind::check, &ubifs_debug_switches::chk_index},
    {"chk_orphans", 0600, dfs_kind::check, &ubifs_debug_switches::chk_orph},
    {"chk_lprops", 0600, dfs_kind::check, &ubifs_debug_switches::chk_lprops},
    {"chk_fs", 0600, dfs_kind::check, &ubifs_debug_switches::chk_fs},
    {"tst_recovery", 0600, dfs_kind::check, &ubifs_debug_switches::tst_rcvry},
    {"ro_error", 0600, dfs_kind::ro_error, nullptr},
};

// The first equal name wins, so names in dfs_entries must stay unique. Callers turn null into
// -EINVAL.
const dfs_entry* entry_of(const file* f) {
    const char* name = reinterpret_cast<const char*>(f->f_path.dentry->d_name.name);
    for (const auto& e : dfs_entries)
        if (!strcmp(e.name, name)) return &e;
    return nullptr;
}

// "1" or "0" as the first of at most 7 bytes; anything else is EINVAL.
int interpret_user_input(const char* u, size_t count) {
    char buf[8];
    // A write of 100 bytes copies 7, and only the first decides: "1" followed by a newline gives
    // 1, and so does "10".
    size_t n = count < sizeof(buf) - 1 ? count : sizeof(buf) - 1;
    if (copy_from_user(buf, u, n)) return -EFAULT;
    // A copy of zero bytes succeeds and leaves buf unset, so this test must precede the look at
    // buf[0].
    if (!n) return -EINVAL;
    if (buf[0] == '1') return 1;
    if (buf[0] == '0') return 0;
    return -EINVAL;
}

// Any nonzero val reads as 1. The length 2 leaves the terminating zero out, and the advanced
// position makes the next read return end of file.
ssize_t provide_bit(u8 val, char* u, size_t count, loff_t* ppos) {
    char buf[3] = {val ? '1' : '0', '\n', 0};
    return simple_read_from_buffer(u, count, ppos, buf, 2);
}

ssize_t dfs_global_file_read(file* f, char* u, size_t count, loff_t* ppos) {
    const dfs_entry* e = entry_of(f);
    if (!e || e->kind != dfs_kind::check) return -EINVAL;
    return provide_bit(ubifs_dbg.*(e->bit), u, count, ppos);
}

ssize_t dfs_global_file_write(file* f, const char* u, size_t count, loff_t*) {
    const dfs_entry* e = entry_of(f);
    if (!e || e->kind != dfs_kind::check) return -EINVAL;
    int val = interpret_user_input(u, count);
    if (val < 0) return val;
    ubifs_dbg.*(e->bit) = static_cast<u8>(val);
    // The whole count is reported as consumed; a smaller number would make the writer send the
    // rest as a new value.
    return static_cast<ssize_t>(count);
}

int dfs_file_open(inode* i, file* f) {
    f->private_data = i->i_private;
    return nonseekable_open(i, f);
}

ssize_t dfs_file_read(file* f, char* u, size_t count, loff_t* ppos) {
    auto* c = static_cast<ubifs_info*>(f->private_data);
    const dfs_entry* e = entry_of(f);
    if (!e) return -EINVAL;
    switch (e->kind) {
    case dfs_kind::check: return provide_bit(c->dbg.*(e->bit), u, count, ppos);
    case dfs_kind::ro_error: return provide_bit(c->ro_error, u, count, ppos);
    default: return -EINVAL;
    }
}

ssize_t dfs_file_write(file* f, const char* u, size_t count, loff_t*) {
    auto* c = static_cast<ubifs_info*>(f->private_data);
    const dfs_entry* e = entry_of(f);
    if (!e) return -EINVAL;
    switch (e->kind) {
    // The triggers ignore what was written: any write starts the dump.
    case dfs_kind::dump_lprops: ubifs_dump_lprops(c); return static_cast<ssize_t>(count);
    case dfs_kind::dump_budg: ubifs_dump_budg(c); return static_cast<ssize_t>(count);
    case dfs_kind::dump_tnc:
        // Holding tnc_mutex keeps others who take it from changing the tree during the dump.
        mutex_lock(&c->tnc_mutex);
        ubifs_dump_tnc(c);
        mutex_unlock(&c->tnc_mutex);
        return static_cast<ssize_t>(count);
    case dfs_kind::check:
    case dfs_kind::ro_error: break;
    }
    int val = interpret_user_input(u, count);
    if (val < 0) return val;
    if (e->kind == dfs_kind::check) {
        c->dbg.*(e->bit) = static_cast<u8>(val);
    } else if (val) {
        // From here on ubifs_write_begin refuses with -EROFS. Writing 0 while the flag is clear
        // succeeds and changes nothing.
        c->ro_error = 1;
    } else if (c->ro_error) {
        // Read-only after an error stays so until the next mount: clearing
        // it would let writes go on over what the error left behind.
        return -EPERM;
    }
    return static_cast<ssize_t>(count);
}

constexpr file_operations dfs_global_fops = {
    .llseek = no_llseek,
    .read = dfs_global_file_read,
    .write = dfs_global_file_write,
};

constexpr file_operations dfs_fops = {
    .llseek = no_llseek,
    .read = dfs_file_read,
    .write = dfs_file_write,
    .open = dfs_file_open,
};

int creation_failed(const char* name, dentry* d) {
    // A null dentry carries no error code, so it is reported as -ENODEV.
    int err = IS_ERR(d) ? static_cast<int>(PTR_ERR(d)) : -ENODEV;
    ubifs_err(nullptr, "cannot create \"%s\" debugfs file or directory, error %d", name, err);
    return err;
}

bool created(dentry* d) { return d && !IS_ERR(d); }

}  // namespace

int dbg_debugfs_init() {
    dentry* d = debugfs_create_dir("ubifs", nullptr);
    if (!created(d)) return creation_failed("ubifs", d);
    dfs_rootdir = d;
    for (const auto& e : dfs_entries) {
        if (e.kind != dfs_kind::check) continue;
        d = debugfs_create_file(e.name, 0600, dfs_rootdir, nullptr, &dfs_global_fops);
        if (!created(d)) {
            int err = creation_failed(e.name, d);
            debugfs_remove_recursive(dfs_rootdir);
            dfs_rootdir = nullptr;
            return err;
        }
    }
    return 0;
}

void dbg_debugfs_exit() {
    debugfs_remove_recursive(dfs_rootdir);
    dfs_rootdir = nullptr;
}

int dbg_debugfs_init_fs(ubifs_info* c) {
    snprintf(c->dfs_dir_name, sizeof(c->dfs_dir_name), "ubi%d_%d", c->vi.ubi_num, c->vi.vol_id);
    dentry* d = debugfs_create_dir(c->dfs_dir_name, dfs_rootdir);
    if (!created(d)) return creation_failed(c->dfs_dir_name, d);
    c->dfs_dir = d;
    for (const auto& e : dfs_entries) {
        d = debugfs_create_file(e.name, e.mode, c->dfs_dir, c, &dfs_fops);
        if (!created(d)) {
            int err = creation_failed(e.name, d);
            // dfs_dir is already set, so this removes the files created so far together with the
            // directory.
            dbg_debugfs_exit_fs(c);
            return err;
        }
    }
    return 0;
}

void dbg_debugfs_exit_fs(ubifs_info* c) {
    debugfs_remove_recursive(c->dfs_dir);
    c->dfs_dir = nullptr;
}
