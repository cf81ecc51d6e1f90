// Server side of RPCSEC_GSS: the flavour record. Calls of flavour 6 are
// refused as an unknown flavour until context establishment and call
// verification are in place, so only the pseudo-flavour domains that
// mechanisms register exist here for now.
#include <ulvek/sunrpc/msg_prot.h>
#include "svcauth_gss.h"

const svc_auth_ops svcauthops_gss = {
    "rpcsec_gss", nullptr, RPC_AUTH_GSS, nullptr, nullptr, svcauth_gss_domain_release, nullptr,
};

extern "C" {
int gss_svc_init() { return 0; }
void gss_svc_shutdown() {}
}
