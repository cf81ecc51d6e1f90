// Uevents: the KEY=value lists that tell user space about kobjects, as a
// multicast on the kernel-uevent netlink unit and through the helper
// program. Sequence numbers are consumed either way.
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/init.h>
#include <ulvek/kernel.h>
#include <ulvek/kmod.h>
#include <ulvek/kobject.h>
#include <ulvek/mutex.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

// Turns a kobject state change into a buffer of KEY=value strings and delivers it to netlink
// listeners, an optional observer and an optional helper program. kobject_uevent_env drives this:
// it finds the governing kset, lets its callbacks filter or extend the event, then numbers and
// broadcasts it under uevent_sock_mutex. Strings are packed into one kobj_uevent_env by
// add_uevent_var, and the order of additions matters, since each consumer sees only what was added
// before its turn. The socket is created at boot by uevent_net_init; until then the socket list is
// empty and broadcasting does nothing.
u64 uevent_seqnum;
// An empty string turns the helper off.
char uevent_helper[256];
// Called after a successful broadcast, with SEQNUM present but HOME and PATH not yet added. The
// env is freed or handed to the helper afterwards, so it must not be kept.
void (*uevent_observer)(kobject* kobj, kobject_action action, kobj_uevent_env* env);

namespace {

// Indexed by kobject_action, so the order must match that enum.
constexpr const char* kobject_actions[KOBJ_MAX] = {"add", "remove", "change", "move", "online", "offline"};
constinit DEFINE_MUTEX(uevent_sock_mutex);  // guards: uevent_seqnum, uevent_sock_list, one step with delivery

// One kernel socket per network namespace (one here).
struct uevent_sock {
    list_link list;
    sock* sk;
};
constinit LIST_HEAD(uevent_sock_list);

// Broadcasts "action@devpath" and the variables to group 1 of every
// namespace's socket that has a listener; called with uevent_sock_mutex.
int uevent_broadcast(const char* action_string, const char* devpath, kobj_uevent_env* env) {
    int retval = 0;
    uevent_sock* ue_sk;
    list_for_each_entry(ue_sk, &uevent_sock_list, list) {
        sock* uevent_sk = ue_sk->sk;
        if (!netlink_has_listeners(uevent_sk, 1)) continue;
        // The 2 covers the '@' and the terminating zero: "add" and "/a/b" need 3 + 4 + 2 = 9
        // bytes.
        size_t len = strlen(action_string) + strlen(devpath) + 2;
        skbuff* skb = alloc_skb(static_cast<u32>(len + env->buflen), GFP_KERNEL);
        if (!skb) {
            retval = -ENOMEM;
            continue;
        }
        char* scratch = reinterpret_cast<char*>(skb_put(skb, static_cast<u32>(len)));
        snprintf(scratch, len, "%s@%s", action_string, devpath);
        // Copies the strings with their zeros, which separate the variables for the receiver.
        // Their total is buflen when all were added by add_uevent_var, so they fit the space
        // reserved above.
        for (int i = 0; i < env->envp_idx; i++) {
            size_t l = strlen(env->envp[i]) + 1;
            memcpy(skb_put(skb, static_cast<u32>(l)), env->envp[i], l);
        }
        netlink_skb_parms* cb = NETLINK_CB(skb);
        memset(cb, 0, sizeof(*cb));
        cb->dst_group = 1;
        // One network namespace: every listener receives every event.
        retval = netlink_broadcast(uevent_sk, skb, 0, 1, GFP_KERNEL);
        // Nobody listening, or a full listener, is not the sender's failure.
        if (retval == -ENOBUFS || retval == -ESRCH) retval = 0;
    }
    return retval;
}

int uevent_net_init() {
    auto* ue_sk = static_cast<uevent_sock*>(kzalloc(sizeof(uevent_sock), GFP_KERNEL));
    if (!ue_sk) return -ENOMEM;
    netlink_unit_config cfg = {.groups = 1, .flags = NL_CFG_F_NONROOT_RECV, .input = nullptr,
                               .cb_mutex = nullptr, .bind = nullptr, .unbind = nullptr};
    ue_sk->sk = netlink_kernel_create(&init_net, NETLINK_KOBJECT_UEVENT, &cfg);
    if (!ue_sk->sk) {
        pr_err("kobject_uevent: unable to create netlink socket!\n");
        kfree(ue_sk);
        return -ENODEV;
    }
    mutex_lock(&uevent_sock_mutex);
    list_add_tail(&ue_sk->list, &uevent_sock_list);
    mutex_unlock(&uevent_sock_mutex);
    return 0;
}

// The helper runs in the initial namespace only, so events of kobjects tagged with another
// namespace are kept from it. Untagged kobjects pass.
bool helper_may_run(kobject* kobj) {
    const struct kobj_ns_ops* ops = kobj_ns_ops(kobj);
    if (!ops) return true;
    return kobject_namespace(kobj) == kobj_ns_initial(ops->type);
}

}  // namespace

