// Tunable kernel variables as files under /proc/sys: the row format, the
// standard value handlers and the registry calls.
#pragma once

#include <ulvek/compiler.h>
#include <ulvek/types.h>

struct ctl_table;
struct sysctl_header;
struct completion;
struct ctl_table_poll;

// Converts between the row's variable and text: a read fills the user
// buffer, a write parses it. *lenp is the byte count in and out; *ppos the
// file position, advanced by what was produced or consumed.
using proc_handler_t = int(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos);

struct ctl_table {
    const char* procname;  // null ends a table
    void* data;
    int maxlen;  // bytes (strings: with the NUL)
    u16 mode;
    ctl_table* child;  // a directory row: mode 0555, no handler
    proc_handler_t* proc_handler;
    ctl_table_poll* poll;  // the row's change counter, or null
    void* extra1;  // the min/max handlers' lowest value
    void* extra2;  // and highest
};

// One registered table set; also the header of every directory.
struct sysctl_dir;
struct sysctl_node;
struct sysctl_header;
// Rules a family of tables applies over the rows' own modes.
struct sysctl_root {
    // The mode the caller is held to for a row of the header.
    u16 (*permissions)(sysctl_header* head, ctl_table* row);
};

struct sysctl_header {
    ctl_table* rows;
    int used;        // operations running on the rows now
    int count;       // references to the memory: registrant and /proc inodes
    int nreg;        // registrations: the registrant, entries below, walks through
    completion* unregistering;
    ctl_table* table_arg;  // what the caller registered
    sysctl_dir* parent;
    sysctl_node* nodes;  // one per row, behind the header
    const sysctl_root* root;  // null: the rows' modes as they stand
};

// A component of a registration path; a null name ends the list.
struct ctl_path {
    const char* procname;
};

// How kernel.* writes at a non-zero file position are taken.
enum : int { SYSCTL_WRITES_LEGACY = -1, SYSCTL_WRITES_WARN = 0, SYSCTL_WRITES_STRICT = 1 };

extern "C" {
extern int sysctl_writes_strict;

proc_handler_t proc_dostring;
proc_handler_t proc_dointvec;
proc_handler_t proc_dointvec_minmax;
proc_handler_t proc_dointvec_jiffies;
proc_handler_t proc_dointvec_userhz_jiffies;
proc_handler_t proc_dointvec_ms_jiffies;
proc_handler_t proc_doulongvec_minmax;
proc_handler_t proc_doulongvec_ms_jiffies_minmax;
proc_handler_t proc_dointvec_minmax_sysadmin;
proc_handler_t proc_do_large_bitmap;

// Null on failure (the reason is logged).
sysctl_header* register_sysctl(const char* path, ctl_table* table);
sysctl_header* register_sysctl_paths(const ctl_path* path, ctl_table* table);
sysctl_header* register_sysctl_table(ctl_table* table);
// Waits for the operations running on the rows; null is ignored.
void unregister_sysctl_table(sysctl_header* header);

// Registers the kernel, vm, fs, debug and dev tables.
int sysctl_init();
}
