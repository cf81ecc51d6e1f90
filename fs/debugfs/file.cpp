// debugfs files: the default file, links, and the typed files that read and
// write one variable in a fixed text format.
#include <asm/uaccess.h>
#include <ulvek/debugfs.h>
#include <ulvek/fs.h>
#include <ulvek/device.h>
#include <ulvek/err.h>
#include <ulvek/namei.h>
#include <ulvek/errno.h>
#include <asm/io.h>
#include <ulvek/seq_file.h>
#include <ulvek/slab.h>
#include <ulvek/stat.h>
#include <ulvek/string.h>

#include "../libfs.h"
#include "internal.h"

namespace {

ssize_t default_read_file(file*, char*, size_t, loff_t*) { return 0; }
ssize_t default_write_file(file*, const char*, size_t count, loff_t*) { return static_cast<ssize_t>(count); }
int simple_open(inode* i, file* f) {
    if (i->i_private) f->private_data = i->i_private;
    return 0;
}

const char* debugfs_follow_link(dentry* d, void**) { return d->d_inode->i_link; }

// One typed file kind: how the variable is read and written widened to 64
// bits, and its text format.
template <typename T, const char* Fmt>
struct typed {
    static int get(void* data, u64* val) {
        *val = static_cast<u64>(*static_cast<T*>(data));
        return 0;
    }
    static int set(void* data, u64 val) {
        *static_cast<T*>(data) = static_cast<T>(val);
        return 0;
    }
    template <bool Read, bool Write>
    static int open(inode* i, file* f) {
        return simple_attr_open(i, f, Read ? get : nullptr, Write ? set : nullptr, Fmt);
    }
    template <bool Read, bool Write>
    static constexpr file_operations fops = {
        .llseek = no_llseek,
        .read = simple_attr_read,
        .write = simple_attr_write,
        .open = open<Read, Write>,
        .release = simple_attr_release,
    };
    // The table by the mode's read and write bits.
    static const file_operations* pick(u16 mode) {
        if (!(mode & S_IWUGO)) return &fops<true, false>;
        if (!(mode & S_IRUGO)) return &fops<false, true>;
        return &fops<true, true>;
    }
};

constexpr char fmt_llu[] = "%llu\n";
constexpr char fmt_x8[] = "0x%02llx\n";
constexpr char fmt_x16[] = "0x%04llx\n";
constexpr char fmt_x32[] = "0x%08llx\n";
constexpr char fmt_x64[] = "0x%016llx\n";
constexpr char fmt_lld[] = "%lld\n";

using u8_file = typed<u8, fmt_llu>;
using u16_file = typed<u16, fmt_llu>;
using u32_file = typed<u32, fmt_llu>;
using u64_file = typed<u64, fmt_llu>;
using x8_file = typed<u8, fmt_x8>;
using x16_file = typed<u16, fmt_x16>;
using x32_file = typed<u32, fmt_x32>;
using x64_file = typed<u64, fmt_x64>;
using size_t_file = typed<size_t, fmt_llu>;

int atomic_get(void* data, u64* val) {
    *val = static_cast<u64>(static_cast<s64>(atomic_read(static_cast<atomic_t*>(data))));
    return 0;
}
int atomic_set_fn(void* data, u64 val) {
    atomic_set(static_cast<atomic_t*>(data), static_cast<int>(val));
    return 0;
}
template <bool Read, bool Write>
int atomic_open(inode* i, file* f) {
    return simple_attr_open(i, f, Read ? atomic_get : nullptr, Write ? atomic_set_fn : nullptr, fmt_lld);
}
template <bool Read, bool Write>
constexpr file_operations atomic_fops = {
    .llseek = no_llseek,
    .read = simple_attr_read,
    .write = simple_attr_write,
    .open = atomic_open<Read, Write>,
    .release = simple_attr_release,
};

ssize_t read_file_bool(file* f, char* user_buf, size_t count, loff_t* ppos) {
    char buf[2] = {*static_cast<u32*>(f->private_data) ? 'Y' : 'N', '\n'};
    return simple_read_from_buffer(user_buf, count, ppos, buf, 2);
}

ssize_t write_file_bool(file* f, const char* user_buf, size_t count, loff_t*) {
    char buf[32];
    size_t len = min(count, sizeof(buf) - 1);
    if (copy_from_user(buf, user_buf, len)) return -EFAULT;
    buf[len] = '\0';
    auto* val = static_cast<u32*>(f->private_data);
    switch (buf[0]) {
    case 'y': case 'Y': case '1': *val = 1; break;
    case 'n': case 'N': case '0': *val = 0; break;
    default: break;
    }
    return static_cast<ssize_t>(count);
}

constexpr file_operations fops_bool = {
    .llseek = default_llseek,
    .read = read_file_bool,
    .write = write_file_bool,
    .open = simple_open,
};

ssize_t read_file_blob(file* f, char* user_buf, size_t count, loff_t* ppos) {
    auto* blob = static_cast<debugfs_blob_wrapper*>(f->private_data);
    return simple_read_from_buffer(user_buf, count, ppos, blob->data, blob->size);
}

constexpr file_operations fops_blob = {
    .llseek = default_llseek,
    .read = read_file_blob,
    .open = simple_open,
};

struct debugfs_u32_array {
    u32* array;
    u32 elements;
};

int u32_array_open(inode* i, file* f) {
    auto* data = static_cast<debugfs_u32_array*>(i->i_private);
    size_t size = 11 * static_cast<size_t>(data->elements) + 1;
    auto* buf = static_cast<char*>(kmalloc(size, GFP_KERNEL));
    if (!buf) return -ENOMEM;
    buf[0] = '\0';
    size_t len = 0;
    for (u32 n = 0; n < data->elements; ++n)
        len += scnprintf(buf + len, size - len, "%u%c", data->array[n], n + 1 == data->elements ? '\n' : ' ');
    f->private_data = buf;
    return nonseekable_open(i, f);
}

ssize_t u32_array_read(file* f, char* user_buf, size_t count, loff_t* ppos) {
    auto* buf = static_cast<const char*>(f->private_data);
    return simple_read_from_buffer(user_buf, count, ppos, buf, strlen(buf));
}

int u32_array_release(inode*, file* f) {
    kfree(f->private_data);
    return 0;
}

constexpr file_operations u32_array_fops = {
    .llseek = no_llseek,
    .read = u32_array_read,
    .open = u32_array_open,
    .release = u32_array_release,
};

int debugfs_show_regset32(seq_file* s, void*) {
    auto* regset = static_cast<debugfs_regset32*>(s->private_data);
    debugfs_print_regs32(s, regset->regs, regset->nregs, regset->base, "");
    return 0;
}

int debugfs_open_regset32(inode* i, file* f) { return single_open(f, debugfs_show_regset32, i->i_private); }

constexpr file_operations fops_regset32 = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = debugfs_open_regset32,
    .release = single_release,
};

