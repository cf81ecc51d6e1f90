// The system's name record and the information record: uname, olduname,
// newuname, sethostname, setdomainname, sysinfo, getcpu.
#include <asm/uaccess.h>
#include <ulvek/utsname.h>
#include <ulvek/cred.h>
#include <ulvek/errno.h>
#include <ulvek/mm.h>
#include <ulvek/vmstat.h>
#include <ulvek/rwsem.h>
#include <ulvek/smp.h>
#include <ulvek/sched.h>
#include <ulvek/string.h>
#include <ulvek/swap.h>
#include <ulvek/task_list.h>
#include <ulvek/timekeeping.h>
#include <uapi/ulvek/sysinfo.h>

extern "C" {
long sys_newuname(char* name);
long sys_uname(char* name);
long sys_olduname(char* name);
long sys_sethostname(const char* name, int len);
long sys_setdomainname(const char* name, int len);
long sys_sysinfo(void* info);
long sys_getcpu(unsigned* cpup, unsigned* nodep, void* unused);
void get_avenrun(unsigned long* loads, unsigned long offset, int shift);
}

// The version is the start-up banner's: this build's own time.
constinit new_utsname init_uts_ns = {"Ulvek", "(none)", "4.0.1", "#1 SMP " ULVEK_BUILD_TIME, "mips", "(none)"};
// guards: init_uts_ns
constinit DECLARE_RWSEM(uts_sem);

namespace {

constexpr int NEW_UTS_LEN = 64;
constexpr int FIELD = UTS_FIELD_LEN;
// A field is 64 characters plus a terminator. set_uts_field relies on the extra byte when a name
// has the full length.
static_assert(FIELD == NEW_UTS_LEN + 1);
constexpr u32 UNAME26 = 0x0020000;
// These two must equal the constants of the same names in kernel/utsname_sysctl.cpp, where
// uts_proc_notify compares against them; another number would wake no poller.
constexpr int UTS_PROC_HOSTNAME = 3;
constexpr int UTS_PROC_DOMAINNAME = 4;

// With UNAME26 the release reads in the older three-part form.
int override_release(char* release, size_t len) {
    // Without the flag the release that the caller has already copied stays in place.
    if (!(current->personality & UNAME26)) return 0;
    const char* rest = init_uts_ns.release;
    int ndots = 0;
    // Skips the leading digits and up to two dots, so rest is whatever follows the numeric
    // version. "4.0.1" leaves nothing and gives "2.6.60"; "4.0.1-x" would give "2.6.60-x". The 60
    // is fixed in the code and not parsed from the string.
    for (; *rest; rest++) {
        if (*rest == '.' && ++ndots >= 3) break;
        if (!(*rest >= '0' && *rest <= '9') && *rest != '.') break;
    }
    // 4.0 maps to 2.6.60: the second component plus 60.
    unsigned minor = 0 + 60;
    char buf[FIELD];
    // The buffer is cut to the caller's slot: FIELD for the full layouts, 9 for sys_olduname,
    // where "2.6.60" and its terminator take 7.
    snprintf(buf, len < sizeof(buf) ? len : sizeof(buf), "2.6.%u%s", minor, rest);
    return copy_to_user(release, buf, strlen(buf) + 1) ? -EFAULT : 0;
}

// Copies the leading bytes of the record under the shared semaphore, so a name change cannot show
// half done. The release is the third field, hence the offset 2 * FIELD = 130 for the override,
// which overwrites the plain text just copied.
long copy_uts(char* name, size_t bytes) {
    down_read(&uts_sem);
    int err = copy_to_user(name, &init_uts_ns, bytes) ? -EFAULT : 0;
    up_read(&uts_sem);
    if (!err && override_release(name + 2 * FIELD, FIELD)) err = -EFAULT;
    return err;
}

long set_uts_field(char* field, const char* name, int len, int which) {
    if (!capable(CAP_SYS_ADMIN)) return -EPERM;
    // Has to come before the copy: it keeps len within tmp and leaves at least one byte of the
    // field for the terminator.
    if (len < 0 || len > NEW_UTS_LEN) return -EINVAL;
    char tmp[NEW_UTS_LEN];
    down_write(&uts_sem);
    long err = -EFAULT;
    // The user copy goes to tmp first, so a fault partway leaves the old name whole.
    if (!copy_from_user(tmp, name, len)) {
        memcpy(field, tmp, len);
        // Clears the rest of the field, terminator included: 1 byte for a 64-character name, 60
        // for one of 5. A length of 0 empties the name.
        memset(field + len, 0, FIELD - len);
        err = 0;
    }
    up_write(&uts_sem);
    // Pollers are woken after the semaphore is released, so a woken reader can take it at once,
    // and not at all when the copy failed.
    if (!err) uts_proc_notify(which);
    return err;
}


}  // namespace

