// Debug files of register maps under debugfs "regmap": the driver's name,
// the readable register blocks, a dump of the registers, their access
// properties, the cache switches and each named page range. Maps made
// before debugfs is up wait on a list for the root directory.
#include <asm/uaccess.h>
#include <ulvek/debugfs.h>
#include <ulvek/device.h>
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/init.h>
#include <ulvek/kernel.h>
#include <ulvek/mutex.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "internal.h"

namespace {

// Shows the state of register maps as read-only text files. regmap_debugfs_init() creates a map's
// files at once if the root directory exists, and otherwise queues one of these entries, which the
// initcall later turns into files and frees. Each read of a register listing walks the registers
// from the start, counts the lines before the file position without output, and formats whole
// lines into a temporary buffer that finish() copies out and frees. The files hold bare pointers
// to the map or to its range nodes, so regmap_debugfs_exit() must run before those are freed.
struct regmap_early_entry {
    regmap* map;
    // Stored as a pointer, not a copy, so the string must last until the entry is used or removed.
    const char* name;
    list_link link;
};

constinit LIST_HEAD(regmap_debugfs_early_list);
constinit mutex regmap_debugfs_early_lock = MUTEX_INIT(regmap_debugfs_early_lock);  // guards: the early list
// Null until the initcall has made the directory; regmap_debugfs_init() tests it to choose between
// queuing and creating.
constinit dentry* regmap_debugfs_root;

regmap* map_of(file* f) { return static_cast<regmap*>(f->private_data); }

int open_map(inode* i, file* f) {
    // This is the pointer given to debugfs_create_file(): the map, or a regmap_page_node for a
    // page range's file, which map_of() must not be used on.
    f->private_data = i->i_private;
    return 0;
}

// Copies the part of text at *ppos onward that fits.
ssize_t read_text(char* ubuf, size_t count, loff_t* ppos, const char* text, size_t len) {
    if (*ppos < 0) return -EINVAL;
    // A position at or past the end reads as end of file. For a text of 6 bytes, position 4 leaves
    // 2 to copy.
    if (static_cast<u64>(*ppos) >= len) return 0;
    size_t n = len - static_cast<size_t>(*ppos);
    if (n > count) n = count;
    if (copy_to_user(ubuf, text + *ppos, n)) return -EFAULT;
    *ppos += static_cast<loff_t>(n);
    return static_cast<ssize_t>(n);
}

ssize_t finish(char* ubuf, char* buf, size_t len, loff_t* ppos) {
    // Takes over buf and frees it on both paths. The position moves on only if the copy worked,
    // and a len of 0 is returned as end of file.
    ssize_t ret = static_cast<ssize_t>(len);
    if (len && copy_to_user(ubuf, buf, len)) ret = -EFAULT;
    else *ppos += static_cast<loff_t>(len);
    kfree(buf);
    return ret;
}

// Precious registers are kept out of the dump and the block list, so that looking at the files
// does not read them from the device.
bool printable(regmap* map, unsigned reg) { return regmap_readable(map, reg) && !regmap_precious(map, reg); }

void calc_widths(regmap* map) {
    // A nonzero total marks the widths as already worked out.
    if (map->debugfs_tot_len) return;
    map->debugfs_reg_len = static_cast<unsigned>(snprintf(nullptr, 0, "%x", map->max_register));
    map->debugfs_val_len = static_cast<unsigned>(2 * map->format.val_bytes);
    // The 3 stands for colon, space and newline. A max_register of 0xff with 2-byte values gives 2
    // + 4 + 3 = 9.
    map->debugfs_tot_len = map->debugfs_reg_len + map->debugfs_val_len + 3;
}

// Files of fixed-length lines, one per register from..to that `want`
// accepts. A read starts with the first whole line at or after the position
// (a position inside a line skips to the next one) and stops before a line
// that would leave fewer than `slack` bytes of count.
template <typename Want, typename Line>
ssize_t line_file(regmap* map, unsigned from, unsigned to, unsigned tot, long slack, char* ubuf, size_t count,
                  loff_t* ppos, Want want, Line line) {
    if (*ppos < 0 || !count) return -EINVAL;
    auto* buf = static_cast<char*>(kmalloc(count, GFP_KERNEL));
    if (!buf) return -ENOMEM;
    u64 offset = 0;
    size_t pos = 0;
    for (u64 r = from; r <= to; r += map->reg_stride) {
        auto reg = static_cast<unsigned>(r);
        if (!want(reg)) continue;
        // offset is where this line starts in the whole file. With lines of 9 bytes and a position
        // of 18, the first two are counted but not formatted, which also spares their register
        // reads.
        if (offset >= static_cast<u64>(*ppos)) {
            // The comparison is signed because slack can exceed count: 1 - 2 must be -1 here, not
            // a huge unsigned number.
            if (static_cast<long>(pos + tot) > static_cast<long>(count) - slack) break;
            pos += line(buf + pos, reg);
        }
        offset += tot;
    }
    return finish(ubuf, buf, pos, ppos);
}

// One line per printable register, numbered from the dump's first.
ssize_t regmap_read_debugfs(regmap* map, unsigned from, unsigned to, char* ubuf, size_t count, loff_t* ppos) {
    calc_widths(map);
    // The result must be exactly debugfs_tot_len bytes long, as line_file() finds lines by that
    // length. A failed read therefore fills the value's width with X.
    auto line = [&](char* out, unsigned reg) -> size_t {
        char text[48];
        int n = snprintf(text, sizeof text, "%.*x: ", static_cast<int>(map->debugfs_reg_len), reg - from);
        unsigned val;
        // The map lock is taken anew for each register, so values in one dump may come from
        // different moments.
        if (regmap_read(map, reg, &val) == 0)
            n += snprintf(text + n, sizeof text - n, "%.*x", static_cast<int>(map->debugfs_val_len), val);
        else
            for (unsigned i = 0; i < map->debugfs_val_len; i++) text[n++] = 'X';
        text[n++] = '\n';
        memcpy(out, text, static_cast<size_t>(n));
        return static_cast<size_t>(n);
    };
    return line_file(map, from, to, map->debugfs_tot_len, 0, ubuf, count, ppos,
                     [map](unsigned reg) { return printable(map, reg); }, line);
}

ssize_t map_read(file* f, char* ubuf, size_t count, loff_t* ppos) {
    regmap* map = map_of(f);
    return regmap_read_debugfs(map, 0, map->max_register, ubuf, count, ppos);
}

ssize_t range_dump_read(file* f, char* ubuf, size_t count, loff_t* ppos) {
    auto* range = static_cast<regmap_page_node*>(f->private_data);
    // The range's virtual addresses are read in the normal way, so the read path selects the
    // pages.
    return regmap_read_debugfs(range->map, range->cfg.range_min, range->cfg.range_max, ubuf, count, ppos);
}

ssize_t access_read(file* f, char* ubuf, size_t count, loff_t* ppos) {
    regmap* map = map_of(f);
    calc_widths(map);
    auto line = [map](char* out, unsigned reg) -> size_t {
        char text[48];
        int n = snprintf(text, sizeof text, "%.*x: %c %c %c %c\n", static_cast<int>(map->debugfs_reg_len), reg,
                         regmap_readable(map, reg) ? 'y' : 'n', regmap_writeable(map, reg) ? 'y' : 'n',
                         regmap_volatile(map, reg) ? 'y' : 'n', regmap_precious(map, reg) ? 'y' : 'n');
        memcpy(out, text, static_cast<size_t>(n));
        return static_cast<size_t>(n);
    };
    // The 10 is made up of colon and space, four letters with three spaces between them, and the
    // newline: 2 + 7 + 1.
    return line_file(map, 0, map->max_register, map->debugfs_reg_len + 10, 2, ubuf, count, ppos,
                     [map](unsigned reg) { return regmap_readable(map, reg) || regmap_writeable(map, reg); }, line);
}

// The runs of printable registers, "first-last" a line.
ssize_t ranges_read(file* f, char* ubuf, size_t count, loff_t* ppos) {
    regmap* map = map_of(f);
    if (*ppos < 0 || !count) return -EINVAL;
    auto* buf = static_cast<char*>(kmalloc(count, GFP_KERNEL));
    if (!buf) return -ENOMEM;
    u64 offset = 0;
    size_t pos = 0;
    bool in_run = false;
    unsigned first = 0, last = 0;
    // Lines vary in length here, so the offset grows by the real length. False means that the line
    // did not fit; the scan then stops and the next read starts with that line.
    auto emit = [&]() -> bool {
        char line[32];
        int n = snprintf(line, sizeof line, "%x-%x\n", first, last);
        if (offset >= static_cast<u64>(*ppos)) {
            if (pos + static_cast<size_t>(n) > count) return false;
            memcpy(buf + pos, line, static_cast<size_t>(n));
            pos += static_cast<size_t>(n);
        }
        offset += static_cast<u64>(n);
        return true;
    };
    bool more = true;
    for (u64 r = 0; r <= map->max_register && more; r += map->reg_stride) {
        auto reg = static_cast<unsigned>(r);
        if (printable(map, reg)) {
            if (!in_run) first = reg;
            last = reg;
            in_run = true;
        } else if (in_run) {
            in_run = false;
            more = emit();
        }
    }
    // A run reaching max_register has no unprintable register after it to end it.
    if (in_run && more) emit();
    return finish(ubuf, buf, pos, ppos);
}

ssize_t name_read(file* f, char* ubuf, size_t count, loff_t* ppos) {
    regmap* map = map_of(f);
    const char* name = map->dev && map->dev->driver ? map->dev->driver->name : "(unbound)";
    char text[128];
    int n = snprintf(text, sizeof text, "%s\n", name);
    // snprintf() returns the untruncated length, so it is limited to the 127 characters that text
    // can hold.
    return read_text(ubuf, count, ppos, text, static_cast<size_t>(min(n, static_cast<int>(sizeof text) - 1)));
}

constexpr file_operations regmap_name_fops = {.llseek = default_llseek, .read = name_read, .open = open_map};
constexpr file_operations regmap_reg_ranges_fops = {.llseek = default_llseek, .read = ranges_read, .open = open_map};
constexpr file_operations regmap_map_fops = {.llseek = default_llseek, .read = map_read, .open = open_map};
constexpr file_operations regmap_access_fops = {.llseek = default_llseek, .read = access_read, .open = open_map};
constexpr file_operations regmap_range_fops = {.llseek = default_llseek, .read = range_dump_read, .open = open_map};

void create_files(regmap* map, const char* name) {
    const char* devname = map->dev ? dev_name(map->dev) : "dummy";
    map->debugfs_name = name ? kasprintf(GFP_KERNEL, "%s-%s", devname, name) : kstrdup(devname, GFP_KERNEL);
    // If the directory cannot be made later on, the name stays in the map and
    // regmap_debugfs_exit() frees it.
    if (!map->debugfs_name) return;
    map->debugfs = debugfs_create_dir(map->debugfs_name, regmap_debugfs_root);
    if (!map->debugfs) {
        dev_warn(map->dev, "Failed to create debugfs directory\n");
        return;
    }
    debugfs_create_file("name", 0400, map->debugfs, map, &regmap_name_fops);
    debugfs_create_file("range", 0400, map->debugfs, map, &regmap_reg_ranges_fops);
    // A max_register of 0 can mean that no limit was given; the two files then appear only if
    // register 0 is readable.
    if (map->max_register || regmap_readable(map, 0)) {
        debugfs_create_file("registers", 0400, map->debugfs, map, &regmap_map_fops);
        debugfs_create_file("access", 0400, map->debugfs, map, &regmap_access_fops);
    }
    if (map->cache_type) {
        debugfs_create_bool("cache_only", 0400, map->debugfs, &map->cache_only);
        debugfs_create_bool("cache_dirty", 0400, map->debugfs, &map->cache_dirty);
        debugfs_create_bool("cache_bypass", 0400, map->debugfs, &map->cache_bypass);
    }
    for (rbtree_node* n = rb_first(&map->range_tree); n; n = rb_next(n)) {
        auto* r = rb_entry(n, regmap_page_node, node);
        if (r->cfg.name) debugfs_create_file(r->cfg.name, 0400, map->debugfs, r, &regmap_range_fops);
    }
    if (map->cache_ops && map->cache_ops->debugfs_init) map->cache_ops->debugfs_init(map);
}

void regmap_debugfs_initcall() {
    regmap_debugfs_root = debugfs_create_dir("regmap", nullptr);
    if (!regmap_debugfs_root) {
        pr_warn("regmap: Failed to create debugfs root\n");
        return;
    }
    mutex_guard g(&regmap_debugfs_early_lock);
    // Entries are unlinked and freed during the walk, which the plain list iterator would not
    // survive.
    for (regmap_early_entry* e : list_entries_safe<&regmap_early_entry::link>(&regmap_debugfs_early_list)) {
        create_files(e->map, e->name);
        list_del(&e->link);
        kfree(e);
    }
}

int regmap_initcall() {
    regmap_debugfs_initcall();
    return 0;
}

}  // namespace

void regmap_debugfs_init(regmap* map, const char* name) {
    if (!regmap_debugfs_root) {
        auto* e = static_cast<regmap_early_entry*>(kzalloc(sizeof(regmap_early_entry), GFP_KERNEL));
        if (!e) return;
        e->map = map;
        e->name = name;
        mutex_guard g(&regmap_debugfs_early_lock);
        list_add_tail(&e->link, &regmap_debugfs_early_list);
        return;
    }
    create_files(map, name);
}

void regmap_debugfs_exit(regmap* map) {
    // Either pointer shows that create_files() ran for this map. Otherwise the map may still be
    // queued, and its entry must go before the initcall follows a stale pointer.
    if (map->debugfs || map->debugfs_name) {
        debugfs_remove_recursive(map->debugfs);
        map->debugfs = nullptr;
        kfree(map->debugfs_name);
        map->debugfs_name = nullptr;
        return;
    }
    mutex_guard g(&regmap_debugfs_early_lock);
    for (regmap_early_entry* e : list_entries_safe<&regmap_early_entry::link>(&regmap_debugfs_early_list)) {
        if (e->map != map) continue;
        list_del(&e->link);
        kfree(e);
    }
}

postcore_initcall(regmap_initcall);
