// Sequencer ports of a client and the subscriptions between them.
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/kernel.h>
#include <ulvek/module.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "seq.h"

namespace {

void group_init(subs_group* g) {
    INIT_LIST_HEAD(&g->list);
    rwlock_init(&g->list_lock);
    init_rwsem(&g->list_sem);
    mutex_init(&g->list_mutex);
}

}  // namespace

snd_seq_port* snd_seq_port_use_ptr(snd_seq_client* c, int number) {
    if (!c) return nullptr;
    snd_seq_port* found = nullptr;
    read_lock(&c->ports_lock);
    list_link* l;
    list_for_each(l, &c->ports_list_head) {
        snd_seq_port* p = container_of(l, snd_seq_port, list);
        if (p->addr.port == number) {
            if (!p->closing) {
                found = p;
                seq_use_lock(&p->use_lock);
            }
            break;
        }
    }
    read_unlock(&c->ports_lock);
    return found;
}

snd_seq_port* snd_seq_port_query_nearest(snd_seq_client* c, int number) {
    snd_seq_port* found = nullptr;
    read_lock(&c->ports_lock);
    list_link* l;
    list_for_each(l, &c->ports_list_head) {
        snd_seq_port* p = container_of(l, snd_seq_port, list);
        if (p->addr.port == number) {
            found = p;
            break;
        }
        if (p->addr.port > number && (!found || p->addr.port < found->addr.port)) found = p;
    }
    if (found && found->closing) found = nullptr;
    if (found) seq_use_lock(&found->use_lock);
    read_unlock(&c->ports_lock);
    return found;
}

snd_seq_port* snd_seq_create_port(snd_seq_client* c, int number) {
    if (c->num_ports >= SEQ_MAX_PORTS) {
        pr_warn("MAVO: seq: too many ports for client %d\n", c->number);
        return nullptr;
    }
    auto* p = static_cast<snd_seq_port*>(kzalloc(sizeof(snd_seq_port), GFP_KERNEL));
    if (!p) return nullptr;
    p->addr.client = u8(c->number);
    p->addr.port = 255;
    snprintf(p->name, sizeof p->name, "port-%d", -1);
    group_init(&p->c_src);
    group_init(&p->c_dest);
    mutex_lock(&c->ports_mutex);
    write_lock_irq(&c->ports_lock);
    int n = number < 0 ? 0 : number;
    list_link* at = &c->ports_list_head;
    list_link* l;
    list_for_each(l, &c->ports_list_head) {
        snd_seq_port* q = container_of(l, snd_seq_port, list);
        if (q->addr.port > n) {
            at = l;
            break;
        }
        if (number < 0) n = q->addr.port + 1;
    }
    list_add_tail(&p->list, at);
    c->num_ports++;
    p->addr.port = u8(n);
    write_unlock_irq(&c->ports_lock);
    mutex_unlock(&c->ports_mutex);
    snprintf(p->name, sizeof p->name, "port-%d", n);
    return p;
}

