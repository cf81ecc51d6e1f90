// Directory notification: fcntl asks for a signal when entries of a
// directory change. One group holds a mark per watched directory; the mark
// lists the registrations, one per (open file, descriptor table).
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/fasync.h>
#include <ulvek/fdtable.h>
#include <ulvek/filelock.h>
#include <ulvek/fs.h>
#include <ulvek/fsnotify.h>
#include <ulvek/init.h>
#include <ulvek/kernel.h>
#include <ulvek/pid.h>
#include <ulvek/poll.h>
#include <ulvek/sched.h>
#include <ulvek/signal.h>
#include <ulvek/slab.h>

#include "../../internal.h"

// Tunable under /proc/sys/fs.
int dir_notify_enable = 1;

namespace {

// These bits arrive in fcntl's argument; convert_arg turns them into the FS_ bits that the marks
// and the handler work with.
constexpr u32 DN_ACCESS = 0x00000001;
constexpr u32 DN_MODIFY = 0x00000002;
constexpr u32 DN_CREATE = 0x00000004;
constexpr u32 DN_DELETE = 0x00000008;
constexpr u32 DN_RENAME = 0x00000010;
constexpr u32 DN_ATTRIB = 0x00000020;
// Not an event but a modifier: the registration survives its first signal. Given without event
// bits it counts as a request to remove.
constexpr u32 DN_MULTISHOT = 0x80000000;


// One registration, linked into its mark's list and owned by it. The pair dn_owner and dn_filp
// identifies it.
struct dnotify_struct {
    dnotify_struct* dn_next;
    // Holds FS_ bits including FS_DN_MULTISHOT, not the DN_ bits of the caller.
    u32 dn_mask;
    int dn_fd;
    // No reference is taken for the registration, so dnotify_flush has to unlink it before the
    // file goes away.
    file* dn_filp;
    // The descriptor table of the registering task, used as an identity to compare and not
    // dereferenced.
    void* dn_owner;
};

struct dnotify_mark {
    fsnotify_mark fsn_mark;
    dnotify_struct* dn;  // guards: fsn_mark.lock
};

kmem_cache* dnotify_struct_cache;
kmem_cache* dnotify_mark_cache;
notify_group* dnotify_group;

// The mark's lock is held.
void dnotify_recalc_inode_mask(fsnotify_mark* fsn_mark) {
    auto* dn_mark = container_of(fsn_mark, dnotify_mark, fsn_mark);
    u32 new_mask = 0;
    // The multishot bit is stripped because it describes a registration, not an event. An empty
    // list gives mask 0.
    for (dnotify_struct* dn = dn_mark->dn; dn; dn = dn->dn_next) new_mask |= dn->dn_mask & ~FS_DN_MULTISHOT;
    fsn_mark->mask = new_mask;
}

// Signals the registrations that asked for the event and unlinks the one-shot ones. A mark whose
// list runs empty here stays attached with mask 0, until a later request reuses it or
// dnotify_flush destroys it.
int dnotify_handle_event(notify_group*, inode* i, fsnotify_mark* inode_mark, fsnotify_mark*, u32 mask, void*, int,
                         const unsigned char*, u32) {
    if (!S_ISDIR(i->i_mode)) return 0;
    auto* dn_mark = container_of(inode_mark, dnotify_mark, fsn_mark);
    // convert_arg sets this bit in every registration, so leaving it in would make any event on a
    // child match them all.
    mask &= ~FS_EVENT_ON_CHILD;
    bool changed = false;
    spin_lock(&inode_mark->lock);
    // prev points at the link that leads to dn, so the first entry is unlinked like any other.
    dnotify_struct** prev = &dn_mark->dn;
    while (dnotify_struct* dn = *prev) {
        if (!(dn->dn_mask & mask)) {
            prev = &dn->dn_next;
            continue;
        }
        // The mark's lock is still held, which keeps dnotify_flush from freeing dn during the
        // call.
        send_sigio(&dn->dn_filp->f_owner, dn->dn_fd, POLL_MSG);
        if (dn->dn_mask & FS_DN_MULTISHOT) {
            prev = &dn->dn_next;
            continue;
        }
        *prev = dn->dn_next;
        kmem_cache_free(dnotify_struct_cache, dn);
        changed = true;
    }
    if (changed) dnotify_recalc_inode_mask(inode_mark);
    spin_unlock(&inode_mark->lock);
    // Runs after the mark's own mask is up to date and its lock is released, the order the other
    // callers keep too.
    if (changed) fsnotify_recalc_inode_mask(i);
    return 0;
}

// Frees the mark alone, not its registrations; the code here destroys a mark only once its list is
// empty.
void dnotify_free_mark(fsnotify_mark* fsn_mark) {
    kmem_cache_free(dnotify_mark_cache, container_of(fsn_mark, dnotify_mark, fsn_mark));
}

const fsnotify_ops dnotify_fsnotify_ops = {
    .handle_event = dnotify_handle_event,
};

// Moves count by direction: DN_DELETE also covers an entry moved out, DN_CREATE one moved in.
// DN_DELETE alone becomes FS_EVENT_ON_CHILD | FS_DELETE | FS_MOVED_FROM.
u32 convert_arg(unsigned long arg) {
    u32 new_mask = FS_EVENT_ON_CHILD;
    if (arg & DN_MULTISHOT) new_mask |= FS_DN_MULTISHOT;
    if (arg & DN_DELETE) new_mask |= FS_DELETE | FS_MOVED_FROM;
    if (arg & DN_MODIFY) new_mask |= FS_MODIFY;
    if (arg & DN_ACCESS) new_mask |= FS_ACCESS;
    if (arg & DN_ATTRIB) new_mask |= FS_ATTRIB;
    if (arg & DN_RENAME) new_mask |= FS_DN_RENAME;
    if (arg & DN_CREATE) new_mask |= FS_CREATE | FS_MOVED_TO;
    return new_mask;
}

int dnotify_init() {
    dnotify_struct_cache = kmem_cache_create("dnotify_struct", sizeof(dnotify_struct), alignof(dnotify_struct), SLAB_PANIC, nullptr);
    dnotify_mark_cache = kmem_cache_create("dnotify_mark", sizeof(dnotify_mark), alignof(dnotify_mark), SLAB_PANIC, nullptr);
    dnotify_group = fsnotify_alloc_group(&dnotify_fsnotify_ops);
    if (IS_ERR(dnotify_group)) panic("unable to allocate fsnotify group for dnotify\n");
    return 0;
}

}  // namespace

