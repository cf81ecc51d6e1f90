// Capabilities: the tests every privileged operation asks, the switch that
// lets exec honour executables' file capabilities ("no_file_caps" turns it
// off for every later exec), and the calls by which a process reads any process's capability sets and changes
// its own, never widening what it holds.
#include <asm/uaccess.h>
#include <ulvek/bug.h>
#include <ulvek/capability.h>
#include <ulvek/cred.h>
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/init.h>
#include <ulvek/pid.h>
#include <ulvek/printk.h>
#include <ulvek/rcupdate.h>
#include <ulvek/sched.h>
#include <ulvek/security.h>

constinit int file_caps_enabled = 1;

namespace {
int __init file_caps_disable(char*) {
    file_caps_enabled = 0;
    return 1;
}
__setup("no_file_caps", file_caps_disable);
}  // namespace

// The o32 header and one data record (32 bits of each set).
struct cap_user_header {
    u32 version;
    int pid;
};
struct cap_user_data {
    u32 effective, permitted, inheritable;
};
static_assert(sizeof(cap_user_header) == 8 && sizeof(cap_user_data) == 12);

extern "C" {
long sys_capget(cap_user_header* header, cap_user_data* dataptr);
long sys_capset(cap_user_header* header, const cap_user_data* data);
}

namespace {

constexpr u32 CAP_VERSION_1 = 0x19980330;
constexpr u32 CAP_VERSION_2 = 0x20071026;
constexpr u32 CAP_VERSION_3 = 0x20080522;
constexpr u32 CAP_UPPER_VALID = 0x3f;  // capabilities 32-37
constexpr int CAP_WORDS = 2;

constinit bool warned_v1, warned_v2;

// The number of data records the header's version uses; an unknown
// version gets the current one written back and -EINVAL.
int cap_validate_magic(cap_user_header* header, int* words) {
    u32 version;
    if (get_user(version, &header->version)) return -EFAULT;
    switch (version) {
    case CAP_VERSION_1:
        if (!warned_v1) {
            warned_v1 = true;
            pr_info("capability: warning: `%s' uses 32-bit capabilities (legacy support in use)\n", current->comm);
        }
        *words = 1;
        return 0;
    case CAP_VERSION_2:
        if (!warned_v2) {
            warned_v2 = true;
            pr_info("capability: warning: `%s' uses deprecated v2 capabilities in a way that may be insecure\n",
                    current->comm);
        }
        *words = 2;
        return 0;
    case CAP_VERSION_3:
        *words = 2;
        return 0;
    default:
        if (put_user(CAP_VERSION_3, &header->version)) return -EFAULT;
        return -EINVAL;
    }
}

}  // namespace

long sys_capget(cap_user_header* header, cap_user_data* dataptr) {
    int words;
    int ret = cap_validate_magic(header, &words);
    // A null data pointer probes the version: the header now holds it.
    if (!dataptr) return ret == -EINVAL ? 0 : ret;
    if (ret) return ret;
    int pid;
    if (get_user(pid, &header->pid)) return -EFAULT;
    if (pid < 0) return -EINVAL;
    kernel_cap_t e, i, p;
    {
        rcu_read_guard rcu;
        task_struct* t = (pid && pid != task_pid_vnr(current)) ? find_task_by_vpid(pid) : current;
        if (!t) return -ESRCH;
        ret = cap_capget(t, &e, &i, &p);
        if (ret) return ret;
    }
    cap_user_data data[CAP_WORDS];
    for (int w = 0; w < words; w++) data[w] = {e.cap[w], p.cap[w], i.cap[w]};
    return copy_to_user(dataptr, data, sizeof(data[0]) * static_cast<size_t>(words)) ? -EFAULT : 0;
}

long sys_capset(cap_user_header* header, const cap_user_data* data) {
    int words;
    int ret = cap_validate_magic(header, &words);
    if (ret) return ret;
    int pid;
    if (get_user(pid, &header->pid)) return -EFAULT;
    // Only the caller's own sets can be changed.
    if (pid && pid != task_pid_vnr(current)) return -EPERM;
    cap_user_data in[CAP_WORDS] = {};
    if (copy_from_user(in, data, sizeof(in[0]) * static_cast<size_t>(words))) return -EFAULT;
    kernel_cap_t e, i, p;
    for (int w = 0; w < CAP_WORDS; w++) {
        e.cap[w] = in[w].effective;
        i.cap[w] = in[w].inheritable;
        p.cap[w] = in[w].permitted;
    }
    e.cap[1] &= CAP_UPPER_VALID;
    i.cap[1] &= CAP_UPPER_VALID;
    p.cap[1] &= CAP_UPPER_VALID;
    cred* nw = prepare_creds();
    if (!nw) return -ENOMEM;
    ret = cap_capset(nw, current_cred(), &e, &i, &p);
    if (ret) {
        abort_creds(nw);
        return ret;
    }
    return commit_creds(nw);
}

// ---- The tests ----

bool has_capability_noaudit(task_struct* t, int cap) {
    rcu_read_guard rcu;
    return cap_capable(t->real_cred, cap, 0) == 0;
}

bool has_capability(task_struct* t, int cap) {
    rcu_read_guard rcu;
    return cap_capable(t->real_cred, cap, 1) == 0;
}

// The test on the credentials that opened the file (there is one user
// namespace); it never marks the task that asks.
bool file_ns_capable(const file* f, int cap) {
    if (WARN_ONCE(cap < 0 || cap > CAP_LAST_CAP, "capability: file_ns_capable() called with invalid cap=%d\n", cap))
        return false;
    return f->f_cred && cap_capable(f->f_cred, cap, 1) == 0;
}

// A granted capability marks the task as having used privilege.
bool capable(int cap) {
    if (cap < 0 || cap > CAP_LAST_CAP) {
        pr_crit("capability: capable() called with invalid cap=%u\n", cap);
        BUG();
    }
    if (cap_capable(current_cred(), cap, 1) == 0) {
        current->flags |= PF_SUPERPRIV;
        return true;
    }
    return false;
}
