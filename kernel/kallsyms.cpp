// The image's symbol table, generated at link time (tools/kallsyms.py):
// addresses in ascending order, names as token-byte strings whose first
// character is the type letter, a marker per 256 symbols.
#include <ulvek/ctype.h>
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/init.h>
#include <ulvek/kallsyms.h>
#include <ulvek/proc_fs.h>
#include <ulvek/seq_file.h>
#include <ulvek/kernel.h>
#include <ulvek/printk.h>
#include <ulvek/string.h>

extern "C" {
// Weak: the first link pass has no table.
[[gnu::weak]] extern const u32 kallsyms_num_syms;
[[gnu::weak]] extern const u32 kallsyms_addresses[];
[[gnu::weak]] extern const u8 kallsyms_names[];
[[gnu::weak]] extern const u32 kallsyms_markers[];
[[gnu::weak]] extern const char kallsyms_token_table[];
[[gnu::weak]] extern const u16 kallsyms_token_index[];
extern char _stext[];
}

namespace {

u32 num_syms() { return &kallsyms_num_syms ? kallsyms_num_syms : 0; }

bool in_image_text(unsigned long a) {
    return (a >= reinterpret_cast<unsigned long>(_stext) && a <= reinterpret_cast<unsigned long>(_etext)) ||
           (a >= reinterpret_cast<unsigned long>(_sinittext) && a <= reinterpret_cast<unsigned long>(_einittext));
}

// Expands the entry at off into result (without the type letter); returns
// the offset of the next entry.
u32 expand_symbol(u32 off, char* result, size_t maxlen) {
    const u8* data = &kallsyms_names[off];
    u32 len = *data++;
    u32 next = off + len + 1;
    bool skipped_first = false;
    while (len--) {
        const char* tptr = &kallsyms_token_table[kallsyms_token_index[*data++]];
        for (; *tptr; tptr++) {
            if (!skipped_first) {
                skipped_first = true;
                continue;
            }
            if (maxlen <= 1) break;
            *result++ = *tptr;
            maxlen--;
        }
    }
    if (maxlen) *result = '\0';
    return next;
}

u32 symbol_offset(u32 pos) {
    u32 off = kallsyms_markers[pos >> 8];
    for (u32 i = 0; i < (pos & 0xff); i++) off += kallsyms_names[off] + 1u;
    return off;
}

u32 get_symbol_pos(unsigned long addr, unsigned long* symbolsize, unsigned long* offset) {
    u32 low = 0, high = num_syms();
    while (high - low > 1) {
        u32 mid = low + (high - low) / 2;
        if (kallsyms_addresses[mid] <= addr)
            low = mid;
        else
            high = mid;
    }
    while (low && kallsyms_addresses[low - 1] == kallsyms_addresses[low]) --low;
    unsigned long start = kallsyms_addresses[low];
    unsigned long end = 0;
    for (u32 i = low + 1; i < num_syms(); i++) {
        if (kallsyms_addresses[i] > start) {
            end = kallsyms_addresses[i];
            break;
        }
    }
    if (!end) {
        bool init = addr >= reinterpret_cast<unsigned long>(_sinittext) &&
                    addr <= reinterpret_cast<unsigned long>(_einittext);
        end = reinterpret_cast<unsigned long>(init ? _einittext : _etext);
    }
    if (symbolsize) *symbolsize = end - start;
    if (offset) *offset = addr - start;
    return low;
}

int format_symbol(char* buffer, unsigned long address, bool add_offset, int symbol_offset_adj) {
    char namebuf[KSYM_NAME_LEN];
    unsigned long size, offset;
    char* modname;
    const char* name = kallsyms_lookup(address, &size, &offset, &modname, namebuf);
    if (!name) return sprintf(buffer, "0x%lx", address + symbol_offset_adj);
    int len = static_cast<int>(strlen(strcpy(buffer, name)));
    if (add_offset) len += sprintf(buffer + len, "+%#lx/%#lx", offset + symbol_offset_adj, size);
    if (modname) len += sprintf(buffer + len, " [%s]", modname);
    return len;
}

}  // namespace

int kallsyms_lookup_size_offset(unsigned long addr, unsigned long* symbolsize, unsigned long* offset) {
    if (!num_syms() || !in_image_text(addr)) {
        char namebuf[KSYM_NAME_LEN];
        return module_address_lookup(addr, symbolsize, offset, nullptr, namebuf) != nullptr;
    }
    get_symbol_pos(addr, symbolsize, offset);
    return 1;
}

const char* kallsyms_lookup(unsigned long addr, unsigned long* symbolsize, unsigned long* offset, char** modname,
                            char* namebuf) {
    namebuf[0] = '\0';
    if (modname) *modname = nullptr;
    if (!num_syms() || !in_image_text(addr)) return module_address_lookup(addr, symbolsize, offset, modname, namebuf);
    u32 pos = get_symbol_pos(addr, symbolsize, offset);
    expand_symbol(symbol_offset(pos), namebuf, KSYM_NAME_LEN);
    return namebuf;
}

unsigned long kallsyms_lookup_name(const char* name) {
    char namebuf[KSYM_NAME_LEN];
    u32 off = 0;
    for (u32 i = 0; i < num_syms(); i++) {
        off = expand_symbol(off, namebuf, sizeof(namebuf));
        if (strcmp(namebuf, name) == 0) return kallsyms_addresses[i];
    }
    return module_kallsyms_lookup_name(name);
}