struct debugfs_devm_entry {
    int (*read)(seq_file* s, void* data);
    device* dev;
};

int devm_entry_show(seq_file* s, void*) {
    auto* entry = static_cast<debugfs_devm_entry*>(s->private_data);
    return entry->read(s, entry->dev);
}
int debugfs_devm_entry_open(inode* i, file* f) {
    auto* entry = static_cast<debugfs_devm_entry*>(i->i_private);
    return single_open(f, devm_entry_show, entry);
}

constexpr file_operations debugfs_devm_entry_ops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = debugfs_devm_entry_open,
    .release = single_release,
};

}  // namespace

const file_operations debugfs_file_operations = {
    .llseek = noop_llseek,
    .read = default_read_file,
    .write = default_write_file,
    .open = simple_open,
};

const inode_operations debugfs_link_operations = {
    .follow_link = debugfs_follow_link,
    .readlink = generic_readlink,
};

void debugfs_free_private(inode* i) {
    if (i->i_fop == &u32_array_fops) kfree(i->i_private);
}

#define DEBUGFS_TYPED(fn, T, FILE)                                                                  \
    dentry* fn(const char* name, u16 mode, dentry* parent, T* value) {                              \
        return debugfs_create_file(name, mode, parent, value, FILE::pick(mode));                    \
    }
