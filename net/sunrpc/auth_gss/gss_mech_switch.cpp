// The mechanism registry: mechanism modules register here, and RPCSEC_GSS
// finds them by name, object identifier or pseudo-flavour, loading the
// module on demand. Every mechanism handed out pins its module.
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/kernel.h>
#include <ulvek/kmod.h>
#include <ulvek/module.h>
#include <ulvek/oid_registry.h>
#include <ulvek/slab.h>
#include <ulvek/spinlock.h>
#include <ulvek/string.h>
#include <ulvek/sunrpc/gss_api.h>
#include <ulvek/sunrpc/msg_prot.h>

namespace {

constinit list_link registered_mechs = {&registered_mechs, &registered_mechs};
constinit DEFINE_SPINLOCK(registered_mechs_lock);

void free_domain_names(gss_mech* gm, int n) {
    for (int i = 0; i < n; i++) {
        kfree(gm->pseudoflavors[i].auth_domain_name);
        gm->pseudoflavors[i].auth_domain_name = nullptr;
    }
}

// Pins the mechanism, or none when its module is on its way out.
gss_mech* try_get(gss_mech* gm) { return try_module_get(gm->owner) ? gm : nullptr; }

bool lists_pseudoflavor(const gss_mech* gm, u32 pf) {
    for (int i = 0; i < gm->pseudoflavor_count; i++)
        if (gm->pseudoflavors[i].pseudoflavor == pf) return true;
    return false;
}

template <typename Pred>
gss_mech* find_mech(Pred pred) {
    gss_mech* found = nullptr;
    spin_lock(&registered_mechs_lock);
    gss_mech* gm;
    list_for_each_entry(gm, &registered_mechs, link) {
        if (pred(gm)) {
            found = try_get(gm);
            break;
        }
    }
    spin_unlock(&registered_mechs_lock);
    return found;
}

gss_mech* find_by_name(const char* name) {
    return find_mech([name](gss_mech* gm) { return strcmp(gm->name, name) == 0; });
}
gss_mech* find_by_pseudoflavor(u32 pf) {
    return find_mech([pf](gss_mech* gm) { return lists_pseudoflavor(gm, pf); });
}

}  // namespace

