// Power-management quality of service: lists of requests whose aggregate
// (minimum, maximum or sum) is the constraint in force, and the per-device
// requests built on them (resume latency, latency tolerance, flags).
#pragma once

#include <ulvek/compiler.h>
#include <ulvek/list.h>
#include <ulvek/notifier.h>
#include <ulvek/plist.h>
#include <ulvek/types.h>
#include <ulvek/workqueue.h>

struct device;

enum pm_qos_type : int { PM_QOS_UNITIALIZED = 0, PM_QOS_MAX = 1, PM_QOS_MIN = 2, PM_QOS_SUM = 3 };
enum pm_qos_req_action : int { PM_QOS_ADD_REQ = 0, PM_QOS_UPDATE_REQ = 1, PM_QOS_REMOVE_REQ = 2 };

// A value of -1 in a remove (or an add) stands for the list's default.
constexpr s32 PM_QOS_DEFAULT_VALUE = -1;

struct pm_qos_constraints {
    plist_head list;
    s32 target_value;  // guards: pm_qos_lock (in the engine)
    s32 default_value;
    s32 no_constraint_value;
    pm_qos_type type;
    blocking_notifier_chain* notifiers;
};

struct pm_qos_flags_request {
    list_link node;
    s32 flags;
};

struct qos_flags_list {
    list_link list;
    s32 effective_flags;  // the OR of every request
};

extern "C" {
// 1 when the aggregate changed (the list's notifiers then heard of it), else 0.
int pm_qos_update_target(pm_qos_constraints* c, plist_node* node, pm_qos_req_action action, int value);
bool pm_qos_update_flags(qos_flags_list* pqf, pm_qos_flags_request* req, pm_qos_req_action action, s32 val);
s32 pm_qos_read_value(pm_qos_constraints* c);
// Calls fn with each request's value in list order, under the engine's lock.
void pm_qos_for_each_value(pm_qos_constraints* c, void* arg, void (*fn)(s32 value, void* arg));
}

// ---- device constraints ----

enum dev_pm_qos_req_type : int {
    DEV_PM_QOS_RESUME_LATENCY = 1,
    DEV_PM_QOS_LATENCY_TOLERANCE = 2,
    DEV_PM_QOS_FLAGS = 3,
};

constexpr s32 PM_QOS_FLAG_NO_POWER_OFF = 0x1;
constexpr s32 PM_QOS_FLAG_REMOTE_WAKEUP = 0x2;

constexpr s32 PM_QOS_RESUME_LATENCY_DEFAULT_VALUE = 0;
constexpr s32 PM_QOS_LATENCY_TOLERANCE_DEFAULT_VALUE = 0;
constexpr s32 PM_QOS_LATENCY_TOLERANCE_NO_CONSTRAINT = -1;
constexpr s32 PM_QOS_LATENCY_ANY = 0x7fffffff;

// Results of dev_pm_qos_flags.
enum pm_qos_flags_status : int {
    PM_QOS_FLAGS_UNDEFINED = -1,
    PM_QOS_FLAGS_NONE = 0,
    PM_QOS_FLAGS_SOME = 1,
    PM_QOS_FLAGS_ALL = 2,
};

struct dev_qos_request {
    dev_pm_qos_req_type type;
    union {
        plist_node pnode;
        pm_qos_flags_request flr;
    } data;
    device* dev;  // set while the request is active
};

struct dev_pm_qos {
    pm_qos_constraints resume_latency;
    pm_qos_constraints latency_tolerance;
    qos_flags_list flags;
    dev_qos_request* resume_latency_req;
    dev_qos_request* latency_tolerance_req;
    dev_qos_request* flags_req;
};

static inline bool dev_pm_qos_request_active(const dev_qos_request* req) { return req->dev != nullptr; }

extern "C" {
__must_check int dev_pm_qos_add_request(device* dev, dev_qos_request* req, dev_pm_qos_req_type type, s32 value);
__must_check int dev_pm_qos_update_request(dev_qos_request* req, s32 new_value);
__must_check int dev_pm_qos_remove_request(dev_qos_request* req);
__must_check int dev_pm_qos_add_notifier(device* dev, notifier* notifier);
int dev_pm_qos_remove_notifier(device* dev, notifier* notifier);
int dev_pm_qos_add_global_notifier(notifier* notifier);
int dev_pm_qos_remove_global_notifier(notifier* notifier);
__must_check int dev_pm_qos_add_ancestor_request(device* dev, dev_qos_request* req,
                                                 dev_pm_qos_req_type type, s32 value);
pm_qos_flags_status __dev_pm_qos_flags(device* dev, s32 mask);
pm_qos_flags_status dev_pm_qos_flags(device* dev, s32 mask);
s32 __dev_pm_qos_read_value(device* dev);
s32 dev_pm_qos_read_value(device* dev);
__must_check int dev_pm_qos_expose_latency_limit(device* dev, s32 value);
void dev_pm_qos_hide_latency_limit(device* dev);
__must_check int dev_pm_qos_expose_flags(device* dev, s32 value);
void dev_pm_qos_hide_flags(device* dev);
__must_check int dev_pm_qos_update_flags(device* dev, s32 mask, bool set);
s32 dev_pm_qos_get_user_latency_tolerance(device* dev);
__must_check int dev_pm_qos_update_user_latency_tolerance(device* dev, s32 val);
void dev_pm_qos_constraints_destroy(device* dev);
}

// ---- system-wide classes ----

enum pm_qos_class : int {
    PM_QOS_RESERVED = 0,
    PM_QOS_CPU_DMA_LATENCY = 1,
    PM_QOS_NETWORK_LATENCY = 2,
    PM_QOS_NETWORK_THROUGHPUT = 3,
    PM_QOS_MEMORY_BANDWIDTH = 4,
    PM_QOS_NUM_CLASSES = 5,
};

constexpr s32 PM_QOS_CPU_DMA_LAT_DEFAULT_VALUE = 2000000000;
constexpr s32 PM_QOS_NETWORK_LAT_DEFAULT_VALUE = 2000000000;
constexpr s32 PM_QOS_NETWORK_THROUGHPUT_DEFAULT_VALUE = 0;
constexpr s32 PM_QOS_MEMORY_BANDWIDTH_DEFAULT_VALUE = 0;

struct pm_qos_request {
    plist_node node;  // its priority is the requested value
    int pm_qos_class;  // 0: not added
    delayed_work work;  // returns a timed request to the default
};

extern "C" {
s32 pm_qos_request(int pm_qos_class);
int pm_qos_request_active(struct pm_qos_request* req);
int pm_qos_add_notifier(int pm_qos_class, notifier* notifier);
int pm_qos_remove_notifier(int pm_qos_class, notifier* notifier);
void pm_qos_add_request(struct pm_qos_request* req, int pm_qos_class, s32 value);
void pm_qos_update_request(struct pm_qos_request* req, s32 new_value);
void pm_qos_update_request_timeout(struct pm_qos_request* req, s32 new_value, unsigned long timeout_us);
void pm_qos_remove_request(struct pm_qos_request* req);
}
