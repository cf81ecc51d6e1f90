// The image's symbol table, generated at link time (tools/kallsyms.py):
// addresses in ascending order, names as token-byte strings whose first
// character is the type letter, a marker per 256 symbols.
#include <ulvek/kallsyms.h>
#include <ulvek/kernel.h>
#include <ulvek/string.h>

extern "C" {
// Weak: the first link pass has no table.
[[gnu::weak]] extern const u32 kallsyms_num_syms;
[[gnu::weak]] extern const u32 kallsyms_addresses[];
[[gnu::weak]] extern const u8 kallsyms_names[];
[[gnu::weak]] extern const u32 kallsyms_markers[];
[[gnu::weak]] extern const char kallsyms_token_table[];
[[gnu::weak]] extern const u16 kallsyms_token_index[];
extern const char _stext[], _etext[], _sinittext[], _einittext[];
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
    const char* name = kallsyms_lookup(address, &size, &offset, nullptr, namebuf);
    if (!name) return sprintf(buffer, "0x%lx", address + symbol_offset_adj);
    int len = static_cast<int>(strlen(strcpy(buffer, name)));
    if (add_offset) len += sprintf(buffer + len, "+%#lx/%#lx", offset + symbol_offset_adj, size);
    return len;
}

}  // namespace

int kallsyms_lookup_size_offset(unsigned long addr, unsigned long* symbolsize, unsigned long* offset) {
    if (!num_syms() || !in_image_text(addr)) return 0;
    get_symbol_pos(addr, symbolsize, offset);
    return 1;
}

const char* kallsyms_lookup(unsigned long addr, unsigned long* symbolsize, unsigned long* offset, char** modname,
                            char* namebuf) {
    namebuf[0] = '\0';
    if (modname) *modname = nullptr;
    if (!num_syms() || !in_image_text(addr)) return nullptr;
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
    return 0;
}

int sprint_symbol(char* buffer, unsigned long address) { return format_symbol(buffer, address, true, 0); }

int sprint_symbol_no_offset(char* buffer, unsigned long address) { return format_symbol(buffer, address, false, 0); }

// A return address may lie just past its function: look up address - 1.
int sprint_backtrace(char* buffer, unsigned long address) { return format_symbol(buffer, address - 1, true, 1); }
