// sort, list_sort, bsearch and the exception table.
#include <ulvek/bsearch.h>
#include <ulvek/extable.h>
#include <ulvek/ktest.h>
#include <ulvek/ktest_values.h>
#include <ulvek/list.h>
#include <ulvek/list_sort.h>
#include <ulvek/random.h>
#include <ulvek/sort.h>
#include <ulvek/string.h>

namespace {

// Compares instead of subtracting, because the difference of two u32 values need not fit an int:
// 0xFFFFFFFF minus 1, read as an int, is negative and would put the larger value first.
int cmp_u32(const void* a, const void* b) {
    u32 x = *static_cast<const u32*>(a), y = *static_cast<const u32*>(b);
    return x < y ? -1 : x > y;
}

// cmp_rec looks at key alone; seq holds the record's index before the sort, so the suite can tell
// afterwards whether the records are still all there.
struct rec {
    u16 key;
    u16 seq;
    u8 pad[3];  // an odd size exercises the byte-wise swap
};

// Both u16 keys are promoted to int, so the difference lies between -65535 and 65535 and cannot
// overflow.
int cmp_rec(const void* a, const void* b) {
    return static_cast<const rec*>(a)->key - static_cast<const rec*>(b)->key;
}

// The sort sees only link; container_of leads back to the item. seq is the order of insertion,
// which decides what a stable result looks like for equal keys.
struct item {
    list_link link;
    u32 key, seq;
};

// The first argument is the pointer handed to list_sort and must point to an unsigned. Subtracting
// the keys as ints is enough here because the suite keeps them below 16.
int cmp_item(void* calls, list_link* a, list_link* b) {
    ++*static_cast<unsigned*>(calls);
    return static_cast<int>(container_of(a, item, link)->key) - static_cast<int>(container_of(b, item, link)->key);
}

// One element more than the largest size sorted, 699, leaves room for the guard word at arr[n].
constinit u32 arr[700] = {};
constinit rec recs[300] = {};
constinit item items[1000] = {};

}  // namespace

KTEST_SUITE(heap_sort) {
    prandom_state s;
    prandom_seed_state(&s, 1, 2, 3, 4);
    for (u32 n : values<u32>(0, 1, 2, 3, 17, 256, 699)) {
        // The small modulus forces duplicates: for n = 17 the values run from 0 to 8, so 17
        // elements share nine values.
        for (u32 i = 0; i < n; i++) arr[i] = prandom_u32_state(&s) % (n / 2 + 1);
        // A guard right behind the range; a sort that runs one element too far moves or overwrites
        // it. For n = 0 it sits in arr[0].
        arr[n] = 0xDEADBEEF;
        sort(arr, n, sizeof(u32), cmp_u32, nullptr);
        bool ordered = true;
        for (u32 i = 1; i < n; i++) ordered &= arr[i - 1] <= arr[i];
        KT_EXPECT(t, ordered);
        KT_EXPECT_EQ(t, arr[n], 0xDEADBEEFu);
    }
    u32 sum = 0, want = 0;
    for (u32 i = 0; i < 300; i++) {
        // Fifty keys for 300 records give many ties. Heap sort does not keep ties in order, so
        // only the keys are checked for order and seq is merely summed.
        recs[i] = {static_cast<u16>(prandom_u32_state(&s) % 50), static_cast<u16>(i), {7, 7, 7}};
        want += i;
    }
    sort(recs, 300, sizeof(rec), cmp_rec, nullptr);
    bool ordered = true;
    for (u32 i = 0; i < 300; i++) {
        sum += recs[i].seq;
        if (i) ordered &= recs[i - 1].key <= recs[i].key;
    }
    KT_EXPECT(t, ordered);
    KT_EXPECT_EQ(t, sum, want);  // a permutation: nothing lost or duplicated
}

// Four-byte elements packed at an odd address are exchanged byte by byte.
KTEST_SUITE(heap_sort_unaligned_words) {
    u8 buf[1 + 4 * 5];
    // Bytes fall from 100 to 80, so the elements start in exactly reversed order: 99 98 97 96
    // comes first and 83 82 81 80 last.
    for (unsigned i = 0; i < sizeof(buf); ++i) buf[i] = static_cast<u8>(100 - i);
    sort(buf + 1, 5, 4, [](const void* a, const void* b) { return memcmp(a, b, 4); }, nullptr);
    bool ordered = true;
    for (unsigned i = 1; i < 5; ++i) ordered &= memcmp(buf + 1 + 4 * (i - 1), buf + 1 + 4 * i, 4) < 0;
    KT_EXPECT(t, ordered);
    // Byte 0 lies before the sorted range and must keep its 100; byte 1 now begins the smallest
    // element, 83 82 81 80.
    KT_EXPECT_EQ(t, buf[0], 100);
    KT_EXPECT_EQ(t, buf[1], 83);
}

KTEST_SUITE(list_merge_sort) {
    prandom_state s;
    prandom_seed_state(&s, 9, 9, 9, 9);
    for (u32 n : values<u32>(0, 1, 2, 5, 255, 256, 257, 1000)) {
        // A head that points to itself is the empty circular list, which is also what the n = 0
        // round must leave behind.
        list_link head = {&head, &head};
        for (u32 i = 0; i < n; i++) {
            items[i].key = prandom_u32_state(&s) % 16;
            items[i].seq = i;
            list_add_tail(&items[i].link, &head);
        }
        unsigned calls = 0;
        list_sort(&calls, &head, cmp_item);
        u32 count = 0;
        bool stable = true, links = true;
        for (list_link* p = head.next; p != &head; p = p->next, count++) {
            // Checks the back link of the following node. For the last item that node is the head,
            // so head.prev is covered as well.
            links &= p->next->prev == p;
            // The first item has the head before it, and the head is not inside an item, so
            // container_of must not be applied to it.
            if (p->prev != &head) {
                item* a = container_of(p->prev, item, link);
                item* b = container_of(p, item, link);
                // Equal keys must keep rising seq values; an order by key alone would not prove
                // stability.
                stable &= a->key < b->key || (a->key == b->key && a->seq < b->seq);
            }
        }
        KT_EXPECT_EQ(t, count, n);
        KT_EXPECT(t, stable && links && head.prev->next == &head);
    }
}