long sys_newuname(char* name) { return copy_uts(name, sizeof(new_utsname)); }

long sys_uname(char* name) {
    if (!name) return -EFAULT;
    // Five fields, 325 bytes: this layout ends with the machine name and leaves out the domain
    // name.
    return copy_uts(name, 5 * FIELD);
}

long sys_olduname(char* name) {
    // Five slots of 9 bytes make 45. The unchecked __copy_to_user and __put_user below depend on
    // this range check.
    if (!name || !access_ok(name, 45)) return -EFAULT;
    down_read(&uts_sem);
    int err = 0;
    const char* fields[5] = {init_uts_ns.sysname, init_uts_ns.nodename, init_uts_ns.release, init_uts_ns.version,
                             init_uts_ns.machine};
    for (int i = 0; i < 5; i++) {
        // Each slot holds at most 8 characters and a terminator, so longer values are truncated.
        err |= __copy_to_user(name + 9 * i, fields[i], 8) ? -EFAULT : 0;
        err |= __put_user('\0', name + 9 * i + 8);
    }
    up_read(&uts_sem);
    if (!err && override_release(name + 18, 9)) err = -EFAULT;
    return err ? -EFAULT : 0;
}

void uts_read_fields(uts_fields* out) {
    down_read(&uts_sem);
    // The lengths are the destination's, so no field of uts_fields may be longer than its source.
    // One hold of the semaphore covers the four copies.
    memcpy(out->sysname, init_uts_ns.sysname, sizeof(out->sysname));
    memcpy(out->nodename, init_uts_ns.nodename, sizeof(out->nodename));
    memcpy(out->release, init_uts_ns.release, sizeof(out->release));
    memcpy(out->version, init_uts_ns.version, sizeof(out->version));
    up_read(&uts_sem);
}

long sys_sethostname(const char* name, int len) {
    return set_uts_field(init_uts_ns.nodename, name, len, UTS_PROC_HOSTNAME);
}
long sys_setdomainname(const char* name, int len) {
    return set_uts_field(init_uts_ns.domainname, name, len, UTS_PROC_DOMAINNAME);
}

long sys_sysinfo(void* info) {
    sysinfo val = {};
    timespec64 tp = ktime_to_timespec64(ktime_get_boottime());
    // A started second counts as a whole one: 12.3 s of uptime is reported as 13.
    val.uptime = static_cast<long>(tp.tv_sec + (tp.tv_nsec ? 1 : 0));
    unsigned long loads[3];
    get_avenrun(loads, 0, 16 - 11);
    for (int i = 0; i < 3; ++i) val.loads[i] = static_cast<u32>(loads[i]);
    val.procs = static_cast<unsigned short>(nr_threads);
    si_meminfo(&val);
    si_swapinfo(&val);
    // Report bytes with a unit of 1 when the totals fit in 32 bits.
    u64 total = static_cast<u64>(val.totalram) + val.totalswap;
    // Finds the power of two behind mem_unit: 4096 gives 12. With 262144 units of RAM and swap the
    // total is 2^30 bytes, so bytes are reported; 1048576 units reach 2^32, so the counts and
    // mem_unit stay as they were.
    int shift = 0;
    while ((1u << shift) < val.mem_unit) shift++;
    if ((total << shift) < 0x100000000ull) {
        uint32_t* fields[] = {&val.totalram, &val.freeram,   &val.sharedram, &val.bufferram,
                         &val.totalswap, &val.freeswap, &val.totalhigh, &val.freehigh};
        for (uint32_t* f : fields) *f <<= shift;
        val.mem_unit = 1;
    }
    return copy_to_user(info, &val, sizeof(val)) ? -EFAULT : 0;
}

// One memory node: the node is always 0. Both stores are tried, so a bad
// cpu pointer still leaves the node written.
long sys_getcpu(unsigned* cpup, unsigned* nodep, void*) {
    int err = 0;
    if (cpup && put_user(smp_processor_id(), cpup)) err = -EFAULT;
    if (nodep && put_user(0u, nodep)) err = -EFAULT;
    return err;
}