namespace {

int subscribe_port(snd_seq_client* c, snd_seq_port* p, subs_group* g, subs_info* info, bool announce) {
    // The callbacks' module stays while the subscription does.
    if (!try_module_get(p->owner)) return -EFAULT;
    g->count++;
    if (g->count == 1 && g->open) {
        int err = g->open(p->private_data, info);
        if (err < 0) {
            g->count--;
            module_put(p->owner);
            return err;
        }
    }
    if (announce && c->type == SEQ_USER_CLIENT)
        snd_seq_client_notify_subscription(p->addr.client, p->addr.port, info, SEQ_EVENT_PORT_SUBSCRIBED);
    return 0;
}

void unsubscribe_port(snd_seq_client* c, snd_seq_port* p, subs_group* g, subs_info* info, bool announce) {
    if (!g->count) return;
    g->count--;
    if (!g->count && g->close) g->close(p->private_data, info);
    if (announce && c->type == SEQ_USER_CLIENT)
        snd_seq_client_notify_subscription(p->addr.client, p->addr.port, info, SEQ_EVENT_PORT_UNSUBSCRIBED);
    module_put(p->owner);
}

bool addr_eq(seq_addr a, seq_addr b) { return a.client == b.client && a.port == b.port; }

bool match_subs_info(const subs_info* r, const subs_info* s) {
    if (!addr_eq(r->sender, s->sender) || !addr_eq(r->dest, s->dest)) return false;
    if (!r->flags) return true;
    return r->flags == s->flags && r->queue == s->queue;
}

// Takes down one side's list of a dying port; the other ends learn of it.
void clear_subscriber_list(snd_seq_client* c, snd_seq_port* port, subs_group* grp, bool is_src) {
    list_link *l, *n;
    list_for_each_safe(l, n, &grp->list) {
        snd_seq_subscription* s =
            is_src ? container_of(l, snd_seq_subscription, src_list) : container_of(l, snd_seq_subscription, dest_list);
        seq_addr other = is_src ? s->info.dest : s->info.sender;
        snd_seq_client* oc = snd_seq_client_use_ptr(other.client);
        snd_seq_port* op = oc ? snd_seq_port_use_ptr(oc, other.port) : nullptr;
        list_del(l);
        unsubscribe_port(c, port, grp, &s->info, false);
        if (!op) {
            if (atomic_dec_and_test(&s->ref_count)) kfree(s);
        } else {
            subs_group* og = is_src ? &op->c_dest : &op->c_src;
            mutex_lock(&og->list_mutex);
            down_write(&og->list_sem);
            write_lock_irq(&og->list_lock);
            list_del(is_src ? &s->dest_list : &s->src_list);
            write_unlock_irq(&og->list_lock);
            up_write(&og->list_sem);
            unsubscribe_port(oc, op, og, &s->info, true);
            mutex_unlock(&og->list_mutex);
            kfree(s);
            snd_seq_port_unlock(op);
        }
        if (oc) snd_seq_client_unlock(oc);
    }
}

void port_delete(snd_seq_client* c, snd_seq_port* p) {
    p->closing = true;
    seq_use_lock_sync(&p->use_lock);
    clear_subscriber_list(c, p, &p->c_src, true);
    clear_subscriber_list(c, p, &p->c_dest, false);
    if (p->private_free) p->private_free(p->private_data);
    kfree(p);
}

}  // namespace

int snd_seq_delete_port(snd_seq_client* c, int number) {
    snd_seq_port* found = nullptr;
    mutex_lock(&c->ports_mutex);
    write_lock_irq(&c->ports_lock);
    list_link* l;
    list_for_each(l, &c->ports_list_head) {
        snd_seq_port* p = container_of(l, snd_seq_port, list);
        if (p->addr.port == number) {
            list_del(&p->list);
            c->num_ports--;
            found = p;
            break;
        }
    }
    write_unlock_irq(&c->ports_lock);
    mutex_unlock(&c->ports_mutex);
    if (!found) return -ENOENT;
    port_delete(c, found);
    return 0;
}

int snd_seq_delete_all_ports(snd_seq_client* c) {
    LIST_HEAD(deleted);
    mutex_lock(&c->ports_mutex);
    write_lock_irq(&c->ports_lock);
    list_splice_init(&c->ports_list_head, &deleted);
    c->num_ports = 0;
    write_unlock_irq(&c->ports_lock);
    list_link *l, *n;
    list_for_each_safe(l, n, &deleted) {
        snd_seq_port* p = container_of(l, snd_seq_port, list);
        list_del(l);
        snd_seq_system_broadcast(c->number, p->addr.port, SEQ_EVENT_PORT_EXIT);
        port_delete(c, p);
    }
    mutex_unlock(&c->ports_mutex);
    return 0;
}

int snd_seq_port_connect(snd_seq_client* connector, snd_seq_client* src_client, snd_seq_port* src,
                         snd_seq_client* dest_client, snd_seq_port* dest, subs_info* info) {
    auto* s = static_cast<snd_seq_subscription*>(kzalloc(sizeof(snd_seq_subscription), GFP_KERNEL));
    if (!s) return -ENOMEM;
    s->info = *info;
    atomic_set(&s->ref_count, 2);
    subs_group *sg = &src->c_src, *dg = &dest->c_dest;
    bool exclusive = info->flags & SEQ_SUB_EXCLUSIVE;
    bool ann_src = connector->number != src_client->number;
    bool ann_dst = connector->number != dest_client->number;
    int err = -EBUSY;
    mutex_lock(&sg->list_mutex);
    if (sg != dg) mutex_lock(&dg->list_mutex);
    list_link* l;
    if (exclusive) {
        if (!list_empty(&sg->list) || !list_empty(&dg->list)) goto out;
    } else {
        if (sg->exclusive || dg->exclusive) goto out;
        list_for_each(l, &sg->list) {
            if (match_subs_info(info, &container_of(l, snd_seq_subscription, src_list)->info)) goto out;
        }
        list_for_each(l, &dg->list) {
            if (match_subs_info(info, &container_of(l, snd_seq_subscription, dest_list)->info)) goto out;
        }
    }
    err = subscribe_port(src_client, src, sg, info, ann_src);
    if (err < 0) goto out;
    err = subscribe_port(dest_client, dest, dg, info, ann_dst);
    if (err < 0) {
        unsubscribe_port(src_client, src, sg, info, ann_src);
        goto out;
    }
    down_write(&sg->list_sem);
    write_lock_irq(&sg->list_lock);
    list_add_tail(&s->src_list, &sg->list);
    list_add_tail(&s->dest_list, &dg->list);
    write_unlock_irq(&sg->list_lock);
    up_write(&sg->list_sem);
    sg->exclusive = dg->exclusive = exclusive;
    s = nullptr;
out:
    if (sg != dg) mutex_unlock(&dg->list_mutex);
    mutex_unlock(&sg->list_mutex);
    kfree(s);
    return err;
}

