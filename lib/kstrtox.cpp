// Strict string-to-integer conversions.
//
// What user space writes to sysfs, /proc and parameters must be exactly one
// number in range (a single trailing newline allowed), so that a typo is
// refused rather than half-parsed.
#include <asm/uaccess.h>
#include <ulvek/ctype.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/kstrtox.h>

const char* _parse_integer_fixup_radix(const char* s, unsigned int* base) {
    if (*base == 0) {
        if (s[0] == '0') {
            *base = (_tolower(s[1]) == 'x' && isxdigit(s[2])) ? 16 : 8;
        } else {
            *base = 10;
        }
    }
    if (*base == 16 && s[0] == '0' && _tolower(s[1]) == 'x') s += 2;
    return s;
}

namespace {

// value * base + digit, or false when that does not fit in 64 bits. Done
// with 32x32 products: there is no 64-bit divide to test against.
bool mul_add_fits(unsigned long long value, unsigned int base, unsigned int digit,
                  unsigned long long* out) {
    u64 lo = static_cast<u64>(static_cast<u32>(value)) * base + digit;
    u64 hi = (value >> 32) * base + (lo >> 32);
    *out = (hi << 32) | static_cast<u32>(lo);
    return (hi >> 32) == 0;
}

}  // namespace

unsigned int _parse_integer(const char* s, unsigned int base, unsigned long long* res) {
    unsigned long long value = 0;
    unsigned int rv = 0;
    for (;; ++s) {
        unsigned int digit;
        char c = *s;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (_tolower(c) >= 'a' && _tolower(c) <= 'f') {
            digit = _tolower(c) - 'a' + 10;
        } else {
            break;
        }
        if (digit >= base) break;
        if (!mul_add_fits(value, base, digit, &value)) rv |= KSTRTOX_OVERFLOW;
        ++rv;
    }
    *res = value;
    return rv;
}

namespace {

int kstrtoull_core(const char* s, unsigned int base, unsigned long long* res) {
    s = _parse_integer_fixup_radix(s, &base);
    unsigned long long value;
    unsigned int rv = _parse_integer(s, base, &value);
    if (rv & KSTRTOX_OVERFLOW) return -ERANGE;
    if (rv == 0) return -EINVAL;
    s += rv;
    if (*s == '\n') ++s;
    if (*s) return -EINVAL;
    *res = value;
    return 0;
}

// Narrows a full-width result to T, or -ERANGE.
template <typename T, typename Wide>
int narrow(int (*parse)(const char*, unsigned int, Wide*), const char* s, unsigned int base, T* res) {
    Wide value;
    int err = parse(s, base, &value);
    if (err) return err;
    if (static_cast<Wide>(static_cast<T>(value)) != value) return -ERANGE;
    *res = static_cast<T>(value);
    return 0;
}

}  // namespace

int kstrtoull(const char* s, unsigned int base, unsigned long long* res) {
    if (s[0] == '+') ++s;
    return kstrtoull_core(s, base, res);
}
EXPORT_SYMBOL(kstrtoull);

int kstrtoll(const char* s, unsigned int base, long long* res) {
    unsigned long long value;
    int err;
    if (s[0] == '-') {
        err = kstrtoull_core(s + 1, base, &value);
        if (err) return err;
        // The negation must be negative: "-0" is out of range too.
        if (value == 0 || value > (1ULL << 63)) return -ERANGE;
        *res = static_cast<long long>(0 - value);
    } else {
        err = kstrtoull(s, base, &value);
        if (err) return err;
        if (value >= (1ULL << 63)) return -ERANGE;
        *res = static_cast<long long>(value);
    }
    return 0;
}
EXPORT_SYMBOL(kstrtoll);

