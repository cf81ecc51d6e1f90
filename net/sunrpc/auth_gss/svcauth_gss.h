// The server side of RPCSEC_GSS, shared between its files.
#pragma once

#include <ulvek/sunrpc/svcauth.h>

struct svc_rqst;

extern const svc_auth_ops svcauthops_gss;
int svcauth_unix_set_client(svc_rqst* rqstp);

extern "C" {
void svcauth_gss_domain_release(auth_domain* dom);
u32 svcauth_gss_flavor(auth_domain* dom);
int gss_svc_init();
void gss_svc_shutdown();
}
