// Socket-option ranges: filtering modules own ranges of IP-level option
// numbers, and the IP option calls hand them the options they do not know.
#include "nf_internal.h"

#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/module.h>
#include <ulvek/mutex.h>

namespace {

DEFINE_MUTEX(nf_sockopt_mutex);  // guards: nf_sockopts
LIST_HEAD(nf_sockopts);

bool overlap(int min1, int max1, int min2, int max2) { return max1 > min2 && min1 < max2; }

// The range of the family covering the option, with a reference on its
// owner; an error pointer otherwise.
nf_sockopt_range* nf_sockopt_find(u8 pf, int val, bool get) {
    mutex_guard guard(&nf_sockopt_mutex);
    nf_sockopt_range* ops;
    list_for_each_entry(ops, &nf_sockopts, link) {
        if (ops->pf != pf) continue;
        if (!try_module_get(ops->owner)) break;
        bool in = get ? val >= ops->get_optmin && val < ops->get_optmax
                      : val >= ops->set_optmin && val < ops->set_optmax;
        if (in) return ops;
        module_put(ops->owner);
    }
    return static_cast<nf_sockopt_range*>(ERR_PTR(-ENOPROTOOPT));
}

}  // namespace

int nf_register_sockopt(nf_sockopt_range* reg) {
    mutex_guard guard(&nf_sockopt_mutex);
    nf_sockopt_range* ops;
    list_for_each_entry(ops, &nf_sockopts, link) {
        if (ops->pf != reg->pf) continue;
        if (overlap(ops->set_optmin, ops->set_optmax, reg->set_optmin, reg->set_optmax) ||
            overlap(ops->get_optmin, ops->get_optmax, reg->get_optmin, reg->get_optmax))
            return -EBUSY;
    }
    list_add(&reg->link, &nf_sockopts);
    return 0;
}
EXPORT_SYMBOL(nf_register_sockopt);

void nf_unregister_sockopt(nf_sockopt_range* reg) {
    mutex_guard guard(&nf_sockopt_mutex);
    list_del(&reg->link);
}
EXPORT_SYMBOL(nf_unregister_sockopt);

int nf_setsockopt(sock* sk, u8 pf, int val, char* opt, unsigned len) {
    nf_sockopt_range* ops = nf_sockopt_find(pf, val, false);
    if (IS_ERR(ops)) return static_cast<int>(PTR_ERR(ops));
    int ret = ops->set(sk, val, opt, len);
    module_put(ops->owner);
    return ret;
}
EXPORT_SYMBOL(nf_setsockopt);

int nf_getsockopt(sock* sk, u8 pf, int val, char* opt, int* len) {
    nf_sockopt_range* ops = nf_sockopt_find(pf, val, true);
    if (IS_ERR(ops)) return static_cast<int>(PTR_ERR(ops));
    int ret = ops->get(sk, val, opt, len);
    module_put(ops->owner);
    return ret;
}
EXPORT_SYMBOL(nf_getsockopt);
