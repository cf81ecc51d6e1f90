// The capability rules: how capability tests are answered, how the sets
// follow uid changes and exec (with file capabilities from the
// "security.capability" attribute), who may trace or re-prioritise whom, the
// "security." attribute namespace, and prctl's capability options.
#include <ulvek/binfmts.h>
#include <ulvek/capability.h>
#include <ulvek/cred.h>
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/mm.h>
#include <ulvek/mount.h>
#include <ulvek/personality.h>
#include <ulvek/printk.h>
#include <ulvek/rcupdate.h>
#include <ulvek/sched.h>
#include <ulvek/security.h>
#include <ulvek/string.h>
#include <ulvek/xattr.h>

namespace {

// Computes the capability sets that follow exec, a uid change or capset, and answers permission
// checks from them. On exec, cap_bprm_set_creds drives the work: get_file_caps applies the file's
// attribute, the root rules may replace that result, and the unsafe-exec rule may cut it back;
// cap_bprm_secureexec then reads the flag left in bprm. Hooks that are handed a new cred edit it
// in place, while the prctl options prepare and commit one themselves. Permission checks return 0
// for allowed and a negative errno for refused, so a nonzero cap_capable means the capability is
// absent.
constexpr char XATTR_NAME_CAPS[] = "security.capability";

// The attribute: a magic word (revision in the top byte, the effective
// flag in bit 0), then permitted and inheritable, one pair per word.
constexpr u32 VFS_CAP_REVISION_MASK = 0xFF000000;
constexpr u32 VFS_CAP_REVISION_1 = 0x01000000;
constexpr u32 VFS_CAP_REVISION_2 = 0x02000000;
constexpr u32 VFS_CAP_FLAGS_EFFECTIVE = 0x000001;
// Four bytes of magic plus eight per pair: 4 + 8 = 12 for one word, 4 + 2 * 8 = 20 for two.
constexpr size_t XATTR_CAPS_SZ_1 = 12;
constexpr size_t XATTR_CAPS_SZ_2 = 20;
// Keeps bits 0 to 5 of the upper word, which are capabilities 32 to 37; higher stored bits are
// dropped.
constexpr u32 CAP_UPPER_VALID = 0x3f;

constexpr int PR_GET_KEEPCAPS = 7;
constexpr int PR_SET_KEEPCAPS = 8;
constexpr int PR_CAPBSET_READ = 23;
constexpr int PR_CAPBSET_DROP = 24;
constexpr int PR_GET_SECUREBITS = 27;
constexpr int PR_SET_SECUREBITS = 28;

// The attribute in host byte order. Revision 1 fills only word 0, so the upper word of both sets
// stays zero.
struct vfs_caps {
    u32 magic_etc;
    kernel_cap_t permitted, inheritable;
};

constexpr kernel_cap_t cap_empty() { return {{0, 0}}; }
kernel_cap_t cap_combine(kernel_cap_t a, kernel_cap_t b) { return {{a.cap[0] | b.cap[0], a.cap[1] | b.cap[1]}}; }
kernel_cap_t cap_intersect(kernel_cap_t a, kernel_cap_t b) { return {{a.cap[0] & b.cap[0], a.cap[1] & b.cap[1]}}; }
kernel_cap_t cap_drop(kernel_cap_t a, kernel_cap_t b) { return {{a.cap[0] & ~b.cap[0], a.cap[1] & ~b.cap[1]}}; }
bool cap_isclear(kernel_cap_t a) { return !a.cap[0] && !a.cap[1]; }
// cap >> 5 picks the word and cap & 31 the bit, so capability 33 is word 1, bit 1. The caller must
// have checked cap with cap_valid, since it indexes the array.
void cap_lower(kernel_cap_t* c, int cap) { c->cap[cap >> 5] &= ~(1u << (cap & 31)); }
// Takes unsigned long so that a raw prctl argument is compared at full width before being narrowed
// to int; a negative value becomes huge and fails.
bool cap_valid(unsigned long cap) { return cap <= static_cast<unsigned long>(CAP_LAST_CAP); }

// Built byte by byte, so neither host byte order nor the alignment of p matters. The top byte is
// cast first to keep the shift out of an int's sign bit.
u32 le32(const u8* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<u32>(p[3]) << 24); }

