// System V shared memory. A segment is an unlinked shared-memory file;
// attaching maps it shared through a small wrapper file whose mapping
// operations count attaches, so a segment removed while attached lives on
// until its last attach goes.
#include <asm/uaccess.h>
#include <ulvek/bug.h>
#include <ulvek/cred.h>
#include <ulvek/dcache.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/ipc.h>
#include <ulvek/mm.h>
#include <ulvek/mm_types.h>
#include <ulvek/sched.h>
#include <ulvek/seq_file.h>
#include <ulvek/shm.h>
#include <ulvek/shmem_fs.h>
#include <ulvek/signal_group.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <uapi/asm/mman.h>

#include "util.h"

namespace {

// SHM_LOCK to SHM_INFO are shmctl commands, while SHM_DEST and SHM_LOCKED are state bits kept in
// the segment's mode above the nine permission bits. SHM_NORESERVE and SHM_RDONLY share the value
// 010000 without clashing, because newseg tests the first in shmget's flags and do_shmat the
// second in shmat's.
constexpr int SHM_LOCK = 11;
constexpr int SHM_UNLOCK = 12;
constexpr int SHM_STAT = 13;
constexpr int SHM_INFO = 14;
constexpr u16 SHM_DEST = 01000;
constexpr u16 SHM_LOCKED = 02000;
constexpr int SHM_HUGETLB = 04000;
constexpr int SHM_NORESERVE = 010000;
constexpr int SHM_RDONLY = 010000;
constexpr int SHM_RND = 020000;
constexpr int SHM_REMAP = 040000;
constexpr int SHM_EXEC = 0100000;
constexpr int CAP_IPC_LOCK = 14;

struct sysv_shm_segment {
    ipc_perm_header shm_perm;
    // The segment's own reference; shm_destroy sets it to null before the segment's memory goes,
    // so readers of the table test it first.
    file* shm_file;
    // One for each mapped area, plus one for each do_shmat still in progress.
    unsigned long shm_nattch;
    // Bytes as asked for, not rounded up; page accounting rounds it each time.
    unsigned long shm_segsz;
    u32 shm_atim, shm_dtim, shm_ctim;
    int shm_cprid;
    int shm_lprid;
    // Set and cleared together with SHM_LOCKED by shmctl_lock; it names the user charged for the
    // locked pages, who need not be the one unlocking.
    user_struct* mlock_user;
    task_struct* shm_creator;  // null once the creator exited (orphaned)
    list_link shm_clist;       // in the creator's sysvshm_list
};

// Private data of one wrapper file. It finds the segment by id on each use and owns a reference on
// shm_file, which shm_release drops. vm_ops stays null until shm_mmap has mapped the file.
struct shm_attach_data {
    int id;
    ipc_ns* ns;
    file* shm_file;
    const vm_operations_struct* vm_ops;
};

ipc_id_table& shm_ids(ipc_ns* ns) { return ns->ids[IPC_SHM_IDS]; }
sysv_shm_segment* shp_of(ipc_perm_header* p) { return container_of(p, sysv_shm_segment, shm_perm); }
shm_attach_data* shm_file_data(file* f) { return static_cast<shm_attach_data*>(f->private_data); }

void shm_rcu_free(rcu_callback* head) { ipc_rcu_free(head); }

// On success the segment comes back locked and inside a read section, and shm_unlock or
// shm_destroy must end both. On failure the error pointer is passed on, so callers test IS_ERR
// before touching it.
sysv_shm_segment* shm_lock(ipc_ns* ns, int id) {
    ipc_perm_header* ipcp = ipc_lock(&shm_ids(ns), id);
    if (IS_ERR(ipcp)) return reinterpret_cast<sysv_shm_segment*>(ipcp);
    return shp_of(ipcp);
}

void shm_unlock(sysv_shm_segment* shp) { ipc_unlock(&shp->shm_perm); }

// The table's rwsem is held for writing and the segment is locked; returns
// with both the lock and the read section released.
void shm_destroy(ipc_ns* ns, sysv_shm_segment* shp) {
    file* f = shp->shm_file;
    shp->shm_file = nullptr;
    // Must round exactly as newseg did, or shm_tot drifts: with 4096-byte pages, 4097 bytes added
    // 2 pages and takes 2 away here.
    ns->shm_tot -= (shp->shm_segsz + PAGE_SIZE - 1) >> PAGE_SHIFT;
    // A non-null creator is what says the list link is valid. After exit_shm orphans a segment its
    // neighbours may already be freed, so unlinking it then would write to dead memory.
    if (shp->shm_creator) list_del(&shp->shm_clist);
    shp->shm_creator = nullptr;
    ipc_rmid(&shm_ids(ns), &shp->shm_perm);
    shm_unlock(shp);
    // Gives the locked size back to the user's budget (and drops the user).
    if (shp->mlock_user) ignore_result(shmem_lock(f, 0, shp->mlock_user));
    // The file is let go after the unlock because the last reference can tear down all its pages.
    // The segment's own memory stays valid until the putref below.
    fput(f);
    ipc_rcu_putref(shp, shm_rcu_free);
}

// Needs the segment locked so the count holds still. With no attaches and shm_rmid_forced 0, mode
// 0600 keeps the segment and mode 01600, which has SHM_DEST, lets it go; with the flag set, either
// mode goes.
bool shm_may_destroy(ipc_ns* ns, sysv_shm_segment* shp) {
    return shp->shm_nattch == 0 && (ns->shm_rmid_forced || (shp->shm_perm.mode & SHM_DEST));
}

// ---- the attach file's mapping ----

// One more area attached (a new mapping, a split or a fork's copy).
void shm_attach_area(vm_area_struct* area) {
    shm_attach_data* sfd = shm_file_data(area->vm_file);
    sysv_shm_segment* shp = shm_lock(sfd->ns, sfd->id);
    // The mapping keeps the segment: it cannot be gone here.
    if (WARN_ON_ONCE(IS_ERR(shp))) return;
    shp->shm_atim = ipc_now();
    shp->shm_lprid = current->tgid;
    shp->shm_nattch++;
    shm_unlock(shp);
}

// A copy of an attached area is one more attachment.
void shm_open(vm_area_struct* area) {
    shm_attach_data* sfd = shm_file_data(area->vm_file);
    shm_attach_area(area);
    if (sfd->vm_ops->open) sfd->vm_ops->open(area);
}

// Runs for each area that goes away. It takes the rwsem for writing even if nothing ends up
// destroyed, since the count must be dropped and judged in one step and the rwsem comes before the
// segment lock.
void shm_close(vm_area_struct* area) {
    shm_attach_data* sfd = shm_file_data(area->vm_file);
    ipc_ns* ns = sfd->ns;
    // The file's own close runs while this area still counts as an attach, so the segment cannot
    // be destroyed ahead of it.
    if (sfd->vm_ops->close) sfd->vm_ops->close(area);
    down_write(&shm_ids(ns).rwsem);
    sysv_shm_segment* shp = shm_lock(ns, sfd->id);
    if (WARN_ON_ONCE(IS_ERR(shp))) {
        up_write(&shm_ids(ns).rwsem);
        return;
    }
    shp->shm_lprid = current->tgid;
    shp->shm_dtim = ipc_now();
    shp->shm_nattch--;
    // Either branch releases the segment lock, so shp must not be used after this.
    if (shm_may_destroy(ns, shp))
        shm_destroy(ns, shp);
    else
        shm_unlock(shp);
    up_write(&shm_ids(ns).rwsem);
}

int shm_fault(vm_area_struct* area, fault_request* req) {
    shm_attach_data* sfd = shm_file_data(area->vm_file);
    return sfd->vm_ops->fault(area, req);
}

// The address of this table also marks an area as shared memory: is_shm_area compares against it,
// which is how sys_shmdt recognises its areas.
constexpr vm_operations_struct shm_vm_ops = {
    .open = shm_open,
    .close = shm_close,
    .fault = shm_fault,
};

// Lets the real file set up the area, then puts the counting operations on top. A failure returns
// before the attach is counted, so there is nothing to undo. The caller must already hold the
// segment, as do_shmat does through shm_nattch.
int shm_mmap(file* f, void* vma) {
    auto* area = static_cast<vm_area_struct*>(vma);
    shm_attach_data* sfd = shm_file_data(f);
    int ret = sfd->shm_file->f_op->mmap(sfd->shm_file, vma);
    if (ret) return ret;
    // Save before replacing: in the other order sfd->vm_ops would point at shm_vm_ops and
    // shm_fault would call itself without end.
    sfd->vm_ops = area->vm_ops;
    area->vm_ops = &shm_vm_ops;
    shm_attach_area(area);
    return 0;
}

// Runs when the last reference to the wrapper goes, after its areas are gone or when do_shmat
// fails to map it. The real file may live on through the segment's own reference.
int shm_release(inode*, file* f) {
    shm_attach_data* sfd = shm_file_data(f);
    fput(sfd->shm_file);
    kfree(sfd);
    return 0;
}

int shm_fsync(file* f, loff_t start, loff_t end, int datasync) {
    shm_attach_data* sfd = shm_file_data(f);
    if (!sfd->shm_file->f_op->fsync) return -EINVAL;
    return sfd->shm_file->f_op->fsync(sfd->shm_file, start, end, datasync);
}

long shm_fallocate(file* f, int mode, loff_t offset, loff_t len) {
    shm_attach_data* sfd = shm_file_data(f);
    if (!sfd->shm_file->f_op->fallocate) return -EOPNOTSUPP;
    return sfd->shm_file->f_op->fallocate(sfd->shm_file, mode, offset, len);
}

const file_operations shm_file_operations = {
    .llseek = noop_llseek,
    .mmap = shm_mmap,
    .release = shm_release,
    .fsync = shm_fsync,
    .fallocate = shm_fallocate,
};

bool is_shm_area(const vm_area_struct* area) { return area->vm_ops == &shm_vm_ops; }

// ---- creation ----

int newseg(ipc_ns* ns, ipc_create_params* params) {
    size_t size = params->u.size;
    int shmflg = params->flg;
    if (size < 1 || size > ns->shm_ctlmax) return -EINVAL;
    unsigned long numpages = (size + PAGE_SIZE - 1) >> PAGE_SHIFT;
    // Catches the rounding above wrapping round. With 32-bit longs and 4096-byte pages, a size of
    // 0xfffff001 plus 0xfff becomes 0, giving 0 pages, and 0 is less than the size.
    if (numpages << PAGE_SHIFT < size) return -ENOSPC;
    // The first test catches the sum wrapping, the second the system-wide page limit: with 10
    // pages in use and a limit of 12, asking for 3 gives 13 and fails.
    if (ns->shm_tot + numpages < ns->shm_tot || ns->shm_tot + numpages > ns->shm_ctlall) return -ENOSPC;
    auto* shp = static_cast<sysv_shm_segment*>(ipc_rcu_alloc(sizeof(sysv_shm_segment)));
    if (!shp) return -ENOMEM;
    shp->shm_perm.key = params->key;
    // The mask keeps callers from setting SHM_DEST or SHM_LOCKED through shmget's flags.
    shp->shm_perm.mode = static_cast<u16>(shmflg & 0777);
    shp->mlock_user = nullptr;
    shp->shm_perm.security = nullptr;
    int error;
    file* f;
    if (shmflg & SHM_HUGETLB) {
        error = -EINVAL;
        goto no_file;
    }
    {
        // Four letters, eight hex digits and the ending zero fill the 13 bytes exactly: key 0x5e6
        // gives SYSV000005e6.
        char name[13];
        snprintf(name, sizeof(name), "SYSV%08x", static_cast<u32>(params->key));
        // Strict overcommit accounts every segment, asked or not.
        unsigned long acctflag =
            (shmflg & SHM_NORESERVE) && sysctl_overcommit_memory != OVERCOMMIT_NEVER ? AREA_NO_RESERVE : 0;
        f = shmem_kernel_file_setup(name, static_cast<loff_t>(size), acctflag);
    }
    if (IS_ERR(f)) {
        error = static_cast<int>(PTR_ERR(f));
        goto no_file;
    }
    shp->shm_file = f;
    // Success leaves the segment locked, so the fields below are filled in before any path that
    // takes the lock can use them. The unlock further down ends that.
    error = ipc_addid(&shm_ids(ns), &shp->shm_perm, ns->shm_ctlmni);
    if (error < 0) goto no_id;
    shp->shm_cprid = current->tgid;
    shp->shm_lprid = 0;
    shp->shm_atim = shp->shm_dtim = 0;
    shp->shm_ctim = ipc_now();
    shp->shm_segsz = size;
    shp->shm_nattch = 0;
    // The creator is the calling task itself, and the segment goes on that task's list for
    // exit_shm to find. Creator and link must be set together, as shm_destroy trusts one to vouch
    // for the other.
    shp->shm_creator = current;
    list_add(&shp->shm_clist, &current->sysvshm_list);
    // Maps listings show the identifier as the inode number.
    file_inode(f)->i_ino = static_cast<unsigned long>(shp->shm_perm.id);
    ns->shm_tot += numpages;
    error = shp->shm_perm.id;
    ipc_unlock(&shp->shm_perm);
    return error;
// Falls through: the file is dropped first, then the segment's memory.
no_id:
    fput(f);
no_file:
    ipc_rcu_putref(shp, shm_rcu_free);
    return error;
}

int shm_security(ipc_perm_header*, int) { return 0; }

// Applied to a segment that already exists. Asking for 2 bytes of a 1-byte segment fails, while
// asking for 0 passes for any segment, though newseg would refuse to create one of that size.
int shm_more_checks(ipc_perm_header* ipcp, ipc_create_params* params) {
    return shp_of(ipcp)->shm_segsz < params->u.size ? -EINVAL : 0;
}

constexpr ipc_kind_ops shm_ops = {newseg, shm_security, shm_more_checks};

// ---- control ----

struct shmid64_ds {
    ipc64_perm shm_perm;
    u32 shm_segsz, shm_atime, shm_dtime, shm_ctime;
    s32 shm_cpid, shm_lpid;
    u32 shm_nattch, __unused1, __unused2;
};
// User programs see this layout, so its offsets are fixed: 36 bytes of permissions, 16 of size and
// times and 8 of process ids put shm_nattch at 60, and three more words make 72.
static_assert(sizeof(shmid64_ds) == 72 && __builtin_offsetof(shmid64_ds, shm_nattch) == 60);

struct shmid_ds {
    ipc_perm shm_perm;
    s32 shm_segsz;
    u32 shm_atime, shm_dtime, shm_ctime;
    s32 shm_cpid, shm_lpid;
    u16 shm_nattch, shm_unused;
    u32 shm_unused2, shm_unused3;
};
static_assert(sizeof(shmid_ds) == 64 && __builtin_offsetof(shmid_ds, shm_nattch) == 52);

struct shminfo64 {
    u32 shmmax, shmmin, shmmni, shmseg, shmall, __unused1, __unused2, __unused3, __unused4;
};
static_assert(sizeof(shminfo64) == 36);

struct shminfo_old {
    s32 shmmax, shmmin, shmmni, shmseg, shmall;
};

struct shm_info {
    s32 used_ids;
    u32 shm_tot, shm_rss, shm_swp, swap_attempts, swap_successes;
};
static_assert(sizeof(shm_info) == 24);

int copy_shmid_to_user(void* buf, shmid64_ds* in, int version) {
    if (version == IPC_64) return copy_to_user(buf, in, sizeof(*in)) ? -EFAULT : 0;
    // Zeroed first so that the unused fields do not carry old stack contents out to the user.
    shmid_ds out = {};
    ipc64_perm_to_ipc_perm(&in->shm_perm, &out.shm_perm);
    out.shm_segsz = static_cast<s32>(in->shm_segsz);
    out.shm_atime = in->shm_atime;
    out.shm_dtime = in->shm_dtime;
    out.shm_ctime = in->shm_ctime;
    out.shm_cpid = in->shm_cpid;
    out.shm_lpid = in->shm_lpid;
    out.shm_nattch = static_cast<u16>(in->shm_nattch);
    return copy_to_user(buf, &out, sizeof(out)) ? -EFAULT : 0;
}

int copy_shmid_from_user(shmid64_ds* out, void* buf, int version) {
    if (version == IPC_64) return copy_from_user(out, buf, sizeof(*out)) ? -EFAULT : 0;
    // The old layout supplies just owner, group and mode, the fields IPC_SET changes. The rest of
    // *out is left alone, so the caller must have cleared it.
    shmid_ds tbuf;
    if (copy_from_user(&tbuf, buf, sizeof(tbuf))) return -EFAULT;
    out->shm_perm.uid = tbuf.shm_perm.uid;
    out->shm_perm.gid = tbuf.shm_perm.gid;
    out->shm_perm.mode = tbuf.shm_perm.mode;
    return 0;
}

// The reporting commands, none of which takes a segment's lock. IPC_INFO and SHM_INFO return the
// highest index in use, so a program can walk SHM_STAT from 0 up to it; SHM_STAT returns the full
// identifier found at an index.
long shmctl_nolock(ipc_ns* ns, int shmid, int cmd, int version, void* buf) {
    switch (cmd) {
    case IPC_INFO: {
        shminfo64 info = {};
        info.shmmni = info.shmseg = static_cast<u32>(ns->shm_ctlmni);
        info.shmmax = static_cast<u32>(ns->shm_ctlmax);
        info.shmall = static_cast<u32>(ns->shm_ctlall);
        info.shmmin = 1;
        int err;
        if (version == IPC_64) {
            err = copy_to_user(buf, &info, sizeof(info)) ? -EFAULT : 0;
        } else {
            // The old fields are signed, so a shmmax of 0xffffffff goes out as 0x7fffffff instead
            // of reading as -1.
            shminfo_old out = {static_cast<s32>(info.shmmax > 0x7fffffffu ? 0x7fffffffu : info.shmmax),
                               static_cast<s32>(info.shmmin), static_cast<s32>(info.shmmni),
                               static_cast<s32>(info.shmseg), static_cast<s32>(info.shmall)};
            err = copy_to_user(buf, &out, sizeof(out)) ? -EFAULT : 0;
        }
        if (err) return err;
        down_read(&shm_ids(ns).rwsem);
        int max_id = ipc_get_maxid(&shm_ids(ns));
        up_read(&shm_ids(ns).rwsem);
        // An empty table gives a negative maximum, reported as 0, the same answer as for one
        // segment at index 0.
        return max_id < 0 ? 0 : max_id;
    }
    case SHM_INFO: {
        shm_info info = {};
        down_read(&shm_ids(ns).rwsem);
        info.used_ids = shm_ids(ns).in_use;
        int total = 0;
        // Indexes can have gaps, so the scan ends once in_use segments have been met: with two
        // segments at 0 and 5 it stops after 5.
        for (int id = 0; id < IPCMNI && total < shm_ids(ns).in_use; id++) {
            auto* ipc = static_cast<ipc_perm_header*>(idr_find(&shm_ids(ns).ipcs_idr, id));
            if (!ipc) continue;
            total++;
            sysv_shm_segment* shp = shp_of(ipc);
            if (!shp->shm_file) continue;
            info.shm_rss += static_cast<u32>(shmem_file_resident_pages(shp->shm_file));
            info.shm_swp += static_cast<u32>(shmem_file_swapped_pages(shp->shm_file));
        }
        info.shm_tot = static_cast<u32>(ns->shm_tot);
        int max_id = ipc_get_maxid(&shm_ids(ns));
        // Dropped before the copy because a page fault there may need mmap_sem, and detaching
        // takes this rwsem with mmap_sem already held. Copying under it could deadlock.
        up_read(&shm_ids(ns).rwsem);
        if (copy_to_user(buf, &info, sizeof(info))) return -EFAULT;
        return max_id < 0 ? 0 : max_id;
    }
    case SHM_STAT:
    case IPC_STAT: {
        shmid64_ds tbuf = {};
        rcu_read_lock();
        // SHM_STAT passes a table index rather than a full identifier, so it uses the lookup
        // without the identifier check.
        ipc_perm_header* ipcp = cmd == SHM_STAT ? ipc_obtain_object(&shm_ids(ns), shmid)
                                                : ipc_obtain_object_check(&shm_ids(ns), shmid);
        if (IS_ERR(ipcp)) {
            rcu_read_unlock();
            return PTR_ERR(ipcp);
        }
        if (ipcperms(ns, ipcp, 0444)) {
            rcu_read_unlock();
            return -EACCES;
        }
        sysv_shm_segment* shp = shp_of(ipcp);
        kernel_to_ipc64_perm(ipcp, &tbuf.shm_perm);
        tbuf.shm_segsz = static_cast<u32>(shp->shm_segsz);
        tbuf.shm_atime = shp->shm_atim;
        tbuf.shm_dtime = shp->shm_dtim;
        tbuf.shm_ctime = shp->shm_ctim;
        tbuf.shm_cpid = shp->shm_cprid;
        tbuf.shm_lpid = shp->shm_lprid;
        tbuf.shm_nattch = static_cast<u32>(shp->shm_nattch);
        int result = cmd == SHM_STAT ? ipcp->id : 0;
        // The values are gathered in tbuf first because the copy to the user can sleep, which a
        // read section does not allow, and because the segment may be freed once the section ends.
        rcu_read_unlock();
        if (copy_shmid_to_user(buf, &tbuf, version)) return -EFAULT;
        return result;
    }
    }
    return -EINVAL;
}

// Removes a segment or changes its owner and mode. Locks nest as rwsem, read section, then segment
// lock, and the user's data is copied in before any of them is taken.
long shmctl_down(ipc_ns* ns, int shmid, int cmd, void* buf, int version) {
    shmid64_ds shmid64 = {};
    if (cmd == IPC_SET && copy_shmid_from_user(&shmid64, buf, version)) return -EFAULT;
    down_write(&shm_ids(ns).rwsem);
    rcu_read_lock();
    long err;
    ipc_perm_header* ipcp = ipcctl_pre_down_nolock(ns, &shm_ids(ns), shmid, cmd, &shmid64.shm_perm, 0);
    if (IS_ERR(ipcp)) {
        err = PTR_ERR(ipcp);
        goto out_unlock1;
    }
    {
        sysv_shm_segment* shp = shp_of(ipcp);
        ipc_lock_object(ipcp);
        switch (cmd) {
        case IPC_RMID:
            // Attached: hidden from shmget, destroyed at the last detach.
            if (shp->shm_nattch) {
                // From now on shm_may_destroy says yes as soon as the count reaches 0. Until then
                // do_shmat still accepts the identifier, so the count can even rise again.
                shp->shm_perm.mode |= SHM_DEST;
                shp->shm_perm.key = IPC_PRIVATE;
                ipc_unlock_object(ipcp);
                err = 0;
                goto out_unlock1;
            }
            shm_destroy(ns, shp);  // releases the lock and the read section
            err = 0;
            goto out_up;
        case IPC_SET:
            err = ipc_update_perm(&shmid64.shm_perm, ipcp);
            if (!err) shp->shm_ctim = ipc_now();
            break;
        default:
            err = -EINVAL;
        }
        ipc_unlock_object(ipcp);
    }
// Two exits because shm_destroy has already ended the read section: that path must skip this label
// and release just the rwsem.
out_unlock1:
    rcu_read_unlock();
out_up:
    up_write(&shm_ids(ns).rwsem);
    return err;
}

// Works without the table's rwsem, relying on the read section and the segment lock. Without
// CAP_IPC_LOCK the caller must be owner or creator, and a locked-memory limit of 0 forbids locking
// but not unlocking.
long shmctl_lock(ipc_ns* ns, int shmid, int cmd) {
    rcu_read_lock();
    ipc_perm_header* ipcp = ipc_obtain_object_check(&shm_ids(ns), shmid);
    if (IS_ERR(ipcp)) {
        rcu_read_unlock();
        return PTR_ERR(ipcp);
    }
    sysv_shm_segment* shp = shp_of(ipcp);
    if (!capable(CAP_IPC_LOCK)) {
        u32 euid = current_euid();
        if (euid != ipcp->uid && euid != ipcp->cuid) {
            rcu_read_unlock();
            return -EPERM;
        }
        if (cmd == SHM_LOCK && !current->signal->rlim[RLIMIT_MEMLOCK].rlim_cur) {
            rcu_read_unlock();
            return -EPERM;
        }
    }
    ipc_lock_object(ipcp);
    long err = -EIDRM;
    file* unlocked = nullptr;
    // The segment may have been removed between the lookup and taking its lock; then err stays
    // -EIDRM.
    if (ipc_valid_object(ipcp)) {
        // A locked segment's pages stay off the lists reclaim scans, charged
        // to the locking user's locked-memory budget.
        err = 0;
        // Locking a locked segment, or unlocking an unlocked one, does nothing and returns 0, so
        // the user is not charged or credited twice.
        if (cmd == SHM_LOCK && !(ipcp->mode & SHM_LOCKED)) {
            user_struct* user = current_user();
            err = shmem_lock(shp->shm_file, 1, user);
            if (!err) {
                ipcp->mode |= SHM_LOCKED;
                shp->mlock_user = user;
            }
        } else if (cmd == SHM_UNLOCK && (ipcp->mode & SHM_LOCKED)) {
            err = shmem_lock(shp->shm_file, 0, shp->mlock_user);
            ipcp->mode &= ~SHM_LOCKED;
            shp->mlock_user = nullptr;
            unlocked = shp->shm_file;
            // Once the lock is dropped the segment may be destroyed along with its file reference,
            // so this extra one keeps the mapping alive for the page walk below.
            get_file(unlocked);
        }
    }
    ipc_unlock_object(ipcp);
    rcu_read_unlock();
    if (unlocked) {
        shmem_unlock_mapping(unlocked->f_mapping);
        fput(unlocked);
    }
    return err;
}

// One row, with columns in the order of the heading given in shm_init; the two must change
// together. The mode includes the state bits, so a 0600 segment waiting for its last detach shows
// as 1600. Resident and swapped sizes are turned from pages into bytes.
int sysvipc_shm_proc_show(seq_file* s, void* it) {
    sysv_shm_segment* shp = shp_of(static_cast<ipc_perm_header*>(it));
    unsigned long rss = shp->shm_file ? shmem_file_resident_pages(shp->shm_file) << PAGE_SHIFT : 0;
    unsigned long swp = shp->shm_file ? shmem_file_swapped_pages(shp->shm_file) << PAGE_SHIFT : 0;
    seq_printf(s, "%10d %10d  %4o %10lu %5u %5u  %5lu %5u %5u %5u %5u %10lu %10lu %10lu %10lu %10lu\n",
               shp->shm_perm.key, shp->shm_perm.id, shp->shm_perm.mode, shp->shm_segsz, shp->shm_cprid,
               shp->shm_lprid, shp->shm_nattch, shp->shm_perm.uid, shp->shm_perm.gid, shp->shm_perm.cuid,
               shp->shm_perm.cgid, static_cast<unsigned long>(shp->shm_atim), static_cast<unsigned long>(shp->shm_dtim),
               static_cast<unsigned long>(shp->shm_ctim), rss, swp);
    return 0;
}

}  // namespace

