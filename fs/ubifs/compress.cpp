// UBIFS compressors: none, LZO and zlib, by the type each data node records.
#include <ulvek/errno.h>
#include <ulvek/lzo.h>
#include <ulvek/printk.h>
#include <ulvek/string.h>

#include "ubifs.h"

namespace {

struct ubifs_compressor {
    int compr_type;
    const char* name;
    bool present;
};

// zlib data waits for the deflate compressor of the crypto layer.
constexpr ubifs_compressor compressors[UBIFS_COMPR_TYPES_CNT] = {
    {UBIFS_COMPR_NONE, "none", true},
    {UBIFS_COMPR_LZO, "lzo", true},
    {UBIFS_COMPR_ZLIB, "zlib", false},
};

}  // namespace

bool ubifs_compr_present(int type) {
    return type >= 0 && type < UBIFS_COMPR_TYPES_CNT && compressors[type].present;
}

const char* ubifs_compr_name(int type) {
    return type >= 0 && type < UBIFS_COMPR_TYPES_CNT ? compressors[type].name : "unknown";
}

int ubifs_decompress(const void* in_buf, int in_len, void* out_buf, int* out_len, int compr_type) {
    if (compr_type < 0 || compr_type >= UBIFS_COMPR_TYPES_CNT) {
        ubifs_err(nullptr, "invalid compression type %d", compr_type);
        return -EINVAL;
    }
    const ubifs_compressor* compr = &compressors[compr_type];
    if (!compr->present) {
        ubifs_err(nullptr, "%s compression is not compiled in", compr->name);
        return -EINVAL;
    }
    if (compr_type == UBIFS_COMPR_NONE) {
        if (in_len > *out_len) return -EINVAL;
        memcpy(out_buf, in_buf, in_len);
        *out_len = in_len;
        return 0;
    }
    unsigned long len = *out_len;
    int err = lzo1x_decompress_safe(static_cast<const u8*>(in_buf), in_len, static_cast<u8*>(out_buf), &len);
    if (err != LZO_E_OK) {
        ubifs_err(nullptr, "cannot decompress %d bytes, compressor %s, error %d", in_len, compr->name, err);
        return -EINVAL;
    }
    *out_len = static_cast<int>(len);
    return 0;
}
