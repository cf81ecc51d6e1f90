// The automounter's expiry: choosing an idle mount of an instance for the
// daemon to unmount, and holding walkers back while it does.
#include <asm/barrier.h>
#include <asm/uaccess.h>
#include <ulvek/errno.h>
#include <ulvek/jiffies.h>
#include <ulvek/rcupdate.h>
#include <ulvek/string.h>

#include "../internal.h"
#include "../libfs.h"
#include "autofs_i.h"

namespace autofs {

namespace {

// The start of the latest expire run on any instance.
unsigned long now;

bool autofs4_can_expire(dentry* d, unsigned long timeout, bool do_now) {
    autofs_info* ino = autofs4_dentry_ino(d);
    if (!ino) return false;
    if (do_now) return true;
    if (!timeout) return false;
    return !time_after(ino->last_use + timeout, now);
}

void touch(dentry* d) {
    if (autofs_info* ino = autofs4_dentry_ino(d)) ino->last_use = jiffies;
}

// Whether what is mounted on d (seen through mnt) must stay.
bool autofs4_mount_busy(vfsmount* mnt, dentry* d) {
    path p = {mntget(mnt), dget(d)};
    bool busy = true;
    if (follow_down_one(&p)) {
        // Indirect autofs submounts are expired by their own daemon only.
        if (is_autofs4_dentry(p.dentry) && (autofs4_sbi(p.dentry->d_sb)->mount_type & AUTOFS_TYPE_INDIRECT)) {
        } else if (!may_umount_tree(p.mnt)) {
            touch(d);
        } else {
            busy = false;
        }
    }
    path_put(&p);
    return busy;
}

// The first positive, hashed child of parent after the link from; with a
// reference.
dentry* positive_after(dentry* parent, list_link* from) {
    dentry* found = nullptr;
    spin_lock(&dcache_lock);
    for (list_link* l = from->next; l != &parent->d_subdirs; l = l->next) {
        dentry* c = list_entry(l, dentry, d_child);
        if (simple_positive(c)) {
            found = dget(c);
            break;
        }
    }
    spin_unlock(&dcache_lock);
    return found;
}

// Pre-order walk of the positive dentries below root, root first; drops
// the reference on prev and returns the next with one.
dentry* get_next_positive_dentry(dentry* prev, dentry* root) {
    if (!prev) return dget(root);
    autofs_sb_info* sbi = autofs4_sbi(root->d_sb);
    spin_lock(&sbi->list_lock);
    dentry* next = positive_after(prev, &prev->d_subdirs);
    for (dentry* p = prev; !next && p != root; p = p->d_parent) next = positive_after(p->d_parent, &p->d_child);
    spin_unlock(&sbi->list_lock);
    dput(prev);
    return next;
}

// The next positive child of root in list order.
dentry* get_next_positive_subdir(dentry* prev, dentry* root) {
    autofs_sb_info* sbi = autofs4_sbi(root->d_sb);
    spin_lock(&sbi->list_lock);
    dentry* next = positive_after(root, prev ? &prev->d_child : &root->d_subdirs);
    spin_unlock(&sbi->list_lock);
    if (prev) dput(prev);
    return next;
}

bool autofs4_tree_busy(vfsmount* mnt, dentry* top, unsigned long timeout, bool do_now) {
    for (dentry* p = nullptr; (p = get_next_positive_dentry(p, top));) {
        bool busy;
        if (d_mountpoint(p)) {
            busy = autofs4_mount_busy(mnt, p);
        } else {
            // One reference is the daemon's, one is this walk's; the key
            // also carries its caller's.
            autofs_info* ino = autofs4_dentry_ino(p);
            unsigned want = (ino ? atomic_read(&ino->hold_count) : 0) + 1 + (p == top ? 1 : 0);
            busy = d_count(p) > want;
        }
        if (busy) {
            touch(top);
            dput(p);
            return true;
        }
    }
    return !autofs4_can_expire(top, timeout, do_now);
}

dentry* autofs4_check_leaves(vfsmount* mnt, dentry* parent, unsigned long timeout, bool do_now) {
    for (dentry* p = nullptr; (p = get_next_positive_dentry(p, parent));) {
        if (d_mountpoint(p) && !autofs4_mount_busy(mnt, p) && autofs4_can_expire(p, timeout, do_now)) return p;
    }
    return nullptr;
}

// Whether the key d (or, in leaves mode, a mount below it) may go; the
// answer carries a reference of its own.
dentry* should_expire(dentry* d, vfsmount* mnt, unsigned long timeout, int how) {
    bool do_now = how & EXP_IMMEDIATE;
    autofs_info* ino = autofs4_dentry_ino(d);
    if (!ino || (ino->state_flags & mount_pending)) return nullptr;
    if (d_mountpoint(d)) {
        if (autofs4_mount_busy(mnt, d) || !autofs4_can_expire(d, timeout, do_now)) return nullptr;
        return dget(d);
    }
    if (d_is_symlink(d)) return autofs4_can_expire(d, timeout, do_now) ? dget(d) : nullptr;
    if (simple_empty(d)) return nullptr;
    // Someone is inside the tree: its directories carry more references
    // than the daemon's and ours.
    if (d_count(d) > static_cast<unsigned>(atomic_read(&ino->hold_count)) + 1) return nullptr;
    if (!(how & EXP_LEAVES)) {
        if (!simple_positive(d)) return nullptr;
        return autofs4_tree_busy(mnt, d, timeout, do_now) ? nullptr : dget(d);
    }
    return autofs4_check_leaves(mnt, d, timeout, do_now);
}

void set_flag(autofs_sb_info* sbi, autofs_info* ino, int set, int clear) {
    spin_lock(&sbi->info_lock);
    ino->state_flags = (ino->state_flags | set) & ~clear;
    spin_unlock(&sbi->info_lock);
}

// Marks the choice as expiring: walkers now wait on expire_done.
void begin_expire(autofs_sb_info* sbi, autofs_info* ino) {
    spin_lock(&sbi->info_lock);
    ino->state_flags |= expiring;
    smp_mb();
    ino->state_flags &= ~no_rcu_walk;
    reinit_completion(&ino->expire_done);
    spin_unlock(&sbi->info_lock);
}

void end_expire(autofs_sb_info* sbi, dentry* d) {
    autofs_info* ino = autofs4_dentry_ino(d);
    spin_lock(&sbi->info_lock);
    ino->last_use = now;
    ino->state_flags &= ~expiring;
    complete_all(&ino->expire_done);
    spin_unlock(&sbi->info_lock);
    dput(d);
}

dentry* autofs4_expire_indirect(super_block* sb, vfsmount* mnt, autofs_sb_info* sbi, int how) {
    dentry* root = sb->s_root;
    if (!root) return nullptr;
    now = jiffies;
    unsigned long timeout = sbi->timeout_jiffies;
    for (dentry* d = nullptr; (d = get_next_positive_subdir(d, root));) {
        autofs_info* ino = autofs4_dentry_ino(d);
        if (!ino || (ino->state_flags & no_rcu_walk)) continue;
        dentry* expired = should_expire(d, mnt, timeout, how);
        if (!expired) continue;
        autofs_info* eino = autofs4_dentry_ino(expired);
        set_flag(sbi, eino, no_rcu_walk, 0);
        // Walks without references that began before the mark end first.
        synchronize_rcu();
        dentry* again = should_expire(d, mnt, timeout, how);
        if (again) dput(again);
        if (again != expired) {
            set_flag(sbi, eino, 0, no_rcu_walk);
            dput(expired);
            continue;
        }
        begin_expire(sbi, eino);
        // The next run looks at the other keys first.
        dentry* parent = expired->d_parent;
        spin_lock(&sbi->list_lock);
        spin_lock(&dcache_lock);
        list_move(&expired->d_child, &parent->d_subdirs);
        spin_unlock(&dcache_lock);
        spin_unlock(&sbi->list_lock);
        dput(d);
        return expired;
    }
    return nullptr;
}

bool autofs4_direct_busy(vfsmount* mnt, dentry* top, unsigned long timeout, bool do_now) {
    if (!may_umount_tree(mnt)) {
        touch(top);
        return true;
    }
    return !autofs4_can_expire(top, timeout, do_now);
}

dentry* autofs4_expire_direct(super_block* sb, vfsmount* mnt, autofs_sb_info* sbi, int how) {
    dentry* root = dget(sb->s_root);
    autofs_info* ino = autofs4_dentry_ino(root);
    bool do_now = how & EXP_IMMEDIATE;
    unsigned long timeout = sbi->timeout_jiffies;
    now = jiffies;
    if (!(ino->state_flags & mount_pending) && !autofs4_direct_busy(mnt, root, timeout, do_now)) {
        set_flag(sbi, ino, no_rcu_walk, 0);
        synchronize_rcu();
        if (!(ino->state_flags & mount_pending) && !autofs4_direct_busy(mnt, root, timeout, do_now)) {
            begin_expire(sbi, ino);
            return root;
        }
        set_flag(sbi, ino, 0, no_rcu_walk);
    }
    dput(root);
    return nullptr;
}

}  // namespace

int autofs4_expire_wait(dentry* d, bool rcu_walk) {
    autofs_sb_info* sbi = autofs4_sbi(d->d_sb);
    autofs_info* ino = autofs4_dentry_ino(d);
    if (!ino || !(read_once(ino->state_flags) & (expiring | no_rcu_walk))) return 0;
    if (rcu_walk) return -ECHILD;
    spin_lock(&sbi->info_lock);
    if (ino->state_flags & expiring) {
        spin_unlock(&sbi->info_lock);
        int status = autofs4_wait(sbi, d, WAIT_NONE);
        wait_for_completion(&ino->expire_done);
        if (d_unhashed(d)) return -EAGAIN;
        return status;
    }
    spin_unlock(&sbi->info_lock);
    return 0;
}

int autofs4_expire_run(super_block* sb, vfsmount* mnt, autofs_sb_info* sbi, expire_packet* pkt_out) {
    dentry* d = autofs4_expire_indirect(sb, mnt, sbi, 0);
    if (!d) return -EAGAIN;
    expire_packet pkt;
    memset(&pkt, 0, sizeof(pkt));
    pkt.version = sbi->proto_version;
    pkt.packet_type = PKT_EXPIRE;
    pkt.name_len = d->d_name.len;
    memcpy(pkt.name, d->d_name.name, d->d_name.len);
    int ret = copy_to_user(pkt_out, &pkt, sizeof(pkt)) ? -EFAULT : 0;
    end_expire(sbi, d);
    return ret;
}

int autofs4_do_expire_multi(super_block* sb, vfsmount* mnt, autofs_sb_info* sbi, int how) {
    dentry* d = autofs_type_trigger(sbi->mount_type) ? autofs4_expire_direct(sb, mnt, sbi, how)
                                                     : autofs4_expire_indirect(sb, mnt, sbi, how);
    if (!d) return -EAGAIN;
    int ret = autofs4_wait(sbi, d, WAIT_EXPIRE);
    end_expire(sbi, d);
    return ret;
}

}  // namespace autofs