// The file's capabilities as stored: -ENODATA when it has none.
int get_vfs_caps_from_disk(dentry* d, vfs_caps* caps) {
    inode* i = d->d_inode;
    *caps = {};
    if (!i || !i->i_op->getxattr) return -ENODATA;
    u8 data[XATTR_CAPS_SZ_2];
    ssize_t size = i->i_op->getxattr(d, XATTR_NAME_CAPS, data, sizeof(data));
    if (size == -ENODATA || size == -EOPNOTSUPP) return -ENODATA;
    // Longer than any revision: malformed, not a read error.
    if (size == -ERANGE) return -EINVAL;
    if (size < 0) return static_cast<int>(size);
    // The magic word must be complete before it is read, because data is uninitialised past size.
    if (size < 4) return -EINVAL;
    caps->magic_etc = le32(data);
    int words;
    switch (caps->magic_etc & VFS_CAP_REVISION_MASK) {
    case VFS_CAP_REVISION_1:
        // An exact match also bounds the loop below: with two words the last read starts at 8 + 8
        // * 1 = 16 and ends at byte 20, all of it filled.
        if (size != XATTR_CAPS_SZ_1) return -EINVAL;
        words = 1;
        break;
    case VFS_CAP_REVISION_2:
        if (size != XATTR_CAPS_SZ_2) return -EINVAL;
        words = 2;
        break;
    default:
        return -EINVAL;
    }
    for (int w = 0; w < words; w++) {
        caps->permitted.cap[w] = le32(data + 4 + 8 * w);
        caps->inheritable.cap[w] = le32(data + 8 + 8 * w);
    }
    caps->permitted.cap[1] &= CAP_UPPER_VALID;
    caps->inheritable.cap[1] &= CAP_UPPER_VALID;
    return 0;
}

// The new permitted set from the file's sets; -EPERM when the file wants
// effective capabilities it cannot all have.
int bprm_caps_from_vfs_caps(const vfs_caps* caps, exec_params* bprm, bool* effective, bool* has_cap) {
    cred* nw = bprm->cred;
    *effective = caps->magic_etc & VFS_CAP_FLAGS_EFFECTIVE;
    // Set even when the attribute ends up granting nothing; cap_bprm_set_creds uses it to withhold
    // full root capabilities from a set-uid-root file.
    if (caps->magic_etc & VFS_CAP_REVISION_MASK) *has_cap = true;
    // The bounding set limits only the file's permitted term, not the inheritable one. With
    // bounding 0b0111, file permitted 0b1001, process inheritable 0b0100 and file inheritable
    // 0b0110, the result is 0b0001 | 0b0100 = 0b0101.
    nw->cap_permitted = cap_combine(cap_intersect(nw->cap_bset, caps->permitted),
                                    cap_intersect(nw->cap_inheritable, caps->inheritable));
    // In that example bit 3 is missing, so the exec fails if the effective flag is set; without
    // the flag the program starts with the smaller set.
    bool missing = !cap_issubset(caps->permitted, nw->cap_permitted);
    return *effective && missing ? -EPERM : 0;
}

int get_file_caps(exec_params* bprm, bool* effective, bool* has_cap) {
    cred* nw = bprm->cred;
    // Starts empty so that nothing already in the cred carries across exec. The early returns
    // below leave it so, and the caller's root rules may still fill it.
    nw->cap_permitted = cap_empty();
    *effective = false;
    *has_cap = false;
    if (!file_caps_enabled) return 0;
    if (bprm->file->f_path.mnt->mnt_flags & MNT_NOSUID) return 0;
    vfs_caps caps;
    int rc = get_vfs_caps_from_disk(bprm->file->f_path.dentry, &caps);
    if (rc == -ENODATA) return 0;
    if (rc == -EINVAL)
        pr_notice("%s: get_vfs_caps_from_disk returned %d for %s\n", "get_file_caps", rc, bprm->filename);
    if (!rc) rc = bprm_caps_from_vfs_caps(&caps, bprm, effective, has_cap);
    // bprm_caps_from_vfs_caps stores the permitted set before it reports -EPERM, so a failure has
    // to clear it again.
    if (rc) nw->cap_permitted = cap_empty();
    return rc;
}

// Both tests: the target holds nothing the caller lacks, or the caller has cap.
int permitted_subset_or_capable(const cred* caller, const cred* target, int cap) {
    if (cap_issubset(target->cap_permitted, caller->cap_permitted)) return 0;
    return cap_capable(caller, cap, 1);
}

