// The lock manager as the NFS server and client see it: its start and
// stop, and the binding through which it opens the files an NFS handle
// names with the server's own checks.
#pragma once

#include <ulvek/types.h>

struct file;
struct net;
struct svc_rqst;
struct sockaddr;
struct super_block;

// An NFS file handle as the lock manager receives it.
struct svc_fh_bytes {
    u16 size;
    u8 data[128];
};

struct nlmsvc_binding {
    u32 (*fopen)(svc_rqst* rqstp, svc_fh_bytes* f, file** filp);
    void (*fclose)(file* filp);
};

extern "C" {
extern const nlmsvc_binding* nlmsvc_ops;
int lockd_up(net* ns);
void lockd_down(net* ns);
// The locks remote clients hold: those of one client, or on one file system.
int nlmsvc_unlock_all_by_ip(const sockaddr* sap);
int nlmsvc_unlock_all_by_sb(super_block* sb);

// The client side: one handle per NFS mount that locks through the server.
struct nlm_host* nlmclnt_init(const sockaddr* addr, size_t addrlen, int proto, u32 nfs_version, const char* hostname);
void nlmclnt_done(struct nlm_host* host);
int nlmclnt_proc(struct nlm_host* host, const u8* fh, u32 fhlen, file* filp, int cmd, struct file_lock* fl);
}
