// Server side: the client domain of each RPCSEC_GSS pseudo-flavour, named
// after the mechanism and service, through which a call authenticated
// with that pseudo-flavour reaches its export rules.
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/kernel.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/sunrpc/gss_api.h>
#include <ulvek/sunrpc/svcauth.h>
#include "svcauth_gss.h"

namespace {

struct gss_auth_domain {
    auth_domain h;
    u32 pseudoflavor;
};

}  // namespace

extern "C" {

void svcauth_gss_domain_release(auth_domain* dom) {
    auto* gd = container_of(dom, gss_auth_domain, h);
    kfree(dom->name);
    kfree(gd);
}

int svcauth_gss_register_pseudoflavor(u32 pseudoflavor, const char* name) {
    auto* gd = static_cast<gss_auth_domain*>(kzalloc(sizeof(gss_auth_domain), GFP_KERNEL));
    if (!gd) return -ENOMEM;
    kref_init(&gd->h.refs);
    gd->h.name = kstrdup(name, GFP_KERNEL);
    if (!gd->h.name) {
        kfree(gd);
        return -ENOMEM;
    }
    gd->h.flavour = &svcauthops_gss;
    gd->pseudoflavor = pseudoflavor;
    auth_domain* found = auth_domain_lookup(name, &gd->h);
    if (found != &gd->h) {
        // Already registered: keep the old one as it was.
        kfree(gd->h.name);
        kfree(gd);
        auth_domain_put(found);
    }
    return 0;
}
EXPORT_SYMBOL(svcauth_gss_register_pseudoflavor);

u32 svcauth_gss_flavor(auth_domain* dom) { return container_of(dom, gss_auth_domain, h)->pseudoflavor; }
EXPORT_SYMBOL(svcauth_gss_flavor);

}  // extern "C"