int task_permitted_subset_or_capable(task_struct* p, int cap) {
    // Another task's cred can be replaced at any moment; the guard keeps the one being compared
    // from being freed.
    rcu_read_guard rcu;
    return permitted_subset_or_capable(current_cred(), p->real_cred, cap);
}

constinit bool warned_setuid_and_fcaps;

int commit_changed_creds(void (*edit)(cred*, unsigned long), unsigned long arg) {
    cred* nw = prepare_creds();
    if (!nw) return -ENOMEM;
    edit(nw, arg);
    return commit_creds(nw);
}

}  // namespace

// Looks at the effective set alone: a capability that is merely permitted does not pass. The last
// argument is ignored.
int cap_capable(const cred* c, int cap, int) { return cap_raised(c->cap_effective, cap) ? 0 : -EPERM; }

int cap_settime() { return capable(CAP_SYS_TIME) ? 0 : -EPERM; }

int cap_ptrace_access_check(task_struct* child, unsigned) {
    rcu_read_guard rcu;
    return permitted_subset_or_capable(current_cred(), child->real_cred, CAP_SYS_PTRACE);
}

int cap_ptrace_traceme(task_struct* parent) {
    rcu_read_guard rcu;
    const cred* pc = parent->real_cred;
    // The roles are reversed here: the parent gains control over current, so the parent's sets
    // must cover current's, or the parent must hold the capability.
    if (cap_issubset(current_cred()->cap_permitted, pc->cap_permitted)) return 0;
    return cap_capable(pc, CAP_SYS_PTRACE, 1);
}

int cap_capget(task_struct* target, kernel_cap_t* effective, kernel_cap_t* inheritable, kernel_cap_t* permitted) {
    rcu_read_guard rcu;
    // The pointer is read once, so all three copies come from the same cred even if the target
    // commits a new one meanwhile.
    const cred* c = target->real_cred;
    *effective = c->cap_effective;
    *inheritable = c->cap_inheritable;
    *permitted = c->cap_permitted;
    return 0;
}

int cap_capset(cred* nw, const cred* old, const kernel_cap_t* effective, const kernel_cap_t* inheritable,
               const kernel_cap_t* permitted) {
    // Nonzero means CAP_SETPCAP is absent, and then added inheritable bits must come from the
    // permitted set. A holder is limited only by the bounding set, in the next test.
    if (cap_capable(old, CAP_SETPCAP, 1) &&
        !cap_issubset(*inheritable, cap_combine(old->cap_inheritable, old->cap_permitted)))
        return -EPERM;
    if (!cap_issubset(*inheritable, cap_combine(old->cap_inheritable, old->cap_bset))) return -EPERM;
    // Permitted can only shrink, and effective is held to the new permitted set, not the old. All
    // tests come before the writes, so a refused call leaves nw untouched.
    if (!cap_issubset(*permitted, old->cap_permitted)) return -EPERM;
    if (!cap_issubset(*effective, *permitted)) return -EPERM;
    nw->cap_effective = *effective;
    nw->cap_inheritable = *inheritable;
    nw->cap_permitted = *permitted;
    return 0;
}

int cap_inode_need_killpriv(dentry* d) {
    inode* i = d->d_inode;
    if (!i->i_op->getxattr) return 0;
    // A null buffer of size 0 asks only for the length. Zero or an error counts as nothing to
    // strip.
    return i->i_op->getxattr(d, XATTR_NAME_CAPS, nullptr, 0) > 0;
}

int cap_inode_killpriv(dentry* d) {
    inode* i = d->d_inode;
    if (!i->i_op->removexattr) return 0;
    return i->i_op->removexattr(d, XATTR_NAME_CAPS);
}

namespace {
int cap_xattr_check(const char* name) {
    // Tested first because this name also carries the security prefix; in the other order
    // CAP_SETFCAP alone would not be enough.
    if (!strcmp(name, XATTR_NAME_CAPS)) return capable(CAP_SETFCAP) ? 0 : -EPERM;
    if (!strncmp(name, XATTR_SECURITY_PREFIX, XATTR_SECURITY_PREFIX_LEN) && !capable(CAP_SYS_ADMIN)) return -EPERM;
    return 0;
}
}  // namespace

int cap_inode_setxattr(dentry*, const char* name, const void*, size_t, int) { return cap_xattr_check(name); }

int cap_inode_removexattr(dentry*, const char* name) { return cap_xattr_check(name); }

