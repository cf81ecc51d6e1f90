// The rpcbind client calls the server registers its programs with (the
// RPC client provides them; rpcb_seam.cpp stands in until it is linked).
#pragma once

#include <ulvek/types.h>

struct net;
struct sockaddr;

extern "C" {
int rpcb_create_local(net* ns);
void rpcb_put_local(net* ns);
int rpcb_register(net* ns, u32 prog, u32 vers, int prot, unsigned short port);
int rpcb_v4_register(net* ns, u32 program, u32 version, const sockaddr* address, const char* netid);
}