int kallsyms_on_each_symbol(kallsyms_symbol_fn fn, void* data) {
    char namebuf[KSYM_NAME_LEN];
    u32 off = 0;
    for (u32 i = 0; i < num_syms(); i++) {
        off = expand_symbol(off, namebuf, sizeof(namebuf));
        if (int ret = fn(data, namebuf, nullptr, kallsyms_addresses[i])) return ret;
    }
    return module_kallsyms_on_each_symbol(fn, data);
}

int lookup_symbol_name(unsigned long addr, char* symname) {
    symname[0] = '\0';
    symname[KSYM_NAME_LEN - 1] = '\0';
    if (!num_syms() || !in_image_text(addr)) return lookup_module_symbol_name(addr, symname);
    expand_symbol(symbol_offset(get_symbol_pos(addr, nullptr, nullptr)), symname, KSYM_NAME_LEN);
    return 0;
}

int lookup_symbol_attrs(unsigned long addr, unsigned long* size, unsigned long* offset, char* modname, char* name) {
    name[0] = '\0';
    name[KSYM_NAME_LEN - 1] = '\0';
    if (!num_syms() || !in_image_text(addr)) return lookup_module_symbol_attrs(addr, size, offset, modname, name);
    expand_symbol(symbol_offset(get_symbol_pos(addr, size, offset)), name, KSYM_NAME_LEN);
    modname[0] = '\0';
    return 0;
}

int sprint_symbol(char* buffer, unsigned long address) { return format_symbol(buffer, address, true, 0); }

int sprint_symbol_no_offset(char* buffer, unsigned long address) { return format_symbol(buffer, address, false, 0); }

// A return address may lie just past its function: look up address - 1.
int sprint_backtrace(char* buffer, unsigned long address) { return format_symbol(buffer, address - 1, true, 1); }

void __print_symbol(const char* fmt, unsigned long address) {
    char buffer[KSYM_SYMBOL_LEN];
    sprint_symbol(buffer, address);
    printk(fmt, buffer);
}

// /proc/kallsyms: the image's symbols in table order, then every loaded
// module's; a sequential read resumes from the previous entry's offset.
namespace {

struct kallsyms_iterator {
    loff_t pos;
    unsigned long value;
    unsigned nameoff;  // offset of the next image entry
    char type;
    char name[KSYM_NAME_LEN];
    char module_name[60];
    int exported;
};

// The type letter of an image entry (the first character of its expansion).
char symbol_type(u32 off) { return kallsyms_token_table[kallsyms_token_index[kallsyms_names[off + 1]]]; }

// it->pos is the entry whose offset it->nameoff holds.
bool update_iter(kallsyms_iterator* it, loff_t pos) {
    if (pos >= num_syms()) {
        it->nameoff = 0;
        return module_get_kallsym(static_cast<unsigned>(pos - num_syms()), &it->value, &it->type, it->name,
                                  it->module_name, &it->exported) == 0;
    }
    if (pos != it->pos || !it->nameoff) it->nameoff = symbol_offset(static_cast<u32>(pos));
    it->module_name[0] = '\0';
    it->value = kallsyms_addresses[pos];
    it->type = symbol_type(it->nameoff);
    it->nameoff = expand_symbol(it->nameoff, it->name, KSYM_NAME_LEN);
    it->pos = pos + 1;
    return true;
}

void* s_start(seq_file* m, loff_t* pos) {
    auto* it = static_cast<kallsyms_iterator*>(m->private_data);
    return update_iter(it, *pos) ? it : nullptr;
}

void* s_next(seq_file* m, void*, loff_t* pos) {
    (*pos)++;
    auto* it = static_cast<kallsyms_iterator*>(m->private_data);
    return update_iter(it, *pos) ? it : nullptr;
}

void s_stop(seq_file*, void*) {}

int s_show(seq_file* m, void* p) {
    auto* it = static_cast<kallsyms_iterator*>(p);
    if (!it->name[0]) return 0;
    void* addr = reinterpret_cast<void*>(it->value);
    if (it->module_name[0]) {
        char type = it->exported ? static_cast<char>(toupper(it->type)) : static_cast<char>(tolower(it->type));
        seq_printf(m, "%pK %c %s\t[%s]\n", addr, type, it->name, it->module_name);
    } else {
        seq_printf(m, "%pK %c %s\n", addr, it->type, it->name);
    }
    return 0;
}

constexpr seq_operations kallsyms_op = {.start = s_start, .stop = s_stop, .next = s_next, .show = s_show};

int kallsyms_open(inode*, file* f) {
    auto* it = static_cast<kallsyms_iterator*>(__seq_open_private(f, &kallsyms_op, sizeof(kallsyms_iterator)));
    if (!it) return -ENOMEM;
    it->pos = -1;
    return 0;
}

constexpr file_operations kallsyms_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = kallsyms_open,
    .release = seq_release_private,
};

int __init kallsyms_init() {
    proc_create("kallsyms", 0444, nullptr, &kallsyms_operations);
    return 0;
}
device_initcall(kallsyms_init);

}  // namespace
