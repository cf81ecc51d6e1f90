// The root of /proc: the file-system type, its mount and options, the root
// directory (registered entries, then one directory per process) and the
// start-up set-up.
#include <ulvek/dcache.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/init.h>
#include <ulvek/mount.h>
#include <ulvek/mutex.h>
#include <ulvek/pid_namespace.h>
#include <ulvek/proc_fs.h>
#include <ulvek/parser.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/seq_file.h>
#include <ulvek/stat.h>
#include <ulvek/string.h>
#include <ulvek/task_list.h>

#include "../libfs.h"
#include "internal.h"

extern "C" {
// Filled in by the process code; absent, /proc shows no process directories.
[[gnu::weak]] dentry* proc_pid_lookup(inode*, dentry*, unsigned int);
[[gnu::weak]] int proc_pid_readdir(file*, readdir_ctx*);
}
int sync_filesystem(super_block* sb);

// The mount state of the one pid namespace this system has.
constinit proc_mount_state proc_mnt_state = {};

namespace {

constexpr unsigned long PROC_SUPER_MAGIC = 0x9fa0;
// Directory positions below 256 belong to the registered entries and those from 256 up to the
// process directories. proc_root_readdir tells from the position which half to continue.
constexpr loff_t FIRST_PROCESS_ENTRY = 256;

enum { Opt_gid, Opt_hidepid, Opt_err };

// The entry with the null pattern must stay last: it ends the table and gives Opt_err for text
// that matches no pattern, which proc_parse_options handles in its default case.
constexpr option_pattern tokens[] = {
    {Opt_hidepid, "hidepid=%u"},
    {Opt_gid, "gid=%u"},
    {Opt_err, nullptr},
};

// Applies the options to the namespace's settings; false on a bad one.
bool proc_parse_options(char* options, proc_mount_state* st) {
    // No option text is a valid case and leaves the settings as they are.
    if (!options) return true;
    char* p;
    // strsep cuts the text in place, so the caller's string is modified. "gid=5,,hidepid=2" yields
    // "gid=5", an empty piece that is skipped, and "hidepid=2". Each value is stored as soon as it
    // is parsed.
    while ((p = strsep(&options, ",")) != nullptr) {
        if (!*p) continue;
        substring args[MAX_OPT_ARGS];
        int option;
        switch (match_token(p, tokens, args)) {
        case Opt_gid:
            if (match_int(&args[0], &option)) return false;
            st->pid_gid = static_cast<u32>(option);
            break;
        case Opt_hidepid:
            if (match_int(&args[0], &option)) return false;
            // The value is parsed as a signed int, so both ends are checked: 2 is stored, while 3
            // or -1 fails the mount or remount.
            if (option < 0 || option > 2) {
                pr_err("proc: hidepid value must be between 0 and 2.\n");
                return false;
            }
            st->hide_pid = option;
            break;
        default:
            pr_err("proc: unrecognized mount option \"%s\" or missing value\n", p);
            return false;
        }
    }
    return true;
}

// Matches a superblock by the mount state it was made for. proc_mount passes the same state each
// time, so a second mount finds the existing superblock instead of making another.
int proc_test_super(super_block* sb, void* data) { return sb->s_fs_info == data; }

// Stores the state pointer that proc_test_super compares and that proc_kill_sb, proc_remount and
// proc_show_options read back. It is set only once the anonymous device has been obtained.
int proc_set_super(super_block* sb, void* data) {
    int err = set_anon_super(sb, nullptr);
    if (!err) sb->s_fs_info = data;
    return err;
}

// Fills a new superblock. It undoes nothing itself on failure: proc_mount answers an error with
// deactivate_locked_super, which leads to the teardown.
int proc_fill_super(super_block* s) {
    s->s_flags |= MS_NODIRATIME | MS_NOSUID | MS_NOEXEC;
    // The size and its bit count must agree: 1 << 10 is 1024.
    s->s_blocksize = 1024;
    s->s_blocksize_bits = 10;
    s->s_magic = PROC_SUPER_MAGIC;
    s->s_op = &proc_sops;
    s->s_time_gran = 1;
    // Takes a reference on the static root entry before an inode is built on it.
    pde_get(&proc_root);
    inode* root_inode = proc_get_inode(s, &proc_root);
    if (!root_inode) {
        pr_err("proc_fill_super: get root inode failed\n");
        return -ENOMEM;
    }
    s->s_root = d_make_root(root_inode);
    if (!s->s_root) {
        pr_err("proc_fill_super: allocate dentry failed\n");
        return -ENOMEM;
    }
    // The two links come last because setup_link creates them under s->s_root, which must be set
    // by then.
    int ret = proc_setup_self(s);
    if (ret) return ret;
    return proc_setup_thread_self(s);
}

// Mount privilege is the mount call's own check: this system has one user
// namespace, in which the two checks of a user mount coincide with it.
dentry* proc_mount(fs_type* type, int flags, const char*, void* data) {
    proc_mount_state* st = &proc_mnt_state;
    // A kernel mount carries a namespace pointer in data (see pid_ns_prepare_proc), not option
    // text, so it must not reach the parser.
    char* options = (flags & MS_KERNMOUNT) ? nullptr : static_cast<char*>(data);
    // sget hands back the superblock locked, whether found or new. That is why the error paths
    // below use deactivate_locked_super, which drops both the lock and the reference.
    super_block* sb = sget(type, proc_test_super, proc_set_super, flags, st);
    if (IS_ERR(sb)) return ERR_PTR<dentry>(PTR_ERR(sb));
    // Options are applied even when the superblock already existed, so a later mount with options
    // changes the settings for every mount sharing this state.
    if (!proc_parse_options(options, st)) {
        deactivate_locked_super(sb);
        return ERR_PTR<dentry>(-EINVAL);
    }
    // A missing root marks a superblock that has just been made. A reused one skips the filling,
    // and MS_ACTIVE is set only after the filling has succeeded.
    if (!sb->s_root) {
        int err = proc_fill_super(sb);
        if (err) {
            deactivate_locked_super(sb);
            return ERR_PTR<dentry>(err);
        }
        sb->s_flags |= MS_ACTIVE;
    }
    return dget(sb->s_root);
}

void proc_kill_sb(super_block* sb) {
    proc_mount_state* st = static_cast<proc_mount_state*>(sb->s_fs_info);
    // These are the references setup_link left in the mount state. Either may be null if filling
    // stopped early. They are dropped before kill_anon_super, which takes the dentry tree apart
    // and expects no outside holders, and the pointers are cleared so that a later mount starts
    // afresh.
    if (st->proc_self) dput(st->proc_self);
    if (st->proc_thread_self) dput(st->proc_thread_self);
    st->proc_self = st->proc_thread_self = nullptr;
    kill_anon_super(sb);
}

constinit fs_type proc_fs_type = {
    .name = "proc",
    .fs_flags = FS_USERNS_MOUNT,
    .mount = proc_mount,
    .kill_sb = proc_kill_sb,
};

dentry* proc_root_lookup(inode* dir, dentry* d, unsigned int flags) {
    // The process code gets the name first. The weak symbol is null when that code is absent, and
    // an error from it is not final: the name is then looked up among the registered entries.
    if (proc_pid_lookup) {
        dentry* r = proc_pid_lookup(dir, d, flags);
        if (!IS_ERR(r)) return r;
    }
    return proc_lookup(dir, d, flags);
}

int proc_root_readdir(file* f, readdir_ctx* ctx) {
    if (ctx->pos < FIRST_PROCESS_ENTRY) {
        int error = proc_readdir(f, ctx);
        // A positive result means the registered entries are finished; zero or an error ends this
        // call. Moving the position to 256 makes later calls go straight to the processes.
        if (error <= 0) return error;
        ctx->pos = FIRST_PROCESS_ENTRY;
    }
    return proc_pid_readdir ? proc_pid_readdir(f, ctx) : 0;
}

int proc_root_getattr(vfsmount*, dentry* d, stat_info* stat) {
    generic_fillattr(d->d_inode, stat);
    // The link count is worked out on each call: a stored count of 9 with 40 processes is reported
    // as 49.
    stat->nlink = proc_root.nlink + static_cast<u32>(nr_processes());
    return 0;
}

const file_operations proc_root_operations = {
    .llseek = default_llseek,
    .read = generic_read_dir,
    .iterate = proc_root_readdir,
};

const inode_operations proc_root_inode_operations = {
    .lookup = proc_root_lookup,
    .getattr = proc_root_getattr,
};

}  // namespace

