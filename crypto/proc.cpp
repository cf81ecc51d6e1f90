// /proc/crypto: every registry entry in list order, with the lines its
// kind prints.
#include <ulvek/init.h>
#include <ulvek/module.h>
#include <ulvek/proc_fs.h>
#include <ulvek/seq_file.h>

#include "internal.h"

namespace {

void* c_start(seq_file*, loff_t* pos) {
    down_read(&crypto_alg_sem);
    return seq_list_start(&crypto_alg_list, *pos);
}

void* c_next(seq_file*, void* p, loff_t* pos) { return seq_list_next(p, &crypto_alg_list, pos); }

void c_stop(seq_file*, void*) { up_read(&crypto_alg_sem); }

int c_show(seq_file* m, void* p) {
    crypto_alg* alg = list_entry(static_cast<list_link*>(p), crypto_alg, alg_list);
    seq_printf(m, "name         : %s\n", alg->name);
    seq_printf(m, "driver       : %s\n", alg->driver);
    seq_printf(m, "module       : %s\n", alg->owner ? alg->owner->name : "kernel");
    seq_printf(m, "priority     : %d\n", alg->priority);
    seq_printf(m, "refcnt       : %d\n", atomic_read(&alg->refcnt));
    seq_printf(m, "selftest     : %s\n", (alg->flags & CRYPTO_ALG_TESTED) ? "passed" : "unknown");
    if (alg->flags & CRYPTO_ALG_LARVAL) {
        seq_printf(m, "type         : larval\n");
        seq_printf(m, "flags        : 0x%x\n", alg->flags);
    } else if (alg->type && alg->type->show) {
        alg->type->show(m, alg);
    } else {
        switch (alg->flags & (CRYPTO_ALG_TYPE_MASK | CRYPTO_ALG_LARVAL)) {
        case CRYPTO_ALG_TYPE_CIPHER:
            seq_printf(m, "type         : cipher\n");
            seq_printf(m, "blocksize    : %u\n", alg->blocksize);
            seq_printf(m, "min keysize  : %u\n", alg->ops.cipher.min_keysize);
            seq_printf(m, "max keysize  : %u\n", alg->ops.cipher.max_keysize);
            break;
        case CRYPTO_ALG_TYPE_COMPRESS: seq_printf(m, "type         : compression\n"); break;
        default: seq_printf(m, "type         : unknown\n"); break;
        }
    }
    seq_putc(m, '\n');
    return 0;
}

constexpr seq_operations crypto_seq_ops = {
    .start = c_start,
    .stop = c_stop,
    .next = c_next,
    .show = c_show,
};

int crypto_info_open(inode*, file* f) { return seq_open(f, &crypto_seq_ops); }

constexpr file_operations proc_crypto_ops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = crypto_info_open,
    .release = seq_release,
};

// Runs before every algorithm of the image registers, then registers them.
int __init crypto_algapi_init() {
    proc_create("crypto", 0, nullptr, &proc_crypto_ops);
    crypto_generic_algs_init();
    return 0;
}
device_initcall(crypto_algapi_init);

}  // namespace