void shm_init_ns() {
    ipc_ns* ns = &init_ipc_ns;
    ns->shm_ctlmax = SHMMAX;
    ns->shm_ctlall = SHMALL;
    ns->shm_ctlmni = SHMMNI;
    ns->shm_rmid_forced = 0;
    ns->shm_tot = 0;
    ipc_init_ids(&shm_ids(ns));
}

void shm_init() {
    ipc_init_proc_interface("sysvipc/shm",
                            "       key      shmid perms       size  cpid  lpid nattch   uid   gid  cuid  cgid "
                            "     atime      dtime      ctime        rss       swap\n",
                            IPC_SHM_IDS, sysvipc_shm_proc_show);
}

// Sweeps segments whose creator has exited and that nobody has attached. shm_rmid_forced must be
// set beforehand, or shm_may_destroy spares the ones not marked for removal.
void shm_destroy_orphaned(ipc_ns* ns) {
    down_write(&shm_ids(ns).rwsem);
    if (shm_ids(ns).in_use) {
        // Goes through every index instead of stopping at in_use, because destroying segments
        // lowers that number during the walk.
        for (int id = 0; id < IPCMNI; id++) {
            auto* ipc = static_cast<ipc_perm_header*>(idr_find(&shm_ids(ns).ipcs_idr, id));
            if (!ipc) continue;
            sysv_shm_segment* shp = shp_of(ipc);
            if (shp->shm_creator) continue;
            // Both are taken here because shm_destroy, like ipc_unlock, releases both.
            rcu_read_lock();
            ipc_lock_object(ipc);
            if (shm_may_destroy(ns, shp))
                shm_destroy(ns, shp);
            else
                ipc_unlock(ipc);
        }
    }
    up_write(&shm_ids(ns).rwsem);
}