int kobject_action_type(const char* buf, size_t count, kobject_action* type) {
    // Drops one trailing newline or zero, so "add\n" with count 4 is compared as 3 characters.
    // Testing count first avoids reading before the buffer.
    if (count && (buf[count - 1] == '\n' || buf[count - 1] == '\0')) count--;
    if (!count) return -EINVAL;
    for (int a = 0; a < KOBJ_MAX; ++a) {
        // Comparing lengths as well rejects prefixes: "on" does not match "online".
        if (strlen(kobject_actions[a]) == count && strncmp(kobject_actions[a], buf, count) == 0) {
            *type = static_cast<kobject_action>(a);
            return 0;
        }
    }
    return -EINVAL;
}

// Appends one formatted string and records its start in envp. On failure neither envp_idx nor
// buflen advances, so the strings already added stay usable.
int add_uevent_var(kobj_uevent_env* env, const char* format, ...) {
    if (env->envp_idx >= static_cast<int>(UEVENT_NUM_ENVP)) {
        WARN(1, KERN_ERR "add_uevent_var: too many keys\n");
        return -ENOMEM;
    }
    va_list args;
    va_start(args, format);
    int room = static_cast<int>(UEVENT_BUFFER_SIZE) - env->buflen;
    int len = vsnprintf(&env->buf[env->buflen], room, format, args);
    va_end(args);
    // vsnprintf reports the length without the terminating zero, so len equal to room is already a
    // truncation.
    if (len >= room) {
        WARN(1, KERN_ERR "add_uevent_var: buffer size too small\n");
        return -ENOMEM;
    }
    env->envp[env->envp_idx++] = &env->buf[env->buflen];
    // Steps over the zero as well: "ACTION=add" is 10 characters, so from 0 buflen becomes 11 and
    // the next string starts there.
    env->buflen += len + 1;
    return 0;
}
EXPORT_SYMBOL(add_uevent_var);

namespace {
void cleanup_uevent_env(umh_request* info) { kfree(info->data); }
}  // namespace