int _kstrtoul(const char* s, unsigned int base, unsigned long* res) { return narrow(kstrtoull, s, base, res); }
EXPORT_SYMBOL(_kstrtoul);
int _kstrtol(const char* s, unsigned int base, long* res) { return narrow(kstrtoll, s, base, res); }
EXPORT_SYMBOL(_kstrtol);
int kstrtouint(const char* s, unsigned int base, unsigned int* res) { return narrow(kstrtoull, s, base, res); }
EXPORT_SYMBOL(kstrtouint);
int kstrtoint(const char* s, unsigned int base, int* res) { return narrow(kstrtoll, s, base, res); }
EXPORT_SYMBOL(kstrtoint);
int kstrtou16(const char* s, unsigned int base, u16* res) { return narrow(kstrtoull, s, base, res); }
EXPORT_SYMBOL(kstrtou16);
int kstrtos16(const char* s, unsigned int base, s16* res) { return narrow(kstrtoll, s, base, res); }
EXPORT_SYMBOL(kstrtos16);
int kstrtou8(const char* s, unsigned int base, u8* res) { return narrow(kstrtoull, s, base, res); }
EXPORT_SYMBOL(kstrtou8);
int kstrtos8(const char* s, unsigned int base, s8* res) { return narrow(kstrtoll, s, base, res); }
EXPORT_SYMBOL(kstrtos8);

namespace {

// Copies a short string from user memory (a sign, base-2 digits of the
// type, a newline and a NUL fit) and parses it. Longer input is cut: its
// tail is never seen.
template <size_t BufSize, typename T>
int from_user(int (*parse)(const char*, unsigned int, T*), const char* s, size_t count,
              unsigned int base, T* res) {
    char buf[BufSize];
    if (count > sizeof(buf) - 1) count = sizeof(buf) - 1;
    if (copy_from_user(buf, s, count)) return -EFAULT;
    buf[count] = '\0';
    return parse(buf, base, res);
}

}  // namespace

int kstrtoull_from_user(const char* s, size_t count, unsigned int base, unsigned long long* res) {
    return from_user<67>(kstrtoull, s, count, base, res);
}
EXPORT_SYMBOL(kstrtoull_from_user);
int kstrtoll_from_user(const char* s, size_t count, unsigned int base, long long* res) {
    return from_user<67>(kstrtoll, s, count, base, res);
}
EXPORT_SYMBOL(kstrtoll_from_user);
int kstrtoul_from_user(const char* s, size_t count, unsigned int base, unsigned long* res) {
    return from_user<35>(_kstrtoul, s, count, base, res);
}
EXPORT_SYMBOL(kstrtoul_from_user);
int kstrtol_from_user(const char* s, size_t count, unsigned int base, long* res) {
    return from_user<35>(_kstrtol, s, count, base, res);
}
EXPORT_SYMBOL(kstrtol_from_user);
int kstrtouint_from_user(const char* s, size_t count, unsigned int base, unsigned int* res) {
    return from_user<35>(kstrtouint, s, count, base, res);
}
EXPORT_SYMBOL(kstrtouint_from_user);
int kstrtoint_from_user(const char* s, size_t count, unsigned int base, int* res) {
    return from_user<35>(kstrtoint, s, count, base, res);
}
EXPORT_SYMBOL(kstrtoint_from_user);
int kstrtou16_from_user(const char* s, size_t count, unsigned int base, u16* res) {
    return from_user<19>(kstrtou16, s, count, base, res);
}
EXPORT_SYMBOL(kstrtou16_from_user);
int kstrtos16_from_user(const char* s, size_t count, unsigned int base, s16* res) {
    return from_user<19>(kstrtos16, s, count, base, res);
}
EXPORT_SYMBOL(kstrtos16_from_user);
int kstrtou8_from_user(const char* s, size_t count, unsigned int base, u8* res) {
    return from_user<11>(kstrtou8, s, count, base, res);
}
EXPORT_SYMBOL(kstrtou8_from_user);
int kstrtos8_from_user(const char* s, size_t count, unsigned int base, s8* res) {
    return from_user<11>(kstrtos8, s, count, base, res);
}
EXPORT_SYMBOL(kstrtos8_from_user);
