// GSS mechanisms as RPCSEC_GSS sees them: the registry through which the
// flavour finds a mechanism by name, object identifier or pseudo-flavour,
// the operations a mechanism module provides, and the framing of tokens.
#pragma once

#include <ulvek/list.h>
#include <ulvek/types.h>
#include <ulvek/gfp.h>
#include <ulvek/sunrpc/xdr.h>

struct module;
struct page;
struct svc_rqst;

constexpr u32 GSS_OID_MAX_LEN = 32;

// GSS major statuses the callers act on.
constexpr u32 GSS_S_COMPLETE = 0;
constexpr u32 GSS_S_CONTINUE_NEEDED = 1;
constexpr u32 GSS_S_BAD_SIG = 0x00060000;
constexpr u32 GSS_S_NO_CONTEXT = 0x00080000;
constexpr u32 GSS_S_DEFECTIVE_TOKEN = 0x00090000;
constexpr u32 GSS_S_CONTEXT_EXPIRED = 0x000C0000;
constexpr u32 GSS_S_FAILURE = 0x000D0000;

// Token header check results.
constexpr u32 G_WRONG_MECH = 0x861B6D0B;
constexpr u32 G_BAD_TOK_HEADER = 0x861B6D0C;

// RPCSEC_GSS services.
constexpr u32 RPC_GSS_SVC_NONE = 1;
constexpr u32 RPC_GSS_SVC_INTEGRITY = 2;
constexpr u32 RPC_GSS_SVC_PRIVACY = 3;

struct xdr_netobj {
    u32 len;
    u8* data;
};

struct rpcsec_gss_oid {
    u32 len;
    u8 data[GSS_OID_MAX_LEN];
};

// The triple that security negotiation exchanges.
struct rpcsec_gss_info {
    rpcsec_gss_oid oid;
    u32 qop;
    u32 service;
};
using gss_sec_info = rpcsec_gss_info;

struct gss_mech;

struct gss_sec_context {
    gss_mech* mech;
    void* mech_data;
};

struct gss_mech_ops {
    int (*import_sec_context)(const void* bytes, size_t len, gss_sec_context* ctx, u32* endtime,
                              gfp_t gfp);
    u32 (*get_mic)(gss_sec_context* ctx, xdr_buf* message, xdr_netobj* mic);
    u32 (*verify_mic)(gss_sec_context* ctx, xdr_buf* message, xdr_netobj* mic);
    u32 (*wrap)(gss_sec_context* ctx, int offset, xdr_buf* buf, page** inpages);
    u32 (*unwrap)(gss_sec_context* ctx, int offset, xdr_buf* buf);
    void (*delete_sec_context)(void* mech_data);
};

struct gss_pseudoflavor_desc {
    u32 pseudoflavor;
    u32 qop;
    u32 service;
    const char* name;
    char* auth_domain_name;
};

struct gss_mech {
    list_link link;
    module* owner;
    rpcsec_gss_oid oid;
    const char* name;
    const gss_mech_ops* ops;
    int pseudoflavor_count;
    gss_pseudoflavor_desc* pseudoflavors;
    const char* upcall_enctypes;
};

extern "C" {
int gss_mech_register(gss_mech* mech);
void gss_mech_unregister(gss_mech* mech);
gss_mech* gss_mech_get(gss_mech* mech);
void gss_mech_put(gss_mech* mech);
gss_mech* gss_mech_get_by_name(const char* name);
gss_mech* gss_mech_get_by_OID(const rpcsec_gss_oid* oid);
gss_mech* gss_mech_get_by_pseudoflavor(u32 pseudoflavor);
u32 gss_svc_to_pseudoflavor(gss_mech* mech, u32 qop, u32 service);
u32 gss_pseudoflavor_to_service(gss_mech* mech, u32 pseudoflavor);
char* gss_service_to_auth_domain_name(gss_mech* mech, u32 service);
int gss_mech_list_pseudoflavors(u32* array, int size);
u32 gss_mech_info2flavor(rpcsec_gss_info* info);
int gss_mech_flavor2info(u32 pseudoflavor, rpcsec_gss_info* info);

int gss_import_sec_context(const void* bytes, size_t len, gss_mech* mech, gss_sec_context** slot,
                           u32* endtime, gfp_t gfp);
u32 gss_delete_sec_context(gss_sec_context** slot);
u32 gss_get_mic(gss_sec_context* ctx, xdr_buf* message, xdr_netobj* mic);
u32 gss_verify_mic(gss_sec_context* ctx, xdr_buf* message, xdr_netobj* mic);
u32 gss_wrap(gss_sec_context* ctx, int offset, xdr_buf* buf, page** inpages);
u32 gss_unwrap(gss_sec_context* ctx, int offset, xdr_buf* buf);

// Mechanism-independent token framing.
int g_token_size(const rpcsec_gss_oid* mech, unsigned body_size);
void g_make_token_header(const rpcsec_gss_oid* mech, int body_size, u8** buf);
u32 g_verify_token_header(const rpcsec_gss_oid* mech, int* body_size, u8** buf_in, int toksize);

// Server side: one client domain per pseudo-flavour.
int svcauth_gss_register_pseudoflavor(u32 pseudoflavor, const char* name);
// The principal of the context an RPCSEC_GSS request runs under; null for
// other requests and contexts that named none. Valid while the request is.
const char* svc_gss_principal(svc_rqst* rqstp);
}
