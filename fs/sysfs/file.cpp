// sysfs attribute files: show and store of the kobject's ktype through the
// record file or a preallocated buffer, binary files with their own
// callbacks and size, and the file calls of the kobject layer.
#include <asm/page.h>
#include <ulvek/bug.h>
#include <ulvek/fs.h>
#include <ulvek/errno.h>
#include <ulvek/kernel.h>
#include <ulvek/printk.h>
#include <ulvek/seq_file.h>
#include <ulvek/slab.h>
#include <ulvek/stat.h>
#include <ulvek/string.h>

#include "sysfs.h"

namespace {

// Connects kernfs file calls to the callbacks of an attribute's owner. When a file is made,
// sysfs_add_file_mode_ns() picks an operations table from the callbacks present at that moment and
// stores the attribute as the node's priv. The sysfs_kf_* handlers later take the kobject from the
// parent node and the attribute from the node itself. Text attributes go through the ktype's
// sysfs_ops, while binary ones bring their own callbacks and size.
constexpr size_t SYSFS_PAGE = PAGE_SIZE;

// Works for files in the kobject's own directory and in a named group alike, since both
// directories are created with the kobject as priv.
kobject* sysfs_file_kobj(kernfs_node* kn) { return static_cast<kobject*>(kn->parent->priv); }

// The handlers use the result without a null check: a text file is refused at creation when its
// kobject has no sysfs_ops, and gets a handler only if the matching show or store exists. A ktype
// must therefore keep both while its files exist.
const sysfs_ops* sysfs_file_ops(kernfs_node* kn) {
    kobject* kobj = sysfs_file_kobj(kn);
    return kobj->ktype ? kobj->ktype->sysfs_ops : nullptr;
}

kernfs_open_file* seq_of(seq_file* sf) { return static_cast<kernfs_open_file*>(sf->private_data); }

// Formats with "%p" print zeros for readers of attribute text.
long call_show(const sysfs_ops* ops, kobject* kobj, attribute* attr, char* buf) {
    reader_text_scope hide_pointers;
    return ops->show(kobj, attr, buf);
}

int sysfs_kf_seq_show(seq_file* sf, void*) {
    kernfs_open_file* of = seq_of(sf);
    kobject* kobj = sysfs_file_kobj(of->kn);
    const sysfs_ops* ops = sysfs_file_ops(of->kn);
    // Too little room for a page: the record reader retries with more.
    if (sf->size - sf->count < SYSFS_PAGE) {
        // A count equal to size is seq_file's mark for overflow. show has not run yet, so the
        // retry does not call it a second time.
        sf->count = sf->size;
        return 0;
    }
    char* buf = sf->buf + sf->count;
    // The buffer may hold old contents; a show that returns more than it wrote then yields zeros,
    // not leftover bytes.
    memset(buf, 0, SYSFS_PAGE);
    long count = call_show(ops, kobj, static_cast<attribute*>(of->kn->priv), buf);
    if (count < 0) return static_cast<int>(count);
    // A full page is already too much, as it leaves no room for a NUL: with 4096-byte pages, 4096
    // becomes 4095. The cap also keeps sf->count below sf->size, so the record is not taken for an
    // overflow.
    if (count >= static_cast<long>(SYSFS_PAGE)) {
        printk("fill_read_buffer: %ps returned bad count\n", reinterpret_cast<void*>(ops->show));
        count = SYSFS_PAGE - 1;
    }
    sf->count += static_cast<size_t>(count);
    return 0;
}

ssize_t sysfs_kf_read(kernfs_open_file* of, char* buf, size_t count, loff_t pos) {
    // The value is delivered whole at offset 0, and any other offset is the end: 11 bytes of text
    // read with count 100 give 11 at offset 0 and nothing at offset 1.
    if (pos) return 0;
    // show is told no length, so it may write only into the buffer preallocated for this open
    // file.
    if (WARN_ON_ONCE(buf != of->prealloc_buf)) return 0;
    const sysfs_ops* ops = sysfs_file_ops(of->kn);
    long len = call_show(ops, sysfs_file_kobj(of->kn), static_cast<attribute*>(of->kn->priv), buf);
    if (len < 0) return len;
    return min(static_cast<size_t>(len), count);
}

ssize_t sysfs_kf_write(kernfs_open_file* of, char* buf, size_t count, loff_t) {
    if (!count) return 0;
    const sysfs_ops* ops = sysfs_file_ops(of->kn);
    return ops->store(sysfs_file_kobj(of->kn), static_cast<attribute*>(of->kn->priv), buf, count);
}

ssize_t sysfs_kf_bin_read(kernfs_open_file* of, char* buf, size_t count, loff_t pos) {
    auto* battr = static_cast<bin_attribute*>(of->kn->priv);
    loff_t size = file_inode(of->file)->i_size;
    if (!count) return 0;
    // With size 100, a read of 20 bytes at 90 is cut to 10. Size 0 means no declared limit, and
    // then offset and count reach the callback unclipped.
    if (size) {
        if (pos >= size) return 0;
        if (pos + static_cast<loff_t>(count) > size) count = static_cast<size_t>(size - pos);
    }
    if (!battr->read) return -EIO;
    return battr->read(of->file, sysfs_file_kobj(of->kn), battr, buf, pos, count);
}

ssize_t sysfs_kf_bin_write(kernfs_open_file* of, char* buf, size_t count, loff_t pos) {
    auto* battr = static_cast<bin_attribute*>(of->kn->priv);
    loff_t size = file_inode(of->file)->i_size;
    if (size) {
        // Writing at or past the end is an error, where a read there returns 0. With size 100, 6
        // bytes at 97 are cut to 3, and a write at 100 gets -EFBIG.
        if (pos >= size) return -EFBIG;
        if (pos + static_cast<loff_t>(count) > size) count = static_cast<size_t>(size - pos);
    }
    if (!count) return 0;
    if (!battr->write) return -EIO;
    return battr->write(of->file, sysfs_file_kobj(of->kn), battr, buf, pos, count);
}

int sysfs_kf_bin_mmap(kernfs_open_file* of, void* area) {
    auto* battr = static_cast<bin_attribute*>(of->kn->priv);
    return battr->mmap(of->file, sysfs_file_kobj(of->kn), battr, static_cast<vm_area_struct*>(area));
}

const kernfs_file_ops sysfs_file_kfops_empty = {};
const kernfs_file_ops sysfs_file_kfops_ro = {.seq_show = sysfs_kf_seq_show};
const kernfs_file_ops sysfs_file_kfops_wo = {.write = sysfs_kf_write};
const kernfs_file_ops sysfs_file_kfops_rw = {.seq_show = sysfs_kf_seq_show, .write = sysfs_kf_write};
const kernfs_file_ops sysfs_prealloc_kfops_ro = {.read = sysfs_kf_read, .prealloc = true};
const kernfs_file_ops sysfs_prealloc_kfops_wo = {.prealloc = true, .write = sysfs_kf_write};
const kernfs_file_ops sysfs_prealloc_kfops_rw = {.read = sysfs_kf_read, .prealloc = true, .write = sysfs_kf_write};
const kernfs_file_ops sysfs_bin_kfops_ro = {.read = sysfs_kf_bin_read};
const kernfs_file_ops sysfs_bin_kfops_wo = {.write = sysfs_kf_bin_write};
const kernfs_file_ops sysfs_bin_kfops_rw = {.read = sysfs_kf_bin_read, .write = sysfs_kf_bin_write};
const kernfs_file_ops sysfs_bin_kfops_mmap = {
    .read = sysfs_kf_bin_read, .write = sysfs_kf_bin_write, .mmap = sysfs_kf_bin_mmap};

const kernfs_file_ops* pick_ops(bool show, bool store, bool prealloc) {
    if (prealloc) {
        if (show && store) return &sysfs_prealloc_kfops_rw;
        if (show) return &sysfs_prealloc_kfops_ro;
        if (store) return &sysfs_prealloc_kfops_wo;
        return &sysfs_file_kfops_empty;
    }
    if (show && store) return &sysfs_file_kfops_rw;
    if (show) return &sysfs_file_kfops_ro;
    if (store) return &sysfs_file_kfops_wo;
    return &sysfs_file_kfops_empty;
}

const kernfs_file_ops* pick_bin_ops(const bin_attribute* battr) {
    // This table installs the read and write handlers even if the attribute has only mmap, which
    // is why both handlers test their callback and return -EIO.
    if (battr->mmap) return &sysfs_bin_kfops_mmap;
    if (battr->read && battr->write) return &sysfs_bin_kfops_rw;
    if (battr->read) return &sysfs_bin_kfops_ro;
    if (battr->write) return &sysfs_bin_kfops_wo;
    return &sysfs_file_kfops_empty;
}

// Both branches return a counted reference, so callers put it the same way whether or not the
// group has a name.
kernfs_node* group_dir(kobject* kobj, const char* group) {
    if (group) return kernfs_find_and_get(kobj->sd, group);
    kernfs_get(kobj->sd);
    return kobj->sd;
}

}  // namespace

