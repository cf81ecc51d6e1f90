// The neighbour parameters as sysctl files: one directory per parameter
// set under net/<family>/neigh/, "default" for a table's own set with its
// collection thresholds, and the handlers that convert units and pass a
// default's new value on to the device sets that never set their own.
#include <net/net_namespace.h>
#include <net/neighbour.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/kernel.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/sysctl.h>

namespace {

// proc_dointvec_minmax reads its bounds through the extra1 and extra2 pointers, so they have to be
// variables that outlive the rows.
int zero = 0;
int int_max = 0x7fffffff;
// Packets whose byte count still fits an int.
int unres_qlen_max = 0x7fffffff / NEIGH_QUEUE_LEN_PACKET_SIZE;

// On a parameter row extra2 is the owning set and extra1 its device, null for a table's defaults.
// The threshold rows keep bounds in the same two fields, so these helpers must not be used on
// them.
neigh_parms* row_parms(const ctl_table* ctl) { return static_cast<neigh_parms*>(ctl->extra2); }
net_device* row_dev(const ctl_table* ctl) { return static_cast<net_device*>(ctl->extra1); }

// A successful write marks the parameter as set for this set; a write to a
// table's defaults reaches every device set that never set it. A refused
// write changes nothing, not even the mark.
void neigh_proc_update(ctl_table* ctl, int write, int ret) {
    if (!write || ret) return;
    neigh_parms* p = row_parms(ctl);
    // The row's data points into p->data, so the distance is the parameter's number: &p->data[3]
    // gives 3. That holds for the registered row, not for a copy whose data points elsewhere.
    int index = static_cast<int>(static_cast<int*>(ctl->data) - p->data);
    set_bit(index, &p->data_state);
    if (row_dev(ctl)) return;
    neigh_table* tbl = p->tbl;
    // Keeps sets from joining or leaving the list during the walk.
    read_lock_bh(&tbl->lock);
    neigh_parms* dp;
    list_for_each_entry(dp, &tbl->parms_list, list) {
        // The dp->dev test passes over the defaults, which are on the same list. A copied value
        // does not set the mark, so later writes to the defaults still reach this device.
        if (dp->dev && !test_bit(index, &dp->data_state)) dp->data[index] = p->data[index];
    }
    read_unlock_bh(&tbl->lock);
}

// A generic handler whose successful writes mark the parameter.
template <proc_handler_t* handler>
int marked(ctl_table* ctl, int write, void* buffer, size_t* lenp, loff_t* ppos) {
    int ret = handler(ctl, write, buffer, lenp, ppos);
    neigh_proc_update(ctl, write, ret);
    return ret;
}

int neigh_proc_dointvec_zero_intmax(ctl_table* ctl, int write, void* buffer, size_t* lenp, loff_t* ppos) {
    // The row's extra fields already hold the device and the set, so the bounds go into a copy.
    // Its data pointer is unchanged and the value lands in the set directly; neigh_proc_update
    // still needs the original row.
    ctl_table tmp = *ctl;
    tmp.extra1 = &zero;
    tmp.extra2 = &int_max;
    int ret = proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);
    neigh_proc_update(ctl, write, ret);
    return ret;
}

// Shown as packets of a full Ethernet frame's size, stored as bytes.
int neigh_proc_dointvec_unres_qlen(ctl_table* ctl, int write, void* buffer, size_t* lenp, loff_t* ppos) {
    // The division rounds down: a limit of two and a half packets, set through unres_qlen_bytes,
    // reads as 2 here.
    int size = *static_cast<int*>(ctl->data) / NEIGH_QUEUE_LEN_PACKET_SIZE;
    ctl_table tmp = *ctl;
    tmp.data = &size;
    tmp.extra1 = &zero;
    tmp.extra2 = &unres_qlen_max;
    int ret = proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);
    // Must come before neigh_proc_update, which hands the stored bytes on to the device sets. The
    // upper bound unres_qlen_max keeps this product within an int.
    if (write && !ret) *static_cast<int*>(ctl->data) = size * NEIGH_QUEUE_LEN_PACKET_SIZE;
    neigh_proc_update(ctl, write, ret);
    return ret;
}