KTEST_SUITE(binary_search) {
    // The two values with the top bit set would sort before 1 under a signed comparison, and the
    // search would then miss them.
    const u32 sorted[] = {1, 3, 5, 7, 9, 0x80000000u, 0xFFFFFFFFu};
    for (u32 i = 0; i < 7; i++) KT_EXPECT(t, bsearch(&sorted[i], sorted, 7, 4, cmp_u32) == &sorted[i]);
    // The misses lie below the first element, in gaps, and just under each of the two large
    // values.
    for (u32 miss : values<u32>(0, 2, 10, 0x7FFFFFFF, 0xFFFFFFFE)) KT_EXPECT(t, !bsearch(&miss, sorted, 7, 4, cmp_u32));
    KT_EXPECT(t, !bsearch(&sorted[0], sorted, 0, 4, cmp_u32));
}

KTEST_SUITE(exception_table) {
    // In unsigned order the rows run 0x10, 0x20, 0x80000ffc, 0x80001000, 0x90000010, 0xFFFFFFF0.
    ex_table_entry tab[6] = {{0x90000010, 1}, {0x80001000, 2}, {0x10, 3}, {0xFFFFFFF0, 4}, {0x80000ffc, 5}, {0x20, 6}};
    sort_extable(tab, tab + 6);
    for (int i = 1; i < 6; i++) KT_EXPECT(t, tab[i - 1].fault_addr < tab[i].fault_addr);
    // The bounds differ: sort_extable takes the end past the last row, search_extable the last row
    // itself, hence tab + 5 here and tab + 6 above.
    for (auto& e : tab) KT_EXPECT(t, search_extable(tab, tab + 5, e.fault_addr) == &e);
    KT_EXPECT(t, !search_extable(tab, tab + 5, 0x11));
    KT_EXPECT(t, !search_extable(tab, tab + 5, 0xFFFFFFFF));
    KT_EXPECT(t, !search_extable(tab, tab + 5, 0));
    // With an inclusive last row, equal bounds mean a table of one row, not an empty one.
    KT_EXPECT(t, search_extable(tab, tab, 0x10) == &tab[0]);

    // The kernel's own table, sorted at start-up: the copy routines' rows.
    const ex_table_entry* b = __start___ex_table;
    size_t n = static_cast<size_t>(reinterpret_cast<uintptr_t>(__stop___ex_table) - reinterpret_cast<uintptr_t>(b)) / 8;
    // The rows are counted from memcpy up to, not including, memmove, so the check depends on
    // memmove following the copy routine in memory.
    u32 copy_start = reinterpret_cast<u32>(&memcpy), copy_end = reinterpret_cast<u32>(&memmove);
    unsigned copy_rows = 0;
    bool ordered = true, found = true;
    for (size_t i = 0; i < n; i++) {
        copy_rows += b[i].fault_addr >= copy_start && b[i].fault_addr < copy_end;
        if (i) ordered &= b[i - 1].fault_addr <= b[i].fault_addr;
        // Compares the address found and not the row pointer, since the order check above lets
        // neighbouring rows share an address.
        const ex_table_entry* e = search_exception_tables(b[i].fault_addr);
        found &= e && e->fault_addr == b[i].fault_addr;
    }
    KT_EXPECT(t, ordered && found);
    KT_EXPECT(t, copy_rows >= 40);  // every load and store of the copy routine
    KT_EXPECT(t, !search_exception_tables(reinterpret_cast<unsigned long>(&cmp_u32)));
}

extern "C" {
int core_kernel_text(unsigned long addr);
int core_kernel_data(unsigned long addr);
int __kernel_text_address(unsigned long addr);
int kernel_text_address(unsigned long addr);
}

namespace {
// noinline keeps a real body in the start-up section, so both its address and the call at the end
// of the suite refer to that section.
[[gnu::section(".init.text"), gnu::noinline]] int start_up_only() { return 1; }
// The nonzero initial value keeps the variable in initialised data instead of the zero-filled
// section.
constinit int some_data = 1;
}  // namespace

// Which addresses are kernel text or data: core text always, start-up text
// while the system boots (the suites run then), data inside the data
// region, and nothing of the stack or the heap.
KTEST_SUITE(kernel_text_and_data) {
    const auto addr = [](const void* p) { return reinterpret_cast<unsigned long>(p); };
    const unsigned long core_fn = addr(reinterpret_cast<const void*>(&kernel_text_address));
    const unsigned long init_fn = addr(reinterpret_cast<const void*>(&start_up_only));
    int on_stack = 0;
    KT_EXPECT(t, core_kernel_text(core_fn) && kernel_text_address(core_fn) && __kernel_text_address(core_fn));
    KT_EXPECT(t, core_kernel_text(init_fn) && __kernel_text_address(init_fn));  // still booting
    KT_EXPECT(t, !core_kernel_text(addr(&some_data)) && core_kernel_data(addr(&some_data)));
    KT_EXPECT(t, !core_kernel_text(addr(&on_stack)) && !__kernel_text_address(addr(&on_stack)));
    KT_EXPECT(t, !core_kernel_data(core_fn));
    KT_EXPECT_EQ(t, start_up_only(), 1);
}