extern "C" {

int gss_mech_register(gss_mech* gm) {
    for (int i = 0; i < gm->pseudoflavor_count; i++) {
        gss_pseudoflavor_desc* pf = &gm->pseudoflavors[i];
        pf->auth_domain_name = kasprintf(GFP_KERNEL, "gss/%s", pf->name);
        int err = pf->auth_domain_name ? svcauth_gss_register_pseudoflavor(pf->pseudoflavor,
                                                                           pf->auth_domain_name)
                                       : -ENOMEM;
        if (err) {
            free_domain_names(gm, i + 1);
            return err;
        }
    }
    spin_lock(&registered_mechs_lock);
    list_add(&gm->link, &registered_mechs);
    spin_unlock(&registered_mechs_lock);
    return 0;
}
EXPORT_SYMBOL(gss_mech_register);

void gss_mech_unregister(gss_mech* gm) {
    spin_lock(&registered_mechs_lock);
    list_del(&gm->link);
    spin_unlock(&registered_mechs_lock);
    free_domain_names(gm, gm->pseudoflavor_count);
}
EXPORT_SYMBOL(gss_mech_unregister);

gss_mech* gss_mech_get(gss_mech* gm) {
    __module_get(gm->owner);
    return gm;
}
EXPORT_SYMBOL(gss_mech_get);

void gss_mech_put(gss_mech* gm) {
    if (gm) module_put(gm->owner);
}
EXPORT_SYMBOL(gss_mech_put);

gss_mech* gss_mech_get_by_name(const char* name) {
    gss_mech* gm = find_by_name(name);
    if (gm) return gm;
    ignore_result(__request_module(true, "rpc-auth-gss-%s", name));
    return find_by_name(name);
}
EXPORT_SYMBOL(gss_mech_get_by_name);

gss_mech* gss_mech_get_by_OID(const rpcsec_gss_oid* oid) {
    char text[32];
    if (sprint_oid(oid->data, oid->len, text, sizeof(text)) < 0) return nullptr;
    ignore_result(__request_module(true, "rpc-auth-gss-%s", text));
    return find_mech([oid](gss_mech* gm) {
        return gm->oid.len == oid->len && memcmp(gm->oid.data, oid->data, oid->len) == 0;
    });
}
EXPORT_SYMBOL(gss_mech_get_by_OID);

gss_mech* gss_mech_get_by_pseudoflavor(u32 pf) {
    gss_mech* gm = find_by_pseudoflavor(pf);
    if (gm) return gm;
    ignore_result(__request_module(true, "rpc-auth-gss-%u", pf));
    return find_by_pseudoflavor(pf);
}
EXPORT_SYMBOL(gss_mech_get_by_pseudoflavor);

u32 gss_svc_to_pseudoflavor(gss_mech* gm, u32 qop, u32 service) {
    for (int i = 0; i < gm->pseudoflavor_count; i++)
        if (gm->pseudoflavors[i].qop == qop && gm->pseudoflavors[i].service == service)
            return gm->pseudoflavors[i].pseudoflavor;
    return RPC_AUTH_MAXFLAVOR;
}
EXPORT_SYMBOL(gss_svc_to_pseudoflavor);

u32 gss_pseudoflavor_to_service(gss_mech* gm, u32 pf) {
    for (int i = 0; i < gm->pseudoflavor_count; i++)
        if (gm->pseudoflavors[i].pseudoflavor == pf) return gm->pseudoflavors[i].service;
    return 0;
}
EXPORT_SYMBOL(gss_pseudoflavor_to_service);

char* gss_service_to_auth_domain_name(gss_mech* gm, u32 service) {
    for (int i = 0; i < gm->pseudoflavor_count; i++)
        if (gm->pseudoflavors[i].service == service) return gm->pseudoflavors[i].auth_domain_name;
    return nullptr;
}
EXPORT_SYMBOL(gss_service_to_auth_domain_name);

int gss_mech_list_pseudoflavors(u32* array, int size) {
    int n = 0;
    spin_lock(&registered_mechs_lock);
    gss_mech* gm;
    list_for_each_entry(gm, &registered_mechs, link) {
        for (int i = 0; i < gm->pseudoflavor_count; i++) {
            if (n >= size) {
                spin_unlock(&registered_mechs_lock);
                return -ENOMEM;
            }
            array[n++] = gm->pseudoflavors[i].pseudoflavor;
        }
    }
    spin_unlock(&registered_mechs_lock);
    return n;
}

u32 gss_mech_info2flavor(rpcsec_gss_info* info) {
    gss_mech* gm = gss_mech_get_by_OID(&info->oid);
    if (!gm) return RPC_AUTH_MAXFLAVOR;
    const u32 pf = gss_svc_to_pseudoflavor(gm, info->qop, info->service);
    gss_mech_put(gm);
    return pf;
}

int gss_mech_flavor2info(u32 pf, rpcsec_gss_info* info) {
    gss_mech* gm = gss_mech_get_by_pseudoflavor(pf);
    if (!gm) return -ENOENT;
    int ret = -ENOENT;
    for (int i = 0; i < gm->pseudoflavor_count; i++) {
        if (gm->pseudoflavors[i].pseudoflavor != pf) continue;
        info->oid.len = gm->oid.len;
        memcpy(info->oid.data, gm->oid.data, gm->oid.len);
        info->qop = gm->pseudoflavors[i].qop;
        info->service = gm->pseudoflavors[i].service;
        ret = 0;
        break;
    }
    gss_mech_put(gm);
    return ret;
}

int gss_import_sec_context(const void* bytes, size_t len, gss_mech* gm, gss_sec_context** slot,
                           u32* endtime, gfp_t gfp) {
    *slot = static_cast<gss_sec_context*>(kzalloc(sizeof(gss_sec_context), gfp));
    if (!*slot) return -ENOMEM;
    (*slot)->mech = gss_mech_get(gm);
    return gm->ops->import_sec_context(bytes, len, *slot, endtime, gfp);
}
EXPORT_SYMBOL(gss_import_sec_context);

u32 gss_delete_sec_context(gss_sec_context** slot) {
    gss_sec_context* ctx = *slot;
    if (!ctx) return GSS_S_NO_CONTEXT;
    if (ctx->mech_data) ctx->mech->ops->delete_sec_context(ctx->mech_data);
    gss_mech_put(ctx->mech);
    kfree(ctx);
    *slot = nullptr;
    return GSS_S_COMPLETE;
}
EXPORT_SYMBOL(gss_delete_sec_context);

u32 gss_get_mic(gss_sec_context* ctx, xdr_buf* message, xdr_netobj* mic) {
    return ctx->mech->ops->get_mic(ctx, message, mic);
}
EXPORT_SYMBOL(gss_get_mic);

u32 gss_verify_mic(gss_sec_context* ctx, xdr_buf* message, xdr_netobj* mic) {
    return ctx->mech->ops->verify_mic(ctx, message, mic);
}
EXPORT_SYMBOL(gss_verify_mic);

u32 gss_wrap(gss_sec_context* ctx, int offset, xdr_buf* buf, page** inpages) {
    return ctx->mech->ops->wrap(ctx, offset, buf, inpages);
}
EXPORT_SYMBOL(gss_wrap);

u32 gss_unwrap(gss_sec_context* ctx, int offset, xdr_buf* buf) {
    return ctx->mech->ops->unwrap(ctx, offset, buf);
}
EXPORT_SYMBOL(gss_unwrap);

}  // extern "C"
