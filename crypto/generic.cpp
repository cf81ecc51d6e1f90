// The image's own algorithms and templates, registered once /proc/crypto
// exists, in the order lookups among equals and /proc/crypto reflect.
#include <ulvek/bug.h>
#include <ulvek/init.h>

#include "generic.h"
#include "internal.h"

namespace {

constexpr initcall_t providers[] = {
    md4_mod_init,
    md5_mod_init,
    sha1_generic_mod_init,
    sha256_generic_mod_init,
    des_generic_mod_init,
    aes_init,
    arc4_init,
    deflate_mod_init,
    crc32c_mod_init,
    lzo_mod_init,
    krng_mod_init,
    crypto_ecb_module_init,
    crypto_ctr_module_init,
    hmac_module_init,
    crypto_cmac_module_init,
    chainiv_module_init,
    eseqiv_module_init,
    seqiv_module_init,
    crypto_ccm_module_init,
};

}  // namespace

void __init crypto_generic_algs_init() {
    for (initcall_t init : providers) WARN_ON(init());
}
