// A register-file device behind a register-map transport: every write's
// bytes are logged and land in the register image, reads come from it.
// Addresses are big-endian over reg_bytes; flag bits are stripped.
#pragma once

#include <ulvek/errno.h>
#include <ulvek/regmap.h>
#include <ulvek/string.h>

struct regfile {
    static constexpr int kLog = 8;
    unsigned reg_bytes = 1, pad_bytes = 0, val_bytes = 1;
    u8 flag_mask = 0;      // address bits that are read/write flags
    unsigned fail_reg = ~0u;  // reads of this register fail
    u8 image[1024] = {};
    int writes = 0, reads = 0;
    u8 log[kLog][40] = {};
    size_t log_len[kLog] = {};

    unsigned addr(const void* buf) const {
        auto* b = static_cast<const u8*>(buf);
        unsigned a = 0;
        for (unsigned i = 0; i < reg_bytes; i++) a = (a << 8) | (i ? b[i] : (b[0] & ~flag_mask));
        return a;
    }
    // The bytes of write n, compared with an expected list.
    template <typename... B>
    bool wrote(int n, B... bytes) const {
        const u8 want[] = {static_cast<u8>(bytes)...};
        if (n >= writes || n >= kLog || log_len[n] != sizeof want) return false;
        return memcmp(log[n], want, sizeof want) == 0;
    }
    void reset_counts() { writes = reads = 0; }

    static int write(void* ctx, const void* data, size_t count) {
        auto* rf = static_cast<regfile*>(ctx);
        if (rf->writes < kLog) {
            size_t n = count < sizeof rf->log[0] ? count : sizeof rf->log[0];
            memcpy(rf->log[rf->writes], data, n);
            rf->log_len[rf->writes] = count;
        }
        rf->writes++;
        size_t hdr = rf->reg_bytes + rf->pad_bytes;
        if (count < hdr) return -EINVAL;
        size_t at = rf->addr(data) * rf->val_bytes;
        if (at + count - hdr > sizeof rf->image) return -EIO;
        memcpy(rf->image + at, static_cast<const u8*>(data) + hdr, count - hdr);
        return 0;
    }
    static int read(void* ctx, const void* reg, size_t, void* val, size_t val_size) {
        auto* rf = static_cast<regfile*>(ctx);
        rf->reads++;
        unsigned a = rf->addr(reg);
        if (a == rf->fail_reg) return -EIO;
        size_t at = a * rf->val_bytes;
        if (at + val_size > sizeof rf->image) return -EIO;
        memcpy(val, rf->image + at, val_size);
        return 0;
    }
};

// Reads and writes, no gather: multi-register writes are linearised.
constexpr regmap_transport regfile_bus = {
    .write = regfile::write,
    .read = regfile::read,
};
