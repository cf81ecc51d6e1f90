// The base sysctl tables: kernel, vm, fs, debug and dev, registered when
// /proc/sys is set up. Rows point at the owners' variables.
#include <asm/page.h>
#include <ulvek/aio.h>
#include <ulvek/binfmts.h>
#include <ulvek/coredump.h>
#include <ulvek/cred.h>
#include <ulvek/devpts_fs.h>
#include <ulvek/dcache.h>
#include <ulvek/fdtable.h>
#include <ulvek/fs.h>
#include <ulvek/kmod.h>
#include <ulvek/module.h>
#include <ulvek/kobject.h>
#include <ulvek/log2.h>
#include <ulvek/mmzone.h>
#include <ulvek/pipe_fs_i.h>
#include <ulvek/ratelimit.h>
#include <ulvek/reboot.h>
#include <ulvek/rtmutex.h>
#include <ulvek/security.h>
#include <ulvek/vmstat.h>
#include <ulvek/writeback.h>
#include <ulvek/errno.h>
#include <ulvek/eventpoll.h>
#include <ulvek/filelock.h>
#include <ulvek/fsnotify.h>
#include <ulvek/init.h>
#include <ulvek/kernel.h>
#include <ulvek/mm.h>
#include <ulvek/oom.h>
#include <ulvek/panic.h>
#include <ulvek/pid.h>
#include <ulvek/printk.h>
#include <ulvek/signal.h>
#include <ulvek/swap.h>
#include <ulvek/syslog.h>
#include <ulvek/sysctl.h>
#include <ulvek/task_list.h>

#include "sched/sched.h"

// Declares the base /proc/sys tree as static tables and supplies handlers for the rows whose
// writes need more than storing a number. An access to a file reaches its row's proc_handler.
// Simple rows go straight to the generic parsers, with their bounds in extra1 and extra2; others
// parse into a local copy and hand the number to the code that owns the setting. Some settings are
// coupled, so a handler may also clear or check a second variable. The tables link through child
// pointers up to one root, which the init function registers.
extern "C" int show_unhandled_signals;
extern "C" int sg_big_buff;

// The ids shown for ids with no mapping, and those stored for ids that do
// not fit a 16-bit field.
extern "C" {
constinit int overflowuid = OVERFLOW_ID;
constinit int overflowgid = OVERFLOW_ID;
constinit int fs_overflowuid = OVERFLOW_ID;
constinit int fs_overflowgid = OVERFLOW_ID;
}

