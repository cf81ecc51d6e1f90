// Intrusive lists: the circular doubly linked list and the hash-bucket list.
//
// Records embed a list_link (or hash_list_link) and are found again from it
// with container_of. The C-style calls keep the layout that assembly,
// modules and lock-free readers rely on; the typed helpers at the end let
// C++ callers walk a list of records without naming offsets:
//
//   for (widget* w : list_entries<&widget::link>(&head)) ...
//   for (widget* w : list_entries_safe<&widget::link>(&head)) list_del(&w->link);
#pragma once

#include <asm/barrier.h>
#include <ulvek/kernel.h>
#include <ulvek/types.h>

struct list_link {
    list_link* next;
    list_link* prev;
};

struct hash_list_link {
    hash_list_link* next;
    hash_list_link** pprev;
};

struct hash_list_head {
    hash_list_link* first;
};

static_assert(sizeof(list_link) == 2 * sizeof(void*));
static_assert(sizeof(hash_list_head) == sizeof(void*));

// Values left in the links of a removed entry, so a stale use faults.
#define LIST_POISON1 (reinterpret_cast<list_link*>(0x00100100))
#define LIST_POISON2 (reinterpret_cast<list_link*>(0x00200200))

#define LIST_HEAD_INIT(name) {&(name), &(name)}
#define LIST_HEAD(name) list_link name = LIST_HEAD_INIT(name)

static inline void INIT_LIST_HEAD(list_link* l) {
    write_once(l->next, l);
    l->prev = l;
}

static inline void __list_add(list_link* n, list_link* prev, list_link* next) {
    next->prev = n;
    n->next = next;
    n->prev = prev;
    write_once(prev->next, n);
}

// Adds n right after head (stack order).
static inline void list_add(list_link* n, list_link* head) { __list_add(n, head, head->next); }
// Adds n right before head (queue order).
static inline void list_add_tail(list_link* n, list_link* head) { __list_add(n, head->prev, head); }

static inline void __list_del(list_link* prev, list_link* next) {
    next->prev = prev;
    write_once(prev->next, next);
}

static inline void __list_del_entry(list_link* e) { __list_del(e->prev, e->next); }

static inline void list_del(list_link* e) {
    __list_del_entry(e);
    e->next = LIST_POISON1;
    e->prev = LIST_POISON2;
}

static inline void list_del_init(list_link* e) {
    __list_del_entry(e);
    INIT_LIST_HEAD(e);
}

static inline void list_replace(list_link* old, list_link* n) {
    n->next = old->next;
    n->next->prev = n;
    n->prev = old->prev;
    n->prev->next = n;
}

static inline void list_move(list_link* e, list_link* head) {
    __list_del_entry(e);
    list_add(e, head);
}

static inline void list_move_tail(list_link* e, list_link* head) {
    __list_del_entry(e);
    list_add_tail(e, head);
}

static inline bool list_is_last(const list_link* e, const list_link* head) { return e->next == head; }
static inline bool list_empty(const list_link* head) { return read_once(head->next) == head; }
static inline bool list_is_singular(const list_link* head) {
    return !list_empty(head) && head->next == head->prev;
}

static inline void __list_splice(const list_link* list, list_link* prev, list_link* next) {
    list_link* first = list->next;
    list_link* last = list->prev;
    first->prev = prev;
    prev->next = first;
    last->next = next;
    next->prev = last;
}

// Moves every entry of list to the front of head; list is left stale.
static inline void list_splice(const list_link* list, list_link* head) {
    if (!list_empty(list)) __list_splice(list, head, head->next);
}
static inline void list_splice_tail(const list_link* list, list_link* head) {
    if (!list_empty(list)) __list_splice(list, head->prev, head);
}
static inline void list_splice_init(list_link* list, list_link* head) {
    if (!list_empty(list)) {
        __list_splice(list, head, head->next);
        INIT_LIST_HEAD(list);
    }
}
static inline void list_splice_tail_init(list_link* list, list_link* head) {
    if (!list_empty(list)) {
        __list_splice(list, head->prev, head);
        INIT_LIST_HEAD(list);
    }
}

