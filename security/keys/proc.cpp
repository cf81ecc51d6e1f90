// /proc/keys (the keys the reader may view, by serial) and /proc/key-users
// (the quota records, by uid).
#include "internal.h"

#include <ulvek/err.h>
#include <ulvek/init.h>
#include <ulvek/panic.h>
#include <ulvek/proc_fs.h>
#include <ulvek/seq_file.h>
#include <ulvek/string.h>

namespace {


rbtree_node* key_serial_next(seq_file*, rbtree_node* n) { return n ? rb_next(n) : nullptr; }

void* proc_keys_start(seq_file* m, loff_t* pos) {
    spin_lock(&key_serial_lock);
    if (*pos > 0x7fffffff) return nullptr;
    key_serial_t want = static_cast<key_serial_t>(*pos);
    rbtree_node* n = key_serial_tree.top_node;
    rbtree_node* best = nullptr;
    while (n) {
        key* k = container_of(n, key, serial_node);
        if (want <= k->serial) {
            best = n;
            n = n->left;
        } else {
            n = n->right;
        }
    }
    (void)m;
    if (best) *pos = container_of(best, key, serial_node)->serial;
    return best;
}

void* proc_keys_next(seq_file* m, void* v, loff_t* pos) {
    rbtree_node* n = key_serial_next(m, static_cast<rbtree_node*>(v));
    if (n)
        *pos = container_of(n, key, serial_node)->serial;
    else
        *pos = static_cast<loff_t>(0x7fffffff) + 1;
    return n;
}

void proc_keys_stop(seq_file*, void*) { spin_unlock(&key_serial_lock); }

bool proc_keys_match(const key* k, const key_match_data* match_data) { return k == match_data->raw_data; }

int proc_keys_show(seq_file* m, void* v) {
    key* k = container_of(static_cast<rbtree_node*>(v), key, serial_node);
    key_ref_t key_ref = make_key_ref(k, false);
    const cred* c = current_cred();
    // Possession: the key is reachable from the reader's own keyrings.
    if (k->perm & KEY_POS_VIEW) {
        keyring_search_context ctx = {};
        ctx.index_key = k->index_key;
        ctx.cred = c;
        ctx.match_data.cmp = proc_keys_match;
        ctx.match_data.raw_data = k;
        ctx.match_data.lookup_type = KEYRING_SEARCH_LOOKUP_DIRECT;
        ctx.flags = KEYRING_SEARCH_NO_STATE_CHECK | KEYRING_SEARCH_NO_UPDATE_TIME;
        key_ref_t skey_ref = search_my_process_keyrings(&ctx);
        if (!IS_ERR(skey_ref)) {
            key_ref_put(skey_ref);
            key_ref = make_key_ref(k, true);
        }
    }
    if (key_task_permission(key_ref, c, KEY_NEED_VIEW) < 0) return 0;

    char xbuf[16];
    key_time_t now = key_now();
    if (k->expiry == 0) {
        memcpy(xbuf, "perm", 5);
    } else if (now >= k->expiry) {
        memcpy(xbuf, "expd", 5);
    } else {
        unsigned long t = static_cast<unsigned long>(k->expiry - now);
        if (t < 60)
            snprintf(xbuf, sizeof(xbuf), "%lus", t);
        else if (t < 60 * 60)
            snprintf(xbuf, sizeof(xbuf), "%lum", t / 60);
        else if (t < 60 * 60 * 24)
            snprintf(xbuf, sizeof(xbuf), "%luh", t / (60 * 60));
        else if (t < 60 * 60 * 24 * 7)
            snprintf(xbuf, sizeof(xbuf), "%lud", t / (60 * 60 * 24));
        else
            snprintf(xbuf, sizeof(xbuf), "%luw", t / (60 * 60 * 24 * 7));
    }
    auto flag = [k](unsigned bit, char c) { return (k->flags & (1UL << bit)) ? c : '-'; };
    seq_printf(m, "%08x %c%c%c%c%c%c%c %5d %4s %08x %5d %5d %-9.9s ", static_cast<u32>(k->serial),
               flag(KEY_FLAG_INSTANTIATED, 'I'), flag(KEY_FLAG_REVOKED, 'R'), flag(KEY_FLAG_DEAD, 'D'),
               flag(KEY_FLAG_IN_QUOTA, 'Q'), flag(KEY_FLAG_USER_CONSTRUCT, 'U'), flag(KEY_FLAG_NEGATIVE, 'N'),
               flag(KEY_FLAG_INVALIDATED, 'i'), atomic_read(&k->usage), xbuf, k->perm,
               static_cast<int>(shown_id(k->uid)), static_cast<int>(shown_gid(k->gid)), k->type->name);
    if (k->type->describe) k->type->describe(k, m);
    seq_putc(m, '\n');
    return 0;
}

constexpr seq_operations proc_keys_ops = {
    .start = proc_keys_start,
    .stop = proc_keys_stop,
    .next = proc_keys_next,
    .show = proc_keys_show,
};

int proc_keys_open(inode*, file* f) { return seq_open(f, &proc_keys_ops); }

constexpr file_operations proc_keys_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = proc_keys_open,
    .release = seq_release,
};

void* proc_key_users_start(seq_file*, loff_t* pos) {
    spin_lock(&key_user_lock);
    rbtree_node* n = rb_first(&key_user_tree);
    for (loff_t p = *pos; n && p > 0; p--) n = rb_next(n);
    return n;
}

void* proc_key_users_next(seq_file*, void* v, loff_t* pos) {
    (*pos)++;
    return rb_next(static_cast<rbtree_node*>(v));
}

void proc_key_users_stop(seq_file*, void*) { spin_unlock(&key_user_lock); }

int proc_key_users_show(seq_file* m, void* v) {
    key_user* user = container_of(static_cast<rbtree_node*>(v), key_user, node);
    int maxkeys = user->uid == 0 ? key_quota_root_maxkeys : key_quota_maxkeys;
    int maxbytes = user->uid == 0 ? key_quota_root_maxbytes : key_quota_maxbytes;
    seq_printf(m, "%5u: %5d %d/%d %d/%d %d/%d\n", shown_id(user->uid), atomic_read(&user->usage),
               atomic_read(&user->nkeys), atomic_read(&user->nikeys), user->qnkeys, maxkeys, user->qnbytes,
               maxbytes);
    return 0;
}

constexpr seq_operations proc_key_users_ops = {
    .start = proc_key_users_start,
    .stop = proc_key_users_stop,
    .next = proc_key_users_next,
    .show = proc_key_users_show,
};

int proc_key_users_open(inode*, file* f) { return seq_open(f, &proc_key_users_ops); }

constexpr file_operations proc_key_users_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = proc_key_users_open,
    .release = seq_release,
};

int __init key_proc_init() {
    if (!proc_create("keys", 0444, nullptr, &proc_keys_fops)) panic("Cannot create /proc/keys\n");
    if (!proc_create("key-users", 0444, nullptr, &proc_key_users_fops)) panic("Cannot create /proc/key-users\n");
    return 0;
}
device_initcall(key_proc_init);

}  // namespace
