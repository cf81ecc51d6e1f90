// UBIFS messages, keys and the two name hashes.
#include <ulvek/panic.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/string.h>

#include "ubifs.h"

namespace {

// Formats into a local buffer first, so that prefix, pid and text go out in one printk; text
// beyond 255 characters is cut. The first letter of prefix picks the level, so a new prefix
// beginning with e would be logged as an error.
void vmsg(const char* prefix, const char* func, const char* fmt, va_list args) {
    char line[256];
    vsnprintf(line, sizeof(line), fmt, args);
    printk("%sUBIFS %s (pid %d): %s: %s\n", prefix[0] == 'e' ? KERN_ERR : KERN_WARNING,
           prefix, current->pid, func, line);
}

}  // namespace

void ubifs_msg_err(const ubifs_info*, const char* func, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    vmsg("error", func, fmt, args);
    va_end(args);
}

void ubifs_msg_warn(const ubifs_info*, const char* func, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    vmsg("warning", func, fmt, args);
    va_end(args);
}

void ubifs_msg(const ubifs_info*, const char* fmt, ...) {
    char line[256];
    va_list args;
    va_start(args, fmt);
    vsnprintf(line, sizeof(line), fmt, args);
    va_end(args);
    printk(KERN_NOTICE "UBIFS: %s\n", line);
}

// Logs and returns: the code after a failed assertion still runs.
void ubifs_assert_failed(const char* func, unsigned line) {
    printk(KERN_CRIT "UBIFS assert failed in %s at %u (pid %d)\n", func, line, current->pid);
    dump_stack();
}

// ---- keys ----

void ino_key_init(ubifs_key* k, u32 inum) { key_make(k, inum, UBIFS_INO_KEY, 0); }

// The mask keeps an oversized block number out of the type bits even though the assertion has
// already reported it.
void data_key_init(ubifs_key* k, u32 inum, u32 block) {
    ubifs_assert(!(block & ~UBIFS_S_KEY_BLOCK_MASK));
    key_make(k, inum, UBIFS_DATA_KEY, block & UBIFS_S_KEY_BLOCK_MASK);
}

void dent_key_init_hash(ubifs_key* k, u32 inum, u32 hash) {
    ubifs_assert(!(hash & ~UBIFS_S_KEY_HASH_MASK));
    key_make(k, inum, UBIFS_DENT_KEY, hash & UBIFS_S_KEY_HASH_MASK);
}

void dent_key_init(const ubifs_info* c, ubifs_key* k, u32 inum, const char* name, int len) {
    dent_key_init_hash(k, inum, c->key_hash(name, len));
}

void xent_key_init(const ubifs_info* c, ubifs_key* k, u32 inum, const char* name, int len) {
    u32 hash = c->key_hash(name, len);
    ubifs_assert(!(hash & ~UBIFS_S_KEY_HASH_MASK));
    key_make(k, inum, UBIFS_XENT_KEY, hash & UBIFS_S_KEY_HASH_MASK);
}

// Writes 8 bytes, low byte first: the word 0x12345678 becomes 78 56 34 12.
void key_write_idx(const ubifs_key* k, void* to) {
    u8* p = static_cast<u8*>(to);
    for (int w = 0; w < 2; w++)
        for (int b = 0; b < 4; b++) p[4 * w + b] = static_cast<u8>(k->u32_[w] >> (8 * b));
}

// The target needs room for 16 bytes.
void key_write(const ubifs_key* k, void* to) {
    key_write_idx(k, to);
    memset(static_cast<u8*>(to) + UBIFS_SK_LEN, 0, UBIFS_MAX_KEY_LEN - UBIFS_SK_LEN);
}

// Hash values 0, 1 and 2 stand for directory positions (".", ".." and the
// end), so no name may hash to them.
static u32 hash_fix(u32 a) {
    // The mask has to come first: 0x20000001 becomes 1 and only then 4.
    a &= UBIFS_S_KEY_HASH_MASK;
    return a < 3 ? a + 3 : a;
}

// The name must be zero-terminated: the length is not used.
u32 key_r5_hash(const char* s, int) {
    u32 a = 0;
    // Bytes are taken as signed; reading them as unsigned would change the hash of names with
    // bytes above 127 and lose their entries on existing volumes. For "a": 97 * 16 + 6 = 1558,
    // times 11 is 17138.
    for (const s8* str = reinterpret_cast<const s8*>(s); *str; str++) {
        a += static_cast<u32>(*str) << 4;
        a += static_cast<u32>(*str >> 4);
        a *= 11;
    }
    return hash_fix(a);
}

u32 key_test_hash(const char* s, int len) {
    u32 a = 0;
    int n = len < 4 ? len : 4;
    // "abc" gives 0x636261; names equal in their first four bytes collide.
    for (int i = 0; i < n; i++) a |= static_cast<u32>(static_cast<u8>(s[i])) << (8 * i);
    return hash_fix(a);
}