DEBUGFS_TYPED(debugfs_create_u8, u8, u8_file)
DEBUGFS_TYPED(debugfs_create_u16, u16, u16_file)
DEBUGFS_TYPED(debugfs_create_u32, u32, u32_file)
DEBUGFS_TYPED(debugfs_create_u64, u64, u64_file)
DEBUGFS_TYPED(debugfs_create_x8, u8, x8_file)
DEBUGFS_TYPED(debugfs_create_x16, u16, x16_file)
DEBUGFS_TYPED(debugfs_create_x32, u32, x32_file)
#undef DEBUGFS_TYPED

dentry* debugfs_create_x64(const char* name, u16 mode, dentry* parent, u64* value) {
    return debugfs_create_file(name, mode, parent, value, &x64_file::fops<true, true>);
}

dentry* debugfs_create_size_t(const char* name, u16 mode, dentry* parent, size_t* value) {
    return debugfs_create_file(name, mode, parent, value, &size_t_file::fops<true, true>);
}

dentry* debugfs_create_atomic_t(const char* name, u16 mode, dentry* parent, atomic_t* value) {
    const file_operations* fops = !(mode & S_IWUGO)   ? &atomic_fops<true, false>
                                  : !(mode & S_IRUGO) ? &atomic_fops<false, true>
                                                      : &atomic_fops<true, true>;
    return debugfs_create_file(name, mode, parent, value, fops);
}

dentry* debugfs_create_bool(const char* name, u16 mode, dentry* parent, u32* value) {
    return debugfs_create_file(name, mode, parent, value, &fops_bool);
}

dentry* debugfs_create_blob(const char* name, u16 mode, dentry* parent, debugfs_blob_wrapper* blob) {
    return debugfs_create_file(name, mode, parent, blob, &fops_blob);
}

dentry* debugfs_create_u32_array(const char* name, u16 mode, dentry* parent, u32* array, u32 elements) {
    auto* data = static_cast<debugfs_u32_array*>(kmalloc(sizeof(debugfs_u32_array), GFP_KERNEL));
    if (!data) return nullptr;
    data->array = array;
    data->elements = elements;
    dentry* d = debugfs_create_file(name, mode, parent, data, &u32_array_fops);
    if (!d) kfree(data);
    return d;
}

void debugfs_print_regs32(seq_file* s, const debugfs_reg32* regs, int nregs, void* base, const char* prefix) {
    for (int i = 0; i < nregs; ++i, ++regs) {
        if (prefix) seq_printf(s, "%s", prefix);
        seq_printf(s, "%s = 0x%08x\n", regs->name, readl(static_cast<char*>(base) + regs->offset));
        if (seq_has_overflowed(s)) break;
    }
}

dentry* debugfs_create_regset32(const char* name, u16 mode, dentry* parent, debugfs_regset32* regset) {
    return debugfs_create_file(name, mode, parent, regset, &fops_regset32);
}

dentry* debugfs_create_devm_seqfile(device* dev, const char* name, dentry* parent,
                                    int (*read_fn)(seq_file* s, void* data)) {
    if (IS_ERR(parent)) return ERR_PTR<dentry>(-ENOENT);
    auto* entry = static_cast<debugfs_devm_entry*>(devm_kzalloc(dev, sizeof(debugfs_devm_entry), GFP_KERNEL));
    if (!entry) return ERR_PTR<dentry>(-ENOMEM);
    entry->read = read_fn;
    entry->dev = dev;
    return debugfs_create_file(name, S_IRUGO, parent, entry, &debugfs_devm_entry_ops);
}
