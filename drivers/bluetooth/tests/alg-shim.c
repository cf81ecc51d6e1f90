// Preloaded into the host's Bluetooth controller emulator: this machine's
// kernel has no algorithm sockets, and the emulator refuses to make a
// controller without them. The shim answers the two it opens, block
// AES-128 ("skcipher" "ecb(aes)") and AES-CMAC ("hash" "cmac(aes)"), in
// user space: socket, bind, setsockopt(key), accept, one sendmsg/send of
// the input, one read of the 16-byte result. AES from FIPS-197, CMAC from
// RFC 4493.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

// Keeps a table indexed by descriptor number, and each hooked call looks its descriptor up there
// first: a hit is answered from the table, a miss goes on to the real libc function. A parent
// entry from socket gets its algorithm in bind and its key in setsockopt; accept copies it into an
// operation entry, where sending computes the result and read hands it out. close frees the entry.
enum { kAlgFamily = 38, kSolAlg = 279, kSetKey = 1, kMaxFds = 1024 };
// kNone must stay zero, so that the zero-filled static table starts with no descriptor claimed.
enum Kind { kNone, kEcbParent, kCmacParent, kEcbOp, kCmacOp };

struct Alg {
    enum Kind kind;
    uint8_t key[16];
    uint8_t out[16];
    // Set once out holds a result; read refuses until then.
    int have_out;
};
static struct Alg algs[kMaxFds];

// ---- AES-128 encryption ----
static uint8_t sbox[256];
// Walks p through the 255 nonzero field elements by multiplying by 3 while q is divided by 3, so q
// stays the inverse of p. The first pass gives p = 3, q = 0xf6 and sbox[3] = 0x7b.
static void make_sbox(void) {
    if (sbox[0]) return;
    uint8_t p = 1, q = 1;
    do {
        p = p ^ (uint8_t)(p << 1) ^ (p & 0x80 ? 0x1b : 0);
        q ^= q << 1;
        q ^= q << 2;
        q ^= q << 4;
        if (q & 0x80) q ^= 0x09;
        uint8_t x = q ^ (uint8_t)((q << 1) | (q >> 7)) ^ (uint8_t)((q << 2) | (q >> 6)) ^
                    (uint8_t)((q << 3) | (q >> 5)) ^ (uint8_t)((q << 4) | (q >> 4));
        sbox[p] = x ^ 0x63;
    } while (p != 1);
    // Zero has no inverse, so the loop never reaches it. Written last, this entry also marks the
    // table as built for the check at the top.
    sbox[0] = 0x63;
}
static uint8_t xtime(uint8_t x) { return (uint8_t)(x << 1) ^ (x & 0x80 ? 0x1b : 0); }

// The input is worked on in a local state and out is written only at the end, so in and out may be
// the same buffer; cmac relies on this.
static void aes128(const uint8_t key[16], const uint8_t in[16], uint8_t out[16]) {
    make_sbox();
    uint8_t rk[176], s[16];
    memcpy(rk, key, 16);
    uint8_t rcon = 1;
    // Expands the key to 11 round keys of 16 bytes, one 4-byte word at a time; the first word of
    // each round key gets the rotated, substituted and rcon treatment.
    for (int i = 16; i < 176; i += 4) {
        uint8_t t[4] = {rk[i - 4], rk[i - 3], rk[i - 2], rk[i - 1]};
        if (i % 16 == 0) {
            uint8_t u = t[0];
            t[0] = sbox[t[1]] ^ rcon;
            t[1] = sbox[t[2]];
            t[2] = sbox[t[3]];
            t[3] = sbox[u];
            rcon = xtime(rcon);
        }
        for (int j = 0; j < 4; ++j) rk[i + j] = rk[i - 16 + j] ^ t[j];
    }
    for (int i = 0; i < 16; ++i) s[i] = in[i] ^ rk[i];
    for (int r = 1; r <= 10; ++r) {
        uint8_t t[16];
        // State bytes lie column by column, so i % 4 is the row and sets the shift: t[1] comes
        // from s[5], t[13] from s[1].
        for (int i = 0; i < 16; ++i) t[i] = sbox[s[(i + 4 * (i % 4)) % 16]];  // SubBytes + ShiftRows
        if (r != 10)
            for (int c = 0; c < 4; ++c) {  // MixColumns
                // a0 keeps the first byte because a[0] is already overwritten when the last line
                // needs it.
                uint8_t *a = t + 4 * c, x = a[0] ^ a[1] ^ a[2] ^ a[3], a0 = a[0];
                a[0] ^= x ^ xtime(a[0] ^ a[1]);
                a[1] ^= x ^ xtime(a[1] ^ a[2]);
                a[2] ^= x ^ xtime(a[2] ^ a[3]);
                a[3] ^= x ^ xtime(a[3] ^ a0);
            }
        for (int i = 0; i < 16; ++i) s[i] = t[i] ^ rk[16 * r + i];
    }
    memcpy(out, s, 16);
}

// Doubles a 128-bit big-endian value in the CMAC field: a bit shifted out at the top is folded
// back as 0x87, so 80 00 .. 01 becomes 00 .. 00 85.
static void dbl(uint8_t b[16]) {
    uint8_t carry = b[0] & 0x80;
    for (int i = 0; i < 15; ++i) b[i] = (uint8_t)(b[i] << 1) | (b[i + 1] >> 7);
    b[15] = (uint8_t)(b[15] << 1) ^ (carry ? 0x87 : 0);
}