#define list_entry(ptr, type, member) container_of(ptr, type, member)
#define list_first_entry(head, type, member) list_entry((head)->next, type, member)
#define list_last_entry(head, type, member) list_entry((head)->prev, type, member)
#define list_first_entry_or_null(head, type, member) \
    (!list_empty(head) ? list_first_entry(head, type, member) : nullptr)
#define list_next_entry(pos, member) list_entry((pos)->member.next, __typeof__(*(pos)), member)

#define list_for_each(pos, head) for (pos = (head)->next; pos != (head); pos = pos->next)
#define list_for_each_safe(pos, n, head) \
    for (pos = (head)->next, n = pos->next; pos != (head); pos = n, n = pos->next)
#define list_for_each_entry(pos, head, member)                                  \
    for (pos = list_first_entry(head, __typeof__(*pos), member); &pos->member != (head); \
         pos = list_next_entry(pos, member))
#define list_prev_entry(pos, member) list_entry((pos)->member.prev, __typeof__(*(pos)), member)
#define list_for_each_entry_reverse(pos, head, member)                          \
    for (pos = list_last_entry(head, __typeof__(*pos), member); &pos->member != (head); \
         pos = list_prev_entry(pos, member))
#define list_for_each_entry_safe(pos, n, head, member)                          \
    for (pos = list_first_entry(head, __typeof__(*pos), member),                 \
        n = list_next_entry(pos, member);                                       \
         &pos->member != (head); pos = n, n = list_next_entry(n, member))

// ---- lists that readers walk under RCU ----
//
// Writers hold the list's lock. A new entry is whole before a reader can
// reach it, and a removed one keeps its forward link, so a reader standing
// on it goes on to the rest of the list; it is freed only after a grace
// period.

static inline void __list_add_rcu(list_link* n, list_link* prev, list_link* next) {
    n->next = next;
    n->prev = prev;
    smp_wmb();
    write_once(prev->next, n);
    next->prev = n;
}
static inline void list_add_rcu(list_link* n, list_link* head) { __list_add_rcu(n, head, head->next); }
static inline void list_add_tail_rcu(list_link* n, list_link* head) { __list_add_rcu(n, head->prev, head); }

static inline void list_del_rcu(list_link* e) {
    __list_del_entry(e);
    e->prev = LIST_POISON2;
}

static inline void list_replace_rcu(list_link* old, list_link* n) {
    n->next = old->next;
    n->prev = old->prev;
    smp_wmb();
    write_once(n->prev->next, n);
    n->next->prev = n;
    old->prev = LIST_POISON2;
}

#define list_for_each_entry_rcu(pos, head, member)                                          \
    for (pos = list_entry(read_once((head)->next), __typeof__(*pos), member); &pos->member != (head); \
         pos = list_entry(read_once(pos->member.next), __typeof__(*pos), member))

// ---- hash-bucket lists ----

#define HLIST_HEAD_INIT {nullptr}
static inline void INIT_HLIST_HEAD(hash_list_head* h) { h->first = nullptr; }
static inline void INIT_HLIST_NODE(hash_list_link* n) {
    n->next = nullptr;
    n->pprev = nullptr;
}
static inline bool hlist_unhashed(const hash_list_link* n) { return !n->pprev; }
static inline bool hlist_empty(const hash_list_head* h) { return !read_once(h->first); }

static inline void __hlist_del(hash_list_link* n) {
    hash_list_link* next = n->next;
    hash_list_link** pprev = n->pprev;
    write_once(*pprev, next);
    if (next) next->pprev = pprev;
}

static inline void hlist_del(hash_list_link* n) {
    __hlist_del(n);
    n->next = reinterpret_cast<hash_list_link*>(LIST_POISON1);
    n->pprev = reinterpret_cast<hash_list_link**>(LIST_POISON2);
}

static inline void hlist_del_init(hash_list_link* n) {
    if (!hlist_unhashed(n)) {
        __hlist_del(n);
        INIT_HLIST_NODE(n);
    }
}

