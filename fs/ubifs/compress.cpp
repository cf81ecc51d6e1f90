// UBIFS compressors: none, LZO and zlib (raw deflate), through the crypto
// layer's "lzo" and "deflate" compressors, by the type each data node
// records.
#include <ulvek/crypto.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/mutex.h>
#include <ulvek/printk.h>
#include <ulvek/string.h>

#include "ubifs.h"

namespace {

// Keeps one record per compression type in a table indexed by that type, and packs or unpacks
// buffers with the record's crypto transform. ubifs_compressors_init allocates the transforms and
// fills the table, so it must succeed before any buffer is handled; ubifs_compressors_exit frees
// the transforms. The users of a type share its one transform, so calls into it run under the
// record's mutexes, where a null mutex means that no lock is taken. Compression falls back to a
// plain copy, while decompression returns an error.
struct ubifs_compressor {
    int compr_type;
    crypto_comp* cc;
    mutex* comp_mutex;    // guards: the transform's state while compressing
    mutex* decomp_mutex;  // guards: the transform's state while decompressing
    const char* name;
    const char* capi_name;
};

DEFINE_MUTEX(lzo_mutex);
DEFINE_MUTEX(deflate_mutex);
DEFINE_MUTEX(inflate_mutex);

constinit ubifs_compressor none_compr = {UBIFS_COMPR_NONE, nullptr, nullptr, nullptr, "none", ""};
constinit ubifs_compressor lzo_compr = {UBIFS_COMPR_LZO, nullptr, &lzo_mutex, nullptr, "lzo", "lzo"};
constinit ubifs_compressor zlib_compr = {UBIFS_COMPR_ZLIB, nullptr, &deflate_mutex, &inflate_mutex, "zlib",
                                         "deflate"};
constinit ubifs_compressor* ubifs_compressors[UBIFS_COMPR_TYPES_CNT] = {};

// A failed allocation leaves an error pointer in cc, which is replaced with null so that
// compr_exit does not try to free it. The record enters the table last, so a compressor that
// failed here is not put there.
int compr_init(ubifs_compressor* compr) {
    if (compr->capi_name) {
        compr->cc = crypto_alloc_comp(compr->capi_name, 0, 0);
        if (IS_ERR(compr->cc)) {
            long err = PTR_ERR(compr->cc);
            compr->cc = nullptr;
            ubifs_err(nullptr, "cannot initialize compressor %s, error %ld", compr->name, err);
            return static_cast<int>(err);
        }
    }
    ubifs_compressors[compr->compr_type] = compr;
    return 0;
}

// cc is cleared after the free, so a second call frees nothing.
void compr_exit(ubifs_compressor* compr) {
    if (compr->capi_name && compr->cc) crypto_free_comp(compr->cc);
    compr->cc = nullptr;
}

}  // namespace

bool ubifs_compr_present(int type) {
    return type >= 0 && type < UBIFS_COMPR_TYPES_CNT && ubifs_compressors[type] &&
           ubifs_compressors[type]->capi_name;
}

const char* ubifs_compr_name(int type) {
    return type >= 0 && type < UBIFS_COMPR_TYPES_CNT && ubifs_compressors[type] ? ubifs_compressors[type]->name
                                                                                : "unknown";
}

// *out_len is the room in out_buf on entry and the result's length on return. *compr_type is
// rewritten when the data stays plain, so the caller must store the type that comes back. On entry
// it must be a valid table index, and out_buf must have room for in_len bytes, because the
// fallback copies them all.
void ubifs_compress(const void* in_buf, int in_len, void* out_buf, int* out_len, int* compr_type) {
    ubifs_compressor* compr = ubifs_compressors[*compr_type];
    if (*compr_type == UBIFS_COMPR_NONE || !compr || in_len < UBIFS_MIN_COMPR_LEN) goto no_compr;
    {
        unsigned dlen = static_cast<unsigned>(*out_len);
        if (compr->comp_mutex) mutex_lock(compr->comp_mutex);
        int err = crypto_comp_compress(compr->cc, static_cast<const u8*>(in_buf), in_len,
                                       static_cast<u8*>(out_buf), &dlen);
        if (compr->comp_mutex) mutex_unlock(compr->comp_mutex);
        if (err) {
            ubifs_warn(nullptr, "cannot compress %d bytes, compressor %s, error %d, leave data uncompressed",
                       in_len, compr->name, err);
            goto no_compr;
        }
        // Uncompressed data reads faster: keep compression only if it saves.
        if (in_len - static_cast<int>(dlen) < UBIFS_MIN_COMPRESS_DIFF) goto no_compr;
        *out_len = static_cast<int>(dlen);
        return;
    }
no_compr:
    memcpy(out_buf, in_buf, in_len);
    *out_len = in_len;
    *compr_type = UBIFS_COMPR_NONE;
}

// *out_len is the room in out_buf on entry and the unpacked length on success; an error leaves it
// unchanged. The type is range-checked before it indexes the table, as it can come from a damaged
// node.
int ubifs_decompress(const void* in_buf, int in_len, void* out_buf, int* out_len, int compr_type) {
    if (compr_type < 0 || compr_type >= UBIFS_COMPR_TYPES_CNT) {
        ubifs_err(nullptr, "invalid compression type %d", compr_type);
        return -EINVAL;
    }
    ubifs_compressor* compr = ubifs_compressors[compr_type];
    if (!compr || !compr->capi_name) {
        ubifs_err(nullptr, "%s compression is not compiled in", ubifs_compr_name(compr_type));
        return -EINVAL;
    }
    if (compr_type == UBIFS_COMPR_NONE) {
        if (in_len > *out_len) return -EINVAL;
        memcpy(out_buf, in_buf, in_len);
        *out_len = in_len;
        return 0;
    }
    unsigned dlen = static_cast<unsigned>(*out_len);
    if (compr->decomp_mutex) mutex_lock(compr->decomp_mutex);
    int err = crypto_comp_decompress(compr->cc, static_cast<const u8*>(in_buf), in_len, static_cast<u8*>(out_buf),
                                     &dlen);
    if (compr->decomp_mutex) mutex_unlock(compr->decomp_mutex);
    if (err) {
        ubifs_err(nullptr, "cannot decompress %d bytes, compressor %s, error %d", in_len, compr->name, err);
        return err;
    }
    *out_len = static_cast<int>(dlen);
    return 0;
}

// If the second transform fails the first is freed again, so the caller has nothing to undo.
int ubifs_compressors_init() {
    int err = compr_init(&lzo_compr);
    if (err) return err;
    err = compr_init(&zlib_compr);
    if (err) {
        compr_exit(&lzo_compr);
        return err;
    }
    ubifs_compressors[UBIFS_COMPR_NONE] = &none_compr;
    return 0;
}

void ubifs_compressors_exit() {
    compr_exit(&lzo_compr);
    compr_exit(&zlib_compr);
}