void exit_shm(task_struct* task) {
    // A null next pointer means the list was never set up, and is treated like an empty one.
    if (!task->sysvshm_list.next || list_empty(&task->sysvshm_list)) return;
    ipc_ns* ns = &init_ipc_ns;
    if (!ns->shm_rmid_forced) {
        // Read mode is enough, as no segment leaves the table here; it keeps shm_destroy, whose
        // callers hold the rwsem for writing, from running meanwhile.
        down_read(&shm_ids(ns).rwsem);
        sysv_shm_segment* shp;
        list_for_each_entry(shp, &task->sysvshm_list, shm_clist) shp->shm_creator = nullptr;
        // The segments keep living, orphaned: forget the list.
        list_del_init(&task->sysvshm_list);
        up_read(&shm_ids(ns).rwsem);
        return;
    }
    down_write(&shm_ids(ns).rwsem);
    sysv_shm_segment *shp, *n;
    // The safe walk fetches the next entry ahead, since the current one may be freed in the body.
    list_for_each_entry_safe(shp, n, &task->sysvshm_list, shm_clist) {
        // Unlinked here with the creator cleared, so shm_destroy does not unlink it a second time.
        // Segments still attached stay in the table, and shm_close destroys them at the last
        // detach while the flag is set.
        shp->shm_creator = nullptr;
        list_del(&shp->shm_clist);
        if (shm_may_destroy(ns, shp)) {
            rcu_read_lock();
            ipc_lock_object(&shp->shm_perm);
            shm_destroy(ns, shp);
        }
    }
    INIT_LIST_HEAD(&task->sysvshm_list);
    up_write(&shm_ids(ns).rwsem);
}

