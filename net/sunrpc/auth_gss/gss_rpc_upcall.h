// The gss-proxy client as the RPCSEC_GSS server uses it.
#pragma once

#include <ulvek/sunrpc/gss_api.h>
#include <ulvek/sunrpc/svc.h>

struct net;
struct sunrpc_net;

struct gssp_upcall_data {
    xdr_netobj in_handle;
    // The token where it arrived: the request's pages, from an offset in
    // the first (it may run from the call's head into the pages behind it).
    page** in_token_pages;
    u32 in_token_pgbase;
    u32 in_token_len;
    xdr_netobj out_handle;  // the exported context
    xdr_netobj out_token;
    rpcsec_gss_oid mech_oid;
    xdr_netobj client_name;
    svc_cred creds;
    bool found_creds;
    u32 major_status;
    u32 minor_status;
};

void init_gssp_clnt(sunrpc_net* sn);
int set_gssp_clnt(net* ns);
void clear_gssp_clnt(sunrpc_net* sn);
int gssp_accept_sec_context_upcall(net* ns, gssp_upcall_data* d);
void gssp_free_upcall_data(gssp_upcall_data* d);
// Decodes an ACCEPT_SEC_CONTEXT reply into d (freed with the above).
int gssp_decode_accept_reply(xdr_stream* xdr, gssp_upcall_data* d);
