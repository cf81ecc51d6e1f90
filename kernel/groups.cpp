// Supplementary groups: the sorted list a credential record carries and
// the calls that read and replace it.
#include <asm/uaccess.h>
#include <ulvek/cred.h>
#include <ulvek/errno.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>

extern "C" {
long sys_getgroups(int gidsetsize, kgid_t* grouplist);
long sys_setgroups(int gidsetsize, kgid_t* grouplist);
}

namespace {

constexpr int NGROUPS_MAX = 65536;

// Shell sort with the strides 1, 4, 13, 40, ...: unsigned order.
void groups_sort(group_info* gi) {
    int n = gi->ngroups;
    int stride = 1;
    while (stride < n) stride = 3 * stride + 1;
    stride /= 3;
    for (; stride; stride /= 3) {
        for (int base = 0; base < n - stride; base++) {
            int right = base + stride;
            kgid_t tmp = gi->gid[right];
            int left = base;
            while (left >= 0 && gi->gid[left] > tmp) {
                gi->gid[left + stride] = gi->gid[left];
                left -= stride;
                right -= stride;
            }
            gi->gid[right] = tmp;
        }
    }
}

}  // namespace

group_info* groups_alloc(int n) {
    auto* gi = static_cast<group_info*>(kmalloc(sizeof(group_info) + sizeof(kgid_t) * static_cast<size_t>(n), GFP_KERNEL));
    if (!gi) return nullptr;
    atomic_set(&gi->usage, 1);
    gi->ngroups = n;
    return gi;
}

void set_groups(cred* nw, group_info* gi) {
    put_group_info(nw->group_info);
    groups_sort(gi);
    get_group_info(gi);
    nw->group_info = gi;
}

int set_current_groups(group_info* gi) {
    cred* nw = prepare_creds();
    if (!nw) return -ENOMEM;
    set_groups(nw, gi);
    return commit_creds(nw);
}

long sys_getgroups(int gidsetsize, kgid_t* grouplist) {
    if (gidsetsize < 0) return -EINVAL;
    const group_info* gi = current_cred()->group_info;
    int n = gi->ngroups;
    if (!gidsetsize) return n;
    if (gidsetsize < n) return -EINVAL;
    // An id with no mapping reads as the overflow gid.
    for (int i = 0; i < n; i++) {
        kgid_t shown = shown_gid(gi->gid[i]);
        if (copy_to_user(grouplist + i, &shown, sizeof shown)) return -EFAULT;
    }
    return n;
}

bool in_group_p(kgid_t grp) {
    const cred* c = current_cred();
    return grp == c->fsgid || groups_search(c->group_info, grp);
}

bool in_egroup_p(kgid_t grp) {
    const cred* c = current_cred();
    return grp == c->egid || groups_search(c->group_info, grp);
}

bool may_setgroups() { return capable(CAP_SETGID); }

long sys_setgroups(int gidsetsize, kgid_t* grouplist) {
    if (!may_setgroups()) return -EPERM;
    if (static_cast<unsigned>(gidsetsize) > NGROUPS_MAX) return -EINVAL;
    group_info* gi = groups_alloc(gidsetsize);
    if (!gi) return -ENOMEM;
    int ret = 0;
    if (copy_from_user(gi->gid, grouplist, sizeof(kgid_t) * static_cast<size_t>(gidsetsize))) ret = -EFAULT;
    for (int i = 0; !ret && i < gidsetsize; i++)
        if (gi->gid[i] == static_cast<kgid_t>(-1)) ret = -EINVAL;  // names no group
    if (!ret) ret = set_current_groups(gi);
    put_group_info(gi);
    return ret;
}