int snd_seq_port_disconnect(snd_seq_client* connector, snd_seq_client* src_client,
                            snd_seq_port* src, snd_seq_client* dest_client, snd_seq_port* dest,
                            subs_info* info) {
    subs_group *sg = &src->c_src, *dg = &dest->c_dest;
    snd_seq_subscription* found = nullptr;
    mutex_lock(&sg->list_mutex);
    if (sg != dg) mutex_lock(&dg->list_mutex);
    list_link* l;
    list_for_each(l, &sg->list) {
        snd_seq_subscription* s = container_of(l, snd_seq_subscription, src_list);
        if (match_subs_info(info, &s->info)) {
            found = s;
            break;
        }
    }
    if (found) {
        down_write(&sg->list_sem);
        write_lock_irq(&sg->list_lock);
        list_del(&found->src_list);
        list_del(&found->dest_list);
        write_unlock_irq(&sg->list_lock);
        up_write(&sg->list_sem);
        sg->exclusive = dg->exclusive = false;
        unsubscribe_port(src_client, src, sg, info, connector->number != src_client->number);
        unsubscribe_port(dest_client, dest, dg, info, connector->number != dest_client->number);
    }
    if (sg != dg) mutex_unlock(&dg->list_mutex);
    mutex_unlock(&sg->list_mutex);
    if (!found) return -ENOENT;
    kfree(found);
    return 0;
}

// The record is copied under the list's lock: an unsubscribe may free the
// subscription as soon as the lock is let go.
int snd_seq_port_get_subscription(subs_group* grp, seq_addr dest, subs_info* out) {
    int err = -ENOENT;
    mutex_lock(&grp->list_mutex);
    list_link* l;
    list_for_each(l, &grp->list) {
        snd_seq_subscription* s = container_of(l, snd_seq_subscription, src_list);
        if (addr_eq(s->info.dest, dest)) {
            *out = s->info;
            err = 0;
            break;
        }
    }
    mutex_unlock(&grp->list_mutex);
    return err;
}

namespace {
enum : unsigned { SEQ_CREATE_PORT = 0xC0A45320, SEQ_DELETE_PORT = 0x80A45321 };
}  // namespace

// A port of a kernel client with the driver's callbacks, made and removed
// through the client's own commands (so it is announced like any other).
int snd_seq_event_port_attach(int client, port_callbacks* pcbp, int cap, int type, int midi_channels,
                              int midi_voices, const char* portname) {
    snd_seq_port_info port = {};
    port.addr.client = u8(client);
    strlcpy(port.name, portname ? portname : "Unamed port", sizeof port.name);
    port.capability = u32(cap);
    port.type = u32(type);
    port.kernel = u32(uintptr_t(pcbp));
    port.midi_channels = midi_channels;
    port.midi_voices = midi_voices;
    int ret = snd_seq_kernel_client_ctl(client, SEQ_CREATE_PORT, &port);
    return ret < 0 ? ret : port.addr.port;
}
EXPORT_SYMBOL(snd_seq_event_port_attach);

int snd_seq_event_port_detach(int client, int port) {
    snd_seq_port_info info = {};
    info.addr = {u8(client), u8(port)};
    return snd_seq_kernel_client_ctl(client, SEQ_DELETE_PORT, &info);
}
EXPORT_SYMBOL(snd_seq_event_port_detach);