int proc_remount(super_block* sb, int*, char* data) {
    ignore_result(sync_filesystem(sb));
    // Uses the same parser as the mount, on the state stored by proc_set_super, so a remount
    // changes just the options it names.
    return proc_parse_options(data, static_cast<proc_mount_state*>(sb->s_fs_info)) ? 0 : -EINVAL;
}

int proc_show_options(seq_file* m, dentry* root) {
    const proc_mount_state* st = static_cast<proc_mount_state*>(root->d_sb->s_fs_info);
    // Zero values are left out. Each option brings its own leading comma because it is appended to
    // a list: gid 5 and hidepid 2 print as ",gid=5,hidepid=2".
    if (st->pid_gid) seq_printf(m, ",gid=%u", st->pid_gid);
    if (st->hide_pid) seq_printf(m, ",hidepid=%u", st->hide_pid);
    return 0;
}

// The root entry is static and its own parent. The count starts at one, a reference not tied to
// any inode, and namelen must match the length of name: "/proc" has five characters.
constinit proc_dir_entry proc_root = {
    .low_ino = 1,
    .mode = S_IFDIR | S_IRUGO | S_IXUGO,
    .nlink = 2,
    .proc_iops = &proc_root_inode_operations,
    .proc_fops = &proc_root_operations,
    .parent = &proc_root,
    .count = ATOMIC_INIT(1),
    .pde_openers = LIST_HEAD_INIT(proc_root.pde_openers),
    .pde_unload_lock = SPINLOCK_UNLOCKED,
    .namelen = 5,
    .name = "/proc",
};

