// The mount lists of /proc/<pid>/mounts and mountinfo: the mounts of the
// task's namespace seen from the task's root.
#include <ulvek/dcache.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/fs_struct.h>
#include <ulvek/kdev_t.h>
#include <ulvek/nsproxy.h>
#include <ulvek/poll.h>
#include <ulvek/sched.h>
#include <ulvek/seq_file.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "mount.h"
#include "pnode.h"
#include "proc/pid_internal.h"

namespace {

// Produces three listings of one mount list, which differ in the show function chosen at open.
// Opening takes references on the task's namespace and root and hangs a proc_mounts on the
// seq_file; release drops them. A read runs m_start, then m_show and m_next for the mounts, then
// m_stop, with namespace_sem held for reading from start to stop. The cached position lets a later
// m_start carry on where the previous read ended. Poll compares the namespace's event counter with
// the value kept in poll_seen.
struct proc_mounts {
    mnt_ns* ns;
    path root;
    int (*show)(seq_file*, vfsmount*);
    // The position m_start returned last, valid while the namespace's event
    // is still cached_event: a read in pieces resumes without a new walk.
    list_link* cached_mount;
    u64 cached_event;  // ~0: nothing cached
    loff_t cached_index;
};

proc_mounts* mounts_of(seq_file* m) { return static_cast<proc_mounts*>(m->private_data); }

// Names in the listings escape space, tab, newline and backslash.
constexpr const char* kEscape = " \t\n\\";

void mangle(seq_file* m, const char* s) { ignore_result(seq_escape(m, s, kEscape)); }

void show_mnt_opts(seq_file* m, vfsmount* mnt) {
    struct flag_name {
        int flag;
        const char* name;
    };
    static constexpr flag_name mnt_info[] = {
        {MNT_NOSUID, ",nosuid"},   {MNT_NODEV, ",nodev"},         {MNT_NOEXEC, ",noexec"},
        {MNT_NOATIME, ",noatime"}, {MNT_NODIRATIME, ",nodiratime"}, {MNT_RELATIME, ",relatime"},
    };
    for (const flag_name& fs : mnt_info)
        if (mnt->mnt_flags & fs.flag) seq_puts(m, fs.name);
}

int show_sb_opts(seq_file* m, super_block* sb) {
    static constexpr struct {
        u32 flag;
        const char* name;
    } fs_info[] = {{MS_SYNCHRONOUS, ",sync"}, {MS_DIRSYNC, ",dirsync"}, {MS_MANDLOCK, ",mand"}, {MS_LAZYTIME, ",lazytime"}};
    for (const auto& fs : fs_info)
        if (sb->s_flags & fs.flag) seq_puts(m, fs.name);
    return 0;
}

void show_type(seq_file* m, super_block* sb) {
    mangle(m, sb->s_type->name);
    // An absent or empty subtype adds nothing; type "fuse" with subtype "sshfs" prints
    // "fuse.sshfs".
    if (sb->s_subtype && sb->s_subtype[0]) {
        seq_putc(m, '.');
        mangle(m, sb->s_subtype);
    }
}

// The file system's own device name when it has one, else the name the
// mount was made with.
int show_devname(seq_file* m, mount* r, super_block* sb) {
    if (sb->s_op->show_devname) return sb->s_op->show_devname(m, r->mnt.mnt_root);
    mangle(m, r->mnt_devname ? r->mnt_devname : "none");
    return 0;
}

// A nonzero code from a helper goes back through m_show with the line half written. That works
// because seq_file drops the partial record, including the device name printed before the path was
// checked.
int show_vfsmnt(seq_file* m, vfsmount* mnt) {
    proc_mounts* p = mounts_of(m);
    mount* r = real_mount(mnt);
    path mnt_path = {mnt, mnt->mnt_root};
    super_block* sb = mnt_path.dentry->d_sb;
    if (int err = show_devname(m, r, sb)) return err;
    seq_putc(m, ' ');
    // Outside the reader's root: no line.
    if (int err = seq_path_root(m, &mnt_path, &p->root, kEscape)) return err;
    seq_putc(m, ' ');
    show_type(m, sb);
    // One word covers two levels: a writable mount of a read-only file system still shows "ro".
    // show_mountinfo prints the two states separately.
    seq_puts(m, (mnt->mnt_flags & MNT_READONLY) || (sb->s_flags & MS_RDONLY) ? " ro" : " rw");
    show_sb_opts(m, sb);
    show_mnt_opts(m, mnt);
    int err = 0;
    if (sb->s_op->show_options) err = sb->s_op->show_options(m, mnt_path.dentry);
    // The layout is that of fstab, whose last two columns, dump frequency and fsck pass, are fixed
    // at 0 here.
    seq_puts(m, " 0 0\n");
    return err;
}

int show_mountinfo(seq_file* m, vfsmount* mnt) {
    proc_mounts* p = mounts_of(m);
    mount* r = real_mount(mnt);
    super_block* sb = mnt->mnt_root->d_sb;
    path mnt_path = {mnt, mnt->mnt_root};
    seq_printf(m, "%i %i %u:%u ", r->mnt_id, r->mnt_parent->mnt_id, MAJOR(sb->s_dev), MINOR(sb->s_dev));
    // The mount's root within its file system.
    if (sb->s_op->show_path) {
        if (int err = sb->s_op->show_path(m, mnt->mnt_root)) return err;
    } else {
        // A root no longer in the tree shows as such ("//deleted"); a path
        // too long for the buffer has it grown and the record redone.
        ignore_result(seq_dentry(m, mnt->mnt_root, kEscape));
    }
    seq_putc(m, ' ');
    if (int err = seq_path_root(m, &mnt_path, &p->root, kEscape)) return err;
    // This is the mount's own state; the file system's follows after the separator, so one record
    // can hold both "rw" and "ro".
    seq_puts(m, mnt->mnt_flags & MNT_READONLY ? " ro" : " rw");
    show_mnt_opts(m, mnt);
    if (IS_MNT_SHARED(r)) seq_printf(m, " shared:%i", r->mnt_group_id);
    if (IS_MNT_SLAVE(r)) {
        int master = r->mnt_master->mnt_group_id;
        int dom = get_dominating_id(r, &p->root);
        seq_printf(m, " master:%i", master);
        // The dominating group is added only when it exists and is not the direct master: master 5
        // with dom 2 prints " master:5 propagate_from:2", while dom 5 or 0 prints just "
        // master:5".
        if (dom && dom != master) seq_printf(m, " propagate_from:%i", dom);
    }
    if (IS_MNT_UNBINDABLE(r)) seq_puts(m, " unbindable");
    // The propagation fields before this point vary in number, so a parser needs the lone dash to
    // find where the fixed fields resume.
    seq_puts(m, " - ");
    show_type(m, sb);
    seq_putc(m, ' ');
    if (int err = show_devname(m, r, sb)) return err;
    seq_puts(m, sb->s_flags & MS_RDONLY ? " ro" : " rw");
    show_sb_opts(m, sb);
    int err = 0;
    if (sb->s_op->show_options) err = sb->s_op->show_options(m, mnt->mnt_root);
    seq_putc(m, '\n');
    return err;
}

int show_vfsstat(seq_file* m, vfsmount* mnt) {
    proc_mounts* p = mounts_of(m);
    mount* r = real_mount(mnt);
    path mnt_path = {mnt, mnt->mnt_root};
    super_block* sb = mnt_path.dentry->d_sb;
    // The same choice as in show_devname, but with a "device " prefix that the nameless case must
    // not get, hence the separate branches.
    if (sb->s_op->show_devname) {
        seq_puts(m, "device ");
        if (int err = sb->s_op->show_devname(m, mnt_path.dentry)) return err;
    } else if (r->mnt_devname) {
        seq_puts(m, "device ");
        mangle(m, r->mnt_devname);
    } else {
        seq_puts(m, "no device");
    }
    seq_puts(m, " mounted on ");
    if (int err = seq_path_root(m, &mnt_path, &p->root, kEscape)) return err;
    seq_puts(m, " with fstype ");
    show_type(m, sb);
    int err = 0;
    if (sb->s_op->show_stats) {
        seq_putc(m, ' ');
        err = sb->s_op->show_stats(m, mnt_path.dentry);
    }
    seq_putc(m, '\n');
    return err;
}

void* m_start(seq_file* m, loff_t* pos) {
    proc_mounts* p = mounts_of(m);
    // Taken on every path, even when the result is null at the end of the list, because m_stop
    // releases it without a test.
    down_read(&namespace_sem);
    if (p->cached_event == p->ns->event) {
        void* v = p->cached_mount;
        // With cached_index 7, position 7 returns the same mount again (a record that did not
        // fit), position 8 takes one step along the list, and any other position walks from the
        // head.
        if (*pos == p->cached_index) return v;
        if (v && *pos == p->cached_index + 1) {
            v = seq_list_next(v, &p->ns->list, &p->cached_index);
            return p->cached_mount = static_cast<list_link*>(v);
        }
    }
    // Once the event differs, cached_mount may point at a mount that has left the list, so it is
    // replaced without being followed.
    p->cached_event = p->ns->event;
    p->cached_mount = static_cast<list_link*>(seq_list_start(&p->ns->list, *pos));
    p->cached_index = *pos;
    return p->cached_mount;
}

void* m_next(seq_file* m, void* v, loff_t* pos) {
    proc_mounts* p = mounts_of(m);
    // The cache moves with the walk. cached_event needs no update, since m_start made it match
    // under the same hold of namespace_sem.
    p->cached_mount = static_cast<list_link*>(seq_list_next(v, &p->ns->list, pos));
    p->cached_index = *pos;
    return p->cached_mount;
}

void m_stop(seq_file*, void*) { up_read(&namespace_sem); }

int m_show(seq_file* m, void* v) {
    mount* r = container_of(static_cast<list_link*>(v), mount, mnt_list);
    return mounts_of(m)->show(m, &r->mnt);
}

constexpr seq_operations mounts_op = {m_start, m_stop, m_next, m_show};

int mounts_open_common(inode* i, file* f, int (*show)(seq_file*, vfsmount*)) {
    task_struct* task = get_proc_task(i);
    if (!task) return -EINVAL;
    path root;
    mnt_ns* ns = nullptr;
    int err = 0;
    // The lock spans both the null checks and the taking of references, so an exiting task cannot
    // drop its namespace or root in between.
    task_lock(task);
    if (!task->nsproxy || !task->nsproxy->mnt_ns) {
        err = -EINVAL;
    } else if (!task->fs) {
        err = -ENOENT;
    } else {
        ns = task->nsproxy->mnt_ns;
        get_mnt_ns(ns);
        get_fs_root(task->fs, &root);
    }
    task_unlock(task);
    // From here the listing rests on its own references, so the task may exit while the file stays
    // open.
    put_task_struct(task);
    if (err) return err;
    auto* p = static_cast<proc_mounts*>(kzalloc(sizeof(proc_mounts), GFP_KERNEL));
    err = -ENOMEM;
    if (p) {
        err = seq_open(f, &mounts_op);
        if (!err) {
            auto* m = static_cast<seq_file*>(f->private_data);
            m->private_data = p;
            // Starting from the current event means poll reports changes made after the open, not
            // earlier ones.
            m->poll_seen = static_cast<int>(ns->event);
            p->ns = ns;
            p->root = root;
            p->show = show;
            // Zeroed memory would not do: an event of 0 would match and m_start would trust a null
            // cached_mount.
            p->cached_event = ~0ULL;
            return 0;
        }
        kfree(p);
    }
    // Both a failed allocation and a failed seq_open arrive here, still owning the two references
    // taken under the task lock.
    path_put(&root);
    put_mnt_ns(ns);
    return err;
}

// Readable always; an error and priority condition once after each change
// of the namespace's tree.
unsigned int mounts_poll(file* f, poll_wait_table* wait) {
    auto* m = static_cast<seq_file*>(f->private_data);
    mnt_ns* ns = mounts_of(m)->ns;
    unsigned int res = POLLIN | POLLRDNORM;
    // The waiter is registered before the event is read, so a change just after the read still
    // wakes it.
    poll_wait(f, &ns->poll, wait);
    int event = static_cast<int>(ns->event);
    if (m->poll_seen != event) {
        m->poll_seen = event;
        res |= POLLERR | POLLPRI;
    }
    return res;
}

int mounts_release(inode* i, file* f) {
    auto* m = static_cast<seq_file*>(f->private_data);
    proc_mounts* p = mounts_of(m);
    // The private data goes first because it is reached through the seq_file, which seq_release
    // frees.
    path_put(&p->root);
    put_mnt_ns(p->ns);
    kfree(p);
    return seq_release(i, f);
}

int mounts_open(inode* i, file* f) { return mounts_open_common(i, f, show_vfsmnt); }
int mountinfo_open(inode* i, file* f) { return mounts_open_common(i, f, show_mountinfo); }
int mountstats_open(inode* i, file* f) { return mounts_open_common(i, f, show_vfsstat); }

}  // namespace

const file_operations proc_mounts_operations = {
    .llseek = seq_lseek, .read = seq_read, .poll = mounts_poll, .open = mounts_open, .release = mounts_release};
const file_operations proc_mountinfo_operations = {
    .llseek = seq_lseek, .read = seq_read, .poll = mounts_poll, .open = mountinfo_open, .release = mounts_release};
// There is no poll entry here, so this listing does not signal namespace changes as the other two
// do.
const file_operations proc_mountstats_operations = {
    .llseek = seq_lseek, .read = seq_read, .open = mountstats_open, .release = mounts_release};
