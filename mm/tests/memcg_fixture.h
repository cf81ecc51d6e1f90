// A memory control group for suites: the hierarchy mounted at /cgm with
// one group "a" that the test task joins for the fixture's lifetime.
#pragma once

#include <ulvek/kernel.h>
#include <ulvek/memcontrol.h>
#include <ulvek/mmzone.h>
#include <ulvek/pagemap.h>
#include <ulvek/swap.h>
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

// Every page on a group's lists is charged to it (the root's: or to
// none) and sits on the list its flags select; each list is as long as
// the group's count says.
inline bool lists_consistent(mem_cgroup* m) {
    bool ok = true;
    for (zone& z : contig_page_data.node_zones) {
        if (!populated_zone(&z)) continue;
        lruvec* lv = mem_cgroup_zone_lruvec(&z, m);
        spin_lock_irq(&z.lru_list_lock);
        for (unsigned l = 0; l < NR_LRU_LISTS; l++) {
            unsigned long n = 0;
            page* p;
            list_for_each_entry(p, &lv->lists[l], lru) {
                n++;
                mem_cgroup* pm = page_memcg(p);
                if ((pm != m && !(m == root_mem_cgroup && !pm)) || page_lru(p) != l || page_zone(p) != &z) ok = false;
            }
            if (n != mem_cgroup_get_lru_size(lv, static_cast<lru_list>(l))) ok = false;
        }
        spin_unlock_irq(&z.lru_list_lock);
    }
    return ok;
}

// The zone of the first cached page of an open file (none: not cached).
inline zone* cached_page_zone(long fd) {
    file* f = fget(static_cast<unsigned>(fd));
    if (!f) return nullptr;
    page* p = find_get_page(f->f_mapping, 0);
    zone* z = p ? page_zone(p) : nullptr;
    if (p) put_page(p);
    fput(f);
    return z;
}

inline unsigned long file_pages(mem_cgroup* m) {
    return mem_cgroup_lru_pages(m, LRU_INACTIVE_FILE) + mem_cgroup_lru_pages(m, LRU_ACTIVE_FILE);
}
inline unsigned long anon_pages(mem_cgroup* m) {
    return mem_cgroup_lru_pages(m, LRU_INACTIVE_ANON) + mem_cgroup_lru_pages(m, LRU_ACTIVE_ANON);
}

}  // namespace vm_test
