// The system's names as kernel.ostype, osrelease, version, hostname and
// domainname; pollers of the last two learn of every change, through the
// file or through the name-setting calls.
#include <ulvek/init.h>
#include <ulvek/rwsem.h>
#include <ulvek/sysctl.h>
#include <ulvek/sysctl_poll.h>
#include <ulvek/utsname.h>

namespace {

constinit DEFINE_CTL_TABLE_POLL(hostname_poll);
constinit DEFINE_CTL_TABLE_POLL(domainname_poll);

// The row names a field of the name record; reads share the record's
// semaphore, writes hold it alone and then wake the row's pollers.
int proc_do_uts_string(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos) {
    ctl_table row = *table;
    // One record exists: the row's data already points into it.
    int r;
    if (write) {
        down_write(&uts_sem);
        r = proc_dostring(&row, write, buffer, lenp, ppos);
        up_write(&uts_sem);
        proc_sys_poll_notify(table->poll);
    } else {
        down_read(&uts_sem);
        r = proc_dostring(&row, write, buffer, lenp, ppos);
        up_read(&uts_sem);
    }
    return r;
}

constexpr int UTS_FIELD = static_cast<int>(UTS_FIELD_LEN);

constinit ctl_table uts_kern_table[] = {
    {.procname = "ostype", .data = init_uts_ns.sysname, .maxlen = UTS_FIELD, .mode = 0444,
     .proc_handler = proc_do_uts_string},
    {.procname = "osrelease", .data = init_uts_ns.release, .maxlen = UTS_FIELD, .mode = 0444,
     .proc_handler = proc_do_uts_string},
    {.procname = "version", .data = init_uts_ns.version, .maxlen = UTS_FIELD, .mode = 0444,
     .proc_handler = proc_do_uts_string},
    {.procname = "hostname", .data = init_uts_ns.nodename, .maxlen = UTS_FIELD, .mode = 0644,
     .proc_handler = proc_do_uts_string, .poll = &hostname_poll},
    {.procname = "domainname", .data = init_uts_ns.domainname, .maxlen = UTS_FIELD, .mode = 0644,
     .proc_handler = proc_do_uts_string, .poll = &domainname_poll},
    {},
};

// Row numbers as the name-setting calls pass them.
constexpr int UTS_PROC_HOSTNAME = 3;
constexpr int UTS_PROC_DOMAINNAME = 4;

int __init utsname_sysctl_init() {
    // A failed registration is logged by the registry; the names stay
    // readable through uname.
    (void)register_sysctl("kernel", uts_kern_table);
    return 0;
}

}  // namespace

void uts_proc_notify(int proc) {
    if (proc == UTS_PROC_HOSTNAME)
        proc_sys_poll_notify(&hostname_poll);
    else if (proc == UTS_PROC_DOMAINNAME)
        proc_sys_poll_notify(&domainname_poll);
}

device_initcall(utsname_sysctl_init);