int sysfs_add_file_mode_ns(kernfs_node* parent, const attribute* attr, bool is_bin, u16 mode, const void* ns) {
    const kernfs_file_ops* ops;
    loff_t size;
    if (!is_bin) {
        auto* kobj = static_cast<kobject*>(parent->priv);
        const sysfs_ops* sops = kobj->ktype ? kobj->ktype->sysfs_ops : nullptr;
        if (!sops) {
            pr_err("missing sysfs attribute operations for kobject: %s\n", kobject_name(kobj));
            return -EINVAL;
        }
        // SYSFS_PREALLOC travels in the mode only to choose the table; the S_IRWXUGO mask below
        // keeps it out of the node.
        ops = pick_ops(sops->show, sops->store, mode & SYSFS_PREALLOC);
        size = SYSFS_PAGE;
    } else {
        auto* battr = reinterpret_cast<const bin_attribute*>(attr);
        ops = pick_bin_ops(battr);
        size = battr->size;
    }
    kernfs_node* kn = __kernfs_create_file(parent, attr->name, mode & S_IRWXUGO, size, ops,
                                           const_cast<attribute*>(attr), ns);
    if (IS_ERR(kn)) {
        if (PTR_ERR(kn) == -EEXIST) sysfs_warn_dup(parent, attr->name);
        return static_cast<int>(PTR_ERR(kn));
    }
    return 0;
}

