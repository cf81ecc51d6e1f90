// File seals and memfd_create: anonymous tmpfs files whose size and
// contents can be frozen for good, so that a receiver may rely on them.
#include <asm/uaccess.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/fdtable.h>
#include <ulvek/jiffies.h>
#include <ulvek/mm.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/swap.h>

#include "shmem_internal.h"

namespace {

// The page-cache tag (otherwise a writeback tag, unused by tmpfs) that
// marks pages someone beyond the page tables holds.
constexpr unsigned SHMEM_TAG_PINNED = 2;
constexpr int LAST_SCAN = 4;
constexpr long MFD_NAME_MAX_LEN = 255 - 6;
constexpr char MFD_NAME_PREFIX[] = "memfd:";

// The cache holds one reference and each page-table entry one more.
bool page_pinned(page* p) { return atomic_read(&p->_count) - page_mapcount(p) > 1; }

void set_pin_tags(address_space* mapping) {
    // Pages waiting in this CPU's LRU batch hold a reference too.
    lru_add_drain();
    radix_tree_iter iter;
    void** slot;
    unsigned long start = 0;
restart:
    {
        rcu_read_guard rcu;
        radix_tree_for_each_slot(slot, &mapping->page_tree, &iter, start) {
            void* e = radix_tree_deref_slot(slot);
            if (!e || radix_tree_exceptional_entry(e)) continue;
            if (page_pinned(static_cast<page*>(e))) {
                spin_lock_irq(&mapping->tree_lock);
                radix_tree_tag_set(&mapping->page_tree, iter.index, SHMEM_TAG_PINNED);
                spin_unlock_irq(&mapping->tree_lock);
            }
            if (need_resched()) {
                start = iter.index + 1;
                goto yield;
            }
        }
    }
    return;
yield:
    cond_resched();
    goto restart;
}

// Waits, up to about 150 ms, until no page of the file is pinned.
int shmem_wait_for_pins(address_space* mapping) {
    set_pin_tags(mapping);
    int error = 0;
    for (int scan = 0; scan <= LAST_SCAN; scan++) {
        if (!radix_tree_tagged(&mapping->page_tree, SHMEM_TAG_PINNED)) break;
        if (!scan) {
            lru_add_drain_all();
        } else {
            set_current_state(TASK_KILLABLE);
            schedule_timeout((HZ << scan) / 200);
            if (fatal_signal_pending(current)) scan = LAST_SCAN;
        }
        rcu_read_guard rcu;
        radix_tree_iter iter;
        void** slot;
        radix_tree_for_each_tagged(slot, &mapping->page_tree, &iter, 0, SHMEM_TAG_PINNED) {
            void* e = radix_tree_deref_slot(slot);
            bool clear = !e || radix_tree_exceptional_entry(e) || !page_pinned(static_cast<page*>(e));
            if (!clear && scan == LAST_SCAN) {
                error = -EBUSY;
                clear = true;
            }
            if (clear) {
                spin_lock_irq(&mapping->tree_lock);
                radix_tree_tag_clear(&mapping->page_tree, iter.index, SHMEM_TAG_PINNED);
                spin_unlock_irq(&mapping->tree_lock);
            }
        }
    }
    return error;
}

bool is_shmem_file(file* f) { return f->f_op == &shmem_file_operations; }

}  // namespace

extern "C" {

int shmem_add_seals(file* f, unsigned seals) {
    if (!is_shmem_file(f)) return -EINVAL;
    if (!(f->f_mode & FMODE_WRITE)) return -EPERM;
    if (seals & ~seal_all) return -EINVAL;
    inode* i = file_inode(f);
    shmem_inode* info = SHMEM_I(i);
    mutex_guard g(&i->i_mutex);
    if (info->seals & seal_no_more_seals) return -EPERM;
    if ((seals & seal_no_write) && !(info->seals & seal_no_write)) {
        // Deny new shared mappings: the count goes negative, in one step,
        // only while no shared mapping exists.
        if (int err = mapping_deny_writable(f->f_mapping)) return err;
        int err = shmem_wait_for_pins(f->f_mapping);
        if (err) {
            mapping_allow_writable(f->f_mapping);
            return err;
        }
    }
    info->seals |= seals;
    return 0;
}

int shmem_get_seals(file* f) {
    if (!is_shmem_file(f)) return -EINVAL;
    return static_cast<int>(SHMEM_I(file_inode(f))->seals);
}

long shmem_fcntl(file* f, unsigned int cmd, unsigned long arg) {
    switch (cmd) {
    case F_ADD_SEALS:
        if (arg > 0xffffffffUL) return -EINVAL;
        return shmem_add_seals(f, static_cast<unsigned>(arg));
    case F_GET_SEALS:
        return shmem_get_seals(f);
    default:
        return -EINVAL;
    }
}

long sys_memfd_create(const char* uname, unsigned int flags) {
    if (flags & ~(MFD_CLOEXEC | MFD_ALLOW_SEALING)) return -EINVAL;
    long len = strnlen_user(uname, MFD_NAME_MAX_LEN + 1);
    if (len <= 0) return -EFAULT;
    if (len > MFD_NAME_MAX_LEN + 1) return -EINVAL;
    size_t prefix = sizeof(MFD_NAME_PREFIX) - 1;
    auto* name = static_cast<char*>(kmalloc(prefix + len, gfp_kernel));
    if (!name) return -ENOMEM;
    memcpy(name, MFD_NAME_PREFIX, prefix);
    long err;
    int fd;
    file* f;
    if (copy_from_user(name + prefix, uname, len)) {
        err = -EFAULT;
        goto out_name;
    }
    // The caller changed the name under us.
    if (name[prefix + len - 1]) {
        err = -EFAULT;
        goto out_name;
    }
    fd = get_unused_fd_flags((flags & MFD_CLOEXEC) ? O_CLOEXEC : 0);
    if (fd < 0) {
        err = fd;
        goto out_name;
    }
    f = shmem_file_setup(name, 0, AREA_NO_RESERVE);
    if (IS_ERR(f)) {
        err = PTR_ERR(f);
        put_unused_fd(fd);
        goto out_name;
    }
    f->f_mode |= FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE;
    f->f_flags |= O_RDWR | O_LARGEFILE;
    if (flags & MFD_ALLOW_SEALING) SHMEM_I(file_inode(f))->seals &= ~seal_no_more_seals;
    fd_install(fd, f);
    kfree(name);
    return fd;
out_name:
    kfree(name);
    return err;
}

}  // extern "C"
