// Socket-level control data of one send: passed descriptors and
// credentials; writing control messages on receive.
#pragma once

#include <ulvek/compiler.h>
#include <ulvek/net.h>
#include <ulvek/pid.h>
#include <ulvek/types.h>

struct file;
struct pid;
struct cred;

// The files of one message's SCM_RIGHTS data, in the order given.
struct scm_fp_list {
    s16 count;
    s16 max;
    file* fp[SCM_MAX_FD];
};

struct scm_creds {
    s32 pid;
    u32 uid;
    u32 gid;
};

struct scm_data {
    pid* scm_pid;  // the process the credentials name, with a reference
    scm_fp_list* fp;
    scm_creds creds;
};

extern "C" {
// Parses the kernel copy of a send's control buffer; cleans up on error.
__must_check int __scm_send(socket* sock, msghdr* m, scm_data* scm);
// Drops the passed files (in reverse order) and frees their list.
void __scm_destroy(scm_data* scm);
// Writes one control message into the receiver's buffer (MSG_CTRUNC when
// it does not fit); 0 or -EFAULT.
int put_cmsg(msghdr* m, int level, int type, int len, const void* data);
void scm_detach_fds(msghdr* m, scm_data* scm);
scm_fp_list* scm_fp_dup(scm_fp_list* fpl);
void cred_to_ucred(pid* p, const cred* c, ucred* uc);
}

// Drops what a parsed send holds: the named process and the passed files.
static inline void scm_destroy(scm_data* scm) {
    put_pid(scm->scm_pid);
    scm->scm_pid = nullptr;
    __scm_destroy(scm);
}