int neigh_proc_base_reachable_time(ctl_table* ctl, int write, void* buffer, size_t* lenp, loff_t* ppos) {
    int ret;
    // Both files show the same parameter, so the row's name is what tells the units apart.
    if (!strcmp(ctl->procname, "base_reachable_time"))
        ret = neigh_proc_dointvec_jiffies(ctl, write, buffer, lenp, ppos);
    else if (!strcmp(ctl->procname, "base_reachable_time_ms"))
        ret = neigh_proc_dointvec_ms_jiffies(ctl, write, buffer, lenp, ppos);
    else
        ret = -1;
    if (write && !ret) {
        neigh_parms* p = row_parms(ctl);
        // The time in use is drawn at random from the base, so a new base needs a new draw. Only
        // this set is redrawn here; device sets that took over a default's base get theirs at the
        // next redraw in neigh_periodic_work.
        p->reachable_time = static_cast<int>(neigh_rand_reach_time(neigh_var(p, NEIGH_VAR_BASE_REACHABLE_TIME)));
    }
    return ret;
}

struct neigh_row {
    const char* name;
    int index;  // parameter, or -1..-4 for the table's gc interval and thresholds
    proc_handler_t* handler;
};

constexpr int GC_INTERVAL_ROW = -1;
constexpr int GC_THRESH_ROW = -2;  // -2, -3, -4: thresholds 1 to 3
// The parameter rows come first in neigh_rows, so a device's directory registers the first 15 and
// leaves out the 4 that belong to the whole table.
constexpr int PARAM_ROWS = 15;
constexpr int TABLE_ROWS = 4;

// Rows with the same index are views of one stored value in different units, such as unres_qlen
// and unres_qlen_bytes, or a time and its _ms twin. They share one mark as well: writing either
// sets it for both.
const neigh_row neigh_rows[PARAM_ROWS + TABLE_ROWS] = {
    {"mcast_solicit", NEIGH_VAR_MCAST_PROBES, neigh_proc_dointvec_zero_intmax},
    {"ucast_solicit", NEIGH_VAR_UCAST_PROBES, neigh_proc_dointvec_zero_intmax},
    {"app_solicit", NEIGH_VAR_APP_PROBES, neigh_proc_dointvec_zero_intmax},
    {"retrans_time", NEIGH_VAR_RETRANS_TIME, marked<proc_dointvec_userhz_jiffies>},
    {"base_reachable_time", NEIGH_VAR_BASE_REACHABLE_TIME, neigh_proc_base_reachable_time},
    {"delay_first_probe_time", NEIGH_VAR_DELAY_PROBE_TIME, neigh_proc_dointvec_jiffies},
    {"gc_stale_time", NEIGH_VAR_GC_STALETIME, neigh_proc_dointvec_jiffies},
    {"unres_qlen_bytes", NEIGH_VAR_QUEUE_LEN_BYTES, neigh_proc_dointvec_zero_intmax},
    {"proxy_qlen", NEIGH_VAR_PROXY_QLEN, neigh_proc_dointvec_zero_intmax},
    {"anycast_delay", NEIGH_VAR_ANYCAST_DELAY, marked<proc_dointvec_userhz_jiffies>},
    {"proxy_delay", NEIGH_VAR_PROXY_DELAY, marked<proc_dointvec_userhz_jiffies>},
    {"locktime", NEIGH_VAR_LOCKTIME, marked<proc_dointvec_userhz_jiffies>},
    {"unres_qlen", NEIGH_VAR_QUEUE_LEN_BYTES, neigh_proc_dointvec_unres_qlen},
    {"retrans_time_ms", NEIGH_VAR_RETRANS_TIME, neigh_proc_dointvec_ms_jiffies},
    {"base_reachable_time_ms", NEIGH_VAR_BASE_REACHABLE_TIME, neigh_proc_base_reachable_time},
    {"gc_interval", GC_INTERVAL_ROW, proc_dointvec_jiffies},
    {"gc_thresh1", GC_THRESH_ROW, proc_dointvec_minmax},
    {"gc_thresh2", GC_THRESH_ROW - 1, proc_dointvec_minmax},
    {"gc_thresh3", GC_THRESH_ROW - 2, proc_dointvec_minmax},
};

}  // namespace

