// A UDP client of a test program for 127.0.0.1:9 (nobody answers there),
// never pinged, under the flavour asked for, and the number of its
// rpc_pipefs directory.
#pragma once

#include <net/net_namespace.h>
#include <ulvek/dcache.h>
#include <ulvek/kernel.h>
#include <ulvek/string.h>
#include <ulvek/sunrpc/clnt.h>
#include <ulvek/sunrpc/xprt.h>

#include "net/ipv4/tests/ipv4_fixture.h"

inline rpc_clnt* kt_udp_client(const rpc_program* prog, const char* server, u32 flavor = RPC_AUTH_NULL) {
    sockaddr_in sin = ipv4_fixture::sockaddr_of(0x7f000001, 9);
    rpc_create_params args = {};
    args.net_ns = &init_net;
    args.protocol = XPRT_TRANSPORT_UDP;
    args.address = reinterpret_cast<sockaddr*>(&sin);
    args.address_len = sizeof(sin);
    args.server_name = server;
    args.program = prog;
    args.version = 1;
    args.auth_flavor = flavor;
    args.create_flags = CREATE_NO_PING;
    return rpc_create(&args);
}

// N of the client's "clntN" directory (hexadecimal), or ~0 without one.
inline unsigned kt_client_dir_number(rpc_clnt* clnt) {
    dentry* d = clnt->pipe_objects.dir_dentry;
    const char* name = d ? reinterpret_cast<const char*>(d->d_name.name) : "";
    return strncmp(name, "clnt", 4) == 0 ? static_cast<unsigned>(simple_strtoul(name + 4, nullptr, 16)) : ~0u;
}
