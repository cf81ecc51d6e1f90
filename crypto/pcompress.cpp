// The partial-compressor kind: a front end for streaming compressors that
// loadable providers may register. The handle is the bare transform with
// the algorithm's context behind it; the operations stay in the provider's
// record and are reached through crypto_pcomp_alg. The three entry points
// are exported because the providers and users of this kind are modules.
#include <ulvek/export.h>
#include <ulvek/seq_file.h>

#include "internal.h"

namespace {

unsigned crypto_pcomp_extsize(crypto_alg* alg) { return alg->ctxsize; }

int crypto_pcomp_init(crypto_tfm*, u32, u32) { return 0; }

int crypto_pcomp_init_tfm(crypto_tfm*) { return 0; }

void crypto_pcomp_show(seq_file* m, crypto_alg*) { seq_printf(m, "type         : pcomp\n"); }

int crypto_pcomp_report(skbuff* skb, crypto_alg*) {
    char rpcomp[CRYPTO_REPORT_NAME] = {};
    crypto_report_name(rpcomp, "pcomp");
    return crypto_report_put(skb, CRYPTOCFGA_REPORT_COMPRESS, rpcomp, sizeof rpcomp);
}

}  // namespace

const crypto_type crypto_pcomp_type = {
    .ctxsize = nullptr,
    .extsize = crypto_pcomp_extsize,
    .init = crypto_pcomp_init,
    .init_tfm = crypto_pcomp_init_tfm,
    .show = crypto_pcomp_show,
    .report = crypto_pcomp_report,
    .lookup = nullptr,
    .type_code = CRYPTO_ALG_TYPE_PCOMPRESS,
    .mask_clear = ~CRYPTO_ALG_TYPE_MASK,
    .mask_set = CRYPTO_ALG_TYPE_MASK,
    .header_size = 0,
};

crypto_pcomp* crypto_alloc_pcomp(const char* name, u32 type, u32 mask) {
    return static_cast<crypto_pcomp*>(crypto_alloc_tfm(name, &crypto_pcomp_type, type, mask));
}

int crypto_register_pcomp(pcomp_alg* alg) {
    alg->base.type = &crypto_pcomp_type;
    alg->base.flags |= CRYPTO_ALG_TYPE_PCOMPRESS;
    return crypto_register_alg(&alg->base);
}

int crypto_unregister_pcomp(pcomp_alg* alg) { return crypto_unregister_alg(&alg->base); }

EXPORT_SYMBOL(crypto_alloc_pcomp);
EXPORT_SYMBOL(crypto_register_pcomp);
EXPORT_SYMBOL(crypto_unregister_pcomp);