int neigh_proc_dointvec(ctl_table* ctl, int write, void* buffer, size_t* lenp, loff_t* ppos) {
    return marked<proc_dointvec>(ctl, write, buffer, lenp, ppos);
}
EXPORT_SYMBOL(neigh_proc_dointvec);

int neigh_proc_dointvec_jiffies(ctl_table* ctl, int write, void* buffer, size_t* lenp, loff_t* ppos) {
    return marked<proc_dointvec_jiffies>(ctl, write, buffer, lenp, ppos);
}
EXPORT_SYMBOL(neigh_proc_dointvec_jiffies);

int neigh_proc_dointvec_ms_jiffies(ctl_table* ctl, int write, void* buffer, size_t* lenp, loff_t* ppos) {
    return marked<proc_dointvec_ms_jiffies>(ctl, write, buffer, lenp, ppos);
}
EXPORT_SYMBOL(neigh_proc_dointvec_ms_jiffies);

// A null dev registers the table's defaults under "default". A protocol's handler, if given,
// replaces the usual one on the retransmit and reachable time rows.
int neigh_sysctl_register(net_device* dev, neigh_parms* p, proc_handler_t* handler) {
    const char* family;
    switch (p->tbl->family) {
    case 2:
        family = "ipv4";
        break;
    case 10:
        family = "ipv6";
        break;
    default:
        return -EINVAL;
    }
    int rows = dev ? PARAM_ROWS : PARAM_ROWS + TABLE_ROWS;
    // The extra row stays zeroed and ends the table for the sysctl code.
    auto* table = static_cast<ctl_table*>(kcalloc(static_cast<size_t>(rows) + 1, sizeof(ctl_table), GFP_KERNEL));
    if (!table) return -ENOBUFS;
    neigh_table* tbl = p->tbl;
    for (int i = 0; i < rows; i++) {
        const neigh_row& r = neigh_rows[i];
        ctl_table& row = table[i];
        row.procname = r.name;
        row.maxlen = sizeof(int);
        row.mode = 0644;
        row.proc_handler = r.handler;
        if (r.index >= 0) {
            row.data = &p->data[r.index];
            row.extra1 = dev;
            row.extra2 = p;
            // The test is on the shared index, so it matches four rows: both times and their _ms
            // twins. extra1 and extra2 still give the handler the device and the set.
            if (handler && (r.index == NEIGH_VAR_RETRANS_TIME || r.index == NEIGH_VAR_BASE_REACHABLE_TIME))
                row.proc_handler = handler;
        } else if (r.index == GC_INTERVAL_ROW) {
            row.data = &tbl->gc_interval;
        } else {
            // Index -3 gives n = -2 + 3 = 1 and so gc_thresh2.
            int n = GC_THRESH_ROW - r.index;
            row.data = n == 0 ? &tbl->gc_thresh1 : n == 1 ? &tbl->gc_thresh2 : &tbl->gc_thresh3;
            row.extra1 = &zero;
            row.extra2 = &int_max;
        }
    }
    char path[64];
    snprintf(path, sizeof(path), "net/%s/neigh/%s", family, dev ? dev->name : "default");
    sysctl_header* h = register_net_sysctl(&init_net, path, table);
    if (!h) {
        kfree(table);
        return -ENOBUFS;
    }
    // Kept for neigh_sysctl_unregister, which also gets the rows back through it; they must stay
    // allocated as long as the files exist.
    p->sysctl_table = h;
    return 0;
}
EXPORT_SYMBOL(neigh_sysctl_register);

void neigh_sysctl_unregister(neigh_parms* p) {
    sysctl_header* h = p->sysctl_table;
    // Null if the set was never registered or was already unregistered, so a repeated call does
    // nothing.
    if (!h) return;
    p->sysctl_table = nullptr;
    // Fetched first, because h must not be used after unregistering. The rows are freed last,
    // since the files refer to them until then.
    ctl_table* table = h->table_arg;
    unregister_net_sysctl_table(h);
    kfree(table);
}