device_initcall(dnotify_init);

// Removes the registration of this file and descriptor table. There is at most one, since
// fcntl_dirnotify merges repeated requests, so the loop stops at the first match.
void dnotify_flush(file* filp, void* owner) {
    inode* i = file_inode(filp);
    if (!S_ISDIR(i->i_mode) || !dnotify_group) return;
    fsnotify_mark* fsn_mark = fsnotify_find_inode_mark(dnotify_group, i);
    if (!fsn_mark) return;
    auto* dn_mark = container_of(fsn_mark, dnotify_mark, fsn_mark);
    // Held from the list search through the destruction, so fcntl_dirnotify cannot add a
    // registration to a mark already found empty. The mutex is taken before the mark's lock.
    mutex_lock(&dnotify_group->mark_mutex);
    spin_lock(&fsn_mark->lock);
    for (dnotify_struct** prev = &dn_mark->dn; *prev; prev = &(*prev)->dn_next) {
        dnotify_struct* dn = *prev;
        if (dn->dn_owner == owner && dn->dn_filp == filp) {
            *prev = dn->dn_next;
            kmem_cache_free(dnotify_struct_cache, dn);
            dnotify_recalc_inode_mask(fsn_mark);
            break;
        }
    }
    bool empty = !dn_mark->dn;
    spin_unlock(&fsn_mark->lock);
    fsnotify_recalc_inode_mask(i);
    if (empty) fsnotify_destroy_mark_locked(fsn_mark, dnotify_group);
    mutex_unlock(&dnotify_group->mark_mutex);
    fsnotify_put_mark(fsn_mark);
}

