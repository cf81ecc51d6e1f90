// Control messages: parsing the socket-level ones a sender passes (open
// descriptors, credentials), writing control messages on receive and
// installing received descriptors.
#include <asm/uaccess.h>
#include <net/scm.h>
#include <net/sock.h>
#include <ulvek/cred.h>
#include <ulvek/errno.h>
#include <ulvek/fcntl.h>
#include <ulvek/fdtable.h>
#include <ulvek/file.h>
#include <ulvek/fs.h>
#include <ulvek/kernel.h>
#include <ulvek/pid.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

namespace {

// Turns the descriptor numbers in one message into file references appended to *fplp, and returns
// how many it took. The caller must already have checked that cmsg_len covers the header, or the
// subtraction would wrap.
[[nodiscard]] int scm_fp_copy(const cmsghdr* cmsg, scm_fp_list** fplp) {
    const int* fdp = reinterpret_cast<const int*>(cmsg + 1);
    // Integer division drops a trailing partial entry: with 4-byte ints, 10 payload bytes give two
    // descriptors.
    int num = static_cast<int>((cmsg->cmsg_len - sizeof(cmsghdr)) / sizeof(int));
    if (num <= 0) return 0;
    if (num > SCM_MAX_FD) return -EINVAL;
    scm_fp_list* fpl = *fplp;
    if (!fpl) {
        fpl = static_cast<scm_fp_list*>(kmalloc(sizeof(scm_fp_list), GFP_KERNEL));
        if (!fpl) return -ENOMEM;
        *fplp = fpl;
        // The list is already stored in *fplp here, so a later failure leaves it for the caller's
        // cleanup. count must therefore be valid before any reference is taken.
        fpl->count = 0;
        fpl->max = SCM_MAX_FD;
    }
    // The limit covers the whole list, so several SCM_RIGHTS messages in one send share it. An
    // oversized message is refused before it takes any reference.
    if (fpl->count + num > fpl->max) return -EINVAL;
    for (int i = 0; i < num; i++) {
        int fd = fdp[i];
        file* f = fd < 0 ? nullptr : fget_raw(static_cast<unsigned>(fd));
        if (!f) return -EBADF;
        fpl->fp[fpl->count++] = f;
    }
    return num;
}

// Checks pid, uid and gid independently: each must match one of the caller's own values or be
// covered by its own capability.
[[nodiscard]] int scm_check_creds(const scm_creds* creds) {
    const cred* c = current_cred();
    if ((creds->pid == task_tgid_vnr(current) || capable(CAP_SYS_ADMIN)) &&
        (creds->uid == c->uid || creds->uid == c->euid || creds->uid == c->suid || capable(CAP_SETUID)) &&
        (creds->gid == c->gid || creds->gid == c->egid || creds->gid == c->sgid || capable(CAP_SETGID)))
        return 0;
    return -EPERM;
}

}  // namespace

void __scm_destroy(scm_data* scm) {
    scm_fp_list* fpl = scm->fp;
    if (!fpl) return;
    // Clearing the pointer first makes a second call a no-op instead of a double release.
    scm->fp = nullptr;
    // count rises only after a successful lookup, so a list left half filled by scm_fp_copy is
    // released exactly.
    for (int i = fpl->count - 1; i >= 0; i--) fput(fpl->fp[i]);
    kfree(fpl);
}

// Walks the control buffer and gathers results in scm. On any error everything gathered so far is
// dropped through scm_destroy, so the caller gets all or nothing.
int __scm_send(socket* sock, msghdr* m, scm_data* scm) {
    const char* base = static_cast<const char*>(m->msg_control);
    u32 total = m->msg_controllen;
    int err = 0;
    for (u32 off = 0; base && off + sizeof(cmsghdr) <= total;) {
        const auto* cmsg = reinterpret_cast<const cmsghdr*>(base + off);
        // The lower bound guarantees that the walk advances; the upper one keeps the payload
        // inside the buffer. The loop condition has already ensured that total - off cannot wrap.
        if (cmsg->cmsg_len < sizeof(cmsghdr) || cmsg->cmsg_len > total - off) {
            err = -EINVAL;
            goto error;
        }
        if (cmsg->cmsg_level == SOL_SOCKET) {
            switch (cmsg->cmsg_type) {
            case SCM_RIGHTS:
                if (!sock->ops || sock->ops->family != AF_UNIX) {
                    err = -EINVAL;
                    goto error;
                }
                err = scm_fp_copy(cmsg, &scm->fp);
                if (err < 0) goto error;
                break;
            case SCM_CREDENTIALS: {
                if (cmsg->cmsg_len != CMSG_LEN(sizeof(ucred))) {
                    err = -EINVAL;
                    goto error;
                }
                ucred uc;
                memcpy(&uc, cmsg + 1, sizeof(uc));
                if (uc.uid == static_cast<u32>(-1) || uc.gid == static_cast<u32>(-1)) {
                    err = -EINVAL;
                    goto error;
                }
                scm_creds creds = {uc.pid, uc.uid, uc.gid};
                err = scm_check_creds(&creds);
                if (err) goto error;
                scm->creds.pid = uc.pid;
                // A held pid reference is reused if it already names the same process. Otherwise
                // the new one is looked up before the old is put, so on failure scm_pid still
                // holds a valid reference.
                if (!scm->scm_pid || pid_vnr(scm->scm_pid) != uc.pid) {
                    pid* p = find_get_pid(uc.pid);
                    if (!p) {
                        err = -ESRCH;
                        goto error;
                    }
                    put_pid(scm->scm_pid);
                    scm->scm_pid = p;
                }
                scm->creds.uid = uc.uid;
                scm->creds.gid = uc.gid;
                break;
            }
            default:
                err = -EINVAL;
                goto error;
            }
        }
        off += CMSG_ALIGN(cmsg->cmsg_len);
    }
    if (scm->fp && scm->fp->count == 0) {
        kfree(scm->fp);
        scm->fp = nullptr;
    }
    // err may hold a positive descriptor count from scm_fp_copy, so success returns a literal 0.
    return 0;
error:
    scm_destroy(scm);
    return err;
}