long sys_shmget(int key, size_t size, int shmflg) {
    ipc_create_params params;
    params.key = key;
    params.flg = shmflg;
    params.u.size = size;
    return ipcget(&init_ipc_ns, &shm_ids(&init_ipc_ns), &shm_ops, &params);
}

// The version bit has to be stripped from cmd before the switch, or IPC_STAT with IPC_64 would
// match no case. A negative shmid is refused even for commands that ignore it.
long sys_shmctl(int shmid, int cmd, void* buf) {
    if (cmd < 0 || shmid < 0) return -EINVAL;
    int version = ipc_parse_version(&cmd);
    ipc_ns* ns = &init_ipc_ns;
    switch (cmd) {
    case IPC_INFO:
    case SHM_INFO:
    case SHM_STAT:
    case IPC_STAT:
        return shmctl_nolock(ns, shmid, cmd, version, buf);
    case IPC_RMID:
    case IPC_SET:
        return shmctl_down(ns, shmid, cmd, buf, version);
    case SHM_LOCK:
    case SHM_UNLOCK:
        return shmctl_lock(ns, shmid, cmd);
    default:
        return -EINVAL;
    }
}

// Returns 0 or an error and hands the address back through raddr, which holds a usable address
// only when 0 is returned. It pins the segment, wraps its file, maps the wrapper and then drops
// the pin.
long do_shmat(int shmid, char* shmaddr, int shmflg, unsigned long* raddr, unsigned long shmlba) {
    ipc_ns* ns = &init_ipc_ns;
    if (shmid < 0) return -EINVAL;
    unsigned long addr = reinterpret_cast<unsigned long>(shmaddr);
    unsigned long flags = MAP_SHARED;
    if (addr) {
        // shmlba must be a power of two for this mask. With 0x1000, address 0x12345 is refused, or
        // becomes 0x12000 under SHM_RND.
        if (addr & (shmlba - 1)) {
            if (shmflg & SHM_RND)
                addr &= ~(shmlba - 1);
            else
                return -EINVAL;
        }
        flags |= MAP_FIXED;
    } else if (shmflg & SHM_REMAP) {
        return -EINVAL;
    }
    unsigned long prot;
    u32 f_mode;
    int acc_mode;
    if (shmflg & SHM_RDONLY) {
        prot = PROT_READ;
        acc_mode = 0444;
        f_mode = FMODE_READ;
    } else {
        prot = PROT_READ | PROT_WRITE;
        acc_mode = 0666;
        f_mode = FMODE_READ | FMODE_WRITE;
    }
    if (shmflg & SHM_EXEC) {
        prot |= PROT_EXEC;
        acc_mode |= 0111;
    }
    mm_struct* mm = current->mm;
    if (!mm) return -EINVAL;

    rcu_read_lock();
    ipc_perm_header* ipcp = ipc_obtain_object_check(&shm_ids(ns), shmid);
    if (IS_ERR(ipcp)) {
        rcu_read_unlock();
        return PTR_ERR(ipcp);
    }
    if (ipcperms(ns, ipcp, static_cast<short>(acc_mode))) {
        rcu_read_unlock();
        return -EACCES;
    }
    sysv_shm_segment* shp = shp_of(ipcp);
    ipc_lock_object(ipcp);
    if (!ipc_valid_object(ipcp)) {
        ipc_unlock_object(ipcp);
        rcu_read_unlock();
        return -EIDRM;
    }
    path p = shp->shm_file->f_path;
    // This reference is for the wrapper file, which takes it over once alloc_file succeeds; until
    // then the failure paths must return it themselves.
    path_get(&p);
    file* shm_file = get_file(shp->shm_file);
    // A first attach goes from 0 to 1 here, to 2 when shm_mmap counts its area, and back to 1 at
    // out_nattch. A removal in between can only mark the segment.
    shp->shm_nattch++;  // holds the segment across the mapping
    unsigned long size = static_cast<unsigned long>(i_size_read(file_inode(shm_file)));
    ipc_unlock_object(ipcp);
    rcu_read_unlock();

    long err = -ENOMEM;
    file* f = nullptr;
    unsigned long populate = 0;
    auto* sfd = static_cast<shm_attach_data*>(kzalloc(sizeof(shm_attach_data), GFP_KERNEL));
    if (!sfd) {
        path_put(&p);
        fput(shm_file);
        goto out_nattch;
    }
    f = alloc_file(&p, f_mode, &shm_file_operations);
    if (IS_ERR(f)) {
        err = PTR_ERR(f);
        kfree(sfd);
        path_put(&p);
        fput(shm_file);
        goto out_nattch;
    }
    // From here shm_release owns sfd and shm_file, so later failures need just the fput of the
    // wrapper below.
    f->private_data = sfd;
    f->f_flags = (shmflg & SHM_RDONLY) ? O_RDONLY : O_RDWR;
    sfd->id = shp->shm_perm.id;
    sfd->ns = ns;
    sfd->shm_file = shm_file;
    sfd->vm_ops = nullptr;

    // Held over both the overlap check and the mapping, so no other thread can fill the range in
    // between.
    down_write(&mm->mmap_sem);
    if (addr && !(shmflg & SHM_REMAP)) {
        err = -EINVAL;
        // Refuses a range that wraps: with 32-bit addresses, 0xfffff000 plus 0x2000 is 0x1000.
        if (addr + size < addr) goto invalid;
        vm_area_struct* area = find_vma(mm, addr);
        // MAP_FIXED would silently replace what is there, so any overlap is refused unless
        // SHM_REMAP asks for it. For 0x2000 bytes at 0x10000, an area starting at 0x11000 is in
        // the way and one at 0x12000 is not.
        if (area && area->area_start < addr + size) goto invalid;
    }
    {
        unsigned long a = do_mmap_pgoff(f, addr, size, prot, flags, 0, &populate);
        *raddr = a;
        err = 0;
        if (IS_ERR_VALUE(a)) err = static_cast<long>(a);
    }
invalid:
    up_write(&mm->mmap_sem);
    // A locked address space (mlockall's future flag) wants the pages in now.
    if (!err && populate) mm_populate(*raddr, populate);
    // A successful mapping keeps its own reference to the wrapper. After a failure this is the
    // last one and runs shm_release.
    fput(f);

out_nattch:
    down_write(&shm_ids(ns).rwsem);
    shp = shm_lock(ns, shmid);
    if (!IS_ERR(shp)) {
        // If the segment was marked for removal meanwhile and the mapping failed or is already
        // gone, this is the last count and the segment is destroyed here.
        shp->shm_nattch--;
        if (shm_may_destroy(ns, shp))
            shm_destroy(ns, shp);
        else
            shm_unlock(shp);
    }
    up_write(&shm_ids(ns).rwsem);
    return err;
}