int cap_bprm_set_creds(exec_params* bprm) {
    const cred* old = current_cred();
    cred* nw = bprm->cred;
    bool effective, has_cap;
    int ret = get_file_caps(bprm, &effective, &has_cap);
    if (ret < 0) return ret;

    if (!issecure(nw, SECURE_NOROOT)) {
        // A set-uid-root file with capabilities of its own gets those, not all.
        if (has_cap && nw->uid != 0 && nw->euid == 0) {
            if (!warned_setuid_and_fcaps) {
                warned_setuid_and_fcaps = true;
                pr_info("warning: `%s' has both setuid-root and effective capabilities. Therefore not raising "
                        "all capabilities.\n",
                        bprm->filename);
            }
        } else {
            // Either uid being 0 fills permitted, but only an effective uid of 0 turns effective
            // on. With uid 0 and euid 1000 the effective set stays empty unless the file's own
            // flag was set.
            if (nw->euid == 0 || nw->uid == 0) nw->cap_permitted = cap_combine(old->cap_bset, old->cap_inheritable);
            if (nw->euid == 0) effective = true;
        }
    }

    // Decided before the downgrade below, so the personality flags are cleared even if the gain is
    // then taken back.
    if (!cap_issubset(nw->cap_permitted, old->cap_permitted)) bprm->per_clear |= PER_CLEAR_ON_SETID;

    // Under a tracer without the tracing capability, with a shared fs
    // context or with no_new_privs, the exec gains nothing: ids stay (unless
    // the caller could set them anyway) and no capability is added.
    bool raises = nw->euid != old->uid || nw->egid != old->gid || !cap_issubset(nw->cap_permitted, old->cap_permitted);
    if (raises && (bprm->unsafe & ~LSM_UNSAFE_PTRACE_CAP)) {
        // The ids revert when the caller lacks CAP_SETUID; no_new_privs reverts them even for a
        // caller that has it.
        if (cap_capable(old, CAP_SETUID, 1) || (bprm->unsafe & LSM_UNSAFE_NO_NEW_PRIVS)) {
            nw->euid = nw->uid;
            nw->egid = nw->gid;
        }
        // A computed set of 0b0110 against a held set of 0b0011 leaves 0b0010.
        nw->cap_permitted = cap_intersect(nw->cap_permitted, old->cap_permitted);
    }

    // Must follow the downgrade, or the saved and filesystem ids would keep an effective id that
    // was just refused.
    nw->suid = nw->fsuid = nw->euid;
    nw->sgid = nw->fsgid = nw->egid;

    if (effective) {
        nw->cap_effective = nw->cap_permitted;
        bprm->flags |= BINPRM_CAP_EFFECTIVE;
    } else {
        nw->cap_effective = cap_empty();
        bprm->flags &= static_cast<u8>(~BINPRM_CAP_EFFECTIVE);
    }
    // Keep-caps does not survive exec; the new program has to ask for it again.
    nw->securebits &= ~(1u << SECURE_KEEP_CAPS);
    return 0;
}

int cap_bprm_secureexec(exec_params* bprm) {
    // Reads current's cred, so the answer describes the new program only once the exec's cred has
    // been committed. A real uid of 0 skips the capability tests but not the id comparison.
    const cred* c = current_cred();
    if (c->uid != 0) {
        if (bprm->flags & BINPRM_CAP_EFFECTIVE) return 1;
        if (!cap_isclear(c->cap_permitted)) return 1;
    }
    return c->euid != c->uid || c->egid != c->gid;
}

int cap_task_fix_setuid(cred* nw, const cred* old, int kind) {
    switch (kind) {
    case LSM_SETID_ID:
    case LSM_SETID_RE:
    case LSM_SETID_RES:
        if (issecure(old, SECURE_NO_SETUID_FIXUP)) return 0;
        // Fires when the last uid of 0 goes: 0/0/0 to 1000/1000/1000 (real, effective, saved)
        // clears both sets, while 0/0/0 to 1000/1000/0 keeps permitted.
        if ((old->uid == 0 || old->euid == 0 || old->suid == 0) && nw->uid != 0 && nw->euid != 0 &&
            nw->suid != 0 && !issecure(old, SECURE_KEEP_CAPS)) {
            nw->cap_permitted = cap_empty();
            nw->cap_effective = cap_empty();
        }
        // Applies even with keep-caps, which therefore preserves permitted only; the task must
        // raise its effective set again itself.
        if (old->euid == 0 && nw->euid != 0) nw->cap_effective = cap_empty();
        if (old->euid != 0 && nw->euid == 0) nw->cap_effective = nw->cap_permitted;
        return 0;
    case LSM_SETID_FS:
        if (issecure(old, SECURE_NO_SETUID_FIXUP)) return 0;
        // The filesystem uid moves only the capabilities in CAP_FS_SET, and regaining 0 restores
        // just those still permitted.
        if (old->fsuid == 0 && nw->fsuid != 0) nw->cap_effective = cap_drop(nw->cap_effective, CAP_FS_SET);
        if (old->fsuid != 0 && nw->fsuid == 0)
            nw->cap_effective = cap_combine(nw->cap_effective, cap_intersect(nw->cap_permitted, CAP_FS_SET));
        return 0;
    default:
        return -EINVAL;
    }
}

