// A memory control group for suites: the hierarchy mounted at /cgm with
// one group "a" that the test task joins for the fixture's lifetime.
#pragma once

#include <ulvek/kernel.h>
#include <ulvek/memcontrol.h>
#include <ulvek/mmzone.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/string.h>
#include <ulvek/workqueue.h>

#include "../../fs/tests/fixture.h"
#include "vm_fixture.h"

namespace vm_test {

// A hierarchy mounted at /cgm with one group "a" that the test task joins.
struct group_a {
    as_user_process user;
    bool ok = false;
    group_a() {
        ignore_result(sys_mkdir("/cgm", 0755));
        if (sys_mount("cgroup", "/cgm", "cgroup", 0, "memory")) return;
        ok = !sys_mkdir("/cgm/a", 0755) && put("/cgm/a/tasks", current->pid);
    }
    ~group_a() {
        ignore_result(put("/cgm/tasks", current->pid));
        flush_scheduled_work();
        ignore_result(sys_rmdir("/cgm/a"));
        ignore_result(sys_umount("/cgm", 0));
        ignore_result(sys_rmdir("/cgm"));
    }
    static bool put(const char* path, long v) {
        char text[24];
        snprintf(text, sizeof(text), "%ld\n", v);
        return write_file(path, text, O_WRONLY) == static_cast<long>(strlen(text));
    }
    static long long get(const char* path) {
        char text[64] = "";
        if (read_file(path, text, sizeof(text) - 1) <= 0) return -1;
        return simple_strtoll(text, nullptr, 10);
    }
    // The value of one "stat" line.
    static long long stat(const char* name) {
        static char text[2048];
        long n = read_file("/cgm/a/memory.stat", text, sizeof(text) - 1);
        if (n <= 0) return -1;
        text[n] = 0;
        size_t len = strlen(name);
        for (char* line = text; *line; line = strchr(line, '\n') + 1) {
            if (!strncmp(line, name, len) && line[len] == ' ') return simple_strtoll(line + len + 1, nullptr, 10);
            if (!strchr(line, '\n')) break;
        }
        return -1;
    }
};

// One pass of the group's own reclaim over every zone's whole lists, as
// soft-limit reclaim does it: however busy or unreclaimable the zones look
// to global reclaim, the group's pages are all looked at.
inline void reclaim_group(mem_cgroup* grp) {
    for (zone& z : contig_page_data.node_zones) {
        if (!populated_zone(&z)) continue;
        unsigned long scanned;
        mem_cgroup_shrink_node_zone(grp, gfp_kernel, false, &z, &scanned);
    }
}

}  // namespace vm_test