int sysfs_create_file_ns(kobject* kobj, const attribute* attr, const void* ns) {
    if (!kobj || !kobj->sd || !attr) return -EINVAL;
    return sysfs_add_file_mode_ns(kobj->sd, attr, false, attr->mode, ns);
}

int sysfs_create_files(kobject* kobj, const attribute** ptr) {
    int err = 0;
    int i;
    for (i = 0; ptr[i] && !err; ++i) err = sysfs_create_file(kobj, ptr[i]);
    // The loop steps i past the failing entry before it stops, so the rollback begins with that
    // entry. If ptr[2] fails, i is 3 and the names 2, 1 and 0 are removed, including a file that
    // already held a duplicate name.
    if (err)
        while (--i >= 0) sysfs_remove_file(kobj, ptr[i]);
    return err;
}

int sysfs_add_file_to_group(kobject* kobj, const attribute* attr, const char* group) {
    kernfs_node* parent = group_dir(kobj, group);
    if (!parent) return -ENOENT;
    int error = sysfs_add_file_mode_ns(parent, attr, false, attr->mode, nullptr);
    kernfs_put(parent);
    return error;
}

void sysfs_remove_file_from_group(kobject* kobj, const attribute* attr, const char* group) {
    kernfs_node* parent = group_dir(kobj, group);
    if (parent) {
        ignore_result(kernfs_remove_by_name(parent, attr->name));
        kernfs_put(parent);
    }
}

int sysfs_chmod_file(kobject* kobj, const attribute* attr, u16 mode) {
    kernfs_node* kn = kernfs_find_and_get(kobj->sd, attr->name);
    if (!kn) return -ENOENT;
    iattr newattrs = {};
    newattrs.ia_valid = ATTR_MODE;
    // The file type comes from the node, since callers pass permissions only: 0600 on a regular
    // file becomes S_IFREG | 0600.
    newattrs.ia_mode = static_cast<u16>((mode & S_IALLUGO) | (kn->mode & S_IFMT));
    int rc = kernfs_setattr(kn, &newattrs);
    kernfs_put(kn);
    return rc;
}

void sysfs_remove_file_ns(kobject* kobj, const attribute* attr, const void* ns) {
    ignore_result(kernfs_remove_by_name_ns(kobj->sd, attr->name, ns));
}

bool sysfs_remove_file_self(kobject* kobj, const attribute* attr) {
    kernfs_node* kn = kernfs_find_and_get(kobj->sd, attr->name);
    if (WARN_ON_ONCE(!kn)) return false;
    bool ret = kernfs_remove_self(kn);
    kernfs_put(kn);
    return ret;
}

void sysfs_remove_files(kobject* kobj, const attribute** ptr) {
    for (int i = 0; ptr[i]; ++i) sysfs_remove_file(kobj, ptr[i]);
}

int sysfs_create_bin_file(kobject* kobj, const bin_attribute* attr) {
    if (!kobj || !kobj->sd || !attr) return -EINVAL;
    return sysfs_add_file_mode_ns(kobj->sd, &attr->attr, true, attr->attr.mode, nullptr);
}

void sysfs_remove_bin_file(kobject* kobj, const bin_attribute* attr) {
    ignore_result(kernfs_remove_by_name(kobj->sd, attr->attr.name));
}

// dir and attr narrow the target step by step, and with both null the kobject's own directory is
// notified. Each step takes the child's reference before it drops the parent's; a failed lookup
// leaves kn null, and nothing is notified.
void sysfs_notify(kobject* kobj, const char* dir, const char* attr) {
    kernfs_node* kn = kobj->sd;
    kernfs_get(kn);
    if (kn && dir) {
        kernfs_node* tmp = kernfs_find_and_get(kn, dir);
        kernfs_put(kn);
        kn = tmp;
    }
    if (kn && attr) {
        kernfs_node* tmp = kernfs_find_and_get(kn, attr);
        kernfs_put(kn);
        kn = tmp;
    }
    if (kn) {
        kernfs_notify(kn);
        kernfs_put(kn);
    }
}