static inline void hlist_add_head(hash_list_link* n, hash_list_head* h) {
    hash_list_link* first = h->first;
    n->next = first;
    if (first) first->pprev = &n->next;
    write_once(h->first, n);
    n->pprev = &h->first;
}

static inline void hlist_add_before(hash_list_link* n, hash_list_link* next) {
    n->pprev = next->pprev;
    n->next = next;
    next->pprev = &n->next;
    write_once(*n->pprev, n);
}

static inline void hlist_add_behind(hash_list_link* n, hash_list_link* prev) {
    n->next = prev->next;
    write_once(prev->next, n);
    n->pprev = &prev->next;
    if (n->next) n->next->pprev = &n->next;
}

static inline void hlist_add_head_rcu(hash_list_link* n, hash_list_head* h) {
    hash_list_link* first = h->first;
    n->next = first;
    n->pprev = &h->first;
    smp_wmb();
    if (first) first->pprev = &n->next;
    write_once(h->first, n);
}

static inline void hlist_del_rcu(hash_list_link* n) {
    __hlist_del(n);
    n->pprev = reinterpret_cast<hash_list_link**>(LIST_POISON2);
}

// Unlinks and marks the entry unhashed, keeping its forward link for a
// reader standing on it.
static inline void hlist_del_init_rcu(hash_list_link* n) {
    if (!hlist_unhashed(n)) {
        __hlist_del(n);
        n->pprev = nullptr;
    }
}

static inline void hlist_replace_rcu(hash_list_link* old, hash_list_link* n) {
    hash_list_link* next = old->next;
    n->next = next;
    n->pprev = old->pprev;
    smp_wmb();
    write_once(*n->pprev, n);
    if (next) next->pprev = &n->next;
    old->pprev = reinterpret_cast<hash_list_link**>(LIST_POISON2);
}

#define hlist_entry(ptr, type, member) container_of(ptr, type, member)
#define hlist_entry_safe(ptr, type, member)                        \
    ({                                                             \
        __typeof__(ptr) ____ptr = (ptr);                           \
        ____ptr ? hlist_entry(____ptr, type, member) : nullptr;    \
    })
#define hlist_for_each_entry(pos, head, member)                                     \
    for (pos = hlist_entry_safe((head)->first, __typeof__(*(pos)), member); pos;     \
         pos = hlist_entry_safe((pos)->member.next, __typeof__(*(pos)), member))
// The same for a reader under RCU, not holding the chain's lock.
#define hlist_for_each_entry_rcu(pos, head, member)                                       \
    for (pos = hlist_entry_safe(read_once((head)->first), __typeof__(*(pos)), member); pos; \
         pos = hlist_entry_safe(read_once((pos)->member.next), __typeof__(*(pos)), member))

// ---- nulls-terminated hash-bucket lists ----
//
// A chain ends not in a null pointer but in an odd word carrying a value
// (value * 2 + 1), normally the bucket's number. A lock-free reader whose
// record moved to another chain while it walked ends on that chain's
// marker and knows to start again. The link is laid out as hash_list_link,
// so one record may serve in either kind of list.

struct hlist_nulls_node {
    hlist_nulls_node* next;
    hlist_nulls_node** pprev;
};

struct hlist_nulls_head {
    hlist_nulls_node* first;
};

static_assert(sizeof(hlist_nulls_node) == sizeof(hash_list_link));

static inline hlist_nulls_node* hlist_nulls_marker(unsigned long value) {
    return reinterpret_cast<hlist_nulls_node*>((value << 1) | 1UL);
}
static inline bool is_a_nulls(const hlist_nulls_node* p) { return reinterpret_cast<unsigned long>(p) & 1UL; }
static inline unsigned long get_nulls_value(const hlist_nulls_node* p) {
    return reinterpret_cast<unsigned long>(p) >> 1;
}
static inline void INIT_HLIST_NULLS_HEAD(hlist_nulls_head* h, unsigned long value) {
    h->first = hlist_nulls_marker(value);
}
static inline bool hlist_nulls_unhashed(const hlist_nulls_node* n) { return !n->pprev; }
static inline bool hlist_nulls_empty(const hlist_nulls_head* h) { return is_a_nulls(read_once(h->first)); }

