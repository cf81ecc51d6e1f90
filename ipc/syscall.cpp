// The ipc multiplexer: the one o32 entry to the twelve System V IPC calls.
#include <asm/uaccess.h>
#include <ulvek/errno.h>
#include <ulvek/ipc.h>
#include <ulvek/ktime.h>
#include <ulvek/shm.h>

#include "util.h"

namespace {

// Values of the low 16 bits of sys_ipc's first argument. They are part of the user interface, and
// numbers not listed get -ENOSYS.
enum : unsigned {
    SEMOP = 1,
    SEMGET = 2,
    SEMCTL = 3,
    SEMTIMEDOP = 4,
    MSGSND = 11,
    MSGRCV = 12,
    MSGGET = 13,
    MSGCTL = 14,
    SHMAT = 21,
    SHMDT = 22,
    SHMGET = 23,
    SHMCTL = 24,
};

// What msgrcv's old calling convention passes through ptr.
struct ipc_kludge {
    u32 msgp;
    s32 msgtyp;
};

}  // namespace

extern "C" long sys_ipc(unsigned int call, int first, unsigned long second, unsigned long third, void* ptr,
                        long fifth) {
    // The upper half carries a calling convention version: 0x1000c is version 1 of call 12,
    // MSGRCV.
    unsigned version = call >> 16;
    call &= 0xffff;
    switch (call) {
    case SEMOP:
        // The null timeout makes this a wait without a time limit, so SEMOP needs no function of
        // its own.
        return sys_semtimedop(first, ptr, static_cast<unsigned>(second), nullptr);
    case SEMTIMEDOP:
        return sys_semtimedop(first, ptr, static_cast<unsigned>(second), reinterpret_cast<const timespec*>(fifth));
    case SEMGET:
        return sys_semget(first, static_cast<int>(second), static_cast<int>(third));
    case SEMCTL: {
        if (!ptr) return -EINVAL;
        u32 arg;
        // ptr leads to the argument rather than being it, so one word is fetched first; sys_semctl
        // gets that word, be it a number or an address.
        if (get_user(arg, static_cast<u32*>(ptr))) return -EFAULT;
        return sys_semctl(first, static_cast<int>(second), static_cast<int>(third), arg);
    }
    case MSGSND:
        return sys_msgsnd(first, ptr, second, static_cast<int>(third));
    case MSGRCV:
        // Version 0 has ptr lead to a pair of buffer address and message type. Other versions pass
        // the buffer in ptr and the type in fifth.
        if (version == 0) {
            if (!ptr) return -EINVAL;
            ipc_kludge tmp;
            if (copy_from_user(&tmp, ptr, sizeof(tmp))) return -EFAULT;
            return sys_msgrcv(first, reinterpret_cast<void*>(tmp.msgp), second, tmp.msgtyp, static_cast<int>(third));
        }
        return sys_msgrcv(first, ptr, second, fifth, static_cast<int>(third));
    case MSGGET:
        return sys_msgget(first, static_cast<int>(second));
    case MSGCTL:
        return sys_msgctl(first, static_cast<int>(second), ptr);
    case SHMAT: {
        if (version == 1) return -EINVAL;
        unsigned long raddr;
        long ret = do_shmat(first, static_cast<char*>(ptr), static_cast<int>(second), &raddr, SHMLBA);
        if (ret) return ret;
        // The address goes out through the pointer in third, so the return value carries just 0 or
        // an error.
        return put_user(static_cast<u32>(raddr), reinterpret_cast<u32*>(third)) ? -EFAULT : 0;
    }
    case SHMDT:
        return sys_shmdt(static_cast<char*>(ptr));
    case SHMGET:
        return sys_shmget(first, second, static_cast<int>(third));
    case SHMCTL:
        return sys_shmctl(first, static_cast<int>(second), ptr);
    default:
        return -ENOSYS;
    }
}