// Finds an attach by arithmetic, as no record of its start address is kept. Returns 0 once a first
// fragment is found, and -EINVAL if none is.
long sys_shmdt(char* shmaddr) {
    mm_struct* mm = current->mm;
    unsigned long addr = reinterpret_cast<unsigned long>(shmaddr);
    if (addr & ~PAGE_MASK) return -EINVAL;
    if (!mm) return -EINVAL;
    long retval = -EINVAL;
    // Unmapping calls shm_close, which takes the table's rwsem, so mmap_sem is the outer of the
    // two locks.
    down_write(&mm->mmap_sem);
    vm_area_struct* area = find_vma(mm, addr);
    file* seg_file = nullptr;
    unsigned long size = 0;
    // The first attach whose offset says it starts at addr, then the rest
    // of the same attach (fragments split by mprotect or munmap).
    while (area) {
        // Fetched now because do_munmap may free the area.
        vm_area_struct* next = area->next_area;
        // With 4096-byte pages and addr 0x10000, a fragment at 0x12000 mapping file page 2
        // matches, as 0x2000 / 0x1000 is 2. Another attach starting at 0x13000 with page 0 does
        // not.
        if (is_shm_area(area) && (area->area_start - addr) / PAGE_SIZE == area->file_page) {
            seg_file = shm_file_data(area->vm_file)->shm_file;
            // Read before the unmap, which may drop the last reference to the file.
            size = static_cast<unsigned long>(i_size_read(file_inode(seg_file)));
            ignore_result(do_munmap(mm, area->area_start, area->area_end - area->area_start));
            retval = 0;
            area = next;
            break;
        }
        area = next;
    }
    // Areas cover whole pages, so a 1-byte segment must count as a full page for the end test
    // below.
    size = PAGE_ALIGN(size);
    while (area && area->area_end - addr <= size) {
        vm_area_struct* next = area->next_area;
        // The offset test alone could match a different segment mapped in the same range, so the
        // file must be the same too. It is compared by address and not used otherwise.
        if (is_shm_area(area) && (area->area_start - addr) / PAGE_SIZE == area->file_page &&
            shm_file_data(area->vm_file)->shm_file == seg_file)
            ignore_result(do_munmap(mm, area->area_start, area->area_end - area->area_start));
        area = next;
    }
    up_write(&mm->mmap_sem);
    return retval;
}