namespace {

// A row holds its limits as pointers, so a bound must be an object with an address, and of the
// type the handler reads: int for proc_dointvec_minmax, unsigned long for proc_doulongvec_minmax.
// Many rows share these objects, so changing one moves the limit of every row that points at it.
constinit int zero = 0;
constinit int one = 1;
constinit int two = 2;
constinit int four = 4;
constinit int minus_one = -1;
constinit int one_hundred = 100;
constinit int int_max = __INT_MAX__;
// The unsigned long counterpart of zero. On a 64-bit build an int in its place would make the long
// parser read past the object.
constinit unsigned long long_zero = 0;
// The largest count a watch limit may be set to: watch counts are ints.
constinit unsigned long long_int_max = __INT_MAX__;

constinit int ten_thousand = 10000;
// 65535 is the largest value 16 bits can hold, which keeps the overflow ids storable in a 16-bit
// field.
constinit int max_16bit_id = 65535;
constinit int sysctl_nr_open_min = 32;
constinit int sysctl_nr_open_max = 1073741792;  // the most a descriptor table may hold
// An unsigned long, because pipe_proc_fn parses with proc_doulongvec_minmax, which reads its
// bounds at that width.
constinit unsigned long pipe_size_min = PAGE_SIZE;
// Shown only: fixed by the build.
constinit int ngroups_max = 65536;
constinit int cap_last_cap = CAP_LAST_CAP;

// Takes its argument by reference so that an array keeps its length; by value it would decay and
// give the size of a pointer. An int[4] gives 16 where int has 4 bytes.
template <typename T>
constexpr int size_of(const T&) {
    return static_cast<int>(sizeof(T));
}

// Runs `parse` on a copy of the row that points at `value`: the owner's
// variable changes only through the owner's own rule afterwards.
template <typename T>
int parse_into(ctl_table* table, proc_handler_t* parse, T* value, int write, void* buffer, size_t* lenp,
               loff_t* ppos) {
    // The copy brings the name and the bounds along, so range checks still apply, and the shared
    // row is never pointed at a caller's local variable.
    ctl_table copy = *table;
    copy.data = value;
    // The parser works out the number of elements from maxlen, so it must follow T and not the
    // row. The pipe-max-size row says 4 bytes, for example; parsed as 8-byte unsigned longs, that
    // would leave room for 4 / 8 = 0 elements.
    copy.maxlen = sizeof(T);
    return parse(&copy, write, buffer, lenp, ppos);
}

// Bounded ints whose owner recomputes what depends on them.
template <int (*apply)(int)>
int int_applied(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos) {
    int value = *static_cast<int*>(table->data);
    int err = parse_into(table, proc_dointvec_minmax, &value, write, buffer, lenp, ppos);
    if (err || !write) return err;
    // Nothing in this function stores the number: it reaches the setting only through apply, whose
    // result becomes the result of the write. Writing -1 to min_free_kbytes fails on its lower
    // bound of 0 and never gets here. apply is a template argument because a row has room for just
    // a plain handler pointer, so each owner gets its own instantiation with the standard
    // signature.
    return apply(value);
}

// The dirty-memory rows: the number is read by the standard rules, then the
// writeback code applies its bounds and side effects (a ratio and its byte
// twin exclude each other) and refuses what it cannot use.
template <typename T>
int vm_dirty_handler(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos) {
    // A read needs no side effects, so the row's own variable is printed directly. The size of T
    // picks the parser, on a 64-bit build proc_dointvec for int and proc_doulongvec_minmax for
    // unsigned long.
    if (!write) return sizeof(T) == sizeof(int) ? proc_dointvec(table, write, buffer, lenp, ppos)
                                                : proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
    T value = *static_cast<T*>(table->data);
    // The parser advances a private position. The caller's *ppos moves only once the writeback
    // code has accepted the number, so a refused write leaves the file position where it was.
    loff_t pos = *ppos;
    int err = parse_into(table, sizeof(T) == sizeof(int) ? proc_dointvec : proc_doulongvec_minmax, &value, write,
                         buffer, lenp, &pos);
    if (err) return err;
    // Fits the longest texts: 18446744073709551615 and -9223372036854775808 both take 20
    // characters, plus the terminator.
    char text[24];
    // T(-1) < T(0) holds for signed types only, so it selects %ld for int and %lu for unsigned
    // long. An int of 10 becomes the text 10 with n = 2, and the writeback code sees the parsed
    // number instead of the caller's raw bytes.
    int n = T(-1) < T(0) ? snprintf(text, sizeof(text), "%ld", static_cast<long>(value))
                           : snprintf(text, sizeof(text), "%lu", static_cast<unsigned long>(value));
    // The procname tells the writeback code which setting is meant, so a row that uses this
    // handler cannot be renamed on its own.
    err = vm_dirty_sysctl_write(table->procname, text, static_cast<size_t>(n));
    if (!err) *ppos = pos;
    return err;
}

// One named handler per dirty-memory row; the text conversion is shared.
int dirty_background_ratio_handler(ctl_table* t, int w, void* b, size_t* l, loff_t* p) {
    return vm_dirty_handler<int>(t, w, b, l, p);
}
// T has to agree with the variable behind the row. The byte limits have maxlen sizeof(long);
// instantiated with int, the handler would load only part of the old value and parse by the int
// rules.
int dirty_background_bytes_handler(ctl_table* t, int w, void* b, size_t* l, loff_t* p) {
    return vm_dirty_handler<unsigned long>(t, w, b, l, p);
}
int dirty_ratio_handler(ctl_table* t, int w, void* b, size_t* l, loff_t* p) {
    return vm_dirty_handler<int>(t, w, b, l, p);
}
int dirty_bytes_handler(ctl_table* t, int w, void* b, size_t* l, loff_t* p) {
    return vm_dirty_handler<unsigned long>(t, w, b, l, p);
}
int dirty_writeback_centisecs_handler(ctl_table* t, int w, void* b, size_t* l, loff_t* p) {
    return vm_dirty_handler<int>(t, w, b, l, p);
}
int dirtytime_interval_handler(ctl_table* t, int w, void* b, size_t* l, loff_t* p) {
    return vm_dirty_handler<int>(t, w, b, l, p);
}

// A strict overcommit budget is a ratio or a size: setting one clears the other.
int overcommit_ratio_handler(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos) {
    int err = proc_dointvec(table, write, buffer, lenp, ppos);
    // Cleared only after the parse has succeeded, so a read or a rejected write leaves both
    // settings as they were.
    if (!err && write) sysctl_overcommit_kbytes = 0;
    return err;
}

// The mirror case: writing 1048576 here sets the ratio to 0, and a later write of 50 to
// overcommit_ratio sets this size back to 0.
int overcommit_kbytes_handler(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos) {
    int err = proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
    if (!err && write) sysctl_overcommit_ratio = 0;
    return err;
}

// A pipe size limit is kept as a power-of-two number of pages.
int pipe_proc_fn(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos) {
    // The parser stores an unsigned long, so it gets a local of that width; the result is cast
    // back to unsigned when it is stored below. A read prints this local.
    unsigned long size = pipe_max_size;
    int err = parse_into(table, proc_doulongvec_minmax, &size, write, buffer, lenp, ppos);
    if (err || !write) return err;
    // Rounds up twice, first to whole pages and then to a power of two of them. With 4096-byte
    // pages a write of 10000 gives (10000 + 4095) >> 12 = 3 pages, which becomes 4, so 16384 is
    // stored. The row's lower bound of one page turns away 0, for which roundup_pow_of_two is
    // undefined.
    pipe_max_size = static_cast<unsigned>(roundup_pow_of_two((size + PAGE_SIZE - 1) >> PAGE_SHIFT) << PAGE_SHIFT);
    return 0;
}

// Taint bits can be added from here but never cleared.
int proc_taint(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos) {
    // The row has mode 0644, so anyone may read the mask, but a write needs this capability on top
    // of the file permission.
    if (write && !capable(CAP_SYS_ADMIN)) return -EPERM;
    unsigned long mask = get_taint();
    int err = parse_into(table, proc_doulongvec_minmax, &mask, write, buffer, lenp, ppos);
    if (err || !write) return err;
    // Set bits go to add_taint and zero bits are skipped, which is why nothing can be cleared:
    // writing 5 adds bits 0 and 2, and writing 0 changes nothing. LOCKDEP_STILL_OK says that lock
    // debugging can stay on.
    for (unsigned bit = 0; bit < 8 * sizeof(mask); bit++)
        if ((mask >> bit) & 1) add_taint(bit, LOCKDEP_STILL_OK);
    return 0;
}

// With suid_dumpable 2 a dump of a privileged program must go to a pipe or
// an absolute path, or it lands wherever the program's directory is.
void check_core_pattern_safety() {
    // Only the first character is looked at. An empty pattern has its terminator there, so it
    // counts as neither a path nor a pipe.
    if (suid_dumpable == 2 && core_pattern[0] != '/' && core_pattern[0] != '|')
        pr_warn("Unsafe core_pattern used with suid_dumpable=2. Pipe handler or fully qualified core dump path "
                "required.\n");
}

// The danger lies in the pair of suid_dumpable and core_pattern, and each is written through its
// own row, so both handlers run the check. It comes after the store in order to test the new
// value, and it warns without refusing the write.
int proc_dointvec_minmax_coredump(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos) {
    int err = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
    if (!err) check_core_pattern_safety();
    return err;
}

int proc_dostring_coredump(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos) {
    int err = proc_dostring(table, write, buffer, lenp, ppos);
    if (!err) check_core_pattern_safety();
    return err;
}

// max and reserve accept 0 up to INT_MAX, while nr can only be read. The empty row ends the table:
// a walk stops at the row without a procname, so new rows go above it. The same holds for the
// tables below.
constinit ctl_table pty_table[] = {
    {.procname = "max", .data = &pty_limit, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &zero, .extra2 = &int_max},
    {.procname = "reserve", .data = &pty_reserve, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &zero, .extra2 = &int_max},
    {.procname = "nr", .data = &pty_count, .maxlen = sizeof(int), .mode = 0444, .proc_handler = proc_dointvec},
    {},
};

// Rows without data, such as tainted and cad_pid, depend on handlers that find the value
// themselves and cannot be switched to a generic parser. For string rows maxlen is the size of the
// buffer written to, so it must not exceed the array behind data. The printk row spans a whole
// array, and proc_dointvec handles as many ints as fit in maxlen. printk_ratelimit shows seconds
// and stores jiffies.
constinit ctl_table kern_table[] = {
    {.procname = "sched_child_runs_first", .data = &sysctl_sched_child_runs_first, .maxlen = sizeof(int),
     .mode = 0644, .proc_handler = proc_dointvec},
    {.procname = "panic", .data = &panic_timeout, .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec},
    {.procname = "core_uses_pid", .data = &core_uses_pid, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "core_pattern", .data = core_pattern, .maxlen = CORENAME_MAX_SIZE, .mode = 0644,
     .proc_handler = proc_dostring_coredump},
    {.procname = "core_pipe_limit", .data = &core_pipe_limit, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "tainted", .maxlen = sizeof(long), .mode = 0644, .proc_handler = proc_taint},
    {.procname = "sysctl_writes_strict", .data = &sysctl_writes_strict, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &minus_one, .extra2 = &one},
    {.procname = "ctrl-alt-del", .data = &C_A_D, .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec},
    {.procname = "cad_pid", .maxlen = sizeof(int), .mode = 0600, .proc_handler = proc_do_cad_pid},
    {.procname = "modprobe", .data = modprobe_path, .maxlen = KMOD_PATH_LEN, .mode = 0644,
     .proc_handler = proc_dostring},
    // Once 1, stays 1: no module loads or unloads any more.
    {.procname = "modules_disabled", .data = &modules_disabled, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &one, .extra2 = &one},
    {.procname = "usermodehelper", .mode = 0555, .child = usermodehelper_table},
    {.procname = "poweroff_cmd", .data = poweroff_cmd, .maxlen = POWEROFF_CMD_PATH_LEN, .mode = 0644,
     .proc_handler = proc_dostring},
    {.procname = "hotplug", .data = uevent_helper, .maxlen = size_of(uevent_helper), .mode = 0644,
     .proc_handler = proc_dostring},
    {.procname = "sg-big-buff", .data = &sg_big_buff, .maxlen = sizeof(int), .mode = 0444,
     .proc_handler = proc_dointvec},
    {.procname = "threads-max", .data = &max_threads, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "overflowuid", .data = &overflowuid, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &zero, .extra2 = &max_16bit_id},
    {.procname = "overflowgid", .data = &overflowgid, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &zero, .extra2 = &max_16bit_id},
    {.procname = "pid_max", .data = &pid_max, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &pid_max_min, .extra2 = &pid_max_max},
    {.procname = "panic_on_oops", .data = &panic_on_oops, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "printk", .data = &console_printk, .maxlen = size_of(console_printk), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "printk_ratelimit", .data = &printk_ratelimit_state.interval, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_jiffies},
    {.procname = "printk_ratelimit_burst", .data = &printk_ratelimit_state.burst, .maxlen = sizeof(int),
     .mode = 0644, .proc_handler = proc_dointvec},
    {.procname = "printk_delay", .data = &printk_delay_msec, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &zero, .extra2 = &ten_thousand},
    {.procname = "dmesg_restrict", .data = &dmesg_restrict, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax_sysadmin, .extra1 = &zero, .extra2 = &one},
    {.procname = "kptr_restrict", .data = &kptr_restrict, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax_sysadmin, .extra1 = &zero, .extra2 = &two},
    {.procname = "ngroups_max", .data = &ngroups_max, .maxlen = sizeof(int), .mode = 0444,
     .proc_handler = proc_dointvec},
    {.procname = "cap_last_cap", .data = &cap_last_cap, .maxlen = sizeof(int), .mode = 0444,
     .proc_handler = proc_dointvec},
    {.procname = "randomize_va_space", .data = &randomize_va_space, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "max_lock_depth", .data = &max_lock_depth, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "panic_on_warn", .data = &panic_on_warn, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &zero, .extra2 = &one},
    {.procname = "print-fatal-signals", .data = &print_fatal_signals, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "pty", .mode = 0555, .child = pty_table},
    {},
};

// Rows whose writes have effects beyond their variable use a wrapper, and switching one to a
// generic parser would lose those effects. A row with extra1 alone has no upper limit:
// page-cluster takes 0 and any larger int. lowmem_reserve_ratio has no bounds at all, so any int
// that parses is passed to lowmem_reserve_ratio_update. laptop_mode and stat_interval show seconds
// and store jiffies.
constinit ctl_table vm_table[] = {
    {.procname = "panic_on_oom", .data = &sysctl_panic_on_oom, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &zero, .extra2 = &two},
    {.procname = "oom_kill_allocating_task", .data = &sysctl_oom_kill_allocating_task, .maxlen = sizeof(int),
     .mode = 0644, .proc_handler = proc_dointvec},
    {.procname = "oom_dump_tasks", .data = &sysctl_oom_dump_tasks, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "overcommit_memory", .data = &sysctl_overcommit_memory, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &zero, .extra2 = &two},
    {.procname = "overcommit_ratio", .data = &sysctl_overcommit_ratio, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = overcommit_ratio_handler},
    {.procname = "overcommit_kbytes", .data = &sysctl_overcommit_kbytes, .maxlen = sizeof(long), .mode = 0644,
     .proc_handler = overcommit_kbytes_handler},
    {.procname = "legacy_va_layout", .data = &sysctl_legacy_va_layout, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "page-cluster", .data = &page_cluster, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &zero},
    {.procname = "dirty_background_ratio", .data = &dirty_background_ratio, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = dirty_background_ratio_handler},
    {.procname = "dirty_background_bytes", .data = &dirty_background_bytes, .maxlen = sizeof(long), .mode = 0644,
     .proc_handler = dirty_background_bytes_handler},
    {.procname = "dirty_ratio", .data = &vm_dirty_ratio, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = dirty_ratio_handler},
    {.procname = "dirty_bytes", .data = &vm_dirty_bytes, .maxlen = sizeof(long), .mode = 0644,
     .proc_handler = dirty_bytes_handler},
    {.procname = "dirty_writeback_centisecs", .data = &dirty_writeback_interval, .maxlen = sizeof(int),
     .mode = 0644, .proc_handler = dirty_writeback_centisecs_handler},
    {.procname = "dirty_expire_centisecs", .data = &dirty_expire_interval, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = vm_dirty_handler<int>},
    {.procname = "dirtytime_expire_seconds", .data = &dirtytime_expire_interval, .maxlen = sizeof(int),
     .mode = 0644, .proc_handler = dirtytime_interval_handler},
    {.procname = "nr_pdflush_threads", .mode = 0444, .proc_handler = pdflush_proc_obsolete},
    {.procname = "swappiness", .data = &vm_swappiness, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &zero, .extra2 = &one_hundred},
    {.procname = "lowmem_reserve_ratio", .data = &sysctl_lowmem_reserve_ratio, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = int_applied<lowmem_reserve_ratio_update>},
    {.procname = "drop_caches", .data = &sysctl_drop_caches, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = drop_caches_sysctl_handler, .extra1 = &one, .extra2 = &four},
    {.procname = "min_free_kbytes", .data = &min_free_kbytes, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = int_applied<min_free_kbytes_update>, .extra1 = &zero},
    {.procname = "percpu_pagelist_fraction", .data = &percpu_pagelist_fraction, .maxlen = sizeof(int),
     .mode = 0644, .proc_handler = int_applied<percpu_pagelist_fraction_update>, .extra1 = &zero},
    {.procname = "user_reserve_kbytes", .data = &sysctl_user_reserve_kbytes, .maxlen = sizeof(long),
     .mode = 0644, .proc_handler = proc_doulongvec_minmax},
    {.procname = "admin_reserve_kbytes", .data = &sysctl_admin_reserve_kbytes, .maxlen = sizeof(long),
     .mode = 0644, .proc_handler = proc_doulongvec_minmax},
    {.procname = "max_map_count", .data = &sysctl_max_map_count, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &zero},
    {.procname = "laptop_mode", .data = &laptop_mode, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_jiffies},
    {.procname = "block_dump", .data = &block_dump, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = vm_dirty_handler<int>},
    {.procname = "vfs_cache_pressure", .data = &sysctl_vfs_cache_pressure, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "stat_interval", .data = &sysctl_stat_interval, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_jiffies},
    {.procname = "mmap_min_addr", .data = &dac_mmap_min_addr, .maxlen = sizeof(unsigned long), .mode = 0644,
     .proc_handler = mmap_min_addr_handler},
    {},
};

// These limits are ints with a lower bound only: 0 is accepted, -1 is refused.
constinit ctl_table inotify_table[] = {
    {.procname = "max_user_instances", .data = &inotify_max_user_instances, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &zero},
    {.procname = "max_user_watches", .data = &inotify_max_user_watches, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &zero},
    {.procname = "max_queued_events", .data = &inotify_max_queued_events, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &zero},
    {},
};

// Unlike the inotify row of the same name this limit is a long, so its bounds must be long-sized
// as well. 2147483647 is the largest value accepted.
constinit ctl_table epoll_table[] = {
    {.procname = "max_user_watches", .data = &max_user_watches, .maxlen = sizeof(long), .mode = 0644,
     .proc_handler = proc_doulongvec_minmax, .extra1 = &long_zero, .extra2 = &long_int_max},
    {},
};

// inode-nr and inode-state expose the same object at different lengths, the first 2 or the first 7
// longs of inodes_stat. The overflow ids are separate variables from those under kernel, so
// setting one pair leaves the other alone. pipe-max-size has an int-sized variable but an unsigned
// long bound, since its handler parses at that width. suid_dumpable uses the coredump handler so
// that a change to 2 is checked against core_pattern.
constinit ctl_table fs_table[] = {
    {.procname = "inode-nr", .data = &inodes_stat, .maxlen = 2 * sizeof(long), .mode = 0444,
     .proc_handler = proc_nr_inodes},
    {.procname = "inode-state", .data = &inodes_stat, .maxlen = 7 * sizeof(long), .mode = 0444,
     .proc_handler = proc_nr_inodes},
    {.procname = "file-nr", .data = &files_stat, .maxlen = sizeof(files_stat), .mode = 0444,
     .proc_handler = proc_nr_files},
    {.procname = "file-max", .data = &files_stat.max_files, .maxlen = sizeof(files_stat.max_files), .mode = 0644,
     .proc_handler = proc_doulongvec_minmax},
    {.procname = "nr_open", .data = &sysctl_nr_open, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &sysctl_nr_open_min, .extra2 = &sysctl_nr_open_max},
    {.procname = "protected_symlinks", .data = &sysctl_protected_symlinks, .maxlen = sizeof(int), .mode = 0600,
     .proc_handler = proc_dointvec_minmax, .extra1 = &zero, .extra2 = &one},
    {.procname = "protected_hardlinks", .data = &sysctl_protected_hardlinks, .maxlen = sizeof(int), .mode = 0600,
     .proc_handler = proc_dointvec_minmax, .extra1 = &zero, .extra2 = &one},
    {.procname = "dentry-state", .data = &dentry_stat, .maxlen = sizeof(dentry_stat), .mode = 0444,
     .proc_handler = proc_nr_dentry},
    {.procname = "overflowuid", .data = &fs_overflowuid, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &zero, .extra2 = &max_16bit_id},
    {.procname = "overflowgid", .data = &fs_overflowgid, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &zero, .extra2 = &max_16bit_id},
    {.procname = "leases-enable", .data = &leases_enable, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "dir-notify-enable", .data = &dir_notify_enable, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "lease-break-time", .data = &lease_break_time, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "aio-nr", .data = &aio_nr, .maxlen = sizeof(aio_nr), .mode = 0444,
     .proc_handler = proc_doulongvec_minmax},
    {.procname = "aio-max-nr", .data = &aio_max_nr, .maxlen = sizeof(aio_max_nr), .mode = 0644,
     .proc_handler = proc_doulongvec_minmax},
    {.procname = "inotify", .mode = 0555, .child = inotify_table},
    {.procname = "epoll", .mode = 0555, .child = epoll_table},
    {.procname = "suid_dumpable", .data = &suid_dumpable, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax_coredump, .extra1 = &zero, .extra2 = &two},
    {.procname = "pipe-max-size", .data = &pipe_max_size, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = pipe_proc_fn, .extra1 = &pipe_size_min},
    {},
};

constinit ctl_table debug_table[] = {
    {.procname = "exception-trace", .data = &show_unhandled_signals, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {},
};

// Holds nothing but the end row, so the dev directory is registered without files of its own.
constinit ctl_table dev_table[] = {{}};

// Root of the tree. A row with a child is a directory: it has mode 0555 and neither data nor a
// handler. The usermodehelper, pty, inotify and epoll directories hang one level deeper in the
// same way. The tables are static, so they outlive the registration that refers to them.
constinit ctl_table sysctl_base_table[] = {
    {.procname = "kernel", .mode = 0555, .child = kern_table},
    {.procname = "vm", .mode = 0555, .child = vm_table},
    {.procname = "fs", .mode = 0555, .child = fs_table},
    {.procname = "debug", .mode = 0555, .child = debug_table},
    {.procname = "dev", .mode = 0555, .child = dev_table},
    {},
};

}  // namespace

int __init sysctl_init() {
    // The returned header is used for the error test and then dropped, so nothing here can
    // unregister the tables later.
    sysctl_header* h = register_sysctl_table(sysctl_base_table);
    if (!h) pr_err("sysctl: the base tables could not be registered\n");
    return 0;
}