int cap_task_setscheduler(task_struct* p) { return task_permitted_subset_or_capable(p, CAP_SYS_NICE); }
int cap_task_setnice(task_struct* p, int) { return task_permitted_subset_or_capable(p, CAP_SYS_NICE); }
int cap_task_setioprio(task_struct* p, int) { return task_permitted_subset_or_capable(p, CAP_SYS_NICE); }

int cap_task_prctl(int option, unsigned long arg2, unsigned long, unsigned long, unsigned long) {
    const cred* old = current_cred();
    switch (option) {
    case PR_GET_KEEPCAPS:
        return issecure(old, SECURE_KEEP_CAPS) ? 1 : 0;
    case PR_SET_KEEPCAPS:
        if (arg2 > 1) return -EINVAL;
        // The lock refuses even a call that would leave the bit as it is.
        if (issecure(old, SECURE_KEEP_CAPS_LOCKED)) return -EPERM;
        return commit_changed_creds(
            [](cred* nw, unsigned long on) {
                if (on) nw->securebits |= 1u << SECURE_KEEP_CAPS;
                else nw->securebits &= ~(1u << SECURE_KEEP_CAPS);
            },
            arg2);
    case PR_CAPBSET_READ:
        if (!cap_valid(arg2)) return -EINVAL;
        return cap_raised(old->cap_bset, static_cast<int>(arg2)) ? 1 : 0;
    case PR_CAPBSET_DROP:
        if (cap_capable(old, CAP_SETPCAP, 1)) return -EPERM;
        if (!cap_valid(arg2)) return -EINVAL;
        // Lowers the bounding set only; the task's current permitted and effective sets keep the
        // capability.
        return commit_changed_creds([](cred* nw, unsigned long cap) { cap_lower(&nw->cap_bset, static_cast<int>(cap)); },
                                    arg2);
    case PR_GET_SECUREBITS:
        return static_cast<int>(old->securebits);
    case PR_SET_SECUREBITS: {
        // Each lock bit sits just above the bit it freezes, so the shift yields a mask of frozen
        // bits. The tests below refuse changing a frozen bit, clearing a lock, setting an unknown
        // bit, or lacking CAP_SETPCAP. If bit 1 is a lock and securebits is 0b11, locked has bit 0
        // set: 0b10 fails the first test and 0b01 the second.
        u32 locked = (old->securebits & SECURE_ALL_LOCKS) >> 1;
        if ((locked & (old->securebits ^ arg2)) || (old->securebits & SECURE_ALL_LOCKS & ~arg2) ||
            (arg2 & ~static_cast<unsigned long>(SECURE_ALL_LOCKS | SECURE_ALL_BITS)) ||
            cap_capable(old, CAP_SETPCAP, 1))
            return -EPERM;
        return commit_changed_creds([](cred* nw, unsigned long bits) { nw->securebits = static_cast<u32>(bits); },
                                    arg2);
    }
    default:
        // Marks an option not handled here, as distinct from -EINVAL for a bad argument to a known
        // one.
        return -ENOSYS;
    }
}

int cap_vm_enough_memory(mm_struct* mm, long pages) {
    return __vm_enough_memory(mm, pages, cap_capable(current_cred(), CAP_SYS_ADMIN, 1) == 0);
}

int cap_mmap_addr(unsigned long addr) {
    if (addr >= dac_mmap_min_addr) return 0;
    if (cap_capable(current_cred(), CAP_SYS_RAWIO, 1)) return -EPERM;
    // Recorded only when the capability was really needed, as cap_capable leaves no trace of its
    // use.
    current->flags |= PF_SUPERPRIV;
    return 0;
}
