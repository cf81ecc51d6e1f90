// /proc/sys/dev/scsi/logging_level and the scsi_mod.scsi_logging_level
// parameter: one stored mask (no logging code reads it).
#include <ulvek/moduleparam.h>
#include <ulvek/sysctl.h>

#include "scsi_priv.h"

// Keeps one integer in scsi_logging_level and exposes it twice, as a module parameter and as a
// sysctl file, both working on the same variable.
constinit int scsi_logging_level = 0;
module_param_prefixed(scsi_mod, scsi_logging_level, scsi_logging_level, int, 0644);

namespace {

// The empty entry ends the table; .maxlen limits proc_dointvec to one int.
ctl_table scsi_table[] = {
    {.procname = "logging_level", .data = &scsi_logging_level, .maxlen = sizeof(scsi_logging_level), .mode = 0644,
     .proc_handler = proc_dointvec},
    {},
};
sysctl_header* scsi_table_header;

}  // namespace

int scsi_init_sysctl() {
    scsi_table_header = register_sysctl("dev/scsi", scsi_table);
    return scsi_table_header ? 0 : -ENOMEM;
}

void scsi_exit_sysctl() { unregister_sysctl_table(scsi_table_header); }
