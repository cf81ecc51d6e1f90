// /proc/<pid>/mem and auxv: another process's memory at the file position,
// and the auxiliary vector its program started with.
#include <asm/uaccess.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/mm.h>
#include <ulvek/mm_types.h>
#include <ulvek/sched.h>
#include <ulvek/seq_file.h>
#include <ulvek/slab.h>

#include "internal.h"
#include "pid_internal.h"

namespace {

int mem_open(inode* i, file* f) {
    mm_struct* mm = proc_mem_open(i, PTRACE_MODE_ATTACH);
    // Addresses are unsigned: positions past the signed range are allowed.
    f->f_mode |= FMODE_UNSIGNED_OFFSET;
    if (IS_ERR(mm)) return static_cast<int>(PTR_ERR(mm));
    f->private_data = mm;
    return 0;
}

ssize_t mem_rw(file* f, char* buf, size_t count, loff_t* ppos, int write) {
    auto* mm = static_cast<mm_struct*>(f->private_data);
    if (!mm) return 0;
    auto* page = static_cast<char*>(kmalloc(PAGE_SIZE, GFP_KERNEL));
    if (!page) return -ENOMEM;
    ssize_t copied = 0;
    if (!atomic_inc_not_zero(&mm->user_count)) goto free;
    {
        unsigned long addr = static_cast<unsigned long>(*ppos);
        while (count > 0) {
            int this_len = count > PAGE_SIZE ? static_cast<int>(PAGE_SIZE) : static_cast<int>(count);
            if (write && copy_from_user(page, buf, static_cast<unsigned long>(this_len))) {
                copied = -EFAULT;
                break;
            }
            this_len = access_remote_vm(mm, addr, page, this_len, write);
            if (this_len <= 0) {
                if (!copied) copied = -EIO;
                break;
            }
            if (!write && copy_to_user(buf, page, static_cast<unsigned long>(this_len))) {
                copied = -EFAULT;
                break;
            }
            buf += this_len;
            addr += static_cast<unsigned long>(this_len);
            copied += this_len;
            count -= static_cast<size_t>(this_len);
        }
        *ppos = static_cast<loff_t>(addr);
    }
    mmput(mm);
free:
    kfree(page);
    return copied;
}

ssize_t mem_read(file* f, char* buf, size_t count, loff_t* ppos) { return mem_rw(f, buf, count, ppos, 0); }

ssize_t mem_write(file* f, const char* buf, size_t count, loff_t* ppos) {
    return mem_rw(f, const_cast<char*>(buf), count, ppos, 1);
}

}  // namespace

// No end-relative seek: an address space has no end to speak of.
loff_t mem_lseek(file* f, loff_t offset, int whence) {
    switch (whence) {
    case SEEK_SET: f->f_pos = offset; break;
    case SEEK_CUR: f->f_pos += offset; break;
    default: return -EINVAL;
    }
    return f->f_pos;
}

const file_operations proc_mem_operations = {
    .llseek = mem_lseek,
    .read = mem_read,
    .write = mem_write,
    .open = mem_open,
    .release = mem_release,
};

// The saved vector, pair by pair up to and including the terminating pair.
int proc_pid_auxv(seq_file* m, void*, pid*, void* t) {
    auto* task = static_cast<task_struct*>(t);
    mm_struct* mm = mm_access(task, PTRACE_MODE_READ);
    if (IS_ERR_OR_NULL(mm)) return static_cast<int>(PTR_ERR_OR_ZERO(mm));
    unsigned n = 0;
    while (n + 2 <= AUX_VECTOR_WORDS) {
        n += 2;
        if (mm->aux_vector[n - 2] == 0) break;
    }
    ignore_result(seq_write(m, mm->aux_vector, n * sizeof(mm->aux_vector[0])));
    mmput(mm);
    return 0;
}
