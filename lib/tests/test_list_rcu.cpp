// Lists walked under RCU: a reader standing on an entry that a writer
// removes or replaces goes on to the rest of the list and ends at the head.
#include <ulvek/ktest.h>
#include <ulvek/list.h>

namespace {

struct item {
    char name;
    list_link link;
    hash_list_link hlink;
};

// The names a reader collects going on from `from` (or from the head) to
// the end; at most 8, so a link that loops short of the head still ends.
void list_from(char* out, list_link* head, item* from) {
    int n = 0;
    for (list_link* l = read_once(from ? from->link.next : head->next); l != head && n < 8; l = read_once(l->next))
        out[n++] = container_of(l, item, link)->name;
    out[n] = 0;
}

void hlist_from(char* out, hash_list_head* head, item* from) {
    int n = 0;
    for (hash_list_link* l = read_once(from ? from->hlink.next : head->first); l && n < 8; l = read_once(l->next))
        out[n++] = container_of(l, item, hlink)->name;
    out[n] = 0;
}

}  // namespace

KTEST_SUITE(list_rcu) {
    char got[9];

    // a b c d, built as readers would find it being published.
    item it[5] = {{'a', {}, {}}, {'b', {}, {}}, {'c', {}, {}}, {'d', {}, {}}, {'x', {}, {}}};
    LIST_HEAD(head);
    list_add_rcu(&it[1].link, &head);
    list_add_rcu(&it[0].link, &head);
    list_add_tail_rcu(&it[2].link, &head);
    list_add_tail_rcu(&it[3].link, &head);
    list_from(got, &head, nullptr);
    KT_EXPECT_STREQ(t, got, "abcd");

    // A reader on b when b goes, and on c when c is replaced by x.
    list_del_rcu(&it[1].link);
    list_from(got, &head, &it[1]);
    KT_EXPECT_STREQ(t, got, "cd");
    list_replace_rcu(&it[2].link, &it[4].link);
    list_from(got, &head, &it[2]);
    KT_EXPECT_STREQ(t, got, "d");
    list_from(got, &head, nullptr);
    KT_EXPECT_STREQ(t, got, "axd");
    // The back links are whole too: a writer walking backwards agrees.
    item* r;
    int n = 0;
    list_for_each_entry_reverse(r, &head, link) got[n++] = r->name;
    got[n] = 0;
    KT_EXPECT_STREQ(t, got, "dxa");
    // The last entry removed: its reader ends at the head.
    list_del_rcu(&it[3].link);
    list_from(got, &head, &it[3]);
    KT_EXPECT_STREQ(t, got, "");
    n = 0;
    list_for_each_entry_rcu(r, &head, link) got[n++] = r->name;
    for (item* i : list_entries_rcu<&item::link>(&head)) got[n++] = i->name;
    got[n] = 0;
    KT_EXPECT_STREQ(t, got, "axax");

    // The same on a hash chain: d c b a, pushed at the head.
    hash_list_head chain = HLIST_HEAD_INIT;
    for (int i = 3; i >= 0; i--) hlist_add_head_rcu(&it[i].hlink, &chain);
    hlist_from(got, &chain, nullptr);
    KT_EXPECT_STREQ(t, got, "abcd");
    hlist_del_rcu(&it[1].hlink);
    hlist_from(got, &chain, &it[1]);
    KT_EXPECT_STREQ(t, got, "cd");
    hlist_replace_rcu(&it[2].hlink, &it[4].hlink);
    hlist_from(got, &chain, &it[2]);
    KT_EXPECT_STREQ(t, got, "d");
    // The first one removed: the head moves on, its reader too.
    hlist_del_rcu(&it[0].hlink);
    hlist_from(got, &chain, &it[0]);
    KT_EXPECT_STREQ(t, got, "xd");
    n = 0;
    hlist_for_each_entry_rcu(r, &chain, hlink) got[n++] = r->name;
    got[n] = 0;
    KT_EXPECT_STREQ(t, got, "xd");
    // A fresh entry pushed at the head links its back pointer for the
    // next writer's removal.
    hlist_add_head_rcu(&it[1].hlink, &chain);
    hlist_del_rcu(&it[4].hlink);
    hlist_from(got, &chain, nullptr);
    KT_EXPECT_STREQ(t, got, "bd");
    // Unhashed for its owner, still a way on for its reader; a second
    // removal changes nothing.
    hlist_del_init_rcu(&it[1].hlink);
    KT_EXPECT(t, hlist_unhashed(&it[1].hlink));
    hlist_from(got, &chain, &it[1]);
    KT_EXPECT_STREQ(t, got, "d");
    hlist_del_init_rcu(&it[1].hlink);
    hlist_from(got, &chain, nullptr);
    KT_EXPECT_STREQ(t, got, "d");
}
