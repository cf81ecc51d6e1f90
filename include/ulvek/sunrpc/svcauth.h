// Server authentication: the flavour table, client domains, and the Unix
// caches that map a caller's address to a domain and a user to groups.
#pragma once

#include <ulvek/kref.h>
#include <ulvek/list.h>
#include <ulvek/types.h>
#include <ulvek/sunrpc/xdr.h>

struct svc_rqst;
struct svc_xprt;
struct module;
struct net;

struct auth_domain;

struct svc_auth_ops {
    const char* name;
    module* owner;
    u32 flavour_number;
    int (*accept)(svc_rqst* rqstp, xdr_word* authp);
    int (*release)(svc_rqst* rqstp);
    void (*domain_release)(auth_domain* dom);
    int (*set_client)(svc_rqst* rqstp);
};

struct auth_domain {
    kref refs;
    hash_list_link hash_link;
    char* name;
    const svc_auth_ops* flavour;
};

extern const svc_auth_ops svcauth_null;
extern const svc_auth_ops svcauth_unix;

extern "C" {
int svc_auth_register(u32 flavor, const svc_auth_ops* ops);
void svc_auth_unregister(u32 flavor);
int svc_authenticate(svc_rqst* rqstp, xdr_word* authp);
int svc_authorise(svc_rqst* rqstp);
int svc_set_client(svc_rqst* rqstp);
auth_domain* auth_domain_lookup(const char* name, auth_domain* n);
auth_domain* auth_domain_find(const char* name);
void auth_domain_put(auth_domain* dom);
auth_domain* unix_domain_find(const char* name);
void svcauth_unix_purge(net* ns);
void svcauth_unix_info_release(svc_xprt* xprt);
unsigned name_hash(const char* name, int bits);
}

int ip_map_cache_create(net* ns);
void ip_map_cache_destroy(net* ns);
int unix_gid_cache_create(net* ns);
void unix_gid_cache_destroy(net* ns);