static void cmac(const uint8_t key[16], const uint8_t* m, size_t len, uint8_t out[16]) {
    uint8_t k1[16] = {0}, k2[16], x[16] = {0}, last[16] = {0};
    aes128(key, k1, k1);
    dbl(k1);
    memcpy(k2, k1, 16);
    dbl(k2);
    // Empty input still counts as one block, made wholly of padding.
    size_t n = len ? (len + 15) / 16 : 1;
    for (size_t b = 0; b + 1 < n; ++b) {
        for (int i = 0; i < 16; ++i) x[i] ^= m[16 * b + i];
        aes128(key, x, x);
    }
    // The last block holds 0 to 16 bytes: 40 bytes give n = 3 and rest = 8, so the 0x80 pad goes
    // to last[8] and k2 is used. A full last block takes k1 and no pad.
    size_t rest = len - 16 * (n - 1);
    memcpy(last, m + 16 * (n - 1), rest);
    if (rest == 16) {
        for (int i = 0; i < 16; ++i) last[i] ^= k1[i];
    } else {
        last[rest] = 0x80;
        for (int i = 0; i < 16; ++i) last[i] ^= k2[i];
    }
    for (int i = 0; i < 16; ++i) x[i] ^= last[i];
    aes128(key, x, out);
}

// ---- the socket calls ----
#define REAL(name, ...) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))(__VA_ARGS__)

static struct Alg* alg(int fd) { return fd >= 0 && fd < kMaxFds && algs[fd].kind != kNone ? &algs[fd] : 0; }

int socket(int domain, int type, int protocol) {
    if (domain != kAlgFamily) return REAL(socket, domain, type, protocol);
    // A real descriptor reserves the number, so the kernel cannot give it to another file while
    // the table uses it.
    int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd < 0 || fd >= kMaxFds) {
        if (fd >= 0) REAL(close, fd);
        errno = EMFILE;
        return -1;
    }
    // Wipes the key and result left by an earlier user of this number.
    memset(&algs[fd], 0, sizeof algs[fd]);
    algs[fd].kind = kEcbParent;  // bind says which
    return fd;
}

int bind(int fd, const struct sockaddr* sa, socklen_t len) {
    struct Alg* a = alg(fd);
    if (!a) return REAL(bind, fd, sa, len);
    // In struct sockaddr_alg the type string follows the 2-byte family, and the name follows 14
    // bytes of type and two 4-byte words: 2 + 14 + 4 + 4 = 24.
    const char* type = (const char*)sa + 2;
    const char* name = (const char*)sa + 24;
    if (!strcmp(type, "skcipher") && !strcmp(name, "ecb(aes)")) a->kind = kEcbParent;
    else if (!strcmp(type, "hash") && !strcmp(name, "cmac(aes)")) a->kind = kCmacParent;
    else {
        errno = ENOENT;
        return -1;
    }
    return 0;
}

int setsockopt(int fd, int level, int name, const void* val, socklen_t len) {
    struct Alg* a = alg(fd);
    if (!a) return REAL(setsockopt, fd, level, name, val, len);
    if (level != kSolAlg || name != kSetKey || len != 16) {
        errno = EINVAL;
        return -1;
    }
    memcpy(a->key, val, 16);
    return 0;
}

int accept(int fd, struct sockaddr* sa, socklen_t* len) {
    struct Alg* a = alg(fd);
    if (!a) return REAL(accept, fd, sa, len);
    int op = open("/dev/null", O_RDWR);
    if (op < 0 || op >= kMaxFds) {
        if (op >= 0) REAL(close, op);
        errno = EMFILE;
        return -1;
    }
    // The operation gets its own copy of the key, so rekeying or closing the parent later does not
    // affect it.
    algs[op] = *a;
    algs[op].kind = a->kind == kEcbParent ? kEcbOp : kCmacOp;
    algs[op].have_out = 0;
    return op;
}

// Treats each call's data as one complete message and overwrites the previous result. Parent
// descriptors are refused with EINVAL.
static ssize_t take(struct Alg* a, const uint8_t* data, size_t len) {
    if (a->kind == kEcbOp) {
        if (len != 16) {
            errno = EINVAL;
            return -1;
        }
        aes128(a->key, data, a->out);
    } else if (a->kind == kCmacOp) {
        cmac(a->key, data, len, a->out);
    } else {
        errno = EINVAL;
        return -1;
    }
    a->have_out = 1;
    return (ssize_t)len;
}

ssize_t sendmsg(int fd, const struct msghdr* m, int flags) {
    struct Alg* a = alg(fd);
    if (!a) return REAL(sendmsg, fd, m, flags);
    uint8_t buf[4096];
    size_t n = 0;
    for (size_t i = 0; i < m->msg_iovlen; ++i) {
        // Checked before each copy against the running total, so the pieces together may fill buf
        // but not pass it.
        if (n + m->msg_iov[i].iov_len > sizeof buf) {
            errno = EMSGSIZE;
            return -1;
        }
        memcpy(buf + n, m->msg_iov[i].iov_base, m->msg_iov[i].iov_len);
        n += m->msg_iov[i].iov_len;
    }
    return take(a, buf, n);
}

ssize_t send(int fd, const void* data, size_t len, int flags) {
    struct Alg* a = alg(fd);
    if (!a) return REAL(send, fd, data, len, flags);
    return take(a, data, len);
}

ssize_t read(int fd, void* buf, size_t len) {
    struct Alg* a = alg(fd);
    if (!a) return REAL(read, fd, buf, len);
    if (!a->have_out) {
        errno = EINVAL;
        return -1;
    }
    // A short read gets the leading bytes, and no read position is kept: reading again starts from
    // the first byte of the same result.
    size_t n = len < 16 ? len : 16;
    memcpy(buf, a->out, n);
    return (ssize_t)n;
}

int close(int fd) {
    // The entry is dropped before the real close, since the number may be reused as soon as the
    // kernel releases it.
    if (alg(fd)) algs[fd].kind = kNone;
    return REAL(close, fd);
}