// Lack of room is not an error: the message is shortened or skipped, MSG_CTRUNC is set and 0 is
// returned. Only a failed user copy gives -EFAULT.
int put_cmsg(msghdr* m, int level, int type, int len, const void* data) {
    auto* cm = static_cast<cmsghdr*>(m->msg_control);
    if (!cm || m->msg_controllen < sizeof(cmsghdr)) {
        m->msg_flags |= MSG_CTRUNC;
        return 0;
    }
    u32 cmlen = CMSG_LEN(static_cast<u32>(len));
    if (m->msg_controllen < cmlen) {
        m->msg_flags |= MSG_CTRUNC;
        cmlen = m->msg_controllen;
    }
    cmsghdr cmhdr = {CMSG_LEN(static_cast<u32>(len)), level, type};
    cmhdr.cmsg_len = cmlen;
    if (copy_to_user(cm, &cmhdr, sizeof(cmhdr))) return -EFAULT;
    if (copy_to_user(cm + 1, data, cmlen - sizeof(cmsghdr))) return -EFAULT;
    // Advances past the alignment padding too, clamped to the space left so that msg_controllen
    // cannot wrap below zero.
    cmlen = min(CMSG_SPACE(static_cast<u32>(len)), m->msg_controllen);
    m->msg_control = reinterpret_cast<char*>(m->msg_control) + cmlen;
    m->msg_controllen -= cmlen;
    return 0;
}

// Requires a non-null scm->fp, and consumes the list whatever the outcome.
void scm_detach_fds(msghdr* m, scm_data* scm) {
    auto* cm = static_cast<cmsghdr*>(m->msg_control);
    int fdmax = m->msg_controllen > sizeof(cmsghdr) ? static_cast<int>((m->msg_controllen - sizeof(cmsghdr)) / sizeof(int)) : 0;
    int fdnum = scm->fp->count;
    file** fp = scm->fp->fp;
    int* cmfptr = reinterpret_cast<int*>(cm + 1);
    unsigned o_flags = (m->msg_flags & MSG_CMSG_CLOEXEC) ? O_CLOEXEC : 0;
    if (fdnum < fdmax) fdmax = fdnum;
    int i = 0;
    for (; i < fdmax; i++) {
        int new_fd = get_unused_fd_flags(o_flags);
        if (new_fd < 0) break;
        // The number is written out before the file is installed, because a reserved descriptor
        // can still be handed back if the write fails.
        if (put_user(new_fd, cmfptr + i)) {
            put_unused_fd(static_cast<unsigned>(new_fd));
            break;
        }
        // The new descriptor gets its own reference; the list's is dropped at the end.
        fd_install(static_cast<unsigned>(new_fd), get_file(fp[i]));
    }
    if (i > 0) {
        u32 cmlen = CMSG_LEN(static_cast<u32>(i) * sizeof(int));
        if (!put_user(static_cast<u32>(SOL_SOCKET), reinterpret_cast<u32*>(&cm->cmsg_level)) &&
            !put_user(static_cast<u32>(SCM_RIGHTS), reinterpret_cast<u32*>(&cm->cmsg_type)) &&
            !put_user(cmlen, &cm->cmsg_len)) {
            cmlen = min(CMSG_SPACE(static_cast<u32>(i) * sizeof(int)), m->msg_controllen);
            m->msg_control = reinterpret_cast<char*>(m->msg_control) + cmlen;
            m->msg_controllen -= cmlen;
        }
    }
    // With five files queued and room for three, i ends at 3 and the receiver sees MSG_CTRUNC.
    if (i < fdnum || (fdnum && fdmax <= 0)) m->msg_flags |= MSG_CTRUNC;
    // Descriptors that did not fit are closed with the list.
    __scm_destroy(scm);
}

scm_fp_list* scm_fp_dup(scm_fp_list* fpl) {
    if (!fpl) return nullptr;
    size_t bytes = offsetof(scm_fp_list, fp) + sizeof(file*) * static_cast<size_t>(fpl->count);
    auto* n = static_cast<scm_fp_list*>(kmalloc(bytes, GFP_KERNEL));
    if (!n) return nullptr;
    memcpy(n, fpl, bytes);
    for (int i = 0; i < fpl->count; i++) get_file(fpl->fp[i]);
    // Only count slots were allocated, so lowering max stops scm_fp_copy from appending past the
    // end of the copy.
    n->max = n->count;
    return n;
}

// A null pid is reported as 0, and null credentials as -1 ids, which __scm_send refuses from
// senders.
void cred_to_ucred(pid* p, const cred* c, ucred* uc) {
    uc->pid = p ? pid_vnr(p) : 0;
    uc->uid = c ? c->euid : static_cast<u32>(-1);
    uc->gid = c ? c->egid : static_cast<u32>(-1);
}
