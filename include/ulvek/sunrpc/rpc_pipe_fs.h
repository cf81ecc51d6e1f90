// rpc_pipefs: the in-memory file system through which the RPC layer
// talks to its user-space daemons (pipes of upcall messages, a directory
// per RPC client with an "info" file, and the upcall caches' directories).
#pragma once

#include <ulvek/fs.h>
#include <ulvek/list.h>
#include <ulvek/mutex.h>
#include <ulvek/notifier.h>
#include <ulvek/spinlock.h>
#include <ulvek/wait.h>
#include <ulvek/workqueue.h>
#include <ulvek/sunrpc/netns.h>

struct net;
struct rpc_clnt;
struct cache_detail;

struct rpc_pipe_msg {
    list_link link;
    void* data;
    size_t length;
    size_t copied;
    int error;
};

struct rpc_pipe_ops {
    ssize_t (*upcall)(file* f, rpc_pipe_msg* msg, char* buf, size_t len);
    ssize_t (*downcall)(file* f, const char* buf, size_t len);
    void (*release_pipe)(inode* i);
    int (*open_pipe)(inode* i);
    void (*destroy_msg)(rpc_pipe_msg* msg);
};

constexpr u32 PIPE_WAIT_FOR_OPEN = 0x1;

struct rpc_pipe {
    list_link pending;
    list_link reading;
    list_link awaiting_reply;
    u32 pending_bytes;
    u32 readers;
    u32 writers;
    u32 pipe_flags;
    delayed_work timeout_work;
    const rpc_pipe_ops* ops;
    spinlock lock;  // guards: the lists, pending_bytes, pipe_dentry
    dentry* pipe_dentry;
};

struct rpc_inode {
    inode vfs_inode;
    void* owner_data;
    rpc_pipe* pipe;
    waitqueue_head waitq;
};

static inline rpc_inode* RPC_I(inode* i) { return container_of(i, rpc_inode, vfs_inode); }

struct rpc_pipe_dir_head {
    list_link objects;
    dentry* dir_dentry;
};

struct rpc_pipe_dir_object;
struct rpc_pipe_dir_object_ops {
    int (*create)(dentry* dir, rpc_pipe_dir_object* obj);
    void (*destroy)(dentry* dir, rpc_pipe_dir_object* obj);
};

struct rpc_pipe_dir_object {
    list_link link;
    const rpc_pipe_dir_object_ops* ops;
    void* data;
};

// rpc_pipefs keeps its state in the namespace's RPC record.
using rpc_pipefs_net = sunrpc_net;
static inline rpc_pipefs_net* rpc_pipefs_net_of(net* ns) { return sunrpc_net_of(ns); }

enum { RPC_PIPEFS_MOUNT = 0, RPC_PIPEFS_UMOUNT = 1 };

extern "C" {

rpc_pipe* rpc_mkpipe_data(const rpc_pipe_ops* ops, int flags);
void rpc_destroy_pipe_data(rpc_pipe* pipe);
dentry* rpc_mkpipe_dentry(dentry* parent, const char* name, void* private_data, rpc_pipe* pipe);
int rpc_unlink(dentry* d);
int rpc_queue_upcall(rpc_pipe* pipe, rpc_pipe_msg* msg);
ssize_t rpc_pipe_generic_upcall(file* f, rpc_pipe_msg* msg, char* dst, size_t buflen);
bool gssd_running(net* ns);

dentry* rpc_create_client_dir(dentry* parent, const char* name, rpc_clnt* clnt);
int rpc_remove_client_dir(rpc_clnt* clnt);
dentry* rpc_create_cache_dir(dentry* parent, const char* name, u16 mode, cache_detail* cd);
void rpc_remove_cache_dir(dentry* d);
int rpc_rmdir(dentry* d);
dentry* rpc_d_lookup_sb(const super_block* sb, const char* name);
super_block* rpc_get_sb_net(net* ns);
void rpc_put_sb_net(net* ns);

void rpc_init_pipe_dir_head(rpc_pipe_dir_head* pdh);
void rpc_init_pipe_dir_object(rpc_pipe_dir_object* pdo, const rpc_pipe_dir_object_ops* ops, void* data);
int rpc_add_pipe_dir_object(net* ns, rpc_pipe_dir_head* pdh, rpc_pipe_dir_object* pdo);
void rpc_remove_pipe_dir_object(net* ns, rpc_pipe_dir_head* pdh, rpc_pipe_dir_object* pdo);
rpc_pipe_dir_object* rpc_find_or_alloc_pipe_dir_object(net* ns, rpc_pipe_dir_head* pdh,
                                                       int (*match)(rpc_pipe_dir_object*, void*),
                                                       rpc_pipe_dir_object* (*alloc)(void*), void* data);

int rpc_pipefs_notifier_register(notifier* nb);
void rpc_pipefs_notifier_unregister(notifier* nb);
}