// Reports an action to user space. It returns 0 for an event suppressed or filtered out, -EINVAL
// when neither the kobject nor an ancestor has a kset, and otherwise the first error or the result
// of the last step. envp_ext is an optional null-terminated list of extra strings.
int kobject_uevent_env(kobject* kobj, kobject_action action, char* envp_ext[]) {
    kobject* top = kobj;
    while (!top->kset && top->parent) top = top->parent;
    // The nearest kset going upwards governs the event, so a kobject without its own uses an
    // ancestor's callbacks and subsystem name.
    if (!top->kset) return -EINVAL;
    kset* ks = top->kset;
    const kset_uevent_ops* ops = ks->uevent_ops;

    if (kobj->uevent_suppress) return 0;
    if (ops && ops->filter && !ops->filter(ks, kobj)) return 0;
    const char* subsystem = ops && ops->name ? ops->name(ks, kobj) : kobject_name(&ks->kobj);
    // A name callback can drop the event by returning null.
    if (!subsystem) return 0;

    auto* env = static_cast<kobj_uevent_env*>(kzalloc(sizeof(kobj_uevent_env), gfp_kernel));
    if (!env) return -ENOMEM;
    char* devpath = kobject_get_path(kobj, gfp_kernel);
    int retval = -ENOENT;
    if (!devpath) goto out;

    retval = add_uevent_var(env, "ACTION=%s", kobject_actions[action]);
    if (!retval) retval = add_uevent_var(env, "DEVPATH=%s", devpath);
    if (!retval) retval = add_uevent_var(env, "SUBSYSTEM=%s", subsystem);
    for (int i = 0; !retval && envp_ext && envp_ext[i]; ++i) retval = add_uevent_var(env, "%s", envp_ext[i]);
    if (retval) goto out;
    // The kset's callback runs before SEQNUM is added, and an error from it cancels the event
    // before a number is used.
    if (ops && ops->uevent) {
        retval = ops->uevent(ks, kobj, env);
        if (retval) goto out;
    }

    // Recorded before delivery, so a failed broadcast still counts as sent; kobject_release uses
    // these bits to decide whether a remove event is owed.
    if (action == KOBJ_ADD) kobj->state_add_uevent_sent = 1;
    else if (action == KOBJ_REMOVE) kobj->state_remove_uevent_sent = 1;

    // Numbering and sending share one lock hold, so messages go out in the order of their numbers.
    mutex_lock(&uevent_sock_mutex);
    retval = add_uevent_var(env, "SEQNUM=%llu", ++uevent_seqnum);
    if (!retval) retval = uevent_broadcast(kobject_actions[action], devpath, env);
    mutex_unlock(&uevent_sock_mutex);
    if (retval) goto out;

    if (uevent_observer) uevent_observer(kobj, action, env);

    if (uevent_helper[0] && helper_may_run(kobj)) {
        // Added after the broadcast, so only the helper sees these two.
        retval = add_uevent_var(env, "HOME=/");
        if (!retval) retval = add_uevent_var(env, "PATH=/sbin:/bin:/usr/sbin:/usr/bin");
        if (retval) goto out;
        // The subsystem name becomes the helper's first argument. It is copied into env's own
        // buffer so that it lives as long as the request that points to it.
        int len = strlen(subsystem) + 1;
        if (env->buflen + len > static_cast<int>(UEVENT_BUFFER_SIZE)) {
            WARN(1, KERN_ERR "init_uevent_argv: buffer size too small\n");
            retval = -ENOMEM;
            goto out;
        }
        memcpy(&env->buf[env->buflen], subsystem, len);
        env->argv[0] = uevent_helper;
        env->argv[1] = &env->buf[env->buflen];
        env->argv[2] = nullptr;
        env->buflen += len;
        env->envp[env->envp_idx] = nullptr;
        // The helper runs on its own; the variables go with it and are
        // freed when it has started.
        umh_request* info = call_usermodehelper_setup(env->argv[0], env->argv, env->envp, gfp_kernel, nullptr,
                                                      cleanup_uevent_env, env);
        if (!info) {
            retval = -ENOMEM;
            goto out;
        }
        retval = call_usermodehelper_exec(info, UMH_NO_WAIT);
        // The request's cleanup now frees env, so clearing the pointer keeps the kfree below from
        // freeing it twice.
        env = nullptr;
    }
out:
    kfree(devpath);
    kfree(env);
    return retval;
}
EXPORT_SYMBOL(kobject_uevent_env);

int kobject_uevent(kobject* kobj, kobject_action action) { return kobject_uevent_env(kobj, action, nullptr); }
EXPORT_SYMBOL(kobject_uevent);

// Registered as a boot-time initcall, so the socket exists before later initcall levels add their
// devices.
postcore_initcall(uevent_net_init);