// Writers hold the chain's lock. The record is filled in before it is
// published at the head, so a reader that finds it sees it whole.
static inline void hlist_nulls_add_head_rcu(hlist_nulls_node* n, hlist_nulls_head* h) {
    hlist_nulls_node* first = h->first;
    n->next = first;
    n->pprev = &h->first;
    smp_wmb();
    write_once(h->first, n);
    if (!is_a_nulls(first)) first->pprev = &n->next;
}

// Unlinks and leaves `next` as it was: a reader standing on the record
// still reaches the rest of the chain (or the marker).
static inline void __hlist_nulls_del(hlist_nulls_node* n) {
    hlist_nulls_node* next = n->next;
    hlist_nulls_node** pprev = n->pprev;
    write_once(*pprev, next);
    if (!is_a_nulls(next)) next->pprev = pprev;
}

static inline void hlist_nulls_del_init_rcu(hlist_nulls_node* n) {
    if (!hlist_nulls_unhashed(n)) {
        __hlist_nulls_del(n);
        n->pprev = nullptr;
    }
}

static inline void hlist_nulls_del_rcu(hlist_nulls_node* n) {
    __hlist_nulls_del(n);
    n->pprev = reinterpret_cast<hlist_nulls_node**>(LIST_POISON2);
}

#define hlist_nulls_entry(ptr, type, member) container_of(ptr, type, member)
// Walks a chain to its marker; `pos` is the link, which is left on the
// marker at the end for the caller to check.
#define hlist_nulls_for_each_entry_rcu(tpos, pos, head, member)                              \
    for (pos = read_once((head)->first);                                             \
         !is_a_nulls(pos) && ((tpos = hlist_nulls_entry(pos, __typeof__(*(tpos)), member)), true); \
         pos = read_once(pos->next))
// The same for a writer holding the chain's lock.
#define hlist_nulls_for_each_entry(tpos, pos, head, member)                                  \
    for (pos = (head)->first;                                                                  \
         !is_a_nulls(pos) && ((tpos = hlist_nulls_entry(pos, __typeof__(*(tpos)), member)), true); \
         pos = pos->next)

// ---- typed iteration for C++ callers ----

namespace ulvek_list_detail {
template <typename T, typename M>
T record_type_of(M T::*);
template <typename T, typename M>
M member_type_of(M T::*);

// Byte offset of a data member, folded to a constant by the compiler.
template <auto Member>
inline size_t member_offset() {
    using T = decltype(record_type_of(Member));
    alignas(T) static constexpr char probe[sizeof(T)] = {};
    const T* p = reinterpret_cast<const T*>(probe);
    return reinterpret_cast<const char*>(&(p->*Member)) - probe;
}
}  // namespace ulvek_list_detail

// The record that embeds link as Member; the member must be a list_link or
// hash_list_link (checked at compile time).
template <auto Member, typename Link>
inline auto link_owner(Link* link) {
    using T = decltype(ulvek_list_detail::record_type_of(Member));
    using M = decltype(ulvek_list_detail::member_type_of(Member));
    static_assert(__is_same(M, Link) || __is_same(const M, Link),
                  "link_owner: link type does not match the member");
    return reinterpret_cast<T*>(reinterpret_cast<char*>(const_cast<M*>(link)) -
                                ulvek_list_detail::member_offset<Member>());
}

// A range over the records that embed the links a cursor walks; the
// cursor knows how to step (and whether it reads ahead, so that the body
// may unlink the current record).
template <auto Member, typename Cursor>
class intrusive_range {
  public:
    using T = decltype(ulvek_list_detail::record_type_of(Member));
    struct iterator {
        Cursor c;
        T* operator*() const { return link_owner<Member>(c.at); }
        iterator& operator++() {
            c.advance();
            return *this;
        }
        bool operator!=(const iterator& o) const { return c.at != o.c.at; }
    };
    intrusive_range(Cursor first, Cursor last) : first_(first), last_(last) {}
    iterator begin() const { return {first_}; }
    iterator end() const { return {last_}; }