// One pid namespace: its mount state is proc_mnt_state, and the mount is
// made once, by the first fork, and kept for the system's life.
constinit DEFINE_MUTEX(proc_mnt_lock);  // guards: making proc_mnt_state.proc_mnt

int pid_ns_prepare_proc(pid_namespace* ns) {
    // Quick path without the lock once the mount exists; it pairs with the write_once under the
    // lock below.
    if (read_once(proc_mnt_state.proc_mnt)) return 0;
    mutex_lock(&proc_mnt_lock);
    int err = 0;
    // Checked again under the lock, since another caller may have made the mount between the first
    // test and the lock. On failure the pointer stays null, so a later call tries again.
    if (!proc_mnt_state.proc_mnt) {
        vfsmount* mnt = kern_mount_data(&proc_fs_type, ns);
        if (IS_ERR(mnt))
            err = static_cast<int>(PTR_ERR(mnt));
        else
            write_once(proc_mnt_state.proc_mnt, mnt);
    }
    mutex_unlock(&proc_mnt_lock);
    return err;
}

void pid_ns_release_proc(pid_namespace*) {
    mutex_lock(&proc_mnt_lock);
    vfsmount* mnt = proc_mnt_state.proc_mnt;
    // The pointer is taken and cleared under the lock, but the unmount runs after unlocking, so
    // the mutex is not held through the teardown.
    write_once(proc_mnt_state.proc_mnt, static_cast<vfsmount*>(nullptr));
    mutex_unlock(&proc_mnt_lock);
    if (mnt) kern_unmount(mnt);
}

void proc_root_init() {
    // The inode cache comes first because filling a mount needs inodes. If registration fails,
    // none of the entries below are made.
    proc_init_inodecache();
    if (register_filesystem(&proc_fs_type)) return;
    proc_self_init();
    proc_thread_self_init();
    // The target is relative and passes through the self link, so each reader reaches the mounts
    // file of its own process.
    proc_symlink("mounts", nullptr, "self/mounts");
    proc_net_init();
    proc_mkdir("sysvipc", nullptr);
    proc_mkdir("fs", nullptr);
    proc_mkdir("driver", nullptr);
    // Must follow the creation of "fs", its parent directory.
    proc_mkdir("fs/nfsd", nullptr);
    proc_tty_init();
    proc_mkdir("bus", nullptr);
    proc_sys_init();
}
