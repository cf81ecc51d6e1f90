// The automounter's name space: lookups that make mount triggers, walks
// that wait for the daemon, the daemon's own tree changes, and the ioctls
// on the mount's root.
#include <asm/barrier.h>
#include <asm/uaccess.h>
#include <ulvek/capability.h>
#include <ulvek/cred.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/jiffies.h>
#include <ulvek/namei.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "../libfs.h"
#include "autofs_i.h"

namespace autofs {

// Connects path walks to the daemon that does the mounting. A lookup below the mount attaches a
// record to an unhashed negative dentry and puts it on the active list, so that later lookups of
// the same name share it. The walk then goes through autofs4_d_manage, which waits or sends it
// past, and autofs4_d_automount, which sets mount_pending and waits for the daemon. The daemon,
// recognised by autofs4_oz_mode, skips those waits and creates or removes the entries; a removed
// entry moves to the expiring list until a walker has waited for it. list_lock guards both lists,
// and info_lock guards the state flags.
bool is_autofs4_dentry(const dentry* d) {
    return d && d_is_positive(d) && d->d_op == &autofs4_dentry_operations && d->d_fsdata;
}

namespace {

void set_trigger(dentry* d, bool on) {
    spin_lock(&d->d_lock);
    // DCACHE_MANAGE_TRANSIT makes the walk call autofs4_d_manage and DCACHE_NEED_AUTOMOUNT makes
    // it call autofs4_d_automount. d_lock is needed since the dcache changes other bits of
    // d_flags.
    if (on) d->d_flags |= DCACHE_NEED_AUTOMOUNT | DCACHE_MANAGE_TRANSIT;
    else d->d_flags &= ~(DCACHE_NEED_AUTOMOUNT | DCACHE_MANAGE_TRANSIT);
    spin_unlock(&d->d_lock);
}

// A dentry from a lookup has no inode until the daemon makes the key, and counts as empty.
bool dir_empty(dentry* d) { return d_is_negative(d) || simple_empty(d); }

void autofs4_dentry_release(dentry* d) {
    autofs_info* ino = autofs4_dentry_ino(d);
    if (!ino) return;
    d->d_fsdata = nullptr;
    autofs_sb_info* sbi = autofs4_sbi(d->d_sb);
    // The mount record is null when the mount failed in autofs4_fill_super; the entry is then on
    // no list and just its own record has to go.
    if (sbi) {
        spin_lock(&sbi->list_lock);
        if (!list_empty(&ino->active_link)) list_del_init(&ino->active_link);
        if (!list_empty(&ino->expiring_link)) list_del_init(&ino->expiring_link);
        spin_unlock(&sbi->list_lock);
    }
    autofs4_free_ino(ino);
}

bool same_name(const dentry* d, const dentry* want) {
    const qstr* a = &d->d_name;
    const qstr* b = &want->d_name;
    // The cheap tests come first, and memcmp runs after the lengths are known to be equal. Parents
    // are compared by pointer, so the same name in another directory does not match.
    return d->d_parent == want->d_parent && a->hash == b->hash && a->len == b->len && !memcmp(a->name, b->name, a->len);
}

// A dentry of the same name that an earlier lookup left unhashed while its
// mount request ran: the walk goes on with that one.
dentry* autofs_lookup_active(dentry* d) {
    autofs_sb_info* sbi = autofs4_sbi(d->d_sb);
    autofs_info* ino;
    spin_lock(&sbi->list_lock);
    list_for_each_entry(ino, &sbi->active_entries, active_link) {
        dentry* active = ino->entry_dentry;
        spin_lock(&active->d_lock);
        // A count of zero means the dentry may already be on its way out and must not be revived.
        // The count is raised under the same d_lock, so the entry cannot drop to zero between test
        // and reference. The caller owns that reference.
        if (d_count(active) && d_unhashed(active) && same_name(active, d)) {
            active->d_lockref.count++;
            spin_unlock(&active->d_lock);
            spin_unlock(&sbi->list_lock);
            return active;
        }
        spin_unlock(&active->d_lock);
    }
    spin_unlock(&sbi->list_lock);
    return nullptr;
}

// The entry of the same name that the daemon removed while expiring it.
dentry* autofs_lookup_expiring(dentry* d, bool rcu_walk) {
    autofs_sb_info* sbi = autofs4_sbi(d->d_sb);
    // Tested without the lock so that walks pay nothing while no expired entry is pending.
    if (list_empty(&sbi->expiring_entries)) return nullptr;
    // The search takes spinlocks and a reference, which a walk under RCU avoids. -ECHILD makes the
    // VFS repeat the walk with references, even if the entry listed has another name.
    if (rcu_walk) return static_cast<dentry*>(ERR_PTR(-ECHILD));
    autofs_info* ino;
    spin_lock(&sbi->list_lock);
    list_for_each_entry(ino, &sbi->expiring_entries, expiring_link) {
        dentry* e = ino->entry_dentry;
        // An entry still under its own dentry is handled by autofs4_expire_wait on d itself.
        if (e == d) continue;
        spin_lock(&e->d_lock);
        if (d_count(e) && d_is_positive(e) && d_unhashed(e) && same_name(e, d)) {
            e->d_lockref.count++;
            spin_unlock(&e->d_lock);
            spin_unlock(&sbi->list_lock);
            return e;
        }
        spin_unlock(&e->d_lock);
    }
    spin_unlock(&sbi->list_lock);
    return nullptr;
}

void add_active(dentry* d) {
    autofs_sb_info* sbi = autofs4_sbi(d->d_sb);
    autofs_info* ino = autofs4_dentry_ino(d);
    spin_lock(&sbi->list_lock);
    // active_refs counts the adds, and the first one links the record. After two adds, one
    // del_active leaves it linked and the second takes it off.
    if (!ino->active_refs++) list_add(&ino->active_link, &sbi->active_entries);
    spin_unlock(&sbi->list_lock);
}

void del_active(dentry* d) {
    autofs_sb_info* sbi = autofs4_sbi(d->d_sb);
    autofs_info* ino = autofs4_dentry_ino(d);
    spin_lock(&sbi->list_lock);
    // The tests on the count and the link make an extra call harmless, as when ensure_ino has just
    // made a record that was never active.
    if (ino->active_refs && !--ino->active_refs && !list_empty(&ino->active_link)) list_del_init(&ino->active_link);
    spin_unlock(&sbi->list_lock);
}

// Under list_lock.
void add_expiring_locked(dentry* d) {
    autofs_info* ino = autofs4_dentry_ino(d);
    // The link test keeps an entry from being added twice, which would corrupt the list.
    if (ino && list_empty(&ino->expiring_link)) list_add(&ino->expiring_link, &autofs4_sbi(d->d_sb)->expiring_entries);
}

void del_expiring(dentry* d) {
    autofs_sb_info* sbi = autofs4_sbi(d->d_sb);
    autofs_info* ino = autofs4_dentry_ino(d);
    if (!ino) return;
    spin_lock(&sbi->list_lock);
    if (!list_empty(&ino->expiring_link)) list_del_init(&ino->expiring_link);
    spin_unlock(&sbi->list_lock);
}

// Returns an active dentry of the same name, with a reference, for the VFS to use in place of d;
// null means that d itself is to be used.
dentry* autofs4_lookup(inode* dir, dentry* d, unsigned) {
    if (d->d_name.len > NAME_MAX_LEN) return static_cast<dentry*>(ERR_PTR(-ENAMETOOLONG));
    autofs_sb_info* sbi = autofs4_sbi(dir->i_sb);
    if (dentry* active = autofs_lookup_active(d)) return active;
    // Only the daemon builds below the root.
    if (!autofs4_oz_mode(sbi) && !IS_ROOT(d->d_parent)) return static_cast<dentry*>(ERR_PTR(-ENOENT));
    // Set while the dentry is still negative, so the walk that caused this lookup goes straight on
    // to the automount step.
    if (!autofs_type_trigger(sbi->mount_type) && IS_ROOT(d->d_parent)) set_trigger(d, true);
    autofs_info* ino = autofs4_new_ino(sbi);
    if (!ino) return static_cast<dentry*>(ERR_PTR(-ENOMEM));
    d->d_fsdata = ino;
    // The list searches get from a record back to its dentry through this pointer, so it must be
    // set before add_active publishes the record.
    ino->entry_dentry = d;
    add_active(d);
    // Left unhashed: every walk comes back here (and finds the entry on
    // the active list while a request for it runs) until the daemon makes
    // the key.
    d_instantiate(d, nullptr);
    return nullptr;
}

// Joins a mount request in progress, or returns at once when there is none. Either way the entry
// counts as used now, which puts off its expiry. Callers have checked that the record exists.
int autofs4_mount_wait(dentry* d, bool rcu_walk) {
    autofs_sb_info* sbi = autofs4_sbi(d->d_sb);
    autofs_info* ino = autofs4_dentry_ino(d);
    int status = 0;
    if (ino->state_flags & mount_pending) {
        if (rcu_walk) return -ECHILD;
        status = autofs4_wait(sbi, d, WAIT_MOUNT);
    }
    ino->last_use = jiffies;
    return status;
}

// Waits for an expire running on this entry, or on the entry of the same
// name that the daemon removed meanwhile.
int do_expire_wait(dentry* d, bool rcu_walk) {
    dentry* removed = autofs_lookup_expiring(d, rcu_walk);
    if (IS_ERR(removed)) return PTR_ERR(removed);
    if (!removed) return autofs4_expire_wait(d, rcu_walk);
    // The result says nothing about d: a removed entry is unhashed and gives -EAGAIN once its
    // expire ends. What matters is that the daemon has finished with the old entry before the walk
    // asks for a new one.
    ignore_result(autofs4_expire_wait(removed, false));
    // The old entry has served its purpose, so later walks need not find it. The dput below pairs
    // with the reference from autofs_lookup_expiring.
    del_expiring(removed);
    dput(removed);
    return 0;
}

vfsmount* autofs4_d_automount(path* p) {
    dentry* d = p->dentry;
    autofs_sb_info* sbi = autofs4_sbi(d->d_sb);
    autofs_info* ino = autofs4_dentry_ino(d);
    // The daemon must not ask for a mount, as it would wait for itself.
    if (autofs4_oz_mode(sbi) || !ino) return nullptr;
    int status = do_expire_wait(d, false);
    // -EAGAIN means d was unhashed while the expire ran. The walk goes on, so that the key can be
    // requested again.
    if (status && status != -EAGAIN) return nullptr;
    // Both are worked out before info_lock is taken. Above protocol 4 an entry with mounts below
    // it needs no request, while plain directories do not stop one; older protocols go by whether
    // the directory is empty.
    bool has_mounts = have_submounts(d);
    bool empty = dir_empty(d);
    spin_lock(&sbi->info_lock);
    // Another walker has already asked; wait for the same answer and leave the flag for that
    // walker to clear.
    if (ino->state_flags & mount_pending) {
        spin_unlock(&sbi->info_lock);
        status = autofs4_mount_wait(d, false);
        if (status) return static_cast<vfsmount*>(ERR_PTR(status));
    } else if (d_is_symlink(d)) {
        spin_unlock(&sbi->info_lock);
    } else if (!d_mountpoint(d) && !(sbi->proto_version > 4 ? has_mounts : !empty)) {
        // Set under info_lock, so one of several walkers arriving together becomes the requester
        // and the others take the first branch. The flag must be up before autofs4_mount_wait,
        // which returns at once without it.
        ino->state_flags |= mount_pending;
        spin_unlock(&sbi->info_lock);
        status = autofs4_mount_wait(d, false);
        spin_lock(&sbi->info_lock);
        // Cleared on failure too, so that a later walk can ask again. The lock is retaken because
        // other flags in the same word change under it.
        ino->state_flags &= ~mount_pending;
        spin_unlock(&sbi->info_lock);
        if (status) return static_cast<vfsmount*>(ERR_PTR(status));
    } else {
        spin_unlock(&sbi->info_lock);
    }
    // Expired and made again while we slept: go on with the new dentry.
    if (!autofs_type_trigger(sbi->mount_type) && d_unhashed(d)) {
        // d_lookup returns a reference, which takes the place of the one the path held on the old
        // dentry. Without a new entry the key is gone and the walk fails.
        dentry* n = d_lookup(d->d_parent, &d->d_name);
        if (!n) return static_cast<vfsmount*>(ERR_PTR(-ENOENT));
        dput(p->dentry);
        p->dentry = n;
        if (autofs_info* ni = autofs4_dentry_ino(n)) ni->last_use = jiffies;
    }
    return nullptr;
}

// Decides what a walk does on a trigger. 0 lets it cross a mount or go on to autofs4_d_automount,
// -EISDIR makes it stay on the dentry as an ordinary one, and -ECHILD asks for a walk with
// references. Other errors end the walk.
int autofs4_d_manage(dentry* d, bool rcu_walk) {
    autofs_sb_info* sbi = autofs4_sbi(d->d_sb);
    autofs_info* ino = autofs4_dentry_ino(d);
    // The daemon walks onto the trigger itself unless it mounted there.
    if (autofs4_oz_mode(sbi)) return d_mountpoint(d) ? 0 : -EISDIR;
    if (!ino) return 0;
    // Other results are dropped: if the entry went away during the expire, autofs4_d_automount
    // finds its successor.
    if (do_expire_wait(d, rcu_walk) == -ECHILD) return -ECHILD;
    int status = autofs4_mount_wait(d, rcu_walk);
    if (status) return status;
    if (rcu_walk) {
        // Under RCU the answer is a guess made without the lock. When an expire is near, 0 is the
        // answer that does not commit the walk to this dentry.
        if (ino->state_flags & (expiring | no_rcu_walk) || d_mountpoint(d)) return 0;
        if (d_is_symlink(d)) return -EISDIR;
        return dir_empty(d) ? 0 : -EISDIR;
    }
    // Read before info_lock is taken; the flags and the mount point are then tested under it. An
    // entry that is expiring again gets 0, so the automount step waits for it.
    bool empty = dir_empty(d);
    status = 0;
    spin_lock(&sbi->info_lock);
    // A tree of mounts without a mount at its base is walked into, not mounted.
    if (!(ino->state_flags & expiring) && !d_mountpoint(d) && (!empty || d_is_symlink(d))) status = -EISDIR;
    spin_unlock(&sbi->info_lock);
    return status;
}

int autofs4_dir_open(inode* i, file* f) {
    dentry* d = f->f_path.dentry;
    autofs_sb_info* sbi = autofs4_sbi(d->d_sb);
    // A failed mount leaves an empty directory nobody may list.
    if (!autofs4_oz_mode(sbi) && !d_mountpoint(d) && dir_empty(d)) return -ENOENT;
    return dcache_dir_open(i, f);
}

autofs_info* ensure_ino(dentry* d) {
    // A lookup has normally attached the record already, and that one is kept, since it may be on
    // the active list.
    autofs_info* ino = autofs4_dentry_ino(d);
    if (ino) return ino;
    ino = autofs4_new_ino(autofs4_sbi(d->d_sb));
    if (!ino) return nullptr;
    d->d_fsdata = ino;
    ino->entry_dentry = d;
    return ino;
}

// The daemon's creations pin the new entry and count on it and its parent.
void hold_new_entry(dentry* d) {
    // Making key k gives it hold_count 1; making k/s gives s 1 and raises k to 2. That matches k's
    // references, the pin taken here and the one its child holds on its parent, and the expiry
    // compares d_count with this number to see whether someone is inside.
    dget(d);
    atomic_inc(&autofs4_dentry_ino(d)->hold_count);
    if (autofs_info* p = autofs4_dentry_ino(d->d_parent)) atomic_inc(&p->hold_count);
}

void release_entry(dentry* d) {
    autofs_info* ino = autofs4_dentry_ino(d);
    // Undoes hold_new_entry. The parent's count falls when this entry's own reaches zero, so k
    // goes from 2 to 1 when k/s is removed. The dput comes last because it may free d and its
    // record.
    if (atomic_dec_and_test(&ino->hold_count)) {
        if (autofs_info* p = autofs4_dentry_ino(d->d_parent)) atomic_dec(&p->hold_count);
    }
    dput(d);
}

void instantiate(dentry* d, inode* i) {
    d_instantiate(d, i);
    // Once hashed, the name is found in the dcache and walks stop coming through autofs4_lookup.
    if (d_unhashed(d)) d_rehash(d);
}

int autofs4_dir_mkdir(inode* dir, dentry* d, u16) {
    autofs_sb_info* sbi = autofs4_sbi(dir->i_sb);
    if (!autofs4_oz_mode(sbi)) return -EACCES;
    autofs_info* ino = ensure_ino(d);
    if (!ino) return -ENOMEM;
    // The active list is for unhashed entries with a request outstanding, and this one is about to
    // be hashed.
    del_active(d);
    autofs4_clean_ino(ino);
    inode* i = autofs4_get_inode(dir->i_sb, S_IFDIR | 0555);
    if (!i) return -ENOMEM;
    instantiate(d, i);
    // Old daemons mount on the leaves of a tree of directories.
    if (sbi->proto_version < 5 && !IS_ROOT(d->d_parent)) {
        // With root/a/b/c made in turn, b becomes a trigger, then c does and b stops being one.
        // The key a stays a trigger, because its parent is the root.
        set_trigger(d, true);
        if (!IS_ROOT(d->d_parent->d_parent)) set_trigger(d->d_parent, false);
    }
    hold_new_entry(d);
    inc_nlink(dir);
    dir->i_mtime = dir->i_ctime = current_fs_time(dir->i_sb);
    return 0;
}

int autofs4_dir_symlink(inode* dir, dentry* d, const char* symname) {
    autofs_sb_info* sbi = autofs4_sbi(dir->i_sb);
    if (!autofs4_oz_mode(sbi)) return -EACCES;
    autofs_info* ino = ensure_ino(d);
    if (!ino) return -ENOMEM;
    del_active(d);
    autofs4_clean_ino(ino);
    size_t size = strlen(symname);
    char* cp = static_cast<char*>(kmalloc(size + 1, GFP_KERNEL));
    if (!cp) return -ENOMEM;
    // The copy includes the terminator, while i_size below leaves it out. The inode owns the
    // string from the moment it is in i_private, and autofs4_evict_inode frees it.
    memcpy(cp, symname, size + 1);
    inode* i = autofs4_get_inode(dir->i_sb, S_IFLNK | 0555);
    if (!i) {
        kfree(cp);
        return -ENOMEM;
    }
    i->i_private = cp;
    i->i_size = size;
    // i_private must be in place first: after this call autofs4_follow_link can read it.
    instantiate(d, i);
    hold_new_entry(d);
    dir->i_mtime = dir->i_ctime = current_fs_time(dir->i_sb);
    return 0;
}

// The removed entry stays findable on the expiring list so that walks
// waiting for its expire find it.
void unhash_removed(dentry* d) {
    // Listed before it is unhashed, with list_lock held across both by the callers, so a walker
    // that no longer finds the name in the dcache can find it on the expiring list.
    add_expiring_locked(d);
    d_drop(d);
}

int autofs4_dir_unlink(inode* dir, dentry* d) {
    autofs_sb_info* sbi = autofs4_sbi(dir->i_sb);
    if (!autofs4_oz_mode(sbi) && !capable(CAP_SYS_ADMIN)) return -EPERM;
    if (!autofs4_dentry_ino(d)) return -ENOENT;
    d->d_inode->i_size = 0;
    clear_nlink(d->d_inode);
    dir->i_mtime = dir->i_ctime = current_fs_time(dir->i_sb);
    spin_lock(&sbi->list_lock);
    unhash_removed(d);
    spin_unlock(&sbi->list_lock);
    // Last, because it drops the daemon's pin and d may be gone afterwards.
    release_entry(d);
    return 0;
}

int autofs4_dir_rmdir(inode* dir, dentry* d) {
    autofs_sb_info* sbi = autofs4_sbi(dir->i_sb);
    if (!autofs4_oz_mode(sbi)) return -EACCES;
    if (!autofs4_dentry_ino(d)) return -ENOENT;
    spin_lock(&sbi->list_lock);
    // Tested under the same hold of list_lock that covers the unhashing; the expiry's tree walks
    // take this lock as well.
    if (!simple_empty(d)) {
        spin_unlock(&sbi->list_lock);
        return -ENOTEMPTY;
    }
    unhash_removed(d);
    spin_unlock(&sbi->list_lock);
    if (sbi->proto_version < 5 && !IS_ROOT(d->d_parent)) {
        set_trigger(d, false);
        dentry* parent = d->d_parent;
        // Reverses the change made by mkdir: when root/a/b/c goes and b has no other child, b is a
        // leaf again and becomes a trigger. d must be unhashed by now, or b would still count as
        // holding it.
        if (!IS_ROOT(parent->d_parent) && simple_empty(parent)) set_trigger(parent, true);
    }
    d->d_inode->i_size = 0;
    clear_nlink(d->d_inode);
    if (dir->i_nlink) drop_nlink(dir);
    release_entry(d);
    return 0;
}

const char* autofs4_follow_link(dentry* d, void**) {
    autofs_sb_info* sbi = autofs4_sbi(d->d_sb);
    autofs_info* ino = autofs4_dentry_ino(d);
    // Reading the link counts as use, except by the daemon, whose own visits must not keep the
    // entry from expiring.
    if (ino && !autofs4_oz_mode(sbi)) ino->last_use = jiffies;
    return static_cast<const char*>(d->d_inode->i_private);
}

// Root ioctl numbers.
constexpr unsigned IOC_READY = 0x20009360;
constexpr unsigned IOC_FAIL = 0x20009361;
constexpr unsigned IOC_CATATONIC = 0x20009362;
constexpr unsigned IOC_PROTOVER = 0x40049363;
constexpr unsigned IOC_SETTIMEOUT = 0xC0049364;
constexpr unsigned IOC_EXPIRE = 0x410C9365;
constexpr unsigned IOC_EXPIRE_MULTI = 0x80049366;
constexpr unsigned IOC_PROTOSUBVER = 0x40049367;
constexpr unsigned IOC_ASKUMOUNT = 0x40049370;

long autofs4_root_ioctl(file* f, unsigned cmd, unsigned long arg) {
    super_block* sb = file_inode(f)->i_sb;
    autofs_sb_info* sbi = autofs4_sbi(sb);
    unsigned nr = cmd & 0xff;
    // Commands of another type byte or outside this number range get -ENOTTY before privileges are
    // looked at. 0x20009360 passes, with type 0x93 and number 0x60; a number inside the range
    // without a case below ends in -ENOSYS.
    if (((cmd >> 8) & 0xff) != 0x93 || nr < 0x60 || nr > 0x7f) return -ENOTTY;
    if (!autofs4_oz_mode(sbi) && !capable(CAP_SYS_ADMIN)) return -EPERM;
    int* ip = reinterpret_cast<int*>(arg);
    switch (cmd) {
    case IOC_READY:
        // For this command and the next, arg is passed as a plain value to name the waiting
        // request, not as a user pointer.
        return autofs4_wait_release(sbi, arg, 0);
    case IOC_FAIL:
        return autofs4_wait_release(sbi, arg, -ENOENT);
    case IOC_CATATONIC:
        autofs4_catatonic_mode(sbi);
        return 0;
    case IOC_PROTOVER:
        return put_user(sbi->proto_version, ip);
    case IOC_PROTOSUBVER:
        return put_user(sbi->proto_subversion, ip);
    case IOC_ASKUMOUNT:
        // 1 tells the daemon that the mount could be unmounted now, 0 that it is in use.
        return put_user(may_umount(f->f_path.mnt) ? 1 : 0, ip);
    case IOC_SETTIMEOUT: {
        u32* p = reinterpret_cast<u32*>(arg);
        u32 secs;
        if (get_user(secs, p)) return -EFAULT;
        // The argument works both ways: the new value is read first, then the old one is written
        // over it. If either copy fails, the timeout stays as it was.
        if (put_user(static_cast<u32>(sbi->timeout_jiffies / HZ), p)) return -EFAULT;
        // Larger values would overflow the jiffies count: never expire.
        sbi->timeout_jiffies = secs > 4294967u ? 0 : static_cast<unsigned long>(secs) * HZ;
        return 0;
    }
    case IOC_EXPIRE:
        return autofs4_expire_run(sb, f->f_path.mnt, sbi, reinterpret_cast<expire_packet*>(arg));
    case IOC_EXPIRE_MULTI: {
        int how = 0;
        // A null argument is allowed and means no flags, which is an ordinary expire by age.
        if (ip && get_user(how, ip)) return -EFAULT;
        // A return of -EAGAIN can mean that nothing was ready to expire.
        return autofs4_do_expire_multi(sb, f->f_path.mnt, sbi, how);
    }
    default:
        return -ENOSYS;
    }
}

}  // namespace

int autofs_expire_wait_for(dentry* d, bool rcu_walk) { return do_expire_wait(d, rcu_walk); }

const dentry_operations autofs4_dentry_operations = {
    .d_release = autofs4_dentry_release,
    .d_automount = autofs4_d_automount,
    .d_manage = autofs4_d_manage,
};

const inode_operations autofs4_dir_inode_operations = {
    .lookup = autofs4_lookup,
    .unlink = autofs4_dir_unlink,
    .symlink = autofs4_dir_symlink,
    .mkdir = autofs4_dir_mkdir,
    .rmdir = autofs4_dir_rmdir,
};

// The root is the one directory with the ioctl, and it opens without the check in
// autofs4_dir_open, so an empty root can still be listed.
const file_operations autofs4_root_operations = {
    .llseek = dcache_dir_lseek,
    .read = generic_read_dir,
    .iterate = dcache_readdir,
    .unlocked_ioctl = autofs4_root_ioctl,
    .open = dcache_dir_open,
    .release = dcache_dir_close,
};

// For directories below the root, where an open by anyone but the daemon is refused while the
// entry is empty and has nothing mounted on it.
const file_operations autofs4_dir_operations = {
    .llseek = dcache_dir_lseek,
    .read = generic_read_dir,
    .iterate = dcache_readdir,
    .open = autofs4_dir_open,
    .release = dcache_dir_close,
};

const inode_operations autofs4_symlink_inode_operations = {
    .follow_link = autofs4_follow_link,
    .readlink = generic_readlink,
};

}  // namespace autofs