int fcntl_dirnotify(int fdn, file* filp, unsigned long arg) {
    if (!dir_notify_enable) return -EINVAL;
    void* id = current->files;
    // A request without event bits cancels the registration, and succeeds even if there was none.
    if ((arg & ~DN_MULTISHOT) == 0) {
        dnotify_flush(filp, id);
        return 0;
    }
    inode* i = file_inode(filp);
    if (!S_ISDIR(i->i_mode)) return -ENOTDIR;
    // Both objects are allocated before the locks, as GFP_KERNEL may sleep. Whichever turns out
    // not to be needed is released at the end.
    auto* dn = static_cast<dnotify_struct*>(kmem_cache_alloc(dnotify_struct_cache, GFP_KERNEL));
    auto* new_dn_mark = static_cast<dnotify_mark*>(kmem_cache_alloc(dnotify_mark_cache, GFP_KERNEL));
    if (!dn || !new_dn_mark) {
        if (dn) kmem_cache_free(dnotify_struct_cache, dn);
        if (new_dn_mark) kmem_cache_free(dnotify_mark_cache, new_dn_mark);
        return -ENOMEM;
    }
    u32 mask = convert_arg(arg);
    fsnotify_init_mark(&new_dn_mark->fsn_mark, dnotify_free_mark);
    new_dn_mark->fsn_mark.mask = mask;
    new_dn_mark->dn = nullptr;
    int error = 0;
    bool destroy = false;
    mutex_lock(&dnotify_group->mark_mutex);
    // Lookup and insertion share one hold of the mutex, so two callers cannot both add a mark for
    // the same directory.
    fsnotify_mark* fsn_mark = fsnotify_find_inode_mark(dnotify_group, i);
    bool used_new = !fsn_mark;
    if (used_new) {
        error = fsnotify_add_mark_locked(&new_dn_mark->fsn_mark, dnotify_group, i, nullptr, 0);
        if (error) {
            mutex_unlock(&dnotify_group->mark_mutex);
            // The initialised mark goes back through its reference and dnotify_free_mark, while dn
            // is on no list yet and is freed directly.
            fsnotify_put_mark(&new_dn_mark->fsn_mark);
            kmem_cache_free(dnotify_struct_cache, dn);
            return error;
        }
        // The creator's reference is dropped at the end like a lookup's.
        fsn_mark = &new_dn_mark->fsn_mark;
    }
    {
        auto* dn_mark = container_of(fsn_mark, dnotify_mark, fsn_mark);
        spin_lock(&fsn_mark->lock);
        spin_lock(&current->files->table_lock);
        // If the descriptor was closed in the meantime, its flush may already have run and nothing
        // would remove a registration added now.
        file* f = fcheck_files(current->files, static_cast<unsigned>(fdn));
        spin_unlock(&current->files->table_lock);
        if (f != filp) {
            // Closed or replaced meanwhile: nothing is registered.
            if (used_new) destroy = true;
        } else {
            // send_sigio takes its target from the file's f_owner, so the owner is set before the
            // registration can match an event.
            __f_setown(filp, task_tgid(current), PIDTYPE_PID, 0);
            dnotify_struct* odn;
            for (odn = dn_mark->dn; odn; odn = odn->dn_next) {
                // A repeated request adds to the old one: DN_CREATE followed by DN_DELETE listens
                // for both, and multishot stays once set. Dropping a bit takes a removal first.
                if (odn->dn_owner == id && odn->dn_filp == filp) {
                    odn->dn_fd = fdn;
                    odn->dn_mask |= mask;
                    break;
                }
            }
            if (!odn) {
                dn->dn_mask = mask;
                dn->dn_fd = fdn;
                dn->dn_filp = filp;
                dn->dn_owner = id;
                dn->dn_next = dn_mark->dn;
                dn_mark->dn = dn;
                // The list owns the registration now; clearing the pointer keeps the cleanup below
                // from freeing it.
                dn = nullptr;
            }
            dnotify_recalc_inode_mask(fsn_mark);
        }
        spin_unlock(&fsn_mark->lock);
        fsnotify_recalc_inode_mask(i);
        if (destroy) fsnotify_destroy_mark_locked(fsn_mark, dnotify_group);
    }
    mutex_unlock(&dnotify_group->mark_mutex);
    fsnotify_put_mark(fsn_mark);
    if (dn) kmem_cache_free(dnotify_struct_cache, dn);
    // The unused new mark was never attached, so dropping the creator's reference releases it.
    if (!used_new) fsnotify_put_mark(&new_dn_mark->fsn_mark);
    return error;
}
