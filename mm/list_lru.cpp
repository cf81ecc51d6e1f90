// Lists of reclaimable objects for shrinkers: add and delete keep a count,
// and a walk hands items to an isolate callback under the list's lock.
#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/list_lru.h>
#include <ulvek/slab.h>
#include <ulvek/export.h>

namespace {

list_lru_part* part_of(list_lru* lru, int nid) {
    WARN_ON_ONCE(nid != 0);  // one memory node
    return &lru->node[0];
}

}  // namespace

int __list_lru_init(list_lru* lru) {
    lru->node = static_cast<list_lru_part*>(kzalloc(sizeof(list_lru_part), gfp_kernel));
    if (!lru->node) return -ENOMEM;
    spin_lock_init(&lru->node->lock);
    INIT_LIST_HEAD(&lru->node->list);
    lru->node->item_count = 0;
    return 0;
}
EXPORT_SYMBOL(__list_lru_init);

void list_lru_destroy(list_lru* lru) {
    if (!lru->node) return;
    kfree(lru->node);
    lru->node = nullptr;
}
EXPORT_SYMBOL(list_lru_destroy);

bool list_lru_add(list_lru* lru, list_link* item) {
    list_lru_part* part = part_of(lru, 0);
    spin_guard g(&part->lock);
    if (!list_empty(item)) return false;
    list_add_tail(item, &part->list);
    part->item_count++;
    return true;
}
EXPORT_SYMBOL(list_lru_add);

bool list_lru_del(list_lru* lru, list_link* item) {
    list_lru_part* part = part_of(lru, 0);
    spin_guard g(&part->lock);
    if (list_empty(item)) return false;
    list_del_init(item);
    part->item_count--;
    return true;
}
EXPORT_SYMBOL(list_lru_del);

unsigned long list_lru_count_one(list_lru* lru, int nid, void*) {
    list_lru_part* part = part_of(lru, nid);
    spin_guard g(&part->lock);
    return static_cast<unsigned long>(part->item_count);
}
EXPORT_SYMBOL(list_lru_count_one);

unsigned long list_lru_count_node(list_lru* lru, int nid) { return list_lru_count_one(lru, nid, nullptr); }
EXPORT_SYMBOL(list_lru_count_node);

void list_lru_isolate(list_lru_part* part, list_link* item) {
    list_del_init(item);
    part->item_count--;
}
EXPORT_SYMBOL(list_lru_isolate);

void list_lru_isolate_move(list_lru_part* part, list_link* item, list_link* head) {
    list_move(item, head);
    part->item_count--;
}
EXPORT_SYMBOL(list_lru_isolate_move);

unsigned long list_lru_walk_one(list_lru* lru, int nid, void*, list_lru_walk_cb isolate, void* arg,
                                unsigned long* nr_to_walk) {
    list_lru_part* part = part_of(lru, nid);
    unsigned long isolated = 0;
    spin_lock(&part->lock);
restart:
    for (list_link *item = part->list.next, *next = item->next; item != &part->list;
         item = next, next = item->next) {
        if (!*nr_to_walk) break;
        --*nr_to_walk;
        switch (isolate(item, part, &part->lock, arg)) {
        case isolate_result::removed:
            isolated++;
            break;
        case isolate_result::removed_retry:
            // The callback dropped the lock: the list may be anything now.
            isolated++;
            BUG_ON(!spin_is_locked(&part->lock));
            goto restart;
        case isolate_result::rotate:
            list_move_tail(item, &part->list);
            break;
        case isolate_result::skip:
            break;
        case isolate_result::retry:
            BUG_ON(!spin_is_locked(&part->lock));
            goto restart;
        default:
            BUG();
        }
    }
    spin_unlock(&part->lock);
    return isolated;
}
EXPORT_SYMBOL(list_lru_walk_one);

unsigned long list_lru_walk_node(list_lru* lru, int nid, list_lru_walk_cb isolate, void* arg,
                                 unsigned long* nr_to_walk) {
    return list_lru_walk_one(lru, nid, nullptr, isolate, arg, nr_to_walk);
}
EXPORT_SYMBOL(list_lru_walk_node);