  private:
    Cursor first_, last_;
};

namespace ulvek_list_detail {
template <auto Member, typename Link>
constexpr bool member_is = __is_same(decltype(member_type_of(Member)), Link);

struct list_cursor {
    list_link* at;
    void advance() { at = at->next; }
};
struct list_rcu_cursor {
    list_link* at;
    void advance() { at = read_once(at->next); }
};
struct list_safe_cursor {
    list_link* at;
    list_link* next;
    void advance() {
        at = next;
        next = at->next;
    }
};
struct hlist_cursor {
    hash_list_link* at;
    hash_list_link* next;
    void advance() {
        at = next;
        next = at ? at->next : nullptr;
    }
};
}  // namespace ulvek_list_detail

template <auto Member>
inline auto list_entries(list_link* head) {
    static_assert(ulvek_list_detail::member_is<Member, list_link>, "list_entries: the member must be a list_link");
    return intrusive_range<Member, ulvek_list_detail::list_cursor>({head->next}, {head});
}

// Like list_entries, for a reader under RCU (or with pre-emption off, where
// writers wait for such readers) that does not hold the list's lock.
template <auto Member>
inline auto list_entries_rcu(list_link* head) {
    static_assert(ulvek_list_detail::member_is<Member, list_link>, "list_entries_rcu: the member must be a list_link");
    return intrusive_range<Member, ulvek_list_detail::list_rcu_cursor>({read_once(head->next)}, {head});
}

// Like list_entries, but the current record may be unlinked (or freed)
// inside the loop body: the next link is read before the body runs.
template <auto Member>
inline auto list_entries_safe(list_link* head) {
    static_assert(ulvek_list_detail::member_is<Member, list_link>,
                  "list_entries_safe: the member must be a list_link");
    return intrusive_range<Member, ulvek_list_detail::list_safe_cursor>({head->next, head->next->next},
                                                                        {head, nullptr});
}

// Reads ahead too, so the body may unlink the current record.
template <auto Member>
inline auto hlist_entries(hash_list_head* head) {
    static_assert(ulvek_list_detail::member_is<Member, hash_list_link>,
                  "hlist_entries: the member must be a hash_list_link");
    hash_list_link* first = head->first;
    return intrusive_range<Member, ulvek_list_detail::hlist_cursor>({first, first ? first->next : nullptr},
                                                                    {nullptr, nullptr});
}

// A list head that names the member its records embed, so adding and
// walking cannot name the wrong one. It is a list_link (same layout), so the
// C-style calls and assembly still take &head.link.
//
//   list_head_of<&widget::link> widgets;   // widgets.init() before use
//   widgets.add_tail(w);
//   for (widget* w : widgets) ...
template <auto Member>
struct list_head_of {
    using T = decltype(ulvek_list_detail::record_type_of(Member));
    static_assert(ulvek_list_detail::member_is<Member, list_link>,
                  "list_head_of: the member must be a list_link");

    list_link link;

    void init() { INIT_LIST_HEAD(&link); }
    bool empty() const { return list_empty(&link); }
    void add(T* e) { list_add(&(e->*Member), &link); }
    void add_tail(T* e) { list_add_tail(&(e->*Member), &link); }
    static void del(T* e) { list_del(&(e->*Member)); }
    T* first() { return empty() ? nullptr : link_owner<Member>(link.next); }
    T* last() { return empty() ? nullptr : link_owner<Member>(link.prev); }
    auto begin() { return list_entries<Member>(&link).begin(); }
    auto end() { return list_entries<Member>(&link).end(); }
    // The body may unlink (or free) the current record.
    auto entries_safe() { return list_entries_safe<Member>(&link); }
};

// Static initialiser: list_head_of<&w::link> name = LIST_HEAD_OF_INIT(name);
#define LIST_HEAD_OF_INIT(name) {LIST_HEAD_INIT((name).link)}
